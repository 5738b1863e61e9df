// URL handling and texts of the WebSocket relay client.
#include "kestrin/ws_client.hpp"

#include <gtest/gtest.h>

namespace kestrin::ws_client {
namespace {

TEST(WsUrlWithApiKey, AppendsThePercentEncodedKeyWithTheRightSeparator) {
    struct Case {
        std::string remote;
        std::optional<std::string> key;
        std::string expected;
    };
    const Case cases[] = {
        {"wss://relay.example/api/ws/l2", std::nullopt, "wss://relay.example/api/ws/l2"},
        {"wss://relay.example/api/ws/l2", "k3y", "wss://relay.example/api/ws/l2?api_key=k3y"},
        {"wss://relay.example/api/ws/l2?x=1", "k3y", "wss://relay.example/api/ws/l2?x=1&api_key=k3y"},
        // A "?" anywhere counts, even outside the query.
        {"wss://relay.example/a?b#c?d", "k", "wss://relay.example/a?b#c?d&api_key=k"},
        {"wss://relay.example/api/ws/l2", "", "wss://relay.example/api/ws/l2?api_key="},
        {"wss://relay.example/p?", "", "wss://relay.example/p?&api_key="},
        // A key cannot add parameters or cut the URL short.
        {"wss://relay.example/p", "a&b=c #d", "wss://relay.example/p?api_key=a%26b%3Dc%20%23d"},
        {"wss://relay.example/p", "-._~Az09", "wss://relay.example/p?api_key=-._~Az09"},
        {"wss://relay.example/p", "\xC3\xA9", "wss://relay.example/p?api_key=%C3%A9"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ws_url_with_api_key(c.remote, c.key), c.expected) << c.remote;
    }
}

TEST(ParseWsUrl, SplitsWhatTheConnectNeeds) {
    struct Case {
        std::string url;
        bool tls;
        std::string host;
        std::uint16_t port;
        std::string host_header;
        std::string target;
    };
    const Case cases[] = {
        {"wss://relay.example/api/ws/l2", true, "relay.example", 443, "relay.example", "/api/ws/l2"},
        {"ws://127.0.0.1:9001/api/ws/l2?api_key=abc", false, "127.0.0.1", 9001, "127.0.0.1:9001",
         "/api/ws/l2?api_key=abc"},
        {"WSS://Relay.Example:8443", true, "Relay.Example", 8443, "Relay.Example:8443", "/"},
        {"ws://[::1]:8080/x#frag", false, "::1", 8080, "[::1]:8080", "/x"},
        {"ws://host?q=1", false, "host", 80, "host", "/?q=1"},
        {"ws://host:/p", false, "host", 80, "host", "/p"},
    };
    for (const auto& c : cases) {
        const auto got = parse_ws_url(c.url);
        ASSERT_TRUE(got.ok()) << c.url << ": " << got.error();
        EXPECT_EQ(got->tls, c.tls) << c.url;
        EXPECT_EQ(got->host, c.host) << c.url;
        EXPECT_EQ(got->port, c.port) << c.url;
        EXPECT_EQ(got->host_header, c.host_header) << c.url;
        EXPECT_EQ(got->target, c.target) << c.url;
    }
}

TEST(ParseWsUrl, RejectsUnusableUrlsWithoutRepeatingThem) {
    const std::string secret = "s3cr3t";
    const std::string bad[] = {
        "https://relay.example/?api_key=" + secret,
        "relay.example/?api_key=" + secret,
        "wss:///path?api_key=" + secret,
        "wss://relay.example:0/?api_key=" + secret,
        "wss://relay.example:65536/?api_key=" + secret,
        "wss://relay.example:12ab/?api_key=" + secret,
        "wss://user:" + secret + "@relay.example/",
        "wss://[::1/?api_key=" + secret,
        "wss://relay.example/a\r\nX-Injected: 1?api_key=" + secret,
        "wss://relay.example/a b?api_key=" + secret,
    };
    for (const auto& url : bad) {
        const auto got = parse_ws_url(url);
        ASSERT_FALSE(got.ok()) << url;
        EXPECT_FALSE(got.error().empty());
        EXPECT_EQ(got.error().find(secret), std::string::npos) << got.error();
    }
}

TEST(Redactor, RemovesTheKeyInEveryFormItMayTake) {
    const std::string key = "a&b c";
    const std::string url = ws_url_with_api_key("wss://relay.example/p", key);
    ASSERT_EQ(api_key_in_url(url), key);
    const Redactor redact(url);
    EXPECT_TRUE(redact.has_key());

    EXPECT_EQ(redact(url), "wss://relay.example/p");
    EXPECT_EQ(redact("failed for a&b c and a%26b%20c"), "failed for [redacted] and [redacted]");
    EXPECT_EQ(redact("nothing secret"), "nothing secret");

    // A key typed into the URL by hand, with lower-case escapes.
    const Redactor by_hand("ws://h/p?x=1&api_key=k%2fey&y=2");
    EXPECT_EQ(by_hand("k%2fey, k/ey, k%2Fey"), "[redacted], [redacted], [redacted]");

    // No key, or an empty one: nothing to hide but the URL rule.
    EXPECT_FALSE(Redactor("wss://relay.example/p").has_key());
    EXPECT_FALSE(Redactor("wss://relay.example/p?api_key=").has_key());
    EXPECT_EQ(api_key_in_url("wss://relay.example/p"), std::nullopt);
}

TEST(SubscribeText, IsCompactJsonWithTheSymbolEscaped) {
    EXPECT_EQ(subscribe_text("subscribe", "AAPL"), R"({"action":"subscribe","symbol":"AAPL"})");
    EXPECT_EQ(subscribe_text("subscribe_luld", "BRK.B"), R"({"action":"subscribe_luld","symbol":"BRK.B"})");
    EXPECT_EQ(subscribe_text("subscribe", "A\"B\\C\tD\x01\xC3\xA9"),
              R"({"action":"subscribe","symbol":"A\"B\\C\tD\u0001)"
              "\xC3\xA9"
              R"("})");
}

TEST(ClassifyText, OnlyExactPingAndStatusTypesAreKnown) {
    struct Case {
        std::string text;
        TextKind kind;
    };
    const Case cases[] = {
        {R"({"type":"Ping"})", TextKind::Ping},
        {R"({"ts":1,"type":"Ping"})", TextKind::Ping},
        {R"({"type":"Status","message":"feed delayed"})", TextKind::Status},
        {R"({"type":"ping"})", TextKind::Unknown},
        {R"({"type":"PING"})", TextKind::Unknown},
        {R"({"type":7})", TextKind::Unknown},
        {R"({"kind":"Ping"})", TextKind::Unknown},
        {R"(["Ping"])", TextKind::Unknown},
        {R"("Ping")", TextKind::Unknown},
        {"null", TextKind::Unknown},
        {"Ping", TextKind::NotJson},
        {"", TextKind::NotJson},
        {R"({"type":"Ping"} trailing)", TextKind::NotJson},
        {R"({"type":"Ping")", TextKind::NotJson},
        {std::string(100000, '['), TextKind::NotJson},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(classify_text(c.text), c.kind) << c.text.substr(0, 40);
    }
}

}  // namespace
}  // namespace kestrin::ws_client
