/*
 * Drives the preview pass, the binding pass and the last filters over a real test database and
 * checks which tool names come out, in what order and with which refusal texts. A fixture supplies
 * a baseline environment, turn and binding; a test changes the one input it is about and sends the
 * result through one pass or both. Previewed names come back sorted, while bound tools keep the
 * order they were built in, so a test that compares the two sorts the bound names first.
 * Credentials and tool families are replaced by fakes and by lambdas in the ports, which lets a
 * table row pick a failure exactly.
 */
#include "assembly/run_contract/tool_surface.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "agent/agent_tools/catalog.h"
#include "agent/agent_tools/dispatcher.h"
#include "foundation/core/ids.h"
#include "runs/live_session/prepare.h"
#include "case/materials/source_view_test_support.h"
#include "assembly/run_contract/run_contract_test_support.h"

namespace qm::run_contract {
namespace {

using testing::FakeCredentials;
using testing::NamedTool;
using testing::names_of;
using testing::named_tools;
using testing::Stored;

// Has the form of a UUID, which matters to the web tools: the refusal table binds them with
// "run-1" instead and expects an error.
const std::string kRunId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Scans from front to back for an exact match, so it works on bound names in build order as well
// as on the sorted preview names.
bool has(const std::vector<std::string>& names, std::string_view name) {
    return std::find(names.begin(), names.end(), name) != names.end();
}

// Keeps the order of the definitions, so comparing the result with `names_of` the bound tools
// checks their positions as well as their names.
std::vector<std::string> definition_names(const std::vector<agent_protocol::PiToolDefinition>& defs) {
    std::vector<std::string> out;
    for (const auto& d : defs) out.push_back(d.name);
    return out;
}

// Builds the inputs of both passes from one set of ids: the base fixture's data space, case and
// principal, and the two workspaces inserted here. `preview` and `bind` take the same turn and
// environment, so a difference between their results comes from the passes themselves.
class ToolSurface : public materials::testing::SourceViewFixture {
protected:
    // Holds the directory the source views lie under, so it has to live as long as anything reads
    // through `paths`.
    qm::testing::TempDir files;
    base::V5Paths paths;
    // GoogleTest builds a new fixture for each test, so both ids are new each time.
    std::string case_workspace = core::new_uuid_v4(), standalone_workspace = core::new_uuid_v4();

    void SetUp() override {
        // Has to run first: the inserts below use the base fixture's `space` and `case_id`.
        SourceViewFixture::SetUp();
        paths = db::testing::fresh_layout(files);
        // Tests pass this same directory to `add_readable_view`, and `env()` hands it to the
        // tools; if the two differed, a case tool would not find the view a test wrote.
        paths.source_views_dir = files.path() / "source-views";
        const std::string t = "'2026-01-01T00:00:00+00:00'";
        // Inserts both workspaces in one call. `t` already carries its SQL quotes. The standalone
        // row leaves out the `case_id` column, as it belongs to no case.
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at) "
             "VALUES ('" + case_workspace + "', '" + space + "', 'case', '" + case_id + "', '案件台', " + t + ", " + t +
             ");" + "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) "
             "VALUES ('" + standalone_workspace + "', '" + space + "', 'standalone', '文书', " + t + ", " + t + ")");
    }

    // The baseline has no settings document, no broker, no connector road, no clock and empty
    // ports. A test that needs one of them sets it on its own copy.
    ToolSurfaceEnv env() {
        ToolSurfaceEnv e;
        e.database = std::make_shared<const db::V5Database>(database());
        e.paths = paths;
        // Stands for a turn with no usable research key: names in this list are taken out of the
        // tools. Tests that want research tools replace `connectors` as a whole, which clears the
        // list too.
        e.connectors.research.withheld = {"exa_search", "exa_contents", "exa_find_similar", "firecrawl_search",
                                          "firecrawl_scrape"};
        return e;
    }

    // A civil-commercial case of the litigation scenario.
    ToolSurfaceTurn case_turn() {
        ToolSurfaceTurn t;
        t.workspace = ToolWorkspace::case_workspace;
        t.data_space_id = space;
        t.principal_id = principal;
        t.workspace_id = case_workspace;
        t.case_id = case_id;
        // The contract decides which tools survive: with the consultation contract in its place
        // the same turn loses the element document pair, and with the diligence one it loses
        // `read_kb_file`.
        t.scenario_contract = promptvault::scenario_contract_for(promptvault::WorkbenchScenario::litigation);
        return t;
    }

    // Leaves the case, the principal and the scenario contract unset and keeps the default
    // standalone workspace. Its workspace id is new and has no row in the database.
    ToolSurfaceTurn skill_assistant_turn() {
        ToolSurfaceTurn t;
        t.skill_assistant = true;
        t.data_space_id = space;
        t.workspace_id = core::new_uuid_v4();
        return t;
    }

    // Fills the scope from a prepared session that carries only its two ids; the data space,
    // principal and case come from `turn`. A test that takes the case away from the turn
    // afterwards must reset the scope as well. Vision stays off until a test turns it on.
    RunToolBinding binding_for(const ToolSurfaceTurn& turn) {
        RunToolBinding b;
        b.run_id = kRunId;
        b.session_id = "session-1";
        live_session::PreparedLiveSession prepared;
        prepared.run_binding.run_id = kRunId;
        prepared.run_binding.session_id = "session-1";
        b.scope = build_host_tool_scope(prepared, "request-1", turn.data_space_id, turn.principal_id, turn.case_id,
                                        paths);
        return b;
    }

    // Uses EXPECT because the ASSERT macros return without a value and so cannot stand in a
    // function that returns one. A refusal is recorded as a failure and comes back as a result
    // whose `host` is null.
    BoundRunTools bind(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& e) {
        auto bound = bind_run_tools(turn, e, binding_for(turn));
        EXPECT_TRUE(bound.has_value()) << (bound ? "" : bound.error());
        return bound ? std::move(*bound) : BoundRunTools{};
    }

    // As with `bind`, a refusal is recorded here, and the caller goes on with a preview that has
    // no names.
    ToolPreview preview(const ToolSurfaceTurn& turn, const ToolSurfaceEnv& e) {
        auto p = preview_run_tools(turn, e);
        EXPECT_TRUE(p.has_value()) << (p ? "" : p.error());
        return p ? std::move(*p) : ToolPreview{};
    }
};

TEST_F(ToolSurface, ACaseTurnGetsTheCaseToolsBoundToItsCase) {
    // Put in place before either pass, so that the tool call at the end has a document to list.
    add_readable_view(paths.source_views_dir, files.path(), "证据/借条.pdf", "借条 今借到人民币十万元");
    const ToolSurfaceTurn turn = case_turn();
    const ToolPreview p = preview(turn, env());

    EXPECT_TRUE(std::is_sorted(p.allowed_names.begin(), p.allowed_names.end()));
    // `adjacent_find` sees only equal neighbours; as the list was just shown to be sorted, finding
    // none means there is no duplicate anywhere.
    EXPECT_EQ(std::adjacent_find(p.allowed_names.begin(), p.allowed_names.end()), p.allowed_names.end());
    for (const char* name : {"list_case_docs", "read_case_doc", "find_in_document", "ask_user", "update_task_plan",
                             "list_artifacts", "read_artifact", "read_kb_file"})
        EXPECT_TRUE(has(p.allowed_names, name)) << name;
    EXPECT_FALSE(has(p.allowed_names, "run_execution_lead_research"));
    EXPECT_FALSE(has(p.allowed_names, "exa_search")) << "no research credential";
    EXPECT_FALSE(has(p.allowed_names, "inspect_visual_material")) << "no vision tool in this build";
    EXPECT_FALSE(p.cloud_browser);

    BoundRunTools bound = bind(turn, env());
    ASSERT_TRUE(bound.host);
    std::vector<std::string> bound_names = names_of(bound.host->tools);
    // Compared before sorting: the definitions must follow the tools one for one, in the same
    // order.
    EXPECT_EQ(definition_names(bound.definitions), bound_names);
    // Only the copy of the names is sorted, to match the sorted preview; the bound tools keep
    // their order.
    std::sort(bound_names.begin(), bound_names.end());
    EXPECT_EQ(bound_names, p.allowed_names) << "both passes make the same choices";
    EXPECT_EQ(bound.host->context.case_id, std::optional<std::string>(case_id));
    EXPECT_FALSE(bound.vision_discoverable);

    // The bound material tool reads this case.
    const auto out = agent_tools::dispatch_host_tool_call("call-1", "list_case_docs", core::Json::object(),
                                                          bound.host->tools, bound.host->context);
    // The dereference is evaluated only when the check fails, which is just when there is a
    // message.
    EXPECT_FALSE(out.error_message) << *out.error_message;
    EXPECT_NE(out.content.find("证据/借条.pdf"), std::string::npos) << out.content;
}

TEST_F(ToolSurface, TheSkillAssistantGetsSevenToolsAndTheResearchPairsOfUsableKeys) {
    const std::vector<std::string> seven = {"list_installed_skills", "read_installed_skill", "list_skill_candidates",
                                            "propose_skill_candidate", "ask_user", "web_search", "web_fetch"};
    // Appends after the seven fixed names, so an expected list states the order too: skill tools,
    // `ask_user`, web tools, then the research pairs.
    auto with = [&](std::vector<std::string> more) {
        std::vector<std::string> out = seven;
        out.insert(out.end(), more.begin(), more.end());
        return out;
    };
    const std::vector<std::string> exa = {"exa_search", "exa_contents"}, firecrawl = {"firecrawl_search", "firecrawl_scrape"};
    // `asked` holds the credential names in the order they were read, which is how a row shows
    // that a second question was never put.
    struct Case {
        std::optional<Stored> exa, firecrawl;  // none: nothing stored
        std::vector<std::string> tools;
        std::vector<std::string> asked;
    };
    const std::vector<std::string> both_asked = {"research.exa", "research.firecrawl"};
    // Invalid, expired and secretless keys are answers: that key's pair is left out and the other
    // key still counts. An unreadable one is a failure and costs both pairs. With Exa unreadable
    // only `research.exa` is asked; with Exa valid and Firecrawl unreadable both are asked, yet
    // the seven tools remain alone.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt, seven, both_asked},
        {Stored::valid, Stored::valid, with({"exa_search", "exa_contents", "firecrawl_search", "firecrawl_scrape"}),
         both_asked},
        {Stored::valid, std::nullopt, with(exa), both_asked},
        {Stored::invalid, Stored::valid, with(firecrawl), both_asked},  // a key still to be reconnected
        {Stored::valid, Stored::expired, with(exa), both_asked},
        {Stored::no_secret, Stored::valid, with(firecrawl), both_asked},
        {Stored::unreadable, Stored::valid, seven, {"research.exa"}},  // Firecrawl is not asked
        {Stored::valid, Stored::unreadable, seven, both_asked},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const Case& c = cases[i];
        // A new store for each row, so `reads()` holds this row's questions only.
        FakeCredentials store;
        if (c.exa) store.put("research.exa", *c.exa);
        if (c.firecrawl) store.put("research.firecrawl", *c.firecrawl);
        // Takes the fake's own time, so whether a stored key counts as expired does not depend on
        // the day the test runs.
        const auto tools = skill_library_run_tools({paths, space, std::make_shared<const db::V5Database>(database())},
                                                   web_research::WebResearchConfig{}, store.reader(),
                                                   FakeCredentials::now());
        EXPECT_EQ(names_of(tools), c.tools) << "case " << i;
        EXPECT_EQ(store.reads(), c.asked) << "case " << i;
    }

    // Through both passes of a turn: the turn's reader decides, the withheld
    // list of the workbench rule removes nothing more here.
    FakeCredentials store;
    store.put("research.exa", Stored::valid);
    store.put("research.firecrawl", Stored::valid);
    auto e = env();
    // Drops the withheld list that `env()` sets; with it in place the Exa and Firecrawl names
    // would be removed again after the reader had allowed them.
    e.connectors = {};
    e.read_credential = store.reader();
    const ToolSurfaceTurn turn = skill_assistant_turn();
    std::vector<std::string> sorted = with({"exa_search", "exa_contents", "firecrawl_search", "firecrawl_scrape"});
    std::sort(sorted.begin(), sorted.end());
    EXPECT_EQ(preview(turn, e).allowed_names, sorted);
    // Carries no scope, as a skill library assistant is bound without one.
    RunToolBinding b;
    b.run_id = kRunId;
    b.session_id = "session-1";
    auto bound = bind_run_tools(turn, e, std::move(b));
    ASSERT_TRUE(bound) << bound.error();
    // The run's bound web tools take the place of the plain ones at the end.
    const auto bound_names = names_of(bound->host->tools);
    // Only the four skill tools and `ask_user` have a settled place here. The web tools move when
    // they are replaced, so all eleven names are compared in sorted form below.
    EXPECT_EQ(std::vector<std::string>(bound_names.begin(), bound_names.begin() + 5),
              std::vector<std::string>(seven.begin(), seven.begin() + 5));
    std::vector<std::string> bound_sorted = bound_names;
    std::sort(bound_sorted.begin(), bound_sorted.end());
    EXPECT_EQ(bound_sorted, sorted);
    auto none = env();
    none.connectors = {};
    EXPECT_EQ(preview(turn, none).allowed_names.size(), 7u) << "no broker: no research pair";

    // The catalog lists the skill tools with the texts the tools carry.
    for (const auto& entry : agent_tools::catalog_entries_json()) {
        // Passes over catalog entries that this run did not bind and those without "skill" in
        // their name, which leaves the four skill tools to compare.
        const auto* tool = host_tools::find_tool_by_name(bound->host->tools, entry.at("name").get<std::string>());
        if (!tool || entry.at("name").get<std::string>().find("skill") == std::string::npos) continue;
        EXPECT_EQ(tool->description(), entry.at("description").get<std::string>()) << tool->name();
        EXPECT_EQ(tool->mutates(), entry.at("mutates").get<bool>()) << tool->name();
    }
}

TEST_F(ToolSurface, ACaseTurnOffersTheElementDocumentPairBoundToItsCase) {
    const ToolSurfaceTurn turn = case_turn();
    const ToolPreview p = preview(turn, env());
    EXPECT_TRUE(has(p.allowed_names, "list_element_templates"));
    EXPECT_TRUE(has(p.allowed_names, "generate_element_document"));

    BoundRunTools bound = bind(turn, env());
    ASSERT_TRUE(bound.host);
    const auto names = names_of(bound.host->tools);
    // Looks for the listing tool and then for its direct neighbour; the second ASSERT keeps the
    // dereference of `list + 1` inside the vector.
    const auto list = std::find(names.begin(), names.end(), "list_element_templates");
    ASSERT_NE(list, names.end());
    ASSERT_NE(list + 1, names.end());
    EXPECT_EQ(*(list + 1), "generate_element_document") << "the listing tool comes first";
    // Calls by name through the dispatcher with the bound tools and their context, so the pair is
    // exercised with the case it was bound to.
    auto call = [&](const char* name, core::Json args) {
        return agent_tools::dispatch_host_tool_call("call-1", name, std::move(args), bound.host->tools,
                                                    bound.host->context);
    };
    const auto listed = call("list_element_templates", core::Json::object());
    ASSERT_FALSE(listed.error_message) << *listed.error_message;
    // Counts the entries of the parsed JSON, one for each template offered.
    EXPECT_EQ(core::Json::parse(listed.content).size(), 50u);
    const auto generated = call("generate_element_document", core::Json{{"template_id", "complaint_private_lending"}});
    // Without the application's fill services (a bare tool context) the call
    // fails rather than guessing a model.
    ASSERT_TRUE(generated.error_message);
    EXPECT_NE(generated.content.find("要素填充需要 App 上下文"), std::string::npos) << generated.content;

    // A scenario whose tools are its own list offers neither.
    ToolSurfaceTurn consultation = case_turn();
    // Changes nothing but the contract, so the missing pair can only come from the scenario.
    consultation.scenario_contract = promptvault::scenario_contract_for(promptvault::WorkbenchScenario::consultation);
    const ToolPreview c = preview(consultation, env());
    EXPECT_FALSE(has(c.allowed_names, "list_element_templates"));
    EXPECT_FALSE(has(c.allowed_names, "generate_element_document"));
}

// The tools a governed action adds are allowed for a turn of that action
// only, and a case run of any other turn goes without them.
TEST_F(ToolSurface, GovernedToolsStayWithTheirAction) {
    // One name that the case list does not have and one that it does. The probe shows what an
    // action adds, `ask_user` what a case run loses when its action does not name it.
    const std::vector<std::string> governed = {"run_governed_probe", "ask_user"};
    struct Case {
        std::string name;
        bool skill_assistant;
        std::vector<std::string> action_tools;
        bool probe_allowed, ask_user_bound;
    };
    // In the second row the action names only the probe: the probe becomes allowed, while
    // `ask_user`, governed but not this action's, is dropped from the bound tools. The third row
    // names both and keeps both. The last row names both as well, but an assistant's turn takes
    // nothing from the action.
    const std::vector<Case> cases = {
        {"no governed action", false, {}, false, false},
        {"the action adds the probe", false, {"run_governed_probe"}, true, false},
        {"the action adds both", false, governed, true, true},
        {"a skill library assistant runs no action", true, governed, false, true},
    };
    for (const auto& c : cases) {
        ToolSurfaceTurn turn = c.skill_assistant ? skill_assistant_turn() : case_turn();
        turn.action_tools = c.action_tools;
        turn.governed_tools = governed;
        const ToolPreview p = preview(turn, env());
        EXPECT_EQ(has(p.allowed_names, "run_governed_probe"), c.probe_allowed) << c.name;
        EXPECT_TRUE(std::is_sorted(p.allowed_names.begin(), p.allowed_names.end())) << c.name;
        // Only case turns go on to the second pass, with the scope that `binding_for` builds for
        // them.
        if (c.skill_assistant) continue;
        // The case list has `ask_user` of its own; only its action keeps it.
        const BoundRunTools bound = bind(turn, env());
        EXPECT_EQ(has(names_of(bound.host->tools), "ask_user"), c.ask_user_bound) << c.name;
    }
}

TEST_F(ToolSurface, AFailedWebCredentialReadRemovesOnlyThoseTools) {
    FakeCredentials store;
    store.put("research.exa", Stored::unreadable);
    store.put("research.firecrawl", Stored::valid);
    auto partial = env();
    // Goes through the real credential reading, so the failed Exa read has to turn into withheld
    // names by itself instead of being set by hand.
    partial.connectors = read_connector_credentials(settings::Settings{}, store.reader(), FakeCredentials::now());
    auto all = env();
    all.connectors = {};
    // The reference: both keys usable and nothing withheld.
    all.connectors.research.exa = all.connectors.research.firecrawl = true;

    const ToolSurfaceTurn turn = case_turn();
    const ToolPreview with_both = preview(turn, all);
    const ToolPreview with_one = preview(turn, partial);
    std::vector<std::string> missing;
    // `set_difference` needs both ranges sorted alike, which the preview's names are. It yields
    // the names that the failed read cost.
    std::set_difference(with_both.allowed_names.begin(), with_both.allowed_names.end(), with_one.allowed_names.begin(),
                        with_one.allowed_names.end(), std::back_inserter(missing));
    EXPECT_EQ(missing, (std::vector<std::string>{"exa_contents", "exa_search"}));
    EXPECT_TRUE(has(with_one.allowed_names, "firecrawl_search"));
    EXPECT_TRUE(has(with_one.allowed_names, "firecrawl_scrape"));
    EXPECT_TRUE(has(with_one.allowed_names, "list_case_docs"));
    // Keeps the order of the withheld list and is not sorted, unlike `allowed_names`. It also
    // names `exa_find_similar`, which is absent from the missing tools above: a name may be
    // withheld that the turn's list did not have.
    EXPECT_EQ(with_one.withheld_names, (std::vector<std::string>{"exa_search", "exa_contents", "exa_find_similar"}));
    EXPECT_FALSE(has(names_of(bind(turn, partial).host->tools), "exa_search"));
}

TEST_F(ToolSurface, RemovalsAndTheScenarioAllowlist) {
    // The skill library assistant's port hands over a list, so every removal
    // can be seen on it.
    auto with_port = [&](bool cloud_browser) {
        // Both variants hand over the same five names and differ only in the cloud browser flag.
        auto e = env();
        e.connectors.cloud_browser = cloud_browser;
        e.ports.skill_assistant_tools = [] {
            return std::expected<host_tools::ToolSet, std::string>(named_tools(
                {"cloud_browser_quick_action", "cloud_browser_session", "exa_search", "ask_user", "list_artifacts"}));
        };
        return e;
    };
    // Five names go in and two come out: the cloud browser pair falls with its flag, and
    // `exa_search` falls because `env()` withholds it.
    EXPECT_EQ(preview(skill_assistant_turn(), with_port(false)).allowed_names,
              (std::vector<std::string>{"ask_user", "list_artifacts"}));
    // With the flag set only `exa_search` is removed, which leaves four names.
    EXPECT_EQ(preview(skill_assistant_turn(), with_port(true)).allowed_names,
              (std::vector<std::string>{"ask_user", "cloud_browser_quick_action", "cloud_browser_session",
                                        "list_artifacts"}));

    // An exclusive scenario keeps only what it lists.
    ToolSurfaceTurn turn = case_turn();
    // This contract lets the sticky note be read but not written, so the check covers two tools of
    // the same family with different outcomes.
    turn.scenario_contract = promptvault::scenario_contract_for(promptvault::WorkbenchScenario::diligence);
    const ToolPreview p = preview(turn, env());
    EXPECT_TRUE(has(p.allowed_names, "list_case_docs"));
    EXPECT_TRUE(has(p.allowed_names, "read_case_sticky_note"));
    EXPECT_FALSE(has(p.allowed_names, "write_case_sticky_note"));
    EXPECT_FALSE(has(p.allowed_names, "read_kb_file"));
    EXPECT_EQ(names_of(bind(turn, env()).host->tools).size(), p.allowed_names.size());
}

TEST_F(ToolSurface, TheVisionPlaceholderAndItsReplacement) {
    auto e = env();
    // Without this flag the placeholder is not in the list, as the first case turn test shows.
    e.ports.vision_tool = true;
    ToolSurfaceTurn turn = case_turn();
    const ToolPreview p = preview(turn, e);
    ASSERT_TRUE(has(p.allowed_names, "inspect_visual_material"));
    // The preview holds the placeholder itself. It shares its name with the tool that replaces it,
    // so the description is what tells the two apart.
    const auto* placeholder = host_tools::find_tool_by_name(p.tools, "inspect_visual_material");
    ASSERT_NE(placeholder, nullptr);
    EXPECT_EQ(placeholder->description(), "按需读取当前工作台的材料图像；不可用时返回原因。");

    RunToolBinding b = binding_for(turn);
    b.vision_surface = true;
    // The binding owns this tool through a `unique_ptr` and therefore can only be moved; after the
    // bind below `b` is spent, and the rows of the table each make their own.
    b.vision_tool = std::make_unique<NamedTool>("inspect_visual_material", "本轮的识图工具");
    b.vision_route_available = true;
    auto bound = bind_run_tools(turn, e, std::move(b));
    ASSERT_TRUE(bound.has_value()) << bound.error();
    const auto* tool = host_tools::find_tool_by_name(bound->host->tools, "inspect_visual_material");
    ASSERT_NE(tool, nullptr);
    EXPECT_EQ(tool->description(), "本轮的识图工具");
    EXPECT_TRUE(bound->vision_discoverable);
    EXPECT_TRUE(bound->vision_route_available);

    // Where the placeholder is not put, the vision tool is never bound.
    static constexpr std::array<std::string_view, 2> kOnly = {"list_case_docs", "ask_user"};
    promptvault::ScenarioContract narrow = *turn.scenario_contract;
    // Turns the names into an allowlist: a tool not among them is removed, even one the
    // environment offers.
    narrow.tools_exclusive = true;
    narrow.tool_names = kOnly;
    struct Case {
        const char* name;
        std::function<void(ToolSurfaceTurn&, RunToolBinding&)> edit;
    };
    const std::vector<Case> cases = {
        {"a scenario that does not list it",
         [&](ToolSurfaceTurn& t, RunToolBinding&) { t.scenario_contract = narrow; }},
        {"no vision surface", [](ToolSurfaceTurn&, RunToolBinding& rb) { rb.vision_surface = false; }},
    };
    for (const auto& c : cases) {
        ToolSurfaceTurn t = case_turn();
        RunToolBinding rb = binding_for(t);
        rb.vision_surface = true;
        rb.vision_tool = std::make_unique<NamedTool>("inspect_visual_material");
        rb.vision_route_available = true;
        // Applied after everything that vision needs has been set, so each row takes away a single
        // condition.
        c.edit(t, rb);
        auto got = bind_run_tools(t, e, std::move(rb));
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        EXPECT_EQ(host_tools::find_tool_by_name(got->host->tools, "inspect_visual_material"), nullptr) << c.name;
        EXPECT_FALSE(got->vision_discoverable) << c.name;
        // The binding went in with this flag true; the result must still say false, because no
        // vision tool is in the list to read pages.
        EXPECT_FALSE(got->vision_route_available) << c.name;
    }
    // The preview has to leave the placeholder out by itself for a narrow scenario, a report run
    // and a skill library assistant; otherwise the session would freeze a name that the second
    // pass does not bind.
    ToolSurfaceTurn narrowed = case_turn();
    narrowed.scenario_contract = narrow;
    EXPECT_FALSE(has(preview(narrowed, e).allowed_names, "inspect_visual_material"));
    ToolSurfaceTurn report = case_turn();
    report.execution_report_run = true;
    EXPECT_FALSE(has(preview(report, e).allowed_names, "inspect_visual_material"));
    EXPECT_FALSE(has(preview(skill_assistant_turn(), e).allowed_names, "inspect_visual_material"));
}

TEST_F(ToolSurface, AnExecutionReportRunStartsFromAnEmptyList) {
    auto e = env();
    // Adds to the list it is given without clearing it, so any case tool already in there would
    // show up in the exact comparisons below.
    e.ports.execution_surface = [](host_tools::ToolSet& tools) -> std::expected<void, std::string> {
        tools.push_back(std::make_unique<NamedTool>("save_execution_report"));
        return {};
    };
    e.ports.hearing_tools = [] {
        return std::expected<host_tools::ToolSet, std::string>(named_tools({"hearing_assistant"}));
    };
    ToolSurfaceTurn turn = case_turn();
    turn.execution_report_run = true;
    turn.execution_page = true;
    // The same two tools in two orders: the preview sorts, which puts `hearing_assistant` first,
    // while the bound list keeps the order of building, with the execution surface before the
    // hearing tools.
    EXPECT_EQ(preview(turn, e).allowed_names, (std::vector<std::string>{"hearing_assistant", "save_execution_report"}));
    EXPECT_EQ(names_of(bind(turn, e).host->tools), (std::vector<std::string>{"save_execution_report", "hearing_assistant"}));
}

TEST_F(ToolSurface, RefusalsCarryTheirTexts) {
    // One edit changes the inputs of both passes, and each pass has its own expected text, since
    // several messages say "加载" when previewing and "绑定" when binding.
    struct Case {
        const char* name;
        std::function<void(ToolSurfaceTurn&, ToolSurfaceEnv&, RunToolBinding&)> edit;
        std::string preview_text, bind_text;  // empty: that pass succeeds
    };
    const std::vector<Case> cases = {
        {"a case workspace without its case",
         [](ToolSurfaceTurn& t, ToolSurfaceEnv&, RunToolBinding& b) {
             // The scope was built while the turn still had its case, so it is reset along with
             // it.
             t.case_id.reset();
             b.scope.reset();
         },
         "案件工作台缺少案件身份，无法加载工具", "案件工作台缺少案件身份，无法绑定工具"},
        {"a remote navigation surface without identity",
         [](ToolSurfaceTurn& t, ToolSurfaceEnv& e, RunToolBinding&) {
             t.workspace = ToolWorkspace::standalone;
             t.case_id.reset();
             t.remote_navigation = true;
             // The port is set but answers with no tools, which is how a surface without its
             // identity shows itself; both passes give the same text for it.
             e.ports.remote_navigation_tools = [] { return std::optional<host_tools::ToolSet>(); };
         },
         "远程全案导航工具面身份缺失", "远程全案导航工具面身份缺失"},
        {"an execution page without case",
         [this](ToolSurfaceTurn& t, ToolSurfaceEnv&, RunToolBinding& b) {
             // Uses the standalone workspace that `SetUp` inserted, so a missing case is no
             // contradiction in itself; it is the execution page that needs one.
             t.workspace = ToolWorkspace::standalone;
             t.workspace_id = standalone_workspace;
             t.case_id.reset();
             t.execution_page = true;
             b.scope.reset();
         },
         "执行工作台缺少案件身份", "执行工作台缺少案件身份"},
        {"the hearing tools fail",
         [](ToolSurfaceTurn&, ToolSurfaceEnv& e, RunToolBinding&) {
             // The port's own text ends up behind a prefix that differs between the two passes.
             e.ports.hearing_tools = [] {
                 return std::expected<host_tools::ToolSet, std::string>(std::unexpected(std::string("庭审会话读取失败")));
             };
         },
         "加载庭审助手工具失败：庭审会话读取失败", "绑定庭审助手工具失败：庭审会话读取失败"},
        {"the web tools of a run without a host run id",
         [](ToolSurfaceTurn& t, ToolSurfaceEnv& e, RunToolBinding& b) {
             t = ToolSurfaceTurn{};
             t.skill_assistant = true;
             // Hands over just the two web tools, the ones that need a valid run id when they are
             // bound.
             e.ports.skill_assistant_tools = [] {
                 return std::expected<host_tools::ToolSet, std::string>(named_tools({"web_search", "web_fetch"}));
             };
             // Not a UUID. The preview takes no run id and so passes; only the binding can refuse.
             b.run_id = "run-1";
         },
         "", "联网工具缺少有效的 Host 运行绑定"},
        {"a failing detail is masked",
         [](ToolSurfaceTurn&, ToolSurfaceEnv& e, RunToolBinding&) {
             // The port's text holds an eleven-digit number, which must come out replaced by the
             // mask while the words around it stay.
             e.ports.hearing_tools = [] {
                 return std::expected<host_tools::ToolSet, std::string>(
                     std::unexpected(std::string("联系人 13800138000 的庭审读取失败")));
             };
         },
         "加载庭审助手工具失败：联系人 [个人信息已隐藏] 的庭审读取失败",
         "绑定庭审助手工具失败：联系人 [个人信息已隐藏] 的庭审读取失败"},
    };
    for (const auto& c : cases) {
        // All three start as a valid case turn, so a refusal is caused by the row's edit.
        ToolSurfaceTurn turn = case_turn();
        ToolSurfaceEnv e = env();
        RunToolBinding b = binding_for(turn);
        c.edit(turn, e, b);
        auto p = preview_run_tools(turn, e);
        if (c.preview_text.empty()) {
            EXPECT_TRUE(p.has_value()) << c.name << ": " << p.error();
        } else {
            ASSERT_FALSE(p.has_value()) << c.name;
            EXPECT_EQ(p.error(), c.preview_text) << c.name;
        }
        // Tried even where the preview has refused: the second pass must reach the refusal on its
        // own, without relying on the first.
        auto got = bind_run_tools(turn, e, std::move(b));
        ASSERT_FALSE(got.has_value()) << c.name;
        EXPECT_EQ(got.error(), c.bind_text) << c.name;
    }
}

TEST_F(ToolSurface, TheLastFiltersFollowTheTaskType) {
    using T = workbench_messages::WorkbenchTaskType;
    BoundRunTools cross = bind(case_turn(), env());
    // The filter has to take the tool out of the host's list and out of the definitions; if only
    // one changed, the run would be offered a tool it cannot call, or the reverse.
    apply_task_tool_filters(cross, T::CrossExamination, {});
    EXPECT_FALSE(has(names_of(cross.host->tools), "ask_user"));
    EXPECT_FALSE(has(definition_names(cross.definitions), "ask_user"));
    EXPECT_TRUE(has(names_of(cross.host->tools), "list_case_docs")) << "a successful list_case_docs stays possible";

    BoundRunTools free_qa = bind(case_turn(), env());
    // With another task type and nothing held, the filter must leave both lists equal in content
    // and order.
    apply_task_tool_filters(free_qa, T::FreeQa, {});
    EXPECT_TRUE(has(names_of(free_qa.host->tools), "ask_user"));
    EXPECT_EQ(definition_names(free_qa.definitions), names_of(free_qa.host->tools)) << "nothing removed, nothing lost";

    auto e = env();
    // Supplies six known names through the port, so the result can be compared in full.
    e.ports.skill_assistant_tools = [] {
        return std::expected<host_tools::ToolSet, std::string>(
            named_tools({"ask_user", "read_artifact", "save_artifact", "edit_artifact", "extract_diligence_section_table",
                         "save_diligence_section_draft"}));
    };
    ToolSurfaceTurn held_turn = skill_assistant_turn();
    // Sets only the run id; the session id stays empty and there is no scope or vision tool.
    auto held = bind_run_tools(held_turn, e, RunToolBinding{.run_id = kRunId});
    ASSERT_TRUE(held.has_value()) << held.error();
    // Four of the six names are held. `ask_user` and `read_artifact` remain in their old order,
    // and `ask_user` stays because this is not a cross-examination task.
    apply_task_tool_filters(*held, T::DiligenceLegalEvaluation,
                            {"save_artifact", "edit_artifact", "extract_diligence_section_table",
                             "save_diligence_section_draft"});
    EXPECT_EQ(names_of(held->host->tools), (std::vector<std::string>{"ask_user", "read_artifact"}));
    EXPECT_EQ(definition_names(held->definitions), (std::vector<std::string>{"ask_user", "read_artifact"}));
}

}  // namespace
}  // namespace qm::run_contract
