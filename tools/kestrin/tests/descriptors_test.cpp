// Every socket a transport holds during a live connection is close-on-exec, so that no child
// process (the web view's processes, their sandbox and proxies) inherits it: both relay
// clients, the tunnel (its listener, the connection it accepted, its QUIC socket) and the
// broker client, directly and through the tunnel.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ibkr/gateway_peer.hpp"
#include "kestrin/ibkr.hpp"
#include "kestrin/log.hpp"
#include "kestrin/quic_client.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/tunnel_client.hpp"
#include "kestrin/ws_client.hpp"
#include "quic/quic_test_support.hpp"
#include "quic/tunnel_peer.hpp"
#include "support/log_watch.hpp"
#include "ws_relay_peer.hpp"

namespace kestrin::testing {
namespace {

struct OpenSocket {
    int fd = -1;
    // Sockets are matched across a case by inode rather than by descriptor number, because a
    // number freed by an earlier case can be given to a new socket.
    ino_t inode = 0;
    bool cloexec = false;
    int type = 0;
    std::uint16_t local_port = 0;
    // This stays 0 when getpeername fails as well, which is the case for listeners and unconnected
    // UDP sockets.
    std::uint16_t remote_port = 0;  // 0: not connected
};

// Returns the port in host order for IPv4 and IPv6 addresses. Any other family, such as a
// Unix-domain socket, gives 0.
std::uint16_t port_of(const sockaddr_storage& a) {
    if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
    if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
    return 0;
}

// Every socket this process holds, from /proc/self/fd.
std::vector<OpenSocket> open_sockets() {
    std::vector<OpenSocket> out;
    DIR* dir = ::opendir("/proc/self/fd");
    // If /proc cannot be read, the list is empty. The loop then finds no new sockets, and only the
    // EXPECT_GE count catches that.
    if (dir == nullptr) return out;
    // The directory stream holds a descriptor of its own while it is being read, so that
    // descriptor is skipped.
    const int own = ::dirfd(dir);
    while (const dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long fd = std::strtol(entry->d_name, &end, 10);
        // This rejects "." and "..", since end stays at the start of the name. It also rejects any
        // name with trailing non-digits.
        if (end == entry->d_name || *end != '\0' || fd == own) continue;
        OpenSocket s;
        s.fd = static_cast<int>(fd);
        struct stat st {};
        // Descriptors that are not sockets are skipped, as are any that closed between readdir and
        // fstat.
        if (::fstat(s.fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
        s.inode = st.st_ino;
        const int flags = ::fcntl(s.fd, F_GETFD);
        // If fcntl fails, the socket counts as not close-on-exec, so the check reports it.
        s.cloexec = flags >= 0 && (flags & FD_CLOEXEC) != 0;
        socklen_t len = sizeof s.type;
        (void)::getsockopt(s.fd, SOL_SOCKET, SO_TYPE, &s.type, &len);
        sockaddr_storage a{};
        len = sizeof a;
        if (::getsockname(s.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) s.local_port = port_of(a);
        a = {};
        len = sizeof a;
        if (::getpeername(s.fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) s.remote_port = port_of(a);
        out.push_back(s);
    }
    ::closedir(dir);
    return out;
}

std::set<ino_t> inodes(const std::vector<OpenSocket>& sockets) {
    std::set<ino_t> out;
    for (const auto& s : sockets) out.insert(s.inode);
    return out;
}

std::string describe(const OpenSocket& s) {
    return "fd " + std::to_string(s.fd) + (s.type == SOCK_DGRAM ? " udp" : " tcp") + " local port " +
           std::to_string(s.local_port) + " remote port " + std::to_string(s.remote_port);
}

// The fixture keeps every transport and peer as a member, so each connection stays open while the
// sockets are listed.
class Descriptors : public LoopbackTest {
protected:
    // The stop is signalled first and given 300 ms to take effect, so client tasks can end. Only
    // then are the peers stopped and the connections dropped.
    void TearDown() override {
        if (stop_tx) {
            stop_tx.send(true);
            stop_tx.reset();
        }
        settle(300ms);
        if (tunnel_peer) tunnel_peer->stop();
        if (gateway) gateway->stop();
        relay_connection.reset();
        ws_session.reset();
        ws_peer.reset();
        client.reset();
        LoopbackTest::TearDown();
    }

    // Each call makes a fresh shutdown pair and keeps its sender in stop_tx, replacing any sender
    // kept before. Both TearDown and the case loop send on it.
    rt::ShutdownReceiver new_stop() {
        auto [tx, rx] = rt::shutdown_signal(ex());
        stop_tx = std::move(tx);
        return rx;
    }

    void start_gateway() {
        auto g = GatewayPeer::start(ex());
        ASSERT_TRUE(g.ok()) << g.error();
        gateway = *g;
    }

    log::ScopedCapture cap;
    rt::ShutdownSender stop_tx;
    std::shared_ptr<GatewayPeer> gateway;
    std::shared_ptr<TunnelPeer> tunnel_peer;
    std::unique_ptr<WsRelayPeer> ws_peer;
    std::shared_ptr<WsPeerSession> ws_session;
    std::optional<quic::Connection> relay_connection;
    std::optional<feed::FeedChannels> channels;
    ibkr::BrokerClient client;
    rt::TaskHandle task;
};

// One transport with a live connection to its loopback peer. `peer_ports`: local ports of the
// peers' own sockets (listeners and what they accepted), and `peer_remote_ports`: ports the peers
// themselves connect to; sockets on them are the peers', not ours.
struct Live {
    // A new socket whose local port is in this set belongs to a peer and is not checked.
    std::set<std::uint16_t> peer_ports;
    std::set<std::uint16_t> peer_remote_ports;
    std::size_t ours = 0;  // how many sockets the transport holds at least
};

TEST_F(Descriptors, EverySocketOfEveryTransportIsCloseOnExec) {
    allow_log("");  // the transports' own lines are not what this test looks at
    struct Case {
        const char* name;
        std::function<void(Live&)> connect;
    };
    const std::vector<Case> cases = {
        {"QUIC relay client",
         [&](Live& live) {
             start_server();
             quic_client::Options o;
             o.connect.trust_file = test_ca().ca;
             channels.emplace(feed::FeedChannels::create(ex()));
             // The client runs as its own task. The server side below waits until that client's
             // connection has been accepted.
             task = rt::spawn(ex(), quic_client::run_quic_client(server->url(), "ACME", std::string("key-1"), false,
                                                                 channels->senders, new_stop(), o));
             // run returns only when the coroutine completes, so the connection is live before any
             // socket is listed.
             run([&]() -> rt::awaitable<void> {
                 auto conn = co_await server->accept();
                 CO_ASSERT(conn.ok());
                 relay_connection = *conn;  // held open until the case ends
             }());
             live.peer_ports = {server->port()};
             live.ours = 1;  // the UDP socket
         }},
        {"WebSocket relay client",
         [&](Live& live) {
             ws_peer = std::make_unique<WsRelayPeer>(ex());
             ASSERT_TRUE(ws_peer->ok()) << ws_peer->error();
             channels.emplace(feed::FeedChannels::create(ex()));
             task = rt::spawn(ex(), ws_client::run_ws_client(ws_peer->url(), "ACME", false, channels->senders,
                                                             new_stop(), ws_client::Options{}));
             run([&]() -> rt::awaitable<void> {
                 auto session = co_await ws_peer->next_session();
                 EXPECT_TRUE(session != nullptr);
                 ws_session = session;  // held open until the case ends
             }());
             live.peer_ports = {ws_peer->port()};
             live.ours = 1;
         }},
        {"broker client",
         [&](Live& live) {
             start_gateway();
             run([&]() -> rt::awaitable<void> {
                 ibkr::ConnectArgs args;
                 args.host = "127.0.0.1";
                 args.port = gateway->port();
                 auto connected = co_await ibkr::connect_ibkr(args);
                 CO_ASSERT(connected.ok());
                 client = *connected;
             }());
             live.peer_ports = {gateway->port()};
             live.ours = 1;
         }},
        {"tunnel and the broker client through it",
         [&](Live& live) {
             start_gateway();
             TunnelPeerOptions po;
             po.backend_port = gateway->port();
             auto p = TunnelPeer::start(ex(), po);
             ASSERT_TRUE(p.ok()) << p.error();
             tunnel_peer = *p;
             tunnel_client::TunnelOptions to;
             to.connect.trust_file = test_ca().ca;
             auto started = tunnel_client::start_tunnel(ex(), tunnel_peer->url(), "key-1", "ibkr", new_stop(), to);
             ASSERT_TRUE(started.ok()) << started.error();
             const auto tunnel = *started;
             run([&]() -> rt::awaitable<void> {
                 ibkr::ConnectArgs args;
                 args.host = "127.0.0.1";
                 args.port = tunnel.address.port();
                 ibkr::ClientOptions co;
                 // Before connecting, the broker client hands the local port it will use to the
                 // tunnel's gate.
                 co.before_connect = [gate = tunnel.gate](std::uint16_t local) { gate->admit(local); };
                 auto connected = co_await ibkr::connect_ibkr(args, co);
                 CO_ASSERT(connected.ok());
                 client = *connected;
             }());
             // The listener stays open (no stop_accepting): it is checked too.
             live.peer_ports = {gateway->port(), tunnel_peer->server().port()};
             live.peer_remote_ports = {gateway->port()};  // the endpoint's bridge to the gateway
             live.ours = 4;                               // listener, accepted connection, QUIC socket, broker client
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every socket open before the case connects is left out, including peers' listeners and
        // leftovers of earlier cases.
        const std::set<ino_t> before = inodes(open_sockets());
        Live live;
        c.connect(live);
        // An ASSERT inside the case lambda returns only from the lambda. The fatal failure is
        // therefore checked here to end the test.
        if (HasFatalFailure()) return;
        std::size_t ours = 0;
        for (const auto& s : open_sockets()) {
            if (before.count(s.inode) > 0) continue;  // the peers' listeners, the earlier cases' leftovers
            // In the tunnel case, a socket bound to the gateway's or the tunnel server's port is
            // skipped. So is one connected to the gateway's port, which is the endpoint's bridge,
            // because none of these is the client's.
            if (live.peer_ports.count(s.local_port) > 0 || live.peer_remote_ports.count(s.remote_port) > 0) continue;
            ++ours;
            EXPECT_TRUE(s.cloexec) << describe(s) << " is inherited by child processes";
        }
        // This is a lower bound, since a transport may hold more sockets than the case counts.
        EXPECT_GE(ours, live.ours);

        // The case's connection ends before the next starts.
        if (stop_tx) stop_tx.send(true);
        stop_tx.reset();
        client.reset();
        settle(300ms);
        if (task) {
            // The task gets up to 5 s to finish. If it does not, the case fails but cleanup goes
            // on.
            const bool ended = run_until([&] { return task.finished(); }, 5s);
            EXPECT_TRUE(ended);
        }
        // Channels and held connections are dropped only after the task has been waited for. After
        // that, each peer is stopped before it is released.
        channels.reset();
        relay_connection.reset();
        ws_session.reset();
        if (tunnel_peer) tunnel_peer->stop();
        if (gateway) gateway->stop();
        // server is the fixture's own QUIC server, started by start_server in the first case.
        if (server) server->stop();
        ws_peer.reset();
        tunnel_peer.reset();
        gateway.reset();
        server.reset();
        // This short settle lets the closed sockets go before the next case takes its snapshot of
        // existing inodes.
        settle(100ms);
    }
}

}  // namespace
}  // namespace kestrin::testing
