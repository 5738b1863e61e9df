#include "embed.hpp"

#include <algorithm>
#include <cctype>

#include <brotli/encode.h>
#include <fmt/format.h>
#include <openssl/evp.h>

namespace kestrin_gui::embed {
namespace {

std::string lower(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Whether an opening tag's attribute text names a src attribute.
bool has_src(std::string_view attributes) {
    const std::string a = lower(attributes);
    for (std::size_t pos = a.find("src"); pos != std::string::npos; pos = a.find("src", pos + 1)) {
        const bool starts = pos == 0 || std::isspace(static_cast<unsigned char>(a[pos - 1])) != 0;
        std::size_t after = pos + 3;
        while (after < a.size() && std::isspace(static_cast<unsigned char>(a[after])) != 0) ++after;
        const bool ends = after == a.size() || a[after] == '=' || a[after] == '/' || a[after] == '>';
        if (starts && ends) return true;
    }
    return false;
}

std::string cpp_string(std::string_view s) {
    std::string out = "\"";
    for (const char c : s) {
        if (c == '"' || c == '\\') {
            out += '\\';
            out += c;
        } else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) >= 0x7F) {
            out += fmt::format("\\x{:02x}\"\"", static_cast<unsigned char>(c));
        } else {
            out += c;
        }
    }
    return out + "\"";
}

}  // namespace

std::string lf_form(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        out += text[i];
    }
    return out;
}

std::string html_newlines(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            out += '\n';
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string script_hash(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(text.data(), text.size(), digest, &length, EVP_sha256(), nullptr);
    unsigned char base64[4 * ((EVP_MAX_MD_SIZE + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(base64, digest, static_cast<int>(length));
    return "'sha256-" + std::string(reinterpret_cast<const char*>(base64), static_cast<std::size_t>(n)) + "'";
}

std::vector<std::string> inline_scripts(std::string_view html) {
    std::vector<std::string> scripts;
    const std::string low = lower(html);
    std::size_t pos = 0;
    while (pos < low.size()) {
        const auto comment = low.find("<!--", pos);
        const auto tag = low.find("<script", pos);
        if (tag == std::string::npos) break;
        if (comment != std::string::npos && comment < tag) {
            const auto end = low.find("-->", comment + 4);
            if (end == std::string::npos) break;
            pos = end + 3;
            continue;
        }
        const auto name_end = tag + 7;
        if (name_end < low.size() && low[name_end] != '>' && low[name_end] != '/' &&
            std::isspace(static_cast<unsigned char>(low[name_end])) == 0) {
            pos = name_end;  // "<scripts" or the like: not a script element
            continue;
        }
        const auto open_end = low.find('>', name_end);
        if (open_end == std::string::npos) break;
        const auto close = low.find("</script", open_end + 1);
        if (close == std::string::npos) break;
        if (!has_src(std::string_view(low).substr(name_end, open_end - name_end))) {
            scripts.emplace_back(html.substr(open_end + 1, close - open_end - 1));
        }
        pos = close + 8;
    }
    return scripts;
}

kestrin::Result<std::vector<std::uint8_t>> brotli_compress(std::string_view data) {
    std::vector<std::uint8_t> out(BrotliEncoderMaxCompressedSize(data.size()) + 1024);
    std::size_t size = out.size();
    const int ok = BrotliEncoderCompress(BROTLI_MAX_QUALITY, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT, data.size(),
                                         reinterpret_cast<const std::uint8_t*>(data.data()), &size, out.data());
    if (ok != BROTLI_TRUE) return kestrin::make_error("brotli compression failed");
    out.resize(size);
    return out;
}

kestrin::Result<std::string> generate_source(const std::vector<InputFile>& files,
                                             const std::vector<std::string>& global_scripts) {
    std::string data;
    std::string table;
    std::string globals;
    std::string html_lists;
    std::string html_table;
    for (std::size_t i = 0; i < files.size(); ++i) {
        const auto& f = files[i];
        if (!f.request_path.starts_with("/")) {
            return kestrin::make_error("request path " + f.request_path + " does not begin with /");
        }
        auto compressed = brotli_compress(f.contents);
        if (!compressed.ok()) return kestrin::make_error(f.request_path + ": " + compressed.error());
        data += fmt::format("// {}: {} bytes, {} stored\nconstexpr std::uint8_t file_{}[] = {{", f.request_path,
                            f.contents.size(), compressed->size(), i);
        for (std::size_t k = 0; k < compressed->size(); ++k) {
            data += (k % 16 == 0) ? "\n    " : " ";
            data += fmt::format("0x{:02x},", (*compressed)[k]);
        }
        data += "\n};\n";
        table += fmt::format("    {{{}, file_{}}},\n", cpp_string(f.request_path), i);

        if (std::find(global_scripts.begin(), global_scripts.end(), f.request_path) != global_scripts.end()) {
            globals += "    " + cpp_string(script_hash(lf_form(f.contents))) + ",\n";
        }
        if (f.request_path.ends_with(".html")) {
            // The browser hashes an inline script after the parser's newline normalisation;
            // for a document with LF line ends that is the text exactly as stored.
            const auto scripts = inline_scripts(f.contents);
            if (!scripts.empty()) {
                html_lists += fmt::format("constexpr std::string_view html_{}[] = {{\n", i);
                for (const auto& s : scripts) html_lists += "    " + cpp_string(script_hash(html_newlines(s))) + ",\n";
                html_lists += "};\n";
                html_table += fmt::format("    {{{}, html_{}}},\n", cpp_string(f.request_path), i);
            }
        }
    }
    for (const auto& g : global_scripts) {
        const bool known =
            std::any_of(files.begin(), files.end(), [&](const InputFile& f) { return f.request_path == g; });
        if (!known) return kestrin::make_error("global script " + g + " is not one of the page files");
    }

    std::string out =
        "// Generated at build time by kestrin_gui_embed from the page files. Do not edit.\n"
        "#include <cstdint>\n#include <string_view>\n\n#include \"context/page_assets.hpp\"\n\n"
        "namespace kestrin_gui {\nnamespace {\n\n";
    out += data;
    out += "\nconstexpr PageFile files[] = {\n" + table + "};\n";
    if (!globals.empty()) out += "\nconstexpr std::string_view global_hashes[] = {\n" + globals + "};\n";
    out += "\n" + html_lists;
    if (!html_table.empty()) out += "\nconstexpr HtmlScriptHashes html_hashes[] = {\n" + html_table + "};\n";
    out += "\n}  // namespace\n\nPageAssets embedded_page_assets() {\n    return PageAssets{files, ";
    out += globals.empty() ? "{}" : "global_hashes";
    out += ", ";
    out += html_table.empty() ? "{}" : "html_hashes";
    out += "};\n}\n\n}  // namespace kestrin_gui\n";
    return out;
}

}  // namespace kestrin_gui::embed
