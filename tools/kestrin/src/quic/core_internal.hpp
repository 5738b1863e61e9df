// What the parts of the connection engine share (core.cpp: creation and snapshots;
// core_streams.cpp: streams and serving the waits; core_io.cpp: writing, reading, the timer
// and the end; core_callbacks.cpp: ngtcp2's callbacks; core_entry.cpp: the entry points): the
// clock, addresses, the stream record and the pending-operation templates.
#pragma once

#include <cstring>
#include <deque>
#include <optional>
#include <vector>

#include <boost/asio/post.hpp>

#include "quic/core.hpp"

namespace kestrin::quic::detail {

inline ngtcp2_duration to_ns(std::chrono::milliseconds d) {
    return static_cast<ngtcp2_duration>(d.count()) * NGTCP2_MILLISECONDS;
}

inline ngtcp2_tstamp now_ts() {
    const auto since_epoch = std::chrono::steady_clock::now().time_since_epoch();
    return static_cast<ngtcp2_tstamp>(std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count());
}

inline void to_sockaddr(const udp::endpoint& ep, ngtcp2_sockaddr_union& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, ep.data(), ep.size());
}

inline ngtcp2_socklen sockaddr_len(const udp::endpoint& ep) { return static_cast<ngtcp2_socklen>(ep.size()); }

// A random connection id of `len` bytes.
Status random_cid(ngtcp2_cid& cid, std::size_t len);

struct Core::Stream {
    std::int64_t id = 0;
    bool local = false;
    bool bidi = false;
    bool has_rx = false;
    bool has_tx = false;

    // receive side
    std::deque<std::vector<std::byte>> rx;
    std::size_t rx_front = 0;  // bytes of rx.front() already read
    std::size_t rx_buffered = 0;
    bool rx_fin = false;                    // the peer's FIN has arrived
    std::optional<std::uint64_t> rx_reset;  // RESET_STREAM from the peer
    bool rx_stopped = false;                // we sent STOP_SENDING
    bool rx_released = false;               // the RecvStream is gone
    bool handed_out = false;                // ours, or given to the application
    std::uint64_t rx_credit = 0;            // given back since the last MAX_STREAM_DATA
    std::uint64_t rx_received = 0;          // bytes the transport handed over
    std::uint64_t rx_allowed = 0;           // the peer's limit: the window and the credit given since
    struct Read {
        asio::mutable_buffer buf;
        std::size_t filled = 0;
        bool exact = false;
        Pending<std::size_t> pending;
    };
    std::optional<Read> read;

    // send side: bytes stay in `tx` until acknowledged (ngtcp2 keeps pointers into them)
    std::deque<std::vector<std::uint8_t>> tx;
    std::uint64_t tx_base = 0;  // stream offset of tx.front()[0]
    std::uint64_t tx_sent = 0;  // offset handed to ngtcp2
    std::uint64_t tx_end = 0;   // offset after the last queued byte
    bool fin_requested = false;
    bool fin_sent = false;
    bool tx_stopped = false;  // the peer stopped us, or we reset
    bool tx_released = false;
    bool tx_blocked = false;  // stream flow control; waits for MAX_STREAM_DATA
    bool in_sendq = false;
    struct Write {
        const std::byte* data = nullptr;
        std::size_t size = 0;
        std::size_t done = 0;
        Pending<Ok> pending;
    };
    std::deque<Write> writes;

    bool closed = false;  // ngtcp2 has finished with it

    bool rx_done() const { return !has_rx || rx_released; }
    bool tx_done() const { return !has_tx || tx_released; }
    std::uint64_t unsent() const { return tx_end - tx_sent; }
    std::uint64_t queued_unsent() const { return tx_end - tx_sent; }
};

// ---- pending operations ----

template <typename T>
Pending<T> Core::make_pending(Handler<T> h, std::uint64_t id) {
    Pending<T> p;
    auto ex = asio::get_associated_executor(h, strand_);
    p.work = asio::prefer(asio::any_completion_executor(ex), asio::execution::outstanding_work.tracked);
    p.handler = std::make_unique<Handler<T>>(std::move(h));
    p.id = id != 0 ? id : next_id_.fetch_add(1);
    return p;
}

template <typename T>
void Core::complete(Pending<T>& p, Result<T> r) {
    cancels_.erase(p.id);
    // Through post's work dispatcher: the handler runs on its own executor, never inline here.
    auto work = std::move(p.work);
    asio::post(strand_, completion(std::move(*p.handler), error_code{}, std::move(r), strand_));
}

template <typename T>
void Core::complete_now(Handler<T> h, Result<T> r) {
    auto p = make_pending(std::move(h));
    complete(p, std::move(r));
}

template <typename T>
void Core::abort(Pending<T>& p) {
    cancels_.erase(p.id);
    auto work = std::move(p.work);
    asio::post(strand_, completion(std::move(*p.handler), error_code(asio::error::operation_aborted),
                                   Result<T>(make_error("operation aborted")), strand_));
}

template <typename T>
std::uint64_t Core::watch_cancellation(const Handler<T>& h) {
    const std::uint64_t id = next_id_.fetch_add(1);
    auto slot = h.get_cancellation_slot();
    if (!slot.is_connected()) return id;
    // Runs wherever the cancellation is emitted; the lookup happens on the strand, so a wait
    // that has completed in the meantime (and took its value) is left alone.
    slot.assign([weak = weak_from_this(), strand = strand_, id](asio::cancellation_type) {
        asio::post(strand, [weak, id] {
            if (auto c = weak.lock()) c->cancel(id);
        });
    });
    return id;
}

template <typename T>
void Core::remove_and_abort(std::uint64_t id, std::deque<Pending<T>>& list) {
    for (auto it = list.begin(); it != list.end(); ++it) {
        if (it->id == id) {
            auto p = std::move(*it);
            list.erase(it);
            abort(p);
            return;
        }
    }
}

template <typename T>
void Core::enqueue(std::deque<Pending<T>>& list, Handler<T> h, std::uint64_t id) {
    auto p = make_pending(std::move(h), id);
    cancels_[id] = [this, id, &list] { remove_and_abort(id, list); };
    list.push_back(std::move(p));
}

template <typename T>
void Core::fail_all(std::deque<Pending<T>>& list) {
    auto taken = std::move(list);
    list.clear();
    for (auto& p : taken) complete(p, Result<T>(make_error(*end_text_)));
}

}  // namespace kestrin::quic::detail
