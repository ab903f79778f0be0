// What both model stages share: token estimates and budgets, the test that
// tells a passing failure of a conversation from a final one, the redo
// request, the attempt loop of one batch and the stream that runs at most
// four batches of a stage at once.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "foundation/core/json.h"

namespace qm::master_timeline {

using core::Json;

// Linear in the text, no tokenizer: ceil(b / 3) + ceil(5a / 4), a the code
// points above 127 and b the others.
std::uint64_t estimate_tokens(std::string_view text);
// A text as it is sent inside JSON: its escaped form with the quotes.
std::uint64_t estimate_json_string(std::string_view text);

std::uint64_t input_budget(std::uint64_t context_window, std::uint64_t max_output);
std::uint64_t output_budget(std::uint64_t max_output);
// The output allowance of a model with this context window.
std::uint64_t max_output_for_window(std::uint64_t context_window);

bool is_transient_failure(std::string_view message);

std::string redo_instruction(std::string_view noun, std::string_view verb, const std::vector<std::string>& ids);

inline constexpr std::uint32_t kRetryLimit = 3;
inline constexpr std::size_t kBatchesInFlight = 4;

// One conversation of a batch, given the previous error (none on the first
// attempt): what the model handed in, or the conversation's failure.
template <class Submission>
using BatchConversation = std::function<std::expected<Submission, std::string>(const std::optional<std::string>&)>;

struct BatchAttemptRules {
    std::uint32_t retry_limit = kRetryLimit;
    // Nothing, or the stage's stop text when the run left the stage.
    std::function<std::optional<std::string>()> still_current;
    std::string retry_sentence;
};

// The attempt loop of one batch: at most R + 1 conversations; a rejected
// answer is sent back with its reason, a passing failure is retried with the
// retry sentence, a final failure ends the batch. The failure names why:
// `stopped` for the stop text, `rejected` with the last validation text, or
// the conversation's failure.
struct BatchFailure {
    enum class Kind { stopped, rejected, conversation } kind;
    std::string text;
};
template <class Submission, class Answer>
std::expected<Answer, BatchFailure> run_batch_attempts(
    const BatchAttemptRules& rules, const BatchConversation<Submission>& converse,
    const std::function<std::expected<Answer, std::string>(const Submission&)>& validate) {
    std::uint32_t attempt = 0;
    bool last = false;
    std::optional<std::string> previous;
    BatchFailure failure{BatchFailure::Kind::rejected, {}};
    while (true) {
        if (last || attempt > rules.retry_limit) return std::unexpected(failure);
        if (attempt < rules.retry_limit) ++attempt;
        else last = true;
        if (auto stop = rules.still_current()) return std::unexpected(BatchFailure{BatchFailure::Kind::stopped, *stop});
        auto submitted = converse(previous);
        if (auto stop = rules.still_current()) return std::unexpected(BatchFailure{BatchFailure::Kind::stopped, *stop});
        if (!submitted) {
            if (!is_transient_failure(submitted.error()) || last)
                return std::unexpected(BatchFailure{BatchFailure::Kind::conversation, submitted.error()});
            failure = {BatchFailure::Kind::conversation, submitted.error()};
            previous = rules.retry_sentence;
            continue;
        }
        auto accepted = validate(*submitted);
        if (accepted) return std::move(*accepted);
        failure = {BatchFailure::Kind::rejected, accepted.error()};
        previous = accepted.error();
    }
}

// Runs `pending` batches at most `limit` at a time on the shared pool and
// hands each outcome to `finished` in the order the batches finish; the
// first false from `finished` (a failed batch, a failed write) stops the
// stream, and batches still running are left to end unheard.
using BatchOutcome = std::expected<Json, std::string>;
void run_batch_stream(std::size_t limit, const std::vector<std::size_t>& pending,
                      std::function<BatchOutcome(std::size_t)> run_batch,
                      const std::function<bool(std::size_t, BatchOutcome)>& finished);

// The resume point of a stage: the answers accepted so far, each checked
// again by `valid` (against its batch) before it is taken.
struct RestoredSlots {
    std::vector<std::optional<Json>> slots;
    std::optional<Json> title;
};
RestoredSlots restore_checkpoint(const std::optional<Json>& stored, std::string_view fingerprint,
                                 std::size_t batch_count, std::string_view answer_key,
                                 const std::function<bool(std::size_t, const Json&)>& valid);
Json stage_checkpoint(std::string_view fingerprint, const std::vector<std::optional<Json>>& slots,
                      std::string_view answer_key, std::string_view progress_template,
                      const std::optional<Json>& title = std::nullopt);
// "正在逐句判定（已完成 {}/{} 批）…" with the filled slots and the batch count.
std::string fill_progress(std::string_view progress_template, std::size_t done, std::size_t total);

}  // namespace qm::master_timeline
