// Connection set-up shared by the QUIC relay client and the tunnel: the URL and the server
// address.
#include <arpa/inet.h>

#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/json.hpp"
#include "kestrin/quic.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/text.hpp"

namespace kestrin::quic {

namespace {

// Unsigned 16-bit decimal: an optional leading '+', then digits; the reasons are those of the
// usual integer parser.
Result<std::uint16_t> parse_port(std::string_view text) {
    std::string_view digits = text;
    if (digits.empty()) return make_error("cannot parse integer from empty string");
    if (digits.front() == '+') {
        digits.remove_prefix(1);
        if (digits.empty()) return make_error("invalid digit found in string");
    }
    std::uint32_t value = 0;
    for (const char c : digits) {
        if (c < '0' || c > '9') return make_error("invalid digit found in string");
        value = value * 10 + static_cast<std::uint32_t>(c - '0');
        if (value > 65535) return make_error("number too large to fit in target type");
    }
    return static_cast<std::uint16_t>(value);
}

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

std::optional<asio::ip::address_v4> parse_v4(const std::string& text) {
    in_addr a{};
    if (inet_pton(AF_INET, text.c_str(), &a) != 1) return std::nullopt;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(text, ec);
    if (ec) return std::nullopt;
    return addr;
}

std::optional<asio::ip::address_v6> parse_v6(const std::string& text) {
    in6_addr a{};
    if (inet_pton(AF_INET6, text.c_str(), &a) != 1) return std::nullopt;
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v6(text, ec);
    if (ec) return std::nullopt;
    return addr;
}

// "192.0.2.7:4433" or "[2001:db8::7%3]:4433": the address and its name, without a lookup.
std::optional<ServerTarget> literal_socket_address(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find("]:");
        if (close == std::string_view::npos) return std::nullopt;
        const auto inner = text.substr(1, close - 1);
        const auto port_text = text.substr(close + 2);
        if (!all_digits(port_text)) return std::nullopt;
        auto port = parse_port(port_text);
        if (!port) return std::nullopt;
        std::string host(inner);
        unsigned long scope = 0;
        if (const auto pct = inner.find('%'); pct != std::string_view::npos) {
            const auto zone = inner.substr(pct + 1);
            if (!all_digits(zone) || zone.size() > 10) return std::nullopt;
            scope = std::stoul(std::string(zone));
            if (scope > 0xFFFFFFFFul) return std::nullopt;
            host = std::string(inner.substr(0, pct));
        }
        auto v6 = parse_v6(host);
        if (!v6) return std::nullopt;
        const std::string name = v6->to_string();  // compressed, without zone
        v6->scope_id(static_cast<asio::ip::scope_id_type>(scope));
        return ServerTarget{udp::endpoint(asio::ip::address(*v6), *port), name};
    }
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto port_text = text.substr(colon + 1);
    if (!all_digits(port_text)) return std::nullopt;
    auto port = parse_port(port_text);
    if (!port) return std::nullopt;
    auto v4 = parse_v4(std::string(text.substr(0, colon)));
    if (!v4) return std::nullopt;
    return ServerTarget{udp::endpoint(asio::ip::address(*v4), *port), v4->to_string()};
}

}  // namespace

Resolver system_resolver() {
    return [](std::string host, std::uint16_t port) -> rt::awaitable<Result<std::vector<udp::endpoint>>> {
        udp::resolver resolver(co_await asio::this_coro::executor);
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port), udp::resolver::numeric_service,
                                                             asio::as_tuple(asio::use_awaitable));
        if (ec) co_return make_error(ec.message());
        std::vector<udp::endpoint> out;
        for (const auto& entry : results) out.push_back(entry.endpoint());
        co_return out;
    };
}

rt::awaitable<Result<ServerTarget>> parse_quic_url(std::string_view url, Resolver resolver) {
    constexpr std::string_view scheme = "quic://";
    if (url.substr(0, scheme.size()) != scheme) co_return make_error("QUIC URL must start with quic://");
    const std::string address(url.substr(scheme.size()));

    if (auto literal = literal_socket_address(address)) co_return std::move(*literal);

    const auto colon = address.rfind(':');
    if (colon == std::string::npos) co_return make_error("QUIC URL must include port: " + address);
    const std::string host = address.substr(0, colon);
    const std::string port_text = address.substr(colon + 1);
    auto port = parse_port(port_text);
    if (!port) co_return make_error("Invalid port '" + port_text + "': " + port.error());

    // A host that is itself an address text needs no lookup.
    if (auto v4 = parse_v4(host)) co_return ServerTarget{udp::endpoint(asio::ip::address(*v4), *port), host};
    if (auto v6 = parse_v6(host)) co_return ServerTarget{udp::endpoint(asio::ip::address(*v6), *port), host};

    if (!resolver) resolver = system_resolver();
    auto found = co_await resolver(host, *port);
    if (!found) co_return make_error("DNS resolution failed for '" + host + "': " + found.error());
    if (found->empty()) co_return make_error("No addresses found for '" + host + "'");
    co_return ServerTarget{found->front(), host};
}

namespace {

// A server looked up (default-constructible, so it can travel through co_spawn).
using FoundServer = std::optional<Result<ServerTarget>>;

rt::awaitable<FoundServer> find_server(std::string url, Resolver resolver) {
    const std::string_view url_view = url;
    auto found = co_await parse_quic_url(url_view, std::move(resolver));
    co_return FoundServer(std::move(found));
}

}  // namespace

rt::awaitable<std::optional<Result<ServerTarget>>> look_up_server(std::string url, Resolver resolver,
                                                                  std::chrono::milliseconds limit,
                                                                  rt::ShutdownReceiver& stop) {
    auto ex = co_await asio::this_coro::executor;
    auto [done_tx, done_rx] = rt::channel<FoundServer>(ex, 1);
    asio::co_spawn(ex, find_server(std::move(url), std::move(resolver)),
                   [tx = std::move(done_tx)](std::exception_ptr e, FoundServer found) mutable {
                       if (e || !found) found = FoundServer(make_error("unexpected failure while looking the host up"));
                       (void)tx.try_send(std::move(found));
                   });
    asio::steady_timer timer(ex, limit);
    auto got = co_await rt::select(stop.async_changed(asio::deferred), done_rx.async_recv(asio::deferred),
                                   timer.async_wait(asio::deferred));
    if (got.ok<1>()) {
        auto& found = got.value<1>();
        if (found) co_return std::move(*found);
        co_return FoundServer(make_error("unexpected failure while looking the host up"));
    }
    if (got.ok<2>()) co_return FoundServer(make_error("the name lookup timed out"));
    co_return std::nullopt;
}

std::string format_address(const udp::endpoint& address) {
    if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

}  // namespace kestrin::quic
