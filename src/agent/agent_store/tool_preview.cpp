// The one JSON form of a tool call's result preview, written and read.
#include "agent/agent_store/tool_preview.h"

namespace qm::agent_store {
namespace {

// Turns a tool call's preview into JSON and back. Each JsonRecord specialization is a table tying
// a struct's members to JSON keys, which the generic encode_json and decode_json follow. The
// preview and its law name notes take a detour through the helper structs PreviewFields and
// LawNameNoteFields, in which empty lists and most false flags become none, and hand-written
// codecs copy between the two shapes. Members marked kOmit lose their key when none, which keeps
// the JSON short. The functions at the end are the way in for the rest of the store.
inline constexpr core::JsonFieldOptions kOmit{.skip_if_none = true};
// Always written; a reader that finds it missing takes the default.
inline constexpr core::JsonFieldOptions kAlways{.use_default = true};

// The note as the codec sees it: its candidates none when empty.
struct LawNameNoteFields {
    // Member order matters: the codec below fills this struct by position. Many neighbours are
    // strings, so swapping two of them would still compile and would put values under the wrong
    // keys.
    std::string law;
    std::optional<std::string> article;
    std::string status;
    std::optional<std::string> resolved_law;
    std::optional<std::int64_t> article_count;
    // Optional here, while the public note has a plain list; unless_empty and or_empty convert
    // between them.
    std::optional<std::vector<std::string>> candidates;
    std::optional<std::string> yuandian, yuandian_source, yuandian_validity, yuandian_reason, fetched_on, excerpt;
};

// The preview as the codec sees it: every list none when empty, every flag
// but "truncated" none when false.
struct PreviewFields {
    // Only none is skipped, so a count of 0 is still written, unlike an empty list. The codec
    // assigns the members of this struct by name, so their order is free.
    std::optional<std::int64_t> count;
    std::optional<std::string> status, law, article;
    std::optional<std::int64_t> replaced_count;
    std::optional<std::string> written_document_id, file_name, relative_location, template_name, document_id;
    // Written only when true. A reader cannot tell a stored false from a missing key, as both come
    // back as false.
    std::optional<bool> overwritten;
    std::optional<std::vector<ToolExecutionPublicLink>> results;
    std::optional<std::vector<ToolExecutionLawHit>> laws;
    std::optional<std::vector<ToolExecutionKbHit>> kb_hits;
    std::optional<ToolExecutionDocumentRead> document_read;
    std::optional<DetailCitation> detail_citation;
    std::optional<std::string> retrieval_source;
    // A plain bool, because its key is written even when the value is false.
    bool truncated = false;
    std::optional<bool> yuandian_unavailable, entity_unresolved;
    std::optional<std::string> source, provider, fallback_reason, reason_code;
    std::optional<std::uint32_t> estimated_credits;
    std::optional<std::string> validity, data_version, cutoff;
    std::optional<bool> version_warning;
    std::optional<std::string> law_source, match_level;
    // Shares its element type with laws, so both lists use the same keys for each hit.
    std::optional<std::vector<ToolExecutionLawHit>> unresolved;
    // A key separate from the single detail_citation; neither is derived from the other here.
    std::optional<std::vector<DetailCitation>> detail_citations;
    std::optional<std::vector<std::int64_t>> missing_numbers;
    std::optional<std::vector<ToolExecutionLawNameNote>> law_name_notes;
    std::optional<std::string> procedure, court, judgment_date, gist, gist_field;
    std::optional<std::vector<ToolExecutionLookupPerson>> lookup_people;
};

// Copies, since encoding must leave the preview untouched. An empty list gives none and so no key,
// while {3, 7} gives a list that is written as [3,7].
template <class T>
std::optional<std::vector<T>> unless_empty(const std::vector<T>& v) {
    if (v.empty()) return std::nullopt;
    return v;
}
// Moves the list out, so use it only on a helper struct that is about to be dropped. A missing key
// and an explicit [] both end as an empty list, which means that a [] that was read is not written
// again.
template <class T>
std::vector<T> or_empty(std::optional<std::vector<T>>& v) {
    return v ? std::move(*v) : std::vector<T>{};
}
// Turns false into none, so that kOmit drops the key; decoding restores it with value_or(false).
std::optional<bool> only_true(bool v) { return v ? std::optional<bool>(true) : std::nullopt; }

}  // namespace
}  // namespace qm::agent_store

namespace qm::core {

namespace as = agent_store;

// These specializations have to sit in qm::core, where the templates are declared, and come before
// the first use that would instantiate them. That is why element types precede the records that
// contain them. Title and url have no option, so neither the skipping nor the default applies to
// them.
template <>
struct JsonRecord<as::ToolExecutionPublicLink> {
    using R = as::ToolExecutionPublicLink;
    static constexpr std::string_view name = "ToolExecutionPublicLink";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::title>("title"),
        json_field<&R::url>("url"),
        json_field<&R::snippet>("snippet", as::kOmit),
        json_field<&R::published_at>("published_at", as::kOmit),
    };
};
// Serves both laws and unresolved in the preview, so a changed key shows up in both lists.
// non_current is written even when false.
template <>
struct JsonRecord<as::ToolExecutionLawHit> {
    using R = as::ToolExecutionLawHit;
    static constexpr std::string_view name = "ToolExecutionLawHit";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::law>("law"),
        json_field<&R::article>("article"),
        json_field<&R::version>("version", as::kOmit),
        json_field<&R::regulation_id>("regulation_id", as::kOmit),
        json_field<&R::non_current>("non_current", as::kAlways),
        json_field<&R::excerpt>("excerpt", as::kOmit),
        json_field<&R::effective_date>("effective_date", as::kOmit),
        json_field<&R::validity>("validity", as::kOmit),
        json_field<&R::verdict>("verdict", as::kOmit),
    };
};
// The three flags use kAlways, so each hit states them outright, and JSON that lacks one still
// reads with the default.
template <>
struct JsonRecord<as::ToolExecutionKbHit> {
    using R = as::ToolExecutionKbHit;
    static constexpr std::string_view name = "ToolExecutionKbHit";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::relative_path>("relative_path"),
        json_field<&R::title>("title"),
        json_field<&R::zone>("zone", as::kOmit),
        json_field<&R::kind>("kind", as::kOmit),
        json_field<&R::source_kind>("source_kind", as::kOmit),
        json_field<&R::card_source_path>("card_source_path", as::kOmit),
        json_field<&R::reference_only>("reference_only", as::kAlways),
        json_field<&R::lawyer_verified>("lawyer_verified", as::kAlways),
        json_field<&R::wiki_status>("wiki_status", as::kOmit),
        json_field<&R::is_case>("is_case", as::kAlways),
    };
};
// Comes before the person record, which holds these pages. total and truncated may be missing in
// the input; the other four have no such default.
template <>
struct JsonRecord<as::ToolExecutionLookupPage> {
    using R = as::ToolExecutionLookupPage;
    static constexpr std::string_view name = "ToolExecutionLookupPage";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::page>("page"),
        json_field<&R::label>("label"),
        json_field<&R::status>("status"),
        json_field<&R::reason>("reason"),
        json_field<&R::total>("total", as::kAlways),
        json_field<&R::truncated>("truncated", as::kAlways),
    };
};
// pages is marked kAlways, so its key stays, unlike the lists of PreviewFields, whose keys vanish
// when empty.
template <>
struct JsonRecord<as::ToolExecutionLookupPerson> {
    using R = as::ToolExecutionLookupPerson;
    static constexpr std::string_view name = "ToolExecutionLookupPerson";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::name>("name"),
        json_field<&R::credential_masked>("credential_masked", as::kOmit),
        json_field<&R::status>("status"),
        json_field<&R::pages>("pages", as::kAlways),
    };
};
// An absent source_view_revision has no key, while workspace_attachment is always spelled out.
template <>
struct JsonRecord<as::ToolExecutionDocumentRead> {
    using R = as::ToolExecutionDocumentRead;
    static constexpr std::string_view name = "ToolExecutionDocumentRead";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::document_link_id>("document_link_id"),
        json_field<&R::title>("title"),
        json_field<&R::source_view_revision>("source_view_revision", as::kOmit),
        json_field<&R::workspace_attachment>("workspace_attachment", as::kAlways),
    };
};
// Keys are in camel case here, unlike the snake case of the neighbouring records: target_id is
// "targetId". They are part of the written format, so renaming one stops previews already written
// from being read as before. The same table serves the single citation and the list.
template <>
struct JsonRecord<as::DetailCitation> {
    using R = as::DetailCitation;
    static constexpr std::string_view name = "DetailCitation";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::kind>("kind"),
        json_field<&R::target_id>("targetId"),
        json_field<&R::label>("label"),
        json_field<&R::law_name>("lawName", as::kOmit),
        json_field<&R::article>("article", as::kOmit),
        json_field<&R::case_no>("caseNo", as::kOmit),
        json_field<&R::content_chars>("contentChars"),
        json_field<&R::content_hash>("contentHash"),
        json_field<&R::local_path>("localPath", as::kOmit),
        json_field<&R::source_id>("sourceId", as::kOmit),
        json_field<&R::historical>("historical", as::kAlways),
        json_field<&R::issued>("issued", as::kAlways),
        json_field<&R::law_source>("lawSource", as::kOmit),
        json_field<&R::corpus_version>("corpusVersion", as::kOmit),
    };
};
template <>
struct JsonRecord<as::LawNameNoteFields> {
    using R = as::LawNameNoteFields;
    // The name is that of the public note, not of the helper struct being described.
    static constexpr std::string_view name = "ToolExecutionLawNameNote";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::law>("law"),
        json_field<&R::article>("article", as::kOmit),
        json_field<&R::status>("status"),
        json_field<&R::resolved_law>("resolved_law", as::kOmit),
        json_field<&R::article_count>("article_count", as::kOmit),
        json_field<&R::candidates>("candidates", as::kOmit),
        json_field<&R::yuandian>("yuandian", as::kOmit),
        json_field<&R::yuandian_source>("yuandian_source", as::kOmit),
        json_field<&R::yuandian_validity>("yuandian_validity", as::kOmit),
        json_field<&R::yuandian_reason>("yuandian_reason", as::kOmit),
        json_field<&R::fetched_on>("fetched_on", as::kOmit),
        json_field<&R::excerpt>("excerpt", as::kOmit),
    };
};
// A codec instead of a field table, because the public note has to pass through LawNameNoteFields.
// It also handles each element of law_name_notes in the preview.
template <>
struct JsonCodec<as::ToolExecutionLawNameNote> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, as::ToolExecutionLawNameNote& out) {
        as::LawNameNoteFields f;
        // A failed decode returns before out is assigned, so the caller's note keeps its old
        // value.
        if (auto r = decode_json_into(d, v, f); !r) return r;
        // Filled by position: twelve values in the member order of ToolExecutionLawNameNote, with
        // candidates sixth. A member inserted in the middle of either struct shifts the ones after
        // it, so change this list and the one in encode together.
        out = {std::move(f.law),           std::move(f.article),         std::move(f.status),
               std::move(f.resolved_law),  f.article_count,              as::or_empty(f.candidates),
               std::move(f.yuandian),      std::move(f.yuandian_source), std::move(f.yuandian_validity),
               std::move(f.yuandian_reason), std::move(f.fetched_on),    std::move(f.excerpt)};
        return {};
    }
    static void encode(const as::ToolExecutionLawNameNote& v, Json& out) {
        // Also by position, this time in the order of LawNameNoteFields. The values are copied
        // because the note is const.
        out = encode_json(as::LawNameNoteFields{v.law, v.article, v.status, v.resolved_law, v.article_count,
                                                as::unless_empty(v.candidates), v.yuandian, v.yuandian_source,
                                                v.yuandian_validity, v.yuandian_reason, v.fetched_on, v.excerpt});
    }
};
template <>
struct JsonRecord<as::PreviewFields> {
    using R = as::PreviewFields;
    // Carries the public type's name, although the table describes the helper struct.
    static constexpr std::string_view name = "ToolExecutionPreview";
    // Every entry except truncated uses kOmit, so a preview whose other members are all none,
    // empty or false is written as {"truncated":false}. Two keys differ from the naming of the
    // rest: template_name is stored as "template", a word C++ reserves, and estimated_credits as
    // "estimatedCredits".
    static constexpr JsonFieldInfo fields[] = {
        json_field<&R::count>("count", as::kOmit),
        json_field<&R::status>("status", as::kOmit),
        json_field<&R::law>("law", as::kOmit),
        json_field<&R::article>("article", as::kOmit),
        json_field<&R::replaced_count>("replaced_count", as::kOmit),
        json_field<&R::written_document_id>("written_document_id", as::kOmit),
        json_field<&R::file_name>("file_name", as::kOmit),
        json_field<&R::relative_location>("relative_location", as::kOmit),
        json_field<&R::template_name>("template", as::kOmit),
        json_field<&R::document_id>("document_id", as::kOmit),
        json_field<&R::overwritten>("overwritten", as::kOmit),
        json_field<&R::results>("results", as::kOmit),
        json_field<&R::laws>("laws", as::kOmit),
        json_field<&R::kb_hits>("kb_hits", as::kOmit),
        json_field<&R::document_read>("document_read", as::kOmit),
        json_field<&R::detail_citation>("detail_citation", as::kOmit),
        json_field<&R::retrieval_source>("retrieval_source", as::kOmit),
        json_field<&R::truncated>("truncated", as::kAlways),
        json_field<&R::yuandian_unavailable>("yuandian_unavailable", as::kOmit),
        json_field<&R::entity_unresolved>("entity_unresolved", as::kOmit),
        json_field<&R::source>("source", as::kOmit),
        json_field<&R::provider>("provider", as::kOmit),
        json_field<&R::fallback_reason>("fallback_reason", as::kOmit),
        json_field<&R::reason_code>("reason_code", as::kOmit),
        json_field<&R::estimated_credits>("estimatedCredits", as::kOmit),
        json_field<&R::validity>("validity", as::kOmit),
        json_field<&R::data_version>("data_version", as::kOmit),
        json_field<&R::cutoff>("cutoff", as::kOmit),
        json_field<&R::version_warning>("version_warning", as::kOmit),
        json_field<&R::law_source>("law_source", as::kOmit),
        json_field<&R::match_level>("match_level", as::kOmit),
        json_field<&R::unresolved>("unresolved", as::kOmit),
        json_field<&R::detail_citations>("detail_citations", as::kOmit),
        json_field<&R::missing_numbers>("missing_numbers", as::kOmit),
        json_field<&R::law_name_notes>("law_name_notes", as::kOmit),
        json_field<&R::procedure>("procedure", as::kOmit),
        json_field<&R::court>("court", as::kOmit),
        json_field<&R::judgment_date>("judgment_date", as::kOmit),
        json_field<&R::gist>("gist", as::kOmit),
        json_field<&R::gist_field>("gist_field", as::kOmit),
        json_field<&R::lookup_people>("lookup_people", as::kOmit),
    };
};

// Reads into the helper struct first, then converts to the public form. A new preview field needs
// a member in PreviewFields, an entry in the table above and a line in both decode and encode;
// leaving out one of the copy lines still compiles, but the value is silently lost.
JsonDecodeResult JsonCodec<as::ToolExecutionPreview>::decode(const JsonDecoder& d, const Json& v,
                                                            as::ToolExecutionPreview& out) {
    as::PreviewFields f;
    // The generic decoder reports errors of nested records as well, so the conversion below starts
    // only from a complete read.
    if (auto r = decode_json_into(d, v, f); !r) return r;
    // Filled separately and moved into out at the end, so out changes only on success.
    as::ToolExecutionPreview p;
    p.count = f.count;
    p.status = std::move(f.status);
    p.law = std::move(f.law);
    p.article = std::move(f.article);
    p.replaced_count = f.replaced_count;
    p.written_document_id = std::move(f.written_document_id);
    p.file_name = std::move(f.file_name);
    p.relative_location = std::move(f.relative_location);
    p.template_name = std::move(f.template_name);
    p.document_id = std::move(f.document_id);
    // Missing means false, the counterpart of only_true in encode. The other three optional flags
    // below follow the same rule.
    p.overwritten = f.overwritten.value_or(false);
    // A missing list becomes an empty one, so users of the preview need no check for none.
    p.results = as::or_empty(f.results);
    p.laws = as::or_empty(f.laws);
    p.kb_hits = as::or_empty(f.kb_hits);
    p.document_read = std::move(f.document_read);
    p.detail_citation = std::move(f.detail_citation);
    p.retrieval_source = std::move(f.retrieval_source);
    // Needs no value_or: the field is a plain bool, and kAlways supplies the default when the key
    // is missing.
    p.truncated = f.truncated;
    p.yuandian_unavailable = f.yuandian_unavailable.value_or(false);
    p.entity_unresolved = f.entity_unresolved.value_or(false);
    p.source = std::move(f.source);
    p.provider = std::move(f.provider);
    p.fallback_reason = std::move(f.fallback_reason);
    p.reason_code = std::move(f.reason_code);
    p.estimated_credits = f.estimated_credits;
    p.validity = std::move(f.validity);
    p.data_version = std::move(f.data_version);
    p.cutoff = std::move(f.cutoff);
    p.version_warning = f.version_warning.value_or(false);
    p.law_source = std::move(f.law_source);
    p.match_level = std::move(f.match_level);
    p.unresolved = as::or_empty(f.unresolved);
    p.detail_citations = as::or_empty(f.detail_citations);
    p.missing_numbers = as::or_empty(f.missing_numbers);
    p.law_name_notes = as::or_empty(f.law_name_notes);
    p.procedure = std::move(f.procedure);
    p.court = std::move(f.court);
    p.judgment_date = std::move(f.judgment_date);
    p.gist = std::move(f.gist);
    p.gist_field = std::move(f.gist_field);
    p.lookup_people = as::or_empty(f.lookup_people);
    // f has been emptied by the moves above and is not used after this point.
    out = std::move(p);
    return {};
}

// Mirror of decode, member by member. Everything is copied because the preview is const, and the
// table for PreviewFields then decides which keys appear.
void JsonCodec<as::ToolExecutionPreview>::encode(const as::ToolExecutionPreview& p, Json& out) {
    as::PreviewFields f;
    f.count = p.count;
    f.status = p.status;
    f.law = p.law;
    f.article = p.article;
    f.replaced_count = p.replaced_count;
    f.written_document_id = p.written_document_id;
    f.file_name = p.file_name;
    f.relative_location = p.relative_location;
    f.template_name = p.template_name;
    f.document_id = p.document_id;
    // With overwritten false the key is absent; with true it is written as true.
    f.overwritten = as::only_true(p.overwritten);
    // An empty result list loses its key here, so the JSON does not tell a search without hits
    // from a call that had no results to list. The count, when set, still does.
    f.results = as::unless_empty(p.results);
    f.laws = as::unless_empty(p.laws);
    f.kb_hits = as::unless_empty(p.kb_hits);
    // Already optional in the preview, so it is copied without a helper; when present, its own
    // record table writes it as a nested object.
    f.document_read = p.document_read;
    f.detail_citation = p.detail_citation;
    f.retrieval_source = p.retrieval_source;
    // Copied as it is, without only_true, so that false is written too.
    f.truncated = p.truncated;
    f.yuandian_unavailable = as::only_true(p.yuandian_unavailable);
    f.entity_unresolved = as::only_true(p.entity_unresolved);
    f.source = p.source;
    f.provider = p.provider;
    f.fallback_reason = p.fallback_reason;
    f.reason_code = p.reason_code;
    f.estimated_credits = p.estimated_credits;
    f.validity = p.validity;
    f.data_version = p.data_version;
    f.cutoff = p.cutoff;
    f.version_warning = as::only_true(p.version_warning);
    f.law_source = p.law_source;
    f.match_level = p.match_level;
    f.unresolved = as::unless_empty(p.unresolved);
    f.detail_citations = as::unless_empty(p.detail_citations);
    // For example, {3, 7} is written as "missing_numbers":[3,7] and read back as the same list,
    // while an empty list leaves no key and reads back as empty.
    f.missing_numbers = as::unless_empty(p.missing_numbers);
    // Each note then goes through its own codec, which drops empty candidates in the same way.
    f.law_name_notes = as::unless_empty(p.law_name_notes);
    f.procedure = p.procedure;
    f.court = p.court;
    f.judgment_date = p.judgment_date;
    f.gist = p.gist;
    f.gist_field = p.gist_field;
    f.lookup_people = as::unless_empty(p.lookup_people);
    out = encode_json(f);
}

}  // namespace qm::core

namespace qm::agent_store {

// Uses the same field table as the entries of results, so a link has one form whether it is
// written alone or within a preview.
Json tool_public_link_to_json(const ToolExecutionPublicLink& link) { return core::encode_json(link); }

// Picks the codec above by type, so empty lists and the omitted flags are left out here too.
Json tool_execution_preview_to_json(const ToolExecutionPreview& preview) { return core::encode_json(preview); }

// Reduces the decoder's error to its text, so callers need not know the core error type. No partly
// filled preview is returned on failure.
std::expected<ToolExecutionPreview, std::string> tool_execution_preview_from_json(const Json& value) {
    auto decoded = core::decode_json<ToolExecutionPreview>(value);
    if (!decoded) return std::unexpected(decoded.error().text());
    return std::move(*decoded);
}

}  // namespace qm::agent_store
