// A MessagePack reader at the marker level over a borrowed byte span.
//
// It reads one value header at a time and keeps the exact marker byte, so callers can tell
// encodings of the same family apart (a uint 8 key from a uint 16 key, a str from a bin). Every
// read is checked against the end of the input; the first failure is remembered and every later
// read fails too. Nothing throws and nothing allocates, except fault_text() which builds the
// error text on the failure path.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace kestrin::msgpack {

using Bytes = std::span<const std::byte>;

// Value families. The marker byte in Header says which encoding of the family was used.
enum class Family : std::uint8_t {
    nil,
    boolean,
    uint,  // positive fixint, uint 8/16/32/64
    sint,  // negative fixint, int 8/16/32/64 (may hold a value >= 0)
    float32,
    float64,
    str,    // fixstr, str 8/16/32
    bin,    // bin 8/16/32
    array,  // fixarray, array 16/32
    map,    // fixmap, map 16/32
    ext,    // fixext 1/2/4/8/16, ext 8/16/32
};

// Marker bytes the callers need to tell apart.
namespace marker {
inline constexpr std::uint8_t nil = 0xc0;
inline constexpr std::uint8_t reserved = 0xc1;
inline constexpr std::uint8_t uint8 = 0xcc;
inline constexpr std::uint8_t uint16 = 0xcd;
inline constexpr std::uint8_t uint32 = 0xce;
inline constexpr std::uint8_t uint64 = 0xcf;
inline constexpr bool is_positive_fixint(std::uint8_t m) { return m < 0x80; }
}  // namespace marker

// Containers (array, map, ext) may be nested this many levels deep, the outermost value counting
// as level 1. Opening one level more fails with Fault::depth_limit.
inline constexpr unsigned kMaxDepth = 1023;

// One value header: the marker and whatever fixed-size fields follow it. The payload of str, bin
// and ext values and the elements of arrays and maps are not part of it.
struct Header {
    std::uint8_t marker;
    Family family;
    std::int8_t ext_type;  // ext only
    // uint: the value; sint: the value's two's complement; boolean: 0 or 1; float32 and float64:
    // the IEEE bits; str, bin, ext: payload length in bytes; array: element count; map: entry count.
    std::uint64_t bits;

    bool boolean() const noexcept { return bits != 0; }
    std::uint64_t uint_value() const noexcept { return bits; }
    std::int64_t sint_value() const noexcept { return std::bit_cast<std::int64_t>(bits); }
    // float64 as it is; float32 widened exactly (a NaN keeps its sign).
    double float_value() const noexcept {
        return family == Family::float32 ? static_cast<double>(std::bit_cast<float>(static_cast<std::uint32_t>(bits)))
                                         : std::bit_cast<double>(bits);
    }
    std::uint64_t length() const noexcept { return bits; }

    bool is_integer() const noexcept { return family == Family::uint || family == Family::sint; }
    bool is_float() const noexcept { return family == Family::float32 || family == Family::float64; }
    bool is_container() const noexcept {
        return family == Family::array || family == Family::map || family == Family::ext;
    }
    // The number of values that follow the header as its elements (2 per map entry).
    std::uint64_t child_count() const noexcept {
        return family == Family::array ? bits : family == Family::map ? 2 * bits : 0;
    }
};

enum class Fault : std::uint8_t {
    none,
    end_in_marker,    // the input ended where a marker was due
    end_in_data,      // the input ended inside the fields or the payload of a value
    reserved_marker,  // the never-used marker 0xc1 where a value should start
    depth_limit,      // a container would open level kMaxDepth + 1
};

// The format's name of the encoding a marker stands for: "fixstr", "str 8", "uint 64", ...
std::string_view marker_name(std::uint8_t m) noexcept;

// UTF-8 checks with the rules of the Unicode standard: no overlong forms, no surrogates, nothing
// above U+10FFFF.
bool is_valid_utf8(Bytes bytes) noexcept;
// Appends `bytes` as UTF-8, each maximal invalid subpart replaced by U+FFFD.
void append_utf8_lossy(std::string& out, Bytes bytes);

class Reader {
public:
    explicit Reader(Bytes input) noexcept : data_(input) {}

    // Reads the header of the next value. Fails at the end of the input, on a short header and
    // on the marker 0xc1. The one-byte forms are read here, always inline (it is the step of
    // every loop over values); the others out of line.
    [[gnu::always_inline]] bool read_header(Header& out) noexcept {
        if (pos_ < data_.size()) {
            const auto m = std::to_integer<std::uint8_t>(data_[pos_]);
            if (m < 0x80) {
                ++pos_;
                out = Header{m, Family::uint, 0, m};
                return true;
            }
            if (m < 0xc0) {
                ++pos_;
                out = m < 0x90   ? Header{m, Family::map, 0, m & 0x0fu}
                      : m < 0xa0 ? Header{m, Family::array, 0, m & 0x0fu}
                                 : Header{m, Family::str, 0, m & 0x1fu};
                return true;
            }
        }
        return read_header_slow(out);
    }

    // read_header with the usual encodings of a number field also read inline: float 64 and
    // uint 8/16/32. For readers that want the value; a walk that skips it has no use for this.
    [[gnu::always_inline]] bool read_number_header(Header& out) noexcept {
        const std::size_t left = data_.size() - pos_;
        if (left >= 9) {
            const std::byte* p = data_.data() + pos_;
            const auto m = std::to_integer<std::uint8_t>(p[0]);
            switch (m) {
                case 0xcb:
                    out = Header{m, Family::float64, 0, load_be_word<std::uint64_t>(p + 1)};
                    pos_ += 9;
                    return true;
                case 0xcc:
                    out = Header{m, Family::uint, 0, std::to_integer<std::uint8_t>(p[1])};
                    pos_ += 2;
                    return true;
                case 0xcd:
                    out = Header{m, Family::uint, 0, load_be_word<std::uint16_t>(p + 1)};
                    pos_ += 3;
                    return true;
                case 0xce:
                    out = Header{m, Family::uint, 0, load_be_word<std::uint32_t>(p + 1)};
                    pos_ += 5;
                    return true;
                default: break;
            }
        }
        return read_header(out);
    }

    // Reads the payload of a str, bin or ext value whose header was just read.
    bool read_payload(const Header& h, Bytes& out) noexcept {
        if (h.bits > data_.size() - pos_) return fail(Fault::end_in_data);
        out = data_.subspan(pos_, static_cast<std::size_t>(h.bits));
        pos_ += static_cast<std::size_t>(h.bits);
        return true;
    }

    // Skips the rest of the value whose header was just read: its payload or all its elements,
    // however nested. `depth` is the number of containers open around the value; a container
    // value opens level depth + 1, and so on for the values inside it.
    bool skip_rest(const Header& h, unsigned depth) noexcept {
        switch (h.family) {
            case Family::str:
            case Family::bin: return advance(h.bits);
            case Family::ext: return enter(h, depth) && advance(h.bits);
            case Family::array:
            case Family::map: return skip_elements(h, depth);
            default: return true;
        }
    }

    // Reads and skips one whole value (see skip_rest).
    bool skip_value(unsigned depth) noexcept {
        Header h;
        return read_header(h) && skip_rest(h, depth);
    }

    // Checks that the container whose header was just read may open level depth + 1.
    bool enter(const Header& h, unsigned depth) noexcept {
        if (h.is_container() && depth >= kMaxDepth) return fail(Fault::depth_limit);
        return true;
    }

    std::size_t offset() const noexcept { return pos_; }
    std::size_t remaining() const noexcept { return data_.size() - pos_; }
    // The bytes read since `from` (an earlier offset()).
    Bytes since(std::size_t from) const noexcept { return data_.subspan(from, pos_ - from); }

    Fault fault() const noexcept { return fault_; }
    // The failure as text: "IO error while reading marker: ...", "IO error while reading data:
    // ...", "wrong msgpack marker reserved 0xc1" or "depth limit exceeded".
    std::string fault_text() const;

private:
    // A big-endian unsigned of Word's width at `p`.
    template <typename Word>
    static std::uint64_t load_be_word(const std::byte* p) noexcept {
        Word w;
        std::memcpy(&w, p, sizeof w);
        if constexpr (std::endian::native == std::endian::little) {
            if constexpr (sizeof w == 2) w = __builtin_bswap16(w);
            if constexpr (sizeof w == 4) w = __builtin_bswap32(w);
            if constexpr (sizeof w == 8) w = __builtin_bswap64(w);
        }
        return w;
    }

    bool fail(Fault f) noexcept {
        if (fault_ == Fault::none) fault_ = f;
        pos_ = data_.size();  // every later read fails as well
        return false;
    }
    bool read_header_slow(Header& out) noexcept;
    bool skip_elements(const Header& h, unsigned depth) noexcept;
    bool take(std::size_t n, const std::byte*& at) noexcept;
    bool advance(std::uint64_t n) noexcept {
        if (n > data_.size() - pos_) return fail(Fault::end_in_data);
        pos_ += static_cast<std::size_t>(n);
        return true;
    }

    Bytes data_;
    std::size_t pos_ = 0;
    Fault fault_ = Fault::none;
};

}  // namespace kestrin::msgpack
