#include "quic/relay_peer.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

#include "kestrin/quic_auth.hpp"
#include "kestrin/runtime/task.hpp"
#include "quic/core.hpp"
#include "synthetic_feed.hpp"

namespace kestrin::testing {

namespace asio = boost::asio;

std::vector<std::byte> length_prefixed(std::span<const std::byte> message) {
    const auto n = static_cast<std::uint32_t>(message.size());
    std::vector<std::byte> out(4 + message.size());
    for (std::size_t i = 0; i < 4; ++i) out[i] = static_cast<std::byte>(n >> (24 - 8 * i) & 0xff);
    std::copy(message.begin(), message.end(), out.begin() + 4);
    return out;
}

std::vector<std::byte> bytes_of(std::string_view text) {
    std::vector<std::byte> out;
    for (const char c : text) out.push_back(static_cast<std::byte>(c));
    return out;
}

rt::awaitable<Result<std::string>> RelaySession::next_line() {
    auto line = co_await quic::read_line(control.recv);
    if (line) lines.push_back(*line);
    co_return line;
}

rt::awaitable<Status> RelaySession::answer(std::string_view line) {
    std::string text(line);
    text += '\n';
    auto st = co_await control.send.write_all(asio::buffer(text));
    co_return st;
}

rt::awaitable<Status> RelaySession::datagram(std::span<const std::byte> message) {
    auto st = co_await conn.send_datagram(message);
    co_return st;
}

rt::awaitable<Status> RelaySession::datagrams(std::vector<std::vector<std::byte>> messages) {
    auto core = quic::detail::Access::core(conn);
    auto token = asio::as_tuple(asio::use_awaitable);
    auto initiation = [core](auto handler, std::vector<std::vector<std::byte>> batch) {
        core->post_send_datagrams(std::move(batch), quic::Handler<Ok>(std::move(handler)));
    };
    auto [ec, st] = co_await asio::async_initiate<decltype(token), void(quic::error_code, Result<Ok>)>(
        initiation, token, std::move(messages));
    if (ec) co_return make_error(ec.message());
    co_return st;
}

rt::awaitable<Status> RelaySession::stream_message(std::span<const std::byte> message) {
    auto framed = length_prefixed(message);
    if (framed.size() > small_message) {
        auto stream = co_await raw_stream(framed, true);
        if (!stream) co_return Error{stream.error()};
        co_return Ok{};
    }
    auto stream = co_await conn.open_uni();
    if (!stream) co_return Error{stream.error()};
    const std::span<const std::byte> bytes(framed);
    auto st = co_await write_and_finish(*stream, bytes);
    co_return st;
}

rt::awaitable<Status> write_and_finish(quic::SendStream& stream, std::span<const std::byte> bytes) {
    // The end is asked for before the write is heard of, which a write that fits in the send
    // buffer at once allows: both are then on the stream before its next packet is written.
    auto wrote = std::make_shared<Status>(make_error("the write did not complete"));
    stream.async_write_all(asio::buffer(bytes.data(), bytes.size()), [wrote](quic::error_code ec, Result<Ok> r) {
        *wrote = ec ? Status(make_error(ec.message())) : Status(std::move(r));
    });
    auto finished = co_await stream.finish();
    if (!*wrote) co_return Error{wrote->error()};
    co_return finished;
}

rt::awaitable<Result<quic::SendStream>> RelaySession::raw_stream(std::span<const std::byte> raw, bool finish) {
    auto stream = co_await conn.open_uni();
    if (!stream) co_return Error{stream.error()};
    if (!raw.empty()) {
        auto st = co_await stream->write_all(asio::buffer(raw.data(), raw.size()));
        if (!st) co_return Error{st.error()};
    }
    if (finish) {
        auto st = co_await stream->finish();
        if (!st) co_return Error{st.error()};
    }
    co_return std::move(*stream);
}

rt::awaitable<void> RelaySession::close(std::uint64_t code, std::string_view reason) {
    co_await conn.close(code, reason);
}

rt::awaitable<Result<RelaySession>> accept_relay_session(QuicServer& server, std::string auth_answer) {
    auto conn = co_await server.accept();
    if (!conn) co_return Error{conn.error()};
    RelaySession session;
    session.conn = std::move(*conn);
    auto control = co_await session.conn.accept_bi();
    if (!control) co_return Error{control.error()};
    session.control = std::move(*control);
    auto auth = co_await session.next_line();
    if (!auth) co_return Error{auth.error()};
    auto st = co_await session.answer(auth_answer);
    if (!st) co_return Error{st.error()};
    co_return std::move(session);
}

namespace {

std::optional<std::string> field(const std::string& line, const char* name) {
    auto j = nlohmann::json::parse(line, nullptr, false);
    if (j.is_discarded() || !j.is_object() || !j.contains(name) || !j[name].is_string()) return std::nullopt;
    return j[name].get<std::string>();
}

// Reads the client's further control lines until the connection ends, and notes a band
// subscription for `symbol` in `asked`.
rt::awaitable<void> read_band_requests(quic::RecvStream control, std::string symbol,
                                       std::shared_ptr<std::atomic<bool>> asked) {
    for (;;) {
        auto line = co_await quic::read_line(control);
        if (!line) co_return;
        if (field(*line, "action") == "subscribe_luld" && field(*line, "symbol") == symbol) asked->store(true);
    }
}

}  // namespace

rt::awaitable<void> serve_synthetic_feed(quic::Connection conn, FeedServeOptions options) {
    RelaySession session;
    session.conn = std::move(conn);
    auto control = co_await session.conn.accept_bi();
    if (!control) co_return;
    session.control = std::move(*control);
    auto auth = co_await session.next_line();
    if (!auth) co_return;
    const auto key = field(*auth, "api_key");
    if (options.required_key && key != options.required_key) {
        auto refused = co_await session.answer(R"({"status":"error","message":"invalid api key"})");
        (void)refused;
        co_await session.close(1, "unauthorized");
        co_return;
    }
    auto answered = co_await session.answer(R"({"status":"ok"})");
    if (!answered) co_return;
    auto subscribe = co_await session.next_line();
    if (!subscribe) co_return;
    const auto symbol = field(*subscribe, "symbol");
    if (!symbol || (!options.symbols.empty() && options.symbols.count(*symbol) == 0)) {
        co_await session.close(2, "unknown symbol");
        co_return;
    }

    // The band subscription line follows the subscribe line when the client wants bands.
    auto bands_asked = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    rt::spawn(ex, read_band_requests(std::move(session.control.recv), *symbol, bands_asked), "relay-peer control");

    SyntheticFeed feed(*symbol, options.seed);
    feed.set_plain(!options.info_symbols.empty() && options.info_symbols.count(*symbol) == 0);
    feed.set_bands(bands_asked->load());
    for (const auto& message : feed.initial()) {
        auto st = co_await session.stream_message(message);
        if (!st) co_return;
    }
    asio::steady_timer timer(ex);
    // Changes keep to a schedule, one an interval, rather than an interval after each send (which
    // at 1 ms would come to far fewer than 1,000 a second); one that fell far behind starts anew.
    auto due = std::chrono::steady_clock::now();
    for (std::size_t n = 1; options.max_messages == 0 || n <= options.max_messages; ++n) {
        due += options.interval;
        if (const auto now = std::chrono::steady_clock::now(); due < now - std::chrono::milliseconds(100)) due = now;
        // The wait goes in short steps, so that a band asked for meanwhile goes out at once.
        for (;;) {
            if (!feed.bands() && bands_asked->load() && !feed.plain()) {
                feed.set_bands(true);
                auto st = co_await session.stream_message(feed.band());
                if (!st) co_return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= due) break;
            timer.expires_after(
                std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        const auto message = feed.next();
        const bool on_stream = options.stream_every != 0 && n % options.stream_every == 0;
        Status st = Ok{};
        if (on_stream) {
            st = co_await session.stream_message(message);
        } else {
            st = co_await session.datagram(message);
        }
        if (!st) co_return;
        if (options.sent) options.sent->fetch_add(1, std::memory_order_relaxed);
    }
    // Keep the connection until the client goes.
    auto [ec, why] = co_await session.conn.async_wait_closed(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)why;
}

rt::awaitable<void> run_synthetic_relay(std::shared_ptr<QuicServer> server, FeedServeOptions options) {
    auto ex = co_await asio::this_coro::executor;
    for (;;) {
        auto conn = co_await server->accept();
        if (!conn) co_return;
        rt::spawn(ex, serve_synthetic_feed(std::move(*conn), options), "relay-peer session");
    }
}

}  // namespace kestrin::testing
