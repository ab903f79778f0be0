/*
 * Calls the registered office arms by name and checks their text, error flag and written files.
 * The first tests need no model: they cover the catalogue and the two document readers. The deck
 * fixture adds a broker, a database, a work folder and a fake model server, and its tests also
 * count requests and read the log. Since the log holds lines from other work too, a deck test
 * writes a unique mark first and looks only at what follows it.
 */
#include "app/app/office_tools_wiring.h"

#include <gtest/gtest.h>

#include <fstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/ids.h"
#include "case/extraction/extraction_test_support.h"
#include "fs_test_support.h"
#include "casework/independent_pi/host_dispatch.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

// The Word revision is offered to the agent once its arm is registered.
TEST(OfficeToolsWiring, TheRevisionArmJoinsTheCatalog) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    ASSERT_NE(arms.find("docx_revise"), nullptr);
    const auto names = arms.names();
    // EXPECT inside the loop lets one run name all the missing arms instead of stopping at the
    // first.
    for (const char* name : {"docx_revise", "inspect_word_template", "fill_word_template", "docx_write", "xlsx_write", "export_document", "print_html_pdf", "render_antu_diagram", "legal_period_deadline"})
        EXPECT_NE(std::find(names.begin(), names.end(), name), names.end()) << name;
    // A refusal comes back flagged, in the arm's frame.
    independent_pi::IndependentToolContext context;
    // The empty object lacks a path, so a default context is enough to provoke the refusal.
    const auto outcome = (*arms.find("docx_revise"))(core::Json::object(), context);
    EXPECT_TRUE(outcome.is_error);
    EXPECT_EQ(outcome.text, "docx_revise 失败：path 必填");
}

// A Word file read as numbered paragraphs, from a start and up to a limit.
TEST(OfficeToolsWiring, DocxReadNumbersTheParagraphs) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    const auto* read = arms.find("docx_read");
    ASSERT_NE(read, nullptr);
    qm::testing::TempDir dir;
    const auto file = dir.path() / "三段.docx";
    namespace xt = extraction::testing;
    qm::testing::write_file(file, xt::docx(xt::paragraph("第一段") + xt::paragraph("第二段") + xt::paragraph("第三段")));
    // One letter is no Word document; the expected refusal speaks of the file type, not of damaged
    // content.
    std::ofstream(dir.path() / "旧.doc") << "x";
    independent_pi::IndependentToolContext context;
    // Texts in present must occur in the output and those in absent must not. Numbering starts at
    // 0, so start 1 with limit 1 gives just "[#1] 第二段", and start -1 is expected to read from the
    // first paragraph.
    struct Case {
        core::Json args;
        bool is_error;
        std::vector<std::string> present, absent;
    } cases[] = {
        {{{"path", file.string()}}, false, {"[#0] 第一段", "[#1] 第二段", "[#2] 第三段"}, {}},
        {{{"path", file.string()}, {"start", 1}, {"limit", 1}}, false, {"[#1] 第二段"}, {"第一段", "第三段"}},
        {{{"path", file.string()}, {"start", -1}}, false, {"[#0] 第一段"}, {}},
        {{{"path", "三段.docx"}}, true, {"docx_read 失败：path 必须是绝对路径"}, {}},
        {{{"path", (dir.path() / "旧.doc").string()}}, true, {"docx_read 失败：只支持 .docx 文件（.doc 请先用 read_document 读取内容）"}, {}},
        {core::Json::object(), true, {"docx_read 失败：path 必填"}, {}},
    };
    for (const auto& c : cases) {
        const auto out = (*read)(c.args, context);
        EXPECT_EQ(out.is_error, c.is_error) << c.args.dump() << out.text;
        for (const auto& p : c.present) EXPECT_NE(out.text.find(p), std::string::npos) << c.args.dump() << out.text;
        for (const auto& a : c.absent) EXPECT_EQ(out.text.find(a), std::string::npos) << c.args.dump() << out.text;
    }
}

// The agent's reader answers with the text the program's own extraction
// reads of a Word file, whole or by query.
TEST(OfficeToolsWiring, ReadDocumentReadsWhatTheProgramsExtractionReads) {
    independent_pi::IndependentToolArms arms;
    register_office_tool_arms(arms);
    const auto* read = arms.find("read_document");
    ASSERT_NE(read, nullptr);
    qm::testing::TempDir dir;
    // The upper-case extension checks that the format is recognised whatever its case; the
    // answer's heading must still say docx.
    const auto file = dir.path() / "三段.DOCX";
    namespace xt = extraction::testing;
    qm::testing::write_file(file, xt::docx(xt::paragraph("第一段") + xt::paragraph("第二段违约") + xt::paragraph("第三段")));
    independent_pi::IndependentToolContext context;
    const auto whole = (*read)({{"path", file.string()}}, context);
    ASSERT_FALSE(whole.is_error) << whole.text;
    EXPECT_TRUE(whole.text.starts_with("【本机读取 · 格式：docx · 共 ")) << whole.text;
    for (const char* p : {"第一段", "第二段违约", "第三段"}) EXPECT_NE(whole.text.find(p), std::string::npos) << whole.text;
    // The word occurs in the second paragraph alone, hence exactly one hit.
    const auto found = (*read)({{"path", file.string()}, {"query", "违约"}}, context);
    ASSERT_FALSE(found.is_error) << found.text;
    EXPECT_TRUE(found.text.starts_with("【本机读取 · 找内容「违约」 · 命中 1 段")) << found.text;
}

// The agent's condensed deck goes through the workbench's refine against the
// fake model on 127.0.0.1: the model's plan, the mechanical deck without a
// model, and the mechanical deck after two unreadable answers.
class OfficeDeckAiWiring : public llm_gateway::testing::GatewayTest {
protected:
    // The base set-up must come first, because the broker, the home folder and the database used
    // below belong to it.
    void SetUp() override {
        GatewayTest::SetUp();
        ASSERT_TRUE(broker);
        // Stored under the type that the deck service looks up in the application state; without
        // it the model context would get no broker.
        state.manage(std::make_shared<credentials::CredentialBroker>(*broker));
        // A fresh folder for each test, so the first export finds its file name free and gets no
        // number added.
        work = home.path() / ("work-" + core::new_uuid_v4());
        std::filesystem::create_directories(work);
        context.application = &state;
        // A pointer without ownership: the fixture keeps the database, and the context merely
        // refers to it.
        context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
        context.cwd = work;
        context.data_space_id = std::string(llm_gateway::testing::kDataSpace);
        register_office_tool_arms(arms);
    }
    // Sets up the model route: provider and model in the settings, the fake server as endpoint,
    // and a stored key. The three must name the same provider. A test that skips this call gets
    // the no_channel fallback.
    void take_direct() {
        auto v5 = settings::load_or_create_v5_settings(paths, base::AppVariant::Stable);
        ASSERT_TRUE(v5);
        // Emplaced only when absent, since emplacing over an existing value would wipe the
        // settings it holds.
        if (!v5->migrated) v5->migrated.emplace();
        v5->migrated->ai.pi_provider_id = "deepseek";
        v5->migrated->ai.pi_model_id = "deepseek-chat";
        v5->service_endpoints.emplace().deepseek_base_url = fake.base_url();
        ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        store_model_key("deepseek", "sk-office-deck-7c", true, true);
    }
    // Everything but the file name is fixed, so calling it twice with one name makes the second
    // export meet an existing file.
    independent_pi::IndependentToolOutcome export_deck(const std::string& name) {
        const core::Json args{{"path", (work / name).string()}, {"format", "deck_ai"}, {"title", "汇报"}, {"markdown", kDocument}};
        return (*arms.find("export_document"))(args, context);
    }
    static std::string mark() {
        std::string m = "[test-mark] " + core::new_uuid_v4();
        base::append_diagnostic_log_line(m);
        return m;
    }
    // The deck log lines written since the mark, each from its tag on.
    static std::vector<std::string> deck_lines_after(const std::string& m) {
        // Lines up to and including the mark are skipped. If the mark is no longer among the
        // recent lines, the result is empty and the callers' size or equality checks fail.
        std::vector<std::string> out;
        bool seen = false;
        for (auto& line : base::recent_log_lines()) {
            if (!seen) {
                // Matches the end of the line, which allows for a prefix put before the message by
                // the log.
                seen = line.ends_with(m);
                continue;
            }
            const auto at = line.find("[deck-refine]");
            // Cuts off the part from " input_chars" on, so the tests compare outcomes and not
            // sizes. Where that text is absent, find gives npos, the length becomes huge and
            // substr keeps the rest of the line.
            if (at != std::string::npos) out.push_back(line.substr(at, line.find(" input_chars") - at));
        }
        return out;
    }
    // A file that cannot be opened reads as an empty string, so the text searches on it fail.
    std::string page(const std::string& name) {
        std::ifstream in(work / name, std::ios::binary);
        return {(std::istreambuf_iterator<char>(in)), {}};
    }

    // Holds seven blocks, with the two bullets counted as one: title, heading, paragraph, heading,
    // list, heading, paragraph. The scripted plan refers to them as units 1 to 7, so a change here
    // must be carried over there.
    static constexpr std::string_view kDocument =
        "# 货款纠纷汇报\n\n## 事实\n\n买方尚未支付货款 1,200,000 元。\n\n## 争点\n\n- 付款期限\n- 违约金\n\n## 结论\n\n建议起诉。\n";
    commands::ManagedState state;
    independent_pi::IndependentToolArms arms;
    independent_pi::IndependentToolContext context;
    std::filesystem::path work;
};

// take_direct() is not called, so the fallback must come before any request reaches the fake
// server, while the page still carries the document's text.
TEST_F(OfficeDeckAiWiring, WithoutAModelTheDeckIsCutMechanically) {
    const std::string m = mark();
    const auto done = export_deck("讲.html");
    EXPECT_EQ(done.text, "已生成「讲.html」（相对会话目录），排版：讲演（AI 提炼）；没有可用的 AI 模型，已按机械切页导出。");
    EXPECT_EQ(deck_lines_after(m), std::vector<std::string>{"[deck-refine] outcome=fallback reason=no_channel"});
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_NE(page("讲.html").find("建议起诉。"), std::string::npos);
}

TEST_F(OfficeDeckAiWiring, TheModelsPlanCopiesTheTextOrTwoBadAnswersFallBack) {
    take_direct();
    // The plan has one cover and three content slides, hence pages=4 in the log line checked
    // below.
    fake.script(qm::testing::FakeAnswer::say(
        {R"({"title":"货款纠纷汇报","slides":[{"kind":"cover","title":"货款纠纷汇报","units":[1]},)"
         R"({"kind":"content","title":"买方仍欠货款","units":[2,3]},{"kind":"content","title":"争点","units":[4,5]},)"
         R"({"kind":"content","title":"结论","units":[6,7]}]})"}));
    std::string m = mark();
    const auto planned = export_deck("讲.html");
    EXPECT_EQ(planned.text, "已生成「讲.html」（相对会话目录），排版：讲演（AI 提炼）；页面正文逐字取自原文。");
    const auto lines = deck_lines_after(m);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].starts_with("[deck-refine] outcome=ok retry=false pages=4")) << lines[0];
    const std::string html = page("讲.html");
    // This title comes from the model's plan and not from the document, whereas the sentence
    // checked next must be the source text word for word.
    EXPECT_NE(html.find("买方仍欠货款"), std::string::npos);
    EXPECT_NE(html.find("买方尚未支付货款 1,200,000 元。"), std::string::npos);
    ASSERT_EQ(fake.requests().size(), 1u);

    // Two unreadable answers: one for the first attempt and one for its retry.
    for (int i = 0; i < 2; ++i) fake.script(qm::testing::FakeAnswer::say({"这不是讲稿"}));
    // A new mark keeps the successful export's log line out of the second check.
    m = mark();
    const auto fallen = export_deck("讲.html");
    // The first export already took the plain name, so the new page is written beside it with a
    // number.
    EXPECT_TRUE(fallen.text.starts_with("已生成「讲（2）.html」（相对会话目录），排版：讲演（AI 提炼）；")) << fallen.text;
    EXPECT_TRUE(fallen.text.ends_with("，已按机械切页导出。")) << fallen.text;
    EXPECT_FALSE(fallen.is_error);
    // One request from the good export plus two from this one, so no third attempt follows the
    // failed retry.
    EXPECT_EQ(fake.requests().size(), 3u);
    const auto fallback = deck_lines_after(m);
    // The order matters: first parse error, the decision to retry, second parse error, then the
    // fallback with its reason.
    ASSERT_EQ(fallback.size(), 4u);
    EXPECT_TRUE(fallback[0].starts_with("[deck-refine] outcome=parse_error retry=false")) << fallback[0];
    EXPECT_EQ(fallback[1], "[deck-refine] outcome=retry reason=parse_failed");
    EXPECT_TRUE(fallback[2].starts_with("[deck-refine] outcome=parse_error retry=true")) << fallback[2];
    EXPECT_EQ(fallback[3], "[deck-refine] outcome=fallback reason=parse_failed_retry");
    EXPECT_NE(page("讲（2）.html").find("建议起诉。"), std::string::npos);
}

}  // namespace
}  // namespace qm::app
