// Feed events: the records every feed task hands to the application through one session's
// channels. Plain data with no runtime behind it, so the order book and the statistics can use
// them on their own.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

}  // namespace kestrin::feed
