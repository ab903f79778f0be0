// AI matching of a round: the prefilter's choice of pairs, the start that
// freezes them, and the run that works the batch through the proposal tool.
#include <gtest/gtest.h>

#include "case/analysis_jobs/job_claim.h"
#include "case/analysis_jobs/job_claim_checkpoint.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "workspace/diligence_projects/diligence_projects.h"
#include "fs_test_support.h"
#include "case/materials/source_view_test_support.h"

namespace qm::diligence_projects {
namespace {

using O = std::optional<std::string>;

// Builds a material with just the fields the prefilter tests vary. The view id is derived from the
// card id, so distinct ids give distinct pairs, and the leftover fields, such as key_fields_json,
// keep their defaults until a test sets them.
IndexMatchCandidate material(std::string id, O type, std::string summary, std::string path = "") {
    IndexMatchCandidate m;
    m.card_id = id;
    m.source_view_id = "sv-" + id;
    m.summary = std::move(summary);
    m.material_type = std::move(type);
    m.relative_path = std::move(path);
    return m;
}

// Joins the tokens with a bar after each one, so that a lost, merged or reordered token shows up
// in one string comparison.
std::string tokens(std::string_view text) {
    std::string out;
    for (const auto& t : tokenize_match_text(text)) out += t + "|";
    return out;
}

// The expected strings are in byte order, not in order of appearance: 款条 is listed after 条件
// although it starts earlier in the text. ASCII words are lowercased, keep the underscore (_v2)
// and are dropped when one letter long, while a lone CJK character stays as its own token.
// Full-width punctuation ends a run, so 股权，转让 yields no 权转.
TEST(MatchPrefilter, TokensAreAsciiWordsAndCjkBigrams) {
    struct Case {
        const char* text;
        const char* tokens;
    } cases[] = {
        {"AB 付款条件", "ab|付款|条件|款条|"},
        {"A 付", "付|"},
        {"Q3财报_v2", "_v2|q3|财报|"},
        {"股权，转让。x", "股权|转让|"},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(tokens(c.text), c.tokens) << c.text;
}

TEST(MatchPrefilter, OwnGroupThenUnclassifiedThenSharedWordsOnlyWithoutOwnGroup) {
    // Renders each choice as item:material, then a tilde if it is a fallback, then the score. Thus
    // i:u3~3 is material u3 taken as a fallback with three shared words. The order of the string
    // is the order of the choice.
    auto pick = [](const std::vector<PrefilterItem>& items, const std::vector<IndexMatchCandidate>& materials,
                   std::size_t n) {
        std::string out;
        for (const auto& c : prefilter_checklist_matches(items, materials, n))
            out += c.round_item_id + ":" + c.index_id + (c.fallback ? "~" : "") + std::to_string(c.score) + " ";
        return out;
    };
    // The item's words include the bigrams 审计, 计报 and 报告. A summary of 审计报告 therefore scores 3, 报告
    // alone scores 1 and 银行流水 scores 0. A word found in both the title and the request counts
    // once.
    const PrefilterItem finance{"i", "财务", "审计报告", "近三年审计报告", ""};
    struct Case {
        const char* name;
        // A material without a type, with an empty one or with " other " counts as unclassified
        // and may be chosen with score 0. 其他 is treated as a type of its own, so material c of the
        // second row, which shares no word with the item, is left out.
        std::vector<IndexMatchCandidate> materials;
        // The limit covers own-group and fallback materials together. With 3, the third row keeps
        // g, then fills up with u3 (score 3) and u1 (score 1); u2 ties with u1 but comes later in
        // the input, so it is cut.
        std::size_t n;
        const char* chosen;
    } cases[] = {
        {"typed by score, then untyped; another group's type never",
         {material("a", "财务", "银行流水"), material("b", "财务", "审计报告"), material("c", "财务", "报告"),
          material("d", std::nullopt, "租赁"), material("e", "人事", "劳动合同")},
         8, "i:b3 i:c1 i:a0 i:d~0 "},
        {"no material of the group: unclassified, then others sharing a word",
         {material("a", "人事", "审计结论"), material("b", " other ", "x"), material("c", "其他", "无关")},
         8, "i:b~0 i:a~1 "},
        {"the group's one material and the best unclassified up to n",
         {material("g", "财务", "x"), material("u1", "", "审计"), material("u2", "", "报告"), material("u3", "", "审计报告"),
          material("t", "人事", "审计报告")},
         3, "i:g0 i:u3~3 i:u1~1 "},
        {"equal scores keep the input order", {material("z", "财务", "审计"), material("y", "财务", "审计")}, 8,
         "i:z1 i:y1 "},
        {"n 0 counts as 1", {material("a", "财务", "x"), material("b", "财务", "y")}, 0, "i:a0 "},
        {"no materials", {}, 8, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(pick({finance}, c.materials, c.n), c.chosen) << c.name;
    // The file name and the key fields count as the material's words.
    auto named = material("n", "人事", "x", "归档/审计报告.pdf");
    // The summary x is one letter and gives no word, so the whole score comes from elsewhere: the
    // path gives 3 for the material above, and here the JSON key 审计 and its value 报告 give one
    // each. Both are of another group and thus fallbacks.
    auto keyed = material("k", "人事", "x");
    keyed.key_fields_json = R"({"审计":"报告"})";
    EXPECT_EQ(pick({finance}, {named, keyed}, 8), "i:n~3 i:k~2 ");
}

// A chunk never mixes groups. The 65 units of 乙 split into 64 and 1, and the single unit of 甲 gets
// its own chunk although the second chunk still has room. 乙 comes first because its UTF-8 bytes
// are the smaller ones.
TEST(MatchPrefilter, UnitsAreChunkedPerGroupInKeyOrder) {
    std::vector<MatchWorkRow> rows;
    // Counting from 1000 keeps the ids equally long, so their text order is also their numeric
    // order and the second chunk must start with b1064.
    for (int i = 0; i < 65; ++i) rows.push_back({"b" + std::to_string(1000 + i), "乙"});
    rows.push_back({"a1", "甲"});
    std::vector<std::size_t> sizes;
    std::vector<std::string> firsts;
    for (const auto& chunk : chunk_units_by_group(rows, 64)) {
        sizes.push_back(chunk.size());
        firsts.push_back(chunk.front());
    }
    EXPECT_EQ(sizes, (std::vector<std::size_t>{64, 1, 1}));
    EXPECT_EQ(firsts, (std::vector<std::string>{"b1000", "b1064", "a1"}));
    // A chunk size of 0 acts as 1: two units of one group give two chunks, rather than an endless
    // loop or no chunks.
    EXPECT_EQ(chunk_units_by_group({{"x", "g"}, {"y", "g"}}, 0).size(), 2u);
}

// ------------------------------------------------------------------ start and run

analysis_jobs::FrozenPiCatalogModel tool_model() {
    // The provider and model ids must agree with those that ScriptedMatcher::check_runtime accepts
    // and claim() writes into the checkpoint. They also appear joined by a slash as the
    // model_version of a stored match.
    analysis_jobs::FrozenPiCatalogModel m;
    m.provider_id = "deepseek";
    m.model_id = "deepseek-chat";
    m.model_name = "DeepSeek Chat";
    m.model_api = "openai-completions";
    m.supports_tool_calls = true;
    m.supports_strict_tool_sampling = true;
    m.context_window_tokens = 64000;
    m.max_tokens = 8192;
    m.catalog_revision = "catalog-r1";
    return m;
}

// Stands in for the agent runtime: each run makes the calls its script
// asks for on the run's one tool.
struct ScriptedMatcher final : DiligenceMatchAgentPort {
    // Gets the task's eligible_matches and answers the argument objects of the calls to make, in
    // order. Left unset, it makes no calls; the launch then ends well and its units settle as
    // no_candidate.
    std::function<std::vector<core::Json>(const core::Json& eligible)> script;
    // A launch for this group key answers an error before it touches the tool, as when the model
    // service cannot be reached. That differs from a run whose tool calls are refused, which
    // launch() reports as true.
    std::optional<std::string> failing_group;
    // Number of eligible units per launch. It is recorded before the failing group is turned away,
    // so a failed launch is counted too.
    std::vector<std::size_t> launched;
    std::vector<std::size_t> followed;  // per launch: how many chunks' runs follow
    int runs_ended_count = 0;
    // When the port heard that runs come: how many runs had been launched
    // by then, one entry per call.
    std::vector<std::size_t> starting_at;
    // Error texts in the order the tool gave them, over all launches of this matcher. They are
    // what the agent would read, which can differ from the last_error kept in the ledger.
    std::vector<std::string> tool_errors;

    void runs_ended() override { ++runs_ended_count; }
    void runs_starting(const FrozenMatchRuntime&) override { starting_at.push_back(launched.size()); }

    // Accepts just the model frozen by tool_model(), so a run that passes on another model than
    // the one fixed at the start fails the test.
    std::expected<void, std::string> check_runtime(const FrozenMatchRuntime& frozen) override {
        if (frozen.provider_id != "deepseek" || frozen.model_id != "deepseek-chat") return std::unexpected("frozen_runtime_mismatch");
        return {};
    }
    std::expected<bool, std::string> launch(MatchGroupLaunch launch) override {
        const auto task = core::Json::parse(launch.task_json);
        launched.push_back(task["eligible_matches"].size());
        followed.push_back(launch.runs_following);
        if (failing_group && task["group_key"] == *failing_group) return std::unexpected("模型服务暂时不可用");
        host_tools::ToolCallContext context;
        context.case_id = launch.case_id;
        // One refused call marks the whole run as failed, but the calls after it are still made.
        // This lets a script mix good and bad proposals in one run.
        bool failed = false;
        for (const auto& args : script ? script(task["eligible_matches"]) : std::vector<core::Json>{}) {
            auto r = launch.tools.front()->call(args, context);
            if (!r) {
                failed = true;
                tool_errors.push_back(r.error().text());
            }
        }
        return failed;
    }
};

// A valid proposal for one eligible unit. Confidence is taken as JSON so that tests can send
// values out of range, and the reason is padded with blanks on purpose: the stored text is later
// expected without them.
core::Json proposal(const core::Json& unit, core::Json confidence = 0.8) {
    return {{"round_item_id", unit["round_item_id"]},
            {"source_view_id", unit["source_view_id"]},
            {"confidence", confidence},
            {"reason", "  摘要写明了审计意见  "}};
}

class ChecklistMatch : public materials::testing::SourceViewFixture {
protected:
    // Turns the base fixture's case into a diligence case and adds one sent round. Tests with a
    // table of cases call this again in their loop, which replaces case_id and round_id, so cards,
    // jobs and batches of an earlier row do not count for the next.
    void SetUp() override {
        SourceViewFixture::SetUp();
        exec("UPDATE case_files SET matter_kind = 'diligence', scenario = 'diligence', primary_classification = NULL "
             "WHERE id = '" + case_id + "'");
        round_id = core::new_uuid_v4();
        exec("INSERT INTO diligence_round (id, data_space_id, case_id, round_no, kind, state, created_at, updated_at) "
             "VALUES ('" + round_id + "', '" + space + "', '" + case_id + "', 1, 'initial', 'sent', '" + kT + "', '" +
             kT + "')");
    }

    // Adds the checklist item and its row in the round, and answers the id of the round's row,
    // since the match ledger refers to that one and not to the checklist item. The group text
    // serves as both name and key.
    std::string add_item(const std::string& group, const std::string& title) {
        const std::string item = core::new_uuid_v4(), row = core::new_uuid_v4();
        exec("INSERT INTO diligence_checklist_item (id, data_space_id, case_id, group_name, group_key, title, "
             "requirement, source, sort_order, created_at, updated_at) VALUES ('" + item + "', '" + space + "', '" +
             case_id + "', '" + group + "', '" + group + "', '" + title + "', '请提供" + title + "', 'custom', " +
             std::to_string(sort++) + ", '" + kT + "', '" + kT + "');"
             "INSERT INTO diligence_round_item (id, data_space_id, case_id, round_id, item_id, requested_text, "
             "created_at, updated_at) VALUES ('" + row + "', '" + space + "', '" + case_id + "', '" + round_id +
             "', '" + item + "', '" + title + "', '" + kT + "', '" + kT + "')");
        return row;
    }
    // A read material with its ok card; answers the card id.
    std::string add_card(const std::string& path, const std::string& type, const std::string& summary) {
        Material m = add_material(path, path);
        std::filesystem::create_directories(files.path() / "views");
        // The file on disk has a random name and holds the material's path as its content, so
        // materials with different paths also differ in content.
        const auto on_disk = files.path() / core::new_uuid_v4();
        EXPECT_TRUE(core::atomic_replace_file(on_disk, path));
        activate_read_direct_view(files.path() / "views", m, on_disk, "正文 " + path);
        // The view's id and revision are read back rather than assumed, because the card must
        // point at the very view that was just activated.
        const std::string view = text("SELECT id FROM source_views WHERE document_link_id = '" + m.link_id + "'");
        const std::string revision =
            text("SELECT revision FROM source_views WHERE document_link_id = '" + m.link_id + "'");
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO diligence_material_index (id, data_space_id, case_id, document_link_id, source_view_id, "
             "source_view_revision, summary, material_type, status, created_at, updated_at) VALUES ('" + id + "', '" +
             space + "', '" + case_id + "', '" + m.link_id + "', '" + view + "', " + revision + ", '" + summary +
             "', '" + type + "', 'ok', '" + kT + "', '" + kT + "')");
        return id;
    }
    // Records a finished index job for the case, which a start demands before it accepts a round.
    // The state partial is enough: the index need not have succeeded for the materials that did
    // get a card.
    void index_job_ended() {
        db::testing::exec_unguarded(
            database(), "analysis_jobs",
            "INSERT INTO analysis_jobs (id, data_space_id, agent_task_id, owner_kind, owner_id, material_root_id, "
            "scan_generation, goal, skill_set_snapshot_id, skill_revisions_json, state, created_at, updated_at, "
            "terminal_at) VALUES ('" + core::new_uuid_v4() + "', '" + space + "', 'task', 'case_file', '" + case_id +
                "', '" + root_id + "', 1, 'diligence_material_index_v1', 'skills', '[]', 'partial', '" + kT + "', '" +
                kT + "', '" + kT + "')");
    }
    // The case id is padded with blanks to show that the start accepts and trims it. Revision 1 is
    // what a freshly inserted round has; other values are for the refusal tests.
    std::expected<ChecklistMatchStart, DiligenceError> start(std::int64_t revision = 1) {
        return start_diligence_checklist_match(database(), space, principal, {" " + case_id + " ", round_id, revision},
                                               [] { return tool_model(); });
    }
    // The job of a start, claimed as the worker claims it, with its first checkpoint.
    analysis_jobs::AnalysisJob claim(const std::string& job_id) {
        auto conn = database().acquire();
        auto job = analysis_jobs::load_analysis_job(conn->get(), job_id, space);
        EXPECT_TRUE(job);
        auto claimed = analysis_jobs::claim_analysis_job(pool(), job_id, space, job->revision,
                                                         "worker:diligence-checklist-match:v1",
                                                         analysis_jobs::AnalysisPhase::observing);
        EXPECT_TRUE(claimed) << claimed.error().text();
        const std::string snapshot = text("SELECT capability_snapshot_id FROM analysis_jobs WHERE id = '" + job_id + "'");
        auto txn = db::begin_immediate_transaction(database());
        auto cp = analysis_jobs::write_analysis_checkpoint(txn->conn(), *claimed,
                                                           {snapshot, "deepseek", "deepseek-chat", std::nullopt,
                                                            std::nullopt});
        EXPECT_TRUE(cp) << cp.error().text();
        EXPECT_TRUE(txn->commit());
        return *claimed;
    }
    // A partial job taken up again, as a retry reopens it.
    analysis_jobs::AnalysisJob reopen(const std::string& job_id) {
        db::testing::exec_unguarded(database(), "analysis_jobs",
                                    "UPDATE analysis_jobs SET state = 'running', phase = 'observing', "
                                    "active_worker_id = 'worker:diligence-checklist-match:v1', terminal_at = NULL, "
                                    "publication_fence_state = 'open', "
                                    "revision = revision + 1 WHERE id = '" + job_id + "'");
        auto conn = database().acquire();
        auto job = analysis_jobs::load_analysis_job(conn->get(), job_id, space);
        EXPECT_TRUE(job);
        return *job;
    }
    // Lists one column or SQL expression over the batch's ledger, sorted by value and not by unit,
    // so the expected text does not depend on random ids. group_concat skips NULL: with
    // last_error, units without an error leave no gap, and a batch without errors gives an empty
    // text.
    std::string units(const std::string& batch, const std::string& what = "state") {
        return text("SELECT group_concat(v, ',') FROM (SELECT " + what +
                    " AS v FROM diligence_match_ledger WHERE batch_id = '" + batch + "' ORDER BY v)");
    }

    qm::testing::TempDir files;
    std::string round_id;
    int sort = 0;
};

TEST_F(ChecklistMatch, TheStartFreezesThePairsAndTalliesTheRound) {
    index_job_ended();
    const auto audited = add_item("finance_tax", "审计报告");
    add_item("employees", "劳动合同");
    add_item("compliance", "经营许可");
    add_card("财务/审计报告2024.pdf", "finance_tax", "2024年审计报告");
    add_card("财务/流水.pdf", "finance_tax", "银行流水");
    add_card("人事/合同.pdf", "ip", "员工劳动合同");
    auto started = start();
    ASSERT_TRUE(started) << diligence_error_code(started.error());
    const auto json = checklist_match_start_json(*started);
    EXPECT_EQ(json["roundRevision"], 1);
    // The count in the answer is checked against the stored rows, so the start cannot report pairs
    // it did not freeze.
    EXPECT_EQ(json["ledgerCount"], std::stoll(text("SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = '" +
                                                   started->batch_id + "'")));
    // 审计报告: the two of its group; 劳动合同 and 经营许可 have none of theirs: the
    // card of another type sharing 合同 goes to the first only.
    EXPECT_EQ(json["ledgerCount"], 3);
    // The three items fall into three different tallies, one each, and none is confirmed: a start
    // alone confirms nothing. The tallies count items, whereas ledgerCount counts pairs.
    EXPECT_EQ((std::vector<std::int64_t>{started->provided_confirmed, started->candidate, started->unmatched,
                                        started->uncertain}),
              (std::vector<std::int64_t>{0, 1, 1, 1}));
    EXPECT_EQ(json["notIndexedWarning"], "3 份材料尚未完成索引卡，候选可能不全");
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + started->job_id + "'"), "queued");
    EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + started->batch_id + "'"), "prepared");
    EXPECT_EQ(units(started->batch_id), "pending,pending,pending");
    // The hash of the summary is stored with the pair when it is frozen. The run compares it with
    // the summary snapshot before it launches a chunk.
    EXPECT_EQ(text("SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = '" + started->batch_id +
                   "' AND round_item_id = '" + audited + "' AND summary_sha256 = '" + core::sha256_hex("2024年审计报告") +
                   "'"),
              "1");
}

TEST_F(ChecklistMatch, RefusedStartsWriteNoBatchLedgerOrJob) {
    struct Case {
        const char* name;
        // Runs after SetUp and after one item was added, so each row states just what it adds to a
        // round that has an item but neither cards nor an ended index job.
        std::function<void()> arrange;
        std::int64_t revision;
        // Without a model the answer is state_conflict even for revision 0, which is otherwise
        // invalid input. This fixes the order: the model is resolved before the request is
        // checked.
        bool with_model;
        const char* answer;
    } cases[] = {
        {"no index job ever ended", [] {}, 1, true,
         "材料索引还没跑完，AI 匹配暂时开不了。请在进度条上等这一轮结束；若已经停住，点「继续处理」，或到「材料」里点"
         "「检查新材料」再跑一轮。"},
        {"every card a duplicate",
         [this] {
             index_job_ended();
             const auto card = add_card("a.pdf", "finance_tax", "审计");
             // Locked, so the duplicate reconcile keeps the lawyer's mark.
             exec("UPDATE diligence_material_index SET duplicate_of = 'x', user_locked = 1 WHERE id = '" + card + "'");
         },
         1, true,
         "这个项目还没有任何一份材料读出可用正文，没有东西可以拿来匹配。请在材料列表里对未读出的材料点「识别操作」"
         "重新识别，跑完再开始 AI 匹配。"},
        {"a stale round revision", [this] {
             index_job_ended();
             add_card("a.pdf", "finance_tax", "审计");
         },
         2, true, "diligence_checklist_match_stale_revision"},
        {"revision 0", [] {}, 0, true, "diligence_checklist_match_invalid_input"},
        {"revision 0 without a model", [] {}, 0, false, "diligence_checklist_match_state_conflict"},
    };
    for (const auto& c : cases) {
        SetUp();
        add_item("finance_tax", "审计报告");
        c.arrange();
        // Both lambdas are wrapped in ResolveMatchModel because they have different types and the
        // conditional needs a common one.
        auto started = start_diligence_checklist_match(
            database(), space, principal, {case_id, round_id, c.revision},
            c.with_model ? ResolveMatchModel([] { return tool_model(); }) : ResolveMatchModel([] {
                return std::expected<analysis_jobs::FrozenPiCatalogModel, std::string>(std::unexpected("no model"));
            }));
        ASSERT_FALSE(started) << c.name;
        EXPECT_EQ(checklist_match_error_text(started.error()), c.answer) << c.name;
        // The three counts are added up, so 0 means that none of the tables got a row. Jobs are
        // filtered by goal, since the index job that some rows arrange has the same owner.
        EXPECT_EQ(text("SELECT (SELECT COUNT(*) FROM diligence_match_batches WHERE case_id = '" + case_id +
                       "') + (SELECT COUNT(*) FROM diligence_match_ledger WHERE case_id = '" + case_id +
                       "') + (SELECT COUNT(*) FROM analysis_jobs WHERE owner_id = '" + case_id +
                       "' AND goal = 'diligence_checklist_match_v1')"),
                  "0")
            << c.name;
    }
}

TEST_F(ChecklistMatch, TheRunSettlesEveryUnitByWhatTheAgentProposed) {
    struct Case {
        const char* name;
        std::function<std::vector<core::Json>(const core::Json&)> script;
        // Outcome or reason code of the two units, sorted by text. An error that can be tied to a
        // unit fails that unit as invalid_proposal and lets the other settle as no_candidate; one
        // that cannot makes the still unsettled units fail as unscoped_invalid_proposal.
        const char* states;
        const char* end;
        std::vector<std::string> tool_errors;
        // What the ledger keeps. A unit's own error is stored in full, while an unscoped failure
        // is stored as a general text and its detail appears in tool_errors alone.
        const char* last_errors;
    } cases[] = {
        {"a proposal becomes a candidate, the rest no candidate",
         [](const core::Json& u) { return std::vector<core::Json>{proposal(u[0])}; }, "candidate,no_candidate",
         "succeeded", {}, ""},
        {"confidence 1.5 fails its unit", [](const core::Json& u) { return std::vector<core::Json>{proposal(u[0], 1.5)}; },
         "invalid_proposal,no_candidate", "partial", {"参数错误:confidence 必须在 0 到 1 之间"},
         "参数错误:confidence 必须在 0 到 1 之间"},
        {"a sixth key",
         [](const core::Json& u) {
             auto p = proposal(u[0]);
             // The pair itself is valid, so the refusal can be charged to its unit. The extra key
             // spoils the whole proposal; it is not dropped with the rest accepted, so an agent
             // cannot confirm a match this way.
             p["confirmed"] = true;
             return std::vector<core::Json>{p};
         },
         "invalid_proposal,no_candidate", "partial", {"参数错误:尽调候选包含未授权字段"},
         "参数错误:尽调候选包含未授权字段"},
        {"a pair outside the batch",
         [](const core::Json& u) {
             auto p = proposal(u[0]);
             // The item is in the batch but paired with a view that is not, so the error belongs
             // to no unit. Neither unit may then count as no_candidate, because the agent may have
             // meant one of them.
             p["source_view_id"] = core::new_uuid_v4();
             return std::vector<core::Json>{p};
         },
         "unscoped_invalid_proposal,unscoped_invalid_proposal", "partial", {"参数错误:候选不属于冻结 batch/ledger"},
         "diligence tool failure,diligence tool failure"},
        {"the same pair twice",
         [](const core::Json& u) { return std::vector<core::Json>{proposal(u[0]), proposal(u[0], 0.5)}; },
         "candidate,unscoped_invalid_proposal", "partial", {"内部错误:尽调匹配 ledger revision 已变化"},
         "diligence tool failure"},
    };
    for (const auto& c : cases) {
        SetUp();
        index_job_ended();
        add_item("finance_tax", "审计报告");
        add_card("a.pdf", "finance_tax", "审计报告");
        add_card("b.pdf", "finance_tax", "流水");
        auto started = start();
        ASSERT_TRUE(started) << c.name;
        const auto job = claim(started->job_id);
        ScriptedMatcher matcher;
        matcher.script = c.script;
        auto ended = run_diligence_checklist_match(database(), job, std::nullopt, matcher);
        ASSERT_TRUE(ended) << c.name << ": " << ended.error();
        EXPECT_EQ(analysis_jobs::to_text(*ended), c.end) << c.name;
        // A settled unit has an outcome and a failed one a reason code, so COALESCE shows
        // whichever applies.
        EXPECT_EQ(units(started->batch_id, "COALESCE(outcome, reason_code)"), c.states) << c.name;
        EXPECT_EQ(units(started->batch_id, "last_error"), c.last_errors) << c.name;
        EXPECT_EQ(matcher.tool_errors, c.tool_errors) << c.name;
        EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + started->batch_id + "'"), c.end)
            << c.name;
        EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + started->job_id + "'"), c.end) << c.name;
    }
    // The candidate as written: trimmed reason, the frozen model, unreviewed.
    EXPECT_EQ(text("SELECT disposition || '|' || reason || '|' || model_version || '|' || confidence FROM "
                   "diligence_item_material_match WHERE case_id = '" + case_id + "'"),
              "candidate|摘要写明了审计意见|deepseek/deepseek-chat|0.8");
}

TEST_F(ChecklistMatch, ChunksRunPerGroupAndAFailedChunkLeavesTheBatchPartial) {
    index_job_ended();
    // Every pair of an item with a card of its own group is frozen, even though these titles share
    // no word with the summary. 13 items and 5 cards give 65 pairs, one more than a chunk of 64
    // holds.
    for (int i = 0; i < 13; ++i) add_item("finance_tax", "条目" + std::to_string(i));
    add_item("employees", "劳动合同");
    for (int i = 0; i < 5; ++i) add_card("f" + std::to_string(i) + ".pdf", "finance_tax", "财务材料");
    add_card("h.pdf", "employees", "劳动合同");
    auto started = start();
    ASSERT_TRUE(started);
    // 13 × 5 of 财务 and the one of 人事.
    ASSERT_EQ(started->ledger_count, 66);
    ScriptedMatcher matcher;
    // This group sorts before finance_tax, so its chunk is the first to run. The two launches
    // after it show that a failed chunk does not stop the batch.
    matcher.failing_group = "employees";
    auto ended = run_diligence_checklist_match(database(), claim(started->job_id), std::nullopt, matcher);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, analysis_jobs::AnalysisJobState::partial);
    // Groups in byte order of their key.
    EXPECT_EQ(matcher.launched, (std::vector<std::size_t>{1, 64, 1}));
    // Each run knows how many runs follow it (their processes are started
    // ahead), and the port hears once that the runs ended.
    EXPECT_EQ(matcher.followed, (std::vector<std::size_t>{2, 1, 0}));
    EXPECT_EQ(matcher.runs_ended_count, 1);
    // The first run's process may load before the batch's work is read.
    EXPECT_EQ(matcher.starting_at, (std::vector<std::size_t>{0}));
    EXPECT_EQ(text("SELECT last_error FROM diligence_match_ledger WHERE batch_id = '" + started->batch_id +
                   "' AND state = 'retryable_failed'"),
              "模型服务暂时不可用");
    // The matcher has no script, so the 64 and 1 units of finance_tax end without a proposal,
    // which counts as settled. Just the employees unit remains to be retried.
    EXPECT_EQ(text("SELECT COUNT(*) FROM diligence_match_ledger WHERE batch_id = '" + started->batch_id +
                   "' AND outcome = 'no_candidate'"),
              "65");
    // The batch and its job end partial as stored, not only as answered.
    EXPECT_EQ(text("SELECT state FROM diligence_match_batches WHERE id = '" + started->batch_id + "'"), "partial");
    EXPECT_EQ(text("SELECT state FROM analysis_jobs WHERE id = '" + started->job_id + "'"), "partial");
}

TEST_F(ChecklistMatch, ASummaryEditedAfterTheStartFailsItsChunk) {
    index_job_ended();
    add_item("finance_tax", "审计报告");
    add_card("a.pdf", "finance_tax", "审计报告");
    auto started = start();
    ASSERT_TRUE(started);
    // Changes the snapshot but leaves the hash from the start, so the two no longer agree when the
    // run reads the chunk.
    db::testing::exec_unguarded(database(), "diligence_match_ledger",
                                "UPDATE diligence_match_ledger SET summary_snapshot = '改过的摘要' WHERE batch_id = '" +
                                    started->batch_id + "'");
    ScriptedMatcher matcher;
    auto ended = run_diligence_checklist_match(database(), claim(started->job_id), std::nullopt, matcher);
    ASSERT_TRUE(ended) << ended.error();
    EXPECT_EQ(*ended, analysis_jobs::AnalysisJobState::partial);
    // The hash is checked before the agent is launched, so altered text never reaches the model.
    // The port is still told that the runs ended, although none took place.
    EXPECT_TRUE(matcher.launched.empty());
    EXPECT_EQ(matcher.runs_ended_count, 1);
    EXPECT_EQ(units(started->batch_id, "last_error"), "内部错误:尽调匹配冻结摘要哈希不一致");
}

TEST_F(ChecklistMatch, ARetryRunsOnlyTheFailedUnitsAndADriftedSelectionChangesNothing) {
    index_job_ended();
    add_item("finance_tax", "审计报告");
    add_card("a.pdf", "finance_tax", "审计报告");
    add_card("b.pdf", "finance_tax", "流水");
    auto started = start();
    ASSERT_TRUE(started);
    ScriptedMatcher first;
    // Confidence 2 is out of range, so the first unit fails and the other settles as no_candidate.
    // The batch then holds one unit of each kind, as the two selections below need.
    first.script = [](const core::Json& u) { return std::vector<core::Json>{proposal(u[0], 2)}; };
    auto job = claim(started->job_id);
    auto ran = run_diligence_checklist_match(database(), job, std::nullopt, first);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, analysis_jobs::AnalysisJobState::partial);
    const std::string failed = text("SELECT id FROM diligence_match_ledger WHERE batch_id = '" + started->batch_id +
                                    "' AND state = 'retryable_failed'");
    const std::string settled = text("SELECT id FROM diligence_match_ledger WHERE batch_id = '" + started->batch_id +
                                     "' AND state = 'succeeded'");

    // A selection naming a settled unit drifts: nothing is reset.
    job = reopen(started->job_id);
    ScriptedMatcher drifted;
    // The selection must consist of failed units alone. One settled id makes the run refuse it
    // whole: the failed unit is not launched either, and the job ends partial again, which is why
    // it is reopened once more below.
    ran = run_diligence_checklist_match(database(), job, std::set<std::string>{failed, settled}, drifted);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, analysis_jobs::AnalysisJobState::partial);
    EXPECT_TRUE(drifted.launched.empty());
    // What the port started for the runs that did not come is ended.
    EXPECT_EQ(drifted.starting_at.size(), 1u);
    EXPECT_EQ(drifted.runs_ended_count, 1);
    EXPECT_EQ(units(started->batch_id, "state"), "retryable_failed,succeeded");

    job = reopen(started->job_id);
    ScriptedMatcher retried;
    retried.script = [](const core::Json& u) { return std::vector<core::Json>{proposal(u[0])}; };
    // With just the failed unit selected, one unit is launched and becomes a candidate. The other
    // keeps its no_candidate from the first run, and with nothing left to retry the job ends as
    // succeeded.
    ran = run_diligence_checklist_match(database(), job, std::set<std::string>{failed}, retried);
    ASSERT_TRUE(ran) << ran.error();
    ASSERT_EQ(*ran, analysis_jobs::AnalysisJobState::succeeded);
    EXPECT_EQ(retried.launched, (std::vector<std::size_t>{1}));
    EXPECT_EQ(units(started->batch_id, "COALESCE(outcome, reason_code)"), "candidate,no_candidate");
}

}  // namespace
}  // namespace qm::diligence_projects
