// Relay ingest over QUIC on loopback: a relay peer in a process of its own sends depth messages
// as datagrams, in batches, as fast as its connection takes them (or at a set rate); the client
// process runs run_quic_client on one thread and drains the depth channel.
//
//   quic_bench [--messages N] [--batch B] [--pack] [--rate R] [--streams] [--threads T]
//              [--client-cpu C] [--peer-cpu P]
//
//   --messages N  messages to send (default 200000)
//   --batch B     datagrams (or streams) the peer hands to its connection before it waits for them
//                 (64)
//   --pack        several messages to a packet (default: one message per packet)
//   --rate R      messages per second the peer keeps to (default: as fast as it can)
//   --streams     every message on a unidirectional stream of its own instead of a datagram; the
//                 same messages then go as datagrams too, for the ratio of the two
//   --threads T   the client on a runtime of T worker threads (default: one thread)
//   --client-cpu C, --peer-cpu P   pin the client process / the peer process to that CPU
//
// Figures: messages per second through the client (first to last message), messages lost
// (sent but never delivered) and of these the ones the client's datagram queue dropped, CPU
// time per message of the client process and of the peer process. The last line is
//   quic ingest: <N> msg/s, <L> lost, <C> us cpu/msg
// with the client's CPU per message (with --streams, of the stream case; the line before it gives
// the ratio to the datagram case of the same run).
#include <sched.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kestrin/log.hpp"
#include "kestrin/quic_client.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/runtime.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "quic/quic_server.hpp"
#include "quic/relay_peer.hpp"
#include "support/msgpack_writer.hpp"
#include "test_ca.hpp"

namespace {

using namespace kestrin;
using namespace std::chrono_literals;
namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;

struct Config {
    std::size_t messages = 200000;
    std::size_t batch = 64;
    bool pack = false;
    double rate = 0;  // 0: as fast as possible
    bool streams = false;
    unsigned threads = 1;  // client threads: 1 runs everything on the main thread
    int client_cpu = -1;   // -1: not pinned
    int peer_cpu = -1;
};

// Keeps the calling process on one CPU (a no-op for -1).
void pin_to(int cpu) {
    if (cpu < 0) return;
    cpu_set_t set;
    CPU_ZERO(&set);
    CPU_SET(static_cast<std::size_t>(cpu), &set);
    if (sched_setaffinity(0, sizeof set, &set) != 0) std::perror("sched_setaffinity");
}

// What the peer reports back through the pipe.
struct PeerReport {
    std::uint64_t sent = 0;
    double cpu_seconds = 0;
    double seconds = 0;
};

double cpu_seconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) * 1e-6;
}

std::vector<std::byte> depth_message(std::uint64_t seq) {
    testing::MsgpackWriter w;
    w.map(9)
        .str("seq")
        .uint(seq)
        .kv("type", "depth")
        .kv("symbol", "BENCH")
        .kv_int("position", static_cast<std::int64_t>(seq % 10))
        .kv_int("operation", 1)
        .kv("side", seq % 2 == 0 ? "bid" : "ask")
        .kv_f64("price", 100.25)
        .kv_int("size", 200)
        .kv("exchange", "NSDQ");
    return w.take();
}

bool write_all(int fd, const void* data, std::size_t n) {
    const auto* p = static_cast<const char*>(data);
    while (n > 0) {
        const ssize_t w = ::write(fd, p, n);
        if (w <= 0) return false;
        p += w;
        n -= static_cast<std::size_t>(w);
    }
    return true;
}

bool read_all(int fd, void* data, std::size_t n) {
    auto* p = static_cast<char*>(data);
    while (n > 0) {
        const ssize_t r = ::read(fd, p, n);
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
    }
    return true;
}

// ---- the peer process ----

rt::awaitable<void> send_on_stream(testing::RelaySession& session, const std::vector<std::byte>& message,
                                   bool& failed) {
    auto st = co_await session.stream_message(message);
    if (!st) failed = true;
}

rt::awaitable<void> serve(std::shared_ptr<testing::QuicServer> server, Config config, int report_fd) {
    auto ex = co_await asio::this_coro::executor;
    std::vector<std::vector<std::byte>> messages;
    messages.reserve(config.messages);
    for (std::uint64_t seq = 1; seq <= config.messages; ++seq) messages.push_back(depth_message(seq));

    auto session = co_await testing::accept_relay_session(*server);
    if (!session) {
        std::fprintf(stderr, "peer: %s\n", session.error().c_str());
        co_return;
    }
    auto subscribe = co_await session->next_line();
    (void)subscribe;

    PeerReport report;
    const double cpu0 = cpu_seconds();
    const auto t0 = Clock::now();
    std::size_t next = 0;
    bool failed = false;
    while (next < messages.size() && !failed) {
        const std::size_t n = std::min(config.batch, messages.size() - next);
        if (config.streams) {
            // The batch's streams go to the connection together, as a relay sending at full
            // speed hands them over: a task a stream, all started before any is waited for.
            std::vector<rt::TaskHandle> sends;
            sends.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                sends.push_back(rt::spawn(ex, send_on_stream(*session, messages[next + i], failed), "stream"));
            }
            for (const auto& send : sends) co_await send.join();
        } else {
            // The whole batch goes to the connection in one operation, which completes once it
            // has taken all of it.
            std::vector<std::vector<std::byte>> batch(messages.begin() + static_cast<std::ptrdiff_t>(next),
                                                      messages.begin() + static_cast<std::ptrdiff_t>(next + n));
            auto st = co_await session->datagrams(std::move(batch));
            failed = !st;
        }
        next += n;
        report.sent = next;
        if (config.rate > 0) {
            const auto due = t0 + std::chrono::duration_cast<Clock::duration>(
                                      std::chrono::duration<double>(static_cast<double>(next) / config.rate));
            if (due > Clock::now()) {
                asio::steady_timer t(ex, due);
                co_await t.async_wait(asio::use_awaitable);
            }
        }
    }
    report.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    report.cpu_seconds = cpu_seconds() - cpu0;
    (void)write_all(report_fd, &report, sizeof report);
    // Stay until the client closes (its stop), so nothing in flight is cut off.
    auto [ec, why] = co_await session->conn.async_wait_closed(asio::as_tuple(asio::use_awaitable));
    (void)ec;
    (void)why;
}

[[noreturn]] void run_peer(const Config& config, int port_fd, int report_fd) {
    log::set_max_level(log::Level::Error);
    asio::io_context ctx(1);
    const auto& ca = testing::test_ca();
    testing::QuicServerOptions so;
    so.cert_file = ca.server_cert;
    so.key_file = ca.server_key;
    so.pack_datagrams = config.pack;
    auto server = testing::QuicServer::start(ctx.get_executor(), so);
    if (!server) {
        std::fprintf(stderr, "peer: %s\n", server.error().c_str());
        _exit(1);
    }
    const std::uint16_t port = (*server)->port();
    (void)write_all(port_fd, &port, sizeof port);
    bool done = false;
    asio::co_spawn(ctx, serve(*server, config, report_fd), [&](std::exception_ptr) { done = true; });
    while (!done) ctx.run_for(100ms);
    (*server)->stop();
    ctx.run_for(100ms);
    _exit(0);  // no static destructors: the parent owns the certificates
}

// ---- the client process ----

// Counts the datagrams the client reports dropped (the last "..., N on this connection").
class DropCounter final : public log::Sink {
public:
    void write(const log::Record& r) override {
        const auto at = r.message.find(" on this connection");
        if (r.message.find("datagrams dropped") == std::string::npos || at == std::string::npos) return;
        const auto comma = r.message.rfind(", ", at);
        if (comma == std::string::npos) return;
        dropped = std::strtoull(r.message.c_str() + comma + 2, nullptr, 10);
    }
    std::atomic<std::uint64_t> dropped{0};
};

// What one case came to.
struct Figures {
    std::size_t received = 0;
    std::uint64_t lost = 0;
    double rate = 0;           // messages per second through the client
    double client_cpu_us = 0;  // a message
};

// Runs one case: forks its peer, runs the client, prints the case's lines. Nothing when a
// process failed.
std::optional<Figures> run_case(const Config& config, const testing::TestCa& ca) {
    int port_pipe[2];
    int report_pipe[2];
    if (pipe(port_pipe) != 0 || pipe(report_pipe) != 0) return std::nullopt;
    const pid_t child = fork();
    if (child < 0) return std::nullopt;
    if (child == 0) {
        close(port_pipe[0]);
        close(report_pipe[0]);
        pin_to(config.peer_cpu);
        run_peer(config, port_pipe[1], report_pipe[1]);
    }
    close(port_pipe[1]);
    close(report_pipe[1]);
    const auto close_pipes = [&] {
        close(port_pipe[0]);
        close(report_pipe[0]);
    };
    pin_to(config.client_cpu);
    std::uint16_t port = 0;
    if (!read_all(port_pipe[0], &port, sizeof port)) {
        std::fprintf(stderr, "the peer did not start\n");
        close_pipes();
        return std::nullopt;
    }

    auto drops = std::make_shared<DropCounter>();
    log::set_sink(drops);
    log::set_max_level(log::Level::Warn);

    // One thread: the client, its connection and the consumer all run on this io_context; with
    // --threads, on the runtime's worker threads instead.
    asio::io_context ctx(1);
    std::optional<rt::Runtime> runtime;
    if (config.threads > 1) runtime.emplace(config.threads);
    rt::Executor ex = runtime ? runtime->executor() : rt::Executor(ctx.get_executor());
    auto channels = feed::FeedChannels::create(ex);
    auto [stop_tx, stop_rx] = rt::shutdown_signal(ex);
    quic_client::Options options;
    options.connect.trust_file = ca.ca;
    auto client =
        rt::spawn(ex,
                  quic_client::run_quic_client("quic://127.0.0.1:" + std::to_string(port), "BENCH",
                                               std::string("bench"), false, channels.senders, stop_rx, options),
                  "client");

    std::size_t received = 0;
    Clock::time_point first{}, last{};
    double cpu_first = 0, cpu_last = 0;
    std::atomic<bool> consumer_done{false};
    // Takes what is buffered without waiting; waits (with a time-out) only when the channel is
    // empty, so the consumer costs the client process little.
    auto consumer = [&]() -> rt::awaitable<void> {
        const auto take = [&] {
            if (received == 0) {
                first = Clock::now();
                cpu_first = cpu_seconds();
            }
            ++received;
            if (received == config.messages) {
                last = Clock::now();
                cpu_last = cpu_seconds();
                return true;
            }
            return false;
        };
        bool done = false;
        while (!done) {
            while (!done && channels.receivers.depth.try_recv()) done = take();
            if (done) break;
            asio::steady_timer idle(co_await asio::this_coro::executor, received == 0 ? 30s : 1s);
            auto got = co_await rt::select(channels.receivers.depth.async_recv(asio::deferred),
                                           idle.async_wait(asio::deferred));
            if (got.ok<0>() && got.value<0>()) {
                done = take();
                continue;
            }
            // Quiet for a second: what was lost is not coming.
            last = Clock::now() - 1s;
            cpu_last = cpu_seconds();
            done = true;
        }
        consumer_done = true;
    };
    rt::spawn(ex, consumer(), "consumer");
    const auto run_a_while = [&](std::chrono::milliseconds d) {
        if (runtime) std::this_thread::sleep_for(d);
        else ctx.run_for(d);
    };
    while (!consumer_done) run_a_while(50ms);

    stop_tx.send(true);
    stop_tx.reset();
    const auto until = Clock::now() + 3s;
    while (!client.finished() && Clock::now() < until) run_a_while(10ms);
    if (runtime) runtime->stop();

    PeerReport peer;
    const bool reported = read_all(report_pipe[0], &peer, sizeof peer);
    int status = 0;
    waitpid(child, &status, 0);
    close_pipes();
    if (!reported) {
        std::fprintf(stderr, "the peer sent no report\n");
        return std::nullopt;
    }

    Figures f;
    const double seconds = std::chrono::duration<double>(last - first).count();
    f.received = received;
    f.rate = seconds > 0 ? static_cast<double>(received) / seconds : 0;
    f.lost = peer.sent > received ? peer.sent - received : 0;
    f.client_cpu_us = received > 0 ? (cpu_last - cpu_first) * 1e6 / static_cast<double>(received) : 0;
    const double peer_cpu_us = peer.sent > 0 ? peer.cpu_seconds * 1e6 / static_cast<double>(peer.sent) : 0;
    std::printf("case: %s, %s, batch %zu, %u client thread(s)%s\n", config.streams ? "streams" : "datagrams",
                config.pack ? "several messages a packet" : "one message a packet", config.batch, config.threads,
                config.rate > 0 ? (", rate " + std::to_string(static_cast<long>(config.rate)) + "/s").c_str() : "");
    std::printf("peer: %llu sent in %.3f s (%.0f msg/s), %.2f us cpu/msg\n", static_cast<unsigned long long>(peer.sent),
                peer.seconds, peer.seconds > 0 ? static_cast<double>(peer.sent) / peer.seconds : 0, peer_cpu_us);
    std::printf("client: %zu received in %.3f s, %.2f us cpu/msg, %llu dropped by its datagram queue\n", received,
                seconds, f.client_cpu_us, static_cast<unsigned long long>(drops->dropped.load()));
    return f;
}

}  // namespace

int main(int argc, char** argv) {
    Config config;
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool has_value = i + 1 < argc;
        if (a == "--messages" && has_value) config.messages = std::strtoull(argv[++i], nullptr, 10);
        else if (a == "--batch" && has_value)
            config.batch = std::max<std::size_t>(1, std::strtoull(argv[++i], nullptr, 10));
        else if (a == "--rate" && has_value) config.rate = std::strtod(argv[++i], nullptr);
        else if (a == "--pack") config.pack = true;
        else if (a == "--streams") config.streams = true;
        else if (a == "--threads" && has_value)
            config.threads = static_cast<unsigned>(std::max(1L, std::strtol(argv[++i], nullptr, 10)));
        else if (a == "--client-cpu" && has_value)
            config.client_cpu = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        else if (a == "--peer-cpu" && has_value)
            config.peer_cpu = static_cast<int>(std::strtol(argv[++i], nullptr, 10));
        else {
            std::fprintf(stderr,
                         "usage: quic_bench [--messages N] [--batch B] [--pack] [--rate R] [--streams] [--threads T] "
                         "[--client-cpu C] [--peer-cpu P]\n");
            return 2;
        }
    }
    const auto& ca = testing::test_ca();  // made before the forks: every process uses the same files

    const auto measured = run_case(config, ca);
    if (!measured) return 1;
    if (config.streams) {
        // The same messages as datagrams, for the ratio.
        Config datagrams = config;
        datagrams.streams = false;
        const auto compared = run_case(datagrams, ca);
        if (!compared) return 1;
        const double ratio = compared->client_cpu_us > 0 ? measured->client_cpu_us / compared->client_cpu_us : 0;
        std::printf("streams against datagrams: %.1fx the client's cpu a message (%.2f us against %.2f us)\n", ratio,
                    measured->client_cpu_us, compared->client_cpu_us);
    }
    std::printf("quic ingest: %.0f msg/s, %llu lost, %.2f us cpu/msg\n", measured->rate,
                static_cast<unsigned long long>(measured->lost), measured->client_cpu_us);
    return 0;
}
