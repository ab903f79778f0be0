// The AI draft of a source card: the model proposes points with verbatim
// quotations, the kind of source and a time of application; every quotation
// is searched in the note's own body (points not found come back apart, as
// unplaced), the issuer and the default tier come from the note's header by
// fixed rules, and nothing is written. One card draft runs at a time.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "tools/kb_curate/kb_cards.h"
#include "tools/kb_curate/kb_draft_model.h"

namespace qm::kb_curate {

enum class CardIssuerKind {
    supreme_court, supreme_court_journal, high_court, intermediate_court, basic_court, judge_byline,
    law_firm_or_lawyer, unclassified,
};
std::optional<CardIssuerKind> classify_court_level(std::string_view text);
CardIssuerKind classify_head_source(std::string_view text);
CardIssuerKind classify_author(std::string_view text);
std::optional<std::string> find_authority_byline(std::string_view body);
bool quote_mentions_effect(std::string_view quote);

std::atomic<bool>& card_draft_in_progress();

struct CardDraftMessage {
    KbRawNote note;
    std::string message;
    bool truncated = false;
};
std::expected<CardDraftMessage, std::string> build_card_draft_message(const std::filesystem::path& root,
                                                                      std::string_view relative_path);
std::expected<core::Json, std::string> parse_card_draft_answer(std::string_view answer, const KbRawNote& note,
                                                              bool truncated, const std::string& model_label);

// The command's work; the error is the draft failure text.
std::expected<core::Json, std::string> draft_kb_card(const std::optional<std::filesystem::path>& root,
                                                     const KbDraftModelSetup* model, std::string_view source_path);

}  // namespace qm::kb_curate
