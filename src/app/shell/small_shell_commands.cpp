#include "app/shell/small_shell_commands.h"

#include <utility>

#include "foundation/core/error.h"
#include "foundation/core/utf8.h"
#include "foundation/credentials/capability_activation.h"
#include "foundation/db/database.h"

namespace qm::shell {

using core::Json;

using commands::CommandAnswer;
using commands::CommandCall;
using commands::CommandTable;

namespace {

Json optional_text(const db::Statement& st, int index) {
    auto v = st.column_optional_text(index);
    return v ? Json(*v) : Json(nullptr);
}

CommandAnswer list_lawyer_profiles(const db::V5Database& database, const core::CancelToken& cancel) {
    auto data_space = credentials::resolve_capability_activation_data_space(database);
    if (!data_space) return CommandAnswer::failure(std::move(data_space.error()));
    auto fail = [](const db::DbError& e) { return CommandAnswer::failure("数据库错误: " + e.text()); };
    auto conn = database.acquire(cancel);
    if (!conn) return fail(conn.error());
    auto st = conn.value()->prepare(
        "SELECT id, name, bar_number, law_firm, id_number, phone, address, is_default, created_at, updated_at "
        "FROM lawyer_profiles WHERE data_space_id = ? ORDER BY is_default DESC, created_at DESC");
    if (!st) return fail(st.error());
    if (auto bound = st->bind(1, *data_space); !bound) return fail(bound.error());
    Json out = Json::array();
    while (true) {
        auto row = st->step();
        if (!row) return fail(row.error());
        if (!*row) break;
        out.push_back(Json{{"id", st->column_text(0)},
                           {"name", st->column_text(1)},
                           {"bar_number", optional_text(*st, 2)},
                           {"law_firm", optional_text(*st, 3)},
                           {"id_number", optional_text(*st, 4)},
                           {"phone", optional_text(*st, 5)},
                           {"address", optional_text(*st, 6)},
                           {"is_default", st->column_int64(7) != 0},
                           {"created_at", st->column_text(8)},
                           {"updated_at", st->column_text(9)}});
    }
    return CommandAnswer(std::move(out));
}

}  // namespace

void register_small_shell_commands(CommandTable& table) {
    table.add_async("list_lawyer_profiles", [](CommandCall& call) -> CommandAnswer {
        db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
        return list_lawyer_profiles(*database, call.cancel_token());
    });
}

}  // namespace qm::shell
