// The re-check batch task: the chosen items one after another, at most two
// legal-data calls each, through the re-check's legal-data port; each
// outcome stored in the batch table and the receipt rewritten after every
// item; stopped by the monthly credit cap or an unavailable service,
// cancelled between items; the batch's own run closed at the end.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "foundation/base/paths.h"
#include "tools/web_recheck/registry.h"

namespace qm::web_recheck {

struct RecheckCallAnswer {
    std::string text;
    bool is_error = false;
};

// One legal-data tool call by its public name; the port's own failures come
// back as an error text too.
class RecheckLegalDataPort {
public:
    virtual ~RecheckLegalDataPort() = default;
    virtual RecheckCallAnswer call_recheck_tool(std::string_view tool, const Json& args, const std::string& call_id) = 0;
};

// Closes a run of the batch or an apply: "completed", "failed" or "cancelled";
// an error text.
using RunCloser = std::function<std::expected<void, std::string>(const std::string& run_id, std::string_view state)>;

struct RecheckRunContext {
    std::string data_space_id, session_id, run_id, batch_id;
    std::string batch_run_id;  // the batch's own run of its legal-data calls
    std::shared_ptr<WebRecheckState> state;
    std::shared_ptr<RecheckLegalDataPort> port;
    base::V5Paths paths;  // receipts under web-recheck
    RunCloser close_run;
};

struct RecheckStepResult {
    enum class Kind { value, stop, failed };
    Kind kind = Kind::failed;
    Json value;
    RecheckStopSignal stop = RecheckStopSignal::continue_;
    std::string message;
};

// Collapsed white space, secrets masked, at most 300 characters and "…".
std::string shorten_item_message(std::string_view text);
RecheckStepResult classify_recheck_result(const std::string& text, bool is_error);
std::uint32_t read_recheck_credits(const Json& value);
std::string clip_new_text(std::string_view text);
// {"id": fgid}, else {"fgmc": name}, else none.
std::optional<Json> regulation_detail_args(const std::optional<std::string>& fgid, const std::optional<std::string>& name);

// The loop; true when it ended on the cancel flag.
bool run_recheck_batch(const RecheckRunContext& context);
// The loop with a failure inside it caught: the batch marked failed, its
// receipt written; then the batch's own run closed.
void recheck_batch_task(const RecheckRunContext& context);

}  // namespace qm::web_recheck
