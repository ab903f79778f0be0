/*
 * Checks the strict parser of release records by starting from one complete record and altering a
 * few members at a time. Variants go through JSON text and come back as "ok" or an error text,
 * which tells decoding failures apart from invalid fields. The last test covers the separate route
 * parser.
 */
#include <gtest/gtest.h>

#include "agent/agent_store/runs.h"

namespace qm::agent_store {
namespace {

// Cases change a fresh copy of this record, so it must pass on its own. As bun_version is not
// "native", vendored_js has to list sources.
Json valid_record() {
    const std::string c40(40, 'a'), h64(64, 'b');
    return Json{{"runtime_version", "0.5.0-quillmark.12"},
                {"pi_sdk_version", "1.2.3"},
                {"bun_version", "1.1.0"},
                {"protocol_version", 4},
                {"projection_schema_version", 1},
                {"minimum_quillmark_version", "0.5.0"},
                {"compatible_quillmark_range", ">=0.5.0 <0.6.0"},
                {"adoption_mode", "quillmark_ci_assembled"},
                {"source_repository", std::string(agent_protocol::kExpectedSourceRepository)},
                {"source_release_tag", "v0.5.0-quillmark.12"},
                {"source_commit", c40},
                {"sidecar_commit", c40},
                {"sidecar_commit_relation", "worktree_base"},
                {"sidecar_source_tree_sha256", h64},
                {"lockfile_sha256", h64},
                {"model_capability_catalog_revision", "r1"},
                {"packages", Json::array({Json{{"name", "pi"}, {"version", "1.2.3"}, {"integrity", "sha512-x"},
                                               {"git_head", c40}, {"license", "MIT"}}})},
                {"vendored_js", Json::array({Json{{"name", "sdk"}, {"version", "1.0.0"}, {"source_commit", c40},
                                                  {"integrity", "sha512-y"},
                                                  {"files", Json::array({Json{{"path", "lib/a.js"}, {"sha256", h64}}})}}})},
                {"third_party_notices_path", nullptr},
                {"third_party_notices_sha256", h64},
                {"unresolved_license_count", 0},
                {"compiled_artifact_target", "linux-x86_64"},
                {"compiled_artifact_path", nullptr},
                {"compiled_artifact_sha256", h64}};
}

// Goes through dumped text, which cannot hold the same key twice; the duplicate-member test
// therefore edits the text itself.
std::string check(const Json& record) {
    auto r = parse_exact_runtime_provenance(record.dump());
    return r ? "ok" : r.error().text();
}

TEST(RuntimeProvenance, AcceptsACompleteRecordAndKeepsKeyOrderInItsValue) {
    auto r = parse_exact_runtime_provenance(valid_record().dump());
    ASSERT_TRUE(r) << r.error().text();
    // Converting back sorts the keys: adoption_mode comes first, although the input began with
    // runtime_version. Null paths stay as members, which keeps the count at 24, and the result
    // parses again.
    const Json stored = exact_runtime_provenance_to_json(*r);
    EXPECT_EQ(stored.begin().key(), "adoption_mode");
    EXPECT_EQ(stored.size(), 24u);
    EXPECT_TRUE(stored["compiled_artifact_path"].is_null());
    EXPECT_EQ(check(stored), "ok");
}

TEST(RuntimeProvenance, CompletenessRules) {
    const std::string field = "Runtime provenance 字段无效:";
    struct Case {
        const char* key;
        Json value;
        std::string expected;
    };
    // The runtime version must end in digits alone, so an empty suffix, "1a" and "1+b" fail. The
    // tag "v1.2.3" is well formed but does not match the runtime version. Hex must be lowercase,
    // and one capital B among 64 characters is enough to fail. Unaccepted targets are reported
    // against the whole record, not their own field.
    const std::vector<Case> cases = {
        {"runtime_version", "0.5.0-quillmark.", field + "runtime_version"},
        {"runtime_version", "0.5.0-quillmark.1a", field + "runtime_version"},
        {"runtime_version", "0.5.0", field + "runtime_version"},
        {"runtime_version", "0.5.0-quillmark.1+b", field + "runtime_version"},
        {"source_release_tag", "1.2.3", field + "source_release_tag"},
        {"source_commit", std::string(40, 'A'), field + "source_commit"},
        {"lockfile_sha256", std::string(63, 'b') + "B", field + "lockfile_sha256"},
        {"compiled_artifact_target", "freebsd-x86_64", field + "完整 Runtime provenance"},
        {"compiled_artifact_target", "windows-x86_64", field + "完整 Runtime provenance"},
        {"source_release_tag", "v1.2.3", field + "source_release_tag"},
        {"compatible_quillmark_range", "banana", field + "compatible_quillmark_range"},
        {"adoption_mode", "manual", field + "adoption_mode"},
        {"sidecar_commit_relation", "other", field + "sidecar_commit_relation"},
    };
    for (const auto& c : cases) {
        Json r = valid_record();
        r[c.key] = c.value;
        EXPECT_EQ(check(r), c.expected) << c.key << "=" << c.value.dump();
    }
    // Every member but the two paths is required in the record.
    for (const char* key : {"unresolved_license_count", "protocol_version"}) {
        Json missing = valid_record();
        // An absent member fails while decoding, so the error has the JSON prefix and not the
        // field prefix used above.
        missing.erase(key);
        EXPECT_TRUE(check(missing).starts_with("Runtime provenance JSON 无效:missing field")) << key;
    }
    // Leaving the paths out is as good as giving them as null.
    Json no_paths = valid_record();
    no_paths.erase("compiled_artifact_path");
    no_paths.erase("third_party_notices_path");
    EXPECT_EQ(check(no_paths), "ok");
    Json no_protocol = valid_record();
    // Zero is present and decodes, but the record then counts as incomplete.
    no_protocol["protocol_version"] = 0;
    EXPECT_EQ(check(no_protocol), field + "完整 Runtime provenance");
    Json no_license = valid_record();
    // A fault inside one package is reported against the whole list, without an index.
    no_license["packages"][0]["license"] = "";
    EXPECT_EQ(check(no_license), field + "packages");
    // A parent step, a drive letter and leading backslashes are all refused; the last literal is
    // two backslashes followed by a.js.
    for (const char* path : {"../a.js", "C:a.js", "\\\\a.js"}) {
        Json bad_path = valid_record();
        bad_path["vendored_js"][0]["files"][0]["path"] = path;
        EXPECT_EQ(check(bad_path), field + "vendored_js.files.path") << path;
    }
    // Our native runtime carries no script sources.
    Json native = valid_record();
    native["bun_version"] = "native";
    native["vendored_js"] = Json::array();
    EXPECT_EQ(check(native), "ok");
    // The same empty list that passes with "native" fails here, where bun_version is still 1.1.0.
    Json js_without_sources = valid_record();
    js_without_sources["vendored_js"] = Json::array();
    EXPECT_EQ(check(js_without_sources), field + "完整 Runtime provenance");
}

TEST(RuntimeProvenance, DecodeRefusesUnknownRepeatedAndMissingMembers) {
    Json extra = valid_record();
    extra["surprise"] = 1;
    EXPECT_TRUE(check(extra).starts_with("Runtime provenance JSON 无效:unknown field `surprise`")) << check(extra);
    Json missing = valid_record();
    missing.erase("pi_sdk_version");
    EXPECT_TRUE(check(missing).starts_with("Runtime provenance JSON 无效:missing field `pi_sdk_version`")) << check(missing);
    std::string text = valid_record().dump();
    // Position 1 is just after the opening brace, so the text stays valid JSON with bun_version in
    // it twice. The repeat is refused instead of one value winning.
    text.insert(1, "\"bun_version\":\"1\",");
    auto twice = parse_exact_runtime_provenance(text);
    ASSERT_FALSE(twice);
    EXPECT_TRUE(twice.error().text().starts_with("Runtime provenance JSON 无效:duplicate field `bun_version`"))
        << twice.error().text();
    // With no detail, the text is the bare message without a trailing colon.
    const RuntimeProvenanceError mismatch{RuntimeProvenanceError::Kind::Mismatch, {}};
    EXPECT_EQ(mismatch.text(), "Runtime provenance 不一致");
}

// Surrounding spaces are ignored but letter case is not. Blank text differs from absent text: it
// selects pi, not none.
TEST(RuntimeRouteParse, ExactWordAfterTrimming) {
    EXPECT_EQ(parse_runtime_route(std::nullopt), RuntimeRoute::none);
    EXPECT_EQ(parse_runtime_route("  fallback_direct "), RuntimeRoute::fallback_direct);
    EXPECT_EQ(parse_runtime_route("Fallback_Direct"), RuntimeRoute::pi);
    EXPECT_EQ(parse_runtime_route("   "), RuntimeRoute::pi);
    EXPECT_EQ(parse_runtime_route(""), RuntimeRoute::pi);
}

}  // namespace
}  // namespace qm::agent_store
