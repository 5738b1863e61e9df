// The whole start-up of the program, from logging to the window loop.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "app/state.hpp"
#include "context/context.hpp"
#include "startup/logging.hpp"
#include "startup/settings.hpp"
#include "startup/startup.hpp"

namespace kestrin_gui {

namespace {

// Commands from the page. None is served yet: each is answered with the shell's own text for
// a command it does not know, so no promise of the page is left hanging.
void invoke_handler(std::shared_ptr<webshell::AppHandle> /*app*/, webshell::Invocation call) {
    call.reply(kestrin::make_error("Command " + call.command + " not found"));
}

}  // namespace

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

    // 6 to 8. The shell takes over: the setup hook (owning the options), the invoke handler,
    // the application context built on the 8 MiB start-up thread, then the window loop.
    // The auto-connect at start arrives with the session start.
    return launch(
        std::move(options),
        [](StartupOptions o, std::shared_ptr<webshell::AppHandle> app) {
            return setup(std::move(o), app, AutoConnect{});
        },
        invoke_handler);
}

}  // namespace kestrin_gui
