// The log watch of the tests: a test fails when a WARN or ERROR line is logged while it runs and
// the test did not declare it.
//
// A test that provokes such a line on purpose declares it, anywhere before the line is logged:
//   allow_log("text");   // lines whose message contains "text" may appear
//   expect_log("text");  // ... and the test fails unless one does by its end
// A declaration lasts until the test ends, its TearDown included, so lines that a stop or a
// fixture's clean-up logs are covered too.
//
// What counts: every WARN and ERROR record of the process's log facade while a test runs (from
// SetUp to the end of TearDown), whatever its target and whichever thread logged it (a client's,
// a peer's, the test's own). Records inside a `log::ScopedCapture` count as well (the capture
// passes them on). The test peers themselves do not log through the facade. Records logged
// between tests (a thread still winding down after its test ended) count against no test.
//
// Installed by the shared test main: the watch sits under every capture and prints what it sees
// at INFO and above, as the plain console sink did.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "kestrin/log.hpp"

namespace kestrin::testing {

class LogWatch final : public log::Sink {
public:
    LogWatch() = default;

    // The watch of this process (installed by the test main).
    static std::shared_ptr<LogWatch> shared() {
        static const auto watch = std::make_shared<LogWatch>();
        return watch;
    }
    static LogWatch& instance() { return *shared(); }

    // Where the lines at INFO and above are printed.
    void print_to(std::shared_ptr<log::Sink> console) {
        std::lock_guard lock(mutex_);
        console_ = std::move(console);
    }

    void allow(std::string_view text, bool required) {
        std::lock_guard lock(mutex_);
        declared_.push_back({std::string(text), required, false});
    }

    void write(const log::Record& record) override {
        std::shared_ptr<log::Sink> console;
        {
            std::lock_guard lock(mutex_);
            console = console_;
            if (running_ && record.level >= log::Level::Warn) note(record);
        }
        if (console && record.level >= log::Level::Info) console->write(record);
    }

    void test_started() {
        std::lock_guard lock(mutex_);
        running_ = true;
        declared_.clear();
        unexpected_.clear();
    }

    // Ends the test's watch; what the test must still hear of, one text per failure.
    std::vector<std::string> test_ended() {
        std::lock_guard lock(mutex_);
        running_ = false;
        std::vector<std::string> failures;
        for (const auto& line : unexpected_) {
            failures.push_back("unexpected log line (declare it with allow_log or expect_log): " + line);
        }
        for (const auto& d : declared_) {
            if (d.required && !d.seen)
                failures.push_back("expected a WARN or ERROR line containing \"" + d.text + "\"");
        }
        declared_.clear();
        unexpected_.clear();
        return failures;
    }

private:
    struct Declared {
        std::string text;
        bool required;
        bool seen;
    };

    void note(const log::Record& record) {
        bool allowed = false;
        for (auto& d : declared_) {
            if (record.message.find(d.text) != std::string::npos) {
                d.seen = true;
                allowed = true;
            }
        }
        if (!allowed) unexpected_.push_back(log::format_line(record, false));
    }

    std::mutex mutex_;
    std::shared_ptr<log::Sink> console_;
    bool running_ = false;
    std::vector<Declared> declared_;
    std::vector<std::string> unexpected_;
};

// Fails the test that logged an undeclared WARN or ERROR line, before its result is printed.
class LogWatchListener final : public ::testing::EmptyTestEventListener {
public:
    void OnTestStart(const ::testing::TestInfo&) override { LogWatch::instance().test_started(); }
    void OnTestEnd(const ::testing::TestInfo&) override {
        for (const auto& failure : LogWatch::instance().test_ended()) ADD_FAILURE() << failure;
    }
};

// The running test may log WARN or ERROR lines whose message contains `text`.
inline void allow_log(std::string_view text) { LogWatch::instance().allow(text, false); }

// As allow_log, and the test fails unless such a line is logged by its end.
inline void expect_log(std::string_view text) { LogWatch::instance().allow(text, true); }

}  // namespace kestrin::testing
