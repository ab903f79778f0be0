/*
 * Puts the credential handlers into the command table. Each handler first fetches the long-lived
 * objects it needs from managed state, then decodes its arguments by their camelCase names, and
 * hands both to a function of the credentials module. QM_TRY ends a handler at the first lookup or
 * decode that fails, so the module is not called with partial input. The results come back as
 * expected values, which two small helpers turn into JSON answers or failures. The secret takes a
 * path of its own, so that its plain text is wiped after decoding.
 */
#include "foundation/credentials/commands.h"

#include "foundation/credentials/service_commands.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "foundation/core/error.h"
#include "foundation/credentials/credential_commands.h"
#include "foundation/credentials/credential_metadata_json.h"
#include "foundation/credentials/credential_model_json.h"
#include "foundation/credentials/credential_slots_json.h"
#include "foundation/db/database.h"

namespace qm::credentials {

using commands::CommandError;
using commands::CommandAnswer;
using commands::invalid_args_text;
using commands::CommandCall;
using commands::CommandTable;
using core::Json;

namespace {

namespace cr = qm::credentials;

// Takes the outcome by value so that the error can be moved into the answer. The view is read only
// after the error check, since dereferencing a failed outcome is not allowed.
CommandAnswer view_answer(cr::CommandOutcome<cr::CredentialMetadataView> r) {
    if (!r) return CommandAnswer::failure(std::move(r.error()));
    return CommandAnswer(cr::credential_metadata_view_json(*r));
}

// All four key list commands end here, so changes answer in the same shape as a plain listing: an
// array of slot views.
CommandAnswer slots_answer(cr::CommandOutcome<std::vector<cr::CredentialSlotView>> r) {
    if (!r) return CommandAnswer::failure(std::move(r.error()));
    return CommandAnswer(cr::credential_slot_views_json(*r));
}

// The typed secret, taken straight into a wiping buffer. A refusal never
// repeats the value: the decoder's own text would quote it.
std::expected<cr::SecretBytes, CommandError> secret_arg(const CommandCall& call, std::string_view key) {
    // Asks for raw Json instead of std::string, so the type check happens here and the refusal
    // text can be worded without the value.
    auto value = QM_TRY(call.arg<Json>(key));
    if (!value.is_string())
        return std::unexpected(CommandError(invalid_args_text(key, call.command(), "invalid type: expected a string")));
    // A reference to the string inside the Json value, not a copy: the wipe below has to reach
    // this very storage.
    std::string& text = value.get_ref<std::string&>();
    cr::SecretBytes secret(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(text.data()),
                                                         text.size()));
    // Must come after the SecretBytes is built, because that constructor reads the same
    // characters.
    cr::wipe_secret_string(text);
    return secret;
}

}  // namespace

// The handlers capture nothing and look up their state on each call, so the table can be filled
// before the managed objects exist. The tests expect exactly nine commands from this function;
// adding one means changing that number as well.
void register_credential_commands(CommandTable& table) {
    // ------------------------------------------------ credentials
    table.add_async("save_v5_credential", [](CommandCall& call) -> CommandAnswer {
        // State is looked up before the arguments, so a missing broker is reported even when the
        // arguments are wrong too.
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        cr::SaveCredentialArgs args;
        // Handle and expectedRevision are optional: a first save sends neither. A replacement
        // sends both, and a revision that is no longer the stored one is refused. With revision 1
        // stored, a save expecting 1 makes it 2, and a second save expecting 1 fails.
        args.handle = QM_TRY(call.opt_arg<std::string>("handle"));
        args.provider_or_connector_id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        args.kind = QM_TRY(call.arg<cr::CredentialKind>("kind"));
        // If a later argument fails to decode, args goes out of scope and takes its SecretBytes
        // with it.
        args.secret = QM_TRY(secret_arg(call, "secretInput"));
        args.expected_revision = QM_TRY(call.opt_arg<int64_t>("expectedRevision"));
        args.owner_scope = QM_TRY(call.arg<cr::CredentialOwnerScope>("ownerScope"));
        return view_answer(cr::save_v5_credential(*broker, std::move(args)));
    });
    table.add_async("revoke_v5_credential", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string handle = QM_TRY(call.arg<std::string>("handle"));
        // Required here, unlike the optional expectedRevision of a save: revoke and verify act on
        // a credential that already exists.
        const int64_t revision = QM_TRY(call.arg<int64_t>("revision"));
        return view_answer(cr::revoke_v5_credential(*broker, *database, handle, revision));
    });
    table.add_async("verify_v5_credential", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const std::string handle = QM_TRY(call.arg<std::string>("handle"));
        const int64_t revision = QM_TRY(call.arg<int64_t>("revision"));
        return view_answer(cr::verify_v5_credential(*broker, handle, revision));
    });
    table.add_async("list_v5_credential_metadata", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        const auto scope = QM_TRY(call.arg<cr::CredentialOwnerScope>("ownerScope"));
        auto listed = cr::list_v5_credential_metadata(*broker, scope);
        // This result is a list of metadata views, which view_answer does not take, so the same
        // error check is written out here.
        if (!listed) return CommandAnswer::failure(std::move(listed.error()));
        return CommandAnswer(cr::credential_metadata_views_json(*listed));
    });
    table.add_async("resolve_v5_auth_credential", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        // The tracker ties a sign-in session to its credential. A session id it has no baseline
        // for is refused.
        cr::PiProviderAuthTracker* tracker = QM_TRY(call.state<cr::PiProviderAuthTracker>("tracker"));
        const std::string session = QM_TRY(call.arg<std::string>("authSessionId"));
        const std::string provider = QM_TRY(call.arg<std::string>("providerId"));
        return view_answer(cr::resolve_v5_auth_credential(*broker, *tracker, session, provider));
    });

    // ------------------------------------------------ key lists
    table.add_async("list_credential_slots", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        return slots_answer(cr::list_credential_slots(*database, *broker, id));
    });
    table.add_async("remove_credential_slot", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        const std::string handle = QM_TRY(call.arg<std::string>("handle"));
        return slots_answer(cr::remove_credential_slot(*database, *broker, id, handle));
    });
    table.add_async("reorder_credential_slots", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        // The handles have to match the stored list. Against an empty list, an empty array is
        // accepted and answers an empty array, while one unknown handle is refused as a list that
        // has changed.
        const auto handles = QM_TRY(call.arg<std::vector<std::string>>("handles"));
        return slots_answer(cr::reorder_credential_slots(*database, *broker, id, handles));
    });
    table.add_async("relabel_credential_slot", [](CommandCall& call) -> CommandAnswer {
        cr::CredentialBroker* broker = QM_TRY(call.state<cr::CredentialBroker>("broker"));
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        const std::string id = QM_TRY(call.arg<std::string>("providerOrConnectorId"));
        const std::string handle = QM_TRY(call.arg<std::string>("handle"));
        // The label must be present but may be an empty string, which decodes like any other;
        // whether it is acceptable is left to relabel_credential_slot.
        const std::string label = QM_TRY(call.arg<std::string>("label"));
        return slots_answer(cr::relabel_credential_slot(*database, *broker, id, handle, label));
    });
}

// The name differs from the function above by one letter. Calling both on one table would add the
// nine commands twice.
void register_credentials_commands(CommandTable& table) {
    register_credential_commands(table);
    register_credential_service_commands(table);
}

}  // namespace qm::credentials
