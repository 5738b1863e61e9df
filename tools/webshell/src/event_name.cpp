#include <cstdint>

#include "webshell/app_handle.hpp"

namespace webshell {
namespace {

// Decodes one UTF-8 character at s[i]; 0 length when invalid.
std::size_t decode(std::string_view s, std::size_t i, char32_t& c) {
    const auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
    const unsigned char b0 = b(0);
    if (b0 < 0x80) {
        c = b0;
        return 1;
    }
    std::size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
    if (n == 0 || i + n > s.size()) return 0;
    c = b0 & (0xFF >> (n + 1));
    for (std::size_t k = 1; k < n; ++k) {
        if ((b(k) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (b(k) & 0x3F);
    }
    return n;
}

}  // namespace

bool is_valid_event_name(std::string_view name) {
    if (name.empty()) return false;
    for (std::size_t i = 0; i < name.size();) {
        char32_t c = 0;
        const std::size_t n = decode(name, i, c);
        if (n == 0) return false;
        const bool ascii_ok = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9') ||
                              c == U'-' || c == U'/' || c == U':' || c == U'_';
        // Outside ASCII, letters and digits of other scripts: anything that is not a control,
        // punctuation block or white space is accepted.
        const bool other_ok = c >= 0xAA && !(c >= 0x2000 && c <= 0x206F) && c != 0xFEFF &&
                              !(c >= 0x3000 && c <= 0x303F) && !(c >= 0xD800 && c <= 0xDFFF);
        if (!(c < 0x80 ? ascii_ok : other_ok)) return false;
        i += n;
    }
    return true;
}

}  // namespace webshell
