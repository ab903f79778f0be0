#include "casework/independent_pi/person_lookup.h"

#include <fmt/format.h>

#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/materials.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "enforcement/enforcement_lookup/enforcement_lookup.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "enforcement/enforcement_lookup/lookup_tool.h"
#include "enforcement/enforcement_lookup/receipt.h"
#include "casework/independent_pi/legal_data_gate.h"
#include "casework/independent_pi/task_paths.h"
#include "casework/independent_pi/tool_args.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;
namespace el = enforcement_lookup;

namespace {

constexpr std::string_view kOutputSub = "执行信息核查";
constexpr std::string_view kManualFallback = "可到中国执行信息公开网用同样的姓名和证件号手工核查。";
constexpr std::string_view kReceiptNote =
    "status 不是 ok 的页面不得说成无记录。完整证件号只在核查报告里，不要在回复里复述。";
constexpr std::uint64_t kArtifactBudget = 209'715'200;

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

IndependentToolOutcome failed(std::string text) { return {std::move(text), true}; }

std::string not_started(std::string_view reason_code, std::string_view note) {
    core::Json r = core::Json::object();
    r["manualFallback"] = kManualFallback;
    r["note"] = note;
    r["reason_code"] = reason_code;
    r["source"] = el::kEnforcementSiteHome;
    r["status"] = "not_started";
    r["tool"] = kPersonLookupTool;
    return r.dump();
}

std::string shown_name(const fs::path& file, std::string_view fallback) {
    const std::string name = file.filename().string();
    return core::is_valid_utf8(name) ? name : std::string(fallback);
}

}  // namespace

core::Json lookup_rows_json(const std::vector<el::LookupRow>& rows) {
    core::Json out = core::Json::array();
    for (const el::LookupRow& r : rows) {
        core::Json row = core::Json::object();
        row["case"] = r.case_no.value_or("");
        row["filedAt"] = r.filed_at.value_or("");
        out.push_back(std::move(row));
    }
    return out;
}

core::Json lookup_pages_json(const std::vector<el::LookupPageResult>& pages) {
    core::Json out = core::Json::array();
    for (const el::LookupPageResult& p : pages) {
        core::Json page = core::Json::object();
        page["page"] = p.page;
        page["label"] = el::lookup_category_label(p.page);
        page["status"] = p.status;
        page["reason"] = el::lookup_status_label(p.status);
        page["total"] = p.total;
        page["truncated"] = p.truncated;
        page["rows"] = lookup_rows_json(p.rows);
        out.push_back(std::move(page));
    }
    return out;
}

IndependentToolOutcome finish_enforcement_lookup(const fs::path& cwd, const fs::path& output_base,
                                                 const fs::path& work_folder, std::string_view name,
                                                 std::string_view id_number, const el::EngineExit& exit,
                                                 const std::vector<el::EngineEvent>& events) {
    std::error_code ec;
    const fs::path root = fs::canonical(cwd, ec);
    if (ec) return failed("工作目录不存在或无法读取。");

    // The pages and files of the one person, every category in its order.
    std::vector<el::LookupPageResult> reported;
    std::vector<el::EngineFileReport> files;
    for (const el::EngineEvent& e : events) {
        if (const auto* p = std::get_if<el::EnginePageResult>(&e); p && p->ref == "p1")
            reported.push_back({p->page, p->status, p->rows, p->total, p->truncated});
        else if (const auto* f = std::get_if<el::EngineFileReport>(&e); f && f->ref == "p1")
            files.push_back(*f);
    }
    const std::string_view unreported = el::engine_outcome_status_code(exit);
    std::vector<el::LookupPageResult> pages;
    for (std::string_view c : el::kLookupCategories) {
        const auto it = std::find_if(reported.begin(), reported.end(), [&](const auto& p) { return p.page == c; });
        pages.push_back(it != reported.end() ? *it
                                             : el::LookupPageResult{std::string(c), std::string(unreported), {}, 0, false});
    }
    el::backfill_row_courts(pages);

    const std::string credential(id_number);
    const std::string date_text = el::local_time_text("%Y-%m-%d");
    std::string folder_name = el::sanitize_document_file_stem(el::lookup_person_folder_name(date_text, name, credential));
    if (fs::exists(fs::symlink_status(output_base / folder_name, ec)))
        folder_name += "_" + core::new_uuid_v4().substr(0, 8);
    const fs::path made = output_base / folder_name;
    if (!fs::create_directory(made, ec) || ec) return failed("无法创建核查产出目录。");
    const fs::path folder = fs::canonical(made, ec);
    if (ec) return failed("无法确认核查产出目录的位置。");
    if (!case_domain::path_is_within(folder, root)) return failed("核查产出目录越出了当前工作目录，已拒绝写入。");

    const std::string shown_dir = "产出/" + std::string(kOutputSub) + "/" + folder_name;
    std::vector<std::string> artifacts;
    std::vector<el::ArchivedLookupFile> archived;
    std::uint64_t total = 0;
    for (const el::EngineFileReport& f : files) {
        auto path = el::resolve_engine_file(work_folder, f.path);
        if (!path) {
            log_line("[independent-enforcement] artifact rejected reason=" + path.error());
            continue;
        }
        std::string error;
        auto bytes = el::read_whole(*path, error);
        if (!bytes) {
            log_line("[independent-enforcement] artifact unreadable: " + error);
            continue;
        }
        if (bytes->size() > kArtifactBudget - total) {
            log_line("[independent-enforcement] artifact budget exceeded");
            break;
        }
        total += bytes->size();
        const fs::path target =
            el::name_unique_output_file(folder, el::lookup_file_stem(name, f.page, f.case_no), el::file_extension(*path, "png"));
        if (!el::write_new_file_no_overwrite(target, *bytes)) {
            log_line("[independent-enforcement] artifact write refused");
            continue;
        }
        const std::string file_name = shown_name(target, "");
        if (file_name.empty()) continue;
        archived.push_back({f.page, file_name});
        artifacts.push_back(shown_dir + "/" + file_name);
    }

    const std::string report = el::render_lookup_report(name, false, credential, el::local_time_text("%Y-%m-%d %H:%M"),
                                                        pages, archived);
    const fs::path report_path = el::name_unique_output_file(folder, std::string(name) + "_执行信息核查报告", "md");
    if (auto w = el::write_new_file_no_overwrite(report_path, report); !w) {
        log_line("[enforcement-lookup] report write refused: " + w.error());
        return failed("核查报告没能写进产出目录。");
    }

    // Members in ascending key order.
    core::Json r = core::Json::object();
    r["artifacts"] = artifacts;
    if (std::any_of(pages.begin(), pages.end(), [](const auto& p) { return p.status == "blocked"; })) r["blocked"] = true;
    r["idCardMasked"] = el::mask_id_number(credential);
    r["manualFallback"] = kManualFallback;
    r["name"] = name;
    r["note"] = kReceiptNote;
    r["outputDir"] = shown_dir;
    r["pages"] = lookup_pages_json(pages);
    r["reportFiles"] = core::Json::array({shown_dir + "/" + shown_name(report_path, "执行信息核查报告.md")});
    r["source"] = el::kEnforcementSiteHome;
    r["status"] = exit.kind == el::EngineExit::Kind::Cancelled ? "cancelled" : "completed";
    r["tool"] = kPersonLookupTool;
    const std::string text = r.dump();
    if (!credential.empty() && text.find(credential) != std::string::npos)
        return failed("回执含有完整证件号，已拒绝返回。");
    return {text, false};
}

IndependentToolOutcome run_person_lookup(const PersonLookupPorts& ports, const core::Json& args,
                                         const IndependentToolContext& context) {
    auto name = read_required_text(args, "name");
    if (!name) return failed(tool_failure_text(kPersonLookupTool, name.error()));
    auto id_card = read_required_text(args, "id_card");
    if (!id_card) return failed(tool_failure_text(kPersonLookupTool, id_card.error()));
    const std::size_t chars = core::count_scalars(*name);
    if (chars < 1 || chars > 40) return failed("name 必须是 1 到 40 个字的姓名。");
    const std::string id_number = el::ascii_upper(*id_card);
    if (!el::is_valid_resident_id_number(id_number))
        return {not_started("id_required",
                            "没有校验通过的 18 位二代身份证号，未启动查询。请向用户要证件号后再试，不得仅凭姓名外查。"),
                false};
    const auto browser = ports.find_browser ? ports.find_browser() : el::find_local_browser_executable();
    if (!browser) return {not_started("browser_missing", "本机没有找到 Chrome 或 Edge，这次没有查询。"), false};
    auto runtime = ports.locate_runtime ? ports.locate_runtime()
                                        : std::expected<fs::path, std::string>(std::unexpected(std::string("未配置")));
    if (!runtime) {
        log_line("[independent-enforcement] runtime unavailable: " + runtime.error());
        return failed("执行信息核查需要随包运行时，这次没有查询。");
    }
    auto output_base = ensure_output_subfolder(context.cwd, kOutputSub);
    if (!output_base) return failed(output_base.error());

    // Without the program's data folder the lookup works in the temporary one.
    const fs::path work_root = enforcement_temp_folder(ports.work_root ? ports.work_root() : std::nullopt);
    std::error_code ec;
    if ((fs::create_directories(work_root, ec), ec)) {
        log_line("[independent-enforcement] work root unavailable: " + ec.message());
        return failed("无法准备执行信息核查工作目录。");
    }
    const fs::path work_folder = work_root / core::new_uuid_v4();
    if (!fs::create_directory(work_folder, ec) || ec) {
        log_line("[independent-enforcement] work dir unavailable: " + ec.message());
        return failed("无法准备执行信息核查工作目录。");
    }

    const std::string lookup_id = core::new_uuid_v4();
    register_active_enforcement_lookup(context.session_id, lookup_id);

    core::Json person = core::Json::object();
    person["ref"] = "p1";
    person["name"] = *name;
    person["subjectKind"] = "natural_person";
    person["credential"] = id_number;
    core::Json request = core::Json::object();
    request["people"] = core::Json::array({person});
    request["categories"] = core::Json::array({"shixin", "xgl", "zhcx"});
    request["withDetails"] = true;
    request["workDir"] = work_folder.string();
    request["browserExecutable"] = browser->string();
    request["headless"] = true;
    request["humanWaitSecs"] = 150;
    request["pageBudgetSecs"] = 180;
    // Only a copy of the site on this machine is handed on.
    if (auto base = ports.site_base_url ? ports.site_base_url() : std::nullopt;
        base && base->starts_with("http://127.0.0.1:"))
        request["baseUrlOverride"] = *base;

    el::EngineRunInput in;
    in.time_limit = ports.time_limit;
    in.request = std::move(request);
    in.runtime_executable = *runtime;
    in.work_folder = work_folder;
    in.lookup_id = lookup_id;
    in.case_id = "independent:" + context.session_id;
    in.sample_folder =
        el::captcha_sample_folder(ports.installation_id ? ports.installation_id() : std::nullopt, work_root);
    log_line("[independent-enforcement] start people=1 pages=3 headless=true");
    const el::EngineRunOutcome outcome =
        el::run_lookup_engine(ports.registry ? *ports.registry : el::enforcement_lookup_registry(), in);
    log_line(fmt::format("[independent-enforcement] engine finished exit={} events={}",
                         el::engine_exit_debug(outcome.exit), outcome.events.size()));
    // The session's record goes with the run, unless a later lookup took it.
    if (auto still = take_active_enforcement_lookup(context.session_id); still && *still != lookup_id)
        register_active_enforcement_lookup(context.session_id, *still);

    IndependentToolOutcome answer =
        finish_enforcement_lookup(context.cwd, *output_base, work_folder, *name, id_number, outcome.exit, outcome.events);
    fs::remove_all(work_folder, ec);
    return answer;
}

agent_protocol::PiToolDefinition person_lookup_definition() {
    agent_protocol::PiToolDefinition d;
    d.name = std::string(kPersonLookupTool);
    d.description =
        "执行信息核查：按姓名和 18 位二代身份证号到中国执行信息公开网查一个自然人的失信被执行人、限制高消费和被执行案件。"
        "只查自然人，每次一个人；没有校验通过的身份证号就不查，不得仅凭姓名外查。核查报告和页面截图存到工作目录的"
        "「产出/执行信息核查」。status 不是 ok 的页面不得说成无记录；回复里不要复述完整证件号。";
    d.parameters.value = core::parse_json(R"({"type":"object","additionalProperties":false,"required":["name","id_card"],
        "properties":{"name":{"type":"string","description":"被核查人的姓名"},
        "id_card":{"type":"string","description":"被核查人的 18 位二代身份证号"}}})")
                             .value();
    d.mutating = true;
    return d;
}

bool register_person_lookup_arm(IndependentToolArms& arms, PersonLookupPorts ports) {
    auto shared = std::make_shared<PersonLookupPorts>(std::move(ports));
    return arms.add(
        kPersonLookupTool,
        [shared](const core::Json& args, const IndependentToolContext& context) {
            return run_person_lookup(*shared, args, context);
        },
        person_lookup_definition());
}

}  // namespace qm::independent_pi
