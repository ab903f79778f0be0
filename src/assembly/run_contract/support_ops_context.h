// Small rules the context of a turn is gathered with: the history a run
// replays, the case context as the prompt shows it, the cut of long tool
// texts, the enforcement side of the represented parties, the files a
// workspace may read under its root, and which sources a turn is bound to.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "assembly/run_contract/history.h"
#include "runs/workbench_messages/input_records.h"

namespace qm::run_contract {

struct CaseContext;

// A text cut to its first 8000 characters (Unicode scalar values), with
// whether anything was cut and the length of the whole text.
struct ClippedText {
    std::string text;
    bool truncated = false;
    std::size_t original_chars = 0;
};
ClippedText clip_text_to_8000_chars(std::string_view text);

// Which earlier messages a run replays: every message (ordinary turns),
// the messages of the five execution pages, which share one history, or
// none (a run that writes an execution report).
enum class HistoryPageFamily { ordinary, execution_page, report_generation };
// Report generation when the turn names a report kind, an execution page
// when its page is one of the five, else ordinary.
HistoryPageFamily history_page_family(bool names_execution_report_kind,
                                      std::optional<workbench_messages::CaseDetailPageContext> page);

// The history label a run of the family records for its epoch, by which
// later runs narrow what they replay: "general", "execution" or
// "execution_report".
std::string_view page_family_label(HistoryPageFamily family);

struct PreparedSessionHistory {
    std::vector<SessionHistoryEntry> entries;
    // True when anything is replayed: the case overview was then already
    // shown earlier in this session.
    bool non_empty = false;
};
// The stored history narrowed to the turn's page family, each run of
// consecutive equal user messages (after trimming) kept once, and a
// trailing run equal to `current_text` dropped, so the current message is
// not replayed twice.
PreparedSessionHistory prepare_session_history(std::vector<SessionHistoryEntry> stored, std::string_view current_text,
                                               HistoryPageFamily family);

// The loaded case context as the prompt shows it: when the turn quotes the
// overview document itself, the overview body is left out (the document is
// then shown as the editing document).
CaseContext case_context_for_prompt(const CaseContext& context, const std::optional<std::string>& quoted_document_id);

// The side the lawyer represents in an enforcement case.
enum class ExecutionRepresentationSide { applicant, respondent, unconfirmed };
// All roles (trimmed) "申请执行人" or "执行申请人": applicant; all
// "被执行人": respondent; a mix, any other role or no role: unconfirmed,
// as it is whenever `undetermined` is set.
ExecutionRepresentationSide enforcement_side_of_parties(bool undetermined, std::span<const std::string> roles);

// A stored entry with its path relative to a workspace root.
struct StoredFileEntry {
    std::string id, relative_path;
};
struct ReadableFile {
    std::filesystem::path path;
    std::string id;
    auto operator<=>(const ReadableFile&) const = default;
};
// The entries that name a file inside `root`: a relative path of plain
// segments only (no "", ".", ".." or root), joined to the canonical root,
// whose canonical form lies inside it and is a regular file. Each is listed
// under its joined path and, when that differs, its canonical path; sorted,
// without duplicates. None when the root cannot be canonicalised.
std::optional<std::vector<ReadableFile>> resolve_readable_files(const std::filesystem::path& root,
                                                                std::span<const StoredFileEntry> entries);

// A referenced item of a turn: its kind ("source" for a case material or an
// attachment, "artifact" for a workbench document) and id.
struct TurnReference {
    std::string kind, id;
};
// The sources a turn is bound to: the distinct ids of its "source"
// references in first-occurrence order. Free for a standalone workspace or
// a general chat in a case workspace; case-bound for any other case
// workspace turn, with its selected material added. None for other scopes
// or when there is no id at all.
struct SourceBindingIds {
    std::vector<std::string> ids;
    bool case_bound = false;
    bool operator==(const SourceBindingIds&) const = default;
};
std::optional<SourceBindingIds> source_binding_ids(std::string_view scope_kind, bool general_chat,
                                                   std::span<const TurnReference> references,
                                                   const std::optional<std::string>& selected_material_id);
// A case workspace with a case id, outside a general chat.
bool is_bound_case_workspace(std::string_view scope_kind, const std::optional<std::string>& case_id, bool general_chat);

}  // namespace qm::run_contract
