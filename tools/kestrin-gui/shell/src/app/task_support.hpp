// What the session's tasks share: the prioritised wait on a stop signal and one channel, and the
// ending of a task that was told to stop.
#pragma once

#include <chrono>
#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>

#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin_gui::detail {

namespace rt = kestrin::rt;

// The outcome of one wait on a stop signal and a channel, the stop signal taking precedence.
template <typename T>
struct Next {
    enum Kind { stop, closed, item, again } kind;
    std::optional<T> value;  // set for `item`
};

template <typename T>
rt::awaitable<Next<T>> next_of(rt::ShutdownReceiver& stop, rt::Receiver<T>& rx) {
    auto got = co_await rt::select(stop.async_changed(boost::asio::deferred), rx.async_recv(boost::asio::deferred));
    // Both may have completed; the stop signal is looked at first, and an element taken with
    // it is dropped when the task ends.
    if (got.template ok<0>() && rt::stop_requested(stop)) co_return Next<T>{Next<T>::stop, std::nullopt};
    if (!got.template ok<1>()) co_return Next<T>{Next<T>::again, std::nullopt};  // cancelled: it took nothing
    std::optional<T>& value = got.template value<1>();
    if (!value) co_return Next<T>{Next<T>::closed, std::nullopt};
    co_return Next<T>{Next<T>::item, std::move(value)};
}

// Gives a task that was told to stop `grace` to end by itself, then aborts it, and waits for its
// end. An abort takes hold at the task's next wait, so a task with something left to do on its
// way out is let end rather than aborted at once; one stuck in a wait that does not watch its
// stop is still ended.
inline rt::awaitable<void> end_within(rt::TaskHandle& task, std::chrono::steady_clock::duration grace) {
    if (!task.finished()) {
        boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, grace);
        co_await rt::select(task.async_join(boost::asio::deferred), timer.async_wait(boost::asio::deferred));
    }
    if (!task.finished()) task.abort();
    co_await task.join();
}

}  // namespace kestrin_gui::detail
