// The material inbox's catalog of one local project: the team project rows
// the account can read, the attachments of the chosen one across its own
// record, the business tables and the submissions table, which of them were
// received already, and a warning for whatever could not be read. The
// preview downloads chosen catalog attachments through the tool.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/material_inbox/material_inbox_access.h"
#include "projects/bankruptcy/material_inbox/material_inbox_previews.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

inline constexpr std::size_t kInboxCatalogLimit = 1000;

struct InboxProjectChoice {
    std::string id;
    std::string name;
};

struct InboxCatalogListing {
    std::vector<InboxProjectChoice> projects;
    std::optional<std::string> remote_project_id;
    std::vector<InboxCatalogItem> files;
    std::vector<std::string> warnings;
    InboxAccessScope scope;  // the access the catalog was read under
    std::string base_token;
};

// `fresh` reads the Base anew instead of through the account's short cache.
std::expected<InboxCatalogListing, std::string> build_material_inbox_catalog(
    db::V5Database& database, const CliLocator& locate, const std::string& installation_id,
    const std::string& project_id, const std::optional<std::string>& remote_project_id, bool fresh);

// The catalog's answer: projects, remoteProjectId (when chosen), files,
// warnings.
core::Json inbox_catalog_json(const InboxCatalogListing& listing);
// One catalog file, with its preview handle when it has one.
core::Json inbox_catalog_file_json(const InboxCatalogItem& item);

// The tool's attachment download of the project Base `base_token`.
// One source table as the catalog reads it.
InboxTable inbox_table(const SourceTableRead& t);
// One table's attachments as the inbox reads them: the attachment columns
// and those that place them, the whole table or one record of it, page by
// page into "inbox-0", "inbox-1", ...; its field list must not change while
// it is read. `label` names the table in the catalog.
std::expected<SourceTableRead, std::string> read_attachment_table(const FeishuCliContext& context,
                                                                  const std::string& base_token,
                                                                  const std::string& table_id,
                                                                  const std::optional<std::string>& record_id,
                                                                  std::string_view label);
// The submissions table, read whole.
std::expected<SourceTableRead, std::string> read_submissions(const FeishuCliContext& context,
                                                             const std::string& base_token,
                                                             const std::string& table_id);
InboxAttachmentDownload gateway_inbox_download(const FeishuCliContext& context, const std::string& base_token);

using InboxProgress = std::function<void(std::string_view step, std::size_t done, std::size_t total)>;

// A fresh catalog, the chosen attachments downloaded into a pending preview
// and its answer (confirmationId, files, relativeDirectory,
// expiresInSeconds). `download` fetches one attachment (the gateway's in
// the program).
std::expected<core::Json, std::string> preview_material_inbox(
    db::V5Database& database, const CliLocator& locate, InboxPreviewStore& store, const std::string& installation_id,
    const std::string& project_id, const std::string& remote_project_id, const std::vector<std::string>& ids,
    const std::function<InboxAttachmentDownload(const FeishuCliContext&, const std::string&)>& downloader,
    const InboxProgress& progress);

}  // namespace qm::bankruptcy
