// Watch: one value, one sender, any number of receivers, each with its own version so that a
// change made while a receiver was busy is still seen; the sender's end reads as a change too.
// The session's stop signal is a Watch<bool>. See kestrin/runtime/core.hpp for the rules every
// wait of the runtime follows.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

namespace detail {
template <typename T>
struct WatchState {
    WatchState(Executor e, T v) : ex(std::move(e)), value(std::move(v)) {}
    Executor ex;
    std::mutex mutex;
    T value;
    std::uint64_t version = 0;
    bool sender_alive = true;
    WaitQueue waiters;
};
}  // namespace detail

template <typename T>
class WatchReceiver;

template <typename T>
class WatchSender {
public:
    WatchSender() = default;
    WatchSender(WatchSender&&) noexcept = default;
    WatchSender& operator=(WatchSender&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    ~WatchSender() { reset(); }

    // Stores a value, makes a new version and wakes every waiting receiver.
    void send(T value) {
        std::lock_guard l(state()->mutex);
        st_->value = std::move(value);
        ++st_->version;
        st_->waiters.notify_all();
    }

    // Drops the sending end: every waiting and later wait completes (with false).
    void reset() {
        if (!st_) return;
        {
            std::lock_guard l(st_->mutex);
            st_->sender_alive = false;
            st_->waiters.notify_all();
        }
        st_.reset();
    }

    explicit operator bool() const { return st_ != nullptr; }
    WatchReceiver<T> subscribe() const;

private:
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(Executor, U);
    explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
    detail::WatchState<T>* state() const {
        if (!st_) detail::throw_empty("WatchSender");
        return st_.get();
    }
    std::shared_ptr<detail::WatchState<T>> st_;
};

// Copies are independent receivers that start having seen what the original has seen. A
// receiver may be moved while one of its waits is pending: the wait marks the version seen for
// the receiver wherever it then is.
template <typename T>
class WatchReceiver {
public:
    WatchReceiver() = default;
    WatchReceiver(const WatchReceiver& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard l(st_->mutex);
            seen_ = std::make_shared<std::uint64_t>(*o.seen_);
        }
    }
    WatchReceiver(WatchReceiver&&) noexcept = default;
    WatchReceiver& operator=(const WatchReceiver& o) {
        if (this != &o) *this = WatchReceiver(o);
        return *this;
    }
    WatchReceiver& operator=(WatchReceiver&&) noexcept = default;

    // The current value, without waiting.
    T borrow() const {
        std::lock_guard l(state()->mutex);
        return st_->value;
    }

    // Whether a version newer than the last one seen exists (does not mark it seen).
    bool has_changed() const {
        std::lock_guard l(state()->mutex);
        return st_->version > *seen_;
    }

    // True once the sender is gone.
    bool is_closed() const {
        std::lock_guard l(state()->mutex);
        return !st_->sender_alive;
    }

    // The current value and whether the sender is gone, read together.
    std::pair<T, bool> borrow_and_closed() const {
        std::lock_guard l(state()->mutex);
        return {st_->value, !st_->sender_alive};
    }

    // Completes with true once a version newer than the last one seen exists (and marks it
    // seen), or with false once the sender is gone and nothing newer is left to see.
    // Completion signature void(error_code, bool).
    template <typename Token = asio::use_awaitable_t<>>
    auto async_changed(Token&& token = {}) {
        auto* raw = state();
        return detail::async_wait_until<bool>(
            st_, raw->mutex, raw->waiters, raw->ex,
            [raw, seen = seen_]() -> std::optional<bool> {
                if (raw->version > *seen) {
                    *seen = raw->version;
                    return true;
                }
                if (!raw->sender_alive) return false;
                return std::nullopt;
            },
            [] {}, std::forward<Token>(token));
    }
    awaitable<bool> changed() { return async_changed(asio::use_awaitable); }

    explicit operator bool() const { return st_ != nullptr; }

private:
    friend class WatchSender<T>;
    template <typename U>
    friend std::pair<WatchSender<U>, WatchReceiver<U>> watch(Executor, U);
    WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen)
        : st_(std::move(st)), seen_(std::make_shared<std::uint64_t>(seen)) {}
    detail::WatchState<T>* state() const {
        if (!st_) detail::throw_empty("WatchReceiver");
        return st_.get();
    }
    std::shared_ptr<detail::WatchState<T>> st_;
    // The last version this receiver has seen; shared with its pending waits, read and written
    // under the state's mutex.
    std::shared_ptr<std::uint64_t> seen_;
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard l(state()->mutex);
    return WatchReceiver<T>(st_, st_->version);
}

template <typename T>
std::pair<WatchSender<T>, WatchReceiver<T>> watch(Executor ex, T initial) {
    auto st = std::make_shared<detail::WatchState<T>>(std::move(ex), std::move(initial));
    return {WatchSender<T>(st), WatchReceiver<T>(st, 0)};
}

// The stop signal of a session: false until the session stop stores true and drops the sender.
using ShutdownSender = WatchSender<bool>;
using ShutdownReceiver = WatchReceiver<bool>;
inline std::pair<ShutdownSender, ShutdownReceiver> shutdown_signal(Executor ex) {
    return watch<bool>(std::move(ex), false);
}

// Whether the signal says stop: its value is true, or its sender is gone (the session is over,
// and a wait for a change would complete at once, forever). A change back to false is no stop.
inline bool stop_requested(const ShutdownReceiver& rx) {
    const auto [value, closed] = rx.borrow_and_closed();
    return value || closed;
}

// Waits until the signal says stop.
inline awaitable<void> wait_for_stop(ShutdownReceiver& rx) {
    while (!stop_requested(rx)) {
        co_await rx.changed();
    }
}

}  // namespace kestrin::rt
