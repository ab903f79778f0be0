/*
 * Pins the box profile rules with literal inputs and expected values, without network or stored
 * settings. The helpers build model entries and wrap them into a response body, which goes through
 * id selection, profile derivation and the combined result. Profiles are also written to JSON and
 * read back, so writer and reader are held to the same fields. Several checks compare exact text,
 * which makes key order and the choice between null and an omitted key part of the contract. The
 * cases share no fixture; only the mismatch check looks at state outside its own values, the
 * recent log lines.
 */
#include "foundation/settings/box_profile.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json.h"

namespace qm::settings {
namespace {

using core::Json;
using namespace std::chrono_literals;

// Keys in `extra` are assigned after the id, so an "id" in `extra` would replace the first
// argument.
Json entry(std::string id, Json extra = Json::object()) {
    Json e = {{"id", std::move(id)}};
    for (auto it = extra.begin(); it != extra.end(); ++it) e[it.key()] = it.value();
    return e;
}

// The key is a parameter because a list under "models" must be read as well as one under "data".
std::string list_body(std::vector<Json> entries, const char* key = "data") {
    return core::to_json_text(Json{{key, entries}});
}

// Smallest profile that carries a window. Without schema_version 1 the reader would refuse it, and
// the derivation cases would no longer see a served profile.
Json served_profile(std::uint64_t window) { return Json{{"schema_version", 1}, {"context_window", window}}; }

TEST(BoxProfileJson, WritesEveryFieldInOrderWithItsOmissionRules) {
    BoxProfile p;
    // An unset field is mostly written as null, but input_modalities, tool_calling, reasoning and
    // a false `derived` are left out entirely. A new field has to pick one of these two forms, and
    // this exact text fails if it moves.
    EXPECT_EQ(box_profile_to_json(p),
              R"({"schema_version":1,"display_name":null,"engine":null,"context_window":null,)"
              R"("usable_context_ratio":null,"recommended_client_window":null,)"
              R"("compaction":{"reserve_tokens":null,"keep_recent_tokens":null},"max_output_tokens":null,)"
              R"("roles":{"developer":null,"system":null},)"
              R"("thinking":{"format":null,"effort_values":[],"levels":{},"default_level":null,"response_field":null,"replay_field":null},)"
              R"("sampling":{"temperature":null,"top_p":null,"top_k":null,"min_temperature":null,"avoid_greedy":null}})");
    p.input_modalities = std::vector<std::string>{"text", "image"};
    p.tool_calling = BoxToolCalling{true, std::nullopt, "openai"};
    p.reasoning = false;
    p.derived = true;
    // JSON has no infinity, so the writer is expected to give null here and still produce a valid
    // document.
    p.sampling.temperature = std::numeric_limits<double>::infinity();
    // A level holds JSON as text. It must be embedded as an object, not as a quoted string, which
    // the search for `"high":{"budget":8000}` below checks.
    p.thinking.levels["high"] = R"({"budget":8000})";
    const std::string text = box_profile_to_json(p);
    EXPECT_NE(text.find(R"("max_output_tokens":null,"input_modalities":["text","image"],"roles")"), std::string::npos);
    EXPECT_NE(text.find(R"("levels":{"high":{"budget":8000}})"), std::string::npos);
    EXPECT_NE(text.find(R"("temperature":null)"), std::string::npos);
    EXPECT_TRUE(text.ends_with(R"("tool_calling":{"supported":true,"verified":null,"format":"openai"},"reasoning":false,"derived":true})"))
        << text;

    // Round trip, and the reading rules.
    p.sampling.temperature = 0.6;
    // The temperature is finite again by now: infinity was written as null, would read back as
    // unset, and the two profiles would differ.
    EXPECT_EQ(parse_box_profile(*core::parse_json(box_profile_to_json(p))), p);
    // Unknown keys are ignored and absent fields keep their defaults, so a schema 1 profile with
    // extra keys still loads.
    EXPECT_EQ(parse_box_profile(Json{{"schema_version", 1}, {"unknown", 5}}), BoxProfile{});
    EXPECT_FALSE(parse_box_profile(Json{{"schema_version", 2}}).has_value());
    EXPECT_FALSE(parse_box_profile(Json{{"context_window", 5}}).has_value());
    // 5,000,000,000 is above the 32-bit maximum of 4,294,967,295. The whole profile is refused;
    // the number is neither truncated nor dropped on its own.
    EXPECT_FALSE(parse_box_profile(Json{{"schema_version", 1}, {"max_output_tokens", 5'000'000'000ull}}).has_value());
    // A wrong type in a nested object also refuses the whole profile, not just that field.
    EXPECT_FALSE(parse_box_profile(Json{{"schema_version", 1}, {"roles", {{"system", "yes"}}}}).has_value());
}

TEST(BoxProfileJson, TheStoredProbeAndABareProfileAreBothRead) {
    BoxProfile p;
    p.context_window = 32768;
    const std::string probe = box_profile_probe_to_json(p, " http://10.0.0.5:8000/v1/chat/completions/ ", " qwen ");
    EXPECT_TRUE(probe.starts_with(R"({"probed_endpoint":"http://10.0.0.5:8000/v1","probed_model_id":"qwen","profile":{)"))
        << probe;
    auto read = parse_custom_provider_probe(probe);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->probed_endpoint, "http://10.0.0.5:8000/v1");
    EXPECT_EQ(read->probed_model_id, "qwen");
    EXPECT_EQ(read->profile, p);
    auto bare = parse_custom_provider_probe(box_profile_to_json(p));
    ASSERT_TRUE(bare.has_value());
    // A bare profile doesn't say where it came from, so the endpoint stays empty instead of the
    // read failing.
    EXPECT_EQ(bare->probed_endpoint, "");
    EXPECT_FALSE(parse_custom_provider_probe(R"({"schema_version":2})").has_value());
    EXPECT_FALSE(parse_custom_provider_probe("not json").has_value());
}

TEST(BoxProfileModels, ContextWindowKeysAndBounds) {
    struct Case {
        Json entry;
        std::optional<std::uint64_t> window;
    };
    // Both bounds are inclusive: 1024 and 10,001,024 pass, while 1023 and 10,001,025 do not.
    // 32768.0 fails because it is a floating-point value, not an integer. In the n_ctx 8192 case
    // the fixed key order decides, not the order in the entry: max_input_tokens is 0 and is
    // skipped, then max_model_len gives 4096 before n_ctx is reached. An unusable value therefore
    // moves the search on to the next key.
    for (const Case& c : {Case{{{"context_length", 1023}}, std::nullopt}, Case{{{"context_length", 1024}}, 1024},
                          Case{{{"n_ctx", 10'001'024}}, 10'001'024}, Case{{{"n_ctx", 10'001'025}}, std::nullopt},
                          Case{{{"max_model_len", 32768.0}}, std::nullopt}, Case{{{"context_window", -4096}}, std::nullopt},
                          Case{{{"n_ctx", 8192}, {"max_input_tokens", 0}, {"max_model_len", 4096}}, 4096},
                          Case{{{"max_input_tokens", 500}, {"context_length", 2048}}, 2048}}) {
        EXPECT_EQ(context_window_from_model_entry(c.entry), c.window) << c.entry.dump();
    }
}

TEST(BoxProfileModels, ServedIdPrefersTheConfiguredOne) {
    // Only two of the four elements yield an id, "a" and "b" after trimming; the plain string and
    // the blank id are passed over.
    const std::string body = list_body({entry(" a "), Json("x"), entry("b"), entry("  ")});
    EXPECT_EQ(served_model_id_from_list(body, " b "), "b");
    // An id that isn't listed falls back to the first usable one, so the caller must compare the
    // ids if it needs the configured model.
    EXPECT_EQ(served_model_id_from_list(body, "c"), "a");
    EXPECT_EQ(served_model_id_from_list(body, ""), "a");
    EXPECT_EQ(served_model_id_from_list(list_body({entry("m")}, "models"), "z"), "m");
    EXPECT_FALSE(served_model_id_from_list(R"({"data":[]})", "a").has_value());
    // An element that is a number has no id, so the answer is none, not an empty string.
    EXPECT_FALSE(served_model_id_from_list(R"([1])", "a").has_value());
}

TEST(BoxProfileModels, DerivationOrder) {
    // (1) the configured entry's served profile.
    auto first = derive_box_profile_from_models(
        list_body({entry("a", {{"box_profile", served_profile(4096)}}), entry("b", {{"box_profile", served_profile(8192)}})}),
        "b");
    ASSERT_TRUE(first.has_value());
    // The configured entry is second in the list, so 8192 shows that the match is by id; taking
    // the first served profile would give 4096.
    EXPECT_EQ(first->profile.context_window, 8192u);
    EXPECT_FALSE(first->mismatch);

    // (2) metadata of the configured entry.
    auto meta = derive_box_profile_from_models(
        list_body({entry("q", {{"max_model_len", 65536},
                               {"top_provider", {{"max_completion_tokens", 4000}}},
                               {"max_tokens", 9},
                               {"architecture", {{"input_modalities", {"text", "image"}}}},
                               {"supports_reasoning", true},
                               {"supported_reasoning_efforts", {"low", "high"}}}),
                   entry("other", {{"box_profile", served_profile(1)}})}),
        "q");
    ASSERT_TRUE(meta.has_value());
    EXPECT_EQ(meta->profile.engine, "openai-compatible-metadata");
    // The other entry does serve a profile, with window 1, yet metadata of the configured model
    // wins over a profile of a different model.
    EXPECT_EQ(meta->profile.context_window, 65536u);
    // The ratio comes along with a known window; the image-only entry below has no window and gets
    // no ratio.
    EXPECT_EQ(meta->profile.usable_context_ratio, 0.75);
    // top_provider.max_completion_tokens (4000) takes precedence over max_tokens (9) in the same
    // entry.
    EXPECT_EQ(meta->profile.max_output_tokens, 4000u);
    EXPECT_EQ(meta->profile.input_modalities, (std::vector<std::string>{"text", "image"}));
    EXPECT_EQ(meta->profile.reasoning, true);
    EXPECT_EQ(meta->profile.thinking.effort_values, (std::vector<std::string>{"low", "high"}));
    EXPECT_TRUE(meta->profile.derived);

    auto images = derive_box_profile_from_models(list_body({entry("q", {{"supports_images", false}})}), "q");
    ASSERT_TRUE(images.has_value());
    // An explicit "no images" is recorded as text only, which differs from leaving the modalities
    // unset.
    EXPECT_EQ(images->profile.input_modalities, std::vector<std::string>{"text"});
    EXPECT_FALSE(images->profile.usable_context_ratio.has_value());

    // (3) the only served profile, a mismatch when a model was configured.
    auto only = derive_box_profile_from_models(
        list_body({entry("served", {{"box_profile", served_profile(4096)}}), entry("q")}), "q");
    ASSERT_TRUE(only.has_value());
    // "q" is listed but has no metadata to derive from, so the single served profile is used and
    // flagged as belonging to another model.
    EXPECT_TRUE(only->mismatch);
    EXPECT_EQ(only->served_model_id, "served");
    // With no model configured there is nothing to disagree with, so the same profile is not a
    // mismatch.
    EXPECT_FALSE(derive_box_profile_from_models(
                     list_body({entry("served", {{"box_profile", served_profile(4096)}})}), "")->mismatch);

    // A served profile of schema 2 does not count; two served profiles for another model give none.
    EXPECT_FALSE(derive_box_profile_from_models(
                     list_body({entry("q", {{"box_profile", {{"schema_version", 2}, {"context_window", 4096}}}})}), "q")
                     .has_value());
    // Both windows are 4096, so it is the number of served profiles that rules out a choice, not a
    // difference between them.
    EXPECT_FALSE(derive_box_profile_from_models(list_body({entry("a", {{"box_profile", served_profile(4096)}}),
                                                           entry("b", {{"box_profile", served_profile(4096)}})}),
                                                "q")
                     .has_value());
}

TEST(BoxProfileModels, ResultTakesTheWindowFromTheProfileOrTheList) {
    // A derived window above a million is limited to a million.
    auto big = derive_box_profile_result(list_body({entry("q", {{"context_window", 2'000'000}})}), "q");
    // 2,000,000 is within the range accepted for a list entry, so the limit is applied after
    // reading, and the profile is still returned.
    EXPECT_EQ(big.context_window, 1'000'000u);
    ASSERT_TRUE(big.profile_json.has_value());

    // One entry for another model: its served profile and window, with the mismatch line.
    auto one = derive_box_profile_result(
        list_body({entry("served", {{"box_profile", served_profile(16384)}, {"n_ctx", 9999}})}), "configured");
    // The served profile's 16384 wins over the entry's own n_ctx of 9999.
    EXPECT_EQ(one.context_window, 16384u);
    EXPECT_EQ(one.served_model_id, "served");
    // Read after the call, since the derivation writes the line. The search accepts other lines
    // around it, and ends_with allows for a prefix on the line.
    const auto lines = base::recent_log_lines();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& l) {
        return l.ends_with("[box-profile] profile_model_mismatch configured=configured served=served");
    }));

    // No profile: the window of the only entry.
    auto bare = derive_box_profile_result(list_body({entry("x", {{"n_ctx", 8192}})}), "y");
    EXPECT_FALSE(bare.profile_json.has_value());
    // Metadata of "x" makes no profile for the configured "y", but its window and id are still
    // reported.
    EXPECT_EQ(bare.context_window, 8192u);
    EXPECT_EQ(bare.served_model_id, "x");
    auto none = derive_box_profile_result("garbage", "y");
    EXPECT_FALSE(none.context_window || none.profile_json || none.served_model_id);
}

TEST(BoxProfileEndpoints, NormalFormsAndTheModelListUrl) {
    EXPECT_EQ(normalize_openai_compat_endpoint(" http://h:1/v1/chat/completions/ "), "http://h:1/v1");
    EXPECT_TRUE(same_openai_compat_endpoint("http://h/v1/", "http://h/v1/chat/completions"));
    // Blank and empty addresses both normalise to "", so two unset endpoints count as the same.
    EXPECT_TRUE(same_openai_compat_endpoint("", " "));
    EXPECT_FALSE(same_openai_compat_endpoint("http://h/v1", "http://h/v2"));
    EXPECT_EQ(models_endpoint_url(" http://h/v1/ "), "http://h/v1/models");
    EXPECT_EQ(models_endpoint_url("http://h/v1/models"), "http://h/v1/models");
    // The chat suffix is removed before "/models" is appended; an address already ending in
    // "/models" stays as it is.
    EXPECT_EQ(models_endpoint_url("http://h/v1/chat/completions"), "http://h/v1/models");
    EXPECT_EQ(models_endpoint_url("  "), "");
    // An origin, or a last segment that is not a version, lists under /v1.
    EXPECT_EQ(models_endpoint_url("https://relay.example.com//"), "https://relay.example.com/v1/models");
    // The version check is case-sensitive: "V1" is taken as an ordinary segment and gets "/v1"
    // after it, while "v4" is kept.
    EXPECT_EQ(models_endpoint_url("https://h/api/V1"), "https://h/api/V1/v1/models");
    EXPECT_EQ(models_endpoint_url("https://h/api/v4"), "https://h/api/v4/models");
    // U+3000 is the ideographic space, so trimming has to cover Unicode whitespace and not just
    // ASCII.
    EXPECT_EQ(models_endpoint_url("\u3000https://h/v1\u3000"), "https://h/v1/models");
}

TEST(BoxProfileProbes, StalenessAndMatching) {
    const core::SystemTime now = *core::parse_rfc3339("2026-05-01T12:00:00Z");
    // Gives a timestamp that many seconds before `now`; a negative value lies in the future.
    auto at = [&](std::chrono::seconds before) { return core::format_rfc3339(now - before); };
    EXPECT_FALSE(is_box_profile_probe_stale(at(599s), now));
    EXPECT_FALSE(is_box_profile_probe_stale(" " + at(0s) + " ", now));
    // The limit itself is stale: 599 s is fresh, 600 s is not.
    EXPECT_TRUE(is_box_profile_probe_stale(at(600s), now));
    EXPECT_TRUE(is_box_profile_probe_stale(at(-1s), now));
    EXPECT_TRUE(is_box_profile_probe_stale("yesterday", now));
    EXPECT_TRUE(is_box_profile_probe_stale("", now));

    // The context already holds the normal forms. The checks below pass raw endpoint and model
    // text, which must be normalised before comparing, while the provider id must match exactly,
    // including case.
    const BoxProfileRefreshContext ctx{"default", "http://h/v1", "qwen"};
    EXPECT_TRUE(box_profile_probe_matches("default", "http://h/v1/chat/completions", " qwen ", ctx));
    EXPECT_FALSE(box_profile_probe_matches("Default", "http://h/v1", "qwen", ctx));
    EXPECT_FALSE(box_profile_probe_matches("default", "http://h2/v1", "qwen", ctx));
    EXPECT_FALSE(box_profile_probe_matches("default", "http://h/v1", "qwen2", ctx));
}

TEST(CustomProvider, IdResolutionAndFingerprint) {
    EXPECT_EQ(resolve_custom_provider_id("deepseek", "pi.quillmark-custom.p1"), "deepseek");
    // Only the leading "pi." is removed, and the rest is the reference. The cases below keep the
    // id when that prefix is missing or nothing follows the last dot.
    EXPECT_EQ(resolve_custom_provider_id("quillmark-custom", "pi.quillmark-custom.p1"), "quillmark-custom.p1");
    EXPECT_EQ(resolve_custom_provider_id("quillmark-custom", "pi.quillmark-custom"), "quillmark-custom");
    EXPECT_EQ(resolve_custom_provider_id("quillmark-custom", "quillmark-custom.p1"), "quillmark-custom");
    EXPECT_EQ(resolve_custom_provider_id("quillmark-custom", "pi.quillmark-custom."), "quillmark-custom");
    EXPECT_EQ(resolve_custom_provider_id("", "pi.quillmark-custom.p1"), "");

    Settings s;
    s.custom_llm_endpoint = "http://10.0.0.5:8000/v1/";
    // The trailing slash is dropped before the path is added, so "/v1/" and "/v1" share a
    // fingerprint; a complete chat address, tested last, does not get the path twice.
    EXPECT_EQ(custom_provider_config_fingerprint("quillmark-custom", s),
              "openai-completions:http://10.0.0.5:8000/v1/chat/completions");
    EXPECT_FALSE(custom_provider_config_fingerprint("deepseek", s).has_value());
    s.custom_llm_endpoint = "http://h/v1/chat/completions";
    EXPECT_EQ(custom_provider_config_fingerprint("quillmark-custom", s), "openai-completions:http://h/v1/chat/completions");
}

TEST(CustomProvider, ModelAndEndpointOfTheCustomBackend) {
    Settings s;
    s.custom_llm_endpoint = "http://h/v1";
    s.custom_llm_model = "  ";
    // Both the custom model and pi_model_id are blank here, so the result is empty.
    EXPECT_EQ(custom_llm_model_for(s, "custom"), "");
    // Set to show that this per-provider entry is not consulted: the expected model comes from
    // pi_model_id.
    s.pi_provider_models["quillmark-custom"] = " other ";
    s.pi_model_id = " qwen ";
    EXPECT_EQ(custom_llm_model_for(s, "custom"), "qwen") << "a blank custom model falls back to the agent's model";
    s.custom_llm_model = " glm ";
    EXPECT_EQ(custom_llm_model_for(s, "custom"), "glm");
    EXPECT_EQ(custom_llm_model_for(s, "deepseek"), "");
    EXPECT_EQ(custom_llm_endpoint_for(s, "custom"), "http://h/v1");
    // The endpoint lookup accepts the provider's id as well as "custom".
    EXPECT_EQ(custom_llm_endpoint_for(s, "quillmark-custom"), "http://h/v1");
    EXPECT_EQ(custom_llm_endpoint_for(s, "deepseek"), "");
}

TEST(CapabilityVerification, OutcomeKeysInOrder) {
    // The full text is compared, so key order counts, latency stays a number, and both JSON
    // arguments are embedded as objects.
    EXPECT_EQ(capability_verification_outcome_to_json(true, "ok", 12, Json{{"handle", "h"}}, Json{{"status", "verified"}}),
              R"({"ok":true,"message":"ok","latencyMs":12,"credential":{"handle":"h"},"activation":{"status":"verified"}})");
}

}  // namespace
}  // namespace qm::settings
