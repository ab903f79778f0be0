// The run identity of a turn, the receipts of legal-data results and the
// seal a succeeded turn writes once.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <sstream>

#include "tools/citation_preview/legal_data_run.h"
#include "models/agent_protocol/native.h"
#include "agent/agent_runtime/native_lines.h"
#include "foundation/base/diagnostic_log.h"
#include "law/citation_receipts/citation_receipts.h"
#include "fakes/fake_yuandian.h"
#include "foundation/core/hash.h"
#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/host_dispatch.h"
#include "casework/independent_pi/host_tools.h"
#include "casework/independent_pi/test_fixture.h"
#include "casework/independent_pi/turn.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::independent_pi {
namespace {

using core::Json;
using testing::kT;
namespace fs = std::filesystem;

// Feeds made-up or faked legal-data results into a RunCitationState, binds an answer, seals, and
// compares the returned plan and the file on disk. Registration and binding both have to come
// before the seal, since an unbound state gives none. Other tests use the fixture's database to
// look at the rows that identities and settlements leave behind, and the later ones drive host
// tool calls through a HostToolTurn whose dispatch or arm is a local lambda. The fixture supplies
// the shared database, data folders, data space and principal, so row counts are narrowed to a
// fresh session or run id where other rows could interfere.
class CitationsTest : public testing::IndependentPiFixture {};

// A regulation article as the legal-data service answers it, with the
// receipt the dispatcher writes beside it.
Json regulation(const std::string& id, const std::string& content, bool issued = true) {
    // `id` becomes the receipt's target, so "A1" is later looked up as "law:A1", and `content` is
    // the text a kept source holds as its body. Calling this twice with one id and two contents
    // gives two receipts for one target.
    Json result{{"data", {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", id}, {"content", content}}}};
    // The receipt is derived while the result is still bare, before its own field is added below.
    // It therefore describes the article's data alone.
    auto receipt = citation_receipts::build_detail_citation("get_regulation_detail", result);
    EXPECT_TRUE(receipt);
    // Set after the derivation, so every other field stays what the host would derive. That
    // separates a receipt that was not issued, which excludes its target, from a forged one, which
    // is ignored.
    receipt->issued = issued;
    result["_quillmark_cite_receipt"] = citation_receipts::write_detail_citation_json(*receipt);
    return result;
}

// Reads in binary mode so that the string holds the bytes on disk without newline translation;
// digests are compared against it. A file that cannot be opened gives an empty string, not an
// error.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// One state takes five results in turn, so each check depends on the calls before it. c1 is kept,
// c2 and c3 change nothing, and c4 and c5 each add an excluded target.
TEST_F(CitationsTest, AReceiptIsKeptOnlyWhenItIsWhatTheHostDerives) {
    RunCitationState state;
    register_cite_receipt(state, "get_regulation_detail", "c1", regulation("A1", "第一条 为了规范公司。").dump());
    ASSERT_EQ(state.sources.size(), 1u);
    EXPECT_EQ(state.sources[0].body, "第一条 为了规范公司。");
    EXPECT_EQ(state.sources[0].tool_call_id, "c1");

    // A receipt that differs from the result it came with is ignored.
    Json forged = regulation("A2", "第二条");
    // The label is altered after the receipt was built, while the article's data stays as it was.
    // Deriving the receipt again from that data gives the old label, and this mismatch is what
    // gets the result ignored.
    forged["_quillmark_cite_receipt"]["label"] = "别的法条";
    register_cite_receipt(state, "get_regulation_detail", "c2", forged.dump());
    register_cite_receipt(state, "get_regulation_detail", "c3", "not json");
    EXPECT_EQ(state.sources.size(), 1u);
    // An ignored result must leave no trace at all: it adds no source, and it does not exclude its
    // target either. Otherwise a malformed result could remove a source that a good result had
    // supplied.
    EXPECT_TRUE(state.excluded_targets.empty());

    // The same target with another text: two receipts, so it is excluded.
    register_cite_receipt(state, "get_regulation_detail", "c4", regulation("A1", "第一条 改过的文字。").dump());
    EXPECT_TRUE(state.excluded_targets.contains("law:A1"));
    // A receipt that was not issued excludes its target too.
    register_cite_receipt(state, "get_regulation_detail", "c5", regulation("B1", "第三条", false).dump());
    EXPECT_TRUE(state.excluded_targets.contains("law:B1"));
}

// Receipts written beside the legal-data service's own answers (the fake on
// 127.0.0.1): kept when they are what the host derives, a changed one
// ignored, a target answered with two texts left out of the seal.
TEST_F(CitationsTest, TheServicesAnswersAreReceiptedAndSealed) {
    qm::testing::FakeYuandian service;
    service.add_key("yd-key");
    using Article = qm::testing::FakeYuandian;
    // Answers are registered by path and request id, so setting "id:ft-1" again further down
    // replaces what the service says for that article from then on.
    service.set_detail("/rh_ft_detail", "id:ft-1",
                       Article::law_article("ft-1", "fg-1", "第五百七十七条", "当事人一方不履行合同义务的，应当承担违约责任。"));
    service.set_detail("/rh_ft_detail", "id:ft-2",
                       Article::law_article("ft-2", "fg-1", "第五百八十四条", "损失赔偿额应当相当于因违约所造成的损失。"));
    httplib::Client client(service.url());
    // One answer of the service with the receipt the road writes beside it.
    const auto answer = [&](const std::string& id) {
        auto res = client.Post("/rh_ft_detail", {{"x-api-key", "yd-key"}}, Json{{"id", id}}.dump(), "application/json");
        EXPECT_TRUE(res && res->status == 200);
        Json result = Json::parse(res ? res->body : "{}");
        // A new registry for each answer keeps receipt state from carrying over between calls. The
        // second, differing answer for ft-1 is thus receipted on its own, and the conflict is left
        // for RunCitationState to find.
        citation_receipts::CitationReceiptRegistry registry;
        // The receipt is written into `result` itself, which is why the returned JSON can be
        // passed on as the tool's result text without another step.
        citation_receipts::record_citation_detail_receipt(registry, "get_law_article", result);
        EXPECT_TRUE(result.contains("_quillmark_cite_receipt")) << result.dump();
        return result;
    };

    RunCitationState state;
    register_cite_receipt(state, "get_law_article", "c1", answer("ft-1").dump());
    ASSERT_EQ(state.sources.size(), 1u);
    EXPECT_EQ(state.sources[0].body, "当事人一方不履行合同义务的，应当承担违约责任。");
    // ft-2 is asked for twice. The altered copy goes in first as c2 and is ignored; the untouched
    // answer then goes in as c3 and is kept, which shows that the ignored attempt did not use up
    // the target.
    Json changed = answer("ft-2");
    changed["_quillmark_cite_receipt"]["label"] = "别的法条";
    register_cite_receipt(state, "get_law_article", "c2", changed.dump());
    EXPECT_EQ(state.sources.size(), 1u);
    register_cite_receipt(state, "get_law_article", "c3", answer("ft-2").dump());
    EXPECT_EQ(state.sources.size(), 2u);
    // The service now answers ft-1 with another text: two receipts of one
    // target, which the seal leaves out.
    service.set_detail("/rh_ft_detail", "id:ft-1",
                       Article::law_article("ft-1", "fg-1", "第五百七十七条", "当事人一方违约的，承担责任。"));
    register_cite_receipt(state, "get_law_article", "c4", answer("ft-1").dump());
    ASSERT_EQ(state.excluded_targets.size(), 1u);

    // The answer is bound by hand here, without a session file. The hash is 64 characters of
    // filler: seal_run_citations is handed no answer text it could be compared with, so the
    // binding has to be checked before this point.
    state.bound_entries = {{"e1", std::string(64, 'b')}};
    state.bound = true;
    // Both ids have to be UUIDs, because the seal's path is built from them and any other form is
    // refused.
    const std::string session = core::new_uuid_v4(), run = core::new_uuid_v4();
    auto sealed = seal_run_citations(state, paths, session, space, run);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(*sealed);
    // Of the four calls one remains. c1 and c4 gave different texts for ft-1 and exclude that
    // target, c2 was ignored, and c3 is the surviving receipt for ft-2.
    EXPECT_EQ((*sealed)->sources, (std::vector<std::pair<std::string, std::string>>{{"get_law_article", "c3"}}));
}

TEST_F(CitationsTest, SixtySourcesAreKeptAndAMegabyteTextStillCounts) {
    RunCitationState state;
    // Each 'x' is one byte, so this body is exactly kSealedSourceBytes long and the next one is a
    // single byte over. A comparison that refused the exact limit would lose "big", which the last
    // check of the test would show.
    register_cite_receipt(state, "get_regulation_detail", "big", regulation("BIG", std::string(1'048'576, 'x')).dump());
    register_cite_receipt(state, "get_regulation_detail", "bigger", regulation("BIGGER", std::string(1'048'577, 'x')).dump());
    for (int i = 0; i < 61; ++i)
        register_cite_receipt(state, "get_regulation_detail", "c" + std::to_string(i),
                              regulation("T" + std::to_string(i), "第" + std::to_string(i) + "条").dump());
    // The text at the byte limit and the 61 short ones already make 62 candidates, so the count
    // stops at kSealedSourceCap. Sources are kept in arrival order and the late ones are turned
    // away, so "big" is still at the front.
    EXPECT_EQ(state.sources.size(), 60u);
    EXPECT_EQ(state.sources.front().tool_call_id, "big");
}

TEST_F(CitationsTest, ASealIsWrittenOnceForABoundAnswer) {
    const std::string session = core::new_uuid_v4(), run = core::new_uuid_v4();
    RunCitationState state;
    register_cite_receipt(state, "get_regulation_detail", "c1", regulation("A1", "第一条").dump());
    // Not bound: nothing to seal, no file.
    auto unbound = seal_run_citations(state, paths, session, space, run);
    ASSERT_TRUE(unbound) << unbound.error();
    EXPECT_FALSE(*unbound);
    // The path is worked out from the ids alone, without a seal having been written. This lets the
    // test check that the file is absent now and read the same path after the seal.
    const fs::path file = independent_citation_seal_path(paths, session, run).value();
    EXPECT_FALSE(fs::exists(file));

    state.bound_entries = {{"e1", std::string(64, 'a')}};
    state.bound = true;
    // Uses the same session and run as the unbound attempt, so that attempt must not have left
    // anything behind that would count as an existing seal.
    auto sealed = seal_run_citations(state, paths, session, space, run);
    ASSERT_TRUE(sealed) << sealed.error();
    ASSERT_TRUE(*sealed);
    const std::string bytes = slurp(file);
    // The plan's digest covers the whole file byte for byte, including the checksum field inside
    // it. Any change to the file's whitespace or final newline changes this digest.
    EXPECT_EQ((*sealed)->file_digest, core::sha256_hex(bytes));
    EXPECT_EQ((*sealed)->sources, (std::vector<std::pair<std::string, std::string>>{{"get_regulation_detail", "c1"}}));
    const Json stored = Json::parse(bytes);
    // The inner checksum covers the manifest alone, as it could not cover itself. It is recomputed
    // here from the parsed file, so the manifest must be hashed in the same form that dump() gives
    // after a round trip; hashing an indented form, for instance, would break the match.
    EXPECT_EQ(stored["checksum"], core::sha256_hex(stored["manifest"].dump()));
    EXPECT_EQ(stored["manifest"]["messages"][0]["entry_id"], "e1");

    // A second seal of the run never replaces the first.
    register_cite_receipt(state, "get_regulation_detail", "c2", regulation("A2", "第二条").dump());
    // The state is still bound and now holds a second source, so the content to be sealed differs
    // from what is on disk. The call reports an error instead of none, and the first file must
    // stay byte for byte the same.
    auto again = seal_run_citations(state, paths, session, space, run);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "无法可靠保存引用原文");
    EXPECT_EQ(slurp(file), bytes);
    // Looks at the whole folder, not just the seal: a refused write must also clear away its
    // temporary file, which would show up here by its different ending.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().extension(), ".json") << entry.path();

    // The session id is checked as well as the run id, since it names a folder in the path.
    EXPECT_EQ(seal_run_citations(state, paths, "not-a-uuid", space, run).error(), "引用身份无效");
    // Everything excluded: nothing to seal.
    RunCitationState excluded;
    register_cite_receipt(excluded, "get_regulation_detail", "c1", regulation("A1", "第一条").dump());
    // The target is excluded directly instead of through a conflicting receipt, so the one source
    // is still in the list and sealing itself has to filter it out.
    excluded.excluded_targets.insert("law:A1");
    excluded.bound_entries = {{"e1", std::string(64, 'a')}};
    excluded.bound = true;
    // A fresh run id is needed because the earlier run already has a seal, which would give an
    // error of its own. value() throws on an error, so the expectation is met by none and not by a
    // failure.
    EXPECT_FALSE(seal_run_citations(excluded, paths, session, space, core::new_uuid_v4()).value());
}

// A second writer that takes the seal's name between the write and the
// rename keeps its file: the seal never replaces it.
TEST_F(CitationsTest, ASealThatMeetsAnotherWritersFileLeavesItIntact) {
    const std::string session = core::new_uuid_v4(), run = core::new_uuid_v4();
    // Worked out up front because the hook below has to create a file under exactly the name the
    // seal is about to take.
    const fs::path file = independent_citation_seal_path(paths, session, run).value();
    RunCitationState state;
    register_cite_receipt(state, "get_regulation_detail", "c1", regulation("A1", "第一条").dump());
    state.bound_entries = {{"e1", std::string(64, 'a')}};
    state.bound = true;
    const std::string other = R"({"manifest":"另一个写入者"})";
    // The hook runs after any earlier check for an existing file could have passed, and before the
    // temporary file takes its final name. Giving the file its name must therefore itself refuse
    // an existing one; a plain replacing rename would overwrite the other writer's file.
    set_seal_written_hook_for_tests([&](const fs::path&) {
        // The unnamed stream is destroyed at the end of this statement, which closes the file. Its
        // content is thus in place before the seal goes on to claim the name.
        std::ofstream(file, std::ios::binary) << other;
    });
    auto sealed = seal_run_citations(state, paths, session, space, run);
    // The hook is set through a free function and so outlives this test's scope, while its lambda
    // refers to local variables. It is cleared before the first ASSERT, because a failing ASSERT
    // returns from the test at once.
    set_seal_written_hook_for_tests({});
    ASSERT_FALSE(sealed);
    EXPECT_EQ(sealed.error(), "无法可靠保存引用原文");
    EXPECT_EQ(slurp(file), other);
    // The folder may hold the other writer's file and nothing else: losing the race has to remove
    // the seal's own temporary file too.
    for (const auto& entry : fs::directory_iterator(file.parent_path()))
        EXPECT_EQ(entry.path().filename(), file.filename()) << "left behind: " << entry.path();
}

// A session file of answers, one line each.
void write_answers(const fs::path& file, const std::vector<std::pair<std::string, std::string>>& answers) {
    // Truncates, so each call gives the file's complete content and does not add to an earlier
    // one. Ids are written as they come, with no check for duplicates, which is how a case below
    // gets a file that cannot be read.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    for (const auto& [id, text] : answers) {
        agent_protocol::SessionMessage message;
        message.role = "assistant";
        message.text = text;
        out << agent_protocol::write_session_record({"message", id, kT, std::nullopt, message, std::nullopt}) << "\n";
    }
}

// What a turn's `done` binds is checked against the answers the session
// file held when the turn's identity was made: an older answer named again,
// or a file that could not be read then, gives no seal.
TEST_F(CitationsTest, OnlyAnswersNewToTheTurnAreSealed) {
    // All cases share this one path, so each has to set the file up again before making its
    // identity.
    const fs::path session_file = base / "session.jsonl";
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> at_start;  // none: no file
        std::string reported;  // the id `done` names; the file holds it by then
        bool sealed;
    };
    // The first and last cases differ in what the start file gives: no file means an empty
    // baseline that was taken, so e1 is new, while a duplicate id leaves the baseline untaken, so
    // even the new e2 cannot be bound. The two middle cases share the baseline {e1} and differ
    // only in the id reported.
    const std::vector<Case> cases = {
        {"the first turn of a session", {}, "e1", true},
        {"the second turn names its own answer", {{"e1", "第一轮"}}, "e2", true},
        {"the second turn names the first turn's answer", {{"e1", "第一轮"}}, "e1", false},
        // Two answers under one id: the file cannot be read at the start.
        {"an unreadable file at the start", {{"e1", "第一轮"}, {"e1", "又一遍"}}, "e2", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The previous case leaves its file behind. Without the removal, a case with no answers at
        // the start would find an old file and get a baseline from it.
        fs::remove(session_file);
        if (!c.at_start.empty()) write_answers(session_file, c.at_start);
        const std::string session = insert_session(base / "work"), run = core::new_uuid_v4();
        // The line handler further down receives the session's id and the database but no file
        // name, so the session's row has to carry the path.
        exec("UPDATE independent_pi_sessions SET session_file = " + q(session_file.string()) + " WHERE id = " + q(session));
        // The baseline is taken in this call, from the file as it stands now. Making the identity
        // after the file has received the turn's own answer would put that answer into the
        // baseline, and it could no longer be bound.
        auto identity = establish_turn_run_identity(&database(), &paths, space, session, run,
                                                    {"deepseek", "deepseek-chat", false, 0}, session_file.string());
        ASSERT_TRUE(identity) << identity.error();
        register_cite_receipt(*identity->citations, "get_regulation_detail", "c1", regulation("A1", "第一条").dump());

        // By `done` the file is readable and holds the reported answer.
        std::vector<std::pair<std::string, std::string>> at_done = {{"e1", "第一轮"}};
        if (c.reported != "e1") at_done.emplace_back(c.reported, "本轮回答");
        write_answers(session_file, at_done);
        // The text has to be the one stored under the reported id, since both the content and the
        // hash in `done` are made from it.
        const std::string answer = c.reported == "e1" ? "第一轮" : "本轮回答";
        agent_runtime::NativeHostToolContext context;
        context.session_id = session;
        context.data_space_id = space;
        context.request_id = "r";
        // The fixture owns the database, so the shared pointer gets a deleter that does nothing.
        // With the default deleter, dropping the last copy would delete an object that is still in
        // use.
        context.database = std::shared_ptr<db::V5Database>(&database(), [](db::V5Database*) {});
        agent_runtime::NativeLineState line_state;
        // Must be set before the line is handled. It is an empty set in the first case, {e1} in
        // the next two and no value in the last, and the handler has to tell the empty set from no
        // value.
        line_state.citation_baseline = citation_baseline_of(*identity->citations);
        // The hash listed for the reported id is the SHA-256 of the same text the file holds. Ids,
        // content and hashes agree in every case, so the refused ones are refused on the baseline
        // alone.
        const Json done{{"type", "done"},
                        {"protocol_version", 4},
                        {"request_id", "r"},
                        {"content", answer},
                        {"stop_reason", "stop"},
                        {"usage",
                         {{"input", 0}, {"output", 0}, {"cache_read", 0}, {"cache_write", 0}, {"reasoning", 0},
                          {"total_tokens", 0}}},
                        {"assistant_entry_ids", {c.reported}},
                        {"assistant_entry_hashes", {{c.reported, core::sha256_hex(answer)}}}};
        // Handling `done` succeeds in the refused cases too: an answer that cannot be proved does
        // not fail the turn. The refusal shows only in `bound_entries`.
        auto finished = agent_runtime::handle_native_line(context, line_state, "r", done.dump());
        ASSERT_TRUE(finished) << finished.error();
        // With an empty list the state stays unbound, so the seal call below returns none and not
        // an error. That is why one ASSERT_TRUE(sealed) fits every case.
        bind_answer_entries(*identity->citations, line_state.bound_entries);

        auto sealed = seal_run_citations(*identity->citations, paths, session, space, run);
        ASSERT_TRUE(sealed) << sealed.error();
        EXPECT_EQ(sealed->has_value(), c.sealed);
        EXPECT_EQ(fs::exists(independent_citation_seal_path(paths, session, run).value()), c.sealed);
    }
}

// Without the program's database or data folders a turn has no identity,
// and its legal-data tools hear why.
TEST_F(CitationsTest, ATurnWithoutTheProgramsStateHasNoIdentity) {
    const std::string session = insert_session(base / "work");
    // Each pass takes away one of the two: first the database is missing and the folders are
    // there, then the other way round. Either gap alone has to be enough for a refusal.
    for (const bool with_database : {false, true}) {
        auto skipped = establish_turn_run_identity(with_database ? &database() : nullptr,
                                                   with_database ? nullptr : &paths, space, session,
                                                   core::new_uuid_v4(), {"deepseek", "deepseek-chat", false, 0}, "");
        ASSERT_FALSE(skipped);
        EXPECT_EQ(skipped.error(), "本机数据库状态不可用");
    }
    bool logged = false;
    for (const auto& line : base::recent_log_lines())
        logged = logged || line.find("[independent-pi] yuandian_identity_skipped reason=state_unavailable") != std::string::npos;
    EXPECT_TRUE(logged);
    // The refusal comes before any run is recorded, even in the pass that did have a database, so
    // no run is left in the running state with nobody to end it.
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs WHERE session_id = " + q(session)), 0);
}

TEST_F(CitationsTest, TurnsOfOneSessionShareTheAgentSessionAndSnapshot) {
    const std::string session = insert_session(base / "work");
    // A context window of 0 stands for unknown and must be replaced when the snapshot is frozen;
    // the last check of this test looks for the replacement.
    const RunModelCapability model{"deepseek", "deepseek-chat", false, 0};
    auto first = establish_yuandian_run_identity(database(), space, session, core::new_uuid_v4(), model);
    ASSERT_TRUE(first) << first.error();
    auto second = establish_yuandian_run_identity(database(), space, session, core::new_uuid_v4(), model);
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ(first->capability_snapshot_id, second->capability_snapshot_id);
    EXPECT_TRUE(first->capability_snapshot_id.starts_with("independent-pi:"));
    // The id is the fixed prefix followed by 32 characters. Together with the equality above, this
    // shows that it depends on what the two turns share and not on the run id, which differs
    // between them.
    EXPECT_EQ(first->capability_snapshot_id.size(), std::string("independent-pi:").size() + 32);
    EXPECT_EQ(first->principal_id, principal);
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_sessions WHERE id = " + q(session)), 1);
    // Making the second identity reuses the session row but adds a run of its own, and it does not
    // end the first. Both stay running until each one is settled.
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs WHERE session_id = " + q(session) + " AND state = 'running'"), 2);
    EXPECT_EQ(number("SELECT COUNT(*) FROM capability_snapshots WHERE id = " + q(first->capability_snapshot_id)), 1);
    // A missing row becomes an empty string, so it fails this check as a number not found. The
    // expected 32768 is what the unknown window of 0 was frozen as.
    EXPECT_NE(text("SELECT model_capability_json FROM capability_snapshots WHERE id = " + q(first->capability_snapshot_id))
                  .value_or("")
                  .find("32768"),
              std::string::npos);
}

TEST_F(CitationsTest, AWorkbenchConversationsSessionIdIsAConflict) {
    const std::string session = insert_session(base / "work");
    // The row has the id of the independent session but also a conversation_id. An existing row
    // with the same id is normally reused, as the previous test shows; here it belongs to a
    // conversation, and sharing it would mix two histories.
    db::testing::exec_unguarded(database(), "",
                                "INSERT INTO agent_sessions (id, data_space_id, conversation_id, created_at, updated_at) "
                                "VALUES (" + q(session) + ", " + q(space) + ", 'conv-1', " + q(kT) + ", " + q(kT) + ")");
    auto refused = establish_yuandian_run_identity(database(), space, session, core::new_uuid_v4(),
                                                   {"deepseek", "deepseek-chat", false, 64000});
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), "无法为本轮建立运行身份（session_conflict）");
    // The conflict has to be found before the run is inserted, or be rolled back with it; either
    // way no run may remain under the conversation's session.
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs WHERE session_id = " + q(session)), 0);
}

// The one routine serves the three kinds of run; each kind writes its own
// envelope and a derived session id is checked before anything is read.
TEST_F(CitationsTest, EveryKindOfRunIsIdentifiedByTheOneRoutine) {
    using citation_preview::YuandianRunKind;
    const std::string source_run = core::new_uuid_v4();
    struct Row {
        YuandianRunKind kind;
        std::string session;
        std::optional<std::string> source;
        std::string envelope;  // empty: refused with `refusal`
        std::string refusal;
    };
    const std::string own = core::new_uuid_v4();
    // Envelopes are compared as exact text with their keys in alphabetical order, so renaming or
    // adding a field fails the test. A web recheck without a source run leaves the field out
    // instead of writing null, and a kb_curate run does not record the source it was given. The
    // refused ids are a bare prefix with nothing after it, and a prefix that belongs to the other
    // kind.
    const std::vector<Row> rows = {
        {YuandianRunKind::independent, own, std::nullopt,
         R"({"independent_session_id":")" + own + R"(","invocation":{"kind":"independent_pi"}})", ""},
        {YuandianRunKind::web_recheck, "web-recheck:s1", source_run,
         R"({"invocation":{"kind":"web_recheck"},"recheck_source_run_id":")" + source_run +
             R"(","recheck_source_session_id":"web-recheck:s1"})",
         ""},
        {YuandianRunKind::web_recheck, "web-recheck:s2", std::nullopt,
         R"({"invocation":{"kind":"web_recheck"},"recheck_source_session_id":"web-recheck:s2"})", ""},
        {YuandianRunKind::kb_curate, "kb-curate:k1", source_run,
         R"({"invocation":{"kind":"kb_curate"},"kb_curate_session_id":"kb-curate:k1"})", ""},
        {YuandianRunKind::web_recheck, "web-recheck:", std::nullopt, "",
         "无法为本轮建立运行身份（web recheck session id must be derived）"},
        {YuandianRunKind::web_recheck, "kb-curate:x", std::nullopt, "",
         "无法为本轮建立运行身份（web recheck session id must be derived）"},
        {YuandianRunKind::kb_curate, "kb-curate:", std::nullopt, "",
         "无法为本轮建立运行身份（kb curate session id must be derived）"},
    };
    for (const auto& row : rows) {
        const std::string run = core::new_uuid_v4();
        auto made = citation_preview::establish_yuandian_run_identity(database(), row.kind, space, row.session, run,
                                                                      row.source, citation_preview::legal_data_only_model());
        if (row.envelope.empty()) {
            ASSERT_FALSE(made) << row.session;
            EXPECT_EQ(made.error(), row.refusal);
            // Counting the session rows shows that a badly formed id leaves nothing behind, not
            // even the session that a valid id would have created.
            EXPECT_EQ(number("SELECT COUNT(*) FROM agent_sessions WHERE id = " + q(row.session)), 0) << row.session;
            continue;
        }
        ASSERT_TRUE(made) << row.session << ": " << made.error();
        EXPECT_EQ(made->principal_id, principal);
        // An independent session id is a plain UUID and gets a prefix for its workspace. The ids
        // of the other two kinds already carry their kind's prefix and are used as they are.
        EXPECT_EQ(made->workspace_id, row.kind == YuandianRunKind::independent ? "independent-pi:" + row.session
                                                                                : row.session);
        EXPECT_EQ(text("SELECT envelope_json FROM agent_runs WHERE id = " + q(run)).value_or(""), row.envelope);
        EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run)).value_or(""), "running");
    }
}

// An independent turn's caller sees the step; the failure itself is only logged.
TEST_F(CitationsTest, TwoPrincipalsRefuseTheIdentityWithTheirText) {
    // Adds a second local_user principal to the data space that already has the fixture's one.
    // With two candidates there is no single principal to record the run under, so the identity is
    // refused instead of picking one.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(core::new_uuid_v4()) + ", " + q(space) + ", 'local_user', 'inst-2', " + q(kT) + ")");
    const std::string session = insert_session(base / "work");
    auto refused = establish_yuandian_run_identity(database(), space, session, core::new_uuid_v4(),
                                                   {"deepseek", "deepseek-chat", false, 0});
    ASSERT_FALSE(refused);
    // The caller gets the name of the step that failed, "principal", within the fixed sentence,
    // and none of the underlying error text.
    EXPECT_EQ(refused.error(), "无法为本轮建立运行身份（principal）");
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_runs"), 0);
    EXPECT_EQ(number("SELECT COUNT(*) FROM agent_sessions WHERE id = " + q(session)), 0);
}

// A run is settled once: a later settlement, even to another state, leaves
// the run and its calls as the first one left them.
TEST_F(CitationsTest, ASecondSettlementChangesNothing) {
    const std::string run = core::new_uuid_v4();
    auto made = citation_preview::establish_yuandian_run_identity(
        database(), citation_preview::YuandianRunKind::kb_curate, space, "kb-curate:" + core::new_uuid_v4(), run,
        std::nullopt, citation_preview::legal_data_only_model());
    ASSERT_TRUE(made) << made.error();
    // Copied before the first settlement, so the second one is made from an identity as it looked
    // while the run was open. The run's row then has to be what stops the change.
    const auto copy = *made;
    citation_preview::settle_yuandian_run(database(), *made, "completed");
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run)).value_or(""), "completed");
    // The state alone would not reveal a second write that stored the same value again. Comparing
    // the time of the last update as well shows whether the row was touched.
    const auto updated = text("SELECT updated_at FROM agent_runs WHERE id = " + q(run));
    citation_preview::settle_yuandian_run(database(), copy, "failed");
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run)).value_or(""), "completed");
    EXPECT_EQ(text("SELECT updated_at FROM agent_runs WHERE id = " + q(run)), updated);
}

// A settlement that cannot write the run's end changes nothing and never
// fails towards its caller: it logs one line without the error, and the
// identity counts as settled. The end of an independent run hands the same
// failure back to its runner; without the obstacle the run can be ended.
TEST_F(CitationsTest, AFailedSettlementWritesNothingAndLogsOneLine) {
    // `other_run`, `no_sources` and `refusing_database` each spoil one part of the settlement.
    // With all three false, the failure comes from the final state or from the call's own row.
    // `error` is the text end_yuandian_run must return and settle_yuandian_run must keep out of
    // the log.
    struct Case {
        std::string name, final_state;
        bool other_run, no_sources, refusing_database;
        std::string error;
    } cases[] = {
        {"a failed run", "failed", false, false, false, "only completed runs can seal citations"},
        {"a cancelled run", "cancelled", false, false, false, "only completed runs can seal citations"},
        {"another run's plan", "completed", true, false, false, "citation seal run mismatch"},
        {"a plan without sources", "completed", false, true, false, "citation seal run mismatch"},
        {"a source without its call", "completed", false, false, false,
         "citation source has no matching successful gateway invocation"},
        {"a database refusing the run's end", "completed", false, false, true, "run end refused"},
    };
    const std::string kLine = "[kb_curate] code=yuandian_run_close_failed";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string run = core::new_uuid_v4();
        const std::string session = "kb-curate:" + core::new_uuid_v4();
        auto made = citation_preview::establish_yuandian_run_identity(
            database(), citation_preview::YuandianRunKind::kb_curate, space, session, run, std::nullopt,
            citation_preview::legal_data_only_model());
        ASSERT_TRUE(made) << made.error();
        // The call is stored as 'running', so it never counts as successful. This is what makes
        // the otherwise well-formed plan of "a source without its call" fail, although the plan
        // names call-1 and a row for it exists. The row also shows whether a failed settlement
        // altered the run's calls.
        exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, "
             "state, created_at, updated_at) VALUES (" + q(core::new_uuid_v4()) + ", " + q(run) + ", " + q(session) +
             ", 'call-1', 'call-1', 'builtin.yuandian', 'running', " + q(kT) + ", " + q(kT) + ")");
        std::optional<citation_preview::CitationSealPlan> plan;
        // The refusing case goes without a plan so that no citation check can fail first and the
        // run's update is really attempted. The other cases get a plan with a foreign run id or an
        // empty source list where their flags ask for it.
        if (!c.refusing_database) {
            plan = citation_preview::CitationSealPlan{c.other_run ? core::new_uuid_v4() : run, session, space,
                                                      std::string(64, 'a'), {}};
            if (!c.no_sources) plan->sources.emplace_back("get_law_article", "call-1");
        } else {
            // The WHEN clause limits the trigger to this case's run. RAISE(ABORT) makes the update
            // itself fail, standing in for any database error at that moment.
            exec("CREATE TRIGGER refuse_run_end BEFORE UPDATE OF state ON agent_runs WHEN OLD.id = " + q(run) +
                 " BEGIN SELECT RAISE(ABORT, 'run end refused'); END");
        }
        // The log is shared by all cases and would still hold their failure lines. A marker with
        // the fresh run id separates this case's lines from the older ones.
        const std::string marker = "[test] settlement " + run;
        base::append_diagnostic_log_line(marker);
        citation_preview::settle_yuandian_run(database(), *made, c.final_state, plan);
        // The identity counts as settled even though the first attempt failed, so this call must
        // neither try again nor log again; the single line counted below depends on it.
        citation_preview::settle_yuandian_run(database(), *made, c.final_state, plan);  // settled once
        std::size_t logged = 0;
        bool after = false, error_logged = false;
        for (const auto& line : base::recent_log_lines()) {
            if (line.ends_with(marker)) after = true;
            if (!after) continue;
            // Adds 1 for each line that ends with the expected text. Matching the end allows for
            // whatever the log puts in front, and also requires that nothing, such as the error,
            // follows the code.
            logged += line.ends_with(kLine);
            error_logged = error_logged || line.find(c.error) != std::string::npos;
        }
        EXPECT_TRUE(after);
        EXPECT_EQ(logged, 1u);
        EXPECT_FALSE(error_logged);
        // Run once after the settlement and again after end_yuandian_run fails. Seal row, run
        // state and call state are checked together because a failure halfway must undo all three:
        // a completed run without its seal, or closed calls under a running run, would be a
        // partial write.
        const auto nothing_written = [&] {
            EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run)).value_or(""), "running");
            EXPECT_EQ(number("SELECT COUNT(*) FROM independent_citation_seals WHERE run_id = " + q(run)), 0);
            EXPECT_EQ(number("SELECT COUNT(*) FROM connector_invocations WHERE run_id = " + q(run) +
                             " AND state = 'running'"),
                      1);
        };
        nothing_written();
        auto ended = citation_preview::end_yuandian_run(database(), run, c.final_state, plan);
        ASSERT_FALSE(ended);
        // Searches for the text instead of comparing it whole, since the returned error may have
        // more around it.
        EXPECT_NE(ended.error().find(c.error), std::string::npos) << ended.error();
        nothing_written();
        // The trigger would also refuse the proper end of the run below, so it has to go first.
        if (c.refusing_database) exec("DROP TRIGGER refuse_run_end");
        // Ends the run as failed and without a plan, which needs no citation checks. That it works
        // shows that the earlier failures left the run open and did not block it.
        ASSERT_TRUE(citation_preview::end_yuandian_run(database(), run, "failed", std::nullopt));
        EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(run)).value_or(""), "failed");
        // The call was still running when its run ended, so it is closed as 'unknown': nothing
        // recorded whether it succeeded or failed.
        EXPECT_EQ(number("SELECT COUNT(*) FROM connector_invocations WHERE run_id = " + q(run) +
                         " AND state = 'unknown'"),
                  1);
    }
}

TEST_F(CitationsTest, HostToolCallsAreAnsweredByTheArmOrRefused) {
    auto tools = std::make_shared<IndependentHostTools>();
    // These are the tools offered this turn, a smaller set than the whole catalog. web_search is
    // in the catalog but not here, which is what the unoffered case relies on.
    tools->names = {"yuandian_get_regulation_detail", "docx_read"};
    // Counts how often the dispatcher is really reached. Every refusal is checked against it,
    // since the right refusal text would not by itself show that the tool did not run.
    std::atomic<int> dispatched = 0;
    tools->dispatch = [&](const agent_runtime::NativeHostToolContext&, const agent_runtime::NativeHostToolCall& call,
                          const HostToolRunBinding&) {
        ++dispatched;
        if (call.tool == "docx_read") return agent_runtime::NativeHostToolAnswer{"读不了\n第二行", true};
        return agent_runtime::NativeHostToolAnswer{regulation("A1", "第一条").dump(), false};
    };
    HostToolTurn turn{tools, core::CancelToken(), core::CancelToken()};
    agent_runtime::NativeHostToolContext context;
    const auto ask = [&](const std::string& tool, bool allowed = true) {
        return answer_independent_host_tool(turn, context, {"call-1", "call-1", tool, Json::object(), allowed});
    };
    struct Case {
        std::string tool;
        bool allowed;
    };
    // Not in the catalog (exact name) or not allowed: refused by name alone.
    for (const Case& c : std::vector<Case>{{"x", true}, {"Web_search", true}, {"web_search ", true}, {"docx_read", false}}) {
        const auto answer = ask(c.tool, c.allowed);
        EXPECT_EQ(answer.content, "未知或不允许的 Host 工具「" + c.tool + "」");
        EXPECT_TRUE(answer.is_error);
    }
    // A catalog tool not offered this turn: the dispatcher's answer with the whole catalog.
    const auto unoffered = ask("web_search");
    EXPECT_EQ(unoffered.content, unknown_independent_tool_text("web_search"));
    EXPECT_TRUE(unoffered.content.starts_with("未知或不允许的 Host 工具「web_search」；可用：web_search / web_fetch / "));
    EXPECT_TRUE(unoffered.is_error);
    // Still zero after five refused calls, so both kinds of refusal are decided before the
    // dispatcher.
    EXPECT_EQ(dispatched, 0);

    const auto ok = ask("yuandian_get_regulation_detail");
    EXPECT_FALSE(ok.is_error);
    EXPECT_TRUE(ask("docx_read").is_error);
    EXPECT_EQ(dispatched, 2);

    // The token stays cancelled, so this turn cannot be used for further calls. docx_read would
    // have returned an error, yet the answer is not one: a stop is reported through `stopped`, so
    // that the model does not take it for a failure and try again.
    turn.stop.cancel();
    const auto stopped = ask("docx_read");
    EXPECT_EQ(stopped.content, "用户已停止：本次 docx_read 没有执行完（这不是失败）。不要自动重试，等用户下一步指示。");
    EXPECT_FALSE(stopped.is_error);
    EXPECT_TRUE(stopped.stopped);
    EXPECT_FALSE(stopped.output_paths);
    // A new turn is needed because the stopped one would keep answering with the user's stop.
    // Cancelling `closed` instead gives the wording for a run that has ended.
    HostToolTurn ended{tools, core::CancelToken(), core::CancelToken()};
    ended.closed.cancel();
    EXPECT_EQ(answer_independent_host_tool(ended, context, {"c", "c", "docx_read", Json::object(), true}).content,
              "本轮已结束：本次 docx_read 没有执行完（这不是失败）。不要自动重试。");
    // Unchanged since the two successful dispatches: a turn already stopped or closed does not
    // start the arm at all.
    EXPECT_EQ(dispatched, 2);
}

// A stop or the end of the run reaches the arm that is still working, so a
// model call or a browser can end with it; the answer is the stop's.
TEST_F(CitationsTest, AStoppedOrEndedTurnCancelsTheRunningArm) {
    for (const bool user_stop : {true, false}) {
        SCOPED_TRACE(user_stop ? "stop" : "run ended");
        auto arms = std::make_shared<IndependentToolArms>();
        // Held by shared pointers because the answer comes back while the arm is still working.
        // The arm may run on past the end of this loop pass, and its captured promises must still
        // exist then.
        auto started = std::make_shared<std::promise<void>>();
        auto seen = std::make_shared<std::promise<void>>();
        auto seen_future = seen->get_future();
        auto started_future = started->get_future();
        // The arm ends only after the stop has been answered, so the answer
        // never depends on which of the two threads gets there first.
        auto answered = std::make_shared<std::promise<void>>();
        // Made shared so that it can be copied into the arm's lambda; a plain future can only be
        // moved, which would make the lambda impossible to copy.
        auto answered_future = answered->get_future().share();
        ASSERT_TRUE(arms->add("list_case_docs", [started, seen, answered_future](const Json&, const IndependentToolContext& context) {
            std::promise<void> cancelled;
            auto done = cancelled.get_future();
            // Registered before `started` is set. The test cancels once it sees `started`, so the
            // callback is already in place by then.
            auto on_cancel = context.cancel.on_cancel([&] { cancelled.set_value(); });
            started->set_value();
            // The limit turns a cancellation that never arrives into a failed check instead of a
            // test that hangs.
            const bool stopped = done.wait_for(std::chrono::seconds(60)) == std::future_status::ready;
            if (stopped) seen->set_value();
            // Holds the arm back until the caller has its answer. The text "停了" returned below is
            // thus too late to be that answer.
            answered_future.wait_for(std::chrono::seconds(60));
            return IndependentToolOutcome{stopped ? "停了" : "没停", false};
        }));
        HostToolTurn turn{make_independent_host_tools(arms, nullptr), core::CancelToken(), core::CancelToken()};
        agent_runtime::NativeHostToolContext context;
        context.one_shot = true;
        // The call blocks until it is answered, so it runs on a thread of its own and leaves this
        // one free to cancel the turn.
        auto answer = std::async(std::launch::async, [&] {
            return answer_independent_host_tool(turn, context, {"call-1", "call-1", "list_case_docs", Json::object(), true});
        });
        // Cancelling before the arm has begun would be answered without running it, as the test
        // above shows, and `seen` would never be set.
        ASSERT_EQ(started_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
        (user_stop ? turn.stop : turn.closed).cancel();
        // The answer is collected before `answered` is set. If the call waited for its arm to
        // finish, both would sit here until the arm's 60-second wait ran out, and the answer would
        // not be a stop.
        const auto stopped = answer.get();
        answered->set_value();
        EXPECT_TRUE(stopped.stopped);
        EXPECT_FALSE(stopped.is_error);
        EXPECT_EQ(seen_future.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    }
}

// Rows carry the id the session file holds for the call: the runtime's own
// tool call when it wraps the host call, else the host call's id.
TEST_F(CitationsTest, FilesATurnsToolWroteAreRecordedUnderTheCallTheSessionFileHolds) {
    const std::string session = insert_session(base / "work");
    auto tools = std::make_shared<IndependentHostTools>();
    tools->names = {"docx_write"};
    int written = 0;
    // The dispatcher writes a file into the turn's folder but does not mention it in its answer.
    // The path in output_paths therefore has to come from looking at the folder, which the row
    // records as 'scan'.
    tools->dispatch = [&](const agent_runtime::NativeHostToolContext& turn, const agent_runtime::NativeHostToolCall&,
                          const HostToolRunBinding&) {
        std::ofstream(turn.cwd / ("成果" + std::to_string(++written) + ".docx")) << "x";
        return agent_runtime::NativeHostToolAnswer{"已保存", false};
    };
    HostToolTurn turn{tools, core::CancelToken(), core::CancelToken(), "req-1"};
    agent_runtime::NativeHostToolContext context;
    context.session_id = session;
    context.data_space_id = space;
    // Shares ownership with an empty pointer while pointing at the fixture's database, so it owns
    // nothing and no copy will ever delete the database.
    context.database = std::shared_ptr<db::V5Database>(std::shared_ptr<void>(), &database());
    struct Case {
        std::string host_id, display_id, folder, row;
    };
    // In the first case both ids are equal. In the second the host knows the call as call-2 and
    // the session file as native-2, and the row must carry native-2, or the file could not be
    // traced back to its call.
    for (const Case& c : std::vector<Case>{{"call-1", "call-1", "one", "call-1 scan 0"},
                                           {"call-2", "native-2", "two", "native-2 scan 0"}}) {
        SCOPED_TRACE(c.host_id);
        // Each call in a folder of its own, so that no earlier file is seen again.
        context.cwd = base / c.folder;
        fs::create_directories(context.cwd);
        const auto answer = answer_independent_host_tool(turn, context, {c.host_id, c.display_id, "docx_write", Json::object(), true});
        EXPECT_FALSE(answer.is_error);
        ASSERT_TRUE(answer.output_paths);
        ASSERT_EQ(answer.output_paths->size(), 1u);
        EXPECT_EQ(fs::path(answer.output_paths->front()).parent_path(), context.cwd);
        // Joins three columns into one string, so one comparison checks the recorded id, how the
        // file was found, and that `completed` is still 0 right after the call.
        EXPECT_EQ(text("SELECT tool_call_id || ' ' || provenance || ' ' || completed FROM independent_pi_artifact_history "
                       "WHERE session_id = " + q(session) + " AND path = " + q(answer.output_paths->front())),
                  c.row);
    }
}

TEST(HostToolResults, ALegalDataAnswerTellsWhereItCameFrom) {
    struct Case {
        std::string tool, result;
        std::optional<std::string> source;
    };
    // The hit ratio counts only as a string: "3/3" gives local_cache, "0/3" stays yuandian, a bare
    // "0" still gives local_cache, and the number 3 is passed over. A true unavailable or unknown
    // flag, or a demand for authorization, removes the source even when the ratio says 3/3, while
    // the string "true" does not count as a flag. Without a `source`, a yuandian tool falls back
    // to yuandian; an unknown source, or a result that is no JSON object, gives none.
    const std::vector<Case> cases = {
        {"yuandian_search_laws", R"({"source":"yuandian"})", "yuandian"},
        {"yuandian_search_laws", R"({"source":"yuandian","_quillmark_execution_summary":{"local_cache_hit_ratio":"3/3"}})",
         "local_cache"},
        {"yuandian_search_laws", R"({"source":"yuandian","_quillmark_execution_summary":{"local_cache_hit_ratio":"0/3"}})",
         "yuandian"},
        {"yuandian_search_laws", R"({"_quillmark_execution_summary":{"local_cache_hit_ratio":"0"}})", "local_cache"},
        {"yuandian_search_laws", R"({"_quillmark_execution_summary":{"local_cache_hit_ratio":3}})", "yuandian"},
        {"yuandian_search_laws", R"({"_quillmark_execution_summary":{}})", "yuandian"},
        {"yuandian_enterprise_search", R"({"source":"qcc"})", "qcc"},
        {"yuandian_search_laws", R"({"source":"yuandian","yuandian_unavailable":true,
          "_quillmark_execution_summary":{"local_cache_hit_ratio":"3/3"}})", std::nullopt},
        {"yuandian_search_laws", R"({"source":"yuandian","state_unknown":true})", std::nullopt},
        {"yuandian_search_laws", R"({"source":"yuandian","verify_unavailable":"true"})", "yuandian"},
        {"yuandian_search_laws", R"({"source":"yuandian","status":"authorization_required"})", std::nullopt},
        {"yuandian_search_laws", R"({"source":"other"})", std::nullopt},
        {"yuandian_search_laws", "[1]", std::nullopt},
        {"yuandian_search_laws", "不是 JSON", std::nullopt},
        {"web_search", R"({"source":"yuandian"})", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent_runtime::legal_data_source(c.tool, c.result), c.source) << c.tool << " " << c.result;
}

TEST(HostToolResults, OnlyAWebToolsFailureCarriesAKeyCode) {
    struct Case {
        std::string tool;
        bool is_error;
        std::string content;
        std::optional<std::string> code;
    };
    // The code sits one level down: the outer object holds a text block whose text is itself JSON.
    // Finding deepseek_key_invalid takes a second parse of that inner text.
    const std::string inner = Json{{"content", Json::array({Json{{"type", "text"}, {"text", R"({"code":"deepseek_key_invalid"})"}}})}}.dump();
    // Three conditions must hold together: a web tool, a failed call, and a code about the key.
    // "timeout" meets the first two and is still dropped, and plain text that is not JSON gives
    // none instead of an error.
    const std::vector<Case> cases = {
        {"web_search", true, R"({"code":"deepseek_key_missing"})", "deepseek_key_missing"},
        {"web_fetch", true, inner, "deepseek_key_invalid"},
        {"web_fetch", true, R"({"code":"timeout"})", std::nullopt},
        {"web_fetch", false, R"({"code":"deepseek_key_missing"})", std::nullopt},
        {"docx_read", true, R"({"code":"deepseek_key_missing"})", std::nullopt},
        {"web_search", true, "搜索失败", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(agent_runtime::deepseek_error_code(c.tool, c.is_error, c.content), c.code) << c.tool << " " << c.content;
}

TEST(HostToolResults, SuccessfulCallsCountTheirUse) {
    auto tools = std::make_shared<IndependentHostTools>();
    tools->names = {"xlsx_write", "ocr_extract", "docx_revise", "read_case_doc", "docx_read"};
    // Captured by reference, so setting it later turns the same dispatcher into a failing one
    // without building a new turn.
    bool fail = false;
    tools->dispatch = [&](const agent_runtime::NativeHostToolContext&, const agent_runtime::NativeHostToolCall&,
                          const HostToolRunBinding&) {
        return agent_runtime::NativeHostToolAnswer{"好", fail};
    };
    HostToolTurn turn{tools, core::CancelToken(), core::CancelToken()};
    agent_runtime::NativeHostToolContext context;
    struct Case {
        std::string tool;
        Json args;
        std::vector<std::string> keys;
    };
    // Expected keys are in alphabetical order, as the counts come back. Argument values are judged
    // strictly: a `save_to` of one space counts as no path, and `save_beside_original` counts as
    // the boolean true but not as the string "true". A formula or a `cell_label` nested inside the
    // arguments adds a key beside the tool's own. docx_read has no counter, so its list is empty.
    const std::vector<Case> cases = {
        {"xlsx_write", Json{{"sheets", Json::array({Json{{"cells", Json{{"formula", "=A1"}}}}})}},
         {"action:agent_xlsx_formula", "action:agent_xlsx_write"}},
        {"xlsx_write", Json::object(), {"action:agent_xlsx_write"}},
        {"ocr_extract", Json{{"save_to", " "}, {"save_beside_original", true}},
         {"action:agent_ocr_beside_original", "action:agent_ocr_extract"}},
        {"ocr_extract", Json{{"save_to", "a.txt"}, {"save_beside_original", "true"}},
         {"action:agent_ocr_extract", "action:agent_ocr_save_to"}},
        {"docx_revise", Json{{"edits", Json::array({Json{{"cell_label", "金额"}}})}, {"track_changes", false}},
         {"action:agent_docx_cell_fill", "action:agent_docx_revise", "action:agent_residue_check"}},
        {"read_case_doc", Json::object(), {"action:agent_case_read"}},
        {"docx_read", Json::object(), {}},
    };
    for (const auto& c : cases) {
        (void)telemetry::take_feature_counts();
        EXPECT_FALSE(answer_independent_host_tool(turn, context, {"c", "c", c.tool, c.args, true}).is_error);
        std::vector<std::string> keys;
        // Taking the counts also clears them. The same call at the top of the loop discards what
        // earlier calls left, so the keys seen here belong to this case alone.
        for (const auto& [key, n] : telemetry::take_feature_counts()) keys.push_back(key);
        EXPECT_EQ(keys, c.keys) << c.tool << " " << c.args.dump();
    }
    // A failed call counts nothing.
    fail = true;
    (void)telemetry::take_feature_counts();
    // The same xlsx_write call counted one use when it succeeded. The sole difference now is the
    // error flag, so the empty result below shows that counting waits for the outcome.
    EXPECT_TRUE(answer_independent_host_tool(turn, context, {"c", "c", "xlsx_write", Json::object(), true}).is_error);
    EXPECT_TRUE(telemetry::take_feature_counts().empty());
}

}  // namespace
}  // namespace qm::independent_pi
