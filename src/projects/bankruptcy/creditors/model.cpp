/*
 * Decides what the creditors table looks like and what its cells may hold. The lists of columns,
 * amounts and options give each column its kind, and the schema check, the field definitions and
 * the edit validation consult the same lookups, so they agree. JSON becomes cells by shape alone;
 * validate_creditor_cells then applies the column rules and returns normalised cells. A new row
 * gets its board id after that, since validation refuses the column. The functions keep no state
 * between calls, and refusals are returned as the text to show.
 */
#include "projects/bankruptcy/creditors/model.h"

#include <algorithm>
#include <cmath>

#include "projects/bankruptcy/creditors/amount.h"
#include "projects/bankruptcy/core/source_read.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"

namespace qm::bankruptcy::creditors {

namespace {

// The order here is the order in which creditor_columns and creditors_missing_columns give the
// names. Keep the size in step: too small a number does not compile, but too large a one adds an
// empty name that would count as a column.
constexpr std::array<std::string_view, 29> kColumns = {
    "序号", "债权人名称", "类别", "是否有生效裁判文书", "债务清册金额", "联系人", "身份证号", "联系电话",
    "电子邮箱", "送达地址", "申报债权性质", "申报债权总额", "申报本金", "申报利息", "申报损害赔偿（违约金）",
    "申报迟延履行金", "申报其他费用", "审核确认债权性质", "审核确认债权总额", "审核确认本金", "审核确认利息",
    "审核确认损害赔偿（违约金）", "审核确认迟延履行金（劣后债权）", "审核确认其他费用", "债权审核备注", "初审人",
    "复核人", "审核状态", "卷宗台 ID"};

// Spellings must equal those in kColumns. "债务清册金额" is not listed, so it is defined, checked and
// edited as plain text.
constexpr std::array<std::string_view, 12> kAmountColumns = {
    "申报债权总额", "申报本金", "申报利息", "申报损害赔偿（违约金）", "申报迟延履行金", "申报其他费用",
    "审核确认债权总额", "审核确认本金", "审核确认利息", "审核确认损害赔偿（违约金）",
    "审核确认迟延履行金（劣后债权）", "审核确认其他费用"};

constexpr std::array<std::string_view, 2> kJudgmentOptions = {"是", "否"};
constexpr std::array<std::string_view, 6> kDeclaredNatureOptions = {"普通债权", "有财产担保债权", "职工债权",
                                                                    "税款债权", "建设工程款优先债权", "其他"};
// The declared natures plus two review outcomes, so a value valid here may be refused in the
// declared column.
constexpr std::array<std::string_view, 8> kConfirmedNatureOptions = {
    "普通债权", "有财产担保债权", "职工债权", "税款债权", "建设工程款优先债权", "其他", "不予确认", "暂缓确认"};
constexpr std::array<std::string_view, 4> kStatusOptions = {"待初审", "待复核", "已复核", "退回"};

bool is_people_column(std::string_view name) { return name == kInitialReviewerColumn || name == kReviewerColumn; }

// Takes a person as an object with id and name or as a pair of strings, id first. Other keys of an
// object are ignored.
std::optional<Member> member_from_json(const Json& json) {
    if (json.is_object()) {
        const auto id = json.find("id");
        const auto name = json.find("name");
        if (id == json.end() || name == json.end() || !id->is_string() || !name->is_string()) return std::nullopt;
        return Member{id->get<std::string>(), name->get<std::string>()};
    }
    if (json.is_array() && json.size() == 2 && json[0].is_string() && json[1].is_string())
        return Member{json[0].get<std::string>(), json[1].get<std::string>()};
    return std::nullopt;
}

// The amount-column rule of a row edit; its refusals are the amount texts.
std::expected<CellValue, std::string> amount_cell_edit(const CellValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return amount_cell_value(*text);
    // A number is turned into decimal text first, so typed and numeric amounts pass the same
    // parser and the same limit to whole cents.
    if (const auto* number = std::get_if<double>(&value)) return amount_cell_value(shortest_decimal_text(*number));
    if (std::holds_alternative<std::vector<Member>>(value))
        return std::unexpected(creditors_validation_error("金额格类型无效。"));
    return CellValue(std::monostate{});
}

// An empty value passes through and clears the cell. Numbers and people are refused, even for the
// sequence number, which is a text column.
std::expected<CellValue, std::string> plain_cell_edit(std::string_view column, const CellValue& value) {
    if (std::holds_alternative<std::monostate>(value)) return value;
    const auto* text = std::get_if<std::string>(&value);
    // Length is counted in Unicode scalars, not bytes, so a Chinese character counts as one.
    if (text == nullptr || core::count_scalars(*text) > kMaxCreditorTextChars)
        return std::unexpected(creditors_validation_error("债权格类型无效。"));
    if (const auto options = column_select_options(column)) {
        // Empty text is no option but means the choice is cleared; other text must equal an option
        // exactly.
        if (text->empty()) return CellValue(std::monostate{});
        if (std::find(options->begin(), options->end(), *text) == options->end())
            return std::unexpected(creditors_validation_error("单选项无效，请重新选择。"));
    }
    return value;
}

}  // namespace

std::span<const std::string_view> creditor_columns() { return kColumns; }

bool is_creditor_column(std::string_view name) {
    return std::find(kColumns.begin(), kColumns.end(), name) != kColumns.end();
}

bool is_amount_column(std::string_view name) {
    return std::find(kAmountColumns.begin(), kAmountColumns.end(), name) != kAmountColumns.end();
}

// No value means the column is not a single select, and callers use that as the test of its kind.
// The spans point at constants of this file and stay valid.
std::optional<std::span<const std::string_view>> column_select_options(std::string_view name) {
    if (name == "是否有生效裁判文书") return std::span<const std::string_view>(kJudgmentOptions);
    if (name == "申报债权性质") return std::span<const std::string_view>(kDeclaredNatureOptions);
    if (name == "审核确认债权性质") return std::span<const std::string_view>(kConfirmedNatureOptions);
    if (name == "审核状态") return std::span<const std::string_view>(kStatusOptions);
    return std::nullopt;
}

Json cell_value_json(const CellValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) return *text;
    // JSON has no infinity or NaN, so such a number goes out as null and reads back as an empty
    // cell.
    if (const auto* number = std::get_if<double>(&value)) return std::isfinite(*number) ? Json(*number) : Json();
    if (const auto* people = std::get_if<std::vector<Member>>(&value)) {
        Json out = Json::array();
        for (const Member& m : *people) out.push_back(Json{{"id", m.id}, {"name", m.name}});
        return out;
    }
    return Json();
}

// Checks shape only, not whether the value suits a column. An empty array gives an empty list of
// people, which is not the same as the empty cell that null gives; one unrecognised person refuses
// the whole cell.
std::expected<CellValue, std::string> cell_value_from_json(const Json& json) {
    if (json.is_string()) return CellValue(json.get<std::string>());
    if (json.is_number()) return CellValue(json.get<double>());
    if (json.is_array()) {
        std::vector<Member> people;
        for (const Json& e : json) {
            auto m = member_from_json(e);
            if (!m) return std::unexpected(std::string("单元格的值无法识别。"));
            people.push_back(std::move(*m));
        }
        return CellValue(std::move(people));
    }
    if (json.is_null()) return CellValue(std::monostate{});
    return std::unexpected(std::string("单元格的值无法识别。"));
}

Json cell_map_json(const CellMap& cells) {
    Json out = Json::object();
    for (const auto& [name, value] : cells) out[name] = cell_value_json(value);
    return out;
}

// The first bad cell refuses the whole map, so a caller never gets part of it.
std::expected<CellMap, std::string> cell_map_from_json(const Json& json) {
    if (!json.is_object()) return std::unexpected(std::string("单元格的值无法识别。"));
    CellMap out;
    for (const auto& [name, value] : json.items()) {
        auto cell = cell_value_from_json(value);
        if (!cell) return std::unexpected(std::move(cell).error());
        out[name] = std::move(*cell);
    }
    return out;
}

Json creditor_row_json(const CreditorRow& row) {
    Json out = Json::object();
    out["id"] = row.id;
    out["cells"] = cell_map_json(row.cells);
    out["mine"] = row.mine;
    // An unset flag goes out as null, so a reader can tell it from false.
    out["initialReviewerHasOther"] = row.initial_reviewer_has_other ? Json(*row.initial_reviewer_has_other) : Json();
    return out;
}

// Every column must be present with a fitting type; further fields in the table do no harm. Amount
// columns may be text as well as number, although creditor_field_definition makes them numbers.
bool creditors_schema_complete(const CreditorsTableContext& table) {
    for (const std::string_view column : kColumns) {
        const auto found = table.fields.find(std::string(column));
        if (found == table.fields.end()) return false;
        const std::string& type = found->second.type;
        bool ok = false;
        if (column_select_options(column)) ok = type == "select";
        else if (is_people_column(column)) ok = type == "user";
        else if (is_amount_column(column)) ok = type == "number" || type == "text";
        else ok = type == "text";
        if (!ok) return false;
    }
    return true;
}

// Looks at names only. A table can lack nothing here and still fail creditors_schema_complete
// because a column has the wrong type.
std::vector<std::string> creditors_missing_columns(const CreditorsTableContext& table) {
    std::vector<std::string> out;
    for (const std::string_view column : kColumns)
        if (!table.fields.contains(std::string(column))) out.emplace_back(column);
    return out;
}

std::expected<CreditorsTableContext, std::string> build_creditors_table_context(std::string base_token,
                                                                               std::string table_id,
                                                                               const Json& field_list) {
    // Two fields of one name are told apart from an unreadable list: the
    // shared reader refuses both, so the names are looked at first.
    if (auto list = cli_json_list(field_list, {"fields", "items"})) {
        // Entries without a text name are passed over here and left to the shared reader below.
        // Sorting puts equal names side by side, which adjacent_find needs.
        std::vector<std::string> names;
        for (const Json& e : *list)
            if (e.is_object() && e.contains("name") && e["name"].is_string()) names.push_back(e["name"].get<std::string>());
        std::sort(names.begin(), names.end());
        if (std::adjacent_find(names.begin(), names.end()) != names.end())
            return std::unexpected(creditors_validation_error("债权表存在同名列。"));
    }
    auto fields = parse_feishu_table_fields(field_list);
    if (!fields) return std::unexpected(creditors_boundary_error("schema", "债权表字段结构无法识别。"));
    CreditorsTableContext out{std::move(base_token), std::move(table_id), {}};
    for (FeishuTableField& f : *fields) out.fields[f.name] = CreditorsField{std::move(f.field_id), std::move(f.type)};
    return out;
}

// Blank amounts, which the parser gives as no value, become an empty cell rather than zero.
std::expected<CellValue, std::string> amount_cell_value(std::string_view text) {
    const AmountCents cents = parse_amount_cents(text);
    if (!cents) return std::unexpected(cents.error());
    if (!*cents) return CellValue(std::monostate{});
    // The cell is stored as a double, so the amount is read back and compared in cents. 123456
    // cents become 1234.56 and return as 123456. 9007199254740993 cents would already round to
    // 9007199254740992 in the conversion, and the comparison would refuse them.
    const double x = static_cast<double>(**cents) / 100.0;
    const AmountCents again = parse_amount_cents(shortest_decimal_text(x));
    if (!again || !*again || **again != **cents)
        return std::unexpected(std::string("金额无法精确保留到分，请在飞书中核对。"));
    return CellValue(x);
}

// Returns a normalised copy, or the first refusal and no cells at all. With new_row the name is
// required; without it, the map holds just the changed columns and may leave the name out.
std::expected<CellMap, std::string> validate_creditor_cells(const CellMap& cells, bool new_row) {
    if (!new_row && cells.empty()) return std::unexpected(creditors_validation_error("没有可提交的债权字段。"));
    CellMap out;
    for (const auto& [name, value] : cells) {
        // The board id and the two reviewer columns are known columns but can't be set through an
        // edit, so one of them refuses the whole map.
        if (!is_creditor_column(name) || name == kBoardIdColumn || is_people_column(name))
            return std::unexpected(creditors_validation_error("字段不在债权编辑范围内。"));
        auto normalised = is_amount_column(name) ? amount_cell_edit(value) : plain_cell_edit(name, value);
        if (!normalised) return std::unexpected(std::move(normalised).error());
        // Tested on the normalised value, so a null name and one of blanks are both refused. This
        // holds for edits too: a name may be left out but not emptied.
        if (name == kNameColumn) {
            const auto* text = std::get_if<std::string>(&*normalised);
            if (text == nullptr || core::is_blank(*text))
                return std::unexpected(creditors_validation_error("债权人名称不能为空。"));
        }
        out[name] = std::move(*normalised);
    }
    // Also catches an empty map for a new row, which the first check lets through.
    if (new_row && !out.contains(std::string(kNameColumn)))
        return std::unexpected(creditors_validation_error("债权人名称不能为空。"));
    return out;
}

// Tests the kinds in the same order as creditors_schema_complete, so a field made from this
// definition has a type that check accepts. Two decimals match the whole cents that
// amount_cell_value keeps.
Json creditor_field_definition(std::string_view column) {
    const std::string name(column);
    if (const auto options = column_select_options(column)) {
        Json list = Json::array();
        for (const std::string_view o : *options) list.push_back(Json{{"name", std::string(o)}});
        return Json{{"name", name}, {"type", "select"}, {"multiple", false}, {"options", std::move(list)}};
    }
    if (is_people_column(column)) return Json{{"name", name}, {"type", "user"}, {"multiple", false}};
    if (is_amount_column(column))
        return Json{{"name", name},
                    {"type", "number"},
                    {"style", Json{{"type", "plain"}, {"precision", 2}, {"thousands_separator", true}}}};
    return Json{{"name", name}, {"type", "text"}};
}

// Replaces an id already in the map, so call it once per new row and not on cells of an existing
// one.
CellMap insert_new_board_id(CellMap cells) {
    cells[std::string(kBoardIdColumn)] = core::new_uuid_v4();
    return cells;
}

// Logs only the category and hands the message back unchanged, ready to be returned as the error.
// The text shown to the user does not enter the log line.
std::string creditors_validation_error(std::string message) {
    base::append_diagnostic_log_line("[bankruptcy] creditors_error category=validation");
    return message;
}

// The reason goes to the log alone, so a caller that needs it on screen must put it in the
// message.
std::string creditors_boundary_error(std::string_view reason, std::string message) {
    base::append_diagnostic_log_line("[bankruptcy] creditors_error category=boundary reason=" + std::string(reason));
    return message;
}

}  // namespace qm::bankruptcy::creditors
