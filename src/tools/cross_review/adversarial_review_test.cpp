/*
 * Drives the review tool through the dispatcher against a scripted runner and a case database, and
 * checks both what reaches the runner and what comes back to the agent. The fixture puts the
 * runner, a credential broker and a usage counter into one managed state, and the tool reads its
 * settings from a fixture field when it is called, so a test changes the script or the settings
 * first and then calls. The rule that takes a review model is also run directly, over a table of
 * choices. Error messages are compared whole, prefix included, so rewording one has to be done
 * here as well.
 */
#include <gtest/gtest.h>

#include "foundation/commands/feature_usage.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "tools/cross_review/adversarial_review.h"
#include "agent/agent_tools/dispatcher.h"
#include "tools/workspace_tools/workspace_documents.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/credential_broker.h"
#include "case/materials/source_view_test_support.h"

namespace qm::cross_review {
namespace {

using core::Json;

// The limits count characters, not bytes, so the tests repeat Chinese characters of three UTF-8
// bytes each: 501 copies of 审 are 1,503 bytes, yet the refusal has to say 501.
std::string repeat(std::string_view piece, size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out += piece;
    return out;
}

// Stands in for the independent agent: scripted choices, and a record of
// what each review was handed and how its working folder looked.
class FakeRunner final : public AdversarialReviewRunner {
public:
    // This provider is also the fixture's main provider, so turning `scan_code` on is enough to
    // get the pick refused. It carries no profile of its own, which sends the scan probe to the
    // settings' active profile.
    ReviewModelChoice choice = ReviewModelPick{"deepseek", "deepseek-chat", "DeepSeek · deepseek-chat", std::nullopt};
    bool scan_code = false;
    std::optional<std::string> candidates_error;  // set: the catalog cannot be read
    // Copied out on every run, so one script serves several calls; assigning `std::unexpected`
    // scripts a review that fails.
    std::expected<OneShotReviewReport, std::string> report = OneShotReviewReport{"  审查意见  \n", "DeepSeek", 3};

    // Empty both before a choice was asked for and when the call named no model, so a test that
    // wants to see the name arrive has to pass one.
    std::optional<std::string> named;
    // Stays empty when the probe was not reached, which an empty profile would look like too.
    std::string probed_profile;
    // Copies, because the request is only lent for the length of the run; the `app` and `broker`
    // pointers inside still point at the test's own objects.
    std::vector<OneShotReviewRequest> runs;
    std::vector<std::filesystem::path> folders;
    // Taken during the run, since the folder is gone by the time the call returns.
    std::vector<unsigned> folder_modes;

    // The one candidate has no effect on the outcome, because the scripted choice ignores the
    // list; only the error path matters to the tests.
    std::expected<std::vector<ReviewModelCandidate>, std::string> review_model_candidates(
        const commands::ManagedState&, credentials::CredentialBroker&) override {
        if (candidates_error) return std::unexpected(*candidates_error);
        return std::vector<ReviewModelCandidate>{{"deepseek", "deepseek-chat", "DeepSeek", std::nullopt}};
    }
    // Gives back the scripted choice whatever it is handed, and keeps the name so a test can see
    // it arrived trimmed.
    ReviewModelChoice resolve_review_model(const std::optional<std::string>& model,
                                           const std::optional<settings::ReviewModelSelection>&,
                                           const std::vector<ReviewModelCandidate>&) override {
        named = model;
        return choice;
    }
    bool uses_scan_code_login(std::string_view, credentials::CredentialBroker&, std::string_view profile) override {
        probed_profile = std::string(profile);
        return scan_code;
    }
    // Acts as the reviewer while the folder still exists: it records the request and the folder's
    // mode, then leaves a file behind.
    std::expected<OneShotReviewReport, std::string> run_one_shot_review(const OneShotReviewRequest& request) override {
        runs.push_back(request);
        folders.push_back(request.work_dir);
        struct stat st {};
        // The mask 07777 keeps the setuid, setgid and sticky bits beside the nine permission bits,
        // so a comparison with 0700 rules those out too. 0xFFFF lies outside the mask, so a
        // missing folder cannot pass for one with some mode.
        folder_modes.push_back(::stat(request.work_dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode) ? st.st_mode & 07777
                                                                                                  : 0xFFFF);
        // Makes the folder non-empty, so the later check that it is gone also proves its contents
        // are deleted with it. The temporary stream closes at the end of the statement, before the
        // report is returned.
        std::ofstream(request.work_dir / "scratch.md") << "reviewer notes";
        return report;
    }
};

class AdversarialReview : public materials::testing::SourceViewFixture {
protected:
    std::string workspace;
    // Shared with `app`, so a script changed after `SetUp` is what the tool's next call meets.
    std::shared_ptr<FakeRunner> runner = std::make_shared<FakeRunner>();
    commands::ManagedState app;
    settings::Settings stored;
    host_tools::ToolSet tools;
    std::vector<std::string> counted;  // the usage counts the tool made

    // The base set-up has to run first, because the insert below works on its database and its
    // ids.
    void SetUp() override {
        SourceViewFixture::SetUp();
        workspace = core::new_uuid_v4();
        // `add_document` files its rows under this workspace, which ties them to the fixture's
        // case.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + workspace + "', '" + space + "', 'case', '" + case_id + "', '工作台', '" + kT + "', '" + kT +
             "')");
        app.manage(std::make_shared<credentials::CredentialBroker>(nullptr, nullptr));
        app.manage<AdversarialReviewRunner>(runner);
        app.manage(std::make_shared<commands::FeatureUsageCounter>(
            commands::FeatureUsageCounter{[this](std::string_view key) { counted.emplace_back(key); }}));
        stored.pi_provider_id = "deepseek";
        // The loader copies `stored` each time it is asked, so a test can change the settings
        // between two calls of the same tool.
        tools.push_back(adversarial_review_tool(space, case_id, workspace, [this] {
            return std::expected<settings::Settings, std::string>(stored);
        }));
    }
    // The title and body go into the statement between single quotes as they are, so neither may
    // contain a single quote.
    std::string add_document(const std::string& title, const std::string& body) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_body, revision, "
             "created_at, updated_at) VALUES ('" + id + "', '" + space + "', '" + workspace + "', '" + title + "', '" +
             body + "', 1, '" + kT + "', '" + kT + "')");
        return id;
    }
    // The case and the state are parameters so that a test can leave out or swap either one.
    host_tools::ToolCallContext context(std::optional<std::string> case_ref, const commands::ManagedState* state) {
        host_tools::ToolCallContext ctx;
        // The deleter does nothing because the fixture owns the database; a normal shared pointer
        // would delete an object it does not own.
        ctx.database = std::shared_ptr<const db::V5Database>(&database(), [](const auto*) {});
        ctx.case_id = std::move(case_ref);
        ctx.managed_state = state;
        return ctx;
    }
    agent_tools::HostToolCallOutcome call(Json args) { return agent_tools::dispatch_host_tool_call("id", "adversarial_review", std::move(args), tools, context(case_id, &app)); }
    // Entries of `extra` replace the defaults of the same name. A null value stays in the
    // arguments as null, and the tool takes a null `target_text` as not given, which is how a test
    // switches to a document id.
    Json valid(Json extra = Json::object()) {
        Json args{{"goal", "看起诉状的请求权基础"}, {"stance", "原告"}, {"target_text", "起诉状正文"}};
        for (auto& [k, v] : extra.items()) args[k] = v;
        return args;
    }
};

// The model rule both reviews take their model by (the case assistant's and
// the independent agent's): the runner's catalog and choice, and no pick
// whose scan-code account is the main agent's own.
TEST(ReviewModel, TakenFromTheRunnerButNeverTheMainAgentsScanCodeAccount) {
    using Kind = ReviewModelRefusal::Kind;
    // The blanks are deliberate data: " deepseek " here and "deepseek\t" in the settings must
    // still count as one provider, while an accepted pick comes back with its id unchanged.
    const ReviewModelPick deepseek{" deepseek ", "deepseek-chat", "DeepSeek", std::nullopt};
    struct Case {
        const char* label;
        std::optional<std::string> candidates_error;
        ReviewModelChoice choice;
        bool scan_code;
        std::string main_provider;
        // Drives the branch in the loop below: without a kind only the pick and the forwarded name
        // are checked, with one the kind and the text are.
        std::optional<Kind> refused;  // none: the pick is taken
        // Empty for the scan-code refusal, which carries only its kind; the sentence the lawyer
        // reads is checked in the tool's own test.
        std::string text;
    };
    // Scan-code sign-in and a shared provider are each accepted alone and refused only together.
    // The "explained" row sets both, yet stays `Explained`, since without a pick there is no
    // provider to compare.
    const Case cases[] = {
        {"picked", std::nullopt, deepseek, false, "deepseek", std::nullopt, ""},
        {"scan code of another provider", std::nullopt, deepseek, true, "kimi", std::nullopt, ""},
        {"signed in without scan code", std::nullopt, deepseek, false, "deepseek", std::nullopt, ""},
        {"the main agent's scan-code account", std::nullopt, deepseek, true, "deepseek\t", Kind::SameScanLogin, ""},
        {"explained", std::nullopt, std::string("设置里还没有选对抗审查模型。"), true, "deepseek", Kind::Explained,
         "设置里还没有选对抗审查模型。"},
        {"catalog unreadable", std::string("模型目录读取失败"), deepseek, false, "deepseek", Kind::Unreadable,
         "模型目录读取失败"},
        // Several models fit: a question by the choice's kind, not by its words.
        {"ambiguous", std::nullopt, ReviewModelAmbiguity{"选哪一个？"}, false, "deepseek", Kind::Ambiguous, "选哪一个？"},
        {"worded like a question", std::nullopt, std::string("审查模型「ds」有两个。这不是故障。"), false, "deepseek",
         Kind::Explained, "审查模型「ds」有两个。这不是故障。"},
    };
    // An empty state and a broker built on null are enough here, because the fake runner uses
    // neither.
    const commands::ManagedState app;
    credentials::CredentialBroker broker(nullptr, nullptr);
    for (const auto& c : cases) {
        // A new runner for each row, so the recorded name cannot be left over from an earlier one.
        FakeRunner runner;
        runner.candidates_error = c.candidates_error;
        runner.choice = c.choice;
        runner.scan_code = c.scan_code;
        settings::Settings stored;
        stored.pi_provider_id = c.main_provider;
        auto taken = take_review_model(runner, app, broker, stored, std::string("ds"));
        if (!c.refused) {
            ASSERT_TRUE(taken.has_value()) << c.label;
            EXPECT_EQ(taken->provider_id, deepseek.provider_id) << c.label;
            EXPECT_EQ(runner.named, std::optional<std::string>("ds")) << c.label;
            continue;
        }
        ASSERT_FALSE(taken.has_value()) << c.label;
        EXPECT_EQ(taken.error().kind, *c.refused) << c.label;
        EXPECT_EQ(taken.error().text, c.text) << c.label;
    }
}

// The arguments alone would be refused for `target_path`, so getting the case message shows that
// the case is compared first. A run with no case and a run on another case get the same answer.
TEST_F(AdversarialReview, RefusesAnotherCaseBeforeLookingAtArguments) {
    for (const std::optional<std::string>& bound : {std::optional<std::string>(), std::optional<std::string>(core::new_uuid_v4())}) {
        auto out = agent_tools::dispatch_host_tool_call("id", "adversarial_review", Json{{"target_path", "/etc/passwd"}}, tools,
                                           context(bound, &app));
        EXPECT_FALSE(out.success);
        EXPECT_EQ(out.error_message.value_or(""), "内部错误:对抗审查工具的案件与当前对话不一致，拒绝执行");
    }
    EXPECT_TRUE(runner->runs.empty());
}

TEST_F(AdversarialReview, ChecksArgumentsInOrder) {
    const std::string id = core::new_uuid_v4();
    auto too_long = [](std::string field, size_t count, size_t limit) {
        return field + " 太长（" + std::to_string(count) + " 字，上限 " + std::to_string(limit) +
               " 字）。请精简后重新调用，不要把无关内容塞给审查方";
    };
    // A row with several things wrong shows which check comes first: a goal of 501 characters
    // without a stance is reported for its length, not for the missing stance. `target_path` is
    // refused by its mere presence, even as null, while a goal that is a number counts as missing.
    struct Case {
        // The long id is 9 characters of "urn:uuid:", 36 of the id and 20 zeros, 65 in all and one
        // more than the schema's 64. The "docs\" row fits that length and fails on its form
        // instead.
        Json args;
        // Without the "参数错误:" prefix, which the loop adds for every row.
        std::string message;
    } cases[] = {
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_text", "t"}, {"target_path", nullptr}},
         "案件助手的对抗审查不接受本机路径（target_path）：待审文书请直接给 target_text（正文），或给本案成果库文稿的 "
         "target_document_id（取自 list_artifacts）"},
        {Json::array({"target_path"}), "goal 必填：说明这份文书要达到什么目的"},
        {Json{{"goal", " \u3000\n"}, {"stance", "s"}}, "goal 必填：说明这份文书要达到什么目的"},
        {Json{{"goal", 5}, {"stance", "s"}}, "goal 必填：说明这份文书要达到什么目的"},
        {Json{{"goal", repeat("审", 501)}}, too_long("goal", 501, 500)},
        {Json{{"goal", "g"}}, "stance 必填：说明我方立场"},
        {Json{{"goal", "g"}, {"stance", repeat("原", 201)}}, too_long("stance", 201, 200)},
        {Json{{"goal", "g"}, {"stance", "s"}, {"background", repeat("事", 4001)}}, too_long("background", 4001, 4000)},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_text", "  "}},
         "待审文书必填：给 target_text（正文）或 target_document_id（本案成果库文稿 id）"},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_text", "t"}, {"target_document_id", id}},
         "target_text 和 target_document_id 只能给一个"},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_text", repeat("文", 30001)}}, too_long("target_text", 30001, 30000)},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_document_id", "urn:uuid:" + id + repeat("0", 20)}},
         "target_document_id 必须是 list_artifacts 返回的成果库文稿 id（原样传入，不是路径）"},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_document_id", "docs\\" + id}},
         "target_document_id 必须是 list_artifacts 返回的成果库文稿 id（原样传入，不是路径）"},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_document_id", "workspace/a.md"}},
         "target_document_id 必须是 list_artifacts 返回的成果库文稿 id（原样传入，不是路径）"},
        {Json{{"goal", "g"}, {"stance", "s"}, {"target_text", "t"}, {"reviewer_role", "Judge"}},
         "reviewer_role 只能是 opposing_counsel / judge / strict_reviewer"},
    };
    for (const auto& c : cases) {
        auto out = call(c.args);
        EXPECT_FALSE(out.success) << c.args;
        EXPECT_EQ(out.error_message.value_or(""), "参数错误:" + c.message) << c.args;
    }
    EXPECT_TRUE(runner->runs.empty()) << "no review starts on bad arguments";

    // The accepting side of the same limits: the goal has a blank at each end and 500 characters
    // between them, so it passes only when trimming comes before counting. A background of blanks
    // becomes no background rather than an empty one.
    auto limits = parse_adversarial_review_args(
        Json{{"goal", " " + repeat("审", 500) + " "}, {"stance", "原告"}, {"target_text", repeat("文", 30000)},
             {"reviewer_role", "  judge "}, {"model", "  k3 "}, {"background", "   "}});
    ASSERT_TRUE(limits.has_value()) << limits.error();
    EXPECT_EQ(limits->goal, repeat("审", 500)) << "trimmed, and exactly at the limit";
    EXPECT_EQ(limits->role, ReviewerRole::judge);
    EXPECT_EQ(limits->model, "k3");
    EXPECT_EQ(limits->background, std::nullopt);
    EXPECT_EQ(parse_adversarial_review_args(valid())->role, ReviewerRole::opposing_counsel);
    // The braced form of an id is accepted; one stray character after a plain id is not.
    EXPECT_TRUE(workspace_tools::acceptable_document_id("{" + id + "}"));
    EXPECT_FALSE(workspace_tools::acceptable_document_id(id + "x"));
}

// The arguments are valid, so neither answer can come from the argument checks. A missing state
// and a state without a runner have separate messages.
TEST_F(AdversarialReview, AnswersPlainlyWithoutTheApplicationOrItsRunner) {
    auto outside = agent_tools::dispatch_host_tool_call("id", "adversarial_review", valid(), tools, context(case_id, nullptr));
    EXPECT_EQ(outside.error_message.value_or(""), "内部错误:adversarial_review 失败：对抗审查需要在应用运行时调用");

    commands::ManagedState bare;
    bare.manage(std::make_shared<credentials::CredentialBroker>(nullptr, nullptr));
    auto unwired = agent_tools::dispatch_host_tool_call("id", "adversarial_review", valid(), tools, context(case_id, &bare));
    EXPECT_FALSE(unwired.success);
    EXPECT_EQ(unwired.error_message.value_or(""),
              "内部错误:adversarial_review 失败：本机还没有接入独立审查运行器，暂时不能做对抗审查");
}

TEST_F(AdversarialReview, RunsInAPrivateFolderThatIsGoneAfterwards) {
    // The line break and the blanks around the text must not be counted: the closing note has to
    // say 12,001 characters, not 12,004.
    runner->report = OneShotReviewReport{"\n" + repeat("驳", 12001) + "  ", "Kimi · k3", 7};
    auto out = call(valid({{"model", " k3 "}, {"reviewer_role", "strict_reviewer"}, {"background", "2024 年立案"}}));
    ASSERT_TRUE(out.success) << out.content;
    ASSERT_EQ(runner->runs.size(), 1u);
    const OneShotReviewRequest& run = runner->runs[0];
    EXPECT_EQ(runner->named, "k3");
    EXPECT_EQ(runner->folder_modes[0], 0700u);
    EXPECT_EQ(run.work_dir.parent_path(), std::filesystem::temp_directory_path());
    // "quillmark-review-" is 17 characters long, so `substr(17)` below leaves just the uuid.
    const std::string leaf = run.work_dir.filename().string();
    ASSERT_TRUE(leaf.starts_with("quillmark-review-"));
    EXPECT_TRUE(core::is_uuid_v4(leaf.substr(17)));
    EXPECT_FALSE(std::filesystem::exists(run.work_dir)) << "removed with what the reviewer left in it";
    EXPECT_EQ(run.timeout_seconds, 900u);
    EXPECT_EQ(run.data_space_id, space);
    EXPECT_EQ(run.case_id, case_id);
    EXPECT_EQ(run.allowed_host_tools,
              (std::vector<std::string>{"get_case_brief", "list_case_docs", "read_case_doc", "find_in_case_doc",
                                        "list_case_workspace_docs", "read_case_workspace_doc", "read_document"}));
    EXPECT_NE(run.brief.find("审查角色：严格复核"), std::string::npos);
    EXPECT_NE(run.brief.find("案件编号（案件工具的 case_id）：" + case_id + "。"), std::string::npos);
    EXPECT_NE(run.brief.find("背景说明：2024 年立案"), std::string::npos);
    EXPECT_NE(run.brief.find("待审文书：用户提供的正文\n<<<待审文书开始>>>\n起诉状正文\n"), std::string::npos);
    EXPECT_FALSE(run.system_prompt.empty());
    // The pick has no profile of its own, so the probe must have been asked with the settings'
    // active one.
    EXPECT_EQ(runner->probed_profile, settings::custom_llm_active_id_or_default(stored));

    const std::string head =
        "审查模型：Kimi · k3\n审查方查阅材料 7 次\n\n以下是另一个模型的审查意见，只是参考，不是结论：请逐条判断「采纳 / "
        "反驳（写理由）/ 待核」后再向用户汇报，不要替用户照单全改；依据一栏标「待核」的法条要自己核对。\n\n";
    EXPECT_EQ(out.content, head + repeat("驳", 12000) +
                               "\n\n（正文共 12001 字，这里只给前 12000 字，审查意见不另存文件，被截掉的部分拿不回来；"
                               "需要时请用户缩小待审范围、分段重新审查。）");
    // Exactly 12,000 characters are given whole, without the closing note. The expected reminder
    // is cut out of `head`, from its first words on, so its wording is kept in one place.
    EXPECT_EQ(format_review_answer("m", 0, repeat("驳", 12000)), "审查模型：m\n审查方查阅材料 0 次\n\n" +
                                                                     head.substr(head.find("以下是")) + repeat("驳", 12000));

    // The second call fails inside the runner, which shows that the folder is removed and the use
    // left uncounted on that path as well.
    runner->report = std::unexpected(std::string("审查模型没有返回任何文字"));
    auto failed = call(valid());
    EXPECT_EQ(failed.error_message.value_or(""), "内部错误:adversarial_review 失败：审查模型没有返回任何文字");
    // Only the review that answered counts as a use.
    EXPECT_EQ(counted, std::vector<std::string>{"action:adversarial_review"});
    ASSERT_EQ(runner->folders.size(), 2u);
    EXPECT_NE(runner->folders[1], runner->folders[0]);
    EXPECT_FALSE(std::filesystem::exists(runner->folders[1])) << "removed after a failed review too";
}

// When no model can be taken, the agent gets a successful call whose content is the explanation;
// an error would read as a broken tool.
TEST_F(AdversarialReview, ExplanationsAreAnswersNotFailures) {
    runner->choice = std::string("设置里还没有选对抗审查模型。候选：DeepSeek、Kimi");
    auto unchosen = call(valid());
    EXPECT_TRUE(unchosen.success);
    EXPECT_EQ(unchosen.content, "设置里还没有选对抗审查模型。候选：DeepSeek、Kimi");
    EXPECT_TRUE(runner->folders.empty()) << "no folder when no model was chosen";

    // The pick's own profile must win over the settings' active one in the probe, and the blanks
    // around the provider must not hide that it is the main agent's.
    runner->choice = ReviewModelPick{" deepseek ", "deepseek-chat", "DeepSeek", std::string("profile-7")};
    runner->scan_code = true;
    auto shared = call(valid());
    EXPECT_TRUE(shared.success);
    EXPECT_EQ(shared.content, "对抗审查没有执行（这不是故障）：同一个扫码登录账号不能同时开两个进程，请换别家模型。");
    EXPECT_EQ(runner->probed_profile, "profile-7");
    EXPECT_TRUE(runner->runs.empty());

    // `scan_code` is still on, so the changed main provider is the only reason this call goes
    // through.
    stored.pi_provider_id = "kimi";  // another provider signs the main agent in
    EXPECT_TRUE(call(valid()).success);
    EXPECT_EQ(runner->runs.size(), 1u);
}

// A stored document over 30,000 characters is cut and the brief says so, whereas the same length
// given as `target_text` is refused as an argument.
TEST_F(AdversarialReview, ReviewsAWorkspaceDocumentById) {
    struct Case {
        std::string body;
        bool note;
    } cases[] = {{repeat("条", 30001), true}, {repeat("条", 30000), false}};
    for (const auto& c : cases) {
        const std::string id = add_document("代理词", c.body);
        ASSERT_TRUE(call(valid({{"target_text", nullptr}, {"target_document_id", id}})).success);
        // Valid only until the next call, because a new run may move the elements of `runs`.
        const std::string& brief = runner->runs.back().brief;
        EXPECT_NE(brief.find("待审文书：代理词\n"), std::string::npos);
        // Compares presence with `note` in both directions: 30,001 characters need the notice, and
        // exactly 30,000 must not have it.
        EXPECT_EQ(brief.find("（注意：文书较长，下面只给出前 30000 字，其余部分没有提供；审查范围仅限已给出的部分。）\n") !=
                      std::string::npos,
                  c.note);
        EXPECT_NE(brief.find(repeat("条", 30000) + "\n<<<待审文书结束>>>"), std::string::npos);
    }
    // Remembered so that the end of the test can show that neither an unknown id nor a blank
    // document started a review.
    const size_t runs = runner->runs.size();
    auto unknown = call(valid({{"target_text", nullptr}, {"target_document_id", core::new_uuid_v4()}}));
    EXPECT_TRUE(unknown.success);
    EXPECT_EQ(unknown.content,
              "target_document_id 对应的文稿不在本案当前成果库里，或已失效。请用 list_artifacts 取有效的 document_id，"
              "或直接把正文放进 target_text。");
    auto blank = call(valid({{"target_text", nullptr}, {"target_document_id", add_document("空稿", " \n ")}}));
    EXPECT_EQ(blank.content, "这份文稿正文是空的，没有可审的内容。请换一份文稿，或直接把正文放进 target_text。");
    EXPECT_EQ(runner->runs.size(), runs);
}

TEST(AdversarialReviewTool, DescribesItself) {
    auto tool = adversarial_review_tool("s", "c", "w");
    EXPECT_EQ(tool->name(), "adversarial_review");
    EXPECT_FALSE(tool->mutates());
    const std::string text = tool->description();
    EXPECT_TRUE(text.starts_with("adversarial_review — 让另一个模型对一份文书 / 诉讼方案做对抗审查（找茬）。用设置里的「对抗审查模型」，"
                                 "和当前对话不是同一个模型\r\n\r\n适用场景:\r\n"));
    // 26 lines, each ended by CR LF (the last too); lines 2, 8, 17 and 22 are empty.
    std::vector<std::string> lines;
    // The check for a missing line end has to stop the test: `npos + 2` wraps round to 1, and the
    // loop would start over without end.
    for (size_t at = 0; at < text.size();) {
        const size_t end = text.find("\r\n", at);
        ASSERT_NE(end, std::string::npos) << "a line without CR LF at " << at;
        lines.push_back(text.substr(at, end - at));
        at = end + 2;
    }
    ASSERT_EQ(lines.size(), 26u);
    for (size_t i = 0; i < lines.size(); ++i)
        EXPECT_EQ(lines[i].empty(), i + 1 == 2 || i + 1 == 8 || i + 1 == 17 || i + 1 == 22) << "line " << i + 1;
    EXPECT_EQ(lines[3], "- 律师说「找茬」「对抗审查」「用 X 审一下」「让别的模型挑刺」「提交前再审一遍」「站在对方律师 / 法官的角度看看」");
    EXPECT_EQ(lines[9], "- goal: 必填，这份文书要达到什么目的、希望审查方重点看什么（≤500 字）");
    EXPECT_EQ(lines[13], "- reviewer_role: 选填，opposing_counsel 对方律师（默认）/ judge 法官 / strict_reviewer 严格复核律师");
    EXPECT_EQ(lines[14], "- model: 选填，律师口头点名的模型（如 k3、ds、glm），原样填律师的话；没点名就不填，用设置里选的审查模型");
    EXPECT_EQ(lines[18], "- 审查模型名、审查方查阅材料次数、审查意见正文");
    for (std::string_view line :
         {"\r\n- 必须调用本工具，不要自己扮演对方律师或法官来审：同一个模型自己审自己，等于没换模型\r\n",
          "\r\n- case_id: 不用填，始终用当前案件\r\n", "\r\n返回要点:\r\n", "\r\n注意:\r\n"}) {
        EXPECT_NE(text.find(line), std::string::npos) << line;
    }
    const Json schema = tool->input_schema();
    EXPECT_EQ(schema["required"], Json::array({"goal", "stance"}));
    EXPECT_EQ(schema["additionalProperties"], false);
    // The seven fields of the checked arguments and `case_id`, which the agent is told to leave
    // out.
    EXPECT_EQ(schema["properties"].size(), 8u);
    EXPECT_EQ(schema["properties"]["target_document_id"]["maxLength"], 64);
    EXPECT_EQ(schema["properties"]["reviewer_role"]["enum"], Json::array({"opposing_counsel", "judge", "strict_reviewer"}));
    EXPECT_FALSE(schema["properties"]["case_id"].contains("maxLength"));
}

}  // namespace
}  // namespace qm::cross_review
