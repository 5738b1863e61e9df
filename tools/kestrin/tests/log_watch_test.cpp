// The tests' log watch: which lines fail a test, what a declaration covers, and what it prints.
#include "support/log_watch.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace kestrin::testing {
namespace {

using log::Level;

// Every record gets the same fixed target, so the second test can search a failure line for
// "kestrin::quic_client".
log::Record record(Level level, std::string message) {
    log::Record r;
    r.level = level;
    r.target = "kestrin::quic_client";
    r.message = std::move(message);
    return r;
}

// Each case uses a fresh watch and declares at most one allowed text and one expected text before
// its single line. In the case "expected but only at info", the info line is never counted, so the
// expect_log declaration goes unmet and gives the one failure.
TEST(LogWatch, UndeclaredWarnAndErrorLinesFailTheTest) {
    const struct {
        const char* name;
        Level level;
        const char* allowed;   // a declaration before the line, or nullptr
        const char* expected;  // an expect_log declaration, or nullptr
        std::size_t failures;
    } cases[] = {
        {"warn, undeclared", Level::Warn, nullptr, nullptr, 1},
        {"error, undeclared", Level::Error, nullptr, nullptr, 1},
        {"info is never counted", Level::Info, nullptr, nullptr, 0},
        {"debug is never counted", Level::Debug, nullptr, nullptr, 0},
        {"allowed by a part of the message", Level::Warn, "connection error", nullptr, 0},
        {"allowed text that does not match", Level::Error, "other text", nullptr, 1},
        {"expected and seen", Level::Error, nullptr, "connection error", 0},
        {"expected but only at info", Level::Info, nullptr, "connection error", 1},
        {"expected and another allowed", Level::Warn, "for ACME", "nothing like it", 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogWatch watch;
        watch.test_started();
        // With false the text is only an allowance; with true (next line) it becomes an
        // expectation that must be seen.
        if (c.allowed) watch.allow(c.allowed, false);
        if (c.expected) watch.allow(c.expected, true);
        // Every case writes the same message, so only the level and the declarations change the
        // count.
        watch.write(record(c.level, "L2 QUIC connection error for ACME: lost"));
        const auto failures = watch.test_ended();
        EXPECT_EQ(failures.size(), c.failures);
    }
}

TEST(LogWatch, FailureNamesTheLineAndDeclarationsEndWithTheTest) {
    LogWatch watch;
    watch.test_started();
    watch.allow("lost", false);
    watch.write(record(Level::Warn, "lost"));
    EXPECT_TRUE(watch.test_ended().empty());

    // Between tests nothing counts (a peer's thread still winding down).
    watch.write(record(Level::Error, "late"));

    // A new test starts with no declarations; "lost" was allowed only in the previous test, so the
    // same warning now fails.
    watch.test_started();
    watch.write(record(Level::Warn, "lost"));
    const auto failures = watch.test_ended();
    ASSERT_EQ(failures.size(), 1u);
    // The failure text gives the level, the target and the message in this form, with a space
    // before the level.
    EXPECT_NE(failures[0].find(" WARN kestrin::quic_client: lost"), std::string::npos) << failures[0];
}

TEST(LogWatch, PrintsInfoAndAboveToItsConsole) {
    LogWatch watch;
    auto console = std::make_shared<log::CaptureSink>();
    watch.print_to(console);
    // Of these five levels only Info, Warn and Error reach the console, which gives 3 records.
    for (const Level level : {Level::Trace, Level::Debug, Level::Info, Level::Warn, Level::Error}) {
        watch.write(record(level, std::string(log::level_text(level))));
    }
    EXPECT_EQ(console->records().size(), 3u);
    EXPECT_TRUE(console->messages(Level::Debug).empty());
}

// The watch sits under every capture: a test's own capture hides nothing from it.
TEST(LogWatch, SeesWhatACaptureKeeps) {
    // The expectation is declared before the capture opens; the watch must still see the warning,
    // or the test fails when it ends.
    expect_log("seen through the capture");
    log::ScopedCapture cap;
    log::warn(log::target::runtime, "seen through the capture");
    EXPECT_EQ(cap->messages(Level::Warn).size(), 1u);
}

}  // namespace
}  // namespace kestrin::testing
