// The QUIC relay client against a relay peer on @matrixai/quic (quiche + BoringSSL), a QUIC
// implementation nobody here wrote, run by node on loopback.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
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
            const auto listening_holds = [&] { return node.starting_with("listening ").has_value(); };
            const testing::Duration listening_limit = 20s;
            auto listening = co_await eventually(listening_holds, listening_limit);
            EXPECT_TRUE(listening) << "node did not start";
            if (!listening) co_return;
            const auto port = *node.starting_with("listening ");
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
