// The QUIC relay client against a relay peer on @matrixai/quic (quiche + BoringSSL), a QUIC
// implementation nobody here wrote, run by node on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>

#include "kestrin/log.hpp"
#include "kestrin/quic_client.hpp"
#include "kestrin/runtime/select.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "quic/quic_test_support.hpp"
#include "support/log_watch.hpp"
#include "support/msgpack_writer.hpp"

namespace kestrin::testing {
namespace {

std::string hex(const std::vector<std::byte>& bytes) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (auto b : bytes) {
        const auto v = std::to_integer<unsigned>(b);
        out += digits[v >> 4];
        out += digits[v & 15];
    }
    return out;
}

std::vector<std::byte> depth(std::uint64_t seq, std::int64_t position) {
    MsgpackWriter w;
    w.map(9)
        .str("seq")
        .uint(seq)
        .kv("type", "depth")
        .kv("symbol", "ACME")
        .kv_int("position", position)
        .kv_int("operation", 0)
        .kv("side", "ask")
        .kv_f64("price", 20.25)
        .kv_int("size", 300)
        .kv("exchange", "IEX");
    return w.take();
}

// A child process whose standard output is collected line by line.
class NodePeer {
public:
    bool start(const std::vector<std::string>& argv) {
        int fds[2];
        if (pipe(fds) != 0) return false;
        pid_ = fork();
        if (pid_ == 0) {
            dup2(fds[1], STDOUT_FILENO);
            close(fds[0]);
            close(fds[1]);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));  // NOLINT
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        fd_ = fds[0];
        reader_ = std::thread([this] {
            std::string partial;
            char buf[4096];
            for (;;) {
                const auto n = read(fd_, buf, sizeof buf);
                if (n <= 0) break;
                partial.append(buf, static_cast<std::size_t>(n));
                for (auto nl = partial.find('\n'); nl != std::string::npos; nl = partial.find('\n')) {
                    std::lock_guard l(mutex_);
                    lines_.push_back(partial.substr(0, nl));
                    partial.erase(0, nl + 1);
                }
            }
        });
        return pid_ > 0;
    }

    void signal(int sig) const {
        if (pid_ > 0) kill(pid_, sig);
    }

    std::vector<std::string> lines() const {
        std::lock_guard l(mutex_);
        return lines_;
    }
    bool has(const std::string& line) const {
        auto all = lines();
        return std::find(all.begin(), all.end(), line) != all.end();
    }
    std::optional<std::string> starting_with(const std::string& prefix) const {
        for (const auto& l : lines()) {
            if (l.rfind(prefix, 0) == 0) return l.substr(prefix.size());
        }
        return std::nullopt;
    }

    ~NodePeer() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int status = 0;
            for (int i = 0; i < 100 && waitpid(pid_, &status, WNOHANG) == 0; ++i) usleep(20000);
            kill(pid_, SIGKILL);
            waitpid(pid_, &status, 0);
        }
        if (reader_.joinable()) reader_.join();
        if (fd_ >= 0) close(fd_);
    }

private:
    pid_t pid_ = -1;
    int fd_ = -1;
    std::thread reader_;
    mutable std::mutex mutex_;
    std::vector<std::string> lines_;
};

class MatrixaiInterop : public LoopbackTest {};

// The port the node relay listens on, once it says so (a failure when it does not within 20 s).
rt::awaitable<std::optional<std::string>> listening_port(const NodePeer& node) {
    const auto listening_holds = [&] { return node.starting_with("listening ").has_value(); };
    const testing::Duration listening_limit = 20s;
    auto listening = co_await eventually(listening_holds, listening_limit);
    EXPECT_TRUE(listening) << "node did not start";
    if (!listening) co_return std::nullopt;
    co_return node.starting_with("listening ");
}

TEST_F(MatrixaiInterop, RelayClientAgainstAnotherQuicStack) {
    const auto root = source_root();
    const auto script = root + "/tools/kestrin/tests/peers/quic/matrixai_relay.mjs";
    if (!std::filesystem::exists(root + "/node_modules/@matrixai/quic")) {
        GTEST_SKIP() << "@matrixai/quic is not installed (npm install at the repository root)";
    }
    const auto& ca = test_ca();
    NodePeer node;
    ASSERT_TRUE(node.start({"node", script, "--cert", ca.server_cert, "--key", ca.server_key, "--datagram",
                            hex(depth(1, 7)), "--stream", hex(depth(2, 8))}));

    log::ScopedCapture cap;
    auto channels = feed::FeedChannels::create(ex());
    auto [stop_tx, stop_rx] = rt::shutdown_signal(ex());
    quic_client::Options options;
    options.reconnect_pause = 100ms;
    options.connect.trust_file = ca.ca;
    rt::TaskHandle client;

    run(
        [&]() -> rt::awaitable<void> {
            auto listening = co_await listening_port(node);
            if (!listening) co_return;
            const auto port = *listening;
            client =
                rt::spawn(ex(),
                          quic_client::run_quic_client("quic://127.0.0.1:" + port, "ACME", std::string("interop-key"),
                                                       false, channels.senders, stop_rx, options),
                          "quic client");
            std::vector<std::int32_t> positions;
            for (int i = 0; i < 2; ++i) {
                asio::steady_timer timer(ex(), 10s);
                auto got = co_await rt::select(channels.receivers.depth.async_recv(asio::deferred),
                                               timer.async_wait(asio::deferred));
                if (const auto& event = got.value<0>(); got.ok<0>() && event) positions.push_back(event->position);
            }
            std::sort(positions.begin(), positions.end());
            EXPECT_EQ(positions, (std::vector<std::int32_t>{7, 8}));
            stop_tx.send(true);
            stop_tx.reset();
            const auto ended_holds = [&] { return client.finished(); };
            auto ended = co_await eventually(ended_holds);
            EXPECT_TRUE(ended);
            const auto closed_holds = [&] { return node.starting_with("close: ").has_value(); };
            auto closed = co_await eventually(closed_holds);
            EXPECT_TRUE(closed);
        }(),
        40s);

    EXPECT_TRUE(node.has("line: {\"action\":\"auth\",\"api_key\":\"interop-key\"}"));
    EXPECT_TRUE(node.has("line: {\"action\":\"subscribe\",\"symbol\":\"ACME\"}"));
    EXPECT_EQ(node.starting_with("close: ").value_or("none"), "app=true code=0 reason=shutdown");
    if (HasFailure()) {
        for (const auto& l : node.lines()) std::fprintf(stderr, "  node: %s\n", l.c_str());
        for (const auto& r : cap->records()) std::fprintf(stderr, "  log: %s\n", log::format_line(r, false).c_str());
    }
}

// The process's resident memory in bytes.
std::size_t resident_bytes() {
    std::FILE* f = std::fopen("/proc/self/statm", "r");
    if (f == nullptr) return 0;
    unsigned long size = 0;
    unsigned long resident = 0;
    const int got = std::fscanf(f, "%lu %lu", &size, &resident);
    std::fclose(f);
    return got == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

double env_number(const char* name, double fallback) {
    const char* text = std::getenv(name);
    if (text == nullptr || *text == '\0') return fallback;
    char* end = nullptr;
    const double value = std::strtod(text, &end);
    return end != text ? value : fallback;
}

// The relay client as shipped against a relay on that stack that sends 1,000 messages a second,
// every other one on a stream of its own (the message, then the stream's end in a packet of its
// own), through a path that loses a share of the packets each way. That stack, asked to stop a
// stream it has sent in full, neither ends nor resets it: the client must keep one connection
// throughout, get every stream message, log no warning but the gaps of lost datagrams, and not
// grow. KESTRIN_INTEROP_FEED_SECONDS (60) and KESTRIN_INTEROP_FEED_LOSS (0.02) set the run
// (scripts/quic-interop-soak runs it for longer). That stack (quiche 0.18) itself stops sending
// for good after a minute or more at 5 % loss (its congestion window taken up with nothing in
// flight), which no client can mend: runs of minutes keep to 1-2 %.
TEST_F(MatrixaiInterop, AFeedOverALossyPathKeepsItsConnectionAndEveryStreamMessage) {
    const auto root = source_root();
    const auto script = root + "/tools/kestrin/tests/peers/quic/matrixai_relay.mjs";
    if (!std::filesystem::exists(root + "/node_modules/@matrixai/quic")) {
        GTEST_SKIP() << "@matrixai/quic is not installed (npm install at the repository root)";
    }
    const auto run_for =
        std::chrono::milliseconds(static_cast<std::int64_t>(1000 * env_number("KESTRIN_INTEROP_FEED_SECONDS", 60)));
    const double loss = env_number("KESTRIN_INTEROP_FEED_LOSS", 0.02);
    const auto& ca = test_ca();
    NodePeer node;
    ASSERT_TRUE(node.start({"node", script, "--cert", ca.server_cert, "--key", ca.server_key, "--feed", "1000"}));
    allow_log("L2 QUIC seq gap: ");  // datagrams lost on the path

    log::ScopedCapture cap;
    auto channels = feed::FeedChannels::create(ex());
    auto [stop_tx, stop_rx] = rt::shutdown_signal(ex());
    quic_client::Options options;  // as shipped, but for the test CA
    options.connect.trust_file = ca.ca;
    rt::TaskHandle client;
    std::optional<LossyPath> path;
    std::vector<bool> seen;
    std::uint64_t fed = 0;
    std::size_t resident_early = 0;
    std::size_t resident_most = 0;

    run(
        [&]() -> rt::awaitable<void> {
            auto listening = co_await listening_port(node);
            if (!listening) co_return;
            const auto port = static_cast<std::uint16_t>(std::stoi(*listening));
            path.emplace(ex(), quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
            path->lose_at_random(loss, 20261216);
            client = rt::spawn(
                ex(),
                quic_client::run_quic_client("quic://127.0.0.1:" + std::to_string(path->address().port()), "ACME",
                                             std::string("interop-key"), false, channels.senders, stop_rx, options),
                "quic client");

            // Reads the depth messages until `until` or, once the feed has stopped, until every
            // stream message has come.
            const auto started = std::chrono::steady_clock::now();
            const auto take = [&](std::chrono::steady_clock::time_point until) -> rt::awaitable<void> {
                while (std::chrono::steady_clock::now() < until) {
                    asio::steady_timer timer(ex(), 500ms);
                    auto got = co_await rt::select(channels.receivers.depth.async_recv(asio::deferred),
                                                   timer.async_wait(asio::deferred));
                    if (got.ok<0>()) {
                        const auto& event = got.value<0>();
                        if (!event) co_return;
                        const auto n = static_cast<std::size_t>(event->position);
                        if (n >= seen.size()) seen.resize(n + 1, false);
                        seen[n] = true;
                    }
                    const auto now = std::chrono::steady_clock::now();
                    if (resident_early == 0 && now - started >= 15s) resident_early = resident_bytes();
                    if (resident_early != 0) resident_most = std::max(resident_most, resident_bytes());
                    if (fed != 0) {
                        bool all = seen.size() > fed;
                        for (std::uint64_t n = 2; all && n <= fed; n += 2) all = seen[n];
                        if (all) co_return;
                    }
                }
            };
            co_await take(started + run_for);
            node.signal(SIGUSR1);
            const auto fed_holds = [&] { return node.starting_with("fed ").has_value(); };
            auto told = co_await eventually(fed_holds, 10s);
            EXPECT_TRUE(told);
            if (told) fed = std::stoull(*node.starting_with("fed "));
            co_await take(std::chrono::steady_clock::now() + 30s);  // the feed goes on meanwhile
            stop_tx.send(true);
            stop_tx.reset();
            const auto ended_holds = [&] { return client.finished(); };
            auto ended = co_await eventually(ended_holds, 10s);
            EXPECT_TRUE(ended);
        }(),
        run_for + 120s);
    if (path) path->close();

    EXPECT_GT(fed, 0u);
    std::vector<std::uint64_t> missing;
    std::size_t datagrams = 0;
    for (std::uint64_t n = 1; n <= fed; ++n) {
        const bool came = n < seen.size() && seen[n];
        if (n % 2 == 0 && !came) missing.push_back(n);
        if (n % 2 == 1 && came) ++datagrams;
    }
    EXPECT_TRUE(missing.empty()) << missing.size() << " stream messages never came, the first " << missing.front();
    EXPECT_GT(datagrams, fed / 4) << "of " << (fed + 1) / 2 << " datagrams";
    const auto infos = cap->messages(log::Level::Info, log::target::quic_client);
    const auto connects = std::count_if(infos.begin(), infos.end(), [](const std::string& line) {
        return line.rfind("L2 QUIC: connected to", 0) == 0;
    });
    EXPECT_EQ(connects, 1) << "the connection was made again";
    for (const auto& line : cap->messages(log::Level::Warn)) {
        EXPECT_EQ(line.rfind("L2 QUIC seq gap:", 0), 0u) << line;
    }
    // A leak of a few hundred bytes a stream would show as megabytes here.
    EXPECT_LT(resident_most, resident_early + (24u << 20)) << "resident memory grew from " << resident_early;
    const auto freed = cap->messages(log::Level::Debug, log::target::quic).size();
    std::fprintf(stderr, "  fed %llu, %zu of the datagrams came, %zu streams freed unended\n",
                 static_cast<unsigned long long>(fed), datagrams, freed);
    if (HasFailure()) {
        for (const auto& l : node.lines()) std::fprintf(stderr, "  node: %s\n", l.c_str());
        for (const auto& r : cap->records()) {
            if (r.level >= log::Level::Info) std::fprintf(stderr, "  log: %s\n", log::format_line(r, false).c_str());
        }
    }
}

// The relay-peer program: a manual run of the viewer and the end-to-end tests use it.
class RelayPeerProgram : public LoopbackTest {};

TEST_F(RelayPeerProgram, ServesASyntheticBookForAnySymbol) {
    allow_log("L2 QUIC seq gap: ");  // datagrams may be dropped on a loaded machine (see below)
    std::string dir = (std::filesystem::temp_directory_path() / "relay-peer-test.XXXXXX").string();
    ASSERT_NE(mkdtemp(dir.data()), nullptr);
    NodePeer peer;  // any child process with its output collected
    ASSERT_TRUE(peer.start({KESTRIN_RELAY_PEER_BIN, "--ca-dir", dir, "--interval-ms", "2", "--seed", "5"}));

    log::ScopedCapture cap;
    auto channels = feed::FeedChannels::create(ex());
    auto [stop_tx, stop_rx] = rt::shutdown_signal(ex());
    rt::TaskHandle client;
    run(
        [&]() -> rt::awaitable<void> {
            const auto up_holds = [&] { return peer.starting_with("quic ").has_value(); };
            const testing::Duration up_limit = 20s;
            auto up = co_await eventually(up_holds, up_limit);
            EXPECT_TRUE(up);
            if (!up) co_return;
            quic_client::Options options;
            options.connect.trust_file = dir + "/ca.pem";
            client = rt::spawn(ex(),
                               quic_client::run_quic_client("quic://" + *peer.starting_with("quic "), "ZZTEST",
                                                            std::nullopt, true, channels.senders, stop_rx, options),
                               "quic client");
            // The snapshot's rows, then changes.
            std::size_t rows = 0;
            for (; rows < 40; ++rows) {
                asio::steady_timer timer(ex(), 10s);
                auto got = co_await rt::select(channels.receivers.depth.async_recv(asio::deferred),
                                               timer.async_wait(asio::deferred));
                if (!got.ok<0>() || !got.value<0>()) break;
            }
            EXPECT_EQ(rows, 40u);
            auto company = co_await channels.receivers.company.recv();
            EXPECT_TRUE(company && *company && (*company)->long_name == "ZZTEST Synthetic Holdings Inc.");
            auto status = co_await channels.receivers.status.recv();
            EXPECT_TRUE(status.has_value());
            auto band = co_await channels.receivers.luld.recv();
            EXPECT_TRUE(band && band->limit_up > band->limit_down);
            stop_tx.send(true);
            stop_tx.reset();
            const auto ended_holds = [&] { return client.finished(); };
            auto ended = co_await eventually(ended_holds);
            EXPECT_TRUE(ended);
        }(),
        40s);
    // No connection trouble. A sequence gap is not a fault here: datagrams are unreliable, and a
    // loaded machine may drop one on loopback.
    for (const auto& warning : cap->messages(log::Level::Warn, log::target::quic_client)) {
        EXPECT_EQ(warning.rfind("L2 QUIC seq gap:", 0), 0u) << warning;
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
}

}  // namespace
}  // namespace kestrin::testing
