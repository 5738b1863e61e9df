// The control stream shared by the QUIC relay client and the tunnel: the authentication
// exchange and the line reader.
#include "kestrin/quic_auth.hpp"

#include <fmt/format.h>

#include "kestrin/json.hpp"
#include "kestrin/text.hpp"

namespace kestrin::quic {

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
        const asio::mutable_buffer one = asio::buffer(&byte, 1);
        auto got = co_await stream.read_exact(one);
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
    const asio::const_buffer line_buffer = asio::buffer(line);
    auto written = co_await control->send.write_all(line_buffer);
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
