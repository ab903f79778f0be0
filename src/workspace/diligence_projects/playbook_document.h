// A project's playbook (团队做法): one document of its workspace that grows
// by dated entries, each confirmed by the lawyer.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/database.h"

namespace qm::diligence_projects {

struct PlaybookAppend {
    std::string document_id;
    std::int64_t version = 0, revision = 0;
};

// Called at the two points where the write stands between its commits:
// after the document's identity is committed and after the new version is
// saved (before the conversation pin). Tests end the process there.
struct PlaybookAppendHooks {
    std::function<void()> after_document_commit, after_version_save;
};

// Appends the checked rule as today's entry (UTC) to the workspace's live
// playbook, creating it when there is none, saves the new body as its next
// version and pins that version on the workspace's most recently active
// conversation. The document is looked up or created in one write
// transaction; a body that would pass 4000 characters stores nothing.
std::expected<PlaybookAppend, std::string> append_playbook_entry(const db::V5Database& database,
                                                                 std::string_view data_space_id,
                                                                 std::string_view workspace_id, std::string_view rule,
                                                                 const std::optional<std::string>& reason,
                                                                 const PlaybookAppendHooks& hooks = {});

}  // namespace qm::diligence_projects
