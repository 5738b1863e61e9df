// The whole broker path on loopback: tunnel listener -> tunnel endpoint peer -> gateway peer,
// the broker connect through the listener, the three streams and the company information
// reaching their channels, then the receivers dropped and the stop raised.
#include <algorithm>

#include "ibkr/gateway_peer.hpp"
#include "kestrin/ibkr.hpp"
#include "kestrin/ibkr_client.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/tunnel_client.hpp"
#include "quic/quic_test_support.hpp"
#include "quic/tunnel_peer.hpp"
#include "support/log_watch.hpp"

namespace kestrin::testing {
namespace {

using log::Level;

class BrokerPath : public LoopbackTest {
protected:
    void TearDown() override {
        if (HasFailure()) {
            for (const auto& r : cap->records())
                std::fprintf(stderr, "  log: %s\n", log::format_line(r, false).c_str());
        }
        if (stop_tx) {
            stop_tx.send(true);
            stop_tx.reset();
        }
        settle(300ms);
        if (peer) peer->stop();
        if (gateway) gateway->stop();
        LoopbackTest::TearDown();
    }

    log::ScopedCapture cap;
    std::shared_ptr<GatewayPeer> gateway;
    std::shared_ptr<TunnelPeer> peer;
    rt::ShutdownSender stop_tx;
};

// How the session ends: the receivers dropped first (each stream cancels at its next message),
// or the stop alone (the tunnel closes, and with it the gateway connection).
struct Ending {
    const char* name;
    bool drop_receivers_first;
};

class BrokerPathEnding : public BrokerPath, public ::testing::WithParamInterface<Ending> {};

TEST_P(BrokerPathEnding, StreamsAndCompanyInformationThroughTheTunnelThenTheStop) {
    expect_log("Client ID 1100 in use, trying 1101");
    expect_log("Connected with alternate client_id=1101 (original 1100 was in use)");
    allow_log(" stream ended for ACME");
    const bool drop_first = GetParam().drop_receivers_first;
    GatewayOptions go;
    go.ids_in_use = {{1100, Refusal::CloseOnly}};  // the first id is taken: the retry also runs through the tunnel
    auto g = GatewayPeer::start(ex(), go);
    ASSERT_TRUE(g.ok());
    gateway = *g;
    TunnelPeerOptions po;
    po.backend_port = gateway->port();
    auto p = TunnelPeer::start(ex(), po);
    ASSERT_TRUE(p.ok());
    peer = *p;

    auto [tx, stop_rx] = rt::shutdown_signal(ex());
    stop_tx = std::move(tx);
    tunnel_client::TunnelOptions to;
    to.connect.trust_file = test_ca().ca;
    auto started = tunnel_client::start_tunnel(ex(), peer->url(), "key-1", "ibkr", stop_rx, to);
    ASSERT_TRUE(started.ok()) << started.error();
    const auto tunnel = *started;

    auto [dtx, drx] = rt::channel<feed::DepthEvent>(ex(), feed::capacity::depth);
    auto [ttx, trx] = rt::channel<feed::TradeEvent>(ex(), feed::capacity::trades);
    auto [vtx, vrx] = rt::channel<feed::RtVolumeEvent>(ex(), feed::capacity::volume);
    auto [ctx_, crx] = rt::channel<std::optional<feed::CompanyInfo>>(ex(), feed::capacity::company);
    std::vector<rt::TaskHandle> tasks;

    run(
        [&]() -> rt::awaitable<void> {
            ibkr::ConnectArgs args;
            args.host = tunnel.address.address().to_string();
            args.port = tunnel.address.port();
            ibkr::ClientOptions co;
            auto gate = tunnel.gate;
            co.before_connect = [gate](std::uint16_t local_port) { gate->admit(local_port); };
            auto connected = co_await ibkr::connect_ibkr(args, co);
            CO_ASSERT(connected.ok());
            tunnel.gate->stop_accepting();
            ibkr::BrokerClient client = std::move(*connected);
            EXPECT_EQ(client->client_id(), 1101);

            tasks.push_back(rt::spawn(
                ex(), ibkr::stream_market_depth(client, ibkr::stock_contract("ACME"), "ACME", 10, std::move(dtx))));
            tasks.push_back(
                rt::spawn(ex(), ibkr::stream_trades(client, ibkr::stock_contract("ACME"), "ACME", std::move(ttx))));
            tasks.push_back(
                rt::spawn(ex(), ibkr::stream_rt_volume(client, ibkr::stock_contract("ACME"), "ACME", std::move(vtx))));
            tasks.push_back(rt::spawn(ex(), ibkr_client::run_company_info(client, "ACME", std::move(ctx_))));
            tasks.push_back(rt::spawn(ex(), ibkr_client::release_connection("ACME", stop_rx, std::move(client))));

            auto s = co_await gateway->accept();
            CO_ASSERT(s.ok());
            auto session = *s;
            EXPECT_EQ(session->client_id(), 1101);
            std::map<std::string, std::string> ids;  // message id of each request -> its request id
            for (int i = 0; i < 4; ++i) {
                auto r = co_await session->next_request();
                CO_ASSERT(r.ok() && r->size() > 2);
                const auto& f = *r;
                ids[f[0]] = f[0] == "97" ? f[1] : f[2];
            }
            CO_ASSERT(ids.size() == 4u);
            session->push({"13", "1", ids["10"], "0", "ARCA", "0", "1", "187.41", "300", "1"});
            session->push({"99", ids["97"], "2", "1700000000", "187.42", "100", "0", "NASDAQ", ""});
            session->push({"46", "6", ids["1"], "48", "187.42;1;1700000000123;523456;187.35012345;false"});
            session->push({"2", "6", ids["1"], "8", "523456"});
            session->push({"10",   ids["9"],    "ACME", "STK", "",           "0",         "",     "SMART", "USD",
                           "ACME", "NMS",       "NMS",  "1",   "0.01",       "",          "LMT",  "SMART", "1",
                           "0",    "ACME CORP", "NYSE", "",    "Industrial", "Machinery", "Tools"});
            session->push({"52", "1", ids["9"]});

            auto depth = co_await next_of(drx);
            EXPECT_EQ(depth, (std::optional<feed::DepthEvent>(feed::DepthEvent{
                                 0, feed::DepthOperation::Insert, feed::BookSide::Bid, 187.41, 300, "ARCA"})));
            auto trade = co_await next_of(trx);
            EXPECT_EQ(trade, (std::optional<feed::TradeEvent>(feed::TradeEvent{"22:13:20", 187.42, 100, "NASDAQ"})));
            auto vwap = co_await next_of(vrx);
            EXPECT_EQ(vwap, (std::optional<feed::RtVolumeEvent>(feed::RtVolumeEvent{0.0, 187.35012345})));
            auto volume = co_await next_of(vrx);
            EXPECT_EQ(volume, (std::optional<feed::RtVolumeEvent>(feed::RtVolumeEvent{523456.0, 0.0})));
            auto company = co_await next_of(crx);
            EXPECT_EQ(company, (std::optional<std::optional<feed::CompanyInfo>>(
                                   feed::CompanyInfo{"ACME CORP", "Industrial", "Machinery"})));

            if (drop_first) {
                // The session stops: the receivers go, the next message of each stream cancels it.
                drx.reset();
                trx.reset();
                vrx.reset();
                crx.reset();
                session->push({"13", "1", ids["10"], "1", "ARCA", "0", "1", "187.40", "100", "1"});
                session->push({"99", ids["97"], "2", "1700000001", "187.43", "5", "0", "ARCA", ""});
                session->push({"2", "6", ids["1"], "8", "523457"});
                std::vector<Fields> cancels;
                for (int i = 0; i < 3; ++i) {
                    auto r = co_await session->next_request();
                    CO_ASSERT(r.ok());
                    cancels.push_back(*r);
                }
                std::sort(cancels.begin(), cancels.end());
                const std::vector<Fields> expected_cancels = {
                    {"11", "1", ids["10"], "1"}, {"2", "2", ids["1"]}, {"98", ids["97"]}};
                EXPECT_EQ(cancels, expected_cancels);
            }
            stop_tx.send(true);
            stop_tx.reset();
            std::function<bool()> gateway_closed = [&] { return session->client_closed(); };
            auto closed = co_await eventually(gateway_closed);
            EXPECT_TRUE(closed) << "the gateway connection outlived the stop";
            std::function<bool()> tasks_ended = [&] {
                return std::all_of(tasks.begin(), tasks.end(), [](const rt::TaskHandle& t) { return t.finished(); });
            };
            auto all_ended = co_await eventually(tasks_ended);
            EXPECT_TRUE(all_ended) << "a broker task outlived the stop";
            if (!drop_first) {
                // Every stream ended with the connection, so each channel is closed.
                auto d = co_await next_of(drx);
                auto t = co_await next_of(trx);
                auto v = co_await next_of(vrx);
                EXPECT_FALSE(d || t || v);
            }
            auto accepted = peer->accepted();
            CO_ASSERT(!accepted.empty());
            auto info = co_await TunnelPeer::close_of(accepted.back());
            EXPECT_TRUE(info && info->by_peer && info->code == 0 && info->reason == "shutdown");
        }(),
        60s);

    EXPECT_EQ(peer->connections(), 1u);
    EXPECT_EQ(peer->auth_lines().size(), 1u);
    EXPECT_EQ(peer->service_lines().size(), 2u);  // the refused id and the accepted one
    EXPECT_EQ(gateway->client_ids(), (std::vector<std::int32_t>{1100, 1101}));
    EXPECT_TRUE(cap->contains("Client ID 1100 in use, trying 1101"));
    EXPECT_TRUE(cap->contains("IBKR direct connection released for ACME"));
    EXPECT_FALSE(cap->contains("key-1"));
}

INSTANTIATE_TEST_SUITE_P(Endings, BrokerPathEnding,
                         ::testing::Values(Ending{"ReceiversDroppedFirst", true}, Ending{"StopAlone", false}),
                         [](const ::testing::TestParamInfo<Ending>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace kestrin::testing
