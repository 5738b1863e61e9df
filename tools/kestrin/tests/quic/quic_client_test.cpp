// The QUIC relay client against the scriptable relay peer on loopback.
#include "kestrin/quic_client.hpp"

#include <algorithm>
#include <cstdio>
#include <map>
#include <set>

#include <fmt/format.h>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/quic_auth.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/text.hpp"
#include "quic/quic_test_support.hpp"
#include "quic/relay_peer.hpp"
#include "support/log_watch.hpp"
#include "support/msgpack_writer.hpp"

namespace kestrin::testing {
namespace {

using log::Level;
constexpr std::string_view target = log::target::quic_client;

// A depth message whose position tells the tests apart.
std::vector<std::byte> depth_message(std::uint64_t seq, std::int64_t position, std::size_t pad = 0) {
    MsgpackWriter w;
    w.map(pad > 0 ? 9 : 8)
        .str("seq")
        .uint(seq)
        .kv("type", "depth")
        .kv("symbol", "ACME")
        .kv_int("position", position)
        .kv_int("operation", 0)
        .kv("side", "bid")
        .kv_f64("price", 10.5)
        .kv_int("size", 100);
    if (pad > 0) w.str("pad").bin(std::string(pad, 'p'));
    return w.take();
}

std::vector<std::byte> depth_status_message(std::uint64_t seq, std::string_view text) {
    MsgpackWriter w;
    w.map(4).str("seq").uint(seq).kv("type", "depth_status").kv("symbol", "ACME").kv("message", text);
    return w.take();
}

// A depth message of exactly `total` bytes.
std::vector<std::byte> depth_message_of_size(std::uint64_t seq, std::int64_t position, std::size_t total) {
    const std::size_t base = depth_message(seq, position).size();
    const std::size_t pad = total - base - 4 /* "pad" */ - 5 /* bin 32 header */;
    auto m = depth_message(seq, position, pad);
    return m;
}

std::size_t count(log::CaptureSink& sink, Level level, std::string_view text) {
    const auto msgs = sink.messages(level, target);
    return static_cast<std::size_t>(std::count(msgs.begin(), msgs.end(), std::string(text)));
}

class QuicClient : public LoopbackTest {
protected:
    void SetUp() override {
        // A peer session that ends with its test body closes the connection before the stop
        // reaches the client, which reports the close: a race of the test's ending, not a fault.
        allow_log("connection closed by peer: application error 0");
        start_server();
        channels.emplace(feed::FeedChannels::create(ex()));
        auto [tx, rx] = rt::shutdown_signal(ex());
        stop_tx = std::move(tx);
        stop_rx = rx;
        options.reconnect_pause = 50ms;
        options.stream_read_limit = 300ms;
        options.connect.trust_file = test_ca().ca;
    }

    void TearDown() override {
        if (HasFailure()) {
            for (const auto& r : cap->records())
                std::fprintf(stderr, "  log: %s\n", log::format_line(r, false).c_str());
        }
        if (stop_tx) {
            stop_tx.send(true);
            stop_tx.reset();
        }
        channels.reset();
        if (client) {
            const bool ended = run_until([&] { return client.finished(); }, 5s);
            EXPECT_TRUE(ended) << "the client did not end after the stop";
        }
        LoopbackTest::TearDown();
    }

    // Between the cases of a table: after a client has run, a new relay peer, new channels and a
    // new stop signal for the next one.
    void start_afresh() {
        if (!client) return;
        server->stop();
        settle();
        start_server();
        channels.emplace(feed::FeedChannels::create(ex()));
        auto [tx, rx] = rt::shutdown_signal(ex());
        stop_tx = std::move(tx);
        stop_rx = rx;
    }

    void start_client(std::string url, bool luld = false, std::optional<std::string> key = std::string("key-1"),
                      std::string symbol = "ACME") {
        client = rt::spawn(ex(),
                           quic_client::run_quic_client(std::move(url), std::move(symbol), std::move(key), luld,
                                                        channels->senders, stop_rx, options),
                           "quic client");
    }

    // Raises the stop and waits for the task to end.
    rt::awaitable<bool> stop_and_join(std::chrono::milliseconds limit = 3s) {
        stop_tx.send(true);
        stop_tx.reset();
        const auto ended_holds = [&] { return client.finished(); };
        auto ended = co_await eventually(ended_holds, limit);
        co_return ended;
    }

    // The relay's side up to its first message: the client's session accepted and its subscribe
    // line read.
    rt::awaitable<Result<RelaySession>> subscribed_session() {
        auto session = co_await accept_relay_session(*server);
        if (!session) co_return std::move(session);
        auto subscribe = co_await session->next_line();
        if (!subscribe) co_return Error{subscribe.error()};
        co_return std::move(session);
    }

    rt::awaitable<std::optional<feed::DepthEvent>> next_depth(std::chrono::milliseconds limit = 3s) {
        asio::steady_timer timer(ex(), limit);
        auto got =
            co_await rt::select(channels->receivers.depth.async_recv(asio::deferred), timer.async_wait(asio::deferred));
        auto& event = got.value<0>();
        if (!got.ok<0>() || !event) co_return std::nullopt;
        co_return std::move(*event);
    }

    // Sends a burst: the datagrams as one batch, as fast as they go, while the streams are
    // opened one by one, the k-th of n leaving k/n of the way through `streams_behind` (as fast
    // as they go when zero). Returns when each message (by its position) first arrived, once
    // `expected` different ones have or nothing has for 15 s.
    rt::awaitable<std::map<std::int32_t, std::chrono::system_clock::time_point>> burst(
        RelaySession& session, std::vector<std::vector<std::byte>> datagrams,
        std::vector<std::vector<std::byte>> streamed, std::size_t expected, std::chrono::milliseconds streams_behind) {
        const auto start = std::chrono::steady_clock::now();
        auto send_datagrams = [&]() -> rt::awaitable<void> {
            auto st = co_await session.datagrams(std::move(datagrams));
            EXPECT_TRUE(st.ok());
        };
        auto send_streams = [&]() -> rt::awaitable<void> {
            const auto n = static_cast<std::int64_t>(streamed.size());
            for (std::int64_t k = 0; k < n; ++k) {
                const auto leave = start + streams_behind * k / n;
                const auto now = std::chrono::steady_clock::now();
                if (leave > now) co_await rt::sleep(leave - now);
                auto st = co_await session.stream_message(streamed[static_cast<std::size_t>(k)]);
                EXPECT_TRUE(st.ok());
                if (!st) co_return;
            }
        };
        auto datagram_task = rt::spawn(ex(), send_datagrams(), "datagrams");
        auto stream_task = rt::spawn(ex(), send_streams(), "streams");
        std::map<std::int32_t, std::chrono::system_clock::time_point> seen;
        while (seen.size() < expected) {
            auto e = co_await next_depth(15s);
            if (!e) break;
            seen.emplace(e->position, std::chrono::system_clock::now());
        }
        co_await datagram_task.join();
        co_await stream_task.join();
        co_return seen;
    }

    // The gap hold and the stream read limit as shipped, for cases judged by the gap lines' times.
    void use_shipped_waits() {
        const quic_client::Options shipped;
        options.gap_hold = shipped.gap_hold;
        options.stream_read_limit = shipped.stream_read_limit;
    }

    log::ScopedCapture cap;
    std::optional<feed::FeedChannels> channels;
    rt::ShutdownSender stop_tx;
    rt::ShutdownReceiver stop_rx;
    quic_client::Options options;
    rt::TaskHandle client;
};

TEST_F(QuicClient, StopBeforeStartConnectsNothing) {
    stop_tx.send(true);
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        const auto ended_holds = [&] { return client.finished(); };
        auto ended = co_await eventually(ended_holds);
        EXPECT_TRUE(ended);
    }());
    EXPECT_EQ(cap->messages(Level::Info, target),
              std::vector<std::string>{"L2 QUIC task: shutdown before connect for ACME"});
    EXPECT_TRUE(cap->messages(Level::Warn, target).empty());
    EXPECT_EQ(server->attempts(), 0u);
}

TEST_F(QuicClient, BadUrlIsRetriedAfterEachPauseUntilTheStop) {
    expect_log("L2 QUIC connection error for ACME: QUIC URL must start with quic://");
    start_client("https://relay.example:443");
    run([&]() -> rt::awaitable<void> {
        const auto retried_holds = [&] {
            return count(cap.sink(), Level::Warn,
                         "L2 QUIC connection error for ACME: QUIC URL must start with quic://") >= 3;
        };
        auto retried = co_await eventually(retried_holds);
        EXPECT_TRUE(retried);
        EXPECT_GE(count(cap.sink(), Level::Info, "L2 QUIC disconnected for ACME, reconnecting in 3s..."), 2u);
        // The window is told once that the relay cannot be reached, not at every attempt.
        std::vector<std::string> texts;
        while (auto text = channels->receivers.status.try_recv()) texts.push_back(std::move(*text));
        EXPECT_EQ(texts, std::vector<std::string>{std::string(feed::LinkNotice::unreachable)});
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
    }());
}

// Subscribe lines, messages from datagrams and streams through one sequence check, stop.
TEST_F(QuicClient, SubscribesReceivesAndClosesOnStop) {
    expect_log("L2 QUIC seq gap: 2 messages missed (last=2, got=5)");
    for (const bool luld : {false, true}) {
        SCOPED_TRACE(luld ? "with LULD" : "without LULD");
        cap->clear();
        start_afresh();
        start_client(server->url(), luld);
        run([&]() -> rt::awaitable<void> {
            auto session = co_await accept_relay_session(*server);
            EXPECT_TRUE(session.ok());
            if (!session) co_return;
            EXPECT_EQ(session->lines.front(), "{\"action\":\"auth\",\"api_key\":\"key-1\"}");
            auto subscribe = co_await session->next_line();
            EXPECT_EQ(subscribe.ok() ? *subscribe : subscribe.error(),
                      "{\"action\":\"subscribe\",\"symbol\":\"ACME\"}");
            if (luld) {
                auto bands = co_await session->next_line();
                EXPECT_EQ(bands.ok() ? *bands : bands.error(), "{\"action\":\"subscribe_luld\",\"symbol\":\"ACME\"}");
            }
            auto st1 = co_await session->datagram(depth_message(1, 1));
            auto st2 = co_await session->stream_message(depth_message(2, 2));
            EXPECT_TRUE(st1.ok() && st2.ok());
            std::vector<std::int32_t> positions;
            for (int i = 0; i < 2; ++i) {
                auto e = co_await next_depth();
                if (e) positions.push_back(e->position);
            }
            std::sort(positions.begin(), positions.end());  // datagram and stream race each other
            EXPECT_EQ(positions, (std::vector<std::int32_t>{1, 2}));
            auto st3 = co_await session->datagram(depth_message(5, 5));
            EXPECT_TRUE(st3.ok());
            auto e3 = co_await next_depth();
            EXPECT_TRUE(e3 && e3->position == 5);

            auto ended = co_await stop_and_join();
            EXPECT_TRUE(ended);
            // Held for a late stream message, the gap is told once: when its hold is over, or at
            // the end of the connection if that comes first.
            EXPECT_EQ(count(cap.sink(), Level::Warn, "L2 QUIC seq gap: 2 messages missed (last=2, got=5)"), 1u);
            auto [ec, why] = co_await session->conn.async_wait_closed(asio::as_tuple(asio::use_awaitable));
            (void)ec;
            (void)why;
            auto info = session->conn.close_info();
            EXPECT_TRUE(info && info->by_peer && info->application && info->code == 0 && info->reason == "shutdown");
        }());
        const auto infos = cap->messages(Level::Info, target);
        const std::vector<std::string> expect = {
            "L2 QUIC: connected to " +
                quic::format_address(quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), server->port())),
            std::string("L2 QUIC: authenticated and subscribed to ACME") + (luld ? " (with LULD)" : ""),
            "L2 QUIC: shutdown signal for ACME",
            "L2 QUIC: clean disconnect for ACME",
        };
        EXPECT_EQ(infos, expect);
    }
}

// The user's symbol goes to the relay as it is and into the log escaped: each line stays one line.
TEST_F(QuicClient, ASymbolWithALineBreakIsEscapedInTheLog) {
    const std::string symbol =
        "AC\nM\x01"
        "E";
    start_client(server->url(), false, std::string("key-1"), symbol);
    run([&]() -> rt::awaitable<void> {
        auto session = co_await accept_relay_session(*server);
        EXPECT_TRUE(session.ok());
        if (!session) co_return;
        auto subscribe = co_await session->next_line();
        EXPECT_EQ(subscribe.ok() ? *subscribe : subscribe.error(),
                  "{\"action\":\"subscribe\",\"symbol\":\"AC\\nM\\u0001E\"}");
        const auto subscribed_holds = [&] { return cap->contains("L2 QUIC: authenticated and subscribed to "); };
        auto subscribed = co_await eventually(subscribed_holds);
        EXPECT_TRUE(subscribed);
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
    }());
    const auto infos = cap->messages(Level::Info, target);
    ASSERT_EQ(infos.size(), 4u);
    EXPECT_EQ(infos[1], "L2 QUIC: authenticated and subscribed to AC\\nM\\x01E");
    EXPECT_EQ(infos[2], "L2 QUIC: shutdown signal for AC\\nM\\x01E");
    EXPECT_EQ(infos[3], "L2 QUIC: clean disconnect for AC\\nM\\x01E");
}

// A stream message that arrives after the next datagram is no gap and does not move the
// sequence back; a gap that nothing fills is told (here at the end, the hold being long).
TEST_F(QuicClient, LateStreamMessagesAreNotGaps) {
    expect_log("L2 QUIC seq gap: 2 messages missed (last=4, got=7)");
    options.gap_hold = std::chrono::hours(1);
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto session = co_await subscribed_session();
        EXPECT_TRUE(session.ok());
        if (!session) co_return;
        std::vector<std::int64_t> positions;
        for (const auto& [seq, on_stream] : std::vector<std::pair<std::uint64_t, bool>>{
                 {1, false}, {3, false}, {2, true}, {4, false}, {2, true}, {7, false}}) {
            const auto message = depth_message(seq, static_cast<std::int64_t>(seq));
            Status sent = Ok{};
            if (on_stream) {
                sent = co_await session->stream_message(message);
            } else {
                sent = co_await session->datagram(message);
            }
            EXPECT_TRUE(sent.ok());
            auto e = co_await next_depth();  // each arrives before the next is sent
            if (e) positions.push_back(e->position);
        }
        EXPECT_EQ(positions, (std::vector<std::int64_t>{1, 3, 2, 4, 2, 7}));  // late and repeated ones too
        EXPECT_TRUE(cap->messages(Level::Warn, target).empty());
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
    }());
    EXPECT_EQ(cap->messages(Level::Warn, target),
              std::vector<std::string>{"L2 QUIC seq gap: 2 messages missed (last=4, got=7)"});
}

// A relay whose count goes back (restarted without a 0, or one bogus number before the real
// ones): the gaps of the count that follows are told all the same. Each message arrives before
// the next is sent; gaps still held are told when the connection ends.
TEST_F(QuicClient, ACountThatGoesBackHasItsLaterGapsTold) {
    allow_log("L2 QUIC seq gap: ");
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> numbers;
        std::vector<std::string> told;
    };
    const std::vector<Case> cases = {
        {"went back to numbers that came",
         {1, 2, 3, 4, 5, 1000, 1001, 1002, 1, 2, 4, 5, 7},
         {"L2 QUIC seq gap: 1 messages missed (last=2, got=4)",
          "L2 QUIC seq gap: 994 messages missed (last=5, got=1000)", "L2 QUIC seq gap: 1 messages missed (last=5, got=7)"}},
        {"numbers below the first, some never coming",
         {1000, 1001, 1, 2, 4},
         {"L2 QUIC seq gap: 1 messages missed (last=2, got=4)",
          "L2 QUIC seq gap: 995 messages missed (last=4, got=1000)"}},
        {"one bogus huge number",
         {5, 6, half, 7, 8, 10},
         {"L2 QUIC seq gap: 9223372036854775801 messages missed (last=6, got=9223372036854775808)",
          "L2 QUIC seq gap: 1 messages missed (last=8, got=10)"}},
    };
    options.gap_hold = std::chrono::hours(1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        start_afresh();
        start_client(server->url());
        run([&]() -> rt::awaitable<void> {
            auto session = co_await subscribed_session();
            EXPECT_TRUE(session.ok());
            if (!session) co_return;
            for (const std::uint64_t seq : c.numbers) {
                auto sent = co_await session->datagram(depth_message(seq, 1));
                EXPECT_TRUE(sent.ok());
                auto e = co_await next_depth();
                EXPECT_TRUE(e.has_value()) << seq;
            }
            auto ended = co_await stop_and_join();
            EXPECT_TRUE(ended);
        }());
        EXPECT_EQ(cap->messages(Level::Warn, target), c.told);
    }
}

// Bursts as fast as the relay can send them, every other message on a stream of its own and the
// rest as datagrams, which run far ahead of the streams: every message arrives and no gap is
// told. Where the relay skips numbers, each of them is told once, and nothing else.
TEST_F(QuicClient, BurstsOfDatagramsAndStreamsTellOnlyTheNumbersThatNeverCame) {
    allow_log("L2 QUIC seq gap: ");
    struct Case {
        const char* name;
        std::uint64_t messages;
        std::uint64_t skip_every;  // numbers the relay never sends; 0: none
    };
    const Case cases[] = {
        {"2,000 messages", 2'000, 0},
        {"20,000 messages", 20'000, 0},
        {"20,000 messages, every 1,000th never sent", 20'000, 1'000},
    };
    // However long the streams take on a loaded machine, none is told missing for being slow:
    // what counts here is how many gaps are open at once. The gaps that are real are told when
    // the connection ends.
    options.gap_hold = std::chrono::seconds(30);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        start_afresh();
        start_client(server->url());
        std::vector<std::string> expected;
        std::size_t arrived = 0;
        std::size_t sent = 0;
        run(
            [&]() -> rt::awaitable<void> {
                auto session = co_await subscribed_session();
                EXPECT_TRUE(session.ok());
                if (!session) co_return;
                std::vector<std::vector<std::byte>> datagrams;
                std::vector<std::vector<std::byte>> streamed;
                for (std::uint64_t seq = 1; seq <= c.messages; ++seq) {
                    if (c.skip_every != 0 && seq % c.skip_every == 0 && seq < c.messages) {
                        expected.push_back(
                            fmt::format("L2 QUIC seq gap: 1 messages missed (last={}, got={})", seq - 1, seq + 1));
                        continue;
                    }
                    auto message = depth_message(seq, static_cast<std::int64_t>(seq));
                    (seq % 2 == 0 ? datagrams : streamed).push_back(std::move(message));
                    ++sent;
                }
                const std::chrono::milliseconds at_once{0};
                const auto seen = co_await burst(*session, std::move(datagrams), std::move(streamed), sent, at_once);
                arrived = seen.size();
                auto ended = co_await stop_and_join();
                EXPECT_TRUE(ended);
            }(),
            60s);
        EXPECT_EQ(arrived, sent) << "every message sent arrives";
        EXPECT_EQ(cap->messages(Level::Warn, target), expected);
    }
}

// The client as shipped (its own hold and stalled-stream limit) against a relay whose streams
// run seconds behind its datagrams: a burst whose datagrams go as fast as the relay sends them
// while every other message goes on a stream of its own, held back by up to 4 s; then a datagram
// every 100 ms. Every message arrives and no gap is told; where the relay never sends every
// 1,000th datagram, each is told once, within 10 s of its gap opening (the arrival of the
// datagram above it).
// On a loaded machine the relay's streams can fall further behind than the 10 s wait (10,000
// streams meant for 4 s took 17 under a sanitizer beside busy loops): a stream message told
// missing is then right, so long as it came past the wait, after the line.
TEST_F(QuicClient, StreamsSecondsBehindTheirDatagramsAreNoGaps) {
    allow_log("L2 QUIC seq gap: ");
    use_shipped_waits();
    constexpr std::chrono::milliseconds streams_behind = 4s;
    constexpr auto tick = 100ms;
    struct Case {
        const char* name;
        std::uint64_t messages;
        std::uint64_t lost_every;  // every n-th datagram never sent; 0: none
    };
    const Case cases[] = {
        {"2,000 messages", 2'000, 0},
        {"20,000 messages", 20'000, 0},
        {"20,000 messages, every 1,000th datagram never sent", 20'000, 1'000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        start_afresh();
        start_client(server->url());
        std::set<std::uint64_t> never_sent;
        std::size_t arrived = 0;
        std::size_t sent = 0;
        std::map<std::int32_t, std::chrono::system_clock::time_point> seen;  // when each position arrived
        run(
            [&]() -> rt::awaitable<void> {
                auto session = co_await subscribed_session();
                EXPECT_TRUE(session.ok());
                if (!session) co_return;
                std::vector<std::vector<std::byte>> datagrams;
                std::vector<std::vector<std::byte>> streamed;
                for (std::uint64_t seq = 1; seq <= c.messages; ++seq) {
                    const bool on_stream = seq % 2 == 1;
                    if (!on_stream && c.lost_every != 0 && (seq / 2) % c.lost_every == 0 && seq < c.messages) {
                        never_sent.insert(seq);
                        continue;
                    }
                    auto message = depth_message(seq, static_cast<std::int64_t>(seq));
                    (on_stream ? streamed : datagrams).push_back(std::move(message));
                    ++sent;
                }
                const auto start = std::chrono::steady_clock::now();
                seen = co_await burst(*session, std::move(datagrams), std::move(streamed), sent, streams_behind);
                arrived = seen.size();
                // Numbers go on arriving, so that what is held is told as they do: until every
                // expected line is there and a little more, or well past the bound.
                const auto told_all = [&] { return cap->messages(Level::Warn, target).size() >= never_sent.size(); };
                std::uint64_t next = c.messages + 1;
                const auto until = start + options.stream_read_limit + 10s;
                int after_all = 0;
                while (std::chrono::steady_clock::now() < until && after_all < 10) {
                    const auto message = depth_message(next, static_cast<std::int64_t>(next));
                    auto st = co_await session->datagram(message);
                    EXPECT_TRUE(st.ok());
                    ++next;
                    if (told_all()) ++after_all;
                    co_await rt::sleep(tick);
                }
                auto ended = co_await stop_and_join();
                EXPECT_TRUE(ended);
            }(),
            60s);
        EXPECT_EQ(arrived, sent) << "every message sent arrives";
        // Each number told missing: one the relay never sent, once; one that came, only past the
        // wait after the datagram above it and after the line (its lag measured from the arrival
        // of that datagram, both as the test got them); any other line is false.
        std::map<std::uint64_t, int> never_sent_told;
        std::vector<std::string> false_lines;
        std::size_t came_past_the_wait = 0;
        for (const auto& r : cap->records()) {
            if (r.level != Level::Warn || r.target != target) continue;
            unsigned long long missed = 0, last = 0, got = 0;
            const int parsed = std::sscanf(
                r.message.c_str(), "L2 QUIC seq gap: %llu messages missed (last=%llu, got=%llu)", &missed, &last, &got);
            const auto above = seen.find(static_cast<std::int32_t>(got));
            bool right = parsed == 3 && missed > 0 && got == last + missed + 1 && above != seen.end();
            for (std::uint64_t m = last + 1; right && m < got; ++m) {
                if (never_sent.contains(m)) {
                    ++never_sent_told[m];
                    continue;
                }
                const auto came = seen.find(static_cast<std::int32_t>(m));
                right = came != seen.end() && came->second > r.time &&
                        came->second - above->second >= options.stream_read_limit - 2s;
                if (right) ++came_past_the_wait;
            }
            if (!right) false_lines.push_back(r.message);
        }
        EXPECT_EQ(false_lines, std::vector<std::string>{})
            << "besides " << came_past_the_wait << " stream messages told that came past the wait";
        std::map<std::uint64_t, int> each_once;
        for (const auto m : never_sent) each_once[m] = 1;
        EXPECT_EQ(never_sent_told, each_once) << "numbers never sent, each told once";
        // Each gap opened when the datagram above it arrived; it is told at the first arrival
        // after its wait (one a tick), on a loaded machine a little later.
        for (const auto& r : cap->records()) {
            if (r.level != Level::Warn || r.target != target) continue;
            const auto got = r.message.find("got=");
            const auto above = static_cast<std::int32_t>(std::stoll(r.message.substr(got + 4)));
            const auto opened = seen.find(above);
            ASSERT_NE(opened, seen.end()) << r.message;
            EXPECT_LE(r.time - opened->second, options.stream_read_limit + 1s) << "told late: " << r.message;
        }
    }
}

// The client as shipped against a relay that sends only datagrams, one every 10 ms, and loses
// one every 100 ms for 6 s (many gaps open at once, none ever filled), then none: each loss
// is told once, within the 10 s wait (and a little slack) of the arrival of the datagram above
// it.
TEST_F(QuicClient, ADatagramOnlyRelayLosingOftenHasEachLossToldWithinTheWait) {
    allow_log("L2 QUIC seq gap: ");
    use_shipped_waits();
    constexpr auto tick = 10ms;
    constexpr std::uint64_t lossy = 600;  // datagrams sent while one in ten is lost
    constexpr auto slack = 2s;
    start_client(server->url());
    std::vector<std::string> expected;
    std::map<std::int32_t, std::chrono::system_clock::time_point> seen;  // when each position arrived
    run(
        [&]() -> rt::awaitable<void> {
            auto session = co_await subscribed_session();
            EXPECT_TRUE(session.ok());
            if (!session) co_return;
            bool sending = true;
            auto watch = [&]() -> rt::awaitable<void> {
                while (sending) {
                    auto e = co_await next_depth(1s);
                    if (e) seen.emplace(e->position, std::chrono::system_clock::now());
                }
            };
            auto watching = rt::spawn(ex(), watch(), "arrivals");
            const auto told_all = [&] { return cap->messages(Level::Warn, target).size() >= expected.size(); };
            const auto start = std::chrono::steady_clock::now();
            const auto until = start + 6s + options.stream_read_limit + 10s;
            auto next = start;
            int after_all = 0;
            for (std::uint64_t seq = 1; std::chrono::steady_clock::now() < until && after_all < 50; ++seq) {
                if (seq <= lossy && seq % 10 == 5) {
                    expected.push_back(
                        fmt::format("L2 QUIC seq gap: 1 messages missed (last={}, got={})", seq - 1, seq + 1));
                } else {
                    const auto message = depth_message(seq, static_cast<std::int64_t>(seq));
                    auto st = co_await session->datagram(message);
                    EXPECT_TRUE(st.ok());
                }
                if (seq > lossy && told_all()) ++after_all;
                next += tick;
                const auto left = next - std::chrono::steady_clock::now();
                if (left > 0s) co_await rt::sleep(left);
            }
            sending = false;
            co_await watching.join();
            auto ended = co_await stop_and_join();
            EXPECT_TRUE(ended);
        }(),
        60s);
    EXPECT_EQ(cap->messages(Level::Warn, target), expected);
    std::size_t late = 0;
    std::chrono::milliseconds longest{};
    std::string longest_line;
    for (const auto& r : cap->records()) {
        if (r.level != Level::Warn || r.target != target) continue;
        const auto got = r.message.find("got=");
        const auto above = static_cast<std::int32_t>(std::stoll(r.message.substr(got + 4)));
        const auto opened = seen.find(above);
        ASSERT_NE(opened, seen.end()) << r.message;
        const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(r.time - opened->second);
        if (waited > options.stream_read_limit + slack) ++late;
        if (waited > longest) {
            longest = waited;
            longest_line = r.message;
        }
    }
    EXPECT_EQ(late, 0u) << late << " of " << expected.size() << " told more than "
                        << (options.stream_read_limit + slack).count() << " ms after their gap opened; longest "
                        << longest.count() << " ms: " << longest_line;
}

// The client as shipped against the relay of a quiet symbol that sends only datagrams, one each
// 600 ms (1, 2, 3, 4, 5, 1000, 1001, 1002, 1, 2, 4, 5, 7, 8, 9: its count goes back once), then
// nothing while the connection stays up: each of its three gaps is told when its wait is over
// (10 s after the datagram above it arrived, a relay of datagrams only having no streams to wait
// for), with no message after it, never before its hold, and on a loaded machine a little late
// at most; nothing more is told when the connection ends.
TEST_F(QuicClient, AQuietRelayHasEachGapToldWhenItFallsDueWithNothingAfterIt) {
    allow_log("L2 QUIC seq gap: ");
    use_shipped_waits();
    constexpr auto every = 600ms;
    constexpr auto slack = 3s;
    const std::vector<std::uint64_t> numbers = {1, 2, 3, 4, 5, 1000, 1001, 1002, 1, 2, 4, 5, 7, 8, 9};
    struct Gap {
        std::string line;
        std::int32_t above;  // the position (1 + index) of the datagram that opened it
    };
    const std::vector<Gap> gaps = {
        {"L2 QUIC seq gap: 994 messages missed (last=5, got=1000)", 6},
        {"L2 QUIC seq gap: 1 messages missed (last=2, got=4)", 11},
        {"L2 QUIC seq gap: 1 messages missed (last=5, got=7)", 13},
    };
    std::vector<std::string> expected;
    for (const Gap& gap : gaps) expected.push_back(gap.line);
    std::map<std::int32_t, std::chrono::system_clock::time_point> seen;  // when each position arrived
    std::vector<std::string> told_while_up;
    start_client(server->url());
    run(
        [&]() -> rt::awaitable<void> {
            auto session = co_await subscribed_session();
            EXPECT_TRUE(session.ok());
            if (!session) co_return;
            auto next = std::chrono::steady_clock::now();
            for (std::size_t i = 0; i < numbers.size(); ++i) {
                const auto position = static_cast<std::int64_t>(i + 1);
                const auto message = depth_message(numbers[i], position);
                auto st = co_await session->datagram(message);
                EXPECT_TRUE(st.ok());
                // Each arrives long before the next is sent.
                auto e = co_await next_depth(every);
                if (e) seen.emplace(e->position, std::chrono::system_clock::now());
                next += every;
                const auto left = next - std::chrono::steady_clock::now();
                if (left > 0s) co_await rt::sleep(left);
            }
            // Nothing more comes: the gaps are told all the same, by their due time.
            const auto told_all = [&] { return cap->messages(Level::Warn, target).size() >= expected.size(); };
            const std::chrono::milliseconds longest = options.stream_read_limit + slack;
            auto told = co_await eventually(told_all, longest);
            EXPECT_TRUE(told) << "the gaps were not told while the relay was silent";
            told_while_up = cap->messages(Level::Warn, target);
            auto ended = co_await stop_and_join();
            EXPECT_TRUE(ended);
        }(),
        60s);
    EXPECT_EQ(seen.size(), numbers.size()) << "every datagram arrives";
    EXPECT_EQ(told_while_up, expected);
    EXPECT_EQ(cap->messages(Level::Warn, target), expected) << "nothing more is told at the end";
    for (const auto& r : cap->records()) {
        if (r.level != Level::Warn || r.target != target) continue;
        const auto gap = std::find_if(gaps.begin(), gaps.end(), [&](const Gap& g) { return g.line == r.message; });
        ASSERT_NE(gap, gaps.end()) << r.message;
        const auto opened = seen.find(gap->above);
        ASSERT_NE(opened, seen.end()) << r.message;
        const auto waited = r.time - opened->second;
        EXPECT_GE(waited, options.gap_hold) << "told before its hold: " << r.message;
        EXPECT_LE(waited, options.stream_read_limit + slack) << "told late: " << r.message;
    }
}

// Relay streams with every kind of framing; after each, a datagram shows the loop went on.
struct FramingCase {
    std::string name;
    std::vector<std::byte> raw;
    bool finish = true;
    std::optional<std::int32_t> delivered;  // position of the event the stream yields
    std::string log;                        // "" or "LEVEL text" expected once
    std::size_t split = 0;                  // written in two pieces, the second after a pause
};

// The numbers run on without a gap in the order the client gets the messages, the probes'
// numbers in between, so that no gap line comes due however slowly the run goes: a gap line, or
// any WARN a case does not expect, is a fault of the framing. A stream carries one message, so
// the second in "two messages in one stream" is never read, and its number is the probe's after it.
TEST_F(QuicClient, StreamFraming) {
    // A stream whose bytes stop is released after this; well above the pause between the two
    // pieces of a split message, so that a slow run does not take that pause for a stall.
    options.stream_read_limit = 1s;
    expect_log("QUIC reliable stream payload too large: 1000001 bytes");
    expect_log("QUIC reliable stream stalled: released after 1000 ms");
    std::vector<std::byte> two = length_prefixed(depth_message(3, 21));
    const auto second = length_prefixed(depth_message(4, 22));
    two.insert(two.end(), second.begin(), second.end());
    auto oversized = bytes_of(std::string("\x00\x0f\x42\x41", 4));
    oversized.resize(4 + 100, std::byte{0x61});
    const std::vector<FramingCase> cases = {
        {"exactly 1000000 bytes", length_prefixed(depth_message_of_size(1, 20, 1'000'000)), true, 20, ""},
        {"two messages in one stream", two, true, 21, ""},
        {"1000001 bytes announced", oversized, true, std::nullopt,
         "WARN QUIC reliable stream payload too large: 1000001 bytes"},
        {"empty payload", bytes_of(std::string("\x00\x00\x00\x00", 4)), true, std::nullopt,
         "DEBUG Failed to decode QUIC stream payload: "},
        {"ends after 3 bytes", bytes_of(std::string("\x00\x00\x01", 3)), true, std::nullopt, ""},
        {"ends inside the payload", bytes_of(std::string("\x00\x00\x00\x20xxxx", 8)), true, std::nullopt, ""},
        {"stalls inside the payload", bytes_of(std::string("\x00\x00\x00\x20xxxx", 8)), false, std::nullopt,
         "WARN QUIC reliable stream stalled: released after 1000 ms"},
        // Handed to the client with only part of it there; the rest is read as it comes.
        {"the length in two pieces", length_prefixed(depth_message(10, 23)), true, 23, "", 2},
        {"the payload in two pieces", length_prefixed(depth_message(12, 24)), true, 24, "", 10},
        {"the message whole, its end later", length_prefixed(depth_message(14, 25)), true, 25, "",
         length_prefixed(depth_message(14, 25)).size()},
    };
    ASSERT_EQ(depth_message_of_size(1, 20, 1'000'000).size(), 1'000'000u);
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto session = co_await subscribed_session();
        EXPECT_TRUE(session.ok());
        if (!session) co_return;
        std::vector<quic::SendStream> kept;  // unfinished streams stay open
        std::uint64_t seq = 0;               // the last number the client got
        for (const auto& c : cases) {
            cap->clear();
            const std::span<const std::byte> raw(c.raw);
            auto stream =
                co_await session->raw_stream(raw.first(c.split > 0 ? c.split : raw.size()), c.finish && c.split == 0);
            EXPECT_TRUE(stream.ok()) << c.name;
            if (stream && c.split > 0) {
                co_await rt::sleep(50ms);  // the client has the first piece by now, on a machine not too busy
                if (c.split < raw.size()) {
                    const auto rest = asio::buffer(raw.data() + c.split, raw.size() - c.split);
                    auto wrote = co_await stream->write_all(rest);
                    auto finished = co_await stream->finish();
                    EXPECT_TRUE(wrote.ok() && finished.ok()) << c.name;
                } else {
                    // The client let the stream go after its message: the end may be refused.
                    auto finished = co_await stream->finish();
                    (void)finished;
                }
            }
            if (stream && !c.finish) kept.push_back(std::move(*stream));
            if (c.delivered) {
                auto e = co_await next_depth(10s);
                EXPECT_TRUE(e && e->position == *c.delivered) << c.name;
                ++seq;
            }
            auto probe = co_await session->datagram(depth_message(++seq, 99));
            EXPECT_TRUE(probe.ok());
            auto e = co_await next_depth(10s);
            EXPECT_TRUE(e && e->position == 99) << c.name << ": the loop did not go on";
            std::size_t expected_warns = 0;
            if (!c.log.empty()) {
                const auto space = c.log.find(' ');
                const auto level = c.log.substr(0, space) == "WARN" ? Level::Warn : Level::Debug;
                const auto text = c.log.substr(space + 1);
                const auto msgs = cap->messages(level, target);
                const auto hits = std::count_if(msgs.begin(), msgs.end(),
                                                [&](const std::string& m) { return m.rfind(text, 0) == 0; });
                EXPECT_EQ(hits, 1) << c.name;
                if (level == Level::Warn) expected_warns = 1;
            }
            EXPECT_EQ(cap->messages(Level::Warn, target).size(), expected_warns) << c.name;
        }
    }());
}

TEST_F(QuicClient, StopDuringAStalledStreamEndsAtOnce) {
    options.stream_read_limit = 30s;
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto session = co_await accept_relay_session(*server);
        EXPECT_TRUE(session.ok());
        if (!session) co_return;
        auto stalled = co_await session->raw_stream(bytes_of(std::string("\x00\x00\x10\x00partial", 11)), false);
        EXPECT_TRUE(stalled.ok());
        co_await rt::sleep(100ms);  // the client is now inside the stream's read
        const auto t0 = std::chrono::steady_clock::now();
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);  // not the 30 s read limit
    }());
    EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC: shutdown signal for ACME"), 1u);
    EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC: clean disconnect for ACME"), 1u);
}

TEST_F(QuicClient, RefusedAuthenticationIsRetriedAndNeverLogsTheKey) {
    expect_log("L2 QUIC connection error for ACME: QUIC auth failed: ");
    const std::string key = "sk-test-S3CRET";
    start_client(server->url(), false, key);
    run([&]() -> rt::awaitable<void> {
        auto first = co_await accept_relay_session(*server, "{\"status\":\"denied\",\"key\":\"" + key + "\"}");
        EXPECT_TRUE(first.ok());
        auto second = co_await accept_relay_session(*server);  // the retry after the pause
        EXPECT_TRUE(second.ok());
        if (second) {
            EXPECT_EQ(second->lines.front(), "{\"action\":\"auth\",\"api_key\":\"" + key + "\"}");
        }
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
    }());
    EXPECT_EQ(
        count(cap.sink(), Level::Warn,
              "L2 QUIC connection error for ACME: QUIC auth failed: {\"status\":\"denied\",\"key\":\"[redacted]\"}"),
        1u);
    EXPECT_FALSE(cap->contains(key));
}

// A relay that keeps the connection alive (PINGs) but never answers the authentication: the
// stop ends the task at once, and without a stop the limit ends the connection, which is
// retried after the pause.
TEST_F(QuicClient, AnUnansweredAuthenticationIsBoundedAndWatchesTheStop) {
    expect_log("QUIC auth timed out: no answer within 1500 ms");
    struct Case {
        const char* name;
        bool stop;  // else: wait for the limit
    };
    for (const Case c : {Case{"stop", true}, Case{"limit", false}}) {
        SCOPED_TRACE(c.name);
        cap->clear();
        if (client) {
            server->stop();
            settle();
            channels.emplace(feed::FeedChannels::create(ex()));
            auto [tx, rx] = rt::shutdown_signal(ex());
            stop_tx = std::move(tx);
            stop_rx = rx;
        }
        QuicServerOptions pinging;
        pinging.keep_alive = 100ms;
        start_server(pinging);
        options.connect.idle_timeout = 1s;  // only the relay's PINGs keep the connection up
        options.auth_limit = c.stop ? 60s : 1500ms;
        start_client(server->url());
        run([&]() -> rt::awaitable<void> {
            auto conn = co_await server->accept();
            EXPECT_TRUE(conn.ok());
            if (!conn) co_return;
            auto control = co_await conn->accept_bi();
            EXPECT_TRUE(control.ok());
            if (!control) co_return;
            auto auth = co_await quic::read_line(control->recv);
            EXPECT_TRUE(auth.ok());
            if (c.stop) {
                co_await rt::sleep(1500ms);  // longer than the idle time-out: the PINGs keep it up
                EXPECT_FALSE(client.finished());
                auto ended = co_await stop_and_join(2s);
                EXPECT_TRUE(ended);
                auto [ec, why] = co_await conn->async_wait_closed(asio::as_tuple(asio::use_awaitable));
                (void)ec;
                (void)why;
                auto info = conn->close_info();
                EXPECT_TRUE(info && info->by_peer && info->reason == "shutdown");
            } else {
                auto again = co_await server->accept();  // the retry after the limit and the pause
                EXPECT_TRUE(again.ok());
            }
        }());
        if (c.stop) {
            EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC: shutdown signal for ACME"), 1u);
            EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC: clean disconnect for ACME"), 1u);
        } else {
            EXPECT_GE(count(cap.sink(), Level::Warn,
                            "L2 QUIC connection error for ACME: QUIC auth timed out: no answer within 1500 ms"),
                      1u);
        }
        EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC: authenticated and subscribed to ACME"), 0u);
    }
}

// A relay that closes the connection with the key in its reason, in each form the key may be
// echoed: the ERROR and WARN lines carry the reason without it.
TEST_F(QuicClient, ACloseReasonNeverCarriesTheKeyIntoTheLog) {
    expect_log("connection closed by peer: application error 9: bad key [redacted]");
    const std::string key = "s\"k\\y/Q";
    const std::string quoted = json::quote(key);
    const std::vector<std::string> echoes = {
        key,                                  // raw
        text::percent_encode(key),            // percent-encoded
        quoted.substr(1, quoted.size() - 2),  // JSON-escaped
        text::escape_for_log(key),            // log-escaped
        "s\\\"k\\\\y\\/Q",                    // JSON-escaped with "\/"
    };
    start_client(server->url(), false, key);
    run([&]() -> rt::awaitable<void> {
        for (const auto& echo : echoes) {
            auto session = co_await subscribed_session();
            EXPECT_TRUE(session.ok());
            if (!session) co_return;
            const std::string reason = "bad key " + echo;
            co_await session->close(9, reason);
            const auto logged_holds = [&] { return !cap->messages(Level::Error, target).empty(); };
            auto logged = co_await eventually(logged_holds);
            EXPECT_TRUE(logged);
            const auto errors = cap->messages(Level::Error, target);
            if (!errors.empty()) {
                EXPECT_EQ(
                    errors.back(),
                    "QUIC datagram read error: connection closed by peer: application error 9: bad key [redacted]")
                    << echo;
            }
            cap->clear();
        }
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
    }());
    for (const auto& r : cap->records()) {
        for (const auto& form : text::secret_forms(key))
            EXPECT_EQ(r.message.find(form), std::string::npos) << r.message;
    }
}

// A legitimate 1 MB snapshot on a slow link: pieces keep coming, each well inside the silence
// limit, though the whole takes several times that limit.
TEST_F(QuicClient, ASlowButSteadyLargeStreamGetsThrough) {
    options.stream_read_limit = 1s;
    start_client(server->url());
    run(
        [&]() -> rt::awaitable<void> {
            auto session = co_await subscribed_session();
            EXPECT_TRUE(session.ok());
            if (!session) co_return;
            const auto framed = length_prefixed(depth_message_of_size(1, 42, 1'000'000));
            auto stream = co_await session->conn.open_uni();
            EXPECT_TRUE(stream.ok());
            if (!stream) co_return;
            constexpr std::size_t pieces = 25;  // about 2.5 s in all, a piece every 100 ms
            const std::size_t piece = framed.size() / pieces + 1;
            for (std::size_t at = 0; at < framed.size(); at += piece) {
                const std::size_t n = std::min(piece, framed.size() - at);
                const asio::const_buffer chunk(framed.data() + at, n);
                auto st = co_await stream->write_all(chunk);
                EXPECT_TRUE(st.ok());
                if (at + n < framed.size()) co_await rt::sleep(100ms);
            }
            // The client lets the stream go once it has the message, which may be before the end.
            auto finished = co_await stream->finish();
            (void)finished;
            auto e = co_await next_depth(5s);
            EXPECT_TRUE(e && e->position == 42);
        }(),
        30s);
    EXPECT_EQ(cap->contains("stalled"), false);
}

TEST_F(QuicClient, ReconnectsAfterThePeerClosesAndStartsTheSequenceAfresh) {
    expect_log("connection closed by peer: application error 7: bye");
    expect_log("L2 QUIC seq gap: 5 messages missed (last=3, got=9)");
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto first = co_await accept_relay_session(*server);
        EXPECT_TRUE(first.ok());
        if (!first) co_return;
        auto subscribed = co_await first->next_line();
        (void)subscribed;
        auto said = co_await first->stream_message(depth_status_message(499, "Depth feed recovering"));
        EXPECT_TRUE(said.ok());
        auto st = co_await first->datagram(depth_message(500, 1));
        EXPECT_TRUE(st.ok());
        auto e1 = co_await next_depth();
        EXPECT_TRUE(e1.has_value());
        const auto text_holds = [&] { return channels->receivers.status.size() == 1; };
        auto text_arrived = co_await eventually(text_holds);
        EXPECT_TRUE(text_arrived);
        co_await first->close(7, "bye");

        auto second = co_await accept_relay_session(*server);
        EXPECT_TRUE(second.ok());
        if (!second) co_return;
        auto subscribe = co_await second->next_line();
        EXPECT_TRUE(subscribe.ok());
        auto st2 = co_await second->datagram(depth_message(3, 2));  // far below 500: no gap warning
        EXPECT_TRUE(st2.ok());
        auto e2 = co_await next_depth();
        EXPECT_TRUE(e2 && e2->position == 2);
        auto st3 = co_await second->datagram(depth_message(9, 3));  // 4..8 missed
        EXPECT_TRUE(st3.ok());
        auto e3 = co_await next_depth();
        EXPECT_TRUE(e3.has_value());
        // The window was told of the loss, and once the relay was back it shows again what the
        // relay last said.
        std::vector<std::string> texts;
        while (auto text = channels->receivers.status.try_recv()) texts.push_back(std::move(*text));
        EXPECT_EQ(texts, (std::vector<std::string>{"Depth feed recovering", std::string(feed::LinkNotice::lost),
                                                   "Depth feed recovering"}));
        auto ended = co_await stop_and_join();
        EXPECT_TRUE(ended);
    }());
    const std::string lost = "QUIC datagram read error: connection closed by peer: application error 7: bye";
    EXPECT_EQ(count(cap.sink(), Level::Error, lost), 1u);
    EXPECT_EQ(count(cap.sink(), Level::Warn, "L2 QUIC connection error for ACME: " + lost), 1u);
    EXPECT_EQ(cap->messages(Level::Warn, target).size(), 2u);  // that, and the one gap below
    EXPECT_EQ(count(cap.sink(), Level::Warn, "L2 QUIC seq gap: 5 messages missed (last=3, got=9)"), 1u);
}

TEST_F(QuicClient, StopDuringConnectAbandonsTheAttempt) {
    // A UDP port where nothing answers: the handshake never completes.
    asio::ip::udp::socket silent(ctx, asio::ip::udp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    start_client("quic://127.0.0.1:" + std::to_string(silent.local_endpoint().port()));
    run([&]() -> rt::awaitable<void> {
        co_await rt::sleep(200ms);
        auto ended = co_await stop_and_join(3s);
        EXPECT_TRUE(ended);
    }());
    EXPECT_EQ(cap->messages(Level::Info, target), std::vector<std::string>{"L2 QUIC: clean disconnect for ACME"});
}

// A name lookup that never answers costs one limit per attempt, like every other wait on the
// relay; a stop during the lookup ends the task at once.
TEST_F(QuicClient, TheNameLookupIsBoundedAndSeesTheStop) {
    allow_log("L2 QUIC connection error for ACME: the name lookup timed out");
    for (const auto& c : lookup_cases) {
        SCOPED_TRACE(c.name);
        cap->clear();
        if (client) {
            channels.emplace(feed::FeedChannels::create(ex()));
            auto [tx, rx] = rt::shutdown_signal(ex());
            stop_tx = std::move(tx);
            stop_rx = rx;
        }
        HangingLookups hang(ex());
        const auto& lookups = hang.lookups;
        options.resolve_limit = c.limit;
        options.resolver = hang.resolver;
        start_client("quic://relay.test:4433");
        run([&]() -> rt::awaitable<void> {
            if (c.stop_during_lookup) {
                const auto looked_holds = [&] { return lookups->size() == 1; };
                auto looked = co_await eventually(looked_holds);
                EXPECT_TRUE(looked);
                auto ended = co_await stop_and_join(1s);
                EXPECT_TRUE(ended);
            } else {
                const auto again_holds = [&] { return lookups->size() >= 2; };
                auto again = co_await eventually(again_holds, 10s);
                EXPECT_TRUE(again);
                auto ended = co_await stop_and_join();
                EXPECT_TRUE(ended);
            }
        }());
        EXPECT_EQ(lookups->empty() ? std::string() : lookups->front(), "relay.test:4433");
        if (c.stop_during_lookup) {
            EXPECT_EQ(cap->messages(Level::Info, target),
                      std::vector<std::string>{"L2 QUIC: clean disconnect for ACME"});
            EXPECT_TRUE(cap->messages(Level::Warn, target).empty());
        } else {
            const auto warns = cap->messages(Level::Warn, target);
            ASSERT_FALSE(warns.empty());
            EXPECT_EQ(warns[0], "L2 QUIC connection error for ACME: the name lookup timed out");
        }
        hang.release.send(true);  // the lookups given up on end now
        settle();
    }
    EXPECT_EQ(server->attempts(), 0u);
}

TEST_F(QuicClient, StopWhileTheDepthChannelIsFull) {
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto session = co_await subscribed_session();
        EXPECT_TRUE(session.ok());
        if (!session) co_return;
        // More than the channel holds, on streams so that nothing is lost on the way; the
        // sender waits for stream credit once the client stops taking streams.
        auto send_all = [](RelaySession* s) -> rt::awaitable<void> {
            for (std::uint64_t i = 1; i <= feed::capacity::depth + 50; ++i) {
                auto st = co_await s->stream_message(depth_message(i, 1));
                if (!st) break;
            }
        };
        auto sender = rt::spawn(ex(), send_all(&*session), "sender");
        // Filling the channel takes several seconds in a sanitized build on a loaded machine.
        std::function<bool()> channel_full = [&] { return channels->receivers.depth.size() == feed::capacity::depth; };
        const std::chrono::milliseconds fill_limit = 30s;
        auto full = co_await eventually(channel_full, fill_limit);
        EXPECT_TRUE(full);
        co_await rt::sleep(50ms);
        EXPECT_FALSE(client.finished());  // waiting in the send, as the back-pressure wants
        // The session stop: the signal, then the receiving ends go.
        stop_tx.send(true);
        stop_tx.reset();
        channels->receivers = feed::FeedReceivers{};
        const auto ended_holds = [&] { return client.finished(); };
        const testing::Duration ended_limit = 2s;
        auto ended = co_await eventually(ended_holds, ended_limit);
        EXPECT_TRUE(ended);
        co_await sender.join();
    }());
    EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC: clean disconnect for ACME"), 1u);
    EXPECT_EQ(count(cap.sink(), Level::Info, "L2 QUIC disconnected for ACME, reconnecting in 3s..."), 0u);
}

// While the client waits for room in a full depth channel, datagrams pile up in the
// connection's bounded queue and the oldest are dropped: the loss shows in the log.
TEST_F(QuicClient, DroppedDatagramsAreCountedInTheLog) {
    expect_log(" datagrams dropped for ACME (receive queue full), ");
    allow_log("L2 QUIC seq gap: ");
    const auto drop_lines = [&] {
        std::vector<std::string> out;
        for (const auto& m : cap->messages(Level::Warn, target)) {
            if (m.find(" datagrams dropped for ACME (receive queue full), ") != std::string::npos) out.push_back(m);
        }
        return out;
    };
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto session = co_await subscribed_session();
        EXPECT_TRUE(session.ok());
        if (!session) co_return;
        std::uint64_t seq = 0;
        for (std::size_t i = 0; i <= feed::capacity::depth; ++i) {
            auto st = co_await session->stream_message(depth_message(++seq, 1));  // streams lose nothing
            if (!st) break;
        }
        // Filling the channel takes several seconds in a sanitized build on a loaded machine.
        std::function<bool()> channel_full = [&] { return channels->receivers.depth.size() == feed::capacity::depth; };
        const std::chrono::milliseconds fill_limit = 30s;
        auto full = co_await eventually(channel_full, fill_limit);
        EXPECT_TRUE(full);
        // About 2 MB of datagrams while the client reads nothing: more than its queue holds.
        for (int i = 0; i < 1600; ++i) {
            const auto big = depth_message_of_size(++seq, 2, 1200);
            auto st = co_await session->datagram(big);
            if (!st) break;
        }
        co_await rt::sleep(200ms);
        auto warned = co_await eventually(
            [&] {
                while (channels->receivers.depth.try_recv()) {
                }
                return drop_lines().size() == 1;
            },
            10s);
        EXPECT_TRUE(warned);
    }());
    const auto lines = drop_lines();
    ASSERT_EQ(lines.size(), 1u);  // at most one line per interval
    EXPECT_TRUE(lines.front().starts_with("L2 QUIC: ")) << lines.front();
}

TEST_F(QuicClient, AGoneReceiverEndsTheConnectionCleanlyAndItReconnects) {
    start_client(server->url());
    run([&]() -> rt::awaitable<void> {
        auto first = co_await accept_relay_session(*server);
        EXPECT_TRUE(first.ok());
        if (!first) co_return;
        auto subscribed = co_await first->next_line();
        (void)subscribed;
        channels->receivers.depth.reset();
        auto st = co_await first->datagram(depth_message(1, 1));
        EXPECT_TRUE(st.ok());
        auto second = co_await accept_relay_session(*server);
        EXPECT_TRUE(second.ok());
    }());
    EXPECT_GE(count(cap.sink(), Level::Info, "L2 QUIC: clean disconnect for ACME"), 1u);
    EXPECT_GE(count(cap.sink(), Level::Info, "L2 QUIC disconnected for ACME, reconnecting in 3s..."), 1u);
}

}  // namespace
}  // namespace kestrin::testing
