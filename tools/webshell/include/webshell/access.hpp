// Page-access rules: which of the shell's own commands ("plugin:<module>|<command>") a page may
// call. A fixed allow-list: the commands it names, for pages of the application's own assets in
// the one window it names; every other call of a shell command is refused. The application's own
// commands never pass through these rules; the invoke handler gets them directly.
//
// The shell's own commands:
//   event    listen, unlisten
//   window   close, set_title, set_always_on_top, maximize, unmaximize, minimize
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "kestrin/result.hpp"

namespace webshell {

// Where a page comes from: the application's own assets, or anywhere else.
enum class ExecutionContext { Local, Remote };

struct AccessControl {
    std::string window;                 // the label of the window whose pages may call them
    std::vector<std::string> commands;  // the keys allowed there, "plugin:<module>|<command>"

    // Whether a page of `origin` in the window `window_label` may call the shell command `key`.
    // The error text names the command and the window.
    kestrin::Status check(std::string_view key, ExecutionContext origin, std::string_view window_label) const;
};

// True for a key of the shell's own commands ("plugin:...").
bool is_shell_command(std::string_view command);

}  // namespace webshell
