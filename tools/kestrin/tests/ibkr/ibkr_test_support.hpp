// Harness for the broker tests: one io_context run by hand on the test's thread, a runner for
// coroutine test bodies with a deadline, and waits that poll a condition.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <optional>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"

namespace kestrin::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;

class HandRunTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    rt::Executor ex() { return ctx.get_executor(); }

    void run(rt::awaitable<void> body, std::chrono::milliseconds limit = 30s) {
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

    void settle(std::chrono::milliseconds d = 50ms) {
        const auto until = std::chrono::steady_clock::now() + d;
        while (std::chrono::steady_clock::now() < until) {
            ctx.run_for(5ms);
            if (ctx.stopped()) ctx.restart();
        }
    }
};

inline rt::awaitable<void> pause(std::chrono::milliseconds d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Pass a named predicate: a temporary inside a co_await expression is miscompiled by g++ 12.
template <typename Predicate>
rt::awaitable<bool> eventually(Predicate predicate, std::chrono::milliseconds limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!predicate()) {
        if (std::chrono::steady_clock::now() > deadline) co_return false;
        co_await pause(5ms);
    }
    co_return true;
}

// The next value of a channel, or nothing within `limit` (or once it is closed).
template <typename T>
rt::awaitable<std::optional<T>> next_of(rt::Receiver<T>& rx, std::chrono::milliseconds limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await rt::select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
    std::optional<T>& value = got.template value<0>();
    if (!got.template ok<0>() || !value) co_return std::nullopt;
    co_return std::move(*value);
}

// Whether the channel reports closed within `limit`.
template <typename T>
rt::awaitable<bool> closes(rt::Receiver<T>& rx, std::chrono::milliseconds limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
        auto got = co_await rt::select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
        if (got.template ok<0>() && !got.template value<0>()) co_return true;
        if (got.template ok<1>()) co_return false;
    }
}

}  // namespace kestrin::testing
