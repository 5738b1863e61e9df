// The TWS API wire format: frames the client sends and messages it accepts, byte for byte
// against the worked examples of the protocol reference, plus the layouts of older servers
// and the conversions of the broker streams.
#include "kestrin/ibkr_wire.hpp"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "kestrin/ibkr.hpp"

namespace kestrin::ibkr {
namespace {

using namespace wire;
using ibkr::DepthRow;

// The reference's escaped byte notation: "\0" is one NUL, "\xHH" one byte, all else itself.
std::string ref(std::string_view s) {
    // Decodes the reference's escaped byte notation: "\0" becomes one NUL, "\xHH" becomes the byte
    // with those two hex digits, and every other character is copied as it is. The check for "\0"
    // comes first, so digits after it are never read as octal. For example, "\02\01100\0" becomes
    // NUL, '2', NUL, '1', '1', '0', '0', NUL.
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The "\0" escape is two characters long. The single ++i here plus the loop's own
        // increment skips both.
        if (s[i] == '\\' && i + 1 < s.size() && s[i + 1] == '0') {
            out.push_back('\0');
            ++i;
        } else if (s[i] == '\\' && i + 3 < s.size() && s[i + 1] == 'x') {
            out.push_back(static_cast<char>(std::stoi(std::string(s.substr(i + 2, 2)), nullptr, 16)));
            // Skips the 'x' and the two digits; the loop's increment then steps past the
            // backslash.
            i += 3;
        } else {
            out.push_back(s[i]);
        }
    }
    return out;
}

// Renders each byte as two lowercase hex digits and a space. Comparing these strings makes a
// failing EXPECT_EQ show every byte, including NULs and control bytes that would otherwise print
// as nothing.
std::string hex(std::string_view s) {
    std::string out;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        // Four chars hold the two digits, the space and snprintf's terminator.
        char b[4];
        std::snprintf(b, sizeof b, "%02x ", c);
        out += b;
    }
    return out;
}

// The contract used by all the frame tests below, so their expected bytes share one set of
// contract fields.
Contract aapl() { return stock_contract("AAPL"); }

// The frame under test is encoded when the case table is built. Only `expected` stays in the
// escaped notation until ref() decodes it.
struct OutCase {
    const char* name;
    std::string actual;
    const char* expected;  // reference notation
};

// Each frame starts with a 4-byte big-endian length of the body after it. START_API's 0x0b is the
// 11 bytes '7','1',NUL,'2',NUL,'1','1','0','0',NUL,NUL. The handshake is the exception: it puts
// "API\0" first, then a length of 9 for "v100..176".
TEST(IbkrWireOut, FramesMatchTheReferenceByteForByte) {
    const OutCase cases[] = {
        {"handshake", handshake_bytes(), R"(API\0\x00\x00\x00\x09v100..176)"},
        {"START_API", start_api(1100), R"(\x00\x00\x00\x0b71\02\01100\0\0)"},
        {"REQ_MKT_DEPTH", req_mkt_depth(176, 9000, aapl(), 10, true),
         R"(\x00\x00\x00\x2d10\05\09000\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\010\01\0\0)"},
        {"REQ_TICK_BY_TICK_DATA", req_tick_by_tick(176, 9001, aapl(), "AllLast", 0, false),
         R"(\x00\x00\x00\x3197\09001\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\0AllLast\00\00\0)"},
        {"REQ_MKT_DATA", req_mkt_data(176, 9002, aapl(), "233", false, false),
         R"(\x00\x00\x00\x321\011\09002\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\00\0233\00\00\0\0)"},
        {"REQ_CONTRACT_DATA", req_contract_data(176, 9003, aapl()),
         R"(\x00\x00\x00\x2b9\08\09003\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\00\0\0\0\0)"},
        {"CANCEL_MKT_DEPTH", cancel_mkt_depth(176, 9000, true), R"(\x00\x00\x00\x0c11\01\09000\01\0)"},
        {"CANCEL_TICK_BY_TICK_DATA", cancel_tick_by_tick(9001), R"(\x00\x00\x00\x0898\09001\0)"},
        {"CANCEL_MKT_DATA", cancel_mkt_data(9002), R"(\x00\x00\x00\x092\02\09002\0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both sides go through hex(), so a mismatch is reported at the byte where the two frames
        // part.
        EXPECT_EQ(hex(c.actual), hex(ref(c.expected)));
    }
}

// Older servers: the fields they do not know are left out.
TEST(IbkrWireOut, OlderServerVersionsOmitTheFieldsTheyLack) {
    // Each case encodes for an older server version, and the expected text is the body only. One
    // missing field changes the length prefix, so the prefix is left out of the comparison.
    const OutCase cases[] = {
        {"depth at 148: no primary exchange", req_mkt_depth(148, 7, aapl(), 5, true),
         R"(10\05\07\00\0AAPL\0STK\0\00\0\0\0SMART\0USD\0\0\05\01\0\0)"},
        {"depth at 100: no SMART flag", req_mkt_depth(100, 7, aapl(), 5, false),
         R"(10\05\07\00\0AAPL\0STK\0\00\0\0\0SMART\0USD\0\0\05\0\0)"},
        {"depth cancel at 145", cancel_mkt_depth(145, 7, false), R"(11\01\07\0)"},
        {"tick-by-tick at 139: no count or ignore-size", req_tick_by_tick(139, 8, aapl(), "AllLast", 0, false),
         R"(97\08\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\0AllLast\0)"},
        {"market data at 113: no regulatory snapshot", req_mkt_data(113, 9, aapl(), "233", false, false),
         R"(1\011\09\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\00\0233\00\0\0)"},
        {"contract data at 175: no issuer id", req_contract_data(175, 3, aapl()),
         R"(9\08\03\00\0AAPL\0STK\0\00\0\0\0SMART\0\0USD\0\0\00\0\0\0)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // substr(4) drops the length prefix before comparing, which matches the cases' prefix-free
        // expected bodies.
        EXPECT_EQ(hex(c.actual.substr(4)), hex(ref(c.expected)));
    }
}

// From the cases: printable ASCII passes, including a space and the empty symbol. Newline, NUL,
// tab, DEL (0x7f) and bytes above 0x7f are refused, and the error text names the invalid symbol.
TEST(IbkrWireOut, TextThatCannotBeSentIsRefusedBeforeEncoding) {
    struct Case {
        std::string symbol;
        bool ok;
    };
    const Case cases[] = {
        {"AAPL", true},
        {"BRK B", true},
        {"", true},
        {"AA\nPL", false},
        {std::string("AA\0PL", 5), false},
        {"A\x7f", false},
        {"SOCI\xc3\x89T\xc3\x89", false},
        {"\t", false},
    };
    for (const auto& c : cases) {
        // The trace shows the symbol in hex, because several cases hold bytes that would not
        // print.
        SCOPED_TRACE(hex(c.symbol));
        const auto st = check_contract(stock_contract(c.symbol));
        EXPECT_EQ(st.ok(), c.ok);
        if (!st.ok()) {
            EXPECT_NE(st.error().find("Invalid symbol in string"), std::string::npos);
        }
    }
}

// Turns a framed message into its NUL-separated fields, after skipping the 4-byte length prefix.
std::vector<std::string_view> fields_of(const std::string& framed) {
    return split_fields(std::string_view(framed).substr(4));
}

TEST(IbkrWireIn, MessagesOfTheReferenceDecode) {
    // A depth message with a market maker. Its fields are message type 13, a version, request id
    // 9000, position 0, "ARCA", operation 0, side 1, price, size 300 and one more field that is
    // not checked.
    const std::string l2 = ref(R"(\x00\x00\x00\x2213\01\09000\00\0ARCA\00\01\0187.41\0300\01\0)");
    auto row = decode_depth(fields_of(l2));
    ASSERT_TRUE(row.ok()) << row.error();
    EXPECT_EQ(row->position, 0);
    EXPECT_EQ(row->market_maker, std::optional<std::string>("ARCA"));
    EXPECT_EQ(row->operation, 0);
    EXPECT_EQ(row->side, 1);
    EXPECT_EQ(row->price, 187.41);
    EXPECT_EQ(row->size, std::optional<double>(300.0));
    // With server version 176, the request id is read as the third field.
    EXPECT_EQ(request_id_of(fields_of(l2), 176), std::optional<std::int64_t>(9000));

    // Message 12 is the depth layout without a market-maker field, so the decoded row leaves it
    // empty.
    const std::string depth12 = ref(R"(\x00\x00\x00\x1512\01\09000\03\01\00\0187.5\0200\0)");
    auto row12 = decode_depth(fields_of(depth12));
    ASSERT_TRUE(row12.ok()) << row12.error();
    EXPECT_EQ(row12->position, 3);
    EXPECT_EQ(row12->operation, 1);
    EXPECT_EQ(row12->side, 0);
    EXPECT_FALSE(row12->market_maker);

    const std::string tbt = ref(R"(\x00\x00\x00\x2a99\09001\02\01700000000\0187.42\0100\00\0NASDAQ\0\0)");
    // The result is an ok status around an optional trade. Tick type 2 gives a trade, so both
    // layers must hold a value.
    auto trade = decode_tick_by_tick(fields_of(tbt));
    ASSERT_TRUE(trade.ok() && *trade);
    EXPECT_EQ((*trade)->time, 1700000000);
    EXPECT_EQ((*trade)->price, 187.42);
    EXPECT_EQ((*trade)->size, std::optional<double>(100.0));
    EXPECT_EQ((*trade)->exchange, "NASDAQ");
    EXPECT_EQ(request_id_of(fields_of(tbt), 176), std::optional<std::int64_t>(9001));

    // The RTVolume value is one field of semicolon-separated parts; rt_volume_vwap takes the fifth
    // part.
    const std::string rtv =
        ref(R"(\x00\x00\x00\x3e46\06\09002\048\0187.42;1;1700000000123;523456;187.35012345;false\0)");
    auto str = decode_tick_string(fields_of(rtv));
    ASSERT_TRUE(str.ok());
    EXPECT_EQ(str->tick_type, 48);
    EXPECT_EQ(rt_volume_vwap(str->value), std::optional<double>(187.35012345));

    const std::string vol = ref(R"(\x00\x00\x00\x122\06\09002\08\0523456\0)");
    auto size = decode_tick_size(fields_of(vol));
    ASSERT_TRUE(size.ok());
    EXPECT_EQ(size->tick_type, 8);
    EXPECT_EQ(size->size, std::optional<double>(523456.0));

    const std::string notice = ref(
        R"(\x00\x00\x00\x7d4\02\09000\02152\0Exchanges - Depth: IEX; Top: BYX; AMEX; Need additional market data permissions - Depth: ARCA; ISLAND; NYSE; \0\0)");
    // The first decoded field is the request id the notice refers to, here the depth request 9000.
    auto err = decode_err_msg(fields_of(notice));
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(err->id, 9000);
    EXPECT_EQ(err->code, 2152);
    EXPECT_EQ(err->text.substr(0, 19), "Exchanges - Depth: ");

    const std::string conflict = ref(
        R"(\x00\x00\x00\x614\02\0-1\0326\0Unable to connect as the client id is already in use. Retry with a unique client id.\0\0)");
    // Checks that the length prefix 0x61, which is 97, equals the number of body bytes ref()
    // produced.
    EXPECT_EQ(conflict.size(), 4u + 0x61);
    auto c326 = decode_err_msg(fields_of(conflict));
    ASSERT_TRUE(c326.ok());
    // An id of -1 ties the message to no request: the client-id conflict concerns the connection.
    EXPECT_EQ(c326->id, -1);
    EXPECT_EQ(c326->code, 326);

    const std::string contract = ref(
        R"(\x00\x00\x01\x5910\09003\0AAPL\0STK\0\00\0\0SMART\0USD\0AAPL\0NMS\0NMS\0265598\00.01\0\0ACTIVETIM,AD,LMT,MKT,STP\0SMART,NASDAQ,ARCA,NYSE\01\00\0APPLE INC\0NASDAQ\0\0Technology\0Computers\0Computers\0US/Eastern\020231114:0400-20231114:2000;20231115:0400-20231115:2000\020231114:0930-20231114:1600;20231115:0930-20231115:1600\0\0\01\0ISIN\0US0378331005\01\0\0\026,26,26,26\0\0COMMON\00.0001\00.0001\0100\0)");
    // The prefix 0x00000159 is 345. The body splits into 42 fields under the layout chosen by
    // server version 176.
    EXPECT_EQ(contract.size(), 4u + 345);
    EXPECT_EQ(fields_of(contract).size(), 42u);
    auto info = decode_contract_data(fields_of(contract), 176);
    ASSERT_TRUE(info.ok()) << info.error();
    EXPECT_EQ(info->long_name, "APPLE INC");
    EXPECT_EQ(info->industry, "Technology");
    EXPECT_EQ(info->category, "Computers");
    EXPECT_EQ(request_id_of(fields_of(contract), 176), std::optional<std::int64_t>(9003));

    // Message 52 ends a contract-data reply and still carries request 9003.
    const std::string end = ref(R"(\x00\x00\x00\x0a52\01\09003\0)");
    EXPECT_EQ(request_id_of(fields_of(end), 176), std::optional<std::int64_t>(9003));

    // Skipped messages of the market-data subscription still name their request.
    EXPECT_EQ(request_id_of(fields_of(ref(R"(\x00\x00\x00\x1681\09002\00.01\09c0001\03\0)")), 176),
              std::optional<std::int64_t>(9002));
    EXPECT_EQ(request_id_of(fields_of(ref(R"(\x00\x00\x00\x0c58\01\09002\01\0)")), 176),
              std::optional<std::int64_t>(9002));
    // This message yields no request id, so request_id_of returns an empty optional instead of
    // guessing a field.
    EXPECT_FALSE(request_id_of(fields_of(ref(R"(\x00\x00\x00\x069\01\01\0)")), 176));
}

// The expected names stay the same at every version, so each case checks that the decoder reads
// them at the right shifted index.
TEST(IbkrWireIn, ContractDataOfOlderServersHasItsNamesFurtherOn) {
    // Fields from the request id on, as at 164 and later; older layouts add a version after the
    // id and, from 110, a size multiplier after the minimum tick.
    std::vector<std::string> body = {"10",    "7",          "ACME",      "STK",   "",          "0",         "",
                                     "SMART", "USD",        "ACME",      "NMS",   "NMS",       "1",         "0.01",
                                     "",      "LMT",        "SMART",     "1",     "0",         "ACME CORP", "NYSE",
                                     "",      "Industrial", "Machinery", "Tools", "US/Eastern"};
    struct Case {
        int sv;
        bool version, multiplier;
    };
    for (const Case c : {Case{176, false, false}, Case{164, false, false}, Case{163, true, true}, Case{110, true, true},
                         Case{109, true, false}}) {
        SCOPED_TRACE(c.sv);
        auto f = body;
        // The multiplier goes in at index 14, right after the minimum tick "0.01" at 13. This is
        // done before the version insert at index 1, because inserting the version first would
        // move the minimum tick to 14.
        if (c.multiplier) f.insert(f.begin() + 14, "1");
        if (c.version) f.insert(f.begin() + 1, "8");
        // These views point into f, which stays alive until the end of this iteration.
        std::vector<std::string_view> views(f.begin(), f.end());
        auto info = decode_contract_data(views, c.sv);
        ASSERT_TRUE(info.ok()) << info.error();
        EXPECT_EQ(info->long_name, "ACME CORP");
        EXPECT_EQ(info->industry, "Industrial");
        EXPECT_EQ(info->category, "Machinery");
        EXPECT_EQ(request_id_of(views, c.sv), std::optional<std::int64_t>(7));
    }
}

TEST(IbkrWireIn, SplittingFields) {
    // A trailing NUL ends the last field and adds no empty field. A double NUL does give one empty
    // field, and a final field with no NUL is still kept.
    EXPECT_EQ(split_fields(std::string_view("a\0b\0", 4)), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_EQ(split_fields(std::string_view("a\0\0", 3)), (std::vector<std::string_view>{"a", ""}));
    EXPECT_EQ(split_fields(std::string_view("a\0b", 3)), (std::vector<std::string_view>{"a", "b"}));
    EXPECT_TRUE(split_fields("").empty());
}

TEST(IbkrWireIn, UnsetSizesAreNoValue) {
    // Empty text and the values 2147483647, 9223372036854775807 and 1.7976931348623157E308 mean
    // "no value". A number just below them, such as 2147483646, is kept.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"", std::nullopt},
        {"2147483647", std::nullopt},
        {"9223372036854775807", std::nullopt},
        {"1.7976931348623157E308", std::nullopt},
        {"0", 0.0},
        {"100", 100.0},
        {"0.0001", 0.0001},
        {"2147483646", 2147483646.0},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        auto v = parse_decimal(text);
        ASSERT_TRUE(v.ok());
        EXPECT_EQ(*v, expected);
    }
    // A number with trailing junk is an error, not a prefix parse.
    EXPECT_FALSE(parse_decimal("12x").ok());
    // The depth decoder passes its size through the same rule, so a size of 9223372036854775807
    // leaves row->size empty.
    auto row = decode_depth({"13", "1", "5", "0", "ARCA", "0", "1", "10.0", "9223372036854775807", "1"});
    ASSERT_TRUE(row.ok());
    EXPECT_FALSE(row->size);
}

TEST(IbkrWireIn, NumbersAndBadFields) {
    // Empty text parses as zero for both doubles and ints. A trailing space, a decimal comma or an
    // int that overflows 64 bits is an error.
    EXPECT_EQ(*parse_double(""), 0.0);
    EXPECT_EQ(*parse_double("1.0E-4"), 1.0e-4);
    EXPECT_TRUE(std::isinf(*parse_double("Infinity")));
    EXPECT_FALSE(parse_double("1,5").ok());
    EXPECT_EQ(*parse_int(""), 0);
    EXPECT_FALSE(parse_int("12 ").ok());
    EXPECT_FALSE(parse_int("99999999999999999999").ok());
    // A short or malformed message is an error, never a read past its end.
    EXPECT_FALSE(decode_depth({"13", "1", "5", "0"}).ok());
    EXPECT_FALSE(decode_depth({"12", "1", "5", "x", "0", "1", "1.0", "1"}).ok());
    EXPECT_FALSE(decode_tick_by_tick({"99", "5"}).ok());
    EXPECT_FALSE(decode_contract_data({"10", "5", "A"}, 176).ok());
    EXPECT_FALSE(decode_err_msg({"4", "2"}).ok());
    // Tick-by-tick types other than trades are not trades.
    auto bidask = decode_tick_by_tick({"99", "5", "3", "1700000000", "1.0", "2.0", "1", "1", "0"});
    ASSERT_TRUE(bidask.ok());
    EXPECT_FALSE(*bidask);
}

TEST(IbkrWireIn, UnicodeEscapesAreUnescaped) {
    const std::pair<const char*, const char*> cases[] = {
        {R"(SOCI\u00c9T\u00c9 G\u00c9N\u00c9RALE)", "SOCI\xc3\x89T\xc3\x89 G\xc3\x89N\xc3\x89RALE"},
        {R"(\u20ac)", "\xe2\x82\xac"},
        {R"(\ud83d\ude00)", "\xf0\x9f\x98\x80"},  // a surrogate pair
        {R"(\ud83d!)", "\xef\xbf\xbd!"},          // a lone surrogate
        {R"(\u00zz)", R"(\u00zz)"},               // not an escape
        {R"(path\u)", R"(path\u)"},
        {"plain", "plain"},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(unescape_unicode(in), out);
    }
    // Error text goes through the same unescaping when it is decoded.
    auto err = decode_err_msg({"4", "2", "7", "200", R"(No security definition for \u00c9)", ""});
    ASSERT_TRUE(err.ok());
    EXPECT_EQ(err->text, "No security definition for \xc3\x89");
}

TEST(IbkrStreams, RtVolumeAveragePriceGrammar) {
    const double inf = std::numeric_limits<double>::infinity();
    // From the cases: fewer than five parts, an empty fifth part, any whitespace, a lone dot, a
    // second dot, a bare exponent or hex all give no value. A sign, a leading or trailing dot, an
    // exponent, INF or Infinity are accepted, and parts after the fifth are ignored.
    const std::pair<const char*, std::optional<double>> cases[] = {
        {"701.28;1;1348075471534;67854;701.46918464;true", 701.46918464},
        {";;;;", std::nullopt},
        {"1;2;3;4", std::nullopt},
        {"1;2;3;4; 5", std::nullopt},
        {"1;2;3;4;5 ", std::nullopt},
        {"1;2;3;4;1e3", 1000.0},
        {"1;2;3;4;-5", -5.0},
        {"1;2;3;4;+2.5;x;y;z", 2.5},
        {"1;2;3;4;.5", 0.5},
        {"1;2;3;4;5.", 5.0},
        {"1;2;3;4;.", std::nullopt},
        {"1;2;3;4;1.2.3", std::nullopt},
        {"1;2;3;4;1e", std::nullopt},
        {"1;2;3;4;1E+2", 100.0},
        {"1;2;3;4;INF", inf},
        {"1;2;3;4;-Infinity", -inf},
        {"1;2;3;4;0x10", std::nullopt},
        {"", std::nullopt},
        {"1;2;3;4;", std::nullopt},
    };
    for (const auto& [text, expected] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(rt_volume_vwap(text), expected);
    }
    // NaN is accepted as a value, so it is checked with isnan; NaN never compares equal.
    const auto nan = rt_volume_vwap("1;2;3;4;NaN");
    ASSERT_TRUE(nan);
    EXPECT_TRUE(std::isnan(*nan));
}

TEST(IbkrStreams, SizeConversionSaturatesAndTruncates) {
    const double inf = std::numeric_limits<double>::infinity();
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    // Fractions are truncated toward zero (2.9 gives 2, -2.9 gives -2). Values beyond the int64
    // range, including infinities, saturate, and NaN gives 0. 9223372036854775808.0 is 2^63, one
    // past the maximum, so it saturates to max.
    const std::pair<double, std::int64_t> cases[] = {
        {300.0, 300},
        {2.9, 2},
        {-2.9, -2},
        {0.5, 0},
        {1e19, max},
        {inf, max},
        {-1e19, min},
        {-inf, min},
        {9223372036854775808.0, max},
        {std::numeric_limits<double>::quiet_NaN(), 0},
    };
    for (const auto& [in, out] : cases) {
        SCOPED_TRACE(in);
        EXPECT_EQ(size_to_i64(in), out);
    }
}

TEST(IbkrStreams, TradeTimeIsUtcClockText) {
    // The text is the seconds of the day in UTC. For 1700000000, the remainder mod 86400 is 80000,
    // which is 22:13:20. Taking off 22h 8m 13s leaves 307 seconds, which is 00:05:07. -1 wraps
    // back to the previous day's 23:59:59.
    const std::pair<std::int64_t, const char*> cases[] = {
        {1700000000, "22:13:20"}, {1700000000 - 22 * 3600 - 8 * 60 - 13, "00:05:07"},
        {32707, "09:05:07"},      {0, "00:00:00"},
        {86399, "23:59:59"},      {-1, "23:59:59"},
    };
    for (const auto& [t, text] : cases) {
        SCOPED_TRACE(t);
        EXPECT_EQ(trade_time_text(t), text);
    }
}

TEST(IbkrStreams, DepthRowConversion) {
    struct Case {
        std::int32_t op, side;
        feed::DepthOperation operation;
        feed::BookSide book_side;
    };
    // From the cases: operation 0 inserts and 2 deletes, while 1 and any unknown code update. Side
    // 1 is the bid and every other side is the ask.
    const Case cases[] = {
        {0, 1, feed::DepthOperation::Insert, feed::BookSide::Bid},
        {1, 0, feed::DepthOperation::Update, feed::BookSide::Ask},
        {2, 1, feed::DepthOperation::Delete, feed::BookSide::Bid},
        {3, 2, feed::DepthOperation::Update, feed::BookSide::Ask},
        {-1, -1, feed::DepthOperation::Update, feed::BookSide::Ask},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.op);
        const DepthRow row{3, c.op, c.side, 101.25, 300.0, std::string("ARCA")};
        const feed::DepthEvent expected{3, c.operation, c.book_side, 101.25, 300, "ARCA"};
        EXPECT_EQ(depth_event(row), expected);
    }
    // A row with no market maker gets an empty exchange. Its fractional size 2.9 is truncated to
    // 2, as in size_to_i64.
    const DepthRow no_maker{4, 0, 0, 9.5, 2.9, std::nullopt};
    EXPECT_EQ(depth_event(no_maker).exchange, "");
    EXPECT_EQ(depth_event(no_maker).size, 2);
}

TEST(IbkrConnect, RetryableRefusals) {
    // The next client id is tried on an id conflict in any of its forms, never on another failure.
    const std::pair<ConnectRefusal, bool> cases[] = {
        {ConnectRefusal::IdInUse, true},
        {ConnectRefusal::AlreadyInUse, true},
        {ConnectRefusal::EarlyEof, true},
        {ConnectRefusal::Other, false},
    };
    for (const auto& [refusal, retry] : cases) {
        SCOPED_TRACE(static_cast<int>(refusal));
        EXPECT_EQ(is_retryable(refusal), retry);
    }
}

}  // namespace
}  // namespace kestrin::ibkr
