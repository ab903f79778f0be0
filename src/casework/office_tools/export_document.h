// The agent's document export: Markdown it wrote, or the text of a Word,
// Markdown or plain-text file, as a typeset PDF, an HTML page or an HTML
// slide deck in the session's working folder, in the built-in layout, a
// built-in design or a learned template (decks take none).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"

namespace qm::export_pdf {
class TypstEngine;
}

namespace qm::office_tools {

// The model-condensed deck: the page, and why it was cut mechanically
// instead (none: the model planned it; empty: no reason given).
struct DeckAiPage {
    std::string html;
    std::optional<std::string> fallback_reason;
};
// The receipt's words after the layout: "；页面正文逐字取自原文" for the
// model's deck, else "；" and the reason, or "；已按机械切页导出".
std::string deck_ai_addition(const DeckAiPage& page);
using DeckAiRenderer = std::function<std::expected<DeckAiPage, std::string>(
    std::string_view markdown, std::string_view title, const independent_pi::IndependentToolContext& context)>;

struct ExportDocumentServices {
    export_pdf::TypstEngine* engine = nullptr;  // none: the program's engine
    DeckAiRenderer deck_ai;                     // none: deck_ai is refused
    std::function<void()> before_link;          // tests only
};

independent_pi::IndependentToolOutcome export_document(const core::Json& args,
                                                       const independent_pi::IndependentToolContext& context,
                                                       const ExportDocumentServices& services = {});

}  // namespace qm::office_tools
