// Relay dispatch onto the session channels, the sequence-gap check, the path of one relay
// message and the pause between connections.
#include "kestrin/feed.hpp"
#include "support/log_watch.hpp"

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/msgpack_writer.hpp"

namespace kestrin::feed {

void PrintTo(const SeqGap& gap, std::ostream* os) {
    *os << "{missed " << gap.missed << ", last " << gap.last << ", got " << gap.got << "}";
}

namespace {

using relay::L2Message;

using testing::allow_log;
using testing::run;

template <typename T>
std::vector<T> drain(rt::Receiver<T>& rx) {
    std::vector<T> out;
    while (auto v = rx.try_recv()) out.push_back(std::move(*v));
    return out;
}

relay::DepthMsg depth_msg(std::int32_t op, std::string side) {
    return relay::DepthMsg{"AAPL", 3, op, std::move(side), 10.5, 200, "NSDQ"};
}

TEST(Dispatch, DepthOperationCodesAndSides) {
    struct Case {
        std::int32_t code;
        std::string side;
        DepthOperation op;
        BookSide book_side;
    };
    const Case cases[] = {
        {0, "bid", DepthOperation::Insert, BookSide::Bid},  {1, "bid", DepthOperation::Update, BookSide::Bid},
        {2, "ask", DepthOperation::Delete, BookSide::Ask},  {3, "Bid", DepthOperation::Update, BookSide::Ask},
        {-1, "BID", DepthOperation::Update, BookSide::Ask}, {0, "bid ", DepthOperation::Insert, BookSide::Ask},
        {0, "", DepthOperation::Insert, BookSide::Ask},
    };
    run([&](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        for (const auto& c : cases) {
            L2Message message = depth_msg(c.code, c.side);
            const bool gone = co_await dispatch_message(std::move(message), ch.senders);
            EXPECT_FALSE(gone);
            EXPECT_EQ(drain(ch.receivers.depth), (std::vector<DepthEvent>{{3, c.op, c.book_side, 10.5, 200, "NSDQ"}}))
                << c.code << " '" << c.side << "'";
        }
    });
}

TEST(Dispatch, EachKindGoesToItsChannel) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        auto& s = ch.senders;
        const std::vector<L2Message> messages = {
            relay::TradeMsg{"MSFT", "12:00:01", 99.5, 10, ""},
            relay::RtVolumeMsg{"AAPL", 1234.0, 0.0},
            relay::ContractInfoMsg{"AAPL", "Apple Inc", "Technology", ""},
            relay::DepthStatusMsg{"AAPL", ""},
            relay::LuldMsg{"AAPL", 110.0, 90.0, std::string("A")},
        };
        for (const auto& m : messages) {
            const bool gone = co_await dispatch_message(m, s);
            EXPECT_FALSE(gone);
        }
        EXPECT_EQ(drain(ch.receivers.trades), (std::vector<TradeEvent>{{"12:00:01", 99.5, 10, ""}}));
        EXPECT_EQ(drain(ch.receivers.volume), (std::vector<RtVolumeEvent>{{1234.0, 0.0}}));
        EXPECT_EQ(drain(ch.receivers.company),
                  (std::vector<std::optional<CompanyInfo>>{CompanyInfo{"Apple Inc", "Technology", ""}}));
        EXPECT_EQ(drain(ch.receivers.status), std::vector<std::string>{""});
        EXPECT_EQ(drain(ch.receivers.luld), (std::vector<LuldBands>{{110.0, 90.0}}));
        EXPECT_TRUE(drain(ch.receivers.depth).empty());
    });
}

TEST(Dispatch, SnapshotExpandsBidsThenAsksAsInserts) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        relay::SnapshotMsg snap{"AAPL",
                                {{0, "bid", 10.0, 100, "A"}, {1, "ask", 10.2, 50, ""}},  // a row's own side counts
                                {{0, "ask", 10.1, 300, "B"}, {1, "ask", 10.3, 10, "C"}, {2, "bid", 9.9, 5, "D"}}};
        L2Message message = snap;
        const bool gone = co_await dispatch_message(std::move(message), ch.senders);
        EXPECT_FALSE(gone);
        const auto I = DepthOperation::Insert;
        EXPECT_EQ(drain(ch.receivers.depth), (std::vector<DepthEvent>{
                                                 {0, I, BookSide::Bid, 10.0, 100, "A"},
                                                 {1, I, BookSide::Ask, 10.2, 50, ""},
                                                 {0, I, BookSide::Ask, 10.1, 300, "B"},
                                                 {1, I, BookSide::Ask, 10.3, 10, "C"},
                                                 {2, I, BookSide::Bid, 9.9, 5, "D"},
                                             }));
        L2Message empty = relay::SnapshotMsg{"AAPL", {}, {}};
        const bool gone_empty = co_await dispatch_message(std::move(empty), ch.senders);
        EXPECT_FALSE(gone_empty);
        EXPECT_TRUE(drain(ch.receivers.depth).empty());
    });
}

// A snapshot larger than the room left goes partly at once and waits for the rest, rows in
// order; a receiver gone half-way ends the expansion without a report.
TEST(Dispatch, SnapshotLargerThanTheRoomLeftWaitsForTheRest) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        for (std::size_t i = 0; i < capacity::depth - 2; ++i) {
            L2Message filler = depth_msg(0, "bid");
            EXPECT_EQ(try_dispatch_message(filler, ch.senders), std::optional<bool>(false));
        }
        relay::SnapshotMsg snap{"AAPL", {}, {}};
        for (std::int32_t i = 0; i < 3; ++i) snap.bids.push_back({i, "bid", 10.0, 1 + i, "B" + std::to_string(i)});
        for (std::int32_t i = 0; i < 2; ++i) snap.asks.push_back({i, "ask", 11.0, 1 + i, "A" + std::to_string(i)});
        bool done = false;
        auto t = rt::spawn(ex, [](FeedSenders& s, relay::SnapshotMsg m, bool& d) -> rt::awaitable<void> {
            L2Message message = std::move(m);
            const bool gone = co_await dispatch_message(std::move(message), s);
            EXPECT_FALSE(gone);
            d = true;
        }(ch.senders, snap, done));
        std::vector<std::string> rows;
        while (rows.size() < 5) {
            const auto e = co_await ch.receivers.depth.recv();
            if (!e) break;
            if (!e->exchange.empty() && e->exchange != "NSDQ") rows.push_back(e->exchange);
        }
        co_await t.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(rows, (std::vector<std::string>{"B0", "B1", "B2", "A0", "A1"}));

        for (std::size_t i = 0; i < capacity::depth - 1; ++i) {
            L2Message filler = depth_msg(0, "bid");
            EXPECT_EQ(try_dispatch_message(filler, ch.senders), std::optional<bool>(false));
        }
        auto late = rt::spawn(ex, [](FeedSenders& s, relay::SnapshotMsg m) -> rt::awaitable<void> {
            L2Message message = std::move(m);
            const bool gone = co_await dispatch_message(std::move(message), s);
            EXPECT_FALSE(gone);  // a snapshot never reports the receiver gone
        }(ch.senders, snap));
        co_await rt::sleep(std::chrono::milliseconds(5));
        ch.receivers.depth.reset();
        co_await late.join();
    });
}

TEST(Dispatch, GoneReceiversReportedOnlyForDepthTradeAndVolume) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        ch.receivers = FeedReceivers{};  // every receiver gone
        auto& s = ch.senders;
        relay::SnapshotMsg snap{"A", {}, {}};
        snap.bids = {relay::SnapshotEntry{0, "bid", 1, 1, ""}, relay::SnapshotEntry{1, "bid", 1, 1, ""}};
        const std::vector<std::pair<L2Message, bool>> cases = {
            {snap, false},
            {relay::ContractInfoMsg{"A", "n", "i", "c"}, false},
            {relay::DepthStatusMsg{"A", "m"}, false},
            {relay::LuldMsg{"A", 1, 2, std::nullopt}, false},
            {depth_msg(0, "bid"), true},
            {relay::TradeMsg{"A", "t", 1, 1, ""}, true},
            {relay::RtVolumeMsg{"A", 1, 1}, true},
        };
        for (const auto& [message, expected] : cases) {
            const bool gone = co_await dispatch_message(message, s);
            EXPECT_EQ(gone, expected) << message.index();
        }
    });
}

TEST(Dispatch, FullChannelMakesTheDispatchWaitInsteadOfDropping) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        auto rx = std::move(ch.receivers.status);
        for (std::size_t i = 0; i < capacity::status; ++i) {
            L2Message message = relay::DepthStatusMsg{"A", std::to_string(i)};
            co_await dispatch_message(std::move(message), ch.senders);
        }
        bool done = false;
        auto t = rt::spawn(ex, [](FeedSenders& s, bool& d) -> rt::awaitable<void> {
            L2Message message = relay::DepthStatusMsg{"A", "17th"};
            co_await dispatch_message(std::move(message), s);
            d = true;
        }(ch.senders, done));
        co_await rt::sleep(std::chrono::milliseconds(5));
        EXPECT_FALSE(done);
        {
            const auto got = co_await rx.recv();
            EXPECT_EQ(got, std::optional<std::string>("0"));
        }
        co_await t.join();
        EXPECT_TRUE(done);
        EXPECT_EQ(rx.size(), capacity::status);
    });
}

// The dispatch without waiting: records that can go at once go; a full channel leaves the
// message whole (its texts included) for the waiting dispatch; gone receivers are reported as
// the waiting dispatch reports them.
TEST(Dispatch, TryDispatchLeavesAFullChannelsMessageWhole) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        L2Message depth = depth_msg(0, "bid");
        EXPECT_EQ(try_dispatch_message(depth, ch.senders), std::optional<bool>(false));
        EXPECT_EQ(drain(ch.receivers.depth).size(), 1u);

        for (std::size_t i = 0; i < capacity::depth; ++i) {
            L2Message filler = depth_msg(0, "bid");
            EXPECT_TRUE(try_dispatch_message(filler, ch.senders).has_value());
        }
        for (std::size_t i = 0; i < capacity::trades; ++i) {
            L2Message filler = relay::TradeMsg{"A", "t", 1, 1, "X"};
            EXPECT_TRUE(try_dispatch_message(filler, ch.senders).has_value());
        }
        L2Message late_depth = depth_msg(0, "ask");
        L2Message late_trade = relay::TradeMsg{"A", "12:00:01", 2, 3, "ARCA"};
        L2Message snapshot = relay::SnapshotMsg{"A", {relay::SnapshotEntry{0, "bid", 1, 1, ""}}, {}};
        EXPECT_EQ(try_dispatch_message(late_depth, ch.senders), std::nullopt);
        EXPECT_EQ(try_dispatch_message(late_trade, ch.senders), std::nullopt);
        EXPECT_EQ(try_dispatch_message(snapshot, ch.senders), std::nullopt);  // always the waiting way
        EXPECT_EQ(std::get<relay::DepthMsg>(late_depth).exchange, "NSDQ");
        EXPECT_EQ(std::get<relay::TradeMsg>(late_trade).time, "12:00:01");
        EXPECT_EQ(std::get<relay::TradeMsg>(late_trade).exchange, "ARCA");

        (void)drain(ch.receivers.depth);
        (void)drain(ch.receivers.trades);
        const bool depth_gone = co_await dispatch_message(std::move(late_depth), ch.senders);
        const bool trade_gone = co_await dispatch_message(std::move(late_trade), ch.senders);
        EXPECT_FALSE(depth_gone || trade_gone);
        const auto depths = drain(ch.receivers.depth);
        const auto trades = drain(ch.receivers.trades);
        EXPECT_EQ(depths.size(), 1u);
        EXPECT_EQ(trades.size(), 1u);
        if (!depths.empty()) {
            EXPECT_EQ(depths[0].exchange, "NSDQ");
        }
        if (!trades.empty()) {
            EXPECT_EQ(trades[0], (TradeEvent{"12:00:01", 2, 3, "ARCA"}));
        }

        ch.receivers = FeedReceivers{};
        L2Message volume = relay::RtVolumeMsg{"A", 1, 1};
        EXPECT_EQ(try_dispatch_message(volume, ch.senders), std::optional<bool>(true));
    });
}

TEST(CheckSeq, ReportsGapsOnly) {
    constexpr std::uint64_t max = UINT64_MAX;
    struct Step {
        std::uint64_t seq;
        std::optional<SeqGap> gap;
    };
    const std::vector<Step> steps = {
        {42, std::nullopt},
        {43, std::nullopt},
        {45, SeqGap{1, 43, 45}},
        {45, std::nullopt},
        {3, std::nullopt},
        {10, SeqGap{6, 3, 10}},
        {0, std::nullopt},
        {7, std::nullopt},  // after 0, no gap
        {max, SeqGap{18446744073709551607U, 7, max}},
        {0, std::nullopt},
        {max, std::nullopt},
        {1, std::nullopt},  // wrapped to a smaller number: not a gap, no overflow
    };
    log::ScopedCapture cap;
    std::uint64_t last = 0;
    for (const auto& step : steps) {
        EXPECT_EQ(check_seq(step.seq, last), step.gap) << step.seq;
        EXPECT_EQ(last, step.seq);
    }
    EXPECT_TRUE(cap->records().empty());  // the relay clients word the warning
}

// What the gap tracker tells of each order of arrival: each step's number, when it arrives (ms
// after the start) and the gaps that arrival hands out, then what the end of the connection
// hands out. With a hold (QUIC) a late message is never a gap and never moves the highest number
// back, while a count that went back starts afresh; with none (WebSocket) it is check_seq.
TEST(SeqGapTrackerTest, TellsOnlyNumbersThatDidNotCome) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t max = UINT64_MAX;
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    struct Step {
        std::uint64_t seq;
        int ms;
        std::vector<SeqGap> told = {};
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<SeqGap> at_end = {};
        std::chrono::milliseconds hold = 500ms;
    };
    // Every step at 0 ms unless its time matters.
    const auto at_once = [](std::initializer_list<std::uint64_t> numbers) {
        std::vector<Step> steps;
        for (const std::uint64_t n : numbers) steps.push_back(Step{n, 0});
        return steps;
    };
    const std::vector<Case> cases = {
        {"in order", {{1, 0}, {2, 1}, {3, 2}}},
        {"a stream message after the next datagram", {{1, 0}, {2, 1}, {4, 2}, {3, 3}, {5, 4}, {6, 900}}},
        {"several late, in any order", {{10, 0}, {14, 1}, {12, 2}, {13, 3}, {11, 4}, {15, 600}}},
        {"repeats, of a late one too", {{1, 0}, {3, 1}, {2, 2}, {2, 3}, {1, 4}, {3, 5}, {4, 900}}},
        {"sent before the first, arriving after it", {{10, 0}, {8, 1}, {11, 2}, {9, 3}, {12, 900}}},
        {"a late one does not move the highest back", {{1, 0}, {4, 1}, {2, 2}, {5, 3}, {6, 600, {{1, 2, 4}}}}},
        {"a real gap is told once its hold is over, arrivals meanwhile",
         {{1, 0}, {2, 0}, {5, 10}, {6, 200}, {7, 509}, {8, 510, {{2, 2, 5}}}, {9, 2000}}},
        {"a real gap, then its message after the hold", {{1, 0}, {3, 0}, {4, 500, {{1, 1, 3}}}, {2, 501}, {5, 502}}},
        {"a gap partly filled in time is told in its parts",
         {{1, 0}, {6, 0}, {4, 100}, {7, 600, {{2, 1, 4}, {1, 4, 6}}}}},
        {"gaps still held at the end", {{1, 0}, {4, 0}, {8, 100}}, {{2, 1, 4}, {3, 4, 8}}},
        {"gaps opened apart are told as each hold ends",
         {{1, 0}, {3, 0}, {5, 300}, {6, 500, {{1, 1, 3}}}, {7, 799}, {8, 800, {{1, 3, 5}}}}},
        {"near 2^64-1, filled", {{max - 3, 0}, {max - 1, 0}, {max, 1}, {max - 2, 2}, {max, 600}}},
        {"0 starts afresh", {{5, 0}, {8, 0}, {0, 1, {{2, 5, 8}}}, {1, 2}, {3, 3}, {2, 4}, {4, 900}}},
        {"a count that went back below its first number", at_once({1000, 1001, 1, 2, 4}), {{1, 2, 4}}},
        {"a count that went back over numbers that came",
         {{1, 0},
          {2, 0},
          {3, 0},
          {4, 0},
          {5, 0},
          {1000, 0},
          {1001, 0},
          {1002, 0},
          {1, 1, {{994, 5, 1000}}},
          {2, 1},
          {4, 1},
          {5, 1},
          {7, 1}},
         {{1, 2, 4}, {1, 5, 7}}},
        {"one bogus huge number",
         {{5, 0}, {6, 0}, {half, 0, {{half - 7, 6, half}}}, {7, 0}, {8, 0}, {10, 0}},
         {{1, 8, 10}}},
        {"1 then 2^64-1, then 2", {{1, 0}, {max, 0, {{max - 2, 1, max}}}, {2, 1}, {max, 2, {{max - 3, 2, max}}}}},
        {"a jump as wide as the window is held",
         {{1, 0},
          {1 + SeqGapTracker::window, 0},
          {2, 1},
          {2 + SeqGapTracker::window, 600, {{SeqGapTracker::window - 2, 2, 1 + SeqGapTracker::window}}}}},
        {"a jump past the window is told at once",
         {{1, 0}, {2 + SeqGapTracker::window, 0, {{SeqGapTracker::window, 1, 2 + SeqGapTracker::window}}}}},
        // WebSocket: one ordered stream; the last number moves back with a number below it.
        {"no hold: told with the message that shows it",
         {{1, 0}, {3, 0, {{1, 1, 3}}}, {2, 0}, {4, 0, {{1, 2, 4}}}, {7, 0, {{2, 4, 7}}}},
         {},
         0ms},
        {"no hold: 8 then 3, then 10 and more",
         {{5, 0},
          {6, 0},
          {7, 0},
          {8, 0},
          {3, 0},
          {10, 0, {{6, 3, 10}}},
          {11, 0},
          {1000, 0, {{988, 11, 1000}}},
          {1001, 0},
          {1, 0},
          {2, 0},
          {4, 0, {{1, 2, 4}}}},
         {},
         0ms},
        {"no hold: one bogus huge number",
         {{5, 0}, {6, 0}, {half, 0, {{half - 7, 6, half}}}, {7, 0}, {8, 0}, {10, 0, {{1, 8, 10}}}},
         {},
         0ms},
    };
    const auto start = SeqGapTracker::Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeqGapTracker gaps(c.hold);
        for (const auto& step : c.steps) {
            std::vector<SeqGap> told;
            gaps.arrived(step.seq, start + std::chrono::milliseconds(step.ms),
                         [&](const SeqGap& gap) { told.push_back(gap); });
            EXPECT_EQ(told, step.told) << step.seq << " at " << step.ms << " ms";
        }
        std::vector<SeqGap> at_end;
        gaps.report_open([&](const SeqGap& gap) { at_end.push_back(gap); });
        EXPECT_EQ(at_end, c.at_end);
        EXPECT_FALSE(gaps.any_open());
    }
}

// Messages by datagram and by stream, the datagrams running far ahead: however many gaps are
// open at once, a message that comes within the hold is never told missing, and each number
// that never comes is told exactly once, in order.
TEST(SeqGapTrackerTest, AnyNumberOfOpenGapsIsToldOnlyForWhatNeverCame) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::uint64_t messages;
        std::uint64_t lead;        // how far the datagrams (even numbers) run ahead of the streams
        std::uint64_t lost_every;  // every n-th stream message never comes; 0: none lost
    };
    const Case cases[] = {
        {"2,000, streams 800 behind", 2'000, 800, 0},
        {"20,000, streams 10,000 behind", 20'000, 10'000, 0},
        {"20,000 with every 97th stream message lost", 20'000, 10'000, 97},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeqGapTracker gaps(500ms);
        auto now = SeqGapTracker::Clock::time_point{} + 1h;
        std::vector<SeqGap> told;
        const auto tell = [&](const SeqGap& gap) { told.push_back(gap); };
        std::vector<std::uint64_t> lost;
        std::uint64_t next_stream = 1;
        // In 100 ms: every datagram, and each stream message once the datagrams are `lead` ahead.
        for (std::uint64_t even = 2; even <= c.messages; even += 2) {
            gaps.arrived(even, now, tell);
            while (next_stream < c.messages && (even - next_stream >= c.lead || even == c.messages)) {
                if (c.lost_every != 0 && (next_stream / 2) % c.lost_every == c.lost_every - 1) {
                    lost.push_back(next_stream);
                } else {
                    gaps.arrived(next_stream, now, tell);
                }
                next_stream += 2;
            }
            if (even % 200 == 0) now += 1ms;
        }
        EXPECT_TRUE(told.empty()) << told.size() << " told during the burst, the first after " << told.front().last;
        now += 1s;
        gaps.arrived(c.messages + 1, now, tell);
        gaps.report_open(tell);
        std::vector<SeqGap> expected;
        for (const std::uint64_t n : lost) expected.push_back(SeqGap{1, n - 1, n + 1});
        EXPECT_EQ(told, expected);
    }
}

// ---- The path of one relay message, shared by both relay clients ----

using Bytes = std::vector<std::byte>;

Bytes depth_bytes(std::uint64_t seq, std::string_view exchange) {
    kestrin::testing::MsgpackWriter w;
    w.map(9);
    w.str("seq").uint(seq);
    w.str("type").str("depth");
    w.str("symbol").str("AAPL");
    w.str("position").uint(3);
    w.str("operation").uint(0);
    w.str("side").str("bid");
    w.str("price").f64(10.5);
    w.str("size").uint(200);
    w.str("exchange").str(exchange);
    return w.take();
}

Bytes snapshot_bytes(std::uint64_t seq, std::size_t rows) {
    kestrin::testing::MsgpackWriter w;
    w.map(5);
    w.str("seq").uint(seq);
    w.str("type").str("snapshot");
    w.str("symbol").str("AAPL");
    w.str("bids").array(rows);
    for (std::size_t i = 0; i < rows; ++i) w.array(5).uint(i).str("bid").f64(10.0).uint(1 + i).str("X");
    w.str("asks").array(0);
    return w.take();
}

// What the path told its client, in order.
struct Lines {
    std::vector<std::string> said;
    auto decode_failed() {
        return [this](std::string_view error) { said.push_back("decode: " + std::string(error)); };
    }
    auto gap_found() {
        return [this](const SeqGap& gap) {
            said.push_back("gap " + std::to_string(gap.missed) + " " + std::to_string(gap.last) + " " +
                           std::to_string(gap.got));
        };
    }
};

// Undecodable bytes are dropped after their line and leave the sequence alone; a gap is told
// and its message still dispatched; records that can go at once go without a coroutine; a
// snapshot, or a full channel, leaves the rest to finish().
TEST(RelayPathTest, DecodeCheckDispatchInOrder) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        log::ScopedCapture cap;  // DEBUG on: the decode failure line is asked for
        auto ch = FeedChannels::create(ex);
        RelayPath path(ch.senders);
        Lines lines;
        using Step = RelayPath::Step;

        const Bytes first = depth_bytes(5, "A");
        EXPECT_EQ(path.start(first, lines.decode_failed(), lines.gap_found()), Step::Done);
        const Bytes garbage = {std::byte{0xc1}};
        EXPECT_EQ(path.start(garbage, lines.decode_failed(), lines.gap_found()), Step::Done);
        const Bytes skipped = depth_bytes(8, "B");
        EXPECT_EQ(path.start(skipped, lines.decode_failed(), lines.gap_found()), Step::Done);
        EXPECT_EQ(lines.said.size(), 2u);
        if (lines.said.size() == 2) {
            EXPECT_EQ(lines.said[0].rfind("decode: ", 0), 0u) << lines.said[0];
            EXPECT_EQ(lines.said[1], "gap 2 5 8");
        }
        std::vector<std::string> exchanges;
        for (const auto& e : drain(ch.receivers.depth)) exchanges.push_back(e.exchange);
        EXPECT_EQ(exchanges, (std::vector<std::string>{"A", "B"}));

        const Bytes snapshot = snapshot_bytes(9, 3);
        EXPECT_EQ(path.start(snapshot, lines.decode_failed(), lines.gap_found()), Step::Wait);
        EXPECT_TRUE(drain(ch.receivers.depth).empty());
        const bool snapshot_gone = co_await path.finish();
        EXPECT_FALSE(snapshot_gone);
        EXPECT_EQ(drain(ch.receivers.depth).size(), 3u);

        for (std::size_t i = 0; i < capacity::depth; ++i) {
            const Bytes filler = depth_bytes(10 + i, "F");
            EXPECT_EQ(path.start(filler, lines.decode_failed(), lines.gap_found()), Step::Done);
        }
        const Bytes late = depth_bytes(10 + capacity::depth, "L");
        EXPECT_EQ(path.start(late, lines.decode_failed(), lines.gap_found()), Step::Wait);
        (void)ch.receivers.depth.try_recv();
        const bool late_gone = co_await path.finish();
        EXPECT_FALSE(late_gone);
        const auto rest = drain(ch.receivers.depth);
        EXPECT_EQ(rest.size(), capacity::depth);
        EXPECT_EQ(rest.empty() ? std::string() : rest.back().exchange, "L");
        EXPECT_EQ(lines.said.size(), 2u);

        ch.receivers = FeedReceivers{};
        const Bytes after_end = depth_bytes(11 + capacity::depth, "E");
        EXPECT_EQ(path.start(after_end, lines.decode_failed(), lines.gap_found()), Step::ReceiverGone);
    });
}

// With a hold, late messages are dispatched like any other and leave no gap behind; what is
// still missing is told when the connection ends.
TEST(RelayPathTest, HeldGapsAreToldOnlyForMessagesThatDidNotCome) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        RelayPath path(ch.senders, nullptr, std::chrono::hours(1));
        Lines lines;
        for (const auto& [seq, exchange] : std::vector<std::pair<std::uint64_t, std::string>>{
                 {5, "A"}, {8, "B"}, {7, "late"}, {6, "late"}, {7, "again"}, {9, "C"}, {12, "D"}}) {
            const Bytes message = depth_bytes(seq, exchange);
            EXPECT_EQ(path.start(message, lines.decode_failed(), lines.gap_found()), RelayPath::Step::Done);
        }
        EXPECT_TRUE(lines.said.empty());
        std::vector<std::string> exchanges;
        for (const auto& e : drain(ch.receivers.depth)) exchanges.push_back(e.exchange);
        EXPECT_EQ(exchanges, (std::vector<std::string>{"A", "B", "late", "late", "again", "C", "D"}));
        path.report_open_gaps(lines.gap_found());
        EXPECT_EQ(lines.said, std::vector<std::string>{"gap 2 9 12"});
        co_return;
    });
}

TEST(RelayPathTest, DecodeFailuresAreWordedOnlyWhenDebugLinesAreOn) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        RelayPath path(ch.senders);
        Lines lines;
        const Bytes garbage = {std::byte{0xc1}};
        const log::Level before = log::max_level();
        log::set_max_level(log::Level::Info);
        EXPECT_EQ(path.start(garbage, lines.decode_failed(), lines.gap_found()), RelayPath::Step::Done);
        log::set_max_level(before);
        EXPECT_TRUE(lines.said.empty());
        co_return;
    });
}

// The pause between connections ends early on any change of the stop signal or its sender's end.
TEST(ReconnectPause, RunsOutOrEndsAtTheStop) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        {
            auto [tx, rx] = rt::shutdown_signal(ex);
            const std::chrono::steady_clock::duration short_pause = std::chrono::milliseconds(1);
            const bool stop = co_await reconnect_pause(rx, short_pause);
            EXPECT_FALSE(stop);
        }
        const std::chrono::steady_clock::duration long_pause = std::chrono::hours(1);
        {
            auto [tx, rx] = rt::shutdown_signal(ex);
            tx.send(true);
            const bool stop = co_await reconnect_pause(rx, long_pause);
            EXPECT_TRUE(stop);
        }
        {
            auto [tx, rx] = rt::shutdown_signal(ex);
            tx.reset();
            const bool stop = co_await reconnect_pause(rx, long_pause);
            EXPECT_TRUE(stop);
        }
    });
}

}  // namespace
}  // namespace kestrin::feed
