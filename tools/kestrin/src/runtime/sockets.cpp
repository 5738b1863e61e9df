/*
 * Thin wrappers over POSIX socket calls that report errors through boost error codes and open
 * every new descriptor close-on-exec; the caller owns each returned descriptor and releases it
 * with close_descriptor.
 */
#include "kestrin/runtime/sockets.hpp"

#include <cerrno>

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/error.hpp>

namespace kestrin::rt::sockets_detail {

namespace {

boost::system::error_code errno_code(int err) {
    // EAGAIN and EWOULDBLOCK may differ by platform, so both map to the single asio would_block
    // code that callers test.
    if (err == EAGAIN || err == EWOULDBLOCK) return boost::asio::error::would_block;
    return {err, boost::system::system_category()};
}

}  // namespace

int open_descriptor(int family, int type, int protocol, boost::system::error_code& ec) {
    const int fd = ::socket(family, type | SOCK_CLOEXEC, protocol);
    if (fd < 0) {
        ec = errno_code(errno);
        return -1;
    }
    ec.clear();
    return fd;
}

int accept_descriptor(int listener, boost::system::error_code& ec) {
    for (;;) {
        const int fd = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) {
            ec.clear();
            return fd;
        }
        const int err = errno;
        // A signal interrupted the call, so the accept is simply retried.
        if (err == EINTR) continue;
        // A connection that was reset before it was taken: as if none had waited.
        if (err == ECONNABORTED || err == EPROTO) {
            ec = boost::asio::error::would_block;
            return -1;
        }
        ec = errno_code(err);
        return -1;
    }
}

void close_descriptor(int fd) { ::close(fd); }

}  // namespace kestrin::rt::sockets_detail
