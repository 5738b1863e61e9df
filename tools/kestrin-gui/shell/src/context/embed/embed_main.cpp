// kestrin_gui_embed OUTPUT.cpp [--global REQUEST_PATH]... REQUEST_PATH=FILE...
//
// Writes the page-asset table: each FILE brotli-compressed under its request path (in the given
// order), the LF-form hash of every --global script and the inline-script hashes of every
// HTML file.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>

#include "embed.hpp"

int main(int argc, char** argv) {
    using namespace kestrin_gui::embed;
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s OUTPUT.cpp [--global REQUEST_PATH]... REQUEST_PATH=FILE...\n", argv[0]);
        return 2;
    }
    std::vector<InputFile> files;
    std::vector<std::string> globals;
    for (int i = 2; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--global" && i + 1 < argc) {
            globals.emplace_back(argv[++i]);
            continue;
        }
        const auto eq = arg.find('=');
        if (eq == std::string::npos) {
            std::fprintf(stderr, "kestrin_gui_embed: expected REQUEST_PATH=FILE, got %s\n", arg.c_str());
            return 2;
        }
        std::ifstream in(arg.substr(eq + 1), std::ios::binary);
        if (!in) {
            std::fprintf(stderr, "kestrin_gui_embed: cannot read %s\n", arg.substr(eq + 1).c_str());
            return 1;
        }
        files.push_back({arg.substr(0, eq), std::string(std::istreambuf_iterator<char>(in), {})});
    }
    auto source = generate_source(files, globals);
    if (!source.ok()) {
        std::fprintf(stderr, "kestrin_gui_embed: %s\n", source.error().c_str());
        return 1;
    }
    const std::string tmp = std::string(argv[1]) + ".tmp";
    {
        std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
        out << source.value();
        if (!out) {
            std::fprintf(stderr, "kestrin_gui_embed: cannot write %s\n", tmp.c_str());
            return 1;
        }
    }
    if (std::rename(tmp.c_str(), argv[1]) != 0) {
        std::fprintf(stderr, "kestrin_gui_embed: cannot write %s\n", argv[1]);
        return 1;
    }
    return 0;
}
