#include "casework/pleadings_fill/element_tool.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

#include "casework/pleadings_fill/case_fixture_test_support.h"
#include "casework/pleadings_fill/case_sources.h"

namespace qm::pleadings_fill {
namespace {

using llm_gateway::ElementLlmError;
using llm_gateway::RawFilledDocument;

class ElementTool : public testing::CaseFixture {
protected:
    std::filesystem::path case_folder;
    // This fixed local time is what the expected file name 20250301-090807 and the review title's
    // date 2025-03-01 come from.
    core::ManualClock clock{*core::from_local(2025, 3, 1, 9, 8, 7)};
    ElementFillServices fill;
    std::vector<std::string> prompts;
    // Guards the write to `prompts`, which happens on the model's thread. Tests read the list
    // without the lock once the call has returned with an answer: the write comes before the
    // promise is set, and the call has by then taken the value from the future.
    std::mutex mu;
    // When set, the rescan stub fails with this text; when empty, the rescan succeeds.
    std::optional<std::string> rescan_failure;
    std::vector<std::string> changed;
    std::string workspace_id;

    void SetUp() override {
        CaseFixture::SetUp();
        case_folder = files / "case";
        std::filesystem::create_directories(case_folder);
        // Points the case's material root at the folder just made, so the saved forms land where
        // output_files counts them.
        unguarded("material_roots", "UPDATE material_roots SET canonical_path = " + q(case_folder.string()) +
                                        " WHERE id = " + q(root_id));
        fill.case_sources = std::make_shared<DatabaseCaseSources>(
            database(), paths, nullptr, [this]() -> std::expected<std::string, std::string> { return space; });
        // No credential callback is set, so the call sees none found. The generating tests depend
        // on the readiness check accepting this local endpoint without a credential.
        fill.profile = [](const settings::Settings&) {
            llm_gateway::LlmProviderProfile p;
            p.endpoint = "http://127.0.0.1:9/v1/chat/completions";
            p.model = "local";
            return p;
        };
        // The default answer has two instances of one row, so labels get numbers. Their
        // confidences lie on either side of 0.6: 0.9 is not listed and 0.5 is.
        fill.model = [this](const settings::Settings&, const llm_gateway::LlmProviderProfile&,
                            std::string_view prompt) -> std::expected<RawFilledDocument, ElementLlmError> {
            std::lock_guard g(mu);
            prompts.emplace_back(prompt);
            RawFilledDocument doc;
            doc.rows = {{"plaintiff_natural", {{{"姓名", "张三", "借条", 0.9}}, {{"姓名", "王五", "", 0.5}}}}};
            return doc;
        };
        workspace_id = workspace();
    }
    ElementToolServices services() {
        ElementToolServices s;
        // A pointer to the fixture's member, so a test that replaces `fill.model` before the call
        // needs no other change here.
        s.fill = &fill;
        // The save borrows the fixture's clock, and the tool measures its limit on that same
        // clock. Advancing it from a test therefore moves the limit.
        s.save.emplace(ElementSaveServices{database(), [this]() -> std::expected<std::string, std::string> { return space; },
                                           &clock, {}, {}});
        s.save->rescan = [this](std::string_view, std::string_view) -> std::expected<void, std::string> {
            if (rescan_failure) return std::unexpected(*rescan_failure);
            return {};
        };
        s.materials_changed = [this](std::string_view c) { changed.emplace_back(c); };
        s.type_name = [](std::string_view) { return std::optional<std::string>("民间借贷起诉状"); };
        return s;
    }
    // The empty run and session ids take the path on which the review document is created without
    // either.
    ElementToolRun run() const { return ElementToolRun{space, workspace_id, case_id, "", "", principal}; }
    // Counts the direct entries of the output folder. Before the first save the folder may not
    // exist; the error code then ends the loop at once and the result is 0.
    std::size_t output_files() {
        std::size_t n = 0;
        std::error_code ec;
        for (auto it = std::filesystem::directory_iterator(case_folder / "要素式文书", ec);
             !ec && it != std::filesystem::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

TEST_F(ElementTool, GeneratesSavesAndReports) {
    material("借条.pdf", "今借到张三人民币十万元整，约定一年后归还，借款人李四。");
    // The blanks around both values are deliberate: the template must still be found, and the
    // prompt must end with the trimmed focus.
    auto answer = generate_element_document(services(), run(), Json{{"template_id", " complaint_private_lending "},
                                                                     {"focus", " 我方为原告 "}});
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->starts_with("generated: true\n已生成要素式文书《民间借贷起诉状》。\n所用模板：民间借贷起诉状\n")) << *answer;
    // Two filled values, one name for each instance. The total is left open because it depends on
    // the template's rows.
    EXPECT_NE(answer->find("\n已填 2/"), std::string::npos) << *answer;
    // Only the second name, at 0.5, is listed, and it carries the instance number because the row
    // has two.
    EXPECT_NE(answer->find("\n缺失必填：无\n低置信度：原告（自然人） 2·姓名\n"), std::string::npos) << *answer;
    EXPECT_NE(answer->find("\nWord 文件：要素式民间借贷起诉状_20250301-090807.docx\n复核文稿已写入工作区成果（document_id："),
              std::string::npos) << *answer;
    EXPECT_TRUE(answer->ends_with("\n材料已重扫登记。"));
    EXPECT_EQ(output_files(), 1u);
    EXPECT_EQ(changed, (std::vector<std::string>{case_id}));
    ASSERT_EQ(prompts.size(), 1u);
    // With no source named, the text is the whole case, each material under its heading, and the
    // focus comes last. Only the end is compared, which leaves the template's part of the prompt
    // free to change.
    EXPECT_TRUE(prompts[0].ends_with("【材料：借条.pdf】\n今借到张三人民币十万元整，约定一年后归还，借款人李四。\n\n补充说明：我方为原告"));
    EXPECT_EQ(scalar("SELECT count(*) FROM workbench_documents WHERE workspace_id = " + q(workspace_id) +
                     " AND title = '要素式·民间借贷起诉状（2025-03-01）'"),
              1);
}

TEST_F(ElementTool, AFailedRescanIsReportedInASuccess) {
    material("借条.pdf", "今借到张三人民币十万元整，约定一年后归还。");
    rescan_failure = "扫描中断";
    auto answer = generate_element_document(services(), run(), Json{{"template_id", "complaint_private_lending"}});
    // The form is already saved when the rescan fails, so the call must still succeed and only its
    // last line changes. materials_changed must stay silent, as nothing was registered anew.
    ASSERT_TRUE(answer) << answer.error().message;
    EXPECT_TRUE(answer->starts_with("generated: true"));
    EXPECT_TRUE(answer->ends_with("\n材料待重扫：扫描中断"));
    EXPECT_TRUE(changed.empty());
}

TEST_F(ElementTool, SourceMistakesAreAnsweredForTheAgentToCorrect) {
    const std::string loan = material("借条.pdf", "今借到张三人民币十万元整。");
    const std::string draft = document(workspace_id, "起诉状初稿", "原告张三诉被告李四民间借贷纠纷一案。");
    auto both = generate_element_document(
        services(), run(), Json{{"template_id", "complaint_private_lending"}, {"source_doc_id", loan}, {"source_document_id", draft}});
    // A value, not a failure: the agent is expected to read the reason and call again with one id.
    // The full comparison also fixes the order of candidates, the material before the document.
    ASSERT_TRUE(both);
    EXPECT_EQ(*both, "generated: false\n未能生成要素式文书。\n原因：同时传了两个底稿（source_doc_id=" + loan +
                         "，source_document_id=" + draft + "），只留一个再试\n可用候选：\n- case_material id=" + loan +
                         " 名称=借条.pdf\n- workspace_document id=" + draft + " 名称=起诉状初稿");
    // A document's id passed as a material. The answer must name the right argument and list the
    // document, which comes from the candidates of the other kind.
    auto wrong_kind =
        generate_element_document(services(), run(), Json{{"template_id", "complaint_private_lending"}, {"source_doc_id", draft}});
    ASSERT_TRUE(wrong_kind);
    EXPECT_TRUE(wrong_kind->starts_with("generated: false\n未能生成要素式文书。\n原因：" + draft +
                                        " 是工作区文稿，请用 source_document_id 传它，不要用 source_doc_id\n可用候选："))
        << *wrong_kind;
    EXPECT_NE(wrong_kind->find("- workspace_document id=" + draft), std::string::npos);
    // A blank material id with a document id is the document alone.
    auto document_only = generate_element_document(
        services(), run(), Json{{"template_id", "complaint_private_lending"}, {"source_doc_id", "  "}, {"source_document_id", draft}});
    ASSERT_TRUE(document_only) << document_only.error().message;
    EXPECT_NE(document_only->find("\n底稿：《起诉状初稿》\n"), std::string::npos) << *document_only;
    // Of the three calls only this one reached the model, so the last prompt is its own. It ends
    // with the draft, and the absence of the loan note shows that a named source replaces the case
    // text instead of adding to it.
    EXPECT_TRUE(prompts.back().ends_with("原告张三诉被告李四民间借贷纠纷一案。"));
    EXPECT_TRUE(prompts.back().find("借条") == std::string::npos);
    // The single file is from the last call.
    EXPECT_EQ(output_files(), 1u) << "refusals write nothing";
}

TEST_F(ElementTool, RefusalsAndLimits) {
    struct Case {
        Json args;
        ElementToolFailure::Kind kind;
        std::string message;
    };
    // One case for each argument refusal: blank after trimming, unknown to the schemas, and of the
    // wrong type. The messages are compared whole, since the agent reads them.
    const Case cases[] = {
        {Json{{"template_id", "  "}}, ElementToolFailure::Kind::Argument, "template_id 不能为空"},
        {Json{{"template_id", "nope"}}, ElementToolFailure::Kind::Argument, "未知要素式模板: nope"},
        {Json{{"template_id", 3}}, ElementToolFailure::Kind::Argument,
         "要素式文书参数无效：invalid type: number, expected a string for `template_id`"},
    };
    for (const Case& c : cases) {
        auto out = generate_element_document(services(), run(), c.args);
        ASSERT_FALSE(out) << c.args.dump();
        EXPECT_EQ(out.error().kind, c.kind);
        EXPECT_EQ(out.error().message, c.message);
    }
    // Five characters of base text are too few; with a focus of four and its
    // heading they are enough.
    const std::string tiny = document(workspace_id, "短稿", "借款十万元");
    auto short_text = generate_element_document(services(), run(),
                                                Json{{"template_id", "complaint_private_lending"}, {"source_document_id", tiny}});
    ASSERT_TRUE(short_text);
    EXPECT_EQ(*short_text, "generated: false\n未能生成要素式文书。\n原因：底稿文本过短，无法进行要素填充");
    // The same source as above now passes, which shows that the focus is counted in the length.
    EXPECT_TRUE(generate_element_document(services(), run(),
                                          Json{{"template_id", "complaint_private_lending"}, {"source_document_id", tiny}, {"focus", "追讨欠款"}})
                    ->starts_with("generated: true"));
    // The arguments are valid, so the call gets past them and stops at the missing application
    // services.
    ElementToolServices no_app = services();
    no_app.fill = nullptr;
    EXPECT_EQ(generate_element_document(no_app, run(), Json{{"template_id", "complaint_private_lending"}}).error().message,
              "要素填充需要 App 上下文");
}

// Ten minutes on the call's clock: an answer after 599 s is taken, none by
// 600 s ends the call; a late answer is dropped.
TEST_F(ElementTool, TheTenMinutesAreCountedOnTheClock) {
    material("借条.pdf", "今借到张三人民币十万元整，约定一年后归还。");
    struct Case {
        int seconds;
        bool generated;
    };
    // The two cases lie on either side of the limit. At 599 s a second is left and the answer is
    // taken; at 600 s the elapsed time equals the limit, which already counts as over.
    for (const Case c : {Case{599, true}, Case{600, false}}) {
        std::mutex m;
        std::condition_variable cv;
        bool release = false, finished = false;
        fill.model = [&](const settings::Settings&, const llm_gateway::LlmProviderProfile&,
                         std::string_view) -> std::expected<RawFilledDocument, ElementLlmError> {
            // Advanced from inside the model, so the time passes after the call has noted its
            // start. Advancing before the call would move the start as well and leave nothing
            // elapsed.
            clock.advance(std::chrono::seconds(c.seconds));
            std::unique_lock lock(m);
            // Holds back the late answer. Without this it could arrive during a wait and be
            // accepted before the loop looks at the clock again.
            if (!c.generated) cv.wait(lock, [&] { return release; });
            finished = true;
            cv.notify_all();
            // An answer without rows is still a form: the 599 s case expects it to be generated
            // and saved.
            return RawFilledDocument{};
        };
        // Taken anew in each round, since the first round leaves a file that the second must not
        // count as its own.
        const std::size_t before = output_files();
        auto out = generate_element_document(services(), run(), Json{{"template_id", "complaint_private_lending"}});
        if (c.generated) {
            ASSERT_TRUE(out) << c.seconds << ": " << out.error().message;
            EXPECT_TRUE(out->starts_with("generated: true")) << *out;
            EXPECT_EQ(output_files(), before + 1);
        } else {
            ASSERT_FALSE(out) << c.seconds;
            EXPECT_EQ(out.error().message, "要素填充超时（超过 10 分钟），请缩短案情或稍后重试");
            EXPECT_EQ(output_files(), before);
        }
        // The model refers to this round's mutex, condition and flags, and its thread is detached.
        // Waiting for `finished` keeps them alive until the model has used them; in the 599 s case
        // it is already true and the wait ends at once.
        std::unique_lock lock(m);
        release = true;
        cv.notify_all();
        cv.wait(lock, [&] { return finished; });
    }
}

TEST_F(ElementTool, AFillOverItsLimitIsRefused) {
    material("借条.pdf", "今借到张三人民币十万元整，约定一年后归还。");
    std::mutex m;
    std::condition_variable cv;
    bool release = false, finished = false;
    fill.model = [&](const settings::Settings&, const llm_gateway::LlmProviderProfile&,
                     std::string_view) -> std::expected<RawFilledDocument, ElementLlmError> {
        std::unique_lock lock(m);
        // Kept waiting until the call has returned, so no answer can be ready while the limit is
        // tested.
        cv.wait(lock, [&] { return release; });
        finished = true;
        cv.notify_all();
        return RawFilledDocument{};
    };
    ElementToolServices s = services();
    // The clock stands still here, so zero elapsed meets a limit of zero at the loop's first turn
    // and the call ends without waiting for the model.
    s.fill_limit = std::chrono::milliseconds(0);
    auto out = generate_element_document(s, run(), Json{{"template_id", "complaint_private_lending"}});
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message, "要素填充超时（超过 10 分钟），请缩短案情或稍后重试");
    EXPECT_EQ(output_files(), 0u);
    // The same ending as in the clock test: the model must be let go and seen to finish before the
    // locals it refers to are destroyed.
    std::unique_lock lock(m);
    release = true;
    cv.notify_all();
    cv.wait(lock, [&] { return finished; });
}

}  // namespace
}  // namespace qm::pleadings_fill
