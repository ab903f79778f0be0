// The read-only picture of a case a case-bound turn starts from: what the
// case is, its current procedure, its materials and how far each is
// prepared, its confirmed facts, the overview report and the analysis. The
// loader reads it from the database at the moment of the turn; the block
// writes it for the prompt under "当前案件上下文（Host 只读真相）", in fixed
// words where a source is missing.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/database.h"
#include "assembly/run_contract/context_readers.h"

namespace qm::run_contract {

inline constexpr std::size_t kCaseContextMaterialLimit = 32;
inline constexpr std::int64_t kCaseContextFactLimit = 32;

struct CaseMaterialLine {
    std::string file_name;       // path under the case folder, first 240 characters
    std::string type_label;      // ".pdf", or "未知类型"
    std::string text_readiness;  // "已准备（verified）", "部分准备（partial）", "未准备（…）"
    std::int64_t page_count = 0;
};

struct CaseFactLine {
    std::string subject, predicate, value, assertion_status;  // each text at most 800 characters
};

// One row of the confirmed facts' query, each field from the column of its
// name (the value from "value_json"); NULL reads as empty text, nothing cut.
db::DbResult<CaseFactLine> read_confirmed_fact_row(const db::Statement& row);

struct WorkpaperHint {
    std::string title, updated_at;  // line breaks made blanks; 240 and 80 characters
};

struct CaseContext {
    std::string title;
    std::string classification;  // trimmed; "未分类" when blank
    std::vector<std::string> domain_tags;
    std::string procedure_label;
    std::string analysis_state;               // the newest analysis job's state; "未开始" without one
    std::vector<CaseMaterialLine> materials;  // at most 32
    std::vector<CaseFactLine> facts;          // at most 32, newest first
    std::string procedure_fact_state;
    std::optional<CaseOverviewHead> overview_head;
    std::optional<WorkpaperHint> workpaper_hint;
    std::int64_t ready_count = 0, partial_count = 0, failed_count = 0, excluded_count = 0;
    bool coverage_known = false;
    std::int64_t material_count = 0;      // entries of `materials`
    std::int64_t listed_ready_count = 0;  // entries of `materials` that are prepared
};

// What a refused case-context load starts with.
inline constexpr std::string_view kCaseContextPrefix = "读取案件最小上下文失败：";

// The case as the turn's prompt shows it, read step by step; the workspace
// names where the work-paper hint is looked for. The error is the first
// failing step's text ("当前案件 scope 已失效", "读取案件定位失败:…", …).
// A coverage summary that cannot be read is only logged: the counts are
// then those of a case without analysis.
std::expected<CaseContext, std::string> load_run_case_context(const db::V5Database& database,
                                                              std::string_view data_space_id, std::string_view case_id,
                                                              std::string_view workspace_id);

// The tags of `domain_tags_json`: a JSON array of strings, each trimmed,
// blanks dropped; anything else gives none.
std::vector<std::string> parse_domain_tags(std::string_view json_text);
// "." and the lower-cased extension after the last "." when it is ASCII
// letters and digits only; otherwise "未知类型".
std::string material_type_label(std::string_view file_name);
// "与当前材料一致" for a current report, "已过时——…" for a stale one, as
// stored for any other state, empty for none.
std::string overview_freshness_label(const CaseOverviewHead& head);

// The case part of the workspace context layer: the work-paper line (only
// for a civil-commercial case, which the expert pack puts just before the
// banner), the banner, the case, its procedure, materials and facts, and the
// overview section. The overview body is written in full only when the
// editing document is not the overview itself and the overview was not
// already injected in this session.
std::string render_case_context_block(const CaseContext& context, const std::optional<std::string>& editing_document_id,
                                      bool overview_already_injected);

}  // namespace qm::run_contract
