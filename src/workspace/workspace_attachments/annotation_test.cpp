/*
 * Runs the manual and the automatic visual annotation of workspace attachments against a scripted
 * vision model, then checks the derived text file, the row and the requests the model received.
 * The fixture brings an attachment to the recognised state without a real worker: it attaches a
 * file, then writes text and row itself under the text lock. A test scripts the model's answer,
 * calls the command or the function, and compares the file with what the materials composer gives
 * for the same lines. The credential is stored test by test, so leaving it out exercises the
 * refusal.
 */
#include "workspace/workspace_attachments/annotation.h"

#include <gtest/gtest.h>

#include <thread>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/credentials/credential_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "case/materials/visual_annotation.h"
#include "documents/pdf/pdf_test_support.h"
#include "case/recognition/recognition.h"
#include "agent/vision_connector/recognition_port.h"
#include "workspace/workspace_attachments/attachment_test_support.h"
#include "workspace/workspace_attachments/commands.h"
#include "workspace/workspace_attachments/derived_text.h"
#include "workspace/workspace_attachments/retry_transcribe.h"
#include "png_test_support.h"

namespace qm::workspace_attachments {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;
using testing::AttachmentFixture;

// A real picture: a red square of the given side, as PNG.
std::string red_png(int side) { return qm::testing::test_png(side, side, 0.9, 0.1, 0.1); }

// Nothing in this file empties the recent log between tests, so a needle has to be specific enough
// not to match a line that an earlier test wrote.
bool logged(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// The attachment commands with the program's recognition port over a fake
// vision model on 127.0.0.1, a credential store in the test's own data
// home, and the DeepSeek fallback as the route (no chat model chosen).
class Annotation : public AttachmentFixture {
protected:
    void SetUp() override {
        // The base set-up comes first because it readies the command table, the paths and the
        // managed state that the lines below add to.
        AttachmentFixture::SetUp();
        register_workspace_attachment_recognition_commands(table);
        std::optional<credentials::OpenedCredentialStore> opened;
        credentials::testing::open_stable_test_store(credential_paths, opened, nullptr);
        // Stops the set-up here if the store did not open, since the next line dereferences
        // `opened`.
        ASSERT_TRUE(opened);
        broker = std::make_shared<credentials::CredentialBroker>(opened->metadata, opened->vault);
        vision_connector::RecognitionPortServices services;
        services.load_settings = []() -> std::expected<settings::Settings, std::string> { return settings::Settings{}; };
        services.read_catalog = [] { return std::optional<agent_runtime::Catalog>(); };
        // The port shares this very broker, so a key that a test saves after the set-up is found
        // on the next request.
        services.broker = [b = broker]() -> std::expected<std::shared_ptr<credentials::CredentialBroker>, std::string> {
            return b;
        };
        // Read through `this` when the port asks for it, so the port must not be used once the
        // fixture is gone. Just the DeepSeek address is pointed at the fake.
        services.service_bases = [this] {
            llm_gateway::LlmServiceBases bases;
            bases.deepseek = fake.base_url();
            return bases;
        };
        services.exchange.refresh_box_profile = false;
        vision = std::make_shared<vision_connector::AppRecognitionPort>(std::move(services));
        // Registered as the interface type, while `vision` keeps the same object for tests that
        // call the annotation functions directly.
        state.manage(std::shared_ptr<recognition::MaterialRecognitionPort>(vision));
        workspace = standalone_workspace();
    }

    // Goes through the broker that the port holds. A test that skips this call gets the port's
    // refusal instead of a request to the fake.
    void with_deepseek_key() {
        credentials::BrokerSaveRequest r;
        r.owner_scope = credentials::CredentialOwnerScope::provider("pi.deepseek");
        r.provider_or_connector_id = "pi.deepseek";
        r.kind = credentials::CredentialKind::api_key;
        r.handle = credentials::CredentialHandle::generate();
        r.secret = credentials::testing::secret_of("sk-deep");
        ASSERT_TRUE(broker->save_new_verified_credential(std::move(r)));
    }
    // Scripts one successful chat completion. The observation is dumped to a string first because
    // a completion's `content` is text: the annotation step has to parse JSON out of a JSON
    // string, as with a real model.
    void model_says(const Json& observation) {
        fake.script(qm::testing::FakeAnswer::raw(
            200, Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", observation.dump()}}},
                                                    {"finish_reason", "stop"}}})}}
                     .dump()));
    }

    // The same name gives the same path again, which lets a test overwrite a source file after it
    // was attached.
    fs::path picked(const std::string& name) {
        fs::create_directories(dir.path() / "picked");
        return dir.path() / "picked" / name;
    }
    // Uses EXPECT because ASSERT cannot leave a function that returns a value. When nothing was
    // added it gives an empty id rather than indexing an empty list.
    std::string attach(const fs::path& file) {
        auto answer = add(workspace, {file});
        EXPECT_TRUE(answer.ok()) << answer.body();
        const core::Json& added = (*answer.json())["added"];
        EXPECT_EQ(added.size(), 1u) << answer.body();
        return added.empty() ? std::string() : added[0]["id"].get<std::string>();
    }
    // A photo the worker has recognised with `recognised` as its text.
    std::string recognised_photo(const std::string& recognised, const std::string& name = "快递封套.png") {
        qm::testing::write_file(picked(name), red_png(64));
        const std::string id = attach(picked(name));
        // Shows that the picture gave no text by itself, so the text a test sees later comes from
        // `store_recognised`.
        EXPECT_EQ(column(id, "extraction_status"), "needs_ocr");
        store_recognised(id, recognised);
        return id;
    }
    // What the text worker does with a recognised text: under the text
    // lock, the file, then the row.
    void store_recognised(const std::string& id, const std::string& recognised) {
        // Held to the end of the function, so it covers the UPDATE too. Called from another thread
        // during an annotation, this line waits until the annotation lets go; the race test
        // depends on that.
        const AttachmentTextLock lock = lock_attachment_derived_text(id);
        auto written = write_attachment_derived_text(paths, workspace, id, recognised, lock);
        ASSERT_TRUE(written) << written.error();
        exec("UPDATE workspace_attachments SET extraction_status = 'ready', last_error = NULL, derived_text_ref = " +
             q(written->derived_text_ref) + ", derived_text_sha256 = " + q(written->derived_text_sha256) +
             " WHERE id = " + q(id));
    }

    // `col` goes into the SQL unquoted, so pass a column name or expression, not a value. NULL
    // comes back as "<null>", which keeps it apart from an empty string.
    std::string column(const std::string& id, const std::string& col) {
        return text("SELECT COALESCE(" + col + ", '<null>') FROM workspace_attachments WHERE id = " + q(id));
    }
    // Follows the reference the row holds now, so it reads the current file even if a write moved
    // the row to another one. An unreadable file gives a marker text, which makes a comparison
    // fail with a clear message.
    std::string derived(const std::string& id) {
        return core::read_file(paths.source_views_dir / column(id, "derived_text_ref")).value_or("<unreadable>");
    }
    // The row's digest names exactly the bytes on disk.
    void expect_row_names_file(const std::string& id) {
        EXPECT_EQ(column(id, "derived_text_sha256"), core::sha256_hex(derived(id)));
    }
    commands::CommandAnswer annotate(const std::string& id) {
        return call("annotate_workspace_attachment_visually_v5", {{"workspaceId", workspace}, {"attachmentId", id}});
    }
    std::string error_of(const commands::CommandAnswer& a) { return a.ok() ? "" : a.error()->text(); }

    qm::testing::TempDir home;
    // Declared after `home` because members are initialised in order and this one reads its path.
    // On teardown the variable is restored before the folder goes.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", home.path().string()};
    base::V5Paths credential_paths;
    std::shared_ptr<credentials::CredentialBroker> broker;
    qm::testing::FakeChatCompletions fake;
    std::shared_ptr<vision_connector::AppRecognitionPort> vision;
    std::string workspace;
};

// The second run starts from a file that already has a block. Its expected text is composed from
// `body`, taken before the first run, so a stacked block or a changed body would fail.
TEST_F(Annotation, AnnotatingTwiceLeavesOneBlockOverTheSameText) {
    const std::string recognised = "收件人：张三\n地址：北京市朝阳区";
    const std::string id = recognised_photo(recognised);
    const std::string body = derived(id);
    with_deepseek_key();
    // The second observation has outer and repeated spaces: "  上面印着   寄件须知 " must come out as
    // "上面印着 寄件须知". The uncertainty follows the observations as the third line.
    model_says({{"observations", {"一个快递封套", "  上面印着   寄件须知 "}}, {"uncertainties", {"单号看不清"}}});

    auto first = annotate(id);
    ASSERT_TRUE(first.ok()) << error_of(first);
    EXPECT_EQ(*first.json(), (Json{{"attachmentId", id},
                                   {"annotationLines", {"一个快递封套", "上面印着 寄件须知", "单号看不清"}},
                                   {"providerModel", "deepseek/deepseek-flash"}}));
    // The last argument holds the notes; it is empty for a picture, unlike for a PDF.
    EXPECT_EQ(derived(id), materials::compose_visual_annotation(body, {"一个快递封套", "上面印着 寄件须知", "单号看不清"}, {}));
    expect_row_names_file(id);
    EXPECT_EQ(column(id, "extraction_status"), "ready");
    ASSERT_EQ(fake.requests().size(), 1u);
    const Json& sent = fake.requests()[0].body;
    // The message has two parts in a fixed order, the question as text and then the picture as an
    // inline data URL.
    EXPECT_NE(sent["messages"][0]["content"][0]["text"].get<std::string>().find(materials::kVisionQuestion),
              std::string::npos);
    EXPECT_TRUE(sent["messages"][0]["content"][1]["image_url"]["url"].get<std::string>().starts_with("data:image/png;"));

    model_says({{"observations", {"一张收据"}}});
    ASSERT_TRUE(annotate(id).ok());
    EXPECT_EQ(derived(id), materials::compose_visual_annotation(body, {"一张收据"}, {}));
    expect_row_names_file(id);
}

TEST_F(Annotation, APdfGetsTheFirstPageNote) {
    // Two pages, so that what the model sees of page 1 is less than the whole document.
    ASSERT_TRUE(pdf::testing::write_test_pdf(
        picked("判决书.pdf"), {{595, 842, "Judgment of the court, page one"}, {595, 842, "Page two of the judgment"}}));
    const std::string id = attach(picked("判决书.pdf"));
    // Whether its text layer is taken or it waits for the worker's OCR.
    if (column(id, "extraction_status") != "ready") store_recognised(id, "判决书正文：原告诉称被告拖欠借款。");
    ASSERT_EQ(column(id, "extraction_status"), "ready");
    const std::string body = derived(id);
    with_deepseek_key();
    model_says({{"observations", {"一份打印的判决书首页"}}});

    auto done = annotate(id);
    ASSERT_TRUE(done.ok()) << error_of(done);
    EXPECT_EQ((*done.json())["annotationLines"], (Json{"一份打印的判决书首页"}));
    // The first-page note is passed apart from the lines: it belongs in the file, while the
    // command's answer above lists just the model's own line.
    EXPECT_EQ(derived(id), materials::compose_visual_annotation(body, {"一份打印的判决书首页"},
                                                                {std::string(materials::kFirstPageOnlyNote)}));
    // Spells the layout out, because the comparison above uses the composer itself and would
    // accept whatever wording it produced.
    EXPECT_NE(derived(id).find("> （仅看了原件第 1 页）\n（以下为原识别正文，一字未动）\n\n"), std::string::npos);
    ASSERT_EQ(fake.requests().size(), 1u);
    expect_row_names_file(id);
}

TEST_F(Annotation, WithoutAUsableVisionModelNothingIsWritten) {
    const std::string id = recognised_photo("收件人：张三");
    // `updated_at` is kept as well, so that a write of identical text and digest could still be
    // noticed.
    const std::string before = derived(id), sha = column(id, "derived_text_sha256"), updated = column(id, "updated_at");

    // The port's own refusal: no chat model that reads images, no DeepSeek key.
    EXPECT_EQ(error_of(annotate(id)),
              vision_connector::deepseek_fallback_unavailable_message(settings::Settings{}, false));
    // A program without a vision port at all.
    commands::ManagedState bare;
    // This state has the database and the paths but no recognition port, so the command gets past
    // its other needs and meets the absent port.
    bare.manage(std::make_shared<db::V5Database>(database()));
    bare.manage(std::make_shared<base::V5Paths>(paths));
    auto disabled = commands::call_command(
        table, bare,
        commands::CommandRequest{"annotate_workspace_attachment_visually_v5",
                                 commands::CommandPayload::json({{"workspaceId", workspace}, {"attachmentId", id}}), {}});
    EXPECT_EQ(error_of(disabled), vision_connector::vision_error_message({vision_connector::VisionError::Kind::Disabled, {}}));
    // The literal pins the wording that the user reads; the line above would follow a change in
    // the shared message.
    EXPECT_EQ(error_of(disabled), "当前没有可用的识图模型，请换一个能看图的模型，或在「设置 → 必要设置」验证 DeepSeek。");

    // Covers both refusals, the missing key and the missing port: neither sent a request.
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(derived(id), before);
    EXPECT_EQ(column(id, "derived_text_sha256"), sha);
    EXPECT_EQ(column(id, "updated_at"), updated);
}

// Plays the interleaving in which a new recognition overtakes an annotation. The retry clears the
// row's reference, the compare-and-set fails, the annotation restores the earlier bytes, and then
// the worker's text goes in.
TEST_F(Annotation, ARacingRerecognitionKeepsItsText) {
    const std::string id = recognised_photo("第一次识别的正文");
    with_deepseek_key();
    model_says({{"observations", {"一个快递封套"}}});

    // Between the model's answer and this step's write, the lawyer asks for
    // a new recognition and the worker comes with its text.
    AttachmentRequeue requeue;
    requeue.pool = &database().pool();
    requeue.events = hub.get();
    // The launcher just records the request, so no real worker competes with the thread below.
    requeue.worker = launcher.get();
    std::thread worker;
    AttachmentAnnotationServices services{&database().pool(), &paths, vision.get(), [&] {
                                              ASSERT_TRUE(retry_workspace_attachment_ocr(requeue, space, workspace, id,
                                                                                          false, "main"));
                                              // `store_recognised` takes the text lock, which the
                                              // annotation holds while this hook runs. On its own
                                              // thread it can wait for the lock and write after
                                              // the annotation has put the earlier bytes back.
                                              worker = std::thread([&] { store_recognised(id, "重新识别后的正文"); });
                                          }};
    auto raced = annotate_workspace_attachment(services, space, workspace, id);
    ASSERT_FALSE(raced);
    EXPECT_EQ(raced.error(), "识别稿在补正期间被改动，本次补正已撤销。");
    // Joined before the file and the row are read, so that the worker's write is complete.
    worker.join();

    EXPECT_EQ(derived(id), "重新识别后的正文");
    expect_row_names_file(id);
    EXPECT_EQ(column(id, "extraction_status"), "ready");
    ASSERT_EQ(fake.requests().size(), 1u);
}

// The key is stored first, so the absence of requests at the end comes from the checks on the
// attachment and not from a missing credential.
TEST_F(Annotation, RefusalsBeforeAnyModelCall) {
    with_deepseek_key();
    const std::string changed_text = recognised_photo("正文甲", "改过的识别稿.png");
    // Changes the file behind the row's back, so its bytes no longer match the stored digest.
    qm::testing::write_file(paths.source_views_dir / column(changed_text, "derived_text_ref"), "别人改过的正文");
    const std::string replaced = recognised_photo("正文乙", "换过的原件.png");
    // Same path but a side of 80 instead of 64, so the original differs from the file that was
    // attached.
    qm::testing::write_file(picked("换过的原件.png"), red_png(80));
    const std::string queued = recognised_photo("正文丁", "排队中.png");
    // Puts the row back to waiting, without a text reference or digest.
    exec("UPDATE workspace_attachments SET extraction_status = 'needs_ocr', derived_text_ref = NULL, "
         "derived_text_sha256 = NULL WHERE id = " + q(queued));
    qm::testing::write_file(picked("案情.txt"), "原告诉称被告拖欠借款十万元，约定月底归还。");
    // A text file is ready at once, so this case gets past the readiness check and is refused for
    // having no picture.
    const std::string plain_text = attach(picked("案情.txt"));
    ASSERT_EQ(column(plain_text, "extraction_status"), "ready");

    struct Case {
        std::string id, answer;
    };
    // The queued row and the unknown id share one answer, so the caller cannot tell them apart by
    // the message.
    const Case cases[] = {
        {changed_text, "识别稿刚刚被更新过，请刷新后重试。"},
        {replaced, "内部错误:当前材料原件内容身份已变化，请刷新后重试"},
        {queued, "这份材料还没有可用的识别稿，或不属于当前材料起草工作区；请先完成一次识别再使用本功能"},
        {"no-such-attachment", "这份材料还没有可用的识别稿，或不属于当前材料起草工作区；请先完成一次识别再使用本功能"},
        {plain_text, "这种材料没有可看的画面，看图补正只支持图片、PDF 与纯图片 Word 文档。"},
    };
    for (const auto& c : cases) EXPECT_EQ(error_of(annotate(c.id)), c.answer) << c.id;
    EXPECT_TRUE(fake.requests().empty());
    EXPECT_EQ(derived(changed_text), "别人改过的正文");
}

TEST_F(Annotation, TheWorkersAnnotationTakesPicturesOnly) {
    with_deepseek_key();
    const std::string photo = recognised_photo("收件人：张三");
    const std::string body = derived(photo);
    // The first line marks a text that the vision model wrote itself; the automatic step
    // recognises it by this and skips it although the original is a picture.
    const std::string transcribed =
        recognised_photo(std::string(recognition::kVisionTranscriptionFirstLine) + "\n（以下为 AI 看图转写正文）\n\n张三",
                         "看图转写.png");
    // A transcribed recording has no picture.
    qm::testing::write_file(picked("接谈录音.m4a"), std::string(4096, '\x01'));
    const std::string recording = attach(picked("接谈录音.m4a"));
    store_recognised(recording, "原告说明情况。");
    ASSERT_TRUE(pdf::testing::write_test_pdf(picked("起诉状.pdf"), {{595, 842, "Statement of claim, first page"}}));
    const std::string pdf = attach(picked("起诉状.pdf"));
    {
        // Drops the events of the set-up, so that the count below covers the annotations alone.
        std::lock_guard guard(events_mu);
        events.clear();
    }
    // A gate of the test's own, so that the permits can be counted afterwards.
    core::Semaphore lane(2);
    AutoAttachmentAnnotation context{&database().pool(), &paths, vision, hub.get(), std::chrono::seconds(30), &lane};

    EXPECT_FALSE(auto_annotate_workspace_attachment(context, space, workspace, pdf));
    EXPECT_FALSE(auto_annotate_workspace_attachment(context, space, workspace, transcribed));
    EXPECT_FALSE(auto_annotate_workspace_attachment(context, space, workspace, recording));
    // The PDF is among the skipped ones, though the manual command does annotate PDFs.
    EXPECT_TRUE(fake.requests().empty());

    model_says({{"observations", {"一个快递封套"}}});
    EXPECT_TRUE(auto_annotate_workspace_attachment(context, space, workspace, photo));
    EXPECT_EQ(derived(photo), materials::compose_visual_annotation(body, {"一个快递封套"}, {}));
    EXPECT_TRUE(logged("[material-recognition] action=auto_visual_annotate scope=workspace_attachment outcome=ok"));
    // Both permits are back, so the run returned the one it used.
    EXPECT_EQ(lane.available(), 2u);
    {
        std::lock_guard guard(events_mu);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].second["status"], "ready");
    }

    // A model that fails: the text stays, nothing is announced.
    fake.script(qm::testing::FakeAnswer::error(401, "invalid_api_key"));
    const std::string annotated = derived(photo);
    EXPECT_FALSE(auto_annotate_workspace_attachment(context, space, workspace, photo));
    EXPECT_EQ(derived(photo), annotated);
    EXPECT_TRUE(logged("scope=workspace_attachment outcome=skipped reason_code=annotate_failed"));
    std::lock_guard guard(events_mu);
    // Still the single event of the successful run.
    EXPECT_EQ(events.size(), 1u);
}

}  // namespace
}  // namespace qm::workspace_attachments
