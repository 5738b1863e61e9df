// The asset provider over the embedded page-asset table.
#pragma once

#include "context/page_assets.hpp"
#include "webshell/assets.hpp"

namespace kestrin_gui {

class EmbeddedAssets final : public webshell::AssetProvider {
public:
    explicit EmbeddedAssets(PageAssets assets) : assets_(assets) {}

    // The whole file decompressed; nothing for a path that is not exactly one of the table's
    // keys, or for a stream that does not decompress.
    std::optional<std::vector<std::uint8_t>> get(std::string_view path) const override;
    std::vector<webshell::StoredAsset> list() const override;
    // Every global hash, then the page's own (none for a path without an entry).
    std::vector<webshell::ScriptHash> script_hashes(std::string_view html_path) const override;

private:
    PageAssets assets_;
};

}  // namespace kestrin_gui
