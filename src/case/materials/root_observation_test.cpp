/*
 * Observes small temporary trees on disk and checks what comes back: item states, source
 * references, change lists, groups and warnings. The larger tests work by repetition: observe a
 * tree, feed that result's revision observations and generation back as the previous revision,
 * then observe again and compare. Hash probes let a test step into the file reads, either to
 * disturb a file or to note the order. The comparisons go through maps keyed by display path and
 * through the validated manifest. The later tests need no fixture and cover the empty root, the
 * unreadable root and the derived references.
 */
#include "case/materials/root_observation.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>

#include "foundation/core/hash.h"
#include "case/materials/inventory_revision.h"
#include "fs_test_support.h"

namespace qm::materials {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

// Rewrites one file after every read of it, so it is never stable.
struct ChangingFile : HashProbe {
    // Compared with the bare file name, so a file of this name in whatever folder would be
    // rewritten.
    std::string name;
    // Grows with each rewrite so that the new bytes differ from the last ones: "... hashed 1",
    // then "... hashed 2". Repeating the same text could look like a file that has settled.
    int n = 0;
    void after_read(const fs::path& path, uint8_t) override {
        if (path.filename() == name) write_file(path, "rewritten while hashed " + std::to_string(++n));
    }
};

// Items without a source_ref are left out, so comparing two of these maps also shows a path that
// gained or lost its reference.
std::map<std::string, std::string> refs_by_path(const MaterialRootObservation& o) {
    std::map<std::string, std::string> out;
    for (const auto& i : o.items)
        if (i.source_ref) out[i.native_path.display_relative_path] = *i.source_ref;
    return out;
}

// Data space and case are fixed here, so two manifests can differ through the items, the root id,
// the generation or the revision id. A rejected input records a test failure before the empty
// string is returned, so two empty manifests cannot pass as equal unnoticed.
std::string manifest_of(const MaterialRootObservation& o, std::string revision_id) {
    InventoryRevisionInput in;
    in.revision_id = std::move(revision_id);
    in.data_space_id = "ds";
    in.case_file_id = "case";
    in.material_root_id = o.material_root_id;
    in.items = o.items;
    in.scan_generation = o.scan_generation;
    auto r = validate_inventory_revision(in);
    EXPECT_TRUE(r) << r.error().text();
    return r ? r->manifest : std::string();
}

// The pointer leads into o.items, so the observation must outlive it and stay unmodified. Null
// means that no item has this display path.
const ObservedInventoryItem* item_at(const MaterialRootObservation& o, std::string_view path) {
    for (const auto& i : o.items)
        if (i.native_path.display_relative_path == path) return &i;
    return nullptr;
}

// GoogleTest builds a fresh fixture for each test, so the edits one test makes to the tree never
// reach the next.
class RootObservationTree : public ::testing::Test {
protected:
    void SetUp() override {
        // The names are in Chinese so that paths with multi-byte UTF-8 characters run through the
        // whole observation.
        write_file(dir / "一审/起诉状.pdf", "complaint");
        write_file(dir / "一审/证据/银行流水.xlsx", "statement");
        write_file(dir / "二审/上诉状.docx", "appeal");
        write_file(dir / "待删除.pdf", "to delete");
        write_file(dir / "合同.pdf", "contract v1");
        write_file(dir / ".hidden/x.pdf", "hidden");
        write_file(dir / "desktop.ini", "sys");
        write_file(dir / "录音.m4a", "audio");
        write_file(dir / "变化中.pdf", "changing");
        // The target is a normal file of the same tree, which lets the test see that the link gets
        // its own unsupported item while the target is still processed.
        fs::create_symlink(dir / "合同.pdf", dir / "合同链接.pdf");
    }
    MaterialRootObservationRequest request() const { return {"root-1", dir.path(), 0}; }
    TempDir dir;
};

// Three observations of one tree: the first with a file that keeps changing, the second with that
// file at rest, the third with nothing new at all.
TEST_F(RootObservationTree, UnchangedTreeGivesTheSameManifestAndSourceRefs) {
    ChangingFile changing;
    changing.name = "变化中.pdf";
    MaterialWalkOptions opts;
    // The options hold a plain pointer, so the probe has to live until the observation returns.
    opts.hash_probe = &changing;
    const auto first = observe_material_root(request(), {}, opts);
    EXPECT_EQ(first.scan_generation, 1);
    // An unstable file marks its own item and adds a warning, but does not make the whole
    // observation partial.
    EXPECT_FALSE(first.partial);

    const auto* unstable = item_at(first, "变化中.pdf");
    ASSERT_NE(unstable, nullptr);
    EXPECT_EQ(unstable->access_state, AccessState::unstable);
    EXPECT_EQ(unstable->handling_state, HandlingState::observation_failed);
    EXPECT_EQ(unstable->reason_code, std::optional<std::string>("source_unstable"));
    EXPECT_NE(std::find(first.warnings.begin(), first.warnings.end(),
                        ObservationWarning{"source_unstable", "来源文件在 hash 期间持续变化，已丢弃不稳定结果",
                                           "变化中.pdf"}),
              first.warnings.end());

    const auto* audio = item_at(first, "录音.m4a");
    ASSERT_NE(audio, nullptr);
    EXPECT_EQ(audio->handling_state, HandlingState::unsupported);
    EXPECT_TRUE(audio->source_sha256);  // hashed while awaiting transcription
    EXPECT_EQ(item_at(first, "合同链接.pdf")->reason_code, std::optional<std::string>("unsupported_material_symlink"));
    EXPECT_EQ(item_at(first, ".hidden/x.pdf")->handling_state, HandlingState::rule_excluded);
    // A system file like this leaves no item at all, unlike the hidden file above, which stays
    // listed as rule_excluded.
    EXPECT_EQ(item_at(first, "desktop.ini"), nullptr);
    ASSERT_EQ(first.pre_exclusion_groups.size(), 1u);
    // The group is keyed by the excluded folder, not by the file inside it.
    EXPECT_EQ(first.pre_exclusion_groups[0].key, ".hidden");
    EXPECT_EQ(first.pre_exclusion_groups[0].file_level, 0);
    EXPECT_EQ(first.added.size(), 5u);  // the five processable files
    EXPECT_EQ(first.prelink_candidates.size(), 5u);

    // The next observation compares against these two values: the files seen and the generation to
    // count on from.
    const PreviousInventoryRevision prev{first.revision_observations, first.scan_generation};
    const auto second = observe_material_root(request(), prev, {});
    EXPECT_EQ(second.scan_generation, 2);
    // Only the file that was unstable before is new to the inventory.
    ASSERT_EQ(second.added.size(), 1u);
    EXPECT_EQ(second.added[0].relative_path, "变化中.pdf");
    EXPECT_TRUE(second.modified.empty() && second.moved.empty() && second.missing.empty());
    auto first_refs = refs_by_path(first);
    auto second_refs = refs_by_path(second);
    // The first run discarded this file's result, so its reference is not held to stay the same.
    // The remaining entries must match exactly, in paths as well as references.
    first_refs.erase("变化中.pdf");
    second_refs.erase("变化中.pdf");
    EXPECT_EQ(first_refs, second_refs);

    // A third walk of the same tree: identical manifest under any revision id.
    const auto third = observe_material_root(request(), {second.revision_observations, 2}, {});
    EXPECT_TRUE(third.added.empty() && third.modified.empty() && third.moved.empty() && third.missing.empty());
    // The two inputs differ in revision id and in scan generation, so equal manifests show that
    // neither takes part in the text.
    EXPECT_EQ(manifest_of(second, "rev-a"), manifest_of(third, "rev-b"));
    EXPECT_EQ(refs_by_path(second), refs_by_path(third));
}

TEST_F(RootObservationTree, RenamesMovesAdditionsAndDeletionsFormTheChangeSet) {
    const auto first = observe_material_root(request(), {}, {});
    // Taken before the tree is touched, as the old paths are needed below to look up the earlier
    // references.
    const auto refs = refs_by_path(first);
    fs::rename(dir / "一审/起诉状.pdf", dir / "一审/民事起诉状.pdf");                 // rename
    fs::rename(dir / "二审/上诉状.docx", dir / "一审/证据/上诉状.docx");             // move
    fs::remove(dir / "待删除.pdf");                                                   // deletion
    write_file(dir / "新增/判决书.pdf", "judgment");                                  // addition
    {
        // The enclosing block closes the stream, so the appended bytes are written out before the
        // second observation reads the file.
        std::ofstream out(dir / "合同.pdf", std::ios::app);  // edit in place: same inode
        out << " v2";
    }
    const auto second = observe_material_root(request(), {first.revision_observations, 1}, {});

    // A new name in the same folder and a new folder under the same name both count as moves, not
    // as one missing and one added file.
    ASSERT_EQ(second.moved.size(), 2u);
    std::map<std::string, std::string> moved;
    for (const auto& m : second.moved) {
        moved[m.previous_relative_path] = m.relative_path;
        EXPECT_FALSE(m.content_changed);
    }
    // A missing key yields an empty string here and so fails the comparison, whereas refs.at()
    // below throws.
    EXPECT_EQ(moved["一审/起诉状.pdf"], "一审/民事起诉状.pdf");
    EXPECT_EQ(moved["二审/上诉状.docx"], "一审/证据/上诉状.docx");
    ASSERT_EQ(second.missing.size(), 1u);
    EXPECT_EQ(second.missing[0].relative_path, "待删除.pdf");
    // The file is gone from disk, so the reference has to come from the previous revision.
    EXPECT_EQ(second.missing[0].source_ref, refs.at("待删除.pdf"));
    ASSERT_EQ(second.added.size(), 1u);
    EXPECT_EQ(second.added[0].relative_path, "新增/判决书.pdf");
    ASSERT_EQ(second.modified.size(), 1u);
    EXPECT_EQ(second.modified[0].relative_path, "合同.pdf");

    // Moved and edited files keep their earlier source_ref in the items.
    const auto now = refs_by_path(second);
    EXPECT_EQ(now.at("一审/民事起诉状.pdf"), refs.at("一审/起诉状.pdf"));
    EXPECT_EQ(now.at("一审/证据/上诉状.docx"), refs.at("二审/上诉状.docx"));
    EXPECT_EQ(now.at("合同.pdf"), refs.at("合同.pdf"));
}

TEST_F(RootObservationTree, ANewFileInAReusedInodeIsNotTheOldFile) {
    const auto first = observe_material_root(request(), {}, {});
    // Delete and create with other content: whatever inode it gets, the
    // file is new (its generation differs where the filesystem reports one).
    fs::remove(dir / "待删除.pdf");
    write_file(dir / "待删除.pdf", "a different file");
    const auto second = observe_material_root(request(), {first.revision_observations, 1}, {});
    // The filesystem decides which outcome is right, so the test asks for the identities first and
    // then checks the matching branch.
    const bool same_identity = item_at(first, "待删除.pdf")->file_identity == item_at(second, "待删除.pdf")->file_identity;
    if (!same_identity) {
        ASSERT_EQ(second.missing.size(), 1u);
        ASSERT_EQ(second.added.size(), 1u);
        // The path is the same both times; the reference differs because the file identity is one
        // of its inputs.
        EXPECT_NE(item_at(second, "待删除.pdf")->source_ref, item_at(first, "待删除.pdf")->source_ref);
    } else {
        // Only a filesystem without generations can hand the identity out
        // again; the change then shows as an edit in place.
        EXPECT_EQ(second.modified.size(), 1u);
    }
}

// Records the order in which files are read.
struct ReadOrder : HashProbe {
    // Filled without a lock, which relies on a probe making the reads run one at a time.
    std::vector<std::string> names;
    void before_read(const fs::path& path, uint8_t) override { names.push_back(path.filename().string()); }
};

// Many files, hashed on several threads while the walk still lists the
// rest: each item must come back with the digest and size of its own bytes,
// none lost, and the same as when the files are read one after another.
TEST(RootObservation, EveryFileOfALargeFolderCarriesItsOwnDigest) {
    TempDir dir;
    std::map<std::string, std::string> contents;
    for (int i = 0; i < 300; ++i) {
        // For i = 8 this gives 卷1/组2/材料8.docx. The index is part of the name and of the text, so
        // no two files share a path or a digest, and a swapped result would show.
        const std::string rel = "卷" + std::to_string(i % 7) + "/组" + std::to_string(i % 3) + "/材料" + std::to_string(i) +
                                (i % 2 ? ".pdf" : ".docx");
        // The padding varies the sizes: i = 8 adds 296 bytes, while i = 136 gives 5032 and wraps
        // round to 32.
        contents[rel] = "第" + std::to_string(i) + "份材料" + std::string(static_cast<size_t>(i * 37 % 5000), 'x');
        write_file(dir / rel, contents[rel]);
        // Thirty temporary files lie between the others; they are not in contents, so an item for
        // one must not be processable.
        if (i % 10 == 0) write_file(dir / ("卷" + std::to_string(i % 7)) / ("临时" + std::to_string(i) + ".tmp"), "x");
    }
    const auto parallel = observe_material_root({"root", dir.path(), 0}, {}, {});
    size_t hashed = 0;
    for (const auto& item : parallel.items) {
        const auto& path = item.native_path.display_relative_path;
        if (item.handling_state != HandlingState::processable) {
            EXPECT_FALSE(item.source_sha256) << path;
            continue;
        }
        // Checked first because contents[path] would insert an unknown path and so change the size
        // compared after the loop.
        ASSERT_TRUE(contents.contains(path)) << path;
        EXPECT_EQ(item.source_sha256, core::sha256_hex(contents[path])) << path;
        EXPECT_EQ(item.byte_size, contents[path].size()) << path;
        ++hashed;
    }
    EXPECT_EQ(hashed, contents.size());

    ReadOrder order;
    MaterialWalkOptions serial;
    serial.hash_probe = &order;
    const auto one_by_one = observe_material_root({"root", dir.path(), 0}, {}, serial);
    EXPECT_EQ(manifest_of(one_by_one, "r"), manifest_of(parallel, "r"));
    EXPECT_EQ(refs_by_path(one_by_one), refs_by_path(parallel));
    // With a probe the reads follow the walk's listing, one at a time.
    std::vector<std::string> listed;
    // Files that are not processable are not read, so they are left out of the expected order.
    for (const auto& item : one_by_one.items)
        if (item.handling_state == HandlingState::processable) listed.push_back(item.native_path.display_file_name);
    EXPECT_EQ(order.names, listed);
}

TEST(RootObservation, EmptyRootAndSaturatingGeneration) {
    TempDir dir;
    const auto o = observe_material_root({"root", dir.path(), 0}, {}, {});
    EXPECT_TRUE(o.items.empty() && o.pre_exclusion_groups.empty() && o.warnings.empty());
    EXPECT_EQ(o.scan_generation, 1);
    // One more than INT64_MAX would overflow a signed integer, so the generation stays at the
    // maximum.
    const auto max = observe_material_root({"root", dir.path(), 0}, {{}, INT64_MAX}, {});
    EXPECT_EQ(max.scan_generation, INT64_MAX);
}

TEST(RootObservation, PartialWalkWarning) {
    TempDir dir;
    // A root that does not exist still gives an observation; the gap shows in the partial flag and
    // in one warning without a path.
    const auto o = observe_material_root({"root", dir / "missing", 0}, {}, {});
    EXPECT_TRUE(o.partial);
    ASSERT_EQ(o.warnings.size(), 1u);
    EXPECT_EQ(o.warnings[0], (ObservationWarning{"source_scan_partial", "来源扫描不完整，有文件夹没读进去", std::nullopt}));
}

TEST(RootObservation, DerivedReferences) {
    const std::string a = derive_source_ref("root-a", "linux:1:2", NativePathCodec::unix_bytes, "a.pdf");
    // Seven characters of "source:" plus 32 hex digits.
    EXPECT_EQ(a.size(), 39u);
    EXPECT_TRUE(a.starts_with("source:"));
    EXPECT_NE(a, derive_source_ref("root-b", "linux:1:2", NativePathCodec::unix_bytes, "a.pdf"));
    // Length prefixes keep the inputs apart.
    EXPECT_NE(derive_source_ref("ab", "c", NativePathCodec::unix_bytes, "d"),
              derive_source_ref("a", "bc", NativePathCodec::unix_bytes, "d"));
    const auto g = build_pre_exclusion_group("root", ".git", 0,
                                             {{".git", "configured_ignored_directory", true},
                                              {".git", "configured_ignored_directory", true}});
    EXPECT_EQ(g.group_id.size(), 24u);
    // The two entries are identical and both are counted, so duplicates are not merged.
    EXPECT_EQ(g.member_count, 2u);
    EXPECT_TRUE(is_safe_relative_path("a\\b"));  // '\' is an ordinary name character here
    EXPECT_FALSE(is_safe_relative_path("a/../b"));
    EXPECT_FALSE(is_safe_relative_path("/a"));
    EXPECT_FALSE(is_safe_relative_path("  "));
}

}  // namespace
}  // namespace qm::materials
