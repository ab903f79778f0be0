// The case memory file: one Markdown document in the fixed eleven-section
// layout of a personal memory document, describing the litigation cases the
// lawyer is handling (one line each, and their near-term dates), built only
// from registered and projected case data. The renderer is pure; the export
// gathers its inputs and replaces the chosen file whole.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::case_memory {

struct CaseMemoryParty {
    std::string name;
    std::string legal_role;
    bool our_side = false;
};

// One report-recorded date of the near-term section.
struct CaseMemoryUpcomingEntry {
    std::string case_id;
    std::string date;  // "%Y-%m-%d"
    bool hearing = false;
    bool stale = false;
};

// White space runs become one ASCII space; the ends are trimmed.
std::string normalize_inline_text(std::string_view text);
// "QM-" and the first three bytes of SHA-256(case id) in upper-case hex.
std::string case_short_code(std::string_view case_id);

// The section-2 line of one case and its section-10 lines. `card` is the
// case-board card (its JSON form); `overview` the case's overview projection
// or null.
struct CaseMemoryBlock {
    std::string work_line;
    std::vector<std::string> upcoming_lines;
};
CaseMemoryBlock render_case_block(const core::Json& card, const std::vector<CaseMemoryParty>& parties,
                                  const core::Json& overview, const std::vector<CaseMemoryUpcomingEntry>& entries,
                                  std::string_view export_date, std::string_view local_zone);

struct CaseMemoryInputs {
    std::vector<core::Json> cards;  // the case board, in its order
    std::map<std::string, std::vector<CaseMemoryParty>> parties;
    std::map<std::string, core::Json> overviews;  // included cases that have one
    std::vector<CaseMemoryUpcomingEntry> upcoming;
    bool timeline_incomplete = false;
    int64_t skipped_unsupported = 0;
    std::string export_date;
    std::string local_zone;  // the computer's zone, for creation months
};
bool is_ended_case(const core::Json& card);
std::string render_case_memory_document(const CaseMemoryInputs& inputs);

// The computer's time zone: the TZ variable when it names a zone of the
// database exactly (links such as "PRC" included), else the system's.
std::string local_time_zone_name();
// `now` as "%Y-%m-%d" in `zone`.
std::string local_date_text(core::SystemTime now, std::string_view zone);

struct CaseMemoryExportSummary {
    std::string path;
    int64_t case_count = 0, skipped_ended = 0, skipped_unsupported = 0;
};
core::Json case_memory_summary_json(const CaseMemoryExportSummary& s);

// Writes the document for `inputs` to the trimmed `save_path`, replacing any
// file there whole; "保存路径为空" or "写入文件失败：…".
std::expected<CaseMemoryExportSummary, std::string> write_case_memory_file(std::string_view save_path,
                                                                           const CaseMemoryInputs& inputs);

// The parties of every litigation case with an active projection: its
// clients, then its opponents; "读取案件当事人失败".
std::expected<std::map<std::string, std::vector<CaseMemoryParty>>, std::string> load_case_memory_parties(
    db::Pool& pool, std::string_view data_space_id);

}  // namespace qm::case_memory
