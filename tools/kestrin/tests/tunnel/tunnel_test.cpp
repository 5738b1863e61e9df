// The QUIC tunnel against the tunnel endpoint peer on loopback, with a scripted TCP backend.
#include "kestrin/tunnel_client.hpp"

#include <algorithm>
#include <array>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "kestrin/log.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/watch.hpp"
#include "quic/quic_test_support.hpp"
#include "quic/tunnel_peer.hpp"
#include "support/log_watch.hpp"

namespace kestrin::testing {
namespace {

using log::Level;
using tcp = asio::ip::tcp;
using tunnel_client::Tunnel;
constexpr std::string_view target = log::target::tunnel_client;
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

std::size_t count_of(const std::vector<std::string>& v, const std::string& s) {
    return static_cast<std::size_t>(std::count(v.begin(), v.end(), s));
}

rt::awaitable<std::string> read_n(tcp::socket& s, std::size_t n) {
    std::string out(n, '\0');
    auto [ec, got] = co_await asio::async_read(s, asio::buffer(out), tuple_awaitable);
    out.resize(got);
    (void)ec;
    co_return out;
}

// True when the next read reports the end of data (nothing else before it).
rt::awaitable<bool> reads_eof(tcp::socket& s) {
    std::array<char, 64> b{};
    auto [ec, n] = co_await s.async_read_some(asio::buffer(b), tuple_awaitable);
    co_return ec == asio::error::eof&& n == 0;
}

// A view, so that a literal passed inside a co_await makes no temporary with a destructor.
rt::awaitable<bool> write_text(tcp::socket& s, std::string_view text) {
    auto [ec, n] = co_await asio::async_write(s, asio::buffer(text), tuple_awaitable);
    (void)n;
    co_return !ec;
}

class TunnelTest : public LoopbackTest {
protected:
    void SetUp() override {
        backend.open(tcp::v4());
        backend.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        backend.listen();
        start_peer({});
        options.connect.trust_file = test_ca().ca;
        options.setup_limit = 5s;
        auto [tx, rx] = rt::shutdown_signal(ex());
        stop_tx = std::move(tx);
        stop_rx = rx;
    }

    void start_peer(TunnelPeerOptions o) {
        if (peer) peer->stop();
        o.backend_port = backend.local_endpoint().port();
        auto p = TunnelPeer::start(ex(), o);
        ASSERT_TRUE(p.ok()) << p.error();
        peer = *p;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& r : cap->records())
                std::fprintf(stderr, "  log: %s\n", log::format_line(r, false).c_str());
        }
        if (stop_tx) {
            stop_tx.send(true);
            stop_tx.reset();
        }
        settle(200ms);
        if (peer) peer->stop();
        boost::system::error_code ignored;
        backend.close(ignored);
        LoopbackTest::TearDown();
    }

    void start(std::string url = {}, std::string key = "key-1") {
        if (url.empty()) url = peer->url();
        auto t = tunnel_client::start_tunnel(ex(), std::move(url), std::move(key), "ibkr", stop_rx, options);
        ASSERT_TRUE(t.ok()) << t.error();
        tunnel = *t;
    }

    // A local client; admitted by the gate unless told otherwise.
    rt::awaitable<std::optional<tcp::socket>> dial(bool admit = true) {
        tcp::socket s(ex());
        s.open(tcp::v4());
        s.bind(tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0));
        if (admit) tunnel.gate->admit(s.local_endpoint().port());
        auto [ec] = co_await s.async_connect(tunnel.address, tuple_awaitable);
        if (ec) co_return std::nullopt;
        co_return std::move(s);
    }

    rt::awaitable<std::optional<tcp::socket>> backend_accept() {
        asio::steady_timer timer(ex(), 10s);
        auto got = co_await rt::select(backend.async_accept(asio::deferred), timer.async_wait(asio::deferred));
        if (!got.ok<0>()) co_return std::nullopt;
        co_return std::move(got.value<0>());
    }

    std::string local(const tcp::socket& s) const { return "127.0.0.1:" + std::to_string(s.local_endpoint().port()); }

    log::ScopedCapture cap;
    tcp::acceptor backend{ctx};
    std::shared_ptr<TunnelPeer> peer;
    tunnel_client::TunnelOptions options;
    rt::ShutdownSender stop_tx;
    rt::ShutdownReceiver stop_rx;
    Tunnel tunnel;
};

TEST(TunnelText, ServiceRequestIsOneCompactJsonLine) {
    EXPECT_EQ(tunnel_client::service_request("ibkr"), "{\"service\":\"ibkr\"}\n");
    EXPECT_EQ(tunnel_client::service_request("ibkr").size(), 19u);
    EXPECT_EQ(tunnel_client::service_request("a\"b"), "{\"service\":\"a\\\"b\"}\n");
    EXPECT_EQ((tunnel_client::CopyOutcome{true, 12, ""}.debug()), "Ok(12)");
    EXPECT_EQ((tunnel_client::CopyOutcome{false, 3, "Broken pipe"}.debug()), "Err(Broken pipe)");
}

// Bytes both ways, then each side ending its sending first: the other direction goes on.
TEST_F(TunnelTest, BytesPassBothWaysAndEachDirectionEndsOnItsOwn) {
    struct Case {
        const char* name;
        bool client_first;
    };
    start();
    for (const Case c : {Case{"client ends first", true}, Case{"endpoint ends first", false}}) {
        SCOPED_TRACE(c.name);
        run([&]() -> rt::awaitable<void> {
            auto client = co_await dial();
            CO_ASSERT(client);
            const bool up = co_await write_text(*client, "hello");
            EXPECT_TRUE(up);
            auto far = co_await backend_accept();
            CO_ASSERT(far);
            auto got = co_await read_n(*far, 5);
            EXPECT_EQ(got, "hello");
            const bool down = co_await write_text(*far, "world");
            EXPECT_TRUE(down);
            auto back = co_await read_n(*client, 5);
            EXPECT_EQ(back, "world");
            boost::system::error_code ignored;
            if (c.client_first) {
                client->shutdown(tcp::socket::shutdown_send, ignored);
                const bool eof = co_await reads_eof(*far);
                EXPECT_TRUE(eof);
                const bool late = co_await write_text(*far, "late");  // still flows to the client
                EXPECT_TRUE(late);
                auto l = co_await read_n(*client, 4);
                EXPECT_EQ(l, "late");
                far->shutdown(tcp::socket::shutdown_send, ignored);
                const bool end = co_await reads_eof(*client);
                EXPECT_TRUE(end);
            } else {
                far->shutdown(tcp::socket::shutdown_send, ignored);
                const bool eof = co_await reads_eof(*client);
                EXPECT_TRUE(eof);
                const bool late = co_await write_text(*client, "late!");  // the client can still send
                EXPECT_TRUE(late);
                auto l = co_await read_n(*far, 5);
                EXPECT_EQ(l, "late!");
                client->shutdown(tcp::socket::shutdown_send, ignored);
                const bool end = co_await reads_eof(*far);
                EXPECT_TRUE(end);
            }
            const std::string closed = "Tunnel closed: " + local(*client) + " (tcp->quic: Ok(" +
                                       std::to_string(c.client_first ? 5 : 10) + "), quic->tcp: Ok(" +
                                       std::to_string(c.client_first ? 9 : 5) + "))";
            auto logged = [&] { return count_of(cap->messages(Level::Debug, target), closed) == 1; };
            const bool seen = co_await eventually(logged);
            EXPECT_TRUE(seen) << closed;
        }());
    }
    EXPECT_EQ(peer->connections(), 1u);
    EXPECT_EQ(peer->auth_lines(), std::vector<std::string>{"{\"action\":\"auth\",\"api_key\":\"key-1\"}"});
    EXPECT_EQ(peer->service_lines(), (std::vector<std::string>{"{\"service\":\"ibkr\"}", "{\"service\":\"ibkr\"}"}));
}

TEST_F(TunnelTest, TwoClientsOnANewTunnelAuthenticateOnce) {
    start();
    run([&]() -> rt::awaitable<void> {
        auto a = co_await dial();
        auto b = co_await dial();
        CO_ASSERT(a && b);
        const bool wa = co_await write_text(*a, "A");
        const bool wb = co_await write_text(*b, "B");
        EXPECT_TRUE(wa && wb);
        auto s1 = co_await backend_accept();
        auto s2 = co_await backend_accept();
        CO_ASSERT(s1 && s2);
        auto r1 = co_await read_n(*s1, 1);
        auto r2 = co_await read_n(*s2, 1);
        // Each backend connection answers on its own stream.
        const std::string echo1 = r1 + "1";
        const std::string echo2 = r2 + "2";
        const bool e1 = co_await write_text(*s1, echo1);
        const bool e2 = co_await write_text(*s2, echo2);
        EXPECT_TRUE(e1 && e2);
        auto ra = co_await read_n(*a, 2);
        auto rb = co_await read_n(*b, 2);
        EXPECT_EQ(ra[0], 'A');
        EXPECT_EQ(rb[0], 'B');
    }());
    EXPECT_EQ(peer->connections(), 1u);
    EXPECT_EQ(peer->auth_lines().size(), 1u);
    EXPECT_EQ(peer->service_lines().size(), 2u);
    const auto infos = cap->messages(Level::Info, target);
    EXPECT_EQ(count_of(infos, "Tunnel authenticated with " + peer->url()), 1u);
    EXPECT_EQ(count_of(infos, "Tunnel QUIC connected to " + peer->url().substr(7)), 1u);
}

TEST_F(TunnelTest, AForeignLocalClientIsRefusedUnread) {
    allow_log(": not our broker client");
    start();
    run([&]() -> rt::awaitable<void> {
        auto stranger = co_await dial(false);
        CO_ASSERT(stranger);
        const bool eof = co_await reads_eof(*stranger);
        EXPECT_TRUE(eof);
        const std::string line = "Tunnel refused a connection from " + local(*stranger) + ": not our broker client";
        EXPECT_EQ(count_of(cap->messages(Level::Warn, target), line), 1u);
    }());
    EXPECT_EQ(peer->connections(), 0u);
}

struct FailureCase {
    const char* name;
    std::string url;  // empty: the peer's
    std::string auth_answer;
    std::string service_answer;
    std::string error;  // {url} is replaced
};

TEST_F(TunnelTest, ASessionThatFailsBeforeCopyingClosesItsClientAndIsLogged) {
    const FailureCase cases[] = {
        {"no scheme", "https://127.0.0.1:1", R"({"status":"ok"})", R"({"status":"connected"})",
         "QUIC URL must start with quic://"},
        {"empty url", "-", R"({"status":"ok"})", R"({"status":"connected"})", "QUIC URL must start with quic://"},
        {"auth without quotes", "", R"({"status":ok, "note":"key-1"})", R"({"status":"connected"})",
         R"(Tunnel auth failed: {"status":ok, "note":"[redacted]"})"},
        {"auth in capitals", "", R"({"status":"OK"})", R"({"status":"connected"})",
         R"(Tunnel auth failed: {"status":"OK"})"},
        {"reply without quotes", "", R"({"status":"ok"})", R"({"status":connected})",
         R"(Tunnel handshake failed: {"status":connected})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        allow_log(c.error);
        cap->clear();
        TunnelPeerOptions o;
        o.auth_answer = c.auth_answer;
        o.service_answer = c.service_answer;
        start_peer(o);
        if (stop_tx) stop_tx.send(true);
        auto [tx, rx] = rt::shutdown_signal(ex());
        stop_tx = std::move(tx);
        stop_rx = rx;
        start(c.url == "-" ? std::string("") : c.url);
        if (c.url == "-") {
            // start() treats an empty text as the peer's URL: give the listener an empty one.
            stop_tx.send(true);
            auto [tx2, rx2] = rt::shutdown_signal(ex());
            stop_tx = std::move(tx2);
            stop_rx = rx2;
            auto t = tunnel_client::start_tunnel(ex(), "", "key-1", "ibkr", stop_rx, options);
            ASSERT_TRUE(t.ok());
            tunnel = *t;
        }
        run([&]() -> rt::awaitable<void> {
            auto client = co_await dial();
            CO_ASSERT(client);
            const bool eof = co_await reads_eof(*client);
            EXPECT_TRUE(eof);
            const std::string line = "Tunnel session from " + local(*client) + " ended: " + c.error;
            auto logged = [&] { return count_of(cap->messages(Level::Warn, target), line) == 1; };
            const bool seen = co_await eventually(logged);
            EXPECT_TRUE(seen) << line;
        }());
        EXPECT_FALSE(cap->contains("key-1")) << "the key reached a log line";
    }
}

TEST_F(TunnelTest, BytesRightBehindTheReplyAreTheFirstTunnelledBytes) {
    TunnelPeerOptions o;
    o.after_answer = "early";
    start_peer(o);
    start();
    run([&]() -> rt::awaitable<void> {
        auto client = co_await dial();
        CO_ASSERT(client);
        auto first = co_await read_n(*client, 5);
        EXPECT_EQ(first, "early");
    }());
}

TEST_F(TunnelTest, AClosedConnectionIsReplacedByTheNextSession) {
    start();
    run([&]() -> rt::awaitable<void> {
        auto a = co_await dial();
        CO_ASSERT(a);
        const bool w = co_await write_text(*a, "x");
        EXPECT_TRUE(w);
        auto s = co_await backend_accept();
        CO_ASSERT(s);
        auto accepted = peer->accepted();
        CO_ASSERT(accepted.size() == 1u);
        co_await accepted[0].close(7, "endpoint restart");
        const bool eof = co_await reads_eof(*a);
        EXPECT_TRUE(eof);
        auto b = co_await dial();
        CO_ASSERT(b);
        const bool w2 = co_await write_text(*b, "y");
        EXPECT_TRUE(w2);
        auto s2 = co_await backend_accept();
        CO_ASSERT(s2);
        auto y = co_await read_n(*s2, 1);
        EXPECT_EQ(y, "y");
    }());
    EXPECT_EQ(peer->connections(), 2u);
    EXPECT_EQ(count_of(cap->messages(Level::Info, target), "Tunnel QUIC connection lost, reconnecting..."), 1u);
}

TEST_F(TunnelTest, TheStopClosesTheSharedConnectionAndEveryTunnelledClient) {
    start();
    run([&]() -> rt::awaitable<void> {
        // A change that does not say stop is not a stop.
        stop_tx.send(false);
        auto a = co_await dial();
        CO_ASSERT(a);
        const bool w = co_await write_text(*a, "x");
        EXPECT_TRUE(w);
        auto s = co_await backend_accept();
        CO_ASSERT(s);
        auto echoed = co_await read_n(*s, 1);
        EXPECT_EQ(echoed, "x");
        stop_tx.send(true);
        const bool eof = co_await reads_eof(*a);
        EXPECT_TRUE(eof);
        auto accepted = peer->accepted();
        CO_ASSERT(accepted.size() == 1u);
        auto info = co_await TunnelPeer::close_of(accepted[0]);
        EXPECT_TRUE(info && info->by_peer && info->application && info->code == 0 && info->reason == "shutdown");
        auto gone = co_await dial();
        EXPECT_FALSE(gone) << "the listener still accepts after the stop";
    }());
    EXPECT_EQ(count_of(cap->messages(Level::Info, target), "Tunnel accept loop shutting down"), 1u);
}

TEST_F(TunnelTest, AGateClosedAfterTheBrokerConnectStopsAcceptingButTheStopStillCloses) {
    start();
    run([&]() -> rt::awaitable<void> {
        auto a = co_await dial();
        CO_ASSERT(a);
        const bool w = co_await write_text(*a, "x");
        EXPECT_TRUE(w);
        auto s = co_await backend_accept();
        CO_ASSERT(s);
        tunnel.gate->stop_accepting();
        auto listener_closed = [&] { return cap->contains("Tunnel listener closed: the broker connection is made"); };
        const bool closed = co_await eventually(listener_closed);
        EXPECT_TRUE(closed);
        auto late = co_await dial();
        EXPECT_FALSE(late) << "a connection was accepted after the broker connection was made";
        // The running session goes on.
        const bool w2 = co_await write_text(*s, "still");
        EXPECT_TRUE(w2);
        auto got = co_await read_n(*a, 5);
        EXPECT_EQ(got, "still");
        stop_tx.send(true);
        const bool eof = co_await reads_eof(*a);
        EXPECT_TRUE(eof);
        auto accepted = peer->accepted();
        CO_ASSERT(accepted.size() == 1u);
        auto info = co_await TunnelPeer::close_of(accepted[0]);
        EXPECT_TRUE(info && info->by_peer && info->reason == "shutdown");
    }());
}

TEST_F(TunnelTest, ATornDownTunnelClosesAtOnce) {
    start();
    run([&]() -> rt::awaitable<void> {
        auto a = co_await dial();
        CO_ASSERT(a);
        const bool w = co_await write_text(*a, "x");
        EXPECT_TRUE(w);
        auto s = co_await backend_accept();
        CO_ASSERT(s);
        tunnel.gate->tear_down();
        const bool eof = co_await reads_eof(*a);
        EXPECT_TRUE(eof);
        auto gone = co_await dial();
        EXPECT_FALSE(gone);
    }());
    EXPECT_EQ(count_of(cap->messages(Level::Info, target), "Tunnel torn down"), 1u);
}

TEST_F(TunnelTest, AWaitOnTheEndpointIsBoundedAndEndsAtTheStop) {
    allow_log("ended: Tunnel service reply timed out after 300 ms");
    allow_log("ended: Tunnel stopped during service reply");
    TunnelPeerOptions o;
    o.answer_service = false;
    start_peer(o);
    options.setup_limit = 300ms;
    start();
    run([&]() -> rt::awaitable<void> {
        auto a = co_await dial();
        CO_ASSERT(a);
        const bool eof = co_await reads_eof(*a);
        EXPECT_TRUE(eof);
        const std::string line =
            "Tunnel session from " + local(*a) + " ended: Tunnel service reply timed out after 300 ms";
        auto logged = [&] { return count_of(cap->messages(Level::Warn, target), line) == 1; };
        const bool seen = co_await eventually(logged);
        EXPECT_TRUE(seen) << line;
    }());
    // With a long limit, the stop ends the same wait.
    options.setup_limit = 60s;
    stop_tx.send(true);
    auto [tx, rx] = rt::shutdown_signal(ex());
    stop_tx = std::move(tx);
    stop_rx = rx;
    const std::size_t asked_before = peer->service_lines().size();
    start();
    cap->clear();
    run([&]() -> rt::awaitable<void> {
        auto a = co_await dial();
        CO_ASSERT(a);
        // The endpoint has the service request: the session waits for the reply.
        auto asked = [&] { return peer->service_lines().size() > asked_before; };
        const bool waiting = co_await eventually(asked);
        EXPECT_TRUE(waiting);
        stop_tx.send(true);
        const bool eof = co_await reads_eof(*a);
        EXPECT_TRUE(eof);
    }());
}

// The endpoint's name is looked up within the relay client's bound, and the stop ends the
// lookup at once: a resolver that never answers holds neither the session nor the tunnel's
// close.
TEST_F(TunnelTest, TheNameLookupIsBoundedAndEndsAtTheStop) {
    allow_log("ended: the name lookup timed out");
    allow_log("ended: Tunnel stopped before connecting");
    for (const auto& c : lookup_cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        if (stop_tx) stop_tx.send(true);
        auto [tx, rx] = rt::shutdown_signal(ex());
        stop_tx = std::move(tx);
        stop_rx = rx;
        HangingLookups hang(ex());
        const auto& lookups = hang.lookups;
        options.resolve_limit = c.limit;
        options.resolver = hang.resolver;
        start("quic://tunnel.test:4433");
        run([&]() -> rt::awaitable<void> {
            auto client = co_await dial();
            CO_ASSERT(client);
            const auto shut_downs = [&] {
                return count_of(cap->messages(Level::Info, target), "Tunnel accept loop shutting down");
            };
            const std::size_t shut_before = shut_downs();  // the previous case's tunnel may be among them
            if (c.stop_during_lookup) {
                const auto looking = [&] { return lookups->size() == 1; };
                const bool started = co_await eventually(looking);
                EXPECT_TRUE(started);
                stop_tx.send(true);
            }
            const bool eof = co_await reads_eof(*client);
            EXPECT_TRUE(eof);
            const std::string line =
                "Tunnel session from " + local(*client) +
                " ended: " + (c.stop_during_lookup ? "Tunnel stopped before connecting" : "the name lookup timed out");
            auto logged = [&] { return count_of(cap->messages(Level::Warn, target), line) == 1; };
            const bool seen = co_await eventually(logged);
            EXPECT_TRUE(seen) << line;
            if (c.stop_during_lookup) {
                // The close of the tunnel did not wait for the lookup either.
                auto closed = [&] { return shut_downs() > shut_before && tunnel.gate->sessions() == 0; };
                const bool done = co_await eventually(closed, 2s);
                EXPECT_TRUE(done);
            }
        }());
        EXPECT_EQ(lookups->empty() ? std::string() : lookups->front(), "tunnel.test:4433");
        hang.release.send(true);  // the lookups given up on end now
        settle();
    }
    EXPECT_EQ(peer->connections(), 0u);
}

TEST_F(TunnelTest, TheSignalsSenderGoneEndsTheLoopAsAStop) {
    start();
    run([&]() -> rt::awaitable<void> {
        stop_tx.reset();
        auto logged = [&] {
            return count_of(cap->messages(Level::Info, target), "Tunnel accept loop shutting down") == 1;
        };
        const bool seen = co_await eventually(logged);
        EXPECT_TRUE(seen);
    }());
    EXPECT_EQ(peer->connections(), 0u);
}

}  // namespace
}  // namespace kestrin::testing
