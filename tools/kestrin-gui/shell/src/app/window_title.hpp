// Titles of the main window, built from the product name and the version text.
#pragma once

#include <string>
#include <string_view>

namespace kestrin_gui {

// While a session for `symbol` runs: "ABAT — Vyra v0.5.29 (abc1234)".
std::string session_window_title(std::string_view symbol);

// Without a session: "Vyra v0.5.29 (abc1234)".
std::string idle_window_title();

// The version text of the titles, "0.5.29 (abc1234)": also the answer of `get_version`.
std::string_view app_version_text();

}  // namespace kestrin_gui
