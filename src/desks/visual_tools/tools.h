// `inspect_visual_material`, the agent's one tool for looking at pages, in
// its four forms: the page itself for a model that reads images (once per
// page), a question to the vision service (two different questions per
// page), the case form that takes the case's doc ids and page numbers and
// freezes further case materials on demand (eight materials per round), and
// the form that answers every call with the reason vision is not available.
// A tool instance lives for one round; its bookkeeping with it.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "foundation/base/paths.h"
#include "foundation/db/database.h"
#include "models/host_tools/host_tools.h"
#include "agent/vision_connector/connector.h"
#include "desks/visual_tools/frozen_pages.h"
#include "desks/visual_tools/page_images.h"

namespace qm::visual_tools {

// A failed look; `spent` when the question counts as asked all the same.
struct VisualObservationFailure {
    host_tools::HostToolError error;
    bool spent = false;
};

// The vision service that answers questions about a page.
class VisualPageObserver {
public:
    virtual ~VisualPageObserver() = default;
    virtual std::expected<vision_connector::VisionObservation, VisualObservationFailure> observe_visual_page(
        const VisualPageImage& page, std::string_view question) const = 0;
};

// The round's vision service; none: the run's own model reads the pages.
struct VisualServiceConfig {
    std::shared_ptr<const VisualPageObserver> observer;
};

// "缺少有效视觉复核问题" unless "question" is a text of 1 to 1200 characters
// once trimmed; gives the trimmed question.
host_tools::ToolResult<std::string> check_visual_question(const core::Json& arguments);

// The page reference of `page_text` under `prefix`: a full reference is kept;
// otherwise the last run of digits is the page ("第3页", "p. 3", "003").
host_tools::ToolResult<std::string> normalize_visual_page_ref(std::string_view prefix, std::string_view page_text);

// The page image itself, returned once per page for the round.
class VisualPageReadTool final : public host_tools::HostTool {
public:
    explicit VisualPageReadTool(std::shared_ptr<const FrozenVisualSet> set) : set_(std::move(set)) {}
    std::string name() const override;
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

private:
    std::shared_ptr<const FrozenVisualSet> set_;
    mutable std::mutex ledger_;
    mutable std::set<std::string> read_pages_, pages_in_flight_;
};

// One question about a page to the vision service; its structured answer only.
class VisualQuestionTool final : public host_tools::HostTool {
public:
    VisualQuestionTool(std::shared_ptr<const FrozenVisualSet> set, VisualServiceConfig config)
        : set_(std::move(set)), config_(std::move(config)) {}
    std::string name() const override;
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

private:
    using PageKey = std::pair<std::string, std::string>;
    struct QuestionKey {
        std::string source_ref, page_ref, question;
        auto operator<=>(const QuestionKey&) const = default;
    };
    void release(const QuestionKey& key) const;

    std::shared_ptr<const FrozenVisualSet> set_;
    VisualServiceConfig config_;
    mutable std::mutex ledger_;
    mutable std::set<QuestionKey> asked_questions_;
    mutable std::map<PageKey, int> questions_per_page_;
};

// The page tool of a frozen set: the page itself without a vision service,
// else the question tool.
std::unique_ptr<host_tools::HostTool> build_visual_page_tool(const std::optional<VisualServiceConfig>& config,
                                                             std::shared_ptr<const FrozenVisualSet> set);

// The case form: doc ids of the case and page numbers.
class CaseMaterialVisualTool final : public host_tools::HostTool {
public:
    CaseMaterialVisualTool(db::V5Database database, base::V5Paths paths, std::string data_space_id,
                           std::string case_file_id, std::shared_ptr<const FrozenVisualSet> set,
                           std::optional<VisualServiceConfig> config);
    std::string name() const override;
    std::string description() const override;
    core::Json input_schema() const override;
    host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& arguments,
                                                        const host_tools::ToolCallContext& context) const override;

private:
    struct Grant {
        std::string source_ref, page_prefix;
        std::shared_ptr<const FrozenVisualSet> set;
        std::shared_ptr<host_tools::HostTool> inner;
        std::int64_t page_count = 0;
    };
    host_tools::ToolResult<host_tools::ToolOutput> on_demand(const core::Json& arguments, const std::string& doc_id,
                                                             const std::string& page_text,
                                                             const host_tools::ToolCallContext& context) const;

    db::V5Database database_;
    base::V5Paths paths_;
    std::string data_space_id_, case_file_id_;
    std::optional<VisualServiceConfig> config_;
    std::shared_ptr<host_tools::HostTool> inner_;  // over the initial set; none when nothing was frozen
    std::map<std::string, std::string> link_sources_, source_prefixes_;
    std::size_t initial_materials_ = 0;
    mutable std::mutex on_demand_lock_;
    mutable std::map<std::string, std::shared_ptr<const Grant>> on_demand_;
};

// Every call answers with the reason (its code beside it).
std::unique_ptr<host_tools::HostTool> build_unavailable_visual_tool(std::string code, std::string message);

}  // namespace qm::visual_tools
