// The QUIC tunnel: a loopback TCP listener whose connections are carried, one bidirectional
// QUIC stream each, over one shared authenticated connection to the tunnel endpoint, which joins
// every stream to the backend service named by a label.
//
// Only our own broker client is served: its local port is admitted before it connects, anything
// else is closed unread, and the listener stops accepting once the broker connection is made.
// Every wait on the endpoint is bounded in time and ends at the stop signal.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <boost/asio/ip/tcp.hpp>

#include "kestrin/quic.hpp"
#include "kestrin/result.hpp"
#include "kestrin/runtime/mutex.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin::tunnel_client {

using tcp = boost::asio::ip::tcp;

// The connection shared by the sessions of one tunnel: set up by the first session, reused by
// later ones, replaced by the next session once closed, closed by the accept loop at the stop.
struct TunnelSlot {
    explicit TunnelSlot(rt::Executor ex) : mutex(std::move(ex)) {}
    rt::AsyncMutex mutex;
    std::optional<quic::Connection> connection;  // guarded by `mutex`
};

// What the session start tells the accept loop: which local clients it may serve, and when to
// stop serving.
class TunnelGate {
public:
    enum class State { Open = 0, Closed = 1, TornDown = 2 };

    explicit TunnelGate(rt::Executor ex);

    // Admits connections from this local port (the broker client's, registered before it
    // connects). Ignored once the gate is closed.
    void admit(std::uint16_t local_port);
    bool admits(std::uint16_t port) const;
    // The broker connection is made: no further connection is accepted; running sessions and
    // the shared connection go on until the stop.
    void stop_accepting();
    // The start failed: stop accepting and close the shared connection now.
    void tear_down();

    State state() const;
    rt::WatchReceiver<int> watch() const;

    // Tunnelled connections still carrying bytes (one per accepted broker connection).
    std::size_t sessions() const;
    void session_started();
    void session_ended();

    // Why the latest session ended before carrying anything (the key redacted), recorded before
    // its broker connection is closed: what the broker client's own failure then stands for.
    void session_failed(std::string why);
    std::optional<std::string> last_failure() const;

private:
    mutable std::mutex mutex_;
    std::set<std::uint16_t> ports_;
    State state_ = State::Open;
    std::size_t sessions_ = 0;
    std::optional<std::string> last_failure_;
    rt::WatchSender<int> tx_;
    rt::WatchReceiver<int> rx_;
};

struct TunnelOptions {
    // Trust anchors and QUIC time-outs (tests); defaults are the product's.
    quic::ConnectOptions connect;
    // Name lookup; empty: the system's resolver.
    quic::Resolver resolver;
    // Time allowed for the name lookup, as for the relay client: a lookup that outlasts it fails
    // the session with "the name lookup timed out"; the stop ends it at once.
    std::chrono::milliseconds resolve_limit{30000};
    // Bound on each wait of a session before it copies: handshake, authentication, opening the
    // stream, the service exchange.
    std::chrono::milliseconds setup_limit{15000};
};

struct Tunnel {
    tcp::endpoint address;  // 127.0.0.1 and the chosen port
    std::shared_ptr<TunnelGate> gate;
};

// The first bytes of a tunnel stream: {"service":"<label>"} and a line feed.
std::string service_request(std::string_view label);

// "Ok(123)" or "Err(<error>)": how a copy direction ended.
struct CopyOutcome {
    bool ok = true;
    std::uint64_t bytes = 0;
    std::string error;
    std::string debug() const;
};

// Binds 127.0.0.1:0, logs "Tunnel listener bound on {}", starts the accept loop and returns the
// address and the gate. Errors: "Failed to bind tunnel listener", or the system's text when the
// local address cannot be read.
Result<Tunnel> start_tunnel(rt::Executor ex, std::string quic_url, std::string api_key, std::string label,
                            rt::ShutdownReceiver shutdown, TunnelOptions options = {});

// The accept loop (see start_tunnel). It ends at the stop signal or when the gate is torn down,
// closing the shared connection with code 0 and "shutdown"; after an accept error or once the
// gate is closed it accepts nothing more but still closes the connection at the stop.
rt::awaitable<void> run_tunnel_listener(tcp::acceptor listener, std::string quic_url, std::string api_key,
                                        std::string label, rt::ShutdownReceiver shutdown,
                                        std::shared_ptr<TunnelSlot> slot, std::shared_ptr<TunnelGate> gate,
                                        TunnelOptions options);

// One tunnelled TCP connection: get the shared connection, open a stream, exchange the service
// lines, then copy both ways until both directions have ended. Errors only before copying.
rt::awaitable<Status> handle_tunnel_session(tcp::socket stream, tcp::endpoint peer, std::string quic_url,
                                            std::string api_key, std::string label, std::shared_ptr<TunnelSlot> slot,
                                            rt::ShutdownReceiver shutdown, TunnelOptions options);

// The slot's open connection, or a new authenticated one stored in the slot.
rt::awaitable<Result<quic::Connection>> get_tunnel_connection(TunnelSlot& slot, const std::string& quic_url,
                                                              const std::string& api_key, rt::ShutdownReceiver shutdown,
                                                              const TunnelOptions& options);

}  // namespace kestrin::tunnel_client
