// The case's report chain: the reports kept in the case's workbench, which
// the case page lists with their versions. Three sources make it up:
// ordinary workbench documents, the case overview report (the document a
// report head binds to the case, counted by its report versions) and the
// report artifacts of agent runs. Recognition drafts of materials are never
// reports. Each entry can be read one version at a time, and a report
// document can be taken out of the chain (into the recycle bin); the
// overview report and artifacts cannot. Every failure is one text for the
// page.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "documents/export/export.h"

namespace qm::workbench {

// One version of a report, as the page names it: the overview report and
// ordinary documents are "workbench_document" (the overview counted by its
// report version, a document by its own), artifacts "workbench_artifact".
struct CaseReportVersionRef {
    std::string case_file_id, report_id, source_kind;
    int64_t version = 0;
};

// A loaded version: the report's current title and the version's text.
struct CaseReportVersionText {
    std::string title, markdown;
};
// {"title": ..., "markdown": ...}
core::Json case_report_version_text_to_json(const CaseReportVersionText& text);

// Exactly one unarchived case of that id in the data space, else the
// refusal text.
std::expected<void, std::string> ensure_case_report_scope(db::Pool& pool, std::string_view data_space_id,
                                                          std::string_view case_file_id);

// One version's text, looked up only inside the case's live case workspace;
// an artifact's version file is read and verified against its row.
std::expected<CaseReportVersionText, std::string> load_case_report_version(db::Pool& pool,
                                                                           const base::V5Paths& paths,
                                                                           std::string_view data_space_id,
                                                                           const CaseReportVersionRef& ref);

// Moves a report document of the case's live workspace to the recycle bin,
// through the workbench's own archive of a document.
std::expected<void, std::string> archive_case_report(db::Pool& pool, std::string_view data_space_id,
                                                     std::string_view case_file_id, std::string_view report_id,
                                                     std::string_view source_kind);

// read_case_report_version_v5, export_case_report_version_v5 and
// archive_case_report_v5, on the host's one data space; `learned` gives the
// report export its "custom:" templates.
void register_workbench_report_chain_commands(commands::CommandTable& table,
                                              exports::LearnedTemplateSource learned = {});

}  // namespace qm::workbench
