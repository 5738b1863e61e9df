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
    }
}

void SeqGapTracker::note(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    Count& current = current_;
    Count& previous = previous_;
    if (seq == 0) {
        leave_behind();  // the next number is no gap
    } else if (current.highest == 0) {
        start_at(seq, now, false);
    } else if (seq >= current.low && seq <= current.highest) {
        if (!came(current, seq)) {
            (void)fill(current, seq);  // its place in an open gap, or told missing and come after all
        } else if (current.highest - seq >= well_below) {
            leave_behind();  // a number that came before, far below: the count went back
            start_at(seq, now, false);
        }  // else a repeat close to the highest: passed on, nothing more
    } else if (seq > current.highest && seq - current.highest <= window &&
               !(previous.highest > current.highest && seq > previous.highest && seq - previous.highest <= window)) {
        // (A number above both counts goes on the nearer one: a count started afresh by one
        // stray number does not take up what follows the count left behind.)
        raise(seq, now, from_stream);
    } else if (previous.highest != 0 && seq >= previous.low && seq <= previous.highest) {
        if (!came(previous, seq)) (void)fill(previous, seq);  // late for the count left behind
    } else if (previous.highest != 0 && seq > previous.highest && seq - previous.highest <= window) {
        // The count left behind goes on (the jump was a bogus number, or this one was sent
        // before it): it is the current one again.
        std::swap(current_, previous_);
        raise(seq, now, from_stream);
    } else if (take_up_forgotten(seq, now, from_stream)) {
        // a count let go before goes on
    } else if (seq > current.highest) {
        jump(seq, now);
    } else if (!lower(seq, now)) {
        leave_behind();
        start_at(seq, now, false);
    }
    if (from_stream && open_marks_ != 0) {
        // A stream message above the open numbers of a mark: a stream message of theirs, sent
        // before it, has come or is on its way again.
        for (Count* count : {&current_, &previous_}) {
            for (Mark& mark : count->marks) {
                if (mark.upto >= seq) break;
                if (!mark.stream_above) mark.stream_above = now;
            }
        }
    }
    while (!previous_.marks.empty() && ready(previous_.marks.front(), now)) tell_oldest(previous_);
    while (!current_.marks.empty() && ready(current_.marks.front(), now)) tell_oldest(current_);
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

// A number below the current count's lowest (and outside the count left behind): false when it
// means that the count went back.
bool SeqGapTracker::lower(std::uint64_t seq, Clock::time_point now) {
    if (current_.after_jump) return current_.low - seq <= well_below;  // told with the jump
    // Sent before the first number of a young count: the count grows downward, the numbers
    // between being due a hold after its first arrival (the first arrival above them).
    if (now - current_.first_at >= wait_most_ || current_.highest - seq >= window) return false;
    const std::uint64_t between = current_.low - seq - 1;
    if (between > 0) {
        clear(current_, seq + 1, between);
        const Clock::time_point first = current_.first_at;
        add_mark(current_, Mark{seq + 1, current_.low - 1, between, first, first, first + hold_, std::nullopt}, true);
    }
    set(current_, seq);
    current_.low = seq;
    return true;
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
    if (current_.bits.empty()) current_.bits.assign(window / 64, 0);
    current_.low = current_.highest = seq;
    current_.first_at = now;
    current_.after_jump = after_jump;
    set(current_, seq);
}

// The current count is left behind, keeping its open numbers until their holds end; an older
// count left behind has what it still holds told now. The current count is then empty.
void SeqGapTracker::leave_behind() {
    if (current_.highest != 0) {
        tell_all(previous_);
        if (previous_.highest != 0) {
            forgotten_[forgotten_next_] = previous_.highest;
            forgotten_next_ = (forgotten_next_ + 1) % remembered;
        }
        std::swap(previous_, current_);
    }
    current_.marks.clear();
    current_.low = current_.highest = 0;
    current_.after_jump = false;
}

// A number just above (within the window of) the highest number of a count let go before: that
// count goes on from its highest, the numbers between open as for any gap, no jump told.
bool SeqGapTracker::take_up_forgotten(std::uint64_t seq, Clock::time_point now, bool from_stream) {
    for (std::uint64_t& highest : forgotten_) {
        if (highest == 0 || seq <= highest || seq - highest > window) continue;
        const std::uint64_t from = highest;
        highest = 0;
        leave_behind();
        start_at(from, now, true);
        raise(seq, now, from_stream);
        return true;
    }
    return false;
}

bool SeqGapTracker::ready(const Mark& mark, Clock::time_point now) const {
    if (now < mark.due) return false;
    if (now - mark.latest >= wait_most_) return true;
    return mark.stream_above && now - *mark.stream_above >= hold_;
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
