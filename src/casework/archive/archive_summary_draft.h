// The local draft of the closing summary: the case's materials scanned and
// checked against the sorting, the excerpts of what goes into the volume,
// the summary builder over them, the archive numbers and the notes on what
// is missing. Blocking file work; no model is asked here.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "casework/archive/archive_case_context.h"
#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_page_spans.h"
#include "casework/archive/archive_summary.h"
#include "foundation/core/json.h"

namespace qm::archive {

// The stage, role, review state and category of each unit against the
// kind's catalogue; the first failure. The strict form also refuses a unit
// whose category is still open ("" or "unclassified").
std::expected<void, std::string> check_archive_unit_fields(ArchiveKind kind, const core::Json& units);
std::expected<void, std::string> check_archive_unit_fields_strict(ArchiveKind kind, const core::Json& units);

// Units decoded one by one ("归档单元无法读取。" for the first that does not
// decode) and their fields checked against the kind's catalogue.
std::expected<core::Json, std::string> decode_checked_units(ArchiveKind kind, const core::Json& values);

struct SummaryDraftInput {
    ArchiveCaseContext context;
    core::Json assignments = core::Json::array();
    std::optional<core::Json> units;  // raw values; none: file mode
    std::string retention;
    std::filesystem::path data_root;  // where archives/numbering.json lives
    // Recognised texts by relative path, and the gathering's notes
    // ("{path}：没有识别稿" …).
    std::map<std::string, std::string> texts;
    std::vector<std::string> notes;
    // Physical pages of a PDF, none when it cannot be read.
    std::function<std::optional<std::uint32_t>(const std::filesystem::path&)> pdf_page_count;
};

struct SummaryDraftBase {
    SummaryDraft draft;
    std::map<std::string, std::string> excerpts;  // unitId or relPath → excerpt
    // The excerpts as one text for the model, each under its key.
    std::string excerpt_text;
};

std::expected<SummaryDraftBase, std::string> draft_archive_summary_base(const SummaryDraftInput& input);

}  // namespace qm::archive
