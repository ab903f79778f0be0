/*
 * Collects what the database holds about one case into a CaseContext and renders it as a Chinese
 * text block for the assistant. load_run_case_context runs the readers one after another, each
 * filling its part of the same context, and the analysis step relies on the ready count taken from
 * the materials step. A failed read ends the load with a Chinese message, except for coverage,
 * which is logged and leaves the figures unknown. Rendering reads no database: it works from the
 * filled context and two arguments that decide whether the report body is printed.
 */
#include "assembly/run_contract/case_block.h"

#include <fmt/format.h>

#include "foundation/base/error_class.h"
#include "case/case_domain/gateway.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "foundation/db/named_text.h"
#include "foundation/db/read_txn.h"
#include "case/material_access/material_access.h"
#include "case/materials/coverage_summary.h"

namespace qm::run_contract {

namespace {

using Fail = std::unexpected<std::string>;

// The leading line breaks set the block apart from whatever precedes it, including the work-paper
// line that rendering may put above the banner.
constexpr std::string_view kBanner = "\n\n════════════════ 当前案件上下文（Host 只读真相）════════════════\n";
// Counted in characters as cut() counts them, not in bytes; the truncation notice quotes the same
// number.
constexpr std::size_t kOverviewBodyLimit = 20000;

// Limits by Unicode scalars, so a multi-byte Chinese character is not split, and returns an owned
// copy that does not depend on the input's lifetime.
std::string cut(std::string_view text, std::size_t chars) { return std::string(core::prefix_scalars(text, chars)); }

// Carriage returns and line feeds become one blank each.
std::string one_line(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        if (c == '\r' || c == '\n') c = ' ';
    return out;
}

// A missing value and a blank one read the same in the output.
std::string or_unregistered(const std::optional<std::string>& text) {
    if (!text || core::is_blank(*text)) return "未登记";
    return *text;
}

// An unrecognised state keeps its raw value inside the brackets. load_run_case_context counts
// ready materials by the prefix "已准备", so the wording of the verified label is part of that rule,
// and the other labels must not start the same way.
std::string readiness_of(std::string_view quality_state) {
    if (quality_state == "verified") return "已准备（verified）";
    if (quality_state == "partial") return "部分准备（partial）";
    return fmt::format("未准备（{}）", quality_state);
}

struct CaseRow {
    std::string title, classification, domain_tags_json;
};

// Steps 1 to 3: the case, its focus and the focused procedure, read on one
// snapshot so the procedure is the one the focus names.
std::expected<void, std::string> read_case_and_procedure(db::Connection& c, std::string_view space,
                                                         std::string_view case_id, CaseContext& out) {
    {
        // Wrapped in a lambda so that QM_TRY can return a database error, while the enclosing
        // function reports plain strings. The result has three outcomes: an error, an empty
        // optional for no row, or the row.
        auto read = [&]() -> db::DbResult<std::optional<CaseRow>> {
            auto stmt =
                QM_TRY(c.query("SELECT title, primary_classification, domain_tags_json FROM case_files "
                               "WHERE id = ?1 AND data_space_id = ?2 AND archived_at IS NULL LIMIT 1",
                               case_id, space));
            // A case that is archived or belongs to another data space gives no row, just like an
            // id that does not exist.
            if (!QM_TRY(stmt.step())) return std::optional<CaseRow>();
            CaseRow row;
            // Columns are fetched by position, so these indexes must follow the order of the
            // SELECT list.
            row.title = QM_TRY(stmt.get<std::string>(0));
            // Cases outside litigation carry no classification.
            row.classification = QM_TRY(stmt.get<std::optional<std::string>>(1)).value_or("");
            row.domain_tags_json = QM_TRY(stmt.get<std::string>(2));
            return std::optional<CaseRow>(std::move(row));
        };
        auto row = read();
        if (!row) return Fail("读取案件定位失败:" + row.error().text());
        // A missing case stops the load, unlike a missing focus or procedure further down, which
        // only changes the text.
        if (!*row) return Fail("当前案件 scope 已失效");
        out.title = std::move((*row)->title);
        // The view points into the row's string, so the row has to stay alive until the copy on
        // the next line. NULL, empty and whitespace-only values all end as "未分类".
        const std::string_view classification = core::trim_unicode_whitespace((*row)->classification);
        out.classification = classification.empty() ? "未分类" : std::string(classification);
        out.domain_tags = parse_domain_tags((*row)->domain_tags_json);
    }

    auto focus = case_domain::load_latest_case_focus(c, space, case_id);
    if (!focus) return Fail("读取案件当前程序失败:" + focus.error().text());
    // Having no focus is a normal state: both procedure texts say so and the load continues.
    if (!*focus) {
        out.procedure_label = "尚未设置当前程序";
        out.procedure_fact_state = "当前程序事实状态：尚未设置当前程序。";
        return {};
    }

    struct Procedure {
        std::string display_name, domain, lifecycle_state;
        std::optional<std::string> case_number;
        std::int64_t sequence = 0;
    };
    // The procedure must match the data space and the case as well as the focus id, so a focus
    // pointing at another case's procedure finds nothing. The inner join also drops a procedure
    // whose type is absent from the registry.
    auto read = [&]() -> db::DbResult<std::optional<Procedure>> {
        auto stmt =
            QM_TRY(c.query("SELECT t.display_name, p.domain, p.lifecycle_state, p.case_number_raw, p.sequence "
                           "FROM procedures p JOIN procedure_type_registry t ON t.id = p.procedure_type_id "
                           "WHERE p.id = ?1 AND p.data_space_id = ?2 AND p.case_file_id = ?3 LIMIT 1",
                           (*focus)->procedure_id, space, case_id));
        if (!QM_TRY(stmt.step())) return std::optional<Procedure>();
        Procedure p;
        p.display_name = QM_TRY(stmt.get<std::string>(0));
        p.domain = QM_TRY(stmt.get<std::string>(1));
        p.lifecycle_state = QM_TRY(stmt.get<std::string>(2));
        p.case_number = QM_TRY(stmt.get<std::optional<std::string>>(3));
        p.sequence = QM_TRY(stmt.get<std::int64_t>(4));
        return std::optional<Procedure>(std::move(p));
    };
    auto procedure = read();
    if (!procedure) return Fail("读取当前程序定位失败:" + procedure.error().text());
    // A reference that no longer resolves is reported in the text instead of failing the load, and
    // no procedure fields are filled in.
    if (!*procedure) {
        out.procedure_label = "当前程序引用已失效";
        out.procedure_fact_state = "当前程序事实状态：引用已失效，未注入程序字段。";
        return {};
    }
    // The first dereference opens the expected, the second the optional; both were checked above.
    const Procedure& p = **procedure;
    out.procedure_label = fmt::format("{}（{} / {}）", p.display_name, p.domain, p.lifecycle_state);
    out.procedure_fact_state = fmt::format("程序类型={}；领域={}；生命周期={}；序号={}；案号={}。", p.display_name,
                                           p.domain, p.lifecycle_state, p.sequence, or_unregistered(p.case_number));
    return {};
}

// Lists the materials first, then runs one page count per listed material on a separate
// connection. An empty list returns before that connection is taken.
std::expected<void, std::string> read_materials(const db::V5Database& database, std::string_view space,
                                                std::string_view case_id, CaseContext& out) {
    auto listed = material_access::list_accessible_case_materials(database.pool(), space, case_id);
    if (!listed) return Fail(listed.error());
    // Trimmed before the loop, so the limit also bounds the number of count queries. The entries
    // kept are the first ones in the order the listing returned them.
    if (listed->size() > kCaseContextMaterialLimit) listed->resize(kCaseContextMaterialLimit);
    if (listed->empty()) return {};

    auto conn = database.acquire();
    if (!conn) return Fail("读取案件材料页数失败:" + conn.error().text());
    for (const auto& m : *listed) {
        auto pages = [&]() -> db::DbResult<std::int64_t> {
            auto stmt = QM_TRY((*conn)->query(
                "SELECT COUNT(*) FROM source_view_pages WHERE data_space_id = ?1 AND source_view_id = ?2", space,
                m.source_view_id));
            // COUNT(*) without grouping yields exactly one row, so a view without pages gives 0
            // and not a missing row.
            QM_TRY(stmt.step_row());
            return QM_TRY(stmt.get<std::int64_t>(0));
        }();
        if (!pages) return Fail("读取案件材料页数失败:" + pages.error().text());
        CaseMaterialLine line;
        line.file_name = cut(m.display_relative_path, 240);
        line.type_label = material_type_label(line.file_name);
        line.text_readiness = readiness_of(m.quality_state);
        line.page_count = *pages;
        out.materials.push_back(std::move(line));
    }
    return {};
}

}  // namespace

// Reads by column name, so a query may order its columns freely as long as it exposes these four
// names. Texts come back uncut; read_facts applies its own limits.
db::DbResult<CaseFactLine> read_confirmed_fact_row(const db::Statement& row) {
    CaseFactLine f;
    f.subject = QM_TRY(db::named_text_or_empty(row, "subject"));
    f.predicate = QM_TRY(db::named_text_or_empty(row, "predicate"));
    f.value = QM_TRY(db::named_text_or_empty(row, "value_json"));
    f.assertion_status = QM_TRY(db::named_text_or_empty(row, "assertion_status"));
    return f;
}

namespace {

// The status event with the highest result_revision decides, with created_at breaking ties. A fact
// that was 'active' at revision 3 but has another state at revision 5 is left out. Rows come
// newest first, so the limit drops the oldest facts.
db::DbResult<std::vector<CaseFactLine>> read_facts(const db::V5Database& database, std::string_view space,
                                                   std::string_view case_id) {
    auto conn = QM_TRY(database.acquire());
    // A fact whose object status was never recorded counts as active.
    auto stmt = QM_TRY(conn->query(
        "SELECT f.subject, f.predicate, f.value_json, f.assertion_status FROM fact_assertions f "
        "WHERE f.data_space_id = ?1 AND f.case_file_id = ?2 AND f.assertion_status = 'confirmed' "
        "AND COALESCE((SELECT e.state FROM domain_object_status_events e WHERE e.data_space_id = f.data_space_id "
        "AND e.case_file_id = f.case_file_id AND e.object_type = 'fact_assertion' AND e.object_id = f.id "
        "ORDER BY e.result_revision DESC, e.created_at DESC LIMIT 1), 'active') = 'active' "
        "ORDER BY f.created_at DESC, f.id DESC LIMIT ?3",
        space, case_id, kCaseContextFactLimit));
    std::vector<CaseFactLine> facts;
    while (QM_TRY(stmt.step())) {
        CaseFactLine f = QM_TRY(read_confirmed_fact_row(stmt));
        f.subject = cut(f.subject, 800);
        f.predicate = cut(f.predicate, 800);
        f.value = cut(f.value, 800);
        facts.push_back(std::move(f));
    }
    return facts;
}

// Steps 7 to 9: the work-paper hint, the newest analysis job and its
// coverage, on one snapshot so the coverage is that job's.
std::expected<void, std::string> read_workpaper_and_analysis(const db::V5Database& database, std::string_view space,
                                                             std::string_view case_id, std::string_view workspace_id,
                                                             CaseContext& out) {
    auto txn = db::ReadTxn::begin(database.pool());
    if (!txn) return Fail("读取案件工作底稿提示失败:" + txn.error().text());
    db::Connection& c = txn->conn();

    // The workspace must itself be bound to this case, so a workspace id from another case gives
    // no hint. Archived workspaces and documents are skipped, and the most recently updated title
    // containing either phrase wins.
    auto hint = [&]() -> db::DbResult<std::optional<WorkpaperHint>> {
        auto stmt = QM_TRY(
            c.query("SELECT d.title, d.updated_at FROM workbench_documents d JOIN workbench_workspaces w "
                    "ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id "
                    "WHERE d.data_space_id = ?1 AND d.workspace_id = ?2 AND w.scope_kind = 'case' AND w.case_id = ?3 "
                    "AND w.archived_at IS NULL AND d.archived_at IS NULL "
                    "AND (d.title LIKE '%案件结构底稿%' OR d.title LIKE '%工作底稿%') "
                    "ORDER BY d.updated_at DESC, d.id DESC LIMIT 1",
                    space, workspace_id, case_id));
        if (!QM_TRY(stmt.step())) return std::optional<WorkpaperHint>();
        WorkpaperHint h;
        // Flattened because the hint is rendered as a single line; a line break in the title would
        // split it.
        h.title = cut(one_line(QM_TRY(stmt.get<std::string>(0))), 240);
        h.updated_at = cut(one_line(QM_TRY(stmt.get<std::string>(1))), 80);
        return std::optional<WorkpaperHint>(std::move(h));
    }();
    if (!hint) return Fail("读取案件工作底稿提示失败:" + hint.error().text());
    out.workpaper_hint = std::move(*hint);

    struct Job {
        std::string id, state;
    };
    // The id breaks ties between jobs updated at the same moment, so repeated loads pick the same
    // job.
    auto job = [&]() -> db::DbResult<std::optional<Job>> {
        auto stmt =
            QM_TRY(c.query("SELECT id, state FROM analysis_jobs WHERE data_space_id = ?1 AND "
                           "owner_kind = 'case_file' AND owner_id = ?2 ORDER BY updated_at DESC, id DESC LIMIT 1",
                           space, case_id));
        if (!QM_TRY(stmt.step())) return std::optional<Job>();
        return std::optional<Job>(Job{QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1))});
    }();
    if (!job) return Fail("读取案件分析状态失败:" + job.error().text());

    // Fallback from the material list, which stands when there is no job or its coverage cannot be
    // read. The caller must have set listed_ready_count before this point.
    out.ready_count = out.listed_ready_count;
    if (!*job) {
        out.analysis_state = "未开始";
        return {};
    }
    out.analysis_state = (*job)->state;
    auto coverage = materials::load_analysis_coverage(c, space, (*job)->id);
    if (!coverage) {
        // The block then says the analysis figures are unknown; the turn goes on.
        base::log_operation_failure("workbench_message", "load_coverage_for_assistant_context",
                                    coverage.error().text());
        return {};
    }
    out.coverage_known = true;
    out.ready_count = static_cast<std::int64_t>(coverage->completed_count);
    out.partial_count = static_cast<std::int64_t>(coverage->partial_count);
    out.failed_count = static_cast<std::int64_t>(coverage->failed_count);
    // Three kinds of left-out material are shown as one figure: 2 excluded, 1 skipped and 3 not
    // applicable give 6.
    out.excluded_count =
        static_cast<std::int64_t>(coverage->excluded_count + coverage->skipped_count + coverage->not_applicable_count);
    return {};
}

}  // namespace

// Input that is not a JSON array gives an empty list. One non-string element discards everything,
// including tags already collected, while blank strings are merely skipped: ["a", " "] gives one
// tag, ["a", 1] gives none.
std::vector<std::string> parse_domain_tags(std::string_view json_text) {
    std::vector<std::string> tags;
    auto value = core::parse_json(json_text);
    if (!value || !value->is_array()) return tags;
    for (const auto& item : *value) {
        if (!item.is_string()) return {};
        const std::string_view tag = core::trim_unicode_whitespace(item.get_ref<const std::string&>());
        if (!tag.empty()) tags.emplace_back(tag);
    }
    return tags;
}

// Uses the text after the last dot, so "a.tar.GZ" becomes ".gz" and "scan." is unknown. Callers
// may pass a path: in "v1.2/readme" the part after the dot is "2/readme", and the slash makes the
// check below reject it.
std::string material_type_label(std::string_view file_name) {
    const std::size_t dot = file_name.rfind('.');
    if (dot == std::string_view::npos) return "未知类型";
    const std::string ext = core::ascii_lower(file_name.substr(dot + 1));
    if (ext.empty()) return "未知类型";
    for (char c : ext)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return "未知类型";
    return "." + ext;
}

// A stale report always carries a reason, with a general one standing in when none is stored or it
// is blank. Any state other than the two handled here is returned unchanged.
std::string overview_freshness_label(const CaseOverviewHead& head) {
    if (head.freshness_state == "current") return "与当前材料一致";
    if (head.freshness_state == "stale") {
        const std::string_view reason =
            head.stale_reason ? core::trim_unicode_whitespace(*head.stale_reason) : std::string_view();
        return fmt::format("已过时——{}；仅供定位线索，结论以材料现状为准",
                           reason.empty() ? std::string_view("材料在分析之后发生了变化") : reason);
    }
    return head.freshness_state;
}

std::expected<CaseContext, std::string> load_run_case_context(const db::V5Database& database,
                                                              std::string_view data_space_id, std::string_view case_id,
                                                              std::string_view workspace_id) {
    CaseContext out;
    {
        // The braces end this transaction before the following readers take connections from the
        // same pool.
        auto txn = db::ReadTxn::begin(database.pool());
        if (!txn) return Fail("读取案件定位失败:" + txn.error().text());
        if (auto read = read_case_and_procedure(txn->conn(), data_space_id, case_id, out); !read)
            return Fail(read.error());
    }
    if (auto read = read_materials(database, data_space_id, case_id, out); !read) return Fail(read.error());
    out.material_count = static_cast<std::int64_t>(out.materials.size());
    // Relies on the label text from readiness_of; "部分准备" and "未准备" do not match the prefix. This
    // has to run before the analysis step, which copies the result into ready_count.
    for (const auto& m : out.materials)
        if (m.text_readiness.starts_with("已准备")) ++out.listed_ready_count;

    auto facts = read_facts(database, data_space_id, case_id);
    if (!facts) return Fail("读取案件已确认事实失败:" + facts.error().text());
    out.facts = std::move(*facts);

    auto head = load_case_overview_report_head(database, data_space_id, case_id);
    if (!head) return Fail(head.error());
    out.overview_head = std::move(*head);

    if (auto read = read_workpaper_and_analysis(database, data_space_id, case_id, workspace_id, out); !read)
        return Fail(read.error());
    return out;
}

// Builds the block from top to bottom without changing the context. Empty lists get an explicit
// line, so that "none" can be told from an omission. The report body is printed in only one of the
// branches at the end.
std::string render_case_context_block(const CaseContext& ctx, const std::optional<std::string>& editing_document_id,
                                      bool overview_already_injected) {
    std::string out;
    // Compares the stored classification code, so the "未分类" fallback never gets a work-paper line.
    // The line goes above the banner.
    if (ctx.classification == "civil_commercial") {
        if (ctx.workpaper_hint) {
            out +=
                fmt::format("成果底稿提示：{}（更新时间：{}；只读参考，仅「深度分析」建底稿任务可在原稿上增量更新）\n",
                            ctx.workpaper_hint->title, ctx.workpaper_hint->updated_at);
        } else {
            out += "成果底稿提示：本案暂无工作底稿\n";
        }
    }
    out += kBanner;
    out += fmt::format("案名：{}\n分类：{}\n当前程序：{}\n分析状态：{}\n", ctx.title, ctx.classification,
                       ctx.procedure_label, ctx.analysis_state);
    if (ctx.coverage_known) {
        out +=
            fmt::format("材料四档：已准备 {} 份 / 部分准备 {} 份 / 处理失败 {} 份 / 已排除 {} 份（共登记 {} 份）。\n",
                        ctx.ready_count, ctx.partial_count, ctx.failed_count, ctx.excluded_count, ctx.material_count);
        // Failed and excluded materials call for opposite handling: failures lower the grade of
        // affected conclusions, exclusions must not. Each notice appears only when its count is
        // not zero.
        if (ctx.failed_count != 0)
            out += fmt::format("其中 {} 份**处理失败**：受这些材料影响的结论要降到 D 档并说明是基于哪些材料得出的。\n",
                               ctx.failed_count);
        if (ctx.excluded_count != 0)
            out += fmt::format(
                "另有 {} 份未纳入分析（用户排除或系统规则排除，属正常降噪）：**不要因此发警告或降低结论档位**，"
                "但须让用户看见排除了几份（首轮开场一句话带过即可），以便他指出是否有关键材料被误排。\n",
                ctx.excluded_count);
    } else {
        out += fmt::format(
            "材料：共 {} 份，其中已准备 {} "
            "份。尚未跑过案件分析，失败与排除情况未知；需要精确口径时先提示用户运行分析。\n",
            ctx.material_count, ctx.ready_count);
    }
    out += "\n";

    out += "材料清单摘要（文件名/类型/页数/文本准备状态）：\n";
    if (ctx.materials.empty()) out += "- 当前没有可用材料清单（状态：无）\n";
    for (const auto& m : ctx.materials)
        out += fmt::format("- 文件名：{}；类型：{}；页数：{}；文本准备：{}\n", m.file_name, m.type_label, m.page_count,
                           m.text_readiness);

    out += "当前 active/confirmed fact_assertions 短摘要：\n";
    if (ctx.facts.empty()) out += "- 当前没有可注入的 active/confirmed 事实（状态：无）\n";
    for (const auto& f : ctx.facts)
        out += fmt::format("- [{}] {} / {} = {}\n", f.assertion_status, f.subject, f.predicate, f.value);

    out += fmt::format("当前程序事实短摘要：{}\n", ctx.procedure_fact_state);

    // Everything below needs the report head, so a case without a report ends here.
    if (!ctx.overview_head) {
        out += "案件总览报告：尚未生成（案件分析完成后 Host 会自动注入）。\n";
        return out;
    }
    const CaseOverviewHead& head = *ctx.overview_head;
    const std::string label = overview_freshness_label(head);
    // Tested before the injected flag: when the report is the document being edited, its text is
    // pointed to as the draft below, even if it was also injected earlier.
    if (editing_document_id && *editing_document_id == head.document_id) {
        out += fmt::format(
            "案件总览报告：第 {} "
            "版（{}）。正文即下方「当前编辑文稿」，不重复注入；其第四节「材料指引」里的材料目录是选材地图。\n",
            head.current_report_version, label);
    } else if (overview_already_injected) {
        out += fmt::format(
            "案件总览报告：已存在（第 {} 版，{}），全文已在本会话首轮注入。如需重看全文或版本已更新，用 list_artifacts "
            "定位《案件总览》后 read_artifact 读取；其第四节「材料指引」里的材料目录是选材地图。\n",
            head.current_report_version, label);
    } else {
        std::string body = cut(head.current_body, kOverviewBodyLimit);
        // Comparing byte sizes is enough, since cut() only ever shortens. A body of exactly 20000
        // characters comes back whole and gets no notice; with 20001 the last one is dropped and
        // the notice is added on top of the limit.
        if (body.size() < head.current_body.size())
            body = fmt::format(
                "{}\n[案件总览报告已截断：仅注入前 {} 个字符；完整报告用 list_artifacts 定位《案件总览》后 "
                "read_artifact 读取。]",
                body, kOverviewBodyLimit);
        out += fmt::format(
            "\n════════════════ 案件总览报告（上一轮案件分析成果，Host 注入）════════════════\n第 {} 版；新鲜度：{}。\n"
            "用法：先读报告（尤其第四节「材料指引」里的材料目录）定位相关材料，再用 read_case_doc "
            "选择性深读，不必从原始材料"
            "重头翻。报告是二手线索，不是证据——凡据以下结论的材料仍必须真读。材料存在性以上方 Host "
            "材料清单为准：清单里有而材料目录未收录的，是分析之后新增的材料。\n报告正文：\n{}\n",
            head.current_report_version, label, body);
    }
    return out;
}

}  // namespace qm::run_contract
