// Tasks: spawn a coroutine on a strand of its own, abort it, join it. See
// kestrin/runtime/core.hpp for the rules every wait of the runtime follows.
#pragma once

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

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
// An empty handle stands for no task: abort does nothing, join returns at once and finished is
// true; async_join throws.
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
        if (!st_) detail::throw_empty("TaskHandle");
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

}  // namespace kestrin::rt
