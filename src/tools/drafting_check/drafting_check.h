// The drafting check: one read-only pass over a draft filing that reports
// what the lawyer must still do by hand before it leaves the office —
// placeholders, missing sections and evidence table, traces that must not
// reach the court, the standing of every cited law article (law source
// first, the knowledge base as fallback) and every cited case number (its
// elements, and whether its full text was fetched in the workspace's
// research). It never changes the document and never spends credits.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/citation_law_identity/law_identity.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"
#include "law/law_source/source.h"

namespace qm::drafting_check {

// ---------------------------------------------------------------- the report

struct PlaceholderHit {
    std::size_t line = 0;
    std::string excerpt;
    std::size_t count = 0;
};

enum class PurityKind {
    verificationLabel,
    researchTrace,
    disclaimer,
    link,
    worksheet,
    blankDate,
    halfWidthQuote,
    cornerQuote,
    legacyCaseNumber,
};
std::string_view purity_kind_name(PurityKind kind);

struct PurityIssue {
    PurityKind kind = PurityKind::verificationLabel;
    std::size_t line = 0;
    std::string excerpt;
};

enum class CitationStatus { present, non_current, not_found, unverified };
std::string_view citation_status_name(CitationStatus status);

struct LawCitationResult {
    std::string text;
    CitationStatus status = CitationStatus::unverified;
    std::optional<std::string> note;
};

enum class CaseElementKind { court, judgmentDate, gist };
std::string_view case_element_name(CaseElementKind kind);

struct CaseCitationResult {
    std::size_t line = 0;
    std::string caseNumber;
    std::vector<CaseElementKind> missing;
    bool retrieved = false;
};

struct DraftingCheckReport {
    std::vector<PlaceholderHit> placeholders;
    std::vector<std::string> missingSections;
    bool evidenceTableMissing = false;
    std::vector<LawCitationResult> lawCitations;
    std::vector<CaseCitationResult> caseCitations;
    bool caseTruncated = false;
    std::size_t caseTotal = 0, caseIncomplete = 0, caseRetrieved = 0;
    std::string lawSource;
    std::optional<std::string> lawSourceNote;
    bool lawSourceIncomplete = false;
    bool lawTruncated = false;
    std::vector<PurityIssue> purity;
    std::string summary;
};

// The report's JSON object, keys in the report's order; `lawSourceNote`,
// `lawSourceIncomplete`, a result's `note` and a case's `missing` only when set.
core::Json drafting_report_json(const DraftingCheckReport& report);

// ---------------------------------------------------------------- the document's kind

// Which catalog entry governs a draft, chosen from its title and docType.
struct DraftingDocumentChoice {
    enum class Kind { CatalogEntry, Attachment, FollowDocType };
    Kind kind = Kind::FollowDocType;
    std::string entry_id;  // CatalogEntry
    bool purity = false;   // Attachment
};
DraftingDocumentChoice resolve_drafting_document_type(const std::optional<std::string>& doc_type,
                                                      std::string_view title);

// ---------------------------------------------------------------- knowledge base

// What the knowledge base says of one cited article as of a date: the
// status of the cited-article preview ("applicable", "later_than_judgment",
// "unknown_version", "version_mismatch", "not_found") and whether the text
// given is marked historical.
struct KnowledgeArticleAnswer {
    std::string status;
    bool non_current = false;
};
// One preview per citation in order, or an error text; run on a worker.
using KnowledgeArticleBatch = std::function<std::expected<std::vector<KnowledgeArticleAnswer>, std::string>(
    const std::filesystem::path& kb_root, const std::vector<citation_law_identity::LawArticleIdentity>& citations,
    const std::string& today)>;

// ---------------------------------------------------------------- the check

struct DraftingCheckInputs {
    std::string today;  // "%Y-%m-%d" in China Standard Time
    std::vector<std::string> retrieved_cases;
    std::optional<std::filesystem::path> kb_root;
    // Opens the lawyer's law source for this one check.
    std::function<law_source::LawSourceOpen()> open_law_source;
    // Empty: the knowledge base cannot be asked (every request becomes an error).
    KnowledgeArticleBatch knowledge;
};

// The whole check after the command's preparation.
std::expected<DraftingCheckReport, std::string> check_drafting_document(std::string_view markdown,
                                                                        const std::optional<DraftingDocumentChoice>& choice,
                                                                        const std::optional<std::string>& doc_type,
                                                                        const DraftingCheckInputs& inputs);

// The case numbers whose full text was fetched in the research of one
// standalone user workspace; empty for any other workspace.
std::expected<std::vector<std::string>, std::string> collect_retrieved_cases(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view workspace_id);

// Today's date in China Standard Time, "%Y-%m-%d".
std::string china_today();

// The knowledge-base look-up of the running program: the batch form of the
// cited-article preview, today as the judgment date.
KnowledgeArticleBatch cited_article_knowledge_batch();

// check_drafting_document_v5 (asynchronous).
void register_drafting_check_commands(commands::CommandTable& table);

}  // namespace qm::drafting_check
