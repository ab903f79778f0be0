/*
 * Puts the contract review operations on the command table. Each handler unpacks its arguments,
 * calls one domain function and turns a failure into a CommandError. The exports rebuild the
 * review result from JSON before they run and hand the path grants on with the save path, while
 * the conversions check their source path first. The history handlers share a fixed start: take
 * the database from the managed state, then resolve the host's data space, which goes into the
 * query.
 */
#include "casework/contract_review/commands.h"

#include <filesystem>

#include "foundation/commands/path_grants.h"
#include "foundation/core/utf8.h"
#include "documents/export_pdf/typst_compile.h"

#include "casework/contract_review/conversion.h"
#include "casework/contract_review/history.h"
#include "casework/contract_review/opinion.h"
#include "casework/contract_review/redline.h"
#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"

namespace qm::contract_review {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using commands::CommandTable;

namespace {

// Set by the window's scheme handler on every call it forwards.
constexpr std::string_view kWindowHostHeader = "x-quillmark-host";

// In the window the file must be one the lawyer dropped or picked; over the
// loopback host the caller's token stands for the lawyer.
std::expected<void, CommandError> check_source_grant(const CommandCall& call, const std::string& source) {
    // Only the exact value "window" leads on to the grant check; a call with another value returns
    // here.
    if (call.header(kWindowHostHeader) != std::optional<std::string_view>("window")) return {};
    if (commands::path_grants().may_read(std::filesystem::path(source))) return {};
    std::string name = std::filesystem::path(source).filename().string();
    // filename() is empty for a path that ends in a slash, such as "/a/b/", and a file name on
    // disk may hold bytes that are not UTF-8. Both get a generic word so that the message stays
    // valid text.
    if (name.empty() || !core::is_valid_utf8(name)) name = "文件";
    return std::unexpected(CommandError(commands::read_not_granted_text(name)));
}

// Registers one export command per format with a shared handler. The name is copied, but the
// lambda keeps format as a view and runs long after this function returns, so callers must pass
// text that outlives the table, such as a string literal.
void add_opinion_export(CommandTable& table, std::string_view name, std::string_view format) {
    table.add_async(std::string(name), [format](CommandCall& call) -> CommandAnswer {
        const core::Json result_value = QM_TRY(call.arg<core::Json>("result"));
        OpinionExportInput input;
        input.contract_name = QM_TRY(call.arg<std::string>("contractName"));
        input.stance = QM_TRY(call.arg<std::string>("stance"));
        input.strictness = QM_TRY(call.arg<std::string>("strictness"));
        input.reviewer_name = QM_TRY(call.arg<std::string>("reviewerName"));
        input.save_path = QM_TRY(call.arg<std::string>("savePath"));
        // The one argument here that may be left out.
        input.template_id = QM_TRY(call.opt_arg<std::string>("templateId"));
        // Parsed after the other arguments are fetched, so a missing argument is reported ahead of
        // a badly shaped result.
        auto result = review_result_from_json(result_value);
        // A result that is valid JSON but has the wrong shape is reported as a bad `result`
        // argument, with the parser's reason at the end, for example "missing field `conclusion`".
        if (!result) return CommandError(commands::invalid_args_text("result", call.command(), result.error()));
        input.result = std::move(*result);
        // The same engine and grants are passed for each of the formats; format alone tells the
        // exporter which kind of file to write.
        auto saved = export_contract_opinion(export_pdf::shared_typst_engine(), commands::path_grants(), input, format);
        if (!saved) return CommandError(saved.error());
        return core::Json(std::move(*saved));
    });
}

}  // namespace

// Names and modes must agree with the command catalogue, which the tests compare with this table;
// a command added or renamed here needs its catalogue entry changed too.
void register_contract_review_commands(CommandTable& table) {
    add_opinion_export(table, "export_contract_opinion_docx", "docx");
    add_opinion_export(table, "export_contract_opinion_pdf", "pdf");
    add_opinion_export(table, "export_contract_opinion_html", "html");
    table.add_async("export_contract_redline_docx", [](CommandCall& call) -> CommandAnswer {
        // The source is only read (often the history's managed copy, which
        // no dialog granted); the file written is the granted save path.
        const std::string source = QM_TRY(call.arg<std::string>("srcDocxPath"));
        const core::Json result_value = QM_TRY(call.arg<core::Json>("result"));
        const std::string author = QM_TRY(call.arg<std::string>("author"));
        const std::string save_path = QM_TRY(call.arg<std::string>("savePath"));
        // Comes before the export call, so an unreadable result is refused before the source
        // document is opened.
        auto result = review_result_from_json(result_value);
        if (!result) return CommandError(commands::invalid_args_text("result", call.command(), result.error()));
        auto exported = export_contract_redline_docx(commands::path_grants(), source, *result, author, save_path);
        if (!exported) return CommandError(exported.error());
        // Goes out as it is, whereas the opinion exports wrap their value in Json first.
        return std::move(*exported);
    });
    table.add_async("convert_doc_to_docx", [](CommandCall& call) -> CommandAnswer {
        const std::string source = QM_TRY(call.arg<std::string>("srcPath"));
        // Has to stay ahead of the conversion, so that a refused file never reaches the converter.
        QM_TRY(check_source_grant(call, source));
        auto converted = convert_doc_to_docx(source);
        if (!converted) return CommandError(converted.error());
        return core::Json(converted->string());
    });
    table.add_async("convert_doc_to_docx_bytes", [](CommandCall& call) -> CommandAnswer {
        const std::string source = QM_TRY(call.arg<std::string>("srcPath"));
        // The same check as in convert_doc_to_docx; both commands take a source path from the
        // caller, so a change to one belongs in the other.
        QM_TRY(check_source_grant(call, source));
        auto converted = convert_doc_to_docx_bytes(source);
        if (!converted) return CommandError(converted.error());
        return core::Json(std::move(*converted));
    });
    table.add_async("list_contract_review_records", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // Leaving the flag out means false, so deleted records are listed only on request.
        const std::optional<bool> include_deleted = QM_TRY(call.opt_arg<bool>("includeDeleted"));
        // Resolved anew on each call and not at registration, so the handler holds no data space
        // of its own between calls.
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandError(space.error());
        auto listed = list_contract_review_records(database->pool(), *space, include_deleted.value_or(false));
        if (!listed) return CommandError(listed.error());
        // An object instead of a bare array, so that the truncated flag can travel with the
        // records.
        return core::Json{{"records", std::move(listed->records)}, {"truncated", listed->truncated}};
    });
    table.add_async("get_contract_review_record", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandError(space.error());
        // The lookup takes the data space as well as the id, as do delete and restore below.
        auto detail = get_contract_review_record(database->pool(), *space, id);
        if (!detail) return CommandError(detail.error());
        return std::move(*detail);
    });
    table.add_async("delete_contract_review_record", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandError(space.error());
        // Success carries nothing to hand back, so the result lives only inside the if and the
        // answer is null. The record is not erased: it still shows in a list with includeDeleted
        // set and can be restored.
        if (auto deleted = delete_contract_review_record(database->pool(), *space, id); !deleted)
            return CommandError(deleted.error());
        return core::Json(nullptr);
    });
    table.add_async("restore_contract_review_record", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("id"));
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return CommandError(space.error());
        // Restoring a record that is not in the recycle bin is an error, not a silent success, so
        // a second restore of the same id fails.
        if (auto restored = restore_contract_review_record(database->pool(), *space, id); !restored)
            return CommandError(restored.error());
        return core::Json(nullptr);
    });
}

}  // namespace qm::contract_review
