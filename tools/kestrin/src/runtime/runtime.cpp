/*
 * Runs a pool of threads on one io context and a single thread on a separate lane context, each
 * held by a work guard so that run() waits rather than returning when idle. stop() releases the
 * guards, stops both contexts and joins every thread, and the destructor calls it. Task failures
 * are logged here, except aborted operations.
 */
#include "kestrin/runtime/runtime.hpp"

#include "kestrin/runtime/task.hpp"

#include <boost/system/system_error.hpp>

#include "kestrin/log.hpp"

namespace kestrin::rt {

Runtime::Runtime(unsigned threads)
    : ctx_(static_cast<int>(threads == 0 ? default_threads : threads)),
      lane_guard_(lane_.get_executor()),
      guard_(ctx_.get_executor()) {
    // The initializer list already applied the default; the parameter itself is corrected here so
    // the loop starts the same count.
    if (threads == 0) threads = default_threads;
    workers_.reserve(threads + 1);
    for (unsigned i = 0; i < threads; ++i) {
        workers_.emplace_back([this] { ctx_.run(); });
    }
    workers_.emplace_back([this] { lane_.run(); });
}

Runtime::~Runtime() { stop(); }

void Runtime::stop() {
    guard_.reset();
    lane_guard_.reset();
    ctx_.stop();
    lane_.stop();
    for (auto& t : workers_) {
        if (t.joinable()) t.join();
    }
    workers_.clear();
}

}  // namespace kestrin::rt

namespace kestrin::rt::detail {

void log_task_failure(std::string_view name, std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const boost::system::system_error& e) {
        if (e.code() == asio::error::operation_aborted) return;  // aborted: an expected end
        log::error(log::target::runtime, "Task {} failed: {}", name.empty() ? "(unnamed)" : name, e.what());
    } catch (const std::exception& e) {
        log::error(log::target::runtime, "Task {} failed: {}", name.empty() ? "(unnamed)" : name, e.what());
    } catch (...) {
        log::error(log::target::runtime, "Task {} failed with an unknown exception", name.empty() ? "(unnamed)" : name);
    }
}

}  // namespace kestrin::rt::detail
