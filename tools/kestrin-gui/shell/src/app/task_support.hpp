// What the forwarding tasks share: the reading of a stop signal and the prioritised wait on a
// stop signal and one channel.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>

#include "kestrin/runtime.hpp"

namespace kestrin_gui::detail {

namespace rt = kestrin::rt;

// After a wait on a stop signal completed: whether the task ends. A value of true ends it; a
// change back to false does not. A sender gone while the value is still false ends it as well:
// the session is over, and waiting again would complete at once, forever.
inline bool stop_requested(const rt::ShutdownReceiver& stop, bool changed) { return !changed || stop.borrow(); }

// The outcome of one wait on a stop signal and a channel, the stop signal taking precedence.
template <typename T>
struct Next {
    enum Kind { stop, closed, item, again } kind;
    std::optional<T> value;  // set for `item`
};

template <typename T>
rt::awaitable<Next<T>> next_of(rt::ShutdownReceiver& stop, rt::Receiver<T>& rx) {
    auto [order, stop_ec, changed, recv_ec, value] =
        co_await rt::select(stop.async_changed(boost::asio::deferred), rx.async_recv(boost::asio::deferred));
    (void)order;
    // Both may have completed; the stop signal is looked at first, and an element taken with
    // it is dropped when the task ends.
    if (!stop_ec && stop_requested(stop, changed)) co_return Next<T>{Next<T>::stop, std::nullopt};
    if (recv_ec) co_return Next<T>{Next<T>::again, std::nullopt};  // cancelled: it took nothing
    if (!value) co_return Next<T>{Next<T>::closed, std::nullopt};
    co_return Next<T>{Next<T>::item, std::move(value)};
}

}  // namespace kestrin_gui::detail
