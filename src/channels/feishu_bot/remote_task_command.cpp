/*
 * Converts remote task commands between their struct and JSON forms and checks their values. One
 * table says which members each kind carries, and both encoding and decoding follow it, so the two
 * directions stay in step. Decoding checks only shape, meaning the exact members and their types;
 * lengths, ranges and reference forms are left to validate_remote_task_command, which a caller has
 * to run separately. Encoding checks nothing.
 */
#include "channels/feishu_bot/remote_task_command.h"

#include <array>
#include <limits>
#include <set>

#include "foundation/core/json_number.h"
#include "foundation/core/json.h"
#include "foundation/core/json_text.h"
#include "foundation/core/utf8.h"
#include "channels/feishu_channel/channel_protocol.h"

namespace qm::feishu_bot {

namespace {

// Each row gives the command name, the members for reference, expected revision and text, and
// whether answers follow. An empty name means that the kind has no such member. Rows are found by
// the enum's numeric value, so their order must be that of RemoteTaskKind; a row out of place
// would give a kind another command's name and members.
constexpr std::array<RemoteTaskCommandFields, 15> kFields{{
    {"create_conversation", "workspace_ref", "expected_workspace_revision", "transport_conversation_id", false},
    {"continue_conversation", "conversation_ref", "expected_run_epoch", "message", false},
    {"send_message", "conversation_ref", "expected_run_epoch", "message", false},
    {"run_governed_skill", "conversation_ref", "expected_run_epoch", "skill_name", false},
    {"create_document", "workspace_ref", "expected_workspace_revision", "title", false},
    {"save_document_version", "document_ref", "expected_document_revision", "content", false},
    {"view_document_version", "document_version_ref", "", "", false},
    {"view_final_result", "run_ref", "expected_run_epoch", "", false},
    {"query_run_progress", "run_ref", "expected_run_epoch", "", false},
    {"answer_ask_user", "user_input_request_ref", "expected_request_revision", "", true},
    {"approve_restricted_action", "run_ref", "expected_run_epoch", "action_ref", false},
    {"pause_run", "run_ref", "expected_run_epoch", "", false},
    {"resume_run", "run_ref", "expected_run_epoch", "", false},
    {"steer_run", "run_ref", "expected_run_epoch", "message", false},
    {"cancel_run", "run_ref", "expected_run_epoch", "", false},
}};

// The limit counts bytes, not characters, so text outside ASCII reaches it sooner.
bool not_blank_within(std::string_view s, std::size_t max_bytes) {
    return s.size() <= max_bytes && !core::is_blank(s);
}

void append_string(std::string& out, std::string_view s) { core::append_json_string(out, s); }

// Writes the comma first, so it can only follow a member already written; encoding therefore
// writes `command` by hand.
void append_member(std::string& out, std::string_view name) {
    out += ',';
    append_string(out, name);
    out += ':';
}

using Fail = std::unexpected<std::string>;

std::expected<std::string, std::string> read_text(const core::Json& v, std::string_view name) {
    if (!v.is_string()) return Fail("`" + std::string(name) + "` is not a string");
    return v.get<std::string>();
}

std::expected<std::int64_t, std::string> read_integer(const core::Json& v, std::string_view name) {
    if (const auto n = core::json_int64(v)) return *n;
    return Fail("`" + std::string(name) + "` is not a 64-bit integer");
}

std::expected<RemoteTaskAnswer, std::string> read_answer(const core::Json& v) {
    // Size 2 together with both names leaves no room for a third member, so an unknown one is
    // refused rather than ignored.
    if (!v.is_object() || v.size() != 2 || !v.contains("question_id") || !v.contains("answer"))
        return Fail("an answer must hold exactly `question_id` and `answer`");
    auto q = read_text(v.at("question_id"), "question_id");
    if (!q) return Fail(q.error());
    auto a = read_text(v.at("answer"), "answer");
    if (!a) return Fail(a.error());
    return RemoteTaskAnswer{std::move(*q), std::move(*a)};
}

}  // namespace

// There is no bounds check: the kind must be a real enumerator, not a number cast from outside.
const RemoteTaskCommandFields& remote_task_command_fields(RemoteTaskKind kind) {
    return kFields[static_cast<std::size_t>(kind)];
}

std::string_view task_kind(RemoteTaskKind kind) { return remote_task_command_fields(kind).name; }

// Turns a row's position back into the enum, the reverse of task_kind, and so rests on the same
// row order.
std::optional<RemoteTaskKind> parse_remote_task_kind(std::string_view name) {
    for (std::size_t i = 0; i < kFields.size(); ++i)
        if (kFields[i].name == name) return static_cast<RemoteTaskKind>(i);
    return std::nullopt;
}

// A kind not listed here counts as unbounded, so a new control command has to be added by hand.
bool is_bounded_control(RemoteTaskKind kind) {
    switch (kind) {
        case RemoteTaskKind::QueryRunProgress:
        case RemoteTaskKind::PauseRun:
        case RemoteTaskKind::ResumeRun:
        case RemoteTaskKind::SteerRun:
        case RemoteTaskKind::CancelRun:
        case RemoteTaskKind::ApproveRestrictedAction: return true;
        default: return false;
    }
}

// Shares no kind with is_bounded_control, and some kinds, such as CreateDocument, belong to
// neither.
bool is_run_origin(RemoteTaskKind kind) {
    return kind == RemoteTaskKind::SendMessage || kind == RemoteTaskKind::ContinueConversation ||
           kind == RemoteTaskKind::RunGovernedSkill || kind == RemoteTaskKind::AnswerAskUser;
}

bool is_remote_skill_name(std::string_view name) {
    // The loop below would let an empty name through, so refusing one rests on this test.
    if (!not_blank_within(name, 128)) return false;
    for (unsigned char c : name) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

bool validate_remote_task_command(const RemoteTaskCommand& c) {
    using K = RemoteTaskKind;
    if (!not_blank_within(c.event_id, 256)) return false;
    if (!is_remote_opaque_reference(c.reference)) return false;
    // ViewDocumentVersion is exempt because its table row has no expected member, so decoding
    // never sets the value. For the other kinds revisions and epochs start at 1.
    if (c.kind != K::ViewDocumentVersion && c.expected < 1) return false;
    switch (c.kind) {
        case K::CreateConversation: return not_blank_within(c.text, 512);
        case K::ContinueConversation:
        case K::SendMessage: return not_blank_within(c.text, 16384);
        case K::RunGovernedSkill: return is_remote_skill_name(c.text);
        case K::CreateDocument: return not_blank_within(c.text, 256);
        case K::SaveDocumentVersion: return not_blank_within(c.text, 262144);
        case K::AnswerAskUser:
            // Takes exactly one answer, to question `q1`. The 64-character limit is the tighter
            // one, since 64 characters of UTF-8 fill at most 256 bytes.
            return c.answers.size() == 1 && c.answers[0].question_id == "q1" &&
                   not_blank_within(c.answers[0].answer, 16384) && core::count_scalars(c.answers[0].answer) <= 64;
        case K::ApproveRestrictedAction: return is_remote_opaque_reference(c.text);
        // The two limits meet: 4096 characters of four bytes each are exactly 16384 bytes.
        case K::SteerRun: return not_blank_within(c.text, 16384) && core::count_scalars(c.text) <= 4096;
        // The kinds that land here have no text member in the table, so nothing is left to check.
        default: return true;
    }
}

// Members come out in a fixed order. A PauseRun with event `e1`, reference `r1` and epoch 3 gives
// {"command":"pause_run","event_id":"e1","run_ref":"r1","expected_run_epoch":3}. Fields the kind
// doesn't carry are dropped silently, even when set.
std::string encode_remote_task_command(const RemoteTaskCommand& c) {
    const auto& f = remote_task_command_fields(c.kind);
    std::string out = "{\"command\":";
    append_string(out, f.name);
    append_member(out, "event_id");
    append_string(out, c.event_id);
    append_member(out, f.reference);
    append_string(out, c.reference);
    if (!f.expected.empty()) {
        append_member(out, f.expected);
        out += std::to_string(c.expected);
    }
    if (!f.text.empty()) {
        append_member(out, f.text);
        append_string(out, c.text);
    }
    if (f.answers) {
        append_member(out, "answers");
        out += '[';
        for (std::size_t i = 0; i < c.answers.size(); ++i) {
            if (i) out += ',';
            out += "{\"question_id\":";
            append_string(out, c.answers[i].question_id);
            out += ",\"answer\":";
            append_string(out, c.answers[i].answer);
            out += '}';
        }
        out += ']';
    }
    out += '}';
    return out;
}

std::expected<RemoteTaskCommand, std::string> decode_remote_task_command(std::string_view json) {
    core::JsonReadOptions options;
    // Without this, a command naming a member twice would leave it to the parser which value
    // counts.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    auto parsed = core::parse_json(json, options);
    if (!parsed) return Fail(parsed.error().text());
    const core::Json& v = *parsed;
    if (!v.is_object()) return Fail("a command must be a JSON object");
    auto name = v.find("command");
    if (name == v.end() || !name->is_string()) return Fail("missing `command`");
    const auto kind = parse_remote_task_kind(name->get<std::string>());
    if (!kind) return Fail("unknown command");
    const auto& f = remote_task_command_fields(*kind);

    // Every allowed member is also required. For `pause_run`, adding `message` fails as unknown,
    // and leaving out `expected_run_epoch` fails as missing. The views point into the static table
    // or literals, so they stay valid.
    std::set<std::string_view> allowed{"command", "event_id", f.reference};
    if (!f.expected.empty()) allowed.insert(f.expected);
    if (!f.text.empty()) allowed.insert(f.text);
    if (f.answers) allowed.insert("answers");
    for (const auto& [key, _] : v.items())
        if (!allowed.contains(key)) return Fail("unknown member `" + key + "`");
    // Once this loop passes, the v.at() lookups below can't miss a key.
    for (std::string_view key : allowed)
        if (!v.contains(key)) return Fail("missing member `" + std::string(key) + "`");

    RemoteTaskCommand c;
    c.kind = *kind;
    auto event_id = read_text(v.at("event_id"), "event_id");
    if (!event_id) return Fail(event_id.error());
    c.event_id = std::move(*event_id);
    auto reference = read_text(v.at(std::string(f.reference)), f.reference);
    if (!reference) return Fail(reference.error());
    c.reference = std::move(*reference);
    if (!f.expected.empty()) {
        auto expected = read_integer(v.at(std::string(f.expected)), f.expected);
        if (!expected) return Fail(expected.error());
        c.expected = *expected;
    }
    if (!f.text.empty()) {
        auto text = read_text(v.at(std::string(f.text)), f.text);
        if (!text) return Fail(text.error());
        c.text = std::move(*text);
    }
    if (f.answers) {
        const auto& list = v.at("answers");
        if (!list.is_array()) return Fail("`answers` is not an array");
        // Any number of answers is decoded, even none; the rule of exactly one belongs to
        // validation.
        for (const auto& element : list) {
            auto answer = read_answer(element);
            if (!answer) return Fail(answer.error());
            c.answers.push_back(std::move(*answer));
        }
    }
    return c;
}

}  // namespace qm::feishu_bot
