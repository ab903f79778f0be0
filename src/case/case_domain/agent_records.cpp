/*
 * Defines how agent run envelopes and model outputs are turned into JSON and read back. Field
 * tables bind JSON names to struct members, and two codecs handle the unions, one with the tag
 * among the alternative's fields and one with tag and content under separate keys. Decoding picks
 * the alternative from the tag, decodes its fields and hands errors back as values; encoding takes
 * the tag from the variant's active index. The functions at the end wrap this for text and JSON,
 * and one extracts likely JSON passages from a free-form model answer. The specializations must be
 * visible before code that instantiates them.
 */
#include "case/case_domain/agent_records.h"

#include <array>
#include <utility>

#include "case/case_domain/record_decode.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/json_span.h"
#include "foundation/core/trim.h"

namespace cd = qm::case_domain;

namespace qm::core {

// Specializes JsonRecord for a case_domain type. The variadic part takes the whole field list,
// whose entries are separated by commas, and the closing semicolon is left to the point of use.
// The string in each json_field is the JSON name, independent of the member name, so renaming a
// member leaves stored data readable while changing the string does not.
#define QM_RECORD(Type, Name, ...)                                     \
    template <>                                                        \
    struct JsonRecord<cd::Type> {                                      \
        static constexpr std::string_view name = Name;                 \
        static constexpr JsonFieldInfo fields[] = {__VA_ARGS__};       \
    }

QM_RECORD(CaseWorkspaceScope, "CaseWorkspaceScope", json_field<&cd::CaseWorkspaceScope::data_space_id>("data_space_id"),
          json_field<&cd::CaseWorkspaceScope::workspace_id>("workspace_id"),
          json_field<&cd::CaseWorkspaceScope::case_id>("case_id"));
QM_RECORD(CaseSeriesWorkspaceScope, "CaseSeriesWorkspaceScope",
          json_field<&cd::CaseSeriesWorkspaceScope::data_space_id>("data_space_id"),
          json_field<&cd::CaseSeriesWorkspaceScope::workspace_id>("workspace_id"),
          json_field<&cd::CaseSeriesWorkspaceScope::case_series_id>("case_series_id"));
QM_RECORD(StandaloneWorkspaceScope, "StandaloneWorkspaceScope",
          json_field<&cd::StandaloneWorkspaceScope::data_space_id>("data_space_id"),
          json_field<&cd::StandaloneWorkspaceScope::workspace_id>("workspace_id"));
// Used directly as the second alternative of RunScope, so it carries no tag of its own; RunScope's
// codec writes the tag next to it.
QM_RECORD(ExternalProjectionScope, "ExternalProjectionScope",
          json_field<&cd::ExternalProjectionScope::data_space_id>("data_space_id"),
          json_field<&cd::ExternalProjectionScope::remote_scope_snapshot_id>("remote_scope_snapshot_id"));
QM_RECORD(CaseModuleAssistant, "CaseModuleAssistant",
          json_field<&cd::CaseModuleAssistant::data_space_id>("data_space_id"),
          json_field<&cd::CaseModuleAssistant::workspace_id>("workspace_id"),
          json_field<&cd::CaseModuleAssistant::case_id>("case_id"),
          json_field<&cd::CaseModuleAssistant::module_id>("module_id"));
QM_RECORD(CaseSeriesModuleAssistant, "CaseSeriesModuleAssistant",
          json_field<&cd::CaseSeriesModuleAssistant::data_space_id>("data_space_id"),
          json_field<&cd::CaseSeriesModuleAssistant::workspace_id>("workspace_id"),
          json_field<&cd::CaseSeriesModuleAssistant::case_series_id>("case_series_id"),
          json_field<&cd::CaseSeriesModuleAssistant::module_id>("module_id"));
QM_RECORD(StandaloneAssistant, "StandaloneAssistant", json_field<&cd::StandaloneAssistant::data_space_id>("data_space_id"),
          json_field<&cd::StandaloneAssistant::workspace_id>("workspace_id"));
QM_RECORD(ExternalMobileAssistant, "ExternalMobileAssistant",
          json_field<&cd::ExternalMobileAssistant::data_space_id>("data_space_id"),
          json_field<&cd::ExternalMobileAssistant::binding_id>("binding_id"),
          json_field<&cd::ExternalMobileAssistant::remote_scope_snapshot_id>("remote_scope_snapshot_id"));
// task_id is the one field in these tables with skip_if_none set; the others use the default field
// options.
QM_RECORD(InteractiveInvocation, "InteractiveInvocation",
          json_field<&cd::InteractiveInvocation::conversation_id>("conversation_id"),
          json_field<&cd::InteractiveInvocation::task_id>("task_id", {.skip_if_none = true}));
QM_RECORD(SkillTaskInvocation, "SkillTaskInvocation", json_field<&cd::SkillTaskInvocation::task_id>("task_id"),
          json_field<&cd::SkillTaskInvocation::conversation_id>("conversation_id"),
          json_field<&cd::SkillTaskInvocation::skill_id>("skill_id"));
QM_RECORD(ExternalConversationInvocation, "ExternalConversationInvocation",
          json_field<&cd::ExternalConversationInvocation::conversation_id>("conversation_id"),
          json_field<&cd::ExternalConversationInvocation::binding_id>("binding_id"),
          json_field<&cd::ExternalConversationInvocation::binding_revision>("binding_revision"));
QM_RECORD(DelegatedTaskInvocation, "DelegatedTaskInvocation", json_field<&cd::DelegatedTaskInvocation::task_id>("task_id"),
          json_field<&cd::DelegatedTaskInvocation::parent_run_id>("parent_run_id"),
          json_field<&cd::DelegatedTaskInvocation::capability_derivation_id>("capability_derivation_id"),
          json_field<&cd::DelegatedTaskInvocation::credit_threshold_derivation_id>("credit_threshold_derivation_id"));
QM_RECORD(ModuleBackgroundInvocation, "ModuleBackgroundInvocation",
          json_field<&cd::ModuleBackgroundInvocation::task_id>("task_id"));
QM_RECORD(MaterialBackgroundInvocation, "MaterialBackgroundInvocation",
          json_field<&cd::MaterialBackgroundInvocation::material_job_id>("material_job_id"));
QM_RECORD(PiRuntime, "PiRuntime", json_field<&cd::PiRuntime::runtime_version>("runtime_version"),
          json_field<&cd::PiRuntime::provider_id>("provider_id"), json_field<&cd::PiRuntime::model_id>("model_id"),
          json_field<&cd::PiRuntime::thinking_level>("thinking_level"));
// Has no runtime_version or thinking_level, unlike PiRuntime, so the two shapes are not
// interchangeable under each other's tag.
QM_RECORD(NativeRuntime, "NativeRuntime", json_field<&cd::NativeRuntime::provider_id>("provider_id"),
          json_field<&cd::NativeRuntime::model_id>("model_id"));
QM_RECORD(CaseSeriesRunAuthority, "CaseSeriesRunAuthority",
          json_field<&cd::CaseSeriesRunAuthority::member_selection_id>("member_selection_id"),
          json_field<&cd::CaseSeriesRunAuthority::scope_revision>("scope_revision"));

// Unions whose tag `kind` sits inside the alternative's own object.
template <class Union>
struct TaggedUnionInfo;
// The position of a tag is the variant index: encoding looks the tag up by index() and decoding
// turns the matched position back into an alternative. The tags must therefore follow the order of
// the variant's alternatives and match them in number. Reordering either side alone would attach
// tags to the wrong types. The same holds for the unions below.
template <>
struct TaggedUnionInfo<cd::WorkspaceScope> {
    static constexpr std::string_view name = "WorkspaceScope";
    static constexpr std::array<std::string_view, 3> tags = {"case", "case_series", "standalone"};
};
template <>
struct TaggedUnionInfo<cd::AssistantScope> {
    static constexpr std::string_view name = "AssistantScope";
    static constexpr std::array<std::string_view, 4> tags = {"case_module", "case_series_module", "standalone",
                                                             "external_mobile"};
};
template <>
struct TaggedUnionInfo<cd::RunInvocation> {
    static constexpr std::string_view name = "RunInvocation";
    static constexpr std::array<std::string_view, 6> tags = {"interactive",        "skill_task",
                                                             "external_conversation", "delegated_task",
                                                             "module_background",  "material_background"};
};
// The tag selects which record is decoded, so "pi" and "native" need their matching fields beside
// the tag.
template <>
struct TaggedUnionInfo<cd::RuntimeSelection> {
    static constexpr std::string_view name = "RuntimeSelection";
    static constexpr std::array<std::string_view, 2> tags = {"pi", "native"};
};

namespace {

// Turns a run-time index into a compile-time alternative. The fold visits each I, but only the one
// equal to `index` decodes: for index 2 the lambda runs once, with the third alternative's type.
// `r` starts as success, so an index beyond the variant would report success and leave `out`
// untouched; callers must pass an index that has an alternative.
template <class Variant, std::size_t... I>
JsonDecodeResult decode_alternative(const JsonDecoder& d, const Json& v, std::size_t index, Variant& out,
                                    bool from_object, std::index_sequence<I...>) {
    JsonDecodeResult r{};
    ((index == I ? (void)([&] {
         std::variant_alternative_t<I, Variant> alt{};
         // In object form the tag still sits among the alternative's fields, so "kind" is excluded
         // by name. In array form the caller has already removed it.
         r = from_object ? decode_json_record_except(d, v, alt, "kind") : decode_json_into(d, v, alt);
         // `out` is replaced only after a successful decode, so a failure leaves the previous
         // value in place.
         if (r) out.template emplace<I>(std::move(alt));
     }())
                 : (void)0),
     ...);
    return r;
}

}  // namespace

// TaggedUnionInfo has no general definition, so the constraint holds only for types with a
// specialization that provides `tags`. Giving a union such a specialization is enough to select
// this codec. RunScope has none and uses its own codec below.
template <class Union>
    requires requires { TaggedUnionInfo<Union>::tags; }
struct JsonCodec<Union> {
    using Variant = decltype(Union::value);
    using Info = TaggedUnionInfo<Union>;

    // Accepts an object with a "kind" member or a non-empty array whose first element is the tag;
    // an empty array is rejected as a wrong type, like a scalar. Finding the tag comes first,
    // since nothing else in the value can be interpreted without it.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, Union& out) {
        const Json* tag = nullptr;
        Json rest;
        const bool from_object = v.is_object();
        if (from_object) {
            // Walks the members instead of looking up the key so that a repeated "kind" is
            // reported as a duplicate. Other keys are left for the alternative's decoder to judge.
            for (const auto& [key, value] : json_object_members(v)) {
                if (key != "kind") continue;
                if (tag) return std::unexpected(d.duplicate_field("kind", value));
                tag = &value;
            }
            if (!tag) return std::unexpected(d.missing_field("kind", v));
        } else if (v.is_array() && !v.empty()) {
            // For ["case", "d1", "w1", "c1"] the tag is "case" and `rest` becomes ["d1", "w1",
            // "c1"], which goes to the alternative's decoder. `tag` points into `v`, not into
            // `rest`, so building `rest` does not disturb it.
            tag = &v[0];
            rest = Json::array();
            for (std::size_t i = 1; i < v.size(); ++i) rest.push_back(v[i]);
        } else {
            return std::unexpected(d.invalid_type(v, "internally tagged enum " + std::string(Info::name)));
        }
        if (!tag->is_string()) return std::unexpected(d.invalid_type(*tag, "variant identifier"));
        const auto& text = tag->template get_ref<const std::string&>();
        // The tag count serves as the "not found" mark: with three tags, 3 means no match and is
        // turned into an error before the index is used. Matching is exact and case-sensitive.
        std::size_t index = Info::tags.size();
        for (std::size_t i = 0; i < Info::tags.size(); ++i) {
            if (Info::tags[i] == text) index = i;
        }
        if (index == Info::tags.size()) return std::unexpected(d.unknown_variant(text, Info::tags, *tag));
        return decode_alternative(d, from_object ? v : rest, index, out.value, from_object,
                                  std::make_index_sequence<std::variant_size_v<Variant>>{});
    }

    // Writes the tag and the fields into one flat object, such as
    // {"kind":"case","data_space_id":...}, the object form that decode reads.
    static void encode(const Union& u, Json& out) {
        out = Json::object();
        out["kind"] = Info::tags[u.value.index()];
        std::visit(
            [&](const auto& alt) {
                Json fields = encode_json(alt);
                // Fields are copied in after the tag, so an alternative with a field named "kind"
                // would overwrite it. The records in these unions have no such field, and new ones
                // must not add it.
                for (auto& [k, val] : fields.items()) out[k] = val;
            },
            u.value);
    }
};

// The run scope: its tag and its content side by side, under `kind` and `workspace`.
template <>
struct JsonCodec<cd::RunScope> {
    // Listed in the order of RunScope's alternatives, because encode indexes this array with the
    // variant's index and decode_content treats 0 as the workspace.
    static constexpr std::array<std::string_view, 2> tags = {"workspace", "external_projection"};

    // `index` must come from tag_index and is therefore 0 or 1; the else branch relies on this and
    // does no further check. Each branch decodes into a local first, so `out` keeps its old value
    // on failure. A workspace scope has a tag of its own and goes through the internally tagged
    // codec above.
    static JsonDecodeResult decode_content(const JsonDecoder& d, const Json& v, std::size_t index, cd::RunScope& out) {
        if (index == 0) {
            cd::WorkspaceScope w;
            if (auto r = decode_json_into(d, v, w); !r) return r;
            out.value = std::move(w);
        } else {
            cd::ExternalProjectionScope e;
            if (auto r = decode_json_into(d, v, e); !r) return r;
            out.value = std::move(e);
        }
        return {};
    }

    // Separates a tag that is not a string from one that is a string but unknown, and gives each
    // its own error.
    static std::expected<std::size_t, JsonError> tag_index(const JsonDecoder& d, const Json& tag) {
        if (!tag.is_string()) return std::unexpected(d.invalid_type(tag, "variant identifier"));
        const auto& text = tag.get_ref<const std::string&>();
        for (std::size_t i = 0; i < tags.size(); ++i) {
            if (tags[i] == text) return i;
        }
        return std::unexpected(d.unknown_variant(text, tags, tag));
    }

    // Reads {"kind":"workspace","workspace":{"kind":"case",...}} or a two-element array of tag and
    // content. The content key is "workspace" for both tags, so an external projection is also
    // found under that name. Members may come in any order, since both are collected before either
    // is decoded.
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, cd::RunScope& out) {
        const Json* tag = nullptr;
        const Json* content = nullptr;
        if (v.is_object()) {
            // Scans the members to catch repeated keys. Keys other than these two are ignored
            // here, unlike in the internally tagged codec, which passes the object on to the
            // record decoder.
            for (const auto& [key, value] : json_object_members(v)) {
                if (key == "kind") {
                    if (tag) return std::unexpected(d.duplicate_field("kind", value));
                    tag = &value;
                } else if (key == "workspace") {
                    if (content) return std::unexpected(d.duplicate_field("workspace", value));
                    content = &value;
                }
            }
            if (!tag) return std::unexpected(d.missing_field("kind", v));
            // The tag is checked before the content is required, so {"kind":"x"} reports an
            // unknown variant, while {"kind":"workspace"} reports the missing "workspace".
            auto index = tag_index(d, *tag);
            if (!index) return std::unexpected(std::move(index.error()));
            if (!content) return std::unexpected(d.missing_field("workspace", v));
            return decode_content(d, *content, *index, out);
        }
        if (v.is_array()) {
            // Exactly two elements are allowed. A shorter array is a length error, while a longer
            // one is reported at its third element, the first that does not belong.
            if (v.size() < 2) return std::unexpected(d.invalid_length(v.size(), "tuple of 2 elements", v));
            if (v.size() > 2) return std::unexpected(d.trailing_characters(v[2]));
            auto index = tag_index(d, v[0]);
            if (!index) return std::unexpected(std::move(index.error()));
            return decode_content(d, v[1], *index, out);
        }
        return std::unexpected(d.invalid_type(v, "adjacently tagged enum RunScope"));
    }

    // Keeps the alternative nested under "workspace" instead of merging it, so the inner "kind" of
    // a workspace scope cannot collide with the outer one.
    static void encode(const cd::RunScope& s, Json& out) {
        out = Json::object();
        out["kind"] = tags[s.value.index()];
        std::visit([&](const auto& alt) { out["workspace"] = encode_json(alt); }, s.value);
    }
};

// The top-level record of a run. Its union-valued members rely on the codecs defined above, which
// is why this table comes after them.
QM_RECORD(AgentRunEnvelope, "AgentRunEnvelope", json_field<&cd::AgentRunEnvelope::run_id>("run_id"),
          json_field<&cd::AgentRunEnvelope::principal_id>("principal_id"),
          json_field<&cd::AgentRunEnvelope::scope>("scope"), json_field<&cd::AgentRunEnvelope::assistant>("assistant"),
          json_field<&cd::AgentRunEnvelope::invocation>("invocation"),
          json_field<&cd::AgentRunEnvelope::series_authority>("series_authority"),
          json_field<&cd::AgentRunEnvelope::session_id>("session_id"),
          json_field<&cd::AgentRunEnvelope::runtime>("runtime"),
          json_field<&cd::AgentRunEnvelope::skill_set_snapshot_id>("skill_set_snapshot_id"),
          json_field<&cd::AgentRunEnvelope::context_provider_id>("context_provider_id"),
          json_field<&cd::AgentRunEnvelope::capability_snapshot_id>("capability_snapshot_id"),
          json_field<&cd::AgentRunEnvelope::permission_profile_id>("permission_profile_id"),
          json_field<&cd::AgentRunEnvelope::credit_threshold_policy_snapshot_id>("credit_threshold_policy_snapshot_id"),
          json_field<&cd::AgentRunEnvelope::artifact_target>("artifact_target"));

// Pairs each enumerator with its JSON text, so these strings are the accepted spellings of the
// confidence.
template <>
struct JsonEnum<cd::EvidenceQaConfidence> {
    static constexpr JsonVariant variants[] = {{cd::EvidenceQaConfidence::high, "high"},
                                               {cd::EvidenceQaConfidence::medium, "medium"},
                                               {cd::EvidenceQaConfidence::low, "low"}};
};

QM_RECORD(EvidenceQaModelOutput, "EvidenceQaModelOutput", json_field<&cd::EvidenceQaModelOutput::answer>("answer"),
          json_field<&cd::EvidenceQaModelOutput::sources>("sources"),
          json_field<&cd::EvidenceQaModelOutput::confidence>("confidence"));
// "pointId" is the one JSON name in these tables that differs from its member; the others repeat
// the member name.
QM_RECORD(RebuttalItem, "RebuttalItem", json_field<&cd::RebuttalItem::point_id>("pointId"),
          json_field<&cd::RebuttalItem::rebuttal>("rebuttal"), json_field<&cd::RebuttalItem::sources>("sources"));
QM_RECORD(RebuttalModelOutput, "RebuttalModelOutput", json_field<&cd::RebuttalModelOutput::items>("items"));
QM_RECORD(DebateIssue, "DebateIssue", json_field<&cd::DebateIssue::issue>("issue"),
          json_field<&cd::DebateIssue::points>("points"));
QM_RECORD(DebateCardModelOutput, "DebateCardModelOutput", json_field<&cd::DebateCardModelOutput::issues>("issues"),
          json_field<&cd::DebateCardModelOutput::closing>("closing"));

#undef QM_RECORD

}  // namespace qm::core

namespace qm::case_domain {

using detail::decode_record_text;

// Uses the same field table as parse_agent_run_envelope, so a field added to the table takes part
// in both directions.
std::string agent_run_envelope_to_text(const AgentRunEnvelope& e) { return core::encode_json_text(e); }

// A failure comes back as an error string in the expected, so callers must test the result before
// using the envelope.
std::expected<AgentRunEnvelope, std::string> parse_agent_run_envelope(std::string_view text) {
    return decode_record_text<AgentRunEnvelope>(text);
}

// Takes the text as JSON and does not look for it inside prose. For a model answer with
// surrounding text, the passages from slow_line_answer_candidates can be tried in turn.
std::expected<EvidenceQaModelOutput, std::string> parse_evidence_qa_output(std::string_view text) {
    return decode_record_text<EvidenceQaModelOutput>(text);
}
std::expected<RebuttalModelOutput, std::string> parse_rebuttal_output(std::string_view text) {
    return decode_record_text<RebuttalModelOutput>(text);
}
std::expected<DebateCardModelOutput, std::string> parse_debate_card_output(std::string_view text) {
    return decode_record_text<DebateCardModelOutput>(text);
}
// Writes the JSON names that the matching parser reads; the two functions below do the same for
// their types.
core::Json evidence_qa_output_to_json(const EvidenceQaModelOutput& o) { return core::encode_json(o); }
core::Json rebuttal_output_to_json(const RebuttalModelOutput& o) { return core::encode_json(o); }
core::Json debate_card_output_to_json(const DebateCardModelOutput& o) { return core::encode_json(o); }

// Returns two or three texts to try, from least to most trimmed: the answer unchanged, then its
// first fenced block or, without a fence, the whole answer trimmed, then the first balanced object
// in that body. Nothing is parsed as a record here, and duplicates are kept: for an answer of just
// {"a":1} the three entries are equal.
std::vector<std::string> slow_line_answer_candidates(std::string_view answer) {
    std::vector<std::string> out{std::string(answer)};
    std::string body;
    const auto fence = answer.find("```");
    if (fence == std::string_view::npos) {
        body = core::trim_copy(answer, core::is_space_tab_or_newline);
    } else {
        // Skips the rest of the fence line, so a language word after the backticks is dropped:
        // "```json\n{}\n```" gives the body "{}". With no newline after the fence, `start` is the
        // end of the answer and the body is empty; substr permits that position.
        const auto line_end = answer.find('\n', fence);
        const auto start = line_end == std::string_view::npos ? answer.size() : line_end + 1;
        // The search starts after the fence line so that it cannot match the opening fence. If no
        // closing fence follows, as in a truncated answer, the body runs to the end.
        const auto close = answer.find("```", start);
        body = core::trim_copy(
            answer.substr(start, close == std::string_view::npos ? std::string_view::npos : close - start),
            core::is_space_tab_or_newline);
    }
    // Copied rather than moved, because the search below still reads `body`.
    out.push_back(body);
    // The first balanced object; braces inside strings do not count.
    for (size_t open = body.find('{'); open != std::string::npos; open = body.find('{', open + 1)) {
        // An opening brace that yields no balanced object is skipped and the search resumes one
        // character later, so a stray brace in front does not hide a later object. Only the first
        // success is added; if none is found, the result keeps its two entries.
        if (const auto object = core::balanced_json_object(body, open)) {
            out.emplace_back(*object);
            return out;
        }
    }
    return out;
}

}  // namespace qm::case_domain
