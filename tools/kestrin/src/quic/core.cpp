#include "quic/core.hpp"

#include "kestrin/text.hpp"

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <boost/asio/append.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <gnutls/crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

namespace kestrin::quic::detail {

namespace {

using Clock = std::chrono::steady_clock;

ngtcp2_tstamp now_ts() {
    return static_cast<ngtcp2_tstamp>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count());
}

std::uint64_t to_ns(std::chrono::milliseconds d) {
    return static_cast<std::uint64_t>(d.count()) * NGTCP2_MILLISECONDS;
}

constexpr std::size_t cid_length = 16;
constexpr std::size_t max_packets_per_flush = Core::tx_batch;
// A receiver acknowledges after this many packets (or the peer's maximum ACK delay): a fast
// sender's packets are then acknowledged a batch at a time, not every second one.
constexpr std::size_t ack_threshold = 16;

bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }
bool is_server_initiated(std::int64_t id) { return (id & 0x1) != 0; }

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
ngtcp2_conn* get_conn_cb(ngtcp2_crypto_conn_ref* ref) { return static_cast<Core*>(ref->user_data)->conn(); }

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
    cb.extend_max_local_streams_bidi = extend_max_streams_cb;
    cb.extend_max_local_streams_uni = extend_max_streams_cb;
    cb.extend_max_stream_data = extend_max_stream_data_cb;
    cb.recv_datagram = recv_datagram_cb;
    cb.recv_stateless_reset = recv_stateless_reset_cb;
    return cb;
}

void fill_params(ngtcp2_transport_params& p, const Limits& l, std::chrono::milliseconds idle) {
    ngtcp2_transport_params_default(&p);
    p.initial_max_stream_data_bidi_local = l.stream_window;
    p.initial_max_stream_data_bidi_remote = l.stream_window;
    p.initial_max_stream_data_uni = l.stream_window;
    p.initial_max_data = l.connection_window;
    p.initial_max_streams_bidi = l.max_streams_bidi;
    p.initial_max_streams_uni = l.max_streams_uni;
    p.max_idle_timeout = to_ns(idle);
    p.max_datagram_frame_size = 65535;
    p.max_udp_payload_size = Core::rx_slot_size;  // what one receive slot holds
}

void fill_settings(ngtcp2_settings& s, std::chrono::milliseconds idle) {
    ngtcp2_settings_default(&s);
    s.initial_ts = now_ts();
    s.handshake_timeout = to_ns(idle);  // the handshake is bounded by the idle time-out too
    s.max_tx_udp_payload_size = Core::tx_slot_size;
    s.ack_thresh = ack_threshold;
}

void to_sockaddr(const udp::endpoint& ep, ngtcp2_sockaddr_union& out) {
    std::memset(&out, 0, sizeof out);
    std::memcpy(&out, ep.data(), ep.size());
}

ngtcp2_socklen sockaddr_len(const udp::endpoint& ep) { return static_cast<ngtcp2_socklen>(ep.size()); }

Status random_cid(ngtcp2_cid& cid, std::size_t len) {
    cid.datalen = len;
    if (gnutls_rnd(GNUTLS_RND_RANDOM, cid.data, len) != 0) return make_error("no random data for a connection id");
    return Ok{};
}

std::string transport_error_text(std::uint64_t code) {
    if ((code & ~std::uint64_t{0xff}) == NGTCP2_CRYPTO_ERROR) return alert_text(static_cast<std::uint8_t>(code & 0xff));
    static const char* const names[] = {"no error", "internal error", "connection refused", "flow control error",
                                        "stream limit error", "stream state error", "final size error",
                                        "frame encoding error", "transport parameter error",
                                        "connection id limit error", "protocol violation", "invalid token",
                                        "application error", "crypto buffer exceeded", "key update error",
                                        "AEAD limit reached", "no viable path"};
    char hex[32];
    std::snprintf(hex, sizeof hex, "0x%llx", static_cast<unsigned long long>(code));
    if (code < std::size(names)) return std::string("transport error ") + hex + " (" + names[code] + ")";
    return std::string("transport error ") + hex;
}

}  // namespace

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
    bool rx_fin = false;                     // the peer's FIN has arrived
    std::optional<std::uint64_t> rx_reset;  // RESET_STREAM from the peer
    bool rx_stopped = false;                 // we sent STOP_SENDING
    bool rx_released = false;                // the RecvStream is gone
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

// ---------------------------------------------------------------------------------------------
// Creation

Core::Core(rt::Executor strand) : strand_(std::move(strand)), timer_(strand_) {
    txbuf_.resize(tx_batch * tx_slot_size);
}

Core::~Core() {
    if (conn_ != nullptr) ngtcp2_conn_del(conn_);
}

Result<std::shared_ptr<Core>> Core::create_client(rt::Executor ex, const udp::endpoint& remote,
                                                  const std::string& server_name, const std::string& alpn,
                                                  const ConnectOptions& options) {
    auto cred = Credentials::client(options.trust_file);
    if (!cred) return Error{cred.error()};
    auto tls = Session::client(*cred, alpn, server_name);
    if (!tls) return Error{tls.error()};

    auto core = std::shared_ptr<Core>(new Core(asio::make_strand(ex)));
    core->alpn_ = alpn;
    core->next_remote_bidi_ = 1;  // server-initiated bidirectional
    core->next_remote_uni_ = 3;   // server-initiated unidirectional
    core->credentials_ = std::move(*cred);
    core->tls_ = std::move(*tls);

    // A fresh socket per attempt, of the server's family.
    auto sock = std::make_shared<udp::socket>(core->strand_);
    boost::system::error_code ec;
    const udp protocol = remote.address().is_v6() ? udp::v6() : udp::v4();
    sock->open(protocol, ec);
    if (!ec) sock->bind(udp::endpoint(protocol, 0), ec);
    if (!ec) sock->non_blocking(true, ec);
    if (ec) return make_error(ec.message());
    sock->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
    sock->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
    // Receive offload: a burst of packets arrives as a few large reads. Without it (an older
    // kernel) every packet is read on its own, into smaller slots.
    const int on = 1;
    if (::setsockopt(sock->native_handle(), SOL_UDP, UDP_GRO, &on, sizeof on) == 0) {
        core->rx_slot_bytes_ = rx_gro_slot_size;
        core->rx_slots_.assign(rx_gro_batch * rx_gro_slot_size, 0);
    }
    core->local_ = sock->local_endpoint(ec);
    if (ec) return make_error(ec.message());
    core->socket_ = std::move(sock);
    core->owns_socket_ = true;
    core->remote_ = remote;

    to_sockaddr(core->local_, core->local_sa_);
    to_sockaddr(core->remote_, core->remote_sa_);
    core->path_ = ngtcp2_path{{&core->local_sa_.sa, sockaddr_len(core->local_)},
                              {&core->remote_sa_.sa, sockaddr_len(core->remote_)},
                              nullptr};

    ngtcp2_cid dcid{};
    ngtcp2_cid scid{};
    if (auto st = random_cid(dcid, cid_length); !st) return Error{st.error()};
    if (auto st = random_cid(scid, cid_length); !st) return Error{st.error()};
    ngtcp2_settings settings;
    fill_settings(settings, options.idle_timeout);
    ngtcp2_transport_params params;
    fill_params(params, core->limits_, options.idle_timeout);
    const auto callbacks = make_callbacks(false);
    const int rv = ngtcp2_conn_client_new(&core->conn_, &dcid, &scid, &core->path_, NGTCP2_PROTO_VER_V1,
                                          &callbacks, &settings, &params, nullptr, core.get());
    if (rv != 0) return make_error(std::string("QUIC connection refused: ") + ngtcp2_strerror(rv));

    core->conn_ref_ = ngtcp2_crypto_conn_ref{get_conn_cb, core.get()};
    gnutls_session_set_ptr(core->tls_->get(), &core->conn_ref_);
    ngtcp2_conn_set_tls_native_handle(core->conn_, core->tls_->get());
    return core;
}

Result<std::shared_ptr<Core>> Core::create_server(const ServerParams& sp, const ngtcp2_pkt_hd& hd) {
    auto core = std::shared_ptr<Core>(new Core(sp.strand));
    core->is_server_ = true;
    core->next_remote_bidi_ = 0;  // client-initiated bidirectional
    core->next_remote_uni_ = 2;   // client-initiated unidirectional
    core->weak_hooks_ = sp.hooks;
    core->socket_ = sp.socket;
    core->local_ = sp.local;
    core->remote_ = sp.remote;
    core->credentials_ = sp.credentials;
    auto tls = Session::server(sp.credentials, sp.alpns, &core->client_schemes_);
    if (!tls) return Error{tls.error()};
    core->tls_ = std::move(*tls);

    to_sockaddr(core->local_, core->local_sa_);
    to_sockaddr(core->remote_, core->remote_sa_);
    core->path_ = ngtcp2_path{{&core->local_sa_.sa, sockaddr_len(core->local_)},
                              {&core->remote_sa_.sa, sockaddr_len(core->remote_)},
                              nullptr};

    ngtcp2_cid scid{};
    if (auto st = random_cid(scid, cid_length); !st) return Error{st.error()};
    ngtcp2_settings settings;
    fill_settings(settings, sp.idle_timeout);
    ngtcp2_transport_params params;
    fill_params(params, core->limits_, sp.idle_timeout);
    params.original_dcid = hd.dcid;
    const auto callbacks = make_callbacks(true);
    const int rv = ngtcp2_conn_server_new(&core->conn_, &hd.scid, &scid, &core->path_, hd.version, &callbacks,
                                          &settings, &params, nullptr, core.get());
    if (rv != 0) return make_error(std::string("QUIC server connection refused: ") + ngtcp2_strerror(rv));
    core->conn_ref_ = ngtcp2_crypto_conn_ref{get_conn_cb, core.get()};
    gnutls_session_set_ptr(core->tls_->get(), &core->conn_ref_);
    ngtcp2_conn_set_tls_native_handle(core->conn_, core->tls_->get());
    if (auto hooks = core->weak_hooks_.lock()) {
        hooks->add_cid(scid, core);
        hooks->add_cid(hd.dcid, core);
    }
    core->started_ = true;
    return core;
}

void Core::set_keep_alive(std::chrono::milliseconds quiet) {
    ngtcp2_conn_set_keep_alive_timeout(conn_, to_ns(quiet));
}

void Core::start() {
    if (started_) return;
    started_ = true;
    start_receive();
    progress();
}

// ---------------------------------------------------------------------------------------------
// Pending operations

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

void Core::cancel(std::uint64_t id) {
    auto it = cancels_.find(id);
    if (it == cancels_.end()) return;
    auto fn = std::move(it->second);
    cancels_.erase(it);
    fn();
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

Status Core::usable() const {
    if (ended_) return make_error(*end_text_);
    return Ok{};
}

// ---------------------------------------------------------------------------------------------
// Streams

Core::Stream& Core::stream_for(std::int64_t id) {
    auto& slot = streams_[id];
    if (!slot) {
        slot = std::make_shared<Stream>();
        slot->id = id;
        slot->bidi = is_bidi(id);
        slot->local = is_server_initiated(id) == is_server_;
        slot->has_rx = slot->bidi || !slot->local;
        slot->has_tx = slot->bidi || slot->local;
    }
    return *slot;
}

Core::Stream* Core::find(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second.get();
}

std::shared_ptr<Core::Stream> Core::stream_ptr(std::int64_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : it->second;
}

void Core::maybe_forget(std::int64_t id) {
    auto* s = find(id);
    if (s == nullptr) return;
    const bool handed_out = s->local || (s->rx_released || s->tx_released) ||
                            (std::find(incoming_bi_.begin(), incoming_bi_.end(), id) == incoming_bi_.end() &&
                             std::find(incoming_uni_.begin(), incoming_uni_.end(), id) == incoming_uni_.end());
    // A stream with a send side stays until ngtcp2 has closed it (it points into `tx` until
    // the data is acknowledged); a receive-only stream can go once it is released, whether
    // or not ngtcp2 has closed it yet: later frames for it are recognised and dropped.
    const bool done_by_transport = s->closed || ended_ || !s->has_tx;
    if (done_by_transport && s->rx_done() && s->tx_done() && handed_out && !s->read && s->writes.empty()) {
        streams_.erase(id);
    }
}

Core::Stream* Core::remote_stream(std::int64_t id) {
    if (auto* s = find(id)) return s;
    if (is_server_initiated(id) == is_server_) return nullptr;  // ours, and gone
    auto& next = is_bidi(id) ? next_remote_bidi_ : next_remote_uni_;
    if (id < next) return nullptr;  // released and forgotten
    // Opening a stream opens every lower one of its kind (ngtcp2 reports only the highest).
    for (std::int64_t n = next; n <= id; n += 4) {
        stream_for(n);
        (is_bidi(id) ? incoming_bi_ : incoming_uni_).push_back(n);
    }
    next = id + 4;
    return find(id);
}

void Core::consume(Stream& s, std::size_t n) {
    s.rx_buffered -= n;
    if (ended_ || n == 0) return;
    // Credit goes back to the peer only as the application reads: that is the back-pressure.
    if (!s.closed && !s.rx_fin) (void)ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    ngtcp2_conn_extend_max_offset(conn_, n);
}

void Core::discard_rx(Stream& s) {
    const std::size_t n = s.rx_buffered;
    s.rx.clear();
    s.rx_front = 0;
    s.rx_buffered = 0;
    // Buffered bytes were counted against the connection's window: give that back.
    if (n != 0 && !ended_) ngtcp2_conn_extend_max_offset(conn_, n);
}

bool Core::deliver(Stream& s) {
    if (!s.read) return false;
    auto& r = *s.read;
    auto* dst = static_cast<std::byte*>(r.buf.data());
    std::size_t copied = 0;
    while (r.filled < r.buf.size() && !s.rx.empty()) {
        auto& chunk = s.rx.front();
        const std::size_t n = std::min(chunk.size() - s.rx_front, r.buf.size() - r.filled);
        std::memcpy(dst + r.filled, chunk.data() + s.rx_front, n);
        r.filled += n;
        s.rx_front += n;
        copied += n;
        if (s.rx_front == chunk.size()) {
            s.rx.pop_front();
            s.rx_front = 0;
        }
        if (!r.exact) break;
    }
    consume(s, copied);

    std::optional<Result<std::size_t>> outcome;
    if (r.exact ? r.filled == r.buf.size() : (r.filled > 0 || r.buf.size() == 0)) {
        outcome = Result<std::size_t>(r.filled);
    } else if (s.rx_reset) {
        outcome = Result<std::size_t>(make_error("stream reset by peer: error code " + std::to_string(*s.rx_reset)));
    } else if (s.rx_fin && s.rx_buffered == 0) {
        outcome = r.exact ? Result<std::size_t>(make_error("stream finished early")) : Result<std::size_t>(std::size_t{0});
    } else if (s.rx_stopped) {
        outcome = Result<std::size_t>(make_error("stream stopped"));
    } else if (ended_) {
        outcome = Result<std::size_t>(make_error(*end_text_));
    } else if (s.closed) {
        outcome = Result<std::size_t>(make_error("stream closed"));
    }
    if (!outcome) return false;
    auto p = std::move(r.pending);
    s.read.reset();
    complete(p, std::move(*outcome));
    return true;
}

void Core::enqueue_send(Stream& s) {
    if (s.in_sendq || s.tx_blocked || s.tx_stopped) return;
    if (s.unsent() == 0 && !(s.fin_requested && !s.fin_sent)) return;
    s.in_sendq = true;
    sendq_.push_back(s.id);
}

void Core::serve_stream(Stream& s) {
    deliver(s);
    while (!s.writes.empty()) {
        auto& w = s.writes.front();
        std::optional<std::string> failure;
        if (s.tx_stopped) failure = "stream stopped by peer";
        else if (s.fin_requested) failure = "stream already finished";
        else if (ended_) failure = *end_text_;
        if (failure) {
            auto p = std::move(w.pending);
            s.writes.pop_front();
            complete(p, Result<Ok>(make_error(*failure)));
            continue;
        }
        const std::uint64_t room =
            s.queued_unsent() >= limits_.stream_send_buffer ? 0 : limits_.stream_send_buffer - s.queued_unsent();
        const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(room, w.size - w.done));
        if (take > 0) {
            const auto* from = reinterpret_cast<const std::uint8_t*>(w.data + w.done);  // NOLINT
            s.tx.emplace_back(from, from + take);
            s.tx_end += take;
            w.done += take;
            enqueue_send(s);
        }
        if (w.done < w.size) break;
        auto p = std::move(w.pending);
        s.writes.pop_front();
        complete(p, Result<Ok>(Ok{}));
    }
}

void Core::hand_out_incoming() {
    while (!accept_uni_waiters_.empty() && !incoming_uni_.empty()) {
        const auto id = incoming_uni_.front();
        incoming_uni_.pop_front();
        auto p = std::move(accept_uni_waiters_.front());
        accept_uni_waiters_.pop_front();
        complete(p, Result<RecvStream>(RecvStream(std::make_shared<StreamHandle>(shared_from_this(), id))));
    }
    while (!accept_bi_waiters_.empty() && !incoming_bi_.empty()) {
        const auto id = incoming_bi_.front();
        incoming_bi_.pop_front();
        auto p = std::move(accept_bi_waiters_.front());
        accept_bi_waiters_.pop_front();
        complete(p, Result<BiStream>(BiStream{SendStream(std::make_shared<StreamHandle>(shared_from_this(), id)),
                                              RecvStream(std::make_shared<StreamHandle>(shared_from_this(), id))}));
    }
}

void Core::serve() {
    if (established_ || ended_) {
        while (!established_waiters_.empty()) {
            auto p = std::move(established_waiters_.front());
            established_waiters_.pop_front();
            if (ended_) {
                complete(p, Result<Connection>(make_error(*end_text_)));
            } else if (auto owner = owner_.lock()) {
                complete(p, Result<Connection>(Connection(std::move(owner))));
            } else {
                complete(p, Result<Connection>(make_error("connection abandoned")));
            }
        }
    }
    hand_out_incoming();
    while (!datagram_waiters_.empty() && !datagrams_in_.empty()) {
        auto d = std::move(datagrams_in_.front());
        datagrams_in_.pop_front();
        datagrams_in_bytes_ -= d.size();
        auto p = std::move(datagram_waiters_.front());
        datagram_waiters_.pop_front();
        complete(p, Result<std::vector<std::byte>>(std::move(d)));
    }
    while (!datagram_batch_waiters_.empty() && !datagrams_in_.empty()) {
        std::vector<std::vector<std::byte>> batch;
        batch.reserve(datagrams_in_.size());
        for (auto& d : datagrams_in_) batch.push_back(std::move(d));
        datagrams_in_.clear();
        datagrams_in_bytes_ = 0;
        auto p = std::move(datagram_batch_waiters_.front());
        datagram_batch_waiters_.pop_front();
        complete(p, Result<std::vector<std::vector<std::byte>>>(std::move(batch)));
    }
    for (auto it = streams_.begin(); it != streams_.end();) {
        auto keep = it->second;  // serving may forget the stream
        ++it;
        serve_stream(*keep);
    }
    if (ended_) return;
    while (!open_bi_waiters_.empty()) {
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_bidi_stream(conn_, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;  // waits for the peer's MAX_STREAMS
        auto p = std::move(open_bi_waiters_.front());
        open_bi_waiters_.pop_front();
        if (rv != 0) {
            complete(p, Result<BiStream>(make_error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv))));
            continue;
        }
        stream_for(id);
        complete(p, Result<BiStream>(BiStream{SendStream(std::make_shared<StreamHandle>(shared_from_this(), id)),
                                              RecvStream(std::make_shared<StreamHandle>(shared_from_this(), id))}));
    }
    while (!open_uni_waiters_.empty()) {
        std::int64_t id = -1;
        const int rv = ngtcp2_conn_open_uni_stream(conn_, &id, nullptr);
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) break;
        auto p = std::move(open_uni_waiters_.front());
        open_uni_waiters_.pop_front();
        if (rv != 0) {
            complete(p, Result<SendStream>(make_error(std::string("cannot open a stream: ") + ngtcp2_strerror(rv))));
            continue;
        }
        stream_for(id);
        complete(p, Result<SendStream>(SendStream(std::make_shared<StreamHandle>(shared_from_this(), id))));
    }
    while (!datagram_send_waiters_.empty() && datagrams_out_.size() < limits_.datagram_send_queue) {
        auto& d = datagram_send_waiters_.front();
        while (d.next < d.payloads.size() && datagrams_out_.size() < limits_.datagram_send_queue) {
            datagrams_out_.push_back(std::move(d.payloads[d.next++]));
        }
        if (d.next < d.payloads.size()) break;
        auto p = std::move(d.pending);
        datagram_send_waiters_.pop_front();
        complete(p, Result<Ok>(Ok{}));
    }
}

void Core::progress() {
    if (!started_) return;
    for (const auto id : closed_streams_) maybe_forget(id);
    closed_streams_.clear();
    serve();
    if (ended_ || flush_scheduled_) return;
    // Writing waits for the end of this turn of the strand, so that what several operations
    // queued goes out together (several frames to a packet, fewer system calls).
    flush_scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] {
        self->flush_scheduled_ = false;
        if (self->ended_) return;
        self->flush();
        if (self->ended_) return;
        self->serve();  // writes may have made room in the send buffers
        self->arm_timer();
    });
}

// ---------------------------------------------------------------------------------------------
// Writing

void Core::send_packet(const std::uint8_t* data, std::size_t size) {
    boost::system::error_code ec;
    // A packet the socket cannot take now is lost like any other; QUIC recovers it.
    socket_->send_to(asio::buffer(data, size), remote_, 0, ec);
}

void Core::queue_packet(std::size_t size) {
    tx_sizes_[tx_count_++] = size;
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
        if (n < 0 && gso_ && msgs[0].msg_hdr.msg_iovlen > 1 && (errno == EIO || errno == EINVAL || errno == EOPNOTSUPP)) {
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
                ngtcp2_connection_close_error ce;
                ngtcp2_connection_close_error_default(&ce);
                ngtcp2_connection_close_error_set_transport_error_liberr(&ce, static_cast<int>(nwrite), nullptr, 0);
                terminate(std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(nwrite)), &ce);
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
                ngtcp2_connection_close_error ce;
                ngtcp2_connection_close_error_default(&ce);
                ngtcp2_connection_close_error_set_transport_error_liberr(&ce, static_cast<int>(nwrite), nullptr, 0);
                terminate(std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(nwrite)), &ce);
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
                ngtcp2_connection_close_error ce;
                ngtcp2_connection_close_error_default(&ce);
                ngtcp2_connection_close_error_set_transport_error_liberr(&ce, static_cast<int>(nwrite), nullptr, 0);
                terminate(std::string("QUIC error: ") + ngtcp2_strerror(static_cast<int>(nwrite)), &ce);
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
    socket_->async_wait(
        udp::socket::wait_read,
        asio::bind_executor(strand_, [self = shared_from_this()](const boost::system::error_code& ec) {
            if (self->ended_) return;
            if (ec) {
                if (ec == asio::error::operation_aborted) return;
                self->terminate("socket error: " + ec.message());
                return;
            }
            self->drain_socket();
            if (self->ended_) return;
            self->progress();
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
    const int rv = ngtcp2_conn_read_pkt(conn_, &path, &pi, data, size, now_ts());
    if (rv != 0) handle_read_error(rv);
}

std::string Core::describe_peer_close(const ngtcp2_connection_close_error& ce) {
    std::string reason;
    if (ce.reason != nullptr && ce.reasonlen > 0) {
        reason = text::to_valid_utf8(std::string_view(reinterpret_cast<const char*>(ce.reason), ce.reasonlen));  // NOLINT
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
        case NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_TRANSPORT_IDLE_CLOSE:
            return "connection timed out";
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
        case NGTCP2_ERR_DROP_CONN:
            terminate("connection dropped");
            return;
        case NGTCP2_ERR_DISCARD_PKT:
            return;  // not for us; nothing changes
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
            std::string text = alpn_failure_.empty() ? std::string("QUIC error: ") + ngtcp2_strerror(rv)
                                                     : "TLS handshake failed: " + alpn_failure_;
            ngtcp2_connection_close_error ce;
            ngtcp2_connection_close_error_default(&ce);
            ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
            terminate(text, &ce);
            return;
        }
    }
}

void Core::arm_timer() {
    if (ended_) return;
    const ngtcp2_tstamp expiry = ngtcp2_conn_get_expiry(conn_);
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
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_transport_error_liberr(&ce, rv, nullptr, 0);
        terminate(std::string("QUIC error: ") + ngtcp2_strerror(rv), &ce);
        return;
    }
    progress();
}

void Core::terminate(std::string text, const ngtcp2_connection_close_error* close) {
    if (ended_) return;
    send_queued();  // what was written before comes first
    if (close != nullptr && conn_ != nullptr && started_ && !ngtcp2_conn_is_in_draining_period(conn_)) {
        ngtcp2_path_storage ps;
        ngtcp2_path_storage_zero(&ps);
        ngtcp2_pkt_info pi{};
        const auto n = ngtcp2_conn_write_connection_close(conn_, &ps.path, &pi, tx_slot(0), tx_slot_size, close,
                                                          now_ts());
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

// ---------------------------------------------------------------------------------------------
// ngtcp2 callbacks

int Core::on_handshake_completed() {
    const char* selected = nullptr;
    gnutls_datum_t proto{};
    if (gnutls_alpn_get_selected_protocol(tls_->get(), &proto) == 0) {
        selected = reinterpret_cast<const char*>(proto.data);  // NOLINT
    }
    std::string negotiated = selected != nullptr ? std::string(selected, proto.size) : std::string();
    if (!is_server_ && negotiated != alpn_) {
        alpn_failure_ = "the server did not accept the application protocol " + alpn_;
        return NGTCP2_ERR_CALLBACK_FAILURE;
    }
    {
        std::lock_guard l(info_mutex_);
        negotiated_alpn_ = negotiated;
        client_schemes_snapshot_ = client_schemes_;
    }
    if (is_server_) established_ = true;
    return 0;
}

int Core::on_handshake_confirmed() {
    established_ = true;
    return 0;
}

int Core::on_stream_open(std::int64_t id) {
    (void)remote_stream(id);
    return 0;
}

int Core::on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size) {
    auto* found = remote_stream(id);
    if (found == nullptr || found->rx_stopped || found->rx_released) {
        // Not for anyone any more; the connection's credit goes back at once.
        if (size > 0) ngtcp2_conn_extend_max_offset(conn_, size);
        return 0;
    }
    auto& s = *found;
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
    while (!s->tx.empty() && s->tx_base + s->tx.front().size() <= acked_end &&
           s->tx_base + s->tx.front().size() <= s->tx_sent) {
        s->tx_base += s->tx.front().size();
        s->tx.pop_front();
    }
    return 0;
}

int Core::on_stream_close(std::int64_t id) {
    auto* s = find(id);
    if (s == nullptr) return 0;
    s->closed = true;
    if (!s->fin_sent) s->tx_stopped = true;
    s->tx.clear();
    closed_streams_.push_back(id);  // forgotten in progress(), outside the callback
    return 0;
}

int Core::on_stream_reset(std::int64_t id, std::uint64_t code) {
    auto* s = remote_stream(id);
    if (s == nullptr) return 0;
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

// ---------------------------------------------------------------------------------------------
// Entry points

void Core::post_established(Handler<Connection> h, const std::shared_ptr<ConnectionOwner>& owner) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), weak = std::weak_ptr(owner), id]() mutable {
        self->owner_ = weak;  // held weakly: abandoning the attempt must release it
        self->enqueue(self->established_waiters_, std::move(h), id);
        self->progress();
        if (!self->started_) self->serve();
    });
}

void Core::post_open_bi(Handler<BiStream> h) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (auto st = self->usable(); !st) return self->complete_now(std::move(h), Result<BiStream>(Error{st.error()}));
        self->enqueue(self->open_bi_waiters_, std::move(h), id);
        self->progress();
    });
}

void Core::post_open_uni(Handler<SendStream> h) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (auto st = self->usable(); !st) return self->complete_now(std::move(h), Result<SendStream>(Error{st.error()}));
        self->enqueue(self->open_uni_waiters_, std::move(h), id);
        self->progress();
    });
}

void Core::post_accept_bi(Handler<BiStream> h) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (self->ended_ && self->incoming_bi_.empty()) {
            return self->complete_now(std::move(h), Result<BiStream>(make_error(*self->end_text_)));
        }
        self->enqueue(self->accept_bi_waiters_, std::move(h), id);
        self->hand_out_incoming();
    });
}

void Core::post_accept_uni(Handler<RecvStream> h) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (self->ended_ && self->incoming_uni_.empty()) {
            return self->complete_now(std::move(h), Result<RecvStream>(make_error(*self->end_text_)));
        }
        self->enqueue(self->accept_uni_waiters_, std::move(h), id);
        self->hand_out_incoming();
    });
}

void Core::post_read_datagram(Handler<std::vector<std::byte>> h) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (self->ended_ && self->datagrams_in_.empty()) {
            return self->complete_now(std::move(h), Result<std::vector<std::byte>>(make_error(*self->end_text_)));
        }
        self->enqueue(self->datagram_waiters_, std::move(h), id);
        self->serve();
    });
}

void Core::post_read_datagrams(Handler<std::vector<std::vector<std::byte>>> h) {
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (self->ended_ && self->datagrams_in_.empty()) {
            return self->complete_now(std::move(h),
                                      Result<std::vector<std::vector<std::byte>>>(make_error(*self->end_text_)));
        }
        self->enqueue(self->datagram_batch_waiters_, std::move(h), id);
        self->serve();
    });
}

void Core::post_send_datagram(std::vector<std::byte> payload, Handler<Ok> h) {
    std::vector<std::vector<std::byte>> one;
    one.push_back(std::move(payload));
    post_send_datagrams(std::move(one), std::move(h));
}

void Core::post_send_datagrams(std::vector<std::vector<std::byte>> payloads, Handler<Ok> h) {
    asio::post(strand_, [self = shared_from_this(), payloads = std::move(payloads), h = std::move(h)]() mutable {
        if (auto st = self->usable(); !st) return self->complete_now(std::move(h), Result<Ok>(Error{st.error()}));
        const auto* params = ngtcp2_conn_get_remote_transport_params(self->conn_);
        if (params == nullptr || params->max_datagram_frame_size == 0) {
            return self->complete_now(std::move(h), Result<Ok>(make_error("the peer does not take datagrams")));
        }
        // Frame overhead: type, length and the short header with its AEAD tag.
        const std::size_t limit = std::min<std::size_t>(static_cast<std::size_t>(params->max_datagram_frame_size),
                                                        ngtcp2_conn_get_path_max_tx_udp_payload_size(self->conn_));
        const std::size_t room = limit > 64 ? limit - 64 : 0;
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
    const auto id = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), h = std::move(h), id]() mutable {
        if (self->ended_) return self->complete_now(std::move(h), Result<std::string>(*self->end_text_));
        self->enqueue(self->closed_waiters_, std::move(h), id);
    });
}

void Core::post_close(std::uint64_t code, std::string reason, Handler<Ok> h) {
    asio::post(strand_, [self = shared_from_this(), code, reason = std::move(reason), h = std::move(h)]() mutable {
        if (!self->ended_) {
            ngtcp2_connection_close_error ce;
            ngtcp2_connection_close_error_default(&ce);
            ngtcp2_connection_close_error_set_application_error(
                &ce, code, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());  // NOLINT
            {
                std::lock_guard l(self->info_mutex_);
                self->close_info_ = CloseInfo{false, true, code, reason};
            }
            self->terminate("connection closed locally", &ce);
        }
        if (h) self->complete_now(std::move(h), Result<Ok>(Ok{}));
    });
}

void Core::post_implicit_close() {
    asio::post(strand_, [self = shared_from_this()] {
        if (self->ended_) return;
        ngtcp2_connection_close_error ce;
        ngtcp2_connection_close_error_default(&ce);
        ngtcp2_connection_close_error_set_application_error(&ce, 0, nullptr, 0);
        {
            std::lock_guard l(self->info_mutex_);
            self->close_info_ = CloseInfo{false, true, 0, {}};
        }
        self->terminate("connection released", &ce);
    });
}

void Core::post_read(std::int64_t id, asio::mutable_buffer buf, bool exact, Handler<std::size_t> h) {
    const auto pid = watch_cancellation(h);
    asio::post(strand_, [self = shared_from_this(), id, buf, exact, h = std::move(h), pid]() mutable {
        auto s = self->stream_ptr(id);
        if (!s) return self->complete_now(std::move(h), Result<std::size_t>(make_error("unknown stream")));
        if (s->read) return self->complete_now(std::move(h), Result<std::size_t>(make_error("a read is pending")));
        auto p = self->make_pending(std::move(h), pid);
        self->cancels_[pid] = [raw = self.get(), id, pid] {
            if (auto* st = raw->find(id); st != nullptr && st->read && st->read->pending.id == pid) {
                auto pending = std::move(st->read->pending);
                st->read.reset();
                raw->abort(pending);
            }
        };
        s->read = Stream::Read{buf, 0, exact, std::move(p)};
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
                if (it->pending.id == pid) {
                    auto pending = std::move(it->pending);
                    st->writes.erase(it);
                    raw->abort(pending);
                    return;
                }
            }
        };
        s->writes.push_back(Stream::Write{static_cast<const std::byte*>(buf.data()), buf.size(), 0, std::move(p)});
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
        self->complete_now(std::move(h), Result<Ok>(Ok{}));
    });
}

void Core::post_reset(std::int64_t id, std::uint64_t code) {
    asio::post(strand_, [self = shared_from_this(), id, code] {
        auto* s = self->find(id);
        if (s == nullptr || s->tx_stopped || s->fin_sent) return;
        if (!self->ended_) (void)ngtcp2_conn_shutdown_stream_write(self->conn_, id, code);
        s->tx_stopped = true;
        s->tx.clear();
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
        if (!self->ended_ && !s->closed && !at_end && !s->rx_reset) {
            (void)ngtcp2_conn_shutdown_stream_read(self->conn_, id, code);
        }
        s->rx_stopped = true;
        self->discard_rx(*s);
        self->deliver(*s);
        self->progress();
    });
}

void Core::post_release_recv(std::int64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
        auto* s = self->find(id);
        if (s == nullptr || s->rx_released) return;
        const bool at_end = s->rx_fin && s->rx_buffered == 0;
        if (!self->ended_ && !s->closed && !at_end && !s->rx_reset && !s->rx_stopped) {
            (void)ngtcp2_conn_shutdown_stream_read(self->conn_, id, 0);
        }
        s->rx_released = true;
        self->discard_rx(*s);
        if (!self->ended_ && !s->local) {
            // Credit for a new stream from the peer only as streams are let go.
            if (!s->bidi) ngtcp2_conn_extend_max_streams_uni(self->conn_, 1);
            else if (s->tx_done()) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
        }
        self->maybe_forget(id);
        self->progress();
    });
}

void Core::post_release_send(std::int64_t id) {
    asio::post(strand_, [self = shared_from_this(), id] {
        auto* s = self->find(id);
        if (s == nullptr || s->tx_released) return;
        s->tx_released = true;
        if (!s->fin_requested && !s->tx_stopped) {
            s->fin_requested = true;  // an abandoned send side is finished, not reset
            self->enqueue_send(*s);
        }
        if (!self->ended_ && !s->local && s->bidi && s->rx_released) ngtcp2_conn_extend_max_streams_bidi(self->conn_, 1);
        self->maybe_forget(id);
        self->progress();
    });
}

// ---------------------------------------------------------------------------------------------
// Snapshots

std::optional<std::string> Core::end_text() const {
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
    return client_schemes_snapshot_;
}

}  // namespace kestrin::quic::detail
