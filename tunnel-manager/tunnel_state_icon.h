// The round state icons of the tunnel, drawn in code: a disc in the state's colour with a
// darker rim and a highlight towards the top left, smoothed by supersampling.
#pragma once

#include <cstdint>
#include <vector>

// Colours as 0x00BBGGRR.
inline constexpr uint32_t STATE_COLOUR_OFF = 0x969696;
inline constexpr uint32_t STATE_COLOUR_CONNECTING = 0x1EB4EB;
inline constexpr uint32_t STATE_COLOUR_UP = 0x46B428;
inline constexpr uint32_t STATE_COLOUR_PARTIAL = 0x1478F0;
inline constexpr uint32_t STATE_COLOUR_FAILED = 0x2828D2;

// w * w pixels, rows top-down, each 0xAARRGGBB with the colour premultiplied by alpha.
std::vector<uint32_t> state_icon_pixels(uint32_t colour, int w);
