/*
 * Builds the table of tool calls open to an independent agent session and hands it to the
 * program's managed state. Each arm pairs a tool name with a function that takes the JSON
 * arguments and the session's context and returns a text with an error flag, often with a
 * definition for the model. Services captured from the state are looked up once, while the table
 * is built, so they must be managed before the wiring runs. Settings are instead loaded inside the
 * calls, so a change applies without rebuilding the table. The web arms also share a per-session
 * binding that lasts for one run.
 */
#include "app/app/independent_tools_wiring.h"
#include "app/app/office_tools_wiring.h"

#include "app/app/mcp_wiring.h"
#include "agent/agent_runtime/native_lines.h"
#include "foundation/base/diagnostic_log.h"
#include "tools/citation_preview/legal_data_run.h"
#include "tools/connector_road/assembly.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/legal_data_gate.h"
#include "enforcement/enforcement_lookup/enforcement_lookup.h"
#include "foundation/settings/settings_store.h"
#include "foundation/settings/v5_settings.h"
#include "foundation/core/ids.h"
#include "foundation/credentials/credential_broker.h"
#include "foundation/base/paths.h"
#include "agent/web_research/web_service.h"
#include "law/yuandian/yuandian.h"
#include "foundation/commands/command_table.h"
#include "foundation/credentials/firm_collab_signin.h"
#include "foundation/db/database.h"
#include "desks/diligence_agent/section_extract.h"
#include "desks/diligence_agent/tools.h"
#include "desks/practice_tools/practice_tools.h"
#include "channels/firm_collab/pending.h"
#include "foundation/db/host_scope.h"
#include "enforcement/express/independent_tools.h"
#include "casework/independent_pi/scope.h"
#include "foundation/settings/v5_settings.h"
#include "channels/firm_collab/tools.h"
#include "casework/independent_pi/case_tools.h"
#include "casework/independent_pi/person_lookup.h"
#include "casework/independent_pi/adversarial_review.h"
#include "casework/independent_pi/annotations.h"
#include "casework/independent_pi/case_text_export.h"
#include "agent/agent_runtime/launcher.h"
#include "enforcement/enforcement_lookup/launcher.h"
#include "casework/independent_pi/research_tools.h"
#include "casework/independent_pi/store.h"
#include "casework/independent_pi/turn.h"
#include "case/ocr/attachment_ocr.h"
#include "casework/office_tools/minutes_tools.h"
#include "casework/office_tools/ocr_extract.h"
#include "casework/office_tools/read_document.h"
#include "case/recognition/recognition.h"

#include <map>
#include <mutex>

namespace qm::app {

namespace {

// The collaboration tools on the session's case; the dispatcher has already
// refused them outside a plain session.
independent_pi::IndependentToolOutcome run_firm_collab_arm(std::string_view tool, const core::Json& args,
                                                           const independent_pi::IndependentToolContext& context) {
    firm_collab::FirmToolContext firm;
    firm.session_id = context.session_id;
    firm.case_id = context.linked_case_id;
    firm.data_space_id = context.data_space_id;
    firm.work_folder = context.cwd;
    // Success and failure both come back as text here, because the outcome carries its error as a
    // flag and not as a separate type. On failure the text is the message followed by the code in
    // full-width brackets, so message M with code c reads M（c）. The session's pending notices go
    // in front of either kind, and they are taken after the tool has run.
    auto text = firm_collab::run_firm_collab_tool(tool, args, firm);
    independent_pi::IndependentToolOutcome outcome;
    if (!text) {
        const auto error = credentials::log_firm_collab_failure(tool, std::move(text).error());
        outcome = {error.message + "（" + error.code + "）", true};
    } else {
        outcome = {std::move(*text), false};
    }
    // Only this session's notices are taken; taking them shows them once.
    outcome.text =
        independent_pi::prepend_board_hints(std::move(outcome.text), firm_collab::take_pending_notes(context.session_id));
    return outcome;
}

}  // namespace

// How the collaboration tools know an independent session: its linked case
// and whether it is archived.
void look_up_sessions_for_firm_collab(const commands::ManagedState& state) {
    // Without a database no lookup is installed at all. With one, the installed closure holds a
    // shared reference, so the database stays alive for as long as the lookup does.
    std::shared_ptr<db::V5Database> database = state.shared<db::V5Database>();
    if (!database) return;
    firm_collab::set_firm_collab_session_lookup(
        [database](std::string_view session_id) -> std::optional<firm_collab::FirmToolSession> {
            // The personal data space is resolved again for each lookup. An unresolved space, a
            // failed load and an unknown session all give the same empty answer, so the caller
            // can't tell them apart.
            auto space = independent_pi::resolve_personal_data_space(*database);
            if (!space) return std::nullopt;
            auto session = independent_pi::load_independent_pi_session(*database, *space, session_id);
            if (!session) return std::nullopt;
            return firm_collab::FirmToolSession{session->case_id, session->archived};
        });
}

namespace {

// The courier tools on the session's linked case, or on the data space's
// own track store for a session without one. The session must still be the
// one the call names: not archived, its case the context's.
independent_pi::IndependentToolOutcome run_courier_arm(std::string_view tool, const core::Json& args,
                                                       const independent_pi::IndependentToolContext& context) {
    // Every refusal below leaves as the JSON of a courier failure code with the error flag set, so
    // the model gets one shape whether the arguments, the scope or the query failed.
    auto failed = [](std::string_view code) -> independent_pi::IndependentToolOutcome {
        return {express::independent_courier_failure(code).dump(), true};
    };
    // The parsed value is used only for its error; the run further down takes the raw arguments
    // again. Checking first means malformed arguments are reported with their own code before any
    // path, database or session is touched.
    if (auto in = express::parse_courier_tool_args(tool, args); !in) return failed(in.error());
    const auto* paths = context.application ? context.application->get<base::V5Paths>() : nullptr;
    if (!paths || !context.database) return failed("courier_scope_not_found");
    auto& pool = context.database->pool();
    // The context's data space is compared with the one the host resolves now, not taken on its
    // word. A mismatch gives the same scope code as a missing space, principal or session.
    auto space = db::resolve_host_data_space(pool);
    if (!space || *space != context.data_space_id) return failed("courier_scope_not_found");
    auto principal = db::resolve_host_principal(pool, *space);
    if (!principal) return failed("courier_scope_not_found");
    auto kind = independent_pi::load_scoped_session(*context.database, context.session_id);
    // A bankruptcy task session never tracks parcels.
    if (!kind || *kind == independent_pi::SessionScopeKind::BankruptcyTask) return failed("courier_scope_not_found");
    // The row is read again at each call because the context may be older than the session. If the
    // context was built with case A and the session has since been linked to case B, the call is
    // refused and A's parcels are neither read nor changed.
    auto session = independent_pi::load_independent_pi_session(*context.database, *space, context.session_id);
    if (!session || session->archived || session->case_id != context.linked_case_id)
        return failed("courier_scope_not_found");
    // Settings that fail to load don't end the call. The provider services are then built from a
    // null pointer, and the tool itself decides what it can still do.
    auto loaded = settings::load_v5_settings(*paths, paths->variant);
    const auto provider = express::courier_provider_services(loaded ? &*loaded : nullptr);
    auto answer = express::run_independent_courier_tool(tool, args, {*space, *principal, context.linked_case_id}, *paths,
                                                        pool, provider);
    if (!answer) return failed(answer.error());
    return {answer->dump(), false};
}

// Their descriptions come with the arms: the runtime's own table has none.
agent_protocol::PiToolDefinition courier_definition(std::string_view name) {
    // Any name other than get_courier_tracks gets the querying definition, so a third courier tool
    // would need its own branch here as well as an entry in the registration loop.
    agent_protocol::PiToolDefinition d;
    d.name = std::string(name);
    if (name == "get_courier_tracks") {
        d.description =
            "读取已经保存的快递跟踪：会话关联案件时是该案件的快递，否则是当前数据空间里保存的快递。返回的是上次查询的物流，"
            "须说明查询时间；不会实时查询快递公司。";
        d.parameters.value = core::Json::parse(R"({"type":"object","additionalProperties":false,"properties":{}})");
    } else {
        d.description =
            "查询并保存一条快递跟踪（会话关联案件时存为该案件的快递）。新查询给承运商、运单号和可选收件人手机号后四位；"
            "刷新已保存的记录只给 recordRef。查不到物流时也会存为「暂无物流」。";
        // No field is listed as required, because the two uses need different ones: a new query
        // gives carrier and trackingNumber, a refresh gives recordRef alone. The phone suffix is a
        // string so that leading zeros survive: 0423 matches the pattern, 423 does not.
        d.parameters.value = core::Json::parse(R"({"type":"object","additionalProperties":false,"properties":{
            "carrier":{"type":"string","enum":["shunfeng","ems","zhongtong","yuantong","yunda","shentong","jd"]},
            "trackingNumber":{"type":"string"},
            "recipientPhoneSuffix":{"type":"string","pattern":"^[0-9]{4}$"},
            "recordRef":{"type":"string"}}})");
        // Only the querying tool is marked as mutating, since it stores a record; the reading tool
        // keeps the definition's default.
        d.mutating = true;
    }
    return d;
}

// These are the names the agent calls. Registration translates each into the connector's own tool
// id and leaves out a name that has none, without an error, so a name added here also needs its
// mapping in yuandian_tool_id.
constexpr std::string_view kLegalDataTools[] = {
    "yuandian_enterprise_search",      "yuandian_enterprise_dataset", "yuandian_search_laws",
    "yuandian_get_law_article",        "yuandian_search_regulations", "yuandian_get_regulation_detail",
    "yuandian_search_cases",           "yuandian_search_cases_authority", "yuandian_get_case_detail",
    "yuandian_law_vector_search",      "yuandian_case_vector_search", "yuandian_verify_legal_citations"};

// One legal-data call of the turn, through the independent agent's gate.
independent_pi::IndependentToolOutcome run_legal_data_arm(std::string_view connector_tool, const core::Json& args,
                                                          const independent_pi::IndependentToolContext& context) {
    // The connector host is looked up at call time and held for the length of the call. Without
    // one the road stays empty, yet the call still goes through the gate, which gives the answer.
    auto road = context.application ? context.application->shared<connector_road::ConnectorRoadHost>() : nullptr;
    citation_preview::LegalDataRoad legal;
    if (road) legal = {road->families, road->services};
    return independent_pi::start_independent_yuandian_call(
        connector_tool, args, context, legal, []() -> std::expected<void, std::string> {
            // The gate receives only whether the settings can be loaded, with the load error if
            // not. The loaded values are dropped.
            if (auto settings = settings::load_settings(); !settings) return std::unexpected(settings.error());
            return {};
        });
}

// The web service bound to each session's current run: the provider and
// its credential as found at the run's first web call, and one gate for the
// run's calls. A session's next run replaces its binding.
class WebRunBindings {
public:
    WebRunBindings(std::shared_ptr<const base::V5Paths> paths,
                   std::shared_ptr<const credentials::CredentialBroker> broker)
        : paths_(std::move(paths)), broker_(std::move(broker)) {}

    // Returns the run's binding, making it on the first call. With run R1 stored for a session, a
    // second call from R1 reuses its binding, while the first call from R2 loads the settings
    // again and overwrites the slot. The result is a copy, so the caller can use it after the lock
    // is released.
    std::optional<web_research::WebServiceBinding> of(const independent_pi::IndependentToolContext& context) {
        // The check comes before the map is touched, so a malformed run id leaves no entry. It
        // also keeps out the empty id, which would otherwise equal the id of a slot just created
        // and return an unbound value.
        if (!core::is_uuid(context.run_id)) return std::nullopt;
        // The lock also covers loading the settings and binding. Two web calls that start a run
        // together therefore can't create two bindings; the second waits and finds the first
        // one's. Web calls of other sessions wait during that time too.
        std::lock_guard hold(mu_);
        auto& slot = by_session_[context.session_id];
        if (slot.first == context.run_id) return slot.second;
        std::optional<settings::V5Settings> loaded;
        if (paths_) {
            if (auto read = settings::load_v5_settings(*paths_, paths_->variant)) loaded = std::move(*read);
        }
        auto bound = web_research::bind_web_research_for_run(context.run_id, loaded ? &*loaded : nullptr, broker_);
        // A failed bind isn't remembered. The slot keeps its previous run id, which doesn't match
        // this run, so the next web call of the run tries again.
        if (!bound) return std::nullopt;
        slot = {context.run_id, std::move(*bound)};
        return slot.second;
    }

private:
    std::shared_ptr<const base::V5Paths> paths_;
    std::shared_ptr<const credentials::CredentialBroker> broker_;
    std::mutex mu_;
    // Guarded by mu_. The key is the session id, and the value holds the run id first and that
    // run's binding second.
    std::map<std::string, std::pair<std::string, web_research::WebServiceBinding>> by_session_;
};

// The web tools as the web service describes them to the workbench.
agent_protocol::PiToolDefinition web_tool_definition(bool is_fetch) {
    // The tool is built without a binding, just to read its name, description and schema, and is
    // dropped on return. Calls go through the registered arm instead.
    const auto tool = web_research::web_service_tool(std::nullopt, is_fetch);
    agent_protocol::PiToolDefinition d;
    d.name = tool->name();
    d.description = tool->description();
    d.parameters.value = tool->input_schema();
    return d;
}

// The legal-data tools as the connector describes them to its callers.
std::optional<agent_protocol::PiToolDefinition> legal_data_definition(const connectors::ConnectorManifest& manifest,
                                                                      std::string_view name,
                                                                      std::string_view connector_tool) {
    // Matching is by the connector's tool id, but the definition carries the agent's name, since
    // that is the name the arm is registered under. When the manifest has no such tool the result
    // is empty, and the arm is still added without a definition from here.
    for (const auto& tool : manifest.tools) {
        if (tool.tool_id.str() != connector_tool) continue;
        agent_protocol::PiToolDefinition d;
        d.name = std::string(name);
        d.description = tool.description;
        d.parameters.value = tool.input_schema;
        return d;
    }
    return std::nullopt;
}

// A vision transcription has no time limit of its own here: the call's
// pages are bounded by the transcription's page cap. It ends before the
// next page once the call is stopped.
class CallVisionClock final : public recognition::VisionTranscriptionClock {
public:
    explicit CallVisionClock(core::CancelToken cancel) : cancel_(std::move(cancel)) {}
    std::chrono::milliseconds elapsed() const override {
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started_);
    }
    bool is_cancelled() override { return cancel_.is_cancelled(); }
    std::optional<std::chrono::milliseconds> remaining() const override { return std::nullopt; }

private:
    core::CancelToken cancel_;
    // Set when the clock is constructed, so elapsed time counts from just before the transcription
    // and leaves out preparing the file. The steady clock keeps it unaffected by changes to the
    // system time.
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
};

// The program's vision model over a file's pages: a PDF's or a picture's,
// or the pictures of a pictures-only Word document.
std::expected<office_tools::OcrVisionResult, std::string> transcribe_file_by_vision(
    const std::shared_ptr<recognition::MaterialRecognitionPort>& port, const std::filesystem::path& path,
    const core::CancelToken& cancel) {
    if (!port) return std::unexpected(std::string("当前没有可用的视觉模型"));
    auto input = ocr::prepare_ocr_input(path, path.filename().string());
    if (!input) return std::unexpected(input.error());
    // Declared before the pages are opened and alive until the function returns, so it spans the
    // whole transcription, which may read from the temporary folder.
    ocr::PreparedOcrFolder folder{input->temp_folder};
    auto pages = recognition::vision_file_pages(input->path);
    // A temporary folder is the sign that preparation unpacked a Word document's pictures. The
    // pages are then relabelled, because the prepared path alone would not show where they came
    // from. If listing the pages failed, the failure is passed on to the transcription as it is.
    if (pages && input->temp_folder) pages->kind = recognition::VisionPages::Kind::PictureOnlyDocx;
    CallVisionClock clock(cancel);
    auto seen = recognition::run_vision_transcription(pages, port, clock, "independent_pi", "");
    // The text field has two meanings: the error message when ok is false, the transcription when
    // it is true. It must be checked before the result is built.
    if (!seen.ok) return std::unexpected(std::move(seen.text));
    return office_tools::OcrVisionResult{std::move(seen.model), std::move(seen.reason_code), seen.attempted_pages,
                                         seen.succeeded_pages, std::move(seen.text)};
}

}  // namespace

// Builds a new table on each call, with its own web bindings. Absent services don't stop the
// build: the closures keep null pointers and test them when called. The legal-data and recognition
// arms differ in that they find their service through the context's application at each call.
std::shared_ptr<independent_pi::IndependentToolArms> independent_tool_arms(const commands::ManagedState& state) {
    auto arms = std::make_shared<independent_pi::IndependentToolArms>();

    auto cases = std::make_shared<independent_pi::IndependentCaseToolSources>();
    cases->home_projection = state.shared<case_reads::HomeCaseProjectionSource>();
    // The overview reads are copied into the sources, unlike the neighbouring sources, which are
    // shared. If the state has none, the default value stays.
    if (const auto* overview = state.get<case_reads::OverviewReads>()) cases->overview = *overview;
    cases->case_detail = state.shared<case_reads::CaseDetailSource>();
    cases->report_head = state.shared<case_reads::CaseOverviewReportHeadSource>();
    cases->documents = read_only_case_document_tools();
    independent_pi::register_case_tool_arms(*arms, cases);

    const auto legal_data = yuandian::yuandian_connector_manifest();
    for (std::string_view name : kLegalDataTools) {
        const auto connector_tool = agent_runtime::yuandian_tool_id(name);
        if (!connector_tool) continue;
        // In a diligence project's session a public query leaves its card
        // for the project page.
        arms->add(name,
                  diligence_agent::with_project_card_receipt(
                      std::string(name),
                      [connector = *connector_tool](const core::Json& args,
                                                    const independent_pi::IndependentToolContext& context) {
                          return run_legal_data_arm(connector, args, context);
                      }),
                  legal_data_definition(legal_data, name, *connector_tool));
    }

    // One object serves both web arms, so a search and a fetch in the same run use the same
    // binding and its single gate. Creating it inside the loop would give each tool its own.
    auto web = std::make_shared<WebRunBindings>(state.shared<base::V5Paths>(),
                                                state.shared<credentials::CredentialBroker>());
    for (const bool is_fetch : {false, true}) {
        auto definition = web_tool_definition(is_fetch);
        // The name is copied out first because the definition is moved in the same call that
        // passes the name, and the order in which arguments are evaluated is not fixed.
        const std::string name = definition.name;
        arms->add(name,
                  [web, is_fetch](const core::Json& args, const independent_pi::IndependentToolContext& context) {
                      auto result = web_research::independent_web_research_call(web->of(context), is_fetch, args,
                                                                                context.cancel);
                      return independent_pi::IndependentToolOutcome{std::move(result.text), result.is_error};
                  },
                  std::move(definition));
    }

    // Exa and Firecrawl: the addresses of the settings and the stored keys
    // as they stand at each call.
    independent_pi::register_research_tool_arms(
        *arms, [paths = state.shared<base::V5Paths>(), broker = state.shared<credentials::CredentialBroker>()] {
            std::optional<settings::V5Settings> loaded;
            if (paths) {
                if (auto read = settings::load_v5_settings(*paths, paths->variant)) loaded = std::move(*read);
            }
            return web_research::web_research_config(loaded ? &*loaded : nullptr,
                                                     web_research::research_key_resolver(broker));
        });

    // Each closure owns a copy of its tool name, so one handler serves the whole list. No
    // definition is passed with these arms.
    for (const char* name : firm_collab::kFirmCollabToolNames)
        arms->add(name, [tool = std::string(name)](const core::Json& args,
                                                   const independent_pi::IndependentToolContext& context) {
            return run_firm_collab_arm(tool, args, context);
        });

    // The diligence agent's own tools, on the project its session is bound
    // to; the dispatcher offers and routes them only in such a session.
    diligence_agent::register_diligence_tool_arms(*arms);
    diligence_agent::register_section_extract_arm(*arms, state.shared<base::V5Paths>(),
                                                  practice_tools::gateway_section_extract_model());

    register_office_tool_arms(*arms);
    arms->add("docx_inspect_annotations", independent_pi::docx_inspect_annotations_arm,
              independent_pi::docx_inspect_annotations_definition());

    // Recognition through the settings' OCR route as they stand at each
    // call; the vision model is the program's recognition port.
    arms->add("ocr_extract",
              [](const core::Json& args, const independent_pi::IndependentToolContext& context) {
                  office_tools::OcrExtractServices services;
                  // The port is resolved per call and captured by the vision function together
                  // with the call's cancel token, so stopping the call also stops the page loop.
                  // Without a port the vision function stays empty.
                  auto port = context.application ? context.application->shared<recognition::MaterialRecognitionPort>()
                                                   : nullptr;
                  if (port)
                      services.vision = [port, cancel = context.cancel](const std::filesystem::path& path) {
                          return transcribe_file_by_vision(port, path, cancel);
                      };
                  return office_tools::run_ocr_extract(args, context, services);
              },
              office_tools::ocr_extract_definition());

    // The person lookup: this machine's browser, the bundled runtime, the
    // site's address and the installation as the settings stand at each call.
    {
        auto paths = state.shared<base::V5Paths>();
        // From here to the end of the block, settings used as a call means this closure, while
        // settings with the scope operator still names the namespace. Missing paths and a failed
        // load both give an empty result.
        const auto settings = [paths]() -> std::optional<settings::V5Settings> {
            if (!paths) return std::nullopt;
            auto read = settings::load_v5_settings(*paths, paths->variant);
            if (!read) return std::nullopt;
            return std::move(*read);
        };
        independent_pi::PersonLookupPorts lookup;
        lookup.find_browser = [] { return enforcement_lookup::find_local_browser_executable(); };
        lookup.locate_runtime = [] { return agent_runtime::require_pi_runtime_exe(); };
        lookup.work_root = [paths]() -> std::optional<std::filesystem::path> {
            if (!paths) return std::nullopt;
            return paths->runtime_dir / "enforcement-lookup";
        };
        lookup.site_base_url = [settings]() -> std::optional<std::string> {
            auto loaded = settings();
            if (!loaded || !loaded->service_endpoints) return std::nullopt;
            return loaded->service_endpoints->enforcement_info_base_url;
        };
        // An empty id counts as missing, so the lookup receives either a non-empty id or nothing,
        // never an empty string.
        lookup.installation_id = [settings]() -> std::optional<std::string> {
            auto loaded = settings();
            if (!loaded || loaded->installation_id.empty()) return std::nullopt;
            return loaded->installation_id;
        };
        independent_pi::register_person_lookup_arm(*arms, std::move(lookup));
        independent_pi::register_case_text_export_arm(*arms, [paths]() -> std::optional<base::V5Paths> {
            if (!paths) return std::nullopt;
            return *paths;
        });
    }

    // The review runs on the program's managed review runner; a path target
    // is read by the agent's own reader.
    {
        // The review gets the same document reader and definition that the office tools provide.
        independent_pi::IndependentReviewPorts review;
        review.read_document = office_tools::read_document_arm;
        review.read_document_definition = office_tools::read_document_definition();
        independent_pi::register_adversarial_review_arm(*arms, std::move(review));
    }

    // The DingTalk minutes tools on the stored sign-in of the service.
    {
        office_tools::MinutesToolPorts minutes;
        minutes.connect = [broker = state.shared<credentials::CredentialBroker>()]()
            -> std::optional<mcp_client::MinutesConnection> {
            if (!broker) return std::nullopt;
            mcp_client::MinutesConnection connection;
            // The connection holds a plain pointer. The broker is kept alive by the shared
            // reference captured in this closure, and each minutes arm holds its own copy of the
            // ports, so the connection must not be kept beyond the arm that made it.
            connection.broker = broker.get();
            connection.auth.service_base = credentials::configured_minutes_service_base();
            return connection;
        };
        arms->add("list_dingtalk_minutes",
                  [minutes](const core::Json& args, const independent_pi::IndependentToolContext& context) {
                      return office_tools::run_list_dingtalk_minutes(args, context, minutes);
                  },
                  office_tools::list_dingtalk_minutes_definition());
        arms->add("fetch_dingtalk_minute",
                  [minutes](const core::Json& args, const independent_pi::IndependentToolContext& context) {
                      return office_tools::run_fetch_dingtalk_minute(args, context, minutes);
                  },
                  office_tools::fetch_dingtalk_minute_definition());
    }

    for (const char* name : {"get_courier_tracks", "query_and_track_courier"})
        arms->add(name,
                  [tool = std::string(name)](const core::Json& args,
                                             const independent_pi::IndependentToolContext& context) {
                      return run_courier_arm(tool, args, context);
                  },
                  courier_definition(name));

    return arms;
}

// Run this once the services the arms capture are in the state. The table is managed first, then
// the host tools built on the same table, so both refer to one set of arms.
void wire_independent_host_tools(commands::ManagedState& state) {
    std::shared_ptr<const independent_pi::IndependentToolArms> arms = independent_tool_arms(state);
    // The cast only gives manage the non-const type; the object was created non-const, so this is
    // well defined. No copy is made.
    state.manage(std::const_pointer_cast<independent_pi::IndependentToolArms>(arms));
    state.manage(independent_pi::make_independent_host_tools(arms, &state));
    // A stopped session's person lookup is cancelled in the lookups' own
    // registry.
    independent_pi::set_enforcement_lookup_canceller([](const std::string& lookup_id) {
        (void)enforcement_lookup::request_enforcement_lookup_cancel(enforcement_lookup::enforcement_lookup_registry(),
                                                                    lookup_id);
    });
}

}  // namespace qm::app
