/*
 * Tests the smaller forwarding tasks: trades, volume, company information, depth status texts and
 * the limit-band feed. Each test creates a bounded channel and a shutdown signal, queues or sends
 * values and spawns the task inside testing::run. It ends the task in one of three ways: dropping
 * the sender so the channel closes, sending true on the stop, or dropping the stop sender. It then
 * compares the app's recorded events and the state cells with what each ending should leave
 * behind, including how NaN values, JSON escaping and a session key in status texts come out.
 */
#include "app/forwarding.hpp"

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "forwarding_fixtures.hpp"
#include "kestrin/json.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin_gui {
namespace {

using namespace kestrin_gui::testing;  // names, rows and counters of forwarding_fixtures.hpp

// ---------------------------------------------------------------------------------------------
// Trades, volume, company information, status texts

TEST(ForwardTrades, EachTradeInOrderThenEndsQuietlyWithItsChannel) {
    // Captured across the run so the final check can show that a trade task ending with its
    // channel writes no log record at all.
    kestrin::log::ScopedCapture cap;
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto [tx, rx] = rt::channel<TradeEvent>(ex, 1000);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        // The time text is passed through as given, whether a bare clock time or a full timestamp.
        EXPECT_TRUE(tx.try_send({"09:30:01", 12.5, 100, "ARCA"}));
        // A NaN price is sent as JSON null and an empty exchange as an empty string.
        EXPECT_TRUE(tx.try_send({"2024-01-02T09:30:02Z", nan, 3, ""}));
        // Closing the channel after the two trades makes the task send both in order and then
        // return, so the join below does not wait on a stop.
        tx.reset();
        co_await rt::spawn(ex, forward_trades(app, std::move(rx), stop_rx)).join();
        EXPECT_EQ(app->events(),
                  (std::vector<RecordedEvent>{
                      {"trade-update", R"({"time":"09:30:01","price":12.5,"size":100,"exchange":"ARCA"})"},
                      {"trade-update", R"({"time":"2024-01-02T09:30:02Z","price":null,"size":3,"exchange":""})"}}));
    });
    EXPECT_TRUE(cap->records().empty());
}

TEST(ForwardTrades, WaitingTradesAreDroppedOnceTheStopHoldsTrue) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto [tx, rx] = rt::channel<TradeEvent>(ex, 1000);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        // Ten trades wait in the channel before the task starts; with the stop already true it
        // sends none of them.
        for (int i = 0; i < 10; ++i) EXPECT_TRUE(tx.try_send({"t", 1.0, i, "X"}));
        stop_tx.send(true);
        co_await rt::spawn(ex, forward_trades(app, std::move(rx), stop_rx)).join();
        EXPECT_EQ(app->size(), 0u);
        TradeEvent late{"t", 1.0, 1, "X"};
        // A send after the join fails, which shows the task dropped its receiver on the way out
        // instead of leaving the channel open.
        const bool sent = co_await tx.send(std::move(late));
        EXPECT_FALSE(sent) << "the ended task released its receiving end";
    });
}

TEST(ForwardVolume, StoresOnlyValuesAboveZeroEachOnItsOwn) {
    struct Case {
        RtVolumeEvent event;
        double total_volume, vwap;  // the cells after it, from 7.0 and 7.0
    };
    // Traced: {0.0, 12.5} keeps total_volume at 7.0, since zero is not above zero, and stores vwap
    // 12.5; NaN, negatives and -0.0 are rejected the same way; 1e-300 is above zero and is stored.
    const Case cases[] = {
        {{0.0, 12.5}, 7.0, 12.5}, {{1000.0, 0.0}, 1000.0, 7.0},  {{nan, -1.0}, 7.0, 7.0},
        {{-5.0, nan}, 7.0, 7.0},  {{-0.0, 1e-300}, 7.0, 1e-300}, {{2.5e6, 10.01}, 2.5e6, 10.01},
    };
    testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
        for (const auto& c : cases) {
            auto state = make_state(ex);
            // Both cells start at 7.0 so a rejected value shows as 7.0 left in place.
            co_await write_cell(state->total_volume, 7.0);
            co_await write_cell(state->vwap, 7.0);
            auto [tx, rx] = rt::channel<RtVolumeEvent>(ex, 200);
            auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
            EXPECT_TRUE(tx.try_send(c.event));
            // One event, then a closed channel: the task applies it and returns, so each case is
            // read only after the task has ended.
            tx.reset();
            co_await rt::spawn(ex, forward_volume(state, std::move(rx), stop_rx)).join();
            const auto total_volume = co_await read_cell(state->total_volume);
            // On failure the input pair is printed to name the case.
            EXPECT_EQ(total_volume, c.total_volume) << c.event.total_volume << "," << c.event.vwap;
            const auto vwap = co_await read_cell(state->vwap);
            EXPECT_EQ(vwap, c.vwap) << c.event.total_volume << "," << c.event.vwap;
        }
    });
}

TEST(ForwardCompanyInfo, StoresAndSendsEachRecordAndEndsOnAnEmptyOne) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto state = make_state(ex);
        // The element type is optional: an engaged value is a record, an empty one ends the task.
        auto [tx, rx] = rt::channel<std::optional<CompanyInfo>>(ex, 4);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        auto task = rt::spawn(ex, forward_company_info(app, state, std::move(rx), stop_rx));
        // The quotes and the newline in the name must come out JSON-escaped in the payload.
        std::optional<CompanyInfo> first = CompanyInfo{"American \"Battery\"\n", "Energy", "Batteries"};
        std::optional<CompanyInfo> blank = CompanyInfo{"", "", ""};  // replaces the record all the same
        std::optional<CompanyInfo> none;
        std::optional<CompanyInfo> late = CompanyInfo{"Late", "", ""};
        bool sent = co_await tx.send(std::move(first));
        EXPECT_TRUE(sent);
        sent = co_await tx.send(std::move(blank));
        EXPECT_TRUE(sent);
        sent = co_await tx.send(std::move(none));
        EXPECT_TRUE(sent);
        // The empty element ended the task, so the join returns without any stop being sent.
        co_await task.join();
        sent = co_await tx.send(std::move(late));
        EXPECT_FALSE(sent) << "nothing after the empty element is forwarded";

        const auto stored = co_await read_cell(state->company_info);
        // The last record sent, the blank one, is what the state keeps.
        EXPECT_EQ(stored, std::optional<CompanyInfo>(CompanyInfo{"", "", ""}));
        EXPECT_EQ(app->payloads(event::company_info),
                  (std::vector<std::string>{
                      R"({"long_name":"American \"Battery\"\n","industry":"Energy","category":"Batteries"})",
                      R"({"long_name":"","industry":"","category":""})"}));
    });
}

TEST(ForwardDepthStatus, EachTextAsAJsonStringAndAFalseChangeKeepsItRunning) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto [tx, rx] = rt::channel<std::string>(ex, 16);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        // The session key is empty here.
        auto task = rt::spawn(ex, forward_depth_status(app, std::move(rx), stop_rx, std::string()));
        std::string empty, delayed = "Depth feed \"delayed\"";
        // An empty text is still sent, as an empty JSON string.
        bool sent = co_await tx.send(std::move(empty));
        EXPECT_TRUE(sent);
        // The short sleeps let the task see the false stop between the two texts; it must not end
        // on it.
        co_await rt::sleep(2ms);
        stop_tx.send(false);
        co_await rt::sleep(2ms);
        sent = co_await tx.send(std::move(delayed));
        EXPECT_TRUE(sent);
        const auto reached_holds = [&] { return app->size() == 2; };
        const auto reached = co_await eventually(reached_holds);
        EXPECT_TRUE(reached);
        // Both texts arrived and a false stop was seen, yet the task keeps running until the true
        // stop below.
        EXPECT_FALSE(task.finished());
        stop_tx.send(true);
        co_await task.join();
        EXPECT_EQ(app->payloads(event::depth_status),
                  (std::vector<std::string>{R"("")", R"("Depth feed \"delayed\"")"}));
    });
}

// A relay's status text that echoes the session's key, in each form a peer may write it,
// reaches the page without it.
TEST(ForwardDepthStatus, TheSessionKeyNeverReachesThePage) {
    // The key mixes characters that each form below writes differently, so matching only the raw
    // form would miss the others.
    const std::string key = "k y/\"Q\t\xc3\xa9";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"Delayed for " + key, R"("Delayed for [redacted]")"},                     // raw
        {"token=k%20y%2F%22Q%09%C3%A9 refused", R"("token=[redacted] refused")"},  // percent-encoded
        {R"({"key":"k y\/\"Q\t\u00e9"})", R"("{\"key\":\"[redacted]\"}")"},        // JSON-escaped
        {"key k y/\"Q\\t\xc3\xa9 seen", R"("key [redacted] seen")"},               // escaped for a log
        {"no key here", R"("no key here")"},
    };
    testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto [tx, rx] = rt::channel<std::string>(ex, 16);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        // Copied to a named local and moved in, the same way each text is built as a named local
        // before its send.
        std::string session_key = key;
        auto task = rt::spawn(ex, forward_depth_status(app, std::move(rx), stop_rx, std::move(session_key)));
        for (const auto& c : cases) {
            std::string text = c.first;
            const bool sent = co_await tx.send(std::move(text));
            EXPECT_TRUE(sent);
        }
        // Waits until one status per case has been shown, so every case has gone through the task
        // before it is stopped.
        const auto reached_holds = [&] { return app->size() == cases.size(); };
        const auto reached = co_await eventually(reached_holds);
        EXPECT_TRUE(reached);
        stop_tx.send(true);
        co_await task.join();
        std::vector<std::string> expected;
        for (const auto& c : cases) expected.push_back(c.second);
        // Each text keeps its order, and only the key's part is replaced by [redacted]; a text
        // without the key comes out unchanged.
        EXPECT_EQ(app->payloads(event::depth_status), expected);
    });
}

// However the task ends, the relay client's notice of its link does not outlast it: the relay's
// last text is shown again, once. The session-level cases are in commands_test.cpp.
TEST(ForwardDepthStatus, EndingOverTheClientsNoticeShowsTheRelaysLastTextAgain) {
    // The two notices the relay client itself writes about its link, taken from the feed library.
    const std::string lost(kestrin::feed::LinkNotice::lost);
    const std::string unreachable(kestrin::feed::LinkNotice::unreachable);
    // The three ways the task can end: a true stop, the stop sender dropped, or the text channel
    // closed.
    enum class End { stop, stop_gone, closed };
    struct Case {
        std::vector<std::string> texts;
        End end;
        std::vector<std::string> extra;  // what follows the texts themselves
    };
    // Traced: after "Depth delayed" and the lost notice, any ending shows "Depth delayed" once
    // more; with only the unreachable notice there is no relay text, so an empty string is shown;
    // when a relay text follows the notice, nothing is added.
    const Case cases[] = {
        {{"Depth delayed", lost}, End::closed, {R"("Depth delayed")"}},
        {{"Depth delayed", lost}, End::stop, {R"("Depth delayed")"}},
        {{unreachable}, End::stop_gone, {R"("")"}},
        {{lost, "Back"}, End::closed, {}},
        // A notice's first words alone are a text of the relay.
        {{lost.substr(0, lost.find(','))}, End::closed, {}},
    };
    testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
        for (const auto& c : cases) {
            auto app = std::make_shared<RecordingAppHandle>(ex);
            auto [tx, rx] = rt::channel<std::string>(ex, 16);
            auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
            auto task = rt::spawn(ex, forward_depth_status(app, std::move(rx), stop_rx, std::string()));
            std::vector<std::string> expected;
            for (const auto& text : c.texts) {
                std::string copy = text;
                const bool sent = co_await tx.send(std::move(copy));
                EXPECT_TRUE(sent);
                // Each text sent is expected back as a quoted JSON string.
                expected.push_back(kestrin::json::quote(text));
            }
            // Waits until every text is shown before ending, so any further payload can only come
            // from the ending.
            const auto shown_holds = [&] { return app->size() == c.texts.size(); };
            const auto shown = co_await eventually(shown_holds);
            EXPECT_TRUE(shown);
            if (c.end == End::stop) stop_tx.send(true);
            if (c.end == End::stop_gone) stop_tx.reset();
            if (c.end == End::closed) tx.reset();
            co_await task.join();
            expected.insert(expected.end(), c.extra.begin(), c.extra.end());
            // The first text names the case on failure.
            EXPECT_EQ(app->payloads(event::depth_status), expected) << c.texts.front();
        }
    });
}

// ---------------------------------------------------------------------------------------------
// Limit bands

TEST(ForwardLuld, ReportsTheBandFeedAroundItsBands) {
    struct Case {
        bool enabled;
        bool stop_first;  // stop holding true while bands wait, instead of a closed channel
        std::vector<RecordedEvent> events;
    };
    const RecordedEvent on{"luld-connection-status", R"({"connected":true})"};
    const RecordedEvent off{"luld-connection-status", R"({"connected":false})"};
    // The first bands give limit_up 12.34 and limit_down 10.1; the second has a NaN upper limit,
    // sent as null; the indicator is null in both.
    const RecordedEvent band1{"luld-update",
                              R"({"symbol":"ABAT","limit_up":12.34,"limit_down":10.1,"indicator":null})"};
    const RecordedEvent band2{"luld-update", R"({"symbol":"ABAT","limit_up":null,"limit_down":9.0,"indicator":null})"};
    // With band display on, a connected-true light comes first; either way the task ends with the
    // light off, and a stop already true drops both waiting bands.
    const Case cases[] = {
        {true, false, {on, band1, band2, off}},
        {false, false, {band1, band2, off}},
        {true, true, {on, off}},
        {false, true, {off}},
    };
    testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
        for (const auto& c : cases) {
            auto app = std::make_shared<RecordingAppHandle>(ex);
            // The second argument of make_state sets luld_enabled from the case.
            auto state = make_state(ex, c.enabled);
            auto [tx, rx] = rt::channel<LuldBands>(ex, 50);
            auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
            EXPECT_TRUE(tx.try_send({12.34, 10.1}));
            EXPECT_TRUE(tx.try_send({nan, 9.0}));
            if (c.stop_first) {
                stop_tx.send(true);
            } else {
                tx.reset();
            }
            // The symbol is given to the task directly and appears in every luld-update.
            co_await rt::spawn(ex, forward_luld(app, state, "ABAT", std::move(rx), stop_rx)).join();
            EXPECT_EQ(app->events(), c.events) << "enabled " << c.enabled << ", stop " << c.stop_first;
            const auto luld_connected = co_await read_cell(state->luld_connected);
            // Whatever the case, the flag is false once the task has ended.
            EXPECT_FALSE(luld_connected);
        }
    });
}

TEST(ForwardLuld, BandFeedStaysMarkedConnectedWhileRunning) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        auto app = std::make_shared<RecordingAppHandle>(ex);
        auto state = make_state(ex, true);
        auto [tx, rx] = rt::channel<LuldBands>(ex, 50);
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
        auto task = rt::spawn(ex, forward_luld(app, state, "ABAT", std::move(rx), stop_rx));
        // With band display on, the first event is the connected-true light, sent before any band
        // arrives.
        const auto reached_holds = [&] { return app->size() == 1; };
        const auto reached = co_await eventually(reached_holds);
        EXPECT_TRUE(reached);
        const auto luld_connected = co_await read_cell(state->luld_connected);
        EXPECT_TRUE(luld_connected);
        stop_tx.reset();  // a sender gone without a stop still ends it (instead of spinning)
        co_await task.join();
        const auto connected_after_end = co_await read_cell(state->luld_connected);
        // The flag set while the task ran is cleared on its way out.
        EXPECT_FALSE(connected_after_end);
    });
}

}  // namespace
}  // namespace kestrin_gui
