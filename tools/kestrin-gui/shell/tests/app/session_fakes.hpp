// Test doubles behind the state: a launcher whose feed tasks hold the session's senders until
// the stop (counting the tasks alive), and an in-memory settings store that records updates.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "app/commands.hpp"
#include "app/session.hpp"
#include "app/settings_service.hpp"
#include "forwarding_fixtures.hpp"
#include "kestrin/runtime/channel.hpp"
#include "kestrin/runtime/interval.hpp"
#include "kestrin/runtime/task.hpp"
#include "kestrin/runtime/watch.hpp"

namespace kestrin_gui::testing {

class FakeLauncher final : public FeedLauncher {
public:
    struct Start {
        std::string transport;  // "quic", "ws" or "tunnel"
        std::string url;
        std::optional<std::string> api_key;
        std::string symbol;
        bool luld_enabled = false;
        bool operator==(const Start&) const = default;
    };

    explicit FakeLauncher(rt::Executor ex) : ex_(std::move(ex)) {}

    rt::TaskHandle start_quic(QuicRelay r) override {
        record({"quic", r.quic_url, r.api_key, r.symbol, r.luld_enabled});
        return rt::spawn(ex_, relay_feed(std::move(r.stop), std::move(r.senders)), "fake_quic");
    }
    rt::TaskHandle start_ws(WsRelay r) override {
        record({"ws", r.remote, r.api_key, r.symbol, r.luld_enabled});
        return rt::spawn(ex_, relay_feed(std::move(r.stop), std::move(r.senders)), "fake_ws");
    }
    rt::awaitable<kestrin::Result<TunnelFeed>> start_tunnel(Tunnel t) override {
        record({"tunnel", t.tunnel_quic_url, t.api_key, t.symbol, false});
        if (tunnel_error) co_return kestrin::make_error(*tunnel_error);
        auto [depth_tx, depth_rx] = rt::channel<kestrin::feed::DepthEvent>(ex_, kestrin::feed::capacity::depth);
        auto [trade_tx, trade_rx] = rt::channel<kestrin::feed::TradeEvent>(ex_, kestrin::feed::capacity::trades);
        auto [volume_tx, volume_rx] = rt::channel<kestrin::feed::RtVolumeEvent>(ex_, kestrin::feed::capacity::volume);
        auto [company_tx, company_rx] =
            rt::channel<std::optional<kestrin::feed::CompanyInfo>>(ex_, kestrin::feed::capacity::company);
        kestrin::feed::FeedSenders senders{
            std::move(depth_tx), std::move(trade_tx), std::move(volume_tx), std::move(company_tx), {}, {}};
        TunnelFeed feed{std::move(depth_rx), std::move(trade_rx), std::move(volume_rx), std::move(company_rx), {}};
        feed.tasks.push_back(rt::spawn(ex_, relay_feed(t.release, std::move(senders)), "fake_broker"));
        feed.tasks.push_back(rt::spawn(ex_, hold(t.stop), "fake_tunnel"));
        co_return feed;
    }

    std::vector<Start> starts() const {
        std::lock_guard l(mutex_);
        return starts_;
    }
    int alive() const { return alive_.load(); }

    std::optional<std::string> tunnel_error;
    // Sent on the depth channel by every relay feed task when it starts.
    std::vector<kestrin::feed::DepthEvent> depth_script;
    // Then sent on the status channel by the relay feed tasks (the broker's has none), as the
    // relay's texts and the client's notices of its link go there.
    std::vector<std::string> status_script;
    // The relay feed tasks then never look at the stop signal.
    bool ignore_stop = false;

private:
    void record(Start s) {
        std::lock_guard l(mutex_);
        starts_.push_back(std::move(s));
    }

    struct Alive {
        explicit Alive(std::atomic<int>& n) : n_(n) { ++n_; }
        ~Alive() { --n_; }
        std::atomic<int>& n_;
    };

    rt::awaitable<void> hold(rt::ShutdownReceiver stop) {
        Alive alive(alive_);
        co_await rt::wait_for_stop(stop);
    }

    rt::awaitable<void> relay_feed(rt::ShutdownReceiver stop, kestrin::feed::FeedSenders senders) {
        Alive alive(alive_);
        for (const auto& e : depth_script) {
            kestrin::feed::DepthEvent copy = e;
            const bool sent = co_await senders.depth.send(std::move(copy));
            if (!sent) co_return;
        }
        const std::vector<std::string> texts = senders.status ? status_script : std::vector<std::string>{};
        for (const auto& text : texts) {
            std::string copy = text;
            const bool sent = co_await senders.status.send(std::move(copy));
            if (!sent) co_return;
        }
        if (ignore_stop) {
            co_await rt::sleep(std::chrono::hours(1));
            co_return;
        }
        co_await rt::wait_for_stop(stop);
    }

    rt::Executor ex_;
    mutable std::mutex mutex_;
    std::vector<Start> starts_;
    std::atomic<int> alive_{0};
};

class FakeSettingsStore final : public SettingsStore {
public:
    kestrin::Status update(const std::function<void(SavedSettings&)>& change, const KeyChange& key) override {
        std::lock_guard l(mutex);
        keys.push_back(key.kind);
        if (failure) return kestrin::make_error(*failure);
        change(file);
        if (key.kind == KeyChange::Kind::Set) file.api_key = key.key;
        if (key.kind == KeyChange::Kind::Clear) file.api_key.reset();
        return kestrin::Ok{};
    }

    std::mutex mutex;
    SavedSettings file;
    std::vector<KeyChange::Kind> keys;  // one per update
    std::optional<std::string> failure;
};

}  // namespace kestrin_gui::testing
