// The embedded page files and the asset provider over them.
#include "context/embedded_assets.hpp"

#include <fstream>
#include <iterator>
#include <string_view>

#include <gtest/gtest.h>

#include "context/page_assets.hpp"
#include "embed.hpp"
#include "startup/version.hpp"

namespace kestrin_gui {
namespace {

constexpr std::string_view quic_url_token = "@KESTRIN_DEFAULT_QUIC_URL@";

std::string read_source(const std::string& name) {
    std::ifstream in(std::string(KESTRIN_GUI_PAGE_DIR) + "/" + name, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A page file as the build embeds it: the document's placeholder token becomes the built-in
// default QUIC URL.
std::string read_page(const std::string& name) {
    std::string text = read_source(name);
    for (auto at = text.find(quic_url_token); at != std::string::npos; at = text.find(quic_url_token, at)) {
        text.replace(at, quic_url_token.size(), default_quic_url());
    }
    return text;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) { return std::string(bytes.begin(), bytes.end()); }

TEST(EmbeddedAssets, GetGivesEachPageFileByteForByte) {
    const EmbeddedAssets assets(embedded_page_assets());
    for (const char* name : {"index.html", "main.js", "styles.css"}) {
        SCOPED_TRACE(name);
        const auto file = assets.get(std::string("/") + name);
        ASSERT_TRUE(file.has_value());
        EXPECT_EQ(as_text(*file), read_page(name));  // line ends included
    }
}

// The settings dialog's QUIC fields show the program's own default QUIC URL as placeholder.
TEST(EmbeddedAssets, QuicFieldsShowTheBuiltInDefaultUrl) {
    const EmbeddedAssets assets(embedded_page_assets());
    const auto file = assets.get("/index.html");
    ASSERT_TRUE(file.has_value());
    const std::string html = as_text(*file);
    EXPECT_EQ(html.find('@'), std::string::npos) << "no build token is left in the document";
    const std::string placeholder = "placeholder=\"" + default_quic_url() + "\"";
    for (const char* id : {"id=\"settings-quic-url\"", "id=\"settings-tunnel-quic-url\""}) {
        SCOPED_TRACE(id);
        const auto field = html.find(id);
        ASSERT_NE(field, std::string::npos);
        const auto end = html.find('>', field);
        EXPECT_NE(html.substr(field, end - field).find(placeholder), std::string::npos)
            << html.substr(field, end - field);
    }
    EXPECT_EQ(read_source("index.html").find(default_quic_url()), std::string::npos)
        << "the source document does not write the default by hand";
}

TEST(EmbeddedAssets, GetMatchesOnlyTheExactPath) {
    const EmbeddedAssets assets(embedded_page_assets());
    for (const char* path :
         {"/Index.html", "/INDEX.HTML", "/index.HTML", "index.html", "/", "", "/index.html/", "//index.html",
          "/index.htm", "/index.html?x=1", "/main.js ", " /main.js", "/missing.js"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(assets.get(path).has_value());
    }
}

TEST(EmbeddedAssets, ListGivesTheStoredStreamsInTableOrder) {
    const PageAssets table = embedded_page_assets();
    const EmbeddedAssets assets(table);
    const auto list = assets.list();
    ASSERT_EQ(list.size(), 3u);
    const char* expected[] = {"/index.html", "/main.js", "/styles.css"};
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(list[i].path, expected[i]);
        EXPECT_EQ(list[i].stored.data(), table.files[i].brotli.data());
        EXPECT_LT(list[i].stored.size(), read_page(expected[i] + 1).size());  // compressed
    }
}

TEST(EmbeddedAssets, ScriptHashesFollowThePageFiles) {
    const EmbeddedAssets assets(embedded_page_assets());
    const std::string main_js = read_page("main.js");
    ASSERT_NE(main_js.find("\r\n"), std::string::npos) << "the stored main.js keeps CR LF line ends";
    const std::string main_hash = embed::script_hash(embed::lf_form(main_js));
    EXPECT_NE(main_hash, embed::script_hash(main_js)) << "the hash is taken over the LF form";

    const auto inline_scripts = embed::inline_scripts(read_page("index.html"));
    ASSERT_EQ(inline_scripts.size(), 1u);
    const std::string inline_hash = embed::script_hash(inline_scripts[0]);

    struct Case {
        const char* path;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"/index.html", {main_hash, inline_hash}},
        {"/main.js", {main_hash}},
        {"/styles.css", {main_hash}},
        {"/other.html", {main_hash}},
        {"/Index.html", {main_hash}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::vector<std::string> got;
        for (const auto& h : assets.script_hashes(c.path)) {
            EXPECT_EQ(h.kind, webshell::ScriptHash::Kind::Script);
            EXPECT_EQ(h.text.size(), 53u);
            EXPECT_TRUE(h.text.starts_with("'sha256-") && h.text.ends_with("='"));
            got.push_back(h.text);
        }
        EXPECT_EQ(got, c.expected);
    }
}

// A damaged build: streams that do not decompress give nothing, like a missing path; a file
// larger than the decoder's buffer comes back whole.
TEST(EmbeddedAssets, DamagedStreamsGiveNothing) {
    std::string big;
    for (int i = 0; big.size() < 300'000; ++i) big += "line " + std::to_string(i * 7919 % 1000) + "\r\n";
    const auto good = embed::brotli_compress("<p>fine</p>").value();
    const auto large = embed::brotli_compress(big).value();
    const std::vector<std::uint8_t> truncated(good.begin(), good.end() - 2);
    std::vector<std::uint8_t> trailing = good;
    trailing.push_back(0x00);
    const std::vector<std::uint8_t> garbage{0xff, 0xff, 0xff, 0xff, 0x12, 0x34};
    const PageFile files[] = {
        {"/good.html", good},         {"/large.txt", large},      {"/truncated.html", truncated},
        {"/trailing.html", trailing}, {"/garbage.html", garbage}, {"/empty.html", {}},
    };
    const EmbeddedAssets assets(PageAssets{files, {}, {}});

    ASSERT_TRUE(assets.get("/good.html").has_value());
    EXPECT_EQ(as_text(*assets.get("/good.html")), "<p>fine</p>");
    ASSERT_TRUE(assets.get("/large.txt").has_value());
    EXPECT_EQ(as_text(*assets.get("/large.txt")), big);
    for (const char* path : {"/truncated.html", "/trailing.html", "/garbage.html", "/empty.html"}) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(assets.get(path).has_value());
    }
    EXPECT_TRUE(assets.script_hashes("/good.html").empty());
}

}  // namespace
}  // namespace kestrin_gui
