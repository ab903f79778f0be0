// Opening the creditors table for one command: the target, the signed-in
// account against the one the front end showed, the project's Base on this
// installation (its own Base or a joined one) and whether the table is
// supported there, and the table "债权人总表" with its fields, discovered
// through the command-line tool and kept 20 seconds per Base.
#pragma once

#include <expected>
#include <string>

#include "projects/bankruptcy/creditors/access.h"
#include "foundation/feishu_base/feishu_runner.h"
#include "projects/bankruptcy/core/feishu_client.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy::creditors {

// Which current-user lookup a command proves the account with: the reads may
// use the tool's cached answer, the writes ask afresh.
enum class IdentityLookup { Cached, Fresh };

struct OpenedCreditors {
    FeishuCliContext cli;
    CreditorsContext context;
    std::string base_url;  // the Base link registered for the project
    // What the context was opened for: a write is bound to them.
    CreditorsTarget target;
    db::Pool* pool = nullptr;
    std::string installation_id;
};

// The Base of the project for the signed-in account, and whether the table
// is supported there; every boundary failure is logged with the reason
// "local_registration".
std::expected<CreditorsScope, std::string> resolve_creditors_project_scope(db::Pool& pool,
                                                                           const std::string& installation_id,
                                                                           const std::string& account_fingerprint,
                                                                           const CreditorsTarget& target,
                                                                           std::string* base_url = nullptr);

std::expected<OpenedCreditors, std::string> open_creditors_context(const CreditorsTarget& target,
                                                                   const std::string& installation_id, db::Pool& pool,
                                                                   const CliLocator& locate, IdentityLookup lookup,
                                                                   bool refresh);

// Right before a write: the project's Base resolved afresh for the target's
// account is still usable and still `base_token`, the table (when there is
// one yet) is none of the registered business tables, and no business table
// is named like the creditors table. A refusal is logged.
bool confirm_creditors_write_scope(db::Pool& pool, const std::string& installation_id, const CreditorsTarget& target,
                                   const std::string& base_token, const std::string& table_id);

// The creditors master table of a project Base: the project as the command
// named it (a joined Base's token, or empty for the project's own Base on
// this computer, and the project id), the account that confirmed, and the
// Base and table. No table id while the table is to be made.
struct CreditorsWriteScope {
    std::string account_fingerprint;
    std::string target_base_token;
    std::string project_id;
    std::string base_token;
    std::string table_id;
};

// A copy of the context bound to the creditors write scope and to the
// principal who confirmed, without pacing: before every write the operation
// must be a record write on the scope's own table (while the table is to be
// made, only its creation in the scope's Base) and the scope must still be
// confirmed as above.
FeishuCliContext bind_write_scope(const FeishuCliContext& context, db::Pool& pool, const std::string& installation_id,
                                  CreditorsWriteScope scope, const FeishuPrincipal& principal);

// The process's discovery cache, and dropping one Base from it.
CreditorsDiscoveryCache& creditors_discovery_cache();
void forget_creditors_discovery(const std::string& base_token);
// The clock the process's discovery cache ages its entries by; none: the
// system's.
void set_creditors_discovery_clock(const core::Clock* clock);

}  // namespace qm::bankruptcy::creditors
