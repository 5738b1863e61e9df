// select: wait for the first of several operations without losing a value. See
// kestrin/runtime/core.hpp for the rules every wait of the runtime follows.
#pragma once

#include <array>
#include <cstddef>
#include <tuple>
#include <type_traits>
#include <utility>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

// How one operation of a select ended: its error code and, for an operation that completes
// with a value, that value.
template <typename V>
struct Branch {
    error_code ec;
    V value;
};
template <>
struct Branch<void> {
    error_code ec;
};

// The outcome of a select over operations whose values are `Vs` (void for an operation that
// completes with an error code alone).
template <typename... Vs>
class Selected {
public:
    static constexpr std::size_t size = sizeof...(Vs);
    static constexpr std::size_t none = size;

    Selected(std::array<std::size_t, size> order, Branch<Vs>... branches)
        : order_(order), branches_(std::move(branches)...) {}

    // Whether operation I completed with success: it took what it waited for, even when
    // another one completed first.
    template <std::size_t I>
    bool ok() const {
        return !std::get<I>(branches_).ec;
    }

    // How operation I ended: operation_aborted when the select cancelled it.
    template <std::size_t I>
    const error_code& error() const {
        return std::get<I>(branches_).ec;
    }

    // The value of operation I; meaningful when ok<I>().
    template <std::size_t I>
    auto& value() {
        return std::get<I>(branches_).value;
    }
    template <std::size_t I>
    const auto& value() const {
        return std::get<I>(branches_).value;
    }

    // The first operation, in the order they were listed, that completed with success; `none`
    // when none did. Listing order is priority order.
    std::size_t index() const { return index_of(std::make_index_sequence<size>{}); }

    // The operation that completed first in time.
    std::size_t completed_first() const { return order_[0]; }

private:
    template <std::size_t... I>
    std::size_t index_of(std::index_sequence<I...>) const {
        std::size_t found = none;
        ((found == none && ok<I>() ? (found = I, 0) : 0), ...);
        return found;
    }

    std::array<std::size_t, size> order_;
    std::tuple<Branch<Vs>...> branches_;
};

namespace detail {

template <typename Signature>
struct BranchOf;
template <>
struct BranchOf<void()> {  // an operation that cannot fail, e.g. a post: ok once it has run
    using value_type = void;
    static constexpr std::size_t arity = 0;
};
template <>
struct BranchOf<void(error_code)> {
    using value_type = void;
    static constexpr std::size_t arity = 1;
};
template <typename V>
struct BranchOf<void(error_code, V)> {
    using value_type = std::decay_t<V>;
    static constexpr std::size_t arity = 2;
};

// Builds a Selected from the parallel group's flat completion arguments.
template <typename... Signatures>
struct SelectedOf {
    using type = Selected<typename BranchOf<Signatures>::value_type...>;
    static constexpr std::array<std::size_t, sizeof...(Signatures)> arity{BranchOf<Signatures>::arity...};

    static constexpr std::size_t offset(std::size_t i) {
        std::size_t o = 0;
        for (std::size_t j = 0; j < i; ++j) o += arity[j];
        return o;
    }

    template <std::size_t I, typename Flat>
    static auto branch(Flat& flat) {
        using Of = BranchOf<std::tuple_element_t<I, std::tuple<Signatures...>>>;
        using V = typename Of::value_type;
        constexpr std::size_t at = offset(I);
        if constexpr (Of::arity == 0) {
            return Branch<void>{};
        } else if constexpr (std::is_void_v<V>) {
            return Branch<void>{std::get<at>(flat)};
        } else {
            return Branch<V>{std::get<at>(flat), std::move(std::get<at + 1>(flat))};
        }
    }

    template <typename Order, typename Flat, std::size_t... I>
    static type make(const Order& order, Flat& flat, std::index_sequence<I...>) {
        std::array<std::size_t, sizeof...(Signatures)> o{};
        for (std::size_t i = 0; i < o.size(); ++i) o[i] = order[i];
        return type(o, branch<I>(flat)...);
    }
};

}  // namespace detail

// Starts every operation (given as deferred, e.g. `rx.async_recv(asio::deferred)`) and
// completes once the first has completed and the others have been cancelled and have
// completed too, with a Selected: per operation its error code and value. Lossless: an
// operation that took a value before the cancellation reached it reports it with success, so
// look at every operation's ok<I>(), not only at the first to complete. For priority, look at
// them in the order they were listed (or take index()).
//
//     auto got = co_await rt::select(stop.async_changed(asio::deferred), rx.async_recv(asio::deferred));
//     if (got.ok<0>() && rt::stop_requested(stop)) ...
//     if (got.ok<1>()) use(got.value<1>());
//
// Every operation is bound to the calling coroutine's executor (a task's strand), so that the
// completions and the cancellations the group sends between them are serialised: an Asio
// operation must never be cancelled from one thread while it completes on another.
template <typename... Ops>
auto select(Ops... ops) {
    using Make = detail::SelectedOf<typename asio::completion_signature_of<Ops>::type...>;
    using Result = typename Make::type;
    // Not a coroutine itself: the operations go straight into the group's initiation, which
    // learns the caller's executor and cancellation slot from the awaiting handler.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(Result)>(
        [](auto handler, Ops... group_ops) {
            const auto ex = asio::get_associated_executor(handler);
            auto slot = asio::get_associated_cancellation_slot(handler);
            asio::experimental::make_parallel_group(asio::bind_executor(ex, std::move(group_ops))...)
                .async_wait(
                    asio::experimental::wait_for_one(),
                    asio::bind_cancellation_slot(
                        slot, asio::bind_executor(ex, [h = std::move(handler)](auto order, auto... flat) mutable {
                            std::tuple<decltype(flat)...> all(std::move(flat)...);
                            std::move(h)(Make::make(order, all, std::make_index_sequence<Result::size>{}));
                        })));
        },
        asio::use_awaitable, std::move(ops)...);
}

}  // namespace kestrin::rt
