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
    // `threads` 0 means the number of cores, at least 2.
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
