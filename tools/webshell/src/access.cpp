#include "webshell/access.hpp"

#include <algorithm>

namespace webshell {

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

kestrin::Status AccessControl::check(std::string_view key, ExecutionContext origin,
                                     std::string_view window_label) const {
    const bool allowed = origin == ExecutionContext::Local && window_label == window &&
                         std::find(commands.begin(), commands.end(), key) != commands.end();
    if (!allowed) {
        return kestrin::make_error("Command " + std::string(key) + " is not allowed for window " +
                                   std::string(window_label));
    }
    return kestrin::Ok{};
}

}  // namespace webshell
