// relay-peer: a loopback market-data relay serving a synthetic, changing book for any symbol,
// for the end-to-end tests and for running the viewer by hand.
//
//   relay-peer [--quic-port N] [--ws-port N] [--cert F --key F | --ca-dir DIR] [--symbols A,B]
//              [--info-symbols A,B] [--interval-ms N] [--seed N] [--api-key K]
//
// --info-symbols: only these symbols get company information, status texts and bands; the
// others get their book, trades and volume alone.
//
// Without --cert/--key it makes a test CA in --ca-dir (default: a temporary folder) and prints
// the CA file to trust (SSL_CERT_FILE=<ca.pem>). Prints one line per transport,
// "quic 127.0.0.1:<port>" and "wss 127.0.0.1:<port>", then serves until SIGINT or SIGTERM.
// On SIGUSR1 it prints "sent <n>": the changes sent so far over QUIC, all clients together.
#include <unistd.h>
#include <atomic>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <future>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/signal_set.hpp>

#include "kestrin/log.hpp"
#include "kestrin/runtime/runtime.hpp"
#include "kestrin/runtime/task.hpp"
#include "quic/quic_server.hpp"
#include "quic/relay_peer.hpp"
#include "synthetic_ws.hpp"
#include "test_ca.hpp"

namespace {

struct Args {
    std::uint16_t quic_port = 0;
    std::uint16_t ws_port = 0;
    std::string cert, key, ca_dir;
    std::set<std::string> symbols;       // empty: any symbol
    std::set<std::string> info_symbols;  // empty: every symbol
    int interval_ms = 50;
    std::uint64_t seed = 1;
    std::optional<std::string> api_key;
};

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr,
                 "relay-peer: %s\nusage: relay-peer [--quic-port N] [--ws-port N] [--cert F --key F | --ca-dir DIR] "
                 "[--symbols A,B] [--info-symbols A,B] [--interval-ms N] [--seed N] [--api-key K]\n",
                 why);
    std::exit(2);
}

std::set<std::string> symbol_list(const std::string& text) {
    std::set<std::string> out;
    std::stringstream ss(text);
    for (std::string s; std::getline(ss, s, ',');) {
        if (!s.empty()) out.insert(s);
    }
    return out;
}

Args parse(int argc, char** argv) {
    Args a;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argc) usage(("missing value for " + opt).c_str());
            return argv[++i];
        };
        if (opt == "--quic-port") a.quic_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (opt == "--ws-port") a.ws_port = static_cast<std::uint16_t>(std::stoul(value()));
        else if (opt == "--cert") a.cert = value();
        else if (opt == "--key") a.key = value();
        else if (opt == "--ca-dir") a.ca_dir = value();
        else if (opt == "--interval-ms") a.interval_ms = std::stoi(value());
        else if (opt == "--seed") a.seed = std::stoull(value());
        else if (opt == "--api-key") a.api_key = value();
        else if (opt == "--symbols") a.symbols = symbol_list(value());
        else if (opt == "--info-symbols") a.info_symbols = symbol_list(value());
        else usage(("unknown option " + opt).c_str());
    }
    if (a.cert.empty() != a.key.empty()) usage("--cert and --key go together");
    return a;
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrin;
    Args args = parse(argc, argv);
    log::set_sink(std::make_shared<log::ConsoleSink>(log::color_from_environment()));

    if (args.cert.empty()) {
        if (args.ca_dir.empty()) {
            args.ca_dir =
                (std::filesystem::temp_directory_path() / ("relay-peer-ca-" + std::to_string(getpid()))).string();
        }
        if (!testing::make_test_ca(args.ca_dir)) usage("cannot make the test CA");
        args.cert = args.ca_dir + "/server.pem";
        args.key = args.ca_dir + "/server.key";
        std::printf("ca %s/ca.pem\n", args.ca_dir.c_str());
    }

    rt::Runtime runtime(2);
    testing::FeedServeOptions feed;
    feed.seed = args.seed;
    feed.interval = std::chrono::milliseconds(args.interval_ms);
    feed.required_key = args.api_key;
    feed.symbols = args.symbols;
    feed.info_symbols = args.info_symbols;
    feed.sent = std::make_shared<std::atomic<std::uint64_t>>(0);

    // "sent <n>" on each SIGUSR1, for benchmarks that count the rate served; set up
    // before the address lines, which tell a script that the signal is safe to send.
    boost::asio::signal_set report(runtime.executor(), SIGUSR1);
    std::function<void(const boost::system::error_code&, int)> on_report = [&](const boost::system::error_code& ec,
                                                                               int) {
        if (ec) return;
        std::printf("sent %llu\n", static_cast<unsigned long long>(feed.sent->load(std::memory_order_relaxed)));
        std::fflush(stdout);
        report.async_wait(on_report);
    };
    report.async_wait(on_report);

    // Transports: each binds, prints its line, and serves the same synthetic feed.
    testing::QuicServerOptions quic_options;
    quic_options.cert_file = args.cert;
    quic_options.key_file = args.key;
    quic_options.port = args.quic_port;
    auto quic_server = testing::QuicServer::start(runtime.executor(), quic_options);
    if (!quic_server) usage(("QUIC: " + quic_server.error()).c_str());
    std::printf("quic 127.0.0.1:%u\n", static_cast<unsigned>((*quic_server)->port()));
    std::fflush(stdout);
    rt::spawn(runtime.executor(), testing::run_synthetic_relay(*quic_server, feed), "relay-peer quic");

    testing::WsFeedOptions ws_feed;
    ws_feed.seed = args.seed;
    ws_feed.interval = std::chrono::milliseconds(args.interval_ms);
    ws_feed.required_key = args.api_key;
    ws_feed.symbols = args.symbols;
    ws_feed.info_symbols = args.info_symbols;
    auto ws_server =
        testing::serve_synthetic_ws(runtime.executor(), args.ws_port, testing::WsPeerTls{args.cert, args.key}, ws_feed);
    if (!ws_server) usage(("WS: " + ws_server.error()).c_str());
    std::printf("wss 127.0.0.1:%u\n", static_cast<unsigned>((*ws_server)->port()));
    std::fflush(stdout);

    // Until SIGINT or SIGTERM.
    std::promise<void> done;
    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { done.set_value(); });
    done.get_future().wait();
    (*quic_server)->stop();
    (*ws_server)->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime.stop();
    return 0;
}
