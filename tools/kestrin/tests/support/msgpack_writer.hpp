// The MessagePack encoder of the tests, test peers and benchmarks: exact control over every
// marker, so tests can build the encodings a generic encoder would never choose (uint 64 keys,
// bin texts, float 32, ...). Not used by the product.
//
// Two faces of one encoder: `MsgpackWriter` appends values to one buffer (messages written in
// order), and the functions of `msgpack_bytes` return the encoding of one value each, to be
// combined into whole messages and edited (tests of the decoder and the reader).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kestrin::testing {

class MsgpackWriter {
public:
    MsgpackWriter& nil() { return byte(0xC0); }
    MsgpackWriter& boolean(bool b) { return byte(b ? 0xC3 : 0xC2); }

    // Smallest encoding, like most encoders.
    MsgpackWriter& uint(std::uint64_t v) {
        if (v < 0x80) return byte(static_cast<std::uint8_t>(v));
        if (v <= 0xFF) return u8(v);
        if (v <= 0xFFFF) return u16(v);
        if (v <= 0xFFFFFFFF) return u32(v);
        return u64(v);
    }
    MsgpackWriter& integer(std::int64_t v) {
        if (v >= 0) return uint(static_cast<std::uint64_t>(v));
        if (v >= -32) return byte(static_cast<std::uint8_t>(v));
        if (v >= INT8_MIN) return byte(0xD0).be(static_cast<std::uint8_t>(v), 1);
        if (v >= INT16_MIN) return byte(0xD1).be(static_cast<std::uint16_t>(v), 2);
        if (v >= INT32_MIN) return byte(0xD2).be(static_cast<std::uint32_t>(v), 4);
        return byte(0xD3).be(static_cast<std::uint64_t>(v), 8);
    }
    // Explicit widths.
    MsgpackWriter& u8(std::uint64_t v) { return byte(0xCC).be(v, 1); }
    MsgpackWriter& u16(std::uint64_t v) { return byte(0xCD).be(v, 2); }
    MsgpackWriter& u32(std::uint64_t v) { return byte(0xCE).be(v, 4); }
    MsgpackWriter& u64(std::uint64_t v) { return byte(0xCF).be(v, 8); }
    MsgpackWriter& i8(std::int64_t v) { return byte(0xD0).be(static_cast<std::uint64_t>(v), 1); }
    MsgpackWriter& i16(std::int64_t v) { return byte(0xD1).be(static_cast<std::uint64_t>(v), 2); }
    MsgpackWriter& i32(std::int64_t v) { return byte(0xD2).be(static_cast<std::uint64_t>(v), 4); }
    MsgpackWriter& i64(std::int64_t v) { return byte(0xD3).be(static_cast<std::uint64_t>(v), 8); }

    MsgpackWriter& f64(double v) { return byte(0xCB).be(std::bit_cast<std::uint64_t>(v), 8); }
    MsgpackWriter& f32(float v) { return byte(0xCA).be(std::bit_cast<std::uint32_t>(v), 4); }

    MsgpackWriter& str(std::string_view s) {
        const auto n = s.size();
        if (n < 32) byte(static_cast<std::uint8_t>(0xA0 | n));
        else if (n <= 0xFF) byte(0xD9).be(n, 1);
        else if (n <= 0xFFFF) byte(0xDA).be(n, 2);
        else byte(0xDB).be(n, 4);
        return raw(s);
    }
    // A str with a 16- or 32-bit length, whatever its size.
    MsgpackWriter& str16(std::string_view s) { return byte(0xDA).be(s.size(), 2).raw(s); }
    MsgpackWriter& str32(std::string_view s) { return byte(0xDB).be(s.size(), 4).raw(s); }
    MsgpackWriter& bin(std::string_view s) {
        const auto n = s.size();
        if (n <= 0xFF) byte(0xC4).be(n, 1);
        else if (n <= 0xFFFF) byte(0xC5).be(n, 2);
        else byte(0xC6).be(n, 4);
        return raw(s);
    }
    MsgpackWriter& array(std::size_t n) {
        if (n < 16) return byte(static_cast<std::uint8_t>(0x90 | n));
        if (n <= 0xFFFF) return byte(0xDC).be(n, 2);
        return byte(0xDD).be(n, 4);
    }
    MsgpackWriter& map(std::size_t n) {
        if (n < 16) return byte(static_cast<std::uint8_t>(0x80 | n));
        if (n <= 0xFFFF) return byte(0xDE).be(n, 2);
        return byte(0xDF).be(n, 4);
    }
    MsgpackWriter& fixext1(std::int8_t type, std::uint8_t data) {
        return byte(0xD4).byte(static_cast<std::uint8_t>(type)).byte(data);
    }
    // An ext value: fixext for 1, 2, 4, 8 and 16 bytes of data, ext 8 otherwise.
    MsgpackWriter& ext(std::uint8_t type, std::string_view data) {
        switch (data.size()) {
            case 1: byte(0xD4); break;
            case 2: byte(0xD5); break;
            case 4: byte(0xD6); break;
            case 8: byte(0xD7); break;
            case 16: byte(0xD8); break;
            default: byte(0xC7).be(data.size(), 1);
        }
        return byte(type).raw(data);
    }
    // Any marker followed by `width` big-endian bytes of `v` (a header, or a whole number value).
    MsgpackWriter& header(std::uint8_t marker, std::uint64_t v, int width) { return byte(marker).be(v, width); }

    MsgpackWriter& byte(std::uint8_t b) {
        out_.push_back(static_cast<std::byte>(b));
        return *this;
    }
    MsgpackWriter& raw(std::string_view s) {
        for (const char c : s) out_.push_back(static_cast<std::byte>(c));
        return *this;
    }
    // Key-value helpers for maps with str keys.
    MsgpackWriter& kv(std::string_view key, std::string_view value) { return str(key).str(value); }
    MsgpackWriter& kv_int(std::string_view key, std::int64_t value) { return str(key).integer(value); }
    MsgpackWriter& kv_f64(std::string_view key, double value) { return str(key).f64(value); }

    const std::vector<std::byte>& bytes() const { return out_; }
    std::vector<std::byte> take() { return std::move(out_); }
    std::string_view view() const {
        return {reinterpret_cast<const char*>(out_.data()), out_.size()};  // NOLINT
    }

private:
    MsgpackWriter& be(std::uint64_t v, int width) {
        for (int i = width - 1; i >= 0; --i) byte(static_cast<std::uint8_t>(v >> (8 * i)));
        return *this;
    }

    std::vector<std::byte> out_;
};

// The encoding of one value per call.
namespace msgpack_bytes {

using Bytes = std::vector<std::byte>;
// Map entries as encoded key and value, in order.
using Entries = std::vector<std::pair<Bytes, Bytes>>;

inline Bytes raw(std::initializer_list<int> bytes) {
    Bytes out;
    for (const int b : bytes) out.push_back(static_cast<std::byte>(b));
    return out;
}
inline void append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }
inline void append(Bytes& out, std::string_view s) {
    for (const char c : s) out.push_back(static_cast<std::byte>(c));
}
inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) append(out, p);
    return out;
}
// A marker followed by `width` big-endian bytes of `v`.
inline Bytes be(int marker, std::uint64_t v, int width) {
    return MsgpackWriter().header(static_cast<std::uint8_t>(marker), v, width).take();
}

inline Bytes nil() { return MsgpackWriter().nil().take(); }
inline Bytes boolean(bool b) { return MsgpackWriter().boolean(b).take(); }
inline Bytes fixint(int v) { return raw({v}); }  // 0..127, or -32..-1 as negative fixint
inline Bytes negfix(int v) { return raw({v & 0xff}); }
inline Bytes u8(std::uint64_t v) { return MsgpackWriter().u8(v).take(); }
inline Bytes u16(std::uint64_t v) { return MsgpackWriter().u16(v).take(); }
inline Bytes u32(std::uint64_t v) { return MsgpackWriter().u32(v).take(); }
inline Bytes u64(std::uint64_t v) { return MsgpackWriter().u64(v).take(); }
inline Bytes i8(std::int64_t v) { return MsgpackWriter().i8(v).take(); }
inline Bytes i16(std::int64_t v) { return MsgpackWriter().i16(v).take(); }
inline Bytes i32(std::int64_t v) { return MsgpackWriter().i32(v).take(); }
inline Bytes i64(std::int64_t v) { return MsgpackWriter().i64(v).take(); }
inline Bytes uint(std::uint64_t v) { return MsgpackWriter().uint(v).take(); }  // the smallest encoding
inline Bytes f32(float v) { return MsgpackWriter().f32(v).take(); }
inline Bytes f64(double v) { return MsgpackWriter().f64(v).take(); }

inline Bytes str(std::string_view s) { return MsgpackWriter().str(s).take(); }  // the smallest header
inline Bytes str16(std::string_view s) { return MsgpackWriter().str16(s).take(); }
inline Bytes str32(std::string_view s) { return MsgpackWriter().str32(s).take(); }
inline Bytes bin(std::string_view s) { return MsgpackWriter().bin(s).take(); }
inline Bytes ext(int type, std::string_view data) {
    return MsgpackWriter().ext(static_cast<std::uint8_t>(type), data).take();
}
inline Bytes array_header(std::size_t n) { return MsgpackWriter().array(n).take(); }
inline Bytes map_header(std::size_t n) { return MsgpackWriter().map(n).take(); }
inline Bytes array(const std::vector<Bytes>& items) {
    Bytes out = array_header(items.size());
    for (const auto& i : items) append(out, i);
    return out;
}
// The entries of a map without its header.
inline Bytes entries_of(const Entries& entries) {
    Bytes out;
    for (const auto& [k, v] : entries) {
        append(out, k);
        append(out, v);
    }
    return out;
}
inline Bytes map(const Entries& entries) { return cat({map_header(entries.size()), entries_of(entries)}); }

}  // namespace msgpack_bytes

}  // namespace kestrin::testing
