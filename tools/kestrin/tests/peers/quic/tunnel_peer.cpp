#include "quic/tunnel_peer.hpp"

#include <array>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>

#include "kestrin/quic_auth.hpp"
#include "test_ca.hpp"

namespace kestrin::testing {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {
constexpr auto tuple_awaitable = asio::as_tuple(asio::use_awaitable);

rt::awaitable<void> stream_to_tcp(quic::RecvStream& from, tcp::socket& to) {
    std::array<char, 8192> buffer{};
    for (;;) {
        auto got = co_await from.read_some(asio::buffer(buffer));
        if (!got || *got == 0) break;
        auto [ec, n] = co_await asio::async_write(to, asio::buffer(buffer.data(), *got), tuple_awaitable);
        (void)n;
        if (ec) break;
    }
    boost::system::error_code ignored;
    to.shutdown(tcp::socket::shutdown_send, ignored);
}

rt::awaitable<void> tcp_to_stream(tcp::socket& from, quic::SendStream& to) {
    std::array<char, 8192> buffer{};
    for (;;) {
        auto [ec, n] = co_await from.async_read_some(asio::buffer(buffer), tuple_awaitable);
        if (ec) break;
        auto st = co_await to.write_all(asio::buffer(buffer.data(), n));
        if (!st) break;
    }
    auto fin = co_await to.finish();
    (void)fin;
}
}  // namespace

Result<std::shared_ptr<TunnelPeer>> TunnelPeer::start(rt::Executor ex, TunnelPeerOptions options) {
    QuicServerOptions so;
    so.cert_file = test_ca().server_cert;
    so.key_file = test_ca().server_key;
    so.alpns = {std::string(quic::tunnel_alpn)};
    auto server = QuicServer::start(ex, so);
    if (!server) return Error{server.error()};
    auto peer = std::shared_ptr<TunnelPeer>(new TunnelPeer(ex, *server, std::move(options)));
    asio::co_spawn(ex, serve(peer), asio::detached);
    return peer;
}

void TunnelPeer::stop() { server_->stop(); }

rt::awaitable<void> TunnelPeer::serve(std::shared_ptr<TunnelPeer> self) {
    for (;;) {
        auto conn = co_await self->server_->accept();
        if (!conn) break;
        ++self->connections_;
        self->accepted_.push_back(*conn);
        asio::co_spawn(self->ex_, serve_connection(self, *conn), asio::detached);
    }
}

rt::awaitable<std::optional<quic::CloseInfo>> TunnelPeer::close_of(quic::Connection conn) {
    auto [ec, why] = co_await conn.async_wait_closed(tuple_awaitable);
    (void)ec;
    (void)why;
    co_return conn.close_info();
}

rt::awaitable<void> TunnelPeer::serve_connection(std::shared_ptr<TunnelPeer> self, quic::Connection conn) {
    auto control = co_await conn.accept_bi();
    if (!control) co_return;
    auto auth = co_await quic::read_line(control->recv);
    if (!auth) co_return;
    self->auth_lines_.push_back(*auth);
    const std::string answer = self->options_.auth_answer + "\n";
    auto st = co_await control->send.write_all(asio::buffer(answer));
    if (!st) co_return;
    for (;;) {
        auto stream = co_await conn.accept_bi();
        if (!stream) break;
        asio::co_spawn(self->ex_, serve_stream(self, std::move(*stream)), asio::detached);
    }
    (void)control;
}

rt::awaitable<void> TunnelPeer::serve_stream(std::shared_ptr<TunnelPeer> self, quic::BiStream stream) {
    auto line = co_await quic::read_line(stream.recv);
    if (!line) co_return;
    self->service_lines_.push_back(*line);
    if (!self->options_.answer_service) {
        // Silent: hold the stream until the client lets it go.
        std::array<char, 256> sink{};
        for (;;) {
            auto got = co_await stream.recv.read_some(asio::buffer(sink));
            if (!got || *got == 0) break;
        }
        co_return;
    }
    const std::string answer = self->options_.service_answer + "\n" + self->options_.after_answer;
    auto st = co_await stream.send.write_all(asio::buffer(answer));
    if (!st) co_return;
    if (self->options_.service_answer.find("\"connected\"") == std::string::npos) co_return;

    tcp::socket backend(self->ex_);
    auto [ec] = co_await backend.async_connect(
        tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), self->options_.backend_port), tuple_awaitable);
    if (ec) {
        stream.send.reset();
        co_return;
    }
    using namespace asio::experimental::awaitable_operators;
    auto down = stream_to_tcp(stream.recv, backend);
    auto up = tcp_to_stream(backend, stream.send);
    auto both = std::move(down) && std::move(up);
    co_await std::move(both);
}

}  // namespace kestrin::testing
