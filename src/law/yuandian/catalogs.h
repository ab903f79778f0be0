// The fixed catalogs of the legal-data service's securities and enterprise
// queries, and the company-data service's own dimensions: which path stands
// behind a mode or a dataset, what a call costs and which arguments it takes.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::yuandian {

using core::Json;

struct SecuritiesMode {
    std::string_view mode, path, method, tool;
    std::uint32_t credits = 0;
};
const std::vector<SecuritiesMode>& securities_catalog();
const SecuritiesMode* find_securities_mode(std::string_view tool, std::string_view mode);
const SecuritiesMode* find_securities_mode_by_tool_id(std::string_view tool_id);
// Whether any mode belongs to the tool, and the highest credits among them.
std::pair<bool, std::uint32_t> securities_tool_credits(std::string_view tool);
// The mode names of one tool group (0 laws, 1 disclosures), in catalog order.
std::vector<std::string> securities_mode_names(int group);
struct ValidatedSecurities {
    const SecuritiesMode* mode = nullptr;
    Json args;  // without "mode"
};
std::expected<ValidatedSecurities, std::string> validate_securities_args(std::string_view tool, const Json& args);

struct EnterpriseDataset {
    std::string_view dataset, path, label;
    std::uint32_t credits = 0;
    std::uint8_t paging = 0;   // 0 none, 1 pageNo, 2 year
    std::uint8_t archive = 0;  // 0 raw/companies, 1 raw/notes, 2 not kept
};
const std::vector<EnterpriseDataset>& enterprise_catalog();
// The key is trimmed before comparing.
const EnterpriseDataset* find_enterprise_dataset(std::string_view dataset);
const EnterpriseDataset* find_enterprise_dataset_by_tool_id(std::string_view tool_id);

// The dimensions only the company-data service has: name, label, group 0..3.
struct QichachaOnlyDataset {
    std::string_view dataset, label;
    std::uint8_t group = 0;
};
const std::vector<QichachaOnlyDataset>& qichacha_only_datasets();
bool is_qichacha_only_dataset(std::string_view dataset);
// The enterprise catalog's names, then the company-data dimensions.
std::vector<std::string> enterprise_dataset_names();

}  // namespace qm::yuandian
