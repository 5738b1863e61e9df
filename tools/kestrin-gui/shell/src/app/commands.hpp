// The page's eleven commands and the invoke handler that dispatches them.
//
// Every command but `get_version` runs as a task of its own on the runtime: it decodes its
// arguments (the shell's texts for a missing or mistyped one, and then nothing changes), runs,
// and answers the page with JSON or an error text. A command stores its value first and then
// acts on it; a failed action does not undo the stored value.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "app/payloads.hpp"
#include "app/state.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/core.hpp"
#include "webshell/app_handle.hpp"

namespace kestrin_gui {

// The six values of the settings dialog. `api_key`: absent keeps the key in force (the page
// never sees the stored key), "" clears it, any other text replaces it.
struct SettingsInput {
    std::string remote;
    std::optional<std::string> api_key;
    std::string protocol;
    std::string quic_url;
    std::string tunnel_quic_url;
    std::string tunnel_ibkr_host;
};

namespace commands {

// The least depth a command stores.
inline constexpr std::uint64_t min_depth = 10;

// Trims and upper-cases the symbol ("Symbol cannot be empty" when nothing is left), stores the
// depth (at least 10) and starts a session for it.
rt::awaitable<kestrin::Status> connect(AppPtr app, StatePtr state, std::string symbol, std::uint64_t depth);
// Stops the session (serialised with session starts), reports "connection-status" false and
// titles the window without a symbol. The symbol stays in the state.
rt::awaitable<void> disconnect(AppPtr app, StatePtr state);
rt::awaitable<StatePayload> get_state(StatePtr state);
std::string_view get_version();

rt::awaitable<SettingsPayload> get_settings(StatePtr state);
// Puts the values in force, writes them to the settings file (its depth kept) and restarts a
// running session. Answers the file's write error or the restart's error.
rt::awaitable<kestrin::Status> save_settings(AppPtr app, StatePtr state, SettingsInput input);
// Stores the depth (at least 10), marks the depth changed for the next tick and writes it to the
// settings file (a failed write is dropped).
rt::awaitable<void> set_depth(StatePtr state, std::uint64_t depth);

rt::awaitable<void> set_stats_visible(StatePtr state, bool visible);
rt::awaitable<kestrin::Status> set_always_on_top(StatePtr state, std::shared_ptr<webshell::Window> window,
                                                 bool enabled);
// Stores the band switch and restarts a running session; switching off then reports the band
// feed disconnected.
rt::awaitable<kestrin::Status> set_luld_enabled(AppPtr app, StatePtr state, bool enabled);
rt::awaitable<kestrin::Status> close_window(std::shared_ptr<webshell::Window> window);

}  // namespace commands

// Dispatches one call by its exact name. A name that is none of the eleven is left unanswered,
// and the shell rejects it as not found; the result says whether the name was one of ours.
bool invoke_handler(std::shared_ptr<webshell::AppHandle> app, webshell::Invocation call);

}  // namespace kestrin_gui
