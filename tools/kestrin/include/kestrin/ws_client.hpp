// The WebSocket relay client: one feed task per session that reaches the relay over ws:// or
// wss://, subscribes to the session's symbol, and feeds every binary frame through
// decode_envelope, check_seq and dispatch_message into the session's channels. It reconnects
// after a pause until the session's stop signal fires or a depth, trade or RT Volume receiver
// is gone.
//
// The WebSocket and TLS machinery lives in one translation unit (ws_client.cpp); this header
// carries no Beast or OpenSSL include. The text and URL helpers below are plain functions
// (ws_client_text.cpp) so they can be tested on their own.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "kestrin/feed.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::ws_client {

// The URL the session start hands to run_ws_client: `remote` unchanged without a key; with a
// key (even an empty one) `remote` + "?api_key=" + key, or "&api_key=" when `remote` already
// holds a "?" anywhere. The key is percent-encoded as a query value (unreserved characters
// stay as they are), so a key holding "&", "#" or a blank cannot change the URL's meaning.
std::string ws_url_with_api_key(std::string_view remote, const std::optional<std::string>& api_key);

using Resolver = std::function<rt::awaitable<Result<std::vector<boost::asio::ip::tcp::endpoint>>>(std::string host,
                                                                                                  std::uint16_t port)>;

// Knobs of the task. The defaults are the product's; tests shorten the pauses.
struct Options {
    // Pause after a failed connect, an ended connection or a failed subscribe.
    std::chrono::steady_clock::duration reconnect_pause = std::chrono::seconds(5);
    // Silence after which the relay is probed with a ping frame. When a second such period
    // passes with neither a frame nor a pong, the connection is taken for dead and dropped.
    std::chrono::steady_clock::duration idle_probe = std::chrono::seconds(60);
    // How long a closing handshake may take before the socket is simply closed.
    std::chrono::steady_clock::duration close_limit = std::chrono::seconds(2);
    // Limits of the phases of a connect: the name lookup, the TCP connect, the TLS handshake
    // (wss), and the WebSocket opening handshake (the HTTP upgrade). A phase that outlasts its
    // limit fails the attempt ("the name lookup timed out", "the TCP connect timed out", "the
    // TLS handshake timed out", or the WebSocket library's time-out text), which is then
    // retried after the pause like any failed connect.
    std::chrono::steady_clock::duration resolve_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration connect_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration tls_handshake_limit = std::chrono::seconds(30);
    std::chrono::steady_clock::duration handshake_limit = std::chrono::seconds(30);
    // Largest message accepted from the relay; a larger one fails the connection.
    std::size_t max_message_size = std::size_t{16} * 1024 * 1024;
    // Name lookup of the relay's host: its addresses in the resolver's order (possibly none),
    // or the resolver's error text. Empty: the operating system's resolver. Tests pass their
    // own, so nothing leaves the machine.
    Resolver resolve;
    // PEM file of trust anchors that replaces the default ones. Empty: the system's trusted
    // roots, or the file named by SSL_CERT_FILE. Verification is never turned off.
    std::string ca_file;
};

// The feed task. Takes everything by value and ends by itself (see the header comment).
// Runs its connection on a strand of its own, so it may be spawned on any executor.
rt::awaitable<void> run_ws_client(std::string url, std::string symbol, bool luld_enabled, feed::FeedSenders senders,
                                  rt::ShutdownReceiver shutdown, Options options = {});

// ---------------------------------------------------------------------------------------------
// Helpers of the task, free of any network code.

// The parts of a ws:// or wss:// URL the connect needs.
struct WsUrl {
    bool tls = false;
    std::string host;         // without the brackets of an IPv6 literal
    std::uint16_t port = 0;   // the URL's port, or 80 / 443
    std::string host_header;  // the Host header: host (bracketed for IPv6), ":port" when given
    std::string target;       // path and query, "/" when the URL has no path; no fragment
};

// Parses a WebSocket URL. The error texts never repeat the URL (it may carry the key).
Result<WsUrl> parse_ws_url(std::string_view url);

// The value of the URL's "api_key" query parameter (from the first "?api_key=" or
// "&api_key=", up to the next "&" or "#"), percent-decoded; nullopt when there is none.
std::optional<std::string> api_key_in_url(std::string_view url);

// Removes everything a text might leak of the key that `url` carries: the URL rule of
// text::redact, and the key itself, raw, as written in the URL, and percent-encoded.
class Redactor {
public:
    explicit Redactor(std::string_view url);
    std::string operator()(std::string_view text) const;
    bool has_key() const { return !secrets_.empty(); }

private:
    std::vector<std::string> secrets_;
};

// {"action":"<action>","symbol":"<symbol>"} as compact JSON.
std::string subscribe_text(std::string_view action, std::string_view symbol);
inline constexpr std::string_view pong_text = R"({"action":"pong"})";

// What a text frame from the relay is: a JSON object whose "type" is the string "Ping" or
// "Status"; any other JSON value (another type, no type, a type that is not a string, not an
// object); or no JSON at all.
enum class TextKind { Ping, Status, Unknown, NotJson };
TextKind classify_text(std::string_view text);

}  // namespace kestrin::ws_client
