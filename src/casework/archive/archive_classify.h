// The deterministic sorting of a case's materials into the volume catalog:
// file-name and title rules, the lawyers named in the powers of attorney,
// and the memory of earlier sorting bound to each file's content digest.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "casework/archive/archive_catalog.h"
#include "casework/archive/archive_page_spans.h"
#include "casework/archive/archive_scan.h"
#include "casework/archive/archive_sort_memory.h"
#include "foundation/core/json.h"

namespace qm::archive {

// The index of the first of the text's first six lines (of its first 1,200
// characters as plain text) that reads as the title, also after a court
// name or a leading 民事/刑事/行政.
std::optional<std::size_t> find_title_line(std::string_view text, std::string_view title);
bool document_title_is(std::string_view text, std::string_view title);
// Whether the text's title is one of the known document titles.
bool has_document_title(std::string_view text);

// first_instance, second_instance, retrial, common or unknown, from the
// folder, then the name and the head of the text.
std::string suggest_procedure_stage(const ScannedMaterialFile& material, std::string_view text);
// A complete sort assignment with its normalised file name.
core::Json build_sort_assignment(const ScannedMaterialFile& material, std::string_view code, double confidence,
                                 std::string_view reason, std::string_view text);

struct KeywordHit {
    std::string code, keyword;
};
// One code: the longest keyword (the later of equals) decides; several
// codes: unclassified with the hits' distinct keywords as the conflict.
std::optional<core::Json> resolve_keyword_hits(const ScannedMaterialFile& material, const std::vector<KeywordHit>& hits,
                                               double confidence, std::string_view source, std::string_view text);

// The names after 受托人, 委托代理人, 受委托人 in powers of attorney.
std::set<std::string> authorized_agent_names(const std::map<std::string, std::string>& texts);

// One keyword rule of the sorting: a title keyword matches when it stands
// as the text's title, a word or a text when the text contains it.
enum class KeywordMatch { title, word, text };
struct KeywordRule {
    KeywordMatch match = KeywordMatch::word;
    std::string code, keyword;
};
// The 收费凭证 codes of the three catalogues.
bool is_fee_voucher_code(std::string_view code);

// The rule's code when the lower-cased text matches it; never a fee-voucher
// code, since only the voucher's own text may decide a fee.
std::optional<std::string> keyword_rule_code(const KeywordRule& rule, std::string_view text);

// The rule chain for one material; conflicts are named by their codes.
core::Json classify_by_rules(ArchiveKind kind, const ScannedMaterialFile& material, std::string_view text,
                             const std::set<std::string>& trustees);
// The chain's answer only when the text's title decided it surely: at
// least 0.86, an "ocr:" reason and a category; else nothing.
std::optional<core::Json> classify_by_strong_title(ArchiveKind kind, const ScannedMaterialFile& material,
                                                   std::string_view text, const std::set<std::string>& trustees);

struct BoundRecognisedText {
    std::optional<std::string> text;
    std::optional<std::string> message;  // why a recognised text is not used
};
// Whether the sorting may use a recognition for the file as it is now
// (`current_sha256`, none when the file could not be hashed): not when it
// was cut short or read nothing, nor when it was made from other content
// (digests compared ignoring letter case). No recognition: no text, no
// message.
BoundRecognisedText bind_recognised_text(const RecognisedText* recognition,
                                         const std::optional<std::string>& current_sha256);

// One assignment per material, in order: memory by path (same digest)
// first, then the rules and the fee-voucher check against the case's
// confirmed firms, then history and stem memory (never for a fee voucher),
// then the remembered stage. `digests` are the files' current
// content digests (absent when unreadable).
std::vector<core::Json> classify_archive_items(ArchiveKind kind, const std::vector<ScannedMaterialFile>& materials,
                                               const std::map<std::string, std::string>& texts,
                                               const std::map<std::string, std::string>& digests,
                                               const SortMemory& memory, const std::set<std::string>& trustees,
                                               const std::vector<std::string>& confirmed_firms = {});

// The title pass: only confident title results, else nothing.
std::vector<std::optional<core::Json>> classify_materials_by_document_title(
    ArchiveKind kind, const std::vector<ScannedMaterialFile>& materials, const std::map<std::string, std::string>& texts);

}  // namespace qm::archive
