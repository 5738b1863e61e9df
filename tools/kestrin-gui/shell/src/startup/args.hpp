// The program's command line: one optional symbol and sixteen options.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "startup/version.hpp"

namespace kestrin_gui {

// The parsed command line. The member initialisers are the built-in defaults, so `Args{}` and
// `Args::defaults()` are the same record. host, port, client_id, chart, direct, tunnel_ibkr_host,
// log_level and log_file are parsed (a value given must still convert) and not used.
struct Args {
    std::optional<std::string> symbol;  // as typed; trimming is the setup hook's
    std::optional<std::string> host;
    std::optional<std::uint16_t> port;
    std::int32_t client_id = 1100;
    std::int32_t ibkr_rows = 10;
    std::uint64_t depth = 10;
    bool luld_enabled = false;
    bool chart = false;
    std::string remote = default_remote_url();
    std::optional<std::string> api_key;
    bool direct = false;
    std::string quic_url = default_quic_url();
    std::string protocol = "quic";
    std::string tunnel_quic_url = default_quic_url();
    std::optional<std::string> tunnel_ibkr_host;
    std::string log_level = "info";
    std::string log_file = "/tmp/kestrin-tui.log";

    // The built-in defaults: what an empty command line gives.
    static Args defaults() { return Args{}; }

    bool operator==(const Args&) const = default;
};

// --help or --version: `text` goes to standard output as it is, then the process ends with
// `status` (0).
struct ExitRequest {
    std::string text;
    int status = 0;
};

// Any other parse error: its kind and the option names involved, never a value (a mistyped
// option may carry the API key). It still goes through `describe_args_error` before it is logged.
struct ArgsError {
    std::string message;
};

using ParsedArgs = std::variant<Args, ExitRequest, ArgsError>;

// Parses the process's arguments; argv[0] is the program's path and is skipped. Nothing is
// printed: help and version come back as an ExitRequest.
ParsedArgs parse_args(const std::vector<std::string>& argv);
ParsedArgs parse_args(int argc, const char* const* argv);

// The parse error as it may be logged: every API key given on the command line (as a value of
// --api-key, or as the api_key parameter of a URL) is removed, and control characters escaped.
std::string describe_args_error(const ArgsError& error, const std::vector<std::string>& argv);

}  // namespace kestrin_gui
