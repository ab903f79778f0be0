/*
 * Collects the attachments of one submission for review, downloads them into a preview and decides
 * who may read it afterwards. A preview resolves the scope, then the record, then the attachment
 * list, and passes the list to the preview builder with a callback that repeats all three steps
 * and refuses any difference. Both passes use the same collection, so their lists can be compared.
 * The reader check starts from a preview handle and compares the account stored with it to the
 * current one.
 */
#include "projects/bankruptcy/submissions/review_attachments.h"

#include <set>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/material_inbox/material_inbox_list.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// Shared by every mismatch found on the second pass, so the caller learns that a new preview is
// needed but not which part changed.
constexpr std::string_view kChanged = "审查账号、项目或附件已变化，请重新预览。";

}  // namespace

// The given record supplies only its id and the scope check. The attachments come from the row
// with that id in a new read of the submissions table, while projects and tasks come from the
// source already held by the scope.
std::expected<std::vector<InboxCatalogItem>, std::string> collect_review_attachments(const ReviewScope& scope,
                                                                                     const Json& record) {
    const std::optional<std::string> record_id = record_id_of(record);
    if (!record_id) return fail("提交记录标识无效。");
    // Done before the submissions are read, so a record outside the allowed projects costs no
    // further request. The project it yields is needed again when the items are collected.
    auto remote_project = check_submission_scope(scope.source, scope.allowed_project_ids, record, *record_id);
    if (!remote_project) return std::unexpected(remote_project.error());
    auto projects = find_unique_review_table(scope.source, TableKind::Projects);
    if (!projects) return std::unexpected(projects.error());
    auto tasks = find_unique_review_table(scope.source, TableKind::Tasks);
    if (!tasks) return std::unexpected(tasks.error());
    // The submissions table as the inbox reads it, so that an attachment is
    // described here exactly as the inbox's catalog describes it.
    auto submissions = read_submissions(scope.feishu, scope.binding.base_token, scope.binding.submissions.table_id);
    if (!submissions) return std::unexpected(submissions.error());
    // Points into submissions, which must outlive it. Should an id occur twice, the last row wins.
    const Json* row = nullptr;
    for (const Json& r : submissions->records)
        if (record_id_of(r) == record_id) row = &r;
    if (row == nullptr) return fail("提交记录已不存在或当前账号不可读。");
    Json task_rows = Json::array();
    for (const Json& r : (*tasks)->records) task_rows.push_back(r);
    auto items = collect_inbox_items(inbox_table(*submissions), *row, inbox_table(**projects), inbox_table(**tasks),
                                     task_rows, *remote_project);
    if (!items) return std::unexpected(items.error());
    // Item ids must be unique, because files are later reported by them. One repeat fails the
    // whole collection instead of being dropped: for a, b, a the third insert fails and no list is
    // returned.
    std::set<std::string> seen;
    for (const InboxCatalogItem& item : *items)
        if (!seen.insert(item.id).second) {
            base::append_diagnostic_log_line("[bankruptcy] material_inbox_failed stage=review_duplicate_attachment");
            return fail("审查附件存在重复记录，请核对原提交后重新预览。");
        }
    return items;
}

// Returns the files with their handles. The confirmation id goes out through preview_id, which may
// be null and is left untouched on failure.
std::expected<Json, std::string> preview_review_attachments(
    db::Pool& pool, const CliLocator& locate, InboxPreviewStore& store, const std::string& installation_id,
    const ReviewAttachmentsInput& input,
    const std::function<InboxAttachmentDownload(const FeishuCliContext&, const std::string&)>& downloader,
    const ReviewPreviewProgress& progress, std::string* preview_id) {
    // Progress is optional, so an empty callback is skipped here and not at each call.
    const auto step = [&](std::string_view name, std::size_t done, std::size_t total) {
        if (progress) progress(name, static_cast<unsigned>(done), static_cast<unsigned>(total));
    };
    step("核对审查权限", 0, 1);
    const bool local = input.origin == case_domain::Origin::Local;
    const std::string base_token = input.base_token.value_or("");
    auto scope = review_scope(pool, locate, installation_id, local, input.project_id, base_token, std::nullopt);
    if (!scope) return std::unexpected(scope.error());
    auto record = review_record_scope(*scope, input.record_id);
    if (!record) return std::unexpected(record.error());
    auto items = collect_review_attachments(*scope, *record);
    if (!items) return std::unexpected(items.error());
    // Checked before any download begins. A list of exactly the limit passes. The message spells
    // out the number, so it has to change together with the constant.
    if (items->size() > kReviewAttachmentLimit) return fail("审查附件超过100个，请减少附件后重新预览。");

    // The owner and account set here are what require_preview_reader later relies on: it looks the
    // handle up by installation and compares the fingerprint.
    InboxPreviewRequest request;
    request.owner = installation_id;
    request.project_id = input.project_id;
    request.account = scope->user.account_fingerprint;
    request.items = *items;
    // The first list is kept for the comparison below, since the request is moved into the
    // builder.
    const std::vector<InboxCatalogItem> first = *items;
    auto built = build_inbox_preview(
        store, std::move(request), downloader(scope->feishu, scope->binding.base_token),
        [&]() -> std::expected<void, std::string> {
            // Starts again from the scope, not from the earlier result, so lost access or a
            // vanished record ends the preview with its own error before anything is compared.
            auto again = review_scope(pool, locate, installation_id, local, input.project_id, base_token,
                                      std::nullopt);
            if (!again) return std::unexpected(again.error());
            auto record_now = review_record_scope(*again, input.record_id);
            if (!record_now) return std::unexpected(record_now.error());
            auto now = collect_review_attachments(*again, *record_now);
            if (!now) return std::unexpected(now.error());
            // The equal count lets the loop below search in one direction only. If the first list
            // is a, b, then a, b, c fails here by its size, and a, c passes here but fails below
            // because b is not found. Order does not matter.
            const bool same = again->user.open_id == scope->user.open_id &&
                              again->binding.base_token == scope->binding.base_token &&
                              again->binding.submissions == scope->binding.submissions &&
                              again->allowed_project_ids == scope->allowed_project_ids && now->size() == first.size();
            if (!same) return fail(kChanged);
            for (const InboxCatalogItem& mine : first) {
                bool listed = false;
                for (const InboxCatalogItem& other : *now) listed = listed || same_inbox_item(mine, other);
                if (!listed) return fail(kChanged);
            }
            return {};
        },
        [&](std::size_t done, std::size_t total) { step("下载附件", done, total); },
        // One download after the other, each announced before it begins.
        1, [&](std::size_t done, std::size_t total) { step("下载附件", done, total); });
    if (!built) return std::unexpected(built.error());
    if (preview_id != nullptr) *preview_id = built->confirmation_id;
    // Reported only after the build has succeeded; a submission without attachments would give 0
    // of 0.
    step("预览就绪", built->files.size(), built->files.size());
    Json files = Json::array();
    for (const InboxPreviewFile& f : built->files)
        files.push_back(Json{{"id", f.item.id}, {"name", f.item.name}, {"size", f.item.size}, {"previewHandle", f.handle}});
    return Json{{"files", std::move(files)}};
}

// The account is resolved anew on each call, so switching accounts after the preview was made
// closes it to the reader.
std::expected<void, std::string> require_preview_reader(db::Pool& pool, const CliLocator& locate,
                                                        InboxPreviewStore& store, const std::string& installation_id,
                                                        const std::string& handle) {
    const auto account = store.account_of(handle, installation_id);
    // Reached both when the store gives no account for the handle and when the preview has none.
    // There is then no fingerprint to compare, and the installation's inbox setting decides.
    if (!account || !*account) return require_material_inbox_enabled(pool, installation_id);
    auto context = locate();
    if (!context) return std::unexpected(context.error());
    // Held in a local variable because the user lookup below works in this folder.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(folder.error());
    auto user = resolve_current_feishu_user_text(folder->path(), *context);
    if (!user) return std::unexpected(user.error());
    if (user->account_fingerprint != **account) return fail("飞书账号已变化，请重新预览审查附件。");
    return {};
}

}  // namespace qm::bankruptcy
