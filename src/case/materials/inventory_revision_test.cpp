/*
 * Exercises sealing and loading checks in memory, with no database. The helpers build one item and
 * one revision input that pass validation as they stand, and most tests then spoil a single field,
 * so the expected error text or state belongs to that field. Derived values are compared either
 * with a digest worked out here or between two revisions that differ in one input. The rebuild
 * test first seals a revision and reuses its id and manifest as the stored row.
 */
#include "case/materials/inventory_revision.h"

#include <gtest/gtest.h>

#include "foundation/core/hash.h"

namespace qm::materials {
namespace {

// An item that passes every seal check. The display path gets a prefix the native path lacks, so a
// test that took one for the other would show it.
ObservedInventoryItem item(std::string bytes, NativePathCodec codec = NativePathCodec::unix_bytes) {
    ObservedInventoryItem i;
    i.native_path = NativeRelativePath{bytes, "显示/" + bytes, "name", codec};
    i.byte_size = 3;
    i.source_sha256 = std::string(64, 'a');
    i.file_identity = "linux:1:2";
    i.source_ref = "source:x";
    return i;
}

// Generation, completeness and baseline keep their defaults: 1, complete and none. Items may be
// empty, since a revision without items is valid too.
InventoryRevisionInput input(std::vector<ObservedInventoryItem> items) {
    InventoryRevisionInput in;
    in.revision_id = "rev";
    in.data_space_id = "ds";
    in.case_file_id = "case";
    in.material_root_id = "root";
    in.items = std::move(items);
    return in;
}

// Turns the result into one comparable string: "ok" when it would seal, otherwise the full error
// text with the Chinese prefix of its kind.
std::string invalid(InventoryRevisionInput in) {
    auto r = validate_inventory_revision(in);
    return r ? std::string("ok") : r.error().text();
}

TEST(InventoryRevision, AnObservationWhoseGapsAreNamedFoldersIsSealedComplete) {
    // A missing item is listed but was not read, so it does not count as something observed. A
    // list holding just this one gives failed where a readable item beside it gives partial.
    ObservedInventoryItem gone = item("b");
    gone.access_state = AccessState::missing;
    struct Case {
        bool partial, unnamed_gaps;
        std::vector<ObservedInventoryItem> items;
        InventoryCompleteness expected;
    };
    const Case cases[] = {
        {false, false, {item("a")}, InventoryCompleteness::complete},
        {false, false, {}, InventoryCompleteness::complete},
        // Only folders the warnings name were left out.
        {true, false, {item("a")}, InventoryCompleteness::complete},
        {true, false, {}, InventoryCompleteness::complete},
        // The root, or folders past the list's limit.
        {true, true, {item("a"), gone}, InventoryCompleteness::partial},
        {true, true, {gone}, InventoryCompleteness::failed},
        {true, true, {}, InventoryCompleteness::failed},
    };
    for (const auto& c : cases) {
        MaterialRootObservation o;
        o.partial = c.partial;
        o.unnamed_gaps = c.unnamed_gaps;
        o.items = c.items;
        // The two flags and the item count are printed on failure to tell which row of the table
        // broke.
        EXPECT_EQ(observed_completeness(o), c.expected) << c.partial << c.unnamed_gaps << c.items.size();
    }
}

TEST(InventoryRevision, ValidationRefusals) {
    auto blank_id = input({});
    // Three spaces count as no id, just as an empty string would.
    blank_id.revision_id = "   ";
    EXPECT_EQ(invalid(blank_id), "材料库存输入无效: revision ids and generations must be valid");
    auto legacy = input({});
    // Sealing refuses this completeness, but loading accepts it: RebuildChecks below reads a
    // stored row in that very state.
    legacy.completeness = InventoryCompleteness::legacy_bootstrap;
    EXPECT_EQ(invalid(legacy), "材料库存输入无效: legacy bootstrap revisions are migration-owned");

    auto processable_with_reason = item("a.pdf");
    // An empty string is still a reason that is set. The field has to be absent for a processable
    // item, not merely blank.
    processable_with_reason.reason_code = "";
    EXPECT_EQ(invalid(input({processable_with_reason})),
              "材料库存输入无效: processable inventory item cannot have a reason code");
    auto excluded_blank = item("a.pdf");
    excluded_blank.handling_state = HandlingState::rule_excluded;
    // The opposite case: here a reason must be present and hold more than spaces.
    excluded_blank.reason_code = "  ";
    EXPECT_EQ(invalid(input({excluded_blank})), "材料库存输入无效: non-processable inventory item requires a reason code");
    auto bad_sha = item("a.pdf");
    bad_sha.source_sha256 = "abc";
    EXPECT_EQ(invalid(input({bad_sha})), "材料库存输入无效: inventory source_sha256 must contain 64 hexadecimal characters");
    EXPECT_EQ(invalid(input({item("a.pdf"), item("a.pdf")})),
              "材料库存输入无效: one inventory revision cannot contain duplicate native paths");
    // Duplicates are judged by codec and bytes together, so the same bytes under two codecs are
    // two paths.
    EXPECT_EQ(invalid(input({item("a.pdf"), item("a.pdf", NativePathCodec::legacy_utf8)})), "ok");
}

TEST(InventoryRevision, ManifestAndIds) {
    // With no items the manifest is the digest of zero bytes, not an empty string. An empty
    // inventory therefore still has a manifest that can be stored and compared.
    EXPECT_EQ(validate_inventory_revision(input({}))->manifest, core::sha256_hex(""));
    auto upper = item("a.pdf");
    // Upper-case hex passes validation and enters the manifest as written, so the same digest in
    // another letter case gives another manifest.
    upper.source_sha256 = std::string(64, 'A');
    EXPECT_NE(validate_inventory_revision(input({item("a.pdf")}))->manifest,
              validate_inventory_revision(input({upper}))->manifest);
    // The manifest is the digest of codec, path, states and the marked digest.
    EXPECT_EQ(validate_inventory_revision(input({item("a.pdf")}))->manifest,
              core::sha256_hex("unix_bytesa.pdfaccessibleprocessable\x01" + std::string(64, 'a')));

    auto a = input({item("a.pdf")});
    auto b = a;
    // Changing the revision id alone separates what depends on it: item ids change, while
    // inventory refs and revision equality do not. Sealing relies on this when the same facts come
    // again under a new id.
    b.revision_id = "rev-2";
    const auto ra = *validate_inventory_revision(a);
    const auto rb = *validate_inventory_revision(b);
    EXPECT_NE(ra.items[0].id, rb.items[0].id);
    EXPECT_EQ(ra.items[0].inventory_ref, rb.items[0].inventory_ref);
    EXPECT_EQ(ra.items[0].inventory_ref.size(), 78u);
    EXPECT_TRUE(inventory_revisions_equal(ra, rb));
}

TEST(InventoryRevision, FileIdentityReasons) {
    // Source ref, file identity, digest and size are all filled in, so a refusal can come from the
    // path alone.
    auto check = [](std::string bytes, NativePathCodec codec, std::string display) {
        InventoryItem i;
        i.native_path_codec = std::string(native_path_codec_text(codec));
        i.native_relative_path = std::move(bytes);
        i.display_relative_path = std::move(display);
        i.source_ref = "source:x";
        i.file_identity = "linux:1:2";
        i.source_sha256 = std::string(64, 'a');
        i.byte_size = 1;
        auto r = validate_material_file_identity(i);
        return r ? std::string("ok") : std::string(material_file_identity_error_name(r.error()));
    };
    struct Case {
        std::string bytes;
        NativePathCodec codec;
        std::string display;
        const char* want;
    };
    // U+FFFD in UTF-8, the replacement character a display path shows where the native byte \xff
    // is no valid text.
    const std::string lossy = "\xef\xbf\xbd.pdf";
    // Strings with NUL bytes carry an explicit length, or they would end at the first NUL. In the
    // UTF-16 rows each character takes two bytes: "a\0b\0" is "ab", and the three bytes of "abc"
    // cannot be whole units. Their display path is just "x", which shows that the verdict comes
    // from the native bytes.
    const Case cases[] = {
        {"a/b.pdf", NativePathCodec::unix_bytes, "a/b.pdf", "ok"},
        // On Linux "\\", a letter before ":" and dots inside a name are name characters,
        // and a name need not be UTF-8.
        {"a\\b.pdf", NativePathCodec::unix_bytes, "a\\b.pdf", "ok"},
        {"C:合同.pdf", NativePathCodec::unix_bytes, "C:合同.pdf", "ok"},
        {"C:", NativePathCodec::unix_bytes, "C:", "ok"},
        {"合同..pdf", NativePathCodec::unix_bytes, "合同..pdf", "ok"},
        {"..a/b", NativePathCodec::unix_bytes, "..a/b", "ok"},
        {"\xff.pdf", NativePathCodec::unix_bytes, lossy, "ok"},
        {" a.pdf", NativePathCodec::unix_bytes, " a.pdf", "ok"},
        // Refused: empty (or spaces only), absolute, NUL, empty, "." or ".." segments.
        {"   ", NativePathCodec::unix_bytes, "   ", "blank_name"},
        {"a/  ", NativePathCodec::unix_bytes, "a/  ", "blank_name"},
        {"/a.pdf", NativePathCodec::unix_bytes, "/a.pdf", "leading_slash"},
        {std::string("a\0b", 3), NativePathCodec::unix_bytes, std::string("a\0b", 3), "nul_byte"},
        {"a/../b", NativePathCodec::unix_bytes, "a/../b", "dot_dot_segment"},
        {"..", NativePathCodec::unix_bytes, "..", "dot_dot_segment"},
        {"a/./b", NativePathCodec::unix_bytes, "a/./b", "empty_or_dot_segment"},
        {"a//b", NativePathCodec::unix_bytes, "a//b", "empty_or_dot_segment"},
        {"a/", NativePathCodec::unix_bytes, "a/", "empty_or_dot_segment"},
        // Paths of the Windows generation keep that generation's rules.
        {std::string("a\0b\0", 4), NativePathCodec::windows_utf16le, "x", "ok"},
        {"abc", NativePathCodec::windows_utf16le, "x", "non_utf8"},
        {std::string("a\0/\0/\0b\0", 8), NativePathCodec::windows_utf16le, "x", "empty_or_dot_segment"},
        {std::string("C\0:\0/\0b\0", 8), NativePathCodec::windows_utf16le, "x", "drive_prefix"},
        {"C:/a", NativePathCodec::legacy_utf8, "C:/a", "drive_prefix"},
        {"a\\b", NativePathCodec::legacy_utf8, "a\\b", "backslash"},
        {"\xff.pdf", NativePathCodec::legacy_utf8, lossy, "non_utf8"},
        {"C", NativePathCodec::legacy_utf8, "C", "ok"},
    };
    for (const Case& c : cases) EXPECT_EQ(check(c.bytes, c.codec, c.display), c.want) << c.display;

    // The same "." segment that fails the identity check above does not stop sealing; it sets a
    // flag on the item.
    auto incomplete = item("a/./b.pdf");
    const auto r = validate_inventory_revision(input({incomplete}));
    ASSERT_TRUE(r);  // still sealed, marked identity-incomplete
    EXPECT_TRUE(r->items[0].identity_incomplete);
}

TEST(InventoryRevision, RebuildChecks) {
    const auto sealed = *validate_inventory_revision(input({item("a.pdf")}));
    // Id and manifest come from the sealed revision because both are derived values, and the row
    // repeats the facts they were derived from. The counts say one observed and one processable
    // item, matching the single row.
    InventoryScanRow scan{"rev", "ds", "case", "root", 1, std::nullopt, "complete", 1, 1, 0, 0, 0, "[\"w\"]", sealed.manifest};
    InventoryItemRow row{sealed.items[0].id, "source:x", "unix_bytes", "a.pdf", "显示/a.pdf", "name", "linux:1:2",
                         std::string(64, 'a'), 3, std::nullopt, "accessible", "processable", std::nullopt, "t"};
    auto ok = rebuild_inventory_revision(scan, {row});
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->warning_codes, std::vector<std::string>{"w"});
    auto no_manifest = scan;
    no_manifest.manifest_sha256.reset();
    EXPECT_EQ(rebuild_inventory_revision(no_manifest, {row}).error().text(),
              "材料库存数据损坏: sealed inventory revision rev is missing its manifest");
    // A bootstrap revision may lack a manifest; the complete one just above may not.
    no_manifest.state = "legacy_bootstrap";
    EXPECT_TRUE(rebuild_inventory_revision(no_manifest, {row}));
    auto queued = scan;
    // A queued scan is a placeholder, and its state names no completeness, so it cannot be loaded
    // as a revision.
    queued.state = "queued";
    EXPECT_EQ(rebuild_inventory_revision(queued, {row}).error().text(),
              "材料库存数据损坏: unknown inventory scan completeness: queued");
    auto counts = scan;
    // The stored count says 2 while the one row gives 1. Counts are worked out again from the rows
    // and must agree.
    counts.processable_count = 2;
    EXPECT_EQ(rebuild_inventory_revision(counts, {row}).error().text(),
              "材料库存数据损坏: inventory derived count mismatch for revision rev");
}

}  // namespace
}  // namespace qm::materials
