// Test doubles of the shell: an application handle that records every emitted event in order
// and a window that records its titles, plus a runner for coroutine test bodies.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "kestrin/runtime/interval.hpp"
#include "webshell/app_handle.hpp"

namespace kestrin_gui::testing {

struct RecordedEvent {
    std::string name;
    std::string json;
    bool operator==(const RecordedEvent&) const = default;
};

class RecordingWindow final : public webshell::Window {
public:
    std::string label() const override { return "main"; }
    void set_title(std::string title, webshell::Done done = {}) override {
        {
            std::lock_guard l(mutex_);
            titles_.push_back(std::move(title));
        }
        if (done) done(kestrin::Ok{});
    }
    void set_always_on_top(bool on, webshell::Done done = {}) override {
        {
            std::lock_guard l(mutex_);
            on_top_requests_.push_back(on);
        }
        if (done) done(outcome());
    }
    void close(webshell::Done done = {}) override {
        {
            std::lock_guard l(mutex_);
            ++close_requests_;
        }
        if (done) done(outcome());
    }
    // Makes every later always-on-top and close request fail with this text.
    void fail_with(std::string text) {
        std::lock_guard l(mutex_);
        failure_ = std::move(text);
    }
    std::vector<bool> on_top_requests() const {
        std::lock_guard l(mutex_);
        return on_top_requests_;
    }
    int close_requests() const {
        std::lock_guard l(mutex_);
        return close_requests_;
    }
    std::vector<std::string> titles() const {
        std::lock_guard l(mutex_);
        return titles_;
    }

private:
    kestrin::Status outcome() const {
        std::lock_guard l(mutex_);
        if (failure_.empty()) return kestrin::Ok{};
        return kestrin::make_error(failure_);
    }

    mutable std::mutex mutex_;
    std::vector<std::string> titles_;
    std::vector<bool> on_top_requests_;
    int close_requests_ = 0;
    std::string failure_;
};

class RecordingAppHandle final : public webshell::AppHandle {
public:
    explicit RecordingAppHandle(kestrin::rt::Executor ex, bool with_window = true)
        : ex_(std::move(ex)), window_(with_window ? std::make_shared<RecordingWindow>() : nullptr) {}

    kestrin::Status emit(std::string_view event, std::string json_payload) override {
        if (!webshell::is_valid_event_name(event)) return kestrin::make_error("invalid event name");
        std::lock_guard l(mutex_);
        events_.push_back({std::string(event), std::move(json_payload)});
        return kestrin::Ok{};
    }
    std::shared_ptr<webshell::Window> window(std::string_view label) override {
        if (label != "main") return nullptr;
        return window_;
    }
    boost::asio::any_io_executor executor() override { return ex_; }

    std::vector<RecordedEvent> events() const {
        std::lock_guard l(mutex_);
        return events_;
    }
    // The payloads of the events of one name, in order.
    std::vector<std::string> payloads(std::string_view name) const {
        std::lock_guard l(mutex_);
        std::vector<std::string> out;
        for (const auto& e : events_) {
            if (e.name == name) out.push_back(e.json);
        }
        return out;
    }
    std::size_t size() const {
        std::lock_guard l(mutex_);
        return events_.size();
    }
    void clear() {
        std::lock_guard l(mutex_);
        events_.clear();
    }
    std::shared_ptr<RecordingWindow> recording_window() const { return window_; }

private:
    kestrin::rt::Executor ex_;
    std::shared_ptr<RecordingWindow> window_;
    mutable std::mutex mutex_;
    std::vector<RecordedEvent> events_;
};

// Runs a coroutine body on a fresh io_context served by `threads` threads until everything it
// spawned has ended; rethrows what escaped the body.
template <typename F>
void run(F body, int threads = 1) {
    boost::asio::io_context ctx(threads);
    std::exception_ptr failure;
    boost::asio::co_spawn(ctx, body(ctx.get_executor()), [&](std::exception_ptr e) { failure = e; });
    std::vector<std::thread> pool;
    for (int i = 1; i < threads; ++i) pool.emplace_back([&] { ctx.run(); });
    ctx.run();
    for (auto& t : pool) t.join();
    if (failure) std::rethrow_exception(failure);
}

// Waits (on the runtime, never blocking a thread) until `done` holds or `limit` has passed;
// returns whether it held.
inline kestrin::rt::awaitable<bool> eventually(std::function<bool()> done,
                                               std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (done()) co_return true;
        if (std::chrono::steady_clock::now() >= end) co_return false;
        co_await kestrin::rt::sleep(std::chrono::milliseconds(2));
    }
}

}  // namespace kestrin_gui::testing
