/*
 * Finds or prepares the folder in which an interrupted OCR run of one PDF can resume. A request
 * passes a chain of checks, and the first that fails ends it with nullopt: the PDF must not be a
 * temporary copy, must answer stat, and must have a usable cache root that is not a link. Old
 * folders under the root are then swept, and the folder named by the PDF's key is either reused,
 * when its manifest states the same plan, or emptied and given a new manifest. The manifest is the
 * only record of the plan, so it is written before the folder is handed out.
 */
#include "app/diagnostics/ocr_chunk_cache.h"

#include <sys/stat.h>

#include <limits>
#include <system_error>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/base/variant.h"
#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

std::string io_text(const std::error_code& ec) { return core::IoError::from_errno(ec.value()).text(); }

// Component-wise prefix test; empty components (a trailing "/") are ignored.
bool has_prefix(const fs::path& path, const fs::path& prefix) {
    auto p = path.begin();
    for (auto q = prefix.begin(); q != prefix.end(); ++q) {
        // A prefix written "/a/tmp/" iterates as "/", "a", "tmp" and an empty last component,
        // which would match nothing in "/a/tmp/x.pdf".
        if (q->empty()) continue;
        while (p != path.end() && p->empty()) ++p;
        // Whole components are compared, so "/a/tmpfiles" does not lie in "/a/tmp" although the
        // text begins the same.
        if (p == path.end() || *p != *q) return false;
        ++p;
    }
    return true;
}

// The PDF is a temporary copy when it lies in the temporary folder, taken
// both as written and with links resolved (a copy reached through a link
// into the folder is still a copy).
bool inside_temp_dir(const fs::path& pdf, const fs::path& temp_dir) {
    // An empty prefix matches every path in has_prefix, so without this check an unknown temporary
    // folder could turn the cache off for all PDFs.
    if (temp_dir.empty()) return false;
    std::error_code ec;
    const fs::path pdf_abs = fs::absolute(pdf, ec).lexically_normal();
    const fs::path temp_abs = fs::absolute(temp_dir, ec).lexically_normal();
    if (has_prefix(pdf_abs, temp_abs)) return true;
    // If links cannot be resolved, the comparison of the paths as written stands, and the PDF
    // counts as not temporary.
    const fs::path pdf_real = fs::weakly_canonical(pdf, ec);
    if (ec) return false;
    const fs::path temp_real = fs::weakly_canonical(temp_dir, ec);
    if (ec) return false;
    return has_prefix(pdf_real, temp_real);
}

// std::to_string has no overload for 128-bit integers. Digits come out lowest first and go in at
// the front: 120 gives "0", then "20", then "120".
std::string decimal(unsigned __int128 v) {
    if (v == 0) return "0";
    std::string out;
    while (v > 0) {
        out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
        v /= 10;
    }
    return out;
}

// 32 lower-case hex digits: the first 16 bytes of SHA-256 over the path's
// bytes, NUL, the size in decimal, NUL, the modification time in
// nanoseconds since 1970 (0 before it).
std::string cache_key(const fs::path& pdf, const struct stat& st) {
    // 64 bits of nanoseconds last only until the year 2554; the wider type keeps later file times
    // from wrapping.
    unsigned __int128 mtime_ns = 0;
    if (st.st_mtim.tv_sec >= 0) {
        mtime_ns = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1'000'000'000u +
                   static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
    }
    std::string input = pdf.native();
    // A path cannot contain NUL, so the fields cannot run together: "scan1" with size 23 and
    // "scan" with size 123 would otherwise both begin "scan123".
    input.push_back('\0');
    input += std::to_string(static_cast<std::uint64_t>(st.st_size));
    input.push_back('\0');
    input += decimal(mtime_ns);
    return core::sha256_hex(input).substr(0, 32);
}

core::SystemTime mtime_of(const struct stat& st) {
    return core::SystemTime{std::chrono::duration_cast<core::SystemTime::duration>(
        std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec})};
}

// Best effort: a root that cannot be listed, as before the first run, ends the sweep quietly. Age
// is taken from the folder's own modification time, which moves when entries are added or removed
// directly in it, not when an existing file is overwritten in place.
void sweep_stale_folders(const fs::path& root, core::SystemTime now) {
    std::error_code ec;
    fs::directory_iterator it(root, ec);
    if (ec) return;
    std::size_t removed = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        struct stat st {};
        // A link is never followed, so nothing outside the cache is removed.
        if (::lstat(entry.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
        // An age of exactly 604,800 seconds is already stale. A time in the future gives a
        // negative age, and the folder stays.
        if (now - mtime_of(st) < kOcrChunkCacheMaxAge) continue;
        std::error_code rm;
        fs::remove_all(entry, rm);
        // One folder that cannot be removed does not stop the sweep, and it is left out of the
        // count.
        if (rm) {
            log_line("[ocr-chunk] 清理过期缓存失败: " + io_text(rm));
            continue;
        }
        ++removed;
    }
    if (removed > 0) log_line(fmt::format("[ocr-chunk] 清掉 {} 个过期缓存条目", removed));
}

// Reads a page number without ever narrowing it: 4294967341 is 2^32 + 45 and would become 45 in a
// plain cast. Negative numbers, fractions and strings give nullopt.
std::optional<std::uint32_t> as_u32(const core::Json& v) {
    if (!v.is_number_unsigned()) return std::nullopt;
    const auto n = v.get<std::uint64_t>();
    if (n > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
    return static_cast<std::uint32_t>(n);
}

// True when the folder's manifest names exactly this plan. A missing,
// unreadable or malformed manifest is simply another plan.
bool manifest_matches(const fs::path& folder, std::uint32_t total_pages, const std::vector<OcrChunkRange>& chunks) {
    auto text = core::read_file_prefix(folder / std::string(kOcrChunkManifestFileName), 16 * 1024 * 1024);
    if (!text) return false;
    auto json = core::parse_json(*text);
    if (!json || !json->is_object()) return false;
    const auto total = json->find("total_pages");
    const auto list = json->find("chunks");
    if (total == json->end() || list == json->end() || !list->is_array()) return false;
    // An empty optional never equals a number, so an unreadable value counts as a mismatch. The
    // equal sizes also keep the index in the loop below within the list.
    if (as_u32(*total) != total_pages || list->size() != chunks.size()) return false;
    for (std::size_t i = 0; i < chunks.size(); ++i) {
        const core::Json& pair = (*list)[i];
        if (!pair.is_array() || pair.size() != 2) return false;
        if (as_u32(pair[0]) != chunks[i][0] || as_u32(pair[1]) != chunks[i][1]) return false;
    }
    return true;
}

// Insertion order puts total_pages first in the text. An empty plan is written as an empty list.
std::string manifest_text(std::uint32_t total_pages, const std::vector<OcrChunkRange>& chunks) {
    core::Json chunk_list = core::Json::array();
    for (const OcrChunkRange& c : chunks) chunk_list.push_back(core::Json::array({c[0], c[1]}));
    core::Json manifest = core::Json::object();
    manifest["total_pages"] = total_pages;
    manifest["chunks"] = std::move(chunk_list);
    return core::to_json_text(manifest);
}

// True for an empty string as well, so callers have to test for that themselves.
bool is_ascii_alnum(std::string_view s) {
    for (char c : s) {
        const bool alnum = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alnum) return false;
    }
    return true;
}

// Steps that fail with a text: the key check, reuse, or a fresh folder.
std::expected<fs::path, std::string> open_folder(const fs::path& root, const std::string& key,
                                                 std::uint32_t total_pages, const std::vector<OcrChunkRange>& chunks) {
    // The key becomes a path component that may be handed to remove_all. Letters and digits alone
    // rule out "/" and "..", so the folder is a direct child of the root.
    if (key.empty() || !is_ascii_alnum(key)) return std::unexpected(std::string("缓存 key 不合法"));
    const fs::path folder = root / key;

    struct stat st {};
    const bool exists = ::lstat(folder.c_str(), &st) == 0;
    // lstat describes a link itself, so a link to a folder is not reused even when the manifest
    // behind it matches.
    if (exists && S_ISDIR(st.st_mode) && manifest_matches(folder, total_pages, chunks)) return folder;

    if (exists) {
        // Anything else under the key (a folder of another plan, a stray
        // file or link) is replaced by a fresh folder.
        std::error_code ec;
        // remove_all deletes a link without touching its target.
        fs::remove_all(folder, ec);
        if (ec) return std::unexpected("清空旧缓存失败: " + io_text(ec));
    }
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected("创建缓存目录失败: " + io_text(ec));
    // If the run stops before this write, the folder has no manifest, fails manifest_matches next
    // time and is made afresh.
    auto written = core::atomic_replace_file(folder / std::string(kOcrChunkManifestFileName),
                                             manifest_text(total_pages, chunks), 0600);
    if (!written) return std::unexpected(written.error().text());
    return folder;
}

}  // namespace

OcrChunkCacheEnv default_ocr_chunk_cache_env() {
    OcrChunkCacheEnv env;
    // Resolved only when called, so an input refused earlier never needs the data root.
    env.cache_root = []() -> std::expected<fs::path, std::string> {
        auto variant = base::current_app_variant();
        if (!variant) return std::unexpected("[ocr-chunk] 无应用身份，不使用断点缓存: " + variant.error().text());
        auto root = base::resolve_app_data_root(*variant);
        if (!root) return std::unexpected("[ocr-chunk] 拿不到数据根，不使用断点缓存: " + root.error().text());
        return base::build_v5_paths(*root, *variant).v5_dir / std::string(kOcrChunkCacheDirName);
    };
    std::error_code ec;
    env.temp_dir = fs::temp_directory_path(ec);
    // An empty path switches the temporary folder test off.
    if (ec) env.temp_dir.clear();
    return env;
}

std::optional<fs::path> open_ocr_chunk_cache(const fs::path& pdf, std::uint32_t total_pages,
                                             const std::vector<OcrChunkRange>& chunks) {
    return open_ocr_chunk_cache(default_ocr_chunk_cache_env(), pdf, total_pages, chunks);
}

std::optional<fs::path> open_ocr_chunk_cache(const OcrChunkCacheEnv& env, const fs::path& pdf,
                                             std::uint32_t total_pages, const std::vector<OcrChunkRange>& chunks) {
    // Comes before any access to the cache root, so a temporary copy neither creates nor sweeps
    // anything there.
    if (inside_temp_dir(pdf, env.temp_dir)) {
        log_line("[ocr-chunk] 输入是临时副本，不使用断点缓存");
        return std::nullopt;
    }
    struct stat st {};
    // stat follows links: the size and time in the key are the target's, while the path is hashed
    // as given.
    if (::stat(pdf.c_str(), &st) != 0) return std::nullopt;
    const std::string key = cache_key(pdf, st);

    // Calling an empty std::function would throw.
    if (!env.cache_root) return std::nullopt;
    auto root = env.cache_root();
    if (!root) {
        log_line(root.error());
        return std::nullopt;
    }

    // The sweep removes folders; a cache root that is a link would point it
    // at someone else's folders.
    struct stat root_st {};
    // A root that does not exist yet passes; open_folder creates it along with the PDF's folder.
    if (::lstat(root->c_str(), &root_st) == 0 && S_ISLNK(root_st.st_mode)) {
        base::V5PathError link{.kind = base::V5PathError::Kind::SymlinkNotAllowed, .path = *root, .detail = {}, .io = {}};
        log_line("[ocr-chunk] 打开断点缓存失败，不使用: " + link.text());
        return std::nullopt;
    }

    const core::Clock& clock = env.clock ? *env.clock : core::system_clock_instance();
    // Sweeping first means that a stale folder of this same PDF is dropped and started again
    // rather than resumed.
    sweep_stale_folders(*root, clock.now());

    auto folder = open_folder(*root, key, total_pages, chunks);
    if (!folder) {
        log_line("[ocr-chunk] 打开断点缓存失败，不使用: " + folder.error());
        return std::nullopt;
    }
    return std::move(*folder);
}

}  // namespace qm::diagnostics
