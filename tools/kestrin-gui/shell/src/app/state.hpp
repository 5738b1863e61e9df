// The application state: one record of independently locked cells, shared by the commands, the
// session start and stop and the forwarding tasks.
//
// Locking rule: code that holds one cell never waits for another, and emits events with no cell
// held. Two exceptions: `get_state` takes its seven cells in a fixed order (symbol, connected,
// depth, ibkr_rows, company_info, stats_visible, always_on_top) and releases them together, and
// the session start holds `connect_lock` for its whole run while it takes cells one at a time.
// Nothing but the session start (and a disconnect, which is serialised with session starts)
// takes `connect_lock`.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "kestrin/book.hpp"
#include "kestrin/feed.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/mutex.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/stats.hpp"
#include "options.hpp"
#include "webshell/app_handle.hpp"

namespace kestrin_gui {

namespace rt = kestrin::rt;

class FeedLauncher;
class SettingsService;

// What the state reaches beyond itself: the transports' launcher (session start) and the
// settings file (settings commands). Either may be null where a caller needs neither.
struct AppServices {
    std::shared_ptr<FeedLauncher> launcher;
    std::shared_ptr<SettingsService> settings;
};

struct AppState {
    AppState(rt::Executor ex, const StartupOptions& options, AppServices services = {});
    AppState(const AppState&) = delete;
    AppState& operator=(const AppState&) = delete;

    // Builds the state the setup hook registers: an empty book for no symbol, fresh windows,
    // the start-up depth (no lower bound applied), rows, band switch and settings; statistics
    // shown, not on top, nothing connected, no session.
    static std::shared_ptr<AppState> create(rt::Executor ex, const StartupOptions& options, AppServices services = {});

    const AppServices services;

    rt::Cell<kestrin::book::OrderBook> book;         // written only by the session's depth task
    rt::Cell<kestrin::stats::RollingWindows> stats;  // advanced only by the session's depth task
    rt::Cell<std::optional<std::string>> symbol;     // upper case; kept when a session stops
    rt::Cell<bool> connected;
    rt::Cell<std::optional<kestrin::feed::CompanyInfo>> company_info;
    rt::Cell<std::int32_t> ibkr_rows;  // reported to the page only
    rt::Cell<std::uint64_t> depth;     // levels shown per side
    rt::Cell<std::optional<rt::ShutdownSender>> shutdown_tx;
    rt::Cell<std::vector<rt::TaskHandle>> feed_tasks;  // the transport's tasks of the session
    rt::Cell<std::optional<rt::TaskHandle>> depth_task;
    rt::Cell<std::optional<rt::TaskHandle>> trade_task;
    rt::Cell<std::optional<rt::TaskHandle>> volume_task;
    rt::Cell<std::optional<rt::TaskHandle>> company_task;
    rt::Cell<std::optional<rt::TaskHandle>> status_task;
    rt::Cell<double> total_volume;  // last positive value of the session; 0.0 after a stop
    rt::Cell<double> vwap;          // likewise
    rt::Cell<bool> stats_visible;
    rt::Cell<bool> always_on_top;
    rt::Cell<bool> luld_enabled;
    rt::Cell<bool> luld_connected;
    rt::Cell<std::optional<rt::ShutdownSender>> luld_shutdown_tx;  // the band task's own stop
    rt::Cell<std::optional<rt::TaskHandle>> luld_task;
    rt::AsyncMutex connect_lock;
    rt::Cell<ConnectionSettings> settings;
    // Set when the depth changed and the next depth tick must emit; no lock.
    std::atomic<bool> depth_dirty{false};
};

using AppPtr = std::shared_ptr<webshell::AppHandle>;
using StatePtr = std::shared_ptr<AppState>;

// A copy of a cell's value, the cell held only for the copy.
template <typename T>
rt::awaitable<T> read_cell(rt::Cell<T>& cell) {
    auto guard = co_await cell.lock();
    T value = *guard;
    co_return value;
}

// Stores a value into a cell, the cell held only for the store.
template <typename T>
rt::awaitable<void> write_cell(rt::Cell<T>& cell, T value) {
    auto guard = co_await cell.lock();
    *guard = std::move(value);
}

// The task the setup hook starts for a start-up symbol (already trimmed and upper-cased). The
// session start provides it; without one, nothing is started.
using AutoConnect = std::function<rt::awaitable<void>(AppPtr, StatePtr, std::string)>;

// The setup hook's work: builds the state, registers it with the shell as managed state, and,
// when the command line named a symbol that is not empty once trimmed, spawns `auto_connect`
// for it on the shell's runtime (detached). Always succeeds.
kestrin::Status setup(StartupOptions options, const AppPtr& app, const AutoConnect& auto_connect,
                      AppServices services = {});

// `setup` bound to its options, in the form the shell takes.
webshell::SetupHook make_setup_hook(StartupOptions options, AutoConnect auto_connect, AppServices services = {});

}  // namespace kestrin_gui
