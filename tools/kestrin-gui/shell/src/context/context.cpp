#include <stdexcept>

#include "context/context.hpp"
#include "context/embedded_assets.hpp"
#include "context/icon.hpp"
#include "context/page_events.hpp"

#ifndef KESTRIN_GUI_CONFIG_FOLDER
#error "KESTRIN_GUI_CONFIG_FOLDER must name the shell's configuration folder"
#endif

namespace kestrin_gui {
namespace {

webshell::WindowConfig main_window() {
    webshell::WindowConfig w;  // every switch not set here stays at the shell's default
    w.label = "main";
    w.url = "index.html";
    w.title = std::string(product_name);
    w.width = 760;
    w.height = 450;
    w.min_width = 500;
    w.min_height = 300;
    // The page takes no drops: a dropped file or link would otherwise try to open it.
    w.drag_drop_enabled = false;
    return w;
}

// Of the shell's own commands, pages of the application's own assets in the window "main" may
// call the event subscription behind `ShellBridge.listen` and the window's close, keep-above and
// title commands; nothing else. The application's own commands are not part of the rules.
webshell::AccessControl access_rules() {
    return {
        "main",
        {"plugin:event|listen", "plugin:window|close", "plugin:window|set_always_on_top", "plugin:window|set_title"}};
}

}  // namespace

webshell::ApplicationContext build_application_context(PageAssets assets) {
    webshell::ApplicationContext ctx;

    ctx.config.product_name = std::string(product_name);
    ctx.config.version = std::string(shell_version);
    ctx.config.identifier = std::string(identifier);
    ctx.config.windows.push_back(main_window());
    ctx.config.csp = std::string(content_security_policy);
    ctx.config.with_global_bridge = true;
    auto rules = webshell::EventRules::parse(page_event_rules_json());
    if (!rules.ok()) throw std::logic_error(rules.error());
    ctx.config.event_rules = std::move(rules.value());
    ctx.config.frontend_dist = "../src";
    ctx.config.icons = {"icons/32x32.png", "icons/128x128.png", "icons/256x256.png", "icons/icon.ico"};

    ctx.assets = std::make_unique<EmbeddedAssets>(assets);

    auto version = webshell::parse_semver(shell_version);
    if (!version.ok()) throw std::logic_error(version.error());
    ctx.package_info = {std::string(product_name), std::move(version.value()), "", "", "kestrin-gui"};

    ctx.access = access_rules();

    ctx.app_icon = std::nullopt;
    ctx.tray_icon = std::nullopt;
    ctx.default_window_icon = webshell::RgbaImage{default_window_icon(), 16, 16};
    ctx.bridge_scripts.emplace_back(webshell::bridge_script());
    ctx.config_folder = KESTRIN_GUI_CONFIG_FOLDER;
    return ctx;
}

webshell::ApplicationContext create_context(PageAssets assets) { return build_application_context(assets); }

webshell::ApplicationContext context_thread_main(PageAssets assets) { return create_context(assets); }

}  // namespace kestrin_gui
