/*
 * Exercises the checks one by one and, for the plan check and the pack request, in combination.
 * Helpers build units, groups, decisions and a complete readiness request, and the tests then
 * break one aspect at a time and compare the exact sentence returned. Many tests are tables whose
 * rows carry a name that is printed on failure. The folder and file digest tests work on real
 * files in temporary folders.
 */
#include "casework/archive/archive_pack_checks.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "casework/archive/archive_pack_units.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;
using testing::TempDir;
using testing::write_file;

// One digest shared by the helpers below, so the files they build count as having identical
// content.
const std::string kDigest = core::sha256_hex("证据");

// Builds a unit through decode_archive_unit, so the tests work on the decoded form. `verified` =
// false changes three things together: the digest is emptied, sourceVerified is false and
// sourceReviewRequired is true. The excluding units in these tests also pass a reason.
Json unit(const std::string& id, const std::string& code, std::vector<std::string> rels, bool verified = true,
          const std::string& reason = "") {
    Json sources = Json::array();
    for (const std::string& rel : rels)
        sources.push_back(Json{{"relPath", rel},
                               {"contentSha256", verified ? kDigest : ""},
                               {"sourceVerified", verified},
                               {"coverage", Json{{"kind", "file"}}}});
    // value() throws if the decoder refuses the unit, so a broken fixture fails the test at once
    // instead of passing on an error.
    return decode_archive_unit(Json{{"unitId", id},
                                    {"sources", sources},
                                    {"code", code},
                                    {"confidence", 1},
                                    {"reason", "manual"},
                                    {"normalizedName", "证据"},
                                    {"procedureStage", "first_instance"},
                                    {"reviewState", "confirmed"},
                                    {"sourceRole", "our"},
                                    {"sourceReviewRequired", !verified},
                                    {"exclusionReason", reason}})
        .value();
}

DuplicateGroup group_of(std::vector<std::string> rels) {
    DuplicateGroup g{kDigest, {}};
    for (const std::string& rel : rels) g.members.push_back({rel, kDigest});
    return g;
}
// Copies the group's members into the decision, as if the choice had been made for exactly this
// group. The fixed id "dup_1" is not derived from the digest; that does no harm here, because the
// keep check matches by digest and members.
DuplicateDecision decision_for(const DuplicateGroup& g, const std::string& choice, const std::string& kept = "") {
    return DuplicateDecision{"dup_1", g.content_sha256, g.members, choice, kept};
}

// Flattens the result to one text, "ok" or the error, so a table row can state either outcome in
// the same column.
std::string keep_check(const std::vector<DuplicateGroup>& groups, const std::vector<DuplicateDecision>& decisions,
                       const std::map<std::string, std::string>& classes) {
    auto r = check_duplicate_keep_choices(groups, decisions, classes);
    return r ? "ok" : r.error();
}

TEST(DuplicateKeepChoices, TheDecisionMustFitTheGroupAndThePlan) {
    const DuplicateGroup three = group_of({"证据/a.pdf", "证据/b.pdf", "证据/c.pdf"});
    const DuplicateGroup two = group_of({"证据/a.pdf", "证据/b.pdf"});
    // Same members in the opposite order, to show that the comparison sorts both sides.
    DuplicateDecision reversed = decision_for(three, "keep_all");
    std::reverse(reversed.members.begin(), reversed.members.end());
    const std::map<std::string, std::string> all_in = {
        {"证据/a.pdf", "lt_9"}, {"证据/b.pdf", "lt_9"}, {"证据/c.pdf", "lt_9"}};
    // Fits keep_one with a.pdf kept, and contradicts keep_all because b.pdf and c.pdf are
    // excluded.
    const std::map<std::string, std::string> keep_a = {
        {"证据/a.pdf", "lt_9"}, {"证据/b.pdf", "exclude"}, {"证据/c.pdf", "exclude"}};
    const std::string missing3 = "有 3 份内容完全相同的材料还没选择保留哪一份，或明确全部保留。";
    struct Case {
        const char* name;
        std::vector<DuplicateDecision> decisions;
        std::map<std::string, std::string> classes;
        std::string answer;
    };
    // The first three rows find no matching decision: none is given, the members differ, or the
    // digest differs. The rows after that do find one and test whether it fits the classes. In the
    // row with d.pdf the kept file has a category but is outside the group, so membership has to
    // be checked before the category. The last row puts a contradicting keep_all second; it is not
    // reached, because the search ends at the first match.
    const std::vector<Case> cases = {
        {"no decision", {}, all_in, missing3},
        {"a decision for two, the group now three", {decision_for(two, "keep_all")}, all_in, missing3},
        {"another digest", {DuplicateDecision{"dup_1", core::sha256_hex("x"), three.members, "keep_all", ""}}, all_in,
         missing3},
        {"member order ignored", {reversed}, all_in, "ok"},
        {"letter case of the choice", {decision_for(three, "Keep_all")}, all_in,
         "重复材料的选择无效。请保留指定的一份，或明确全部保留。"},
        {"keep_all with one excluded", {decision_for(three, "keep_all")}, keep_a,
         "全部保留的标记和当前分类冲突，请回到第一步重新确认。"},
        {"keep_all with one unclassified", {decision_for(three, "keep_all")},
         {{"证据/a.pdf", "lt_9"}, {"证据/b.pdf", "lt_9"}},
         "有完全相同的材料还没有当前分类，不能沿用旧的保留选择。请回到第一步确认。"},
        {"keep_one", {decision_for(three, "keep_one", "证据/a.pdf")}, keep_a, "ok"},
        {"keep_one of a file left out", {decision_for(three, "keep_one", "证据/b.pdf")}, keep_a,
         "准备保留的那一份当前是不入卷，请回到第一步重新确认。"},
        {"keep_one of a file no longer in the group", {decision_for(three, "keep_one", "证据/d.pdf")},
         {{"证据/a.pdf", "exclude"}, {"证据/b.pdf", "exclude"}, {"证据/c.pdf", "exclude"}, {"证据/d.pdf", "lt_9"}},
         "保留的那一份已经不在这组完全相同的材料里，请重新选择。"},
        {"keep_one, another still in the volume", {decision_for(three, "keep_one", "证据/a.pdf")},
         {{"证据/a.pdf", "lt_9"}, {"证据/b.pdf", "exclude"}, {"证据/c.pdf", "lt_3"}},
         "只保留一份时，其余相同材料要明确不入卷。"},
        {"the first matching decision counts",
         {decision_for(three, "keep_one", "证据/a.pdf"), decision_for(three, "keep_all")}, keep_a, "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(keep_check({three}, c.decisions, c.classes), c.answer) << c.name;
    // Without groups there is nothing to decide, so empty decisions and classes pass.
    EXPECT_EQ(keep_check({}, {}, {}), "ok");
}

// Each failing call is set up so that the sentence returned shows which stage stopped it.
TEST(DuplicateKeepChoices, ThePlanCheckRunsUnitsReviewThenChoices) {
    const DuplicateGroup two = group_of({"证据/a.pdf", "证据/b.pdf"});
    // a.pdf is in the volume and b.pdf is excluded, which is what keep_one with a.pdf kept
    // requires.
    const Json plan = Json::array({unit("au_1", "lt_9", {"证据/a.pdf"}), unit("au_2", "exclude", {"证据/b.pdf"}, true, "重复")});
    auto check = [&](const Json& units, const std::vector<DuplicateDecision>& d, bool pending) {
        auto r = validate_archive_plan_before_generation(ArchiveKind::litigation, units, {two}, d, pending);
        return r ? std::string("ok") : r.error();
    };
    EXPECT_EQ(check(plan, {decision_for(two, "keep_one", "证据/a.pdf")}, false), "ok");
    EXPECT_EQ(check(plan, {}, false), "有 2 份内容完全相同的材料还没选择保留哪一份，或明确全部保留。");
    // Same units and the same fitting decision as the passing call; the pending flag alone blocks.
    EXPECT_EQ(check(plan, {decision_for(two, "keep_one", "证据/a.pdf")}, true),
              "还有材料待复核。请回到第一步确认来源后再生成。");
    Json unverified = plan;
    // The unit itself now asks for review, so the gate closes although the flag passed in is
    // false.
    unverified[1] = unit("au_2", "exclude", {"证据/b.pdf"}, false, "重复");
    EXPECT_EQ(check(unverified, {decision_for(two, "keep_one", "证据/a.pdf")}, false),
              "还有材料待复核。请回到第一步确认来源后再生成。");
    // Two things are wrong here, a criminal code in a litigation case and a missing duplicate
    // decision. The answer names the code, which shows that the units are checked first.
    Json foreign = plan;
    foreign[0]["code"] = "cr_4";
    EXPECT_EQ(check(foreign, {}, false), "归档单元类别不在本案清单内：cr_4");
}

TEST(DuplicateKeepChoices, DecisionsDecodeWithAnOptionalKeptPath) {
    const Json value = {{"groupId", "dup_1"},
                        {"contentSha256", kDigest},
                        {"members", Json::array({Json{{"relPath", "a.pdf"}, {"contentSha256", kDigest}}})},
                        {"choice", "keep_all"}};
    // Leaving out keptRelPath gives an empty path, not an error.
    EXPECT_EQ(decode_duplicate_decision(value).value().kept_rel_path, "");
    Json no_members = value;
    no_members.erase("members");
    EXPECT_EQ(decode_duplicate_decision(no_members).error(), "missing field `members`");

    // The array form, for the decision and for its members.
    const Json as_array = Json::array({"dup_1", kDigest, Json::array({Json::array({"a.pdf", kDigest})}), "keep_all"});
    // Four elements are enough, since the fifth name, keptRelPath, is the optional one. The member
    // inside is an array too, read as path and then digest.
    auto read = decode_duplicate_decision(as_array);
    ASSERT_TRUE(read) << read.error();
    // DuplicateDecision declares no equality, so the two are compared through their written form,
    // which covers all five fields.
    EXPECT_EQ(duplicate_decision_json(*read), duplicate_decision_json(decode_duplicate_decision(value).value()));
    EXPECT_EQ(read->members.size(), 1u);
    // The inner array holds a path and no digest; the error of the member decoder comes up through
    // the decision decoder unchanged.
    EXPECT_EQ(decode_duplicate_decision(Json::array({"dup_1", kDigest, Json::array({Json::array({"a.pdf"})}), "keep_all"}))
                  .error(),
              "invalid length 1, expected struct DuplicateMember with 2 elements");
    // Three elements lack the choice. The message speaks of 5 elements although four are accepted,
    // because it counts the names.
    EXPECT_EQ(decode_duplicate_decision(Json::array({"dup_1", kDigest, Json::array()})).error(),
              "invalid length 3, expected struct DuplicateDecision with 5 elements");
}

TEST(AssignmentCodes, TheLastRealCategoryWinsThenExclusion) {
    // a.pdf is in three units: excluded first, then lt_3, then lt_9. The later category overwrites
    // the earlier one and the exclusion does not come back. b.pdf is just excluded and keeps that;
    // c.pdf is just unclassified and gets no entry.
    const Json units = Json::array({unit("au_1", "exclude", {"a.pdf", "b.pdf"}, true, "重复"), unit("au_2", "lt_3", {"a.pdf"}),
                                    unit("au_3", "unclassified", {"c.pdf"}), unit("au_4", "lt_9", {"a.pdf"})});
    // The extra parentheses keep the preprocessor from splitting the braced list at its commas
    // into more macro arguments.
    EXPECT_EQ(derive_assignment_codes(units),
              (std::map<std::string, std::string>{{"a.pdf", "lt_9"}, {"b.pdf", "exclude"}}));
}

TEST(SourcesReviewed, PathsUnderReviewAndUnverifiedSourcesBlock) {
    const Json verified = Json::array({unit("au_1", "lt_9", {"a.pdf"})});
    EXPECT_TRUE(check_sources_reviewed({}, verified));
    // The units are fine here, so the listed path alone blocks.
    EXPECT_EQ(check_sources_reviewed({"a.pdf"}, verified).error(), "还有材料待复核。请回到第一步确认来源后再生成。");
    // The reverse case: no path is listed, and the unverified unit alone blocks.
    EXPECT_FALSE(check_sources_reviewed({}, Json::array({unit("au_1", "lt_9", {"a.pdf"}, false)})));
}

TEST(ExpectedDigest, CaseIgnoredButTheLengthIsNot) {
    const std::string lower = core::sha256_hex("x");
    std::string upper = lower;
    // toupper is undefined for negative values other than EOF, hence the cast to unsigned char.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    EXPECT_TRUE(check_expected_digest(upper, lower));
    // Dropping one character leaves 63 hex digits, which counts as an unverified source and not as
    // changed content.
    EXPECT_EQ(check_expected_digest(lower.substr(1), lower).error(), "来源尚未核验，不能生成归档。请回到第一步确认。");
    // The length is right but g is no hex digit, so this fails in the character test and gives the
    // same sentence as the short digest.
    EXPECT_EQ(check_expected_digest(std::string(64, 'g'), lower).error(), "来源尚未核验，不能生成归档。请回到第一步确认。");
    // Well-formed but of other content, so this gets past the form test and fails in the
    // comparison.
    EXPECT_EQ(check_expected_digest(core::sha256_hex("y"), lower).error(), "材料内容已变化，请重新打开归档后再生成。");
}

TEST(GroupDigest, OrderMatters) {
    TempDir dir;
    write_file(dir / "1.jpg", "one");
    write_file(dir / "2.jpg", "two");
    const auto ab = sha256_of_file_digests({dir / "1.jpg", dir / "2.jpg"}).value();
    // Spells the rule out by hand: hash each file, join the two hex texts in order, hash the
    // result.
    EXPECT_EQ(ab, core::sha256_hex(core::sha256_hex("one") + core::sha256_hex("two")));
    EXPECT_NE(ab, sha256_of_file_digests({dir / "2.jpg", dir / "1.jpg"}).value());
    // Checks just the opening words, because what follows is the reader's own error text.
    EXPECT_TRUE(sha256_of_file_digests({dir / "3.jpg"}).error().starts_with("读取材料用于校验失败："));
}

TEST(ManagedOutput, OnlyRealFoldersUnderTheRoot) {
    TempDir dir, elsewhere;
    const fs::path root = dir / "材料";
    fs::create_directories(root);
    // Neither level exists yet, so one call creates both.
    const fs::path made = ensure_managed_output_dir(root, "卷宗装订/未完成-1").value();
    // Compared with the canonical root, since the temporary folder itself may be reached through a
    // link and the function returns resolved paths.
    EXPECT_EQ(made, fs::canonical(root) / "卷宗装订" / "未完成-1");
    EXPECT_TRUE(fs::is_directory(made));
    // The folder now exists from the call before, which covers the case where a real folder is
    // found and accepted.
    EXPECT_EQ(resolve_archive_output_root(root).value(), fs::canonical(root) / "卷宗装订");

    // The rejected forms are a climb out of the root, a climb hidden behind a plain name, an
    // absolute path and a dot element. "./a" would stay inside the root and is refused all the
    // same, because plain names alone are accepted.
    for (const char* bad : {"../x", "a/../../x", "/tmp/x", "./a"}) {
        EXPECT_EQ(ensure_managed_output_dir(root, bad).error(), "归档输出目录必须在受管输出范围内。") << bad;
    }
    // This is where "../x" and "a/../../x" would both land when taken from the root, so its
    // absence shows that nothing was created there.
    EXPECT_FALSE(fs::exists(dir / "x"));

    // A link or a plain file in place of the output folder: nothing goes through it.
    const fs::path linked = dir / "链接";
    fs::create_directories(linked);
    // The link points to a real, empty folder, so following it would succeed; the refusal comes
    // from the link itself.
    fs::create_directory_symlink(elsewhere.path(), linked / "卷宗装订");
    EXPECT_EQ(resolve_archive_output_root(linked).error(), "归档输出目录不能是符号链接或普通文件，未写入。");
    // Asks for a folder one level below the link. The walk has to stop at the link, before 01_ is
    // made inside the target.
    EXPECT_EQ(ensure_managed_output_dir(linked, "卷宗装订/01_").error(), "归档输出目录不能是符号链接或普通文件，未写入。");
    EXPECT_TRUE(fs::is_empty(elsewhere.path()));
    const fs::path plain = dir / "文件";
    write_file(plain / "卷宗装订", "x");
    EXPECT_EQ(resolve_archive_output_root(plain).error(), "归档输出目录不能是符号链接或普通文件，未写入。");
    // A missing material root is an error and not a folder to create.
    EXPECT_EQ(resolve_archive_output_root(dir / "没有").error(), "案件材料根目录不可用");
}

// A litigation request with no findings: the date and the texts are filled in, and the three
// required categories without material each have a reason. Tests override single members to open
// one gap at a time.
Json readiness(Json overrides) {
    Json request = {{"kind", "litigation"},
                    {"assignments", Json::array()},
                    {"summary",
                     {{"lawFirm", "某所"},
                      {"identity", ""},
                      {"claimsAndResult", ""},
                      {"fileTimeline", ""},
                      {"issues", "争点已评"},
                      {"lessons", "无"},
                      {"archiveNote", ""},
                      {"retention", "long20"}}},
                    {"closedOn", "2024-03-01"},
                    {"excludeReasons", {{"lt_4", "未签书面合同"}, {"lt_7", "无"}, {"lt_17", "撤诉结案"}}}};
    // update swaps whole top-level members and does not merge inside them, so overriding
    // excludeReasons drops the three default reasons. An empty {} arrives as null, which update
    // would refuse, hence the test for an object.
    if (overrides.is_object()) request.update(overrides);
    return request;
}

TEST(PackRequest, ReadAsAWholeBeforeAnyWork) {
    // Adds the two members that a pack request needs beyond a readiness request. The
    // excludeReasons of the base is then erased, because it is a map and the pack request takes a
    // list.
    Json request = readiness({{"caseId", "c1"}, {"retention", "long20"}});
    request.erase("excludeReasons");
    auto read = decode_pack_request(request);
    ASSERT_TRUE(read) << read.error();
    // Lists default to empty, optional lists stay absent.
    for (const char* key : {"excludeReasons", "units", "duplicateDecisions", "identityReviewRelPaths", "excludedPageSpans"})
        EXPECT_EQ((*read)[key], Json::array()) << key;
    for (const char* key : {"orderedUnitIds", "orderedRelPaths", "contentIdentities"}) EXPECT_FALSE(read->contains(key)) << key;
    // null in an optional list reads like absence, and an unknown key is dropped. Both stay in
    // `request` for the rows below, which shows that they do not disturb the other errors.
    request["orderedUnitIds"] = nullptr;
    request["stray"] = 1;
    read = decode_pack_request(request);
    ASSERT_TRUE(read) << read.error();
    EXPECT_FALSE(read->contains("orderedUnitIds"));
    EXPECT_FALSE(read->contains("stray"));

    struct Bad {
        const char* key;
        Json value;  // null: the member removed
        const char* error;
    };
    // Each row breaks one member of an otherwise good request. Most errors name the member first;
    // the one for cr_4 is the bare sentence that pack_exclude_reasons gives for a code outside the
    // case's catalog.
    for (const Bad& b : {Bad{"retention", "forever", "归档请求的 retention 无效：不认识的取值「forever」"},
                         Bad{"kind", "civil", "归档请求的 kind 无效：不认识的取值「civil」"},
                         Bad{"retention", nullptr, "归档请求缺少 retention。"},
                         Bad{"assignments", nullptr, "归档请求缺少 assignments。"},
                         Bad{"closedOn", nullptr, "归档请求缺少 closedOn。"},
                         Bad{"caseId", 7, "归档请求的 caseId 无效：应为文本"},
                         Bad{"summary", Json::object(), "归档请求的 summary 无效：missing field `lawFirm`"},
                         Bad{"excludeReasons", Json::array({Json{{"code", "lt_4"}}}),
                             "归档请求的 excludeReasons 无效：missing field `reason`"},
                         Bad{"excludeReasons", Json::array({Json{{"code", "cr_4"}, {"reason", "口头委托"}}}),
                             "缺失原因第 1 条的类别不在本案的卷宗目录中：cr_4"},
                         Bad{"duplicateDecisions", Json::array({Json{{"groupId", "dup_1"}}}),
                             "归档请求的 duplicateDecisions 无效：missing field `contentSha256`"},
                         Bad{"excludedPageSpans", Json::array({Json{{"relPath", "a.pdf"}, {"start", 1}, {"end", 2}}}),
                             "归档请求的 excludedPageSpans 无效：missing field `reason`"},
                         Bad{"units", Json::object(), "归档请求的 units 无效：应为列表"}}) {
        SCOPED_TRACE(b.key);
        Json broken = request;
        // null in the table means removal, so a member that is present but null cannot be written
        // as a row. That is why the null summary gets its own check after the loop.
        if (b.value.is_null()) broken.erase(b.key);
        else broken[b.key] = b.value;
        EXPECT_EQ(decode_pack_request(broken).error(), b.error);
    }
    Json null_summary = request;
    null_summary["summary"] = nullptr;
    EXPECT_FALSE(decode_pack_request(null_summary));
    EXPECT_FALSE(decode_pack_request(Json::array()));
}

TEST(Readiness, FindingsInOrderAndUnitsOverAssignments) {
    EXPECT_EQ(archive_readiness_findings(readiness({})).value(), std::vector<std::string>{});
    // Opens three gaps at once: no closing date, a placeholder left in the issues, and no reason
    // for lt_17. The expected list fixes their order, which is date, then summary text, then
    // missing material.
    Json pending = readiness({{"closedOn", ""}});
    pending["summary"]["issues"] = "还有〔待确认〕";
    pending["excludeReasons"].erase("lt_17");
    EXPECT_EQ(archive_readiness_findings(pending).value(),
              (std::vector<std::string>{"结案日期还没填，或不是有效日期。", "争点评价里还有〔待确认〕，请改成实际内容或“无”。",
                                        "判决书、裁定书、调解书、裁决书：材料缺失，请补充材料或填写缺失原因。"}));

    // An assignment covers a required category only when no units are given.
    Json assigned = readiness({{"excludeReasons", {{"lt_4", "x"}, {"lt_7", "   "}}}});
    assigned["assignments"] = Json::array({Json{{"relPath", "判决.pdf"},
                                                {"code", "lt_17"},
                                                {"confidence", 1},
                                                {"reason", "manual"},
                                                {"procedureStage", "second_instance"}}});
    EXPECT_EQ(archive_readiness_findings(assigned).value(),
              std::vector<std::string>{"起诉状、上诉状或答辩状：材料缺失，请补充材料或填写缺失原因。"});
    // With a unit present the assignments are no longer looked at. The unit covers lt_7, so that
    // finding goes away, and lt_17 becomes missing although its assignment is still in the
    // request.
    assigned["units"] = Json::array({unit("au_1", "lt_7", {"起诉状.pdf"})});
    EXPECT_EQ(archive_readiness_findings(assigned).value(),
              std::vector<std::string>{"判决书、裁定书、调解书、裁决书：材料缺失，请补充材料或填写缺失原因。"});
}

TEST(Readiness, DecodingRefusesABadRequest) {
    Json no_kind = readiness({});
    no_kind.erase("kind");
    EXPECT_EQ(archive_readiness_findings(no_kind).error(), "missing field `kind`");
    EXPECT_TRUE(archive_readiness_findings(readiness({{"kind", "civil"}})).error().starts_with("unknown variant `civil`"));
    // An empty list is refused here, while pack_exclude_reasons takes a list and refuses the map.
    EXPECT_FALSE(archive_readiness_findings(readiness({{"excludeReasons", Json::array()}})));
    EXPECT_FALSE(archive_readiness_findings(readiness({{"units", Json::array({Json{{"unitId", "au_1"}}})}})));
}

TEST(PackRequestReasons, AListOfCodesAndReasons) {
    using Reasons = std::map<std::string, std::string>;
    struct Case {
        const char* name;
        Json request;
        // Holds either the map or the error text, so one comparison covers rows that succeed and
        // rows that fail.
        std::expected<Reasons, std::string> read;
    };
    // The second reason is just blanks. Reading must keep it as it is, because whether it counts
    // as a reason is judged elsewhere.
    const Json two = Json::array({Json{{"code", "lt_7"}, {"reason", "无起诉状"}}, Json{{"code", "lt_17"}, {"reason", "  "}}});
    auto litigation = [](Json reasons) { return Json{{"kind", "litigation"}, {"excludeReasons", std::move(reasons)}}; };
    // The numbers in the messages count from 1. In the row with another kind's code the first
    // entry, cr_4, fits the criminal catalog and is passed, so the error names entry 2. Without a
    // kind the catalog is empty and entry 1 is already refused. null is a present value that is no
    // list, so it fails where an absent key gives an empty map.
    const Case cases[] = {
        {"absent", Json::object(), Reasons{}},
        {"empty", litigation(Json::array()), Reasons{}},
        {"two entries, a blank reason kept for the check to judge", litigation(two),
         Reasons{{"lt_7", "无起诉状"}, {"lt_17", "  "}}},
        {"extra keys ignored", litigation(Json::array({Json{{"code", "lt_4"}, {"reason", "口头委托"}, {"note", 1}}})),
         Reasons{{"lt_4", "口头委托"}}},
        {"a criminal case's own codes",
         Json{{"kind", "criminal"}, {"excludeReasons", Json::array({Json{{"code", "cr_14"}, {"reason", "不起诉"}}})}},
         Reasons{{"cr_14", "不起诉"}}},
        {"the map of the draft", litigation({{"lt_4", "口头委托"}}), std::unexpected(std::string("缺失原因无法读取。"))},
        {"null", litigation(nullptr), std::unexpected(std::string("缺失原因无法读取。"))},
        {"an entry without its reason", litigation(Json::array({two[0], Json{{"code", "lt_4"}}})),
         std::unexpected(std::string("缺失原因第 2 条无法读取。"))},
        {"a code that is no text", litigation(Json::array({Json{{"code", 4}, {"reason", "x"}}})),
         std::unexpected(std::string("缺失原因第 1 条无法读取。"))},
        {"a pair instead of an entry", litigation(Json::array({Json::array({"lt_4", "口头委托"})})),
         std::unexpected(std::string("缺失原因第 1 条无法读取。"))},
        {"one category twice", litigation(Json::array({two[0], Json{{"code", "lt_7"}, {"reason", "另一说法"}}})),
         std::unexpected(std::string("缺失原因中同一类别出现了重复条目：lt_7"))},
        // A draft kept from before the case type changed.
        {"another kind's code",
         Json{{"kind", "criminal"}, {"excludeReasons", Json::array({Json{{"code", "cr_4"}, {"reason", "口头委托"}}, two[0]})}},
         std::unexpected(std::string("缺失原因第 2 条的类别不在本案的卷宗目录中：lt_7"))},
        {"a code of no catalog", litigation(Json::array({Json{{"code", "lt_21"}, {"reason", "x"}}})),
         std::unexpected(std::string("缺失原因第 1 条的类别不在本案的卷宗目录中：lt_21"))},
        {"reasons without a kind", Json{{"excludeReasons", two}},
         std::unexpected(std::string("缺失原因第 1 条的类别不在本案的卷宗目录中：lt_7"))},
    };
    for (const Case& c : cases) EXPECT_EQ(pack_exclude_reasons(c.request), c.read) << c.name;
}

TEST(DuplicatePending, GroupsWithoutAMatchingDecision) {
    // Made of one repeated letter so that the expected id can be read at a glance: the prefix and
    // then 16 of the 64 characters.
    const std::string sha(64, 'a');
    const DuplicateGroup group{sha, {{"a.pdf", sha}, {"b.pdf", sha}, {"c.pdf", sha}}};
    const std::string id = duplicate_group_id(sha);
    EXPECT_EQ(id, "dup_aaaaaaaaaaaaaaaa");
    // Returns raw JSON and not a DuplicateDecision, because the counting function reads the stored
    // form directly.
    auto decision = [&](std::string group_id, std::vector<const char*> rels) {
        Json members = Json::array();
        for (const char* r : rels) members.push_back({{"relPath", r}, {"contentSha256", sha}});
        return Json{{"groupId", group_id}, {"contentSha256", sha}, {"members", members}, {"choice", "keep_all"}};
    };
    // One file in the volume is enough for the group to need a decision; the other two are
    // excluded.
    const std::map<std::string, std::string> placed = {{"a.pdf", "lt_9"}, {"b.pdf", "exclude"}, {"c.pdf", "exclude"}};
    const std::map<std::string, std::string> all_out = {{"a.pdf", "exclude"}, {"b.pdf", "exclude"}, {"c.pdf", "exclude"}};
    struct Case {
        const char* name;
        Json decisions;
        std::map<std::string, std::string> codes;
        std::uint32_t open;
    };
    // A decision settles the group when its id matches, it has three members and each path is in
    // the group. The rows after the matching one each break one of these: two members, another id,
    // or x.pdf in place of c.pdf. The last two rows have no decision and still give 0, since no
    // copy is in the volume.
    const std::vector<Case> cases = {
        {"no decision", Json::array(), placed, 1},
        {"a decision for the group", Json::array({decision(id, {"c.pdf", "a.pdf", "b.pdf"})}), placed, 0},
        {"made for two, now three", Json::array({decision(id, {"a.pdf", "b.pdf"})}), placed, 1},
        {"another group's id", Json::array({decision("dup_other", {"a.pdf", "b.pdf", "c.pdf"})}), placed, 1},
        {"a member from elsewhere", Json::array({decision(id, {"a.pdf", "b.pdf", "x.pdf"})}), placed, 1},
        {"every copy stays out", Json::array(), all_out, 0},
        {"only unclassified copies", Json::array(), {}, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(count_undecided_duplicate_groups({group}, c.decisions, c.codes), c.open) << c.name;
}

}  // namespace
}  // namespace qm::archive
