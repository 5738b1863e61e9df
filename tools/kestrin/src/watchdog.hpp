// A bound on one wait that the waited-for operation cannot take itself (a coroutine, a socket
// read): after `limit`, or once the stop signal says stop, the watchdog runs an action that makes
// the wait end (closes a socket, stops a stream), unless it was disarmed first.
//
// Arm it on the executor of the task that waits (a strand): the action and disarm() run there,
// so the action never races the task's own use of what it closes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::detail {

class Watchdog {
public:
    enum class Fired { No, Timeout, Stop };

    // `ex` is the waiting task's executor. A `limit` of zero or less waits for the stop only.
    // Not a coroutine, so its arguments may be temporaries.
    static std::shared_ptr<Watchdog> arm(const rt::Executor& ex, std::chrono::milliseconds limit,
                                         std::optional<rt::ShutdownReceiver> stop, std::function<void()> action) {
        namespace asio = boost::asio;
        auto dog = std::shared_ptr<Watchdog>(new Watchdog(ex, limit, std::move(stop), std::move(action)));
        asio::co_spawn(ex, run(dog), asio::detached);
        return dog;
    }

    // Must run on the executor it was armed on.
    void disarm() {
        if (disarmed_) return;
        disarmed_ = true;
        timer_.cancel();
    }

    Fired fired() const { return fired_; }

private:
    Watchdog(rt::Executor ex, std::chrono::milliseconds limit, std::optional<rt::ShutdownReceiver> stop,
             std::function<void()> action)
        : timer_(ex), stop_(std::move(stop)), action_(std::move(action)) {
        if (limit.count() > 0) timer_.expires_after(limit);
        else timer_.expires_at(std::chrono::steady_clock::time_point::max());
    }

    void fire(Fired why) {
        if (disarmed_) return;
        fired_ = why;
        disarmed_ = true;
        if (action_) action_();
    }

    static rt::awaitable<void> run(std::shared_ptr<Watchdog> self) {
        namespace asio = boost::asio;
        if (self->stop_ && self->stop_->borrow()) {
            self->fire(Fired::Stop);  // raised before the watch began
            co_return;
        }
        for (;;) {
            if (self->disarmed_) co_return;
            if (!self->stop_) {
                auto [ec] = co_await self->timer_.async_wait(asio::as_tuple(asio::use_awaitable));
                if (!ec) self->fire(Fired::Timeout);
                co_return;
            }
            auto got = co_await rt::select(self->timer_.async_wait(asio::deferred),
                                           self->stop_->async_changed(asio::deferred));
            if (self->disarmed_) co_return;
            if (got.ok<1>() && rt::stop_requested(*self->stop_)) {
                self->fire(Fired::Stop);
                co_return;
            }
            if (got.ok<0>()) {
                self->fire(Fired::Timeout);
                co_return;
            }
            // The signal changed without saying stop: keep waiting for the same deadline.
        }
    }

    boost::asio::steady_timer timer_;
    std::optional<rt::ShutdownReceiver> stop_;
    std::function<void()> action_;
    bool disarmed_ = false;
    Fired fired_ = Fired::No;
};

// Disarms its watchdog when it goes out of scope.
class WatchdogGuard {
public:
    explicit WatchdogGuard(std::shared_ptr<Watchdog> dog) : dog_(std::move(dog)) {}
    ~WatchdogGuard() {
        if (dog_) dog_->disarm();
    }
    WatchdogGuard(const WatchdogGuard&) = delete;
    WatchdogGuard& operator=(const WatchdogGuard&) = delete;
    Watchdog& operator*() const { return *dog_; }
    Watchdog* operator->() const { return dog_.get(); }

private:
    std::shared_ptr<Watchdog> dog_;
};

}  // namespace kestrin::detail
