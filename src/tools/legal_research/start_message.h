// The first message of a research conversation: the checks of the
// lawyer's question and framing, the placeholder detector, the text
// clipping the research messages share, the composer and the way back
// from a composed message to its question.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "law/law_db/reader.h"

namespace qm::legal_research {

enum class ResearchFlow { quick = 0, clause_validity = 1, statute_survey = 2 };

// Trimmed; "research_question_empty: …", "research_question_too_long: …" or
// "research_question_invalid: …".
std::expected<std::string, std::string> validate_research_question(std::string_view question);
// White space runs become one space; none or blank gives "未限定".
std::expected<std::string, std::string> normalize_research_framing(const std::optional<std::string>& value);
bool has_unfilled_placeholder(std::string_view question);

// Control characters dropped, white space collapsed, ends trimmed.
std::string normalize_research_text(std::string_view text);
// The same, cut to 80 characters.
std::string clip_research_text(std::string_view text);
law_db::LawArticleIdentityInput trim_law_article_identity(const law_db::LawArticleIdentityInput& identity);

struct KbResearchClue {
    std::string relative_path, title;
    bool is_research_note = false;
};

struct ResearchStartContext {
    std::optional<std::string> order_note;
    std::string question, stance, region, time_point;
    std::vector<law_db::LawArticleIdentityInput> law_clues;
    std::vector<KbResearchClue> kb_clues, note_clues;
    std::size_t unreadable_law_clue_count = 0;
    std::optional<std::string> unreadable_law_clue_list;
    ResearchFlow flow = ResearchFlow::quick;
    bool has_law_library = false;
    bool has_unfilled_placeholder = false;
};

std::string compose_research_start_message(const ResearchStartContext& context);
std::string research_question_from_start_message(std::string_view message);

inline constexpr std::string_view kRerankOrderNote =
    "下面法条线索的先后由模型按问题排过，只调了顺序、没有增删；先后不代表已核对或适用。";
inline constexpr std::string_view kPinnedFirstNote = "我摘录过的排在最前。";

}  // namespace qm::legal_research
