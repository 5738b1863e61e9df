// Sessions over the real transports: the command layer with the program's own launcher against
// the loopback relay peer, over QUIC and over WebSocket. Run by with_relay_peer.sh, which gives
// the peer's addresses and test CA through the environment.
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/commands.hpp"
#include "app/session.hpp"
#include "kestrin/runtime/interval.hpp"
#include "recording_app.hpp"
#include "session/transports.hpp"
#include "support/log_watch.hpp"

namespace kestrin_gui {
namespace {

using kestrin::testing::allow_log;
using testing::RecordingAppHandle;

std::string env(const char* name) {
    const char* v = std::getenv(name);
    return v != nullptr ? v : "";
}

struct Transport {
    const char* protocol;
    std::string quic_url;
    std::string remote;
};

class RelaySession : public ::testing::TestWithParam<const char*> {};

TEST_P(RelaySession, ConnectStreamsTheLadderAndDisconnectEndsIt) {
    // Datagrams are unreliable: a loaded machine may drop one on loopback.
    allow_log("L2 QUIC seq gap: ");
    const std::string quic = env("KESTRIN_TEST_QUIC");
    const std::string wss = env("KESTRIN_TEST_WSS");
    ASSERT_FALSE(quic.empty() || wss.empty()) << "run through with_relay_peer.sh, which starts the relay peer";
    const std::string protocol = GetParam();

    testing::run(
        [&](rt::Executor ex) -> rt::awaitable<void> {
            StartupOptions o;
            o.settings = ConnectionSettings{
                "wss://" + wss + "/api/ws/l2", std::nullopt, protocol, "quic://" + quic, "quic://" + quic, ""};
            o.depth = 10;
            o.ibkr_rows = 10;
            auto app = std::make_shared<RecordingAppHandle>(ex);
            auto state = AppState::create(ex, o, AppServices{make_transport_launcher(ex), nullptr});
            app->manage<AppState>(state);

            kestrin::Status started = co_await commands::connect(app, state, "abat", 10);
            EXPECT_TRUE(started.ok());
            EXPECT_EQ(app->payloads("connection-status").front(),
                      R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":")" + protocol + R"("})");
            // Ladder rows arrive from the relay.
            auto ladder = [&] {
                for (const auto& p : app->payloads("depth-update")) {
                    const auto update = nlohmann::json::parse(p);
                    if (!update["bids"].empty() && !update["asks"].empty()) return true;
                }
                return false;
            };
            const bool has_ladder = co_await testing::eventually(ladder, std::chrono::seconds(20));
            EXPECT_TRUE(has_ladder);
            if (has_ladder) {
                const auto last = nlohmann::json::parse(app->payloads("depth-update").back());
                EXPECT_GT(last["update_count"].get<std::uint64_t>(), 0U);
                EXPECT_FALSE(last["bids"][0]["exchanges"].empty());
            }

            co_await commands::disconnect(app, state);
            const std::size_t after_stop = app->size();
            const std::string last_status = app->payloads("connection-status").back();
            EXPECT_EQ(last_status, R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})");
            co_await rt::sleep(std::chrono::milliseconds(400));
            EXPECT_EQ(app->size(), after_stop) << "an event followed the disconnect";
            // The relay client is gone with its session.
            auto tasks = co_await state->feed_tasks.lock();
            EXPECT_TRUE(tasks->empty());
        },
        4);
}

INSTANTIATE_TEST_SUITE_P(Transports, RelaySession, ::testing::Values("quic", "ws"));

}  // namespace
}  // namespace kestrin_gui
