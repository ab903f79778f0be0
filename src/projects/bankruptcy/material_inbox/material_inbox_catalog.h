// The attachments of a team project's rows that the material inbox may
// receive: which rows belong to the project, the checks of every attachment
// cell, each attachment's stable id and its receiving group.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/material_inbox/material_inbox_folders.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/core/json.h"

namespace qm::bankruptcy {

// What the gateway's attachment download needs.
struct InboxDownloadLocator {
    std::string table_id;
    std::string record_id;
    std::string field_id;
    std::string file_token;
    bool operator==(const InboxDownloadLocator&) const = default;
};

// The submission a listed attachment came with.
struct InboxSubmissionInfo {
    std::string record_id;
    std::vector<std::string> task_ids;
    std::optional<std::string> confirmed_at;
    std::optional<std::string> review_result;  // "通过" or "退回"
    std::string label;
    bool operator==(const InboxSubmissionInfo&) const = default;
};

struct InboxCatalogItem {
    std::string id;  // digest of [table id, record id, field id, file token]
    std::string name;
    std::uint64_t size = 0;
    std::string source;  // "<table> · <field>"
    bool received = false;
    std::optional<std::string> preview_handle;
    std::optional<InboxSubmissionInfo> submission;
    InboxDownloadLocator locator;
    std::string fingerprint;  // digest of the attachment's scope and content description
    InboxFolder folder;
};

// One table of the joined Base as the catalog reads it.
struct InboxTable {
    std::string table_id;
    std::string name;
    std::vector<FeishuTableField> fields;
};

// The lower-case SHA-256 of the compact JSON text, object members in byte
// order of their keys.
std::string inbox_json_digest(const core::Json& value);

// None: the table has no such field; else the sorted distinct ids the cell
// links to (empty for a missing or null cell), or the failure text.
std::expected<std::optional<std::vector<std::string>>, std::string> read_link_ids(const InboxTable& table,
                                                                                   const core::Json& row,
                                                                                   std::string_view field_name,
                                                                                   std::string_view target_table_id);
// The receiving group of a row.
InboxFolder inbox_folder_for_record(const InboxTable& table, const core::Json& row, const InboxTable& tasks,
                                    const core::Json& task_rows);
// The attachments of `row` when it belongs to the team project
// `remote_project_id` (empty when it does not), or the row's failure text.
std::expected<std::vector<InboxCatalogItem>, std::string> collect_inbox_items(
    const InboxTable& table, const core::Json& row, const InboxTable& projects, const InboxTable& tasks,
    const core::Json& task_rows, std::string_view remote_project_id);
bool same_inbox_item(const InboxCatalogItem& a, const InboxCatalogItem& b);

}  // namespace qm::bankruptcy
