// The records sent to the page with the events, and their JSON form: compact, keys in field
// order, every key present, absent optional values and floats that are not finite as null.
// Writing never fails and never throws on content (invalid UTF-8 becomes U+FFFD).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/book.hpp"
#include "kestrin/json.hpp"

namespace kestrin_gui {

struct ConnectionStatusPayload {
    bool connected = false;
    std::optional<std::string> symbol;  // null while no symbol was ever set
    std::int32_t ibkr_rows = 0;
    std::optional<std::string> protocol;  // set when connected, null when disconnected

    bool operator==(const ConnectionStatusPayload&) const = default;
};

struct LuldConnectionStatusPayload {
    bool connected = false;

    bool operator==(const LuldConnectionStatusPayload&) const = default;
};

struct CompanyInfoPayload {
    std::string long_name;
    std::string industry;
    std::string category;

    bool operator==(const CompanyInfoPayload&) const = default;
};

struct TradeUpdatePayload {
    std::string time;
    double price = 0.0;
    std::int64_t size = 0;
    std::string exchange;

    bool operator==(const TradeUpdatePayload&) const = default;
};

struct LuldUpdatePayload {
    std::string symbol;
    double limit_up = 0.0;
    double limit_down = 0.0;
    std::optional<std::string> indicator;  // the bands carry none: always null as sent

    bool operator==(const LuldUpdatePayload&) const = default;
};

struct DepthUpdatePayload {
    std::vector<kestrin::book::AggregatedLevel> bids;  // best (highest) first
    std::vector<kestrin::book::AggregatedLevel> asks;  // best (lowest) first
    std::optional<double> spread;
    std::optional<double> best_bid;
    std::optional<double> best_ask;
    std::uint64_t update_count = 0;
    double pressure = 1.0;
    std::optional<double> pressure_z;
    double cum100 = 0.0;
    double cum20 = 0.0;
    double cum5 = 0.0;
    std::uint32_t upticks = 0;
    std::uint32_t downticks = 0;
    double total_volume = 0.0;
    double vwap = 0.0;

    bool operator==(const DepthUpdatePayload&) const = default;
};

// The answer of `get_state`. "luld_enabled" lets a reloaded page restore its band switch.
struct StatePayload {
    std::optional<std::string> symbol;
    bool connected = false;
    std::uint64_t depth = 0;
    std::int32_t ibkr_rows = 0;
    std::optional<CompanyInfoPayload> company_info;
    bool stats_visible = true;
    bool always_on_top = false;
    bool luld_enabled = false;

    bool operator==(const StatePayload&) const = default;
};

// The answer of `get_settings`. The stored key never goes to the page: "api_key" is always ""
// and "api_key_set" says whether a key is in force.
struct SettingsPayload {
    std::string remote;
    std::string api_key;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
    bool api_key_set = false;

    bool operator==(const SettingsPayload&) const = default;
};

// Each record as one JSON value into a writer (for records nested in command results).
void write_json(kestrin::json::Writer& out, const ConnectionStatusPayload& p);
void write_json(kestrin::json::Writer& out, const LuldConnectionStatusPayload& p);
void write_json(kestrin::json::Writer& out, const CompanyInfoPayload& p);
void write_json(kestrin::json::Writer& out, const TradeUpdatePayload& p);
void write_json(kestrin::json::Writer& out, const LuldUpdatePayload& p);
void write_json(kestrin::json::Writer& out, const kestrin::book::AggregatedLevel& level);
void write_json(kestrin::json::Writer& out, const DepthUpdatePayload& p);
void write_json(kestrin::json::Writer& out, const StatePayload& p);
void write_json(kestrin::json::Writer& out, const SettingsPayload& p);

// Each record as a JSON text of its own.
std::string to_json(const ConnectionStatusPayload& p);
std::string to_json(const LuldConnectionStatusPayload& p);
std::string to_json(const CompanyInfoPayload& p);
std::string to_json(const TradeUpdatePayload& p);
std::string to_json(const LuldUpdatePayload& p);
std::string to_json(const DepthUpdatePayload& p);
std::string to_json(const StatePayload& p);
std::string to_json(const SettingsPayload& p);
// A text payload ("depth-status") is a JSON string.
std::string to_json(std::string_view text);

}  // namespace kestrin_gui
