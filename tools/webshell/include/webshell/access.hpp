// Page-access rules: which of the shell's own commands ("plugin:<module>|<command>") a page may
// call. The application's own commands never pass through these rules; the invoke handler gets
// them directly.
//
// The shell's catalogue is small on purpose. Modules and commands:
//   core:event    listen, unlisten
//   core:window   close, set_title, set_always_on_top, maximize, unmaximize, minimize
// Every command c has the permissions "allow-c" and "deny-c" ("_" written "-"). The default set
// of "core" names the default sets of the modules; "core:event:default" holds allow-listen, and
// "core:window:default" is empty: a page is given a window command only by name.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/result.hpp"

namespace webshell {

// Where a page comes from: the application's own assets, or anywhere else.
enum class ExecutionContext { Local, Remote };

struct Permission {
    std::string identifier;               // "allow-set-title"
    std::optional<std::string> allow;     // the command it allows, if any
    std::optional<std::string> deny;      // the command it denies, if any
    bool operator==(const Permission&) const = default;
};

struct PermissionSet {
    std::string identifier;               // "default"
    std::string description;
    std::vector<std::string> permissions; // identifiers within the module, or "<module>:<set>"
    bool operator==(const PermissionSet&) const = default;
};

struct PermissionManifest {
    std::optional<PermissionSet> default_set;
    std::map<std::string, Permission> permissions;
    bool operator==(const PermissionManifest&) const = default;
};

// One grant of one command.
struct ResolvedCommand {
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;     // glob patterns matched against the window label
    std::vector<std::string> webviews;    // glob patterns for web-view labels (none here)
    bool operator==(const ResolvedCommand&) const = default;
};

struct ResolvedRules {
    std::map<std::string, std::vector<ResolvedCommand>> allowed_commands;
    std::map<std::string, std::vector<ResolvedCommand>> denied_commands;
    std::map<std::string, std::vector<std::string>> command_scopes;  // no scopes are granted
    std::vector<std::string> global_scopes;
    bool app_commands_checked = false;
    bool operator==(const ResolvedRules&) const = default;
};

// What an application grants: permissions (as "<module>:<permission or set>", or "core:default")
// for pages of `context` in the windows whose labels match `windows`.
struct Capability {
    std::string identifier;
    ExecutionContext context = ExecutionContext::Local;
    std::vector<std::string> windows;
    std::vector<std::string> permissions;
};

struct AccessControl {
    std::map<std::string, PermissionManifest> manifests;
    ResolvedRules resolved;

    // Whether a page of `origin` in the window `window_label` may call the shell command `key`.
    // The error text names the command.
    kestrin::Status check(std::string_view key, ExecutionContext origin,
                          std::string_view window_label) const;
};

// "plugin:<module>|<command>", the module without its "core:" prefix.
std::string command_key(std::string_view module, std::string_view command);
// True for a key of the shell's own commands ("plugin:...").
bool is_shell_command(std::string_view command);

// The shell's catalogue of modules and permissions (see the top of this file).
std::map<std::string, PermissionManifest> core_manifests();

// Expands the capabilities through the manifests' sets into resolved rules. Fails on an unknown
// module, permission or set, or a window pattern that does not parse.
kestrin::Result<ResolvedRules> resolve(const std::map<std::string, PermissionManifest>& manifests,
                                       const std::vector<Capability>& capabilities);

// Glob patterns for labels: "*" any run of characters, "?" one character, "\" quotes the next.
kestrin::Status validate_glob(std::string_view pattern);
bool glob_match(std::string_view pattern, std::string_view text);

}  // namespace webshell
