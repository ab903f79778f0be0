// The display copies of the bankruptcy screens are bound to one Feishu
// account per installation.
#pragma once

#include <string>

#include "db/database.h"

namespace qm::bankruptcy {

// Names the account in the cache identity row and deletes every other
// account's copies, in one write transaction. Failures are logged, not
// returned: a stale binding only costs a re-read.
void bind_read_cache_account(db::Pool& pool, const std::string& installation_id,
                             const std::string& account_fingerprint);

}  // namespace qm::bankruptcy
