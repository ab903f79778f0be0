// Tagged decoding and encoding of the runtime's messages and the host's lines.
#include <array>
#include <utility>

#include <fmt/format.h>

#include "models/agent_protocol/agent_protocol.h"
#include "models/agent_protocol/credential_frames.h"
#include "models/agent_protocol/message_codec.h"
#include "models/agent_protocol/messages.h"
#include "models/agent_protocol/records.h"
#include "models/agent_protocol/requests.h"
#include "models/agent_protocol/runtime_records.h"
#include "foundation/core/encoding.h"

namespace qm::core {
namespace {
// The members of an object in byte order of their names; the members of a
// repeated key come side by side, in their order.
std::vector<std::pair<const std::string*, const Json*>> members_by_name(const Json& in) {
    // The pairs point into `in` rather than copy it, so the result is usable only while `in` lives
    // and stays unchanged.
    std::vector<std::pair<const std::string*, const Json*>> members;
    const auto& source = json_object_members(in);
    members.reserve(source.size());
    for (const auto& [k, val] : source) members.emplace_back(&k, &val);
    // Stability is what lets both callers take the last entry of a run as the last value in the
    // input. String comparison goes by unsigned bytes, so "B" sorts before "a", and non-ASCII
    // names come after the ASCII ones.
    std::stable_sort(members.begin(), members.end(), [](const auto& a, const auto& b) { return *a.first < *b.first; });
    return members;
}
}  // namespace

// Yields a tree, where `write` below yields text straight from the value. Both must keep the same
// order and the same rule for repeated keys, or one value would get two different forms.
void JsonCodec<agent_protocol::SortedJson>::encode(const agent_protocol::SortedJson& v, Json& out) {
    // Rebuild every object with its members in byte order of their names.
    struct Sorter {
        static Json sort(const Json& in) {
            if (in.is_object()) {
                const auto members = members_by_name(in);
                // Appended in order, without a search per member: a repeated
                // key (now side by side) keeps its last value.
                Json o = Json::object();
                auto& sorted = static_cast<Json::object_t::Container&>(o.get_ref<Json::object_t&>());
                sorted.reserve(members.size());
                for (std::size_t i = 0; i < members.size(); ++i) {
                    // Looks one ahead and skips an entry whose successor has the same name. For
                    // {"b":1,"a":2,"b":3} the sorted run is a:2, b:1, b:3; b:1 is dropped and the
                    // result is {"a":2,"b":3}.
                    if (i + 1 < members.size() && *members[i + 1].first == *members[i].first) continue;
                    sorted.emplace_back(*members[i].first, sort(*members[i].second));
                }
                return o;
            }
            if (in.is_array()) {
                Json a = Json::array();
                auto& elements = a.get_ref<Json::array_t&>();
                elements.reserve(in.size());
                // Array elements keep their places, since their order carries meaning; just the
                // objects inside them are sorted.
                for (const auto& e : in) elements.push_back(sort(e));
                return a;
            }
            return in;
        }
    };
    out = Sorter::sort(v.value);
}

// Recurses over the value and appends to `out` without building a sorted tree first. Text already
// in `out` is kept.
void JsonCodec<agent_protocol::SortedJson>::write(std::string& out, const agent_protocol::SortedJson& v) {
    struct Writer {
        static void value(std::string& out, const Json& in) {
            if (in.is_object()) {
                const auto members = members_by_name(in);
                out.push_back('{');
                bool first = true;
                for (std::size_t i = 0; i < members.size(); ++i) {
                    // A repeated key keeps its last value, as in `encode`.
                    if (i + 1 < members.size() && *members[i + 1].first == *members[i].first) continue;
                    // The comma hangs on `first` and not on `i`, because a skipped repeated key at
                    // index 0 must not leave a leading comma.
                    if (!first) out.push_back(',');
                    first = false;
                    append_json_string(out, *members[i].first);
                    out.push_back(':');
                    value(out, *members[i].second);
                }
                out.push_back('}');
                return;
            }
            if (in.is_array()) {
                out.push_back('[');
                bool first = true;
                for (const auto& e : in) {
                    if (!first) out.push_back(',');
                    first = false;
                    value(out, e);
                }
                out.push_back(']');
                return;
            }
            append_json_text(out, in);
        }
    };
    Writer::value(out, v.value);
}
}  // namespace qm::core

namespace qm::agent_protocol {
namespace {

using core::JsonDecoder;
using core::JsonError;

// Left without a definition, so using the tagged codec with a variant that has no table fails to
// compile.
template <class Variant>
struct KindTable;

// Position ties everything together: entry i of `tags` and of `variants` must describe alternative
// i of the variant. Encoding picks the tag by `index()` and decoding picks the alternative by the
// tag's position, so a new kind goes into the same place in all three lists. A shifted entry would
// still compile but give messages the wrong type.
template <>
struct KindTable<PiSidecarMessage> {
    static constexpr std::string_view enum_name = "PiSidecarMessage";
    static constexpr std::array<std::string_view, 35> tags = {
        "ready", "turn_start", "turn_end", "delta", "reasoning", "heartbeat", "control_ack", "settled_candidate",
        "retry_started", "retry_finished", "tool_request", "delegation_request", "delegation_complete",
        "tool_complete", "required_final_tool_nudged", "compaction_end", "ask_user", "todo_update",
        "generation_stats", "host_tool_call", "done", "native_compaction_end", "operation_complete", "error",
        "health", "catalog", "credential_writeback_sent", "auth_prompt", "auth_info", "auth_url",
        "auth_device_code", "auth_progress", "auth_success", "auth_error", "auth_cancelled"};
    // These names serve the error text for a positional message with too few values; matching a
    // line uses `tags`.
    static constexpr std::array<std::string_view, 35> variants = {
        "Ready", "TurnStart", "TurnEnd", "Delta", "Reasoning", "Heartbeat", "ControlAck", "SettledCandidate",
        "RetryStarted", "RetryFinished", "ToolRequest", "DelegationRequest", "DelegationComplete", "ToolComplete",
        "RequiredFinalToolNudged", "CompactionEnd", "AskUser", "TodoUpdate", "GenerationStats", "HostToolCall",
        "Done", "NativeCompactionEnd", "OperationComplete", "Error", "Health", "Catalog",
        "CredentialWritebackSent", "AuthPrompt", "AuthInfo", "AuthUrl", "AuthDeviceCode", "AuthProgress",
        "AuthSuccess", "AuthError", "AuthCancelled"};
};

template <>
struct KindTable<PiDirectSidecarMessage> {
    static constexpr std::string_view enum_name = "PiDirectSidecarMessage";
    static constexpr std::array<std::string_view, 10> tags = {
        "ready", "turn_start", "turn_end", "delta", "reasoning", "retry_started", "retry_finished", "done", "error",
        "credential_writeback_sent"};
    static constexpr std::array<std::string_view, 10> variants = {
        "Ready", "TurnStart", "TurnEnd", "Delta", "Reasoning", "RetryStarted", "RetryFinished", "Done", "Error",
        "CredentialWritebackSent"};
};

// The start frames, the delivered credential and the prompt answer are not in this table, because
// `decode_host_line` picks them out before it falls back to these kinds.
template <>
struct KindTable<PiHostRequest> {
    static constexpr std::string_view enum_name = "PiHostRequest";
    static constexpr std::array<std::string_view, 10> tags = {
        "health_check", "catalog_request", "auth_start", "auth_cancel", "tool_result", "delegation_authorization",
        "cancel", "steer", "host_tool_result", "pause"};
    static constexpr std::array<std::string_view, 10> variants = {
        "HealthCheck", "CatalogRequest", "AuthStart", "AuthCancel", "ToolResult", "DelegationAuthorization",
        "Cancel", "Steer", "HostToolResult", "Pause"};
};

template <>
struct KindTable<PiCredential> {
    static constexpr std::string_view enum_name = "PiCredential";
    static constexpr std::array<std::string_view, 2> tags = {"api_key", "oauth"};
    static constexpr std::array<std::string_view, 2> variants = {"ApiKey", "OAuth"};
};

// Finds how many positional values must be present. Fields are dropped from the end while they
// have a default: with four fields of which the last two have one, the answer is 2. A defaulted
// field that stands before a required one still counts, as a position in the middle can't be left
// out.
template <class T>
std::size_t min_positional(const core::JsonRecordInfo& info) {
    std::size_t n = info.fields.size();
    while (n > 0 && info.fields[n - 1].options.use_default) --n;
    return n;
}

// Decodes the kind at `Index` from the members (or positional values) of `v`.
template <class Variant, std::size_t Index>
std::expected<Variant, JsonError> decode_kind(const JsonDecoder& d, const Json& v, bool positional) {
    using Alt = std::variant_alternative_t<Index, Variant>;
    Alt out{};
    const auto info = core::json_detail::record_info<Alt>();
    if (positional) {
        const auto& arr = v.get_ref<const Json::array_t&>();
        // The first element is the tag, so an array of five elements gives four field values. The
        // caller has refused empty arrays, which keeps this subtraction from wrapping.
        const std::size_t given = arr.size() - 1;
        // Just the lower bound is checked here; a longer array is passed on whole to
        // `decode_record`. The message reports the full field count even when fewer values would
        // do.
        if (given < min_positional<Alt>(info)) {
            return std::unexpected(d.invalid_length(
                given,
                fmt::format("struct variant {}::{} with {} elements", KindTable<Variant>::enum_name,
                            KindTable<Variant>::variants[Index], info.fields.size()),
                v));
        }
        // The values are copied without the tag so that position 0 is the record's first field.
        Json rest(Json::value_t::array);
        for (std::size_t i = 1; i < arr.size(); ++i) rest.push_back(arr[i]);
        if (auto r = core::json_detail::decode_record(d, rest, &out, info, {}); !r)
            return std::unexpected(std::move(r.error()));
        return Variant(std::in_place_index<Index>, std::move(out));
    }
    // In the object form the tag is still among the members, so its name is handed over; the
    // positional branch has removed it already and passes an empty name.
    if (auto r = core::json_detail::decode_record(d, v, &out, info, "type"); !r)
        return std::unexpected(std::move(r.error()));
    return Variant(std::in_place_index<Index>, std::move(out));
}

template <class Variant, std::size_t... I>
constexpr auto make_decoders(std::index_sequence<I...>) {
    using Fn = std::expected<Variant, JsonError> (*)(const JsonDecoder&, const Json&, bool);
    return std::array<Fn, sizeof...(I)>{&decode_kind<Variant, I>...};
}

// Accepts two forms of a message: an object with a "type" member anywhere among its members, or an
// array whose first element is the tag and whose other elements are the fields in order. Anything
// else is a type error.
template <class Variant>
std::expected<Variant, JsonError> decode_tagged(const JsonDecoder& d, const Json& v) {
    static constexpr auto decoders = make_decoders<Variant>(std::make_index_sequence<std::variant_size_v<Variant>>{});
    const auto& tags = KindTable<Variant>::tags;
    auto lookup = [&](const Json& tag) -> std::expected<std::size_t, JsonError> {
        if (!tag.is_string()) return std::unexpected(d.invalid_type(tag, "variant identifier"));
        const auto& name = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < tags.size(); ++i)
            if (tags[i] == name) return i;
        return std::unexpected(d.unknown_variant(name, std::span<const std::string_view>(tags), tag));
    };
    if (v.is_object()) {
        const Json* tag = nullptr;
        // The loop goes on after the tag is found, so that a second "type" is noticed. The order
        // of checks decides which error is reported: a first tag that is unknown is refused before
        // a repeat is seen, while after a valid first tag the second is refused as a duplicate
        // whatever its value.
        for (const auto& [key, value] : core::json_object_members(v)) {
            if (key != "type") continue;
            if (tag != nullptr) return std::unexpected(d.duplicate_field("type", value));
            tag = &value;
            // The tag is checked as soon as it is read.
            if (auto r = lookup(value); !r) return std::unexpected(std::move(r.error()));
        }
        if (tag == nullptr) return std::unexpected(d.missing_field("type", v));
        // This lookup repeats one that succeeded in the loop for the same member, so the result is
        // dereferenced without a check.
        auto index = lookup(*tag);
        return decoders[*index](d, v, false);
    }
    if (v.is_array()) {
        const auto& arr = v.get_ref<const Json::array_t&>();
        if (arr.empty()) return std::unexpected(d.missing_field("type", v));
        // Nothing has looked at this tag yet, so unlike in the object branch the result has to be
        // checked.
        auto index = lookup(arr.front());
        if (!index) return std::unexpected(std::move(index.error()));
        return decoders[*index](d, v, true);
    }
    return std::unexpected(
        d.invalid_type(v, fmt::format("internally tagged enum {}", KindTable<Variant>::enum_name)));
}

template <class Variant>
std::expected<Variant, JsonError> decode_tagged_text(std::string_view line) {
    // Most lines decode: read them without the map of positions, and only
    // read a refused line again with it, for the place in the message.
    core::JsonReadOptions keep;
    // Both copies of a repeated key must survive parsing, or `decode_tagged` could not see and
    // refuse them.
    keep.duplicate_keys = core::DuplicateKeys::KeepAll;
    auto fast = core::parse_json(line, keep);
    if (fast) {
        // The null stands for the missing map of positions. Errors from this pass are thrown away,
        // so a message without its place doesn't reach the caller.
        core::ParsedJson plain{std::move(*fast), nullptr};
        JsonDecoder d(plain);
        auto r = decode_tagged<Variant>(d, plain.value);
        if (r) return r;
    }
    // Reached both for broken JSON and for well-formed JSON that doesn't fit the variant. A
    // refused line therefore costs two parses, and its error comes from this second one.
    auto parsed = core::parse_json_for_decoding(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    JsonDecoder d(*parsed);
    return decode_tagged<Variant>(d, parsed->value);
}

template <class Variant>
Json encode_tagged(const Variant& v) {
    return std::visit(
        [&](const auto& alt) {
            Json body = core::encode_json(alt);
            Json out = Json::object();
            // Set before the record's members are added, which puts it first in the line.
            out["type"] = KindTable<Variant>::tags[v.index()];
            for (auto& [k, val] : body.get_ref<Json::object_t&>()) out[k] = std::move(val);
            return out;
        },
        v);
}

}  // namespace

// The view points at a string literal in the table, so it stays valid after the message is gone.
std::string_view sidecar_message_type(const PiSidecarMessage& message) {
    return KindTable<PiSidecarMessage>::tags[message.index()];
}
std::string_view direct_message_type(const PiDirectSidecarMessage& message) {
    return KindTable<PiDirectSidecarMessage>::tags[message.index()];
}

std::expected<PiSidecarMessage, JsonError> decode_sidecar_message(std::string_view line) {
    return decode_tagged_text<PiSidecarMessage>(line);
}
std::expected<core::ParsedJson, JsonError> parse_sidecar_line(std::string_view line) {
    return core::parse_json_for_decoding(line);
}
std::expected<PiSidecarMessage, JsonError> decode_sidecar_message_value(const core::ParsedJson& value) {
    JsonDecoder d(value);
    return decode_tagged<PiSidecarMessage>(d, value.value);
}
std::expected<PiSidecarMessage, JsonError> decode_sidecar_message_value(const Json& value) {
    JsonDecoder d;
    return decode_tagged<PiSidecarMessage>(d, value);
}
std::expected<PiDirectSidecarMessage, JsonError> decode_direct_sidecar_message(std::string_view line) {
    return decode_tagged_text<PiDirectSidecarMessage>(line);
}

std::string encode_sidecar_message(const PiSidecarMessage& message) {
    return core::to_json_text(encode_tagged(message));
}
std::string encode_direct_sidecar_message(const PiDirectSidecarMessage& message) {
    return core::to_json_text(encode_tagged(message));
}

std::expected<PiCredential, JsonError> decode_pi_credential(std::string_view text) {
    return decode_tagged_text<PiCredential>(text);
}
std::string encode_pi_credential(const PiCredential& credential) {
    return core::to_json_text(encode_tagged(credential));
}

// ---- host → runtime

void serialize_host_request(const PiHostRequest& request, std::string& out) {
    Json j = encode_tagged(request);
    // A steer request without images leaves the member out altogether instead of sending an empty
    // list.
    if (const auto* steer = std::get_if<req::Steer>(&request); steer != nullptr && steer->images.empty())
        j.erase("images");
    out += core::to_json_text(j);
}

// Appends to `out` and adds no line feed. Splicing the tag into finished text avoids building a
// second tree for the request.
void write_pi_start_request(const PiStartRequest& request, std::string& out) {
    // The record's members after the tag, written straight from the request.
    const std::string body = core::encode_json_text(request);
    out += R"({"type":"start")";
    // A body of two characters is "{}" and needs no comma. Appending from index 1 drops the body's
    // own opening brace: {"a":1} becomes {"type":"start","a":1}, and {} becomes {"type":"start"}.
    if (body.size() > 2) out += ',';
    out.append(body, 1);
}

void write_pi_direct_start_request(const PiDirectStartRequest& request, std::string& out) {
    Json body = core::encode_json(request);
    Json j = Json::object();
    j["type"] = "direct_start";
    for (auto& [k, val] : body.get_ref<Json::object_t&>()) j[k] = std::move(val);
    out += core::to_json_text(j);
}

namespace {
// Overwrites a string that held a secret before its memory is given back. The writes go through a
// volatile pointer so that they can't be optimised away as dead stores, and they cover the
// capacity, because earlier, longer contents may remain beyond the current size. The zeroing has
// to come before `shrink_to_fit`, which may release the buffer.
void wipe(std::string& s) {
    volatile char* p = s.data();
    for (std::size_t i = 0; i < s.capacity(); ++i) p[i] = 0;
    s.clear();
    s.shrink_to_fit();
}

// Shared by both directions, which differ in `type` alone. The returned text still contains the
// encoded secret, so wiping it is left to whoever holds it.
std::string build_frame(const PiCredentialBinding& b, std::string_view payload, std::string_view type) {
    std::string b64 = core::base64_encode(payload);
    // Written in byte order of the member names.
    Json j = Json::object();
    // This assignment copies the string, which is why two buffers have to be wiped below.
    j["credential_b64"] = b64;
    j["credential_frame_version"] = 1;
    j["credential_handle"] = b.credential_handle;
    j["expires_at_unix_ms"] = b.expires_at_unix_ms;
    j["invocation_id"] = b.invocation_id;
    j["provider_id"] = b.provider_id;
    j["revision"] = b.revision;
    j["run_epoch"] = b.run_epoch;
    j["run_id"] = b.run_id;
    j["session_id"] = b.session_id;
    j["type"] = type;
    std::string text = core::to_json_text(j);
    // Has to follow the serialisation, since the text is produced from the copy inside `j`.
    wipe(b64);
    wipe(j["credential_b64"].get_ref<std::string&>());
    return text;
}

// Changes A to Z alone and ignores the locale; other bytes pass through. The argument is a copy,
// so the caller's binding keeps its spelling.
std::string lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}
}  // namespace

std::string build_sidecar_credential_message(const PiCredentialBinding& binding, std::string_view payload) {
    // The two ids are sent in lower case, the same form `parse_credential_writeback_frame` expects
    // to get back. The other members go out as given.
    PiCredentialBinding b = binding;
    b.invocation_id = lower(b.invocation_id);
    b.credential_handle = lower(b.credential_handle);
    return build_frame(b, payload, "credential_deliver");
}

// Does not lower the ids, while the check on the other end compares with lowered ones. The binding
// passed here must therefore already hold them in lower case, as the delivered frame does; an id
// "AB" would come back as a mismatch.
std::string build_credential_writeback_message(const PiCredentialBinding& binding, std::string_view payload) {
    return build_frame(binding, payload, "credential_writeback");
}

std::string build_credential_prompt_response(const PiCredentialBinding& binding, std::string_view prompt_id,
                                             std::string_view answer) {
    // The type and the frame version are taken from the struct's default values.
    CredentialPromptResponse r;
    r.run_id = binding.run_id;
    r.session_id = binding.session_id;
    r.invocation_id = lower(binding.invocation_id);
    r.run_epoch = binding.run_epoch;
    r.provider_id = binding.provider_id;
    r.credential_handle = lower(binding.credential_handle);
    r.revision = binding.revision;
    r.expires_at_unix_ms = binding.expires_at_unix_ms;
    r.prompt_id = std::string(prompt_id);
    r.value_b64 = core::base64_encode(answer);
    Json j = core::encode_json(r);
    std::string text = core::to_json_text(j);
    // As in `build_frame`, the encoded answer exists in the record and in the tree, and both are
    // wiped once the text is made.
    wipe(r.value_b64);
    wipe(j["value_b64"].get_ref<std::string&>());
    return text;
}

// Consumes `line`: it is wiped and empty on return whether the frame is accepted or not, so a
// caller can't log or parse it again afterwards.
std::expected<std::string, std::string> parse_credential_writeback_frame(std::string& line,
                                                                         const PiCredentialBinding& binding) {
    // Checked before parsing, to bound the work spent on an oversized line. Exactly 262144 bytes
    // are still accepted.
    if (line.size() > kMaxCredentialFrameBytes) {
        wipe(line);
        return std::unexpected("provider credential frame 过大");
    }
    auto frame = core::decode_json_text<CredentialFrame>(line);
    // Comes before the result is looked at, so a line that fails to decode is wiped too. The
    // decoder's own error is replaced by a fixed text.
    wipe(line);
    if (!frame) return std::unexpected("provider credential frame JSON 无效");
    // Clears the encoded secret on every return below, including the mismatches. It is declared
    // after the check of `frame`, because it binds to the decoded value, and is destroyed before
    // `frame`, so the reference is still valid when it runs.
    struct Wiper {
        CredentialFrame& f;
        ~Wiper() { wipe(f.credential_b64); }
    } wiper{*frame};
    if (frame->type != "credential_writeback" || frame->credential_frame_version != 1)
        return std::unexpected("provider credential binding 无效: frame_type");
    const auto mismatch = [](std::string_view field) {
        return std::unexpected(fmt::format("provider credential binding 不匹配: {}", field));
    };
    // Each member of the binding must match, and the first difference ends the check. The error
    // names the member but contains neither value.
    if (frame->run_id != binding.run_id) return mismatch("run_id");
    if (frame->session_id != binding.session_id) return mismatch("session_id");
    if (frame->invocation_id != lower(binding.invocation_id)) return mismatch("invocation_id");
    if (frame->run_epoch != binding.run_epoch) return mismatch("run_epoch");
    if (frame->provider_id != binding.provider_id) return mismatch("provider_id");
    if (frame->credential_handle != lower(binding.credential_handle)) return mismatch("credential_handle");
    if (frame->revision != binding.revision) return mismatch("revision");
    if (frame->expires_at_unix_ms != binding.expires_at_unix_ms) return mismatch("expires_at_unix_ms");
    // Decoded last, so that a frame bound to another run is refused before its secret is unpacked.
    auto secret = core::base64_decode(frame->credential_b64);
    if (!secret) return std::unexpected("provider credential frame base64 无效");
    if (secret->empty()) return std::unexpected("凭据输入无效：secret must not be empty");
    // Moving hands over the decoded buffer instead of making another copy of the secret.
    return std::move(*secret);
}

// Sorts a line by its "type": five kinds are decoded here as records of their own, and everything
// else goes to the `PiHostRequest` table. That fallback also reports a missing tag, a tag that
// isn't a string and an unknown one. An array reaches it as well, so the positional form works for
// the table's kinds but not for "start".
std::expected<PiHostLine, JsonError> decode_host_line(std::string_view line) {
    auto parsed = core::parse_json_for_decoding(line);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    JsonDecoder d(*parsed);
    const Json& v = parsed->value;
    const Json* tag = nullptr;
    if (v.is_object()) {
        for (const auto& [key, value] : core::json_object_members(v)) {
            if (key != "type") continue;
            // Covers the five kinds below, which don't pass through `decode_tagged`. Tags aren't
            // looked up in this loop, so two unknown tags are reported as a duplicate, not as an
            // unknown kind.
            if (tag != nullptr) return std::unexpected(d.duplicate_field("type", value));
            tag = &value;
        }
    }
    if (tag != nullptr && tag->is_string()) {
        const auto& name = tag->get_ref<const std::string&>();
        if (name == "start") {
            PiStartRequest r;
            // "type" is excluded by name, as the tag is not part of the start record.
            if (auto e = core::decode_json_record_except(d, v, r, "type"); !e) return std::unexpected(e.error());
            return PiHostLine(std::move(r));
        }
        if (name == "direct_start") {
            PiDirectStartRequest r;
            if (auto e = core::decode_json_record_except(d, v, r, "type"); !e) return std::unexpected(e.error());
            return PiHostLine(std::move(r));
        }
        if (name == "credential_deliver") {
            CredentialFrame f;
            // `CredentialFrame` has a `type` member of its own, so the object is decoded whole;
            // the same holds for the prompt answer below.
            if (auto e = core::decode_json_into(d, v, f); !e) return std::unexpected(e.error());
            return PiHostLine(std::move(f));
        }
        if (name == "native_start") {
            NativeStartRequest r;
            if (auto e = core::decode_json_into(d, v, r); !e) return std::unexpected(e.error());
            return PiHostLine(std::move(r));
        }
        if (name == "credential_prompt_response") {
            CredentialPromptResponse r;
            if (auto e = core::decode_json_into(d, v, r); !e) return std::unexpected(e.error());
            return PiHostLine(std::move(r));
        }
    }
    auto request = decode_tagged<PiHostRequest>(d, v);
    if (!request) return std::unexpected(std::move(request.error()));
    return PiHostLine(std::move(*request));
}

// ---- reply checks

std::expected<void, std::string> check_provider_rejection(const PiProviderRejectionV1& r) {
    const auto& c = r.code;
    auto alnum = [](char ch) {
        return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9');
    };
    // The code must be 1 to 128 bytes long and begin with a letter or digit; the test for empty
    // stands before `front()`, which needs a character. Status 400 and 599 are both still
    // accepted.
    bool ok = r.schema_version == 1 && r.status >= 400 && r.status <= 599 && !c.empty() && c.size() <= 128 &&
              alnum(c.front());
    // Later characters may also be one of - . : _ so "rate_limit:5" passes, while "_limit" fails
    // on its first character and "a b" on the space. All failures share one error text.
    for (char ch : c)
        if (!(alnum(ch) || ch == '-' || ch == '.' || ch == ':' || ch == '_')) ok = false;
    if (!ok) return std::unexpected("Pi provider_rejection v1 无效");
    return {};
}

namespace {
// One check for all kinds of message, adapted at compile time to the members each has.
// `protocol_version` is required of every kind; the request id and the rejection are checked where
// the type has them.
template <class M>
std::expected<void, std::string> check_reply(const M& m, std::string_view request_id, std::string_view version_text,
                                             std::string_view id_text) {
    if (m.protocol_version != kProtocolVersion) return std::unexpected(std::string(version_text));
    // The optional id has to be tried first, because the second test would match it too and then
    // treat an absent id as a mismatch. An absent optional id passes; a plain one must always
    // equal the pending request's.
    if constexpr (requires { m.request_id.has_value(); }) {
        if (m.request_id && *m.request_id != request_id) return std::unexpected(std::string(id_text));
    } else if constexpr (requires { m.request_id; }) {
        if (m.request_id != request_id) return std::unexpected(std::string(id_text));
    }
    if constexpr (requires { m.provider_rejection; }) {
        // Runs last, so a rejection is examined only when version and id fit.
        if (m.provider_rejection) return check_provider_rejection(*m.provider_rejection);
    }
    return {};
}
}  // namespace

std::expected<void, std::string> check_sidecar_reply(const PiSidecarMessage& message, std::string_view request_id) {
    return std::visit(
        [&](const auto& m) {
            return check_reply(m, request_id, "Pi Sidecar 协议版本不匹配", "Pi Sidecar request_id 不匹配");
        },
        message);
}

std::expected<void, std::string> check_direct_sidecar_reply(const PiDirectSidecarMessage& message,
                                                            std::string_view request_id) {
    return std::visit(
        [&](const auto& m) {
            return check_reply(m, request_id, "Pi direct Sidecar 协议版本不匹配",
                               "Pi direct Sidecar request_id 不匹配");
        },
        message);
}

}  // namespace qm::agent_protocol
