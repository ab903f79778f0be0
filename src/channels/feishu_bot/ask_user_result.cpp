/*
 * Checks remote ask-user results and turns them into JSON text and back. A table of shapes gives
 * each kind its tag and its member names in order; the encoder walks that list to write and the
 * parser walks it to read, so both agree on the format. They share one validation, which the
 * encoder runs before writing and the parser runs after the members are read. Refusals carry
 * InvalidInput with an empty text, and the size limit holds in both directions.
 */
#include "channels/feishu_bot/ask_user_result.h"

#include <limits>
#include <set>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_number.h"
#include "foundation/core/time.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using Kind = RemoteAskUserTaskResult::Kind;
using core::Json;

constexpr std::size_t kLimitBytes = 4096;

std::unexpected<RemoteBridgeError> invalid() { return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}}); }

struct Shape {
    Kind kind;
    std::string_view tag;
    std::vector<std::string_view> members;  // in written order, after the tag
};
// The table is the single source for tags and member order. The accepted kind writes new_run_ref
// and new_run_epoch, but both names map to the struct's run_ref and run_epoch.
const std::vector<Shape>& shapes() {
    static const std::vector<Shape> all{
        {Kind::WaitingUserInput, "waiting_user_input",
         {"user_input_request_ref", "request_revision", "deadline_at", "run_ref", "run_epoch"}},
        {Kind::DesktopActionRequired, "desktop_action_required", {"code"}},
        {Kind::AnswerAccepted, "answer_accepted", {"user_input_request_ref", "new_run_ref", "new_run_epoch"}},
        {Kind::AnswerFailed, "answer_failed", {"user_input_request_ref", "code", "retryable"}},
        {Kind::TimedOut, "timed_out", {"user_input_request_ref", "code"}},
    };
    return all;
}
const Shape& shape_of(Kind kind) {
    for (const auto& s : shapes())
        if (s.kind == kind) return s;
    // Reached only for a value outside the enum. The encoder validates first, and validation
    // refuses such a value, so this fallback never decides what is written.
    return shapes().front();
}

// Looks only at the ending: a Z, or six characters shaped like +08:00. In "2026-01-02T08:00:00"
// the sixth character from the end is a colon, so a time without an offset is refused.
bool has_offset(std::string_view text) {
    if (text.empty()) return false;
    if (text.back() == 'Z' || text.back() == 'z') return true;
    return text.size() >= 6 && (text[text.size() - 6] == '+' || text[text.size() - 6] == '-') &&
           text[text.size() - 3] == ':';
}

constexpr std::string_view kFailedCodes[] = {"request_expired",          "request_changed",
                                             "invalid_fixed_option",     "answer_dispatch_unavailable",
                                             "answer_dispatch_uncertain", "scope_rejected"};

}  // namespace

// Checks only the fields the kind uses. A stray value in another field passes here and is dropped
// by the encoder, so such a result would not compare equal after a round trip.
BindingResult<void> validate_remote_ask_user_task_result(const RemoteAskUserTaskResult& r) {
    const auto ref_ok = [](const std::string& ref) { return is_remote_opaque_reference(ref); };
    switch (r.kind) {
        case Kind::WaitingUserInput:
            // Both time checks are needed: has_offset ignores everything before the ending, and
            // the parse covers the rest of the text.
            if (!ref_ok(r.user_input_request_ref) || r.request_revision < 1 || !has_offset(r.deadline_at) ||
                !core::parse_rfc3339(r.deadline_at) || !ref_ok(r.run_ref) || r.run_epoch < 1)
                return invalid();
            return {};
        case Kind::DesktopActionRequired:
            if (r.code != "desktop_action_required") return invalid();
            return {};
        case Kind::AnswerAccepted:
            if (!ref_ok(r.user_input_request_ref) || !ref_ok(r.run_ref) || r.run_epoch < 1) return invalid();
            return {};
        case Kind::AnswerFailed: {
            if (!ref_ok(r.user_input_request_ref)) return invalid();
            bool known = false;
            for (auto code : kFailedCodes) known = known || r.code == code;
            // The code fixes the flag: answer_dispatch_unavailable must be retryable and the other
            // five must not be. request_changed with retryable set to true is therefore refused.
            if (!known || r.retryable != (r.code == "answer_dispatch_unavailable")) return invalid();
            return {};
        }
        case Kind::TimedOut:
            if (!ref_ok(r.user_input_request_ref) || r.code != "request_timed_out") return invalid();
            return {};
    }
    return invalid();
}

BindingResult<std::string> encode_remote_ask_user_task_result(const RemoteAskUserTaskResult& r) {
    if (auto valid = validate_remote_ask_user_task_result(r); !valid) return std::unexpected(valid.error());
    const Shape& shape = shape_of(r.kind);
    Json out = Json::object();
    out["result"] = shape.tag;
    // A name added to the table but not to this chain would be left out of the text without an
    // error.
    for (const auto name : shape.members) {
        const std::string key(name);
        if (name == "user_input_request_ref") out[key] = r.user_input_request_ref;
        else if (name == "request_revision") out[key] = r.request_revision;
        else if (name == "deadline_at") out[key] = r.deadline_at;
        else if (name == "run_ref" || name == "new_run_ref") out[key] = r.run_ref;
        else if (name == "run_epoch" || name == "new_run_epoch") out[key] = r.run_epoch;
        else if (name == "code") out[key] = r.code;
        else if (name == "retryable") out[key] = r.retryable;
    }
    std::string text = core::to_json_text(out);
    if (text.size() > kLimitBytes) return invalid();
    return text;
}

BindingResult<RemoteAskUserTaskResult> parse_remote_ask_user_task_result(std::string_view text) {
    if (text.size() > kLimitBytes) return invalid();
    auto json = core::parse_json(text);
    if (!json || !json->is_object()) return invalid();
    const auto tag = json->find("result");
    if (tag == json->end() || !tag->is_string()) return invalid();
    const Shape* shape = nullptr;
    for (const auto& s : shapes())
        if (s.tag == tag->get_ref<const std::string&>()) shape = &s;
    // The count includes the tag, so timed_out with its two members needs exactly three. Together
    // with the lookup of each listed name below, this leaves no room for an unknown member.
    if (!shape || json->size() != shape->members.size() + 1) return invalid();
    RemoteAskUserTaskResult r;
    r.kind = shape->kind;
    for (const auto name : shape->members) {
        const auto it = json->find(std::string(name));
        if (it == json->end()) return invalid();
        const Json& v = *it;
        const auto text_of = [&](std::string& into) {
            if (!v.is_string()) return false;
            into = v.get<std::string>();
            return true;
        };
        const auto integer_of = [&](std::int64_t& into) {
            const auto n = core::json_int64(v);
            if (!n) return false;
            into = *n;
            return true;
        };
        bool ok = false;
        // A listed name with no branch here leaves ok false, so a new member has to be added to
        // this chain as well as to the encoder's.
        if (name == "user_input_request_ref") ok = text_of(r.user_input_request_ref);
        else if (name == "request_revision") ok = integer_of(r.request_revision);
        else if (name == "deadline_at") ok = text_of(r.deadline_at);
        else if (name == "run_ref" || name == "new_run_ref") ok = text_of(r.run_ref);
        else if (name == "run_epoch" || name == "new_run_epoch") ok = integer_of(r.run_epoch);
        else if (name == "code") ok = text_of(r.code);
        else if (name == "retryable") ok = v.is_boolean() && ((r.retryable = v.get<bool>()), true);
        if (!ok) return invalid();
    }
    // Types are right by now, but ranges, codes and reference forms are not yet checked; a
    // request_revision of 0 gets this far and fails here.
    if (auto valid = validate_remote_ask_user_task_result(r); !valid) return std::unexpected(valid.error());
    return r;
}

}  // namespace qm::feishu_bot
