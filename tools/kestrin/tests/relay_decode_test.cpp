// Tests of the relay message decoder (the MessagePack reader under it has tests of its own).
//
// Messages are written byte by byte with the tests' MessagePack encoder, so every encoding (uint 16
// keys, float 32 values, bin texts, ext values, reserved markers) is exactly what the test says.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <new>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "kestrin/relay.hpp"
#include "support/msgpack_writer.hpp"

// ---- allocation watch: counts and sizes heap allocations while a test asks for it ----

namespace {
// Counting is on only while an AllocationWatch is alive; while it is off, counted_alloc is plain
// malloc.
std::atomic<bool> g_watch{false};
// Allocations made while watching.
std::atomic<std::size_t> g_alloc_count{0};
// Largest single request seen while watching.
std::atomic<std::size_t> g_alloc_max{0};
std::atomic<std::size_t> g_alloc_first_large{0};  // first allocation above 64 KiB

// Backs every global operator new below. While watching, it counts the request and raises the
// recorded maximum with a compare-exchange loop: on failure compare_exchange_weak reloads prev,
// and the loop ends once n is no larger. A request of 0 bytes becomes 1, so malloc returns a real
// pointer. A failed malloc throws std::bad_alloc, as operator new must.
void* counted_alloc(std::size_t n) {
    if (g_watch.load(std::memory_order_relaxed)) {
        g_alloc_count.fetch_add(1, std::memory_order_relaxed);
        std::size_t prev = g_alloc_max.load(std::memory_order_relaxed);
        while (n > prev && !g_alloc_max.compare_exchange_weak(prev, n)) {
        }
        std::size_t none = 0;
        // A strong compare-exchange from 0 keeps only the first request above 65536 bytes; later
        // large ones find a nonzero value and leave it. The value stays 0 when no such request
        // came.
        if (n > (std::size_t{64} << 10)) g_alloc_first_large.compare_exchange_strong(none, n);
    }
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
}  // namespace

// Replacing the global operators routes every plain and array new in the test binary through the
// counter, the decoder's and the test framework's alike.
void* operator new(std::size_t n) { return counted_alloc(n); }
void* operator new[](std::size_t n) { return counted_alloc(n); }
// The memory came from malloc, so every delete form, the sized ones included, hands it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }

namespace kestrin::relay {
namespace {

// Scope guard for the counters: construction zeroes all three and turns counting on, destruction
// turns it off. The counters are global, so only one watch should be alive at a time; their values
// stay readable after the watch ends.
struct AllocationWatch {
    AllocationWatch() {
        g_alloc_count = 0;
        g_alloc_max = 0;
        g_alloc_first_large = 0;
        g_watch = true;
    }
    ~AllocationWatch() { g_watch = false; }
    std::size_t count() const { return g_alloc_count; }
    std::size_t largest() const { return g_alloc_max; }
    std::size_t first_large() const { return g_alloc_first_large; }
};

// ---- MessagePack values: each function returns the encoding of one value ----

using namespace testing::msgpack_bytes;

// Entry lists of whole messages, and edits of them.
Entries set(Entries e, std::string_view key, Bytes value) {
    // Keys are compared as encoded bytes against str(key), so a key written as bin or as an
    // integer is not found, and the pair is appended instead.
    for (auto& [k, v] : e) {
        if (k == str(key)) {
            v = std::move(value);
            return e;
        }
    }
    e.emplace_back(str(key), std::move(value));
    return e;
}
// Removes every entry whose key encodes as str(key), repeats included.
Entries drop(Entries e, std::initializer_list<std::string_view> keys) {
    for (const auto key : keys) {
        std::erase_if(e, [&](const auto& kv) { return kv.first == str(key); });
    }
    return e;
}
// Appends any key encoding as it is; this is how duplicate, non-text and malformed keys are built.
Entries plus(Entries e, Bytes key, Bytes value) {
    e.emplace_back(std::move(key), std::move(value));
    return e;
}
// Replaces the key `key` (kept at its place) by another encoding of a key.
Entries rekey(Entries e, std::string_view key, Bytes new_key) {
    // There is no early exit: every entry whose key encodes as str(key) gets new_key and keeps its
    // place in the list.
    for (auto& kv : e) {
        if (kv.first == str(key)) kv.first = std::move(new_key);
    }
    return e;
}

// The reference depth message, which decodes to kDepth. seq and type come ahead of the other
// fields here.
Entries depth_entries() {
    return {{str("seq"), uint(7)},       {str("type"), str("depth")}, {str("symbol"), str("AAPL")},
            {str("position"), uint(3)},  {str("operation"), uint(1)}, {str("side"), str("bid")},
            {str("price"), f64(187.25)}, {str("size"), uint(300)},    {str("exchange"), str("NSDQ")}};
}
// A snapshot row in the five-element array form, in the order position, side, price, size,
// exchange.
Bytes row(int position, std::string_view side, double price, std::int64_t size, std::string_view exchange) {
    return array({uint(static_cast<std::uint64_t>(position)), str(side), f64(price),
                  uint(static_cast<std::uint64_t>(size)), str(exchange)});
}
// The reference snapshot, which decodes to kSnapshot; the second bid has an empty exchange.
Entries snapshot_entries() {
    return {{str("seq"), uint(9)},
            {str("type"), str("snapshot")},
            {str("symbol"), str("MSFT")},
            {str("bids"), array({row(0, "bid", 410.5, 100, "ARCA"), row(1, "bid", 410.25, 200, "")})},
            {str("asks"), array({row(0, "ask", 410.75, 300, "EDGX")})}};
}
// Replaces the bids and keeps the asks of the reference snapshot.
Entries with_rows(std::vector<Bytes> bids) { return set(snapshot_entries(), "bids", array(bids)); }

// ---- what a decode gives, as one comparable text ----

std::string num(double v) {
    // to_chars with no format gives the shortest text that reads back as the same double. So
    // 187.25 prints as 187.25 and 1.5e6 as 1500000, as the rt_volume case expects.
    std::array<char, 64> buf{};
    const auto r = std::to_chars(buf.data(), buf.data() + buf.size(), v);
    return std::string(buf.data(), r.ptr);
}

// The exchange is quoted so an empty one still shows, as ''.
std::string show(const SnapshotEntry& e) {
    return "(" + std::to_string(e.position) + " " + e.side + " " + num(e.price) + " " + std::to_string(e.size) + " '" +
           e.exchange + "')";
}
std::string show(const std::vector<SnapshotEntry>& rows) {
    std::string out = "[";
    for (const auto& r : rows) out += show(r);
    return out + "]";
}

// One text per message kind, listing every field, so comparing texts compares whole decoded
// messages; an absent luld indicator shows as none.
std::string show(const L2Message& m) {
    struct Visitor {
        std::string operator()(const DepthMsg& d) const {
            return "depth " + d.symbol + " pos=" + std::to_string(d.position) + " op=" + std::to_string(d.operation) +
                   " side=" + d.side + " price=" + num(d.price) + " size=" + std::to_string(d.size) + " exch='" +
                   d.exchange + "'";
        }
        std::string operator()(const TradeMsg& t) const {
            return "trade " + t.symbol + " time=" + t.time + " price=" + num(t.price) +
                   " size=" + std::to_string(t.size) + " exch='" + t.exchange + "'";
        }
        std::string operator()(const RtVolumeMsg& v) const {
            return "rt_volume " + v.symbol + " total=" + num(v.total_volume) + " vwap=" + num(v.vwap);
        }
        std::string operator()(const ContractInfoMsg& c) const {
            return "contract_info " + c.symbol + " name=" + c.long_name + " industry=" + c.industry +
                   " category=" + c.category;
        }
        std::string operator()(const SnapshotMsg& s) const {
            return "snapshot " + s.symbol + " bids=" + show(s.bids) + " asks=" + show(s.asks);
        }
        std::string operator()(const DepthStatusMsg& s) const { return "depth_status " + s.symbol + " " + s.message; }
        std::string operator()(const LuldMsg& l) const {
            return "luld " + l.symbol + " up=" + num(l.limit_up) + " down=" + num(l.limit_down) +
                   " indicator=" + (l.indicator ? "'" + *l.indicator + "'" : std::string("none"));
        }
    };
    return std::visit(Visitor{}, m);
}

// A view over the test bytes for decode_envelope, made without copying.
std::span<const std::byte> span_of(const Bytes& b) { return {b.data(), b.size()}; }

// "seq=N <message>" for a decoded message, "error: <text>" for a failure.
std::string outcome(const Bytes& input) {
    const auto r = decode_envelope(span_of(input));
    if (!r) return "error: " + r.error();
    return "seq=" + std::to_string(r->seq) + " " + show(r->message);
}

struct Case {
    // Shown through SCOPED_TRACE when the case fails.
    std::string name;
    Bytes input;
    std::string expected;  // an outcome() text; with `prefix`, its beginning
    // Used for IO and marker errors, whose text goes on with details the tests leave open.
    bool prefix = false;
};

// Decodes each case and compares the outcome text, either all of it or just its start.
void check_cases(const std::vector<Case>& cases) {
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string got = outcome(c.input);
        if (c.prefix) {
            EXPECT_EQ(got.substr(0, c.expected.size()), c.expected) << got;
        } else {
            EXPECT_EQ(got, c.expected);
        }
    }
}

std::string err(std::string_view text) { return "error: " + std::string(text); }

// The outcome of depth_entries(); every equivalent encoding must decode to this.
const std::string kDepth = "seq=7 depth AAPL pos=3 op=1 side=bid price=187.25 size=300 exch='NSDQ'";
const std::string kSnapshot =
    "seq=9 snapshot MSFT bids=[(0 bid 410.5 100 'ARCA')(1 bid 410.25 200 '')] asks=[(0 ask 410.75 300 'EDGX')]";
// The tail of every unknown-variant error. It lists the tags in variant index order, which is also
// the order of the numeric type forms: 0 is depth and 6 is luld.
const std::string kVariants =
    ", expected one of `depth`, `trade`, `rt_volume`, `contract_info`, `snapshot`, `depth_status`, `luld`";

// =============================================================================================
// Accepted forms

TEST(RelayDecode, DecodesEveryKind) {
    const auto luld =
        Entries{{str("seq"), uint(1)},         {str("type"), str("luld")},       {str("symbol"), str("TSLA")},
                {str("limit_up"), f64(250.5)}, {str("limit_down"), f64(200.25)}, {str("indicator"), str("A")}};
    // One case per kind, each checked through its whole outcome text. The trade case also gives
    // type before seq, and an empty depth_status message leaves a trailing space. A nil or absent
    // indicator both give none, index 6 selects luld, and a missing exchange on depth or trade
    // becomes the empty string.
    check_cases({
        {"depth", map(depth_entries()), kDepth},
        {"trade",
         map({{str("type"), str("trade")},
              {str("seq"), uint(2)},
              {str("symbol"), str("AAPL")},
              {str("time"), str("09:30:00.123")},
              {str("price"), f64(187.5)},
              {str("size"), uint(50)},
              {str("exchange"), str("IEX")}}),
         "seq=2 trade AAPL time=09:30:00.123 price=187.5 size=50 exch='IEX'"},
        {"rt_volume",
         map({{str("seq"), uint(3)},
              {str("type"), str("rt_volume")},
              {str("symbol"), str("AAPL")},
              {str("total_volume"), f64(1.5e6)},
              {str("vwap"), f64(187.125)}}),
         "seq=3 rt_volume AAPL total=1500000 vwap=187.125"},
        {"contract_info",
         map({{str("seq"), uint(4)},
              {str("type"), str("contract_info")},
              {str("symbol"), str("AAPL")},
              {str("long_name"), str("APPLE INC")},
              {str("industry"), str("Technology")},
              {str("category"), str("Computers")}}),
         "seq=4 contract_info AAPL name=APPLE INC industry=Technology category=Computers"},
        {"snapshot", map(snapshot_entries()), kSnapshot},
        {"snapshot without rows", map(set(set(snapshot_entries(), "bids", array({})), "asks", array({}))),
         "seq=9 snapshot MSFT bids=[] asks=[]"},
        {"depth_status",
         map({{str("seq"), uint(5)},
              {str("type"), str("depth_status")},
              {str("symbol"), str("AAPL")},
              {str("message"), str("")}}),
         "seq=5 depth_status AAPL "},
        {"luld", map(luld), "seq=1 luld TSLA up=250.5 down=200.25 indicator='A'"},
        {"luld, nil indicator", map(set(luld, "indicator", nil())),
         "seq=1 luld TSLA up=250.5 down=200.25 indicator=none"},
        {"luld, no indicator", map(drop(luld, {"indicator"})), "seq=1 luld TSLA up=250.5 down=200.25 indicator=none"},
        {"luld, type as fixint 6", map(set(luld, "type", fixint(6))),
         "seq=1 luld TSLA up=250.5 down=200.25 indicator='A'"},
        {"depth without exchange", map(drop(depth_entries(), {"exchange"})),
         "seq=7 depth AAPL pos=3 op=1 side=bid price=187.25 size=300 exch=''"},
        {"trade without exchange",
         map({{str("seq"), uint(2)},
              {str("type"), str("trade")},
              {str("symbol"), str("AAPL")},
              {str("time"), str("t")},
              {str("price"), f64(1)},
              {str("size"), uint(1)}}),
         "seq=2 trade AAPL time=t price=1 size=1 exch=''"},
    });
}

// Every input here is another way of writing the reference depth message.
TEST(RelayDecode, EquivalentEncodingsOfOneMessage) {
    const Entries base = depth_entries();
    // The reference map followed by bytes that would fail if parsed, the reserved marker 0xc1
    // among them: decoding stops at the end of the top-level map.
    Bytes trailing = map(base);
    append(trailing, raw({0xc1, 0xdb, 0xff, 0xff}));  // garbage after the map is never read

    // Cases that all give kDepth. The type index is accepted as a positive fixint, uint 8 or uint
    // 64. A key may give a field by position, counted from symbol as 0 to exchange as 6 with seq
    // and type not counted, so fixint 0 is symbol, uint 8 3 is side and uint 64 5 is size. Texts
    // may be str of any width or bin, integers any width, and price a float 32. The map 16 and 32
    // cases write their header with be(marker, count, bytes) ahead of the same entries.
    check_cases({
        {"type as index fixint", map(set(base, "type", fixint(0))), kDepth},
        {"type as index uint 8", map(set(base, "type", u8(0))), kDepth},
        {"type as index uint 64", map(set(base, "type", u64(0))), kDepth},
        {"type as bin", map(set(base, "type", bin("depth"))), kDepth},
        {"type as str 16", map(set(base, "type", str16("depth"))), kDepth},
        {"seq as uint 64", map(set(base, "seq", u64(7))), kDepth},
        {"seq as int 8", map(set(base, "seq", i8(7))), kDepth},
        {"seq as int 64", map(set(base, "seq", i64(7))), kDepth},
        {"keys as bin", map(rekey(rekey(rekey(base, "seq", bin("seq")), "type", bin("type")), "side", bin("side"))),
         kDepth},
        {"keys as str 32", map(rekey(rekey(base, "seq", str32("seq")), "price", str32("price"))), kDepth},
        {"key as fixint position", map(rekey(rekey(base, "symbol", fixint(0)), "exchange", fixint(6))), kDepth},
        {"key as uint 8 position", map(rekey(base, "side", u8(3))), kDepth},
        {"key as uint 64 position", map(rekey(base, "size", u64(5))), kDepth},
        {"text values as bin", map(set(set(base, "symbol", bin("AAPL")), "exchange", bin("NSDQ"))), kDepth},
        {"text value as str 32", map(set(base, "side", str32("bid"))), kDepth},
        {"integers in other widths",
         map(set(set(set(base, "position", i64(3)), "operation", u16(1)), "size", i16(300))), kDepth},
        {"price as float 32", map(set(base, "price", f32(187.25f))), kDepth},
        {"bytes after the map", trailing, kDepth},
        // Keys that name no field are skipped whatever their value.
        {"unknown keys",
         map(plus(plus(plus(plus(plus(base, str("bids"), array({row(0, "bid", 1, 1, "")})), str("note"), nil()),
                            str("raw"), str("\xff\xfe")),
                       str("deep"), map({{str("a"), map({{str("b"), array({ext(1, "x"), f32(1)})}})}})),
                  str("\xc3\x28"), bin("k"))),
         kDepth},
        {"integer key past the last field", map(plus(plus(base, fixint(7), nil()), u64(1u << 31), boolean(true))),
         kDepth},
        {"unknown keys may repeat", map(plus(plus(base, str("x"), uint(1)), str("x"), uint(2))), kDepth},
        {"map 16 header", cat({be(0xde, base.size(), 2), entries_of(base)}), kDepth},
        {"map 32 header", cat({be(0xdf, base.size(), 4), entries_of(base)}), kDepth},
    });
}

TEST(RelayDecode, KeysInAnyOrderDecodeAlike) {
    // A fixed seed, so a failing order comes back on every run.
    std::mt19937 rng(1234);
    Entries e = depth_entries();
    for (int i = 0; i < 200; ++i) {
        // Each shuffle applies to the previous order, giving two hundred orders that must all
        // decode alike.
        std::shuffle(e.begin(), e.end(), rng);
        ASSERT_EQ(outcome(map(e)), kDepth) << "round " << i;
    }
    // "seq" and "type" last in particular.
    Entries last = drop(depth_entries(), {"seq", "type"});
    last.emplace_back(str("type"), str("depth"));
    last.emplace_back(str("seq"), uint(7));
    EXPECT_EQ(outcome(map(last)), kDepth);
}

// A key that differs from a field name in one byte, in its length, or only past the first or
// before the last eight bytes names nothing: the field stays missing.
TEST(RelayDecode, KeysThatOnlyResembleAFieldNameAreUnknown) {
    // Pairs of a field and a key that looks like it: a changed byte or case, a letter cut or
    // added, a NUL inside or after, a doubled name.
    const struct {
        std::string_view field;
        std::string_view key;
    } near[] = {
        {"seq", "seqq"},
        {"type", "typE"},
        {"side", "sida"},
        {"side", "Side"},
        {"price", "pric"},
        {"price", "prize"},
        {"price", "prices"},
        {"symbol", "symbos"},
        {"symbol", "Symbol"},
        {"symbol", "sym"},
        {"position", "positioN"},
        {"position", "Position"},
        {"position", "positio"},
        {"operation", "operatiom"},
        {"operation", "xperation"},
        {"position", std::string_view("position\0", 9)},
        {"position", "positionposition"},
        {"operation", "operationoperation"},
        {"price", std::string_view("pr\0ce", 5)},
    };
    // Each look-alike replaces the real key, so the field it resembles is reported missing; seq
    // and type are among them, so the envelope fields need the same exact match.
    for (const auto& c : near) {
        SCOPED_TRACE(std::string(c.key));
        EXPECT_EQ(outcome(map(rekey(depth_entries(), c.field, str(c.key)))),
                  "error: missing field `" + std::string(c.field) + "`");
    }
    // The same keys given as bin name their fields.
    Entries as_bin = depth_entries();
    // Rewrites each key from fixstr to bin 8: the marker becomes 0xc4 and a length byte is
    // inserted after it. size() - 1 is read before the insert, while the key is still marker plus
    // name, so "seq" goes from a3 73 65 71 to c4 03 73 65 71. The rewrite assumes a one-byte
    // fixstr marker on every reference key.
    for (auto& kv : as_bin) {
        kv.first[0] = std::byte{0xc4};
        kv.first.insert(kv.first.begin() + 1, static_cast<std::byte>(kv.first.size() - 1));
    }
    EXPECT_EQ(outcome(map(as_bin)), kDepth);
}

// Snapshot rows may be five- or four-element arrays, maps keyed by name in any order, or maps
// keyed by position 0 to 4 in fixint, uint 8 or uint 64. A four-element row and a map row without
// exchange both get the empty exchange, and unknown keys in a row map are skipped. fixint 1 names
// bids by position, after symbol at 0. The last case shows that a row keeps its own side, even
// 'ask' inside bids.
TEST(RelayDecode, SnapshotRows) {
    const Bytes map_row = map({{str("side"), str("bid")},
                               {str("price"), f64(410.5)},
                               {str("position"), uint(0)},
                               {str("exchange"), str("ARCA")},
                               {str("size"), uint(100)}});
    const Bytes int_key_row = map({{fixint(0), uint(0)},
                                   {u8(1), str("bid")},
                                   {u64(2), f64(410.5)},
                                   {fixint(3), uint(100)},
                                   {fixint(4), str("ARCA")}});
    const Bytes second = row(1, "bid", 410.25, 200, "");
    // Four elements, with the exchange left out.
    const Bytes four = array({uint(1), str("bid"), f64(410.25), uint(200)});
    // Lacks the exchange and adds an unknown name key and an integer key 9, past the row's five
    // fields.
    const Bytes extra_key = map({{str("position"), uint(1)},
                                 {str("side"), str("bid")},
                                 {str("note"), map({{str("x"), array({nil()})}})},
                                 {fixint(9), nil()},
                                 {str("price"), f64(410.25)},
                                 {str("size"), uint(200)}});
    const std::string two_rows = kSnapshot;
    check_cases({
        {"map row", map(with_rows({map_row, second})), two_rows},
        {"map row with integer keys", map(with_rows({int_key_row, second})), two_rows},
        {"4-element row, exchange empty", map(with_rows({row(0, "bid", 410.5, 100, "ARCA"), four})), two_rows},
        {"map row with an extra key and no exchange", map(with_rows({row(0, "bid", 410.5, 100, "ARCA"), extra_key})),
         two_rows},
        {"bids given by index key", map(rekey(snapshot_entries(), "bids", fixint(1))), kSnapshot},
        {"row side is the row's own", map(with_rows({row(0, "ask", 1, 1, "")})),
         "seq=9 snapshot MSFT bids=[(0 ask 1 1 '')] asks=[(0 ask 410.75 300 'EDGX')]"},
    });
}

// price_of decodes the reference depth message with the given price and returns it, or 0.0 after a
// failed expectation. Integers become the nearest double: 2^64 - 1 rounds up to 2^64. 2^53 + 1 =
// 9007199254740993 lies halfway between 2^53 and 2^53 + 2 and rounds to the even 2^53. A float 32
// is widened exactly, and infinities and subnormals survive unchanged.
TEST(RelayDecode, ValueConversions) {
    const auto price_of = [](const Bytes& price) {
        const Bytes input = map(set(depth_entries(), "price", price));
        const auto r = decode_envelope(span_of(input));
        EXPECT_TRUE(r.ok()) << r.error();
        return r ? std::get<DepthMsg>(r->message).price : 0.0;
    };
    EXPECT_EQ(price_of(uint(100)), 100.0);
    EXPECT_EQ(price_of(negfix(-5)), -5.0);
    EXPECT_EQ(price_of(i64(std::numeric_limits<std::int64_t>::min())), -9223372036854775808.0);
    EXPECT_EQ(price_of(u64(std::numeric_limits<std::uint64_t>::max())), 18446744073709551616.0);
    EXPECT_EQ(price_of(u64(9007199254740993)), 9007199254740992.0);  // nearest double
    EXPECT_EQ(price_of(f32(0.1f)), static_cast<double>(0.1f));       // widened, not re-rounded
    EXPECT_EQ(price_of(f64(0.1)), 0.1);
    EXPECT_EQ(price_of(f64(std::numeric_limits<double>::infinity())), std::numeric_limits<double>::infinity());
    EXPECT_EQ(price_of(f32(-std::numeric_limits<float>::infinity())), -std::numeric_limits<double>::infinity());
    EXPECT_EQ(price_of(f64(std::numeric_limits<double>::denorm_min())), std::numeric_limits<double>::denorm_min());

    // The sign bit of a NaN is kept, from float 32 as from float 64.
    const double pos_nan = price_of(f32(std::numeric_limits<float>::quiet_NaN()));
    const double neg_nan = price_of(f32(-std::numeric_limits<float>::quiet_NaN()));
    EXPECT_TRUE(std::isnan(pos_nan));
    EXPECT_FALSE(std::signbit(pos_nan));
    EXPECT_TRUE(std::isnan(neg_nan));
    EXPECT_TRUE(std::signbit(neg_nan));
    EXPECT_TRUE(std::signbit(price_of(f64(-std::numeric_limits<double>::quiet_NaN()))));

    // Integer ranges: the ends are accepted in any integer encoding.
    const auto depth_with = [](std::string_view key, Bytes v) { return outcome(map(set(depth_entries(), key, v))); };
    // Each end of a range arrives in a different encoding: i32 min as int 32, i32 max for
    // operation as uint 64, i64 max as uint 64 and i64 min as int 64.
    EXPECT_EQ(depth_with("position", i32(std::numeric_limits<std::int32_t>::min())),
              "seq=7 depth AAPL pos=-2147483648 op=1 side=bid price=187.25 size=300 exch='NSDQ'");
    EXPECT_EQ(depth_with("operation", u64(2147483647)),
              "seq=7 depth AAPL pos=3 op=2147483647 side=bid price=187.25 size=300 exch='NSDQ'");
    EXPECT_EQ(depth_with("size", u64(9223372036854775807ull)),
              "seq=7 depth AAPL pos=3 op=1 side=bid price=187.25 size=9223372036854775807 exch='NSDQ'");
    EXPECT_EQ(depth_with("size", i64(std::numeric_limits<std::int64_t>::min())),
              "seq=7 depth AAPL pos=3 op=1 side=bid price=187.25 size=-9223372036854775808 exch='NSDQ'");
    // seq is unsigned 64-bit, so its largest value is accepted.
    EXPECT_EQ(outcome(map(set(depth_entries(), "seq", u64(std::numeric_limits<std::uint64_t>::max())))),
              "seq=18446744073709551615 depth AAPL pos=3 op=1 side=bid price=187.25 size=300 exch='NSDQ'");
    // Texts are copied as they are, multi-byte UTF-8 included.
    EXPECT_EQ(depth_with("exchange", str("M\xc3\xbcnchen \xf0\x9f\x93\x88")),
              "seq=7 depth AAPL pos=3 op=1 side=bid price=187.25 size=300 exch='M\xc3\xbcnchen \xf0\x9f\x93\x88'");
}

// The symbol is too long to live inside std::string, and the input is zeroed after decoding. The
// symbol still reads back, so the result holds its own copy and no view into the input.
TEST(RelayDecode, ResultOwnsItsTexts) {
    Bytes input = map(set(depth_entries(), "symbol", str("A-SYMBOL-LONGER-THAN-ANY-SMALL-STRING-BUFFER")));
    const auto r = decode_envelope(span_of(input));
    ASSERT_TRUE(r.ok()) << r.error();
    std::fill(input.begin(), input.end(), std::byte{0});
    EXPECT_EQ(std::get<DepthMsg>(r->message).symbol, "A-SYMBOL-LONGER-THAN-ANY-SMALL-STRING-BUFFER");
}

// =============================================================================================
// Failures, in the order the steps find them

TEST(RelayDecode, TopLevelFailures) {
    // Anything but a map at the top is refused with 'expected struct L2Envelope'. Input that ends
    // early fails with an IO error whose details are not compared: 0x89 announces nine entries
    // with none present, 0xa5 a five-byte string with two present, and 0xdf a map 32 count cut
    // after two of its four bytes. An empty map reports the missing seq. A reserved 0xc1 marker
    // fails anywhere, even deep under an unknown key, so skipping still reads every marker.
    check_cases({
        {"empty input", {}, err("IO error while reading marker: "), true},
        {"nil", nil(), err("invalid type: unit value, expected struct L2Envelope")},
        {"array", array({uint(1)}), err("invalid type: sequence, expected struct L2Envelope")},
        {"string", str("hi"), err("invalid type: string \"hi\", expected struct L2Envelope")},
        {"integer", uint(5), err("invalid type: integer `5`, expected struct L2Envelope")},
        {"boolean", boolean(false), err("invalid type: boolean `false`, expected struct L2Envelope")},
        {"bin", bin("x"), err("invalid type: byte array, expected struct L2Envelope")},
        {"ext", ext(5, "abcd"), err("invalid type: newtype struct, expected struct L2Envelope")},
        {"reserved marker", raw({0xc1}), err("wrong msgpack marker "), true},
        {"cut string", raw({0xa5, 'a', 'b'}), err("IO error while reading data: "), true},
        {"map with no entries", map_header(0), err("missing field `seq`")},
        {"map cut before an entry", raw({0x89}), err("IO error while reading marker: "), true},
        {"map cut inside a key", raw({0x81, 0xa3, 's'}), err("IO error while reading data: "), true},
        {"map 32 header cut", raw({0xdf, 0, 0}), err("IO error while reading data: "), true},
        {"reserved marker as a value", map(plus(depth_entries(), str("x"), raw({0xc1}))), err("wrong msgpack marker "),
         true},
        {"reserved marker as a key", map(plus(depth_entries(), raw({0xc1}), nil())), err("wrong msgpack marker "),
         true},
        {"reserved marker deep in a skipped value",
         map(plus(depth_entries(), str("x"), array({uint(1), array({raw({0xc1})})}))), err("wrong msgpack marker "),
         true},
    });
}

// Failures of seq and of keys that can never name a field. A second seq key is refused as a
// duplicate on the key itself, before its value is read. A missing seq is reported ahead of a
// missing type or a bad field. A non-integer seq fails with the type found and a negative one as
// out of range, while str, bin, array, map and ext give the marker error instead.
TEST(RelayDecode, EnvelopePassFailures) {
    const Entries base = depth_entries();
    // Adds a second seq key with an empty value, then a lone uint 64 marker with none of its eight
    // bytes, so that value is cut short.
    Bytes seq_twice_cut = map(plus(base, str("seq"), raw({})));
    append(seq_twice_cut, raw({0xcf}));  // the second "seq" has a value that is cut short
    check_cases({
        {"array key", map(plus(base, array({}), nil())), err("invalid type: sequence, expected field identifier")},
        {"map key", map(plus(base, map({}), nil())), err("invalid type: map, expected field identifier")},
        {"ext key", map(plus(base, ext(1, "k"), nil())),
         err("invalid type: newtype struct, expected field identifier")},
        {"seq twice with equal values", map(plus(base, str("seq"), uint(7))), err("duplicate field `seq`")},
        {"seq twice, second as bin key", map(plus(base, bin("seq"), uint(8))), err("duplicate field `seq`")},
        {"seq twice, found before its value is read", seq_twice_cut, err("duplicate field `seq`")},
        {"no seq", map(drop(base, {"seq"})), err("missing field `seq`")},
        {"no seq, no type and a bad field", map(set(drop(base, {"seq", "type"}), "price", nil())),
         err("missing field `seq`")},
        {"no seq and a key that names nothing", map(plus(drop(base, {"seq"}), nil(), nil())),
         err("missing field `seq`")},
        {"seq negative", map(set(base, "seq", negfix(-1))), err("invalid value: integer `-1`, expected u64")},
        {"seq int 64 min", map(set(base, "seq", i64(std::numeric_limits<std::int64_t>::min()))),
         err("invalid value: integer `-9223372036854775808`, expected u64")},
        {"seq float", map(set(base, "seq", f64(1.0))), err("invalid type: floating point `1.0`, expected u64")},
        {"seq float 32", map(set(base, "seq", f32(2.5f))), err("invalid type: floating point `2.5`, expected u64")},
        {"seq nil", map(set(base, "seq", nil())), err("invalid type: unit value, expected u64")},
        {"seq boolean", map(set(base, "seq", boolean(true))), err("invalid type: boolean `true`, expected u64")},
        {"seq str", map(set(base, "seq", str("7"))), err("wrong msgpack marker "), true},
        {"seq bin", map(set(base, "seq", bin("7"))), err("wrong msgpack marker "), true},
        {"seq array", map(set(base, "seq", array({uint(7)}))), err("wrong msgpack marker "), true},
        {"seq map", map(set(base, "seq", map({}))), err("wrong msgpack marker "), true},
        {"seq ext", map(set(base, "seq", ext(0, "\x07"))), err("wrong msgpack marker "), true},
        // A bad seq ends decoding before later entries are looked at...
        {"seq bad before a cut entry", cat({map_header(2), str("seq"), nil(), str("x"), raw({0xd9, 9})}),
         err("invalid type: unit value, expected u64")},
        // ...and a held-back entry that is cut short ends it before "seq" is missed.
        {"cut entry before missing seq", cat({map_header(2), str("type"), str("depth"), str("x"), raw({0xd9, 9, 'a'})}),
         err("IO error while reading data: "), true},
    });
}

// Failures of type, reached only once seq is fine. A missing type is reported ahead of bad fields
// and invalid keys. A second type key is refused as a duplicate whatever its value, but a first
// type that names no kind fails before the second is reached. An index must be below 7 and written
// as a positive fixint, uint 8 or uint 64; int 8, uint 16 and uint 32 are refused even when the
// index is valid. Names that are not UTF-8 show U+FFFD for each bad sequence, so the cut E2 82
// becomes one replacement character.
TEST(RelayDecode, KindPassFailures) {
    const Entries base = depth_entries();
    check_cases({
        {"no type", map(drop(base, {"type"})), err("missing field `type`")},
        {"no type and a bad field", map(set(drop(base, {"type"}), "position", str("x"))), err("missing field `type`")},
        {"no type and an invalid key", map(plus(drop(base, {"type"}), nil(), nil())), err("missing field `type`")},
        {"type twice", map(plus(base, str("type"), str("depth"))), err("duplicate field `type`")},
        {"type twice, second as bin key with a bad value", map(plus(base, bin("type"), nil())),
         err("duplicate field `type`")},
        {"first type bad, then a second", map(plus(set(base, "type", str("nope")), str("type"), str("depth"))),
         err("unknown variant `nope`" + kVariants)},
        {"type 7", map(set(base, "type", fixint(7))),
         err("invalid value: integer `7`, expected variant index 0 <= i < 7")},
        {"type uint 8 200", map(set(base, "type", u8(200))),
         err("invalid value: integer `200`, expected variant index 0 <= i < 7")},
        {"type uint 64 max", map(set(base, "type", u64(std::numeric_limits<std::uint64_t>::max()))),
         err("invalid value: integer `18446744073709551615`, expected variant index 0 <= i < 7")},
        {"type with wrong case", map(set(base, "type", str("Depth"))), err("unknown variant `Depth`" + kVariants)},
        {"type empty", map(set(base, "type", str(""))), err("unknown variant ``" + kVariants)},
        {"type bin, not UTF-8", map(set(base, "type", bin("de\xffpth"))),
         err("unknown variant `de\xef\xbf\xbdpth`" + kVariants)},
        {"type str, not UTF-8", map(set(base, "type", str("\xe2\x82"))),
         err("unknown variant `\xef\xbf\xbd`" + kVariants)},
        {"type negative fixint", map(set(base, "type", negfix(-1))),
         err("invalid type: integer `-1`, expected variant identifier")},
        {"type int 8 holding 1", map(set(base, "type", i8(1))),
         err("invalid type: integer `1`, expected variant identifier")},
        {"type uint 16 holding 1", map(set(base, "type", u16(1))),
         err("invalid type: integer `1`, expected variant identifier")},
        {"type uint 32 holding 4", map(set(base, "type", u32(4))),
         err("invalid type: integer `4`, expected variant identifier")},
        {"type nil", map(set(base, "type", nil())), err("invalid type: unit value, expected variant identifier")},
        {"type float", map(set(base, "type", f64(0.0))),
         err("invalid type: floating point `0.0`, expected variant identifier")},
        {"type array", map(set(base, "type", array({str("depth")}))),
         err("invalid type: sequence, expected variant identifier")},
        {"type map", map(set(base, "type", map({}))), err("invalid type: map, expected variant identifier")},
        {"bad type before a bad field", map(set(set(base, "type", str("nope")), "symbol", nil())),
         err("unknown variant `nope`" + kVariants)},
    });
}

// Failures of the kind's own fields. A field given twice is a duplicate by name, by position or
// both, found on the key before its value. Missing fields come only after every value is read, the
// first in field order. A bad value is reported in map order: with side and size both nil, side
// comes first in depth_entries(), so its text error wins. Integer keys are only fixint, uint 8 or
// uint 64, and other widths are refused even when they would name a missing field.
TEST(RelayDecode, FieldPassFailures) {
    const Entries base = depth_entries();
    check_cases({
        {"field twice", map(plus(base, str("price"), f64(1))), err("duplicate field `price`")},
        {"exchange twice", map(plus(base, str("exchange"), str("NSDQ"))), err("duplicate field `exchange`")},
        {"field twice by name and by index", map(plus(base, fixint(0), str("AAPL"))), err("duplicate field `symbol`")},
        {"field twice, found before its value is read", map(plus(base, str("size"), nil())),
         err("duplicate field `size`")},
        {"indicator twice",
         map({{str("seq"), uint(1)}, {str("type"), str("luld")}, {str("indicator"), nil()}, {str("indicator"), nil()}}),
         err("duplicate field `indicator`")},
        {"missing fields reported in field order", map(drop(base, {"size", "side", "symbol"})),
         err("missing field `symbol`")},
        {"missing field", map(drop(base, {"size"})), err("missing field `size`")},
        {"first failure in map order wins", map(set(set(base, "size", nil()), "side", nil())),
         err("invalid type: unit value, expected a string")},
        {"bad value before a missing field", map(set(drop(base, {"symbol"}), "size", nil())),
         err("invalid type: unit value, expected i64")},
        // Keys that cannot name a field.
        {"nil key", map(plus(base, nil(), uint(1))), err("invalid type: unit value, expected field identifier")},
        {"boolean key", map(plus(base, boolean(true), uint(1))),
         err("invalid type: boolean `true`, expected field identifier")},
        {"float key", map(plus(base, f32(1.5f), uint(1))),
         err("invalid type: floating point `1.5`, expected field identifier")},
        {"negative fixint key", map(plus(base, negfix(-1), uint(1))),
         err("invalid type: integer `-1`, expected field identifier")},
        {"int 8 key holding 0", map(plus(base, i8(0), uint(1))),
         err("invalid type: integer `0`, expected field identifier")},
        {"uint 16 key 300", map(plus(base, u16(300), uint(1))),
         err("invalid type: integer `300`, expected field identifier")},
        {"uint 16 key holding 0", map(plus(drop(base, {"symbol"}), u16(0), str("AAPL"))),
         err("invalid type: integer `0`, expected field identifier")},
        {"uint 32 key holding 2", map(plus(base, u32(2), uint(1))),
         err("invalid type: integer `2`, expected field identifier")},
    });
}

// Value rules by target type. i32 and i64 take an integer in range in any encoding but no float,
// even 1.0 or 300.0. f64 takes only integers and floats. Texts take str or bin holding valid
// UTF-8, so a surrogate, an overlong form and code points above U+10FFFF fail as 'invalid value:
// byte array', in the optional indicator too. A list of rows must be an array.
TEST(RelayDecode, ValueRuleFailures) {
    // The reference depth message with one value replaced.
    const auto with = [](std::string_view key, Bytes value) {
        return map(set(depth_entries(), key, std::move(value)));
    };
    // A luld message whose indicator is the given value.
    const auto luld = [](Bytes indicator) {
        return map({{str("seq"), uint(1)},
                    {str("type"), str("luld")},
                    {str("symbol"), str("X")},
                    {str("limit_up"), f64(1)},
                    {str("limit_down"), f64(1)},
                    {str("indicator"), std::move(indicator)}});
    };
    // The reference snapshot with the bids value replaced.
    const auto bids = [](Bytes value) { return map(set(snapshot_entries(), "bids", std::move(value))); };
    check_cases({
        // signed 32-bit
        {"i32 from float 1.0", with("position", f64(1.0)), err("invalid type: floating point `1.0`, expected i32")},
        {"i32 above range", with("position", u32(2147483648)),
         err("invalid value: integer `2147483648`, expected i32")},
        {"i32 below range", with("operation", i64(-2147483649)),
         err("invalid value: integer `-2147483649`, expected i32")},
        {"i32 from uint 64 max", with("position", u64(std::numeric_limits<std::uint64_t>::max())),
         err("invalid value: integer `18446744073709551615`, expected i32")},
        {"i32 from str", with("position", str("3")), err("invalid type: string \"3\", expected i32")},
        {"i32 from boolean", with("operation", boolean(true)), err("invalid type: boolean `true`, expected i32")},
        {"i32 from nil", with("operation", nil()), err("invalid type: unit value, expected i32")},
        // signed 64-bit
        {"i64 above range", with("size", u64(std::numeric_limits<std::uint64_t>::max())),
         err("invalid value: integer `18446744073709551615`, expected i64")},
        {"i64 just above range", with("size", u64(9223372036854775808ull)),
         err("invalid value: integer `9223372036854775808`, expected i64")},
        {"i64 from float", with("size", f64(300)), err("invalid type: floating point `300.0`, expected i64")},
        {"i64 from bin", with("size", bin("300")), err("invalid type: byte array, expected i64")},
        {"i64 from map", with("size", map({})), err("invalid type: map, expected i64")},
        // 64-bit float
        {"f64 from str", with("price", str("1.5")), err("invalid type: string \"1.5\", expected f64")},
        {"f64 from nil", with("price", nil()), err("invalid type: unit value, expected f64")},
        {"f64 from array", with("price", array({f64(1)})), err("invalid type: sequence, expected f64")},
        {"f64 from ext", with("price", ext(1, "12345678")), err("invalid type: newtype struct, expected f64")},
        {"f64 from boolean", with("price", boolean(false)), err("invalid type: boolean `false`, expected f64")},
        // text
        {"text from nil", with("exchange", nil()), err("invalid type: unit value, expected a string")},
        {"text from integer", with("symbol", uint(5)), err("invalid type: integer `5`, expected a string")},
        {"text from negative", with("symbol", i16(-300)), err("invalid type: integer `-300`, expected a string")},
        {"text from float", with("side", f64(0.5)), err("invalid type: floating point `0.5`, expected a string")},
        {"text from array", with("side", array({})), err("invalid type: sequence, expected a string")},
        {"text not UTF-8 (str)", with("symbol", str("AA\xffPL")), err("invalid value: byte array, expected a string")},
        {"text not UTF-8 (bin)", with("side", bin("\xc3")), err("invalid value: byte array, expected a string")},
        {"text with a surrogate", with("symbol", str("\xed\xa0\x80")),
         err("invalid value: byte array, expected a string")},
        {"text with an overlong form", with("symbol", str("\xc0\xaf")),
         err("invalid value: byte array, expected a string")},
        {"text above U+10FFFF", with("symbol", str("\xf4\x90\x80\x80")),
         err("invalid value: byte array, expected a string")},
        {"optional text from integer", luld(uint(5)), err("invalid type: integer `5`, expected a string")},
        {"optional text not UTF-8", luld(bin("\x80")), err("invalid value: byte array, expected a string")},
        // list of rows
        {"rows from nil", bids(nil()), err("invalid type: unit value, expected a sequence")},
        {"rows from map", bids(map({})), err("invalid type: map, expected a sequence")},
        {"rows from str", bids(str("x")), err("invalid type: string \"x\", expected a sequence")},
        {"rows from bin", bids(bin("x")), err("invalid type: byte array, expected a sequence")},
    });
}

// A row that is neither array nor map is refused as not a struct. An array of fewer than four
// elements fails with the struct length message, and one of more than five with the sequence
// length message. Elements are decoded as they are read, so a bad element is reported before a
// wrong length. Map rows follow the key, duplicate and missing-field rules of messages, the first
// missing field being position. A bad second row, or a bad row in asks, fails the whole message.
TEST(RelayDecode, SnapshotRowFailures) {
    // rows puts the given rows into the bids; fields turns the entries into a single map row.
    const auto rows = [](std::vector<Bytes> r) { return map(with_rows(std::move(r))); };
    const auto fields = [](Entries e) { return map(with_rows({map(e)})); };
    // A map row with all five fields, edited by each map-row case.
    const Entries full{{str("position"), uint(0)},
                       {str("side"), str("bid")},
                       {str("price"), f64(1)},
                       {str("size"), uint(1)},
                       {str("exchange"), str("X")}};
    check_cases({
        {"row nil", rows({nil()}), err("invalid type: unit value, expected struct SnapshotEntry")},
        {"row integer", rows({uint(5)}), err("invalid type: integer `5`, expected struct SnapshotEntry")},
        {"row str", rows({str("x")}), err("invalid type: string \"x\", expected struct SnapshotEntry")},
        {"row ext", rows({ext(1, "x")}), err("invalid type: newtype struct, expected struct SnapshotEntry")},
        {"row of 0", rows({array({})}), err("invalid length 0, expected struct SnapshotEntry with 5 elements")},
        {"row of 1", rows({array({uint(0)})}), err("invalid length 1, expected struct SnapshotEntry with 5 elements")},
        {"row of 2", rows({array({uint(0), str("bid")})}),
         err("invalid length 2, expected struct SnapshotEntry with 5 elements")},
        {"row of 3", rows({array({uint(0), str("bid"), f64(1)})}),
         err("invalid length 3, expected struct SnapshotEntry with 5 elements")},
        {"short row with a bad element", rows({array({uint(0), nil()})}),
         err("invalid type: unit value, expected a string")},
        {"row of 6", rows({array({uint(0), str("bid"), f64(1), uint(1), str("X"), nil()})}),
         err("invalid length 6, expected 5 elements in sequence")},
        {"row of 6 with a bad fifth element", rows({array({uint(0), str("bid"), f64(1), uint(1), nil(), nil()})}),
         err("invalid type: unit value, expected a string")},
        {"row element of the wrong type", rows({array({f64(1.0), str("bid"), f64(1), uint(1)})}),
         err("invalid type: floating point `1.0`, expected i32")},
        {"row size out of range", rows({array({uint(0), str("bid"), f64(1), u64(1ull << 63)})}),
         err("invalid value: integer `9223372036854775808`, expected i64")},
        {"bad second row", rows({row(0, "bid", 1, 1, ""), array({uint(0)})}),
         err("invalid length 1, expected struct SnapshotEntry with 5 elements")},
        {"bad row in asks", map(set(snapshot_entries(), "asks", array({nil()}))),
         err("invalid type: unit value, expected struct SnapshotEntry")},
        {"map row missing price", fields(drop(full, {"price"})), err("missing field `price`")},
        {"map row missing all", fields({}), err("missing field `position`")},
        {"map row field twice", fields(plus(full, str("side"), str("ask"))), err("duplicate field `side`")},
        {"map row field twice by index", fields(plus(full, fixint(4), str("Y"))), err("duplicate field `exchange`")},
        {"map row nil key", fields(plus(full, nil(), nil())),
         err("invalid type: unit value, expected field identifier")},
        {"map row array key", fields(plus(full, array({}), nil())),
         err("invalid type: sequence, expected field identifier")},
        {"map row map key", fields(plus(full, map({}), nil())), err("invalid type: map, expected field identifier")},
        {"map row ext key", fields(plus(full, ext(2, "k"), nil())),
         err("invalid type: newtype struct, expected field identifier")},
        {"map row uint 16 key", fields(plus(full, u16(1), nil())),
         err("invalid type: integer `1`, expected field identifier")},
        {"map row bad value", fields(set(full, "price", str("1"))), err("invalid type: string \"1\", expected f64")},
        {"map row exchange nil", fields(set(full, "exchange", nil())),
         err("invalid type: unit value, expected a string")},
    });
}

// How values found are shown, through a field that refuses them.
TEST(RelayDecode, ShowsTheValueFound) {
    // Puts the value in position, an i32 field that refuses every value below. The error is cut
    // down to the description between 'invalid type: ' and ', expected i32', and any other text
    // comes back marked unexpected.
    const auto shown = [](Bytes value) {
        const std::string text = outcome(map(set(depth_entries(), "position", std::move(value))));
        const std::string head = "error: invalid type: ";
        const std::string tail = ", expected i32";
        // rfind from position 0 can only match at the start, so it tests for the prefix; the size
        // check keeps the substr in range.
        if (text.rfind(head, 0) != 0 || text.size() < head.size() + tail.size()) return "unexpected: " + text;
        return text.substr(head.size(), text.size() - head.size() - tail.size());
    };
    const struct {
        Bytes value;
        std::string shown;
    } cases[] = {
        {f64(1.0), "floating point `1.0`"},
        {f64(-0.0), "floating point `-0.0`"},
        {f64(0.1), "floating point `0.1`"},
        {f64(-2.5), "floating point `-2.5`"},
        {f64(123456.789), "floating point `123456.789`"},
        {f64(1e20), "floating point `100000000000000000000.0`"},
        {f64(1e23), "floating point `100000000000000000000000.0`"},
        {f64(1.5e-7), "floating point `0.00000015`"},
        {f64(std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`"},
        {f64(-std::numeric_limits<double>::quiet_NaN()), "floating point `NaN`"},
        {f64(std::numeric_limits<double>::infinity()), "floating point `inf`"},
        {f64(-std::numeric_limits<double>::infinity()), "floating point `-inf`"},
        {f64(std::numeric_limits<double>::max()), "floating point `17976931348623157" + std::string(292, '0') + ".0`"},
        {f64(5e-324), "floating point `0." + std::string(323, '0') + "5`"},
        {f32(0.1f), "floating point `0.10000000149011612`"},
        {f32(16777216.0f), "floating point `16777216.0`"},
        {nil(), "unit value"},
        {boolean(false), "boolean `false`"},
        {str(""), "string \"\""},
        {str("a\"b\\c"), "string \"a\\\"b\\\\c\""},
        {str("\n\r\t"), "string \"\\n\\r\\t\""},
        {str(std::string_view("\0\x01\x1f\x7f\xc2\x85", 6)), "string \"\\0\\u{1}\\u{1f}\\u{7f}\\u{85}\""},
        {str("caf\xc3\xa9 \xe2\x82\xac"), "string \"caf\xc3\xa9 \xe2\x82\xac\""},
        {str("a\xe2\x80\x8b"), "string \"a\\u{200b}\""},
        {str("x\xff"), "byte array"},
        {bin("x"), "byte array"},
        {array({}), "sequence"},
        {map({}), "map"},
        {ext(-1, "abcd"), "newtype struct"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shown(c.value), c.shown);
    }
}

// =============================================================================================
// Limits

// `levels` arrays, one inside the other.
Bytes nested_arrays(int levels, Bytes innermost = array({})) {
    Bytes out;
    // levels - 1 one-element array headers (0x91) wrap the innermost value, so with the default
    // empty array the result is levels arrays deep: nested_arrays(3) is 91 91 90.
    for (int i = 1; i < levels; ++i) append(out, raw({0x91}));
    append(out, innermost);
    return out;
}
Bytes nested_maps(int levels) {
    Bytes out;
    // Each level is a one-entry map (0x81) keyed "k", and the innermost is an empty map, so the
    // result is levels maps deep.
    for (int i = 1; i < levels; ++i) append(out, cat({raw({0x81}), str("k")}));
    append(out, map({}));
    return out;
}

// Up to 1023 levels decode, and level 1024 fails with 'depth limit exceeded'. A value under an
// unknown key starts at level 2, so nested_arrays(1022) reaches 1023 and nested_arrays(1023)
// reaches 1024. An ext value counts as a level of its own. Under a map row the values start at
// level 4, so nested_arrays(1020) reaches 1023. The depth error beats the missing seq, and a
// too-deep key is refused as a key instead.
TEST(RelayDecode, NestingLimit) {
    const Entries base = depth_entries();
    // The reference depth message with one more entry, under an unknown key, which is skipped.
    const auto skipped = [&](Bytes v) { return map(plus(base, str("extra"), std::move(v))); };
    // The top-level map is level 1: a value under a key opens level 2.
    const auto in_row = [](Bytes v) {  // the row map is level 3, its values open level 4
        return map(with_rows({map({{str("position"), uint(0)},
                                   {str("side"), str("bid")},
                                   {str("price"), f64(410.5)},
                                   {str("size"), uint(100)},
                                   {str("exchange"), str("ARCA")},
                                   {str("deep"), std::move(v)}}),
                              row(1, "bid", 410.25, 200, "")}));
    };
    check_cases({
        {"1023 levels of arrays", skipped(nested_arrays(1022)), kDepth},
        {"1024 levels of arrays", skipped(nested_arrays(1023)), err("depth limit exceeded")},
        {"1023 levels of maps", skipped(nested_maps(1022)), kDepth},
        {"1024 levels of maps", skipped(nested_maps(1023)), err("depth limit exceeded")},
        {"ext on level 1023", skipped(nested_arrays(1021, array({ext(1, "x")}))), kDepth},
        {"ext on level 1024", skipped(nested_arrays(1022, array({ext(1, "x")}))), err("depth limit exceeded")},
        {"1023 levels under a row", in_row(nested_arrays(1020)), kSnapshot},
        {"1024 levels under a row", in_row(nested_arrays(1021)), err("depth limit exceeded")},
        {"too deep before missing seq", map({{str("x"), nested_arrays(1023)}}), err("depth limit exceeded")},
        {"too deep as a key stays a key error", map(plus(base, nested_arrays(1030), nil())),
         err("invalid type: sequence, expected field identifier")},
    });
}

// Each header declares 2^32 - 1 entries, rows or bytes while only a few follow, so every case must
// end in an IO error when the input runs out. No single allocation during the cases may exceed 1
// MiB, so nothing is reserved at the declared size. be(marker, value, 4) writes the marker and a
// big-endian 32-bit count: 0xdf map 32, 0xdd array 32, 0xdb str 32, 0xc6 bin 32, 0xc9 ext 32
// followed by its type byte.
TEST(RelayDecode, HugeDeclaredCountsFailFastWithoutReserving) {
    const Entries base = depth_entries();
    const std::vector<Case> cases{
        {"map 32 with 4 billion entries", cat({be(0xdf, 0xffffffff, 4), str("seq"), uint(1)}),
         err("IO error while reading marker: "), true},
        {"array 32 under an unknown key", map(plus(base, str("x"), be(0xdd, 0xffffffff, 4))),
         err("IO error while reading marker: "), true},
        {"map 32 under an unknown key", map(plus(base, str("x"), be(0xdf, 0xffffffff, 4))),
         err("IO error while reading marker: "), true},
        {"bids with 4 billion rows",
         map(set(snapshot_entries(), "bids", cat({be(0xdd, 0xffffffff, 4), row(0, "b", 1, 1, "")}))),
         err("IO error while reading marker: "), true},
        {"str 32 of 4 GiB", map(set(base, "symbol", be(0xdb, 0xffffffff, 4))), err("IO error while reading data: "),
         true},
        {"bin 32 of 4 GiB", map(set(base, "symbol", be(0xc6, 0xffffffff, 4))), err("IO error while reading data: "),
         true},
        {"ext 32 of 4 GiB", map(plus(base, str("x"), cat({be(0xc9, 0xffffffff, 4), raw({1})}))),
         err("IO error while reading data: "), true},
        {"row map 32", map(with_rows({be(0xdf, 0xffffffff, 4)})), err("IO error while reading marker: "), true},
    };
    // Counts from here through every case, the test framework's own allocations included.
    AllocationWatch watch;
    check_cases(cases);
    // Counting stops before the expectation so that its own allocations are not measured.
    g_watch = false;
    EXPECT_LE(watch.largest(), std::size_t{1} << 20);
}

TEST(RelayDecode, LongSnapshotListsReserveAtMostOneMebibyteAhead) {
    // More rows than fit in 1 MiB, all present: the reservation from the declared count is
    // capped, and the list grows past it as the rows are read.
    constexpr std::size_t n = 20000;
    // The header declares n = 20000 rows and all of them follow, so the declared count is true.
    Bytes rows = array_header(n);
    for (std::size_t i = 0; i < n; ++i) append(rows, row(static_cast<int>(i), "bid", 1.5, 7, ""));
    const Bytes input = map(set(snapshot_entries(), "bids", rows));

    std::size_t first_large = 0;
    // Declared outside the watched scope so the result outlives the watch and is checked with
    // counting off.
    Result<L2Envelope> r = make_error("not run");
    {
        AllocationWatch watch;
        r = decode_envelope(span_of(input));
        // The first allocation above 64 KiB during the decode, or 0 if none came.
        first_large = watch.first_large();
    }
    ASSERT_TRUE(r.ok()) << r.error();
    const auto& bids = std::get<SnapshotMsg>(r->message).bids;
    ASSERT_EQ(bids.size(), n);
    // The last row shows that all rows were read, in order.
    EXPECT_EQ(show(bids.back()), "(19999 bid 1.5 7 '')");
    // A large allocation must happen, and the first one must stay within 1 MiB: the reservation
    // from the declared count is capped, and the growth comes afterwards.
    EXPECT_GT(first_large, 0u);
    EXPECT_LE(first_large, std::size_t{1} << 20);
}

// Decoding the reference depth message must make no heap allocation at all.
TEST(RelayDecode, DepthMessageWithShortTextsDoesNotAllocate) {
    const Bytes input = map(depth_entries());  // all texts short enough to live in place
    std::size_t count = 0;
    {
        AllocationWatch watch;
        const auto r = decode_envelope(span_of(input));
        count = watch.count();
        // Asserted inside the scope; the watch ends through its destructor either way.
        ASSERT_TRUE(r.ok());
    }
    EXPECT_EQ(count, 0u);
}

TEST(RelayDecode, ManyUnknownKeys) {
    // More held-back entries than fit in place: the list moves to the heap and keeps its order.
    Entries e = drop(depth_entries(), {"exchange"});
    // A hundred unknown keys between the known fields and the exchange.
    for (int i = 0; i < 100; ++i) e.emplace_back(str("k" + std::to_string(i)), uint(static_cast<std::uint64_t>(i)));
    e.emplace_back(str("exchange"), str("NSDQ"));
    EXPECT_EQ(outcome(map(e)), kDepth);
    // fixint 6 names exchange by position, so the duplicate is still found after the hundred
    // entries.
    e.emplace_back(fixint(6), str("again"));
    EXPECT_EQ(outcome(map(e)), err("duplicate field `exchange`"));
}

// Every proper prefix of each message, from empty up to one byte short, must fail with an IO
// error, never decoding and never failing some other way. The messages cover a depth message, a
// snapshot, a map row with float 32 and int 64 values, and a skipped map with a bin key, an ext
// value and a uint 16 key.
TEST(RelayDecode, EveryCutShortMessageFailsWithAnIoError) {
    const std::vector<Bytes> messages{
        map(depth_entries()),
        map(snapshot_entries()),
        map(with_rows({map(
            {{str("position"), uint(0)}, {str("side"), str("bid")}, {str("price"), f32(1)}, {str("size"), i64(5)}})})),
        map(plus(depth_entries(), str("x"),
                 map({{bin("k"), ext(3, "abcdefghij")}, {u16(9), array({u64(1), i32(-1)})}}))),
    };
    for (const auto& m : messages) {
        for (std::size_t len = 0; len < m.size(); ++len) {
            const Bytes cut(m.begin(), m.begin() + static_cast<std::ptrdiff_t>(len));
            const std::string got = outcome(cut);
            EXPECT_EQ(got.rfind("error: IO error while reading ", 0), 0u) << "length " << len << ": " << got;
        }
    }
}

// =============================================================================================
// Differential check against an independent MessagePack parser (nlohmann::json): whenever both
// accept an input, the decoded fields must agree.

using nlohmann::json;

// The oracle's value may be a string or a binary; a missing key stands for the absent text, which
// every caller gives as empty. Any other oracle type, or a different text, adds an issue.
void expect_text(const json& j, const char* key, const std::string& got, std::string_view absent,
                 std::vector<std::string>& issues) {
    std::string want(absent);
    if (j.contains(key)) {
        const json& v = j.at(key);
        if (v.is_string()) {
            want = v.get<std::string>();
        } else if (v.is_binary()) {
            const auto& b = v.get_binary();
            want.assign(b.begin(), b.end());
        } else {
            issues.push_back(std::string(key) + ": not text in the oracle");
            return;
        }
    }
    if (want != got) issues.push_back(std::string(key) + ": '" + got + "' vs '" + want + "'");
}

// The oracle may hold an integer as unsigned or as signed, so each is compared in its own domain;
// the got >= 0 test keeps a negative value from wrapping into a match.
template <typename Int>
void expect_int(const json& j, const char* key, Int got, std::vector<std::string>& issues) {
    if (!j.contains(key) || !j.at(key).is_number_integer()) {
        issues.push_back(std::string(key) + ": no integer in the oracle");
        return;
    }
    const json& v = j.at(key);
    const bool same = v.is_number_unsigned() ? got >= 0 && static_cast<std::uint64_t>(got) == v.get<std::uint64_t>()
                                             : static_cast<std::int64_t>(got) == v.get<std::int64_t>();
    if (!same) issues.push_back(std::string(key) + ": " + std::to_string(got) + " vs " + v.dump());
}

void expect_float(const json& j, const char* key, double got, std::vector<std::string>& issues) {
    if (!j.contains(key) || !j.at(key).is_number()) {
        issues.push_back(std::string(key) + ": no number in the oracle");
        return;
    }
    const json& v = j.at(key);
    const double want = v.is_number_float()      ? v.get<double>()
                        : v.is_number_unsigned() ? static_cast<double>(v.get<std::uint64_t>())
                                                 : static_cast<double>(v.get<std::int64_t>());
    const bool same = (std::isnan(want) && std::isnan(got)) ||
                      std::bit_cast<std::uint64_t>(want) == std::bit_cast<std::uint64_t>(got);
    if (!same) issues.push_back(std::string(key) + ": " + num(got) + " vs " + num(want));
}

// An array row is turned into an object by position under the five names, ignoring elements past
// the fifth, so array and map rows take the same checks. A four-element row has no exchange, which
// counts as empty.
void expect_rows(const json& j, const char* key, const std::vector<SnapshotEntry>& got,
                 std::vector<std::string>& issues) {
    if (!j.contains(key) || !j.at(key).is_array() || j.at(key).size() != got.size()) {
        issues.push_back(std::string(key) + ": row count differs");
        return;
    }
    static constexpr const char* names[] = {"position", "side", "price", "size", "exchange"};
    for (std::size_t i = 0; i < got.size(); ++i) {
        const json& jr = j.at(key)[i];
        json obj = jr;
        if (jr.is_array()) {  // the same checks, by position
            obj = json::object();
            for (std::size_t k = 0; k < jr.size() && k < 5; ++k) obj[names[k]] = jr[k];
        }
        expect_int(obj, "position", got[i].position, issues);
        expect_text(obj, "side", got[i].side, "", issues);
        expect_float(obj, "price", got[i].price, issues);
        expect_int(obj, "size", got[i].size, issues);
        expect_text(obj, "exchange", got[i].exchange, "", issues);
    }
}

// Collects every disagreement between the decoded envelope and the oracle's object. seq must be a
// nonnegative integer in the oracle and must be equal. A string or binary type must equal the tag
// at the decoded index, and a numeric type must equal the index itself. Then the fields of the
// decoded kind are compared.
std::vector<std::string> compare_with_oracle(const L2Envelope& e, const json& j) {
    std::vector<std::string> issues;
    if (!j.at("seq").is_number_unsigned() &&
        !(j.at("seq").is_number_integer() && j.at("seq").get<std::int64_t>() >= 0)) {
        issues.push_back("seq: not an unsigned integer in the oracle");
    } else if (j.at("seq").get<std::uint64_t>() != e.seq) {
        issues.push_back("seq differs");
    }
    const json& type = j.at("type");
    // For a non-numeric type the decoded index stands in, so the index comparison below cannot
    // fire for it.
    const std::size_t kind = type.is_number() ? type.get<std::size_t>() : e.message.index();
    if (type.is_string() || type.is_binary()) {
        // Tags in variant index order.
        static constexpr std::string_view tags[] = {"depth",    "trade",        "rt_volume", "contract_info",
                                                    "snapshot", "depth_status", "luld"};
        std::string name;
        if (type.is_string()) {
            name = type.get<std::string>();
        } else {
            name.assign(type.get_binary().begin(), type.get_binary().end());
        }
        if (tags[e.message.index()] != name) issues.push_back("type differs");
    } else if (kind != e.message.index()) {
        issues.push_back("type index differs");
    }
    std::visit(
        [&](const auto& m) {
            using M = std::decay_t<decltype(m)>;
            expect_text(j, "symbol", m.symbol, "", issues);
            if constexpr (std::is_same_v<M, DepthMsg>) {
                expect_int(j, "position", m.position, issues);
                expect_int(j, "operation", m.operation, issues);
                expect_text(j, "side", m.side, "", issues);
                expect_float(j, "price", m.price, issues);
                expect_int(j, "size", m.size, issues);
                expect_text(j, "exchange", m.exchange, "", issues);
            } else if constexpr (std::is_same_v<M, TradeMsg>) {
                expect_text(j, "time", m.time, "", issues);
                expect_float(j, "price", m.price, issues);
                expect_int(j, "size", m.size, issues);
                expect_text(j, "exchange", m.exchange, "", issues);
            } else if constexpr (std::is_same_v<M, RtVolumeMsg>) {
                expect_float(j, "total_volume", m.total_volume, issues);
                expect_float(j, "vwap", m.vwap, issues);
            } else if constexpr (std::is_same_v<M, ContractInfoMsg>) {
                expect_text(j, "long_name", m.long_name, "", issues);
                expect_text(j, "industry", m.industry, "", issues);
                expect_text(j, "category", m.category, "", issues);
            } else if constexpr (std::is_same_v<M, SnapshotMsg>) {
                expect_rows(j, "bids", m.bids, issues);
                expect_rows(j, "asks", m.asks, issues);
            } else if constexpr (std::is_same_v<M, DepthStatusMsg>) {
                expect_text(j, "message", m.message, "", issues);
            } else {
                // The only alternative left here is LuldMsg.
                expect_float(j, "limit_up", m.limit_up, issues);
                expect_float(j, "limit_down", m.limit_down, issues);
                // A null indicator and no indicator both mean none, as in the decoder.
                const bool oracle_none = !j.contains("indicator") || j.at("indicator").is_null();
                if (oracle_none != !m.indicator.has_value()) {
                    issues.push_back("indicator presence differs");
                } else if (m.indicator) {
                    expect_text(j, "indicator", *m.indicator, "", issues);
                }
            }
        },
        e.message);
    return issues;
}

// Seeds for the differential test, each one accepted by both parsers. The JSON texts are written
// as MessagePack by the oracle itself. They cover every kind, a numeric type, a negative trade
// size, seq values needing wide integers, mixed row forms and a null indicator. The three built by
// hand add float 32, a bin text, int 8 and int 64 values and a uint 8 type index.
std::vector<Bytes> differential_seeds() {
    std::vector<Bytes> seeds;
    // Encoded by the oracle itself...
    const char* by_oracle[] = {
        R"({"seq": 7, "type": "depth", "symbol": "AAPL", "position": 3, "operation": 1, "side": "bid",
            "price": 187.25, "size": 300, "exchange": "NSDQ"})",
        R"({"seq": 8, "type": "trade", "symbol": "AAPL", "time": "09:30:00", "price": 187, "size": -5})",
        R"({"seq": 70000, "type": 2, "symbol": "AAPL", "total_volume": 1e9, "vwap": 187.1})",
        R"({"seq": 1, "type": "contract_info", "symbol": "AAPL", "long_name": "APPLE INC",
            "industry": "Tech", "category": "Computers", "extra": [1, 2, {"x": null}]})",
        R"({"seq": 2, "type": "snapshot", "symbol": "MSFT",
            "bids": [[0, "bid", 410.5, 100, "ARCA"], [1, "bid", 410, 200]],
            "asks": [{"position": 0, "side": "ask", "price": 411.0, "size": 7}]})",
        R"({"seq": 3, "type": "depth_status", "symbol": "MSFT", "message": "depth feed OK"})",
        R"({"seq": 4294967296, "type": "luld", "symbol": "TSLA", "limit_up": 250.5, "limit_down": 200,
            "indicator": null})",
        R"({"seq": 5, "type": "luld", "symbol": "TSLA", "limit_up": -1.5, "limit_down": 0, "indicator": "B"})",
    };
    for (const char* text : by_oracle) {
        // to_msgpack yields bytes as uint8 values, copied one by one into Bytes.
        const auto v = json::to_msgpack(json::parse(text));
        Bytes b;
        for (const auto c : v) b.push_back(static_cast<std::byte>(c));
        seeds.push_back(b);
    }
    // ...and by hand, with encodings the oracle never writes.
    seeds.push_back(map(set(set(set(depth_entries(), "price", f32(-0.5f)), "symbol", bin("IBM")), "size", i8(-3))));
    seeds.push_back(map(set(set(depth_entries(), "type", u8(0)), "position", i64(-7))));
    seeds.push_back(map(snapshot_entries()));
    return seeds;
}

// Every seed and 3000 mutants of each go to both parsers, and whatever both accept must decode to
// the same fields. A mutant gets one to three random edits: a random byte, a flipped bit, an
// inserted byte, a deleted byte or a cut at a random place. The generator has a fixed seed, so the
// same mutants are built on every run.
TEST(RelayDecode, AgreesWithAnIndependentParser) {
    std::mt19937 rng(20240611);
    std::size_t both_accepted = 0, mutants_both_accepted = 0;
    const auto check = [&](const Bytes& input, bool mutant) {
        const auto ours = decode_envelope(span_of(input));
        std::vector<std::uint8_t> bytes;
        for (const auto b : input) bytes.push_back(std::to_integer<std::uint8_t>(b));
        // Non-strict, so trailing bytes are allowed as they are by decode_envelope; with
        // exceptions off, a refusal comes back as a discarded value.
        const json j = json::from_msgpack(bytes, /*strict=*/false, /*allow_exceptions=*/false);
        // Inputs that either side refuses are not compared, since the two may refuse different
        // inputs.
        if (!ours || j.is_discarded()) return;
        ++both_accepted;
        if (mutant) ++mutants_both_accepted;
        const auto issues = compare_with_oracle(*ours, j);
        // The message after EXPECT_TRUE is built only when the expectation fails, so front() is
        // never called on an empty list.
        EXPECT_TRUE(issues.empty()) << "input " << ::testing::PrintToString(bytes) << ": " << issues.front();
    };
    const auto seeds = differential_seeds();
    for (const auto& seed : seeds) {
        check(seed, false);
        for (int round = 0; round < 3000; ++round) {
            Bytes m = seed;
            const int edits = 1 + static_cast<int>(rng() % 3);
            // Stops once a cut has emptied the buffer, since rng() % m.size() needs a nonzero
            // size.
            for (int e = 0; e < edits && !m.empty(); ++e) {
                const std::size_t at = rng() % m.size();
                switch (rng() % 5) {
                    case 0: m[at] = static_cast<std::byte>(rng() & 0xff); break;
                    case 1: m[at] ^= static_cast<std::byte>(1u << (rng() % 8)); break;
                    case 2:
                        m.insert(m.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::byte>(rng() & 0xff));
                        break;
                    case 3: m.erase(m.begin() + static_cast<std::ptrdiff_t>(at)); break;
                    // at is below the size, so this always shortens the mutant.
                    default: m.resize(at); break;
                }
            }
            check(m, true);
        }
    }
    // Each seed is counted once as accepted by both, and only mutants make up the rest.
    EXPECT_EQ(both_accepted - mutants_both_accepted, seeds.size());  // every seed is valid for both
    // Enough mutants are accepted by both for the field comparison to test something.
    EXPECT_GT(mutants_both_accepted, 500u);                          // and the mutants test something
}

}  // namespace
}  // namespace kestrin::relay
