#include "kestrin/feed.hpp"

#include <algorithm>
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

SeqGapTracker::SeqGapTracker(Clock::duration hold, std::size_t limit) : hold_(hold), limit_(limit) {}

void SeqGapTracker::note(std::uint64_t seq, Clock::time_point now) {
    if (seq == 0) {
        // A fresh start: nothing before it can still be filled in a way the numbers would show.
        for (Open& gap : open_) gap.due = Clock::time_point::min();
        highest_ = 0;
        return;
    }
    if (seq > highest_) {
        if (const auto gap = check_seq(seq, highest_)) open(*gap, now);
        return;
    }
    // Late or repeated: it fills its place in the open gap that holds it, if any.
    auto after = std::upper_bound(open_.begin(), open_.end(), seq,
                                  [](std::uint64_t n, const Open& gap) { return n < gap.first; });
    if (after == open_.begin()) return;
    const auto at = std::prev(after);
    if (seq > at->last) return;
    if (at->first == at->last) {
        open_.erase(at);
    } else if (seq == at->first) {
        ++at->first;
    } else if (seq == at->last) {
        --at->last;
    } else {
        const Open upper{seq + 1, at->last, at->due};
        at->last = seq - 1;
        open_.insert(after, upper);
    }
}

void SeqGapTracker::open(const SeqGap& gap, Clock::time_point now) {
    // check_seq found last + 1 < got, so neither bound overflows.
    open_.push_back(Open{gap.last + 1, gap.got - 1, now + hold_});
}

std::optional<SeqGap> SeqGapTracker::take_due(Clock::time_point now) {
    if (open_.empty()) return std::nullopt;
    const Open& oldest = open_.front();
    if (open_.size() <= limit_ && oldest.due > now) return std::nullopt;
    // first - 1 and last + 1 came (or were the highest before the gap): first > 1, last < 2^64 - 1.
    const SeqGap gap{oldest.last - oldest.first + 1, oldest.first - 1, oldest.last + 1};
    open_.erase(open_.begin());
    return gap;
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
