// The WebSocket relay client against the loopback relay peer (plain and TLS).
#include "kestrin/ws_client.hpp"

#include <cstdlib>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/text.hpp"
#include "support/async_test.hpp"
#include "support/log_watch.hpp"
#include "support/msgpack_writer.hpp"
#include "ws_relay_peer.hpp"
#ifdef KESTRIN_WS_SYNTHETIC_FEED
#include "synthetic_ws.hpp"
#endif

namespace kestrin::ws_client {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using log::Level;
using testing::Duration;
using testing::expect_log;
using testing::MsgpackWriter;
using testing::next_of;
using testing::run_body;
using testing::WsPeerOptions;
using testing::WsPeerSession;
using testing::WsPeerTls;
using testing::WsRelayPeer;

// The log target every capture query below filters on, so lines the peer or the harness log under
// other targets never count toward these expectations.
constexpr std::string_view kWs = log::target::ws_client;

// ---------------------------------------------------------------------------------------------
// Harness: one io_context thread runs the test body, the client and the peer (`run_body`).

// Test certificates, made once per process by the test CA script.
const std::filesystem::path& cert_dir() {
    // Built once, on the first call, under the function-local static rule; every later call from
    // any test gets the same directory or the same empty path.
    static const std::filesystem::path dir = [] {
        // mkdtemp replaces the trailing XXXXXX in place, which is why the template lives in a
        // writable std::string and its data() is passed.
        std::string tmpl = (std::filesystem::temp_directory_path() / "kestrin-ws-certs-XXXXXX").string();
        // An empty path is the failure signal; each TLS test checks it with ASSERT_FALSE before it
        // uses a certificate.
        if (mkdtemp(tmpl.data()) == nullptr) return std::filesystem::path{};
        // Both the script path and the directory are wrapped in single quotes, so a space in the
        // temporary path stays one shell argument.
        const std::string cmd = std::string("bash '") + KESTRIN_WS_CA_SCRIPT + "' '" + tmpl + "'";
        // A non-zero exit from the script also yields the empty path, so the directory is not
        // handed out when its certificates may be incomplete.
        if (std::system(cmd.c_str()) != 0) return std::filesystem::path{};
        return std::filesystem::path(tmpl);
    }();
    // Constructed after dir, so at process exit it is destroyed first and removes the certificates
    // while dir is still alive; when creation failed, dir is empty and nothing is removed.
    static const struct Cleanup {
        ~Cleanup() {
            // Removal errors land in this code and are dropped, so teardown at exit never throws.
            std::error_code ignored;
            if (!dir.empty()) std::filesystem::remove_all(dir, ignored);
        }
    } cleanup;
    return dir;
}

// Joins a file name onto the certificate directory; if the directory could not be made, the result
// is just the bare file name.
std::string cert(const char* name) { return (cert_dir() / name).string(); }
// A stem such as "server" yields the pair server.pem and server.key, in that order, as the
// certificate and key the peer presents.
WsPeerTls tls_files(const char* stem) {
    return {cert((std::string(stem) + ".pem").c_str()), cert((std::string(stem) + ".key").c_str())};
}

// Short timings so that retry and close paths finish in test time: 100ms between attempts and
// close_limit cut to 500ms.
Options fast_options() {
    Options o;
    o.reconnect_pause = 100ms;
    o.close_limit = 500ms;
    return o;
}

// A running client task with the other ends of its channels and of its stop signal.
struct Client {
    // Receiving ends of the feed channels; resetting one of them drops that receiver, which some
    // tests use to make the client end.
    feed::FeedReceivers rx;
    // Sending end of the stop signal; stop_client sends true on it and then resets it.
    rt::ShutdownSender stop;
    // Handle used to join the client task or to ask whether it has finished.
    rt::TaskHandle task;
};

// Creates fresh channels and a fresh stop signal for each client, so two clients in one test share
// no channels and no stop signal.
Client start_client(rt::Executor ex, std::string url, std::string symbol = "AAPL", bool luld = false,
                    Options options = fast_options()) {
    auto channels = feed::FeedChannels::create(ex);
    auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
    // The senders and the stop receiver move into the task; the test keeps only the opposite ends,
    // so the task sees every drop and stop the test makes.
    auto task = rt::spawn(ex,
                          run_ws_client(std::move(url), std::move(symbol), luld, std::move(channels.senders),
                                        std::move(stop_rx), std::move(options)),
                          "ws client under test");
    return Client{std::move(channels.receivers), std::move(stop_tx), task};
}

// Races the task's join against a timer of `limit` and returns got.ok<0>(), which the callers read
// as the task having ended before the timer.
rt::awaitable<bool> finishes_within(const rt::TaskHandle& task, Duration limit) {
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto got = co_await rt::select(task.async_join(asio::deferred), timer.async_wait(asio::deferred));
    co_return got.ok<0>();
}

// Raises the stop signal the way the session stop does; the task must end within `limit`.
// (No co_await inside an assertion anywhere here: g++ 12 miscompiles a co_await in a condition.)
rt::awaitable<void> stop_client(Client& c, Duration limit = 3s) {
    // Sends true at most once: after reset the sender is empty, so a second stop_client on the
    // same Client only waits again.
    if (c.stop) {
        c.stop.send(true);
        c.stop.reset();
    }
    // The wait happens even when the signal was raised elsewhere, so the call also serves as a
    // bounded join.
    const bool ended = co_await finishes_within(c.task, limit);
    EXPECT_TRUE(ended) << "the client did not end after the stop";
}

// Polls `condition` until it holds; a failure when `limit` passes first.
template <typename Condition>
rt::awaitable<void> wait_until(Condition condition, std::string_view what, Duration limit = 3s) {
    // A timeout adds a failure but lets the body go on, so later expectations still report the
    // state the client was left in.
    const bool held = co_await testing::eventually(condition, limit);
    if (!held) ADD_FAILURE() << "timed out waiting for " << what;
}

// Counts exact matches only; a message with extra text after the expected words is not counted.
std::size_t count_of(log::ScopedCapture& cap, Level level, std::string_view message) {
    const auto lines = cap->messages(level, kWs);
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), message));
}

// ---------------------------------------------------------------------------------------------
// Relay messages

MsgpackWriter& head(MsgpackWriter& w, std::size_t entries, std::uint64_t seq, std::string_view type) {
    // Writes the map header and the three common keys; `entries` is the size of the whole map, so
    // each caller passes three more than its own fields, e.g. depth writes six fields and passes
    // 9.
    return w.map(entries).str("seq").uint(seq).kv("type", type).kv("symbol", "AAPL");
}

// Each depth message here is an insert (operation 0) on the bid side from NSDQ, which matches what
// bid() builds as the expected event.
std::vector<std::byte> depth(std::uint64_t seq, std::int32_t position, double price, std::int64_t size) {
    MsgpackWriter w;
    head(w, 9, seq, "depth")
        .kv_int("position", position)
        .kv_int("operation", 0)
        .kv("side", "bid")
        .kv_f64("price", price)
        .kv_int("size", size)
        .kv("exchange", "NSDQ");
    return w.take();
}

std::vector<std::byte> trade(std::uint64_t seq) {
    MsgpackWriter w;
    // Seven entries: the three common keys plus time, price, size and exchange.
    head(w, 7, seq, "trade").kv("time", "09:30:01").kv_f64("price", 10.25).kv_int("size", 300).kv("exchange", "ARCA");
    return w.take();
}

std::vector<std::byte> rt_volume(std::uint64_t seq) {
    MsgpackWriter w;
    // Five entries: the three common keys plus total volume and VWAP, which arrive as
    // RtVolumeEvent{1e6, 10.1}.
    head(w, 5, seq, "rt_volume").kv_f64("total_volume", 1e6).kv_f64("vwap", 10.1);
    return w.take();
}

std::vector<std::byte> contract_info(std::uint64_t seq) {
    MsgpackWriter w;
    // Six entries: the common keys plus the three company fields that become one CompanyInfo.
    head(w, 6, seq, "contract_info").kv("long_name", "Apple Inc").kv("industry", "Tech").kv("category", "Phones");
    return w.take();
}

std::vector<std::byte> depth_status(std::uint64_t seq) {
    MsgpackWriter w;
    // Four entries; the message string is what the status channel receives.
    head(w, 4, seq, "depth_status").kv("message", "depth delayed");
    return w.take();
}

std::vector<std::byte> luld(std::uint64_t seq) {
    MsgpackWriter w;
    // Five entries; the two limits come out as LuldBands{11.0, 9.0}.
    head(w, 5, seq, "luld").kv_f64("limit_up", 11.0).kv_f64("limit_down", 9.0);
    return w.take();
}

// Two bid rows, then one ask row.
std::vector<std::byte> snapshot(std::uint64_t seq) {
    MsgpackWriter w;
    // Five entries: the three common keys, "bids" and "asks"; the bids array holds two rows.
    head(w, 5, seq, "snapshot").str("bids").array(2);
    w.array(5).integer(0).str("bid").f64(10.0).integer(100).str("NSDQ");
    w.array(5).integer(1).str("bid").f64(9.99).integer(200).str("ARCA");
    w.str("asks").array(1);
    // The ask row has four elements and no exchange, so the decoded ask event carries an empty
    // exchange, as the delivery test expects.
    w.array(4).integer(0).str("ask").f64(10.01).integer(50);
    return w.take();
}

// The exchange defaults to NSDQ to match what depth() writes.
feed::DepthEvent bid(std::int32_t position, double price, std::int64_t size, std::string exchange = "NSDQ") {
    return {position, feed::DepthOperation::Insert, feed::BookSide::Bid, price, size, std::move(exchange)};
}

// Connects a client to `peer` and returns the session after checking the subscribe text.
rt::awaitable<std::shared_ptr<WsPeerSession>> subscribed_session(WsRelayPeer& peer, std::string_view symbol = "AAPL") {
    // Returns nullptr when the peer got no session, so every caller checks the pointer before use;
    // the first frame must be text and equal to subscribe_text for the symbol.
    auto s = co_await peer.next_session();
    EXPECT_TRUE(s) << "no WebSocket session";
    if (!s) co_return nullptr;
    auto sub = co_await s->next();
    EXPECT_TRUE(sub && sub->text);
    if (sub) {
        EXPECT_EQ(sub->payload, subscribe_text("subscribe", symbol));
    }
    co_return s;
}

// ---------------------------------------------------------------------------------------------
// Subscription and the message path

TEST(WsClient, SubscribesWithOrWithoutLuld) {
    // Each case gives the symbol handed to the client and the Info line expected first once it is
    // connected.
    struct Case {
        bool luld;
        std::string symbol;
        std::string connected_line;
    };
    // The second case holds a quote, a backslash, a tab and two non-ASCII bytes; the expected line
    // doubles the backslash, writes the tab as \t, and keeps the quote and the non-ASCII bytes as
    // they are.
    const Case cases[] = {
        {false, "AAPL", "L2 WS connected, subscribed to AAPL"},
        // The user's symbol goes to the relay as it is and into the log escaped, on one line.
        {true, "Q\"\\\t\xC3\x89", "L2 WS connected, subscribed to Q\"\\\\\\t\xC3\x89 (with LULD)"},
        {false, "AA\r\nPL", "L2 WS connected, subscribed to AA\\r\\nPL"},
    };
    for (const auto& c : cases) {
        // A fresh capture per case keeps the at(0) check about this case's first Info line.
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsRelayPeer peer(ex);
            auto client = start_client(ex, peer.url(), c.symbol, c.luld);
            auto s = co_await peer.next_session();
            EXPECT_TRUE(s);
            if (!s) co_return;
            EXPECT_EQ(s->target(), "/api/ws/l2");
            auto first = co_await s->next();
            EXPECT_TRUE(first && first->text);
            if (first) {
                EXPECT_EQ(first->payload, subscribe_text("subscribe", c.symbol));
            }
            // With LULD the second subscribe must arrive, so the wait is generous; without it, a
            // 200ms window with nothing in it stands for no second frame.
            auto second = co_await s->next(c.luld ? 3s : 200ms);
            if (c.luld) {
                EXPECT_TRUE(second);
                if (second) {
                    EXPECT_EQ(second->payload, subscribe_text("subscribe_luld", c.symbol));
                }
            } else {
                EXPECT_FALSE(second) << second->payload;
            }
            // The log line may land after the frames reach the peer, so the test polls for it
            // instead of reading the capture at once.
            const auto wait1_holds = [&] { return cap->contains(c.connected_line); };
            const std::string_view wait1_what = "the connected line";
            co_await wait_until(wait1_holds, wait1_what);
            // at(0) demands that it is the very first Info line for this target, not just present
            // somewhere.
            EXPECT_EQ(cap->messages(Level::Info, kWs).at(0), c.connected_line);
            co_await stop_client(client);
            // Checked after the stop so the shutdown lines are covered too: no raw CR, LF or tab
            // may reach any Info line.
            for (const auto& line : cap->messages(Level::Info, kWs)) {
                EXPECT_EQ(line.find_first_of("\r\n\t"), std::string::npos) << line;
            }
        });
    }
}

TEST(WsClient, DeliversEveryMessageKindAndWarnsAboutGaps) {
    expect_log("L2 seq gap: 2 messages missed (last=48, got=51)");
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsRelayPeer peer(ex);
        auto c = start_client(ex, peer.url());
        auto s = co_await subscribed_session(peer);
        if (!s) co_return;

        // The first message after a connect never warns, whatever its seq.
        co_await s->send_binary(depth(41, 0, 10.5, 100));
        // The snapshot yields three depth rows, two bids and then the ask, which sit between the
        // first depth row and the one for seq 48 in the expected list.
        co_await s->send_binary(snapshot(42));
        co_await s->send_binary(trade(43));
        co_await s->send_binary(rt_volume(44));
        co_await s->send_binary(contract_info(45));
        co_await s->send_binary(depth_status(46));
        co_await s->send_binary(luld(47));
        // Not a relay message: dropped, and seq 48 stays the next one expected.
        std::vector<std::byte> not_a_map(2, std::byte{0x91});  // an array, and cut short
        co_await s->send_binary(std::move(not_a_map));
        // Seq 48 directly follows 47, so no warning; the malformed frame before it left the
        // expected next seq unchanged.
        co_await s->send_binary(depth(48, 1, 10.4, 5));
        // From 48 to 51 the missed count is 51 - 48 - 1 = 2, the numbers 49 and 50, which gives
        // the one warning checked below.
        co_await s->send_binary(depth(51, 2, 10.3, 7));

        std::vector<feed::DepthEvent> rows;
        // Six rows: one from seq 41, three from the snapshot, and one each from seq 48 and 51.
        for (int i = 0; i < 6; ++i) {
            auto row = co_await next_of(c.rx.depth, 3s);
            EXPECT_TRUE(row);
            if (!row) co_return;
            rows.push_back(*row);
        }
        // The ask keeps position 0 on the ask side and has an empty exchange, because the
        // snapshot's ask row carries none.
        const auto ask = feed::DepthEvent{0, feed::DepthOperation::Insert, feed::BookSide::Ask, 10.01, 50, ""};
        EXPECT_EQ(rows, (std::vector<feed::DepthEvent>{bid(0, 10.5, 100), bid(0, 10.0, 100), bid(1, 9.99, 200, "ARCA"),
                                                       ask, bid(1, 10.4, 5), bid(2, 10.3, 7)}));
        const auto trade_event = co_await next_of(c.rx.trades, 3s);
        EXPECT_EQ(trade_event, (feed::TradeEvent{"09:30:01", 10.25, 300, "ARCA"}));
        const auto volume_event = co_await next_of(c.rx.volume, 3s);
        EXPECT_EQ(volume_event, (feed::RtVolumeEvent{1e6, 10.1}));
        const auto company = co_await next_of(c.rx.company, 3s);
        // The company channel carries an optional CompanyInfo, and next_of wraps it once more: the
        // outer optional is the arrival, the inner one the info.
        EXPECT_EQ(company,
                  std::optional<std::optional<feed::CompanyInfo>>(feed::CompanyInfo{"Apple Inc", "Tech", "Phones"}));
        const auto status = co_await next_of(c.rx.status, 3s);
        EXPECT_EQ(status, std::string("depth delayed"));
        const auto bands = co_await next_of(c.rx.luld, 3s);
        EXPECT_EQ(bands, (feed::LuldBands{11.0, 9.0}));

        // The gap warning is the only warning: neither the first message after the connect nor the
        // malformed frame warns.
        EXPECT_EQ(cap->messages(Level::Warn, kWs),
                  std::vector<std::string>{"L2 seq gap: 2 messages missed (last=48, got=51)"});
        // Exactly one decode failure, for the truncated frame; every other frame decoded.
        const auto debug = cap->messages(Level::Debug, kWs);
        EXPECT_EQ(
            std::count_if(debug.begin(), debug.end(),
                          [](const std::string& m) { return m.starts_with("Failed to decode msgpack L2 message: "); }),
            1);
        co_await stop_client(c);
    });
}

// One ordered stream: a number below the last one becomes the last one, and the gaps after it
// are told from it.
TEST(WsClient, GapsAreToldFromTheLastNumberEvenWhenItWentBack) {
    // allow_log admits any gap warning here; the exact list of warnings is checked further down.
    testing::allow_log("L2 seq gap: ");
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsRelayPeer peer(ex);
        auto c = start_client(ex, peer.url());
        auto s = co_await subscribed_session(peer);
        if (!s) co_return;
        // Traced: 5 to 8 follow on; 3 goes back and becomes the last number with no warning; 10
        // after 3 misses 6; 11 follows; 1000 after 11 misses 988; 1001 follows; 1 goes back
        // silently; 2 follows; 4 after 2 misses 1.
        const std::vector<std::uint64_t> numbers = {5, 6, 7, 8, 3, 10, 11, 1000, 1001, 1, 2, 4};
        for (const std::uint64_t seq : numbers) co_await s->send_binary(depth(seq, 0, 10.5, 100));
        // Every message must still come out as a depth row, whether it was warned about or not, so
        // all twelve are read.
        for (std::size_t i = 0; i < numbers.size(); ++i) {
            auto row = co_await next_of(c.rx.depth, 3s);
            EXPECT_TRUE(row);
            if (!row) co_return;
        }
        EXPECT_EQ(cap->messages(Level::Warn, kWs),
                  (std::vector<std::string>{"L2 seq gap: 6 messages missed (last=3, got=10)",
                                            "L2 seq gap: 988 messages missed (last=11, got=1000)",
                                            "L2 seq gap: 1 messages missed (last=2, got=4)"}));
        co_await stop_client(c);
    });
}

TEST(WsClient, FullChannelSlowsTheClientDownWithoutLosingMessages) {
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsRelayPeer peer(ex);
        auto c = start_client(ex, peer.url());
        auto s = co_await subscribed_session(peer);
        if (!s) co_return;
        constexpr int kCount = 2500;  // well beyond the depth channel's 1000
        // Positions run from 1 to 2500 and are used to check the order on the way out.
        for (int i = 1; i <= kCount; ++i) co_await s->send_binary(depth(static_cast<std::uint64_t>(i), i, 1.0, i));
        // The channel can hold only its capacity; waiting until it is full shows the client has
        // stalled on the send rather than dropping rows.
        const auto wait2_holds = [&] { return c.rx.depth.size() >= feed::capacity::depth; };
        const std::string_view wait2_what = "a full depth channel";
        co_await wait_until(wait2_holds, wait2_what);
        // Exactly the capacity and no more: the other 1500 rows are held back instead of queued
        // past the bound.
        EXPECT_EQ(c.rx.depth.size(), feed::capacity::depth);
        // Reading all 2500 in position order shows that nothing was lost or reordered while the
        // client waited.
        for (int i = 1; i <= kCount; ++i) {
            auto row = co_await next_of(c.rx.depth, 3s);
            EXPECT_TRUE(row) << i;
            if (!row) co_return;
            EXPECT_EQ(row->position, i);
        }
        co_await stop_client(c);
    });
}

// ---------------------------------------------------------------------------------------------
// Texts and control frames

TEST(WsClient, AnswersHeartbeatsAndLogsRelayTexts) {
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsRelayPeer peer(ex);
        auto c = start_client(ex, peer.url());
        auto s = co_await subscribed_session(peer);
        if (!s) co_return;

        // "ping" in lower case gets no answer: the first reply is the one to the real "Ping".
        co_await s->send_text(R"({"type":"ping"})");
        // Only the capitalised type gets the pong; the reply has no ts field in it.
        co_await s->send_text(R"({"type":"Ping","ts":1})");
        auto reply = co_await s->next();
        EXPECT_TRUE(reply && reply->text);
        if (reply) {
            EXPECT_EQ(reply->payload, R"({"action":"pong"})");
        }
        // A 200ms window with no further frame shows the lower-case ping and the Ping together
        // drew exactly one reply.
        const auto no_reply = co_await s->next(200ms);
        EXPECT_FALSE(no_reply);

        // A ping frame is answered by a pong frame with the same payload.
        co_await s->ping("probe-42");
        // The ping frame is answered at the WebSocket layer, apart from the JSON heartbeat above.
        const auto pong = co_await s->next_pong();
        EXPECT_EQ(pong, std::optional<std::string>("probe-42"));

        // The embedded newline must appear as \n in the debug line, which keeps the log entry on
        // one line.
        co_await s->send_text("{\"type\":\"Status\",\n\"message\":\"feed ok\"}");
        // Not JSON: the expected lists below have no line for it at Debug, Warn or Error for this
        // target.
        co_await s->send_text("not json at all");
        co_await s->send_text("[1,2]");
        co_await s->send_text(R"({"type":7})");
        co_await s->send_binary(depth(1, 0, 1.0, 1));  // marks the end of the texts
        // Waiting for the depth row after the texts means all texts were handled before the logs
        // are read, as the client reads the frames of one connection in order.
        const auto marker = co_await next_of(c.rx.depth, 3s);
        EXPECT_TRUE(marker);

        // The Ping heartbeat has no entry: an answered heartbeat leaves no debug line.
        EXPECT_EQ(cap->messages(Level::Debug, kWs),
                  (std::vector<std::string>{"L2 WS unknown text message: {\"type\":\"ping\"}",
                                            "L2 WS status message: {\"type\":\"Status\",\\n\"message\":\"feed ok\"}",
                                            "L2 WS unknown text message: [1,2]",
                                            "L2 WS unknown text message: {\"type\":7}"}));
        EXPECT_TRUE(cap->messages(Level::Warn, kWs).empty());
        EXPECT_TRUE(cap->messages(Level::Error, kWs).empty());
        co_await stop_client(c);
    });
}

// ---------------------------------------------------------------------------------------------
// Ends of a connection, and of the task

TEST(WsClient, ReconnectsAndResubscribesAfterTheRelayGoes) {
    enum class Way { CloseFrame, TcpDrop };
    // A clean close frame and an abrupt TCP drop must both lead to the same reconnect and
    // resubscribe.
    for (const Way way : {Way::CloseFrame, Way::TcpDrop}) {
        SCOPED_TRACE(way == Way::CloseFrame ? "close frame" : "TCP drop");
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsRelayPeer peer(ex);
            auto c = start_client(ex, peer.url());
            auto first = co_await subscribed_session(peer);
            if (!first) co_return;
            // A status before the loss, so the test can see it repeated after the reconnect.
            co_await first->send_binary(depth_status(6));
            co_await first->send_binary(depth(7, 0, 1.0, 1));
            // Reading this row first makes sure the first connection was live before it is ended.
            const auto before = co_await next_of(c.rx.depth, 3s);
            EXPECT_TRUE(before);
            if (way == Way::CloseFrame) {
                co_await first->close();
            } else {
                first->drop();
            }

            // The second session must again open with the subscribe frame, so the client has
            // resubscribed.
            auto second = co_await subscribed_session(peer);
            if (!second) co_return;
            // A fresh connection starts a fresh sequence: no gap warning for 100 after 7.
            co_await second->send_binary(depth(100, 1, 2.0, 2));
            const auto after = co_await next_of(c.rx.depth, 3s);
            EXPECT_EQ(after, bid(1, 2.0, 2));
            // The window is told of the loss, and once the relay is back it shows what the
            // relay last said.
            std::vector<std::string> texts;
            while (auto text = c.rx.status.try_recv()) texts.push_back(std::move(*text));
            // The second session never sends a status, so the last "depth delayed" is the client
            // repeating the last relay status after the reconnect, with the lost notice between
            // the two.
            EXPECT_EQ(texts, (std::vector<std::string>{"depth delayed", std::string(feed::LinkNotice::lost),
                                                       "depth delayed"}));

            // The text reads 5s although the pause here is 100ms, so the check is on the fixed
            // wording of the line.
            EXPECT_EQ(count_of(cap, Level::Info, "L2 WS disconnected for AAPL, reconnecting in 5s..."), 1u);
            // Two connected lines, one for each session.
            EXPECT_EQ(count_of(cap, Level::Info, "L2 WS connected, subscribed to AAPL"), 2u);
            EXPECT_TRUE(cap->messages(Level::Error, kWs).empty());
            EXPECT_TRUE(cap->messages(Level::Warn, kWs).empty());
            co_await stop_client(c);
        });
    }
}

TEST(WsClient, RetriesFailedConnectsUntilStoppedDuringThePause) {
    expect_log("L2 WS connect failed (");
    struct Case {
        const char* name;
        unsigned reject_status;  // 0: nobody listens on the port
        std::string error_part;
    };
    // Two ways to fail: no listener at all, or a peer that answers the opening handshake with 403.
    const Case cases[] = {
        {"refused", 0, "Connection refused"},
        {"handshake declined", 403, "declined"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsPeerOptions options;
            options.reject_status = c.reject_status;
            auto peer = std::make_unique<WsRelayPeer>(ex, options);
            // The URL is taken before the peer may be destroyed, so the refused case still aims at
            // the port that peer had.
            const std::string url = peer->url("/api/ws/l2");
            if (c.reject_status == 0) peer.reset();  // frees the port: connects are refused

            Options fast = fast_options();
            fast.reconnect_pause = 50ms;
            // The client gets the URL with the key query, yet each warning below must start with
            // the URL without it, so the key is stripped from logged URLs.
            auto client = start_client(ex, url + "?api_key=abc", "AAPL", false, fast);
            // Three warnings mean at least three attempts, each after a 50ms pause.
            const auto wait3_holds = [&] { return cap->messages(Level::Warn, kWs).size() >= 3; };
            const std::string_view wait3_what = "three failed connects";
            co_await wait_until(wait3_holds, wait3_what);
            for (const auto& line : cap->messages(Level::Warn, kWs)) {
                EXPECT_TRUE(line.starts_with("L2 WS connect failed (" + url + "): ")) << line;
                EXPECT_NE(line.find(c.error_part), std::string::npos) << line;
            }
            // Only the declining peer still exists and counts the handshakes it turned down.
            if (peer) {
                EXPECT_GE(peer->rejected(), 3u);
            }
            // The window is told once that the relay cannot be reached, not at every attempt.
            std::vector<std::string> texts;
            while (auto text = client.rx.status.try_recv()) texts.push_back(std::move(*text));
            // One unreachable notice for three or more failed attempts.
            EXPECT_EQ(texts, std::vector<std::string>{std::string(feed::LinkNotice::unreachable)});

            // The signal during a pause ends the task at once, and nothing more is logged.
            fast.reconnect_pause = 10s;
            auto slow = start_client(ex, url, "MSFT", false, fast);
            // This disconnected line shows the second client has failed once and is now in its
            // pause; MSFT tells its lines apart from the first client's AAPL lines.
            co_await wait_until(
                [&] { return count_of(cap, Level::Info, "L2 WS disconnected for MSFT, reconnecting in 5s...") == 1; },
                "the pause of the second client");
            // Records logged after this point come from the stops; none of them may name MSFT.
            const auto before = cap->records().size();
            co_await stop_client(slow, 1s);
            co_await stop_client(client);
            std::size_t msft_after = 0;
            const auto records = cap->records();
            for (std::size_t i = before; i < records.size(); ++i) {
                if (records[i].message.find("MSFT") != std::string::npos) ++msft_after;
            }
            EXPECT_EQ(msft_after, 0u);
        });
    }
}

TEST(WsClient, StopsBeforeOrDuringTheConnect) {
    // Already stopped: one line, no attempt at all.
    {
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsRelayPeer peer(ex);
            auto channels = feed::FeedChannels::create(ex);
            auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
            // The stop is raised before the spawn, so the task finds it set on its first check.
            stop_tx.send(true);
            auto task = rt::spawn(ex, run_ws_client(peer.url(), "AAPL", false, std::move(channels.senders),
                                                    std::move(stop_rx), fast_options()));
            const bool ended = co_await finishes_within(task, 1s);
            EXPECT_TRUE(ended);
            EXPECT_EQ(cap->messages(Level::Info, kWs),
                      std::vector<std::string>{"L2 WS task: shutdown before connect for AAPL"});
            // Not even a TCP connect reached the peer.
            EXPECT_EQ(peer.tcp_accepted(), 0u);
        });
    }
    // A relay that accepts TCP and then never answers (stuck in the TLS or the WebSocket
    // handshake): the stop still ends the task at once.
    for (const bool tls : {false, true}) {
        SCOPED_TRACE(tls ? "wss" : "ws");
        // The ASSERT ends the whole test when the certificates are missing, since the wss run
        // needs them.
        ASSERT_FALSE(cert_dir().empty());
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsPeerOptions options;
            // A silent peer accepts TCP and then never answers the TLS or WebSocket handshake.
            options.silent = true;
            if (tls) options.tls = tls_files("server");
            WsRelayPeer peer(ex, options);
            Options o = fast_options();
            o.ca_file = cert("ca.pem");
            auto c = start_client(ex, peer.url(), "AAPL", false, o);
            const auto wait4_holds = [&] { return peer.tcp_accepted() == 1; };
            const std::string_view wait4_what = "the TCP connection";
            co_await wait_until(wait4_holds, wait4_what);
            // A short pause after the accept so the stop arrives while the client is inside the
            // handshake, not before it.
            co_await rt::sleep(50ms);
            // The stop must end the task within 1s even though the peer never answers.
            co_await stop_client(c, 1s);
            EXPECT_EQ(cap->messages(Level::Info, kWs),
                      std::vector<std::string>{"L2 WS task: shutdown during connect for AAPL"});
            EXPECT_TRUE(cap->messages(Level::Warn, kWs).empty());
        });
    }
}

// A relay that accepts TCP and then stalls costs one limit per attempt, whichever phase it
// stalls in; the attempt fails like any connect and is retried after the pause.
TEST(WsClient, EveryConnectPhaseIsBounded) {
    expect_log("L2 WS connect failed (");
    ASSERT_FALSE(cert_dir().empty());
    struct Case {
        const char* name;
        bool tls;
        std::string error_part;
    };
    // The TLS case stalls before TLS completes, the plain case in the WebSocket opening handshake,
    // and each phase has its own timeout text.
    const Case cases[] = {
        {"stalled in the TLS handshake", true, "the TLS handshake timed out"},
        {"stalled in the opening handshake", false, "due to a timeout"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsPeerOptions options;
            options.silent = true;
            if (c.tls) options.tls = tls_files("server");
            WsRelayPeer peer(ex, options);
            Options o = fast_options();
            o.ca_file = cert("ca.pem");
            // Both limits at 300ms, so a stalled attempt ends well within the 10s wait below,
            // whichever phase it stalls in.
            o.tls_handshake_limit = 300ms;
            o.handshake_limit = 300ms;
            auto client = start_client(ex, peer.url(), "AAPL", false, o);
            // A second accepted TCP connection means the first attempt hit its limit, failed and
            // was retried after the pause.
            const auto wait5_holds = [&] { return peer.tcp_accepted() >= 2; };
            const std::string_view wait5_what = "a second attempt";
            const Duration wait5_limit = 10s;
            co_await wait_until(wait5_holds, wait5_what, wait5_limit);
            const auto warns = cap->messages(Level::Warn, kWs);
            EXPECT_FALSE(warns.empty());
            if (!warns.empty()) {
                // The warning names the URL as given, which here has no key to strip.
                EXPECT_TRUE(warns[0].starts_with("L2 WS connect failed (" + peer.url() + "): ")) << warns[0];
                EXPECT_NE(warns[0].find(c.error_part), std::string::npos) << warns[0];
            }
            co_await stop_client(client);
        });
    }
}

// A name lookup that never answers costs one limit per attempt, like every other phase of the
// connect; a stop during the lookup ends the task at once.
TEST(WsClient, TheNameLookupIsBoundedAndSeesTheStop) {
    // allow_log names the exact warning the first case is expected to produce.
    testing::allow_log("L2 WS connect failed (ws://relay.test:8080/feed): the name lookup timed out");
    struct Case {
        const char* name;
        Duration limit;
        bool stop_during_lookup;  // else: wait for a second attempt
    };
    const Case cases[] = {
        {"a lookup that outlasts its limit", 200ms, false},
        {"a stop during the lookup", 1h, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            // hang_tx stays alive for the whole body and never sends, so changed() below never
            // completes and every lookup hangs until it is cut off.
            auto [hang_tx, hang_rx] = rt::shutdown_signal(ex);  // never changes while the test runs
            // Shared with the resolver lambda, so the test still sees the recorded lookups after
            // the lambda is copied into the options.
            auto lookups = std::make_shared<std::vector<std::string>>();
            Options o = fast_options();
            // 200ms in the first case so lookups time out; 1h in the second so only the stop can
            // end the lookup.
            o.resolve_limit = c.limit;
            // Replaces name resolution: it records the host and port it was asked for, then waits
            // on the signal that never changes.
            o.resolve = [hang_rx, lookups](
                            std::string host,
                            std::uint16_t port) -> rt::awaitable<Result<std::vector<asio::ip::tcp::endpoint>>> {
                lookups->push_back(host + ":" + std::to_string(port));
                // A copy of the receiver, so each lookup waits on its own receiver and the
                // captured one is left as it was.
                rt::ShutdownReceiver hang = hang_rx;
                const bool changed = co_await hang.changed();
                (void)changed;
                // Reached only if the signal changes, which never happens while the test runs.
                co_return make_error("released");
            };
            // Only the hook resolves names, so this host never reaches a real resolver.
            const std::string url = "ws://relay.test:8080/feed";
            auto client = start_client(ex, url, "AAPL", false, o);
            if (c.stop_during_lookup) {
                const auto wait6_holds = [&] { return lookups->size() == 1; };
                const std::string_view wait6_what = "the lookup";
                co_await wait_until(wait6_holds, wait6_what);
                co_await stop_client(client, 1s);
                EXPECT_EQ(cap->messages(Level::Info, kWs),
                          std::vector<std::string>{"L2 WS task: shutdown during connect for AAPL"});
                EXPECT_TRUE(cap->messages(Level::Warn, kWs).empty());
            } else {
                // A second lookup means the first timed out after 200ms, failed and was retried
                // after the 100ms pause.
                const auto wait7_holds = [&] { return lookups->size() >= 2; };
                const std::string_view wait7_what = "a second lookup";
                const Duration wait7_limit = 10s;
                co_await wait_until(wait7_holds, wait7_what, wait7_limit);
                const auto warns = cap->messages(Level::Warn, kWs);
                EXPECT_FALSE(warns.empty());
                if (!warns.empty()) {
                    EXPECT_EQ(warns[0], "L2 WS connect failed (" + url + "): the name lookup timed out");
                }
                co_await stop_client(client);
            }
            // The hook receives the host and the port parsed from the URL, 8080 here.
            EXPECT_EQ(lookups->empty() ? std::string() : lookups->front(), "relay.test:8080");
        });
    }
}

TEST(WsClient, StopWhileReadingSendsACloseFrameAndEnds) {
    // The session stop stores true and drops the sender; a sender that is simply gone counts too.
    for (const bool store_true : {true, false}) {
        SCOPED_TRACE(store_true ? "true stored" : "sender dropped");
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsRelayPeer peer(ex);
            auto c = start_client(ex, peer.url());
            auto s = co_await subscribed_session(peer);
            if (!s) co_return;
            s->keep_reading();  // a relay that reads answers the closing handshake
            // Only the first run stores true; both runs then reset the sender, and the client must
            // treat a gone sender as a stop.
            if (store_true) c.stop.send(true);
            c.stop.reset();
            const bool ended = co_await finishes_within(c.task, 2s);
            EXPECT_TRUE(ended);
            const bool peer_saw_end = co_await s->wait_end();
            EXPECT_TRUE(peer_saw_end);
            EXPECT_EQ(s->close_code(), std::optional<unsigned>(0));  // a close frame without payload
            // One shutdown line at Info, however the stop came.
            EXPECT_EQ(count_of(cap, Level::Info, "L2 WS task: shutdown signal for AAPL, closing"), 1u);
            // Exactly one TCP connect: the client did not reconnect after the stop.
            EXPECT_EQ(peer.tcp_accepted(), 1u);
        });
    }
}

TEST(WsClient, EndsOnlyWhenADepthTradeOrVolumeReceiverIsGone) {
    struct Case {
        const char* name;
        std::function<void(feed::FeedReceivers&)> drop;
        std::function<std::vector<std::byte>(std::uint64_t)> message;
        bool ends;
    };
    // Only the depth, trades and volume receivers end the task when gone; the snapshot case drops
    // the depth receiver too, yet a snapshot does not end it.
    const Case cases[] = {
        {"depth", [](auto& rx) { rx.depth.reset(); }, [](std::uint64_t s) { return depth(s, 0, 1.0, 1); }, true},
        {"trades", [](auto& rx) { rx.trades.reset(); }, trade, true},
        {"volume", [](auto& rx) { rx.volume.reset(); }, rt_volume, true},
        {"snapshot", [](auto& rx) { rx.depth.reset(); }, snapshot, false},
        {"company", [](auto& rx) { rx.company.reset(); }, contract_info, false},
        {"status", [](auto& rx) { rx.status.reset(); }, depth_status, false},
        {"luld", [](auto& rx) { rx.luld.reset(); }, luld, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsRelayPeer peer(ex);
            auto client = start_client(ex, peer.url());
            auto s = co_await subscribed_session(peer);
            if (!s) co_return;
            // The peer keeps reading so it can see the client's close frame in the ending cases.
            s->keep_reading();
            // The receiver is dropped before the message is sent, so the client's send for it is
            // the first to find no receiver.
            c.drop(client.rx);
            co_await s->send_binary(c.message(1));
            if (c.ends) {
                const bool ended = co_await finishes_within(client.task, 2s);
                EXPECT_TRUE(ended);
                const bool peer_saw_end = co_await s->wait_end();
                EXPECT_TRUE(peer_saw_end);
                EXPECT_EQ(s->close_code(), std::optional<unsigned>(0));
                EXPECT_EQ(count_of(cap, Level::Debug, "Receiver dropped, closing WS"), 1u);
                co_await rt::sleep(300ms);  // three reconnect pauses: no new connection
                EXPECT_EQ(peer.tcp_accepted(), 1u);
            } else {
                // The connection reads on: a trade still arrives.
                co_await s->send_binary(trade(2));
                const auto still = co_await next_of(client.rx.trades, 3s);
                EXPECT_TRUE(still);
                // The task still runs after the message for the dropped channel.
                EXPECT_FALSE(client.task.finished());
                EXPECT_EQ(count_of(cap, Level::Debug, "Receiver dropped, closing WS"), 0u);
                co_await stop_client(client);
            }
        });
    }
}

TEST(WsClient, ProbesASilentRelayAndDropsItWhenThePingGoesUnanswered) {
    expect_log("L2 WS relay silent and ping unanswered for AAPL, dropping connection");
    for (const bool answers : {false, true}) {
        SCOPED_TRACE(answers ? "relay answers pings" : "relay silent");
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsRelayPeer peer(ex);
            Options o = fast_options();
            // A probe after 100ms of silence from the relay.
            o.idle_probe = 100ms;
            auto c = start_client(ex, peer.url(), "AAPL", false, o);
            auto s = co_await subscribed_session(peer);
            if (!s) co_return;
            // A peer that reads answers pings on its own; one that does not read never does.
            if (answers) s->keep_reading();
            if (answers) {
                co_await rt::sleep(600ms);  // six probe periods of silence
                // Still the same connection, and a frame after the long silence is handled.
                EXPECT_EQ(peer.tcp_accepted(), 1u);
                co_await s->send_binary(depth(1, 0, 1.0, 1));
                const auto late = co_await next_of(c.rx.depth, 3s);
                EXPECT_TRUE(late);
                EXPECT_TRUE(cap->messages(Level::Warn, kWs).empty());
            } else {
                // The silent peer never reads, so the probe ping goes unanswered and the client
                // drops the connection.
                co_await wait_until(
                    [&] {
                        return count_of(cap, Level::Warn,
                                        "L2 WS relay silent and ping unanswered for AAPL, dropping connection") >= 1;
                    },
                    "the unanswered ping");
                // A new session that opens with the subscribe frame shows that the client came
                // back after dropping the silent one.
                const auto again = co_await subscribed_session(peer);  // reconnected
                EXPECT_TRUE(again);
            }
            co_await stop_client(c);
        });
    }
}

TEST(WsClient, OversizedMessageFailsTheConnection) {
    expect_log("L2 WS error: The WebSocket message exceeded the locally configured limit");
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsRelayPeer peer(ex);
        auto c = start_client(ex, peer.url());  // the product's 16 MiB limit
        auto s = co_await subscribed_session(peer);
        if (!s) co_return;
        s->keep_reading();  // sees the client's close frame and ends the connection
        // 16 * 1024 * 1024 + 1 = 16,777,217 bytes, one byte over the limit, so the read fails
        // instead of the message being decoded.
        co_await s->send_binary(std::vector<std::byte>(std::size_t{16} * 1024 * 1024 + 1, std::byte{0}));
        // This failure is logged at Error, while connect failures are warnings.
        const auto wait8_holds = [&] { return !cap->messages(Level::Error, kWs).empty(); };
        const std::string_view wait8_what = "the read error";
        co_await wait_until(wait8_holds, wait8_what);
        const auto errors = cap->messages(Level::Error, kWs);
        if (!errors.empty()) {
            EXPECT_TRUE(errors[0].starts_with("L2 WS error: ")) << errors[0];
        }
        const auto again = co_await subscribed_session(peer);  // and the client comes back
        EXPECT_TRUE(again);
        co_await stop_client(c);
    });
}

// ---------------------------------------------------------------------------------------------
// TLS

TEST(WsClientTls, VerifiesTheRelayCertificate) {
    expect_log("certificate verify failed (SSL routines): ");
    ASSERT_FALSE(cert_dir().empty());
    struct Case {
        const char* name;
        const char* server;      // certificate the peer presents
        const char* host;        // host in the URL
        bool trust_test_ca;      // false: the system's roots only
        std::string error_part;  // empty: must connect
    };
    const Case cases[] = {
        {"by name", "server", "localhost", true, ""},
        {"by address", "server", "127.0.0.1", true, ""},
        {"unknown issuer", "server", "localhost", false, "certificate verify failed"},
        {"expired", "expired", "localhost", true, "certificate has expired"},
        {"wrong name", "wrongname", "localhost", true, "hostname mismatch"},
        {"wrong address", "wrongname", "127.0.0.1", true, "IP address mismatch"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture cap;
        run_body([&](rt::Executor ex) -> rt::awaitable<void> {
            WsPeerOptions options;
            options.tls = tls_files(c.server);
            WsRelayPeer peer(ex, options);
            Options o = fast_options();
            // Without the test CA the client trusts only the system's roots, which do not include
            // the test issuer.
            if (c.trust_test_ca) o.ca_file = cert("ca.pem");
            // The host argument sets only the name in the URL; the peer stays on the same address.
            auto client = start_client(ex, peer.url("/api/ws/l2", c.host), "AAPL", false, o);
            if (c.error_part.empty()) {
                const auto session = co_await subscribed_session(peer);
                EXPECT_TRUE(session);
            } else {
                const auto wait9_holds = [&] { return !cap->messages(Level::Warn, kWs).empty(); };
                const std::string_view wait9_what = "the connect failure";
                co_await wait_until(wait9_holds, wait9_what);
                const auto warns = cap->messages(Level::Warn, kWs);
                if (!warns.empty()) {
                    EXPECT_NE(warns[0].find(c.error_part), std::string::npos) << warns[0];
                }
                // After a failed verify no WebSocket session may reach the peer; 100ms suffices
                // because the failure has already been logged.
                const auto session = co_await peer.next_session(100ms);
                EXPECT_FALSE(session);
            }
            co_await stop_client(client);
        });
    }
}

TEST(WsClientTls, TrustsTheFileNamedBySslCertFile) {
    ASSERT_FALSE(cert_dir().empty());
    // A later setenv may overwrite the storage getenv returned, so the value is copied into saved
    // before the change.
    const char* previous = std::getenv("SSL_CERT_FILE");
    const std::string saved = previous ? previous : "";
    // The overwrite flag 1 replaces any value already set.
    setenv("SSL_CERT_FILE", cert("ca.pem").c_str(), 1);
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsPeerOptions options;
        options.tls = tls_files("server");
        WsRelayPeer peer(ex, options);
        auto c = start_client(ex, peer.url("/api/ws/l2", "localhost"));  // no CA file of its own
        const auto session = co_await subscribed_session(peer);
        EXPECT_TRUE(session);
        co_await stop_client(c);
    });
    // Puts back the old value, or removes the variable when none was set, so later tests see the
    // environment as it was.
    if (previous) {
        setenv("SSL_CERT_FILE", saved.c_str(), 1);
    } else {
        unsetenv("SSL_CERT_FILE");
    }
}

// ---------------------------------------------------------------------------------------------
// The API key

TEST(WsClient, TheApiKeyNeverShowsInLogsOrErrors) {
    expect_log("L2 WS connect failed (");
    ASSERT_FALSE(cert_dir().empty());
    // The key mixes a slash, an ampersand and an equals sign, all of which change under
    // percent-encoding.
    const std::string key = "Sup3r/Secret&Key=1";
    // Each of the three forms must be absent from every record: the raw key, the encoder's output,
    // and a literal percent-encoded spelling.
    const std::vector<std::string> forms = {key, text::percent_encode(key), "Sup3r%2fSecret%26Key%3d1"};
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        // Travels, percent-encoded, in the query of the opening handshake over loopback ws://.
        {
            WsRelayPeer peer(ex);
            // ws_url_with_api_key adds the key to the URL's query.
            auto c = start_client(ex, ws_url_with_api_key(peer.url(), key));
            auto s = co_await subscribed_session(peer);
            if (s) {
                // The peer sees the key only in the request target, percent-encoded.
                EXPECT_EQ(s->target(), "/api/ws/l2?api_key=" + text::percent_encode(key));
            }
            co_await stop_client(c);
        }
        // Never sent in clear to a host that is not loopback: the attempt fails before any
        // packet leaves (192.0.2.1 is a documentation address).
        {
            auto c = start_client(ex, ws_url_with_api_key("ws://192.0.2.1:9/api/ws/l2", key));
            // The refusal is logged and the stop follows without any connect taking place.
            const auto wait10_holds = [&] { return cap->contains("refusing to send the API key"); };
            const std::string_view wait10_what = "the refusal";
            co_await wait_until(wait10_holds, wait10_what);
            co_await stop_client(c);
        }
        // Failures whose library texts could carry the URL: refused, declined, TLS refused.
        {
            // A peer made and destroyed only to leave a port where connects are refused.
            auto closed = std::make_unique<WsRelayPeer>(ex);
            const std::string refused_url = closed->url();
            closed.reset();
            WsPeerOptions declined_options;
            // 401 declines the handshake, another failure whose text could quote the URL.
            declined_options.reject_status = 401;
            WsRelayPeer declined(ex, declined_options);
            WsPeerOptions tls_options;
            // The wrongname certificate fails verification for localhost, which covers the TLS
            // failure path too.
            tls_options.tls = tls_files("wrongname");
            WsRelayPeer wrong_name(ex, tls_options);
            Options o = fast_options();
            o.ca_file = cert("ca.pem");
            // The extra x=1 query checks that a key added to a URL that already has a query stays
            // out of the logs as well.
            for (const auto& url : {refused_url, declined.url(), wrong_name.url("/api/ws/l2?x=1", "localhost")}) {
                auto c = start_client(ex, ws_url_with_api_key(url, key), "AAPL", false, o);
                // Counting warnings before each client lets the wait see this client's failure and
                // not an earlier one.
                const auto warns_before = cap->messages(Level::Warn, kWs).size();
                const auto warned = [&] { return cap->messages(Level::Warn, kWs).size() > warns_before; };
                // The timeout text uses the URL without the key, so even a failure of this test
                // does not print it.
                const std::string shown_url = text::url_without_api_key(url);
                const std::string_view what = shown_url;
                const Duration limit = 5s;
                co_await wait_until(warned, what, limit);
                co_await stop_client(c);
            }
        }
    });
    const auto records = cap->records();
    // More than ten records make sure the checks below have lines to look at.
    EXPECT_GT(records.size(), 10u);
    for (const auto& r : records) {
        for (const auto& form : forms) {
            EXPECT_EQ(r.message.find(form), std::string::npos) << r.message;
            // Structured fields are searched as well as the message text.
            for (const auto& f : r.fields) EXPECT_EQ(f.value.find(form), std::string::npos) << f.value;
        }
    }
}

// Texts and frames from the relay that echo the key, in every form it may take, reach the
// debug lines without it.
TEST(WsClient, RelayTextsThatEchoTheKeyAreRedacted) {
    // The key holds a quote, a backslash and a slash, so its raw, JSON-escaped and percent-encoded
    // forms all differ.
    const std::string key = "q\"uo\\te/K3y";
    // json::quote adds the surrounding quotes; substr drops the first and last character, leaving
    // the escaped body as it sits inside a JSON string.
    const auto json_escaped = [](const std::string& k) {
        const std::string quoted = json::quote(k);
        return quoted.substr(1, quoted.size() - 2);
    };
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        WsRelayPeer peer(ex);
        auto c = start_client(ex, ws_url_with_api_key(peer.url(), key));
        auto s = co_await subscribed_session(peer);
        if (!s) co_return;
        // A status text that echoes the key JSON-escaped.
        co_await s->send_text("{\"type\":\"Status\",\"message\":\"key " + json_escaped(key) + " accepted\"}");
        // The key percent-encoded inside a URL within a status text.
        co_await s->send_text("{\"type\":\"Status\",\"url\":\"/api/ws/l2?api_key=" + text::percent_encode(key) + "\"}");
        // Hand-written variants: a slash escaped as \/ and percent escapes in lower case, forms
        // the helpers above do not produce.
        co_await s->send_text(R"({"type":"Notice","slash":"q\"uo\\te\/K3y","lower":"q%22uo%5cte%2fK3y"})");
        MsgpackWriter bad;
        // A map of three entries whose type is the key itself.
        bad.map(3).str("seq").uint(1).kv("type", key).kv("symbol", "AAPL");
        co_await s->send_binary(bad.take());           // unknown variant: the decoder quotes the raw type
        co_await s->send_binary(depth(2, 0, 1.0, 1));  // marks the end of the texts
        const auto marker = co_await next_of(c.rx.depth, 3s);
        EXPECT_TRUE(marker);
        co_await stop_client(c);
    });
    // Four debug lines: the three texts and the decode failure for the unknown type.
    EXPECT_EQ(cap->messages(Level::Debug, kWs).size(), 4u);
    for (const auto& r : cap->records()) {
        // secret_forms supplies the forms to search for; each must be absent from every record.
        for (const auto& form : text::secret_forms(key)) {
            EXPECT_EQ(r.message.find(form), std::string::npos) << r.message;
        }
    }
    // The key's place in the lines is marked, not silently cut out.
    EXPECT_TRUE(cap->contains("[redacted]"));
}

#ifdef KESTRIN_WS_SYNTHETIC_FEED
// ---------------------------------------------------------------------------------------------
// The synthetic relay of the relay-peer program, over wss:// with a required key

TEST(WsSyntheticRelay, FeedsASubscribedClientAndRefusesAWrongKey) {
    expect_log("The WebSocket handshake was declined by the remote peer");
    ASSERT_FALSE(cert_dir().empty());
    log::ScopedCapture cap;
    run_body([&](rt::Executor ex) -> rt::awaitable<void> {
        testing::WsFeedOptions feed;
        // A message every 1ms and a heartbeat every 5ms, so heartbeats arrive between the data
        // frames.
        feed.interval = 1ms;
        // The synthetic relay declines any connection whose key is not "k&y".
        feed.required_key = "k&y";
        feed.heartbeat = 5ms;
        // The relay serves wss with the test server certificate; its result is checked before use.
        auto relay = testing::serve_synthetic_ws(ex, 0, tls_files("server"), feed);
        EXPECT_TRUE(relay.ok());
        if (!relay) co_return;
        Options o = fast_options();
        o.ca_file = cert("ca.pem");
        // localhost as the host, so the name check against the server certificate passes.
        const std::string url = (*relay)->url("/api/ws/l2", "localhost");

        // LULD on, so both subscribe frames go to the relay.
        auto c = start_client(ex, ws_url_with_api_key(url, "k&y"), "MSFT", true, o);
        const auto company = co_await next_of(c.rx.company, 3s);
        // Both the arrival and the info inside it must be present.
        EXPECT_TRUE(company && *company);
        // Fifty depth rows show that the feed keeps flowing; the loop stops at the first missing
        // row.
        for (int i = 0; i < 50; ++i) {
            const auto row = co_await next_of(c.rx.depth, 3s);
            EXPECT_TRUE(row);
            if (!row) break;
        }
        const auto trade_event = co_await next_of(c.rx.trades, 3s);
        EXPECT_TRUE(trade_event);
        co_await stop_client(c);
        // No warnings or errors for the accepted client, heartbeats included.
        EXPECT_TRUE(cap->messages(Level::Warn, kWs).empty());
        EXPECT_TRUE(cap->messages(Level::Error, kWs).empty());

        // The same URL with the wrong key must be declined at the handshake.
        auto refused = start_client(ex, ws_url_with_api_key(url, "wrong"), "MSFT", false, o);
        const auto wait11_holds = [&] { return !cap->messages(Level::Warn, kWs).empty(); };
        const std::string_view wait11_what = "the refusal";
        co_await wait_until(wait11_holds, wait11_what);
        co_await stop_client(refused);
        const auto warns = cap->messages(Level::Warn, kWs);
        if (!warns.empty()) {
            EXPECT_NE(warns[0].find("declined"), std::string::npos) << warns[0];
        }
    });
}
#endif

}  // namespace
}  // namespace kestrin::ws_client
