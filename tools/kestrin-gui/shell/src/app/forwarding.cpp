// Starting and stopping the forwarding tasks of a session.
#include "app/forwarding.hpp"

#include <chrono>
#include <utility>

#include "app/events.hpp"
#include "app/payloads.hpp"
#include "app/session.hpp"
#include "app/task_support.hpp"
#include "app/window_title.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/mutex.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {

namespace log = kestrin::log;
using TaskCell = rt::Cell<std::optional<rt::TaskHandle>>;
using SenderCell = rt::Cell<std::optional<rt::ShutdownSender>>;

namespace {

// Puts a new task's handle in its cell. A handle still there would belong to a task that no stop
// reached; it is aborted and awaited rather than left running past its session.
rt::awaitable<void> install(TaskCell& cell, rt::TaskHandle handle) {
    std::optional<rt::TaskHandle> old;
    {
        auto guard = co_await cell.lock();
        old = std::exchange(*guard, std::move(handle));
    }
    if (old) {
        old->abort();
        co_await old->join();
    }
}

// Takes the handle out of its cell, aborts the task and awaits its end; the cell stays locked
// until the task has ended. No task locks a handle cell, so the wait cannot block on itself.
rt::awaitable<void> end_task(TaskCell& cell) {
    auto guard = co_await cell.lock();
    std::optional<rt::TaskHandle> handle = std::exchange(*guard, std::nullopt);
    if (handle) {
        handle->abort();
        co_await handle->join();
    }
}

// Takes the handle out of its cell and lets its task, told to stop, end by itself within `grace`
// (detail::end_within); the cell stays locked until the task has ended.
rt::awaitable<void> let_task_end(TaskCell& cell, std::chrono::steady_clock::duration grace) {
    auto guard = co_await cell.lock();
    std::optional<rt::TaskHandle> handle = std::exchange(*guard, std::nullopt);
    if (handle) co_await detail::end_within(*handle, grace);
}

// Takes the sender out of its cell, raises the signal and drops the sender.
rt::awaitable<void> raise_and_drop(SenderCell& cell) {
    auto guard = co_await cell.lock();
    std::optional<rt::ShutdownSender> sender = std::exchange(*guard, std::nullopt);
    if (sender) sender->send(true);
}

}  // namespace

rt::awaitable<kestrin::Status> start_forwarding(std::string symbol, std::string protocol, AppPtr app, StatePtr state,
                                                rt::ShutdownReceiver shutdown, kestrin::feed::FeedReceivers channels,
                                                std::string api_key, rt::Executor tasks) {
    co_await write_cell(state->connected, true);
    const std::int32_t rows = co_await read_cell(state->ibkr_rows);
    (void)emit_connection_status(*app, ConnectionStatusPayload{true, symbol, rows, protocol});

    if (auto window = app->window("main")) window->set_title(session_window_title(symbol));

    // Each task runs before its handle lands in its cell.
    const rt::Executor ex = tasks ? std::move(tasks) : app->executor();
    rt::TaskHandle task =
        rt::spawn(ex, forward_depth(app, state, std::move(channels.depth), shutdown), "forward_depth");
    co_await install(state->depth_task, std::move(task));
    task = rt::spawn(ex, forward_trades(app, std::move(channels.trades), shutdown), "forward_trades");
    co_await install(state->trade_task, std::move(task));
    task = rt::spawn(ex, forward_volume(state, std::move(channels.volume), shutdown), "forward_volume");
    co_await install(state->volume_task, std::move(task));
    task =
        rt::spawn(ex, forward_company_info(app, state, std::move(channels.company), shutdown), "forward_company_info");
    co_await install(state->company_task, std::move(task));
    task = rt::spawn(ex, forward_depth_status(app, std::move(channels.status), shutdown, std::move(api_key)),
                     "forward_depth_status");
    co_await install(state->status_task, std::move(task));

    auto [luld_tx, luld_rx] = rt::shutdown_signal(ex);
    {
        std::optional<rt::ShutdownSender> old;
        {
            auto guard = co_await state->luld_shutdown_tx.lock();
            old = std::exchange(*guard, std::move(luld_tx));
        }
        if (old) old->send(true);  // a band task left over from an unstopped session ends
    }
    task =
        rt::spawn(ex, forward_luld(app, state, symbol, std::move(channels.luld), std::move(luld_rx)), "forward_luld");
    co_await install(state->luld_task, std::move(task));
    co_return kestrin::Ok{};
}

rt::awaitable<void> stop_feed(StatePtr state) {
    // Raised before the aborts: tasks waiting on the signal end by themselves.
    co_await raise_and_drop(state->shutdown_tx);
    co_await end_task(state->depth_task);
    co_await end_task(state->trade_task);
    co_await end_task(state->volume_task);
    co_await end_task(state->company_task);
    // The status task answers its stop at once too; when the relay client's notice of its link
    // stands in the bar, it puts the relay's last text back on its way out, since nothing
    // reconnects any more. Aborted, it would leave the notice standing until the next session.
    co_await let_task_end(state->status_task, std::chrono::seconds(1));
    co_await raise_and_drop(state->luld_shutdown_tx);
    // The band task answers its stop at once, putting the band light out (and with it the band
    // row) as it goes; aborted, it would leave the page showing the old symbol's band.
    co_await let_task_end(state->luld_task, std::chrono::seconds(1));
    // The transport's tasks saw the signal too; their channels' receivers are gone by now.
    co_await end_feed_tasks(state);
    co_await write_cell(state->luld_connected, false);
    log::info(log_target, "LULD WS disconnected");
    co_await write_cell(state->connected, false);
    co_await write_cell(state->total_volume, 0.0);
    co_await write_cell(state->vwap, 0.0);
}

rt::awaitable<void> stop_session(StatePtr state) {
    auto serialised = co_await state->connect_lock.lock();
    co_await stop_feed(std::move(state));
}

}  // namespace kestrin_gui
