// `submit_case_overview_projection`: the refill round's board JSON, checked
// row by row and staged for the round; nothing is written to the database.
// The staged submission is JSON in the payload's own field names:
//   {"payload": {party_contacts, fee_records, case_timeline, case_elements,
//                ignored_case_element_key_count, zero_reason, skipped_rows},
//    "catalog_rows": [...], "exclusion_suggestions": [...],
//    "skipped_rows": [{"section", "row", "reason"}]}
#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "models/connectors/workspace_connector.h"
#include "foundation/core/utf8.h"
#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

using core::Json;
using host_tools::HostToolError;
using host_tools::ToolOutput;
using host_tools::ToolResult;

// Applied twice: rows_of caps each submitted array with it, and the end of validation caps the
// accepted contact, fee and timeline rows taken together.
constexpr size_t kMaxRows = connectors::kCaseOverviewProjectionMaxRows;
// 64 KiB, measured on the arguments serialised again as JSON text; exactly 65536 bytes still
// passes.
constexpr size_t kMaxArgumentBytes = 65536;
// Follows the specific error on a new line in a refusal, so the agent corrects the named spot
// instead of rewriting the report.
constexpr std::string_view kRejectionSuffix =
    "看板 JSON 未被接受；报告正文仍保留。只改正被点名的表、行和字段后再次调用 submit_case_overview_projection。";

// Each pair maps the key the agent sends (first) to the payload's field name (second), as 承办法官 to
// handling_judge.
const std::vector<std::pair<std::string_view, std::string_view>>& case_element_keys() {
    return connectors::case_overview_element_keys();
}

// Matched as whole strings after normalisation: **证据材料** passes, 证据 does not.
const std::set<std::string>& categories() {
    static const std::set<std::string> c{"起诉状/申请书", "答辩状/代理词", "证据材料", "法院文书", "合同协议", "沟通记录", "其他"};
    return c;
}

// Trims and removes emphasis marks around the whole value, until nothing changes.
std::string normalize_projection_text(std::string_view text) {
    std::string s(core::trim_unicode_whitespace(text));
    // One pass may expose a mark whose turn has already gone by: _`张三`_ loses the underscores in
    // the first pass, the backticks in the second, and the third changes nothing. A pass that
    // changes the text shortens it, so the loop ends.
    for (;;) {
        const std::string before = s;
        // Two-character marks come before their one-character forms. The size test stops one mark
        // from serving as both opening and closing. Asterisks left at either end go afterwards
        // even when unpaired, so **张三 becomes 张三, while a lone underscore or backtick stays.
        for (std::string_view pair : {"**", "__", "`", "*", "_"})
            if (s.size() >= 2 * pair.size() && s.starts_with(pair) && s.ends_with(pair))
                s = std::string(core::trim_unicode_whitespace(s.substr(pair.size(), s.size() - 2 * pair.size())));
        while (s.starts_with("*")) s.erase(0, 1);
        while (s.ends_with("*")) s.pop_back();
        s = std::string(core::trim_unicode_whitespace(s));
        if (s == before) return s;
    }
}

// Keeps the text before the earliest bracket or 执行员: 李四（审判长） gives 李四. A value that starts with
// one of these becomes empty, which the caller has to treat as absent.
std::string normalize_handling_judge(std::string_view text) {
    std::string s(text);
    for (std::string_view cut : {"（", "(", "执行员"})
        if (auto p = s.find(cut); p != std::string::npos) s.resize(p);
    return std::string(core::trim_unicode_whitespace(s));
}

// A row left out while the rest of the submission goes on. Rows count from 1, as in the error
// texts. The initialisers elsewhere are positional, so the member order section, reason, row
// matters.
struct Skipped {
    std::string section, reason;
    size_t row = 0;
};

// Holds the state of one validation. The skipped list grows across all sections in the order they
// are checked, so it may be turned into output once the last section is done.
struct Validator {
    std::vector<Skipped> skipped;

    // Why a value was refused: too long, or of the wrong shape.
    struct Refusal {
        // The one distinction soft needs: an over-long value costs a row, a wrong shape costs the
        // whole submission.
        bool too_long = false;
        std::string message;
    };

    // Absent, a normalised text, or why it was refused.
    std::expected<std::optional<std::string>, Refusal> read(const Json& row, std::string_view key,
                                                            std::string_view section, size_t n, size_t max) {
        const std::string k(key);
        // The contains test has to come first, because indexing a const JSON object with a missing
        // key is undefined. Missing and null mean the same from here on.
        if (!row.contains(k) || row[k].is_null()) return std::optional<std::string>();
        const Json& v = row[k];
        std::string text;
        if (v.is_boolean()) text = v.get<bool>() ? "true" : "false";
        else if (v.is_number()) text = core::to_json_text(v);
        else if (v.is_string()) text = v.get<std::string>();
        else {
            // An array is accepted as a list of strings, with nulls allowed; a single number or
            // nested object in it refuses the value.
            bool strings = v.is_array();
            if (strings)
                for (const auto& e : v) strings &= e.is_string() || e.is_null();
            if (!strings)
                return std::unexpected(Refusal{false, fmt::format("{} 第 {} 行的 {} 必须是字符串或 null（收到的是 {}）。正确样例：\"申请人；委托人\"。只改被点名的字段。",
                                                   section, n, key, v.is_array() ? "array" : "object")});
            // Joins the parts with a full-width semicolon and drops null and blank ones, so [" 申请人
            // ", null, "委托人"] becomes 申请人；委托人. An array with nothing usable leaves the text empty
            // and counts as absent.
            for (const auto& e : v) {
                if (e.is_null()) continue;
                const std::string_view t = core::trim_unicode_whitespace(e.get_ref<const std::string&>());
                if (t.empty()) continue;
                if (!text.empty()) text += "；";
                text += t;
            }
        }
        std::string normalized = normalize_projection_text(text);
        // A value made up of marks alone, such as ***, ends here as absent, not as an empty
        // string.
        if (normalized.empty()) return std::optional<std::string>();
        // Limits count Unicode characters after normalisation, not bytes: 200 Chinese characters
        // fit a limit of 200 although they take 600 bytes in UTF-8.
        if (core::count_scalars(normalized) > max)
            return std::unexpected(Refusal{true, fmt::format("{} 第 {} 行的 {} 超过 {} 字", section, n, key, max)});
        return std::optional<std::string>(std::move(normalized));
    }

    // Absent, a normalised text, or an error text.
    std::expected<std::optional<std::string>, std::string> plain(const Json& row, std::string_view key,
                                                                  std::string_view section, size_t n, size_t max) {
        // Drops the distinction between the two refusals, so here an over-long value ends the
        // validation too. The catalog and exclusion rows are read this way.
        auto v = read(row, key, section, n, max);
        if (!v) return std::unexpected(std::move(v.error().message));
        return std::move(*v);
    }

    // The same; an over-long value skips the row (false), other errors pass.
    std::expected<bool, std::string> soft(const Json& row, std::string_view key, std::string_view section, size_t n,
                                          size_t max, Json& out) {
        auto v = read(row, key, section, n, max);
        if (!v) {
            if (!v.error().too_long) return std::unexpected(std::move(v.error().message));
            skipped.push_back({std::string(section), std::move(v.error().message), n});
            return false;
        }
        // An absent value also returns true and leaves out untouched; the caller must look in out
        // to learn whether a required field arrived.
        if (*v) out[std::string(key)] = **v;
        return true;
    }
};

// The pointer refers into args and is valid as long as args is. A table has to be present even
// when empty; null is refused as not being an array.
std::expected<const Json*, std::string> rows_of(const Json& args, std::string_view key) {
    const std::string k(key);
    if (!args.contains(k)) return std::unexpected("缺少字段 " + k);
    if (!args[k].is_array()) return std::unexpected(k + " 必须是数组");
    if (args[k].size() > kMaxRows) return std::unexpected(fmt::format("{} 行数超过 {}", k, kMaxRows));
    return &args[k];
}

// Drives the shared loop over the record tables. The required name has to equal the first entry of
// fields, since the loop takes its limit from there and starts the optional fields at the second
// entry.
struct RecordTable {
    std::string_view section, required;
    std::vector<std::pair<std::string_view, size_t>> fields;  // the required one first
};

}  // namespace

// There are two outcomes for bad input. An error return refuses everything and names the first
// problem met, so the order of the checks decides which one the agent sees; a skip drops one row,
// records why and carries on. Nothing outside the function changes, which lets the caller keep an
// earlier staging on refusal.
std::expected<Json, std::string> validate_case_overview_projection_args(const Json& args,
                                                                        const std::set<std::string>& host_list) {
    if (!args.is_object()) return std::unexpected(std::string("submit_case_overview_projection 参数必须是 JSON 对象"));
    // Comes before the field checks, so an oversized field is reported as total size rather than
    // by its own limit.
    if (core::to_json_text(args).size() > kMaxArgumentBytes)
        return std::unexpected(fmt::format("submit_case_overview_projection 总载荷超过 {} 字节", kMaxArgumentBytes));
    Validator v;
    Json payload = Json::object();
    const std::vector<RecordTable> tables{
        {"party_contacts", "name", {{"name", 200}, {"role", 200}, {"aliases", 500}, {"phone", 200}, {"email", 320}, {"id_no", 200}, {"address", 500}}},
        {"fee_records", "item", {{"item", 500}, {"amount", 200}, {"charged_at", 100}, {"receipt_no", 200}, {"note", 1000}}},
        {"case_timeline", "event", {{"event", 300}, {"date", 100}, {"note", 2000}, {"expires_at", 100}}},
    };
    // Counts accepted rows, not submitted ones: a submission whose rows are all skipped counts as
    // empty and needs a zero_reason.
    size_t record_rows = 0;
    for (const auto& t : tables) {
        const Json* rows = QM_TRY(rows_of(args, t.section));
        Json accepted = Json::array();
        size_t n = 0;
        for (const auto& row : *rows) {
            // Raised before any check so that skipped rows keep their place in the numbering and
            // messages match the agent's own array.
            ++n;
            if (!row.is_object()) return std::unexpected(fmt::format("{} 第 {} 行不是对象", t.section, n));
            Json out = Json::object();
            // An over-long required value has already been recorded as a skip, so the row is left
            // before its other fields are looked at.
            if (!QM_TRY(v.soft(row, t.required, t.section, n, t.fields.front().second, out))) continue;
            std::optional<bool> our_side;
            // Checked before the missing-field test: a non-boolean here refuses the submission
            // even when the row has no name. Null leaves our_side unset, and the key is then
            // omitted from the output rather than set to false.
            if (t.section == "party_contacts" && row.contains("is_our_side") && !row["is_our_side"].is_null()) {
                if (!row["is_our_side"].is_boolean())
                    return std::unexpected(fmt::format("party_contacts 第 {} 行的 is_our_side 只能是 true/false/null", n));
                our_side = row["is_our_side"].get<bool>();
            }
            // Covers a field that is missing, null or empty after normalisation, since soft writes
            // nothing for any of them.
            if (!out.contains(std::string(t.required))) {
                v.skipped.push_back({std::string(t.section), "缺少必填字段 " + std::string(t.required), n});
                continue;
            }
            bool keep = true;
            // Stops at the first over-long field, so a row adds at most one skip reason.
            for (size_t i = 1; i < t.fields.size() && keep; ++i)
                keep = QM_TRY(v.soft(row, t.fields[i].first, t.section, n, t.fields[i].second, out));
            if (!keep) continue;
            if (our_side) out["is_our_side"] = *our_side;
            accepted.push_back(std::move(out));
        }
        record_rows += accepted.size();
        payload[std::string(t.section)] = std::move(accepted);
    }
    // The case elements.
    if (!args.contains("case_elements")) return std::unexpected(std::string("缺少字段 case_elements"));
    if (!args["case_elements"].is_object()) return std::unexpected(std::string("case_elements 必须是对象"));
    Json elements = Json::object();
    uint64_t ignored = 0;
    std::vector<std::string> keys;
    for (const auto& [k, _] : args["case_elements"].items()) keys.push_back(k);
    // Sorting fixes which of several bad keys is named in the error, whatever order the object
    // yields them in.
    std::sort(keys.begin(), keys.end());
    for (const auto& k : keys) {
        const Json& value = args["case_elements"][k];
        // Type and length are checked before the key is looked up, so even an unknown key can
        // refuse the submission.
        if (!value.is_null() && !value.is_string())
            return std::unexpected("case_elements 的 key「" + k + "」的 value 必须是字符串或 null");
        std::optional<std::string> text;
        if (value.is_string()) {
            std::string n = normalize_projection_text(value.get<std::string>());
            if (core::count_scalars(n) > 200) return std::unexpected("case_elements 的 key「" + k + "」超过 200 字");
            if (!n.empty()) text = std::move(n);
        }
        auto known = std::find_if(case_element_keys().begin(), case_element_keys().end(),
                                  [&](const auto& p) { return p.first == k; });
        if (known == case_element_keys().end()) {
            // Unknown keys do no harm beyond this count, and a null value counts too.
            ++ignored;
            continue;
        }
        if (text && known->second == "handling_judge") text = normalize_handling_judge(*text);
        // The second emptiness test is needed because cutting the judge's name can leave nothing.
        if (text && !text->empty()) elements[std::string(known->second)] = *text;
    }
    // The proposed catalog and exclusion suggestions.
    Json catalog = Json::array();
    {
        const Json* rows = QM_TRY(rows_of(args, "material_catalog"));
        size_t n = 0;
        for (const auto& row : *rows) {
            ++n;
            if (!row.is_object()) return std::unexpected(fmt::format("material_catalog 第 {} 行不是对象", n));
            auto file = QM_TRY(v.plain(row, "file_name", "material_catalog", n, 500));
            if (!file) return std::unexpected(fmt::format("material_catalog 第 {} 行缺少 file_name", n));
            auto category = QM_TRY(v.plain(row, "category", "material_catalog", n, 40));
            // Runs before the file look-up, so a wrong category refuses the submission even for a
            // file that would be dropped. Leaving the category out is allowed.
            if (category && !categories().contains(*category))
                return std::unexpected(fmt::format("material_catalog 第 {} 行的 category「{}」不是七枚举之一", n, *category));
            // The name must equal a listed one exactly; a miss costs the row alone.
            if (!host_list.contains(*file)) {
                v.skipped.push_back({"material_catalog", "file_name「" + *file + "」不在本轮 Host 清单中，该行已丢弃", n});
                continue;
            }
            // Read after the look-up, so an over-long display_name or side cannot refuse the
            // submission for a dropped row.
            auto display = QM_TRY(v.plain(row, "display_name", "material_catalog", n, 200));
            auto side = QM_TRY(v.plain(row, "side", "material_catalog", n, 80));
            Json out = Json::object();
            out["file_name"] = *file;
            if (category) out["category"] = *category;
            if (display) out["display_name"] = *display;
            if (side) out["side"] = *side;
            catalog.push_back(std::move(out));
        }
    }
    Json exclusions = Json::array();
    {
        const Json* rows = QM_TRY(rows_of(args, "exclusion_suggestions"));
        size_t n = 0;
        for (const auto& row : *rows) {
            ++n;
            if (!row.is_object()) return std::unexpected(fmt::format("exclusion_suggestions 第 {} 行不是对象", n));
            auto file = QM_TRY(v.plain(row, "file_name", "exclusion_suggestions", n, 500));
            if (!file) return std::unexpected(fmt::format("exclusion_suggestions 第 {} 行缺少 file_name", n));
            // Optional, but over 200 characters it refuses the whole submission instead of
            // skipping the row.
            auto reason = QM_TRY(v.plain(row, "reason", "exclusion_suggestions", n, 200));
            Json out = Json::object();
            out["file_name"] = *file;
            if (reason) out["reason"] = *reason;
            exclusions.push_back(std::move(out));
        }
    }
    std::optional<std::string> zero_reason;
    // Validated even when records exist: a blank reason is refused though a valid one would be
    // discarded below.
    if (args.contains("zero_reason") && !args["zero_reason"].is_null()) {
        if (!args["zero_reason"].is_string()) return std::unexpected(std::string("zero_reason 必须是字符串或 null"));
        const std::string_view z = core::trim_unicode_whitespace(args["zero_reason"].get_ref<const std::string&>());
        if (z.empty()) return std::unexpected(std::string("zero_reason 不能是空字符串；没有说明时请传 null"));
        if (core::count_scalars(z) > 500) return std::unexpected(std::string("zero_reason 超过 500 字"));
        zero_reason = std::string(z);
    }
    // A reason for having no records would contradict accepted ones.
    if (record_rows > 0) zero_reason.reset();
    // The structure rules of a payload.
    if (record_rows > kMaxRows) return std::unexpected(std::string("投影记录总数超过 1536"));
    if (record_rows == 0 && !zero_reason)
        return std::unexpected(std::string("三张记录表（party_contacts / fee_records / case_timeline）全空时必须填写 zero_reason"));
    // The same skips in two forms: section#row:reason lines inside the payload, and objects beside
    // it from which the tool builds its answer and log line.
    Json skipped_lines = Json::array(), skipped_rows = Json::array();
    for (const auto& s : v.skipped) {
        skipped_lines.push_back(fmt::format("{}#{}:{}", s.section, s.row, s.reason));
        skipped_rows.push_back(Json{{"section", s.section}, {"row", s.row}, {"reason", s.reason}});
    }
    // No recognised element with a value gives null, not an empty object.
    payload["case_elements"] = elements.empty() ? Json() : elements;
    payload["ignored_case_element_key_count"] = ignored;
    payload["zero_reason"] = zero_reason ? Json(*zero_reason) : Json();
    payload["skipped_rows"] = std::move(skipped_lines);
    Json out = Json::object();
    out["payload"] = std::move(payload);
    out["catalog_rows"] = std::move(catalog);
    out["exclusion_suggestions"] = std::move(exclusions);
    out["skipped_rows"] = std::move(skipped_rows);
    return out;
}

namespace {

// The schema and description are the workspace connector's, so the tool the
// agent calls and the registry's view of it cannot drift apart.
host_tools::HostToolDescriptor projection_descriptor() {
    return {"submit_case_overview_projection", connectors::case_overview_projection_tool_description(),
            connectors::case_overview_projection_input_schema(), false};
}

// Connects the validator to the front door it shares with its creator. call is const, yet it
// changes the door's state through the pointer.
class SubmitProjectionTool final : public host_tools::DescribedTool {
public:
    explicit SubmitProjectionTool(std::shared_ptr<CaseOverviewFrontDoor> door)
        : DescribedTool(projection_descriptor()), door_(std::move(door)) {}

    ToolResult<ToolOutput> call(const Json& arguments, const host_tools::ToolCallContext&) const override {
        auto staged = validate_case_overview_projection_args(arguments, door_->host_file_names());
        if (!staged) {
            // A refusal leaves the staged projection alone, so an earlier accepted one survives.
            // The text goes back as ordinary tool output for the agent to read and act on.
            door_->set_last_projection_rejection(staged.error());
            return ToolOutput{staged.error() + "\n" + std::string(kRejectionSuffix), {}, 0, false};
        }
        Json skipped = Json::array();
        for (const auto& s : (*staged)["skipped_rows"])
            skipped.push_back(fmt::format("{} 第 {} 行：{}", s["section"].get<std::string>(), s["row"].get<size_t>(),
                                          s["reason"].get<std::string>()));
        if (!skipped.empty()) {
            std::string first;
            // The log line lists at most 20 reasons but gives the full count; the answer to the
            // agent carries them all.
            for (size_t i = 0; i < skipped.size() && i < 20; ++i) {
                if (i) first += "；";
                first += skipped[i].get<std::string>();
            }
            base::append_diagnostic_log_line(
                fmt::format("[case-overview-projection] {}看板 JSON 有 {} 行被跳过：{}", "补填轮", skipped.size(), first));
        }
        // A reference into staged, so the counts have to be taken before staged is moved into the
        // door. The three tables are present in an accepted payload, even if empty.
        const Json& p = (*staged)["payload"];
        Json answer = Json::object();
        answer["case_timeline"] = p["case_timeline"].size();
        answer["fee_records"] = p["fee_records"].size();
        answer["material_catalog"] = (*staged)["catalog_rows"].size();
        answer["party_contacts"] = p["party_contacts"].size();
        answer["projection_disposition"] = "staged_replace";
        answer["skipped_rows"] = std::move(skipped);
        door_->stage_projection(std::move(*staged));
        // Clears the error of an earlier refused call once a submission has been accepted.
        door_->set_last_projection_rejection(std::nullopt);
        return ToolOutput{core::to_json_text(answer), {}, 0, false};
    }

private:
    std::shared_ptr<CaseOverviewFrontDoor> door_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> make_submit_case_overview_projection_tool(
    std::shared_ptr<CaseOverviewFrontDoor> door) {
    return std::make_unique<SubmitProjectionTool>(std::move(door));
}

}  // namespace qm::overview_report
