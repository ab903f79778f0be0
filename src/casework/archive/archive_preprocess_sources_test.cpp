/*
 * Checks request decoding, the start refusals, the resolving of selections and the digest
 * handling, using small in-memory values. Most selection tests share one listing and derive the
 * ambiguous paths from it first, as resolving expects. Refusals are compared as full strings, so a
 * change of wording or of check order in the code shows up here.
 */
#include "casework/archive/archive_preprocess_sources.h"

#include <gtest/gtest.h>

namespace qm::archive {
namespace {

using core::Json;

// Fields are given by position: inventory reference, link, path, content key, view, revision,
// excluded. The entries cover a path with a slash, one with a backslash, an excluded one and two
// sharing a path, so two of the five are eligible for an empty selection.
std::vector<PreprocessMaterialEntry> listing() {
    return {
        {"inv-a", "link-a", "证据/A.pdf", "ck-a", "view-a", 2, false},
        {"inv-b", "link-b", "证据\\B.pdf", "ck-b", "view-b", 1, false},
        {"inv-x", "link-x", "排除.pdf", "ck-x", "view-x", 1, true},
        {"inv-d1", "link-d1", "双份.pdf", "ck-d", "view-d1", 1, false},
        {"inv-d2", "link-d2", "双份.pdf", "ck-d", "view-d2", 1, false},
    };
}

// Reduces entries to their paths, so that an expectation covers both membership and order.
std::vector<std::string> paths_of(const std::vector<PreprocessMaterialEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.rel_path);
    return out;
}

TEST(PreprocessRequest, DecodesWithItsDefaults) {
    // The unknown key must not make decoding fail, and the keys left out must give the defaults
    // checked below.
    auto bare = decode_start_preprocess_request(Json{{"caseId", "c"}, {"planRevision", "r"}, {"other", 1}});
    ASSERT_TRUE(bare) << bare.error();
    EXPECT_TRUE(bare->include_following_windows);
    EXPECT_FALSE(bare->retry_unfinished);
    EXPECT_FALSE(bare->restore_only);
    EXPECT_TRUE(bare->selected_sources.empty());
    EXPECT_EQ(bare->input_identity, "");

    // Each flag is set to the opposite of its default, so a flag that was ignored or mixed up with
    // its default would be noticed.
    auto full = decode_start_preprocess_request(Json{
        {"caseId", "c"},
        {"planRevision", "r"},
        {"includeFollowingWindows", false},
        {"retryUnfinished", true},
        {"restoreOnly", true},
        {"inputIdentity", "wizard-1"},
        {"selectedSources", Json::array({Json{{"relPath", "a.pdf"}, {"sourceViewRevision", 3}, {"unknown", "x"}}})}});
    ASSERT_TRUE(full) << full.error();
    EXPECT_FALSE(full->include_following_windows);
    EXPECT_TRUE(full->retry_unfinished && full->restore_only);
    ASSERT_EQ(full->selected_sources.size(), 1u);
    EXPECT_EQ(full->selected_sources[0].source_view_revision, 3);
    // An identity that was not sent stays empty instead of becoming an empty string, which would
    // be compared and refused as stale.
    EXPECT_FALSE(full->selected_sources[0].inventory_ref);

    // Three decoding failures follow: a missing case id, a selected source without relPath, and a
    // flag sent as text.
    EXPECT_FALSE(decode_start_preprocess_request(Json{{"planRevision", "r"}}));
    EXPECT_FALSE(decode_start_preprocess_request(
        Json{{"caseId", "c"}, {"planRevision", "r"}, {"selectedSources", Json::array({Json{{"inventoryRef", "i"}}})}}));
    EXPECT_FALSE(decode_start_preprocess_request(Json{{"caseId", "c"}, {"planRevision", "r"}, {"restoreOnly", "yes"}}));
}

// The refusals are tested from last to first. The source count stays at 201 while the plan
// revision and then the case id are blanked, so each new message also proves that its check comes
// before the earlier ones.
TEST(PreprocessRequest, StartRefusals) {
    StartPreprocessRequest r{.case_id = " c ", .plan_revision = "r"};
    EXPECT_EQ(check_start_preprocess_request(r), std::nullopt);
    // The added sources have empty paths and still pass, because this check looks at their number
    // and not at their content.
    r.selected_sources.resize(200);
    EXPECT_EQ(check_start_preprocess_request(r), std::nullopt) << "exactly 200 pass";
    r.selected_sources.resize(201);
    EXPECT_EQ(check_start_preprocess_request(r), "一次最多整理 200 份材料，请分批进行。");
    // The ideographic space U+3000 must count as blank, just like an ordinary space.
    r.plan_revision = " \u3000";
    EXPECT_EQ(check_start_preprocess_request(r), "缺少整理计划修订号，请重新打开归档向导后再开始。");
    r.case_id = "  ";
    EXPECT_EQ(check_start_preprocess_request(r), "缺少案件标识，无法开始内容整理。");
}

TEST(PreprocessSources, AnEmptySelectionTakesEveryPlainEntry) {
    const auto materials = listing();
    const auto ambiguous = find_ambiguous_source_paths(materials);
    EXPECT_EQ(ambiguous, std::set<std::string>{"双份.pdf"});
    auto chosen = resolve_selected_sources(materials, ambiguous, {});
    ASSERT_TRUE(chosen);
    // The excluded entry and both entries with the doubled path are left out without an error.
    EXPECT_EQ(paths_of(*chosen), (std::vector<std::string>{"证据/A.pdf", "证据\\B.pdf"}));
}

TEST(PreprocessSources, SelectionsFollowTheListOrderOnce) {
    const auto materials = listing();
    const auto ambiguous = find_ambiguous_source_paths(materials);
    // The selection is B, A, A with whitespace around B. The result must be A, B: trimmed, merged
    // and in list order.
    auto chosen = resolve_selected_sources(
        materials, ambiguous, {{.rel_path = " 证据\\B.pdf\t"}, {.rel_path = "证据/A.pdf"}, {.rel_path = "证据/A.pdf"}});
    ASSERT_TRUE(chosen) << chosen.error();
    EXPECT_EQ(paths_of(*chosen), (std::vector<std::string>{"证据/A.pdf", "证据\\B.pdf"}));
}

// "\\" is a character of the name, never a folder's end: a selection finds
// the material whose path it names as written, and no other.
TEST(PreprocessSources, ABackslashIsAnOrdinaryNameCharacter) {
    const auto materials = listing();
    const auto ambiguous = find_ambiguous_source_paths(materials);
    // Each wanted path swaps the separator of a listed one, so a lookup that treated the two
    // characters alike would wrongly find a material.
    for (const std::string wanted : {"证据/B.pdf", "证据\\A.pdf"}) {
        auto r = resolve_selected_sources(materials, ambiguous, {{.rel_path = wanted}});
        ASSERT_FALSE(r) << wanted;
        EXPECT_EQ(r.error(), wanted + "：本案当前库存里找不到这份材料，请刷新后重选。");
    }
    // A slash and a backslash name two materials, neither doubtful.
    auto both = listing();
    // Adds a backslash twin of the listed slash path. Normalising separators while counting would
    // make the pair ambiguous.
    both.push_back({"inv-a2", "link-a2", "证据\\A.pdf", "ck-a2", "view-a2", 1, false});
    EXPECT_TRUE(find_ambiguous_source_paths(both) == std::set<std::string>{"双份.pdf"});
    EXPECT_EQ(normalised_selected_path(" C:\\a.pdf "), "C:\\a.pdf");
}

TEST(PreprocessSources, RefusalsNameTheFirstFailingSource) {
    const auto materials = listing();
    const auto ambiguous = find_ambiguous_source_paths(materials);
    // Pairs one selected source with the exact refusal it must produce.
    struct Case {
        SelectedSourceRequest source;
        std::string refusal;
    };
    // The cases follow the order of the checks. The one with both a stale inventory reference and
    // a stale content key shows that the inventory comparison wins, and the last one matches
    // everything except the revision, 3 against the listed 2.
    const Case cases[] = {
        {{.rel_path = "  "}, "选择的材料缺少相对路径，无法开始整理。"},
        {{.rel_path = "双份.pdf"}, "双份.pdf：同一路径有多份识别稿，不能自动整理，请人工确认。"},
        {{.rel_path = "无此.pdf"}, "无此.pdf：本案当前库存里找不到这份材料，请刷新后重选。"},
        {{.rel_path = "排除.pdf"}, "排除.pdf：这份材料已被排除，不会参与整理。"},
        {{.rel_path = "证据/A.pdf", .inventory_ref = "inv-old", .content_key = "ck-old"},
         "证据/A.pdf：材料库存已变化，请刷新后重选。"},
        {{.rel_path = "证据/A.pdf", .content_key = "ck-old"}, "证据/A.pdf：原件已换版，请刷新后重选。"},
        {{.rel_path = "证据/A.pdf", .document_link_id = "link-old"}, "证据/A.pdf：材料链接已变化，请刷新后重选。"},
        {{.rel_path = "证据/A.pdf", .source_view_id = "view-old"}, "证据/A.pdf：识别稿已更换，请刷新后重选。"},
        {{.rel_path = "证据/A.pdf",
          .inventory_ref = "inv-a",
          .document_link_id = "link-a",
          .content_key = "ck-a",
          .source_view_id = "view-a",
          .source_view_revision = 3},
         "证据/A.pdf：识别稿已更新，请刷新后重选。"},
    };
    // A valid source goes first in each run, so the refusal must name the source that fails and
    // not simply the first one selected.
    for (const Case& c : cases) {
        auto r = resolve_selected_sources(materials, ambiguous, {{.rel_path = "证据\\B.pdf"}, c.source});
        ASSERT_FALSE(r) << c.refusal;
        EXPECT_EQ(r.error(), c.refusal);
    }
    // Giving some matching identities and leaving out the others is accepted.
    auto matching = resolve_selected_sources(
        materials, ambiguous,
        {{.rel_path = "证据/A.pdf", .inventory_ref = "inv-a", .source_view_revision = 2}});
    EXPECT_TRUE(matching);
}

TEST(PreprocessSources, ExpectedDigests) {
    const std::string lower(64, 'a');
    const std::string upper(64, 'A');
    // Three sources give two keys: the first two agree after trimming and lower-casing, while the
    // backslash path stays a separate name.
    auto ok = collect_expected_content_hashes({{.rel_path = " a/x.pdf", .expected_content_sha256 = " " + upper + " "},
                                               {.rel_path = "a/x.pdf", .expected_content_sha256 = lower},
                                               {.rel_path = "a\\x.pdf", .expected_content_sha256 = lower}});
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(*ok, (std::map<std::string, std::string>{{"a/x.pdf", lower}, {"a\\x.pdf", lower}}));
    EXPECT_TRUE(collect_expected_content_hashes({})->empty());

    const std::string invalid = "x.pdf：显式选择材料时必须给出合法的原件 SHA-256，请重新打开向导后再开始。";
    // Covers an absent digest, a blank one, 63 and 65 digits, and 64 characters ending in a letter
    // outside the hexadecimal range.
    for (const std::optional<std::string>& digest :
         {std::optional<std::string>(), std::optional<std::string>("  "), std::optional<std::string>(std::string(63, 'a')),
          std::optional<std::string>(std::string(65, 'a')), std::optional<std::string>(std::string(63, 'a') + "g")}) {
        auto r = collect_expected_content_hashes({{.rel_path = "x.pdf", .expected_content_sha256 = digest}});
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), invalid);
    }
    // Both digests are valid by themselves; the conflict lies in giving them for one path.
    auto conflict = collect_expected_content_hashes({{.rel_path = "x.pdf", .expected_content_sha256 = lower},
                                                     {.rel_path = "x.pdf", .expected_content_sha256 = std::string(64, 'b')}});
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error(), "x.pdf：同一材料出现了相互冲突的原件身份，请重新选择。");
    EXPECT_EQ(collect_expected_content_hashes({{.rel_path = " "}}).error(), "选择的材料缺少相对路径，无法开始整理。");

    const PreprocessMaterialEntry entry{.rel_path = "a/x.pdf"};
    EXPECT_EQ(selected_source_key(entry, *ok), "a/x.pdf|" + lower);
    // A path missing from the map gives no key, not a key with an empty digest.
    EXPECT_EQ(selected_source_key({.rel_path = "b.pdf"}, *ok), std::nullopt);
}

}  // namespace
}  // namespace qm::archive
