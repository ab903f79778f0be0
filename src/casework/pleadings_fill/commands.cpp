/*
 * Registers the commands for element forms: read a template's schema, export a filled form to a
 * chosen path, save one into a case, or have one filled from an input. A handler takes its
 * arguments and shared state from the call, decodes JSON input into typed values, hands over to
 * the pleadings code and turns the outcome into an answer. A failed decode names the argument and
 * the command, which sets it apart from a failure of the work itself. Of the four set up here,
 * saving and filling are async, the other two sync.
 */
#include "casework/pleadings_docx/pleadings_docx.h"
#include "foundation/commands/path_grants.h"
#include "casework/pleadings_fill/case_sources.h"
#include "casework/pleadings_fill/element_save.h"
#include "casework/pleadings_fill/pleadings_fill.h"

namespace qm::pleadings_fill {

void register_pleadings_fill_commands(commands::CommandTable& table) {
    register_case_source_commands(table);
    table.add_sync("get_element_schema", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto id = QM_TRY(call.arg<std::string>("templateId"));
        auto schema = pleadings::find_element_template_schema(id);
        if (!schema) return commands::CommandAnswer::failure(pleadings::unknown_template_text(id));
        return commands::CommandAnswer(pleadings::element_schema_json(*schema));
    });
    table.add_sync("export_element_filled", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto id = QM_TRY(call.arg<std::string>("templateId"));
        auto raw = QM_TRY(call.arg<Json>("filled"));
        auto out_path = QM_TRY(call.arg<std::string>("outPath"));
        auto filled = pleadings::decode_filled_document(raw);
        if (!filled)
            return commands::CommandAnswer::failure("invalid args `filled` for command `export_element_filled`: " + filled.error());
        // Only where the lawyer chose in the save dialog: a page cannot name
        // another file, and a relative path is never granted.
        commands::PathGrants& grants = commands::path_grants();
        if (!grants.may_write(out_path)) return commands::CommandAnswer::failure(commands::save_not_granted_text(out_path));
        auto written = pleadings_docx::export_element_filled(id, *filled, out_path);
        // The grant is used up only after a successful write, so a failed export does not spend
        // the lawyer's choice of file.
        if (written) grants.consume_write(out_path);
        return commands::CommandAnswer::done(std::move(written));
    });
    table.add_async("element_save_to_case", [](commands::CommandCall& call) -> commands::CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto case_id = QM_TRY(call.arg<std::string>("caseId"));
        auto id = QM_TRY(call.arg<std::string>("templateId"));
        auto raw = QM_TRY(call.arg<Json>("filled"));
        auto source_name = QM_TRY(call.opt_arg<std::string>("sourceName"));
        auto filled = pleadings::decode_filled_document(raw);
        if (!filled)
            return commands::CommandAnswer::failure("invalid args `filled` for command `element_save_to_case`: " + filled.error());
        // The empty members pick the defaults: the host's data space, the system clock, no hook
        // before the write, and the case root's own rescan. The order must follow the fields of
        // ElementSaveServices.
        ElementSaveServices services{*database, {}, nullptr, {}, {}};
        auto saved = element_save_to_case(services, case_id, id, *filled, source_name);
        // An error here means no Word file was saved. A failed rescan or review document comes
        // back inside the successful answer, as `rescanError` or `artifactError`.
        if (!saved) return commands::CommandAnswer::failure(saved.error());
        return commands::CommandAnswer(element_save_result_json(*saved));
    });
    table.add_async("generate_element_filled", [](commands::CommandCall& call) -> commands::CommandAnswer {
        ElementFillServices* services = QM_TRY(call.state<ElementFillServices>("app"));
        auto raw_input = QM_TRY(call.arg<Json>("input"));
        auto id = QM_TRY(call.arg<std::string>("templateId"));
        auto input = decode_element_fill_input(raw_input);
        if (!input) return commands::CommandAnswer::failure("invalid args `input` for command `generate_element_filled`: " + input.error());
        // The filled form is only returned, not stored by this handler; saving or exporting it
        // takes a further command.
        auto doc = run_element_fill(*services, *input, id);
        if (!doc) return commands::CommandAnswer::failure(doc.error());
        return commands::CommandAnswer(pleadings::filled_document_json(*doc));
    });
}

}  // namespace qm::pleadings_fill
