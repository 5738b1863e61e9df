#include "app/session.hpp"

#include <algorithm>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/forwarding.hpp"
#include "app/task_support.hpp"
#include "kestrin/book.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/stats.hpp"
#include "kestrin/text.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {

namespace log = kestrin::log;
namespace feed = kestrin::feed;
namespace asio = boost::asio;

namespace {

rt::awaitable<void> keep_feed_task(StatePtr state, rt::TaskHandle task) {
    auto guard = co_await state->feed_tasks.lock();
    guard->push_back(std::move(task));
}

// The QUIC URL as it may be logged: a key the user put into it stays out.
std::string loggable_url(const std::string& url, const std::optional<std::string>& api_key) {
    std::string text = kestrin::text::url_without_api_key(url);
    if (api_key && !api_key->empty()) text = kestrin::text::redact(text, *api_key);
    return text;
}

// The tunnel's start as a result a spawned task can hand back (one with a default value).
rt::awaitable<std::optional<kestrin::Result<TunnelFeed>>> start_tunnel_here(FeedLauncher& launcher,
                                                                            FeedLauncher::Tunnel tunnel) {
    kestrin::Result<TunnelFeed> started = co_await launcher.start_tunnel(std::move(tunnel));
    co_return std::optional<kestrin::Result<TunnelFeed>>(std::move(started));
}

}  // namespace

rt::awaitable<kestrin::Status> start_feed(AppPtr app, StatePtr state, std::string symbol) {
    // Held until this returns, on every path: session starts (and disconnects) run one at a time.
    auto serialised = co_await state->connect_lock.lock();
    co_await stop_feed(state);

    state->depth_dirty.store(false);
    kestrin::book::OrderBook book = kestrin::book::OrderBook::create(symbol);
    co_await write_cell(state->book, std::move(book));
    kestrin::stats::RollingWindows windows = kestrin::stats::RollingWindows::create();
    co_await write_cell(state->stats, std::move(windows));
    std::optional<std::string> stored_symbol = symbol;
    co_await write_cell(state->symbol, std::move(stored_symbol));
    std::optional<feed::CompanyInfo> no_company;
    co_await write_cell(state->company_info, std::move(no_company));
    // The whole start works on this copy; a change of the cell meanwhile does not reach it.
    const ConnectionSettings settings = co_await read_cell(state->settings);

    // The session's tasks share the runtime's lane, a thread of their own: the transport's
    // client, the connection it drives and the forwarding tasks it feeds. A message the client
    // puts in a channel then wakes its receiver on the same thread rather than another worker.
    const rt::Executor ex = app->lane_executor();
    auto [shutdown_tx, shutdown_rx] = rt::shutdown_signal(ex);
    {
        auto guard = co_await state->shutdown_tx.lock();
        *guard = std::move(shutdown_tx);
    }
    const bool luld_enabled = co_await read_cell(state->luld_enabled);

    if (!state->services.launcher) co_return kestrin::make_error("no market-data transport is available");
    FeedLauncher& launcher = *state->services.launcher;

    // Compared byte for byte: any other text, "QUIC" and "ws" included, is the WebSocket relay.
    if (settings.protocol == "quic-tunnel") {
        const std::string api_key = settings.api_key.value_or("");
        if (api_key.empty()) co_return kestrin::make_error("API key is required for quic-tunnel mode");
        if (settings.tunnel_ibkr_host.empty()) {
            co_return kestrin::make_error("Tunnel IBKR Host is required for quic-tunnel mode");
        }
        FeedLauncher::Tunnel tunnel{
            settings.tunnel_quic_url, api_key, settings.tunnel_ibkr_host, symbol, shutdown_rx, shutdown_rx};
        // The tunnel, the broker connection and their tasks are the session's too: started on its
        // thread, they stay there.
        rt::awaitable<std::optional<kestrin::Result<TunnelFeed>>> starting =
            start_tunnel_here(launcher, std::move(tunnel));
        std::optional<kestrin::Result<TunnelFeed>> started =
            co_await asio::co_spawn(ex, std::move(starting), asio::use_awaitable);
        kestrin::Result<TunnelFeed> tunnel_feed = std::move(*started);
        if (!tunnel_feed) co_return kestrin::make_error(tunnel_feed.error());
        for (rt::TaskHandle& task : tunnel_feed->tasks) co_await keep_feed_task(state, std::move(task));

        // Nothing feeds these two over the broker path; their receivers report closed once the
        // senders are dropped, after the forwarding start.
        auto [status_tx, status_rx] = rt::channel<std::string>(ex, feed::capacity::tunnel_status);
        auto [luld_tx, luld_rx] = rt::channel<feed::LuldBands>(ex, feed::capacity::tunnel_luld);
        feed::FeedReceivers receivers{std::move(tunnel_feed->depth),  std::move(tunnel_feed->trades),
                                      std::move(tunnel_feed->volume), std::move(tunnel_feed->company),
                                      std::move(status_rx),           std::move(luld_rx)};
        kestrin::Status started_forwarding = co_await start_forwarding(symbol, settings.protocol, app, state,
                                                                       shutdown_rx, std::move(receivers), api_key, ex);
        status_tx.reset();
        luld_tx.reset();
        co_return started_forwarding;
    }

    feed::FeedChannels channels = feed::FeedChannels::create(ex);
    rt::TaskHandle client;
    if (settings.protocol == "quic") {
        log::info(log_target, "L2 GUI: connecting via QUIC to {} for {}",
                  loggable_url(settings.quic_url, settings.api_key), kestrin::text::escape_for_log(symbol));
        client = launcher.start_quic(FeedLauncher::QuicRelay{settings.quic_url, settings.api_key, symbol, luld_enabled,
                                                             shutdown_rx, std::move(channels.senders), ex});
    } else {
        client = launcher.start_ws(FeedLauncher::WsRelay{settings.remote, settings.api_key, symbol, luld_enabled,
                                                         shutdown_rx, std::move(channels.senders), ex});
    }
    co_await keep_feed_task(state, std::move(client));
    const std::string session_key = settings.api_key.value_or("");
    kestrin::Status started_forwarding = co_await start_forwarding(symbol, settings.protocol, app, state, shutdown_rx,
                                                                   std::move(channels.receivers), session_key, ex);
    co_return started_forwarding;
}

rt::awaitable<void> auto_connect(AppPtr app, StatePtr state, std::string symbol) {
    kestrin::Status started = co_await start_feed(std::move(app), std::move(state), std::move(symbol));
    // The error may carry a peer's text (a tunnel endpoint's refusal): escaped like every such line.
    if (!started) log::error(log_target, "Auto-connect failed: {}", kestrin::text::escape_for_log(started.error()));
}

rt::awaitable<void> end_feed_tasks(StatePtr state, std::chrono::steady_clock::duration grace) {
    // The cell stays locked until every task has ended; no feed task locks it.
    auto guard = co_await state->feed_tasks.lock();
    std::vector<rt::TaskHandle> tasks = std::exchange(*guard, {});
    const auto deadline = std::chrono::steady_clock::now() + grace;
    for (rt::TaskHandle& task : tasks) {
        // One still inside a wait that does not watch the stop is ended here rather than let
        // outlive its session.
        const auto left =
            std::max(deadline - std::chrono::steady_clock::now(), std::chrono::steady_clock::duration::zero());
        co_await detail::end_within(task, left);
    }
}

}  // namespace kestrin_gui
