// Loopback test harness for the QUIC tests: one io_context run by hand on the test's thread,
// the test CA, a QUIC test server, and a runner for coroutine test bodies with a deadline.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <gtest/gtest.h>

#include "kestrin/quic.hpp"
#include "kestrin/runtime/core.hpp"
#include "quic/quic_server.hpp"
#include "test_ca.hpp"

namespace kestrin::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class LoopbackTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    std::shared_ptr<QuicServer> server;

    rt::Executor ex() { return ctx.get_executor(); }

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

    // Runs `body` to its end; fails the test when it takes longer than `limit`.
    void run(rt::awaitable<void> body, std::chrono::milliseconds limit = 20s) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (!done && std::chrono::steady_clock::now() < deadline) {
            ctx.run_for(10ms);
            if (ctx.stopped()) ctx.restart();
        }
        ASSERT_TRUE(done) << "test body did not finish in " << limit.count() << " ms";
        if (failure) std::rethrow_exception(failure);
    }

    // Lets pending work (closes, releases) run for a moment.
    void settle(std::chrono::milliseconds d = 50ms) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            ctx.run_for(5ms);
            if (ctx.stopped()) ctx.restart();
        }
    }

    void TearDown() override {
        if (server) server->stop();
        settle(100ms);
    }
};

inline rt::awaitable<void> sleep_for(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Polls `predicate` every few milliseconds until it holds or `limit` passes.
inline rt::awaitable<bool> eventually(std::function<bool()> predicate, std::chrono::milliseconds limit = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await sleep_for(5ms);
    }
    co_return true;
}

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
