// A small MessagePack writer for tests and test peers: exact control over every marker, so
// tests can build the encodings a generic encoder would never choose (uint 64 keys, bin texts,
// float 32, ...). Not used by the product.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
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

}  // namespace kestrin::testing
