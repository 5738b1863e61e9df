/*
 * Implements the page's commands as coroutines on the runtime and the handler that routes each
 * shell invocation to one. invoke_handler checks the name against a fixed list and spawns serve as
 * a task; serve calls run_command, which decodes the arguments with KESTRIN_ARG, awaits the
 * matching commands:: coroutine and turns its Status or payload into a JSON text or an error for
 * call.reply. The commands share the AppState cells through read_cell, write_cell or lock.
 * connect, save_settings and set_luld_enabled go on to start_feed, and disconnect goes on to
 * stop_session. Window operations pass through window_op, which turns the shell's done callback
 * into an awaitable.
 */
#include "app/commands.hpp"

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <utility>

#include <boost/asio/async_result.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/events.hpp"
#include "app/forwarding.hpp"
#include "app/session.hpp"
#include "app/settings_service.hpp"
#include "app/symbol.hpp"
#include "app/window_title.hpp"
#include "kestrin/json.hpp"
#include "kestrin/runtime/task.hpp"
#include "webshell/command_args.hpp"

namespace kestrin_gui {

namespace asio = boost::asio;

namespace {

// Clamps only from below: a depth of 3 becomes 10, and 50 stays 50. No upper bound is applied
// here.
std::uint64_t at_least_min_depth(std::uint64_t depth) { return std::max(depth, commands::min_depth); }

// Runs a window operation on the GUI thread and awaits its outcome.
rt::awaitable<kestrin::Status> window_op(std::shared_ptr<webshell::Window> window,
                                         std::function<void(webshell::Window&, webshell::Done)> op) {
    // async_initiate hands the awaiting coroutine's completion handler to the lambda, which starts
    // the shell operation at once. The coroutine stays suspended until the handler is invoked.
    return asio::async_initiate<const asio::use_awaitable_t<>&, void(kestrin::Status)>(
        [window = std::move(window), op = std::move(op)](auto handler) mutable {
            // The work guard keeps the caller's executor from running out of work while the shell
            // holds the callback. It also supplies the executor that the outcome is posted to.
            auto caller = asio::make_work_guard(asio::get_associated_executor(handler));
            // The shell calls `done` once; the handler is move-only, so it waits in a shared slot.
            auto slot = std::make_shared<std::optional<decltype(handler)>>(std::move(handler));
            op(*window, [slot, caller](kestrin::Status outcome) mutable {
                // A later call finds the slot empty and returns, so the coroutine is resumed at
                // most once.
                if (!*slot) return;
                auto ex = caller.get_executor();
                // Posting instead of calling the handler directly resumes the coroutine on its own
                // executor, not on whichever thread invoked done.
                asio::post(ex, [h = std::move(**slot), outcome = std::move(outcome)]() mutable {
                    std::move(h)(std::move(outcome));
                });
                // A moved-from handler would still leave the optional engaged, so reset is what
                // makes the check above see it as used.
                slot->reset();
            });
        },
        asio::use_awaitable);
}

// A session runs when a symbol is set and the state is connected.
rt::awaitable<std::optional<std::string>> running_session_symbol(StatePtr state) {
    // Each cell is locked on its own, one after the other. When the symbol is absent, the
    // connected cell is never read.
    std::optional<std::string> symbol = co_await read_cell(state->symbol);
    if (!symbol) co_return std::nullopt;
    const bool connected = co_await read_cell(state->connected);
    if (!connected) co_return std::nullopt;
    co_return symbol;
}

// The error save_settings answers when the state has no settings service. By then the new values
// are already in force in memory.
kestrin::Status no_settings_service() { return kestrin::make_error("the settings file is not available"); }

}  // namespace

namespace commands {

rt::awaitable<kestrin::Status> connect(AppPtr app, StatePtr state, std::string symbol, std::uint64_t depth) {
    std::string normalized = normalize_symbol(symbol);
    // Checked after normalising, so a symbol of only spaces is rejected before anything is stored.
    if (normalized.empty()) co_return kestrin::make_error("Symbol cannot be empty");
    const std::uint64_t shown = at_least_min_depth(depth);
    // The depth is written before the feed starts and stays written if start_feed fails.
    co_await write_cell(state->depth, shown);
    kestrin::Status started = co_await start_feed(std::move(app), std::move(state), std::move(normalized));
    co_return started;
}

rt::awaitable<void> disconnect(AppPtr app, StatePtr state) {
    // Serialised with session starts: a start in progress finishes first, then this stops it.
    co_await stop_session(state);
    // The symbol cell is not cleared by stopping, so the status payload carries the last symbol.
    // The emit's outcome is dropped.
    std::optional<std::string> symbol = co_await read_cell(state->symbol);
    const std::int32_t rows = co_await read_cell(state->ibkr_rows);
    (void)emit_connection_status(*app, ConnectionStatusPayload{false, std::move(symbol), rows, std::nullopt});
    // Only the main window is retitled; if it is closed, nothing happens.
    if (auto window = app->window("main")) window->set_title(idle_window_title());
}

rt::awaitable<StatePayload> get_state(StatePtr state) {
    StatePayload payload;
    {
        // The one command that holds several cells: always in this order, released together
        // (the last locked first) once the answer is built.
        auto symbol = co_await state->symbol.lock();
        auto connected = co_await state->connected.lock();
        auto depth = co_await state->depth.lock();
        auto rows = co_await state->ibkr_rows.lock();
        auto company = co_await state->company_info.lock();
        auto stats_visible = co_await state->stats_visible.lock();
        auto always_on_top = co_await state->always_on_top.lock();
        payload.symbol = *symbol;
        payload.connected = *connected;
        payload.depth = *depth;
        payload.ibkr_rows = *rows;
        // The payload's company_info is left unset unless the state holds company info.
        if (const auto& info = *company) {
            payload.company_info = CompanyInfoPayload{info->long_name, info->industry, info->category};
        }
        payload.stats_visible = *stats_visible;
        payload.always_on_top = *always_on_top;
    }
    // The band switch, for a reloaded page, from a cell of its own.
    payload.luld_enabled = co_await read_cell(state->luld_enabled);
    co_return payload;
}

std::string_view get_version() { return app_version_text(); }

rt::awaitable<SettingsPayload> get_settings(StatePtr state) {
    const ConnectionSettings s = co_await read_cell(state->settings);
    // The key itself never goes back to the page; an empty string stands in its field. The last
    // field is true only for a stored, non-empty key, so an absent key or "" both give false.
    co_return SettingsPayload{
        s.remote, "", s.protocol, s.quic_url, s.tunnel_quic_url, s.tunnel_ibkr_host, s.api_key && !s.api_key->empty()};
}

rt::awaitable<kestrin::Status> save_settings(AppPtr app, StatePtr state, SettingsInput input) {
    // The key: absent keeps the one in force, "" clears it, any other text replaces it.
    KeyChange key = KeyChange::keep();
    // For example, a null apiKey keeps the stored key, "" clears it, and "abc" replaces it with
    // "abc".
    if (input.api_key) key = input.api_key->empty() ? KeyChange::clear() : KeyChange::set(*input.api_key);
    {
        // The in-memory settings change under the cell's lock before the file is touched, so they
        // stay changed if the write below fails.
        auto settings = co_await state->settings.lock();
        settings->remote = input.remote;
        if (key.kind != KeyChange::Kind::Keep) {
            settings->api_key = key.kind == KeyChange::Kind::Set ? std::optional<std::string>(key.key) : std::nullopt;
        }
        settings->protocol = input.protocol;
        settings->quic_url = input.quic_url;
        settings->tunnel_quic_url = input.tunnel_quic_url;
        settings->tunnel_ibkr_host = input.tunnel_ibkr_host;
    }

    // Without a settings service the new values stay in memory only, and no restart follows.
    if (!state->services.settings) co_return no_settings_service();
    // The file's depth stays as it is.
    std::function<void(SavedSettings&)> change = [input](SavedSettings& file) {
        file.remote = input.remote;
        file.protocol = input.protocol;
        file.quic_url = input.quic_url;
        file.tunnel_quic_url = input.tunnel_quic_url;
        file.tunnel_ibkr_host = input.tunnel_ibkr_host;
    };
    // The same KeyChange goes to the file, so the file's key follows the in-memory rule above.
    kestrin::Status written = co_await state->services.settings->update(std::move(change), std::move(key));
    // A failed write returns before any restart, leaving a running session on the old settings.
    if (!written) co_return written;

    // A restart happens only when a symbol is set and the state is connected.
    std::optional<std::string> symbol = co_await running_session_symbol(state);
    if (!symbol) co_return kestrin::Ok{};
    kestrin::Status restarted = co_await start_feed(std::move(app), std::move(state), std::move(*symbol));
    co_return restarted;
}

rt::awaitable<void> set_depth(StatePtr state, std::uint64_t depth) {
    const std::uint64_t shown = at_least_min_depth(depth);
    // The clamped value is also what gets written to the file, so memory and file agree on it.
    co_await write_cell(state->depth, shown);
    // Raised after the cell is released, so the tick that takes it reads the new depth.
    state->depth_dirty.store(true);
    // Without a settings service the depth is in force but never persisted.
    if (!state->services.settings) co_return;
    std::function<void(SavedSettings&)> change = [shown](SavedSettings& file) { file.depth = shown; };
    // The key is kept, so writing the depth leaves the file's key untouched.
    KeyChange keep = KeyChange::keep();
    kestrin::Status written = co_await state->services.settings->update(std::move(change), std::move(keep));
    (void)written;  // the depth is in force whether or not the file took it
}

rt::awaitable<void> set_stats_visible(StatePtr state, bool visible) {
    co_await write_cell(state->stats_visible, visible);
}

rt::awaitable<kestrin::Status> set_always_on_top(StatePtr state, std::shared_ptr<webshell::Window> window,
                                                 bool enabled) {
    // Stored before the window operation runs; the stored value stays even if the operation fails
    // or the window rejects it.
    co_await write_cell(state->always_on_top, enabled);
    std::function<void(webshell::Window&, webshell::Done)> op = [enabled](webshell::Window& w, webshell::Done done) {
        w.set_always_on_top(enabled, std::move(done));
    };
    kestrin::Status outcome = co_await window_op(std::move(window), std::move(op));
    co_return outcome;
}

rt::awaitable<kestrin::Status> set_luld_enabled(AppPtr app, StatePtr state, bool enabled) {
    co_await write_cell(state->luld_enabled, enabled);
    // The switch is written first so that the restarted session starts from the new value.
    std::optional<std::string> symbol = co_await running_session_symbol(state);
    if (symbol) {
        kestrin::Status restarted = co_await start_feed(app, state, std::move(*symbol));
        // A failed restart returns before the off notice below is sent.
        if (!restarted) co_return restarted;
    }
    // Sent whenever the switch goes off, whether or not a session was running. Switching on sends
    // nothing from here.
    if (!enabled) (void)emit_luld_connection_status(*app, false);
    co_return kestrin::Ok{};
}

rt::awaitable<kestrin::Status> close_window(std::shared_ptr<webshell::Window> window) {
    std::function<void(webshell::Window&, webshell::Done)> op = [](webshell::Window& w, webshell::Done done) {
        w.close(std::move(done));
    };
    kestrin::Status outcome = co_await window_op(std::move(window), std::move(op));
    co_return outcome;
}

}  // namespace commands

namespace {

using Answer = kestrin::Result<std::string>;

// The JSON literal "null" is the answer of a command that has no value to return.
Answer null_answer() { return std::string("null"); }

Answer from_status(const kestrin::Status& status) {
    // The error text passes through unchanged, and success becomes "null".
    if (!status) return kestrin::make_error(status.error());
    return null_answer();
}

// Evaluates expr once into var_arg. On error it returns that error from the enclosing coroutine,
// so the command does nothing; otherwise it moves the value into var. It works only inside a
// coroutine returning Answer.
#define KESTRIN_ARG(var, expr)                                                \
    auto var##_arg = (expr);                                                  \
    if (!var##_arg) co_return Answer(kestrin::make_error(var##_arg.error())); \
    auto var = std::move(var##_arg.value())

// The calling window, or the error a window operation on a closed one answers.
kestrin::Result<std::shared_ptr<webshell::Window>> calling_window(webshell::AppHandle& app,
                                                                  const webshell::Invocation& call) {
    // An empty window label falls back to "main".
    auto window = app.window(call.window.empty() ? std::string("main") : call.window);
    if (!window) return kestrin::make_error("The window " + call.window + " is closed");
    return window;
}

rt::awaitable<Answer> run_command(AppPtr app, StatePtr state, const webshell::Invocation& call) {
    // Built from the command name and the raw JSON; each accessor below reports its own missing or
    // mistyped field.
    const webshell::CommandArgs args(call.command, call.args_json);
    const std::string& name = call.command;
    if (name == "connect") {
        // Arguments are decoded one at a time, and the first failure answers before the command
        // runs.
        KESTRIN_ARG(symbol, args.text("symbol"));
        KESTRIN_ARG(depth, args.unsigned_integer("depth"));
        kestrin::Status outcome = co_await commands::connect(app, state, std::move(symbol), depth);
        co_return from_status(outcome);
    }
    if (name == "disconnect") {
        co_await commands::disconnect(app, state);
        co_return null_answer();
    }
    if (name == "set_depth") {
        KESTRIN_ARG(depth, args.unsigned_integer("depth"));
        co_await commands::set_depth(state, depth);
        co_return null_answer();
    }
    if (name == "set_stats_visible") {
        KESTRIN_ARG(visible, args.boolean("visible"));
        co_await commands::set_stats_visible(state, visible);
        co_return null_answer();
    }
    if (name == "set_always_on_top") {
        KESTRIN_ARG(enabled, args.boolean("enabled"));
        // The flag is decoded before the window is looked up, so a bad "enabled" is reported even
        // when the window is closed.
        KESTRIN_ARG(window, calling_window(*app, call));
        kestrin::Status outcome = co_await commands::set_always_on_top(state, std::move(window), enabled);
        co_return from_status(outcome);
    }
    if (name == "set_luld_enabled") {
        KESTRIN_ARG(enabled, args.boolean("enabled"));
        kestrin::Status outcome = co_await commands::set_luld_enabled(app, state, enabled);
        co_return from_status(outcome);
    }
    if (name == "get_state") {
        StatePayload payload = co_await commands::get_state(state);
        co_return to_json(payload);
    }
    if (name == "get_settings") {
        SettingsPayload payload = co_await commands::get_settings(state);
        co_return to_json(payload);
    }
    if (name == "save_settings") {
        SettingsInput input;
        KESTRIN_ARG(remote, args.text("remote"));
        KESTRIN_ARG(api_key, args.nullable_text("apiKey"));
        KESTRIN_ARG(protocol, args.text("protocol"));
        KESTRIN_ARG(quic_url, args.text("quicUrl"));
        KESTRIN_ARG(tunnel_quic_url, args.text("tunnelQuicUrl"));
        KESTRIN_ARG(tunnel_ibkr_host, args.text("tunnelIbkrHost"));
        // The six fields are decoded in order before this, so any failure leaves the settings
        // untouched.
        input = SettingsInput{std::move(remote),   std::move(api_key),         std::move(protocol),
                              std::move(quic_url), std::move(tunnel_quic_url), std::move(tunnel_ibkr_host)};
        kestrin::Status outcome = co_await commands::save_settings(app, state, std::move(input));
        co_return from_status(outcome);
    }
    // close_window
    KESTRIN_ARG(window, calling_window(*app, call));
    kestrin::Status outcome = co_await commands::close_window(std::move(window));
    co_return from_status(outcome);
}

#undef KESTRIN_ARG

rt::awaitable<void> serve(AppPtr app, StatePtr state, webshell::Invocation call) {
    Answer answer = kestrin::make_error("Command " + call.command + " failed");
    try {
        // A std::exception thrown while decoding or running becomes an error text carrying what().
        // Any cells already written stay written.
        answer = co_await run_command(app, state, call);
    } catch (const std::exception& e) {
        answer = kestrin::make_error("Command " + call.command + " failed: " + e.what());
    }
    // An error text goes to the page as the rejection's text; the shell passes it on as is.
    call.reply(std::move(answer));
}

// The ten commands that run as tasks, in the order their names are compared.
constexpr std::array<std::string_view, 10> task_commands = {
    "connect",          "disconnect", "set_depth",    "set_stats_visible", "set_always_on_top",
    "set_luld_enabled", "get_state",  "get_settings", "save_settings",     "close_window",
};

}  // namespace

// Returns true for every name it answers or will answer; get_version is answered here on the
// calling thread instead of being spawned.
bool invoke_handler(std::shared_ptr<webshell::AppHandle> app, webshell::Invocation call) {
    // An exact, case-sensitive match against the ten names.
    const bool ours = std::find(task_commands.begin(), task_commands.end(), call.command) != task_commands.end();
    if (ours) {
        StatePtr state = app->state<AppState>();
        if (!state) {
            // The call is answered at once and true is returned, so the shell does not also report
            // the name as not found.
            call.reply(
                kestrin::make_error("Command " + call.command + " cannot run before the application state exists"));
            return true;
        }
        // The task handle is dropped, so the command runs detached. app, state and call move into
        // the coroutine and live until it ends.
        const rt::Executor ex = app->executor();
        (void)rt::spawn(ex, serve(std::move(app), std::move(state), std::move(call)), "command");
        return true;
    }
    if (call.command == "get_version") {
        // The version text is quoted so the page receives a JSON string.
        call.reply(kestrin::json::quote(commands::get_version()));
        return true;
    }
    return false;  // left unanswered: the shell rejects it as not found
}

}  // namespace kestrin_gui
