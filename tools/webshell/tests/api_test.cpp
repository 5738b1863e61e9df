// The engine-neutral pieces of the shell: page policy, access-rule resolution and checks, glob
// patterns, versions, event names.
#include <algorithm>

#include <gtest/gtest.h>

#include "webshell/access.hpp"
#include "webshell/app_handle.hpp"
#include "webshell/context.hpp"

namespace webshell {
namespace {

const ScriptHash script_a{ScriptHash::Kind::Script, "'sha256-A='"};
const ScriptHash script_b{ScriptHash::Kind::Script, "'sha256-B='"};
const ScriptHash style_c{ScriptHash::Kind::Style, "'sha256-C='"};

TEST(PagePolicy, HashesJoinTheScriptAndStyleSources) {
    struct Case {
        const char* configured;
        std::vector<ScriptHash> hashes;
        const char* expected;
    };
    const Case cases[] = {
        {"default-src 'self'; style-src 'self' 'unsafe-inline';", {script_a, script_b},
         "default-src 'self'; style-src 'self' 'unsafe-inline'; script-src 'self' 'sha256-A=' 'sha256-B=';"},
        {"default-src 'self'; script-src 'self' https://x", {script_a},
         "default-src 'self'; script-src 'self' https://x 'sha256-A=';"},
        {"default-src 'none'; SCRIPT-SRC 'self';;", {script_a}, "default-src 'none'; SCRIPT-SRC 'self' 'sha256-A=';"},
        {"default-src 'self'", {style_c}, "default-src 'self'; style-src 'self' 'sha256-C=';"},
        {"default-src 'self';", {}, "default-src 'self';"},
        // Only the first of two script directives counts, so the hashes go there.
        {"script-src 'self'; script-src 'none'", {script_a}, "script-src 'self' 'sha256-A='; script-src 'none';"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.configured);
        EXPECT_EQ(page_policy(c.configured, c.hashes), c.expected);
    }
}

TEST(AccessRules, CatalogueHasAnAllowAndADenyForEveryCommand) {
    const auto manifests = core_manifests();
    ASSERT_TRUE(manifests.contains("core"));
    EXPECT_TRUE(manifests.at("core").permissions.empty());
    for (const auto& [name, m] : manifests) {
        if (name == "core") continue;
        ASSERT_TRUE(m.default_set.has_value()) << name;
        EXPECT_EQ(m.permissions.size() % 2, 0u) << name;
        for (const auto& [id, p] : m.permissions) {
            EXPECT_EQ(id, p.identifier);
            EXPECT_NE(p.allow.has_value(), p.deny.has_value()) << id;
            const std::string command = p.allow ? *p.allow : *p.deny;
            std::string dashed = command;
            std::replace(dashed.begin(), dashed.end(), '_', '-');
            EXPECT_EQ(id, (p.allow ? "allow-" : "deny-") + dashed);
        }
    }
}

TEST(AccessRules, ResolutionExpandsSetsAndRejectsUnknownNames) {
    const auto manifests = core_manifests();
    const auto ok = resolve(manifests, {{"c", ExecutionContext::Local, {"main"}, {"core:default"}}});
    ASSERT_TRUE(ok.ok()) << ok.error();
    EXPECT_EQ(ok->allowed_commands.size(), 1u);
    EXPECT_TRUE(ok->allowed_commands.contains("plugin:event|listen"));

    for (const char* bad : {"core:window:allow-fly", "core:nothing:default", "nocolon", "core:window:defaults"}) {
        SCOPED_TRACE(bad);
        const auto r = resolve(manifests, {{"c", ExecutionContext::Local, {"main"}, {bad}}});
        ASSERT_FALSE(r.ok());
        EXPECT_NE(r.error().find("c:"), std::string::npos);
    }
    EXPECT_FALSE(resolve(manifests, {{"c", ExecutionContext::Local, {"main\\"}, {"core:default"}}}).ok());
}

TEST(AccessRules, DenyWinsAndPatternsMatchTheWindowLabel) {
    AccessControl access;
    access.manifests = core_manifests();
    auto rules = resolve(access.manifests,
                         {{"all", ExecutionContext::Local, {"*"}, {"core:window:allow-close", "core:window:allow-maximize"}},
                          {"no-max", ExecutionContext::Local, {"tool-?"}, {"core:window:deny-maximize"}}});
    ASSERT_TRUE(rules.ok()) << rules.error();
    access.resolved = rules.value();
    EXPECT_TRUE(access.check("plugin:window|maximize", ExecutionContext::Local, "main").ok());
    EXPECT_FALSE(access.check("plugin:window|maximize", ExecutionContext::Local, "tool-1").ok());
    EXPECT_TRUE(access.check("plugin:window|maximize", ExecutionContext::Local, "tool-12").ok());
    EXPECT_TRUE(access.check("plugin:window|close", ExecutionContext::Local, "tool-1").ok());
    EXPECT_FALSE(access.check("plugin:window|close", ExecutionContext::Remote, "main").ok());
}

TEST(Glob, Patterns) {
    struct Case {
        const char* pattern;
        const char* text;
        bool match;
    };
    const Case cases[] = {
        {"main", "main", true},   {"main", "main2", false}, {"main", "mai", false},  {"*", "", true},
        {"*", "anything", true},  {"m*n", "main", true},    {"m*n", "mains", false}, {"?ain", "main", true},
        {"?ain", "ain", false},   {"a*b*c", "aXbYbZc", true}, {"a*b*c", "aXbYbZ", false},
        {"\\*", "*", true},       {"\\*", "x", false},      {"\\?x", "?x", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.text);
        EXPECT_EQ(glob_match(c.pattern, c.text), c.match);
    }
}

TEST(SemVer, ParsesTheThreeNumbersAndTheOptionalParts) {
    EXPECT_EQ(parse_semver("0.1.0").value(), (SemVer{0, 1, 0, "", ""}));
    EXPECT_EQ(parse_semver("10.20.30-rc.1+build.5").value(), (SemVer{10, 20, 30, "rc.1", "build.5"}));
    for (const char* bad : {"", "1", "1.2", "1.2.3.4", "01.2.3", "1.2.x", "1.2.3-", "1.2.3+", "1..3", "-1.2.3",
                            "1.2.3-a..b", "99999999999999999999.0.0"}) {
        SCOPED_TRACE(bad);
        EXPECT_FALSE(parse_semver(bad).ok());
    }
}

TEST(EventNames, LettersDigitsAndFourMarks) {
    for (const char* good : {"depth-update", "a/b:c_d", "Ünïcødé", "事件", "x1"}) {
        EXPECT_TRUE(is_valid_event_name(good)) << good;
    }
    for (const char* bad : {"", "has space", "semi;colon", "quote\"", "dot.name", "\xff", "tab\t"}) {
        EXPECT_FALSE(is_valid_event_name(bad)) << bad;
    }
}

}  // namespace
}  // namespace webshell
