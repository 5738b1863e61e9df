/*
 * Turns the page records into JSON through kestrin::json::Writer. Each write_json overload writes
 * one object into a writer the caller owns, so records can nest: a depth update writes its levels
 * inside itself, and the state writes its company record or null. Each to_json runs the matching
 * overload on a fresh writer through encode and returns the finished text.
 */
#include "app/payloads.hpp"

namespace kestrin_gui {

using kestrin::json::Writer;

void write_json(Writer& out, const ConnectionStatusPayload& p) {
    out.begin_object()
        .member("connected", p.connected)
        .member("symbol", p.symbol)
        .member("ibkr_rows", p.ibkr_rows)
        .member("protocol", p.protocol)
        .end_object();
}

void write_json(Writer& out, const LuldConnectionStatusPayload& p) {
    out.begin_object().member("connected", p.connected).end_object();
}

void write_json(Writer& out, const CompanyInfoPayload& p) {
    out.begin_object()
        .member("long_name", p.long_name)
        .member("industry", p.industry)
        .member("category", p.category)
        .end_object();
}

void write_json(Writer& out, const TradeUpdatePayload& p) {
    out.begin_object()
        .member("time", p.time)
        .member("price", p.price)
        .member("size", p.size)
        .member("exchange", p.exchange)
        .end_object();
}

void write_json(Writer& out, const LuldUpdatePayload& p) {
    out.begin_object()
        .member("symbol", p.symbol)
        .member("limit_up", p.limit_up)
        .member("limit_down", p.limit_down)
        .member("indicator", p.indicator)
        .end_object();
}

// {"price":..,"total_size":..,"exchanges":[["EXCH",size],...]}
void write_json(Writer& out, const kestrin::book::AggregatedLevel& level) {
    // The level's own members come first, then "exchanges" as an array of two-element arrays in
    // the order level.exchanges yields them. For example, entries ARCA 300 and BATS 200 give
    // [["ARCA",300],["BATS",200]].
    out.begin_object().member("price", level.price).member("total_size", level.total_size);
    out.key("exchanges").begin_array();
    for (const auto& [exchange, size] : level.exchanges) {
        out.begin_array().value(exchange).value(size).end_array();
    }
    out.end_array().end_object();
}

namespace {
// Writes a key and its array into the object the caller already opened. The depth update opens its
// object first and calls this twice, so "bids" and then "asks" lead its keys.
void write_levels(Writer& out, std::string_view name, const std::vector<kestrin::book::AggregatedLevel>& levels) {
    out.key(name).begin_array();
    for (const auto& level : levels) write_json(out, level);
    out.end_array();
}
}  // namespace

void write_json(Writer& out, const DepthUpdatePayload& p) {
    out.begin_object();
    write_levels(out, "bids", p.bids);
    write_levels(out, "asks", p.asks);
    out.member("spread", p.spread)
        .member("best_bid", p.best_bid)
        .member("best_ask", p.best_ask)
        .member("update_count", p.update_count)
        .member("pressure", p.pressure)
        .member("pressure_z", p.pressure_z)
        .member("cum100", p.cum100)
        .member("cum20", p.cum20)
        .member("cum5", p.cum5)
        .member("upticks", p.upticks)
        .member("downticks", p.downticks)
        .member("total_volume", p.total_volume)
        .member("vwap", p.vwap)
        .end_object();
}

void write_json(Writer& out, const StatePayload& p) {
    out.begin_object().member("symbol", p.symbol).member("connected", p.connected).member("depth", p.depth);
    // When company_info is set it is written as a nested company object, and when empty as JSON
    // null, so the key is present either way.
    out.member("ibkr_rows", p.ibkr_rows).key("company_info");
    if (p.company_info) {
        write_json(out, *p.company_info);
    } else {
        out.null();
    }
    out.member("stats_visible", p.stats_visible)
        .member("always_on_top", p.always_on_top)
        .member("luld_enabled", p.luld_enabled)
        .end_object();
}

// Writes api_key just as the record holds it; whether a key is in force travels separately in
// api_key_set.
void write_json(Writer& out, const SettingsPayload& p) {
    out.begin_object()
        .member("remote", p.remote)
        .member("api_key", p.api_key)
        .member("protocol", p.protocol)
        .member("quic_url", p.quic_url)
        .member("tunnel_quic_url", p.tunnel_quic_url)
        .member("tunnel_ibkr_host", p.tunnel_ibkr_host)
        .member("api_key_set", p.api_key_set)
        .end_object();
}

namespace {
// Each call builds its own Writer, so two texts never share state, and take() returns the text of
// the single value written.
template <typename Payload>
std::string encode(const Payload& p) {
    Writer out;
    write_json(out, p);
    return out.take();
}
}  // namespace

std::string to_json(const ConnectionStatusPayload& p) { return encode(p); }
std::string to_json(const LuldConnectionStatusPayload& p) { return encode(p); }
std::string to_json(const CompanyInfoPayload& p) { return encode(p); }
std::string to_json(const TradeUpdatePayload& p) { return encode(p); }
std::string to_json(const LuldUpdatePayload& p) { return encode(p); }
std::string to_json(const DepthUpdatePayload& p) { return encode(p); }
std::string to_json(const StatePayload& p) { return encode(p); }
std::string to_json(const SettingsPayload& p) { return encode(p); }
// A bare text is not a record: quote turns it into a JSON string literal, so "depth-status"
// payloads reach the page as strings.
std::string to_json(std::string_view text) { return kestrin::json::quote(text); }

}  // namespace kestrin_gui
