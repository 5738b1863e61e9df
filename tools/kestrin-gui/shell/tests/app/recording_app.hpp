// Test doubles of the shell: an application handle that records every emitted event in order
// and a window that records its titles; the coroutine runners come with them.
#pragma once

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include "kestrin/runtime/interval.hpp"
#include "support/async_test.hpp"
#include "webshell/app_handle.hpp"

namespace kestrin_gui::testing {

struct RecordedEvent {
    std::string name;
    std::string json;
    bool operator==(const RecordedEvent&) const = default;
};

// How a test's failure message shows one.
inline void PrintTo(const RecordedEvent& e, std::ostream* os) { *os << e.name << ' ' << e.json; }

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

// The coroutine runners and waits shared by every test.
using kestrin::testing::eventually;
using kestrin::testing::run;

}  // namespace kestrin_gui::testing
