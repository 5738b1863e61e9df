#include "context/embedded_assets.hpp"

#include <memory>

#include <brotli/decode.h>

namespace kestrin_gui {
namespace {

std::optional<std::vector<std::uint8_t>> decompress(std::span<const std::uint8_t> stream) {
    std::unique_ptr<BrotliDecoderState, decltype(&BrotliDecoderDestroyInstance)> decoder(
        BrotliDecoderCreateInstance(nullptr, nullptr, nullptr), BrotliDecoderDestroyInstance);
    if (!decoder) return std::nullopt;

    std::vector<std::uint8_t> out;
    out.reserve(stream.size());
    std::size_t available_in = stream.size();
    const std::uint8_t* next_in = stream.data();
    std::uint8_t buffer[16 * 1024];
    for (;;) {
        std::size_t available_out = sizeof buffer;
        std::uint8_t* next_out = buffer;
        const auto result =
            BrotliDecoderDecompressStream(decoder.get(), &available_in, &next_in, &available_out, &next_out, nullptr);
        out.insert(out.end(), buffer, next_out);
        switch (result) {
            case BROTLI_DECODER_RESULT_SUCCESS:
                // Bytes after the end of the stream mean the stored stream is not what was built.
                if (available_in != 0) return std::nullopt;
                return out;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_OUTPUT: continue;
            case BROTLI_DECODER_RESULT_NEEDS_MORE_INPUT:  // truncated
            case BROTLI_DECODER_RESULT_ERROR: return std::nullopt;
        }
    }
}

}  // namespace

std::optional<std::vector<std::uint8_t>> EmbeddedAssets::get(std::string_view path) const {
    for (const auto& f : assets_.files) {
        if (f.path == path) return decompress(f.brotli);
    }
    return std::nullopt;
}

std::vector<webshell::StoredAsset> EmbeddedAssets::list() const {
    std::vector<webshell::StoredAsset> out;
    out.reserve(assets_.files.size());
    for (const auto& f : assets_.files) out.push_back({f.path, f.brotli});
    return out;
}

std::vector<webshell::ScriptHash> EmbeddedAssets::script_hashes(std::string_view html_path) const {
    std::vector<webshell::ScriptHash> out;
    for (const auto h : assets_.global_hashes) out.push_back({webshell::ScriptHash::Kind::Script, std::string(h)});
    for (const auto& page : assets_.html_hashes) {
        if (page.path != html_path) continue;
        for (const auto h : page.hashes) out.push_back({webshell::ScriptHash::Kind::Script, std::string(h)});
    }
    return out;
}

}  // namespace kestrin_gui
