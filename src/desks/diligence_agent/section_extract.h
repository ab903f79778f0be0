// One report section's fact table drawn from many indexed materials: the
// model is asked once per material for the section's table fields, the
// answers become one Markdown table saved as a workspace document, and the
// agent gets a receipt with counts only.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/cancel.h"
#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::db {
class V5Database;
}
namespace qm::independent_pi {
class IndependentToolArms;
}

namespace qm::diligence_agent {

struct SectionExtractArgs {
    std::string node_key;
    std::optional<std::string> material_type, subject;
    std::optional<std::vector<std::string>> doc_ids;
    std::int64_t max_docs = 40;
};

// The validated arguments, or the argument error's text.
std::expected<SectionExtractArgs, std::string> parse_section_extract_args(const core::Json& args);

struct ExtractionCandidate {
    std::string document_link_id;
    std::optional<std::string> display_name, relative_path, markdown_ref;
};

struct ExtractedCell {
    std::string field, value;
    std::optional<std::int64_t> page;
    bool page_known = false, needs_original_check = false;
};
struct ExtractedRow {
    std::string document_id, label;
    std::vector<ExtractedCell> cells;
};
struct ExtractionFailure {
    std::string document_id, label, reason;
};
struct SectionExtraction {
    std::string node_key, node_title;
    std::vector<std::string> fields;
    std::vector<ExtractedRow> rows;
    std::vector<ExtractionFailure> failures;
    std::optional<std::string> notice;
    std::size_t total_candidates = 0, processed = 0;
    bool truncated = false;
};

// The material-processing model as the extraction reaches it. Called from
// worker threads, up to three at a time; a call that is abandoned at the
// deadline runs on but its answer is dropped.
class SectionExtractModel {
public:
    virtual ~SectionExtractModel() = default;
    virtual std::expected<std::string, std::string> complete(const base::V5Paths& paths, std::string_view label,
                                                             std::string_view prompt) const = 0;
};

// The node's title and its extraction columns, or the text of why the node
// cannot be extracted (unknown key, no table fields, "invalid_template").
struct ExtractionSection {
    std::string node_key, title;
    std::vector<std::string> columns;
};
std::expected<ExtractionSection, std::string> resolve_extraction_section(std::string_view node_key);
// Every field name of the tables, trimmed, first occurrence only.
std::vector<std::string> extraction_columns(const std::vector<std::vector<std::string>>& table_fields);

std::string material_display_name(const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& relative_path, std::string_view document_id);
std::string select_text_for_fields(std::string_view text, const std::vector<std::string>& columns,
                                   std::size_t budget);
std::expected<std::vector<ExtractedCell>, std::string> parse_extraction_reply(
    std::string_view reply, const std::vector<std::string>& columns, bool has_page_markers);
bool field_needs_original_check(std::string_view field);
std::string escape_extraction_cell(std::string_view text);
std::string render_extraction_markdown(const SectionExtraction& extraction, std::string_view date);
std::string section_extract_receipt(std::string_view document_id, std::string_view title,
                                    const SectionExtraction& extraction);
std::string no_candidates_message(const SectionExtractArgs& args);

// One material: its Markdown under the source-view folder, reduced, put to
// the model, the reply read into cells.
std::expected<ExtractedRow, ExtractionFailure> extract_one_material(const ExtractionCandidate& candidate,
                                                                    const base::V5Paths& paths,
                                                                    const ExtractionSection& section,
                                                                    const SectionExtractModel& model);

// The batch: the first `max_docs` candidates, at most three at a time,
// stopped `batch_time` after its start (750 s in the program). A cancelled
// run stops waiting at once, like the deadline.
SectionExtraction run_section_extraction(const ExtractionSection& section,
                                         const std::vector<ExtractionCandidate>& candidates, std::int64_t max_docs,
                                         const base::V5Paths& paths, std::shared_ptr<const SectionExtractModel> model,
                                         std::chrono::steady_clock::duration batch_time = std::chrono::seconds(750),
                                         const core::CancelToken& cancel = core::CancelToken::never());

// The project's candidates after the filters, in card order.
std::expected<std::vector<ExtractionCandidate>, std::string> load_extraction_candidates(
    const db::V5Database& database, std::string_view data_space_id, std::string_view project_id,
    const SectionExtractArgs& args);

// The tool as a workbench run of the project offers it, saving into the
// project's workspace.
struct SectionExtractToolScope {
    std::shared_ptr<const db::V5Database> database;
    base::V5Paths paths;
    std::string data_space_id, project_id, workspace_id;
    std::shared_ptr<const SectionExtractModel> model;
    std::chrono::steady_clock::duration batch_time = std::chrono::seconds(750);
};
std::unique_ptr<host_tools::HostTool> section_extract_tool(SectionExtractToolScope scope);

// The tool in a diligence project's own agent session: the project is the
// session's, the document goes into the project's workspace.
void register_section_extract_arm(independent_pi::IndependentToolArms& arms,
                                  std::shared_ptr<const base::V5Paths> paths,
                                  std::shared_ptr<const SectionExtractModel> model,
                                  std::chrono::steady_clock::duration batch_time = std::chrono::seconds(750));

}  // namespace qm::diligence_agent
