/*
 * Checks how shared submission records are read back: parsing with the digest check, matching
 * attachments, building the views, logging, and the right to review. Records for the parsing, view
 * and log tests come from one fixture that computes digest and receipt from its current fields.
 * Changing the fixture before record() therefore gives a consistent record with other content,
 * while editing the resulting JSON leaves the stored digest as it was. The case tables pair each
 * change with the exact refusal text or state expected, so a reworded message fails here.
 */
#include "projects/bankruptcy/submissions/submission_views.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>

#include "foundation/base/log_test_support.h"
#include "foundation/core/hash.h"

namespace qm::bankruptcy {
namespace {

using core::Json;

// Three well-formed but different values, so a mix-up between fingerprints cannot pass by chance.
// The fixture uses a for the account, b for the task revision and c for the schema.
const std::string kHexA(64, 'a');
const std::string kHexB(64, 'b');
const std::string kHexC(64, 'c');

// The process id separates test processes and the atomic counter separates calls within one. The n
// keeps the two numbers apart: pid 12 with count 3 gives 12n3, while pid 1 with count 23 gives
// 1n23.
std::string unique(const char* prefix) {
    static std::atomic<int> n{0};
    return std::string(prefix) + std::to_string(::getpid()) + "n" + std::to_string(++n);
}

// A submission as the confirming program writes it, with its digest taken
// over the payload's compact text written out by hand.
struct Shared {
    CollaborationBinding binding;
    // New for each fixture, so two digests differ even when all other fields agree.
    std::string operation = unique("op-");
    std::string submitter = "ou_alice";
    std::string actor;  // the receipt's actor, none when empty
    // The line break and quotation marks need escaping, so the digest holds only if the note
    // enters the payload as JSON text.
    std::string note = "已完成债权审查。\n见\"附件\"";
    // Name and size. The size also makes the file token, as 10 gives file_10, so a file added by a
    // test needs a size of its own to get a token of its own.
    std::vector<std::pair<std::string, std::uint64_t>> files = {{"审查表.pdf", 10}, {"说明.docx", 20}};

    Shared() {
        // The signed-in user has the open id of the default submitter, so an unchanged fixture is
        // the user's own record. A test turns it into somebody else's by setting submitter before
        // record().
        binding.user = {kHexA, "ou_alice", "张三"};
        binding.base_token = "bShared";
        binding.base_url = "https://acme.feishu.cn/base/bShared";
        binding.task_table_id = "tblT";
        binding.submissions.table_id = "tblS";
    }
    // Hashes the name in place of file contents, which gives a stable digest without real files.
    // Two files of one name get the same hash whatever their sizes.
    static std::string hash_of(const std::string& name) { return core::sha256_hex(name); }
    // Key order is fixed by hand because the digest is taken over the exact characters. A size
    // above 1 means an entry already follows the bracket, so a comma is due; no files give [].
    std::string files_text() const {
        std::string out = "[";
        for (const auto& [name, size] : files)
            out += std::string(out.size() > 1 ? "," : "") + "{\"name\":\"" + name + "\",\"size\":" +
                   std::to_string(size) + ",\"sha256\":\"" + hash_of(name) + "\"}";
        return out + "]";
    }
    // The record stores this as a string, but the digest payload holds it as a nested object
    // without quotes around it.
    std::string version_text() const {
        return "{\"projectId\":\"recP1\",\"taskRevision\":\"" + kHexB +
               "\",\"baseUrl\":\"https://acme.feishu.cn/base/bShared\",\"tasksTableId\":\"tblT\","
               "\"submissionsTableId\":\"tblS\",\"schemaFingerprint\":\"" + kHexC + "\"}";
    }
    // The payload's actor is the receipt's actor when one is set, otherwise the submitter. The
    // text is rebuilt from the current fields on each call.
    std::string digest() const {
        // dump() adds the quotes and escapes but leaves Chinese characters as UTF-8, like the rest
        // of the payload text.
        Json note_text = note;
        const std::string text =
            "{\"version\":1,\"operationId\":\"" + operation + "\",\"accountFingerprint\":\"" + kHexA +
            "\",\"actorId\":\"" + (actor.empty() ? submitter : actor) +
            "\",\"baseUrl\":\"https://acme.feishu.cn/base/bShared\",\"baseToken\":\"bShared\",\"tasksTableId\":"
            "\"tblT\",\"submissionsTableId\":\"tblS\",\"schemaFingerprint\":\"" + kHexC +
            "\",\"projectId\":\"recP1\",\"taskId\":\"recT1\",\"sourceRevision\":" + version_text() +
            ",\"note\":" + note_text.dump() + ",\"reportedStatus\":\"已完成\",\"files\":" + files_text() + "}";
        return core::sha256_hex(text);
    }
    Json receipt() const {
        Json attachments = Json::array();
        for (const auto& [name, size] : files)
            attachments.push_back({{"fileToken", "file_" + std::to_string(size)}, {"name", name}, {"size", size},
                                   {"sha256", hash_of(name)}});
        Json r = {{"payloadDigest", digest()}, {"confirmedAt", "2026-03-01T01:30:00.000Z"}, {"attachments", attachments}};
        // Without an actor the receipt leaves out actorId altogether instead of carrying an empty
        // one.
        if (actor.empty()) return r;
        Json named = {{"actorId", actor}};
        named.update(r);
        return named;
    }
    Json record(const std::string& record_id = "recS1") const {
        Json attached = Json::array();
        for (const auto& [name, size] : files)
            attached.push_back({{"name", name}, {"file_token", "file_" + std::to_string(size)}, {"size", size}});
        // The confirmation time is the receipt's instant in milliseconds: 1772328600000 is
        // 2026-03-01T01:30:00Z. The verification time lies 100 seconds later.
        Json r = {{"record_id", record_id},
                  {"操作标识", operation},
                  {"提交账号指纹", kHexA},
                  {"确认载荷摘要", digest()},
                  {"所属任务", {{{"id", "recT1"}}}},
                  {"实际提交人", {{{"id", submitter}, {"name", "张三"}}}},
                  {"来源版本", version_text()},
                  {"文件指纹", files_text()},
                  {"本次申报状态", "已完成"},
                  {"办理说明", note},
                  {"确认时间", 1772328600000},
                  {"本次成果文件", attached},
                  {"核验状态", "完整"},
                  {"核验时间", 1772328700000},
                  {"核验回执", receipt().dump()}};
        return r;
    }
};

TEST(SharedSubmissions, ARecordIsTakenOnlyWhenEveryCheckAndItsDigestHold) {
    struct Case {
        const char* what;
        // Runs before the record is made, so its changes are covered by the digest and the record
        // must be taken or refused for another reason. edit runs afterwards and cannot update the
        // digest.
        std::function<void(Shared&)> setup;
        std::function<void(Json&)> edit;
        std::string refusal;  // empty: taken
    };
    const auto none = [](Shared&) {};
    const auto keep = [](Json&) {};
    const std::string long_note(30001, 'x');
    // A digest mismatch has two expected messages. With the signed-in user as submitter it means
    // changed content; with another submitter it is reported as an identity that this machine
    // cannot verify.
    const std::vector<Case> cases = {
        {"as written", none, keep, ""},
        {"a one-text status list", none, [](Json& r) { r["本次申报状态"] = {"已完成"}; }, ""},
        {"an upper-case fingerprint", none, [](Json& r) { r["提交账号指纹"] = std::string(64, 'A'); },
         "共享提交的操作标识或摘要无效。"},
        {"two tasks", none, [](Json& r) { r["所属任务"] = {{{"id", "recT1"}}, {{"id", "recT2"}}}; },
         "共享提交须且只能关联当前一项任务。"},
        {"two statuses", none, [](Json& r) { r["本次申报状态"] = {"办理中", "挂起"}; }, "共享提交的申报状态无法核对。"},
        {"a padded status", none, [](Json& r) { r["本次申报状态"] = " 已完成"; }, "共享提交的申报状态无法核对。"},
        {"a note of 30001 characters", none, [&](Json& r) { r["办理说明"] = long_note; }, "共享提交的办理说明无效。"},
        {"a note of spaces", none, [](Json& r) { r["办理说明"] = "   "; }, "共享提交的办理说明无效。"},
        {"another Base in the source version", none,
         [](Json& r) {
             std::string v = r["来源版本"];
             // Seven is the length of bShared, and the first hit lies in baseUrl. The edit also
             // makes the digest stale, yet the address message is expected, so the address has to
             // be compared before the digest.
             v.replace(v.find("bShared"), 7, "bOther");
             r["来源版本"] = v;
         },
         "共享提交的来源地址与当前飞书库不一致。"},
        {"another person's record whose digest differs",
         [](Shared& s) { s.submitter = "ou_bob"; }, [](Json& r) { r["确认载荷摘要"] = kHexB; },
         "提交人身份来自另一个飞书应用，无法在本机核验"},
        {"my own record whose content changed", none, [](Json& r) { r["办理说明"] = "改过的说明"; },
         "共享业务内容与原确认摘要不一致，不能按完整提交采用。"},
        {"a receipt naming someone else than me as submitter", [](Shared& s) { s.actor = "ou_carol"; }, keep,
         "共享提交的实际提交人与核验回执不一致，不能按完整提交采用。"},
        {"a receipt actor and a submitter both other people, the digest over the actor",
         [](Shared& s) {
             // Neither person is the signed-in ou_alice, and the digest is computed over ou_carol.
             // This is taken, whereas ou_alice as submitter with ou_carol as actor is refused in
             // the case above.
             s.submitter = "ou_bob";
             s.actor = "ou_carol";
         },
         keep, ""},
        {"a same-named file listed twice", [](Shared& s) { s.files.push_back({"审查表.pdf", 30}); }, keep,
         "文件名称、大小或指纹无效，且不能有同名成果文件。"},
        {"no confirmation time", none, [](Json& r) { r["确认时间"] = 1.5; }, "共享提交缺少实际确认时间。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shared s;
        c.setup(s);
        Json r = s.record();
        c.edit(r);
        auto parsed = parse_shared_submission(r, s.binding);
        if (c.refusal.empty()) {
            ASSERT_TRUE(parsed) << parsed.error();
            EXPECT_EQ(parsed->payload.task_id, "recT1");
            EXPECT_EQ(parsed->payload.project_id, "recP1");
            EXPECT_EQ(parsed->confirmed_at, "2026-03-01T01:30:00.000Z");
        } else {
            ASSERT_FALSE(parsed);
            EXPECT_EQ(parsed.error(), c.refusal);
        }
    }
}

TEST(SharedSubmissions, AttachmentsMatchTheConfirmedList) {
    struct Case {
        const char* what;
        Json attached;
        // Confirmed files that have no attachment yet; compared only when refusal is empty.
        std::size_t missing = 0;
        std::string refusal;
    };
    const std::vector<PreparedFile> files = {{"a.pdf", 1, kHexA}, {"b.pdf", 2, kHexB}, {"c.pdf", 3, kHexC}};
    const auto entry = [](const char* name, const char* token, int size) {
        return Json{{"name", name}, {"file_token", token}, {"size", size}};
    };
    // A null cell is a valid state with all three files missing, while a plain string is a
    // malformed list and is refused. A negative size gets a different message from a size that
    // merely differs.
    const std::vector<Case> cases = {
        {"two of three", {entry("b.pdf", "f2", 2), entry("a.pdf", "f1", 1)}, 1, ""},
        {"none at all", nullptr, 3, ""},
        {"one token under two names", {entry("a.pdf", "f1", 1), entry("b.pdf", "f1", 2)}, 0,
         "共享提交出现重复附件，须人工核对。"},
        {"a file not confirmed", {entry("d.pdf", "f4", 1)}, 0, "共享提交出现确认清单以外的附件。"},
        {"another size", {entry("a.pdf", "f1", 5)}, 0, "共享附件大小与确认清单不一致。"},
        {"a negative size", {entry("a.pdf", "f1", -1)}, 0, "共享附件缺少可核对大小。"},
        {"no list", "a.pdf", 0, "共享附件结构无法核对。"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Json record = {{"本次成果文件", c.attached}};
        auto match = match_record_attachments(record, files);
        if (!c.refusal.empty()) {
            ASSERT_FALSE(match);
            EXPECT_EQ(match.error(), c.refusal);
            continue;
        }
        ASSERT_TRUE(match) << match.error();
        EXPECT_EQ(match->missing, c.missing);
        // The first case passes b.pdf before a.pdf, so strict order shows that the result is
        // sorted by name. Counting from 1 also avoids size() - 1, which would wrap round for an
        // empty result.
        for (std::size_t i = 1; i < match->attachments.size(); ++i)
            EXPECT_LT(match->attachments[i - 1].name, match->attachments[i].name);
    }
}

TEST(SharedSubmissions, TheViewShowsEachRecordWithTheStateItsProofReached) {
    Shared s;
    Task task;
    task.id = "recT1";
    // The task has two projects but the record's source version names recP1, and the view is
    // expected to list that one alone. The status in progress, set against the record's 已完成, is
    // what makes statusConflict true below.
    task.project_ids = {"recP1", "recP2"};
    task.source_status = TaskStatus::InProgress;
    const std::vector<Task> tasks = {task};

    struct Case {
        const char* what;
        std::function<std::vector<Json>(const Shared&)> records;
        std::vector<std::string> states;  // per record shown
        std::string message;              // of the first
    };
    const std::vector<Case> cases = {
        {"verified", [](const Shared& x) { return std::vector<Json>{x.record()}; }, {"succeeded"},
         "完整提交已核验；台账说明与申报状态分别保留。"},
        {"one operation in two records",
         [](const Shared& x) { return std::vector<Json>{x.record("recS1"), x.record("recS2")}; },
         {"conflict", "conflict"}, "同一操作标识存在多条记录，须人工核对。"},
        {"an attachment still missing",
         [](const Shared& x) {
             Json r = x.record();
             // Drops 说明.docx from the cell while the fingerprint list still names it, so one of
             // two confirmed files is missing.
             r["本次成果文件"].erase(1);
             return std::vector<Json>{r};
         },
         {"partial"}, "附件尚未齐全，不能作为完整提交采用。"},
        {"no receipt yet",
         [](const Shared& x) {
             Json r = x.record();
             r["核验状态"] = "待核验";
             return std::vector<Json>{r};
         },
         {"unknown"}, "尚无完整核验回执。"},
        {"two tasks, another task, no record id",
         [](const Shared& x) {
             // None of the three may be shown: the first links two different ids, the second a
             // task outside the view, and the third has a space in its record id.
             Json two = x.record("recS1"), other = x.record("recS2"), bad = x.record("rec S3");
             two["所属任务"] = {{{"id", "recT1"}}, {{"id", "recT1b"}}};
             other["所属任务"] = {{{"id", "recT9"}}};
             return std::vector<Json>{two, other, bad};
         },
         {}, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Shared x;
        const auto views = project_submission_views(c.records(x), tasks, x.binding);
        std::vector<std::string> states;
        for (const auto& v : views) states.push_back(v.verification_state);
        EXPECT_EQ(states, c.states);
        if (views.empty()) continue;
        EXPECT_EQ(views[0].verification_message, c.message);
        EXPECT_EQ(views[0].task_ids, std::vector<std::string>{"recT1"});
    }

    // What a verified record shows.
    Json r = s.record();
    // 待审查 is expected to come out as a null reviewResult, and the spaces around the opinion to be
    // trimmed. Neither column is part of the confirmed payload, so the digest still holds.
    r["审查结果"] = "待审查";
    r["审查意见"] = " 请补充 ";
    const auto views = project_submission_views({r}, tasks, s.binding);
    ASSERT_EQ(views.size(), 1u);
    const Json shown = core::encode_json(views[0]);
    EXPECT_EQ(shown["projectIds"], Json({"recP1"}));
    EXPECT_EQ(shown["reportedStatus"], "已完成");
    EXPECT_EQ(shown["statusConflict"], true);
    EXPECT_EQ(shown["reviewResult"], nullptr);
    EXPECT_EQ(shown["reviewNote"], "请补充");
    EXPECT_EQ(shown["canReview"], false);
    EXPECT_EQ(shown["confirmedAt"], "2026-03-01T01:30:00.000Z");
    // Compared as a whole object, so a file token or hash appearing in the view would fail the
    // test.
    EXPECT_EQ(shown["attachments"][0], Json({{"name", "审查表.pdf"}, {"size", 10}, {"mimeType", nullptr}}));
}

TEST(SharedSubmissions, AnUnverifiedRecordIsLoggedOncePerStateAndMessage) {
    base::testing::LogMark mark;
    Shared s;
    Task task;
    task.id = "recT1";
    task.project_ids = {"recP1"};
    // A fresh record id keeps lines logged for other tests' records from standing in for this one.
    Json r = s.record(unique("recL"));
    r["核验状态"] = "待核验";
    const std::string line = "[bankruptcy] submission_projection_unverified state=unknown message=尚无完整核验回执。";
    project_submission_views({r}, {task}, s.binding);
    project_submission_views({r}, {task}, s.binding);
    EXPECT_EQ(mark.lines_with(line).size(), 1u);
    // One of two files is now gone while 核验状态 is still 待核验. The expected state is partial, so
    // missing files are reported ahead of the missing receipt, and the new state gets a line of
    // its own.
    r["本次成果文件"].erase(0);
    project_submission_views({r}, {task}, s.binding);
    EXPECT_EQ(mark.lines_with("state=partial message=附件尚未齐全").size(), 1u);
}

TEST(SharedSubmissions, OnlyTheLeaderOfEveryProjectMayReview) {
    SourceTableRead projects;
    projects.kind = TableKind::Projects;
    projects.status = ReadStatus::Ready;
    projects.fields = {FeishuTableField{.field_id = "fP2", .name = "项目负责人", .type = "user"}};
    projects.records = {Json::parse(R"({"record_id":"recP1","项目负责人":[{"id":"ou_alice"}]})"),
                        Json::parse(R"({"record_id":"recP2","项目负责人":[{"id":"ou_bob"}]})")};
    struct Case {
        const char* what;
        std::vector<std::string> projects;
        std::optional<std::string> me;
        bool may;
    };
    // Leading recP1 is not enough when the submission also belongs to recP2. An empty project list
    // is refused too, rather than passing as all of none.
    const std::vector<Case> cases = {
        {"my project", {"recP1"}, "ou_alice", true},
        {"mine and another's", {"recP1", "recP2"}, "ou_alice", false},
        {"no project", {}, "ou_alice", false},
        {"nobody signed in", {"recP1"}, std::nullopt, false},
        {"a project not in the table", {"recP9"}, "ou_alice", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(can_review_submission(c.projects, projects, c.me), c.may);
    }
    // The cells still name ou_alice; the column type alone must withdraw the right.
    projects.fields[0].type = "text";
    EXPECT_FALSE(can_review_submission({"recP1"}, projects, "ou_alice"));
}

// A record that links one task of the view by id is shown even when its
// cell holds more than that one link; it is then a conflict to check.
TEST(SharedSubmissions, ARecordLinkingOneTaskByIdIsShownWhateverElseItsCellHolds) {
    Task task;
    task.id = "recT1";
    task.project_ids = {"recP1"};
    // Distinct ids decide whether a record is shown, and the number of elements whether it is
    // valid. recT1 twice is one id, hence shown, but two links, hence a conflict.
    const struct {
        const char* what;
        Json cell;
    } cases[] = {
        {"a second element without an id", Json::parse(R"([{"id":"recT1"},{"name":"债权审查"}])")},
        {"the same task twice", Json::parse(R"([{"id":"recT1"},{"id":"recT1"}])")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Shared x;
        Json r = x.record();
        r["所属任务"] = c.cell;
        const auto views = project_submission_views({r}, {task}, x.binding);
        ASSERT_EQ(views.size(), 1u);
        EXPECT_EQ(views[0].verification_state, "conflict");
        EXPECT_EQ(views[0].verification_message, "共享提交须且只能关联当前一项任务。");
    }
}

}  // namespace
}  // namespace qm::bankruptcy
