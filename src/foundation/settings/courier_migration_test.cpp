/*
 * Checks when the old customer id is copied from the flat settings file into the typed v5
 * document, and what is left on disk when it is not. Most tests prepare the two files, run the
 * loader, then compare its result with the stored document or the file's text. The last test works
 * on a document in memory, without the fixture.
 */
#include "foundation/settings/courier_migration.h"

#include <gtest/gtest.h>

#include "foundation/settings/settings_test_support.h"

namespace qm::settings {
namespace {

using testing::SettingsTest;

// Adds helpers for the two ends of the migration: one writes the old id, the other reads the typed
// document back from disk.
class CourierMigration : public SettingsTest {
protected:
    void write_flat_customer(std::string_view customer) {
        // A failed read is passed in on purpose to get the default settings, so the file differs
        // from them only in the customer id.
        Settings flat = settings_or_default(std::unexpected(std::string("none")));
        flat.kuaidi100_customer = std::string(customer);
        ASSERT_TRUE(write_settings_file(flat, flat_path()).has_value());
    }
    // Reads the document without the courier loader, so it shows what was really saved and cannot
    // trigger a migration itself.
    V5Settings stored() {
        auto doc = load_v5_settings(paths_, base::AppVariant::Stable);
        EXPECT_TRUE(doc.has_value());
        return doc ? *doc : V5Settings{};
    }
};

TEST_F(CourierMigration, TypedIdWinsAndTheOldFileIsNotRead) {
    V5Settings doc = create_v5();
    set_kuaidi100_customer(doc, std::string("TYPED-1"));
    ASSERT_TRUE(update_v5_settings(paths_, base::AppVariant::Stable, doc).has_value());
    write_text(flat_path(), "{ not json");  // would fail if it were read

    auto loaded = load_typed_v5_courier_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_EQ(loaded->settings.migrated->tools.kuaidi100_customer, std::optional<std::string>("TYPED-1"));
}

TEST_F(CourierMigration, OldIdIsCopiedTrimmedWithTheSectionDefaults) {
    const V5Settings before = create_v5();
    ASSERT_FALSE(before.migrated.has_value());
    write_flat_customer("  CUST-9 \t");

    auto loaded = load_typed_v5_courier_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    const V5Settings saved = stored();
    ASSERT_TRUE(saved.migrated.has_value());
    // The whole section is compared with fresh defaults plus the trimmed id, so a change to any
    // compared field would show. The flags below are checked by name as well, because the equality
    // alone would still hold if a default flipped.
    V5MigratedSettings expected;  // the defaults of a fresh section
    expected.tools.kuaidi100_customer = "CUST-9";
    EXPECT_EQ(*saved.migrated, expected);
    EXPECT_TRUE(saved.migrated->ocr.ocr_suspect_text_layer_gate);
    EXPECT_TRUE(saved.migrated->knowledge.ai_kb_maintenance_enabled);
    EXPECT_TRUE(saved.migrated->tools.enterprise_fallback_to_yuandian);
    // The caller must get the same document that was saved, not the one from before the migration.
    EXPECT_EQ(loaded->settings, saved);
    EXPECT_EQ(saved.installation_id, before.installation_id);
}

TEST_F(CourierMigration, NothingToMigrateSavesNothing) {
    create_v5();
    write_flat_customer("   ");
    // The file's text is compared, so even a rewrite that altered only the formatting would be
    // noticed.
    const std::string v5_before = read_text(paths_.v5_dir / "settings.json");
    auto loaded = load_typed_v5_courier_settings();
    ASSERT_TRUE(loaded.has_value()) << loaded.error();
    EXPECT_FALSE(loaded->settings.migrated.has_value());
    EXPECT_EQ(read_text(paths_.v5_dir / "settings.json"), v5_before);
}

TEST_F(CourierMigration, Failures) {
    create_v5();
    write_text(flat_path(), "{ not json");
    const std::string v5_before = read_text(paths_.v5_dir / "settings.json");
    auto loaded = load_typed_v5_courier_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with("读取 legacy 快递100 customer 失败: ")) << loaded.error();
    EXPECT_EQ(read_text(paths_.v5_dir / "settings.json"), v5_before);

    // Replaces the broken flat file, so the load now gets past the read and fails at the save.
    write_flat_customer("CUST-1");
    testing::fail_writes_of(paths_.v5_dir / "settings.json");
    loaded = load_typed_v5_courier_settings();
    ASSERT_FALSE(loaded.has_value());
    EXPECT_TRUE(loaded.error().starts_with("迁移 typed v5 快递设置失败: ")) << loaded.error();
    // Clears the hook so that later writes are not made to fail as well.
    detail::set_before_write_hook({});

    {
        // The inner block releases the lock before the loader tries to take it. The poison mark
        // outlasts the guard, so this case comes last: the loader refuses from here on.
        auto guard = settings_write_lock().lock();
        ASSERT_TRUE(guard.has_value());
        guard->mark_poisoned();
    }
    EXPECT_EQ(load_typed_v5_courier_settings().error(), "settings.json 写入锁已损坏，请重启应用");
}

TEST_F(CourierMigration, NoTypedDocumentIsALoadFailure) {
    write_flat_customer("CUST-1");
    auto loaded = load_typed_v5_courier_settings();
    ASSERT_FALSE(loaded.has_value());
    // The typed document is loaded before the flat file is read, so its failure is reported
    // although an old id is waiting.
    EXPECT_TRUE(loaded.error().starts_with("读取 typed v5 快递设置失败: ")) << loaded.error();
}

TEST(CourierCustomerSetter, TrimsAndUnsets) {
    V5Settings doc;
    set_kuaidi100_customer(doc, std::string(" A "));
    EXPECT_EQ(doc.migrated->tools.kuaidi100_customer, std::optional<std::string>("A"));
    doc.migrated->tools.courier_provider = "juhe";
    // A blank value unsets the id instead of storing an empty string.
    set_kuaidi100_customer(doc, std::string(""));
    EXPECT_EQ(doc.migrated->tools.kuaidi100_customer, std::nullopt);
    EXPECT_EQ(doc.migrated->tools.courier_provider, std::optional<std::string>("juhe"));  // nothing else changes

    // A failed read of the old value matters only when the typed id is missing.
    EXPECT_EQ(migrate_legacy_kuaidi100_customer(doc, std::unexpected(std::string("坏了"))).error(), "坏了");
    set_kuaidi100_customer(doc, std::string("B"));
    // An expected compared with `false` must hold that value, so this also proves that the failed
    // read was not passed on.
    EXPECT_EQ(migrate_legacy_kuaidi100_customer(doc, std::unexpected(std::string("坏了"))), false);
    EXPECT_EQ(migrate_legacy_kuaidi100_customer(doc, OptText("C")), false);
    EXPECT_EQ(doc.migrated->tools.kuaidi100_customer, std::optional<std::string>("B"));
}

}  // namespace
}  // namespace qm::settings
