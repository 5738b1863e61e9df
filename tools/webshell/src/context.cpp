#include <charconv>
#include <vector>

#include "webshell/context.hpp"

namespace webshell {
namespace {

kestrin::Result<std::uint64_t> number(std::string_view part, std::string_view whole) {
    std::uint64_t v = 0;
    const auto* end = part.data() + part.size();
    const auto [ptr, ec] = std::from_chars(part.data(), end, v);
    if (part.empty() || ec != std::errc{} || ptr != end || (part.size() > 1 && part[0] == '0')) {
        return kestrin::make_error("invalid version \"" + std::string(whole) + "\"");
    }
    return v;
}

bool valid_identifiers(std::string_view s) {
    if (s.empty()) return false;
    char prev = '.';
    for (const char c : s) {
        const bool ok =
            (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '.';
        if (!ok || (c == '.' && prev == '.')) return false;
        prev = c;
    }
    return prev != '.';
}

std::string_view trim_ascii(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

}  // namespace

kestrin::Result<SemVer> parse_semver(std::string_view text) {
    SemVer v;
    std::string_view core = text;
    if (const auto plus = core.find('+'); plus != std::string_view::npos) {
        v.build = std::string(core.substr(plus + 1));
        core = core.substr(0, plus);
        if (!valid_identifiers(v.build)) return kestrin::make_error("invalid version \"" + std::string(text) + "\"");
    }
    if (const auto dash = core.find('-'); dash != std::string_view::npos) {
        v.pre = std::string(core.substr(dash + 1));
        core = core.substr(0, dash);
        if (!valid_identifiers(v.pre)) return kestrin::make_error("invalid version \"" + std::string(text) + "\"");
    }
    std::uint64_t* fields[] = {&v.major, &v.minor, &v.patch};
    for (std::size_t i = 0; i < 3; ++i) {
        const auto dot = core.find('.');
        if ((i < 2) == (dot == std::string_view::npos)) {
            return kestrin::make_error("invalid version \"" + std::string(text) + "\"");
        }
        auto n = number(core.substr(0, dot), text);
        if (!n.ok()) return kestrin::make_error(n.error());
        *fields[i] = n.value();
        core = i < 2 ? core.substr(dot + 1) : std::string_view{};
    }
    return v;
}

std::string page_policy(std::string_view configured, const std::vector<ScriptHash>& hashes) {
    struct Directive {
        std::string name;
        std::string text;  // the whole directive as configured
    };
    std::vector<Directive> directives;
    for (std::size_t start = 0; start <= configured.size();) {
        auto end = configured.find(';', start);
        if (end == std::string_view::npos) end = configured.size();
        const auto d = trim_ascii(configured.substr(start, end - start));
        if (!d.empty()) {
            const auto space = d.find_first_of(" \t");
            std::string name(d.substr(0, space));
            for (char& c : name) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            directives.push_back({std::move(name), std::string(d)});
        }
        start = end + 1;
    }

    const auto add = [&](std::string_view name, ScriptHash::Kind kind) {
        std::string sources;
        for (const auto& h : hashes) {
            if (h.kind == kind) sources += " " + h.text;
        }
        if (sources.empty()) return;
        for (auto& d : directives) {
            // The first occurrence of a directive is the one that counts.
            if (d.name == name) {
                d.text += sources;
                return;
            }
        }
        directives.push_back({std::string(name), std::string(name) + " 'self'" + sources});
    };
    add("script-src", ScriptHash::Kind::Script);
    add("style-src", ScriptHash::Kind::Style);

    std::string out;
    for (const auto& d : directives) {
        if (!out.empty()) out += ' ';
        out += d.text;
        out += ';';
    }
    return out;
}

}  // namespace webshell
