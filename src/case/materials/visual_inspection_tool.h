// The agent's look at the material pages frozen for a workbench turn
// (`inspect_visual_material`), in the form offered when a vision model is
// configured. The tool only describes itself and checks what the model sent;
// the vision request itself is the workbench visual service's, reached
// through `VisualInspectionService` so the tool runs without a model.
#pragma once

#include <expected>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/host_tools.h"

namespace qm::materials {

inline constexpr std::string_view kVisualInspectionToolName = "inspect_visual_material";
extern const std::string_view kVisualInspectionDescription;
inline constexpr std::size_t kVisualInspectionQuestionMaxChars = 1200;

// A page frozen for the turn, named as the model names it.
struct FrozenVisualPage {
    std::string source_ref;
    std::string page_ref;
};

// Who is calling, as the turn's tool loop knows it.
struct VisualToolCallContext {
    std::string turn_id;
    std::string call_id;
};

using VisualInspectionAnswer = std::expected<core::Json, std::string>;

// The vision request of the turn: the configured model, the frozen page
// images and the questions already asked live behind it.
class VisualInspectionService {
public:
    virtual ~VisualInspectionService() = default;
    virtual std::future<VisualInspectionAnswer> inspect(const core::Json& arguments,
                                                         const VisualToolCallContext& context) = 0;
};

// The input schema for a turn's frozen pages: the two enums keep the pages'
// order, each reference once.
core::Json visual_inspection_input_schema(const std::vector<FrozenVisualPage>& pages);

// The first rule of `schema` that `arguments` break (a Chinese text), or
// nothing when they satisfy it.
std::optional<std::string> check_visual_inspection_arguments(const core::Json& schema, const core::Json& arguments);

class VisualInspectionTool {
public:
    VisualInspectionTool(std::vector<FrozenVisualPage> pages, std::shared_ptr<VisualInspectionService> service);

    std::string_view name() const { return kVisualInspectionToolName; }
    std::string_view description() const { return kVisualInspectionDescription; }
    core::Json input_schema() const;
    // Arguments that break the schema are answered at once without asking
    // the model; otherwise the service's answer.
    std::future<VisualInspectionAnswer> call(const core::Json& arguments, const VisualToolCallContext& context) const;
    std::optional<std::string_view> activity_label() const { return std::nullopt; }
    bool mutates() const { return false; }
    void hook() const {}
    // The function-calling form offered to the model.
    core::Json definition() const;

private:
    std::vector<FrozenVisualPage> pages_;
    std::shared_ptr<VisualInspectionService> service_;
};

// The tool as a host tool of the turn. Arguments that break the schema are
// invalid arguments; a failed vision request is an internal error; the
// observations come back as the JSON object's text.
class VisualInspectionHostTool final : public host_tools::HostTool {
public:
    VisualInspectionHostTool(VisualInspectionTool tool, std::string turn_id)
        : tool_(std::move(tool)), turn_id_(std::move(turn_id)) {}

    std::string name() const override { return std::string(tool_.name()); }
    std::string description() const override { return std::string(tool_.description()); }
    core::Json input_schema() const override { return tool_.input_schema(); }
    // Waits for the vision request; a cancelled run stops waiting.
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

private:
    VisualInspectionTool tool_;
    std::string turn_id_;
};

}  // namespace qm::materials
