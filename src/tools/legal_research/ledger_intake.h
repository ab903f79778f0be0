// The first stage of a research ledger build: every tool call of every
// completed turn, then every law citation of each turn's answer, folded
// into one collector of articles, cases, knowledge-base materials, logged
// calls and open issues. Nothing here fails; what cannot be read is skipped.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "tools/legal_research/ledger_packet.h"
#include "tools/legal_research/ledger_runs.h"

namespace qm::legal_research {

// The receipt fields the ledger reads of one issued citation card.
struct LedgerReceipt {
    std::string kind, target_id, content_hash;
    uint64_t content_chars = 0;
    std::optional<std::string> law_name, article, case_no, law_source;
    bool historical = false;
};

struct LedgerRunContext {
    std::string run_id, session_id;
    uint32_t turn = 0;
    std::vector<LedgerReceipt> receipts;
};

// The receipts a completed turn issued, read from its tool records by the
// same rule that issued them to the answer.
std::vector<LedgerReceipt> run_detail_receipts(const std::vector<ResearchToolReceipt>& records);

// Which article: two observations with equal identities are one item.
struct ArticleIdentityKey {
    std::string law_key, suffix;
    std::optional<std::string> kept_version, name_version;
    uint32_t article = 0;
    bool historical = false;
    auto operator<=>(const ArticleIdentityKey&) const = default;
};
// From a law name as a source wrote it and an article text; none when the
// name is empty or the article does not read.
std::optional<ArticleIdentityKey> build_article_identity(std::string_view law_name, std::string_view article_text,
                                                         bool historical, const std::optional<std::string>& version);

struct ArticleReference {
    uint32_t number = 0;
    std::string suffix;
};
std::optional<ArticleReference> read_article_reference(std::string_view text);

struct ValidityObservation {
    std::optional<std::string> status, data_version, as_of;
    uint32_t turn = 0;
    bool historical = false, data_version_missing = false, skip = true;
    std::optional<LawVia> library;
};

struct ObservedText {
    std::string target_key, content_hash;
    std::optional<std::string> excerpt;
    uint64_t content_chars = 0;
    bool full = true, authority = false;  // cases only
};

struct StatuteEntry {
    ArticleIdentityKey identity;
    std::string display_name;
    bool display_from_law_db = false;
    std::optional<std::string> effective_date, snippet;
    std::optional<HitInfo> hit;
    RetrievalLevel retrieval = RetrievalLevel::MentionedOnly;
    BodySource body = BodySource::None;
    std::vector<ItemSource> sources;
    std::vector<ObservedText> texts;
    std::vector<LedgerReceipt> receipts;
    std::vector<ValidityObservation> validity;
    std::vector<ItemMention> mentions;
};

struct CaseEntry {
    std::string key;
    std::vector<ItemSource> sources;
    std::vector<ObservedText> texts;
    std::optional<std::string> court, judgment_date, procedure, gist, gist_field;
    bool full_text = false, authority = false, plain_full = false, gist_settled = false;
    BodySource body = BodySource::Unknown;
};

struct KbMaterial {
    KbMaterialRow row;
    bool case_card = false;
};

struct ResearchCollector {
    std::vector<StatuteEntry> statutes;
    std::map<ArticleIdentityKey, std::size_t> statute_index;
    std::vector<CaseEntry> cases;
    std::map<std::string, std::size_t> case_index;
    std::vector<KbMaterial> materials;
    std::map<std::string, std::size_t> material_index;
    std::vector<OpenIssue> issues;
    std::vector<RetrievalCall> calls;
    uint32_t tally_law_db = 0, tally_local_kb = 0, tally_yuandian = 0;
    std::set<std::string> runs_without_version, nas_runs_without_version;
    uint64_t credits = 0, elapsed_ms = 0;
    bool statutes_truncated = false, cases_truncated = false, materials_truncated = false, log_truncated = false;
};

void take_in_tool_call(ResearchCollector& collector, const LedgerRunContext& run, const ResearchToolReceipt& record);
// After every tool call of every run: the law citations of one run's answer.
void take_in_answer_citations(ResearchCollector& collector, const LedgerRunContext& run,
                              const std::vector<std::string>& citations);

// "{}" places filled in order.
std::string fill_text(std::string_view pattern, std::initializer_list<std::string_view> values);
// The first n characters.
std::string clip_chars(std::string_view text, std::size_t n);

}  // namespace qm::legal_research
