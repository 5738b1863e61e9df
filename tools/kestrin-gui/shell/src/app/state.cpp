#include "app/state.hpp"

#include <utility>

#include "app/symbol.hpp"
#include "kestrin/runtime/task.hpp"

namespace kestrin_gui {

AppState::AppState(rt::Executor ex, const StartupOptions& options, AppServices services_)
    : services(std::move(services_)),
      book(ex, kestrin::book::OrderBook::create("")),
      stats(ex, kestrin::stats::RollingWindows::create()),
      symbol(ex, std::nullopt),
      connected(ex, false),
      company_info(ex, std::nullopt),
      ibkr_rows(ex, options.ibkr_rows),
      depth(ex, options.depth),
      shutdown_tx(ex, std::nullopt),
      feed_tasks(ex),
      depth_task(ex, std::nullopt),
      trade_task(ex, std::nullopt),
      volume_task(ex, std::nullopt),
      company_task(ex, std::nullopt),
      status_task(ex, std::nullopt),
      total_volume(ex, 0.0),
      vwap(ex, 0.0),
      stats_visible(ex, true),
      always_on_top(ex, false),
      luld_enabled(ex, options.luld_enabled),
      luld_connected(ex, false),
      luld_shutdown_tx(ex, std::nullopt),
      luld_task(ex, std::nullopt),
      connect_lock(ex),
      settings(ex, options.settings) {}

std::shared_ptr<AppState> AppState::create(rt::Executor ex, const StartupOptions& options, AppServices services) {
    return std::make_shared<AppState>(std::move(ex), options, std::move(services));
}

namespace {

// Owns its copy of the task function for the task's whole run: a lambda coroutine reads its
// captures through the closure, which must outlive the hook that started it.
rt::awaitable<void> run_auto_connect(AutoConnect task, AppPtr app, StatePtr state, std::string symbol) {
    co_await task(std::move(app), std::move(state), std::move(symbol));
}

}  // namespace

kestrin::Status setup(StartupOptions options, const AppPtr& app, const AutoConnect& auto_connect,
                      AppServices services) {
    auto state = AppState::create(app->executor(), options, std::move(services));
    app->manage<AppState>(state);  // registered before anything can look for it

    if (options.symbol) {
        std::string symbol = normalize_symbol(*options.symbol);
        if (!symbol.empty() && auto_connect) {
            // Detached: nothing waits for the task or aborts it; it logs its own failure.
            (void)rt::spawn(app->executor(), run_auto_connect(auto_connect, app, state, std::move(symbol)),
                            "auto_connect");
        }
    }
    return kestrin::Ok{};
}

webshell::SetupHook make_setup_hook(StartupOptions options, AutoConnect auto_connect, AppServices services) {
    return [options = std::move(options), auto_connect = std::move(auto_connect), services = std::move(services)](
               std::shared_ptr<webshell::AppHandle> app) { return setup(options, app, auto_connect, services); };
}

}  // namespace kestrin_gui
