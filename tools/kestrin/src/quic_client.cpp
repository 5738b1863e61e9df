#include "kestrin/quic_client.hpp"

#include <array>
#include <cstdint>

#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/relay.hpp"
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

// How one relay stream went.
enum class StreamOutcome { Handled, ReceiverGone, Stop };
enum class ReadOutcome { Done, Failed, TimedOut, Stop };

class Session {
public:
    Session(const std::string& symbol, const std::optional<std::string>& api_key, rt::ShutdownReceiver& shutdown,
            feed::FeedSenders& senders, const Options& options)
        : symbol_(symbol), api_key_(api_key), shutdown_(shutdown), senders_(senders), options_(options) {}

    // One connection: success for a stop or a receiver gone, else the error that ended it.
    rt::awaitable<Status> run(const std::string& url, bool luld) {
        auto ex = co_await asio::this_coro::executor;
        auto server = co_await quic::parse_quic_url(url, options_.resolver);
        if (!server) co_return Error{server.error()};
        auto connecting = quic::connect_quic(ex, server->address, server->server_name, quic::relay_alpn,
                                             options_.connect);
        if (!connecting) co_return Error{connecting.error()};

        // The stop request is looked at first; on it the attempt is abandoned.
        auto [order, sig_ec, sig_changed, conn_ec, established] = co_await rt::select(
            shutdown_.async_changed(asio::deferred), connecting->async_established(asio::deferred));
        (void)order;
        (void)sig_changed;
        if (!sig_ec) co_return Ok{};
        if (conn_ec) co_return Error{conn_ec.message()};
        if (!established) co_return Error{established.error()};
        quic::Connection conn = std::move(*established);
        log::info(target, "L2 QUIC: connected to {}", quic::format_address(server->address));

        auto control = co_await quic::authenticate_quic(conn, api_key_, "QUIC auth failed: ");
        if (!control) co_return Error{control.error()};
        const std::string subscribe = subscribe_line("subscribe", symbol_);
        auto sent = co_await control->send.write_all(asio::buffer(subscribe));
        if (!sent) co_return Error{sent.error()};
        if (luld) {
            const std::string bands = subscribe_line("subscribe_luld", symbol_);
            auto sent_bands = co_await control->send.write_all(asio::buffer(bands));
            if (!sent_bands) co_return Error{sent_bands.error()};
        }
        log::info(target, "L2 QUIC: authenticated and subscribed to {}{}", symbol_, luld ? " (with LULD)" : "");
        last_seq_ = 0;

        // The control stream stays open, unread, for as long as the connection.
        auto ended = co_await receive(conn);
        co_return ended;
    }

private:
    bool stop_now(bool sender_alive) const { return !sender_alive || shutdown_.borrow(); }

    rt::awaitable<Status> shut_down(quic::Connection& conn) {
        log::info(target, "L2 QUIC: shutdown signal for {}", symbol_);
        co_await conn.close(quic::shutdown_code, quic::shutdown_reason);
        co_return Ok{};
    }

    rt::awaitable<Status> receive(quic::Connection& conn) {
        for (;;) {
            // Lossless wait on all three; the results are looked at in this order, so the stop
            // wins over a datagram and a datagram over a stream when several are ready.
            auto [order, sig_ec, sig_alive, dg_ec, datagram, uni_ec, stream] =
                co_await rt::select(shutdown_.async_changed(asio::deferred), conn.async_read_datagram(asio::deferred),
                                    conn.async_accept_uni(asio::deferred));
            (void)order;
            if (!sig_ec && stop_now(sig_alive)) {
                auto stopped = co_await shut_down(conn);
                co_return stopped;
            }
            if (!dg_ec) {
                if (!datagram) {
                    const auto text = text::escape_for_log(datagram.error());
                    log::error(target, "QUIC datagram read error: {}", text);
                    co_return make_error("QUIC datagram read error: " + datagram.error());
                }
                const bool gone = co_await handle(*datagram, false);
                if (gone) co_return Ok{};
            }
            if (!uni_ec) {
                if (!stream) {
                    const auto text = text::escape_for_log(stream.error());
                    log::error(target, "QUIC uni stream accept error: {}", text);
                    co_return make_error("QUIC uni stream accept error: " + stream.error());
                }
                const StreamOutcome outcome = co_await handle_stream(std::move(*stream));
                if (outcome == StreamOutcome::Stop) {
                    auto stopped = co_await shut_down(conn);
                    co_return stopped;
                }
                if (outcome == StreamOutcome::ReceiverGone) co_return Ok{};
            }
        }
    }

    // Decode, sequence check, dispatch. True when a receiver is gone.
    rt::awaitable<bool> handle(std::span<const std::byte> bytes, bool from_stream) {
        auto envelope = relay::decode_envelope(bytes);
        if (!envelope) {
            const auto text = text::escape_for_log(envelope.error());
            if (from_stream) log::debug(target, "Failed to decode QUIC stream payload: {}", text);
            else log::debug(target, "Failed to decode QUIC datagram: {}", text);
            co_return false;
        }
        feed::check_seq(envelope->seq, last_seq_, feed::SeqSource::Quic);
        const bool gone = co_await feed::dispatch_message(std::move(envelope->message), senders_);
        co_return gone;
    }

    // Reads exactly buffer.size() bytes, bounded by `deadline` and watching the stop request.
    rt::awaitable<ReadOutcome> read_bounded(quic::RecvStream& stream, asio::mutable_buffer buffer,
                                            asio::steady_timer& deadline) {
        auto [order, read_ec, read, timer_ec, sig_ec, sig_alive] =
            co_await rt::select(stream.async_read_exact(buffer, asio::deferred), deadline.async_wait(asio::deferred),
                                shutdown_.async_changed(asio::deferred));
        (void)order;
        (void)timer_ec;
        // A change seen here is consumed: act on it now rather than at the next wait.
        if (!sig_ec && stop_now(sig_alive)) co_return ReadOutcome::Stop;
        if (!read_ec) co_return read ? ReadOutcome::Done : ReadOutcome::Failed;
        if (!sig_ec) co_return ReadOutcome::Failed;  // the signal changed without saying stop
        co_return ReadOutcome::TimedOut;
    }

    // One relay message: a 4-byte big-endian length, then that many bytes. Anything after it is
    // not read; the stream is released when this returns.
    rt::awaitable<StreamOutcome> handle_stream(quic::RecvStream stream) {
        asio::steady_timer deadline(co_await asio::this_coro::executor, options_.stream_read_limit);
        std::array<std::byte, 4> prefix{};
        const ReadOutcome got_prefix = co_await read_bounded(stream, asio::buffer(prefix), deadline);
        if (got_prefix != ReadOutcome::Done) co_return after_failed_read(got_prefix);
        const std::uint32_t length = std::to_integer<std::uint32_t>(prefix[0]) << 24 |
                                     std::to_integer<std::uint32_t>(prefix[1]) << 16 |
                                     std::to_integer<std::uint32_t>(prefix[2]) << 8 |
                                     std::to_integer<std::uint32_t>(prefix[3]);
        if (length > max_stream_payload) {
            log::warn(target, "QUIC reliable stream payload too large: {} bytes", length);
            co_return StreamOutcome::Handled;
        }
        std::vector<std::byte> payload(length);  // checked above, before anything is allocated
        if (length > 0) {
            const ReadOutcome got = co_await read_bounded(stream, asio::buffer(payload), deadline);
            if (got != ReadOutcome::Done) co_return after_failed_read(got);
        }
        const bool gone = co_await handle(payload, true);
        co_return gone ? StreamOutcome::ReceiverGone : StreamOutcome::Handled;
    }

    StreamOutcome after_failed_read(ReadOutcome outcome) const {
        if (outcome == ReadOutcome::Stop) return StreamOutcome::Stop;
        if (outcome == ReadOutcome::TimedOut) {
            log::warn(target, "QUIC reliable stream stalled: released after {} ms", options_.stream_read_limit.count());
        }
        return StreamOutcome::Handled;  // an early end or a failed read is dropped silently
    }

    const std::string& symbol_;
    const std::optional<std::string>& api_key_;
    rt::ShutdownReceiver& shutdown_;
    feed::FeedSenders& senders_;
    const Options& options_;
    std::uint64_t last_seq_ = 0;
};

}  // namespace

rt::awaitable<void> run_quic_client(std::string symbol, std::string quic_url, std::optional<std::string> api_key,
                                    rt::ShutdownReceiver shutdown, feed::FeedSenders senders, bool luld,
                                    Options options) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        if (shutdown.borrow()) {
            log::info(target, "L2 QUIC task: shutdown before connect for {}", symbol);
            co_return;
        }
        Status result = Ok{};
        {
            Session session(symbol, api_key, shutdown, senders, options);
            result = co_await session.run(quic_url, luld);
        }  // the connection, its streams and its socket are released here
        if (result) {
            log::info(target, "L2 QUIC: clean disconnect for {}", symbol);
        } else {
            std::string shown = result.error();
            if (api_key && !api_key->empty()) shown = text::redact(shown, *api_key);
            log::warn(target, "L2 QUIC connection error for {}: {}", symbol, text::escape_for_log(shown));
        }
        if (shutdown.borrow()) co_return;
        log::info(target, "L2 QUIC disconnected for {}, reconnecting in 3s...", symbol);
        asio::steady_timer pause(ex, options.reconnect_pause);
        auto [order, timer_ec, sig_ec, sig_alive] =
            co_await rt::select(pause.async_wait(asio::deferred), shutdown.async_changed(asio::deferred));
        (void)order;
        (void)timer_ec;
        (void)sig_alive;
        if (!sig_ec) co_return;  // any change of the signal, or its sender gone, ends the task
    }
}

}  // namespace kestrin::quic_client
