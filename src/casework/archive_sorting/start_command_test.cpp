/*
 * Drives the start, poll and recovery commands of preprocessing through the command table, against
 * a case set up by the fixture. The fixture puts the database, paths, model access and event hub
 * into one managed state, and each call reads what it needs from there. A test places its files
 * and seals the case before calling. Start answers with a job id, which polling repeats until the
 * progress reads finished, while progress messages arrive separately through the hub. The recovery
 * test starts no job: it writes a checkpoint by hand and checks for which requests it is offered.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "case/material_access/material_access.h"
#include "case/material_access/material_access_test_support.h"
#include "documents/pdf/pdf_test_support.h"

namespace qm::archive_sorting {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Lends every test the same registered commands and managed state. The hub's handler and the test
// body share messages, so both take mu before touching it.
class PreprocessStart : public material_access::MaterialAccessTest {
protected:
    void SetUp() override {
        MaterialAccessTest::SetUp();
        paths.v5_dir = dir.path() / "v5";
        // The live jobs are not held by the fixture, so they are cleared here and again in
        // TearDown to keep a job of one test out of the next.
        archive::clear_live_preprocess_jobs();
        material_access::register_material_access_commands(table);
        material_access::register_archive_material_commands(table);
        register_archive_sorting_commands(table);
        // The deleter does nothing because the base fixture keeps the database: the state only
        // borrows it and may drop its pointer without destroying anything.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
        // The state receives its own copy of the paths, so v5_dir must be set before this line; a
        // later change to the member would not reach the commands.
        state.manage(std::make_shared<base::V5Paths>(paths));
        // No model is configured: the job ends on the local rules alone.
        auto model = std::make_shared<PreprocessModelAccess>();
        // Reading succeeds and yields default settings. The recovery test later swaps in a reader
        // that fails, which is a different case with a different fingerprint.
        model->settings = []() -> std::expected<settings::Settings, std::string> { return settings::Settings{}; };
        state.manage(model);
        // The handler can run while the test body reads messages, hence the lock. Progress events
        // without a message are skipped, so the vector holds just the texts, in order of arrival.
        hub->subscribe([this](const std::string& name, const Json& payload) {
            std::lock_guard g(mu);
            if (name == "archive_preprocess_progress" && payload.contains("message")) messages.push_back(payload["message"]);
        });
        // The hub is handed over after the subscription, so no command can publish through the
        // state before the handler is in place.
        state.manage(hub);
    }
    void TearDown() override {
        archive::clear_live_preprocess_jobs();
        MaterialAccessTest::TearDown();
    }
    commands::CommandAnswer call(const std::string& name, Json args) {
        return commands::call_command(
            table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    // A successful answer reads "ok", so a refusal that did not happen shows up as a plain text
    // mismatch instead of a null error being read.
    std::string error_of(const commands::CommandAnswer& a) { return a.ok() ? std::string("ok") : a.error()->text(); }
    // Wraps the request the way the command expects it. EXPECT does not stop the test, so after a
    // failure the caller gets a null Json and has to check for jobId before going on.
    Json start(Json request) {
        auto r = call("archive_preprocess_start", Json{{"request", std::move(request)}});
        EXPECT_TRUE(r.ok()) << error_of(r);
        return r.ok() ? *r.json() : Json();
    }
    // Polls until the job has ended (bounded), then answers the last poll.
    Json poll_until_final(const std::string& job_id) {
        // The steady clock keeps the 60 second limit independent of changes to the system time.
        // With pauses of 20 ms this comes to at most about 3000 polls.
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        Json last;
        while (std::chrono::steady_clock::now() < give_up) {
            auto r = call("archive_preprocess_poll", Json{{"caseId", case_id}, {"jobId", job_id}});
            EXPECT_TRUE(r.ok()) << error_of(r);
            // A failed poll ends the wait at once; otherwise the same failure would be recorded
            // again on every round until the limit.
            if (!r.ok()) return Json();
            last = *r.json();
            if (last["progress"]["finished"] == true) return last;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // On a timeout the last unfinished answer is still returned, so the caller's own
        // expectations also report how far the job came.
        ADD_FAILURE() << "the job did not end: " << last.dump();
        return last;
    }

    commands::CommandTable table;
    commands::ManagedState state;
    std::shared_ptr<commands::EventHub> hub = std::make_shared<commands::EventHub>();
    std::mutex mu;
    std::vector<std::string> messages;
};

TEST_F(PreprocessStart, RefusalsLeaveNoJob) {
    place("证据.pdf", "%PDF-1.4 证据");
    seal(1);
    Json many = Json::array();
    // 201 is one above the limit of 200. None of these entries has a digest or a file, yet the
    // count error is expected, so the count has to be checked before the entries.
    for (int i = 0; i < 201; ++i) many.push_back(Json{{"relPath", "x" + std::to_string(i) + ".pdf"}});
    struct Case {
        Json request;
        std::string error;
    };
    // The blank values are one space, not empty strings, so a check for emptiness alone would not
    // refuse them. The last case names a file that exists and lacks nothing but its digest.
    const std::vector<Case> cases = {
        {Json{{"caseId", " "}, {"planRevision", "r1"}}, "缺少案件标识，无法开始内容整理。"},
        {Json{{"caseId", case_id}, {"planRevision", " "}}, "缺少整理计划修订号，请重新打开归档向导后再开始。"},
        {Json{{"caseId", case_id}, {"planRevision", "r1"}, {"selectedSources", many}}, "一次最多整理 200 份材料，请分批进行。"},
        {Json{{"caseId", case_id}, {"planRevision", "r1"}, {"selectedSources", Json::array({Json{{"relPath", "证据.pdf"}}})}},
         "证据.pdf：显式选择材料时必须给出合法的原件 SHA-256，请重新打开向导后再开始。"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(error_of(call("archive_preprocess_start", Json{{"request", c.request}})), c.error) << c.request.dump();
    }
}

TEST_F(PreprocessStart, AStartedJobRunsToItsEndAndThePollShowsItsResult) {
    const fs::path scratch = dir.path() / "scratch.pdf";
    ASSERT_TRUE(pdf::testing::write_test_pdf(scratch, std::vector<pdf::testing::TestPdfPage>(10, {595.28, 841.89})));
    std::ifstream in(scratch, std::ios::binary);
    // Read back in binary because these exact bytes are placed in the case, and their digest is
    // what the request must name.
    const std::string bytes(std::istreambuf_iterator<char>(in), {});
    std::string text;
    // Ten page markers match the ten pages of the PDF, so the text can be divided by page. Page 1
    // alone carries a title; the others hold plain body text.
    for (int p = 1; p <= 10; ++p) {
        text += "--- 第 " + std::to_string(p) + " 页 ---\n";
        text += p == 1 ? "民事起诉状\n原告：张三\n" : "正文\n";
    }
    const auto pdf = place("证据.pdf", bytes, text);
    place("说明.docx", "PK 说明", "情况说明");
    seal(1);

    // The case id is padded with spaces on purpose: start has to trim it, and the answer below
    // must carry the bare id. Each selected file comes with the digest of its placed bytes.
    const Json started = start(Json{{"caseId", " " + case_id + " "},
                                    {"planRevision", "r1"},
                                    {"selectedSources", Json::array({Json{{"relPath", "证据.pdf"},
                                                                          {"expectedContentSha256", pdf.sha}},
                                                                     Json{{"relPath", "说明.docx"},
                                                                          {"expectedContentSha256", core::sha256_hex("PK 说明")}}})}});
    ASSERT_TRUE(started.contains("jobId"));
    EXPECT_EQ(started["caseId"], case_id);
    EXPECT_EQ(started["total"], 2);
    const Json answer = poll_until_final(started["jobId"]);
    const Json& progress = answer["progress"];
    // Without a model no batch is planned: nothing is left over, and the
    // local result is the whole answer, with the reason in the notes.
    EXPECT_EQ(progress["stage"], "done");
    EXPECT_EQ(progress["plannedBatches"], 0);
    EXPECT_EQ(progress["read"], 2);
    EXPECT_EQ(progress["modelUsed"], false);
    // The notes are searched as dumped text, so the test does not depend on the position of a note
    // in the list.
    EXPECT_NE(progress["notes"].dump().find("当前模型未配置或未激活"), std::string::npos) << progress.dump();
    // The PDF's recognised text splits into its ten pages; the document is read whole.
    EXPECT_EQ(progress["notes"].dump().find("没有可信页映射"), std::string::npos) << progress.dump();
    EXPECT_NE(progress["notes"].dump().find("本批有 1 份图片或文档"), std::string::npos) << progress.dump();
    ASSERT_EQ(answer["suggestions"].size(), 2u) << answer.dump();
    // A set, because the order of the files does not matter here. Together with the size check
    // above it also rules out one file appearing twice.
    std::set<std::string> files;
    for (const Json& file : answer["suggestions"]) {
        files.insert(file["relPath"].get<std::string>());
        EXPECT_FALSE(file["sourceKey"].get<std::string>().empty());
        EXPECT_EQ(file["pagesTrusted"], file["relPath"] == "证据.pdf") << file.dump();
        ASSERT_EQ(file["spans"].size(), 1u) << file.dump();
        // local_source_suggestion adds this sentence to the local reason. Finding it at the very
        // end shows that the span came from there and that finish_span appended nothing after it.
        EXPECT_TRUE(file["spans"][0]["reason"].get<std::string>().ends_with("这是本地类别，不是技能判断。")) << file.dump();
    }
    EXPECT_EQ(files, (std::set<std::string>{"证据.pdf", "说明.docx"}));
    // The closing event follows the close the poll saw.
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    // The lock covers only the size check and is released before the sleep, so the handler can add
    // messages meanwhile. If the time runs out, the comparison below reports what is there.
    while (std::chrono::steady_clock::now() < give_up) {
        {
            std::lock_guard g(mu);
            if (messages.size() >= 5) break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard g(mu);
        // The sequence is compared exactly. The message about asking the model appears as well,
        // although no batch was planned, because the stages are announced either way.
        EXPECT_EQ(messages, (std::vector<std::string>{"正在核对已有识别稿", "正在请模型整理已有识别稿", "正在核对整理建议",
                                                      "正在整理图片分组；已成功的文书批次已保留，可取消后续跑",
                                                      "整理建议已生成，等待人工确认"}));
    }

    // Once the file changed on disk, the poll withdraws what the job found.
    qm::testing::write_file(root / "证据.pdf", bytes + "\n% changed");
    // A finished job is not settled for good: the same job id, which answered done before, is
    // polled again after the file's bytes have changed.
    auto again = call("archive_preprocess_poll", Json{{"caseId", case_id}, {"jobId", started["jobId"]}});
    ASSERT_TRUE(again.ok()) << error_of(again);
    EXPECT_EQ((*again.json())["progress"]["stage"], "failed");
    // The withdrawn suggestions are an empty array, not null and not a missing member.
    EXPECT_EQ((*again.json())["suggestions"], Json::array());
}

TEST_F(PreprocessStart, TheRecoveryCheckOffersSavedBatchesOfTheSameRequest) {
    const auto pdf = place("证据.pdf", "%PDF-1.4 证据", "证据正文");
    place("说明.docx", "PK 说明", "情况说明");
    seal(1);
    auto context = archive::load_archive_case_context(database().pool(), case_id, {});
    ASSERT_TRUE(context) << context.error();
    const PreprocessModelAccess* model = state.get<PreprocessModelAccess>();
    ASSERT_NE(model, nullptr);
    // Built from the loaded case context and the current settings, so that the fingerprints saved
    // below equal those the command works out for the same request.
    const SortContext sort{.case_id = case_id,
                           .plan = "r1",
                           .kind = archive::archive_kind_of_case_type(context->classification),
                           .stance = context->our_side,
                           .firms = context->confirmed_law_firms,
                           .model_fingerprint = compute_model_fingerprint(model->settings(), model->bases)};
    BatchCheckpoint saved;
    saved.case_id = case_id;
    saved.plan_revision = "r1";
    saved.model_fingerprint = sort.model_fingerprint;
    saved.context_fingerprint = context_digest(sort);
    // A filler of 64 letters. The first case is offered all the same, so the offer does not rest
    // on this digest.
    saved.request_digest = std::string(64, 'a');
    // Of four batches, 1 and 2 are done, 3 failed and 4 was not reached. The offer therefore
    // counts 2 of 4 and lists one note, "#3: 请求超时".
    saved.planned_batches = 4;
    saved.done_batches = {1, 2};
    saved.failed_batches = {{3, "请求超时"}};
    // The saved item names 证据.pdf, so a request that leaves this file out must not be offered the
    // checkpoint.
    saved.items = {{1, Json{{"relPath", "证据.pdf"}}}};
    ASSERT_TRUE(write_checkpoint(paths.v5_dir, saved));

    const Json selected = Json::array({Json{{"relPath", "证据.pdf"}, {"expectedContentSha256", pdf.sha}},
                                       Json{{"relPath", "说明.docx"}, {"expectedContentSha256", core::sha256_hex("PK 说明")}}});
    const Json offered{{"available", true}, {"doneBatches", 2}, {"plannedBatches", 4}, {"failedNotes", {"#3: 请求超时"}}};
    const Json none = recovery_answer_json({});
    struct Case {
        std::string name;
        Json request;
        Json answer;
    };
    // The first case matches even with spaces around the plan revision. Each later case changes
    // one part of that request and must get the empty answer.
    const std::vector<Case> cases = {
        {"the same request", Json{{"caseId", case_id}, {"planRevision", " r1 "}, {"selectedSources", selected}}, offered},
        {"every material, none with a digest", Json{{"caseId", case_id}, {"planRevision", "r1"}}, none},
        {"the saved file left out",
         Json{{"caseId", case_id}, {"planRevision", "r1"}, {"selectedSources", Json::array({selected[1]})}}, none},
        {"an input identity", Json{{"caseId", case_id}, {"planRevision", "r1"}, {"selectedSources", selected},
                                   {"inputIdentity", "证据.pdf"}}, none},
        {"a blank plan revision", Json{{"caseId", case_id}, {"planRevision", " "}, {"selectedSources", selected}}, none},
        {"an unknown source", Json{{"caseId", case_id}, {"planRevision", "r1"},
                                   {"selectedSources", Json::array({Json{{"relPath", "无.pdf"},
                                                                         {"expectedContentSha256", pdf.sha}}})}}, none},
    };
    for (const Case& c : cases) {
        auto r = call("archive_preprocess_recovery", Json{{"request", c.request}});
        // A request that does not match is a normal answer here, not an error. Even the blank plan
        // revision, which start refuses, gives the empty answer.
        ASSERT_TRUE(r.ok()) << c.name << ": " << error_of(r);
        EXPECT_EQ(*r.json(), c.answer) << c.name;
    }
    // The same path is listed twice with different digests, the second of them 63 characters long.
    // Unlike the mismatches above, this has to be an error.
    auto conflicting = call("archive_preprocess_recovery",
                            Json{{"request", Json{{"caseId", case_id}, {"planRevision", "r1"},
                                                  {"selectedSources", Json::array({selected[0], Json{{"relPath", "证据.pdf"},
                                                                                     {"expectedContentSha256", std::string(63, 'a')}}})}}}});
    EXPECT_FALSE(conflicting.ok());

    // Settings that no longer read give another model fingerprint.
    state.get<PreprocessModelAccess>()->settings = []() -> std::expected<settings::Settings, std::string> {
        return std::unexpected("坏了");
    };
    // This request was offered the checkpoint before, and the checkpoint is still on disk; only
    // the model fingerprint has changed.
    auto r = call("archive_preprocess_recovery",
                  Json{{"request", Json{{"caseId", case_id}, {"planRevision", "r1"}, {"selectedSources", selected}}}});
    ASSERT_TRUE(r.ok()) << error_of(r);
    EXPECT_EQ(*r.json(), none);
}

}  // namespace
}  // namespace qm::archive_sorting
