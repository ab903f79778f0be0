/*
 * Has a second model review a document and files its opinion as a Markdown report. The arguments
 * are parsed and bounded first, then the runner, credentials, settings and review model are
 * settled, and only then is the target read, so a call that cannot run stops early. The brief is
 * rendered twice, once with the document text for the reviewer and once without it for the report.
 * After the run, cancellation is tested before anything is written, and the report gets a file
 * name not yet taken. Failures come back as an error outcome with a log line; a choice between
 * several models comes back as a normal answer.
 */
#include "casework/independent_pi/adversarial_review.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "models/promptvault/adversarial_review.h"
#include "foundation/settings/settings_store.h"

namespace qm::independent_pi {
namespace {

using core::Json;
namespace fs = std::filesystem;

constexpr std::string_view kToolName = "adversarial_review";
constexpr std::string_view kReportFolder = "对抗审查";
constexpr uint32_t kReviewTimeoutSeconds = 900;
constexpr std::string_view kStoppedText = "对抗审查已停止";
// Highest number tried for one stamp and label: the plain name, then （2） up to （199）, after which
// the report is refused.
constexpr int kLastReportNumber = 199;

// Logs the message and returns it as an error outcome with the tool's name in front, so callers
// pass the bare reason.
IndependentToolOutcome failed(std::string_view message) {
    base::append_diagnostic_log_line(fmt::format("[independent-review] failed: {}", message));
    return {fmt::format("{} 失败：{}", kToolName, message), true};
}

// strftime returns 0 when the result does not fit, which gives an empty string. The two formats
// used here need 16 and 13 characters, well inside the 32 bytes; a longer one needs a larger
// buffer.
std::string local_time(std::time_t t, const char* format) {
    std::tm tm{};
    localtime_r(&t, &tm);
    char buf[32];
    const size_t n = std::strftime(buf, sizeof buf, format, &tm);
    return std::string(buf, n);
}

// The document text of a path target, read the way the agent's own reader
// reads it, and whether the reader cut it.
struct ReadTarget {
    std::string name, text;
    bool truncated = false;
};

// Reads through the port and returns either the text to review or the message to show. The
// reader's own refusals are passed on unchanged, and an empty document is refused before any model
// is run on it.
std::expected<ReadTarget, std::string> read_target(const std::string& path, const IndependentToolContext& context,
                                                   const IndependentReviewPorts& ports) {
    if (!ports.read_document) return std::unexpected(std::string("read_document 失败：读取线程异常退出"));
    // Asks for as many characters as a pasted target_text may have, so both ways of giving the
    // document share one limit.
    const IndependentToolOutcome read =
        ports.read_document(Json{{"path", path}, {"max_chars", promptvault::kReviewTextLimit}}, context);
    // A scan's note carries no document text and says itself how to go on.
    if (read.is_error || !read.document_text) return std::unexpected(read.text);
    // The text comes after the header line; a file without text is nothing
    // to review.
    const size_t body = read.text.find('\n');
    // Without a line break there is only a header, and that line is itself the explanation.
    if (body == std::string::npos) return std::unexpected(read.text);
    std::string_view text = std::string_view(read.text).substr(body + 1);
    // The reader's note for an empty file is turned into empty text, so that the check below
    // refuses it and it is not reviewed as if it were the document.
    if (core::trim_unicode_whitespace(text) == kNothingReadNote) text = {};
    if (auto refusal = cross_review::empty_review_target_refusal(text)) return std::unexpected(std::move(*refusal));
    ReadTarget out;
    const std::string file = fs::path(path).filename().string();
    // A name that is not valid UTF-8, or is empty because the path ends in a slash, is replaced by
    // a general label; the name goes into the brief and the report.
    out.name = core::is_valid_utf8(file) && !file.empty() ? file : std::string("待审文书");
    // Takes the whole reader output, header line included; the view without the header served only
    // the emptiness check.
    out.text = read.text;
    // A cut text closes with the reader's note on reading on, after the
    // document's last line.
    if (read.document_cut) {
        // Searches from the end, so the same characters earlier in the document are left alone,
        // and note > body keeps the cut out of the header. With "H\n甲乙\n\n（…" body is 1 and note
        // is 8, and the resize leaves "H\n甲乙". If no note is found the text stays whole but still
        // counts as truncated.
        if (const size_t note = out.text.rfind("\n\n（"); note != std::string::npos && note > body) out.text.resize(note);
        out.truncated = true;
    }
    return out;
}

}  // namespace

// Checks run in a fixed order and the first failure is returned: goal, stance, background, the
// target, then the role. On success exactly one of target_path and target_text is set.
std::expected<IndependentReviewInput, std::string> parse_independent_review_input(const Json& arguments) {
    // The result has two layers: an error means too long, an empty optional means not given.
    // Callers must test the outer one first and then decide whether absence is allowed.
    const auto bounded = [&](std::string_view key, size_t limit) -> std::expected<std::optional<std::string>, std::string> {
        auto value = trimmed_str_arg(arguments, key);
        if (!value) return std::optional<std::string>();
        auto checked = cross_review::check_argument_length(std::move(*value), key, limit);
        if (!checked) return std::unexpected(checked.error());
        return std::optional<std::string>(std::move(*checked));
    };
    IndependentReviewInput in;
    auto goal = bounded("goal", 500);
    if (!goal) return std::unexpected(goal.error());
    if (!*goal) return std::unexpected(std::string("goal 必填：说明这份文书要达到什么目的"));
    in.goal = std::move(**goal);
    auto stance = bounded("stance", 200);
    if (!stance) return std::unexpected(stance.error());
    if (!*stance) return std::unexpected(std::string("stance 必填：说明我方立场"));
    in.stance = std::move(**stance);
    auto background = bounded("background", 4000);
    if (!background) return std::unexpected(background.error());
    // May be absent, so the optional is stored as it is, without the second test that goal and
    // stance get.
    in.background = std::move(*background);

    in.target_path = trimmed_str_arg(arguments, "target_path");
    // Only presence is tested here; the length is checked after the either-or rule, so giving both
    // is reported as that and not as a text too long.
    const bool has_text = trimmed_str_arg(arguments, "target_text").has_value();
    if (!in.target_path && !has_text)
        return std::unexpected(std::string("待审文书必填：给 target_path（本机绝对路径）或 target_text（正文）"));
    if (in.target_path && has_text) return std::unexpected(std::string("target_path 和 target_text 只能给一个"));
    if (has_text) {
        auto text = bounded("target_text", promptvault::kReviewTextLimit);
        if (!text) return std::unexpected(text.error());
        in.target_text = std::move(*text);
    }
    // An unknown role is refused and not replaced; with no role given, the input keeps its
    // default.
    if (auto role = trimmed_str_arg(arguments, "reviewer_role")) {
        auto parsed = cross_review::parse_reviewer_role(*role);
        if (!parsed) return std::unexpected(cross_review::reviewer_role_error().message);
        in.role = *parsed;
    }
    in.case_id = trimmed_str_arg(arguments, "case_id");
    in.model = trimmed_str_arg(arguments, "model");
    return in;
}

// Creates the report under the first free name and returns that bare name, without the folder. The
// content is flushed to disk before success is reported.
std::expected<std::string, std::string> create_review_report_file(const fs::path& folder, std::string_view stamp,
                                                                  std::string_view label, std::string_view content) {
    for (int n = 1; n <= kLastReportNumber; ++n) {
        // The first try is stamp-label.md, the second stamp-label（2）.md, so two reports of the
        // same role within one minute sit side by side.
        const std::string name =
            n == 1 ? fmt::format("{}-{}.md", stamp, label) : fmt::format("{}-{}（{}）.md", stamp, label, n);
        const fs::path path = folder / name;
        // Created new: an existing report is never written over.
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0) {
            // Only a taken name moves on to the next number; an error such as a missing permission
            // ends the search at once.
            if (errno == EEXIST) continue;
            return std::unexpected(fmt::format("无法写入审查报告：{}", std::strerror(errno)));
        }
        size_t done = 0;
        int write_error = 0;
        while (done < content.size()) {
            // write may take less than was asked: with 1000 bytes and 600 accepted, done is 600
            // and the next round sends the remaining 400.
            const ssize_t w = ::write(fd, content.data() + done, content.size() - done);
            if (w < 0) {
                // A signal arrived before anything was written, so the same piece is tried again.
                if (errno == EINTR) continue;
                write_error = errno;
                break;
            }
            done += static_cast<size_t>(w);
        }
        if (!write_error && ::fsync(fd) != 0) write_error = errno;
        // Closed on every path so the descriptor does not leak; its error counts only when nothing
        // failed earlier, which keeps the first cause in the message.
        if (::close(fd) != 0 && !write_error) write_error = errno;
        if (write_error) {
            // A half-written report would pass for the whole opinion.
            std::error_code ec;
            // The non-throwing form: if the removal fails too, the caller still gets the write
            // error.
            fs::remove(path, ec);
            return std::unexpected(fmt::format("写入审查报告失败：{}", std::strerror(write_error)));
        }
        return name;
    }
    return std::unexpected(std::string("无法分配不冲突的报告文件名"));
}

// The brief is fenced with four tildes, so backtick fences or three-tilde fences inside it do not
// end the block. The arguments fill the placeholders by position and must follow the template's
// order.
std::string compose_review_report(const ReviewReportFields& f) {
    return fmt::format(
        "# 对抗审查报告 · {}\n\n- 审查模型：{}\n- 审查时间：{}\n- 审查方查阅材料：{} 次\n\n## 发给审查方的简报（原文）\n\n"
        "审查方只收到下面这些内容，看不到你和 AI 的对话。请核对有没有多带上下文。\n\n~~~~text\n{}\n~~~~\n\n## 审查意见\n\n{}\n",
        f.role_label, f.model_label, f.time, f.calls, f.recorded_brief, core::trim_unicode_whitespace(f.opinion));
}

// Runs one review from arguments to answer. The order matters: nothing is read before a model is
// settled, and no report is written before the run has ended with an opinion and without a stop.
IndependentToolOutcome run_independent_adversarial_review(const Json& arguments, const IndependentToolContext& context,
                                                          const IndependentReviewPorts& ports) {
    auto input = parse_independent_review_input(arguments);
    if (!input) return failed(input.error());
    if (!context.application) return failed("对抗审查需要在应用运行时调用");
    const commands::ManagedState& app = *context.application;
    // A runner from the ports takes precedence over the one the application shares. The shared
    // pointer keeps it alive for the whole run.
    auto runner = ports.runner ? ports.runner(context) : app.shared<cross_review::AdversarialReviewRunner>();
    if (!runner) return failed("本机还没有接入独立审查运行器，暂时不能做对抗审查");
    credentials::CredentialBroker* broker = app.get<credentials::CredentialBroker>();
    if (!broker) return failed("凭据服务尚未就绪");

    auto settings = ports.load_settings ? ports.load_settings() : settings::load_settings();
    if (!settings) return failed(settings.error());
    auto taken = cross_review::take_review_model(*runner, app, *broker, *settings, input->model);
    if (!taken) {
        using Kind = cross_review::ReviewModelRefusal::Kind;
        std::string& text = taken.error().text;
        // Several candidates: the agent asks the lawyer; nothing failed.
        if (taken.error().kind == Kind::Ambiguous) return {std::move(text), false};
        // This refusal gets its own wording, telling the agent to pick another provider's model;
        // the remaining kinds keep the text they came with.
        if (taken.error().kind == Kind::SameScanLogin) return failed("同一个扫码登录账号不能同时开两个进程，请换别家模型。");
        return failed(text);
    }
    const cross_review::ReviewModelPick pick = std::move(*taken);

    ReadTarget target;
    if (input->target_text) {
        target.name = "用户提供的正文";
        target.text = *input->target_text;
    } else {
        auto read = read_target(*input->target_path, context, ports);
        if (!read) return failed(read.error());
        target = std::move(*read);
    }
    // A case named in the arguments wins over the one linked to the conversation; with neither,
    // the brief and the request go out without a case.
    std::optional<std::string> case_id = input->case_id ? input->case_id : context.linked_case_id;

    const promptvault::AdversarialReviewRequest prompt{input->goal, input->stance, input->background, input->role};
    // Counts Unicode scalars, not bytes, and is taken after the reader's closing note was cut off.
    const size_t target_chars = core::count_scalars(target.text);
    const std::optional<std::string_view> case_ref =
        case_id ? std::optional<std::string_view>(*case_id) : std::nullopt;
    const std::string brief = promptvault::render_adversarial_review_brief(
        prompt, case_ref, {target.name, std::string_view(target.text), target.truncated, target_chars});
    // Same brief with no text passed: the report shows what the reviewer was told about the
    // document, with its name and length, without repeating the document.
    const std::string recorded_brief = promptvault::render_adversarial_review_brief(
        prompt, case_ref, {target.name, std::nullopt, target.truncated, target_chars});

    auto folder = cross_review::create_review_temp_dir();
    if (!folder) return failed(folder.error());
    cross_review::OneShotReviewRequest request;
    request.app = &app;
    request.broker = broker;
    request.data_space_id = context.data_space_id;
    request.case_id = case_id.value_or("");
    request.system_prompt = promptvault::render_adversarial_review_system_prompt(input->role);
    request.brief = brief;
    request.model = pick;
    // The request carries only the path, so folder is held in this function until the run is over.
    request.work_dir = (*folder)->path();
    request.allowed_host_tools = cross_review::review_allowed_host_tools();
    request.timeout_seconds = kReviewTimeoutSeconds;
    request.clock = ports.clock;
    // Set only when there is a listener, so an empty callback is never wrapped and called. The
    // lambda holds its own copy.
    if (context.progress) request.progress = [shown = context.progress](const std::string& line) { shown(line); };
    request.cancel = context.cancel;
    // The reviewer gets the document reader only when both the function and its definition are
    // there. The lambda copies the port and the context, so its reads run under the same context
    // as this call.
    if (ports.read_document && ports.read_document_definition) {
        const auto& d = *ports.read_document_definition;
        request.local_tools.push_back(
            {d.name, d.description, d.parameters.value,
             [read = ports.read_document, context](const Json& args) -> std::pair<std::string, bool> {
                 auto read_out = read(args, context);
                 return {std::move(read_out.text), read_out.is_error};
             }});
    }
    auto ran = runner->run_one_shot_review(request);
    // A stopped call leaves no report behind.
    if (context.cancel.is_cancelled()) return failed(kStoppedText);
    // Tested after cancellation, so a run that broke off because it was stopped is reported as
    // stopped and not with the runner's error.
    if (!ran) return failed(ran.error());
    if (core::is_blank(ran->review_text)) return failed(cross_review::kEmptyReviewText);

    // Taken once, so the time inside the report and the stamp in its file name agree.
    const std::time_t finished = ports.now ? ports.now() : std::time(nullptr);
    // Asked for only once there is an opinion to file, so the failures above do not reach this
    // step.
    auto out_dir = ensure_output_subfolder(context.cwd, kReportFolder);
    if (!out_dir) return failed(out_dir.error());
    const std::string_view label = promptvault::reviewer_role_label(input->role);
    const std::string content = compose_review_report({label, ran->model_label, local_time(finished, "%Y-%m-%d %H:%M"),
                                                       recorded_brief, ran->review_text, ran->material_lookups});
    auto file = create_review_report_file(*out_dir, local_time(finished, "%Y%m%d-%H%M"), label, content);
    if (!file) return failed(file.error());
    // The answer names the report by its relative path under 产出, while the file itself was written
    // through out_dir.
    const std::string shown_path = fmt::format("产出/{}/{}", kReportFolder, *file);
    return {cross_review::format_review_answer(ran->model_label, ran->material_lookups,
                                               core::trim_unicode_whitespace(ran->review_text), shown_path),
            false};
}

// The schema repeats the parser's limits as literals (goal 500, stance 200, background 4000), so a
// change there has to be made here too. That exactly one target must be given is said only in the
// descriptions; the parser enforces it.
agent_protocol::PiToolDefinition independent_adversarial_review_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = std::string(kToolName);
    d.description =
        "让另一个模型对一份文书或写成文字的诉讼方案做对抗审查（找茬）。审查方只拿到你写的简报，看不到对话；"
        "审查意见存为「产出/对抗审查」里的报告，并返回给你逐条判断「采纳 / 反驳（写理由）/ 待核」。"
        "律师没提审查就不要主动发起；先读 adversarial-review 技能。回执列出多个候选模型时，把候选转告律师，等他选。";
    d.parameters.value = Json::parse(R"({"type":"object","additionalProperties":false,
        "required":["goal","stance"],
        "properties":{
          "goal":{"type":"string","maxLength":500,"description":"这份文书要达到什么目的，希望审查方重点看什么"},
          "stance":{"type":"string","maxLength":200,"description":"我方立场，一句话"},
          "background":{"type":"string","maxLength":4000,"description":"客观事实与程序节点；不放我方分析结论"},
          "target_path":{"type":"string","description":"待审文书在本机的绝对路径；与 target_text 二选一"},
          "target_text":{"type":"string","maxLength":30000,"description":"待审文书正文；与 target_path 二选一"},
          "reviewer_role":{"type":"string","enum":["opposing_counsel","judge","strict_reviewer"],
                           "description":"opposing_counsel 对方律师（默认）/ judge 法官 / strict_reviewer 严格复核"},
          "case_id":{"type":"string","description":"审查方可以读其材料的案件；不填则用会话关联的案件"},
          "model":{"type":"string","description":"律师点名的审查模型，原样填（如 k3、ds）；重名时写「型号@服务商」；没点名就不填"}}})");
    return d;
}

// The ports move into the handler and live as long as it does. Handler and definition are
// registered under the same name, and the result is whatever add reports.
bool register_adversarial_review_arm(IndependentToolArms& arms, IndependentReviewPorts ports) {
    return arms.add(
        kToolName,
        [ports = std::move(ports)](const Json& args, const IndependentToolContext& context) {
            return run_independent_adversarial_review(args, context, ports);
        },
        independent_adversarial_review_definition());
}

}  // namespace qm::independent_pi
