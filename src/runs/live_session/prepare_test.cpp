// Preparation of a live turn on a database of its own: the binding check,
// the session step, the frozen runtime, model and capabilities, and the
// run's identity with its admitted envelope.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include <nlohmann/json.hpp>

#include "agent/agent_store/runs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "runs/live_session/prepare.h"
#include "runs/live_session/resume.h"

namespace qm::live_session {
namespace {

namespace ap = agent_protocol;
namespace as = agent_store;
namespace cd = case_domain;

// Reads the release record that lies beside the runtime executable, so the fake host describes the
// same build the tests are compiled against. A record that does not parse marks the test as failed
// but does not stop it: an ASSERT cannot be used in a function that returns a value, so a default
// record goes back instead.
ap::ExactRuntimeProvenance installed_provenance() {
    std::ifstream in(std::filesystem::path(QM_RUNTIME_EXE).parent_path() / "runtime-release.json");
    std::stringstream ss;
    ss << in.rdbuf();
    auto p = ap::parse_exact_runtime_provenance(ss.str());
    EXPECT_TRUE(p);
    return p ? *p : ap::ExactRuntimeProvenance{};
}

// The runtime as a test describes it.
class FakeHost final : public PreparationHost {
public:
    bool present = true;
    // Empty means the probe succeeds. The value is read at the time of the probe, so a test can
    // change it between two preparations that share this host.
    std::optional<agent_runtime::PiHealthError> health_error;
    // Holds the build twice, as summary fields and as the full record in `exact`. Preparation
    // compares the two, so a test that changes a summary field alone makes it refuse.
    LocatedRuntime located;
    agent_runtime::Catalog catalog;
    // The last member is the thinking level; left empty, it comes out as "off" in the run's
    // envelope.
    agent_runtime::PiModelSelection selection{"deepseek", "deepseek-chat", std::nullopt};

    FakeHost() {
        auto p = installed_provenance();
        // The summary fields are copied out of the same record that goes in as `exact`, so the two
        // agree until a test changes one of them.
        located = {p.runtime_version, p.pi_sdk_version, p.protocol_version, p.projection_schema_version, p};
        // This model gets no `max_tokens` on purpose: the first test checks that a missing maximum
        // stays missing and does not turn into zero.
        ap::PiModelSummary chat;
        chat.id = "deepseek-chat";
        chat.context_window = 64000;
        chat.input = {"text"};
        ap::PiModelSummary vision;
        vision.id = "vision";
        vision.context_window = 128000;
        vision.max_tokens = 8192;
        // The "image" entry is what makes a turn on this model come out as `TextOnly::No`; the
        // model above, with "text" alone, gives `TextOnly::Yes`.
        vision.input = {"text", "image"};
        catalog = {ap::PiProviderSummary{"deepseek", "DeepSeek", {"api_key"}, {chat, vision}}};
    }
    std::optional<std::filesystem::path> runtime_executable() override {
        if (!present) return std::nullopt;
        return std::filesystem::path(QM_RUNTIME_EXE);
    }
    std::expected<void, agent_runtime::PiHealthError> probe_health(const std::filesystem::path&) override {
        if (health_error) return std::unexpected(*health_error);
        return {};
    }
    std::expected<LocatedRuntime, std::string> locate_runtime() override { return located; }
    std::expected<agent_runtime::Catalog, std::string> fetch_catalog() override { return catalog; }
    // Hands back `selection` without looking at the settings, the catalog or the direct model id,
    // so a test may pick a model the catalog does not list.
    std::expected<agent_runtime::PiModelSelection, std::string> select_model(const settings::Settings&,
                                                                             const agent_runtime::Catalog&,
                                                                             std::string_view) override {
        return selection;
    }
};

// Every test runs on its own copy of the business database, with a principal and one fresh
// standalone workspace. The id members name the current workspace, conversation and session;
// `standalone` replaces them, and `request` and the SQL helpers read them.
class Preparation : public ::testing::Test {
protected:
    // Declared before `database` because members are destroyed in reverse order: the database
    // handle goes first, then the directory its files lie in.
    db::testing::TempDir dir;
    std::optional<db::V5Database> database;
    std::shared_ptr<FakeHost> host = std::make_shared<FakeHost>();
    std::string space, principal, workspace, conversation, session;
    // Carries its own SQL quotes, so it is spliced into statements as it stands, unlike the ids,
    // which the statements quote themselves.
    const std::string t = "'2026-01-01T00:00:00+00:00'";

    void exec(const std::string& sql) { db::testing::exec_on(*database, sql); }
    std::string scalar(const std::string& sql) {
        auto conn = database->acquire();
        auto st = conn->get().prepare_uncached(sql);
        EXPECT_TRUE(st) << (st ? "" : st.error().text());
        if (!st) return "";
        auto row = st->step();
        if (!row || !*row) return "<none>";
        return st->column_is_null(0) ? "NULL" : st->column_text(0);
    }

    void SetUp() override {
        auto opened = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        ASSERT_TRUE(opened);
        database.emplace(std::move(*opened));
        // Looks for a data space that already has a principal and reuses it, because preparation
        // refuses to run when there are two. The id as second sort key keeps the choice fixed when
        // creation times are equal.
        space = scalar("SELECT d.id FROM data_spaces d JOIN execution_principals p ON p.data_space_id = d.id "
                       "ORDER BY p.created_at, p.id LIMIT 1");
        if (space == "<none>") {
            space = core::new_uuid_v4();
            // The space is inserted before the principal, whose row refers to it.
            exec("INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + space + "', 'personal', " + t + ");" +
                 "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
                 core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")");
        }
        // Read back from the database so that it holds for both cases, the space that was found
        // and the one just created. The sort order is the same as above, so both queries settle on
        // the same principal.
        principal = scalar("SELECT id FROM execution_principals WHERE data_space_id = '" + space +
                           "' ORDER BY created_at, id LIMIT 1");
        standalone("ws-" + core::new_uuid_v4());
    }

    // Moves the fixture to a new workspace with its own conversation and session. Rows of the
    // earlier workspace stay in the database but nothing in the members points to them any more,
    // which gives a loop an unspoiled binding on each pass. The insert names no revision; the
    // default of `request` counts on a new workspace being at 1.
    void standalone(const std::string& ws) {
        workspace = ws;
        conversation = "conv-" + core::new_uuid_v4();
        session = core::new_uuid_v4();
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
             workspace + "', '" + space + "', 'standalone', '起草台', " + t + ", " + t + ");" + conversation_sql());
    }
    // Builds the SQL only and runs nothing. The conversation and the session come first, and the
    // last row, which ties the two together, refers to both, so the order has to stay.
    std::string conversation_sql() const {
        return "INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at) "
               "VALUES ('" + conversation + "', '" + space + "', '" + workspace + "', '对话', " + t + ", " + t + ");" +
               "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) VALUES ('" +
               session + "', '" + space + "', '" + conversation + "', " + t + ", " + t + ");" +
               "INSERT INTO workbench_conversation_sessions (conversation_id, session_id, attach_order, attached_at) "
               "VALUES ('" + conversation + "', '" + session + "', 1, " + t + ")";
    }

    // Takes the binding from the members as they are now, so it must be called after `standalone`.
    // `revision` is the one the caller claims to have read, which need not be the one in the
    // database. The host is shared, not copied: changes made to it after this call still reach the
    // preparation.
    LiveSessionPreparationRequest request(std::uint64_t revision = 1) {
        // No skill set id is given, so the preparation has to freeze one itself through the
        // request's default freezer.
        LiveSessionPreparationRequest r{std::nullopt, {workspace, conversation, session, revision}, *database};
        r.tool_names = {"read_case_doc", "search_laws"};
        r.host = host;
        r.direct_model = {"http://127.0.0.1:9/v1", "my-model"};
        return r;
    }
};

TEST_F(Preparation, AStandaloneTurnGetsItsFrozenRunAndAdmittedEnvelope) {
    auto first = prepare_live_session(request());
    ASSERT_TRUE(first) << first.error().text();
    const auto& p = *first;
    EXPECT_EQ(p.route, as::RuntimeRoute::pi);
    EXPECT_EQ(p.envelope.run_id, p.run_binding.run_id);
    EXPECT_TRUE(core::is_uuid_v4(p.envelope.run_id));
    EXPECT_EQ(p.envelope.context_provider_id, "quillmark-live-chat-v1");
    EXPECT_EQ(p.envelope.permission_profile_id, "local-user-auto-allow-v1");
    EXPECT_TRUE(std::holds_alternative<cd::StandaloneAssistant>(p.envelope.assistant.value));
    const auto* rt = std::get_if<cd::PiRuntime>(&p.envelope.runtime.value);
    ASSERT_TRUE(rt);
    EXPECT_EQ(rt->model_id, "deepseek-chat");
    EXPECT_EQ(rt->thinking_level, "off");
    EXPECT_EQ(p.text_only, TextOnly::Yes);
    EXPECT_EQ(p.max_output_tokens, std::nullopt);  // no maximum in the catalog, not zero
    EXPECT_EQ(p.capability_snapshot.capabilities, (std::vector<std::string>{"read_case_doc", "search_laws"}));
    EXPECT_EQ(p.capability_snapshot.model.context_window_tokens, 64000u);
    EXPECT_EQ(p.run_epoch_plan.run_epoch, 1);
    // Both fingerprints are digests of the scope word and an id, with nothing random or timed in
    // them. That is why the second preparation below repeats them although its run id is new.
    EXPECT_EQ(p.run_epoch_plan.workspace_fingerprint, core::sha256_hex("standalone:" + workspace));
    EXPECT_EQ(p.run_epoch_plan.source_fingerprint, core::sha256_hex("standalone:" + conversation));
    EXPECT_EQ(p.runtime_unavailable_reason, std::nullopt);
    // The skill set was frozen and sealed for the run.
    EXPECT_EQ(scalar("SELECT sealed_at IS NOT NULL FROM skill_set_snapshots WHERE id = '" +
                     p.envelope.skill_set_snapshot_id + "'"),
              "1");

    // Twice: new identities, same fingerprints and runtime build.
    auto second = prepare_live_session(request());
    ASSERT_TRUE(second);
    EXPECT_NE(second->run_binding.run_id, p.run_binding.run_id);
    EXPECT_NE(second->capability_snapshot.id, p.capability_snapshot.id);
    EXPECT_EQ(second->run_binding.workspace_fingerprint, p.run_binding.workspace_fingerprint);
    EXPECT_EQ(second->runtime_provenance.runtime_provenance_id, p.runtime_provenance.runtime_provenance_id);
    EXPECT_EQ(second->runtime_provenance.content_hash, p.runtime_provenance.content_hash);

    // A changed build is another record.
    host->located.exact.source_commit = std::string(40, 'e');
    auto changed = prepare_live_session(request());
    ASSERT_TRUE(changed) << changed.error().text();
    EXPECT_NE(changed->runtime_provenance.runtime_provenance_id, p.runtime_provenance.runtime_provenance_id);
}

// A workspace revision that moved on is reported as a stale scope, while an archived conversation
// or workspace is reported as a stale binding. In the first case the row is at 8 and the caller
// claims 7.
TEST_F(Preparation, BindingsThatNoLongerHoldAreRefused) {
    struct Case {
        std::string name, sql;
        std::uint64_t revision;
        std::string text;
    };
    const std::string stale_scope = "invalid session input: durable resume workspace scope 已失效";
    const std::string stale_binding =
        "invalid session input: durable resume workspace/conversation/session binding 已失效";
    // The SQL holds the placeholders {ws} and {conv} because the ids do not exist yet: each pass
    // of the loop creates its own workspace first and then fills them in.
    const std::vector<Case> cases = {
        {"revision moved on", "UPDATE workbench_workspaces SET revision = 8 WHERE id = '{ws}'", 7, stale_scope},
        {"archived conversation", "UPDATE workbench_conversations SET archived_at = " + t + " WHERE id = '{conv}'", 1,
         stale_binding},
        {"archived workspace", "UPDATE workbench_workspaces SET archived_at = " + t + " WHERE id = '{ws}'", 1,
         stale_binding},
    };
    for (const auto& c : cases) {
        // A new workspace for each case, so that the damage done by one case cannot be the reason
        // the next is refused.
        standalone("ws-" + core::new_uuid_v4());
        std::string sql = c.sql;
        // Replaces the first occurrence of each placeholder, which is enough while a statement
        // names an id once. A placeholder that the statement does not use is skipped.
        for (auto [k, v] : {std::pair<std::string, std::string>{"{ws}", workspace}, {"{conv}", conversation}})
            if (auto at = sql.find(k); at != std::string::npos) sql.replace(at, k.size(), v);
        exec(sql);
        auto r = prepare_live_session(request(c.revision));
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.text) << c.name;
    }
}

TEST_F(Preparation, WithTwoDataSpacesOrPrincipalsATurnRefusesInsteadOfChoosing) {
    struct Case {
        std::string name, sql, text;
    };
    const std::string second_space = core::new_uuid_v4();
    // The order of the cases matters, because nothing is undone between them. The second case runs
    // with two principals and two data spaces and still expects the data space text, so it also
    // shows that the space is checked before the principal. With the order reversed, the principal
    // text would never appear.
    const std::vector<Case> cases = {
        {"second principal",
         "INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES ('" +
             core::new_uuid_v4() + "', '" + space + "', 'local_user', '" + core::new_uuid_v4() + "', " + t + ")",
         "当前 DataSpace principal 不唯一,宿主命令 fail-closed"},
        {"second data space",
         "INSERT INTO data_spaces (id, kind, created_at) VALUES ('" + second_space + "', 'personal', " + t + ")",
         "v5 data_space 不唯一,宿主命令 fail-closed"},
    };
    for (const auto& c : cases) {
        exec(c.sql);
        // Counted after the case's own SQL and just before the preparation, so that a difference
        // could come only from the preparation.
        const std::string snapshots_before = scalar("SELECT COUNT(*) FROM skill_set_snapshots");
        auto r = prepare_live_session(request());
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().kind, LiveSessionError::Kind::OperationFailed) << c.name;
        // `text_value` is the bare message; `text()` would put the "session operation failed: "
        // prefix in front of it.
        EXPECT_EQ(r.error().text_value, c.text) << c.name;
        // Refused before anything of the turn was written.
        EXPECT_EQ(scalar("SELECT COUNT(*) FROM skill_set_snapshots"), snapshots_before) << c.name;
    }
}

TEST_F(Preparation, AnExistingSessionIsUsedAsItIs) {
    // Revision and time of change are joined into one string, so a write that touches either of
    // them shows up in the comparison at the end.
    const std::string before = scalar("SELECT revision || ':' || updated_at FROM agent_sessions WHERE id = '" + session + "'");
    ASSERT_TRUE(prepare_live_session(request()));
    // Still one row: the preparation did not attach the session to the conversation a second time.
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM workbench_conversation_sessions WHERE conversation_id = '" + conversation + "'"),
              "1");
    EXPECT_EQ(scalar("SELECT revision || ':' || updated_at FROM agent_sessions WHERE id = '" + session + "'"), before);
}

TEST_F(Preparation, TheDirectRouteAndTheRuntimesHealth) {
    settings::Settings s;
    // The spaces are deliberate: the setting must still be recognised as the direct route with
    // blanks around it.
    s.agent_runtime = " fallback_direct ";
    auto req = request();
    req.settings = s;
    // A runtime that fails its probe does not end the preparation. The turn is prepared all the
    // same, on this route and on the agent runtime's below, and the reason is recorded in the
    // result.
    host->health_error = agent_runtime::PiHealthError{agent_runtime::PiHealthError::Kind::Incompatible, "v"};
    auto direct = prepare_live_session(req);
    ASSERT_TRUE(direct) << direct.error().text();
    EXPECT_EQ(direct->route, as::RuntimeRoute::fallback_direct);
    const auto* native = std::get_if<cd::NativeRuntime>(&direct->envelope.runtime.value);
    ASSERT_TRUE(native);
    EXPECT_EQ(native->provider_id, "quillmark-custom");
    // The model comes from the request's `direct_model`; the host's selection, still
    // "deepseek-chat" here, plays no part on this route.
    EXPECT_EQ(native->model_id, "my-model");
    EXPECT_EQ(direct->capability_snapshot.model.context_window_tokens, 160000u);
    // The request does name two tools, but a turn on the direct route is frozen without
    // capabilities.
    EXPECT_TRUE(direct->capability_snapshot.capabilities.empty());
    EXPECT_EQ(direct->text_only, TextOnly::Undetermined);
    EXPECT_EQ(direct->runtime_unavailable_reason, "incompatible");

    // The slow lines force the agent runtime whatever the settings say.
    req.route_override = as::RuntimeRoute::pi;
    // A probe that failed is reported as "health", whereas the `Incompatible` kind above is
    // reported as "incompatible".
    host->health_error = agent_runtime::PiHealthError{agent_runtime::PiHealthError::Kind::Failed, "down"};
    host->selection = {"deepseek", "vision", std::string("high")};
    auto pi = prepare_live_session(req);
    ASSERT_TRUE(pi) << pi.error().text();
    EXPECT_EQ(pi->route, as::RuntimeRoute::pi);
    EXPECT_EQ(pi->runtime_unavailable_reason, "health");
    EXPECT_EQ(pi->max_output_tokens, 8192u);
    EXPECT_EQ(pi->text_only, TextOnly::No);
    EXPECT_EQ(std::get<cd::PiRuntime>(pi->envelope.runtime.value).thinking_level, "high");

    // A probe the caller started and answers itself: the preparation leaves
    // the reason to it, and settling gives the one it would have recorded.
    auto later = req;
    // The probe starts in this constructor and may read the host's `health_error` from a worker
    // thread, so the error has to be set before this line and left alone until the answer is
    // taken. The probe is given the same host as the request, since its answer stands in for that
    // host's.
    later.health_probe = std::make_shared<RuntimeHealthProbe>(host);
    later.probe_answer_taken_later = true;
    auto pending = prepare_live_session(later);
    ASSERT_TRUE(pending) << pending.error().text();
    EXPECT_EQ(pending->runtime_unavailable_reason, std::nullopt);
    // Waits for the probe to finish, so the result does not depend on how fast the worker was.
    pending->runtime_unavailable_reason = later.health_probe->unavailable_reason();
    EXPECT_EQ(pending->runtime_unavailable_reason, "health");

    // Failures of the runtime end the preparation with their own text.
    req.host = nullptr;
    EXPECT_EQ(prepare_live_session(req).error().text(), "session operation failed: Ru Zezaduv Host 未就绪");
    req.host = host;
    // Changes the summary and leaves `exact` as it was, so the two no longer describe the same
    // build. The health error is still set, which shows that a failed probe does not keep this
    // check from being made.
    host->located.pi_sdk_version += "x";
    EXPECT_EQ(prepare_live_session(req).error().text(),
              "session operation failed: reference 与 exact provenance 不一致");
}

// The limits a turn freezes are the ones its run's launch resolves: the
// user's own model keeps the settings' window even where the catalog lists
// a model of its name with another, and takes images as its profile says.
TEST_F(Preparation, TheFrozenModelLimitsAreTheOnesTheLaunchResolves) {
    const std::string endpoint = "http://127.0.0.1:9/v1";
    // Left at the defaults. The case that uses it expects a window of 160000, not the 64000 the
    // catalog gives for the same model name, because the selection below names the user's own
    // provider.
    settings::Settings listed;  // the DeepSeek backend, whose catalog lists "deepseek-chat" at 64,000
    settings::Settings own;
    own.cloud_llm_backend = "custom";
    own.pi_provider_id = "quillmark-custom";
    own.custom_llm_endpoint = endpoint;
    own.custom_llm_model = "box-model";
    own.custom_llm_context_window = 32000;
    // The profile names the endpoint and model it was probed on; both are kept equal to the ones
    // in the settings above.
    own.custom_llm_box_profile =
        nlohmann::json{{"profile", {{"schema_version", 1}, {"input_modalities", {"text", "image"}}}},
                       {"probed_endpoint", endpoint},
                       {"probed_model_id", "box-model"}}
            .dump();
    // Differs from `own` in the profile alone. The window of 32000 therefore stays, and only the
    // answer about images changes, from supported to unknown.
    settings::Settings unsaid = own;
    unsaid.custom_llm_box_profile.reset();
    struct Case {
        const char* name;
        settings::Settings settings;
        std::string model;
        std::uint64_t window;
        TextOnly text_only;
        as::ImageCapability images;
    };
    const std::vector<Case> cases = {
        {"own model named like a catalog one", listed, "deepseek-chat", 160000, TextOnly::Yes,
         as::ImageCapability::unsupported},
        {"own model with a window and a profile that sees", own, "box-model", 32000, TextOnly::No,
         as::ImageCapability::supported},
        {"own model nobody said takes images", unsaid, "box-model", 32000, TextOnly::Undetermined,
         as::ImageCapability::unknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The provider id marks the model as the user's own in all cases, even for the name that
        // the catalog lists under another provider.
        host->selection = {"quillmark-custom", c.model, std::nullopt};
        auto req = request();
        req.settings = c.settings;
        auto p = prepare_live_session(req);
        ASSERT_TRUE(p) << p.error().text();
        EXPECT_EQ(p->context_window, c.window);
        EXPECT_EQ(p->capability_snapshot.model.context_window_tokens, c.window);
        EXPECT_EQ(p->text_only, c.text_only);
        EXPECT_EQ(p->capability_snapshot.model.image_capability, c.images);
        // Works out the limits a second time, the way a launch does, from the same settings and
        // catalog and a "provider/model" key. Comparing the two results catches a change made to
        // one side and not to the other.
        auto launched = agent_runtime::resolve_run_model_limits(c.settings, host->catalog, "quillmark-custom/" + c.model);
        ASSERT_TRUE(launched) << launched.error();
        EXPECT_EQ(launched->context_window, p->capability_snapshot.model.context_window_tokens);
        EXPECT_EQ(launched->supports_images, p->capability_snapshot.model.supports_images);
    }
}

TEST_F(Preparation, TheRunLoopGetsTheFrozenModelAndBuild) {
    host->selection = {"deepseek", "vision", std::string("high")};
    auto p = prepare_live_session(request());
    ASSERT_TRUE(p) << p.error().text();
    agent_runtime::PiRunLaunch launch;
    launch.provider_id = "deepseek";
    launch.model_id = "vision";
    // Has to be the build that was frozen, since a launch of another build is refused just like
    // one of another model.
    launch.runtime_provenance = host->located.exact;
    auto run = prepared_pi_run_request(*p, launch);
    ASSERT_TRUE(run) << run.error();
    // The launch was given no thinking level here, so "high" can only have come from the prepared
    // session.
    EXPECT_EQ(run->model.thinking_level, "high");
    launch.model_id = "deepseek-chat";  // the settings moved on since preparation
    EXPECT_EQ(prepared_pi_run_request(*p, launch).error(), "当前运行模型与 Host 冻结的已验证配置不匹配");
}

TEST_F(Preparation, AResumeThatCannotGoOnSaysWhy) {
    WorkbenchResumeContext ctx{*database, dir.path() / "master-key.v1", host};
    // Describes the fixture's workspace as it really is, with fingerprints made by the same
    // formula the preparation uses. The run id is new, so no run in the database belongs to it.
    run_control::ResumeControlBasis basis;
    basis.data_space_id = space;
    basis.workspace_id = workspace;
    basis.workspace_revision = 1;
    basis.scope_kind = "standalone";
    basis.conversation_id = conversation;
    basis.session_id = session;
    basis.run_id = core::new_uuid_v4();
    basis.run_epoch = 1;
    basis.capability_snapshot_id = "cap-1";
    basis.runtime_provenance_id = "prov-1";
    basis.scope_revision = 1;
    basis.workspace_fingerprint = core::sha256_hex("standalone:" + workspace);
    basis.source_fingerprint = core::sha256_hex("standalone:" + conversation);
    basis.task_id = core::new_uuid_v4();
    // Returns the reason for a refusal. Any other answer marks the test as failed and gives an
    // empty reason, so the comparison at the call fails as well instead of reading through a null
    // pointer.
    auto reason = [&](const run_control::ResumeControlBasis& b) -> std::optional<std::string> {
        auto answer = rebuild_workbench_resume(ctx, b);
        auto* n = std::get_if<run_control::NotRebuildable>(&answer);
        EXPECT_TRUE(n);
        return n ? n->reason : std::nullopt;
    };
    // No paused run behind these facts.
    EXPECT_EQ(reason(basis), "当前工作区已经变化或不唯一，请回到原来的页面再继续");
    // Only the scope kind differs from the facts above, and there is still no paused run. That the
    // text is a different one shows that the kind of scope is judged before the run is missed.
    auto series = basis;
    series.scope_kind = "case_series";
    EXPECT_EQ(reason(series), "当前工作台不支持继续这条任务，请回到原来的案件或文书页再试");
}

TEST(StableRecordId, IsAVersionFiveShapedDigest) {
    const std::string id = stable_record_id("runtime-provenance", "{}");
    EXPECT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 form the third group starts at index 14 (8+1+4+1) with the version digit,
    // and the fourth at index 19 with the variant, which must be 8, 9, a or b.
    EXPECT_EQ(id[14], '5');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
    EXPECT_EQ(id, stable_record_id("runtime-provenance", "{}"));
    // The key counts byte by byte: one added space gives another id. JSON used as a key must
    // therefore be written the same way each time, or equal content ends up under two ids.
    EXPECT_NE(id, stable_record_id("runtime-provenance", "{ }"));
    // Pins the exact text that is hashed: a fixed prefix, the kind and the key, joined by colons.
    // Changing any part of it would give records that are already stored a different id for the
    // same content.
    const auto hex = core::sha256_hex("quillmark-v5:runtime-provenance:{}");
    EXPECT_EQ(id.substr(0, 8), hex.substr(0, 8));
}

}  // namespace
}  // namespace qm::live_session
