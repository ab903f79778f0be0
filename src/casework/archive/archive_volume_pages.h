// How many volume pages a material takes: tall pictures are cut into strips
// that each fill the A4 image box, and a TIFF counts only when it holds one
// picture, so that the directory's page plan and the bound volume agree.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

namespace qm::archive {

// The image directories of a classic TIFF, or why they cannot be counted.
std::expected<std::uint32_t, std::string> count_tiff_directories_in(std::string_view bytes);
std::expected<std::uint32_t, std::string> count_tiff_directories(const std::filesystem::path& path);

// Pages a w × h picture takes on A4: rows per strip follow the 539:762 box;
// 1 when either side is 0.
std::uint32_t image_strip_pages(std::uint32_t width, std::uint32_t height);

// A TIFF is bound only when it holds exactly one picture.
std::expected<void, std::string> require_single_page_tiff(const std::filesystem::path& path);

}  // namespace qm::archive
