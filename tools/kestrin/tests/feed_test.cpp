// Relay dispatch onto the session channels, the sequence-gap check, the path of one relay
// message and the pause between connections.
#include "kestrin/feed.hpp"
#include "support/log_watch.hpp"

#include <array>
#include <map>
#include <random>
#include <sstream>
#include <thread>
#include <tuple>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "support/async_test.hpp"
#include "support/msgpack_writer.hpp"
#include "support/seq_gap_relays.hpp"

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
// after the start, on a stream of its own or as a datagram) and the gaps that arrival hands out,
// or a moment with no arrival at which the caller asks for what is due (as a relay client's
// timer does), then what the end of the connection hands out. With a hold (QUIC) a late message
// is never a gap and never moves the highest number back, messages sent before the first one
// seen are no gaps, a count that went back starts afresh while late messages of the count it
// left still fill their places there, a gap is told when it falls due whether or not a message
// follows, and never before its hold is over but for a jump past the window, told once; with
// none (WebSocket) it is check_seq. After every step nothing that is due is left untold.
TEST(SeqGapTrackerTest, TellsOnlyNumbersThatDidNotCome) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t max = UINT64_MAX;
    constexpr std::uint64_t half = std::uint64_t{1} << 63;
    struct Step {
        std::uint64_t seq;
        double ms;
        std::vector<SeqGap> told = {};
        bool stream = false;
        bool no_arrival = false;  // only the time passes: what is due then is asked for
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
        std::vector<SeqGap> at_end = {};
        std::chrono::milliseconds hold = 500ms;
        std::chrono::milliseconds wait_most = 0ms;  // the hold when shorter
    };
    // The settings a relay client ships with.
    constexpr auto shipped_hold = 500ms;
    constexpr auto shipped_wait = 10s;
    const auto due = [](double ms, std::vector<SeqGap> told = {}) { return Step{0, ms, std::move(told), false, true}; };
    constexpr std::uint64_t window = SeqGapTracker::window;
    // A relay that opens with 400 trades on streams at 20,000 a second and goes on with depth by
    // datagram: the datagrams come first, the streams within 120 ms.
    const auto trades_first = [] {
        std::vector<Step> steps;
        for (std::uint64_t n = 401; n <= 1400; ++n) steps.push_back(Step{n, static_cast<double>(n - 401) * 0.05});
        for (std::uint64_t n = 1; n <= 400; ++n)
            steps.push_back(Step{n, 20.0 + static_cast<double>(n) * 0.25, {}, true});
        std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
        steps.push_back(Step{1401, 700});
        return steps;
    };
    // The first number seen runs 300 ahead: 300 to 400, then 1 to 299 by stream 100 ms later.
    const auto first_runs_ahead = [] {
        std::vector<Step> steps;
        for (std::uint64_t n = 300; n <= 400; ++n) steps.push_back(Step{n, static_cast<double>(n - 300) / 101});
        for (std::uint64_t n = 1; n <= 299; ++n) steps.push_back(Step{n, 100, {}, true});
        for (std::uint64_t n = 401; n <= 403; ++n) steps.push_back(Step{n, 700});
        return steps;
    };
    // 1 to 1000, 1002, a number past the window, then 1001 by stream 50 ms later.
    const auto late_across_a_jump = [] {
        std::vector<Step> steps;
        for (std::uint64_t n = 1; n <= 1000; ++n) steps.push_back(Step{n, 0});
        const std::uint64_t far = 1002 + window + 10;
        steps.push_back(Step{1002, 0});
        steps.push_back(Step{far, 0, {{window + 9, 1002, far}}});
        steps.push_back(Step{1001, 50});
        steps.push_back(Step{far + 1, 600});
        steps.push_back(Step{far + 2, 1200});
        return steps;
    };
    // Every step at 0 ms unless its time matters.
    const auto at_once = [](std::initializer_list<std::uint64_t> numbers) {
        std::vector<Step> steps;
        for (const std::uint64_t n : numbers) steps.push_back(Step{n, 0});
        return steps;
    };
    // Steps in the order they arrive.
    const auto by_time = [](std::vector<Step> steps) {
        std::stable_sort(steps.begin(), steps.end(), [](const Step& a, const Step& b) { return a.ms < b.ms; });
        return steps;
    };
    // 1 to 1005 a message a millisecond, 1001 on a stream 300 ms late; the relay starts again
    // from 1 at 1,100 ms and goes on a message a millisecond for 11 s, past every wait.
    const auto restart_with_a_stream_late = [&] {
        std::vector<Step> steps;
        for (std::uint64_t n = 1; n <= 1005; ++n) {
            if (n == 1001) steps.push_back(Step{n, 1301, {}, true});
            else steps.push_back(Step{n, static_cast<double>(n)});
        }
        for (std::uint64_t n = 1; n <= 11'000; ++n) steps.push_back(Step{n, 1099.0 + static_cast<double>(n)});
        return by_time(std::move(steps));
    };
    // A burst as fast as the relay sends, every other message on a stream, the k-th of n streams
    // k/n of 4 s behind its datagrams; then the relay starts again from 1 (or after a 0) and
    // goes on a message a millisecond for 12 s, past every wait, while the streams come.
    const auto burst_then_restart = [&](std::uint64_t messages, bool by_zero) {
        std::vector<Step> steps;
        const std::uint64_t streams = messages / 2;
        double last = 0;
        for (std::uint64_t seq = 1; seq <= messages; ++seq) {
            const double sent = 0.01 * static_cast<double>(seq);
            if (seq % 2 == 0) {
                steps.push_back(Step{seq, sent});
                last = sent;
            } else {
                const double behind = 4000.0 * static_cast<double>(seq / 2) / static_cast<double>(streams);
                steps.push_back(Step{seq, sent + behind, {}, true});
            }
        }
        double at = last + 1;
        if (by_zero) steps.push_back(Step{0, at++});
        for (std::uint64_t n = 1; n <= 12'000; ++n) steps.push_back(Step{n, at + static_cast<double>(n)});
        return by_time(std::move(steps));
    };
    // 1 to 100 and 102 by datagram, 101 on a stream 300 ms late; the relay starts again after a
    // 0 at 150 ms and after another at 200 ms, a message a millisecond.
    const auto two_zeros_while_a_stream_is_late = [&] {
        std::vector<Step> steps;
        for (std::uint64_t n = 1; n <= 100; ++n) steps.push_back(Step{n, static_cast<double>(n)});
        steps.push_back(Step{102, 102});
        steps.push_back(Step{101, 401, {}, true});
        steps.push_back(Step{0, 150});
        for (std::uint64_t n = 1; n < 50; ++n) steps.push_back(Step{n, 150.0 + static_cast<double>(n)});
        steps.push_back(Step{0, 200});
        for (std::uint64_t n = 1; n <= 1000; ++n) steps.push_back(Step{n, 200.0 + static_cast<double>(n)});
        return by_time(std::move(steps));
    };
    // The same without 101: the first count's gap stays open and is told when its wait is over.
    const auto two_zeros_while_a_gap_stays_open = [&] {
        auto steps = two_zeros_while_a_stream_is_late();
        steps.erase(
            std::find_if(steps.begin(), steps.end(), [](const Step& step) { return step.seq == 101 && step.stream; }));
        steps.push_back(due(10'101));
        steps.push_back(due(10'102, {{1, 100, 102}}));
        return steps;
    };
    // 20,000 messages, one each 100 us, every other one on a stream 2 s behind, with 0s at 0.5 s
    // and 1.5 s (the relay starting again from 1 after each); then the last count goes on, a
    // message each `tick` ms, for 12.5 s.
    const auto burst_with_two_zeros = [&](double tick) {
        std::vector<Step> steps;
        std::uint64_t n = 0;
        for (int i = 0; i < 20'000; ++i) {
            const double sent = 0.1 * i;
            if (i == 5'000 || i == 15'000) {
                steps.push_back(Step{0, sent});
                n = 0;
            } else if (++n % 2 == 1) {
                steps.push_back(Step{n, sent + 2000, {}, true});
            } else {
                steps.push_back(Step{n, sent});
            }
        }
        for (double at = 2000 + tick; at < 14'500; at += tick) steps.push_back(Step{++n, at});
        return by_time(std::move(steps));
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
        {"0 starts afresh, the gap before it told when its hold ends",
         {{5, 0}, {8, 0}, {0, 1}, {1, 2}, {3, 3}, {2, 4}, {4, 900, {{2, 5, 8}}}}},
        {"the first number seen runs ahead", first_runs_ahead()},
        {"trades on streams first, depth by datagram after", trades_first()},
        {"numbers sent before the first, some never coming",
         at_once({1000, 1001, 1, 2, 4}),
         {{1, 2, 4}, {995, 4, 1000}}},
        {"numbers below the first once the count is no longer young: it went back",
         {{1000, 0}, {1001, 0}, {1, 600}, {2, 600}, {4, 600}},
         {{1, 2, 4}}},
        {"a count that went back over numbers that came",
         {{1, 0},
          {2, 0},
          {3, 0},
          {4, 0},
          {5, 0},
          {1000, 0},
          {1001, 0},
          {1002, 0},
          {1, 1},
          {2, 1},
          {4, 1},
          {5, 1},
          {7, 1},
          {8, 501, {{1, 2, 4}, {994, 5, 1000}, {1, 5, 7}}}}},
        {"one bogus huge number",
         {{5, 0}, {6, 0}, {half, 0, {{half - 7, 6, half}}}, {7, 0}, {8, 0}, {10, 0}},
         {{1, 8, 10}}},
        {"1 then 2^64-1, then 2: the jump told once",
         {{1, 0}, {max, 0, {{max - 2, 1, max}}}, {2, 1}, {max, 2}, {3, 3}}},
        {"a jump as wide as the window is held",
         {{1, 0}, {1 + window, 0}, {2, 1}, {2 + window, 600, {{window - 2, 2, 1 + window}}}}},
        {"a jump past the window is told at once", {{1, 0}, {2 + window, 0, {{window, 1, 2 + window}}}}},
        {"a message from before a jump past the window, late", late_across_a_jump()},
        {"a message from before a jump, sent before a gap, late",
         {{1, 0},
          {3, 0},
          {5 + window, 1, {{window + 1, 3, 5 + window}}},
          {2, 2},
          {4, 3},
          {6 + window, 4},
          {7 + window, 900}}},
        // The client's settings: a gap waits up to 10 s for the relay's streams. A relay that
        // starts its count again while messages of the count it left still come: they fill
        // their places in that count, whatever the new count has reached.
        {"the relay starts again while a stream of its count is late",
         restart_with_a_stream_late(),
         {},
         shipped_hold,
         shipped_wait},
        {"a burst of 20,000, streams up to 4 s behind, then a start again from 1",
         burst_then_restart(20'000, false),
         {},
         shipped_hold,
         shipped_wait},
        {"a burst of 20,000, streams up to 4 s behind, then a 0 and a start again",
         burst_then_restart(20'000, true),
         {},
         shipped_hold,
         shipped_wait},
        {"a burst of 2,000, streams up to 4 s behind, then a start again from 1",
         burst_then_restart(2'000, false),
         {},
         shipped_hold,
         shipped_wait},
        // A count displaced by a further start again keeps its open numbers for their holds.
        {"two 0s while a stream of the first count is late",
         two_zeros_while_a_stream_is_late(),
         {},
         shipped_hold,
         shipped_wait},
        {"two 0s while a gap of the first count stays open",
         two_zeros_while_a_gap_stays_open(),
         {},
         shipped_hold,
         shipped_wait},
        // Four counts, each with a gap open, left behind by 0s: a 0 alone starts no count, so
        // each gap is told when its hold ends.
        {"more counts with gaps open left behind than are kept",
         {{1, 0},
          {3, 0},
          {0, 1},
          {1, 2},
          {3, 2},
          {0, 3},
          {1, 4},
          {3, 4},
          {0, 5},
          {1, 6},
          {3, 6},
          {0, 7},
          due(499),
          due(500, {{1, 1, 3}}),
          due(502, {{1, 1, 3}}),
          due(504, {{1, 1, 3}}),
          due(506, {{1, 1, 3}})}},
        {"two 0s 1 s apart in a burst whose streams are 2 s behind, then a message a millisecond",
         burst_with_two_zeros(1),
         {},
         shipped_hold,
         shipped_wait},
        {"two 0s 1 s apart in a burst whose streams are 2 s behind, then a message each 100 ms",
         burst_with_two_zeros(100),
         {},
         shipped_hold,
         shipped_wait},
        // A relay of a quiet symbol, datagrams only, one each 600 ms, then nothing: each gap is
        // told when its wait is over, with no message after it; the count that went back at
        // 4,800 ms takes 7 as its own (a datagram just above its highest), while the count it
        // left waits for 6 to 999.
        {"a quiet relay that starts again, then falls silent",
         {{1, 0},
          {2, 600},
          {3, 1200},
          {4, 1800},
          {5, 2400},
          {1000, 3000},
          {1001, 3600},
          {1002, 4200},
          {1, 4800},
          {2, 5400},
          {4, 6000},
          {5, 6600},
          {7, 7200},
          {8, 7800},
          {9, 8400},
          due(12'999),
          due(13'000, {{994, 5, 1000}}),
          due(15'999),
          due(16'000, {{1, 2, 4}}),
          due(17'199),
          due(17'200, {{1, 5, 7}})},
         {},
         shipped_hold,
         shipped_wait},
        {"a gap held for the relay's streams is told at its time with nothing after it",
         {{1, 0}, {3, 0}, {5, 100, {}, true}, due(599), due(600, {{1, 1, 3}, {1, 3, 5}})},
         {},
         shipped_hold,
         shipped_wait},
        {"a message within the hold leaves nothing to tell when the time comes",
         {{1, 0}, {3, 0}, {2, 400, {}, true}, due(10'000)},
         {},
         shipped_hold,
         shipped_wait},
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
        SeqGapTracker gaps(c.hold, c.wait_most);
        for (const auto& step : c.steps) {
            std::vector<SeqGap> told;
            const auto tell = [&](const SeqGap& gap) { told.push_back(gap); };
            const auto at = start + std::chrono::duration_cast<SeqGapTracker::Clock::duration>(
                                        std::chrono::duration<double, std::milli>(step.ms));
            if (step.no_arrival) {
                gaps.tell_due(at, tell);
                EXPECT_EQ(told, step.told) << "due at " << step.ms << " ms";
            } else {
                gaps.arrived(step.seq, at, tell, step.stream);
                EXPECT_EQ(told, step.told) << step.seq << " at " << step.ms << " ms";
            }
            const auto next = gaps.next_due();
            EXPECT_EQ(next.has_value(), gaps.any_open());
            if (next) {
                EXPECT_GT(*next, at) << "a gap due at " << step.ms << " ms was left untold";
            }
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

// ---- Random orders of arrival, judged against a plain model ----

using Clock = SeqGapTracker::Clock;
using gap_relays::Arrival;
using gap_relays::feed_tracker;
using gap_relays::judge_numbers;
using gap_relays::relay_shaped;
using gap_relays::RelayShape;
using gap_relays::Told;

// The model, for each count of the relay (each run of numbers between its starts again) on its
// own: the numbers that came; every number between the lowest and the highest of them that never
// came is told exactly once, in the run between the two numbers that came around it, and not
// before it is overdue: a hold after the first arrival of a number above it in its count. Only
// a gap that the window cannot keep (a jump past it, or open numbers it would leave) may be
// told earlier. With `within`, each is told at most that long after its gap opened (the first
// arrival above it). A 0 belongs to no count.
void judge(const std::vector<Arrival>& arrivals, const std::vector<Told>& told, Clock::duration hold,
           std::optional<Clock::duration> within = std::nullopt) {
    struct Expected {
        SeqGap gap;
        Clock::time_point opened;
        std::size_t run;
    };
    std::map<std::size_t, std::vector<Arrival>> runs;
    for (const Arrival& a : arrivals) {
        if (a.seq != 0) runs[a.run].push_back(a);
    }
    std::vector<Expected> expected;
    // For each count, its arrivals in order of time and the highest number come by each.
    std::map<std::size_t, std::vector<std::pair<Clock::time_point, std::uint64_t>>> highest_by;
    for (auto& [run, of_run] : runs) {
        std::vector<Arrival> by_seq = of_run;
        std::sort(by_seq.begin(), by_seq.end(), [](const Arrival& a, const Arrival& b) { return a.seq < b.seq; });
        // The first arrival of each number, and of any number above it.
        std::vector<Arrival> first;
        for (const Arrival& a : by_seq) {
            if (!first.empty() && first.back().seq == a.seq) {
                first.back().at = std::min(first.back().at, a.at);
            } else {
                first.push_back(a);
            }
        }
        std::vector<Clock::time_point> first_above(first.size());
        for (std::size_t i = first.size(); i-- > 0;) {
            first_above[i] = i + 1 == first.size() ? first[i].at : std::min(first[i].at, first_above[i + 1]);
        }
        for (std::size_t i = 1; i < first.size(); ++i) {
            if (first[i].seq - first[i - 1].seq > 1) {
                expected.push_back(Expected{SeqGap{first[i].seq - first[i - 1].seq - 1, first[i - 1].seq, first[i].seq},
                                            first_above[i], run});
            }
        }
        std::stable_sort(of_run.begin(), of_run.end(), [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        auto& highest = highest_by[run];
        for (const Arrival& a : of_run)
            highest.emplace_back(a.at, std::max(a.seq, highest.empty() ? 0 : highest.back().second));
    }
    // The highest number of a count come by `at`.
    const auto highest_at = [&](std::size_t run, Clock::time_point at) -> std::uint64_t {
        const auto& highest = highest_by[run];
        const auto it = std::upper_bound(highest.begin(), highest.end(), at,
                                         [](Clock::time_point t, const auto& h) { return t < h.first; });
        return it == highest.begin() ? 0 : std::prev(it)->second;
    };
    const auto gap_order = [](const SeqGap& a, const SeqGap& b) {
        return std::tie(a.last, a.got) < std::tie(b.last, b.got);
    };
    std::sort(expected.begin(), expected.end(), [&](const Expected& a, const Expected& b) {
        return gap_order(a.gap, b.gap) || (a.gap == b.gap && a.opened < b.opened);
    });
    std::vector<Told> sorted = told;
    std::sort(sorted.begin(), sorted.end(),
              [&](const Told& a, const Told& b) { return gap_order(a.gap, b.gap) || (a.gap == b.gap && a.at < b.at); });
    ASSERT_EQ(sorted.size(), expected.size()) << "gaps told against gaps that never came";
    for (std::size_t i = 0; i < sorted.size(); ++i) {
        const Told& t = sorted[i];
        const Expected& e = expected[i];
        ASSERT_EQ(t.gap, e.gap) << "the " << i << "th gap";
        const bool window_could_not_keep = highest_at(e.run, t.at) - t.gap.last > SeqGapTracker::window;
        if (!window_could_not_keep) {
            EXPECT_GE(t.at - e.opened, hold) << "told before its hold was over: last=" << t.gap.last;
        }
        if (within) {
            EXPECT_LE(t.at - e.opened, *within) << "told late: last=" << t.gap.last;
        }
    }
}

// Orders of arrival where every message comes within the hold of its sending: bursts at the
// start and later, a leading run of streams, numbers lost one by one and in runs at the
// window's edge, counts from 1, from far on and near 2^64. With `start_again`, the relay starts
// its count again from 1 once, after the count's first messages have come, directly or after a
// 0, while messages of the count it left are still coming; that count is then one from far on
// or near 2^64, so that each number is plainly of one count (where a number could be of either,
// the table above says which way it goes).
std::vector<Arrival> within_the_hold(std::mt19937_64& rng, Clock::duration hold, bool start_again = false) {
    constexpr std::uint64_t window = SeqGapTracker::window;
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    const auto ms = [&](double lo, double hi) {
        const double f = static_cast<double>(rng() % 1'000'000) / 1'000'000.0;
        return std::chrono::duration_cast<Clock::duration>(
            std::chrono::duration<double, std::milli>(lo + f * (hi - lo)));
    };
    const std::uint64_t messages = 500 + pick(20'000);
    const std::uint64_t lost_permille = std::array<std::uint64_t, 3>{0, 10, 50}[pick(3)];
    const std::uint64_t leading_streams = pick(2) == 0 ? pick(400) : 0;
    const bool lost_run = pick(3) == 0;
    const std::uint64_t run_at = 1 + pick(messages - 1);
    const std::uint64_t run_length = window - 2 + pick(4);
    std::uint64_t seq = 0;
    switch (pick(3)) {
        case 0: seq = 1; break;
        case 1: seq = 1 + pick(std::uint64_t{1} << 40); break;
        default: seq = UINT64_MAX - messages - run_length - 10; break;
    }
    std::uint64_t again_at = messages;  // the index of the first message of the new count
    bool by_zero = false;
    if (start_again) {
        if (seq < (std::uint64_t{1} << 30)) seq += std::uint64_t{1} << 30;
        // After the leading streams and some messages more: the count left has shown itself.
        again_at = leading_streams + 50 + pick(messages - leading_streams - 100);
        by_zero = pick(2) == 0;
    }
    std::size_t run = 0;
    const double hold_ms = std::chrono::duration<double, std::milli>(hold).count();
    std::vector<Arrival> out;
    std::vector<Clock::time_point> sent_at;
    Clock::time_point sent = Clock::time_point{} + std::chrono::hours(1);
    bool burst = true;
    // Messages sent near a lost run arrive in order, so that the run is one gap, whether the
    // window keeps it or it is told at once.
    Clock::time_point in_order_until{};
    for (std::uint64_t i = 0; i < messages; ++i, ++seq) {
        if (i % 100 == 0 && pick(10) == 0) burst = !burst;
        sent += burst ? std::chrono::microseconds(10) : std::chrono::microseconds(1000);
        if (i == again_at) {
            run = 1;
            seq = 1;
            if (by_zero) {
                out.push_back(Arrival{0, sent, false, run});
                sent_at.push_back(sent);
                sent += std::chrono::microseconds(1);
            }
        }
        if (lost_run && i == run_at) {
            seq += run_length;
            in_order_until = sent + 2 * hold;
            for (std::size_t j = out.size(); j-- > 0 && sent_at[j] + 2 * hold > sent;) out[j].at = sent_at[j];
        }
        if (lost_permille != 0 && pick(1000) < lost_permille) continue;
        Arrival a{seq, sent, false, run};
        if (i < leading_streams || (i >= again_at && i - again_at < leading_streams)) {
            a.stream = true;
            a.at += ms(20, 120);
        } else if (pick(10) < 3) {
            a.stream = true;
            a.at += ms(0, hold_ms * 0.95);
        } else {
            a.at += ms(0, 2);
        }
        if (sent < in_order_until) a.at = sent;
        out.push_back(a);
        sent_at.push_back(sent);
    }
    return out;
}

// The random orders above, with the check as it is (asked for what is due only as messages
// arrive) and as a relay client uses it (also asked at each due time), and with the relay
// starting its count again while messages of the count it left still come: for each count,
// only what never came is told, once, not before its hold is over and, when asked at each due
// time, within the wait of its gap opening; with the shipped wait too.
TEST(SeqGapTrackerTest, RandomOrdersWithinTheHoldTellOnlyWhatNeverCame) {
    using namespace std::chrono_literals;
    struct Variant {
        const char* name;
        bool start_again;
        std::chrono::milliseconds wait_most;  // the hold when shorter
        bool on_time;
    };
    const Variant variants[] = {
        {"one count", false, 0ms, false},
        {"one count, asked at each due time", false, 0ms, true},
        {"the relay starting again, asked at each due time", true, 0ms, true},
        {"the relay starting again, the shipped wait, asked at each due time", true, 10s, true},
    };
    constexpr auto hold = 500ms;
    for (const Variant& v : variants) {
        for (std::uint64_t seed = 1; seed <= 60; ++seed) {
            SCOPED_TRACE(std::string(v.name) + ", seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            const auto arrivals = within_the_hold(rng, hold, v.start_again);
            SeqGapTracker gaps(hold, v.wait_most);
            const auto told = feed_tracker(gaps, arrivals, v.on_time);
            // A mark takes in what opens within an eighth of the hold after it was made.
            const Clock::duration wait = std::max<Clock::duration>(hold, v.wait_most);
            const Clock::duration merged = Clock::duration(hold) / 8;
            judge(arrivals, told, hold, v.on_time ? std::optional<Clock::duration>(wait + merged) : std::nullopt);
            if (HasFailure()) return;
        }
    }
}

// A relay client's check as shipped (a hold of 500 ms, waiting up to 10 s for streams) in
// bursts whose streams run seconds behind their datagrams, or stall for seconds, and on a relay
// that sends only datagrams; numbers go on arriving every 100 ms after the burst. Nothing that
// comes is told, however far behind its stream ran; every datagram that never came is told
// once, not before its hold is over and within 10 s of its gap opening.
TEST(SeqGapTrackerTest, StreamsFarBehindAreWaitedForAndLostDatagramsToldWithinTheBound) {
    using namespace std::chrono_literals;
    constexpr auto hold = 500ms;
    constexpr auto wait_most = 10s;
    constexpr auto tick = 100ms;
    enum class Shape { Behind, Stalled, DatagramsOnly };
    struct Case {
        const char* name;
        Shape shape;
        std::uint64_t messages;
        std::uint64_t lost_every;  // every n-th datagram never sent; 0: none
    };
    const Case cases[] = {
        {"2,000, streams up to 4 s behind", Shape::Behind, 2'000, 0},
        {"20,000, streams up to 4 s behind", Shape::Behind, 20'000, 0},
        {"20,000, streams up to 4 s behind, every 1,000th datagram lost", Shape::Behind, 20'000, 1'000},
        {"20,000, streams stalled for 3.5 s, every 1,000th datagram lost", Shape::Stalled, 20'000, 1'000},
        {"datagrams only, every 1,000th lost", Shape::DatagramsOnly, 20'000, 1'000},
    };
    for (const Case& c : cases) {
        for (std::uint64_t seed = 1; seed <= 3; ++seed) {
            SCOPED_TRACE(std::string(c.name) + ", seed " + std::to_string(seed));
            std::mt19937_64 rng(seed);
            const auto jitter = [&](std::int64_t most_us) {
                return std::chrono::microseconds(
                    static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(most_us)));
            };
            const Clock::time_point start = Clock::time_point{} + 1h;
            std::vector<Arrival> arrivals;
            Clock::time_point last{};
            const std::uint64_t streams = c.messages / 2;
            for (std::uint64_t seq = 1; seq <= c.messages; ++seq) {
                const bool stream = c.shape != Shape::DatagramsOnly && seq % 2 == 1;
                const std::uint64_t datagram_index = c.shape == Shape::DatagramsOnly ? seq : seq / 2;
                if (!stream && c.lost_every != 0 && datagram_index % c.lost_every == 0) continue;
                Arrival a{seq, start, stream};
                if (c.shape == Shape::DatagramsOnly) {
                    a.at += std::chrono::milliseconds(seq) + jitter(200);  // one a millisecond
                } else if (!stream) {
                    a.at += std::chrono::microseconds(10 * seq) + jitter(1000);  // as fast as they go
                } else {
                    const std::uint64_t k = seq / 2;  // the k-th stream, in the order they leave
                    auto behind = std::chrono::microseconds(static_cast<std::int64_t>(4'000'000 * k / streams));
                    if (c.shape == Shape::Stalled) behind = k < streams / 4 ? 50ms : 3500ms;
                    a.at += std::chrono::microseconds(10 * seq) + behind + jitter(50'000);
                }
                last = std::max(last, a.at);
                arrivals.push_back(a);
            }
            std::uint64_t next = c.messages + 1;
            for (auto at = last + tick; at < last + wait_most + 2 * tick; at += tick)
                arrivals.push_back(Arrival{next++, at});
            SeqGapTracker gaps(hold, wait_most);
            const auto told = feed_tracker(gaps, arrivals);
            judge(arrivals, told, hold, wait_most + 2 * tick);
            if (HasFailure()) return;
        }
    }
}

// A relay that sends only datagrams (one a millisecond) and loses one every few tens of
// milliseconds, for a minute: with the shipped settings every lost datagram is told once, not
// before its hold is over and within the 10 s wait of its gap opening, however many gaps are
// open together.
TEST(SeqGapTrackerTest, FrequentLossesOnADatagramOnlyRelayAreEachToldWithinTheWait) {
    using namespace std::chrono_literals;
    constexpr auto hold = 500ms;
    constexpr auto wait_most = 10s;
    constexpr auto tick = 100ms;
    struct Case {
        const char* name;
        std::uint64_t lost_every;  // every n-th datagram never comes
    };
    const Case cases[] = {
        {"one lost a second", 1'000},
        {"one lost every 250 ms", 250},
        {"one lost every 100 ms", 100},
        {"one lost every 70 ms", 70},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Clock::time_point start = Clock::time_point{} + 1h;
        std::vector<Arrival> arrivals;
        constexpr std::uint64_t messages = 60'000;
        for (std::uint64_t seq = 1; seq <= messages; ++seq) {
            if (seq % c.lost_every == 0) continue;
            arrivals.push_back(Arrival{seq, start + std::chrono::milliseconds(seq)});
        }
        std::uint64_t next = messages + 1;
        const Clock::time_point last = arrivals.back().at;
        for (auto at = last + tick; at < last + wait_most + 2 * tick; at += tick)
            arrivals.push_back(Arrival{next++, at});
        SeqGapTracker gaps(hold, wait_most);
        const auto told = feed_tracker(gaps, arrivals);
        judge(arrivals, told, hold);  // each once, none early
        // Opened by the arrival of the number above it, one a millisecond.
        std::size_t late = 0;
        Clock::duration worst{};
        std::uint64_t worst_last = 0;
        for (const Told& t : told) {
            const Clock::duration waited = t.at - (start + std::chrono::milliseconds(t.gap.got));
            if (waited > wait_most + 2 * tick) ++late;
            if (waited > worst) {
                worst = waited;
                worst_last = t.gap.last;
            }
        }
        EXPECT_EQ(late, 0u) << "of " << told.size() << " told, " << late << " more than "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(wait_most + 2 * tick).count()
                            << " ms after the gap opened; longest: "
                            << std::chrono::duration_cast<std::chrono::milliseconds>(worst).count()
                            << " ms, for the gap after " << worst_last;
    }
}

// Counts far apart from each other (more than the window), their messages interleaved, none
// missing: each jump up to a count is told at most once, whatever the order.
TEST(SeqGapTrackerTest, InterleavedFarApartCountsTellEachJumpOnce) {
    using namespace std::chrono_literals;
    constexpr std::uint64_t far = 4 * SeqGapTracker::window;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> bases;
    };
    const Case cases[] = {
        {"two counts, upward", {1'000, 1'000 + far}},
        {"two counts, downward", {1'000 + far, 1'000}},
        {"three counts", {1'000, 1'000 + far, 1'000 + 2 * far}},
        {"three counts, highest first", {1'000 + 2 * far, 1'000 + far, 1'000}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Arrival> arrivals;
        Clock::time_point at = Clock::time_point{} + 1h;
        for (std::uint64_t i = 0; i < 200; ++i) {
            for (const std::uint64_t base : c.bases) {
                arrivals.push_back(Arrival{base + i, at});
                at += 1ms;
            }
        }
        SeqGapTracker gaps(500ms, 10s);
        const auto told = feed_tracker(gaps, arrivals);
        // A jump up to a count is told at most once (a count below is a start afresh, untold).
        std::ostringstream shown;
        for (std::size_t i = 0; i < told.size() && i < 4; ++i)
            shown << " {missed " << told[i].gap.missed << ", last " << told[i].gap.last << ", got " << told[i].gap.got
                  << "}";
        EXPECT_LE(told.size(), c.bases.size() - 1) << "told:" << shown.str() << (told.size() > 4 ? " ..." : "");
    }
}

// The random orders above, with the client's shipped settings (waiting up to 10 s for streams)
// and with some messages handed over twice, the second time within 1 ms and fewer than
// `well_below` numbers under the highest that had come by then (a repeat close to the highest):
// still only what never came is told, once, and not before its hold is over.
TEST(SeqGapTrackerTest, RandomOrdersWithNearRepeatsAndTheShippedWaitTellOnlyWhatNeverCame) {
    using namespace std::chrono_literals;
    for (std::uint64_t seed = 101; seed <= 160; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        auto arrivals = within_the_hold(rng, 500ms);
        std::stable_sort(arrivals.begin(), arrivals.end(),
                         [](const Arrival& a, const Arrival& b) { return a.at < b.at; });
        std::vector<Arrival> repeats;
        std::uint64_t highest = 0;
        for (std::size_t i = 0; i < arrivals.size(); ++i) {
            highest = std::max(highest, arrivals[i].seq);
            if (rng() % 100 != 0) continue;
            Arrival again = arrivals[i];
            again.at += std::chrono::microseconds(rng() % 1000);
            std::uint64_t highest_then = highest;
            for (std::size_t j = i + 1; j < arrivals.size() && arrivals[j].at <= again.at; ++j)
                highest_then = std::max(highest_then, arrivals[j].seq);
            if (highest_then - again.seq < SeqGapTracker::well_below) repeats.push_back(again);
        }
        arrivals.insert(arrivals.end(), repeats.begin(), repeats.end());
        SeqGapTracker gaps(500ms, 10s);
        const auto told = feed_tracker(gaps, arrivals);
        judge(arrivals, told, 500ms);
        if (HasFailure()) break;
    }
}

// A relay of one to four counts, each 300 to 6,300 numbers long, a message a millisecond,
// starting again from 1 (after a 0 or not) after a pause of up to 2 s; a share of its messages
// go on streams of their own, which run behind the datagrams by up to some seconds (the lag
// drifting, the streams keeping their order but for a few milliseconds); a share of its
// datagrams is lost and the others are held back by up to some milliseconds each. The last count
// goes on a message each 100 ms for as long as the longest wait, so that everything falls due.
std::vector<Arrival> relay_with_restarts(std::mt19937_64& rng, Clock::duration wait_most) {
    using std::chrono::microseconds;
    using std::chrono::milliseconds;
    const auto pick = [&](std::uint64_t n) { return static_cast<std::uint64_t>(rng() % n); };
    const auto upto = [&](microseconds most) {
        return most.count() == 0
                   ? microseconds(0)
                   : microseconds(static_cast<std::int64_t>(pick(static_cast<std::uint64_t>(most.count()) + 1)));
    };
    const std::uint64_t counts = 1 + pick(4);
    const std::uint64_t stream_percent = std::array<std::uint64_t, 4>{0, 10, 30, 50}[pick(4)];
    const std::uint64_t lost_permille = std::array<std::uint64_t, 4>{0, 10, 30, 50}[pick(4)];
    const microseconds reorder =
        std::array<microseconds, 3>{microseconds(0), milliseconds(5), milliseconds(30)}[pick(3)];
    const microseconds lag_most =
        std::array<microseconds, 3>{milliseconds(20), milliseconds(500), milliseconds(3000)}[pick(3)];
    const microseconds stream_jitter = std::min<microseconds>(reorder, milliseconds(5));
    std::vector<Arrival> out;
    Clock::time_point sent = Clock::time_point{} + std::chrono::hours(1);
    microseconds lag = upto(lag_most);
    microseconds lag_to = upto(lag_most);
    Clock::time_point last_stream{};
    const auto send = [&](std::uint64_t seq, std::size_t run, bool may_be_stream) {
        // The lag drifts toward a new aim each half second, never faster than half the time
        // passing, so that the streams keep their order.
        if (pick(500) == 0) lag_to = upto(lag_most);
        lag += std::clamp(lag_to - lag, microseconds(-500), microseconds(500));
        const bool stream = may_be_stream && pick(100) < stream_percent;
        Arrival a{seq, sent, stream, run};
        if (stream) {
            a.at = std::max(last_stream, sent + lag) + upto(stream_jitter);
            last_stream = std::max(last_stream, sent + lag);
        } else if (pick(1000) < lost_permille) {
            return;
        } else {
            a.at += upto(reorder);
        }
        out.push_back(a);
    };
    for (std::size_t run = 0; run < counts; ++run) {
        if (run > 0) {
            const std::uint64_t kind = pick(4);
            sent += kind == 0 ? microseconds(0) : kind == 1 ? upto(milliseconds(20)) : upto(milliseconds(2000));
            if (pick(2) == 0) {
                sent += microseconds(500);
                send(0, run, true);
            }
        }
        const std::uint64_t length = 300 + pick(6001);
        for (std::uint64_t seq = 1; seq <= length; ++seq) {
            sent += milliseconds(1);
            send(seq, run, true);
        }
        if (run + 1 == counts) {
            for (std::uint64_t seq = length + 1;
                 seq <= length + 10 * static_cast<std::uint64_t>(
                                          std::chrono::duration_cast<std::chrono::seconds>(wait_most).count() + 4);
                 ++seq) {
                sent += milliseconds(100);
                out.push_back(Arrival{seq, sent, false, run});
            }
        }
    }
    return out;
}

// A step of an order written by hand: (number, on a stream, count); a step with `quiet` set
// sends nothing for that long.
struct OrderStep {
    std::uint64_t seq = 0;
    bool stream = false;
    std::size_t run = 0;
    Clock::duration quiet{};
};

std::vector<OrderStep> steps_of(std::initializer_list<std::vector<OrderStep>> parts) {
    std::vector<OrderStep> all;
    for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}

// The numbers `from` to `to` of count `run`.
std::vector<OrderStep> span(std::uint64_t from, std::uint64_t to, std::size_t run, bool stream = false) {
    std::vector<OrderStep> steps;
    for (std::uint64_t n = from; n <= to; ++n) steps.push_back(OrderStep{n, stream, run, {}});
    return steps;
}

// An order of steps fed to the check as a relay client does (shipped hold and wait), a
// millisecond apart (the counts after the first `every` apart), judged number by number, and
// what it told against `expected`.
void expect_told(const std::vector<OrderStep>& steps, const std::vector<SeqGap>& expected,
                 Clock::duration every = std::chrono::milliseconds(1)) {
    using namespace std::chrono_literals;
    constexpr auto hold = 500ms;
    constexpr auto wait_most = 10s;
    std::vector<Arrival> arrivals;
    Clock::time_point at = Clock::time_point{} + 1h;
    bool first = true;
    for (const OrderStep& step : steps) {
        if (step.quiet > Clock::duration::zero()) {
            at += step.quiet;
            continue;
        }
        at += first || step.run == 0 ? 1ms : every;
        first = false;
        arrivals.push_back(Arrival{step.seq, at, step.stream, step.run});
    }
    SeqGapTracker gaps(hold, wait_most);
    const auto told = feed_tracker(gaps, arrivals, true);
    judge_numbers(arrivals, told, hold, wait_most, 1s);
    std::vector<SeqGap> gaps_told;
    for (const Told& t : told) gaps_told.push_back(t.gap);
    EXPECT_EQ(gaps_told, expected);
}

// Relays that start their count again while messages of the count they left still come, in
// orders that once took the check wrong: judged number by number over all counts, with the
// shipped settings and asked at each due time as a relay client does.
TEST(SeqGapTrackerTest, RestartsWithLateMessagesOfTheCountLeftAreJudgedNumberByNumber) {
    using namespace std::chrono_literals;
    struct Case {
        std::string name;
        std::vector<OrderStep> steps;
        std::vector<SeqGap> told;
    };
    std::vector<Case> cases;
    for (const bool zero : {false, true}) {
        const std::vector<OrderStep> restart = zero ? std::vector<OrderStep>{{0, false, 1}} : std::vector<OrderStep>{};
        const std::string how = zero ? ", through a 0" : ", back to 1";
        cases.push_back(Case{"the old count's last datagram overtaken, the new count's 2 after its 4" + how,
                             steps_of({span(1, 998, 0),
                                       restart,
                                       {{1, false, 1}, {3, false, 1}, {999, false, 0}, {4, false, 1}, {2, false, 1}},
                                       span(5, 12'000, 1)}),
                             {}});
        cases.push_back(Case{"the old count's last two on streams between the new count's datagrams" + how,
                             steps_of({span(1, 998, 0),
                                       restart,
                                       {{2, false, 1},
                                        {999, true, 0},
                                        {4, false, 1},
                                        {1000, true, 0},
                                        {6, false, 1},
                                        {1, true, 1},
                                        {3, true, 1},
                                        {5, true, 1}},
                                       span(7, 12'000, 1)}),
                             {}});
        cases.push_back(Case{
            "the new count's 2 lost, its 1 and 3 on streams, the old count's 999 late" + how,
            steps_of({span(1, 998, 0), restart, {{1, true, 1}, {999, false, 0}, {3, true, 1}}, span(4, 12'000, 1)}),
            {SeqGap{1, 1, 3}}});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_told(c.steps, c.told);
    }
}

// Random relays of one to four counts (relay_with_restarts), judged number by number.
TEST(SeqGapTrackerTest, RandomRelaysThatStartAgainTellEachLostNumberOnceOnTime) {
    using namespace std::chrono_literals;
    constexpr auto hold = 500ms;
    constexpr auto wait_most = 10s;
    std::size_t failed = 0;
    for (std::uint64_t seed = 1; seed <= 400; ++seed) {
        SCOPED_TRACE("random relay, seed " + std::to_string(seed));
        std::mt19937_64 rng(seed);
        const auto arrivals = relay_with_restarts(rng, wait_most);
        SeqGapTracker gaps(hold, wait_most);
        const auto told = feed_tracker(gaps, arrivals, true);
        const bool before = HasFailure();
        judge_numbers(arrivals, told, hold, wait_most, 1s);
        if (!before && HasFailure()) ++failed;
        if (failed >= 3) break;
    }
}

// Orders that take the check wrong after a restart, each as short as it shows: steps a
// millisecond apart (a later count's `every` apart where the case says), a quiet step sending
// nothing for its time. What is told must be what never came, judged number by number, and the
// timer must never wake for nothing.
TEST(SeqGapTrackerTest, RestartsWithALaneBehindOrSparseAreJudgedNumberByNumber) {
    using namespace std::chrono_literals;
    const auto quiet = [](Clock::duration d) { return std::vector<OrderStep>{OrderStep{0, false, 0, d}}; };
    struct Case {
        std::string name;
        std::vector<OrderStep> steps;
        std::vector<SeqGap> told;
        Clock::duration every = 1ms;  // between the steps of the counts after the first
    };
    std::vector<Case> cases;
    for (const bool zero : {false, true}) {
        const std::vector<OrderStep> restart =
            zero ? std::vector<OrderStep>{{0, false, 1, {}}} : std::vector<OrderStep>{};
        const std::string how = zero ? ", through a 0" : ", back to 1";
        // The stream lane has seen nothing yet; its first message is the new count's 302, one
        // above the new count's highest and two above the old count's.
        cases.push_back(
            Case{"the first stream message comes after the restart, just above the old count's highest" + how,
                 steps_of({span(1, 300, 0), restart, span(1, 301, 1), {{302, true, 1, {}}}, span(303, 400, 1)}),
                 {}});
        // A connection that joined mid-count: the new count's first stream message is far below
        // the joined count's lowest number, within the wait of its first arrival.
        cases.push_back(Case{
            "joined mid-count, the first stream message comes after the restart" + how,
            steps_of({span(1'000'050, 1'000'400, 0), restart, span(1, 49, 1), {{50, true, 1, {}}}, span(51, 400, 1)}),
            {}});
        // A datagram of the old count, 20 ms late (well within the datagrams' disorder), comes
        // while the new count is at 12, then the relay pauses for 5 ms.
        cases.push_back(Case{"a late datagram of a short old count comes among the new count's first ones" + how,
                             steps_of({span(1, 260, 0),
                                       span(262, 268, 0),
                                       restart,
                                       span(1, 12, 1),
                                       {{261, false, 0, {}}},
                                       quiet(5ms),
                                       span(13, 400, 1)}),
                             {}});
    }
    // The stream lane at the new count; its next message is 360 numbers on, while a datagram
    // (440) is missing.
    cases.push_back(Case{"sparse streams: the new count's second stream message passes the old count's highest",
                         steps_of({span(1, 400, 0),
                                   span(1, 99, 1),
                                   {{100, true, 1, {}}},
                                   span(101, 439, 1),
                                   span(441, 459, 1),
                                   {{460, true, 1, {}}},
                                   span(461, 600, 1)}),
                         {SeqGap{1, 439, 441}}});
    // Stream 150 is resent 290 ms late (within the streams' disorder); every stream message
    // after it is more than well_below above it.
    {
        std::vector<OrderStep> alternate;
        for (std::uint64_t n = 460; n < 480; ++n) alternate.push_back(OrderStep{n, n % 2 == 0, 1, {}});
        cases.push_back(
            Case{"a stream message resent late, then streams and datagrams in turn past the old count's highest",
                 steps_of({span(1, 400, 0),
                           span(1, 99, 1),
                           {{100, true, 1, {}}},
                           span(101, 149, 1),
                           span(151, 439, 1),
                           {{150, true, 1, {}}},
                           span(441, 459, 1),
                           alternate,
                           span(480, 600, 1)}),
                 {SeqGap{1, 439, 441}}});
    }
    // The new count at 10 us a message: datagram 301 comes 2.6 ms late (within the datagrams'
    // disorder), 300 is lost.
    cases.push_back(
        Case{"a burst: one datagram a few ms late, then the new count passes the old count's highest",
             steps_of({span(1, 400, 0), span(1, 299, 1), span(302, 560, 1), {{301, false, 1, {}}}, span(561, 1000, 1)}),
             {SeqGap{1, 299, 301}},
             10us});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        expect_told(c.steps, c.told, c.every);
    }
}

// Usual shapes of a relay, nothing lost, in orders that once took the check wrong: judged number
// by number with the shipped settings as a relay client feeds the check, and nothing told.
TEST(SeqGapTrackerTest, UsualShapesWithNothingLostTellNothing) {
    using namespace std::chrono_literals;
    using std::chrono::microseconds;
    constexpr auto hold = 500ms;
    constexpr auto wait_most = 10s;
    const Clock::time_point start = Clock::time_point{} + 1h;
    std::mt19937_64 rng(7);
    const auto upto = [&](microseconds most) {
        return microseconds(static_cast<std::int64_t>(rng() % static_cast<std::uint64_t>(most.count() + 1)));
    };
    struct Case {
        std::string name;
        std::vector<Arrival> arrivals;
    };
    std::vector<Case> cases;
    // One count, 5 messages a ms for 20 s, every datagram up to 70 or 80 ms late (more than the
    // disorder datagrams were once allowed).
    for (const auto late : {70ms, 80ms}) {
        std::vector<Arrival> a;
        for (std::uint64_t n = 1; n <= 100'000; ++n) a.push_back(Arrival{n, start + n * 200us + upto(late), false, 0});
        cases.push_back(Case{"one count, 5 a ms, datagrams up to " + std::to_string(late.count()) + " ms late", a});
    }
    {
        std::vector<Arrival> a;
        for (std::uint64_t n = 1; n <= 20'000; ++n)
            a.push_back(Arrival{n, start + n * 200us + (n == 10'000 ? 80ms : 0ms), false, 0});
        cases.push_back(Case{"one count, 5 a ms, one datagram 80 ms late", a});
    }
    // Trades rare among depth datagrams: one number in 1,000 on a stream, 100 ms behind and in
    // order; the count ends at `end`, and 100 ms later starts again (to 1, or through a 0).
    for (const std::uint64_t end : {std::uint64_t{2'745}, std::uint64_t{2'900}, std::uint64_t{2'999}}) {
        for (const bool zero : {false, true}) {
            std::vector<Arrival> a;
            Clock::time_point sent = start;
            for (std::size_t run = 0; run < 2; ++run) {
                if (run == 1) {
                    sent += 100ms;
                    if (zero) a.push_back(Arrival{0, sent, false, run});
                }
                for (std::uint64_t n = 1; n <= (run == 0 ? end : 12'000); ++n) {
                    sent += 1ms;
                    const bool stream = n % 1'000 == 0;
                    a.push_back(Arrival{n, stream ? sent + 100ms : sent, stream, run});
                }
            }
            cases.push_back(Case{"one in 1,000 on a stream 100 ms behind, the count ends at " + std::to_string(end) +
                                     (zero ? ", then a 0 and 1" : ", then 1"),
                                 a});
        }
    }
    // A count's first stream message sent again late: 5 messages a ms, one in 100 on a stream; the
    // count ends at 1,450, and the next one's stream 1 comes 300 ms late.
    {
        std::vector<Arrival> a;
        Clock::time_point sent = start;
        for (std::size_t run = 0; run < 2; ++run) {
            for (std::uint64_t n = 1; n <= (run == 0 ? 1'450 : 60'000); ++n) {
                sent += 200us;
                const bool stream = n % 100 == 1;
                a.push_back(Arrival{n, sent + (run == 1 && n == 1 ? 300ms : 0ms), stream, run});
            }
        }
        cases.push_back(Case{"the next count's first stream message 300 ms late", a});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeqGapTracker gaps(hold, wait_most);
        const auto told = feed_tracker(gaps, c.arrivals, true);
        judge_numbers(c.arrivals, told, hold, wait_most, 1s);
        EXPECT_TRUE(told.empty()) << told.size() << " gaps told, the first after " << told.front().gap.last;
    }
}

// Random relays of shapes relay_with_restarts leaves out, judged number by number: for each
// shape, how many of its seeds tell anything wrong (told though it came, twice, early or late),
// and the first such seed's findings; over all the shapes, how many losses were never told.
// `holding`: the shapes the check holds for, or those it does not hold for yet.
void judge_other_shapes(bool holding) {
    using namespace std::chrono_literals;
    using std::chrono::microseconds;
    constexpr auto hold = 500ms;
    constexpr auto wait_most = 10s;
    constexpr std::uint64_t seeds = 100;
    struct Shaped {
        std::string name;
        RelayShape shape;
        bool holds;
    };
    std::vector<Shaped> shapes;
    bool holds = true;  // of the shapes added next
    const auto add = [&](std::string name, auto&& change) {
        RelayShape shape;
        change(shape);
        shapes.push_back(Shaped{std::move(name), shape, holds});
    };
    add("a 0 lost, or on a stream seconds behind", [](RelayShape& s) {
        s.counts_least = 2;
        s.zeros = {0, 0, 1, 1};
        s.stream_lag = {500ms, 3000ms};
    });
    add("restarts with no pause at all", [](RelayShape& s) {
        s.counts_least = 2;
        s.counts_most = 5;
        s.pauses = {1, 0, 0, 0};
    });
    add("five or six counts", [](RelayShape& s) {
        s.counts_least = 5;
        s.counts_most = 6;
    });
    add("a connection joining mid-count, then restarts", [](RelayShape& s) {
        s.counts_least = 2;
        s.starts = {0, 1, 0};
    });
    add("a count near 2^64, then restarts", [](RelayShape& s) { s.starts = {0, 0, 1}; });
    add("a twentieth of the datagrams lost", [](RelayShape& s) {
        s.counts_least = 2;
        s.lost_permille = {50};
    });
    add("streams only, in order", [](RelayShape& s) { s.stream_permille = {1000}; });
    add("few streams: one message in 100 to 1000", [](RelayShape& s) {
        s.counts_least = 2;
        s.stream_permille = {1, 3, 10};
        s.lost_permille = {0, 1, 10};
    });
    add("a stream message in 100 resent up to 450 ms late", [](RelayShape& s) {
        s.counts_least = 2;
        s.counts_most = 3;
        s.resent_permille = 10;
    });
    add("streams reordered among themselves within the hold", [](RelayShape& s) {
        s.streams_in_order = false;
        s.stream_permille = {100, 300, 500, 1000};
        s.stream_disorder = 0.5;
    });
    add("short counts of 260 to 320 numbers, datagrams held back up to 60 ms", [](RelayShape& s) {
        s.counts_least = 2;
        s.counts_most = 2;
        s.length_least = 260;
        s.length_most = 320;
        s.stream_permille = {0};
        s.datagram_disorder = {5ms, 30ms, 60ms};
        s.lost_permille = {0, 10};
    });
    // Not yet held: where a lane's messages are few (datagrams) or come at burst rates across
    // several restarts, a number of a count is at times read as another count's.
    holds = false;
    add("few datagrams: streams carry all but one message in 100 to 1000", [](RelayShape& s) {
        s.counts_least = 2;
        s.stream_permille = {990, 997, 999};
    });
    add("bursts of a message each 10 to 100 us, datagrams held back up to 3 ms", [](RelayShape& s) {
        s.counts_least = 2;
        s.counts_most = 2;
        s.length_least = 20'000;
        s.length_most = 60'000;
        s.every_least = 10us;
        s.every_most = 100us;
        s.datagram_disorder = {microseconds(200), 1ms, 3ms};
        s.stream_lag = {20ms};
    });
    add("several restarts within the streams' lag, at 10 to 100 us a message", [](RelayShape& s) {
        s.counts_least = 2;
        s.counts_most = 5;
        s.every_least = 10us;
        s.every_most = 100us;
    });
    std::uint64_t lost = 0;
    std::uint64_t untold = 0;
    for (const Shaped& shaped : shapes) {
        if (shaped.holds != holding) continue;
        std::uint64_t failed = 0;
        std::uint64_t first_failed = 0;
        std::vector<std::string> first_findings;
        for (std::uint64_t seed = 1; seed <= seeds; ++seed) {
            std::mt19937_64 rng(seed);
            const auto arrivals = relay_shaped(rng, shaped.shape, hold, wait_most);
            const gap_relays::Findings found = gap_relays::judge_run(arrivals, hold, wait_most, 1s);
            lost += found.lost;
            untold += found.untold;
            if (found.wrong == 0) continue;
            if (failed++ == 0) {
                first_failed = seed;
                first_findings = found.notes;
            }
        }
        if (failed == 0) continue;
        std::ostringstream what;
        what << shaped.name << ": " << failed << " of " << seeds << " seeds tell wrong; seed " << first_failed << ":";
        for (std::size_t i = 0; i < first_findings.size() && i < 3; ++i) what << "\n  " << first_findings[i];
        ADD_FAILURE() << what.str();
    }
    // A loss is left untold only where the arrivals cannot tell it from a count's edge (the
    // header names those shapes): one in 10,000 at most.
    EXPECT_LE(untold * 10'000, lost) << untold << " of " << lost << " losses never told";
}

TEST(SeqGapTrackerTest, RandomRelaysOfOtherShapesTellEachLostNumberOnceOnTime) { judge_other_shapes(true); }

// Shapes the check does not hold for yet (run with --gtest_also_run_disabled_tests).
TEST(SeqGapTrackerTest, DISABLED_RandomRelaysOfShapesNotYetHeld) { judge_other_shapes(false); }

// One number handed over again long after it came, far below the highest (a stray repeat),
// while the count goes on as before: taken for a count that went back, it may start one
// afresh, but the numbers that go on from the highest are the old count's, and nothing that
// came is told missing. A count that truly goes back (the stray number followed by the ones
// after it) has its own later gaps told.
TEST(SeqGapTrackerTest, AStrayRepeatFarBelowTellsNothingThatCame) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::vector<std::uint64_t> after;  // what comes after 1 to 1000 and the repeat of 500
        std::vector<SeqGap> told;
    };
    const Case cases[] = {
        {"the count goes on", {1001, 1002, 1003}, {}},
        {"the count goes on with a gap", {1001, 1003, 1004}, {SeqGap{1, 1001, 1003}}},
        {"the count went back", {501, 502, 504}, {SeqGap{1, 502, 504}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SeqGapTracker gaps(500ms, 10s);
        auto now = Clock::time_point{} + 1h;
        std::vector<SeqGap> told;
        const auto tell = [&](const SeqGap& gap) { told.push_back(gap); };
        for (std::uint64_t n = 1; n <= 1000; ++n) gaps.arrived(n, now, tell, n % 10 == 0);
        now += 100ms;
        gaps.arrived(500, now, tell, true);
        for (const std::uint64_t n : c.after) {
            now += 10ms;
            gaps.arrived(n, now, tell);
        }
        for (std::uint64_t n = 0; n < 30; ++n) {  // well past every hold and wait
            now += 1s;
            gaps.arrived(c.after.back() + 1 + n, now, tell, true);
        }
        gaps.report_open(tell);
        EXPECT_EQ(told, c.told);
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

// A relay that starts its count again (at 1, or with a 0 first) while a datagram of the old
// count is still on its way, held back on the path behind those sent after it: that datagram
// fills its place in the old count, however near the new count's numbers it lies. Nothing came
// missing, so nothing is told, neither when the holds are over nor at the end.
TEST(SeqGapTrackerTest, ALateDatagramOfACountLeftBehindIsNoGap) {
    using namespace std::chrono_literals;
    struct Case {
        const char* name;
        std::uint64_t late;        // the old count's datagram that comes late
        std::uint64_t old_last;    // the old count's highest number
        std::uint64_t new_before;  // how far the new count has got when the late one comes
        bool zero;                 // a 0 before the new count
    };
    const Case cases[] = {
        {"back to 1, late one above the new count's highest", 289, 300, 100, false},
        {"a 0, then 1, late one above the new count's highest", 289, 300, 100, true},
        {"a 0, then 1, late one 200 above the new count's highest", 900, 1000, 700, true},
        {"back to 1, late one below the new count's highest", 500, 1000, 700, false},
    };
    const auto start = SeqGapTracker::Clock::time_point{} + 1h;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SeqGapTracker gaps(500ms, 10s);
        std::vector<SeqGap> told;
        const auto tell = [&](const SeqGap& gap) { told.push_back(gap); };
        auto at = start;
        const auto next = [&](std::uint64_t seq) {
            at += 1ms;
            gaps.arrived(seq, at, tell, false);
        };
        for (std::uint64_t n = 1; n <= c.old_last; ++n) {
            if (n != c.late) next(n);
        }
        if (c.zero) next(0);
        for (std::uint64_t n = 1; n <= c.new_before; ++n) next(n);
        next(c.late);  // the old count's, late
        for (std::uint64_t n = c.new_before + 1; n <= c.old_last + 100; ++n) next(n);
        gaps.tell_due(at + 20s, tell);
        gaps.report_open(tell);
        EXPECT_TRUE(told.empty()) << told.size() << " gaps told, the first " << told.front().missed
                                  << " (last=" << told.front().last << ", got=" << told.front().got << ")";
    }
}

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

// A held gap is told when the caller asks at its due time, with no message after it; asked
// before then, nothing is told.
TEST(RelayPathTest, HeldGapsAreToldWhenDueWithNoMessageAfterThem) {
    run([](rt::Executor ex) -> rt::awaitable<void> {
        auto ch = FeedChannels::create(ex);
        Lines lines;
        RelayPath held(ch.senders, nullptr, std::chrono::hours(1));
        RelayPath brief(ch.senders, nullptr, std::chrono::milliseconds(1));
        for (RelayPath* path : {&held, &brief}) {
            EXPECT_FALSE(path->next_gap_due().has_value());
            for (const std::uint64_t seq : {std::uint64_t{1}, std::uint64_t{3}}) {
                const Bytes message = depth_bytes(seq, "A");
                EXPECT_EQ(path->start(message, lines.decode_failed(), lines.gap_found()), RelayPath::Step::Done);
            }
        }
        const auto now = std::chrono::steady_clock::now();
        const auto held_due = held.next_gap_due();
        EXPECT_TRUE(held_due && *held_due > now + std::chrono::minutes(59));
        held.tell_due_gaps(lines.gap_found());
        EXPECT_TRUE(lines.said.empty());
        const auto brief_due = brief.next_gap_due();
        EXPECT_TRUE(brief_due.has_value());
        if (brief_due) {
            while (std::chrono::steady_clock::now() < *brief_due) std::this_thread::yield();
        }
        brief.tell_due_gaps(lines.gap_found());
        EXPECT_EQ(lines.said, std::vector<std::string>{"gap 1 1 3"});
        EXPECT_FALSE(brief.next_gap_due().has_value());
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
