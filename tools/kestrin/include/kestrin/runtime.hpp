// The asynchronous runtime: Asio's io_context and C++20 coroutines, with the primitives the
// feed and forwarding tasks need and Asio 1.81 lacks or gets wrong:
//
//   Channel   bounded multi-producer channel: send waits while full and fails once the receiver
//             is gone; receive hands out buffered items first and reports closed (nullopt) once
//             every sender is gone.
//   Watch     single-value broadcast cell with a version per receiver, so a change made while a
//             receiver was busy is still seen; the sender's end reads as a change too.
//   AsyncMutex / Cell   FIFO asynchronous mutex with a cancellable wait.
//   TaskHandle          spawn, abort (terminal cancellation at the task's next wait) and join.
//   select              wait for the first of several operations without losing a value.
//   Interval            periodic ticks that skip the ones missed.
//
// Every wait of these primitives is "cancel-atomic": a cancelled wait has taken nothing (no
// item, no lock, no version), and a wait that took something completes with it even when a
// cancellation arrives afterwards. That is what makes select lossless (see select below).
//
// g++ 12 traps (both seen here as crashes):
// - Never pass a temporary to a coroutine inside a co_await expression, including one made by
//   an implicit conversion (`co_await f(Msg{...})`, `co_await g(derived)` where g takes a
//   variant by value): the temporary is destroyed twice. Build a named local of the exact
//   parameter type first and pass it (or std::move it).
// - A co_await inside a condition (`if (!co_await x) break;` in a loop) is
// miscompiled: the coroutine is later resumed at a wrong frame address (SIGILL). Always store
// the result of a co_await in a local first, then test the local.
//
// Waits never touch an Asio channel: Asio 1.81's experimental channels lose their buffered
// state after a cancelled receive and never wake a blocked sender on close.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstddef>
#include <deque>
#include <exception>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kestrin::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T = void>
using awaitable = asio::awaitable<T>;
using error_code = boost::system::error_code;

namespace detail {

// One suspended wait. `try_take` runs under the owner's mutex and returns true once the wait
// can complete, having taken what it waited for; `complete` hands the result to the waiter's
// executor (it only posts, so it may run under the mutex).
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual bool try_take() = 0;
    virtual void complete(error_code ec) = 0;
};

// FIFO of waits on one shared state. All members are called with the owner's mutex held.
// A `try_take` must not notify any queue itself: the owner re-runs its notifications until
// nothing more can complete (see ChannelState::pump).
class WaitQueue {
public:
    void push(std::shared_ptr<Waiter> w) { waiters_.push_back(std::move(w)); }

    bool remove(const Waiter* w) {
        for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
            if (it->get() == w) {
                waiters_.erase(it);
                return true;
            }
        }
        return false;
    }

    // Completes, in FIFO order, every waiter whose condition now holds.
    bool notify_all() {
        bool any = false;
        for (auto it = waiters_.begin(); it != waiters_.end();) {
            if ((*it)->try_take()) {
                auto w = std::move(*it);
                it = waiters_.erase(it);
                w->complete({});
                any = true;
            } else {
                ++it;
            }
        }
        return any;
    }

    // Offers the state to the oldest waiter only (FIFO hand-over); returns whether it completed.
    bool notify_first() {
        if (waiters_.empty() || !waiters_.front()->try_take()) return false;
        auto w = std::move(waiters_.front());
        waiters_.pop_front();
        w->complete({});
        return true;
    }

    bool empty() const { return waiters_.empty(); }

private:
    std::list<std::shared_ptr<Waiter>> waiters_;
};

// Starts a wait on `queue` (guarded by `mutex`) whose condition is `try_fn`, a callable run
// under the mutex returning std::optional<R>: a value completes the wait with it. When the
// condition holds at once, `after_take` runs under the mutex (to wake others). The completion
// signature is void(error_code, R); a cancelled wait completes with operation_aborted and a
// default R, having taken nothing. `keep_alive` owns the state the queue lives in.
template <typename R, typename TryFn, typename AfterFn, typename Token>
auto async_wait_until(std::shared_ptr<void> keep_alive, std::mutex& mutex, WaitQueue& queue,
                      const Executor& fallback, TryFn try_fn, AfterFn after_take, Token&& token) {
    return asio::async_initiate<Token, void(error_code, R)>(
        [keep_alive = std::move(keep_alive), &mutex, &queue, fallback, try_fn = std::move(try_fn),
         after_take = std::move(after_take)](auto handler) mutable {
            using Handler = std::decay_t<decltype(handler)>;

            struct Op final : Waiter, std::enable_shared_from_this<Op> {
                Op(Handler h, const Executor& ex, TryFn f, std::shared_ptr<void> k)
                    : handler(std::move(h)),
                      work(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
                      fn(std::move(f)),
                      keep(std::move(k)) {}

                bool try_take() override {
                    result = fn();
                    return result.has_value();
                }

                void complete(error_code ec) override {
                    asio::post(work, [self = this->shared_from_this(), ec]() mutable {
                        R r = ec ? R{} : std::move(*self->result);
                        Handler h = std::move(self->handler);
                        self.reset();
                        std::move(h)(ec, std::move(r));
                    });
                }

                Handler handler;
                Executor work;  // keeps the executor's context running while we wait
                TryFn fn;
                std::shared_ptr<void> keep;
                std::optional<R> result;
            };

            Executor ex = asio::get_associated_executor(handler, fallback);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto op = std::make_shared<Op>(std::move(handler), ex, std::move(try_fn), keep_alive);

            std::lock_guard lock(mutex);
            if (op->try_take()) {
                after_take();
                op->complete({});
                return;
            }
            queue.push(op);
            if (slot.is_connected()) {
                // Runs where the cancellation is emitted; the mutex makes it atomic with
                // respect to a completion: either the wait is still queued and is removed
                // having taken nothing, or it has completed and the cancellation is moot.
                slot.assign([weak = std::weak_ptr<Op>(op), keep_alive, &mutex,
                             &queue](asio::cancellation_type) {
                    std::lock_guard l(mutex);
                    if (auto o = weak.lock(); o && queue.remove(o.get())) {
                        o->complete(asio::error::operation_aborted);
                    }
                });
            }
        },
        token);
}

}  // namespace detail

// ---------------------------------------------------------------------------------------------
// Channel

namespace detail {
template <typename T>
struct ChannelState {
    ChannelState(Executor e, std::size_t cap) : ex(std::move(e)), capacity(cap == 0 ? 1 : cap) {}

    // Under the mutex, after any change: lets waiting receivers and senders take what they can
    // until neither side can move.
    void pump() {
        if (receivers.empty() && senders_waiting.empty()) return;  // nobody waits: the common case
        bool progress = true;
        while (progress) {
            progress = receivers.notify_first();
            progress = senders_waiting.notify_first() || progress;
        }
    }

    // Under the mutex: an item, "closed" (an empty optional inside), or not ready.
    std::optional<std::optional<T>> take() {
        if (!items.empty()) {
            std::optional<T> v(std::move(items.front()));
            items.pop_front();
            return v;
        }
        if (senders == 0) return std::optional<T>{};
        return std::nullopt;
    }

    Executor ex;
    std::size_t capacity;
    std::mutex mutex;
    std::deque<T> items;
    std::size_t senders = 1;
    bool receiver_alive = true;
    WaitQueue receivers;
    WaitQueue senders_waiting;
};
}  // namespace detail

template <typename T>
class Sender;
template <typename T>
class Receiver;
template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(Executor ex, std::size_t capacity);

// Sending end; copies share the channel (multi-producer). The channel closes for the receiver
// once every copy is gone.
template <typename T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& o) : st_(o.st_) {
        if (st_) {
            std::lock_guard l(st_->mutex);
            ++st_->senders;
        }
    }
    Sender(Sender&& o) noexcept = default;
    Sender& operator=(Sender o) noexcept {
        std::swap(st_, o.st_);
        return *this;
    }
    ~Sender() { reset(); }

    // Drops this sending end now.
    void reset() {
        if (!st_) return;
        {
            std::lock_guard l(st_->mutex);
            --st_->senders;
            st_->pump();
        }
        st_.reset();
    }

    explicit operator bool() const { return st_ != nullptr; }

    // Waits while the channel is full, then queues `value`: true. False once the receiver is
    // gone (the value is dropped). Completion signature void(error_code, bool).
    template <typename Token = asio::use_awaitable_t<>>
    auto async_send(T value, Token&& token = {}) {
        auto* raw = st_.get();
        return detail::async_wait_until<bool>(
            st_, raw->mutex, raw->senders_waiting, raw->ex,
            [raw, v = std::optional<T>(std::move(value))]() mutable -> std::optional<bool> {
                if (!raw->receiver_alive) return false;
                if (raw->items.size() >= raw->capacity) return std::nullopt;
                raw->items.push_back(std::move(*v));
                return true;
            },
            [raw] { raw->pump(); }, std::forward<Token>(token));
    }
    awaitable<bool> send(T value) {
        // Fast path without an asynchronous operation when the outcome is known at once.
        {
            std::lock_guard l(st_->mutex);
            if (!st_->receiver_alive) co_return false;
            if (st_->items.size() < st_->capacity) {
                st_->items.push_back(std::move(value));
                st_->pump();
                co_return true;
            }
        }
        const bool sent = co_await async_send(std::move(value), asio::use_awaitable);
        co_return sent;
    }

    enum class TryPush { Sent, Full, Closed };
    // Queues `value` (moving from it) when there is room; leaves it untouched when the channel
    // is full or the receiver is gone. Never waits.
    TryPush try_push(T& value) {
        std::lock_guard l(st_->mutex);
        if (!st_->receiver_alive) return TryPush::Closed;
        if (st_->items.size() >= st_->capacity) return TryPush::Full;
        st_->items.push_back(std::move(value));
        st_->pump();
        return TryPush::Sent;
    }

    // Queues up to `count` values made in order by `make(i)` (i = 0, 1, ...), as many as there
    // is room for, under one lock and with one round of wake-ups. Returns how many were queued
    // (0 when full), or nullopt when the receiver is gone (then nothing was made). Never waits.
    template <typename Make>
    std::optional<std::size_t> try_push_some(std::size_t count, Make&& make) {
        std::lock_guard l(st_->mutex);
        if (!st_->receiver_alive) return std::nullopt;
        const std::size_t room = st_->capacity - std::min(st_->capacity, st_->items.size());
        const std::size_t n = std::min(count, room);
        for (std::size_t i = 0; i < n; ++i) st_->items.push_back(make(i));
        if (n > 0) st_->pump();
        return n;
    }

    // Queues `value` when there is room and the receiver is alive; never waits.
    bool try_send(T value) {
        std::lock_guard l(st_->mutex);
        if (!st_->receiver_alive || st_->items.size() >= st_->capacity) return false;
        st_->items.push_back(std::move(value));
        st_->pump();
        return true;
    }

    // True once the receiver is gone.
    bool is_closed() const {
        std::lock_guard l(st_->mutex);
        return !st_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(Executor, std::size_t);
    explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

// Receiving end (single consumer, move-only). Dropping it makes every waiting and later send
// fail, and drops what was buffered.
template <typename T>
class Receiver {
public:
    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& o) noexcept {
        if (this != &o) {
            reset();
            st_ = std::move(o.st_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    void reset() {
        if (!st_) return;
        std::deque<T> dropped;  // destroyed outside the lock
        {
            std::lock_guard l(st_->mutex);
            st_->receiver_alive = false;
            dropped.swap(st_->items);
            st_->pump();
        }
        st_.reset();
    }

    explicit operator bool() const { return st_ != nullptr; }

    // The next item, or nullopt once every sender is gone and nothing is buffered.
    // Completion signature void(error_code, std::optional<T>).
    template <typename Token = asio::use_awaitable_t<>>
    auto async_recv(Token&& token = {}) {
        auto* raw = st_.get();
        return detail::async_wait_until<std::optional<T>>(
            st_, raw->mutex, raw->receivers, raw->ex, [raw] { return raw->take(); },
            [raw] { raw->pump(); }, std::forward<Token>(token));
    }
    awaitable<std::optional<T>> recv() {
        {
            std::lock_guard l(st_->mutex);
            if (auto v = st_->take()) {
                st_->pump();
                co_return std::move(*v);
            }
        }
        auto v = co_await async_recv(asio::use_awaitable);
        co_return v;
    }

    // An item if one is buffered; never waits. Does not tell "empty" from "closed".
    std::optional<T> try_recv() {
        std::lock_guard l(st_->mutex);
        if (st_->items.empty()) return std::nullopt;
        auto v = st_->take();
        st_->pump();
        return std::move(*v);
    }

    std::size_t size() const {
        std::lock_guard l(st_->mutex);
        return st_->items.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(Executor, std::size_t);
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(Executor ex, std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(std::move(ex), capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

// ---------------------------------------------------------------------------------------------
// Watch: one value, one sender, any number of receivers.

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
        std::lock_guard l(st_->mutex);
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
    std::shared_ptr<detail::WatchState<T>> st_;
};

// Copies are independent receivers that start having seen what the original has seen.
template <typename T>
class WatchReceiver {
public:
    WatchReceiver() = default;

    // The current value, without waiting.
    T borrow() const {
        std::lock_guard l(st_->mutex);
        return st_->value;
    }

    // Whether a version newer than the last one seen exists (does not mark it seen).
    bool has_changed() const {
        std::lock_guard l(st_->mutex);
        return st_->version > seen_;
    }

    // Completes with true once a version newer than the last one seen exists (and marks it
    // seen), or with false once the sender is gone and nothing newer is left to see.
    // Completion signature void(error_code, bool).
    template <typename Token = asio::use_awaitable_t<>>
    auto async_changed(Token&& token = {}) {
        auto* raw = st_.get();
        auto* seen = &seen_;
        return detail::async_wait_until<bool>(
            st_, raw->mutex, raw->waiters, raw->ex,
            [raw, seen]() -> std::optional<bool> {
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
        : st_(std::move(st)), seen_(seen) {}
    std::shared_ptr<detail::WatchState<T>> st_;
    std::uint64_t seen_ = 0;  // written only by this receiver's own wait
};

template <typename T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
    std::lock_guard l(st_->mutex);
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

// Waits until the signal says stop: its value is true, or its sender is gone.
inline awaitable<void> wait_for_stop(ShutdownReceiver& rx) {
    bool sender_alive = true;
    while (sender_alive && !rx.borrow()) {
        sender_alive = co_await rx.changed();
    }
}

// ---------------------------------------------------------------------------------------------
// AsyncMutex: FIFO hand-over, cancellable wait.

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
        auto* raw = st_.get();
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
        std::lock_guard l(st_->mutex);
        if (st_->locked) return std::nullopt;
        st_->locked = true;
        return Lock(st_);
    }

private:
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

// ---------------------------------------------------------------------------------------------
// Tasks

namespace detail {
struct TaskState {
    explicit TaskState(Executor s) : strand(std::move(s)) {}
    Executor strand;
    std::string name;
    asio::cancellation_signal signal;  // used on the strand only
    std::mutex mutex;
    bool done = false;
    WaitQueue joiners;
};
void log_task_failure(std::string_view name, std::exception_ptr error);
}  // namespace detail

// Handle of a spawned task. Copies refer to the same task. Dropping a handle does not stop it.
class TaskHandle {
public:
    TaskHandle() = default;

    // Terminal cancellation: the task ends at its next wait (or now, if it is waiting).
    void abort() const {
        if (!st_) return;
        asio::post(st_->strand, [st = st_] { st->signal.emit(asio::cancellation_type::terminal); });
    }

    // Waits until the task has ended, however it ended.
    template <typename Token = asio::use_awaitable_t<>>
    auto async_join(Token&& token = {}) const {
        auto* raw = st_.get();
        return detail::async_wait_until<bool>(
            st_, raw->mutex, raw->joiners, raw->strand,
            [raw]() -> std::optional<bool> {
                if (raw->done) return true;
                return std::nullopt;
            },
            [] {}, std::forward<Token>(token));
    }
    awaitable<void> join() const {
        if (!st_) co_return;
        co_await async_join(asio::use_awaitable);
    }

    bool finished() const {
        if (!st_) return true;
        std::lock_guard l(st_->mutex);
        return st_->done;
    }

    explicit operator bool() const { return st_ != nullptr; }

private:
    friend TaskHandle spawn(Executor ex, awaitable<void> task, std::string_view name);
    explicit TaskHandle(std::shared_ptr<detail::TaskState> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::TaskState> st_;
};

// Starts `task` on a strand of `ex` and returns at once. An exception escaping the task is
// logged (cancellation by abort is not).
inline TaskHandle spawn(Executor ex, awaitable<void> task, std::string_view name = {}) {
    auto st = std::make_shared<detail::TaskState>(asio::make_strand(ex));
    st->name = name;
    asio::co_spawn(st->strand, std::move(task),
                   asio::bind_cancellation_slot(st->signal.slot(), [st](std::exception_ptr e) {
                       if (e) detail::log_task_failure(st->name, e);
                       std::lock_guard l(st->mutex);
                       st->done = true;
                       st->joiners.notify_all();
                   }));
    return TaskHandle(st);
}

// ---------------------------------------------------------------------------------------------
// select and time

// Starts every operation (given as deferred, e.g. `rx.async_recv(asio::deferred)`) and
// completes once the first has completed and the others have been cancelled and have
// completed too. The result is std::tuple(order, results of op 0..., results of op 1..., ...):
// `order` lists the operations in completion order. Lossless: an operation that took a value
// before the cancellation reached it reports it with a success code, so check every result's
// error code, not only the first one in `order`. For priority, look at the results in the
// order the operations are listed.
//
// Every operation is bound to the calling coroutine's executor (a task's strand), so that the
// completions and the cancellations the group sends between them are serialised: an Asio
// operation must never be cancelled from one thread while it completes on another.
template <typename... Ops>
auto select(Ops... ops) {
    using Signature = typename asio::experimental::parallel_group<Ops...>::signature;
    // Not a coroutine itself: the operations go straight into the group's initiation, which
    // learns the caller's executor from the awaiting handler.
    return asio::async_initiate<const asio::use_awaitable_t<>&, Signature>(
        [](auto handler, Ops... group_ops) {
            const auto ex = asio::get_associated_executor(handler);
            asio::experimental::make_parallel_group(asio::bind_executor(ex, std::move(group_ops))...)
                .async_wait(asio::experimental::wait_for_one(), std::move(handler));
        },
        asio::use_awaitable, std::move(ops)...);
}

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

// ---------------------------------------------------------------------------------------------
// The multi-threaded runtime: one io_context served by a small pool of worker threads.

class Runtime {
public:
    // `threads` 0 means the number of cores, at least 2.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();  // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // Stops the io_context (pending work is abandoned) and joins the workers. Idempotent; must
    // not be called from a worker thread.
    void stop();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace kestrin::rt
