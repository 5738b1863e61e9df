#include <array>
#include <string_view>

#include "context/icon.hpp"

namespace kestrin_gui {
namespace {

// Rows 6 to 9, columns 2 to 13: the word mark "vyra" as coverage of the orange over the dark
// square: '.' none, ':' 40 %, '+' 70 %, '#' full.
constexpr std::array<std::string_view, 4> word_mark{
    "#.##.##:+:#:",
    "#.#:###+..:#",
    "+:+..##..+:#",
    ".#.##:#..:##",
};

constexpr int coverage(char c) { return c == '#' ? 10 : c == '+' ? 7 : c == ':' ? 4 : 0; }

constexpr std::array<std::uint8_t, 16 * 16 * 4> draw() {
    constexpr int background[3] = {0x0E, 0x0E, 0x0E};
    constexpr int orange[3] = {0xD0, 0x71, 0x06};
    std::array<std::uint8_t, 16 * 16 * 4> px{};
    for (int y = 0; y < 16; ++y) {
        for (int x = 0; x < 16; ++x) {
            int level = 0;
            if (y >= 6 && y <= 9 && x >= 2 && x <= 13) {
                level = coverage(word_mark[static_cast<std::size_t>(y - 6)][static_cast<std::size_t>(x - 2)]);
            }
            // Softened corners: the corner pixel almost transparent, its two edge neighbours
            // partly.
            const int dx = x < 8 ? x : 15 - x;
            const int dy = y < 8 ? y : 15 - y;
            int alpha = 255;
            if (dx == 0 && dy == 0) alpha = 39;
            else if (dx + dy == 1) alpha = 200;
            const auto at = static_cast<std::size_t>((y * 16 + x) * 4);
            for (std::size_t c = 0; c < 3; ++c) {
                px[at + c] = static_cast<std::uint8_t>(background[c] + (orange[c] - background[c]) * level / 10);
            }
            px[at + 3] = static_cast<std::uint8_t>(alpha);
        }
    }
    return px;
}

constexpr auto icon = draw();

}  // namespace

std::span<const std::uint8_t, 16 * 16 * 4> default_window_icon() { return icon; }

}  // namespace kestrin_gui
