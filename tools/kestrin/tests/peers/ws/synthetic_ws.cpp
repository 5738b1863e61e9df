/*
 * Serves the synthetic feed over WebSocket. serve_synthetic_ws builds a WsRelayPeer whose handler
 * runs serve_client for each upgraded connection, and refuses upgrades whose api_key query value
 * differs when a key is required. serve_client waits for the subscribe text and closes clients
 * whose symbol is not served. It then sends the feed's initial messages and one change each
 * interval, with Ping texts at the heartbeat period. A side coroutine, read_band_requests, keeps
 * reading the client's texts and sets a shared flag when a band subscription for the same symbol
 * arrives; the send loop polls that flag while it waits.
 */
#include "synthetic_ws.hpp"

#include <atomic>
#include <chrono>
#include <memory>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "kestrin/runtime/task.hpp"
#include "synthetic_feed.hpp"

namespace kestrin::testing {
namespace {

namespace asio = boost::asio;

// Gives the value of one hex digit in either case, and -1 for any other character, which
// query_param uses to leave a malformed escape as plain text.
int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// The percent-decoded value of the query parameter `name` of a request target.
std::optional<std::string> query_param(std::string_view target, std::string_view name) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos) return std::nullopt;
    std::string_view query = target.substr(q + 1);
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
        // Skips pairs that do not start with exactly name=, so for the name api_key neither
        // api_keyx=1 nor a bare api_key matches.
        if (pair.size() < name.size() + 1 || pair.substr(0, name.size()) != name || pair[name.size()] != '=') continue;
        const std::string_view raw = pair.substr(name.size() + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // Decodes %XX only when two hex digits follow, so in a=%4 the % and the 4 are copied
            // as they stand. Example: %41 gives 4*16+1 = 65, the character 'A'.
            if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
                value += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        // The first matching pair wins, and later pairs with the same name are ignored.
        return value;
    }
    return std::nullopt;
}

// The symbol of a text with this action ("subscribe", "subscribe_luld"), if it is one.
std::optional<std::string> subscribed_symbol(const std::string& text, std::string_view what = "subscribe") {
    // Parses without exceptions; any text that is not a JSON object with a string action and a
    // string symbol gives nullopt.
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto action = j.find("action");
    const auto symbol = j.find("symbol");
    if (action == j.end() || symbol == j.end() || !action->is_string() || !symbol->is_string()) return std::nullopt;
    if (action->get_ref<const std::string&>() != what) return std::nullopt;
    return symbol->get<std::string>();
}

// Reads the client's further texts until it goes, and notes a band subscription for `symbol`.
rt::awaitable<void> read_band_requests(std::shared_ptr<WsPeerSession> session, std::string symbol,
                                       std::shared_ptr<std::atomic<bool>> asked) {
    // Runs alongside serve_client's send loop. next() gives nullopt every 30 s while the client
    // stays, and the loop just goes round again.
    while (!session->ended()) {
        auto message = co_await session->next(std::chrono::seconds(30));
        if (message && message->text && subscribed_symbol(message->payload, "subscribe_luld") == symbol) {
            asked->store(true);
        }
    }
}

rt::awaitable<void> serve_client(std::shared_ptr<WsPeerSession> session, WsFeedOptions options) {
    std::optional<std::string> symbol;
    // Waits for the first subscribe text. Timeouts and other messages, such as binary frames or
    // other actions, are ignored until the session ends.
    while (!symbol) {
        auto message = co_await session->next(std::chrono::seconds(30));
        if (!message) {
            if (session->ended()) co_return;
            continue;
        }
        if (message->text) symbol = subscribed_symbol(message->payload);
    }
    if (!options.symbols.empty() && options.symbols.count(*symbol) == 0) {
        co_await session->close();
        co_return;
    }
    session->keep_reading();  // answers the client's pings and notices its end
    // The band subscription text follows the subscribe text when the client wants bands.
    auto bands_asked = std::make_shared<std::atomic<bool>>(false);
    auto ex = co_await asio::this_coro::executor;
    // Spawned rather than awaited, so the send loop below runs at the same time.
    rt::spawn(ex, read_band_requests(session, *symbol, bands_asked), "relay-peer ws texts");

    SyntheticFeed feed(*symbol, options.seed);
    // The feed is plain only when info_symbols is non-empty and lacks this symbol.
    feed.set_plain(!options.info_symbols.empty() && options.info_symbols.count(*symbol) == 0);
    // Counts a band request that has already been seen before initial() is called.
    feed.set_bands(bands_asked->load());
    for (auto& message : feed.initial()) {
        const bool sent = co_await session->send_binary(std::move(message));
        if (!sent) co_return;
    }
    asio::steady_timer timer(ex);
    auto next_heartbeat = std::chrono::steady_clock::now() + options.heartbeat;
    // n counts the changes sent. With max_messages 0 the loop runs until a send fails or the
    // session ends; otherwise it stops after that many changes.
    for (std::size_t n = 1; options.max_messages == 0 || n <= options.max_messages; ++n) {
        // The wait goes in short steps, so that a band asked for meanwhile goes out at once.
        for (auto due = std::chrono::steady_clock::now() + options.interval;;) {
            // Sends the band once, at most about 20 ms after the flag is set, and never for a
            // plain feed.
            if (!feed.bands() && bands_asked->load() && !feed.plain()) {
                feed.set_bands(true);
                const bool sent = co_await session->send_binary(feed.band());
                if (!sent) co_return;
            }
            const auto now = std::chrono::steady_clock::now();
            if (now >= due) break;
            // Example: a 50 ms interval is waited out in steps of about 20, 20 and 10 ms.
            timer.expires_after(
                std::min<std::chrono::steady_clock::duration>(due - now, std::chrono::milliseconds(20)));
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        if (session->ended()) co_return;
        // next_heartbeat moves forward by one period at a time. If the loop falls behind, it sends
        // one Ping per change until it has caught up.
        if (options.heartbeat.count() > 0 && std::chrono::steady_clock::now() >= next_heartbeat) {
            next_heartbeat += options.heartbeat;
            const bool pinged = co_await session->send_text(R"({"type":"Ping"})");
            if (!pinged) co_return;
        }
        const bool sent = co_await session->send_binary(feed.next());
        if (!sent) co_return;
    }
    // After max_messages changes the session stays open until the client ends it or a day passes.
    co_await session->wait_end(std::chrono::hours(24));
}

}  // namespace

Result<std::unique_ptr<WsRelayPeer>> serve_synthetic_ws(rt::Executor ex, std::uint16_t port,
                                                        std::optional<WsPeerTls> tls, WsFeedOptions options) {
    WsPeerOptions peer_options;
    peer_options.tls = std::move(tls);
    peer_options.port = port;
    if (options.required_key) {
        // The key is copied into the predicate. A target without api_key, or with another value,
        // makes the relay peer answer HTTP 401.
        peer_options.accept_target = [key = *options.required_key](std::string_view target) {
            return query_param(target, "api_key") == key;
        };
    }
    auto peer = std::make_unique<WsRelayPeer>(
        std::move(ex), std::move(peer_options),
        [options](std::shared_ptr<WsPeerSession> session) { return serve_client(std::move(session), options); });
    // A peer that failed to load its certificate or to listen turns into an error result.
    if (!peer->ok()) return make_error(peer->error());
    return peer;
}

}  // namespace kestrin::testing
