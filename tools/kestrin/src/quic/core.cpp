/*
 * Creates and starts the QUIC connection engine for both roles. A table of ngtcp2 callbacks holds
 * trampolines that cast user_data back to the Core and forward each event to its member. Transport
 * parameters and settings are filled from Limits and the idle time-out. A client gets a socket of
 * its own, random connection ids and a GnuTLS session linked to the connection through conn_ref_.
 * A server connection answers the first Initial header on the server's socket and registers its
 * ids with the server's hooks. start() begins receiving and writing, cancel() runs a registered
 * cancellation once, and the snapshot accessors copy shared fields under info_mutex_.
 */
#include "quic/core_internal.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>

#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>
#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "kestrin/runtime/sockets.hpp"

namespace kestrin::quic::detail {

namespace {

// Every connection id generated here has this length, and random_cid fills exactly this many
// bytes.
constexpr std::size_t cid_length = 16;

// The user_data ngtcp2 hands back is the raw core.get() pointer given when the connection was
// created.
Core* self(void* user_data) { return static_cast<Core*>(user_data); }

// ---- trampolines: each forwards to the connection and maps failure to CALLBACK_FAILURE ----

void rand_cb(std::uint8_t* dest, std::size_t size, const ngtcp2_rand_ctx*) {
    (void)gnutls_rnd(GNUTLS_RND_RANDOM, dest, size);
}
int get_new_connection_id_cb(ngtcp2_conn*, ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen, void* ud) {
    return self(ud)->on_new_connection_id(cid, token, cidlen);
}
int remove_connection_id_cb(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    return self(ud)->on_remove_connection_id(cid);
}
int handshake_completed_cb(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_completed(); }
int handshake_confirmed_cb(ngtcp2_conn*, void* ud) { return self(ud)->on_handshake_confirmed(); }
int stream_open_cb(ngtcp2_conn*, std::int64_t id, void* ud) { return self(ud)->on_stream_open(id); }
int recv_stream_data_cb(ngtcp2_conn*, std::uint32_t flags, std::int64_t id, std::uint64_t, const std::uint8_t* data,
                        std::size_t size, void* ud, void*) {
    return self(ud)->on_recv_stream_data(flags, id, data, size);
}
int acked_stream_data_offset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t offset, std::uint64_t size, void* ud,
                                void*) {
    return self(ud)->on_acked_stream_data(id, offset, size);
}
int stream_close_cb(ngtcp2_conn*, std::uint32_t, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self(ud)->on_stream_close(id);
}
int stream_reset_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, std::uint64_t code, void* ud, void*) {
    return self(ud)->on_stream_reset(id, code);
}
int extend_max_streams_cb(ngtcp2_conn*, std::uint64_t, void* ud) { return self(ud)->on_extend_max_streams(); }
int extend_max_stream_data_cb(ngtcp2_conn*, std::int64_t id, std::uint64_t, void* ud, void*) {
    return self(ud)->on_extend_max_stream_data(id);
}
int recv_datagram_cb(ngtcp2_conn*, std::uint32_t, const std::uint8_t* data, std::size_t size, void* ud) {
    return self(ud)->on_recv_datagram(data, size);
}
int recv_stateless_reset_cb(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    return self(ud)->on_stateless_reset();
}
// The GnuTLS session's pointer is &conn_ref_, and ngtcp2's crypto helpers call this to get from
// the session back to the connection.
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn(); }

// Only a server gets recv_client_initial. Only a client gets client_initial, recv_retry and
// handshake_confirmed, so on_handshake_confirmed runs for clients alone. Both roles share the
// rest.
ngtcp2_callbacks make_callbacks(bool server) {
    ngtcp2_callbacks cb{};
    if (server) {
        cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    } else {
        cb.client_initial = ngtcp2_crypto_client_initial_cb;
        cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
        cb.handshake_confirmed = handshake_confirmed_cb;
    }
    cb.recv_crypto_data = ngtcp2_crypto_recv_crypto_data_cb;
    cb.encrypt = ngtcp2_crypto_encrypt_cb;
    cb.decrypt = ngtcp2_crypto_decrypt_cb;
    cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
    cb.update_key = ngtcp2_crypto_update_key_cb;
    cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
    cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
    cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
    cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
    cb.rand = rand_cb;
    cb.get_new_connection_id = get_new_connection_id_cb;
    cb.remove_connection_id = remove_connection_id_cb;
    cb.handshake_completed = handshake_completed_cb;
    cb.stream_open = stream_open_cb;
    cb.recv_stream_data = recv_stream_data_cb;
    cb.acked_stream_data_offset = acked_stream_data_offset_cb;
    cb.stream_close = stream_close_cb;
    cb.stream_reset = stream_reset_cb;
    // Both stream kinds route to one handler, which receives neither the new limit nor the
    // direction.
    cb.extend_max_local_streams_bidi = extend_max_streams_cb;
    cb.extend_max_local_streams_uni = extend_max_streams_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.recv_stateless_reset = recv_stateless_reset_cb;
    return cb;
}

// All three per-stream windows share Limits::stream_window. With the defaults, each stream gets
// 1'250'000 bytes and the connection gets 16 << 20 = 16'777'216.
void fill_params(ngtcp2_transport_params& p, const Limits& l, std::chrono::milliseconds idle) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = l.stream_window;
    p.initial_max_stream_data_bidi_remote = l.stream_window;
    p.initial_max_stream_data_uni = l.stream_window;
    p.initial_max_data = l.connection_window;
    p.initial_max_streams_bidi = l.max_streams_bidi;
    p.initial_max_streams_uni = l.max_streams_uni;
    p.max_idle_timeout = to_ns(idle);
    // This is the largest DATAGRAM frame the peer may send to this side.
    p.max_datagram_frame_size = 65535;
    p.max_udp_payload_size = Core::rx_slot_size;  // what one receive slot holds
}

void fill_settings(ngtcp2_settings& s, std::chrono::milliseconds idle) {
    ngtcp2_settings_default(&s);
    // The connection's starting timestamp is taken on the now_ts clock.
    s.initial_ts = now_ts();
    // The handshake_timeout is set from the same idle value given to fill_params.
    s.handshake_timeout = to_ns(idle);  // the handshake is bounded by the idle time-out too
    s.max_tx_udp_payload_size = Core::tx_slot_size;
    // Up to Core::ack_threshold (16) ack-eliciting packets may arrive before the transport
    // acknowledges at once.
    s.ack_thresh = Core::ack_threshold;
}

}  // namespace

// datalen is set before the bytes are filled. On failure the id holds len undefined bytes, so
// callers must discard it, as both creators do by returning the error.
Status random_cid(ngtcp2_cid& cid, std::size_t len) {
    cid.datalen = len;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) != 0) return make_error("no random data for a connection id");
    return Ok{};
}

// ---------------------------------------------------------------------------------------------
// Creation

Core::Core(rt::Executor strand) : strand_(std::move(strand)), timer_(strand_) {
    // txbuf_ holds tx_batch (64) slots of tx_slot_size bytes each, and tx_slot(i) addresses slot
    // i.
    txbuf_.resize(tx_batch * tx_slot_size);
}

Core::~Core() {
    // conn_ stays null when creation failed before ngtcp2 made the connection, so only a created
    // one is deleted.
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

Result<std::shared_ptr<Core>> Core::create_client(rt::Executor ex, const udp::endpoint& remote,
                                                  const std::string& server_name, const std::string& alpn,
                                                  const ConnectOptions& options) {
    // Credentials and the TLS session are built before any socket, so a failure here opens
    // nothing.
    auto cred = Credentials::client(options.trust_file);
    if (!cred) return Error{cred.error()};
    auto tls = Session::client(*cred, alpn, server_name);
    if (!tls) return Error{tls.error()};

    // The constructor is private, so make_shared cannot reach it. Each client gets a strand of its
    // own made from ex.
    auto core = std::shared_ptr<Core>(new Core(asio::make_strand(ex)));
    core->alpn_ = alpn;
    // In a QUIC stream id, the low bit marks the initiator (1 = server) and bit 1 marks
    // unidirectional. The first server-opened ids are 1 (bidirectional) and 3 (unidirectional),
    // and each later id of a kind is 4 higher.
    core->next_remote_bidi_ = 1;  // server-initiated bidirectional
    core->next_remote_uni_ = 3;   // server-initiated unidirectional
    core->credentials_ = std::move(*cred);
    core->tls_ = std::move(*tls);

    // A fresh socket per attempt, of the server's family.
    auto sock = std::make_shared<udp::socket>(core->strand_);
    boost::system::error_code ec;
    // The socket family follows the remote address, and binding port 0 lets the kernel choose the
    // local port.
    const udp protocol = remote.address().is_v6() ? udp::v6() : udp::v4();
    rt::open_socket(*sock, protocol, ec);
    if (!ec) sock->bind(udp::endpoint(protocol, 0), ec);
    if (!ec) sock->non_blocking(true, ec);
    // A failure of open, bind or non_blocking ends creation here, because each step runs only
    // while ec is clear.
    if (ec) return make_error(ec.message());
    // Each buffer is requested at 4 << 20 = 4 MiB, and creation continues whatever these two
    // options report.
    sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    sock->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // Receive offload: a burst of packets arrives as a few large reads. Without it (an older
    // kernel) every packet is read on its own, into smaller slots.
    const int on = 1;
    // When UDP_GRO is accepted, receiving uses 8 slots of 65536 bytes. Otherwise the defaults of
    // 32 slots of 2048 bytes stay.
    if (::setsockopt(sock->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
        core->rx_slot_bytes_ = rx_gro_slot_size;
        core->rx_slots_.assign(rx_gro_batch * rx_gro_slot_size, 0);
    }
    core->local_ = sock->local_endpoint(ec);
    if (ec) return make_error(ec.message());
    core->socket_ = std::move(sock);
    core->owns_socket_ = true;
    core->remote_ = remote;

    // path_ points into local_sa_ and remote_sa_, members of this same Core, so it remains valid
    // as long as the Core does.
    to_sockaddr(core->local_, core->local_sa_);
    to_sockaddr(core->remote_, core->remote_sa_);
    core->path_ = ngtcp2_path{{&core->local_sa_.sa, sockaddr_len(core->local_)},
                              {&core->remote_sa_.sa, sockaddr_len(core->remote_)},
                              nullptr};

    // The client picks both ids itself: dcid is the destination it first sends to, and scid is its
    // own.
    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    if (auto st = random_cid(dcid, cid_length); !st) return Error{st.error()};
    if (auto st = random_cid(scid, cid_length); !st) return Error{st.error()};
    ngtcp2_settings settings;
    fill_settings(settings, options.idle_timeout);
    ngtcp2_transport_params params;
    fill_params(params, core->limits_, options.idle_timeout);
    const auto callbacks = make_callbacks(false);
    // limits_ is not assigned in create_client, so the Limits defaults apply to this client.
    const int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &core->path_, NGTCP2_PROTO_VER_V1, &callbacks,
                                          &settings, &params, core->limits_.transport_mem, core.get());
    if (rv != 0) return make_error(std::string("QUIC connection refused: ") + ngtcp2_strerror(rv));

    // conn_ref_ is filled before the session is given its address and before the native handle
    // links the connection and the session.
    core->conn_ref_ = ngtcp2_crypto_conn_ref{get_conn_cb, core.get()};
    gnutls_session_set_ptr(core->tls_->get(), &core->conn_ref_);
    ngtcp2_conn_set_tls_native_handle(core->conn_, core->tls_->get());
    return core;
}

Result<std::shared_ptr<Core>> Core::create_server(const ServerParams& sp, const ngtcp2_pkt_hd& hd) {
    auto core = std::shared_ptr<Core>(new Core(sp.strand));
    core->is_server_ = true;
    core->limits_ = sp.limits;
    // The first client-opened ids are 0 (bidirectional) and 2 (unidirectional).
    core->next_remote_bidi_ = 0;  // client-initiated bidirectional
    core->next_remote_uni_ = 2;   // client-initiated unidirectional
    core->weak_hooks_ = sp.hooks;
    core->socket_ = sp.socket;
    core->local_ = sp.local;
    core->remote_ = sp.remote;
    core->credentials_ = sp.credentials;
    // The TLS hook receives &client_schemes_ and writes the client's signature schemes into it
    // during the handshake.
    auto tls = Session::server(sp.credentials, sp.alpns, &core->client_schemes_);
    if (!tls) return Error{tls.error()};
    core->tls_ = std::move(*tls);

    to_sockaddr(core->local_, core->local_sa_);
    to_sockaddr(core->remote_, core->remote_sa_);
    core->path_ = ngtcp2_path{{&core->local_sa_.sa, sockaddr_len(core->local_)},
                              {&core->remote_sa_.sa, sockaddr_len(core->remote_)},
                              nullptr};

    // Only the server's own id is random, and the client's scid from hd becomes the destination.
    ngtcp2_cid scid{};
    if (auto st = random_cid(scid, cid_length); !st) return Error{st.error()};
    ngtcp2_settings settings;
    fill_settings(settings, sp.idle_timeout);
    ngtcp2_transport_params params;
    fill_params(params, core->limits_, sp.idle_timeout);
    // original_dcid echoes the destination id from the client's first Initial.
    params.original_dcid = hd.dcid;
    const auto callbacks = make_callbacks(true);
    // The version comes from the Initial header, unlike a client, which always uses
    // NGTCP2_PROTO_VER_V1.
    const int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &scid, &core->path_, hd.version, &callbacks,
                                          &settings, &params, core->limits_.transport_mem, core.get());
    if (rv != 0) return make_error(std::string("QUIC server connection refused: ") + ngtcp2_strerror(rv));
    core->conn_ref_ = ngtcp2_crypto_conn_ref{get_conn_cb, core.get()};
    gnutls_session_set_ptr(core->tls_->get(), &core->conn_ref_);
    ngtcp2_conn_set_tls_native_handle(core->conn_, core->tls_->get());
    // Routing entries are added for both the new scid and the client's original dcid, so packets
    // addressed to either reach this Core. Nothing is registered when the server's hooks are
    // already gone.
    if (auto hooks = core->weak_hooks_.lock()) {
        hooks->add_cid(scid, core);
        hooks->add_cid(hd.dcid, core);
    }
    // A server connection counts as started at once, so a later start() call returns without doing
    // anything.
    core->started_ = true;
    return core;
}

void Core::set_keep_alive(std::chrono::milliseconds quiet) { ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(quiet)); }

void Core::start() {
    // A second call returns without receiving or writing again.
    if (started_) return;
    started_ = true;
    start_receive();
    // With no packet read yet, this first progress() call is what writes the opening packets.
    progress();
}

// ---------------------------------------------------------------------------------------------
// Pending operations (the templates are in core_internal.hpp)

void Core::cancel(std::uint64_t id) {
    // An unknown or already used id does nothing.
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return;
    auto fn = std::move(it->second);
    // The entry is erased before fn runs, so the cancellation can run only once, even if fn
    // reaches cancel again.
    cancels_.erase(it);
    fn();
}

Status Core::usable() const {
    // This assumes end_text_ holds a value whenever ended_ is true. Once ended, every call fails
    // with that text.
    if (ended_) return make_error(*end_text_);
    return Ok{};
}

// ---------------------------------------------------------------------------------------------
// Snapshots

std::optional<std::string> Core::end_text() const {
    // A copy is taken under info_mutex_, so other threads get a whole value while the strand
    // updates it.
    std::lock_guard l(info_mutex_);
    return end_text_;
}

std::optional<CloseInfo> Core::close_info() const {
    std::lock_guard l(info_mutex_);
    return close_info_;
}

std::string Core::alpn() const {
    std::lock_guard l(info_mutex_);
    return negotiated_alpn_;
}

std::vector<std::uint16_t> Core::peer_signature_schemes() const {
    std::lock_guard l(info_mutex_);
    // This returns the snapshot copy, not client_schemes_, which the TLS hook writes on the
    // strand.
    return client_schemes_snapshot_;
}

}  // namespace kestrin::quic::detail
