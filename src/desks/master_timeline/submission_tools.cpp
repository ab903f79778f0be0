/*
 * Takes the model's submissions as tool calls and keeps them until they are read back. The tools
 * of one conversation share a single SubmissionSlots: each call checks the shape of its arguments,
 * copies the list into its slot and answers with a receipt. A refused call returns an
 * invalid_arguments error before it reaches the slots, so an earlier submission stays as it was. A
 * slot is empty until its first staging, which lets a reader tell nothing submitted from an empty
 * list.
 */
#include "desks/master_timeline/submission_tools.h"

#include "models/connectors/workspace_connector.h"

namespace qm::master_timeline {

void SubmissionSlots::stage_verdicts(Json list) {
    std::lock_guard g(verdicts_mu_);
    verdicts_ = std::move(list);
}
void SubmissionSlots::stage_parts(Json list) {
    std::lock_guard g(parts_mu_);
    parts_ = std::move(list);
}
// The inner block releases the items lock before the title lock is taken, so no two slot locks are
// held at once and lock order cannot matter. The title is replaced on each call: a second
// submission without one clears the first one's title.
void SubmissionSlots::stage_items(Json list, std::optional<std::string> title) {
    {
        std::lock_guard g(items_mu_);
        items_ = std::move(list);
    }
    std::lock_guard g(title_mu_);
    title_ = std::move(title);
}
// The copy is made while the lock is held, so the caller owns its value and a later submission
// does not change it.
std::optional<Json> SubmissionSlots::verdicts() const {
    std::lock_guard g(verdicts_mu_);
    return verdicts_;
}
std::optional<Json> SubmissionSlots::parts() const {
    std::lock_guard g(parts_mu_);
    return parts_;
}
std::optional<Json> SubmissionSlots::items() const {
    std::lock_guard g(items_mu_);
    return items_;
}
std::optional<std::string> SubmissionSlots::title() const {
    std::lock_guard g(title_mu_);
    return title_;
}

namespace {

using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// The answer tells the model that its list replaced whatever was staged before; for verdicts the
// kind field reads verdicts.
ToolOutput receipt(std::string_view kind) {
    ToolOutput out;
    out.content = Json{{"disposition", "staged_replace"}, {"kind", kind}}.dump();
    return out;
}

HostToolError refused(std::string text) { return HostToolError::coded("invalid_arguments", std::move(text)); }

class SubmissionTool : public host_tools::HostTool {
public:
    explicit SubmissionTool(std::shared_ptr<SubmissionSlots> slots) : slots_(std::move(slots)) {}
    // A call is const, yet it changes the slots behind the shared pointer, so the tools declare
    // themselves as mutating.
    bool mutates() const override { return true; }

protected:
    std::shared_ptr<SubmissionSlots> slots_;
};

class VerdictsTool final : public SubmissionTool {
public:
    using SubmissionTool::SubmissionTool;
    std::string name() const override { return std::string(kVerdictsTool); }
    std::string description() const override { return std::string(connectors::timeline_verdicts_tool_description()); }
    Json input_schema() const override { return connectors::timeline_verdicts_input_schema(); }
    ToolResult<ToolOutput> call(const Json& args, const ToolCallContext&) const override {
        // The order of the tests matters: the key is looked up only on an object and indexed only
        // once it is known to exist, because a const Json cannot add a missing key.
        if (!args.is_object() || !args.contains("verdicts") || !args["verdicts"].is_array())
            return std::unexpected(refused("verdicts 必须是数组"));
        // Refused before staging, so an empty list cannot wipe out good verdicts from an earlier
        // call.
        if (args["verdicts"].empty()) return std::unexpected(refused("verdicts 不能为空：每一句都要有一条判定"));
        slots_->stage_verdicts(args["verdicts"]);
        return receipt("verdicts");
    }
};

class PartsTool final : public SubmissionTool {
public:
    using SubmissionTool::SubmissionTool;
    std::string name() const override { return std::string(kPartsTool); }
    std::string description() const override { return std::string(connectors::timeline_parts_tool_description()); }
    Json input_schema() const override { return connectors::timeline_parts_input_schema(); }
    ToolResult<ToolOutput> call(const Json& args, const ToolCallContext&) const override {
        if (!args.is_object() || !args.contains("parts") || !args["parts"].is_array())
            return std::unexpected(refused("parts 必须是数组"));
        // As with the verdicts, an empty list leaves the parts already staged in place.
        if (args["parts"].empty()) return std::unexpected(refused("parts 不能为空：每一句都要落在某个部分里"));
        slots_->stage_parts(args["parts"]);
        return receipt("parts");
    }
};

class ItemsTool final : public SubmissionTool {
public:
    using SubmissionTool::SubmissionTool;
    std::string name() const override { return std::string(kItemsTool); }
    std::string description() const override { return std::string(connectors::timeline_items_tool_description()); }
    Json input_schema() const override { return connectors::timeline_items_input_schema(); }
    ToolResult<ToolOutput> call(const Json& args, const ToolCallContext&) const override {
        // Unlike verdicts and parts, an empty items array is accepted and staged as a present but
        // empty list.
        if (!args.is_object() || !args.contains("items") || !args["items"].is_array())
            return std::unexpected(refused("items 必须是数组"));
        std::optional<std::string> title;
        // A missing title, or one that is not a string, is no reason to refuse; the items are
        // staged with no title.
        if (args.contains("title") && args["title"].is_string()) title = args["title"].get<std::string>();
        slots_->stage_items(args["items"], std::move(title));
        return receipt("items");
    }
};

}  // namespace

host_tools::ToolSet classify_session_tools(std::shared_ptr<SubmissionSlots> slots) {
    host_tools::ToolSet set;
    // The first tool copies the pointer and the last one takes it by move; a tool added to this
    // set must come before the move.
    set.push_back(std::make_unique<VerdictsTool>(slots));
    set.push_back(std::make_unique<PartsTool>(std::move(slots)));
    return set;
}

host_tools::ToolSet extract_session_tools(std::shared_ptr<SubmissionSlots> slots) {
    host_tools::ToolSet set;
    set.push_back(std::make_unique<ItemsTool>(std::move(slots)));
    return set;
}

}  // namespace qm::master_timeline
