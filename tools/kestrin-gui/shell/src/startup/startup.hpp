// The start options of the program: command line and settings file merged, and the start line.
#pragma once

#include <functional>
#include <string_view>
#include <variant>
#include <vector>

#include "options.hpp"
#include "startup/args.hpp"
#include "startup/settings.hpp"

namespace kestrin_gui {

// The web-view shell's name, as the start line and the shell's fatal messages show it.
inline constexpr std::string_view shell_name = "webshell";

// The options the application starts with. Precedence: built-in defaults, then the command line,
// then the settings file (a key with a non-null value, "" included). The tunnel gateway host
// comes from the file alone; symbol, ibkr_rows and luld_enabled from the command line alone. No
// bound is applied to the depth here.
StartupOptions merge_startup(const Args& args, const SavedSettings& saved);

// What start-up does once logging is installed: parse `argv` (help or version: an
// ExitRequest, and the settings are not read; any other error: logged at WARN and the built-in
// defaults used for the whole command line), load the settings with `load`, merge, and log the
// start line.
std::variant<StartupOptions, ExitRequest> prepare_startup(const std::vector<std::string>& argv,
                                                          const std::function<SavedSettings()>& load);

}  // namespace kestrin_gui
