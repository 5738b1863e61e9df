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

// The relay peer on that stack (tools/kestrin/tests/peers/quic/matrixai_relay.mjs).
std::string relay_script() { return source_root() + "/tools/kestrin/tests/peers/quic/matrixai_relay.mjs"; }
bool relay_installed() { return std::filesystem::exists(source_root() + "/node_modules/@matrixai/quic"); }
constexpr const char* not_installed = "@matrixai/quic is not installed (npm install at the repository root)";

// The port the node relay listens on, once it says so (a failure when it does not within 20 s).
rt::awaitable<std::optional<std::string>> listening_port(const NodePeer& node) {
    const auto listening_holds = [&] { return node.starting_with("listening ").has_value(); };
    const testing::Duration listening_limit = 20s;
    auto listening = co_await eventually(listening_holds, listening_limit);
    EXPECT_TRUE(listening) << "node did not start";
    if (!listening) co_return std::nullopt;
    co_return node.starting_with("listening ");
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

// What a run of the relay's feed came to (see MatrixaiInterop::run_feed).
struct FeedRun {
    std::uint64_t fed = 0;               // the last number the relay sent, as it told it
    std::vector<std::uint64_t> missing;  // stream messages up to there that never came
    std::size_t datagrams = 0;           // datagram messages up to there that came
    std::ptrdiff_t connects = 0;         // connections the client made
    std::vector<std::string> warnings;   // the client's WARN and ERROR lines
    std::size_t freed = 0;               // streams freed unended (the engine's DEBUG lines)
    // Resident memory 15 s in, and the most after that.
    std::size_t resident_early = 0;
    std::size_t resident_most = 0;
    // The relay's longest wait for the client's stream credit, and its waits longer than a
    // second, as it told them.
    std::optional<std::uint64_t> longest_credit_wait_ms;
    std::vector<std::string> credit_waits;
    std::optional<std::uint64_t> most_open;  // the most streams the relay held open at once
    std::vector<std::string> relay_lines;    // all the relay printed, for a failure's report
    std::vector<std::string> log_lines;      // the client's log at INFO and above, likewise

    std::uint64_t datagrams_sent() const { return (fed + 1) / 2; }
};

class MatrixaiInterop : public LoopbackTest {
protected:
    // The relay client as shipped (but for the test CA) against the relay's feed of 1,000
    // messages a second, `relay_args` added to its command line; straight over loopback, or with
    // `loss` > 0 through a path that loses that share of the packets each way. The depth messages
    // are taken from the session's channels for `run_for`; then the relay tells how far it got
    // (its feed goes on), every stream message up to there is waited for (30 s at most), and the
    // client is stopped.
    FeedRun run_feed(const std::vector<std::string>& relay_args, double loss, std::chrono::milliseconds run_for) {
        FeedRun r;
        const auto& ca = test_ca();
        std::vector<std::string> argv = {"node",  relay_script(), "--cert", ca.server_cert,
                                         "--key", ca.server_key,  "--feed", "1000"};
        argv.insert(argv.end(), relay_args.begin(), relay_args.end());
        NodePeer node;
        EXPECT_TRUE(node.start(argv));

        log::ScopedCapture cap;
        auto channels = feed::FeedChannels::create(ex());
        auto [stop_tx, stop_rx] = rt::shutdown_signal(ex());
        quic_client::Options options;  // as shipped, but for the test CA
        options.connect.trust_file = ca.ca;
        rt::TaskHandle client;
        std::optional<LossyPath> path;
        std::vector<bool> seen;

        run(
            [&]() -> rt::awaitable<void> {
                auto listening = co_await listening_port(node);
                if (!listening) co_return;
                auto port = static_cast<std::uint16_t>(std::stoi(*listening));
                if (loss > 0) {
                    path.emplace(ex(), quic::udp::endpoint(asio::ip::make_address("127.0.0.1"), port));
                    path->lose_at_random(loss, 20261216);
                    port = path->address().port();
                }
                client = rt::spawn(
                    ex(),
                    quic_client::run_quic_client("quic://127.0.0.1:" + std::to_string(port), "ACME",
                                                 std::string("interop-key"), false, channels.senders, stop_rx, options),
                    "quic client");

                // Reads the depth messages until `until` or, once the relay has told how far it
                // got, until every stream message up to there has come.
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
                        if (r.resident_early == 0 && now - started >= 15s) r.resident_early = resident_bytes();
                        if (r.resident_early != 0) r.resident_most = std::max(r.resident_most, resident_bytes());
                        if (r.fed != 0) {
                            bool all = seen.size() > r.fed;
                            for (std::uint64_t n = 2; all && n <= r.fed; n += 2) all = seen[n];
                            if (all) co_return;
                        }
                    }
                };
                co_await take(started + run_for);
                node.signal(SIGUSR1);
                const auto fed_holds = [&] { return node.starting_with("fed ").has_value(); };
                auto told = co_await eventually(fed_holds, 10s);
                EXPECT_TRUE(told);
                if (told) r.fed = std::stoull(*node.starting_with("fed "));
                co_await take(std::chrono::steady_clock::now() + 30s);  // the feed goes on meanwhile
                stop_tx.send(true);
                stop_tx.reset();
                const auto ended_holds = [&] { return client.finished(); };
                auto ended = co_await eventually(ended_holds, 10s);
                EXPECT_TRUE(ended);
            }(),
            run_for + 120s);
        if (path) path->close();

        for (std::uint64_t n = 1; n <= r.fed; ++n) {
            const bool came = n < seen.size() && seen[n];
            if (n % 2 == 0 && !came) r.missing.push_back(n);
            if (n % 2 == 1 && came) ++r.datagrams;
        }
        const auto infos = cap->messages(log::Level::Info, log::target::quic_client);
        r.connects = std::count_if(infos.begin(), infos.end(),
                                   [](const std::string& line) { return line.rfind("L2 QUIC: connected to", 0) == 0; });
        r.warnings = cap->messages(log::Level::Warn);
        r.freed = cap->messages(log::Level::Debug, log::target::quic).size();
        if (const auto longest = node.starting_with("longest credit wait "))
            r.longest_credit_wait_ms = std::stoull(*longest);
        if (const auto most = node.starting_with("most open ")) r.most_open = std::stoull(*most);
        r.relay_lines = node.lines();
        for (const auto& line : r.relay_lines) {
            if (line.rfind("credit wait ", 0) == 0) r.credit_waits.push_back(line);
        }
        for (const auto& record : cap->records()) {
            if (record.level >= log::Level::Info) r.log_lines.push_back(log::format_line(record, false));
        }
        return r;
    }

    // What every feed run must come to: one connection throughout, every stream message, and no
    // growth (a leak of a few hundred bytes a stream would show as megabytes here).
    static void expect_whole_feed(const FeedRun& r) {
        EXPECT_GT(r.fed, 0u);
        EXPECT_TRUE(r.missing.empty()) << r.missing.size() << " stream messages never came, the first "
                                       << (r.missing.empty() ? 0 : r.missing.front());
        EXPECT_EQ(r.connects, 1) << "the connection was made again";
        EXPECT_LT(r.resident_most, r.resident_early + (24u << 20)) << "resident memory grew from " << r.resident_early;
    }

    // The figures of a run, and on a failure all that the relay and the client said.
    static void report(const FeedRun& r, std::chrono::milliseconds run_for) {
        const auto told = [](const std::optional<std::uint64_t>& v) {
            return v ? std::to_string(*v) : std::string("(not told)");
        };
        std::fprintf(stderr,
                     "  fed %llu (%.0f a second), %zu of %llu datagrams came, %zu streams freed unended; the relay "
                     "waited %s ms at most for stream credit and held %s streams open at most; resident memory "
                     "%.1f MB 15 s in, %.1f MB at most after\n",
                     static_cast<unsigned long long>(r.fed),
                     static_cast<double>(r.fed) * 1000.0 / static_cast<double>(run_for.count()), r.datagrams,
                     static_cast<unsigned long long>(r.datagrams_sent()), r.freed,
                     told(r.longest_credit_wait_ms).c_str(), told(r.most_open).c_str(),
                     static_cast<double>(r.resident_early) / 1e6, static_cast<double>(r.resident_most) / 1e6);
        if (!HasFailure()) return;
        for (const auto& l : r.relay_lines) std::fprintf(stderr, "  node: %s\n", l.c_str());
        for (const auto& l : r.log_lines) std::fprintf(stderr, "  log: %s\n", l.c_str());
    }
};

TEST_F(MatrixaiInterop, RelayClientAgainstAnotherQuicStack) {
    if (!relay_installed()) GTEST_SKIP() << not_installed;
    const auto& ca = test_ca();
    NodePeer node;
    ASSERT_TRUE(node.start({"node", relay_script(), "--cert", ca.server_cert, "--key", ca.server_key, "--datagram",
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

// How long a feed runs: KESTRIN_INTEROP_FEED_SECONDS (60; scripts/quic-interop-soak runs it for
// longer).
std::chrono::milliseconds feed_time() {
    return std::chrono::milliseconds(static_cast<std::int64_t>(1000 * env_number("KESTRIN_INTEROP_FEED_SECONDS", 60)));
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
    if (!relay_installed()) GTEST_SKIP() << not_installed;
    allow_log("L2 QUIC seq gap: ");  // datagrams lost on the path
    const auto run_for = feed_time();
    const FeedRun r = run_feed({}, env_number("KESTRIN_INTEROP_FEED_LOSS", 0.02), run_for);
    expect_whole_feed(r);
    EXPECT_GT(r.datagrams, r.fed / 4) << "of " << r.datagrams_sent() << " datagrams";
    for (const auto& line : r.warnings) EXPECT_EQ(line.rfind("L2 QUIC seq gap:", 0), 0u) << line;
    report(r, run_for);
}

// The same feed straight over loopback, with every stream held open by the relay once its
// message is out (it never ends one): the client asks the relay to stop each once its message is
// in, and the relay, which resets it then, never holds many open nor waits for credit for a new
// one. Streams left to wait for an end that never comes would pile up on both sides: the relay,
// holding thousands open, slows down, and at the full rate would run out of credit for new
// streams within half a minute. Every message comes (every stream message, and every datagram but those the last
// moments may still have on their way), nothing is logged as a warning, the relay holds at most
// two seconds' streams open and never waits a second for stream credit, and the client does not
// grow. KESTRIN_INTEROP_FEED_SECONDS (60) sets the run.
TEST_F(MatrixaiInterop, AFeedOfStreamsNeverEndedGetsThroughWholeWithoutHoldingTheRelayBack) {
    if (!relay_installed()) GTEST_SKIP() << not_installed;
    const auto run_for = feed_time();
    const FeedRun r = run_feed({"--unended", "1"}, 0, run_for);
    expect_whole_feed(r);
    EXPECT_GE(r.datagrams * 100, r.datagrams_sent() * 99) << "of " << r.datagrams_sent() << " datagrams";
    EXPECT_TRUE(r.warnings.empty()) << r.warnings.size() << " warnings, the first " << r.warnings.front();
    EXPECT_TRUE(r.most_open.has_value() && r.longest_credit_wait_ms.has_value()) << "the relay did not tell";
    EXPECT_LE(r.most_open.value_or(0), 1000u) << "streams the relay held open at once";
    EXPECT_LE(r.longest_credit_wait_ms.value_or(0), 1000u)
        << "the relay waited for stream credit, " << r.credit_waits.size() << " times more than a second";
    report(r, run_for);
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
