/*
 * Out-of-line parts of the MessagePack reader: marker naming, UTF-8 validation and lossy repair,
 * and the Reader steps too large to inline. read_header_slow decodes every marker except the
 * one-byte forms into a Header, using take to consume the fixed fields. skip_elements walks nested
 * arrays and maps with an explicit stack instead of recursion, bounded by kMaxDepth. Any failure
 * goes through fail, which records the first fault and moves to the end of the input so later
 * reads fail as well.
 */
#include "msgpack/reader.hpp"

#include <array>
#include <cstring>

namespace kestrin::msgpack {
namespace {

constexpr std::uint8_t byte_at(const std::byte* p, std::size_t i) noexcept {
    return std::to_integer<std::uint8_t>(p[i]);
}

// Each byte shifts the earlier ones up, so bytes 0x01 0x02 give 0x0102, which is 258. Callers pass
// at most 8 bytes.
std::uint64_t load_be(const std::byte* p, std::size_t n) noexcept {
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v = (v << 8) | byte_at(p, i);
    return v;
}

// Length of the valid UTF-8 sequence at the start of p[0, n), or 0 when there is none; then
// `bad` is the length of the maximal invalid subpart there (at least 1).
std::size_t utf8_sequence(const std::byte* p, std::size_t n, std::size_t& bad) noexcept {
    const std::uint8_t b0 = byte_at(p, 0);
    // p[0] is read unchecked, so callers must pass n of at least 1.
    if (b0 < 0x80) return 1;
    std::size_t len = 0;
    std::uint8_t lo = 0x80, hi = 0xbf;  // range of the second byte
    // 0xc0 and 0xc1 could only start overlong two-byte forms, so valid two-byte leads begin at
    // 0xc2. Continuation bytes and leads above 0xf4 fall to the final else branch.
    if (b0 >= 0xc2 && b0 <= 0xdf) {
        len = 2;
    } else if (b0 >= 0xe0 && b0 <= 0xef) {
        len = 3;
        if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
        if (b0 == 0xed) hi = 0x9f;  // no surrogates
    } else if (b0 >= 0xf0 && b0 <= 0xf4) {
        len = 4;
        if (b0 == 0xf0) lo = 0x90;  // no overlong forms
        if (b0 == 0xf4) hi = 0x8f;  // nothing above U+10FFFF
    } else {
        bad = 1;
        return 0;
    }
    for (std::size_t i = 1; i < len; ++i) {
        // A missing byte counts as out of range, so a truncated sequence reports the bytes present
        // as bad. For example, E2 82 at the end of the input gives bad = 2.
        const std::uint8_t b = i < n ? byte_at(p, i) : 0;
        // Only the second byte has the narrowed range; every later byte may be any continuation
        // byte 0x80 to 0xbf.
        const bool in_range = i < n && (i == 1 ? (b >= lo && b <= hi) : (b >= 0x80 && b <= 0xbf));
        if (!in_range) {
            bad = i;
            return 0;
        }
    }
    return len;
}

}  // namespace

std::string_view marker_name(std::uint8_t m) noexcept {
    if (m < 0x80) return "positive fixint";
    if (m < 0x90) return "fixmap";
    if (m < 0xa0) return "fixarray";
    if (m < 0xc0) return "fixstr";
    if (m >= 0xe0) return "negative fixint";
    // Indexed by marker minus 0xc0 over 0xc0 to 0xdf, the only markers left after the checks
    // above.
    static constexpr std::array<std::string_view, 0x20> names{
        "nil",       "reserved (0xc1)", "false",    "true",     "bin 8",    "bin 16",   "bin 32",   "ext 8",
        "ext 16",    "ext 32",          "float 32", "float 64", "uint 8",   "uint 16",  "uint 32",  "uint 64",
        "int 8",     "int 16",          "int 32",   "int 64",   "fixext 1", "fixext 2", "fixext 4", "fixext 8",
        "fixext 16", "str 8",           "str 16",   "str 32",   "array 16", "array 32", "map 16",   "map 32"};
    return names[m - 0xc0u];
}

bool is_valid_utf8(Bytes bytes) noexcept {
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        // ASCII runs eight bytes at a time.
        while (n >= 8) {
            std::uint64_t word;
            // A word with no high bit set in any byte is eight ASCII bytes. memcpy avoids an
            // unaligned load.
            std::memcpy(&word, p, 8);
            if ((word & 0x8080808080808080ull) != 0) break;
            p += 8;
            n -= 8;
        }
        if (n == 0) break;
        // After the word loop, either fewer than eight bytes remain or a non-ASCII byte came up;
        // ASCII bytes are then stepped over one at a time.
        if (byte_at(p, 0) < 0x80) {
            ++p;
            --n;
            continue;
        }
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p, n, bad);
        if (len == 0) return false;
        p += len;
        n -= len;
    }
    return true;
}

void append_utf8_lossy(std::string& out, Bytes bytes) {
    const std::byte* p = bytes.data();
    std::size_t n = bytes.size();
    while (n > 0) {
        std::size_t bad = 0;
        const std::size_t len = utf8_sequence(p, n, bad);
        // Each maximal invalid subpart becomes one U+FFFD, and exactly those bad bytes are
        // skipped. bad is at least 1, so the loop always advances.
        if (len == 0) {
            out += "\xef\xbf\xbd";
            p += bad;
            n -= bad;
        } else {
            out.append(reinterpret_cast<const char*>(p), len);
            p += len;
            n -= len;
        }
    }
}

bool Reader::take(std::size_t n, const std::byte*& at) noexcept {
    // Compared as n > size - pos rather than pos + n > size, so a huge n cannot overflow; pos_
    // never exceeds the size.
    if (n > data_.size() - pos_) return fail(Fault::end_in_data);
    at = data_.data() + pos_;
    pos_ += n;
    return true;
}

// Everything but positive fixint, fixmap, fixarray and fixstr, which read_header takes itself.
bool Reader::read_header_slow(Header& h) noexcept {
    if (pos_ >= data_.size()) return fail(Fault::end_in_marker);
    // The marker is consumed before decoding. On a short header, fail then moves pos_ to the end.
    const std::uint8_t m = byte_at(data_.data(), pos_++);
    h.marker = m;
    h.ext_type = 0;
    h.bits = 0;
    if (m >= 0xe0) {
        h.family = Family::sint;
        // Negative fixint: the byte read as int8 and widened to 64 bits, so 0xff gives -1.
        h.bits = std::bit_cast<std::uint64_t>(static_cast<std::int64_t>(static_cast<std::int8_t>(m)));
        return true;
    }

    // The fixed-size fields after the marker: `n` bytes big-endian into `bits`.
    const std::byte* at = nullptr;
    // The family is set before take, so the Header has a family even when the fields are cut
    // short.
    const auto fields = [&](Family family, std::size_t n) noexcept {
        h.family = family;
        if (!take(n, at)) return false;
        h.bits = load_be(at, n);
        return true;
    };
    const auto ext_type = [&]() noexcept {
        if (!take(1, at)) return false;
        h.ext_type = static_cast<std::int8_t>(byte_at(at, 0));
        return true;
    };
    const auto sign_extend = [&](unsigned width) noexcept {
        const std::uint64_t sign = std::uint64_t{1} << (width - 1);
        // For width 8 and bits 0xff: (0xff ^ 0x80) - 0x80 = 0x7f - 0x80, which is -1 in 64 bits. A
        // value of 0x7f stays 0x7f.
        h.bits = (h.bits ^ sign) - sign;  // two's complement of the narrower value
    };

    switch (m) {
        case 0xc0: h.family = Family::nil; return true;
        // The reserved marker still gets a family so the Header is filled in, and then the read
        // fails.
        case 0xc1: h.family = Family::nil; return fail(Fault::reserved_marker);
        case 0xc2:
        case 0xc3:
            h.family = Family::boolean;
            // 0xc2 is false and 0xc3 is true, so the low bit is the value.
            h.bits = m & 1u;
            return true;
        case 0xc4: return fields(Family::bin, 1);
        case 0xc5: return fields(Family::bin, 2);
        case 0xc6: return fields(Family::bin, 4);
        // In ext 8/16/32 the length comes before the one-byte type, so the length field is read
        // first.
        case 0xc7: return fields(Family::ext, 1) && ext_type();
        case 0xc8: return fields(Family::ext, 2) && ext_type();
        case 0xc9: return fields(Family::ext, 4) && ext_type();
        case 0xca: return fields(Family::float32, 4);
        case 0xcb: return fields(Family::float64, 8);
        case 0xcc: return fields(Family::uint, 1);
        case 0xcd: return fields(Family::uint, 2);
        case 0xce: return fields(Family::uint, 4);
        case 0xcf: return fields(Family::uint, 8);
        case 0xd0: return fields(Family::sint, 1) && (sign_extend(8), true);
        case 0xd1: return fields(Family::sint, 2) && (sign_extend(16), true);
        case 0xd2: return fields(Family::sint, 4) && (sign_extend(32), true);
        case 0xd3: return fields(Family::sint, 8);
        case 0xd4:
        case 0xd5:
        case 0xd6:
        case 0xd7:
        case 0xd8:
            h.family = Family::ext;
            // fixext 1/2/4/8/16 carry their payload length in the marker: 1 << (m - 0xd4), so 0xd6
            // gives 4.
            h.bits = std::uint64_t{1} << (m - 0xd4u);
            return ext_type();
        case 0xd9: return fields(Family::str, 1);
        case 0xda: return fields(Family::str, 2);
        case 0xdb: return fields(Family::str, 4);
        case 0xdc: return fields(Family::array, 2);
        case 0xdd: return fields(Family::array, 4);
        case 0xde: return fields(Family::map, 2);
        // Markers below 0xc0 are handled inline in read_header, or end in end_in_marker, and 0xe0
        // and above are handled above, so only 0xdf reaches this branch.
        default: return fields(Family::map, 4);  // 0xdf
    }
}

// The elements of an array or map, however nested (skip_rest takes every other value itself).
bool Reader::skip_elements(const Header& h, unsigned depth) noexcept {
    // The container itself opens level depth + 1. If that is refused, nothing more is read.
    if (!enter(h, depth)) return false;

    // pending[i]: values still to skip in the container open at level depth + 1 + i. Each value
    // read takes at least one byte, so a huge declared count ends at the end of the input.
    std::array<std::uint64_t, kMaxDepth> pending;  // NOLINT: filled as levels open
    std::size_t top = 0;
    // A map of 3 entries pushes 6, because keys and values are skipped alike.
    pending[top++] = h.child_count();
    while (top > 0) {
        // A finished level is popped; its parent's counter was already decremented when this child
        // was read.
        if (pending[top - 1] == 0) {
            --top;
            continue;
        }
        --pending[top - 1];
        Header c;
        if (!read_header(c)) return false;
        // At stack height k, a nested container opens level depth + k + 1, one below the k levels
        // counted here. enter therefore refuses the push before top could pass kMaxDepth.
        const unsigned around = depth + static_cast<unsigned>(top);  // containers open around c
        switch (c.family) {
            case Family::str:
            case Family::bin:
                if (!advance(c.bits)) return false;
                break;
            case Family::ext:
                // ext is depth-checked like the other containers, although its payload is skipped
                // as plain bytes.
                if (!enter(c, around) || !advance(c.bits)) return false;
                break;
            case Family::array:
            case Family::map:
                if (!enter(c, around)) return false;
                pending[top++] = c.child_count();
                break;
            // Scalars have nothing left to skip, because read_header already consumed their fixed
            // fields.
            default: break;
        }
    }
    return true;
}

std::string Reader::fault_text() const {
    switch (fault_) {
        case Fault::none: return {};
        case Fault::end_in_marker: return "IO error while reading marker: unexpected end of input";
        case Fault::end_in_data: return "IO error while reading data: unexpected end of input";
        // Only 0xc1 produces reserved_marker, so its name is fixed here.
        case Fault::reserved_marker: return "wrong msgpack marker " + std::string(marker_name(marker::reserved));
        case Fault::depth_limit: return "depth limit exceeded";
    }
    return {};
}

}  // namespace kestrin::msgpack
