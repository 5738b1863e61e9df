// Tests of the MessagePack reader on its own: every header with its marker, whole values skipped,
// failures that stick, and the UTF-8 checks. Inputs are written with the tests' encoder.
#include "msgpack/reader.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>

#include "support/msgpack_writer.hpp"

namespace kestrin::testing {
namespace {

using namespace msgpack_bytes;

// Views the encoder's bytes as the span the reader takes, without copying them.
std::span<const std::byte> span_of(const Bytes& b) { return {b.data(), b.size()}; }

// Each case is one complete header whose first byte is the marker. For numbers, bits is the value:
// signed ones as their 64-bit two's-complement pattern, floats as their raw IEEE bits. For str,
// bin, array, map and ext it is the length or count.
TEST(MsgpackReader, ReadsEveryHeaderWithItsMarker) {
    using msgpack::Family;
    const struct {
        Bytes bytes;
        Family family;
        std::uint64_t bits;
    } cases[] = {
        {raw({0x00}), Family::uint, 0},
        {raw({0x7f}), Family::uint, 127},
        {raw({0xe0}), Family::sint, static_cast<std::uint64_t>(-32)},
        {raw({0xff}), Family::sint, static_cast<std::uint64_t>(-1)},
        {raw({0xc0}), Family::nil, 0},
        {raw({0xc2}), Family::boolean, 0},
        {raw({0xc3}), Family::boolean, 1},
        {u8(0xff), Family::uint, 0xff},
        {u16(0xfffe), Family::uint, 0xfffe},
        {u32(0xfffffffd), Family::uint, 0xfffffffd},
        {u64(0xfffffffffffffffc), Family::uint, 0xfffffffffffffffc},
        {i8(-128), Family::sint, static_cast<std::uint64_t>(-128)},
        {i8(127), Family::sint, 127},
        {i16(-32768), Family::sint, static_cast<std::uint64_t>(-32768)},
        {i32(-2147483648), Family::sint, static_cast<std::uint64_t>(-2147483648ll)},
        {i64(std::numeric_limits<std::int64_t>::min()), Family::sint, 1ull << 63},
        {f32(1.5f), Family::float32, std::bit_cast<std::uint32_t>(1.5f)},
        {f64(-2.25), Family::float64, std::bit_cast<std::uint64_t>(-2.25)},
        {raw({0xa3}), Family::str, 3},
        {be(0xd9, 200, 1), Family::str, 200},
        {be(0xda, 0x1234, 2), Family::str, 0x1234},
        {be(0xdb, 0x12345678, 4), Family::str, 0x12345678},
        {be(0xc4, 7, 1), Family::bin, 7},
        {be(0xc5, 0x100, 2), Family::bin, 0x100},
        {be(0xc6, 0x10000, 4), Family::bin, 0x10000},
        {raw({0x9f}), Family::array, 15},
        {be(0xdc, 16, 2), Family::array, 16},
        {be(0xdd, 0x10000, 4), Family::array, 0x10000},
        {raw({0x8f}), Family::map, 15},
        {be(0xde, 16, 2), Family::map, 16},
        {be(0xdf, 0x10000, 4), Family::map, 0x10000},
        {raw({0xd4, 1}), Family::ext, 1},
        {raw({0xd5, 1}), Family::ext, 2},
        {raw({0xd6, 1}), Family::ext, 4},
        {raw({0xd7, 1}), Family::ext, 8},
        {raw({0xd8, 1}), Family::ext, 16},
        {raw({0xc7, 3, 1}), Family::ext, 3},
        {raw({0xc8, 1, 0, 1}), Family::ext, 256},
        {raw({0xc9, 0, 1, 0, 0, 1}), Family::ext, 65536},
    };
    for (const auto& c : cases) {
        // The trace uses the marker's name, so a failing case shows which header broke.
        SCOPED_TRACE(msgpack::marker_name(std::to_integer<std::uint8_t>(c.bytes[0])));
        msgpack::Reader r(span_of(c.bytes));
        msgpack::Header h;
        ASSERT_TRUE(r.read_header(h));
        EXPECT_EQ(h.marker, std::to_integer<std::uint8_t>(c.bytes[0]));
        EXPECT_EQ(h.family, c.family);
        EXPECT_EQ(h.bits, c.bits);
        // Only the header is consumed. For str, bin and ext the payload is not read, so the offset
        // stops right after the length, and for ext after the type byte.
        EXPECT_EQ(r.offset(), c.bytes.size());
        if (h.family == Family::ext) {
            // Every ext case puts type byte 1 right after the marker or the length.
            EXPECT_EQ(h.ext_type, 1);
        }
        // The number reader's inline forms agree with read_header, at the end of the input and
        // with more input behind the value.
        Bytes padded = c.bytes;
        // Pads with nine nil bytes, as many as the longest header here (marker plus eight bytes);
        // the offset must still stop at the header's end.
        padded.resize(c.bytes.size() + 9, std::byte{0xc0});
        for (const auto& input : {c.bytes, padded}) {
            msgpack::Reader nr(span_of(input));
            msgpack::Header nh;
            // read_number_header also gets str, bin, array, map and ext headers here, and must
            // give the same marker, family and bits as read_header.
            ASSERT_TRUE(nr.read_number_header(nh));
            EXPECT_EQ(nh.marker, h.marker);
            EXPECT_EQ(nh.family, h.family);
            EXPECT_EQ(nh.bits, h.bits);
            EXPECT_EQ(nr.offset(), c.bytes.size());
        }
        // Every shorter input fails: at the marker when empty, in the data otherwise.
        for (std::size_t len = 0; len < c.bytes.size(); ++len) {
            const auto expected = len == 0 ? msgpack::Fault::end_in_marker : msgpack::Fault::end_in_data;
            // first(len) views a prefix of the same bytes, so the reader sees a truncated input,
            // not a copy.
            msgpack::Reader cut(span_of(c.bytes).first(len));
            msgpack::Header ch;
            EXPECT_FALSE(cut.read_header(ch));
            EXPECT_EQ(cut.fault(), expected);
            // A second reader is used because cut's fault sticks and would hide the number
            // reader's own fault.
            msgpack::Reader ncut(span_of(c.bytes).first(len));
            EXPECT_FALSE(ncut.read_number_header(ch));
            EXPECT_EQ(ncut.fault(), expected);
        }
    }
}

TEST(MsgpackReader, SkipsWholeValuesAndStaysFailed) {
    // A nested map with arrays, bin, ext, a 16-bit uint key and a str32 value, so skip_value has
    // to walk every level.
    const Bytes value =
        map({{str("a"), array({uint(1), bin("xy"), ext(4, "abcd"), map({{nil(), f64(1)}})})}, {u16(9), str32("long")}});
    Bytes input = value;
    // The trailing value shows that skip_value stops exactly at the end of the first value.
    append(input, uint(42));
    msgpack::Reader r(span_of(input));
    ASSERT_TRUE(r.skip_value(0));
    EXPECT_EQ(r.offset(), value.size());
    msgpack::Header h;
    ASSERT_TRUE(r.read_header(h));
    // Reading goes on from where the skip stopped and finds the trailing 42.
    EXPECT_EQ(h.uint_value(), 42u);

    // A failure sticks: later reads fail and the first fault is kept.
    const Bytes reserved = raw({0xc1, 0x01});
    msgpack::Reader bad(span_of(reserved));
    EXPECT_FALSE(bad.read_header(h));
    // The second call fails as well, and fault() still reports the first fault, reserved_marker.
    EXPECT_FALSE(bad.read_header(h));
    EXPECT_EQ(bad.fault(), msgpack::Fault::reserved_marker);
    // rfind at position 0 checks that the text starts with this prefix.
    EXPECT_EQ(bad.fault_text().rfind("wrong msgpack marker ", 0), 0u);
}

TEST(MsgpackReader, Utf8Checks) {
    // Reinterprets the string's chars as bytes over the same storage; the span is only valid while
    // the case's string_view is.
    const auto bytes = [](std::string_view s) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(s.data()), s.size());
    };
    const struct {
        std::string_view text;
        bool valid;
        std::string_view lossy;
    } cases[] = {
        {"", true, ""},
        {"plain ascii text longer than eight", true, "plain ascii text longer than eight"},
        {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
        {"\xef\xbf\xbf\xf4\x8f\xbf\xbf", true, "\xef\xbf\xbf\xf4\x8f\xbf\xbf"},
        {"a\x80z", false, "a\xef\xbf\xbdz"},
        {"\xc0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xe0\x80\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xed\xa0\x80", false, "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
        {"\xf0\x9f\x98", false, "\xef\xbf\xbd"},  // one maximal subpart
        {"\xf0\x9f\x98z", false, "\xef\xbf\xbdz"},
        {"\xe2\x82 ok", false, "\xef\xbf\xbd ok"},
        {"\xf5\x80", false, "\xef\xbf\xbd\xef\xbf\xbd"},
        {"12345678\xff", false, "12345678\xef\xbf\xbd"},
    };
    // Each text is checked by both functions. A valid text must come back from the lossy copy
    // unchanged; an invalid one shows where replacement sequences go.
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        EXPECT_EQ(msgpack::is_valid_utf8(bytes(c.text)), c.valid);
        std::string lossy;
        // append_utf8_lossy appends, so lossy starts out empty for each case.
        msgpack::append_utf8_lossy(lossy, bytes(c.text));
        EXPECT_EQ(lossy, c.lossy);
    }
}

}  // namespace
}  // namespace kestrin::testing
