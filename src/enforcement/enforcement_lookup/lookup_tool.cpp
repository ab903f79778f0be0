#include "enforcement/enforcement_lookup/lookup_tool.h"

#include <chrono>
#include <ctime>
#include <fstream>
#include <sstream>
#include <thread>

#include "documents/export_names/export_names.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/redaction.h"
#include "foundation/core/fs.h"
#include "foundation/core/json_member.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "workspace/case_import/case_import.h"
#include "case/case_reads/case_material_root.h"
#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/db/database.h"
#include "enforcement/enforcement_lookup/receipt.h"
#include "workspace/workbench/artifact_documents.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::enforcement_lookup {

namespace fs = std::filesystem;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// ---------------------------------------------------------------- arguments

enum class LookupAction { lookup, list_candidates };

struct EnforcementLookupInput {
    LookupAction action = LookupAction::lookup;
    std::vector<EnforcementLookupPerson> people;
    std::optional<std::vector<std::string>> categories;
};

std::string type_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    if (v.is_number_integer()) return "integer `" + core::to_json_text(v) + "`";
    if (v.is_number()) return "floating point `" + core::to_json_text(v) + "`";
    if (v.is_string()) return "string " + core::debug_quoted(v.get_ref<const std::string&>());
    if (v.is_array()) return "sequence";
    return "map";
}

std::expected<std::optional<std::string>, std::string> optional_string(const Json& obj, const char* key) {
    const Json* member = core::json_member(obj, key, core::JsonNull::absent);
    if (member == nullptr) return std::optional<std::string>();
    if (!member->is_string()) return std::unexpected("invalid type: " + type_name(*member) + ", expected a string");
    return std::optional<std::string>(member->get<std::string>());
}

std::expected<EnforcementLookupInput, std::string> decode_input(const Json& args) {
    if (!args.is_object()) return std::unexpected("invalid type: " + type_name(args) + ", expected struct EnforcementLookupInput");
    EnforcementLookupInput in;
    for (const auto& [key, value] : args.items()) {
        if (key == "action") {
            if (!value.is_string()) return std::unexpected("invalid type: " + type_name(value) + ", expected a string");
            const std::string& a = value.get_ref<const std::string&>();
            if (a == "lookup") in.action = LookupAction::lookup;
            else if (a == "list_candidates") in.action = LookupAction::list_candidates;
            else return std::unexpected("unknown variant " + core::debug_quoted(a) + ", expected `lookup` or `list_candidates`");
        } else if (key == "people") {
            if (value.is_null()) continue;
            if (!value.is_array()) return std::unexpected("invalid type: " + type_name(value) + ", expected a sequence");
            for (const Json& p : value) {
                if (!p.is_object())
                    return std::unexpected("invalid type: " + type_name(p) + ", expected struct EnforcementLookupPerson");
                EnforcementLookupPerson person;
                bool has_name = false;
                for (const auto& [k, v] : p.items()) {
                    if (k != "name" && k != "subjectKind" && k != "idCard" && k != "orgCode")
                        return std::unexpected("unknown field `" + k + "`, expected one of `name`, `subjectKind`, `idCard`, `orgCode`");
                }
                if (const auto it = p.find("name"); it != p.end()) {
                    if (!it->is_string()) return std::unexpected("invalid type: " + type_name(*it) + ", expected a string");
                    person.name = it->get<std::string>();
                    has_name = true;
                }
                if (!has_name) return std::unexpected(std::string("missing field `name`"));
                auto kind = optional_string(p, "subjectKind");
                if (!kind) return std::unexpected(kind.error());
                auto id = optional_string(p, "idCard");
                if (!id) return std::unexpected(id.error());
                auto org = optional_string(p, "orgCode");
                if (!org) return std::unexpected(org.error());
                person.subject_kind = *kind;
                person.id_card = *id;
                person.org_code = *org;
                in.people.push_back(std::move(person));
            }
        } else if (key == "categories") {
            if (value.is_null()) continue;
            if (!value.is_array()) return std::unexpected("invalid type: " + type_name(value) + ", expected a sequence");
            std::vector<std::string> cats;
            for (const Json& c : value) {
                if (!c.is_string()) return std::unexpected("invalid type: " + type_name(c) + ", expected a string");
                cats.push_back(c.get<std::string>());
            }
            in.categories = std::move(cats);
        } else {
            return std::unexpected("unknown field `" + key + "`, expected one of `action`, `people`, `categories`");
        }
    }
    return in;
}

std::expected<std::vector<std::string>, HostToolError> normalise_categories(const std::optional<std::vector<std::string>>& given) {
    std::vector<std::string> out;
    if (!given || given->empty()) return std::vector<std::string>(std::begin(kLookupCategories), std::end(kLookupCategories));
    for (const std::string& c : *given) {
        const std::string t(core::trim_unicode_whitespace(c));
        if (std::find(std::begin(kLookupCategories), std::end(kLookupCategories), t) == std::end(kLookupCategories))
            return std::unexpected(HostToolError::invalid_arguments("未知查询类别: " + t));
        if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
    }
    return out;
}

std::expected<void, HostToolError> check_people_count(const EnforcementLookupInput& in) {
    if (in.people.empty() || in.people.size() > 3)
        return std::unexpected(HostToolError::invalid_arguments("people 需要 1..=3 个主体（自然人或企业）"));
    return {};
}

ToolOutput text_output(std::string text) {
    ToolOutput out;
    out.content = std::move(text);
    return out;
}

// ---------------------------------------------------------------- time texts

}  // namespace

std::string local_time_text(const char* format) {
    const std::time_t now = std::time(nullptr);
    std::tm tm{};
    ::localtime_r(&now, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, format, &tm);
    return buf;
}

// ---------------------------------------------------------------- files

std::string sanitize_document_file_stem(std::string_view stem) {
    std::string out;
    for (const char c : core::prefix_scalars(stem, 80)) {
        const bool bad = c == '\t' || c == '\r' || c == '\n' || c == '"' || c == '*' || c == '/' || c == ':' ||
                         c == '<' || c == '>' || c == '?' || c == '\\' || c == '|';
        out += bad ? '_' : c;
    }
    std::string t(core::trim_unicode_whitespace(out));
    export_names::drop_trailing_dots_and_spaces(t);
    t = std::string(core::trim_unicode_whitespace(t));
    if (t.empty() || t == "." || t == "..") return "要素式文书";
    return t;
}

std::expected<void, std::string> write_new_file_no_overwrite(const fs::path& target, std::string_view bytes) {
    auto r = core::write_new_file(target, bytes, 0644);
    if (!r) return std::unexpected(r.error().text());
    return {};
}

fs::path name_unique_output_file(const fs::path& folder, std::string_view title, std::string_view extension) {
    const std::string clean = sanitize_document_file_stem(title);
    const fs::path first = folder / (clean + "." + std::string(extension));
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(first, ec))) return first;
    return folder / (clean + "_" + core::new_uuid_v4().substr(0, 8) + "." + std::string(extension));
}

std::string file_extension(const fs::path& p, std::string_view fallback) {
    const std::string ext = p.extension().string();
    if (ext.size() < 2 || !core::is_valid_utf8(ext)) return std::string(fallback);
    return core::ascii_lower(ext.substr(1));
}

std::optional<std::string> read_whole(const fs::path& p, std::string& error) {
    std::ifstream in(p, std::ios::binary);
    if (!in) {
        error = std::error_code(errno, std::generic_category()).message();
        return std::nullopt;
    }
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
        error = "read error";
        return std::nullopt;
    }
    return bytes;
}

namespace {

// The binding's handle, else the application's that the call carries.
commands::EventHub* event_hub_of(const LookupToolBinding& b, const ToolCallContext& ctx) {
    if (b.app) return b.app;
    return workbench_events::application_event_hub(ctx.managed_state);
}

constexpr std::uint64_t kArchiveBudget = 209'715'200;

struct ArchiveState {
    std::uint64_t bytes_read = 0;
    bool written = false;
    std::optional<std::string> artifact_dir;
};

struct ArchivedPerson {
    std::vector<ArchivedLookupFile> files;
    std::optional<std::string> report_file;
    std::optional<std::string> document_id;
};

std::optional<std::string> create_document(const LookupToolBinding& b, const ToolCallContext& ctx, std::string title,
                                           std::string body, std::string& error) {
    if (!ctx.database) {
        error = "数据库不可用";
        return std::nullopt;
    }
    workbench::ArtifactDocumentRequest req;
    req.data_space_id = b.data_space_id;
    req.workspace_id = b.workspace_id;
    req.expected_scope = b.case_id ? workbench::ExpectedWorkspaceScope{"case", b.case_id, std::nullopt}
                                   : workbench::ExpectedWorkspaceScope{"standalone", std::nullopt, std::nullopt};
    req.title = std::move(title);
    req.body = std::move(body);
    req.request_id_prefix = "enforcement-person-lookup";
    req.subject_label = "执行信息核查报告";
    auto created = workbench::create_artifact_document(ctx.database->pool(), event_hub_of(b, ctx), req);
    if (!created) {
        error = created.error();
        return std::nullopt;
    }
    return created->document_id;
}

// Person folder, evidence files, report and workbench document of one
// queried subject; the error only when the person folder cannot be made.
std::expected<ArchivedPerson, std::string> archive_lookup_person(const LookupToolBinding& b, const ToolCallContext& ctx,
                                                                 const LookupSubject& s,
                                                                 const std::vector<LookupPageResult>& pages,
                                                                 const std::vector<EngineFileReport>& reports,
                                                                 const fs::path& archive_folder, const fs::path& work_folder,
                                                                 const std::string& date_text,
                                                                 const std::string& time_text, ArchiveState& state) {
    ArchivedPerson out;
    const std::string folder_name = sanitize_document_file_stem(lookup_person_folder_name(date_text, s.name, s.credential));
    const fs::path folder = archive_folder / folder_name;
    std::error_code ec;
    if (!fs::exists(fs::symlink_status(folder, ec))) {
        fs::create_directories(folder, ec);
        if (ec) {
            log_line("[enforcement-lookup] person dir unavailable: " + ec.message());
            return std::unexpected(ec.message());
        }
    }
    if (!state.artifact_dir) state.artifact_dir = folder_name;
    for (const EngineFileReport& f : reports) {
        auto path = resolve_engine_file(work_folder, f.path);
        if (!path) {
            log_line("[enforcement-lookup] artifact rejected reason=" + path.error());
            continue;
        }
        std::string error;
        auto bytes = read_whole(*path, error);
        if (!bytes) {
            log_line("[enforcement-lookup] artifact unreadable: " + error);
            continue;
        }
        state.bytes_read = state.bytes_read + bytes->size() < state.bytes_read ? UINT64_MAX : state.bytes_read + bytes->size();
        if (state.bytes_read > kArchiveBudget) {
            log_line("[enforcement-lookup] artifact budget exceeded, stop ingesting");
            break;
        }
        const fs::path target = name_unique_output_file(folder, lookup_file_stem(s.name, f.page, f.case_no), file_extension(*path, "pdf"));
        if (auto w = write_new_file_no_overwrite(target, *bytes); !w) {
            log_line("[enforcement-lookup] artifact write refused: " + w.error());
            continue;
        }
        state.written = true;
        const std::string name = target.filename().string();
        out.files.push_back({f.page, core::is_valid_utf8(name) ? name : std::string()});
    }
    const std::string report = render_lookup_report(s.name, s.is_enterprise, s.credential, time_text, pages, out.files);
    const fs::path report_path = name_unique_output_file(folder, s.name + "_执行信息核查报告", "md");
    if (auto w = write_new_file_no_overwrite(report_path, report); !w) {
        log_line("[enforcement-lookup] report write refused: " + w.error());
    } else {
        state.written = true;
        const std::string name = report_path.filename().string();
        if (core::is_valid_utf8(name)) out.report_file = name;
    }
    std::string error;
    out.document_id = create_document(b, ctx, "执行信息核查·" + s.name + "（" + date_text + "）", report, error);
    if (!out.document_id) log_line("[enforcement-lookup] artifact markdown not persisted: " + error);
    return out;
}

Json snapshot_payload(const LookupPersonResult& p, const std::string& name, const std::string& run_id,
                      const std::string& time_text) {
    Json s = Json::object();
    s["personName"] = name;
    s["subjectKind"] = p.is_enterprise ? "enterprise" : "natural_person";
    if (!p.is_enterprise && p.credential) s["idCardMasked"] = mask_id_number(*p.credential);
    if (p.is_enterprise && p.credential) s["orgCodeMasked"] = mask_id_number(*p.credential);
    s["runId"] = run_id;
    s["queriedAt"] = time_text;
    Json pages = Json::array();
    for (const LookupPageResult& page : p.pages) {
        Json rows = Json::array();
        for (const LookupRow& r : page.rows) {
            Json row = Json::object();
            if (r.case_no) row["caseNo"] = *r.case_no;
            if (r.filed_at) row["filedAt"] = *r.filed_at;
            if (r.court) row["court"] = *r.court;
            rows.push_back(std::move(row));
        }
        pages.push_back(Json{{"page", page.page},
                             {"label", lookup_category_label(page.page)},
                             {"status", page.status},
                             {"total", page.total},
                             {"truncated", page.truncated},
                             {"rows", std::move(rows)}});
    }
    s["pages"] = std::move(pages);
    return s;
}

// One statement per person. The first row that cannot be stored is logged
// and ends the snapshots: the persons after it are not stored either, and
// the run goes on.
void persist_lookup_snapshots(const std::vector<LookupPersonResult>& people, const std::string& case_id,
                              const std::string& data_space_id, const std::string& run_id, const std::string& time_text,
                              const db::V5Database& database) {
    const std::string now = core::now_rfc3339();
    for (const LookupPersonResult& p : people) {
        const std::string name(core::trim_unicode_whitespace(p.name));
        if (p.status != LookupSubjectStatus::usable || p.pages.empty() || name.empty()) continue;
        if (std::none_of(p.pages.begin(), p.pages.end(), [](const LookupPageResult& pg) { return pg.status == "ok"; }))
            continue;
        const std::string payload = core::to_json_text(snapshot_payload(p, name, run_id, time_text));
        std::optional<std::string> id_mask, org_mask;
        if (p.credential) (p.is_enterprise ? org_mask : id_mask) = mask_id_number(*p.credential);
        auto conn = database.acquire();
        std::string failure;
        if (!conn) {
            failure = conn.error().text();
        } else {
            auto r = conn->get().execute(
                "INSERT INTO enforcement_lookup_person_snapshots (case_file_id, data_space_id, person_key, person_name, "
                "id_card_masked, run_id, queried_at, payload_json, created_at, updated_at, subject_kind, org_code_masked) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?9, ?10, ?11) "
                "ON CONFLICT (case_file_id, person_key) DO UPDATE SET data_space_id = excluded.data_space_id, "
                "subject_kind = excluded.subject_kind, person_name = excluded.person_name, "
                "id_card_masked = excluded.id_card_masked, org_code_masked = excluded.org_code_masked, "
                "run_id = excluded.run_id, queried_at = excluded.queried_at, payload_json = excluded.payload_json, "
                "updated_at = excluded.updated_at",
                case_id, data_space_id, lookup_person_key(p.is_enterprise, name), name, id_mask, run_id, time_text, payload,
                now, std::string(p.is_enterprise ? "enterprise" : "natural_person"), org_mask);
            if (!r) failure = r.error().text();
        }
        if (!failure.empty()) {
            log_line("[enforcement-lookup] snapshot persist failed: 核查快照落库失败：" + failure);
            return;
        }
    }
}

// ---------------------------------------------------------------- the run

struct PreparedLookup {
    std::vector<LookupSubject> subjects;
    std::vector<std::string> categories;
    fs::path archive_folder, work_root, work_folder, browser, runtime;
};

Json engine_request(const PreparedLookup& p, const LookupBudget& budget, const std::optional<std::string>& base_url) {
    Json people = Json::array();
    for (const LookupSubject& s : p.subjects)
        if (s.runnable()) people.push_back(engine_person_item(s));
    Json r = Json::object();
    r["people"] = std::move(people);
    r["categories"] = p.categories;
    r["withDetails"] = true;
    r["workDir"] = p.work_folder.string();
    r["browserExecutable"] = p.browser.string();
    r["headless"] = true;
    r["humanWaitSecs"] = budget.human_wait_secs;
    r["pageBudgetSecs"] = budget.page_budget_secs;
    // Only an address on this machine (a test copy of the site) is handed on.
    if (base_url && base_url->starts_with("http://127.0.0.1:")) r["baseUrlOverride"] = *base_url;
    return r;
}

struct GroupedEvents {
    std::map<std::string, std::vector<LookupPageResult>> pages;
    std::map<std::string, std::vector<EngineFileReport>> files;
};

GroupedEvents group_events(const std::vector<EngineEvent>& events) {
    GroupedEvents g;
    for (const EngineEvent& e : events) {
        if (const auto* p = std::get_if<EnginePageResult>(&e))
            g.pages[p->ref].push_back(LookupPageResult{p->page, p->status, p->rows, p->total, p->truncated});
        else if (const auto* f = std::get_if<EngineFileReport>(&e))
            g.files[f->ref].push_back(*f);
    }
    return g;
}

std::vector<LookupPageResult> ordered_pages(const std::vector<std::string>& categories,
                                            const std::vector<LookupPageResult>& reported, std::string_view unreported) {
    std::vector<LookupPageResult> out;
    for (const std::string& c : categories) {
        const auto it = std::find_if(reported.begin(), reported.end(), [&](const LookupPageResult& p) { return p.page == c; });
        out.push_back(it != reported.end() ? *it : LookupPageResult{c, std::string(unreported), {}, 0, false});
    }
    backfill_row_courts(out);
    return out;
}

std::optional<std::string> outcome_note(const EngineExit& exit, std::uint64_t human_wait_secs) {
    std::optional<std::string> outcome;
    switch (exit.kind) {
        case EngineExit::Kind::Code:
            if (exit.code != 0) outcome = "查询进程异常退出（exit=" + std::to_string(exit.code) + "）。";
            break;
        case EngineExit::Kind::TimedOut:
            outcome = "本次查询因超时提前结束：超时之前已经查完的页面结果已保留并归档，未查完的页面标记为 page-timeout，"
                      "**不得表述为无记录**，可对这些页面重试。";
            break;
        case EngineExit::Kind::Cancelled:
            outcome = "本次查询被用户取消：取消之前已经查完的页面结果已保留并归档，未查完的页面标记为 cancelled"
                      "（用户已取消，未查询），**不得表述为无记录**。";
            break;
        case EngineExit::Kind::SpawnFailed:
            outcome = "查询进程未能启动（" + redact_credential_digits(exit.text) + "）。";
            break;
    }
    std::optional<std::string> compression;
    if (human_wait_secs < 150)
        compression = "本轮查询页数较多，每页等待人工完成验证的上限已压到 " + std::to_string(human_wait_secs) +
                      " 秒（标称 150 秒）；来不及完成的页面会标 verification-timeout，可减少人数或类别后重试。";
    if (outcome && compression) return *outcome + "\n" + *compression;
    return outcome ? outcome : compression;
}

EnforcementLookupRegistry& registry_of(const LookupToolBinding& b) {
    return b.registry ? *b.registry : enforcement_lookup_registry();
}

EngineRunOutcome run_engine_with_ticker(const LookupToolBinding& b, EngineRunInput in,
                                        const std::shared_ptr<LookupProgressTracker>& tracker) {
    // Republishes every 5 seconds so the elapsed time moves while the engine
    // waits (for the slot, for the lawyer).
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::thread ticker;
    if (tracker) {
        ticker = std::thread([&] {
            std::unique_lock lk(mu);
            while (!cv.wait_for(lk, std::chrono::seconds(5), [&] { return done; })) tracker->publish();
        });
    }
    EngineRunOutcome out = run_lookup_engine(registry_of(b), in);
    {
        std::lock_guard g(mu);
        done = true;
    }
    cv.notify_all();
    if (ticker.joinable()) ticker.join();
    return out;
}

void remove_work_folder(const fs::path& work_folder) {
    std::error_code ec;
    fs::remove_all(work_folder, ec);
}

ToolResult<ToolOutput> run_enforcement_lookup(const LookupToolBinding& b, const ToolCallContext& ctx, PreparedLookup p) {
    std::uint64_t runnable = 0;
    for (const LookupSubject& s : p.subjects) runnable += s.runnable() ? 1 : 0;
    const LookupBudget budget = compute_lookup_budget(runnable, p.categories.size());
    const std::string lookup_id = core::new_uuid_v4();
    const auto started = std::chrono::steady_clock::now();
    std::vector<LookupProgressTracker::Subject> tracked;
    for (const LookupSubject& s : p.subjects)
        if (s.runnable()) tracked.push_back({s.ref, s.name});
    auto tracker = std::make_shared<LookupProgressTracker>(registry_of(b), lookup_id, *b.case_id, started,
                                                           budget.budget_secs, tracked, p.categories);
    tracker->publish();
    EngineRunInput in;
    in.sample_folder = captcha_sample_folder(b.installation_id, p.work_root);
    in.time_limit = std::chrono::seconds(budget.budget_secs);
    in.request = engine_request(p, budget, b.site_base_url);
    in.runtime_executable = p.runtime;
    in.work_folder = p.work_folder;
    in.lookup_id = lookup_id;
    in.case_id = *b.case_id;
    in.on_event = [tracker](const EngineEvent& e) { tracker->on_event(e); };
    in.on_slot_acquired = [tracker] { tracker->on_slot_acquired(); };
    const EngineRunOutcome outcome = run_engine_with_ticker(b, std::move(in), tracker);
    std::string tail(core::trim_unicode_whitespace(outcome.stderr_tail));
    log_line("[enforcement-lookup] engine finished exit=" + engine_exit_debug(outcome.exit) +
             " events=" + std::to_string(outcome.events.size()) + " non_json=" + std::to_string(outcome.non_json_lines) +
             " elapsed_ms=" +
             std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()) +
             " stats=" + engine_stats_summary(outcome.events) + " stderr_tail=" + std::string(core::prefix_scalars(tail, 400)));
    const std::string_view unreported = engine_outcome_status_code(outcome.exit);
    tracker->mark_unreported_pages(unreported, "archiving");

    // Archive every person, then the snapshots and the rescan.
    const GroupedEvents grouped = group_events(outcome.events);
    const std::string date_text = local_time_text("%Y-%m-%d");
    const std::string time_text = local_time_text("%Y-%m-%d %H:%M");
    ArchiveState state;
    std::vector<LookupPersonResult> results;
    std::vector<std::string> report_files, document_ids;
    std::optional<HostToolError> failure;
    for (const LookupSubject& s : p.subjects) {
        LookupPersonResult r = person_result_without_pages(s);
        if (s.runnable()) {
            const auto reported = grouped.pages.find(s.ref);
            r.pages = ordered_pages(p.categories, reported == grouped.pages.end() ? std::vector<LookupPageResult>{}
                                                                                  : reported->second,
                                    unreported);
            const auto files = grouped.files.find(s.ref);
            auto archived = archive_lookup_person(b, ctx, s, r.pages,
                                                  files == grouped.files.end() ? std::vector<EngineFileReport>{} : files->second,
                                                  p.archive_folder, p.work_folder, date_text, time_text, state);
            if (!archived) {
                failure = HostToolError::internal("无法创建执行信息核查归档目录");
                break;
            }
            r.files = archived->files;
            if (archived->report_file) report_files.push_back(*archived->report_file);
            if (archived->document_id) document_ids.push_back(*archived->document_id);
        }
        results.push_back(std::move(r));
    }
    if (failure) {
        tracker->finish(outcome.exit.kind == EngineExit::Kind::Cancelled ? "cancelled" : "finished");
        remove_work_folder(p.work_folder);
        return std::unexpected(*failure);
    }
    if (ctx.database) persist_lookup_snapshots(results, *b.case_id, b.data_space_id, lookup_id, time_text, *ctx.database);
    bool rescan_pending = false;
    if (state.written) {
        std::expected<void, std::string> rescanned =
            b.rescan_materials ? b.rescan_materials(b.data_space_id, *b.case_id) : std::expected<void, std::string>();
        if (!rescanned) {
            log_line("[enforcement-lookup] rescan pending after ingest");
            rescan_pending = true;
        } else {
            workbench_events::emit_workbench_event(event_hub_of(b, ctx), *b.case_id, std::nullopt, "materials");
        }
    }
    const std::string text = receipt_text(build_lookup_receipt(results, state.artifact_dir, report_files, document_ids,
                                                               rescan_pending, std::nullopt,
                                                               outcome_note(outcome.exit, budget.human_wait_secs)));
    tracker->finish(outcome.exit.kind == EngineExit::Kind::Cancelled ? "cancelled" : "finished");
    remove_work_folder(p.work_folder);
    if (receipt_holds_credential(p.subjects, text)) return std::unexpected(HostToolError::internal(std::string(kReceiptHoldsCredential)));
    return text_output(text);
}

// ---------------------------------------------------------------- writing workspace

constexpr std::string_view kWorkspaceCandidatesNote =
    "这是写材料工作区，没有案件候选人名单。请让律师直接提供要查的主体的名称和证件凭据（自然人：18 位身份证号；企业：统一社会信用代码，"
    "均须校验位正确）；缺了就用 ask_user 问。不要让律师去案件里按按钮。";

constexpr std::string_view kWorkspaceReceiptNote =
    "写材料工作区没有案件文件夹。报告在成果文稿里；截图由 Host 归档，回执不含绝对路径。没有校验通过的证件号不会查。";

ToolResult<ToolOutput> lookup_in_writing_workspace(const LookupToolBinding& b, const ToolCallContext& ctx,
                                                   const EnforcementLookupInput& in) {
    if (in.action == LookupAction::list_candidates)
        return text_output(core::to_json_text(lookup_candidate_list_json({}, std::string(kWorkspaceCandidatesNote))));
    if (auto c = check_people_count(in); !c) return std::unexpected(c.error());
    auto categories = normalise_categories(in.categories);
    if (!categories) return std::unexpected(categories.error());
    auto subjects = resolve_lookup_subjects(in.people, {});
    if (!subjects) return std::unexpected(HostToolError::invalid_arguments(subjects.error()));
    if (std::none_of(subjects->begin(), subjects->end(), [](const LookupSubject& s) { return s.runnable(); }))
        return text_output(receipt_text(not_started_receipt(
            *subjects, "id_required",
            "写材料工作区没有案件当事人可取凭据。请向律师要校验位正确的 18 位身份证号（自然人）或统一社会信用代码（企业）后再查，不得仅凭名称外查。")));
    const auto browser = b.find_browser ? b.find_browser() : find_local_browser_executable();
    if (!browser)
        return text_output(receipt_text(not_started_receipt(*subjects, "browser_missing", "本机没有找到 Chrome 或 Edge，这次没有查询。")));
    const auto runtime = b.locate_runtime ? b.locate_runtime() : std::nullopt;
    if (!runtime) {
        log_line("[enforcement-lookup] runtime unavailable: " + b.runtime_missing_message);
        return std::unexpected(HostToolError::internal("执行信息核查需要随包运行时"));
    }
    const fs::path work_root = b.paths.runtime_dir / "enforcement-lookup";
    const fs::path work_folder = work_root / core::new_uuid_v4();
    std::error_code ec;
    fs::create_directories(work_folder, ec);
    if (ec) {
        log_line("[enforcement-lookup] standalone work dir failed: " + ec.message());
        return std::unexpected(HostToolError::internal("无法准备执行信息核查工作目录"));
    }
    PreparedLookup p{*subjects, *categories, {}, work_root, work_folder, *browser, *runtime};
    std::uint64_t runnable = 0;
    for (const LookupSubject& s : p.subjects) runnable += s.runnable() ? 1 : 0;
    const LookupBudget budget = compute_lookup_budget(runnable, p.categories.size());
    EngineRunInput run;
    run.sample_folder = captcha_sample_folder(b.installation_id, work_root);
    run.time_limit = std::chrono::seconds(budget.budget_secs);
    run.request = engine_request(p, budget, b.site_base_url);
    run.runtime_executable = *runtime;
    run.work_folder = work_folder;
    run.lookup_id = core::new_uuid_v4();
    run.case_id = "standalone:" + b.workspace_id;
    const EngineRunOutcome outcome = run_lookup_engine(registry_of(b), run);
    const std::string_view unreported = engine_outcome_status_code(outcome.exit);
    const GroupedEvents grouped = group_events(outcome.events);
    const std::string date_text = local_time_text("%Y-%m-%d");
    const std::string time_text = local_time_text("%Y-%m-%d %H:%M");
    std::uint64_t archived_bytes = 0;
    bool over_budget = false;
    std::vector<LookupPersonResult> results;
    std::vector<UnsavedReport> unsaved;
    std::vector<std::string> saved_titles;
    for (const LookupSubject& s : p.subjects) {
        LookupPersonResult r = person_result_without_pages(s);
        if (s.runnable()) {
            const auto reported = grouped.pages.find(s.ref);
            r.pages = ordered_pages(p.categories, reported == grouped.pages.end() ? std::vector<LookupPageResult>{}
                                                                                  : reported->second,
                                    unreported);
            const fs::path folder = b.paths.artifacts_dir / "enforcement-lookup" / b.workspace_id /
                                    sanitize_document_file_stem(lookup_person_folder_name(date_text, s.name, s.credential));
            fs::create_directories(folder, ec);
            if (const auto files = grouped.files.find(s.ref); files != grouped.files.end() && !over_budget) {
                for (const EngineFileReport& f : files->second) {
                    auto path = resolve_engine_file(work_folder, f.path);
                    if (!path) continue;
                    std::string error;
                    auto bytes = read_whole(*path, error);
                    if (!bytes) continue;
                    const std::uint64_t next = archived_bytes + bytes->size();
                    if (next < archived_bytes || next > kArchiveBudget) {
                        log_line("[enforcement-lookup] standalone artifact budget exceeded bytes=" + std::to_string(archived_bytes));
                        over_budget = true;
                        break;
                    }
                    archived_bytes = next;
                    const fs::path target = folder / (sanitize_document_file_stem(lookup_file_stem(s.name, f.page, f.case_no)) +
                                                      "." + file_extension(*path, "png"));
                    if (!write_new_file_no_overwrite(target, *bytes)) continue;
                    r.files.push_back({f.page, target.filename().string()});
                }
            }
            const std::string report = render_lookup_report(s.name, s.is_enterprise, s.credential, time_text, r.pages, r.files);
            std::string error;
            const std::string title = s.name + " 执行信息核查";
            if (create_document(b, ctx, title, report, error)) {
                saved_titles.push_back(title);
            } else {
                log_line("[enforcement-lookup] standalone report not persisted error=" + error);
                unsaved.push_back({s.name, error});
            }
        }
        results.push_back(std::move(r));
    }
    remove_work_folder(work_folder);
    // No case folder: the reports are named by their titles among the
    // workspace's result documents, and the receipt carries no document id.
    Json receipt = build_lookup_receipt(
        results, saved_titles.empty() ? std::nullopt : std::optional<std::string>("当前写材料工作区的成果文稿"), saved_titles,
        {}, false, std::nullopt, std::string(kWorkspaceReceiptNote));
    mark_unsaved_reports(receipt, unsaved);
    const std::string text = receipt_text(receipt);
    if (receipt_holds_credential(p.subjects, text)) return std::unexpected(HostToolError::internal(std::string(kReceiptHoldsCredential)));
    return text_output(redact_credential_digits(text));
}

// ---------------------------------------------------------------- the tool

constexpr std::string_view kDescription =
    "执行信息核查：按主体名称 + 有效证件凭据到中国执行信息公开网查失信被执行人 / 限制消费令 / 被执行案件。律师在对话里用自然语言要求核查"
    "（例如查是不是老赖、有没有失信、限高或被执行案件）时直接调用，不要让律师改去按按钮。支持两种主体：自然人（subjectKind=natural_person，"
    "凭证是 18 位二代身份证号，放 idCard）与企业 / 其他组织（subjectKind=enterprise，凭证是校验位正确的 18 位统一社会信用代码，放 orgCode）；"
    "**没有有效证件凭据（校验位不对也算无效）就不查**，不得仅凭名称外查。企业建议显式传 subjectKind=enterprise 与 orgCode；只传 idCard "
    "的老调用仍按自然人处理。案件里可只传姓名，Host 只从当前候选名单（已剔除我方）里取凭据，名单外的主体必须由律师提供凭据；写材料工作区没有"
    "案件当事人，必须由律师提供凭据。查询失败的页面一律不得表述为「无记录」。案件里可先用 action=list_candidates 取对方一侧主体名单（只读、不查询）。";

class EnforcementPersonLookupTool final : public host_tools::HostTool {
public:
    explicit EnforcementPersonLookupTool(std::optional<LookupToolBinding> b) : binding_(std::move(b)) {}
    std::string name() const override { return std::string(kEnforcementLookupToolName); }
    std::string description() const override { return std::string(kDescription); }
    bool mutates() const override { return true; }
    Json input_schema() const override {
        const Json person = {
            {"type", "object"},
            {"additionalProperties", false},
            {"required", {"name"}},
            {"properties",
             {{"name", {{"type", "string"}, {"minLength", 1}, {"description", "主体名称：自然人是姓名，企业是企业全称"}}},
              {"subjectKind",
               {{"type", "string"},
                {"enum", {"natural_person", "enterprise"}},
                {"description", "主体类型：natural_person 自然人 / enterprise 企业（或其他组织）。企业必须显式传这个字段（信用代码与身份证形态可能重叠，Host 不猜）。"}}},
              {"idCard", {{"type", "string"}, {"description", "自然人凭据。18 位二代身份证号；校验位不对会被拒绝。"}}},
              {"orgCode",
               {{"type", "string"},
                {"description", "企业凭据。18 位统一社会信用代码；校验位不对、或其实是一个有效身份证号的，会被拒绝。"}}}}}};
        return Json{{"type", "object"},
                    {"additionalProperties", false},
                    {"required", Json::array()},
                    {"properties",
                     {{"action",
                       {{"type", "string"},
                        {"enum", {"list_candidates", "lookup"}},
                        {"description", "缺省 lookup（真查）。list_candidates 只列本案对方一侧的主体（自然人 + 企业）供律师挑选，不发起任何查询，此时 people 可以不传。"}}},
                      {"people",
                       {{"type", "array"},
                        {"minItems", 1},
                        {"maxItems", 3},
                        {"items", person},
                        {"description", "要核查的主体（最多 3 个）。action=lookup 时必填；只传名称时 Host 会尝试从本案当事人信息取凭据。"}}},
                      {"categories",
                       {{"type", "array"},
                        {"items", {{"type", "string"}, {"enum", {"shixin", "xgl", "zhcx"}}}},
                        {"description", "可选。缺省查三项：shixin 失信 / xgl 限高 / zhcx 被执行案件"}}}}}};
    }

    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext& ctx) const override {
        if (!binding_) return std::unexpected(HostToolError::internal("执行信息核查尚未绑定当前 Host run，拒绝执行"));
        const LookupToolBinding& b = *binding_;
        auto input = decode_input(arguments);
        if (!input) {
            const std::string detail(core::prefix_scalars(base::redact_secrets_and_personal_info(input.error()), 200));
            return std::unexpected(HostToolError::invalid_arguments_with_hint("执行信息核查参数无效", "：" + detail));
        }
        if (b.case_id) {
            if (ctx.case_id != b.case_id) return std::unexpected(HostToolError::internal("执行信息核查案件与当前 Host run 不一致"));
        } else {
            if (ctx.case_id) return std::unexpected(HostToolError::internal("写材料里的执行信息核查不能绑到案件上"));
            return lookup_in_writing_workspace(b, ctx, *input);
        }
        const std::string& case_id = *b.case_id;
        if (input->action == LookupAction::list_candidates) {
            LookupCandidateList list = ctx.database ? list_lookup_candidates(*ctx.database, b.data_space_id, case_id, b.candidates)
                                                    : LookupCandidateList{};
            std::optional<std::string> note = list.note;
            if (b.case_is_diligence && b.case_is_diligence(b.data_space_id, case_id)) note = append_diligence_lookup_note(note, list.overview_unavailable);
            return text_output(core::to_json_text(lookup_candidate_list_json(list, note)));
        }
        if (auto c = check_people_count(*input); !c) return std::unexpected(c.error());
        auto categories = normalise_categories(input->categories);
        if (!categories) return std::unexpected(categories.error());
        bool all_given = true;
        for (const EnforcementLookupPerson& person : input->people) {
            auto choice = choose_lookup_credential(person);
            if (!choice) return std::unexpected(HostToolError::invalid_arguments(choice.error()));
            all_given = all_given && choice->credential.has_value();
        }
        std::vector<LookupCandidate> candidates;
        if (!all_given && ctx.database)
            candidates = list_lookup_candidates(*ctx.database, b.data_space_id, case_id, b.candidates).candidates;
        auto subjects = resolve_lookup_subjects(input->people, candidates);
        if (!subjects) return std::unexpected(HostToolError::invalid_arguments(subjects.error()));
        if (std::none_of(subjects->begin(), subjects->end(), [](const LookupSubject& s) { return s.runnable(); })) {
            log_line("[enforcement-lookup] no runnable subject people=" + std::to_string(subjects->size()) +
                     " categories=" + std::to_string(categories->size()));
            return text_output(receipt_text(not_started_receipt(
                *subjects, "enforcement_lookup_id_required",
                "没有有效的证件凭据（自然人：校验位正确的 18 位二代身份证号；企业：校验位正确的统一社会信用代码），未启动查询；请向用户确认凭据后重试（不得仅凭名称外查）。")));
        }
        const auto browser = b.find_browser ? b.find_browser() : find_local_browser_executable();
        if (!browser) {
            log_line("[enforcement-lookup] browser_missing");
            return text_output(receipt_text(not_started_receipt(
                *subjects, "browser_missing", "本机没有找到 Chrome 或 Edge，执行信息核查需要其中一个才能打开官方公开网。")));
        }
        const auto runtime = b.locate_runtime ? b.locate_runtime() : std::nullopt;
        if (!runtime) {
            log_line("[enforcement-lookup] runtime unavailable: " + b.runtime_missing_message);
            return std::unexpected(HostToolError::internal("执行信息核查需要随包运行时：" + b.runtime_missing_message));
        }
        std::optional<fs::path> archive;
        std::string root_error;
        if (!ctx.database) {
            root_error = "数据库不可用";
        } else if (auto root = case_reads::load_case_material_root(*ctx.database, b.data_space_id, case_id); !root) {
            root_error = root.error();
        } else {
            auto sub = case_import::resolve_case_subfolder(root->canonical_path, "执行信息核查", "执行信息核查");
            if (!sub) root_error = sub.error();
            else archive = sub->path;
        }
        if (!archive) {
            log_line("[enforcement-lookup] ingest root unavailable: " + root_error);
            return text_output(receipt_text(not_started_receipt(*subjects, "case_material_root_missing",
                                                                "本案没有可用的源文件夹，查询结果无处归档，未启动查询。")));
        }
        const fs::path work_root = b.paths.runtime_dir / "enforcement-lookup";
        std::error_code ec;
        fs::create_directories(work_root, ec);
        if (ec) {
            log_line("[enforcement-lookup] work root unavailable: " + ec.message());
            return std::unexpected(HostToolError::internal("无法准备执行信息核查工作目录"));
        }
        const fs::path work_folder = work_root / core::new_uuid_v4();
        fs::create_directories(work_folder, ec);
        if (ec) {
            log_line("[enforcement-lookup] work dir unavailable: " + ec.message());
            return std::unexpected(HostToolError::internal("无法准备执行信息核查工作目录"));
        }
        return run_enforcement_lookup(b, ctx, PreparedLookup{std::move(*subjects), std::move(*categories), *archive, work_root,
                                                             work_folder, *browser, *runtime});
    }

private:
    std::optional<LookupToolBinding> binding_;
};

}  // namespace

std::unique_ptr<host_tools::HostTool> enforcement_person_lookup_tool(std::optional<LookupToolBinding> binding) {
    return std::make_unique<EnforcementPersonLookupTool>(std::move(binding));
}

}  // namespace qm::enforcement_lookup
