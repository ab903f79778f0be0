// Opening a local project's team Base to colleagues: a checked list of up to
// ten people is previewed, then each person is journaled in
// bankruptcy_member_invites before the grant is sent, so a lost answer, a
// crash or an unsaved receipt leaves an open row ("pending" or "unknown")
// that blocks that person until the lawyer settles it against the Base's
// member list. Nothing is ever sent twice on its own.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "projects/bankruptcy/team_bases/team_members.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy {

struct InviteRecipient {
    std::optional<std::string> open_id;
    std::optional<std::string> email;
    std::string confirmed_name;
    bool operator==(const InviteRecipient&) const = default;
};

// {"openId","email","confirmedName"} in this order, null for what is absent.
core::Json invite_recipient_json(const InviteRecipient& recipient);
// The stored form read back: the three keys, nothing else.
std::expected<InviteRecipient, std::string> parse_invite_recipient(const core::Json& value);
// "email:" and the address with A-Z lower-cased, else "id:" and the open id.
std::expected<std::string, std::string> invite_recipient_key(const InviteRecipient& recipient);

// Whether the member list shows the open id with the access asked for; a
// list that is incomplete or unreadable is a refusal, never an answer.
std::expected<bool, std::string> check_member_permission(const core::Json& answer, const std::string& open_id,
                                                         bool edit_required);

// The previews live 600 s, at most 64 at once, in memory only.
std::expected<core::Json, std::string> invite_preview(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id,
                                                      const std::string& project_id,
                                                      std::vector<InviteRecipient> recipients,
                                                      const std::string& permission,
                                                      const core::Clock& clock = core::system_clock_instance());
// Callers hold bankruptcy_base_write_lock.
std::expected<core::Json, std::string> invite_confirm(db::Pool& pool, const CliLocator& locate,
                                                      const std::string& installation_id,
                                                      const std::string& confirmation_id,
                                                      const core::Clock& clock = core::system_clock_instance());
// The open grants of the project's Base, the most recently changed first.
std::expected<core::Json, std::string> invite_operations(db::Pool& pool, const CliLocator& locate,
                                                         const std::string& installation_id,
                                                         const std::string& project_id);
// Settles one open grant as "authorized" or "not_sent". Callers hold
// bankruptcy_base_write_lock.
std::expected<core::Json, std::string> invite_reconcile(db::Pool& pool, const CliLocator& locate,
                                                        const std::string& installation_id,
                                                        const std::string& project_id,
                                                        const std::string& operation_id,
                                                        const std::string& resolution);

// Forgets every preview (tests).
void clear_invite_previews();

}  // namespace qm::bankruptcy
