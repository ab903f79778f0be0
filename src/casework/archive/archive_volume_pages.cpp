/*
 * Counts the pictures in a classic TIFF and works out how many volume pages a picture takes. The
 * TIFF functions build on each other: require_single_page_tiff asks count_tiff_directories, which
 * reads the file and hands its bytes to count_tiff_directories_in. Whatever cannot be counted is
 * refused with a reason, so a doubtful file is not taken for a single page.
 */
#include "casework/archive/archive_volume_pages.h"

#include <cmath>
#include <set>

#include "foundation/core/fs.h"

namespace qm::archive {

namespace {

constexpr std::uint32_t kMaxTiffDirectories = 64;

// Reads numbers in the byte order of the file. It does not check bounds, so callers must make sure
// that all 2 or 4 bytes lie inside the data.
struct Reader {
    std::string_view bytes;
    bool little;
    std::uint32_t u16(std::size_t at) const {
        const auto b0 = static_cast<unsigned char>(bytes[at]), b1 = static_cast<unsigned char>(bytes[at + 1]);
        return little ? (b0 | (b1 << 8)) : ((b0 << 8) | b1);
    }
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            const auto b = static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[at + (little ? 3 - i : i)]));
            v = (v << 8) | b;
        }
        return v;
    }
};

}  // namespace

std::expected<std::uint32_t, std::string> count_tiff_directories_in(std::string_view bytes) {
    if (bytes.size() < 8) return std::unexpected(std::string("文件过短"));
    if (bytes[0] != bytes[1] || (bytes[0] != 'I' && bytes[0] != 'M')) return std::unexpected(std::string("不是 TIFF"));
    const Reader r{bytes, bytes[0] == 'I'};
    if (r.u16(2) != 42) return std::unexpected(std::string("不是可判断页数的经典 TIFF"));
    // Held in 64 bits so that the additions below cannot wrap around.
    std::uint64_t d = r.u32(4);
    if (d == 0) return std::unexpected(std::string("没有图像目录"));
    std::set<std::uint64_t> seen;
    std::uint32_t count = 0;
    while (true) {
        // The seen offsets stop chains that loop. The count is tested before a directory is read,
        // so 64 are accepted and a 65th is refused.
        if (d >= bytes.size() || !seen.insert(d).second || count >= kMaxTiffDirectories)
            return std::unexpected(std::string("目录异常"));
        if (d + 2 > bytes.size()) return std::unexpected(std::string("目录越界"));
        const std::uint64_t entries = r.u16(static_cast<std::size_t>(d));
        // A directory is a 2-byte entry count, 12 bytes per entry and the 4-byte offset of the
        // next one; an offset of 0 ends the chain.
        const std::uint64_t next_at = d + 2 + 12 * entries;
        if (next_at + 4 > bytes.size()) return std::unexpected(std::string("目录越界"));
        d = r.u32(static_cast<std::size_t>(next_at));
        ++count;
        if (d == 0) return count;
    }
}

std::expected<std::uint32_t, std::string> count_tiff_directories(const std::filesystem::path& path) {
    auto bytes = core::read_file(path);
    if (!bytes) return std::unexpected(std::string("无法读取 TIFF"));
    return count_tiff_directories_in(*bytes);
}

std::uint32_t image_strip_pages(std::uint32_t w, std::uint32_t h) {
    if (w == 0 || h == 0) return 1;
    // Single precision, as the box ratio is rounded to 539:762.
    const float rows_f = std::floor(762.0f / (539.0f / static_cast<float>(w)));
    const std::uint64_t rows = rows_f < 1.0f ? 1 : static_cast<std::uint64_t>(rows_f);
    // Rounds up, so a last partial strip gets its own page: width 1080 gives 1526 rows, and a
    // height of 5760 takes 4 pages.
    const std::uint64_t pages = (h + rows - 1) / rows;
    return pages > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(pages);
}

std::expected<void, std::string> require_single_page_tiff(const std::filesystem::path& path) {
    auto count = count_tiff_directories(path);
    if (!count) return std::unexpected("无法确认 TIFF 页数（" + count.error() + "），未按首页入卷");
    // A successful count is at least 1, so this means two or more pictures.
    if (*count != 1) return std::unexpected("多页 TIFF 共 " + std::to_string(*count) + " 页，当前不会只插入首页");
    return {};
}

}  // namespace qm::archive
