#include "case/case_records/records.h"

#include <sqlite3.h>

#include <fmt/format.h>

#include "foundation/core/error.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::case_records {

namespace {

// ---- reading result columns by name

db::DbError column_error(std::string_view column, std::string_view detail) {
    return {db::DbError::Kind::Decode, 0,
            fmt::format("error occurred while decoding column \"{}\": {}", column, detail)};
}

db::DbResult<int> require_column(const db::Statement& row, std::string_view name) {
    if (auto i = row.column_index(name)) return *i;
    return std::unexpected(
        db::DbError{db::DbError::Kind::Decode, 0, fmt::format("no column found for name: {}", name)});
}

std::string_view sql_type_name(int type) {
    switch (type) {
        case SQLITE_INTEGER: return "INTEGER";
        case SQLITE_FLOAT: return "REAL";
        case SQLITE_TEXT: return "TEXT";
        case SQLITE_BLOB: return "BLOB";
        default: return "NULL";
    }
}

// The value at `index` must be of `want` (SQLITE_TEXT or SQLITE_INTEGER);
// false with nothing set when it is NULL and `nullable`.
db::DbResult<bool> check_type(const db::Statement& row, int index, std::string_view name, int want, bool nullable) {
    const int type = row.column_type(index);
    if (type == SQLITE_NULL) {
        if (nullable) return false;
        return std::unexpected(column_error(name, "unexpected null; try decoding as an optional"));
    }
    if (type != want) {
        return std::unexpected(column_error(
            name, fmt::format("mismatched types; expected {}, found {}", sql_type_name(want), sql_type_name(type))));
    }
    return true;
}

db::DbResult<std::string> text_column(const db::Statement& row, std::string_view name) {
    const int i = QM_TRY(require_column(row, name));
    QM_TRY(check_type(row, i, name, SQLITE_TEXT, false));
    return row.column_text(i);
}

db::DbResult<std::optional<std::string>> optional_text_column(const db::Statement& row, std::string_view name) {
    const int i = QM_TRY(require_column(row, name));
    if (!QM_TRY(check_type(row, i, name, SQLITE_TEXT, true))) return std::optional<std::string>{};
    return std::optional<std::string>{row.column_text(i)};
}

db::DbResult<std::int64_t> int_column(const db::Statement& row, std::string_view name) {
    const int i = QM_TRY(require_column(row, name));
    QM_TRY(check_type(row, i, name, SQLITE_INTEGER, false));
    return row.column_int64(i);
}

db::DbResult<bool> bool_column(const db::Statement& row, std::string_view name) {
    return QM_TRY(int_column(row, name)) != 0;
}

}  // namespace

// ---- procedures

db::DbResult<ProcedureRow> decode_procedure_row(const db::Statement& row) {
    ProcedureRow r;
    r.id = QM_TRY(text_column(row, "id"));
    r.data_space_id = QM_TRY(text_column(row, "data_space_id"));
    r.case_file_id = QM_TRY(text_column(row, "case_file_id"));
    r.procedure_type_id = QM_TRY(text_column(row, "procedure_type_id"));
    r.domain = QM_TRY(text_column(row, "domain"));
    r.legacy_level_raw = QM_TRY(optional_text_column(row, "legacy_level_raw"));
    r.sequence = QM_TRY(int_column(row, "sequence"));
    r.case_number_raw = QM_TRY(optional_text_column(row, "case_number_raw"));
    r.authority = QM_TRY(optional_text_column(row, "authority"));
    r.authority_type = QM_TRY(optional_text_column(row, "authority_type"));
    r.filed_at = QM_TRY(optional_text_column(row, "filed_at"));
    r.result_summary = QM_TRY(optional_text_column(row, "result_summary"));
    r.note = QM_TRY(optional_text_column(row, "note"));
    r.legacy_is_current = QM_TRY(bool_column(row, "legacy_is_current"));
    r.lifecycle_state = QM_TRY(text_column(row, "lifecycle_state"));
    r.work_attribution = QM_TRY(text_column(row, "work_attribution"));
    r.assertion_status = QM_TRY(text_column(row, "assertion_status"));
    r.origin = QM_TRY(text_column(row, "origin"));
    r.user_locked = QM_TRY(bool_column(row, "user_locked"));
    r.created_at = QM_TRY(text_column(row, "created_at"));
    return r;
}

// ---- bankruptcy workbench

db::DbResult<TaskSessionListRow> decode_task_session_list_row(const db::Statement& row) {
    TaskSessionListRow r;
    // The listing selects no token; rows read elsewhere may carry one.
    if (row.column_index("base_token")) r.base_token = QM_TRY(text_column(row, "base_token"));
    const std::string origin = QM_TRY(text_column(row, "origin"));
    const auto parsed = parse_origin(origin);
    if (!parsed) {
        return std::unexpected(
            column_error("origin", fmt::format("unknown variant `{}`, expected `local` or `feishu`", origin)));
    }
    r.origin = *parsed;
    r.project_id = QM_TRY(text_column(row, "project_id"));
    r.task_id = QM_TRY(text_column(row, "task_id"));
    r.session_id = QM_TRY(text_column(row, "session_id"));
    r.case_id = QM_TRY(text_column(row, "case_id"));
    return r;
}

std::string_view table_kind_name(TableKind kind) {
    switch (kind) {
        case TableKind::TaskOutput: return "TaskOutput";
        case TableKind::TaskReference: return "TaskReference";
        case TableKind::Archive: return "Archive";
        case TableKind::ArchiveRequest: return "ArchiveRequest";
        case TableKind::FinalDraft: return "FinalDraft";
        case TableKind::SealedDraft: return "SealedDraft";
        case TableKind::DispatchProof: return "DispatchProof";
        case TableKind::WorkingPaper: return "WorkingPaper";
    }
    return "TaskOutput";
}

// ---- due diligence

DiligenceProjectError DiligenceProjectError::rescan_failed(std::string cause) {
    return {Kind::RescanFailed, std::move(cause)};
}

std::string DiligenceProjectError::text() const {
    switch (kind) {
        case Kind::InvalidInput: return "尽调项目输入无效";
        case Kind::InvalidMaterialRoot: return "尽调材料目录无效或不可读";
        case Kind::MaterialRootTaken: return "尽调材料根已被其他项目占用";
        case Kind::ProjectNotFound: return "尽调项目不存在或不属于当前数据空间";
        case Kind::RevisionChanged: return "尽调项目 revision 已变化";
        case Kind::StateConflict: return "尽调项目状态冲突";
        case Kind::IndexNotReady: return "尽调材料索引还没跑过或还在跑";
        case Kind::NoUsableText: return "没有任何一份材料读出可用正文";
        case Kind::EmptyChecklist: return "本轮清单没有任何条目";
        case Kind::NoComparablePairs: return "清单条目与已索引材料没有可比对的组合";
        case Kind::Persistence: return "尽调项目持久化失败";
        case Kind::RescanFailed: return "尽调材料补扫失败: " + cause;
        case Kind::MaterialWorkBusy:
            return "已有排队或正在处理的材料任务，请等这一轮结束或先停止后再检查新材料";
    }
    return {};
}

// ---- relation graph

std::string relation_layout_key(std::span<const std::string> node_names, std::span<const RelationEnds> relations,
                                bool tall_labels) {
    std::string key = "[";
    for (std::size_t i = 0; i < node_names.size(); ++i) {
        if (i > 0) key += ',';
        key += node_names[i];
    }
    key += "][";
    for (std::size_t i = 0; i < relations.size(); ++i) {
        if (i > 0) key += ',';
        key += fmt::format("{}>{}", relations[i].first, relations[i].second);
    }
    key += tall_labels ? "][1]" : "][0]";
    return key;
}

// ---- JSON

std::optional<std::string> bounded_json_text(const core::Json& object, std::string_view key) {
    const std::string* text = core::json_text_member_ptr(object, key);
    if (text == nullptr) return std::nullopt;
    const std::string_view cut = core::prefix_scalars(*text, kBoundedJsonTextMaxChars);
    if (core::trim_unicode_whitespace(cut).empty()) return std::nullopt;
    return std::string(cut);
}

}  // namespace qm::case_records
