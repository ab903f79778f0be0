/*
 * Runs the element fill from input to finished form, with the model's answers scripted on a fake
 * chat server and the scan recogniser replaced by a stub. The fixture builds a fresh set of
 * services for a run, and their callbacks write events and log lines back into the fixture, where
 * the tests compare them with the returned result. Source files are written to a temporary folder
 * and also read directly through `read_source_file_text`. The last two tests go through the
 * command table, including the rule that an export is written only to a granted path.
 */
#include "casework/pleadings_fill/pleadings_fill.h"

#include <mutex>

#include <gtest/gtest.h>

#include "case/extraction/extraction_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/path_grants.h"
#include "foundation/core/fs.h"
#include "support/fs_test_support.h"

namespace qm::pleadings_fill {
namespace {

using testing::FakeAnswer;

// Repeats a character of three bytes in UTF-8, so a limit counted in bytes by mistake would fail
// at the boundaries: `chars(30)` is 90 bytes long.
std::string chars(std::size_t n) {
    std::string s;
    for (std::size_t i = 0; i < n; ++i) s += "借";
    return s;
}

// The fill's input, member by member.
struct In {
    ElementFillInput v;
    // Each setter returns the object itself, so members chain in one expression. Values are stored
    // untrimmed, as this path skips `decode_element_fill_input`.
    In& path(std::string s) { v.source_path = std::move(s); return *this; }
    In& doc(std::string s) { v.source_doc_id = std::move(s); return *this; }
    In& document(std::string s) { v.source_document_id = std::move(s); return *this; }
    In& free(std::string s) { v.free_text = std::move(s); return *this; }
    In& case_id(std::string s) { v.case_id = std::move(s); return *this; }
    // Lets an `In` chain be passed straight to `run_element_fill`.
    operator ElementFillInput() const { return v; }
};

std::string answer_json(std::string_view rows) { return std::string("{\"rows\":") + std::string(rows) + "}"; }

// The callbacks made by `services()` hold a pointer to the fixture, so a services object must not
// be used after its test ends. Changing `scanned` or `credential` takes effect even on services
// already built, because the callbacks read the members when they are called.
class ElementFill : public ::testing::Test {
protected:
    testing::FakeChatCompletions fake;
    testing::TempDir dir;
    std::vector<ElementFillProgress> events;
    std::vector<std::string> lines;
    // Guards `events` and `lines` while the callbacks write. The tests read both without the lock,
    // after the run has returned.
    std::mutex mu;
    // Stays false, so the ordinary runs pass the readiness gate by the fake server's local address
    // alone.
    bool credential = false;
    std::string endpoint;
    std::optional<std::string> scanned;  // what the OCR gives

    // `case_sources` is left unset, so no test here can run a fill that collects the text of a
    // whole case.
    ElementFillServices services() {
        ElementFillServices s;
        endpoint = fake.base_url() + "/chat/completions";
        s.settings = [] { return settings::Settings{}; };
        s.profile = [this](const settings::Settings&) {
            llm_gateway::LlmProviderProfile p;
            p.endpoint = endpoint;
            p.model = "fake-model";
            return p;
        };
        s.credential_found = [this](const settings::Settings&, const llm_gateway::LlmProviderProfile&) { return credential; };
        // Calls the gateway's own function against the fake server, so the request body and the
        // parsing of the answer are tested along with the fill.
        s.model = [](const settings::Settings&, const llm_gateway::LlmProviderProfile& p, std::string_view prompt) {
            return llm_gateway::fill_elements_by_model(p, prompt, nullptr);
        };
        s.recognise_scan = [this](const std::filesystem::path&, const settings::Settings&)
            -> std::expected<std::string, std::string> {
            if (!scanned) return std::unexpected(std::string("OCR 跳过:测试未设置"));
            return *scanned;
        };
        s.progress = [this](const ElementFillProgress& p) {
            std::lock_guard g(mu);
            events.push_back(p);
        };
        s.log = [this](std::string line) {
            std::lock_guard g(mu);
            lines.push_back(std::move(line));
        };
        return s;
    }
    std::vector<std::string> stages() {
        std::vector<std::string> out;
        for (const auto& e : events) out.push_back(e.stage);
        return out;
    }
    // Looks for a part of a line in everything logged since the test began. A match may come from
    // an earlier run in the same test.
    bool logged(std::string_view part) {
        for (const auto& l : lines)
            if (l.find(part) != std::string::npos) return true;
        return false;
    }
    // Message 1 is the user's, after the one at index 0. `at` throws when fewer requests arrived,
    // so a missing model call shows up as a failure here.
    std::string user_prompt(std::size_t i = 0) {
        return fake.requests().at(i).body["messages"][1]["content"].get<std::string>();
    }
};

// Covers both sides of the ten-character minimum, an empty input, and document ids without a case.
// In the last case free text long enough to pass is also given, yet the id's error comes back: a
// failed source does not fall back to the next one.
TEST_F(ElementFill, TheTextChecks) {
    struct Case {
        In input;
        std::string error;  // empty: the fill runs
    };
    const Case cases[] = {
        {In().free(chars(9)), "案情文本过短，无法进行要素填充"},
        {In().free(chars(10)), ""},
        {In(), "需要提供 free_text（起草）或底稿（转换）"},
        {In().doc("m1"), "指定 source_doc_id 时必须同时提供 case_id（只用于鉴权和解析本案材料）"},
        {In().document("d1").free(chars(20)),
         "指定 source_document_id 时必须同时提供 case_id（只用于鉴权和解析本案工作台）"},
    };
    for (const Case& c : cases) {
        fake.script(FakeAnswer::say({answer_json("[]")}));
        auto out = run_element_fill(services(), c.input, "complaint_private_lending");
        if (c.error.empty()) {
            EXPECT_TRUE(out) << out.error();
        } else {
            ASSERT_FALSE(out);
            EXPECT_EQ(out.error(), c.error);
        }
    }
    // `ext=` is empty because the input had no path.
    EXPECT_TRUE(logged("[element-convert] stage=read_source template_id=complaint_private_lending ext= error=指定 source_doc_id"));
}

TEST_F(ElementFill, AFileWinsOverFreeTextAndTheFreeTextIsNotUsed) {
    // The upper-case extension checks that the reader ignores case, and that the log line at the
    // end shows `txt`.
    const auto file = dir / "起诉状.TXT";
    testing::write_file(file, "原告张三诉被告李四民间借贷纠纷一案，借款本金十万元，约定月息一分，到期未还。");
    fake.script(FakeAnswer::say({answer_json("[]")}));
    ElementFillInput in = In().path(file.string()).free("自由文本不应出现");
    auto out = run_element_fill(services(), in, "complaint_private_lending");
    ASSERT_TRUE(out) << out.error();
    EXPECT_TRUE(logged("[element-convert] stage=source_priority chosen=source_path ignored=free_text"));
    // The log names the ignored member, but its content must not reach the model.
    EXPECT_EQ(user_prompt().find("自由文本不应出现"), std::string::npos);
    EXPECT_NE(user_prompt().find("借款本金十万元"), std::string::npos);
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events[0].detail, "正在读取 起诉状.TXT（扫描件会先做 OCR）");
    EXPECT_TRUE(logged("stage=done template_id=complaint_private_lending ext=txt chars="));
}

// Calls the reader without the fill around it and without a recogniser, so each result comes from
// the file's own content. `short.md` holds 21 characters, which is 63 bytes, and is refused;
// `long.md` holds exactly 30 and is read. The minimum is thus 30 characters, and stricter than the
// fill's own ten.
TEST_F(ElementFill, SourceFileRules) {
    struct Case {
        std::string name;
        std::string content;
        std::string error_start;  // empty: read
    };
    const Case cases[] = {
        {"a.wps", "x", "仅支持 .docx、.doc 和 .pdf 格式"},
        {"noext", "x", "仅支持 .docx、.doc 和 .pdf 格式"},
        {"short.md", "只有二十几个字的一段话而已，不够三十个字。", "文书可识别文字太少，无法进行要素化"},
        {"long.md", chars(30), ""},
        {"missing.pdf", "", "无法读取源文书: "},
    };
    for (const Case& c : cases) {
        const auto p = dir / c.name;
        // `missing.pdf` is never created. Its error is compared by its start only, as the rest is
        // the reason for the failed read.
        if (c.name != "missing.pdf") testing::write_file(p, c.content);
        auto out = read_source_file_text(p, {}, nullptr);
        if (c.error_start.empty()) {
            EXPECT_TRUE(out) << c.name << ": " << out.error();
        } else {
            ASSERT_FALSE(out) << c.name;
            EXPECT_TRUE(out.error().starts_with(c.error_start)) << c.name << ": " << out.error();
        }
    }
    // A folder with a supported extension gets past the format check and must be refused as not a
    // file, with a different message from a missing one.
    std::filesystem::create_directories(dir / "folder.pdf");
    EXPECT_EQ(read_source_file_text(dir / "folder.pdf", {}, nullptr).error(),
              "材料不存在或不是文件: " + (dir / "folder.pdf").string());
    // The size limit is tested before anything is read.
    const auto big = dir / "big.txt";
    { std::ofstream(big, std::ios::binary).write("", 0); }
    // Resizing sets the length without writing 20 MB by hand. The limit is 20 × 1024 × 1024 =
    // 20971520 bytes.
    std::filesystem::resize_file(big, kSourceFileLimit);
    // A file exactly at the limit may still fail for its content, which is only zero bytes. The
    // test asks just that the size is not the reason.
    auto at_limit = read_source_file_text(big, {}, nullptr);
    EXPECT_TRUE(at_limit || at_limit.error() != "文书超过 20MB 上限");
    // One byte more is enough for refusal.
    std::filesystem::resize_file(big, kSourceFileLimit + 1);
    EXPECT_EQ(read_source_file_text(big, {}, nullptr).error(), "文书超过 20MB 上限");
}

TEST_F(ElementFill, AScanThatGivesTooLittleText) {
    // A PDF with no text layer goes to the recogniser.
    const auto pdf = dir / "scan.pdf";
    // The page has no content stream, so there is no text to extract and the recogniser's answer
    // decides the result.
    testing::write_file(pdf, "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                             "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
    // Recognised text is held to the same minimum of 30 characters as text read from a file: 29
    // fail here and 30 pass below.
    scanned = chars(29);
    auto out = run_element_fill(services(), In().path(pdf.string()), "complaint_private_lending");
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error(), "文书可识别文字太少，无法进行要素化");
    EXPECT_TRUE(logged("stage=read_source template_id=complaint_private_lending ext=pdf error=文书可识别文字太少"));
    scanned = chars(30);
    // Scripted only for the second run, since the first one stops at the source and never asks the
    // model.
    fake.script(FakeAnswer::say({answer_json("[]")}));
    EXPECT_TRUE(run_element_fill(services(), In().path(pdf.string()), "complaint_private_lending"));
}

TEST_F(ElementFill, AWordFileOfPicturesGoesToOcrAsTheirPdf) {
    // One embedded picture and a few typed words: too little text of its own.
    static const unsigned char kPng[] = {
        0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00,
        0x00, 0x01, 0x00, 0x00, 0x00, 0x01, 0x08, 0x06, 0x00, 0x00, 0x00, 0x1F, 0x15, 0xC4, 0x89, 0x00, 0x00, 0x00,
        0x0D, 0x49, 0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0x00, 0x01, 0x00, 0x00, 0x05, 0x00, 0x01, 0x0D, 0x0A, 0x2D,
        0xB4, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};
    using extraction::testing::Rel;
    // The typed words are five characters, far below the minimum of 30. The picture's `rId1` has
    // to match the relationship passed to `docx` below, which leads to the image file.
    const std::string body = extraction::testing::paragraph("借条扫描件") + extraction::testing::picture("rId1");
    const auto word = dir / "借条.DOCX";
    testing::write_file(word, extraction::testing::docx(body, {Rel{"rId1", "image", "media/image1.png", ""}},
                                                        {{"word/media/image1.png", std::string(reinterpret_cast<const char*>(kPng), sizeof kPng)}}));
    std::vector<std::filesystem::path> asked;
    // Whether the file exists is noted during the call, because the prepared PDF is gone by the
    // time the reader returns.
    std::vector<bool> present;
    const ScanRecogniser recognise = [&](const std::filesystem::path& p, const settings::Settings&)
        -> std::expected<std::string, std::string> {
        asked.push_back(p);
        present.push_back(std::filesystem::is_regular_file(p));
        return chars(40);
    };
    auto out = read_source_file_text(word, {}, recognise);
    ASSERT_TRUE(out) << out.error();
    ASSERT_EQ(asked.size(), 1u);
    // The recogniser is handed a PDF made from the Word file, not the Word file itself.
    EXPECT_EQ(asked[0].extension(), ".pdf") << asked[0];
    EXPECT_TRUE(present[0]);
    EXPECT_FALSE(std::filesystem::exists(asked[0])) << "the prepared PDF goes with the call";
    // Recognised text comes first and the document's own typed words last, so neither is lost.
    EXPECT_TRUE(out->starts_with(chars(40))) << *out;
    EXPECT_TRUE(out->ends_with("借条扫描件")) << *out;
    // A scanned PDF goes as it is.
    const auto pdf = dir / "scan.pdf";
    testing::write_file(pdf, "%PDF-1.4\n1 0 obj<</Type/Catalog/Pages 2 0 R>>endobj\n2 0 obj<</Type/Pages/Kids[3 0 R]/Count 1>>endobj\n"
                             "3 0 obj<</Type/Page/Parent 2 0 R/MediaBox[0 0 612 792]>>endobj\ntrailer<</Root 1 0 R>>\n%%EOF\n");
    auto scanned_pdf = read_source_file_text(pdf, {}, recognise);
    ASSERT_TRUE(scanned_pdf) << scanned_pdf.error();
    ASSERT_EQ(asked.size(), 2u);
    // The same path as the input: no copy is made for a file that is already a PDF.
    EXPECT_EQ(asked[1], pdf);
    EXPECT_EQ(*scanned_pdf, chars(40));
}

TEST_F(ElementFill, TheFillTextIsCutAt80000Characters) {
    fake.script(FakeAnswer::say({answer_json("[]")}));
    auto out = run_element_fill(services(), In().free(chars(80001)), "complaint_private_lending");
    ASSERT_TRUE(out) << out.error();
    const std::string prompt = user_prompt();
    // Takes everything after the heading of the case text. Comparing the whole tail shows that the
    // text was cut at 80000 characters and that nothing follows it in the prompt.
    const std::string tail = prompt.substr(prompt.find("案情材料：\n") + std::string("案情材料：\n").size());
    EXPECT_EQ(tail, chars(80000));
    // A successful run sends these three events once each, in this order.
    ASSERT_EQ(stages(), (std::vector<std::string>{"reading", "extracting", "finishing"}));
    EXPECT_EQ(events[0].detail, "正在整理案情文本");
    // The number is the length after the cut, one less than the input.
    EXPECT_EQ(events[1].detail, "已读到 80000 字，正在用 fake-model 抽取要素（云端模型通常 1–3 分钟）");
    EXPECT_EQ(events[2].detail, "正在对齐要素表，生成复核表单");
}

TEST_F(ElementFill, TheReadinessGate) {
    // No verified model and no model on this machine.
    ElementFillServices s = services();
    // Replaces only the profile. The endpoint is not on this machine and `credential` is still
    // false, so neither way through the gate is open. The `.invalid` domain is reserved and never
    // resolves.
    s.profile = [](const settings::Settings&) {
        llm_gateway::LlmProviderProfile p;
        p.endpoint = "https://api.example.invalid/v1/chat/completions";
        p.model = "cloud";
        return p;
    };
    auto refused = run_element_fill(s, In().free(chars(20)), "complaint_private_lending");
    EXPECT_EQ(refused.error(), "请先在设置中配置并验证云端大模型");
    EXPECT_TRUE(logged("[element-convert] stage=credential template_id=complaint_private_lending ext= error=请先在设置中配置并验证云端大模型"));
    // The source is read before the gate, so `reading` has been sent; `extracting` comes after it
    // and must be absent.
    EXPECT_EQ(stages(), (std::vector<std::string>{"reading"}));
    EXPECT_TRUE(fake.requests().empty());
    struct Case {
        const char* endpoint;
        bool credential;
        bool passes;
    };
    // The two cloud rows differ only in the credential, which shows that it alone decides for a
    // remote endpoint. The local rows pass without one.
    const Case gate[] = {{"http://127.0.0.1:9/v1", false, true},
                         {"http://localhost:9/v1", false, true},
                         {"https://cloud.example/v1", true, true},
                         {"https://cloud.example/v1", false, false}};
    for (const Case& c : gate) {
        llm_gateway::LlmProviderProfile p;
        p.endpoint = c.endpoint;
        EXPECT_EQ(check_element_fill_model_ready(p, c.credential).has_value(), c.passes) << c.endpoint;
    }
}

TEST_F(ElementFill, AnUnknownTemplateFailsBeforeAnything) {
    // Differs from the known id only in its capital C, so template ids are compared case by case
    // and not folded.
    auto out = run_element_fill(services(), In().free(chars(20)), "Complaint_private_lending");
    EXPECT_EQ(out.error(), "未知要素式模板: Complaint_private_lending");
    // The template is checked ahead of the first event, so not even `reading` is sent.
    EXPECT_TRUE(events.empty());
    EXPECT_TRUE(logged("[element-convert] stage=template template_id=Complaint_private_lending ext= error=未知要素式模板"));
}

// Runs each answer through the same input and compares either the start of the error or the
// finished form. The failures are an HTTP error with an empty body, an answer broken off in the
// middle, and complete JSON with a wrong type. The two good answers carry their JSON inside other
// text.
TEST_F(ElementFill, ModelFailuresAndAnswers) {
    struct Case {
        FakeAnswer answer;
        std::string error_start;  // empty: parsed
        std::size_t filled_rows_with_values = 0;
    };
    const std::string one_row =
        R"({"rows":[{"row_id":"plaintiff_natural","instances":[[{"key":"姓名","value":"张三"}]]}]})";
    std::vector<Case> cases;
    cases.push_back({FakeAnswer::raw(429, ""), "要素填充失败: LLM 返回错误状态 429:要素填充请求失败，服务未返回错误正文"});
    // Breaks off inside a string, which earns the hint that the output was cut short. The next
    // answer is complete but gives `confidence` as a string, and its message must not carry that
    // hint.
    cases.push_back({FakeAnswer::say({R"({"rows":[{"row_id":"plaintiff_natural","instances":[[{"key":"姓)"}),
                     "要素填充失败: LLM 输出不是有效 JSON:要素 JSON 解析失败（疑似模型输出过长被截断，请缩短案情或分次生成）: "});
    cases.push_back({FakeAnswer::say({R"({"rows":[{"row_id":"claim_1","instances":[[{"key":"内容","value":"1","confidence":"0.9"}]]}]})"}),
                     "要素填充失败: LLM 输出不是有效 JSON:要素 JSON 解析失败: "});
    // A thinking block and a code fence around the JSON have to be stripped; the answer after this
    // one has plain sentences on both sides instead.
    cases.push_back({FakeAnswer::say({"<think>想一想</think>\n```json\n{\"rows\":[]}\n```"}), "", 0});
    cases.push_back({FakeAnswer::say({"好的，结果如下：" + one_row + "以上。"}), "", 1});
    for (auto& c : cases) {
        // The stages are compared exactly, so events of the previous answer must go. `lines` is
        // kept, and the check at the end of the test relies on it.
        events.clear();
        fake.script(c.answer);
        auto out = run_element_fill(services(), In().free(chars(20)), "complaint_private_lending");
        if (!c.error_start.empty()) {
            ASSERT_FALSE(out);
            EXPECT_TRUE(out.error().starts_with(c.error_start)) << out.error();
            EXPECT_EQ(stages(), (std::vector<std::string>{"reading", "extracting"})) << "no finishing event";
            continue;
        }
        ASSERT_TRUE(out) << out.error();
        // The form has 38 rows whether the model returned none or one, because the rows come from
        // the template.
        EXPECT_EQ(out->rows.size(), 38u);
        // Row 0 is the one `one_row` fills. It has one instance when the model answered it and
        // none otherwise.
        EXPECT_EQ(out->rows[0].instances.size(), c.filled_rows_with_values);
        if (c.filled_rows_with_values) {
            // A key without evidence and confidence reads as empty and 0.
            EXPECT_EQ(out->rows[0].instances[0][0].value, "张三");
            EXPECT_EQ(out->rows[0].instances[0][0].evidence, "");
            EXPECT_EQ(out->rows[0].instances[0][0].confidence, 0.0);
        }
    }
    // The raw answer is kept whole in a parse error.
    fake.script(FakeAnswer::say({R"({"rows":[{"row_id":"claim_1","instances":[[{"confidence":"0.9"}]]}]})"}));
    auto bad = run_element_fill(services(), In().free(chars(20)), "complaint_private_lending");
    EXPECT_TRUE(bad.error().ends_with(R"(raw = {"rows":[{"row_id":"claim_1","instances":[[{"confidence":"0.9"}]]}]})")) << bad.error();
    // This line was logged by the first answer in the table, the 429.
    EXPECT_TRUE(logged("stage=fill_elements template_id=complaint_private_lending ext= chars=20 error=LLM 返回错误状态 429"));
}

TEST_F(ElementFill, TheCommandsAnswer) {
    commands::CommandTable table;
    register_pleadings_fill_commands(table);
    commands::ManagedState state;
    // `generate_element_filled` finds its services in the managed state, so they must be
    // registered before the call.
    state.manage(std::make_shared<ElementFillServices>(services()));
    auto call = [&](std::string name, Json args) {
        return commands::call_command(table, state, commands::CommandRequest{std::move(name), commands::CommandPayload::json(std::move(args)), {}});
    };
    auto schema = call("get_element_schema", {{"templateId", "complaint_private_lending"}});
    ASSERT_TRUE(schema.ok());
    EXPECT_EQ((*schema.json())["sections"].size(), 5u);
    std::vector<std::string> keys;
    for (auto it = schema.json()->begin(); it != schema.json()->end(); ++it) keys.push_back(it.key());
    // The keys must come in this order, which is not alphabetical: `category` would then be first.
    EXPECT_EQ(keys, (std::vector<std::string>{"template_id", "name", "category", "sections"}));
    // An id in capitals and an empty id are both unknown. The message ends with the id as given,
    // so for the empty one nothing follows the colon and space.
    for (const char* id : {"COMPLAINT_PRIVATE_LENDING", ""}) {
        auto refused = call("get_element_schema", {{"templateId", id}});
        ASSERT_FALSE(refused.ok());
        EXPECT_EQ(refused.error()->text(), std::string("未知要素式模板: ") + id);
    }
    fake.script(FakeAnswer::say({answer_json("[]")}));
    // The free text has spaces around it and `case_id` is null. A null member has to count as
    // absent and not as a wrong type.
    auto filled = call("generate_element_filled",
                       {{"templateId", "complaint_private_lending"}, {"input", {{"free_text", "  " + chars(12) + " "}, {"case_id", nullptr}}}});
    ASSERT_TRUE(filled.ok()) << filled.body();
    EXPECT_EQ((*filled.json())["template_id"], "complaint_private_lending");
    EXPECT_EQ((*filled.json())["missing_required"], Json::array());
}

// Covers a path nobody granted, a granted one, and the same path again after its grant was spent.
// Each refusal is checked by its message and by the state of the disk.
TEST_F(ElementFill, TheWordExportWritesOnlyWhereTheSaveDialogAnswered) {
    commands::CommandTable table;
    register_pleadings_fill_commands(table);
    // Left empty on purpose: the export takes its form from the arguments and needs no services.
    commands::ManagedState state;
    auto call = [&](const std::filesystem::path& out) {
        auto schema = *pleadings::find_element_template_schema("complaint_private_lending");
        // Sends a form built from no rows, passed through the same JSON form that the command
        // reads back.
        Json args{{"templateId", "complaint_private_lending"},
                  {"filled", pleadings::filled_document_json(pleadings::build_filled_document(schema, {}))},
                  {"outPath", out.string()}};
        return commands::call_command(table, state, commands::CommandRequest{"export_element_filled", commands::CommandPayload::json(std::move(args)), {}});
    };
    testing::TempDir dir;
    const std::filesystem::path notes = dir / "notes.txt";
    testing::write_file(notes, "案情笔记");
    const auto refused = [](const std::filesystem::path& p) {
        return "「" + p.string() + "」不是在保存对话框里选定的位置，未写入";
    };
    // An existing file, a new file in the same folder and a bare relative name. All three are
    // refused alike, so neither an existing file nor a `.docx` ending stands in for a grant.
    for (const std::filesystem::path& p : {notes, dir / "起诉状.docx", std::filesystem::path("起诉状.docx")}) {
        auto answer = call(p);
        ASSERT_FALSE(answer.ok()) << p;
        EXPECT_EQ(answer.error()->text(), refused(p));
    }
    // The refusal must come before the file is opened for writing, or the notes would be emptied.
    EXPECT_EQ(core::read_file(notes).value_or(""), "案情笔记");
    EXPECT_FALSE(std::filesystem::exists(dir / "起诉状.docx"));
    EXPECT_FALSE(std::filesystem::exists("起诉状.docx"));
    // Granted: written once, then the grant is used up.
    const std::filesystem::path chosen = dir / "起诉状.docx";
    commands::path_grants().grant_save(chosen);
    ASSERT_TRUE(call(chosen).ok());
    // A `.docx` file is a ZIP archive, and these start with the letters PK.
    EXPECT_TRUE(core::read_file(chosen).value_or("").starts_with("PK"));
    // The marker replaces the exported file, so that a second write would show. The call is
    // refused with the same path that worked a moment ago, and the marker is still there.
    testing::write_file(chosen, "kept");
    EXPECT_EQ(call(chosen).error()->text(), refused(chosen));
    EXPECT_EQ(core::read_file(chosen).value_or(""), "kept");
}

}  // namespace
}  // namespace qm::pleadings_fill
