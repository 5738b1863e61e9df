/*
 * Implements the transport callbacks of Core. Handshake completion checks and records the
 * negotiated ALPN under info_mutex_. Stream callbacks copy received bytes into per-stream rx
 * buffers, trim acknowledged tx chunks, and mark streams closed or reset. Datagram and
 * connection-ID callbacks queue payloads and register IDs with the hooks. Work that must not run
 * inside a callback, such as freeing streams, is deferred by pushing IDs onto lists like
 * closed_streams_, ended_uni_, late_stops_ and late_opened_, which are handled afterwards. Each
 * callback returns 0, or NGTCP2_ERR_CALLBACK_FAILURE to abort the connection.
 */
#include "quic/core_internal.hpp"

#include <gnutls/crypto.h>

namespace kestrin::quic::detail {

int Core::on_handshake_completed() {
    const char* selected = nullptr;
    gnutls_datum_t proto{};
    // On success proto holds the selected protocol; its data is not NUL-terminated, so the string
    // below is built from proto.size.
    if (gnutls_alpn_get_selected_protocol(tls_->get(), &proto) == 0) {
        selected = reinterpret_cast<const char*>(proto.data);  // NOLINT
    }
    std::string negotiated = selected != nullptr ? std::string(selected, proto.size) : std::string();
    // A client demands an exact match with the protocol it offered; a server keeps whatever was
    // negotiated, even an empty string.
    if (!is_server_ && negotiated != alpn_) {
        alpn_failure_ = "the server did not accept the application protocol " + alpn_;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    {
        // Copied under the lock so other threads reading connection info see the ALPN and schemes
        // together.
        std::lock_guard l(info_mutex_);
        negotiated_alpn_ = negotiated;
        client_schemes_snapshot_ = client_schemes_;
    }
    // A server counts as established at handshake completion; a client waits for confirmation in
    // on_handshake_confirmed.
    if (is_server_) established_ = true;
    return 0;
}

int Core::on_handshake_confirmed() {
    established_ = true;
    return 0;
}

int Core::on_stream_open(std::int64_t id) {
    // Bit 0x2 marks a unidirectional stream and bit 0x1 a server-initiated one. For example, id 2
    // on a server is client-initiated and unidirectional, so remote_uni is true.
    const bool remote_uni = (id & 0x2) != 0 && ((id & 0x1) != 0) != is_server_;
    // Computed before remote_stream runs: an id already counted below next_remote_uni_ but neither
    // tracked nor waiting in unended_uni_ was freed earlier.
    const bool forgotten = remote_uni && id < next_remote_uni_ && find(id) == nullptr && !unended_uni_.contains(id);
    (void)remote_stream(id);
    if (const auto it = unended_uni_.find(id); it != unended_uni_.end()) {
        // Let go before its first frame came: it could not be stopped then.
        if (it->second.stop) late_stops_.push_back(id);
    } else if (forgotten) {
        // Let go, waited for and freed before any frame of it came: the transport keeps a record
        // of it again, to be freed like any stream let go.
        late_opened_.push_back(id);
    }
    return 0;
}

int Core::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size) {
    auto* found = remote_stream(id);
    // Data for a stream nobody reads any more is dropped, but a FIN still counts as the end of a
    // waited-for unidirectional stream.
    if (found == nullptr || found->rx_stopped || found->rx_released) {
        // Not for anyone any more; the connection's credit goes back at once.
        if (size > 0) credit_connection(size);
        if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) note_uni_end(id);
        return 0;
    }
    auto& s = *found;
    // rx_received counts every byte that arrived; rx_buffered counts only those still held in rx.
    s.rx_received += size;
    if (size > 0) {
        const auto* b = reinterpret_cast<const std::byte*>(data);  // NOLINT
        s.rx.emplace_back(b, b + size);
        s.rx_buffered += size;
    }
    if ((flags & NGTCP2_STREAM_DATA_FLAG_FIN) != 0) s.rx_fin = true;
    return 0;
}

int Core::on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t size) {
    auto* s = find(id);
    if (s == nullptr) return 0;
    const std::uint64_t acked_end = offset + size;
    // Only whole chunks that are both sent and inside the acked range are dropped. With tx_base 0,
    // chunks of 100 and 50, tx_sent 150 and an ack of offset 0, size 120, the first chunk goes and
    // tx_base becomes 100; the second stays.
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked_end &&
           s->tx_base + s->tx.front().size() <= s->tx_sent) {
        s->tx_base += s->tx.front().size();
        s->tx.pop_front();
    }
    return 0;
}

void Core::note_uni_end(std::int64_t id) {
    if (unended_uni_.contains(id)) ended_uni_.push_back(id);  // freed outside the callback
}

int Core::on_stream_close(std::int64_t id) {
    auto* s = find(id);
    if (s == nullptr) return 0;
    s->closed = true;
    // Closing without a sent FIN leaves the send side stopped, so later finish calls fail.
    if (!s->fin_sent) s->tx_stopped = true;
    s->tx.clear();
    closed_streams_.push_back(id);  // forgotten in progress(), outside the callback
    return 0;
}

int Core::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto* s = remote_stream(id);
    // An untracked stream's reset can still end a unidirectional stream being waited for.
    if (s == nullptr) {
        note_uni_end(id);
        return 0;
    }
    s->rx_reset = code;
    discard_rx(*s);
    return 0;
}

int Core::on_extend_max_streams() { return 0; }  // progress() retries the waiting opens

int Core::on_extend_max_stream_data(std::int64_t id) {
    if (auto* s = find(id)) {
        s->tx_blocked = false;
        enqueue_send(*s);
    }
    return 0;
}

// Copies the payload, since the queue outlives the callback's buffer.
int Core::on_recv_datagram(const std::uint8_t* data, std::size_t size) {
    const auto* b = reinterpret_cast<const std::byte*>(data);  // NOLINT
    datagrams_in_.emplace_back(b, b + size);
    datagrams_in_bytes_ += size;
    // Bounded: the oldest go first (datagrams are unreliable by contract).
    while (datagrams_in_bytes_ > limits_.datagram_queue_bytes && datagrams_in_.size() > 1) {
        datagrams_in_bytes_ -= datagrams_in_.front().size();
        datagrams_in_.pop_front();
        datagrams_dropped_.fetch_add(1, std::memory_order_relaxed);
    }
    return 0;
}

int Core::on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen) {
    if (!random_cid(*cid, cidlen)) return NGTCP2_ERR_CALLBACK_FAILURE;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, token, NGTCP2_STATELESS_RESET_TOKENLEN) != 0) return NGTCP2_ERR_CALLBACK_FAILURE;
    // Registers the new ID only if the hooks still exist, so packets carrying it reach this Core.
    if (auto hooks = weak_hooks_.lock()) hooks->add_cid(*cid, shared_from_this());
    return 0;
}

int Core::on_remove_connection_id(const ngtcp2_cid* cid) {
    if (auto hooks = weak_hooks_.lock()) hooks->remove_cid(*cid);
    return 0;
}

int Core::on_stateless_reset() {
    stateless_reset_ = true;
    return 0;
}

}  // namespace kestrin::quic::detail
