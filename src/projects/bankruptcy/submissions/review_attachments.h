// A submission's attachments fetched for the project owner to look at
// before a review: the owner's authority checked as for the review itself,
// every attachment downloaded into a private folder and proven by its size,
// and the downloads handed to the inbox's preview store as a view-only
// preview. Nothing is written to Feishu.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "case/case_domain/task_origin.h"
#include "projects/bankruptcy/material_inbox/material_inbox_previews.h"
#include "projects/bankruptcy/submissions/submission_review.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

inline constexpr std::size_t kReviewAttachmentLimit = 100;

struct ReviewAttachmentsInput {
    std::optional<std::string> base_token;
    std::string project_id;
    case_domain::Origin origin = case_domain::Origin::Feishu;
    std::string record_id;
};

// The submission record's attachments, in the record's order.
std::expected<std::vector<InboxCatalogItem>, std::string> collect_review_attachments(const ReviewScope& scope,
                                                                                     const core::Json& record);

using ReviewPreviewProgress = std::function<void(std::string_view step, unsigned done, unsigned total)>;
// The answer {"files": [{id, name, size, previewHandle}, …]}; `preview_id`
// (may be null) is given the stored preview's id.
std::expected<core::Json, std::string> preview_review_attachments(
    db::Pool& pool, const CliLocator& locate, InboxPreviewStore& store, const std::string& installation_id,
    const ReviewAttachmentsInput& input,
    const std::function<InboxAttachmentDownload(const FeishuCliContext&, const std::string&)>& downloader,
    const ReviewPreviewProgress& progress, std::string* preview_id = nullptr);

// Whether the file under `handle` may be read now: a review preview only by
// the Feishu account it was taken for ("飞书账号已变化，请重新预览审查附件。"),
// an inbox preview (or no preview at all) only with the inbox switched on.
std::expected<void, std::string> require_preview_reader(db::Pool& pool, const CliLocator& locate,
                                                        InboxPreviewStore& store, const std::string& installation_id,
                                                        const std::string& handle);

}  // namespace qm::bankruptcy

template <>
struct qm::core::JsonRecord<qm::bankruptcy::ReviewAttachmentsInput> {
    static constexpr std::string_view name = "ReviewAttachmentsInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&qm::bankruptcy::ReviewAttachmentsInput::base_token>("baseToken"),
        json_field<&qm::bankruptcy::ReviewAttachmentsInput::project_id>("projectId"),
        json_field<&qm::bankruptcy::ReviewAttachmentsInput::origin>("origin"),
        json_field<&qm::bankruptcy::ReviewAttachmentsInput::record_id>("recordId"),
    };
};
