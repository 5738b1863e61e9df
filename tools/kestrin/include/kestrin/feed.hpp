// Feed events: the records every feed task hands to the application through one session's
// channels, and the dispatch of a decoded relay message onto them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "kestrin/relay.hpp"
#include "kestrin/runtime/channel.hpp"

namespace kestrin::feed {

enum class DepthOperation : std::uint8_t { Insert = 0, Update = 1, Delete = 2 };
enum class BookSide : std::uint8_t { Bid = 0, Ask = 1 };

// A source's operation code: 0 Insert, 2 Delete, anything else Update.
constexpr DepthOperation operation_from_code(std::int32_t code) {
    return code == 0 ? DepthOperation::Insert : code == 2 ? DepthOperation::Delete : DepthOperation::Update;
}

// Exactly "bid" is the bid side; every other text ("Bid", "ask", "") is the ask side.
constexpr bool is_bid(std::string_view side) { return side == "bid"; }
constexpr BookSide side_from_text(std::string_view side) { return is_bid(side) ? BookSide::Bid : BookSide::Ask; }

struct DepthEvent {
    std::int32_t position = 0;
    DepthOperation operation = DepthOperation::Insert;
    BookSide side = BookSide::Bid;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the source names none

    bool operator==(const DepthEvent&) const = default;
};

struct TradeEvent {
    std::string time;  // relay: the relay's text; broker: "HH:MM:SS" at UTC
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const TradeEvent&) const = default;
};

// 0 in a field: this update does not carry that value. Receivers take only values above 0.
struct RtVolumeEvent {
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const RtVolumeEvent&) const = default;
};

struct CompanyInfo {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfo&) const = default;
};

struct LuldBands {
    double limit_up = 0.0;
    double limit_down = 0.0;

    bool operator==(const LuldBands&) const = default;
};

// Channel capacities of one session.
namespace capacity {
inline constexpr std::size_t depth = 1000;
inline constexpr std::size_t trades = 1000;
inline constexpr std::size_t volume = 200;
inline constexpr std::size_t company = 4;
inline constexpr std::size_t status = 16;
inline constexpr std::size_t luld = 50;
inline constexpr std::size_t tunnel_status = 1;  // nothing feeds them in a tunnel session
inline constexpr std::size_t tunnel_luld = 1;
}  // namespace capacity

// The six sending ends, in channel order. An absent company value means "no company
// information"; its receiver ends on it as on a closed channel.
struct FeedSenders {
    rt::Sender<DepthEvent> depth;
    rt::Sender<TradeEvent> trades;
    rt::Sender<RtVolumeEvent> volume;
    rt::Sender<std::optional<CompanyInfo>> company;
    rt::Sender<std::string> status;
    rt::Sender<LuldBands> luld;
};

struct FeedReceivers {
    rt::Receiver<DepthEvent> depth;
    rt::Receiver<TradeEvent> trades;
    rt::Receiver<RtVolumeEvent> volume;
    rt::Receiver<std::optional<CompanyInfo>> company;
    rt::Receiver<std::string> status;
    rt::Receiver<LuldBands> luld;
};

// The six bounded channels of one relay session (WebSocket or QUIC), created together.
struct FeedChannels {
    FeedSenders senders;
    FeedReceivers receivers;

    static FeedChannels create(rt::Executor ex);
};

// Which relay client is checking: decides the warning's text and target.
enum class SeqSource { Quic, WebSocket };

// Warns when `seq` skips ahead of `last_seq` + 1 (unless `last_seq` is 0), then stores `seq`
// in `last_seq`, in every case. Unsigned arithmetic; never overflows at 2^64 - 1.
void check_seq(std::uint64_t seq, std::uint64_t& last_seq, SeqSource source);

// Sends the records of one message on the session's channels, waiting while a channel is full.
// True when a depth, trade or RT Volume send found its receiver gone (the caller ends its read
// loop); false otherwise, including a failed send of company information, a status text, a
// band or a snapshot row.
rt::awaitable<bool> dispatch_message(relay::L2Message message, FeedSenders& senders);

// The same without waiting, for the single-record kinds (depth, trade, RT Volume): the result
// of dispatch_message when the record can go at once; nullopt when it would have to wait for
// room, or for the other kinds, and then `message` is as it was (hand it to dispatch_message).
std::optional<bool> try_dispatch_message(relay::L2Message& message, FeedSenders& senders);

}  // namespace kestrin::feed
