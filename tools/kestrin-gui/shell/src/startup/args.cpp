#include "startup/args.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <concepts>
#include <limits>
#include <string_view>
#include <type_traits>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "kestrin/text.hpp"

namespace kestrin_gui {
namespace {

constexpr std::string_view program_name = "kestrin";
constexpr std::string_view about_text = "Level II market depth viewer";

// Decimal integers only. CLI11's own conversions are not used for numbers: they take "-1" for
// an unsigned value (wrapping it), read "0x10" as hexadecimal and saturate on overflow. Here an
// optional "+" (or "-" for signed types) is followed by one or more ASCII digits, nothing else,
// and the value must fit the type.
template <std::integral T>
std::optional<T> parse_decimal(std::string_view text) {
    std::string_view number = text;
    bool plus = false;
    if (!number.empty() && number.front() == '+') {
        number.remove_prefix(1);
        plus = true;
    }
    std::string_view digits = number;
    if (std::is_signed_v<T> && !plus && !digits.empty() && digits.front() == '-') digits.remove_prefix(1);
    if (digits.empty() || !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
        return std::nullopt;
    }
    T value{};
    const auto [end, ec] = std::from_chars(number.data(), number.data() + number.size(), value, 10);
    if (ec != std::errc{} || end != number.data() + number.size()) return std::nullopt;
    return value;
}

// One option that takes a value. CLI11 stores the raw text; conversion is ours.
struct ValueOption {
    std::string_view name;        // long form, "--client-id"
    std::string_view value_name;  // "CLIENT_ID"
    std::string help;
    std::optional<std::string> default_text;  // shown in the help; none for optional fields
    std::string raw;
    CLI::Option* option = nullptr;

    bool given() const { return option != nullptr && option->count() > 0; }
};

struct FlagOption {
    std::string_view name;
    std::string help;
    bool value = false;
};

// Declaration order of the value options; it is also their order in the help text (the flags
// sit between depth and remote, and between api_key and quic_url).
enum Opt : std::size_t {
    opt_host,
    opt_port,
    opt_client_id,
    opt_ibkr_rows,
    opt_depth,
    opt_remote,
    opt_api_key,
    opt_quic_url,
    opt_protocol,
    opt_tunnel_quic_url,
    opt_tunnel_ibkr_host,
    opt_log_level,
    opt_log_file,
    opt_count
};
enum Flag : std::size_t { flag_luld_enabled, flag_chart, flag_direct, flag_count };

std::array<ValueOption, opt_count> value_options() {
    const Args d = Args::defaults();
    return {{
        {"--host", "HOST", "IBKR host (only needed for direct/quic-tunnel modes)", std::nullopt, {}, nullptr},
        {"--port", "PORT", "IBKR port (only needed for direct/quic-tunnel modes)", std::nullopt, {}, nullptr},
        {"--client-id", "CLIENT_ID", "IBKR client ID", std::to_string(d.client_id), {}, nullptr},
        {"--ibkr-rows",
         "IBKR_ROWS",
         "Number of depth rows to request from IBKR",
         std::to_string(d.ibkr_rows),
         {},
         nullptr},
        {"--depth",
         "DEPTH",
         "Initial display depth (runtime-adjustable with +/- keys)",
         std::to_string(d.depth),
         {},
         nullptr},
        {"--remote", "REMOTE", "Remote WebSocket URL for L2 relay", d.remote, {}, nullptr},
        {"--api-key",
         "API_KEY",
         "API key for brantle-api WebSocket endpoints (LULD and remote L2) Can also embed in the URL as ?api_key=<key>",
         std::nullopt,
         {},
         nullptr},
        {"--quic-url", "QUIC_URL", "QUIC URL for L2 relay (quic://host:port)", d.quic_url, {}, nullptr},
        {"--protocol",
         "PROTOCOL",
         R"(Transport protocol: "ws" (WebSocket), "quic", "quic-tunnel", or "direct" (IBKR))",
         d.protocol,
         {},
         nullptr},
        {"--tunnel-quic-url",
         "TUNNEL_QUIC_URL",
         "QUIC URL for tunnel transport (quic://host:port) \u2014 used only with --protocol quic-tunnel",
         d.tunnel_quic_url,
         {},
         nullptr},
        {"--tunnel-ibkr-host",
         "TUNNEL_IBKR_HOST",
         "Backend IBKR host for tunnel (e.g. ib-gateway.example.com:4001) \u2014 required for --protocol quic-tunnel",
         std::nullopt,
         {},
         nullptr},
        {"--log-level", "LOG_LEVEL", "Log level (trace, debug, info, warn, error)", d.log_level, {}, nullptr},
        {"--log-file", "LOG_FILE", "Log file path", d.log_file, {}, nullptr},
    }};
}

std::array<FlagOption, flag_count> flag_options() {
    return {{
        {"--luld-enabled", "Enable LULD price band display on startup", false},
        {"--chart", "Enable price chart on startup", false},
        {"--direct",
         "Connect directly to IBKR TWS/Gateway instead of via the brantle-api relay. Use this when the relay is "
         "unavailable",
         false},
    }};
}

template <typename Options>
bool declares(const Options& options, std::string_view name) {
    return std::any_of(options.begin(), options.end(), [&](const auto& o) { return o.name == name; });
}

// Settled before CLI11 sees the arguments: "--name=" (an empty value, which CLI11 treats as
// missing and then takes the next argument) becomes "--name" ""; "--flag=value" is refused (a
// flag takes no value; CLI11 would read "=true" as true); so is an argument that is not UTF-8
// text, which every value of the command line must be.
struct Prepared {
    std::vector<std::string> args;  // without the program's path
    std::optional<std::string> error;
};

Prepared prepare(const std::vector<std::string>& argv, const std::array<ValueOption, opt_count>& options,
                 const std::array<FlagOption, flag_count>& flags) {
    Prepared out;
    bool options_ended = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& arg = argv[i];
        if (!out.error && !kestrin::text::is_valid_utf8(arg)) {
            out.error = fmt::format("argument {} is not valid UTF-8", i);
        }
        if (options_ended || !arg.starts_with("--")) {
            out.args.push_back(arg);
            continue;
        }
        if (arg == "--") {
            options_ended = true;
            out.args.push_back(arg);
            continue;
        }
        const auto eq = arg.find('=');
        const std::string_view name = std::string_view(arg).substr(0, eq);
        if (eq != std::string::npos && declares(flags, name) && !out.error) {
            out.error = fmt::format("unexpected value for the flag {}", name);
        }
        if (eq == arg.size() - 1 && declares(options, name)) {
            out.args.emplace_back(name);
            out.args.emplace_back();
            continue;
        }
        out.args.push_back(arg);
    }
    return out;
}

template <std::integral T>
std::optional<std::string> convert(const ValueOption& option, T& target) {
    const auto value = parse_decimal<T>(option.raw);
    if (!value) {
        return fmt::format("invalid value for '{} <{}>': not a decimal integer from {} to {}", option.name,
                           option.value_name, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    }
    target = *value;
    return std::nullopt;
}

std::string_view parse_error_kind(const CLI::ParseError& error) {
    switch (static_cast<CLI::ExitCodes>(error.get_exit_code())) {
        case CLI::ExitCodes::ExtrasError: return "unexpected arguments";
        case CLI::ExitCodes::ArgumentMismatch: return "wrong number of values for an option";
        case CLI::ExitCodes::ConversionError: return "a value cannot be converted";
        case CLI::ExitCodes::ValidationError: return "a value is not valid";
        case CLI::ExitCodes::RequiredError: return "a required argument is missing";
        case CLI::ExitCodes::OptionNotFound: return "unknown option";
        default: return "the command line cannot be parsed";
    }
}

// The parser's own messages quote the arguments they trip over, and the value of a mistyped
// option ("--apikey KEY") may be the API key. Only the kind of error and the option names typed
// ("--name", the part of "--name=value" before "=", "-x") are kept.
std::string parse_error_text(const CLI::ParseError& error, const std::vector<std::string>& args) {
    std::string names;
    bool options_ended = false;
    for (const std::string& arg : args) {
        if (arg == "--") options_ended = true;
        if (options_ended) continue;
        const bool long_name = arg.starts_with("--") && arg.size() > 2;
        const bool short_name = arg.size() == 2 && arg[0] == '-' && arg[1] != '-';
        if (!long_name && !short_name) continue;
        if (!names.empty()) names += ' ';
        names += std::string_view(arg).substr(0, arg.find('='));
    }
    return fmt::format("{} (options given: {})", parse_error_kind(error), names.empty() ? std::string("none") : names);
}

}  // namespace

ParsedArgs parse_args(const std::vector<std::string>& argv) {
    auto options = value_options();
    auto flags = flag_options();
    std::string symbol;

    CLI::App app{std::string(about_text), std::string(program_name)};
    app.set_version_flag("-V,--version", fmt::format("{} {}", program_name, version_text()));
    CLI::Option* symbol_option =
        app.add_option("symbol", symbol, "Stock symbol (e.g. ABAT). Optional for GUI \u2014 prompts if omitted")
            ->type_name("SYMBOL");

    const auto add_value = [&](ValueOption& o) {
        o.option = app.add_option(std::string(o.name), o.raw, o.help)
                       ->type_name(std::string(o.value_name))
                       ->multi_option_policy(CLI::MultiOptionPolicy::Throw);
        if (o.default_text) o.option->default_str(*o.default_text);
    };
    const auto add_flag = [&](FlagOption& f) {
        app.add_flag(std::string(f.name), f.value, f.help)->multi_option_policy(CLI::MultiOptionPolicy::Throw);
    };
    // Declaration order is help order.
    for (std::size_t i = opt_host; i <= opt_depth; ++i) add_value(options[i]);
    add_flag(flags[flag_luld_enabled]);
    add_flag(flags[flag_chart]);
    add_value(options[opt_remote]);
    add_value(options[opt_api_key]);
    add_flag(flags[flag_direct]);
    for (std::size_t i = opt_quic_url; i < opt_count; ++i) add_value(options[i]);

    Prepared prepared = prepare(argv, options, flags);
    // CLI11 takes the arguments in reverse order.
    std::vector<std::string> reversed(prepared.args.rbegin(), prepared.args.rend());
    try {
        app.parse(reversed);
    } catch (const CLI::CallForHelp&) {
        return ExitRequest{app.help(), 0};
    } catch (const CLI::CallForVersion& e) {
        return ExitRequest{std::string(e.what()) + "\n", 0};
    } catch (const CLI::ParseError& e) {
        return ArgsError{parse_error_text(e, prepared.args)};
    }
    if (prepared.error) return ArgsError{*prepared.error};

    Args args;
    if (symbol_option->count() > 0) args.symbol = symbol;
    if (options[opt_host].given()) args.host = options[opt_host].raw;
    if (options[opt_port].given()) {
        std::uint16_t port = 0;
        if (auto error = convert(options[opt_port], port)) return ArgsError{*error};
        args.port = port;
    }
    if (options[opt_client_id].given()) {
        if (auto error = convert(options[opt_client_id], args.client_id)) return ArgsError{*error};
    }
    if (options[opt_ibkr_rows].given()) {
        if (auto error = convert(options[opt_ibkr_rows], args.ibkr_rows)) return ArgsError{*error};
    }
    if (options[opt_depth].given()) {
        if (auto error = convert(options[opt_depth], args.depth)) return ArgsError{*error};
    }
    args.luld_enabled = flags[flag_luld_enabled].value;
    args.chart = flags[flag_chart].value;
    args.direct = flags[flag_direct].value;
    if (options[opt_remote].given()) args.remote = options[opt_remote].raw;
    if (options[opt_api_key].given()) args.api_key = options[opt_api_key].raw;
    if (options[opt_quic_url].given()) args.quic_url = options[opt_quic_url].raw;
    if (options[opt_protocol].given()) args.protocol = options[opt_protocol].raw;
    if (options[opt_tunnel_quic_url].given()) args.tunnel_quic_url = options[opt_tunnel_quic_url].raw;
    if (options[opt_tunnel_ibkr_host].given()) args.tunnel_ibkr_host = options[opt_tunnel_ibkr_host].raw;
    if (options[opt_log_level].given()) args.log_level = options[opt_log_level].raw;
    if (options[opt_log_file].given()) args.log_file = options[opt_log_file].raw;
    return args;
}

ParsedArgs parse_args(int argc, const char* const* argv) {
    std::vector<std::string> all;
    all.reserve(argc > 0 ? static_cast<std::size_t>(argc) : 0U);
    for (int i = 0; i < argc; ++i) all.emplace_back(argv[i] != nullptr ? argv[i] : "");
    return parse_args(all);
}

std::string describe_args_error(const ArgsError& error, const std::vector<std::string>& argv) {
    // The parse failed, so the key is found by hand: the argument after "--api-key", or the text
    // after "--api-key=". A key left inside a URL is cut off by redact's URL rule.
    std::string text = kestrin::text::url_without_api_key(error.message);
    constexpr std::string_view option = "--api-key";
    for (std::size_t i = 1; i < argv.size(); ++i) {
        std::string_view key;
        if (argv[i] == option && i + 1 < argv.size()) {
            key = argv[i + 1];
        } else if (argv[i].starts_with(option) && argv[i].size() > option.size() && argv[i][option.size()] == '=') {
            key = std::string_view(argv[i]).substr(option.size() + 1);
        }
        if (!key.empty()) text = kestrin::text::redact(text, key);
    }
    return kestrin::text::escape_for_log(text);
}

}  // namespace kestrin_gui
