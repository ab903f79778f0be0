/*
 * Runs the commands on a project's creditors table: opening, listing, creating, editing, importing
 * and exporting. Registration decodes the JSON input, turns it into a target, row, assignment or
 * file, and hands it to run_creditors, which builds the environment and calls the command's
 * function. That function opens the project's context and, where rows are involved, works through
 * the table's backend. Reading commands start with a Cached identity lookup, writing ones with a
 * Fresh one. Creating the table and adding rows each hold a lock from before the deciding read
 * until the result is known.
 */
#include "projects/bankruptcy/creditors/commands.h"

#include <mutex>

#include "projects/bankruptcy/core/command_frame.h"
#include "projects/bankruptcy/core/setup.h"
#include "projects/bankruptcy/creditors/backend.h"
#include "projects/bankruptcy/creditors/context.h"
#include "projects/bankruptcy/creditors/import_confirm.h"
#include "projects/bankruptcy/creditors/workbook_export.h"
#include "projects/bankruptcy/creditors/workbook_import.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/url.h"
#include "foundation/credentials/service_commands.h"

namespace qm::bankruptcy::creditors {
namespace {

// The records here mirror the JSON input field by field and are turned into the commands' own
// input types at registration.
struct TargetRecord {
    std::string base_token;
    std::string project_id;
    std::string expected_account_fingerprint;
};
struct RowRecord {
    std::string base_token;
    std::string project_id;
    std::string expected_account_fingerprint;
    std::string row_id;
    // Kept as raw JSON so that cell_map_from_json can check it and give its own error text.
    Json cells;
};
struct AssignRecord {
    std::string base_token;
    std::string project_id;
    std::string expected_account_fingerprint;
    std::string row_id;
    std::string role;
};
struct FileRecord {
    std::string base_token;
    std::string project_id;
    std::string expected_account_fingerprint;
    // An array of integers, turned into a byte string by file_bytes.
    Json bytes;
};

}  // namespace
}  // namespace qm::bankruptcy::creditors

namespace cr = qm::bankruptcy::creditors;

// An unknown key makes the whole input fail, so a new field must be added here before a caller may
// send it. Of the three fields only baseToken may be left out.
template <>
struct qm::core::JsonRecord<cr::TargetRecord> {
    static constexpr std::string_view name = "TargetInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::TargetRecord::base_token>("baseToken", {.use_default = true}),
        json_field<&cr::TargetRecord::project_id>("projectId"),
        json_field<&cr::TargetRecord::expected_account_fingerprint>("expectedAccountFingerprint"),
    };
};

// rowId may be missing because one shape serves both row commands: creating a row never looks at
// it, and creditors_update_row checks it before doing anything else.
template <>
struct qm::core::JsonRecord<cr::RowRecord> {
    static constexpr std::string_view name = "RowInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::RowRecord::base_token>("baseToken", {.use_default = true}),
        json_field<&cr::RowRecord::project_id>("projectId"),
        json_field<&cr::RowRecord::expected_account_fingerprint>("expectedAccountFingerprint"),
        json_field<&cr::RowRecord::row_id>("rowId", {.use_default = true}),
        json_field<&cr::RowRecord::cells>("cells"),
    };
};

// Here rowId is required, since an assignment always concerns an existing row. The role is free
// text at this stage and is checked in creditors_assign_to_me.
template <>
struct qm::core::JsonRecord<cr::AssignRecord> {
    static constexpr std::string_view name = "AssignInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::AssignRecord::base_token>("baseToken", {.use_default = true}),
        json_field<&cr::AssignRecord::project_id>("projectId"),
        json_field<&cr::AssignRecord::expected_account_fingerprint>("expectedAccountFingerprint"),
        json_field<&cr::AssignRecord::row_id>("rowId"),
        json_field<&cr::AssignRecord::role>("role"),
    };
};

template <>
struct qm::core::JsonRecord<cr::FileRecord> {
    static constexpr std::string_view name = "FileInput";
    static constexpr JsonRecordPolicy policy{.deny_unknown_fields = true};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&cr::FileRecord::base_token>("baseToken", {.use_default = true}),
        json_field<&cr::FileRecord::project_id>("projectId"),
        json_field<&cr::FileRecord::expected_account_fingerprint>("expectedAccountFingerprint"),
        json_field<&cr::FileRecord::bytes>("bytes"),
    };
};

namespace qm::bankruptcy::creditors {
namespace {

// The number is written out in the text, so it has to be changed together with kMaxCreditorRows.
constexpr std::string_view kRowLimitText = "债权表最多容纳 2,000 行。";
// Tells the user to refresh and compare instead of adding again, because the row may already be in
// the table.
constexpr std::string_view kCreateUnconfirmedText = "新增结果待核实，请刷新后核对，勿直接重复新增。";
constexpr std::string_view kCreationPendingText = "建表结果待核实，请刷新后核对列结构。";

// For requests turned down by a rule of this module. Failures at the edges, such as the link or
// the temporary folder, use creditors_boundary_error with a category instead.
std::unexpected<std::string> refuse(std::string_view message) {
    return std::unexpected(creditors_validation_error(std::string(message)));
}

bool is_record_id(const std::string& id) { return is_valid_feishu_id(id); }

// Fills in what the commands share from the environment, leaving them to choose only the identity
// lookup and the refresh. Creating the table is the one command that asks for a refresh.
std::expected<OpenedCreditors, std::string> open_for(const CreditorsCommandEnv& env, const CreditorsTarget& target,
                                                     IdentityLookup lookup, bool refresh = false) {
    return open_creditors_context(target, env.installation_id, env.pool, env.locate, lookup, refresh);
}

// A missing amount column counts as a failure, not as something to skip. This is stricter than
// writing rows, which also accepts amount columns of type text; it is used only to judge a table
// that was just created.
bool amount_columns_are_numbers(const CreditorsTableContext& table) {
    for (std::string_view column : creditor_columns()) {
        if (!is_amount_column(column)) continue;
        const auto it = table.fields.find(std::string(column));
        if (it == table.fields.end() || it->second.type != "number") return false;
    }
    return true;
}

// One mutex for the whole process, whatever the project, so two table creations never overlap
// here. The function-local static is set up on first use, and the language makes that step
// thread-safe.
std::mutex& creation_lock() {
    static std::mutex mu;
    return mu;
}

}  // namespace

// The column definitions as one JSON array in creditor_columns order, used as the field list when
// the table is created.
std::string creditors_table_fields_json() {
    Json fields = Json::array();
    for (std::string_view column : creditor_columns()) fields.push_back(creditor_field_definition(column));
    return fields.dump();
}

// Opens the project's Feishu link in the browser with the creditors table selected. A table must
// exist, and success is a JSON null.
std::expected<Json, std::string> creditors_open(const CreditorsCommandEnv& env, const CreditorsTarget& input) {
    auto opened = open_for(env, input, IdentityLookup::Cached);
    if (!opened) return std::unexpected(opened.error());
    if (!opened->context.table) return refuse("请项目负责人先建表。");
    const CreditorsTableContext& table = *opened->context.table;
    auto link = parse_feishu_base_link(opened->base_url);
    if (!link) return std::unexpected(creditors_boundary_error("url", "项目飞书网址无效。"));
    // The project's link and the table context must name the same Base. Otherwise the table id
    // would be put on the address of another Base.
    const auto token = base_token_from_canonical_link(opened->base_url);
    if (!token || *token != table.base_token) return refuse("项目飞书网址范围无效。");
    // The rest of the link is kept, but its fragment is dropped and its whole query replaced: for
    // a table with id tbl1 the query is just "table=tbl1", and whatever the saved link had
    // selected is gone.
    core::WebUrl target = *link;
    target.fragment.reset();
    // Table ids are letters, digits, "-" and "_": form encoding leaves them as they are.
    target.query = "table=" + table.table_id;
    // The opener is an empty function when run_creditors found none, and calling an empty
    // std::function would throw.
    if (!env.open_url) return std::unexpected(creditors_boundary_error("url", "无法打开债权人总表。"));
    if (auto done = env.open_url(target.text()); !done)
        return std::unexpected(creditors_boundary_error("url", "无法打开债权人总表。"));
    return Json();
}

// Does not ask for the backend, so a project without a table still gets a status and not an error.
std::expected<Json, std::string> creditors_status(const CreditorsCommandEnv& env, const CreditorsTarget& input) {
    auto opened = open_for(env, input, IdentityLookup::Cached);
    if (!opened) return std::unexpected(opened.error());
    return creditors_table_status_json(creditors_table_status(opened->context));
}

// The count of unreadable cells travels with the rows, so the caller can tell that the list may be
// incomplete.
std::expected<Json, std::string> creditors_list(const CreditorsCommandEnv& env, const CreditorsTarget& input) {
    auto opened = open_for(env, input, IdentityLookup::Cached);
    if (!opened) return std::unexpected(opened.error());
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    auto read = backend->read_creditor_rows();
    if (!read) return std::unexpected(read.error());
    Json rows = Json::array();
    for (const CreditorRow& row : read->rows) rows.push_back(creditor_row_json(row));
    return Json{{"rows", std::move(rows)}, {"unreadableCells", read->unreadable_cells}};
}

// The lock is taken before the context is opened, so a second caller looks for the table only
// after the first has finished. Opened the other way round, both could see no table and both
// create one.
std::expected<Json, std::string> creditors_create_table(const CreditorsCommandEnv& env, const CreditorsTarget& input) {
    const std::lock_guard creating(creation_lock());
    auto opened = open_for(env, input, IdentityLookup::Fresh, true);
    if (!opened) return std::unexpected(opened.error());
    // This check comes first: a caller who may not create is refused whether or not the table is
    // there. After it, an existing table is a success that returns its status, so repeating the
    // command does not make a second table.
    if (!creditors_table_status(opened->context).can_create) return refuse("只有本机项目负责人可以建表。");
    if (opened->context.table) return creditors_table_status_json(creditors_table_status(opened->context));
    const CreditorsContext& c = opened->context;
    const FeishuCliContext scoped = creditors_write_context(*opened, "");
    // A private folder for this one run of the gateway; without it nothing is sent.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(creditors_boundary_error("temp_io", "无法准备债权建表。"));
    FeishuOperation op;
    op.kind = FeishuOperation::Kind::CreateTable;
    op.base_token = c.scope.base_token;
    op.name = std::string(kCreditorsTableName);
    op.fields_json = creditors_table_fields_json();
    // Whatever the answer, only the table read back tells what was made.
    const auto created = execute_feishu_write(scoped, folder->path(), op).result;
    // What was found earlier for this Base predates the create. It must be dropped before the
    // context is opened again, or the new table could be missed.
    forget_creditors_discovery(c.scope.base_token);
    // Cached is enough here because the identity was looked up afresh at the start of this
    // command, under the same lock.
    auto again = open_for(env, input, IdentityLookup::Cached);
    if (!again) return std::unexpected(again.error());
    const auto& table = again->context.table;
    // All four must hold: the gateway reported success, the table is found, its columns are
    // complete and its amounts are numbers. Even a complete table is reported as pending when the
    // create itself returned an error.
    if (!created || !table || !creditors_schema_complete(*table) || !amount_columns_are_numbers(*table))
        return refuse(kCreationPendingText);
    return creditors_table_status_json(creditors_table_status(again->context));
}

// Adds one row and then proves it by its board id. The id is made here, before anything is sent,
// so the same value can be looked for in the record read back and handed to the caller even when
// the outcome is unclear.
std::expected<Json, std::string> creditors_create_row(const CreditorsCommandEnv& env, const RowInput& input) {
    auto cells = validate_creditor_cells(input.cells, true);
    if (!cells) return std::unexpected(cells.error());
    CellMap row = insert_new_board_id(std::move(*cells));
    const std::string board_id = std::get<std::string>(row.at(std::string(kBoardIdColumn)));
    // The cells are validated before this, so bad input is refused without opening the project.
    auto opened = open_for(env, input.target, IdentityLookup::Fresh);
    if (!opened) return std::unexpected(opened.error());
    // Held from the row count to the read-back: two writers of this account
    // and Base never pass the row limit together.
    const auto lock = creditors_write_lock(opened->context.account_fingerprint, opened->context.scope.base_token);
    // lock is declared before the guard, so the guard releases the mutex while the handle to it is
    // still there. Keep these two in this order.
    const std::lock_guard writing(*lock);
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    auto read = backend->read_creditor_rows();
    if (!read) return std::unexpected(read.error());
    // Taking the 2,000 named in the message, a table of 1,999 rows accepts one more and a table of
    // 2,000 refuses.
    if (read->rows.size() >= kMaxCreditorRows) return refuse(kRowLimitText);
    // An error here means nothing was written, so it can be returned as it is. After this line the
    // function returns no error, because the row may exist and an error would invite the user to
    // add it twice.
    auto created = create_creditor_rows(backend->write_road(), backend->table(), {row});
    if (!created) return std::unexpected(created.error());
    std::optional<CreditorRow> confirmed;
    // Only a clear result with an id is worth reading back. A single row that timed out comes back
    // as uncertain even if it was found, so it skips this and is reported as unconfirmed.
    if (created->written == 1 && !created->uncertain && !created->ids.empty()) {
        auto back = backend->read_creditor_row(created->ids.front());
        if (back && *back) {
            const auto cell = (*back)->cells.find(std::string(kBoardIdColumn));
            // The record counts as ours only if its board id cell is there, holds text and equals
            // the id made above. A failed read, a missing record or another value all leave
            // confirmed empty.
            const auto* text = cell == (*back)->cells.end() ? nullptr : std::get_if<std::string>(&cell->second);
            if (text != nullptr && *text == board_id) confirmed = std::move(**back);
        }
        if (!confirmed)
            base::append_diagnostic_log_line(
                "[bankruptcy] creditors_error category=readback reason=create_row_unconfirmed");
    }
    Json out = Json::object();
    // A confirmed row comes with a null message; an unconfirmed one has a null row and the text
    // asking for a refresh.
    out["row"] = confirmed ? creditor_row_json(*confirmed) : Json();
    out["boardId"] = board_id;
    // Wider than created->uncertain: it is also true when the write looked clear but the read-back
    // did not show the row.
    out["uncertain"] = !confirmed;
    out["message"] = confirmed ? Json() : Json(std::string(kCreateUnconfirmedText));
    return out;
}

// Checks the record id and the cells before opening the project. It takes no write lock: the lock
// protects the row count, which an update leaves unchanged. The answer is the row as read back by
// update_creditor_row.
std::expected<Json, std::string> creditors_update_row(const CreditorsCommandEnv& env, const RowInput& input) {
    if (!is_record_id(input.row_id)) return refuse("债权记录标识无效。");
    auto cells = validate_creditor_cells(input.cells, false);
    if (!cells) return std::unexpected(cells.error());
    auto opened = open_for(env, input.target, IdentityLookup::Fresh);
    if (!opened) return std::unexpected(opened.error());
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    auto row = update_creditor_row(backend->update_road(), backend->table(), input.row_id, *cells);
    if (!row) return std::unexpected(row.error());
    return creditor_row_json(*row);
}

// The role is itself the column name and becomes the key of the cell to write, so the check
// against the two allowed columns is what keeps this command from writing any other one.
std::expected<Json, std::string> creditors_assign_to_me(const CreditorsCommandEnv& env, const AssignInput& input) {
    if ((input.role != kInitialReviewerColumn && input.role != kReviewerColumn) || !is_record_id(input.row_id))
        return refuse("指派字段或记录标识无效。");
    auto opened = open_for(env, input.target, IdentityLookup::Fresh);
    if (!opened) return std::unexpected(opened.error());
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    // The column's earlier people are replaced, not extended.
    const CellMap cells{{input.role, CellValue(std::vector<Member>{backend->current_creditor_member()})}};
    auto row = update_creditor_row(backend->update_road(), backend->table(), input.row_id, cells);
    if (!row) return std::unexpected(row.error());
    return creditor_row_json(*row);
}

// Reads the file against the rows now in the table and writes nothing, so it needs no lock. The
// file is checked before the project is opened, and an unusable one is refused without any lookup.
std::expected<Json, std::string> creditors_import_preview(const CreditorsCommandEnv& env, const FileInput& input) {
    if (auto ok = precheck_creditors_workbook(input.bytes, "bankruptcy_creditors_import_preview"); !ok)
        return std::unexpected(ok.error());
    auto opened = open_for(env, input.target, IdentityLookup::Cached);
    if (!opened) return std::unexpected(opened.error());
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    auto read = backend->read_creditor_rows();
    if (!read) return std::unexpected(read.error());
    auto existing = import_existing_cells(*read);
    if (!existing) return std::unexpected(existing.error());
    auto preview = parse_creditors_workbook(input.bytes, *existing);
    if (!preview) return std::unexpected(preview.error());
    return creditors_import_preview_json(*preview);
}

// Takes nothing over from the preview: the caller sends the file again, and it is judged against
// rows read now, since the table may have changed in between.
std::expected<Json, std::string> creditors_import_confirm(const CreditorsCommandEnv& env, const FileInput& input) {
    if (auto ok = precheck_creditors_workbook(input.bytes, "bankruptcy_creditors_import_confirm"); !ok)
        return std::unexpected(ok.error());
    auto opened = open_for(env, input.target, IdentityLookup::Fresh);
    if (!opened) return std::unexpected(opened.error());
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    // The same lock as in creditors_create_row for this account and Base, so a single new row and
    // an import cannot slip in between each other's row read and write.
    const auto lock = creditors_write_lock(opened->context.account_fingerprint, opened->context.scope.base_token);
    const std::lock_guard writing(*lock);
    auto read = backend->read_creditor_rows();
    if (!read) return std::unexpected(read.error());
    auto result = confirm_creditors_import(input.bytes, *read, backend->write_road(), backend->table());
    if (!result) return std::unexpected(result.error());
    return creditors_import_result_json(*result);
}

// Only the cells go into the workbook; record ids are left out. The cells are moved out of the
// read, so read->rows must not be used after the loop.
std::expected<Json, std::string> creditors_export(const CreditorsCommandEnv& env, const CreditorsTarget& input) {
    auto opened = open_for(env, input, IdentityLookup::Cached);
    if (!opened) return std::unexpected(opened.error());
    auto backend = require_creditors_table(*opened);
    if (!backend) return std::unexpected(backend.error());
    auto read = backend->read_creditor_rows();
    if (!read) return std::unexpected(read.error());
    std::vector<CellMap> rows;
    rows.reserve(read->rows.size());
    for (CreditorRow& row : read->rows) rows.push_back(std::move(row.cells));
    auto bytes = build_creditors_workbook(rows);
    if (!bytes) return std::unexpected(bytes.error());
    Json out = Json::array();
    // The unsigned type matters: byte 0xFF must come out as 255. Through a signed char it would be
    // -1, which file_bytes refuses when the file is sent back for import.
    for (unsigned char b : *bytes) out.push_back(static_cast<int>(b));
    return out;
}

namespace {

// All three are strings, so swapped arguments would still compile; keep the order Base token,
// project id, fingerprint.
CreditorsTarget target_of(const std::string& base_token, const std::string& project_id, const std::string& fingerprint) {
    return CreditorsTarget{base_token, project_id, fingerprint};
}

// The bytes of a file given as an array of integers 0 to 255.
std::expected<std::string, commands::CommandError> file_bytes(const Json& value) {
    const commands::CommandError bad(std::string("Excel 文件内容格式无效。"));
    if (!value.is_array()) return std::unexpected(bad);
    std::string out;
    out.reserve(value.size());
    for (const Json& b : value) {
        // Only whole numbers count: 65 passes, while 65.5 or the text "65" spoils the whole file.
        if (!b.is_number_integer()) return std::unexpected(bad);
        const auto n = b.get<std::int64_t>();
        // The range is checked on the wide integer before narrowing. Without this, 256 would
        // silently become 0 and -1 would become 255.
        if (n < 0 || n > 255) return std::unexpected(bad);
        out.push_back(static_cast<char>(static_cast<unsigned char>(n)));
    }
    return out;
}

using Body = std::function<std::expected<Json, std::string>(const CreditorsCommandEnv&)>;

// The shared frame of every command here. It gathers what the body needs from the managed state
// and turns an error text into a CommandError. The bodies refer to locals of their callers, so a
// body must finish before this function returns.
commands::CommandAnswer run_creditors(commands::CommandCall& call, std::string_view operation, const Body& body) {
    db::V5Database* database = call.managed_state().get<db::V5Database>();
    const BankruptcySetup* setup = call.managed_state().get<BankruptcySetup>();
    auto* opener = call.managed_state().get<credentials::ExternalUrlOpener>();
    auto result = run_bankruptcy_command(operation, false, [&]() -> std::expected<Json, std::string> {
        // Checked inside the framed call, so a workbench that is not ready fails the same way as
        // any other error of the command.
        if (database == nullptr || setup == nullptr)
            return std::unexpected(std::string("破产工作台尚未就绪，请稍后重试。"));
        // A missing opener does not stop the command: it becomes an empty UrlOpener, which only
        // creditors_open looks at.
        const CreditorsCommandEnv env{database->pool(), setup->installation_id, default_cli_locator(),
                                      opener != nullptr && opener->open ? UrlOpener(opener->open) : UrlOpener()};
        return body(env);
    });
    if (!result) return std::unexpected(commands::CommandError(result.error()));
    return commands::CommandAnswer(std::move(*result));
}

using TargetCommand = std::expected<Json, std::string> (*)(const CreditorsCommandEnv&, const CreditorsTarget&);

// The handler outlives this call, so it captures by value. operation is only a view, and its text
// must therefore live as long as the command table, as the string literals passed here do.
void add_target_command(commands::CommandTable& table, const char* name, std::string_view operation,
                        TargetCommand command) {
    table.add_async(name, [operation, command](commands::CommandCall& call) -> commands::CommandAnswer {
        // Decoded before run_creditors, so malformed input is refused before the database and
        // setup are looked at.
        auto input = QM_TRY(call.arg<TargetRecord>("input"));
        const CreditorsTarget target =
            target_of(input.base_token, input.project_id, input.expected_account_fingerprint);
        return run_creditors(call, operation, [&](const CreditorsCommandEnv& env) { return command(env, target); });
    });
}

}  // namespace

// Each command name is its operation name with "bankruptcy_" in front. The two import commands
// also pass their full names to the workbook precheck, so renaming one means changing it in both
// places.
void register_creditors_commands(commands::CommandTable& table) {
    add_target_command(table, "bankruptcy_creditors_open", "creditors_open", creditors_open);
    add_target_command(table, "bankruptcy_creditors_status", "creditors_status", creditors_status);
    add_target_command(table, "bankruptcy_creditors_list", "creditors_list", creditors_list);
    add_target_command(table, "bankruptcy_creditors_create_table", "creditors_create_table", creditors_create_table);
    add_target_command(table, "bankruptcy_creditors_export", "creditors_export", creditors_export);

    using RowCommand = std::expected<Json, std::string> (*)(const CreditorsCommandEnv&, const RowInput&);
    const std::pair<const char*, std::pair<std::string_view, RowCommand>> row_commands[] = {
        {"bankruptcy_creditors_create_row", {"creditors_create_row", creditors_create_row}},
        {"bankruptcy_creditors_update_row", {"creditors_update_row", creditors_update_row}},
    };
    for (const auto& [name, entry] : row_commands) {
        // A copy and not a reference: the array ends with this function while the handler lives
        // on. The same holds for the file commands below.
        const auto [operation, command] = entry;
        table.add_async(name, [operation, command](commands::CommandCall& call) -> commands::CommandAnswer {
            auto input = QM_TRY(call.arg<RowRecord>("input"));
            // Cells that cannot be read as a cell map are refused here. Whether the values suit a
            // new row or an update is checked later, in the command itself.
            auto cells = cell_map_from_json(input.cells);
            if (!cells) return std::unexpected(commands::CommandError(cells.error()));
            const RowInput row{target_of(input.base_token, input.project_id, input.expected_account_fingerprint),
                               input.row_id, std::move(*cells)};
            return run_creditors(call, operation, [&](const CreditorsCommandEnv& env) { return command(env, row); });
        });
    }

    // Registered by hand because its input has a role and no cells, which fits neither of the
    // shared shapes.
    table.add_async("bankruptcy_creditors_assign_to_me", [](commands::CommandCall& call) -> commands::CommandAnswer {
        auto input = QM_TRY(call.arg<AssignRecord>("input"));
        const AssignInput assign{target_of(input.base_token, input.project_id, input.expected_account_fingerprint),
                                 input.row_id, input.role};
        return run_creditors(call, "creditors_assign_to_me",
                             [&](const CreditorsCommandEnv& env) { return creditors_assign_to_me(env, assign); });
    });

    using FileCommand = std::expected<Json, std::string> (*)(const CreditorsCommandEnv&, const FileInput&);
    const std::pair<const char*, std::pair<std::string_view, FileCommand>> file_commands[] = {
        {"bankruptcy_creditors_import_preview", {"creditors_import_preview", creditors_import_preview}},
        {"bankruptcy_creditors_import_confirm", {"creditors_import_confirm", creditors_import_confirm}},
    };
    for (const auto& [name, entry] : file_commands) {
        const auto [operation, command] = entry;
        table.add_async(name, [operation, command](commands::CommandCall& call) -> commands::CommandAnswer {
            auto input = QM_TRY(call.arg<FileRecord>("input"));
            // The error is already a CommandError and passes on as it is, unlike the cell map's
            // plain text, which has to be wrapped.
            auto bytes = file_bytes(input.bytes);
            if (!bytes) return std::unexpected(bytes.error());
            const FileInput file{target_of(input.base_token, input.project_id, input.expected_account_fingerprint),
                                 std::move(*bytes)};
            return run_creditors(call, operation, [&](const CreditorsCommandEnv& env) { return command(env, file); });
        });
    }
}

}  // namespace qm::bankruptcy::creditors
