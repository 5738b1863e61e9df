// The forwarding half of a session: six tasks that drain the session's channels into page
// events and cells of the state, started together by `start_forwarding` and ended by `stop_feed`.
//
// No forwarding task outlives its session: `stop_feed` raises the stop signals, then ends and
// awaits every task (aborting those still running), so once it returns no task of that session
// can write a cell or emit an event. Session starts and disconnects must be serialised on
// `AppState::connect_lock` (the session start holds it across `stop_feed` and `start_forwarding`;
// a disconnect takes it around `stop_feed`), so a stop never runs between a task's spawn and the
// storing of its handle.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "app/state.hpp"
#include "kestrin/feed.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/watch.hpp"
#include "webshell/app_handle.hpp"

namespace kestrin_gui {

inline constexpr std::chrono::milliseconds depth_tick_period{100};

// Marks the state connected, emits "connection-status", titles the window "main" after the
// symbol and the version, and spawns the six tasks on `tasks` (the session's strand; the
// application's executor when empty), storing each handle after its spawn. Always succeeds.
// `api_key` is the session's key, kept out of every text the relay sends the page.
rt::awaitable<kestrin::Status> start_forwarding(std::string symbol, std::string protocol, AppPtr app, StatePtr state,
                                                rt::ShutdownReceiver shutdown, kestrin::feed::FeedReceivers channels,
                                                std::string api_key, rt::Executor tasks = {});

// Stops the running session's forwarding, if any: raises and drops the session's stop signal,
// aborts and awaits the depth, trade, volume and company tasks, lets the status task end by
// itself (within a grace, then aborts it), raises the band task's stop signal and lets it end
// the same way, ends the transport's feed tasks of the session (`end_feed_tasks`), clears
// `luld_connected`, logs "LULD WS disconnected", clears `connected`, and zeroes `total_volume`
// and `vwap`. Emits nothing of its own; the status and band tasks emit their last events on
// their way out, before it returns.
rt::awaitable<void> stop_feed(StatePtr state);

// `stop_feed` serialised with session starts on `connect_lock`: the form a disconnect uses.
rt::awaitable<void> stop_session(StatePtr state);

// The tasks. Each waits on its stop signal and its channel at once, the stop signal first; a
// stop holding true ends the task (elements still waiting are dropped), so does a stop signal
// whose sender is gone.

// Applies every depth change to the book as it arrives and, on a periodic tick that skips the
// ticks it missed, when the book or the display depth changed, emits "depth-update" with the
// levels at the display depth and the advanced statistics. When the channel closes it marks the
// state disconnected and emits "connection-status".
rt::awaitable<void> forward_depth(AppPtr app, StatePtr state, rt::Receiver<kestrin::feed::DepthEvent> depth,
                                  rt::ShutdownReceiver shutdown,
                                  std::chrono::steady_clock::duration tick_period = depth_tick_period);

// Each trade as "trade-update".
rt::awaitable<void> forward_trades(AppPtr app, rt::Receiver<kestrin::feed::TradeEvent> trades,
                                   rt::ShutdownReceiver shutdown);

// Stores total volume and average price when above 0 (each on its own); emits nothing.
rt::awaitable<void> forward_volume(StatePtr state, rt::Receiver<kestrin::feed::RtVolumeEvent> volume,
                                   rt::ShutdownReceiver shutdown);

// Stores each company record and emits "company-info"; an empty element ends the task.
rt::awaitable<void> forward_company_info(AppPtr app, StatePtr state,
                                         rt::Receiver<std::optional<kestrin::feed::CompanyInfo>> company,
                                         rt::ShutdownReceiver shutdown);

// Each status text as "depth-status", with `api_key` in any form redacted. When it ends (its stop
// or its channel closed) while the relay client's notice of its link (feed::LinkNotice) is the
// last text shown, it emits the relay's last own text once more ("" when the relay sent none).
rt::awaitable<void> forward_depth_status(AppPtr app, rt::Receiver<std::string> status, rt::ShutdownReceiver shutdown,
                                         std::string api_key);

// Reports the band feed connected when band display is on, forwards each band as "luld-update",
// and at its end reports the band feed disconnected.
rt::awaitable<void> forward_luld(AppPtr app, StatePtr state, std::string symbol,
                                 rt::Receiver<kestrin::feed::LuldBands> bands, rt::ShutdownReceiver stop);

}  // namespace kestrin_gui
