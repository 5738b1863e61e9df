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
    // The worker count unless asked otherwise, whatever the number of cores: one. The work here
    // is light and comes a message at a time, so what more workers add is hand-overs between
    // them: with two, Asio hands its reactor to the other worker at each packet (a futex wake and
    // an epoll re-arm per message). At 1,000 relay messages a second the viewer's workers took
    // about 37 % of a core with eight workers, 29-32 % with two and 17-20 % with one, the whole
    // viewer 75-82 % with two against 59-65 % with one. The viewer runs one session, whose own
    // tasks share a strand anyway (start_feed); what one worker gives up is running a task that
    // holds its thread for a while (a TLS handshake) beside another, a stall of a few
    // milliseconds at a connect. A program with several busy sessions asks for more.
    static constexpr unsigned default_threads = 1;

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
