// Time: sleep, and Interval (periodic ticks that skip the ones missed). See
// kestrin/runtime/core.hpp for the rules every wait of the runtime follows.
#pragma once

#include <chrono>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

inline awaitable<void> sleep(std::chrono::steady_clock::duration d) {
    asio::steady_timer t(co_await asio::this_coro::executor, d);
    co_await t.async_wait(asio::use_awaitable);
}

// Periodic ticks. The first tick completes at once; a tick that comes late does not cause a
// burst of catch-up ticks: the missed ones are skipped and the schedule continues from now.
class Interval {
public:
    Interval(Executor ex, std::chrono::steady_clock::duration period)
        : timer_(std::move(ex)), period_(period), next_(std::chrono::steady_clock::now()) {}

    // Completion signature void(error_code). The schedule moves on only when a tick is
    // delivered: a wait cancelled before its deadline (a select that another operation won)
    // leaves that tick due, so the next call waits for the same deadline again.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_tick(Token&& token = {}) {
        timer_.expires_at(next_);
        return asio::async_initiate<Token, void(error_code)>(
            [this](auto handler) {
                // The timer waits with the handler's executor and cancellation slot.
                auto slot = asio::get_associated_cancellation_slot(handler);
                auto ex = asio::get_associated_executor(handler, timer_.get_executor());
                timer_.async_wait(asio::bind_cancellation_slot(
                    slot, asio::bind_executor(ex, [this, h = std::move(handler)](error_code ec) mutable {
                        if (!ec) advance();
                        std::move(h)(ec);
                    })));
            },
            token);
    }
    awaitable<void> tick() { return async_tick(asio::use_awaitable); }

private:
    void advance() {
        const auto now = std::chrono::steady_clock::now();
        if (next_ + period_ > now) {
            next_ += period_;
        } else {
            // Late by at least a whole period: skip to the next point of the schedule after now.
            const auto late = now - next_;
            next_ = now + period_ - (late % period_);
        }
    }

    asio::steady_timer timer_;
    std::chrono::steady_clock::duration period_;
    std::chrono::steady_clock::time_point next_;
};

}  // namespace kestrin::rt
