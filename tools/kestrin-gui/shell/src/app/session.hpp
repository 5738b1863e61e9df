// Starting a market-data session: the running one is stopped, everything kept per symbol is
// reset, and the feed tasks of the transport the protocol setting names are started through a
// `FeedLauncher`, followed by the forwarding half (`start_forwarding`).
//
// The launcher is where the application meets the transports: the program's own one starts the
// relay clients and the broker tunnel; tests hand in fakes that feed the channels themselves.
// Every task a launcher starts is owned by the session: the session stop raises the stop signal
// and then awaits each of them (aborting one that has not ended after a grace period), so no
// feed task outlives its session.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app/state.hpp"
#include "kestrin/feed.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin_gui {

// The feed half of a broker session: the receiving ends of the four channels the broker tasks
// fill, and those tasks.
struct TunnelFeed {
    rt::Receiver<kestrin::feed::DepthEvent> depth;
    rt::Receiver<kestrin::feed::TradeEvent> trades;
    rt::Receiver<kestrin::feed::RtVolumeEvent> volume;
    rt::Receiver<std::optional<kestrin::feed::CompanyInfo>> company;
    std::vector<rt::TaskHandle> tasks;
};

class FeedLauncher {
public:
    virtual ~FeedLauncher() = default;

    struct QuicRelay {
        std::string quic_url;
        std::optional<std::string> api_key;  // absent stays absent
        std::string symbol;
        bool luld_enabled = false;
        rt::ShutdownReceiver stop;
        kestrin::feed::FeedSenders senders;
        rt::Executor executor;  // where the client runs: the session's thread
    };
    struct WsRelay {
        std::string remote;                  // the relay URL without the key
        std::optional<std::string> api_key;  // added as the "api_key" query parameter
        std::string symbol;
        bool luld_enabled = false;
        rt::ShutdownReceiver stop;
        kestrin::feed::FeedSenders senders;
        rt::Executor executor;  // where the client runs: the session's thread
    };
    struct Tunnel {
        std::string tunnel_quic_url;
        std::string api_key;           // not empty
        std::string tunnel_ibkr_host;  // not empty; only logged
        std::string symbol;
        rt::ShutdownReceiver stop;     // for the tunnel's accept loop
        rt::ShutdownReceiver release;  // for the broker connection's release task
    };

    // Start the relay client and return its task at once, without waiting for the relay.
    virtual rt::TaskHandle start_quic(QuicRelay relay) = 0;
    virtual rt::TaskHandle start_ws(WsRelay relay) = 0;
    // Starts the tunnel, connects the broker session through it and starts the broker tasks, all
    // on the executor this runs on.
    // The error is the text the session start answers ("Failed to start tunnel: ...",
    // "IBKR connect via tunnel failed: ..."); a failed start leaves nothing running.
    virtual rt::awaitable<kestrin::Result<TunnelFeed>> start_tunnel(Tunnel tunnel) = 0;
};

// How long the session stop lets a feed task end by itself after the stop signal before it
// aborts it.
inline constexpr std::chrono::seconds feed_task_grace{2};

// Begins a session for `symbol` (already trimmed and upper-cased by the caller). Holds
// `connect_lock` throughout. Fails only on the broker path, with the text for the page.
rt::awaitable<kestrin::Status> start_feed(AppPtr app, StatePtr state, std::string symbol);

// The start-up session for the command line's symbol: a failure is logged, nothing else.
rt::awaitable<void> auto_connect(AppPtr app, StatePtr state, std::string symbol);

// Ends the feed tasks of the stopped session: each is awaited for up to `grace` after the stop
// signal was raised, then aborted and awaited. Part of the session stop.
rt::awaitable<void> end_feed_tasks(StatePtr state, std::chrono::steady_clock::duration grace = feed_task_grace);

}  // namespace kestrin_gui
