// The lawyer's saved export templates: one table in the business database,
// scoped to the data space. Every profile that enters or leaves the store is
// admitted first, so a stored profile never carries a trusted header.
// Towards the front end and the exports a template is "custom:" + row id.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"
#include "documents/export_templates/profile.h"

namespace qm::export_templates {

template <class T>
using StoreResult = std::expected<T, std::string>;

struct ExportStyleTemplate {
    std::string id;  // "custom:" + row id
    std::string name;
    std::optional<std::string> description;
    StoredStyleProfile profile;
    std::optional<std::string> source_file_name;
    std::string created_at, updated_at;
};

// snake_case keys in record order.
core::Json export_style_template_json(const ExportStyleTemplate& t);

StoreResult<std::string> validate_template_name(std::string_view name);
StoreResult<std::optional<std::string>> validate_source_file_name(const std::optional<std::string>& name);
// The bare row id of "custom:<id>" or "<id>".
StoreResult<std::string> parse_template_id(std::string_view id);

// Test seams of the save: `before_commit` runs inside the open write
// transaction, after the insert.
struct SaveTemplateHooks {
    std::function<void()> before_commit;
};

// What the commands do once the data space is known.
StoreResult<ExportStyleTemplate> save_export_template(const db::V5Database& database, std::string_view data_space_id,
                                                      std::string_view name,
                                                      const std::optional<std::string>& description,
                                                      const StoredStyleProfile& profile,
                                                      const std::optional<std::string>& source_file_name,
                                                      const core::Clock& clock = core::system_clock_instance(),
                                                      const SaveTemplateHooks& hooks = {});
StoreResult<void> update_export_template(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view id, const std::optional<std::string>& description,
                                         const StoredStyleProfile& profile,
                                         const core::Clock& clock = core::system_clock_instance());
StoreResult<void> rename_export_template(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view id, std::string_view name,
                                         const core::Clock& clock = core::system_clock_instance());
StoreResult<void> delete_export_template(const db::V5Database& database, std::string_view data_space_id,
                                         std::string_view id);
// Most recently changed first; on equal times the greater id first. One
// row that no longer reads or passes admission fails the whole list.
StoreResult<std::vector<ExportStyleTemplate>> list_export_templates(const db::V5Database& database,
                                                                    std::string_view data_space_id);
// The admitted profile of a template, for an export with "custom:<id>".
StoreResult<StoredStyleProfile> load_export_style_template_profile(const db::V5Database& database,
                                                                   std::string_view data_space_id,
                                                                   std::string_view template_id);

}  // namespace qm::export_templates
