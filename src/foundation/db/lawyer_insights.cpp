/*
 * Turns a list of cases into counts, ranked groupings, advice sentences and a Markdown report. The
 * loader maps database rows to plain case records and hands them to the builder, which touches no
 * database. The builder works in a fixed order: totals, then the four distributions, then the
 * sentences that read the leading entries, and last the Markdown that prints all of it. Labels
 * starting with a shared prefix mark unknown values; they are counted and ranked like others but
 * are kept out of the conclusions.
 */
#include "foundation/db/lawyer_insights.h"

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/commands/path_grants.h"
#include "foundation/core/error.h"
#include "foundation/db/connection.h"

namespace qm::db {

namespace {

// Any label that means "unknown" must start with this text, since unrecognised() tests nothing
// else. The stage label built from 未识别分类 qualifies too, because the prefix comes first.
constexpr std::string_view kUnrecognisedPrefix = "未识别";
constexpr std::size_t kReportRows = 8;

// Scales, rounds halves away from zero and scales back: 2/3 with scale 1000 becomes 666.67, then
// 667, then 0.667.
double round_to(double value, double scale) { return std::round(value * scale) / scale; }
double round2(double value) { return round_to(value, 100.0); }
double round3(double value) { return round_to(value, 1000.0); }

// A missing, zero, negative, infinite or NaN amount counts as not recorded, so one bad value
// cannot spoil the sums.
bool recorded(const std::optional<double>& amount) { return amount && std::isfinite(*amount) && *amount > 0; }

bool unrecognised(std::string_view label) { return label.starts_with(kUnrecognisedPrefix); }

// The ratio as a whole percentage; nearbyint keeps the default ties-to-even mode.
long long percent(double ratio) { return static_cast<long long>(std::nearbyint(ratio * 100.0)); }

// Groups the cases by the member that field points to. Three cases labelled A, A and B give A with
// count 2 and ratio 0.667, then B with count 1 and ratio 0.333. Because each ratio is rounded by
// itself, they need not add up to exactly 1.
std::vector<InsightItem> distribution(const std::vector<InsightCase>& cases, std::string InsightCase::*field) {
    struct Tally {
        std::uint64_t count = 0;
        double amount = 0;
    };
    std::map<std::string, Tally> groups;
    for (const auto& c : cases) {
        auto& t = groups[c.*field];
        ++t.count;
        // A case without a recorded amount still adds to the count and the ratio, only not to the
        // money total.
        if (recorded(c.amount)) t.amount += *c.amount;
    }
    const double n = static_cast<double>(cases.size());
    std::vector<InsightItem> items;
    items.reserve(groups.size());
    for (auto& [label, t] : groups) {
        items.push_back(InsightItem{label, t.count, n > 0 ? round3(static_cast<double>(t.count) / n) : 0.0,
                                    round2(t.amount)});
    }
    // std::string compares as unsigned bytes, which is UTF-8 byte order.
    std::stable_sort(items.begin(), items.end(), [](const InsightItem& a, const InsightItem& b) {
        // More cases first, then the larger total, then the label. Labels are unique map keys, so
        // no two entries tie completely and the order does not depend on the input order of the
        // cases. The totals compared here are already rounded to two decimals.
        if (a.count != b.count) return a.count > b.count;
        if (a.amount_total != b.amount_total) return a.amount_total > b.amount_total;
        return a.label < b.label;
    });
    return items;
}

// Only the top entry is considered: with unknown at 60% and a real label at 40% the answer is
// false. The ratio tested is the rounded one, so 2996 of 10000 cases becomes 0.3 and passes a
// limit of 0.3.
bool leads_recognised(const std::vector<InsightItem>& items, double min_ratio) {
    return !items.empty() && !unrecognised(items.front().label) && items.front().ratio >= min_ratio;
}

bool lacks(const std::vector<InsightItem>& items) { return items.empty() || unrecognised(items.front().label); }

// Unlike leads_recognised, this looks past an unknown leader to the best-ranked real label, and
// uses the fallback when there is none.
std::string first_recognised(const std::vector<InsightItem>& items, std::string fallback) {
    for (const auto& item : items) {
        if (!unrecognised(item.label)) return item.label;
    }
    return fallback;
}

void ranked_table(std::string& md, std::string_view title, const std::vector<InsightItem>& items) {
    md += fmt::format("## {}\n\n", title);
    md += "| 排名 | 项目 | 件数 | 占比 | 标的金额合计 |\n";
    md += "| ---: | --- | ---: | ---: | ---: |\n";
    // Rows beyond the limit are left out of the report only; the item list, and so the JSON, keeps
    // every entry.
    const std::size_t rows = std::min(items.size(), kReportRows);
    for (std::size_t i = 0; i < rows; ++i) {
        const auto& item = items[i];
        md += fmt::format("| {} | {} | {} | {}% | {} |\n", i + 1, item.label, item.count, percent(item.ratio),
                          format_amount_cny(item.amount_total));
    }
    md += "\n";
}

void bullet_list(std::string& md, std::string_view title, const std::vector<std::string>& entries) {
    md += fmt::format("## {}\n\n", title);
    for (const auto& e : entries) md += fmt::format("- {}\n", e);
    md += "\n";
}

// Reads nothing but the finished fields of r, so every figure and sentence must be filled in
// before the call.
std::string render_markdown(const LawyerInsights& r) {
    std::string md;
    md += "# 办案画像报告\n\n";
    md += "> 说明:本报告仅基于 QuillMark 本机案件结构化字段生成,不读取或修改案件原文件;未采集字段不会被推断。\n\n";
    // With no cases the report ends here, without the tables or the three bullet lists.
    if (r.total_cases == 0) {
        md += "暂无案件数据。\n";
        return md;
    }
    md += "## 一、核心概览\n\n";
    md += "| 指标 | 数值 |\n";
    md += "| --- | ---: |\n";
    md += fmt::format("| 案件总数 | {} |\n", r.total_cases);
    md += fmt::format("| 在办案件 | {} |\n", r.active_cases);
    md += fmt::format("| 已结案/归档 | {} |\n", r.closed_cases);
    md += fmt::format("| 已生成案件报告 | {} |\n", r.analyzed_cases);
    md += fmt::format("| 已识别标的金额 | {} 件 / {} |\n", r.amount_cases, r.total_cases);
    md += fmt::format("| 标的金额合计 | {} |\n", format_amount_cny(r.total_claim_amount));
    md += fmt::format("| 平均标的金额 | {} |\n",
                      r.average_claim_amount ? format_amount_cny(*r.average_claim_amount) : std::string("暂无"));
    md += "\n";
    ranked_table(md, "二、高频案由", r.top_causes);
    ranked_table(md, "三、主要法院/地域", r.top_courts);
    ranked_table(md, "四、我方代理立场", r.our_side_mix);
    ranked_table(md, "五、案件阶段/状态", r.stage_mix);
    bullet_list(md, "六、画像判断", r.strengths);
    bullet_list(md, "七、数据缺口", r.data_gaps);
    bullet_list(md, "八、下一步可深挖的问题", r.next_questions);
    return md;
}

// ordered_json keeps keys in the order they are assigned, so moving these lines changes the
// output.
nlohmann::ordered_json items_json(const std::vector<InsightItem>& items) {
    auto out = nlohmann::ordered_json::array();
    for (const auto& item : items) {
        nlohmann::ordered_json o = nlohmann::ordered_json::object();
        o["label"] = item.label;
        o["count"] = item.count;
        o["ratio"] = item.ratio;
        o["amount_total"] = item.amount_total;
        out.push_back(std::move(o));
    }
    return out;
}

std::string load_failure(const DbError& e) { return "读取 0.5 办案画像失败:" + e.text(); }

}  // namespace

std::string classification_label(std::string_view primary_classification) {
    if (primary_classification == "civil_commercial") return "民商事";
    if (primary_classification == "criminal") return "刑事";
    if (primary_classification == "administrative") return "行政";
    if (primary_classification == "enforcement") return "执行";
    return "未识别分类";
}

std::string format_amount_cny(double amount) {
    if (amount >= 10'000'000.0) return fmt::format("{:.2f} 亿元", amount / 100'000'000.0);
    if (amount >= 10'000.0) return fmt::format("{:.2f} 万元", amount / 10'000.0);
    return fmt::format("{:.2f} 元", amount);
}

LawyerInsights build_lawyer_insights(const std::vector<InsightCase>& cases) {
    LawyerInsights r;
    const std::uint64_t n = cases.size();
    double amount_sum = 0;
    for (const auto& c : cases) {
        if (c.closed) ++r.closed_cases;
        if (c.analyzed) ++r.analyzed_cases;
        if (recorded(c.amount)) {
            ++r.amount_cases;
            amount_sum += *c.amount;
        }
    }
    r.total_cases = n;
    // The counts are unsigned, so the comparison keeps the subtraction from wrapping round to a
    // huge number.
    r.active_cases = n > r.closed_cases ? n - r.closed_cases : 0;
    r.total_claim_amount = round2(amount_sum);
    // Divides the unrounded sum by the cases that have an amount, not by all cases. With no such
    // case the average stays empty, which the report shows as 暂无 and the JSON as null.
    if (r.amount_cases > 0) r.average_claim_amount = round2(amount_sum / static_cast<double>(r.amount_cases));

    // The sentences below read the front of these lists, so the lists must be built and sorted
    // first.
    r.top_causes = distribution(cases, &InsightCase::cause);
    r.top_courts = distribution(cases, &InsightCase::court);
    r.our_side_mix = distribution(cases, &InsightCase::our_side);
    r.stage_mix = distribution(cases, &InsightCase::stage);

    if (n == 0) {
        r.strengths = {"还没有足够案件数据,暂时不能形成办案画像。"};
        r.data_gaps = {"暂无案件数据。"};
    } else {
        // A cause or court needs 30% of the cases to count as a focus; the side we act for needs
        // 50%.
        if (leads_recognised(r.top_causes, 0.3)) {
            const auto& it = r.top_causes.front();
            r.strengths.push_back(fmt::format("案件明显集中在{}方向,已形成可复盘的同类案件经验样本({}件,{}%)。",
                                              it.label, it.count, percent(it.ratio)));
        }
        if (leads_recognised(r.top_courts, 0.3)) {
            const auto& it = r.top_courts.front();
            r.strengths.push_back(
                fmt::format("承办法院/区域相对集中在{},便于沉淀当地裁判尺度、流程节点和沟通经验({}件,{}%)。",
                            it.label, it.count, percent(it.ratio)));
        }
        if (leads_recognised(r.our_side_mix, 0.5)) {
            const auto& it = r.our_side_mix.front();
            r.strengths.push_back(fmt::format("代理立场以{}为主,可围绕该立场继续沉淀证据组织和攻防模板({}件,{}%)。",
                                              it.label, it.count, percent(it.ratio)));
        }
        if (r.average_claim_amount) {
            r.strengths.push_back(
                fmt::format("已录入标的金额案件的平均标的为{},可作为案件价值分层和精力分配的基础指标。",
                            format_amount_cny(*r.average_claim_amount)));
        }
        // Applies only when none of the checks above added a sentence, so this list is never
        // empty.
        if (r.strengths.empty()) r.strengths.push_back("当前数据较分散,更适合作为案件盘点底稿,暂不强行下办案特长结论。");

        if (r.amount_cases < n) {
            r.data_gaps.push_back(fmt::format("标的金额仅覆盖 {}/{} 件案件,金额画像会偏向已抽取/已填写样本。",
                                              r.amount_cases, n));
        }
        // An unknown label in first place is enough for a gap note, even when real labels follow
        // it.
        if (lacks(r.top_causes)) r.data_gaps.push_back("案由识别不足,建议先对案件跑一次全局分析或手动补正案由。");
        if (lacks(r.top_courts)) r.data_gaps.push_back("法院/地域字段不足,暂不能形成稳定地域画像。");
        if (lacks(r.our_side_mix)) {
            r.data_gaps.push_back("我方代理立场不足,会影响“擅长原告/被告/执行应对”等判断。");
        }
        // Added for every non-empty case list, whatever the figures say.
        r.data_gaps.push_back("当前卷宗台尚未稳定采集案源渠道、律师费收入、胜诉率和客户复购,这些指标不能直接推断。");
    }

    // The fallbacks are general words that still read properly inside the questions below when no
    // real label exists.
    const std::string cause = first_recognised(r.top_causes, "高频案由");
    const std::string court = first_recognised(r.top_courts, "主要法院/区域");
    // Filled for an empty case list too; there the questions reach the JSON but not the Markdown,
    // which stops early.
    r.next_questions = {
        fmt::format("把{}案件单独导出,复盘常见争点、证据缺口和胜败因素。", cause),
        fmt::format("围绕{}案件,整理当地流程习惯、平均周期和裁判口径。", court),
        "按客户/对手方名称二次分组,识别长期客户、重复交易对手和潜在交叉销售机会。",
        "把已结案案件单独导出给 AI 深挖,形成可复用的办案经验和报价/排期参考。",
    };
    // Must stay the last step, because the report copies the fields as they are at this moment.
    r.markdown = render_markdown(r);
    return r;
}

// Every failure, from taking a connection to reading a row, comes back as text with the same
// prefix. A data space without litigation cases is no failure and gives the empty profile.
std::expected<LawyerInsights, std::string> load_lawyer_insights(Pool& pool, std::string_view data_space_id) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(load_failure(conn.error()));
    auto stmt = conn->get().prepare(
        "SELECT primary_classification, archived_at FROM case_files\n"
        " WHERE data_space_id = ?1 AND matter_kind = 'litigation'\n"
        " ORDER BY created_at DESC, id DESC");
    if (!stmt) return std::unexpected(load_failure(stmt.error()));
    if (auto b = stmt->bind(1, data_space_id); !b) return std::unexpected(load_failure(b.error()));
    std::vector<InsightCase> cases;
    while (true) {
        auto more = stmt->step();
        // An error partway discards the rows read so far, so a profile is never built from part of
        // the cases.
        if (!more) return std::unexpected(load_failure(more.error()));
        if (!*more) break;
        // A case counts as closed exactly when archived_at holds a value.
        const bool archived = !stmt->column_is_null(1);
        InsightCase c;
        // The query supplies no cause, court or side, so each gets a label with the unknown
        // prefix. All loaded cases then fall into one group per list, which leads to the gap notes
        // and to no focus sentence. The amount stays empty and analyzed stays false.
        c.cause = "未识别案由";
        c.court = "未识别法院";
        c.our_side = "未识别立场";
        // An unarchived civil_commercial case becomes "民商事 · 阶段字段尚未迁移", so the stage table in
        // effect groups by classification and archive state.
        c.stage = fmt::format("{} · {}", classification_label(stmt->column_text(0)),
                              archived ? "已归档" : "阶段字段尚未迁移");
        c.closed = archived;
        cases.push_back(std::move(c));
    }
    return build_lawyer_insights(cases);
}

nlohmann::ordered_json lawyer_insights_to_json(const LawyerInsights& r) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    o["total_cases"] = r.total_cases;
    o["active_cases"] = r.active_cases;
    o["closed_cases"] = r.closed_cases;
    o["analyzed_cases"] = r.analyzed_cases;
    o["amount_cases"] = r.amount_cases;
    o["total_claim_amount"] = r.total_claim_amount;
    // The key is present even without an average; its value is then JSON null, not 0.
    o["average_claim_amount"] = r.average_claim_amount ? nlohmann::ordered_json(*r.average_claim_amount) : nullptr;
    o["top_causes"] = items_json(r.top_causes);
    o["top_courts"] = items_json(r.top_courts);
    o["our_side_mix"] = items_json(r.our_side_mix);
    o["stage_mix"] = items_json(r.stage_mix);
    o["strengths"] = r.strengths;
    o["data_gaps"] = r.data_gaps;
    o["next_questions"] = r.next_questions;
    o["markdown"] = r.markdown;
    return o;
}

std::expected<void, std::string> write_lawyer_insights_markdown(const std::filesystem::path& path,
                                                                std::string_view markdown) {
    // A temporary file beside the target, then a rename: the old report
    // stays whole until the new one is complete, and a link, folder or FIFO
    // in its place is refused rather than followed or opened.
    if (auto written = commands::write_granted_file(path, markdown); !written) {
        return std::unexpected("写 Markdown 失败:" + written.error().text());
    }
    return {};
}

}  // namespace qm::db
