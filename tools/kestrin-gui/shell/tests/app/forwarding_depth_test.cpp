/*
 * Tests forward_depth, the task that applies depth events from a channel to the shared book and
 * sends a depth-update to the app only at ticks after the book or the shown depth changed. Each
 * test builds a state with make_state, a bounded event channel and a shutdown signal, then spawns
 * the task inside testing::run. It then drives the task by queuing events, writing state cells or
 * sending the stop. Checks read the recorded events, the state cells and the log lines captured
 * across the whole run, covering idle ticks, a depth change, the stream's end, the stop's
 * precedence and ticks under a steady stream.
 */
#include "app/forwarding.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "forwarding_fixtures.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {
namespace {

using namespace kestrin_gui::testing;  // names, rows and counters of forwarding_fixtures.hpp

// ---------------------------------------------------------------------------------------------
// The depth task

TEST(ForwardDepth, EmitsOnlyAtTicksAfterTheBookOrTheDepthChanged) {
    // Declared outside the run so that the check after it sees every log line the task wrote,
    // including the one at its shutdown.
    kestrin::log::ScopedCapture cap;
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto state = make_state(ex);
        // Set before the task starts so that the first payload carries them: they are the last two
        // fields of the expected JSON, 1000.0 and 10.55.
        co_await write_cell(state->total_volume, 1000.0);
        co_await write_cell(state->vwap, 10.55);
        auto [tx, rx] = rt::channel<DepthEvent>(ex, 1000);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        auto task = rt::spawn(ex, forward_depth(app, state, std::move(rx), stop_rx, fast_ticks));

        co_await rt::sleep(5 * fast_ticks);
        EXPECT_EQ(app->size(), 0u) << "ticks with nothing changed emit nothing";

        // Queued in one go: all three are applied before the tick that reports them.
        EXPECT_TRUE(tx.try_send(bid(0, 10.5, 100)));
        EXPECT_TRUE(tx.try_send(ask(0, 10.6, 50)));
        // A delete at a position with no row changes no level, yet it still counts, which is why
        // the payload below reports update_count 3 for three events.
        EXPECT_TRUE(tx.try_send({7, DepthOperation::Delete, BookSide::Ask, 0.0, 0, ""}));  // no row there: counted
        const auto first_sent_holds = [&] { return count(*app, event::depth_update) == 1; };
        const auto first_sent = co_await eventually(first_sent_holds);
        EXPECT_TRUE(first_sent);
        // Traced: spread is 10.6 minus 10.5 in doubles, which gives 0.09999999999999964 rather
        // than 0.1; pressure 2.0 matches 100 / 50, the bid size over the ask size; each cum field
        // 0.333... matches (100 - 50) / (100 + 50).
        EXPECT_EQ(app->payloads(event::depth_update)[0],
                  R"({"bids":[{"price":10.5,"total_size":100,"exchanges":[["ARCA",100]]}],)"
                  R"("asks":[{"price":10.6,"total_size":50,"exchanges":[["NSDQ",50]]}],)"
                  R"("spread":0.09999999999999964,"best_bid":10.5,"best_ask":10.6,"update_count":3,)"
                  R"("pressure":2.0,"pressure_z":null,"cum100":0.3333333333333333,"cum20":0.3333333333333333,)"
                  R"("cum5":0.3333333333333333,"upticks":0,"downticks":0,"total_volume":1000.0,"vwap":10.55})");
        // Six tick periods with an unchanged book must add no second update.
        co_await rt::sleep(6 * fast_ticks);
        EXPECT_EQ(count(*app, event::depth_update), 1u) << "an idle book is not sent again";

        // A depth change alone: exactly one update, cut to the new depth, windows one step on.
        co_await write_cell(state->depth, std::uint64_t{0});
        state->depth_dirty = true;
        const auto second_sent_holds = [&] { return count(*app, event::depth_update) == 2; };
        const auto second_sent = co_await eventually(second_sent_holds);
        EXPECT_TRUE(second_sent);
        co_await rt::sleep(6 * fast_ticks);
        EXPECT_EQ(count(*app, event::depth_update), 2u);
        const auto second = nlohmann::json::parse(app->payloads(event::depth_update)[1]);
        EXPECT_TRUE(second["bids"].empty() && second["asks"].empty());
        EXPECT_EQ(second["best_bid"], 10.5) << "best prices come from the rows, not the shown levels";
        // With no shown levels the pressure comes out as 1.0, yet a second entry is still pushed
        // to stats.pressures while the imbalance windows keep their single value.
        EXPECT_EQ(second["pressure"], 1.0);
        EXPECT_EQ(second["cum5"], 0.3333333333333333) << "no imbalance pushed for an empty view";
        const auto stats = co_await read_cell(state->stats);
        EXPECT_EQ(stats.pressures.size(), 2u);
        EXPECT_FALSE(state->depth_dirty.load());

        // Only a true value on the stop ends the task; the join then waits for it to return.
        stop_tx.send(true);
        co_await task.join();
        EXPECT_EQ(app->size(), 2u) << "the stop sends nothing";
    });
    // The stop logs this one line and nothing else at info level.
    EXPECT_EQ(cap->messages(Level::Info, log_target),
              std::vector<std::string>{"WS depth background task shutting down"});
}

TEST(ForwardDepth, StreamEndAppliesWhatWasBufferedAndReportsDisconnected) {
    kestrin::log::ScopedCapture cap;
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto state = make_state(ex);
        // The disconnected payload below names the symbol, so it is written first; connected
        // starts true so the end can be seen turning it false.
        std::optional<std::string> symbol = "ABAT";
        co_await write_cell(state->symbol, std::move(symbol));
        co_await write_cell(state->connected, true);
        auto [tx, rx] = rt::channel<DepthEvent>(ex, 1000);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        EXPECT_TRUE(tx.try_send(bid(0, 10.0, 5)));
        EXPECT_TRUE(tx.try_send(bid(1, 9.0, 5)));
        // Dropping the only sender closes the channel behind the two queued bids, so the task
        // drains them and then ends by itself; no stop is ever sent.
        tx.reset();
        co_await rt::spawn(ex, forward_depth(app, state, std::move(rx), stop_rx, fast_ticks)).join();

        const auto book = co_await read_cell(state->book);
        // Both buffered bids were applied before the task ended.
        EXPECT_EQ(book.update_count, 2u);
        const auto connected = co_await read_cell(state->connected);
        EXPECT_FALSE(connected);
        // The end sends one connection-status with protocol null and the ten rows set by
        // make_state, and no depth-update for the applied bids.
        EXPECT_EQ(app->events(),
                  (std::vector<RecordedEvent>{
                      {"connection-status", R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"}}));
    });
    EXPECT_EQ(cap->messages(Level::Info, log_target), std::vector<std::string>{"WS depth stream ended"});
}

TEST(ForwardDepth, StopTakesPrecedenceOverWaitingEventsButAFalseChangeDoesNot) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        // In one pass the stop holds true, in the other it only changes to false; both are sent
        // before the task is spawned, with twenty bids already queued.
        for (const bool stop_value : {true, false}) {
            auto app = std::make_shared<RecordingAppHandle>(ex);
            auto state = make_state(ex);
            auto [tx, rx] = rt::channel<DepthEvent>(ex, 1000);
            auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
            for (int i = 0; i < 20; ++i) EXPECT_TRUE(tx.try_send(bid(i, 10.0 + i, 1)));
            stop_tx.send(stop_value);
            auto task = rt::spawn(ex, forward_depth(app, state, std::move(rx), stop_rx, fast_ticks));
            if (stop_value) {
                // With the stop already true the task returns without applying any of the waiting
                // events.
                co_await task.join();
                const auto book = co_await read_cell(state->book);
                EXPECT_EQ(book.update_count, 0u) << "nothing applied after the stop";
                EXPECT_EQ(app->size(), 0u);
            } else {
                // A false value does not end the task: it applies the bids, reports them at a tick
                // and keeps running until a true stop.
                const auto reached_holds = [&] { return count(*app, event::depth_update) == 1; };
                const auto reached = co_await eventually(reached_holds);
                EXPECT_TRUE(reached);
                EXPECT_FALSE(task.finished());
                stop_tx.send(true);
                co_await task.join();
            }
        }
    });
}

// Events arriving faster than the tick period must not hold the ticks back.
TEST(ForwardDepth, TicksKeepComingUnderAContinuousStream) {
    testing::run(
        [](rt::Executor ex) -> rt::awaitable<void> {
            auto app = std::make_shared<RecordingAppHandle>(ex);
            auto state = make_state(ex);
            auto [tx, rx] = rt::channel<DepthEvent>(ex, 1000);
            auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
            // A 20 ms tick period under a 400 ms stream of events about 1 ms apart, with positions
            // cycling over 50 and prices over seven values.
            auto task = rt::spawn(ex, forward_depth(app, state, std::move(rx), stop_rx, 20ms));
            const auto end = std::chrono::steady_clock::now() + 400ms;
            for (int i = 0; std::chrono::steady_clock::now() < end; ++i) {
                DepthEvent e = bid(i % 50, 10.0 + (i % 7), 1 + i % 3);
                // send waits for room in the channel; true means the task still holds its
                // receiving end.
                const bool sent = co_await tx.send(std::move(e));
                EXPECT_TRUE(sent);
                co_await rt::sleep(1ms);
            }
            // About twenty ticks fell in that time; a schedule pushed back by every event gives one.
            EXPECT_GE(count(*app, event::depth_update), 5u);
            stop_tx.send(true);
            co_await task.join();
        },
        2);
}

}  // namespace
}  // namespace kestrin_gui
