#include "app/window_title.hpp"

#include "app/version_text.inc"  // generated: app_build::version_text, "0.5.29 (<short revision>)"

namespace kestrin_gui {

std::string_view app_version_text() { return app_build::version_text; }

std::string idle_window_title() {
    std::string title = "Vyra v";
    title += app_build::version_text;
    return title;
}

std::string session_window_title(std::string_view symbol) {
    std::string title(symbol);
    title += " \u2014 ";  // an em dash between blanks
    title += idle_window_title();
    return title;
}

}  // namespace kestrin_gui
