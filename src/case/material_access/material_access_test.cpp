/*
 * Checks how case materials are listed, matched, read, opened and served, with files on disk under
 * a temporary root and rows in a database behind the fixture. The typical test places materials,
 * seals a numbered scan, takes a reference or record from it, then changes the disk, the scan or
 * the recognised text and looks at the answer. That order matters: a record taken before a change
 * stands for what was analysed, and sealing again gives the items new ids. Failures come back as
 * text, a code that may be followed by a colon and a message, and the refusal tables compare that
 * text whole. Later fixtures reach the same layer through the page's commands and through the list
 * of readable documents.
 */
#include "case/material_access/material_access.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>

#include "foundation/base/paths.h"
#include "foundation/commands/command_table.h"
#include "fs_test_support.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/material_read_records.h"
#include "case/material_access/material_access_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::material_access {
namespace {

namespace fs = std::filesystem;
using qm::testing::TempDir;
using qm::testing::write_file;

// Ties listing to reading: the four parts of a listed row (case, inventory ref, link id, content
// key) must be enough to read the recognised text and the original without any other lookup.
TEST_F(MaterialAccessTest, TheFullReferenceOfAListedMaterialReadsItsTextAndBytes) {
    const Placed p = place("证据/借条.txt", "借条原件内容", "借条识别稿");
    seal(1);
    auto listed = list_accessible_case_materials(pool(), space, case_id);
    // The results hold either a value or an error text, so the ASSERT has to stop the test before
    // the value is dereferenced on the next line.
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    const AccessibleCaseMaterial& m = (*listed)[0];
    EXPECT_EQ(m.display_relative_path, "证据/借条.txt");
    EXPECT_TRUE(m.has_derived_text);
    const MaterialReference ref{case_id, m.inventory_ref, m.document_link_id, m.content_key};
    auto derived = read_case_material_text(pool(), paths, space, ref, CaseMaterialTextKind::derived);
    ASSERT_TRUE(derived) << derived.error();
    // The recognised text is checked by containment, while the original further down has to equal
    // the placed bytes exactly.
    EXPECT_NE(derived->find("借条识别稿"), std::string::npos);
    auto original = read_case_material_text(pool(), paths, space, ref, CaseMaterialTextKind::original);
    ASSERT_TRUE(original) << original.error();
    EXPECT_EQ(*original, p.bytes);
    // Verification yields the resolved path on disk, which for an untouched file is the root
    // joined with the listed relative path.
    auto verified = verify_original_content_identity(record(p.link_id));
    ASSERT_TRUE(verified) << verified.error();
    EXPECT_EQ(verified->canonical_path, root / "证据/借条.txt");
}

// A text recognised when the box still marked its doubtful lines inside the
// text: it is read without the marks (what 复制全文 copies and the model
// reads), and the lines come beside it for the page to show.
TEST_F(MaterialAccessTest, MarksAnEarlierRecognitionPutInTheTextAreReadBesideIt) {
    place("证据/借条.png", "图片字节", "--- 第 1 页 ---\n\n借条\n【待核对】于经营周转\n借款人：李四");
    const Placed clean = place("证据/收条.png", "另一张图片", "--- 第 1 页 ---\n\n收条");
    seal(1);
    auto listed = list_accessible_case_materials(pool(), space, case_id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 2u);
    // The loop makes no assumption about which of the two materials is listed first; it tells them
    // apart by link id, so a change of list order does not break it.
    for (const auto& m : *listed) {
        const MaterialReference ref{case_id, m.inventory_ref, m.document_link_id, m.content_key};
        auto text = read_case_material_text(pool(), paths, space, ref, CaseMaterialTextKind::derived);
        ASSERT_TRUE(text) << text.error();
        // Holds for both materials: the one without marks must not gain any, and the other must
        // lose the one it has.
        EXPECT_EQ(text->find("【待核对】"), std::string::npos) << *text;
        auto lines = read_case_material_doubtful_lines(pool(), paths, space, ref);
        ASSERT_TRUE(lines) << lines.error();
        if (m.document_link_id == clean.link_id) {
            EXPECT_TRUE(lines->empty());
            continue;
        }
        EXPECT_EQ(*text, "--- 第 1 页 ---\n\n借条\n于经营周转\n借款人：李四");
        ASSERT_EQ(lines->size(), 1u);
        EXPECT_EQ((*lines)[0], (materials::DoubtfulLine{1, 4, "于经营周转", "识别把握不足"}));
    }
}

// Every way a held reference or the file behind it stops being the material
// that was analysed, with the text the front end shows for it.
TEST_F(MaterialAccessTest, RefusalsCarryTheirCodedTexts) {
    // One way to be refused: a label for the failure output, the call to make, and the full error
    // text. The call is kept as a function so that it runs in the loop at the end, once the table
    // is complete.
    struct Case {
        const char* name;
        std::function<AccessResult<std::string>()> attempt;
        std::string expected;
    };
    const Placed a = place("a.txt", "原件甲的内容");
    const Placed b = place("sub/b.pdf", "%PDF-1.4 原件乙");
    const Placed c = place("c.txt", "原件丙的内容");
    const Placed d = place("d.txt", "原件丁的内容");
    seal(1);
    // Taken under generation 1 and kept, so its inventory ref is outdated after the next seal
    // while its link id and content key still describe the same unchanged file. The refusal can
    // then come from the generation alone.
    const MaterialAccessRecord old_a = record(a.link_id);
    seal(2);  // a rescan: every item gets a new id
    // These are taken after the second seal and before the disk changes, so they match the current
    // inventory and carry the identity of the untouched files.
    const MaterialAccessRecord rec_a = record(a.link_id), rec_b = record(b.link_id), rec_c = record(c.link_id),
                               rec_d = record(d.link_id);
    // Another case of the same data space with a material of its own.
    const std::string other_case = core::new_uuid_v4();
    // The second case lies in the same data space on purpose. A reference to it is then refused
    // because of the case and not because the space differs.
    exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
         "created_by_principal_id, created_at, updated_at) VALUES ('" + other_case + "', '" + space +
         "', '另一案件', 'litigation', 'litigation', 'civil_commercial', '" + principal + "', '" + kT + "', '" + kT + "')");

    // The files change after the references were taken.
    write_file(outside.path() / "secret.txt", std::string(rec_b.byte_size, 'x'));
    // The link's target was written with as many bytes as the scan recorded for this file, so a
    // size comparison alone would let it through; the refusal has to come from the file's identity
    // or place.
    fs::remove(root / "sub/b.pdf");
    fs::create_symlink(outside.path() / "secret.txt", root / "sub/b.pdf");
    std::string same_size = c.bytes;
    // Flipping the lowest bit of the first byte changes the content and keeps the length: 0xE5,
    // the first byte of 原 in UTF-8, becomes 0xE4. The expected message therefore shows 18 bytes
    // both for the analysed file and for the one on disk.
    same_size[0] ^= 1;
    write_file(root / "c.txt", same_size);
    // Moved away instead of rewritten, so nothing is left under the recorded name. That has a code
    // of its own, apart from the stale ones for a file that is there but differs.
    fs::rename(root / "d.txt", outside.path() / "d.txt");

    // Builds an attempt that runs the two steps in the order callers need: match the reference
    // against the current inventory, then verify the matched record on disk. The first error wins.
    // The captures are copies, so each attempt keeps its own record, case id and key.
    auto full = [&](const MaterialAccessRecord& r, std::string case_file, std::string key) {
        return [=, this]() -> AccessResult<std::string> {
            // The case id and the key come from the table row, while the inventory ref and link id
            // stay those of the record. A row can thus spoil one part and leave the others valid.
            auto m = match_material_in_current_inventory(pool(), space,
                                                         MaterialReference{case_file, r.inventory_ref, r.document_link_id, key});
            if (!m) return std::unexpected(m.error());
            // Reached only by references that still match. In the table these are the ones for b,
            // c and d, whose database rows are intact and whose files have changed.
            auto v = verify_original_content_identity(*m);
            if (!v) return std::unexpected(v.error());
            return v->canonical_path.string();
        };
    };
    // The first four rows fail while matching and the next three while verifying. A key with one
    // extra blank counts as a different key and is stale, because it is not trimmed before the
    // comparison; a key made of blanks alone is invalid input.
    const Case cases[] = {
        {"another case's reference", full(rec_a, other_case, rec_a.content_key),
         "case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化"},
        {"inventory ref of an earlier generation", full(old_a, case_id, old_a.content_key),
         "case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化"},
        {"content key with a trailing blank", full(rec_a, case_id, rec_a.content_key + " "),
         "case_material_access_stale:content_key 已变化（材料「a.txt」）"},
        {"blank content key", full(rec_a, case_id, "  "), "case_material_access_invalid_input"},
        {"original replaced by a link out of the root", full(rec_b, case_id, rec_b.content_key),
         "case_material_access_stale:文件身份或根边界已变化（材料「sub/b.pdf」）"},
        {"same size, other bytes", full(rec_c, case_id, rec_c.content_key),
         "case_material_access_stale:原件内容身份已变化（材料「c.txt」，分析时 " + std::to_string(c.bytes.size()) +
             " 字节，磁盘现为 " + std::to_string(c.bytes.size()) + " 字节）"},
        {"original moved outside the root", full(rec_d, case_id, rec_d.content_key),
         "case_material_access_source_unavailable"},
        {"prelink link id",
         [&]() -> AccessResult<std::string> {
             // The link id is a real one apart from its prefix, and the other parts are valid. The
             // prefix alone makes the reference invalid input instead of merely unmatched.
             auto m = match_material_in_current_inventory(
                 pool(), space, MaterialReference{case_id, rec_a.inventory_ref, "prelink:" + a.link_id, rec_a.content_key});
             if (!m) return std::unexpected(m.error());
             return std::string("matched");
         },
         "case_material_access_invalid_input"},
        {"whole read of a file changed after the check",
         [&]() -> AccessResult<std::string> { return read_material_original_bytes(rec_c); },
         "case_material_access_stale:读取期间原件内容已变化（材料「c.txt」，分析时 " + std::to_string(c.bytes.size()) +
             " 字节，磁盘现为 " + std::to_string(c.bytes.size()) + " 字节）"},
    };
    // Each row makes its call here and the whole text is compared, so a change in wording, in the
    // quoted path or in the byte counts shows up as a failure.
    for (const auto& k : cases) {
        auto got = k.attempt();
        ASSERT_FALSE(got) << k.name << " got " << *got;
        EXPECT_EQ(got.error(), k.expected) << k.name;
    }
}

// Verification looks at the path as well as the bytes. Both halves put identical content behind a
// link, so a check by size and hash alone would accept them.
TEST_F(MaterialAccessTest, ALinkInTheMiddleOfThePathIsNeverFollowed) {
    const Placed p = place("folder/x.txt", "里面的原件");
    seal(1);
    const MaterialAccessRecord r = record(p.link_id);
    // The folder becomes a link to a copy elsewhere with the very same bytes.
    fs::create_directories(outside.path() / "copy");
    // The copy outside the root has the very bytes that were analysed, which leaves the link in
    // the path as the reason to refuse.
    write_file(outside.path() / "copy" / "x.txt", p.bytes);
    fs::remove_all(root / "folder");
    fs::create_symlink(outside.path() / "copy", root / "folder");
    auto v = verify_original_content_identity(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "case_material_access_stale:文件身份或根边界已变化（材料「folder/x.txt」）");
    // A link that stays inside the root is still not a plain file.
    fs::remove(root / "folder");
    // Removing the folder above deleted the link and not the copy it points to. Had the link
    // stayed, the steps below would have worked inside the outside folder.
    fs::create_directories(root / "elsewhere");
    write_file(root / "elsewhere" / "x.txt", p.bytes);
    // The folder is a real directory again, so here the last part of the path is the link. The
    // refusal changes with it, from the root boundary to the file type.
    fs::create_directories(root / "folder");
    fs::create_symlink(root / "elsewhere" / "x.txt", root / "folder" / "x.txt");
    v = verify_original_content_identity(r);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error(), "case_material_access_stale:文件类型或大小已变化（材料「folder/x.txt」，磁盘上已不是普通文件）");
}

// Walks one link through three states of the inventory: no scan, a usable scan, and a newer scan
// that failed. The same unchanged file gives a different answer in each.
TEST_F(MaterialAccessTest, ScanStateDecidesWhatAFailedMatchSays) {
    const Placed p = place("a.txt", "内容");
    EXPECT_EQ(by_link(p.link_id).error(), "case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化");
    seal(1);
    EXPECT_TRUE(by_link(p.link_id));
    // Generation 1 still lists the material, but the newest scan decides. There is no falling back
    // to the older generation, and the text says the folder is unreachable instead of blaming the
    // material.
    seal(2, materials::InventoryCompleteness::failed);
    EXPECT_EQ(by_link(p.link_id).error(), "case_material_access_inventory_failed:材料文件夹当前无法访问");
    EXPECT_TRUE(is_inventory_failure(by_link(p.link_id).error()));
    EXPECT_TRUE(latest_inventory_scan_failed(pool(), space, case_id));
}

// Whether a quoted material's original is still in place, by its link alone:
// the recorded size, file identity and modification time on disk, without
// reading the file; the folder's own failures are told apart.
TEST_F(MaterialAccessTest, AnOriginalsAvailabilityIsProbedWithoutReadingIt) {
    using A = MaterialOriginalAvailability;
    // Three materials for three fates: the first stays untouched, the second is touched in place,
    // and the third is moved away and later replaced by a link.
    const Placed a = place("证据/借条.txt", "借条原件内容");
    const Placed b = place("合同.txt", "合同原件内容");
    const Placed c = place("收据.txt", "收据原件内容");
    seal(1);
    // Asks by link id alone, without inventory ref or content key, as a caller does that holds no
    // more than a quotation's link.
    auto availability = [&](const Placed& p) { return check_material_original_availability(pool(), space, case_id, p.link_id); };
    auto shown = availability(a);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->display_relative_path, "证据/借条.txt");
    EXPECT_EQ(shown->availability, A::available);

    // Touched in place (same bytes, a later time), removed, or a link out of the root.
    write_file(root / b.relative_path, b.bytes);
    ::utimensat(AT_FDCWD, (root / b.relative_path).c_str(), nullptr, 0);
    // Nothing remains under the recorded name now. The file itself lives on outside the root,
    // where the link made further down will point.
    fs::rename(root / c.relative_path, outside.path() / "收据.txt");
    // Passing no times to the call above set the modification time to the present, which is enough
    // for the probe to report a change although the bytes are the same.
    shown = availability(b);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->availability, A::changed_or_missing);
    // A missing file is an ordinary answer with an availability, not an error, and shares its
    // value with the touched one.
    shown = availability(c);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->availability, A::changed_or_missing);
    // The same material now gives an error where it gave a value a moment ago: a name that leads
    // out of the root is a refusal, not a sort of absence.
    fs::create_symlink(outside.path() / "收据.txt", root / c.relative_path);
    EXPECT_EQ(availability(c).error(), "case_material_access_scope_rejected:原件路径越出本案材料根");
    // The two classifiers must keep this failure apart from an unreachable folder, so one has to
    // say yes and the other no for the same text.
    EXPECT_TRUE(is_outside_material_root(availability(c).error()));
    EXPECT_FALSE(is_inventory_failure(availability(c).error()));
    // The content re-check reads the bytes: the touched original is still
    // the one analysed.
    EXPECT_TRUE(resolve_case_material_original(pool(), space, case_id, b.link_id));
    // This resolution also starts from the link alone and fills in the rest, so its inventory ref
    // must equal the one matched from the current scan.
    auto resolved = resolve_case_material_original(pool(), space, case_id, a.link_id);
    ASSERT_TRUE(resolved) << resolved.error();
    EXPECT_EQ(resolved->inventory_ref, record(a.link_id).inventory_ref);
    EXPECT_TRUE(resolved->has_derived_text);

    // The material folder is gone.
    fs::rename(root, outside.path() / "moved");
    // With the whole root gone the probe blames the folder. Answering changed_or_missing here
    // would wrongly point at the single file.
    shown = availability(a);
    ASSERT_TRUE(shown) << shown.error();
    EXPECT_EQ(shown->availability, A::root_unavailable);
    // The folder goes back before the next step, so that the root_unavailable expected there can
    // come from the failed scan and not from a missing folder.
    fs::rename(outside.path() / "moved", root);

    // The folder's last scan failed: the path the link was last seen at.
    seal(2, materials::InventoryCompleteness::failed);
    shown = availability(a);
    ASSERT_TRUE(shown) << shown.error();
    // The path is still shown although the newest scan failed, so a reader can be told which
    // material is meant.
    EXPECT_EQ(shown->display_relative_path, "证据/借条.txt");
    EXPECT_EQ(shown->availability, A::root_unavailable);
    // The result may be an error, an empty path or a path. Falling back to an empty path folds the
    // first two into one value, so the comparison passes for the real path alone.
    EXPECT_EQ(last_observed_link_path(pool(), space, case_id, a.link_id).value_or(std::nullopt), "证据/借条.txt");
    // An unknown link is told apart from an unreachable folder even while the newest scan is a
    // failed one.
    EXPECT_EQ(check_material_original_availability(pool(), space, case_id, "no-such-link").error(),
              "case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化");
    // In the same state the probe answers with a value and the resolution refuses: without a
    // usable scan there is nothing to check the content against.
    EXPECT_EQ(resolve_case_material_original(pool(), space, case_id, a.link_id).error(),
              "case_material_access_inventory_failed:材料文件夹当前无法访问");
}

// The one-read match of a case's listed materials gives what matching each
// listed reference on its own gives: the same records, none for a material
// the newest scan does not hold, nothing without a usable scan.
TEST_F(MaterialAccessTest, TheListedMaterialsMatchInOneReadAsEachMatchesAlone) {
    // Computes the reference answer the slow way, listing first and then matching each row
    // separately. References that do not match are left out, as the single read leaves them out.
    // EXPECT is used because ASSERT contains a bare return, which a function returning a value
    // cannot have.
    const auto one_by_one = [&] {
        std::vector<MaterialAccessRecord> out;
        auto listed = list_accessible_case_materials(pool(), space, case_id);
        EXPECT_TRUE(listed) << listed.error();
        // Falling back to an empty list lets the loop run zero times when listing failed, after
        // the failure has been recorded.
        for (const auto& m : listed.value_or(std::vector<AccessibleCaseMaterial>{}))
            if (auto r = match_material_in_current_inventory(
                    pool(), space, MaterialReference{case_id, m.inventory_ref, m.document_link_id, m.content_key}))
                out.push_back(std::move(*r));
        return out;
    };
    // Compares field by field and by position, so both ways must also agree on the order. The size
    // check comes first because b is indexed up to the length of a; on a mismatch it leaves this
    // helper but not the whole test.
    const auto same = [](const std::vector<MaterialAccessRecord>& a, const std::vector<MaterialAccessRecord>& b) {
        ASSERT_EQ(a.size(), b.size());
        for (size_t i = 0; i < a.size(); ++i) {
            EXPECT_EQ(a[i].inventory_ref, b[i].inventory_ref);
            EXPECT_EQ(a[i].document_link_id, b[i].document_link_id);
            EXPECT_EQ(a[i].content_key, b[i].content_key);
            EXPECT_EQ(a[i].display_relative_path, b[i].display_relative_path);
            EXPECT_EQ(a[i].native_path, b[i].native_path);
            EXPECT_EQ(a[i].markdown_ref, b[i].markdown_ref);
            EXPECT_EQ(a[i].byte_size, b[i].byte_size);
        }
    };
    const Placed a = place("证据/借条.txt", "借条原件");
    place("证据/转账记录.pdf", "%PDF-1.4 转账");
    place("起诉状.docx", "起诉状原件");
    // Before the first scan the answer is an empty list and not an error, although three materials
    // already exist in the database.
    auto none = match_accessible_case_materials(pool(), space, case_id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());  // no scan yet

    seal(1);
    // This gives the material a link of its own but no item in generation 1, so neither way of
    // matching may return it.
    place("后补/说明.txt", "扫描之后才放入");  // not in the sealed scan
    // The material now has two recognised texts. Comparing markdown_ref in the helper shows
    // whether both ways pick the same one.
    recognise_again(a, "借条的第二版识别稿");  // a newer source view of a sealed material
    auto matched = match_accessible_case_materials(pool(), space, case_id);
    ASSERT_TRUE(matched) << matched.error();
    // Three of the four placed materials: the two under 证据 and at the top that were sealed with
    // 起诉状.docx, without the one added after the seal.
    EXPECT_EQ(matched->size(), 3u);
    same(*matched, one_by_one());

    seal(2, materials::InventoryCompleteness::failed);
    auto failed = match_accessible_case_materials(pool(), space, case_id);
    ASSERT_TRUE(failed) << failed.error();
    // A failed newest scan gives an empty list as well, and the records of generation 1 are not
    // brought back.
    EXPECT_TRUE(failed->empty());
}

// An exclusion is a mark on a material and not a barrier: marked materials stay in the list and
// can still be verified.
TEST_F(MaterialAccessTest, ExcludedMaterialsAreListedAndReadWithTheirMark) {
    const Placed a = place("a/b/c.pdf", "c 的原件");
    const Placed b = place("a/bc.pdf", "bc 的原件");
    const Placed x = place("x.txt", "x 的原件");
    seal(1);
    // The folder a/b holds a/b/c.pdf but not a/bc.pdf. The two paths share the letters a/b, so
    // comparing by plain string prefix would mark the wrong file; the match must end at a path
    // separator.
    add_exclusion("folder", "a/b");
    // The same document gets two exclusions, a suggestion dated 1 January and an active one by the
    // user dated 3 January. One mark can be shown, and it has to be the user's.
    add_exclusion("document", x.link_id, "suggested", "ai_suggest", "ai_noise", "2026-01-01T00:00:00+00:00");
    add_exclusion("document", x.link_id, "active", "user", "user_excluded", "2026-01-03T00:00:00+00:00");
    auto listed = list_accessible_case_materials(pool(), space, case_id);
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 3u);
    std::map<std::string, std::optional<MaterialAccessExclusion>> marks;
    // Keyed by link id so the checks below do not depend on list order. The size check above makes
    // sure that there are three rows to look up.
    for (const auto& m : *listed) marks[m.document_link_id] = m.exclusion;
    // Each mark is optional, so its presence has to be asserted before its fields are read.
    ASSERT_TRUE(marks[a.link_id]);
    EXPECT_TRUE(marks[a.link_id]->is_active);
    EXPECT_FALSE(marks[b.link_id]);
    ASSERT_TRUE(marks[x.link_id]);
    EXPECT_EQ(marks[x.link_id]->source, "user");
    // Reads are not refused for an exclusion.
    EXPECT_TRUE(verify_original_content_identity(record(x.link_id)));
}

// Covers the stages a reference goes through: its form, whether the file exists, whether it stays
// in the folder after links are resolved, and whether its text can be read. Each stage has a code
// of its own.
TEST_F(MaterialAccessTest, SourceViewReferencesStayInsideTheirFolder) {
    write_file(paths.source_views_dir / "ok.md", "正文");
    write_file(dir.path() / "outside.md", "外面");
    // The reference link.md looks like a plain name and its target is readable, so only resolving
    // the link can show that it leads out of the folder.
    fs::create_symlink(dir.path() / "outside.md", paths.source_views_dir / "link.md");
    // The bytes 0xFF and 0xFE cannot occur in UTF-8, so the file exists in the right folder and
    // still gives no usable text.
    write_file(paths.source_views_dir / "bad.md", std::string("\xff\xfe", 2));
    const std::pair<std::string, std::string> cases[] = {
        {"../outside.md", "case_material_access_invalid_SourceView_ref"},
        {"/etc/passwd", "case_material_access_invalid_SourceView_ref"},
        {" ", "case_material_access_invalid_SourceView_ref"},
        {"missing.md", "case_material_access_SourceView_markdown_ref_unavailable"},
        {"link.md", "case_material_access_SourceView_scope_rejected"},
        {"bad.md", "case_material_access_SourceView_text_unreadable"},
    };
    // The references that climb up, are absolute or are blank share one code, because they are
    // refused for their form before the file matters.
    for (const auto& [ref, expected] : cases) {
        auto t = read_source_view_text(paths, ref);
        ASSERT_FALSE(t) << ref;
        EXPECT_EQ(t.error(), expected) << ref;
    }
    // The counterpart to the refusals: an ordinary name in the folder is read unchanged. An error
    // would turn into an empty string here and fail the comparison.
    EXPECT_EQ(read_source_view_text(paths, "ok.md").value_or(""), "正文");
}

// Recognised text is handed out folded and compacted: runaway repetitions of
// the engines collapse to a note, empty table cells are dropped between two
// markers, and a text that carries the marker already gets no second pair.
TEST(AccessFailures, TheCodeIsTheTextBeforeTheFirstColon) {
    // The cut is at the first ASCII colon, so a later one as in a:b has no effect. The full-width
    // colon does not separate, which is why the text starting with 读取失败 comes back whole. A longer
    // code such as case_material_access_stale_check must not be shortened to the stale code it
    // begins with.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"case_material_access_stale:文件类型或大小已变化（起诉状.pdf）", kStaleCode},
        {"case_material_access_root_unavailable", kRootUnavailableCode},
        {"case_material_access_source_unavailable:原件不存在：a:b", kSourceUnavailableCode},
        {"case_material_access_stale_check:x", "case_material_access_stale_check"},
        {"读取失败：case_material_access_root_unavailable", "读取失败：case_material_access_root_unavailable"},
        {"", ""},
    };
    for (const auto& [failure, code] : cases) EXPECT_EQ(material_access_failure_code(failure), code) << failure;
}

// Feeds text straight to the clean-up, with no file or database, to show how folding, removing
// marks and compacting tables act alone and together.
TEST(DerivedText, RepetitionsAreFoldedAndEmptyCellsCompacted) {
    const std::string marker = "〔表格已压缩空单元格〕";
    std::string repeated;
    // Eight identical lines, enough to count as runaway repetition. The expected output below
    // keeps two of them and adds a note.
    for (int i = 0; i < 8; ++i) repeated += "本页无正文\n";
    // Each row has one filled and one empty cell, so compacting has something to remove and
    // something it must keep.
    const std::string table = "<table><tr><td>借款人</td><td></td></tr><tr><td>赵六</td><td></td></tr></table>";
    // The expectation is a function and not a string, because the table rows check properties of
    // the output, such as its first and last line, instead of its full text.
    const struct {
        const char* name;
        std::string in;
        std::function<void(const std::string&)> check;
    } cases[] = {
        {"plain text", "原告诉称被告拖欠借款。\n", [](const std::string& out) { EXPECT_EQ(out, "原告诉称被告拖欠借款。\n"); }},
        {"repeated lines", "第一页\n" + repeated + "结尾",
         [&](const std::string& out) {
             // The count in the note is the length of the whole run: 8 lines came in, 2 are kept
             // and the note says 8, not 6.
             EXPECT_EQ(out, "第一页\n本页无正文\n本页无正文\n[OCR 疑似重复输出:相同内容已折叠 8 行,建议核对原件]\n结尾");
         }},
        {"table with empty cells", table,
         [&](const std::string& out) {
             // The marker stands before and after the text on lines of its own, so a reader can
             // tell that cells were dropped.
             EXPECT_TRUE(out.starts_with(marker + "\n")) << out;
             EXPECT_TRUE(out.ends_with("\n" + marker)) << out;
             EXPECT_NE(out.find("赵六"), std::string::npos) << out;
             // No cell tag may be left, while the name in the filled cell survives: the table is
             // rewritten and not just thinned out.
             EXPECT_EQ(out.find("<td>"), std::string::npos) << out;
         }},
        {"marked already", marker + "\n" + table,
         [&](const std::string& out) {
             EXPECT_TRUE(out.starts_with(marker + "\n")) << out;
             // The search starts behind the leading marker, so finding nothing means the text
             // holds exactly one. Running the clean-up over its own output therefore adds no
             // further pair.
             EXPECT_EQ(out.find(marker, marker.size()), std::string::npos) << out;
         }},
        {"lines an earlier recognition marked", "借条\n【待核对】于经营周转\n【待核对】借款人：李四",
         [](const std::string& out) { EXPECT_EQ(out, "借条\n于经营周转\n借款人：李四"); }},
        {"repeated lines around a table", repeated + table,
         [&](const std::string& out) {
             // Folding and compacting both apply to the same text. The marker comes first although
             // the repeated lines precede the table, so the pair encloses the whole text and not
             // just the table.
             EXPECT_NE(out.find("已折叠 8 行"), std::string::npos) << out;
             EXPECT_TRUE(out.starts_with(marker + "\n")) << out;
         }},
    };
    for (const auto& c : cases) {
        // The checks are functions that do not know their row, so the trace adds the row's name to
        // any failure raised inside them.
        SCOPED_TRACE(c.name);
        c.check(compress_empty_table_cells(c.in));
    }
}

// Each access row takes the first item of the scan, in inventory order,
// that qualifies and carries its source ref, else the first that qualifies
// by its path; a whole list pairs each row as that row alone would pair.
TEST(AccessPairing, EachRowTakesTheFirstQualifyingItemWhetherListedOrAlone) {
    // Two made-up content hashes of the usual 64 characters. The rows all carry the first, so an
    // item with the second does not qualify whatever its ref or path.
    const std::string sha(64, 'a'), other_sha(64, 'b');
    // Builds an item that qualifies by default; the list below then spoils single items. The path
    // is used as native path, display path and file name alike, so it is copied and not moved.
    auto item = [&](std::string id, std::optional<std::string> ref, std::string path, std::string item_sha) {
        materials::InventoryItem i;
        i.id = std::move(id);
        i.source_ref = std::move(ref);
        i.native_path_codec = "unix_bytes";
        i.native_relative_path = path;
        i.display_relative_path = path;
        i.display_file_name = path;
        // Reads the id back from the item because the parameter has been moved from by now. For i0
        // this gives linux:1:i0, which keeps the identities distinct.
        i.file_identity = "linux:1:" + i.id;
        i.byte_size = 10;
        i.source_sha256 = std::move(item_sha);
        return i;
    };
    materials::LoadedInventory scan;
    auto& items = scan.revision.items;
    items.push_back(item("i0", "r1", "卷1/a.txt", other_sha));  // wrong content
    items.push_back(item("i1", "r1", "卷1/a.txt", sha));
    items.push_back(item("i2", "r1", "卷1/a.txt", sha));        // a later twin
    items.push_back(item("i3", "rx", "卷1/b.txt", sha));        // another ref, the row's path
    items.push_back(item("i4", std::nullopt, "卷2/c.txt", sha));
    // The index has to follow the number in the id: this is i4, added just above. Inserting an
    // item earlier in the list would shift these indexes.
    items[4].access_state = materials::AccessState::missing;
    items.push_back(item("i5", std::nullopt, "卷2/c.txt", sha));
    items.push_back(item("i6", "r6", "卷2/d.txt", sha));
    // Item i6 fits its row by ref, path and content, so the exclusion is what keeps it from being
    // chosen.
    items[6].handling_state = materials::HandlingState::rule_excluded;
    // Builds a database row whose document and view ids derive from the link id, read back from
    // the row because the parameter is moved first. Link, ref and path are what vary between rows.
    auto row = [&](std::string link, std::string ref, std::string path) {
        materials::CurrentInventoryMaterialRow r;
        r.document_link_id = std::move(link);
        r.root_canonical_path = "/案件";
        r.document_id = "d-" + r.document_link_id;
        r.source_sha256 = sha;
        r.source_view_id = "v-" + r.document_link_id;
        r.source_view_revision = 1;
        r.quality_state = "verified";
        r.source_ref = std::move(ref);
        r.binding_relative_path = std::move(path);
        return r;
    };
    // Traced by hand: by-ref passes over i0 for its content and takes i1 before its twin i2,
    // ignoring its own path. by-path finds no item with ref r2 and takes i3 by path, though that
    // item has another ref. past-missing skips i4 and takes i5. The last two find no qualifying
    // item.
    const struct {
        materials::CurrentInventoryMaterialRow row;
        std::optional<std::string> chosen;
    } cases[] = {
        {row("by-ref", "r1", "卷9/elsewhere.txt"), "i1"},
        {row("by-path", "r2", "卷1/b.txt"), "i3"},
        {row("past-missing", "r3", "卷2/c.txt"), "i5"},
        {row("excluded", "r6", "卷2/d.txt"), std::nullopt},
        {row("unknown", "r9", "卷9/none.txt"), std::nullopt},
    };
    std::vector<materials::CurrentInventoryMaterialRow> all;
    for (const auto& c : cases) all.push_back(c.row);
    // All rows go in together here, and one at a time in the loop below. A row must not be
    // influenced by the others in the list, for example by an item already taken.
    auto listed = build_material_access_records(all, scan, std::nullopt, std::nullopt);
    ASSERT_TRUE(listed) << listed.error();
    // Looking up by link id makes the comparison independent of the order of the records, and a
    // row that found nothing is simply absent.
    std::map<std::string, std::string> chosen_in_list;
    for (const auto& r : *listed) chosen_in_list.emplace(r.document_link_id, r.inventory_ref);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.row.document_link_id);
        auto alone = build_material_access_records({c.row}, scan, std::nullopt, std::nullopt);
        ASSERT_TRUE(alone) << alone.error();
        const auto in_list = chosen_in_list.find(c.row.document_link_id);
        // A row without an item is dropped from the result. It does not turn the call into an
        // error, which would cost the other rows their records.
        if (!c.chosen) {
            EXPECT_TRUE(alone->empty());
            EXPECT_EQ(in_list, chosen_in_list.end());
            continue;
        }
        ASSERT_EQ(alone->size(), 1u);
        EXPECT_EQ((*alone)[0].inventory_ref, *c.chosen);
        ASSERT_NE(in_list, chosen_in_list.end());
        EXPECT_EQ(in_list->second, *c.chosen);
    }
}

// The answer is true only where both times are known and unequal. A missing or unreadable time on
// either side answers false, so unreadable data does not raise a warning of change.
TEST(DerivedText, ARecordedModificationTimeDiffersOnlyWhenItCanBeRead) {
    // Nanoseconds since 1970: 1714521600 seconds times one billion is about 1.7e18, which fits 64
    // bits. The LL suffix makes the multiplication 64-bit; as plain int it would overflow.
    const int64_t may_first = 1714521600LL * 1'000'000'000;  // 2024-05-01T00:00:00Z
    // A recorded time may be a date with an offset or a bare count of nanoseconds. 08:00 at +08:00
    // is midnight UTC and equals the file's time, while one second more differs. For counts a
    // single nanosecond is enough to differ.
    const struct {
        std::optional<std::string> recorded;
        std::optional<int64_t> file;
        bool differs;
    } cases[] = {
        {"2024-05-01T08:00:00+08:00", may_first, false},
        {"2024-05-01T08:00:01+08:00", may_first, true},
        {std::to_string(may_first), may_first, false},
        {"+" + std::to_string(may_first), may_first, false},
        {" " + std::to_string(may_first) + "\n", may_first, false},  // read after trimming
        {"\t" + std::to_string(may_first + 1) + " ", may_first, true},
        {" 2024-05-01T00:00:01Z ", may_first, true},
        {"1969-12-31T23:59:59Z", may_first, false},  // an instant before 1970
        {"1969-12-31T23:59:59Z", 0, false},
        {std::to_string(may_first + 1), may_first, true},
        {"340282366920938463463374607431768211455", may_first, true},   // the largest count there is
        {"340282366920938463463374607431768211456", may_first, false},  // past 128 bits: not a time
        {"-5", may_first, false},
        {"昨天", may_first, false},
        {"  ", may_first, false},
        {std::nullopt, may_first, false},
        {std::to_string(may_first), std::nullopt, false},  // a file dated before 1970
    };
    for (const auto& c : cases)
        EXPECT_EQ(modified_time_differs(c.recorded, c.file), c.differs) << c.recorded.value_or("(none)");
}

// The live read warns (and still reads) when the original moved on since it
// was analysed; the frozen read checks the original byte for byte and
// refuses instead, and only finds what the frozen revision holds.
TEST_F(MaterialAccessTest, DerivedReadsWarnOrRefuseWhenTheOriginalChanged) {
    // The placed texts differ between original and recognised version, so the reads below show
    // which of the two they returned.
    const Placed a = place("证据/借条.txt", "借条原件内容", "借条识别稿");
    const Placed b = place("合同.txt", "合同原件内容", "合同识别稿");
    seal(1);
    // Builds a full live reference from the current inventory. It has to be called before the
    // originals are edited if it is to carry what was analysed.
    auto ref_of = [&](const Placed& p) {
        const MaterialAccessRecord r = record(p.link_id);
        return MaterialReference{case_id, r.inventory_ref, r.document_link_id, r.content_key};
    };
    // Reads the identity, content version and revision of the material's active source view at the
    // moment of the call. These three pin a frozen entry to one particular recognition.
    auto entry = [&](const Placed& p) {
        return FrozenCatalogEntry{
            text("SELECT id FROM source_views WHERE state = 'active' AND document_link_id = '" + p.link_id + "'"),
            text("SELECT content_version_id FROM source_views WHERE state = 'active' AND document_link_id = '" +
                 p.link_id + "'"),
            scalar("SELECT revision FROM source_views WHERE state = 'active' AND document_link_id = '" + p.link_id + "'")};
    };
    // Pins generation 1 of the root with both materials. The refusals below use variants with one
    // entry missing or with another generation.
    const FrozenMaterialCatalog frozen{root_id, 1, {entry(a), entry(b)}};
    // A frozen read answers the same whether it loads the revision itself
    // or picks its material out of a revision a walk loaded once.
    auto frozen_read = [&](const FrozenMaterialCatalog& catalog, const MaterialReference& ref) {
        // Runs both ways on the same input and returns the first answer, so each frozen read in
        // this test also checks that the two agree on success, on the text and on the error.
        auto own = read_frozen_material_derived_text(pool(), paths, space, case_id, catalog, ref);
        auto loaded = load_frozen_inventory(pool(), space, case_id, catalog);
        // Loading is expected to succeed even for the catalog with generation 9 that was not
        // sealed. The refusal belongs to the later step of picking a material.
        EXPECT_TRUE(loaded) << (loaded ? "" : loaded.error());
        if (loaded) {
            // The outer star takes the value out of the result and the inner one follows the
            // pointer in it. One loaded revision can thus serve many picks.
            auto picked = read_frozen_material_derived_text(**loaded, paths, ref);
            EXPECT_EQ(picked.has_value(), own.has_value());
            if (picked && own) {
                EXPECT_EQ(*picked, *own);
            } else if (!picked && !own) {
                EXPECT_EQ(picked.error(), own.error());
            }
        }
        return own;
    };
    // Taken before any edit, so the live reads below have the analysed state to compare the disk
    // with.
    const MaterialReference ra = ref_of(a), rb = ref_of(b);

    auto live = read_material_text_with_change_warning(pool(), paths, space, ra);
    ASSERT_TRUE(live) << live.error();
    EXPECT_NE(live->text.find("借条识别稿"), std::string::npos);
    EXPECT_FALSE(live->warning);
    // For a frozen read the link id is enough, since the catalog already fixes the generation. The
    // inventory ref is left out, and so is the content key, which is compared only if given.
    auto pinned = frozen_read(frozen,
                                                    MaterialReference{case_id, std::nullopt, a.link_id, std::nullopt});
    ASSERT_TRUE(pinned) << pinned.error();
    EXPECT_NE(pinned->find("借条识别稿"), std::string::npos);

    // Same size, other bytes, a later modification time.
    std::string edited = a.bytes;
    // One flipped bit keeps the size the same. The live read has to notice the change all the
    // same, and the frozen read has to find it in the bytes.
    edited[0] ^= 1;
    write_file(root / a.relative_path, edited);
    live = read_material_text_with_change_warning(pool(), paths, space, ra);
    ASSERT_TRUE(live) << live.error();
    // The recognised text still comes back along with the warning, so a reader can go on working
    // with it knowing that the file has moved on.
    EXPECT_NE(live->text.find("借条识别稿"), std::string::npos);
    EXPECT_EQ(live->warning, std::optional<std::string>(std::string(kOriginalChangedWarning)));

    // The rows run in order and the last two move files, so their place matters. A new row that
    // needs 合同.txt intact has to go before the one that replaces it with a link.
    const struct {
        const char* name;
        std::function<AccessResult<std::string>()> read;
        std::string error;
    } refusals[] = {
        {"frozen read of the edited original",
         [&] {
             // The same catalog and reference succeeded before the edit, so the changed byte is
             // the sole cause. Both sizes in the message are 18 bytes, and the difference lies in
             // the content.
             return frozen_read(frozen,
                                                      MaterialReference{case_id, std::nullopt, a.link_id, std::nullopt});
         },
         "case_material_access_stale:原件内容身份已变化（材料「证据/借条.txt」，分析时 " + std::to_string(a.bytes.size()) +
             " 字节，磁盘现为 " + std::to_string(a.bytes.size()) + " 字节）"},
        {"a material the frozen revision does not hold",
         [&] {
             // Material a is sealed in this very generation, but the catalog lists b alone. What
             // the catalog leaves out cannot be read through it.
             return frozen_read(FrozenMaterialCatalog{root_id, 1, {entry(b)}},
                                                      MaterialReference{case_id, std::nullopt, a.link_id, std::nullopt});
         },
         "case_material_access_scope_rejected:材料不属于冻结库存或目录身份已变化"},
        {"a generation that was never sealed",
         [&] {
             return frozen_read(FrozenMaterialCatalog{root_id, 9, {entry(b)}},
                                                      MaterialReference{case_id, std::nullopt, b.link_id, std::nullopt});
         },
         "case_material_access_scope_rejected:材料不属于冻结库存或目录身份已变化"},
        {"another content key",
         [&] {
             // The link id is right and the file is unchanged; the extra letter alone makes the
             // reference stale. A key that is given has to match even where it could be left out.
             return frozen_read(frozen,
                                                      MaterialReference{case_id, std::nullopt, b.link_id, *rb.content_key + "x"});
         },
         "case_material_access_stale:content_key 已变化（材料「合同.txt」）"},
        {"a blank link id",
         [&] {
             return frozen_read(frozen,
                                                      MaterialReference{case_id, std::nullopt, " ", std::nullopt});
         },
         "case_material_access_invalid_input"},
        {"live read of an original that is gone",
         [&]() -> AccessResult<std::string> {
             // Moves the file away just for this read and puts it back before the result is looked
             // at, so the next row finds it in place whether the read failed or not.
             fs::rename(root / b.relative_path, outside.path() / "合同.txt");
             auto r = read_material_text_with_change_warning(pool(), paths, space, rb);
             fs::rename(outside.path() / "合同.txt", root / b.relative_path);
             if (!r) return std::unexpected(r.error());
             return r->text;
         },
         "case_material_access_source_unavailable"},
        {"live read of an original replaced by a link out of the root",
         [&]() -> AccessResult<std::string> {
             // The outside copy has the same bytes as the original. A live read warns about
             // changed content but refuses a path that leaves the root, whatever it contains.
             write_file(outside.path() / "copy.txt", b.bytes);
             fs::remove(root / b.relative_path);
             fs::create_symlink(outside.path() / "copy.txt", root / b.relative_path);
             auto r = read_material_text_with_change_warning(pool(), paths, space, rb);
             if (!r) return std::unexpected(r.error());
             return r->text;
         },
         "case_material_access_scope_rejected:原件路径越出本案材料根"},
    };
    for (const auto& c : refusals) {
        auto r = c.read();
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error(), c.error) << c.name;
    }
}

// A grant holds on to the open file that was verified, not to its path, so later changes to the
// name cannot swap what is served.
TEST_F(MaterialAccessTest, AnAllowedOriginalIsServedFromItsCheckedDescriptorWithRanges) {
    const Placed p = place("scan.pdf", "%PDF-1.7 0123456789");
    seal(1);
    auto v = verify_original_content_identity(record(p.link_id));
    ASSERT_TRUE(v) << v.error();
    AllowedOriginals allowed;
    // The verified file moves into the grant together with its descriptor, so v must not be used
    // afterwards. The route returned is the only handle the test keeps.
    const std::string route = allowed.allow(std::move(*v), "scan.pdf");
    ASSERT_TRUE(route.starts_with(AllowedOriginals::kRoutePrefix));
    // Replacing the name on disk does not change what is served.
    fs::remove(root / "scan.pdf");
    // The name was removed first, so this creates a new file while the grant's descriptor still
    // refers to the old one. Writing over the existing file would change what the descriptor sees.
    write_file(root / "scan.pdf", "something else entirely");

    auto whole = allowed.serve(route, "GET", std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.content_type, "application/pdf");
    EXPECT_EQ(whole.body, p.bytes);
    struct Case {
        std::string range;
        int status;
        std::string body, content_range;
    };
    const std::string size = std::to_string(p.bytes.size());
    // The file is 19 bytes long. bytes=-4 means the last four, so 15-18/19 with the body 6789;
    // bytes=9- gives 9-18/19. A start past the end answers 416 and names the size. Several ranges
    // in one header are not split up: the whole file comes back with status 200.
    const Case cases[] = {
        {"bytes=0-3", 206, "%PDF", "bytes 0-3/" + size},
        {"bytes=-4", 206, "6789", "bytes " + std::to_string(p.bytes.size() - 4) + "-" +
                                      std::to_string(p.bytes.size() - 1) + "/" + size},
        {"bytes=9-", 206, p.bytes.substr(9), "bytes 9-" + std::to_string(p.bytes.size() - 1) + "/" + size},
        {"bytes=999-", 416, "range not satisfiable", "bytes */" + size},
        {"bytes=0-1,4-5", 200, p.bytes, ""},
    };
    for (const auto& k : cases) {
        auto r = allowed.serve(route, "GET", k.range);
        EXPECT_EQ(r.status, k.status) << k.range;
        EXPECT_EQ(r.body, k.body) << k.range;
        // Stays empty if the header is absent, which is what the row answered with 200 expects.
        std::string content_range;
        for (const auto& [n, val] : r.headers)
            if (n == "Content-Range") content_range = val;
        EXPECT_EQ(content_range, k.content_range) << k.range;
    }
    EXPECT_EQ(allowed.serve(std::string(AllowedOriginals::kRoutePrefix) + "nope/original", "GET", std::nullopt).status,
              404);
    // The route is valid here, so the method is what gets refused; an unknown route gives 404
    // instead.
    EXPECT_EQ(allowed.serve(route, "POST", std::nullopt).status, 405);
}

TEST_F(MaterialAccessTest, ALargeOriginalIsStreamedAndGrantsDoNotPileUp) {
    // Ten bytes more than the largest body kept in memory, so the answer has to switch to a
    // stream.
    std::string big(AllowedOriginals::kMaxBufferedBody + 10, 'a');
    // A different last byte reveals a body that was cut short or filled up with the wrong content.
    big[big.size() - 1] = 'z';
    const Placed p = place("录像.mp4", big);
    seal(1);
    AllowedOriginals allowed;
    auto v = verify_original_content_identity(record(p.link_id));
    ASSERT_TRUE(v) << v.error();
    const std::string route = allowed.allow(std::move(*v), "录像.mp4");
    auto whole = allowed.serve(route, "GET", std::nullopt);
    EXPECT_EQ(whole.status, 200);
    EXPECT_TRUE(whole.body.empty());
    // For a large file the body stays empty and the answer carries a descriptor with a length. The
    // caller has to check for the stream before treating an empty body as an empty file.
    ASSERT_TRUE(whole.stream);
    EXPECT_EQ(whole.stream_length, big.size());
    std::string streamed(big.size(), '\0');
    // Reads from offset 0 without using or moving the descriptor's position, so the result does
    // not depend on earlier reads through it.
    EXPECT_EQ(::pread(whole.stream->get(), streamed.data(), streamed.size(), 0), ssize_t(big.size()));
    EXPECT_EQ(streamed, big);
    // A range without an end is cut to the buffer limit instead of streamed. The client gets 206
    // and has to ask again for the remaining ten bytes.
    auto open_ended = allowed.serve(route, "GET", std::string_view("bytes=0-"));
    EXPECT_EQ(open_ended.status, 206);
    EXPECT_EQ(open_ended.body.size(), AllowedOriginals::kMaxBufferedBody);

    // Only the newest grants keep their descriptors.
    for (size_t i = 0; i < AllowedOriginals::kMaxAllowed; ++i) {
        // A new verification in each round, because the previous one was moved into its grant.
        auto again = verify_original_content_identity(record(p.link_id));
        ASSERT_TRUE(again);
        allowed.allow(std::move(*again), "录像.mp4");
    }
    // One grant before the loop plus kMaxAllowed in it makes one more than fits. The count stays
    // at the limit, so the oldest, whose route is asked for next, has been dropped.
    EXPECT_EQ(allowed.size(), AllowedOriginals::kMaxAllowed);
    EXPECT_EQ(allowed.serve(route, "HEAD", std::nullopt).status, 404);
}

// A preview file of the program's own is served until its grant is revoked,
// however many originals are allowed meanwhile.
TEST_F(MaterialAccessTest, AFileGrantedUntilRevokedOutlivesNewerOriginals) {
    // This file lies outside the material root and has no scan or record behind it; it is granted
    // by its path directly.
    write_file(dir.path() / "cover.pdf", "%PDF-1.7 cover");
    fs::create_symlink(dir.path() / "cover.pdf", dir.path() / "link.pdf");
    AllowedOriginals allowed;
    // The link points to a file that is accepted under its own name further down, so it is refused
    // for being a link. A folder and a missing file are refused too.
    EXPECT_FALSE(allowed.allow_until_revoked(dir.path() / "link.pdf", "link.pdf"));
    EXPECT_FALSE(allowed.allow_until_revoked(dir.path(), "folder.pdf"));
    EXPECT_FALSE(allowed.allow_until_revoked(dir.path() / "none.pdf", "none.pdf"));
    auto route = allowed.allow_until_revoked(dir.path() / "cover.pdf", "cover.pdf");
    ASSERT_TRUE(route) << route.error();
    const Placed p = place("a.txt", "原件");
    seal(1);
    // Runs kMaxAllowed + 1 times, one more than the number of originals that can be held, so at
    // least one grant has to be dropped. It must not be this one.
    for (size_t i = 0; i <= AllowedOriginals::kMaxAllowed; ++i) {
        auto v = verify_original_content_identity(record(p.link_id));
        ASSERT_TRUE(v);
        allowed.allow(std::move(*v), "a.txt");
    }
    auto served = allowed.serve(*route, "GET", std::nullopt);
    EXPECT_EQ(served.status, 200);
    EXPECT_EQ(served.content_type, "application/pdf");
    EXPECT_EQ(served.body, "%PDF-1.7 cover");
    allowed.revoke(*route);
    EXPECT_EQ(allowed.serve(*route, "GET", std::nullopt).status, 404);
    // Revoking a second time must be harmless, so callers need not remember whether they already
    // did.
    allowed.revoke(*route);
}

// The counterpart to replacing the name: here the same file is rewritten, so the held descriptor
// would deliver the new content if nothing compared it with the verified state.
TEST_F(MaterialAccessTest, AnAllowedOriginalWrittenOverInPlaceIsNoLongerServed) {
    const Placed p = place("note.txt", "原来的文字");
    seal(1);
    auto v = verify_original_content_identity(record(p.link_id));
    ASSERT_TRUE(v) << v.error();
    AllowedOriginals allowed;
    const std::string route = allowed.allow(std::move(*v), "note.txt");
    {
        // Truncating keeps the file and changes its content. The enclosing block closes the
        // stream, so the text has reached the file before it is asked for.
        std::ofstream out(root / "note.txt", std::ios::binary | std::ios::trunc);
        out << "改过的文字，长度也不同";
    }
    // The answer is 410 and not 404: the grant still exists, but the content it was given for is
    // gone.
    EXPECT_EQ(allowed.serve(route, "GET", std::nullopt).status, 410);
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// The commands as the page calls them, with the desktop stood in for.
class MaterialAccessCommands : public MaterialAccessTest {
protected:
    // The table takes its queue at construction, and the commands are registered before a test
    // body can call them.
    MaterialAccessCommands() : table(&queue()) { register_material_access_commands(table); }
    // A single queue shared by the tests of this fixture. Being static, it outlives each table
    // that holds its address.
    static commands::SyncCommandQueue& queue() {
        static commands::SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    // The base set-up has to run first, because the database and the paths handed to the state
    // below belong to it.
    void SetUp() override {
        MaterialAccessTest::SetUp();
        // The deleter does nothing because the fixture owns the database. An ordinary shared
        // pointer would try to delete it a second time.
        state.manage(std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {}));
        state.manage(std::make_shared<base::V5Paths>(paths));
        // Stands in for the system's file manager. Both functions note the path before they look
        // at desktop_fails, so a failing call still shows that the desktop was reached.
        state.manage(std::make_shared<MaterialDesktop>(MaterialDesktop{
            [this](const fs::path& p) -> std::expected<void, std::string> {
                opened.push_back(p);
                if (desktop_fails) return std::unexpected(std::string("no handler"));
                return {};
            },
            [this](const fs::path& p) -> std::expected<void, std::string> {
                revealed.push_back(p);
                if (desktop_fails) return std::unexpected(std::string("no file manager"));
                return {};
            }}));
        // The same object is held by the fixture and by the commands, so a test can serve and
        // count the grants that a command made.
        state.manage(allowed);
    }
    // Goes through the table by name with a JSON payload, so argument names and error texts are
    // tested just as the page meets them.
    commands::CommandAnswer call(const std::string& name, core::Json args) {
        return commands::call_command(
            table, state, commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    // Takes the four parts from the current inventory, so a scan has to be sealed first. The keys
    // are spelled as the commands expect them.
    core::Json ref_of(const std::string& link) {
        const MaterialAccessRecord r = record(link);
        return core::Json{{"caseFileId", case_id},
                          {"inventoryRef", r.inventory_ref},
                          {"documentLinkId", r.document_link_id},
                          {"contentKey", r.content_key}};
    }
    commands::CommandTable table;
    commands::ManagedState state;
    std::shared_ptr<AllowedOriginals> allowed = std::make_shared<AllowedOriginals>();
    std::vector<fs::path> opened, revealed;
    bool desktop_fails = false;
};

TEST_F(MaterialAccessCommands, OpenRevealAndAllowHandOverOnlyAVerifiedOriginal) {
    const Placed p = place("证据/合同.pdf", "%PDF-1.4 合同原件");
    seal(1);
    // Taken once and used for the whole test, so after the file changes below it still stands for
    // the state that was analysed.
    const core::Json ref = ref_of(p.link_id);
    ASSERT_TRUE(call("case_material_open_original_v5", ref).ok());
    ASSERT_TRUE(call("case_material_reveal_original_v5", ref).ok());
    // Comparing the whole list shows both the path and that there was a single call.
    EXPECT_EQ(opened, std::vector<fs::path>{root / "证据/合同.pdf"});
    EXPECT_EQ(revealed, std::vector<fs::path>{root / "证据/合同.pdf"});
    auto allow = call("case_material_allow_original_v5", ref);
    ASSERT_TRUE(allow.ok()) << allow.error()->text();
    EXPECT_EQ((*allow.json())["contentKey"], ref["contentKey"]);
    EXPECT_EQ((*allow.json())["sourcePath"], (root / "证据/合同.pdf").string());
    const std::string url = (*allow.json())["originalUrl"];
    ASSERT_TRUE(url.starts_with("quillmark://localhost/material-original/"));
    // The store knows routes without scheme and host, so that leading part is cut off before
    // asking it. The bytes prove that the URL leads to the verified file.
    EXPECT_EQ(allowed->serve(url.substr(std::string("quillmark://localhost").size()), "GET", std::nullopt).body, p.bytes);

    auto bytes = call("case_material_read_bytes_v5", ref);
    ASSERT_TRUE(bytes.ok());
    EXPECT_EQ(bytes.json()->size(), p.bytes.size());
    // Copies the reference and adds the kind in a lambda called on the spot, which leaves ref
    // itself unchanged for the calls below.
    auto derived = call("case_material_read_text_v5", [&] {
        auto a = ref;
        a["kind"] = "derived";
        return a;
    }());
    ASSERT_TRUE(derived.ok()) << derived.error()->text();

    // A desktop that cannot open answers the code; the cause is only logged.
    desktop_fails = true;
    EXPECT_EQ(call("case_material_open_original_v5", ref).error()->text(), "case_material_access_open_failed");
    EXPECT_EQ(call("case_material_reveal_original_v5", ref).error()->text(), "case_material_access_reveal_failed");
    desktop_fails = false;

    // A changed original reaches no desktop call and no new grant.
    opened.clear();
    std::string changed = p.bytes;
    // Replaces the leading percent sign with another single byte. The length stays the same, so
    // the commands have to compare content to notice.
    changed[0] = 'X';
    write_file(root / "证据/合同.pdf", changed);
    // Counted just before the refused calls, since the successful one above has already left a
    // grant behind.
    const size_t grants = allowed->size();
    for (const char* name : {"case_material_open_original_v5", "case_material_reveal_original_v5",
                             "case_material_allow_original_v5"}) {
        auto r = call(name, ref);
        ASSERT_FALSE(r.ok()) << name;
        // Only the beginning is compared, because the file name and the two sizes follow in the
        // brackets.
        EXPECT_TRUE(r.error()->text().starts_with("case_material_access_stale:原件内容身份已变化（")) << name;
    }
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(allowed->size(), grants);
    // Blank parts of the reference are refused.
    auto blank = ref;
    // The other parts stay valid, and the file has changed as well. Invalid input is reported
    // first, before the disk is looked at.
    blank["contentKey"] = "";
    EXPECT_EQ(call("case_material_allow_original_v5", blank).error()->text(), "case_material_access_invalid_input");
}

// A citation names a link and a revision of its recognised text, not an inventory ref or a content
// key. It opens the original as long as that revision is the active one.
TEST_F(MaterialAccessCommands, ALiveCitationOpensOnlyTheCitedRevision) {
    const Placed p = place("判决书.pdf", "%PDF-1.4 判决书");
    seal(1);
    const int64_t revision = record(p.link_id).source_view_revision;
    auto cite = [&](int64_t r) {
        return call("case_material_open_live_citation_v5",
                    core::Json{{"caseFileId", case_id}, {"documentLinkId", p.link_id}, {"sourceViewRevision", r}});
    };
    // Revision 0 is refused as malformed, with a code different from the one for a revision that
    // has been superseded.
    EXPECT_EQ(cite(0).error()->text(), "case_material_live_citation_invalid_input");
    ASSERT_TRUE(cite(revision).ok());
    EXPECT_EQ(opened.size(), 1u);
    // The material is recognised again: the cited revision is no longer the active one.
    recognise_again(p, "重新识别后的判决书正文");
    // The file on disk has not changed. The refusal comes from the revision alone, and the count
    // below confirms that nothing more was opened.
    EXPECT_EQ(cite(revision).error()->text(), "case_material_live_citation_stale_or_missing");
    EXPECT_EQ(opened.size(), 1u);
    // Recognising again raised the number by one, so the next revision is the active one and
    // opens.
    EXPECT_TRUE(cite(revision + 1).ok());
    // The source reader follows the new revision and refuses the old one.
    const std::string document = text("SELECT document_id FROM document_links WHERE id = '" + p.link_id + "'");
    // This command is addressed by document id and not by link id, hence the query above.
    auto reader = call("resolve_case_source_reader_v5",
                       core::Json{{"caseFileId", case_id}, {"documentId", document}, {"sourceViewRevision", revision}});
    EXPECT_EQ(reader.error()->text(), "case_source_reader_scope_or_revision_rejected");
    reader = call("resolve_case_source_reader_v5", core::Json{{"caseFileId", case_id},
                                                              {"documentId", document},
                                                              {"sourceViewRevision", revision + 1}});
    ASSERT_TRUE(reader.ok()) << reader.error()->text();
    EXPECT_EQ((*reader.json())["displayName"], "判决书.pdf");
}

}  // namespace
}  // namespace qm::material_access

namespace qm::material_access {
namespace {

// Adds two helpers for the document list: one pins a material's active recognition as a frozen
// entry, the other writes the labels a user gives. The list is then tested live, with no catalog,
// and frozen, with one.
class ReadableCaseDocsTest : public MaterialAccessTest {
protected:
    // Reads the three values when it is called. An entry taken before a new recognition therefore
    // goes on naming the earlier one.
    FrozenCatalogEntry entry_of(const Placed& p) {
        return FrozenCatalogEntry{
            text("SELECT id FROM source_views WHERE state = 'active' AND document_link_id = '" + p.link_id + "'"),
            text("SELECT content_version_id FROM source_views WHERE state = 'active' AND document_link_id = '" +
                 p.link_id + "'"),
            scalar("SELECT revision FROM source_views WHERE state = 'active' AND document_link_id = '" + p.link_id +
                   "'")};
    }
    // Writes one row of labels for the material and one further row for each party side, so
    // several sides reach the list as separate rows and have to be joined there.
    void label(const Placed& p, const std::string& importance, const std::vector<std::string>& sides) {
        exec("INSERT INTO case_material_metadata (data_space_id, case_file_id, document_link_id, display_name, "
             "importance, category, created_at, updated_at) VALUES ('" + space + "', '" + case_id + "', '" +
             p.link_id + "', '借条（原件）', '" + importance + "', '证据材料', '" + kT + "', '" + kT + "')");
        for (const auto& s : sides)
            exec("INSERT INTO case_material_party_sides (data_space_id, document_link_id, party_side, created_at) "
                 "VALUES ('" + space + "', '" + p.link_id + "', '" + s + "', '" + kT + "')");
    }
};

TEST_F(ReadableCaseDocsTest, LiveListIsSortedAndCarriesLabelsAndExclusionMarks) {
    // Placed in the reverse of the expected order, so the list has to be sorted by path; returning
    // materials as they were added would put 证据/z.txt first.
    const Placed z = place("证据/z.txt", "乙原件");
    const Placed a = place("a.txt", "甲原件");
    seal(1);
    label(z, "high", {"原告", "第三人"});
    add_exclusion("document", a.link_id, "suggested");
    auto docs = list_readable_case_docs(pool(), space, case_id, std::nullopt);
    ASSERT_TRUE(docs) << docs.error().text();
    ASSERT_EQ(docs->size(), 2u);
    EXPECT_EQ((*docs)[0].relative_path, "a.txt");
    EXPECT_EQ((*docs)[0].doc_id, a.link_id);
    ASSERT_TRUE((*docs)[0].exclusion);  // an excluded material stays in the list with its mark
    // A mere suggestion also shows up as a mark, but as one that is not active. Callers have to
    // look at is_active and not just at whether a mark exists.
    EXPECT_FALSE((*docs)[0].exclusion->is_active);
    EXPECT_FALSE((*docs)[0].importance);
    const CaseDocEntry& labelled = (*docs)[1];
    EXPECT_EQ(labelled.display_name, "借条（原件）");
    EXPECT_EQ(labelled.importance, "high");
    EXPECT_EQ(labelled.organized_category, "证据材料");
    // The labels above do not set this field, and it has to stay empty instead of getting a
    // default.
    EXPECT_FALSE(labelled.evidence_attitude);
    ASSERT_TRUE(labelled.party_side);
    // The two sides are joined with a slash. Their order is left open, so either one is accepted.
    EXPECT_TRUE(*labelled.party_side == "原告/第三人" || *labelled.party_side == "第三人/原告") << *labelled.party_side;
    EXPECT_FALSE(labelled.exclusion);
}

// A recording stays "unsupported" awaiting transcription in the scan; once
// its transcript is an active source view it is listed and read like any
// material. Another unsupported file is not, whatever views it has.
TEST_F(ReadableCaseDocsTest, ATranscribedRecordingIsReadableAndOtherUnsupportedFilesAreNot) {
    const Placed recording = place("庭审录音.wav", "RIFF录音", "审判长：现在开庭。");
    const Placed archive = place("材料.zip", "PK压缩包", "压缩包里的字");
    const Placed text_file = place("起诉状.txt", "起诉状原件");
    // Set before the seal so that the scan records these states. The two files get different
    // reasons, and the reason decides whether a recognised text makes the file readable.
    unsupported = {{"庭审录音.wav", "audio_transcription_pending"}, {"材料.zip", "unsupported_material_format"}};
    seal(1);
    auto docs = list_readable_case_docs(pool(), space, case_id, std::nullopt);
    ASSERT_TRUE(docs) << docs.error().text();
    std::vector<std::string> listed;
    for (const auto& d : *docs) listed.push_back(d.doc_id);
    // Two of the three placed materials. The archive is left out although it was given a
    // recognised text just like the recording.
    EXPECT_EQ(listed.size(), 2u);
    EXPECT_NE(std::find(listed.begin(), listed.end(), recording.link_id), listed.end());
    EXPECT_NE(std::find(listed.begin(), listed.end(), text_file.link_id), listed.end());
    EXPECT_EQ(std::find(listed.begin(), listed.end(), archive.link_id), listed.end());
    EXPECT_EQ(record(recording.link_id).display_relative_path, "庭审录音.wav");
    // Matching follows the same rule as listing, so the archive cannot be reached through its link
    // either.
    EXPECT_FALSE(by_link(archive.link_id));
}

// The scan's files that no recognised material stands for: a readable file
// awaiting recognition is named, marked when a folder the lawyer excluded
// holds it; a recognised one and a file the program cannot read are not.
TEST_F(ReadableCaseDocsTest, UnrecognisedItemsAreTheReadableFilesWithoutAMaterial) {
    place("起诉状.txt", "起诉状原件");
    place("材料.zip", "PK压缩包", "压缩包里的字");
    unsupported = {{"材料.zip", "unsupported_material_format"}};
    // Puts a file on disk and gives it a material entry but no recognised text. Adding it to
    // placed makes the next seal include it, so it has to be called before the seal.
    const auto bare = [&](const std::string& rel) {
        std::filesystem::create_directories((root / rel).parent_path());
        qm::testing::write_file(root / rel, rel);
        const Material m = add_material(rel, rel);
        placed.push_back({m.link_id, rel, rel, "material_observation:" + m.observation_id, m.source_sha256, {}});
    };
    bare("证据/扫描件.pdf");
    bare("照片.jpg");
    auto none = list_unrecognised_case_items(pool(), space, case_id);
    ASSERT_TRUE(none) << none.error();
    EXPECT_TRUE(none->empty());  // no sealed scan yet
    bare("证据/借条.pdf");
    bare("证据外/传真.pdf");
    seal(1);
    // Writes a folder exclusion with a chosen source and state, since those two are what separate
    // a decision from a suggestion.
    const auto exclude_folder = [&](const std::string& folder, const std::string& source, const std::string& state) {
        exec("INSERT INTO material_exclusions (id, data_space_id, material_root_id, target_kind, relative_path, "
             "recursive, source, state, reason_code, created_by_principal_id, created_at, updated_at) VALUES ('" +
             core::new_uuid_v4() + "', '" + space + "', '" + root_id + "', 'folder', '" + folder + "', 1, '" + source +
             "', '" + state + "', 'lawyer_excluded', '" + principal + "', '" + kT + "', '" + kT + "')");
    };
    // Covers 证据/借条.pdf and 证据/扫描件.pdf but not 证据外/传真.pdf, whose folder name merely starts with the
    // same characters.
    exclude_folder("证据", "user", "active");
    exclude_folder("照片.jpg", "ai_suggest", "suggested");  // only suggested: not excluded
    auto listed = list_unrecognised_case_items(pool(), space, case_id);
    ASSERT_TRUE(listed) << listed.error();
    std::vector<std::pair<std::string, bool>> got;
    for (const auto& item : *listed) got.emplace_back(item.relative_path, item.excluded);
    // Four of the six placed files: the recognised text file and the archive are missing. The
    // order is that of the UTF-8 bytes, so 照 (E7) comes before 证 (E8), and the slash in 证据/ before
    // the next character of 证据外.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, bool>>{
                       {"照片.jpg", false}, {"证据/借条.pdf", true}, {"证据/扫描件.pdf", true}, {"证据外/传真.pdf", false}}));
}

TEST_F(ReadableCaseDocsTest, FrozenCatalogMustMatchTheInventoryOneForOne) {
    const Placed a = place("a.txt", "甲原件");
    const Placed b = place("b.txt", "乙原件");
    seal(1);
    const FrozenCatalogEntry ea = entry_of(a), eb = entry_of(b);
    // Generation 1 is the one sealed above; passing another number gives a catalog for a scan that
    // does not exist.
    auto catalog = [&](std::vector<FrozenCatalogEntry> entries, int64_t generation = 1) {
        return std::optional(FrozenMaterialCatalog{root_id, generation, std::move(entries)});
    };
    // The entries are given in reverse and the list still comes out sorted, so the order of the
    // catalog has no influence.
    auto ok = list_readable_case_docs(pool(), space, case_id, catalog({eb, ea}));
    ASSERT_TRUE(ok) << ok.error().text();
    ASSERT_EQ(ok->size(), 2u);
    EXPECT_EQ((*ok)[0].doc_id, a.link_id);
    EXPECT_EQ((*ok)[1].doc_id, b.link_id);
    // An empty catalog is a valid one and means no documents. It must not be confused with no
    // catalog at all, which lists the live materials.
    auto empty = list_readable_case_docs(pool(), space, case_id, catalog({}));
    ASSERT_TRUE(empty) << empty.error().text();
    EXPECT_TRUE(empty->empty());

    FrozenCatalogEntry blank_view = ea;
    // An ordinary blank followed by an ideographic space. Blank is meant in the Unicode sense, so
    // a check for ASCII blanks alone would let this id pass.
    blank_view.source_view_id = " \u3000";
    FrozenCatalogEntry stale = ea;
    // One past the active revision, so the view id exists but not with this number.
    stale.source_view_revision += 1;
    const std::string mismatch = "内部错误:case_material_access_scope_rejected:冻结目录与库存材料不能一一对应";
    const struct {
        const char* name;
        std::optional<FrozenMaterialCatalog> catalog;
        std::string expected;
    } refusals[] = {
        {"an entry given twice", catalog({ea, eb, ea}), mismatch + "(catalog=3, inventory=2)"},
        {"a malformed entry loads nothing", catalog({blank_view, eb}), mismatch + "(catalog=2, inventory=0)"},
        {"a scan that was never sealed", catalog({ea, eb}, 7), mismatch + "(catalog=2, inventory=0)"},
        {"a revision that is no longer active", catalog({stale, eb}),
         "内部错误:case_material_access_scope_rejected:frozen SourceView identity is missing"},
    };
    for (const auto& c : refusals) {
        auto r = list_readable_case_docs(pool(), space, case_id, c.catalog);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.expected) << c.name;
    }
}

}  // namespace
}  // namespace qm::material_access
