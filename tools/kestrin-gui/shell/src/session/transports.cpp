#include "session/transports.hpp"

#include <utility>

#include "kestrin/quic_client.hpp"
#include "kestrin/ws_client.hpp"

namespace kestrin_gui {

namespace {

class TransportLauncher final : public FeedLauncher {
public:
    explicit TransportLauncher(rt::Executor ex) : ex_(std::move(ex)) {}

    rt::TaskHandle start_quic(QuicRelay relay) override {
        return rt::spawn(ex_,
                         kestrin::quic_client::run_quic_client(std::move(relay.symbol), std::move(relay.quic_url),
                                                               std::move(relay.api_key), std::move(relay.stop),
                                                               std::move(relay.senders), relay.luld_enabled),
                         "quic_client");
    }

    rt::TaskHandle start_ws(WsRelay relay) override {
        // The key travels percent-encoded in the query, so no key can change what the URL says.
        std::string url = kestrin::ws_client::ws_url_with_api_key(relay.remote, relay.api_key);
        return rt::spawn(ex_,
                         kestrin::ws_client::run_ws_client(std::move(url), std::move(relay.symbol), relay.luld_enabled,
                                                           std::move(relay.senders), std::move(relay.stop)),
                         "ws_client");
    }

    rt::awaitable<kestrin::Result<TunnelFeed>> start_tunnel(Tunnel /*tunnel*/,
                                                            std::vector<rt::TaskHandle>& /*started*/) override {
        co_return kestrin::make_error("quic-tunnel mode is not available in this build");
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
