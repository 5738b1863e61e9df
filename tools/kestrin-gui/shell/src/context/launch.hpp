// The start-up steps that build the application context on a thread of its own and run the shell.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>

#include "context/context.hpp"
#include "context/page_assets.hpp"
#include "kestrin/result.hpp"
#include "options.hpp"
#include "webshell/app_handle.hpp"
#include "webshell/context.hpp"

namespace kestrin_gui {

inline constexpr std::size_t context_thread_stack = 8 * 1024 * 1024;

// Runs `body` on a new thread named "ctx-create" with a stack of `stack` bytes, waits for it
// and returns the context. The error is the text start-up writes to standard error:
//   "unable to create thread with 8MiB stack: <system error>"
//   "the generated webshell `Context` panicked during creation" (the body threw)
kestrin::Result<webshell::ApplicationContext> build_context_on_startup_thread(
    PageAssets assets, std::function<webshell::ApplicationContext(PageAssets)> body = context_thread_main,
    std::size_t stack = context_thread_stack);

// The application's setup: gets the start-up options and the shell's application handle.
using AppSetup = std::function<kestrin::Status(StartupOptions, std::shared_ptr<webshell::AppHandle>)>;

// The last steps of start-up, on the main thread: registers the setup hook (owning `options`)
// and the invoke handler with the shell's builder, builds the context on the start-up thread,
// builds the shell and runs its window loop. Returns the exit status once the window loop has
// ended and the runtime has stopped; 101 after a fatal error, whose text went to stderr.
int launch(StartupOptions options, AppSetup setup, webshell::InvokeHandler invoke_handler);
// The same with a hook that already owns what it needs.
int launch(webshell::SetupHook setup, webshell::InvokeHandler invoke_handler);

}  // namespace kestrin_gui
