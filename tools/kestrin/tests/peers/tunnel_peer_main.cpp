// tunnel-peer: a loopback tunnel endpoint with the broker gateway peer behind it, for the
// end-to-end tests of the "quic-tunnel" protocol and for running the viewer by hand.
//
//   tunnel-peer [--deny TEXT]
//
// Makes the test CA and prints "ca <ca.pem>" (the file to trust through SSL_CERT_FILE),
// "tunnel quic://127.0.0.1:<port>" and "gateway 127.0.0.1:<port>", then serves until SIGINT or
// SIGTERM. With --deny every key is refused with {"status":"denied","message":TEXT}.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/signal_set.hpp>

#include "ibkr/gateway_peer.hpp"
#include "kestrin/json.hpp"
#include "kestrin/log.hpp"
#include "kestrin/runtime/runtime.hpp"
#include "quic/tunnel_peer.hpp"
#include "test_ca.hpp"

namespace {

[[noreturn]] void usage(const char* why) {
    std::fprintf(stderr, "tunnel-peer: %s\nusage: tunnel-peer [--deny TEXT]\n", why);
    std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
    using namespace kestrin;
    std::optional<std::string> deny;
    for (int i = 1; i < argc; ++i) {
        const std::string opt = argv[i];
        if (opt == "--deny" && i + 1 < argc) deny = argv[++i];
        else usage(("unknown option " + opt).c_str());
    }
    log::set_sink(std::make_shared<log::ConsoleSink>(log::color_from_environment()));
    std::printf("ca %s\n", testing::test_ca().ca.c_str());

    rt::Runtime runtime(2);
    auto gateway = testing::GatewayPeer::start(runtime.executor());
    if (!gateway) usage(("gateway: " + gateway.error()).c_str());
    testing::TunnelPeerOptions options;
    options.backend_port = (*gateway)->port();
    if (deny) {
        json::Writer w;
        w.begin_object().member("status", "denied").member("message", *deny).end_object();
        options.auth_answer = w.take();
    }
    auto tunnel = testing::TunnelPeer::start(runtime.executor(), options);
    if (!tunnel) usage(("tunnel: " + tunnel.error()).c_str());
    std::printf("tunnel %s\n", (*tunnel)->url().c_str());
    std::printf("gateway 127.0.0.1:%u\n", static_cast<unsigned>((*gateway)->port()));
    std::fflush(stdout);

    // Until SIGINT or SIGTERM.
    std::promise<void> done;
    boost::asio::signal_set signals(runtime.executor(), SIGINT, SIGTERM);
    signals.async_wait([&](const boost::system::error_code&, int) { done.set_value(); });
    done.get_future().wait();
    (*tunnel)->stop();
    (*gateway)->stop();
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    runtime.stop();
    return 0;
}
