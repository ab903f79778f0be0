/*
 * Checks how stored v5 settings and a prepared session turn into what a run uses: its settings
 * record, its host tool scope, its sampling temperature and the request of a material model call.
 * The settings tests compare whole records, so a field copied by mistake fails just as a missing
 * one does. The two endpoint tests store a probed profile as JSON text and vary one condition at a
 * time to show when it takes effect. Nothing here contacts a model: the last test stops at the
 * request body.
 */
#include "assembly/run_contract/run_settings.h"

#include <gtest/gtest.h>

#include "foundation/core/json.h"
#include "assembly/run_contract/material_model_call.h"
#include "runs/live_session/prepare.h"
#include "assembly/run_contract/slow_line_run.h"

namespace qm::run_contract {
namespace {

using settings::Settings;
using settings::V5Settings;

// Settings whose migrated section is present but otherwise at its defaults. The tests dereference
// `migrated` directly, so it has to be filled in before they edit it.
V5Settings with_migrated() {
    V5Settings v5;
    v5.migrated.emplace();
    return v5;
}

// A field filled in the input but absent from `want` is one the run must not receive. To carry a
// new field, give it a non-default value in the input and repeat it in `want`; a default value
// would prove nothing about copying.
TEST(RunSettings, EveryCarriedFieldIsCopiedAndNothingElse) {
    // Every section filled with values that differ from the defaults, the
    // fields a run never reads included: the result is exactly the table.
    V5Settings v5 = with_migrated();
    // Both `m` and `ai` refer into `v5`, so `want` can take the longer values from them further
    // down instead of spelling them twice.
    auto& m = *v5.migrated;
    // Filled by position: the first three texts are expected as display name, lawyer name and law
    // firm, and the flag as `setup_completed`. The fourth text has no counterpart in `want`.
    m.profile = {"王律师", "王某", "某某律所", "北京", true};
    m.ocr.ocr_provider = "local";
    m.ocr.local_ocr_endpoint = "http://127.0.0.1:8893";
    // The MinerU and Ollama values have no line in `want`, while the provider and the local
    // endpoint above do.
    m.ocr.mineru_endpoint = "http://127.0.0.1:1";
    m.ocr.ollama_endpoint = "http://127.0.0.1:2";
    m.ocr.ollama_model = "m";
    m.ocr.ocr_suspect_text_layer_gate = false;
    auto& ai = m.ai;
    ai.ai_soul_md = "soul";
    ai.agent_runtime = "fallback_direct";
    ai.llm_provider = "cloud";
    ai.pi_provider_id = "kimi";
    ai.pi_model_id = "kimi-k2";
    // Filled on purpose although the run's map must stay empty; the thinking levels on the next
    // line are carried.
    ai.pi_provider_models = {{"kimi", "kimi-k2"}};
    ai.pi_model_thinking_levels = {{"kimi", {{"kimi-k2", "high"}}}};
    ai.local_model_dir = "/models";
    ai.local_server_auto_start = false;
    ai.cloud_llm_backend = "custom";
    ai.custom_llm_endpoint = "http://127.0.0.1:3/v1";
    ai.custom_llm_model = "box";
    ai.custom_llm_input_modalities = std::vector<std::string>{"text", "image"};
    ai.custom_llm_supports_tools = true;
    ai.custom_llm_supports_strict_schema = false;
    ai.custom_llm_supports_stream_usage = true;
    ai.custom_llm_context_window = 32768;
    ai.custom_llm_capabilities_probed_at = "2026-01-01T00:00:00Z";
    ai.custom_llm_box_profile = "{}";
    ai.custom_llm_models = {settings::AgentModelEntry{.id = "box", .name = "Box"}};
    ai.custom_llm_saved = {settings::CustomLlmProfile{.id = "p1", .name = "一号"}};
    ai.custom_llm_active_id = "p1";
    ai.custom_llm_active_name = "一号";
    ai.agent_model_hidden = {"a"};
    ai.agent_model_favorites = {"b"};
    ai.independent_pi_review_model = settings::ReviewModelSelection{"deepseek", "deepseek-pro", std::nullopt};
    // None of the four chat limits is expected in the run's settings.
    ai.chat_context_budget_system = 1;
    ai.chat_context_budget_attached = 2;
    ai.chat_context_budget_history = 3;
    ai.chat_max_attached = 4;
    m.knowledge.local_kb_root = "~/kb";
    m.knowledge.local_kb_enabled = true;
    m.knowledge.ai_kb_maintenance_enabled = false;
    // This marker is left out of `want`, unlike the maintenance switch just above it.
    m.knowledge.ai_kb_maintenance_default_migrated = true;
    m.knowledge.yuandian_monthly_credit_limit = 500;
    // The three law database values stay behind; of the knowledge section only the local knowledge
    // base, the maintenance switch and the credit limit are expected.
    m.knowledge.law_db_path = "/law.db";
    m.knowledge.law_semantic_addr = "127.0.0.1:9";
    m.knowledge.law_semantic_home = "/sem";
    m.tools.kuaidi100_customer = "cust";
    // The courier and web search choices are not carried, though the courier customer id before
    // them is.
    m.tools.courier_provider = "juhe";
    m.tools.web_search_provider = "exa";
    m.tools.cloud_browser_beta_enabled = true;
    m.tools.cloudflare_account_id = "0123456789abcdef0123456789abcdef";
    m.tools.enterprise_fallback_to_yuandian = false;
    m.tools.yuandian_confirm_in_drafting = false;

    // Starts from the default record and sets only the carried fields, so whatever is not named
    // below must still hold its default in the result.
    Settings want;
    want.user_display_name = "王律师";
    want.pk_lawyer_name = "王某";
    want.pk_law_firm = "某某律所";
    want.setup_completed = true;
    want.ocr_provider = "local";
    want.local_ocr_endpoint = "http://127.0.0.1:8893";
    want.ocr_suspect_text_layer_gate = false;
    want.ai_soul_md = "soul";
    // An explicit choice survives; "pi" is filled in only where no runtime was chosen.
    want.agent_runtime = "fallback_direct";
    want.llm_provider = "cloud";
    want.pi_provider_id = "kimi";
    want.pi_model_id = "kimi-k2";
    want.pi_model_thinking_levels = ai.pi_model_thinking_levels;
    want.local_model_dir = "/models";
    want.local_server_auto_start = false;
    want.cloud_llm_backend = "custom";
    want.custom_llm_endpoint = ai.custom_llm_endpoint;
    want.custom_llm_model = "box";
    want.custom_llm_input_modalities = ai.custom_llm_input_modalities;
    want.custom_llm_supports_tools = true;
    want.custom_llm_supports_strict_schema = false;
    want.custom_llm_supports_stream_usage = true;
    want.custom_llm_context_window = 32768;
    want.custom_llm_capabilities_probed_at = ai.custom_llm_capabilities_probed_at;
    want.custom_llm_box_profile = "{}";
    want.custom_llm_models = ai.custom_llm_models;
    want.custom_llm_saved = ai.custom_llm_saved;
    want.custom_llm_active_id = "p1";
    want.custom_llm_active_name = "一号";
    want.agent_model_hidden = {"a"};
    want.agent_model_favorites = {"b"};
    want.independent_pi_review_model = ai.independent_pi_review_model;
    want.local_kb_root = "~/kb";
    want.local_kb_enabled = true;
    want.ai_kb_maintenance_enabled = false;
    want.yuandian_monthly_credit_limit = 500;
    want.kuaidi100_customer = "cust";
    want.cloud_browser_beta_enabled = true;
    want.cloudflare_account_id = m.tools.cloudflare_account_id;
    want.enterprise_fallback_to_yuandian = false;
    want.yuandian_confirm_in_drafting = false;

    const Settings got = build_ai_run_settings(v5);
    // Checked on its own with a message, ahead of the whole-record comparison.
    EXPECT_TRUE(got.pi_provider_models.empty()) << "the run's provider model map stays empty";
    EXPECT_EQ(got, want);
}

// Each case edits a fresh v5 document and, separately, a default settings record. Comparing the
// full records also catches an edit that changes some unrelated field.
TEST(RunSettings, RuntimeChoiceAndModelIds) {
    struct Case {
        const char* name;
        std::function<void(V5Settings&)> edit;
        std::function<void(Settings&)> want;  // applied to the default record
    };
    // The edits run on a document that already has its migrated section, so the first case has to
    // remove it again to reach the path without one.
    const std::vector<Case> cases = {
        {"no migrated section: the default record on the agent runtime", [](V5Settings& v) { v.migrated.reset(); },
         [](Settings& s) { s.agent_runtime = "pi"; }},
        {"no runtime chosen", [](V5Settings&) {}, [](Settings& s) { s.agent_runtime = "pi"; }},
        {"another runtime text is kept as it is",
         [](V5Settings& v) { v.migrated->ai.agent_runtime = "something-else"; },
         [](Settings& s) { s.agent_runtime = "something-else"; }},
        {"the retired vision id of DeepSeek",
         [](V5Settings& v) {
             v.migrated->ai.pi_provider_id = "deepseek";
             // Under provider "deepseek" this id becomes "deepseek-flash"; the provider itself is
             // unchanged.
             v.migrated->ai.pi_model_id = "deepseek-v4-flash-vision-exp";
         },
         [](Settings& s) {
             s.agent_runtime = "pi";
             s.pi_provider_id = "deepseek";
             s.pi_model_id = "deepseek-flash";
         }},
        {"the same id under another provider stays",
         [](V5Settings& v) {
             v.migrated->ai.pi_provider_id = "kimi";
             // The replacement depends on the provider as well as the id, so the same text under
             // "kimi" passes through untouched.
             v.migrated->ai.pi_model_id = "deepseek-v4-flash-vision-exp";
         },
         [](Settings& s) {
             s.agent_runtime = "pi";
             s.pi_provider_id = "kimi";
             s.pi_model_id = "deepseek-v4-flash-vision-exp";
         }},
        {"an existing deepseek-flash thinking level wins",
         [](V5Settings& v) {
             // Both keys end up as "deepseek-flash". The level already stored under that name,
             // "low", beats the "high" of the retired id, and the retired key disappears.
             v.migrated->ai.pi_model_thinking_levels = {
                 {"deepseek", {{"deepseek-v4-flash", "high"}, {"deepseek-flash", "low"}}}};
         },
         [](Settings& s) {
             s.agent_runtime = "pi";
             s.pi_model_thinking_levels = {{"deepseek", {{"deepseek-flash", "low"}}}};
         }},
        {"both retired ids: the flash level moves over",
         [](V5Settings& v) {
             // With no "deepseek-flash" entry present, two retired ids compete for one key: "high"
             // from the flash id wins over "minimal" from the vision id, leaving a single entry.
             v.migrated->ai.pi_model_thinking_levels = {
                 {"deepseek", {{"deepseek-v4-flash", "high"}, {"deepseek-v4-flash-vision-exp", "minimal"}}}};
         },
         [](Settings& s) {
             s.agent_runtime = "pi";
             s.pi_model_thinking_levels = {{"deepseek", {{"deepseek-flash", "high"}}}};
         }},
    };
    for (const auto& c : cases) {
        // A new document for each case keeps one edit from leaking into the next.
        V5Settings v5 = with_migrated();
        c.edit(v5);
        Settings want;
        c.want(want);
        EXPECT_EQ(build_ai_run_settings(v5), want) << c.name;
    }
}

TEST(RunSettings, HostToolScopeOfThePreparedRun) {
    live_session::PreparedLiveSession prepared;
    prepared.run_binding.run_id = "0b6b1c9e-6d0e-4c7a-9a51-3f3f3f3f3f3f";
    prepared.run_binding.session_id = "session-1";
    // The capability snapshot id is what the scope reports as `live_session_ref`, as the check
    // below shows.
    prepared.run_binding.capability_snapshot_id = "snapshot-1";
    base::V5Paths paths;
    paths.notes_dir = "/notes";

    // The last argument is left out, so the approvals store takes its null default and the check
    // at the end of this block finds none.
    const HostToolScope with_case =
        build_host_tool_scope(prepared, "request-1", "space-1", "principal-1", std::string("case-1"), paths);
    EXPECT_EQ(with_case.run_id, prepared.run_binding.run_id);
    EXPECT_EQ(with_case.session_id, "session-1");
    EXPECT_EQ(with_case.request_id, "request-1");
    EXPECT_EQ(with_case.live_session_ref, "snapshot-1");
    EXPECT_EQ(with_case.paths.notes_dir, "/notes");
    ASSERT_TRUE(std::holds_alternative<HostToolCaseScope>(with_case.kind));
    // The extra parentheses are needed: without them the preprocessor would split the braced list
    // at its commas into several macro arguments.
    EXPECT_EQ(std::get<HostToolCaseScope>(with_case.kind), (HostToolCaseScope{"space-1", "principal-1", "case-1"}));
    EXPECT_EQ(host_tool_scope_case_id(with_case), std::optional<std::string>("case-1"));
    EXPECT_FALSE(with_case.governed_action);
    EXPECT_FALSE(with_case.pending_approvals);

    // Passing no case id selects the other alternative of the variant, which has no case field at
    // all, and the case id lookup then yields nothing.
    const HostToolScope without =
        build_host_tool_scope(prepared, "request-2", "space-1", "principal-1", std::nullopt, paths);
    ASSERT_TRUE(std::holds_alternative<HostToolScopeWithoutCase>(without.kind));
    EXPECT_EQ(std::get<HostToolScopeWithoutCase>(without.kind), (HostToolScopeWithoutCase{"space-1", "principal-1"}));
    EXPECT_EQ(host_tool_scope_case_id(without), std::nullopt);

    EXPECT_EQ(case_scope_ref("case-9"), (WorkspaceScopeRef{"case", std::string("case-9"), std::nullopt}));
    EXPECT_EQ(standalone_scope_ref(), (WorkspaceScopeRef{"standalone", std::nullopt, std::nullopt}));
}

// A run on the user's own endpoint samples no lower than the floor its
// probed profile holds; a profile probed for another model, or a run on
// another provider, keeps the temperature asked for.
TEST(RunSettings, TheUsersOwnEndpointRunsNoColderThanItsProbedFloor) {
    // The same address goes into the settings, the probed profile and the model reference, so an
    // endpoint mismatch can't be the reason a case keeps its temperature.
    const std::string endpoint = "http://127.0.0.1:9/v1";
    // Every case asks for 0.3. Only the first has a floor that applies, so max(0.3, 0.7) gives
    // 0.7; the other three stay at 0.3.
    struct Case {
        const char* name;
        const char* provider;
        const char* probed_model;
        std::optional<double> floor;
        double temperature;
    } cases[] = {
        {"a floor of 0.7", "quillmark-custom", "box-model", 0.7, 0.7},
        {"no floor", "quillmark-custom", "box-model", std::nullopt, 0.3},
        {"probed for another model", "quillmark-custom", "other-model", 0.7, 0.3},
        {"another provider", "deepseek", "box-model", 0.7, 0.3},
    };
    for (const auto& c : cases) {
        Settings s;
        s.cloud_llm_backend = "custom";
        s.pi_provider_id = c.provider;
        s.pi_model_id = "box-model";
        s.custom_llm_model = "box-model";
        s.custom_llm_endpoint = endpoint;
        core::Json profile{{"schema_version", 1}, {"context_window", 200000}};
        // Without a floor the whole "sampling" object is missing, rather than present with an
        // empty value.
        if (c.floor) profile["sampling"] = core::Json{{"min_temperature", *c.floor}};
        // The stored text wraps the profile together with the endpoint and model it was probed
        // for; the third case differs only in that model id.
        s.custom_llm_box_profile =
            core::Json{{"profile", profile}, {"probed_endpoint", endpoint}, {"probed_model_id", c.probed_model}}.dump();
        agent_protocol::PiModelRef model{c.provider, "box-model", std::nullopt, std::nullopt};
        // The `string_view` makes this a comparison of text; comparing the `const char*` directly
        // would compare addresses.
        if (std::string_view(c.provider) == "quillmark-custom") model.quillmark_custom.emplace().base_url = endpoint;
        // 0.3f is not exactly 0.3 once widened to double, hence the tolerance.
        EXPECT_NEAR(run_temperature(0.3f, s, model), c.temperature, 1e-6) << c.name;
    }
}

// A material model call on the user's own endpoint goes out as its stored
// profile shapes it (output cap, sampling floor, thinking switch) when the
// caller asks for it and that endpoint is the agent's provider.
TEST(MaterialModelCall, TheOwnEndpointsStoredProfileShapesTheRequestWhenAskedFor) {
    const std::string endpoint = "http://127.0.0.1:9/v1";
    struct Case {
        const char* name;
        const char* provider;
        bool with_custom_profile;
        bool shaped;
    } cases[] = {
        {"own endpoint, asked for", "quillmark-custom", true, true},
        {"own endpoint, not asked for", "quillmark-custom", false, false},
        {"another provider", "deepseek", true, false},
    };
    // The profile needs both conditions: the caller's flag and the own endpoint as the agent's
    // provider. The last two cases each drop one of them.
    for (const auto& c : cases) {
        V5Settings v5 = with_migrated();
        auto& ai = v5.migrated->ai;
        ai.llm_provider = "cloud";
        ai.cloud_llm_backend = "custom";
        ai.pi_provider_id = c.provider;
        ai.pi_model_id = "box-model";
        ai.custom_llm_model = "box-model";
        ai.custom_llm_endpoint = endpoint;
        // The values are chosen to be recognisable in the body: a cap of 1234, a floor of 0.7, and
        // a default thinking level "off" that stands for `enable_thinking` false.
        const core::Json profile{
            {"schema_version", 1},
            {"context_window", 200000},
            {"max_output_tokens", 1234},
            {"sampling", {{"min_temperature", 0.7}}},
            {"thinking",
             {{"levels", {{"off", {{"enable_thinking", false}}}, {"high", {{"enable_thinking", true}}}}},
              {"default_level", "off"}}}};
        ai.custom_llm_box_profile =
            core::Json{{"profile", profile}, {"probed_endpoint", endpoint}, {"probed_model_id", "box-model"}}.dump();
        const auto r = material_model_chat_request(v5, "diligence/section_extract_system", "抽取", c.with_custom_profile);
        EXPECT_EQ(r.box_profile.has_value(), c.shaped) << c.name;
        // Fatal on mismatch, so no body is built from an unexpected message list.
        ASSERT_EQ(r.messages.size(), 2u) << c.name;
        const core::Json body = llm_gateway::build_chat_completion_body(
            r.profile.model, r.messages, r.max_tokens, r.temperature, r.json_mode, r.thinking, r.request_profile,
            r.box_profile);
        if (c.shaped) {
            // A missing key reads as 0 here, so an absent cap fails the check instead of throwing.
            EXPECT_EQ(body.value("max_tokens", 0), 1234) << body.dump();
            EXPECT_NEAR(body.value("temperature", 0.0), 0.7, 1e-6) << body.dump();
            // The switch comes from the profile's default level: "off" leads to its entry in
            // `levels`, and that object is sent as the template arguments.
            EXPECT_EQ(body.value("chat_template_kwargs", core::Json()), (core::Json{{"enable_thinking", false}}))
                << body.dump();
        } else {
            // Any other cap passes, or none; only the profile's own number would show that it had
            // leaked in.
            EXPECT_NE(body.value("max_tokens", 0), 1234) << c.name << ": " << body.dump();
            EXPECT_FALSE(body.contains("chat_template_kwargs")) << c.name << ": " << body.dump();
        }
    }
}

}  // namespace
}  // namespace qm::run_contract
