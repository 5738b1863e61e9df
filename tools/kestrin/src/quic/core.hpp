// The connection engine behind kestrin/quic.hpp: one ngtcp2 connection with its GnuTLS
// session, driven on one strand. Internal to the QUIC layer and to the test peers.
//
// Driver shape (one per connection): when packets arrive, read them all (read_pkt), then
// serve the waiting operations, then write (flush), then re-arm the timer from
// ngtcp2_conn_get_expiry. When the timer fires: handle_expiry, serve, write. Every way the
// connection ends goes through terminate(), which fails every waiting operation with the
// connection's end text and lets the socket go.
//
// Threading: every member function except the post_* entry points and the snapshot accessors
// runs on `strand_`. ngtcp2 callbacks only record what happened; nothing writes packets from
// inside a callback.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

#include <sys/socket.h>

#include <ngtcp2/ngtcp2.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <boost/asio/any_completion_executor.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kestrin/quic.hpp"
#include "quic/tls.hpp"

namespace kestrin::quic::detail {

// A suspended operation: its handler and the id its cancellation refers to. The handler sits
// behind a pointer because any_completion_handler's move assignment recurses without end in
// Boost 1.81 (it copies from an lvalue): containers that shift elements must never assign one.
template <typename T>
struct Pending {
    std::unique_ptr<Handler<T>> handler;
    asio::any_completion_executor work;  // tracked: keeps the handler's context running
    std::uint64_t id = 0;
};

// A completed operation on its way to its handler: run through asio::post, whose dispatcher
// invokes it on the handler's own executor. (asio::append cannot carry an
// any_completion_handler in Boost 1.81: it re-wraps it without end.)
template <typename T>
struct Completion {
    Handler<T> handler;
    error_code ec;
    Result<T> result;
    asio::any_completion_executor executor;

    using executor_type = asio::any_completion_executor;
    executor_type get_executor() const noexcept { return executor; }
    void operator()() { std::move(handler)(ec, std::move(result)); }
};

template <typename T>
Completion<T> completion(Handler<T> h, error_code ec, Result<T> r, const rt::Executor& fallback) {
    auto ex = asio::get_associated_executor(h, fallback);
    return Completion<T>{std::move(h), ec, std::move(r), asio::any_completion_executor(ex)};
}

// Receives what the connections of a server need to route packets (the test peers' server).
class ServerHooks {
public:
    virtual ~ServerHooks() = default;
    virtual void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Core>& core) = 0;
    virtual void remove_cid(const ngtcp2_cid& cid) = 0;
    virtual void ended(const std::shared_ptr<Core>& core) = 0;
};

// Flow-control and stream limits offered to the peer.
struct Limits {
    std::uint64_t stream_window = 1'250'000;     // per stream
    std::uint64_t connection_window = 16 << 20;  // all streams together
    std::uint64_t max_streams_bidi = 100;
    // Unidirectional streams the peer may have open that this side has not let go. A relay
    // sends every trade on a stream of its own, thousands a second at the busiest times, over
    // paths of up to some hundred milliseconds: it must never wait for this credit while its
    // reader keeps up. Credit for released streams goes back `uni_credit_step` at a time, so
    // the peer has at least the rest of the limit in hand.
    std::uint64_t max_streams_uni = 10'000;
    std::uint64_t uni_credit_step = 1'250;
    std::size_t datagram_queue_bytes = 1'250'000;  // received, not yet read
    // Streams let go before their end that wait for it (their peer was asked to stop, and
    // answers with a reset or has its end arrive): beyond this many, a stream let go so gets
    // the peer no credit for a new one until one of them has ended.
    std::size_t unended_uni_credited = 4096;
    // How long such a stream waits for its end at least (longer on a slow path: see
    // Core::unended_wait_ptos). A stream whose end has not come by then is freed, unless what
    // arrived of it still lies in the transport beyond what was taken of it (the peer never sent
    // again what was lost before it): such a peer is at fault, and the connection is closed with a
    // protocol violation. Some stacks neither end nor reset a stream they were asked to stop once
    // all of it was sent; a stream that holds nothing costs only its record meanwhile. What all
    // such streams hold is bounded by `connection_window` whatever the wait (past it the
    // connection is closed), so the wait is generous: a path that loses nearly all the peer sends
    // for seconds at a time (its resets lost again and again) still gets them through.
    std::chrono::milliseconds unended_uni_wait{30000};
    std::size_t datagram_send_queue = 256;        // datagrams waiting to be sent
    std::size_t stream_send_buffer = 256 * 1024;  // queued, not yet sent, per stream
    bool pack_datagrams = true;                   // several datagrams to a packet when they fit
    // The transport's allocator (tests count with one of their own what the transport keeps);
    // null: the library's own. It must outlive the connection.
    const ngtcp2_mem* transport_mem = nullptr;
};

class Core : public std::enable_shared_from_this<Core> {
public:
    struct Stream;

    // Received datagrams are read a batch at a time into slots of this size; peers are told
    // (max_udp_payload_size) not to send larger packets.
    static constexpr std::size_t rx_slot_size = 2048;
    static constexpr std::size_t rx_batch = 32;
    // With receive offload a slot takes a whole coalesced burst.
    static constexpr std::size_t rx_gro_slot_size = 65536;
    static constexpr std::size_t rx_gro_batch = 8;
    // Packets are written into slots of this size and handed to the socket a batch at a time.
    static constexpr std::size_t tx_slot_size = NGTCP2_MAX_PMTUD_UDP_PAYLOAD_SIZE;
    static constexpr std::size_t tx_batch = 64;
    // Most bytes in one segmentation-offload message.
    static constexpr std::size_t max_gso_bytes = 60000;
    // A receiver acknowledges after this many packets, or once the first of them has waited
    // `ack_wait`, whichever comes first; whatever of its own it has to send, credit for the
    // peer included, goes at once and takes the acknowledgement along. The transport by
    // itself acknowledges after an eighth of the round trip, which on a short path is every
    // packet: a feed of a thousand small packets a second would be answered with a thousand.
    // `ack_wait` stays well inside the 25 ms we announce as our longest acknowledgement
    // delay, so the sender's loss timers never wait on us.
    static constexpr std::size_t ack_threshold = 16;
    static constexpr std::chrono::milliseconds ack_wait{10};

    // A client connection to `remote`; the handshake starts once start() has run.
    static Result<std::shared_ptr<Core>> create_client(rt::Executor ex, const udp::endpoint& remote,
                                                       const std::string& server_name, const std::string& alpn,
                                                       const ConnectOptions& options);

    // A server connection for the client whose first Initial packet is `hd`, sending through
    // the server's `socket`. Runs on `strand` (the server's).
    struct ServerParams {
        rt::Executor strand;
        std::shared_ptr<udp::socket> socket;
        udp::endpoint local;
        udp::endpoint remote;
        std::shared_ptr<Credentials> credentials;
        std::vector<std::string> alpns;
        std::chrono::milliseconds idle_timeout{30000};
        std::weak_ptr<ServerHooks> hooks;
        Limits limits{};
    };
    static Result<std::shared_ptr<Core>> create_server(const ServerParams& params, const ngtcp2_pkt_hd& hd);

    ~Core();
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;

    // Strand only. Sends a PING after `quiet` without anything sent (keeps the peer's idle
    // time-out from firing).
    void set_keep_alive(std::chrono::milliseconds quiet);
    // Strand only. With false, every datagram goes in a packet of its own.
    void set_pack_datagrams(bool pack) { limits_.pack_datagrams = pack; }
    // Strand only, for tests: how long, and for how many more packets, received packets may
    // wait for their acknowledgement.
    void set_ack_wait(std::chrono::milliseconds wait, std::size_t threshold = ack_threshold) {
        ack_wait_ = wait;
        ack_threshold_ = threshold;
    }
    // Strand only. Client: starts receiving and sends the first flight.
    void start();
    // Strand only. A packet for this connection (server: routed by the server).
    void on_packet(const udp::endpoint& from, const std::uint8_t* data, std::size_t size);
    // Strand only. Serves waiting operations, writes, re-arms the timer. `after_receive`:
    // called for packets that came in, whose acknowledgement may wait (see `ack_wait`).
    void progress(bool after_receive = false);

    const rt::Executor& strand() const { return strand_; }

    // ---- entry points, any thread (each posts to the strand) ----
    // `owner` is held weakly: a connection abandoned while it waits completes with an error.
    void post_established(Handler<Connection> h, const std::shared_ptr<ConnectionOwner>& owner);
    void post_open_bi(Handler<BiStream> h);
    void post_open_uni(Handler<SendStream> h);
    void post_accept_bi(Handler<BiStream> h);
    void post_accept_uni(Handler<RecvStream> h);
    void post_accept_uni_streams(Handler<std::vector<IncomingUni>> h);
    void post_read_datagram(Handler<std::vector<std::byte>> h);
    void post_read_datagrams(Handler<std::vector<std::vector<std::byte>>> h);
    void post_send_datagram(std::vector<std::byte> payload, Handler<Ok> h);
    // Several at once, queued in order; completes once all are queued (fails as a whole, with
    // nothing queued, when one of them cannot fit in a packet).
    void post_send_datagrams(std::vector<std::vector<std::byte>> payloads, Handler<Ok> h);
    void post_wait_closed(Handler<std::string> h);
    void post_close(std::uint64_t code, std::string reason, Handler<Ok> h = {});
    void post_implicit_close();

    void post_read(std::int64_t id, asio::mutable_buffer buf, bool exact, Handler<std::size_t> h);
    void post_write(std::int64_t id, asio::const_buffer buf, Handler<Ok> h);
    void post_finish(std::int64_t id, Handler<Ok> h);
    void post_reset(std::int64_t id, std::uint64_t code);
    void post_stop(std::int64_t id, std::uint64_t code);
    // `stop`: the peer is asked to stop sending (else the stream waits for its end, anything more
    // that arrives discarded).
    void post_release_recv(std::int64_t id, bool stop = true);
    void post_release_send(std::int64_t id);

    // ---- snapshots, any thread ----
    std::optional<std::string> end_text() const;
    std::optional<CloseInfo> close_info() const;
    udp::endpoint remote() const { return remote_; }
    std::string alpn() const;
    std::vector<std::uint16_t> peer_signature_schemes() const;
    std::uint64_t datagrams_dropped() const { return datagrams_dropped_.load(std::memory_order_relaxed); }

    // ngtcp2 callbacks (public for the trampolines).
    int on_handshake_completed();
    int on_handshake_confirmed();
    int on_stream_open(std::int64_t id);
    int on_recv_stream_data(std::uint32_t flags, std::int64_t id, const std::uint8_t* data, std::size_t size);
    int on_acked_stream_data(std::int64_t id, std::uint64_t offset, std::uint64_t size);
    int on_stream_close(std::int64_t id);
    int on_stream_reset(std::int64_t id, std::uint64_t code);
    int on_extend_max_streams();
    int on_extend_max_stream_data(std::int64_t id);
    int on_recv_datagram(const std::uint8_t* data, std::size_t size);
    int on_new_connection_id(ngtcp2_cid* cid, std::uint8_t* token, std::size_t cidlen);
    int on_remove_connection_id(const ngtcp2_cid* cid);
    int on_stateless_reset();
    ngtcp2_conn* conn() const { return conn_; }

    // Strand only, for tests: the streams this engine keeps (or waits on), and how many of the
    // streams the peer has opened so far the transport still keeps (ngtcp2 frees one once it
    // closes it).
    struct StreamCounts {
        std::size_t kept = 0;
        std::size_t transport = 0;
    };
    StreamCounts stream_counts();
    // Strand only, for tests: the packets this connection has handed to its socket.
    std::uint64_t packets_sent() const { return packets_sent_; }
    // Strand only, for tests: how often opening a unidirectional stream had to wait for the
    // peer's stream credit.
    std::uint64_t uni_credit_waits() const { return uni_credit_waits_; }
    // Strand only, for tests: credit for new streams of the peer held back while streams let go
    // wait for their end.
    std::uint64_t uni_credit_held() const { return uni_credit_held_; }
    // Strand only, for tests: the bytes the transport keeps for streams let go before their end
    // (see unended_held()).
    std::uint64_t unended_uni_held();
    // Strand only, for tests: once all that was queued on stream `id` of ours has been sent, the
    // transport forgets the stream, as a faulty peer would: what of it was lost is never sent
    // again, and a stop for it goes unanswered. False while some of it (its end included, once
    // asked for) waits to be sent.
    bool forget_sent_stream(std::int64_t id);
    // Strand only, for tests: the bytes this side may still send on the connection as a whole.
    std::uint64_t send_credit() const { return conn_ != nullptr && !ended_ ? ngtcp2_conn_get_max_data_left(conn_) : 0; }

private:
    explicit Core(rt::Executor strand);

    template <typename T>
    Pending<T> make_pending(Handler<T> h, std::uint64_t id = 0);
    template <typename T>
    void complete(Pending<T>& p, Result<T> r);
    template <typename T>
    void complete_now(Handler<T> h, Result<T> r);
    template <typename T>
    void abort(Pending<T>& p);
    // Queues a wait in `list` (a member of this connection), cancellable by its id.
    template <typename T>
    void enqueue(std::deque<Pending<T>>& list, Handler<T> h, std::uint64_t id);
    template <typename T>
    void remove_and_abort(std::uint64_t id, std::deque<Pending<T>>& list);
    // Posts a wait for `list` to the strand: `answer` may complete it at once (it returns the
    // result, e.g. the end text of an ended connection); otherwise it is queued and `then` runs.
    template <typename T, typename Answer, typename Then>
    void post_wait(Handler<T> h, std::deque<Pending<T>> Core::*list, Answer answer, Then then);
    // post_wait's answer for waits that fail once the connection has ended.
    template <typename T>
    static std::optional<Result<T>> ended_answer(const Core& c) {
        if (auto st = c.usable(); !st) return Result<T>(Error{st.error()});
        return std::nullopt;
    }
    // Gives an operation its id and connects the handler's cancellation slot to cancel(id) on
    // the strand. Runs in the initiating thread, before the registration is posted: a
    // cancellation emitted at once is then posted behind the registration and finds it.
    template <typename T>
    std::uint64_t watch_cancellation(const Handler<T>& h);
    void cancel(std::uint64_t id);
    std::shared_ptr<Stream> stream_ptr(std::int64_t id);
    Status usable() const;

    Stream& stream_for(std::int64_t id);
    // A stream of ours, or one the peer opened (registering it and any lower one it opened
    // implicitly); nullptr for one already released and forgotten.
    Stream* remote_stream(std::int64_t id);
    Stream* find(std::int64_t id);
    void hand_out_incoming();
    // What has arrived of a stream the peer opened, taken for the application (a whole stream
    // is let go and forgotten).
    IncomingUni take_incoming(Stream& s);
    // The receive side of `s` let go by its reader (may forget `s`); with `stop`, the peer is
    // asked to stop sending it.
    void release_recv(Stream& s, bool stop = true);
    void maybe_forget(std::int64_t id);
    // A receive-only stream of the peer's, let go here: has the transport free it once its
    // final size is known (see core_streams.cpp). Outside ngtcp2's callbacks only.
    void retire_remote_uni(const Stream& s, bool stop);
    void free_transport_stream(std::int64_t id);
    // Looks again at the streams let go before their end whose wait is over: each whose end
    // the transport has counted since is freed, and so is each that has waited its time holding
    // nothing; the others wait on (or, holding data past their wait, end the connection).
    void free_settled_uni(ngtcp2_tstamp now);
    // Frees a stream let go before its end (its end has come, or it has waited its time), with
    // any stream credit held back for it.
    void free_unended(std::int64_t id);
    // Asks the peer to stop sending stream `id`, let go before its end, now that the transport
    // has a record of it.
    void stop_unended(std::int64_t id);
    // A stream of the peer's let go and freed before any frame of it came, of which one has come
    // since: asked to stop, and waited for like any stream let go (its credit was given then).
    void wait_for_late_stream(std::int64_t id);
    // What the transport keeps of a stream let go before its end: whether it has a record of
    // it yet (a stream opened by a later one of the peer's is handed out before any frame of its
    // own has come), whether its end (or a reset) has been counted, the bytes its reorder buffer
    // may take at most, and whether some of what arrived lies there beyond what was taken of it;
    // nothing when its record cannot be read as expected.
    struct TransportUnended {
        bool opened = true;
        bool end_counted = false;
        std::uint64_t held = 0;
        bool keeps_data = false;
    };
    std::optional<TransportUnended> transport_unended(std::int64_t id);
    // The offset up to which the transport has handed stream `id` over; nothing without a
    // record (or one that cannot be read).
    std::optional<std::uint64_t> transport_taken(std::int64_t id);
    // The bytes held for the streams let go before their end; those whose end has been counted
    // are noted in `ended` (when given) instead.
    std::uint64_t unended_held(std::vector<std::int64_t>* ended);
    // Counts those bytes again (freeing the streams whose end has come) and closes the
    // connection when they are more than the connection window.
    void check_unended_held();
    // Closes the connection over a peer that broke the protocol: a transport close with
    // PROTOCOL_VIOLATION and `reason`, `text` the end text.
    void close_on_violation(const std::string& reason, std::string text);
    // How often a stream let go before its end is looked at again, until its end (or a reset)
    // has been counted: this many probe timeouts, and at least `unended_settle_least`.
    static constexpr std::uint64_t unended_settle_ptos = 8;
    static constexpr std::chrono::milliseconds unended_settle_least{100};
    ngtcp2_tstamp unended_settle() const;
    // How long a stream let go before its end may wait for it: Limits::unended_uni_wait, and at
    // least this many probe timeouts, so that a stop and its reset, each lost and resent several
    // times over a slow, lossy path, still arrive well inside it.
    static constexpr std::uint64_t unended_wait_ptos = 32;
    ngtcp2_tstamp unended_wait() const;
    void note_uni_end(std::int64_t id);  // in a callback: a stream let go has ended

    void serve();
    void serve_stream(Stream& s);
    bool deliver(Stream& s);  // read side: true when the pending read completed
    void consume(Stream& s, std::size_t n);
    void discard_rx(Stream& s);
    // Flow-control credit back to the peer. Each notes when the transport will announce it in
    // its next packet (`credit_due_`): such a packet goes out at once, whatever acknowledgements
    // may wait for.
    void credit_connection(std::uint64_t n);
    void credit_stream(Stream& s, std::uint64_t n);
    void credit_uni_stream();
    void enqueue_send(Stream& s);

    void flush();
    void send_packet(const std::uint8_t* data, std::size_t size);
    std::uint8_t* tx_slot(std::size_t i) { return txbuf_.data() + i * tx_slot_size; }
    // Queues the packet just written into tx_slot(tx_count_); a full batch goes out at once.
    void queue_packet(std::size_t size);
    // Sends the queued packets (one system call for all of them).
    void send_queued();
    void arm_timer();
    void on_timer();
    void start_receive();
    void drain_socket();

    // Ends the connection. With `close` set, a CONNECTION_CLOSE goes out first.
    void terminate(std::string text, const ngtcp2_connection_close_error* close = nullptr);
    // Ends the connection over the library error `rv`, telling the peer its transport error;
    // `text` (when empty: "QUIC error: " and the library's text) is the end text.
    void terminate_on_error(int rv, std::string text = {});
    // Ends the connection with an application close (`code`, `reason`) of our own.
    void close_locally(std::uint64_t code, const std::string& reason, std::string text);
    void handle_read_error(int rv);
    std::string describe_peer_close(const ngtcp2_connection_close_error& ce);

    template <typename T>
    void fail_all(std::deque<Pending<T>>& list);

    rt::Executor strand_;
    bool is_server_ = false;
    std::shared_ptr<udp::socket> socket_;
    bool owns_socket_ = false;
    std::weak_ptr<ServerHooks> weak_hooks_;  // the server that routes our packets
    udp::endpoint local_;
    udp::endpoint remote_;
    ngtcp2_sockaddr_union local_sa_{};
    ngtcp2_sockaddr_union remote_sa_{};
    ngtcp2_path path_{};
    std::shared_ptr<Credentials> credentials_;
    std::unique_ptr<Session> tls_;
    ngtcp2_crypto_conn_ref conn_ref_{};
    ngtcp2_conn* conn_ = nullptr;
    asio::steady_timer timer_;
    Limits limits_;
    std::string alpn_;

    bool started_ = false;
    bool flush_scheduled_ = false;
    std::chrono::milliseconds ack_wait_ = ack_wait;
    std::size_t ack_threshold_ = ack_threshold;
    bool credit_due_ = false;                  // the transport has credit to announce
    std::uint64_t connection_credit_ = 0;      // given back since the last MAX_DATA
    std::uint64_t uni_credit_owed_ = 0;        // streams let go since the last MAX_STREAMS
    std::uint64_t uni_credit_held_ = 0;        // held back while too many wait for their end
    std::uint64_t armed_expiry_ = UINT64_MAX;  // what the timer is set for
    // Packets read since the last write, and when the first of them came.
    std::size_t rx_unanswered_ = 0;
    std::uint64_t rx_unanswered_since_ = UINT64_MAX;
    std::uint64_t packets_sent_ = 0;
    std::uint64_t uni_credit_waits_ = 0;
    bool uni_credit_waiting_ = false;
    bool stateless_reset_ = false;
    std::string alpn_failure_;
    std::atomic<std::uint64_t> datagrams_dropped_{0};
    bool established_ = false;  // client: handshake confirmed; server: handshake completed
    bool ended_ = false;
    std::atomic<std::uint64_t> next_id_{1};
    std::unordered_map<std::uint64_t, std::function<void()>> cancels_;

    std::deque<Pending<Connection>> established_waiters_;
    std::weak_ptr<ConnectionOwner> owner_;  // handed out with the established connection
    std::deque<Pending<BiStream>> open_bi_waiters_;
    std::deque<Pending<SendStream>> open_uni_waiters_;
    std::deque<Pending<BiStream>> accept_bi_waiters_;
    std::deque<Pending<RecvStream>> accept_uni_waiters_;
    std::deque<Pending<std::vector<IncomingUni>>> accept_uni_batch_waiters_;
    std::deque<Pending<std::vector<std::byte>>> datagram_waiters_;
    std::deque<Pending<std::vector<std::vector<std::byte>>>> datagram_batch_waiters_;
    std::deque<Pending<std::string>> closed_waiters_;
    struct DatagramSend {
        std::vector<std::vector<std::byte>> payloads;
        std::size_t next = 0;  // the first not yet queued for sending
        Pending<Ok> pending;
    };
    std::deque<DatagramSend> datagram_send_waiters_;
    std::deque<Pending<Ok>> close_waiters_;

    std::map<std::int64_t, std::shared_ptr<Stream>> streams_;
    std::set<std::int64_t> serving_;  // streams with a read or writes waiting
    std::deque<std::int64_t> incoming_bi_;
    std::deque<std::int64_t> incoming_uni_;
    std::deque<std::int64_t> sendq_;  // streams with something to send, round robin
    std::vector<std::int64_t> closed_streams_;
    // Let go before their end arrived. `stop`: the peer is asked to stop sending it (or will be,
    // once its first frame comes); `taken`: the offset taken of it when the transport was told to
    // stop (what lies below it was handed over; the reorder buffer is not emptied after a stop);
    // `owes_credit`: the peer's credit for a new stream is given (or held back) for it.
    struct Unended {
        bool stop = true;
        std::optional<std::uint64_t> taken;
        bool owes_credit = true;
    };
    std::map<std::int64_t, Unended> unended_uni_;
    // When each is looked at again, and what it may still carry beyond what arrived of it
    // (by this side's own count, for a transport whose record cannot be read).
    struct UnendedDeadline {
        ngtcp2_tstamp at = 0;
        std::int64_t id = 0;
        std::uint64_t unseen = 0;
        // When it was let go (or asked to stop; for one let go before any frame of it came, when
        // its first frame came): its end not counted unended_wait() after, it is freed, or the
        // connection closed if it still holds data.
        ngtcp2_tstamp since = 0;
        bool opened = true;  // the transport had a record of it when last looked at
    };
    std::deque<UnendedDeadline> unended_deadlines_;
    // What those streams held at the last count, and what streams let go since added to it; and
    // whether packets have come in since (which may have added to it).
    std::uint64_t unended_held_ = 0;
    bool unended_rx_ = false;
    std::vector<std::int64_t> ended_uni_;  // of those, ended since: freed in progress()
    // Of those, let go before the transport had a record of them, and opened by it since: asked
    // to stop in progress().
    std::vector<std::int64_t> late_stops_;
    // Streams of the peer's let go and forgotten before any frame of them came, of which one has
    // come since: asked to stop in progress(), and waited for like any stream let go.
    std::vector<std::int64_t> late_opened_;
    std::int64_t next_remote_bidi_ = 0;  // set by role at creation
    std::int64_t next_remote_uni_ = 0;   // closed by ngtcp2, to forget once released
    std::deque<std::vector<std::byte>> datagrams_in_;
    std::size_t datagrams_in_bytes_ = 0;
    std::deque<std::vector<std::byte>> datagrams_out_;

    std::size_t rx_slot_bytes_ = rx_slot_size;
    std::vector<std::uint8_t> rx_slots_ = std::vector<std::uint8_t>(rx_batch * rx_slot_size);
    std::array<sockaddr_storage, rx_batch> rx_from_sa_{};
    std::vector<std::uint8_t> txbuf_;  // tx_batch slots
    std::array<std::size_t, tx_batch> tx_sizes_{};
    std::size_t tx_count_ = 0;  // packets written, not yet sent
    bool gso_ = true;           // the socket takes segmentation offload (until it refuses)

    mutable std::mutex info_mutex_;  // guards the snapshot fields below
    std::optional<std::string> end_text_;
    std::optional<CloseInfo> close_info_;
    std::string negotiated_alpn_;
    std::vector<std::uint16_t> client_schemes_;  // written by the TLS hook (server, strand)
    std::vector<std::uint16_t> client_schemes_snapshot_;
};

// The engine behind a public handle, for the layer's own parts and the test peers.
struct Access {
    static std::shared_ptr<Core> core(const Connection& c) { return c.core(); }
};

// What the public handles hold.
class ConnectionOwner {
public:
    explicit ConnectionOwner(std::shared_ptr<Core> core) : core_(std::move(core)) {}
    ~ConnectionOwner() { core_->post_implicit_close(); }
    ConnectionOwner(const ConnectionOwner&) = delete;
    ConnectionOwner& operator=(const ConnectionOwner&) = delete;
    const std::shared_ptr<Core>& core() const { return core_; }

private:
    std::shared_ptr<Core> core_;
};

class StreamHandle {
public:
    StreamHandle(std::shared_ptr<Core> c, std::int64_t stream_id) : core(std::move(c)), id(stream_id) {}
    std::shared_ptr<Core> core;
    std::int64_t id;
};

}  // namespace kestrin::quic::detail
