/*
 * Turns a four-way result variant into compact JSON text and back, with one validator shared by
 * both directions. The writer validates first, then builds the object and measures the text; the
 * reader measures the text first, then parses it, picks the alternative from the tag, fills it
 * with type checks only and hands it to the validator. Refusals made here all carry the same
 * InvalidInput kind, so a caller cannot tell from the error which rule was broken.
 */
#include "channels/feishu_bot/control_result.h"

#include <algorithm>
#include <initializer_list>
#include <limits>

#include "foundation/core/json.h"
#include "foundation/core/json_number.h"
#include "foundation/core/time.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;
using core::Json;

// Counts bytes of JSON text, not characters. The writer can apply it only after the text is built,
// the reader before parsing starts.
constexpr std::size_t kLimitBytes = 4096;

std::unexpected<RemoteBridgeError> invalid() { return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}}); }

bool one_of(std::string_view v, std::initializer_list<std::string_view> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// An absent code passes, but a present one needs 1 to 128 bytes of a-z, 0-9 or underscore:
// "remote_run_cancelled" passes, while "Bad", "a-b" and an empty string fail.
bool code_ok(const std::optional<std::string>& code) {
    if (!code) return true;
    return !code->empty() && code->size() <= 128 && std::all_of(code->begin(), code->end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// The phase a run's state implies; empty for an unknown state.
std::string_view implied_phase(std::string_view state, bool waiting) {
    if (state == "accepted") return "queued";
    // The waiting flag matters in this state alone; a paused run that is also waiting still has
    // the phase "paused".
    if (state == "running") return waiting ? "waiting_for_user" : "running";
    if (state == "paused") return "paused";
    if (one_of(state, {"completed", "failed", "cancelled"})) return "terminal";
    // No known state maps to an empty view, so the validator can use emptiness as the sign of an
    // unknown state.
    return {};
}

// An absent value becomes an explicit null, so a written object of a given kind has the same set
// of keys whatever its values.
Json opt(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// The members of one stored object, read by their kinds.
class Members {
public:
    // Keeps a reference to the object and no copy, so the parsed JSON must outlive this reader.
    explicit Members(const Json& object) : object_(object) {}
    // A missing key and a wrong type both give false, and `into` then keeps its old value.
    bool text(const char* key, std::string& into) const {
        const auto it = object_.find(key);
        if (it == object_.end() || !it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    }
    // A missing key and an explicit null both count as success and leave `into` as it was; only a
    // present value of another type fails. This lets the nulls of the writer and the shorter texts
    // without those keys read to the same result.
    bool optional_text(const char* key, std::optional<std::string>& into) const {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        into = it->get<std::string>();
        return true;
    }
    bool integer(const char* key, std::int64_t& into) const {
        const auto it = object_.find(key);
        if (it == object_.end()) return false;
        return integer_value(*it, into);
    }
    bool optional_integer(const char* key, std::optional<std::int64_t>& into) const {
        const auto it = object_.find(key);
        if (it == object_.end() || it->is_null()) return true;
        std::int64_t n = 0;
        if (!integer_value(*it, n)) return false;
        into = n;
        return true;
    }
    bool boolean(const char* key, bool& into) const {
        const auto it = object_.find(key);
        if (it == object_.end() || !it->is_boolean()) return false;
        into = it->get<bool>();
        return true;
    }
    // Every member is the tag or one of `fields`.
    bool only(std::initializer_list<std::string_view> fields) const {
        // Looks for unexpected names only. Missing required keys are caught by the text, integer
        // and boolean reads, so a caller needs both checks.
        for (auto it = object_.begin(); it != object_.end(); ++it)
            if (it.key() != "result" && !one_of(it.key(), fields)) return false;
        return true;
    }

private:
    static bool integer_value(const Json& v, std::int64_t& into) {
        const auto n = core::json_int64(v);
        if (!n) return false;
        into = *n;
        return true;
    }
    const Json& object_;
};

}  // namespace

// Tries the alternatives in turn and takes the last one with a plain std::get, which throws for an
// alternative not tested before it. A new kind in the variant therefore needs its own branch here,
// and likewise in the writer and the reader.
BindingResult<void> validate_remote_control_task_result(const RemoteControlTaskResult& result) {
    if (const auto* r = std::get_if<RunProgressResult>(&result)) {
        if (!is_remote_opaque_reference(r->run_ref) || r->run_epoch < 1) return invalid();
        const auto phase = implied_phase(r->state, r->waiting_for_user);
        // The phase is stored although state and flag determine it, so the three must agree:
        // "running" with the flag set demands "waiting_for_user", and "running" as phase is
        // refused. The empty test comes first because an unknown state with an empty phase would
        // otherwise compare equal.
        if (phase.empty() || r->phase != phase) return invalid();
        // Only the format is checked. The presence of an end time is not tied to the state, so a
        // completed run without one is accepted.
        if (r->terminal_at && !core::parse_rfc3339(*r->terminal_at)) return invalid();
        if (!code_ok(r->code)) return invalid();
        return {};
    }
    if (const auto* r = std::get_if<ControlResult>(&result)) {
        if (!one_of(r->action, {"pause", "resume", "steer", "cancel"}) ||
            !one_of(r->status, {"accepted", "rejected", "unavailable", "uncertain"}) || !code_ok(r->code))
            return invalid();
        // Reference and epoch of the new run come together or not at all. The next line relies on
        // this when it dereferences the epoch after testing only the reference.
        if (r->new_run_ref.has_value() != r->new_run_epoch.has_value()) return invalid();
        if (r->new_run_ref && (!is_remote_opaque_reference(*r->new_run_ref) || *r->new_run_epoch < 1)) return invalid();
        return {};
    }
    if (const auto* r = std::get_if<RestrictedActionApprovedResult>(&result)) {
        // This kind can only say yes: `approved` false is refused, and since false is the default,
        // the field must be set explicitly.
        if (!is_remote_opaque_reference(r->action_ref) || !r->approved) return invalid();
        return {};
    }
    const auto& r = std::get<RestrictedActionPendingResult>(result);
    if (!is_remote_opaque_reference(r.action_ref) || !is_remote_opaque_reference(r.run_ref) || r.run_epoch < 1)
        return invalid();
    return {};
}

BindingResult<std::string> serialize_remote_control_task_result(const RemoteControlTaskResult& result) {
    // Checked before anything is built, so a result that the reader would refuse by these rules
    // never becomes stored text.
    if (auto valid = validate_remote_control_task_result(result); !valid) return std::unexpected(valid.error());
    // The order of the assignments below is the order of the members in the text, which the tests
    // compare as a whole; moving a line changes the stored form.
    Json out = Json::object();
    if (const auto* r = std::get_if<RunProgressResult>(&result)) {
        out["result"] = "run_progress";
        out["run_ref"] = r->run_ref;
        out["run_epoch"] = r->run_epoch;
        out["state"] = r->state;
        out["phase"] = r->phase;
        out["waiting_for_user"] = r->waiting_for_user;
        out["terminal_at"] = opt(r->terminal_at);
        out["code"] = opt(r->code);
    } else if (const auto* r = std::get_if<ControlResult>(&result)) {
        out["result"] = "control";
        out["action"] = r->action;
        out["status"] = r->status;
        out["code"] = opt(r->code);
        out["new_run_ref"] = opt(r->new_run_ref);
        out["new_run_epoch"] = r->new_run_epoch ? Json(*r->new_run_epoch) : Json(nullptr);
    } else if (const auto* r = std::get_if<RestrictedActionApprovedResult>(&result)) {
        out["result"] = "restricted_action_approved";
        out["action_ref"] = r->action_ref;
        out["approved"] = r->approved;
    } else {
        const auto& p = std::get<RestrictedActionPendingResult>(result);
        out["result"] = "restricted_action_pending";
        out["action_ref"] = p.action_ref;
        out["run_ref"] = p.run_ref;
        out["run_epoch"] = p.run_epoch;
    }
    std::string text = core::to_json_text(out);
    if (text.size() > kLimitBytes) return invalid();
    return text;
}

BindingResult<RemoteControlTaskResult> parse_remote_control_task_result(std::string_view text) {
    // A text of exactly 4096 bytes goes on to the parser, one of 4097 does not.
    if (text.size() > kLimitBytes) return invalid();
    core::JsonReadOptions options;
    // With a repeated key, such as "run_epoch" given as 1 and then as 2, the result would depend
    // on which one the parser kept, so the whole text is refused.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto json = core::parse_json(text, options);
    if (!json || !json->is_object()) return invalid();
    const auto tag = json->find("result");
    if (tag == json->end() || !tag->is_string()) return invalid();
    // Refers to the string inside `json`, which is not changed while the kind is compared.
    const std::string& kind = tag->get_ref<const std::string&>();
    const Members m(*json);
    // Starts as an empty RunProgressResult, the first alternative; each branch below either
    // replaces it or returns an error.
    RemoteControlTaskResult result;
    if (kind == "run_progress") {
        RunProgressResult r;
        // The chain stops at the first failure, and the partly filled local is dropped, so no
        // half-read result gets out.
        if (!m.only({"run_ref", "run_epoch", "state", "phase", "waiting_for_user", "terminal_at", "code"}) ||
            !m.text("run_ref", r.run_ref) || !m.integer("run_epoch", r.run_epoch) || !m.text("state", r.state) ||
            !m.text("phase", r.phase) || !m.boolean("waiting_for_user", r.waiting_for_user) ||
            !m.optional_text("terminal_at", r.terminal_at) || !m.optional_text("code", r.code))
            return invalid();
        result = std::move(r);
    } else if (kind == "control") {
        ControlResult r;
        // The two new-run members are read independently here; that they belong together is left
        // to the validator.
        if (!m.only({"action", "status", "code", "new_run_ref", "new_run_epoch"}) || !m.text("action", r.action) ||
            !m.text("status", r.status) || !m.optional_text("code", r.code) ||
            !m.optional_text("new_run_ref", r.new_run_ref) || !m.optional_integer("new_run_epoch", r.new_run_epoch))
            return invalid();
        result = std::move(r);
    } else if (kind == "restricted_action_approved") {
        RestrictedActionApprovedResult r;
        if (!m.only({"action_ref", "approved"}) || !m.text("action_ref", r.action_ref) ||
            !m.boolean("approved", r.approved))
            return invalid();
        result = std::move(r);
    } else if (kind == "restricted_action_pending") {
        RestrictedActionPendingResult r;
        if (!m.only({"action_ref", "run_ref", "run_epoch"}) || !m.text("action_ref", r.action_ref) ||
            !m.text("run_ref", r.run_ref) || !m.integer("run_epoch", r.run_epoch))
            return invalid();
        result = std::move(r);
    } else {
        return invalid();
    }
    // Up to here only names and types were checked. Ranges, allowed words and rules between fields
    // are settled now, by the same function the writer uses.
    if (auto valid = validate_remote_control_task_result(result); !valid) return std::unexpected(valid.error());
    return result;
}

// The code is not checked here: one that breaks the rules, an empty one included, surfaces only
// when the result is validated or written. Both new-run fields stay absent, which satisfies the
// pairing rule.
RemoteControlTaskResult resume_outcome_uncertain(std::string code) {
    return ControlResult{"resume", "uncertain", std::move(code), std::nullopt, std::nullopt};
}

}  // namespace qm::feishu_bot
