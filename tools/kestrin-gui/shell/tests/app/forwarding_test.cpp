/*
 * Tests the session-level calls around the forwarding tasks. start_forwarding marks the session
 * connected, sets the window title and stores six task handles in the state; stop_feed and
 * stop_session end them. begin_session does what a session start does first: it puts a new
 * shutdown sender into state->shutdown_tx and creates the feed channels whose receivers go to
 * start_forwarding. flood and flooded_session keep every channel busy, so the stop tests can check
 * that no event lands after stop_feed returns and that the band light always goes out last. Other
 * tests cover a second start over an unstopped session and a stop waiting on connect_lock.
 */
#include "app/forwarding.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/window_title.hpp"

#include "forwarding_fixtures.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {
namespace {

using namespace kestrin_gui::testing;  // names, rows and counters of forwarding_fixtures.hpp

const std::string no_key;  // a session without an API key

// ---------------------------------------------------------------------------------------------
// Forwarding start and session stop

struct Session {
    // Both ends of every feed channel; tests keep the senders to act as producers or to check that
    // the tasks dropped their receivers.
    FeedChannels channels;
    // Left empty by begin_session, which moves the live sender into the state instead.
    rt::ShutdownSender stop;
};

// What a session start does before the forwarding start: the signal in its cell, the channels.
rt::awaitable<Session> begin_session(rt::Executor ex, AppState& state, rt::ShutdownReceiver& rx) {
    // The receiver goes to the caller through rx and the sender into state.shutdown_tx, where
    // stop_feed finds it and clears it.
    auto [tx, receiver] = rt::shutdown_signal(ex);
    rx = receiver;
    Session s{FeedChannels::create(ex), {}};
    {
        // The lock is held in its own block so the guard is released before the coroutine returns.
        auto guard = co_await state.shutdown_tx.lock();
        *guard = std::move(tx);
    }
    co_return s;
}

TEST(StartForwarding, ConnectsTitlesAndStoresSixTasks) {
    kestrin::log::ScopedCapture cap;
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        // Both runs must start; the title is checked only when a window is recorded.
        for (const bool with_window : {true, false}) {
            auto app = std::make_shared<RecordingAppHandle>(ex, with_window);
            // Band display on, so the band task and luld_shutdown_tx are set up too.
            auto state = make_state(ex, true);
            rt::ShutdownReceiver stop_rx;
            auto session = co_await begin_session(ex, *state, stop_rx);
            auto status = co_await start_forwarding("ABAT", "quic-tunnel", app, state, stop_rx,
                                                    std::move(session.channels.receivers), no_key);
            EXPECT_TRUE(status.ok());
            const auto connected = co_await read_cell(state->connected);
            EXPECT_TRUE(connected);
            // All six task cells hold a handle after the start.
            for (auto* cell : {&state->depth_task, &state->trade_task, &state->volume_task, &state->company_task,
                               &state->status_task, &state->luld_task}) {
                const bool cell_empty = co_await task_cell_empty(*cell);
                EXPECT_FALSE(cell_empty);
            }
            {
                // The band task gets its own shutdown sender, separate from the session's.
                auto guard = co_await state->luld_shutdown_tx.lock();
                EXPECT_TRUE(guard->has_value());
            }
            EXPECT_EQ(app->events().front(),
                      (RecordedEvent{"connection-status",
                                     R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic-tunnel"})"}));
            if (with_window) {
                const auto titles = app->recording_window()->titles();
                EXPECT_EQ(titles, std::vector<std::string>{session_window_title("ABAT")});
                // Guards the prefix check against an empty title list, which the line above
                // already reports.
                const std::string title = titles.empty() ? "" : titles[0];
                EXPECT_TRUE(title.starts_with("ABAT \u2014 Vyra v0.5.29 (") && title.ends_with(")")) << title;
            }

            // stop_feed must clear every task cell, both shutdown senders and both connected
            // flags.
            co_await stop_feed(state);
            for (auto* cell : {&state->depth_task, &state->trade_task, &state->volume_task, &state->company_task,
                               &state->status_task, &state->luld_task}) {
                const bool cell_empty = co_await task_cell_empty(*cell);
                EXPECT_TRUE(cell_empty);
            }
            {
                auto guard = co_await state->shutdown_tx.lock();
                EXPECT_FALSE(guard->has_value());
            }
            {
                auto guard = co_await state->luld_shutdown_tx.lock();
                EXPECT_FALSE(guard->has_value());
            }
            const auto connected_after_stop = co_await read_cell(state->connected);
            EXPECT_FALSE(connected_after_stop);
            const auto luld_connected = co_await read_cell(state->luld_connected);
            EXPECT_FALSE(luld_connected);
            // The producers find their receivers gone.
            TradeEvent late{"t", 1.0, 1, "X"};
            // The producer's send fails: the ended tasks dropped their receivers, which closes the
            // channels.
            const bool sent = co_await session.channels.senders.trades.send(std::move(late));
            EXPECT_FALSE(sent);
        }
    });
    // Each of the two runs logs the depth task's shutdown, then the band feed's disconnect.
    EXPECT_EQ(cap->messages(Level::Info, log_target),
              (std::vector<std::string>{"WS depth background task shutting down", "LULD WS disconnected",
                                        "WS depth background task shutting down", "LULD WS disconnected"}));
}

// A depth stream that ends at once: connected true from the start, then false from the depth task.
TEST(StartForwarding, DepthStreamEndingAtOnceReportsConnectedThenDisconnected) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto state = make_state(ex);
        std::optional<std::string> symbol = "ABAT";
        co_await write_cell(state->symbol, std::move(symbol));
        rt::ShutdownReceiver stop_rx;
        auto session = co_await begin_session(ex, *state, stop_rx);
        // With the depth sender dropped before the start, the depth task sees its stream end at
        // once.
        session.channels.senders.depth.reset();
        auto status =
            co_await start_forwarding("ABAT", "ws", app, state, stop_rx, std::move(session.channels.receivers), no_key);
        EXPECT_TRUE(status.ok());
        const auto reached_holds = [&] { return count(*app, event::connection_status) == 2; };
        const auto reached = co_await eventually(reached_holds);
        EXPECT_TRUE(reached);
        // First the connected payload from start_forwarding with its protocol, then the
        // disconnected one from the depth task with protocol null.
        EXPECT_EQ(app->payloads(event::connection_status),
                  (std::vector<std::string>{R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"ws"})",
                                            R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"}));
        const auto connected = co_await read_cell(state->connected);
        EXPECT_FALSE(connected);
        const bool cell_empty = co_await task_cell_empty(state->depth_task);
        EXPECT_FALSE(cell_empty) << "the handle stays until the next stop";
        // The handle still stored in the cell is cleared here.
        co_await stop_feed(state);
    });
}

// Producers that keep every channel busy until their sends fail.
rt::awaitable<void> flood(kestrin::feed::FeedSenders tx, std::atomic<int>& sent) {
    // Each pass sends a trade, a depth bid and a volume, and every fourth pass also a status and
    // bands; the first failed send ends the loop, and sent counts only completed passes.
    for (int i = 0;; ++i) {
        TradeEvent trade{"09:30:00", 10.0 + i % 10, i, "ARCA"};
        // Positions cycle over 40 and prices over 13 values, so the book keeps changing.
        DepthEvent depth = bid(i % 40, 10.0 + i % 13, 1 + i % 5);
        RtVolumeEvent volume{1000.0 + i, 10.0};
        std::string status = "status " + std::to_string(i);
        LuldBands band{11.0, 9.0};
        bool ok = co_await tx.trades.send(std::move(trade));
        if (!ok) break;
        ok = co_await tx.depth.send(std::move(depth));
        if (!ok) break;
        ok = co_await tx.volume.send(volume);
        if (!ok) break;
        if (i % 4 == 0) {
            ok = co_await tx.status.send(std::move(status));
            if (!ok) break;
            ok = co_await tx.luld.send(band);
            if (!ok) break;
        }
        ++sent;
    }
}

// A session with band display on whose producers keep every channel busy; returns the producer.
rt::awaitable<rt::TaskHandle> flooded_session(rt::Executor ex, std::shared_ptr<RecordingAppHandle> app, StatePtr state,
                                              std::atomic<int>& sent) {
    rt::ShutdownReceiver stop_rx;
    auto session = co_await begin_session(ex, *state, stop_rx);
    // The producer runs before start_forwarding, so the channels are already filling as the tasks
    // begin.
    auto producer = rt::spawn(ex, flood(std::move(session.channels.senders), sent));
    auto status = co_await start_forwarding("ABAT", "quic", std::move(app), std::move(state), stop_rx,
                                            std::move(session.channels.receivers), no_key);
    EXPECT_TRUE(status.ok());
    // Returned so the caller can join it after the stop, once its sends fail.
    co_return producer;
}

TEST(StopFeed, NoEventAfterItReturnsEvenInTheMiddleOfABurst) {
    testing::run(
        [](rt::Executor ex) -> rt::awaitable<void> {
            // Five rounds, each waiting for more events before the stop: 200 in round 0, 300 in
            // round 1, up to 600 in round 4, so the stop falls at different points in a burst.
            for (int round = 0; round < 5; ++round) {
                auto app = std::make_shared<RecordingAppHandle>(ex);
                auto state = make_state(ex, true);
                std::atomic<int> sent{0};
                auto producer = co_await flooded_session(ex, app, state, sent);
                auto flowing = [&] { return app->size() > 200u + 100u * static_cast<unsigned>(round); };
                const auto reached = co_await eventually(flowing);
                EXPECT_TRUE(reached);

                co_await stop_feed(state);
                // Snapshot taken as soon as stop_feed returns; nothing may be added after it.
                const auto at_return = app->events();
                co_await producer.join();  // every send of the producer now fails
                // Two depth tick periods give any depth task still alive a tick to send on.
                co_await rt::sleep(2 * depth_tick_period);
                EXPECT_EQ(app->events(), at_return) << "round " << round;
                const auto total_volume = co_await read_cell(state->total_volume);
                // The volume cells were written from the flood and are reset to zero by the stop.
                EXPECT_EQ(total_volume, 0.0);
                const auto vwap = co_await read_cell(state->vwap);
                EXPECT_EQ(vwap, 0.0);
                const auto connected = co_await read_cell(state->connected);
                EXPECT_FALSE(connected);
            }
        },
        4);
}

// The band task, told to stop, puts the band light out on its way: the page's band row goes with
// it. A stop that aborted it at once lost that event whenever the abort took hold first.
TEST(StopFeed, PutsTheBandLightOutAtEveryStop) {
    testing::run(
        [](rt::Executor ex) -> rt::awaitable<void> {
            // Forty rounds to catch any ordering in which the band task ends before it sends its
            // last light.
            for (int round = 0; round < 40; ++round) {
                auto app = std::make_shared<RecordingAppHandle>(ex);
                auto state = make_state(ex, true);
                std::atomic<int> sent{0};
                auto producer = co_await flooded_session(ex, app, state, sent);
                auto banded = [&] { return count(*app, event::luld_update) > 0; };
                // Waits for at least one band, so there is a band update the light must follow.
                const auto reached = co_await eventually(banded);
                EXPECT_TRUE(reached);

                co_await stop_feed(state);
                co_await producer.join();
                const auto lights = app->payloads(event::luld_connection_status);
                EXPECT_EQ(lights.empty() ? "" : lights.back(), R"({"connected":false})") << "round " << round;
                // ... after the last band.
                const auto events = app->events();
                // Returns one past the index of the last event with the name, or 0 when there is
                // none: for [on, band, band, off] it gives 4 for the light and 3 for the band.
                const auto last_of = [&events](std::string_view name) {
                    std::size_t at = 0;
                    for (std::size_t i = 0; i < events.size(); ++i)
                        if (events[i].name == name) at = i + 1;
                    return at;
                };
                // The off light must come after every band update.
                EXPECT_GT(last_of(event::luld_connection_status), last_of(event::luld_update)) << "round " << round;
            }
        },
        4);
}

TEST(StopFeed, WithNothingRunningStillResetsAndLogs) {
    kestrin::log::ScopedCapture cap;
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto state = make_state(ex, false);
        // Cells set as if a session were live, with no task ever started.
        co_await write_cell(state->connected, true);
        co_await write_cell(state->luld_connected, true);
        co_await write_cell(state->total_volume, 5.0);
        co_await write_cell(state->vwap, 6.0);
        std::optional<std::string> symbol = "ABAT";
        co_await write_cell(state->symbol, std::move(symbol));
        // Called twice: a stop with nothing to stop must still reset the same cells, and a second
        // call does the same.
        co_await stop_feed(state);
        co_await stop_feed(state);
        const auto connected = co_await read_cell(state->connected);
        EXPECT_FALSE(connected);
        const auto luld_connected = co_await read_cell(state->luld_connected);
        EXPECT_FALSE(luld_connected);
        const auto total_volume = co_await read_cell(state->total_volume);
        EXPECT_EQ(total_volume, 0.0);
        const auto vwap = co_await read_cell(state->vwap);
        EXPECT_EQ(vwap, 0.0);
        // The symbol is not reset by stop_feed.
        const auto kept = co_await read_cell(state->symbol);
        EXPECT_EQ(kept, std::optional<std::string>("ABAT")) << "kept";
    });
    // Each call logs the band disconnect even with band display off and no task; there is no depth
    // task to log its shutdown.
    EXPECT_EQ(cap->messages(Level::Info, log_target),
              (std::vector<std::string>{"LULD WS disconnected", "LULD WS disconnected"}));
}

// A forwarding start over a session nobody stopped: the old tasks do not run on detached.
TEST(StartForwarding, TasksOfAnUnstoppedSessionDoNotOutliveIt) {
    testing::run(
        [](rt::Executor ex) -> rt::awaitable<void> {
            auto app = std::make_shared<RecordingAppHandle>(ex);
            auto state = make_state(ex, true);
            rt::ShutdownReceiver first_rx;
            // The first session is never stopped; its receivers go to the first start.
            auto first = co_await begin_session(ex, *state, first_rx);
            auto status = co_await start_forwarding("AAA", "ws", app, state, first_rx,
                                                    std::move(first.channels.receivers), no_key);
            EXPECT_TRUE(status.ok());
            rt::ShutdownReceiver second_rx;
            auto second = co_await begin_session(ex, *state, second_rx);
            // Starting again over the same state must end the first session's tasks.
            status = co_await start_forwarding("BBB", "ws", app, state, second_rx, std::move(second.channels.receivers),
                                               no_key);
            EXPECT_TRUE(status.ok());

            // Every task of the first session has ended and released its receiving end.
            EXPECT_TRUE(first.channels.senders.depth.is_closed());
            EXPECT_TRUE(first.channels.senders.trades.is_closed());
            EXPECT_TRUE(first.channels.senders.volume.is_closed());
            EXPECT_TRUE(first.channels.senders.company.is_closed());
            EXPECT_TRUE(first.channels.senders.status.is_closed());
            EXPECT_TRUE(first.channels.senders.luld.is_closed());
            EXPECT_FALSE(second.channels.senders.trades.is_closed());
            co_await stop_feed(state);
            const auto at_return = app->size();
            // After the stop, no task of either session sends anything within two depth tick
            // periods.
            co_await rt::sleep(2 * depth_tick_period);
            EXPECT_EQ(app->size(), at_return);
        },
        2);
}

// A disconnect's stop waits for a session start in progress instead of running between its steps.
TEST(StopSession, IsSerialisedWithSessionStarts) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto state = make_state(ex);
        // Holds connect_lock the way a session start in progress would.
        auto start_in_progress = co_await state->connect_lock.lock();
        co_await write_cell(state->connected, true);
        auto stop = rt::spawn(ex, stop_session(state));
        // After 5 ms the stop is still waiting on the lock and has not touched connected.
        co_await rt::sleep(5ms);
        EXPECT_FALSE(stop.finished());
        const auto connected = co_await read_cell(state->connected);
        EXPECT_TRUE(connected);
        // Releasing the lock lets the stop run, and it then sets connected to false.
        start_in_progress.unlock();
        co_await stop.join();
        const auto connected_after_stop = co_await read_cell(state->connected);
        EXPECT_FALSE(connected_after_stop);
    });
}

}  // namespace
}  // namespace kestrin_gui
