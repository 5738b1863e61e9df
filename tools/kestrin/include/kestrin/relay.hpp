// The relay's message model: one MessagePack map per message, holding "seq", "type" and the
// fields of that kind at the same level.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <variant>
#include <vector>

#include "kestrin/result.hpp"

namespace kestrin::relay {

struct SnapshotEntry {
    std::int32_t position = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;  // empty when the row names none

    bool operator==(const SnapshotEntry&) const = default;
};

struct DepthMsg {
    std::string symbol;
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::string side;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct TradeMsg {
    std::string symbol;
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;
};

struct RtVolumeMsg {
    std::string symbol;
    double total_volume = 0.0;
    double vwap = 0.0;
};

struct ContractInfoMsg {
    std::string symbol;
    std::string long_name;
    std::string industry;
    std::string category;
};

struct SnapshotMsg {
    std::string symbol;
    std::vector<SnapshotEntry> bids;
    std::vector<SnapshotEntry> asks;
};

struct DepthStatusMsg {
    std::string symbol;
    std::string message;
};

struct LuldMsg {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;
};

// Variant index = the kind's index on the wire ("type" given as an integer).
using L2Message = std::variant<DepthMsg, TradeMsg, RtVolumeMsg, ContractInfoMsg, SnapshotMsg, DepthStatusMsg, LuldMsg>;

struct L2Envelope {
    std::uint64_t seq = 0;
    L2Message message;
};

// Decodes the bytes of one relay message. Pure: keeps no state, logs nothing, and the result
// owns all its texts. On failure the error text says what was wrong (see the tests for the
// exact texts); bytes after the top-level map are ignored.
Result<L2Envelope> decode_envelope(std::span<const std::byte> bytes);

}  // namespace kestrin::relay
