#include "app/state.hpp"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/io_context.hpp>

#include "kestrin/log.hpp"
#include "recording_app.hpp"

namespace kestrin_gui {
namespace {

StartupOptions options_with(std::optional<std::string> symbol) {
    StartupOptions o;
    o.settings = ConnectionSettings{
        "wss://relay.example/ws", "k", "quic", "quic://relay.example:4433", "quic://tunnel.example:4433",
        "10.0.0.5:4001"};
    o.symbol = std::move(symbol);
    o.depth = 5;
    o.ibkr_rows = 7;
    o.luld_enabled = true;
    return o;
}

TEST(AppState, SetupBuildsTheStartValues) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<testing::RecordingAppHandle>(ex);
        const StartupOptions options = options_with(std::nullopt);
        EXPECT_TRUE(setup(options, app, nullptr).ok());
        auto state = app->state<AppState>();
        if (!state) {
            ADD_FAILURE() << "no state registered";
            co_return;
        }
        const auto book = co_await read_cell(state->book);
        EXPECT_TRUE(book.symbol.empty());
        EXPECT_TRUE(book.bids.empty() && book.asks.empty());
        EXPECT_EQ(book.update_count, 0u);
        const auto stats = co_await read_cell(state->stats);
        EXPECT_FALSE(stats.last_bid.has_value());
        EXPECT_TRUE(stats.pressures.empty());
        const auto symbol = co_await read_cell(state->symbol);
        EXPECT_EQ(symbol, std::nullopt);
        const auto connected = co_await read_cell(state->connected);
        EXPECT_FALSE(connected);
        const auto company_info = co_await read_cell(state->company_info);
        EXPECT_EQ(company_info, std::nullopt);
        const auto ibkr_rows = co_await read_cell(state->ibkr_rows);
        EXPECT_EQ(ibkr_rows, 7);
        const auto depth = co_await read_cell(state->depth);
        EXPECT_EQ(depth, 5u) << "no lower bound at start";
        const auto total_volume = co_await read_cell(state->total_volume);
        EXPECT_EQ(total_volume, 0.0);
        const auto vwap = co_await read_cell(state->vwap);
        EXPECT_EQ(vwap, 0.0);
        const auto stats_visible = co_await read_cell(state->stats_visible);
        EXPECT_TRUE(stats_visible);
        const auto always_on_top = co_await read_cell(state->always_on_top);
        EXPECT_FALSE(always_on_top);
        const auto luld_enabled = co_await read_cell(state->luld_enabled);
        EXPECT_TRUE(luld_enabled);
        const auto luld_connected = co_await read_cell(state->luld_connected);
        EXPECT_FALSE(luld_connected);
        const auto settings = co_await read_cell(state->settings);
        EXPECT_EQ(settings, options.settings);
        EXPECT_FALSE(state->depth_dirty.load());
        for (auto* cell : {&state->depth_task, &state->trade_task, &state->volume_task, &state->company_task,
                           &state->status_task, &state->luld_task}) {
            auto guard = co_await cell->lock();
            EXPECT_FALSE(guard->has_value());
        }
        {
            auto guard = co_await state->shutdown_tx.lock();
            EXPECT_FALSE(guard->has_value());
        }
        {
            auto guard = co_await state->luld_shutdown_tx.lock();
            EXPECT_FALSE(guard->has_value());
        }
        EXPECT_TRUE(state->connect_lock.try_lock().has_value());
    });
}

// The start-up symbol decides whether auto-connect runs, and with what.
TEST(AppState, SetupStartsAutoConnectForATrimmedUpperCasedSymbol) {
    struct Case {
        std::optional<std::string> typed;
        std::optional<std::string> started;  // absent: nothing is started
    };
    const Case cases[] = {
        {std::nullopt, std::nullopt},
        {"", std::nullopt},
        {" \t\u00a0\u3000 ", std::nullopt},  // Unicode white space only
        {"  abat ", "ABAT"},
        {"\u00a0stra\u00dfe\u2003", "STRASSE"},  // full mapping: one letter becomes two
        {"\ufb01x", "FIX"},                      // the ligature fi
        {"brk.b", "BRK.B"},
        {"inf", "INF"},  // no locale rule (a Turkish dotted capital I) applies
    };
    for (const auto& c : cases) {
        kestrin::log::ScopedCapture cap;
        std::vector<std::string> started;
        bool registered_first = false;
        AutoConnect auto_connect = [&](AppPtr app, StatePtr state, std::string symbol) -> rt::awaitable<void> {
            registered_first = app->state<AppState>() == state && state != nullptr;
            started.push_back(std::move(symbol));
            co_return;
        };
        boost::asio::io_context ctx;
        auto app = std::make_shared<testing::RecordingAppHandle>(ctx.get_executor());
        EXPECT_TRUE(make_setup_hook(options_with(c.typed), auto_connect)(app).ok());
        ctx.run();

        const std::string label = c.typed ? "'" + *c.typed + "'" : "(none)";
        if (c.started) {
            EXPECT_EQ(started, std::vector<std::string>{*c.started}) << label;
            EXPECT_TRUE(registered_first) << label;
        } else {
            EXPECT_TRUE(started.empty()) << label;
        }
        EXPECT_TRUE(cap->records().empty()) << label << ": the hook logs nothing";
        auto state = app->state<AppState>();
        ASSERT_NE(state, nullptr) << label;
        EXPECT_EQ(state->symbol.try_lock().value().operator*(), std::nullopt) << "the session start stores it";
    }
}

TEST(AppState, SetupWithoutAnAutoConnectStartsNothing) {
    boost::asio::io_context ctx;
    auto app = std::make_shared<testing::RecordingAppHandle>(ctx.get_executor());
    EXPECT_TRUE(setup(options_with("ABAT"), app, nullptr).ok());
    EXPECT_EQ(ctx.run(), 0u);
    EXPECT_NE(app->state<AppState>(), nullptr);
}

}  // namespace
}  // namespace kestrin_gui
