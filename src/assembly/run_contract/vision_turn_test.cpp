// A whole case turn that looks at a page: the program's vision tools in the
// run contract, our runtime process and the fake model. A model that reads
// images gets the page of the selected material once and is refused a second
// read of it; a text-only model without a DeepSeek key is told why it cannot
// look. A standalone turn that quotes an attached picture sees that picture.
#include <gtest/gtest.h>


#include <algorithm>
#include <chrono>
#include <fstream>
#include <memory>
#include <thread>

#include "agent/agent_host/case_run_test_support.h"
#include "models/agent_protocol/credential_frames.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/credentials/credential_model.h"
#include "foundation/credentials/credential_test_support.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/credentials/capability_activation_test_support.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/chat_completions_fake.h"
#include "runs/live_session/bridge.h"
#include "runs/live_session/events.h"
#include "case/materials/file_identity.h"
#include "case/material_access/material_access_test_support.h"
#include "assembly/run_contract/assembly.h"
#include "assembly/run_contract/runtime_host_test_support.h"
#include "desks/visual_tools/port.h"
#include "runs/workbench_messages/workbench_messages.h"
#include "png_test_support.h"

namespace qm::run_contract {
namespace {

namespace ar = agent_run;
namespace ap = agent_protocol;
namespace ls = live_session;
namespace wm = workbench_messages;
using ::qm::testing::FakeAnswer;
using ::qm::testing::FakeChatCompletions;

constexpr const char* kKey = "sk-vision-turn-secret-0123456789";
constexpr const char* kAt = "'2026-03-01T08:00:00+00:00'";

// A model of the runtime's catalog and the variable that points its
// provider at the fake.
struct Model {
    std::string provider, model, base_url_env;
    bool images = false;
};
const Model kImageModel{"qwen", "qwen-vl-max", "QUILLMARK_RUNTIME_QWEN_BASE_URL", true};
const Model kTextModel{"moonshot", "kimi-k2-0905-preview", "QUILLMARK_RUNTIME_MOONSHOT_BASE_URL", false};

std::string png_bytes() { return qm::testing::test_png(24, 16); }

// The installed runtime, describing one model.
class TestHost final : public testing::RuntimeHost {
public:
    explicit TestHost(const Model& model) : RuntimeHost({model.provider, model.provider, model.model, model.images}) {}
};

// A litigation case whose material is a real photo, its case workspace with
// a conversation, and the program's vision port in the run contract.
class VisionTurn : public material_access::MaterialAccessTest {
protected:
    commands::EventHub events;
    db::testing::TempDir run_home, cred_home;
    FakeChatCompletions fake;
    std::shared_ptr<AssemblyContext> context;
    std::string workspace, conversation, session;
    Model model;

    void start(Model chosen, bool standalone = false) {
        model = std::move(chosen);
        base::V5Paths run_paths = db::testing::fresh_layout(run_home);
        run_paths.source_views_dir = paths.source_views_dir;
        workspace = core::new_uuid_v4();
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        const std::string kind_and_case = standalone ? "'standalone', NULL" : "'case', '" + case_id + "'";
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, revision, created_at, "
             "updated_at) VALUES ('" + workspace + "', '" + space + "', " + kind_and_case + ", '案件台', 1, " + kAt +
             ", " + kAt + ");" +
             "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
             "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '新对话', " + kAt + ", " + kAt + ");" +
             "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
             session + "', '" + space + "', '" + conversation + "', " + kAt + ", " + kAt + ");" +
             "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
             "VALUES ('" + conversation + "', '" + session + "', 1, " + kAt + ")");

        auto sink = ls::event_hub_sink(&events);
        auto hub = std::make_shared<ls::WorkbenchRunHub>(ls::make_live_session_bridge(database(), sink), sink);
        context = std::make_shared<AssemblyContext>(database(), run_paths, hub, std::make_shared<TestHost>(model));
        auto starter = std::make_shared<agent_host::testing::LineKeepingStarter>(std::vector<std::string>{kKey});
        context->build_run = [this, starter](const ls::PreparedLiveSession&) -> std::expected<ar::PiRunRequest, std::string> {
            ar::PiRunRequest run;
            run.credential.kind = ar::RunCredential::Kind::Inline;
            run.credential.provider_id = model.provider;
            run.credential.inline_payload = ap::encode_pi_credential(ap::PiCredentialApiKey{kKey, {}});
            run.known_secrets = {kKey};
            run.launch.program = QM_RUNTIME_EXE;
            run.launch.env = {{model.base_url_env, fake.base_url()},
                              {"QUILLMARK_RUNTIME_RETRY_DELAY_MS", "10"},
                              {"QUILLMARK_RUNTIME_STREAM_IDLE_MS", "60000"},
                              {"QUILLMARK_RUNTIME_HEARTBEAT_MS", "60000"}};
            run.starter = starter;
            run.model = {model.provider, model.model, std::nullopt, std::nullopt};
            run.catalog_id = "test";
            return run;
        };
        context->settings_document = [this] {
            settings::V5Settings s;
            s.migrated.emplace();
            s.migrated->ai.pi_provider_id = model.provider;
            s.migrated->ai.pi_model_id = model.model;
            return std::expected<settings::V5Settings, std::string>(std::move(s));
        };
        const auto cred_paths = db::testing::fresh_layout(cred_home);
        std::filesystem::create_directories(cred_paths.credentials_dir);
        auto broker = credentials::open_credential_broker(cred_paths);
        ASSERT_TRUE(broker) << broker.error().text();
        context->broker = std::make_shared<credentials::CredentialBroker>(std::move(*broker));
        // The vision port as the program installs it, leasing from the same broker.
        context->vision = std::make_shared<visual_tools::VisualToolPort>(
            database(), run_paths, [broker = context->broker]() -> credentials::CredentialResult<credentials::CredentialBroker> {
                return *broker;
            });
        verify_provider();
    }

    // The turn's provider, saved and verified; no DeepSeek key anywhere.
    void verify_provider() {
        auto key = credentials::runtime_provider_key(model.provider);
        ASSERT_TRUE(key);
        credentials::BrokerSaveRequest r;
        r.owner_scope = key->owner_scope;
        r.provider_or_connector_id = key->storage_id;
        r.secret = credentials::testing::secret_of(kKey);
        auto saved = context->broker->save_new_verified_credential(std::move(r));
        ASSERT_TRUE(saved) << saved.error().text();
        credentials::testing::store_activation(
            database(), credentials::testing::verified_activation(space, credentials::CapabilityKind::pi,
                                                                  model.provider, model.model, std::nullopt, *saved));
    }

    // The turn as the admission hands it over, with the material selected.
    wm::WorkbenchTurnRequest admitted(std::string content, std::optional<std::string> selected) {
        wm::WorkbenchTurnRequest turn;
        turn.data_space_id = space;
        turn.principal_id = principal;
        turn.request_id = core::new_uuid_v4();
        turn.workspace_id = workspace;
        turn.conversation_id = conversation;
        turn.session_id = session;
        turn.scope_kind = "case";
        turn.workspace_purpose = "user";
        turn.workspace_revision = scalar("SELECT revision FROM workbench_workspaces WHERE id = '" + workspace + "'");
        turn.session_revision = scalar("SELECT revision FROM agent_sessions WHERE id = '" + session + "'");
        turn.case_id = case_id;
        turn.selected_material_id = std::move(selected);
        turn.content = std::move(content);
        turn.scenario = wm::kScenarioLitigation;
        return turn;
    }

    // A picture the lawyer attached to the workspace, recorded as the intake
    // records it (its identity and digest taken from the file).
    std::string attach_picture(const std::string& name, const std::string& bytes) {
        const std::filesystem::path file = run_home.path() / "附件" / name;
        std::filesystem::create_directories(file.parent_path());
        {
            std::ofstream out(file, std::ios::binary);
            out << bytes;
        }
        auto hashed = materials::hash_file_stable(file, 2);
        EXPECT_TRUE(hashed);
        if (!hashed) return {};
        const std::string id = core::new_uuid_v4();
        db::testing::exec_unguarded(
            database(), "workspace_attachments",
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, created_at, "
            "updated_at) VALUES ('" + id + "', '" + space + "', '" + workspace + "', '" + name + "', '" + name + "', '" +
                file.string() + "', '" + file.string() + "', '" + hashed->file_identity + "', '" + hashed->source_sha256 +
                "', " + std::to_string(hashed->byte_size) + ", 'accessible', 'needs_ocr', " + kAt + ", " + kAt + ")");
        return id;
    }
    wm::WorkbenchTurnRequest standalone_turn(std::string content, const std::string& attachment, const std::string& name) {
        wm::WorkbenchTurnRequest turn = admitted(std::move(content), std::nullopt);
        turn.scope_kind = "standalone";
        turn.case_id.reset();
        turn.scenario.reset();
        turn.references.push_back({attachment, name, "source"});
        return turn;
    }

    // Waits (bounded only so a broken run cannot hang the suite) until the
    // run has left "accepted" and "running".
    std::string settled_state(const std::string& run_id) {
        for (int i = 0; i < 1200; ++i) {
            const std::string s = state_of(run_id);
            if (s != "running" && s != "accepted" && s != "<none>") return s;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return "unsettled";
    }
    std::string state_of(const std::string& run_id) {
        auto conn = database().acquire();
        auto st = conn.value()->prepare_uncached("SELECT state FROM agent_runs WHERE id = ?1");
        if (!st || !st->bind_all(run_id)) return "<none>";
        auto row = st->step();
        if (!row || !*row) return "<none>";
        return st->column_text(0);
    }

    // The tool results of a request, in order.
    static std::vector<core::Json> tool_results(const core::Json& body) {
        std::vector<core::Json> out;
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "tool") {
                auto parsed = core::Json::parse(m.value("content", ""), nullptr, false);
                out.push_back(parsed.is_discarded() ? core::Json(m.value("content", "")) : parsed);
            }
        return out;
    }
    // How many picture parts the request's user turns carry.
    static std::size_t pictures(const core::Json& body) {
        std::size_t n = 0;
        for (const auto& m : body["messages"])
            if (m.value("role", "") == "user" && m["content"].is_array())
                for (const auto& part : m["content"])
                    if (part.value("type", "") == "image_url" &&
                        part["image_url"].value("url", "").starts_with("data:image/png;base64,"))
                        ++n;
        return n;
    }
    static bool offers_tool(const core::Json& body, std::string_view name) {
        if (body.contains("tools"))
            for (const auto& tool : body["tools"])
                if (tool["function"].value("name", "") == name) return true;
        return false;
    }
};

// A model that reads images asks for the selected photo's page twice: the
// first call hands it the page, the second is refused, and both answers
// reach the model before it finishes.
TEST_F(VisionTurn, AModelThatReadsImagesSeesThePageOnceAndIsRefusedTheSecondRead) {
    const auto photo = place("收条.png", png_bytes());
    seal(1);
    start(kImageModel);
    const std::string args =
        core::Json{{"source_ref", photo.link_id}, {"page_ref", "1"}, {"question", "收条上有没有签名？"}}.dump();
    fake.script(FakeAnswer::call("call-1", "inspect_visual_material", args));
    fake.script(FakeAnswer::call("call-2", "inspect_visual_material", args));
    fake.script(FakeAnswer::say({"收条上有签名。"}));

    auto receipt = assemble_workbench_run_contract(*context, admitted("看看收条上有没有签名", photo.link_id));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 3u);
    EXPECT_TRUE(offers_tool(requests[0].body, "inspect_visual_material"));
    // The first read: the page's record as the tool result, the picture as
    // the user turn after it.
    const auto first = tool_results(requests[1].body);
    ASSERT_EQ(first.size(), 1u);
    ASSERT_TRUE(first[0].is_object()) << first[0].dump();
    EXPECT_TRUE(first[0].value("page_ref", "").ends_with(":1")) << first[0].dump();
    EXPECT_EQ(first[0].value("content_sha256", "").size(), 64u) << first[0].dump();
    EXPECT_EQ(pictures(requests[1].body), 1u);
    // The second read of the same page is refused, and no picture is added.
    const auto second = tool_results(requests[2].body);
    ASSERT_EQ(second.size(), 2u);
    EXPECT_NE(second[1].dump().find("page_ref 在本轮已经读取或正在读取，拒绝重复增加视觉消耗"), std::string::npos)
        << second[1].dump();
    EXPECT_EQ(pictures(requests[2].body), 1u);
}

// A standalone workspace's turn that quotes an attached picture: the picture
// is frozen for the round from its attachment row, and a model that reads
// images is handed its page.
TEST_F(VisionTurn, AStandaloneTurnSeesTheAttachedPictureItQuotes) {
    start(kImageModel, /*standalone=*/true);
    const std::string picture = attach_picture("转账截图.png", png_bytes());
    ASSERT_FALSE(picture.empty());
    const std::string args = core::Json{{"source_ref", "attachment:" + picture},
                                        {"page_ref", "page:attachment:" + picture + ":1"},
                                        {"question", "转账金额是多少？"}}
                                 .dump();
    fake.script(FakeAnswer::call("call-1", "inspect_visual_material", args));
    fake.script(FakeAnswer::say({"转账金额看得清。"}));

    auto receipt = assemble_workbench_run_contract(*context, standalone_turn("看看这张截图", picture, "转账截图.png"));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(offers_tool(requests[0].body, "inspect_visual_material"));
    // The round's prompt lists the picture as its one candidate.
    EXPECT_NE(requests[0].body.dump().find("source_ref=attachment:" + picture), std::string::npos);
    const auto results = tool_results(requests[1].body);
    ASSERT_EQ(results.size(), 1u);
    ASSERT_TRUE(results[0].is_object()) << results[0].dump();
    EXPECT_EQ(results[0].value("page_ref", ""), "page:attachment:" + picture + ":1") << results[0].dump();
    EXPECT_EQ(results[0].value("content_sha256", ""), core::sha256_hex(png_bytes())) << results[0].dump();
    EXPECT_EQ(pictures(requests[1].body), 1u);
}

// A text-only model with no DeepSeek key to read images with: the tool is
// offered and answers with the reason.
TEST_F(VisionTurn, ATextOnlyModelWithoutADeepSeekKeyIsToldVisionIsNotConfigured) {
    const auto photo = place("收条.png", png_bytes());
    seal(1);
    start(kTextModel);
    fake.script(FakeAnswer::call(
        "call-1", "inspect_visual_material",
        core::Json{{"source_ref", photo.link_id}, {"page_ref", "1"}, {"question", "收条上有没有签名？"}}.dump()));
    fake.script(FakeAnswer::say({"暂时无法识图。"}));
    // The log lines of this turn come after a marker of its own.
    const std::string marker = "[vision-turn-test] " + core::new_uuid_v4();
    base::append_diagnostic_log_line(marker);

    auto receipt = assemble_workbench_run_contract(*context, admitted("看看收条上有没有签名", photo.link_id));
    ASSERT_TRUE(receipt) << receipt.error();
    EXPECT_EQ(settled_state(receipt->run.run_id), "completed");

    const auto requests = fake.requests();
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_TRUE(offers_tool(requests[0].body, "inspect_visual_material"));
    const auto results = tool_results(requests[1].body);
    ASSERT_EQ(results.size(), 1u);
    // The model reads the reason; the run records the refusal under its code.
    EXPECT_EQ(results[0], (core::Json{{"error", "当前主模型不支持图片输入；配置 DeepSeek API Key 后即可自动识图"}}));
    const auto lines = base::recent_log_lines();
    const auto from = std::find_if(lines.begin(), lines.end(),
                                   [&](const std::string& line) { return line.ends_with(marker); });
    ASSERT_NE(from, lines.end());
    EXPECT_TRUE(std::any_of(from, lines.end(), [](const std::string& line) {
        return line.find("[pi-tool-failure] status=first_failure tool_ref=inspect_visual_material "
                         "reason_code=visual_connector_not_configured ") != std::string::npos;
    }));
    EXPECT_EQ(pictures(requests[1].body), 0u);
}

}  // namespace
}  // namespace qm::run_contract
