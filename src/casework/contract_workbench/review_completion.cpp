/*
 * Turns the final answer of a finished AI run into a stored contract result and the JSON answer
 * for the page. Reviews and drafting tasks take the same path: confirm the run in agent_runs,
 * refuse empty output, parse, then save the result document. Each step stops the rest and reports
 * a stage code, which goes to the diagnostic log while the caller gets the message. Reviews also
 * leave a history record, whether they succeed or fail; drafting does not. A workbench event
 * follows only once the document is saved.
 */
#include "casework/contract_workbench/review_completion.h"

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "casework/contract_review/opinion.h"
#include "casework/contract_review/review_result.h"
#include "casework/contract_workbench/basis_lookup.h"
#include "casework/contract_workbench/run_outcomes.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/workbench/contract_results.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::contract_workbench {

namespace {

// Shortens the id for the log. An id under eight characters comes back whole, since substr stops
// at the end.
std::string run_ref(const std::string& run_id) { return run_id.substr(0, 8); }

// A failed step of the completion, under the stage code it is logged with.
std::unexpected<base::CodedError> stage_failed(std::string_view stage, std::string message) {
    return std::unexpected(base::new_coded_error_owned(stage, std::move(message)));
}

// Lets a result be made only from a run the database itself records as completed. Failures to read
// the table get their own stage code, apart from a run that was read and found wanting.
std::expected<void, base::CodedError> check_run_ledger(db::Pool& pool, const ReviewCompletion& run) {
    constexpr std::string_view kReadFailed = "run_ledger_read_failed";
    auto conn = pool.acquire();
    if (!conn) return stage_failed(kReadFailed, "复核合同 AI 运行账本失败:" + conn.error().text());
    // The data space and session must match along with the id, so a run belonging to another
    // session finds no row.
    auto st = (*conn)->query("SELECT state FROM agent_runs WHERE id = ? AND data_space_id = ? AND session_id = ?",
                             run.run_id, run.data_space_id, run.session_id);
    if (!st) return stage_failed(kReadFailed, "复核合同 AI 运行账本失败:" + st.error().text());
    auto row = st->step();
    if (!row) return stage_failed(kReadFailed, "复核合同 AI 运行账本失败:" + row.error().text());
    // A missing row and any other state get the same answer. The row is tested first because there
    // is no column to read without one.
    if (!*row || st->column_text(0) != "completed")
        return stage_failed("run_not_completed", "合同 AI 运行未在 agent_runs 完成落账，拒绝生成成果");
    return {};
}

constexpr std::string_view kNoOutputText = "AI 运行已结束，但没有形成结构化合同成果；任务未完成";

}  // namespace

core::Json artifact_ref_json(const ContractArtifactRef& ref) {
    return core::Json{{"documentId", ref.document_id},
                      {"version", ref.version},
                      {"revision", ref.revision},
                      {"sourceRunId", ref.source_run_id},
                      {"sourceSessionId", ref.source_session_id}};
}

// Fills the part of a history record that is known before the output is read, so failed and
// completed reviews describe their source alike. The task must carry a review context, as it is
// dereferenced unchecked.
contract_review::ReviewRecordInput review_record_base(const ReviewCompletion& run) {
    const ReviewContext& review = *run.task->review;
    contract_review::ReviewRecordInput record;
    record.data_space_id = run.data_space_id;
    record.workspace_id = run.workspace_id;
    // Only the first attachment is recorded as the source; with none the field stays unset.
    if (!run.task->attachment_ids.empty()) record.source_attachment_id = run.task->attachment_ids.front();
    record.contract_name = review.file_stem;
    record.stance = std::string(stance_code(review.stance));
    record.strictness = std::string(strictness_code(review.strictness));
    record.reviewer_name = review.reviewer_name;
    record.paragraph_count = review.paragraph_count;
    record.source_path = review.canonical_path;
    record.source_sha256 = review.source_sha256;
    record.source_file_identity = review.file_identity;
    // The record starts out as unfinished, so a caller that succeeded has to set the outcome
    // itself.
    return unfinished_review_record(std::move(record));
}

std::expected<core::Json, std::string> complete_contract_review(const ReviewCompletion& run) {
    const ReviewContext& review = *run.task->review;
    // Trimming first makes an answer of nothing but whitespace count as empty, and the logged
    // character count is taken from this text too.
    const std::string output(core::trim_unicode_whitespace(run.final_answer));
    // Filled by the steps below and read after them; both hold values once attempt() succeeds.
    std::optional<contract_review::ContractReviewResult> result;
    std::optional<workbench::ContractResultDocument> saved;
    std::string opinion, failure;

    // Gathering the steps in one lambda lets each return early while logging and the failure
    // record stay in one place.
    const auto attempt = [&]() -> std::expected<void, base::CodedError> {
        if (auto ledger = check_run_ledger(*run.pool, run); !ledger) return ledger;
        if (output.empty()) return stage_failed("empty_output", std::string(kNoOutputText));
        auto parsed = contract_review::parse_contract_review_output(output);
        if (!parsed) return stage_failed("parse_failed", std::move(parsed.error()));
        result = std::move(*parsed);
        // The host checks and type packs come from the prepared context, not from the model's
        // answer, and replace whatever parsing left in these members.
        result->host_checks = review.host_checks;
        result->type_packs = review.type_packs;
        // Runs before the opinion and the document body are produced, so both are made from the
        // result as it stands after the lookup.
        lookup_contract_basis(*result, run.law_source);
        opinion = contract_review::render_review_opinion(
            *result, contract_review::stance_label(stance_code(review.stance)),
            contract_review::strictness_label(strictness_code(review.strictness)), review.reviewer_name, {},
            core::format_local_date(core::system_clock_instance().now()));
        workbench::ContractResultDocumentInput artifact;
        artifact.data_space_id = run.data_space_id;
        artifact.workspace_id = run.workspace_id;
        artifact.title = run.task->artifact_title;
        // The stored body is the structured result as JSON text; the rendered opinion goes into
        // the answer and the history record instead.
        artifact.body = contract_review::review_result_pretty_text(*result);
        artifact.source_run_id = run.run_id;
        artifact.source_session_id = run.session_id;
        auto stored = workbench::save_contract_result_document(*run.pool, artifact);
        if (!stored) return stage_failed("artifact_save_failed", std::move(stored.error()));
        saved = std::move(*stored);
        return {};
    };

    if (auto done = attempt(); !done) {
        base::append_diagnostic_log_line(fmt::format(
            "[contract-workbench] completion_failed kind=review stage={} content_chars={} run_ref={} detail={}",
            done.error().code, core::count_scalars(output), run_ref(run.run_id), done.error().message));
        // A failed review still shows up in the history, with the failed step's message as the
        // reason.
        write_incomplete_review_record(*run.pool, *run.paths, review_record_base(run),
                                       "审查成果没能保存：" + done.error().message,
                                       false);
        if (run.events) emit_contract_review_history_changed(*run.events);
        // The message is moved out last, after the log line and the record have used it.
        return std::unexpected(std::move(done.error().message));
    }

    // Built before the history is written, so that a failure there can still add a warning to it.
    core::Json answer{{"kind", "review"},
                      {"response", contract_review::contract_review_response_json(
                                       review.file_stem, static_cast<std::uint64_t>(review.paragraph_count),
                                       review.reviewer_name, *result, opinion)},
                      {"artifact", artifact_ref_json({saved->document_id, saved->version, saved->revision, run.run_id,
                                                      run.session_id})}};

    // Starts from the same base as a failed review, then adds what only a parsed result can
    // supply.
    contract_review::ReviewRecordInput record = review_record_base(run);
    record.contract_type = result->contract_type;
    record.verdict = result->conclusion.verdict;
    record.result_json = contract_review::review_result_pretty_text(*result);
    record.opinion_md = opinion;
    record.outcome = contract_review::ReviewOutcomeKind::completed;
    // The document is already saved at this point, so a history failure must not turn the review
    // into an error. It is logged, and the answer carries a warning to export the opinion before
    // leaving the page.
    if (auto written = contract_review::insert_contract_review_record_coded(*run.pool, *run.paths, record); !written) {
        base::append_diagnostic_log_line("[contract-review] history_record_failed code=" + written.error().code);
        answer["historyWarning"] = "审查已完成，但本次未能写入审查历史，请在离开页面前导出审查意见书。";
    }
    // Comes after the save and the history attempt, so listeners that reload will find the new
    // document.
    workbench_events::emit_workbench_event(run.events, std::nullopt, run.workspace_id, "artifacts");
    return answer;
}

// Picks the first of name and type that is not blank, trimmed. A blank name with type " 租赁 " gives
// 租赁; when both are blank the title is 合同.
std::string contract_draft_artifact_title(const ContractDraftResult& draft) {
    if (const std::string_view name = core::trim_unicode_whitespace(draft.contract_name); !name.empty())
        return std::string(name);
    if (const std::string_view type = core::trim_unicode_whitespace(draft.contract_type); !type.empty())
        return std::string(type);
    return "合同";
}

namespace {

// The switch has no default, which lets a compiler point out a new kind that is not handled.
// Review leaves the switch and gets its code from the last line.
std::string_view drafting_kind_code(ContractTaskKind kind) {
    switch (kind) {
        case ContractTaskKind::draft_plan: return "draft_plan";
        case ContractTaskKind::draft_generate: return "draft_generate";
        case ContractTaskKind::draft_revise: return "draft_revise";
        case ContractTaskKind::review: break;
    }
    return "review";
}

// The parsed record under its answer key, its pretty text and its title.
struct DraftingOutput {
    // The field name the value takes in the answer: plan, draft or revision.
    std::string key;
    core::Json value;
    std::string body;
    std::string title;
};

// Chooses the parser by task kind and brings the three record types into one shape, so the caller
// needs no further branching. A parser's error is passed on unchanged.
std::expected<DraftingOutput, std::string> read_drafting_output(const PreparedContractTask& task, std::string_view output) {
    switch (task.kind) {
        case ContractTaskKind::draft_plan: {
            auto plan = parse_contract_draft_plan(output);
            if (!plan) return std::unexpected(plan.error());
            // The answer's value and the stored text come from this one encoding, so they cannot
            // differ.
            const core::Json value = core::encode_json(*plan);
            return DraftingOutput{"plan", value, core::to_json_text_pretty(value), task.artifact_title};
        }
        case ContractTaskKind::draft_generate: {
            auto draft = parse_contract_draft_result(output);
            if (!draft) return std::unexpected(draft.error());
            const core::Json value = core::encode_json(*draft);
            // Only a fresh draft is titled from its own content; plans and revisions keep the
            // title prepared with the task.
            return DraftingOutput{"draft", value, core::to_json_text_pretty(value), contract_draft_artifact_title(*draft)};
        }
        case ContractTaskKind::draft_revise: {
            auto revised = parse_contract_revise_result(output);
            if (!revised) return std::unexpected(revised.error());
            const core::Json value = core::encode_json(*revised);
            return DraftingOutput{"revision", value, core::to_json_text_pretty(value), task.artifact_title};
        }
        // Leaves the switch for the error below, so a review handed to this function is refused,
        // not read as a draft.
        case ContractTaskKind::review: break;
    }
    return std::unexpected(std::string("审查任务不走起草收尾"));
}

}  // namespace

// The drafting counterpart of the review completion, with the same checks in the same order. A
// failure here is logged and returned but leaves no history record.
std::expected<core::Json, std::string> complete_contract_drafting(const ReviewCompletion& run) {
    const PreparedContractTask& task = *run.task;
    const std::string output(core::trim_unicode_whitespace(run.final_answer));
    std::optional<DraftingOutput> read;
    std::optional<workbench::ContractResultDocument> saved;

    const auto attempt = [&]() -> std::expected<void, base::CodedError> {
        // Comes first, so output from a run that is not recorded as completed is never parsed or
        // stored.
        if (auto ledger = check_run_ledger(*run.pool, run); !ledger) return ledger;
        if (output.empty()) return stage_failed("empty_output", std::string(kNoOutputText));
        auto parsed = read_drafting_output(task, output);
        if (!parsed) return stage_failed("parse_failed", std::move(parsed.error()));
        read = std::move(*parsed);
        workbench::ContractResultDocumentInput artifact;
        artifact.data_space_id = run.data_space_id;
        artifact.workspace_id = run.workspace_id;
        artifact.title = read->title;
        artifact.body = read->body;
        artifact.source_run_id = run.run_id;
        artifact.source_session_id = run.session_id;
        // When the task names an expected document, its id and revision go along with the save;
        // otherwise both members keep their defaults.
        if (task.expected_artifact) {
            artifact.document_id = task.expected_artifact->artifact_id;
            artifact.expected_revision = task.expected_artifact->revision;
        }
        auto stored = workbench::save_contract_result_document(*run.pool, artifact);
        if (!stored) return stage_failed("artifact_save_failed", std::move(stored.error()));
        saved = std::move(*stored);
        return {};
    };

    // The logged code tells the stages apart: empty_output, for instance, means the run was
    // confirmed but its answer was blank.
    if (auto done = attempt(); !done) {
        base::append_diagnostic_log_line(fmt::format(
            "[contract-workbench] completion_failed kind={} stage={} content_chars={} run_ref={} detail={}",
            drafting_kind_code(task.kind), done.error().code, core::count_scalars(output), run_ref(run.run_id),
            done.error().message));
        return std::unexpected(std::move(done.error().message));
    }
    // The value can be moved out here because the stored text was made from it earlier. Both read
    // and saved are set, since attempt() returned without an error.
    core::Json answer{{"kind", drafting_kind_code(task.kind)},
                      {read->key, std::move(read->value)},
                      {"artifact", artifact_ref_json({saved->document_id, saved->version, saved->revision, run.run_id,
                                                      run.session_id})}};
    // Reached only after a successful save, so a failed drafting run sends no event.
    workbench_events::emit_workbench_event(run.events, std::nullopt, run.workspace_id, "artifacts");
    return answer;
}

}  // namespace qm::contract_workbench
