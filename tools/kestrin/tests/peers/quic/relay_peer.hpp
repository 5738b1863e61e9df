// The relay's side of the QUIC relay protocol, scriptable from tests: the authentication
// answer, the client's control lines (recorded), datagrams, length-prefixed unidirectional
// streams and raw stream framing (stalled, oversized, early end), close with a code and a
// reason; and a serving loop that feeds a synthetic changing book.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/quic.hpp"
#include "quic/quic_server.hpp"

namespace kestrin::testing {

// 4-byte big-endian length, then the message.
std::vector<std::byte> length_prefixed(std::span<const std::byte> message);
std::vector<std::byte> bytes_of(std::string_view text);

// Writes `bytes` (at most RelaySession::small_message of them) and the stream's end so that
// they leave together, in one packet, as a relay writes a message's stream.
rt::awaitable<Status> write_and_finish(quic::SendStream& stream, std::span<const std::byte> bytes);

class RelaySession {
public:
    quic::Connection conn;
    quic::BiStream control;
    std::vector<std::string> lines;  // every line the client wrote on the control stream

    // The client's next control line (also appended to `lines`).
    rt::awaitable<Result<std::string>> next_line();
    // Writes `line` and a line feed on the control stream.
    rt::awaitable<Status> answer(std::string_view line);
    rt::awaitable<Status> datagram(std::span<const std::byte> message);
    // Every message as a datagram of its own, handed to the connection in one operation;
    // completes once the connection has queued all of them for sending.
    rt::awaitable<Status> datagrams(std::vector<std::vector<std::byte>> messages);
    // One unidirectional stream: the message behind its length, then the stream's end (in the
    // same packet, for a message of up to `small_message` bytes).
    rt::awaitable<Status> stream_message(std::span<const std::byte> message);
    static constexpr std::size_t small_message = 64 * 1024;
    // One unidirectional stream holding exactly `raw`, ended when `finish`; the send side is
    // returned so that a test can keep an unfinished stream open.
    rt::awaitable<Result<quic::SendStream>> raw_stream(std::span<const std::byte> raw, bool finish);
    rt::awaitable<void> close(std::uint64_t code, std::string_view reason);
};

// Accepts the next connection, takes its control stream and the authentication line, and
// answers with `auth_answer` (the line feed is added).
rt::awaitable<Result<RelaySession>> accept_relay_session(QuicServer& server,
                                                         std::string auth_answer = R"({"status":"ok"})");

struct FeedServeOptions {
    std::uint64_t seed = 1;
    std::chrono::microseconds interval{20000};  // between changes; 0: as fast as the client takes them
    std::size_t max_messages = 0;               // after the initial ones; 0: until the connection ends
    std::size_t stream_every = 10;              // every n-th change goes on a stream, the rest as datagrams
    std::optional<std::string> required_key;    // refuse other API keys
    std::set<std::string> symbols;              // served symbols; empty: any
    std::set<std::string> info_symbols;         // symbols with company, status texts and bands; empty: all
    // When set, counts the changes handed to clients (all connections together).
    std::shared_ptr<std::atomic<std::uint64_t>> sent;
};

// Serves one client: authentication, then after its subscribe line the synthetic book of the
// symbol it asked for (initial messages on streams, then changes), until the connection ends.
rt::awaitable<void> serve_synthetic_feed(quic::Connection conn, FeedServeOptions options);

// Accepts connections and serves each with serve_synthetic_feed until the server stops.
rt::awaitable<void> run_synthetic_relay(std::shared_ptr<QuicServer> server, FeedServeOptions options);

}  // namespace kestrin::testing
