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

SeqGapTracker::SeqGapTracker(Clock::duration hold) : hold_(hold) {
    if (holds()) {
        bits_.assign(window / 64, 0);
        marks_.reserve(max_marks);
    }
}

void SeqGapTracker::note(std::uint64_t seq, Clock::time_point now) {
    if (seq == 0) {
        start_at(0);  // the next number is no gap
        return;
    }
    if (highest_ == 0) {
        start_at(seq);
        return;
    }
    if (seq > highest_) {
        jump_to(seq, now);
    } else if (seq > settled_ && !came(seq)) {
        set(seq);  // fills its place in an open gap
    } else if (highest_ - seq >= window ||
               (seq >= first_ ? highest_ - seq >= well_below && came(seq) : first_ - seq >= well_below)) {
        // Neither a late message nor one sent just before the first: the count went back.
        start_at(seq);
        return;
    }
    // Otherwise a message told missing that came after all, or a repeat close to the highest,
    // or one sent just before the first: passed on, nothing more.
    while (!marks_.empty() && marks_.front().due <= now) tell_oldest();
}

void SeqGapTracker::jump_to(std::uint64_t seq, Clock::time_point now) {
    if (seq - highest_ == 1) {
        set(seq);
        highest_ = seq;
        return;
    }
    // What is open must stay within the window of the new highest: the oldest marks are told
    // early when it would not.
    while (!marks_.empty() && seq - settled_ > window) tell_oldest();
    if (marks_.empty()) settled_ = highest_;  // nothing open: everything up to the highest came
    if (seq - settled_ > window) {
        // More numbers than the window holds: told at once, and the count goes on from here.
        due_.push_back(SeqGap{seq - highest_ - 1, highest_, seq});
        first_ = settled_ = highest_ = seq;
        set(seq);
        return;
    }
    clear(highest_ + 1, seq - highest_ - 1);
    set(seq);
    highest_ = seq;
    const Clock::time_point due = now + hold_;
    if (!marks_.empty()) {
        Mark& last = marks_.back();
        if (now - last.opened < hold_ / 8 || marks_.size() >= max_marks) {
            last.upto = seq - 1;
            last.due = std::max(last.due, due);
            return;
        }
    }
    marks_.push_back(Mark{seq - 1, now, due});
}

void SeqGapTracker::start_at(std::uint64_t seq) {
    while (!marks_.empty()) tell_oldest();
    first_ = settled_ = highest_ = seq;
    if (seq != 0) set(seq);
}

void SeqGapTracker::tell_oldest() {
    const std::uint64_t upto = marks_.front().upto;
    marks_.erase(marks_.begin());
    // Runs of numbers that did not come, each between two that did: settled_ + 1 and upto + 1
    // came (or were told), so neither bound of a run overflows.
    std::uint64_t next = settled_ + 1;
    std::uint64_t left = upto - settled_;
    while (left > 0) {
        const std::uint64_t present = count_until(false, next, left);
        next += present;
        left -= present;
        if (left == 0) break;
        const std::uint64_t missing = count_until(true, next, left);
        due_.push_back(SeqGap{missing, next - 1, next + missing});
        next += missing;
        left -= missing;
    }
    settled_ = upto;
}

void SeqGapTracker::set(std::uint64_t seq) {
    const std::uint64_t at = seq & (window - 1);
    bits_[at / 64] |= std::uint64_t{1} << (at % 64);
}

bool SeqGapTracker::came(std::uint64_t seq) const {
    const std::uint64_t at = seq & (window - 1);
    return ((bits_[at / 64] >> (at % 64)) & 1) != 0;
}

// Clears the bits of `count` numbers from `first` on (count <= window), a word at a time.
void SeqGapTracker::clear(std::uint64_t first, std::uint64_t count) {
    while (count > 0) {
        const std::uint64_t at = first & (window - 1);
        const std::uint64_t offset = at % 64;
        const std::uint64_t span = std::min<std::uint64_t>(64 - offset, count);
        const std::uint64_t mask = span == 64 ? ~std::uint64_t{0} : ((std::uint64_t{1} << span) - 1) << offset;
        bits_[at / 64] &= ~mask;
        first += span;
        count -= span;
    }
}

// How many of the `count` numbers from `first` on come before the first one whose bit says
// `state` (came or not); `count` when none does.
std::uint64_t SeqGapTracker::count_until(bool state, std::uint64_t first, std::uint64_t count) const {
    std::uint64_t seen = 0;
    while (seen < count) {
        const std::uint64_t at = (first + seen) & (window - 1);
        const std::uint64_t offset = at % 64;
        const std::uint64_t span = std::min<std::uint64_t>(64 - offset, count - seen);
        std::uint64_t word = bits_[at / 64] >> offset;
        if (!state) word = ~word;
        if (span < 64) word &= (std::uint64_t{1} << span) - 1;
        if (word != 0) return seen + static_cast<std::uint64_t>(std::countr_zero(word));
        seen += span;
    }
    return count;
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
