// What publishing a local project to its team Base would write: every row
// created, updated or left alone (and why a row cannot be written now), the
// cell changes, and where each chosen file goes. The plan is kept in memory
// for five minutes under a one-time id for the confirmation to carry out.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/core/project_bases.h"
#include "projects/bankruptcy/sources/sources.h"
#include "projects/bankruptcy/transfer/transfer_files.h"
#include "projects/bankruptcy/transfer/transfer_rows.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct TransferFileInput {
    std::string path;
    std::optional<std::string> progress_id;  // none: a project file
};

struct TransferPreviewInput {
    std::string project_id;
    std::vector<TransferFileInput> files;
};

struct PlannedFile {
    SelectedFile file;
    std::string case_id;
    std::int64_t project_revision = 0;
    std::string entity, local_id, table, field_name;
    bool create_field = false;
};

struct TransferPlan {
    std::string target_fingerprint;
    std::vector<PlannedRow> rows;
    std::vector<PlannedFile> files;
    std::optional<std::filesystem::path> root;  // the material folder, when files were chosen
};

struct PendingTransferPreview {
    std::string installation_id;
    BaseTarget target;
    TransferPreviewInput input;
    TransferPlan plan;
    core::SteadyTime created;
};

inline constexpr std::size_t kTransferPreviewLimit = 20;
inline constexpr int kTransferPreviewSeconds = 300;
inline constexpr std::size_t kTransferFilesPerPlan = 30;

// SHA-256 of [base token, account fingerprint, table ids, project id].
std::expected<std::string, std::string> transfer_target_fingerprint(const BaseTarget& target);

// The plan of the project against its Base as the tool reads it now; the
// confirmation plans again through this same path before it writes.
std::expected<TransferPlan, std::string> plan_project_transfer(db::V5Database& database,
                                                              const std::string& installation_id,
                                                              const FeishuCliContext& cli, const BaseTarget& target,
                                                              const TransferPreviewInput& input);

// The preview answer; the caller holds bankruptcy_base_write_lock.
std::expected<core::Json, std::string> project_transfer_preview(db::V5Database& database, const CliLocator& locate,
                                                                const std::string& installation_id,
                                                                const TransferPreviewInput& input,
                                                                const core::Clock& clock =
                                                                    core::system_clock_instance());

// Removes the entry and hands it over, whatever its age.
std::optional<PendingTransferPreview> take_transfer_preview(const std::string& confirmation_id);
void clear_transfer_previews();

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::TransferFileInput> {
    static constexpr std::string_view name = "FileInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::TransferFileInput::path>("path"),
        json_field<&qm::bankruptcy::TransferFileInput::progress_id>("progressId", {.use_default = true}),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::TransferPreviewInput> {
    static constexpr std::string_view name = "PreviewInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::TransferPreviewInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::TransferPreviewInput::files>("files", {.use_default = true}),
    };
};
