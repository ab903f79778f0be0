// `adversarial_review`: checks that the call belongs to the run's case,
// validates and bounds the arguments, resolves the document, renders the
// reviewer's prompts and hands the one-shot review to the independent
// agent's runner. The review runs in a private working folder (created
// exclusively with mode 0700) that is removed when the review ends.
#include "tools/cross_review/adversarial_review.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/feature_usage.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/settings/settings_store.h"

namespace qm::cross_review {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

// Offers a host tool that has a different model criticise a legal document and returns its opinion
// as text. A call passes from the case check to argument parsing, then to the choice of model,
// loading of the target, prompt rendering and the runner. Cheap checks come first, so a refusal
// happens before a folder is created or a review is started. Outcomes the assistant should explain
// to the user come back as ordinary answers, while broken preconditions and runner failures come
// back as errors. The free functions at the end hold the rules for arguments, model choice, folder
// and answer format that the tool class relies on.
constexpr std::string_view kToolName = "adversarial_review";
// Counted in Unicode scalars, not bytes, by format_review_answer. The tool description quotes the
// same figure in words, so the two must change together.
constexpr size_t kAnswerTextLimit = 12000;
// Fifteen minutes, handed to the runner with each request; nothing in this code measures the time
// itself.
constexpr uint32_t kReviewTimeoutSeconds = 900;

// This text becomes the tool's description. It repeats limits that are set elsewhere, such as 500
// for goal, 200 for stance and 4000 for background, so a changed limit has to be changed here, in
// the schema and in the parser.
constexpr std::string_view kLines[] = {
    "adversarial_review — 让另一个模型对一份文书 / 诉讼方案做对抗审查（找茬）。用设置里的「对抗审查模型」，和当前对话不是同一个模型",
    "",
    "适用场景:",
    "- 律师说「找茬」「对抗审查」「用 X 审一下」「让别的模型挑刺」「提交前再审一遍」「站在对方律师 / 法官的角度看看」",
    "- 必须调用本工具，不要自己扮演对方律师或法官来审：同一个模型自己审自己，等于没换模型",
    "- 律师没提审查就不要主动发起（多花一次模型费用）",
    "- 先读 `adversarial-review` 技能，按它的步骤写简报",
    "",
    "输入字段:",
    "- goal: 必填，这份文书要达到什么目的、希望审查方重点看什么（≤500 字）",
    "- stance: 必填，我方立场，一句话（≤200 字）",
    "- background: 选填，客观案情与程序节点（≤4000 字）；不许放我方分析结论、讨论过程、已否定的方案",
    "- target_text / target_document_id: 待审文书二选一。target_text 直接给正文（≤3 万字）；target_document_id 是本案成果库文稿的 id，只取自 `list_artifacts`，超过 3 万字只取前 3 万字",
    "- reviewer_role: 选填，opposing_counsel 对方律师（默认）/ judge 法官 / strict_reviewer 严格复核律师",
    "- model: 选填，律师口头点名的模型（如 k3、ds、glm），原样填律师的话；没点名就不填，用设置里选的审查模型",
    "- case_id: 不用填，始终用当前案件",
    "",
    "返回要点:",
    "- 审查模型名、审查方查阅材料次数、审查意见正文",
    "- 审查方看不到你和律师的对话，只拿到你给的内容，并只读本案材料",
    "- 审查意见不会自动存盘；正文超过 1.2 万字时只给前一部分。律师要留存，逐条处理后用 `save_artifact` 存成成果",
    "",
    "注意:",
    "- 回执若列出多个候选模型、或说还没有设置审查模型 / 点名的模型找不到：不要自己挑、不要换别的模型再试，把原因和候选转告律师，等他选",
    "- 回执说「同一个扫码登录账号不能同时开两个进程」：请律师换别家模型",
    "- 审查意见只是参考：逐条判断「采纳 / 反驳（写理由）/ 待核」再汇报，不要替律师照单全改",
};

// Every line ends in CR LF, the last one too; "" is an empty line.
std::string description_text() {
    std::string out;
    for (std::string_view line : kLines) {
        out += line;
        out += "\r\n";
    }
    return out;
}

Json string_property(std::string_view description) { return Json{{"description", description}, {"type", "string"}}; }

// The schema requires only goal and stance. That exactly one of target_text and target_document_id
// must be given is stated in the property descriptions alone, and parse_adversarial_review_args
// enforces it. case_id is accepted so that a caller filling it in doesn't break the schema, but
// the parser doesn't read it.
Json input_schema_json() {
    Json goal = string_property("审查目标：这份文书要达到什么目的，希望审查方重点看什么");
    goal["minLength"] = 1;
    goal["maxLength"] = 500;
    Json stance = string_property("我方立场，如「原告 / 上诉人 / 被告」，一句话");
    stance["minLength"] = 1;
    stance["maxLength"] = 200;
    Json background = string_property("案件基本事实与程序节点（客观陈述）。不许放我方分析结论、讨论过程、已否定的方案");
    background["maxLength"] = 4000;
    Json target_text = string_property("待审文书正文，最多 3 万字；与 target_document_id 二选一");
    target_text["maxLength"] = 30000;
    Json target_id = string_property(
        "待审文书在本案成果库里的 document_id，只取自 list_artifacts，原样传入；与 target_text 二选一");
    target_id["minLength"] = 1;
    target_id["maxLength"] = 64;
    Json role = string_property("审查方扮演：opposing_counsel 对方律师（默认）/ judge 法官 / strict_reviewer 严格的复核律师");
    role["enum"] = Json::array({"opposing_counsel", "judge", "strict_reviewer"});
    Json model = string_property(
        "律师口头点名的审查模型（如 k3、ds、glm），原样填律师的话；重名时可写「型号@服务商」；没点名就不填");
    model["maxLength"] = 100;
    return Json{{"additionalProperties", false},
                {"properties",
                 {{"background", background},
                  {"case_id", string_property("不用填：始终使用当前对话的案件，填了也忽略")},
                  {"goal", goal},
                  {"model", model},
                  {"reviewer_role", role},
                  {"stance", stance},
                  {"target_document_id", target_id},
                  {"target_text", target_text}}},
                {"required", Json::array({"goal", "stance"})},
                {"type", "object"}};
}

// Wraps text as a successful result. It serves for finished reviews and also for refusals that the
// assistant should pass on to the user; failed() is the counterpart for real errors.
ToolResult<ToolOutput> answer(std::string text) {
    ToolOutput out;
    out.content = std::move(text);
    return out;
}

// Bound at construction to one data space, case and workspace. Arguments can't redirect it,
// because the ids used for lookups and for the runner come from these members.
class AdversarialReviewTool final : public host_tools::HostTool {
public:
    // An empty loader is replaced by settings::load_settings, so load_settings_ can be called
    // without a check.
    AdversarialReviewTool(std::string data_space_id, std::string case_id, std::string workspace_id,
                          ReviewSettingsLoader load_settings)
        : data_space_id_(std::move(data_space_id)),
          case_id_(std::move(case_id)),
          workspace_id_(std::move(workspace_id)),
          load_settings_(load_settings ? std::move(load_settings) : ReviewSettingsLoader(settings::load_settings)) {}

    std::string name() const override { return std::string(kToolName); }
    std::string description() const override { return description_text(); }
    Json input_schema() const override { return input_schema_json(); }

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext& context) const override {
        // A context without a case is refused just like one with a different case. This runs
        // before the arguments are looked at, so a tool bound to one case can't act in another's
        // conversation.
        if (!context.case_id || *context.case_id != case_id_) {
            return std::unexpected(HostToolError::internal("对抗审查工具的案件与当前对话不一致，拒绝执行"));
        }
        auto args = parse_adversarial_review_args(arguments);
        if (!args) {
            base::append_diagnostic_log_line("[case-adversarial-review] invalid args: " + args.error());
            return std::unexpected(HostToolError::invalid_arguments(args.error()));
        }
        return review(*args, context);
    }

private:
    // Logs the bare reason, then returns it as an internal error prefixed with the tool name.
    static HostToolError failed(const std::string& text) {
        base::append_diagnostic_log_line("[case-adversarial-review] failed: " + text);
        return HostToolError::internal(fmt::format("{} 失败：{}", kToolName, text));
    }

    // Resolves what the review needs in order of dependence: application state, runner, settings,
    // broker, model, then document. Each missing piece ends the call with its own message.
    ToolResult<ToolOutput> review(const AdversarialReviewArgs& args, const host_tools::ToolCallContext& context) const {
        if (!context.managed_state) return std::unexpected(failed("对抗审查需要在应用运行时调用"));
        const commands::ManagedState& app = *context.managed_state;
        // The shared_ptr keeps the runner alive until this call returns, even if the application
        // state drops it during a long review.
        const std::shared_ptr<AdversarialReviewRunner> runner = app.shared<AdversarialReviewRunner>();
        if (!runner) return std::unexpected(failed("本机还没有接入独立审查运行器，暂时不能做对抗审查"));
        // Settings are loaded on each call, so a newly chosen review model applies without
        // rebuilding the tool.
        auto settings = load_settings_();
        if (!settings) return std::unexpected(failed(settings.error()));
        credentials::CredentialBroker* broker = app.get<credentials::CredentialBroker>();
        if (!broker) return std::unexpected(failed("凭据服务尚未就绪"));
        auto taken = take_review_model(*runner, app, *broker, *settings, args.model);
        if (!taken) {
            // Only an unreadable candidate list counts as a failure. The other kinds are choices
            // for the user, so their text is returned as an answer. Each case returns, which is
            // why the dereference of taken after the block is valid; a new kind must return too.
            switch (taken.error().kind) {
                case ReviewModelRefusal::Kind::Unreadable: return std::unexpected(failed(taken.error().text));
                case ReviewModelRefusal::Kind::Explained:
                case ReviewModelRefusal::Kind::Ambiguous: return answer(std::move(taken.error().text));
                case ReviewModelRefusal::Kind::SameScanLogin:
                    return answer("对抗审查没有执行（这不是故障）：同一个扫码登录账号不能同时开两个进程，请换别家模型。");
            }
        }
        const ReviewModelPick pick = std::move(*taken);

        std::string target_name, target_text;
        if (args.target_text) {
            target_name = "用户提供的正文";
            target_text = *args.target_text;
        } else {
            // The database is needed only for a stored document; a review of supplied text works
            // without it.
            if (!context.database) return std::unexpected(failed("业务数据库尚未就绪"));
            // The scope is built from the tool's own case id, so the lookup for the given document
            // id is made within this case's workspace.
            const auto workspace = workspace_tools::new_workspace_tool_context(context.database, data_space_id_, workspace_id_,
                                                              workspace_tools::case_workspace_scope(case_id_), std::nullopt);
            auto row = workspace_tools::find_workspace_document(*workspace, *args.target_document_id);
            if (!row) {
                // An InvalidArguments error means the id was no use, which the assistant can mend
                // by listing the documents again, so it gets instructions. Other lookup errors are
                // reported as failures.
                if (row.error().kind == HostToolError::Kind::InvalidArguments) {
                    return answer(
                        "target_document_id 对应的文稿不在本案当前成果库里，或已失效。请用 list_artifacts 取有效的 "
                        "document_id，或直接把正文放进 target_text。");
                }
                return std::unexpected(failed(row.error().text()));
            }
            target_name = row->title;
            target_text = std::move(row->current_body);
        }
        // Checked after both branches because a stored document can exist and still have a blank
        // body.
        if (auto refusal = empty_review_target_refusal(target_text)) return answer(std::move(*refusal));
        // The full length is counted before clipping, so the brief can give the original size
        // along with the truncated flag.
        const size_t target_chars = core::count_scalars(target_text);
        auto [sent_text, truncated] = clip_review_target(target_text);

        promptvault::AdversarialReviewRequest prompt_request{args.goal, args.stance, args.background, args.role};
        // document only views sent_text, so that string must stay alive and unchanged until the
        // brief has been rendered.
        const promptvault::ReviewDocument document{target_name, std::string_view(sent_text), truncated, target_chars};
        const std::string brief = promptvault::render_adversarial_review_brief(prompt_request, case_id_, document);
        const std::string system_prompt = promptvault::render_adversarial_review_system_prompt(args.role);

        // Created last, once the model and text are settled, so the earlier refusals leave nothing
        // on disk.
        auto folder = create_review_temp_dir();
        if (!folder) return std::unexpected(failed(folder.error()));
        OneShotReviewRequest request;
        request.app = &app;
        request.broker = broker;
        request.data_space_id = data_space_id_;
        request.case_id = case_id_;
        request.workspace_id = workspace_id_;
        request.system_prompt = system_prompt;
        request.brief = brief;
        request.model = pick;
        request.work_dir = (*folder)->path();
        request.allowed_host_tools = review_allowed_host_tools();
        request.timeout_seconds = kReviewTimeoutSeconds;
        request.cancel = context.cancel;
        request.progress = context.progress;
        auto report = runner->run_one_shot_review(request);
        // Removes the folder before the report is examined, so success and failure are cleaned up
        // alike. If the runner throws, the unique_ptr does the same during unwinding. The report
        // must therefore carry its text itself and not depend on files in the folder.
        folder->reset();
        if (!report) return std::unexpected(failed(report.error()));
        // Reached only after a successful report, so refused and failed calls don't add to the
        // usage count.
        commands::count_feature_usage(app, "action:adversarial_review");
        return answer(format_review_answer(report->model_label, report->material_lookups,
                                           core::trim_copy(report->review_text)));
    }

    std::string data_space_id_, case_id_, workspace_id_;
    ReviewSettingsLoader load_settings_;
};

}  // namespace

// Turns the runner's candidates and its resolution into either a pick or a typed refusal. A model
// named by the user and the one from settings are both passed to the resolver, which decides
// between them; this function adds only the login check at the end.
std::expected<ReviewModelPick, ReviewModelRefusal> take_review_model(AdversarialReviewRunner& runner,
                                                                     const commands::ManagedState& app,
                                                                     credentials::CredentialBroker& broker,
                                                                     const settings::Settings& settings,
                                                                     const std::optional<std::string>& named) {
    using Kind = ReviewModelRefusal::Kind;
    auto candidates = runner.review_model_candidates(app, broker);
    if (!candidates) return std::unexpected(ReviewModelRefusal{Kind::Unreadable, std::move(candidates.error())});
    ReviewModelChoice choice = runner.resolve_review_model(named, settings.independent_pi_review_model, *candidates);
    if (auto* explanation = std::get_if<std::string>(&choice))
        return std::unexpected(ReviewModelRefusal{Kind::Explained, std::move(*explanation)});
    if (auto* several = std::get_if<ReviewModelAmbiguity>(&choice))
        return std::unexpected(ReviewModelRefusal{Kind::Ambiguous, std::move(several->text)});
    // Explanation and ambiguity have both returned by now, so the variant holds a pick. A further
    // alternative would make std::get throw.
    ReviewModelPick pick = std::get<ReviewModelPick>(std::move(choice));
    // The login check needs a profile. The pick's own custom profile takes precedence, and the
    // active one from settings stands in when it has none.
    const std::string profile_id =
        pick.custom_profile_id ? *pick.custom_profile_id : settings::custom_llm_active_id_or_default(settings);
    // Both conditions must hold: the provider logs in by scan code, and it is the provider
    // configured in settings. A scan-code provider other than the configured one passes, and so
    // does the configured one with another kind of login. Ids are trimmed so that stray spaces
    // can't hide a match.
    if (runner.uses_scan_code_login(pick.provider_id, broker, profile_id) &&
        core::trim_copy(pick.provider_id) == core::trim_copy(settings.pi_provider_id.value_or("")))
        return std::unexpected(ReviewModelRefusal{Kind::SameScanLogin, {}});
    return pick;
}

// Returns the refusal text for blank input and nullopt when there is something to review, so a
// value here means stop.
std::optional<std::string> empty_review_target_refusal(std::string_view text) {
    if (!core::is_blank(text)) return std::nullopt;
    return std::string("这份文稿正文是空的，没有可审的内容。请换一份文稿，或直接把正文放进 target_text。");
}

// Reverses reviewer_role_value by comparing against each role's text. Surrounding whitespace is
// ignored but case matters: " judge " is accepted and "Judge" gives nullopt. A new role must be
// added to this list as well as to the switch, or its text will be refused.
std::optional<ReviewerRole> parse_reviewer_role(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    for (ReviewerRole role : {ReviewerRole::opposing_counsel, ReviewerRole::judge, ReviewerRole::strict_reviewer}) {
        if (t == reviewer_role_value(role)) return role;
    }
    return std::nullopt;
}

std::string_view reviewer_role_value(ReviewerRole role) {
    switch (role) {
        case ReviewerRole::opposing_counsel:
            return "opposing_counsel";
        case ReviewerRole::judge:
            return "judge";
        case ReviewerRole::strict_reviewer:
            return "strict_reviewer";
    }
    // Reached only for a value outside the listed roles; it falls back to opposing counsel, which
    // the tool description names as the default.
    return "opposing_counsel";
}

HostToolError reviewer_role_error() {
    return HostToolError::invalid_arguments("reviewer_role 只能是 opposing_counsel / judge / strict_reviewer");
}

// Counts Unicode scalars, so a Chinese character counts as one and not as its three UTF-8 bytes.
// The limit itself is allowed: a stance of 200 passes and one of 201 is refused. Text that is too
// long is rejected rather than cut, so the caller has to shorten it knowingly. The string is taken
// by value and handed back to avoid a copy.
std::expected<std::string, std::string> check_argument_length(std::string text, std::string_view field, size_t limit) {
    const size_t count = core::count_scalars(text);
    if (count > limit) {
        return std::unexpected(fmt::format("{} 太长（{} 字，上限 {} 字）。请精简后重新调用，不要把无关内容塞给审查方",
                                           field, count, limit));
    }
    return text;
}

// Cuts on a scalar boundary, so no UTF-8 character is split. The flag compares byte lengths: a
// text exactly at the limit comes back whole with false, and one scalar more gives true. The
// result owns its text and doesn't depend on the input.
std::pair<std::string, bool> clip_review_target(std::string_view text) {
    const std::string_view head = core::prefix_scalars(text, promptvault::kReviewTextLimit);
    return {std::string(head), head.size() < text.size()};
}

// Checks the fields in a fixed order and stops at the first problem, so the caller sees one
// message at a time. The errors are plain strings; the tool's call logs them and wraps them as
// invalid arguments.
std::expected<AdversarialReviewArgs, std::string> parse_adversarial_review_args(const Json& arguments) {
    // Local paths get their own message, ahead of the required fields, telling the caller which
    // two fields to use instead.
    if (arguments.is_object() && arguments.contains("target_path")) {
        return std::unexpected(std::string(
            "案件助手的对抗审查不接受本机路径（target_path）：待审文书请直接给 target_text（正文），或给本案成果库文稿的 "
            "target_document_id（取自 list_artifacts）"));
    }
    AdversarialReviewArgs out;
    auto goal = core::json_trimmed_text_member(arguments, "goal");
    if (!goal) return std::unexpected(std::string("goal 必填：说明这份文书要达到什么目的"));
    auto goal_checked = check_argument_length(std::move(*goal), "goal", 500);
    if (!goal_checked) return std::unexpected(goal_checked.error());
    out.goal = std::move(*goal_checked);

    auto stance = core::json_trimmed_text_member(arguments, "stance");
    if (!stance) return std::unexpected(std::string("stance 必填：说明我方立场"));
    auto stance_checked = check_argument_length(std::move(*stance), "stance", 200);
    if (!stance_checked) return std::unexpected(stance_checked.error());
    out.stance = std::move(*stance_checked);

    // Background is optional: when the member yields no text the field keeps its default, but text
    // that is present must respect its limit.
    if (auto background = core::json_trimmed_text_member(arguments, "background")) {
        auto checked = check_argument_length(std::move(*background), "background", 4000);
        if (!checked) return std::unexpected(checked.error());
        out.background = std::move(*checked);
    }

    auto text = core::json_trimmed_text_member(arguments, "target_text");
    auto id = core::json_trimmed_text_member(arguments, "target_document_id");
    if (!text && !id) {
        return std::unexpected(std::string("待审文书必填：给 target_text（正文）或 target_document_id（本案成果库文稿 id）"));
    }
    // With the check above, this leaves exactly one target. The tool's review depends on that,
    // since it dereferences target_document_id whenever target_text is absent.
    if (text && id) return std::unexpected(std::string("target_text 和 target_document_id 只能给一个"));
    if (text) {
        // Supplied text over the limit is refused, while a stored document over the same limit is
        // clipped later by clip_review_target.
        auto checked = check_argument_length(std::move(*text), "target_text", promptvault::kReviewTextLimit);
        if (!checked) return std::unexpected(checked.error());
        out.target_text = std::move(*checked);
    } else {
        // The form of the id is checked before any database lookup, so a path or other unsuitable
        // text gets a message about where ids come from.
        if (!workspace_tools::acceptable_document_id(*id)) {
            return std::unexpected(
                std::string("target_document_id 必须是 list_artifacts 返回的成果库文稿 id（原样传入，不是路径）"));
        }
        out.target_document_id = std::move(*id);
    }

    // Without this member the role stays at the default of AdversarialReviewArgs. An unknown role
    // is an error, not a silent return to that default.
    if (auto role = core::json_trimmed_text_member(arguments, "reviewer_role")) {
        auto parsed = parse_reviewer_role(*role);
        if (!parsed) return std::unexpected(reviewer_role_error().message);
        out.role = *parsed;
    }
    // The name isn't checked here; the runner resolves it against the candidates. No value means
    // that the user named no model.
    out.model = core::json_trimmed_text_member(arguments, "model");
    return out;
}

// Uses the error_code overload because an exception must not leave a destructor. A failed removal
// goes unreported and may leave files behind.
ReviewTempDir::~ReviewTempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
}

// Returns an owning handle, so the folder lasts exactly as long as the caller keeps the pointer.
std::expected<std::unique_ptr<ReviewTempDir>, std::string> create_review_temp_dir() {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) return std::unexpected(fmt::format("无法创建审查用的临时目录：{}", ec.message()));
    const std::filesystem::path dir = base / ("quillmark-review-" + core::new_uuid_v4());
    // mkdir fails if the name already exists, even as a symbolic link, so a folder made by someone
    // else is never taken over. The mode is given at creation, which leaves no moment when others
    // could enter.
    if (::mkdir(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("无法创建审查用的临时目录：{}", std::strerror(errno)));
    }
    // Ownership is taken before chmod, so if that call fails the early return removes the new
    // folder.
    auto folder = std::make_unique<ReviewTempDir>(dir);
    // The mode asked of mkdir is narrowed by the umask only; make it exact.
    if (::chmod(dir.c_str(), 0700) != 0) {
        return std::unexpected(fmt::format("无法创建审查用的临时目录：{}", std::strerror(errno)));
    }
    return folder;
}

// Puts the model, the optional report file and the lookup count ahead of the opinion, then a
// reminder that it is advice to be weighed point by point. Only the opinion counts towards the
// length limit; these lines come on top of it.
std::string format_review_answer(std::string_view model_label, uint64_t material_lookups, std::string_view review_text,
                                 std::optional<std::string_view> report_path) {
    std::string out = fmt::format("审查模型：{}\n", model_label);
    if (report_path) out += fmt::format("报告文件：{}\n", *report_path);
    out += fmt::format("审查方查阅材料 {} 次\n", material_lookups);
    out += "\n以下是另一个模型的审查意见，只是参考，不是结论：请逐条判断「采纳 / 反驳（写理由）/ 待核」后再向用户汇报，"
           "不要替用户照单全改；依据一栏标「待核」的法条要自己核对。\n\n";
    const size_t total = core::count_scalars(review_text);
    // A review of exactly 12000 scalars is returned whole. One of 12500 is cut to its first 12000,
    // and the closing note states both numbers.
    if (total <= kAnswerTextLimit) return out + std::string(review_text);
    out += core::prefix_scalars(review_text, kAnswerTextLimit);
    out += fmt::format("\n\n（正文共 {} 字，这里只给前 {} 字，{}）", total, kAnswerTextLimit,
                       report_path ? "全文见上面的报告文件。"
                                   : "审查意见不另存文件，被截掉的部分拿不回来；需要时请用户缩小待审范围、分段重新审查。");
    return out;
}

// The list sent to the runner as the host tools a reviewer may use. adversarial_review isn't among
// them, so a runner that honours the list can't start a review inside a review. The vector is
// static, so the returned reference stays valid.
const std::vector<std::string>& review_allowed_host_tools() {
    static const std::vector<std::string> tools = {"get_case_brief",           "list_case_docs",
                                                   "read_case_doc",            "find_in_case_doc",
                                                   "list_case_workspace_docs", "read_case_workspace_doc",
                                                   "read_document"};
    return tools;
}

// The ids are fixed for the life of the returned tool, so a conversation about another case needs
// its own instance; call refuses a context whose case differs.
std::unique_ptr<host_tools::HostTool> adversarial_review_tool(std::string data_space_id, std::string case_id,
                                                              std::string workspace_id,
                                                              ReviewSettingsLoader load_settings) {
    return std::make_unique<AdversarialReviewTool>(std::move(data_space_id), std::move(case_id),
                                                   std::move(workspace_id), std::move(load_settings));
}

}  // namespace qm::cross_review
