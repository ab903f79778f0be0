/*
 * Runs sealing, loading and the prelink projection against the shared business database and checks
 * the results, the rows and the error texts. A test builds an input with the fixture, seals it in
 * a committed transaction, then reads it back over a connection or hands the sealed revision to
 * the projection in a transaction it opens itself. Generations matter throughout: one root cannot
 * hold two different revisions under one generation, so tests that seal several revisions raise
 * the number unless they want a replay or a conflict. Messages are compared by text, so rewording
 * one breaks its test.
 */
#include "case/materials/inventory_scan.h"
#include "case/materials/prelink_observation.h"

#include <gtest/gtest.h>

#include <algorithm>

#include "fs_test_support.h"
#include "case/materials/inventory_test_support.h"
#include "case/materials/root_observation.h"

namespace qm::materials {
namespace {

using testing::InventoryScanFixture;

TEST_F(InventoryScanFixture, SealIsIdempotentAndLoadsBackWithItsChecks) {
    auto first = seal(input("rev-1"));
    ASSERT_TRUE(first) << first.error().text();
    // The fixture passes "b", "a", "b"; sealing returns the warnings sorted and without the
    // duplicate.
    EXPECT_EQ(first->warning_codes, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(first->processable_count, 2);
    EXPECT_EQ(first->excluded_count, 1);
    EXPECT_TRUE(std::is_sorted(first->items.begin(), first->items.end(),
                               [](const auto& a, const auto& b) { return a.inventory_ref < b.inventory_ref; }));

    // The same facts again, also with other display names or another id.
    auto again_in = input("rev-other");
    // The display name changes here and the id differs too, yet the seal below returns rev-1 with
    // the same manifest, so neither counts as a changed fact.
    again_in.items[0].native_path.display_file_name = "其他名字.pdf";
    auto again = seal(again_in);
    ASSERT_TRUE(again) << again.error().text();
    EXPECT_EQ(again->revision_id, "rev-1");
    EXPECT_EQ(again->manifest, first->manifest);
    // Still the three items of the first seal: the repeat added no rows under rev-1.
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE scan_id = 'rev-1'"), 3);

    // Other facts under the same generation, or the same id elsewhere.
    auto changed = input("rev-2");
    // Dropping an item changes the facts while root and generation stay the same, which a new id
    // does not excuse.
    changed.items.pop_back();
    auto conflict = seal(changed);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(),
              "材料库存版本冲突: material root " + root + " generation 1 already has a different sealed revision");
    // Generation 2 is still free for this root, so the conflict can come from the id rev-1 alone.
    auto reused = input("rev-1", 2);
    reused.items.pop_back();
    conflict = seal(reused);
    ASSERT_FALSE(conflict);
    EXPECT_EQ(conflict.error().text(), "材料库存版本冲突: inventory revision id rev-1 already exists with different facts");

    auto conn = database().acquire();
    auto latest = load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
    ASSERT_TRUE(latest && *latest) << (latest ? "none" : latest.error().text());
    EXPECT_TRUE(inventory_revisions_equal((*latest)->revision, *first));
    EXPECT_FALSE((*latest)->has_identity_incomplete);

    // A tampered item no longer matches the sealed manifest.
    conn.value().release();
    // The replacement has the length of a real SHA-256 in hex, and the conditions pick the one
    // spreadsheet row. The load therefore fails on the manifest comparison, which covers the
    // content hashes of the items.
    exec("UPDATE material_inventory_items SET source_sha256 = '" + std::string(64, 'f') +
         "' WHERE scan_id = 'rev-1' AND source_sha256 IS NOT NULL AND display_file_name = '流水.xlsx'");
    auto conn2 = database().acquire();
    auto broken = load_inventory_scan_by_id(conn2.value().get(), space, "rev-1");
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error().text(), "材料库存数据损坏: inventory manifest mismatch for revision rev-1");
}

TEST_F(InventoryScanFixture, TextFieldsKeepEveryCharacterAndTextThatIsNotUtf8IsRefused) {
    struct Case {
        std::string reason, identity;
        bool stored;
    };
    // The first three cases hold characters that are easily lost in escaping: quotes, backslashes,
    // control characters and U+2028. The last two are not UTF-8: the byte 0xff never occurs in it,
    // and 0xc3 needs a continuation byte where "(" stands. One spoils the reason and the other the
    // identity, so both fields are checked.
    const std::vector<Case> cases = {
        {"quote\"and\\backslash", "linux:\"1\":\\", true},
        {"line\nbreak\ttab\rreturn", "linux:\x01\x1f:2", true},
        {"规则排除：\"临时\"", "linux:标识/\u2028", true},
        {"bad\xff", "linux:1:1", false},
        {"fine", "linux:\xc3(", false},
    };
    for (size_t k = 0; k < cases.size(); ++k) {
        const auto& c = cases[k];
        // A generation of its own for each case, 20 to 24, keeps the cases from conflicting with
        // one another under the same root.
        auto in = input("rev-text-" + std::to_string(k), 20 + static_cast<int64_t>(k));
        in.items[0].file_identity = c.identity;
        // Item 2 is the excluded one, which already carries a reason code; item 0 is processable
        // and carries an identity.
        in.items[2].reason_code = c.reason;
        auto sealed = seal(in);
        ASSERT_EQ(sealed.has_value(), c.stored) << k;
        if (!c.stored) {
            EXPECT_EQ(sealed.error().kind, InventoryError::Kind::Json) << k;
            // The fixture commits even after a refused seal, so a count of zero shows that the
            // refusal itself left no scan row behind.
            EXPECT_EQ(count("SELECT count(*) FROM material_inventory_scans WHERE id = 'rev-text-" + std::to_string(k) + "'"), 0);
            continue;
        }
        auto conn = database().acquire();
        auto loaded = load_inventory_scan_by_id(conn.value().get(), space, sealed->revision_id);
        ASSERT_TRUE(loaded && *loaded) << k;
        EXPECT_TRUE(inventory_revisions_equal(**loaded, *sealed)) << k;
        // Sealed items are ordered by inventory_ref and not as they were passed in, so the values
        // are looked up among all items instead of by index.
        std::vector<std::optional<std::string>> reasons, identities;
        for (const auto& i : (*loaded)->items) {
            reasons.push_back(i.reason_code);
            identities.push_back(i.file_identity);
        }
        EXPECT_NE(std::find(reasons.begin(), reasons.end(), c.reason), reasons.end()) << k;
        EXPECT_NE(std::find(identities.begin(), identities.end(), c.identity), identities.end()) << k;
    }
}

TEST_F(InventoryScanFixture, QueuedPlaceholderIsSealedInPlace) {
    // A row in state 'queued' already holds generation 1 of this root, with a key built from the
    // space, the root and that generation.
    exec("INSERT INTO material_inventory_scans (id, data_space_id, case_file_id, material_root_id, scan_generation, "
         "state, idempotency_key, created_at, updated_at) VALUES ('queued-1', '" + space + "', '" + case_id + "', '" +
         root + "', 1, 'queued', 'inventory-seal:" + space + ":" + root + ":1', 'x', 'x')");
    // The generation is right but the id is not that of the queued row, so the seal must neither
    // take over the placeholder nor add a second scan beside it.
    auto wrong = seal(input("rev-x"));
    ASSERT_FALSE(wrong);
    EXPECT_EQ(wrong.error().text(), "材料库存版本冲突: queued inventory scan identity does not match the sealed revision");
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE scan_id IN ('rev-x', 'queued-1')"), 0);

    // With the matching id the waiting row itself becomes the sealed scan, and the complete loader
    // finds it under queued-1.
    auto sealed = seal(input("queued-1"));
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(count("SELECT revision FROM material_inventory_scans WHERE id = 'queued-1'"), 1);
    // The insert above left started_at unset, and sealing does not invent a start time for it.
    EXPECT_EQ(count("SELECT started_at IS NULL FROM material_inventory_scans WHERE id = 'queued-1'"), 1);
    auto conn = database().acquire();
    auto complete = load_latest_complete_inventory_scan(conn.value().get(), space, case_id);
    ASSERT_TRUE(complete && *complete);
    EXPECT_EQ((*complete)->revision.revision_id, "queued-1");
}

TEST_F(InventoryScanFixture, LatestCompleteSkipsPartialRevisions) {
    auto in1 = input("rev-c1");
    ASSERT_TRUE(seal(in1));
    // The newer revision is partial and the older one complete, so the two loaders must part: the
    // sealed one returns generation 2, the complete one goes back to generation 1.
    auto in2 = input("rev-p2", 2);
    in2.completeness = InventoryCompleteness::partial;
    in2.items.clear();
    auto partial = seal(in2);
    ASSERT_TRUE(partial);
    EXPECT_EQ(partial->manifest, core::sha256_hex(""));
    auto conn = database().acquire();
    auto sealed = load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
    auto complete = load_latest_complete_inventory_scan(conn.value().get(), space, case_id);
    ASSERT_TRUE(sealed && *sealed && complete && *complete);
    EXPECT_EQ((*sealed)->revision.revision_id, "rev-p2");
    EXPECT_EQ((*complete)->revision.revision_id, "rev-c1");
}

// The summary of the newest sealed scan tells what the full load tells of
// it (state, counts, warnings, manifest, generation), without the items.
TEST_F(InventoryScanFixture, SealedSummaryMatchesTheFullLoadOfTheNewestScan) {
    auto in1 = input("summary-c1");
    auto in2 = input("summary-p2", 2);
    in2.completeness = InventoryCompleteness::partial;
    // Keeping one item makes the counts differ from the first revision (one processable and none
    // excluded, against two and one), so a summary read from the wrong scan row would show.
    in2.items.resize(1);
    in2.warning_codes = {"unreadable_directory:证据", "source_read_failed"};
    // Each revision is read right after its own seal, while it is still the newest. Sealing both
    // first would leave summary-c1 unchecked.
    for (auto* in : {&in1, &in2}) {
        SCOPED_TRACE(in->revision_id);
        ASSERT_TRUE(seal(*in));
        auto conn = database().acquire();
        auto full = load_latest_sealed_inventory_scan(conn.value().get(), space, case_id);
        auto summary = load_latest_sealed_inventory_scan_summary(conn.value().get(), space, case_id);
        ASSERT_TRUE(full && *full && summary && *summary);
        const InventoryRevision& f = (*full)->revision;
        const InventoryRevision& m = **summary;
        EXPECT_EQ(m.revision_id, in->revision_id);
        // The missing items are the intended difference from the full load; the fields compared
        // below must agree.
        EXPECT_TRUE(m.items.empty());
        EXPECT_EQ(std::tie(m.revision_id, m.data_space_id, m.case_file_id, m.material_root_id, m.scan_generation,
                           m.baseline_generation, m.manifest, m.warning_codes),
                  std::tie(f.revision_id, f.data_space_id, f.case_file_id, f.material_root_id, f.scan_generation,
                           f.baseline_generation, f.manifest, f.warning_codes));
        EXPECT_EQ(std::tie(m.observed_count, m.processable_count, m.excluded_count, m.unsupported_count,
                           m.failed_count),
                  std::tie(f.observed_count, f.processable_count, f.excluded_count, f.unsupported_count,
                           f.failed_count));
        EXPECT_EQ(m.completeness, f.completeness);
    }
    auto conn = database().acquire();
    // A case without scans is a successful result holding no value, not an error.
    auto none = load_latest_sealed_inventory_scan_summary(conn.value().get(), space, "no-such-case");
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

TEST_F(InventoryScanFixture, PrelinkProjectionOfACompleteRevision) {
    auto in = input("rev-p");
    auto audio = item("录音.m4a", "audio");
    // The item was built as processable and is switched afterwards, so it keeps a hash, an
    // identity and a source_ref despite being unsupported. The projection takes it all the same.
    audio.handling_state = HandlingState::unsupported;
    audio.reason_code = "audio_transcription_pending";
    audio.source_sha256 = core::sha256_hex("audio");
    audio.file_identity = "linux:1:99";
    audio.source_ref = "source:audio";
    // Built as unsupported from the start, the archive has no hash, identity or source_ref, unlike
    // the audio file.
    auto zip = item("a.zip", "zip", HandlingState::unsupported, "unsupported_material_format");
    auto odd = item("odd", "odd");
    odd.native_path.codec = NativePathCodec::windows_utf16le;
    odd.native_path.native_bytes = "abc";  // an odd byte count cannot be decoded
    in.items.push_back(audio);
    in.items.push_back(zip);
    in.items.push_back(odd);
    auto sealed = seal(in);
    ASSERT_TRUE(sealed) << sealed.error().text();

    // The second pass projects the same revision over the rows of the first. It must report the
    // same numbers and leave three rows, not six.
    for (int pass = 0; pass < 2; ++pass) {
        auto txn = db::begin_immediate_transaction(database());
        auto out = record_prelink_material_observation(txn->conn(), *sealed);
        ASSERT_TRUE(out) << out.error().text();
        ASSERT_TRUE(txn->commit());
        EXPECT_EQ(out->projected_count, 3u);  // two processable files and the audio file
        // Of six items three are projected and one is reported as skipped; the excluded file and
        // the archive appear in neither number.
        ASSERT_EQ(out->skipped_refs.size(), 1u);
        EXPECT_EQ(count("SELECT count(*) FROM prelink_material_observations WHERE material_root_id = '" + root + "'"), 3);
    }
    EXPECT_EQ(count("SELECT count(*) FROM prelink_material_observations WHERE material_root_id = '" + root +
                    "' AND relative_path = '录音.m4a'"), 1);
}

// On Linux "\\", a letter before ":" and dots inside a name are ordinary
// name characters, and a name need not be UTF-8: such files are walked,
// sealed and projected like any other, under their exact bytes.
TEST_F(InventoryScanFixture, NamesThatAreOrdinaryOnLinuxReachTheInventoryAndTheProjection) {
    qm::testing::TempDir dir;
    // The last two names begin with the bytes of the UTF-16 byte order marks, which makes them
    // invalid as UTF-8 and tempting to decode as something else.
    const std::vector<std::string> names = {"a\\b.pdf", "C:合同.pdf", "合同..pdf", "\xff\xfe证据.pdf", "\xfe\xff证据.pdf"};
    for (const auto& n : names) qm::testing::write_file(dir.path() / n, "content of " + n);

    const auto observed = observe_material_root({root, dir.path(), 0}, {}, {});
    ASSERT_EQ(observed.items.size(), names.size());
    InventoryRevisionInput in;
    in.revision_id = "rev-names";
    in.data_space_id = space;
    in.case_file_id = case_id;
    in.material_root_id = root;
    // Generation and items are taken over from the walk unchanged, so the seal is tested on what
    // the observation really yields and not on items made by hand.
    in.scan_generation = observed.scan_generation;
    in.items = observed.items;
    auto sealed = seal(in);
    ASSERT_TRUE(sealed) << sealed.error().text();
    EXPECT_EQ(sealed->processable_count, static_cast<int64_t>(names.size()));
    for (const auto& i : sealed->items) EXPECT_FALSE(i.identity_incomplete) << i.display_relative_path;
    EXPECT_EQ(count("SELECT count(*) FROM material_inventory_items WHERE scan_id = 'rev-names'"),
              static_cast<int64_t>(names.size()));

    auto txn = db::begin_immediate_transaction(database());
    ASSERT_TRUE(txn);
    auto out = record_prelink_material_observation(txn->conn(), *sealed);
    ASSERT_TRUE(out) << out.error().text();
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(out->projected_count, names.size());
    EXPECT_TRUE(out->skipped_refs.empty());

    // Each row names its file exactly: the stored path opens it again.
    auto conn = database().acquire();
    ASSERT_TRUE(conn);
    auto st = (*conn)->prepare("SELECT relative_path, file_name FROM prelink_material_observations "
                               "WHERE material_root_id = ?1 ORDER BY relative_path");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->bind_text(1, root));
    std::vector<std::string> stored;
    // A failed step ends the loop just like the last row does; the comparison with the full list
    // below would then reveal the missing names.
    while (st->step().value_or(false)) {
        stored.push_back(st->column_text(0));
        // The files lie directly in the root, so the relative path and the file name are the same
        // bytes.
        EXPECT_EQ(st->column_text(1), stored.back());
        EXPECT_TRUE(std::filesystem::is_regular_file(dir.path() / stored.back())) << stored.back();
    }
    auto want = names;
    // Strings compare by unsigned bytes, which gives "C:" (0x43), "a" (0x61), the Chinese name
    // (0xe5), then 0xfe and 0xff. The query must return the rows in this order too.
    std::sort(want.begin(), want.end());
    EXPECT_EQ(stored, want);
}

TEST_F(InventoryScanFixture, PrelinkProjectionRefusals) {
    auto partial_in = input("rev-partial");
    partial_in.completeness = InventoryCompleteness::partial;
    auto partial = seal(partial_in);
    ASSERT_TRUE(partial);
    {
        // The block ends this transaction before seal() below begins another one on the same
        // database.
        auto txn = db::begin_immediate_transaction(database());
        auto out = record_prelink_material_observation(txn->conn(), *partial);
        ASSERT_FALSE(out);
        EXPECT_EQ(out.error().text(), "只有完整封存的材料库存才能投影到兼容观察表");
    }
    // Two items sharing one source_ref: the second meets the first's row.
    auto shared = input("rev-shared", 2);
    // Items 0 and 1 have different paths and so would get different references; copying one makes
    // them claim the same projected row.
    shared.items[1].source_ref = shared.items[0].source_ref;
    auto sealed = seal(shared);
    ASSERT_TRUE(sealed);
    auto txn = db::begin_immediate_transaction(database());
    auto out = record_prelink_material_observation(txn->conn(), *sealed);
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().text().starts_with("材料库存版本冲突: legacy projection conflicts with generation 2 item inventory-ref:"))
        << out.error().text();
    // Committing after the refusal is deliberate: the count of zero shows that the row of the
    // first item was taken back too, not merely left to a rollback by the caller.
    ASSERT_TRUE(txn->commit());
    EXPECT_EQ(count("SELECT count(*) FROM prelink_material_observations WHERE material_root_id = '" + root + "'"), 0);
}

}  // namespace
}  // namespace qm::materials
