// Log layout, outside-text escaping, secret redaction and the compact JSON writer.
#include <cmath>
#include <limits>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/text.hpp"
#include "support/log_watch.hpp"

namespace kestrin {
namespace {

using testing::expect_log;

TEST(Log, LineLayoutWithoutColour) {
    log::Record r;
    r.time = std::chrono::system_clock::time_point(std::chrono::seconds(1767322245)) + std::chrono::microseconds(42);
    r.level = log::Level::Info;
    r.target = "kestrin_gui";
    r.message = "Starting";
    r.fields = {{"symbol", "AAPL"}};
    EXPECT_EQ(log::format_line(r, false), "2026-01-02T02:50:45.000042Z  INFO kestrin_gui: Starting symbol=AAPL");
    r.level = log::Level::Warn;
    r.fields.clear();
    EXPECT_EQ(log::format_line(r, false), "2026-01-02T02:50:45.000042Z  WARN kestrin_gui: Starting");
    const std::string coloured = log::format_line(r, true);
    EXPECT_NE(coloured.find("\x1b["), std::string::npos);
    EXPECT_NE(coloured.find(" WARN"), std::string::npos);
}

TEST(Log, LevelFilterAndCapture) {
    expect_log("shown 2");
    log::ScopedCapture cap;
    log::set_max_level(log::Level::Info);
    log::debug(log::target::runtime, "hidden {}", 1);
    log::warn(log::target::ws_client, "shown {}", 2);
    EXPECT_TRUE(cap->messages(log::Level::Debug).empty());
    EXPECT_EQ(cap->messages(log::Level::Warn, log::target::ws_client), std::vector<std::string>{"shown 2"});
}

// A capture inside a capture: both keep the record, and the outer one is current again after.
TEST(Log, CaptureStillPassesRecordsToTheSinkItReplaced) {
    log::ScopedCapture outer;
    {
        log::ScopedCapture inner;
        log::info(log::target::runtime, "both");
        EXPECT_EQ(inner->messages(log::Level::Info), std::vector<std::string>{"both"});
    }
    log::info(log::target::runtime, "outer only");
    EXPECT_EQ(outer->messages(log::Level::Info), (std::vector<std::string>{"both", "outer only"}));
}

TEST(Text, EscapeForLog) {
    struct Case {
        std::string in;
        std::string out;
    };
    const Case cases[] = {
        {"plain text", "plain text"},
        {"line\nbreak\r\ttab", "line\\nbreak\\r\\ttab"},
        {std::string("nul\0bell\x07", 9), "nul\\x00bell\\x07"},
        {"esc\x1b[31mred", "esc\\x1b[31mred"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"bad\xff", "bad\\xff"},
        {"bidi\xe2\x80\xae", "bidi\\u{202e}"},
    };
    for (const auto& c : cases) EXPECT_EQ(text::escape_for_log(c.in), c.out) << c.in;

    const std::string long_text(3000, 'a');
    const std::string cut = text::escape_for_log(long_text);
    EXPECT_EQ(cut.size(), 1024u + 3u);  // 1 KiB and the ellipsis
}

TEST(Text, RedactionNeverLeavesTheKey) {
    EXPECT_EQ(text::url_without_api_key("wss://relay.example/api/ws/l2?api_key=s3cret"),
              "wss://relay.example/api/ws/l2");
    EXPECT_EQ(text::url_without_api_key("wss://h/p?x=1&api_key=s3cret&y=2"), "wss://h/p?x=1");
    EXPECT_EQ(text::url_without_api_key("wss://h/p?x=1"), "wss://h/p?x=1");
    const std::string key = "k/e y+";
    const std::string err = "handshake to wss://h/?api_key=" + text::percent_encode(key) + " failed";
    EXPECT_EQ(text::redact(err, key), "handshake to wss://h/");
    EXPECT_EQ(text::redact("peer said k/e y+ twice: k/e y+", key), "peer said [redacted] twice: [redacted]");
    EXPECT_EQ(text::redact("no key here", ""), "no key here");
}

// A peer may echo the key in any of the forms it travels in; none may reach a log line.
TEST(Text, RedactionCoversEveryEchoedForm) {
    const std::string key = "k\"e\\y/\xc3\xa9\x01Z";  // quote, backslash, slash, non-ASCII, control
    struct Case {
        std::string name;
        std::string echoed;
    };
    const Case cases[] = {
        {"raw", key},
        {"percent-encoded", text::percent_encode(key)},
        {"percent-encoded, lower-case hex", "k%22e%5cy%2f%c3%a9%01Z"},
        {"JSON-escaped", "k\\\"e\\\\y/\xc3\xa9\\u0001Z"},
        {"JSON-escaped, ASCII only", "k\\\"e\\\\y\\/\\u00e9\\u0001Z"},
        {"JSON-escaped, ASCII only, upper-case hex", "k\\\"e\\\\y\\/\\u00E9\\u0001Z"},
        {"log-escaped", text::escape_for_log(key)},
        {"JSON-escaped, then log-escaped", text::escape_for_log("k\\\"e\\\\y/\xc3\xa9\\u0001Z")},
    };
    for (const auto& c : cases) {
        const std::string line = "closed: {\"error\":\"bad key " + c.echoed + "\"}";
        const std::string shown = text::redact(line, key);
        EXPECT_EQ(shown, "closed: {\"error\":\"bad key [redacted]\"}") << c.name;
        // What reaches the log: redacted, then escaped; none of the forms survives either way.
        const std::string logged = text::for_log(line, key);
        for (const auto& form : text::secret_forms(key)) {
            EXPECT_EQ(logged.find(form), std::string::npos) << c.name << " leaks the form " << form;
        }
        EXPECT_NE(logged.find("[redacted]"), std::string::npos) << c.name;
    }
    // A key of plain letters: one form only; cut texts never keep a piece of the key that the
    // search could miss, because redaction runs before the cut.
    EXPECT_EQ(text::secret_forms("abcDEF"), std::vector<std::string>{"abcDEF"});
    const std::string long_line = std::string(1020, '.') + "abcDEF";
    EXPECT_EQ(text::for_log(long_line, "abcDEF").find("abc"), std::string::npos);
}

TEST(Text, PercentEncodingKeepsUnreserved) {
    EXPECT_EQ(text::percent_encode("AZaz09-._~"), "AZaz09-._~");
    EXPECT_EQ(text::percent_encode("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
}

TEST(Text, Utf8AndTrim) {
    EXPECT_TRUE(text::is_valid_utf8("abc\xc3\xa9"));
    EXPECT_FALSE(text::is_valid_utf8("\xc0\xaf"));      // overlong
    EXPECT_FALSE(text::is_valid_utf8("\xed\xa0\x80"));  // surrogate
    EXPECT_EQ(text::to_valid_utf8("a\xff"
                                  "b\xe2\x82"),
              "a\xef\xbf\xbd"
              "b\xef\xbf\xbd");
    EXPECT_EQ(text::trim("  \t abat \xe2\x80\x83\n"), "abat");  // U+2003 EM SPACE
    EXPECT_EQ(text::trim(" \xc2\xa0 "), "");
}

TEST(Json, FloatsByTheReadableRule) {
    struct Case {
        double in;
        const char* out;
    };
    const Case cases[] = {
        {100.0, "100.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {12.5, "12.5"},
        {0.00123, "0.00123"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {2.5e-7, "2.5e-7"},
        {0.1 + 0.2, "0.30000000000000004"},
        {1.7976931348623157e308, "1.7976931348623157e+308"},
        {-123.456, "-123.456"},
        {5e-324, "5e-324"},
        {123456789012345.6, "123456789012345.6"},
    };
    for (const auto& c : cases) EXPECT_EQ(json::format_double(c.in), c.out);
    EXPECT_EQ(json::format_double(std::numeric_limits<double>::quiet_NaN()), "null");
    EXPECT_EQ(json::format_double(-std::numeric_limits<double>::infinity()), "null");
}

TEST(Json, StringsEscapeMinimallyAndRepairUtf8) {
    EXPECT_EQ(json::quote("a\"b\\c/d"), R"("a\"b\\c/d")");
    EXPECT_EQ(json::quote("\b\t\n\f\r"), R"("\b\t\n\f\r")");
    EXPECT_EQ(json::quote(std::string("\x01\x1f\0", 3)), R"("\u0001\u001f\u0000")");
    EXPECT_EQ(json::quote("caf\xc3\xa9 \xe2\x80\x94"), "\"caf\xc3\xa9 \xe2\x80\x94\"");
    EXPECT_EQ(json::quote("bad\xff"), "\"bad\xef\xbf\xbd\"");
}

TEST(Json, WriterIsCompactAndParsesBack) {
    json::Writer w;
    w.begin_object()
        .member("connected", true)
        .member("symbol", std::optional<std::string>{})
        .member("ibkr_rows", std::int32_t{-3})
        .member("count", std::uint64_t{18446744073709551615u})
        .key("levels")
        .begin_array()
        .begin_array()
        .value("NSDQ")
        .value(std::int64_t{500})
        .end_array()
        .begin_array()
        .end_array()
        .end_array()
        .member("price", 10.25)
        .end_object();
    EXPECT_EQ(
        w.str(),
        R"({"connected":true,"symbol":null,"ibkr_rows":-3,"count":18446744073709551615,"levels":[["NSDQ",500],[]],"price":10.25})");
    EXPECT_EQ(nlohmann::json::parse(w.str())["levels"][0][1], 500);
}

}  // namespace
}  // namespace kestrin
