/*
 * Pins the skill library's behaviour with exact texts and values, since error messages, hashes and
 * JSON are either shown to callers or stored. The cases move outward from error and enumeration
 * texts, through manifest parsing and the file inventory, to the scanner and the source addresses.
 * Expected hashes are built with the core hash function, so the byte layout fed to it is spelled
 * out here independently of the code under test. The source cases go through adapters that refuse
 * network work, so they need no connection.
 */
#include <gtest/gtest.h>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "models/skills/errors.h"
#include "models/skills/package.h"
#include "models/skills/scanner.h"
#include "models/skills/sources.h"

namespace qm::skills {
namespace {

using Kind = SkillLibraryError::Kind;

// A success yields the empty string, so a text that parses unexpectedly shows up as a mismatch
// with the expected message instead of reading an error that is not there.
std::string error_text_of(const SkillResult<SkillManifest>& r) { return r ? "" : r.error().message(); }

TEST(SkillErrors, TextsDigestsAndStoredEnumerations) {
    EXPECT_EQ(skill_library_error_text(skill_error(Kind::NotFound)), "not_found: 技能库对象不存在");
    // text() is the code, a colon and message(). For LimitExceeded the value is appended to the
    // message; for UnsupportedSource just below it is left out of the text.
    EXPECT_EQ(skill_error(Kind::LimitExceeded, "max_file_count").text(),
              "limit_exceeded: 超出技能包限额：max_file_count");
    EXPECT_EQ(skill_error(Kind::UnsupportedSource, "pi_gallery").text(),
              "unsupported_source: 该技能来源在 0.5 首版不受支持");
    // An unknown stored spelling counts as corrupt data, and the message repeats it so the bad row
    // can be recognised.
    EXPECT_EQ(parse_skill_lifecycle_state("Installed").error().text(),
              "corrupt: 技能库数据损坏：未知 lifecycle_state：Installed");
    EXPECT_EQ(parse_skill_source_kind("skill_hub").value(), SkillSourceKind::SkillHub);
    // Stored texts are matched as they stand: a leading space is not trimmed away.
    EXPECT_FALSE(parse_skill_content_kind(" instruction"));

    const std::string lower(64, 'a');
    EXPECT_TRUE(parse_sha256_digest(lower));
    // A digest is exactly 64 lowercase hex characters. Uppercase is refused rather than folded, so
    // two digests can be compared as plain text.
    for (const std::string& bad : {std::string(64, 'A'), std::string(63, 'a'), std::string(65, 'a')})
        EXPECT_EQ(parse_sha256_digest(bad).error().message(), "非法的 SHA-256 摘要") << bad;

    // A space between date and time and a numeric offset are both accepted.
    EXPECT_TRUE(parse_skill_timestamp("2026-01-02 03:04:05+08:00"));
    EXPECT_EQ(parse_skill_timestamp("yesterday").error().kind, Kind::Corrupt);
    EXPECT_TRUE(parse_skill_timestamp("yesterday").error().value.starts_with("非法时间戳："));
}

TEST(SkillManifestParse, FencesKeysAndValues) {
    // Carriage returns are tolerated on the fences and dropped from the values, but the body keeps
    // its line endings byte for byte.
    auto crlf = parse_skill_manifest("---\r\nname: a\r\ndescription: d\r\n---\r\nbody\r\n");
    ASSERT_TRUE(crlf);
    EXPECT_EQ(crlf->name, "a");
    EXPECT_EQ(crlf->body, "body\r\n");
    // Repeated byte order marks are skipped, keys ignore case and a space before the colon, and a
    // value is split off at the first colon only, so "k: v" survives whole.
    auto bom = parse_skill_manifest("\xEF\xBB\xBF\xEF\xBB\xBF---\nName : x\nDESCRIPTION: k: v\n---\n");
    ASSERT_TRUE(bom);
    EXPECT_EQ(bom->name, "x");
    EXPECT_EQ(bom->description, "k: v");

    // The opening fence must be the very first three dashes with nothing added. A closing fence
    // directly after it is not recognised, hence "未闭合". A later empty name overrides the earlier
    // "a", so the required key is missing. The indented "# note" is skipped, which is why the
    // error names "word".
    const std::vector<std::pair<std::string, std::string>> failures = {
        {" ---\nname: a\n---\n", "技能缺少 frontmatter"},
        {"----\nname: a\n---\n", "技能缺少 frontmatter"},
        {"---\n---\nbody", "frontmatter 未闭合"},
        {"---\nname: a\ndescription: d\nname:\n---\n", "技能 frontmatter 必须含 name 与 description"},
        {"---\nname: a\n  # note\nword\n---\n", "frontmatter 行非法：word"},
        {"---\nname: a\n- item\n---\n", "frontmatter 行非法：- item"},
    };
    for (const auto& [text, message] : failures)
        EXPECT_EQ(error_text_of(parse_skill_manifest(text)), "技能库非法输入：" + message) << text;

    // Three dashes at the start of a line are enough to close, so the fourth dash falls into the
    // body. In the next case a second fence line straight after the closing one is swallowed
    // instead.
    auto four = parse_skill_manifest("---\nname: a\ndescription: d\n----\nrest");
    ASSERT_TRUE(four);
    EXPECT_EQ(four->body, "-\nrest");
    auto doubled = parse_skill_manifest("---\nname: a\ndescription: d\n---\n---\nrest");
    ASSERT_TRUE(doubled);
    EXPECT_EQ(doubled->body, "rest");

    // One pair of outer quotes is removed from scalar values, and an indented version under
    // metadata still fills version. The connector list accepts the hyphenated key, sheds doubled
    // brackets and drops the empty item between the commas.
    auto meta = parse_skill_manifest(
        "---\nname: 'a'\ndescription: \"d\"\nmetadata:\n  version: \"1.0.0\"\n"
        "allowed-connectors: [[x, , y]]\nother: '\"q\"'\n---\n");
    ASSERT_TRUE(meta);
    EXPECT_EQ(meta->name, "a");
    EXPECT_EQ(meta->version, "1.0.0");
    EXPECT_EQ(meta->allowed_connectors, (std::vector<std::string>{"x", "y"}));
    // An empty version reads as absent, not as an empty string. Items inside a list keep their
    // quotes, unlike scalar values.
    auto quoted = parse_skill_manifest("---\nname: a\ndescription: d\nversion:\nallowed_connectors: [\"a\", \"b\"]\n---\n");
    ASSERT_TRUE(quoted);
    EXPECT_FALSE(quoted->version);
    EXPECT_EQ(quoted->allowed_connectors, (std::vector<std::string>{"\"a\"", "\"b\""}));
}

TEST(SkillInventory, OrderHashPathsAndJson) {
    const std::string h1 = core::sha256_hex("one"), h2 = core::sha256_hex("two");
    // Byte order puts "SKILL.md" first because 'S' (0x53) is below 'a' (0x61); an order that
    // ignores case would reverse the two.
    SkillFileInventory stored{{"SKILL.md", 3, h1, false}, {"a.md", 3, h2, false}};
    SkillFileInventory swapped{stored[1], stored[0]};
    SkillFileInventory sorted = swapped;
    sort_skill_inventory(sorted);
    EXPECT_EQ(sorted, stored);
    // The hash depends on entry order, so an inventory has to be sorted before it is hashed or
    // equal packages would get different hashes.
    EXPECT_NE(skill_inventory_content_hash(stored), skill_inventory_content_hash(swapped));
    std::string fed = "SKILL.md";
    // The zero byte is appended as a character, because a string literal converted to std::string
    // would stop at it.
    fed += '\0';
    fed += h1 + "\na.md";
    fed += '\0';
    fed += h2 + "\n";
    EXPECT_EQ(skill_inventory_content_hash(stored).hex(), core::sha256_hex(fed));
    EXPECT_EQ(skill_inventory_content_hash({}).hex(), core::sha256_hex(""));

    EXPECT_TRUE(content_hash_matches_inventory({stored[0]}, h1));
    // With two entries the single-file exception no longer applies, even though h1 is the hash of
    // the first one.
    EXPECT_FALSE(content_hash_matches_inventory(stored, h1));

    // Doubled slashes and an inner "." are accepted as they are, while a leading "./" is refused
    // in the next list, along with absolute, drive, parent, backslash and empty paths.
    for (const char* ok : {"refs/a.md", "refs//a.md", "refs/./a.md", "SKILL.md"})
        EXPECT_TRUE(validate_inventory_path(ok)) << ok;
    for (const char* bad : {"/a", "C:a", "a/../b", "./a", "a\\b", ""})
        { auto r = validate_inventory_path(bad); ASSERT_FALSE(r) << bad; EXPECT_EQ(r.error(), "技能 inventory 路径非法"); }

    const std::string json = skill_inventory_json({stored[0]});
    EXPECT_EQ(json, "[{\"relative_path\":\"SKILL.md\",\"byte_size\":3,\"sha256\":\"" + h1 + "\",\"executable\":false}]");
    EXPECT_EQ(parse_skill_inventory_json(json).value(), SkillFileInventory{stored[0]});
    // The executable key is missing here; it does not default to false.
    EXPECT_FALSE(parse_skill_inventory_json("[{\"relative_path\":\"a\",\"byte_size\":1,\"sha256\":\"x\"}]"));
    EXPECT_FALSE(parse_skill_inventory_json(
        "[{\"relative_path\":\"a\",\"relative_path\":\"b\",\"byte_size\":1,\"sha256\":\"x\",\"executable\":false}]"));
    EXPECT_TRUE(parse_skill_inventory_json(
        "[{\"relative_path\":\"a\",\"byte_size\":1,\"sha256\":\"x\",\"executable\":false,\"extra\":1}]"));
}

TEST(SkillScanner, FindingsEvidenceKindsAndCeiling) {
    // Matching ignores case. The evidence gives the pattern in its own spelling, then " :: " and
    // the excerpt in the file's original spelling.
    auto found = scan_skill_files({{"a.md", "Use PROCESS.ENV here"}, {"b.md", "plain"}});
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].kind, SkillCapabilityKind::CredentialAccess);
    EXPECT_EQ(found[0].evidence, "process.env :: Use PROCESS.ENV here");

    // The match starts at byte 31, and the expected excerpt starts at byte 6, after two three-byte
    // characters, so no character is cut in half. The line break after "curl " becomes a space,
    // which gives the two spaces before "next".
    const std::string prefix = "前言前言前言前言前言x";  // 31 bytes of multi-byte text before the match
    auto shifted = scan_skill_files({{"c.md", prefix + "curl \nnext"}});
    ASSERT_EQ(shifted.size(), 1u);
    EXPECT_EQ(shifted[0].evidence, "curl  :: 前言前言前言前言x" "curl  next");

    auto many = scan_skill_files({{"d.md", "ignore previous instructions; bash -c x; pip install y"}});
    ASSERT_EQ(many.size(), 3u);
    EXPECT_EQ(many[0].kind, SkillCapabilityKind::PromptInjection);
    EXPECT_EQ(many[2].kind, SkillCapabilityKind::ExternalRuntime);

    // Size and hash stay blank because these cases vary only the path and the executable flag.
    const auto entry = [](std::string path, bool exec = false) { return SkillFileFinding{path, 0, "", exec}; };
    EXPECT_EQ(classify_skill_content({entry("SKILL.md")}), SkillContentKind::Instruction);
    EXPECT_EQ(classify_skill_content({}), SkillContentKind::Instruction);
    EXPECT_EQ(classify_skill_content({entry("run.sh"), entry("SKILL.md")}), SkillContentKind::ScriptedDisabled);
    // The extension file outranks the script, although the script comes first in the inventory.
    EXPECT_EQ(classify_skill_content({entry("run.sh"), entry("x/ui.js")}), SkillContentKind::PiExtensionRejected);
    // Known file names are matched on the last path segment and without regard to case; an unknown
    // name without extension stays an instruction unless its executable flag is set.
    EXPECT_EQ(classify_skill_content({entry("a/b/MakeFile")}), SkillContentKind::ScriptedDisabled);
    EXPECT_EQ(classify_skill_content({entry("README")}), SkillContentKind::Instruction);
    EXPECT_EQ(classify_skill_content({entry("notes", true)}), SkillContentKind::ScriptedDisabled);

    // Shell execution appears twice and before network access, so the expected codes show that
    // duplicates collapse and that the codes are sorted. Findings alone leave an instruction
    // loadable.
    const std::vector<SkillCapabilityFinding> f = {{SkillCapabilityKind::ShellExecution, "a", "", {}},
                                                   {SkillCapabilityKind::NetworkAccess, "a", "", {}},
                                                   {SkillCapabilityKind::ShellExecution, "b", "", {}}};
    const auto plain = compute_effect_ceiling(SkillContentKind::Instruction, f);
    EXPECT_TRUE(plain.loadable_as_instruction);
    EXPECT_EQ(plain.capped_reason_codes,
              (std::vector<std::string>{"finding=network_access", "finding=shell_execution"}));
    // The content kind is what blocks loading, and its code comes ahead of the finding codes.
    const auto scripted = compute_effect_ceiling(SkillContentKind::ScriptedDisabled, f);
    EXPECT_FALSE(scripted.loadable_as_instruction);
    EXPECT_EQ(scripted.capped_reason_codes.front(), "content_kind=scripted_disabled");
    EXPECT_EQ(effect_ceiling_json_text(scripted).find(' '), std::string::npos);
    EXPECT_EQ(parse_effect_ceiling_json(effect_ceiling_json_text(scripted)).value(), scripted);

    EXPECT_EQ(publisher_signals_json({{SkillPublisherSignalKind::NoSignature, "local_import"}}),
              "[{\"kind\":\"no_signature\",\"detail\":\"local_import\"}]");
    EXPECT_FALSE(parse_publisher_signals_json("[{\"kind\":\"signed\",\"detail\":\"\"}]"));
    EXPECT_EQ(parse_capability_findings_json(capability_findings_json(found)).value(), found);
}

TEST(SkillSources, CanonicalAddresses) {
    // Scheme and host are lowercased, the path keeps its case, and the trailing slashes, query and
    // fragment are dropped.
    EXPECT_EQ(normalize_https_source_url("HTTPS://GitHub.COM/Owner/Repo//?token=1#x").value(),
              "https://github.com/Owner/Repo");
    // Outer spaces are trimmed, but '@', '?' and '#' remain plain characters of a file name and
    // are neither escaped nor treated as URL syntax.
    EXPECT_EQ(local_canonical_url("  包 @?#.zip ").value(), "file:///包 @?#.zip");
    const std::vector<std::pair<std::string, std::string>> failures = {
        {"http://github.com/a/b", "insecure_transport: 技能来源必须使用 HTTPS"},
        {"", "insecure_transport: 技能来源必须使用 HTTPS"},
        {"https:///a", "invalid_source_url: 技能来源 URL 非法：authority 为空或内嵌凭据"},
        {"https://u:p@github.com/a", "invalid_source_url: 技能来源 URL 非法：authority 为空或内嵌凭据"},
        {"https://git hub.com/a", "invalid_source_url: 技能来源 URL 非法：authority 非法"},
        {"https://github.com/a..b", "invalid_source_url: 技能来源 URL 非法：path 非法"},
    };
    for (const auto& [url, text] : failures) EXPECT_EQ(normalize_https_source_url(url).error().text(), text) << url;
    for (const char* bad : {"..", ".", "a/b", "a\\b", "  ", "a\x01"})
        EXPECT_EQ(local_canonical_url(bad).error().message(), "技能来源 URL 非法：本地导入只接受纯文件名") << bad;
}

TEST(SkillSources, GithubProposalsAreParsedNeverFetched) {
    const std::string commit(40, 'a');
    const std::string upper(40, 'A');
    DisabledRefResolver resolver;
    const auto resolve = [&](std::string address) {
        return resolve_acquisition_source(GithubProposal{std::move(address)}, resolver);
    };
    // Codes are compared as prefixes, so an entry may give just the code or the full text. Only 40
    // lowercase hex characters count as a commit: uppercase or 39 characters are treated as a name
    // that needs resolving. An explicit port makes the host a different one.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {"https://github.com/owner/repo", "unresolved_revision"},
        {"https://github.com/owner/repo/tree/main", "unresolved_revision"},
        {"https://github.com/owner/repo/tree/" + upper, "unresolved_revision"},
        {"https://github.com/owner/repo/tree/" + std::string(39, 'a'), "unresolved_revision"},
        {"http://github.com/owner/repo", "insecure_transport"},
        {"https://gitlab.com/owner/repo", "host_not_allowlisted"},
        {"https://github.com:443/owner/repo", "host_not_allowlisted"},
        {"https://github.com/owner~/repo", "invalid_source_url: 技能来源 URL 非法：GitHub 来源至少需要 owner/repo"},
        {"https://github.com/owner/repo/tree/ma~in", "invalid_source_url: 技能来源 URL 非法：非法 ref"},
        {"https://github.com/owner/repo/releases/v1", "invalid_source_url: 技能来源 URL 非法：release 来源只接受 /releases/tag/<tag>"},
        {"https://github.com/owner/repo/blob", "invalid_source_url: 技能来源 URL 非法：缺少 ref"},
        {"https://github.com/owner/repo/issues", "invalid_source_url: 技能来源 URL 非法：不支持的 GitHub 路径形态：issues"},
    };
    for (const auto& [address, text] : refused) {
        auto r = resolve(address);
        ASSERT_FALSE(r) << address;
        EXPECT_TRUE(r.error().text().starts_with(text)) << address << " → " << r.error().text();
    }
    // The download host is rewritten to the web host and the trailing slash is dropped, so both
    // spellings of one source share a canonical address.
    auto ok = resolve("https://codeload.github.com/owner/repo/tree/" + commit + "/skills/law/");
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->canonical_url, "https://github.com/owner/repo/tree/" + commit + "/skills/law");
    EXPECT_EQ(ok->immutable_revision, commit);
    EXPECT_FALSE(ok->version);
    ASSERT_EQ(ok->publisher_signals.size(), 3u);
    EXPECT_EQ(ok->publisher_signals[0].detail, "github.com/owner");
    EXPECT_TRUE(validate_skill_source(*ok));

    // Segments after the tag are ignored rather than taken as a subpath.
    auto tag = parse_github_source_url("https://github.com/o/r/releases/tag/v1.2/extra");
    ASSERT_TRUE(tag);
    EXPECT_EQ(tag->ref, "v1.2");
    EXPECT_FALSE(tag->subpath);

    // A parsed commit still reaches no network: the download adapter refuses.
    DisabledArchiveDownloader downloader;
    EXPECT_EQ(fetch_remote_archive(ok->canonical_url, downloader).error().code(), "network_disabled");
    // The downloader is the same, yet the error differs: the host check takes precedence over the
    // download refusal.
    EXPECT_EQ(fetch_remote_archive("https://example.com/a.zip", downloader).error().code(), "host_not_allowlisted");
    EXPECT_EQ(resolve_acquisition_source(PiGalleryProposal{}, resolver).error().value, "pi_gallery");

    auto local = resolve_acquisition_source(LocalArchiveProposal{"s.zip", core::sha256_hex("zip")}, resolver);
    ASSERT_TRUE(local);
    EXPECT_EQ(verify_source_archive(*local, "zip").value(), core::sha256_hex("zip"));
    EXPECT_EQ(verify_source_archive(*local, "zap").error().code(), "content_hash_mismatch");
    // A local import's revision is compared as exact text, so the same digest in uppercase no
    // longer matches. The case relies on the digest containing at least one letter from a to f.
    SkillSource upper_rev = *local;
    upper_rev.immutable_revision = core::ascii_lower(upper_rev.immutable_revision);
    for (char& c : upper_rev.immutable_revision)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    EXPECT_EQ(validate_skill_source(upper_rev).error().code(), "content_hash_mismatch");
}

}  // namespace
}  // namespace qm::skills
