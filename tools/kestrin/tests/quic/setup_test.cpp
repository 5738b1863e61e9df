// Connection set-up: the URL, the TLS configuration and certificate checks, the
// authentication exchange and the line reader, over loopback against the test server.
#include "kestrin/quic.hpp"
#include "kestrin/quic_auth.hpp"
#include "kestrin/runtime/task.hpp"

#include <cstdlib>
#include <map>

#include <boost/asio/ip/address.hpp>

#include "quic/quic_test_support.hpp"
#include "quic/relay_peer.hpp"

namespace kestrin::testing {
namespace {

using quic::udp;

// ---------------------------------------------------------------------------------------------
// parse_quic_url

struct UrlCase {
    std::string url;
    std::string expect;  // "address|name" or "error: text"
    // Whether the fake resolver must have been asked for a host: true only for cases with a host
    // name, so literal addresses are shown to be parsed without any lookup.
    bool looked_up = false;
};

// Fixture with no members of its own; the tests use the inherited run() to drive their coroutine.
class ParseQuicUrl : public LoopbackTest {};

// Each URL goes through parse_quic_url with a fake resolver, and the result is folded into one
// text so any difference shows. The cases pin down several rules: the scheme check is
// case-sensitive; an IPv6 literal is normalised (capitals, zero groups) and keeps a zone such as
// %3 in the address but not in the server name; the port is split off at the last colon, even with
// no brackets or no port, which gives the port text '7]'; a leading plus or zero in the port is
// accepted; each port or resolver failure has its own text.
TEST_F(ParseQuicUrl, AddressesNamesAndEveryErrorText) {
    const std::vector<UrlCase> cases = {
        {"QUIC://192.0.2.7:4433", "error: QUIC URL must start with quic://"},
        {"", "error: QUIC URL must start with quic://"},
        {"https://relay.example:443", "error: QUIC URL must start with quic://"},
        {"quic://192.0.2.7:4433", "192.0.2.7:4433|192.0.2.7"},
        {"quic://[2001:db8::7]:4433", "[2001:db8::7]:4433|2001:db8::7"},
        {"quic://[2001:DB8:0:0::7%3]:4433", "[2001:db8::7%3]:4433|2001:db8::7"},
        {"quic://2001:db8::7:4433", "[2001:db8::7]:4433|2001:db8::7"},
        {"quic://192.0.2.7:+4433", "192.0.2.7:4433|192.0.2.7"},
        {"quic://relay.example", "error: QUIC URL must include port: relay.example"},
        {"quic://relay.example:", "error: Invalid port '': cannot parse integer from empty string"},
        {"quic://relay.example:70000", "error: Invalid port '70000': number too large to fit in target type"},
        {"quic://relay.example:4433/", "error: Invalid port '4433/': invalid digit found in string"},
        {"quic://relay.example:+", "error: Invalid port '+': invalid digit found in string"},
        {"quic://relay.example:-1", "error: Invalid port '-1': invalid digit found in string"},
        {"quic://[2001:db8::7]", "error: Invalid port '7]': invalid digit found in string"},
        {"quic://relay.example:+4433", "192.0.2.10:4433|relay.example", true},
        {"quic://relay.example:04433", "192.0.2.10:4433|relay.example", true},
        {"quic://nohost.example:1", "error: DNS resolution failed for 'nohost.example': Host not found", true},
        {"quic://empty.example:1", "error: No addresses found for 'empty.example'", true},
    };
    run([&]() -> rt::awaitable<void> {
        for (const auto& c : cases) {
            std::vector<std::string> lookups;
            quic::Resolver fake = [&lookups](std::string host,
                                             std::uint16_t port) -> rt::awaitable<Result<std::vector<udp::endpoint>>> {
                lookups.push_back(host);
                if (host == "nohost.example") co_return make_error("Host not found");
                if (host == "empty.example") co_return std::vector<udp::endpoint>{};
                // The port arrives here already parsed, so '+4433' and '04433' both come through
                // as 4433.
                co_return std::vector<udp::endpoint>{udp::endpoint(asio::ip::make_address("192.0.2.10"), port),
                                                     udp::endpoint(asio::ip::make_address("192.0.2.11"), port)};
            };
            auto r = co_await quic::parse_quic_url(c.url, fake);
            // Folds success and failure into the 'address|name' or 'error: text' form used in the
            // cases.
            const std::string got = r ? quic::format_address(r->address) + "|" + r->server_name : "error: " + r.error();
            EXPECT_EQ(got, c.expect) << c.url;
            // A URL holding a literal address must be parsed without any call to the resolver.
            EXPECT_EQ(!lookups.empty(), c.looked_up) << c.url;
        }
    }());
}

// Uses the default resolver, so the test depends on the host resolving localhost. The address may
// be IPv4 or IPv6, so only loopback, port and name are checked.
TEST_F(ParseQuicUrl, SystemResolverFindsLocalhost) {
    run([&]() -> rt::awaitable<void> {
        auto r = co_await quic::parse_quic_url("quic://localhost:4433");
        EXPECT_TRUE(r.ok());
        // Stops before the dereferences below when parsing failed.
        if (!r) co_return;
        EXPECT_TRUE(r->address.address().is_loopback());
        EXPECT_EQ(r->address.port(), 4433);
        EXPECT_EQ(r->server_name, "localhost");
    }());
}

// ---------------------------------------------------------------------------------------------
// Texts

TEST(AuthLine, IsCompactJsonWithTheKeyEscaped) {
    // With no key the api_key field is the empty string. The line has no spaces and ends in a line
    // feed: 30 bytes of JSON plus the line feed make 31.
    EXPECT_EQ(quic::auth_line(std::nullopt), "{\"action\":\"auth\",\"api_key\":\"\"}\n");
    EXPECT_EQ(quic::auth_line(std::nullopt).size(), 31u);
    EXPECT_EQ(quic::auth_line(std::string("k\"e\\y\t\x01/\xc3\xa9")),
              "{\"action\":\"auth\",\"api_key\":\"k\\\"e\\\\y\\t\\u0001/\xc3\xa9\"}\n");
}

// decode_utf8 gives its input back when it is valid UTF-8. Otherwise the error gives the length of
// the bad sequence and where it starts, counting the bytes accepted before the wrong one: E2 82 28
// fails as 2 bytes from index 0, and C3 28 as 1 byte from index 1. A surrogate (ED A0 80) is
// refused at its first byte. A sequence cut off by the end of input gets the separate 'incomplete'
// text.
TEST(DecodeUtf8, GivesTheDecoderTexts) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", "plain"},
        {"caf\xc3\xa9", "caf\xc3\xa9"},
        {"ab\xff", "error: invalid utf-8 sequence of 1 bytes from index 2"},
        {"a\xc3\x28", "error: invalid utf-8 sequence of 1 bytes from index 1"},
        {"\xe2\x82\x28", "error: invalid utf-8 sequence of 2 bytes from index 0"},
        {"\xf0\x9f\x98\x28", "error: invalid utf-8 sequence of 3 bytes from index 0"},
        {"\xed\xa0\x80", "error: invalid utf-8 sequence of 1 bytes from index 0"},  // surrogate
        {"ok\xe2\x82", "error: incomplete utf-8 byte sequence from index 2"},
        {"\xf0", "error: incomplete utf-8 byte sequence from index 0"},
    };
    for (const auto& [in, expect] : cases) {
        auto r = quic::decode_utf8(in);
        // Compares the decoded text, or 'error: ' plus the error, against the expectation.
        EXPECT_EQ(r ? *r : "error: " + r.error(), expect);
    }
}

// ---------------------------------------------------------------------------------------------
// Over loopback

class QuicSetup : public LoopbackTest {
protected:
    // Every QuicSetup test begins with the default test server running; tests that need other
    // server options stop it and start their own.
    void SetUp() override { start_server(); }
};

// One exchange: the server reads the authentication line and answers with `raw` (bytes as they
// go on the wire; `finish` ends the control stream after them).
struct AuthCase {
    // Label printed with each failed expectation.
    std::string name;
    std::string raw;
    // When set, the server finishes its send side after the bytes, so the client meets the end of
    // the stream instead of waiting for more.
    bool finish = false;
    std::string expect;  // "ok" or the error text
};

// For each case the server accepts the connection and the client's control stream, reads the
// authentication line and answers with the case's bytes. It then waits for the client to close. An
// answer with "ok" in quotes is accepted inside a longer line or at the start of a 4096-byte line,
// and a CR before the line feed is tolerated. Capitals or missing quotes are refused, and the
// refusal repeats the line after the caller's prefix.
TEST_F(QuicSetup, AuthenticationAnswersAndLineLimits) {
    // 4096 bytes is the longest line taken: the 'exactly 4096' case replaces the first four bytes
    // with "ok" in quotes and passes, while one more byte gives 'Response too large'.
    const std::string at_limit(4096, 'x');
    const std::vector<AuthCase> cases = {
        {"ok", "{\"status\":\"ok\"}\n", false, "ok"},
        {"ok inside a longer text", "{\"message\":\"welcome\",\"status\":\"ok\",\"n\":1}\n", false, "ok"},
        {"crlf", "{\"status\":\"ok\"}\r\n", false, "ok"},
        {"capitals", "{\"status\":\"OK\"}\n", false, "QUIC auth failed: {\"status\":\"OK\"}"},
        {"no quotes", "status ok\n", false, "QUIC auth failed: status ok"},
        {"exactly 4096", "\"ok\"" + at_limit.substr(4) + "\n", false, "ok"},
        {"4097", at_limit + "y\n", false, "Response too large"},
        {"stream ended", "{\"status\":\"ok\"}", true, "read_line failed: stream finished early"},
        {"not utf-8", "\"ok\"\xff\n", false, "invalid utf-8 sequence of 1 bytes from index 4"},
    };
    for (const auto& c : cases) {
        // Each case runs on a fresh connection and joins its server task before the next case
        // starts.
        run([&]() -> rt::awaitable<void> {
            // Set before the server writes its answer, so it is filled in by the time the client's
            // authenticate_quic returns and the check below reads it.
            std::string server_saw;
            auto serve = [&]() -> rt::awaitable<void> {
                auto conn = co_await server->accept();
                EXPECT_TRUE(conn.ok());
                if (!conn) co_return;
                auto control = co_await conn->accept_bi();
                EXPECT_TRUE(control.ok());
                if (!control) co_return;
                auto line = co_await quic::read_line(control->recv);
                // Keeps the error text when reading failed, so a bad client line shows up in the
                // comparison.
                server_saw = line ? *line : line.error();
                auto st = co_await control->send.write_all(asio::buffer(c.raw));
                EXPECT_TRUE(st.ok());
                if (c.finish) {
                    auto fin = co_await control->send.finish();
                    (void)fin;
                }
                // Holding the server coroutine here keeps the connection open until the client has
                // read the answer and closed.
                auto [ec, why] = co_await conn->async_wait_closed(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                (void)why;
            };
            // The server task runs alongside the client code below and is joined after the client
            // closes.
            auto server_task = rt::spawn(ex(), serve(), "server");
            auto conn = co_await connect_to(*server, trusting_test_ca());
            EXPECT_TRUE(conn.ok()) << c.name << ": " << (conn ? "" : conn.error());
            if (!conn) co_return;
            // The key goes into the authentication line; the prefix begins any refusal text.
            auto control = co_await quic::authenticate_quic(*conn, std::string("key-1"), "QUIC auth failed: ");
            EXPECT_EQ(control ? std::string("ok") : control.error(), c.expect) << c.name;
            // read_line hands back the line without its line feed.
            EXPECT_EQ(server_saw, "{\"action\":\"auth\",\"api_key\":\"key-1\"}") << c.name;
            // Closing first lets the server's async_wait_closed return, so the join that follows
            // can complete.
            co_await conn->close(0, "done");
            co_await server_task.join();
        }());
    }
}

// The server sends three pieces in one write. read_line splits only at the line feed, so the CR
// stays in the first line. The bytes after the second line feed stay in the stream for read_exact.
TEST_F(QuicSetup, NothingAfterTheLineFeedIsConsumed) {
    run([&]() -> rt::awaitable<void> {
        auto serve = [&]() -> rt::awaitable<void> {
            auto conn = co_await server->accept();
            if (!conn) co_return;
            auto control = co_await conn->accept_bi();
            if (!control) co_return;
            auto st = co_await control->send.write_all(std::string_view("first\r\nsecond\nrest"));
            (void)st;
            auto [ec, why] = co_await conn->async_wait_closed(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)why;
        };
        auto server_task = rt::spawn(ex(), serve(), "server");
        auto conn = co_await connect_to(*server, trusting_test_ca());
        EXPECT_TRUE(conn.ok());
        if (!conn) co_return;
        auto control = co_await conn->open_bi();
        EXPECT_TRUE(control.ok());
        if (!control) co_return;
        // Writing gives the stream its first bytes, so the server's accept_bi has a stream to
        // return; the hello itself is never read.
        auto hello = co_await control->send.write_all(std::string_view("hello\n"));
        EXPECT_TRUE(hello.ok());
        auto first = co_await quic::read_line(control->recv);
        auto second = co_await quic::read_line(control->recv);
        EXPECT_EQ(first ? *first : first.error(), "first\r");
        EXPECT_EQ(second ? *second : second.error(), "second");
        // Exactly four bytes are asked for, matching what remains after the two lines.
        std::array<char, 4> rest{};
        auto got = co_await control->recv.read_exact(asio::buffer(rest));
        EXPECT_TRUE(got.ok());
        EXPECT_EQ(std::string(rest.data(), rest.size()), "rest");
        co_await conn->close(0, "done");
        co_await server_task.join();
    }());
}

// The server refuses with a text that contains the client's key. The error from authenticate_quic
// must carry that refusal after the caller's prefix, with the key replaced by [redacted].
TEST_F(QuicSetup, RefusedAuthenticationNeverShowsTheKey) {
    const std::string key = "sk-live-7f3a9";
    run([&]() -> rt::awaitable<void> {
        auto serve = [&]() -> rt::awaitable<void> {
            auto session = co_await accept_relay_session(*server, "{\"error\":\"unknown key " + key + "\"}");
            if (!session) co_return;
            auto [ec, why] = co_await session->conn.async_wait_closed(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)why;
        };
        auto server_task = rt::spawn(ex(), serve(), "server");
        auto conn = co_await connect_to(*server, trusting_test_ca());
        EXPECT_TRUE(conn.ok());
        if (!conn) co_return;
        auto control = co_await quic::authenticate_quic(*conn, key, "Tunnel auth failed: ");
        EXPECT_FALSE(control.ok());
        if (!control) {
            EXPECT_EQ(control.error(), "Tunnel auth failed: {\"error\":\"unknown key [redacted]\"}");
        }
        co_await conn->close(0, "done");
        co_await server_task.join();
    }());
}

// The ClientHello offers exactly the eleven schemes, in order; the server sees the client's close.
TEST_F(QuicSetup, ClientHelloSignatureSchemesAndCloseWithCodeAndReason) {
    run([&]() -> rt::awaitable<void> {
        std::vector<std::uint16_t> offered;
        std::optional<quic::CloseInfo> seen;
        auto serve = [&]() -> rt::awaitable<void> {
            auto conn = co_await server->accept();
            if (!conn) co_return;
            // The schemes are read from the ClientHello as the server received it, before any
            // close.
            offered = testing::peer_signature_schemes(*conn);
            auto [ec, why] = co_await conn->async_wait_closed(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)why;
            // Read only after async_wait_closed returns, when the client's close has arrived.
            seen = conn->close_info();
        };
        auto server_task = rt::spawn(ex(), serve(), "server");
        auto conn = co_await connect_to(*server, trusting_test_ca());
        EXPECT_TRUE(conn.ok());
        if (!conn) co_return;
        // The application protocol both sides settled on.
        EXPECT_EQ(conn->alpn(), "brantle-l2");
        co_await conn->close(quic::shutdown_code, quic::shutdown_reason);
        co_await server_task.join();
        // Checked after the join, when the server task has filled in offered and seen.
        EXPECT_EQ(offered, (std::vector<std::uint16_t>{0x0401, 0x0501, 0x0601, 0x0403, 0x0503, 0x0603, 0x0804, 0x0805,
                                                       0x0806, 0x0807, 0x0808}));
        EXPECT_TRUE(seen.has_value());
        if (seen) {
            // by_peer because the client closed the connection; application because the close
            // carried an application code and reason. shutdown_code and shutdown_reason come
            // through as 0 and "shutdown".
            EXPECT_TRUE(seen->by_peer);
            EXPECT_TRUE(seen->application);
            EXPECT_EQ(seen->code, 0u);
            EXPECT_EQ(seen->reason, "shutdown");
        }
        // The side that closed reports a fixed text, without the code or reason it sent.
        EXPECT_EQ(conn->close_reason().value_or(""), "connection closed locally");
    }());
}

// The server closes with application code 7 once the client's first stream has arrived. A read the
// client is waiting on fails with a text built from the code and reason, and close_reason() gives
// the same text afterwards.
TEST_F(QuicSetup, PeerCloseIsAReadableError) {
    run([&]() -> rt::awaitable<void> {
        auto serve = [&]() -> rt::awaitable<void> {
            auto conn = co_await server->accept();
            if (!conn) co_return;
            auto first = co_await conn->accept_bi();  // the client is up
            (void)first;
            co_await conn->close(7, "maintenance");
        };
        auto server_task = rt::spawn(ex(), serve(), "server");
        auto conn = co_await connect_to(*server, trusting_test_ca());
        EXPECT_TRUE(conn.ok());
        if (!conn) co_return;
        auto stream = co_await conn->open_bi();
        EXPECT_TRUE(stream.ok());
        if (!stream) co_return;
        // Writing gives the stream its first bytes, which lets the server's accept_bi return and
        // go on to close.
        auto hello = co_await stream->send.write_all(std::string_view("hello"));
        EXPECT_TRUE(hello.ok());
        // No datagram is ever sent, so this read only ends when the connection closes.
        auto datagram = co_await conn->read_datagram();
        EXPECT_EQ(datagram ? std::string("datagram") : datagram.error(),
                  "connection closed by peer: application error 7: maintenance");
        EXPECT_EQ(conn->close_reason().value_or(""), "connection closed by peer: application error 7: maintenance");
        co_await server_task.join();
    }());
}

// The default server is replaced by one with a 300 ms idle timeout, and the client uses the same
// value. With no traffic, the pending accept_uni ends with the timeout error.
TEST_F(QuicSetup, IdleTimeoutEndsTheConnection) {
    server->stop();
    settle();
    QuicServerOptions o;
    o.idle_timeout = 300ms;
    start_server(o);
    run([&]() -> rt::awaitable<void> {
        auto options = trusting_test_ca();
        options.idle_timeout = 300ms;
        auto conn = co_await connect_to(*server, options);
        EXPECT_TRUE(conn.ok());
        if (!conn) co_return;
        auto uni = co_await conn->accept_uni();  // nothing ever comes
        EXPECT_EQ(uni ? std::string("stream") : uni.error(), "connection timed out");
    }());
}

// ---------------------------------------------------------------------------------------------
// Certificates and application protocol: every refusal ends the attempt with a readable error.

struct RefusalCase {
    std::string name;
    // Certificate and key files the replacement server presents.
    std::string cert, key;
    // The only application protocols the server accepts.
    std::vector<std::string> server_alpns;
    // When false the client gets no trust file, so nothing vouches for the test CA.
    bool trust_test_ca = true;
    // The name the client checks the certificate against.
    std::string server_name = "localhost";
    std::string expect;  // start of the error text
};

// Each case replaces the server with one using the case's certificate and protocols, and the
// connection attempt must fail with a text that starts as given. SSL_CERT_FILE is removed first,
// because a client without a trust file takes its trust store from it, which could let the
// 'unknown CA' case connect. The last case is refused by the server, so the client sees the peer's
// close with TLS alert 120.
TEST_F(QuicSetup, RefusedCertificatesAndProtocols) {
    const auto& ca = test_ca();
    const std::vector<RefusalCase> cases = {
        {"unknown CA",
         ca.server_cert,
         ca.server_key,
         {"brantle-l2"},
         false,
         "localhost",
         "TLS handshake failed: certificate verification failed: The certificate is NOT trusted. The certificate "
         "issuer is unknown."},
        {"wrong name",
         ca.wrongname_cert,
         ca.wrongname_key,
         {"brantle-l2"},
         true,
         "localhost",
         "TLS handshake failed: certificate verification failed: The certificate is NOT trusted. The name in the "
         "certificate does not match the expected."},
        {"name not in certificate",
         ca.server_cert,
         ca.server_key,
         {"brantle-l2"},
         true,
         "relay.example",
         "TLS handshake failed: certificate verification failed: The certificate is NOT trusted. The name in the "
         "certificate does not match the expected."},
        {"expired",
         ca.expired_cert,
         ca.expired_key,
         {"brantle-l2"},
         true,
         "localhost",
         "TLS handshake failed: certificate verification failed: The certificate is NOT trusted. The certificate "
         "chain uses expired certificate."},
        {"application protocol refused",
         ca.server_cert,
         ca.server_key,
         {"other-proto"},
         true,
         "localhost",
         "connection closed by peer: TLS alert 120"},
    };
    ::unsetenv("SSL_CERT_FILE");
    for (const auto& c : cases) {
        server->stop();
        settle();
        QuicServerOptions o;
        o.cert_file = c.cert;
        o.key_file = c.key;
        o.alpns = c.server_alpns;
        start_server(o);
        run([&]() -> rt::awaitable<void> {
            quic::ConnectOptions options;
            if (c.trust_test_ca) options.trust_file = ca.ca;
            auto conn = co_await connect_to(*server, options, c.server_name);
            EXPECT_FALSE(conn.ok()) << c.name;
            if (!conn) {
                // Only the start is compared; the rest of the error text is left open.
                EXPECT_EQ(conn.error().substr(0, c.expect.size()), c.expect) << c.name << ": " << conn.error();
            }
        }());
    }
}

// With default ConnectOptions and no trust file, the trust store comes from SSL_CERT_FILE. With
// the test CA there the connection succeeds, and with a missing file it fails with an error
// starting 'SSL_CERT_FILE: ', which is 15 characters. The variable is removed again at the end so
// later tests are not affected.
TEST_F(QuicSetup, SslCertFileIsTheTrustStore) {
    const auto& ca = test_ca();
    ::setenv("SSL_CERT_FILE", ca.ca.c_str(), 1);
    run([&]() -> rt::awaitable<void> {
        auto trusted = co_await connect_to(*server, quic::ConnectOptions{});
        EXPECT_TRUE(trusted.ok()) << (trusted ? "" : trusted.error());
        // Closed so the connection does not outlive this run.
        if (trusted) co_await trusted->close(0, "done");
    }());
    ::setenv("SSL_CERT_FILE", (ca.dir + "/missing.pem").c_str(), 1);
    run([&]() -> rt::awaitable<void> {
        auto refused = co_await connect_to(*server, quic::ConnectOptions{});
        EXPECT_FALSE(refused.ok());
        if (!refused) {
            EXPECT_EQ(refused.error().substr(0, 15), "SSL_CERT_FILE: ");
        }
    }());
    ::unsetenv("SSL_CERT_FILE");
}

// connect_quic is called without running the executor and its result is checked at once, so a
// server name containing a space is refused before anything is awaited.
TEST_F(QuicSetup, InvalidServerNameIsRefusedAtOnce) {
    auto r = quic::connect_quic(ex(), udp::endpoint(asio::ip::make_address("127.0.0.1"), 9), "bad host", "brantle-l2");
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), "invalid server name: bad host");
}

// F4: an IPv6 server is reached from a socket of its own family.
TEST_F(QuicSetup, Ipv6Server) {
    // The default IPv4 server is stopped and a new one is started on ::1 with the test
    // certificate.
    server->stop();
    settle();
    QuicServerOptions o;
    o.host = "::1";
    // The lambda fills in the certificate and key paths before the options reach start.
    auto started = QuicServer::start(ex(), [&] {
        o.cert_file = test_ca().server_cert;
        o.key_file = test_ca().server_key;
        return o;
    }());
    // Hosts without IPv6 loopback skip the test instead of failing it.
    if (!started) GTEST_SKIP() << "no IPv6 loopback: " << started.error();
    server = *started;
    run([&]() -> rt::awaitable<void> {
        // The bracketed literal yields the bare '::1' as server name.
        auto target = co_await quic::parse_quic_url("quic://[::1]:" + std::to_string(server->port()));
        EXPECT_TRUE(target.ok());
        if (!target) co_return;
        EXPECT_EQ(target->server_name, "::1");
        // connect_quic returns at once; the handshake outcome comes from established().
        auto connecting =
            quic::connect_quic(ex(), target->address, target->server_name, "brantle-l2", trusting_test_ca());
        EXPECT_TRUE(connecting.ok());
        if (!connecting) co_return;
        auto conn = co_await connecting->established();
        EXPECT_TRUE(conn.ok()) << (conn ? "" : conn.error());
        if (conn) co_await conn->close(0, "done");
    }());
}

}  // namespace
}  // namespace kestrin::testing
