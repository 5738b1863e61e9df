#include "webshell/access.hpp"

#include <array>
#include <set>

namespace webshell {
namespace {

struct Module {
    std::string_view name;  // without "core:"
    std::vector<std::string_view> commands;
    std::vector<std::string_view> defaults;  // commands whose allow- permission is in the default set
};

const std::array<Module, 2>& catalogue() {
    static const std::array<Module, 2> modules{{
        {"event", {"listen", "unlisten"}, {"listen"}},
        {"window",
         {"close", "set_title", "set_always_on_top", "maximize", "unmaximize", "minimize"},
         {}},
    }};
    return modules;
}

std::string dashed(std::string_view command) {
    std::string out(command);
    for (char& c : out) {
        if (c == '_') c = '-';
    }
    return out;
}

// The module name of a manifest key ("core:window" -> "window"); empty for "core" itself.
std::string_view module_of(std::string_view manifest) {
    constexpr std::string_view prefix = "core:";
    return manifest.starts_with(prefix) ? manifest.substr(prefix.size()) : std::string_view{};
}

struct Resolver {
    const std::map<std::string, PermissionManifest>& manifests;
    std::set<std::string> commands;  // allowed command keys
    std::set<std::string> denied;
    std::set<std::string> visiting;  // sets being expanded, against cycles

    kestrin::Status expand(std::string_view reference) {
        // "<manifest>:<permission or set>", where the manifest itself may contain a colon.
        const auto colon = reference.rfind(':');
        if (colon == std::string_view::npos) {
            return kestrin::make_error("permission " + std::string(reference) + " names no module");
        }
        const std::string manifest_name(reference.substr(0, colon));
        const std::string item(reference.substr(colon + 1));
        const auto manifest = manifests.find(manifest_name);
        if (manifest == manifests.end()) {
            return kestrin::make_error("unknown permission module " + manifest_name);
        }
        const PermissionManifest& m = manifest->second;

        if (m.default_set && m.default_set->identifier == item) {
            const std::string key(reference);
            if (!visiting.insert(key).second) {
                return kestrin::make_error("permission set " + key + " refers to itself");
            }
            for (const auto& member : m.default_set->permissions) {
                // Members are either references to other manifests ("core:window:default") or
                // permissions of this manifest ("allow-close").
                const std::string full =
                    member.find(':') == std::string::npos ? manifest_name + ":" + member : member;
                auto st = expand(full);
                if (!st.ok()) return st;
            }
            visiting.erase(key);
            return kestrin::Ok{};
        }

        const auto permission = m.permissions.find(item);
        if (permission == m.permissions.end()) {
            return kestrin::make_error("unknown permission " + std::string(reference));
        }
        const std::string_view module = module_of(manifest_name);
        if (permission->second.allow) commands.insert(command_key(module, *permission->second.allow));
        if (permission->second.deny) denied.insert(command_key(module, *permission->second.deny));
        return kestrin::Ok{};
    }
};

}  // namespace

std::string command_key(std::string_view module, std::string_view command) {
    std::string key = "plugin:";
    key += module;
    key += '|';
    key += command;
    return key;
}

bool is_shell_command(std::string_view command) { return command.starts_with("plugin:"); }

std::map<std::string, PermissionManifest> core_manifests() {
    std::map<std::string, PermissionManifest> manifests;
    PermissionSet core_default{"default", "", {}};
    for (const auto& module : catalogue()) {
        const std::string name = "core:" + std::string(module.name);
        PermissionManifest m;
        PermissionSet defaults{"default", "", {}};
        for (const auto command : module.commands) {
            const std::string allow = "allow-" + dashed(command);
            const std::string deny = "deny-" + dashed(command);
            m.permissions[allow] = Permission{allow, std::string(command), std::nullopt};
            m.permissions[deny] = Permission{deny, std::nullopt, std::string(command)};
        }
        for (const auto command : module.defaults) defaults.permissions.push_back("allow-" + dashed(command));
        m.default_set = std::move(defaults);
        manifests.emplace(name, std::move(m));
        core_default.permissions.push_back(name + ":default");
    }
    manifests.emplace("core", PermissionManifest{std::move(core_default), {}});
    return manifests;
}

kestrin::Result<ResolvedRules> resolve(const std::map<std::string, PermissionManifest>& manifests,
                                       const std::vector<Capability>& capabilities) {
    ResolvedRules rules;
    for (const auto& capability : capabilities) {
        for (const auto& pattern : capability.windows) {
            auto st = validate_glob(pattern);
            if (!st.ok()) return kestrin::make_error("capability " + capability.identifier + ": " + st.error());
        }
        Resolver r{manifests, {}, {}, {}};
        for (const auto& permission : capability.permissions) {
            auto st = r.expand(permission);
            if (!st.ok()) return kestrin::make_error("capability " + capability.identifier + ": " + st.error());
        }
        const ResolvedCommand grant{capability.context, capability.windows, {}};
        for (const auto& key : r.commands) rules.allowed_commands[key].push_back(grant);
        for (const auto& key : r.denied) rules.denied_commands[key].push_back(grant);
    }
    return rules;
}

kestrin::Status AccessControl::check(std::string_view key, ExecutionContext origin,
                                     std::string_view window_label) const {
    const auto matches = [&](const std::vector<ResolvedCommand>& grants) {
        for (const auto& g : grants) {
            if (g.context != origin) continue;
            for (const auto& pattern : g.windows) {
                if (glob_match(pattern, window_label)) return true;
            }
        }
        return false;
    };
    const std::string k(key);
    const auto denied = resolved.denied_commands.find(k);
    const auto allowed = resolved.allowed_commands.find(k);
    if (denied != resolved.denied_commands.end() && matches(denied->second)) {
        return kestrin::make_error("Command " + k + " is denied for window " + std::string(window_label));
    }
    if (allowed == resolved.allowed_commands.end() || !matches(allowed->second)) {
        return kestrin::make_error("Command " + k + " is not allowed for window " + std::string(window_label));
    }
    return kestrin::Ok{};
}

kestrin::Status validate_glob(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (i + 1 == pattern.size()) {
                return kestrin::make_error("window pattern \"" + std::string(pattern) + "\" ends in an escape");
            }
            ++i;
        }
    }
    return kestrin::Ok{};
}

bool glob_match(std::string_view pattern, std::string_view text) {
    // Iterative match with one backtrack point for the last "*" (linear in practice).
    std::size_t p = 0, t = 0;
    std::size_t star = std::string_view::npos, star_t = 0;
    while (t < text.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = ++p;
            star_t = t;
            continue;
        }
        if (p < pattern.size()) {
            bool escaped = pattern[p] == '\\' && p + 1 < pattern.size();
            const char pc = escaped ? pattern[p + 1] : pattern[p];
            if ((!escaped && pc == '?') || pc == text[t]) {
                p += escaped ? 2 : 1;
                ++t;
                continue;
            }
        }
        if (star == std::string_view::npos) return false;
        p = star;
        t = ++star_t;
    }
    while (p < pattern.size() && pattern[p] == '*') ++p;
    return p == pattern.size();
}

}  // namespace webshell
