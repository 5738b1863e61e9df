// The application context: the one record the shell is started with. The application builds it
// from constants; the shell owns it from then on and never changes it.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/result.hpp"
#include "webshell/access.hpp"
#include "webshell/assets.hpp"
#include "webshell/event_hold.hpp"

namespace webshell {

// One window the shell creates at start; the backend reads every field. Sizes in logical pixels.
// Defaults are the shell's.
struct WindowConfig {
    std::string label = "main";
    std::string url = "index.html";  // relative: a page of the application's own assets
    std::string title = "webshell";
    double width = 800;
    double height = 600;
    std::optional<double> min_width, min_height, max_width, max_height;
    std::optional<double> x, y;
    bool center = false;
    bool create = true;
    bool visible = true;
    bool focus = true;
    bool focusable = true;
    bool resizable = true;
    bool closable = true;
    bool decorations = true;
    bool fullscreen = false;
    bool maximized = false;
    bool always_on_top = false;
    bool always_on_bottom = false;
    bool visible_on_all_workspaces = false;
    bool skip_taskbar = false;
    bool drag_drop_enabled = true;
    bool javascript_disabled = false;
    bool incognito = false;
    std::optional<std::string> background_color, user_agent;
};

struct ShellConfig {
    std::optional<std::string> product_name;
    std::optional<std::string> version;
    std::string identifier;
    std::vector<WindowConfig> windows;
    // Policy of every page served from the assets; the shell adds the pages' script hashes.
    std::optional<std::string> csp;
    bool with_global_bridge = false;  // inject `ShellBridge` into every page
    // What a page uses of each event name: bounds what waits for a page, and the bridge hands
    // the table to the page as `ShellBridge.eventRules`.
    EventRules event_rules;
    std::string frontend_dist;       // build time only
    std::vector<std::string> icons;  // packaging only
};

struct SemVer {
    std::uint64_t major = 0, minor = 0, patch = 0;
    std::string pre, build;
    bool operator==(const SemVer&) const = default;
};
// "MAJOR.MINOR.PATCH[-pre][+build]" with numbers without leading zeros.
kestrin::Result<SemVer> parse_semver(std::string_view text);

struct PackageInfo {
    std::string name;
    SemVer version;
    std::string authors;
    std::string description;
    std::string program_name;
};

// An image whose RGBA bytes (4 per pixel, rows from the top) the context borrows.
struct RgbaImage {
    std::span<const std::uint8_t> rgba;
    std::uint32_t width = 0;
    std::uint32_t height = 0;
};

struct ApplicationContext {
    ShellConfig config;
    std::string config_folder;
    std::unique_ptr<AssetProvider> assets;
    std::optional<RgbaImage> default_window_icon;
    std::optional<RgbaImage> app_icon;
    std::optional<RgbaImage> tray_icon;
    PackageInfo package_info;
    AccessControl access;
    // The shell's page-bridge scripts (see bridge_script()).
    std::vector<std::string> bridge_scripts;
};

// The shell's own page bridge: the text of a function expression that, called with the
// engine's transport, defines the global `ShellBridge` with `invoke(cmd, args)` -> Promise
// (resolves with the JSON result, rejects with the plain error text) and
// `listen(name, handler)` (the handler gets {event, payload}) and `eventRules` (the config's
// event rules: name -> {kind, keep}).
std::string_view bridge_script();

// The policy sent with a page: `configured` with `hashes` added to the script (and style)
// sources; a script directive is added, holding 'self' and the hashes, when there is none.
std::string page_policy(std::string_view configured, const std::vector<ScriptHash>& hashes);

}  // namespace webshell
