/*
 * Gates and dispatches the host tool calls of an independent agent session. A call reaches the
 * lambda built in `make_independent_host_tools`, which makes a fresh context and hands it to
 * `dispatch_independent_host_tool`. There the session's binding is checked first, and the check
 * writes what it allows into that context. Those fields then steer the later steps: the task
 * output folder switches on argument rewriting, and the diligence scope opens the diligence tools
 * in `run_arm`. A refusal at any step is an ordinary error outcome whose text goes back as the
 * tool's answer.
 */
#include "casework/independent_pi/host_dispatch.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "models/agent_protocol/native_host_tools.h"
#include "agent/agent_runtime/native_lines.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "casework/independent_pi/host_tools.h"
#include "casework/independent_pi/scope.h"
#include "casework/independent_pi/store.h"
#include "casework/independent_pi/task_paths.h"
#include "casework/independent_pi/turn.h"

namespace qm::independent_pi {

namespace ar = agent_runtime;

namespace {

// The order here is visible outside: `names`, `definitions` and the unknown-tool text all follow
// it. The size is written out, so a removed name needs a smaller number too; otherwise the array
// ends in an empty view, and the empty name would count as a catalog tool.
constexpr std::array<std::string_view, 61> kCatalog = {
    "web_search", "web_fetch", "exa_search", "exa_contents", "firecrawl_search", "firecrawl_scrape",
    "yuandian_enterprise_search", "yuandian_enterprise_dataset", "yuandian_search_laws", "yuandian_get_law_article",
    "yuandian_search_regulations", "yuandian_get_regulation_detail", "yuandian_search_cases",
    "yuandian_search_cases_authority", "yuandian_get_case_detail", "yuandian_law_vector_search",
    "yuandian_case_vector_search", "yuandian_verify_legal_citations", "ocr_extract", "docx_inspect_annotations",
    "docx_read", "docx_revise", "inspect_word_template", "fill_word_template", "read_document", "docx_write",
    "xlsx_write", "export_document", "print_html_pdf", "enforcement_person_lookup", "list_my_cases", "get_case_brief",
    "get_courier_tracks", "query_and_track_courier", "list_case_docs", "read_case_doc", "find_in_case_doc",
    "export_case_doc_texts", "list_case_workspace_docs", "read_case_workspace_doc", "list_dingtalk_minutes",
    "fetch_dingtalk_minute", "render_antu_diagram", "legal_period_deadline", "adversarial_review",
    "get_diligence_checklist_status", "read_diligence_section_template", "search_case_docs", "request_manual_lookup",
    "read_diligence_playbook", "save_diligence_section_draft", "propose_diligence_profile",
    "propose_diligence_round_resolution", "append_diligence_playbook_rule", "extract_diligence_section_table",
    "firm_collab_inbox", "firm_collab_status",
    "firm_collab_history", "firm_collab_pull", "firm_collab_send", "firm_collab_push_revision"};

// Read in two places: `check_scoped_tool_access` refuses these names to a task session, and
// `run_arm` refuses them whenever the context carries no diligence scope. A new diligence tool
// must be added here as well as to the catalog, or neither gate applies to it.
constexpr std::array<std::string_view, 10> kDiligenceTools = {
    "get_diligence_checklist_status",  "read_diligence_section_template",    "search_case_docs",
    "request_manual_lookup",           "read_diligence_playbook",            "save_diligence_section_draft",
    "propose_diligence_profile",       "propose_diligence_round_resolution", "append_diligence_playbook_rule",
    "extract_diligence_section_table"};
// These names skip both binding checks and are gated by `check_firm_collab` in `run_arm` instead.
constexpr std::array<std::string_view, 6> kFirmCollabTools = {"firm_collab_inbox", "firm_collab_status",
                                                              "firm_collab_history", "firm_collab_pull",
                                                              "firm_collab_send", "firm_collab_push_revision"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& set, std::string_view name) {
    return std::find(set.begin(), set.end(), name) != set.end();
}

IndependentToolOutcome refused(std::string text) { return {std::move(text), true}; }

void log_line(const std::string& line) { base::append_diagnostic_log_line(line); }

// The session's binding, checked on every call; a bound session is kept
// only once its owner verified it (until then it is refused), and then
// only for the tools and the case its binding allows.
std::optional<IndependentToolOutcome> check_scope(std::string_view name, const core::Json& args,
                                                  IndependentToolContext& context) {
    // The collaboration gate answers these itself, in every kind of session
    // and before any binding is read.
    if (one_of(kFirmCollabTools, name)) return std::nullopt;
    // This device's identity comes with the owner's verification; without
    // it no binding can be checked, so a bound session runs nothing.
    if (!diligence_scope_hooks().verify) {
        // Only the kind of binding is read here, which needs no device identity, so an ordinary
        // session keeps working without the hook.
        auto kind = load_scoped_session(*context.database, context.session_id);
        if (!kind) return refused(kind.error());
        if (*kind == SessionScopeKind::None) return std::nullopt;
        log_line(fmt::format("[independent-pi] scoped host tool refused: installation context missing tool={}", name));
        return refused("无法核对专项会话的设备身份，请重新打开任务。");
    }
    // The result has two levels: a failure is refused with its own text, while a success holding
    // no scope means the session is not bound.
    auto scope = resolve_session_scope(*context.database, context.session_id);
    if (!scope) {
        log_line("[independent-pi] task_host_tool_access_rejected: " + scope.error());
        return refused(scope.error());
    }
    if (!*scope) return std::nullopt;
    if (auto refusal = check_scoped_tool_access(**scope, name, args, context)) {
        log_line(fmt::format("[independent-pi] scoped host tool refused tool={}: {}", name, *refusal));
        return refused(std::move(*refusal));
    }
    // The two kinds leave different marks: `run_arm` looks for the diligence scope, and the
    // dispatcher looks for the task output folder.
    if ((*scope)->kind == SessionScopeKind::Diligence) context.diligence_scope = (*scope)->diligence_case_id;
    if ((*scope)->kind == SessionScopeKind::BankruptcyTask) {
        // A task session without a folder has to stop here. The dispatcher takes a missing folder
        // to mean "not a task session" and would run the arm on the arguments as given, with no
        // path rewriting.
        if (!(*scope)->task_output_folder) {
            log_line(fmt::format("[independent-pi] task output folder unverifiable tool={}", name));
            return refused(std::string(kTaskOutputFolderUnverifiable));
        }
        context.task_output_folder = *(*scope)->task_output_folder;
    }
    return std::nullopt;
}

// An allow list: a catalog tool that is not named here is refused in a task session.
constexpr std::array<std::string_view, 13> kTaskTools = {
    "docx_read",     "docx_revise",        "read_document",  "docx_write",
    "xlsx_write",    "export_document",    "get_case_brief", "list_case_docs",
    "read_case_doc", "find_in_case_doc",   "list_case_workspace_docs",
    "read_case_workspace_doc", "legal_period_deadline"};

// Both made canonical; a path that cannot be is never the same.
bool same_directory(const std::filesystem::path& a, const std::filesystem::path& b) {
    // The error codes keep `canonical` from throwing. It needs an existing path and resolves links
    // and dot segments, so /a/b/../c equals /a/c when the folders exist, while a deleted folder
    // does not even equal itself.
    std::error_code ea, eb;
    const auto ca = std::filesystem::canonical(a, ea), cb = std::filesystem::canonical(b, eb);
    return !ea && !eb && ca == cb;
}

// Unlike the binding check, which is skipped when the application or database is missing, this
// gate refuses in that case. A session whose kind cannot be read is refused too.
std::optional<IndependentToolOutcome> check_firm_collab(const IndependentToolContext& context, std::string_view name) {
    if (!context.application || !context.database) return refused("团队协同暂时不可用。");
    auto kind = load_scoped_session(*context.database, context.session_id);
    if (!kind) return refused(kind.error());
    if (*kind != SessionScopeKind::None) {
        log_line(fmt::format("[independent-pi] firm_collab tool refused in scoped session tool={}", name));
        return refused("团队协同工具只在普通会话里可用。");
    }
    return std::nullopt;
}

}  // namespace

bool is_independent_host_tool(std::string_view tool) { return one_of(kCatalog, tool); }
bool is_diligence_host_tool(std::string_view name) { return one_of(kDiligenceTools, name); }
bool is_task_host_tool(std::string_view name) { return one_of(kTaskTools, name); }
bool is_firm_collab_tool(std::string_view name) { return one_of(kFirmCollabTools, name); }

// Returns the first refusal that applies, going from the tool's name to the data space and case,
// then the `case_id` argument, and last the folders on disk.
std::optional<std::string> check_scoped_tool_access(const SessionScope& scope, std::string_view name,
                                                    const core::Json& args, const IndependentToolContext& context) {
    constexpr std::string_view kNotThisTask = "工具不属于当前专项任务，或案件绑定不一致。";
    // Left to the collaboration gate, which tells the lawyer where they work.
    if (one_of(kFirmCollabTools, name)) return std::nullopt;
    // Any kind other than diligence is judged by the task rules from here on.
    const bool diligence = scope.kind == SessionScopeKind::Diligence;
    // None of these names is in the task list, so the next test would refuse them anyway; asking
    // first gives the more exact text.
    if (!diligence && one_of(kDiligenceTools, name)) return std::string("这个工具只在尽调项目的 Agent 里可用。");
    // Diligence works by exclusion and a task by inclusion. A name newly added to the catalog is
    // therefore open to diligence sessions at once, but closed to task sessions until `kTaskTools`
    // has it.
    const bool allowed =
        diligence ? name != "export_case_doc_texts" && name != "list_my_cases" : one_of(kTaskTools, name);
    if (!allowed) return std::string(kNotThisTask);
    // Both case ids must be present as well as equal, so a session with no linked case does not
    // match a binding that has none.
    if (context.data_space_id != scope.data_space_id || !context.linked_case_id || !scope.case_id ||
        *context.linked_case_id != *scope.case_id)
        return std::string(kNotThisTask);
    if (args.is_object()) {
        // A call without `case_id` passes this step. With the binding on case "A", the value "B"
        // or an empty string is refused in both kinds of session; a value that is not a string,
        // such as null or 7, is refused here only for diligence.
        if (auto it = args.find("case_id"); it != args.end()) {
            if (it->is_string() && it->get_ref<const std::string&>() != *scope.case_id) return std::string(kNotThisTask);
            if (diligence && !it->is_string()) return std::string("工具的案件与当前尽调项目不一致。");
        }
    }
    // Compared on every call, so a folder moved or removed in the middle of a turn stops the next
    // tool.
    if (!same_directory(context.cwd, scope.working_dir)) return std::string("专项任务工作目录已变化。");
    return std::nullopt;
}

const std::vector<std::string_view>& independent_tool_catalog() {
    // Built once, on first use. The reference stays good for the rest of the program, and the
    // views point at string literals.
    static const std::vector<std::string_view> names(kCatalog.begin(), kCatalog.end());
    return names;
}

std::string unknown_independent_tool_text(std::string_view name) {
    std::string list;
    for (std::string_view n : kCatalog) {
        if (!list.empty()) list += " / ";
        list += n;
    }
    return fmt::format("未知或不允许的 Host 工具「{}」；可用：{}", name, list);
}

bool IndependentToolArms::add(std::string_view name, IndependentToolArm arm,
                              std::optional<agent_protocol::PiToolDefinition> definition) {
    // The first arm under a name wins; a second `add` of it answers false and changes nothing.
    if (!arm || !is_independent_host_tool(name) || arms_.contains(name)) return false;
    const bool described = agent_protocol::find_native_host_tool(name) != nullptr;
    // A tool the table does not describe needs a definition under exactly the same name. This test
    // is also what makes the dereference of `definition` below valid.
    if (!described && (!definition || definition->name != name)) return false;
    // Nothing is stored until every test has passed, so a false answer leaves no arm without its
    // description.
    arms_.emplace(std::string(name), std::move(arm));
    if (!described) definitions_.emplace(std::string(name), std::move(*definition));
    return true;
}

std::vector<agent_protocol::PiToolDefinition> IndependentToolArms::definitions() const {
    std::vector<agent_protocol::PiToolDefinition> out;
    // Walks the catalog because the map sorts by name: it would put "docx_read" before
    // "web_search", while the catalog has "web_search" first.
    for (std::string_view n : kCatalog)
        if (auto it = definitions_.find(n); it != definitions_.end()) out.push_back(it->second);
    return out;
}

const IndependentToolArm* IndependentToolArms::find(std::string_view name) const {
    const auto it = arms_.find(name);
    // The pointer goes into a map node, so later `add` calls do not invalidate it; it lasts as
    // long as this object keeps its arms.
    return it == arms_.end() ? nullptr : &it->second;
}

std::vector<std::string> IndependentToolArms::names() const {
    std::vector<std::string> out;
    for (std::string_view n : kCatalog)
        if (arms_.contains(n)) out.emplace_back(n);
    return out;
}

bool register_independent_tool_arm(IndependentToolArms& arms, std::string_view name, IndependentToolArm arm,
                                   std::optional<agent_protocol::PiToolDefinition> definition) {
    return arms.add(name, std::move(arm), std::move(definition));
}

// The arm of the exact name, behind the diligence and collaboration gates.
static IndependentToolOutcome run_arm(const IndependentToolArms& arms, std::string_view name, const core::Json& args,
                                      const IndependentToolContext& context) {
    // Looked up before the gates but tested after the diligence one, so outside a diligence
    // session such a tool gets the gate's text whether or not it has an arm.
    const IndependentToolArm* arm = arms.find(name);
    if (one_of(kDiligenceTools, name)) {
        if (!context.diligence_scope) {
            log_line(fmt::format(
                "[independent-pi] diligence host tool refused outside a diligence session tool={}", name));
            return refused("这个工具只在尽调项目的 Agent 里可用。");
        }
        if (!arm) return refused(unknown_independent_tool_text(name));
        return (*arm)(args, context);
    }
    // A collaboration name without an arm skips the gate and its database read, and falls through
    // to the unknown-tool answer.
    if (one_of(kFirmCollabTools, name) && arm)
        if (auto refusal = check_firm_collab(context, name)) return *refusal;
    if (!arm) return refused(unknown_independent_tool_text(name));
    return (*arm)(args, context);
}

IndependentToolOutcome dispatch_independent_host_tool(const IndependentToolArms& arms, std::string_view name,
                                                      const core::Json& args, IndependentToolContext context) {
    // What the scope check keeps comes from the check alone.
    context.diligence_scope.reset();
    context.task_output_folder.reset();
    // Without both of these no binding is read and the two fields stay empty, so `run_arm` still
    // refuses the diligence and collaboration tools.
    if (context.application && context.database) {
        // A check set on the arms replaces the default entirely. It must fill in the diligence
        // scope or task output folder itself, since the steps below read only those fields.
        auto refusal = arms.scope_check() ? arms.scope_check()(name, args, context) : check_scope(name, args, context);
        if (refusal) return *refusal;
    }
    // A task session reads only its case and the disclosed packs, and writes
    // only new files in its output folder: its paths are rewritten first.
    core::Json gated;
    if (context.task_output_folder) {
        // The session's working folder comes first, followed by the input roots derived from the
        // application's paths.
        std::vector<std::filesystem::path> roots{context.cwd};
        const auto* paths = context.application ? context.application->get<base::V5Paths>() : nullptr;
        for (auto& root : task_input_roots(paths)) roots.push_back(std::move(root));
        auto rewritten = gate_task_session_arguments(name, args, context.cwd, context.task_output_folder->string(), roots);
        if (!rewritten) {
            log_line(fmt::format("[independent-pi] task argument refused tool={}: {}", name, rewritten.error()));
            return refused(std::move(rewritten.error()));
        }
        gated = std::move(*rewritten);
    }
    // A task session's arm must get the rewritten arguments, not the model's own; other sessions
    // pass theirs through unchanged.
    return run_arm(arms, name, context.task_output_folder ? gated : args, context);
}

std::shared_ptr<IndependentHostTools> make_independent_host_tools(std::shared_ptr<const IndependentToolArms> arms,
                                                                  const commands::ManagedState* application) {
    auto tools = std::make_shared<IndependentHostTools>();
    // Names and definitions are copied now, while dispatch looks arms up at call time, so arms
    // should be registered before this point to be offered.
    tools->names = arms->names();
    tools->definitions = arms->definitions();
    // The closure shares ownership of the arms but holds `application` as a plain pointer, so the
    // application must outlive the returned tools.
    tools->dispatch = [arms, application](const ar::NativeHostToolContext& turn, const ar::NativeHostToolCall& call,
                                          const HostToolRunBinding& run) {
        IndependentToolContext context;
        context.run = run.identity;
        context.run_failure = run.failure;
        context.run_id = run.run_id;
        context.cancel = run.cancel;
        context.application = application;
        context.database = turn.database;
        context.cwd = turn.cwd;
        context.session_id = turn.session_id;
        context.data_space_id = turn.data_space_id;
        context.tool_call_id = call.tool_call_id;
        // With no display id, the call's own id is shown: an empty `display_id` and the id "c1"
        // give "c1".
        context.shown_call_id = call.display_id.empty() ? call.tool_call_id : call.display_id;
        if (turn.database) {
            // The linked case is read per call: a session may be linked later.
            if (auto session = load_independent_pi_session(*turn.database, turn.data_space_id, turn.session_id))
                context.linked_case_id = session->case_id;
        }
        // With no emitter `progress` stays unset. The captures hold their own values, so the
        // callback does not depend on `turn`, `call` or the context that is moved away below.
        if (turn.emit) {
            // Under the turn's request and the call id its start and end
            // events carry, so the window folds the line into that call.
            context.progress = [emit = turn.emit, session = turn.session_id, request = turn.request_id,
                                tool = call.tool, shown = context.shown_call_id](std::string_view text) {
                auto e = ar::new_independent_pi_event(session, request, "tool_progress");
                e.tool = tool;
                e.tool_call_id = shown;
                e.content = std::string(text);
                emit(e);
            };
        }
        // The context is given away here, so everything it needs must be set above.
        auto outcome = dispatch_independent_host_tool(*arms, call.tool, call.args, std::move(context));
        ar::NativeHostToolAnswer answer;
        answer.content = std::move(outcome.text);
        answer.is_error = outcome.is_error;
        if (!outcome.preview_images.empty()) answer.preview_images = std::move(outcome.preview_images);
        return answer;
    };
    return tools;
}

// For the text "T" and the notices "A" and "B", the result is the heading, the lines "- A" and "-
// B", the closing reminder, a blank line and then "T".
std::string prepend_board_hints(std::string text, const std::vector<std::string>& notices) {
    if (notices.empty()) return text;
    std::string out = "卷宗台提示：你之前提交的待确认，主人已经处理——";
    for (const auto& notice : notices) out += "\n- " + notice;
    out += "\n以上以卷宗台为准；对主人说待确认或版本情况时，不要凭自己记得的提交过程推断。\n\n";
    return out + text;
}

}  // namespace qm::independent_pi
