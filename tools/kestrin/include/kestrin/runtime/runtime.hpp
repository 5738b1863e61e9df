// The multi-threaded runtime: an io_context served by a small pool of worker threads, and a lane
// of one thread for a session's message path. See
// kestrin/runtime/core.hpp for the primitives that run on it and the rules they follow.
#pragma once

#include <thread>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrin/runtime/core.hpp"

namespace kestrin::rt {

class Runtime {
public:
    // The pool's worker count unless asked otherwise, whatever the number of cores: the work
    // here is light and comes a message at a time, so what more workers add is hand-overs
    // between them. Two keep a task that holds its thread for a while (a TLS handshake, a
    // session start) from stalling the rest.
    static constexpr unsigned default_threads = 2;

    // `threads` (0: default_threads) workers for the pool, and one thread for the lane.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();  // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    // The pool: commands, session starts and everything else.
    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // The lane: one thread of its own, for a chain of tasks that hands every message on to the
    // next (a market-data session: transport, decoding, forwarding). On the pool each of those
    // hand-overs may wake the other worker, and does, since an idle worker is woken for new
    // work: at 1,000 relay messages a second that was five thread switches a message and about
    // 18 % of a core for the two workers, against 12-14 % for the same chain on one thread.
    Executor lane_executor() { return lane_.get_executor(); }

    // Stops both (pending work is abandoned) and joins their threads. Idempotent; must not be
    // called from a thread of the runtime.
    void stop();

private:
    // Declared first, so destroyed last: work abandoned on the pool may still hold timers and
    // sockets of the lane when it is destroyed.
    asio::io_context lane_{1};
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> lane_guard_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;  // the pool's, then the lane's
};

}  // namespace kestrin::rt
