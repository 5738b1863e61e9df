// URL handling and the texts of the WebSocket relay client: no network code here, so these
// compile fast and are tested on their own.
#include <algorithm>
#include <cctype>
#include <charconv>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "kestrin/json.hpp"
#include "kestrin/text.hpp"
#include "kestrin/ws_client.hpp"

namespace kestrin::ws_client {
namespace {

// Compares byte by byte after std::tolower, with each char cast to unsigned char first so bytes
// above 0x7F never reach tolower as negative values; the four-iterator std::equal returns false
// when the lengths differ, so "WSS" matches "wss" but "ws" never matches "wss".
bool iequals(std::string_view a, std::string_view b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

// Maps one hex digit of either case to 0–15, and anything else to -1 so the caller can reject the
// sequence.
int hex_value(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// "%XX" sequences decoded; a "%" not followed by two hex digits stays as it is.
std::string percent_decode(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t i = 0; i < s.size(); ++i) {
        // The bound needs two more characters after the '%', so a trailing "%" or "%4" is copied
        // as is, and "%zz" fails the hex check and is copied too; "a%2Fb" decodes to "a/b".
        if (s[i] == '%' && i + 2 < s.size()) {
            const int hi = hex_value(s[i + 1]), lo = hex_value(s[i + 2]);
            if (hi >= 0 && lo >= 0) {
                out += static_cast<char>(hi * 16 + lo);
                i += 2;
                continue;
            }
        }
        out += s[i];
    }
    return out;
}

// Where the "api_key" value starts (just after the "="), or npos.
std::size_t api_key_value_start(std::string_view url) {
    // Only a parameter after '?' or '&' counts, so "xapi_key=" inside another value is not
    // matched; npos is the largest size_t, so min picks whichever form appears first, and 9 is the
    // length of "?api_key=" and "&api_key=".
    const std::size_t q = url.find("?api_key=");
    const std::size_t a = url.find("&api_key=");
    const std::size_t at = std::min(q, a);
    return at == std::string_view::npos ? at : at + 9;
}

}  // namespace

// The key is joined with '?' when the remote has no query yet and with '&' otherwise; a key that
// is present but empty still adds the parameter name.
std::string ws_url_with_api_key(std::string_view remote, const std::optional<std::string>& api_key) {
    std::string url(remote);
    if (!api_key) return url;
    url += remote.find('?') == std::string_view::npos ? "?api_key=" : "&api_key=";
    url += text::percent_encode(*api_key);
    return url;
}

Result<WsUrl> parse_ws_url(std::string_view url) {
    // Bytes up to 0x20 (space and controls) and DEL are rejected before any splitting; bytes from
    // 0x80 up pass through.
    for (const char c : url) {
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7F) return make_error("the URL holds a blank or a control character");
    }
    const std::size_t sep = url.find("://");
    if (sep == std::string_view::npos) return make_error("the URL has no scheme (expected ws:// or wss://)");
    const std::string_view scheme = url.substr(0, sep);
    WsUrl out;
    if (iequals(scheme, "wss")) {
        out.tls = true;
    } else if (!iequals(scheme, "ws")) {
        return make_error(
            fmt::format("unsupported URL scheme \"{}\" (expected ws:// or wss://)", text::escape_for_log(scheme, 32)));
    }

    std::string_view rest = url.substr(sep + 3);
    // The authority runs to the first '/', '?' or '#', or to the end; rest keeps the path, query
    // and fragment for the target below.
    const std::size_t authority_end = std::min(rest.find_first_of("/?#"), rest.size());
    const std::string_view authority = rest.substr(0, authority_end);
    rest.remove_prefix(authority_end);
    if (authority.find('@') != std::string_view::npos) {
        return make_error("user information in the URL is not supported");
    }

    std::string_view host, port;
    bool has_port = false;
    // A bracketed host keeps only what is inside the brackets, so "[::1]:9000" gives host "::1"
    // and port "9000"; after ']' only nothing or ":port" is accepted, and "[]" ends in the no-host
    // error.
    if (!authority.empty() && authority.front() == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string_view::npos) return make_error("the URL has an unterminated IPv6 address");
        host = authority.substr(1, close - 1);
        const std::string_view after = authority.substr(close + 1);
        if (!after.empty()) {
            if (after.front() != ':') return make_error("the URL has an invalid host");
            port = after.substr(1);
            has_port = true;
        }
    } else {
        // Without brackets the first ':' splits host from port, so an unbracketed IPv6 address
        // such as "::1" leaves an empty host and is rejected.
        const std::size_t colon = authority.find(':');
        host = authority.substr(0, colon);
        if (colon != std::string_view::npos) {
            port = authority.substr(colon + 1);
            has_port = true;
        }
    }
    if (host.empty()) return make_error("the URL has no host");
    out.host = std::string(host);

    out.port = out.tls ? 443 : 80;
    if (has_port && !port.empty()) {
        unsigned value = 0;
        // from_chars takes digits only, with no sign or space; the whole string must be consumed
        // and the value must lie in 1–65535, and too many digits fail with an out-of-range error.
        const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
        if (ec != std::errc{} || end != port.data() + port.size() || value == 0 || value > 65535) {
            return make_error("the URL has an invalid port");
        }
        out.port = static_cast<std::uint16_t>(value);
    }
    // authority is non-empty here because host is. The header rebuilds the brackets and appends
    // the parsed number rather than the raw text, so "h:0080" gives "h:80".
    out.host_header = authority.front() == '[' ? fmt::format("[{}]", host) : std::string(host);
    if (has_port && !port.empty()) out.host_header += fmt::format(":{}", out.port);

    const std::string_view target = rest.substr(0, std::min(rest.find('#'), rest.size()));
    out.target = target.empty() || target.front() != '/' ? "/" + std::string(target) : std::string(target);
    return out;
}

std::optional<std::string> api_key_in_url(std::string_view url) {
    const std::size_t start = api_key_value_start(url);
    if (start == std::string_view::npos) return std::nullopt;
    // With no '&' or '#' after the value, find_first_of returns npos and the count wraps to a huge
    // number, which substr clamps to the end of the URL; an empty value yields an empty string,
    // which is distinct from nullopt.
    const std::string_view value = url.substr(start, url.find_first_of("&#", start) - start);
    return percent_decode(value);
}

Redactor::Redactor(std::string_view url) {
    const std::size_t start = api_key_value_start(url);
    if (start == std::string_view::npos) return;
    const std::string_view raw = url.substr(start, url.find_first_of("&#", start) - start);
    if (raw.empty()) return;
    // The raw form first, then the decoded key and its canonical encoding (text::redact).
    secrets_.emplace_back(raw);
    const std::string decoded = percent_decode(raw);
    if (!decoded.empty() && decoded != raw) secrets_.push_back(decoded);
}

// The key parameter is stripped by url_without_api_key first, then each stored secret is passed
// through text::redact in the order it was stored.
std::string Redactor::operator()(std::string_view text) const {
    std::string out = text::url_without_api_key(text);
    for (const auto& secret : secrets_) out = text::redact(out, secret);
    return out;
}

// Builds a single JSON object with the members "action" and "symbol", in that order.
std::string subscribe_text(std::string_view action, std::string_view symbol) {
    json::Writer w;
    w.begin_object().member("action", action).member("symbol", symbol).end_object();
    return w.take();
}

// The text is parsed without exceptions, so invalid JSON becomes NotJson; valid JSON that is not
// an object, or that lacks a string "type", is Unknown, and the names are matched exactly, so
// "ping" is Unknown.
TextKind classify_text(std::string_view text) {
    const auto doc = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (doc.is_discarded()) return TextKind::NotJson;
    if (!doc.is_object()) return TextKind::Unknown;
    const auto type = doc.find("type");
    if (type == doc.end() || !type->is_string()) return TextKind::Unknown;
    const auto& name = type->get_ref<const std::string&>();
    if (name == "Ping") return TextKind::Ping;
    if (name == "Status") return TextKind::Status;
    return TextKind::Unknown;
}

}  // namespace kestrin::ws_client
