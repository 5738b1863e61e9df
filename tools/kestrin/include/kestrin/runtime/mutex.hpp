// AsyncMutex: FIFO hand-over with a cancellable wait; Cell: a value behind its own AsyncMutex.
// See kestrin/runtime/core.hpp for the rules every wait of the runtime follows.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

namespace detail {
struct MutexState {
    explicit MutexState(Executor e) : ex(std::move(e)) {}
    Executor ex;
    std::mutex mutex;
    bool locked = false;
    WaitQueue waiters;
};
}  // namespace detail

class AsyncMutex {
public:
    // Holds the lock until destroyed or reset.
    class Lock {
    public:
        Lock() = default;
        explicit Lock(std::shared_ptr<detail::MutexState> st) : st_(std::move(st)) {}
        Lock(Lock&&) noexcept = default;
        Lock& operator=(Lock&& o) noexcept {
            if (this != &o) {
                unlock();
                st_ = std::move(o.st_);
            }
            return *this;
        }
        ~Lock() { unlock(); }
        void unlock() {
            if (!st_) return;
            {
                std::lock_guard l(st_->mutex);
                st_->locked = false;
                st_->waiters.notify_first();  // hands the lock to the oldest waiter
            }
            st_.reset();
        }
        explicit operator bool() const { return st_ != nullptr; }

    private:
        std::shared_ptr<detail::MutexState> st_;
    };

    explicit AsyncMutex(Executor ex) : st_(std::make_shared<detail::MutexState>(std::move(ex))) {}

    // Completion signature void(error_code, bool); the bool is always true on success.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_lock(Token&& token = {}) {
        auto* raw = state();
        return detail::async_wait_until<bool>(
            st_, raw->mutex, raw->waiters, raw->ex,
            [raw]() -> std::optional<bool> {
                if (raw->locked) return std::nullopt;
                raw->locked = true;
                return true;
            },
            [] {}, std::forward<Token>(token));
    }

    awaitable<Lock> lock() {
        co_await async_lock(asio::use_awaitable);
        co_return Lock(st_);
    }

    // The lock if it is free now.
    std::optional<Lock> try_lock() {
        std::lock_guard l(state()->mutex);
        if (st_->locked) return std::nullopt;
        st_->locked = true;
        return Lock(st_);
    }

private:
    detail::MutexState* state() const {
        if (!st_) detail::throw_empty("AsyncMutex");
        return st_.get();
    }
    std::shared_ptr<detail::MutexState> st_;
};

// A value behind its own AsyncMutex.
template <typename T>
class Cell {
public:
    class Guard {
    public:
        Guard(AsyncMutex::Lock lock, T* value) : lock_(std::move(lock)), value_(value) {}
        T& operator*() const { return *value_; }
        T* operator->() const { return value_; }

    private:
        AsyncMutex::Lock lock_;
        T* value_;
    };

    explicit Cell(Executor ex, T value = T{}) : mutex_(std::move(ex)), value_(std::move(value)) {}

    awaitable<Guard> lock() {
        auto l = co_await mutex_.lock();
        co_return Guard(std::move(l), &value_);
    }

    std::optional<Guard> try_lock() {
        auto l = mutex_.try_lock();
        if (!l) return std::nullopt;
        return Guard(std::move(*l), &value_);
    }

private:
    AsyncMutex mutex_;
    T value_;
};

}  // namespace kestrin::rt
