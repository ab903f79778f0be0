/*
 * Runs the ledger end to end against a real business database: the fixture writes turns as stored
 * events, and the tests assemble a ledger from them and read its rows, log, issues and marks. Each
 * test gets its own data space, workspace, conversation and session, and turn() appends one
 * finished turn to that session. The later tests go on to set and clear marks, adopt a whole law
 * and check a draft the agent saved. They keep one collected ledger and pass it to the marking
 * calls, which return a new ledger with the marks applied. One test also changes a private copy of
 * the sample law library to see a mark lapse.
 */
#include "tools/legal_research/ledger_loader.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/database.h"
#include "law/law_db/connection.h"
#include "tools/legal_research/ledger_marking.h"
#include "tools/legal_research/ledger_recheck.h"
#include "tools/legal_research/research_draft.h"
#include "support/fs_test_support.h"

namespace qm::legal_research {
namespace {

namespace fs = std::filesystem;
using agent_store::DetailCitation;
using agent_store::ToolExecutionLawHit;
using agent_store::ToolExecutionPreview;

// One timestamp for every row, so nothing in these tests can be ordered by time.
constexpr const char* kT = "2026-01-01T00:00:00+00:00";
constexpr const char* kCivil = "中华人民共和国民法典";
// The sample library's text of 民法典 article 585.
constexpr const char* k585 =
    "当事人可以约定一方违约时应当根据违约情况向对方支付一定数额的违约金，也可以约定因违约产生的损失赔偿额的计算方法。\n"
    "约定的违约金低于造成的损失的，人民法院或者仲裁机构可以根据当事人的请求予以增加；约定的违约金过分高于造成的损失的，"
    "人民法院或者仲裁机构可以根据当事人的请求予以适当减少。\n"
    "当事人就迟延履行约定违约金的，违约方支付违约金后，还应当履行债务。";

// One tool call as the runtime stores it.
struct Call {
    std::string tool, outcome = "succeeded";
    bool success = true;
    agent_store::ToolExecutionArgs args;
    std::optional<ToolExecutionPreview> preview;
    std::optional<std::string> error;
    uint32_t credits = 0;
    int64_t started = 1000, finished = 1250;
};

// Builds the receipt the runtime would issue for one article. The digest is taken over the trimmed
// text; k585 has no white space at its ends, so the tests can compare against the plain SHA-256 of
// k585.
DetailCitation law_receipt(const std::string& law, uint32_t n, const std::string& effective, const std::string& text,
                           const std::string& source = "local") {
    DetailCitation c;
    c.kind = "law";
    c.target_id = citation_receipts::law_db_target_id(law, n, "", effective);
    c.label = "《" + law + "》第" + std::to_string(n) + "条";
    c.law_name = law;
    c.article = std::to_string(n);
    c.content_hash = core::sha256_hex(core::trim_unicode_whitespace(text));
    c.content_chars = core::count_scalars(text);
    c.law_source = source;
    c.issued = true;
    return c;
}

// By default the hit is reported as in force. Passing std::nullopt for validity gives a hit whose
// source said nothing about currency, which is a different case from a repealed article.
ToolExecutionLawHit hit(const std::string& law, const std::string& article, const std::string& excerpt,
                        std::optional<std::string> validity = "effective",
                        std::optional<std::string> effective = "2021-01-01") {
    ToolExecutionLawHit h;
    h.law = law;
    h.article = article;
    h.excerpt = excerpt;
    h.validity = std::move(validity);
    h.effective_date = std::move(effective);
    return h;
}

// A full fetch of one article. The hit and the receipt are built from the same law, number, date
// and text, so that they match each other. The label carries the Chinese numeral, as in 第五百八十五条,
// and n the number, 585.
Call get_article(const std::string& law, uint32_t n, const std::string& label, const std::string& text,
                 const std::string& effective = "2021-01-01") {
    Call c;
    c.tool = "law_db_get_article";
    c.args.law_name = law;
    c.args.article_number = std::to_string(n);
    ToolExecutionPreview p;
    p.laws = {hit(law, label, text, "effective", effective)};
    p.detail_citation = law_receipt(law, n, effective, text);
    // The version and cutoff date travel with the fetch, and the statute row is later expected to
    // show this data version.
    p.data_version = "2025-06";
    p.cutoff = "2025-06-30";
    p.law_source = "local";
    c.preview = p;
    return c;
}

// The database is shared and nothing here deletes rows. Tests stay apart because the ids made in
// SetUp are new for each of them.
class LedgerLoader : public ::testing::Test {
protected:
    void SetUp() override {
        // The rows are created from the outside in, since each later one refers to ids made before
        // it: data space, principal, workspace, conversation, session.
        space = core::new_uuid_v4();
        principal = core::new_uuid_v4();
        exec("INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(space) + ", 'personal', " + q(kT) +
             "); INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
             q(principal) + ", " + q(space) + ", 'local_user', 'i', " + q(kT) + ")");
        workspace = make_workspace("standalone");
        conversation = make_conversation(workspace);
        session = bind_session(conversation);
    }
    static db::V5Database& database() { return db::testing::shared_business_database(); }
    static void exec(const std::string& sql, const std::string& table = "") {
        db::testing::exec_unguarded(database(), table, sql, true);
    }
    // Makes an SQL string literal and doubles single quotes inside it, so a'b becomes 'a''b'. JSON
    // payloads and draft texts go through it too, and a quote in them would otherwise end the
    // literal early.
    static std::string q(const std::string& s) {
        std::string out = "'";
        for (char c : s) out += c == '\'' ? std::string("''") : std::string(1, c);
        return out + "'";
    }
    // A workspace of kind "case" needs a case file to point to, so that row is inserted first. For
    // other kinds case_id stays the bare word NULL, which must not be quoted.
    std::string make_workspace(const std::string& kind) {
        const std::string id = core::new_uuid_v4();
        std::string case_id = "NULL";
        if (kind == "case") {
            case_id = q(core::new_uuid_v4());
            exec("INSERT INTO case_files (id, data_space_id, title, matter_kind, scenario, primary_classification, "
                 "created_by_principal_id, created_at, updated_at) VALUES (" + case_id + ", " + q(space) +
                 ", '案件', 'litigation', 'litigation', 'civil_commercial', " + q(principal) + ", " + q(kT) + ", " +
                 q(kT) + ")");
        }
        exec("INSERT INTO workbench_workspaces (id, data_space_id, scope_kind, case_id, title, created_at, updated_at, "
             "workspace_purpose) VALUES (" + q(id) + ", " + q(space) + ", " + q(kind) + ", " + case_id + ", '工作台', " +
             q(kT) + ", " + q(kT) + ", 'user')");
        return id;
    }
    std::string make_conversation(const std::string& ws) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO workbench_conversations (id, data_space_id, workspace_id, title, created_at, updated_at, "
             "purpose) VALUES (" + q(id) + ", " + q(space) + ", " + q(ws) + ", '对话', " + q(kT) + ", " + q(kT) +
             ", 'user')");
        return id;
    }
    // Creates a session and attaches it to the conversation. The attach order is fixed at 1, so
    // this suits a conversation with a single session.
    std::string bind_session(const std::string& conv) {
        const std::string id = core::new_uuid_v4();
        exec("INSERT INTO agent_sessions (id, data_space_id, created_at, updated_at) VALUES (" + q(id) + ", " +
             q(space) + ", " + q(kT) + ", " + q(kT) + "); INSERT INTO workbench_conversation_sessions "
             "(conversation_id, session_id, attach_order, attached_at) VALUES (" + q(conv) + ", " + q(id) + ", 1, " +
             q(kT) + ")");
        return id;
    }

    // One completed, answered turn with its tool calls and the law titles
    // its answer cited.
    std::string turn(const std::vector<Call>& calls, const std::vector<std::string>& cited = {},
                     const std::string& question = "") {
        const std::string id = core::new_uuid_v4();
        // Counts up once per turn. As the timestamps are equal and the run ids random, the epoch
        // is the value that rises from turn to turn, and it also keeps the event ids apart: u1 and
        // m1, then u2 and m2.
        const std::string e = std::to_string(++epoch);
        exec("INSERT INTO agent_runs (id, data_space_id, principal_id, session_id, capability_snapshot_id, "
             "envelope_json, state, created_at, updated_at) VALUES (" + q(id) + ", " + q(space) + ", " + q(principal) +
             ", " + q(session) + ", 'cap', '{}', 'completed', " + q(kT) + ", " + q(kT) + ")", "agent_runs");
        exec("INSERT INTO agent_run_epochs (run_id, session_id, run_epoch, session_protocol_version, "
             "capability_snapshot_id, runtime_provenance_id, starting_session_revision, scope_revision, "
             "workspace_fingerprint, source_fingerprint, created_at) VALUES (" + q(id) + ", " + q(session) + ", " + e +
             ", 4, 'cap', 'prov', 0, 0, " + q(std::string(64, 'a')) + ", " + q(std::string(64, 'b')) + ", " + q(kT) +
             ")", "agent_run_epochs");
        // The question takes revision 1 and the answer revision 2. Without a question no user
        // message is stored, so the conversation may have none at all.
        if (!question.empty())
            exec("INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
                 "event_id, role, content, created_at) VALUES (" + q(session) + ", " + e + ", 1, 0, 'u" + e +
                 "', 'user', " + q(question) + ", " + q(kT) + ")", "agent_session_messages");
        exec("INSERT INTO agent_session_messages (session_id, run_epoch, revision, protocol_base_revision, "
             "event_id, role, content, created_at) VALUES (" + q(session) + ", " + e + ", 2, 1, 'm" + e +
             "', 'assistant', '答复', " + q(kT) + ")", "agent_session_messages");
        // Links the run to its answer through the event id of the assistant message just inserted.
        // The two must be spelled the same way, for example m1 for the first turn.
        exec("INSERT INTO agent_assistant_turns (run_id, session_id, run_epoch, assistant_message_event_id, "
             "created_at) VALUES (" + q(id) + ", " + q(session) + ", " + e + ", 'm" + e + "', " + q(kT) + ")",
             "agent_assistant_turns");
        int seq = 0;
        for (const Call& c : calls) {
            // The call is written through the runtime's own payload type and serialiser, so the
            // loader reads the same JSON shape as in real use.
            agent_store::payload::ToolExecution x;
            x.tool_name = c.tool;
            x.outcome = c.outcome;
            agent_store::ToolExecutionDisplay d;
            d.args = c.args;
            d.success = c.success;
            d.error_short = c.error;
            d.result_preview = c.preview;
            d.credits_used = c.credits;
            d.started_at_ms = c.started;
            d.finished_at_ms = c.finished;
            x.display = d;
            // Sequence and call id both start at 1, so the first call of a turn is call-1. Ids
            // repeat between turns, and the run id tells them apart.
            ++seq;
            exec("INSERT INTO agent_run_events (run_id, sequence, event_type, schema_version, persistence, session_id, "
                 "turn_id, tool_call_id, payload_json, occurred_at) VALUES (" + q(id) + ", " + std::to_string(seq) +
                 ", 'tool_execution', 1, 'durable', " + q(session) + ", 't', 'call-" + std::to_string(seq) + "', " +
                 q(agent_store::run_event_payload_to_json(x).dump()) + ", " + q(kT) + ")");
        }
        int ordinal = 0;
        for (const auto& t : cited)
            exec("INSERT INTO agent_assistant_turn_citations (run_id, ordinal, citation_kind, source_item_id, "
                 "source_title, quote, created_at) VALUES (" + q(id) + ", " + std::to_string(++ordinal) + ", 'law', " +
                 "NULL, " + q(t) + ", '', " + q(kT) + ")", "agent_assistant_turn_citations");
        return id;
    }

    // A failed assembly is recorded with its message, and an empty ledger comes back so that the
    // test can go on to its own checks.
    ResearchLedger ledger(const ResearchLedgerInputs& inputs = {}) {
        auto l = assemble_research_ledger(database().pool(), space, session, inputs);
        EXPECT_TRUE(l) << (l ? "" : l.error());
        return l ? *l : ResearchLedger{};
    }
    // Finds a row by article number alone and returns the first match, so a test must not use one
    // number in two laws. The pointer leads into the ledger passed in, which has to be kept in a
    // variable for as long as the row is used.
    static const StatuteRow* row(const ResearchLedger& l, const std::string& article) {
        for (const auto& r : l.statutes)
            if (r.identity.article == article) return &r;
        return nullptr;
    }
    static std::vector<std::string> kinds(const ResearchLedger& l) {
        std::vector<std::string> out;
        for (const auto& i : l.open_issues) out.push_back(i.kind);
        return out;
    }
    static bool has_kind(const ResearchLedger& l, const std::string& kind) {
        const auto k = kinds(l);
        return std::find(k.begin(), k.end(), kind) != k.end();
    }

    std::string space, principal, workspace, conversation, session;
    // Number of turns written so far; turn() raises it before use, so the first turn has epoch 1.
    int epoch = 0;
};

// A search, a full fetch, a batch, a failing tool and a knowledge-base read
// in two turns, and an answer citing an article nobody read.
TEST_F(LedgerLoader, ATwoTurnConversationBecomesRowsLogAndIssues) {
    Call search;
    search.tool = "law_db_search";
    search.args.query = "违约金";
    search.preview.emplace();
    search.preview->laws = {hit(kCivil, "第五百八十四条", "当事人一方不履行合同义务……"),
                            hit(kCivil, "第五百八十五条", "当事人可以约定……")};
    search.preview->match_level = "keyword";
    // This preview has the version warning set and names neither a data version nor a cutoff, in
    // contrast to get_article. The data_version_missing issue for turn 1 is expected from it.
    search.preview->version_warning = true;
    search.started = 100;
    search.finished = 400;

    Call failing;
    failing.tool = "search_cases_normal";
    failing.success = false;
    failing.outcome = "failed";
    // A reason made of blanks counts as no reason, so the issue must read 原因未记录 and not show an
    // empty gap.
    failing.error = "  ";
    failing.args.query = "违约金 调整";
    failing.credits = 5;

    Call kb;
    kb.tool = "read_kb_file";
    // The leading "./" has to disappear: the material is expected under wiki/topics/违约金.md.
    kb.args.relative_path = "./wiki/topics/违约金.md";

    Call batch;
    batch.tool = "law_db_get_articles";
    batch.args.law_name = "中华人民共和国劳动合同法";
    // Three articles are asked for and two come back. The missing one, 第九十条, must appear as a
    // not_found issue that counts 3 requested and 1 not obtained.
    batch.args.articles = std::vector<std::string>{"第十条", "第八十二条", "第九十条"};
    batch.preview.emplace();
    batch.preview->laws = {hit("中华人民共和国劳动合同法", "第十条", "建立劳动关系，应当订立书面劳动合同。", std::nullopt,
                               "2013-07-01"),
                           hit("中华人民共和国劳动合同法", "第八十二条", "用人单位自用工之日起……", std::nullopt,
                               "2013-07-01")};
    batch.preview->detail_citations = {
        law_receipt("中华人民共和国劳动合同法", 10, "2013-07-01", "建立劳动关系，应当订立书面劳动合同。"),
        law_receipt("中华人民共和国劳动合同法", 82, "2013-07-01", "用人单位自用工之日起……")};
    batch.preview->law_source = "local";

    const std::string first = turn({search, failing, kb}, {}, "违约金过高时能否请求调整？");
    // Of the two cited articles, 585 is fetched in this same turn and 509 was never looked up.
    // Only the second may give an unbacked_citation issue.
    const std::string second =
        turn({get_article(kCivil, 585, "第五百八十五条", k585), batch}, {"《民法典》第五百八十五条", "《民法典》第五百零九条"});

    const ResearchLedger l = ledger();
    // The runs must come back in the order they were written.
    ASSERT_EQ(l.scope.run_ids, (std::vector<std::string>{first, second}));
    EXPECT_EQ(l.framing.question.text, "违约金过高时能否请求调整？");

    const StatuteRow* a584 = row(l, "584");
    const StatuteRow* a585 = row(l, "585");
    const StatuteRow* a509 = row(l, "509");
    const StatuteRow* a10 = row(l, "10");
    ASSERT_TRUE(a584 && a585 && a509 && a10);
    EXPECT_EQ(a584->retrieval, RetrievalLevel::SearchHit);
    EXPECT_TRUE(a584->key.starts_with("hit:"));
    // Two keys of one row share their tail: the row key after the four characters of "hit:", and
    // the host's item key after a prefix of five.
    EXPECT_EQ(a584->host.item_key.substr(5), a584->key.substr(4));
    ASSERT_TRUE(a584->hit);
    EXPECT_EQ(a584->hit->query, "违约金");
    // The search hit fetched in full later is one row with both sources.
    EXPECT_EQ(a585->retrieval, RetrievalLevel::FullText);
    EXPECT_EQ(a585->sources.size(), 2u);
    EXPECT_EQ(a585->identity.law_name, kCivil);
    // The search hit and the full fetch must agree on the law key, since grouping by law depends
    // on it.
    EXPECT_EQ(a585->identity.law_key, a584->identity.law_key);
    EXPECT_EQ(a585->validity.status, ValidityStatus::Effective);
    EXPECT_EQ(a585->validity.data_version, "2025-06");
    EXPECT_EQ(a585->validity.as_of_via, LawVia::Local);
    EXPECT_EQ(a585->sources.back().via, LawVia::Local);
    EXPECT_EQ(a585->sources.back().target_key, a585->key);
    // The stored digest is that of the fetched text, not of the shorter excerpt the search showed
    // for the same article.
    EXPECT_EQ(a585->text.content_hash, core::sha256_hex(k585));
    // Cited, never read: a mention only.
    EXPECT_EQ(a509->retrieval, RetrievalLevel::MentionedOnly);
    // A citation alone still makes a row, at the lowest level, with the place it was mentioned
    // kept on it.
    EXPECT_EQ(a509->mentions.size(), 1u);
    // The batch gave full texts whose currency no source reported.
    EXPECT_EQ(a10->retrieval, RetrievalLevel::FullText);
    EXPECT_EQ(a10->validity.label, "时效未核");

    // Three calls in the first turn and two in the second, in one log numbered across turns, so
    // index 4 is the batch.
    ASSERT_EQ(l.retrieval_log.calls.size(), 5u);
    EXPECT_EQ(l.retrieval_log.calls[0].label, "检索本机法条库");
    EXPECT_EQ(l.retrieval_log.calls[0].elapsed_ms, 300u);
    EXPECT_EQ(l.retrieval_log.calls[1].outcome, "failed");
    EXPECT_EQ(l.retrieval_log.calls[4].label, "批量读取本机法条库条文");
    // The failed case search cost 5 credits, and failed calls are still counted in the totals.
    EXPECT_EQ(l.retrieval_log.totals.credits, 5u);
    // The search ran from 100 to 400, which is 300 ms. The other four keep the default 1000 to
    // 1250, 250 ms each, for 1300 ms in all.
    EXPECT_EQ(l.retrieval_log.totals.elapsed_ms, 300u + 4 * 250u);
    // The search, the single fetch and the batch make three law-library calls.
    EXPECT_EQ(l.retrieval_log.totals.law_db.calls, 3u);
    EXPECT_EQ(l.retrieval_log.totals.local_kb.calls, 1u);
    EXPECT_EQ(l.retrieval_log.totals.yuandian.calls, 1u);
    ASSERT_EQ(l.kb_materials.size(), 1u);
    EXPECT_EQ(l.kb_materials[0].relative_path, "wiki/topics/违约金.md");
    EXPECT_TRUE(l.kb_materials[0].read);

    for (const char* kind : {"tool_failed", "search_only", "non_current", "data_version_missing", "unbacked_citation",
                             "not_found"})
        EXPECT_TRUE(has_kind(l, kind)) << kind;
    // The wording is checked in full, because these sentences are what the lawyer reads. Turns,
    // counts and article numbers in them are filled in from the calls above.
    for (const auto& i : l.open_issues) {
        if (i.kind == "tool_failed") {
            EXPECT_EQ(i.label, "检索裁判案例（违约金 调整）没有成功：原因未记录。这次调用不算检索到了依据");
        }
        if (i.kind == "unbacked_citation") {
            EXPECT_EQ(i.label, "正文提到“《民法典》第五百零九条”，本对话没有取回该条原文");
        }
        if (i.kind == "data_version_missing") {
            EXPECT_EQ(i.label, "本机法条库没有标注数据版本或截止日（第 1 轮），引用前请核对库的版本");
            EXPECT_EQ(i.run_id, first);
        }
        if (i.kind == "not_found") {
            EXPECT_EQ(i.label, "本机法条库没有找到《中华人民共和国劳动合同法》第90条（请求的 3 条里有 1 条没取到）。"
                               "库内未找到不等于条文不存在，需用其它来源核对");
        }
        if (i.kind == "search_only") {
            EXPECT_EQ(i.label, "《中华人民共和国民法典》第584条：只有检索命中，没有取回原文");
        }
    }
    // The fetched article the answer cited is backed: no issue names it.
    for (const auto& i : l.open_issues) {
        EXPECT_EQ(i.label.find("第五百八十五条"), std::string::npos) << i.label;
    }
    EXPECT_EQ(write_research_ledger(l)["schema"], "quillmark.research_ledger/1");
}

TEST_F(LedgerLoader, AConversationWithoutToolCallsHasAnEmptyLedger) {
    // A finished and answered turn with no calls, so the run is in scope but gives the collector
    // nothing.
    turn({});
    const auto j = write_research_ledger(ledger());
    EXPECT_TRUE(j["statutes"].empty());
    // Each provider is listed with zeros even when it was not used, so a reader of the JSON need
    // not handle missing entries.
    EXPECT_EQ(j["retrievalLog"]["totals"]["byProvider"].dump(),
              R"({"law_db":{"calls":0,"items":0},"local_kb":{"calls":0,"items":0},"yuandian":{"calls":0,"items":0}})");
    // With no data no limit has been reached, so every flag must be false.
    for (const auto& [k, v] : j["limits"].items()) EXPECT_FALSE(v.get<bool>()) << k;
    EXPECT_TRUE(j["draft"].is_object());
    // The draft summary is present even here, with mode "none", and is not left out or null.
    EXPECT_EQ(j["draft"]["mode"], "none");
}

TEST_F(LedgerLoader, TheScopeRefusalsAreTheLawyersSentences) {
    // The session has real content, so the first refusal below is due to the wrong data space and
    // not to an empty conversation.
    turn({get_article(kCivil, 585, "第五百八十五条", k585)});
    EXPECT_EQ(assemble_research_ledger(database().pool(), core::new_uuid_v4(), session, {}).error(),
              "拒绝跨数据空间读取检索结果");
    EXPECT_EQ(assemble_research_ledger(database().pool(), space, core::new_uuid_v4(), {}).error(),
              "对话不存在，无法读取检索结果");
    // A valid session in the right data space, but in a workspace of kind "case". The kind of
    // workspace is then the one thing left to refuse.
    const std::string case_conversation = make_conversation(make_workspace("case"));
    const std::string case_session = bind_session(case_conversation);
    EXPECT_EQ(assemble_research_ledger(database().pool(), space, case_session, {}).error(),
              "检索结果只在写文书工作区可用");
}

// Marks over a real ledger: adopting needs the full text, the mark keeps the
// digest, clearing deletes, and a changed library text lets the mark lapse.
TEST_F(LedgerLoader, MarksFollowTheTextTheLawyerSaw) {
    // The test edits the library further down, so it works on a copy in a temporary directory and
    // leaves the sample database as it was.
    qm::testing::TempDir dir;
    const fs::path law_file = dir.path() / "law_data.db";
    fs::copy_file(QM_LAW_SAMPLE_DB, law_file);
    Call search;
    search.tool = "law_db_search";
    search.args.query = "违约";
    search.preview.emplace();
    search.preview->laws = {hit(kCivil, "第五百七十七条", "当事人一方不履行合同义务……")};
    turn({get_article(kCivil, 585, "第五百八十五条", k585), search});

    // Opens the file anew on each call. A connection kept from before would tie the re-check to an
    // earlier opening of a library that changes during the test.
    const auto open_copy = [&] {
        return law_source::LawSourceOpen{law_source::SourceReady{law_source::LawSource{std::move(*law_db::open_law_db(law_file.string()))}}};
    };
    ResearchLedgerInputs inputs;
    // The re-check compares the receipts with the library file, and the merge turns its answers
    // into the states the assembly reads. The lambda captures by reference, so law_file and
    // open_copy must outlive inputs.
    inputs.recheck = [&](const std::vector<LedgerReceipt>& receipts) {
        return merge_library_recheck(
            receipts, recheck_law_db_detail_citations(law_source::LocalChoice{law_file.string()}, receipts, open_copy));
    };
    auto& pool = database().pool();
    // This ledger is collected once and passed to the marking calls below, including the clearing
    // at the end, when the library has already changed.
    auto collected = collect_research_ledger(pool, space, session, inputs);
    ASSERT_TRUE(collected) << collected.error();
    const StatuteRow* full = row(*collected, "585");
    const StatuteRow* found = row(*collected, "577");
    ASSERT_TRUE(full && found);
    // The library still holds the text that was fetched, so the re-check has nothing to report
    // yet.
    EXPECT_FALSE(has_kind(*collected, "body_changed"));

    // Article 577 was only found by a search, so there is no full text the lawyer could have
    // relied on.
    EXPECT_EQ(set_research_mark(pool, *collected, found->key, "adopted", std::nullopt).error(),
              "还没有取回全文的依据不能采用，只能标待核或排除");
    // Mark names are matched exactly: "Adopted" with a capital letter is refused, although
    // "adopted" is valid.
    EXPECT_EQ(set_research_mark(pool, *collected, full->key, "Adopted", std::nullopt).error(),
              "标记只能是采用、排除、待核，或清除标记");
    // The note loses the blanks at its ends and keeps the one in the middle.
    auto adopted = set_research_mark(pool, *collected, full->key, "adopted", std::string("  与本案 相关 "));
    ASSERT_TRUE(adopted) << adopted.error();
    const StatuteRow* marked = row(*adopted, "585");
    EXPECT_EQ(marked->mark.state, MarkState::Adopted);
    EXPECT_EQ(marked->mark.note, "与本案 相关");
    EXPECT_FALSE(marked->mark.stale);
    ASSERT_TRUE(adopted->draft);
    EXPECT_EQ(adopted->draft->mode, DraftMarkMode::Adopted);
    EXPECT_EQ(adopted->draft->adopted_count, 1u);
    {
        // The inner block gives the connection back to the pool before the test assembles ledgers
        // again.
        auto conn = pool.acquire();
        auto marks = load_research_marks(conn->get(), space, conversation);
        ASSERT_TRUE(marks);
        ASSERT_EQ(marks->size(), 1u);
        // Marks are stored under the host's item key, not under the row's own key that
        // set_research_mark was called with.
        EXPECT_EQ(marks->begin()->first, marked->host.item_key);
        // The mark remembers the digest of the text the lawyer saw. Comparing it with a later text
        // is what makes a lapse visible.
        EXPECT_EQ(marks->begin()->second.content_hash, core::sha256_hex(k585));
    }

    // The library is rebuilt with a changed text of the adopted article.
    {
        // Writes to the file directly through SQLite. The added characters change the article's
        // digest, while its name, number and date, which make up the target id, stay the same.
        sqlite3* raw = nullptr;
        ASSERT_EQ(sqlite3_open(law_file.c_str(), &raw), SQLITE_OK);
        ASSERT_EQ(sqlite3_exec(raw,
                               "UPDATE law_articles SET content = content || '（修改）' WHERE law_name = "
                               "'中华人民共和国民法典' AND article_number = '第五百八十五条'",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        sqlite3_close(raw);
    }
    // A full new assembly through the same inputs, so the re-check now meets the changed text.
    const ResearchLedger changed = ledger(inputs);
    const StatuteRow* lapsed = row(changed, "585");
    ASSERT_TRUE(lapsed);
    // A lapsed mark is flagged, not deleted: the state stays Adopted and stale says that it no
    // longer covers the current text.
    EXPECT_TRUE(lapsed->mark.stale);
    EXPECT_EQ(lapsed->mark.state, MarkState::Adopted);
    ASSERT_TRUE(has_kind(changed, "body_changed"));
    for (const auto& i : changed.open_issues)
        if (i.kind == "body_changed") {
            EXPECT_EQ(i.label, "《中华人民共和国民法典》第585条：本机法条库现在的原文与当时取回的不一致（库已更新），"
                               "以当时取回的摘句为准并重新核对");
        }

    // Clearing removes the stored row, as the empty load below shows; it does not store a mark of
    // state "unmarked".
    auto cleared = set_research_mark(pool, *collected, full->key, "unmarked", std::nullopt);
    ASSERT_TRUE(cleared);
    EXPECT_EQ(row(*cleared, "585")->mark.state, MarkState::Unmarked);
    auto conn = pool.acquire();
    EXPECT_TRUE(load_research_marks(conn->get(), space, conversation)->empty());
}

TEST_F(LedgerLoader, GroupAdoptionCountsEveryArticleOfTheLawOnce) {
    Call search;
    search.tool = "law_db_search";
    search.args.query = "违约";
    search.preview.emplace();
    search.preview->laws = {hit(kCivil, "第五百七十七条", "……")};
    Call repealed = get_article(kCivil, 584, "第五百八十四条", "当事人一方不履行合同义务……");
    // The text is fetched in full, but the source says the article was repealed. This separates
    // the currency rule from the full-text rule.
    repealed.preview->laws[0].validity = "repealed";
    turn({get_article(kCivil, 585, "第五百八十五条", k585), search, repealed});
    auto& pool = database().pool();
    auto collected = collect_research_ledger(pool, space, session, {});
    ASSERT_TRUE(collected);
    const std::string law_key = row(*collected, "585")->identity.law_key;
    // One article for each outcome: 585 is adopted, 577 is skipped for lack of full text and 584
    // because it is not in force.
    auto result = adopt_research_law_group(pool, *collected, law_key);
    ASSERT_TRUE(result) << result.error();
    EXPECT_EQ(result->adopted, 1u);
    EXPECT_EQ(result->skipped_not_full_text, 1u);
    EXPECT_EQ(result->skipped_non_current, 1u);
    const auto j = write_adopt_law_group_result(*result);
    std::vector<std::string> keys;
    for (const auto& [k, v] : j.items()) keys.push_back(k);
    // The order of the keys is part of the output, with the ledger first.
    EXPECT_EQ(keys.front(), "ledger");
    // Repeating the call adopts nothing new and counts 585 as already adopted, so a second click
    // does no harm.
    auto again = adopt_research_law_group(pool, *collected, law_key);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->adopted, 0u);
    EXPECT_EQ(again->already_adopted, 1u);
    // A law key that is not in the ledger is an error, not a result with zero counts.
    EXPECT_EQ(adopt_research_law_group(pool, *collected, "不存在的法").error(),
              "这部法规不在本对话的检索结果里，请刷新检索结果后重试");
}

// The draft message in its three modes, and the check of a draft the agent
// saved in the conversation.
TEST_F(LedgerLoader, TheDraftMessageAndTheCheckOfAWrittenDraft) {
    Call search;
    search.tool = "law_db_search";
    search.args.query = "违约";
    search.preview.emplace();
    search.preview->laws = {hit(kCivil, "第五百七十七条", "……")};
    turn({search});
    // So far the conversation has one search hit and no full text, so there is nothing a draft
    // could rest on.
    EXPECT_EQ(compose_research_draft_message(ledger()).error(), "还没有取回全文的依据，不能形成答复稿");

    Call unknown = get_article("中华人民共和国劳动合同法", 10, "第十条", "建立劳动关系，应当订立书面劳动合同。", "2013-07-01");
    // Full text without any word on its currency. Such an article counts as pending in the draft
    // message, apart from the unconfirmed ones.
    unknown.preview->laws[0].validity.reset();
    turn({get_article(kCivil, 585, "第五百八十五条", k585), unknown});
    // The agent saves a draft citing an unadopted article, the unknown one in
    // the body and an article with a suffix.
    const std::string document = core::new_uuid_v4();
    // The body holds three kinds of citation: article 584, which no call returned; article 10 of
    // the labour contract law, whose currency is unknown; and 第585条之一, whose suffix the draft
    // check does not recognise.
    exec("INSERT INTO workbench_documents (id, data_space_id, workspace_id, title, current_body, created_at, "
         "updated_at) VALUES (" + q(document) + ", " + q(space) + ", " + q(workspace) + ", '违约金答复', " +
         q("# 答复\n依《中华人民共和国民法典》第五百八十四条处理。\n《中华人民共和国劳动合同法》第十条要求书面合同。\n"
           "另见《民法典》第585条之一。\n") + ", " + q(kT) + ", " + q(kT) + ")", "workbench_documents");
    Call save;
    save.tool = "save_artifact";
    save.preview.emplace();
    // The loader learns of a draft only through this id in a tool call's preview. The document row
    // alone would not be checked.
    save.preview->written_document_id = document;
    turn({save});

    auto collected = collect_research_ledger(database().pool(), space, session, {});
    ASSERT_TRUE(collected);
    const ResearchLedger& before = *collected;
    auto unconfirmed = compose_research_draft_message(ledger());
    ASSERT_TRUE(unconfirmed);
    // Nothing is marked yet. Article 585, in force and read in full, is the one unconfirmed basis,
    // and article 10 is the one pending.
    EXPECT_EQ(unconfirmed->unconfirmed, 1u);
    EXPECT_EQ(unconfirmed->pending, 1u);
    EXPECT_NE(unconfirmed->message.find("《中华人民共和国民法典》第585条"), std::string::npos);
    EXPECT_NE(unconfirmed->message.find("只搜到、未取回原文的不得引用。"), std::string::npos);

    // Adopting one article moves the ledger into adopted mode, where the draft is measured against
    // the adopted articles. Two kinds of finding are then expected, and the pending kind is not
    // among them.
    auto adopted = set_research_mark(database().pool(), before, row(before, "585")->key, "adopted", std::nullopt);
    ASSERT_TRUE(adopted) << adopted.error();
    std::vector<std::string> draft_kinds;
    for (const auto& i : adopted->open_issues)
        if (i.kind.starts_with("draft_")) draft_kinds.push_back(i.kind);
    EXPECT_EQ(draft_kinds, (std::vector<std::string>{"draft_cites_unadopted", "draft_cites_unrecognized"}));
    auto adopted_message = compose_research_draft_message(*adopted);
    ASSERT_TRUE(adopted_message);
    EXPECT_EQ(adopted_message->adopted, 1u);
    // The message must open by naming the adopted article as the only permitted basis; article 10,
    // which was not adopted, is not in that list.
    EXPECT_TRUE(adopted_message->message.starts_with(
        "按技能 legal-question-brief 出简报。只使用以下已采用依据：《中华人民共和国民法典》第585条。"));

    // Unconfirmed mode: the article of unknown currency in the body.
    auto cleared = set_research_mark(database().pool(), before, row(before, "585")->key, "unmarked", std::nullopt);
    ASSERT_TRUE(cleared);
    std::vector<std::string> labels;
    for (const auto& i : cleared->open_issues)
        if (i.kind.starts_with("draft_")) labels.push_back(i.kind + "|" + i.label);
    // One finding for each citation in the draft, in a fixed order. Article 585 itself is not
    // reported, since the draft cites only 第585条之一, which must not be read as article 585.
    ASSERT_EQ(labels.size(), 3u);
    EXPECT_EQ(labels[0],
              "draft_cites_unadopted|答复稿「违约金答复」引用了未经律师确认或不在本次清单的依据：《中华人民共和国民法典》"
              "第五百八十四条（不在检索结果里）。这只是提示，不影响保存；请对照检索结果确认，或回到检索结果里补标记");
    EXPECT_EQ(labels[1], "draft_cites_pending_in_body|答复稿「违约金答复」时效未核的条文写进了正文：《中华人民共和国劳动合同法》"
                         "第十条。请移到“需要注意 / 待核事项”，或先在检索结果里采用这一条；这只是提示，不影响保存");
    EXPECT_EQ(labels[2], "draft_cites_unrecognized|答复稿「违约金答复」里有软件无法识别的引用：《民法典》第585条之一。"
                         "带“之一”等后缀的条文软件认不出，请自行核对；这只是提示，不影响保存");
}

}  // namespace
}  // namespace qm::legal_research
