// Finding colleagues in the Feishu organisation, by name or e-mail or by
// the open ids already chosen. The search is checked before the tool is
// started; the answer is the tool's `data` member.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_runner.h"

namespace qm::feishu_base {

// Exactly one of `query` and `open_ids` (one comma-separated text) is given.
std::expected<Json, FeishuCliError> search_feishu_contacts(const FeishuCliContext& context,
                                                           const std::filesystem::path& working_folder,
                                                           const std::optional<std::string>& query,
                                                           const std::optional<std::string>& open_ids);

}  // namespace qm::feishu_base
