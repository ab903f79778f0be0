// The project commands of the 尽调 pages: creation, list, detail,
// processing controls and archive.
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "case/material_actions/material_actions.h"
#include "foundation/workbench_events/live_projection.h"

namespace qm::diligence_projects {
namespace {

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandError;

// Serves as both the registered command name and the name put into this command's argument errors,
// so the two can't drift apart.
constexpr std::string_view kCreate = "create_diligence_project_v5";
// Set by the window on the calls of its own page.
constexpr std::string_view kWindowHostHeader = "x-quillmark-host";

// Puts the `diligence_project_` prefix before the bare error code. Commands on profiles,
// duplicates and index cards use a prefix of their own, so the same DiligenceError reads
// differently depending on which command answered.
CommandAnswer failure(DiligenceError e) {
    return CommandAnswer(CommandError("diligence_project_" + std::string(diligence_error_code(e))));
}

// Separates three outcomes: null succeeds with an empty optional, a string succeeds with its text
// (an empty string stays a present value), and anything else fails with the reason. So for
// `dealType` null means not given, while 5 gives "invalid type: field `dealType`, expected a
// string".
std::expected<std::optional<std::string>, std::string> optional_text(const core::Json& v, std::string_view key) {
    if (v.is_null()) return std::optional<std::string>();
    if (!v.is_string()) return std::unexpected("invalid type: field `" + std::string(key) + "`, expected a string");
    return std::optional<std::string>(v.get<std::string>());
}

// The object with its four keys (an unknown key is refused), or the array
// of the four values in order.
std::expected<CreateDiligenceProjectInput, CommandError> decode_create_input(const CommandCall& call) {
    const core::Json& input = *QM_TRY(input_of(call, kCreate));
    auto invalid = [&](std::string reason) {
        return std::unexpected(CommandError(commands::invalid_args_text("input", kCreate, reason)));
    };
    // The starting values decide what an absent key means. `deal` and `base` point at a JSON null,
    // which optional_text turns into an empty optional. `target` and `path` start as nullptr, so
    // an absent key is reported as missing while an explicit null is reported as a wrong type.
    // null_value has to outlive both pointers.
    const core::Json null_value;
    const core::Json *target = nullptr, *path = nullptr, *deal = &null_value, *base = &null_value;
    if (input.is_array()) {
        // The array form has no way to leave a value out: the optional third and fourth places
        // must still be there as null. ["A", "/room", null, null] is taken, while ["A", "/room"]
        // is refused for its length of 2.
        if (input.size() != 4) return invalid("invalid length " + std::to_string(input.size()) + ", expected 4 elements");
        target = &input[0];
        path = &input[1];
        deal = &input[2];
        base = &input[3];
    } else if (input.is_object()) {
        for (auto it = input.begin(); it != input.end(); ++it) {
            const std::string& k = it.key();
            if (k == "targetName") target = &it.value();
            else if (k == "materialPath") path = &it.value();
            else if (k == "dealType") deal = &it.value();
            else if (k == "baseDate") base = &it.value();
            else
                return invalid("unknown field `" + k +
                               "`, expected one of `targetName`, `materialPath`, `dealType`, `baseDate`");
        }
    } else {
        return invalid("invalid type: expected struct CreateDiligenceProjectInput");
    }
    // Only the object form can fail these two checks, since the array form has set all four
    // pointers by now. They come after the key loop, so an input with both an unknown key and a
    // missing one is answered with the unknown key.
    if (!target) return invalid("missing field `targetName`");
    if (!path) return invalid("missing field `materialPath`");
    if (!target->is_string()) return invalid("invalid type: field `targetName`, expected a string");
    if (!path->is_string()) return invalid("invalid type: field `materialPath`, expected a string");
    auto deal_type = optional_text(*deal, "dealType");
    if (!deal_type) return invalid(deal_type.error());
    auto base_date = optional_text(*base, "baseDate");
    if (!base_date) return invalid(base_date.error());
    return CreateDiligenceProjectInput{target->get<std::string>(), path->get<std::string>(), *deal_type, *base_date};
}

// Walks the object once, checking type and filling the output key by key. Unlike the create input
// there is no array form. No flag records whether one of the four texts was sent; an explicit null
// simply assigns an empty optional.
std::expected<UpdateDiligenceProfileInput, CommandError> decode_profile_input(const CommandCall& call) {
    constexpr std::string_view kCommand = "update_diligence_profile_v5";
    const core::Json& input = *QM_TRY(input_of(call, kCommand));
    auto invalid = [&](std::string reason) {
        return std::unexpected(CommandError(commands::invalid_args_text("input", kCommand, reason)));
    };
    if (!input.is_object()) return invalid("invalid type: expected struct UpdateDiligenceProfileInput");
    UpdateDiligenceProfileInput out;
    // Flags record presence because the values can't: an `expectedRevision` of 0 or an empty
    // `projectId` is a value that was sent, and must not be answered as a missing field.
    bool has_id = false, has_revision = false;
    for (auto it = input.begin(); it != input.end(); ++it) {
        const std::string& k = it.key();
        const core::Json& v = it.value();
        if (k == "projectId") {
            if (!v.is_string()) return invalid("invalid type: field `projectId`, expected a string");
            out.project_id = v.get<std::string>();
            has_id = true;
        } else if (k == "expectedRevision") {
            // Takes JSON integers only. 3 passes, while 3.0 and "3" are refused, so a revision is
            // never rounded or parsed out of text.
            if (!v.is_number_integer()) return invalid("invalid type: field `expectedRevision`, expected i64");
            out.expected_revision = v.get<std::int64_t>();
            has_revision = true;
        } else if (k == "targetName" || k == "dealType" || k == "baseDate" || k == "reviewFocus") {
            // The four texts share one check, and the nested conditional below picks the field to
            // assign. Its last branch has no test of its own and stands for `reviewFocus`, so a
            // key added to the condition above also needs its own arm there, or its text would
            // land in review_focus.
            auto text = optional_text(v, k);
            if (!text) return invalid(text.error());
            (k == "targetName" ? out.target_name
             : k == "dealType" ? out.deal_type
             : k == "baseDate" ? out.base_date
                               : out.review_focus) = std::move(*text);
        } else {
            return invalid("unknown field `" + k +
                           "`, expected one of `projectId`, `expectedRevision`, `targetName`, `dealType`, "
                           "`baseDate`, `reviewFocus`");
        }
    }
    if (!has_id) return invalid("missing field `projectId`");
    if (!has_revision) return invalid("missing field `expectedRevision`");
    return out;
}

// Nudges the background worker through the managed state. When no wake object is registered, or
// its callable is empty, nothing happens and the command still succeeds. Callers do this after
// their database operation has returned successfully, so a failed command wakes nobody.
void wake_worker(const CommandCall& call) {
    if (auto* w = call.managed_state().get<DiligenceWorkerWake>(); w && w->wake) w->wake();
}

// The input of the card list commands: the project (and, for locate, the
// document link) required, the page, the page size and the filters
// optional; null counts as absent.
struct CardListInput {
    // document_link_id is filled only when the command takes a link; otherwise it stays empty and
    // must not be read as an id.
    std::string project_id, document_link_id;
    // Left empty when not sent. The defaults are applied in card_list, not here.
    std::optional<std::int64_t> page, page_size;
    IndexCardFilterInput filter;
};

// Decodes the input of three commands, told apart by the two flags: list is (no link, filters),
// locate is (link, filters) and facets is (no link, no filters). The key check runs first on the
// whole object, then the fields are read one at a time and the first bad one ends the decoding.
std::expected<CardListInput, CommandError> decode_card_list_input(const CommandCall& call, std::string_view command,
                                                                   bool with_link, bool with_filters) {
    const core::Json& input = *QM_TRY(input_of(call, command));
    auto invalid = [&](std::string reason) {
        return std::unexpected(CommandError(commands::invalid_args_text("input", command, reason)));
    };
    if (!input.is_object()) return invalid("invalid type: expected an object");
    {
        static constexpr std::string_view kKeys[] = {"projectId",     "documentLinkId", "page",         "pageSize",
                                                     "subject",       "materialType",   "unreviewedOnly",
                                                     "failedOnly",    "partialOnly",    "duplicateOnly",
                                                     "skippedOnly"};
        // The list takes every key but the document link, the locate every
        // key but the page, the facets the project alone.
        std::vector<std::string_view> keys;
        // For `documentLinkId` the inner conditional looks at with_link alone; every other key
        // after `projectId` needs with_filters. Of the eleven keys, list ends up with ten (no
        // `documentLinkId`), locate with ten (no `page`) and facets with one. A new filter key has
        // to be added to kKeys as well as read below.
        for (std::string_view k : kKeys)
            if (k == "projectId" || (k == "documentLinkId" ? with_link : with_filters && !(k == "page" && with_link)))
                keys.push_back(k);
        // A parsed object holds each key once, so a key the caller repeated can't be seen in
        // `input` any more. It has to be handed over from the payload.
        if (auto refused = strict_input_refusal(call.payload().repeated_key, command, input, keys))
            return std::unexpected(CommandError(std::move(*refused)));
    }
    CardListInput in;
    // `required` changes only the answer for an absent or null value: a null `projectId` is
    // reported as a missing field, not as a wrong type. With `required` set, success means the
    // inner optional holds a string, which the double dereferences below rely on.
    auto text = [&](std::string_view key, bool required) -> std::expected<std::optional<std::string>, std::string> {
        auto it = input.find(std::string(key));
        if (it == input.end() || it->is_null()) {
            if (required) return std::unexpected("missing field `" + std::string(key) + "`");
            return std::optional<std::string>();
        }
        if (!it->is_string()) return std::unexpected("invalid type: field `" + std::string(key) + "`, expected a string");
        return std::optional<std::string>(it->get<std::string>());
    };
    // Checks the type only; the number is handed on as it came, and an absent or null value gives
    // an empty optional.
    auto integer = [&](std::string_view key) -> std::expected<std::optional<std::int64_t>, std::string> {
        auto it = input.find(std::string(key));
        if (it == input.end() || it->is_null()) return std::optional<std::int64_t>();
        if (!it->is_number_integer())
            return std::unexpected("invalid type: field `" + std::string(key) + "`, expected an integer");
        return std::optional<std::int64_t>(it->get<std::int64_t>());
    };
    // Absent, null and false all come out as false, so later code can't tell a filter that was
    // left out from one switched off.
    auto flag = [&](std::string_view key) -> std::expected<bool, std::string> {
        auto it = input.find(std::string(key));
        if (it == input.end() || it->is_null()) return false;
        if (!it->is_boolean()) return std::unexpected("invalid type: field `" + std::string(key) + "`, expected a boolean");
        return it->get<bool>();
    };
    auto project = text("projectId", true);
    if (!project) return invalid(project.error());
    in.project_id = **project;
    if (with_link) {
        auto link = text("documentLinkId", true);
        if (!link) return invalid(link.error());
        in.document_link_id = **link;
    }
    // The facets command ends here with the project id alone; page, page size and filter keep
    // their initial state.
    if (!with_filters) return in;
    // Runs for locate too, although `page` is not among its keys. The locate branch of card_list
    // doesn't use the value.
    auto page = integer("page");
    if (!page) return invalid(page.error());
    in.page = *page;
    auto size = integer("pageSize");
    if (!size) return invalid(size.error());
    in.page_size = *size;
    auto subject = text("subject", false);
    if (!subject) return invalid(subject.error());
    in.filter.subject = *subject;
    auto type = text("materialType", false);
    if (!type) return invalid(type.error());
    in.filter.material_type = *type;
    // Pairs each key with the member it fills, so one loop checks and stores all five flags. The
    // first pair is spelled out because the element type of the list is deduced from it; the
    // others can then be bare braces.
    for (auto [key, slot] : {std::pair{"unreviewedOnly", &in.filter.unreviewed_only},
                             {"failedOnly", &in.filter.failed_only}, {"partialOnly", &in.filter.partial_only},
                             {"duplicateOnly", &in.filter.duplicate_only}, {"skippedOnly", &in.filter.skipped_only}}) {
        auto v = flag(key);
        if (!v) return invalid(v.error());
        *slot = *v;
    }
    return in;
}

// The counterpart of failure() for the card list commands, with the prefix
// `diligence_index_card_`. update_diligence_index_card_v5 builds the same prefix itself, so a
// change here has to be made there as well.
CommandAnswer card_failure(DiligenceError e) {
    return CommandAnswer(CommandError("diligence_index_card_" + std::string(diligence_error_code(e))));
}

// Refuses an empty id and one with whitespace at either end instead of trimming it: "p1" and "p 1"
// pass, " p1" and "p1 " do not.
bool is_id(std::string_view id) { return !id.empty() && core::trim_unicode_whitespace(id) == id; }

// Everything that can refuse the request from its own content comes before the write: first the
// decoding, then the folder check. Usage counting and the wake follow only once the project has
// been created.
CommandAnswer create_diligence_project_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto input = decode_create_input(call);
    if (!input) return CommandAnswer(input.error());
    // In the window the data room must be the folder the lawyer picked
    // in the folder chooser; over the loopback host the caller's token
    // stands for the lawyer, so the typed path is taken as it is.
    if (call.header(kWindowHostHeader) == std::optional<std::string_view>("window") &&
        !commands::path_grants().may_read(std::filesystem::path(input->material_path)))
        return failure(DiligenceError::directory_invalid);
    // The space and then the principal within it are resolved from the host's database. The input
    // has no field for either, so a caller can't name another space or another person. The order
    // is fixed, since the principal lookup takes the space.
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto view = create_diligence_project(*database, space, principal, *input);
    if (!view) return failure(view.error());
    // Counted after the failure return above, so refused creations don't show up in the usage
    // figures.
    commands::count_feature_usage(call.managed_state(), "action:diligence_project_create");
    wake_worker(call);
    return CommandAnswer(diligence_project_view_json(*view));
}

CommandAnswer list_diligence_projects_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const bool include_archived = QM_TRY(call.arg<bool>("includeArchived"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto list = list_diligence_projects(*database, space, include_archived);
    if (!list) return failure(list.error());
    // Starting from an explicit array makes an empty result answer as []. A default Json would
    // stay null if nothing were pushed.
    core::Json out = core::Json::array();
    for (const auto& v : *list) out.push_back(diligence_project_view_json(v));
    return CommandAnswer(std::move(out));
}

CommandAnswer get_diligence_project_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto detail = load_diligence_project_detail(*database, space, project_id);
    if (!detail) return failure(detail.error());
    return CommandAnswer(std::move(*detail));
}

using analysis_jobs::AnalysisJobControlAction;

// Pausing or resuming a project's processing.
commands::CommandHandler processing_control(AnalysisJobControlAction action) {
    // The action is captured by value because the handler lives on in the command table after
    // processing_control has returned; a reference to the parameter would dangle. Pause and resume
    // differ in this captured value alone.
    return [action](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
        auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
        auto recorded = control_diligence_processing(*database, space, principal, project_id, action);
        // The error is already finished text here and goes out unchanged, without the prefix that
        // failure() adds.
        if (!recorded) return CommandAnswer(CommandError(std::move(recorded.error())));
        wake_worker(call);
        return CommandAnswer(material_actions::material_control_operation_view(*recorded));
    };
}

// Unlike pause and resume, cancelling passes no principal and gives back no operation view:
// success is an empty answer. The worker is still woken afterwards.
CommandAnswer cancel_diligence_processing_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto cancelled = cancel_diligence_processing(*database, space, project_id);
    if (!cancelled) return CommandAnswer(CommandError(std::move(cancelled.error())));
    wake_worker(call);
    return CommandAnswer();
}

CommandAnswer rescan_and_index_diligence_materials_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    constexpr std::string_view kRescan = "rescan_and_index_diligence_materials_v5";
    const core::Json& input = *QM_TRY(input_of(call, kRescan));
    if (!input.is_object())
        return CommandAnswer(CommandError(commands::invalid_args_text(
            "input", kRescan, "invalid type: expected struct RescanDiligenceMaterialsInput")));
    // Unknown keys are looked for first, so an object with a misspelled key is answered with that
    // key's name, not with a missing `projectId`.
    for (auto it = input.begin(); it != input.end(); ++it)
        if (it.key() != "projectId")
            return CommandAnswer(CommandError(commands::invalid_args_text(
                "input", kRescan, "unknown field `" + it.key() + "`, expected `projectId`")));
    if (!input.contains("projectId"))
        return CommandAnswer(CommandError(commands::invalid_args_text("input", kRescan, "missing field `projectId`")));
    // Reading `projectId` with [] depends on the contains() check above: on a const Json, [] with
    // an absent key is undefined and doesn't give a null.
    if (!input["projectId"].is_string())
        return CommandAnswer(CommandError(commands::invalid_args_text(
            "input", kRescan, "invalid type: field `projectId`, expected a string")));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    // Filled by the call below as a second way out for the error: the enum says what kind of
    // failure it was, this text carries the details. It is read only for rescan_failed.
    std::string rescan_failure;
    auto result = rescan_and_index_diligence_materials(*database, input["projectId"].get<std::string>(), space,
                                                       principal, &rescan_failure);
    // Two errors get a form of their own, a code, a colon and then text. With rescan_failure "x"
    // the answer is `diligence_project_rescan_failed:x`. A material job that is still active is
    // answered as `diligence_project_state_conflict:` with its readable text. The rest take the
    // usual prefix and code.
    if (!result) {
        if (result.error() == DiligenceError::rescan_failed)
            return CommandAnswer(CommandError("diligence_project_rescan_failed:" + rescan_failure));
        if (result.error() == DiligenceError::active_material_job)
            return CommandAnswer(CommandError("diligence_project_state_conflict:" +
                                              std::string(diligence_error_text(DiligenceError::active_material_job))));
        return failure(result.error());
    }
    // A rescan can succeed without a job, and then there is nothing to wake the worker for. The
    // result is answered either way.
    if (result->job_id) wake_worker(call);
    return CommandAnswer(diligence_rescan_result_json(*result));
}

// Hands the expected revision on inside the decoded input. Failures carry the prefix
// `diligence_profile_` in place of the one from failure(), and the worker is not woken.
CommandAnswer update_diligence_profile_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    auto input = decode_profile_input(call);
    if (!input) return CommandAnswer(input.error());
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto view = update_diligence_profile(*database, space, principal, *input);
    if (!view)
        return CommandAnswer(CommandError("diligence_profile_" + std::string(diligence_error_code(view.error()))));
    return CommandAnswer(diligence_project_view_json(*view));
}

CommandAnswer retry_diligence_index_card_enrichment_v5(CommandCall& call) {
    constexpr std::string_view kRetry = "retry_diligence_index_card_enrichment_v5";
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const core::Json& input = *QM_TRY(input_of(call, kRetry));
    auto invalid = [&](std::string reason) {
        return CommandAnswer(CommandError(commands::invalid_args_text("input", kRetry, reason)));
    };
    if (!input.is_object()) return invalid("invalid type: expected struct RetryDiligenceIndexCardEnrichmentInput");
    std::string project_id;
    // Holds three different requests: empty when `documentLinkIds` is absent or null, an engaged
    // empty vector for [], and the given ids otherwise. The distinction is passed on to
    // retry_index_card_enrichment, so don't flatten it to a plain vector.
    std::optional<std::vector<std::string>> links;
    for (auto it = input.begin(); it != input.end(); ++it) {
        // Key and type are tested together, so a known key with a wrong type, such as `projectId`:
        // 5, falls through to the last branch. That is why its message says "unknown or mistyped".
        if (it.key() == "projectId" && it.value().is_string()) {
            project_id = it.value().get<std::string>();
        } else if (it.key() == "documentLinkIds" && (it.value().is_array() || it.value().is_null())) {
            if (it.value().is_null()) continue;
            // Engages the optional before the loop, so that an empty array still counts as a list
            // that was sent.
            links.emplace();
            for (const auto& id : it.value()) {
                if (!id.is_string()) return invalid("invalid type: field `documentLinkIds`, expected a string");
                links->push_back(id.get<std::string>());
            }
        } else {
            return invalid("unknown or mistyped field `" + it.key() +
                           "`, expected `projectId` (a string) or `documentLinkIds` (strings)");
        }
    }
    // Presence alone is enough at this point, because the loop has already refused a `projectId`
    // that isn't a string.
    if (!input.contains("projectId")) return invalid("missing field `projectId`");
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    // The loaded project is dropped; the load serves to check that the id can be loaded in this
    // space before any card is reset. Its failure is reported with the project prefix, a failure
    // of the reset itself with `diligence_index_retry_failed:`.
    if (auto project = load_diligence_project(*database, space, project_id); !project)
        return failure(project.error());
    auto reset = retry_index_card_enrichment(*database, space, project_id, links, core::now_rfc3339());
    if (!reset) return CommandAnswer(CommandError("diligence_index_retry_failed:" + reset.error().text()));
    wake_worker(call);
    // The result is the whole answer, with no object around it, unlike the skip and restore
    // commands, which answer with a named count.
    return CommandAnswer(core::Json(*reset));
}

CommandAnswer skip_diligence_unread_materials_v5(CommandCall& call) {
    constexpr std::string_view kSkip = "skip_diligence_unread_materials_v5";
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const core::Json& input = *QM_TRY(input_of(call, kSkip));
    auto invalid = [&](std::string reason) {
        return CommandAnswer(CommandError(commands::invalid_args_text("input", kSkip, reason)));
    };
    static constexpr std::string_view kSkipKeys[] = {"projectId", "relativePaths", "allUnread"};
    // Runs ahead of the shape check below, so its refusal wins when an input breaks both. The
    // repeated key comes from the payload because parsing has already merged it.
    if (auto refused = strict_input_refusal(call.payload().repeated_key, kSkip, input, kSkipKeys))
        return CommandAnswer(CommandError(std::move(*refused)));
    if (!input.is_object() || !input.contains("projectId") || !input["projectId"].is_string())
        return invalid("expected struct SkipDiligenceUnreadInput with a string `projectId`");
    SkipDiligenceUnreadInput in;
    in.project_id = input["projectId"].get<std::string>();
    // Null counts as absent and leaves the list as the struct initialises it. One element that
    // isn't a string refuses the whole request, before anything has been skipped.
    if (auto paths = input.find("relativePaths"); paths != input.end() && !paths->is_null()) {
        if (!paths->is_array()) return invalid("invalid type: field `relativePaths`, expected a sequence");
        for (const auto& p : *paths) {
            if (!p.is_string()) return invalid("invalid type: field `relativePaths`, expected a string");
            in.relative_paths.push_back(p.get<std::string>());
        }
    }
    // Independent of `relativePaths`: both are passed on as sent, and how they combine is left to
    // skip_diligence_unread_materials.
    if (auto all = input.find("allUnread"); all != input.end() && !all->is_null()) {
        if (!all->is_boolean()) return invalid("invalid type: field `allUnread`, expected a boolean");
        in.all_unread = all->get<bool>();
    }
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto skipped = skip_diligence_unread_materials(*database, space, in);
    if (!skipped) return CommandAnswer(CommandError(std::move(skipped.error())));
    return CommandAnswer(core::Json{{"skippedCount", *skipped}});
}

// The reverse of the skip command, for one path at a time. Both fields are required, there is no
// null or default form, and the answer is a count under `restoredCount`.
CommandAnswer restore_diligence_skipped_material_v5(CommandCall& call) {
    constexpr std::string_view kRestore = "restore_diligence_skipped_material_v5";
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const core::Json& input = *QM_TRY(input_of(call, kRestore));
    static constexpr std::string_view kRestoreKeys[] = {"projectId", "relativePath"};
    if (auto refused = strict_input_refusal(call.payload().repeated_key, kRestore, input, kRestoreKeys))
        return CommandAnswer(CommandError(std::move(*refused)));
    // The order of the tests matters, since || stops at the first true one: the object test comes
    // before contains(), and contains() before [], which must not be used on a const Json with an
    // absent key.
    if (!input.is_object() || !input.contains("projectId") || !input["projectId"].is_string() ||
        !input.contains("relativePath") || !input["relativePath"].is_string())
        return CommandAnswer(CommandError(commands::invalid_args_text(
            "input", kRestore, "expected struct RestoreDiligenceSkippedInput with `projectId` and `relativePath`")));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto restored = restore_diligence_skipped_material(*database, space, input["projectId"].get<std::string>(),
                                                       input["relativePath"].get<std::string>());
    if (!restored) return CommandAnswer(CommandError(std::move(restored.error())));
    return CommandAnswer(core::Json{{"restoredCount", *restored}});
}

CommandAnswer dismiss_diligence_content_duplicate_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    constexpr std::string_view kDismiss = "dismiss_diligence_content_duplicate_v5";
    const core::Json& input = *QM_TRY(input_of(call, kDismiss));
    // The size test takes the place of a search for unknown keys: with both required keys present,
    // a size of 2 leaves no room for a third. {projectId, indexId, note} is refused by its size of
    // 3, {projectId, note} by the missing `indexId`.
    if (!input.is_object() || !input.contains("projectId") || !input["projectId"].is_string() ||
        !input.contains("indexId") || !input["indexId"].is_string() || input.size() != 2)
        return CommandAnswer(CommandError(commands::invalid_args_text(
            "input", kDismiss, "expected struct DismissDiligenceDuplicateInput with `projectId` and `indexId`")));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto view = dismiss_diligence_content_duplicate(*database, space, input["projectId"].get<std::string>(),
                                                    input["indexId"].get<std::string>());
    if (!view)
        return CommandAnswer(CommandError("diligence_duplicate_" + std::string(diligence_error_code(view.error()))));
    return CommandAnswer(std::move(*view));
}

// Takes its two ids as separate named arguments, not wrapped in an `input` object. The loader
// supplies both the finished JSON and the finished error text, and each is passed on unchanged.
CommandAnswer get_diligence_material_preview_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
    const auto link_id = QM_TRY(call.arg<std::string>("documentLinkId"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto preview = load_diligence_material_preview(*database, space, project_id, link_id);
    if (!preview) return CommandAnswer(CommandError(std::move(preview.error())));
    return CommandAnswer(std::move(*preview));
}

CommandAnswer read_diligence_artifact_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    constexpr std::string_view kRead = "read_diligence_artifact_v5";
    const core::Json& input = *QM_TRY(input_of(call, kRead));
    // Exact shape again: both string fields and nothing else, with the size of 2 shutting out any
    // further key.
    if (!input.is_object() || !input.contains("projectId") || !input["projectId"].is_string() ||
        !input.contains("itemId") || !input["itemId"].is_string() || input.size() != 2)
        return CommandAnswer(CommandError(commands::invalid_args_text(
            "input", kRead, "expected struct ReadDiligenceArtifactInput with `projectId` and `itemId`")));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto artifact = read_diligence_artifact(*database, space, input["projectId"].get<std::string>(),
                                            input["itemId"].get<std::string>());
    if (!artifact) return CommandAnswer(CommandError(std::move(artifact.error())));
    return CommandAnswer(std::move(*artifact));
}

CommandAnswer update_diligence_index_card_v5(CommandCall& call) {
    constexpr std::string_view kUpdate = "update_diligence_index_card_v5";
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    const core::Json& input = *QM_TRY(input_of(call, kUpdate));
    auto invalid = [&](std::string reason) {
        return CommandAnswer(CommandError(commands::invalid_args_text("input", kUpdate, reason)));
    };
    if (!input.is_object()) return invalid("invalid type: expected struct UpdateDiligenceIndexCardInput");
    UpdateDiligenceIndexCardInput in;
    // As in the profile input, presence is kept apart from the value, so a revision of 0 is not
    // taken for a missing one. All three must be set once the loop ends.
    bool has_project = false, has_index = false, has_revision = false;
    for (auto it = input.begin(); it != input.end(); ++it) {
        const std::string& k = it.key();
        const core::Json& v = it.value();
        if (k == "expectedRevision") {
            if (!v.is_number_integer()) return invalid("invalid type: field `expectedRevision`, expected i64");
            in.expected_revision = v.get<std::int64_t>();
            has_revision = true;
            continue;
        }
        // Maps a text key to the member it fills; nullptr means the key is not one of the six
        // texts. `projectId` and `indexId` also give nullptr, so they have a branch of their own
        // ahead of the final refusal. A new text field needs only one more arm here.
        std::optional<std::string>* field = k == "subject"         ? &in.subject
                                            : k == "materialType"  ? &in.material_type
                                            : k == "summary"       ? &in.summary
                                            : k == "keyFieldsJson" ? &in.key_fields_json
                                            : k == "importance"    ? &in.importance
                                            : k == "duplicateOf"   ? &in.duplicate_of
                                                                   : nullptr;
        if (k == "projectId" || k == "indexId") {
            if (!v.is_string()) return invalid("invalid type: field `" + k + "`, expected a string");
            (k == "projectId" ? in.project_id : in.index_id) = v.get<std::string>();
            (k == "projectId" ? has_project : has_index) = true;
        } else if (field) {
            // Null is stored as an empty optional. `keyFieldsJson` goes through the same check, so
            // it must arrive as a string containing JSON; a nested object is refused as a wrong
            // type.
            auto text = optional_text(v, k);
            if (!text) return invalid(text.error());
            *field = std::move(*text);
        } else {
            return invalid("unknown field `" + k + "`");
        }
    }
    if (!has_project) return invalid("missing field `projectId`");
    if (!has_index) return invalid("missing field `indexId`");
    if (!has_revision) return invalid("missing field `expectedRevision`");
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto view = update_diligence_index_card(*database, space, principal, in);
    if (!view)
        return CommandAnswer(CommandError("diligence_index_card_" + std::string(diligence_error_code(view.error()))));
    return CommandAnswer(std::move(*view));
}

CommandAnswer archive_diligence_project_v5(CommandCall& call) {
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Fetched before anything is written: if the live projection isn't available, the command ends
    // here and the project is not archived without its entries being evicted.
    auto* live = QM_TRY(call.state<workbench_events::WorkbenchLiveProjection>("liveProjection"));
    const auto project_id = QM_TRY(call.arg<std::string>("projectId"));
    const auto expected = QM_TRY(call.arg<std::int64_t>("expectedRevision"));
    auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
    auto principal = QM_TRY(db::resolve_host_principal(database->pool(), space));
    auto view = archive_diligence_project(*database, space, principal, project_id, expected);
    if (!view) return failure(view.error());
    // Runs only after a successful archive, so a refused one leaves the live entries in place. The
    // caller sends just the project id; the workspace to evict is known from the returned view.
    workbench_events::evict_live_projection_entries(*live, space, view->workspace_id);
    return CommandAnswer(diligence_project_view_json(*view));
}

// The material list of the project page: a page of cards, the page that
// holds one card, or the counts of the filters.
struct CardCommand {
    // A view, not a copy: it must refer to text that lasts as long as the handler, which the
    // string literals in the registration below do.
    std::string_view name;
    // Three of the four combinations are in use. A link without filters is not: card_list tests
    // with_filters first and would answer it with the facet counts.
    bool with_link, with_filters;
};

// Builds the handler for all three card commands. Each call decodes by the flags, checks the ids,
// makes sure the project loads, then runs one of the three queries. The settings are captured by
// copy, since the handler outlives this call.
commands::CommandHandler card_list(CardCommand c) {
    return [c](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        auto in = decode_card_list_input(call, c.name, c.with_link, c.with_filters);
        if (!in) return CommandAnswer(in.error());
        auto space = QM_TRY(db::resolve_host_data_space(database->pool()));
        // A badly formed id is answered as a card error with the invalid_input code, not as an
        // argument error like those from the decoder. The link is checked only for locate, because
        // for the other two it is empty and would always fail.
        if (!is_id(in->project_id) || (c.with_link && !is_id(in->document_link_id)))
            return card_failure(DiligenceError::invalid_input);
        // Only the outcome matters. An id that doesn't load in this space ends with the load's own
        // error before any card query runs.
        if (auto project = load_diligence_project(*database, space, in->project_id); !project)
            return card_failure(project.error());
        // Starts out as a success holding JSON null, so each branch below has to assign it; a
        // branch that forgot to would answer null without an error.
        std::expected<core::Json, DiligenceError> answer;
        // With nothing sent, list asks for page 1 of 50 cards and locate works with the same 50.
        // The two defaults must stay equal: a page number found for 50 cards a page points at the
        // wrong cards in a list cut to another size.
        if (!c.with_filters)
            answer = count_diligence_index_card_facets(*database, space, in->project_id);
        else if (c.with_link)
            answer = locate_diligence_index_card(*database, space, in->project_id, in->document_link_id,
                                                 in->page_size.value_or(50), in->filter);
        else
            answer = list_diligence_index_cards(*database, space, in->project_id, in->page.value_or(1),
                                                in->page_size.value_or(50), in->filter);
        if (!answer) return card_failure(answer.error());
        return CommandAnswer(std::move(*answer));
    };
}

}  // namespace

// The one function here that is visible outside; all handlers sit in the unnamed namespace and are
// reached through the table. A card command's name is written twice, as the table key and inside
// card_list, where it goes into argument errors, so rename both together.
void register_diligence_project_commands(commands::CommandTable& table) {
    table.add_all(commands::CommandMode::Async,
                  {
                      {kCreate, create_diligence_project_v5},
                      {"list_diligence_projects_v5", list_diligence_projects_v5},
                      {"get_diligence_project_v5", get_diligence_project_v5},
                  });
    table.add_all(commands::CommandMode::Async,
                  {
                      {"pause_diligence_processing_v5", processing_control(AnalysisJobControlAction::pause)},
                      {"resume_diligence_processing_v5", processing_control(AnalysisJobControlAction::resume)},
                      {"cancel_diligence_processing_v5", cancel_diligence_processing_v5},
                      {"rescan_and_index_diligence_materials_v5", rescan_and_index_diligence_materials_v5},
                      {"update_diligence_profile_v5", update_diligence_profile_v5},
                      {"retry_diligence_index_card_enrichment_v5", retry_diligence_index_card_enrichment_v5},
                      {"skip_diligence_unread_materials_v5", skip_diligence_unread_materials_v5},
                      {"restore_diligence_skipped_material_v5", restore_diligence_skipped_material_v5},
                      {"dismiss_diligence_content_duplicate_v5", dismiss_diligence_content_duplicate_v5},
                      {"get_diligence_material_preview_v5", get_diligence_material_preview_v5},
                      {"read_diligence_artifact_v5", read_diligence_artifact_v5},
                      {"update_diligence_index_card_v5", update_diligence_index_card_v5},
                      {"archive_diligence_project_v5", archive_diligence_project_v5},
                      // The material list of the project page.
                      {"list_diligence_index_cards_v5", card_list({"list_diligence_index_cards_v5", false, true})},
                      {"locate_diligence_index_card_v5", card_list({"locate_diligence_index_card_v5", true, true})},
                      {"count_diligence_index_card_facets_v5",
                       card_list({"count_diligence_index_card_facets_v5", false, false})},
                  });
    // The checklist commands are hooked in from here, so registering the project commands brings
    // them along.
    register_diligence_checklist_commands(table);
}

}  // namespace qm::diligence_projects
