#include "kestrin/feed.hpp"

#include <algorithm>
#include <bit>
#include <iterator>
#include <type_traits>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::feed {

FeedChannels FeedChannels::create(rt::Executor ex) {
    auto [depth_tx, depth_rx] = rt::channel<DepthEvent>(ex, capacity::depth);
    auto [trades_tx, trades_rx] = rt::channel<TradeEvent>(ex, capacity::trades);
    auto [volume_tx, volume_rx] = rt::channel<RtVolumeEvent>(ex, capacity::volume);
    auto [company_tx, company_rx] = rt::channel<std::optional<CompanyInfo>>(ex, capacity::company);
    auto [status_tx, status_rx] = rt::channel<std::string>(ex, capacity::status);
    auto [luld_tx, luld_rx] = rt::channel<LuldBands>(ex, capacity::luld);
    return FeedChannels{
        FeedSenders{std::move(depth_tx), std::move(trades_tx), std::move(volume_tx), std::move(company_tx),
                    std::move(status_tx), std::move(luld_tx)},
        FeedReceivers{std::move(depth_rx), std::move(trades_rx), std::move(volume_rx), std::move(company_rx),
                      std::move(status_rx), std::move(luld_rx)},
    };
}

std::optional<SeqGap> check_seq(std::uint64_t seq, std::uint64_t& last_seq) {
    std::optional<SeqGap> gap;
    // seq - last_seq > 1 is seq > last_seq + 1 without the overflow at last_seq = 2^64 - 1.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) gap = SeqGap{seq - last_seq - 1, last_seq, seq};
    last_seq = seq;
    return gap;
}

SeqGapTracker::SeqGapTracker(Clock::duration hold, Clock::duration wait_most)
    : hold_(hold), wait_most_(std::max(hold, wait_most)) {
    if (holds()) counts_.reserve(kept + 1);
}

void SeqGapTracker::note(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    Count* count = route(seq, now, from_stream);
    if (from_stream && count != nullptr) {
        // A stream message above the open numbers of a mark of its count: a stream message of
        // theirs, sent before it, has come or is on its way again.
        for (Mark& mark : count->marks) {
            if (mark.upto >= seq) break;
            if (!mark.stream_above) mark.stream_above = now;
        }
    }
    tell_ready(now);
}

// The count that takes `seq`, as the header says: (a) to (c). Null for a 0.
SeqGapTracker::Count* SeqGapTracker::route(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    Lane& lane = lanes_[from_stream ? 1 : 0];
    if (seq == 0) {  // (a)
        lane.after_zero = true;
        return nullptr;
    }
    if (Lane::Sample& newest = lane.samples[lane.newest]; now - newest.at >= reorder(lane) / 4) {
        lane.newest = (lane.newest + 1) % lane.samples.size();
        lane.samples[lane.newest] = Lane::Sample{lane.last, now};
    }
    // (b): the lane's count and the later ones; the earlier ones; for a number far ahead of the
    // lane's last one, the earlier ones first; then, as a last resort, a count far above the
    // number that it would grow down to.
    const std::size_t first = lane.at == none ? 0 : lane.at;
    const auto own_or_later = [&](bool far_down) -> Count* {
        for (std::size_t i = first; i < counts_.size(); ++i) {
            if (!takes(i, seq, now, lane, far_down)) continue;
            if (i == lane.at && seq > counts_[i].highest) lane.after_zero = false;  // its count goes on
            move_to(lane, i, seq, now);
            return place(counts_[i], seq, now, from_stream);
        }
        return nullptr;
    };
    const auto earlier = [&](bool far_down) -> Count* {
        for (std::size_t i = first; i-- > 0;) {
            if (takes(i, seq, now, lane, far_down)) return place(counts_[i], seq, now, from_stream);
        }
        return nullptr;
    };
    const bool far_ahead = lane.at != none && seq > lane.last && seq - lane.last >= well_below;
    Count* count = far_ahead ? nullptr : own_or_later(false);
    if (count == nullptr) count = earlier(false);
    if (count == nullptr && far_ahead) count = own_or_later(false);
    if (count == nullptr) count = own_or_later(true);
    if (count == nullptr) count = earlier(true);
    if (count != nullptr) return count;
    // (c)
    if (counts_.empty()) return start_new(lane, seq, now, false);
    // Above the lane's count or a later one, at most `window` above it: the nearest goes on.
    std::size_t nearest = none;
    for (std::size_t i = first; i < counts_.size(); ++i) {
        const std::uint64_t highest = counts_[i].highest;
        if (seq > highest && seq - highest <= window && (nearest == none || highest > counts_[nearest].highest))
            nearest = i;
    }
    if (nearest != none) {
        move_to(lane, nearest, seq, now);
        lane.after_zero = false;
        raise(counts_[nearest], seq, now, from_stream);
        return &counts_[nearest];
    }
    move_to(lane, lane.at == none ? counts_.size() - 1 : lane.at, seq, now);
    Count& own = counts_[lane.at];
    if (seq > own.highest) {  // more than the window above it: a jump
        due_.push_back(SeqGap{seq - own.highest - 1, own.highest, seq});
        return start_new(lane, seq, now, true);
    }
    if (within(own, seq) && own.highest - seq < well_below && !lane.after_zero) {
        if (!came(own, seq)) (void)fill(own, seq);  // a repeat, or one told missing (or open) that came
        return &own;
    }
    return start_new(lane, seq, now, false);
}

// Whether the count at `at` takes `seq`, a message of `lane`: as the header says, with what
// each kind of count takes of the lane; with `far_down`, only as a number far below its lowest.
bool SeqGapTracker::takes(std::size_t at, std::uint64_t seq, Clock::time_point now, const Lane& lane,
                          bool far_down) const {
    const Count& count = counts_[at];
    const bool own = at == lane.at;
    if (seq > count.highest) {
        if (far_down || seq - count.highest >= well_below) return false;
        // The lane's count going on along the lane; else the count whose highest is nearest.
        if (own && seq - lane.last < well_below) return true;
        return std::none_of(counts_.begin(), counts_.end(),
                            [&](const Count& other) { return other.highest < seq && other.highest > count.highest; });
    }
    if (seq >= count.low) {
        if (far_down) return false;
        if (open_mark(count, seq) == nullptr) return false;
        if (own) return seq >= lane_behind(lane, now);  // not behind where the lane was a while ago
        if (lane.at == none || at > lane.at || count.highest - seq < well_below) return true;
        // An earlier count, far below its top: only where the lane's count would not start again.
        const Count& own_count = counts_[lane.at];
        return seq > own_count.highest || own_count.highest - seq < well_below;
    }
    if (count.after_jump) return !far_down && count.low - seq <= well_below;
    if (count.highest - seq >= window) return false;
    // Far below its lowest, a count grows down only when no count has the number's place.
    if (!own && far_down != (count.low - seq >= well_below)) return false;
    if (own && far_down) return false;
    // Below its lowest, sent before its first: within the lane's own disorder of the lane's coming
    // to it, or of an earlier count's first arrival; a later count while it is young.
    if (own) {
        // Far behind the lane's last number, not one a later count has open: the lane going
        // back to a count the relay started since.
        if (lane.last - seq >= well_below) {
            for (std::size_t i = at + 1; i < counts_.size(); ++i) {
                if (open_mark(counts_[i], seq) != nullptr) return false;
            }
        }
        return now - lane.since < reorder(lane);
    }
    return now - count.first_at < (lane.at != none && at < lane.at ? reorder(lane) : wait_most_);
}

// Where the lane was in its count its disorder ago, at least (0: nowhere yet): a message of the
// lane's count sent before that would have come by now.
std::uint64_t SeqGapTracker::lane_behind(const Lane& lane, Clock::time_point now) const {
    std::uint64_t behind = 0;
    for (const Lane::Sample& sample : lane.samples) {
        if (now - sample.at >= reorder(lane)) behind = std::max(behind, sample.seq);
    }
    return behind;
}

// The lane's message `seq` goes to the count at `at`, the lane's count from now on.
void SeqGapTracker::move_to(Lane& lane, std::size_t at, std::uint64_t seq, Clock::time_point now) {
    lane.last = seq;
    if (lane.at == at) return;
    lane.at = at;
    lane.since = now;
    lane.samples.fill(Lane::Sample{0, now});
    lane.after_zero = false;
}

// `seq` in its place in a count that takes it: filling an open place, above the highest, or
// below the lowest.
SeqGapTracker::Count* SeqGapTracker::place(Count& count, std::uint64_t seq, Clock::time_point now, bool from_stream) {
    if (seq > count.highest) {
        raise(count, seq, now, from_stream);
    } else if (seq >= count.low) {
        (void)fill(count, seq);
    } else {
        grow_down(count, seq);
    }
    return &count;
}

// A new count from `seq`, the newest, where the lane moves.
SeqGapTracker::Count* SeqGapTracker::start_new(Lane& lane, std::uint64_t seq, Clock::time_point now, bool after_jump) {
    make_room();
    Count& count = counts_.emplace_back();
    // Every bit from `low` to `highest` is set or cleared as a count grows, so the bits of a
    // count let go serve as they are.
    if (!spare_bits_.empty()) count.bits = std::move(spare_bits_);
    else count.bits.assign(window / 64, 0);
    spare_bits_.clear();
    count.low = count.highest = seq;
    count.first_at = now;
    count.after_jump = after_jump;
    set(count, seq);
    move_to(lane, counts_.size() - 1, seq, now);
    return &count;
}

// Room for one more count: with `kept` + 1 counts, the oldest with nothing open that no lane is
// at is let go, else the oldest no lane is at, its open numbers told now.
void SeqGapTracker::make_room() {
    if (counts_.size() <= kept) return;
    // Never a count a lane is at: there are more counts than lanes.
    const auto free = [this](std::size_t i) { return lanes_[0].at != i && lanes_[1].at != i; };
    std::size_t at = none;
    for (std::size_t i = 0; i < counts_.size(); ++i) {
        if (!free(i)) continue;
        if (at == none) at = i;  // the oldest
        if (counts_[i].marks.empty()) {
            at = i;  // the oldest with nothing open
            break;
        }
    }
    const auto gone = counts_.begin() + static_cast<std::ptrdiff_t>(at);
    tell_all(*gone);
    spare_bits_ = std::move(gone->bits);
    counts_.erase(gone);
    for (Lane& lane : lanes_) {
        if (lane.at != none && lane.at > at) --lane.at;
    }
}

// A number above the highest, at most `window` above it.
void SeqGapTracker::raise(Count& count, std::uint64_t seq, Clock::time_point now, bool from_stream) {
    const std::uint64_t jump = seq - count.highest;
    // What is open must stay within the window of the new highest: the oldest marks are told
    // early when it would not.
    while (!count.marks.empty() && seq - count.marks.front().from >= window) tell_oldest(count);
    if (seq - count.low >= window) count.low = seq - window + 1;
    if (jump > 1) {
        clear(count, count.highest + 1, jump - 1);
        Mark mark{count.highest + 1, seq - 1, jump - 1, now, now, now + hold_, std::nullopt};
        if (from_stream) mark.stream_above = now;
        add_mark(count, mark, false);
    }
    set(count, seq);
    count.highest = seq;
}

// The count grows downward to `seq` (below its lowest), the numbers between being due a hold
// after its first arrival (the first arrival above them). After a jump it stays as it is.
void SeqGapTracker::grow_down(Count& count, std::uint64_t seq) {
    if (count.after_jump) return;
    const std::uint64_t between = count.low - seq - 1;
    if (between > 0) {
        clear(count, seq + 1, between);
        const Clock::time_point first = count.first_at;
        add_mark(count, Mark{seq + 1, count.low - 1, between, first, first, first + hold_, std::nullopt}, true);
    }
    set(count, seq);
    count.low = seq;
}

// Notes `seq`, which had not come, as come: true when it filled a place in an open gap.
bool SeqGapTracker::fill(Count& count, std::uint64_t seq) {
    set(count, seq);
    // The marks are in ascending order: the first whose last number is not below `seq`.
    const auto it = std::partition_point(count.marks.begin(), count.marks.end(),
                                         [seq](const Mark& mark) { return mark.upto < seq; });
    if (it == count.marks.end() || seq < it->from) return false;
    if (--it->open == 0) {
        count.marks.erase(it);
        --open_marks_;
    }
    return true;
}

SeqGapTracker::Clock::time_point SeqGapTracker::ready_at(const Mark& mark) const {
    Clock::time_point at = mark.latest + wait_most_;
    if (mark.stream_above) at = std::min(at, *mark.stream_above + hold_);
    return std::max(mark.due, at);
}

std::optional<SeqGapTracker::Clock::time_point> SeqGapTracker::next_due() const {
    std::optional<Clock::time_point> next;
    for (const Count& count : counts_) {
        if (count.marks.empty()) continue;
        const Clock::time_point at = ready_at(count.marks.front());
        if (!next || at < *next) next = at;
    }
    return next;
}

// Tells the marks that are due, each count's oldest first, the oldest count first. (A mark is
// never ready before its hold is over: most arrivals need look no further.)
void SeqGapTracker::tell_ready(Clock::time_point now) {
    for (Count& count : counts_) {
        while (!count.marks.empty() && now >= count.marks.front().due && ready_at(count.marks.front()) <= now)
            tell_oldest(count);
    }
}

void SeqGapTracker::add_mark(Count& count, Mark mark, bool below) {
    auto& marks = count.marks;
    if (below) {
        // Due with the count's first arrival: merged with the front mark when it is of the same
        // kind (or when there is no room), its own due time counting if later.
        if (!marks.empty() && (marks.front().made == mark.made || marks.size() >= max_marks)) {
            Mark& front = marks.front();
            front.from = mark.from;
            front.open += mark.open;
            front.made = std::min(front.made, mark.made);
            front.latest = std::max(front.latest, mark.latest);
            front.due = std::max(front.due, mark.due);
            return;
        }
        marks.insert(marks.begin(), mark);
        ++open_marks_;
        return;
    }
    if (!marks.empty()) {
        Mark& last = marks.back();
        if (mark.made - last.made < hold_ / 8 || marks.size() >= max_marks) {
            last.upto = mark.upto;
            last.open += mark.open;
            last.latest = mark.latest;
            last.due = std::max(last.due, mark.due);
            last.stream_above = mark.stream_above;  // the newest numbers decide
            return;
        }
    }
    marks.push_back(mark);
    ++open_marks_;
}

void SeqGapTracker::tell_oldest(Count& count) {
    const Mark mark = count.marks.front();
    count.marks.erase(count.marks.begin());
    --open_marks_;
    // Runs of numbers that did not come, each between two that did: from - 1 and upto + 1 came,
    // so neither bound of a run overflows.
    std::uint64_t next = mark.from;
    std::uint64_t left = mark.upto - mark.from + 1;
    while (left > 0) {
        const std::uint64_t present = count_until(count, false, next, left);
        next += present;
        left -= present;
        if (left == 0) break;
        const std::uint64_t missing = count_until(count, true, next, left);
        due_.push_back(SeqGap{missing, next - 1, next + missing});
        next += missing;
        left -= missing;
    }
}

void SeqGapTracker::tell_all(Count& count) {
    while (!count.marks.empty()) tell_oldest(count);
}

const SeqGapTracker::Mark* SeqGapTracker::open_mark(const Count& count, std::uint64_t seq) {
    if (!within(count, seq) || came(count, seq)) return nullptr;
    const auto it = std::partition_point(count.marks.begin(), count.marks.end(),
                                         [seq](const Mark& mark) { return mark.upto < seq; });
    return it != count.marks.end() && seq >= it->from ? &*it : nullptr;
}

void SeqGapTracker::set(Count& count, std::uint64_t seq) {
    const std::uint64_t at = seq & (window - 1);
    count.bits[at / 64] |= std::uint64_t{1} << (at % 64);
}

bool SeqGapTracker::came(const Count& count, std::uint64_t seq) {
    const std::uint64_t at = seq & (window - 1);
    return ((count.bits[at / 64] >> (at % 64)) & 1) != 0;
}

// Clears the bits of `n` numbers from `first` on (n <= window), a word at a time.
void SeqGapTracker::clear(Count& count, std::uint64_t first, std::uint64_t n) {
    while (n > 0) {
        const std::uint64_t at = first & (window - 1);
        const std::uint64_t offset = at % 64;
        const std::uint64_t span = std::min<std::uint64_t>(64 - offset, n);
        const std::uint64_t mask = span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << offset;
        count.bits[at / 64] &= ~mask;
        first += span;
        n -= span;
    }
}

// How many of the `n` numbers from `first` on come before the first one whose bit says `state`
// (came or not); `n` when none does.
std::uint64_t SeqGapTracker::count_until(const Count& count, bool state, std::uint64_t first, std::uint64_t n) {
    std::uint64_t seen = 0;
    while (seen < n) {
        const std::uint64_t at = (first + seen) & (window - 1);
        const std::uint64_t offset = at % 64;
        const std::uint64_t span = std::min<std::uint64_t>(64 - offset, n - seen);
        std::uint64_t word = count.bits[at / 64] >> offset;
        if (!state) word = ~word;
        if (span < 64) word &= (std::uint64_t{1} << span) - 1;
        if (word != 0) return seen + static_cast<std::uint64_t>(std::countr_zero(word));
        seen += span;
    }
    return n;
}

namespace {

// Sends `record` without a coroutine when it can go at once; otherwise returns nullopt and
// leaves the record in place for the waiting send.
template <typename T>
std::optional<bool> push_now(rt::Sender<T>& tx, T& record) {
    switch (tx.try_push(record)) {
        case rt::Sender<T>::TryPush::Sent: return true;
        case rt::Sender<T>::TryPush::Closed: return false;
        case rt::Sender<T>::TryPush::Full: break;
    }
    return std::nullopt;
}

DepthEvent row_event(relay::SnapshotEntry& row) {
    return DepthEvent{row.position, DepthOperation::Insert, side_from_text(row.side), row.price,
                      row.size,     std::move(row.exchange)};
}

DepthEvent depth_event(relay::DepthMsg& m) {
    return DepthEvent{m.position,           operation_from_code(m.operation), side_from_text(m.side), m.price, m.size,
                      std::move(m.exchange)};
}

}  // namespace

std::optional<bool> try_dispatch_message(relay::L2Message& message, FeedSenders& senders) {
    if (auto* m = std::get_if<relay::DepthMsg>(&message)) {
        DepthEvent e = depth_event(*m);
        if (auto now = push_now(senders.depth, e)) return !*now;
        m->exchange = std::move(e.exchange);  // untouched by the failed push: give it back
        return std::nullopt;
    }
    if (auto* m = std::get_if<relay::TradeMsg>(&message)) {
        TradeEvent e{std::move(m->time), m->price, m->size, std::move(m->exchange)};
        if (auto now = push_now(senders.trades, e)) return !*now;
        m->time = std::move(e.time);
        m->exchange = std::move(e.exchange);
        return std::nullopt;
    }
    if (auto* m = std::get_if<relay::RtVolumeMsg>(&message)) {
        RtVolumeEvent e{m->total_volume, m->vwap};
        if (auto now = push_now(senders.volume, e)) return !*now;
        return std::nullopt;
    }
    return std::nullopt;
}

// Records are built in named locals before they are sent: g++ 12 mishandles temporaries with
// destructors inside a co_await expression. The common case (room in the channel) completes
// without any asynchronous operation.
rt::awaitable<bool> dispatch_message(relay::L2Message message, FeedSenders& senders) {
    if (auto* m = std::get_if<relay::DepthMsg>(&message)) {
        DepthEvent e = depth_event(*m);
        if (auto now = push_now(senders.depth, e)) co_return !*now;
        const bool sent = co_await senders.depth.send(std::move(e));
        co_return !sent;
    }
    if (auto* m = std::get_if<relay::TradeMsg>(&message)) {
        TradeEvent e{std::move(m->time), m->price, m->size, std::move(m->exchange)};
        if (auto now = push_now(senders.trades, e)) co_return !*now;
        const bool sent = co_await senders.trades.send(std::move(e));
        co_return !sent;
    }
    if (auto* m = std::get_if<relay::RtVolumeMsg>(&message)) {
        RtVolumeEvent e{m->total_volume, m->vwap};
        if (auto now = push_now(senders.volume, e)) co_return !*now;
        const bool sent = co_await senders.volume.send(e);
        co_return !sent;
    }
    if (auto* m = std::get_if<relay::SnapshotMsg>(&message)) {
        // Bids first, then asks, each in list order; the first failed send ends the expansion
        // and is not reported. As many rows as there is room for go at once under one lock; a
        // full channel is waited for row by row.
        for (auto* rows : {&m->bids, &m->asks}) {
            std::size_t next = 0;
            while (next < rows->size()) {
                const auto queued = senders.depth.try_push_some(
                    rows->size() - next, [rows, next](std::size_t i) { return row_event((*rows)[next + i]); });
                if (!queued) co_return false;
                next += *queued;
                if (next == rows->size()) break;
                DepthEvent e = row_event((*rows)[next]);
                const bool sent = co_await senders.depth.send(std::move(e));
                if (!sent) co_return false;
                ++next;
            }
        }
        co_return false;
    }
    // Company information, status texts and bands: a gone receiver is not reported.
    if (auto* m = std::get_if<relay::ContractInfoMsg>(&message)) {
        std::optional<CompanyInfo> info(
            CompanyInfo{std::move(m->long_name), std::move(m->industry), std::move(m->category)});
        if (!push_now(senders.company, info)) co_await senders.company.send(std::move(info));
        co_return false;
    }
    if (auto* m = std::get_if<relay::DepthStatusMsg>(&message)) {
        std::string text = std::move(m->message);
        if (!push_now(senders.status, text)) co_await senders.status.send(std::move(text));
        co_return false;
    }
    if (auto* m = std::get_if<relay::LuldMsg>(&message)) {
        LuldBands bands{m->limit_up, m->limit_down};
        if (!push_now(senders.luld, bands)) co_await senders.luld.send(bands);
        co_return false;
    }
    co_return false;
}

RelayPath::Step RelayPath::send_now(relay::L2Message& message) {
    if (auto sent = try_dispatch_message(message, senders_)) return *sent ? Step::ReceiverGone : Step::Done;
    if (notice_) {
        if (const auto* m = std::get_if<relay::DepthStatusMsg>(&message)) notice_->relay_said(m->message);
    }
    waiting_.emplace(std::move(message));
    return Step::Wait;
}

rt::awaitable<bool> RelayPath::finish() {
    relay::L2Message message = std::move(*waiting_);
    waiting_.reset();
    const bool gone = co_await dispatch_message(std::move(message), senders_);
    co_return gone;
}

rt::awaitable<void> LinkNotice::send(std::string text) {
    // A gone receiver (the session is ending) is not reported, as for the relay's own texts.
    if (!push_now(status_, text)) co_await status_.send(std::move(text));
}

rt::awaitable<void> LinkNotice::live() {
    was_live_ = true;
    if (!shown_) co_return;
    shown_ = false;
    co_await send(relay_text_);
}

rt::awaitable<void> LinkNotice::down() {
    if (shown_) co_return;
    shown_ = true;
    co_await send(std::string(was_live_ ? lost : unreachable));
}

rt::awaitable<bool> reconnect_pause(rt::ShutdownReceiver& shutdown, std::chrono::steady_clock::duration pause) {
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, pause);
    auto got =
        co_await rt::select(timer.async_wait(boost::asio::deferred), shutdown.async_changed(boost::asio::deferred));
    co_return got.ok<1>();
}

}  // namespace kestrin::feed
