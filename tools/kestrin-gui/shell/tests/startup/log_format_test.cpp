// The console line and the NO_COLOR rule of the process's logging.
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "kestrin/log.hpp"

namespace kestrin_gui {
namespace {

namespace log = kestrin::log;
using log::Level;

// The fixed time carries microsecond detail for the format to show. The cast turns it into the
// system clock's own duration, the type used for `time` here.
log::Record record_at_2026(Level level) {
    // 2026-01-02T03:04:05.123456Z
    const auto time = std::chrono::sys_days{std::chrono::year{2026} / 1 / 2} + std::chrono::hours{3} +
                      std::chrono::minutes{4} + std::chrono::seconds{5} + std::chrono::microseconds{123456};
    return log::Record{std::chrono::time_point_cast<std::chrono::system_clock::duration>(time),
                       level,
                       "kestrin_gui",
                       "Starting Kestrin GUI (webshell)",
                       {{"peer", "127.0.0.1:4433"}}};
}

std::string without_escapes(const std::string& line) {
    // Removes SGR colour sequences (ESC "[", digits or ";", then "m") so the coloured line can be
    // compared with the plain one.
    return std::regex_replace(line, std::regex("\x1b\\[[0-9;]*m"), "");
}

TEST(LogLine, HasTimeLevelTargetMessageAndFields) {
    // Level names are padded to five characters, so INFO and WARN gain a leading space and every
    // message starts in the same column.
    const std::vector<std::pair<Level, std::string>> cases = {
        {Level::Trace, "TRACE"}, {Level::Debug, "DEBUG"}, {Level::Info, " INFO"},
        {Level::Warn, " WARN"},  {Level::Error, "ERROR"},
    };
    for (const auto& [level, text] : cases) {
        SCOPED_TRACE(text);
        const std::string expected =
            "2026-01-02T03:04:05.123456Z " + text + " kestrin_gui: Starting Kestrin GUI (webshell) peer=127.0.0.1:4433";
        EXPECT_EQ(log::format_line(record_at_2026(level), false), expected);
        const std::string coloured = log::format_line(record_at_2026(level), true);
        EXPECT_NE(coloured.find('\x1b'), std::string::npos);
        EXPECT_EQ(without_escapes(coloured), expected);
    }
    // Microseconds keep their leading zeros; a whole second shows six zeros.
    auto r = record_at_2026(Level::Info);
    r.time = std::chrono::time_point_cast<std::chrono::system_clock::duration>(
        std::chrono::sys_days{std::chrono::year{1999} / 12 / 31} + std::chrono::hours{23} + std::chrono::minutes{59} +
        std::chrono::seconds{59} + std::chrono::microseconds{42});
    r.fields.clear();
    EXPECT_EQ(log::format_line(r, false),
              "1999-12-31T23:59:59.000042Z  INFO kestrin_gui: Starting Kestrin GUI (webshell)");
}

TEST(LogLine, ColourUnlessNoColorHoldsText) {
    struct Case {
        std::optional<std::string> no_color;
        bool colour;
    };
    // Colour is on when NO_COLOR is unset or empty, and off for any other valid text, even
    // "false". Bytes that are not valid UTF-8 count as unset.
    const std::vector<Case> cases = {
        {std::nullopt, true}, {"", true}, {"1", false}, {"false", false},  // any text turns colour off
        {"\xff\xfe", true},                                                // not valid text: as if unset
    };
    // The caller's NO_COLOR is saved here and put back after the cases, so that other tests in the
    // process see the environment they started with.
    const char* saved = std::getenv("NO_COLOR");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.no_color.value_or("<unset>"));
        if (c.no_color) {
            ::setenv("NO_COLOR", c.no_color->c_str(), 1);
        } else {
            ::unsetenv("NO_COLOR");
        }
        EXPECT_EQ(log::color_from_environment(), c.colour);
    }
    if (before) {
        ::setenv("NO_COLOR", before->c_str(), 1);
    } else {
        ::unsetenv("NO_COLOR");
    }
}

}  // namespace
}  // namespace kestrin_gui
