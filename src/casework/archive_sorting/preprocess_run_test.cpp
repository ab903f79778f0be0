/*
 * Runs run_archive_preprocess from start to finish against a fake model service and checks what
 * comes out: the job's snapshot, its notes and the requests that were sent. A test registers
 * sources with add_source, sets the fake's responder, stores a key if the model should take part,
 * and passes the ports to the run. The fixtures build on each other: the first keeps texts in
 * memory, the next adds a folder so that a later run can find what an earlier one saved, and the
 * last adds chat screenshots and the replies that group them. Requests and events pile up during a
 * test, so tests with several runs compare against a count taken just before each one.
 */
#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "casework/archive_sorting/archive_sorting.h"
#include "fs_test_support.h"
#include "models/llm_gateway/gateway_test_support.h"
#include "models/promptvault/promptvault.h"

namespace qm::archive_sorting {
namespace {

namespace fs = std::filesystem;
using archive::PreprocessStage;
using core::Json;
using qm::testing::FakeAnswer;

// The status appears in the text for 502 and 504; 501 and a missing status both give the plain
// sentence without a number. The other kinds each have one fixed sentence.
TEST(ModelErrorText, EachKindOfFailure) {
    using llm_gateway::LlmErrorKind;
    struct Case {
        LlmErrorKind kind;
        std::optional<std::uint16_t> status;
        std::string text;
    };
    const std::vector<Case> cases = {
        {LlmErrorKind::Auth, 401, "鉴权没有通过"},
        {LlmErrorKind::RateLimit, 429, "请求被限流"},
        {LlmErrorKind::Timeout, std::nullopt, "请求超时"},
        {LlmErrorKind::ProviderSchema, 400, "模型服务拒绝了这次请求"},
        {LlmErrorKind::ProviderUnavailable, 502, "模型服务暂时不可用（HTTP 502）"},
        {LlmErrorKind::ProviderUnavailable, 504, "模型服务暂时不可用（HTTP 504）"},
        {LlmErrorKind::ProviderUnavailable, 501, "模型服务暂时不可用"},
        {LlmErrorKind::ProviderUnavailable, std::nullopt, "模型服务暂时不可用"},
        {LlmErrorKind::Network, std::nullopt, "网络没有连通"},
        {LlmErrorKind::ResponseFormat, std::nullopt, "模型服务没有按约定返回"},
    };
    for (const Case& c : cases) {
        // The error's own message is "x" in each case. The comparison is for the full text, so a
        // message that leaked into the user's sentence would fail the test.
        llm_gateway::LlmGatewayError e{"x", c.status, c.kind};
        EXPECT_EQ(model_error_text(e), c.text) << c.text;
    }
}

// The paths a batch prompt sends, in order.
std::vector<std::string> sent_paths(const Json& body) {
    const std::string prompt = body["messages"][0]["content"];
    std::vector<std::string> out;
    // Captures what stands between "relPath=" and the full-width bracket after it, so a heading
    // with "relPath=说明.docx（" gives "说明.docx". The JSON sample in the prompt writes "relPath" with
    // quotes and no equals sign, so it does not match. Many responders below recognise a batch by
    // this list.
    static const std::regex source(R"(relPath=([^（\n]+)（)");
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), source); it != std::sregex_iterator(); ++it) {
        out.push_back((*it)[1]);
    }
    return out;
}

// Tells a screenshot grouping request by a fixed phrase in its prompt. The phrase ties the tests
// to the prompt's wording: if that changes, the responders take a grouping request for a
// suggestion batch and give it the wrong kind of reply.
bool is_grouping_request(const Json& body) {
    return body["messages"][0]["content"].get<std::string>().find("属于同一段聊天/会话") != std::string::npos;
}

// Builds a valid reply with one item per path. The items carry no start or end, so each suggestion
// is for the whole file, and the reason "关联材料" differs from the local rules' sentence, which lets
// local_only tell the two apart.
std::string whole_file_reply(const std::vector<std::string>& paths) {
    Json items = Json::array();
    for (const std::string& p : paths) {
        items.push_back({{"relPath", p}, {"code", "lt_10"}, {"confidence", 0.8}, {"reason", "关联材料"},
                         {"sourceRole", "unknown"}});
    }
    return Json{{"items", items}, {"note", ""}}.dump();
}

// The port closures capture this and look at the members when they are called, so the fixture has
// to outlive every run. Tests that start a thread join it before they end for the same reason.
class PreprocessRun : public llm_gateway::testing::GatewayTest {
protected:
    // One text per material, read through the port; "缺稿" reads fail.
    std::map<std::string, SourceText> texts;
    // Guards events. The sink is called by whichever thread runs the job, and the cancel tests run
    // it on a thread of their own.
    std::mutex mu;
    // Payloads of all runs in one test, in the order they arrived. Nothing clears the list between
    // runs.
    std::vector<Json> events;
    std::uint64_t context_window = 0;  // 0: the default window

    // Stores the text and returns the matching source, whose key is the path, a bar and the hash,
    // as in "说明.docx|aaa...". Adding the same path again replaces the earlier text. The last
    // member says that a recognised text exists; with false there, the run skips the source.
    RunSource add_source(std::string path, SourceText text) {
        // The hash is a constant and not computed from the text. Tests can therefore state a
        // matching hash (64 times 'A') or a different one (64 times 'b') directly, and can change
        // a text while its hash stays the same.
        text.content_sha256 = std::string(64, 'a');
        texts[path] = text;
        return {path, path + "|" + text.content_sha256, true};
    }

    // Gives a run its outside world: texts, settings, service addresses, call behaviour and the
    // event sink. Ports that are not set here, such as data_space and check_sources, are set by
    // the tests that need them.
    PreprocessRunPorts ports() {
        PreprocessRunPorts p;
        // Looks the path up at reading time, so a change to texts after the input was built is
        // seen by the next run. A path that was never added gives an error, which is how a failed
        // read is produced.
        p.read_text = [this](const RunSource& s) -> std::expected<SourceText, std::string> {
            const auto it = texts.find(s.rel_path);
            if (it == texts.end()) return std::unexpected(std::string("没有"));
            return it->second;
        };
        p.settings = [this]() -> std::expected<settings::Settings, std::string> { return deepseek_settings(); };
        p.bases = fake_bases();
        p.call = no_sleep();
        // The window is copied into the closure, so changing context_window affects only ports
        // made afterwards. With 0 the port stays unset and the run falls back to its default.
        if (context_window > 0) p.context_window = [w = context_window](const settings::Settings&) { return w; };
        p.sink = [this](std::string_view, Json payload) {
            std::lock_guard g(mu);
            events.push_back(std::move(payload));
        };
        return p;
    }

    // The message texts of the events seen so far, in order. Events without a message are left
    // out, so the first and last entries are the first and last messages and not necessarily the
    // first and last events.
    std::vector<std::string> messages() {
        std::lock_guard g(mu);
        std::vector<std::string> out;
        for (const Json& e : events)
            if (e.contains("message")) out.push_back(e["message"]);
        return out;
    }

    // Twenty small documents: three batches of 8, 8 and 4.
    PreprocessRunInput twenty_documents() {
        // The batches start at 材料00.docx, 材料08.docx and 材料16.docx. Tests use these first names to
        // choose which batch fails, and indexes such as 7, 8 and 19 to look at files on either
        // side of a batch border.
        PreprocessRunInput in;
        for (int i = 0; i < 20; ++i) {
            in.sources.push_back(add_source(fmt::format("材料{:02}.docx", i), {.text = fmt::format("第{}份材料正文\n", i)}));
        }
        return in;
    }
};

// A file the model left without suggestions carries the local rules' one.
bool local_only(const Json& file) {
    // True when the one span's reason ends with the sentence of the local rules. The size is
    // tested first, so spans[0] is not touched on an empty list; a file with no spans at all
    // therefore gives false, the same as a file the model answered.
    return file["spans"].size() == 1 && file["spans"][0]["reason"].get<std::string>().ends_with("这是本地类别，不是技能判断。");
}

// Looks for a part of a note, not the whole of it. A test can then check the start of a message
// and leave out a long list of file names at its end.
bool has_note(const archive::PreprocessProgress& p, std::string_view text) {
    for (const std::string& n : p.notes)
        if (n.find(text) != std::string::npos) return true;
    return false;
}

TEST_F(PreprocessRun, APagedPdfAPictureAndADocumentEndDoneWithTheirSpans) {
    store_model_key("deepseek", "sk-1");
    PreprocessRunInput in;
    std::vector<std::string> pages;
    // Pages 2 to 10 each contain their own number, so the excerpt checked below shows which pages
    // it was taken from.
    for (int p = 1; p <= 10; ++p) pages.push_back(p == 1 ? "# 起诉状\n原告甲\n" : fmt::format("证据第{}页\n", p));
    in.sources.push_back(add_source("证据\\证据.pdf", {.text = "全文", .pages = pages, .physical_pages = 10, .pdf = true}));
    in.sources.push_back(add_source("照片.jpg", {.text = "转账截图"}));
    in.sources.push_back(add_source("说明.docx", {.text = "情况说明"}));
    in.expected_hashes["照片.jpg"] = std::string(64, 'A');  // case does not matter
    fake.respond_with([](const nlohmann::json& body) {
        // The picture is also put to the screenshot grouping, which finds no conversation.
        if (is_grouping_request(body)) return FakeAnswer::say({R"({"groups":[]})"});
        // The PDF gets two ranges, 2 to 3 and 6 to 10. The quote of the first is text from page 1,
        // outside its range, which shows that the excerpt is built from the pages and not copied
        // from the reply. The picture and the document get items without pages, as they are sorted
        // as whole files.
        Json items = Json::array({
            {{"relPath", "证据\\证据.pdf"}, {"code", "lt_7"}, {"confidence", 0.9}, {"reason", "起诉状"},
             {"sourceRole", "our"}, {"start", 2}, {"end", 3}, {"quote", "原告甲"}},
            {{"relPath", "证据\\证据.pdf"}, {"code", "lt_10"}, {"confidence", 0.7}, {"reason", "证据"},
             {"sourceRole", "our"}, {"start", 6}, {"end", 10}, {"quote", "证据第6页"}},
            {{"relPath", "照片.jpg"}, {"code", "lt_5"}, {"confidence", 0.6}, {"reason", "收费"}, {"sourceRole", "our"}},
            {{"relPath", "说明.docx"}, {"code", "lt_10"}, {"confidence", 0.6}, {"reason", "说明"},
             {"sourceRole", "unknown"}},
        });
        return FakeAnswer::say({Json{{"items", items}, {"note", "已整理"}}.dump()});
    });
    archive::LivePreprocessJob job("ap_1", "c1", "r1", 3);
    run_archive_preprocess(job, in, ports());

    const auto snap = job.snapshot();
    EXPECT_EQ(snap.progress.stage, PreprocessStage::Done);
    EXPECT_EQ(snap.progress.read, 3u);
    // One window for each of the three sources: the ten short pages of the PDF fit into a single
    // one.
    EXPECT_EQ(snap.progress.windows_sent, 3u);
    EXPECT_EQ(snap.progress.completed_batches, snap.progress.planned_batches);
    EXPECT_TRUE(snap.progress.model_used);
    EXPECT_TRUE(has_note(snap.progress, "已整理"));
    EXPECT_TRUE(has_note(snap.progress, "本批有 2 份图片或文档，按整份分类，不要求页段"));
    ASSERT_EQ(snap.suggestions.size(), 3u);
    EXPECT_EQ(snap.suggestions[0]["relPath"], "证据\\证据.pdf");
    EXPECT_EQ(snap.suggestions[0]["sourceKey"], "证据\\证据.pdf|" + std::string(64, 'a'));
    EXPECT_EQ(snap.suggestions[0]["container"], "pdf");
    EXPECT_EQ(snap.suggestions[0]["physicalPages"], 10);
    EXPECT_EQ(snap.suggestions[0]["pagesTrusted"], true);
    EXPECT_EQ(snap.suggestions[1]["container"], "image");
    EXPECT_EQ(snap.suggestions[2]["container"], "document");
    ASSERT_EQ(snap.suggestions[0]["spans"].size(), 2u);
    const Json& span = snap.suggestions[0]["spans"][0];
    EXPECT_EQ(span["start"], 2);
    EXPECT_EQ(span["end"], 3);
    EXPECT_EQ(span["excerpt"], "证据第2页 证据第3页") << "the real text of the pages, not the model's quote";
    EXPECT_EQ(span["confirmed"], true);
    EXPECT_EQ(snap.suggestions[0]["spans"][1]["end"], 10);
    // What the two ranges leave of ten pages: page 1 before the first, and pages 4 and 5 between 3
    // and 6. Nothing follows, because the second range ends at page 10.
    EXPECT_EQ(snap.suggestions[0]["uncoveredPages"], Json::parse(R"([{"start":1,"end":1},{"start":4,"end":5}])"));
    // A fee voucher whose text names no payee is held back for review.
    const Json& fee = snap.suggestions[1]["spans"][0];
    EXPECT_EQ(fee["code"], "unclassified");
    EXPECT_TRUE(fee["withheldReason"].get<std::string>().starts_with("待核验收费：")) << fee.dump();
    EXPECT_EQ(fee["confirmed"], false);
    EXPECT_EQ(snap.suggestions[2]["spans"][0]["confirmed"], true) << "a whole document read whole";

    const std::vector<std::string> msgs = messages();
    ASSERT_FALSE(msgs.empty());
    EXPECT_EQ(msgs.front(), "正在核对已有识别稿");
    EXPECT_EQ(msgs.back(), "整理建议已生成，等待人工确认");

    const auto requests = fake.requests();
    // The order is fixed: suggestions are asked for first and the screenshots are grouped
    // afterwards, so requests[0] and requests[1] can be checked by position. Each kind of request
    // has its own token limit, 2400 and 2000.
    ASSERT_EQ(requests.size(), 2u) << "one suggestion batch, then one screenshot batch";
    EXPECT_TRUE(is_grouping_request(requests[1].body));
    EXPECT_EQ(requests[1].body["max_tokens"], 2000);
    const auto& body = requests[0].body;
    EXPECT_EQ(body["max_tokens"], 2400);
    EXPECT_EQ(body["temperature"], 0);
    EXPECT_EQ(body["response_format"]["type"], "json_object");
    EXPECT_EQ(body["thinking"]["type"], "disabled");
    EXPECT_EQ(sent_paths(body), (std::vector<std::string>{"证据\\证据.pdf", "照片.jpg", "说明.docx"}));
}

TEST_F(PreprocessRun, TheBatchPromptNamesTheCaseAndLeavesNoPlaceholder) {
    store_model_key("deepseek", "sk-1");
    // The catalogue's codes in their own order, joined with "；". The prompt must contain this
    // string in one piece, so a missing, added or moved code fails the test.
    std::string codes;
    for (const auto& item : archive::archive_volume_catalog(archive::ArchiveKind::criminal))
        codes += (codes.empty() ? "" : "；") + item.code;
    struct Case {
        std::string stance, case_kind;
        std::vector<std::string> firms;
        std::vector<std::string> lines;
    };
    // The first case shows the fallbacks: without a case kind the prompt uses the archive kind's
    // name, and missing values read "未确认" in the list and "-" in the context. In the second, the
    // stance is trimmed in the list but keeps its blanks in the context, and the firms are joined
    // with "、" in one place and "/" in the other.
    const std::vector<Case> cases = {
        {"", "", {}, {"- 案件类别：刑事\n", "- 我方：未确认\n", "- 已确认的律所：未确认\n", "- 本次整理：plan=r1；context=criminal:-:-；model="}},
        {" 辩护人 ", "刑事案件（一审）", {"甲律所", "乙律所"},
         {"- 案件类别：刑事案件（一审）\n", "- 我方：辩护人\n", "- 已确认的律所：甲律所、乙律所\n",
          "- 本次整理：plan=r1；context=criminal: 辩护人 :甲律所/乙律所；model="}},
    };
    for (const Case& c : cases) {
        fake.respond_with([](const nlohmann::json& body) { return FakeAnswer::say({whole_file_reply(sent_paths(body))}); });
        PreprocessRunInput in;
        in.kind = archive::ArchiveKind::criminal;
        in.revision_key = "r1";
        in.stance = c.stance;
        in.case_kind = c.case_kind;
        in.firms = c.firms;
        in.sources.push_back(add_source("说明.docx", {.text = "情况说明"}));
        const std::size_t before = fake.requests().size();
        archive::LivePreprocessJob job("ap_prompt", "c1", "r1", 1);
        run_archive_preprocess(job, in, ports());
        ASSERT_EQ(fake.requests().size(), before + 1);
        const std::string prompt = fake.requests().back().body["messages"][0]["content"];
        for (const std::string& line : c.lines) EXPECT_NE(prompt.find(line), std::string::npos) << line;
        EXPECT_NE(prompt.find(codes), std::string::npos);
        EXPECT_NE(prompt.find(std::string(promptvault::prompt_by_id("archive/kelan_split_adapt")).substr(0, 30)),
                  std::string::npos);
        EXPECT_NE(prompt.find("### 来源 1. relPath=说明.docx"), std::string::npos);
        // Matches a name of lower-case letters and underscores in braces, such as {stance}. The
        // JSON sample that the prompt has to contain is not caught, because a quotation mark
        // follows its opening brace.
        EXPECT_FALSE(std::regex_search(prompt, std::regex(R"(\{[a-z_]+\})"))) << "an unfilled placeholder";
        EXPECT_NE(prompt.find(R"({"items":[{"relPath")"), std::string::npos) << "doubled braces stand for one";
    }
}

// The data space is resolved before the first source is read and before the model is asked. An
// error there ends the job with that one note, with no reads and no requests, although a key and a
// working responder are in place.
TEST_F(PreprocessRun, ADataSpaceThatCannotBeResolvedFailsTheJobBeforeAnythingIsRead) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json& body) { return FakeAnswer::say({whole_file_reply(sent_paths(body))}); });
    PreprocessRunPorts p = ports();
    std::size_t reads = 0;
    // The original port is copied before it is replaced. The counting wrapper calls this copy;
    // calling p.read_text from inside the wrapper would call the wrapper again without end.
    const auto read = p.read_text;
    p.read_text = [&](const RunSource& s) {
        ++reads;
        return read(s);
    };
    p.data_space = []() -> std::expected<std::string, std::string> { return std::unexpected(std::string("数据库已锁定")); };
    archive::LivePreprocessJob job("ap_space", "c1", "r1", 20);
    run_archive_preprocess(job, twenty_documents(), p);
    const auto snap = job.snapshot();
    EXPECT_EQ(snap.progress.stage, PreprocessStage::Failed);
    EXPECT_EQ(snap.progress.notes, std::vector<std::string>{"读取数据空间失败：数据库已锁定"});
    EXPECT_EQ(reads, 0u);
    EXPECT_TRUE(fake.requests().empty());

    // A space that resolves: the run reads on.
    p.data_space = []() -> std::expected<std::string, std::string> { return std::string("space-1"); };
    // The same ports are used with only the data space changed. The first run read nothing, so the
    // total of 20 belongs to this run alone, one read for each document.
    archive::LivePreprocessJob again("ap_space_ok", "c1", "r1", 20);
    run_archive_preprocess(again, twenty_documents(), p);
    EXPECT_EQ(again.snapshot().progress.stage, PreprocessStage::Done);
    EXPECT_EQ(reads, 20u);
}

TEST_F(PreprocessRun, AFailedBatchNamesOnlyTheFilesNoEarlierBatchAnswered) {
    store_model_key("deepseek", "sk-1");
    // Seven documents and the first window of a two-window PDF fill the first
    // batch; its second window and one more document make the second.
    PreprocessRunInput in;
    for (int i = 0; i < 7; ++i) {
        in.sources.push_back(add_source(fmt::format("材料{:02}.docx", i), {.text = fmt::format("第{}份材料正文\n", i)}));
    }
    const auto repeat = [](std::string_view c, int n) {
        std::string out;
        for (int i = 0; i < n; ++i) out += c;
        return out;
    };
    // One page holds 20,000 characters, and the two together do not fit into one window, so the
    // PDF is split at the page border. With eight windows to a batch, seven documents and page 1
    // make the first, and page 2 and 尾.docx the second.
    const std::vector<std::string> pages = {repeat("甲", 20'000), repeat("乙", 20'000)};
    in.sources.push_back(add_source("卷宗.pdf", {.text = pages[0] + "\n" + pages[1], .pages = pages,
                                                 .physical_pages = 2, .pdf = true}));
    in.sources.push_back(add_source("尾.docx", {.text = "最后一份"}));
    // The reply is both broken JSON and marked as ended by length. The run has to report it as
    // truncated output, so the finish reason decides before the text is read as JSON.
    FakeAnswer cut = FakeAnswer::say({R"({"items":[)"});
    cut.finish_reason = "length";
    fake.respond_with([cut](const nlohmann::json& body) {
        const auto paths = sent_paths(body);
        // 尾.docx is sent in the second batch only, so its name picks out that batch. The PDF's
        // name could not, since both batches carry a window of it.
        if (std::find(paths.begin(), paths.end(), "尾.docx") != paths.end()) return cut;
        Json items = Json::array();
        for (const std::string& p : paths) {
            Json item{{"relPath", p}, {"code", "lt_10"}, {"confidence", 0.8}, {"reason", "关联材料"},
                      {"sourceRole", "unknown"}};
            // The PDF needs a page range, and the first batch holds only its first page. The range
            // 1 to 1 is therefore the whole of what this batch may answer for.
            if (p == "卷宗.pdf") item.update({{"start", 1}, {"end", 1}});
            items.push_back(item);
        }
        return FakeAnswer::say({Json{{"items", items}, {"note", ""}}.dump()});
    });
    archive::LivePreprocessJob job("ap_straddle", "c1", "r1", in.sources.size());
    run_archive_preprocess(job, in, ports());
    const auto snap = job.snapshot();
    ASSERT_EQ(snap.progress.planned_batches, 2u);
    EXPECT_EQ(snap.progress.completed_batches, 1u);
    EXPECT_EQ(snap.progress.stage, PreprocessStage::Partial);
    // 卷宗.pdf has its first page sorted: it is left open in part, not failed.
    EXPECT_TRUE(has_note(snap.progress, "第2/2批失败：模型输出被截断。失败范围：尾.docx。已保留此前成功批次。"))
        << ::testing::PrintToString(snap.progress.notes);
}

TEST_F(PreprocessRun, AFaultyBatchFailsAloneAndTheLaterOnesAreStillSent) {
    store_model_key("deepseek", "sk-1");
    FakeAnswer cut = FakeAnswer::say({R"({"items":[)"});
    cut.finish_reason = "length";
    // `requests`: what the gateway sends for the three batches. A 502 is a
    // passing fault of the service: the gateway asks three times, waiting
    // 0.5 s and 1 s between, before the batch fails; a reply that came back
    // is never asked again.
    struct Case {
        std::string name;
        std::function<FakeAnswer(const std::vector<std::string>&)> second;
        std::string note;
        std::size_t requests;
        std::vector<std::chrono::milliseconds> waits;
    };
    using std::chrono::milliseconds;
    // In each case the second batch fails and the first and third succeed. A reply that arrived
    // but cannot be used costs 3 requests, one per batch. A 502 costs 5: one for the first batch,
    // three tries for the second and one for the third.
    const std::vector<Case> cases = {
        {"502", [](const auto&) { return FakeAnswer::error(502, "bad_gateway"); },
         "第2/3批失败：模型服务暂时不可用（HTTP 502）。失败范围：材料08.docx、", 5, {milliseconds(500), milliseconds(1000)}},
        {"length", [cut](const auto&) { return cut; }, "第2/3批失败：模型输出被截断。", 3, {}},
        {"unsent source", [](const auto&) { return FakeAnswer::say({whole_file_reply({"材料00.docx"})}); },
         "第2/3批失败：模型给出了本批没有发送的来源、页或候选。", 3, {}},
        {"contract",
         [](const auto& paths) {
             // The reply is otherwise correct, and only one of its eight items has a confidence
             // above 1. That one item makes the whole batch fail; the other seven are not kept.
             Json reply = Json::parse(whole_file_reply(paths));
             reply["items"][0]["confidence"] = 1.5;
             return FakeAnswer::say({reply.dump()});
         },
         "第2/3批失败：模型给出的置信度越界。", 3, {}},
    };
    for (const Case& c : cases) {
        const std::size_t requests_before = fake.requests().size();
        // The recorded waits build up over all cases like the requests do, so the comparison at
        // the end takes only the part added after this point.
        const std::size_t waits_before = waits.size();
        fake.respond_with([&c](const nlohmann::json& body) {
            const auto paths = sent_paths(body);
            // The second batch starts at 材料08.docx. Batches are recognised by content and not by
            // counting requests, because the repeated tries after a 502 would shift such a count.
            if (!paths.empty() && paths.front() == "材料08.docx") return c.second(paths);
            return FakeAnswer::say({whole_file_reply(paths)});
        });
        archive::LivePreprocessJob job("ap_" + c.name, "c1", "r1", 20);
        run_archive_preprocess(job, twenty_documents(), ports());
        const auto snap = job.snapshot();
        EXPECT_EQ(snap.progress.stage, PreprocessStage::Partial) << c.name;
        EXPECT_EQ(snap.progress.planned_batches, 3u) << c.name;
        EXPECT_EQ(snap.progress.completed_batches, 2u) << c.name;
        EXPECT_EQ(snap.progress.failed_batches, 1u) << c.name;
        EXPECT_TRUE(has_note(snap.progress, c.note)) << c.name;
        // The eight files are 材料08 to 材料15, the whole second batch. They still appear among the 20
        // suggestions, but with the local category, as the checks on indexes 7 and 8 show at the
        // border.
        EXPECT_TRUE(has_note(snap.progress, "本次只整理了部分材料：8 份未成功，重试时可只补这些范围。")) << c.name;
        ASSERT_EQ(snap.suggestions.size(), 20u);
        EXPECT_EQ(snap.suggestions[19]["spans"].size(), 1u) << c.name << ": the third batch was sent";
        EXPECT_TRUE(local_only(snap.suggestions[8])) << c.name;
        EXPECT_FALSE(local_only(snap.suggestions[7])) << c.name;
        EXPECT_EQ(fake.requests().size() - requests_before, c.requests) << c.name;
        EXPECT_EQ(std::vector<milliseconds>(waits.begin() + static_cast<std::ptrdiff_t>(waits_before), waits.end()),
                  c.waits)
            << c.name;
    }
}

TEST_F(PreprocessRun, WithoutAUsableModelTheRunEndsWithItsReason) {
    // Without a model no batch is planned, so nothing is left unfinished;
    // batches that were sent and failed leave the run partial.
    struct Case {
        std::string name;
        bool key;
        std::string note;
        PreprocessStage stage;
        std::uint64_t planned;
    };
    // The case without a key has to come first: a stored key stays for the rest of the test, so in
    // the other order both cases would have a model.
    const std::vector<Case> cases = {
        {"no model", false, "模型没有参与整理：当前模型未配置或未激活。下面只给按本地规则和已核验正文生成的类别建议。",
         PreprocessStage::Done, 0},
        {"every batch fails", true, "模型已配置，但这次整理请求没有成功：模型批次没有成功。下面只给本地类别建议。",
         PreprocessStage::Partial, 3},
    };
    for (const Case& c : cases) {
        if (c.key) store_model_key("deepseek", "sk-1");
        // A refused key is not tried again, unlike a 502: three batches give exactly three
        // requests. Without a key the responder is not reached at all.
        fake.respond_with([](const nlohmann::json&) { return FakeAnswer::error(401, "invalid_api_key"); });
        const std::size_t before = fake.requests().size();
        archive::LivePreprocessJob job("ap_" + c.name, "c1", "r1", 20);
        run_archive_preprocess(job, twenty_documents(), ports());
        const auto snap = job.snapshot();
        EXPECT_EQ(snap.progress.stage, c.stage) << c.name;
        EXPECT_EQ(snap.progress.planned_batches, c.planned) << c.name;
        // The planned number serves for the failed one as well: 0 of 0 without a model, and 3 of 3
        // when every batch is refused.
        EXPECT_EQ(snap.progress.failed_batches, c.planned) << c.name;
        EXPECT_FALSE(snap.progress.model_used) << c.name;
        EXPECT_TRUE(has_note(snap.progress, c.note)) << c.name;
        EXPECT_EQ(fake.requests().size() - before, c.key ? 3u : 0u) << c.name;
        ASSERT_EQ(snap.suggestions.size(), 20u) << c.name;
        EXPECT_EQ(snap.suggestions[0]["relPath"], "材料00.docx") << c.name;
        EXPECT_TRUE(local_only(snap.suggestions[0])) << c.name;
        EXPECT_EQ(snap.suggestions[0]["spans"][0]["sourceRole"], "unknown") << c.name;
    }
}

// The local rules decide a fee category by the voucher's own text, as the
// archive preview does: a receipt of the fee is a fee voucher, a file named
// like an invoice whose text says otherwise is not.
TEST_F(PreprocessRun, TheLocalCategoryOfAFeeVoucherFollowsItsOwnText) {
    // No key is stored, so the categories come from the local rules alone and no responder is
    // needed.
    PreprocessRunInput in;
    in.firms = {"某某律师事务所"};
    in.sources.push_back(add_source("收据.docx", {.text = "收据\n用途：律师费\n"}));
    in.sources.push_back(add_source("律师费发票.docx", {.text = "请开具发票\n律师费\n"}));
    archive::LivePreprocessJob job("ap_fee", "c1", "r1", 20);
    run_archive_preprocess(job, in, ports());
    const auto snap = job.snapshot();
    ASSERT_EQ(snap.suggestions.size(), 2u);
    for (const Json& file : snap.suggestions) {
        ASSERT_EQ(file["spans"].size(), 1u) << file.dump();
        EXPECT_NE(file["spans"][0]["reason"].get<std::string>().find("这是本地类别，不是技能判断。"), std::string::npos);
    }
    const Json& receipt = snap.suggestions[0]["spans"][0];
    EXPECT_EQ(receipt["code"], "lt_5") << receipt.dump();
    EXPECT_TRUE(receipt["feeVerified"].get<bool>()) << receipt.dump();
    const Json& invoice = snap.suggestions[1]["spans"][0];
    EXPECT_EQ(invoice["code"], "unclassified") << invoice.dump();
    // With the local rules the warning stands at the start of the reason itself. For a model's
    // suggestion that is held back, the first run test finds it in withheldReason instead.
    EXPECT_TRUE(invoice["reason"].get<std::string>().starts_with("待核验收费：")) << invoice.dump();
}

// An empty but valid reply is a success and not a failure: the model counts as used and the run
// gets a note of its own for it. The files then keep their local category, just as they do after a
// failed batch.
TEST_F(PreprocessRun, AModelThatSuggestsNothingLeavesTheLocalCategories) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json&) { return FakeAnswer::say({R"({"items":[],"note":""})"}); });
    archive::LivePreprocessJob job("ap_empty", "c1", "r1", 20);
    run_archive_preprocess(job, twenty_documents(), ports());
    const auto snap = job.snapshot();
    EXPECT_TRUE(snap.progress.model_used);
    EXPECT_TRUE(has_note(snap.progress, "模型已参与整理，但没有给出有效建议。"));
    ASSERT_EQ(snap.suggestions.size(), 20u);
    for (const Json& file : snap.suggestions) EXPECT_TRUE(local_only(file)) << file.dump();
}

TEST_F(PreprocessRun, WithNothingSavedARestoreFailsAndARetrySendsEveryBatch) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json& body) { return FakeAnswer::say({whole_file_reply(sent_paths(body))}); });
    struct Case {
        bool restore, retry;
        PreprocessStage stage;
        std::string note;
        std::size_t requests;
    };
    // The second case sets both flags and ends like the first, so restoring takes precedence and
    // no request goes out. A retry alone falls back to a full run of three batches when there is
    // nothing to build on.
    const std::vector<Case> cases = {
        {true, false, PreprocessStage::Failed, "没有与本轮输入、模型和规则完全一致的已保存结果，无法只恢复。", 0},
        {true, true, PreprocessStage::Failed, "没有与本轮输入、模型和规则完全一致的已保存结果，无法只恢复。", 0},
        {false, true, PreprocessStage::Done, "没有找到与本轮输入一致的已保存结果，本次按完整整理执行。", 3},
    };
    for (const Case& c : cases) {
        PreprocessRunInput in = twenty_documents();
        in.restore_only = c.restore;
        in.retry_unfinished = c.retry;
        const std::size_t before = fake.requests().size();
        archive::LivePreprocessJob job("ap_road", "c1", "r1", 20);
        run_archive_preprocess(job, in, ports());
        const auto snap = job.snapshot();
        EXPECT_EQ(snap.progress.stage, c.stage) << c.note;
        EXPECT_TRUE(has_note(snap.progress, c.note)) << c.note;
        EXPECT_EQ(fake.requests().size() - before, c.requests) << c.note;
    }
}

TEST_F(PreprocessRun, SourcesThatCannotBeUsedAreSkippedWithTheirNotes) {
    PreprocessRunInput in;
    in.ambiguous = {"两份.pdf"};
    // The four ways to be left out: a path listed as ambiguous, a source marked as having no text,
    // a source whose read fails because nothing was added for it, and a text whose hash is not the
    // expected one.
    in.sources.push_back({"无稿.pdf", "", false});
    in.sources.push_back({"缺稿.docx", "", true});
    in.sources.push_back(add_source("换版.docx", {.text = "正文"}));
    in.expected_hashes["换版.docx"] = std::string(64, 'b');
    archive::LivePreprocessJob job("ap_skip", "c1", "r1", 3);
    run_archive_preprocess(job, in, ports());
    const auto snap = job.snapshot();
    EXPECT_EQ(snap.progress.stage, PreprocessStage::Done);
    EXPECT_TRUE(snap.suggestions.empty());
    // Four notes but three skipped: the ambiguous path is not in the list of sources and is not
    // counted. Its note comes first, and the others follow in source order.
    EXPECT_EQ(snap.progress.skipped, 3u);
    EXPECT_EQ(snap.progress.notes,
              (std::vector<std::string>{"两份.pdf：同一路径有多份识别稿，未采用",
                                        "无稿.pdf：没有可用的识别稿（本轮不补识别，可按原样人工整理）",
                                        "缺稿.docx：识别稿读取或原件校验失败（可稍后重试，不影响人工整理）",
                                        "换版.docx：原件在开始整理后已换版，本次未采用，请重新选择。"}));
    EXPECT_TRUE(fake.requests().empty());
}

TEST_F(PreprocessRun, TheWindowBudgetLeavesLaterPagesAndSourcesUnsent) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json& body) { return FakeAnswer::say({whole_file_reply(sent_paths(body))}); });
    PreprocessRunInput in;
    // Eleven sources of 24,000 characters use up the 240,000: the tenth is
    // the last read, the eleventh is left out.
    const std::string big(24'000, 'x');
    // The text is plain ASCII, so characters and bytes come to the same number. Ten sources make
    // 10 x 24,000 = 240,000, which is exactly the limit and still allowed; the eleventh has no
    // room left.
    for (int i = 0; i < 11; ++i) in.sources.push_back(add_source(fmt::format("大{:02}.docx", i), {.text = big}));
    archive::LivePreprocessJob job("ap_budget", "c1", "r1", 11);
    run_archive_preprocess(job, in, ports());
    const auto snap = job.snapshot();
    EXPECT_EQ(snap.progress.read, 10u);
    EXPECT_EQ(snap.progress.skipped, 1u);
    EXPECT_TRUE(has_note(snap.progress, "大10.docx：本次输入已达上限，可分批再跑"));
    // No batch failed here. Leaving a source unsent is enough to make the run partial, since part
    // of the material was not sorted by the model.
    EXPECT_EQ(snap.progress.stage, PreprocessStage::Partial);
}

TEST_F(PreprocessRun, TheLastSourceCheckDecidesWhetherTheResultIsPublished) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json& body) { return FakeAnswer::say({whole_file_reply(sent_paths(body))}); });
    using Kind = archive::SourceCheckOutcome::Kind;
    struct Case {
        archive::SourceCheckOutcome outcome;
        PreprocessStage stage;
        std::string note;  // empty: no withdrawal note
    };
    const std::string head = "来源或识别稿已经换版，本次整理结果不再发布，请重新整理：";
    // A check that could not be made is treated like a changed source: the result is withdrawn in
    // both cases, and the note differs only in the reason it gives. Only a confirmed current state
    // lets the suggestions through.
    const std::vector<Case> cases = {
        {{Kind::Current, ""}, PreprocessStage::Done, ""},
        {{Kind::Changed, "证据.docx：已不在本案库存里。"}, PreprocessStage::Failed, head + "证据.docx：已不在本案库存里。"},
        {{Kind::NotCheckable, "库存读不到"}, PreprocessStage::Failed, head + "暂时无法核对来源是否换版：库存读不到"},
    };
    for (const Case& c : cases) {
        PreprocessRunInput in;
        in.sources.push_back(add_source("证据.docx", {.text = "正文"}));
        PreprocessRunPorts p = ports();
        // The check receives the relative paths of the sources, not their keys with the hash. The
        // expectation sits inside the port because that is where the argument can be seen.
        p.check_sources = [&c](const std::vector<std::string>& paths) {
            EXPECT_EQ(paths, std::vector<std::string>{"证据.docx"});
            return c.outcome;
        };
        archive::LivePreprocessJob job("ap_stale", "c1", "r1", 1);
        run_archive_preprocess(job, in, p);
        const auto snap = job.snapshot();
        EXPECT_EQ(snap.progress.stage, c.stage) << c.note;
        EXPECT_EQ(snap.suggestions.empty(), c.stage == PreprocessStage::Failed) << c.note;
        EXPECT_EQ(has_note(snap.progress, head), !c.note.empty()) << c.note;
        if (!c.note.empty()) EXPECT_TRUE(has_note(snap.progress, c.note)) << c.note;
    }
}

TEST_F(PreprocessRun, ACancelWhileTheModelHoldsARequestSendsNothingMore) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json& body) {
        FakeAnswer a = FakeAnswer::say({whole_file_reply(sent_paths(body))});
        // The answer is held back for 20 seconds so that the cancel arrives while the first of
        // three requests is still open.
        a.delay_head = std::chrono::milliseconds(20'000);
        return a;
    });
    // The job is registered here and not created directly, because cancelling looks it up by case
    // and job id. The last lines show that the right job id under another case has no effect.
    auto job = archive::register_preprocess_job("c-cancel", "r1", 20);
    ASSERT_TRUE(job) << job.error().text();
    const PreprocessRunInput in = twenty_documents();
    const PreprocessRunPorts p = ports();
    std::thread run([&] { run_archive_preprocess(**job, in, p); });
    // The cancel must wait until the request has reached the service. An earlier cancel could stop
    // the run before anything was sent, and then neither the count of one request nor the note
    // about possible billing would be certain.
    ASSERT_TRUE(fake.wait_for_requests(1, std::chrono::seconds(30)));
    const auto first = archive::cancel_registered_job("c-cancel", (*job)->job_id());
    run.join();
    EXPECT_TRUE(first.cancelled);
    EXPECT_NE(first.note.find("可能仍会计费"), std::string::npos);
    EXPECT_EQ((*job)->stage(), PreprocessStage::Cancelled);
    EXPECT_EQ(fake.requests().size(), 1u);
    // A second cancel of the same job is refused with a note that names the state it already has,
    // so the caller can tell it from the cancel that took effect.
    const auto second = archive::cancel_registered_job("c-cancel", (*job)->job_id());
    EXPECT_FALSE(second.cancelled);
    EXPECT_EQ(second.note, "这个整理作业已经取消（cancelled），本次取消没有生效。");
    EXPECT_FALSE(archive::cancel_registered_job("c-other", (*job)->job_id()).cancelled);
}

// Forty small documents: five batches of 8, saved under the case "c1".
class PreprocessRunSaved : public PreprocessRun {
protected:
    // Belongs to the fixture, so the runs of one test share what was saved, while each test begins
    // with an empty folder.
    qm::testing::TempDir dir;

    PreprocessRunInput forty_documents(std::string case_id = "c1") {
        PreprocessRunInput in;
        for (int i = 0; i < 40; ++i) {
            in.sources.push_back(add_source(fmt::format("材料{:02}.docx", i), {.text = fmt::format("第{}份材料正文\n", i)}));
        }
        // Setting this folder is what gives a run a place for its saved results. The
        // twenty-document input leaves it unset.
        in.v5_dir = dir.path() / "v5";
        in.case_id = std::move(case_id);
        in.revision_key = "r1";
        in.stance = "原告";
        in.firms = {"甲律所"};
        return in;
    }
    // Answers every batch, except a cut reply for the batches whose first
    // source is named in `failing`.
    void answer_all_but(std::set<std::string> failing) {
        // The set is copied into the responder, which is still in use after this method has
        // returned. With forty documents the batches start at 00, 08, 16, 24 and 32, and only
        // these names have an effect in failing.
        fake.respond_with([failing](const nlohmann::json& body) {
            const auto paths = sent_paths(body);
            if (!paths.empty() && failing.contains(paths.front())) {
                FakeAnswer cut = FakeAnswer::say({R"({"items":[)"});
                cut.finish_reason = "length";
                return cut;
            }
            return FakeAnswer::say({whole_file_reply(paths)});
        });
    }
    struct Ran {
        archive::PreprocessSnapshot snap;
        std::size_t requests;
    };
    // Works on a copy of the input, so the two flags do not carry over to the next run. The number
    // of requests is the difference before and after, which keeps it right when a test runs
    // several times, and the ports are made anew to pick up the current context_window.
    Ran run(const PreprocessRunInput& in, bool restore = false, bool retry = false) {
        PreprocessRunInput input = in;
        input.restore_only = restore;
        input.retry_unfinished = retry;
        const std::size_t before = fake.requests().size();
        archive::LivePreprocessJob job("ap_saved", input.case_id, "r1", input.sources.size());
        run_archive_preprocess(job, input, ports());
        return {job.snapshot(), fake.requests().size() - before};
    }
};

// Counts the files that do not merely carry the local rules' suggestion. Counting spans would not
// do, because a file the model did not answer still has one span from those rules.
std::size_t files_with_spans(const Json& suggestions) {
    std::size_t n = 0;
    for (const Json& f : suggestions) n += local_only(f) ? 0 : 1;
    return n;
}

TEST_F(PreprocessRunSaved, SavedBatchesAreRestoredRetriedAndReused) {
    store_model_key("deepseek", "sk-1");
    const PreprocessRunInput in = forty_documents();

    // The fourth and fifth batches fail, which leaves three saved batches with 3 x 8 = 24 files.
    // The later steps build on this state, so their order matters.
    answer_all_but({"材料24.docx", "材料32.docx"});
    const Ran first = run(in);
    EXPECT_EQ(first.requests, 5u);
    EXPECT_EQ(first.snap.progress.stage, PreprocessStage::Partial);
    EXPECT_FALSE(first.snap.progress.from_cache);

    // Only what the checkpoint holds, without the model.
    const Ran restored = run(in, true);
    EXPECT_EQ(restored.requests, 0u);
    EXPECT_EQ(restored.snap.progress.stage, PreprocessStage::Partial);
    EXPECT_TRUE(restored.snap.progress.from_cache);
    EXPECT_EQ(restored.snap.progress.notes.back(), "已恢复上次保存的建议；还有 2 批未完成，需要时再点重试。");
    EXPECT_EQ(files_with_spans(restored.snap.suggestions), 24u);

    // The retry sends only the two batches that failed.
    answer_all_but({});
    const Ran retried = run(in, false, true);
    EXPECT_EQ(retried.requests, 2u);
    EXPECT_TRUE(has_note(retried.snap.progress, "将复用上次已成功的 3 批，只重试其余批次。"));
    EXPECT_EQ(retried.snap.progress.stage, PreprocessStage::Done);
    EXPECT_EQ(retried.snap.progress.completed_batches, 5u);
    EXPECT_EQ(files_with_spans(retried.snap.suggestions), 40u);
    const auto second_sent = sent_paths(fake.requests().back().body);
    // The last request of the retry starts at 材料32.docx. Together with the count of two, this fits
    // the fourth and fifth batches being sent in order.
    ASSERT_FALSE(second_sent.empty());
    EXPECT_EQ(second_sent.front(), "材料32.docx");

    // The same request once more comes from the cached result.
    const Ran cached = run(in);
    EXPECT_EQ(cached.requests, 0u);
    EXPECT_EQ(cached.snap.progress.stage, PreprocessStage::Done);
    EXPECT_TRUE(cached.snap.progress.from_cache);
    EXPECT_EQ(cached.snap.suggestions, retried.snap.suggestions);

    // A restore with every batch saved ends done.
    const Ran whole = run(in, true);
    EXPECT_EQ(whole.snap.progress.stage, PreprocessStage::Done);
    EXPECT_EQ(whole.snap.progress.notes.back(), "已恢复上次保存的建议；还有 0 批未完成，需要时再点重试。");

    // One changed text is another request: nothing saved fits it.
    PreprocessRunInput changed = in;
    // Only the text changes; the hash and the input stay as they were. The run still finds nothing
    // that fits, so the saved results are matched by the text actually read and not just by the
    // declared hash. The plain run afterwards sends all five batches, including the four whose
    // texts are the same.
    texts["材料05.docx"].text = "改过的正文\n";
    const Ran fresh = run(changed, true);
    EXPECT_EQ(fresh.requests, 0u);
    EXPECT_EQ(fresh.snap.progress.stage, PreprocessStage::Failed);
    EXPECT_TRUE(has_note(fresh.snap.progress, "没有与本轮输入、模型和规则完全一致的已保存结果，无法只恢复。"));
    EXPECT_EQ(run(changed).requests, 5u);
}

TEST_F(PreprocessRunSaved, ARestoreAnswersFromTheCheckpointWithoutAModel) {
    store_model_key("deepseek", "sk-1");
    const PreprocessRunInput in = forty_documents();
    answer_all_but({"材料32.docx"});
    ASSERT_EQ(run(in).snap.progress.stage, PreprocessStage::Partial);
    // The key's activation is withdrawn: the same model can no longer be asked.
    credentials::testing::set_activation_status(database(), llm_gateway::testing::kDataSpace,
                                                credentials::CapabilityKind::pi, "deepseek", "verification_failed");
    // Makes sure that the key really is unusable now. If the client were still ready, a restore
    // without requests would not show that it can do without a model.
    const auto ready = llm_gateway::prepare_direct_llm_client(
        llm_gateway::resolve_llm_provider_profile(deepseek_settings(), fake_bases()));
    ASSERT_TRUE(ready.has_value()) << ready.error();
    ASSERT_EQ(*ready, llm_gateway::DirectClientReadiness::NotReady);

    const Ran restored = run(in, true);
    EXPECT_EQ(restored.requests, 0u);
    EXPECT_EQ(restored.snap.progress.stage, PreprocessStage::Partial);
    EXPECT_TRUE(restored.snap.progress.from_cache);
    EXPECT_EQ(restored.snap.progress.notes.back(), "已恢复上次保存的建议；还有 1 批未完成，需要时再点重试。");
    // A restore does not need the model, so the missing activation must not be mentioned. The
    // saved four batches give 4 x 8 = 32 files.
    EXPECT_FALSE(has_note(restored.snap.progress, "当前模型未配置或未激活"));
    EXPECT_EQ(files_with_spans(restored.snap.suggestions), 32u);

    // Nothing is saved for a changed text: the restore fails, still without a request.
    texts["材料05.docx"].text = "改过的正文\n";
    const Ran none = run(in, true);
    EXPECT_EQ(none.requests, 0u);
    EXPECT_EQ(none.snap.progress.stage, PreprocessStage::Failed);
    EXPECT_TRUE(none.snap.suggestions.empty());
    EXPECT_TRUE(has_note(none.snap.progress, "没有与本轮输入、模型和规则完全一致的已保存结果，无法只恢复。"));
}

TEST_F(PreprocessRunSaved, ARunKilledMidwayResumesFromItsCheckpoint) {
    store_model_key("deepseek", "sk-1");
    const PreprocessRunInput in = forty_documents();
    const fs::path pid_file = dir.path() / "run.pid";
    // Counts requests in the test's own process, where the fake answers. It is atomic because the
    // responder need not run on the test's thread. It keeps counting during the resumed run, so
    // the kill at 3 cannot happen a second time.
    std::atomic<int> asked{0};
    // The killed run's third request ends it: its process is killed while
    // it waits for the answer, after two batches were saved.
    fake.respond_with([&](const nlohmann::json& body) {
        if (++asked == 3) {
            pid_t pid = 0;
            std::ifstream(pid_file) >> pid;
            if (pid > 0) ::kill(pid, SIGKILL);
        }
        return FakeAnswer::say({whole_file_reply(sent_paths(body))});
    });
    // The block runs in a child process that shares no variables with this one, so the process id
    // is passed through a file. The stream is a temporary that is flushed and closed at the end of
    // its statement, before the run sends its first request.
    EXPECT_EXIT(
        {
            std::ofstream(pid_file) << ::getpid();
            archive::LivePreprocessJob job("ap_killed", "c1", "r1", 40);
            run_archive_preprocess(job, in, ports());
            std::_Exit(0);
        },
        ::testing::KilledBySignal(SIGKILL), "");
    ASSERT_EQ(asked.load(), 3);

    // Of five batches two were saved. The third was asked but its answer never reached the killed
    // run, so it is sent again with the fourth and fifth, which makes three.
    const Ran resumed = run(in, false, true);
    EXPECT_EQ(resumed.requests, 3u) << "the two saved batches are not sent again";
    EXPECT_TRUE(has_note(resumed.snap.progress, "将复用上次已成功的 2 批，只重试其余批次。"));
    EXPECT_EQ(resumed.snap.progress.stage, PreprocessStage::Done);
    EXPECT_EQ(files_with_spans(resumed.snap.suggestions), 40u);
}

TEST_F(PreprocessRunSaved, ACachedResultIsCheckedAgainBeforeItIsUsed) {
    store_model_key("deepseek", "sk-1");
    answer_all_but({});
    const PreprocessRunInput in = forty_documents();
    ASSERT_EQ(run(in).requests, 5u);
    fs::path cache;
    // The folder holds the checkpoint and the cached result side by side. The result is recognised
    // by not having the checkpoint's ending.
    for (const auto& e : fs::directory_iterator(*in.v5_dir / "archive-preprocess-cache" / "c1")) {
        if (!e.path().string().ends_with(".checkpoint.json")) cache = e.path();
    }
    ASSERT_FALSE(cache.empty());
    struct Case {
        std::string name;
        std::function<void(Json& span)> change;
        bool reused;
    };
    // The first case is the control: it writes the file again without changing a value, which
    // shows that parsing and dumping alone do not make it unusable. Each of the others puts one
    // bad value into every span, and the result is then dropped.
    const std::vector<Case> cases = {
        {"as written", [](Json&) {}, true},
        {"a code outside the catalogue", [](Json& span) { span["code"] = "zz_9"; }, false},
        {"a confidence above 1", [](Json& span) { span["confidence"] = 1.5; }, false},
        {"an unknown role", [](Json& span) { span["sourceRole"] = "judge"; }, false},
        {"an end without a start", [](Json& span) { span["end"] = 1; }, false},
    };
    std::ifstream original_in(cache, std::ios::binary);
    const std::string original((std::istreambuf_iterator<char>(original_in)), {});
    for (const Case& c : cases) {
        Json stored = Json::parse(original);
        for (Json& source : stored["sources"])
            for (Json& span : source["spans"]) c.change(span);
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << stored.dump();
        const Ran again = run(in);
        EXPECT_EQ(again.snap.progress.from_cache, c.reused) << c.name;
        // A rejected cache leads to a full run with five requests, although the checkpoint of the
        // first run was not touched by the test. Nothing is reported as coming from saved results
        // in that case.
        EXPECT_EQ(again.requests, c.reused ? 0u : 5u) << c.name;
        std::ofstream(cache, std::ios::binary | std::ios::trunc) << original;
    }
}

TEST_F(PreprocessRunSaved, ARestoreOfAChangedSourceFails) {
    store_model_key("deepseek", "sk-1");
    answer_all_but({});
    const PreprocessRunInput in = forty_documents();
    ASSERT_EQ(run(in).snap.progress.stage, PreprocessStage::Done);
    auto p = ports();
    p.check_sources = [](const std::vector<std::string>&) {
        return archive::SourceCheckOutcome{archive::SourceCheckOutcome::Kind::Changed, "材料01.docx 已不在本案库存里。"};
    };
    // Both ways of using the saved result go through the source check: the restore and the plain
    // run, which would otherwise be answered from the cache. Neither may publish the old
    // suggestions, and neither turns to the model instead.
    for (const bool restore : {true, false}) {
        PreprocessRunInput input = in;
        input.restore_only = restore;
        archive::LivePreprocessJob job("ap_stale", "c1", "r1", 40);
        const std::size_t before = fake.requests().size();
        run_archive_preprocess(job, input, p);
        const auto snap = job.snapshot();
        EXPECT_EQ(snap.progress.stage, PreprocessStage::Failed) << restore;
        EXPECT_TRUE(snap.suggestions.empty());
        EXPECT_TRUE(has_note(snap.progress, "已不在本案库存里")) << restore;
        EXPECT_EQ(fake.requests().size(), before);
    }
}

TEST_F(PreprocessRunSaved, WritesThatFailAreNotedAndTheResultStands) {
    store_model_key("deepseek", "sk-1");
    answer_all_but({});
    // A case id that cannot name a folder: no checkpoint and no cache is written.
    const Ran r = run(forty_documents("案 1"));
    EXPECT_EQ(r.snap.progress.stage, PreprocessStage::Done);
    EXPECT_TRUE(has_note(r.snap.progress, "本次结果可用，但没有保存到本机（5 次写入失败），关闭后将无法恢复。"));
    EXPECT_TRUE(has_note(r.snap.progress, "案件标识无效，无法使用建议缓存。"));
    EXPECT_EQ(files_with_spans(r.snap.suggestions), 40u);
}

TEST_F(PreprocessRunSaved, AModelChangedAfterTheStartIsNotAsked) {
    store_model_key("deepseek", "sk-1");
    answer_all_but({});
    PreprocessRunInput in = forty_documents();
    // The fingerprint stands for the model chosen when the run was started. It does not match the
    // configured one, so the run sends nothing, even though the configured model has a key and
    // would answer.
    in.model_fingerprint = fingerprint_of_parts("custom", "https://other.example", "m");
    const Ran r = run(in);
    EXPECT_EQ(r.requests, 0u);
    EXPECT_TRUE(has_note(r.snap.progress, "模型配置在整理开始后发生了变化，请重试"));
    EXPECT_FALSE(r.snap.progress.model_used);
}


// One document and `shots` screenshots of one chat ("项目群"), each with
// `lines` message lines; saved under `case_id`.
class PreprocessRunScreenshots : public PreprocessRunSaved {
protected:
    // Takes the folder, case and party fields from the forty-document input and replaces its
    // sources. Every picture names the same chat, and a larger number of lines makes each text
    // longer, which is how a test gets more than one screenshot batch in a narrow window.
    PreprocessRunInput chat_case(std::string case_id, int shots, int lines = 1) {
        PreprocessRunInput in = forty_documents(std::move(case_id));
        in.sources = {add_source("说明.docx", {.text = "情况说明"})};
        for (int i = 1; i <= shots; ++i) {
            std::string text = "会话：项目群\n";
            for (int l = 1; l <= lines; ++l) text += fmt::format("第{}张第{}行消息内容甲乙丙丁戊己庚辛\n", i, l);
            in.sources.push_back(add_source(fmt::format("chat/{:02}.png", i), {.text = text}));
        }
        return in;
    }
    // Suggestions for every source sent; each screenshot batch and the
    // summary answered with the ids they list, paired in order. `faults`
    // replaces the answer to batch "1", "2" ... or to the "summary".
    void answer_chats(std::map<std::string, FakeAnswer> faults = {}) {
        fake.respond_with([faults](const nlohmann::json& body) {
            // Three kinds of request arrive here, and the prompt alone tells them apart. Anything
            // that is neither a grouping nor a summary gets whole-file suggestions, so faults
            // cannot reach the suggestion batches.
            if (!is_grouping_request(body) && !is_summary_request(body)) {
                return FakeAnswer::say({whole_file_reply(sent_paths(body))});
            }
            const std::string prompt = body["messages"][0]["content"];
            std::string which = "summary";
            static const std::regex batch(R"(这是第 (\d+)/\d+ 批。)");
            // The number is taken from the prompt's "这是第 2/3 批。", which gives "2". A summary skips
            // this and keeps its name. Numbering by prompt still works on a retry, when the failed
            // batch is the first grouping request to arrive.
            if (std::smatch m; is_grouping_request(body) && std::regex_search(prompt, m, batch)) which = m[1];
            if (const auto fault = faults.find(which); fault != faults.end()) return fault->second;
            // Batch prompts list "- id=img-0001 ..." lines, the summary "img-0001 会话=..." lines.
            static const std::regex id(R"((?:- id=|\n)(img-\d{4}) )");
            std::vector<std::string> ids;
            for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), id); it != std::sregex_iterator(); ++it)
                ids.push_back((*it)[1]);
            Json groups = Json::array();
            // Takes the ids two at a time: four ids give two groups, and with an odd number the
            // last one is left out. An empty list gives no group, since i + 1 is compared and not
            // the size reduced by one, which would wrap around at zero.
            for (std::size_t i = 0; i + 1 < ids.size(); i += 2)
                groups.push_back({{"members", {ids[i], ids[i + 1]}}, {"title", "项目群"}, {"orderBasis", "none"}});
            return FakeAnswer::say({Json{{"groups", groups}, {"note", ""}}.dump()});
        });
    }
    static bool is_summary_request(const Json& body) {
        return body["messages"][0]["content"].get<std::string>().find("先前分批得到的候选组") != std::string::npos;
    }
    // Counts the screenshot batches and summaries from position `from` on, and leaves out
    // suggestion batches, so a test can look at the grouping part of one run.
    std::size_t grouping_requests(std::size_t from) {
        const auto all = fake.requests();
        std::size_t n = 0;
        for (std::size_t i = from; i < all.size(); ++i)
            n += is_grouping_request(all[i].body) || is_summary_request(all[i].body) ? 1 : 0;
        return n;
    }
    // Puts the members of all groups into one list in group order. A picture in two groups would
    // appear twice, so the size also shows whether any were repeated.
    static std::vector<std::string> members_of(const Json& groups) {
        std::vector<std::string> out;
        for (const Json& g : groups)
            for (const Json& m : g["members"]) out.push_back(m);
        return out;
    }
};

TEST_F(PreprocessRunScreenshots, TheGroupingFollowsTheSuggestionsAndIsSavedForLaterRuns) {
    store_model_key("deepseek", "sk-1");
    answer_chats();
    const PreprocessRunInput in = chat_case("c-chat", 2);

    const Ran first = run(in);
    EXPECT_EQ(first.snap.progress.stage, PreprocessStage::Done);
    // Document and pictures share the one suggestion batch. A summary joins groups from several
    // batches, so a single screenshot batch does not need one.
    EXPECT_EQ(first.requests, 2u) << "one suggestion batch, one screenshot batch, no summary";
    EXPECT_EQ(members_of(first.snap.progress.image_groups), (std::vector<std::string>{"chat/01.png", "chat/02.png"}));
    EXPECT_TRUE(has_note(first.snap.progress, "本轮共 2 张图片参与，分 1 批送入；未参与 0 张。"));
    EXPECT_TRUE(has_note(first.snap.progress, "图片分组：提出 1 组建议，等待第二步复核后采用。"));
    const std::vector<std::string> msgs = messages();
    EXPECT_NE(std::find(msgs.begin(), msgs.end(), "正在整理图片分组；已成功的文书批次已保留，可取消后续跑"), msgs.end());
    const Json grouping = fake.requests().back().body;
    ASSERT_TRUE(is_grouping_request(grouping));
    EXPECT_EQ(grouping["max_tokens"], 2000);
    EXPECT_EQ(grouping["temperature"], 0);
    EXPECT_EQ(grouping["response_format"]["type"], "json_object");
    EXPECT_EQ(grouping["thinking"]["type"], "disabled");

    // The cached suggestions and the whole saved grouping: nothing is asked.
    const Ran again = run(in);
    EXPECT_EQ(again.snap.progress.stage, PreprocessStage::Done);
    EXPECT_EQ(again.requests, 0u);
    EXPECT_TRUE(again.snap.progress.from_cache);
    EXPECT_EQ(again.snap.progress.image_groups.size(), 1u);

    const Ran restored = run(in, true);
    EXPECT_EQ(restored.snap.progress.stage, PreprocessStage::Done);
    EXPECT_EQ(restored.requests, 0u);
    EXPECT_TRUE(has_note(restored.snap.progress, "已恢复上次保存的图片分组建议 1 组。"));
    EXPECT_EQ(restored.snap.progress.image_groups.size(), 1u);
}

TEST_F(PreprocessRunScreenshots, ARestoreNamesAFailedMergeBeforeGroupsThatNoLongerMatch) {
    store_model_key("deepseek", "sk-1");
    answer_chats();
    const PreprocessRunInput in = chat_case("c-merge", 2);
    ASSERT_EQ(run(in).snap.progress.stage, PreprocessStage::Done);
    std::vector<fs::path> records;
    for (const auto& e : fs::directory_iterator(*in.v5_dir / "archive-preprocess-cache" / "c-merge"))
        if (e.path().string().ends_with(".image-groups.json")) records.push_back(e.path());
    ASSERT_EQ(records.size(), 1u);
    std::ifstream stored_in(records[0], std::ios::binary);
    Json stored = Json::parse(std::string((std::istreambuf_iterator<char>(stored_in)), {}));
    // Closed before the same file is opened again for writing and cut to nothing.
    stored_in.close();
    ASSERT_EQ(stored["groups"].size(), 1u);
    // The summary of that run failed, and its one group no longer fits.
    stored["mergeStatus"] = "failed";
    // The replaced hash belongs to none of the sources, so the only saved group can no longer be
    // matched to its pictures.
    stored["groups"][0]["memberShas"][0] = std::string(64, '0');
    std::ofstream(records[0], std::ios::binary | std::ios::trunc) << stored.dump();

    // Two things are wrong at once: the group cannot be matched, and the merge is marked as
    // failed. The lost group is still counted in a note, but the closing message names the failed
    // merge, which can be retried, and the message about groups that cannot be restored must not
    // appear.
    const Ran restored = run(in, true);
    EXPECT_EQ(restored.snap.progress.stage, PreprocessStage::Partial);
    EXPECT_TRUE(has_note(restored.snap.progress, "已保存的图片分组里有 1 组与当前来源不再一致，未恢复。"));
    EXPECT_TRUE(has_note(restored.snap.progress,
                         "图片分组：已恢复已完成特征批的候选，但跨批汇总上次失败，图片整理未完成；可只重试汇总。"));
    EXPECT_FALSE(has_note(restored.snap.progress, "组与当前来源不再一致无法恢复"));
}

TEST_F(PreprocessRunScreenshots, AFailedScreenshotBatchLeavesTheJobPartial) {
    store_model_key("deepseek", "sk-1");
    FakeAnswer cut = FakeAnswer::say({R"({"groups":[)"});
    cut.finish_reason = "length";
    struct Case {
        FakeAnswer answer;
        std::string note;
    };
    // The third reply is valid JSON with an empty list of groups, which would be accepted on its
    // own. The extra field at the top level is enough to have it refused.
    const std::vector<Case> cases = {
        {cut, "第1/1批模型输出被截断，未采用"},
        {FakeAnswer::error(502, "bad_gateway"), "第1/1批分组请求失败：模型服务暂时不可用（HTTP 502）"},
        {FakeAnswer::say({R"({"groups":[],"confidence":1})"}), "第1/1批分组失败：模型输出的字段不在约定范围内"},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        answer_chats({{"1", c.answer}});
        // Each case has its own case id and so its own folder. With a shared one, the suggestions
        // and grouping saved by the previous case could be found by the next.
        const PreprocessRunInput in = chat_case(fmt::format("c-fault-{}", i), 2);
        const Ran r = run(in);
        EXPECT_EQ(r.snap.progress.stage, PreprocessStage::Partial) << c.note;
        EXPECT_TRUE(has_note(r.snap.progress, c.note)) << c.note;
        EXPECT_TRUE(has_note(r.snap.progress, "图片分组未覆盖 2 张：chat/01.png、chat/02.png")) << c.note;
        EXPECT_TRUE(r.snap.progress.image_groups.empty()) << c.note;
        // The document and both pictures keep the model's suggestions. The grouping runs after
        // them, and its failure lowers the stage but takes nothing away.
        EXPECT_EQ(files_with_spans(r.snap.suggestions), 3u) << "the suggestions stand: " << c.note;
        // A restore shows that the saved grouping is not whole.
        const Ran restored = run(in, true);
        EXPECT_EQ(restored.snap.progress.stage, PreprocessStage::Partial) << c.note;
        EXPECT_TRUE(has_note(restored.snap.progress,
                             "图片分组：已恢复已保存部分，但图片整理未全部完成；可重试未完成范围。"))
            << c.note;
    }
    // Without pictures there is nothing to group, and the job is done.
    answer_chats();
    const Ran plain = run(chat_case("c-plain", 0));
    EXPECT_EQ(plain.snap.progress.stage, PreprocessStage::Done);
    EXPECT_TRUE(has_note(plain.snap.progress, "本轮没有可用于分组的图片特征（无正文或只有视觉说明）。"));
    EXPECT_EQ(plain.requests, 1u);
}

TEST_F(PreprocessRunScreenshots, TheModelsWindowSetsTheBatchesAndARetrySendsOnlyWhatFailed) {
    store_model_key("deepseek", "sk-1");
    static const std::regex coverage(R"(本轮共 14 张图片参与，分 (\d+) 批送入)");
    // Reads the number of screenshot batches from the run's coverage note. It gives 0 when there
    // is no such note, which fails both checks that use it.
    const auto batches_of = [](const Ran& r) {
        for (const std::string& n : r.snap.progress.notes)
            if (std::smatch m; std::regex_search(n, m, coverage)) return std::stoi(m[1]);
        return 0;
    };
    answer_chats();
    const Ran wide = run(chat_case("c-wide", 14, 8));
    EXPECT_EQ(batches_of(wide), 1) << "the default window holds every screenshot";

    // Applies to the runs below, since each builds new ports. The limit forces the fourteen long
    // screenshot texts into several batches.
    context_window = 7'000;  // the floor of 6,000 tokens
    FakeAnswer cut = FakeAnswer::say({R"({"groups":[)"});
    cut.finish_reason = "length";
    answer_chats({{"2", cut}});
    const PreprocessRunInput in = chat_case("c-narrow", 14, 8);
    std::size_t before = fake.requests().size();
    const Ran first = run(in);
    // The exact number depends on how the texts fill the window, so it is read from the run and
    // the later expectations are worked out from it. At least two are needed, because the fault is
    // set on batch 2.
    const int n = batches_of(first);
    ASSERT_GE(n, 2) << "a narrow window splits the screenshots";
    // The failed batch does not stop the others, and the summary is still sent for the groups that
    // came back. With three batches this makes four requests.
    EXPECT_EQ(grouping_requests(before), static_cast<std::size_t>(n) + 1) << "each batch, then the summary";
    EXPECT_EQ(first.snap.progress.stage, PreprocessStage::Partial);
    EXPECT_TRUE(has_note(first.snap.progress, fmt::format("第2/{}批模型输出被截断，未采用", n)));

    answer_chats();
    before = fake.requests().size();
    const Ran retried = run(in, false, true);
    // One batch failed, so n - 1 are reused. The summary of the first run lacked the groups of
    // that batch, so it is asked again once the batch is answered, which gives two requests
    // whatever n is.
    EXPECT_TRUE(has_note(retried.snap.progress, fmt::format("图片分组：复用上次已成功的 {} 批特征，只补未完成部分。", n - 1)));
    EXPECT_EQ(retried.requests, 2u) << "the failed screenshot batch and the summary; every suggestion batch was saved";
    EXPECT_EQ(grouping_requests(before), 2u);
    EXPECT_EQ(retried.snap.progress.stage, PreprocessStage::Done);
    // Fourteen pictures paired two by two make seven groups, so every picture is in a group once
    // the failed batch has been filled in.
    EXPECT_EQ(members_of(retried.snap.progress.image_groups).size(), 14u);
}

TEST_F(PreprocessRunScreenshots, ACancelDuringAScreenshotBatchSendsNothingMore) {
    store_model_key("deepseek", "sk-1");
    fake.respond_with([](const nlohmann::json& body) {
        // Suggestions are answered at once and only the grouping is held back, so the cancel falls
        // into the second phase of the run.
        if (!is_grouping_request(body)) return FakeAnswer::say({whole_file_reply(sent_paths(body))});
        FakeAnswer a = FakeAnswer::say({R"({"groups":[]})"});
        a.delay_head = std::chrono::milliseconds(20'000);
        return a;
    });
    auto job = archive::register_preprocess_job("c-shot-cancel", "r1", 3);
    ASSERT_TRUE(job) << job.error().text();
    const PreprocessRunInput in = chat_case("c-shot-cancel", 2);
    const PreprocessRunPorts p = ports();
    std::thread worker([&] { run_archive_preprocess(**job, in, p); });
    // The second request is the screenshot batch. Waiting for it makes sure that the suggestion
    // batch is finished and the grouping has begun when the cancel is sent.
    ASSERT_TRUE(fake.wait_for_requests(2, std::chrono::seconds(30)));
    const auto cancelled = archive::cancel_registered_job("c-shot-cancel", (*job)->job_id());
    worker.join();
    EXPECT_TRUE(cancelled.cancelled);
    EXPECT_EQ((*job)->stage(), PreprocessStage::Cancelled);
    EXPECT_EQ(fake.requests().size(), 2u);
    EXPECT_TRUE((*job)->snapshot().progress.image_groups.empty());
}

}  // namespace
}  // namespace qm::archive_sorting
