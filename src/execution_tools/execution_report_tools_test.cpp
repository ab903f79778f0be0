/*
 * Checks the status line the adversarial review shows for two kinds of event: a tool in use is
 * worded as an activity, while a known model is shown by name.
 */
#include <gtest/gtest.h>

#include <string>

#include "cross_review/review_progress.h"

namespace qm::execution_tools {
namespace {

TEST(Definitions, TheAdversarialReviewNamesWhatItIsDoing) {
    using P = cross_review::AdversarialReviewProgress;
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::tool_used, "web_search"}), "审查中 · 正在查阅材料");
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::tool_used, "list_case_docs"}), "审查中 · 正在翻看材料清单");
    EXPECT_EQ(cross_review::adversarial_review_progress_text({P::Kind::model_known, "k3"}), "审查中 · 模型 k3");
}

}  // namespace
}  // namespace qm::execution_tools
