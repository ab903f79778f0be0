/*
 * Lets the agent save a new workspace document or replace passages in an existing one. Both tools
 * check their arguments and the resulting text before they store anything, and both note a
 * successful save in the shared context, so a later edit without document_id can continue on it.
 * An edit is computed on the stored text of one revision and saved against that same revision.
 * Findings of the output gates do not stop a save; they change the user's notice and travel along
 * as an effect.
 */
#include "tools/workspace_tools/artifact_tools.h"

#include <atomic>

#include "tools/workspace_tools/artifact_target.h"
#include "agent/agent_tools/catalog.h"
#include "agent/output_gates/citations_block.h"
#include "tools/workspace_tools/edit_locator.h"
#include "agent/output_gates/output_gates.h"
#include "agent/agent_tools/shaping.h"
#include "tools/workspace_tools/visual_blocks.h"
#include "foundation/base/diagnostic_log.h"
#include "law/citation_authorization/citation_links.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "case/sticky_notes/sticky_note_host_tools.h"
#include "workspace/workbench/artifact_documents.h"
#include "workspace/workbench/save_outcomes.h"

namespace qm::workspace_tools {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;
using Kind = workbench::SaveWorkbenchDocumentVersionOutcome::Kind;

namespace {

// Counts characters in required_text_arg but bytes in required_replace_arg, where Chinese text at
// three bytes a character reaches it after 66,666 characters.
constexpr size_t kMaxArgumentChars = 200'000;
// Appended to a finished notice, hence the leading space.
constexpr std::string_view kRecognitionNote = " 原始材料未被改动；案件事实需要另行确认。";
// check_document_writable in artifact_target.cpp words the same refusal for edits, as it does the
// playbook one below; a change of wording belongs in both places.
constexpr std::string_view kOverviewRefusal =
    "《案件总览》只能通过「重新分析」更新，AI 不能直接修改；新用途请用 save_artifact 另存为新成果，已有同用途普通成果先读最新版再用 "
    "edit_artifact 增量更新。";
constexpr std::string_view kPlaybookRefusal =
    "团队做法文稿只能通过「记下」确认后由专用工具写入，不能用 save_artifact / edit_artifact 改写。请改用 "
    "append_diligence_playbook_rule。";

// The catalog's description and schema of a tool.
const Json& catalog_entry(std::string_view name) {
    // A name the catalog does not hold gets an empty description and a plain object schema instead
    // of an error.
    for (const auto& e : agent_tools::catalog_entries_json())
        if (e.at("name") == name) return e;
    // Static, because the function returns a reference that must outlive the call.
    static const Json none = Json{{"description", ""}, {"input_schema", Json{{"type", "object"}}}};
    return none;
}

// A string, not blank, of at most 200,000 characters.
std::optional<std::string> required_text_arg(const Json& arguments, std::string_view key) {
    const std::string* text = core::json_text_member_ptr(arguments, key);
    // Blankness is only tested: the text is returned as sent, with its outer spaces, which matters
    // for a passage that must match exactly.
    if (text == nullptr || core::is_blank(*text) || core::count_scalars(*text) > kMaxArgumentChars) return std::nullopt;
    return *text;
}
// Any string of at most 200,000 bytes, the empty one included.
std::optional<std::string> required_replace_arg(const Json& arguments) {
    // An empty string is a valid value that deletes the matched passage, so it has to stay
    // distinct from a missing one, which gives no value.
    auto it = arguments.is_object() ? arguments.find("replace") : arguments.end();
    if (!arguments.is_object() || it == arguments.end() || !it->is_string()) return std::nullopt;
    if (it->get_ref<const std::string&>().size() > kMaxArgumentChars) return std::nullopt;
    return it->get<std::string>();
}
// Absent, null or blank: false; a boolean; "true" / "false" once trimmed.
std::optional<bool> parse_replace_all_flag(const Json& arguments) {
    // No value means refused: the number 1, "yes" and "TRUE" end here, while " true " is accepted.
    auto it = arguments.is_object() ? arguments.find("replace_all") : arguments.end();
    if (!arguments.is_object() || it == arguments.end() || it->is_null()) return false;
    if (it->is_boolean()) return it->get<bool>();
    if (!it->is_string()) return std::nullopt;
    const std::string_view t = core::trim_unicode_whitespace(it->get_ref<const std::string&>());
    if (t.empty() || t == "false") return false;
    if (t == "true") return true;
    return std::nullopt;
}

// May be null when the call has no managed state; the pointer is handed on to the save functions
// as it is.
commands::EventHub* event_hub_of(const host_tools::ToolCallContext& call) {
    return call.managed_state ? call.managed_state->get<commands::EventHub>() : nullptr;
}

// Builds the output of a completed save for both tools. The findings effect is added even when the
// list is empty, and the document id travels as an effect, not in the JSON the agent reads.
ToolOutput saved_output(const Json& result, std::vector<host_tools::DeliveryGateFinding> findings,
                        std::string document_id) {
    ToolOutput out;
    out.content = core::to_json_text(agent_tools::sorted_json(result));
    out.effects.push_back(host_tools::DeliveryGateFindings{std::move(findings)});
    out.effects.push_back(host_tools::WrittenDocumentId{std::move(document_id)});
    return out;
}

// Serves comparison only; the title is stored as sent. Trimming runs before and after the marks
// are removed, so " 《 案件总览 》 " becomes 案件总览.
std::string stripped_title(std::string_view title) {
    std::string_view t = core::trim_unicode_whitespace(title);
    while (t.starts_with("《")) t.remove_prefix(std::string_view("《").size());
    while (t.ends_with("》")) t.remove_suffix(std::string_view("》").size());
    return std::string(core::trim_unicode_whitespace(t));
}

// Creates a new document on each successful call. It holds the context jointly with its other
// owners, since a save must update the last-target cell they see.
class SaveArtifactTool final : public host_tools::HostTool {
public:
    explicit SaveArtifactTool(std::shared_ptr<WorkspaceToolContext> context) : context_(std::move(context)) {}
    std::string name() const override { return "save_artifact"; }
    std::string description() const override { return catalog_entry(name()).at("description").get<std::string>(); }
    Json input_schema() const override { return catalog_entry(name()).at("input_schema"); }
    bool mutates() const override { return true; }

    // Refuses reserved titles and text that fails the visual block check before anything is
    // created, so a refused call leaves no document behind.
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& call) const override {
        auto title = required_text_arg(arguments, "title");
        // The title has a limit of 200 characters on top of the general one.
        if (!title || core::count_scalars(*title) > 200)
            return std::unexpected(HostToolError::invalid_arguments("缺少有效 title"));
        if (stripped_title(*title) == "案件总览") {
            return std::unexpected(HostToolError::invalid_arguments(
                std::string(kOverviewRefusal) + "另存时请换一个能说明内容的标题，不要命名为《案件总览》。"));
        }
        if (core::trim_unicode_whitespace(*title) == "团队做法")
            return std::unexpected(HostToolError::invalid_arguments(std::string(kPlaybookRefusal)));
        auto content = required_text_arg(arguments, "content_md");
        if (!content) return std::unexpected(HostToolError::invalid_arguments("缺少有效 content_md"));

        // Computed on the content as sent, before the next step rewrites it.
        auto findings = output_gates::check_citations_block(*title, *content);
        // The stored body is the result of both steps and can differ from content_md.
        const std::string body =
            citation_authorization::split_citation_link_definitions(output_gates::check_reply_doc_citations(*content, {}).body);
        // There is no earlier text for a new document, hence nullopt; an edit passes its baseline
        // here.
        if (auto drawable = check_visual_blocks(body, std::nullopt); !drawable) return std::unexpected(drawable.error());

        workbench::ArtifactDocumentRequest request;
        request.data_space_id = context_->data_space_id;
        request.workspace_id = context_->workspace_id;
        request.expected_scope = context_->scope;
        request.title = *title;
        request.body = body;
        request.request_id_prefix = "assistant-save";
        request.subject_label = "文稿";
        auto created = workbench::create_artifact_document(context_->database->pool(), event_hub_of(call), request);
        if (!created) return std::unexpected(HostToolError::internal(created.error()));
        // From now on an edit without document_id continues on this document. If the editor holds
        // another editable one, such an edit is refused as ambiguous.
        record_written_document(*context_, created->document_id, created->revision);
        // The kind is given as assistant_draft, so the notice comes without the note for
        // recognition drafts.
        const Json result{{"status", "saved"},
                          {"title", *title},
                          {"user_notice", document_saved_notice("assistant_draft", !findings.empty())}};
        return saved_output(result, std::move(findings), created->document_id);
    }

private:
    std::shared_ptr<WorkspaceToolContext> context_;
};

// Replaces one passage, or each match with replace_all, in the text of a chosen revision and saves
// the result as a new version. Only the guard can change after construction.
class EditArtifactTool final : public host_tools::HostTool {
public:
    EditArtifactTool(std::shared_ptr<WorkspaceToolContext> context, bool guard, ArtifactSaveSeams seams)
        : context_(std::move(context)), guard_execution_reports_(guard), seams_(std::move(seams)) {}
    std::string name() const override { return "edit_artifact"; }
    std::string description() const override { return catalog_entry(name()).at("description").get<std::string>(); }
    Json input_schema() const override { return catalog_entry(name()).at("input_schema"); }
    bool mutates() const override { return true; }
    // Called for the runs of the execution-report page that generate no
    // report: from then on their edits of execution reports are refused.
    void notify() override { guard_execution_reports_.store(true); }

    // Settles the target first, then the text arguments, then whether the document may be changed,
    // and only then computes and saves. Each step returns its own refusal, and the save is the
    // only step that stores a body.
    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& call) const override {
        const WorkspaceToolContext& ctx = *context_;
        const std::optional<std::string> document_id = read_document_id_arg(arguments);
        // The outer result tells a malformed value from a usable one; the inner optional, passed
        // on below, tells whether a revision was given at all.
        auto expected = read_expected_revision_arg(ctx, arguments);
        if (!expected) return std::unexpected(expected.error());
        auto target = determine_edit_target(ctx, document_id, *expected);
        if (!target) return std::unexpected(target.error());

        auto find = required_text_arg(arguments, "find");
        if (!find) return std::unexpected(HostToolError::invalid_arguments("缺少有效 find"));
        auto replace = required_replace_arg(arguments);
        if (!replace) return std::unexpected(HostToolError::invalid_arguments("缺少有效 replace"));
        const auto before = core::json_text_member(arguments, "context_before");
        const auto after = core::json_text_member(arguments, "context_after");
        const auto replace_all = parse_replace_all_flag(arguments);
        if (!replace_all) return std::unexpected(append_editable_document_list(ctx, "replace_all 只能是 true 或 false"));

        // Loaded here even if the target was found by a lookup, because a call that sent both id
        // and revision has not been checked against the workspace yet. The row also supplies title
        // and kinds.
        auto row = resolve_document_by_id(ctx, target->document_id);
        if (!row) return std::unexpected(row.error());
        // The guard is read at each call, so a notify() between two calls takes effect on the
        // second.
        if (auto writable = check_document_writable(ctx, *row, guard_execution_reports_.load()); !writable)
            return std::unexpected(writable.error());
        // Takes the text at the target's revision, which may be older than the current body. The
        // agent's quote refers to the version it saw.
        auto baseline = read_baseline_body(ctx, *row, target->revision);
        if (!baseline) return std::unexpected(baseline.error());

        using citation_authorization::split_citation_link_definitions;
        // Baseline, quote, replacement and both contexts pass through the same function. If only
        // the baseline did, a quote copied with its link definitions would not be found in it.
        const std::string base = split_citation_link_definitions(*baseline);
        const std::string quoted = split_citation_link_definitions(*find);
        const std::string replacement = split_citation_link_definitions(*replace);
        auto clean = [](const std::optional<std::string>& t) -> std::optional<std::string> {
            if (!t) return std::nullopt;
            return split_citation_link_definitions(*t);
        };
        std::string edited;
        size_t replaced = 0;
        std::optional<HostToolError> refusal;
        if (*replace_all) {
            // Keeps the number of replacements for the notice; the unique variant needs none, as
            // it replaces one passage or refuses.
            auto all = replace_all_matches(base, quoted, replacement, clean(before), clean(after));
            if (all) {
                edited = std::move(all->text);
                replaced = all->count;
            } else {
                refusal = all.error();
            }
        } else {
            auto one = replace_unique_match(base, quoted, replacement, clean(before), clean(after));
            if (one) edited = std::move(*one);
            else refusal = one.error();
        }
        if (refusal) {
            // Without a document_id the agent may not know which document was searched, so the
            // refusal names it; the quote may belong to another one.
            if (!document_id) {
                refusal->message += "\n当前按《" + row->title +
                                    "》续接；若要改其他文稿，请先 list_artifacts，再传入 document_id（expected_revision 可省略）。";
            }
            return std::unexpected(std::move(*refusal));
        }
        // Joining the replacement to its surroundings makes new text, so it goes through the same
        // step again before it is checked and stored.
        const std::string new_body = split_citation_link_definitions(edited);
        if (auto drawable = check_visual_blocks(new_body, std::string_view(base)); !drawable)
            return std::unexpected(drawable.error());

        // Fetches the workspace revision that the save must name, as late as possible, so that
        // little can change in between.
        auto workspace_revision = workbench::load_workspace_scope(ctx.database->pool(), ctx.data_space_id,
                                                                  ctx.workspace_id, ctx.scope, "修改");
        if (!workspace_revision) return std::unexpected(HostToolError::internal(workspace_revision.error().message));

        // A new UUID for each call, so repeating an edit counts as a separate request.
        const std::string request_id = "assistant-edit-" + core::new_uuid_v4();
        workbench::DocumentSaveRequest save;
        save.data_space_id = ctx.data_space_id;
        save.workspace_id = ctx.workspace_id;
        save.document_id = row->id;
        save.request_id = request_id;
        save.body = new_body;
        save.expected_workspace_revision = *workspace_revision;
        // Ties the save to the version the edit was computed on, not to the row's present
        // revision. With a baseline of 4 and a document already at 5, passing 5 would overwrite
        // the newer text unseen.
        save.expected_revision = target->revision;
        auto outcome = workbench::save_artifact_document_version(ctx.database->pool(), event_hub_of(call), save,
                                                                 seams_.save_hooks);
        // An error here means the save itself failed; a refused save arrives as an outcome kind
        // below. The log line names the document, while the agent gets only a general message.
        if (!outcome) {
            base::append_diagnostic_log_line("[edit_artifact] version save failed reason=save_failed document_id=" +
                                             row->id);
            return std::unexpected(
                HostToolError::internal("修改没有保存成功。请稍后再试；如问题持续，请查看运行轨迹。（save_failed）"));
        }
        Json result{{"title", row->title}};
        if (outcome->kind == Kind::Saved) {
            // Checks the whole new body, so findings can concern passages this edit did not touch.
            auto findings = output_gates::check_delivery_draft("局部修改", new_body);
            // Stores the new revision, so the next edit without document_id builds on this result.
            record_written_document(*context_, row->id, outcome->revision);
            std::string notice = document_saved_notice(row->document_kind, !findings.empty());
            if (*replace_all) {
                result["replaced_count"] = replaced;
                notice = "共替换 " + std::to_string(replaced) + " 处。" + notice;
            }
            result["status"] = "saved";
            result["user_notice"] = notice;
            return saved_output(result, std::move(findings), row->id);
        }
        // A conflict is returned as normal output with its own status, not as an error. It carries
        // no effects, since no version was written and there is no saved document to report.
        if (outcome->kind == Kind::StaleConflict) {
            std::string notice = stale_edit_notice(row->document_kind);
            if (*replace_all) {
                result["replaced_count"] = replaced;
                // The count belongs to the candidate text that was not stored, which is why the
                // wording differs from that of a completed save.
                notice = "候选稿共替换 " + std::to_string(replaced) + " 处。" + notice;
            }
            result["status"] = "stale_conflict";
            result["user_notice"] = notice;
            ToolOutput out;
            out.content = core::to_json_text(agent_tools::sorted_json(result));
            return out;
        }
        // Any other kind of outcome becomes an error worded for the action 修改.
        return std::unexpected(HostToolError::internal(workbench::save_conflict_message(outcome->kind, "修改")));
    }

private:
    std::shared_ptr<WorkspaceToolContext> context_;
    // Atomic, because notify() may set it on one thread while call() reads it on another.
    std::atomic<bool> guard_execution_reports_;
    ArtifactSaveSeams seams_;
};

}  // namespace

// Both notices say that the document is saved; findings only add a request to check it before it
// is final. The kind is compared exactly.
std::string document_saved_notice(std::string_view document_kind, bool has_findings) {
    std::string notice = has_findings ? "文稿已保存；有需要核对事项。请在定稿前核对待填信息或结论依据。"
                                      : "文稿已保存。你可以继续修改、打开或导出。";
    if (document_kind == "material_recognition_draft") notice += kRecognitionNote;
    return notice;
}

// Tells the user that the newer text was kept and the edit has to be made again on it.
std::string stale_edit_notice(std::string_view document_kind) {
    std::string notice = "这次修改没有写入：文稿刚刚已有新版本，现有内容没有被覆盖。请让助手在最新版本上重新修改。";
    if (document_kind == "material_recognition_draft") notice += kRecognitionNote;
    return notice;
}

std::unique_ptr<host_tools::HostTool> save_artifact_tool(std::shared_ptr<WorkspaceToolContext> context) {
    return std::make_unique<SaveArtifactTool>(std::move(context));
}

// The flag is only the starting value: notify() can switch the guard on later, and nothing in the
// tool switches it off.
std::unique_ptr<host_tools::HostTool> edit_artifact_tool(std::shared_ptr<WorkspaceToolContext> context,
                                                         bool guard_execution_reports, ArtifactSaveSeams seams) {
    return std::make_unique<EditArtifactTool>(std::move(context), guard_execution_reports, std::move(seams));
}

// On for runs scoped to a case; runs with another scope start without the guard and its database
// query.
bool default_execution_report_guard(const WorkspaceToolContext& context) { return context.scope.scope_kind == "case"; }

// Takes a directory instead of the workspace context, so reading a note leaves the last-target
// cell alone.
std::unique_ptr<host_tools::HostTool> read_case_sticky_note_tool(const std::filesystem::path& notes_dir) {
    return std::make_unique<sticky_notes::ReadCaseStickyNoteHostTool>(notes_dir);
}

}  // namespace qm::workspace_tools
