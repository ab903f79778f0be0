// The engines' keys: the broker context a key is resolved with, the key of
// one cloud engine through the credential store, and the OCR activation
// bound to exactly that credential.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/base/coded_error.h"
#include "foundation/db/database.h"

namespace qm::credentials {
struct CapabilityActivation;
struct CapabilityActivationError;
struct CredentialMetadata;
class CredentialBroker;
}

namespace qm::ocr {

// What resolving an engine key needs besides the credential store: the
// business database (read-only) and the host's one data space.
struct OcrBrokerContext {
    db::V5Database database;
    std::string data_space_id;
};
using OcrBrokerOpener = std::function<std::expected<OcrBrokerContext, std::string>()>;

// A once-cell with the context: built by the first user (the others wait),
// kept for every later one; a failed build leaves it empty for the next try.
class OcrBrokerCell {
public:
    explicit OcrBrokerCell(OcrBrokerOpener opener = nullptr) : opener_(std::move(opener)) {}
    std::expected<std::shared_ptr<OcrBrokerContext>, std::string> get();
    bool filled() const;

private:
    mutable std::mutex permit_;
    std::shared_ptr<OcrBrokerContext> context_;
    OcrBrokerOpener opener_;
};

// Replaces how contexts are opened from now on (null: the build's data root),
// and empties the process-wide cell. For tests and callers with their own layout.
void set_default_ocr_broker_opener(OcrBrokerOpener opener);
// The cell used where no route supplies one.
std::shared_ptr<OcrBrokerCell> process_ocr_broker_cell();

// One cloud engine's key: its provider key and the broker context cached for the route.
struct OcrCredentialSource {
    std::string provider_key;
    std::shared_ptr<OcrBrokerCell> cache;  // null: the process-wide cell
    std::string run_id;                    // the run a lease is issued for (empty or not a UUID: none)
};

// An engine's key, or why there is none: code kSecretNotUtf8 for a stored
// key that is not valid UTF-8, "secret_unavailable" for any other failure.
using OcrSecretResult = std::expected<std::string, base::CodedError>;
inline constexpr std::string_view kSecretNotUtf8 = "secret_not_utf8";

// The engine's key through the credential store, once its OCR activation is
// bound to exactly that credential; the failure's sentence is
// "credential_missing: …", "credential_not_ready: …", "activation_required: …",
// "credential material 不是有效 UTF-8" or the store's text.
OcrSecretResult resolve_ocr_engine_secret(const OcrCredentialSource& source);
// The usable "ocr" activation of the provider for exactly the credential's
// handle and revision; none otherwise.
std::expected<std::optional<credentials::CapabilityActivation>, credentials::CapabilityActivationError>
ensure_ocr_capability_activation(const db::V5Database& database, const credentials::CredentialBroker& broker,
                                 std::string_view data_space_id, std::string_view provider_key,
                                 const credentials::CredentialMetadata& credential);

struct OcrKeyStamp {
    std::string handle;
    std::uint64_t revision = 0;
    std::optional<std::string> verified_at;
};
// A provider's readiness: its usable, verified credential with the OCR
// activation bound to it (the stamp is the activation's binding), none when
// either is missing, or the cause when the store or the database failed.
std::expected<std::optional<OcrKeyStamp>, std::string> ready_ocr_key_stamp(std::string_view provider_key);

}  // namespace qm::ocr
