/*
 * Reads the creditors table, or one record of it, page by page and decodes the cells by column.
 * For each page read_creditor_rows has the tool write a record file into a protected folder, then
 * gives the summary and the records to CreditorRowsRead, which checks that the source is still the
 * same and returns the next offset. A doubt about the source, the paging or the record count fails
 * the whole read, so no partial table is returned; a cell that cannot be decoded is only counted.
 * finish is called once, after the last page.
 */
#include "projects/bankruptcy/creditors/backend_read.h"

#include <algorithm>

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "projects/bankruptcy/core/source_read.h"

namespace qm::bankruptcy::creditors {

namespace {

bool is_people_column(std::string_view column) {
    return column == kInitialReviewerColumn || column == kReviewerColumn;
}

// The known columns of the table in byte order of their names.
std::vector<std::pair<std::string, const CreditorsField*>> known_fields(const CreditorsTableContext& table) {
    std::vector<std::pair<std::string, const CreditorsField*>> out;
    // The pairs point into table.fields, so they hold only while the table lives unchanged.
    // Columns that are not creditor columns are left out and so are neither asked for nor checked.
    for (const auto& [name, field] : table.fields)
        if (is_creditor_column(name)) out.emplace_back(name, &field);
    return out;
}

// Takes whole numbers from zero up. A negative number, a fraction or a number written as text
// counts as missing.
std::optional<std::uint64_t> count_of(const Json& summary, const char* key) {
    const auto it = summary.find(key);
    if (it == summary.end() || !it->is_number_integer()) return std::nullopt;
    if (it->is_number_unsigned()) return it->get<std::uint64_t>();
    const auto v = it->get<std::int64_t>();
    if (v < 0) return std::nullopt;
    return static_cast<std::uint64_t>(v);
}

// A missing key gives none, while a key holding null gives a null value, so the two count as
// different when pages are compared.
std::optional<Json> optional_member(const Json& summary, const char* key) {
    const auto it = summary.find(key);
    if (it == summary.end()) return std::nullopt;
    return *it;
}

// With equal false this asks whether somebody other than id is in the cell. A cell that is not a
// list of people, an empty one included, answers false either way.
bool has_member_id(const CellValue& cell, std::string_view id, bool equal) {
    const auto* people = std::get_if<std::vector<Member>>(&cell);
    if (people == nullptr) return false;
    return std::any_of(people->begin(), people->end(), [&](const Member& m) { return (m.id == id) == equal; });
}

// Also writes a log line, so it should be called only where the read really fails.
std::unexpected<std::string> fail(std::string message, std::string_view reason) {
    return std::unexpected(creditors_backend_error(std::move(message), reason));
}


}  // namespace

// The log gets only the short reason; the message goes back unchanged for the user.
std::string creditors_backend_error(std::string message, std::string_view reason) {
    base::append_diagnostic_log_line("[bankruptcy-creditors] operation=backend status=failed reason=" +
                                     std::string(reason));
    return message;
}

// Looks for the most telling cause first: a fixed beginning of the detail, then whole words in it,
// and last the phase the request reached. Whole words matter because "type=timeout" is also part
// of "subtype=timeout", and a plain search could not tell them apart.
std::string remote_failure_reason(const FeishuCliError& failure) {
    const std::string detail = failure.detail.value_or("");
    if (detail.starts_with("spawn_failed ")) return "remote_spawn";
    if (detail.starts_with("timeout_secs=")) return "remote_timeout";
    std::vector<std::string> words;
    std::string word;
    std::size_t pos = 0;
    // Runs one turn past the end, where the default step has length 0, so that the last word is
    // stored before the loop stops.
    while (pos <= detail.size()) {
        const core::Utf8Step step = pos < detail.size() ? core::decode_utf8_at(detail, pos) : core::Utf8Step{};
        if (step.length == 0 || (step.valid && core::is_unicode_whitespace(step.scalar))) {
            if (!word.empty()) words.push_back(std::move(word));
            word.clear();
            if (step.length == 0) break;
        } else {
            // Bytes that do not decode stay part of the word instead of splitting it.
            word += detail.substr(pos, step.length);
        }
        pos += step.length;
    }
    const auto has = [&](std::string_view w) { return std::find(words.begin(), words.end(), w) != words.end(); };
    if (has("type=timeout") || has("subtype=timeout") || has("subtype=request_timeout")) return "remote_timeout";
    if (has("type=network")) return "remote_network";
    switch (failure.phase) {
        case RequestPhase::NotLaunched: return "remote_not_launched";
        case RequestPhase::Rejected: return "remote_rejected";
        case RequestPhase::Ambiguous: return "remote_ambiguous";
    }
    // A phase value outside the three is treated like an unclear outcome.
    return "remote_ambiguous";
}

// Looks only at the stored mapping, so a bad one is refused before anything is sent.
std::expected<void, std::string> check_creditors_table_binding(const CreditorsTableContext& table) {
    if (!is_valid_feishu_id(table.base_token) || !is_valid_feishu_id(table.table_id))
        return fail("债权人总表标识无效，请刷新后重试。", "local_input");
    std::set<std::string> ids;
    for (const auto& [name, field] : known_fields(table)) {
        if (!is_valid_feishu_id(field->field_id)) return fail("债权字段映射已变化，请刷新表结构。", "schema_mapping");
        // With two columns on one field id, the same remote field would fill both.
        if (!ids.insert(field->field_id).second) return fail("债权字段映射不唯一，请刷新表结构。", "schema_mapping");
    }
    return {};
}

// Text comes as a string or as an array of pieces, which are joined without a separator: "a"
// followed by an object with text "b" gives "ab". An empty array gives empty text. One unknown
// piece gives none for the whole value, so no shortened text gets through.
std::optional<std::string> value_text(const Json& value) {
    if (value.is_string()) return value.get<std::string>();
    if (!value.is_array()) return std::nullopt;
    std::string out;
    for (const Json& e : value) {
        if (e.is_string()) {
            out += e.get<std::string>();
        } else if (e.is_object() && e.contains("text") && e["text"].is_string()) {
            out += e["text"].get<std::string>();
        } else {
            return std::nullopt;
        }
    }
    return out;
}

// The column decides the reading first, in the order people, select, amount, text; the field type
// matters only for select columns. Null is an empty cell for every column.
std::variant<CellValue, CellDecodeFailure> decode_creditor_cell(std::string_view column, std::string_view field_type,
                                                                const Json& value) {
    if (value.is_null()) return CellValue(std::monostate{});
    if (is_people_column(column)) {
        if (!value.is_array()) return CellDecodeFailure{"people_shape"};
        std::vector<Member> people;
        for (const Json& e : value) {
            // One entry without a valid id fails the whole cell. Leaving it out would make the
            // cell look as if that reviewer were not there, and the ownership flags of the row are
            // worked out from this list.
            if (!e.is_object() || !e.contains("id") || !e["id"].is_string() ||
                !is_valid_feishu_id(e["id"].get<std::string>()))
                return CellDecodeFailure{"people_identity"};
            // The name is only for show: display_name stands in for a missing name, and a person
            // with neither is kept with an empty one.
            std::string name;
            if (e.contains("name") && e["name"].is_string()) name = e["name"].get<std::string>();
            else if (e.contains("display_name") && e["display_name"].is_string()) name = e["display_name"].get<std::string>();
            people.push_back({e["id"].get<std::string>(), std::move(name)});
        }
        return CellValue(std::move(people));
    }
    // An option column whose field is of another type is not refused here but goes on to the
    // readings below.
    if (column_select_options(column) && field_type == "select") {
        if (!value.is_array()) return CellDecodeFailure{"select_shape"};
        if (value.empty()) return CellValue(std::monostate{});
        // Several choices are a failure, since picking one of them would hide the others.
        if (value.size() > 1) return CellDecodeFailure{"select_multiple"};
        if (!value[0].is_string()) return CellDecodeFailure{"select_shape"};
        return CellValue(value[0].get<std::string>());
    }
    if (is_amount_column(column)) {
        // A number is first written out as text, so numbers and typed amounts go through the same
        // parser.
        const std::optional<std::string> text = value.is_number() ? std::optional<std::string>(value.dump()) : value_text(value);
        if (!text) return CellDecodeFailure{"amount_shape"};
        auto amount = amount_cell_value(*text);
        // An amount that does not parse keeps its text and is not an unreadable cell. take_records
        // recognizes it by the string in an amount column and counts it apart.
        if (!amount) return CellValue(*text);
        return *amount;
    }
    auto text = value_text(value);
    if (!text) return CellDecodeFailure{"text_shape"};
    return CellValue(std::move(*text));
}

CreditorRowsRead::CreditorRowsRead(const CreditorsTableContext& table, std::string user_id,
                                   std::optional<std::string> record_id)
    : table_(table), user_id_(std::move(user_id)), record_id_(std::move(record_id)) {}

// Checks a page's summary and also remembers its rev and query context for the next page, so each
// page should pass through here once and in order.
std::expected<void, std::string> CreditorRowsRead::check_summary(const Json& summary) {
    const auto text_is = [&](const char* key, const std::string& want) {
        const auto it = summary.find(key);
        return it != summary.end() && it->is_string() && it->get<std::string>() == want;
    };
    if (!summary.is_object() || !text_is("base_token", table_.base_token) || !text_is("table_id", table_.table_id))
        return fail("债权读取来源已变化，请刷新后重试。", "read_manifest");
    if (!count_of(summary, "records_count")) return fail("债权读取摘要缺少记录数。", "read_manifest");
    const auto more = summary.find("has_more");
    if (more == summary.end() || !more->is_boolean()) return fail("债权读取摘要缺少分页状态。", "read_manifest");
    const auto rev = optional_member(summary, "rev");
    const auto query = optional_member(summary, "query_context");
    // The first page has nothing to be compared with; every later one must carry the same rev and
    // query context, or the rows would come from different states of the table.
    const bool changed = has_previous_ && (rev != rev_ || query != query_context_);
    // A page that announces another must have both values, otherwise the next page could not be
    // compared. A read of one record may not announce more at all.
    const bool unpinned = more->get<bool>() && (!rev || !query || record_id_);
    if (changed || unpinned) return fail("分页期间债权来源或读取范围已变化，请刷新后重试。", "read_manifest");
    rev_ = rev;
    query_context_ = query;
    has_previous_ = true;
    const auto columns = summary.find("columns");
    if (columns == summary.end() || !columns->is_object()) return fail("债权读取缺少列结构。", "read_manifest");
    std::set<std::string> ids;
    for (const auto& [name, field] : known_fields(table_)) {
        const auto c = columns->find(name);
        // The column must still have the field id of the stored mapping. If two columns had
        // swapped names, their values would otherwise land under the wrong headings.
        const bool same = c != columns->end() && c->is_object() && c->contains("field_id") &&
                          (*c)["field_id"].is_string() && is_valid_feishu_id((*c)["field_id"].get<std::string>()) &&
                          (*c)["field_id"].get<std::string>() == field->field_id;
        if (!same) return fail("债权字段映射已变化，请刷新表结构。", "schema_mapping");
        if (!ids.insert(field->field_id).second) return fail("债权字段映射不唯一，请刷新表结构。", "schema_mapping");
    }
    return {};
}

// Adds the rows straight to the result, so after an error the rows before the bad line are already
// in it and the whole read has to be given up.
std::expected<std::size_t, std::string> CreditorRowsRead::take_records(std::string_view records) {
    const auto fields = known_fields(table_);
    std::size_t taken = 0;
    std::size_t start = 0;
    while (start < records.size()) {
        const auto end = records.find('\n', start);
        const std::string_view line = records.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        // The last line counts even without a line break after it.
        start = end == std::string_view::npos ? records.size() : end + 1;
        if (is_blank_ndjson_line(line)) continue;
        // Parses without exceptions; a broken line comes back as a discarded value.
        const Json record = Json::parse(line, nullptr, false);
        if (record.is_discarded()) return fail("债权记录格式无法识别。", "read_manifest");
        const auto id = record.is_object() ? record.find("record_id") : record.end();
        if (!record.is_object() || id == record.end() || !id->is_string() || !is_valid_feishu_id(id->get<std::string>()))
            return fail("债权记录缺少有效标识。", "read_manifest");
        const std::string record_id = id->get<std::string>();
        // The ids are remembered across pages, so a record that shifts onto a later page is
        // noticed as a repeat. In a read of one record every other id is refused.
        if (!seen_.insert(record_id).second || (record_id_ && record_id != *record_id_))
            return fail("债权读取返回重复或不匹配记录。", "read_manifest");
        CreditorRow row;
        row.id = record_id;
        bool initial_unreadable = false;
        for (const auto& [name, field] : fields) {
            const auto member = record.find(name);
            // A column absent from the record reads as null and so becomes an empty cell.
            const Json value = member == record.end() ? Json() : *member;
            auto cell = decode_creditor_cell(name, field->type, value);
            if (auto* failure = std::get_if<CellDecodeFailure>(&cell)) {
                // The unreadable cell is left out of row.cells, while an empty one is stored there
                // as an empty value, so the two can be told apart. Failures in the serial and name
                // columns are counted a second time as key cells.
                ++out_.unreadable_cells;
                if (name == kSerialColumn || name == kNameColumn) ++out_.unreadable_key_cells;
                if (name == kInitialReviewerColumn) initial_unreadable = true;
                ++reasons_[failure->reason];
                continue;
            }
            CellValue& value_cell = std::get<CellValue>(cell);
            if (is_amount_column(name) && std::holds_alternative<std::string>(value_cell)) ++amount_failures_;
            row.cells[name] = std::move(value_cell);
        }
        const auto cell_of = [&](std::string_view column) {
            const auto it = row.cells.find(std::string(column));
            return it == row.cells.end() ? CellValue(std::monostate{}) : it->second;
        };
        // An unreadable reviewer cell counts as not being the user's.
        row.mine = has_member_id(cell_of(kInitialReviewerColumn), user_id_, true) ||
                   has_member_id(cell_of(kReviewerColumn), user_id_, true);
        // Three answers: nothing when the cell could not be read, false when it is empty or names
        // only the user, true when someone else is in it. Turning the first into false would hide
        // another reviewer.
        row.initial_reviewer_has_other =
            initial_unreadable ? std::nullopt
                               : std::optional<bool>(has_member_id(cell_of(kInitialReviewerColumn), user_id_, false));
        out_.rows.push_back(std::move(row));
        ++taken;
    }
    return taken;
}

// Takes one page in a fixed order: the summary is checked before any record is read, the size
// before the decoding, and the record count after it. Returns the offset of the next page, or none
// after the last.
std::expected<std::optional<std::uint64_t>, std::string> CreditorRowsRead::page(const Json& summary,
                                                                                std::string_view records) {
    if (pages_ >= kMaxCreditorReadPages) return fail("债权人总表尚未完整读取，请刷新后重试。", "read_manifest");
    ++pages_;
    if (auto checked = check_summary(summary); !checked) return std::unexpected(checked.error());
    // A page that is too large on its own sets the total just above the limit and is not added, so
    // the sum cannot overflow.
    bytes_ = records.size() > kMaxCreditorReadBytes ? kMaxCreditorReadBytes + 1 : bytes_ + records.size();
    if (bytes_ > kMaxCreditorReadBytes)
        return fail("债权人总表超过本次安全读取上限，未采用不完整记录。", "read_manifest");
    const auto taken = take_records(records);
    if (!taken) return std::unexpected(taken.error());
    // check_summary has already made sure that this count, and has_more below, are there and of
    // the right type.
    const std::uint64_t count = *count_of(summary, "records_count");
    if (count != *taken || (record_id_ && out_.rows.size() > 1))
        return fail("债权记录数量与读取摘要不一致。", "read_manifest");
    if (!summary["has_more"].get<bool>()) return std::optional<std::uint64_t>();
    // An empty page that promises more would let the reading go on without gaining rows.
    if (count == 0) return fail("债权分页没有前进，未采用不完整记录。", "read_manifest");
    const auto next = count_of(summary, "next_offset");
    // The offset must grow: after a page read at offset 200, a next offset of 200 or less is
    // refused, since it would read the same rows again.
    if (!next || *next <= offset_) return fail("债权分页缺少有效下一页。", "read_manifest");
    offset_ = *next;
    return std::optional<std::uint64_t>(offset_);
}

// Logs the counts by reason, without cell contents, and moves the rows out, so the reader is used
// up afterwards.
CreditorsReadOutcome CreditorRowsRead::finish() {
    for (const auto& [reason, count] : reasons_)
        base::append_diagnostic_log_line("[bankruptcy-creditors] operation=decode_cells reason=" + reason +
                                         " count=" + std::to_string(count));
    if (amount_failures_ > 0)
        base::append_diagnostic_log_line("[bankruptcy-creditors] operation=read_amounts reason=parse_failed count=" +
                                         std::to_string(amount_failures_));
    return std::move(out_);
}

std::expected<CreditorsReadOutcome, std::string> read_creditor_rows(
    const FeishuCliContext& context, const CreditorsTableContext& table, const std::string& user_id,
    const std::optional<std::string>& record_id) {
    if (auto bound = check_creditors_table_binding(table); !bound) return std::unexpected(bound.error());
    // The record id is checked here, before the folder is made and the tool is run.
    if (record_id && !is_valid_feishu_id(*record_id)) return fail("债权记录标识无效。", "local_input");
    auto folder = create_protected_read_dir();
    if (!folder) return fail("无法准备受保护的债权读取。", "local_payload");
    std::vector<std::string> field_ids;
    // Only known columns are requested, so other columns in the table are not fetched.
    for (const auto& [name, field] : known_fields(table)) field_ids.push_back(field->field_id);
    CreditorRowsRead read(table, user_id, record_id);
    for (std::size_t page = 0;; ++page) {
        // Stops before asking for one page too many; page keeps the same limit for its own
        // callers.
        if (page >= kMaxCreditorReadPages) return fail("债权人总表尚未完整读取，请刷新后重试。", "read_manifest");
        // The page number in the name keeps the pages of one read from overwriting each other.
        const std::string file = "creditors-" + std::to_string(page) + ".ndjson";
        FeishuQuery query = FeishuQuery::of(FeishuQuery::Kind::ReadRecordPage);
        query.base_token = table.base_token;
        query.table_id = table.table_id;
        query.offset = read.offset();
        query.field_ids = field_ids;
        query.output = file;
        query.record_id = record_id;
        auto printed = run_feishu_query(query, context, folder->path());
        if (!printed) return fail("无法读取债权人总表，请刷新后重试。", remote_failure_reason(printed.error()));
        Json summary = *printed;
        const auto summary_path = summary_file_of(folder->path() / file);
        std::error_code ec;
        // A summary file beside the records replaces the printed answer. Looking at the link
        // itself means that a link to nothing also counts as present and goes to the file reader,
        // instead of being passed over in favour of the printed answer.
        if (std::filesystem::exists(std::filesystem::symlink_status(summary_path, ec))) {
            auto text = read_feishu_record_file(summary_path);
            if (!text) return fail("债权读取摘要不可读。", "read_artifact");
            summary = Json::parse(*text, nullptr, false);
            if (summary.is_discarded()) return fail("债权读取摘要格式无效。", "read_manifest");
        }
        auto records = read_feishu_record_file(folder->path() / file);
        if (!records) {
            // The summary is checked even though the records cannot be read, so a changed source
            // is reported as such rather than as an unreadable file.
            if (auto checked = read.check_summary(summary); !checked) return std::unexpected(checked.error());
            return fail("债权读取内容不可读。", "read_artifact");
        }
        auto next = read.page(summary, *records);
        if (!next) return std::unexpected(next.error());
        // An empty value inside the successful result marks the last page. Otherwise the reader
        // has already stored the new offset, and the next query takes it from there.
        if (!*next) break;
    }
    return read.finish();
}

}  // namespace qm::bankruptcy::creditors
