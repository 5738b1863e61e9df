// The TWS API wire format as this client speaks it: length-prefixed frames of NUL-terminated
// fields, the handshake, the requests and cancellations it sends and the decoding of the
// messages it uses. Pure functions; the connection lives in ibkr.hpp.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/result.hpp"

namespace kestrin::ibkr::wire {

// The client announces this range of client versions; the server answers with the version of the
// session, at most the maximum.
inline constexpr int min_client_version = 100;
inline constexpr int max_client_version = 176;

// Largest frame body accepted; a longer one ends the connection before anything is allocated.
inline constexpr std::uint32_t max_frame_body = 16u * 1024u * 1024u;

// Server versions from which a request (or a field of it) exists.
namespace since {
inline constexpr int mkt_data_options = 70;
inline constexpr int regulatory_snapshot = 114;
inline constexpr int tick_by_tick = 137;
inline constexpr int tick_by_tick_ignore_size = 140;
inline constexpr int smart_depth = 146;
inline constexpr int depth_primary_exchange = 149;
inline constexpr int contract_data_no_version = 164;
inline constexpr int md_size_multiplier = 110;
inline constexpr int bond_issuer_id = 176;
}  // namespace since

// Message ids.
namespace in {
inline constexpr int tick_price = 1, tick_size = 2, err_msg = 4, next_valid_id = 9, contract_data = 10,
                     market_depth = 12, market_depth_l2 = 13, managed_accts = 15, tick_generic = 45, tick_string = 46,
                     contract_data_end = 52, market_data_type = 58, tick_req_params = 81, tick_by_tick = 99;
}
namespace out {
inline constexpr int req_mkt_data = 1, cancel_mkt_data = 2, req_contract_data = 9, req_mkt_depth = 10,
                     cancel_mkt_depth = 11, start_api = 71, req_tick_by_tick = 97, cancel_tick_by_tick = 98;
}

// Tick types used.
inline constexpr int tick_volume = 8;
inline constexpr int tick_rt_volume = 48;

// Error codes with a meaning here.
inline constexpr int code_id_in_use = 326;
inline constexpr int code_depth_reset = 317;
inline constexpr bool is_notice_code(int code) { return code >= 2100 && code <= 2199; }

struct Contract {
    std::int64_t con_id = 0;
    std::string symbol;
    std::string sec_type = "STK";
    std::string exchange = "SMART";
    std::string primary_exchange;
    std::string currency = "USD";
    std::string trading_class;
};

// The body of one frame: fields each followed by a NUL.
class FieldWriter {
public:
    FieldWriter& text(std::string_view s);
    FieldWriter& integer(std::int64_t v);
    FieldWriter& number(double v);  // shortest form that reads back exactly; 0 is "0"
    FieldWriter& boolean(bool v) { return integer(v ? 1 : 0); }
    const std::string& body() const { return body_; }
    std::string frame() const;  // 4-byte big-endian length, then the body

private:
    std::string body_;
};

// A 4-byte big-endian length before `body`.
std::string frame(std::string_view body);

// "API\0" and the framed version range (no trailing NUL): the client's first bytes.
std::string handshake_bytes();

// Printable ASCII (32..126) only; an empty text passes. The broker would split a field at a NUL
// and may garble other bytes, so such a text is never sent.
bool is_sendable_text(std::string_view s);
// Every text field of the contract is sendable; else an error saying so (the text itself is
// not repeated: it may hold anything).
Status check_contract(const Contract& c);

std::string start_api(std::int32_t client_id);
std::string req_mkt_depth(int server_version, std::int32_t id, const Contract& c, std::int32_t rows, bool smart);
std::string cancel_mkt_depth(int server_version, std::int32_t id, bool smart);
std::string req_tick_by_tick(int server_version, std::int32_t id, const Contract& c, std::string_view type,
                             std::int32_t number_of_ticks, bool ignore_size);
std::string cancel_tick_by_tick(std::int32_t id);
std::string req_mkt_data(int server_version, std::int32_t id, const Contract& c, std::string_view generic_ticks,
                         bool snapshot, bool regulatory_snapshot);
std::string cancel_mkt_data(std::int32_t id);
std::string req_contract_data(int server_version, std::int32_t id, const Contract& c);

// ---------------------------------------------------------------------------------------------
// Decoding

// The fields of a frame body: split at every NUL; an empty piece after the last NUL is not a
// field (a non-empty one is kept).
std::vector<std::string_view> split_fields(std::string_view body);

// Reading one field. Empty integer and double fields read as 0 (the broker's own rule).
Result<std::int64_t> parse_int(std::string_view s);
Result<double> parse_double(std::string_view s);
// A size or volume: absent when unset (empty, 2147483647, 9223372036854775807 or
// 1.7976931348623157E308).
Result<std::optional<double>> parse_decimal(std::string_view s);
// \uXXXX escapes (Java style, surrogate pairs combined) turned into UTF-8; anything else kept.
std::string unescape_unicode(std::string_view s);

// The request id a message is addressed to (-1 for connection-wide error messages), or absent
// for messages that carry none.
std::optional<std::int64_t> request_id_of(const std::vector<std::string_view>& f, int server_version);

struct ErrMsg {
    std::int64_t id = -1;
    int code = 0;
    std::string text;  // unescaped
};
Result<ErrMsg> decode_err_msg(const std::vector<std::string_view>& f);

struct DepthRow {
    std::int32_t position = 0;
    std::int32_t operation = 0;
    std::int32_t side = 0;
    double price = 0.0;
    std::optional<double> size;
    std::optional<std::string> market_maker;  // present for MARKET_DEPTH_L2
};
Result<DepthRow> decode_depth(const std::vector<std::string_view>& f);

struct TradeTick {
    std::int32_t tick_type = 0;  // 1 Last, 2 AllLast
    std::int64_t time = 0;       // Unix seconds
    double price = 0.0;
    std::optional<double> size;
    std::int32_t attributes = 0;
    std::string exchange;
    std::string special_conditions;
};
// A TICK_BY_TICK message of type Last or AllLast; absent for the other types.
Result<std::optional<TradeTick>> decode_tick_by_tick(const std::vector<std::string_view>& f);

struct SizeTick {
    std::int32_t tick_type = 0;
    std::optional<double> size;
};
Result<SizeTick> decode_tick_size(const std::vector<std::string_view>& f);

struct StringTick {
    std::int32_t tick_type = 0;
    std::string value;
};
Result<StringTick> decode_tick_string(const std::vector<std::string_view>& f);

struct ContractInfo {
    std::string long_name;  // unescaped
    std::string industry;
    std::string category;
};
Result<ContractInfo> decode_contract_data(const std::vector<std::string_view>& f, int server_version);

// The fifth ";"-separated field of an RT Volume text read as a number (the average price), or
// absent when there are fewer than five fields or it does not read. Grammar: optional sign,
// digits with at most one point and at least one digit, optional exponent; or "inf",
// "infinity", "nan" in any case after an optional sign. No blanks.
std::optional<double> rt_volume_vwap(std::string_view text);

}  // namespace kestrin::ibkr::wire
