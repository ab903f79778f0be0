/*
 * Checks the retry through its registered command and the transcription by direct calls, against
 * the fixture's database, event list and launcher. The tests start from the state the intake
 * leaves, 'ready' for text and 'unsupported' for audio, and clear what was recorded during the
 * set-up. They then compare the row, the events and the started workers. States that a worker
 * would leave behind are written with SQL.
 */
#include "workspace/workspace_attachments/retry_transcribe.h"

#include <gtest/gtest.h>

#include "workspace/workspace_attachments/attachment_test_support.h"
#include "workspace/workspace_attachments/commands.h"

namespace qm::workspace_attachments {
namespace {

namespace fs = std::filesystem;
using testing::AttachmentFixture;

class RetryAndTranscribe : public AttachmentFixture {
protected:
    // The base set-up has to run first, since the lines after it use the fixture's command table
    // and database.
    void SetUp() override {
        AttachmentFixture::SetUp();
        register_workspace_attachment_recognition_commands(table);
        workspace = standalone_workspace();
    }

    // A file attached through the intake; gives its id.
    std::string attach(const std::string& name, const std::string& content) {
        const fs::path file = dir.path() / "picked" / name;
        qm::testing::write_file(file, content);
        auto answer = add(workspace, {file});
        EXPECT_TRUE(answer.ok()) << answer.body();
        const core::Json& added = (*answer.json())["added"];
        EXPECT_EQ(added.size(), 1u) << answer.body();
        return added.empty() ? std::string() : added[0]["id"].get<std::string>();
    }
    std::string attach_text() { return attach("案情摘要.txt", "原告诉称被告拖欠借款十万元，约定月底归还。"); }
    // The content is not audio on purpose: the requests tested here look only at the name.
    std::string attach_audio(const std::string& name = "会见录音.m4a") { return attach(name, "not really audio"); }

    // A NULL comes back as "<null>", which keeps a cleared column apart from one holding empty
    // text. The column name is pasted into the SQL as it stands.
    std::string column(const std::string& id, const std::string& col) {
        return text("SELECT COALESCE(" + col + ", '<null>') FROM workspace_attachments WHERE id = " + q(id));
    }
    std::string error_of(const commands::CommandAnswer& a) { return a.ok() ? "" : a.error()->text(); }
    // Without a value the key is left out of the arguments, which is a different request from
    // sending false.
    commands::CommandAnswer retry(const std::string& id, std::optional<bool> dewatermark = std::nullopt) {
        core::Json args = {{"workspaceId", workspace}, {"attachmentId", id}};
        if (dewatermark) args["dewatermark"] = *dewatermark;
        return call("workbench_retry_attachment_ocr_v5", std::move(args));
    }
    // Makes later counts belong to the request under test and not to the attaching before it. Both
    // lists are cleared under the events lock.
    void forget_seen() {
        std::lock_guard guard(events_mu);
        events.clear();
        launcher->started.clear();
    }
    // Takes events_mu itself, so a test should not call it while holding that lock.
    size_t events_seen() {
        std::lock_guard guard(events_mu);
        return events.size();
    }

    // Leaves authorize_surface empty, which is enough because these tests use only user-selected
    // attachments. The settings result is captured by value, so each load gives the same outcome,
    // be it settings or an error.
    AttachmentRequeue requeue(std::expected<settings::Settings, std::string> settings) {
        AttachmentRequeue r;
        r.pool = &database().pool();
        r.events = hub.get();
        r.worker = launcher.get();
        r.load_settings = [settings] { return settings; };
        // Counts instead of warming anything up. It refers to the fixture, so the returned struct
        // must not outlive the test.
        r.warm_up_asr = [this] { ++warm_ups; };
        return r;
    }
    // Provider and address together are what lets the channel check pass; default settings fail
    // it.
    static settings::Settings with_home_box() {
        settings::Settings s;
        s.transcription_provider = "reradivi";
        s.reradivi_asr_endpoint = "http://127.0.0.1:9/asr";
        return s;
    }

    std::string workspace;
    int warm_ups = 0;
};

TEST_F(RetryAndTranscribe, RetryQueuesPlainOrDewatermarkedAndRefusesWhileQueued) {
    const std::string id = attach_text();
    ASSERT_EQ(column(id, "extraction_status"), "ready");
    // Remembered before the retry, which sets the reference to NULL and would leave no path to
    // look up.
    const fs::path derived = paths.source_views_dir / column(id, "derived_text_ref");
    forget_seen();

    // A page that leaves the option out asks for a plain recognition.
    auto plain = retry(id);
    ASSERT_TRUE(plain.ok()) << error_of(plain);
    EXPECT_EQ(plain.body(), "null");
    EXPECT_EQ(column(id, "extraction_status"), "needs_ocr");
    EXPECT_EQ(column(id, "last_error"), "[workspace_ocr:queued] 用户要求重新抽取");
    EXPECT_EQ(column(id, "derived_text_ref"), "<null>");
    EXPECT_EQ(column(id, "derived_text_sha256"), "<null>");
    EXPECT_TRUE(fs::exists(derived)) << "the worker writes the new text over it";
    {
        // The lock covers both lists and ends with this block, before events_seen takes it again
        // below.
        std::lock_guard guard(events_mu);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].first, kAttachmentProgressEvent);
        // The whole payload is compared, so "error" has to be present as null and an extra key
        // would fail the test.
        EXPECT_EQ(events[0].second,
                  (core::Json{{"workspaceId", workspace}, {"attachmentId", id}, {"status", "queued"}, {"error", nullptr}}));
        ASSERT_EQ(launcher->started.size(), 1u);
        const AttachmentWorkerRequest& started = launcher->started[0];
        EXPECT_EQ(started.attachment_id, id);
        EXPECT_EQ(started.workspace_id, workspace);
        EXPECT_EQ(started.data_space_id, space);
        EXPECT_FALSE(started.remove_watermark);
        EXPECT_EQ(started.principal_id, "");
    }

    // A second click while the row waits: refused, nothing written or sent.
    const std::string updated = column(id, "updated_at");
    // Asks for the other kind of recognition, so that a request wrongly let through would show up
    // as a different reason in last_error.
    EXPECT_EQ(error_of(retry(id, true)), kAttachmentBusyText);
    EXPECT_EQ(column(id, "last_error"), "[workspace_ocr:queued] 用户要求重新抽取");
    // A requeue writes updated_at along with the state, so the old value shows that the update
    // matched no row.
    EXPECT_EQ(column(id, "updated_at"), updated);
    EXPECT_EQ(events_seen(), 1u);
    EXPECT_EQ(launcher->started.size(), 1u);

    // Once the worker failed it, the de-watermarked recognition.
    exec("UPDATE workspace_attachments SET extraction_status = 'failed', last_error = '识别失败' WHERE id = " + q(id));
    // 'failed' is one of the accepted states, so the same row can be queued again. The option must
    // reach both the stored marker and the worker's flag.
    ASSERT_TRUE(retry(id, true).ok());
    EXPECT_EQ(column(id, "last_error"), "[workspace_ocr:queued] 用户要求去水印重识别");
    ASSERT_EQ(launcher->started.size(), 2u);
    EXPECT_TRUE(launcher->started[1].remove_watermark);
}

TEST_F(RetryAndTranscribe, RetryRefusals) {
    const std::string audio = attach_audio();
    ASSERT_EQ(column(audio, "extraction_status"), "unsupported");
    const std::string removed = attach_text();
    ASSERT_TRUE(call("workbench_remove_attachment_v5", {{"workspaceId", workspace}, {"attachmentId", removed}}).ok());
    // The same source file as the removed one, attached again as a row of its own.
    const std::string processing = attach_text();
    exec("UPDATE workspace_attachments SET extraction_status = 'needs_ocr', derived_text_ref = NULL, "
         "derived_text_sha256 = NULL, last_error = '[workspace_ocr:processing] x' WHERE id = " + q(processing));
    forget_seen();
    struct Case {
        std::string id, answer;
    };
    // The first two rows pass the scope check and are refused by the update's state condition. The
    // last two already end at the read of the origin, hence the different answer.
    const Case cases[] = {
        {audio, std::string(kAttachmentBusyText)},  // retry never starts from "unsupported"
        {processing, std::string(kAttachmentBusyText)},
        {removed, "attachment_ocr_retry_scope_rejected"},
        {"no-such-attachment", "attachment_ocr_retry_scope_rejected"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(retry(c.id)), c.answer) << c.id;
    // The remaining checks show that a refusal has no side effects: the state is unchanged, no
    // event is sent and no worker starts.
    EXPECT_EQ(column(audio, "extraction_status"), "unsupported");
    EXPECT_EQ(events_seen(), 0u);
    EXPECT_TRUE(launcher->started.empty());
}

TEST_F(RetryAndTranscribe, TranscriptionQueuesAnAudioFileWithItsMarker) {
    const std::string audio = attach_audio("会见录音.M4A");
    // Holds a plain text file in spite of the variable's name; its .txt ending is what gets it
    // refused below.
    const std::string pdf_like = attach_text();
    ASSERT_EQ(column(audio, "extraction_status"), "unsupported");
    forget_seen();

    // The channel is checked before the row is read.
    settings::Settings off;
    // The unknown id is deliberate: had the row been looked up first, the answer would be the
    // scope rejection.
    EXPECT_EQ(transcribe_workspace_attachment(requeue(off), space, workspace, "no-such-attachment").error(),
              "还没有可用的录音转文字通道，请先到设置 → 外部服务 → 录音转文字 配置并验证。");
    // The loader's own error text must come through behind the fixed prefix.
    EXPECT_EQ(transcribe_workspace_attachment(requeue(std::unexpected(std::string("设置文件损坏"))), space, workspace,
                                              audio)
                  .error(),
              "读取设置失败: 设置文件损坏");
    EXPECT_EQ(transcribe_workspace_attachment(requeue(with_home_box()), space, workspace, pdf_like).error(),
              "这份材料不是录音，不能转录为文字");
    // The same unknown id as above, but with a working channel the request now gets as far as the
    // scope query.
    EXPECT_EQ(transcribe_workspace_attachment(requeue(with_home_box()), space, workspace, "no-such-attachment").error(),
              "attachment_transcription_scope_rejected");
    EXPECT_EQ(column(audio, "extraction_status"), "unsupported");
    EXPECT_EQ(events_seen(), 0u);

    // Capital letters in the extension are fine.
    auto queued = transcribe_workspace_attachment(requeue(with_home_box()), space, workspace, audio);
    ASSERT_TRUE(queued) << queued.error();
    // Reached straight from 'unsupported', the state from which a retry is refused.
    EXPECT_EQ(column(audio, "extraction_status"), "needs_ocr");
    EXPECT_EQ(column(audio, "last_error"), "[workspace_ocr:queued] 用户要求转录为文字");
    EXPECT_EQ(events_seen(), 1u);
    ASSERT_EQ(launcher->started.size(), 1u);
    EXPECT_FALSE(launcher->started[0].remove_watermark);
    EXPECT_EQ(launcher->started[0].principal_id, "");
    // Exactly one: the four refused requests above must not have started a warm-up.
    EXPECT_EQ(warm_ups, 1);

    // The file is still a valid recording in scope, so this request is stopped by the update, as
    // the row already waits. Neither a worker nor a warm-up may follow.
    EXPECT_EQ(transcribe_workspace_attachment(requeue(with_home_box()), space, workspace, audio).error(),
              kAttachmentBusyText);
    EXPECT_EQ(launcher->started.size(), 1u);
    EXPECT_EQ(warm_ups, 1);
}

}  // namespace
}  // namespace qm::workspace_attachments
