/*
 * Checks how a turn's vision is decided, from the target the turn points at to the tool and the
 * prompt notes the run receives. Tests build a VisionTurn, pass it through resolve_vision_target
 * and hand the result to prepare_run_vision, in that order, since the second step works on the
 * target the first one found. A fake port records the requests that reach the reading side, and a
 * fake credential store records which keys were read, so tests can assert both what was asked for
 * and what was left alone. Attachments, links and drafts are rows in the fixture's database.
 */
#include "assembly/run_contract/vision.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "agent/agent_tools/dispatcher.h"
#include "foundation/core/ids.h"
#include "case/materials/source_view_test_support.h"
#include "assembly/run_contract/run_contract_test_support.h"

namespace qm::run_contract {
namespace {

using live_session::TextOnly;
using testing::FakeCredentials;
using testing::NamedTool;
using testing::Stored;

const std::string kRunId = "6f1c2a3b-4d5e-4f60-8a7b-9c0d1e2f3a4b";

// Expected for a missing key and for keys that are all unusable alike; those two cases differ only
// in the error code the tool answers with.
constexpr std::string_view kNoRoute =
    "当前模型不支持读图，本机也没有可用的识图服务。配置并验证 DeepSeek API Key 后即可自动识图（无需单独配置视觉模型），"
    "或换一个支持读图的模型。";
// Expected when the model's image support is undetermined and no key is found: the turn is treated
// as text-only, but the advice differs from that for a model known to be text-only.
constexpr std::string_view kUndeclared =
    "当前自定义模型没有声明是否支持图片输入，为避免误传图片，本轮按仅文本模型处理；可在「设置 → AI → 图片输入能力」中明确声明，"
    "或配置 DeepSeek API Key 由它自动识图。";
// Kept apart from the missing-key text because a failed read of the key's state does not prove
// that the key is absent.
constexpr std::string_view kUnreadable =
    "本机识图服务的凭据状态这一轮读不出来（不代表没配好），因此没有启用识图；稍后重试即可。";

// The reading side: records what it was asked for, answers a fixed set.
class FakeVisionPort final : public VisionToolPort {
public:
    // Returned unchanged for whatever ids are asked, so a test must fill it before preparing a
    // turn whose target is case materials.
    VisionCandidateSet case_set;
    // One entry per listing request, holding the ids as passed; an empty list proves that the
    // case's materials were never asked for.
    std::vector<std::vector<std::string>> case_calls;
    // One entry per tool built by the port. Tools that only answer with a reason do not come from
    // here, so an empty list means no reading tool was requested.
    std::vector<VisionToolRequest> requests;

    std::expected<VisionCandidateSet, std::string> list_case_candidates(std::string_view, std::string_view,
                                                                        std::string_view,
                                                                        const std::vector<std::string>& ids) override {
        case_calls.push_back(ids);
        return case_set;
    }
    std::unique_ptr<host_tools::HostTool> inspect_visual_material_tool(const VisionToolRequest& request) override {
        requests.push_back(request);
        return std::make_unique<NamedTool>("inspect_visual_material", "读取页图");
    }
};

// The code and message a tool that cannot read answers with.
std::pair<std::string, std::string> reason_of(const host_tools::HostTool& tool) {
    host_tools::ToolSet set;
    // A ToolSet owns its tools, while the caller only lends a const reference. This wrapper is
    // what the set owns and destroys; it forwards each call to the borrowed tool, which must
    // outlive the dispatch.
    struct Borrowed final : host_tools::HostTool {
        const host_tools::HostTool& t;
        explicit Borrowed(const host_tools::HostTool& tool) : t(tool) {}
        std::string name() const override { return t.name(); }
        std::string description() const override { return t.description(); }
        core::Json input_schema() const override { return t.input_schema(); }
        host_tools::ToolResult<host_tools::ToolOutput> call(const core::Json& a,
                                                            const host_tools::ToolCallContext& c) const override {
            return t.call(a, c);
        }
    };
    set.push_back(std::make_unique<Borrowed>(tool));
    // Complete arguments with matching source and page prefixes, so that the answer comes from the
    // tool's own reason and not from a missing field.
    const core::Json args{{"source_ref", "attachment:x"}, {"page_ref", "page:attachment:x:1"}, {"question", "写了什么"}};
    auto out = agent_tools::dispatch_host_tool_call("call-1", "inspect_visual_material", args, set, {});
    // Both strings are empty if the call reports no error, so a tool that unexpectedly reads fails
    // the comparison with the expected code.
    return {out.error_code.value_or(""), out.error_message.value_or("")};
}

class Vision : public materials::testing::SourceViewFixture {
protected:
    std::string workspace = core::new_uuid_v4();
    FakeCredentials credentials;
    // Shared with every environment built by env(), so a test can set its answers beforehand and
    // inspect its records after preparation.
    std::shared_ptr<FakeVisionPort> port = std::make_shared<FakeVisionPort>();
    // Set to the fake store's own present moment; a null clock in the environment would mean the
    // system time, and expiry would then depend on the day the test runs.
    core::ManualClock clock{FakeCredentials::now()};

    // Returns a new value each time, so a test may swap the reader or drop the port in its copy
    // without affecting later calls.
    VisionEnv env() {
        VisionEnv e;
        e.database = std::make_shared<const db::V5Database>(database());
        e.read_credential = credentials.reader();
        e.port = port;
        e.clock = &clock;
        return e;
    }

    VisionTurn case_turn() {
        VisionTurn t;
        t.scope_kind = "case";
        t.data_space_id = space;
        t.workspace_id = workspace;
        t.case_id = case_id;
        return t;
    }
    VisionTurn standalone_turn() {
        VisionTurn t;
        t.scope_kind = "standalone";
        t.data_space_id = space;
        t.workspace_id = workspace;
        return t;
    }

    // Sets the vision surface to true; the turn without that surface builds its VisionRun
    // directly.
    static VisionRun run(TextOnly text_only, std::string run_id = kRunId) { return {true, text_only, std::move(run_id)}; }

    // For turns that must not be refused. A refusal is recorded as a failure and yields an empty
    // outcome, whose missing tool then stops the test at its next assertion on it. Tests that
    // expect a refusal call prepare_run_vision themselves.
    VisionOutcome prepare(const VisionTurn& turn, const VisionTarget& target, const VisionRun& r) {
        auto got = prepare_run_vision(turn, target, r, env());
        EXPECT_TRUE(got.has_value()) << (got ? "" : got.error());
        return got ? std::move(*got) : VisionOutcome{};
    }

    void add_standalone_workspace(const std::string& id) {
        db::testing::exec_unguarded(
            database(), "workbench_workspaces",
            "INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, title, created_at, updated_at) VALUES ('" +
                id + "', '" + space + "', 'standalone', '对话', '" + kT + "', '" + kT + "')");
    }
    // An attachment row; `minute` orders them by creation.
    std::string add_attachment(const std::string& filename, int minute, const std::string& extra_where = "",
                               std::optional<std::string> owner = std::nullopt) {
        const std::string id = core::new_uuid_v4();
        // Two-digit minutes keep the text order equal to the time order: minute 8 gives 00:08 and
        // sorts before minute 20. Values must stay within 0 to 59 to form a real time.
        const std::string at = fmt::format("2026-01-01T00:{:02}:00+00:00", minute);
        // Only the exact word "removed" has an effect, setting removed_at to the creation time;
        // other values leave it NULL. Without an owner the row belongs to the fixture's workspace.
        db::testing::exec_unguarded(
            database(), "workspace_attachments",
            "INSERT INTO workspace_attachments (id, data_space_id, workspace_id, filename, display_name, source_path, "
            "canonical_path, file_identity, source_sha256, byte_size, access_state, extraction_status, created_at, "
            "updated_at, removed_at) VALUES ('" + id + "', '" + space + "', '" + owner.value_or(workspace) + "', '" +
                filename + "', '" + filename + "', '/files/" + filename + "', '/files/" + filename +
                "', 'linux:file:" + id + "', '" + std::string(64, 'a') + "', 10, 'accessible', 'unsupported', '" + at +
                "', '" + at + "', " + (extra_where == "removed" ? "'" + at + "'" : std::string("NULL")) + ")");
        return id;
    }
};

TEST_F(Vision, TheRouteDecidesWhichKeysAreRead) {
    // A case workspace with its case and nothing pointed at: the agent may
    // read any material, through the route that is usable.
    struct Case {
        const char* name;
        TextOnly text_only;
        std::vector<std::pair<std::string, Stored>> stored;
        // The exact order of key lookups, so both an extra read and a search that stops too early
        // fail the case.
        std::vector<std::string> reads;
        // None together with an empty code means the native route, where the model takes the
        // images and no credential is passed on.
        std::optional<std::string> service_key;  // the credential the service route gets
        std::string code;                        // empty: a reading tool
        std::string_view notice;
    };
    // The search tries llm.deepseek before pi.deepseek. An expired or absent key moves it on,
    // while a valid one ends it. An unreadable state also ends it: that case expects one read
    // only, and the answer says the state is unknown instead of claiming that nothing is
    // configured.
    const std::vector<Case> cases = {
        {"a model that takes images never reads the DeepSeek key", TextOnly::No,
         {{"llm.deepseek", Stored::valid}, {"pi.deepseek", Stored::valid}}, {}, std::nullopt, "", ""},
        {"an expired key falls to the next id", TextOnly::Yes,
         {{"llm.deepseek", Stored::expired}, {"pi.deepseek", Stored::valid}}, {"llm.deepseek", "pi.deepseek"},
         "pi.deepseek", "", ""},
        {"the first usable key ends the search", TextOnly::Yes,
         {{"llm.deepseek", Stored::valid}, {"pi.deepseek", Stored::valid}}, {"llm.deepseek"}, "llm.deepseek", "", ""},
        {"only unusable keys", TextOnly::Yes, {{"llm.deepseek", Stored::expired}, {"pi.deepseek", Stored::no_secret}},
         {"llm.deepseek", "pi.deepseek"}, std::nullopt, "visual_connector_credential_invalid", kNoRoute},
        {"no key, a text-only model", TextOnly::Yes, {}, {"llm.deepseek", "pi.deepseek"}, std::nullopt,
         "visual_connector_not_configured", kNoRoute},
        {"no key, an undeclared model", TextOnly::Undetermined, {}, {"llm.deepseek", "pi.deepseek"}, std::nullopt,
         "visual_primary_model_capability_unknown", kUndeclared},
        {"the key's state cannot be read", TextOnly::Yes, {{"llm.deepseek", Stored::unreadable}}, {"llm.deepseek"},
         std::nullopt, "visual_connector_state_unknown", kUnreadable},
    };
    for (const auto& c : cases) {
        // A new store for each case starts with an empty read log, so the comparison of reads
        // below covers this case alone.
        FakeCredentials store;
        for (const auto& [id, s] : c.stored) store.put(id, s);
        // The port is shared by all cases; without clearing, the expected count of one request
        // would fail from the second reading case on.
        port->requests.clear();
        const VisionTurn turn = case_turn();
        const VisionTarget target = resolve_vision_target(turn, database());
        // In a case, pointing at nothing is not a problem to report, since the agent can look up
        // materials itself. A standalone turn in the same position does get a notice.
        EXPECT_EQ(target.kind, VisionTarget::Kind::none) << c.name;
        EXPECT_FALSE(target.notice) << c.name;

        VisionEnv e = env();
        e.read_credential = store.reader();
        auto prepared = prepare_run_vision(turn, target, run(c.text_only), e);
        ASSERT_TRUE(prepared.has_value()) << c.name << ": " << prepared.error();
        VisionOutcome out = std::move(*prepared);
        EXPECT_EQ(store.reads(), c.reads) << c.name;
        ASSERT_TRUE(out.tool) << c.name;
        EXPECT_EQ(out.tool->name(), "inspect_visual_material") << c.name;
        // Follows the model's declared ability alone: it stays false on the service route even
        // though pages can be read there.
        EXPECT_EQ(out.accepts_images, c.text_only == TextOnly::No) << c.name;
        if (c.code.empty()) {
            EXPECT_TRUE(out.route_available) << c.name;
            ASSERT_EQ(port->requests.size(), 1u) << c.name;
            const VisionToolRequest& r = port->requests[0];
            EXPECT_EQ(r.route, c.service_key ? VisionReadRoute::service : VisionReadRoute::native) << c.name;
            EXPECT_EQ(r.case_id, std::optional<std::string>(case_id)) << c.name;
            EXPECT_EQ(r.run_id, kRunId) << c.name;
            // Nothing was frozen, so the case id checked above is what lets the tool find pages on
            // demand.
            EXPECT_FALSE(r.candidates) << c.name;
            EXPECT_EQ(r.service_credential ? std::optional<std::string>(r.service_credential->provider_or_connector_id)
                                           : std::nullopt,
                      c.service_key)
                << c.name;
            ASSERT_TRUE(out.candidate_note) << c.name;
            EXPECT_TRUE(out.candidate_note->starts_with("\n本轮没有预先选定的识图材料。需要从图像核对事实")) << c.name;
            EXPECT_FALSE(out.notice_note) << c.name;
        } else {
            EXPECT_FALSE(out.route_available) << c.name;
            // The tool that answers with a reason is made without the port, so none of the failing
            // cases may leave a request behind.
            EXPECT_TRUE(port->requests.empty()) << c.name;
            EXPECT_EQ(reason_of(*out.tool).first, c.code) << c.name;
            EXPECT_FALSE(out.candidate_note) << c.name;
            ASSERT_TRUE(out.notice_note) << c.name;
            // Compares the whole note, including its closing instruction to finish the work from
            // the text materials and mention images only where a conclusion truly depends on them.
            EXPECT_EQ(*out.notice_note,
                      "\n[Host 视觉说明] 本轮无法识图：" + std::string(c.notice) +
                          "\n仍要基于已有的文字材料把用户要求做完；只有当某个结论确实必须看图才能得出时，才说明这一点并给出上面的可行做法。")
                << c.name;
        }
    }
}

TEST_F(Vision, WithoutTheReadingToolVisionIsNotOffered) {
    credentials.put("llm.deepseek", Stored::valid);
    auto e = env();
    // Clears the pointer in this copy only; the fixture's port stays in place and is used again
    // for the turn without a vision surface.
    e.port.reset();
    for (TextOnly t : {TextOnly::No, TextOnly::Yes}) {
        auto out = prepare_run_vision(standalone_turn(), resolve_vision_target(standalone_turn(), database()), run(t), e);
        ASSERT_TRUE(out.has_value());
        EXPECT_FALSE(out->tool);
        EXPECT_FALSE(out->route_available);
        EXPECT_FALSE(out->candidate_note);
        EXPECT_FALSE(out->notice_note) << "no note speaks of a vision the turn does not offer";
    }
    // A valid key is stored and one of the two runs is text-only, so an empty log shows that the
    // missing port is noticed before any credential lookup.
    EXPECT_TRUE(credentials.reads().empty());

    // Nor on a turn without the vision surface.
    auto off = prepare_run_vision(case_turn(), {}, VisionRun{false, TextOnly::Yes, kRunId}, env());
    // Here the port is present and the key is valid, so the false surface flag is the only thing
    // that withholds the tool.
    ASSERT_TRUE(off.has_value());
    EXPECT_FALSE(off->tool);
    EXPECT_TRUE(credentials.reads().empty());
}

TEST_F(Vision, SourceBindingIds) {
    using R = workbench_messages::QuotedReference;
    struct Case {
        const char* name;
        std::string scope;
        bool general_chat;
        std::vector<R> refs;
        std::optional<std::string> selected;
        // None means that the function returns no binding at all, which the cases keep distinct
        // from a binding with a list of ids.
        std::optional<std::vector<std::string>> ids;
        bool case_bound;
    };
    // Only references of kind source count, and repeats collapse in first-seen order: m1, m2, m1
    // with m2 selected gives m1, m2. The selected material joins only in a bound case, so m9 in
    // the standalone turn and m3 in the general chat are dropped. An unknown scope gives nothing
    // even with a source quoted.
    const std::vector<Case> cases = {
        {"standalone: free", "standalone", false, {{"a1", "图", "source"}, {"d1", "稿", "artifact"}}, "m9",
         std::vector<std::string>{"a1"}, false},
        {"case: bound, the selected material added once", "case", false,
         {{"m1", "甲", "source"}, {"m2", "乙", "source"}, {"m1", "甲", "source"}}, "m2",
         std::vector<std::string>{"m1", "m2"}, true},
        {"case with only a selected material", "case", false, {}, "m3", std::vector<std::string>{"m3"}, true},
        {"a general chat in a case workspace is free", "case", true, {{"a2", "图", "source"}}, "m3",
         std::vector<std::string>{"a2"}, false},
        {"no source at all", "case", false, {{"d1", "稿", "artifact"}}, std::nullopt, std::nullopt, false},
        {"another scope", "case-series", false, {{"a1", "图", "source"}}, std::nullopt, std::nullopt, false},
    };
    for (const auto& c : cases) {
        // The case id stays set in every row, including the standalone one, so the results show
        // that the scope and the general chat flag decide the binding, not the mere presence of a
        // case.
        VisionTurn t = case_turn();
        t.scope_kind = c.scope;
        t.general_chat = c.general_chat;
        t.references = c.refs;
        t.selected_material_id = c.selected;
        const auto got = source_binding_ids(t);
        ASSERT_EQ(got.has_value(), c.ids.has_value()) << c.name;
        // Both sides are known to be empty here, and the checks below would dereference them.
        if (!got) continue;
        EXPECT_EQ(got->ids, *c.ids) << c.name;
        EXPECT_EQ(got->case_bound, c.case_bound) << c.name;
    }
}

TEST_F(Vision, AGeneralChatOffersItsEightNewestPictures) {
    add_standalone_workspace(workspace);
    std::vector<std::string> pictures;
    // Nine pictures for a limit of eight, one minute apart. Index 8 is the newest and has the
    // upper-case ending, so a case-sensitive match on the extension would lose the first expected
    // id.
    for (int i = 0; i < 9; ++i) pictures.push_back(add_attachment(fmt::format("照片{}.{}", i, i == 8 ? "PNG" : "jpg"), i));
    // This and the removed picture are newer than all nine photos, so either would push its way to
    // the front of the list if the lookup let it through.
    add_attachment("动图.gif", 20);
    add_attachment("已移除.png", 21, "removed");

    VisionTurn turn = standalone_turn();
    turn.general_chat = true;
    const VisionTarget target = resolve_vision_target(turn, database());
    ASSERT_EQ(target.kind, VisionTarget::Kind::attachments);
    EXPECT_TRUE(target.auto_listed);
    // Reversed from index 8 down to index 1, which checks the newest-first order as well as the
    // choice.
    const std::vector<std::string> newest(pictures.rbegin(), pictures.rbegin() + 8);
    EXPECT_EQ(target.ids, newest) << "the upper-case PNG is the newest; the first picture is left out";

    VisionOutcome out = prepare(turn, target, run(TextOnly::No, "not-a-uuid"));
    EXPECT_TRUE(out.route_available) << "the native route over frozen pages is not bound to the run id";
    ASSERT_EQ(port->requests.size(), 1u);
    const auto& set = port->requests[0].candidates;
    ASSERT_TRUE(set);
    ASSERT_EQ(set->candidates.size(), 8u);
    EXPECT_EQ(set->candidates[0].source_ref, "attachment:" + pictures[8]);
    // A picture counts as a single page, and its page reference repeats the source reference as a
    // prefix; eight pictures therefore make the 8 pages named in the note.
    EXPECT_EQ(set->candidates[0].page_refs, (std::vector<std::string>{"page:attachment:" + pictures[8] + ":1"}));
    // A standalone turn has no case to read from, so the tool is confined to the frozen
    // candidates.
    EXPECT_FALSE(port->requests[0].case_id);
    ASSERT_TRUE(out.candidate_note);
    EXPECT_TRUE(out.candidate_note->starts_with("\n本轮可识图的材料（共 8 份 / 8 页）：照片8.PNG（source_ref=attachment:"));
    EXPECT_NE(out.candidate_note->find("这些是 Host 按「工作区里最近加入的图片」自动列出的候选。"), std::string::npos);
    EXPECT_NE(out.candidate_note->find("同一 source_ref 只能配自己前缀下的 page_ref；原生图片路径每页成功读取后本轮不可重复读取；不得凭空声称已经看图。"),
              std::string::npos);
    EXPECT_FALSE(out.notice_note);
}

TEST_F(Vision, AttachmentTargetsThatCannotBeRead) {
    add_standalone_workspace(workspace);
    const std::string other = core::new_uuid_v4();
    add_standalone_workspace(other);
    const std::string picture = add_attachment("收条.jpg", 1);
    struct Case {
        const char* name;
        // Run inside the loop, so each case's row is added only when its turn is built. The
        // lambdas capture the fixture and the other workspace's id by reference and must not
        // outlive this test.
        std::function<std::string()> seed;  // the attachment id the turn quotes
        std::string refusal;                // empty: the turn goes on
    };
    const std::vector<Case> cases = {
        {"another workspace's attachment", [&] { return add_attachment("他处.png", 2, "", other); },
         "引用的附件不属于当前工作区或已失效"},
        {"a removed attachment", [&] { return add_attachment("旧图.png", 3, "removed"); },
         "引用的附件不属于当前工作区或已失效"},
        {"an animated picture", [&] { return add_attachment("动图.gif", 4); }, "不是可识别的图片或 PDF"},
        {"a PDF whose pages cannot be counted", [&] { return add_attachment("扫描件.pdf", 5); }, ""},
    };
    for (const auto& c : cases) {
        VisionTurn turn = standalone_turn();
        // The first quote is always a readable picture. It shows that one unacceptable attachment
        // refuses the whole turn, whereas an uncountable PDF only drops out and leaves the picture
        // usable.
        turn.references = {{picture, "收条.jpg", "source"}, {c.seed(), "引用", "source"}};
        const VisionTarget target = resolve_vision_target(turn, database());
        // Resolving accepts even the attachments that are refused later; the check of ownership,
        // removal and file type shows up only in the preparation below.
        ASSERT_EQ(target.kind, VisionTarget::Kind::attachments) << c.name;
        auto got = prepare_run_vision(turn, target, run(TextOnly::No), env());
        if (!c.refusal.empty()) {
            ASSERT_FALSE(got.has_value()) << c.name;
            EXPECT_EQ(got.error(), c.refusal) << c.name;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error();
        ASSERT_TRUE(got->candidate_note) << c.name;
        // One source and one page: the picture alone is counted, and the PDF appears only in the
        // closing list of materials that could not be taken in.
        EXPECT_NE(got->candidate_note->find("（共 1 份 / 1 页）"), std::string::npos) << *got->candidate_note;
        EXPECT_TRUE(got->candidate_note->ends_with(
            "\n本轮无法纳入视觉的材料（不得假装看过，必要时如实告诉用户）：材料 扫描件.pdf。"))
            << *got->candidate_note;
    }
}

TEST_F(Vision, NothingPointedAtOutsideACase) {
    const VisionTurn turn = standalone_turn();
    const VisionTarget target = resolve_vision_target(turn, database());
    EXPECT_EQ(target.kind, VisionTarget::Kind::none);
    EXPECT_EQ(target.notice, std::optional<std::string>("请先选中或在对话中引用一份材料，再让我识别其中的图片。"));
    VisionOutcome out = prepare(turn, target, run(TextOnly::No));
    ASSERT_TRUE(out.tool);
    // The tool's own answer is shorter than the notice: the model gets a code and a plain reason,
    // while the advice on selecting a material goes into the prompt note.
    EXPECT_EQ(reason_of(*out.tool), (std::pair<std::string, std::string>{"visual_no_candidate", "当前工作台没有可识图的材料"}));
    ASSERT_TRUE(out.notice_note);
    EXPECT_NE(out.notice_note->find("本轮无法识图：请先选中或在对话中引用一份材料"), std::string::npos);

    // A case workspace whose case is missing cannot read its materials.
    VisionTurn no_case = case_turn();
    no_case.case_id.reset();
    // A selected material is enough to make the target case materials, although the turn has no
    // case id to look it up with.
    no_case.selected_material_id = "m1";
    const VisionTarget materials = resolve_vision_target(no_case, database());
    ASSERT_EQ(materials.kind, VisionTarget::Kind::case_materials);
    VisionOutcome missing = prepare(no_case, materials, run(TextOnly::No));
    EXPECT_EQ(reason_of(*missing.tool).first, "visual_source_unavailable");
    EXPECT_NE(missing.notice_note.value_or("").find("案件工作台缺少案件身份，本轮无法识图"), std::string::npos);
    // The missing case is caught before the listing, so the port never receives a request without
    // a case.
    EXPECT_TRUE(port->case_calls.empty());
}

TEST_F(Vision, AQuotedRecognitionDraftLeadsToItsMaterial) {
    qm::testing::TempDir files;
    const auto views = files.path() / "source-views";
    const std::string link = add_readable_view(views, files.path(), "证据/收条.jpg", "收条 今收到");
    // The draft is not tied to the document link directly. It names a source view, and the view
    // names the link, so the test needs the active view's id to connect the two.
    const std::string view = text("SELECT id FROM source_views WHERE document_link_id = '" + link + "' AND state = 'active'");
    const std::string draft = core::new_uuid_v4();
    db::testing::exec_unguarded(
        database(), "material_workspace_documents",
        "INSERT INTO material_workspace_documents (data_space_id, analysis_job_id, source_view_id, document_id, "
        "source_sha256, created_at, updated_at) VALUES ('" + space + "', 'job-1', '" + view + "', '" + draft + "', '" +
            std::string(64, 'b') + "', '" + kT + "', '" + kT + "')");

    VisionTurn turn = case_turn();
    // The first artifact is an unrelated draft with no material behind it. Resolution has to pass
    // over it and go on to the second quote instead of giving up.
    turn.references = {{core::new_uuid_v4(), "别的稿", "artifact"}, {draft, "收条识别稿", "artifact"}};
    const VisionTarget target = resolve_vision_target(turn, database());
    ASSERT_EQ(target.kind, VisionTarget::Kind::case_materials);
    EXPECT_EQ(target.ids, (std::vector<std::string>{link}));

    // The view id ties these references together: the page reference carries it as its prefix,
    // followed by the page number 1.
    port->case_set.candidates = {{"source:" + view, "收条.jpg", {"page:" + view + ":1"}}};
    port->case_set.not_taken_in = {"坏扫描.pdf"};
    // Only the second key id is stored, so the service route is reached after the first lookup
    // finds nothing.
    credentials.put("pi.deepseek", Stored::valid);
    VisionOutcome out = prepare(turn, target, run(TextOnly::Yes));
    ASSERT_EQ(port->case_calls.size(), 1u);
    // The port is asked for the material's link id, not for the id of the quoted draft, which
    // holds text and no images.
    EXPECT_EQ(port->case_calls[0], (std::vector<std::string>{link}));
    ASSERT_EQ(port->requests.size(), 1u);
    EXPECT_EQ(port->requests[0].route, VisionReadRoute::service);
    // The case id is passed along with the frozen pages, so other materials of the case stay
    // readable; the last paragraph of the note below tells the model how to reach them.
    EXPECT_EQ(port->requests[0].case_id, std::optional<std::string>(case_id));
    ASSERT_TRUE(out.candidate_note);
    EXPECT_EQ(*out.candidate_note,
              "\n本轮可识图的材料（共 1 份 / 1 页）：收条.jpg（source_ref=source:" + view + "；page_ref：page:" + view +
                  ":1）\n如需从图像获取事实，可调用 inspect_visual_material 逐页读取与当前问题相关的页。同一 source_ref "
                  "只能配自己前缀下的 page_ref；识图服务路径同页允许最多两个不同的具体问题，同一问题不得重复；不得凭空声称已经看图。"
                  "\n本轮无法纳入视觉的材料（不得假装看过，必要时如实告诉用户）：材料 坏扫描.pdf。"
                  "\n其他本案材料也可以识图：需要从图像核对事实（扫描件、照片、收条、证件、没有文字层的 PDF 等）时，先用 "
                  "list_case_docs 找到材料的 doc_id，再调用 inspect_visual_material：source_ref 填 doc_id，page_ref "
                  "填页码（从 1 开始）。每页只读需要的那几页，视觉会显著增加模型消耗；不得凭空声称已经看图。");

    // A run bound to the service needs its own id.
    auto bad = prepare_run_vision(turn, target, run(TextOnly::Yes, "run-1"), env());
    ASSERT_FALSE(bad.has_value());
    EXPECT_EQ(bad.error(), "视觉工具运行标识不是有效 UUID");

    // Unlinked, or quoted in another case: the draft leads nowhere.
    db::testing::exec_unguarded(database(), "document_links",
                                "UPDATE document_links SET unlinked_at = '" + std::string(kT) + "' WHERE id = '" + link + "'");
    // Resolved again from the same turn after the link was marked as unlinked, so the change in
    // the database alone makes the difference.
    const VisionTarget gone = resolve_vision_target(turn, database());
    // A quote that leads nowhere gives the same kind as pointing at nothing, but it carries a
    // notice, so the user learns why the draft could not be used.
    EXPECT_EQ(gone.kind, VisionTarget::Kind::none);
    EXPECT_EQ(gone.notice,
              std::optional<std::string>("你引用的是这份材料的识别稿（只有文字，没有图像），而且已经找不到它对应的材料了。请在「@ "
                                         "引用」的「材料」分组里直接选原材料，或在材料列表里选中它，再让我识别其中的图片。"));
}

}  // namespace
}  // namespace qm::run_contract
