/*
 * Exercises the sort memory on real files in a temporary case folder. The fixture writes files and
 * hands back their digests, small builders turn those into assignments or plan units, and the
 * tests save, bind or learn, then reload the memory from disk to see what was kept. Checks go
 * through the reloaded file rather than a returned object, so they cover the serialised form too.
 * Most expectations turn on two conditions: whether a placement is pinned by hand, and whether its
 * digest matches the bytes on disk. The later suite feeds verified pack units to the learning
 * functions and reuses the same folder setup.
 */
#include "casework/archive/archive_sort_memory.h"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

#include "casework/archive/archive_drafts.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Binary mode keeps the bytes unchanged, which the byte-for-byte comparison of the legacy file
// needs. A file that cannot be opened gives an empty string, so a missing file shows up as a
// failed comparison.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The default reason is a machine one and both source fields are empty, so an assignment built
// from the defaults is not pinned. A test pins it by passing "manual" or "manual:both" as the
// reason.
Json assignment(const std::string& rel, const std::string& code, const std::string& reason = "ocr:判决书",
                const std::string& stage = "unknown", const std::string& category_source = "",
                const std::string& stage_source = "") {
    return Json{{"relPath", rel},         {"code", code},          {"confidence", 0.9},
                {"reason", reason},       {"normalizedName", rel}, {"procedureStage", stage},
                {"categorySource", category_source}, {"stageSource", stage_source}, {"suggestedStage", ""}};
}

// GoogleTest builds a new fixture object per test, so no memory file or material carries over from
// one test to the next.
class ArchiveSortMemory : public ::testing::Test {
protected:
    // A child of the temporary folder and not the folder itself, which leaves room outside the
    // case for the v5 folder and for the target of the symlink test.
    fs::path root() const { return dir.path() / "材料"; }
    // The returned digest is taken from the same bytes that were written, so passing it on means
    // "unchanged since". Tests that want an edited file pass a made-up digest instead.
    std::string put(const std::string& rel, const std::string& bytes) {
        qm::testing::write_file(root() / rel, bytes);
        return core::sha256_hex(bytes);
    }
    // Builds a whole-file unit as a plan would bring it in: no id yet and the source not verified.
    // An empty digest stands for a source that has not been hashed. The reason is a machine one,
    // so the unit is unpinned unless extra says otherwise.
    Json unit(const std::string& rel, const std::string& digest, Json extra = Json::object()) {
        Json u = Json{{"unitId", ""},
                      {"sources", Json::array({Json{{"relPath", rel},
                                                    {"contentSha256", digest},
                                                    {"sourceVerified", false},
                                                    {"contentKey", ""},
                                                    {"coverage", Json{{"kind", "file"}}}}})},
                      {"code", "lt_17"},
                      {"confidence", 0.9},
                      {"reason", "ocr:判决书"},
                      {"normalizedName", rel},
                      {"procedureStage", "unknown"}};
        // Extra fields replace top-level values whole and are not merged. A "sources" entry
        // therefore drops the default source completely, which the image group test depends on.
        for (auto it = extra.begin(); it != extra.end(); ++it) u[it.key()] = it.value();
        // Runs the unit through the decoder so that tests start from its decoded form. If decoding
        // fails, the test is marked failed and the raw object is returned, so the caller still has
        // something to index.
        auto decoded = decode_archive_unit(u);
        EXPECT_TRUE(decoded) << decoded.error();
        return decoded ? *decoded : u;
    }
    qm::testing::TempDir dir;
};

TEST_F(ArchiveSortMemory, LegacyFileIsReadNeverWritten) {
    fs::create_directories(root());
    EXPECT_EQ(load_sort_memory(root()).version, 0);
    // Has no version key, yet loads as version 1. The unknown key "extra" is there to show that
    // fields the struct does not model survive a load and a save.
    const std::string legacy = R"({"by_rel_path":{"a.pdf":"lt_17"},"content_sha256":{"a.pdf":"x"},"extra":[1]})";
    qm::testing::write_file(root() / "_archive/sort_memory.json", legacy);
    const SortMemory old = load_sort_memory(root());
    EXPECT_EQ(old.version, 1);
    EXPECT_EQ(old.by_rel_path.at("a.pdf"), "lt_17");
    ASSERT_TRUE(save_sort_memory(root(), old));
    // Saving what came from the legacy file goes to the new path only; the old file must stay
    // identical to the byte.
    EXPECT_EQ(read(root() / "_archive/sort_memory.json"), legacy);
    const Json saved = Json::parse(read(sort_memory_path(root())));
    std::vector<std::string> keys;
    for (auto it = saved.begin(); it != saved.end(); ++it) keys.push_back(it.key());
    // The vector compares order as well as presence. Sections that the legacy file lacked are
    // written too, and the unknown key comes after the known ones.
    EXPECT_EQ(keys, (std::vector<std::string>{"version", "by_rel_path", "by_stem", "stages", "content_sha256",
                                              "stage_sha256", "by_unit", "unit_memory_version", "extra"}));
    // An invalid file is not repaired and reads as empty.
    qm::testing::write_file(sort_memory_path(root()), R"({"version":300})");
    // The legacy file is still in the folder at this point, so version 0 also shows that a new
    // file which can be read but is invalid does not fall back to the old one.
    EXPECT_EQ(load_sort_memory(root()).version, 0);
}

TEST_F(ArchiveSortMemory, PinnedPlacementsAreRememberedWithTheirDigests) {
    const std::string da = put("一审/判决书.pdf", "judgment"), db = put("证据.pdf", "evidence");
    const Json identities = Json::array({Json{{"relPath", "一审/判决书.pdf"}, {"contentSha256", da}},
                                         Json{{"relPath", "证据.pdf"}, {"contentSha256", db}}});
    // A pinned placement without a digest stops before anything is written.
    EXPECT_EQ(remember_sort_assignments(root(), Json::array({assignment("无.pdf", "lt_10", "manual")}), identities)
                  .error(),
              "材料尚未完成内容校验，请重新打开归档后再保存：无.pdf");
    EXPECT_FALSE(fs::exists(sort_memory_path(root())));
    // One pinned and one machine placement, both with a valid digest, so only the pin can explain
    // why one is remembered and the other is not.
    const Json list = Json::array({assignment("一审/判决书.pdf", "lt_17", "manual:both", "first_instance"),
                                   assignment("证据.pdf", "lt_10", "ocr:证据")});
    ASSERT_TRUE(remember_sort_assignments(root(), list, identities));
    SortMemory m = load_sort_memory(root());
    EXPECT_EQ(m.version, 1);
    // Compares the whole map, so the unpinned 证据.pdf slipping in would fail here.
    EXPECT_EQ(m.by_rel_path, (std::map<std::string, std::string>{{"一审/判决书.pdf", "lt_17"}}));
    // The stem drops the folder and the extension: 一审/判决书.pdf becomes 判决书. The same document name
    // in another folder would share this key.
    EXPECT_EQ(m.by_stem, (std::map<std::string, std::string>{{"判决书", "lt_17"}}));
    EXPECT_EQ(m.content_sha256.at("一审/判决书.pdf"), da);
    // The stage source was left empty, so it is the reason "manual:both" that pins the stage along
    // with the category. The stage carries its own digest, separate from the one for the category.
    EXPECT_EQ(m.stages.at("一审/判决书.pdf"), "first_instance");
    EXPECT_EQ(m.stage_sha256.at("一审/判决书.pdf"), da);
    // Unpinned the next time: the digest-bound stage goes, the path memory stays.
    ASSERT_TRUE(remember_sort_assignments(root(), Json::array({assignment("一审/判决书.pdf", "lt_17")}), identities));
    // Reloads, because m is a copy from before the second save.
    m = load_sort_memory(root());
    EXPECT_FALSE(m.stages.contains("一审/判决书.pdf"));
    EXPECT_EQ(m.by_rel_path.at("一审/判决书.pdf"), "lt_17");
    EXPECT_EQ(m.by_stem.at("判决书"), "lt_17");
}

// Eight threads each add a different file to one memory. Every save rewrites the file, so if load,
// update and save were not under one lock, a writer could put back a state read before another's
// update and the final count would fall below eight.
TEST_F(ArchiveSortMemory, ConcurrentWritersKeepEachOthersUpdates) {
    std::vector<std::string> rels;
    Json identities = Json::array();
    for (int i = 0; i < 8; ++i) {
        rels.push_back("f" + std::to_string(i) + ".pdf");
        identities.push_back(Json{{"relPath", rels.back()}, {"contentSha256", put(rels.back(), std::to_string(i))}});
    }
    std::vector<std::thread> writers;
    for (const std::string& rel : rels) {
        // Each thread takes its own copy of rel, while the identities are shared by reference and
        // only read.
        writers.emplace_back([&, rel] {
            EXPECT_TRUE(remember_sort_assignments(root(), Json::array({assignment(rel, "lt_10", "manual")}), identities));
        });
    }
    // Joining comes before the load so that all updates are on disk, and before the shared locals
    // go out of scope.
    for (auto& t : writers) t.join();
    EXPECT_EQ(load_sort_memory(root()).by_rel_path.size(), rels.size());
}

TEST_F(ArchiveSortMemory, SavingTheSortStep) {
    const std::string da = put("判决书.pdf", "judgment"), db = put("证据.pdf", "evidence");
    // The good list below does not mention this file and is still accepted, so the completeness
    // check covers only what the scan counts as material.
    put("说明.txt", "not a material");
    const Json ids = Json::array({Json{{"relPath", "判决书.pdf"}, {"contentSha256", da}},
                                  Json{{"relPath", "证据.pdf"}, {"contentSha256", db}}});
    const Json good = Json::array({assignment("判决书.pdf", "lt_17", "manual"), assignment("证据.pdf", "lt_10")});
    // A refusal case: the input of the save step and the exact message it must give.
    struct Case {
        const char* name;
        Json assignments;
        std::optional<Json> identities;
        std::string answer;
    };
    // Several cases break more than one rule, which fixes the order of the checks. The first names
    // a foreign file and also omits both real ones, yet the answer is about the foreign file:
    // entries are checked before missing files are reported. The last three use the good list, so
    // only the identities can be at fault.
    const std::vector<Case> cases = {
        {"a file outside the folder", Json::array({assignment("别处.pdf", "lt_17")}), ids,
         "归档分类中含有不属于当前案件根目录的文件"},
        {"a generated code", Json::array({assignment("判决书.pdf", "lt_19")}), ids, "归档分类不能使用打包时生成的编码：lt_19"},
        {"a code of another catalog", Json::array({assignment("判决书.pdf", "cr_4")}), ids, "归档分类编码无效：cr_4"},
        {"a form code of another catalog", Json::array({assignment("判决书.pdf", "nl_2")}), ids, "归档分类编码无效：nl_2"},
        {"a stage value", Json::array({assignment("判决书.pdf", "lt_17", "x", "一审")}), ids, "材料阶段取值无效：一审"},
        {"a file twice", Json::array({assignment("判决书.pdf", "lt_17"), assignment("判决书.pdf", "exclude")}), ids,
         "归档分类中同一材料出现了重复条目"},
        {"a file left out", Json::array({assignment("判决书.pdf", "unclassified")}), ids, "归档分类缺少材料：证据.pdf"},
        {"no identities", good, std::nullopt, "这次保存没有已核验的材料摘要，不能按旧方式重算后写入。"},
        {"a pinned file without its digest", good, Json::array({ids[1]}),
         "材料尚未完成内容校验，请重新打开归档后再保存：判决书.pdf"},
        {"a pinned file edited since", good,
         Json::array({Json{{"relPath", "判决书.pdf"}, {"contentSha256", std::string(64, '0')}}, ids[1]}),
         "材料内容已变化，请重新打开归档后再保存：判决书.pdf"},
    };
    // The cases share one folder, so they must all run before the successful save below; otherwise
    // the check that no memory file exists would fail for the wrong reason.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(save_archive_sort("civil_commercial", root(), c.assignments, c.identities).error(), c.answer);
        EXPECT_FALSE(fs::exists(sort_memory_path(root())));
    }
    ASSERT_TRUE(save_archive_sort("civil_commercial", root(), good, ids));
    EXPECT_EQ(load_sort_memory(root()).by_rel_path.at("判决书.pdf"), "lt_17");
    // The managed folder may not be a link.
    fs::remove_all(root() / "卷宗装订");
    // The real folder has to be removed first, since a link cannot be created over an existing
    // name. The link points to an existing directory, so the refusal is due to the link itself and
    // not to a missing target.
    fs::create_directory_symlink(dir.path(), root() / "卷宗装订");
    EXPECT_EQ(save_archive_sort("civil_commercial", root(), good, ids).error(),
              "归档输出目录不能是符号链接或普通文件，未写入。");
}

// Covers the three outcomes of binding: a unit is verified and released, is kept under review, or
// makes the whole call fail with a message.
TEST_F(ArchiveSortMemory, BindingAUnitPlanToTheFiles) {
    const fs::path v5 = dir.path() / "v5";
    const std::string da = put("判决书.pdf", "judgment"), db = put("证据.pdf", "evidence");
    std::string upper = da;
    // The cast is needed because toupper is undefined for negative char values.
    for (char& c : upper) c = char(std::toupper(static_cast<unsigned char>(c)));
    // An unpinned unit without digests is adopted: verified, released, given its id.
    auto bound = bind_unit_plan(root(), v5, "case", ArchiveKind::litigation, Json::array({unit("证据.pdf", "")}));
    ASSERT_TRUE(bound) << bound.error();
    const Json& adopted = (*bound)["units"][0];
    // The unit came in with an empty digest, so this value was computed from the file during
    // binding.
    EXPECT_EQ(adopted["sources"][0]["contentSha256"], db);
    EXPECT_TRUE(adopted["sources"][0]["sourceVerified"]);
    EXPECT_FALSE(adopted["sourceReviewRequired"]);
    // The id is derived from the sources after binding, so it has to be compared with one computed
    // from the bound sources and not from the input.
    EXPECT_EQ(adopted["unitId"], *compute_unit_id(adopted["sources"]));
    EXPECT_EQ((*bound)["reviewRelPaths"], Json::array());

    // An empty error means that binding succeeds, and only then is review looked at.
    struct Case {
        const char* name;
        Json unit;
        std::string error;      // empty: bound
        bool review = false;
    };
    // A wrong digest and a malformed one are treated differently. Sixty-four times 'a' is well
    // formed but does not match the file, so the unit goes to review; the upper-case form of the
    // right digest is refused outright. An unknown unit id is refused whether or not the digest
    // matches, so review does not bypass the identity check.
    const std::vector<Case> cases = {
        {"a pinned unit without a digest stays under review", unit("证据.pdf", "", {{"reason", "manual"}}), "", true},
        {"a unit entering under review stays there", unit("判决书.pdf", da, {{"sourceReviewRequired", true}}), "", true},
        {"an edited file", unit("判决书.pdf", std::string(64, 'a')), "", true},
        {"an upper-case digest", unit("判决书.pdf", upper), "来源摘要无效。"},
        {"a path leaving the case", unit("../外面.pdf", ""), "归档来源必须是本案相对路径。"},
        {"a missing file", unit("没有.pdf", ""), "找不到材料：没有.pdf"},
        {"an id outside the plan", unit("判决书.pdf", da, {{"unitId", "au_0000000000000000"}}),
         "归档单元身份不在本案计划内。"},
        {"an id outside the plan under review",
         unit("判决书.pdf", std::string(64, 'a'), {{"unitId", "au_0000000000000000"}}), "归档单元身份不在本案计划内。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto got = bind_unit_plan(root(), v5, "case", ArchiveKind::litigation, Json::array({c.unit}));
        if (!c.error.empty()) {
            ASSERT_FALSE(got);
            EXPECT_EQ(got.error(), c.error);
            continue;
        }
        ASSERT_TRUE(got) << got.error();
        EXPECT_EQ((*got)["units"][0]["sourceReviewRequired"], c.review);
        // The cases that bind here all stay under review, so the path is expected without looking
        // at the flag.
        EXPECT_EQ((*got)["reviewRelPaths"], Json::array({c.unit["sources"][0]["relPath"]}));
    }
    // An empty plan is a success with two empty lists, not an error.
    EXPECT_EQ(*bind_unit_plan(root(), v5, "case", ArchiveKind::litigation, Json::array()),
              (Json{{"units", Json::array()}, {"reviewRelPaths", Json::array()}}));
}

// A screenshot group the lawyer confirmed arrives as one unit of its
// pictures, numbered in the group's order.
TEST_F(ArchiveSortMemory, BindingAnImageGroupUnit) {
    const fs::path v5 = dir.path() / "v5";
    const std::string da = put("截图/1.png", "first shot"), db = put("截图/2.png", "second shot");
    // The index is the picture's place in the group, independent of its position in the sources
    // list.
    struct Member {
        std::string rel, digest;
        std::uint32_t index;
    };
    // Passes the sources as an extra field, so they replace the default one. The path given to
    // unit() then serves only as the normalized name.
    const auto group = [&](std::vector<Member> members) {
        Json sources = Json::array();
        for (const Member& m : members)
            sources.push_back(Json{{"relPath", m.rel},
                                   {"contentSha256", m.digest},
                                   {"sourceVerified", false},
                                   {"contentKey", ""},
                                   {"coverage", Json{{"kind", "image"}, {"index", m.index}}}});
        return unit("截图/1.png", "", {{"sources", sources}, {"code", "unclassified"}, {"reason", "unclassified"}});
    };
    struct Case {
        const char* name;
        Json unit;
        bool review;
    };
    // The first two cases give 2.png index 1 and 1.png index 2 and differ only in listing order.
    // The third has a wrong digest for 1.png alone.
    const std::vector<Case> cases = {
        {"as grouped", group({{"截图/2.png", db, 1}, {"截图/1.png", da, 2}}), false},
        {"the same pictures listed the other way round", group({{"截图/1.png", da, 2}, {"截图/2.png", db, 1}}), false},
        {"a picture edited since", group({{"截图/2.png", db, 1}, {"截图/1.png", std::string(64, 'c'), 2}}), true},
    };
    std::optional<std::string> id;  // the same whichever picture is listed first
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto bound = bind_unit_plan(root(), v5, "case", ArchiveKind::litigation, Json::array({c.unit}));
        ASSERT_TRUE(bound) << bound.error();
        const Json& u = (*bound)["units"][0];
        EXPECT_EQ(u["sourceReviewRequired"], c.review);
        if (c.review) {
            // One changed picture puts the whole unit under review, so the untouched 2.png is
            // listed as well, in the order in which the sources name them.
            EXPECT_EQ((*bound)["reviewRelPaths"], Json::array({"截图/2.png", "截图/1.png"}));
            continue;
        }
        for (const Json& s : u["sources"]) EXPECT_TRUE(s["sourceVerified"]);
        EXPECT_EQ(u["unitId"], *compute_unit_id(u["sources"]));
        // The first case stores its id and the second must arrive at the same one, which shows
        // that the id does not depend on listing order.
        if (!id) id = u["unitId"].get<std::string>();
        EXPECT_EQ(u["unitId"], *id);
        // The bound plan passes the draft save's check.
        EXPECT_TRUE(validate_archive_units((*bound)["units"], Json::array({u["unitId"]}), {}));
    }
}

TEST_F(ArchiveSortMemory, RememberedUnitPlacementsApplyToVerifiedUnits) {
    const fs::path v5 = dir.path() / "v5";
    const std::string da = put("判决书.pdf", "judgment");
    SortMemory m;
    m.version = 1;
    m.unit_memory_version = 1;
    // Written by hand in the stored form, where coverage is the text "file" and not the object a
    // plan unit carries. The unit bound below has an empty id but the same path, digest and
    // coverage as this record.
    m.by_unit["au_1"] = Json{{"unitId", "au_1"},
                             {"code", "lt_10"},
                             {"procedureStage", "second_instance"},
                             {"sources", Json::array({Json{{"relPath", "判决书.pdf"},
                                                           {"contentSha256", da},
                                                           {"coverage", "file"}}})}};
    ASSERT_TRUE(save_sort_memory(root(), m));
    auto bound = bind_unit_plan(root(), v5, "case", ArchiveKind::litigation, Json::array({unit("判决书.pdf", da)}));
    ASSERT_TRUE(bound) << bound.error();
    const Json& u = (*bound)["units"][0];
    EXPECT_EQ(u["code"], "lt_10");
    // The source field marks the value as coming from unit memory, which keeps it apart from a
    // manual pin.
    EXPECT_EQ(u["categorySource"], "memory:unit");
    EXPECT_EQ(u["procedureStage"], "second_instance");
    EXPECT_EQ(u["stageSource"], "memory:unit");
    // A pinned category stays; a code of another catalog is not applied.
    auto pinned = bind_unit_plan(root(), v5, "case", ArchiveKind::litigation,
                                 Json::array({unit("判决书.pdf", da, {{"categorySource", "manual"}})}));
    ASSERT_TRUE(pinned) << pinned.error();
    // The remembered lt_10 is not applied; the unit keeps the code it arrived with.
    EXPECT_EQ((*pinned)["units"][0]["code"], "lt_17");
    auto criminal = bind_unit_plan(root(), v5, "case", ArchiveKind::criminal, Json::array({unit("判决书.pdf", da)}));
    ASSERT_TRUE(criminal) << criminal.error();
    EXPECT_EQ((*criminal)["units"][0]["code"], "lt_17");
    // Category and stage are applied separately: lt_10 is dropped for the criminal catalogue,
    // while the remembered stage still takes effect.
    EXPECT_EQ((*criminal)["units"][0]["procedureStage"], "second_instance");
}

}  // namespace
}  // namespace qm::archive

namespace qm::archive {
namespace {

// The units of a pack as the run hands them to the learning: verified
// sources with their digests.
Json packed_unit(const std::string& id, Json sources, const std::string& code, const std::string& reason,
                 const std::string& category_source = "", const std::string& stage = "first_instance",
                 const std::string& stage_source = "") {
    // The id is taken as given and not computed from the sources, so tests can use short ids and
    // look records up by them.
    Json u = Json{{"unitId", id},        {"sources", std::move(sources)}, {"code", code},
                  {"confidence", 1.0},   {"reason", reason},              {"normalizedName", id},
                  {"procedureStage", stage}, {"categorySource", category_source}, {"stageSource", stage_source}};
    auto decoded = decode_archive_unit(u);
    EXPECT_TRUE(decoded) << decoded.error();
    return decoded ? *decoded : u;
}

// Marked as verified, unlike the sources of unit(), because learning is meant for units whose
// files have already been checked. Coverage defaults to the whole file.
Json source(const std::string& rel, const std::string& digest, Json coverage = Json{{"kind", "file"}}) {
    return Json{{"relPath", rel}, {"contentSha256", digest}, {"sourceVerified", true}, {"contentKey", ""},
                {"coverage", std::move(coverage)}};
}

// Adds nothing to the fixture; it gives the learning tests a suite name of their own.
class PackLearning : public ArchiveSortMemory {};

// One pinned whole-file unit feeds both kinds of memory in a single call: by path and stem for the
// file, by id for the unit.
TEST_F(PackLearning, AManualWholeFileIsRememberedByPathStemAndUnit) {
    const std::string digest = put("起诉状.pdf", "complaint");
    const Json units = Json::array({packed_unit("u1", Json::array({source("起诉状.pdf", digest)}), "lt_7", "manual")});
    ASSERT_TRUE(learn_from_pack(root(), units));
    const SortMemory m = load_sort_memory(root());
    EXPECT_EQ(m.by_rel_path.at("起诉状.pdf"), "lt_7");
    EXPECT_EQ(m.content_sha256.at("起诉状.pdf"), digest);
    EXPECT_EQ(m.by_stem.at("起诉状"), "lt_7");
    ASSERT_TRUE(m.by_unit.contains("u1"));
    EXPECT_EQ(m.by_unit.at("u1")["code"], "lt_7");
    // The unit carries coverage as an object with a kind; the record holds its text form.
    EXPECT_EQ(m.by_unit.at("u1")["sources"][0]["coverage"], "file");
    EXPECT_EQ(m.unit_memory_version, 1);
}

TEST_F(PackLearning, AFileInTwoUnitsLosesItsPathMemory) {
    const std::string digest = put("证据.pdf", "evidence");
    // Remembered whole before.
    ASSERT_TRUE(learn_from_pack(root(), Json::array({packed_unit("u0", Json::array({source("证据.pdf", digest)}), "lt_9", "manual")})));
    // Makes sure the path was remembered first, so that its absence later means it was removed and
    // not that it was never stored.
    ASSERT_EQ(load_sort_memory(root()).by_rel_path.count("证据.pdf"), 1u);
    // Two page ranges of one file, 1 to 3 and 4 to 5, with different codes. No single code is
    // right for the path any more, so the path memory has to go although both placements are
    // manual.
    const Json spans = Json::array({
        packed_unit("a", Json::array({source("证据.pdf", digest, Json{{"kind", "pdf_pages"}, {"start", 1}, {"end", 3}})}), "lt_9", "manual"),
        packed_unit("b", Json::array({source("证据.pdf", digest, Json{{"kind", "pdf_pages"}, {"start", 4}, {"end", 5}})}), "lt_10", "manual"),
    });
    ASSERT_TRUE(learn_from_pack(root(), spans));
    const SortMemory m = load_sort_memory(root());
    EXPECT_FALSE(m.by_rel_path.contains("证据.pdf"));
    EXPECT_FALSE(m.content_sha256.contains("证据.pdf"));
    // Each span is still remembered as its unit.
    EXPECT_EQ(m.by_unit.at("a")["sources"][0]["coverage"], "pdf_pages:1-3");
    EXPECT_EQ(m.by_unit.at("b")["code"], "lt_10");
}

TEST_F(PackLearning, WhatIsLearnedPerUnit) {
    const std::string d1 = put("a.pdf", "a"), d2 = put("b.pdf", "b"), d3 = put("c.pdf", "c");
    Json unverified = packed_unit("u3", Json::array({source("c.pdf", d3)}), "lt_9", "manual");
    // Changed after building, because source() marks its result as verified. The unit is pinned by
    // hand, so the missing verification is the only reason left for not learning it.
    unverified["sources"][0]["sourceVerified"] = false;
    const Json units = Json::array({
        // A machine placement: neither path nor unit memory.
        packed_unit("u1", Json::array({source("a.pdf", d1)}), "lt_9", "ocr:证据"),
        // Only the stage fixed by hand: the stage by path, the unit without a code.
        packed_unit("u2", Json::array({source("b.pdf", d2)}), "lt_9", "ocr:证据", "", "second_instance", "manual"),
        unverified,
    });
    ASSERT_TRUE(learn_from_packed_units(root(), units));
    const SortMemory m = load_sort_memory(root());
    EXPECT_FALSE(m.by_rel_path.contains("a.pdf"));
    EXPECT_FALSE(m.by_unit.contains("u1"));
    EXPECT_EQ(m.stages.at("b.pdf"), "second_instance");
    // The stage is bound to the file's digest even though no category was remembered for the path.
    EXPECT_EQ(m.stage_sha256.at("b.pdf"), d2);
    ASSERT_TRUE(m.by_unit.contains("u2"));
    // The category came from the machine, so the record leaves the code out; storing it would make
    // it look like a decision of the lawyer.
    EXPECT_FALSE(m.by_unit.at("u2").contains("code"));
    EXPECT_EQ(m.by_unit.at("u2")["procedureStage"], "second_instance");
    EXPECT_FALSE(m.by_unit.contains("u3"));
    EXPECT_FALSE(m.by_rel_path.contains("c.pdf"));
}

// Records are matched by their sources as well as by id. Without that, the old and the new id
// would both claim the same file with different codes.
TEST_F(PackLearning, AUnitUnderANewIdReplacesTheOldRecordOfTheSameSources) {
    const std::string d = put("a.pdf", "a");
    ASSERT_TRUE(learn_from_packed_units(root(), Json::array({packed_unit("old", Json::array({source("a.pdf", d)}), "lt_9", "manual")})));
    ASSERT_TRUE(learn_from_packed_units(root(), Json::array({packed_unit("new", Json::array({source("a.pdf", d)}), "lt_10", "manual")})));
    SortMemory m = load_sort_memory(root());
    EXPECT_FALSE(m.by_unit.contains("old"));
    EXPECT_EQ(m.by_unit.at("new")["code"], "lt_10");
    // Unpinned again under the same id: the remembered code is carried over.
    ASSERT_TRUE(learn_from_packed_units(root(), Json::array({packed_unit("new", Json::array({source("a.pdf", d)}), "lt_10", "ocr:x")})));
    m = load_sort_memory(root());
    // A machine placement alone leaves no unit record, as u1 in the previous test shows, so the
    // code found here comes from the earlier manual save.
    EXPECT_EQ(m.by_unit.at("new")["code"], "lt_10");
}

}  // namespace
}  // namespace qm::archive
