// The records of the control ledger: request shape, payload hash, replay of a
// stored row and the stored form of an unavailable outcome.
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "agent/run_control/run_control.h"

namespace qm::run_control {

namespace {

// Checks a control request, reduces it to a hash for comparison with its stored ledger row, and
// turns that row back into an outcome. A request is decoded from JSON first, which settles names
// and types, and then passes check_control_input_shape, which settles ranges and the fields each
// action may carry. control_payload_sha256 supplies the hash that control_row_matches_request
// compares with the row. The encode and decode functions for unavailable outcomes are a pair and
// must change together. The functions work on their arguments alone and do no storage access.
constexpr std::string_view kActionTexts[] = {"pause", "cancel", "steer", "follow-up", "resume"};

// The limit is 512 bytes, not characters, and the id is not trimmed, so surrounding spaces remain
// part of it.
bool id_ok(std::string_view s) { return s.size() <= 512 && !core::is_blank(s); }

// The payload hash's JSON text is compact, its strings written as the JSON
// writer writes them.
void write_optional(std::string& out, const std::optional<std::string>& s) {
    // An absent value is written as null and an empty string as "", so the two give different
    // hashes.
    if (s) core::append_json_string(out, *s);
    else out += "null";
}

}  // namespace

std::string_view control_action_text(WorkbenchControlAction action) {
    // The enum value is used as an index, so the order of kActionTexts must follow the order of
    // WorkbenchControlAction. parse_control_action relies on the same order in reverse.
    return kActionTexts[static_cast<size_t>(action)];
}

std::optional<WorkbenchControlAction> parse_control_action(std::string_view text) {
    for (size_t i = 0; i < std::size(kActionTexts); ++i)
        if (kActionTexts[i] == text) return static_cast<WorkbenchControlAction>(i);
    return std::nullopt;
}

// Stops at the first problem and returns its message. Unknown fields are looked for before missing
// ones, so an object with both reports the unknown field. Ranges, blank ids and the fit between
// action and fields are left to check_control_input_shape.
std::expected<WorkbenchControlInput, std::string> decode_control_input(const Json& value) {
    static constexpr std::string_view keys[] = {"workspaceId", "expectedWorkspaceRevision", "sessionId",
                                                "runId",       "runEpoch",                  "requestId",
                                                "taskId",      "action",                    "content"};
    auto expected_list = [] {
        std::string s;
        for (auto k : keys) s += (s.empty() ? "`" : ", `") + std::string(k) + "`";
        return s;
    };
    if (!value.is_object()) return std::unexpected("invalid type: expected struct WorkbenchControlInput");
    for (auto it = value.begin(); it != value.end(); ++it) {
        bool known = false;
        for (auto k : keys) known = known || it.key() == k;
        if (!known) return std::unexpected("unknown field `" + it.key() + "`, expected one of " + expected_list());
    }
    WorkbenchControlInput in;
    auto text = [&](std::string_view key, std::string& out) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end()) return "missing field `" + std::string(key) + "`";
        if (!it->is_string()) return "invalid type: expected a string for `" + std::string(key) + "`";
        out = it->get<std::string>();
        return std::nullopt;
    };
    auto integer = [&](std::string_view key, int64_t& out) -> std::optional<std::string> {
        auto it = value.find(key);
        if (it == value.end()) return "missing field `" + std::string(key) + "`";
        // Unsigned values above INT64_MAX must end in the error branch. The signed branch
        // therefore excludes unsigned ones explicitly, as is_number_integer is true for them too
        // and the conversion would wrap.
        if (it->is_number_unsigned() && it->get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
            out = static_cast<int64_t>(it->get<uint64_t>());
        } else if (it->is_number_integer() && !it->is_number_unsigned()) {
            out = it->get<int64_t>();
        } else {
            return "invalid type: expected i64 for `" + std::string(key) + "`";
        }
        return std::nullopt;
    };
    auto optional_text = [&](std::string_view key, std::optional<std::string>& out) -> std::optional<std::string> {
        auto it = value.find(key);
        // Null counts the same as an absent field, while an empty string is kept as a present
        // value. That difference matters later, when pause and cancel refuse any present content.
        if (it == value.end() || it->is_null()) return std::nullopt;
        if (!it->is_string()) return "invalid type: expected a string for `" + std::string(key) + "`";
        out = it->get<std::string>();
        return std::nullopt;
    };
    if (auto e = text("workspaceId", in.workspace_id)) return std::unexpected(*e);
    if (auto e = integer("expectedWorkspaceRevision", in.expected_workspace_revision)) return std::unexpected(*e);
    if (auto e = text("sessionId", in.session_id)) return std::unexpected(*e);
    if (auto e = text("runId", in.run_id)) return std::unexpected(*e);
    if (auto e = integer("runEpoch", in.run_epoch)) return std::unexpected(*e);
    if (auto e = text("requestId", in.request_id)) return std::unexpected(*e);
    if (auto e = optional_text("taskId", in.task_id)) return std::unexpected(*e);
    std::string action;
    if (auto e = text("action", action)) return std::unexpected(*e);
    auto parsed = parse_control_action(action);
    if (!parsed) {
        return std::unexpected("unknown variant `" + action +
                               "`, expected one of `pause`, `cancel`, `steer`, `follow-up`, `resume`");
    }
    in.action = *parsed;
    if (auto e = optional_text("content", in.content)) return std::unexpected(*e);
    return in;
}

Json control_outcome_to_json(const WorkbenchControlOutcome& outcome) {
    Json j = Json::object();
    if (auto* a = std::get_if<outcome::Accepted>(&outcome)) {
        j["status"] = "accepted";
        j["action"] = control_action_text(a->action);
    } else if (auto* r = std::get_if<outcome::Rejected>(&outcome)) {
        j["status"] = "rejected";
        j["code"] = r->code;
    } else if (auto* u = std::get_if<outcome::Unavailable>(&outcome)) {
        j["status"] = "unavailable";
        j["action"] = control_action_text(u->action);
        j["code"] = u->code;
        // The key is left out when there is no reason, rather than written as null.
        if (u->reason) j["reason"] = *u->reason;
    } else {
        j["status"] = "uncertain";
        // This branch takes what remains of the variant. An alternative added later needs its own
        // branch above, because std::get would throw for it here.
        j["action"] = control_action_text(std::get<outcome::Uncertain>(outcome).action);
        j["code"] = kDispatchUncertain;
    }
    return j;
}

bool check_resume_input(std::string_view request_id, const std::optional<std::string>& task_id) {
    if (!core::is_canonical_uuid(request_id)) return false;
    if (!task_id || !id_ok(*task_id)) return false;
    // The task to resume must have an id other than that of the request itself.
    return *task_id != request_id;
}

// Returns nullopt when the input is acceptable and the same code, kInputRejected, for every
// failure, so the caller cannot tell which rule failed.
std::optional<std::string> check_control_input_shape(const WorkbenchControlInput& in) {
    const auto rejected = std::optional<std::string>(std::string(kInputRejected));
    if (!core::is_canonical_uuid(in.request_id)) return rejected;
    if (!id_ok(in.workspace_id) || !id_ok(in.session_id) || !id_ok(in.run_id)) return rejected;
    if (in.expected_workspace_revision < 1 || in.run_epoch < 1) return rejected;
    switch (in.action) {
        case WorkbenchControlAction::pause:
        case WorkbenchControlAction::cancel:
            // Presence alone is tested, so even an empty content string is refused for these two
            // actions.
            if (in.task_id || in.content) return rejected;
            break;
        case WorkbenchControlAction::resume:
            if (in.content || !in.task_id || !id_ok(*in.task_id)) return rejected;
            if (!check_resume_input(in.request_id, in.task_id)) return rejected;
            break;
        case WorkbenchControlAction::steer:
        case WorkbenchControlAction::follow_up: {
            if (in.task_id || !in.content) return rejected;
            std::string_view c = core::trim(*in.content);
            // Limits apply to the trimmed text. A UTF-8 character takes at most 4 bytes, and 4,096
            // x 4 = 16,384, so the byte limit admits any valid text of permitted length and stops
            // longer input before its characters are counted. For example, 4,096 three-byte
            // characters take 12,288 bytes and pass.
            if (c.empty() || c.size() > 16'384 || core::count_scalars(c) > 4'096) return rejected;
            break;
        }
    }
    return std::nullopt;
}

// Builds the JSON by hand with its keys in alphabetical order and no spaces. Any change to key
// order, spacing or escaping gives a different hash, and rows stored earlier would no longer match
// their requests. The request id is not part of the text, so equal payloads under different
// request ids hash alike.
std::string control_payload_sha256(const WorkbenchControlInput& in) {
    std::string out = "{\"action\":";
    core::append_json_string(out, control_action_text(in.action));
    out += ",\"content\":";
    // Content is trimmed before hashing, so " go " and "go" count as the same payload.
    if (in.content) core::append_json_string(out, core::trim(*in.content));
    else out += "null";
    out += ",\"expectedWorkspaceRevision\":" + std::to_string(in.expected_workspace_revision);
    out += ",\"runEpoch\":" + std::to_string(in.run_epoch);
    out += ",\"runId\":";
    core::append_json_string(out, in.run_id);
    out += ",\"sessionId\":";
    core::append_json_string(out, in.session_id);
    out += ",\"taskId\":";
    write_optional(out, in.task_id);
    out += ",\"workspaceId\":";
    core::append_json_string(out, in.workspace_id);
    out += '}';
    return core::sha256_hex(out);
}

std::string control_content_sha256(const std::optional<std::string>& validated_content) {
    // Absent and empty content give the same hash here, unlike in the payload hash. The text is
    // hashed as given, without trimming, so outer spaces change the result.
    return core::sha256_hex(validated_content ? *validated_content : std::string());
}

// Task id and content are not compared as fields; a difference in them shows up through the
// payload hash. The request id is not compared here either. A row with an empty principal or
// capability snapshot id never matches, whatever the rest holds.
bool control_row_matches_request(const ControlOperationRow& row, const WorkbenchControlInput& in,
                                 std::string_view payload_sha256) {
    return row.workspace_id == in.workspace_id && row.session_id == in.session_id && row.run_id == in.run_id &&
           row.workspace_revision == in.expected_workspace_revision && row.run_epoch == in.run_epoch &&
           row.action == control_action_text(in.action) && row.payload_sha256 == payload_sha256 &&
           !row.principal_id.empty() && !row.capability_snapshot_id.empty();
}

bool is_valid_outcome_reason(std::string_view text) {
    std::string_view t = core::trim(text);
    if (t.empty() || core::count_scalars(t) > 200) return false;
    for (auto step : core::Utf8Scalars(t)) {
        char32_t c = step.scalar;
        // Both slashes are refused, which keeps paths and links out of the reason, and so are the
        // control ranges 0x00-0x1F and 0x7F-0x9F. A line break between two words therefore makes
        // the whole reason invalid.
        if (c == U'/' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
    }
    return true;
}

// The stored form is a small JSON object when there is a valid reason, otherwise the bare code. An
// invalid reason is dropped without an error. Code "timeout" with reason " disk full " is stored
// as {"code":"timeout","reason":"disk full"}.
std::string encode_unavailable_outcome_code(std::string_view code, const std::optional<std::string>& reason) {
    if (reason && is_valid_outcome_reason(*reason)) {
        Json j = Json::object();
        j["code"] = code;
        j["reason"] = std::string(core::trim(*reason));
        // The replace handler substitutes malformed UTF-8; the default handler would throw.
        return j.dump(-1, ' ', false, Json::error_handler_t::replace);
    }
    return std::string(code);
}

namespace {

bool stored_code_ok(std::string_view code) {
    if (code.empty() || code.size() > 64) return false;
    for (char c : code) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-' || c == '.' || c == ':')) {
            return false;
        }
    }
    return true;
}

outcome::Unavailable decode_unavailable(WorkbenchControlAction action, const std::optional<std::string>& stored) {
    if (!stored) return {action, std::string(kC036Unavailable), std::nullopt};
    // With exceptions turned off, text that is not JSON gives a discarded value, which is no
    // object. A bare code such as "timeout" thus falls through to the last return, and so does
    // "42", which parses as a number.
    Json j = Json::parse(*stored, nullptr, false);
    if (j.is_object()) {
        auto code = j.find("code");
        if (code != j.end() && code->is_string() && stored_code_ok(code->get_ref<const std::string&>())) {
            std::optional<std::string> reason;
            auto r = j.find("reason");
            // The reason is checked again on reading. If it fails, it alone is dropped and the
            // code is still returned.
            if (r != j.end() && r->is_string() && is_valid_outcome_reason(r->get_ref<const std::string&>())) {
                reason = std::string(core::trim(r->get_ref<const std::string&>()));
            }
            return {action, code->get<std::string>(), reason};
        }
    }
    return {action, *stored, std::nullopt};
}

}  // namespace

std::expected<WorkbenchControlOutcome, std::string> replay_control_outcome(const ControlOperationRow& row,
                                                                            WorkbenchControlAction action) {
    // A prepared row without an outcome code does not tell whether the action took effect, so it
    // replays as uncertain. If it does carry a code, the states contradict each other and it ends
    // in the internal error below.
    if (row.state == "prepared" && !row.outcome_code) return outcome::Uncertain{action};
    if (row.state == "uncertain") return outcome::Uncertain{action};
    if (row.state == "rejected") {
        // A rejection has to name its code, so a row without one is reported as an internal error
        // instead of an outcome.
        if (!row.outcome_code) return std::unexpected(std::string(kControlInternal));
        return outcome::Rejected{*row.outcome_code};
    }
    if (row.state == "unavailable") return decode_unavailable(action, row.outcome_code);
    // An empty optional compares unequal to "accepted", so an acknowledged row with no code, or
    // another code, also reaches the error below.
    if (row.state == "acknowledged" && row.outcome_code == "accepted") return outcome::Accepted{action};
    return std::unexpected(std::string(kControlInternal));
}

bool run_state_allows_action(WorkbenchControlAction action, std::string_view run_state) {
    switch (action) {
        case WorkbenchControlAction::pause:
        case WorkbenchControlAction::cancel:
        case WorkbenchControlAction::steer: return run_state == "running";
        case WorkbenchControlAction::follow_up: return run_state == "completed";
        case WorkbenchControlAction::resume: return run_state == "paused";
    }
    // Reached just for a value outside the enum, as every listed action returns above. Without a
    // default label, compilers can warn when a new action has no case.
    return false;
}

}  // namespace qm::run_control
