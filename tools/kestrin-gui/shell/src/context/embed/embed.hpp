// Build-time embedding of the page files: brotli streams, the script hashes of the page's
// policy, and the C++ source of the table. Used by the kestrin_gui_embed tool (and its tests).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kestrin/result.hpp"

namespace kestrin_gui::embed {

// The text with every CR LF pair turned into LF.
std::string lf_form(std::string_view text);

// The text as an HTML parser hands it to the page: CR LF and lone CR turned into LF.
std::string html_newlines(std::string_view text);

// "'sha256-<standard base64 of the SHA-256 digest of text>'".
std::string script_hash(std::string_view text);

// The bodies of the inline scripts of an HTML document (script elements without a src
// attribute), as stored, in document order. Comments are skipped.
std::vector<std::string> inline_scripts(std::string_view html);

kestrin::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view data);

struct InputFile {
    std::string request_path;  // "/index.html"
    std::string contents;
};

// The generated source: the file table (in the given order), the global hashes (the LF form of
// each file named in `global_scripts`) and each HTML file's inline-script hashes.
kestrin::Result<std::string> generate_source(const std::vector<InputFile>& files,
                                             const std::vector<std::string>& global_scripts);

}  // namespace kestrin_gui::embed
