/*
 * Resizes interleaved 8-bit images by averaging the source area that each target pixel covers, and
 * computes a target size that keeps the proportions. The resize works one axis at a time, using
 * weights prepared once per axis: width is reduced into a buffer of doubles, then height, and
 * rounding happens at the very end. Sizes are not checked, so dimensions must be positive and the
 * pixel buffer must hold width * height * bands bytes.
 */
#include "case/extraction/area_average.h"

#include <algorithm>
#include <cmath>

namespace qm::extraction {

namespace {

// For each output index, the source indices and weights of the span it covers.
struct Tap {
    // weights[k] belongs to source index first + k.
    int first = 0;
    std::vector<double> weights;
};

// Shrinking 5 to 2 gives a step of 2.5. Output 0 covers 0 to 2.5 with weights 0.4, 0.4, 0.2;
// output 1 starts at index 2 with 0.2, 0.4, 0.4.
std::vector<Tap> taps(int from, int to) {
    std::vector<Tap> out(static_cast<std::size_t>(to));
    const double step = static_cast<double>(from) / to;
    for (int o = 0; o < to; ++o) {
        const double lo = o * step, hi = std::min<double>(from, (o + 1) * step);
        int i = static_cast<int>(std::floor(lo));
        out[o].first = i;
        for (; i < from && i < hi; ++i) {
            // The overlap of source cell i with the span, divided by the span's length. Weights of
            // one output thus add up to 1, apart from rounding, and brightness is kept.
            const double w = std::min<double>(i + 1, hi) - std::max<double>(i, lo);
            out[o].weights.push_back(std::max(0.0, w) / (hi - lo));
        }
    }
    return out;
}

}  // namespace

std::vector<std::uint8_t> area_average_resize(const std::vector<std::uint8_t>& pixels, int width, int height,
                                              int bands, int target_width, int target_height) {
    const auto tx = taps(width, target_width), ty = taps(height, target_height);
    // Rows first, kept unrounded, then columns.
    std::vector<double> rows(static_cast<std::size_t>(target_width) * height * bands, 0.0);
    for (int y = 0; y < height; ++y) {
        const std::uint8_t* src = pixels.data() + static_cast<std::size_t>(y) * width * bands;
        double* dst = rows.data() + static_cast<std::size_t>(y) * target_width * bands;
        for (int x = 0; x < target_width; ++x)
            for (std::size_t k = 0; k < tx[x].weights.size(); ++k)
                for (int b = 0; b < bands; ++b)
                    dst[x * bands + b] += tx[x].weights[k] * src[(tx[x].first + static_cast<int>(k)) * bands + b];
    }
    std::vector<std::uint8_t> out(static_cast<std::size_t>(target_width) * target_height * bands);
    std::vector<double> acc(static_cast<std::size_t>(target_width) * bands);
    for (int y = 0; y < target_height; ++y) {
        // The accumulator is reused for each target row, so the previous sums must be cleared.
        std::fill(acc.begin(), acc.end(), 0.0);
        for (std::size_t k = 0; k < ty[y].weights.size(); ++k) {
            const double* src = rows.data() + static_cast<std::size_t>(ty[y].first + k) * target_width * bands;
            for (std::size_t i = 0; i < acc.size(); ++i) acc[i] += ty[y].weights[k] * src[i];
        }
        std::uint8_t* dst = out.data() + static_cast<std::size_t>(y) * target_width * bands;
        for (std::size_t i = 0; i < acc.size(); ++i)
            dst[i] = static_cast<std::uint8_t>(std::clamp(std::lround(acc[i]), 0L, 255L));
    }
    return out;
}

// The longer side becomes exactly side and the other follows in proportion: 4000 x 3000 with side
// 1000 gives 1000 x 750. Smaller images are enlarged. The minimum of 1 matters for thin strips:
// 5000 x 1 with side 100 would round to a height of 0.
std::pair<int, int> fit_into_square(int width, int height, int side) {
    const double scale = static_cast<double>(side) / std::max(width, height);
    if (width >= height) return {side, std::max(1, static_cast<int>(std::lround(height * scale)))};
    return {std::max(1, static_cast<int>(std::lround(width * scale))), side};
}

}  // namespace qm::extraction
