// Taking the fresh versions of re-checked items into the knowledge base: a
// legal-data cache entry gets the fresh answer (no call, no credits); a law
// file the lawyer placed is replaced by the whole current regulation as a
// note, then copied into the archive and removed only once the copy reads
// back equal. Nothing superseded is lost: it goes to
// 00_ARCHIVE/recheck-YYYY-MM-DD first, under a new name when one is taken.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "tools/connector_road/legal_data_family.h"
#include "law/local_kb/layout.h"
#include "tools/web_recheck/registry.h"
#include "tools/web_recheck/runner.h"

namespace qm::web_recheck {

std::expected<std::filesystem::path, local_kb::LocalKbError> ensure_archive_folder(const std::filesystem::path& root,
                                                                                   std::string_view name);
// The copy under `name`, else name-2 … name-200 (before the extension),
// created new and flushed; "归档目录里撞名太多，已停止" past that.
std::expected<std::filesystem::path, local_kb::LocalKbError> copy_into_archive(const std::filesystem::path& folder,
                                                                               const std::filesystem::path& source,
                                                                               std::string_view name);
// Notes of raw/notes starting with `prefix` whose first 2000 characters
// hold `marker`, copied into the archive; how many.
std::expected<std::size_t, local_kb::LocalKbError> archive_matching_notes(const std::filesystem::path& root,
                                                                          std::string_view prefix,
                                                                          std::string_view marker,
                                                                          std::string_view archive_name);
bool is_safe_file_name(std::string_view name);
bool file_contains_normalized(const std::filesystem::path& file, std::string_view needle);
std::optional<std::string> regulation_note_marker(const Json& response);
std::optional<std::filesystem::path> find_regulation_note(const std::filesystem::path& root, std::string_view marker);

// What an apply needs of the program.
struct ApplyServices {
    std::optional<local_kb::KbLayout> layout;  // none: no knowledge base
    // The legal-data connector's response store, told which keys an apply rewrote.
    std::shared_ptr<connector_road::LegalDataResponseStore> response_store;
    // The port of a new run of this apply's legal-data calls (file items only).
    std::function<std::expected<std::shared_ptr<RecheckLegalDataPort>, std::string>(const std::string& apply_run_id)>
        open_run;
    RunCloser close_run;
    // Where tests stop an apply: after the archive copy, before the removal.
    std::function<void()> before_remove_original;
};

std::expected<std::uint32_t, std::string> apply_cache_item(const ApplyServices& services, const RecheckApplyItem& item,
                                                           std::string_view date);
// Per item in order: its key and the credits used, or an error text.
std::vector<std::pair<std::string, std::expected<std::uint32_t, std::string>>> run_file_apply_task(
    const ApplyServices& services, RecheckLegalDataPort& port, const std::vector<RecheckApplyItem>& items,
    const std::string& batch_id, std::string_view date);

// The whole apply of a batch's chosen items: results in the order
// refusals, cache items, file items, and the batch's view.
std::expected<Json, std::string> apply_web_recheck_items(WebRecheckState& state, const base::V5Paths& paths,
                                                         const ApplyServices& services,
                                                         const std::string& data_space_id,
                                                         const std::string& session_id, const std::string& run_id,
                                                         const std::string& batch_id,
                                                         const std::vector<std::string>& keys);

}  // namespace qm::web_recheck
