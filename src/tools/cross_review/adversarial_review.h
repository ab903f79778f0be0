// `adversarial_review`: the case assistant hands one document or plan to a
// second model that plays the other side, and gets its objections back.
//
// The tool checks the case, its arguments and the document; choosing the
// review model, probing its sign-in and running the one-shot review belong
// to the independent agent, which the program registers as an
// `AdversarialReviewRunner` in its managed state. Until one is registered
// the tool refuses plainly.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"
#include "models/promptvault/adversarial_review.h"
#include "foundation/settings/settings_record.h"

namespace qm::credentials {
class CredentialBroker;
}

namespace qm::cross_review {

using promptvault::ReviewerRole;

// Trimmed and compared exactly with the three role values.
std::optional<ReviewerRole> parse_reviewer_role(std::string_view text);
std::string_view reviewer_role_value(ReviewerRole role);
// "reviewer_role 只能是 opposing_counsel / judge / strict_reviewer", as an argument error.
host_tools::HostToolError reviewer_role_error();
// The text unchanged, or the length message when it has more characters
// than `limit`.
std::expected<std::string, std::string> check_argument_length(std::string text, std::string_view field, size_t limit);
// At most the first 30,000 characters, and whether any were cut.
std::pair<std::string, bool> clip_review_target(std::string_view text);

// The checked arguments of one call.
struct AdversarialReviewArgs {
    std::string goal, stance;
    std::optional<std::string> background;
    std::optional<std::string> target_text;
    std::optional<std::string> target_document_id;
    ReviewerRole role = ReviewerRole::opposing_counsel;
    std::optional<std::string> model;  // as the lawyer said it, trimmed
};
// The arguments in their checking order; the error is the message the
// agent is shown.
std::expected<AdversarialReviewArgs, std::string> parse_adversarial_review_args(const core::Json& arguments);

// The review answer: model, the report file (relative to the working
// folder) when one was saved, lookups, the reminder and the review text
// (cut at 12,000 characters with a closing note that points at the report,
// or says nothing was kept).
std::string format_review_answer(std::string_view model_label, uint64_t material_lookups, std::string_view review_text,
                                 std::optional<std::string_view> report_path = std::nullopt);

// The review's own working folder: "quillmark-review-{uuid}" in the
// system's temporary folder, created exclusively and readable by this user
// only; removed with its contents when the guard goes.
class ReviewTempDir {
public:
    explicit ReviewTempDir(std::filesystem::path path) : path_(std::move(path)) {}
    ~ReviewTempDir();
    ReviewTempDir(const ReviewTempDir&) = delete;
    ReviewTempDir& operator=(const ReviewTempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};
// The error is "无法创建审查用的临时目录：{reason}".
std::expected<std::unique_ptr<ReviewTempDir>, std::string> create_review_temp_dir();

// ---------------------------------------------------------------------------
// What the independent agent supplies

struct ReviewModelCandidate {
    std::string provider_id, model_id, label;
    std::optional<std::string> custom_profile_id;
    std::string provider_name, model_name;
};
// The model chosen for one review.
struct ReviewModelPick {
    std::string provider_id, model_id, label;
    std::optional<std::string> custom_profile_id;  // the selection's own profile, if any
};
// The lawyer's name fits several models: `text` lists them for the lawyer to
// pick one; nothing failed.
struct ReviewModelAmbiguity {
    std::string text;
};
// A pick, the explanation the lawyer is given when no model can be chosen,
// or the question which of several models is meant.
using ReviewModelChoice = std::variant<ReviewModelPick, std::string, ReviewModelAmbiguity>;

struct OneShotReviewRequest {
    const commands::ManagedState* app = nullptr;
    credentials::CredentialBroker* broker = nullptr;
    std::string data_space_id, case_id;  // the reviewer's case tools work on this case
    std::string workspace_id;            // the case's workspace the calling run works in
    std::string system_prompt, brief;
    ReviewModelPick model;
    std::filesystem::path work_dir;
    std::vector<std::string> allowed_host_tools;
    uint32_t timeout_seconds = 900;
    // The clock the time limit runs on; none: the steady clock.
    const core::Clock* clock = nullptr;
    core::CancelToken cancel = core::CancelToken::never();
    // The review's status lines as they come ("审查中 · 正在阅读材料"); none:
    // nobody is watching.
    std::function<void(const std::string&)> progress;
    // Tools the caller answers itself, beside the case's material reads (the
    // independent agent's reader of local files); offered only when allowed.
    struct LocalTool {
        std::string name, description;
        core::Json parameters;
        // The answer's text and whether it is an error.
        std::function<std::pair<std::string, bool>(const core::Json& args)> answer;
    };
    std::vector<LocalTool> local_tools;
};
struct OneShotReviewReport {
    std::string review_text;
    std::string model_label;
    uint64_t material_lookups = 0;
};

class AdversarialReviewRunner {
public:
    virtual ~AdversarialReviewRunner() = default;
    // The agent model catalog as review candidates; the error is shown as is.
    virtual std::expected<std::vector<ReviewModelCandidate>, std::string> review_model_candidates(
        const commands::ManagedState& app, credentials::CredentialBroker& broker) = 0;
    // From the model the lawyer named, the settings' review model and the candidates.
    virtual ReviewModelChoice resolve_review_model(const std::optional<std::string>& named,
                                                   const std::optional<settings::ReviewModelSelection>& chosen,
                                                   const std::vector<ReviewModelCandidate>& candidates) = 0;
    // Whether the provider is signed in with a scan-code account; a failed
    // probe answers false.
    virtual bool uses_scan_code_login(std::string_view provider_id, credentials::CredentialBroker& broker,
                                      std::string_view custom_profile_id) = 0;
    // Runs the review to its end (or the time limit); the error is shown as is.
    virtual std::expected<OneShotReviewReport, std::string> run_one_shot_review(const OneShotReviewRequest& request) = 0;
};

// The review model from the model the lawyer named ("型号@服务商" narrows
// by provider), else the settings' choice, among the usable candidates; a
// model that cannot be chosen gives the explanation the lawyer is told.
ReviewModelChoice choose_review_model(const std::optional<std::string>& named,
                                      const std::optional<settings::ReviewModelSelection>& chosen,
                                      const std::vector<ReviewModelCandidate>& candidates);
// Why a review took no model.
struct ReviewModelRefusal {
    enum class Kind {
        Unreadable,     // the candidates could not be read: `text` says why
        Explained,      // no model can be chosen: `text` is the runner's explanation
        SameScanLogin,  // the pick signs in with the main agent's scan-code account
        Ambiguous,      // several models fit the name: `text` asks which one
    };
    Kind kind = Kind::Unreadable;
    std::string text;
};
// The review model of one call, for the case assistant's review and the
// independent agent's alike: the runner's candidates, its choice from the
// model the lawyer named and the settings' review model, and the refusal of
// a pick whose provider signs in with a scan-code account and is the main
// agent's own provider (one account cannot run two processes). The scan
// probe is asked with the pick's own profile, else the settings' active one.
std::expected<ReviewModelPick, ReviewModelRefusal> take_review_model(AdversarialReviewRunner& runner,
                                                                     const commands::ManagedState& app,
                                                                     credentials::CredentialBroker& broker,
                                                                     const settings::Settings& settings,
                                                                     const std::optional<std::string>& named);
// One line per model for the first 20, then how many more there are.
std::string format_model_choices(const std::vector<ReviewModelCandidate>& candidates);
// "审查超过 {} 分钟仍未完成，已停止" for a time limit in seconds.
std::string review_timeout_text(uint32_t timeout_seconds);
inline constexpr std::string_view kEmptyReviewText = "审查模型没有返回任何文字";
// The refusal of a document with no text to review (blank after trimming);
// none when there is something to review.
std::optional<std::string> empty_review_target_refusal(std::string_view text);

// The reviewer's host tools, in this order.
const std::vector<std::string>& review_allowed_host_tools();

using ReviewSettingsLoader = std::function<std::expected<settings::Settings, std::string>()>;

// One instance per case run. `load_settings` is the settings read (the
// settings file by default).
std::unique_ptr<host_tools::HostTool> adversarial_review_tool(std::string data_space_id, std::string case_id,
                                                              std::string workspace_id,
                                                              ReviewSettingsLoader load_settings = {});

}  // namespace qm::cross_review
