// The vision road as the program composes it: a sideways phone photo of an
// imported case is recognised by the worker on the pipeline setup builds,
// annotated once automatically and once by the agent's tool, both times
// through the program's recognition port and page service, against a fake
// vision model on 127.0.0.1.
#include <gtest/gtest.h>
#include <vips/vips.h>

#include "assembly/tool_sets/run_tool_sets.h"
#include "tools/case_doc_tools/case_doc_tools.h"
#include "agent/agent_tools/dispatcher.h"
#include "projects/analysis_worker/analysis_worker.h"
#include "projects/analysis_worker/worker_test_support.h"
#include "app/app/background_work.h"
#include "app/app/setup_hook.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/paths.h"
#include "workspace/case_import/import_test_support.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/encoding.h"
#include "foundation/core/json.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/db/host_scope.h"
#include "case/extraction/extraction.h"
#include "fakes/chat_completions_fake.h"
#include "fakes/fake_local_box.h"
#include "fs_test_support.h"
#include "case/material_access/material_access.h"
#include "case/materials/visual_annotation.h"
#include "case/ocr/gateway.h"
#include "case/ocr/production.h"
#include "case/ocr/route.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"

namespace qm::app {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// A phone photo stored sideways: 3000 × 2000 pixels with EXIF orientation 6
// (turn 90° clockwise to show it), grey with a red block in its stored
// top-left corner, which shows at the top right once the photo is upright.
std::string sideways_photo() {
    VIPS_INIT("test");
    VipsImage* black = nullptr;
    vips_black(&black, 3000, 2000, "bands", 3, nullptr);
    VipsImage* grey = nullptr;
    const double one[3] = {1, 1, 1}, add[3] = {128, 128, 128};
    // vips_linear multiplies each band by one and adds the constant, so black becomes an even grey
    // of 128.
    vips_linear(black, &grey, one, add, 3, "uchar", TRUE, nullptr);
    VipsImage* red = nullptr;
    vips_black(&red, 300, 300, "bands", 3, nullptr);
    VipsImage* red_filled = nullptr;
    const double red_add[3] = {230, 20, 20};
    // The same step turns black into 230, 20, 20, far enough from the grey to be told apart after
    // JPEG compression.
    vips_linear(red, &red_filled, one, red_add, 3, "uchar", TRUE, nullptr);
    VipsImage* marked = nullptr;
    vips_insert(grey, red_filled, &marked, 0, 0, nullptr);
    VipsImage* srgb = nullptr;
    vips_copy(marked, &srgb, "interpretation", VIPS_INTERPRETATION_sRGB, nullptr);
    // Metadata is set on the fresh copy made above, not on an image that other operations still
    // use, and before the save, which writes it into the JPEG.
    vips_image_set_int(srgb, "orientation", 6);
    void* buf = nullptr;
    size_t len = 0;
    EXPECT_EQ(vips_jpegsave_buffer(srgb, &buf, &len, "Q", 90, nullptr), 0);
    // The saver hands over a buffer allocated by GLib, so the bytes are copied into the string
    // before g_free releases it.
    std::string out(static_cast<const char*>(buf), len);
    g_free(buf);
    for (VipsImage* i : {black, grey, red, red_filled, marked, srgb}) g_object_unref(i);
    return out;
}

// What the fake model was shown: the picture of the request's data URL.
struct Shown {
    std::string mime;
    int width = 0, height = 0, orientation = 0;
    bool red_top_right = false, red_top_left = false;
};
// Decodes the picture of one request to the fake model, taken from the second content part of the
// first message. If the base64 or the image cannot be read, the sizes stay 0 and the flags false,
// so the callers' size checks fail.
Shown shown_picture(const Json& body) {
    Shown s;
    const std::string url = body["messages"][0]["content"][1]["image_url"]["url"].get<std::string>();
    const auto comma = url.find(',');
    // The type starts at index 5, after "data:". In "data:image/jpeg;base64,..." the semicolon is
    // at 15, so 15 - 5 = 10 characters are taken, "image/jpeg".
    s.mime = url.substr(5, url.find(';') - 5);
    auto bytes = core::base64_decode(url.substr(comma + 1));
    if (!bytes) return s;
    // The image reads from the decoded bytes without copying them, so bytes has to live until the
    // image is released at the end.
    VipsImage* img = vips_image_new_from_buffer(bytes->data(), bytes->size(), "", nullptr);
    if (!img) return s;
    s.width = vips_image_get_width(img);
    s.height = vips_image_get_height(img);
    int orientation = 0;
    // The tag may be absent, so its presence is asked first; without it the orientation stays 0.
    if (vips_image_get_typeof(img, "orientation") && vips_image_get_int(img, "orientation", &orientation) == 0)
        s.orientation = orientation;
    // JPEG shifts colours a little, so red is a range and not the exact 230, 20, 20. The grey of
    // 128 fails the first bound. A point that cannot be read, or has fewer than three bands,
    // counts as not red.
    auto red_at = [&](int x, int y) {
        double* px = nullptr;
        int n = 0;
        if (vips_getpoint(img, &px, &n, x, y, nullptr) != 0 || n < 3) return false;
        const bool red = px[0] > 180 && px[1] < 90 && px[2] < 90;
        g_free(px);
        return red;
    };
    // Forty pixels from both edges lies well inside the block: its 300 pixels shrink to about 200
    // when the longer side goes from 3000 to 2000.
    s.red_top_right = red_at(s.width - 40, 40);
    s.red_top_left = red_at(40, 40);
    g_object_unref(img);
    return s;
}

// The observation travels as JSON text inside the message content, so it is dumped once by itself
// and again as part of the whole reply.
std::string vision_answer(const Json& observation) {
    return Json{{"choices", Json::array({Json{{"message", Json{{"role", "assistant"}, {"content", observation.dump()}}},
                                              {"finish_reason", "stop"}}})}}
        .dump();
}

bool logged(std::string_view needle) {
    for (const auto& line : base::recent_log_lines())
        if (line.find(needle) != std::string::npos) return true;
    return false;
}

// Runs the program's own set-up in a temporary data folder and then points the vision and OCR
// calls at fake servers. Tests take their database, paths and ids from the state which that set-up
// filled.
class VisionComposition : public ::testing::Test {
protected:
    void SetUp() override {
        fs::create_directories(home.path() / "share");
        auto setup = run_setup_hook(state);
        ASSERT_TRUE(setup) << setup.error();
        // The test drives the worker itself.
        background_work().stop_all();
        paths = *state.get<base::V5Paths>();
        database = std::make_shared<db::V5Database>(*state.get<db::V5Database>());
        // value() throws when the set-up left no data space or principal, so a test does not go on
        // with empty ids.
        space = db::resolve_host_data_space(database->pool()).value();
        principal = db::resolve_host_principal(database->pool(), space).value();

        // The vision fallback's DeepSeek is the fake, with the lawyer's key.
        // Under the settings write lock, as every writer of the program: the
        // knowledge base's start-up thread may be writing its default root,
        // and its write would otherwise put back the endpoints it read first.
        {
            // The guard lives until the end of this block, so loading, changing and writing the
            // settings happen under one hold of the lock.
            auto guard = settings::lock_settings_write();
            ASSERT_TRUE(guard.has_value());
            auto v5 = settings::load_v5_settings(paths, base::AppVariant::Stable);
            ASSERT_TRUE(v5);
            v5->service_endpoints.emplace();
            v5->service_endpoints->deepseek_base_url = vision.base_url();
            ASSERT_TRUE(settings::update_v5_settings(paths, base::AppVariant::Stable, *v5));
        }
        credentials::BrokerSaveRequest key;
        key.owner_scope = credentials::CredentialOwnerScope::provider("pi.deepseek");
        key.provider_or_connector_id = "pi.deepseek";
        key.kind = credentials::CredentialKind::api_key;
        key.handle = credentials::CredentialHandle::generate();
        // The test looks for this key again as "Bearer sk-vision" in the first request, which
        // shows that the credential stored here is the one sent.
        const std::string secret = "sk-vision";
        key.secret = credentials::SecretBytes(std::span(reinterpret_cast<const std::uint8_t*>(secret.data()), secret.size()));
        ASSERT_TRUE(state.get<credentials::CredentialBroker>()->save_new_verified_credential(std::move(key)));
    }

    // The program's recognition pipeline, with OCR through the fake box (the
    // OCR route is not what is tested here).
    std::shared_ptr<recognition::RecognitionServices> pipeline() {
        auto composed = material_recognition_services(state, *database, paths);
        // These checks compare addresses: the pipeline has to use the very page service and ports
        // the program registered. With separate instances the test would exercise a road the
        // program does not take.
        EXPECT_EQ(composed->manager->vision_pages, &extraction::material_vision_pages());
        EXPECT_EQ(composed->manager->recognition.get(), state.get<materials::MaterialRecognitionPort>());
        EXPECT_EQ(composed->vision.get(), state.get<recognition::MaterialRecognitionPort>());
        // The replacements below go into a copy, so the services object returned by the
        // composition keeps its own values.
        auto services = std::make_shared<recognition::RecognitionServices>(*composed);
        // This lambda and the gateway one capture the fixture, so the returned services must not
        // be used after it is gone.
        auto settings = [this]() -> std::expected<settings::Settings, std::string> {
            settings::Settings s;
            s.ocr_provider = "local";
            s.local_ocr_endpoint = box.url();
            return s;
        };
        ocr::OcrEngineCalls calls = ocr::default_ocr_engine_calls();
        calls.load_settings = settings;
        calls.local_gateway = [this, settings](std::string_view endpoint, const fs::path& path, std::uint64_t budget,
                                               const ocr_engines::OcrProgressSink& progress) {
            ocr::GatewayOptions o;
            o.engine.load_settings = settings;
            // The lookup answers with an empty optional, meaning that there is no key for the
            // local box.
            o.engine.keys.local_box_key = [] { return ocr_engines::KeyLookup(std::optional<std::string>()); };
            o.cache_root = paths.app_root / "chunk-cache";
            // Shortens the gateway's second to one millisecond, so that time it counts in seconds
            // passes quickly in the test.
            o.second = std::chrono::milliseconds(1);
            return ocr::recognize_with_local_gateway(endpoint, path, budget, progress, o);
        };
        // Fails at once with a fixed failure, so this engine never leaves the test for a real
        // service.
        calls.textin = [](const fs::path&, bool, bool) -> ocr_engines::TextInOutcome {
            return ocr_engines::TextInFailure{"ocr_provider_unavailable: 测试中没有免费通道"};
        };
        services->ocr = std::make_shared<ocr::ProductionOcrPort>(calls);
        services->load_settings = settings;
        // Reports no key for every engine name, so the answer does not depend on the machine the
        // test runs on.
        services->engine_key_ready = [](std::string_view) { return false; };
        return services;
    }

    qm::testing::TempDir home;
    // The value is built from the path of home, so home must be declared first. Destruction runs
    // in reverse, so data_home also goes before the folder it points to.
    qm::testing::ScopedEnv data_home{"XDG_DATA_HOME", (home.path() / "share").string()};
    qm::testing::TempDir folders;
    qm::testing::FakeChatCompletions vision;
    qm::testing::FakeLocalBox box;
    commands::ManagedState state;
    base::V5Paths paths;
    std::shared_ptr<db::V5Database> database;
    std::string space, principal;
};

// Takes one photo through import, OCR with its automatic annotation, and then the agent's tool.
// The order matters: the tool has to find an earlier annotation to replace, and the requests are
// read by position, 0 for the worker and 1 for the tool.
TEST_F(VisionComposition, ASidewaysPhotoReachesTheVisionModelUprightAndTheToolAnswersWithItsResult) {
    const fs::path folder = folders.path() / "张三诉李四借款纠纷";
    fs::create_directories(folder);
    qm::testing::write_file(folder / "手机照片.jpg", sideways_photo());
    auto runtime = std::make_shared<case_import::testing::StandInRuntime>();
    const auto imported = case_import::testing::import_case_folder(database, *runtime, space, principal, folder);
    ASSERT_FALSE(imported.case_id.empty());

    // The recognition after the OCR: the automatic annotation.
    vision.script(qm::testing::FakeAnswer::raw(
        200, vision_answer(Json{{"observations", Json::array({"一张手机拍的借条照片", "右上角有红色印章"})},
                                {"uncertainties", Json::array({"落款日期看不清"})}})));
    analysis_worker::AnalysisWorkerServices s;
    s.database = database;
    auto registry = std::make_shared<case_import::AnalysisRuntimeRegistry>();
    registry->set(runtime);
    s.runtime = registry;
    s.recognition = analysis_worker::make_material_recognition_stage(database, pipeline());
    auto probe = std::make_shared<analysis_worker::testing::ModelPhaseProbe>();
    s.reporter = probe;
    s.reports = std::make_shared<analysis_worker::testing::NoReports>();
    auto worker = std::make_shared<analysis_worker::AnalysisWorker>(std::move(s));
    // The call returns the number of analyses it started, here 1 for the imported case. Their work
    // goes on after it returns, so wait_for_idle has to come before any result is looked at.
    auto started = worker->dispatch_cycle();
    ASSERT_TRUE(started) << started.error().text();
    ASSERT_EQ(*started, 1);
    worker->wait_for_idle();
    ASSERT_EQ(probe->rounds.load(), 1);
    // A single upload shows that the photo went through OCR once and that the vision call did not
    // cause a second pass.
    ASSERT_EQ(box.uploads().size(), 1u);
    EXPECT_TRUE(logged("[material-recognition] action=auto_visual_annotate outcome=ok"));

    ASSERT_EQ(vision.requests().size(), 1u);
    const auto first = vision.requests()[0];
    EXPECT_EQ(first.authorization, "Bearer sk-vision");
    EXPECT_NE(first.body["messages"][0]["content"][0]["text"].get<std::string>().find(materials::kVisionQuestion),
              std::string::npos);
    // Upright (its sides swapped, the red corner at the top right) and
    // brought within 2000 pixels on its longer side.
    const Shown auto_seen = shown_picture(first.body);
    EXPECT_EQ(auto_seen.mime, "image/jpeg");
    // Turning 3000 × 2000 upright gives 2000 × 3000. Bringing 3000 down to 2000 scales by two
    // thirds, and 2000 × 2/3 = 1333.3, hence 1333 × 2000.
    EXPECT_EQ(auto_seen.width, 1333);
    EXPECT_EQ(auto_seen.height, 2000);
    // Either no tag (0) or "no turn" (1) is accepted. A leftover 6 would make a viewer turn the
    // upright picture once more.
    EXPECT_TRUE(auto_seen.orientation == 0 || auto_seen.orientation == 1) << auto_seen.orientation;
    EXPECT_TRUE(auto_seen.red_top_right);
    EXPECT_FALSE(auto_seen.red_top_left);

    // The agent's tool, in a run whose context carries the program's state.
    case_doc_tools::CaseRunToolScope scope{database, paths, space, imported.case_id};
    host_tools::ToolSet tools = tool_sets::case_run_tool_set(scope);
    host_tools::ToolCallContext context;
    context.database = database;
    context.case_id = imported.case_id;
    // A plain pointer without ownership; state is a member of the fixture and so outlives the
    // context.
    context.managed_state = &state;
    // The later calls address the material by doc_id, which the test learns from this listing.
    auto listed = agent_tools::dispatch_host_tool_call("call-1", "list_case_docs", Json::object(), tools, context);
    ASSERT_TRUE(listed.success) << listed.content;
    const auto docs = core::parse_json(listed.content).value();
    ASSERT_EQ(docs.size(), 1u) << listed.content;
    const std::string doc_id = docs[0]["doc_id"].get<std::string>();

    vision.script(qm::testing::FakeAnswer::raw(
        200, vision_answer(Json{{"observations", Json::array({"借条照片，手写", "盖有红色指印"})}})));
    auto annotated =
        agent_tools::dispatch_host_tool_call("call-2", "annotate_case_doc_visually", Json{{"doc_id", doc_id}}, tools, context);
    ASSERT_TRUE(annotated.success) << annotated.content;
    const auto answer = core::parse_json(annotated.content).value();
    std::vector<std::string> keys;
    for (auto it = answer.begin(); it != answer.end(); ++it) keys.push_back(it.key());
    // The expected keys are not in alphabetical order, so this also checks that the answer keeps
    // the order in which the tool gives them.
    EXPECT_EQ(keys, (std::vector<std::string>{"doc_id", "title", "source_view_id", "annotation_lines", "provider_model",
                                              "note"}));
    EXPECT_EQ(answer["doc_id"], doc_id);
    EXPECT_EQ(answer["title"], "手机照片.jpg");
    EXPECT_EQ(answer["annotation_lines"], Json::array({"借条照片，手写", "盖有红色指印"}));
    EXPECT_EQ(answer["provider_model"], "deepseek/deepseek-flash");
    EXPECT_EQ(answer["note"], "说明段已写进识别稿最前面，原有正文一字未动；下次读这份材料就会看到它，不必重复调用。");
    // The count goes from 1 to 2: the tool asks the model again instead of handing back the
    // automatic annotation.
    ASSERT_EQ(vision.requests().size(), 2u);
    const Shown tool_seen = shown_picture(vision.requests()[1].body);
    EXPECT_EQ(tool_seen.width, 1333);
    EXPECT_EQ(tool_seen.height, 2000);
    EXPECT_TRUE(tool_seen.red_top_right);

    // The recognised text carries one block, the new one, above the OCR text.
    auto read = agent_tools::dispatch_host_tool_call("call-3", "read_case_doc", Json{{"doc_id", doc_id}}, tools, context);
    ASSERT_TRUE(read.success) << read.content;
    EXPECT_NE(read.content.find("识别结果"), std::string::npos) << read.content;
    std::string markdown_ref;
    {
        auto conn = database->acquire();
        ASSERT_TRUE(conn);
        // The id comes from the tool's answer and the view must be active. Had the tool named a
        // view that is no longer in force, no row would come back.
        auto st = conn.value()->prepare_uncached("SELECT markdown_ref FROM source_views WHERE id = ?1 AND state = 'active'");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, answer["source_view_id"].get<std::string>()));
        // Both a failed step and a missing row end up as false, so column_text is read only when
        // there is a row.
        ASSERT_TRUE(st->step().value_or(false));
        markdown_ref = st->column_text(0);
    }
    auto text = material_access::read_source_view_text(paths, markdown_ref);
    ASSERT_TRUE(text) << text.error();
    // The block opens the text: the header, then each line of the second answer quoted with "> ",
    // in the order the model gave them.
    EXPECT_TRUE(text->starts_with(std::string(materials::kVisualAnnotationHeader) + "\n> 借条照片，手写\n> 盖有红色指印\n"))
        << *text;
    // This sentence came from the automatic annotation. Its absence shows that the tool replaced
    // the earlier block and did not stack a second one on it.
    EXPECT_EQ(text->find("右上角有红色印章"), std::string::npos);
}

}  // namespace
}  // namespace qm::app
