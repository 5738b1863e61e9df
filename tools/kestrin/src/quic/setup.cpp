// Connection set-up shared by the QUIC relay client and the tunnel: the URL, the
// authentication exchange on the control stream, and the line reader.
#include <arpa/inet.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "kestrin/json.hpp"
#include "kestrin/quic.hpp"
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
        auto [ec, results] = co_await resolver.async_resolve(host, std::to_string(port),
                                                             udp::resolver::numeric_service,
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

std::string format_address(const udp::endpoint& address) {
    if (address.address().is_v6()) return fmt::format("[{}]:{}", address.address().to_string(), address.port());
    return fmt::format("{}:{}", address.address().to_string(), address.port());
}

std::string auth_line(const std::optional<std::string>& api_key) {
    json::Writer w;
    w.begin_object().member("action", "auth").member("api_key", api_key.value_or(std::string())).end_object();
    return w.take() + "\n";
}

Result<std::string> decode_utf8(std::string bytes) {
    const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());  // NOLINT
    const std::size_t n = bytes.size();
    std::size_t i = 0;
    auto invalid = [&](std::size_t at, std::size_t len) {
        return make_error(fmt::format("invalid utf-8 sequence of {} bytes from index {}", len, at));
    };
    auto incomplete = [&](std::size_t at) {
        return make_error(fmt::format("incomplete utf-8 byte sequence from index {}", at));
    };
    auto cont = [](unsigned char b) { return (b & 0xC0) == 0x80; };
    while (i < n) {
        const unsigned char b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        std::size_t width = 0;
        if (b >= 0xC2 && b <= 0xDF) width = 2;
        else if (b >= 0xE0 && b <= 0xEF) width = 3;
        else if (b >= 0xF0 && b <= 0xF4) width = 4;
        else return invalid(i, 1);
        if (i + 1 >= n) return incomplete(i);
        const unsigned char b1 = s[i + 1];
        bool ok1 = cont(b1);
        if (width == 3) {
            ok1 = (b == 0xE0 && b1 >= 0xA0 && b1 <= 0xBF) || (b >= 0xE1 && b <= 0xEC && cont(b1)) ||
                  (b == 0xED && b1 >= 0x80 && b1 <= 0x9F) || (b >= 0xEE && cont(b1));
        } else if (width == 4) {
            ok1 = (b == 0xF0 && b1 >= 0x90 && b1 <= 0xBF) || (b >= 0xF1 && b <= 0xF3 && cont(b1)) ||
                  (b == 0xF4 && b1 >= 0x80 && b1 <= 0x8F);
        }
        if (!ok1) return invalid(i, 1);
        for (std::size_t k = 2; k < width; ++k) {
            if (i + k >= n) return incomplete(i);
            if (!cont(s[i + k])) return invalid(i, k);
        }
        i += width;
    }
    return bytes;
}

rt::awaitable<Result<std::string>> read_line(RecvStream& stream) {
    constexpr std::size_t limit = 4096;
    std::string line;
    line.reserve(256);
    for (;;) {
        char byte = 0;
        auto got = co_await stream.read_exact(asio::buffer(&byte, 1));
        if (!got) co_return make_error("read_line failed: " + got.error());
        if (byte == '\n') co_return decode_utf8(std::move(line));
        line.push_back(byte);
        if (line.size() > limit) co_return make_error("Response too large");
    }
}

rt::awaitable<Result<BiStream>> authenticate_quic(Connection& connection, const std::optional<std::string>& api_key,
                                                  std::string_view refused_prefix) {
    auto control = co_await connection.open_bi();
    if (!control) co_return Error{control.error()};
    const std::string line = auth_line(api_key);
    auto written = co_await control->send.write_all(asio::buffer(line));
    if (!written) co_return Error{written.error()};
    auto answer = co_await read_line(control->recv);
    if (!answer) co_return Error{answer.error()};
    if (answer->find("\"ok\"") == std::string::npos) {
        // The answer is the server's text: a server that echoes the key must not put it in a
        // log line through this error.
        std::string shown = api_key && !api_key->empty() ? text::redact(*answer, *api_key) : *answer;
        co_return make_error(std::string(refused_prefix) + shown);
    }
    co_return std::move(*control);
}

}  // namespace kestrin::quic
