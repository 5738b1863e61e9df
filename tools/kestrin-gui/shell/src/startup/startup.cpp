#include "startup/startup.hpp"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "kestrin/log.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {

namespace log = kestrin::log;

StartupOptions merge_startup(const Args& args, const SavedSettings& saved) {
    StartupOptions options;
    options.settings.remote = saved.remote.value_or(args.remote);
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
        log::warn(log::target::gui, "Ignoring the command line, starting with the built-in defaults: {}",
                  describe_args_error(*error, argv));
    } else {
        args = std::get<Args>(std::move(parsed));
    }
    StartupOptions options = merge_startup(args, load());
    log::info(log::target::gui, "Starting Kestrin GUI ({})", shell_name);
    return options;
}

int run(int argc, char** argv) {
    // 1. Logging, before anything else.
    if (auto installed = install_logging(); !installed) {
        std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
        return EXIT_FAILURE;
    }

    // 2 to 5. Command line, settings file, merge, start line.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    auto start = prepare_startup(arguments, [] { return load_settings(); });
    if (auto* exit = std::get_if<ExitRequest>(&start)) {
        std::fwrite(exit->text.data(), 1, exit->text.size(), stdout);
        std::fflush(stdout);
        return exit->status;
    }
    StartupOptions options = std::get<StartupOptions>(std::move(start));

    // ---- 6 to 8. The web-view shell takes over from here: it gets the setup hook (which owns
    // `options`) and the invoke handler, the application context built on the 8 MiB start-up
    // thread, and the main thread for its event loop. ----
    static_cast<void>(options);
    return EXIT_SUCCESS;
}

}  // namespace kestrin_gui
