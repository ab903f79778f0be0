// The two prompts of an adversarial review: the reviewer's system prompt for
// the chosen role and the brief that hands it the document.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace qm::promptvault {

// In this order.
enum class ReviewerRole {
    opposing_counsel,
    judge,
    strict_reviewer,
};

// "对方律师", "法官", "严格复核".
std::string_view reviewer_role_label(ReviewerRole role);
// The prompt id of the role's section template.
std::string_view reviewer_role_section_id(ReviewerRole role);

struct AdversarialReviewRequest {
    std::string goal;
    std::string stance;  // the lawyer's own side
    std::optional<std::string> background;
    ReviewerRole role = ReviewerRole::opposing_counsel;
};

// The document under review. Without `text` the brief states its length
// (`char_count`, in Unicode code points of the text as read) instead.
struct ReviewDocument {
    std::string_view name;
    std::optional<std::string_view> text;
    bool truncated = false;  // the text was cut at kReviewTextLimit characters
    std::size_t char_count = 0;
};

// Both callers take at most this many characters of a document into a review.
inline constexpr std::size_t kReviewTextLimit = 30000;

std::string render_adversarial_review_system_prompt(ReviewerRole role);

// `case_id`: the case the review belongs to, if any.
std::string render_adversarial_review_brief(const AdversarialReviewRequest& request,
                                            std::optional<std::string_view> case_id, const ReviewDocument& document);

}  // namespace qm::promptvault
