// The issue annotation of an opinion article in the knowledge base: which
// entries may carry it, how an entry is read for it, and the nine header
// keys a confirmation writes (lists as compact JSON, line endings kept),
// under the knowledge base's write lock and its atomic rewrite.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/local_kb/card_header.h"
#include "law/local_kb/entry_header.h"

namespace qm::kb_curate {

using local_kb::HeaderLawRef;

// The nine keys, in the order missing ones are appended.
extern const std::vector<std::string> kIssueBlockKeys;

// An opinion article under raw/notes/ that card curation has seen.
bool is_annotatable_kb_entry(std::string_view relative_path, std::string_view header);

struct KbIssueEntry {
    std::string relative_path, title, body, body_sha256;
    std::vector<std::string> issue_topics;
    std::optional<std::string> source, date, issues_status;
};
// Codes: kb_path_unsafe, not_found, too_big, unsupported, io_error.
std::expected<KbIssueEntry, std::string> read_kb_issue_entry(const std::filesystem::path& root,
                                                             std::string_view relative_path);

struct KbIssueBlock {
    std::vector<std::string> legal_issues, issue_topics;
    std::vector<HeaderLawRef> law_refs, law_refs_unverified;
    std::string confirmed_at;
    bool ai_assisted = false;
};
// The edited text of an entry; "internal" for a key outside the nine,
// "unsupported" without front matter.
std::expected<std::string, std::string> apply_kb_issue_block(std::string_view text, std::string_view body_sha256,
                                                             const KbIssueBlock& block);
// Codes: the read's, unsupported, body_changed, changed_externally, internal, io_error.
// `seam` runs once the new text is whole beside the entry (tests stop there).
std::expected<void, std::string> write_kb_issue_block(const std::filesystem::path& root,
                                                      std::string_view relative_path,
                                                      std::string_view expected_body_sha256, const KbIssueBlock& block,
                                                      const local_kb::RewriteSeam& seam = {});

// A JSON array without spaces, non-ASCII written as it is; "[]" when it cannot be written.
std::string compact_json_list(const std::vector<std::string>& items);
std::string compact_json_law_refs(const std::vector<HeaderLawRef>& refs);
// A date read from a header value: its first ten characters when they are
// YYYY-MM-DD, or 9 to 11 digits as Unix seconds in local time.
std::optional<std::string> read_card_date(std::string_view value);

}  // namespace qm::kb_curate
