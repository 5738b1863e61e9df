// decode_envelope: one relay message, a MessagePack map holding "seq", "type" and the fields of
// the kind side by side.
//
// A message that decodes takes one pass: every entry after "type" is decoded where it stands,
// the few before it are read again once the kind is known. Any failure there starts the full
// passes from the beginning, and they alone decide the error text.
//
// The full passes: the map is read once from front to back. "seq" is decoded on the spot; every
// other entry is held back as the byte spans of its key and value (already checked to be
// complete, free of the reserved marker and within the nesting limit) and read again by the kind
// pass and the field pass. The order of the passes decides which failure a message with several
// faults reports.

#include <algorithm>
#include <array>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "kestrin/relay.hpp"
#include "msgpack/reader.hpp"
#include "relay_passes.hpp"

namespace kestrin::relay {
namespace {

using msgpack::Bytes;
using msgpack::Family;
using msgpack::Header;
using msgpack::Reader;

// No count declared in the input makes the decoder reserve more than this ahead of the data.
constexpr std::size_t kReserveLimitBytes = std::size_t{1} << 20;
// Rows reserved ahead of a snapshot list: as many as the array declares, at most 14,563 (what
// fits in 1 MiB at the relay's row size) and never more than 1 MiB of our own rows.
constexpr std::size_t kMaxReservedRows = std::min<std::size_t>(14563, kReserveLimitBytes / sizeof(SnapshotEntry));

constexpr std::array<std::string_view, 7> kTags{"depth",    "trade",        "rt_volume", "contract_info",
                                                "snapshot", "depth_status", "luld"};
static_assert(kTags.size() == std::variant_size_v<L2Message>);

std::string_view chars(Bytes b) noexcept { return {reinterpret_cast<const char*>(b.data()), b.size()}; }

// Keys and tags are a few bytes long: a plain loop beats a call to memcmp.
bool equals(Bytes b, std::string_view s) noexcept {
    if (b.size() != s.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (std::to_integer<char>(b[i]) != s[i]) return false;
    }
    return true;
}

// Short ASCII texts, the usual case, checked here without a call.
bool is_ascii(Bytes b) noexcept {
    if (b.size() > 16) return false;
    unsigned all = 0;
    for (const std::byte c : b) all |= std::to_integer<unsigned>(c);
    return all < 0x80;
}

bool is_text(const Header& h) noexcept { return h.family == Family::str || h.family == Family::bin; }

// Integer keys and kind indexes are accepted only as positive fixint, uint 8 or uint 64.
bool is_index_marker(std::uint8_t m) noexcept {
    return msgpack::marker::is_positive_fixint(m) || m == msgpack::marker::uint8 || m == msgpack::marker::uint64;
}

// ---------------------------------------------------------------------------------------------
// How a value found is shown in "invalid type" and "invalid value" texts.

template <typename Int>
void append_int(std::string& out, Int v) {
    std::array<char, 24> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    out.append(buf.data(), res.ptr);
}

// Shortest digits that read back to the same double, written out in positional form (never an
// exponent), with ".0" after a whole number: 1.0, 0.1, 100000000000000000000.0, -0.0, NaN, inf.
void append_float(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
        return;
    }
    if (std::isinf(v)) {
        out += v < 0 ? "-inf" : "inf";
        return;
    }
    std::array<char, 40> buf{};
    const auto res = std::to_chars(buf.data(), buf.data() + buf.size(), v, std::chars_format::scientific);
    std::string_view sci(buf.data(), static_cast<std::size_t>(res.ptr - buf.data()));
    if (!sci.empty() && sci.front() == '-') {
        out += '-';
        sci.remove_prefix(1);
    }
    const std::size_t e = sci.find('e');
    std::string_view exp_text = sci.substr(e + 1);
    if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
    int exp = 0;
    std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exp);

    std::array<char, 24> digits{};
    std::size_t n = 0;
    for (const char c : sci.substr(0, e)) {
        if (c != '.') digits[n++] = c;
    }
    const std::string_view all(digits.data(), n);
    const long point = exp + 1;  // digits before the decimal point
    const auto count = static_cast<long>(n);
    if (point <= 0) {
        out += "0.";
        out.append(static_cast<std::size_t>(-point), '0');
        out += all;
    } else if (point >= count) {
        out += all;
        out.append(static_cast<std::size_t>(point - count), '0');
        out += ".0";
    } else {
        const auto whole = static_cast<std::size_t>(point);
        out += all.substr(0, whole);
        out += '.';
        out += all.substr(whole);
    }
}

// Characters written as \u{...} inside a quoted text: controls, format characters, separators
// other than the space, private use, and the most common combining marks.
bool escaped_as_code(char32_t c) noexcept {
    struct Range {
        char32_t lo, hi;
    };
    static constexpr std::array<Range, 27> ranges{{
        {0x0000, 0x001f},   {0x007f, 0x00a0},   {0x00ad, 0x00ad}, {0x0300, 0x036f},   {0x0600, 0x0605},
        {0x061c, 0x061c},   {0x06dd, 0x06dd},   {0x070f, 0x070f}, {0x1680, 0x1680},   {0x180e, 0x180e},
        {0x1ab0, 0x1aff},   {0x1dc0, 0x1dff},   {0x2000, 0x200f}, {0x2028, 0x202f},   {0x205f, 0x206f},
        {0x20d0, 0x20ff},   {0x3000, 0x3000},   {0xd800, 0xf8ff}, {0xfe00, 0xfe0f},   {0xfe20, 0xfe2f},
        {0xfeff, 0xfeff},   {0xfff9, 0xfffb},   {0xfffe, 0xffff}, {0xe0000, 0xe0fff}, {0xf0000, 0x10ffff},
        {0x1d173, 0x1d17a}, {0x110bd, 0x110bd},
    }};
    for (const auto& r : ranges) {
        if (c >= r.lo && c <= r.hi) return true;
    }
    return false;
}

// A valid UTF-8 text in double quotes with backslash escapes.
void append_quoted(std::string& out, std::string_view s) {
    out += '"';
    for (std::size_t i = 0; i < s.size();) {
        const auto b0 = static_cast<unsigned char>(s[i]);
        const std::size_t len = b0 < 0x80 ? 1 : b0 < 0xe0 ? 2 : b0 < 0xf0 ? 3 : 4;
        char32_t c = len == 1 ? b0 : len == 2 ? (b0 & 0x1fu) : len == 3 ? (b0 & 0x0fu) : (b0 & 0x07u);
        for (std::size_t k = 1; k < len; ++k) c = (c << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3fu);
        switch (c) {
            case U'"': out += "\\\""; break;
            case U'\\': out += "\\\\"; break;
            case U'\n': out += "\\n"; break;
            case U'\r': out += "\\r"; break;
            case U'\t': out += "\\t"; break;
            case U'\0': out += "\\0"; break;
            default:
                if (escaped_as_code(c)) {
                    std::array<char, 8> hex{};
                    const auto res =
                        std::to_chars(hex.data(), hex.data() + hex.size(), static_cast<std::uint32_t>(c), 16);
                    out += "\\u{";
                    out.append(hex.data(), res.ptr);
                    out += '}';
                } else {
                    out.append(s.substr(i, len));
                }
        }
        i += len;
    }
    out += '"';
}

// `payload` is the content of a str value (unused for every other family).
void append_unexpected(std::string& out, const Header& h, Bytes payload) {
    switch (h.family) {
        case Family::nil: out += "unit value"; break;
        case Family::boolean: out += h.boolean() ? "boolean `true`" : "boolean `false`"; break;
        case Family::uint:
            out += "integer `";
            append_int(out, h.uint_value());
            out += '`';
            break;
        case Family::sint:
            out += "integer `";
            append_int(out, h.sint_value());
            out += '`';
            break;
        case Family::float32:
        case Family::float64:
            out += "floating point `";
            append_float(out, h.float_value());
            out += '`';
            break;
        case Family::str:
            if (msgpack::is_valid_utf8(payload)) {
                out += "string ";
                append_quoted(out, chars(payload));
            } else {
                out += "byte array";
            }
            break;
        case Family::bin: out += "byte array"; break;
        case Family::array: out += "sequence"; break;
        case Family::map: out += "map"; break;
        case Family::ext: out += "newtype struct"; break;
    }
}

// ---------------------------------------------------------------------------------------------
// The fields of each record, in their order; the position of a name is its integer key.

template <typename Record>
struct Fields;

template <>
struct Fields<DepthMsg> {
    static constexpr std::array<std::string_view, 7> names{"symbol", "position", "operation", "side",
                                                           "price",  "size",     "exchange"};
    static constexpr auto members =
        std::make_tuple(&DepthMsg::symbol, &DepthMsg::position, &DepthMsg::operation, &DepthMsg::side, &DepthMsg::price,
                        &DepthMsg::size, &DepthMsg::exchange);
    static constexpr std::uint32_t optional = 1u << 6;
};

template <>
struct Fields<TradeMsg> {
    static constexpr std::array<std::string_view, 5> names{"symbol", "time", "price", "size", "exchange"};
    static constexpr auto members =
        std::make_tuple(&TradeMsg::symbol, &TradeMsg::time, &TradeMsg::price, &TradeMsg::size, &TradeMsg::exchange);
    static constexpr std::uint32_t optional = 1u << 4;
};

template <>
struct Fields<RtVolumeMsg> {
    static constexpr std::array<std::string_view, 3> names{"symbol", "total_volume", "vwap"};
    static constexpr auto members =
        std::make_tuple(&RtVolumeMsg::symbol, &RtVolumeMsg::total_volume, &RtVolumeMsg::vwap);
    static constexpr std::uint32_t optional = 0;
};

template <>
struct Fields<ContractInfoMsg> {
    static constexpr std::array<std::string_view, 4> names{"symbol", "long_name", "industry", "category"};
    static constexpr auto members = std::make_tuple(&ContractInfoMsg::symbol, &ContractInfoMsg::long_name,
                                                    &ContractInfoMsg::industry, &ContractInfoMsg::category);
    static constexpr std::uint32_t optional = 0;
};

template <>
struct Fields<SnapshotMsg> {
    static constexpr std::array<std::string_view, 3> names{"symbol", "bids", "asks"};
    static constexpr auto members = std::make_tuple(&SnapshotMsg::symbol, &SnapshotMsg::bids, &SnapshotMsg::asks);
    static constexpr std::uint32_t optional = 0;
};

template <>
struct Fields<DepthStatusMsg> {
    static constexpr std::array<std::string_view, 2> names{"symbol", "message"};
    static constexpr auto members = std::make_tuple(&DepthStatusMsg::symbol, &DepthStatusMsg::message);
    static constexpr std::uint32_t optional = 0;
};

template <>
struct Fields<LuldMsg> {
    static constexpr std::array<std::string_view, 4> names{"symbol", "limit_up", "limit_down", "indicator"};
    static constexpr auto members =
        std::make_tuple(&LuldMsg::symbol, &LuldMsg::limit_up, &LuldMsg::limit_down, &LuldMsg::indicator);
    static constexpr std::uint32_t optional = 1u << 3;
};

template <>
struct Fields<SnapshotEntry> {
    static constexpr std::array<std::string_view, 5> names{"position", "side", "price", "size", "exchange"};
    static constexpr auto members =
        std::make_tuple(&SnapshotEntry::position, &SnapshotEntry::side, &SnapshotEntry::price, &SnapshotEntry::size,
                        &SnapshotEntry::exchange);
    static constexpr std::uint32_t optional = 1u << 4;
};

constexpr int kSkipKey = -1;  // a key that names no field

// A text of at most 16 bytes as its length and two words that together hold every byte:
// 8 to 16 bytes as the first eight and the last eight, 4 to 7 as the first four and the last
// four in one word, shorter ones as they are. Two texts of at most 16 bytes are equal exactly
// when their forms are.
struct KeyForm {
    std::size_t size = 0;
    std::uint64_t head = 0;
    std::uint64_t tail = 0;

    bool operator==(const KeyForm&) const = default;
};

constexpr std::uint64_t load_le(const char* p, std::size_t n) noexcept {
    std::uint64_t w = 0;
    for (std::size_t i = 0; i < n; ++i) w |= std::uint64_t{static_cast<unsigned char>(p[i])} << (8 * i);
    return w;
}

template <typename Word>
Word load_word(const char* p) noexcept {
    Word w;
    std::memcpy(&w, p, sizeof w);
    if constexpr (std::endian::native == std::endian::big) w = static_cast<Word>(load_le(p, sizeof w));
    return w;
}

constexpr KeyForm form_of(std::string_view s) noexcept {
    const std::size_t n = s.size();
    const char* p = s.data();
    KeyForm f;
    f.size = n;
    if (n >= 8) {
        f.head = load_le(p, 8);
        f.tail = load_le(p + n - 8, 8);
    } else if (n >= 4) {
        f.head = load_le(p, 4) | (load_le(p + n - 4, 4) << 32);
    } else {
        f.head = load_le(p, n);
    }
    return f;
}

// The same for a key from the input (only what lies inside it is read).
inline KeyForm form_of(Bytes b) noexcept {
    const std::size_t n = b.size();
    const char* p = reinterpret_cast<const char*>(b.data());
    KeyForm f;
    f.size = n;
    if (n >= 8) {
        f.head = load_word<std::uint64_t>(p);
        f.tail = load_word<std::uint64_t>(p + n - 8);
    } else if (n >= 4) {
        f.head = load_word<std::uint32_t>(p) | (std::uint64_t{load_word<std::uint32_t>(p + n - 4)} << 32);
    } else {
        f.head = load_le(p, n);
    }
    return f;
}

template <typename Record>
constexpr auto name_forms() noexcept {
    constexpr auto& names = Fields<Record>::names;
    std::array<KeyForm, names.size()> forms{};
    for (std::size_t k = 0; k < names.size(); ++k) forms[k] = form_of(names[k]);
    return forms;
}

// The field a text key names, or kSkipKey.
template <typename Record>
int field_index(Bytes key) noexcept {
    static constexpr auto forms = name_forms<Record>();
    static_assert(std::all_of(Fields<Record>::names.begin(), Fields<Record>::names.end(),
                              [](std::string_view n) { return n.size() <= 16; }));
    if (key.size() > 16) return kSkipKey;
    const KeyForm f = form_of(key);
    for (std::size_t k = 0; k < forms.size(); ++k) {
        if (forms[k] == f) return static_cast<int>(k);
    }
    return kSkipKey;
}

// ---------------------------------------------------------------------------------------------
// An entry of the top-level map other than "seq", kept for the kind and field passes.

struct Held {
    Header key;       // exact marker kept for the key rules
    Bytes key_bytes;  // content of a str or bin key
    Bytes value;      // the whole encoded value
};

// A short list in place, a long one on the heap. Entries are filled where they will stay.
class HeldList {
public:
    // `declared`: the entry count of the map; `bytes_left`: input bytes after its header.
    HeldList(std::uint64_t declared, std::size_t bytes_left) noexcept
        : expected_(std::min<std::uint64_t>(declared, bytes_left / 2)) {}

    // The place of the next entry; it becomes part of the list with keep().
    Held& next() {
        if (size_ < kInline) return *std::construct_at(&slots_.items[size_]);
        if (spill_.empty()) {
            constexpr std::size_t cap = kReserveLimitBytes / sizeof(Held);
            spill_.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(expected_, cap)));
            spill_.assign(slots_.items.begin(), slots_.items.end());
        }
        if (spill_.size() == size_) spill_.emplace_back();
        return spill_[size_];
    }
    void keep() noexcept { ++size_; }

    std::span<const Held> items() const noexcept {
        if (size_ <= kInline) return {slots_.items.data(), size_};
        return {spill_.data(), size_};
    }

private:
    static constexpr std::size_t kInline = 16;
    // Slots are constructed one by one as they are used, not all up front.
    union Slots {
        Slots() noexcept {}
        std::array<Held, kInline> items;
    };
    static_assert(std::is_trivially_destructible_v<Held>);

    Slots slots_;
    std::vector<Held> spill_;
    std::size_t size_ = 0;
    std::uint64_t expected_;
};

// ---------------------------------------------------------------------------------------------

class Decoder {
public:
    // The full rules: every failure reported as the passes below order them. Out of line: it
    // runs only for a message that fails, and its lists would weigh on the usual path.
    [[gnu::noinline, gnu::cold]] bool decode(Bytes input, L2Envelope& out);
    // One pass for a message that decodes: every entry decoded where it stands, into a fresh
    // `out`. False for any message it does not take whole, and then decode() runs from the
    // start for the error.
    bool decode_direct(Bytes input, L2Envelope& out);
    std::string take_error() { return std::move(error_); }

private:
    bool fail(std::string text) {
        error_ = std::move(text);
        return false;
    }
    bool fail_io(const Reader& r) { return fail(r.fault_text()); }

    // "invalid type: {}, expected {}" for the value whose header `h` was just read from `r`.
    bool invalid_type(Reader& r, const Header& h, std::string_view expected) {
        Bytes payload;
        if (is_text(h) && !r.read_payload(h, payload)) return fail_io(r);
        return invalid_type(h, payload, expected);
    }
    bool invalid_type(const Header& h, Bytes payload, std::string_view expected) {
        std::string text = "invalid type: ";
        append_unexpected(text, h, payload);
        text += ", expected ";
        text += expected;
        return fail(std::move(text));
    }
    template <typename Int>
    bool invalid_integer(Int v, std::string_view expected) {
        std::string text = "invalid value: integer `";
        append_int(text, v);
        text += "`, expected ";
        text += expected;
        return fail(std::move(text));
    }

    bool decode_seq(Reader& r, std::uint64_t& out);
    bool decode_kind(Bytes value, std::size_t& kind);
    bool decode_kind(Reader& r, std::size_t& kind);

    // Value rules, one per field type. `depth` counts the containers open around the value.
    bool value(Reader& r, unsigned depth, std::string& out);
    bool value(Reader& r, unsigned depth, std::optional<std::string>& out);
    bool value(Reader& r, unsigned depth, std::int32_t& out);
    bool value(Reader& r, unsigned depth, std::int64_t& out);
    bool value(Reader& r, unsigned depth, double& out);
    bool value(Reader& r, unsigned depth, std::vector<SnapshotEntry>& out);
    bool text(Reader& r, const Header& h, std::string& out);

    bool row(Reader& r, unsigned depth, SnapshotEntry& out);
    bool row_elements(Reader& r, std::uint64_t count, unsigned depth, SnapshotEntry& out);
    bool row_fields(Reader& r, std::uint64_t count, unsigned depth, SnapshotEntry& out);

    template <typename Record>
    bool match_key(const Header& key, Bytes key_bytes, int& field);
    template <typename Record>
    bool mark_seen(std::uint32_t& seen, int field);
    template <typename Record>
    bool check_required(std::uint32_t seen);
    template <typename Record>
    bool field_value(Record& rec, int field, Reader& r, unsigned depth);
    template <typename Record, std::size_t... I>
    bool field_value_at(Record& rec, int field, Reader& r, unsigned depth, std::index_sequence<I...>);
    template <typename Record>
    bool message_fields(std::span<const Held> held, std::size_t tag_at, Record& rec);
    bool message(std::size_t kind, std::span<const Held> held, std::size_t tag_at, L2Message& out);

    template <typename Record>
    bool direct_field(Reader& r, const Header& key, Bytes key_bytes, Record& rec, std::uint32_t& seen);
    template <typename Record>
    bool direct_rest(Reader& r, std::uint64_t left, Bytes before, bool have_seq, L2Envelope& out, Record& rec);
    bool direct_kind(Reader& r, std::uint64_t left, Bytes before, bool have_seq, std::size_t kind, L2Envelope& out);

    std::string error_;
};

bool Decoder::decode(Bytes input, L2Envelope& out) {
    Reader r(input);

    // Top level: a map.
    Header top;
    if (!r.read_header(top)) return fail_io(r);
    if (top.family != Family::map) return invalid_type(r, top, "struct L2Envelope");

    // Envelope pass: "seq" now, every other entry held back.
    HeldList held(top.length(), r.remaining());
    bool have_seq = false;
    for (std::uint64_t i = 0; i < top.length(); ++i) {
        Held& e = held.next();
        if (!r.read_header(e.key)) return fail_io(r);
        switch (e.key.family) {
            case Family::array:
            case Family::map:
            case Family::ext: return invalid_type(e.key, {}, "field identifier");
            case Family::str:
            case Family::bin:
                if (!r.read_payload(e.key, e.key_bytes)) return fail_io(r);
                if (equals(e.key_bytes, "seq")) {
                    if (have_seq) return fail("duplicate field `seq`");
                    if (!decode_seq(r, out.seq)) return false;
                    have_seq = true;
                    continue;
                }
                break;
            default: break;
        }
        const std::size_t start = r.offset();
        if (!r.skip_value(1)) return fail_io(r);
        e.value = r.since(start);
        held.keep();
    }
    if (!have_seq) return fail("missing field `seq`");

    // Kind pass.
    const auto entries = held.items();
    std::size_t tag_at = entries.size();
    std::size_t kind = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Held& e = entries[i];
        if (!is_text(e.key) || !equals(e.key_bytes, "type")) continue;
        if (tag_at != entries.size()) return fail("duplicate field `type`");
        tag_at = i;
        if (!decode_kind(e.value, kind)) return false;
    }
    if (tag_at == entries.size()) return fail("missing field `type`");

    // Field pass and absent fields.
    return message(kind, entries, tag_at, out.message);
}

// The usual message has "seq" and "type" first. Entries met before "type" are skipped and read
// again once the kind is known; everything after it is decoded where it stands.
bool Decoder::decode_direct(Bytes input, L2Envelope& out) {
    Reader r(input);
    Header top;
    if (!r.read_header(top) || top.family != Family::map) return false;
    bool have_seq = false;
    std::size_t before_from = 0;  // where the entries before "type" start, once there is one
    bool any_before = false;
    for (std::uint64_t left = top.length(); left > 0; --left) {
        const std::size_t key_at = r.offset();
        Header key;
        if (!r.read_header(key) || key.is_container()) return false;
        if (is_text(key)) {
            Bytes key_bytes;
            if (!r.read_payload(key, key_bytes)) return false;
            if (equals(key_bytes, "seq")) {
                if (have_seq || !decode_seq(r, out.seq)) return false;
                have_seq = true;
                continue;
            }
            if (equals(key_bytes, "type")) {
                std::size_t kind = 0;
                if (!decode_kind(r, kind)) return false;
                const Bytes before = any_before ? input.subspan(before_from, key_at - before_from) : Bytes{};
                return direct_kind(r, left - 1, before, have_seq, kind, out);
            }
        }
        if (!any_before) {
            any_before = true;
            before_from = key_at;
        }
        if (!r.skip_value(1)) return false;
    }
    return false;  // no "type"
}

bool Decoder::direct_kind(Reader& r, std::uint64_t left, Bytes before, bool have_seq, std::size_t kind,
                          L2Envelope& out) {
    L2Message& m = out.message;
    switch (kind) {
        // `out` is fresh: a depth record already in place is an empty one.
        case 0: return direct_rest(r, left, before, have_seq, out, m.index() == 0 ? std::get<0>(m) : m.emplace<0>());
        case 1: return direct_rest(r, left, before, have_seq, out, m.emplace<1>());
        case 2: return direct_rest(r, left, before, have_seq, out, m.emplace<2>());
        case 3: return direct_rest(r, left, before, have_seq, out, m.emplace<3>());
        case 4: return direct_rest(r, left, before, have_seq, out, m.emplace<4>());
        case 5: return direct_rest(r, left, before, have_seq, out, m.emplace<5>());
        default: return direct_rest(r, left, before, have_seq, out, m.emplace<6>());
    }
}

template <typename Record>
bool Decoder::direct_rest(Reader& r, std::uint64_t left, Bytes before, bool have_seq, L2Envelope& out, Record& rec) {
    std::uint32_t seen = 0;
    // The entries before "type": already walked once, so complete and well formed.
    Reader b(before);
    while (b.remaining() > 0) {
        Header key;
        Bytes key_bytes;
        if (!b.read_header(key)) return false;
        if (is_text(key)) {
            if (!b.read_payload(key, key_bytes)) return false;
            if (equals(key_bytes, "seq")) {
                if (!b.skip_value(1)) return false;
                continue;
            }
        }
        if (!direct_field(b, key, key_bytes, rec, seen)) return false;
    }
    for (; left > 0; --left) {
        Header key;
        Bytes key_bytes;
        if (!r.read_header(key) || key.is_container()) return false;
        if (is_text(key)) {
            if (!r.read_payload(key, key_bytes)) return false;
            if (equals(key_bytes, "seq")) {
                if (have_seq || !decode_seq(r, out.seq)) return false;
                have_seq = true;
                continue;
            }
            if (equals(key_bytes, "type")) return false;  // a second one
        }
        if (!direct_field(r, key, key_bytes, rec, seen)) return false;
    }
    constexpr auto& names = Fields<Record>::names;
    const std::uint32_t missing = ~seen & ~Fields<Record>::optional & ((1u << names.size()) - 1);
    return have_seq && missing == 0;
}

template <typename Record>
bool Decoder::direct_field(Reader& r, const Header& key, Bytes key_bytes, Record& rec, std::uint32_t& seen) {
    int field = kSkipKey;
    if (is_text(key)) {
        field = field_index<Record>(key_bytes);
    } else if (key.family == Family::uint && is_index_marker(key.marker)) {
        field = key.uint_value() < Fields<Record>::names.size() ? static_cast<int>(key.uint_value()) : kSkipKey;
    } else {
        return false;
    }
    if (field == kSkipKey) return r.skip_value(1);
    const std::uint32_t bit = 1u << field;
    if ((seen & bit) != 0) return false;
    seen |= bit;
    return field_value(rec, field, r, 1);
}

bool Decoder::decode_seq(Reader& r, std::uint64_t& out) {
    Header h;
    if (!r.read_number_header(h)) return fail_io(r);
    switch (h.family) {
        case Family::uint: out = h.uint_value(); return true;
        case Family::sint:
            if (h.sint_value() < 0) return invalid_integer(h.sint_value(), "u64");
            out = static_cast<std::uint64_t>(h.sint_value());
            return true;
        case Family::nil:
        case Family::boolean:
        case Family::float32:
        case Family::float64: return invalid_type(h, {}, "u64");
        default: return fail("wrong msgpack marker " + std::string(msgpack::marker_name(h.marker)));
    }
}

bool Decoder::decode_kind(Bytes value, std::size_t& kind) {
    Reader r(value);
    return decode_kind(r, kind);
}

bool Decoder::decode_kind(Reader& r, std::size_t& kind) {
    Header h;
    if (!r.read_header(h)) return fail_io(r);
    if (is_text(h)) {
        Bytes name;
        if (!r.read_payload(h, name)) return fail_io(r);
        for (std::size_t k = 0; k < kTags.size(); ++k) {
            if (equals(name, kTags[k])) {
                kind = k;
                return true;
            }
        }
        std::string text = "unknown variant `";
        msgpack::append_utf8_lossy(text, name);
        text +=
            "`, expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, "
            "`depth_status`, `luld`";
        return fail(std::move(text));
    }
    if (h.family == Family::uint && is_index_marker(h.marker)) {
        if (h.uint_value() >= kTags.size()) {
            return invalid_integer(h.uint_value(), "variant index 0 <= i < 7");
        }
        kind = static_cast<std::size_t>(h.uint_value());
        return true;
    }
    return invalid_type(r, h, "variant identifier");
}

bool Decoder::message(std::size_t kind, std::span<const Held> held, std::size_t tag_at, L2Message& out) {
    switch (kind) {
        case 0: return message_fields(held, tag_at, out.emplace<0>());
        case 1: return message_fields(held, tag_at, out.emplace<1>());
        case 2: return message_fields(held, tag_at, out.emplace<2>());
        case 3: return message_fields(held, tag_at, out.emplace<3>());
        case 4: return message_fields(held, tag_at, out.emplace<4>());
        case 5: return message_fields(held, tag_at, out.emplace<5>());
        default: return message_fields(held, tag_at, out.emplace<6>());
    }
}

template <typename Record>
bool Decoder::message_fields(std::span<const Held> held, std::size_t tag_at, Record& rec) {
    std::uint32_t seen = 0;
    for (std::size_t i = 0; i < held.size(); ++i) {
        if (i == tag_at) continue;
        const Held& e = held[i];
        int field = kSkipKey;
        if (!match_key<Record>(e.key, e.key_bytes, field)) return false;
        if (field == kSkipKey) continue;
        if (!mark_seen<Record>(seen, field)) return false;
        Reader r(e.value);
        if (!field_value(rec, field, r, 1)) return false;
    }
    return check_required<Record>(seen);
}

template <typename Record>
bool Decoder::match_key(const Header& key, Bytes key_bytes, int& field) {
    constexpr auto& names = Fields<Record>::names;
    if (is_text(key)) {
        field = field_index<Record>(key_bytes);
        return true;
    }
    if (key.family == Family::uint && is_index_marker(key.marker)) {
        field = key.uint_value() < names.size() ? static_cast<int>(key.uint_value()) : kSkipKey;
        return true;
    }
    return invalid_type(key, key_bytes, "field identifier");
}

template <typename Record>
bool Decoder::mark_seen(std::uint32_t& seen, int field) {
    const std::uint32_t bit = 1u << field;
    if ((seen & bit) != 0) {
        return fail("duplicate field `" + std::string(Fields<Record>::names[static_cast<std::size_t>(field)]) + "`");
    }
    seen |= bit;
    return true;
}

template <typename Record>
bool Decoder::check_required(std::uint32_t seen) {
    constexpr auto& names = Fields<Record>::names;
    const std::uint32_t missing = ~seen & ~Fields<Record>::optional & ((1u << names.size()) - 1);
    if (missing == 0) return true;
    const auto first = static_cast<std::size_t>(std::countr_zero(missing));
    return fail("missing field `" + std::string(names[first]) + "`");
}

template <typename Record>
bool Decoder::field_value(Record& rec, int field, Reader& r, unsigned depth) {
    using Members = std::remove_cvref_t<decltype(Fields<Record>::members)>;
    return field_value_at(rec, field, r, depth, std::make_index_sequence<std::tuple_size_v<Members>>{});
}

template <typename Record, std::size_t... I>
bool Decoder::field_value_at(Record& rec, int field, Reader& r, unsigned depth, std::index_sequence<I...>) {
    bool ok = false;
    const auto index = static_cast<std::size_t>(field);
    static_cast<void>(((index == I && (ok = value(r, depth, rec.*std::get<I>(Fields<Record>::members)), true)) || ...));
    return ok;
}

// ---- value rules ----

bool Decoder::text(Reader& r, const Header& h, std::string& out) {
    if (!is_text(h)) return invalid_type(r, h, "a string");
    Bytes payload;
    if (!r.read_payload(h, payload)) return fail_io(r);
    if (!is_ascii(payload) && !msgpack::is_valid_utf8(payload)) {
        return fail("invalid value: byte array, expected a string");
    }
    out.assign(chars(payload));
    return true;
}

bool Decoder::value(Reader& r, unsigned /*depth*/, std::string& out) {
    Header h;
    if (!r.read_header(h)) return fail_io(r);
    return text(r, h, out);
}

bool Decoder::value(Reader& r, unsigned /*depth*/, std::optional<std::string>& out) {
    Header h;
    if (!r.read_header(h)) return fail_io(r);
    if (h.family == Family::nil) {
        out.reset();
        return true;
    }
    return text(r, h, out.emplace());
}

bool Decoder::value(Reader& r, unsigned /*depth*/, std::int32_t& out) {
    constexpr std::int64_t lo = std::numeric_limits<std::int32_t>::min();
    constexpr std::int64_t hi = std::numeric_limits<std::int32_t>::max();
    Header h;
    if (!r.read_number_header(h)) return fail_io(r);
    if (h.family == Family::uint) {
        if (h.uint_value() > static_cast<std::uint64_t>(hi)) return invalid_integer(h.uint_value(), "i32");
        out = static_cast<std::int32_t>(h.uint_value());
        return true;
    }
    if (h.family == Family::sint) {
        const std::int64_t v = h.sint_value();
        if (v < lo || v > hi) return invalid_integer(v, "i32");
        out = static_cast<std::int32_t>(v);
        return true;
    }
    return invalid_type(r, h, "i32");
}

bool Decoder::value(Reader& r, unsigned /*depth*/, std::int64_t& out) {
    constexpr auto hi = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    Header h;
    if (!r.read_number_header(h)) return fail_io(r);
    if (h.family == Family::uint) {
        if (h.uint_value() > hi) return invalid_integer(h.uint_value(), "i64");
        out = static_cast<std::int64_t>(h.uint_value());
        return true;
    }
    if (h.family == Family::sint) {
        out = h.sint_value();
        return true;
    }
    return invalid_type(r, h, "i64");
}

bool Decoder::value(Reader& r, unsigned /*depth*/, double& out) {
    Header h;
    if (!r.read_number_header(h)) return fail_io(r);
    switch (h.family) {
        case Family::float32:
        case Family::float64: out = h.float_value(); return true;
        case Family::uint: out = static_cast<double>(h.uint_value()); return true;
        case Family::sint: out = static_cast<double>(h.sint_value()); return true;
        default: return invalid_type(r, h, "f64");
    }
}

bool Decoder::value(Reader& r, unsigned depth, std::vector<SnapshotEntry>& out) {
    Header h;
    if (!r.read_header(h)) return fail_io(r);
    if (h.family != Family::array) return invalid_type(r, h, "a sequence");
    if (!r.enter(h, depth)) return fail_io(r);
    out.clear();
    out.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(h.length(), kMaxReservedRows)));
    for (std::uint64_t i = 0; i < h.length(); ++i) {
        if (!row(r, depth + 1, out.emplace_back())) return false;
    }
    return true;
}

bool Decoder::row(Reader& r, unsigned depth, SnapshotEntry& out) {
    Header h;
    if (!r.read_header(h)) return fail_io(r);
    if (h.family != Family::array && h.family != Family::map) return invalid_type(r, h, "struct SnapshotEntry");
    if (!r.enter(h, depth)) return fail_io(r);
    return h.family == Family::array ? row_elements(r, h.length(), depth + 1, out)
                                     : row_fields(r, h.length(), depth + 1, out);
}

// A row as an array: position, side, price, size and optionally exchange.
bool Decoder::row_elements(Reader& r, std::uint64_t count, unsigned depth, SnapshotEntry& out) {
    const auto too_short = [&](std::uint64_t n) {
        std::string msg = "invalid length ";
        append_int(msg, n);
        msg += ", expected struct SnapshotEntry with 5 elements";
        return fail(std::move(msg));
    };
    if (count == 0) return too_short(0);
    if (!value(r, depth, out.position)) return false;
    if (count == 1) return too_short(1);
    if (!value(r, depth, out.side)) return false;
    if (count == 2) return too_short(2);
    if (!value(r, depth, out.price)) return false;
    if (count == 3) return too_short(3);
    if (!value(r, depth, out.size)) return false;
    if (count == 4) return true;
    if (!value(r, depth, out.exchange)) return false;
    if (count > 5) {
        std::string msg = "invalid length ";
        append_int(msg, count);
        msg += ", expected 5 elements in sequence";
        return fail(std::move(msg));
    }
    return true;
}

// A row as a map: keys by the key rules, unknown keys skipped.
bool Decoder::row_fields(Reader& r, std::uint64_t count, unsigned depth, SnapshotEntry& out) {
    std::uint32_t seen = 0;
    for (std::uint64_t i = 0; i < count; ++i) {
        Header key;
        Bytes key_bytes;
        if (!r.read_header(key)) return fail_io(r);
        if (is_text(key) && !r.read_payload(key, key_bytes)) return fail_io(r);
        int field = kSkipKey;
        if (!match_key<SnapshotEntry>(key, key_bytes, field)) return false;
        if (field == kSkipKey) {
            if (!r.skip_value(depth)) return fail_io(r);
            continue;
        }
        if (!mark_seen<SnapshotEntry>(seen, field)) return false;
        if (!field_value(out, field, r, depth)) return false;
    }
    return check_required<SnapshotEntry>(seen);
}

}  // namespace

Result<L2Envelope> decode_envelope(std::span<const std::byte> bytes) {
    // Decoded in place in the result, which every path returns (no move of the message).
    Result<L2Envelope> result{L2Envelope{}};
    Decoder decoder;
    if (!decoder.decode_direct(bytes, *result)) {
        L2Envelope again;
        if (decoder.decode(bytes, again)) {
            *result = std::move(again);
        } else {
            result = make_error(decoder.take_error());
        }
    }
    return result;
}

namespace detail {

Result<L2Envelope> decode_envelope_by_passes(std::span<const std::byte> bytes) {
    Decoder decoder;
    L2Envelope envelope;
    if (!decoder.decode(bytes, envelope)) return make_error(decoder.take_error());
    return envelope;
}

}  // namespace detail

}  // namespace kestrin::relay
