/*
 * Reads the tables of a Feishu Base through the CLI and returns them with a status per table and
 * one digest for the whole read. A source read settles the account and Base token, lists the
 * tables, then reads each wanted table: its fields first, then its records page by page through
 * files in a protected folder. A failure inside one table becomes that table's status, while a
 * failure of account, link, table list or total size ends the whole read. The account is resolved
 * again at the end, so results never mix two accounts. The guarded and cached entry points add
 * checks that the Base was not being deleted meanwhile, and the cached one reuses a stored
 * complete read.
 */
#include "projects/bankruptcy/core/source_read.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <future>
#include <limits>
#include <condition_variable>
#include <mutex>
#include <set>

#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/trim.h"

namespace qm::bankruptcy {

// ---- the small records --------------------------------------------------------------

std::string_view table_kind_json(TableKind kind) {
    // Indexed by the enum's numeric value, so the order must follow TableKind. A new kind needs an
    // entry here, in table_kind_name and in columns_of, or the index runs past the array.
    static constexpr std::string_view k[] = {"projects", "tasks", "archives", "archiveRequests", "drafts", "dispatches"};
    return k[static_cast<int>(kind)];
}

// These spellings go into the source digest as well as the log, so changing one changes the digest
// of the same data.
std::string_view table_kind_name(TableKind kind) {
    static constexpr std::string_view k[] = {"Projects", "Tasks", "Archives", "ArchiveRequests", "Drafts", "Dispatches"};
    return k[static_cast<int>(kind)];
}

// The pointer leads into the given read: it is valid only while that read lives and its table list
// is not changed. Null means the kind was not part of the read.
const SourceTableRead* find_table_read(const BaseSourceRead& read, TableKind kind) {
    for (const SourceTableRead& t : read.tables)
        if (t.kind == kind) return &t;
    return nullptr;
}

// An empty table counts as read, since its lack of records is a known fact; a null pointer does
// not.
bool table_was_read(const SourceTableRead* table) {
    return table != nullptr && (table->status == ReadStatus::Ready || table->status == ReadStatus::Empty);
}

// Values that are not set are written as null, so the keys are present whatever the status.
Json source_status_json(const SourceTableRead& t) {
    Json o = Json::object();
    o["kind"] = table_kind_json(t.kind);
    o["tableName"] = t.table_name;
    o["status"] = read_status_json(t.status);
    o["readAt"] = t.read_at ? Json(*t.read_at) : Json();
    o["recordCount"] = t.record_count ? Json(*t.record_count) : Json();
    o["missingFields"] = t.missing_fields;
    o["message"] = t.message ? Json(*t.message) : Json();
    return o;
}

Json source_record_json(const SourceRecord& r) {
    return Json{{"tableKind", table_kind_json(r.table_kind)},
                {"tableId", r.table_id},
                {"recordId", r.record_id},
                {"url", r.url}};
}

// ---- field schemas --------------------------------------------------------------------

namespace {

// A missing member and one that is not a string both give no value, so callers can compare the
// result directly with an expected text.
std::optional<std::string> text_of(const Json* v) {
    if (v == nullptr || !v->is_string()) return std::nullopt;
    return v->get<std::string>();
}

}  // namespace

// Accepts a bare array, or an object holding the array under one of the names, tried in the given
// order. With the names fields and items, {"items":[]} gives an empty list, while an object with
// neither is an error, so an unknown answer is not taken for an empty one.
std::expected<Json, FeishuCliError> cli_json_list(const Json& answer, std::initializer_list<const char*> names) {
    if (answer.is_array()) return answer;
    if (answer.is_object()) {
        for (const char* n : names)
            if (const Json* v = core::json_member(answer, n); v != nullptr && v->is_array()) return *v;
    }
    return std::unexpected(read_error("飞书 CLI 的表或字段结构无法识别。"));
}

// One unusable field fails the whole list. Leaving it out would make a column look missing when it
// was only unreadable.
std::expected<std::vector<FeishuTableField>, FeishuCliError> parse_feishu_table_fields(const Json& answer) {
    auto list = cli_json_list(answer, {"fields", "items"});
    if (!list) return std::unexpected(list.error());
    std::vector<FeishuTableField> out;
    for (const Json& e : *list) {
        if (!e.is_object()) return std::unexpected(read_error("飞书字段标识无法识别。"));
        FeishuTableField f;
        const Json* id = core::json_member(e, "field_id");
        // The second spelling is tried only when the first lookup finds nothing; a field_id that
        // is present but a number is an error even if id holds a good text.
        if (id == nullptr) id = core::json_member(e, "id");
        const auto id_text = text_of(id);
        if (!id_text || !is_valid_feishu_id(*id_text)) return std::unexpected(read_error("飞书字段标识无法识别。"));
        f.field_id = *id_text;
        const auto name = text_of(core::json_member(e, "name"));
        if (!name) return std::unexpected(read_error("飞书字段名称无法识别。"));
        f.name = *name;
        const Json* type = core::json_member(e, "type");
        if (type == nullptr) type = core::json_member(e, "field_type");
        const auto type_text = text_of(type);
        if (!type_text) return std::unexpected(read_error("飞书字段类型无法识别，请检查 CLI 版本。"));
        f.type = *type_text;
        const Json* link = core::json_member(e, "link_table");
        // The linked table comes either as a plain id or as an object around it.
        if (link != nullptr && link->is_string()) {
            f.link_table = link->get<std::string>();
        } else if (link != nullptr && link->is_object()) {
            const Json* inner = core::json_member(*link, "table_id");
            if (inner == nullptr) inner = core::json_member(*link, "id");
            f.link_table = text_of(inner);
        }
        // Also reached when link_table was an object without a usable id. A field that links
        // nowhere simply keeps no value, which is not an error.
        if (!f.link_table) f.link_table = text_of(core::json_member(e, "link_table_id"));
        const Json* primary = core::json_member(e, "is_primary");
        if (primary == nullptr) primary = core::json_member(e, "primary");
        // Only a JSON true marks the primary field; a text such as "true" does not.
        f.is_primary = primary != nullptr && primary->is_boolean() && primary->get<bool>();
        out.push_back(std::move(f));
    }
    // Columns are later chosen by name, so two fields with one name would leave the choice to
    // chance. Sorting a copy of the names puts equal ones side by side for adjacent_find and keeps
    // the field order of the result.
    std::vector<std::string> names;
    for (const auto& f : out) names.push_back(f.name);
    std::sort(names.begin(), names.end());
    if (std::adjacent_find(names.begin(), names.end()) != names.end())
        return std::unexpected(read_error("来源表存在重名字段，无法可靠投影。"));
    return out;
}

// Gives the name first and the id second. An entry that is malformed in any way gives no value
// instead of an error, leaving the caller to decide what that means.
std::optional<std::pair<std::string, std::string>> table_directory_entry(const Json& entry) {
    if (!entry.is_object()) return std::nullopt;
    const auto name = text_of(core::json_member(entry, "name"));
    const Json* id = core::json_member(entry, "table_id");
    if (id == nullptr) id = core::json_member(entry, "id");
    const auto id_text = text_of(id);
    if (!name || !id_text || !is_valid_feishu_id(*id_text)) return std::nullopt;
    return std::pair{*name, *id_text};
}

std::optional<std::string> record_id_of(const Json& record) { return text_of(core::json_member(record, "record_id")); }

// ---- digest and record links ----------------------------------------------------------

std::string source_read_digest(const std::string& user_id, const std::string& base_link,
                               const std::vector<SourceTableRead>& tables) {
    // The digest covers the account, the Base link and, for each table, its kind, id, status,
    // field definitions and record ids. Cell values are not part of it, so editing a cell leaves
    // it unchanged while adding or removing a record changes it. The zero bytes keep neighbouring
    // parts apart: without them "ab" then "c" would hash like "a" then "bc".
    std::string b = user_id;
    b.push_back('\0');
    b += base_link;
    for (const auto& t : tables) {
        b.push_back('\0');
        b += table_kind_name(t.kind);
        b.push_back('\0');
        b += t.table_id;
        b.push_back('\0');
        b += read_status_name(t.status);
        // A sorted set makes the digest independent of the order in which the CLI lists the
        // fields; the order of the tables themselves still counts.
        std::set<std::string> fields;
        for (const auto& f : t.fields) {
            std::string s = f.field_id + '\0' + f.name + '\0' + f.type + '\0';
            // Some("...") and None keep a link with an empty id distinct from no link at all.
            s += f.link_table ? "Some(\"" + *f.link_table + "\")" : std::string("None");
            fields.insert(std::move(s));
        }
        for (const auto& s : fields) {
            b.push_back('\0');
            b += s;
        }
        // Sorted for the same reason as the fields. Records without a text id add nothing.
        std::set<std::string> ids;
        for (const auto& r : t.records)
            if (auto id = record_id_of(r)) ids.insert(*id);
        for (const auto& s : ids) {
            b.push_back('\0');
            b += s;
        }
    }
    return core::sha256_hex(b);
}

namespace {

// Encodes byte by byte in the form style: a space becomes +, and each byte of a non-ASCII
// character gets its own escape, so 表 becomes %E8%A1%A8.
std::string form_encode(std::string_view text) {
    static const char* hex = "0123456789ABCDEF";
    std::string out;
    // The bytes are taken as unsigned because isalnum is undefined for negative values, and the
    // shift below must give a hex index from 0 to 15.
    for (unsigned char c : text) {
        if (std::isalnum(c) || c == '*' || c == '-' || c == '.' || c == '_') {
            out.push_back(static_cast<char>(c));
        } else if (c == ' ') {
            out.push_back('+');
        } else {
            out.push_back('%');
            out.push_back(hex[c >> 4]);
            out.push_back(hex[c & 15]);
        }
    }
    return out;
}

}  // namespace

// Links to one record by adding its table and record to the Base link. If the Base link cannot be
// parsed, the record keeps that link unchanged.
SourceRecord build_source_record(const std::string& base_url, const SourceTableRead& table,
                                 const std::string& record_id) {
    SourceRecord r{table.kind, table.table_id, record_id, base_url};
    if (auto url = core::parse_web_url(base_url)) {
        const std::string pairs = "table=" + form_encode(table.table_id) + "&record=" + form_encode(record_id);
        // An existing query stays in front: view=v1 becomes view=v1&table=tblT&record=rec1. An
        // empty query is treated like none, which avoids a leading ampersand.
        url->query = url->query && !url->query->empty() ? *url->query + "&" + pairs : pairs;
        r.url = url->text();
    }
    return r;
}

// ---- one table ------------------------------------------------------------------------

namespace {

// The columns are those read when the table has them. Every group in required needs at least one
// of its names present, or the table is not read.
struct KindColumns {
    std::vector<std::string_view> columns;
    std::vector<std::vector<std::string_view>> required;  // groups of alternatives
};

// The entries follow the order of TableKind. Tasks have two groups and need both 任务名称 and 所属项目,
// whereas drafts have one group and any of its three names will do. The first name of a group is
// the one reported as missing, so the preferred name belongs there.
const KindColumns& columns_of(TableKind kind) {
    static const KindColumns k[] = {
        {{"项目名称", "项目名", "名称", "类型", "负责人", "项目负责人", "当前阶段", "法院受理日期", "指定管理人日期",
          "发布破产受理公告日期", "债权申报截止日", "一债会时间", "程序终结日期", "任务表", "工作底稿链接"},
         {{"项目名称", "项目名", "名称"}}},
        {{"所属项目", "经办人", "任务类别", "任务名称", "任务要求", "任务期限说明", "任务开始日期", "计划完成日期",
          "实际完成日期", "是否已完成", "完成情况说明", "父记录", "成果文件、材料", "其他任务相关资料", "涉及文件起草",
          "涉及档案"},
         {{"任务名称"}, {"所属项目"}}},
        {{"所属项目", "大类", "二类", "档案编号", "预归档编号", "文件名", "档案附件", "文件来源", "文件落款日期",
          "归档日期", "提交人", "创建人", "任务表", "父记录"},
         {{"文件名", "档案附件"}}},
        {{"归档情况", "归档情况说明", "申请人", "申请日期", "所属项目", "档案附件", "文件名", "文件来源",
          "文件落款日期", "大类", "二类", "预归档编号"},
         {{"文件名", "档案附件"}}},
        {{"任务表", "项目名", "所属项目", "文件名", "定稿文件", "用印文件上传", "发文记录"},
         {{"文件名", "定稿文件", "用印文件上传"}}},
        {{"文件名", "所属项目", "拟发文件", "发送日期", "经办人", "发送凭证", "送达情况", "反馈状态", "反馈情况说明"},
         {{"文件名", "拟发文件", "发送凭证"}}},
    };
    return k[static_cast<int>(kind)];
}

// A copy, because the page summary it comes from is gone by the time the next page is compared
// with it.
std::optional<Json> member_copy(const Json& obj, const char* key) {
    const Json* v = core::json_member(obj, key);
    return v == nullptr ? std::nullopt : std::optional<Json>(*v);
}

// The outcome of a table without records. The table id, count and read time stay unset, so a
// caller that knows the id must add it.
SourceTableRead status_only(TableKind kind, const std::string& name, ReadStatus status, std::string message) {
    SourceTableRead t;
    t.kind = kind;
    t.table_name = name;
    t.status = status;
    t.message = std::move(message);
    return t;
}

}  // namespace

// An attachment column qualifies under any name; other types qualify only by one of the listed
// names.
bool is_inbox_column(const FeishuTableField& field) {
    static constexpr std::string_view kNames[] = {"所属项目", "所属任务", "任务表关联任务", "关联任务",
                                                  "实际提交人", "确认时间",  "审查结果"};
    return field.type == "attachment" || std::find(std::begin(kNames), std::end(kNames), field.name) != std::end(kNames);
}

namespace {
// Form feed counts as white space here, although JSON itself does not allow it between tokens.
bool is_ndjson_space(char32_t c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f'; }
}  // namespace

bool is_blank_ndjson_line(std::string_view line) { return core::is_blank(line, is_ndjson_space); }

// The reader of pages recognizes this set by its address, so it must be passed by reference; a
// copy would be treated as a set with its own summary texts. The sentences are filled in by
// position and must keep the order of the members of PageReadChecks.
const PageReadChecks& source_page_checks() {
    static const PageReadChecks checks{
        "飞书读取摘要无效。",
        "飞书返回来源与请求不一致。",
        "飞书读取缺少分页标记，无法确认完整性。",
        "分页读取期间来源版本或范围变化，请重新刷新。",
        "分页来源缺少版本或范围，无法确认完整读取。",
        "来源表超过单次安全大小，未展示不完整结果。",
        "飞书记录文件格式无效。",
        "飞书记录缺少有效来源标识。",
        "分页中出现重复记录，请刷新后重试。",
        "飞书记录数量与分页摘要不一致。",
        "飞书分页缺少有效下一页，未展示不完整结果。",
        "数据超过单次安全读取上限，本次结果未展示，请缩小来源表范围。",
        {},
        {},
        {},
    };
    return checks;
}

// Returned by value, so each caller gets its own set and can add the columns to verify; with none
// added the column check has nothing to compare. Page files are named inbox-0.ndjson,
// inbox-1.ndjson and so on, and the final true puts the complaint about a missing count after the
// check of the lines.
PageReadChecks attachment_page_checks() {
    return PageReadChecks{
        "附件读取摘要无效。",
        "附件来源与当前项目库不一致。",
        "附件读取缺少分页状态。",
        "附件读取期间版本或范围已变化。",
        "无法核验完整附件读取范围。",
        "附件列表超过本次安全读取大小。",
        "附件记录格式无效。",
        "附件记录缺少有效标识。",
        "附件返回重复或不匹配记录。",
        "附件数量与读取摘要不一致。",
        "附件分页位置无效。",
        "附件列表尚未完整读取，请缩小来源范围。",
        {},
        "附件字段映射变化，请重新读取。",
        "inbox-",
        true,
    };
}

// Reads at most 50 pages and returns every record or an error, never a part. Each page is queried
// into its own file, its summary is checked against the request and the page before, and only then
// are its lines parsed. With a record id given, the answer must fit on one page and hold only that
// record.
std::expected<std::vector<Json>, FeishuCliError> read_table_pages(const FeishuCliContext& context,
                                                                  const std::filesystem::path& folder,
                                                                  const std::string& base_token,
                                                                  const std::string& table_id,
                                                                  const std::vector<std::string>& ids,
                                                                  const PageReadChecks& checks,
                                                                  const std::optional<std::string>& record_id) {
    // Decides by address whether a failed summary, count or offset is reported with the caller's
    // sentence or with the general one.
    const bool own_summary_texts = &checks != &source_page_checks();
    std::uint64_t offset = 0, bytes_read = 0;
    // Kept across pages, so a record that shifts from one page to the next while reading is
    // noticed as a repeat.
    std::set<std::string> seen;
    std::vector<Json> records;
    std::optional<Json> rev, context_value;
    bool more = true;
    // If the limit ends the loop while more is still true, the check after the loop refuses the
    // result.
    for (unsigned pages = 0; pages < 50 && more;) {
        const unsigned page = pages++;
        const std::string file =
            (checks.page_file_prefix.empty() ? table_id + "-" : checks.page_file_prefix) + std::to_string(page) + ".ndjson";
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ReadRecordPage);
        q.base_token = base_token;
        q.table_id = table_id;
        q.offset = offset;
        q.field_ids = ids;
        q.record_id = record_id;
        q.output = file;
        auto printed = run_feishu_query_cached(q, context, folder);
        if (!printed) return std::unexpected(printed.error());
        Json summary = *printed;
        const auto summary_path = summary_file_of(folder / file);
        std::error_code ec;
        // symlink_status does not follow links, so a link at this place, even a dangling one,
        // counts as present and goes to read_summary_file instead of being passed over. When
        // nothing is there, the printed answer serves as the summary.
        if (std::filesystem::exists(std::filesystem::symlink_status(summary_path, ec))) {
            auto s = read_summary_file(summary_path);
            if (!s) return std::unexpected(own_summary_texts ? read_error(checks.summary_invalid) : s.error());
            summary = *s;
        }
        const Json* count = core::json_member(summary, "records_count");
        // A whole number parsed as signed is accepted as long as it is not negative; a fraction or
        // text is not a count.
        const bool count_valid = count != nullptr && count->is_number_integer() &&
                                 (count->is_number_unsigned() || count->get<std::int64_t>() >= 0);
        // With count_after_lines set, a missing count is not reported yet: the lines are checked
        // first, and the comparison after them refuses it.
        if (!checks.count_after_lines && !count_valid)
            return std::unexpected(read_error(own_summary_texts ? checks.count_mismatch
                                                                : "飞书读取缺少记录数量，无法确认完整性。"));
        const bool same_source = text_of(core::json_member(summary, "base_token")) == base_token &&
                                 text_of(core::json_member(summary, "table_id")) == table_id;
        // The source is tested here or after the paging flag, depending on the set of checks. Only
        // the order differs, and with it the sentence given when both are wrong.
        if (checks.count_after_lines && !same_source) return std::unexpected(read_error(checks.source_mismatch));
        const Json* has_more = core::json_member(summary, "has_more");
        if (has_more == nullptr || !has_more->is_boolean())
            return std::unexpected(read_error(checks.paging_missing));
        if (!same_source) return std::unexpected(read_error(checks.source_mismatch));
        auto this_rev = member_copy(summary, "rev");
        auto this_context = member_copy(summary, "query_context");
        // Every page must show the revision and query context of the one before, or the pages
        // would mix two states of the table. The first page has nothing to compare with.
        if (page > 0 && (this_rev != rev || this_context != context_value))
            return std::unexpected(read_error(checks.version_changed));
        more = has_more->get<bool>();
        // While more pages follow, both marks must exist, since their absence could not reveal a
        // change. A read that fits on one page may lack them. A read of a single record may not
        // continue at all.
        if (more && (record_id || !this_rev || !this_context))
            return std::unexpected(read_error(checks.scope_unverifiable));
        rev = std::move(this_rev);
        context_value = std::move(this_context);
        // Each column read must still be the field it was chosen as.
        for (const auto& [name, field_id] : checks.columns) {
            const Json* columns = core::json_member(summary, "columns");
            const Json* column = columns && columns->is_object() ? core::json_member(*columns, name.c_str()) : nullptr;
            const Json* id = column && column->is_object() ? core::json_member(*column, "field_id") : nullptr;
            if (text_of(id) != field_id) return std::unexpected(read_error(checks.column_changed));
        }
        // The lines are read only after the summary has passed, so a page from the wrong source is
        // refused before its records are looked at.
        auto text = read_feishu_record_file(folder / file);
        if (!text) return std::unexpected(text.error());
        // The sum runs over all pages, so many small pages meet the same limit as one large one.
        bytes_read += text->size();
        if (bytes_read > kRecordFileCap)
            return std::unexpected(read_error(checks.too_large));
        std::uint64_t taken = 0;
        std::size_t start = 0;
        while (start < text->size()) {
            std::size_t end = text->find('\n', start);
            // The last line may lack its newline; start then moves past the end and the loop
            // stops.
            if (end == std::string::npos) end = text->size();
            std::string_view line(text->data() + start, end - start);
            start = end + 1;
            if (is_blank_ndjson_line(line)) continue;
            // Parsing without exceptions turns a broken line into a discarded value, which is
            // tested next.
            Json record = Json::parse(line, nullptr, false);
            if (record.is_discarded()) return std::unexpected(read_error(checks.record_invalid));
            const auto id = record_id_of(record);
            if (!record.is_object() || !id || !is_valid_feishu_id(*id))
                return std::unexpected(read_error(checks.record_id_invalid));
            // insert reports whether the id is new, so one test covers repeats within a page and
            // across pages. For a single-record read, any other id is refused too.
            if (!seen.insert(*id).second || (record_id && *id != *record_id))
                return std::unexpected(read_error(checks.record_repeated));
            records.push_back(std::move(record));
            ++taken;
        }
        // Blank lines were not counted, so a records_count of 3 needs three parsed records on this
        // page. The validity test must come first, because count may be null when its check was
        // put off.
        if (!count_valid || taken != count->get<std::uint64_t>())
            return std::unexpected(read_error(checks.count_mismatch));
        if (more) {
            // The next offset comes from the summary and the current offset; it is needed only
            // when another page follows.
            auto next = next_page_offset(summary, offset);
            if (!next) return std::unexpected(own_summary_texts ? read_error(checks.offset_invalid) : next.error());
            offset = *next;
        }
    }
    if (more) return std::unexpected(read_error(checks.incomplete));
    return records;
}

// Checks the required columns, picks the columns to read and fetches all records. Missing columns
// give a Failed table as a normal result, with the names and fields included, while a failed page
// read is returned as an error for the caller to translate.
std::expected<SourceTableRead, FeishuCliError> read_source_table_records(
    const FeishuCliContext& context, const std::filesystem::path& folder, const std::string& base_token,
    const std::string& table_name, const std::string& table_id, const std::vector<FeishuTableField>& fields,
    TableKind kind, bool probe) {
    const KindColumns& cols = columns_of(kind);
    auto has_name = [&](std::string_view n) {
        return std::any_of(fields.begin(), fields.end(), [&](const auto& f) { return f.name == n; });
    };
    const bool any_primary = std::any_of(fields.begin(), fields.end(), [](const auto& f) { return f.is_primary; });
    std::vector<std::string> missing;
    for (const auto& group : cols.required) {
        // A primary field of any name can stand in for the project name, so a renamed title column
        // does not block the table.
        if (kind == TableKind::Projects && any_primary) continue;
        if (std::none_of(group.begin(), group.end(), has_name)) missing.emplace_back(group.front());
    }
    if (!missing.empty()) {
        // Drops the account's stored answers for this Base, so a later attempt need not judge the
        // table by the field list that has just been found lacking.
        drop_account_answers_for_base(account_key(context), base_token);
        base::append_diagnostic_log_line("[bankruptcy] read_table_missing_required_fields kind=" +
                                         std::string(table_kind_name(kind)));
        SourceTableRead t = status_only(kind, table_name, ReadStatus::Failed, "来源表缺少必需字段，请核对表结构和字段权限。");
        t.missing_fields = std::move(missing);
        t.table_id = table_id;
        t.fields = fields;
        return t;
    }
    // The mapped columns, and the material inbox's columns beside them; a
    // probe reads only the smallest mapped one.
    std::vector<std::string> ids, mapped_ids;
    // The fields to read are the mapped ones plus the inbox columns. The mapped ids are also kept
    // apart for the probe.
    for (const auto& f : fields) {
        const bool mapped = std::find(cols.columns.begin(), cols.columns.end(), f.name) != cols.columns.end() ||
                            (kind == TableKind::Projects && f.is_primary);
        if (mapped) mapped_ids.push_back(f.field_id);
        if (mapped || is_inbox_column(f)) ids.push_back(f.field_id);
    }
    if (ids.empty()) return std::unexpected(read_error("来源表没有可映射字段，请核对表名和字段权限。"));
    // The order of the fields in the table no longer matters after sorting, so the same set of
    // columns always asks the same query.
    std::sort(ids.begin(), ids.end());
    // A probe still reads every record, but with one column each, which is enough for the record
    // ids. Taking the smallest id gives the same column each time; with ids fldB and fldA mapped,
    // fldA is read.
    if (probe) ids = {mapped_ids.empty() ? ids.front() : *std::min_element(mapped_ids.begin(), mapped_ids.end())};
    auto records = read_table_pages(context, folder, base_token, table_id, ids);
    if (!records) return std::unexpected(records.error());

    SourceTableRead t;
    t.kind = kind;
    t.table_name = table_name;
    t.status = records->empty() ? ReadStatus::Empty : ReadStatus::Ready;
    // The count must be taken before the records are moved out below.
    t.record_count = records->size();
    t.read_at = core::format_rfc3339(feishu_cache_clock().now());
    t.table_id = table_id;
    t.fields = fields;
    t.records = std::move(*records);
    return t;
}

// Finds the table by its configured name and reads it. The result is always a table with a status,
// never an error, so one unreadable table does not end the read of the others.
SourceTableRead read_source_table(const FeishuCliContext& context, const Connection& connection,
                                  const Json& table_list, const std::string& base_token, TableKind kind, bool probe) {
    const auto name_it = connection.table_names.find(kind);
    if (name_it == connection.table_names.end())
        return status_only(kind, "", ReadStatus::Failed, "来源表名称未设置，请核对来源配置。");
    const std::string& name = name_it->second;
    const Json* found = nullptr;
    // The name must match exactly one table. Two tables of the same name are as unusable as none,
    // because nothing tells which is meant, and both cases give NotRead.
    int matches = 0;
    for (const Json& e : table_list) {
        if (text_of(core::json_member(e, "name")) == name) {
            found = &e;
            ++matches;
        }
    }
    if (matches != 1) return status_only(kind, name, ReadStatus::NotRead, "未找到唯一可读数据表，请核对表名和权限。");
    const Json* id = core::json_member(*found, "table_id");
    if (id == nullptr) id = core::json_member(*found, "id");
    const auto table_id = text_of(id);
    if (!table_id || !is_valid_feishu_id(*table_id)) return status_only(kind, name, ReadStatus::Failed, "来源表标识无效。");
    // Gathering the steps in one function gives a single place to handle their failures. The
    // folder belongs to this table alone and lives until the records have been taken into the
    // result.
    auto run = [&]() -> std::expected<SourceTableRead, FeishuCliError> {
        auto folder = create_protected_read_dir();
        if (!folder) return std::unexpected(read_dir_error(folder.error()));
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
        q.base_token = base_token;
        q.table_id = *table_id;
        auto answer = run_feishu_query_cached(q, context, folder->path());
        if (!answer) return std::unexpected(answer.error());
        auto fields = parse_feishu_table_fields(*answer);
        if (!fields) return std::unexpected(fields.error());
        return read_source_table_records(context, folder->path(), base_token, name, *table_id, *fields, kind, probe);
    };
    auto result = run();
    if (result) return std::move(*result);
    const FeishuCliError& e = result.error();
    base::append_diagnostic_log_line("[bankruptcy] read_table_failed kind=" + std::string(table_kind_name(kind)) +
                                     " table_id=" + *table_id + " error_class=" +
                                     std::string(read_status_name(e.error_class)) + " message=" + e.message +
                                     " diag=" + e.detail.value_or("none"));
    // After a failure the stored answers for this Base are dropped as well, just as for missing
    // columns.
    drop_account_answers_for_base(account_key(context), base_token);
    // Forbidden is kept because it concerns access; every other error class becomes Failed. The
    // result has no table id, so the digest differs from that of a successful read.
    return status_only(kind, name, e.error_class == ReadStatus::Forbidden ? ReadStatus::Forbidden : ReadStatus::Failed,
                       e.message);
}

// Gets a table's field list, at most once per table for as long as the context's memo lasts.
// Without a memo it is a plain cached query.
std::expected<Json, FeishuCliError> read_table_field_list(const FeishuCliContext& context,
                                                          const std::filesystem::path& folder,
                                                          const std::string& base_token, const std::string& table_id) {
    // The generation is taken before the check, so a deletion that begins between the two is still
    // seen when the generation is compared later.
    const auto generation = deletion_generation(base_token);
    if (auto ok = check_not_deleting(base_token); !ok) return std::unexpected(ok.error());
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
    q.base_token = base_token;
    q.table_id = table_id;
    if (!context.field_memo) return run_feishu_query_cached(q, context, folder);
    // Held during the query too, so that a second caller for the same table waits and then finds
    // the answer. Queries for other tables through the same memo wait as well.
    std::lock_guard held(context.field_memo->mu);
    auto& answers = context.field_memo->answers;
    if (auto it = answers.find({base_token, table_id}); it != answers.end()) {
        // A remembered answer involves no query, so the deletion state has to be compared here
        // before it is handed out.
        if (auto ok = check_deletion_unchanged(base_token, generation); !ok) return std::unexpected(ok.error());
        return it->second;
    }
    auto answer = run_feishu_query_cached(q, context, folder);
    // Failures are not remembered; the next caller asks again.
    if (answer) answers[{base_token, table_id}] = *answer;
    return answer;
}

// Goes past both the memo and the cached runner, for callers that need the fields as they are now.
std::expected<Json, FeishuCliError> read_current_table_field_list(const FeishuCliContext& context,
                                                                  const std::filesystem::path& folder,
                                                                  const std::string& base_token,
                                                                  const std::string& table_id) {
    if (auto ok = check_not_deleting(base_token); !ok) return std::unexpected(ok.error());
    FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ListFields);
    q.base_token = base_token;
    q.table_id = table_id;
    return run_feishu_query(q, context, folder);
}

// ---- a whole source -------------------------------------------------------------------

namespace {

// 64 MiB (64 × 1024 × 1024), measured over the records of all tables together.
constexpr std::uint64_t kSourceReadCap = 67'108'864;

// The two flags select the last two arguments for resolving the user. With from_cache set they are
// false and true, and reuse has no effect; otherwise the third argument is the opposite of reuse.
std::expected<CurrentFeishuUser, FeishuCliError> resolve_for_read(const std::filesystem::path& folder,
                                                                   const FeishuCliContext& context, bool from_cache,
                                                                   bool reuse) {
    if (from_cache) return resolve_current_feishu_user(folder, context, false, true);
    return resolve_current_feishu_user(folder, context, !reuse, false);
}

}  // namespace

// Fixes the account, finds the Base token, lists the tables, reads the wanted kinds side by side
// and then confirms the account. The tables in the result follow the order of kinds and may have
// mixed statuses, so callers must look at each one before using its records.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_base_source(const FeishuCliContext& context,
                                                                      const Connection& connection,
                                                                      const std::vector<TableKind>& kinds,
                                                                      const std::optional<CurrentFeishuUser>& user,
                                                                      bool probe, bool from_cache) {
    const auto started = std::chrono::steady_clock::now();
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(read_dir_error(folder.error()));
    std::string fingerprint;
    // A caller that has already resolved the user passes it in and saves the first lookup; the one
    // at the end takes place either way.
    if (user) {
        fingerprint = user->account_fingerprint;
    } else {
        auto u = resolve_for_read(folder->path(), context, from_cache, false);
        if (!u) return std::unexpected(u.error());
        fingerprint = u->account_fingerprint;
    }
    std::optional<std::string> token;
    // Only a cached read may take the token straight from a canonical link. Otherwise, and for
    // links such as wiki ones that do not show the token, the CLI resolves it.
    if (from_cache) token = base_token_from_canonical_link(connection.base_url);
    if (!token) {
        FeishuQuery q = FeishuQuery::of(FeishuQuery::Kind::ResolveLink);
        q.link = connection.base_url;
        auto answer = run_feishu_query_cached(q, context, folder->path());
        if (!answer) return std::unexpected(answer.error());
        // The runner hands over the envelope's data.
        const auto t = text_of(core::json_member(*answer, "base_token"));
        if (!t || !is_valid_feishu_id(*t)) return std::unexpected(read_error("链接没有解析为可读取的多维表格。"));
        token = t;
    }
    auto link = parse_feishu_base_link(connection.base_url);
    if (!link) return std::unexpected(link.error());
    link->path = "/base/" + *token;
    link->query.reset();
    link->fragment.reset();
    const std::string base_url = link->text();

    FeishuQuery lt = FeishuQuery::of(FeishuQuery::Kind::ListTables);
    lt.base_token = *token;
    auto tables_answer = run_feishu_query_cached(lt, context, folder->path());
    if (!tables_answer) return std::unexpected(tables_answer.error());
    auto table_list = cli_json_list(*tables_answer, {"tables", "items"});
    if (!table_list) return std::unexpected(table_list.error());

    // Table reads run side by side, a few at a time, the next one as soon as
    // any finishes; results keep the order of the kinds. Past the size cap,
    // reads not yet begun are skipped.
    const std::size_t width = from_cache ? 4 : 2;
    std::mutex start_mu;
    std::condition_variable start_cv;
    std::size_t next_start = 0, in_flight = 0;
    std::atomic<bool> stop{false};
    std::vector<SourceTableRead> tables;
    std::uint64_t total = 0, records = 0;
    // Declared after the lock, counters and stop flag that the tasks use by reference. It is
    // therefore destroyed first, and futures from std::async wait for their task on destruction,
    // so an early return cannot leave a task with dangling references.
    std::vector<std::future<SourceTableRead>> running;
    // Each kind gets its own thread at once, but the thread waits below until its turn.
    for (std::size_t i = 0; i < kinds.size(); ++i)
        running.push_back(std::async(std::launch::async, [&, i] {
            // Reads begin in the order of the kinds, each when a place is free.
            {
                std::unique_lock lk(start_mu);
                // Both conditions are needed: the index keeps the order of the kinds, and the
                // counter keeps the width. With width 2, the third kind waits until one of the
                // first two has finished.
                start_cv.wait(lk, [&] { return next_start == i && in_flight < width; });
                ++next_start;
                ++in_flight;
            }
            // Wakes the others because the next index may now start if a place is still free.
            start_cv.notify_all();
            // Releases the place in a destructor, so it is given back on every way out, including
            // an exception. Without that, the waiting reads would never start.
            struct Place {
                std::mutex& mu;
                std::condition_variable& cv;
                std::size_t& n;
                ~Place() {
                    {
                        std::lock_guard lk(mu);
                        --n;
                    }
                    // All waiters must be woken: only the one whose turn it is can go on, and
                    // notify_one might wake another.
                    cv.notify_all();
                }
            } place{start_mu, start_cv, in_flight};
            // This blank table reaches no caller, since the flag is set only when the whole read
            // is about to return an error. The place is still released, which lets the remaining
            // tasks run through.
            if (stop.load()) return SourceTableRead{};
            return read_source_table(context, connection, *table_list, *token, kinds[i], probe);
        }));
    // Results are collected in the order the tasks were created, whichever finishes first.
    for (auto& f : running) {
        SourceTableRead t = f.get();
        for (const Json& r : t.records) {
            // The size is that of the record written as compact JSON, not of the file it came
            // from.
            const std::uint64_t n = r.dump().size();
            // Stops at the largest value instead of wrapping round, since a wrapped sum would slip
            // under the cap.
            total = total > std::numeric_limits<std::uint64_t>::max() - n ? std::numeric_limits<std::uint64_t>::max()
                                                                           : total + n;
        }
        records += t.records.size();
        tables.push_back(std::move(t));
        // Exactly 64 MiB still passes; one byte more ends the read.
        if (total > kSourceReadCap) {
            stop = true;
            // Futures already collected are no longer valid and are skipped. Waiting for the rest
            // makes sure that no read is still running when the error is returned.
            for (auto& g : running)
                if (g.valid()) g.wait();
            return std::unexpected(read_error("来源数据超过单次安全大小，本次结果未展示。"));
        }
    }
    // The user may have switched accounts during the read, in which case tables could come from
    // either. The result is then refused as forbidden instead of being credited to the first
    // account.
    auto again = resolve_for_read(folder->path(), context, from_cache, user.has_value());
    if (!again) return std::unexpected(again.error());
    if (again->account_fingerprint != fingerprint) return std::unexpected(access_forbidden());

    BaseSourceRead out;
    out.account_fingerprint = fingerprint;
    out.base_url = base_url;
    out.digest = source_read_digest(fingerprint, base_url, tables);
    // Counted for the log line only; unreadable tables do not fail the read at this point.
    const auto readable = std::count_if(tables.begin(), tables.end(), [](const auto& t) {
        return t.status == ReadStatus::Ready || t.status == ReadStatus::Empty;
    });
    const auto elapsed =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
    base::append_diagnostic_log_line("[bankruptcy] source_read elapsed_ms=" + std::to_string(elapsed) +
                                     " tables=" + std::to_string(tables.size()) + " readable=" +
                                     std::to_string(readable) + " records=" + std::to_string(records) +
                                     " bytes=" + std::to_string(total));
    out.tables = std::move(tables);
    return out;
}

// Resolves the user first and hands it on, then reads projects and tasks in full, without the
// cached-read shortcuts.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_source_for_current_user(const FeishuCliContext& context,
                                                                                  const Connection& connection) {
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(read_dir_error(folder.error()));
    auto user = resolve_current_feishu_user(folder->path(), context, false, false);
    if (!user) return std::unexpected(user.error());
    return read_feishu_base_source(context, connection, {TableKind::Projects, TableKind::Tasks}, *user, false, false);
}

// Reads the same two tables as a cached read, leaving the account to be resolved inside it.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_project_and_task_tables(const FeishuCliContext& context,
                                                                                  const Connection& connection) {
    return read_feishu_base_source(context, connection, {TableKind::Projects, TableKind::Tasks}, std::nullopt, false,
                                   true);
}

// Reads all six kinds between two looks at the Base's deletion state. refresh is handed on as the
// probe flag, so true fetches one column per table: record ids and statuses are there, but most
// cell values are not.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_source_guarded(const FeishuCliContext& context,
                                                                         const Connection& connection, bool refresh) {
    const std::vector<TableKind> six(std::begin(kAllTableKinds), std::end(kAllTableKinds));
    // There is no token here if the link is not canonical, for instance a wiki link. The check on
    // the resolved link after the read covers that case.
    const auto token = base_token_from_canonical_link(connection.base_url);
    const auto generation = deletion_generation(token);
    if (auto ok = check_not_deleting(token); !ok) return std::unexpected(ok.error());
    auto read = read_feishu_base_source(context, connection, six, std::nullopt, refresh, false);
    if (!read) return read;
    // A table whose read met the deletion only fails that table; the whole
    // read is void once the Base's deletion state moved.
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
    if (auto ok = check_not_deleting(base_token_from_canonical_link(read->base_url)); !ok)
        return std::unexpected(ok.error());
    return read;
}

namespace {

// The shape of a cached source read: its table names, each kind and name
// with its length, so that two shapes are equal only for equal names.
std::string table_names_shape(const std::map<TableKind, std::string>& table_names) {
    std::string shape;
    // The map keeps its keys sorted, so equal settings give equal text. Projects named 项目表 adds
    // 0:9:项目表; where 9 is the length in bytes. The length keeps a name that itself contains a
    // colon or semicolon from imitating two entries.
    for (const auto& [kind, name] : table_names)
        shape += std::to_string(static_cast<int>(kind)) + ':' + std::to_string(name.size()) + ':' + name + ';';
    return shape;
}

}  // namespace

// Serves a stored read when one fits the account, Base and table names; otherwise it reads all six
// kinds and stores the result if it is complete. The deletion state is compared again after each
// step that may take time, so neither a stored nor a fresh read is handed out once it has moved.
std::expected<BaseSourceRead, FeishuCliError> read_feishu_source_cached(const FeishuCliContext& given,
                                                                        const Connection& connection, bool probe) {
    const FeishuCliContext context = paced_cli_context(given);
    const std::vector<TableKind> six(std::begin(kAllTableKinds), std::end(kAllTableKinds));
    // A probe neither looks for a stored read nor leaves one, since its single columns would be
    // wrong for a full read.
    if (probe) return read_feishu_base_source(context, connection, six, std::nullopt, true, true);
    const auto token = base_token_from_canonical_link(connection.base_url);
    // The stored reads are keyed by token, so without one the read goes ahead uncached.
    if (!token) return read_feishu_base_source(context, connection, six, std::nullopt, false, true);
    const auto generation = deletion_generation(token);
    if (auto ok = check_not_deleting(token); !ok) return std::unexpected(ok.error());
    auto folder = create_protected_read_dir();
    if (!folder) return std::unexpected(read_dir_error(folder.error()));
    auto user = resolve_current_feishu_user(folder->path(), context, false, true);
    if (!user) return std::unexpected(user.error());
    const std::string key = account_key(context);
    // One lock per account key, Base and user: callers wanting the same source wait for the first
    // one and then usually find its result stored, instead of all reading the Base.
    auto lock = source_read_lock(key, *token, user->account_fingerprint);
    std::lock_guard held(*lock);
    // Waiting for the lock can take as long as a whole read, so the state seen earlier may be out
    // of date.
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
    // Part of the lookup because the same Base read under other table names gives other tables.
    const std::string shape = table_names_shape(connection.table_names);
    auto cached = lookup_cached_base_read(key, *token, user->account_fingerprint, shape);
    if (cached.read) {
        if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
        // The cache holds its entries without their type, so this cast relies on the store call
        // below putting in nothing but a BaseSourceRead. The caller receives a copy and can change
        // it freely.
        return *static_cast<const BaseSourceRead*>(cached.read.get());
    }
    auto read = read_feishu_base_source(context, connection, six, *user, false, true);
    if (!read) return read;
    if (auto ok = check_deletion_unchanged(token, generation); !ok) return std::unexpected(ok.error());
    if (read->account_fingerprint != user->account_fingerprint) {
        reset_account_read_state(key);
        base::append_diagnostic_log_line("[bankruptcy] display_account_changed");
        return std::unexpected(access_forbidden());
    }
    // Only a read in which every table is Ready or Empty is kept. Storing one with a failed table
    // would repeat that failure to later callers; this way the next call tries again.
    const bool all_readable = std::all_of(read->tables.begin(), read->tables.end(), [](const auto& t) {
        return t.status == ReadStatus::Ready || t.status == ReadStatus::Empty;
    });
    // The invalidations value goes back as it was at the lookup, before the read began, so that
    // the store has the earlier state to compare with.
    if (all_readable)
        store_cached_base_read(key, *token, user->account_fingerprint, shape,
                               std::make_shared<const BaseSourceRead>(*read), cached.invalidations);
    return read;
}

}  // namespace qm::bankruptcy
