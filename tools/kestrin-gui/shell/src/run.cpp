#include "run.hpp"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/commands.hpp"
#include "app/session.hpp"
#include "app/settings_service.hpp"
#include "app/state.hpp"
#include "context/launch.hpp"
#include "session/transports.hpp"
#include "startup/logging.hpp"
#include "startup/settings.hpp"
#include "startup/startup.hpp"

namespace kestrin_gui {

int run(int argc, char** argv) {
    // Logging first, so that everything after it can log.
    if (auto installed = install_logging(); !installed) {
        std::fprintf(stderr, "Unable to install global subscriber: %s\n", installed.error().c_str());
        return EXIT_FAILURE;
    }

    // The command line and the settings file, merged into the options the application starts with.
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) arguments.emplace_back(argv[i] != nullptr ? argv[i] : "");
    auto start = prepare_startup(arguments, [] { return load_settings(); });
    if (auto* exit = std::get_if<ExitRequest>(&start)) {
        std::fwrite(exit->text.data(), 1, exit->text.size(), stdout);
        std::fflush(stdout);
        return exit->status;
    }
    StartupOptions options = std::get<StartupOptions>(std::move(start));

    // The shell takes over the main thread: the setup hook (owning the options; it starts the
    // session for a symbol given on the command line), the invoke handler, the application context
    // built on the 8 MiB start-up thread, then the window loop.
    auto settings = std::make_shared<SettingsService>(make_file_settings_store());
    return launch(
        std::move(options),
        [settings](StartupOptions o, std::shared_ptr<webshell::AppHandle> app) {
            AppServices services{make_transport_launcher(app->executor()), settings};
            return setup(std::move(o), app, auto_connect, std::move(services));
        },
        invoke_handler);
}

}  // namespace kestrin_gui
