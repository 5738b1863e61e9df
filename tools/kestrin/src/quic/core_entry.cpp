/*
 * Entry points used from other threads. Each posts its work onto strand_ together with a
 * shared_ptr to the Core, so the connection's state is changed on the strand. Waits go through
 * post_wait, which registers cancellation first. It then either completes the handler at once or
 * queues it on a waiter list and runs progress(), serve() or hand_out_incoming() to make headway.
 * Reads and writes install entries in cancels_ that find their stream again by id when cancelled.
 * Close, reset, stop and release calls update stream flags, call ngtcp2 shutdown functions only
 * while the connection has not ended, then run progress() to send what resulted.
 */
#include "quic/core_internal.hpp"

#include <algorithm>

namespace kestrin::quic::detail {

// Every wait that queues on one of the connection's lists goes through here: the handler's
// cancellation is connected first (in the calling thread), then on the strand `answer` may
// complete the wait at once (the connection has ended, say); otherwise the wait is queued and
// `then` runs.
template <typename T, typename Answer, typename Then>
void Core::post_wait(Handler<T> h, std::deque<Pending<T>> Core::*list, Answer answer, Then then) {
    // The id ties the queued entry to its cancellation, so a cancel can find and abort it.
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id, list, answer = std::move(answer),
                         then = std::move(then)]() mutable {
        // An immediate answer completes the handler without queueing it, and `then` is skipped.
        if (std::optional<Result<T>> now = answer(*self)) return self->complete_now(std::move(h), std::move(*now));
        self->enqueue((*self).*list, std::move(h), id);
        then(*self);
    });
}

void Core::post_established(Handler<Connection> h, const std::shared_ptr<ConnectionOwner>& owner) {
    // Establishment never completes early; it completes only from the waiter list.
    const auto answer = [](const Core&) -> std::optional<Result<Connection>> { return std::nullopt; };
    post_wait(std::move(h), &Core::established_waiters_, answer, [weak = std::weak_ptr(owner)](Core& c) {
        c.owner_ = weak;  // held weakly: abandoning the attempt must release it
        c.progress();
        // serve() is started once, by the first wait for establishment.
        if (!c.started_) c.serve();
    });
}

void Core::post_open_bi(Handler<BiStream> h) {
    post_wait(std::move(h), &Core::open_bi_waiters_, ended_answer<BiStream>, [](Core& c) { c.progress(); });
}

void Core::post_open_uni(Handler<SendStream> h) {
    post_wait(std::move(h), &Core::open_uni_waiters_, ended_answer<SendStream>, [](Core& c) { c.progress(); });
}

void Core::post_accept_bi(Handler<BiStream> h) {
    const auto answer = [](const Core& c) -> std::optional<Result<BiStream>> {
        // Fails only once the connection has ended and nothing is left to hand out, so streams
        // that arrived before the end are still accepted.
        if (c.ended_ && c.incoming_bi_.empty()) return Result<BiStream>(make_error(*c.end_text_));
        return std::nullopt;
    };
    post_wait(std::move(h), &Core::accept_bi_waiters_, answer, [](Core& c) { c.hand_out_incoming(); });
}

void Core::post_accept_uni(Handler<RecvStream> h) {
    const auto answer = [](const Core& c) -> std::optional<Result<RecvStream>> {
        if (c.ended_ && c.incoming_uni_.empty()) return Result<RecvStream>(make_error(*c.end_text_));
        return std::nullopt;
    };
    post_wait(std::move(h), &Core::accept_uni_waiters_, answer, [](Core& c) { c.hand_out_incoming(); });
}

void Core::post_accept_uni_streams(Handler<std::vector<IncomingUni>> h) {
    using T = std::vector<IncomingUni>;
    const auto answer = [](const Core& c) -> std::optional<Result<T>> {
        if (c.ended_ && c.incoming_uni_.empty()) return Result<T>(make_error(*c.end_text_));
        return std::nullopt;
    };
    // Whole streams handed over are let go at once: the credit for them may have to go out.
    post_wait(std::move(h), &Core::accept_uni_batch_waiters_, answer, [](Core& c) {
        c.hand_out_incoming();
        // Releasing whole streams may leave flow-control credit due, which only progress() sends.
        if (c.credit_due_) c.progress();
    });
}

void Core::post_read_datagram(Handler<std::vector<std::byte>> h) {
    using T = std::vector<std::byte>;
    const auto answer = [](const Core& c) -> std::optional<Result<T>> {
        // Datagrams already queued are still handed out after the connection ends.
        if (c.ended_ && c.datagrams_in_.empty()) return Result<T>(make_error(*c.end_text_));
        return std::nullopt;
    };
    post_wait(std::move(h), &Core::datagram_waiters_, answer, [](Core& c) { c.serve(); });
}

void Core::post_read_datagrams(Handler<std::vector<std::vector<std::byte>>> h) {
    using T = std::vector<std::vector<std::byte>>;
    const auto answer = [](const Core& c) -> std::optional<Result<T>> {
        if (c.ended_ && c.datagrams_in_.empty()) return Result<T>(make_error(*c.end_text_));
        return std::nullopt;
    };
    post_wait(std::move(h), &Core::datagram_batch_waiters_, answer, [](Core& c) { c.serve(); });
}

void Core::post_send_datagram(std::vector<std::byte> payload, Handler<Ok> h) {
    // A single datagram goes through the batch path as a batch of one.
    std::vector<std::vector<std::byte>> one;
    one.push_back(std::move(payload));
    post_send_datagrams(std::move(one), std::move(h));
}

void Core::post_send_datagrams(std::vector<std::vector<std::byte>> payloads, Handler<Ok> h) {
    asio::post(strand_, [self = shared_from_this(), payloads = std::move(payloads), h = std::move(h)]() mutable {
        if (auto st = self->usable(); !st) return self->complete_now(std::move(h), Result<Ok>(Error{st.error()}));
        const auto* params = ngtcp2_conn_get_remote_transport_params(self->conn_);
        // A max_datagram_frame_size of 0 means the peer's transport parameters do not allow
        // datagrams.
        if (params == nullptr || params->max_datagram_frame_size == 0) {
            return self->complete_now(std::move(h), Result<Ok>(make_error("the peer does not take datagrams")));
        }
        // Frame overhead: type, length and the short header with its AEAD tag.
        const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(params->max_datagram_frame_size),
                                                        ngtcp2_conn_get_path_max_tx_udp_payload_size(self->conn_));
        // Leaves 64 bytes of headroom: a limit of 1200 allows payloads of 1136. A limit of 64 or
        // less gives 0, so only empty payloads pass.
        const std::size_t room = limit > 64 ? limit - 64 : 0;
        // Every payload is checked before any is queued, so one oversized payload rejects the
        // whole batch.
        for (const auto& payload : payloads) {
            if (payload.size() > room) {
                return self->complete_now(std::move(h), Result<Ok>(make_error("datagram too large")));
            }
        }
        auto p = self->make_pending(std::move(h));
        self->datagram_send_waiters_.push_back(DatagramSend{std::move(payloads), 0, std::move(p)});
        self->progress();
    });
}

void Core::post_wait_closed(Handler<std::string> h) {
    const auto answer = [](const Core& c) -> std::optional<Result<std::string>> {
        // An ended connection answers with its end text as a success, not an error.
        if (c.ended_) return Result<std::string>(*c.end_text_);
        return std::nullopt;
    };
    post_wait(std::move(h), &Core::closed_waiters_, answer, [](Core&) {});
}

void Core::close_locally(std::uint64_t code, const std::string& reason, std::string text) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_application_error(&ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()),
                                                        reason.size());  // NOLINT
    {
        std::lock_guard l(info_mutex_);
        // Recorded before terminate runs, so readers of close_info_ see this code and reason.
        close_info_ = CloseInfo{false, true, code, reason};
    }
    terminate(std::move(text), &ce);
}

void Core::post_close(std::uint64_t code, std::string reason, Handler<Ok> h) {
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason), h = std::move(h)]() mutable {
        // Only the first close takes effect. The optional handler still completes with Ok if the
        // connection had already ended.
        if (!self->ended_) self->close_locally(code, reason, "connection closed locally");
        if (h) self->complete_now(std::move(h), Result<Ok>(Ok{}));
    });
}

void Core::post_implicit_close() {
    asio::post(strand_, [self = shared_from_this()] {
        // Closes with code 0 and an empty reason when the connection is let go without an explicit
        // close.
        if (!self->ended_) self->close_locally(0, std::string(), "connection released");
    });
}

void Core::post_read(std::int64_t id, asio::mutable_buffer buf, bool exact, Handler<std::size_t> h) {
    const auto pid = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), id, buf, exact, h = std::move(h), pid]() mutable {
        auto s = self->stream_ptr(id);
        if (!s) return self->complete_now(std::move(h), Result<std::size_t>(make_error("unknown stream")));
        // Only one read may be pending per stream.
        if (s->read) return self->complete_now(std::move(h), Result<std::size_t>(make_error("a read is pending")));
        auto p = self->make_pending(std::move(h), pid);
        self->cancels_[pid] = [raw = self.get(), id, pid] {
            // The pending id check keeps a stale cancel from aborting a later read on the same
            // stream.
            if (auto* st = raw->find(id); st != nullptr && st->read && st->read->pending.id == pid) {
                auto pending = std::move(st->read->pending);
                st->read.reset();
                raw->abort(pending);
            }
        };
        // buf is stored, not copied: the caller's memory must stay valid until the handler
        // completes.
        s->read = Stream::Read{buf, 0, exact, std::move(p)};
        self->serving_.insert(id);
        if (self->deliver(*s)) {
            self->progress();  // consumed data may let the peer send more
        } else if (!self->ended_) {
            self->progress();
        }
    });
}

void Core::post_write(std::int64_t id, asio::const_buffer buf, Handler<Ok> h) {
    const auto pid = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), id, buf, h = std::move(h), pid]() mutable {
        auto s = self->stream_ptr(id);
        if (!s) return self->complete_now(std::move(h), Result<Ok>(make_error("unknown stream")));
        auto p = self->make_pending(std::move(h), pid);
        self->cancels_[pid] = [raw = self.get(), id, pid] {
            auto* st = raw->find(id);
            if (st == nullptr) return;
            for (auto it = st->writes.begin(); it != st->writes.end(); ++it) {
                // Removes only the matching write, so other queued writes on the stream keep their
                // order.
                if (it->pending.id == pid) {
                    auto pending = std::move(it->pending);
                    st->writes.erase(it);
                    raw->abort(pending);
                    return;
                }
            }
        };
        // The write keeps a pointer to the caller's bytes; they must stay valid until the handler
        // completes.
        s->writes.push_back(Stream::Write{static_cast<const std::byte*>(buf.data()), buf.size(), 0, std::move(p)});
        self->serving_.insert(id);
        self->serve_stream(*s);
        self->progress();
    });
}

void Core::post_finish(std::int64_t id, Handler<Ok> h) {
    asio::post(strand_, [self = shared_from_this(), id, h = std::move(h)]() mutable {
        auto s = self->stream_ptr(id);
        if (!s) return self->complete_now(std::move(h), Result<Ok>(make_error("unknown stream")));
        if (s->tx_stopped) return self->complete_now(std::move(h), Result<Ok>(make_error("stream stopped by peer")));
        if (auto st = self->usable(); !st) return self->complete_now(std::move(h), Result<Ok>(Error{st.error()}));
        s->fin_requested = true;
        self->enqueue_send(*s);
        self->progress();
        // Completes as soon as the FIN is requested, without waiting for it to be sent or
        // acknowledged.
        self->complete_now(std::move(h), Result<Ok>(Ok{}));
    });
}

void Core::post_reset(std::int64_t id, std::uint64_t code) {
    asio::post(strand_, [self = shared_from_this(), id, code] {
        auto* s = self->find(id);
        // Resetting is skipped once the send side is stopped or its FIN is out.
        if (s == nullptr || s->tx_stopped || s->fin_sent) return;
        if (!self->ended_) (void)ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
        s->tx_stopped = true;
        s->tx.clear();
        // Setting tx_sent to tx_end leaves no bytes counted as unsent after the buffer is dropped.
        s->tx_sent = s->tx_end;
        for (auto& w : s->writes) self->complete(w.pending, Result<Ok>(make_error("stream reset")));
        s->writes.clear();
        self->progress();
    });
}

void Core::post_stop(std::int64_t id, std::uint64_t code) {
    asio::post(strand_, [self = shared_from_this(), id, code] {
        auto* s = self->find(id);
        if (s == nullptr || s->rx_stopped) return;
        const bool at_end = s->rx_fin && s->rx_buffered == 0;
        // STOP_SENDING goes out only while it can still matter: the connection is live, the stream
        // is open, not fully read to its FIN and not reset.
        if (!self->ended_ && !s->closed && !at_end && !s->rx_reset) {
            (void)ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
        }
        s->rx_stopped = true;
        self->discard_rx(*s);
        // deliver lets a pending read finish now that its data has been discarded.
        self->deliver(*s);
        self->progress();
    });
}

void Core::post_release_recv(std::int64_t id, bool stop) {
    asio::post(strand_, [self = shared_from_this(), id, stop] {
        auto* s = self->find(id);
        if (s == nullptr || s->rx_released) return;
        self->release_recv(*s, stop);
        self->progress();
    });
}

void Core::post_release_send(std::int64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
        auto* s = self->find(id);
        if (s == nullptr || s->tx_released) return;
        s->tx_released = true;
        if (!s->fin_requested && !s->tx_stopped) {
            // Setting the flag first makes a later finish or release of this send side do nothing
            // more.
            s->fin_requested = true;  // an abandoned send side is finished, not reset
            self->enqueue_send(*s);
        }
        // Once both sides of a peer-opened bidirectional stream are let go, the peer is allowed
        // one more such stream.
        if (!self->ended_ && !s->local && s->bidi && s->rx_released)
            ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
        self->maybe_forget(id);
        self->progress();
    });
}

}  // namespace kestrin::quic::detail
