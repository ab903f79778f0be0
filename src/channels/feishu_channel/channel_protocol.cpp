/*
 * Translates between the lines of JSON exchanged with the sidecar and typed events and commands,
 * and reduces the sidecar's stderr to log lines. An incoming line is parsed to one object, its
 * "type" picks the branch, and a Fields reader takes each key and then refuses leftovers. The
 * readers throw Malformed, which the public functions catch and turn into an error text or an
 * empty optional. Parsing a card value proves its shape only; callers must ask
 * card_action_value_acceptable about the values. Writers use the same key names as the readers, so
 * a change to one side needs the other.
 */
#include "channels/feishu_channel/channel_protocol.h"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

#include "foundation/core/json_number.h"
#include "foundation/core/utf8.h"

namespace qm::feishu_bot {

using core::Json;

// The length is in bytes and includes the prefix, so at most 252 characters follow "rbr_". Only
// ASCII letters, digits and underscores pass; a hyphen or any UTF-8 multibyte character refuses
// the whole text.
bool is_remote_opaque_reference(std::string_view text) {
    if (text.size() < 4 || text.size() > 256 || !text.starts_with("rbr_")) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        if (!ok) return false;
    }
    return true;
}

namespace {

// Accepts lower-case ASCII letters and underscores, and digits when asked. all_of is true for an
// empty range, so callers must test for empty text themselves.
bool only(std::string_view s, bool digits) {
    return std::all_of(s.begin(), s.end(), [&](char c) {
        return (c >= 'a' && c <= 'z') || c == '_' || (digits && c >= '0' && c <= '9');
    });
}

// True when the whole text is one decimal number that fits 64 bits. Overflow shows in ec, and
// trailing characters, as in "12a", leave p short of the end.
bool decimal_i64(std::string_view s) {
    if (s.empty()) return false;
    std::int64_t v = 0;
    const char* begin = s.data();
    // from_chars takes a leading minus but no plus, so the plus is skipped by hand. A digit must
    // follow it, or "+-5" would slip through as -5.
    if (*begin == '+') {
        ++begin;
        if (begin == s.data() + s.size() || *begin < '0' || *begin > '9') return false;
    }
    auto [p, ec] = std::from_chars(begin, s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size() && begin != p;
}

// Thrown by the readers below and caught by the public parse functions; the text becomes their
// error message.
struct Malformed {
    std::string why;
};

// Reads the fields of one object strictly: every key must be taken by a
// reader call, a required value must be present, non-null and of its type.
class Fields {
public:
    explicit Fields(const Json& object) : object_(object) {}

    // Marks the key as read even when it is absent, which is harmless because finish() walks only
    // the keys the object has. A null pointer means absent; a JSON null comes back as a valid
    // pointer, so callers can tell the two apart.
    const Json* raw(std::string_view key) {
        used_.insert(std::string(key));
        auto it = object_.find(std::string(key));
        return it == object_.end() ? nullptr : &*it;
    }
    // An explicit null is reported as a missing field, just like an absent key.
    const Json& required(std::string_view key) {
        const Json* v = raw(key);
        if (!v || v->is_null()) throw Malformed{"missing field `" + std::string(key) + "`"};
        return *v;
    }
    std::string str(std::string_view key) {
        const Json& v = required(key);
        if (!v.is_string()) throw Malformed{"`" + std::string(key) + "` is not a string"};
        return v.get<std::string>();
    }
    // Absent and null both give nullopt, but a value of the wrong type is still an error and is
    // not treated as absent.
    std::optional<std::string> opt_str(std::string_view key) {
        const Json* v = raw(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_string()) throw Malformed{"`" + std::string(key) + "` is not a string"};
        return v->get<std::string>();
    }
    // Static and given the value itself, so that the required and the optional reader share one
    // conversion and one message.
    static std::int64_t as_int(const Json& v, std::string_view key) {
        if (const auto n = core::json_int64(v)) return *n;
        throw Malformed{"`" + std::string(key) + "` is not a 64-bit integer"};
    }
    std::int64_t integer(std::string_view key) { return as_int(required(key), key); }
    std::optional<std::int64_t> opt_integer(std::string_view key) {
        const Json* v = raw(key);
        if (!v || v->is_null()) return std::nullopt;
        return as_int(*v, key);
    }
    bool boolean(std::string_view key) {
        const Json& v = required(key);
        if (!v.is_boolean()) throw Malformed{"`" + std::string(key) + "` is not a boolean"};
        return v.get<bool>();
    }
    std::optional<bool> opt_boolean(std::string_view key) {
        const Json* v = raw(key);
        if (!v || v->is_null()) return std::nullopt;
        if (!v->is_boolean()) throw Malformed{"`" + std::string(key) + "` is not a boolean"};
        return v->get<bool>();
    }
    // Static so that a value already fetched with raw() can be read as a list, as
    // "recommendedMissing" needs. One non-string item refuses the whole list.
    static std::vector<std::string> as_list(const Json& v, std::string_view key) {
        if (!v.is_array()) throw Malformed{"`" + std::string(key) + "` is not a list"};
        std::vector<std::string> out;
        for (const auto& item : v) {
            if (!item.is_string()) throw Malformed{"`" + std::string(key) + "` holds a non-string"};
            out.push_back(item.get<std::string>());
        }
        return out;
    }
    std::vector<std::string> list(std::string_view key) { return as_list(required(key), key); }
    // Returns a reference into the source object; copy the value if it has to outlive the parsed
    // line.
    const Json& object(std::string_view key) {
        const Json& v = required(key);
        if (!v.is_object()) throw Malformed{"`" + std::string(key) + "` is not an object"};
        return v;
    }
    // Every key of the object was read.
    void finish() const {
        // Unknown keys come to light only here, so a branch that returns without calling finish()
        // accepts them silently.
        for (auto it = object_.begin(); it != object_.end(); ++it) {
            if (!used_.contains(it.key())) throw Malformed{"unknown field `" + it.key() + "`"};
        }
    }

private:
    // Held by reference: the object must outlive the reader.
    const Json& object_;
    std::set<std::string, std::less<>> used_;
};

// The schema picks the alternative before any other key is read, and the nested object gets its
// own reader, so unknown keys inside a card value are refused too. Only types are checked: a
// revision of 0 or another decision than "approve" parses here and is turned down later by
// card_action_value_acceptable.
CardActionValue read_card_action_value(const Json& value) {
    // read_event has already made sure of an object, but card_action_value_from_json passes in
    // whatever JSON it was given.
    if (!value.is_object()) throw Malformed{"card value is not an object"};
    Fields f(value);
    const std::string schema = f.str("schema");
    if (schema == kAskUserSchema) {
        AskUserValue v;
        v.user_input_request_ref = f.str("userInputRequestRef");
        v.expected_request_revision = f.integer("expectedRequestRevision");
        v.question_id = f.str("questionId");
        v.answer = f.str("answer");
        f.finish();
        return v;
    }
    if (schema == kRestrictedApprovalSchema) {
        ApproveRestrictedActionValue v;
        v.action_ref = f.str("actionRef");
        v.run_ref = f.str("runRef");
        v.expected_run_epoch = f.integer("expectedRunEpoch");
        v.decision = f.str("decision");
        f.finish();
        return v;
    }
    throw Malformed{"unknown card schema"};
}

core::JsonReadOptions strict_options() {
    core::JsonReadOptions options;
    // A repeated key is an error, so no line can carry two values for one field and have one of
    // them picked silently.
    options.duplicate_keys = core::DuplicateKeys::Refuse;
    options.max_depth = 127;
    return options;
}

std::expected<Json, std::string> parse_object_line(std::string_view line) {
    // Trimming lets a line be passed in with its line ending still on it.
    auto parsed = core::parse_json(core::trim_unicode_whitespace(line), strict_options());
    if (!parsed) return std::unexpected(parsed.error().text());
    if (!parsed->is_object()) return std::unexpected("not an object");
    return std::move(*parsed);
}

SidecarEvent read_event(const Json& object) {
    const auto type_it = object.find("type");
    if (type_it == object.end() || !type_it->is_string()) throw Malformed{"no type"};
    const std::string type = type_it->get<std::string>();
    Fields f(object);
    // "type" was looked up directly on the object, so it is marked as read here; otherwise
    // finish() would report it as unknown.
    f.raw("type");
    if (type == "started") return event::Started{};  // further keys are ignored here only
    SidecarEvent out;
    if (type == "ready") {
        event::Ready e;
        const auto version = f.integer("protocolVersion");
        // Checked before the narrowing cast, where 4294967296 would turn into 0.
        if (version < 0 || version > std::int64_t(std::numeric_limits<std::uint32_t>::max()))
            throw Malformed{"protocolVersion out of range"};
        e.protocol_version = std::uint32_t(version);
        e.capabilities = f.list("capabilities");
        out = std::move(e);
    } else if (type == "stopped") {
        out = event::Stopped{f.str("reason")};
    } else if (type == "error") {
        event::Error e;
        // Only the code is required; the other fields are optional, so an error that belongs to no
        // request still parses.
        e.code = f.str("code");
        e.request_id = f.opt_str("requestId");
        e.command_type = f.opt_str("commandType");
        e.http_status = f.opt_integer("httpStatus");
        e.feishu_code = f.opt_integer("feishuCode");
        e.definitive = f.opt_boolean("definitive");
        out = std::move(e);
    } else if (type == "registrationQr") {
        event::RegistrationQr e;
        e.request_id = f.str("requestId");
        e.url = f.str("url");
        e.expires_in = f.integer("expiresIn");
        out = std::move(e);
    } else if (type == "registrationStatus") {
        event::RegistrationStatus e;
        e.request_id = f.str("requestId");
        e.status = f.str("status");
        e.interval = f.opt_integer("interval");
        out = std::move(e);
    } else if (type == "registrationFailed") {
        event::RegistrationFailed e;
        e.request_id = f.str("requestId");
        e.code = f.str("code");
        out = std::move(e);
    } else if (type == "registrationComplete") {
        event::RegistrationComplete e;
        e.request_id = f.str("requestId");
        e.app_id = f.str("appId");
        e.app_secret = f.str("appSecret");
        out = std::move(e);
    } else if (type == "verification") {
        event::Verification e;
        e.complete = f.boolean("complete");
        e.missing = f.list("missing");
        e.remediation = f.str("remediation");
        // May be absent (an empty list) but never null.
        if (const Json* rec = f.raw("recommendedMissing")) e.recommended_missing = Fields::as_list(*rec, "recommendedMissing");
        out = std::move(e);
    } else if (type == "deliveryReceipt") {
        event::DeliveryReceipt e;
        // Both ids are optional, so a receipt that names neither is valid at this level.
        e.request_id = f.opt_str("requestId");
        e.message_id = f.opt_str("messageId");
        out = std::move(e);
    } else if (type == "message") {
        event::Message e;
        e.event_id = f.str("eventId");
        e.message_id = f.str("messageId");
        e.occurred_at = f.str("occurredAt");
        e.msg_type = f.str("msgType");
        e.chat_type = f.str("chatType");
        e.receive_id = f.str("receiveId");
        e.sender_open_id = f.str("senderOpenId");
        e.tenant_key = f.str("tenantKey");
        e.text = f.str("text");
        out = std::move(e);
    } else if (type == "cardAction") {
        event::CardAction e;
        e.event_id = f.str("eventId");
        e.message_id = f.str("messageId");
        e.chat_type = f.str("chatType");
        e.receive_id = f.str("receiveId");
        e.sender_open_id = f.str("senderOpenId");
        e.tenant_key = f.str("tenantKey");
        e.action_value = read_card_action_value(f.object("actionValue"));
        out = std::move(e);
    } else {
        throw Malformed{"unknown type"};
    }
    // Every branch that fills out ends here, so a new event type gets the unknown-key check
    // without doing anything for it.
    f.finish();
    return out;
}

// An empty optional leaves the key out and does not write null. The reader treats both alike, so
// the value survives a round trip.
void put_opt(Json& o, const char* key, const std::optional<std::string>& v) {
    if (v) o[key] = *v;
}
void put_opt(Json& o, const char* key, const std::optional<std::int64_t>& v) {
    if (v) o[key] = *v;
}

Json strings(const std::vector<std::string>& list) {
    Json a = Json::array();
    for (const auto& s : list) a.push_back(s);
    return a;
}

// The inverse of read_event. The final else reads the fields of a card action, so an event type
// added to the variant needs its own branch before it.
Json event_json(const SidecarEvent& ev) {
    Json o = Json::object();
    std::visit(
        [&](const auto& e) {
            using T = std::decay_t<decltype(e)>;
            if constexpr (std::is_same_v<T, event::Ready>) {
                o = {{"type", "ready"}, {"protocolVersion", e.protocol_version}, {"capabilities", strings(e.capabilities)}};
            } else if constexpr (std::is_same_v<T, event::Started>) {
                // read_event drops the extra keys of a "started" line, so they do not reappear
                // when the event is written again.
                o = {{"type", "started"}};
            } else if constexpr (std::is_same_v<T, event::Stopped>) {
                o = {{"type", "stopped"}, {"reason", e.reason}};
            } else if constexpr (std::is_same_v<T, event::Error>) {
                o = {{"type", "error"}, {"code", e.code}};
                put_opt(o, "requestId", e.request_id);
                put_opt(o, "commandType", e.command_type);
                put_opt(o, "httpStatus", e.http_status);
                put_opt(o, "feishuCode", e.feishu_code);
                if (e.definitive) o["definitive"] = *e.definitive;
            } else if constexpr (std::is_same_v<T, event::RegistrationQr>) {
                o = {{"type", "registrationQr"}, {"requestId", e.request_id}, {"url", e.url}, {"expiresIn", e.expires_in}};
            } else if constexpr (std::is_same_v<T, event::RegistrationStatus>) {
                o = {{"type", "registrationStatus"}, {"requestId", e.request_id}, {"status", e.status}};
                put_opt(o, "interval", e.interval);
            } else if constexpr (std::is_same_v<T, event::RegistrationFailed>) {
                o = {{"type", "registrationFailed"}, {"requestId", e.request_id}, {"code", e.code}};
            } else if constexpr (std::is_same_v<T, event::RegistrationComplete>) {
                o = {{"type", "registrationComplete"}, {"requestId", e.request_id}, {"appId", e.app_id},
                     {"appSecret", e.app_secret}};
            } else if constexpr (std::is_same_v<T, event::Verification>) {
                o = {{"type", "verification"},
                     {"complete", e.complete},
                     {"missing", strings(e.missing)},
                     {"remediation", e.remediation},
                     {"recommendedMissing", strings(e.recommended_missing)}};
            } else if constexpr (std::is_same_v<T, event::DeliveryReceipt>) {
                o = {{"type", "deliveryReceipt"}};
                put_opt(o, "requestId", e.request_id);
                put_opt(o, "messageId", e.message_id);
            } else if constexpr (std::is_same_v<T, event::Message>) {
                o = {{"type", "message"},       {"eventId", e.event_id},       {"messageId", e.message_id},
                     {"occurredAt", e.occurred_at}, {"msgType", e.msg_type},   {"chatType", e.chat_type},
                     {"receiveId", e.receive_id},  {"senderOpenId", e.sender_open_id}, {"tenantKey", e.tenant_key},
                     {"text", e.text}};
            } else {
                o = {{"type", "cardAction"},     {"eventId", e.event_id},          {"messageId", e.message_id},
                     {"chatType", e.chat_type},  {"receiveId", e.receive_id},      {"senderOpenId", e.sender_open_id},
                     {"tenantKey", e.tenant_key}, {"actionValue", card_action_value_to_json(e.action_value)}};
            }
        },
        ev);
    return o;
}

ChannelCommand read_command(const Json& object) {
    const auto type_it = object.find("type");
    if (type_it == object.end() || !type_it->is_string()) throw Malformed{"no type"};
    const std::string type = type_it->get<std::string>();
    Fields f(object);
    f.raw("type");
    ChannelCommand out;
    if (type == "registerApp") {
        command::RegisterApp c;
        c.request_id = f.str("requestId");
        c.app_id = f.opt_str("appId");
        out = std::move(c);
    } else if (type == "cancelRegistration") {
        out = command::CancelRegistration{};
    } else if (type == "start") {
        // Braced initialisers are evaluated left to right, so when both keys are missing the error
        // names "appId".
        out = command::Start{f.str("appId"), f.str("appSecret")};
    } else if (type == "verify") {
        out = command::Verify{f.str("appId")};
    } else if (type == "send") {
        command::Send c;
        c.request_id = f.opt_str("requestId");
        c.chat_type = f.str("chatType");
        c.receive_id = f.str("receiveId");
        c.text = f.str("text");
        out = std::move(c);
    } else if (type == "sendCard" || type == "updateCard") {
        const std::string request_id = f.str("requestId");
        const std::string chat_type = f.str("chatType");
        const std::string receive_id = f.str("receiveId");
        // Copied, because the reference points into the parsed object, which is gone once
        // parse_channel_command returns.
        Json card = f.object("card");
        if (type == "sendCard") {
            out = command::SendCard{request_id, chat_type, receive_id, std::move(card)};
        } else {
            // "messageId" is read only for an update, so a "sendCard" that carries one is refused
            // by finish() as having an unknown field.
            out = command::UpdateCard{request_id, chat_type, receive_id, std::move(card), f.str("messageId")};
        }
    } else if (type == "sendFile") {
        out = command::SendFile{f.str("requestId"), f.str("chatType"), f.str("receiveId"), f.str("fileName"),
                                f.str("filePath")};
    } else if (type == "stop") {
        out = command::Stop{};
    } else {
        throw Malformed{"unknown command"};
    }
    f.finish();
    return out;
}

}  // namespace

core::Json card_action_value_to_json(const CardActionValue& value) {
    if (const auto* a = std::get_if<AskUserValue>(&value)) {
        return Json{{"schema", kAskUserSchema},
                    {"userInputRequestRef", a->user_input_request_ref},
                    {"expectedRequestRevision", a->expected_request_revision},
                    {"questionId", a->question_id},
                    {"answer", a->answer}};
    }
    // std::get throws for anything but an approval, so a third kind of card value needs its own
    // branch above this line.
    const auto& r = std::get<ApproveRestrictedActionValue>(value);
    return Json{{"schema", kRestrictedApprovalSchema},
                {"actionRef", r.action_ref},
                {"runRef", r.run_ref},
                {"expectedRunEpoch", r.expected_run_epoch},
                {"decision", r.decision}};
}

// Drops the reason for a refusal; callers learn only whether the shape was right.
std::optional<CardActionValue> card_action_value_from_json(const core::Json& value) {
    try {
        return read_card_action_value(value);
    } catch (const Malformed&) {
        return std::nullopt;
    }
}

// Checks the values that parsing lets through: opaque references, a positive revision or epoch,
// and the fixed question id or decision. The answer must not be blank and is limited to 512 bytes,
// not characters: 170 three-byte characters make 510 and pass, 171 make 513 and fail. The trimming
// serves the blank test alone and does not change the stored answer.
bool card_action_value_acceptable(const CardActionValue& value) {
    if (const auto* a = std::get_if<AskUserValue>(&value)) {
        return is_remote_opaque_reference(a->user_input_request_ref) && a->expected_request_revision > 0 &&
               a->question_id == "q1" && !core::trim_unicode_whitespace(a->answer).empty() && a->answer.size() <= 512;
    }
    const auto& r = std::get<ApproveRestrictedActionValue>(value);
    return is_remote_opaque_reference(r.action_ref) && is_remote_opaque_reference(r.run_ref) &&
           r.expected_run_epoch > 0 && r.decision == "approve";
}

std::expected<SidecarEvent, std::string> parse_sidecar_event(std::string_view line) {
    auto object = parse_object_line(line);
    if (!object) return std::unexpected(object.error());
    try {
        return read_event(*object);
    } catch (const Malformed& m) {
        return std::unexpected(m.why);
    }
}

std::string sidecar_event_line(const SidecarEvent& ev) { return core::to_json_text(event_json(ev)) + "\n"; }

// The version must match exactly, so a newer sidecar is turned down like an older one, and
// "registerApp" must be among the capabilities. Other capabilities are neither needed nor refused.
bool ready_is_usable(const event::Ready& ready) {
    if (ready.protocol_version != kChannelProtocolVersion) return false;
    for (const auto& c : ready.capabilities) {
        if (c == "registerApp") return true;
    }
    return false;
}

bool is_outbound_command_name(std::string_view name) {
    return name == "send" || name == "sendCard" || name == "sendFile" || name == "updateCard";
}

// These names must equal the ones read_command compares with. The last branch returns "stop" for
// whatever is not listed above it, so a new command needs its own line or it goes out as a stop.
std::string_view channel_command_name(const ChannelCommand& c) {
    return std::visit(
        [](const auto& v) -> std::string_view {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, command::RegisterApp>) return "registerApp";
            else if constexpr (std::is_same_v<T, command::CancelRegistration>) return "cancelRegistration";
            else if constexpr (std::is_same_v<T, command::Start>) return "start";
            else if constexpr (std::is_same_v<T, command::Verify>) return "verify";
            else if constexpr (std::is_same_v<T, command::Send>) return "send";
            else if constexpr (std::is_same_v<T, command::SendCard>) return "sendCard";
            else if constexpr (std::is_same_v<T, command::SendFile>) return "sendFile";
            else if constexpr (std::is_same_v<T, command::UpdateCard>) return "updateCard";
            else return "stop";
        },
        c);
}

std::string channel_command_line(const ChannelCommand& c) {
    Json o = {{"type", std::string(channel_command_name(c))}};
    // CancelRegistration and Stop match no branch and go out with their type alone.
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, command::RegisterApp>) {
                o["requestId"] = v.request_id;
                // Written as null when absent, unlike the request id of a send, which is left out;
                // read_command accepts both forms.
                o["appId"] = v.app_id ? Json(*v.app_id) : Json(nullptr);
            } else if constexpr (std::is_same_v<T, command::Start>) {
                o["appId"] = v.app_id;
                o["appSecret"] = v.app_secret;
            } else if constexpr (std::is_same_v<T, command::Verify>) {
                o["appId"] = v.app_id;
            } else if constexpr (std::is_same_v<T, command::Send>) {
                put_opt(o, "requestId", v.request_id);
                o["chatType"] = v.chat_type;
                o["receiveId"] = v.receive_id;
                o["text"] = v.text;
            } else if constexpr (std::is_same_v<T, command::SendCard>) {
                o["requestId"] = v.request_id;
                o["chatType"] = v.chat_type;
                o["receiveId"] = v.receive_id;
                o["card"] = v.card;
            } else if constexpr (std::is_same_v<T, command::UpdateCard>) {
                o["requestId"] = v.request_id;
                o["chatType"] = v.chat_type;
                o["receiveId"] = v.receive_id;
                o["card"] = v.card;
                o["messageId"] = v.message_id;
            } else if constexpr (std::is_same_v<T, command::SendFile>) {
                o["requestId"] = v.request_id;
                o["chatType"] = v.chat_type;
                o["receiveId"] = v.receive_id;
                o["fileName"] = v.file_name;
                o["filePath"] = v.file_path;
            }
        },
        c);
    // The JSON writer escapes every control character, so the line holds one LF.
    return core::to_json_text(o) + "\n";
}

std::expected<ChannelCommand, std::string> parse_channel_command(std::string_view line) {
    auto object = parse_object_line(line);
    if (!object) return std::unexpected(object.error());
    try {
        return read_command(*object);
    } catch (const Malformed& m) {
        return std::unexpected(m.why);
    }
}

// The result comes from the table or is "unknown", so text supplied by the sidecar does not pass
// through to the log line that uses it.
std::string_view known_command_name(const std::optional<std::string>& command_type) {
    if (command_type) {
        for (auto name : kCommandNames) {
            if (*command_type == name) return name;
        }
    }
    return "unknown";
}

// A Feishu code wins over the text: 99 gives "feishu_99". Otherwise characters outside a-z, 0-9
// and underscore are dropped, not converted, so "Send-Failed 1" gives "sidecar_endailed1". With at
// most 48 characters kept after the 8 of the prefix, this form is never longer than 56.
std::string delivery_failure_code(std::string_view code, std::optional<std::int64_t> feishu_code) {
    if (feishu_code) return "feishu_" + std::to_string(*feishu_code);
    std::string kept;
    for (char c : code) {
        if (kept.size() == 48) break;
        if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_') kept.push_back(c);
    }
    return kept.empty() ? std::string("sidecar_command_failed") : "sidecar_" + kept;
}

std::string sidecar_error_log_line(const event::Error& e) {
    auto opt = [](const std::optional<std::int64_t>& v) {
        return v ? "Some(" + std::to_string(*v) + ")" : std::string("None");
    };
    // A missing "definitive" is logged as false, so the log does not tell it from an explicit
    // false.
    return "[feishu-bot] sidecar 报告命令错误: code=" + e.code + " cmd=" + std::string(known_command_name(e.command_type)) +
           " http=" + opt(e.http_status) + " feishu=" + opt(e.feishu_code) +
           " definitive=" + (e.definitive.value_or(false) ? "true" : "false");
}

// Recognises two forms after the prefix: a bare code, or a code followed by " cmd=" with a known
// command name and then optional "http=" and "feishu=" numbers, as in "send_failed cmd=send
// http=400". Returns the text without the prefix, or nullopt when any part departs from the form.
std::optional<std::string> channel_diagnostic(std::string_view line) {
    constexpr std::string_view prefix = "[feishu-channel] ";
    if (!line.starts_with(prefix)) return std::nullopt;
    const std::string_view rest = line.substr(prefix.size());
    // A bare code may not hold digits, whereas the code before " cmd=" may.
    if (!rest.empty() && rest.size() <= 64 && only(rest, false)) return std::string(rest);
    const auto cmd = rest.find(" cmd=");
    if (cmd == std::string_view::npos) return std::nullopt;
    const std::string_view code = rest.substr(0, cmd);
    if (code.empty() || code.size() > 64 || !only(code, true)) return std::nullopt;
    std::vector<std::string_view> tokens;
    // 5 is the length of " cmd=".
    std::string_view tail = rest.substr(cmd + 5);
    for (;;) {
        const auto sp = tail.find(' ');
        // The split keeps empty tokens, so a doubled space yields one that matches nothing and
        // gets the line refused below. At least one token is always stored, which makes tokens[0]
        // valid even when nothing follows "cmd=".
        tokens.push_back(tail.substr(0, sp));
        if (sp == std::string_view::npos) break;
        tail = tail.substr(sp + 1);
    }
    static constexpr std::string_view kNames[] = {"send",     "stop",       "start",       "verify",
                                                  "unknown",  "sendCard",   "sendFile",    "updateCard",
                                                  "registerApp", "cancelRegistration"};
    if (std::find(std::begin(kNames), std::end(kNames), tokens[0]) == std::end(kNames)) return std::nullopt;
    // i moves on only past a token that was understood, which fixes the order and allows each
    // number once. For "send feishu=1 http=2" it skips the "http=" test, steps to 2 after
    // "feishu=", and the line is refused because there are 3 tokens.
    std::size_t i = 1;
    if (i < tokens.size() && tokens[i].starts_with("http=")) {
        if (!decimal_i64(tokens[i].substr(5))) return std::nullopt;
        ++i;
    }
    if (i < tokens.size() && tokens[i].starts_with("feishu=")) {
        if (!decimal_i64(tokens[i].substr(7))) return std::nullopt;
        ++i;
    }
    if (i != tokens.size()) return std::nullopt;
    return std::string(rest);
}

std::string channel_stderr_log_line(std::string_view line) {
    if (auto rest = channel_diagnostic(line)) return "[feishu-bot] sidecar diagnostic code=" + *rest;
    // Cut by scalars and not by bytes, so a multibyte character is not split at the end.
    return "[feishu-bot] sidecar stderr: " + std::string(core::prefix_scalars(line, 500));
}

// Blank lines and recognised diagnostics do not count towards the limit, and diagnostics still get
// through after it is reached. If the limit were 3, the third unexpected line would return two
// entries, itself and the notice, and later ones nothing, so the notice appears once per filter.
std::vector<std::string> ChannelStderrFilter::accept(std::string_view line) {
    if (core::trim_unicode_whitespace(line).empty()) return {};
    if (channel_diagnostic(line)) return {channel_stderr_log_line(line)};
    if (unexpected_ >= kUnexpectedLimit) return {};
    ++unexpected_;
    std::vector<std::string> out{channel_stderr_log_line(line)};
    if (unexpected_ == kUnexpectedLimit) out.emplace_back("[feishu-bot] sidecar stderr: further unexpected lines suppressed");
    return out;
}

}  // namespace qm::feishu_bot
