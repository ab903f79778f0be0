// Copying the local workbench into the team Base, one item after another:
// a record found by its 卷宗台 ID is adopted instead of created, a create is
// announced in the target's journal first, and a created record is read
// back before it is linked to the local item.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/transfer/push_fields.h"
#include "projects/bankruptcy/transfer/push_snapshot.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

// One item into the target's Base: the success sentence, or why it failed.
// Callers hold bankruptcy_base_write_lock.
std::expected<std::string, std::string> push_team_item(db::Pool& pool, const std::string& installation_id,
                                                       const FeishuCliContext& cli, const BaseTarget& target,
                                                       const PushItem& item, const PushFieldMap& field_map);

struct PushInput {
    std::optional<std::vector<std::string>> retry_failed;
};

using PushProgressSink = std::function<void(const core::Json& progress)>;

// The whole push ({"items","total","completed"}); `retry_failed` keeps only
// the items of those keys. `progress` gets the same object before the first
// item and after each one.
std::expected<core::Json, std::string> run_team_base_push(db::Pool& pool, const CliLocator& locate,
                                                          const std::string& installation_id,
                                                          const std::optional<std::vector<std::string>>& retry_failed,
                                                          const PushProgressSink& progress);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::PushInput> {
    static constexpr std::string_view name = "PushInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::PushInput::retry_failed>("retryFailed", {.use_default = true}),
    };
};
