// Channel: bounded, multi-producer, single-consumer. Send waits while the channel is full and
// fails once the receiver is gone; receive hands out buffered items first and reports closed
// (nullopt) once every sender is gone. See kestrin/runtime/core.hpp for the rules every wait
// of the runtime follows.
#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

namespace detail {

// The items of one channel, oldest first: a ring of slots that grows by doubling and then
// reuses its slots, so a busy channel allocates nothing per item.
template <typename T>
class Ring {
    static_assert(std::is_nothrow_move_constructible_v<T>, "items move into a larger ring without throwing");

public:
    Ring() = default;
    Ring(const Ring&) = delete;
    Ring& operator=(const Ring&) = delete;
    ~Ring() {
        clear();
        if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
    }

    void swap(Ring& o) noexcept {
        std::swap(slots_, o.slots_);
        std::swap(cap_, o.cap_);
        std::swap(head_, o.head_);
        std::swap(size_, o.size_);
    }

    bool empty() const noexcept { return size_ == 0; }
    std::size_t size() const noexcept { return size_; }
    T& front() noexcept { return slots_[head_]; }

    void push_back(T&& value) {
        if (size_ == cap_) grow();
        std::construct_at(slots_ + at(size_), std::move(value));
        ++size_;
    }
    // Makes the new last item in its slot from what `make()` returns (no move in between).
    template <typename Make>
    void push_made(Make&& make) {
        if (size_ == cap_) grow();
        ::new (static_cast<void*>(slots_ + at(size_))) T(make());
        ++size_;
    }
    void pop_front() noexcept {
        std::destroy_at(slots_ + head_);
        head_ = head_ + 1 == cap_ ? 0 : head_ + 1;
        --size_;
    }
    void clear() noexcept {
        while (size_ > 0) pop_front();
    }

private:
    std::size_t at(std::size_t i) const noexcept {
        const std::size_t k = head_ + i;
        return k >= cap_ ? k - cap_ : k;
    }
    void grow() {
        const std::size_t cap = cap_ == 0 ? 8 : 2 * cap_;
        T* slots = std::allocator<T>().allocate(cap);
        for (std::size_t i = 0; i < size_; ++i) {
            T* from = slots_ + at(i);
            std::construct_at(slots + i, std::move(*from));
            std::destroy_at(from);
        }
        if (slots_ != nullptr) std::allocator<T>().deallocate(slots_, cap_);
        slots_ = slots;
        cap_ = cap;
        head_ = 0;
    }

    T* slots_ = nullptr;
    std::size_t cap_ = 0;
    std::size_t head_ = 0;
    std::size_t size_ = 0;
};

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
    Ring<T> items;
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
        auto* raw = state();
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
        state();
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
        std::lock_guard l(state()->mutex);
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
        for (std::size_t i = 0; i < n; ++i) st_->items.push_made([&make, i] { return make(i); });
        if (n > 0) st_->pump();
        return n;
    }

    // Queues `value` when there is room and the receiver is alive; never waits.
    bool try_send(T value) {
        std::lock_guard l(state()->mutex);
        if (!st_->receiver_alive || st_->items.size() >= st_->capacity) return false;
        st_->items.push_back(std::move(value));
        st_->pump();
        return true;
    }

    // True once the receiver is gone.
    bool is_closed() const {
        std::lock_guard l(state()->mutex);
        return !st_->receiver_alive;
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(Executor, std::size_t);
    detail::ChannelState<T>* state() const {
        if (!st_) detail::throw_empty("Sender");
        return st_.get();
    }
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
        detail::Ring<T> dropped;  // destroyed outside the lock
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
        auto* raw = state();
        return detail::async_wait_until<std::optional<T>>(
            st_, raw->mutex, raw->receivers, raw->ex, [raw] { return raw->take(); }, [raw] { raw->pump(); },
            std::forward<Token>(token));
    }
    awaitable<std::optional<T>> recv() {
        {
            std::lock_guard l(state()->mutex);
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
        std::lock_guard l(state()->mutex);
        if (st_->items.empty()) return std::nullopt;
        auto v = st_->take();
        st_->pump();
        return std::move(*v);
    }

    // Moves up to `max` buffered items onto the end of `out` under one lock, oldest first, and
    // returns how many; never waits. Does not tell "empty" from "closed".
    template <typename Container>
    std::size_t try_recv_some(Container& out, std::size_t max) {
        std::lock_guard l(state()->mutex);
        const std::size_t n = std::min(max, st_->items.size());
        if (n == 0) return 0;
        for (std::size_t i = 0; i < n; ++i) {
            out.push_back(std::move(st_->items.front()));
            st_->items.pop_front();
        }
        st_->pump();
        return n;
    }

    std::size_t size() const {
        std::lock_guard l(state()->mutex);
        return st_->items.size();
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> channel<T>(Executor, std::size_t);
    detail::ChannelState<T>* state() const {
        if (!st_) detail::throw_empty("Receiver");
        return st_.get();
    }
    explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
    std::shared_ptr<detail::ChannelState<T>> st_;
};

template <typename T>
std::pair<Sender<T>, Receiver<T>> channel(Executor ex, std::size_t capacity) {
    auto st = std::make_shared<detail::ChannelState<T>>(std::move(ex), capacity);
    return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace kestrin::rt
