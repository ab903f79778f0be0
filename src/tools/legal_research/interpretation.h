// The first, offline step of quick research: what the lawyer typed, read as
// a law citation (to open at once), a law with several article numbers, and
// jargon with standard phrasings, with short notes on what was recognised.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "law/law_db/reader.h"
#include "law/law_source/source.h"

namespace qm::legal_research {

struct ResearchTerm {
    std::string text;
    std::string origin;               // "original" or "glossary"
    std::optional<std::string> from;  // the jargon word of a glossary term
};

struct KbArticleText {
    std::string law_name;
    std::string article_number;
    std::string content;
    std::string relative_path;
    std::string source;
    std::optional<std::string> validity;
};

struct ResearchQueryInterpretation {
    std::vector<ResearchTerm> terms;
    std::optional<law_db::LawArticleIdentityInput> direct;
    std::vector<std::string> notes;
    std::optional<KbArticleText> kb_article;
};

core::Json interpretation_to_json(ResearchQueryInterpretation interpretation);

// What the interpretation reads besides the query: the law source (opened
// only when the query cites a law) and the knowledge-base root.
struct InterpretationInputs {
    std::function<law_source::LawSourceOpen()> open_law_source;
    std::optional<std::filesystem::path> kb_root;
};

ResearchQueryInterpretation interpret_research_query(std::string_view query, const InterpretationInputs& inputs);

}  // namespace qm::legal_research
