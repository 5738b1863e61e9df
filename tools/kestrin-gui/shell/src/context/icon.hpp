// The default window icon of the viewer.
#pragma once

#include <cstdint>
#include <span>

namespace kestrin_gui {

// The default window icon: 16 x 16 RGBA, rows from the top.
std::span<const std::uint8_t, 16 * 16 * 4> default_window_icon();

}  // namespace kestrin_gui
