// What the engine clients read from the rest of the program: the settings
// and the keys. The program uses the settings file and the credential
// store; tests pass their own.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/settings/settings_record.h"

namespace qm::ocr_engines {

// A key, none (nothing usable stored), or the error text of the lookup.
using KeyLookup = std::expected<std::optional<std::string>, std::string>;

struct EngineKeys {
    // The box's own key ("ocr.local"): none when missing or not ready, or
    // when the stored secret is empty.
    std::function<KeyLookup()> local_box_key;
    // The key of a custom model profile, for use against the hub; a missing
    // key is an error here (read_custom_profile_hub_key).
    std::function<std::expected<std::string, std::string>(std::string_view profile_id)> profile_key;
    // The cloud speech-to-text key ("asr.cloud"): none when nothing usable
    // is stored; other failures are errors.
    std::function<KeyLookup()> cloud_asr_key;
};

struct EngineContext {
    std::function<std::expected<settings::Settings, std::string>()> load_settings;
    EngineKeys keys;
};

// The settings file and the credential store of the data root.
EngineContext default_engine_context();
// The keys of the credential store of the data root.
EngineKeys credential_store_engine_keys();

}  // namespace qm::ocr_engines
