// Loopback test harness for the QUIC tests: the hand-run fixture with the test CA and a QUIC test
// server.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/quic.hpp"
#include "kestrin/runtime/core.hpp"
#include "kestrin/runtime/watch.hpp"
#include "quic/quic_server.hpp"
#include "support/async_test.hpp"
#include "test_ca.hpp"

namespace kestrin::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LoopbackTest : public HandRunTest {
protected:
    std::shared_ptr<QuicServer> server;

    // A server with the good certificate unless told otherwise.
    void start_server(QuicServerOptions options = {}) {
        const auto& ca = test_ca();
        if (options.cert_file.empty()) {
            options.cert_file = ca.server_cert;
            options.key_file = ca.server_key;
        }
        auto started = QuicServer::start(ex(), options);
        ASSERT_TRUE(started.ok()) << started.error();
        server = *started;
    }

    quic::ConnectOptions trusting_test_ca() {
        quic::ConnectOptions o;
        o.trust_file = test_ca().ca;
        return o;
    }

    void TearDown() override {
        if (server) server->stop();
        settle(100ms);
    }
};

// A resolver whose lookups do not end while a test runs: each is noted ("host:port") in
// `lookups` and answered (with an error) only once `release` is sent.
struct HangingLookups {
    explicit HangingLookups(const rt::Executor& ex) {
        auto [tx, rx] = rt::shutdown_signal(ex);
        release = std::move(tx);
        resolver = [rx, noted = lookups](
                       std::string host,
                       std::uint16_t port) -> rt::awaitable<Result<std::vector<quic::udp::endpoint>>> {
            noted->push_back(host + ":" + std::to_string(port));
            rt::ShutdownReceiver hang = rx;  // the captures are not used after the first wait
            const bool changed = co_await hang.changed();
            (void)changed;
            co_return make_error("released");
        };
    }

    std::shared_ptr<std::vector<std::string>> lookups = std::make_shared<std::vector<std::string>>();
    rt::ShutdownSender release;
    quic::Resolver resolver;
};

// The two ends a name lookup that does not end must still come to: its time limit, or the stop.
struct LookupCase {
    const char* name;
    std::chrono::milliseconds limit;
    bool stop_during_lookup;  // else: the limit ends it
};
inline constexpr LookupCase lookup_cases[] = {
    {"a lookup that outlasts its limit", 200ms, false},
    {"a stop during the lookup", 1h, true},
};

// Connects a client to the test server (established), or the error.
inline rt::awaitable<Result<quic::Connection>> connect_to(QuicServer& server, quic::ConnectOptions options,
                                                          std::string name = "localhost",
                                                          std::string alpn = std::string(quic::relay_alpn)) {
    auto target = co_await quic::parse_quic_url(server.url());
    if (!target) co_return Error{target.error()};
    auto executor = co_await asio::this_coro::executor;
    auto connecting = quic::connect_quic(executor, target->address, name, alpn, options);
    if (!connecting) co_return Error{connecting.error()};
    auto conn = co_await connecting->established();
    co_return conn;
}

}  // namespace kestrin::testing
