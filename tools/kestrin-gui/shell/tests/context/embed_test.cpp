// The build-time embedding step: inline scripts, hashes, line ends, the generated table.
#include "embed.hpp"

#include <gtest/gtest.h>

namespace kestrin_gui::embed {
namespace {

TEST(Embed, InlineScriptsAreTheScriptElementsWithoutSrc) {
    struct Case {
        const char* html;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"<script>a()</script>", {"a()"}},
        {"<script src=\"main.js\"></script><script>b()\n</script>", {"b()\n"}},
        {"<SCRIPT SRC=x.js></SCRIPT><Script type=\"module\">c()</sCrIpT>", {"c()"}},
        {"<script data-src=\"x\">d()</script>", {"d()"}},
        {"<script src>e()</script>", {}},
        {"<!-- <script>hidden()</script> --><script>f()</script>", {"f()"}},
        {"<scripts>no</scripts><script>g()</script>", {"g()"}},
        {"<script>h(\"</scr\" + \"ipt>\")</script>", {"h(\"</scr\" + \"ipt>\")"}},
        {"<script>unterminated", {}},
        {"<p>no scripts</p>", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.html);
        EXPECT_EQ(inline_scripts(c.html), c.expected);
    }
}

TEST(Embed, ScriptHashIsBase64OfSha256InQuotes) {
    EXPECT_EQ(script_hash(""), "'sha256-47DEQpj8HBSa+/TImW+5JCeuQeRkm5NMpJWZG3hSuFU='");
    EXPECT_EQ(script_hash("abc"), "'sha256-ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0='");
    EXPECT_EQ(script_hash("x").size(), 53u);
}

TEST(Embed, LineEndForms) {
    EXPECT_EQ(lf_form("a\r\nb\rc\n\r\n"), "a\nb\rc\n\n");
    EXPECT_EQ(html_newlines("a\r\nb\rc\n\r\n"), "a\nb\nc\n\n");
    EXPECT_EQ(lf_form("plain\n"), "plain\n");
}

TEST(Embed, GeneratedTableKeepsOrderAndHashes) {
    const std::vector<InputFile> files{
        {"/index.html", "<script src=main.js></script><script>go()</script>"},
        {"/main.js", "one();\r\ntwo();\r\n"},
    };
    const auto source = generate_source(files, {"/main.js"});
    ASSERT_TRUE(source.ok()) << source.error();
    const auto& s = source.value();
    EXPECT_LT(s.find("{\"/index.html\", file_0}"), s.find("{\"/main.js\", file_1}"));
    EXPECT_NE(s.find(script_hash("one();\ntwo();\n")), std::string::npos);
    EXPECT_EQ(s.find(script_hash("one();\r\ntwo();\r\n")), std::string::npos);
    EXPECT_NE(s.find(script_hash("go()")), std::string::npos);

    EXPECT_FALSE(generate_source({{"index.html", ""}}, {}).ok());
    EXPECT_FALSE(generate_source(files, {"/missing.js"}).ok());
}

}  // namespace
}  // namespace kestrin_gui::embed
