#include "session/transports.hpp"

#include <utility>

#include <boost/asio/this_coro.hpp>

#include "kestrin/ibkr.hpp"
#include "kestrin/ibkr_client.hpp"
#include "kestrin/log.hpp"
#include "kestrin/quic_client.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"
#include "kestrin/text.hpp"
#include "kestrin/tunnel_client.hpp"
#include "kestrin/ws_client.hpp"
#include "startup/logging.hpp"

namespace kestrin_gui {

namespace {

// At the session's stop the broker tasks end at once rather than at their next message, so that
// their cancellations reach the gateway: they are written, the broker connection is let go, and
// the tunnel carries what is left before it closes (each wait bounded).
rt::awaitable<void> end_broker_session(rt::ShutdownReceiver stop, kestrin::ibkr::BrokerClient client,
                                       std::vector<rt::TaskHandle> broker_tasks,
                                       std::shared_ptr<kestrin::tunnel_client::TunnelGate> gate,
                                       rt::ShutdownSender tunnel_stop) {
    co_await rt::wait_for_stop(stop);
    for (const rt::TaskHandle& task : broker_tasks) task.abort();
    for (const rt::TaskHandle& task : broker_tasks) co_await task.join();
    co_await client->flush(std::chrono::seconds(1));
    client.reset();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(1);
    while (gate->sessions() > 0 && std::chrono::steady_clock::now() < deadline) {
        co_await rt::sleep(std::chrono::milliseconds(2));
    }
    tunnel_stop.send(true);
}

class TransportLauncher final : public FeedLauncher {
public:
    explicit TransportLauncher(rt::Executor ex) : ex_(std::move(ex)) {}

    rt::TaskHandle start_quic(QuicRelay relay) override {
        const rt::Executor ex = relay.executor ? relay.executor : ex_;
        return rt::spawn(ex,
                         kestrin::quic_client::run_quic_client(std::move(relay.quic_url), std::move(relay.symbol),
                                                               std::move(relay.api_key), relay.luld_enabled,
                                                               std::move(relay.senders), std::move(relay.stop)),
                         "quic_client");
    }

    rt::TaskHandle start_ws(WsRelay relay) override {
        // The key travels percent-encoded in the query, so no key can change what the URL says.
        std::string url = kestrin::ws_client::ws_url_with_api_key(relay.remote, relay.api_key);
        const rt::Executor ex = relay.executor ? relay.executor : ex_;
        return rt::spawn(ex,
                         kestrin::ws_client::run_ws_client(std::move(url), std::move(relay.symbol), relay.luld_enabled,
                                                           std::move(relay.senders), std::move(relay.stop)),
                         "ws_client");
    }

    rt::awaitable<kestrin::Result<TunnelFeed>> start_tunnel(Tunnel t) override {
        namespace ibkr = kestrin::ibkr;
        namespace feed = kestrin::feed;
        namespace log = kestrin::log;
        // Everything of the tunnel runs where this runs: the session's thread.
        const rt::Executor ex = co_await boost::asio::this_coro::executor;
        // The tunnel's accept loop has a stop of its own, raised once the broker session has
        // cancelled its subscriptions (`end_broker_session`), or when that task is gone.
        auto [tunnel_stop_tx, tunnel_stop_rx] = rt::shutdown_signal(ex);
        auto tunnel = kestrin::tunnel_client::start_tunnel(ex, t.tunnel_quic_url, t.api_key, "ibkr", tunnel_stop_rx);
        if (!tunnel) co_return kestrin::make_error("Failed to start tunnel: " + tunnel.error());
        const std::string host = tunnel->address.address().to_string();
        const std::uint16_t port = tunnel->address.port();
        log::info(log_target, "L2 GUI: tunnel started on {}:{} -> {} -> {}", host, port,
                  kestrin::text::redact(kestrin::text::url_without_api_key(t.tunnel_quic_url), t.api_key),
                  kestrin::text::escape_for_log(t.tunnel_ibkr_host));

        // Always the built-in client id and row count, through our own listener. Only this
        // client's connections are let through, and none once it stands.
        ibkr::ConnectArgs args{host, port, 1100};
        ibkr::ClientOptions options;
        options.before_connect = [gate = tunnel->gate](std::uint16_t local_port) { gate->admit(local_port); };
        kestrin::Result<ibkr::BrokerClient> connected = co_await ibkr::connect_ibkr(args, options);
        if (!connected) {
            // A tunnel session that failed is what the broker client saw as a closed or silent
            // gateway: its text names what went wrong (a refused key, an endpoint that does not
            // answer). A session still setting up when the broker client gave up ends within
            // its own limit, which started just after the broker client's.
            std::optional<std::string> tunnel_failure = tunnel->gate->last_failure();
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
            while (!tunnel_failure && tunnel->gate->sessions() > 0 && std::chrono::steady_clock::now() < deadline) {
                co_await rt::sleep(std::chrono::milliseconds(2));
                tunnel_failure = tunnel->gate->last_failure();
            }
            tunnel->gate->tear_down();
            co_return kestrin::make_error("IBKR connect via tunnel failed: " +
                                          (tunnel_failure ? *tunnel_failure : connected.error()));
        }
        tunnel->gate->stop_accepting();
        ibkr::BrokerClient client = std::move(*connected);
        const std::string& symbol = t.symbol;
        constexpr std::int32_t rows = 10;

        TunnelFeed out;
        auto [depth_tx, depth_rx] = rt::channel<feed::DepthEvent>(ex, feed::capacity::depth);
        log::info(log::target::ibkr, "Subscribing to market depth for {} ({} rows, smart_depth=true)",
                  kestrin::text::escape_for_log(symbol), rows);
        out.tasks.push_back(rt::spawn(
            ex, ibkr::stream_market_depth(client, ibkr::stock_contract(symbol), symbol, rows, std::move(depth_tx)),
            "ibkr_depth"));
        out.depth = std::move(depth_rx);

        auto [trade_tx, trade_rx] = rt::channel<feed::TradeEvent>(ex, feed::capacity::trades);
        log::info(log::target::ibkr, "Subscribing to tick-by-tick trades for {}",
                  kestrin::text::escape_for_log(symbol));
        out.tasks.push_back(rt::spawn(
            ex, ibkr::stream_trades(client, ibkr::stock_contract(symbol), symbol, std::move(trade_tx)), "ibkr_trades"));
        out.trades = std::move(trade_rx);

        auto [volume_tx, volume_rx] = rt::channel<feed::RtVolumeEvent>(ex, feed::capacity::volume);
        log::info(log::target::ibkr, "Subscribing to RT Volume for {}", kestrin::text::escape_for_log(symbol));
        out.tasks.push_back(
            rt::spawn(ex, ibkr::stream_rt_volume(client, ibkr::stock_contract(symbol), symbol, std::move(volume_tx)),
                      "ibkr_rt_volume"));
        out.volume = std::move(volume_rx);

        auto [company_tx, company_rx] = rt::channel<std::optional<feed::CompanyInfo>>(ex, feed::capacity::company);
        out.tasks.push_back(rt::spawn(ex, kestrin::ibkr_client::run_company_info(client, symbol, std::move(company_tx)),
                                      "ibkr_company"));
        out.company = std::move(company_rx);

        std::vector<rt::TaskHandle> broker_tasks = out.tasks;
        out.tasks.push_back(rt::spawn(
            ex, end_broker_session(t.stop, client, std::move(broker_tasks), tunnel->gate, std::move(tunnel_stop_tx)),
            "ibkr_session_end"));
        out.tasks.push_back(
            rt::spawn(ex, kestrin::ibkr_client::release_connection(symbol, std::move(t.release), std::move(client)),
                      "ibkr_release"));
        co_return out;
    }

private:
    rt::Executor ex_;
};

class FileSettingsStore final : public SettingsStore {
public:
    explicit FileSettingsStore(std::function<SettingsFile()> open) : open_(std::move(open)) {}
    kestrin::Status update(const std::function<void(SavedSettings&)>& change, const KeyChange& key) override {
        return open_().update(change, key);
    }

private:
    std::function<SettingsFile()> open_;
};

}  // namespace

std::shared_ptr<FeedLauncher> make_transport_launcher(rt::Executor ex) {
    return std::make_shared<TransportLauncher>(std::move(ex));
}

std::shared_ptr<SettingsStore> make_file_settings_store(std::function<SettingsFile()> open) {
    return std::make_shared<FileSettingsStore>(std::move(open));
}

}  // namespace kestrin_gui
