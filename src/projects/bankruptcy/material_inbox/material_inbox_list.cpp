/*
 * Builds the list of attachments that a local project can receive from its team Base, and prepares
 * chosen ones for preview. A listing resolves the project's access scope, reads the Base under it,
 * settles on one remote project record, gathers that record's attachments table by table, then
 * resolves the scope again and refuses the result if it changed. Faults in the project's own
 * record fail the listing, while faults in other rows or in the submissions table become warnings.
 * The preview runs a listing that bypasses the cache, picks the requested ids from it and hands
 * them to the preview store with a downloader and the same scope check. The JSON functions shape
 * both answers, so a file looks alike in each.
 */
#include "projects/bankruptcy/material_inbox/material_inbox_list.h"

#include <algorithm>
#include <set>

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_links.h"
#include "projects/bankruptcy/material_inbox/material_inbox_folders.h"
#include "projects/bankruptcy/core/projections.h"
#include "foundation/feishu_base/read_folder.h"
#include "projects/bankruptcy/core/repository.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Names the submissions table in file sources and in its warning alike; that table is read by its
// mapped id and not as part of the business source, so its name has to come from here.
constexpr std::string_view kSubmissionsLabel = "办理提交记录";

// Writes only the stage name to the log; the message itself reaches the user through the listing's
// warnings.
void log_stage(std::string_view stage) {
    base::append_diagnostic_log_line("[bankruptcy] material_inbox_failed stage=" + std::string(stage));
}

// An absent key or a value that is not text reads as an empty string, so the callers compare
// strings without first testing the JSON type.
std::string context_text(const InboxAccessScope& scope, const char* key) {
    const Json& c = scope.context;
    return c.contains(key) && c[key].is_string() ? c[key].get<std::string>() : std::string();
}

// Gives no value when the mapping is absent, is not an object or holds no text for the key.
// Compared with a table id, no value counts as unequal, so a readable table without a mapping is
// refused like one mapped elsewhere.
std::optional<std::string> mapped_table(const InboxAccessScope& scope, const char* key) {
    const Json& ids = scope.context.contains("tableIds") ? scope.context["tableIds"] : Json();
    if (!ids.is_object() || !ids.contains(key) || !ids[key].is_string()) return std::nullopt;
    return ids[key].get<std::string>();
}

// An empty table was read successfully: it adds no rows, but it must not be reported as a failed
// read.
bool readable(const SourceTableRead& t) { return t.status == ReadStatus::Ready || t.status == ReadStatus::Empty; }

// The result points into source.tables, so it stays valid only while that source lives and its
// table list is not changed.
const SourceTableRead* table_of(const BaseSourceRead& source, TableKind kind) {
    for (const auto& t : source.tables)
        if (t.kind == kind) return &t;
    return nullptr;
}

// Turns both an absent table and a failed read into one message for the user. It words only two
// kinds: whatever is not Projects is called the tasks table, so call it with Projects or Tasks
// alone.
std::expected<const SourceTableRead*, std::string> require_source_table(const BaseSourceRead& source, TableKind kind) {
    const SourceTableRead* t = table_of(source, kind);
    if (t == nullptr || !readable(*t))
        return std::unexpected(std::string("无法读取") + (kind == TableKind::Projects ? "项目表" : "任务表") +
                               "，请核对项目库权限。");
    return t;
}

}  // namespace

InboxTable inbox_table(const SourceTableRead& t) { return InboxTable{t.table_id, t.table_name, t.fields}; }

namespace {

// Copies the rows into one JSON array, the form in which collect_inbox_items takes the task rows
// that tie other records to a project.
Json rows_of(const SourceTableRead& t) {
    Json rows = Json::array();
    for (const Json& r : t.records) rows.push_back(r);
    return rows;
}

// The named cells, else the primary field, else "未命名项目"; at most 200
// characters.
std::string project_name(const SourceTableRead& projects, const Json& row) {
    // The first cell that yields text wins, in the order of the list. A cell of blanks yields
    // none: with "  " under "项目名称" and "2026-破-4" in the primary field, the name becomes
    // "2026-破-4".
    std::optional<std::string> name;
    for (const char* field : {"项目名称", "项目名", "名称"})
        if (!name) name = cell_text(record_cell(row, field));
    if (!name)
        for (const auto& f : projects.fields)
            if (f.is_primary) {
                // The search ends at the first primary field even when its cell is blank; the
                // fixed fallback name is used then.
                name = cell_text(record_cell(row, f.name));
                break;
            }
    // The cut counts Unicode characters and not bytes, so a Chinese name keeps 200 whole
    // characters, which take 600 bytes in UTF-8.
    return std::string(core::prefix_scalars(name.value_or("未命名项目"), 200));
}

}  // namespace

// Reads the fields, then the pages, then the fields once more, and hands out the records only when
// both field lists agree. The order matters: the second look has to come after the last page to
// cover the whole read.
std::expected<SourceTableRead, std::string> read_attachment_table(const FeishuCliContext& context,
                                                                  const std::string& base_token,
                                                                  const std::string& table_id,
                                                                  const std::optional<std::string>& record_id,
                                                                  std::string_view label) {
    // The identifiers are checked before any of them reaches the tool.
    constexpr std::string_view kInvalidScope = "附件读取范围无效。";
    if (!is_valid_feishu_id(base_token) || !is_valid_feishu_id(table_id) ||
        (record_id && !is_valid_feishu_id(*record_id)))
        return std::unexpected(std::string(kInvalidScope));
    // The folder object must live until the last read below, as each tool answer is written under
    // its path.
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(std::string("无法准备附件读取临时目录。"));
    auto answer = read_table_field_list(context, folder->path(), base_token, table_id);
    if (!answer) return std::unexpected(answer.error().message);
    auto fields = parse_feishu_table_fields(*answer);
    if (!fields) return std::unexpected(fields.error().message);
    std::vector<std::string> ids;
    // The checks carry the name and id of each requested column, so a page whose summary maps a
    // name to another field can be refused.
    PageReadChecks checks = attachment_page_checks();
    for (const auto& f : *fields)
        if (is_inbox_column(f)) {
            ids.push_back(f.field_id);
            checks.columns.emplace_back(f.name, f.field_id);
        }
    // Without a column of interest there is nothing to ask for, and the read is refused before a
    // page is requested.
    if (ids.empty()) return std::unexpected(std::string(kInvalidScope));
    // Sorting makes the request independent of the order in which the tool lists the fields.
    std::sort(ids.begin(), ids.end());
    auto records = read_table_pages(context, folder->path(), base_token, table_id, ids, checks, record_id);
    if (!records) return std::unexpected(records.error().message);
    // The second look at the fields is the tool's answer of now: one kept
    // from the first read could never show a change.
    auto again = read_current_table_field_list(context, folder->path(), base_token, table_id);
    if (!again) return std::unexpected(again.error().message);
    auto fields_again = parse_feishu_table_fields(*again);
    if (!fields_again) return std::unexpected(fields_again.error().message);
    // Works on copies ordered by field id, so a mere reordering of the columns is no change, while
    // an added or removed field is.
    auto sorted = [](std::vector<FeishuTableField> v) {
        std::sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.field_id < b.field_id; });
        return v;
    };
    if (sorted(*fields) != sorted(*fields_again)) {
        // The kept answers hold the old fields: dropped, so that reading
        // again starts from the fields as they now are.
        drop_account_answers_for_base(account_key(context), base_token);
        return std::unexpected(std::string("附件字段在读取期间已变化。"));
    }
    SourceTableRead t;
    t.table_name = std::string(label);
    t.table_id = table_id;
    t.fields = std::move(*fields);
    t.records = std::move(*records);
    // A table without records is a successful read, kept apart from a failure by its own status.
    t.status = t.records.empty() ? ReadStatus::Empty : ReadStatus::Ready;
    return t;
}

// Passing no record id asks for the whole table; a single record is read only for the project's
// own materials.
std::expected<SourceTableRead, std::string> read_submissions(const FeishuCliContext& context,
                                                             const std::string& base_token,
                                                             const std::string& table_id) {
    return read_attachment_table(context, base_token, table_id, std::nullopt, kSubmissionsLabel);
}

// Runs its checks from the outside in: local access, account and Base, table mapping, project
// choice, and only then the attachments. Each step relies on the one before, so a new step that
// reads remote data belongs after the scope and source checks.
std::expected<InboxCatalogListing, std::string> build_material_inbox_catalog(
    db::V5Database& database, const CliLocator& locate, const std::string& installation_id,
    const std::string& project_id, const std::optional<std::string>& requested, bool fresh) {
    auto scope = resolve_inbox_access_scope(database, locate, installation_id, project_id);
    if (!scope) return std::unexpected(scope.error());
    auto ctx = locate();
    if (!ctx) return std::unexpected(ctx.error());
    auto connection = core::decode_json<Connection>(scope->context["connection"]);
    if (!connection) return std::unexpected(std::string("项目库配置格式无效。"));
    const std::string base_token = context_text(*scope, "baseToken");

    // The cached read may answer from an earlier listing. The fresh one goes to the tool and is
    // refused if the Base was marked for deletion while it ran, even when the mark is gone again.
    auto source = fresh ? read_feishu_source_guarded(paced_cli_context(*ctx), *connection, false)
                        : read_feishu_source_cached(*ctx, *connection, false);
    if (!source) return std::unexpected(source.error().message);

    // The source must be the one the project joined.
    if (source->account_fingerprint != context_text(*scope, "accountFingerprint") ||
        base_token_from_canonical_link(source->base_url) != base_token)
        return std::unexpected(std::string("飞书来源与当前项目账号或库不一致。"));
    const SourceTableRead* p = table_of(*source, TableKind::Projects);
    const SourceTableRead* t = table_of(*source, TableKind::Tasks);
    // Only readable tables are compared with the mapping here. An unreadable projects table is
    // refused just below, and an unreadable tasks table only once a project is chosen, so the
    // choices can still be shown without it.
    if (p == nullptr || t == nullptr || (readable(*p) && mapped_table(*scope, "projects") != p->table_id) ||
        (readable(*t) && mapped_table(*scope, "tasks") != t->table_id))
        return std::unexpected(std::string("飞书项目或任务表与已加入的库映射不一致，请重新核对项目连接。"));
    auto projects = require_source_table(*source, TableKind::Projects);
    if (!projects) return std::unexpected(projects.error());

    // The explicit link of the local project wins; another record asked for
    // is refused.
    std::optional<std::string> linked;
    if (scope->context["remoteProjectId"].is_string()) linked = scope->context["remoteProjectId"].get<std::string>();
    if (linked && requested && *linked != *requested)
        return std::unexpected(std::string("此本机项目已明确关联另一条飞书项目记录，请从对应项目入口接收。"));
    // When both are given they are equal by now, so this is the linked record if there is one,
    // else the requested one, else nothing.
    std::optional<std::string> wanted = linked ? linked : requested;

    InboxCatalogListing out;
    for (const Json& row : (*projects)->records) {
        auto id = record_id_of(row);
        // Rows without a valid record id are left out, as nothing could later refer to them.
        if (id) out.projects.push_back({*id, project_name(**projects, row)});
    }
    // A wanted record must be among the readable rows. With none wanted, a single row is chosen by
    // itself, while two or more, or none, leave the choice open and the file list empty.
    if (wanted) {
        if (std::none_of(out.projects.begin(), out.projects.end(), [&](const auto& c) { return c.id == *wanted; }))
            return std::unexpected(std::string("所选飞书项目不存在或当前账号不可读。"));
        out.remote_project_id = wanted;
    } else if (out.projects.size() == 1) {
        out.remote_project_id = out.projects.front().id;
    }
    // Collected before the project is looked at, so unreadable tables are reported even when only
    // the choices are answered.
    for (const auto& table : source->tables)
        if (!readable(table))
            out.warnings.push_back(table.table_name + "：" + table.message.value_or("本次无法读取附件，请核对权限。"));

    if (out.remote_project_id) {
        // From here on the tasks table is required: other records reach the project through their
        // task, and without its rows they could not be placed.
        auto tasks = require_source_table(*source, TableKind::Tasks);
        if (!tasks) return std::unexpected(tasks.error());
        const InboxTable project_table = inbox_table(**projects);
        const InboxTable task_table = inbox_table(**tasks);
        const Json task_rows = rows_of(**tasks);
        // Appends one row's attachments to the listing. With fail_whole the error goes back to the
        // caller; otherwise it becomes a warning and the row is skipped, so the result of such
        // calls can be ignored.
        const auto collect = [&](const SourceTableRead& table, const Json& row, std::string_view stage,
                                 bool fail_whole) -> std::expected<void, std::string> {
            auto items = collect_inbox_items(inbox_table(table), row, project_table, task_table, task_rows,
                                             *out.remote_project_id);
            if (!items) {
                if (fail_whole) return std::unexpected(items.error());
                log_stage(stage);
                out.warnings.push_back(table.table_name + "：" + items.error());
                return {};
            }
            for (auto& item : *items) out.files.push_back(std::move(item));
            return {};
        };
        // The project's own record first, read by itself when its table
        // holds the project's materials; a fault in it fails the catalog.
        const bool holds_materials = std::any_of((*projects)->fields.begin(), (*projects)->fields.end(),
                                                 [](const FeishuTableField& f) {
                                                     return f.name == "项目材料" && f.type == "attachment";
                                                 });
        if (holds_materials) {
            auto own = read_attachment_table(paced_cli_context(*ctx), base_token, (*projects)->table_id,
                                             out.remote_project_id, (*projects)->table_name);
            if (!own) return std::unexpected(own.error());
            for (const Json& row : own->records)
                if (auto ok = collect(*own, row, "catalog", true); !ok) return std::unexpected(ok.error());
        }
        // The projects table is skipped because the chosen record was read above; the other
        // project rows are not this project's own.
        for (const auto& table : source->tables) {
            if (table.kind == TableKind::Projects || !readable(table)) continue;
            for (const Json& row : table.records) (void)collect(table, row, "catalog_row", false);
        }
        // A project without a submissions mapping gets neither submissions nor a warning about
        // them.
        if (auto submissions = mapped_table(*scope, "submissions")) {
            // A business table that failed its read still holds its id.
            for (const auto& table : source->tables)
                if (!table.table_id.empty() && table.table_id == *submissions)
                    return std::unexpected(std::string("办理提交记录与业务表映射冲突，请核对。"));
            auto read = read_submissions(paced_cli_context(*ctx), base_token, *submissions);
            if (!read) {
                log_stage("submission_table");
                out.warnings.push_back(std::string(kSubmissionsLabel) + "：" + read.error());
            } else {
                for (const Json& row : read->records) (void)collect(*read, row, "submission_row", false);
            }
        }
    }

    // The reads above take time, and the user may switch account, Base or material folder
    // meanwhile. Resolving the scope again keeps a listing read under the old access from being
    // answered.
    auto again = resolve_inbox_access_scope(database, locate, installation_id, project_id);
    if (!again) return std::unexpected(again.error());
    if (*again != *scope) return std::unexpected(std::string("项目连接、账号或关联材料文件夹已变化，请重新选择并预览。"));

    // Keeps the first item of each id and the order of collection, so an attachment found twice is
    // shown under the source read earlier.
    std::set<std::string> seen;
    std::vector<InboxCatalogItem> unique;
    for (auto& item : out.files)
        if (seen.insert(item.id).second) unique.push_back(std::move(item));
    out.files = std::move(unique);
    // Counted after duplicates are dropped: 1000 distinct attachments pass, 1001 are refused.
    if (out.files.size() > kInboxCatalogLimit)
        return std::unexpected(std::string("项目附件超过1000项，请先在飞书缩小材料范围。"));
    if (out.remote_project_id) {
        const auto received = received_inbox_ids(scope->material_root, project_id);
        for (auto& item : out.files) item.received = received.contains(item.id);
    }
    // Moved last, since the comparison and the material root above still need it.
    out.scope = std::move(*scope);
    out.base_token = base_token;
    return out;
}

Json inbox_catalog_file_json(const InboxCatalogItem& item) {
    Json f = {{"id", item.id}, {"name", item.name}, {"size", item.size}, {"source", item.source},
              {"received", item.received}};
    // The key is left out when there is no handle, whereas a submission's unset confirmation time
    // and result are written as null.
    if (item.preview_handle) f["previewHandle"] = *item.preview_handle;
    if (item.submission) {
        const InboxSubmissionInfo& s = *item.submission;
        f["submission"] = {{"recordId", s.record_id},
                           {"taskIds", s.task_ids},
                           {"confirmedAt", s.confirmed_at ? Json(*s.confirmed_at) : Json(nullptr)},
                           {"reviewResult", s.review_result ? Json(*s.review_result) : Json(nullptr)},
                           {"label", s.label}};
    }
    return f;
}

Json inbox_catalog_json(const InboxCatalogListing& listing) {
    Json projects = Json::array();
    for (const auto& p : listing.projects) projects.push_back({{"id", p.id}, {"name", p.name}});
    Json files = Json::array();
    for (const auto& item : listing.files) files.push_back(inbox_catalog_file_json(item));
    Json out = {{"projects", std::move(projects)}};
    if (listing.remote_project_id) out["remoteProjectId"] = *listing.remote_project_id;
    out["files"] = std::move(files);
    out["warnings"] = listing.warnings;
    return out;
}

// The returned function keeps its own copies of the context and token, so it may outlive the
// arguments.
InboxAttachmentDownload gateway_inbox_download(const FeishuCliContext& context, const std::string& base_token) {
    return [context, base_token](const InboxCatalogItem& item, const fs::path& folder, const std::string& file_name,
                                 std::uint64_t limit) -> std::expected<void, std::string> {
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::DownloadAttachment;
        op.base_token = base_token;
        op.table_id = item.locator.table_id;
        op.record_id = item.locator.record_id;
        op.file_token = item.locator.file_token;
        op.output = file_name;
        op.size_limit = limit;
        auto done = execute_feishu_write(context, folder, op);
        // The tool's own message goes to the log only; the caller gets one fixed sentence for each
        // kind of download failure.
        if (!done.result) {
            base::append_diagnostic_log_line("[bankruptcy] inbox_download_failed message=" + done.result.error().message);
            return std::unexpected(std::string("附件下载失败，请核对权限后重试。"));
        }
        return {};
    };
}

std::expected<Json, std::string> preview_material_inbox(
    db::V5Database& database, const CliLocator& locate, InboxPreviewStore& store, const std::string& installation_id,
    const std::string& project_id, const std::string& remote_project_id, const std::vector<std::string>& ids,
    const std::function<InboxAttachmentDownload(const FeishuCliContext&, const std::string&)>& downloader,
    const InboxProgress& progress) {
    const auto step = [&](std::string_view name, std::size_t done, std::size_t total) {
        if (progress) progress(name, done, total);
    };
    step("核对附件", 0, 1);
    const std::set<std::string> distinct(ids.begin(), ids.end());
    // Refused before any read. The set drops repeats, so ids {a, a} give one distinct entry
    // against two and fail.
    if (ids.empty() || ids.size() > 100 || distinct.size() != ids.size())
        return std::unexpected(std::string("请选择1至100个不同附件。"));
    auto catalog = build_material_inbox_catalog(database, locate, installation_id, project_id, remote_project_id, true);
    if (!catalog) return std::unexpected(catalog.error());
    // Holds the preview to the record the caller named; an unset choice also compares unequal.
    if (catalog->remote_project_id != remote_project_id)
        return std::unexpected(std::string("所选飞书项目不存在或当前账号不可读。"));
    auto chosen = select_inbox_items(catalog->files, ids);
    if (!chosen) return std::unexpected(chosen.error());
    auto ctx = locate();
    if (!ctx) return std::unexpected(ctx.error());

    InboxPreviewRequest request;
    request.owner = installation_id;
    request.project_id = project_id;
    request.scope = catalog->scope;
    request.items = std::move(*chosen);
    const std::size_t total = request.items.size();
    // A copy for the check below, because the request that carries the scope is moved into the
    // builder.
    const InboxAccessScope first = catalog->scope;
    auto built = build_inbox_preview(
        store, std::move(request), downloader(*ctx, catalog->base_token),
        [&]() -> std::expected<void, std::string> {
            auto again = resolve_inbox_access_scope(database, locate, installation_id, project_id);
            if (!again) return std::unexpected(again.error());
            if (*again != first)
                return std::unexpected(std::string("项目连接、账号或关联材料文件夹已变化，请重新选择并预览。"));
            return {};
        },
        [&](std::size_t done, std::size_t all) { step("下载附件", done, all); });
    if (!built) return std::unexpected(built.error());
    step("预览就绪", total, total);
    Json files = Json::array();
    for (const auto& f : built->files) {
        // The handle is set on a copy, and the item then goes through the same JSON function as a
        // catalog file.
        InboxCatalogItem item = f.item;
        item.preview_handle = f.handle;
        files.push_back(inbox_catalog_file_json(item));
    }
    return Json{{"confirmationId", built->confirmation_id},
                {"files", std::move(files)},
                {"relativeDirectory", "飞书收件/"},
                {"expiresInSeconds", kInboxPreviewLifetime.count()}};
}

}  // namespace qm::bankruptcy
