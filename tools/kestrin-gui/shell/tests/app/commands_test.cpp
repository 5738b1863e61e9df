// The command layer driven by the page's JSON calls, without a window: dispatch and argument
// errors, the session commands over fake transports, the settings and view commands, and
// overlapping connects and disconnects.
#include "app/commands.hpp"

#include <random>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/window_title.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "session_fakes.hpp"
#include "support/log_watch.hpp"

namespace kestrin_gui {
namespace {

using testing::FakeLauncher;
using testing::FakeSettingsStore;
using testing::RecordingAppHandle;
using Answer = kestrin::Result<std::string>;
using Kind = KeyChange::Kind;
using kestrin::testing::expect_log;

// Wires a recording app handle, a fake launcher and a fake settings store behind a real
// SettingsService and AppState, so each command runs end to end without a real window or network.
struct Fixture {
    explicit Fixture(rt::Executor ex, StartupOptions options = defaults())
        : app(std::make_shared<RecordingAppHandle>(ex)),
          launcher(std::make_shared<FakeLauncher>(ex)),
          store(std::make_shared<FakeSettingsStore>()),
          settings(std::make_shared<SettingsService>(store)) {
        // The state gets the fake launcher and the settings service as its services and is then
        // registered on the handle; WithoutAWindowStillSucceeds repeats that registration when it
        // swaps the handle.
        state = AppState::create(ex, options, AppServices{launcher, settings});
        app->manage<AppState>(state);
    }

    // Options that pass the quic-tunnel checks seen in ProtocolChoosesTheTransport: a non-empty
    // key and a gateway host.
    static StartupOptions tunnel() {
        StartupOptions o = defaults();
        o.settings.protocol = "quic-tunnel";
        o.settings.api_key = "key";
        o.settings.tunnel_ibkr_host = "gw";
        return o;
    }

    // The ConnectionSettings values run remote, key (none here), protocol, quic_url,
    // tunnel_quic_url and tunnel host, matching the get_settings answer; depth 20 and ibkr_rows 10
    // reappear in the expected get_state text.
    static StartupOptions defaults() {
        StartupOptions o;
        o.settings = ConnectionSettings{"wss://relay/api/ws/l2", std::nullopt,        "ws",
                                        "quic://relay:4433",     "quic://relay:4433", ""};
        o.depth = 20;
        o.ibkr_rows = 10;
        return o;
    }

    // One call as the page makes it; waits for the answer (or reports that none came).
    rt::awaitable<std::optional<Answer>> call(std::string name, std::string args = "{}",
                                              std::chrono::milliseconds limit = std::chrono::seconds(10)) {
        // The answer slot and its mutex are shared with the callback, which may run on another
        // thread and may still fire after this coroutine stopped waiting, so neither can live in
        // the coroutine frame.
        auto answer = std::make_shared<std::optional<Answer>>();
        auto mutex = std::make_shared<std::mutex>();
        webshell::Invocation invocation{std::move(name), std::move(args),
                                        [answer, mutex](Answer a) {
                                            std::lock_guard l(*mutex);
                                            // Only the first answer is kept; a later one for the
                                            // same invocation is dropped.
                                            if (!*answer) *answer = std::move(a);
                                        },
                                        "main"};
        // invoke_handler reports false for a name it does not dispatch, and such a call yields
        // nullopt here; DispatchesTheElevenNamesExactly relies on this for names the shell must
        // handle.
        const bool ours = invoke_handler(app, std::move(invocation));
        if (!ours) co_return std::nullopt;
        auto answered = [answer, mutex] {
            std::lock_guard l(*mutex);
            return answer->has_value();
        };
        // Polls `answered` until it holds or `limit` passes; a missing answer becomes nullopt,
        // which `answer` turns into "<no answer>".
        const bool got = co_await testing::eventually(answered, limit);
        if (!got) co_return std::nullopt;
        std::lock_guard l(*mutex);
        // Read under the same lock the callback writes under.
        co_return **answer;
    }

    // The answer's JSON text, or "error: <text>".
    rt::awaitable<std::string> answer(std::string name, std::string args = "{}") {
        // Folds the three outcomes into one string so tests can compare with EXPECT_EQ: no answer,
        // an error prefixed "error: ", or the answer's JSON text.
        std::optional<Answer> a = co_await call(std::move(name), std::move(args));
        if (!a) co_return std::string("<no answer>");
        if (!*a) co_return "error: " + a->error();
        co_return a->value();
    }

    rt::awaitable<nlohmann::json> state_json() {
        std::string text = co_await answer("get_state");
        // nlohmann::json::parse throws when get_state did not answer JSON, since "<no answer>" and
        // "error: ..." are not JSON.
        co_return nlohmann::json::parse(text);
    }

    std::shared_ptr<RecordingAppHandle> app;
    std::shared_ptr<FakeLauncher> launcher;
    std::shared_ptr<FakeSettingsStore> store;
    std::shared_ptr<SettingsService> settings;
    StatePtr state;
};

// Every test ends its session, so that no task outlives the runtime.
rt::awaitable<void> end(Fixture& f) { (void)co_await f.answer("disconnect"); }

TEST(InvokeHandler, DispatchesTheElevenNamesExactly) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // get_version ignores its array argument and answers the version as a JSON string.
        const std::string version = co_await f.answer("get_version", "[1,2]");
        EXPECT_EQ(version, "\"" + std::string(app_version_text()) + "\"");
        // Only exact names dispatch: a different case, a trailing space, a plural, an empty name
        // and a plugin-style name are each left unanswered.
        for (const char* unknown : {"Connect", "connect ", "get_versions", "", "plugin:window|close"}) {
            std::optional<Answer> a = co_await f.call(unknown);
            EXPECT_FALSE(a.has_value()) << unknown << " must be left to the shell";
        }
        const std::string state = co_await f.answer("get_state");
        // With no session, symbol and company_info are null and connected is false; the JSON key
        // order is part of the expected text.
        EXPECT_EQ(state, R"({"symbol":null,"connected":false,"depth":20,"ibkr_rows":10,"company_info":null,)"
                         R"("stats_visible":true,"always_on_top":false,"luld_enabled":false})");
        const std::string settings = co_await f.answer("get_settings");
        // No key is in force, so api_key is "" and api_key_set is false; SaveSettings shows that
        // the key itself is not returned even once one is stored.
        EXPECT_EQ(settings,
                  R"({"remote":"wss://relay/api/ws/l2","api_key":"","protocol":"ws","quic_url":"quic://relay:4433",)"
                  R"("tunnel_quic_url":"quic://relay:4433","tunnel_ibkr_host":"","api_key_set":false})");
    });
}

TEST(InvokeHandler, ArgumentErrorsChangeNothing) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        const nlohmann::json before = co_await f.state_json();
        struct Case {
            const char* command;
            const char* args;
            const char* error;
        };
        // Each malformed argument is rejected with its own text: a missing key, or a value of the
        // wrong type or range for u64, boolean or string. "[]" and "null" read as an absent key.
        // save_settings needs all six keys, tunnelIbkrHost included, and takes apiKey as a string
        // or null.
        const Case cases[] = {
            {"connect", R"({"symbol":"ABAT"})", "error: command connect missing required key depth"},
            {"connect", R"({"depth":20})", "error: command connect missing required key symbol"},
            {"connect", R"({"symbol":"ABAT","depth":-1})",
             "error: invalid args `depth` for command `connect`: invalid value: integer `-1`, expected u64"},
            {"connect", R"({"symbol":"ABAT","depth":12.5})",
             "error: invalid args `depth` for command `connect`: invalid type: floating point `12.5`, expected u64"},
            {"connect", R"({"symbol":"ABAT","depth":"20"})",
             "error: invalid args `depth` for command `connect`: invalid type: string \"20\", expected u64"},
            {"connect", R"({"symbol":7,"depth":20})",
             "error: invalid args `symbol` for command `connect`: invalid type: integer `7`, expected a string"},
            {"connect", "[]", "error: command connect missing required key symbol"},
            {"set_depth", R"({"depth":-1})",
             "error: invalid args `depth` for command `set_depth`: invalid value: integer `-1`, expected u64"},
            {"set_depth", "null", "error: command set_depth missing required key depth"},
            {"set_stats_visible", R"({"visible":"false"})",
             "error: invalid args `visible` for command `set_stats_visible`: invalid type: string \"false\", expected "
             "a "
             "boolean"},
            {"set_always_on_top", "{}", "error: command set_always_on_top missing required key enabled"},
            {"set_luld_enabled", R"({"enabled":1})",
             "error: invalid args `enabled` for command `set_luld_enabled`: invalid type: integer `1`, expected a "
             "boolean"},
            {"save_settings", R"({"remote":"r","apiKey":"k","protocol":"quic","quicUrl":"q","tunnelQuicUrl":"t"})",
             "error: command save_settings missing required key tunnelIbkrHost"},
            {"save_settings",
             R"({"remote":"r","apiKey":5,"protocol":"quic","quicUrl":"q","tunnelQuicUrl":"t","tunnelIbkrHost":""})",
             "error: invalid args `apiKey` for command `save_settings`: invalid type: integer `5`, expected a string "
             "or null"},
        };
        for (const auto& c : cases) {
            const std::string got = co_await f.answer(c.command, c.args);
            EXPECT_EQ(got, c.error) << c.command << " " << c.args;
        }
        // Nothing changed: the state is the same, no session started, no key change reached the
        // store, and the depth was not marked dirty.
        const nlohmann::json after = co_await f.state_json();
        EXPECT_EQ(after, before);
        EXPECT_TRUE(f.launcher->starts().empty());
        EXPECT_TRUE(f.store->keys.empty());
        EXPECT_FALSE(f.state->depth_dirty.load());
    });
}

TEST(Connect, TrimsTheSymbolAndRaisesTheDepthToTen) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        struct Case {
            const char* args;
            const char* answer;
            const char* symbol;  // in get_state afterwards
            std::uint64_t depth;
        };
        // The symbol is trimmed of blanks and tabs and upper-cased. A depth below 10 is raised to
        // 10 (0 and 5 give 10; 11 stays 11). A blank symbol is rejected before anything is stored,
        // so MSFT at 500 and the running connection survive.
        const Case cases[] = {
            {R"({"symbol":"  abat \t","depth":20})", "null", "ABAT", 20},
            {R"({"symbol":"msft","depth":0})", "null", "MSFT", 10},
            {R"({"symbol":"msft","depth":5})", "null", "MSFT", 10},
            {R"({"symbol":"msft","depth":11})", "null", "MSFT", 11},
            {R"({"symbol":"msft","depth":500})", "null", "MSFT", 500},
            // Rejected before anything is stored: the running session goes on.
            {R"({"symbol":"   ","depth":99})", "error: Symbol cannot be empty", "MSFT", 500},
            {R"({"symbol":"","depth":99})", "error: Symbol cannot be empty", "MSFT", 500},
        };
        for (const auto& c : cases) {
            const std::string got = co_await f.answer("connect", c.args);
            EXPECT_EQ(got, c.answer) << c.args;
            const nlohmann::json state = co_await f.state_json();
            EXPECT_EQ(state["symbol"], c.symbol) << c.args;
            EXPECT_EQ(state["depth"], c.depth) << c.args;
            EXPECT_EQ(state["connected"], true) << c.args;
        }
        // One session at a time: each start stopped the one before.
        EXPECT_EQ(f.launcher->starts().size(), 5U);
        EXPECT_EQ(f.launcher->alive(), 1);
        co_await end(f);
        // The final disconnect ends the one session left.
        EXPECT_EQ(f.launcher->alive(), 0);
    });
}

TEST(Connect, ProtocolChoosesTheTransport) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        struct Case {
            const char* protocol;
            std::optional<std::string> api_key;
            const char* gateway;
            const char* answer;
            FakeLauncher::Start start;  // transport "" when none starts
        };
        const std::string ws = "wss://relay/api/ws/l2";
        // Only the exact lower-case "quic" picks the QUIC transport with quic_url; "QUIC",
        // "Quic-Tunnel", "direct" and "" fall back to WebSocket on the remote URL. Exact
        // "quic-tunnel" needs a non-empty key and gateway, and the key is checked first. Blanks
        // count as non-empty, so "  " starts the tunnel transport on tunnel_quic_url with the key
        // passed untouched.
        const Case cases[] = {
            {"quic", "k1", "", "null", {"quic", "quic://relay:4433", "k1", "ABAT", false}},
            {"quic", std::nullopt, "", "null", {"quic", "quic://relay:4433", std::nullopt, "ABAT", false}},
            {"ws", "k 1&x", "", "null", {"ws", ws, "k 1&x", "ABAT", false}},
            {"QUIC", std::nullopt, "", "null", {"ws", ws, std::nullopt, "ABAT", false}},
            {"Quic-Tunnel", "k", "gw", "null", {"ws", ws, "k", "ABAT", false}},
            {"direct", std::nullopt, "", "null", {"ws", ws, std::nullopt, "ABAT", false}},
            {"", std::nullopt, "", "null", {"ws", ws, std::nullopt, "ABAT", false}},
            {"quic-tunnel", std::nullopt, "", "error: API key is required for quic-tunnel mode", {}},
            {"quic-tunnel", "", "gw", "error: API key is required for quic-tunnel mode", {}},
            {"quic-tunnel", "k", "", "error: Tunnel IBKR Host is required for quic-tunnel mode", {}},
            {"quic-tunnel", "  ", "  ", "null", {"tunnel", "quic://relay:4433", "  ", "ABAT", false}},
        };
        for (const auto& c : cases) {
            StartupOptions o = Fixture::defaults();
            o.settings.protocol = c.protocol;
            o.settings.api_key = c.api_key;
            o.settings.tunnel_ibkr_host = c.gateway;
            // A fresh fixture per case, since the protocol, key and gateway enter through the
            // startup options.
            Fixture f(ex, o);
            const std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
            EXPECT_EQ(got, c.answer) << c.protocol;
            const auto starts = f.launcher->starts();
            if (c.start.transport.empty()) {
                EXPECT_TRUE(starts.empty()) << c.protocol;
            } else {
                // A Start records transport, URL, key, symbol and the LULD flag, so a wrong URL or
                // key fails the case as surely as a wrong transport.
                EXPECT_EQ(starts, std::vector<FakeLauncher::Start>{c.start}) << c.protocol;
            }
            const nlohmann::json state = co_await f.state_json();
            // Connected exactly when the answer was null; a rejected start still stores the symbol
            // but leaves the state disconnected.
            EXPECT_EQ(state["connected"], std::string(c.answer) == "null") << c.protocol;
            EXPECT_EQ(state["symbol"], "ABAT") << c.protocol;  // stored even when the start fails
            co_await end(f);
            EXPECT_EQ(f.launcher->alive(), 0) << c.protocol;
        }
    });
}

TEST(Connect, AFailedBrokerStartLeavesNothingRunning) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        StartupOptions o = Fixture::tunnel();
        Fixture f(ex, o);
        // The fake launcher fails the tunnel start with this text; the command answers it
        // verbatim, and nothing it started stays alive.
        f.launcher->tunnel_error = "IBKR connect via tunnel failed: early eof";
        const std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "error: IBKR connect via tunnel failed: early eof");
        EXPECT_EQ(f.launcher->alive(), 0);
        const nlohmann::json state = co_await f.state_json();
        EXPECT_EQ(state["connected"], false);
        co_await end(f);
        EXPECT_EQ(f.launcher->alive(), 0);
    });
}

TEST(Connect, TunnelSessionsStatusAndBandChannelsCloseAfterTheStart) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        StartupOptions o = Fixture::tunnel();
        // With LULD on, a band task starts with the tunnel session; its channel is closed once the
        // start is done.
        o.luld_enabled = true;
        Fixture f(ex, o);
        const std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        // The band task reports connected, then sees its channel closed and reports disconnected.
        auto two = [&] { return f.app->payloads("luld-connection-status").size() >= 2; };
        const bool both = co_await testing::eventually(two);
        EXPECT_TRUE(both);
        EXPECT_EQ(f.app->payloads("luld-connection-status"),
                  (std::vector<std::string>{R"({"connected":true})", R"({"connected":false})"}));
        // The session's first connection-status names the upper-cased symbol and the tunnel
        // protocol.
        EXPECT_EQ(f.app->payloads("connection-status").front(),
                  R"({"connected":true,"symbol":"ABAT","ibkr_rows":10,"protocol":"quic-tunnel"})");
        co_await end(f);
    });
}

TEST(Disconnect, ReportsAndKeepsTheSymbol) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // Without any session.
        std::string got = co_await f.answer("disconnect");
        EXPECT_EQ(got, "null");
        // A disconnect with nothing running still reports the disconnected status with a null
        // symbol and sets the idle window title.
        EXPECT_EQ(f.app->payloads("connection-status"),
                  std::vector<std::string>{R"({"connected":false,"symbol":null,"ibkr_rows":10,"protocol":null})"});
        EXPECT_EQ(f.app->recording_window()->titles(), std::vector<std::string>{idle_window_title()});

        // One bid and one ask, so the session emits at least one depth-update before it is
        // stopped.
        f.launcher->depth_script = {testing::bid(0, 10.0, 100), testing::ask(0, 10.5, 200)};
        got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        auto updated = [&] { return !f.app->payloads("depth-update").empty(); };
        const bool has_update = co_await testing::eventually(updated);
        EXPECT_TRUE(has_update);
        // Recorded events are cleared so that the status checked below belongs to the disconnect
        // alone.
        f.app->clear();
        got = co_await f.answer("disconnect");
        EXPECT_EQ(got, "null");
        EXPECT_EQ(f.launcher->alive(), 0);
        // The symbol outlives the session: both the status event and get_state still name ABAT.
        EXPECT_EQ(f.app->payloads("connection-status"),
                  std::vector<std::string>{R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
        const std::size_t events = f.app->size();
        const nlohmann::json state = co_await f.state_json();
        EXPECT_EQ(state["symbol"], "ABAT");
        EXPECT_EQ(state["connected"], false);
        co_await rt::sleep(std::chrono::milliseconds(250));  // two ticks: nothing follows the stop
        // The event count taken before get_state has not grown after the wait, so no task of the
        // stopped session emits after the stop.
        EXPECT_EQ(f.app->size(), events);
    });
}

// The relay client's own notice of its link ("reconnecting") holds only while its session runs:
// the stop, by a disconnect or by the start of the next session, puts the relay's last text back
// in the bar before it reports the session's end or the new one's start. A text of the relay
// itself stays where it is.
TEST(Disconnect, TakesTheClientsNoticeOfItsLinkOutOfTheBar) {
    const std::string lost(kestrin::feed::LinkNotice::lost);
    const std::string unreachable(kestrin::feed::LinkNotice::unreachable);
    struct Case {
        const char* what;
        std::vector<std::string> texts;       // the session's status texts, in order
        std::optional<std::string> api_key;   // the session's
        bool by_connect;                      // stopped by the next session's start
        std::optional<std::string> restored;  // the "depth-status" the stop emits, if any
    };
    // `restored` is what the stop puts back: the relay's last text before the client's own notice,
    // or "" when the relay sent none or its last one was empty, with the session's key redacted.
    // When the last text is the relay's own, the stop emits no depth-status.
    const Case cases[] = {
        {"lost after a relay text", {"Depth delayed", lost}, std::nullopt, false, R"("Depth delayed")"},
        {"lost with no relay text", {lost}, std::nullopt, false, R"("")"},
        {"never reached", {unreachable}, std::nullopt, false, R"("")"},
        {"the relay's last text was empty", {"Depth delayed", "", lost}, std::nullopt, false, R"("")"},
        {"the key stays out", {"Delayed for k3y", lost}, "k3y", false, R"("Delayed for [redacted]")"},
        {"a new session", {"Depth delayed", lost}, std::nullopt, true, R"("Depth delayed")"},
        // Nothing stands to take out.
        {"the link came back", {"Depth delayed", lost, "Depth delayed"}, std::nullopt, false, std::nullopt},
        {"a relay text after the notice", {lost, "Feed resumed"}, std::nullopt, false, std::nullopt},
        {"the relay's text alone", {"Depth delayed"}, std::nullopt, false, std::nullopt},
        {"no text at all", {}, std::nullopt, false, std::nullopt},
        {"a new session, no notice", {"Depth delayed"}, std::nullopt, true, std::nullopt},
    };
    testing::run([&](rt::Executor ex) -> rt::awaitable<void> {
        for (const auto& c : cases) {
            StartupOptions o = Fixture::defaults();
            o.settings.api_key = c.api_key;
            Fixture f(ex, o);
            // The fake session emits these texts in order as depth-status events.
            f.launcher->status_script = c.texts;
            std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
            EXPECT_EQ(got, "null") << c.what;
            // Waits until every scripted text has reached the page, so the stop starts from the
            // script's final text.
            auto shown = [&] { return f.app->payloads("depth-status").size() == c.texts.size(); };
            const bool all_shown = co_await testing::eventually(shown);
            EXPECT_TRUE(all_shown) << c.what;
            f.app->clear();

            if (c.by_connect) {
                got = co_await f.answer("connect", R"({"symbol":"msft","depth":10})");
            } else {
                got = co_await f.answer("disconnect");
            }
            EXPECT_EQ(got, "null") << c.what;
            // The status texts up to the report of the session's end (or of the new one's start).
            std::vector<testing::RecordedEvent> stop_events;
            // Collects status events up to and including the first connection-status. A restored
            // text must come before it, and depth-status events of a new session after it are not
            // counted.
            for (const auto& e : f.app->events()) {
                if (e.name == "depth-status" || e.name == "connection-status") stop_events.push_back(e);
                if (e.name == "connection-status") break;
            }
            std::vector<testing::RecordedEvent> expected;
            if (c.restored) expected.push_back({"depth-status", *c.restored});
            // A new session reports connected with MSFT, the second connect's symbol; a disconnect
            // reports ABAT with a null protocol.
            expected.push_back(
                {"connection-status", c.by_connect
                                          ? R"({"connected":true,"symbol":"MSFT","ibkr_rows":10,"protocol":"ws"})"
                                          : R"({"connected":false,"symbol":"ABAT","ibkr_rows":10,"protocol":null})"});
            EXPECT_EQ(stop_events, expected) << c.what;
            co_await end(f);
        }
    });
}

TEST(Disconnect, EndsAFeedTaskThatDoesNotWatchTheStop) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // The fake feed task ignores the stop signal, yet the disconnect still ends it and alive
        // drops to 0.
        f.launcher->ignore_stop = true;
        std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        EXPECT_EQ(f.launcher->alive(), 1);
        got = co_await f.answer("disconnect");
        EXPECT_EQ(got, "null");
        EXPECT_EQ(f.launcher->alive(), 0);
    });
}

TEST(Disconnect, WithoutAWindowStillSucceeds) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // Swapping the handle for one without a window needs the state registered again on the new
        // handle.
        f.app = std::make_shared<RecordingAppHandle>(ex, /*with_window=*/false);
        f.app->manage<AppState>(f.state);
        const std::string got = co_await f.answer("disconnect");
        EXPECT_EQ(got, "null");
        // The status event is still emitted exactly once without a window.
        EXPECT_EQ(f.app->payloads("connection-status").size(), 1U);
    });
}

TEST(SaveSettings, PutsValuesInForceWritesTheFileAndRestarts) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // The remote carries blanks on purpose: the checks below show it stored and written as
        // sent, not trimmed.
        const std::string save_quic =
            R"({"remote":" wss://r2 ","apiKey":"new-key","protocol":"quic","quicUrl":"quic://q2:4433",)"
            R"("tunnelQuicUrl":"quic://t2:4433","tunnelIbkrHost":"gw2"})";
        // No session: stored and written, nothing restarted.
        std::string got = co_await f.answer("save_settings", save_quic);
        EXPECT_EQ(got, "null");
        EXPECT_TRUE(f.launcher->starts().empty());
        got = co_await f.answer("get_settings");
        // The page never gets the key back: api_key stays "" while api_key_set reports that one is
        // stored.
        EXPECT_EQ(got, R"({"remote":" wss://r2 ","api_key":"","protocol":"quic","quic_url":"quic://q2:4433",)"
                       R"("tunnel_quic_url":"quic://t2:4433","tunnel_ibkr_host":"gw2","api_key_set":true})");
        {
            std::lock_guard l(f.store->mutex);
            EXPECT_EQ(f.store->file.remote, " wss://r2 ");
            EXPECT_EQ(f.store->file.api_key, "new-key");
            EXPECT_EQ(f.store->file.depth, std::nullopt);  // the file's depth is kept as it was
            // A key was sent, so the store saw exactly one Set.
            EXPECT_EQ(f.store->keys, std::vector<Kind>{Kind::Set});
        }

        // Connected: the page sends no key (null), which keeps the one in force; the session
        // restarts with the new values even when nothing changed.
        got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        const std::string keep_key =
            R"({"remote":" wss://r2 ","apiKey":null,"protocol":"quic","quicUrl":"quic://q2:4433",)"
            R"("tunnelQuicUrl":"quic://t2:4433","tunnelIbkrHost":"gw2"})";
        // apiKey null maps to a Keep, and the restarted session still uses new-key.
        got = co_await f.answer("save_settings", keep_key);
        EXPECT_EQ(got, "null");
        auto starts = f.launcher->starts();
        EXPECT_EQ(starts.size(), 2U);
        // The index is read only when both starts exist, so a wrong count fails the size check
        // alone.
        if (starts.size() == 2) {
            EXPECT_EQ(starts[1], (FakeLauncher::Start{"quic", "quic://q2:4433", "new-key", "ABAT", false}));
        }
        EXPECT_EQ(f.launcher->alive(), 1);

        // An empty key clears it; "quic-tunnel" without a key then fails the restart, after the
        // values were stored and written and the old session stopped.
        const std::string tunnel_no_key =
            R"({"remote":"wss://r3","apiKey":"","protocol":"quic-tunnel","quicUrl":"q","tunnelQuicUrl":"t",)"
            R"("tunnelIbkrHost":"gw"})";
        // An empty apiKey clears the key. The values are stored and the old session is stopped
        // before the quic-tunnel check fails the restart, so nothing stays alive.
        got = co_await f.answer("save_settings", tunnel_no_key);
        EXPECT_EQ(got, "error: API key is required for quic-tunnel mode");
        EXPECT_EQ(f.launcher->alive(), 0);
        got = co_await f.answer("get_settings");
        EXPECT_EQ(got, R"({"remote":"wss://r3","api_key":"","protocol":"quic-tunnel","quic_url":"q",)"
                       R"("tunnel_quic_url":"t","tunnel_ibkr_host":"gw","api_key_set":false})");
        {
            std::lock_guard l(f.store->mutex);
            EXPECT_EQ(f.store->file.api_key, std::nullopt);
            // One key change per save, in order: Set, Keep, Clear.
            EXPECT_EQ(f.store->keys, (std::vector<Kind>{Kind::Set, Kind::Keep, Kind::Clear}));
        }
        // Not connected any more: a save restarts nothing.
        got = co_await f.answer("save_settings", save_quic);
        EXPECT_EQ(got, "null");
        // Still two starts: the failed restart left the app disconnected.
        EXPECT_EQ(f.launcher->starts().size(), 2U);
        co_await end(f);
    });
}

TEST(SaveSettings, AFailedWriteKeepsTheValuesInForceAndRestartsNothing) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        // Every write to the fake store now fails with this text.
        f.store->failure = "cannot write /x/kestrin-gui.json: Permission denied";
        got = co_await f.answer("save_settings",
                                R"({"remote":"r","apiKey":null,"protocol":"quic","quicUrl":"q","tunnelQuicUrl":"t",)"
                                R"("tunnelIbkrHost":""})");
        // The answer is the write's text and no restart follows (still one start), yet
        // get_settings shows protocol "quic" from this save where the defaults had "ws": the new
        // values are in force despite the failed write.
        EXPECT_EQ(got, "error: cannot write /x/kestrin-gui.json: Permission denied");
        EXPECT_EQ(f.launcher->starts().size(), 1U);
        const std::string settings = co_await f.answer("get_settings");
        EXPECT_EQ(nlohmann::json::parse(settings)["protocol"], "quic");
        co_await end(f);
    });
}

TEST(SetDepth, StoresRaisesTheFlagAndWritesTheDepthKeepingTheKey) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        struct Case {
            const char* args;
            std::uint64_t stored;
        };
        // Depths below 10 are stored as 10. The repeated 500 checks that an unchanged depth still
        // raises the flag and is written again.
        const Case cases[] = {{R"({"depth":0})", 10},  {R"({"depth":9})", 10},    {R"({"depth":10})", 10},
                              {R"({"depth":11})", 11}, {R"({"depth":500})", 500}, {R"({"depth":500})", 500}};
        for (const auto& c : cases) {
            // Lowered before each call, so every call must raise it on its own.
            f.state->depth_dirty.store(false);
            const std::string got = co_await f.answer("set_depth", c.args);
            EXPECT_EQ(got, "null");
            const nlohmann::json state = co_await f.state_json();
            EXPECT_EQ(state["depth"], c.stored) << c.args;
            EXPECT_TRUE(f.state->depth_dirty.load()) << c.args;
            std::lock_guard l(f.store->mutex);
            // The depth reaches the settings file as well as the state.
            EXPECT_EQ(f.store->file.depth, c.stored) << c.args;
        }
        // Not one update asked to touch the key, so none looks it up.
        std::lock_guard l(f.store->mutex);
        EXPECT_EQ(f.store->keys, std::vector<Kind>(std::size(cases), Kind::Keep));
        // A failed write is dropped.
        f.store->failure = "disk full";
    });
    // A second runtime: with every write failing, set_depth still answers null and the new depth
    // is in force.
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        f.store->failure = "disk full";
        const std::string got = co_await f.answer("set_depth", R"({"depth":33})");
        EXPECT_EQ(got, "null");
        const nlohmann::json state = co_await f.state_json();
        EXPECT_EQ(state["depth"], 33);
    });
}

TEST(SetDepth, ARunningSessionShowsTheNewDepthAtTheNextTick) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // Thirty levels a side, more than either depth, so the number of bids in an update shows
        // the depth in use.
        for (int i = 0; i < 30; ++i) {
            f.launcher->depth_script.push_back(testing::bid(i, 100.0 - i, 10));
            f.launcher->depth_script.push_back(testing::ask(i, 101.0 + i, 10));
        }
        std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":20})");
        EXPECT_EQ(got, "null");
        auto twenty = [&] {
            auto updates = f.app->payloads("depth-update");
            return !updates.empty() && nlohmann::json::parse(updates.back())["bids"].size() == 20;
        };
        const bool at_twenty = co_await testing::eventually(twenty);
        EXPECT_TRUE(at_twenty);
        got = co_await f.answer("set_depth", R"({"depth":12})");
        EXPECT_EQ(got, "null");
        auto twelve = [&] {
            auto updates = f.app->payloads("depth-update");
            // `updates` is not empty here: the wait above saw an update, and nothing clears the
            // recorded events in between.
            return nlohmann::json::parse(updates.back())["bids"].size() == 12;
        };
        const bool at_twelve = co_await testing::eventually(twelve);
        EXPECT_TRUE(at_twelve);
        co_await end(f);
    });
}

TEST(ViewCommands, StoreFirstThenAct) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        std::string got = co_await f.answer("set_stats_visible", R"({"visible":false})");
        EXPECT_EQ(got, "null");
        got = co_await f.answer("set_always_on_top", R"({"enabled":true})");
        EXPECT_EQ(got, "null");
        // The same request twice reaches the window twice; an unchanged value is not skipped.
        got = co_await f.answer("set_always_on_top", R"({"enabled":true})");
        EXPECT_EQ(got, "null");
        EXPECT_EQ(f.app->recording_window()->on_top_requests(), (std::vector<bool>{true, true}));

        // A window that refuses: the answer is its text, the cell keeps the request.
        f.app->recording_window()->fail_with("The window main is closed");
        got = co_await f.answer("set_always_on_top", R"({"enabled":false})");
        EXPECT_EQ(got, "error: The window main is closed");
        got = co_await f.answer("close_window");
        EXPECT_EQ(got, "error: The window main is closed");
        // The stored values follow the requests even where the window failed: always_on_top is
        // false, and the failed close still counts as one close request.
        nlohmann::json state = co_await f.state_json();
        EXPECT_EQ(state["stats_visible"], false);
        EXPECT_EQ(state["always_on_top"], false);
        EXPECT_EQ(f.app->recording_window()->close_requests(), 1);
    });
}

TEST(SetLuldEnabled, RestartsARunningSessionAndReportsSwitchingOff) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        // No session: off sends exactly one event, on sends none.
        std::string got = co_await f.answer("set_luld_enabled", R"({"enabled":false})");
        EXPECT_EQ(got, "null");
        EXPECT_EQ(f.app->payloads("luld-connection-status"), std::vector<std::string>{R"({"connected":false})"});
        f.app->clear();
        got = co_await f.answer("set_luld_enabled", R"({"enabled":true})");
        EXPECT_EQ(got, "null");
        EXPECT_TRUE(f.app->events().empty());
        nlohmann::json state = co_await f.state_json();
        EXPECT_EQ(state["luld_enabled"], true);

        // With LULD on, the session starts with the band feed requested.
        got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        EXPECT_TRUE(f.launcher->starts().back().luld_enabled);
        // Switching LULD off restarts the running session: a second start without LULD, one
        // session alive, and an off report.
        got = co_await f.answer("set_luld_enabled", R"({"enabled":false})");
        EXPECT_EQ(got, "null");
        EXPECT_EQ(f.launcher->starts().size(), 2U);
        EXPECT_FALSE(f.launcher->starts().back().luld_enabled);
        EXPECT_EQ(f.app->payloads("luld-connection-status").back(), R"({"connected":false})");
        EXPECT_EQ(f.launcher->alive(), 1);

        // After a disconnect nothing restarts.
        got = co_await f.answer("disconnect");
        // Once disconnected, switching LULD on only stores the flag.
        got = co_await f.answer("set_luld_enabled", R"({"enabled":true})");
        EXPECT_EQ(f.launcher->starts().size(), 2U);
    });
}

TEST(SetLuldEnabled, AFailedRestartAnswersItsTextAndSendsNoEvent) {
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        std::string got = co_await f.answer("connect", R"({"symbol":"abat","depth":10})");
        EXPECT_EQ(got, "null");
        {
            // Awaits the state's settings lock and sets the tunnel protocol with no key in force,
            // so the next restart fails its key check.
            auto settings = co_await f.state->settings.lock();
            settings->protocol = "quic-tunnel";
        }
        f.app->clear();
        got = co_await f.answer("set_luld_enabled", R"({"enabled":false})");
        EXPECT_EQ(got, "error: API key is required for quic-tunnel mode");
        // Only the stopped session's band task reports its end; the command adds nothing.
        EXPECT_EQ(f.app->payloads("luld-connection-status"), std::vector<std::string>{R"({"connected":false})"});
        const nlohmann::json state = co_await f.state_json();
        // The flag is stored although the restart failed, and the stopped session is not replaced.
        EXPECT_EQ(state["luld_enabled"], false);
        EXPECT_EQ(state["connected"], false);
        co_await end(f);
    });
}

TEST(AutoConnect, StartsTheCommandLineSymbolOrLogsWhyNot) {
    // Both error lines are declared as expected, the second in the escaped form that the last
    // fixture logs.
    expect_log("Auto-connect failed: API key is required for quic-tunnel mode");
    expect_log("Auto-connect failed: Tunnel auth failed: bad\\nkey\\x1b[31m");
    testing::run([](rt::Executor ex) -> rt::awaitable<void> {
        Fixture f(ex);
        co_await auto_connect(f.app, f.state, "ABAT");
        // The default ws options start the symbol with exactly one launcher start.
        EXPECT_EQ(f.launcher->starts().size(), 1U);
        co_await end(f);

        StartupOptions o = Fixture::defaults();
        o.settings.protocol = "quic-tunnel";
        Fixture g(ex, o);
        kestrin::log::ScopedCapture cap;
        co_await auto_connect(g.app, g.state, "ABAT");
        // Errors are read from the capture at Error level for the kestrin_gui target; the failed
        // key check is the only one.
        const auto errors = cap->messages(kestrin::log::Level::Error, "kestrin_gui");
        EXPECT_EQ(errors, std::vector<std::string>{"Auto-connect failed: API key is required for quic-tunnel mode"});
        co_await end(g);

        // A peer's text inside the error is logged with its control characters escaped.
        o.settings.api_key = "k";
        o.settings.tunnel_ibkr_host = "gw.example";
        Fixture h(ex, o);
        // A newline and an escape sequence inside the launcher's error text.
        h.launcher->tunnel_error = "Tunnel auth failed: bad\nkey\x1b[31m";
        kestrin::log::ScopedCapture cap2;
        co_await auto_connect(h.app, h.state, "ABAT");
        const auto escaped = cap2->messages(kestrin::log::Level::Error, "kestrin_gui");
        EXPECT_EQ(escaped.size(), 1U);
        for (const auto& line : escaped) {
            // No raw newline or escape byte reaches the logged line, and the newline shows as a
            // backslash and n.
            EXPECT_EQ(line.find_first_of("\n\x1b"), std::string::npos) << line;
            EXPECT_NE(line.find("bad\\nkey"), std::string::npos) << line;
        }
        co_await end(h);
    });
}

// Connects and disconnects overlap from several threads; once all have answered, the state
// describes the session that actually runs, and no task of a stopped session is left.
TEST(Sessions, OverlappingConnectsAndDisconnectsLeaveAConsistentState) {
    // Eight rounds, each seeded with its round number, so a failing round replays the same mix of
    // calls.
    for (int round = 0; round < 8; ++round) {
        testing::run(
            [round](rt::Executor ex) -> rt::awaitable<void> {
                Fixture f(ex);
                f.launcher->depth_script = {testing::bid(0, 10.0, 1), testing::ask(0, 11.0, 1)};
                std::mt19937 random(static_cast<unsigned>(round));
                std::vector<rt::TaskHandle> calls;
                std::atomic<int> answered{0};
                const int total = 24;
                for (int i = 0; i < total; ++i) {
                    // About two calls in three connect, each with its own symbol; the rest
                    // disconnect.
                    const bool connect = (random() % 3) != 0;
                    std::string name = connect ? "connect" : "disconnect";
                    std::string args = connect ? R"({"symbol":"s)" + std::to_string(i) + R"(","depth":10})" : "{}";
                    // What the call uses comes in as its parameters, which live in its own frame: a
                    // closure's captures would be gone with this loop's turn while the call runs on.
                    auto one = [](Fixture& fx, std::atomic<int>& count, std::string n,
                                  std::string a) -> rt::awaitable<void> {
                        (void)co_await fx.answer(std::move(n), std::move(a));
                        ++count;
                    };
                    // All 24 calls are spawned before any join, so they overlap.
                    calls.push_back(rt::spawn(ex, one(f, answered, std::move(name), std::move(args)), "call"));
                }
                for (auto& c : calls) co_await c.join();
                // Every call answered, whatever order the connects and disconnects ran in.
                EXPECT_EQ(answered.load(), total);
                const nlohmann::json state = co_await f.state_json();
                const bool connected = state["connected"];
                // Consistency means one live session exactly when get_state reports connected, and
                // a depth task exactly then.
                EXPECT_EQ(f.launcher->alive(), connected ? 1 : 0) << "round " << round;
                const bool has_depth_task = !(co_await testing::task_cell_empty(f.state->depth_task));
                EXPECT_EQ(has_depth_task, connected) << "round " << round;
                co_await end(f);
                // `end` disconnects whatever ran last, leaving no session alive.
                EXPECT_EQ(f.launcher->alive(), 0);
            },
            4);
    }
}

}  // namespace
}  // namespace kestrin_gui
