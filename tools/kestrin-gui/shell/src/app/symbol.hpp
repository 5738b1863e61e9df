// Symbols as the user types them.
#pragma once

#include <string>
#include <string_view>

namespace kestrin_gui {

// White space (Unicode White_Space) removed at both ends and the rest upper-cased by the full
// Unicode mapping, independent of the locale ("straße" becomes "STRASSE"). Invalid UTF-8 bytes
// become U+FFFD.
std::string normalize_symbol(std::string_view typed);

}  // namespace kestrin_gui
