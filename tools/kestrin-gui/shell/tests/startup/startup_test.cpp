/*
 * Tests how start-up combines the command line, the saved settings file and the built-in defaults.
 * merge_startup is checked directly: any field present in the file replaces the command line's
 * value. prepare_startup is checked end to end with an argv and a loader callback, counting loads
 * and capturing the log. A rejected command line falls back to defaults merged with the file and
 * logs one warning. Help and version return an ExitRequest without loading settings, and a
 * rejected API key never reaches the log.
 */
#include "startup/startup.hpp"

#include <gtest/gtest.h>

#include "kestrin/log.hpp"
#include "support/log_watch.hpp"

namespace kestrin_gui {
namespace {

using kestrin::log::Level;
using kestrin::testing::expect_log;

// Every value differs from the command line's.
SavedSettings file_with_everything() {
    // Positional fields are remote, API key, protocol, QUIC URL, depth, tunnel QUIC URL and tunnel
    // gateway, matching the expected settings and the depth of 3 below.
    return SavedSettings{"wss://file/api/ws/l2", "file-key",    "ws", "quic://file:1", 3,
                         "quic://file-t:2",      "file-gw:4001"};
}

Args command_line_with_everything() {
    Args a;
    // The surrounding spaces check that the merge passes the symbol through untrimmed.
    a.symbol = " abat ";
    a.depth = 4;
    a.ibkr_rows = 7;
    a.luld_enabled = true;
    a.remote = "wss://cli/api/ws/l2";
    a.api_key = "cli-key";
    a.protocol = "quic-tunnel";
    a.quic_url = "quic://cli:1";
    a.tunnel_quic_url = "quic://cli-t:2";
    a.tunnel_ibkr_host = "cli-gw:4001";
    return a;
}

TEST(MergeStartup, FileOverCommandLineOverDefaults) {
    const Args cli = command_line_with_everything();
    struct Case {
        std::string name;
        SavedSettings saved;
        std::function<void(StartupOptions&)> expect;  // applied to the command line's values
    };
    // Each case starts from the command line's values and lists only what the file changes.
    const std::vector<Case> cases = {
        {"no file", {}, [](StartupOptions&) {}},
        {"file with every key", file_with_everything(),
         [](StartupOptions& o) {
             o.settings = {"wss://file/api/ws/l2", "file-key",        "ws",
                           "quic://file:1",        "quic://file-t:2", "file-gw:4001"};
             o.depth = 3;  // below the commands' lower bound of 10: start-up applies none
         }},
        {"empty texts are present values", SavedSettings{"", "", "", "", 0, "", ""},
         [](StartupOptions& o) {
             // An empty string or a zero depth in the file still counts as present and replaces
             // the command line's value; only absent fields leave it alone.
             o.settings = {"", "", "", "", "", ""};
             o.depth = 0;
         }},
        {"only a tunnel gateway",
         {.tunnel_ibkr_host = "file-gw:4001"},
         [](StartupOptions& o) { o.settings.tunnel_ibkr_host = "file-gw:4001"; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StartupOptions expected;
        // The gateway is empty even though the command line set "cli-gw:4001": the merge never
        // takes the tunnel gateway from the command line, only from the file.
        expected.settings = {cli.remote, cli.api_key, cli.protocol, cli.quic_url, cli.tunnel_quic_url, ""};
        expected.symbol = cli.symbol;  // as typed
        expected.depth = cli.depth;
        expected.ibkr_rows = cli.ibkr_rows;
        expected.luld_enabled = cli.luld_enabled;
        c.expect(expected);
        EXPECT_EQ(merge_startup(cli, c.saved), expected);
    }

    // No key anywhere stays absent.
    EXPECT_EQ(merge_startup(Args::defaults(), {}).settings.api_key, std::nullopt);
}

struct StartCase {
    std::string name;
    std::vector<std::string> args;
    SavedSettings saved;
    std::function<void(StartupOptions&)> expect;  // applied to the defaults merged with `saved`
    bool warns = false;
};

TEST(PrepareStartup, MergesTheCommandLineWithTheFileAndLogsTheStart) {
    expect_log("Ignoring the command line, starting with the built-in defaults: ");
    const std::vector<StartCase> cases = {
        {"nothing", {}, {}, [](StartupOptions&) {}},
        {"valid command line",
         {"ABAT", "--depth", "4", "--api-key", "cli-key", "--tunnel-ibkr-host", "cli-gw:4001", "--luld-enabled"},
         {},
         [](StartupOptions& o) {
             o.symbol = "ABAT";
             o.depth = 4;
             o.settings.api_key = "cli-key";
             o.luld_enabled = true;  // and the tunnel gateway stays empty
         }},
        {"file depth wins", {"--depth", "4"}, {.depth = 3}, [](StartupOptions&) {}},
        {"file null key does not override",
         {"--api-key", "cli-key"},
         {.api_key = std::nullopt},
         [](StartupOptions& o) { o.settings.api_key = "cli-key"; }},
        {"file empty key overrides", {"--api-key", "cli-key"}, {.api_key = ""}, [](StartupOptions&) {}},
        {"bad value drops the whole command line",
         {"ABAT", "--depth", "abc", "--luld-enabled"},
         {},
         [](StartupOptions&) {},
         true},
        {"unknown option drops the symbol", {"ABAT", "--nope"}, {.remote = "wss://file"}, [](StartupOptions&) {}, true},
        {"port out of range", {"ABAT", "--port", "65536"}, {}, [](StartupOptions&) {}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> argv = c.args;
        // Parsing skips argv[0], so each case's arguments need the program name in front.
        argv.insert(argv.begin(), "kestrin-gui");
        // Merging the defaults with the same file gives the expected result for a rejected command
        // line; the lambda then adds what a valid command line contributes.
        StartupOptions expected = merge_startup(Args::defaults(), c.saved);
        c.expect(expected);

        kestrin::log::ScopedCapture cap;
        int loads = 0;
        // The loader hands back the case's file and counts its calls, which must total exactly one
        // per start.
        const auto start = prepare_startup(argv, [&] {
            ++loads;
            return c.saved;
        });
        ASSERT_TRUE(std::holds_alternative<StartupOptions>(start));
        EXPECT_EQ(std::get<StartupOptions>(start), expected);
        EXPECT_EQ(loads, 1);

        // The start line is the first line logged, after the one warning of a bad command line.
        const auto records = cap->records();
        // A valid start logs only the Info start line; a rejected command line adds one Warn
        // record ahead of it.
        ASSERT_EQ(records.size(), c.warns ? 2U : 1U);
        const auto& start_line = records.back();
        EXPECT_EQ(start_line.level, Level::Info);
        EXPECT_EQ(start_line.target, "kestrin_gui");
        EXPECT_EQ(start_line.message, "Starting Kestrin GUI (webshell)");
        if (c.warns) {
            EXPECT_EQ(records.front().level, Level::Warn);
            EXPECT_EQ(records.front().target, "kestrin_gui");
        }
    }
}

TEST(PrepareStartup, HelpAndVersionReadNoSettingsAndLogNothing) {
    for (const std::vector<std::string>& argv : std::vector<std::vector<std::string>>{
             {"kestrin-gui", "--version"}, {"kestrin-gui", "--help"}, {"kestrin-gui", "ABAT", "-V"}}) {
        SCOPED_TRACE(argv.back());
        kestrin::log::ScopedCapture cap;
        int loads = 0;
        const auto start = prepare_startup(argv, [&] {
            ++loads;
            return SavedSettings{};
        });
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(start));
        EXPECT_EQ(std::get<ExitRequest>(start).status, 0);
        EXPECT_FALSE(std::get<ExitRequest>(start).text.empty());
        // Neither help nor version may trigger a settings load.
        EXPECT_EQ(loads, 0);
        EXPECT_TRUE(cap->records().empty());
    }
}

TEST(PrepareStartup, ApiKeyOfABadCommandLineIsNotLogged) {
    expect_log("Ignoring the command line, starting with the built-in defaults: ");
    kestrin::log::ScopedCapture cap;
    // The key's text is reused as the bad depth value, so any error message that echoed the
    // offending argument would put it in the log.
    const auto start = prepare_startup({"kestrin-gui", "--api-key", "cli-key-55", "--depth", "cli-key-55"},
                                       [] { return SavedSettings{}; });
    ASSERT_TRUE(std::holds_alternative<StartupOptions>(start));
    EXPECT_EQ(std::get<StartupOptions>(start).settings.api_key, std::nullopt);  // defaults
    EXPECT_EQ(cap->messages(Level::Warn, "kestrin_gui").size(), 1U);
    // Searches every captured record, not only the warning.
    EXPECT_FALSE(cap->contains("cli-key-55"));
}

}  // namespace
}  // namespace kestrin_gui
