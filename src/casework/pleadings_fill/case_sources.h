// The case as a source of text for the element fill: its recorded parties,
// its accessible materials, its active workbench's documents, and which of
// them may serve as the base text.
#pragma once

#include <memory>

#include "foundation/base/paths.h"
#include "case/case_reads/case_brief.h"
#include "foundation/db/database.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::pleadings_fill {

enum class PartyKind { Natural, Organisation, Unknown };
struct CaseParty {
    std::string name, role;
    PartyKind kind = PartyKind::Unknown;
};
std::expected<std::vector<CaseParty>, std::string> load_case_parties(const db::V5Database& database,
                                                                    std::string_view data_space_id,
                                                                    std::string_view case_id);
std::string format_case_party_lines(const std::vector<CaseParty>& parties);

// The role word a text begins with, or none.
std::optional<std::string> leading_party_role(std::string_view text);
std::vector<pleadings::RawFilledRow> prefill_rows_from_parties(const ElementTemplateSchema& schema,
                                                              const std::vector<CaseParty>& parties);

bool is_in_element_output_folder(std::string_view relative_path);

struct WorkbenchSourceDocumentRow {
    std::string id, title, current_body, document_kind, stored_kind;
    bool is_case_overview = false;
};
bool is_usable_workspace_source_document(const WorkbenchSourceDocumentRow& row);
std::expected<std::string, std::string> find_active_case_workbench(const db::V5Database& database,
                                                                  std::string_view data_space_id,
                                                                  std::string_view case_id);
std::expected<std::vector<WorkbenchSourceDocumentRow>, std::string> load_workbench_source_documents(
    const db::V5Database& database, std::string_view data_space_id, std::string_view workspace_id);

// Up to the fill limit whole; beyond it the first characters, marked cut.
std::pair<std::string, bool> cap_source_text(std::string_view text);

class DatabaseCaseSources final : public CaseSourceReader {
public:
    // `data_space`: the host's data space (the program's single one).
    using DataSpace = std::function<std::expected<std::string, std::string>()>;
    DatabaseCaseSources(db::V5Database database, base::V5Paths paths,
                        std::shared_ptr<case_reads::CaseOverviewReportHeadSource> report_head, DataSpace data_space = {});
    std::expected<ResolvedElementSource, ElementSourceFailure> resolve_named(
        std::string_view case_id, NamedSourceKind kind, std::string_view id,
        std::optional<std::string_view> bound_workspace) override;
    std::expected<std::string, std::string> collect_case_text(std::string_view case_id) override;
    std::vector<ElementSourceCandidate> material_candidates(std::string_view case_id) override;
    std::vector<ElementSourceCandidate> document_candidates(std::string_view workspace_id) override;

    std::expected<std::vector<ElementSourceCandidate>, std::string> case_material_candidates(std::string_view data_space_id,
                                                                                             std::string_view case_id);
    std::expected<std::vector<ElementSourceCandidate>, std::string> workspace_document_candidates(
        std::string_view data_space_id, std::string_view workspace_id);
    // The sources the lawyer may pick, as the source picker lists them.
    std::expected<Json, std::string> list_case_sources(std::string_view case_id);
    const db::V5Database& database() const { return database_; }
    std::expected<std::string, std::string> data_space() const;

private:
    db::V5Database database_;
    base::V5Paths paths_;
    std::shared_ptr<case_reads::CaseOverviewReportHeadSource> report_head_;
    DataSpace data_space_;
};

// element_list_case_sources and element_prefill_from_case, over the case
// sources under managed state.
void register_case_source_commands(commands::CommandTable& table);

}  // namespace qm::pleadings_fill
