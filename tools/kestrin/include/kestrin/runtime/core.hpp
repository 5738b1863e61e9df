// The asynchronous runtime: Asio's io_context and C++20 coroutines, with the primitives the
// feed and forwarding tasks need and Asio 1.81 lacks or gets wrong. One header each:
//
//   kestrin/runtime/channel.hpp   Channel: bounded multi-producer channel; send waits while full
//                                 and fails once the receiver is gone; receive hands out buffered
//                                 items first and reports closed (nullopt) once every sender is gone.
//   kestrin/runtime/watch.hpp     Watch: single-value broadcast cell with a version per receiver,
//                                 so a change made while a receiver was busy is still seen; the
//                                 sender's end reads as a change too. The session's stop signal
//                                 (ShutdownSender/ShutdownReceiver) and `stop_requested`.
//   kestrin/runtime/mutex.hpp     AsyncMutex / Cell: FIFO asynchronous mutex with a cancellable wait.
//   kestrin/runtime/task.hpp      TaskHandle / spawn: abort (terminal cancellation at the task's
//                                 next wait) and join.
//   kestrin/runtime/select.hpp    select: wait for the first of several operations without losing
//                                 a value; a typed result per branch.
//   kestrin/runtime/interval.hpp  Interval (periodic ticks that skip the ones missed) and sleep.
//   kestrin/runtime/runtime.hpp   Runtime: one io_context served by a pool of worker threads.
//   kestrin/runtime/sockets.hpp   open_socket / accept_socket: every socket of the program,
//                                 close-on-exec from its creation.
//
// Every wait of these primitives is "cancel-atomic": a cancelled wait has taken nothing (no
// item, no lock, no version), and a wait that took something completes with it even when a
// cancellation arrives afterwards. That is what makes select lossless.
//
// A wait that never completes ends with its execution context: when the context shuts down
// (is destroyed), the handler of every wait still queued is destroyed without being called,
// as Asio does with its own pending operations, so a coroutine frame waiting there is freed
// with everything it holds.
//
// An empty handle (default-constructed, moved from or reset) may be reset, destroyed, assigned
// to and tested with `explicit operator bool`; every other use throws std::logic_error naming
// the handle (TaskHandle alone documents what its members do when empty).
//
// g++ 12 traps (both seen here as crashes; the `coroutine_traps` test looks for them):
// - Never pass a temporary to a coroutine inside a co_await expression, including one made by
//   an implicit conversion (`co_await f(Msg{...})`, `co_await g(derived)` where g takes a
//   variant by value): the temporary is destroyed twice. Build a named local of the exact
//   parameter type first and pass it (or std::move it).
// - A co_await inside a condition (`if (!co_await x) break;` in a loop) is miscompiled: the
//   coroutine is later resumed at a wrong frame address (SIGILL). Always store the result of a
//   co_await in a local first, then test the local.
//
// Waits never touch an Asio channel: Asio 1.81's experimental channels lose their buffered
// state after a cancelled receive and never wake a blocked sender on close.
#pragma once

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/execution_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/error_code.hpp>

namespace kestrin::rt {

namespace asio = boost::asio;
using Executor = asio::any_io_executor;
template <typename T = void>
using awaitable = asio::awaitable<T>;
using error_code = boost::system::error_code;

namespace detail {

// The error for a handle used while empty.
[[noreturn]] inline void throw_empty(const char* handle) {
    throw std::logic_error(std::string("kestrin::rt: ") + handle + " used while empty");
}

class PendingWaits;

// One suspended wait. `try_take` runs under the owner's mutex and returns true once the wait
// can complete, having taken what it waited for; `complete` hands the result to the waiter's
// executor (it only posts, so it may run under the mutex). `abandon` runs without any lock when
// the waiter's execution context shuts down: a wait still queued is dropped, its handler
// destroyed uncalled.
class Waiter {
public:
    virtual ~Waiter() = default;
    virtual bool try_take() = 0;
    virtual void complete(error_code ec) = 0;
    virtual void abandon() = 0;

private:
    friend class PendingWaits;
    PendingWaits* home_ = nullptr;  // set once, under the owner's mutex, before it is queued
    bool enrolled_ = false;         // these two guarded by the registry's mutex
    std::list<std::weak_ptr<Waiter>>::iterator entry_;
};

// The queued waits of one execution context (a service of that context).
class PendingWaits final : public asio::execution_context::service {
public:
    inline static asio::execution_context::id id;

    explicit PendingWaits(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

    // Under the owner's mutex, before the wait is queued.
    static void enrol(const Executor& ex, const std::shared_ptr<Waiter>& w) {
        auto& ctx = asio::query(ex, asio::execution::context);
        auto& reg = asio::use_service<PendingWaits>(ctx);
        w->home_ = &reg;
        std::lock_guard l(reg.mutex_);
        if (reg.shut_down_) return;
        w->entry_ = reg.waits_.insert(reg.waits_.end(), w);
        w->enrolled_ = true;
    }

    // Under the owner's mutex, as the wait leaves its queue.
    static void withdraw(Waiter& w) {
        if (w.home_ == nullptr) return;
        std::lock_guard l(w.home_->mutex_);
        if (!w.enrolled_) return;
        w.home_->waits_.erase(w.entry_);
        w.enrolled_ = false;
    }

private:
    void shutdown() override {
        std::vector<std::shared_ptr<Waiter>> left;
        {
            std::lock_guard l(mutex_);
            shut_down_ = true;
            for (auto& weak : waits_) {
                if (auto w = weak.lock()) {
                    w->enrolled_ = false;
                    left.push_back(std::move(w));
                }
            }
            waits_.clear();
        }
        for (auto& w : left) w->abandon();
    }

    std::mutex mutex_;
    bool shut_down_ = false;
    std::list<std::weak_ptr<Waiter>> waits_;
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
auto async_wait_until(std::shared_ptr<void> keep_alive, std::mutex& mutex, WaitQueue& queue, const Executor& fallback,
                      TryFn try_fn, AfterFn after_take, Token&& token) {
    return asio::async_initiate<Token, void(error_code, R)>(
        [keep_alive = std::move(keep_alive), &mutex, &queue, fallback, try_fn = std::move(try_fn),
         after_take = std::move(after_take)](auto handler) mutable {
            using Handler = std::decay_t<decltype(handler)>;

            struct Op final : Waiter, std::enable_shared_from_this<Op> {
                Op(Handler h, const Executor& ex, TryFn f, std::shared_ptr<void> k, std::mutex& m, WaitQueue& q)
                    : handler(std::move(h)),
                      work(asio::prefer(ex, asio::execution::outstanding_work.tracked)),
                      fn(std::move(f)),
                      keep(std::move(k)),
                      mutex(m),
                      queue(q) {}

                bool try_take() override {
                    result = fn();
                    return result.has_value();
                }

                void complete(error_code ec) override {
                    PendingWaits::withdraw(*this);
                    asio::post(work, [self = this->shared_from_this(), ec]() mutable {
                        R r = ec ? R{} : std::move(*self->result);
                        Handler h = std::move(*self->handler);
                        self.reset();
                        std::move(h)(ec, std::move(r));
                    });
                }

                void abandon() override {
                    {
                        std::lock_guard l(mutex);
                        if (!queue.remove(this)) return;  // completed meanwhile
                    }
                    // Destroyed outside the lock: the frame it frees may use the same state.
                    handler.reset();
                }

                std::optional<Handler> handler;
                Executor work;  // keeps the executor's context running while we wait
                TryFn fn;
                std::shared_ptr<void> keep;
                std::mutex& mutex;
                WaitQueue& queue;
                std::optional<R> result;
            };

            Executor ex = asio::get_associated_executor(handler, fallback);
            auto slot = asio::get_associated_cancellation_slot(handler);
            auto op = std::make_shared<Op>(std::move(handler), ex, std::move(try_fn), keep_alive, mutex, queue);

            std::lock_guard lock(mutex);
            if (op->try_take()) {
                after_take();
                op->complete({});
                return;
            }
            PendingWaits::enrol(ex, op);
            queue.push(op);
            if (slot.is_connected()) {
                // Runs where the cancellation is emitted; the mutex makes it atomic with
                // respect to a completion: either the wait is still queued and is removed
                // having taken nothing, or it has completed and the cancellation is moot.
                slot.assign([weak = std::weak_ptr<Op>(op), keep_alive, &mutex, &queue](asio::cancellation_type) {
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
}  // namespace kestrin::rt
