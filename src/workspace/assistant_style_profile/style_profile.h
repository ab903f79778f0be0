// The lawyer's writing-style profile: five fixed writing dimensions, each
// learned from recent work or written (and so locked) by the lawyer. This
// header holds the view the pages read, the edits and the reset, and the
// prompt section a workbench turn carries while the profile is on.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/base/paths.h"
#include "foundation/core/json.h"
#include "foundation/db/pool.h"

namespace qm::assistant_style_profile {

inline constexpr std::string_view kStillObserving = "还在观察";
inline constexpr int64_t kDocumentTriggerStride = 4;
inline constexpr int64_t kAdoptionTriggerStride = 3;
inline constexpr std::size_t kMaxStatementChars = 500;
inline constexpr std::string_view kLearningUnavailableLabel = "写作风格学习暂不可用；普通对话和已有记忆不受影响";

// The five keys in their fixed order, and their labels.
const std::vector<std::string_view>& style_dimension_keys();
std::optional<std::string_view> style_dimension_label(std::string_view key);

struct StyleProfileRow {
    bool enabled = true;
    int64_t last_evidence_count = 0;
    std::string last_diff_json = "[]";
    std::optional<std::string> last_learned_at;
    int64_t last_document_checkpoint = 0, last_adoption_checkpoint = 0, revision = 1;
};

struct StyleDimensionView {
    std::string dimension, label;
    std::optional<std::string> value;
    std::string statement, origin;
    bool user_locked = false;
    int64_t evidence_count = 0;
};

struct StyleProfileDiff {
    std::string dimension, label;
    std::optional<std::string> before;
    std::string after;
};

struct StyleProfileView {
    bool enabled = true;
    std::string status = "observing";
    int64_t evidence_count = 0;
    std::vector<StyleDimensionView> dimensions;
    std::vector<StyleProfileDiff> last_diff;
    std::optional<std::string> last_learned_at;
    int64_t revision = 1;
    bool learning_available = false;
    std::string learning_label = std::string(kLearningUnavailableLabel);
};

core::Json style_profile_view_json(const StyleProfileView& view);
core::Json style_profile_diff_json(const std::vector<StyleProfileDiff>& diff);

std::expected<std::optional<StyleProfileRow>, std::string> read_style_profile_row(db::Pool& pool,
                                                                                  std::string_view data_space_id);
std::expected<std::optional<StyleProfileView>, std::string> load_style_profile_view(db::Pool& pool,
                                                                                    std::string_view data_space_id);
// ensure_style_profile (learning_trigger.h) followed by the view.
std::expected<StyleProfileView, std::string> ensure_style_profile_view(db::Pool& pool, std::string_view data_space_id,
                                                                       std::string_view timestamp);

// Whether the fixed learning model could be called now: a prepared client
// for the default DeepSeek profile. Never fails; the view comes back with
// the two learning fields filled in.
StyleProfileView check_style_learning_availability(StyleProfileView view, const base::V5Paths& paths);

// The statement trimmed of white space, or "写作风格判断不能为空" / the
// 500-character message.
std::expected<std::string, std::string> validate_style_statement(std::string_view statement);

struct StyleDimensionEdit {
    std::string dimension, statement;
};
struct UpdateStyleProfileInput {
    std::optional<bool> enabled;
    std::vector<StyleDimensionEdit> dimensions;
};
// The command's `input` decoded strictly: an unknown key or a dimension
// outside the five is refused with the reason.
std::expected<UpdateStyleProfileInput, std::string> parse_update_style_profile_input(const core::Json& input);

std::expected<StyleProfileView, std::string> update_style_profile(db::Pool& pool, std::string_view data_space_id,
                                                                  const UpdateStyleProfileInput& input);
std::expected<StyleProfileView, std::string> clear_style_profile(db::Pool& pool, std::string_view data_space_id);

// The section appended to a run's system prompt: none while the profile is
// missing, switched off or still observing; a message when it cannot be read.
std::expected<std::optional<std::string>, std::string> build_style_profile_prompt_section(
    db::Pool& pool, std::string_view data_space_id);
// The section text of a loaded view, by the same rule.
std::optional<std::string> render_style_profile_prompt_section(const StyleProfileView& view);

}  // namespace qm::assistant_style_profile
