/*
 * Builds the options the application starts with from the command line and the saved settings.
 * prepare_startup parses argv first and returns a help or version exit before `load` runs. Any
 * other parse error is logged and leaves default Args. Then `load` is called once, its record is
 * merged by merge_startup, and the start line is logged.
 */
#include "startup/startup.hpp"

#include <utility>

#include "kestrin/log.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {

namespace log = kestrin::log;

StartupOptions merge_startup(const Args& args, const SavedSettings& saved) {
    StartupOptions options;
    options.settings.remote = saved.remote.value_or(args.remote);
    // api_key is optional on both sides, so the file's key wins only when it holds one; otherwise
    // the command line's key is used, which may also be absent.
    options.settings.api_key = saved.api_key ? saved.api_key : args.api_key;
    options.settings.protocol = saved.protocol.value_or(args.protocol);
    options.settings.quic_url = saved.quic_url.value_or(args.quic_url);
    options.settings.tunnel_quic_url = saved.tunnel_quic_url.value_or(args.tunnel_quic_url);
    options.settings.tunnel_ibkr_host = saved.tunnel_ibkr_host.value_or(std::string());
    options.depth = saved.depth.value_or(args.depth);
    options.symbol = args.symbol;
    options.ibkr_rows = args.ibkr_rows;
    options.luld_enabled = args.luld_enabled;
    return options;
}

std::variant<StartupOptions, ExitRequest> prepare_startup(const std::vector<std::string>& argv,
                                                          const std::function<SavedSettings()>& load) {
    ParsedArgs parsed = parse_args(argv);
    if (auto* exit = std::get_if<ExitRequest>(&parsed)) return std::move(*exit);
    Args args;
    if (auto* error = std::get_if<ArgsError>(&parsed)) {
        log::warn(log_target, "Ignoring the command line, starting with the built-in defaults: {}",
                  describe_args_error(*error, argv));
    } else {
        args = std::get<Args>(std::move(parsed));
    }
    StartupOptions options = merge_startup(args, load());
    log::info(log_target, "Starting Kestrin GUI ({})", shell_name);
    return options;
}

}  // namespace kestrin_gui
