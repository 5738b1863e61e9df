// Every socket of the program is opened and accepted here, close-on-exec from the moment it
// exists: a child process (the web view's processes, their sandbox and proxies) inherits no
// connection of ours, so a close made here reaches the peer at once. Asio's own open() and
// accept() leave the flag unset (its reactor's epoll, event and timer descriptors have it).
#pragma once

#include <boost/asio/socket_base.hpp>
#include <boost/system/error_code.hpp>

namespace kestrin::rt {

namespace sockets_detail {

// socket(2) with SOCK_CLOEXEC; -1 with `ec` set on failure.
int open_descriptor(int family, int type, int protocol, boost::system::error_code& ec);
// accept4(2) with SOCK_CLOEXEC on a listener; -1 with `ec` set on failure (would_block when
// no connection waits).
int accept_descriptor(int listener, boost::system::error_code& ec);
void close_descriptor(int fd);

}  // namespace sockets_detail

// Opens `socket` (an Asio socket or acceptor, closed) for `protocol`, close-on-exec.
template <typename Socket, typename Protocol>
void open_socket(Socket& socket, const Protocol& protocol, boost::system::error_code& ec) {
    const int fd = sockets_detail::open_descriptor(protocol.family(), protocol.type(), protocol.protocol(), ec);
    if (fd < 0) return;
    socket.assign(protocol, fd, ec);
    if (ec) sockets_detail::close_descriptor(fd);
}

// Takes one waiting connection from `listener` into `peer` (closed), close-on-exec; call it
// once the listener is ready to read (`async_wait(wait_read)`). Never blocks: the listener is
// made non-blocking, and `ec` is would_block when the connection went away in between.
template <typename Acceptor, typename Socket>
void accept_socket(Acceptor& listener, Socket& peer, boost::system::error_code& ec) {
    listener.non_blocking(true, ec);
    if (ec) return;
    const int fd = sockets_detail::accept_descriptor(listener.native_handle(), ec);
    if (fd < 0) return;
    const auto protocol = listener.local_endpoint(ec).protocol();
    if (!ec) peer.assign(protocol, fd, ec);
    if (ec) sockets_detail::close_descriptor(fd);
}

}  // namespace kestrin::rt
