/*
 * Turns a set of indexed case materials into one reviewable table for a report section. A call
 * validates the arguments, resolves the section to its columns, loads matching candidates from the
 * database and runs a batch in which worker threads each read one material, shorten it, ask the
 * model and parse the reply into cells. Workers share only a mutex-guarded result queue with the
 * collecting thread, which also enforces the time limit. The table is then rendered as Markdown,
 * checked for size and saved, and the caller gets a JSON receipt. Error texts matter beyond
 * display, because a later step sorts them into argument errors and internal errors by their
 * wording.
 */
#include "desks/diligence_agent/section_extract.h"

#include <fmt/format.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <set>
#include <thread>

#include "agent/agent_tools/catalog.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/db/connection.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"
#include "desks/diligence_agent/report.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "casework/independent_pi/host_dispatch.h"
#include "case/material_access/material_access.h"
#include "case/materials/candidate_text.h"
#include "workspace/workbench/artifact_documents.h"

namespace qm::diligence_agent {
namespace {

using core::Json;

// Serves two limits with different outcomes: a doc_ids list longer than this is rejected, while a
// larger max_docs is lowered to it.
constexpr std::size_t kMaxDocs = 120;
constexpr std::size_t kInFlight = 3;
// Counted in Unicode scalars over the whole rendered document, and checked before saving.
constexpr std::size_t kBodyLimit = 200'000;
// Rendering looks for this exact text in a value before appending it, so a value that already
// carries the mark does not get it twice.
constexpr std::string_view kReviewMark = "待经办律师回原件复核";
constexpr std::string_view kCutOff = "整批达到时限，未处理";
constexpr std::string_view kLog = "[extract_diligence_section_table] ";

// Characters [from, from + n) of the text, counted in scalars.
std::string scalars(std::string_view text, std::size_t from, std::size_t n) {
    // Scalar positions are turned into byte offsets first, so a cut cannot fall inside a
    // multi-byte character.
    const std::size_t a = core::byte_offset_of_scalar(text, from);
    const std::size_t b = core::byte_offset_of_scalar(text, from + n);
    return std::string(text.substr(a, b - a));
}

std::string without_whitespace(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size();) {
        const auto step = core::decode_utf8_at(text, i);
        // A zero length means nothing could be decoded here. Without the break, i would stop
        // advancing and the loop would not end; the text gathered so far is returned.
        if (step.length == 0) break;
        if (!core::is_unicode_whitespace(step.scalar)) out.append(text.substr(i, step.length));
        i += step.length;
    }
    return out;
}

// Has three outcomes: an error text for a wrong type or too long a value, nullopt for a missing or
// blank one, and otherwise the trimmed string. A blank filter therefore counts as no filter, and
// the length limit applies after trimming.
std::expected<std::optional<std::string>, std::string> optional_text_arg(const Json& args, const char* name,
                                                                         std::size_t limit) {
    const Json* member = core::json_member(args, name, core::JsonNull::absent);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) return std::unexpected(fmt::format("{} 必须是字符串", name));
    std::string value = core::trim_copy(member->get_ref<const std::string&>());
    if (value.empty()) return std::nullopt;
    if (core::count_scalars(value) > limit) return std::unexpected(fmt::format("{} 最长 {} 字", name, limit));
    return value;
}

// A cell's value as text: a string trimmed, a number in its JSON form.
std::string value_text(const Json& v) {
    if (v.is_string()) return core::trim_copy(v.get_ref<const std::string&>());
    if (v.is_number()) return v.dump();
    if (v.is_boolean()) return v.get<bool>() ? "true" : "false";
    // Null, arrays and objects give an empty string, which later prints as an empty cell.
    return "";
}

// Accepts a positive whole page number in whichever JSON form the model used: 3, 3.0, "3" and "+3"
// all give 3, while 0, -3, 2.5 and "3a" give nullopt.
std::optional<std::int64_t> page_of(const Json& v) {
    if (v.is_number_integer() || v.is_number_unsigned()) {
        if (v.is_number_unsigned() || v.get<std::int64_t>() > 0) {
            // An unsigned value too large for int64 turns negative in this cast, and the check on
            // n then rejects it.
            const auto n = v.is_number_unsigned() ? static_cast<std::int64_t>(v.get<std::uint64_t>()) : v.get<std::int64_t>();
            if (n > 0) return n;
        }
        return std::nullopt;
    }
    if (v.is_number_float()) {
        const double d = v.get<double>();
        if (d > 0 && d == static_cast<double>(static_cast<std::int64_t>(d))) return static_cast<std::int64_t>(d);
        return std::nullopt;
    }
    if (!v.is_string()) return std::nullopt;
    std::string_view s = core::trim_unicode_whitespace(v.get_ref<const std::string&>());
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Eighteen digits always fit in int64, so with this length and digit check std::stoll below
    // cannot throw.
    if (s.empty() || s.size() > 18 || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
        return std::nullopt;
    const std::int64_t n = std::stoll(std::string(s));
    if (negative || n <= 0) return std::nullopt;
    return n;
}

}  // namespace

// Checks run in a fixed order and the first failure is the one reported. Lengths are counted in
// scalars, not bytes, so Chinese text gets the full stated number of characters.
std::expected<SectionExtractArgs, std::string> parse_section_extract_args(const Json& args) {
    SectionExtractArgs out;
    if (!args.is_object() || !args.contains("node_key")) return std::unexpected(std::string("node_key 必填"));
    const Json& key = args.at("node_key");
    if (!key.is_string()) return std::unexpected(std::string("node_key 必须是字符串"));
    out.node_key = core::trim_copy(key.get_ref<const std::string&>());
    if (out.node_key.empty()) return std::unexpected(std::string("node_key 不能为空"));
    if (core::count_scalars(out.node_key) > 128) return std::unexpected(std::string("node_key 最长 128 字"));
    auto type = optional_text_arg(args, "material_type", 64);
    if (!type) return std::unexpected(type.error());
    out.material_type = std::move(*type);
    auto subject = optional_text_arg(args, "subject", 256);
    if (!subject) return std::unexpected(subject.error());
    out.subject = std::move(*subject);
    if (auto it = args.find("doc_ids"); it != args.end() && !it->is_null()) {
        if (!it->is_array()) return std::unexpected(std::string("doc_ids 必须是字符串数组"));
        if (it->size() > kMaxDocs) return std::unexpected(fmt::format("doc_ids 最多 {} 个", kMaxDocs));
        std::vector<std::string> ids;
        for (const Json& id : *it) {
            if (!id.is_string() || core::is_blank(id.get_ref<const std::string&>()))
                return std::unexpected(std::string("doc_ids 每项必须是非空字符串"));
            ids.push_back(core::trim_copy(id.get_ref<const std::string&>()));
        }
        // An empty array is treated like a missing one. A request whose only filter is an empty
        // doc_ids therefore fails the check below instead of matching nothing.
        if (!ids.empty()) out.doc_ids = std::move(ids);
    }
    if (!out.material_type && !out.subject && !out.doc_ids)
        return std::unexpected(std::string("请至少指定 material_type、subject 或 doc_ids 之一，避免对全库逐份抽取"));
    // A missing or null max_docs keeps the struct's default of 40. Otherwise 500 becomes 120 and 0
    // becomes 1, while -1, 2.5 and "10" are errors.
    if (auto it = args.find("max_docs"); it != args.end() && !it->is_null()) {
        // Unsigned is tested first because is_number_integer is also true for unsigned values.
        // Taking the minimum in uint64 before the cast keeps a huge number from turning negative.
        if (it->is_number_unsigned()) {
            out.max_docs = static_cast<std::int64_t>(std::min<std::uint64_t>(it->get<std::uint64_t>(), kMaxDocs));
        } else if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
            out.max_docs = std::min<std::int64_t>(it->get<std::int64_t>(), kMaxDocs);
        } else {
            return std::unexpected(std::string("max_docs 必须是正整数"));
        }
        out.max_docs = std::max<std::int64_t>(out.max_docs, 1);
    }
    return out;
}

// Keeps the order in which names are first seen, and that order becomes the column order of the
// finished table. For example, tables {A, B} and {B, C} give A, B, C.
std::vector<std::string> extraction_columns(const std::vector<std::vector<std::string>>& table_fields) {
    std::vector<std::string> out;
    for (const auto& table : table_fields)
        for (const auto& field : table) {
            std::string name = core::trim_copy(field);
            if (!name.empty() && std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
        }
    return out;
}

// Fails when the template cannot be loaded, the key is unknown or the node has no usable field
// names. The wording of the last case is searched for by classify_section_extract_error, so
// changing it changes the kind of error the caller sees.
std::expected<ExtractionSection, std::string> resolve_extraction_section(std::string_view node_key) {
    auto tpl = builtin_report_template();
    if (!tpl) return std::unexpected(std::string("invalid_template"));
    const std::string key = core::trim_copy(node_key);
    const ReportNode* node = find_report_node(*tpl, key);
    if (!node) return std::unexpected(unknown_section_key_message(*tpl, key));
    ExtractionSection section{node->key, node->title, extraction_columns(node_table_fields(*node))};
    if (!section.columns.empty()) return section;
    // Only nodes that have tables are suggested, so the reader is not sent to another section
    // without any.
    const auto near = similar_section_keys(*tpl, key, [](const ReportNode& n) { return !n.tables.empty(); });
    if (near.empty())
        return std::unexpected("章节「" + key + "」没有表格字段，不能按节抽表。请先不传 node_key 读取模板目录，选用带表格字段的节。");
    std::string joined;
    for (const auto& k : near) joined += (joined.empty() ? "" : "、") + k;
    return std::unexpected("章节「" + key + "」没有表格字段，不能按节抽表。相近且带表格的 key：" + joined + "。");
}

// Tries the display name, then the last part of the path, then the document id, so a label exists
// even when both optional names are missing. A path ending in a slash has an empty last part and
// also falls through to the id.
std::string material_display_name(const std::optional<std::string>& display_name,
                                  const std::optional<std::string>& relative_path, std::string_view document_id) {
    if (display_name && !core::is_blank(*display_name)) return core::trim_copy(*display_name);
    if (relative_path) {
        // Backslashes become slashes so that one search for the last separator handles both path
        // styles.
        const std::string path = core::replace_every(*relative_path, "\\", "/");
        const auto slash = path.rfind('/');
        std::string last = core::trim_copy(slash == std::string::npos ? path : path.substr(slash + 1));
        if (!last.empty()) return last;
    }
    return std::string(document_id);
}

// Returns text within the budget unchanged. Longer text is reduced by whole pages if it has page
// markers, and otherwise to a head, a middle and a tail sample. All lengths are in scalars, and a
// budget under 800 is raised to 800.
std::string select_text_for_fields(std::string_view text, const std::vector<std::string>& columns,
                                   std::size_t budget) {
    budget = std::max<std::size_t>(budget, 800);
    const std::size_t count = core::count_scalars(text);
    if (count <= budget) return std::string(text);
    if (materials::has_page_markers(text)) {
        const auto pages = materials::split_text_by_page_markers(text);
        std::string out;
        for (std::size_t i = 0; i < pages.size(); ++i) {
            const auto& page = pages[i];
            // The first and last pages qualify without a match; the others must contain a column
            // name.
            bool keep = i == 0 || i + 1 == pages.size();
            for (const auto& c : columns)
                if (!keep && !c.empty() && page.text.find(c) != std::string::npos) keep = true;
            if (!keep) continue;
            if (!out.empty()) out += "\n\n";
            // The marker is written back in front of the page text so that the model can still
            // tell which page a value stands on.
            if (page.opened_by_marker) out += fmt::format("--- 第 {} 页 ---\n\n", page.page_number);
            out += page.text;
            // Pages are added in document order until the budget is reached, so pages further on,
            // the last one included, are taken only while there is room.
            if (core::count_scalars(out) >= budget) break;
        }
        return std::string(core::prefix_scalars(out, budget));
    }
    // Splits the budget 40/30/30. The 9000 used by extract_one_material gives a head of 3600, a
    // tail of 2700 and a middle of 2700.
    const std::size_t head_len = std::max<std::size_t>(budget * 4 / 10, 200);
    const std::size_t tail_len = std::max<std::size_t>(budget * 3 / 10, 160);
    const std::size_t rest = budget > head_len + tail_len ? budget - head_len - tail_len : 0;
    const std::size_t middle_len = std::max<std::size_t>(rest, 160);
    const std::string head = scalars(text, 0, head_len);
    // The search starts behind the head, since a field name found inside the head would only
    // sample the same text again. head.size() is in bytes, which is what substr needs.
    const std::string_view after = text.substr(head.size());
    // If no column name turns up, the middle sample simply continues where the head ends.
    std::size_t middle_start = head_len;
    // Columns are tried in table order and the first one found sets the position, even if a later
    // column appears earlier in the text.
    for (const auto& column : columns) {
        const std::string name = core::trim_copy(column);
        if (name.empty()) continue;
        if (const auto at = after.find(name); at != std::string_view::npos) {
            middle_start = head_len + core::count_scalars(after.substr(0, at));
            break;
        }
    }
    // The two gap notes come on top of the three samples, so this result can be slightly longer
    // than the budget.
    return head + "\n\n…(关键词附近)…\n\n" + scalars(text, middle_start, middle_len) + "\n\n…(结尾抽样)…\n\n" +
           scalars(text, count > tail_len ? count - tail_len : 0, tail_len);
}

// Matches by substring after removing whitespace, so a field written as "注册 资本" is still caught by
// "资本".
bool field_needs_original_check(std::string_view field) {
    const std::string name = without_whitespace(field);
    for (std::string_view w : {"证件", "身份证", "信用代码", "金额", "出资", "资本", "日期", "期限"})
        if (name.find(w) != std::string::npos) return true;
    return false;
}

// Returns exactly one cell per column, in column order, whatever the model left out or added.
// Rendering relies on this to keep row cells under their headers. Only a reply that is not a JSON
// object is an error; a missing field gives an empty cell.
std::expected<std::vector<ExtractedCell>, std::string> parse_extraction_reply(
    std::string_view reply, const std::vector<std::string>& columns, bool has_page_markers) {
    auto parsed = core::parse_json(diligence_projects::model_reply_json_span(reply));
    if (!parsed) return std::unexpected(parsed.error().text() + "; raw = " + std::string(reply));
    if (!parsed->is_object()) return std::unexpected("模型输出不是 JSON 对象; raw = " + std::string(reply));
    // Accepts the fields either wrapped in a "fields" object or directly at the top level. If
    // "fields" exists but is not an object, the top level is used.
    const Json& map = parsed->contains("fields") && parsed->at("fields").is_object() ? parsed->at("fields") : *parsed;
    std::vector<std::string> keys;
    for (auto it = map.begin(); it != map.end(); ++it) keys.push_back(it.key());
    // Sorting makes the choice predictable when two keys differ only in whitespace: the first in
    // sorted order wins.
    std::sort(keys.begin(), keys.end());
    std::vector<ExtractedCell> cells;
    for (const auto& column : columns) {
        ExtractedCell cell{column, "", std::nullopt, false, field_needs_original_check(column)};
        const std::string want = without_whitespace(column);
        // Whitespace is ignored on both sides, so a reply key "出资 比例" still fills the column
        // "出资比例".
        const auto key = std::find_if(keys.begin(), keys.end(), [&](const auto& k) { return without_whitespace(k) == want; });
        if (key != keys.end()) {
            const Json& v = map.at(*key);
            // A field may be an object such as {"value": "100", "page": 3} or a bare string or
            // number, which carries no page. A bare null, boolean or array leaves the cell empty.
            if (v.is_object()) {
                if (auto value = v.find("value"); value != v.end()) cell.value = value_text(*value);
                if (auto page = v.find("page"); page != v.end()) cell.page = page_of(*page);
            } else if (v.is_string() || v.is_number()) {
                cell.value = value_text(v);
            }
        }
        // A page number counts as known only if the material had page markers, because otherwise
        // the model had no marker to take it from. The number itself stays in the cell, but
        // rendering does not show it.
        cell.page_known = cell.page && has_page_markers;
        cells.push_back(std::move(cell));
    }
    return cells;
}

// A bare pipe would end the cell and a newline would end the table row, so pipes are escaped and
// newlines become spaces. Carriage returns are dropped, so "a\r\nb" becomes "a b".
std::string escape_extraction_cell(std::string_view text) {
    std::string out;
    for (char c : text) {
        if (c == '|') out += "\\|";
        else if (c == '\n') out += ' ';
        else if (c != '\r') out += c;
    }
    return out;
}

std::string render_extraction_markdown(const SectionExtraction& e, std::string_view date) {
    std::string out = fmt::format("# {} · 要素表 · {}\n\n", e.node_title, date);
    if (e.notice) out += *e.notice + "\n\n";
    out += "|";
    for (const auto& f : e.fields) out += " " + escape_extraction_cell(f) + " |";
    out += " 来源 |\n|";
    // Runs one step past the field count because the source column follows the fields; three
    // fields need four separators.
    for (std::size_t i = 0; i <= e.fields.size(); ++i) out += " --- |";
    out += "\n";
    for (const auto& row : e.rows) {
        out += "|";
        std::optional<std::int64_t> page;
        for (const auto& cell : row.cells) {
            std::string value = cell.value;
            // Empty cells get no review mark, as there is no value to compare with the original.
            if (!value.empty() && cell.needs_original_check && value.find(kReviewMark) == std::string::npos)
                value += "（" + std::string(kReviewMark) + "）";
            out += " " + escape_extraction_cell(value) + " |";
            // A row names a single source page, the first known one in column order. Pages of
            // later cells are not printed, even if they differ.
            if (!page && cell.page_known) page = cell.page;
        }
        const std::string source = page ? fmt::format("{} 第 {} 页", row.label, *page) : row.label;
        out += " " + escape_extraction_cell(source) + " |\n";
    }
    if (!e.failures.empty()) {
        out += "\n## 未能抽取的材料\n\n";
        for (const auto& f : e.failures) {
            out += "- " + f.label;
            // The id is added only when it says more than the label, which is itself the id if the
            // material had no usable name.
            if (!f.document_id.empty() && f.document_id != f.label) out += "（" + f.document_id + "）";
            out += "：" + f.reason + "\n";
        }
    }
    out += "\n本表由机器抽取，逐项待复核。\n";
    return out;
}

// Processed and failed overlap and do not add up to the selection. With 40 selected, 30 rows, 2
// failed extractions and 8 cut off at the deadline, processed is 32 and failed is 10.
std::string section_extract_receipt(std::string_view document_id, std::string_view title, const SectionExtraction& e) {
    Json out = Json::object();
    out["artifact_id"] = std::string(document_id);
    out["failed"] = e.failures.size();
    out["fields"] = e.fields;
    if (e.notice) out["notice"] = *e.notice;
    out["processed"] = e.processed;
    out["title"] = std::string(title);
    out["total_candidates"] = e.total_candidates;
    out["truncated"] = e.truncated;
    return out.dump();
}

// The opening phrase is one that classify_section_extract_error looks for, which makes an empty
// result an argument error instead of an internal one.
std::string no_candidates_message(const SectionExtractArgs& args) {
    std::vector<std::string> parts;
    if (args.material_type) parts.push_back("material_type=" + *args.material_type);
    if (args.subject) parts.push_back("subject=" + *args.subject);
    if (args.doc_ids) parts.push_back(fmt::format("doc_ids={} 个", args.doc_ids->size()));
    std::string joined;
    for (const auto& p : parts) joined += (joined.empty() ? "" : "，") + p;
    return "没有符合条件的已索引材料（status=ok）。筛选：" + joined + "。请换筛选条件或先完成材料索引。";
}

// Runs on a worker thread and touches only its arguments. Each problem, from a missing reference
// to an unreadable reply, comes back as a failure with the id and label, so one bad material costs
// its own row and not the batch.
std::expected<ExtractedRow, ExtractionFailure> extract_one_material(const ExtractionCandidate& candidate,
                                                                    const base::V5Paths& paths,
                                                                    const ExtractionSection& section,
                                                                    const SectionExtractModel& model) {
    const std::string label =
        material_display_name(candidate.display_name, candidate.relative_path, candidate.document_link_id);
    const auto fail = [&](std::string reason) {
        return std::unexpected(ExtractionFailure{candidate.document_link_id, label, std::move(reason)});
    };
    if (!candidate.markdown_ref || core::is_blank(*candidate.markdown_ref)) return fail("受管材料缺少 markdown_ref");
    const std::string ref = core::trim_copy(*candidate.markdown_ref);
    // The source-view folder's own reader keeps the reference inside it.
    auto read = material_access::read_source_view_text(paths, ref);
    if (!read) return fail(read.error());
    const std::string text = material_access::compress_empty_table_cells(*read);
    if (core::is_blank(text)) return fail("受管材料正文为空");
    // Decided on the full text before it is shortened, and passed on to the reply parser to judge
    // whether page numbers can be shown.
    const bool paged = materials::has_page_markers(text);
    // A blank path falls back to the Markdown reference, so the input builder always gets a
    // non-blank path. The prompt shows the label instead.
    const std::string path =
        candidate.relative_path && !core::is_blank(*candidate.relative_path) ? *candidate.relative_path : ref;
    const auto input = diligence_projects::build_material_input(path, text);
    const std::string selected = select_text_for_fields(input.body, section.columns, 9'000);
    const std::string prompt = fmt::format("章节：{}（{}）\n表格字段：{}\n文件名：{}\n\n材料正文：\n{}", section.title,
                                           section.node_key, Json(section.columns).dump(), label, selected);
    auto reply = model.complete(paths, label, prompt);
    if (!reply) return fail(reply.error());
    auto cells = parse_extraction_reply(*reply, section.columns, paged);
    if (!cells) return fail(cells.error());
    return ExtractedRow{candidate.document_link_id, label, std::move(*cells)};
}

namespace {

// What the workers hand back; shared with them, so that a worker left
// running past the deadline writes into a state nobody reads any more.
struct Batch {
    // Guards finished, and done is signalled after each push. The number stored with a result is
    // the candidate's index, needed because results arrive in completion order.
    std::mutex mu;
    std::condition_variable done;
    std::vector<std::pair<std::size_t, std::expected<ExtractedRow, ExtractionFailure>>> finished;
};

}  // namespace

// Starts up to three workers, then starts one more for each result it collects until the selection
// is used up. Rows and failures are stored in the order they finish, not in candidate order. The
// deadline covers the whole batch, not each material.
SectionExtraction run_section_extraction(const ExtractionSection& section,
                                         const std::vector<ExtractionCandidate>& candidates, std::int64_t max_docs,
                                         const base::V5Paths& paths, std::shared_ptr<const SectionExtractModel> model,
                                         std::chrono::steady_clock::duration batch_time,
                                         const core::CancelToken& cancel) {
    SectionExtraction out;
    out.node_key = section.node_key;
    out.node_title = section.title;
    out.fields = section.columns;
    out.total_candidates = candidates.size();
    // A negative max_docs is raised to 0 before the cast, which would otherwise turn it into a
    // huge count.
    const std::size_t selected = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(max_docs, 0)),
                                                       candidates.size());
    const auto deadline = std::chrono::steady_clock::now() + batch_time;
    auto batch = std::make_shared<Batch>();
    std::size_t started = 0, collected = 0;
    std::vector<bool> settled(selected, false);
    const auto start_next = [&] {
        const std::size_t i = started++;
        // Everything is captured by value, because a detached worker can outlive this call. A
        // reference to the section, the paths or the candidate would then dangle.
        std::thread([batch, model, paths, section, candidate = candidates[i], i] {
            auto result = extract_one_material(candidate, paths, section, *model);
            // The lock is taken only after the extraction is done, so the slow model calls run
            // side by side.
            std::lock_guard lock(batch->mu);
            batch->finished.emplace_back(i, std::move(result));
            batch->done.notify_all();
        }).detach();
    };
    while (started < selected && started < kInFlight) start_next();
    bool deadline_reached = false;
    std::unique_lock lock(batch->mu);
    while (collected < selected) {
        // The deadline is looked at only when the queue is empty, so results that have already
        // arrived are still collected.
        if (batch->finished.empty()) {
            // Both the deadline and a cancellation end the wait with something other than Ready
            // and take the same exit. SectionExtractTool::call tells them apart afterwards through
            // the cancel token.
            if (std::chrono::steady_clock::now() >= deadline ||
                cancel.wait_until(lock, batch->done, deadline, [&] { return !batch->finished.empty(); }) !=
                    core::WaitResult::Ready) {
                deadline_reached = true;
                break;
            }
        }
        // The entry is moved out before the erase, which destroys the queue element.
        auto [i, result] = std::move(batch->finished.front());
        batch->finished.erase(batch->finished.begin());
        ++collected;
        settled[i] = true;
        if (result) out.rows.push_back(std::move(*result));
        else out.failures.push_back(std::move(result.error()));
        if (started < selected) {
            // The thread is created without holding the mutex, so that other workers can deliver
            // in the meantime. start_next touches only counters that belong to this thread.
            lock.unlock();
            start_next();
            lock.lock();
        }
    }
    lock.unlock();
    // Must be computed before the cut-off entries are appended, so that it counts only materials
    // whose result was collected.
    out.processed = out.rows.size() + out.failures.size();
    // Lists every selected material without a collected result, whether its worker was still
    // running or was not started at all.
    if (deadline_reached)
        for (std::size_t i = 0; i < selected; ++i)
            if (!settled[i]) {
                const auto& c = candidates[i];
                out.failures.push_back({c.document_link_id,
                                        material_display_name(c.display_name, c.relative_path, c.document_link_id),
                                        std::string(kCutOff)});
            }
    // Set when candidates lie beyond the selection or time ran out. With 150 candidates and 40
    // selected, the notice says that only the first 40 of 150 were handled.
    if (candidates.size() > selected || deadline_reached) {
        out.notice = fmt::format("共 {} 份，仅处理前 {} 份{}，请缩小范围或分批", candidates.size(), selected,
                                 deadline_reached ? "（整批达到时限）" : "");
        out.truncated = true;
    }
    return out;
}

// Returns candidates ordered by card update time, then id. Since the batch takes the first
// max_docs of them, this order decides which materials are left out.
std::expected<std::vector<ExtractionCandidate>, std::string> load_extraction_candidates(
    const db::V5Database& database, std::string_view space, std::string_view project, const SectionExtractArgs& args) {
    // The inner join requires the source view to have the revision recorded on the card, so a card
    // made from another revision drops out. Path and display name come through left joins because
    // a material may lack them and still be extracted.
    const std::string sql = fmt::format(
        "SELECT card.document_link_id, metadata.display_name, binding.relative_path, view.markdown_ref "
        "FROM diligence_material_index card "
        "JOIN source_views view ON view.id = card.source_view_id AND view.data_space_id = card.data_space_id AND "
        "view.revision = card.source_view_revision "
        "LEFT JOIN source_view_source_bindings binding ON binding.source_view_id = card.source_view_id AND "
        "binding.data_space_id = card.data_space_id "
        "LEFT JOIN case_material_metadata metadata ON metadata.document_link_id = card.document_link_id AND "
        "metadata.data_space_id = card.data_space_id "
        "WHERE card.data_space_id = ?1 AND card.case_id = ?2 AND card.status = 'ok' AND {} AND "
        "(?3 IS NULL OR card.material_type = ?4) AND (?5 IS NULL OR card.subject = ?6) "
        "ORDER BY card.updated_at, card.id",
        diligence::current_index_card_condition());
    const auto failed = [](const db::DbError& e) {
        base::append_diagnostic_log_line(std::string(kLog) + "candidate query failed: " + e.text());
        return std::unexpected("读取尽调索引卡失败:" + e.text());
    };
    auto conn = database.acquire();
    if (!conn) return failed(conn.error());
    // Each optional filter is passed twice, once for the IS NULL test that switches it off and
    // once for the comparison.
    auto st = (*conn)->query(sql, space, project, args.material_type, args.material_type, args.subject, args.subject);
    if (!st) return failed(st.error());
    std::vector<ExtractionCandidate> out;
    // The ids are applied in code while reading rows. Duplicates collapse in the set, an id
    // without a matching card is skipped silently, and the result keeps card order, not the order
    // of the request.
    const std::set<std::string> wanted = args.doc_ids ? std::set<std::string>(args.doc_ids->begin(), args.doc_ids->end())
                                                      : std::set<std::string>{};
    while (true) {
        auto row = st->step();
        // Two levels are checked here: a missing value means the query failed, while a false value
        // means there are no more rows.
        if (!row) return failed(row.error());
        if (!*row) break;
        ExtractionCandidate c{st->column_text(0), st->column_optional_text(1), st->column_optional_text(2),
                              st->column_optional_text(3)};
        if (args.doc_ids && !wanted.contains(c.document_link_id)) continue;
        out.push_back(std::move(c));
    }
    return out;
}

namespace {

// Sorts errors by phrases in their text. A match is something the caller can correct through the
// arguments and is not logged; everything else is logged and reported as internal. The phrases
// must stay in step with the messages built elsewhere, such as in no_candidates_message.
host_tools::HostToolError classify_section_extract_error(const std::string& text) {
    for (std::string_view mark : {"未知章节 key", "没有表格字段", "没有符合条件的已索引材料"})
        if (text.find(mark) != std::string::npos) return host_tools::HostToolError::invalid_arguments(text);
    base::append_diagnostic_log_line(std::string(kLog) + text);
    return host_tools::HostToolError::internal(text);
}

class SectionExtractTool final : public host_tools::HostTool {
public:
    explicit SectionExtractTool(SectionExtractToolScope scope) : scope_(std::move(scope)) {
        // Description and schema come from the shared catalogue. If the catalogue has no entry of
        // this name, the description stays empty and the schema stays null.
        for (const auto& e : agent_tools::catalog_entries_json())
            if (e.at("name") == "extract_diligence_section_table") {
                description_ = e.at("description").get<std::string>();
                schema_ = e.at("input_schema");
            }
    }
    std::string name() const override { return "extract_diligence_section_table"; }
    std::string description() const override { return description_; }
    Json input_schema() const override { return schema_; }
    // A successful call saves a new document.
    bool mutates() const override { return true; }

    // Runs the steps from cheap to costly, so bad arguments, an unknown section or an empty
    // selection are refused before a model call is made. Failures of single materials do not fail
    // the call; they are listed in the saved document.
    host_tools::ToolResult<host_tools::ToolOutput> call(const Json& arguments,
                                                        const host_tools::ToolCallContext& ctx) const override {
        auto args = parse_section_extract_args(arguments);
        if (!args) return std::unexpected(host_tools::HostToolError::invalid_arguments(args.error()));
        auto section = resolve_extraction_section(args->node_key);
        if (!section) return std::unexpected(classify_section_extract_error(section.error()));
        auto candidates = load_extraction_candidates(*scope_.database, scope_.data_space_id, scope_.project_id, *args);
        if (!candidates) return std::unexpected(classify_section_extract_error(candidates.error()));
        if (candidates->empty()) return std::unexpected(classify_section_extract_error(no_candidates_message(*args)));
        const SectionExtraction extraction = run_section_extraction(*section, *candidates, args->max_docs, scope_.paths,
                                                                    scope_.model, scope_.batch_time, ctx.cancel);
        // A cancelled batch still returns what it had collected. Without this check, that partial
        // table would be saved as if the run had merely hit its deadline.
        if (ctx.cancel.is_cancelled()) return std::unexpected(host_tools::HostToolError::internal("抽取已取消，未保存要素表"));
        // The first ten characters of an RFC 3339 timestamp are the date, YYYY-MM-DD.
        const std::string date = core::now_rfc3339().substr(0, 10);
        const std::string title = fmt::format("{} · 要素表 · {}", section->title, date);
        const std::string body = render_extraction_markdown(extraction, date);
        // Nothing is cut to fit: a table over the limit is refused as a whole, and the extraction
        // results are not kept.
        if (const auto n = core::count_scalars(body); n > kBodyLimit) {
            base::append_diagnostic_log_line(fmt::format("{}artifact too large chars={}", kLog, n));
            return std::unexpected(host_tools::HostToolError::internal(
                fmt::format("要素表超过工作台文稿上限 {} 字，请缩小范围或分批抽取", kBodyLimit)));
        }
        workbench::ArtifactDocumentRequest request;
        request.data_space_id = scope_.data_space_id;
        request.workspace_id = scope_.workspace_id;
        request.expected_scope = workbench::ExpectedWorkspaceScope{"case", scope_.project_id, std::nullopt};
        request.title = title;
        request.body = body;
        request.request_id_prefix = "diligence-section-extract";
        request.subject_label = "要素表";
        // The hub is optional; without managed state a null pointer is passed on.
        commands::EventHub* app = ctx.managed_state ? ctx.managed_state->get<commands::EventHub>() : nullptr;
        auto saved = workbench::create_artifact_document(scope_.database->pool(), app, request);
        if (!saved) {
            base::append_diagnostic_log_line(std::string(kLog) + "persist not saved");
            return std::unexpected(host_tools::HostToolError::internal(saved.error()));
        }
        host_tools::ToolOutput out;
        out.content = section_extract_receipt(saved->document_id, title, extraction);
        return out;
    }

private:
    SectionExtractToolScope scope_;
    std::string description_;
    Json schema_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> section_extract_tool(SectionExtractToolScope scope) {
    return std::make_unique<SectionExtractTool>(std::move(scope));
}

// The handler keeps copies of the shared pointers, so paths and model stay alive as long as it is
// registered. Each call looks the project up again and builds a fresh tool, so an archived project
// or changed workspace takes effect at once.
void register_section_extract_arm(independent_pi::IndependentToolArms& arms,
                                  std::shared_ptr<const base::V5Paths> paths,
                                  std::shared_ptr<const SectionExtractModel> model,
                                  std::chrono::steady_clock::duration batch_time) {
    arms.add("extract_diligence_section_table",
             [paths, model, batch_time](const Json& args, const independent_pi::IndependentToolContext& context)
                 -> independent_pi::IndependentToolOutcome {
                 // Both are dereferenced below, so a session without a database or a diligence
                 // project is turned away first.
                 if (!context.database || !context.diligence_scope)
                     return {"这个工具只在尽调项目的 Agent 里可用。", true};
                 if (!paths) return {"内部错误:数据目录不可用", true};
                 auto project = diligence_projects::load_diligence_project(*context.database, context.data_space_id,
                                                                            *context.diligence_scope);
                 // An archived project gets the same answer as one that could not be loaded.
                 if (!project || project->archived_at) return {"尽调项目不存在", true};
                 // Project and workspace come from the session and the loaded project, not from
                 // the arguments, so the model cannot direct the document elsewhere.
                 auto tool = section_extract_tool({context.database, *paths, context.data_space_id,
                                                   *context.diligence_scope, project->workspace_id, model, batch_time});
                 host_tools::ToolCallContext ctx;
                 ctx.database = context.database;
                 ctx.case_id = *context.diligence_scope;
                 ctx.workspace_id = project->workspace_id;
                 ctx.managed_state = context.application;
                 // The tool's call reads this token to stop waiting and to skip saving, so it has
                 // to be handed over for a cancelled session to take effect.
                 ctx.cancel = context.cancel;
                 auto out = tool->call(args, ctx);
                 if (out) return {std::move(out->content)};
                 // Tool errors go back as text with the second field true, in the same form as the
                 // refusals above.
                 return {out.error().text(), true};
             });
}

}  // namespace qm::diligence_agent
