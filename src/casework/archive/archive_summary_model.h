// The closing summary's model step: the configured model drafts the issue
// evaluation and the lessons from the local draft and short excerpts of the
// volume's materials. Every failure keeps the local draft and says why in
// its aiNote; the command only fails while gathering the case data.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/commands/command_table.h"
#include "models/llm_gateway/llm_gateway.h"
#include "foundation/settings/settings_record.h"

namespace qm::llm_gateway {

inline constexpr std::string_view kLocalSummaryDraftNote =
    "已按已有案件信息和材料生成本地草稿；可点击「AI补充小结」起草争点评价与经验教训，采用前请核对。";

struct IssuesLessons {
    std::string issues, lessons;
};
// The reply's one JSON object with two non-blank texts, or why not
// ("内容为空", "不是完整的 JSON 对象", "输出被截断", …).
std::expected<IssuesLessons, std::string> parse_issues_lessons_reply(std::string_view reply);

enum class ArchiveModelOutcome { not_used = 0, call_failed = 1, reply_unusable = 2 };
std::string draft_note_for_model_outcome(ArchiveModelOutcome outcome, std::string_view reason);
// The notes trimmed, blank and already contained ones skipped, joined by
// "；"; none when nothing is left.
std::optional<std::string> join_ai_note(const std::optional<std::string>& existing, std::string_view note);
// 鉴权没有通过, 请求被限流, … for each kind of gateway failure.
std::string_view archive_model_failure_label(int kind);

std::string archive_summary_prompt(std::string_view identity, std::string_view claims_and_result,
                                   std::string_view file_timeline, std::string_view archive_note,
                                   std::string_view excerpts);

// The local draft and the excerpt text the model reads.
struct ArchiveSummaryLocalDraft {
    nlohmann::ordered_json draft;  // a written summary draft
    std::string excerpt_text;
};
// How the command reaches the archive's local draft (the composition fills
// it): the call's arguments in, the draft or the gathering's failure out.
struct ArchiveSummaryDrafting {
    std::function<std::expected<ArchiveSummaryLocalDraft, std::string>(commands::CommandCall&)> local;
};

struct ArchiveSummaryModelContext {
    std::expected<settings::Settings, std::string> settings;
    LlmServiceBases bases;
    GatewayCallOptions call;
};
// The draft with the model's issues and lessons, or the local draft with the
// note that says why the model did not help.
nlohmann::ordered_json draft_archive_summary_with_model(const ArchiveSummaryModelContext& ctx,
                                                        nlohmann::ordered_json draft, std::string_view excerpt_text);

// The answer when the program composed no local drafting.
inline constexpr std::string_view kArchiveSummaryUnavailable = "归档小结起草暂不可用：案卷归档尚未接入";

// archive_draft_summary: the archive's local draft, then, unless the lawyer
// asked for the local draft only, the model's issues and lessons.
void register_archive_summary_commands(commands::CommandTable& table);

}  // namespace qm::llm_gateway
