// What the forwarding tasks share: the prioritised wait on a stop signal and one channel.
#pragma once

#include <optional>
#include <utility>

#include <boost/asio/deferred.hpp>

#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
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

}  // namespace kestrin_gui::detail
