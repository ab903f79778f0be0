// The three tools through which the model hands in its work on a run:
// verdicts per sentence, the story's parts, and the chart's items with its
// title. A call only checks that its main list is a list and stages it in
// the conversation's slot (replacing an earlier submission of the same
// kind); the stage judges the content after the conversation.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::master_timeline {

using core::Json;

// What one conversation's tools staged. Each slot has its own lock, held
// only while a value goes in or comes out.
class SubmissionSlots {
public:
    void stage_verdicts(Json list);
    void stage_parts(Json list);
    void stage_items(Json list, std::optional<std::string> title);
    std::optional<Json> verdicts() const;
    std::optional<Json> parts() const;
    std::optional<Json> items() const;
    std::optional<std::string> title() const;

private:
    mutable std::mutex verdicts_mu_, parts_mu_, items_mu_, title_mu_;
    std::optional<Json> verdicts_, parts_, items_;
    std::optional<std::string> title_;
};

inline constexpr std::string_view kVerdictsTool = "submit_timeline_verdicts";
inline constexpr std::string_view kPartsTool = "submit_timeline_parts";
inline constexpr std::string_view kItemsTool = "submit_timeline_items";

// Classification offers the verdict and part tools, extraction the item tool.
host_tools::ToolSet classify_session_tools(std::shared_ptr<SubmissionSlots> slots);
host_tools::ToolSet extract_session_tools(std::shared_ptr<SubmissionSlots> slots);

}  // namespace qm::master_timeline
