/*
 * Registers the asynchronous command that checks a Markdown draft and answers with the report as
 * JSON. The handler reads its arguments, gathers date, knowledge root, law source and optional
 * case material into one inputs object, then runs the check. Failure to collect cases is logged
 * and tolerated, while failure of the check itself is logged and returned as the command's error.
 */
#include "base/diagnostic_log.h"
#include "db/database.h"
#include "drafting_check/drafting_check.h"
#include "law_source/config.h"
#include "legal_research/glossary.h"

namespace qm::drafting_check {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;

void register_drafting_check_commands(commands::CommandTable& table) {
    table.add_async("check_drafting_document_v5", [](CommandCall& call) -> CommandAnswer {
        const auto markdown = QM_TRY(call.arg<std::string>("markdown"));
        const auto doc_type = QM_TRY(call.opt_arg<std::string>("docType"));
        const auto title = QM_TRY(call.opt_arg<std::string>("title"));
        const auto space = QM_TRY(call.opt_arg<std::string>("dataSpaceId"));
        const auto workspace = QM_TRY(call.opt_arg<std::string>("workspaceId"));

        DraftingCheckInputs inputs;
        inputs.today = china_today();
        inputs.kb_root = legal_research::configured_kb_root();
        auto choice = law_source::load_law_source_choice();
        const law_source::LawSourceChoice chosen = choice ? *choice : law_source::LawSourceChoice{};
        // Captures the choice by value, so the function does not depend on this handler's locals.
        // The source is opened when it is called, not here.
        inputs.open_law_source = [chosen] { return law_source::open_law_source(chosen); };
        if (const auto* lookup = call.managed_state().get<DraftingKnowledgeLookup>()) inputs.knowledge = lookup->batch;
        // Cases are looked up only when both ids are given; with just one, the check runs without
        // them.
        if (space && workspace) {
            db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
            auto retrieved = collect_retrieved_cases(database->pool(), *space, *workspace);
            if (retrieved) inputs.retrieved_cases = std::move(*retrieved);
            else base::append_diagnostic_log_line("[drafting-check] retrieved cases unavailable: " + retrieved.error());
        }
        std::optional<DraftingDocumentChoice> document;
        // Without a title no type is resolved, yet doc_type still reaches the check as given.
        if (title) document = resolve_drafting_document_type(doc_type, *title);
        auto report = check_drafting_document(markdown, document, doc_type, inputs);
        if (!report) {
            base::append_diagnostic_log_line("[drafting-check] " + report.error());
            return CommandError(report.error());
        }
        return CommandAnswer(drafting_report_json(*report));
    });
}

}  // namespace qm::drafting_check
