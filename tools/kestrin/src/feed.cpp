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
    if (holds()) {
        current_.bits.assign(window / 64, 0);
        current_.marks.reserve(16);
        behind_.reserve(kept + 1);
    }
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

// The count that takes `seq`, step by step as the header says: (a) to (j). Null for a 0, and
// for a number that changes nothing.
SeqGapTracker::Count* SeqGapTracker::route(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    if (seq == 0) {  // (a)
        leave_behind();
        return nullptr;
    }
    const bool near_current = near(current_, seq);
    if (near_current && !from_stream) return place_in_current(seq, now, from_stream);  // (b), a datagram
    for (Count& count : behind_) {                                                     // (c), oldest first
        if (open_in(count, seq)) {
            (void)fill(count, seq);
            return &count;
        }
    }
    if (near_current) return place_in_current(seq, now, from_stream);  // (b), a stream message
    if (current_.highest == 0) {                                       // (d)
        const Count* left = behind_.empty() ? nullptr : &behind_.back();
        if (left != nullptr && ((seq > left->highest && seq - left->highest < well_below) ||
                                (seq < left->low && left->low - seq < well_below && takes_below(*left, seq, now)))) {
            take_up(behind_.size() - 1);  // sent before the 0, come after it
            return place_in_current(seq, now, from_stream);
        }
        start_at(seq, now, false);
        return &current_;
    }
    if (within(current_, seq)) return place_in_current(seq, now, from_stream);  // (e)
    if (Count* count = go_on_nearest(seq, now, from_stream)) return count;      // (f)
    Count* above = nullptr;                                                     // (g)
    for (Count& count : behind_) {
        if (seq < count.low && takes_below(count, seq, now) && (above == nullptr || count.low < above->low))
            above = &count;
    }
    if (seq < current_.low && takes_below(current_, seq, now) && (above == nullptr || current_.low < above->low))
        above = &current_;
    if (above != nullptr) {
        grow_down(*above, seq);
        return above;
    }
    if (std::any_of(behind_.begin(), behind_.end(), [seq](const Count& count) { return within(count, seq); }))
        return nullptr;            // (h)
    if (seq > current_.highest) {  // (i)
        jump(seq, now);
        return &current_;
    }
    leave_behind();  // (j)
    start_at(seq, now, false);
    return &current_;
}

// The current count's own place for `seq`: its place between the lowest and the highest, above
// the highest (at most `window` above), or below the lowest.
SeqGapTracker::Count* SeqGapTracker::place_in_current(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    if (within(current_, seq)) {
        if (!came(current_, seq)) {
            (void)fill(current_, seq);  // its place in an open gap, or told missing and come after all
        } else if (current_.highest - seq >= well_below) {
            leave_behind();  // a number that came before, far below: the count went back
            start_at(seq, now, false);
        }  // else a repeat close to the highest: passed on, nothing more
    } else if (seq > current_.highest) {
        raise(seq, now, from_stream);
    } else if (takes_below(current_, seq, now)) {
        grow_down(current_, seq);
    } else {
        leave_behind();  // the count went back
        start_at(seq, now, false);
    }
    return &current_;
}

// (f): the count, current, kept behind or remembered, whose highest `seq` is above by the least,
// at most `window`; null when there is none.
SeqGapTracker::Count* SeqGapTracker::go_on_nearest(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    const auto below = [seq](std::uint64_t highest) {
        return highest != 0 && seq > highest && seq - highest <= window;
    };
    enum class Kind { None, Current, Behind, Remembered } kind = Kind::None;
    std::uint64_t nearest = 0;
    std::size_t at = 0;
    if (below(current_.highest)) {
        kind = Kind::Current;
        nearest = current_.highest;
    }
    for (std::size_t i = 0; i < behind_.size(); ++i) {
        if (below(behind_[i].highest) && behind_[i].highest > nearest) {
            kind = Kind::Behind;
            nearest = behind_[i].highest;
            at = i;
        }
    }
    for (std::size_t i = 0; i < forgotten_.size(); ++i) {
        if (below(forgotten_[i]) && forgotten_[i] > nearest) {
            kind = Kind::Remembered;
            nearest = forgotten_[i];
            at = i;
        }
    }
    switch (kind) {
        case Kind::None: return nullptr;
        case Kind::Current: break;
        case Kind::Behind: take_up(at); break;
        case Kind::Remembered:
            // Goes on from its highest, the numbers between open as for any gap, no jump told.
            forgotten_[at] = 0;
            leave_behind();
            start_at(nearest, now, true);
            break;
    }
    raise(seq, now, from_stream);
    return &current_;
}

// The count left behind at `at` is the current one again; the current one takes its place
// behind.
void SeqGapTracker::take_up(std::size_t at) {
    Count taken = std::move(behind_[at]);
    behind_.erase(behind_.begin() + static_cast<std::ptrdiff_t>(at));
    leave_behind();
    current_ = std::move(taken);
}

// More numbers than the window holds: told at once, and a count goes on from here. The count
// before it is left behind, so that a message of its own that comes later still finds it.
void SeqGapTracker::jump(std::uint64_t seq, Clock::time_point now) {
    due_.push_back(SeqGap{seq - current_.highest - 1, current_.highest, seq});
    leave_behind();
    start_at(seq, now, true);
}

// A number above the highest, at most `window` above it.
void SeqGapTracker::raise(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    const std::uint64_t jump = seq - current_.highest;
    // What is open must stay within the window of the new highest: the oldest marks are told
    // early when it would not.
    while (!current_.marks.empty() && seq - current_.marks.front().from >= window) tell_oldest(current_);
    if (seq - current_.low >= window) current_.low = seq - window + 1;
    if (jump > 1) {
        clear(current_, current_.highest + 1, jump - 1);
        Mark mark{current_.highest + 1, seq - 1, jump - 1, now, now, now + hold_, std::nullopt};
        if (from_stream) mark.stream_above = now;
        add_mark(current_, mark, false);
    }
    set(current_, seq);
    current_.highest = seq;
}

// Whether a count takes `seq`, below its lowest, as its own: after a jump, within `well_below`
// of its lowest (told with the jump); otherwise as sent before its first number, while the
// count is young and the window holds it.
bool SeqGapTracker::takes_below(const Count& count, std::uint64_t seq, Clock::time_point now) const {
    if (count.after_jump) return count.low - seq <= well_below;
    return now - count.first_at < wait_most_ && count.highest - seq < window;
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

void SeqGapTracker::start_at(std::uint64_t seq, Clock::time_point now, bool after_jump) {
    if (current_.bits.empty()) {
        // Every bit from `low` to `highest` is set or cleared as the count grows, so the bits of
        // a count let go serve as they are.
        if (!spare_bits_.empty()) current_.bits = std::move(spare_bits_);
        else current_.bits.assign(window / 64, 0);
        spare_bits_.clear();
    }
    current_.low = current_.highest = seq;
    current_.first_at = now;
    current_.after_jump = after_jump;
    set(current_, seq);
}

// The current count is left behind, keeping its open numbers until their holds end. When
// `kept` counts are behind already, the oldest with nothing open is let go, else the oldest,
// its open numbers told now; a count let go is remembered by its highest number. The current
// count is then empty.
void SeqGapTracker::leave_behind() {
    if (current_.highest != 0) {
        if (behind_.size() == kept) {
            const auto idle =
                std::find_if(behind_.begin(), behind_.end(), [](const Count& count) { return count.marks.empty(); });
            const auto gone = idle != behind_.end() ? idle : behind_.begin();
            tell_all(*gone);
            forgotten_[forgotten_next_] = gone->highest;
            forgotten_next_ = (forgotten_next_ + 1) % remembered;
            spare_bits_ = std::move(gone->bits);
            behind_.erase(gone);
        }
        behind_.push_back(std::move(current_));  // its bits and marks go with it
    }
    current_.marks.clear();
    current_.low = current_.highest = 0;
    current_.after_jump = false;
}

SeqGapTracker::Clock::time_point SeqGapTracker::ready_at(const Mark& mark) const {
    Clock::time_point at = mark.latest + wait_most_;
    if (mark.stream_above) at = std::min(at, *mark.stream_above + hold_);
    return std::max(mark.due, at);
}

std::optional<SeqGapTracker::Clock::time_point> SeqGapTracker::next_due() const {
    std::optional<Clock::time_point> next;
    const auto consider = [&](const Count& count) {
        if (count.marks.empty()) return;
        const Clock::time_point at = ready_at(count.marks.front());
        if (!next || at < *next) next = at;
    };
    for (const Count& count : behind_) consider(count);
    consider(current_);
    return next;
}

// Tells the marks that are due, each count's oldest first, the counts left behind first. (A
// mark is never ready before its hold is over: most arrivals need look no further.)
void SeqGapTracker::tell_ready(Clock::time_point now) {
    const auto ready = [this, now](const Count& count) {
        return !count.marks.empty() && now >= count.marks.front().due && ready_at(count.marks.front()) <= now;
    };
    for (Count& count : behind_) {
        while (ready(count)) tell_oldest(count);
    }
    while (ready(current_)) tell_oldest(current_);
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

bool SeqGapTracker::near(const Count& count, std::uint64_t seq) {
    if (count.highest == 0) return false;
    if (seq > count.highest) return seq - count.highest < well_below;
    return count.highest - seq < well_below && !(seq >= count.low && came(count, seq));
}

bool SeqGapTracker::open_in(const Count& count, std::uint64_t seq) {
    if (!within(count, seq) || came(count, seq)) return false;
    const auto it = std::partition_point(count.marks.begin(), count.marks.end(),
                                         [seq](const Mark& mark) { return mark.upto < seq; });
    return it != count.marks.end() && seq >= it->from;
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
