#include "app/diagnostics/statistics.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <filesystem>
#include <map>

#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

#include "foundation/db/database.h"
#include "foundation/db/host_scope.h"
#include "enforcement/bid_radar/records.h"
#include "enforcement/bid_radar/store.h"
#include "case/materials/inventory_scan.h"
#include "documents/pdf/pdf.h"

namespace qm::diagnostics {

using core::Json;

namespace {

Json default_stats() {
    return Json{{"cases_total", 0}, {"documents_total", 0}, {"documents_done", nullptr}};
}
Json default_usage() {
    return Json{{"case_types", Json::array()}, {"kb_total_hits", nullptr}, {"yuandian_total_calls", nullptr}};
}

std::string classification_label(const std::string& stored) {
    if (stored == "civil_commercial") return "民商事";
    if (stored == "criminal") return "刑事";
    if (stored == "administrative") return "行政";
    if (stored == "enforcement") return "执行";
    return "未识别分类";
}

std::expected<std::int64_t, std::string> count(db::Connection& conn, std::string_view sql, const std::string& space,
                                               std::string_view failure) {
    auto q = conn.query(sql, space);
    if (!q) return std::unexpected(std::string(failure) + q.error().text());
    auto row = q->step();
    if (!row) return std::unexpected(std::string(failure) + row.error().text());
    return *row ? q->column_int64(0) : 0;
}

// Count per key, the first `n` by count (ties by key).
Json top_key_counts(const std::map<std::string, std::int64_t>& counts, std::size_t n) {
    std::vector<std::pair<std::string, std::int64_t>> v(counts.begin(), counts.end());
    std::stable_sort(v.begin(), v.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (std::size_t i = 0; i < v.size() && i < n; ++i) out.push_back(Json{{"key", v[i].first}, {"count", v[i].second}});
    return out;
}

}  // namespace

std::string reason_code_label(const std::optional<std::string>& code) {
    const std::string t = code ? std::string(core::trim_unicode_whitespace(*code)) : std::string();
    if (t.empty()) return "(none)";
    if (t.size() > 48) return "(其他)";
    for (char c : t) {
        const bool plain = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
        if (!plain) return "(其他)";
    }
    return t;
}

namespace {

std::string suffix_key(std::string_view relative_path) {
    const auto slash = relative_path.find_last_of('/');
    const std::string_view name = slash == std::string_view::npos ? relative_path : relative_path.substr(slash + 1);
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return "(无后缀)";
    const std::string_view suffix = name.substr(dot + 1);
    if (suffix.empty() || suffix.size() > 12) return "(其他)";
    for (char c : suffix)
        if (std::isalnum(static_cast<unsigned char>(c)) == 0) return "(其他)";
    return core::ascii_lower(suffix);
}

// Rows of "key, count" as KeyCounts in row order; none on a failed read.
Json key_counts(db::Connection& c, std::string_view sql, const std::string& space) {
    Json out = Json::array();
    auto q = c.query(sql, space);
    if (!q) return out;
    while (true) {
        auto row = q->step();
        if (!row) return Json::array();
        if (!*row) break;
        out.push_back(Json{{"key", q->column_optional_text(0).value_or("")}, {"count", q->column_int64(1)}});
    }
    return out;
}

}  // namespace

JobRuntime collect_job_runtime(db::Pool& pool, long long now_unix_seconds) {
    JobRuntime out;
    out.section = Json{{"jobsByState", Json::array()}, {"oldestUnsettledJobAgeSeconds", nullptr}, {"orphanRecoveryBlocked", 0},
                       {"recentTerminalRuns", Json::array()}};
    auto conn = pool.acquire();
    if (!conn) {
        out.notes.push_back("[反馈诊断] 诊断项收集失败（任务状态计数）:" + conn.error().text());
        return out;
    }
    auto& c = conn->get();
    auto note = [&](std::string_view item, const db::DbError& e) {
        out.notes.push_back(fmt::format("[反馈诊断] 诊断项收集失败（{}）:{}", item, e.text()));
    };
    {
        auto q = c.query("SELECT state, COUNT(*) FROM analysis_jobs GROUP BY state ORDER BY COUNT(*) DESC");
        Json list = Json::array();
        bool ok = q.has_value();
        if (!q) note("任务状态计数", q.error());
        while (ok) {
            auto row = q->step();
            if (!row) {
                note("任务状态计数", row.error());
                list = Json::array();
                break;
            }
            if (!*row) break;
            list.push_back(Json{{"key", q->column_text(0)}, {"count", q->column_int64(1)}});
        }
        out.section["jobsByState"] = std::move(list);
    }
    {
        auto q = c.query("SELECT MIN(created_at) FROM analysis_jobs\n         WHERE state IN ('queued', 'running', 'awaiting_provider', 'paused')");
        auto row = q ? q->step() : std::expected<bool, db::DbError>(std::unexpected(q.error()));
        if (!row) {
            note("最老未终态任务年龄", row.error());
        } else if (*row && !q->column_is_null(0)) {
            const auto text = q->column_text(0);
            if (auto t = core::parse_rfc3339(text)) {
                const long long age = now_unix_seconds - core::unix_seconds(*t);
                out.section["oldestUnsettledJobAgeSeconds"] = age < 0 ? 0 : age;
            } else {
                out.notes.push_back("[反馈诊断] 诊断项收集失败（最老未终态任务年龄）:无法解析时间 " + text);
            }
        }
    }
    {
        auto q = c.query("SELECT COUNT(*) FROM analysis_job_failures WHERE reason_code = 'orphan_recovery_blocked'");
        auto row = q ? q->step() : std::expected<bool, db::DbError>(std::unexpected(q.error()));
        if (!row) {
            note("orphan 阻塞计数", row.error());
        } else if (*row) {
            out.section["orphanRecoveryBlocked"] = q->column_int64(0);
        }
    }
    {
        auto q = c.query(
            "SELECT r.state, r.updated_at, (SELECT json_extract(e.payload_json, '$.step_kind') FROM agent_run_events e "
            "WHERE e.run_id = r.id AND e.event_type = 'agent_step' "
            "AND json_extract(e.payload_json, '$.step_kind') LIKE 'run_failed:%' ORDER BY e.sequence DESC LIMIT 1) "
            "FROM agent_runs r WHERE r.state IN ('completed', 'failed', 'cancelled') ORDER BY r.updated_at DESC LIMIT 10");
        Json list = Json::array();
        bool ok = q.has_value();
        if (!q) note("最近终态 run", q.error());
        while (ok) {
            auto row = q->step();
            if (!row) {
                note("最近终态 run", row.error());
                list = Json::array();
                break;
            }
            if (!*row) break;
            Json reason = nullptr;
            if (auto kind = q->column_optional_text(2); kind && kind->starts_with("run_failed:")) reason = kind->substr(11);
            list.push_back(Json{{"state", q->column_text(0)}, {"updatedAt", q->column_text(1)}, {"reasonCode", reason}});
        }
        out.section["recentTerminalRuns"] = std::move(list);
    }
    return out;
}

Json collect_material_processing(db::Pool& pool, const std::string& space) {
    Json out = Json{{"sourceExtensions", Json::array()}, {"sourceQuality", Json::array()}, {"sourceReasons", Json::array()},
                    {"inventoryCases", nullptr}, {"inventoryCasesUnreadable", 0}, {"inventoryHandling", Json::array()},
                    {"inventoryLegacyDeferred", nullptr}, {"inventoryUnsupported", nullptr},
                    {"inventoryFailedReasons", Json::array()}};
    auto conn = pool.acquire();
    if (!conn) return out;
    auto& c = conn->get();
    {
        auto q = c.query("SELECT b.relative_path FROM source_views v JOIN source_view_source_bindings b "
                         "ON b.source_view_id = v.id AND b.data_space_id = v.data_space_id "
                         "WHERE v.data_space_id = ? AND v.state = 'active'",
                         space);
        std::map<std::string, std::int64_t> counts;
        bool ok = q.has_value();
        while (ok) {
            auto row = q->step();
            if (!row) {
                counts.clear();
                break;
            }
            if (!*row) break;
            ++counts[suffix_key(q->column_text(0))];
        }
        out["sourceExtensions"] = top_key_counts(counts, 24);
    }
    out["sourceQuality"] = key_counts(c,
                                      "SELECT quality_state, COUNT(*) AS n FROM source_views WHERE data_space_id = ? "
                                      "AND state = 'active' GROUP BY quality_state ORDER BY n DESC",
                                      space);
    out["sourceReasons"] = key_counts(c,
                                      "SELECT COALESCE(reason_code, '(none)') AS reason, COUNT(*) AS n FROM coverage_items "
                                      "WHERE data_space_id = ? AND coverage_kind = 'source_view' AND state IN ('partial', 'failed') "
                                      "GROUP BY reason ORDER BY n DESC LIMIT 24",
                                      space);
    std::vector<std::string> case_ids;
    {
        auto q = c.query("SELECT DISTINCT case_file_id FROM material_inventory_scans WHERE data_space_id = ? "
                         "AND state IN ('complete', 'partial', 'failed', 'legacy_bootstrap')",
                         space);
        if (!q) return out;
        while (true) {
            auto row = q->step();
            if (!row) return out;
            if (!*row) break;
            case_ids.push_back(q->column_text(0));
        }
    }
    // Each case's latest sealed inventory as the materials module loads and
    // checks it; one it refuses counts as unreadable.
    std::int64_t readable = 0, unreadable = 0, deferred = 0, unsupported = 0;
    std::map<std::string, std::int64_t> handling, failed_reasons;
    for (const auto& id : case_ids) {
        auto loaded = materials::load_latest_sealed_inventory_scan(c, space, id);
        if (!loaded) {
            ++unreadable;
            continue;
        }
        if (!*loaded) continue;
        ++readable;
        for (const auto& item : (*loaded)->revision.items) {
            const std::string_view name = materials::handling_state_name(item.handling_state);
            ++handling[name.empty() ? "(unknown)" : std::string(name)];
            if (item.identity_incomplete) ++deferred;
            if (name == "unsupported") ++unsupported;
            if (name == "observation_failed") ++failed_reasons[reason_code_label(item.reason_code)];
        }
    }
    out["inventoryCases"] = readable;
    out["inventoryCasesUnreadable"] = unreadable;
    out["inventoryHandling"] = top_key_counts(handling, 8);
    out["inventoryLegacyDeferred"] = deferred;
    out["inventoryUnsupported"] = unsupported;
    out["inventoryFailedReasons"] = top_key_counts(failed_reasons, 24);
    return out;
}

std::expected<std::vector<MaterialFile>, std::string> read_material_files(db::Pool& pool) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto q = conn->get().query(
        "SELECT root.canonical_path, binding.relative_path FROM source_views v "
        "JOIN document_links l ON l.id = v.document_link_id AND l.data_space_id = v.data_space_id AND l.unlinked_at IS NULL "
        "JOIN case_files f ON f.id = l.case_file_id AND f.data_space_id = v.data_space_id AND f.archived_at IS NULL "
        "JOIN material_roots root ON root.owner_kind = 'case' AND root.owner_id = f.id AND root.data_space_id = v.data_space_id "
        "JOIN source_view_source_bindings binding ON binding.source_view_id = v.id AND binding.data_space_id = v.data_space_id "
        "AND binding.material_root_id = root.id "
        "WHERE v.state = 'active' AND v.data_space_id = (SELECT id FROM data_spaces ORDER BY created_at, id LIMIT 1)");
    if (!q) return std::unexpected(q.error().text());
    std::vector<MaterialFile> out;
    while (true) {
        auto row = q->step();
        if (!row) return std::unexpected(row.error().text());
        if (!*row) break;
        out.push_back({q->column_text(0), q->column_text(1)});
    }
    return out;
}

MaterialBands bucket_material_files(const std::vector<MaterialFile>& files, std::chrono::steady_clock::time_point deadline) {
    // Ordered by key bytes, as the report lists them.
    std::map<std::string, std::int64_t> sizes, pages;
    for (const auto& f : files) {
        if (std::chrono::steady_clock::now() >= deadline) break;
        const std::filesystem::path path = std::filesystem::path(f.root) / f.relative_path;
        std::error_code ec;
        const auto size = std::filesystem::file_size(path, ec);
        if (ec) {
            ++sizes["读取失败"];
        } else {
            ++sizes[size < 1'048'576 ? "<1MB" : size < 10'485'760 ? "1–10MB" : size < 52'428'800 ? "10–50MB" : ">50MB"];
        }
        if (suffix_key(f.relative_path) == "pdf") {
            auto n = pdf::pdf_page_count(path);
            if (!n) {
                ++pages["页数读取失败"];
            } else {
                ++pages[*n >= 1 && *n <= 5 ? "1–5" : *n >= 6 && *n <= 20 ? "6–20" : *n >= 21 && *n <= 100 ? "21–100" : ">100"];
            }
        } else {
            ++pages["非PDF"];
        }
    }
    MaterialBands out;
    for (const auto& [k, n] : sizes) out.size_buckets.push_back(Json{{"key", k}, {"count", n}});
    for (const auto& [k, n] : pages) out.page_buckets.push_back(Json{{"key", k}, {"count", n}});
    return out;
}

namespace {

// The newest balance snapshot's total, its six columns decoded as stored:
// the date and the fetched time as text, the three balances as numbers,
// the day-start balance as a number or NULL.
std::expected<std::optional<double>, std::string> newest_total_balance(db::Connection& c, const std::string& space) {
    auto q = c.query("SELECT date, total_balance, granted_balance, topped_up_balance, fetched_at, day_start_balance "
                     "FROM deepseek_balance_snapshots WHERE data_space_id = ? ORDER BY date DESC LIMIT 1",
                     space);
    if (!q) return std::unexpected(q.error().text());
    auto row = q->step();
    if (!row) return std::unexpected(row.error().text());
    if (!*row) return std::optional<double>();
    struct Column {
        const char* name;
        bool number;
        bool nullable;
    };
    static constexpr std::array<Column, 6> kColumns = {{{"date", false, false},
                                                        {"total_balance", true, false},
                                                        {"granted_balance", true, false},
                                                        {"topped_up_balance", true, false},
                                                        {"fetched_at", false, false},
                                                        {"day_start_balance", true, true}}};
    for (int i = 0; i < static_cast<int>(kColumns.size()); ++i) {
        const Column& col = kColumns[i];
        const int type = q->column_type(i);
        if (type == SQLITE_NULL && col.nullable) continue;
        const bool fits = col.number ? (type == SQLITE_INTEGER || type == SQLITE_FLOAT) : type == SQLITE_TEXT;
        if (!fits) {
            return std::unexpected(fmt::format("error occurred while decoding column \"{}\": mismatched types; expected {}",
                                               col.name, col.number ? "REAL" : "TEXT"));
        }
    }
    return std::optional<double>(q->column_double(1));
}

}  // namespace

BalanceAndStatistics collect_balance_and_statistics(const db::V5Database& database, core::SystemTime now) {
    db::Pool& pool = database.pool();
    BalanceAndStatistics out;
    out.stats = default_stats();
    out.feature_usage = default_usage();
    out.bid_radar = bid_radar::diagnostic_to_json(bid_radar::BidRadarDiagnostic{});
    auto space = db::resolve_host_data_space(pool);
    if (!space) {
        out.notes.push_back("[反馈诊断] 诊断项收集失败（data_space）:" + space.error());
        return out;
    }
    auto conn = pool.acquire();
    if (!conn) {
        out.notes.push_back("[反馈诊断] 诊断项收集失败（业务统计）:读取 0.5 反馈案件数失败:" + conn.error().text());
        return out;
    }
    auto& c = conn->get();
    if (auto balance = newest_total_balance(c, *space); !balance) {
        out.notes.push_back("[反馈诊断] 诊断项收集失败（DeepSeek 余额）:读取 0.5 DeepSeek 余额诊断失败:" + balance.error());
    } else if (*balance) {
        out.deepseek_balance = **balance;
    }
    auto statistics = [&]() -> std::expected<void, std::string> {
        Json stats = default_stats();
        Json usage = default_usage();
        auto cases = count(c, "SELECT COUNT(*) FROM case_files WHERE data_space_id = ? AND matter_kind = 'litigation'", *space,
                           "读取 0.5 反馈案件数失败:");
        if (!cases) return std::unexpected(cases.error());
        stats["cases_total"] = *cases;
        auto docs = count(c,
                          "SELECT COUNT(*) FROM document_links l JOIN case_files f ON f.id = l.case_file_id "
                          "AND f.data_space_id = l.data_space_id WHERE l.data_space_id = ? AND l.unlinked_at IS NULL "
                          "AND f.matter_kind = 'litigation'",
                          *space, "读取 0.5 反馈材料数失败:");
        if (!docs) return std::unexpected(docs.error());
        stats["documents_total"] = *docs;
        auto done = count(c,
                          "SELECT COUNT(DISTINCT l.id) FROM document_links l JOIN case_files f ON f.id = l.case_file_id "
                          "AND f.data_space_id = l.data_space_id WHERE l.data_space_id = ? AND l.unlinked_at IS NULL "
                          "AND f.matter_kind = 'litigation' AND EXISTS (SELECT 1 FROM source_views v WHERE "
                          "v.data_space_id = l.data_space_id AND v.document_link_id = l.id AND v.state = 'active')",
                          *space, "读取 0.5 反馈有效 SourceView 数失败:");
        if (!done) return std::unexpected(done.error());
        stats["documents_done"] = *done;
        {
            auto q = c.query("SELECT primary_classification, COUNT(*) AS n FROM case_files WHERE data_space_id = ? "
                             "AND matter_kind = 'litigation' GROUP BY primary_classification "
                             "ORDER BY n DESC, primary_classification",
                             *space);
            if (!q) return std::unexpected("读取 0.5 反馈案件分类失败:" + q.error().text());
            while (true) {
                auto row = q->step();
                if (!row) return std::unexpected("读取 0.5 反馈案件分类失败:" + row.error().text());
                if (!*row) break;
                usage["case_types"].push_back(
                    Json{{"key", classification_label(q->column_optional_text(0).value_or(""))}, {"count", q->column_int64(1)}});
            }
        }
        Json radar = bid_radar::diagnostic_to_json(bid_radar::collect_bid_radar(database, now));
        {
            auto q = c.query(
                "SELECT COALESCE(SUM(CASE WHEN i.state = 'succeeded' AND r.actual_units > 0 THEN 1 ELSE 0 END), 0), "
                "COALESCE(SUM(CASE WHEN i.state = 'succeeded' AND r.actual_units = 0 THEN 1 ELSE 0 END), 0) "
                "FROM connector_cost_records r JOIN connector_invocations i ON i.id = r.connector_invocation_id "
                "JOIN agent_runs ar ON ar.id = i.run_id JOIN agent_sessions s ON s.id = ar.session_id "
                "WHERE s.data_space_id = ? AND i.connector_id = 'builtin.yuandian' "
                "AND r.metering_kind = 'discrete_credit' AND r.actual_units IS NOT NULL",
                *space);
            if (!q) return std::unexpected("读取 0.5 元典积分诊断失败:" + q.error().text());
            auto row = q->step();
            if (!row) return std::unexpected("读取 0.5 元典积分诊断失败:" + row.error().text());
            usage["yuandian_total_calls"] = *row ? q->column_int64(0) : 0;
            usage["kb_total_hits"] = *row ? q->column_int64(1) : 0;
        }
        out.stats = std::move(stats);
        out.feature_usage = std::move(usage);
        out.bid_radar = std::move(radar);
        out.material_diagnostics = collect_material_processing(pool, *space);
        return {};
    }();
    if (!statistics) out.notes.push_back("[反馈诊断] 诊断项收集失败（业务统计）:" + statistics.error());
    return out;
}

std::expected<std::vector<std::string>, std::string> read_recent_analysis_failures(db::Pool& pool, long long limit) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected("读取最近分析失败记录失败:" + conn.error().text());
    auto q = conn->get().query(
        "SELECT j.goal, j.state, f.job_revision, f.phase, f.reason_code, f.message, f.created_at "
        "FROM analysis_job_failures f JOIN analysis_jobs j ON j.data_space_id = f.data_space_id AND j.id = f.analysis_job_id "
        "ORDER BY f.created_at DESC, f.id DESC LIMIT ?",
        static_cast<std::int64_t>(limit < 0 ? 0 : limit));
    if (!q) return std::unexpected("读取最近分析失败记录失败:" + q.error().text());
    std::vector<std::string> lines;
    while (true) {
        auto row = q->step();
        if (!row) return std::unexpected("读取最近分析失败记录失败:" + row.error().text());
        if (!*row) break;
        lines.push_back(fmt::format(
            "[persisted-analysis-failure] created_at={} goal={} state={} phase={} revision={} reason_code={} error={}",
            q->column_text(6), q->column_text(0), q->column_text(1), q->column_optional_text(3).value_or("unknown"),
            q->column_int64(2), q->column_text(4), q->column_text(5)));
    }
    std::reverse(lines.begin(), lines.end());
    return lines;
}

}  // namespace qm::diagnostics
