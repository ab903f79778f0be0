// The lawyer's writing-style profile learns from recently saved work. This
// is the queue side: after a document or an AI answer is saved, the
// evidence since the profile's observation start is counted and, once
// enough has accumulated, the data space's one learning job is queued (or
// the new input is parked on a job that is running). The learner that runs
// the queued jobs is a separate concern.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/db/pool.h"

namespace qm::assistant_style_profile {

// What raised a learning input; stored as its snake_case name.
enum class StyleLearningTrigger { saved_documents, accepted_outputs, manual_relearn };
std::string_view style_learning_trigger_text(StyleLearningTrigger trigger);
std::optional<StyleLearningTrigger> parse_style_learning_trigger(std::string_view text);

// One saved version of a workbench document taken as evidence.
struct StyleEvidenceRef {
    std::string document_id;
    int64_t version = 0;
    std::string body_sha256;
};

// The observation start a profile created by the trigger gets, so that
// every document ever saved counts.
inline constexpr std::string_view kObservationSinceEver = "1970-01-01T00:00:00Z";
inline constexpr int64_t kMinimumEvidenceCount = 12;

// Creates the data space's profile row and its five dimension rows
// (placeholder "还在观察") where they are missing, stamped `timestamp`;
// existing rows are left exactly as they are.
std::expected<void, std::string> ensure_style_profile(db::Pool& pool, std::string_view data_space_id,
                                                      std::string_view timestamp);

// The fingerprint of a learning input: 64 lower-case hex digits.
std::string compute_style_input_signature(const std::vector<StyleEvidenceRef>& documents,
                                          std::string_view context_signature, int64_t document_count,
                                          int64_t adoption_count);

// The data space's learning job as it stands after an evaluation.
struct StyleProfileJobSnapshot {
    std::string id, state;
    StyleLearningTrigger trigger = StyleLearningTrigger::saved_documents;
    std::string input_signature;
    std::optional<StyleLearningTrigger> queued_trigger;
    std::optional<std::string> queued_input_signature;
    int64_t attempt_count = 0;
    std::optional<std::string> error_code;
};

// Counts the evidence, records its count on the profile and queues, parks
// or leaves the learning job. None when learning is not due (fewer than 12
// recent documents, or too little new since the last run) or no job row
// exists afterwards; the job otherwise; a Chinese message on failure (what
// was written before the failure stays).
std::expected<std::optional<StyleProfileJobSnapshot>, std::string> trigger_style_learning(
    db::Pool& pool, std::string_view data_space_id, StyleLearningTrigger trigger);

}  // namespace qm::assistant_style_profile
