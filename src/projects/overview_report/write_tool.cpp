// `write_case_overview_report` and the two tools of an incremental round.
// The write tool refuses a report that rests on no real reading or, in an
// incremental round, skipped a step or dropped a chapter; otherwise it
// computes the read coverage, stages the report and commits it durably when
// the run carries a host binding.
#include "case/case_domain/feature_records.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Sent back at two points of the write tool: before the arguments are looked at, and again when
// the computed coverage holds no deep item.
constexpr std::string_view kNoDeepRead = "Reporter 必须先通过案件正门工具真实取得至少一份材料正文";
constexpr std::string_view kRejectionTail =
    "报告未被接受。请立刻用修正后的**完整** Markdown 重新调用 write_case_overview_report；只需按上述提示改正格式，正文其余内容不必重写。";
// Names the steps in the same order in which the write tool checks them, so an agent that follows
// the text passes the checks one after another.
constexpr std::string_view kIncrementalRescue =
    "增量轮自救要求：先调用 read_previous_case_overview_report 和 read_case_overview_change_set，按变化清单返回的 "
    "must_read_this_round 逐份补读 read_case_doc，然后重新提交完整报告。";

// A round that read nothing is refused for that cause, in its own words:
// the agent and the lawyer are told what is missing, not of a fault.
HostToolError nothing_read(std::string_view words) {
    return HostToolError::coded("material_read_required", std::string(words));
}

// The write tool's success answer is an object with this one key: "staged_pending_terminal" while
// the report is held only by the front door, "durable" once the transaction is committed.
ToolOutput disposition(std::string_view d) {
    core::Json o = core::Json::object();
    o["write_disposition"] = std::string(d);
    return ToolOutput{core::to_json_text(o), {}, 0, false};
}

bool inherited(ItemDisposition d) {
    return d == ItemDisposition::inherited_deep || d == ItemDisposition::inherited_summary ||
           d == ItemDisposition::inherited_unread;
}

// Which list each catalog item belongs to, from what this run truly read.
ReportReadCoverage compute_coverage(const CaseOverviewFrontDoor& door) {
    // The tests below run by rank: a changed original first, then what the round inherited, then
    // this run's own reading. Each row ends in exactly one of the deep, summary, failed or unread
    // lists; a changed original is also put in one of two lists that tell why it is unread.
    ReportReadCoverage c;
    const std::set<std::string> deep = door.deep_read_set();
    std::set<std::string> current;
    for (const auto& m : door.setup().current_materials) current.insert(m.doc_id);
    const auto& changed = door.setup().original_changed;
    for (const auto& row : door.catalog_view()) {
        const std::string& ref = row.catalog_item_ref;
        // A changed original counts as unread even when its doc_id is in the deep set, which is
        // why this test stands before the others and skips them.
        if (row.doc_id && changed.contains(*row.doc_id)) {
            c.unread_item_refs.push_back(ref);
            if (door.setup().too_large.contains(*row.doc_id)) c.too_large_item_refs.push_back(ref);
            else c.original_changed_item_refs.push_back(ref);
            continue;
        }
        // Stays empty when the item has some other disposition or is not listed, and the row then
        // falls through to the ordinary rules below.
        std::optional<ItemDisposition> inherited_as;
        if (door.setup().incremental)
            for (const auto& item : door.setup().incremental->items)
                if (item.catalog_item_ref == ref && inherited(item.disposition)) inherited_as = item.disposition;
        const bool read_deep = row.doc_id && deep.contains(*row.doc_id);
        // A deep read in this run can only raise an inherited class: inherited_summary becomes
        // deep if the material was read, and stays summary if not. An inherited row never reaches
        // the failed list, whatever its processing_status says.
        if (inherited_as) {
            if (read_deep || *inherited_as == ItemDisposition::inherited_deep) c.deep_item_refs.push_back(ref);
            else if (*inherited_as == ItemDisposition::inherited_summary) c.summary_item_refs.push_back(ref);
            else c.unread_item_refs.push_back(ref);
            continue;
        }
        // The order decides overlaps: a row among the current materials is a summary item even if
        // its processing_status is "failed". A row without a doc_id can only end up failed or
        // unread here.
        if (read_deep) c.deep_item_refs.push_back(ref);
        else if (row.doc_id && current.contains(*row.doc_id)) c.summary_item_refs.push_back(ref);
        else if (row.processing_status == "excluded" || row.processing_status == "failed")
            c.failed_item_refs.push_back(ref);
        else c.unread_item_refs.push_back(ref);
    }
    // Four tokens are reckoned per character, so 1,000 characters give 4,000. Above a quarter of
    // the range the product would wrap round to a small number, so it is pinned to the maximum
    // instead.
    const uint64_t chars = door.deep_read_characters();
    c.cumulative_input_tokens = chars > UINT64_MAX / 4 ? UINT64_MAX : chars * 4;
    return c;
}

// What a round has read and staged lives in the shared front door, so call() can be const and
// still stage a report. Every refusal of the draft itself returns before stage_report, so a
// refused draft never replaces one staged earlier.
class WriteReportTool final : public host_tools::DescribedTool {
public:
    explicit WriteReportTool(std::shared_ptr<CaseOverviewFrontDoor> door)
        : DescribedTool(case_domain::write_case_overview_report_tool()), door_(std::move(door)) {}

    ToolResult<ToolOutput> call(const core::Json& arguments, const ToolCallContext&) const override {
        CaseOverviewFrontDoor& door = *door_;
        // A round whose change set asks for no reading may pass here with an empty deep set. It
        // must still have a deep item in its coverage further down, which can then only be an
        // inherited one.
        if (door.deep_read_set().empty() && !door.change_set_read_with_nothing_to_read())
            return std::unexpected(nothing_read(kNoDeepRead));
        const core::Json* md = arguments.is_object() && arguments.contains("markdown") ? &arguments["markdown"] : nullptr;
        if (!md || !md->is_string() || core::is_blank(md->get_ref<const std::string&>()))
            return std::unexpected(HostToolError::invalid_arguments("缺少有效字段:markdown"));
        const std::string& markdown = md->get_ref<const std::string&>();
        // The limit counts Unicode scalars, not bytes: 100,000 Chinese characters take about
        // 300,000 bytes in UTF-8 and still pass, as does a text of exactly 250,000.
        if (core::count_scalars(markdown) > 250000)
            return std::unexpected(HostToolError::invalid_arguments("案件总览 Markdown 超过 250000 字符"));
        if (door.incremental()) {
            // Only the first missing step is reported, and the must-read count is asked for only
            // once the change set has been read.
            std::optional<std::string> missing_step;
            if (!door.previous_report_read()) missing_step = "增量轮没有读取上一版案件总览，无法说明继承了什么";
            else if (!door.change_set_read()) missing_step = "增量轮没有读取材料变化清单，无法说明这轮该重读什么";
            else if (const uint64_t k = door.unread_must_read_count(); k > 0)
                missing_step = "增量轮有 " + std::to_string(k) + " 份变化材料没有被真实读取，本轮结论没有依据";
            if (missing_step)
                return std::unexpected(HostToolError::invalid_arguments(*missing_step + "\n" +
                                                                        std::string(kIncrementalRescue) + "\n" +
                                                                        std::string(kRejectionTail)));
            // Headings are matched as whole strings in a set, so new chapters and a new order are
            // accepted but a renamed chapter counts as missing. With A, B, C before and A, D, C
            // now, the refusal names B. All missing ones are gathered first, so one refusal lists
            // them together.
            const auto submitted = chapter_headings(markdown);
            const std::set<std::string> have(submitted.begin(), submitted.end());
            std::string missing;
            for (const auto& h : chapter_headings(door.setup().incremental->base.markdown)) {
                if (have.contains(h)) continue;
                if (!missing.empty()) missing += "、";
                missing += h;
            }
            if (!missing.empty())
                return std::unexpected(HostToolError::invalid_arguments(
                    "增量稿缺少上一版已有的章节：" + missing +
                    "。章节以上一版实际一级标题为准，未受本轮材料变化影响的章节必须保留原标题。\n" +
                    std::string(kRejectionTail)));
        }
        ReportReadCoverage coverage = compute_coverage(door);
        // Not a repeat of the first gate: a run whose only deep reads are of changed originals
        // passes that one and stops here, since those rows went to the unread list.
        if (coverage.deep_item_refs.empty())
            return std::unexpected(nothing_read(kNoDeepRead));
        door.stage_report({markdown, std::move(coverage)});
        const auto& binding = door.setup().host_binding;
        if (!binding) return disposition("staged_pending_terminal");
        // The request is filled from the door's staged copy; the local coverage was moved away by
        // stage_report and must not be used after it.
        const auto staged = door.staged_report();
        if (!staged) return std::unexpected(HostToolError::internal("案件总览报告验收后未能暂存 coverage"));
        auto txn = db::begin_immediate_transaction(*binding->database);
        if (!txn) return std::unexpected(HostToolError::internal(txn.error().text()));
        ReportCommitRequest request;
        request.data_space_id = binding->data_space_id;
        request.authorization = binding->authorization;
        request.binding = binding->binding;
        request.markdown = staged->markdown;
        request.coverage = staged->coverage;
        request.incremental = door.setup().incremental;
        request.authorize = binding->authorize;
        // Runs on the transaction's own connection, so its writes take effect only with the commit
        // below.
        auto committed = commit_case_overview_report(txn->conn(), request);
        if (!committed) {
            const ReportError& e = committed.error();
            if (e.kind == ReportError::Kind::JobInterrupted)
                return std::unexpected(HostToolError::internal(e.message));
            return std::unexpected(HostToolError::internal(e.text()));
        }
        // "durable" may be answered only after this succeeds. On failure the report remains staged
        // in the door and the tool answers with an error.
        if (auto done = txn->commit(); !done) return std::unexpected(HostToolError::internal(done.error().text()));
        return disposition("durable");
    }

private:
    std::shared_ptr<CaseOverviewFrontDoor> door_;
};

// One class serves both reading tools; previous_ picks which of the door's two answers is
// returned, and the call's arguments are ignored.
class IncrementalReadTool final : public host_tools::DescribedTool {
public:
    IncrementalReadTool(host_tools::HostToolDescriptor d, std::shared_ptr<CaseOverviewFrontDoor> door, bool previous)
        : DescribedTool(std::move(d)), door_(std::move(door)), previous_(previous) {}

    ToolResult<ToolOutput> call(const core::Json&, const ToolCallContext&) const override {
        auto answer = previous_ ? door_->read_previous_report() : door_->read_change_set();
        if (!answer) return std::unexpected(HostToolError::internal(answer.error()));
        return ToolOutput{core::to_json_text(*answer), {}, 0, false};
    }

private:
    std::shared_ptr<CaseOverviewFrontDoor> door_;
    bool previous_;
};

// Empty properties together with additionalProperties false admit only an empty object as
// arguments.
host_tools::HostToolDescriptor read_previous_descriptor() {
    core::Json schema = core::Json::object();
    schema["additionalProperties"] = false;
    schema["properties"] = core::Json::object();
    schema["type"] = "object";
    return {"read_previous_case_overview_report",
            "读取上一版报告全文（本轮冻结的快照）。增量重分析必须先读它；章节以这份正文里实际存在的一级标题为准。",
            std::move(schema), false};
}

}  // namespace

// The write tool judges a round by what its own door has recorded, so the tools of one run must be
// given the same door.
std::unique_ptr<host_tools::HostTool> make_write_case_overview_report_tool(std::shared_ptr<CaseOverviewFrontDoor> door) {
    return std::make_unique<WriteReportTool>(std::move(door));
}
std::unique_ptr<host_tools::HostTool> make_read_previous_report_tool(std::shared_ptr<CaseOverviewFrontDoor> door) {
    return std::make_unique<IncrementalReadTool>(read_previous_descriptor(), std::move(door), true);
}
std::unique_ptr<host_tools::HostTool> make_read_change_set_tool(std::shared_ptr<CaseOverviewFrontDoor> door) {
    return std::make_unique<IncrementalReadTool>(case_domain::read_case_overview_change_set_tool(), std::move(door),
                                                 false);
}

}  // namespace qm::overview_report
