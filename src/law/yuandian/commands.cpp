/*
 * Passes the command table on to the credit-confirmation commands, which register themselves.
 */
#include "law/yuandian/yuandian.h"

namespace qm::yuandian {

void register_yuandian_commands(commands::CommandTable& table) { register_legal_query_confirm_commands(table); }

}  // namespace qm::yuandian
