#include "synthetic_ws.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

#include "synthetic_feed.hpp"

namespace kestrin::testing {
namespace {

namespace asio = boost::asio;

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
        if (pair.size() < name.size() + 1 || pair.substr(0, name.size()) != name || pair[name.size()] != '=') continue;
        const std::string_view raw = pair.substr(name.size() + 1);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            if (raw[i] == '%' && i + 2 < raw.size() && hex_digit(raw[i + 1]) >= 0 && hex_digit(raw[i + 2]) >= 0) {
                value += static_cast<char>(hex_digit(raw[i + 1]) * 16 + hex_digit(raw[i + 2]));
                i += 2;
            } else {
                value += raw[i];
            }
        }
        return value;
    }
    return std::nullopt;
}

// The symbol of a subscribe text, if it is one.
std::optional<std::string> subscribed_symbol(const std::string& text) {
    const auto j = nlohmann::json::parse(text, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return std::nullopt;
    const auto action = j.find("action");
    const auto symbol = j.find("symbol");
    if (action == j.end() || symbol == j.end() || !action->is_string() || !symbol->is_string()) return std::nullopt;
    if (action->get_ref<const std::string&>() != "subscribe") return std::nullopt;
    return symbol->get<std::string>();
}

rt::awaitable<void> serve_client(std::shared_ptr<WsPeerSession> session, WsFeedOptions options) {
    std::optional<std::string> symbol;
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

    SyntheticFeed feed(*symbol, options.seed);
    for (auto& message : feed.initial()) {
        const bool sent = co_await session->send_binary(std::move(message));
        if (!sent) co_return;
    }
    asio::steady_timer timer(co_await asio::this_coro::executor);
    auto next_heartbeat = std::chrono::steady_clock::now() + options.heartbeat;
    for (std::size_t n = 1; options.max_messages == 0 || n <= options.max_messages; ++n) {
        if (options.interval.count() > 0) {
            timer.expires_after(options.interval);
            auto [ec] = co_await timer.async_wait(asio::as_tuple(asio::use_awaitable));
            if (ec) co_return;
        }
        if (session->ended()) co_return;
        if (options.heartbeat.count() > 0 && std::chrono::steady_clock::now() >= next_heartbeat) {
            next_heartbeat += options.heartbeat;
            const bool pinged = co_await session->send_text(R"({"type":"Ping"})");
            if (!pinged) co_return;
        }
        const bool sent = co_await session->send_binary(feed.next());
        if (!sent) co_return;
    }
    co_await session->wait_end(std::chrono::hours(24));
}

}  // namespace

Result<std::unique_ptr<WsRelayPeer>> serve_synthetic_ws(rt::Executor ex, std::uint16_t port,
                                                        std::optional<WsPeerTls> tls, WsFeedOptions options) {
    WsPeerOptions peer_options;
    peer_options.tls = std::move(tls);
    peer_options.port = port;
    if (options.required_key) {
        peer_options.accept_target = [key = *options.required_key](std::string_view target) {
            return query_param(target, "api_key") == key;
        };
    }
    auto peer = std::make_unique<WsRelayPeer>(
        std::move(ex), std::move(peer_options),
        [options](std::shared_ptr<WsPeerSession> session) { return serve_client(std::move(session), options); });
    if (!peer->ok()) return make_error(peer->error());
    return peer;
}

}  // namespace kestrin::testing
