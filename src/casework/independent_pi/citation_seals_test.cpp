// The seal of a run's cited sources: the run's end in one transaction, and
// the checks each preview and conversation read passes again.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "law/citation_receipts/citation_receipts.h"
#include "foundation/core/hash.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::independent_pi {
namespace {

using core::Json;
using testing::kT;
namespace fs = std::filesystem;

// Both the text in the session file and the hash bound to entry `e1` come from this constant, so
// an untouched session file matches its seal.
constexpr const char* kAnswer = "依据《公司法》第一条。";

// Reads bytes unchanged, because the result is hashed and compared with the digest in the seal
// row. A file that cannot be opened gives an empty string.
std::string slurp(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Replaces the whole file, so a case that writes one answer line also drops the session header
// line that stood before it.
void write_text(const fs::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

// The newline belongs to the record: cases append further lines straight after it, and without it
// two records would run together into one.
std::string assistant_line(const std::string& id, const std::string& text) {
    return Json{{"type", "message"}, {"id", id}, {"timestamp", kT},
                {"message", {{"role", "assistant"}, {"content", Json::array({{{"type", "text"}, {"text", text}}})}}}}
               .dump() +
           "\n";
}

// Builds a whole chain for a run (session file, run identity, audited call, sealed file, seal
// row), so that a test can damage one link and see which check answers.
class CitationSealsTest : public testing::IndependentPiFixture {
public:
    // `plan` is kept so that a test can end the run itself with an altered copy, and `principal`
    // so that later calls are authorised under the same identity as the first.
    struct Sealed {
        std::string session, run, principal;
        fs::path session_file, seal_file;
        std::optional<SealRecord> plan;
    };

    // A run of a session that called the legal-data tool once and answered
    // with one message citing it; sealed and finished unless told otherwise.
    Sealed sealed_run(bool finish = true) {
        Sealed s;
        s.session = insert_session(base / "work");
        s.run = core::new_uuid_v4();
        // The session id is part of the name because a test may build several sealed runs, and
        // damage to one session file must not reach another.
        s.session_file = base / ("session-" + s.session + ".jsonl");
        write_text(s.session_file, Json{{"type", "session"}, {"id", "h"}, {"cwd", (base / "work").string()}}.dump() +
                                       "\n" + assistant_line("e1", kAnswer));
        // The commands are given only a session id, so the row has to lead them to this file.
        exec("UPDATE independent_pi_sessions SET session_file = " + q(s.session_file.string()) + " WHERE id = " +
             q(s.session));
        // Has to come before the first `add_invocation`, which copies the principal id from `s`
        // into its audit event.
        auto identity = establish_yuandian_run_identity(database(), space, s.session, s.run,
                                                        {"deepseek", "deepseek-chat", false, 64000});
        EXPECT_TRUE(identity) << identity.error();
        s.principal = identity->principal_id;
        add_invocation(s, "c1");
        Json result{{"data",
                     {{"fgmc", "公司法"}, {"version", "2023年修订"}, {"ftnum", "1"}, {"id", "A1"}, {"content", "第一条 为了规范公司。"}}}};
        auto receipt = citation_receipts::build_detail_citation("get_regulation_detail", result);
        EXPECT_TRUE(receipt);
        // Set before the receipt is written into the result: `register_cite_receipt` puts the
        // target of an unissued receipt on the excluded list, and nothing would then be left to
        // seal.
        receipt->issued = true;
        result["_quillmark_cite_receipt"] = citation_receipts::write_detail_citation_json(*receipt);
        RunCitationState state;
        // The receipt is rebuilt from the same result and compared, so it must be made from
        // exactly this `data`. The call id `c1` is the one `add_invocation` recorded above.
        register_cite_receipt(state, "get_regulation_detail", "c1", result.dump());
        // Fills the binding directly instead of calling `bind_answer_entries`. Without `bound` and
        // at least one entry, `seal_run_citations` returns no plan.
        state.bound_entries = {{"e1", core::sha256_hex(kAnswer)}};
        state.bound = true;
        auto plan = seal_run_citations(state, paths, s.session, space, s.run);
        EXPECT_TRUE(plan && *plan);
        s.plan = *plan;
        s.seal_file = independent_citation_seal_path(paths, s.session, s.run).value();
        // With `finish` false the sealed file is already on disk while the run is still `running`
        // and has no seal row, the state a stop between the two steps leaves behind.
        if (finish) {
            auto done = finalize_independent_run_citations(database(), s.run, "completed", s.plan);
            EXPECT_TRUE(done) << done.error();
        }
        return s;
    }
    // One succeeded legal-data call of the run, authorised and persisted.
    void add_invocation(const Sealed& s, const std::string& call, const std::string& state = "succeeded") {
        const std::string id = core::new_uuid_v4();
        // The call id that a source names is stored in `turn_id`, while the `tool_call_id` column
        // receives the row's own id. Queries for a call such as `c2` therefore go by `turn_id`.
        exec("INSERT INTO connector_invocations (id, run_id, session_id, turn_id, tool_call_id, connector_id, state, "
             "created_at, updated_at) VALUES (" + q(id) + ", " + q(s.run) + ", " + q(s.session) + ", " + q(call) +
             ", " + q(id) + ", 'builtin.yuandian', " + q(state) + ", " + q(kT) + ", " + q(kT) + ")");
        // Repeats the ids of the row and adds the principal; the call id appears here as
        // `task_id`.
        const Json authorized{{"projection",
                               {{"tool_id", "get_regulation_detail"}, {"run_id", s.run}, {"session_id", s.session},
                                {"task_id", call}, {"connector_id", "builtin.yuandian"}, {"invocation_id", id},
                                {"principal_id", s.principal}}}};
        const Json persisted{{"projection", {{"tool_id", "get_regulation_detail"}}}, {"outcome", "succeeded"}};
        // Both events are written whatever `state` says; that argument changes only the invocation
        // row.
        for (const auto& [type, detail] : {std::pair{"authorized", authorized}, std::pair{"terminal_persisted", persisted}})
            exec("INSERT INTO connector_audit_events (connector_invocation_id, event_type, schema_version, detail_json, "
                 "occurred_at) VALUES (" + q(id) + ", " + q(type) + ", 1, " + q(detail.dump()) + ", " + q(kT) + ")");
    }
    // Goes through the command rather than the loader, so the error texts compared are those a
    // caller of the command gets.
    commands::CommandAnswer preview(const Sealed& s, const std::string& entry = "e1",
                                    const std::string& target = "law:A1") {
        return call("independent_pi_preview_citation",
                    {{"sessionId", s.session}, {"runId", s.run}, {"entryId", entry}, {"targetId", target}});
    }
    static bool log_has(const std::string& needle) {
        for (const auto& line : base::recent_log_lines())
            if (line.find(needle) != std::string::npos) return true;
        return false;
    }
};

TEST_F(CitationSealsTest, ASealedAnswerShowsItsSourceAndCarriesItsCitations) {
    const Sealed s = sealed_run();
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(s.run)), "completed");
    // The row holds the digest of the complete file as stored, envelope and checksum included, not
    // that of the manifest alone.
    EXPECT_EQ(text("SELECT manifest_sha256 FROM independent_citation_seals WHERE run_id = " + q(s.run)),
              core::sha256_hex(slurp(s.seal_file)));
    const Json shown = json_of(preview(s));
    EXPECT_EQ(shown.value("body", ""), "第一条 为了规范公司。");
    EXPECT_EQ(shown.value("bodyKind", ""), "full");
    // The default is `true`, so a missing field fails here instead of passing as "current".
    EXPECT_FALSE(shown.value("nonCurrent", true));
    EXPECT_FALSE(shown.value("title", "").empty());
    // Checks that keys keep the order they were inserted in: sorted by name, `body` would come
    // first.
    EXPECT_EQ(shown.begin().key(), "title");

    const Json entries = json_of(call("independent_pi_read_transcript", {{"sessionId", s.session}}));
    // The session file has two lines, but its header is not a message, so one entry is left.
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].value("runId", ""), s.run);
    ASSERT_EQ(entries[0].at("detailCitations").size(), 1u);
    EXPECT_EQ(entries[0]["detailCitations"][0].value("targetId", ""), "law:A1");
}

// Each case damages one link or asks for something the seal does not hold, and expects the text of
// that particular check.
TEST_F(CitationSealsTest, EveryLinkOfTheChainIsCheckedAgain) {
    struct Case {
        std::string name;
        std::function<void(CitationSealsTest&, const Sealed&)> spoil;
        std::string text;
        // The defaults name the sealed message and its source. Only the last two cases replace
        // them, and those leave the run itself untouched.
        std::string entry = "e1", target = "law:A1";
    };
    // The re-spaced file parses to the same values but has other bytes, which is enough to refuse
    // it. The second matching call reuses `c1`: a source needs exactly one call that fits, so two
    // fail just as none would.
    const std::vector<Case> cases = {
        {"file deleted", [](auto&, const Sealed& s) { fs::remove(s.seal_file); }, "本机原文不可用"},
        {"file re-spaced",
         [](auto&, const Sealed& s) { write_text(s.seal_file, Json::parse(slurp(s.seal_file)).dump(2)); },
         "引用缓存与Host封条不一致"},
        {"file a link", [](auto&, const Sealed& s) {
             // The bytes reached through the link are unchanged, so the refusal comes from the
             // link itself and not from a digest.
             const fs::path real = s.seal_file.string() + ".real";
             fs::rename(s.seal_file, real);
             fs::create_symlink(real, s.seal_file);
         }, "本机原文不可用"},
        {"answer edited", [](auto&, const Sealed& s) {
             write_text(s.session_file, assistant_line("e1", std::string(kAnswer) + "（改）"));
         }, "消息已变化，引用不可用"},
        {"answer gone", [](auto&, const Sealed& s) { write_text(s.session_file, ""); }, "消息已变化，引用不可用"},
        {"entry id twice", [](auto&, const Sealed& s) {
             // The repeated id is `e2`, not the sealed `e1`: a repeat among the answers fails the
             // whole reading, whichever message is asked for.
             std::ofstream(s.session_file, std::ios::app) << assistant_line("e2", "别的") << assistant_line("e2", "再一次");
         }, "消息编号重复，引用不可用"},
        {"a huge answer line", [](auto&, const Sealed& s) {
             // The text alone is 20 MiB, over the 16 MiB line limit. The line is an answer, so the
             // reading fails although `e9` is not the sealed message.
             std::ofstream(s.session_file, std::ios::app) << assistant_line("e9", std::string(20u << 20, 'x'));
         }, "助手消息过大，无法核验引用"},
        {"a second matching call", [](CitationSealsTest& t, const Sealed& s) { t.add_invocation(s, "c1"); },
         "引用来源缺少对应的成功详情调用"},
        {"another message", [](auto&, const Sealed&) {}, "这条消息没有已核验的引用", "e2"},
        {"another target", [](auto&, const Sealed&) {}, "该引用不属于此轮", "e1", "law:B9"},
    };
    for (const auto& c : cases) {
        // A fresh run for each case, so that the damage of one cannot cause the error of the next.
        const Sealed s = sealed_run();
        c.spoil(*this, s);
        EXPECT_EQ(error_of(preview(s, c.entry, c.target)), c.text) << c.name;
        // The conversation still reads; the answer only loses its citations.
        const Json entries = json_of(call("independent_pi_read_transcript", {{"sessionId", s.session}}));
        // With the default entry and target no entry may carry a `runId`. The last two cases are
        // let through, because their run is intact and its answer rightly keeps its citations.
        for (const auto& e : entries) EXPECT_FALSE(e.contains("runId") && c.target == "law:A1" && c.entry == "e1") << c.name;
    }
    // The huge line alone is classified, not loaded; a huge tool result is
    // no reason to refuse.
    const Sealed s = sealed_run();
    // At 17 MiB this line is over the limit just like `e9` above; its role is what makes the
    // difference.
    std::ofstream(s.session_file, std::ios::app)
        << Json{{"type", "message"}, {"id", "t1"}, {"message", {{"role", "toolResult"}, {"content", std::string(17u << 20, 'y')}}}}.dump()
        << "\n";
    EXPECT_TRUE(json_of(preview(s)).contains("body"));
    const Json entries = json_of(call("independent_pi_read_transcript", {{"sessionId", s.session}}));
    ASSERT_FALSE(entries.empty());
    EXPECT_EQ(entries[0].value("entryId", ""), "e1");
    EXPECT_EQ(entries[0].value("runId", ""), s.run);
}

TEST_F(CitationSealsTest, ARunNotFinishedOrNotSealedHasNoPreview) {
    // Killed after the sealed file, before the run's end committed.
    const Sealed open = sealed_run(false);
    EXPECT_TRUE(fs::exists(open.seal_file));
    EXPECT_EQ(error_of(preview(open)), "该轮引用尚未完成核验");
    EXPECT_EQ(number("SELECT COUNT(*) FROM independent_citation_seals WHERE run_id = " + q(open.run)), 0);

    // A completed run whose row is gone: the file alone proves nothing.
    const Sealed s = sealed_run();
    // The run stays `completed`, so the preview gets past the state check and fails for want of
    // the row.
    exec("DELETE FROM independent_citation_seals WHERE run_id = " + q(s.run));
    EXPECT_EQ(error_of(preview(s)), "引用缓存与Host封条不一致");
    // A run id that matches no run gives the same text as a run that has not finished.
    EXPECT_EQ(error_of(call("independent_pi_preview_citation",
                            {{"sessionId", s.session}, {"runId", "x"}, {"entryId", "e1"}, {"targetId", "law:A1"}})),
              "该轮引用尚未完成核验");
}

// Every refusal must leave the run `running` and without a seal row, which shows that the end is
// written as a whole or not at all.
TEST_F(CitationSealsTest, TheRunsEndRefusesAPlanThatDoesNotHoldAndChangesNothing) {
    struct Case {
        std::string name, state;
        std::function<void(SealRecord&)> change;
        std::string text;
    };
    // The first case passes an intact plan with a wrong final state; the others pass the right
    // state with a changed plan. In the last one, `second` is the call id of the source, which
    // then matches no invocation.
    const std::vector<Case> cases = {
        {"failed run", "failed", [](SealRecord&) {}, "only completed runs can seal citations"},
        {"other run", "completed", [](SealRecord& p) { p.run_id = core::new_uuid_v4(); }, "citation seal run mismatch"},
        {"no sources", "completed", [](SealRecord& p) { p.sources.clear(); }, "citation seal run mismatch"},
        {"no call", "completed", [](SealRecord& p) { p.sources[0].second = "c-none"; },
         "citation source has no matching successful gateway invocation"},
    };
    for (const auto& c : cases) {
        Sealed s = sealed_run(false);
        // The change is made to a copy, and `s.plan` stays as sealed.
        SealRecord plan = *s.plan;
        c.change(plan);
        auto done = finalize_independent_run_citations(database(), s.run, c.state, plan);
        ASSERT_FALSE(done) << c.name;
        EXPECT_EQ(done.error(), c.text) << c.name;
        EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(s.run)), "running") << c.name;
        EXPECT_EQ(number("SELECT COUNT(*) FROM independent_citation_seals WHERE run_id = " + q(s.run)), 0);
    }
    // Without a plan the run ends and its open calls become unknown.
    Sealed s = sealed_run(false);
    add_invocation(s, "c2", "running");
    ASSERT_TRUE(finalize_independent_run_citations(database(), s.run, "cancelled", std::nullopt));
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(s.run)), "cancelled");
    EXPECT_EQ(text("SELECT state FROM connector_invocations WHERE run_id = " + q(s.run) + " AND turn_id = 'c2'"),
              "unknown");
    // The count is 1 although the run has two calls: `c1` had already succeeded, and only the open
    // `c2` is marked.
    EXPECT_TRUE(log_has("[independent-pi] yuandian_unsettled_invocations_marked_unknown count=1"));
    // An ended run is left as it is.
    ASSERT_TRUE(finalize_independent_run_citations(database(), s.run, "completed", std::nullopt));
    EXPECT_EQ(text("SELECT state FROM agent_runs WHERE id = " + q(s.run)), "cancelled");
}

TEST(TranscriptTexts, AssistantTextsAreReadLineByLineWithoutLeakedMarkup) {
    qm::testing::TempDir dir;
    const fs::path file = dir.path() / "s.jsonl";
    // Four lines give two texts: the one that is not JSON is skipped without failing the reading,
    // and the user's message is not an answer.
    write_text(file, std::string("not json\n") + assistant_line("a", "答<tool_call>read_file\n<arg_key>path</arg_key><arg_value>a.md</arg_value></tool_call>") +
                         Json{{"type", "message"}, {"id", "u"}, {"message", {{"role", "user"}, {"content", "问"}}}}.dump() +
                         "\n" + assistant_line("b", "第二"));
    auto texts = read_transcript_assistant_texts(file);
    ASSERT_TRUE(texts) << texts.error();
    EXPECT_EQ(texts->size(), 2u);
    EXPECT_EQ(texts->at("b"), "第二");
    // The tool-call markup that leaked into the answer is removed, and only the text before it
    // remains.
    EXPECT_EQ(texts->at("a"), "答");
    EXPECT_EQ(read_transcript_assistant_texts(dir.path() / "none.jsonl").error(), "本机消息不可用");
    // A huge line that is not JSON cannot be classified.
    write_text(file, std::string(17u << 20, '{') + "\n");
    EXPECT_EQ(read_transcript_assistant_texts(file).error(), "会话记录过大，无法核验引用");
}

}  // namespace
}  // namespace qm::independent_pi
