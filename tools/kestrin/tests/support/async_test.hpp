// Running coroutine test bodies and waiting inside them, for every test of the library and the
// application.
//
// - `run(body, threads)`, `run_on_strand(body, threads)`: a body on a fresh io_context, run until
//   everything it spawned has ended (the runtime's own tests and the application's tests).
// - `run_body(body, limit)`: a body on a fresh io_context, run until the body itself ends; what
//   is still running then (peers, clients) is stopped with the context.
// - `HandRunTest`: a fixture whose io_context the test's own thread runs by hand, for tests that
//   keep servers and peers across several bodies; `settle` lets pending work run a moment.
// - `eventually`, `next_of`, `closes`: waits on the runtime that never block a thread.
// - `CO_ASSERT`: the ASSERT of a coroutine body (records the failure and returns).
//
// Every runner has a watchdog: a body (or its spawned work) that outlives its limit fails the test
// with a message and is stopped, instead of hanging until the test's own time-out.
//
// Coroutine rule (g++ 12): never `co_await` inside a condition and never pass a temporary inside a
// `co_await` expression. Await into a named variable; pass named predicates and values.
#pragma once

#include <chrono>
#include <exception>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"

// ASSERT for coroutine bodies: gtest's ASSERT_* `return`s, which a coroutine cannot.
#define CO_ASSERT(cond)                       \
    if (!(cond)) {                            \
        ADD_FAILURE() << "failed: " << #cond; \
        co_return;                            \
    }

namespace kestrin::testing {

using namespace std::chrono_literals;
namespace asio = boost::asio;
using Duration = std::chrono::steady_clock::duration;

namespace detail {

// Runs `ctx` on this thread until `done()` holds or `limit` passes; whether `done()` held.
// A context that runs out of work is restarted, so work posted later (by another thread) still
// runs; meanwhile the thread yields the processor instead of spinning.
template <typename Done>
bool run_until(asio::io_context& ctx, Done done, Duration limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() >= deadline) return false;
        ctx.run_for(10ms);
        if (ctx.stopped()) {
            ctx.restart();
            std::this_thread::sleep_for(1ms);
        }
    }
    return true;
}

inline std::string duration_text(Duration d) {
    return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(d).count()) + " ms";
}

// Runs `body(executor)` on a fresh io_context served by `threads` threads until everything it
// spawned has ended; `on_strand` spawns the body on a strand of its own.
template <typename F>
void run_all(F body, int threads, Duration limit, bool on_strand) {
    asio::io_context ctx(threads);
    std::exception_ptr failure;
    const rt::Executor ex = on_strand ? rt::Executor(asio::make_strand(ctx)) : rt::Executor(ctx.get_executor());
    asio::co_spawn(ex, body(ex), [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    // run_for returns before `limit` only when the context has run out of work.
    ctx.run_for(limit);
    if (!ctx.stopped()) {
        ADD_FAILURE() << "the test body or work it spawned did not end within " << duration_text(limit);
        ctx.stop();
    }
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

}  // namespace detail

// Runs `body(executor)` on a fresh io_context served by `threads` threads until everything it
// spawned has ended, and rethrows what escaped the body. Past `limit` the test fails and the
// context is stopped.
template <typename F>
void run(F body, int threads = 1, Duration limit = 90s) {
    detail::run_all(std::move(body), threads, limit, false);
}

// As `run`, with the body on a strand, as every task of the runtime runs (tasks it spawns on the
// strand's executor are serialised with it).
template <typename F>
void run_on_strand(F body, int threads = 1, Duration limit = 90s) {
    detail::run_all(std::move(body), threads, limit, true);
}

// Runs `body(executor)` on a fresh io_context on this thread until the body ends, and rethrows
// what escaped it. What the body started and left running is stopped with the context. Past
// `limit` the test fails.
template <typename F>
void run_body(F body, Duration limit = 30s) {
    asio::io_context ctx;
    bool done = false;
    std::exception_ptr failure;
    asio::co_spawn(ctx, body(rt::Executor(ctx.get_executor())), [&](std::exception_ptr e) {
        failure = e;
        done = true;
    });
    const bool ended = detail::run_until(
        ctx, [&] { return done; }, limit);
    if (!ended) ADD_FAILURE() << "the test body did not finish in " << detail::duration_text(limit);
    if (failure) std::rethrow_exception(failure);
}

// A fixture with one io_context that the test's thread runs by hand: peers and servers started on
// it live across the bodies of one test.
class HandRunTest : public ::testing::Test {
protected:
    asio::io_context ctx;
    rt::Executor ex() { return ctx.get_executor(); }

    // Runs `body` to its end; fails the test when it takes longer than `limit`.
    void run(rt::awaitable<void> body, Duration limit = 30s) {
        bool done = false;
        std::exception_ptr failure;
        asio::co_spawn(ctx, std::move(body), [&](std::exception_ptr e) {
            failure = e;
            done = true;
        });
        const bool ended = detail::run_until(
            ctx, [&] { return done; }, limit);
        ASSERT_TRUE(ended) << "test body did not finish in " << detail::duration_text(limit);
        if (failure) std::rethrow_exception(failure);
    }

    // Runs the context until `done()` holds or `limit` passes; whether `done()` held.
    template <typename Done>
    bool run_until(Done done, Duration limit) {
        return detail::run_until(ctx, std::move(done), limit);
    }

    // Lets pending work (closes, releases) run for a moment.
    void settle(Duration d = 50ms) {
        run_until([] { return false; }, d);
    }
};

// Polls `predicate` every few milliseconds until it holds (true) or `limit` passes (false).
template <typename Predicate>
rt::awaitable<bool> eventually(Predicate predicate, Duration limit = 10s) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (predicate()) co_return true;
        if (std::chrono::steady_clock::now() >= deadline) co_return false;
        co_await rt::sleep(2ms);
    }
}

// The next value of a channel, or nothing within `limit` (or once it is closed).
template <typename T>
rt::awaitable<std::optional<T>> next_of(rt::Receiver<T>& rx, Duration limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await rt::select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
    std::optional<T>& value = got.template value<0>();
    if (!got.template ok<0>() || !value) co_return std::nullopt;
    co_return std::move(*value);
}

// Whether the channel reports closed within `limit` (values before that are taken and dropped).
template <typename T>
rt::awaitable<bool> closes(rt::Receiver<T>& rx, Duration limit = 10s) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    for (;;) {
        auto got = co_await rt::select(rx.async_recv(asio::deferred), timer.async_wait(asio::deferred));
        if (got.template ok<0>() && !got.template value<0>()) co_return true;
        if (got.template ok<1>()) co_return false;
    }
}

}  // namespace kestrin::testing
