/*
 * Reads, creates and opens records of the two collaboration tables, management items and
 * submissions. The read functions share read_pages, which fetches a table page by page through
 * files in a folder and checks source, revision, columns, ids and counts; one failed check refuses
 * the whole read. Creating a record keeps a request that created nothing apart from one whose
 * outcome is unknown, because a blind repeat of the latter could create a duplicate. Opening a
 * record reads it first, then rechecks the project table before the link is built.
 */
#include "projects/bankruptcy/collab_tables/collab_records.h"

#include <set>

#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "projects/bankruptcy/core/source_read.h"
#include "projects/bankruptcy/core/write_pipeline.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/url.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

std::unexpected<std::string> remote_failure(std::string message) {
    return std::unexpected(log_bankruptcy_remote_error(std::move(message)));
}


bool is_whole_non_negative(const Json& v) {
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The field ids a read of the table asks for, in the order of its columns.
std::expected<std::vector<const FeishuWriteField*>, std::string> read_columns(const CollaborationBinding& binding,
                                                                              const FeishuWriteTable& table) {
    std::vector<Json> specs;
    if (table == binding.management) {
        specs = management_item_field_specs(binding.project_table_id, binding.task_table_id);
    } else if (table == binding.submissions) {
        specs = submission_field_specs(binding.task_table_id);
        // Review columns are optional: those missing from the table are left out here, while a
        // missing column among the other specs fails the read below.
        for (Json& review : review_field_specs())
            if (table.fields.contains(review.value("name", ""))) specs.push_back(std::move(review));
    } else {
        return remote_failure("未授权读取此协作表。");
    }
    std::vector<const FeishuWriteField*> out;
    for (const Json& s : specs) {
        auto f = table.fields.find(s.value("name", ""));
        if (f == table.fields.end()) return remote_failure("协作字段尚未完整配置。");
        // The pointers lead into table.fields, so the result must not outlive the table.
        out.push_back(&f->second);
    }
    return out;
}

}  // namespace

// Returns a view into text and moves at past the line, so text must outlive the result and at must
// be kept between calls. In "a\n\nb" the first call returns "a" and sets at to 2; the next passes
// over the empty line, returns "b" although no newline follows, and sets at to 4, the end.
std::optional<std::string_view> next_ndjson_line(std::string_view text, std::size_t& at) {
    while (at < text.size()) {
        const std::size_t end = text.find('\n', at);
        const std::string_view line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
        at = end == std::string_view::npos ? text.size() : end + 1;
        if (!is_blank_ndjson_line(line)) return line;
    }
    return std::nullopt;
}

namespace {

// The one paging routine. Without a caller's folder it reads in a private
// folder of its own and proves the table unchanged before and after; pages
// go through the write executor unless `via_runner` (the operation runner).
std::expected<std::vector<Json>, std::string> read_pages(const FeishuCliContext& context,
                                                         const CollaborationBinding& binding,
                                                         const FeishuWriteTable& table,
                                                         const std::optional<std::string>& record_id,
                                                         const std::optional<Json>& filter,
                                                         const std::filesystem::path* caller_folder,
                                                         bool via_runner) {
    // Stays empty when the caller brings a folder, which also turns off both checks for an
    // unchanged table; that proof is then left to the caller.
    std::optional<ProtectedReadDir> own;
    if (caller_folder == nullptr) {
        auto made = create_protected_read_dir();
        if (!made) return std::unexpected(made.error());
        own.emplace(std::move(*made));
        if (auto same = require_unchanged_write_table(context, binding.user, table); !same)
            return std::unexpected(same.error());
    }
    const std::filesystem::path& folder_path = own ? own->path() : *caller_folder;

    if (record_id && !is_valid_feishu_id(*record_id)) return remote_failure("飞书记录标识无效。");
    auto columns = read_columns(binding, table);
    if (!columns) return std::unexpected(columns.error());
    std::optional<std::string> filter_text;
    if (filter) {
        try {
            // A strict dump throws on invalid UTF-8; the catch turns that into a refusal, so no
            // altered filter is sent.
            filter_text = filter->dump(-1, ' ', false, Json::error_handler_t::strict);
        } catch (...) {
            return remote_failure("无法准备查询条件。");
        }
    }

    std::uint64_t offset = 0, total = 0;
    std::optional<Json> first_rev, first_context;
    std::set<std::string> seen;
    std::vector<Json> records;
    bool complete = false;
    // Ends on the last page or at kCollabPageLimit. At the limit complete is still false and the
    // read is refused, so a cut-off list is not passed on as whole.
    for (std::size_t page = 0; page < kCollabPageLimit && !complete; ++page) {
        FeishuOperation op;
        op.kind = FeishuOperation::Kind::ReadRecords;
        op.base_token = binding.base_token;
        op.table_id = table.table_id;
        op.offset = offset;
        for (const auto* f : *columns) op.field_ids.push_back(f->id);
        op.filter_json = filter_text;
        op.record_id = record_id;
        op.output = "records-" + std::to_string(page) + ".ndjson";
        std::expected<Json, FeishuCliError> result = std::unexpected(FeishuCliError{});
        if (!via_runner) {
            result = execute_feishu_write(context, folder_path, op).result;
        } else {
            bool launched = false;
            result = run_bankruptcy_feishu_operation(folder_path, op, context, launched);
        }
        if (!result) return std::unexpected(result.error().text());
        const auto manifest = folder_path / ("records-" + std::to_string(page) + ".manifest.json");
        Json summary = *result;
        // A manifest beside the page's output takes precedence; without one, the operation's own
        // result serves as the summary.
        if (std::filesystem::exists(manifest)) {
            auto text = read_feishu_record_file(manifest);
            if (!text) return std::unexpected(text.error().text());
            summary = Json::parse(*text, nullptr, false);
            if (summary.is_discarded()) return remote_failure("飞书分页摘要格式无效。");
        }
        // A missing key comes back as null, which equals no string, so a summary that does not
        // name its source is refused like one that names another.
        if (!summary.is_object() || summary.value("base_token", Json()) != binding.base_token ||
            summary.value("table_id", Json()) != table.table_id)
            return remote_failure("飞书读取来源与确认来源不一致。");
        if (!summary.contains("records_count") || !is_whole_non_negative(summary["records_count"]))
            return remote_failure("飞书读取缺少记录数。");
        if (!summary.contains("has_more") || !summary["has_more"].is_boolean())
            return remote_failure("飞书读取缺少分页状态。");
        const std::optional<Json> rev = summary.contains("rev") ? std::optional<Json>(summary["rev"]) : std::nullopt;
        const std::optional<Json> scope =
            summary.contains("query_context") ? std::optional<Json>(summary["query_context"]) : std::nullopt;
        // Pages may be joined only if they show one state of the table. If page 0 reports rev 7
        // and page 1 rev 8, rows may have shifted between the offsets and be missing or doubled. A
        // later page without rev fails too, since page 0 needed one to get here.
        if (page > 0 && (rev != first_rev || scope != first_context))
            return remote_failure("分页期间来源版本或读取范围变化，请重新读取。");
        const bool more = summary["has_more"].get<bool>();
        // Without rev and query_context the next page could not be compared with this one. A read
        // by record id has to fit on one page.
        if (more && (!rev || !scope || record_id)) return remote_failure("无法核实完整读取范围，未采用不完整记录。");
        if (page == 0) {
            first_rev = rev;
            first_context = scope;
        }
        if (!summary.contains("columns") || !summary["columns"].is_object())
            return remote_failure("飞书记录缺少列结构，无法核对字段映射。");
        // Columns are found by name but must still carry the bound field id. A column deleted and
        // made anew under the same name has another id, and the read stops before its values are
        // taken for the old field's.
        for (const auto* f : *columns) {
            const Json& cols = summary["columns"];
            if (!cols.contains(f->name) || !cols[f->name].is_object() ||
                cols[f->name].value("field_id", Json()) != f->id)
                return remote_failure("飞书记录字段映射变化，请重新绑定。");
        }
        auto bytes = read_feishu_record_file(folder_path / op.output);
        if (!bytes) return std::unexpected(bytes.error().text());
        // Adds up the record files of all pages, so the cap covers the whole read, and it is
        // tested before this page is parsed.
        total += bytes->size();
        if (total > kCollabReadCap) return remote_failure("协作记录超过本次安全读取上限。");
        std::size_t at = 0, count = 0;
        while (auto line = next_ndjson_line(*bytes, at)) {
            Json record = Json::parse(*line, nullptr, false);
            if (record.is_discarded()) return remote_failure("飞书记录格式无效。");
            if (!record.is_object() || !record.contains("record_id") || !record["record_id"].is_string() ||
                !is_valid_feishu_id(record["record_id"].get<std::string>()))
                return remote_failure("飞书记录缺少标识。");
            const std::string id = record["record_id"].get<std::string>();
            // seen spans all pages, so a row returned on page 0 and again on page 1 is refused.
            if (!seen.insert(id).second || (record_id && id != *record_id))
                return remote_failure("飞书读取返回重复或不匹配记录。");
            records.push_back(std::move(record));
            ++count;
        }
        // count covers this page alone and leaves out blank lines. A file cut off after a complete
        // line still parses; this comparison catches it.
        if (count != summary["records_count"].get<std::uint64_t>()) return remote_failure("飞书记录数量与摘要不一致。");
        if (!more) {
            complete = true;
            break;
        }
        const Json next = summary.value("next_offset", Json());
        // The offset has to grow, or the loop would ask for the same page again: at offset 200, a
        // next_offset of 200 is refused and 201 accepted.
        if (!is_whole_non_negative(next) || next.get<std::uint64_t>() <= offset)
            return remote_failure("飞书分页缺少有效下一页。");
        offset = next.get<std::uint64_t>();
    }
    if (!complete) return remote_failure("协作记录尚未完整读取，不能确认提交结果。");
    if (own)
        if (auto same = require_unchanged_write_table(context, binding.user, table); !same)
            return std::unexpected(same.error());
    return records;
}

}  // namespace

std::expected<std::vector<Json>, std::string> read_collaboration_records(const FeishuCliContext& context,
                                                                         const CollaborationBinding& binding,
                                                                         const FeishuWriteTable& table,
                                                                         const std::optional<std::string>& record_id,
                                                                         const std::optional<Json>& filter) {
    return read_pages(context, binding, table, record_id, filter, nullptr, false);
}

// Reads the whole table through the operation runner. File names start at records-0 on each call,
// so two reads into one folder would use the same names.
std::expected<std::vector<Json>, std::string> read_collaboration_source_records(const FeishuCliContext& context,
                                                                                const CollaborationBinding& binding,
                                                                                const FeishuWriteTable& table,
                                                                                const std::filesystem::path& folder) {
    return read_pages(context, binding, table, std::nullopt, std::nullopt, &folder, true);
}

// An error means the answer is not known; an empty optional means the read succeeded and found
// nothing. Several matches can come from a filter, but not from a record id, since read_pages
// refuses repeated and foreign ids.
std::expected<std::optional<Json>, std::string> read_single_submission_record(
    const FeishuCliContext& context, const CollaborationBinding& binding, const FeishuWriteTable& table,
    const std::optional<std::string>& record_id, const std::optional<Json>& filter) {
    auto records = read_pages(context, binding, table, record_id, filter, nullptr, true);
    if (!records) return std::unexpected(records.error());
    if (records->empty()) return std::optional<Json>();
    if (records->size() > 1) return remote_failure("指定提交返回多条记录，结果待核对。");
    return std::optional<Json>(std::move(records->front()));
}

CreateOutcome create_collaboration_record(const RemoteProjectContext& remote, const std::string& table_id,
                                          const Json& fields) {
    // For failures after which no record was created, so the caller may try again. The log line
    // written here holds the class alone; the message goes to the caller.
    const auto not_sent = [](std::string message) -> CreateOutcome {
        base::append_diagnostic_log_line("[bankruptcy] create_failure class=not_sent");
        return RecordNotSent{std::move(message)};
    };
    // For failures after which the record may exist: the caller has to look up the operation
    // before creating again.
    const auto unknown = [](std::string message) -> CreateOutcome {
        base::append_diagnostic_log_line("[bankruptcy] create_failure class=unknown");
        return RecordUnknown{std::move(message)};
    };
    const CollaborationBinding& binding = remote.tables;
    const FeishuCliContext context = with_feishu_scope(
        remote.feishu, FeishuPrincipal{binding.user.account_fingerprint, binding.user.open_id, binding.user.user_name});
    auto folder = create_protected_read_dir();
    if (!folder) return not_sent(folder.error());
    const FeishuWriteTable* table = table_id == binding.management.table_id    ? &binding.management
                                    : table_id == binding.submissions.table_id ? &binding.submissions
                                                                               : nullptr;
    if (table == nullptr) return not_sent(log_bankruptcy_remote_error("未授权读取此协作表。"));
    // Has to come before the request, while a mismatch can still be reported as not sent.
    if (auto same = require_unchanged_write_table(context, binding.user, *table); !same) return not_sent(same.error());
    // The array holds one record, which is why the answer must later list exactly one id.
    auto payload = write_payload_file(folder->path(), Json{{"create_records", Json::array({fields})}});
    if (!payload) return not_sent(payload.error());
    FeishuOperation op;
    op.kind = FeishuOperation::Kind::CreateRecords;
    op.base_token = binding.base_token;
    op.table_id = table_id;
    op.json = *payload;
    auto run = execute_feishu_write(context, folder->path(), op);
    if (!run.result) {
        // Both conditions are needed. A request that was not launched, or one that was launched
        // and failed with a definite error, falls through to not_sent.
        if (run.launched && run.result.error().phase == RequestPhase::Ambiguous)
            return unknown("创建记录结果尚未核实，请先回查原操作；不要直接再次创建。");
        return not_sent("创建请求没有发出或被飞书拒绝，记录未创建；可检查后重试。");
    }
    // The request has succeeded by now, so the failures from here on are unknown and not not_sent:
    // a retry could double the record.
    if (auto same = require_confirming_feishu_user(context, binding.user); !same) return unknown(same.error());
    const Json& answer = *run.result;
    // An absent key or [] passes. Any other value, null included, means the record may exist
    // without part of its data.
    if (answer.is_object() && answer.contains("ignored_fields") &&
        !(answer["ignored_fields"].is_array() && answer["ignored_fields"].empty()))
        return unknown("飞书忽略了部分提交字段，请回查原操作。");
    if (!answer.is_object() || !answer.contains("record_id_list") || !answer["record_id_list"].is_array())
        return unknown("创建回执缺少记录标识，请按原操作标识回查。");
    if (answer["record_id_list"].size() != 1) return unknown("创建回执记录数量异常，请按原操作标识回查。");
    const Json& id = answer["record_id_list"][0];
    if (!id.is_string() || !is_valid_feishu_id(id.get<std::string>()))
        return unknown("创建回执标识无效，请按原操作标识回查。");
    return CreatedRecord{id.get<std::string>()};
}

std::expected<void, std::string> open_collaboration_record(db::Pool& pool, const CliLocator& locate,
                                                           const UrlOpener& open, const std::string& installation_id,
                                                           const std::string& base_token, const std::string& kind,
                                                           const std::string& record_id) {
    // Checked before any account or remote work, and relied on below, where the id goes into the
    // link unescaped.
    if (!is_valid_feishu_id(record_id)) return std::unexpected(std::string("记录标识无效。"));
    auto account = require_project_bases_account(locate);
    if (!account) return std::unexpected(account.error());
    auto remote = require_remote_project_context(pool, locate, installation_id, account->account_fingerprint, base_token);
    if (!remote) return std::unexpected(remote.error());
    const FeishuWriteTable* table = nullptr;
    std::optional<std::string> only;
    if (kind == "management") {
        table = &remote->tables.management;
    } else if (kind == "submission") {
        table = &remote->tables.submissions;
        // A submission is fetched by its id. For management items only stays empty, so the whole
        // table is read and searched below.
        only = record_id;
    } else {
        return std::unexpected(std::string("不支持的协作来源。"));
    }
    auto records = read_collaboration_records(remote->feishu, remote->tables, *table, only);
    if (!records) return std::unexpected(records.error());
    if (kind == "submission" && records->size() > 1)
        return std::unexpected(log_bankruptcy_remote_error("指定提交返回多条记录，结果待核对。"));
    bool found = false;
    for (const Json& r : *records) found = found || (r.contains("record_id") && r["record_id"] == record_id);
    if (!found) return std::unexpected(std::string("当前用户无法读取该记录。"));
    // The project's binding may have changed during the read, so the connection and config it used
    // are compared again before a link is opened.
    if (auto same = require_current_project_table(pool, installation_id, account->account_fingerprint, base_token,
                                                  remote->connection, remote->config);
        !same)
        return std::unexpected(same.error());
    auto url = core::parse_web_url(remote->tables.base_url);
    if (!url || url->scheme != "https") return std::unexpected(std::string("来源链接无效。"));
    // Table and record ids hold only letters, digits, "-" and "_": nothing to encode.
    const std::string added = "table=" + table->table_id + "&record=" + record_id;
    // Keeps a query the base link already has: "a=1" becomes "a=1&table=tblM&record=recM1", and
    // without one the query starts at "table=".
    url->query = url->query && !url->query->empty() ? *url->query + "&" + added : added;
    if (auto opened = open(url->text()); !opened) return std::unexpected(std::string("无法打开飞书来源。"));
    return {};
}

}  // namespace qm::bankruptcy
