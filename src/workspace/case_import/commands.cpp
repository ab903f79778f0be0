// The import command. In the window the folder must be one the user picked in
// the folder chooser (granted for reading); over the loopback host the
// caller's token stands for the user, so the typed path is taken as it is.
#include "foundation/base/coded_error.h"
#include "workspace/case_import/case_import.h"
#include "workspace/case_import/reanalysis.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/encoding.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "foundation/workbench_events/change_events.h"
#include "foundation/core/error.h"

namespace qm::case_import {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;

constexpr std::string_view kCommand = "import_case_folder_v5";

// A text, or {"codec": "unix_bytes", "bytes": <Base64>} for a name that is
// not UTF-8.
std::expected<std::string, std::string> path_from_json(const core::Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected a path text or a native path"));
    const auto codec = value.find("codec");
    if (codec == value.end() || !codec->is_string()) return std::unexpected(std::string("missing field `codec`"));
    if (codec->get<std::string>() != "unix_bytes")
        return std::unexpected("unknown variant `" + core::to_valid_utf8_lossy(codec->get<std::string>()) +
                               "`, expected `unix_bytes`");
    const auto bytes = value.find("bytes");
    if (bytes == value.end() || !bytes->is_string()) return std::unexpected(std::string("missing field `bytes`"));
    auto decoded = core::base64_decode(bytes->get<std::string>());
    if (!decoded) return std::unexpected(decoded.error().text());
    if (decoded->find('\0') != std::string::npos) return std::unexpected(std::string("path contains NUL"));
    return std::move(*decoded);
}

std::expected<StableCaseImportInput, CommandError> decode_input(const CommandCall& call) {
    const core::Json* args = std::get_if<core::Json>(&call.payload().value);
    if (!args || !args->is_object() || !args->contains("input"))
        return std::unexpected(CommandError(commands::missing_key_text(kCommand, "input")));
    const core::Json& input = (*args)["input"];
    auto invalid = [&](std::string reason) {
        return std::unexpected(CommandError(commands::invalid_args_text("input", kCommand, reason)));
    };
    if (!input.is_object()) return invalid("invalid type: expected struct StableCaseImportInput");
    if (!input.contains("path")) return invalid("missing field `path`");
    if (!input.contains("primaryClassification")) return invalid("missing field `primaryClassification`");
    auto path = path_from_json(input["path"]);
    if (!path) return invalid(path.error());
    if (!input["primaryClassification"].is_string())
        return invalid("invalid type: field `primaryClassification`, expected a string");
    return StableCaseImportInput{std::move(*path), input["primaryClassification"].get<std::string>()};
}

CommandAnswer error_answer(const CaseImportError& error) {
    // A coded error carries a code and a sentence: the technical detail of a
    // persistence failure (already redacted) follows the sentence.
    const auto code = case_import_error_code(error);
    std::string message = code.message.value_or(std::string(error.text()));
    if (code.technical_detail) message += "（" + *code.technical_detail + "）";
    return CommandAnswer(CommandError(base::CodedError{code.code, std::move(message)}));
}

}  // namespace

void register_case_import_commands(commands::CommandTable& table) {
    table.add_async(std::string(kCommand), [](CommandCall& call) -> CommandAnswer {
        CaseImportServices* services = QM_TRY(call.state<CaseImportServices>("app"));
        auto input = decode_input(call);
        if (!input) return CommandAnswer(input.error());
        auto our_side = QM_TRY(call.opt_arg<std::string>("ourSide"));
        // A use of the feature once it was asked for, whatever comes of it.
        commands::count_feature_usage(call.managed_state(), "action:case_import");
        if (call.header(kWindowHostHeader) == std::optional<std::string_view>("window") &&
            !commands::path_grants().may_read(std::filesystem::path(input->path)))
            return CommandAnswer(CommandError(base::CodedError{
                "case_import_directory_invalid", std::string(kFolderNotGrantedText)}));

        auto& database = services->database;
        auto space = db::resolve_host_data_space(database->pool());
        if (!space) return error_answer(report_case_import_persistence_failure("resolve_data_space", space.error()));
        auto principal = db::resolve_host_principal(database->pool(), *space);
        if (!principal)
            return error_answer(report_case_import_persistence_failure("resolve_principal", principal.error()));

        auto access = services->runtime ? services->runtime->get() : nullptr;
        auto authority =
            std::make_shared<const AnalysisAuthority>(freeze_analysis_authority(access.get(), *database, *space));
        AnalysisPipelineHandles handles;
        if (access) handles.broker = access->credential_broker();
        handles.analysis_wakeup = services->analysis_wakeup;
        auto result = register_case_import(database, handles, *space, *principal, *input, our_side,
                                           std::move(authority), services->options);
        if (!result) return error_answer(result.error());
        // Open case lists show the new case at once, also while no AI service
        // is set up and its analysis waits.
        if (!result->existing)
            workbench_events::emit_workbench_event(workbench_events::application_event_hub(&call.managed_state()),
                                                   result->case_id, std::nullopt, "materials");
        if (services->wake_outbox) services->wake_outbox();
        if (services->analysis_wakeup) services->analysis_wakeup();
        return CommandAnswer(case_import_result_json(*result));
    });
    register_reanalysis_commands(table);
}

}  // namespace qm::case_import
