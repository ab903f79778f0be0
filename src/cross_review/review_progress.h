// What the lawyer sees while an adversarial review runs: one short line per
// step of the reviewing process.
#pragma once

#include <string>

namespace qm::cross_review {

struct AdversarialReviewProgress {
    enum class Kind { preparing, slow_start, model_known, tool_used, finished };
    Kind kind = Kind::preparing;
    std::string detail;  // the model name, or the reviewer's tool name
};
std::string adversarial_review_progress_text(const AdversarialReviewProgress& event);

}  // namespace qm::cross_review
