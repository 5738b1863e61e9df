// Building and running the shell. Everything here is called on the main thread, which the shell
// keeps for its window loop; the application's asynchronous work runs on the shell's runtime.
//
//   auto app = webshell::Builder().setup(hook).invoke_handler(handler).build(std::move(context));
//   if (!app.ok()) { ... app.error() ... }
//   return app.value()->run();
#pragma once

#include <memory>
#include <string_view>

#include "kestrin/result.hpp"
#include "webshell/app_handle.hpp"
#include "webshell/context.hpp"

namespace webshell {

// The shell's name as it appears in start-up texts.
inline constexpr std::string_view shell_name = "webshell";

class Application {
public:
    virtual ~Application() = default;

    // Runs the window loop until the last window has closed, then stops and joins the
    // asynchronous runtime (its unfinished tasks are dropped). Returns the exit status (0).
    virtual int run() = 0;

    virtual std::shared_ptr<AppHandle> handle() = 0;
};

class Builder {
public:
    // Called once, on the main thread, during build(): after the runtime and the windows
    // exist and before any page loads. A failure fails build().
    Builder& setup(SetupHook hook);
    // Gets every page command that is not one of the shell's own.
    Builder& invoke_handler(InvokeHandler handler);

    // Starts the windowing system, the runtime and the windows of the context, and calls the
    // setup hook. Fails when the windowing system cannot start (no display), the context is not
    // usable (no asset provider, a window URL outside the assets), or the setup hook fails.
    kestrin::Result<std::unique_ptr<Application>> build(ApplicationContext context);

private:
    SetupHook setup_;
    InvokeHandler invoke_handler_;
};

}  // namespace webshell
