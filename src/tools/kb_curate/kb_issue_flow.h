// The three issue-annotation commands' work: the manual prefill (the
// provisions an article cites, each checked, kept as a draft), the check
// of provisions the page sends, and the commit of the lawyer's choices
// into the entry's issue block. Failures are snake_case codes, logged as
// "[kb_annotate] code=…".
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "tools/kb_curate/kb_draft_model.h"
#include "tools/kb_curate/kb_issues.h"
#include "tools/kb_curate/kb_law_lookup.h"
#include "tools/kb_curate/kb_law_refs.h"

namespace qm::kb_curate {

struct IssueFlowEnv {
    // The configured knowledge-base folder, read when the command runs.
    std::function<std::optional<std::filesystem::path>()> kb_root;
    std::function<law_source::LawSourceOpen()> open_source = law_source::open_law_source_from_settings;
    // The law lookup's legal-data parts (the folder is filled in per call).
    LawLookupEnv lookup;
    // Runs once the new entry text is whole beside the entry (tests stop there).
    local_kb::RewriteSeam before_replace;
};

// The process's default: the settings' folder and law source.
IssueFlowEnv default_issue_flow_env();

std::expected<core::Json, std::string> prefill_kb_issues_manual(const IssueFlowEnv& env,
                                                                const std::string& relative_path);
// An array of {kind, label|source}, one per reference.
std::expected<core::Json, std::string> check_kb_law_refs(const IssueFlowEnv& env, const core::Json& refs);
std::expected<core::Json, std::string> commit_kb_issues(const IssueFlowEnv& env, const core::Json& input);

// The AI draft of an article's issues, stored like the manual prefill's;
// the error is the draft failure text.
std::expected<core::Json, std::string> draft_kb_issues(const IssueFlowEnv& env, const KbDraftModelSetup* model,
                                                       const std::string& relative_path);

// Logs "[kb_annotate] code=…" and answers the code.
std::string kb_annotate_failure(std::string_view code);

}  // namespace qm::kb_curate

namespace qm::kb_curate {
// Shared by the manual prefill and the AI issue draft: one at a time.
std::atomic<bool>& issue_draft_in_progress();
}  // namespace qm::kb_curate
