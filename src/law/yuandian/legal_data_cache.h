// Which files of the knowledge base's legal-data cache (`raw/yuandian-cache`
// under the knowledge-base root, registered in its `index.json`) the cache
// index still registers. Read only: no file and no index is changed. The
// index, its reader and its lock are the knowledge base's own.
#pragma once

#include <expected>
#include <filesystem>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/local_kb/cache.h"
#include "law/local_kb/layout.h"

namespace qm::yuandian {

// The given paths that an entry of the index names (as its `path`), each
// once. An empty list, or an index file that cannot be examined (missing,
// say), answers the empty set without taking the lock; otherwise the index
// is read under the cache lock (a blank file is an empty index).
std::expected<std::set<std::string>, local_kb::LocalKbError> registered_cache_paths(
    const local_kb::KbLayout& layout, const std::vector<std::string>& paths);

// The same for a knowledge-base root, with a failure as its machine code.
std::expected<std::set<std::string>, std::string_view> registered_yuandian_cache_entries(
    const std::filesystem::path& kb_root, const std::vector<std::string>& relative_paths);

// Whether a legal-data answer was served from the local cache of responses:
// its execution summary's hit ratio ("/_quillmark_execution_summary/
// local_cache_hit_ratio", hits "/" lookups) is a text shorter than two bytes
// or one that does not begin with "0/".
bool local_cache_hit(const core::Json& result);

}  // namespace qm::yuandian
