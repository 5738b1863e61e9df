#include "kestrin/feed.hpp"

#include <type_traits>

#include "kestrin/log.hpp"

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

void check_seq(std::uint64_t seq, std::uint64_t& last_seq, SeqSource source) {
    // seq - last_seq > 1 is seq > last_seq + 1 without the overflow at last_seq = 2^64 - 1.
    if (last_seq != 0 && seq > last_seq && seq - last_seq > 1) {
        const std::uint64_t missed = seq - last_seq - 1;
        if (source == SeqSource::Quic) {
            log::warn(log::target::quic_client, "L2 QUIC seq gap: {} messages missed (last={}, got={})", missed,
                      last_seq, seq);
        } else {
            log::warn(log::target::ws_client, "L2 seq gap: {} messages missed (last={}, got={})", missed, last_seq,
                      seq);
        }
    }
    last_seq = seq;
}

namespace {

// One coroutine per message kind: each returns true when a send found its receiver gone and
// that counts for the caller. Records are built in named locals before they are sent: g++ 12
// mishandles temporaries with destructors inside a co_await expression.
using Senders = FeedSenders;

rt::awaitable<bool> send_kind(relay::DepthMsg m, Senders& s) {
    DepthEvent e{m.position, operation_from_code(m.operation), side_from_text(m.side), m.price, m.size,
                 std::move(m.exchange)};
    const bool sent = co_await s.depth.send(std::move(e));
    co_return !sent;
}

rt::awaitable<bool> send_kind(relay::TradeMsg m, Senders& s) {
    TradeEvent e{std::move(m.time), m.price, m.size, std::move(m.exchange)};
    const bool sent = co_await s.trades.send(std::move(e));
    co_return !sent;
}

rt::awaitable<bool> send_kind(relay::RtVolumeMsg m, Senders& s) {
    RtVolumeEvent e{m.total_volume, m.vwap};
    const bool sent = co_await s.volume.send(e);
    co_return !sent;
}

rt::awaitable<bool> send_kind(relay::ContractInfoMsg m, Senders& s) {
    std::optional<CompanyInfo> info(CompanyInfo{std::move(m.long_name), std::move(m.industry), std::move(m.category)});
    const bool sent = co_await s.company.send(std::move(info));
    (void)sent;  // a gone company receiver is not reported
    co_return false;
}

rt::awaitable<bool> send_kind(relay::SnapshotMsg m, Senders& s) {
    // Bids first, then asks, each in list order; the first failed send ends the expansion.
    std::vector<DepthEvent> events;
    events.reserve(m.bids.size() + m.asks.size());
    for (const auto* rows : {&m.bids, &m.asks}) {
        for (auto& row : *rows) {
            events.push_back(DepthEvent{row.position, DepthOperation::Insert, side_from_text(row.side), row.price,
                                        row.size, row.exchange});
        }
    }
    for (auto& e : events) {
        const bool sent = co_await s.depth.send(std::move(e));
        if (!sent) break;
    }
    co_return false;
}

rt::awaitable<bool> send_kind(relay::DepthStatusMsg m, Senders& s) {
    const bool sent = co_await s.status.send(std::move(m.message));
    (void)sent;
    co_return false;
}

rt::awaitable<bool> send_kind(relay::LuldMsg m, Senders& s) {
    LuldBands e{m.limit_up, m.limit_down};
    const bool sent = co_await s.luld.send(e);
    (void)sent;
    co_return false;
}

}  // namespace

rt::awaitable<bool> dispatch_message(relay::L2Message message, FeedSenders& senders) {
    auto op = std::visit([&senders](auto& m) { return send_kind(std::move(m), senders); }, message);
    const bool receiver_gone = co_await std::move(op);
    co_return receiver_gone;
}

}  // namespace kestrin::feed
