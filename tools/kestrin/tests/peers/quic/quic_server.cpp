#include "quic/quic_server.hpp"

#include <map>
#include <mutex>
#include <unordered_map>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>

#include "kestrin/runtime/channel.hpp"
#include "quic/core.hpp"

namespace kestrin::testing {

namespace {

namespace asio = boost::asio;
using quic::udp;
using quic::detail::Core;

constexpr std::size_t server_cid_length = 16;

std::string key_of(const ngtcp2_cid& cid) {
    return std::string(reinterpret_cast<const char*>(cid.data), cid.datalen);
}  // NOLINT

class Server final : public QuicServer, public quic::detail::ServerHooks, public std::enable_shared_from_this<Server> {
public:
    Server(rt::Executor ex, QuicServerOptions options) : strand_(asio::make_strand(ex)), options_(std::move(options)) {
        auto [tx, rx] = rt::channel<quic::Connection>(ex, 256);
        accepted_tx_ = std::move(tx);
        accepted_rx_ = std::move(rx);
    }

    Status open() {
        auto cred = quic::detail::Credentials::server(options_.cert_file, options_.key_file);
        if (!cred) return Error{cred.error()};
        credentials_ = std::move(*cred);
        boost::system::error_code ec;
        const auto address = asio::ip::make_address(options_.host, ec);
        if (ec) return make_error(ec.message());
        socket_ = std::make_shared<udp::socket>(strand_);
        socket_->open(address.is_v6() ? udp::v6() : udp::v4(), ec);
        if (!ec) socket_->bind(udp::endpoint(address, options_.port), ec);
        if (!ec) socket_->non_blocking(true, ec);
        if (ec) return make_error(ec.message());
        socket_->set_option(asio::socket_base::receive_buffer_size(4 << 20), ec);
        socket_->set_option(asio::socket_base::send_buffer_size(4 << 20), ec);
        local_ = socket_->local_endpoint(ec);
        if (ec) return make_error(ec.message());
        return Ok{};
    }

    void begin() {
        asio::post(strand_, [self = shared_from_this()] { self->receive(); });
    }

    std::uint16_t port() const override { return local_.port(); }
    std::string url() const override { return "quic://" + quic::format_address(local_); }

    rt::awaitable<Result<quic::Connection>> accept() override {
        auto next = co_await accepted_rx_.recv();
        if (!next) co_return make_error("server stopped");
        co_return std::move(*next);
    }

    std::size_t attempts() const override {
        std::lock_guard l(info_mutex_);
        return attempts_;
    }
    std::vector<std::string> failed_handshakes() const override {
        std::lock_guard l(info_mutex_);
        return failed_;
    }

    void stop() override {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->stopped_) return;
            self->stopped_ = true;
            for (auto& [raw, core] : self->live_) core->post_close(0, std::string());
            // After the closes above have gone out.
            asio::post(self->strand_, [self] {
                boost::system::error_code ec;
                self->socket_->close(ec);
                self->accepted_tx_.reset();
            });
        });
    }

    // ServerHooks (strand)
    void add_cid(const ngtcp2_cid& cid, const std::shared_ptr<Core>& core) override {
        by_cid_[key_of(cid)] = core;
        cids_of_[core.get()].push_back(key_of(cid));
    }
    void remove_cid(const ngtcp2_cid& cid) override { by_cid_.erase(key_of(cid)); }
    void ended(const std::shared_ptr<Core>& core) override {
        for (const auto& k : cids_of_[core.get()]) {
            if (auto it = by_cid_.find(k); it != by_cid_.end() && it->second == core) by_cid_.erase(it);
        }
        cids_of_.erase(core.get());
        live_.erase(core.get());
    }

private:
    void receive() {
        if (stopped_) return;
        socket_->async_receive_from(
            asio::buffer(buf_), from_,
            asio::bind_executor(
                strand_, [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                    if (ec) return;  // closed
                    std::vector<std::shared_ptr<Core>> touched;
                    self->on_datagram(self->from_, n, touched);
                    for (int i = 0; i < 256; ++i) {
                        boost::system::error_code e;
                        const std::size_t m = self->socket_->receive_from(asio::buffer(self->buf_), self->from_, 0, e);
                        if (e) break;
                        self->on_datagram(self->from_, m, touched);
                    }
                    for (auto& core : touched) core->progress(true);
                    self->receive();
                }));
    }

    void on_datagram(const udp::endpoint& from, std::size_t n, std::vector<std::shared_ptr<Core>>& touched) {
        ngtcp2_version_cid vc{};
        const int rv = ngtcp2_pkt_decode_version_cid(&vc, buf_.data(), n, server_cid_length);
        if (rv != 0) return;
        const std::string key(reinterpret_cast<const char*>(vc.dcid), vc.dcidlen);  // NOLINT
        std::shared_ptr<Core> core;
        if (auto it = by_cid_.find(key); it != by_cid_.end()) {
            core = it->second;
        } else {
            ngtcp2_pkt_hd hd{};
            if (stopped_ || ngtcp2_accept(&hd, buf_.data(), n) != 0) return;
            core = create(from, hd);
            if (!core) return;
        }
        core->on_packet(from, buf_.data(), n);
        if (std::find(touched.begin(), touched.end(), core) == touched.end()) touched.push_back(core);
    }

    std::shared_ptr<Core> create(const udp::endpoint& from, const ngtcp2_pkt_hd& hd) {
        Core::ServerParams params{strand_,
                                  socket_,
                                  local_,
                                  from,
                                  credentials_,
                                  options_.alpns,
                                  options_.idle_timeout,
                                  std::weak_ptr<quic::detail::ServerHooks>(shared_from_this()),
                                  options_.limits ? *options_.limits : quic::detail::Limits{}};
        auto created = Core::create_server(params, hd);
        if (!created) {
            std::lock_guard l(info_mutex_);
            failed_.push_back(created.error());
            return nullptr;
        }
        auto core = *created;
        if (options_.keep_alive) core->set_keep_alive(*options_.keep_alive);
        core->set_pack_datagrams(options_.pack_datagrams);
        {
            std::lock_guard l(info_mutex_);
            ++attempts_;
        }
        live_[core.get()] = core;
        auto owner = std::make_shared<quic::detail::ConnectionOwner>(core);
        // The handler holds the connection until its handshake ends one way or the other.
        core->post_established(
            quic::Handler<quic::Connection>(asio::bind_executor(
                strand_,
                [self = shared_from_this(), owner](boost::system::error_code ec, Result<quic::Connection> r) {
                    if (ec || !r) {
                        std::lock_guard l(self->info_mutex_);
                        self->failed_.push_back(ec ? ec.message() : r.error());
                        return;
                    }
                    if (!self->accepted_tx_ || !self->accepted_tx_.try_send(std::move(*r))) {
                        // Nobody accepts (or too many waiting): let it go.
                    }
                })),
            owner);
        return core;
    }

    rt::Executor strand_;
    QuicServerOptions options_;
    std::shared_ptr<quic::detail::Credentials> credentials_;
    std::shared_ptr<udp::socket> socket_;
    udp::endpoint local_;
    udp::endpoint from_;
    std::array<std::uint8_t, 65536> buf_{};
    bool stopped_ = false;
    std::unordered_map<std::string, std::shared_ptr<Core>> by_cid_;
    std::unordered_map<const Core*, std::vector<std::string>> cids_of_;
    std::map<const Core*, std::shared_ptr<Core>> live_;
    rt::Sender<quic::Connection> accepted_tx_;
    rt::Receiver<quic::Connection> accepted_rx_;

    mutable std::mutex info_mutex_;
    std::size_t attempts_ = 0;
    std::vector<std::string> failed_;
};

}  // namespace

std::vector<std::uint16_t> peer_signature_schemes(const quic::Connection& conn) {
    auto core = quic::detail::Access::core(conn);
    return core ? core->peer_signature_schemes() : std::vector<std::uint16_t>{};
}

Result<std::shared_ptr<QuicServer>> QuicServer::start(rt::Executor ex, QuicServerOptions options) {
    auto server = std::make_shared<Server>(std::move(ex), std::move(options));
    if (auto st = server->open(); !st) return Error{st.error()};
    server->begin();
    return std::shared_ptr<QuicServer>(server);
}

}  // namespace kestrin::testing
