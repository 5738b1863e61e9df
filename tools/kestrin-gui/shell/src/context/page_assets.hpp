// The page files embedded in the program: brotli streams under their request paths, with the
// script hashes the page's content security policy needs. All of it is constant data of the
// program; the table only refers to it, so moving the table copies nothing.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace kestrin_gui {

struct PageFile {
    std::string_view path;                 // request path, "/index.html"
    std::span<const std::uint8_t> brotli;  // the file as one brotli stream
};

struct HtmlScriptHashes {
    std::string_view path;                     // request path of the HTML page
    std::span<const std::string_view> hashes;  // "'sha256-...'" of its inline scripts
};

struct PageAssets {
    std::span<const PageFile> files;
    // Script hashes for every HTML page: main.js, over its text with CR LF turned into LF.
    std::span<const std::string_view> global_hashes;
    std::span<const HtmlScriptHashes> html_hashes;
};

// The table generated at build time from tools/kestrin-gui/src.
PageAssets embedded_page_assets();

}  // namespace kestrin_gui
