// The application context: identity, window "main", policy, package, icon and page-access rules.
#include "context/context.hpp"

#include <algorithm>

#include <gtest/gtest.h>

#include "app/events.hpp"
#include "context/icon.hpp"

namespace kestrin_gui {
namespace {

TEST(Context, IdentityWindowAndPolicy) {
    const auto ctx = create_context(embedded_page_assets());
    const auto& c = ctx.config;
    EXPECT_EQ(c.product_name, "Vyra");
    EXPECT_EQ(c.version, "0.1.0");
    EXPECT_EQ(c.identifier, "com.brantle.kestrin");
    EXPECT_TRUE(c.with_global_bridge);
    EXPECT_EQ(c.frontend_dist, "../src");
    EXPECT_EQ(c.icons, (std::vector<std::string>{"icons/32x32.png", "icons/128x128.png", "icons/256x256.png",
                                                 "icons/icon.ico"}));
    ASSERT_EQ(c.csp, "default-src 'self'; style-src 'self' 'unsafe-inline';");
    EXPECT_EQ(c.csp->size(), 53u);

    ASSERT_EQ(c.windows.size(), 1u);
    const auto& w = c.windows[0];
    EXPECT_EQ(w.label, "main");
    EXPECT_EQ(w.url, "index.html");
    EXPECT_EQ(w.title, "Vyra");
    EXPECT_EQ(w.width, 760);
    EXPECT_EQ(w.height, 450);
    EXPECT_EQ(w.min_width, 500);
    EXPECT_EQ(w.min_height, 300);
    EXPECT_FALSE(w.max_width || w.max_height || w.x || w.y);
    EXPECT_TRUE(w.create && w.visible && w.focus && w.resizable && w.closable && w.decorations);
    EXPECT_FALSE(w.always_on_top || w.fullscreen || w.maximized || w.center || w.skip_taskbar);
    EXPECT_FALSE(w.drag_drop_enabled);  // drops are refused

    // The policy the page is served with: the configured one plus the page's script hashes.
    const auto hashes = ctx.assets->script_hashes("/index.html");
    ASSERT_EQ(hashes.size(), 2u);
    EXPECT_EQ(webshell::page_policy(*c.csp, hashes),
              "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' " + hashes[0].text + " " +
                  hashes[1].text + ";");
}

TEST(Context, PackageIconsBridgeAndAssets) {
    const auto ctx = create_context(embedded_page_assets());
    EXPECT_EQ(ctx.package_info.name, "Vyra");
    EXPECT_EQ(ctx.package_info.version, (webshell::SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(ctx.package_info.authors, "");
    EXPECT_EQ(ctx.package_info.description, "");
    EXPECT_EQ(ctx.package_info.program_name, "kestrin-gui");
    EXPECT_FALSE(ctx.app_icon.has_value());
    EXPECT_FALSE(ctx.tray_icon.has_value());
    ASSERT_TRUE(ctx.default_window_icon.has_value());
    EXPECT_EQ(ctx.default_window_icon->rgba.data(), default_window_icon().data());  // borrowed, not copied
    EXPECT_EQ(ctx.bridge_scripts, std::vector<std::string>{std::string(webshell::bridge_script())});
    EXPECT_TRUE(ctx.config_folder.starts_with("/") && ctx.config_folder.ends_with("shell"));
    ASSERT_TRUE(ctx.assets);
    EXPECT_TRUE(ctx.assets->get("/index.html").has_value());
}

TEST(Context, EveryPageEventHasItsRule) {
    const auto ctx = create_context(embedded_page_assets());
    const auto& rules = ctx.config.event_rules;
    using webshell::EventKind;
    using webshell::EventRule;
    const std::pair<std::string_view, EventRule> expected[] = {
        // Only the latest counts.
        {event::depth_update, {EventKind::Replace, 1}},
        {event::company_info, {EventKind::Replace, 1}},
        {event::luld_update, {EventKind::Replace, 1}},
        {event::depth_status, {EventKind::Replace, 1}},
        // Every trade, up to what the time-and-sales list holds (the page's MAX_TAS_ROWS).
        {event::trade_update, {EventKind::Append, 200}},
        // Light changes: each one takes place, in order (a band light going out clears the band row).
        {event::connection_status, {EventKind::Effect, 16}},
        {event::luld_connection_status, {EventKind::Effect, 16}},
    };
    for (const auto& [name, rule] : expected) EXPECT_EQ(rules.rule(name), rule) << name;
    EXPECT_EQ(webshell::EventRules::parse(rules.to_json()).value().to_json(), rules.to_json());
}

TEST(Context, DefaultWindowIconIsTheDarkSquareWithTheWordMark) {
    const auto px = default_window_icon();
    ASSERT_EQ(px.size(), 1024u);
    const auto at = [&](int x, int y) { return px.subspan(static_cast<std::size_t>((y * 16 + x) * 4), 4); };
    bool brightest_seen = false;
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            const auto p = at(x, y);
            const int dx = std::min(x, 15 - x), dy = std::min(y, 15 - y);
            const int alpha = dx + dy == 0 ? 39 : dx + dy == 1 ? 200 : 255;
            EXPECT_EQ(p[3], alpha) << x << "," << y;
            const bool in_mark = y >= 6 && y <= 9 && x >= 2 && x <= 13;
            if (!in_mark) {
                EXPECT_TRUE(p[0] == 0x0E && p[1] == 0x0E && p[2] == 0x0E) << x << "," << y;
            } else {
                EXPECT_TRUE(p[0] <= 0xD0 && p[1] <= 0x71 && p[2] >= 0x06 && p[2] <= 0x0E) << x << "," << y;
                brightest_seen = brightest_seen || (p[0] == 0xD0 && p[1] == 0x71 && p[2] == 0x06);
            }
        }
    }
    EXPECT_TRUE(brightest_seen);
}

TEST(AccessRules, TheGrantOfWindowMain) {
    const auto ctx = create_context(embedded_page_assets());
    EXPECT_EQ(ctx.access.window, "main");
    EXPECT_EQ(ctx.access.commands,
              (std::vector<std::string>{"plugin:event|listen", "plugin:window|close", "plugin:window|set_always_on_top",
                                        "plugin:window|set_title"}));
}

TEST(AccessRules, ShellCommandsOutsideTheGrantAreRejectedByName) {
    const auto ctx = create_context(embedded_page_assets());
    using webshell::ExecutionContext;
    struct Case {
        const char* key;
        ExecutionContext origin;
        const char* window;
        bool allowed;
    };
    const Case cases[] = {
        {"plugin:event|listen", ExecutionContext::Local, "main", true},
        {"plugin:window|close", ExecutionContext::Local, "main", true},
        {"plugin:window|set_title", ExecutionContext::Local, "main", true},
        {"plugin:window|set_always_on_top", ExecutionContext::Local, "main", true},
        {"plugin:window|maximize", ExecutionContext::Local, "main", false},
        {"plugin:event|unlisten", ExecutionContext::Local, "main", false},
        {"plugin:window|no_such_thing", ExecutionContext::Local, "main", false},
        {"plugin:window|set_title", ExecutionContext::Local, "other", false},
        {"plugin:window|set_title", ExecutionContext::Local, "main2", false},
        {"plugin:event|listen", ExecutionContext::Remote, "main", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " in " + c.window);
        const auto st = ctx.access.check(c.key, c.origin, c.window);
        EXPECT_EQ(st.ok(), c.allowed);
        if (!st.ok()) {
            EXPECT_NE(st.error().find(c.key), std::string::npos) << st.error();
        }
    }
}

TEST(AccessRules, TheApplicationsCommandsAreNeverShellCommands) {
    const auto ctx = create_context(embedded_page_assets());
    for (const char* command :
         {"connect", "disconnect", "set_depth", "set_stats_visible", "set_always_on_top", "set_luld_enabled",
          "get_state", "get_settings", "save_settings", "close_window", "get_version"}) {
        SCOPED_TRACE(command);
        // The shell routes them straight to the invoke handler, without a look at the rules.
        EXPECT_FALSE(webshell::is_shell_command(command));
        EXPECT_EQ(std::count(ctx.access.commands.begin(), ctx.access.commands.end(), command), 0);
    }
}

}  // namespace
}  // namespace kestrin_gui
