// The creditors table's front-end commands: open it in Feishu, its status,
// its rows, creating it, one row's create, edit and assignment, the Excel
// import (preview and confirm) and the export.
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "projects/bankruptcy/creditors/access.h"
#include "projects/bankruptcy/creditors/model.h"
#include "projects/bankruptcy/sources/sources.h"
#include "foundation/commands/command_table.h"
#include "foundation/db/database.h"

namespace qm::bankruptcy::creditors {

struct RowInput {
    CreditorsTarget target;
    std::string row_id;
    CellMap cells;
};

struct AssignInput {
    CreditorsTarget target;
    std::string row_id;
    std::string role;
};

struct FileInput {
    CreditorsTarget target;
    std::string bytes;
};

// What every creditors command works with besides its input.
struct CreditorsCommandEnv {
    db::Pool& pool;
    std::string installation_id;
    CliLocator locate;
    UrlOpener open_url;
};

std::expected<Json, std::string> creditors_open(const CreditorsCommandEnv& env, const CreditorsTarget& input);
std::expected<Json, std::string> creditors_status(const CreditorsCommandEnv& env, const CreditorsTarget& input);
std::expected<Json, std::string> creditors_list(const CreditorsCommandEnv& env, const CreditorsTarget& input);
std::expected<Json, std::string> creditors_create_table(const CreditorsCommandEnv& env, const CreditorsTarget& input);
std::expected<Json, std::string> creditors_create_row(const CreditorsCommandEnv& env, const RowInput& input);
std::expected<Json, std::string> creditors_update_row(const CreditorsCommandEnv& env, const RowInput& input);
std::expected<Json, std::string> creditors_assign_to_me(const CreditorsCommandEnv& env, const AssignInput& input);
std::expected<Json, std::string> creditors_import_preview(const CreditorsCommandEnv& env, const FileInput& input);
std::expected<Json, std::string> creditors_import_confirm(const CreditorsCommandEnv& env, const FileInput& input);
std::expected<Json, std::string> creditors_export(const CreditorsCommandEnv& env, const CreditorsTarget& input);

// The column definitions a new table is created with, as JSON text.
std::string creditors_table_fields_json();

void register_creditors_commands(commands::CommandTable& table);

}  // namespace qm::bankruptcy::creditors
