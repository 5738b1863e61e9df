#include "kestrin/quic_client.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <span>

#include <fmt/format.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/quic_auth.hpp"
#include "kestrin/relay.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/text.hpp"

namespace kestrin::quic_client {

namespace asio = boost::asio;

namespace {

constexpr std::string_view target = log::target::quic_client;
constexpr std::uint32_t max_stream_payload = 1'000'000;

std::string subscribe_line(std::string_view action, std::string_view symbol) {
    json::Writer w;
    w.begin_object().member("action", action).member("symbol", symbol).end_object();
    return w.take() + "\n";
}

// What the authentication and the subscribe lines came to: the control stream, or the error.
struct Subscribed {
    std::optional<std::string> error;
    std::optional<quic::BiStream> control;
};

// Authenticates on a new control stream and writes the subscribe lines; the outcome goes to
// `done`. Holds its own handle of the connection: closing the connection ends it at once.
rt::awaitable<void> authenticate_and_subscribe(quic::Connection conn, std::optional<std::string> api_key,
                                               std::string symbol, bool luld, rt::Sender<Subscribed> done) {
    Subscribed out;
    const std::string_view refused = "QUIC auth failed: ";
    auto control = co_await quic::authenticate_quic(conn, api_key, refused);
    if (!control) {
        out.error = control.error();
        (void)done.try_send(std::move(out));
        co_return;
    }
    const std::string subscribe = subscribe_line("subscribe", symbol);
    const asio::const_buffer subscribe_buffer = asio::buffer(subscribe);
    auto sent = co_await control->send.write_all(subscribe_buffer);
    if (sent && luld) {
        const std::string bands = subscribe_line("subscribe_luld", symbol);
        const asio::const_buffer bands_buffer = asio::buffer(bands);
        sent = co_await control->send.write_all(bands_buffer);
    }
    if (!sent) {
        out.error = sent.error();
    } else {
        out.control = std::move(*control);
    }
    (void)done.try_send(std::move(out));
}

// How one relay stream went: done with (its message handled, or given up on: refused for its
// size, ended early, failed or stalled); or the session is over.
enum class StreamOutcome { Done, ReceiverGone, Stop };
enum class ReadOutcome { Done, Failed, TimedOut, Stop };

class Session {
public:
    Session(const std::string& symbol, const std::optional<std::string>& api_key, rt::ShutdownReceiver& shutdown,
            feed::FeedSenders& senders, feed::LinkNotice& notice, const Options& options)
        : symbol_(symbol),
          api_key_(api_key),
          shutdown_(shutdown),
          senders_(senders),
          notice_(notice),
          options_(options) {}

    // One connection: success for a stop or a receiver gone, else the error that ended it.
    rt::awaitable<Status> run(const std::string& url, bool luld) {
        auto ex = co_await asio::this_coro::executor;
        std::string looked_up_url = url;
        quic::Resolver resolver = options_.resolver;
        auto looked_up = co_await quic::look_up_server(std::move(looked_up_url), std::move(resolver),
                                                       options_.resolve_limit, shutdown_);
        if (!looked_up) co_return Ok{};  // the stop (or any change of its signal, as while connecting)
        auto& server = *looked_up;
        if (!server) co_return Error{server.error()};
        auto connecting =
            quic::connect_quic(ex, server->address, server->server_name, quic::relay_alpn, options_.connect);
        if (!connecting) co_return Error{connecting.error()};

        // The stop request is looked at first; on it the attempt is abandoned.
        auto got =
            co_await rt::select(shutdown_.async_changed(asio::deferred), connecting->async_established(asio::deferred));
        if (got.ok<0>()) co_return Ok{};
        if (!got.ok<1>()) co_return Error{got.error<1>().message()};
        auto& established = got.value<1>();
        if (!established) co_return Error{established.error()};
        quic::Connection conn = std::move(*established);
        log::info(target, "L2 QUIC: connected to {}", quic::format_address(server->address));

        // Authentication and subscription run beside a time limit and the stop request: a relay
        // that keeps the connection alive but never answers cannot hold the task.
        auto [done_tx, done_rx] = rt::channel<Subscribed>(ex, 1);
        std::optional<std::string> key = api_key_;
        std::string symbol = symbol_;
        rt::spawn(ex, authenticate_and_subscribe(conn, std::move(key), std::move(symbol), luld, std::move(done_tx)),
                  "quic relay authentication");
        asio::steady_timer limit(ex, options_.auth_limit);
        std::optional<quic::BiStream> control;
        while (!control) {
            auto waited = co_await rt::select(shutdown_.async_changed(asio::deferred),
                                              done_rx.async_recv(asio::deferred), limit.async_wait(asio::deferred));
            if (waited.ok<0>() && rt::stop_requested(shutdown_)) {
                auto stopped = co_await shut_down(conn);
                co_return stopped;
            }
            if (waited.ok<1>()) {
                auto& done = waited.value<1>();
                if (!done) co_return make_error("QUIC auth failed: the exchange ended without an outcome");
                if (done->error) co_return make_error(std::move(*done->error));
                control = std::move(done->control);
                continue;
            }
            if (waited.ok<2>()) {
                conn.close_now(0, "");  // released like any other end; the exchange fails with it
                co_return make_error(
                    fmt::format("QUIC auth timed out: no answer within {} ms", options_.auth_limit.count()));
            }
        }
        log::info(target, "L2 QUIC: authenticated and subscribed to {}{}", text::escape_for_log(symbol_),
                  luld ? " (with LULD)" : "");
        co_await notice_.live();

        // The control stream stays open, unread, for as long as the connection.
        auto ended = co_await receive(conn);
        co_return ended;
    }

private:
    // Relay or transport text as it may appear in a log line: without the key in any form.
    std::string shown(std::string_view text) const { return text::for_log(text, api_key_.value_or(std::string())); }

    rt::awaitable<Status> shut_down(quic::Connection& conn) {
        log::info(target, "L2 QUIC: shutdown signal for {}", text::escape_for_log(symbol_));
        co_await conn.close(quic::shutdown_code, quic::shutdown_reason);
        co_return Ok{};
    }

    // Datagrams the connection dropped (its queue of unread ones was full) are a loss the log
    // must show: the first at once, then at most one line per interval; at the end of the
    // connection (`final`) whatever is left unreported.
    void report_drops(const quic::Connection& conn, bool final) {
        const std::uint64_t dropped = conn.datagrams_dropped();
        if (dropped == drops_reported_) return;
        const auto now = std::chrono::steady_clock::now();
        if (!final && drops_reported_ != 0 && now - last_drop_report_ < options_.drop_report_interval) return;
        log::warn(target, "L2 QUIC: {} datagrams dropped for {} (receive queue full), {} on this connection",
                  dropped - drops_reported_, text::escape_for_log(symbol_), dropped);
        drops_reported_ = dropped;
        last_drop_report_ = now;
    }

    rt::awaitable<Status> receive(quic::Connection& conn) {
        auto ended = co_await receive_loop(conn);
        report_drops(conn, true);
        path_.report_open_gaps(report_gap);  // gaps still held for a late stream message
        co_return ended;
    }

    rt::awaitable<Status> receive_loop(quic::Connection& conn) {
        asio::steady_timer gap_timer(co_await asio::this_coro::executor);
        for (;;) {
            // Lossless wait on all three, and on the gap timer while a gap is held; the results
            // are looked at in this order, so the stop wins over a datagram and a datagram over
            // a stream when several are ready. Datagrams come as a batch (all that arrived since
            // the last wait), and so do streams (with what has arrived of each), handled in order
            // with a look at the stop request before each.
            auto got = co_await wait(conn, gap_timer);
            if (got.ok<0>() && rt::stop_requested(shutdown_)) {
                auto stopped = co_await shut_down(conn);
                co_return stopped;
            }
            if (got.ok<1>()) {
                auto& datagrams = got.value<1>();
                if (!datagrams) {
                    log::error(target, "QUIC datagram read error: {}", shown(datagrams.error()));
                    co_return make_error("QUIC datagram read error: " + datagrams.error());
                }
                for (const auto& datagram : *datagrams) {
                    if (rt::stop_requested(shutdown_)) {
                        auto stopped = co_await shut_down(conn);
                        co_return stopped;
                    }
                    const std::span<const std::byte> bytes(datagram);
                    const feed::RelayPath::Step step = start_message(bytes, false);
                    if (step == feed::RelayPath::Step::ReceiverGone) co_return Ok{};
                    if (step == feed::RelayPath::Step::Wait) {
                        const bool gone = co_await path_.finish();
                        if (gone) co_return Ok{};
                    }
                }
                report_drops(conn, false);
            }
            if (got.ok<2>()) {
                auto& streams = got.value<2>();
                if (!streams) {
                    log::error(target, "QUIC uni stream accept error: {}", shown(streams.error()));
                    co_return make_error("QUIC uni stream accept error: " + streams.error());
                }
                for (auto& stream : *streams) {
                    if (rt::stop_requested(shutdown_)) {
                        auto stopped = co_await shut_down(conn);
                        co_return stopped;
                    }
                    // The common case, a message that arrived whole, needs no wait but the
                    // feed's; the rest of a stream is read as it comes.
                    const Arrived arrived = look_at(stream);
                    StreamOutcome outcome = StreamOutcome::Done;
                    if (arrived.kind == Arrived::Kind::Message) {
                        const feed::RelayPath::Step step = start_message(arrived.message, true);
                        if (step == feed::RelayPath::Step::ReceiverGone) co_return Ok{};
                        if (step == feed::RelayPath::Step::Wait) {
                            const bool gone = co_await path_.finish();
                            if (gone) co_return Ok{};
                        }
                    } else if (arrived.kind == Arrived::Kind::ReadOn) {
                        outcome = co_await handle_stream(stream);
                    }
                    // Released here (a whole stream already is), and the relay asked to stop
                    // sending it (STOP_SENDING): nothing more of it is wanted. A relay may never
                    // end a stream once its message is out; one not asked to stop would wait
                    // for an end that never comes, and with thousands so waiting the relay gets
                    // no credit for new streams. A stack that leaves a stopped stream unended
                    // costs only the stream's record until the engine's bounded wait frees it.
                    stream.rest = quic::RecvStream();
                    if (outcome == StreamOutcome::Stop) {
                        auto stopped = co_await shut_down(conn);
                        co_return stopped;
                    }
                    if (outcome == StreamOutcome::ReceiverGone) co_return Ok{};
                }
            }
            if (got.ok<3>()) path_.tell_due_gaps(report_gap);  // held gaps fall due with no message
        }
    }

    // What the receive loop waits for: the stop, a batch of datagrams, a batch of streams and,
    // while a gap is held, the gap timer, which fires when the first one falls due. The timer is
    // moved only when that time changes (a gap opens, is filled or is told), never for each
    // message, and is not waited on while no gap is held: its branch is then never ready.
    using Woken =
        rt::Selected<bool, Result<std::vector<std::vector<std::byte>>>, Result<std::vector<quic::IncomingUni>>, void>;

    rt::awaitable<Woken> wait(quic::Connection& conn, asio::steady_timer& gap_timer) {
        const auto due = path_.next_gap_due();
        if (due) {
            if (due != gap_timer_at_) {
                gap_timer.expires_at(*due);
                gap_timer_at_ = due;
            }
            auto got = co_await rt::select(
                shutdown_.async_changed(asio::deferred), conn.async_read_datagrams(asio::deferred),
                conn.async_accept_uni_streams(asio::deferred), gap_timer.async_wait(asio::deferred));
            co_return got;
        }
        auto got =
            co_await rt::select(shutdown_.async_changed(asio::deferred), conn.async_read_datagrams(asio::deferred),
                                conn.async_accept_uni_streams(asio::deferred));
        // The same outcome, with a timer branch that never completed (listed last in the order
        // of completion, the others in their own order after the first).
        const std::size_t first = got.completed_first();
        co_return Woken(
            {first, first == 0 ? 1u : 0u, first == 2 ? 1u : 2u, 3}, rt::Branch<bool>{got.error<0>(), got.value<0>()},
            rt::Branch<Result<std::vector<std::vector<std::byte>>>>{got.error<1>(), std::move(got.value<1>())},
            rt::Branch<Result<std::vector<quic::IncomingUni>>>{got.error<2>(), std::move(got.value<2>())},
            rt::Branch<void>{asio::error::operation_aborted});
    }

    // Decode, sequence check, dispatch. True when a receiver is gone.
    rt::awaitable<bool> handle(std::span<const std::byte> bytes, bool from_stream) {
        const feed::RelayPath::Step step = start_message(bytes, from_stream);
        if (step != feed::RelayPath::Step::Wait) co_return step == feed::RelayPath::Step::ReceiverGone;
        const bool gone = co_await path_.finish();
        co_return gone;
    }

    // The same without a coroutine as far as the message's records can go at once (the common
    // case); Wait leaves the rest to path_.finish().
    feed::RelayPath::Step start_message(std::span<const std::byte> bytes, bool from_stream) {
        return path_.start(
            bytes,
            [this, from_stream](std::string_view error) {
                const auto text = shown(error);
                if (from_stream) log::debug(target, "Failed to decode QUIC stream payload: {}", text);
                else log::debug(target, "Failed to decode QUIC datagram: {}", text);
            },
            report_gap, from_stream);
    }

    static void report_gap(const feed::SeqGap& gap) {
        log::warn(target, "L2 QUIC seq gap: {} messages missed (last={}, got={})", gap.missed, gap.last, gap.got);
    }

    // Reads exactly buffer.size() bytes. Each wait is bounded by the silence limit, which every
    // arriving piece starts anew (a slow but steady stream is not cut off); the stop request is
    // watched too. A read given up on has taken nothing: a pending read completes only with data.
    rt::awaitable<ReadOutcome> read_bounded(quic::RecvStream& stream, asio::mutable_buffer buffer,
                                            asio::steady_timer& silence) {
        std::size_t filled = 0;
        while (filled < buffer.size()) {
            silence.expires_after(options_.stream_read_limit);
            const asio::mutable_buffer rest = buffer + filled;
            auto got = co_await rt::select(stream.async_read_some(rest, asio::deferred),
                                           silence.async_wait(asio::deferred), shutdown_.async_changed(asio::deferred));
            // A change seen here is consumed: act on it now rather than at the next wait.
            if (got.ok<2>() && rt::stop_requested(shutdown_)) co_return ReadOutcome::Stop;
            if (got.ok<0>()) {
                const auto& read = got.value<0>();
                if (!read || *read == 0) co_return ReadOutcome::Failed;  // failed, or ended early
                filled += *read;
                continue;
            }
            if (got.ok<2>()) continue;  // the signal changed without saying stop
            if (got.ok<1>()) co_return ReadOutcome::TimedOut;
        }
        co_return ReadOutcome::Done;
    }

    static std::uint32_t length_of(std::span<const std::byte, 4> prefix) {
        return std::to_integer<std::uint32_t>(prefix[0]) << 24 | std::to_integer<std::uint32_t>(prefix[1]) << 16 |
               std::to_integer<std::uint32_t>(prefix[2]) << 8 | std::to_integer<std::uint32_t>(prefix[3]);
    }

    // What the bytes that had arrived of a relay stream when it was handed over tell.
    struct Arrived {
        enum class Kind { Message, Dropped, ReadOn } kind;
        std::span<const std::byte> message;  // Message: the whole of it
    };

    // One relay message: a 4-byte big-endian length, then that many bytes; anything after it is
    // not read. A stream that ended before its message did, or that announces too much, is
    // dropped.
    Arrived look_at(const quic::IncomingUni& stream) const {
        const std::span<const std::byte> head(stream.head);
        if (head.size() < 4) return {stream.whole ? Arrived::Kind::Dropped : Arrived::Kind::ReadOn, {}};
        const std::uint32_t length = length_of(head.first<4>());
        if (length > max_stream_payload) {
            log::warn(target, "QUIC reliable stream payload too large: {} bytes", length);
            return {Arrived::Kind::Dropped, {}};
        }
        if (head.size() - 4 >= length) return {Arrived::Kind::Message, head.subspan(4, length)};
        return {stream.whole ? Arrived::Kind::Dropped : Arrived::Kind::ReadOn, {}};
    }

    // The relay message of a stream whose head did not hold all of it: the rest is read as it
    // comes (see look_at).
    rt::awaitable<StreamOutcome> handle_stream(quic::IncomingUni& stream) {
        asio::steady_timer silence(co_await asio::this_coro::executor);
        const std::span<const std::byte> head(stream.head);
        std::array<std::byte, 4> prefix{};
        const std::size_t prefix_known = std::min<std::size_t>(head.size(), prefix.size());
        std::copy_n(head.begin(), prefix_known, prefix.begin());
        if (prefix_known < prefix.size()) {
            const asio::mutable_buffer prefix_buffer = asio::buffer(prefix) + prefix_known;
            const ReadOutcome got_prefix = co_await read_bounded(stream.rest, prefix_buffer, silence);
            if (got_prefix != ReadOutcome::Done) co_return after_failed_read(got_prefix);
        }
        const std::uint32_t length = length_of(prefix);
        if (length > max_stream_payload) {
            log::warn(target, "QUIC reliable stream payload too large: {} bytes", length);
            co_return StreamOutcome::Done;
        }
        std::vector<std::byte> payload(length);  // checked above, before anything is allocated
        const std::size_t payload_known = std::min<std::size_t>(head.size() - prefix_known, length);
        std::copy_n(head.begin() + static_cast<std::ptrdiff_t>(prefix_known), payload_known, payload.begin());
        if (payload_known < length) {
            const asio::mutable_buffer payload_buffer = asio::buffer(payload) + payload_known;
            const ReadOutcome got = co_await read_bounded(stream.rest, payload_buffer, silence);
            if (got != ReadOutcome::Done) co_return after_failed_read(got);
        }
        const std::span<const std::byte> bytes(payload);
        const bool gone = co_await handle(bytes, true);
        co_return gone ? StreamOutcome::ReceiverGone : StreamOutcome::Done;
    }

    StreamOutcome after_failed_read(ReadOutcome outcome) const {
        if (outcome == ReadOutcome::Stop) return StreamOutcome::Stop;
        if (outcome == ReadOutcome::TimedOut) {
            log::warn(target, "QUIC reliable stream stalled: released after {} ms", options_.stream_read_limit.count());
        }
        return StreamOutcome::Done;  // an early end or a failed read is dropped silently
    }

    const std::string& symbol_;
    const std::optional<std::string>& api_key_;
    rt::ShutdownReceiver& shutdown_;
    feed::FeedSenders& senders_;
    feed::LinkNotice& notice_;
    const Options& options_;
    // One per connection, like the session. A gap may wait for the relay's streams as long as
    // the client waits on a stalled stream.
    feed::RelayPath path_{senders_, &notice_, options_.gap_hold, options_.stream_read_limit};
    std::optional<std::chrono::steady_clock::time_point> gap_timer_at_;  // when the gap timer runs out
    std::uint64_t drops_reported_ = 0;
    std::chrono::steady_clock::time_point last_drop_report_{};
};

}  // namespace

rt::awaitable<void> run_quic_client(std::string quic_url, std::string symbol, std::optional<std::string> api_key,
                                    bool luld, feed::FeedSenders senders, rt::ShutdownReceiver shutdown,
                                    Options options) {
    feed::LinkNotice notice(senders.status);
    for (;;) {
        if (shutdown.borrow()) {
            log::info(target, "L2 QUIC task: shutdown before connect for {}", text::escape_for_log(symbol));
            co_return;
        }
        Status result = Ok{};
        {
            Session session(symbol, api_key, shutdown, senders, notice, options);
            result = co_await session.run(quic_url, luld);
        }  // the connection, its streams and its socket are released here
        if (result) {
            log::info(target, "L2 QUIC: clean disconnect for {}", text::escape_for_log(symbol));
        } else {
            log::warn(target, "L2 QUIC connection error for {}: {}", text::escape_for_log(symbol),
                      text::for_log(result.error(), api_key.value_or(std::string())));
        }
        if (shutdown.borrow()) co_return;
        log::info(target, "L2 QUIC disconnected for {}, reconnecting in 3s...", text::escape_for_log(symbol));
        co_await notice.down();
        const std::chrono::steady_clock::duration pause = options.reconnect_pause;
        const bool stop = co_await feed::reconnect_pause(shutdown, pause);
        if (stop) co_return;  // any change of the signal, or its sender gone, ends the task
    }
}

}  // namespace kestrin::quic_client
