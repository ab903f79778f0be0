// The research ledger packet: one per conversation, rebuilt on every
// request from the conversation's tool records, with the lawyer's stored
// marks laid over its statute and case rows.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "tools/legal_research/ledger_model.h"
#include "tools/legal_research/research_marks.h"

namespace qm::legal_research {

// One turn of the conversation. Rows refer back to turns by number together with run and session
// id.
struct LedgerTurn {
    uint32_t ordinal = 0;
    std::string run_id, session_id;
};
struct LedgerScope {
    std::string data_space_id, workspace_id, conversation_id;
    std::vector<std::string> run_ids;
    std::vector<LedgerTurn> turns;
};
// Unlike the other framing entries, the question can be cut short, which truncated reports, and it
// carries no request id.
struct FramingQuestion {
    std::optional<std::string> text;
    bool truncated = false;
    LedgerOrigin origin = LedgerOrigin::Host;
    std::string from;
};
// An absent value is written as null, but its origin and from are written all the same.
struct FramingValue {
    std::optional<std::string> value;
    LedgerOrigin origin = LedgerOrigin::Host;
    std::string from;
    std::optional<std::string> request_id;
};
struct ResearchFraming {
    FramingQuestion question;
    FramingValue stance, region, time_point;
};
struct StatuteIdentity {
    std::string law_name, law_key, article, suffix, article_label;
    std::optional<std::string> version_label, effective_date;
    LedgerOrigin origin = LedgerOrigin::Host;
};
// Absent fields mean that no text was obtained, as for a law that was only mentioned. Without
// content_hash group adoption skips the row, whatever its retrieval level.
struct StatuteText {
    std::optional<std::string> excerpt;
    bool excerpt_truncated = false;
    std::optional<std::string> content_hash;
    std::optional<uint64_t> content_chars;
    BodySource body_source = BodySource::None;
    LedgerOrigin origin = LedgerOrigin::Host;
};
// Starts as Unknown with the matching label; code that sets status has to set label too, since
// nothing here derives one from the other.
struct ValidityView {
    ValidityStatus status = ValidityStatus::Unknown;
    std::string label = "时效未核";
    // Absent means undecided, which is not the same as false.
    std::optional<bool> usable_as_current;
    std::optional<std::string> as_of;
    std::optional<ProviderKind> as_of_source;
    std::optional<LawVia> as_of_via;
    std::optional<std::string> data_version, warning;
    LedgerOrigin origin = LedgerOrigin::Host;
};
struct HitInfo {
    std::optional<std::string> match_level, query;
};
// One tool call that contributed to a row; a row can hold several.
struct ItemSource {
    ProviderKind provider = ProviderKind::Yuandian;
    std::string tool;
    SourceRole role = SourceRole::SearchHit;
    std::string run_id, session_id;
    uint32_t turn = 0;
    std::optional<std::string> tool_call_id;
    std::optional<LawVia> via;
    uint32_t credits = 0;
    std::optional<std::string> target_key;
};
struct ItemMention {
    std::string run_id, session_id;
    uint32_t turn = 0;
};
// SingleSource is the starting state, so a row nobody compared does not read as consistent.
struct CrossCheck {
    CrossCheckState state = CrossCheckState::SingleSource;
    std::vector<std::string> conflict_keys;
    std::optional<std::string> basis;
};
// A row's digests against which a stored mark is read; kept by the host,
// never written into the packet.
struct RowMarkKeys {
    // Looks up the stored mark, and is what find_research_item returns; the row's public key is a
    // separate string.
    std::string item_key;
    std::optional<MarkContentKeys> content_keys;
};
// The mark starts at its default and is filled by apply_research_marks. Everything except host
// goes into the packet.
struct StatuteRow {
    std::string key;
    std::vector<std::string> target_keys;
    StatuteIdentity identity;
    StatuteText text;
    // The weakest level is the default, so a row counts as full text only when something sets it
    // so.
    RetrievalLevel retrieval = RetrievalLevel::MentionedOnly;
    std::optional<HitInfo> hit;
    ValidityView validity;
    std::vector<ItemSource> sources;
    std::vector<ItemMention> mentions;
    CrossCheck cross_check;
    std::optional<std::string> model_note;
    ItemMark mark;
    RowMarkKeys host;
};
struct CaseIdentity {
    std::string case_no;
    std::optional<std::string> court, judgment_date, procedure, library;
    LedgerOrigin origin = LedgerOrigin::Host;
};
struct CaseText {
    std::optional<std::string> gist_excerpt, gist_field;
    bool excerpt_truncated = false;
    // Empty stands for no hash. The packet writes it as "", and find_research_item turns it into
    // an absent value.
    std::string content_hash;
    uint64_t content_chars = 0;
    BodySource body_source = BodySource::Unknown;
    bool authority_text = false;
    LedgerOrigin origin = LedgerOrigin::Host;
};
struct CaseRow {
    std::string key;
    std::vector<std::string> target_keys;
    CaseIdentity identity;
    CaseText text;
    RetrievalLevel retrieval = RetrievalLevel::SearchHit;
    std::string appeal_status = "unknown";
    std::vector<ItemSource> sources;
    CrossCheck cross_check;
    std::optional<std::string> model_note;
    ItemMark mark;
    bool in_kb = false;
    RowMarkKeys host;
};
// Has neither a mark nor host keys, so stored marks never reach these rows; lawyer_verified is a
// flag of its own.
struct KbCaseRow {
    std::string key, case_no, title, relative_path;
    std::optional<std::string> source_kind;
    bool lawyer_verified = false;
    uint32_t first_turn = 0;
    std::string session_id, run_id;
};
struct KbMaterialRow {
    std::string relative_path, title;
    std::optional<std::string> zone, kind, source_kind, card_source_path;
    bool lawyer_verified = false, reference_only = false;
    std::optional<std::string> wiki_status;
    bool read = false;
    uint32_t first_turn = 0, hit_count = 0;
    std::string session_id, run_id;
};
// Optional in the ledger: no summary at all is written as null, a summary with mode None as an
// object.
struct DraftMarkSummary {
    DraftMarkMode mode = DraftMarkMode::None;
    uint32_t count = 0, adopted_count = 0, overflow = 0, pending_count = 0;
};
struct OpenIssue {
    std::string kind, label;
    std::vector<std::string> ref_keys;
    std::optional<std::string> run_id;
    std::optional<uint32_t> turn;
    LedgerOrigin origin = LedgerOrigin::Host;
};
// Here hit_count is optional so that a call without a count is not shown as one with zero hits.
struct RetrievalCall {
    uint32_t turn = 0;
    std::string run_id, session_id;
    std::optional<std::string> tool_call_id;
    std::string tool, label;
    ProviderKind provider = ProviderKind::Yuandian;
    std::optional<LawVia> via;
    std::optional<std::string> query;
    std::string outcome;
    std::optional<uint32_t> hit_count;
    std::optional<std::string> as_of_date;
    std::vector<uint32_t> missing_numbers;
    std::vector<std::string> name_notes;
    uint32_t credits = 0;
    bool kb_hit = false;
    uint64_t elapsed_ms = 0;
};
// Counts are 32-bit per provider, while the credit and time sums beside them in RetrievalTotals
// are 64-bit.
struct ProviderTally {
    uint32_t calls = 0, items = 0;
};
struct RetrievalTotals {
    uint64_t credits = 0, elapsed_ms = 0;
    ProviderTally law_db, local_kb, yuandian;
};
struct RetrievalLog {
    std::vector<RetrievalCall> calls;
    RetrievalTotals totals;
};
// Each flag tells the reader that the list it names is incomplete, so a missing row is no proof
// that nothing was found.
struct LedgerLimits {
    bool statutes_truncated = false, cases_truncated = false, kb_materials_truncated = false, log_truncated = false,
         issues_truncated = false;
};
struct ResearchLedger {
    LedgerScope scope;
    std::string generated_at;
    ResearchFraming framing;
    std::vector<StatuteRow> statutes;
    std::vector<CaseRow> cases;
    std::vector<KbCaseRow> kb_cases;
    std::vector<KbMaterialRow> kb_materials;
    std::optional<DraftMarkSummary> draft;
    std::vector<OpenIssue> open_issues;
    RetrievalLog retrieval_log;
    LedgerLimits limits;
    // Host side, never written: the documents the agent wrote, first seen first.
    std::vector<std::string> written_documents;
};

// The packet's JSON, its keys in their order.
std::string write_research_ledger_text(const ResearchLedger& ledger);
// The same packet as a parsed value, obtained by parsing the text form.
core::Json write_research_ledger(const ResearchLedger& ledger);

// Puts the stored marks on every statute and case row whose item key has one.
void apply_research_marks(ResearchLedger& ledger, const StoredResearchMarks& marks);

// The item a mark request names: the first statute, then the first case,
// whose key is the text or whose target keys hold it.
struct ResearchItemMatch {
    // The key under which marks are stored, not the text that the request used.
    std::string item_key;
    RetrievalLevel retrieval = RetrievalLevel::MentionedOnly;
    // Absent when the row has no text digest.
    std::optional<std::string> content_hash;
};
// Gives nullopt when no row matches. The result holds copies, so it stays valid after the ledger
// is gone.
std::optional<ResearchItemMatch> find_research_item(const ResearchLedger& ledger, std::string_view key);

// How group adoption sorts each article of one law.
enum class AdoptDecision { AlreadyAdopted, Kept, SkippedNotFullText, SkippedNonCurrent, SkippedConflict, SkippedStale,
                           Adopt };
// Only reads the row; storing the mark is up to the caller. Apply the stored marks first, or an
// excluded article would look unmarked.
AdoptDecision adopt_decision(const StatuteRow& row);

// One counter for each AdoptDecision, with adopted for Adopt. The ledger is held by value, so the
// result owns all it writes.
struct AdoptLawGroupResult {
    ResearchLedger ledger;
    uint32_t adopted = 0, already_adopted = 0, kept = 0, skipped_not_full_text = 0, skipped_non_current = 0,
             skipped_conflict = 0, skipped_stale = 0;
};
std::string write_adopt_law_group_result_text(const AdoptLawGroupResult& result);
core::Json write_adopt_law_group_result(const AdoptLawGroupResult& result);

}  // namespace qm::legal_research
