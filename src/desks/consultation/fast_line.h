// The fast line: live guidance for the latest client turn from one streamed
// DeepSeek completion, checked against a strict answer contract and merged
// into the consultation state under its revision and the manual-edit flags.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>

#include "desks/consultation/records.h"
#include "models/live_assist/fast_call.h"

namespace qm::consultation {

struct RunConsultationFastLineInput {
    std::string consultation_id, client_turn_id;
};

struct FastLineContext {
    db::Pool* pool = nullptr;
    std::string data_space_id;
    std::filesystem::path v5_dir;
    // The settings check: nothing, or the error text of an unreadable file.
    std::function<std::expected<void, std::string>()> read_settings;
    llm_gateway::LlmServiceBases bases;
    live_assist::LiveStreamOptions stream;  // the 3 s first-content deadline by default
    // What the program holds open for the DeepSeek credential (null: the
    // call opens its own, see live_assist::bind_live_profile).
    const credentials::CredentialBroker* broker = nullptr;
    const db::V5Database* database = nullptr;
};
FastLineContext default_fast_line_context();

struct FastLinePatch {
    std::vector<std::string> new_facts, checked_checklist_ids;
    std::optional<std::pair<std::string, std::string>> risk_alert;  // quote, suggestion
    std::optional<std::string> provisional_legal_relationship, legal_reasoning;
    std::vector<std::pair<std::string, std::string>> digests;  // turn id, digest
    bool ready_for_slow_line = false, new_opposing_party = false;
    Json live_guidance;
};
// The trimmed answer as the one JSON object of the contract; none otherwise.
std::optional<FastLinePatch> parse_fast_line_patch(std::string_view answer);
// Trimmed, single-line, at most `limit` characters; else the guidance error
// naming `field`.
ConsultationResult<std::string> bounded_guidance_text(std::string_view text, std::size_t limit,
                                                      std::string_view field);

// The command's answer, or its one failure text.
std::expected<Json, std::string> run_consultation_fast_line(const FastLineContext& ctx,
                                                            const RunConsultationFastLineInput& input);

}  // namespace qm::consultation
