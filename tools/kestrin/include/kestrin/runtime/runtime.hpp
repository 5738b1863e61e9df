// The multi-threaded runtime: one io_context served by a small pool of worker threads. See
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
    // The worker count unless asked otherwise, whatever the number of cores. The work here is
    // light and comes a message at a time, so what more workers add is hand-overs between them:
    // at 1,000 relay messages a second the viewer's workers took about 37 % of a core with eight
    // workers and 22 % with two. One took 17 % (with two, Asio hands its reactor to the other
    // worker at each packet), but two keep a task that holds its thread for a while (a TLS
    // handshake, a session start) from stalling everything else. A session's own tasks share a
    // strand (start_feed), so a message goes from the socket to its forwarding task on one thread.
    static constexpr unsigned default_threads = 2;

    // `threads` 0 means default_threads.
    explicit Runtime(unsigned threads = 0);
    ~Runtime();  // stop() and join()
    Runtime(const Runtime&) = delete;
    Runtime& operator=(const Runtime&) = delete;

    Executor executor() { return ctx_.get_executor(); }
    asio::io_context& context() { return ctx_; }

    // Stops the io_context (pending work is abandoned) and joins the workers. Idempotent; must
    // not be called from a worker thread.
    void stop();

private:
    asio::io_context ctx_;
    asio::executor_work_guard<asio::io_context::executor_type> guard_;
    std::vector<std::thread> workers_;
};

}  // namespace kestrin::rt
