// The asset provider: how the shell reaches the page files it serves from the application's own
// origin, and the script hashes it adds to the content security policy of an HTML page.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace webshell {

// One source expression of a content security policy: "'sha256-<base64 of the digest>'".
struct ScriptHash {
    enum class Kind { Script, Style };
    Kind kind = Kind::Script;
    std::string text;

    bool operator==(const ScriptHash&) const = default;
};

// One stored page file: its request path and its bytes as the provider keeps them (for an
// embedded table, the compressed stream).
struct StoredAsset {
    std::string_view path;
    std::span<const std::uint8_t> stored;
};

// Every operation is read-only; the shell may call them from any thread at once.
class AssetProvider {
public:
    virtual ~AssetProvider() = default;

    // Called once by the shell before the first request.
    virtual void prepare() {}

    // The whole file for a request path ("/index.html"; exact, case-sensitive match), in a
    // buffer the caller owns; nothing for an unknown path or a file that cannot be read back.
    virtual std::optional<std::vector<std::uint8_t>> get(std::string_view path) const = 0;

    // The stored files in the provider's order.
    virtual std::vector<StoredAsset> list() const = 0;

    // The hashes the policy of the HTML page at `html_path` must allow: those that apply to
    // every page, then the page's own.
    virtual std::vector<ScriptHash> script_hashes(std::string_view html_path) const = 0;
};

}  // namespace webshell
