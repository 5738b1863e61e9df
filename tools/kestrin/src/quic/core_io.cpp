#include "quic/core_internal.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>

#include <boost/asio/bind_executor.hpp>

#include "kestrin/text.hpp"

namespace kestrin::quic::detail {

namespace {

constexpr std::size_t max_packets_per_flush = Core::tx_batch;

std::string transport_error_text(std::uint64_t code) {
    if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) return alert_text(static_cast<std::uint8_t>(code & 0xff));
    static const char* const names[] = {"no error",
                                        "internal error",
                                        "connection refused",
                                        "flow control error",
                                        "stream limit error",
                                        "stream state error",
                                        "final size error",
                                        "frame encoding error",
                                        "transport parameter error",
                                        "connection id limit error",
                                        "protocol violation",
                                        "invalid token",
                                        "application error",
                                        "crypto buffer exceeded",
                                        "key update error",
                                        "AEAD limit reached",
                                        "no viable path"};
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
    if (code < std::size(names)) return std::string("transport error ") + hex + " (" + names[code] + ")";
    return std::string("transport error ") + hex;
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// Writing

void Core::send_packet(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    // A packet the socket cannot take now is lost like any other; QUIC recovers it.
    socket_->send_to(asio::buffer(data, size), remote_, 0, ec);
    ++packets_sent_;
}

void Core::queue_packet(std::size_t size) {
    tx_sizes_[tx_count_++] = size;
    ++packets_sent_;
    if (tx_count_ == tx_batch) send_queued();
}

void Core::send_queued() {
    // One system call for the whole batch. With segmentation offload a run of packets of one
    // size (a shorter one may end it) goes as one message that the kernel cuts up; otherwise
    // each packet is a message of its own. A message the socket refuses is lost like any other
    // packet (QUIC recovers it); the ones after it are still offered.
    const int fd = socket_->native_handle();
    std::size_t done = 0;
    while (done < tx_count_) {
        std::array<mmsghdr, tx_batch> msgs{};
        std::array<iovec, tx_batch> iov{};
        std::array<std::size_t, tx_batch> first{};  // the packet each message starts with
        struct alignas(cmsghdr) Control {
            std::array<char, CMSG_SPACE(sizeof(std::uint16_t))> bytes;
        };
        std::array<Control, tx_batch> control{};
        std::size_t count = 0;
        for (std::size_t i = done; i < tx_count_;) {
            const std::size_t size = tx_sizes_[i];
            std::size_t end = i + 1;
            if (gso_) {
                const std::size_t most = std::max<std::size_t>(1, max_gso_bytes / size);
                while (end < tx_count_ && end - i < most && tx_sizes_[end] == size) ++end;
                if (end < tx_count_ && end - i < most && tx_sizes_[end] < size) ++end;
            }
            for (std::size_t k = i; k < end; ++k) iov[k] = iovec{tx_slot(k), tx_sizes_[k]};
            auto& h = msgs[count].msg_hdr;
            h.msg_iov = &iov[i];
            h.msg_iovlen = end - i;
            h.msg_name = const_cast<void*>(static_cast<const void*>(remote_.data()));  // NOLINT
            h.msg_namelen = static_cast<socklen_t>(remote_.size());
            if (end - i > 1) {
                h.msg_control = control[count].bytes.data();
                h.msg_controllen = control[count].bytes.size();
                cmsghdr* c = CMSG_FIRSTHDR(&h);
                c->cmsg_level = SOL_UDP;
                c->cmsg_type = UDP_SEGMENT;
                c->cmsg_len = CMSG_LEN(sizeof(std::uint16_t));
                const auto segment = static_cast<std::uint16_t>(size);
                std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
            }
            first[count++] = i;
            i = end;
        }
        const int n = ::sendmmsg(fd, msgs.data(), static_cast<unsigned>(count), 0);
        if (n < 0 && errno == EINTR) continue;
        const bool refused_offload = errno == EIO || errno == EINVAL || errno == EOPNOTSUPP;
        if (n < 0 && gso_ && msgs[0].msg_hdr.msg_iovlen > 1 && refused_offload) {
            gso_ = false;  // this path cannot segment: one packet per message from now on
            continue;
        }
        const std::size_t sent = n > 0 ? static_cast<std::size_t>(n) : 1;
        done = sent < count ? first[sent] : tx_count_;
    }
    tx_count_ = 0;
}

void Core::flush() {
    if (ended_ || conn_ == nullptr) return;
    // Whatever acknowledgement and credit are due go out with this write.
    rx_unanswered_ = 0;
    rx_unanswered_since_ = UINT64_MAX;
    credit_due_ = false;
    ngtcp2_path_storage ps;
    ngtcp2_path_storage_zero(&ps);
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    std::size_t packets = 0;
    std::vector<std::int64_t> stalled;  // streams that could not send in this round
    bool datagram_turn = false;

    for (;;) {
        if (packets >= max_packets_per_flush) {
            send_queued();
            // Let other work run, then go on.
            asio::post(strand_, [self = shared_from_this()] { self->progress(); });
            ngtcp2_conn_update_pkt_tx_time(conn_, ts);
            for (auto id : stalled) {
                if (auto* c = find(id)) enqueue_send(*c);
            }
            return;
        }
        Stream* s = nullptr;
        while (!sendq_.empty()) {
            auto* c = find(sendq_.front());
            if (c != nullptr && c->in_sendq && !c->tx_blocked && !c->tx_stopped &&
                (c->unsent() > 0 || (c->fin_requested && !c->fin_sent))) {
                s = c;
                break;
            }
            if (c != nullptr) c->in_sendq = false;
            sendq_.pop_front();
        }
        const bool use_datagram = !datagrams_out_.empty() && (s == nullptr || datagram_turn);
        ngtcp2_ssize nwrite = 0;

        if (use_datagram) {
            datagram_turn = false;
            auto& d = datagrams_out_.front();
            ngtcp2_vec v{reinterpret_cast<std::uint8_t*>(d.data()), d.size()};  // NOLINT
            int accepted = 0;
            const std::uint32_t dflags = limits_.pack_datagrams ? NGTCP2_WRITE_DATAGRAM_FLAG_MORE : 0;
            nwrite = ngtcp2_conn_writev_datagram(conn_, &ps.path, &pi, tx_slot(tx_count_), tx_slot_size, &accepted,
                                                 dflags, 0, &v, 1, ts);
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                datagrams_out_.pop_front();
                continue;
            }
            if (nwrite == NGTCP2_ERR_INVALID_STATE || nwrite == NGTCP2_ERR_INVALID_ARGUMENT) {
                datagrams_out_.pop_front();  // the peer takes no datagrams, or this one is too big
                continue;
            }
            if (nwrite < 0) {
                terminate_on_error(static_cast<int>(nwrite));
                return;
            }
            if (accepted != 0) {
                datagrams_out_.pop_front();
            }
            // Nothing written (nwrite 0): congestion or pacing. The datagram stays queued for the
            // next flush; its size was checked against the path when it was queued, so it fits
            // once the sender may write again. (Dropping it here lost datagrams under load.)
        } else if (s != nullptr) {
            datagram_turn = !datagrams_out_.empty();
            std::array<ngtcp2_vec, 16> vec{};
            std::size_t nvec = 0;
            std::uint64_t offset = s->tx_base;
            std::uint64_t covered = 0;
            for (auto& chunk : s->tx) {
                const std::uint64_t begin = offset;
                offset += chunk.size();
                if (offset <= s->tx_sent) continue;
                if (nvec == vec.size()) break;
                const std::uint64_t skip = s->tx_sent > begin ? s->tx_sent - begin : 0;
                vec[nvec++] = ngtcp2_vec{chunk.data() + skip, static_cast<std::size_t>(chunk.size() - skip)};
                covered += chunk.size() - skip;
            }
            std::uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
            const bool all = covered == s->unsent();
            if (s->fin_requested && all) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
            ngtcp2_ssize ndatalen = -1;
            nwrite = ngtcp2_conn_writev_stream(conn_, &ps.path, &pi, tx_slot(tx_count_), tx_slot_size, &ndatalen, flags,
                                               s->id, vec.data(), nvec, ts);
            auto account = [&] {
                if (ndatalen < 0) return;
                s->tx_sent += static_cast<std::uint64_t>(ndatalen);
                if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) != 0 && static_cast<std::uint64_t>(ndatalen) == covered) {
                    s->fin_sent = true;
                }
            };
            auto park = [&] {  // out of the queue for this round
                sendq_.pop_front();
                s->in_sendq = false;
                stalled.push_back(s->id);
            };
            if (nwrite == NGTCP2_ERR_WRITE_MORE) {
                account();
                sendq_.pop_front();
                s->in_sendq = false;
                enqueue_send(*s);
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_DATA_BLOCKED) {
                s->tx_blocked = true;  // until MAX_STREAM_DATA
                sendq_.pop_front();
                s->in_sendq = false;
                continue;
            }
            if (nwrite == NGTCP2_ERR_STREAM_SHUT_WR || nwrite == NGTCP2_ERR_STREAM_NOT_FOUND) {
                s->tx_stopped = true;  // the peer asked us to stop (or it is gone)
                sendq_.pop_front();
                s->in_sendq = false;
                continue;
            }
            if (nwrite < 0) {
                terminate_on_error(static_cast<int>(nwrite));
                return;
            }
            account();
            if (ndatalen < 0) {
                park();  // connection-level flow control or congestion: try the others
            } else {
                sendq_.pop_front();
                s->in_sendq = false;
                enqueue_send(*s);  // to the back if it has more
            }
        } else {
            nwrite = ngtcp2_conn_write_pkt(conn_, &ps.path, &pi, tx_slot(tx_count_), tx_slot_size, ts);
            if (nwrite < 0) {
                terminate_on_error(static_cast<int>(nwrite));
                return;
            }
        }
        if (nwrite == 0) {
            if (s != nullptr && !use_datagram) continue;  // parked; the others may still write
            break;
        }
        queue_packet(static_cast<std::size_t>(nwrite));
        ++packets;
    }
    // A pacing time only when the connection had more to send than it could write now: it
    // makes the expiry come due at once, and a timer armed for "now" after every flush costs
    // more than the whole message it carried.
    send_queued();
    const bool cut_short = !stalled.empty() || !datagrams_out_.empty() || !sendq_.empty();
    for (auto id : stalled) {
        if (auto* c = find(id)) enqueue_send(*c);
    }
    if (cut_short) ngtcp2_conn_update_pkt_tx_time(conn_, ts);
}

// ---------------------------------------------------------------------------------------------
// Reading, timer, end

void Core::start_receive() {
    if (ended_) return;
    socket_->async_wait(udp::socket::wait_read,
                        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
                            if (self->ended_) return;
                            if (ec) {
                                if (ec == asio::error::operation_aborted) return;
                                self->terminate("socket error: " + ec.message());
                                return;
                            }
                            self->drain_socket();
                            if (self->ended_) return;
                            self->progress(true);
                            self->start_receive();
                        }));
}

void Core::drain_socket() {
    // Everything that is waiting, a batch of datagrams per system call, before anything is
    // written: one wake-up then serves many packets. With receive offload one slot may hold
    // several packets of one size (the last may be shorter), as the control message says.
    constexpr std::size_t max_rounds = 8;
    const int fd = socket_->native_handle();
    const std::size_t slots = rx_slots_.size() / rx_slot_bytes_;
    struct alignas(cmsghdr) Control {
        std::array<char, CMSG_SPACE(sizeof(int))> bytes;
    };
    for (std::size_t round = 0; round < max_rounds && !ended_; ++round) {
        std::array<mmsghdr, rx_batch> msgs{};
        std::array<iovec, rx_batch> iov{};
        std::array<Control, rx_batch> control{};
        for (std::size_t i = 0; i < slots; ++i) {
            iov[i] = iovec{rx_slots_.data() + i * rx_slot_bytes_, rx_slot_bytes_};
            msgs[i].msg_hdr.msg_iov = &iov[i];
            msgs[i].msg_hdr.msg_iovlen = 1;
            msgs[i].msg_hdr.msg_name = &rx_from_sa_[i];
            msgs[i].msg_hdr.msg_namelen = sizeof(sockaddr_storage);
            msgs[i].msg_hdr.msg_control = control[i].bytes.data();
            msgs[i].msg_hdr.msg_controllen = control[i].bytes.size();
        }
        const int n = ::recvmmsg(fd, msgs.data(), static_cast<unsigned>(slots), MSG_DONTWAIT, nullptr);
        if (n <= 0) return;  // nothing more now (or an error the next wait reports)
        for (int i = 0; i < n && !ended_; ++i) {
            auto& m = msgs[static_cast<std::size_t>(i)];
            if ((m.msg_hdr.msg_flags & MSG_TRUNC) != 0) continue;  // larger than we allow peers to send
            std::size_t segment = m.msg_len;
            for (cmsghdr* c = CMSG_FIRSTHDR(&m.msg_hdr); c != nullptr; c = CMSG_NXTHDR(&m.msg_hdr, c)) {
                if (c->cmsg_level == SOL_UDP && c->cmsg_type == UDP_GRO) {
                    int gso_size = 0;
                    std::memcpy(&gso_size, CMSG_DATA(c), sizeof gso_size);
                    if (gso_size > 0) segment = static_cast<std::size_t>(gso_size);
                }
            }
            udp::endpoint from;
            const std::size_t len = std::min<std::size_t>(m.msg_hdr.msg_namelen, from.capacity());
            std::memcpy(static_cast<void*>(from.data()), &rx_from_sa_[static_cast<std::size_t>(i)], len);
            from.resize(len);
            const std::uint8_t* data = rx_slots_.data() + static_cast<std::size_t>(i) * rx_slot_bytes_;
            for (std::size_t at = 0; at < m.msg_len && !ended_; at += segment) {
                on_packet(from, data + at, std::min<std::size_t>(segment, m.msg_len - at));
            }
        }
        if (static_cast<std::size_t>(n) < slots) return;
    }
}

void Core::on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t size) {
    if (ended_) return;
    ngtcp2_sockaddr_union from_sa;
    to_sockaddr(from, from_sa);
    const ngtcp2_path path{{&local_sa_.sa, sockaddr_len(local_)}, {&from_sa.sa, sockaddr_len(from)}, nullptr};
    ngtcp2_pkt_info pi{};
    const ngtcp2_tstamp ts = now_ts();
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, ts);
    if (rv != 0) {
        handle_read_error(rv);
        return;
    }
    if (rx_unanswered_++ == 0) rx_unanswered_since_ = ts;
    // It may have brought data for streams let go before their end: counted in progress().
    if (!unended_uni_.empty()) unended_rx_ = true;
}

std::string Core::describe_peer_close(const ngtcp2_connection_close_error& ce) {
    std::string reason;
    if (ce.reason != nullptr && ce.reasonlen > 0) {
        reason =
            text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(ce.reason), ce.reasonlen));  // NOLINT
    }
    switch (ce.type) {
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION: {
            std::lock_guard l(info_mutex_);
            close_info_ = CloseInfo{true, true, ce.error_code, reason};
            break;
        }
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT: {
            std::lock_guard l(info_mutex_);
            close_info_ = CloseInfo{true, false, ce.error_code, reason};
            break;
        }
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_VERSION_NEGOTIATION:
            return "QUIC version negotiation failed";
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE: return "connection timed out";
    }
    std::string text = "connection closed by peer: ";
    if (ce.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
        text += "application error " + std::to_string(ce.error_code);
    } else {
        text += transport_error_text(ce.error_code);
    }
    if (!reason.empty()) text += ": " + reason;
    return text;
}

void Core::handle_read_error(int rv) {
    switch (rv) {
        case NGTCP2_ERR_DRAINING:
        case NGTCP2_ERR_CLOSING: {
            if (stateless_reset_) {
                terminate("connection reset by peer (stateless reset)");
                return;
            }
            ngtcp2_connection_close_error ce;
            ngtcp2_conn_get_connection_close_error(conn_, &ce);
            terminate(describe_peer_close(ce));
            return;
        }
        case NGTCP2_ERR_DROP_CONN: terminate("connection dropped"); return;
        case NGTCP2_ERR_DISCARD_PKT: return;  // not for us; nothing changes
        case NGTCP2_ERR_CRYPTO: {
            const auto verification = verification_failure(tls_->get());
            const std::uint8_t alert = ngtcp2_conn_get_tls_alert(conn_);
            std::string text = "TLS handshake failed: ";
            if (!verification.empty()) {
                text += "certificate verification failed: " + verification;
            } else if (!alpn_failure_.empty()) {
                text += alpn_failure_;
            } else if (alert != 0) {
                text += alert_text(alert);
            } else {
                text += "cryptographic error";
            }
            ngtcp2_connection_close_error ce;
            ngtcp2_connection_close_error_default(&ce);
            ngtcp2_connection_close_error_set_transport_error_tls_alert(&ce, alert, nullptr, 0);
            terminate(text, &ce);
            return;
        }
        default: {
            terminate_on_error(rv, alpn_failure_.empty() ? std::string() : "TLS handshake failed: " + alpn_failure_);
            return;
        }
    }
}

void Core::arm_timer() {
    if (ended_) return;
    ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
    // With packets waiting for an answer, nothing is written before their wait is over (the
    // transport's own acknowledgement time is sooner; its other deadlines may be served up to
    // `ack_wait` late, which none of them minds).
    if (rx_unanswered_since_ != UINT64_MAX) {
        expiry = std::max<ngtcp2_tstamp>(expiry, rx_unanswered_since_ + to_ns(ack_wait_));
    }
    if (!unended_deadlines_.empty()) expiry = std::min(expiry, unended_deadlines_.front().at);
    if (expiry == armed_expiry_) return;  // already set for that time
    // A timer set for an earlier time stays as it is: the idle and acknowledgement deadlines
    // move later with nearly every packet, and setting the timer again each time costs a
    // system call per packet. Firing early is harmless: handle_expiry acts only on what is
    // due, and the timer is then set for the real time.
    if (expiry > armed_expiry_ && armed_expiry_ < UINT64_MAX - 1) return;
    armed_expiry_ = expiry;
    if (expiry == UINT64_MAX) {
        timer_.cancel();
        return;
    }
    const ngtcp2_tstamp now = now_ts();
    const auto delay = std::chrono::nanoseconds(expiry > now ? expiry - now : 0);
    timer_.expires_after(delay);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
        if (ec) return;
        self->armed_expiry_ = UINT64_MAX - 1;  // fired: the next arm_timer sets it again
        self->on_timer();
    });
}

void Core::on_timer() {
    if (ended_) return;
    const int rv = ngtcp2_conn_handle_expiry(conn_, now_ts());
    if (rv == NGTCP2_ERR_IDLE_CLOSE) {
        terminate("connection timed out");
        return;
    }
    if (rv == NGTCP2_ERR_HANDSHAKE_TIMEOUT) {
        terminate("connection timed out during the handshake");
        return;
    }
    if (rv != 0) {
        terminate_on_error(rv);
        return;
    }
    progress();
}

void Core::terminate_on_error(int rv, std::string text) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
    if (text.empty()) text = std::string("QUIC error: ") + ngtcp2_strerror(rv);
    terminate(std::move(text), &ce);
}

void Core::terminate(std::string text, const ngtcp2_connection_close_error* close) {
    if (ended_) return;
    send_queued();  // what was written before comes first
    if (close != nullptr && conn_ != nullptr && started_ && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n =
            ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_slot(0), tx_slot_size, close, now_ts());
        if (n > 0) send_packet(tx_slot(0), static_cast<std::size_t>(n));
    }
    // Hand out what already arrived before failing the waits.
    serve();
    ended_ = true;
    {
        std::lock_guard l(info_mutex_);
        end_text_ = std::move(text);
    }
    serve();  // reads of buffered data still complete; the rest fail with the end text
    fail_all(established_waiters_);
    fail_all(open_bi_waiters_);
    fail_all(open_uni_waiters_);
    fail_all(accept_bi_waiters_);
    fail_all(accept_uni_waiters_);
    fail_all(accept_uni_batch_waiters_);
    fail_all(datagram_waiters_);
    fail_all(datagram_batch_waiters_);
    for (auto& d : datagram_send_waiters_) complete(d.pending, Result<Ok>(make_error(*end_text_)));
    datagram_send_waiters_.clear();
    for (auto& p : close_waiters_) complete(p, Result<Ok>(Ok{}));
    close_waiters_.clear();
    for (auto& p : closed_waiters_) complete(p, Result<std::string>(*end_text_));
    closed_waiters_.clear();
    for (auto& [id, s] : streams_) {
        s->tx.clear();
        for (auto& w : s->writes) complete(w.pending, Result<Ok>(make_error(*end_text_)));
        s->writes.clear();
    }
    cancels_.clear();
    timer_.cancel();
    if (owns_socket_ && socket_) {
        boost::system::error_code ec;
        socket_->close(ec);
    }
    if (is_server_) {
        asio::post(strand_, [self = shared_from_this(), weak = weak_hooks_] {
            if (auto hooks = weak.lock()) hooks->ended(self);
        });
    }
}

}  // namespace kestrin::quic::detail
