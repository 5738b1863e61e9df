// Installing the process's logging: once only, and GLib's records come through the same sink at
// the same maximum level. One test in a binary of its own: it changes process-wide state for good.
#include "startup/logging.hpp"

#include <glib.h>

#include <gtest/gtest.h>

namespace kestrin_gui {
namespace {

namespace log = kestrin::log;
using log::Level;

struct Seen {
    Level level;
    std::string target;
    std::string message;
    bool operator==(const Seen&) const = default;
};

void PrintTo(const Seen& s, std::ostream* os) {
    *os << static_cast<int>(s.level) << ' ' << s.target << ": " << s.message;
}

TEST(InstallLogging, InstallsOnceAndBridgesGlibAtInfo) {
    // The test main has installed a console sink already.
    const auto refused = install_logging();
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "a logging sink is already installed");

    log::set_sink(nullptr);
    log::set_max_level(Level::Trace);
    const auto installed = install_logging();
    ASSERT_TRUE(installed.ok()) << installed.error();
    EXPECT_EQ(log::max_level(), Level::Info);

    auto capture = std::make_shared<log::CaptureSink>();
    log::set_sink(capture);  // keeps the installed level filter

    g_log("Gtk", G_LOG_LEVEL_WARNING, "theme %s not found", "Adwaita-x");
    g_log("WebKit", G_LOG_LEVEL_MESSAGE, "a message");
    g_log("WebKit", G_LOG_LEVEL_INFO, "an info");
    g_log("WebKit", G_LOG_LEVEL_DEBUG, "dropped: below info");
    g_log(nullptr, G_LOG_LEVEL_CRITICAL, "no domain");
    g_log_structured("GLib-GIO", G_LOG_LEVEL_WARNING, "MESSAGE", "structured %d", 7);
    forward_glib_record(G_LOG_LEVEL_INFO, "Gdk", "info passes");
    forward_glib_record(G_LOG_LEVEL_DEBUG, "Gdk", "debug does not");
    log::debug(log_target, "our own debug does not either");

    std::vector<Seen> seen;
    for (const auto& r : capture->records()) seen.push_back({r.level, r.target, r.message});
    const std::vector<Seen> expected = {
        {Level::Warn, "Gtk", "theme Adwaita-x not found"},
        {Level::Info, "WebKit", "a message"},
        {Level::Info, "WebKit", "an info"},
        {Level::Error, "glib", "no domain"},
        {Level::Warn, "GLib-GIO", "structured 7"},
        {Level::Info, "Gdk", "info passes"},
    };
    EXPECT_EQ(seen, expected);

    // A second installation is refused, also once the sink is gone again.
    log::set_sink(nullptr);
    const auto again = install_logging();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "a GLib log writer is already installed");
}

}  // namespace
}  // namespace kestrin_gui
