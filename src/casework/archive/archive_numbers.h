// The firm's own case and archive numbers: one sequence per calendar year
// and case type, kept in archives/numbering.json under the data root and
// allocated under an exclusive lock on archives/numbering.lock, so that two
// drafts (in this process or another) never take the same number. A case
// that already has a number gets the same one again.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "case/case_domain/small_records.h"

namespace qm::archive {

inline constexpr std::string_view internal_no_note =
    "本机按年度和案件类型顺序生成，同一案件重复生成保持不变，可改。";
inline constexpr std::string_view archive_no_note = "与律所案件编号共用本机顺序号，不是法院案号，可改。";

// MS, XS, XZ, ZX, ZC, GW, FS or QT by keywords in the case-type text.
std::string archive_case_type_code(std::string_view case_type);

// The store under `data_root`; a missing store is empty (version 1). Any
// other failure to read it is a refusal, so that a later save never drops
// the assignments of a store that could not be seen.
std::expected<case_domain::NumberStore, std::string> load_numbering_store(const std::filesystem::path& data_root);
// Atomic replacement of numbering.json. `before_rename` is the seam where
// tests stop a writer with the new file whole on disk.
std::expected<void, std::string> save_numbering_store(const std::filesystem::path& data_root,
                                                      const case_domain::NumberStore& store,
                                                      const std::function<void()>& before_rename = {});
// One more than the largest sequence under "<prefix>-", or 1.
uint32_t next_archive_sequence(const case_domain::NumberStore& store, std::string_view prefix);

// The case's number, allocated and stored when it has none. Blocking file
// work; waits without limit for the lock.
std::expected<std::string, std::string> assign_archive_number(const std::filesystem::path& data_root,
                                                              std::string_view case_id, std::string_view case_type,
                                                              int year,
                                                              const std::function<void()>& before_rename = {});

// Missing, or only white space.
bool form_field_is_blank(const std::map<std::string, std::string>& form_fields, const std::string& key);

// Fills blank internal_no / archive_no (with their notes) from the case's
// number for the current local year. On error the maps are unchanged.
std::expected<void, std::string> fill_archive_numbers(const std::filesystem::path& data_root,
                                                      std::string_view case_id, std::string_view case_type,
                                                      std::map<std::string, std::string>& form_fields,
                                                      std::map<std::string, std::string>& field_notes);

}  // namespace qm::archive
