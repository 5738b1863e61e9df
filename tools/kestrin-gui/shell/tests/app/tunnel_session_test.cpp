// A broker session through the command layer with the program's own launcher: the tunnel to the
// tunnel endpoint peer, the broker gateway peer behind it, the three streams and the company
// information reaching the page as events, and a disconnect that cancels every subscription at
// the gateway before the tunnel closes.
#include <cstdlib>
#include <map>

#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "ibkr/gateway_peer.hpp"
#include "kestrin/log.hpp"
#include "quic/quic_test_support.hpp"
#include "quic/tunnel_peer.hpp"
#include "recording_app.hpp"
#include "session/transports.hpp"
#include "support/log_watch.hpp"

namespace kestrin_gui {
namespace {

using kestrin::testing::allow_log;
using kestrin::testing::GatewayPeer;
using kestrin::testing::TunnelPeer;
using kestrin::testing::TunnelPeerOptions;
using namespace std::chrono_literals;

class TunnelSession : public kestrin::testing::LoopbackTest {
protected:
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& r : cap->records()) {
                std::fprintf(stderr, "  log: %s\n", kestrin::log::format_line(r, false).c_str());
            }
        }
        settle(300ms);
        if (peer) peer->stop();
        if (gateway) gateway->stop();
        LoopbackTest::TearDown();
    }

    kestrin::log::ScopedCapture cap;
    std::shared_ptr<GatewayPeer> gateway;
    std::shared_ptr<TunnelPeer> peer;
};

TEST_F(TunnelSession, EventsArriveAndADisconnectCancelsEverySubscription) {
    auto g = GatewayPeer::start(ex());
    ASSERT_TRUE(g.ok());
    gateway = *g;
    TunnelPeerOptions po;
    po.backend_port = gateway->port();
    auto p = TunnelPeer::start(ex(), po);
    ASSERT_TRUE(p.ok());
    peer = *p;
    // The tunnel trusts the test CA the way the program does: through SSL_CERT_FILE.
    ::setenv("SSL_CERT_FILE", kestrin::testing::test_ca().ca.c_str(), 1);

    StartupOptions o;
    o.settings = ConnectionSettings{"wss://unused/api/ws/l2", std::string("key-1"), "quic-tunnel",
                                    "quic://unused:4433",     peer->url(),          "gateway.example:4001"};
    o.depth = 10;
    o.ibkr_rows = 10;
    auto app = std::make_shared<testing::RecordingAppHandle>(ex());
    auto state = AppState::create(ex(), o, AppServices{make_transport_launcher(ex()), nullptr});

    run(
        [&]() -> rt::awaitable<void> {
            kestrin::Status started = co_await commands::connect(app, state, "acme", 10);
            CO_ASSERT(started.ok());
            EXPECT_EQ(app->payloads("connection-status").front(),
                      R"({"connected":true,"symbol":"ACME","ibkr_rows":10,"protocol":"quic-tunnel"})");

            auto s = co_await gateway->accept();
            CO_ASSERT(s.ok());
            auto session = *s;
            EXPECT_EQ(session->client_id(), 1100);
            std::map<std::string, std::string> ids;  // message id of each request -> its request id
            for (int i = 0; i < 4; ++i) {
                auto r = co_await session->next_request();
                CO_ASSERT(r.ok() && r->size() > 2);
                const auto& f = *r;
                ids[f[0]] = f[0] == "97" ? f[1] : f[2];
            }
            CO_ASSERT(ids.size() == 4u);
            // Ten rows asked for, SMART depth on.
            session->push({"13", "1", ids["10"], "0", "ARCA", "0", "1", "187.41", "300", "1"});
            session->push({"13", "1", ids["10"], "0", "NSDQ", "0", "0", "187.45", "200", "1"});
            session->push({"99", ids["97"], "2", "1700000000", "187.42", "100", "0", "NASDAQ", ""});
            session->push({"10",   ids["9"],    "ACME", "STK", "",           "0",         "",     "SMART", "USD",
                           "ACME", "NMS",       "NMS",  "1",   "0.01",       "",          "LMT",  "SMART", "1",
                           "0",    "ACME CORP", "NYSE", "",    "Industrial", "Machinery", "Tools"});
            session->push({"52", "1", ids["9"]});

            std::function<bool()> all_events = [&] {
                bool ladder = false;
                for (const auto& u : app->payloads("depth-update")) {
                    const auto j = nlohmann::json::parse(u);
                    ladder = ladder || (!j["bids"].empty() && !j["asks"].empty());
                }
                return ladder && !app->payloads("trade-update").empty() && !app->payloads("company-info").empty();
            };
            const bool arrived = co_await kestrin::testing::eventually(all_events, 15s);
            EXPECT_TRUE(arrived);
            if (arrived) {
                EXPECT_EQ(app->payloads("trade-update").front(),
                          R"({"time":"22:13:20","price":187.42,"size":100,"exchange":"NASDAQ"})");
                EXPECT_EQ(app->payloads("company-info").front(),
                          R"({"long_name":"ACME CORP","industry":"Industrial","category":"Machinery"})");
            }

            co_await commands::disconnect(app, state);
            std::vector<kestrin::testing::Fields> cancels;
            for (int i = 0; i < 3; ++i) {
                auto r = co_await session->next_request();
                CO_ASSERT(r.ok());
                cancels.push_back(*r);
            }
            std::sort(cancels.begin(), cancels.end());
            const std::vector<kestrin::testing::Fields> expected = {
                {"11", "1", ids["10"], "1"}, {"2", "2", ids["1"]}, {"98", ids["97"]}};
            EXPECT_EQ(cancels, expected);
            std::function<bool()> gateway_closed = [&] { return session->client_closed(); };
            const bool closed = co_await kestrin::testing::eventually(gateway_closed, 10s);
            EXPECT_TRUE(closed) << "the gateway connection outlived the session";
            auto accepted = peer->accepted();
            CO_ASSERT(accepted.size() == 1u);
            auto [ec, why] =
                co_await accepted.back().async_wait_closed(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
            (void)why;
            auto info = accepted.back().close_info();
            EXPECT_TRUE(info && info->by_peer && info->code == 0 && info->reason == "shutdown");
            auto tasks = co_await state->feed_tasks.lock();
            EXPECT_TRUE(tasks->empty());
        }(),
        60s);

    EXPECT_TRUE(cap->contains("L2 GUI: tunnel started on 127.0.0.1:"));
    EXPECT_TRUE(cap->contains("Subscribing to market depth for ACME (10 rows, smart_depth=true)"));
    EXPECT_TRUE(cap->contains("Subscribing to tick-by-tick trades for ACME"));
    EXPECT_TRUE(cap->contains("Subscribing to RT Volume for ACME"));
    EXPECT_TRUE(cap->contains("IBKR direct connection released for ACME"));
    EXPECT_FALSE(cap->contains("key-1"));
}

TEST_F(TunnelSession, ARefusedBrokerConnectAnswersItsTextAndTearsTheTunnelDown) {
    allow_log(" in use, trying ");
    kestrin::testing::GatewayOptions go;
    for (std::int32_t id = 1100; id < 1110; ++id) go.ids_in_use[id] = kestrin::testing::Refusal::CloseOnly;
    auto g = GatewayPeer::start(ex(), go);
    ASSERT_TRUE(g.ok());
    gateway = *g;
    TunnelPeerOptions po;
    po.backend_port = gateway->port();
    auto p = TunnelPeer::start(ex(), po);
    ASSERT_TRUE(p.ok());
    peer = *p;
    ::setenv("SSL_CERT_FILE", kestrin::testing::test_ca().ca.c_str(), 1);

    StartupOptions o;
    o.settings = ConnectionSettings{"", std::string("key-1"), "quic-tunnel", "", peer->url(), "gw"};
    auto app = std::make_shared<testing::RecordingAppHandle>(ex());
    auto state = AppState::create(ex(), o, AppServices{make_transport_launcher(ex()), nullptr});
    run(
        [&]() -> rt::awaitable<void> {
            kestrin::Status started = co_await commands::connect(app, state, "acme", 10);
            CO_ASSERT(!started.ok());
            EXPECT_TRUE(started.error().starts_with("IBKR connect via tunnel failed: ")) << started.error();
            EXPECT_NE(started.error().find("early eof"), std::string::npos) << started.error();
            auto accepted = peer->accepted();
            CO_ASSERT(!accepted.empty());
            auto [ec, why] =
                co_await accepted.back().async_wait_closed(boost::asio::as_tuple(boost::asio::use_awaitable));
            (void)ec;
            (void)why;
            StatePayload after = co_await commands::get_state(state);
            EXPECT_FALSE(after.connected);
            co_await commands::disconnect(app, state);
        }(),
        60s);
    EXPECT_EQ(gateway->client_ids().size(), 10u);
}

// A tunnel that fails is what the answer of `connect` names, not the broker client's view of it
// (a gateway that closed or never answered): a refused key with the endpoint's text (the key
// redacted), an endpoint whose certificate is not trusted, one that never answers the handshake.
TEST_F(TunnelSession, AFailedTunnelIsNamedInTheAnswer) {
    allow_log(" in use, trying ");
    allow_log("Tunnel session from 127.0.0.1:");
    allow_log("Tunnel QUIC handshake timed out");
    const std::string key = "key-1";
    struct Case {
        const char* name;
        std::string auth_answer;  // the endpoint's answer to the key
        bool trusted;             // the endpoint's certificate chains to a trusted root
        bool silent;              // nothing answers at the endpoint's address
        std::string named;        // in the answer of `connect`
    };
    const std::vector<Case> cases = {
        {"refused key", R"({"status":"denied","message":"invalid api key key-1"})", true, false,
         R"(IBKR connect via tunnel failed: Tunnel auth failed: {"status":"denied","message":"invalid api key [redacted]"})"},
        {"untrusted certificate", R"({"status":"ok"})", false, false,
         "IBKR connect via tunnel failed: Tunnel connection failed: "},
        {"silent endpoint", R"({"status":"ok"})", true, true,
         "IBKR connect via tunnel failed: Tunnel QUIC handshake timed out after 15000 ms"},
    };
    auto g = GatewayPeer::start(ex());
    ASSERT_TRUE(g.ok());
    gateway = *g;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        TunnelPeerOptions po;
        po.backend_port = gateway->port();
        po.auth_answer = c.auth_answer;
        auto p = TunnelPeer::start(ex(), po);
        ASSERT_TRUE(p.ok());
        peer = *p;
        // Trusted as the program trusts: SSL_CERT_FILE, here the test CA or a file without it.
        const std::string trust = c.trusted ? kestrin::testing::test_ca().ca : kestrin::testing::test_ca().expired_cert;
        ::setenv("SSL_CERT_FILE", trust.c_str(), 1);
        boost::asio::ip::udp::socket silent(ctx, {boost::asio::ip::make_address("127.0.0.1"), 0});
        const std::string url =
            c.silent ? "quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) : peer->url();

        StartupOptions o;
        o.settings = ConnectionSettings{"", key, "quic-tunnel", "", url, "gw"};
        auto app = std::make_shared<testing::RecordingAppHandle>(ex());
        auto state = AppState::create(ex(), o, AppServices{make_transport_launcher(ex()), nullptr});
        run(
            [&]() -> rt::awaitable<void> {
                kestrin::Status started = co_await commands::connect(app, state, "acme", 10);
                CO_ASSERT(!started.ok());
                EXPECT_TRUE(started.error().starts_with(c.named)) << started.error();
                EXPECT_NE(started.error().find("Tunnel"), std::string::npos) << started.error();
                EXPECT_EQ(started.error().find("gateway"), std::string::npos) << started.error();
                EXPECT_EQ(started.error().find(key), std::string::npos) << started.error();
                co_await commands::disconnect(app, state);
            }(),
            60s);
        EXPECT_TRUE(gateway->client_ids().empty()) << "nothing reached the gateway";
        EXPECT_FALSE(cap->contains(key));
        peer->stop();
        settle(100ms);
    }
    ::setenv("SSL_CERT_FILE", kestrin::testing::test_ca().ca.c_str(), 1);
}

}  // namespace
}  // namespace kestrin_gui
