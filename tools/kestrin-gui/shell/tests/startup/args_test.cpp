/*
 * Checks how a command line is parsed into one of three outcomes held in a `ParsedArgs` variant:
 * `Args` for a run, `ArgsError` for a refusal, or `ExitRequest` carrying text and a status for
 * help and version. The tests for valid lines start from `Args::defaults()` and apply each case's
 * change, so a case names only the values that differ from the defaults. The other tests check the
 * defaults themselves, the refused lines, the help and version text, and the order of entries in
 * the help. The last test checks that `describe_args_error` keeps the API key out of error text
 * and turns control bytes into harmless text.
 */
#include "startup/args.hpp"

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "startup/version.hpp"

namespace kestrin_gui {
namespace {

// Puts a program path in front of the arguments, as the first element of a real argv would be, so
// each case lists only what follows it.
std::vector<std::string> command_line(std::vector<std::string> args) {
    args.insert(args.begin(), "/usr/bin/kestrin-gui");
    return args;
}

// One accepted command line: `name` labels the trace, `args` comes after the program path, and
// `expect` edits a copy of the defaults into the result the test wants.
struct ValidCase {
    std::string name;
    std::vector<std::string> args;
    std::function<void(Args&)> expect;  // applied to the defaults
};

// Among these cases, the symbol is kept byte for byte (spaces and case included), and a leading
// plus and leading zeros are accepted. Each integer's own range is accepted up to its end, for
// example 18446744073709551615 for depth and 65535 for the port. The minimum client id is written
// as -2147483647 - 1 because the literal 2147483648 does not fit in an int before it is negated.
TEST(ParseArgs, ValidCommandLinesGiveTheirValues) {
    const std::vector<ValidCase> cases = {
        {"empty", {}, [](Args&) {}},
        {"symbol", {"ABAT"}, [](Args& a) { a.symbol = "ABAT"; }},
        {"symbol kept as typed", {" abat "}, [](Args& a) { a.symbol = " abat "; }},
        {"depth with plus", {"--depth", "+15"}, [](Args& a) { a.depth = 15; }},
        {"depth 0", {"--depth=0"}, [](Args& a) { a.depth = 0; }},
        {"depth maximum", {"--depth", "18446744073709551615"}, [](Args& a) { a.depth = 18446744073709551615ULL; }},
        {"leading zeros", {"--depth", "007"}, [](Args& a) { a.depth = 7; }},
        {"port range", {"--port", "65535"}, [](Args& a) { a.port = 65535; }},
        {"port 0", {"--port", "0"}, [](Args& a) { a.port = 0; }},
        {"negative client id", {"--client-id", "-5"}, [](Args& a) { a.client_id = -5; }},
        {"client id minimum", {"--client-id=-2147483648"}, [](Args& a) { a.client_id = -2147483647 - 1; }},
        {"ibkr rows maximum", {"--ibkr-rows", "2147483647"}, [](Args& a) { a.ibkr_rows = 2147483647; }},
        {"protocol direct", {"--protocol", "direct"}, [](Args& a) { a.protocol = "direct"; }},
        {"flag then symbol",
         {"--luld-enabled", "ABAT"},
         [](Args& a) {
             a.luld_enabled = true;
             a.symbol = "ABAT";
         }},
        {"empty text", {"--remote", ""}, [](Args& a) { a.remote = ""; }},
        {"empty text after =",
         {"--remote=", "ABAT"},
         [](Args& a) {
             a.remote = "";
             a.symbol = "ABAT";
         }},
        {"symbol after --", {"--", "-X"}, [](Args& a) { a.symbol = "-X"; }},
        {"every option",
         {"--host",
          "gw",
          "--port",
          "4002",
          "--chart",
          "--direct",
          "--api-key",
          "k",
          "--quic-url",
          "quic://q:1",
          "--tunnel-quic-url",
          "quic://t:2",
          "--tunnel-ibkr-host",
          "h:4001",
          "--log-level",
          "debug",
          "--log-file",
          "/x.log",
          "--remote",
          "wss://r/api",
          "--luld-enabled",
          "MSFT"},
         [](Args& a) {
             a.host = "gw";
             a.port = 4002;
             a.chart = true;
             a.direct = true;
             a.api_key = "k";
             a.quic_url = "quic://q:1";
             a.tunnel_quic_url = "quic://t:2";
             a.tunnel_ibkr_host = "h:4001";
             a.log_level = "debug";
             a.log_file = "/x.log";
             a.remote = "wss://r/api";
             a.luld_enabled = true;
             a.symbol = "MSFT";
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The expected value is built fresh for every case, so one case's edits never leak into
        // the next.
        Args expected = Args::defaults();
        c.expect(expected);
        // `parse_args` is given the full argv, program path included.
        const ParsedArgs parsed = parse_args(command_line(c.args));
        ASSERT_TRUE(std::holds_alternative<Args>(parsed)) << std::get<ArgsError>(parsed).message;
        EXPECT_EQ(std::get<Args>(parsed), expected);
    }
}

// Options shown as std::nullopt have no built-in value and are absent unless given. The others
// carry fixed values that the help text has to repeat.
TEST(ParseArgs, DefaultsAreTheBuiltInValues) {
    const Args d = Args::defaults();
    EXPECT_EQ(d.symbol, std::nullopt);
    EXPECT_EQ(d.port, std::nullopt);
    EXPECT_EQ(d.api_key, std::nullopt);
    EXPECT_EQ(d.tunnel_ibkr_host, std::nullopt);
    EXPECT_EQ(d.client_id, 1100);
    EXPECT_EQ(d.ibkr_rows, 10);
    EXPECT_EQ(d.depth, 10U);
    EXPECT_EQ(d.protocol, "quic");
    EXPECT_EQ(d.log_level, "info");
    EXPECT_EQ(d.log_file, "/tmp/kestrin-tui.log");
    EXPECT_TRUE(d.remote.starts_with("wss://") && d.remote.ends_with("/api/ws/l2")) << d.remote;
    EXPECT_TRUE(d.quic_url.starts_with("quic://") && d.quic_url.ends_with(":4433")) << d.quic_url;
    EXPECT_EQ(d.tunnel_quic_url, d.quic_url);
    EXPECT_EQ(d.remote.substr(6, d.remote.size() - 6 - 10), d.quic_url.substr(7, d.quic_url.size() - 7 - 5));
}

TEST(ParseArgs, BadCommandLinesAreErrors) {
    // Each line must come back as an `ArgsError`. The cases cover a sign on an unsigned value,
    // hexadecimal and exponent forms, a value one past its type's range, surrounding spaces, a
    // shortened option name, a repeated option or flag, a flag given a value, a second positional,
    // and bytes that are not UTF-8.
    const std::vector<std::vector<std::string>> cases = {
        {"--depth", "-1"},  // no minus sign on an unsigned value
        {"--depth", "-0"},
        {"--depth", "abc"},
        {"--depth", "0x10"},  // decimal only
        {"--depth", "1e3"},
        {"--depth", "18446744073709551616"},  // one above the maximum, not saturated
        {"--depth", ""},
        {"--depth", " 5"},
        {"--depth", "5 "},
        {"--depth", "+"},
        {"--depth", "++5"},
        {"--client-id", "+-5"},
        {"--client-id", "2147483648"},
        {"--client-id", "-2147483649"},
        {"--ibkr-rows", "0x7f"},
        {"--port", "65536"},
        {"--port", "-1"},
        {"--bogus"},
        {"--dep", "3"},    // no prefix matching
        {"--depth"},       // value missing
        {"ABAT", "MSFT"},  // second positional
        {"--depth", "3", "--depth", "4"},
        {"--luld-enabled=true"},  // a flag takes no value
        {"--chart=false"},
        {"--luld-enabled", "--luld-enabled"},
        {"-x"},
        {"ABAT", "--depth", "abc"},
        {"AB\xff"},  // not text
        {"--remote", "wss://\xc3("},
    };
    for (const auto& args : cases) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParsedArgs parsed = parse_args(command_line(args));
        EXPECT_TRUE(std::holds_alternative<ArgsError>(parsed));
    }
}

TEST(ParseArgs, HelpAndVersionEndWithStatusZero) {
    // The version text is "kestrin ", then `version_text()`, then one newline.
    const std::string version_line = "kestrin " + std::string(version_text()) + "\n";
    EXPECT_TRUE(version_text().starts_with("0.5.29 (")) << version_text();
    EXPECT_TRUE(version_text().ends_with(")")) << version_text();
    for (const std::vector<std::string>& args :
         std::vector<std::vector<std::string>>{{"--version"}, {"-V"}, {"ABAT", "--version"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParsedArgs parsed = parse_args(command_line(args));
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed));
        EXPECT_EQ(std::get<ExitRequest>(parsed).text, version_line);
        EXPECT_EQ(std::get<ExitRequest>(parsed).status, 0);
    }
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"--help"}, {"-h"}}) {
        SCOPED_TRACE(testing::PrintToString(args));
        const ParsedArgs parsed = parse_args(command_line(args));
        ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed));
        EXPECT_EQ(std::get<ExitRequest>(parsed).status, 0);
        EXPECT_TRUE(std::get<ExitRequest>(parsed).text.starts_with("Level II market depth viewer\n"));
    }
}

// The help must name every option, in a fixed order, with its value name. An option with a
// built-in value shows it as NAME=value, which is why the remote and QUIC entries are built from
// the defaults.
TEST(ParseArgs, HelpListsEveryArgumentInDeclarationOrder) {
    const ParsedArgs parsed = parse_args(command_line({"--help"}));
    ASSERT_TRUE(std::holds_alternative<ExitRequest>(parsed));
    const std::string& help = std::get<ExitRequest>(parsed).text;
    const Args d = Args::defaults();
    // Each entry: text that must follow the previous entry.
    const std::vector<std::string> in_order = {
        "Level II market depth viewer",
        "Usage: kestrin",
        "symbol SYMBOL",
        "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted",
        "--host HOST",
        "IBKR host (only needed for direct/quic-tunnel modes)",
        "--port PORT",
        "IBKR port (only needed for direct/quic-tunnel modes)",
        "--client-id CLIENT_ID=1100",
        "IBKR client ID",
        "--ibkr-rows IBKR_ROWS=10",
        "Number of depth rows to request from IBKR",
        "--depth DEPTH=10",
        "Initial display depth (runtime-adjustable with +/- keys)",
        "--luld-enabled",
        "Enable LULD price band display on startup",
        "--chart",
        "Enable price chart on startup",
        "--remote REMOTE=" + d.remote,
        "Remote WebSocket URL for L2 relay",
        "--api-key API_KEY",
        "API key for brantle-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as ?api_key=<key>",
        "--direct",
        "Connect directly to IBKR TWS/Gateway instead of via the brantle-api relay. Use this when the relay is "
        "unavailable",
        "--quic-url QUIC_URL=" + d.quic_url,
        "QUIC URL for L2 relay (quic://host:port)",
        "--protocol PROTOCOL=quic",
        R"(Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR))",
        "--tunnel-quic-url TUNNEL_QUIC_URL=" + d.tunnel_quic_url,
        "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol quic-tunnel",
        "--tunnel-ibkr-host TUNNEL_IBKR_HOST",
        "Backend IBKR host for tunnel (e.g. ",
        ":4001) \u2014 required for --protocol quic-tunnel",
        "--log-level LOG_LEVEL=info",
        "Log level (trace, debug, info, warn, error)",
        "--log-file LOG_FILE=/tmp/kestrin-tui.log",
        "Log file path",
    };
    // `at` moves past the end of each match, so every text must appear after the one before it.
    // Text that only appears earlier in the help counts as missing.
    std::size_t at = 0;
    for (const auto& text : in_order) {
        const auto found = help.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\n" << help;
        at = found + text.size();
    }
    // Options without a default show none, and a flag shows no value name.
    EXPECT_EQ(help.find("--host HOST="), std::string::npos);
    // `--api-key` has no default, so no "=" follows its value name.
    EXPECT_EQ(help.find("--api-key API_KEY="), std::string::npos);
    // A flag shows no upper-case value name.
    EXPECT_EQ(help.find("LULD_ENABLED"), std::string::npos);
}

// The plain message and the described one must both leave out the secret.
TEST(DescribeArgsError, RemovesTheApiKeyAndEscapesControls) {
    struct Case {
        std::vector<std::string> args;
        std::string secret;
    };
    // The secret is given in several forms: as the value of `--api-key` in both spellings,
    // repeated as another option's value, inside a URL's api_key query, after a mistyped option
    // name, and as a repeated positional.
    const std::vector<Case> cases = {
        {{"--api-key", "s3cr3t-key", "--depth", "s3cr3t-key"}, "s3cr3t-key"},
        {{"--api-key=s3cr3t-key", "--port", "x-s3cr3t-key"}, "s3cr3t-key"},
        {{"--depth", "wss://relay/x?api_key=s3cr3t-key"}, "s3cr3t-key"},
        // A mistyped option name: nothing marks its value as the key.
        {{"ABAT", "--apikey", "SEKRET123"}, "SEKRET123"},
        {{"ABAT", "--apikey=SEKRET123"}, "SEKRET123"},
        {{"ABAT", "--apikey", "SEKRET123", "--depth", "SEKRET123"}, "SEKRET123"},
        {{"SEKRET123", "SEKRET123"}, "SEKRET123"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::PrintToString(c.args));
        const auto argv = command_line(c.args);
        const ParsedArgs parsed = parse_args(argv);
        ASSERT_TRUE(std::holds_alternative<ArgsError>(parsed));
        EXPECT_EQ(std::get<ArgsError>(parsed).message.find(c.secret), std::string::npos)
            << std::get<ArgsError>(parsed).message;
        // `describe_args_error` also sees the full argv, so it must keep the secret out even
        // though the secret is present in its input.
        EXPECT_EQ(describe_args_error(std::get<ArgsError>(parsed), argv).find(c.secret), std::string::npos);
    }

    // The message lists only the option names that were given ("--apikey -x"), not their values
    // and not the positional symbol.
    const auto names = parse_args(command_line({"ABAT", "--apikey", "SEKRET123", "-x"}));
    ASSERT_TRUE(std::holds_alternative<ArgsError>(names));
    EXPECT_EQ(std::get<ArgsError>(names).message, "unexpected arguments (options given: --apikey -x)");

    // The value holds a newline and an ESC colour sequence. Neither may reach the described error
    // raw, so a terminal cannot be fooled into showing a false line or colour.
    const auto argv = command_line({"--depth", "1\n2\x1b[31m"});
    const ParsedArgs parsed = parse_args(argv);
    ASSERT_TRUE(std::holds_alternative<ArgsError>(parsed));
    const std::string described = describe_args_error(std::get<ArgsError>(parsed), argv);
    EXPECT_EQ(described.find('\n'), std::string::npos);
    EXPECT_EQ(described.find('\x1b'), std::string::npos);
}

}  // namespace
}  // namespace kestrin_gui
