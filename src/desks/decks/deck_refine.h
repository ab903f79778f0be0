// The AI lecture deck of a workbench document: the model plans the briefing
// (pages, units by number, titles, notes) in one task model call, and every
// problem on the model's side ends in the mechanically cut deck with a
// reason that says so. The deck is written as one presentation page, only
// where the user chose to save.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/commands/command_table.h"
#include "foundation/core/json.h"
#include "documents/export_design/slide_deck.h"
#include "assembly/run_contract/task_model_call.h"

namespace qm::decks {

using run_contract::RuntimeChatFailure;
using run_contract::TaskModelContext;

extern const std::string_view kDeckScriptSystemPrompt;
inline constexpr std::string_view kDeckRefineTag = "[deck-refine]";

struct DeckChannel {
    bool present = false;
    std::uint64_t budget = 90000;  // characters of source Markdown
};

std::uint64_t deck_input_budget(const llm_gateway::LlmProviderProfile& profile);
DeckChannel probe_deck_channel(const TaskModelContext& context, const base::V5Paths& paths, base::AppVariant variant);

struct DeckRefineInput {
    std::string markdown;
    std::string title;
    std::string user_message;
    bool retry = false;
};

struct DeckRefineOutcome {
    enum class Kind { ai, mechanical, parse_failed };
    Kind kind = Kind::mechanical;
    export_design::Deck deck;
    std::uint32_t pages = 0;
    std::uint32_t paraphrase_pages = 0;
    std::string reason;  // mechanical: the fallback reason; parse_failed: the parser's message
};

// One attempt; never fails on its own.
DeckRefineOutcome refine_deck_with_model(const DeckRefineInput& input, const export_design::IdentityContext& deck_context,
                                         const TaskModelContext& context, const base::V5Paths& paths,
                                         base::AppVariant variant);

std::string deck_error_message(const RuntimeChatFailure& failure);
std::string append_lan_hint(std::string_view text, bool add);
std::string mechanical_fallback_notice(std::string_view reason);

struct DeckExportResult {
    std::string path;
    std::string mode;  // "ai" or "mechanical"
    std::optional<std::string> fallback_reason;
    std::uint32_t pages = 0;
    std::uint32_t paraphrase_pages = 0;
};
core::Json deck_export_result_json(const DeckExportResult& result);

// The deck as one presentation page: channel, budget, one attempt and one
// retry, every problem on the model's side ending in the mechanical deck.
// Shared by the workbench export and the agent's document export. The
// error is the user's sentence.
struct RefinedDeck {
    std::string html;
    std::string mode;  // "ai" or "mechanical"
    std::optional<std::string> fallback_reason;
    std::uint32_t pages = 0;
    std::uint32_t paraphrase_pages = 0;
};
std::expected<RefinedDeck, std::string> refine_workbench_deck(std::string_view markdown, std::string_view title,
                                                              const TaskModelContext& context,
                                                              const base::V5Paths& paths, base::AppVariant variant);

// The workbench export: the refined page written to the granted path.
std::expected<DeckExportResult, std::string> export_workbench_deck_ai(std::string_view markdown, std::string_view title,
                                                                      const std::string& output_path,
                                                                      const TaskModelContext& context,
                                                                      const base::V5Paths& paths,
                                                                      base::AppVariant variant);

// `export_workbench_deck_ai_v5`.
void register_deck_refine_command(commands::CommandTable& table);

}  // namespace qm::decks
