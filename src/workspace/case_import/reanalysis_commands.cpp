// The commands 重新分析 (`reanalyze_case_file_v5`) and 继续分析
// (`resume_material_analysis_job_v5`).
#include "foundation/base/diagnostic_log.h"
#include "workspace/case_import/reanalysis.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/db/host_scope.h"
#include "case/material_actions/analysis_resume.h"
#include "case/material_actions/material_actions.h"
#include "case/materials/rule_exclusions.h"

namespace qm::case_import {

namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using Kind = CaseImportError::Kind;

// The name the command is registered under, and the one quoted in every decode error, so a caller
// sees the command it actually called.
constexpr std::string_view kResumeCommand = "resume_material_analysis_job_v5";
// Used only for log lines, and shorter than the command name.
constexpr std::string_view kResumeLabel = "resume_material_analysis";

// All four keys, no others, each once; or the array of the four values.
std::expected<material_actions::MaterialAnalysisResumeRequest, CommandError> decode_resume_request(
    const CommandCall& call) {
    // A payload that is not JSON gives a null pointer here, so it gets the same missing-key answer
    // as a JSON object without `request`.
    const core::Json* args = std::get_if<core::Json>(&call.payload().value);
    if (!args || !args->is_object() || !args->contains("request"))
        return std::unexpected(CommandError(commands::missing_key_text(kResumeCommand, "request")));
    const core::Json& r = (*args)["request"];
    auto invalid = [](std::string reason) {
        return std::unexpected(CommandError(commands::invalid_args_text("request", kResumeCommand, reason)));
    };
    const char* keys[] = {"requestId", "caseFileId", "analysisJobId", "expectedJobRevision"};
    // A null entry marks a field not yet seen. The others point into the call's payload rather
    // than copying it, so they are good only while `call` lives.
    std::vector<const core::Json*> values(4, nullptr);
    if (r.is_array()) {
        // Position decides meaning in the array form, so the length must match exactly: `["r1",
        // case]` is refused with "invalid length 2".
        if (r.size() != 4) return invalid("invalid length " + std::to_string(r.size()) + ", expected struct MaterialAnalysisResumeRequest with 4 elements");
        for (size_t i = 0; i < 4; ++i) values[i] = &r[i];
    } else if (r.is_object()) {
        // Each key is looked up in `keys`; k reaching 4 means no match. This runs before the check
        // for missing fields, so `{"x": 1}` is refused for its unknown field `x` and not for the
        // four it lacks.
        for (auto it = r.begin(); it != r.end(); ++it) {
            size_t k = 0;
            while (k < 4 && it.key() != keys[k]) ++k;
            if (k == 4)
                return invalid("unknown field `" + it.key() +
                               "`, expected one of `requestId`, `caseFileId`, `analysisJobId`, `expectedJobRevision`");
            values[k] = &it.value();
        }
        // Missing fields are reported in the order of `keys`, one per answer, whatever order the
        // caller wrote the others in.
        for (size_t k = 0; k < 4; ++k)
            if (!values[k]) return invalid(std::string("missing field `") + keys[k] + "`");
    } else {
        return invalid("invalid type: expected struct MaterialAnalysisResumeRequest");
    }
    // Both forms meet here: entries 0 to 2 are the string ids and entry 3 is the revision. The
    // `get` calls below rely on these type checks having passed.
    for (size_t k = 0; k < 3; ++k)
        if (!values[k]->is_string()) return invalid(std::string("invalid type: field `") + keys[k] + "`, expected a string");
    if (!values[3]->is_number_integer()) return invalid("invalid type: field `expectedJobRevision`, expected i64");
    return material_actions::MaterialAnalysisResumeRequest{values[0]->get<std::string>(), values[1]->get<std::string>(),
                                                           values[2]->get<std::string>(), values[3]->get<int64_t>()};
}

// Logs the refusal under the resume label and answers with the text the logging call hands back.
CommandAnswer resume_failure(std::string text) {
    return CommandAnswer::failure(materials::log_material_action_failure(kResumeLabel, std::move(text)));
}

}  // namespace

// Runs the rescan and decision for the host's own data space and principal. Failures come back as
// text ready for the caller. The authority is passed on even when it is unavailable; the callee
// reports that as an error kind, which is turned into text here.
std::expected<CaseReanalysisResult, std::string> reanalyze_case_of_host(const CaseImportServices& services,
                                                                        std::string_view case_id) {
    auto& database = *services.database;
    auto ds = db::resolve_host_data_space(database.pool());
    if (!ds) return std::unexpected(std::string("case_reanalysis_scope_invalid"));
    auto principal = db::resolve_host_principal(database.pool(), *ds);
    if (!principal) return std::unexpected(std::string("case_reanalysis_scope_invalid"));
    // The authority and the credential lookup are both taken from this one `access`, so they
    // describe the same runtime even if the registry is given another one meanwhile. Without a
    // runtime it is null and the lookup stays empty.
    auto access = services.runtime ? services.runtime->get() : nullptr;
    const AnalysisAuthority authority = freeze_analysis_authority(access.get(), database, *ds);
    const analysis_jobs::CredentialLookup broker = access ? access->credential_broker() : analysis_jobs::CredentialLookup{};
    auto result = reanalyze_case_after_rescan(database, broker, *ds, *principal, case_id, authority);
    if (!result) {
        // The error kind says only that no authority was available. Why is known from
        // `authority.reason_code`, so this case is split from the general error code below.
        if (result.error().kind == Kind::analysis_authority_unavailable)
            return std::unexpected(reanalysis_authority_error(authority.reason_code));
        return std::unexpected(reanalysis_error_code(database, *ds, case_id, result.error()));
    }
    // Reached on every success, including an answer of "already_running". The callback is
    // optional, and calling an empty one would throw.
    if (services.analysis_wakeup) services.analysis_wakeup();
    return std::move(*result);
}

// Takes the same path as `reanalyze_case_of_host`, but in the data space the caller names, and
// answers with a kind instead of a text. The checks run from broker to authority to principal, so
// the first one that fails decides the kind; with no runtime the answer is `no_credential_broker`,
// whatever the case id.
material_actions::ReocrRoundStart start_reocr_round_of_host(const CaseImportServices& services,
                                                            std::string_view data_space_id, std::string_view case_id) {
    using Start = material_actions::ReocrRoundStart::Kind;
    auto& database = *services.database;
    auto access = services.runtime ? services.runtime->get() : nullptr;
    const analysis_jobs::CredentialLookup broker = access ? access->credential_broker() : analysis_jobs::CredentialLookup{};
    if (!broker) return {Start::no_credential_broker, {}};
    const AnalysisAuthority authority = freeze_analysis_authority(access.get(), database, data_space_id);
    // Refused here, before the case is touched. The same kind is handled again after the call
    // because the callee can report it too.
    if (!authority.available()) return {Start::no_model_credential, {}};
    auto principal = db::resolve_host_principal(database.pool(), data_space_id);
    if (!principal) return {Start::principal_unavailable, {}};
    auto result = reanalyze_case_after_rescan(database, broker, data_space_id, *principal, case_id, authority);
    if (!result) {
        if (result.error().kind == Kind::analysis_authority_unavailable) return {Start::no_model_credential, {}};
        // Only this outcome carries an error code; the others are told by their kind alone.
        return {Start::start_failed, reanalysis_error_code(database, data_space_id, case_id, result.error())};
    }
    if (services.analysis_wakeup) services.analysis_wakeup();
    // Every status other than "already_running" counts as a started round.
    return {result->status == "already_running" ? Start::already_running : Start::started, {}};
}

std::expected<core::Json, std::string> start_case_reanalysis_of_host(const CaseImportServices& services,
                                                                     std::string_view case_id) {
    auto started = reanalyze_case_of_host(services, case_id);
    if (!started) return std::unexpected(std::move(started.error()));
    return case_reanalysis_result_json(*started);
}

void register_reanalysis_commands(commands::CommandTable& table) {
    table.add_async("reanalyze_case_file_v5", [](CommandCall& call) -> CommandAnswer {
        const auto case_id = QM_TRY(call.arg<std::string>("caseFileId"));
        CaseImportServices* services = QM_TRY(call.state<CaseImportServices>("app"));
        // Counted once the case id and the services are there, but before the outcome is known. A
        // reanalysis that then fails is still counted; a call without `caseFileId` has already
        // returned.
        commands::count_feature_usage(call.managed_state(), "action:case_reanalyze");
        auto result = start_case_reanalysis_of_host(*services, case_id);
        if (!result) return CommandAnswer::failure(std::move(result.error()));
        return CommandAnswer(std::move(*result));
    });

    // Decodes the request, checks that the job belongs to the case, then either turns the resume
    // into a reanalysis or records it as a resume. The two outcomes answer with different JSON
    // shapes.
    table.add_async(std::string(kResumeCommand), [](CommandCall& call) -> CommandAnswer {
        auto request = decode_resume_request(call);
        if (!request) return CommandAnswer(request.error());
        CaseImportServices* services = QM_TRY(call.state<CaseImportServices>("app"));
        auto& database = *services->database;
        auto ds = db::resolve_host_data_space(database.pool());
        if (!ds) return CommandAnswer::failure(std::move(ds.error()));
        // Must come before the context is loaded: that lookup takes only the job id, while the
        // redirect below reanalyzes the case named in the request. Without this check a job of one
        // case could set off a reanalysis of another.
        if (auto owned = material_actions::load_active_case_of_analysis_job(database.pool(), *ds, request->case_file_id,
                                                                            request->analysis_job_id);
            !owned)
            return resume_failure(std::move(owned.error()));

        // A context that fails to load, or is absent, does not end the command here. It falls
        // through to the plain resume, which gives its own answer.
        auto context = material_actions::load_analysis_job_resume_context(database.pool(), *ds, request->analysis_job_id);
        if (context && *context && resume_needs_authority_check(**context)) {
            auto access = services->runtime ? services->runtime->get() : nullptr;
            const AnalysisAuthority authority = freeze_analysis_authority(access.get(), database, *ds);
            // Stays empty when no authority could be frozen, so `resume_redirect_reason` can tell
            // "no current configuration" from one that differs.
            std::optional<CurrentAuthoritySummary> current;
            if (authority.frozen)
                current = CurrentAuthoritySummary{authority.frozen->provider_id, authority.frozen->model_id,
                                                  authority.frozen->model.catalog_revision,
                                                  authority.frozen->catalog_entry_sha256};
            if (auto reason = resume_redirect_reason(**context, current)) {
                // Written before the steps that can still fail, so the log shows the redirect even
                // when the reanalysis does not come about.
                base::write_diagnostic_log_line_direct(
                    "[material_actions] command=" + std::string(kResumeLabel) + " redirect=reanalyze reason_code=" +
                    *reason + " frozen_failure=" + (*context)->frozen_mismatch_code.value_or("none"));
                // A redirect can be decided without a usable current authority, but a reanalysis
                // cannot start without one.
                if (!authority.available()) return resume_failure(reanalysis_authority_error(authority.reason_code));
                auto principal = db::resolve_host_principal(database.pool(), *ds);
                if (!principal) return resume_failure(std::move(principal.error()));
                const analysis_jobs::CredentialLookup broker =
                    access ? access->credential_broker() : analysis_jobs::CredentialLookup{};
                auto result =
                    reanalyze_case_after_rescan(database, broker, *ds, *principal, request->case_file_id, authority);
                if (!result) {
                    if (result.error().kind == Kind::analysis_authority_unavailable)
                        return resume_failure(reanalysis_authority_error(authority.reason_code));
                    // The code is wrapped in a sentence for the user, unlike in
                    // `reanalyze_case_of_host`, which returns it bare.
                    return resume_failure("按当前 AI 设置重新分析未能完成（" +
                                          reanalysis_error_code(database, *ds, request->case_file_id, result.error()) + "）");
                }
                if (services->analysis_wakeup) services->analysis_wakeup();
                // The keys are added in the order the receipt is expected to show them.
                // `analysisJobId` is the job the decision settled on, which may differ from the
                // one in the request.
                core::Json j = core::Json::object();
                j["kind"] = "reanalyzed";
                j["status"] = result->status;
                j["caseFileId"] = result->case_file_id;
                j["analysisJobId"] = result->analysis_job_id;
                // The receipt names what the job last failed with; the
                // redirect's own reason went to the log above.
                j["reasonCode"] = (*context)->newest_failure_reason_code.value_or("none");
                j["notice"] = result->status == "already_running"
                                  ? "已有一个分析任务在进行中，等它完成即可。"
                                  : "AI 模型或软件版本变了，原来的分析任务不能接着跑，已按当前设置重新分析。";
                return CommandAnswer(std::move(j));
            }
        }
        // Reached when there is no context, no authority check is needed, or no reason to redirect
        // was found. The whole request is handed on, with its request id and expected revision.
        auto recorded = material_actions::request_material_analysis_resume(database.pool(), *ds, *request);
        if (!recorded) return CommandAnswer::failure(std::move(recorded.error()));
        return CommandAnswer(material_actions::material_control_operation_view(*recorded));
    });
}

}  // namespace qm::case_import
