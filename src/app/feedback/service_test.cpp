/*
 * Runs the feedback upload, sync, follow-up, startup and probe functions against a fake HTTP
 * service and a fixture that holds a local database, clock, log and home folder. Tests compare up
 * to three views of one call: the value or error it returned, the requests the fake received, and
 * the ticket left in the local database. Follow-up and reply tests upload a ticket first, because
 * messages hang on an existing ticket id. An empty base URL and key stand for a service that is
 * not configured. Error texts are compared literally, so rewording one in the program means
 * changing it here too.
 */
#include "app/feedback/service.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "fakes/fake_feedback_backend.h"
#include "app/feedback/feedback_test_support.h"
#include "foundation/base/paths.h"
#include "foundation/base/redaction.h"
#include "app/diagnostics/commands.h"
#include "app/diagnostics/json_codecs.h"
#include "foundation/core/utf8.h"
#include "app/feedback/markdown.h"

namespace qm::feedback {
namespace {

using testing::FeedbackFixture;
using testing::jpeg_bytes;
using testing::kInstallation;
using testing::minimal_info;
using testing::png_bytes;
using testing::shot;
using json = nlohmann::ordered_json;

struct Backend {
    qm::testing::FakeFeedbackBackend fake;
    // Members are built in declaration order, and this initialiser reads the address and key from
    // the fake, so the fake has to stay declared first. Destruction runs the other way round, so
    // the fixture goes while the fake still exists.
    FeedbackFixture fx{fake.base(), fake.key()};
};

// Compares only the front of each line, because the tail can hold run-dependent values such as a
// count. An empty list gives false.
bool has_line_starting(const std::vector<std::string>& lines, std::string_view prefix) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) { return l.starts_with(prefix); });
}

TEST(FeedbackUpload, StoresScreenshotsThenTheRowAndOpensTheTicket) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "  页面卡住了  ",
                                    {shot("image/png", png_bytes()), shot("image/jpeg", jpeg_bytes())});
    ASSERT_TRUE(t) << t.error();
    EXPECT_EQ(t->status, "open");
    EXPECT_FALSE(t->last_error);
    // Both times are text, so this is a string comparison, which follows time order as long as the
    // two share one format and offset.
    EXPECT_GE(t->updated_at, t->created_at);
    // Objects are numbered from 1 in the order given, and the extension follows the MIME type: the
    // second shot, image/jpeg, becomes 2.jpg.
    EXPECT_EQ(b.fake.object_paths(), (std::vector<std::string>{t->id + "/1.png", t->id + "/2.jpg"}));
    const auto reports = b.fake.reports();
    ASSERT_EQ(reports.size(), 1u);
    // Keys are gathered in iteration order and compared as a list, so an added, missing or
    // reordered column fails the test, not just a wrong value.
    std::vector<std::string> keys;
    for (const auto& [k, v] : reports[0].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "installation_id", "client_id_short", "variant", "app_version", "os_version",
                                              "description_preview", "report_md", "screenshots", "status", "created_at"}));
    EXPECT_EQ(reports[0]["client_id_short"], "0f8fafc1");
    // The blanks around the typed text are gone, so the description is trimmed before the preview
    // is made.
    EXPECT_EQ(reports[0]["description_preview"], "页面卡住了");
    EXPECT_EQ(reports[0]["screenshots"][1]["storage_path"], t->id + "/2.jpg");
    EXPECT_EQ(reports[0]["status"], "open");
    // The three headers on the row insert; none of the table header on storage.
    const auto seen = b.fake.seen();
    // Requests are listed in sending order: indexes 0 and 1 are the two screenshots and index 2 is
    // the row. The row goes last, so it never points at an object that has not been stored.
    ASSERT_EQ(seen.size(), 3u);
    EXPECT_EQ(seen[0].headers.count("x-quillmark-installation-id"), 0u);
    // With upsert off, storage refuses a path that already exists instead of overwriting the
    // object there.
    EXPECT_EQ(seen[0].headers.at("x-upsert"), "false");
    EXPECT_EQ(seen[2].headers.at("Prefer"), "return=minimal");
    EXPECT_EQ(seen[2].headers.at("x-quillmark-installation-id"), kInstallation);
    auto list = load_local_feedback_tickets(b.fx.db(), kInstallation);
    ASSERT_EQ(list->size(), 1u);
    EXPECT_EQ((*list)[0].status, "open");
}

TEST(FeedbackUpload, WithoutScreenshotsTheRowHasNoScreenshotsKey) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "", {});
    ASSERT_TRUE(t) << t.error();
    // With no screenshots the row insert is the only request.
    EXPECT_EQ(b.fake.seen().size(), 1u);
    // The key is left out altogether rather than sent as an empty array or null.
    EXPECT_FALSE(b.fake.reports()[0].contains("screenshots"));
    // An empty description is replaced by a fixed placeholder, so the preview column is not blank.
    EXPECT_EQ(b.fake.reports()[0]["description_preview"], "(用户未填写)");
}

TEST(FeedbackUpload, ARefusedScreenshotFailsTheTicketAndStopsThere) {
    Backend b;
    // The path is a pattern because the ticket id is not known until the upload runs. Only the
    // second screenshot matches it, so the first is stored normally and the second gets the 409.
    b.fake.answer_next("POST", "/storage/v1/object/feedback-screenshots/.*/2\\.png", 409, R"({"code":"23505","message":"dup"})");
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x",
                                    {shot("image/png", png_bytes()), shot("image/png", png_bytes()), shot("image/png", png_bytes())});
    ASSERT_FALSE(t);
    // The returned error names the step and the HTTP code, then carries the path of a saved copy
    // after the separator. The row checked further down holds a shorter summary without that path.
    EXPECT_TRUE(t.error().starts_with("上传截图失败:Supabase HTTP 409 code=23505|saved=")) << t.error();
    // The first screenshot stays in storage after the failure; nothing removes it again.
    EXPECT_EQ(b.fake.object_paths().size(), 1u);
    EXPECT_TRUE(b.fake.reports().empty());
    EXPECT_EQ(b.fake.seen().size(), 2u);  // the third is never sent
    auto list = load_local_feedback_tickets(b.fx.db(), kInstallation);
    ASSERT_EQ(list->size(), 1u);
    // The ticket is still recorded locally when the upload fails, so the user can find it with its
    // reason.
    EXPECT_EQ((*list)[0].status, "failed");
    EXPECT_EQ((*list)[0].last_error, "反馈操作失败:HTTP 409 code=23505");
}

TEST(FeedbackUpload, ATimeOutIsATransportFailureWithAWhitelistedLogLine) {
    Backend b;
    // A short limit keeps the test quick, since the hanging request can end only by timing out.
    b.fx.env.request_timeout = std::chrono::milliseconds(300);
    b.fake.hang_next("POST", "/rest/v1/feedback_reports");
    // The token in the description checks redaction on the way out: the request body reaches the
    // fake even though no answer comes back, and must not contain it.
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "token sk-abcdefghijklmnopqrstuvwx0123", {});
    ASSERT_FALSE(t);
    // The number after count= is left unchecked because the comparison stops there.
    EXPECT_TRUE(t.error().starts_with("上传反馈失败:code=transport_timeout retryable=true count=")) << t.error();
    const auto lines = b.fx.log->copy();
    EXPECT_TRUE(has_line_starting(lines, "[feedback] transport op=上传反馈失败 code=transport_timeout"));
    const auto upload_line = std::find_if(lines.begin(), lines.end(), [](const auto& l) { return l.starts_with("[feedback] upload_failed "); });
    ASSERT_NE(upload_line, lines.end());
    EXPECT_TRUE(upload_line->starts_with("[feedback] upload_failed code=transport_timeout retryable=true count=")) << *upload_line;
    // The log line is limited to fixed fields such as code and retryable; the readable error text
    // belongs to the returned error and must not slip into it.
    EXPECT_EQ(upload_line->find("上传反馈失败"), std::string::npos);
    EXPECT_EQ(b.fake.all_bodies().find("sk-abcdefghijklmnopqrstuvwx0123"), std::string::npos);
    auto list = load_local_feedback_tickets(b.fx.db(), kInstallation);
    EXPECT_EQ((*list)[0].status, "failed");
    // The row has its own summary of the same failure, in which the code reads timeout rather than
    // transport_timeout.
    EXPECT_EQ((*list)[0].last_error, "反馈操作失败:code=timeout \nretryable=true");
}

TEST(FeedbackUpload, NotConfiguredSavesTheMarkdownCopy) {
    // Empty address and key make the upload fail before any request is tried.
    FeedbackFixture fx("", "");
    auto t = upload_feedback_report(fx.env, fx.db(), minimal_info(), "说明", {});
    ASSERT_FALSE(t);
    // Callers split the error at this separator: the text for the user stands before it and the
    // path of the saved copy after it.
    const std::string prefix = std::string(kNotConfiguredText) + "|saved=";
    ASSERT_TRUE(t.error().starts_with(prefix)) << t.error();
    const std::filesystem::path saved = t.error().substr(prefix.size());
    EXPECT_EQ(saved.parent_path(), fx.home.path() / "Documents" / "QuillMark 5" / "feedback");
    EXPECT_TRUE(saved.filename().string().starts_with("卷宗台反馈_"));
    std::ifstream in(saved);
    std::string md((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(md.find("## 用户描述\n\n说明\n"), std::string::npos);
    // A missing configuration leaves no ticket row, unlike a failed request, which leaves one
    // marked failed.
    EXPECT_TRUE(load_local_feedback_tickets(fx.db(), kInstallation)->empty());
    EXPECT_TRUE(has_line_starting(fx.log->copy(), "[feedback] upload_failed reason=unclassified"));
    // A second failure within the same second replaces that copy whole: one
    // file with the new text, no temporary file left beside it.
    auto again = upload_feedback_report(fx.env, fx.db(), minimal_info(), "第二次", {});
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), prefix + saved.string());
    std::ifstream second(saved);
    md.assign((std::istreambuf_iterator<char>(second)), {});
    EXPECT_NE(md.find("## 用户描述\n\n第二次\n"), std::string::npos);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(saved.parent_path()), std::filesystem::directory_iterator()), 1);
    // No documents folder: the answer is the upload's text alone.
    fx.env.documents_dir = [] { return std::optional<std::filesystem::path>(); };
    EXPECT_EQ(upload_feedback_report(fx.env, fx.db(), minimal_info(), "x", {}).error(), kNotConfiguredText);
}

TEST(FeedbackUpload, ATooLongDescriptionSendsNothing) {
    Backend b;
    // Both inputs are invalid: the text is one character over the 20,000 limit and GIF is not an
    // accepted type. The error names the text, which shows that an upload checks length before
    // screenshots.
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), std::string(20'001, 'a'), {shot("image/gif", "x")});
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().starts_with("反馈正文不能超过 20000 个字符|saved=")) << t.error();
    EXPECT_TRUE(b.fake.seen().empty());
}

TEST(FeedbackSync, AMakerReplyIsCountedAndSeenKeepsTheWatermark) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
    ASSERT_TRUE(t) << t.error();
    const auto r = b.fake.add_maker_reply(t->id, "已修复");
    auto list = sync_feedback_tickets(b.fx.env, b.fx.db());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ((*list)[0].messages.size(), 1u);
    // Syncing moves the ticket's update time to that of the reply.
    EXPECT_EQ((*list)[0].updated_at, r["created_at"]);
    EXPECT_EQ(*count_local_unread_replies(b.fx.db(), kInstallation), 1u);
    // Marking up to exactly the reply's time clears it, because only replies later than the mark
    // count as unread. The returned number is what remains unread.
    EXPECT_EQ(*mark_local_feedback_tickets_seen(b.fx.db(), kInstallation, {{t->id, r["created_at"]}}), 0u);
    // A mark older than the stored one is ignored. If it were written as given, the reply would be
    // unread again and this would return 1.
    EXPECT_EQ(*mark_local_feedback_tickets_seen(b.fx.db(), kInstallation, {{t->id, "2000-01-01T00:00:00+00:00"}}), 0u);
    // Dismissed twice (after the first reply), then a newer reply brings it back.
    b.fx.clock.set_now(*core::parse_rfc3339(r["created_at"].get<std::string>()) + std::chrono::milliseconds(500));
    ASSERT_TRUE(dismiss_local_feedback_ticket(b.fx.db(), kInstallation, t->id, b.fx.clock));
    // The second dismissal finds no open row to change and reports that as an error instead of
    // quietly succeeding.
    EXPECT_EQ(dismiss_local_feedback_ticket(b.fx.db(), kInstallation, t->id, b.fx.clock).error(),
              "找不到这条反馈工单,或它已经关闭");
    b.fake.add_maker_reply(t->id, "再补充一句");
    list = sync_feedback_tickets(b.fx.env, b.fx.db());
    ASSERT_TRUE(list) << list.error();
    ASSERT_EQ(list->size(), 1u);
    // One, not two: the first reply is still covered by the earlier mark, which dismissing and
    // reopening leave alone.
    EXPECT_EQ(*count_local_unread_replies(b.fx.db(), kInstallation), 1u);
}

// Each case breaks the sync at a different point, and in all of them the local ticket list must
// stay empty.
TEST(FeedbackSync, NothingIsWrittenOnAForeignRowOrAFailedMessagesRequest) {
    struct Case {
        const char* name;
        std::function<void(qm::testing::FakeFeedbackBackend&)> arrange;
        // The whole error must equal this text, not merely begin with it.
        std::string failure_prefix;
    };
    const Case cases[] = {
        {"foreign ticket",
         [](auto& f) {
             // A row of another installation is offered to the client, which has to check
             // ownership itself instead of relying on the server's filter.
             f.add_report({{"id", "11111111-1111-4111-8111-111111111111"}, {"installation_id", "other"},
                           {"description_preview", "p"}, {"status", "open"}});
             f.show_foreign_rows();
         },
         "反馈服务返回了不属于当前 installation ID 的工单"},
        {"messages refused",
         [](auto& f) { f.answer_next("GET", "/rest/v1/feedback_messages", 500, R"({"code":"XX000"})"); },
         "拉取反馈回复失败:Supabase HTTP 500 code=XX000"},
        {"tickets unauthorised",
         [](auto& f) { f.answer_next("GET", "/rest/v1/feedback_reports", 401, R"({"code":"42501","message":"x"})"); },
         "拉取反馈工单失败:Supabase HTTP 401 code=42501"},
        {"undecodable tickets",
         [](auto& f) { f.answer_next("GET", "/rest/v1/feedback_reports", 200, R"([{"id":"a"}])"); },
         "解析反馈工单失败:code=response_decode"},
    };
    for (const auto& c : cases) {
        Backend b;
        // Gives the service a valid ticket of this installation. Without it, an empty local list
        // would prove nothing, as there might have been nothing to store.
        b.fake.add_report({{"id", "22222222-2222-4222-8222-222222222222"}, {"installation_id", kInstallation},
                           {"description_preview", "mine"}, {"status", "open"}});
        c.arrange(b.fake);
        auto got = sync_feedback_tickets(b.fx.env, b.fx.db());
        ASSERT_FALSE(got) << c.name;
        EXPECT_EQ(got.error(), c.failure_prefix) << c.name;
        EXPECT_TRUE(load_local_feedback_tickets(b.fx.db(), kInstallation)->empty()) << c.name;
    }
}

TEST(FeedbackSync, BackgroundTicksEmitTheCountOnlyWithALocalTicket) {
    Backend b;
    std::vector<std::uint32_t> emitted;
    std::vector<core::SteadyTime> deadlines;
    int ticks = 0;
    const auto start = b.fx.clock.steady_now();
    // Stands in for the sleep between ticks. Calls 1 to 3 return true and let a tick run; on call
    // 4 the counter is 3 and false ends the loop. That makes four recorded deadlines but three
    // ticks.
    auto wait = [&](core::SteadyTime deadline) {
        deadlines.push_back(deadline);
        if (ticks++ == 3) return false;
        // The counter is already raised here, so this is the second call: after the first tick and
        // before the second.
        if (ticks == 2) {
            // Between ticks the user sends a report and the maker answers it.
            auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
            EXPECT_TRUE(t);
            b.fake.add_maker_reply(t->id, "收到");
        }
        // Moves the fake clock straight to the deadline, so the test covers whole sync periods
        // without really waiting.
        b.fx.clock.advance(deadline - b.fx.clock.steady_now());
        return true;
    };
    run_feedback_background_sync(b.fx.env, b.fx.db(), [&](std::uint32_t n) { emitted.push_back(n); }, wait);
    ASSERT_EQ(deadlines.size(), 4u);
    // The first sync comes 20 seconds after the start, and later ones follow at the regular
    // period.
    EXPECT_EQ(deadlines[0] - start, std::chrono::seconds(20));
    EXPECT_EQ(deadlines[1] - deadlines[0], kFeedbackSyncPeriod);
    // The first tick had no local ticket: no request, no event.
    EXPECT_EQ(emitted, (std::vector<std::uint32_t>{1, 1}));
    // Background sync needs a configured service and is off in the Dev variant; each condition is
    // tested by itself, then the normal case.
    EXPECT_FALSE(feedback_sync_enabled(FeedbackFixture("", "").env));
    auto dev = b.fx.env;
    dev.variant = base::AppVariant::Dev;
    EXPECT_FALSE(feedback_sync_enabled(dev));
    EXPECT_TRUE(feedback_sync_enabled(b.fx.env));
}

TEST(FeedbackFollowUp, UploadsDiagnosticThenScreenshotsThenPostsTheMessage) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
    ASSERT_TRUE(t) << t.error();
    auto m = append_feedback_message(b.fx.env, b.fx.db(), t->id, " 补充 Bearer abcdefghijklmnopqrstuvwxyz012345 ", minimal_info(),
                                     {shot("image/png", png_bytes()), shot("image/jpeg", jpeg_bytes()), shot("image/png", png_bytes())});
    ASSERT_TRUE(m) << m.error();
    const auto paths = b.fake.object_paths();
    ASSERT_EQ(paths.size(), 4u);
    // The message id is part of the object paths, which are used before the message is posted, so
    // the id is settled on the client first.
    const std::string p = t->id + "/messages/" + m->id + "/";
    // Screenshots are numbered from 1 on their own; the diagnostic does not take up a number.
    EXPECT_EQ(paths, (std::vector<std::string>{p + "diagnostic.md", p + "1.png", p + "2.jpg", p + "3.png"}));
    const auto md = b.fake.object(p + "diagnostic.md");
    ASSERT_TRUE(md);
    // The description section of the diagnostic shows the placeholder, as the reply text travels
    // in the message body.
    EXPECT_NE(md->find("(用户未填写)"), std::string::npos);
    EXPECT_NE(md->find("`0f8fafc1`"), std::string::npos);
    const auto seen = b.fake.seen();
    // Asks the service to send the stored row back, whereas the ticket insert asks for a minimal
    // answer.
    EXPECT_EQ(seen.back().headers.at("Prefer"), "return=representation");
    EXPECT_EQ(seen.back().body.find("abcdefghijklmnopqrstuvwxyz012345"), std::string::npos);
    // One diagnostic plus three screenshots.
    EXPECT_EQ(m->attachments.size(), 4u);
    auto list = load_local_feedback_tickets(b.fx.db(), kInstallation);
    ASSERT_EQ((*list)[0].messages.size(), 1u);
    // A follow-up by the user moves the ticket's update time too, just as a maker's reply does.
    EXPECT_EQ((*list)[0].updated_at, m->created_at);
}

TEST(FeedbackFollowUp, ALongDiagnosticIsCutAndTheInstallationIsThisOne) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
    ASSERT_TRUE(t) << t.error();
    auto info = minimal_info();
    // Deliberately a different installation from the fixture's, to show that the diagnostic takes
    // its id from the environment and not from the collected info.
    info.installation_id = "11111111-2222-4333-8444-999999999999";
    // 150 lines of 1,990 characters are 298,500, well beyond the 200,000 the diagnostic may have.
    for (int i = 0; i < 150; ++i) info.stderr_tail.push_back(std::string(1990, 'a' + i % 26));
    // The body is exactly at the 20,000 limit and must be accepted.
    auto m = append_feedback_message(b.fx.env, b.fx.db(), t->id, std::string(20'000, 'b'), info, {});
    ASSERT_TRUE(m) << m.error();
    const auto md = b.fake.object(t->id + "/messages/" + m->id + "/diagnostic.md");
    ASSERT_TRUE(md);
    // The limit counts Unicode characters rather than bytes and includes the closing notice, so
    // the text before it is cut further to make room.
    EXPECT_EQ(core::count_scalars(*md), 200'000u);
    EXPECT_TRUE(md->ends_with("\n\n> 诊断过长，已截断。\n"));
    EXPECT_NE(md->find("`0f8fafc1`"), std::string::npos);
    EXPECT_EQ(md->find("11111111"), std::string::npos);
}

TEST(FeedbackFollowUp, RefusesBeforeSending) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
    ASSERT_TRUE(t) << t.error();
    // The ticket upload has already sent requests, so the final check compares with this count
    // instead of zero.
    const auto before = b.fake.seen().size();
    struct Case {
        std::string ticket;
        std::string body;
        std::vector<FeedbackScreenshotInput> shots;
        std::string failure;
    };
    // The cases pin the order of checks. 20,001 blanks fail on length, so length is measured
    // before trimming; three blanks fail as empty. In the third case text and screenshot are both
    // bad and the screenshot is named, so screenshots are checked before the text. The last has
    // valid text but a ticket id unknown on this device.
    const Case cases[] = {
        {t->id, std::string(20'001, ' '), {}, "反馈回复不能超过 20000 个字符"},
        {t->id, std::string(20'000, 'a').substr(0, 0) + "   ", {}, "反馈回复不能为空"},
        {t->id, std::string(20'001, 'a'), {shot("image/gif", "x")}, "第 1 张截图格式不支持,仅支持 PNG、JPEG、WebP"},
        {"33333333-3333-4333-8333-333333333333", "hi", {}, "找不到当前设备提交的反馈工单"},
    };
    for (const auto& c : cases) {
        auto got = append_feedback_message(b.fx.env, b.fx.db(), c.ticket, c.body, std::nullopt, c.shots);
        ASSERT_FALSE(got) << c.failure;
        EXPECT_EQ(got.error(), c.failure);
    }
    EXPECT_EQ(b.fake.seen().size(), before);
}

// A request the client cannot build fails under its own name, without an
// elapsed time, and nothing reaches the service.
TEST(FeedbackRequests, ARequestThatCannotBeBuiltIsNamedAndUntimed) {
    // The first is no URL at all, the second is well formed but not HTTP.
    for (const std::string base : {"not a url", "ftp://127.0.0.1:9"}) {
        Backend b;
        auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
        ASSERT_TRUE(t) << t.error();
        const auto before = b.fake.seen().size();
        // The address is changed only after the upload, because the follow-up needs a ticket that
        // was sent successfully.
        b.fx.env.base_url = base;
        const auto synced = sync_feedback_tickets(b.fx.env, b.fx.db());
        ASSERT_FALSE(synced) << base;
        const auto appended = append_feedback_message(b.fx.env, b.fx.db(), t->id, "hi", std::nullopt, {});
        ASSERT_FALSE(appended) << base;
        struct Case {
            std::string got, context;
        };
        // Sync and follow-up each have their own text for this stage, used both in the returned
        // error and as op in the log line.
        for (const Case& c : {Case{synced.error(), "构建反馈工单请求失败"}, Case{appended.error(), "构建追加反馈回复请求失败"}}) {
            EXPECT_TRUE(c.got.starts_with(c.context + ":code=")) << base << ": " << c.got;
            EXPECT_EQ(c.got.find("elapsed_ms="), std::string::npos) << base << ": " << c.got;
            EXPECT_TRUE(has_line_starting(b.fx.log->copy(), "[feedback] transport op=" + c.context + " code=")) << base;
        }
        EXPECT_EQ(b.fake.seen().size(), before) << base;
        EXPECT_FALSE((*load_local_feedback_tickets(b.fx.db(), kInstallation))[0].last_error) << "the ticket row is untouched";
    }
}

TEST(FeedbackFollowUp, AFailedUploadKeepsTheSummaryAndASyncedAuthorAttachmentIsRefused) {
    Backend b;
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), minimal_info(), "x", {});
    ASSERT_TRUE(t) << t.error();
    b.fake.answer_next("POST", "/storage/v1/object/feedback-screenshots/.*/2\\.png", 500, "{}");
    auto m = append_feedback_message(b.fx.env, b.fx.db(), t->id, "hi", std::nullopt,
                                     {shot("image/png", png_bytes()), shot("image/png", png_bytes())});
    ASSERT_FALSE(m);
    // The refused body is an empty object without a code, so the summary falls back to
    // runtime_failure.
    EXPECT_EQ(m.error(), "反馈操作失败:HTTP 500 code=runtime_failure");
    // Once an upload request has failed, the same summary is returned and kept on the ticket, in
    // contrast to a request that could not be built.
    EXPECT_EQ((*load_local_feedback_tickets(b.fx.db(), kInstallation))[0].last_error, m.error());
    // The message is posted only after its attachments are stored, so a failed screenshot leaves
    // no message behind.
    EXPECT_TRUE(b.fake.messages().empty());

    // The attachment itself is well formed and its path fits the ticket and message; the sender
    // alone makes it unacceptable.
    b.fake.add_message({{"id", "m-a"}, {"report_id", t->id}, {"installation_id", kInstallation}, {"sender", "author"},
                        {"body", "看图"},
                        {"attachments", json::array({{{"kind", "screenshot"}, {"filename", "反馈截图 1.png"},
                                                      {"mime_type", "image/png"},
                                                      {"storage_path", t->id + "/messages/m-a/1.png"},
                                                      {"size_bytes", 3}}})}});
    auto synced = sync_feedback_tickets(b.fx.env, b.fx.db());
    ASSERT_FALSE(synced);
    EXPECT_EQ(synced.error(), "作者回复不允许带附件");
}

TEST(FeedbackStartup, SendsOneUnhandledEntryCutAndRedacted) {
    Backend b;
    const std::string token = "Bearer abcdefghijklmnopqrstuvwxyz0123456789";
    // The token sits at the very front, so cutting the tail cannot be what removes it; redaction
    // has to.
    std::string stack = token + " " + std::string(10'000, 's');
    std::vector<diagnostics::ConsoleError> got_console;
    // The callback receives the console entries and returns the diagnostic info, which lets the
    // test see the entry before it goes into the report. The blank description must count as
    // missing.
    auto t = report_startup_failure(b.fx.env, b.fx.db(), stack, std::string("   "), [&](const auto& console) {
        got_console = console;
        return minimal_info();
    });
    ASSERT_TRUE(t) << t.error();
    ASSERT_EQ(got_console.size(), 1u);
    EXPECT_EQ(got_console[0].level, "unhandled");
    EXPECT_FALSE(got_console[0].at);
    EXPECT_EQ(got_console[0].message.find("abcdefghijklmnopqrstuvwxyz0123456789"), std::string::npos);
    EXPECT_LE(core::count_scalars(got_console[0].message), 4000u);
    // The expected text fixes the order: cut to 4,000 characters first, then redact. Cutting by
    // bytes is the same thing here because the stack is ASCII.
    EXPECT_EQ(got_console[0].message, base::redact_secrets(stack.substr(0, 4000)));
    EXPECT_EQ(b.fake.reports()[0]["description_preview"], "界面加载失败");

    FeedbackFixture off("", "");
    auto failed = report_startup_failure(off.env, off.db(), "x", std::nullopt, [](const auto&) { return minimal_info(); });
    ASSERT_FALSE(failed);
    // A failed startup report returns the plain text without a saved path, and no Documents folder
    // is created, unlike a normal upload that fails.
    EXPECT_EQ(failed.error(), kNotConfiguredText);
    EXPECT_TRUE(has_line_starting(off.log->copy(), "[feedback] startup_upload_failed reason=unclassified"));
    EXPECT_FALSE(std::filesystem::exists(off.home.path() / "Documents"));
}

TEST(FeedbackStartup, CutsByCharactersAndFallsBackToTheDefaultDescription) {
    struct Case {
        std::string stack;
        std::optional<std::string> description;
        std::string message;
        std::string preview;
    };
    std::string long_cjk;
    for (int i = 0; i < 10'000; ++i) long_cjk += "栈";
    const Case cases[] = {
        {long_cjk, std::nullopt, long_cjk.substr(0, 4000 * 3), "界面加载失败"},
        {"", std::string(""), "", "界面加载失败"},
        {" at main.ts:1 ", std::string(" \t\n "), " at main.ts:1 ", "界面加载失败"},
        {"x", std::string("  点了导入就白屏  "), "x", "点了导入就白屏"},
    };
    for (const auto& c : cases) {
        Backend b;
        std::vector<diagnostics::ConsoleError> console;
        auto t = report_startup_failure(b.fx.env, b.fx.db(), c.stack, c.description, [&](const auto& entries) {
            console = entries;
            return minimal_info();
        });
        ASSERT_TRUE(t) << t.error();
        ASSERT_EQ(console.size(), 1u);
        EXPECT_EQ(console[0].message, c.message) << c.preview;
        const auto reports = b.fake.reports();
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_EQ(reports[0]["description_preview"], c.preview);
        EXPECT_FALSE(reports[0].contains("screenshots"));
        EXPECT_FALSE(std::filesystem::exists(b.fx.home.path() / "Documents"));
    }
}

// A secret written into the program's log reaches the collected bundle's
// log lines, and leaves the machine in none of the bodies a report and a
// follow-up send.
TEST(FeedbackUpload, ASecretInALogLineLeavesInNoBody) {
    Backend b;
    qm::testing::TempDir root;
    const auto paths = base::build_v5_paths(root.path(), base::AppVariant::Stable);
    const std::string key = "sk-abcdefghijklmnopqrstuvwx0123";
    const std::string bearer = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::filesystem::create_directories(paths.logs_dir());
    // The unnamed stream is destroyed at the end of this statement, which flushes and closes the
    // file before the collector reads it. The two lines cover two notations, a key=value pair and
    // an Authorization header.
    std::ofstream(paths.logs_dir() / "quillmark.log")
        << "[10:00:00.000] [provider] verify failed marker-7f3 api_key=" << key << "\n"
        << "[10:00:01.000] [provider] request error marker-8e4 Authorization: Bearer " << bearer << "\n";
    diagnostics::DiagnosticCollectionOptions options;
    options.database = &b.fx.db();
    // Goes through the JSON form and back, so the info handed to the upload has passed the real
    // collector and decoder.
    auto info = diagnostics::decode_diagnostic_info(diagnostics::collect_diagnostic_info(&paths, core::Json::array(), nullptr, options));
    ASSERT_TRUE(info) << info.error().text();
    auto t = upload_feedback_report(b.fx.env, b.fx.db(), *info, "x", {});
    ASSERT_TRUE(t) << t.error();
    auto m = append_feedback_message(b.fx.env, b.fx.db(), t->id, "补充", *info, {});
    ASSERT_TRUE(m) << m.error();
    const auto md = b.fake.object(t->id + "/messages/" + m->id + "/diagnostic.md");
    ASSERT_TRUE(md);
    // The diagnostic object is added explicitly so that its text is searched as well.
    const std::string bodies = b.fake.all_bodies() + *md;
    // The markers prove that the log lines were collected. Without them the two checks for missing
    // secrets would also pass on a report with no log in it.
    EXPECT_NE(bodies.find("marker-7f3"), std::string::npos) << "the log lines are in the report";
    EXPECT_NE(bodies.find("marker-8e4"), std::string::npos);
    EXPECT_EQ(bodies.find(key), std::string::npos);
    EXPECT_EQ(bodies.find(bearer), std::string::npos);
}

TEST(FeedbackProbe, AnyAnswerIsReachable) {
    Backend b;
    auto p = probe_feedback_service(b.fx.env);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->outcome, "ok");
    // The probe sends no credentials, since it asks only whether the service answers.
    EXPECT_EQ(b.fake.seen()[0].headers.count("Authorization"), 0u);
    // Without configuration there is no result at all, as distinct from a result that says the
    // service is down.
    EXPECT_FALSE(probe_feedback_service(FeedbackFixture("", "").env));
    // A loopback port where nothing is expected to listen: the probe still returns a value, with
    // an outcome other than ok.
    FeedbackFixture closed("http://127.0.0.1:1", "k");
    auto down = probe_feedback_service(closed.env);
    ASSERT_TRUE(down);
    EXPECT_NE(down->outcome, "ok");
}

}  // namespace
}  // namespace qm::feedback
