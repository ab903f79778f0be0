// The assembled report of a diligence project: every section's drafts in
// template order as one workbench document, recorded against the project.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "desks/diligence_agent/report.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::commands {
class CommandTable;
class EventHub;
}  // namespace qm::commands

namespace qm::diligence_agent {

// The live project a report command works on, with its failures as report
// failures.
std::expected<diligence_projects::DiligenceProjectView, ReportError> load_report_project(
    db::V5Database& database, std::string_view data_space_id, std::string_view project_id);

// Called between the two writes of an assembly (lets a test stop a process
// there).
struct ReportAssemblyHooks {
    std::function<void()> after_document_commit;
};

// Renders the report and saves it as the next version of the project's
// assembled document, creating the document (and its record) when there is
// none or it was archived. The document and its record are looked up or
// created in one write transaction, so two assemblies at once share one
// document; until its first version is saved the recorded document is not
// shown as assembled, and the next assembly fills it. Answers the
// assembly's summary or the failure text.
std::expected<core::Json, std::string> assemble_diligence_report(db::V5Database& database, commands::EventHub* app,
                                                                 std::string_view data_space_id,
                                                                 std::string_view project_id,
                                                                 const ReportAssemblyHooks& hooks = {});

void register_report_assembly_commands(commands::CommandTable& table);

}  // namespace qm::diligence_agent
