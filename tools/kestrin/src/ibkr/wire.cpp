/*
 * Encodes the requests a broker session sends and decodes the messages it reads. Each request is
 * built with FieldWriter as NUL-terminated text fields and framed with a four-byte big-endian
 * length; the server version sv, compared against the since:: thresholds, decides which optional
 * fields appear. Incoming bodies are cut by split_fields into views that borrow the body, so the
 * body must outlive them. request_id_of finds the request id used for routing, and the decode_*
 * functions read fields at fixed indexes through the int, double and decimal parsers, which turn
 * empty fields into zero or into no value.
 */
#include "kestrin/ibkr_wire.hpp"

#include <cctype>
#include <charconv>
#include <cmath>
#include <limits>

#include <fmt/format.h>

namespace kestrin::ibkr::wire {

namespace {

// Writes the contract fields in the fixed order that every request shares. The blank texts and the
// 0.0 fill positions this code has no value for. The primary exchange is written only when
// with_primary_exchange is set, which moves every later field one place.
void contract_block(FieldWriter& w, const Contract& c, bool with_primary_exchange) {
    w.integer(c.con_id).text(c.symbol).text(c.sec_type).text("").number(0.0).text("").text("").text(c.exchange);
    if (with_primary_exchange) w.text(c.primary_exchange);
    w.text(c.currency).text("").text(c.trading_class);
}

// Compares case-insensitively over ASCII only; the unsigned char cast keeps tolower defined for
// bytes above 127.
bool ascii_iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

// Returns -1 for any character that is not a hex digit, so callers can reject the escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Reads exactly four hex digits starting at at, e.g. "00e9" gives 0xE9. Too few characters left,
// or any character that is not a hex digit, gives nullopt.
std::optional<std::uint32_t> hex4(std::string_view s, std::size_t at) {
    if (at + 4 > s.size()) return std::nullopt;
    std::uint32_t v = 0;
    for (std::size_t i = 0; i < 4; ++i) {
        const int h = hex_value(s[at + i]);
        if (h < 0) return std::nullopt;
        // Each digit shifts the value left by one nibble: "1A2b" builds 0x1, 0x1A, 0x1A2, 0x1A2B.
        v = v << 4 | static_cast<std::uint32_t>(h);
    }
    return v;
}

// Picks one to four UTF-8 bytes by the code point's range; e.g. 0xE9 becomes 0xC3 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | cp >> 6);
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | cp >> 12);
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | cp >> 18);
        out += static_cast<char>(0x80 | (cp >> 12 & 0x3F));
        out += static_cast<char>(0x80 | (cp >> 6 & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

// Out of range with a negative exponent means too small (zero), not too large.
bool negative_exponent(std::string_view s) {
    return s.find("e-") != std::string_view::npos || s.find("E-") != std::string_view::npos;
}

// Reports the field 1-based, so a missing index 3 reads "(field 4)".
Error field_error(std::string_view what, std::size_t index) {
    return make_error(fmt::format("message too short: no {} (field {})", what, index + 1));
}

// Returns an empty view past the end, for trailing fields that a message may leave out.
std::string_view field(const std::vector<std::string_view>& f, std::size_t i) {
    return i < f.size() ? f[i] : std::string_view{};
}

// Reads field i as an integer of the given kind; an error names the field.
template <typename T>
Result<T> int_field(const std::vector<std::string_view>& f, std::size_t i, std::string_view what) {
    // Parses into int64 first, then rejects values outside T. For example, "3000000000" for an
    // int32 field gives "bad …: out of range" instead of wrapping.
    if (i >= f.size()) return field_error(what, i);
    auto v = parse_int(f[i]);
    if (!v) return make_error(fmt::format("bad {}: {}", what, v.error()));
    if (*v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) {
        return make_error(fmt::format("bad {}: out of range", what));
    }
    return static_cast<T>(*v);
}

Result<double> double_field(const std::vector<std::string_view>& f, std::size_t i, std::string_view what) {
    if (i >= f.size()) return field_error(what, i);
    auto v = parse_double(f[i]);
    if (!v) return make_error(fmt::format("bad {}: {}", what, v.error()));
    return *v;
}

// Like double_field, but it keeps parse_decimal's no-value result, so a sentinel size reaches the
// caller as an empty optional.
Result<std::optional<double>> decimal_field(const std::vector<std::string_view>& f, std::size_t i,
                                            std::string_view what) {
    if (i >= f.size()) return field_error(what, i);
    auto v = parse_decimal(f[i]);
    if (!v) return make_error(fmt::format("bad {}: {}", what, v.error()));
    return *v;
}

// Decimal number grammar of the RT Volume average price (see the header).
bool is_plain_number(std::string_view s) {
    // Accepts an optional sign, then digits with at most one point, then an optional exponent with
    // its own sign and at least one digit, with nothing after. "1.5e3" and "-.5" pass; ".", "1e"
    // and "1.2.3" fail.
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    bool point = false;
    for (; i < s.size(); ++i) {
        if (s[i] >= '0' && s[i] <= '9') {
            ++digits;
        } else if (s[i] == '.' && !point) {
            point = true;
        } else {
            break;
        }
    }
    if (digits == 0) return false;
    if (i == s.size()) return true;
    if (s[i] != 'e' && s[i] != 'E') return false;
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t exp_digits = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) ++exp_digits;
    return exp_digits > 0 && i == s.size();
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Encoding

FieldWriter& FieldWriter::text(std::string_view s) {
    // Every field, the last one included, ends in a NUL; split_fields on the reading side cuts on
    // it.
    body_.append(s);
    body_.push_back('\0');
    return *this;
}

FieldWriter& FieldWriter::integer(std::int64_t v) { return text(fmt::format("{}", v)); }

FieldWriter& FieldWriter::number(double v) {
    // Infinities go out as the words that parse_double reads back. Any zero, -0.0 included, is
    // sent as "0".
    if (std::isinf(v)) return text(v > 0 ? "Infinity" : "-Infinity");
    if (v == 0.0) return text("0");
    // fmt gives the shortest text that reads back as the same double, e.g. 0.1 as "0.1".
    return text(fmt::format("{}", v));
}

std::string FieldWriter::frame() const { return wire::frame(body_); }

// Prefixes the body with its length as four big-endian bytes, so a 5-byte body gets 00 00 00 05.
// The length is cast to 32 bits.
std::string frame(std::string_view body) {
    const auto n = static_cast<std::uint32_t>(body.size());
    std::string out;
    out.reserve(4 + body.size());
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(n >> shift & 0xff));
    out.append(body);
    return out;
}

// The "API" tag and its NUL go out unframed; only the version range after it, "v<min>..<max>",
// gets a length prefix.
std::string handshake_bytes() {
    std::string out("API", 3);
    out.push_back('\0');
    out += frame(fmt::format("v{}..{}", min_client_version, max_client_version));
    return out;
}

// Passes printable ASCII only, bytes 32 to 126; an empty string passes.
bool is_sendable_text(std::string_view s) {
    for (const char c : s) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 32 || b > 126) return false;
    }
    return true;
}

// Rejects the contract before anything is encoded if any of its six text fields fails
// is_sendable_text. The error names the first such field in table order.
Status check_contract(const Contract& c) {
    const std::pair<std::string_view, const std::string*> fields[] = {
        {"symbol", &c.symbol},     {"security type", &c.sec_type},
        {"exchange", &c.exchange}, {"primary exchange", &c.primary_exchange},
        {"currency", &c.currency}, {"trading class", &c.trading_class}};
    for (const auto& [name, value] : fields) {
        if (!is_sendable_text(*value)) {
            return make_error(
                fmt::format("Invalid symbol in string: the contract's {} holds a control or non-ASCII "
                            "character; nothing was sent",
                            name));
        }
    }
    return Ok{};
}

std::string start_api(std::int32_t client_id) {
    FieldWriter w;
    // The fields are the message id, the constant 2, the client id and one empty text field.
    w.integer(out::start_api).integer(2).integer(client_id).text("");
    return w.frame();
}

// Optional fields follow the server version: the primary exchange from depth_primary_exchange, the
// smart flag from smart_depth, and a trailing empty text from mkt_data_options. A server below a
// threshold gets a shorter message.
std::string req_mkt_depth(int sv, std::int32_t id, const Contract& c, std::int32_t rows, bool smart) {
    FieldWriter w;
    w.integer(out::req_mkt_depth).integer(5).integer(id);
    contract_block(w, c, sv >= since::depth_primary_exchange);
    w.integer(rows);
    if (sv >= since::smart_depth) w.boolean(smart);
    if (sv >= since::mkt_data_options) w.text("");
    return w.frame();
}

std::string cancel_mkt_depth(int sv, std::int32_t id, bool smart) {
    FieldWriter w;
    w.integer(out::cancel_mkt_depth).integer(1).integer(id);
    if (sv >= since::smart_depth) w.boolean(smart);
    return w.frame();
}

// Always includes the primary exchange. The tick count and the ignore-size flag go out only from
// tick_by_tick_ignore_size.
std::string req_tick_by_tick(int sv, std::int32_t id, const Contract& c, std::string_view type,
                             std::int32_t number_of_ticks, bool ignore_size) {
    FieldWriter w;
    w.integer(out::req_tick_by_tick).integer(id);
    contract_block(w, c, true);
    w.text(type);
    if (sv >= since::tick_by_tick_ignore_size) w.integer(number_of_ticks).boolean(ignore_size);
    return w.frame();
}

std::string cancel_tick_by_tick(std::int32_t id) {
    FieldWriter w;
    w.integer(out::cancel_tick_by_tick).integer(id);
    return w.frame();
}

// The false before the generic tick list is fixed. The regulatory flag is added from
// regulatory_snapshot, and a trailing empty text from mkt_data_options.
std::string req_mkt_data(int sv, std::int32_t id, const Contract& c, std::string_view generic_ticks, bool snapshot,
                         bool regulatory_snapshot) {
    FieldWriter w;
    w.integer(out::req_mkt_data).integer(11).integer(id);
    contract_block(w, c, true);
    w.boolean(false).text(generic_ticks).boolean(snapshot);
    if (sv >= since::regulatory_snapshot) w.boolean(regulatory_snapshot);
    if (sv >= since::mkt_data_options) w.text("");
    return w.frame();
}

std::string cancel_mkt_data(std::int32_t id) {
    FieldWriter w;
    w.integer(out::cancel_mkt_data).integer(2).integer(id);
    return w.frame();
}

// Ends with a false flag and two empty texts, plus a third empty text from bond_issuer_id.
std::string req_contract_data(int sv, std::int32_t id, const Contract& c) {
    FieldWriter w;
    w.integer(out::req_contract_data).integer(8).integer(id);
    contract_block(w, c, true);
    w.boolean(false).text("").text("");
    if (sv >= since::bond_issuer_id) w.text("");
    return w.frame();
}

// ---------------------------------------------------------------------------------------------
// Decoding

std::vector<std::string_view> split_fields(std::string_view body) {
    // Splits on NUL. A trailing NUL adds no empty last field, but two NULs in a row do, so
    // "a\0\0b\0" gives ["a", "", "b"]; an empty body gives no fields.
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (start < body.size()) {
        const std::size_t nul = body.find('\0', start);
        if (nul == std::string_view::npos) {
            out.push_back(body.substr(start));
            break;
        }
        out.push_back(body.substr(start, nul - start));
        start = nul + 1;
    }
    return out;
}

Result<std::int64_t> parse_int(std::string_view s) {
    // An empty field reads as 0. A leading '+' or any trailing character is "not an integer",
    // because from_chars accepts neither.
    if (s.empty()) return std::int64_t{0};
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) return make_error("integer out of range");
    if (ec != std::errc{} || end != s.data() + s.size()) return make_error("not an integer");
    return v;
}

Result<double> parse_double(std::string_view s) {
    // An empty field reads as 0.0, and the two infinity words that FieldWriter::number writes are
    // read back here.
    if (s.empty()) return 0.0;
    if (s == "Infinity") return std::numeric_limits<double>::infinity();
    if (s == "-Infinity") return -std::numeric_limits<double>::infinity();
    double v = 0.0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    if (ec == std::errc::result_out_of_range) {
        // Beyond the double range: the sign tells which infinity; too small is zero.
        if (negative_exponent(s)) return 0.0;
        // e.g. "1e-400" gives 0.0 and "-1e400" gives minus infinity.
        return s.front() == '-' ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc{} || end != s.data() + s.size()) return make_error("not a number");
    return v;
}

Result<std::optional<double>> parse_decimal(std::string_view s) {
    // These exact texts, and any value equal to the largest double, mean the field carries no
    // value; they come back as an empty optional, not as a number.
    if (s.empty() || s == "2147483647" || s == "9223372036854775807" || s == "1.7976931348623157E308") {
        return std::optional<double>{};
    }
    auto v = parse_double(s);
    if (!v) return Error{v.error()};
    if (*v == std::numeric_limits<double>::max()) return std::optional<double>{};
    return std::optional<double>(*v);
}

std::string unescape_unicode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    std::size_t i = 0;
    while (i < s.size()) {
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == 'u') {
            if (auto cp = hex4(s, i + 2)) {
                std::uint32_t code = *cp;
                std::size_t used = 6;
                if (code >= 0xD800 && code <= 0xDBFF) {
                    auto low =
                        (i + 7 < s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') ? hex4(s, i + 8) : std::nullopt;
                    if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
                        code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
                        used = 12;
                    } else {
                        // Whatever follows, even an escape, stays in place and is read on the next
                        // pass.
                        code = 0xFFFD;  // a lone high surrogate
                    }
                } else if (code >= 0xDC00 && code <= 0xDFFF) {
                    code = 0xFFFD;  // a lone low surrogate
                }
                append_utf8(out, code);
                i += used;
                continue;
            }
        }
        out.push_back(s[i]);
        ++i;
    }
    return out;
}

// Field 0 is the message id, and it decides whether the request id sits at field 2 or field 1. An
// unknown message id, a message too short, or a field that will not parse gives nullopt.
std::optional<std::int64_t> request_id_of(const std::vector<std::string_view>& f, int sv) {
    if (f.empty()) return std::nullopt;
    auto id = parse_int(f[0]);
    if (!id) return std::nullopt;
    std::size_t at = 0;
    switch (*id) {
        case in::tick_price:
        case in::tick_size:
        case in::err_msg:
        case in::market_depth:
        case in::market_depth_l2:
        case in::tick_generic:
        case in::tick_string:
        case in::contract_data_end:
        case in::market_data_type:
        case 57:  // TICK_SNAPSHOT_END
            at = 2;
            break;
        // Servers from contract_data_no_version put the request id straight after the message id.
        case in::contract_data: at = sv >= since::contract_data_no_version ? 1 : 2; break;
        case in::tick_req_params:
        case in::tick_by_tick: at = 1; break;
        default: return std::nullopt;
    }
    if (at >= f.size()) return std::nullopt;
    auto rid = parse_int(f[at]);
    if (!rid) return std::nullopt;
    return *rid;
}

Result<ErrMsg> decode_err_msg(const std::vector<std::string_view>& f) {
    ErrMsg m;
    // Field 2 (the id) and field 3 (the code) are required; the text at field 4 may be missing and
    // then reads as empty.
    auto id = int_field<std::int64_t>(f, 2, "error id");
    if (!id) return Error{id.error()};
    auto code = int_field<int>(f, 3, "error code");
    if (!code) return Error{code.error()};
    m.id = *id;
    m.code = *code;
    m.text = unescape_unicode(field(f, 4));
    return m;
}

Result<DepthRow> decode_depth(const std::vector<std::string_view>& f) {
    auto id = int_field<int>(f, 0, "message id");
    if (!id) return Error{id.error()};
    // Level-two rows carry a market maker right after the position, which moves operation, side,
    // price and size one field later. The position is at 3 either way, and the size is at 7, or at
    // 8 for level two.
    const bool l2 = *id == in::market_depth_l2;
    DepthRow r;
    std::size_t i = 3;
    auto pos = int_field<std::int32_t>(f, i++, "position");
    if (!pos) return Error{pos.error()};
    r.position = *pos;
    if (l2) {
        if (i >= f.size()) return field_error("market maker", i);
        r.market_maker = std::string(f[i++]);
    }
    auto op = int_field<std::int32_t>(f, i++, "operation");
    if (!op) return Error{op.error()};
    auto side = int_field<std::int32_t>(f, i++, "side");
    if (!side) return Error{side.error()};
    auto price = double_field(f, i++, "price");
    if (!price) return Error{price.error()};
    auto size = decimal_field(f, i++, "size");
    if (!size) return Error{size.error()};
    r.operation = *op;
    r.side = *side;
    r.price = *price;
    r.size = *size;
    return r;
}

Result<std::optional<TradeTick>> decode_tick_by_tick(const std::vector<std::string_view>& f) {
    auto type = int_field<std::int32_t>(f, 2, "tick type");
    if (!type) return Error{type.error()};
    // Tick types other than 1 and 2 are not errors: they give an empty optional, which callers
    // skip.
    if (*type != 1 && *type != 2) return std::optional<TradeTick>{};
    TradeTick t;
    t.tick_type = *type;
    auto time = int_field<std::int64_t>(f, 3, "time");
    if (!time) return Error{time.error()};
    auto price = double_field(f, 4, "price");
    if (!price) return Error{price.error()};
    auto size = decimal_field(f, 5, "size");
    if (!size) return Error{size.error()};
    auto mask = int_field<std::int32_t>(f, 6, "attributes");
    if (!mask) return Error{mask.error()};
    t.time = *time;
    t.price = *price;
    t.size = *size;
    t.attributes = *mask;
    // Exchange and special conditions may be missing; they then read as empty.
    t.exchange = std::string(field(f, 7));
    t.special_conditions = std::string(field(f, 8));
    return std::optional<TradeTick>(std::move(t));
}

// Reads the tick type at field 3 and the size at field 4; a sentinel size gives an empty size.
Result<SizeTick> decode_tick_size(const std::vector<std::string_view>& f) {
    auto type = int_field<std::int32_t>(f, 3, "tick type");
    if (!type) return Error{type.error()};
    auto size = decimal_field(f, 4, "size");
    if (!size) return Error{size.error()};
    return SizeTick{*type, *size};
}

Result<StringTick> decode_tick_string(const std::vector<std::string_view>& f) {
    auto type = int_field<std::int32_t>(f, 3, "tick type");
    if (!type) return Error{type.error()};
    // Unlike the optional trailing texts elsewhere, this value is required.
    if (f.size() < 5) return field_error("value", 4);
    return StringTick{*type, std::string(f[4])};
}

Result<ContractInfo> decode_contract_data(const std::vector<std::string_view>& f, int sv) {
    // From 164 the long name is field 20 (counting the id as 1). Older layouts carry a version
    // after the id, and from 110 to 163 a size multiplier after the minimum tick.
    std::size_t long_name = 19;
    // e.g. a server from contract_data_no_version reads long name, industry and category at 19, 22
    // and 23. One below that threshold but at or above md_size_multiplier reads them at 21, 24 and
    // 25, and older servers at 20, 23 and 24.
    if (sv < since::contract_data_no_version) {
        long_name += 1;
        if (sv >= since::md_size_multiplier) long_name += 1;
    }
    const std::size_t industry = long_name + 3, category = long_name + 4;
    // Checking only the largest index covers all three reads.
    if (f.size() <= category) return field_error("category", category);
    return ContractInfo{unescape_unicode(f[long_name]), unescape_unicode(f[industry]), unescape_unicode(f[category])};
}

// Takes the fifth ';'-separated field, which runs to the next ';' or to the end, so
// "1;2;3;4;5.5;x" gives 5.5. Fewer than four separators gives nullopt.
std::optional<double> rt_volume_vwap(std::string_view text) {
    std::size_t start = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t semi = text.find(';', start);
        if (semi == std::string_view::npos) return std::nullopt;
        start = semi + 1;
    }
    const std::size_t end = text.find(';', start);
    const std::string_view s = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    std::string_view word = s;
    bool negative = false;
    if (!word.empty() && (word.front() == '+' || word.front() == '-')) {
        negative = word.front() == '-';
        word.remove_prefix(1);
    }
    // The words inf, infinity and nan are matched in any case, after an optional sign.
    if (ascii_iequals(word, "inf") || ascii_iequals(word, "infinity")) {
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ascii_iequals(word, "nan")) return std::numeric_limits<double>::quiet_NaN();
    // Anything else must pass the plain-number grammar, so an empty field or hex text gives
    // nullopt.
    if (!is_plain_number(s)) return std::nullopt;
    // from_chars takes no leading '+'.
    const std::string_view digits = s.front() == '+' ? s.substr(1) : s;
    double v = 0.0;
    const auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
    (void)p;
    if (ec == std::errc::result_out_of_range) {
        // Out-of-range values keep their sign: "-1e-400" gives -0.0 and "1e400" gives infinity.
        if (negative_exponent(digits)) return negative ? -0.0 : 0.0;
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    }
    if (ec != std::errc{}) return std::nullopt;
    return v;
}

}  // namespace kestrin::ibkr::wire
