// The commands of the checklist page. Their input records are strict: an
// unknown key, a missing required key, a wrong type or a text outside its
// list is refused before the body runs.
#include <span>

#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::diligence_projects {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;
using diligence::DiligenceChecklistError;

// `nullable_text` keeps an absent key (a discarded value) apart from null.
enum class Kind { text, optional_text, nullable_text, integer, boolean, optional_boolean, array };
// One key of an input record. The position in a handler's field list matters twice: it is the
// order of the array form, and it is the index by which the handler reads the decoded values.
struct Field {
    std::string_view name;
    Kind kind;
    std::vector<std::string_view> variants = {};  // a text limited to these
};

// Puts each name in backticks with a comma and a space between them, for the "expected one of"
// part of the refusals.
std::string joined(const std::vector<std::string_view>& names) {
    std::string out;
    for (std::size_t i = 0; i < names.size(); ++i) out += (i ? ", `" : "`") + std::string(names[i]) + "`";
    return out;
}

// The values of the record under `input`, in field order (null for an
// absent optional one); the object form or the array of all values.
std::expected<std::vector<core::Json>, CommandError> decode_record(const CommandCall& call, std::string_view command,
                                                                   std::string_view record,
                                                                   std::span<const Field> fields) {
    // A reference into the call's own payload, so nothing is copied until the values are picked
    // out below. A missing input key returns from here with the error of input_of.
    const core::Json& input = *QM_TRY(input_of(call, command));
    auto invalid = [&](std::string reason) {
        return std::unexpected(CommandError(commands::invalid_args_text("input", command, reason)));
    };
    std::vector<std::string_view> names;
    for (const auto& f : fields) names.push_back(f.name);
    // This must run before the object is walked: it refuses repeated and unknown keys, and the key
    // search further down has no bound of its own and relies on that.
    if (auto refused = strict_input_refusal(call.payload().repeated_key, command, input, names))
        return std::unexpected(CommandError(std::move(*refused)));
    // Values start as JSON null, which alone cannot tell an absent key from one sent as null; seen
    // records that difference.
    std::vector<core::Json> values(fields.size());
    std::vector<bool> seen(fields.size(), false);
    // The array form carries no names, so its length must match exactly and optional fields have
    // to be sent as null. Every field then counts as seen.
    if (input.is_array()) {
        if (input.size() != fields.size())
            return invalid("invalid length " + std::to_string(input.size()) + ", expected " +
                           std::to_string(fields.size()) + " elements");
        for (std::size_t i = 0; i < fields.size(); ++i) values[i] = input[i], seen[i] = true;
    } else if (input.is_object()) {
        for (auto it = input.begin(); it != input.end(); ++it) {
            std::size_t i = 0;
            while (fields[i].name != it.key()) ++i;  // every key is a field's
            values[i] = it.value();
            seen[i] = true;
        }
    } else {
        return invalid("invalid type: expected struct " + std::string(record));
    }
    // Fields are checked in declared order, not in the order sent, so the first bad field of the
    // list decides the message when several are wrong.
    for (std::size_t i = 0; i < fields.size(); ++i) {
        const Field& f = fields[i];
        const core::Json& v = values[i];
        const std::string name(f.name);
        // For these two kinds, absent and null end the same way, as a null value. A handler that
        // must tell them apart needs nullable_text.
        if ((f.kind == Kind::optional_text || f.kind == Kind::optional_boolean) && v.is_null()) continue;
        if (f.kind == Kind::nullable_text) {
            // The discarded value marks an absent key and is not the same as null, so the caller
            // has to test is_discarded before it reads the value.
            if (!seen[i]) values[i] = core::Json(core::Json::value_t::discarded);
            else if (!v.is_null() && !v.is_string())
                return invalid("invalid type: field `" + name + "`, expected a string");
            continue;
        }
        // Only a key that was not sent is reported as missing. A required key sent as null goes on
        // to the type checks and is refused there as a wrong type.
        if (!seen[i]) return invalid("missing field `" + name + "`");
        if (f.kind == Kind::integer) {
            // A number with a fraction part, even 1.0, is held as floating point and is refused
            // here.
            if (!v.is_number_integer()) return invalid("invalid type: field `" + name + "`, expected i64");
            continue;
        }
        // An optional boolean gets this far only when it is not null, so it is held to the same
        // test as a required one.
        if (f.kind == Kind::boolean || f.kind == Kind::optional_boolean) {
            if (!v.is_boolean()) return invalid("invalid type: field `" + name + "`, expected a boolean");
            continue;
        }
        // Only the outer shape is tested. The elements are left to the handler, as
        // decode_custom_items does for customItems.
        if (f.kind == Kind::array) {
            if (!v.is_array()) return invalid("invalid type: field `" + name + "`, expected a sequence");
            continue;
        }
        // What remains is required text and optional text that is not null. The comparison with
        // the variants is exact, so "Sent" does not pass for "sent".
        if (!v.is_string()) return invalid("invalid type: field `" + name + "`, expected a string");
        if (!f.variants.empty() &&
            std::find(f.variants.begin(), f.variants.end(), v.get<std::string>()) == f.variants.end())
            return invalid("unknown variant `" + v.get<std::string>() + "`, expected one of " + joined(f.variants));
    }
    // From here a handler may call get on each value without a type check of its own: required
    // ones have their type, and optional ones are either null or of their type.
    return values;
}

// Expects a decoded text or null. A discarded value is not null and would make get throw, so a
// nullable_text field must be tested for absence first.
std::optional<std::string> text_or_none(const core::Json& v) {
    if (v.is_null()) return std::nullopt;
    return v.get<std::string>();
}

// The lawyer's additional requests: each an object of exactly the three
// texts (or the array of them).
std::expected<std::vector<diligence::CustomDiligenceChecklistItemInput>, CommandError> decode_custom_items(
    const core::Json& items, std::string_view command) {
    // This order is also the order of the array form, of texts below, and of the members filled at
    // push_back; a change to one needs the others changed too.
    static const std::string_view kKeys[] = {"groupName", "title", "requestedText"};
    // An empty array gives an empty list, and the first bad item refuses the whole list, so the
    // caller never gets part of it.
    std::vector<diligence::CustomDiligenceChecklistItemInput> out;
    for (const auto& item : items) {
        auto invalid = [&](std::string reason) {
            return std::unexpected(CommandError(commands::invalid_args_text("input", command, reason)));
        };
        std::string texts[3];
        bool seen[3] = {false, false, false};
        // An array of another length is not an object either, so it ends in the "expected struct"
        // refusal rather than in a message about its length.
        if (item.is_array() && item.size() == 3) {
            for (std::size_t i = 0; i < 3; ++i) {
                if (!item[i].is_string()) return invalid("invalid type: expected a string");
                texts[i] = item[i].get<std::string>(), seen[i] = true;
            }
        } else if (item.is_object()) {
            for (auto it = item.begin(); it != item.end(); ++it) {
                // The strict key check covers only the keys of the outer record, so this search is
                // bounded and reaching 3 means the key of the item is unknown.
                std::size_t i = 0;
                while (i < 3 && kKeys[i] != it.key()) ++i;
                if (i == 3) return invalid("unknown field `" + it.key() + "`, expected one of " +
                                           joined({kKeys[0], kKeys[1], kKeys[2]}));
                if (!it.value().is_string())
                    return invalid("invalid type: field `" + it.key() + "`, expected a string");
                texts[i] = it.value().get<std::string>(), seen[i] = true;
            }
        } else {
            return invalid("invalid type: expected struct CustomDiligenceChecklistItemInput");
        }
        // Tests whether the key was sent, not whether the text is empty: an empty title passes
        // here, a missing one does not.
        for (std::size_t i = 0; i < 3; ++i)
            if (!seen[i]) return invalid("missing field `" + std::string(kKeys[i]) + "`");
        out.push_back({std::move(texts[0]), std::move(texts[1]), std::move(texts[2])});
    }
    return out;
}

// Uses the same error codes as checklist_failure under another prefix. The supplement round,
// interview and outline commands answer with this one, so the prefix tells a caller which group of
// commands refused.
CommandAnswer followup_failure(DiligenceChecklistError e) {
    return CommandAnswer(CommandError("diligence_followup_" + std::string(diligence::diligence_checklist_error_code(e))));
}

CommandAnswer plan_failure(DiligencePlanError e) { return CommandAnswer(CommandError(plan_error_text(e))); }

// Shared end of the commands that change the plan. The change is made while the argument is
// evaluated, so the event goes out only after the change has succeeded, and a failed change sends
// none.
CommandAnswer plan_answer(const CommandCall& call, std::string_view project_id,
                          const std::expected<DiligencePlanView, DiligencePlanError>& view) {
    if (!view) return plan_failure(view.error());
    workbench_events::emit_workbench_event(workbench_events::application_event_hub(&call.managed_state()),
                                           std::string(project_id), std::nullopt, "diligence_plan");
    return CommandAnswer(diligence_plan_view_json(*view));
}

// Prefix for the checklist view, item, priority and match review commands. The prefix is part of
// the error text the caller sees, so moving a command between the two helpers changes its answers.
CommandAnswer checklist_failure(DiligenceChecklistError e) {
    return CommandAnswer(CommandError("diligence_checklist_" + std::string(diligence::diligence_checklist_error_code(e))));
}

// The round item handler dereferences the parsed status without a test, so each text here must be
// one that parse_manual_checklist_status accepts. A new status has to be added in both places.
const std::vector<std::string_view> kStatuses = {"pending", "provided", "missing", "not_applicable"};
const std::vector<std::string_view> kPriorities = {"required", "recommended", "optional"};

}  // namespace

// Returns the refusal text, or nothing when the keys are in order. The repeated key comes from the
// payload because a parsed JSON object holds a key only once, so a repeat can no longer be seen in
// input.
std::optional<std::string> strict_input_refusal(const std::optional<std::string>& repeated_key,
                                                std::string_view command, const core::Json& input,
                                                std::span<const std::string_view> keys) {
    if (repeated_key) return commands::invalid_args_text("input", command, "duplicate field `" + *repeated_key + "`");
    // An array or a plain value has no keys to check and passes; whether that shape is allowed is
    // for the caller to decide, as decode_record does.
    if (!input.is_object()) return std::nullopt;
    for (auto it = input.begin(); it != input.end(); ++it)
        if (std::find(keys.begin(), keys.end(), it.key()) == keys.end())
            return commands::invalid_args_text(
                "input", command,
                "unknown field `" + it.key() + "`, expected one of " + joined({keys.begin(), keys.end()}));
    return std::nullopt;
}

// The pointer leads into the payload of the call and must not outlive it. An input key that holds
// null passes here, and decode_record then refuses it as a wrong type.
std::expected<const core::Json*, commands::CommandError> input_of(const commands::CommandCall& call,
                                                                  std::string_view command) {
    // get_if gives null when the payload holds another alternative than JSON, and that case is
    // answered like a missing key.
    const core::Json* args = std::get_if<core::Json>(&call.payload().value);
    if (!args || !args->is_object() || !args->contains("input"))
        return std::unexpected(CommandError(commands::missing_key_text(command, "input")));
    return &(*args)["input"];
}

namespace {

// Reads its arguments by name straight from the call, without the input record and its strict key
// check. The other two get commands of this file do the same.
CommandAnswer get_diligence_checklist_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
    const auto round_id = QM_TRY(call.opt_arg<std::string>("roundId"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    // Stays empty for an absent or blank roundId, so a page that sends "" asks for the same view
    // as one that sends nothing. The view points into round_id, which lives until the handler
    // returns.
    std::optional<std::string_view> round;
    if (round_id && !core::is_blank(*round_id)) round = *round_id;
    auto view = diligence::load_diligence_checklist_view(database->pool(), space, project_id, round);
    if (!view) return checklist_failure(view.error());
    return CommandAnswer(diligence::checklist_view_json(*view));
}

// The handlers with an input record share one order: the database first, then decode_record, then
// the data space and the principal. Malformed input is thus refused before any lookup in the
// database.
CommandAnswer update_diligence_round_item_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"roundItemId", Kind::text},
                                    {"status", Kind::text, kStatuses},
                                    {"note", Kind::optional_text},
                                    {"responseText", Kind::optional_text},
                                    {"expectedRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "update_diligence_round_item_v5", "UpdateDiligenceRoundItemInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    // The indexes follow kFields: v[2] is status and v[5] is expectedRevision, so a new field in
    // the middle shifts the ones after it. The dereference of the parsed status holds only because
    // decode_record limited the text to kStatuses.
    diligence::UpdateDiligenceRoundItemInput in{v[0].get<std::string>(), v[1].get<std::string>(),
                                                *diligence::parse_manual_checklist_status(v[2].get<std::string>()),
                                                text_or_none(v[3]), text_or_none(v[4]), v[5].get<std::int64_t>()};
    auto row = diligence::update_diligence_round_item(database->pool(), space, principal, in);
    if (!row) return checklist_failure(row.error());
    return CommandAnswer(diligence::checklist_row_json(*row));
}

// A priority that is absent or null is passed on as no priority; the two cannot be told apart here
// because the field is optional_text.
CommandAnswer set_diligence_checklist_item_priority_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"checklistItemId", Kind::text},
                                    {"priority", Kind::optional_text, kPriorities},
                                    {"expectedRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "set_diligence_checklist_item_priority_v5",
                                  "SetDiligenceChecklistItemPriorityInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    const auto priority = text_or_none(v[2]);
    diligence::SetDiligenceChecklistItemPriorityInput in{
        v[0].get<std::string>(), v[1].get<std::string>(),
        priority ? diligence::parse_checklist_priority(std::string_view(*priority)) : std::nullopt,
        v[3].get<std::int64_t>()};
    auto row = diligence::set_diligence_checklist_item_priority(database->pool(), space, principal, in);
    if (!row) return checklist_failure(row.error());
    return CommandAnswer(diligence::checklist_row_json(*row));
}

CommandAnswer apply_diligence_template_priorities_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "apply_diligence_template_priorities_v5",
                                  "ApplyDiligenceTemplatePrioritiesInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    // The result is a bare count, wrapped as filledCount in the answer; it is not a checklist
    // view.
    auto filled =
        diligence::apply_diligence_template_priorities(database->pool(), space, principal, v[0].get<std::string>());
    if (!filled) return checklist_failure(filled.error());
    return CommandAnswer(core::Json{{"filledCount", *filled}});
}

CommandAnswer review_diligence_checklist_match_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"matchId", Kind::text},
                                    {"disposition", Kind::text, {"confirmed", "rejected"}},
                                    {"expectedRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "review_diligence_checklist_match_v5", "ReviewDiligenceMatchInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    // One comparison is enough for two outcomes: decode_record lets only "confirmed" and
    // "rejected" through, so false here means "rejected" and not some misspelt text.
    diligence::ReviewDiligenceMatchInput in{v[0].get<std::string>(), v[1].get<std::string>(),
                                            v[2].get<std::string>() == "confirmed", v[3].get<std::int64_t>()};
    auto match = diligence::review_diligence_match(database->pool(), space, principal, in);
    if (!match) return checklist_failure(match.error());
    return CommandAnswer(diligence::checklist_match_json(*match));
}

CommandAnswer transition_diligence_round_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"roundId", Kind::text},
                                    {"transition", Kind::text, {"sent", "received", "closed"}},
                                    {"expectedRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "transition_diligence_round_v5", "TransitionDiligenceRoundInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    // The revision is passed before the transition, the reverse of their order in kFields, so v[3]
    // comes ahead of v[2]. The dereference depends on the parser accepting all three variants
    // listed above.
    auto result = diligence::transition_diligence_round(
        database->pool(), space, principal, v[0].get<std::string>(), v[1].get<std::string>(),
        v[3].get<std::int64_t>(), *diligence::parse_diligence_round_transition(v[2].get<std::string>()));
    // Builds the same text as followup_failure, so a change to that prefix has to be made here as
    // well.
    if (!result)
        return CommandAnswer(CommandError("diligence_followup_" +
                                          std::string(diligence::diligence_checklist_error_code(result.error()))));
    return CommandAnswer(diligence::round_transition_result_json(*result));
}

CommandAnswer create_diligence_supplement_round_v5(CommandCall& call) {
    // Named once because two decoders use it: refusals of the record and of its custom items must
    // carry the same command name.
    static constexpr std::string_view kName = "create_diligence_supplement_round_v5";
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"sourceRoundId", Kind::text},
                                    {"expectedSourceRevision", Kind::integer},
                                    {"customItems", Kind::array}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, kName, "CreateDiligenceSupplementRoundInput", kFields));
    // Custom items are decoded before the data space is looked up, so one bad item refuses the
    // command before a round is created. An empty customItems array is accepted at this point.
    auto custom = QM_TRY(decode_custom_items(v[3], kName));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto view = diligence::create_diligence_supplement_round(
        database->pool(), space, principal,
        {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::int64_t>(), std::move(custom)});
    if (!view) return followup_failure(view.error());
    return CommandAnswer(diligence::checklist_view_json(*view));
}

// Gives no variants for its texts, so an empty question passes the decoding and reaches
// create_diligence_interview_item as sent. Only owner may be absent or null.
CommandAnswer create_diligence_interview_item_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"roundId", Kind::text},
                                    {"question", Kind::text},
                                    {"owner", Kind::optional_text}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "create_diligence_interview_item_v5", "CreateDiligenceInterviewItemInput",
                                  kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto item = diligence::create_diligence_interview_item(
        database->pool(), space, principal,
        {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(), text_or_none(v[3])});
    if (!item) return followup_failure(item.error());
    return CommandAnswer(diligence::interview_item_json(*item));
}

// Unlike the status of a round item, this status has no list of variants, so decode_record accepts
// every string and the text goes on unparsed to update_diligence_interview_item.
CommandAnswer update_diligence_interview_item_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},        {"interviewItemId", Kind::text},
                                    {"question", Kind::text},         {"status", Kind::text},
                                    {"answer", Kind::optional_text},  {"owner", Kind::optional_text},
                                    {"expectedRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "update_diligence_interview_item_v5", "UpdateDiligenceInterviewItemInput",
                                  kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto item = diligence::update_diligence_interview_item(
        database->pool(), space, principal,
        {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::string>(), v[3].get<std::string>(),
         text_or_none(v[4]), text_or_none(v[5]), v[6].get<std::int64_t>()});
    if (!item) return followup_failure(item.error());
    return CommandAnswer(diligence::interview_item_json(*item));
}

CommandAnswer delete_diligence_interview_item_v5(CommandCall& call) {
    static const Field kFields[] = {
        {"projectId", Kind::text}, {"interviewItemId", Kind::text}, {"expectedRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "delete_diligence_interview_item_v5", "DeleteDiligenceInterviewItemInput",
                                  kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto done = diligence::delete_diligence_interview_item(
        database->pool(), space, principal, {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::int64_t>()});
    if (!done) return followup_failure(done.error());
    // There is nothing to return after a delete, so success is answered with JSON null.
    return CommandAnswer(core::Json());
}

CommandAnswer start_diligence_checklist_match_v5(CommandCall& call) {
    static const Field kFields[] = {
        {"projectId", Kind::text}, {"roundId", Kind::text}, {"expectedRoundRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "start_diligence_checklist_match_v5", "StartDiligenceChecklistMatchInput",
                                  kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    // Looked up without QM_TRY, so a missing model source does not refuse the command the way a
    // missing database does; an empty resolver is passed on instead.
    const auto* source = call.managed_state().get<DiligenceMatchModelSource>();
    auto started = start_diligence_checklist_match(
        *database, space, principal, {v[0].get<std::string>(), v[1].get<std::string>(), v[2].get<std::int64_t>()},
        source ? source->resolve : ResolveMatchModel{});
    if (!started) return CommandAnswer(CommandError(checklist_match_error_text(started.error())));
    // The worker is woken only after the start has succeeded, so a refused start causes no wake.
    // Both the registered object and its function may be absent, and the command still succeeds.
    if (auto* w = call.managed_state().get<DiligenceWorkerWake>(); w && w->wake) w->wake();
    return CommandAnswer(checklist_match_start_json(*started));
}

// How far the project's newest match (or the one named) has come.
CommandAnswer get_diligence_checklist_match_progress_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
    const auto batch_id = QM_TRY(call.opt_arg<std::string>("batchId"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto progress = load_checklist_match_progress(
        *database, space, project_id, batch_id ? std::optional<std::string_view>(*batch_id) : std::nullopt);
    if (!progress) return CommandAnswer(CommandError(checklist_match_error_text(progress.error())));
    // There are two layers: an error was answered above, while a successful load may still hold no
    // progress, which is answered as JSON null. A caller must expect null as well as an object.
    return CommandAnswer(*progress ? checklist_match_progress_json(**progress) : core::Json());
}

CommandAnswer generate_diligence_interview_outline_v5(CommandCall& call) {
    static const Field kFields[] = {
        {"projectId", Kind::text}, {"roundId", Kind::text}, {"expectedRoundRevision", Kind::integer}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "generate_diligence_interview_outline_v5",
                                  "GenerateDiligenceInterviewOutlineInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto items = diligence::generate_interview_outline(database->pool(), space, principal,
                                                       v[0].get<std::string>(), v[1].get<std::string>(),
                                                       v[2].get<std::int64_t>());
    if (!items) return followup_failure(items.error());
    // Starts as an explicit array because a default JSON value is null; an outline without items
    // is therefore answered as an empty array.
    core::Json out = core::Json::array();
    for (const auto& i : *items) out.push_back(diligence::interview_item_json(i));
    return CommandAnswer(std::move(out));
}

// The due date is checked here only for being a string; its form is left to init_diligence_plan.
// The current time is read once in the handler and handed down, as in the other plan commands.
CommandAnswer init_diligence_plan_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text}, {"deliverDueOn", Kind::text}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "init_diligence_plan_v5", "InitDiligencePlanInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    // The principal itself is not used, but the lookup still matters: if it fails, QM_TRY ends the
    // command before the plan is touched. Several plan commands below do the same.
    QM_TRY(db::resolve_host_principal(database->pool(), space));
    // Kept in a variable because it is needed twice, for the change and for the event that
    // plan_answer sends.
    const std::string project = v[0].get<std::string>();
    return plan_answer(call, project,
                       init_diligence_plan(*database, space, project, v[1].get<std::string>(),
                                           std::chrono::system_clock::now()));
}

// Builds its answer directly and not through plan_answer, since that would announce a plan change
// on every read.
CommandAnswer get_diligence_plan_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto project = QM_TRY(call.arg<std::string>("projectId"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto view = load_diligence_plan(*database, space, project, std::chrono::system_clock::now());
    if (!view) return plan_failure(view.error());
    return CommandAnswer(diligence_plan_view_json(*view));
}

// An unknown nodeId or an empty title is not caught by the decoding, which tests only for strings;
// add_diligence_plan_item receives both as sent.
CommandAnswer add_diligence_plan_item_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text}, {"nodeId", Kind::text}, {"title", Kind::text}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "add_diligence_plan_item_v5", "AddDiligencePlanItemInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    QM_TRY(db::resolve_host_principal(database->pool(), space));
    const std::string project = v[0].get<std::string>();
    return plan_answer(call, project,
                       add_diligence_plan_item(*database, space, project, v[1].get<std::string>(),
                                               v[2].get<std::string>(), std::chrono::system_clock::now()));
}

// The title is optional, and both an absent key and null arrive as no title, so
// update_diligence_plan_item cannot tell which was sent.
CommandAnswer update_diligence_plan_item_v5(CommandCall& call) {
    static const Field kFields[] = {
        {"projectId", Kind::text}, {"itemId", Kind::text}, {"title", Kind::optional_text}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "update_diligence_plan_item_v5", "UpdateDiligencePlanItemInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    QM_TRY(db::resolve_host_principal(database->pool(), space));
    const std::string project = v[0].get<std::string>();
    return plan_answer(call, project,
                       update_diligence_plan_item(*database, space, project, v[1].get<std::string>(),
                                                  text_or_none(v[2]), std::chrono::system_clock::now()));
}

// Despite its name it does not flip the stored state: the caller sends the wanted value in done,
// so the same call sent twice asks for the same state. This is one of the two plan commands that
// pass the principal on.
CommandAnswer toggle_diligence_plan_item_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text}, {"itemId", Kind::text}, {"done", Kind::boolean}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "toggle_diligence_plan_item_v5", "ToggleDiligencePlanItemInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    const std::string project = v[0].get<std::string>();
    return plan_answer(call, project,
                       toggle_diligence_plan_item(*database, space, principal, project, v[1].get<std::string>(),
                                                  v[2].get<bool>(), std::chrono::system_clock::now()));
}

// Carries no expected revision, unlike the delete of an interview item, and answers with the plan
// view that is left rather than with null.
CommandAnswer delete_diligence_plan_item_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text}, {"itemId", Kind::text}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "delete_diligence_plan_item_v5", "DeleteDiligencePlanItemInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    QM_TRY(db::resolve_host_principal(database->pool(), space));
    const std::string project = v[0].get<std::string>();
    return plan_answer(call, project,
                       delete_diligence_plan_item(*database, space, project, v[1].get<std::string>(),
                                                  std::chrono::system_clock::now()));
}

// The dueOn field has three meanings. An absent key leaves due_on unset, null sets it to hold no
// date, and a string sets that date; title and completed have only the two cases of sent and not
// sent.
CommandAnswer update_diligence_plan_node_v5(CommandCall& call) {
    static const Field kFields[] = {{"projectId", Kind::text},
                                    {"nodeId", Kind::text},
                                    {"title", Kind::optional_text},
                                    {"dueOn", Kind::nullable_text},
                                    {"completed", Kind::optional_boolean}};
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto v = QM_TRY(decode_record(call, "update_diligence_plan_node_v5", "UpdateDiligencePlanNodeInput", kFields));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    UpdateDiligencePlanNodeInput in{v[0].get<std::string>(), v[1].get<std::string>(), text_or_none(v[2]), {}, {}};
    // The absence test must come first, since text_or_none would throw on a discarded value. In
    // the array form the field is always present, so a null there sets due_on to hold no date.
    if (!v[3].is_discarded()) in.due_on = text_or_none(v[3]);
    // After decoding the value is either null or a boolean, so false is passed on as a real value
    // and only an absent or null field leaves completed unset.
    if (v[4].is_boolean()) in.completed = v[4].get<bool>();
    return plan_answer(call, in.project_id,
                       update_diligence_plan_node(*database, space, principal, in, std::chrono::system_clock::now()));
}

}  // namespace


// The names here are what callers use. Each handler with an input record repeats its name for the
// refusal texts, so a renamed command has to be changed in both places or its errors will name the
// old one.
void register_diligence_checklist_commands(commands::CommandTable& table) {
    table.add_all(commands::CommandMode::Async,
                  {
                      {"get_diligence_checklist_v5", get_diligence_checklist_v5},
                      {"update_diligence_round_item_v5", update_diligence_round_item_v5},
                      {"set_diligence_checklist_item_priority_v5", set_diligence_checklist_item_priority_v5},
                      {"apply_diligence_template_priorities_v5", apply_diligence_template_priorities_v5},
                      {"review_diligence_checklist_match_v5", review_diligence_checklist_match_v5},
                      {"transition_diligence_round_v5", transition_diligence_round_v5},
                      {"create_diligence_supplement_round_v5", create_diligence_supplement_round_v5},
                      {"create_diligence_interview_item_v5", create_diligence_interview_item_v5},
                      {"update_diligence_interview_item_v5", update_diligence_interview_item_v5},
                      {"delete_diligence_interview_item_v5", delete_diligence_interview_item_v5},
                      {"start_diligence_checklist_match_v5", start_diligence_checklist_match_v5},
                      {"get_diligence_checklist_match_progress_v5", get_diligence_checklist_match_progress_v5},
                      {"generate_diligence_interview_outline_v5", generate_diligence_interview_outline_v5},
                      {"init_diligence_plan_v5", init_diligence_plan_v5},
                      {"get_diligence_plan_v5", get_diligence_plan_v5},
                      {"add_diligence_plan_item_v5", add_diligence_plan_item_v5},
                      {"update_diligence_plan_item_v5", update_diligence_plan_item_v5},
                      {"toggle_diligence_plan_item_v5", toggle_diligence_plan_item_v5},
                      {"delete_diligence_plan_item_v5", delete_diligence_plan_item_v5},
                      {"update_diligence_plan_node_v5", update_diligence_plan_node_v5},
                  });
}

}  // namespace qm::diligence_projects
