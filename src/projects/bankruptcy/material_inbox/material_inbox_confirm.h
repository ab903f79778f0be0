// Confirming a pending preview into the linked case: each verified file
// copied new into its receiving folder, the case's material folder rescanned
// once (once more after 30 s when throttled), one receipt per folder.
// Received files stay whatever fails afterwards.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>

#include "projects/bankruptcy/material_inbox/material_inbox_previews.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// What a rescan of the case's material folder answered.
struct InboxRescanOutcome {
    std::string status;        // "rescanned", "unchanged", "throttled"
    std::string completeness;  // "complete", "partial", …
};

// What the confirmation needs of the running program.
struct InboxConfirmPorts {
    // The inbox's access to the local project as it stands now.
    std::function<std::expected<InboxAccessScope, std::string>(const std::string& project_id)> resolve_scope;
    std::function<std::expected<InboxRescanOutcome, std::string>()> rescan;
    std::function<void(std::chrono::seconds)> wait;
    // Progress of the steps ("核对收件范围", "移入文件夹", …); may be empty.
    std::function<void(std::string_view step, std::size_t done, std::size_t total)> progress;
    // Called once, with the preview's scope, when a file was received; may
    // be empty.
    std::function<void(const InboxAccessScope& scope)> files_received;
};

// The rescan of a case's material folder, by case id.
using InboxCaseRescan = std::function<std::expected<InboxRescanOutcome, std::string>(const std::string& case_id)>;

// The ports as the running program fills them (progress aside): the inbox
// access read afresh, the rescan of the case linked at that read (none:
// "材料补扫暂不可用，请到案件页重新扫描。"), a real wait, and, once a file
// was received, the read cache of the preview's project Base invalidated.
InboxConfirmPorts inbox_confirm_ports(db::V5Database& database, CliLocator locate, std::string installation_id,
                                      InboxCaseRescan rescan_case);

inline constexpr std::string_view kInboxScopeChanged = "项目连接、账号或关联材料文件夹已变化，请重新选择并预览。";

// The confirmation's result (relativeDirectory, directoryPath, files,
// needsScan, receiptPath, message, registered, registerError?, folders), or
// the sentence that stopped it before any file was written.
std::expected<core::Json, std::string> confirm_inbox_preview(InboxPreviewStore& store,
                                                             const std::string& confirmation_id,
                                                             const std::string& installation_id,
                                                             const InboxConfirmPorts& ports);

}  // namespace qm::bankruptcy
