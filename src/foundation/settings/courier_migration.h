// The Kuaidi100 customer id moves from the flat settings file into the
// typed v5 document: the loader that every courier reader uses copies an
// old id over the first time it is needed, under the settings lock.
// The id's home is `kuaidi100_customer` in the `tools` section of
// `migrated`; `set_kuaidi100_customer` (v5_settings.h) writes it.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "foundation/settings/v5_settings.h"

namespace qm::settings {

// The outcome of reading the old `kuaidi100_customer`: a value, none, or
// the failure text.
using LegacyCustomerRead = std::expected<OptText, std::string>;

// The typed customer id, trimmed; absent when unset or blank.
OptText typed_kuaidi100_customer(const V5Settings& document);

// True when it copied the old id into `document`; the read's failure text
// is passed on only when the typed id is missing.
std::expected<bool, std::string> migrate_legacy_kuaidi100_customer(V5Settings& document,
                                                                   const LegacyCustomerRead& legacy);

// The layout, variant and typed document, with the customer id migrated
// and saved when that was needed. Holds the settings lock throughout.
// Failures: "settings.json 写入锁已损坏，请重启应用", "读取 typed v5 快递设置失败: …",
// "读取 legacy 快递100 customer 失败: …", "迁移 typed v5 快递设置失败: …".
std::expected<TypedV5Settings, std::string> load_typed_v5_courier_settings();

}  // namespace qm::settings
