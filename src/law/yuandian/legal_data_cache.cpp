/*
 * Compares asked paths with those the cache index names, and reads a result's hit ratio. The
 * root-based function builds the layout, delegates to the layout-based one and reduces its error
 * to a code.
 */
#include "law/yuandian/legal_data_cache.h"

#include <sys/stat.h>

namespace qm::yuandian {

std::expected<std::set<std::string>, local_kb::LocalKbError> registered_cache_paths(
    const local_kb::KbLayout& layout, const std::vector<std::string>& paths) {
    std::set<std::string> registered;
    if (paths.empty()) return registered;
    struct stat st {};
    if (::stat(layout.index_path.c_str(), &st) != 0) return registered;

    auto guard = local_kb::yuandian_cache_lock().lock_ignoring_poison();
    auto index = local_kb::load_yuandian_cache_index(layout);
    if (!index) return std::unexpected(index.error());
    std::set<std::string, std::less<>> named;
    // Paths are collected once, so each asked path costs one lookup however large the index is.
    for (const auto& [key, entry] : *index) named.insert(entry.path);
    for (const std::string& p : paths) {
        if (named.contains(p)) registered.insert(p);
    }
    return registered;
}

std::expected<std::set<std::string>, std::string_view> registered_yuandian_cache_entries(
    const std::filesystem::path& kb_root, const std::vector<std::string>& relative_paths) {
    if (relative_paths.empty()) return std::set<std::string>();
    auto registered = registered_cache_paths(local_kb::cache_layout_for_root(kb_root), relative_paths);
    // The returned view outlasts the local error, so the code text must not live inside that
    // error.
    if (!registered) return std::unexpected(local_kb::kb_error_code(registered.error()));
    return std::move(*registered);
}

bool local_cache_hit(const core::Json& result) {
    if (!result.is_object()) return false;
    auto summary = result.find("_quillmark_execution_summary");
    if (summary == result.end() || !summary->is_object()) return false;
    auto ratio = summary->find("local_cache_hit_ratio");
    if (ratio == summary->end() || !ratio->is_string()) return false;
    const auto& text = ratio->get_ref<const std::string&>();
    // "0/3" is a miss and "2/3" a hit; "0" or an empty text also counts as a hit.
    return text.size() < 2 || !text.starts_with("0/");
}

}  // namespace qm::yuandian
