#pragma once
// Area-average scaling of interleaved 8-bit pixels: every output pixel is the
// mean of the source area it covers, each source pixel weighted by the part
// of it that lies inside. Works for shrinking and enlarging alike.
#include <cstdint>
#include <utility>
#include <vector>

namespace qm::extraction {

std::vector<std::uint8_t> area_average_resize(const std::vector<std::uint8_t>& pixels, int width, int height,
                                              int bands, int target_width, int target_height);

// The size that fits (width, height) into a square of `side`: the longer side
// becomes `side`, the shorter the nearest whole pixel count, at least 1.
std::pair<int, int> fit_into_square(int width, int height, int side);

}  // namespace qm::extraction
