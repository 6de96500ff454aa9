/*
 * Tests sixteen points in each pixel: the share inside the disc becomes the alpha, and one point
 * in the outer ring makes the whole pixel rim. shade then scales and premultiplies the three
 * channels before they are packed.
 */
#include "tunnel-manager/tunnel_state_icon.h"

#include <algorithm>

namespace {

constexpr double SAMPLE_OFFSETS[4] = {0.125, 0.375, 0.625, 0.875};

// Capping comes before premultiplying: channel 240 at factor 1.25 gives 300, held at 255, and
// alpha 127 then makes it 127.
uint32_t shade(uint32_t channel, double factor, uint32_t alpha)
{
    uint32_t lit = std::min<uint32_t>(255, static_cast<uint32_t>(channel * factor));
    return lit * alpha / 255;
}

}  // namespace

std::vector<uint32_t> state_icon_pixels(uint32_t colour, int w)
{
    std::vector<uint32_t> px(static_cast<size_t>(w) * w, 0);
    double c = (w - 1) / 2.0;
    double outer = w / 2.0 - 0.5;
    // For w = 16 the centre is 7.5, the outer radius 7.5 and the inner 5.9.
    double inner = outer - w / 10.0;
    double highlight = w / 4.0;
    uint32_t red = colour & 0xFF, green = (colour >> 8) & 0xFF, blue = (colour >> 16) & 0xFF;
    for (int y = 0; y < w; y++) {
        for (int x = 0; x < w; x++) {
            int inside = 0;
            bool rim = false;
            for (double i : SAMPLE_OFFSETS) {
                for (double j : SAMPLE_OFFSETS) {
                    double dx = x + i - 0.5 - c, dy = y + j - 0.5 - c;
                    double d2 = dx * dx + dy * dy;
                    if (d2 <= outer * outer) {
                        inside++;
                        if (d2 > inner * inner)
                            rim = true;
                    }
                }
            }
            // Eight hits of sixteen give 127, sixteen give 255.
            uint32_t a = static_cast<uint32_t>(inside * 255 / 16);
            double hx = x - 0.7 * c, hy = y - 0.7 * c;
            double factor = rim ? 0.6 : hx * hx + hy * hy < highlight * highlight ? 1.25 : 1.0;
            px[static_cast<size_t>(y) * w + x] = a << 24 | shade(red, factor, a) << 16 |
                                                 shade(green, factor, a) << 8 |
                                                 shade(blue, factor, a);
        }
    }
    return px;
}
