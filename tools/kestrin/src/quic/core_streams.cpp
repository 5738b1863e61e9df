#include "quic/core_internal.hpp"

#include "kestrin/log.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

// ngtcp2 before 0.13.1 never closes a unidirectional stream the peer opened: its close waits
// for an acknowledged FIN of our own, which a receive-only stream never sends (0.13.0 still
// does this; 0.13.1 fixed it). Each such stream stays allocated (about 230 bytes) until the
// connection ends, so a relay that sends a message on a stream of its own every so often grows
// the process without bound. The library's own close, which later versions call at that
// point, is reachable in its static archive (linked for this reason) though not in its headers.
#if NGTCP2_VERSION_NUM < 0x000d01
#define KESTRIN_NGTCP2_KEEPS_REMOTE_UNI 1
extern "C" {
struct ngtcp2_strm;
struct ngtcp2_rob;
ngtcp2_strm* ngtcp2_conn_find_stream(ngtcp2_conn* conn, std::int64_t stream_id);
int ngtcp2_conn_close_stream(ngtcp2_conn* conn, ngtcp2_strm* strm);
std::uint64_t ngtcp2_rob_first_gap_offset(ngtcp2_rob* rob);
int ngtcp2_rob_data_buffered(ngtcp2_rob* rob);
}

// Whether the end of such a stream has arrived is known only to the transport's own record of
// it, which a stream let go here (stopped) reports to nobody. The head of that record as ngtcp2
// 0.12.1 lays it out (lib/ngtcp2_strm.h), up to the fields read here; the stream id in it is
// checked against the one looked up before anything else is believed.
#if NGTCP2_VERSION_NUM != 0x000c01
#error "the layout of ngtcp2's stream record is known for 0.12.1 only: check lib/ngtcp2_strm.h"
#endif
namespace {
struct TransportStreamRecord {
    std::size_t pq_index;
    std::uint64_t cycle;
    void* frc_objalloc;
    struct {
        void* acked_offset;
        std::uint64_t cont_acked_offset;
        void* streamfrq;
        std::uint64_t offset;
        std::uint64_t max_offset;
        std::uint64_t last_max_stream_data_ts;
        std::size_t loss_count;
        std::int64_t last_lost_pkt_num;
    } tx;
    struct {
        void* rob;
        std::uint64_t cont_offset;
        std::uint64_t last_offset;
        std::uint64_t max_offset;
        std::uint64_t unsent_max_offset;
        std::uint64_t window;
    } rx;
    const void* mem;
    std::int64_t stream_id;
    void* stream_user_data;
    std::uint32_t flags;
};
constexpr std::uint32_t transport_shut_rd = 0x01;  // NGTCP2_STRM_FLAG_SHUT_RD: its final size arrived
// What arrives of a stream beyond a hole waits in its reorder buffer (rx.rob), in pieces of this
// many bytes, each covering an aligned range of the stream (lib/ngtcp2_strm.c, strm_rob_init).
// After a stop the transport gives the connection credit for those bytes back at once, and for
// any that arrive later, but keeps them until it frees the stream.
constexpr std::uint64_t transport_rob_chunk = 8 * 1024;
}  // namespace
#endif

namespace kestrin::quic::detail {

namespace {

bool is_bidi(std::int64_t id) { return (id & 0x2) == 0; }

// A wait as "2.5 s".
std::string seconds(ngtcp2_duration d) {
    char text[32];
    std::snprintf(text, sizeof text, "%.1f s", static_cast<double>(d) / static_cast<double>(NGTCP2_SECONDS));
    return text;
}
bool is_server_initiated(std::int64_t id) { return (id & 0x1) != 0; }

}  // namespace

Core::Stream& Core::stream_for(std::int64_t id) {
    auto& slot = streams_[id];
    if (!slot) {
        slot = std::make_shared<Stream>();
        slot->id = id;
        slot->bidi = is_bidi(id);
        slot->local = is_server_initiated(id) == is_server_;
        slot->has_rx = slot->bidi || !slot->local;
        slot->has_tx = slot->bidi || slot->local;
        slot->handed_out = slot->local;
        slot->rx_allowed = limits_.stream_window;  // every kind of stream starts with this window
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

Core::StreamCounts Core::stream_counts() {
    StreamCounts counts;
    counts.kept = streams_.size() + unended_uni_.size();
    if (conn_ == nullptr || ended_) return counts;
    // The first id of a kind is its remainder modulo 4; ngtcp2 answers "not found" for a stream
    // it has freed.
    for (const std::int64_t next : {next_remote_bidi_, next_remote_uni_}) {
        for (std::int64_t id = next % 4; id < next; id += 4) {
            if (ngtcp2_conn_set_stream_user_data(conn_, id, nullptr) == 0) ++counts.transport;
        }
    }
    return counts;
}

void Core::retire_remote_uni(const Stream& s, bool stop) {
#ifdef KESTRIN_NGTCP2_KEEPS_REMOTE_UNI
    // Frames still coming for a stream the transport has freed are dropped, counted nowhere:
    // the bytes the peer sent in them would be taken from the connection's flow-control window
    // for good. So a stream is freed at once only when its final size is known (the transport
    // has counted all of it, and given back what was not handed over).
    if (s.rx_fin || s.rx_reset) {
        free_transport_stream(s.id);
        credit_uni_stream();
        return;
    }
    // Let go before its end. Either its reader has all it wants and only the end is still to
    // come (a lost end is sent again like any lost data), or the peer was asked to stop
    // (STOP_SENDING) and answers with a reset, unless it had already seen its whole stream
    // acknowledged; then its end has come here, where the transport, told to stop, reports it
    // to nobody. Either way the transport counts what arrives meanwhile (after a stop it gives
    // the credit back itself; before one, the bytes it hands over are discarded and credited
    // here), for as long as it keeps the stream. So the stream is kept until the transport has
    // counted its end: looked at again every little while, and freed then.
    //
    // Some stacks neither end nor reset a stream they were asked to stop once all of it was
    // sent, and one whose end never comes would be kept for good: so the stream waits a bounded
    // time (unended_wait()), and is then freed, with no credit for bytes the transport never
    // counted. One that still holds data past a hole by then ends the connection instead (its
    // peer never sent again what was lost). What all such streams hold is counted after every
    // batch of packets read (check_unended_held()); past the connection window the connection
    // ends.
    const std::uint64_t unseen = s.rx_allowed > s.rx_received ? s.rx_allowed - s.rx_received : 0;
    const ngtcp2_tstamp now = now_ts();
    // A stream the peer opened by opening a later one, whose own frames are still on their way,
    // has no record in the transport yet, and a stop went nowhere: it is asked to stop once its
    // first frame comes (on_stream_open), and its wait counts from then.
    const bool opened = ended_ || ngtcp2_conn_find_stream(conn_, s.id) != nullptr;
    Unended u;
    u.stop = stop;
    if (stop && opened) u.taken = s.rx_received;
    unended_uni_.insert_or_assign(s.id, u);
    unended_deadlines_.push_back(UnendedDeadline{now + unended_settle(), s.id, unseen, now, opened});
    if (const auto kept = transport_unended(s.id)) unended_held_ += kept->held;
    // While many wait so, the peer gets credit for a new stream only as their ends come: a
    // peer that never ends what it was asked to stop cannot make them grow without bound.
    if (unended_uni_.size() > limits_.unended_uni_credited) {
        ++uni_credit_held_;
    } else {
        credit_uni_stream();
    }
#else
    (void)s;
    (void)stop;
    credit_uni_stream();
#endif
}

ngtcp2_tstamp Core::unended_settle() const {
    const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
    return std::max<ngtcp2_duration>(unended_settle_ptos * pto, to_ns(unended_settle_least));
}

ngtcp2_tstamp Core::unended_wait() const {
    const ngtcp2_duration pto = ngtcp2_conn_get_pto(conn_);
    return std::max<ngtcp2_duration>(unended_wait_ptos * pto, to_ns(limits_.unended_uni_wait));
}

// What a reorder buffer keeps lies in its pieces, each covering an aligned range of the stream;
// a piece is let go only once what is handed over has passed its end. Until a stop the
// transport hands over everything up to the first hole, so its pieces lie from the one holding
// the first hole to the one holding the last byte received. After a stop it no longer empties
// the buffer: data that fills a hole only moves the hole on, and the pieces stay; they lie from
// the one holding the offset taken at the stop on. The bytes counted are those ranges, whole
// pieces (a sparse buffer takes less; flow control, which counts up to the highest offset
// received, overstates it in the same way), or none when no piece is left.
std::optional<Core::TransportUnended> Core::transport_unended(std::int64_t id) {
#ifdef KESTRIN_NGTCP2_KEEPS_REMOTE_UNI
    if (ended_ || conn_ == nullptr) return TransportUnended{true, true, 0, false};
    // The transport frees such a stream only when told to (free_unended, which forgets it here
    // first): one it has no record of has had no frame yet (see on_stream_open).
    const ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn_, id);
    if (strm == nullptr) return TransportUnended{false, false, 0, false};
    TransportStreamRecord record;
    std::memcpy(&record, strm, sizeof record);
    if (record.stream_id != id) return std::nullopt;
    TransportUnended kept;
    kept.end_counted = (record.flags & transport_shut_rd) != 0;
    auto* rob = static_cast<ngtcp2_rob*>(record.rx.rob);
    if (rob != nullptr && ngtcp2_rob_data_buffered(rob) != 0) {
        const std::uint64_t last = record.rx.last_offset;
        const auto it = unended_uni_.find(id);
        const bool stopped = it != unended_uni_.end() && it->second.taken.has_value();
        const std::uint64_t from = std::min(stopped ? *it->second.taken : ngtcp2_rob_first_gap_offset(rob), last);
        const std::uint64_t low = from / transport_rob_chunk * transport_rob_chunk;
        const std::uint64_t high = (last + transport_rob_chunk - 1) / transport_rob_chunk * transport_rob_chunk;
        kept.held = high - low;
        kept.keeps_data = last > from;
    }
    return kept;
#else
    (void)id;
    return TransportUnended{true, true, 0, false};
#endif
}

std::optional<std::uint64_t> Core::transport_taken(std::int64_t id) {
#ifdef KESTRIN_NGTCP2_KEEPS_REMOTE_UNI
    if (ended_ || conn_ == nullptr) return std::nullopt;
    const ngtcp2_strm* strm = ngtcp2_conn_find_stream(conn_, id);
    if (strm == nullptr) return std::nullopt;
    TransportStreamRecord record;
    std::memcpy(&record, strm, sizeof record);
    if (record.stream_id != id) return std::nullopt;
    auto* rob = static_cast<ngtcp2_rob*>(record.rx.rob);
    if (rob == nullptr) return record.rx.cont_offset;
    return std::min(ngtcp2_rob_first_gap_offset(rob), record.rx.last_offset);
#else
    (void)id;
    return std::nullopt;
#endif
}

std::uint64_t Core::unended_held(std::vector<std::int64_t>* ended) {
    std::uint64_t held = 0;
    for (const auto& [id, u] : unended_uni_) {
        const auto kept = transport_unended(id);
        if (!kept) continue;  // freed once its wait is over, with its credit (free_settled_uni)
        if (kept->end_counted && ended != nullptr) {
            ended->push_back(id);
        } else {
            held += kept->held;
        }
    }
    return held;
}

std::uint64_t Core::unended_uni_held() { return unended_held(nullptr); }

// Worst case: the reorder buffers of streams let go before their end take up to the connection
// window, plus what one batch of packets read (drain_socket) adds before it is counted; each such
// stream keeps, besides, its record and its buffer's bookkeeping (some hundred bytes, up to
// `unended_uni_credited` + `max_streams_uni` of them), for at most unended_wait() and the settle
// interval after it. The count looks at every waiting stream once per batch of packets; a peer
// that ends its streams keeps few waiting (their ends free them here).
void Core::check_unended_held() {
    unended_rx_ = false;
    if (ended_) return;
    std::vector<std::int64_t> ended;
    const std::uint64_t held = unended_held(&ended);
    for (const std::int64_t id : ended) free_unended(id);  // counted, and credited, by the transport
    unended_held_ = held;
    if (held <= limits_.connection_window) return;
    std::string text = "the peer left " + std::to_string(unended_uni_.size());
    text += " streams unended after they were let go; what arrived of them beyond what was taken takes ";
    text += std::to_string(held) + " bytes, more than the connection window of ";
    text += std::to_string(limits_.connection_window) + " bytes";
    close_on_violation("streams left unended hold more than the connection window", std::move(text));
}

void Core::close_on_violation(const std::string& reason, std::string text) {
    ngtcp2_connection_close_error ce;
    ngtcp2_connection_close_error_default(&ce);
    ngtcp2_connection_close_error_set_transport_error(
        &ce, NGTCP2_PROTOCOL_VIOLATION, reinterpret_cast<const std::uint8_t*>(reason.data()), reason.size());  // NOLINT
    {
        std::lock_guard l(info_mutex_);
        close_info_ = CloseInfo{false, false, NGTCP2_PROTOCOL_VIOLATION, reason};
    }
    terminate(std::move(text), &ce);
}

bool Core::forget_sent_stream(std::int64_t id) {
    auto* s = find(id);
    if (s != nullptr && (s->tx_sent < s->tx_end || (s->fin_requested && !s->fin_sent))) return false;
    free_transport_stream(id);
    return true;
}

void Core::free_settled_uni(ngtcp2_tstamp now) {
    while (!unended_deadlines_.empty() && unended_deadlines_.front().at <= now) {
        const UnendedDeadline due = unended_deadlines_.front();
        unended_deadlines_.pop_front();
        const auto it = unended_uni_.find(due.id);
        if (it == unended_uni_.end()) continue;  // its end or reset was reported: freed then
        if (ended_) {
            unended_uni_.erase(it);
            continue;
        }
        const bool stop = it->second.stop;
        const std::optional<TransportUnended> kept = transport_unended(due.id);
        if (!kept) {
            // A record that cannot be read: freed with what the stream may still carry by this
            // side's own count given back, so that a late end costs nothing for good.
            free_unended(due.id);
            if (due.unseen != 0) credit_connection(due.unseen);
            continue;
        }
        if (kept->end_counted) {
            free_unended(due.id);  // counted, and its credit given back, by the transport
            continue;
        }
        if (kept->opened && !due.opened) {
            // Its first frame has come since, and it was asked to stop then: its wait starts now.
            unended_deadlines_.push_back(UnendedDeadline{now + unended_settle(), due.id, due.unseen, now, true});
            continue;
        }
        const ngtcp2_duration waited = now - due.since;
        if (waited < unended_wait()) {
            unended_deadlines_.push_back(
                UnendedDeadline{now + unended_settle(), due.id, due.unseen, due.since, kept->opened});
            continue;
        }
        const std::string stream = "stream " + std::to_string(due.id);
        if (kept->keeps_data) {
            if (stop) {
                close_on_violation("no RESET_STREAM for " + stream + " after STOP_SENDING",
                                   "the peer left " + stream + " unended " + seconds(waited) +
                                       " after being asked to stop sending it (neither reset nor ended), holding "
                                       "data past what it never sent again");
            } else {
                close_on_violation("lost data of " + stream + " never sent again",
                                   "the peer left " + stream + " unended " + seconds(waited) +
                                       " after its message was read, holding data past what it never sent again");
            }
            return;
        }
        // It holds nothing but its record: freed. Whatever of it comes later is dropped (and a
        // frame of one that never had any makes it wait afresh: on_stream_open).
        log::debug(log::target::quic, "QUIC: {} of the peer freed {} after it was {}, neither ended nor reset", stream,
                   seconds(waited),
                   !kept->opened ? "opened by a later stream (nothing of it came)"
                   : stop        ? "asked to stop"
                                 : "read");
        free_unended(due.id);
    }
}

void Core::free_unended(std::int64_t id) {
    const auto it = unended_uni_.find(id);
    if (it == unended_uni_.end()) return;  // its end reported twice (data, then a reset)
    const bool owes_credit = it->second.owes_credit;
    unended_uni_.erase(it);
    free_transport_stream(id);
    if (owes_credit && uni_credit_held_ > 0 && !ended_) {
        --uni_credit_held_;
        credit_uni_stream();
    }
}

void Core::wait_for_late_stream(std::int64_t id) {
    if (ended_ || unended_uni_.contains(id) || find(id) != nullptr) return;
    Unended u;
    u.owes_credit = false;  // its credit was given when it was first let go
    unended_uni_.emplace(id, u);
    stop_unended(id);
    const ngtcp2_tstamp now = now_ts();
    unended_deadlines_.push_back(UnendedDeadline{now + unended_settle(), id, 0, now, true});
}

void Core::stop_unended(std::int64_t id) {
    const auto it = unended_uni_.find(id);
    if (ended_ || it == unended_uni_.end() || it->second.taken) return;  // asked already
    const std::optional<std::uint64_t> taken = transport_taken(id);
    if (!taken) return;  // no record yet: asked once its first frame comes
    (void)ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    it->second.stop = true;
    it->second.taken = *taken;
}

void Core::free_transport_stream(std::int64_t id) {
#ifdef KESTRIN_NGTCP2_KEEPS_REMOTE_UNI
    if (ended_ || conn_ == nullptr) return;
    if (auto* strm = ngtcp2_conn_find_stream(conn_, id)) (void)ngtcp2_conn_close_stream(conn_, strm);
#else
    (void)id;
#endif
}

void Core::maybe_forget(std::int64_t id) {
    auto* s = find(id);
    if (s == nullptr) return;
    // A stream with a send side stays until ngtcp2 has closed it (it points into `tx` until
    // the data is acknowledged); a receive-only stream can go once it is released, whether
    // or not ngtcp2 has closed it yet: later frames for it are recognised and dropped.
    const bool done_by_transport = s->closed || ended_ || !s->has_tx;
    if (done_by_transport && s->rx_done() && s->tx_done() && s->handed_out && !s->read && s->writes.empty()) {
        serving_.erase(id);
        streams_.erase(id);
    }
}

void Core::release_recv(Stream& s, bool stop) {
    const std::int64_t id = s.id;
    const bool at_end = s.rx_fin && s.rx_buffered == 0;
    if (stop && !ended_ && !s.closed && !at_end && !s.rx_reset && !s.rx_stopped) {
        (void)ngtcp2_conn_shutdown_stream_read(conn_, id, 0);
    }
    s.rx_released = true;
    s.handed_out = true;
    discard_rx(s);
    // Credit for a new stream from the peer only as streams are let go.
    if (!ended_ && !s.local) {
        if (!s.bidi) {
            retire_remote_uni(s, stop || s.rx_stopped);
        } else if (s.tx_done()) {
            ngtcp2_conn_extend_max_streams_bidi(conn_, 1);
            credit_due_ = true;
        }
    }
    maybe_forget(id);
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
    if (!s.closed && !s.rx_fin) credit_stream(s, n);
    credit_connection(n);
}

void Core::discard_rx(Stream& s) {
    const std::size_t n = s.rx_buffered;
    s.rx.clear();
    s.rx_front = 0;
    s.rx_buffered = 0;
    // Buffered bytes were counted against the connection's window: give that back.
    if (n != 0 && !ended_) credit_connection(n);
}

// The transport announces connection and stream credit once more than half of the window has
// come back since its last announcement (and then in whatever packet it writes next); these
// keep the same count, so that the packet is written at once rather than after the wait for
// more packets to acknowledge.
void Core::credit_connection(std::uint64_t n) {
    ngtcp2_conn_extend_max_offset(conn_, n);
    connection_credit_ += n;
    if (2 * connection_credit_ > limits_.connection_window) {
        connection_credit_ = 0;
        credit_due_ = true;
    }
}

void Core::credit_stream(Stream& s, std::uint64_t n) {
    (void)ngtcp2_conn_extend_max_stream_offset(conn_, s.id, n);
    s.rx_allowed += n;
    s.rx_credit += n;
    if (2 * s.rx_credit > limits_.stream_window) {
        s.rx_credit = 0;
        credit_due_ = true;
    }
}

// The transport announces stream credit in every packet it writes while it has some: it is
// handed over a step at a time, and then written at once.
void Core::credit_uni_stream() {
    // Never more than half the limit at a time, so that a small limit still gets its credit.
    const std::uint64_t step =
        std::max<std::uint64_t>(1, std::min<std::uint64_t>(limits_.uni_credit_step, limits_.max_streams_uni / 2));
    if (++uni_credit_owed_ < step) return;
    ngtcp2_conn_extend_max_streams_uni(conn_, uni_credit_owed_);
    uni_credit_owed_ = 0;
    credit_due_ = true;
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
        outcome =
            r.exact ? Result<std::size_t>(make_error("stream finished early")) : Result<std::size_t>(std::size_t{0});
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

IncomingUni Core::take_incoming(Stream& s) {
    IncomingUni in;
    if (s.rx.size() == 1 && s.rx_front == 0) {
        in.head = std::move(s.rx.front());  // the usual case: the whole message came in one frame
        s.rx.clear();
    } else {
        in.head.reserve(s.rx_buffered);
        for (const auto& chunk : s.rx) {
            const std::size_t skip = in.head.empty() ? s.rx_front : 0;
            in.head.insert(in.head.end(), chunk.begin() + static_cast<std::ptrdiff_t>(skip), chunk.end());
        }
        s.rx.clear();
    }
    s.rx_front = 0;
    consume(s, in.head.size());
    in.whole = s.rx_fin && !s.rx_reset;
    if (in.whole) {
        release_recv(s);  // forgets `s`
    } else {
        in.rest = RecvStream(std::make_shared<StreamHandle>(shared_from_this(), s.id));
    }
    return in;
}

void Core::hand_out_incoming() {
    while (!accept_uni_waiters_.empty() && !incoming_uni_.empty()) {
        const auto id = incoming_uni_.front();
        incoming_uni_.pop_front();
        if (auto* s = find(id)) s->handed_out = true;
        auto p = std::move(accept_uni_waiters_.front());
        accept_uni_waiters_.pop_front();
        complete(p, Result<RecvStream>(RecvStream(std::make_shared<StreamHandle>(shared_from_this(), id))));
    }
    while (!accept_uni_batch_waiters_.empty() && !incoming_uni_.empty()) {
        std::vector<IncomingUni> batch;
        batch.reserve(incoming_uni_.size());
        while (!incoming_uni_.empty()) {
            const auto id = incoming_uni_.front();
            incoming_uni_.pop_front();
            auto* s = find(id);
            if (s == nullptr) continue;
            s->handed_out = true;
            batch.push_back(take_incoming(*s));
        }
        auto p = std::move(accept_uni_batch_waiters_.front());
        accept_uni_batch_waiters_.pop_front();
        complete(p, Result<std::vector<IncomingUni>>(std::move(batch)));
    }
    while (!accept_bi_waiters_.empty() && !incoming_bi_.empty()) {
        const auto id = incoming_bi_.front();
        incoming_bi_.pop_front();
        if (auto* s = find(id)) s->handed_out = true;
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
    // Only streams with a read or writes waiting: a connection may hold thousands of streams
    // nobody has asked about yet.
    for (auto it = serving_.begin(); it != serving_.end();) {
        auto keep = stream_ptr(*it);  // serving may forget the stream
        if (keep) serve_stream(*keep);
        if (!keep || (!keep->read && keep->writes.empty())) {
            it = serving_.erase(it);
        } else {
            ++it;
        }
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
        if (rv == NGTCP2_ERR_STREAM_ID_BLOCKED) {
            if (!uni_credit_waiting_) ++uni_credit_waits_;
            uni_credit_waiting_ = true;
            break;
        }
        uni_credit_waiting_ = false;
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

void Core::progress(bool after_receive) {
    if (!started_) return;
    for (const auto id : ended_uni_) free_unended(id);
    ended_uni_.clear();
    for (const auto id : late_stops_) stop_unended(id);
    late_stops_.clear();
    for (const auto id : late_opened_) wait_for_late_stream(id);
    late_opened_.clear();
    if (unended_uni_.empty()) {
        unended_held_ = 0;
        unended_rx_ = false;
    } else if (unended_rx_ || unended_held_ > limits_.connection_window) {
        check_unended_held();
    }
    if (!unended_deadlines_.empty()) free_settled_uni(now_ts());
    for (const auto id : closed_streams_) maybe_forget(id);
    closed_streams_.clear();
    serve();
    if (ended_ || flush_scheduled_) return;
    // Packets that only need acknowledging wait for more (the timer writes once `ack_wait` is
    // over); a handshake in progress, enough packets, credit to announce, or anything of ours to
    // send writes now.
    const bool may_wait = after_receive && established_ && rx_unanswered_ < ack_threshold_ && sendq_.empty() &&
                          datagrams_out_.empty() && !credit_due_ && !ngtcp2_conn_is_in_closing_period(conn_) &&
                          !ngtcp2_conn_is_in_draining_period(conn_);
    if (may_wait) {
        arm_timer();
        return;
    }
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

}  // namespace kestrin::quic::detail
