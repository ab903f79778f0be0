/*
 * Publishes the consultation desk as named commands in a command table. The JSON descriptors map
 * the input structs to the camelCase fields callers send. A handler decodes its argument, picks up
 * shared state such as the database, the paths or the slow-line worker, and, when it touches the
 * database, resolves the host data space before calling the function that does the work. The
 * result or its error text then becomes a CommandAnswer. A failing QM_TRY step ends the handler
 * early, so later steps can rely on the values taken before them.
 */
#include "desks/consultation/commands.h"

#include "foundation/base/paths.h"
#include "foundation/commands/event_hub.h"
#include "foundation/commands/feature_usage.h"
#include "desks/consultation/checklists.h"
#include "desks/consultation/consultations.h"
#include "desks/consultation/conversion.h"
#include "desks/consultation/fast_line.h"
#include "desks/consultation/minutes.h"
#include "desks/consultation/slow_line.h"
#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/host_scope.h"
#include "foundation/settings/v5_settings.h"

namespace qm::consultation {
// Wraps the one argument of finish_consultation_session; the handler unpacks it and passes on the
// bare id. It must be defined before its JsonRecord specialization below, which takes the address
// of its member.
struct FinishConsultationSessionInput {
    std::string consultation_id;
};
}  // namespace qm::consultation

namespace qc = qm::consultation;

// The JSON specializations sit at global scope because C++ lets a template be specialized only
// from a namespace that encloses it, and qm::consultation does not enclose qm::core. That is why
// the namespace is closed above and reopened after them.
template <>
struct qm::core::JsonEnum<qc::ConsultationSpeaker> {
    // These strings are the values callers send, so renaming one breaks existing callers. The
    // choice matters beyond display: append_consultation_turn accepts an interrupted turn id only
    // when the speaker is lawyer.
    static constexpr JsonVariant variants[] = {
        {qc::ConsultationSpeaker::client, "client"},   {qc::ConsultationSpeaker::lawyer, "lawyer"},
        {qc::ConsultationSpeaker::opposing, "opposing"}, {qc::ConsultationSpeaker::judge, "judge"},
        {qc::ConsultationSpeaker::clerk, "clerk"},     {qc::ConsultationSpeaker::witness, "witness"},
        {qc::ConsultationSpeaker::other, "other"}};
};
// Trigger values travel in snake_case, unlike the camelCase field names of the records.
template <>
struct qm::core::JsonEnum<qc::ConsultationSlowLineTrigger> {
    static constexpr JsonVariant variants[] = {{qc::ConsultationSlowLineTrigger::fast_ready, "fast_ready"},
                                               {qc::ConsultationSlowLineTrigger::new_opposing_party, "new_opposing_party"},
                                               {qc::ConsultationSlowLineTrigger::relationship_changed, "relationship_changed"},
                                               {qc::ConsultationSlowLineTrigger::manual_deep, "manual_deep"}};
};
template <>
struct qm::core::JsonRecord<qc::CreateConsultationInput> {
    using T = qc::CreateConsultationInput;
    static constexpr std::string_view name = "CreateConsultationInput";
    // With unknown fields denied, a misspelt key such as client_name is refused instead of being
    // dropped unnoticed.
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // In create_consultation the client name goes through the required-text cleaning, while the
    // other five fields go through the optional one and may be absent.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::client_name>("clientName"),
        json_field<&T::opposing_party>("opposingParty"),
        json_field<&T::cause_of_action>("causeOfAction"),
        json_field<&T::legal_relationship>("legalRelationship"),
        json_field<&T::claim_amount>("claimAmount"),
        json_field<&T::background>("background"),
    };
};
template <>
struct qm::core::JsonRecord<qc::ConsultationManualEditFlags> {
    using T = qc::ConsultationManualEditFlags;
    static constexpr std::string_view name = "ConsultationManualEditFlags";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // A flag left out of the JSON takes the struct's default, so a caller may send just the flags
    // it cares about: an object holding only statutes leaves the other ten at their defaults.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::clarified_facts>("clarifiedFacts", {.use_default = true}),
        json_field<&T::checklist_state>("checklistState", {.use_default = true}),
        json_field<&T::provisional_legal_relationship>("provisionalLegalRelationship", {.use_default = true}),
        json_field<&T::verified_cause_of_action>("verifiedCauseOfAction", {.use_default = true}),
        json_field<&T::statutes>("statutes", {.use_default = true}),
        json_field<&T::client_name>("clientName", {.use_default = true}),
        json_field<&T::opposing_party>("opposingParty", {.use_default = true}),
        json_field<&T::cause_of_action>("causeOfAction", {.use_default = true}),
        json_field<&T::legal_relationship>("legalRelationship", {.use_default = true}),
        json_field<&T::claim_amount>("claimAmount", {.use_default = true}),
        json_field<&T::background>("background", {.use_default = true}),
    };
};
template <>
struct qm::core::JsonRecord<qc::UpdateConsultationStateInput> {
    using T = qc::UpdateConsultationStateInput;
    static constexpr std::string_view name = "UpdateConsultationStateInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // This is a full replacement, not a patch: update_consultation_state writes every column
    // listed here, so a caller must send back the fields it did not change too. expectedRevision
    // is the revision the caller last read, and a mismatch rejects the whole update.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::consultation_id>("consultationId"),
        json_field<&T::expected_revision>("expectedRevision"),
        json_field<&T::clarified_facts>("clarifiedFacts"),
        json_field<&T::checklist_state>("checklistState"),
        json_field<&T::provisional_legal_relationship>("provisionalLegalRelationship"),
        json_field<&T::verified_cause_of_action>("verifiedCauseOfAction"),
        json_field<&T::statutes>("statutes"),
        json_field<&T::client_name>("clientName"),
        json_field<&T::opposing_party>("opposingParty"),
        json_field<&T::cause_of_action>("causeOfAction"),
        json_field<&T::legal_relationship>("legalRelationship"),
        json_field<&T::claim_amount>("claimAmount"),
        json_field<&T::background>("background"),
        json_field<&T::manual_edit_flags>("manualEditFlags"),
    };
};
template <>
struct qm::core::JsonRecord<qc::AppendConsultationTurnInput> {
    using T = qc::AppendConsultationTurnInput;
    static constexpr std::string_view name = "AppendConsultationTurnInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // interruptsTurnId names an earlier client turn in the same session that this new lawyer turn
    // cuts into. The server chooses the turn id, the session and the sequence number, so none of
    // them is accepted here.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::consultation_id>("consultationId"),
        json_field<&T::speaker>("speaker"),
        json_field<&T::speaker_label>("speakerLabel"),
        json_field<&T::statement>("statement"),
        json_field<&T::prompt_snapshot>("promptSnapshot"),
        json_field<&T::interrupts_turn_id>("interruptsTurnId"),
    };
};
template <>
struct qm::core::JsonRecord<qc::MarkConsultationTurnInterruptInput> {
    using T = qc::MarkConsultationTurnInterruptInput;
    static constexpr std::string_view name = "MarkConsultationTurnInterruptInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    // Direction matters: turnId is the lawyer's turn that did the interrupting, and
    // interruptsTurnId is the earlier client turn it cut off. Swapping them fails the speaker
    // checks.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::consultation_id>("consultationId"),
        json_field<&T::turn_id>("turnId"),
        json_field<&T::interrupts_turn_id>("interruptsTurnId"),
    };
};
template <>
struct qm::core::JsonRecord<qc::RunConsultationFastLineInput> {
    using T = qc::RunConsultationFastLineInput;
    static constexpr std::string_view name = "RunConsultationFastLineInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::consultation_id>("consultationId"),
        json_field<&T::client_turn_id>("clientTurnId"),
    };
};
template <>
struct qm::core::JsonRecord<qc::FinishConsultationSessionInput> {
    using T = qc::FinishConsultationSessionInput;
    static constexpr std::string_view name = "FinishConsultationSessionInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {json_field<&T::consultation_id>("consultationId")};
};
template <>
struct qm::core::JsonRecord<qc::ScheduleConsultationSlowLineInput> {
    using T = qc::ScheduleConsultationSlowLineInput;
    static constexpr std::string_view name = "ScheduleConsultationSlowLineInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::consultation_id>("consultationId"),
        json_field<&T::trigger>("trigger"),
    };
};
template <>
struct qm::core::JsonRecord<qc::ConvertConsultationToCaseInput> {
    using T = qc::ConvertConsultationToCaseInput;
    static constexpr std::string_view name = "ConvertConsultationToCaseInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::consultation_id>("consultationId"),
        json_field<&T::target_material_root>("targetMaterialRoot"),
        json_field<&T::title>("title"),
        json_field<&T::primary_classification>("primaryClassification"),
    };
};

namespace qm::consultation {

using commands::CommandAnswer;
using commands::CommandCall;

namespace {

// Answers for functions that return a typed ConsultationResult: an error becomes its code text and
// a value is serialized with to_json, so T needs a to_json overload.
template <class T>
CommandAnswer coded(ConsultationResult<T> r) {
    if (!r) return CommandAnswer::failure(r.error().code_text());
    return CommandAnswer(to_json(*r));
}

// Answers for functions whose value is already Json and whose error is already text. Both are
// moved out of the by-value parameter, so nothing is serialized a second time.
CommandAnswer text_answer(std::expected<Json, std::string> r) {
    if (!r) return CommandAnswer::failure(std::move(r.error()));
    return CommandAnswer(std::move(*r));
}

// Loads the settings once, right here, and not when the returned function runs. On success the
// service bases are written to the caller's reference at once; on failure bases keeps what it
// held. The returned function merely reports the outcome of that one load, however often it is
// called.
std::function<std::expected<void, std::string>()> settings_reader(const base::V5Paths& paths,
                                                                  llm_gateway::LlmServiceBases& bases) {
    auto loaded = settings::load_v5_settings(paths, paths.variant);
    if (loaded) bases = llm_gateway::llm_service_bases(&*loaded);
    std::optional<std::string> error;
    if (!loaded) error = loaded.error().text();
    // Captures the error text by value and nothing by reference, so the function does not depend
    // on loaded, paths or bases staying alive.
    return [error]() -> std::expected<void, std::string> {
        if (error) return std::unexpected(*error);
        return {};
    };
}

}  // namespace

// Adds the commands to the table. The handlers capture nothing and fetch the state they need from
// the call, so that state has to be registered under its type by the time a command runs, not when
// this function does. The command names are the contract with callers.
void register_consultation_commands(commands::CommandTable& table) {
    table.add_async("create_consultation", [](CommandCall& call) -> CommandAnswer {
        // The argument is decoded first, so malformed input is answered before any database work.
        const auto input = QM_TRY(call.arg<CreateConsultationInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // A principal is looked up within a data space, so the space has to be resolved first.
        const std::string principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
        auto created = create_consultation(database->pool(), space, principal, input);
        // Usage is counted for successful creations alone, and before the result is moved into the
        // answer on the next line.
        if (created) commands::count_feature_usage(call.managed_state(), "action:consultation_create");
        return coded(std::move(created));
    });
    table.add_async("list_consultations", [](CommandCall& call) -> CommandAnswer {
        const bool archived = QM_TRY(call.arg<bool>("includeArchived"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto rows = list_consultation_summaries(database->pool(), space, archived);
        if (!rows) return CommandAnswer::failure(rows.error().code_text());
        // The rows are serialized one by one because coded handles a single value. Starting from
        // an explicit array makes an empty list answer [] and not null.
        Json out = Json::array();
        for (const auto& r : *rows) out.push_back(to_json(r));
        return CommandAnswer(std::move(out));
    });
    table.add_async("get_consultation", [](CommandCall& call) -> CommandAnswer {
        const auto id = QM_TRY(call.arg<std::string>("consultationId"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return coded(load_consultation_detail(database->pool(), space, id));
    });
    table.add_async("update_consultation_state", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<UpdateConsultationStateInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return coded(update_consultation_state(database->pool(), space, input));
    });
    table.add_async("confirm_consultation_engagement", [](CommandCall& call) -> CommandAnswer {
        const auto id = QM_TRY(call.arg<std::string>("consultationId"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return coded(confirm_consultation_engagement(database->pool(), space, id));
    });
    table.add_async("append_consultation_turn", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<AppendConsultationTurnInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto appended = append_consultation_turn(database->pool(), space, input);
        // As with creation, a rejected turn is not counted, and the count must come before
        // appended is moved away.
        if (appended) commands::count_feature_usage(call.managed_state(), "action:consultation_turn");
        return coded(std::move(appended));
    });
    table.add_async("mark_consultation_turn_interrupt", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<MarkConsultationTurnInterruptInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        return coded(mark_consultation_turn_interrupt(database->pool(), space, input));
    });
    table.add_async("run_consultation_fast_line", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<RunConsultationFastLineInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        // Starts from the default context, so whatever this handler does not set, including the
        // service bases when the settings fail to load, keeps its default.
        FastLineContext ctx = default_fast_line_context();
        // The context borrows the pool by address from the shared database state; it does not own
        // it.
        ctx.pool = &database->pool();
        ctx.data_space_id = QM_TRY(db::resolve_host_data_space(database->pool()));
        ctx.v5_dir = paths->v5_dir;
        // The call fills ctx.bases as a side effect before the reader is assigned. A settings
        // error does not end the handler here; it surfaces when the fast line calls read_settings.
        ctx.read_settings = settings_reader(*paths, ctx.bases);
        // The broker is taken with get and no QM_TRY, unlike the database and the paths, so this
        // line has no early return of its own.
        ctx.broker = call.managed_state().get<credentials::CredentialBroker>();
        ctx.database = database;
        return text_answer(run_consultation_fast_line(ctx, input));
    });
    table.add_async("finish_consultation_session", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<FinishConsultationSessionInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        FinishSessionContext ctx;
        ctx.pool = &database->pool();
        ctx.data_space_id = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Uses the data space stored on the line above, so the two assignments must keep their
        // order. The fast line needs no principal; finishing a session passes one along.
        ctx.principal_id = QM_TRY(db::resolve_host_principal(database->pool(), ctx.data_space_id));
        ctx.read_settings = settings_reader(*paths, ctx.bases);
        // The event hub comes from a process-level accessor and not from the call's state.
        ctx.app = &commands::event_hub();
        ctx.broker = call.managed_state().get<credentials::CredentialBroker>();
        ctx.database = database;
        return text_answer(finish_consultation_session(ctx, input.consultation_id));
    });
    // Registered as synchronous, unlike the other commands here: it needs just the paths and a
    // checklist file, no database.
    table.add_sync("read_consultation_checklist", [](CommandCall& call) -> CommandAnswer {
        const auto cause = QM_TRY(call.arg<std::string>("causeOfAction"));
        const base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
        auto read = read_consultation_checklist_file(paths->v5_dir, cause);
        // The reader's own error text is kept after a fixed prefix, so the user sees both what
        // failed and why.
        if (!read) return CommandAnswer::failure("读取咨询询问清单失败：" + read.error());
        // causeOfAction is taken from the reader's pair and not echoed from the request, so
        // callers should use the returned value as the checklist's name.
        return CommandAnswer(Json{{"causeOfAction", read->first}, {"markdown", read->second}});
    });
    table.add_async("schedule_consultation_slow_line", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<ScheduleConsultationSlowLineInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        // The worker is a required state: without it the command fails here, before a job is
        // scheduled.
        ConsultationSlowLineWorker* worker = QM_TRY(call.state<ConsultationSlowLineWorker>("worker"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto view = schedule_consultation_slow_line(database->pool(), space, input, worker);
        // Slow-line errors have their own text function, so coded does not fit, and the view is
        // already Json.
        if (!view) return CommandAnswer::failure(std::string(slow_line_job_error_text(view.error())));
        return CommandAnswer(std::move(*view));
    });
    table.add_async("get_consultation_slow_line_job", [](CommandCall& call) -> CommandAnswer {
        const auto id = QM_TRY(call.arg<std::string>("consultationId"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // Looking up a job needs no worker, so this command works from the database alone.
        auto view = get_consultation_slow_line_job(database->pool(), space, id);
        if (!view) return CommandAnswer::failure(std::string(slow_line_job_error_text(view.error())));
        return CommandAnswer(std::move(*view));
    });
    table.add_async("convert_consultation_to_case", [](CommandCall& call) -> CommandAnswer {
        const auto input = QM_TRY(call.arg<ConvertConsultationToCaseInput>("input"));
        const db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string space = QM_TRY(db::resolve_host_data_space(database->pool()));
        const std::string principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
        auto result = convert_consultation_to_case(database->pool(), space, principal, input);
        // Neither helper fits: the error carries a code like a ConsultationError, but the value is
        // handed to the answer as it is, without to_json.
        if (!result) return CommandAnswer::failure(result.error().code_text());
        return CommandAnswer(std::move(*result));
    });
}

}  // namespace qm::consultation
