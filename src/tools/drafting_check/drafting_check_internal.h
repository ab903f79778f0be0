// The steps of the drafting check, for its own files and tests.
#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "law/drafting_catalog/drafting_catalog.h"
#include "tools/drafting_check/drafting_check.h"
#include "law/law_db/records.h"

namespace qm::drafting_check {

using Span = std::pair<std::size_t, std::size_t>;  // byte offsets [start, end) in one line

// Lines at "\n", a "\r" before it dropped; no extra empty line after a final
// "\n", none at all for an empty text.
std::vector<std::string_view> document_lines(std::string_view text);

// ---------------------------------------------------------------- structure

struct DocumentSwitches {
    // Not owned, and null by default, so it has to be tested before use.
    const drafting_catalog::DraftingEntry* entry = nullptr;
    bool purity = false;
    bool structure = false;
    // The one switch that starts on: a default DocumentSwitches asks for case elements but not for
    // the purity or structure checks.
    bool case_elements = true;
};
DocumentSwitches document_switches(const std::optional<DraftingDocumentChoice>& choice,
                                   const std::optional<std::string>& doc_type);

const drafting_catalog::DraftingEntry* find_catalog_entry_by_label(std::string_view name);
std::vector<std::string_view> placeholder_markers(bool purity);
// Like the next function, it returns byte spans that are valid only for the line passed in.
std::vector<Span> find_x_placeholder_runs(std::string_view line);
std::vector<Span> find_underscore_blanks(std::string_view line);
// span must come from this same line, since it holds byte offsets and not character counts.
std::string excerpt_around(std::string_view line, Span span);
std::string normalize_section_heading(std::string_view line);
std::vector<std::string> missing_required_sections(const std::vector<std::string_view>& lines,
                                                   const std::vector<std::vector<std::string>>& groups);
bool is_table_row(std::string_view line);
std::vector<PlaceholderHit> find_placeholders(const std::vector<std::string_view>& lines,
                                              const std::vector<std::string_view>& markers);
bool evidence_table_present(const std::vector<std::string_view>& lines);
// A marker, an X run or an underscore blank.
bool text_has_placeholder(const std::vector<std::string_view>& markers, std::string_view text);

// ---------------------------------------------------------------- purity

std::vector<PurityIssue> collect_purity_issues(std::string_view text);

// ---------------------------------------------------------------- law citations

struct LawMention {
    std::string text;
    std::string lawTitle;
    std::optional<std::string> note;
    // Stays 0 until an article number is set.
    std::uint32_t article = 0;
};
std::vector<LawMention> extract_law_mentions(std::string_view text);

// Unlike in LawMention, the title is optional here, so code using an entry must handle a citation
// without a law title.
struct LawCitationEntry {
    std::string text;
    std::optional<std::string> note;
    std::optional<std::string> title;
    std::uint32_t article = 0;
};
struct LawCitations {
    std::vector<LawCitationEntry> entries;
    bool truncated = false;
};
LawCitations collect_law_citations(std::string_view text);

// ---------------------------------------------------------------- law source

enum class SourceState { off, open_failed, opened };

// Read kind first: the other members carry meaning only for the kind named beside them and
// otherwise keep their defaults.
struct LawLookupOutcome {
    enum class Kind {
        Found,
        NotLookedUp,
        NotInForceToday,
        NameUnconfirmed,
        OtherLawReturned,
        ArticleMissing,
        AmbiguousLaw,
        LawNotInLibrary,
        Failed,
    };
    // The default makes no claim about the law, so an outcome nobody filled in cannot pass for a
    // found or missing article.
    Kind kind = Kind::NotLookedUp;
    bool in_force = false;                                   // Found
    std::string validity_status;                             // Found
    // The inner optional lets a version be listed even when it has no date.
    std::vector<std::optional<std::string>> version_dates;  // NotInForceToday
    std::string note;                                        // Failed
};

// Carries the state of the source as a whole beside the outcomes of single citations, so a source
// that is off or failed to open can be told from a citation that was not found.
struct LawLookupResult {
    SourceState state = SourceState::off;
    std::string law_source;
    std::optional<std::string> note;
    std::vector<LawLookupOutcome> outcomes;
};
LawLookupResult look_up_law_citations(const std::vector<LawCitationEntry>& entries, const DraftingCheckInputs& inputs);

std::string local_law_library_open_reason(const law_db::LawDbError& error);
std::string shorten_law_source_message(std::string_view message);
std::string law_query_error_note(const law_db::LawDbError& error);

// ---------------------------------------------------------------- law status

struct KnowledgeCheckOutcome {
    // NotConsulted is the default and differs from Error: the first means that no question was
    // put, the second that no usable answer came.
    enum class Kind { NotConsulted, Unavailable, Found, Error };
    Kind kind = Kind::NotConsulted;
    KnowledgeArticleAnswer answer;  // Found
};
// Takes the finished law source look-up as input, so look_up_law_citations has to run first.
std::vector<KnowledgeCheckOutcome> check_citations_in_knowledge_base(const std::vector<LawCitationEntry>& entries,
                                                                     const LawLookupResult& lookup,
                                                                     const DraftingCheckInputs& inputs);
// Judges a single citation. entry, lookup and knowledge must belong to the same citation, because
// nothing in the types ties them together; a slip in indexing would give one article the standing
// of another.
std::pair<CitationStatus, std::optional<std::string>> decide_law_citation_status(
    const LawCitationEntry& entry, SourceState state, const std::optional<std::string>& law_source_note,
    const LawLookupOutcome& lookup, const KnowledgeCheckOutcome& knowledge, std::string_view today);
// The final note and the incomplete flag.
std::pair<std::optional<std::string>, bool> finish_law_source_note(const std::vector<LawCitationEntry>& entries,
                                                                   const LawLookupResult& lookup);

// ---------------------------------------------------------------- cases

std::string case_key(std::string_view case_number);

// start and end are byte offsets in the match's line, end exclusive. Matches with an equal key
// count as the same case. check_case_elements needs the matches of a line in start order and
// without overlap.
struct CaseMatch {
    std::size_t start = 0, end = 0;
    std::string key;
};
using CaseOccurrence = std::pair<std::size_t, std::size_t>;  // line index, match index
// matches needs one entry per line, empty where a line cites nothing, and each occurrence must
// index an existing match, as neither is checked. An empty result means that there is nothing to
// report, which covers procedural mentions and contexts with placeholders as well as complete
// citations.
std::vector<CaseElementKind> check_case_elements(const std::vector<std::string_view>& lines,
                                                 const std::vector<std::vector<CaseMatch>>& matches,
                                                 std::string_view key, const std::vector<CaseOccurrence>& occurrences,
                                                 const std::function<bool(std::string_view)>& is_placeholder);

// The counts are stored apart from listed, so they need not be derived from a list that may have
// been cut short.
struct CaseCitations {
    std::vector<CaseCitationResult> listed;
    bool truncated = false;
    std::size_t total = 0, incomplete = 0, retrieved = 0;
};
// An empty retrieved_cases does not prove that nothing was fetched: the command also leaves its
// list empty when it is given no workspace or when collecting the cases fails.
CaseCitations check_case_citations(const std::vector<std::string_view>& lines, bool case_elements,
                                   const std::vector<std::string_view>& markers,
                                   const std::vector<std::string>& retrieved_cases);

// ---------------------------------------------------------------- assembly

std::string drafting_summary(const DraftingCheckReport& report, SourceState state);

}  // namespace qm::drafting_check
