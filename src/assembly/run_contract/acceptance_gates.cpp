/*
 * Judges a settled run from its record alone: a check answers nothing when the run passes, else
 * the text of the first rule it breaks. The rules go from the run's outcome to its calls, then to
 * the last saved report and finally to that report's citations, so each step can rely on what the
 * earlier ones established. The report's body and citation list come from one parse, and citations
 * are matched to calls by call id. The gate classes wrap this check, or two gates in sequence, and
 * keep no state between checks.
 */
#include "assembly/run_contract/acceptance_gates.h"

#include <algorithm>
#include <array>
#include <string_view>

#include "tools/cross_review/cross_exam.h"
#include "foundation/core/utf8.h"

namespace qm::run_contract {

namespace {

using agent_run::SettledToolCall;

// A failed call does not spoil a later successful retry, and neither the position nor the
// arguments of the call matter.
bool succeeded_once(const SettledRunRecord& run, std::string_view tool) {
    return std::any_of(run.tool_calls.begin(), run.tool_calls.end(),
                       [&](const SettledToolCall& c) { return c.success && c.tool == tool; });
}

// The tools whose successful call may back a citation of each type.
bool backs_citation(std::string_view type, std::string_view tool) {
    // Keep each array size equal to its number of names: a spare entry would be an empty string,
    // which matches a call with an empty tool name.
    static constexpr std::array<std::string_view, 4> kCase = {"get_case_detail", "case_vector_search",
                                                              "search_cases_normal", "search_cases_authority"};
    static constexpr std::array<std::string_view, 5> kLaw = {"search_laws", "read_kb_file", "search_local_kb",
                                                             "get_law_article", "law_vector_search"};
    if (type == "case") return std::find(kCase.begin(), kCase.end(), tool) != kCase.end();
    if (type == "law") return std::find(kLaw.begin(), kLaw.end(), tool) != kLaw.end();
    return false;
}

constexpr std::string_view kLawOrCaseCitationRequired =
    "出质证意见实际援引法条或案例时，必须附来源非空的 law/case citation；doc citation 不替代法律引用。";

class CrossExaminationGate final : public RunAcceptanceGate {
 public:
    std::optional<std::string> check(const SettledRunRecord& run) const override {
        return check_cross_examination_delivery(run);
    }
};

class ChainedGates final : public RunAcceptanceGate {
 public:
    // Both gates must be non-null, because check() dereferences them untested;
    // chain_acceptance_gates ensures this.
    ChainedGates(std::shared_ptr<const RunAcceptanceGate> first, std::shared_ptr<const RunAcceptanceGate> second)
        : first_(std::move(first)), second_(std::move(second)) {}
    std::optional<std::string> check(const SettledRunRecord& run) const override {
        if (auto rejection = first_->check(run)) return rejection;
        return second_->check(run);
    }

 private:
    std::shared_ptr<const RunAcceptanceGate> first_, second_;
};

}  // namespace

std::optional<std::string> check_cross_examination_delivery(const SettledRunRecord& run) {
    if (run.question_pending) return "出质证意见不得以 ask_user 作为中间态结算；缺项必须标待核实并在本轮交付。";
    if (!succeeded_once(run, "list_case_docs")) return "缺少出质证意见材料目录读取: 应先成功调用 list_case_docs。";
    if (!succeeded_once(run, "read_case_doc")) return "缺少出质证意见材料深读: 应至少成功调用 read_case_doc。";

    // Only the last save counts: an earlier success is not this turn's result.
    auto save = std::find_if(run.tool_calls.rbegin(), run.tool_calls.rend(),
                             [](const SettledToolCall& c) { return c.tool == "save_artifact"; });
    if (save == run.tool_calls.rend())
        return "未落 artifact: 出质证意见必须成功调用 save_artifact 保存《辩方审查报告（整合质证意见）》 。";
    if (!save->success) return "最后一次 save_artifact 未成功：出质证意见不得以更早的保存结果代替本轮最终成果。";
    const auto& args = save->arguments;
    // Each test guards the next, so arguments that are an array are reported as a missing title
    // instead of being searched for a key.
    if (!args.is_object() || !args.contains("title") || !args["title"].is_string())
        return "出质证意见 save_artifact 缺少 title。";
    if (!args.contains("content_md") || !args["content_md"].is_string()) return "出质证意见 save_artifact 缺少 content_md。";
    const std::string title = args["title"].get<std::string>();
    const std::string content = args["content_md"].get<std::string>();

    auto parsed = cross_review::check_cross_exam_citations(content);
    if (!parsed) return parsed.error();
    if (auto failure = cross_review::check_cross_exam_report(title, parsed->body)) return failure;

    // These point into parsed->citations, which must stay unchanged while they are used. Doc
    // citations are left out and need no call id.
    std::vector<const output_gates::CheckedCitation*> legal;
    for (const auto& c : parsed->citations)
        if (c.type == "law" || c.type == "case") legal.push_back(&c);
    const bool body_cites = cross_review::text_cites_law_or_case(parsed->body);
    if (legal.empty()) {
        if (body_cites) return std::string(kLawOrCaseCitationRequired);
        return std::nullopt;
    }
    // All sources are checked before any call id, so a blank source on the second citation is
    // reported ahead of a missing id on the first.
    for (const auto* c : legal)
        if (core::is_blank(c->source)) return std::string(kLawOrCaseCitationRequired);
    for (const auto* c : legal) {
        // An absent id and a blank one both end up empty. The citation's side is trimmed, so "
        // call-law " matches a call recorded as "call-law".
        const std::string_view id =
            c->tool_call_id ? core::trim_unicode_whitespace(*c->tool_call_id) : std::string_view();
        if (id.empty()) return "出质证意见的 " + c->type + " citation 缺少非空 tool_call_id，无法关联成功回执。";
        // A failed call with the right id is passed over, so it gives the same rejection as an id
        // that no call has.
        auto backing = std::find_if(run.tool_calls.begin(), run.tool_calls.end(), [&](const SettledToolCall& call) {
            return call.success && call.tool_call_id && *call.tool_call_id == id;
        });
        if (backing == run.tool_calls.end())
            return "出质证意见的 " + c->type + " citation tool_call_id 未关联到成功工具回执。";
        if (!backs_citation(c->type, backing->tool))
            return "出质证意见的 " + c->type + " citation tool_call_id 对应工具与引用类型不相容。";
    }
    return std::nullopt;
}

std::shared_ptr<const RunAcceptanceGate> cross_examination_acceptance_gate() {
    return std::make_shared<const CrossExaminationGate>();
}

std::shared_ptr<const RunAcceptanceGate> chain_acceptance_gates(std::shared_ptr<const RunAcceptanceGate> first,
                                                                std::shared_ptr<const RunAcceptanceGate> second) {
    // With one side null the other pointer is returned unwrapped, so callers get the very same
    // gate back.
    if (!first) return second;
    if (!second) return first;
    return std::make_shared<const ChainedGates>(std::move(first), std::move(second));
}

}  // namespace qm::run_contract
