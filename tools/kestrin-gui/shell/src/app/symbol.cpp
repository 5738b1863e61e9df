#include "app/symbol.hpp"

#include <unicode/ustring.h>
#include <unicode/utypes.h>

#include <cstdint>
#include <string>

#include "kestrin/text.hpp"

namespace kestrin_gui {
namespace {

// UTF-8 to UTF-16 with U+FFFD for invalid input; empty on failure.
std::u16string to_utf16(std::string_view s) {
    if (s.empty()) return {};
    const auto len = static_cast<std::int32_t>(s.size());
    std::u16string out(s.size() + 1, u'\0');  // never more UTF-16 units than UTF-8 bytes
    std::int32_t written = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strFromUTF8WithSub(out.data(), static_cast<std::int32_t>(out.size()), &written, s.data(), len, 0xFFFD, nullptr,
                         &status);
    if (U_FAILURE(status)) return {};
    out.resize(static_cast<std::size_t>(written));
    return out;
}

std::string to_utf8(const std::u16string& s) {
    if (s.empty()) return {};
    std::int32_t needed = 0;
    UErrorCode status = U_ZERO_ERROR;
    u_strToUTF8WithSub(nullptr, 0, &needed, s.data(), static_cast<std::int32_t>(s.size()), 0xFFFD, nullptr, &status);
    if (status != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(status)) return {};
    std::string out(static_cast<std::size_t>(needed), '\0');
    status = U_ZERO_ERROR;
    u_strToUTF8WithSub(out.data(), needed, &needed, s.data(), static_cast<std::int32_t>(s.size()), 0xFFFD, nullptr,
                       &status);
    if (U_FAILURE(status)) return {};
    return out;
}

// Full upper-case mapping of the root locale (one character may become several).
std::u16string to_upper(const std::u16string& s) {
    if (s.empty()) return {};
    std::u16string out(s.size() * 3 + 1, u'\0');  // a full mapping yields at most three units per unit
    UErrorCode status = U_ZERO_ERROR;
    const std::int32_t n = u_strToUpper(out.data(), static_cast<std::int32_t>(out.size()), s.data(),
                                        static_cast<std::int32_t>(s.size()), "", &status);
    if (U_FAILURE(status)) return s;
    out.resize(static_cast<std::size_t>(n));
    return out;
}

}  // namespace

std::string normalize_symbol(std::string_view typed) {
    const std::string_view trimmed = kestrin::text::trim(typed);
    if (trimmed.empty()) return {};
    return to_utf8(to_upper(to_utf16(trimmed)));
}

}  // namespace kestrin_gui
