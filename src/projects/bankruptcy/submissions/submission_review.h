// A project owner's review of a verified submission: who may review which
// records (the current Feishu user listed as "项目负责人" of the project the
// submission's task belongs to, on a project this device has tied to the
// Base), and the write of "审查结果" and "审查意见" with its read-back. A
// write that may have landed is never repeated blindly.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "case/case_domain/task_origin.h"
#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/source_types.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct ReviewSubmissionInput {
    std::string base_token;
    std::string project_id;
    case_domain::Origin origin = case_domain::Origin::Feishu;
    std::string record_id;
    std::string result;  // "通过" or "退回"
    std::string comment;
    std::string expected_account_fingerprint;
};

struct ReviewSubmissionResult {
    std::string record_id, review_result, review_comment;
    bool verified = true;
};

// Who is reviewing, in which Base and on which projects.
struct ReviewScope {
    bool local = false;
    std::string project_id;  // as the input named it
    Connection connection;
    FeishuCliContext feishu;  // scoped to the Base, the user and the write
    CurrentFeishuUser user;
    std::string selected_project_id;
    CollaborationBinding binding;
    BaseSourceRead source;
    CollaborationConfig config;
    std::set<std::string> allowed_project_ids;
};

// Logs "[bankruptcy] review_error message=…" and gives the message.
std::string review_error(std::string message);

std::expected<void, std::string> validate_review_input(const ReviewSubmissionInput& input);

// The first table of the kind, readable and the only one of that kind.
std::expected<const SourceTableRead*, std::string> find_unique_review_table(const BaseSourceRead& source,
                                                                            TableKind kind);
// The user is listed as "项目负责人" of every one of the projects.
bool is_owner_of_projects(const std::vector<std::string>& project_ids, const BaseSourceRead& source,
                          const CurrentFeishuUser& user);
// The record is the one asked for, of one task of exactly one allowed
// project; answers that project's id.
std::expected<std::string, std::string> check_submission_scope(const BaseSourceRead& source,
                                                               const std::set<std::string>& allowed_project_ids,
                                                               const core::Json& record, const std::string& record_id);
// Only verified records ("核验状态" 完整) with an operation id.
std::expected<void, std::string> require_reviewable_submission(const core::Json& record);
// The remote projects a local project may review: its stored remote project,
// else those the team mirrors tie to it.
std::expected<std::set<std::string>, std::string> require_review_project_ids(
    const std::optional<std::string>& stored_remote_project_id,
    const std::map<std::pair<std::string, std::string>, std::string>& project_mirrors,
    const std::string& project_table_id, const std::string& local_project_id);

std::expected<ReviewScope, std::string> review_scope(db::Pool& pool, const CliLocator& locate,
                                                     const std::string& installation_id, bool local,
                                                     const std::string& project_id, const std::string& base_token,
                                                     const std::optional<std::string>& expected_account_fingerprint);
std::expected<core::Json, std::string> review_record_scope(const ReviewScope& scope, const std::string& record_id);
std::expected<void, std::string> revalidate_review_scope(db::Pool& pool, const std::string& installation_id,
                                                         const ReviewScope& scope);

using ReviewProgress = std::function<void(std::string_view step, unsigned done, unsigned total)>;
std::expected<ReviewSubmissionResult, std::string> review_submission(db::Pool& pool, const CliLocator& locate,
                                                                     const std::string& installation_id,
                                                                     const ReviewSubmissionInput& input,
                                                                     const ReviewProgress& progress);

// `bankruptcy_review_submission`.
void register_submission_review_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ReviewSubmissionInput> {
    using T = qm::bankruptcy::ReviewSubmissionInput;
    static constexpr std::string_view name = "ReviewSubmissionInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::base_token>("baseToken", {.use_default = true}),
        json_field<&T::project_id>("projectId"),
        json_field<&T::origin>("origin"),
        json_field<&T::record_id>("recordId"),
        json_field<&T::result>("result"),
        json_field<&T::comment>("comment"),
        json_field<&T::expected_account_fingerprint>("expectedAccountFingerprint"),
    };
};

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ReviewSubmissionResult> {
    using T = qm::bankruptcy::ReviewSubmissionResult;
    static constexpr std::string_view name = "ReviewSubmissionResult";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::record_id>("recordId"),
        json_field<&T::review_result>("reviewResult"),
        json_field<&T::review_comment>("reviewComment"),
        json_field<&T::verified>("verified"),
    };
};
