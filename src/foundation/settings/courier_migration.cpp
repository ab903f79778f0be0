#include "foundation/settings/courier_migration.h"

#include "foundation/core/error.h"
#include "foundation/settings/settings_record.h"
#include "foundation/settings/settings_store.h"

namespace qm::settings {

namespace {

// Once set (the setter never stores a blank id) the typed id wins and the
// old file is not looked at again.
bool has_typed_customer(const V5Settings& document) {
    return document.migrated && document.migrated->tools.kuaidi100_customer.has_value();
}

}  // namespace

OptText typed_kuaidi100_customer(const V5Settings& document) {
    if (!document.migrated) return std::nullopt;
    return non_empty_clone(document.migrated->tools.kuaidi100_customer);
}

std::expected<bool, std::string> migrate_legacy_kuaidi100_customer(V5Settings& document,
                                                                   const LegacyCustomerRead& legacy) {
    if (has_typed_customer(document)) return false;
    if (!legacy) return std::unexpected(legacy.error());
    if (!non_empty_clone(*legacy)) return false;
    set_kuaidi100_customer(document, *legacy);
    return true;
}

std::expected<TypedV5Settings, std::string> load_typed_v5_courier_settings() {
    // One step under the lock: two readers that both need the migration
    // migrate once, the second finding the id already in place.
    auto guard = QM_TRY(lock_settings_write());
    TypedV5Settings typed = QM_TRY(load_typed_v5_settings_with_variant());
    if (has_typed_customer(typed.settings)) return typed;

    auto flat = read_settings_file();
    if (!flat) return std::unexpected("读取 legacy 快递100 customer 失败: " + flat.error());
    V5Settings copy = typed.settings;
    const bool changed = QM_TRY(migrate_legacy_kuaidi100_customer(copy, flat->kuaidi100_customer));
    if (changed) {
        if (auto saved = update_v5_settings(typed.paths, typed.variant, copy); !saved) {
            return std::unexpected("迁移 typed v5 快递设置失败: " + saved.error().text());
        }
    }
    typed.settings = std::move(copy);
    return typed;
}

}  // namespace qm::settings
