// Opening a source an assistant answer cited, beside the answer. The
// preview trusts nothing it is given: the run must be the completed turn of
// that session in this data space, and the source must be one the run
// itself read (a knowledge-base file of a succeeded read or search) or one
// receipt its tool executions produced. It then shows the text the source
// has now — the law database re-read, the knowledge-base file, the cached
// legal-data answer — with a notice wherever that text cannot be confirmed
// to be the one the run saw. Reads only.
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
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"
#include "law/law_source/config.h"
#include "law/law_source/source.h"

namespace qm::citation_preview {

using citation_law_identity::LawArticleIdentity;
using citation_receipts::DetailCitation;

enum class PreviewBodyKind { full, excerpt, none };

// The fields a knowledge-base material adds.
struct KbCardFields {
    std::optional<std::string> material_kind;
    bool lawyer_verified = false, reference_only = false;
    std::optional<std::string> card_source_path;
    bool is_case = false, truncated = false;
};

struct WorkbenchCitationPreview {
    std::string title, body;
    PreviewBodyKind body_kind = PreviewBodyKind::none;
    bool non_current = false;
    std::optional<std::string> notice;
    bool law_source_unavailable = false, law_source_off = false;
    std::optional<KbCardFields> card;
    core::Json to_json() const;
};

struct WorkbenchCitationRequest {
    std::string data_space_id, session_id, run_id;
    std::optional<std::string> citation_id, kind, target_id;
};

// What the preview reads besides the database.
struct CitationPreviewContext {
    std::optional<std::filesystem::path> kb_root;
    // The law source choice, or why it could not be read.
    std::expected<law_source::LawSourceChoice, std::string> law_choice = law_source::LawSourceChoice{};
    // Opens the chosen source; absent: the source of the choice.
    std::function<law_source::LawSourceOpen()> open_law_source;
};

// The whole preview after the data-space check.
std::expected<WorkbenchCitationPreview, std::string> preview_workbench_citation(const db::V5Database& database,
                                                                                const WorkbenchCitationRequest& request,
                                                                                const CitationPreviewContext& context);

// ------------------------------------------------------------ pieces

// Trimmed, "\" as "/", leading "./" and "/" removed.
std::string normalize_cited_kb_path(std::string_view text);
// 3 is accepted; 03, +3, 0, 3.0 and " 3" are "引用标识无效".
std::expected<std::int64_t, std::string> ordinal_or_invalid_citation(std::string_view citation_id);
std::string kb_read_error_message(std::string_view code);
// "不可用：本条引用签发自{}，当前法条来源是{}".
std::string law_source_mismatch_notice(bool receipt_from_nas, bool current_is_nas);

// What a re-read of the law database found for one cited article.
struct LawArticleLookupState {
    enum class Kind { found, changed, unavailable, failed, source_off };
    Kind kind = Kind::unavailable;
    std::string text;  // found: the article; failed: the message
    bool non_current = false;  // found
    bool unavailable_flag = false;  // failed
};
// One state per citation, in order; looked up in batches of 30.
std::vector<LawArticleLookupState> reread_cited_law_articles(
    const std::vector<DetailCitation>& citations,
    const std::expected<law_source::LawSourceChoice, std::string>& choice,
    const std::function<law_source::LawSourceOpen()>& open = {});

// The trimmed text has the receipt's character count and SHA-256.
bool content_matches_citation(const DetailCitation& receipt, std::string_view text);

// Tool executions as the front end names them: toolName, outcome, display.
core::Json tool_execution_summaries(const std::vector<core::Json>& payloads);
bool law_result_item_matches(const core::Json& item, const LawArticleIdentity& identity);
std::optional<std::string> first_cited_law_excerpt(const core::Json& summaries, const LawArticleIdentity& identity);
std::optional<std::string> longest_cited_law_excerpt(const core::Json& summaries, const LawArticleIdentity& identity);
// (law_receipt_candidates and resolve_citation_against_receipts are the
// receipts' own, in citation_receipts.)

// The cached judgment text of a case receipt in the legal-data cache, when
// exactly one text hashes to the receipt; "引用原文路径超出知识库边界".
std::expected<std::optional<std::string>, std::string> cached_judgment_body(const std::filesystem::path& kb_root,
                                                                            const DetailCitation& receipt);
std::optional<std::string> sidecar_case_content(std::string_view sidecar_text, const DetailCitation& receipt);
std::optional<std::string> case_note_body(std::string_view text);
std::optional<core::Json> parse_cache_json(std::string_view text);

}  // namespace qm::citation_preview
