// Relay dispatch onto the session channels and the sequence-gap check.
#include "kestrin/feed.hpp"
#include "support/log_watch.hpp"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "kestrin/log.hpp"
#include "support/async_test.hpp"

namespace kestrin::feed {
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

TEST(CheckSeq, WarnsOnGapsOnly) {
    allow_log("L2 QUIC seq gap: ");
    struct Step {
        std::uint64_t seq;
        std::string warning;  // empty: none
    };
    const std::vector<Step> steps = {
        {42, ""}, {43, ""}, {45, "L2 QUIC seq gap: 1 messages missed (last=43, got=45)"},
        {45, ""}, {3, ""},  {10, "L2 QUIC seq gap: 6 messages missed (last=3, got=10)"},
        {0, ""},  {7, ""},  // after 0, no warning
        {UINT64_MAX, "L2 QUIC seq gap: 18446744073709551607 messages missed (last=7, got=18446744073709551615)"},
        {0, ""},  {UINT64_MAX, ""},
        {1, ""},  // wrapped to a smaller number: not a gap, no overflow
    };
    std::uint64_t last = 0;
    for (const auto& step : steps) {
        log::ScopedCapture cap;
        check_seq(step.seq, last, SeqSource::Quic);
        const auto warns = cap->messages(log::Level::Warn, log::target::quic_client);
        if (step.warning.empty()) {
            EXPECT_TRUE(warns.empty()) << step.seq;
        } else {
            EXPECT_EQ(warns, std::vector<std::string>{step.warning});
        }
        EXPECT_EQ(last, step.seq);
    }
}

TEST(CheckSeq, WebSocketTextAndTarget) {
    allow_log("L2 seq gap: 2 messages missed (last=5, got=8)");
    log::ScopedCapture cap;
    std::uint64_t last = 5;
    check_seq(8, last, SeqSource::WebSocket);
    EXPECT_EQ(cap->messages(log::Level::Warn, log::target::ws_client),
              std::vector<std::string>{"L2 seq gap: 2 messages missed (last=5, got=8)"});
}

}  // namespace
}  // namespace kestrin::feed
