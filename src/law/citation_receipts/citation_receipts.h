// Receipts of what an agent really read: one record per law article (or,
// later, per case) read through a tool, the citation link the model may use
// for it, the run's registry that issues those links, and the collection of
// the issued receipts from a finished turn.
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/core/json.h"

namespace qm::citation_receipts {

inline constexpr std::size_t kReceiptCap = 60;

struct DetailCitation {
    std::string kind;  // "law" or "case"
    std::string targetId;
    std::string label;
    std::string contentHash;
    std::optional<std::string> lawName;
    std::optional<std::string> article;  // Arabic digits
    std::optional<std::string> caseNo;
    std::optional<std::string> localPath;
    std::optional<std::string> sourceId;
    std::optional<std::string> lawSource;  // "local" or "nas"
    std::optional<std::string> corpusVersion;
    std::size_t contentChars = 0;
    bool historical = false;
    bool issued = false;
    bool operator==(const DetailCitation&) const = default;
};

// Lower-case hex SHA-256 of the text trimmed.
std::string content_hash_hex(std::string_view text);
// The first key holding a JSON string: that string when it is not blank,
// none when it is (later keys are not tried); none without such a key.
std::optional<std::string> first_nonblank_string_field(const core::Json& value,
                                                       std::initializer_list<std::string_view> keys);
bool has_non_id_char(std::string_view text);
// No white space, full-width brackets made ASCII.
std::string normalize_case_number(std::string_view text);
// (2023)京01民终123号 in either bracket width, at most 200 bytes normalised.
bool is_case_number(std::string_view text);
bool is_safe_relative_path(std::string_view path);
bool receipt_law_matches_label(const DetailCitation& receipt);
bool receipt_case_matches_label(const DetailCitation& receipt);
bool validate_detail_citation(const DetailCitation& receipt);
// Whether two receipts of one target id name the same source.
bool same_detail_citation(const DetailCitation& a, const DetailCitation& b);

core::Json write_detail_citation_json(const DetailCitation& receipt);
std::optional<DetailCitation> read_detail_citation_json(const core::Json& value);

// "lawdb:" and the hash of the four values joined by line feeds.
std::string law_db_target_id(std::string_view law_name, std::uint32_t article, std::string_view suffix,
                             std::string_view effective_date);
// "local" or "nas" for the two law-library labels.
std::optional<std::string> parse_law_source_label(std::string_view label);

// The receipt of one tool result; none for tools that read no source and
// for whatever is missing, ambiguous or unsafe.
std::optional<DetailCitation> build_detail_citation(std::string_view tool_name, const core::Json& result);

// The receipts of one run's scope: at most 60 targets, and the targets seen
// with two different receipts, whose links are withdrawn.
class CitationReceiptRegistry {
public:
    // Removes forged citation keys, then writes "_quillmark_cite" (when the
    // link is issued) and "_quillmark_cite_receipt" into the result.
    void record(std::string_view tool_name, core::Json& result);
    std::size_t size() const;

private:
    mutable std::mutex mutex_;
    std::map<std::string, DetailCitation> receipts_;
    std::set<std::string> conflicts_;
};

void record_citation_detail_receipt(CitationReceiptRegistry& registry, std::string_view tool_name, core::Json& result);

// The issued receipts of a completed turn record, in order of first
// appearance, at most 60.
std::vector<DetailCitation> collect_detail_citations(const core::Json& turn);

// The law receipts as candidates of a citation text: law name, article,
// the regulation id as source id, the historical flag; in receipt order.
std::vector<citation_law_identity::LawCitationCandidate> law_receipt_candidates(
    const std::vector<DetailCitation>& receipts);
// A citation text of an answer tied to the run's law receipts; counts only
// when exactly one receipt matched.
std::optional<citation_law_identity::ResolvedLawCitation> resolve_citation_against_receipts(
    std::string_view citation, const std::vector<DetailCitation>& receipts);

}  // namespace qm::citation_receipts
