// The result preview of a tool call: the compact digest of what a tool
// returned that its tool_execution event keeps and the workbench shows
// again. One record serves every tool; a preview carries only the members
// that apply to the call's result (a count, a written document, web results,
// law hits, knowledge-base hits, a document read, citations, notes on law
// names, data-source and version remarks, court-case facts).
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"

namespace qm::agent_store {

using core::Json;

// One web result.
struct ToolExecutionPublicLink {
    std::string title, url;
    std::optional<std::string> snippet, published_at;
    bool operator==(const ToolExecutionPublicLink&) const = default;
};

// One law provision found (or, in "unresolved", one that was not).
struct ToolExecutionLawHit {
    std::string law, article;
    std::optional<std::string> version, regulation_id;
    bool non_current = false;  // always written
    std::optional<std::string> excerpt, effective_date, validity, verdict;
    bool operator==(const ToolExecutionLawHit&) const = default;
};

// One knowledge-base hit.
struct ToolExecutionKbHit {
    std::string relative_path, title;
    std::optional<std::string> zone, kind, source_kind, card_source_path;
    bool reference_only = false, lawyer_verified = false;  // always written
    std::optional<std::string> wiki_status;
    bool is_case = false;  // always written
    bool operator==(const ToolExecutionKbHit&) const = default;
};

// The case document the tool read.
struct ToolExecutionDocumentRead {
    std::string document_link_id, title;
    std::optional<std::int64_t> source_view_revision;
    bool workspace_attachment = false;
    bool operator==(const ToolExecutionDocumentRead&) const = default;
};

// What became of one law name the tool was asked about; the "yuandian"
// members hold what the legal-data service answered for it.
struct ToolExecutionLawNameNote {
    std::string law;
    std::optional<std::string> article;
    std::string status;
    std::optional<std::string> resolved_law;
    std::optional<std::int64_t> article_count;
    std::vector<std::string> candidates;  // left out when empty
    std::optional<std::string> yuandian, yuandian_source, yuandian_validity, yuandian_reason, fetched_on, excerpt;
    bool operator==(const ToolExecutionLawNameNote&) const = default;
};

// The detailed citation card of an answer (camelCase members).
struct DetailCitation {
    std::string kind, target_id, label;
    std::optional<std::string> law_name, article, case_no;
    std::uint64_t content_chars = 0;
    std::string content_hash;
    std::optional<std::string> local_path, source_id;
    bool historical = false, issued = false;
    std::optional<std::string> law_source, corpus_version;
    bool operator==(const DetailCitation&) const = default;
};

// One page of a person lookup on the enforcement information site: the list
// it is, what came back (the status code and its Chinese reason) and the
// count the site reported.
struct ToolExecutionLookupPage {
    std::string page, label, status, reason;
    std::int64_t total = 0;
    bool truncated = false;
    bool operator==(const ToolExecutionLookupPage&) const = default;
};

// One looked-up subject: its name, its credential only ever masked, whether
// it was run, and its pages.
struct ToolExecutionLookupPerson {
    std::string name;
    std::optional<std::string> credential_masked;
    std::string status;
    std::vector<ToolExecutionLookupPage> pages;
    bool operator==(const ToolExecutionLookupPerson&) const = default;
};

// Written in member order: absent values, empty lists and the flags that
// are only written when true are left out; "truncated" is always written,
// so the smallest preview is {"truncated":false}.
struct ToolExecutionPreview {
    std::optional<std::int64_t> count;
    std::optional<std::string> status, law, article;
    std::optional<std::int64_t> replaced_count;
    std::optional<std::string> written_document_id, file_name, relative_location, template_name, document_id;
    bool overwritten = false;
    std::vector<ToolExecutionPublicLink> results;
    std::vector<ToolExecutionLawHit> laws;
    std::vector<ToolExecutionKbHit> kb_hits;
    std::optional<ToolExecutionDocumentRead> document_read;
    std::optional<DetailCitation> detail_citation;
    std::optional<std::string> retrieval_source;
    bool truncated = false;
    bool yuandian_unavailable = false, entity_unresolved = false;
    std::optional<std::string> source, provider, fallback_reason, reason_code;
    std::optional<std::uint32_t> estimated_credits;  // "estimatedCredits", the one camelCase key
    std::optional<std::string> validity, data_version, cutoff;
    bool version_warning = false;
    std::optional<std::string> law_source, match_level;
    std::vector<ToolExecutionLawHit> unresolved;
    std::vector<DetailCitation> detail_citations;
    std::vector<std::int64_t> missing_numbers;
    std::vector<ToolExecutionLawNameNote> law_name_notes;
    std::optional<std::string> procedure, court, judgment_date, gist, gist_field;
    std::vector<ToolExecutionLookupPerson> lookup_people;
    bool operator==(const ToolExecutionPreview&) const = default;
};

Json tool_public_link_to_json(const ToolExecutionPublicLink& link);
Json tool_execution_preview_to_json(const ToolExecutionPreview& preview);
// Reads a preview back: every member may be missing (a text or record reads
// as absent, a list as empty, a flag, "truncated" too, as false); unknown
// keys are skipped. Within a record, the members it always writes must be
// there ("missing field `law`"). The text of the decoding error.
std::expected<ToolExecutionPreview, std::string> tool_execution_preview_from_json(const Json& value);

}  // namespace qm::agent_store

namespace qm::core {

// For readers on the record codec, where a key given twice in a text is
// refused. Written by hand: lists left out when empty and flags left out
// when false are not the codec's own presence rules.
template <>
struct JsonCodec<agent_store::ToolExecutionPreview> {
    static JsonDecodeResult decode(const JsonDecoder& d, const Json& v, agent_store::ToolExecutionPreview& out);
    static void encode(const agent_store::ToolExecutionPreview& v, Json& out);
};

}  // namespace qm::core
