// The front door watching the case-document tools: the gate before a read,
// and the record of what a read returned.
#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

using core::Json;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Wraps tools so that calls to read_case_doc and find_in_document pass through a shared door,
// while calls to other names go straight to the inner tool. A watched call that names a doc_id
// first asks before_read, which can end it with a refusal. Otherwise the inner tool runs, its JSON
// output is measured in characters, and on_read receives the figure. attach_front_door builds one
// wrapper per tool, and they share one door, so what it learns from one tool can bear on the next
// call to another.
class ObservedTool final : public host_tools::HostTool {
public:
    ObservedTool(std::unique_ptr<host_tools::HostTool> inner, std::shared_ptr<CaseOverviewFrontDoor> door)
        : inner_(std::move(inner)), door_(std::move(door)), name_(inner_->name()) {}

    std::string name() const override { return name_; }
    std::string description() const override { return inner_->description(); }
    Json input_schema() const override { return inner_->input_schema(); }
    bool mutates() const override { return inner_->mutates(); }
    void notify() override { inner_->notify(); }
    std::optional<std::string> activity_label(const Json& a, const host_tools::ToolCallContext& c) const override {
        return inner_->activity_label(a, c);
    }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        const bool deep = name_ == "read_case_doc", search = name_ == "find_in_document";
        if (!deep && !search) return inner_->call(arguments, context);
        const std::string doc_id = arguments.is_object() && arguments.contains("doc_id") && arguments["doc_id"].is_string()
                                       ? arguments["doc_id"].get<std::string>()
                                       : std::string();
        if (!doc_id.empty())
            if (auto refusal = door_->before_read(doc_id)) {
                Json o = Json::object();
                o["doc_id"] = doc_id;
                o["message"] = refusal->message;
                // The reason code itself becomes a key set to true beside doc_id and message. The
                // refusal goes back as an ordinary output, so the caller sees no tool error, and
                // neither the inner tool nor on_read runs.
                o[refusal->reason_code] = true;
                return ToolOutput{core::to_json_text(core::with_sorted_keys(o)), {}, 0, false};
            }
        auto out = inner_->call(arguments, context);
        if (!out || doc_id.empty()) return out;
        auto result = core::parse_json(out->content);
        // From here on the output is only inspected: text that does not parse to an object is
        // returned unchanged and goes unrecorded.
        if (!result || !result->is_object()) return out;
        // The read's label is the material's document link id, which the
        // case page's activity record may store; never its title.
        const std::string& label = doc_id;
        uint64_t characters = 0;
        if (deep) {
            const Json& content = (*result)["content"];
            // A blank body is not reported as a deep read.
            if (!content.is_string() || core::is_blank(content.get_ref<const std::string&>())) return out;
            characters = core::count_scalars(content.get_ref<const std::string&>());
        } else if (result->contains("hits") && (*result)["hits"].is_array()) {
            // Hits of 40 and 25 characters report 65; a search without usable hits still reports
            // 0.
            for (const auto& hit : (*result)["hits"])
                if (hit.is_object() && hit.contains("context") && hit["context"].is_string())
                    characters += core::count_scalars(hit["context"].get_ref<const std::string&>());
        }
        door_->on_read({doc_id, label, characters, deep});
        return out;
    }

private:
    std::unique_ptr<host_tools::HostTool> inner_;
    std::shared_ptr<CaseOverviewFrontDoor> door_;
    // Must stay declared after inner_: members initialise in declaration order, and the
    // constructor reads the name through inner_ once the pointer has moved there.
    std::string name_;
};

}  // namespace

host_tools::ToolSet attach_front_door(host_tools::ToolSet case_doc_tools, std::shared_ptr<CaseOverviewFrontDoor> door) {
    host_tools::ToolSet out;
    for (auto& t : case_doc_tools) out.push_back(std::make_unique<ObservedTool>(std::move(t), door));
    return out;
}

}  // namespace qm::overview_report
