/*
 * Runs the Base reading code against a fake command-line tool and compares results, exact messages
 * and the number of tool runs. The early tests call the parsers, the digest and the record-file
 * helpers directly, with small literal inputs. The later ones share a fixture that describes a
 * Base as JSON, hands it to the fake tool, and then reads it through the direct or the cached
 * entry point. Edits to that JSON count only once they are saved to the fake. Cache ages are
 * driven by a manual clock, while the concurrency tests hold a tool answer back until a file named
 * "release" is written.
 */
#include "projects/bankruptcy/core/source_read.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <thread>

#include "projects/bankruptcy/core/command_frame.h"
#include "foundation/feishu_base/feishu_links.h"
#include "foundation/feishu_base/read_folder.h"
#include "foundation/feishu_base/record_files.h"
#include "foundation/core/hash.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

using testing::FakeLarkCli;
namespace fs = std::filesystem;

// ---- record files and summaries ------------------------------------------------------

struct Folder {
    // Owns the folder on disk: it is deleted with this object, so paths made by `file` are good
    // only while the Folder, or the one it was moved into, lives.
    ProtectedReadDir dir = std::move(*create_protected_read_dir());
    // Writes a file of exactly `bytes` characters. The stream is a temporary that closes at the
    // end of its statement, so the full size is on disk before the path is returned.
    fs::path file(const std::string& name, std::size_t bytes) const {
        const fs::path p = dir.path() / name;
        std::ofstream(p, std::ios::binary) << std::string(bytes, 'x');
        return p;
    }
};

// The cap is inclusive: a file of kRecordFileCap bytes is read whole and one byte more is refused.
// Folders and symbolic links get the same refusal as oversized files, while an absent file has its
// own text.
TEST(RecordFiles, ReadsUpToTheCapAndRefusesLinksFoldersAndMore) {
    Folder f;
    EXPECT_EQ(f.dir.path().filename().string().rfind("quillmark-bankruptcy-", 0), 0u);
    struct stat st {};
    ASSERT_EQ(::stat(f.dir.path().c_str(), &st), 0);
    // The mask keeps just the permission bits; 0700 means that the owner alone can list or open
    // what the tool writes here.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    auto exact = read_feishu_record_file(f.file("exact.ndjson", kRecordFileCap));
    ASSERT_TRUE(exact);
    EXPECT_EQ(exact->size(), kRecordFileCap);
    const fs::path big = f.file("big.ndjson", kRecordFileCap + 1);
    fs::create_directory(f.dir.path() / "dir.ndjson");
    // The link points to an ordinary file of 3 bytes, so neither size nor a missing target can
    // explain the refusal: the link itself is what is turned down.
    fs::create_symlink(f.file("small", 3), f.dir.path() / "link.ndjson");
    const std::pair<fs::path, std::string> cases[] = {
        {big, "飞书记录文件超过安全大小或类型无效。"},
        {f.dir.path() / "dir.ndjson", "飞书记录文件超过安全大小或类型无效。"},
        {f.dir.path() / "link.ndjson", "飞书记录文件超过安全大小或类型无效。"},
        {f.dir.path() / "none.ndjson", "飞书未生成记录文件。"},
    };
    // The phase is checked as well as the text: a record file that cannot be used leaves the
    // request Ambiguous, in the missing-file case too.
    for (const auto& [path, text] : cases) {
        auto r = read_feishu_record_file(path);
        ASSERT_FALSE(r) << path;
        EXPECT_EQ(r.error().message, text) << path;
        EXPECT_EQ(r.error().phase, RequestPhase::Ambiguous);
    }
    std::ofstream(f.dir.path() / "s.manifest.json") << "{not json";
    auto s = read_summary_file(f.dir.path() / "s.manifest.json");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "飞书读取摘要格式无效。");
    // Copied now because the next line moves the folder out of `f`, whose own path can't be relied
    // on afterwards. The inner scope then ends the new owner, which must remove the folder
    // together with the files left in it.
    const fs::path gone = f.dir.path();
    { Folder moved{std::move(f)}; }
    EXPECT_FALSE(fs::exists(gone));
}

// A summary passes only with version "v1", format "ndjson" and a boolean has_more; the string
// "false" or an absent member is refused, so a doubtful answer can't be taken for the last page.
TEST(RecordFiles, ChecksPrintedSummariesAndNextOffsets) {
    const std::pair<const char*, bool> summaries[] = {
        {R"({"manifest_version":"v1","format":"ndjson","has_more":false})", true},
        {R"({"manifest_version":"v2","format":"ndjson","has_more":false})", false},
        {R"({"manifest_version":"v1","format":"json","has_more":false})", false},
        {R"({"manifest_version":"v1","format":"ndjson","has_more":"false"})", false},
        {R"({"manifest_version":"v1","format":"ndjson"})", false},
        {R"([1])", false},
    };
    for (const auto& [text, ok] : summaries) {
        auto r = check_record_summary(Json::parse(text));
        EXPECT_EQ(r.has_value(), ok) << text;
        if (!r) {
            EXPECT_EQ(r.error().message, "飞书记录摘要格式无法识别。");
        }
    }
    // The offsets are judged against a current offset of 1000. 2000 is accepted; 1000 is refused,
    // since it would ask for the same page again, and so are a negative number, a fraction and a
    // missing member.
    const std::pair<const char*, std::optional<std::uint64_t>> offsets[] = {
        {R"({"next_offset":2000})", 2000}, {R"({"next_offset":1000})", std::nullopt},
        {R"({"next_offset":-1})", std::nullopt}, {R"({"next_offset":2000.5})", std::nullopt},
        {R"({})", std::nullopt},
    };
    for (const auto& [text, want] : offsets) {
        auto r = next_page_offset(Json::parse(text), 1000);
        if (want) {
            ASSERT_TRUE(r) << text;
            EXPECT_EQ(*r, *want);
        } else {
            ASSERT_FALSE(r) << text;
            EXPECT_EQ(r.error().message, "飞书分页缺少有效下一页，未展示不完整结果。");
        }
    }
}

// Cleaning up must be repeatable: no path at all, files that never appeared and a record file
// without its summary each count as success. The caller names the record file and the summary's
// path is derived from it, t-0.ndjson giving t-0.manifest.json.
TEST(RecordFiles, RemovesBothFilesOfAFailedAttempt) {
    Folder f;
    EXPECT_TRUE(remove_record_files(std::nullopt));
    EXPECT_TRUE(remove_record_files(f.dir.path() / "t-0.ndjson"));  // neither exists
    const fs::path rec = f.file("t-0.ndjson", 4);
    const fs::path man = f.file("t-0.manifest.json", 4);
    EXPECT_EQ(summary_file_of(rec), man);
    ASSERT_TRUE(remove_record_files(rec));
    EXPECT_FALSE(fs::exists(rec));
    EXPECT_FALSE(fs::exists(man));
    f.file("t-1.ndjson", 4);
    EXPECT_TRUE(remove_record_files(f.dir.path() / "t-1.ndjson"));  // only the record file
}

// ---- field schemas --------------------------------------------------------------------

TEST(FieldSchemas, ParsesTheToolsFieldLists) {
    struct Case {
        const char* answer;
        const char* failure;  // null: parsed
        std::vector<FeishuTableField> fields;
    };
    // A member of the wrong type is not always skipped. A numeric field_id fails although a good
    // "id" follows, and a numeric type fails despite field_type. A numeric table_id inside
    // link_table hides the "id" beside it, yet link_table_id is still tried, giving tblZ. The text
    // "true" in is_primary hides primary:true, so the field is not primary. By contrast, a
    // "fields" that is an object is passed over for the "items" array. Names compare by exact
    // case, and two empty names count as duplicates.
    const Case cases[] = {
        {R"([{"field_id":"f1","name":"文件名","type":"text"}])", nullptr, {{"f1", "文件名", "text", {}, false}}},
        {R"({"fields":{"x":1},"items":[{"id":"f2","name":"","field_type":"link","link_table":{"id":"tblX"},"primary":true}]})",
         nullptr,
         {{"f2", "", "link", "tblX", true}}},
        {R"({"fields":[]})", nullptr, {}},
        {R"({"fields":[{"field_id":7,"id":"f1","name":"a","type":"t"}]})", "飞书字段标识无法识别。", {}},
        {R"({"fields":[{"field_id":"a.b","name":"a","type":"t"}]})", "飞书字段标识无法识别。", {}},
        {R"({"fields":["f1"]})", "飞书字段标识无法识别。", {}},
        {R"({"fields":[{"field_id":"f1","type":"t"}]})", "飞书字段名称无法识别。", {}},
        {R"({"fields":[{"field_id":"f1","name":"a","type":3,"field_type":"t"}]})", "飞书字段类型无法识别，请检查 CLI 版本。", {}},
        {R"({"fields":[{"field_id":"f1","name":"a","type":"t","link_table":{"table_id":5,"id":"tblY"},"link_table_id":"tblZ"}]})",
         nullptr,
         {{"f1", "a", "t", "tblZ", false}}},
        {R"({"fields":[{"field_id":"f1","name":"a","type":"t","link_table":{"table_id":5,"id":"tblY"}},{"field_id":"f2","name":"A","type":"t","is_primary":"true","primary":true}]})",
         nullptr,
         {{"f1", "a", "t", {}, false}, {"f2", "A", "t", {}, false}}},
        {R"({"fields":[{"field_id":"f1","name":"a","type":"t"},{"field_id":"f2","name":"a","type":"t"}]})", "来源表存在重名字段，无法可靠投影。", {}},
        {R"({"fields":[{"field_id":"f1","name":"","type":"t"},{"field_id":"f2","name":"","type":"t"}]})", "来源表存在重名字段，无法可靠投影。", {}},
        {R"({"tables":[]})", "飞书 CLI 的表或字段结构无法识别。", {}},
    };
    for (const auto& c : cases) {
        auto r = parse_feishu_table_fields(Json::parse(c.answer));
        if (c.failure) {
            ASSERT_FALSE(r) << c.answer;
            EXPECT_EQ(r.error().message, c.failure) << c.answer;
        } else {
            // The answer and the error text are streamed only when the parse failed, so reading
            // error() here is never done on a successful result.
            ASSERT_TRUE(r) << c.answer << ": " << r.error().message;
            EXPECT_EQ(*r, c.fields) << c.answer;
        }
    }
}

// ---- digest, record links, messages -------------------------------------------------

TEST(SourceDigest, IgnoresTheOrderOfFieldsAndRecordsOnly) {
    // Two fields and two records are the least that can show order. The first field has no link
    // table and the second has one, so both spellings of that optional value enter the digest.
    SourceTableRead t;
    t.kind = TableKind::Tasks;
    t.table_id = "tblT";
    t.status = ReadStatus::Ready;
    t.fields = {{"f1", "任务名称", "text", {}, false}, {"f2", "所属项目", "link", "tblP", false}};
    t.records = {Json{{"record_id", "r1"}}, Json{{"record_id", "r2"}}};
    const std::string a = source_read_digest("fp", "https://x.feishu.cn/base/b1", {t});
    SourceTableRead swapped = t;
    // Fields and records are both swapped at once; the digest must stay equal, which it can do
    // only if each list is put into a fixed order before hashing.
    std::swap(swapped.fields[0], swapped.fields[1]);
    std::swap(swapped.records[0], swapped.records[1]);
    EXPECT_EQ(source_read_digest("fp", "https://x.feishu.cn/base/b1", {swapped}), a);
    SourceTableRead renamed = t;
    // Only the link target changes, from tblP to tblQ, while field id, name and type stay the
    // same. The digest must still differ, since the column now leads to another table.
    renamed.fields[1].link_table = "tblQ";
    EXPECT_NE(source_read_digest("fp", "https://x.feishu.cn/base/b1", {renamed}), a);
    EXPECT_NE(source_read_digest("fp2", "https://x.feishu.cn/base/b1", {t}), a);
    // The bytes: user, link, then per table kind, id, status, fields, records.
    std::string bytes = std::string("fp") + '\0' + "https://x.feishu.cn/base/b1" + '\0' + "Tasks" + '\0' + "tblT" +
                        '\0' + "Ready";
    // Spells out the hashed form of a field: id, name, type and link table with a zero byte
    // between them, the last written as None or as Some("tblP") with its quotes. A change to any
    // of these bytes gives unchanged data a new digest.
    for (std::string f : {std::string("f1") + '\0' + "任务名称" + '\0' + "text" + '\0' + "None",
                          std::string("f2") + '\0' + "所属项目" + '\0' + "link" + '\0' + "Some(\"tblP\")"})
        bytes += '\0' + f;
    // The separator is built as a string on purpose: '\0' + "r1" would add zero to a pointer and
    // silently drop the zero byte. In the loop above `f` is already a std::string, so the plain
    // character works there.
    bytes += std::string(1, '\0') + "r1" + '\0' + "r2";
    EXPECT_EQ(a, core::sha256_hex(bytes));
}

// The link gets "?" when the Base link has no query and "&" when it has one. The space in "tbl A"
// becomes "+" in the link, while the JSON's tableId keeps it unchanged.
TEST(SourceRecordLink, AppendsTableAndRecordToTheBaseLink) {
    SourceTableRead t;
    t.kind = TableKind::Archives;
    t.table_id = "tbl A";
    const SourceRecord r = build_source_record("https://x.feishu.cn/base/b1", t, "rec1");
    EXPECT_EQ(r.url, "https://x.feishu.cn/base/b1?table=tbl+A&record=rec1");
    EXPECT_EQ(source_record_json(r).dump(),
              R"({"tableKind":"archives","tableId":"tbl A","recordId":"rec1","url":"https://x.feishu.cn/base/b1?table=tbl+A&record=rec1"})");
    EXPECT_EQ(build_source_record("https://x.feishu.cn/base/b1?v=1", t, "r").url,
              "https://x.feishu.cn/base/b1?v=1&table=tbl+A&record=r");
}

// Compares the dumped text, so the order of the members counts as well as their values. Unset
// values appear as null and the empty list as [], rather than being left out.
TEST(SourceStatus, SerialisesEveryMemberInOrder) {
    SourceTableRead t;
    t.kind = TableKind::ArchiveRequests;
    t.table_name = "归档申请";
    t.status = ReadStatus::Failed;
    t.message = "来源表标识无效。";
    EXPECT_EQ(source_status_json(t).dump(),
              R"({"kind":"archiveRequests","tableName":"归档申请","status":"failed","readAt":null,"recordCount":null,"missingFields":[],"message":"来源表标识无效。"})");
}

// When a hint is set it replaces the message instead of being added to it; without one the message
// is used. A successful result passes through with its value.
TEST(BankruptcyErrorText, GivesTheComposedTextElseTheSentence) {
    FeishuCliError e;
    e.message = "飞书读取失败。";
    EXPECT_EQ(bankruptcy_error_into_message(std::expected<int, FeishuCliError>(std::unexpected(e))).error(),
              "飞书读取失败。");
    e.hint = "当前登录的组织是「甲」，项目表不在这个组织。";
    EXPECT_EQ(bankruptcy_error_into_message(std::expected<int, FeishuCliError>(std::unexpected(e))).error(), *e.hint);
    EXPECT_EQ(*bankruptcy_error_into_message(std::expected<int, FeishuCliError>(3)), 3);
}

// ---- reads over the tool's stand-in ----------------------------------------------------

struct TableSpec {
    TableKind kind;
    const char* id;
    const char* name;
    Json fields;
};

// The order matters: tests reach entries by position (1 is tblT, 2 to 4 are tblA, tblR and tblD)
// and expect a full read to return its tables in this sequence. The fields of tblP and tblT are
// listed against the order of their ids, so that a request sorted by id can be told from one that
// keeps the list's order.
const TableSpec kTables[] = {
    {TableKind::Projects, "tblP", "项目表", Json::parse(R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},{"field_id":"fP0","name":"备注","type":"text"}])")},
    {TableKind::Tasks, "tblT", "任务表", Json::parse(R"([{"field_id":"fT2","name":"所属项目","type":"link"},{"field_id":"fT1","name":"任务名称","type":"text"}])")},
    {TableKind::Archives, "tblA", "档案表", Json::parse(R"([{"field_id":"fA1","name":"文件名","type":"text"}])")},
    {TableKind::ArchiveRequests, "tblR", "归档申请", Json::parse(R"([{"field_id":"fR1","name":"文件名","type":"text"}])")},
    {TableKind::Drafts, "tblD", "文书起草", Json::parse(R"([{"field_id":"fD1","name":"文件名","type":"text"}])")},
    {TableKind::Dispatches, "tblS", "发文登记", Json::parse(R"([{"field_id":"fS1","name":"文件名","type":"text"}])")},
};

// Gives each test its own fake tool, Base and connection, with six tables of one record each.
// Member order matters: `ctx` takes the tool's path from `fake`, so `fake` must be declared first.
struct SourceReads : ::testing::Test {
    FakeLarkCli fake{QM_FAKE_LARK_CLI};
    FeishuCliContext ctx{.tool_path = fake.tool().string()};
    core::ManualClock clock;
    // Made from the process id and the fixture's address to keep Bases of different tests apart,
    // because cached answers are kept by the process and can outlive a fixture.
    std::string token = "bse" + std::to_string(::getpid()) + "x" + std::to_string(reinterpret_cast<std::uintptr_t>(this) % 100000);
    Json base;
    Connection conn;

    // Rebuilds the whole Base from kTables under the current token, dropping earlier edits. Some
    // tests call it again by hand, either for a clean start or after changing the token, which
    // also renews the connection's link.
    void SetUp() override {
        set_feishu_cache_clock(&clock);
        fake.sign_in();
        base = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        for (const auto& t : kTables) {
            base["tables"].push_back({{"table_id", t.id}, {"name", t.name}});
            base["fields"][t.id] = t.fields;
            base["records"][t.id] = Json::array({Json{{"record_id", std::string(t.id) + "r1"}}});
            conn.table_names[t.kind] = t.name;
        }
        conn.base_url = "https://acme.feishu.cn/base/" + token;
        save();
    }
    // The cache holds a pointer to this fixture's clock, so it must be taken back before the
    // fixture is destroyed.
    void TearDown() override { set_feishu_cache_clock(nullptr); }
    void save() { fake.base(token, base); }
    // Uses the kind's number as the position, which holds only if the read asked for the kinds
    // from the first one on without gaps. A read of Tasks alone has its result at tables[0], and
    // the tests index it that way.
    const SourceTableRead& table(const BaseSourceRead& r, TableKind kind) {
        return r.tables.at(static_cast<std::size_t>(kind));
    }
    // Counts record-list runs since the fixture began. With one page per table, an uncached read
    // of six tables adds 6, so the tests reason in steps of six.
    std::size_t record_runs() { return fake.count({"base", "+record-list"}); }
};

TEST_F(SourceReads, ReadsEveryTableInOrderWithItsMappedColumns) {
    auto r = read_feishu_base_source(ctx, conn, std::vector(std::begin(kAllTableKinds), std::end(kAllTableKinds)),
                                     std::nullopt, false, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->base_url, conn.base_url);
    ASSERT_EQ(r->tables.size(), 6u);
    for (std::size_t i = 0; i < 6; ++i) {
        EXPECT_EQ(r->tables[i].kind, kTables[i].kind);
        EXPECT_EQ(r->tables[i].status, ReadStatus::Ready) << r->tables[i].message.value_or("");
        EXPECT_EQ(r->tables[i].record_count, 1u);
    }
    // Recomputes the digest from the returned parts, which proves that it covers the resolved
    // link, the account fingerprint and the tables exactly as handed to the caller.
    EXPECT_EQ(r->digest, source_read_digest(r->account_fingerprint, r->base_url, r->tables));
    // The project table's primary field is read although its name is unmapped;
    // the other unmapped field is not. Field ids go in byte order.
    bool saw_projects = false, saw_tasks = false;
    for (const auto& inv : fake.invocations()) {
        if (inv.args.size() < 2 || inv.args[1] != "+record-list") continue;
        // The arguments run base, +record-list, --base-token, token, --table-id, id, which puts
        // the table id at position 5.
        const std::string table = inv.args[5];
        std::vector<std::string> ids;
        for (std::size_t i = 0; i + 1 < inv.args.size(); ++i)
            if (inv.args[i] == "--field-id") ids.push_back(inv.args[i + 1]);
        if (table == "tblP") {
            saw_projects = true;
            EXPECT_EQ(ids, std::vector<std::string>{"fP1"});
        }
        if (table == "tblT") {
            saw_tasks = true;
            EXPECT_EQ(ids, (std::vector<std::string>{"fT1", "fT2"}));
        }
        // The tool must run in the read's own folder and not in the fake's work folder, because
        // the record files are written relative to where it runs.
        EXPECT_NE(inv.cwd, fake.work().string());
    }
    // Without this the checks inside the loop would pass unnoticed if neither table had been asked
    // for.
    EXPECT_TRUE(saw_projects && saw_tasks);
    // The reads' private folders are gone.
    for (const auto& e : fs::directory_iterator(fs::temp_directory_path()))
        for (const auto& inv : fake.invocations()) EXPECT_NE(e.path().string(), inv.cwd);
}

TEST_F(SourceReads, ATableReadStartsAsSoonAsAnotherEnds) {
    // The project table's page is held: the task table's read ends and frees
    // its place, so the archive table's read begins meanwhile.
    const Json held = {"base", "+record-list", "--base-token", token, "--table-id", "tblP"};
    // The match is a prefix of the arguments and applies once, so just the first page request for
    // tblP waits; the other tables answer at once.
    fake.faults(Json{{{"match", held}, {"times", 1}, {"wait_for", "release"}, {"land", true}}});
    const TableKind kinds[] = {TableKind::Projects, TableKind::Tasks, TableKind::Archives};
    auto read = std::async(std::launch::async, [&] {
        return read_feishu_base_source(ctx, conn, std::vector<TableKind>(std::begin(kinds), std::end(kinds)),
                                       std::nullopt, false, false);
    });
    const std::vector<std::string> archives = {"base", "+record-list", "--base-token", token, "--table-id", "tblA"};
    bool begun = false;
    // Polls for at most 2000 times 5 ms, about ten seconds, so that a read that never starts fails
    // the test instead of hanging it.
    for (int i = 0; i < 2000 && !begun; ++i) {
        begun = fake.count(archives) > 0;
        if (!begun) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // Must not be an ASSERT: leaving here would skip the release, and the destructor of a future
    // from std::async waits for its task, which would still be held.
    EXPECT_TRUE(begun);
    EXPECT_EQ(fake.count({"base", "+record-list", "--base-token", token, "--table-id", "tblP"}), 1u);
    fake.write("release", "");
    auto r = read.get();
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_EQ(r->tables.size(), 3u);
    // Results come back in the order asked for, although the project read was held until the
    // others were under way.
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(r->tables[i].kind, kinds[i]);
        EXPECT_EQ(r->tables[i].status, ReadStatus::Ready) << r->tables[i].message.value_or("");
    }
}

TEST_F(SourceReads, AProbeReadsTheSmallestMappedColumnOnly) {
    // An attachment column sorts first; the full read takes it along for the
    // material inbox, the probe does not.
    base["fields"]["tblT"].push_back({{"field_id", "fA0"}, {"name", "附件"}, {"type", "attachment"}});
    save();
    // The fake's list of runs keeps growing, so the ids are cleared at each record-list run and
    // what remains belongs to the latest one. That lets both rounds of the loop below share one
    // fixture.
    const auto fields_of_last_read = [&] {
        std::vector<std::string> ids;
        for (const auto& inv : fake.invocations()) {
            if (inv.args.size() < 2 || inv.args[1] != "+record-list") continue;
            ids.clear();
            for (std::size_t i = 0; i + 1 < inv.args.size(); ++i)
                if (inv.args[i] == "--field-id") ids.push_back(inv.args[i + 1]);
        }
        return ids;
    };
    // The full read expects fA0, fT1, fT2 in id order. The probe expects fT1: the smallest id
    // among the mapped columns, not the smallest overall, which would be fA0.
    for (bool probe : {false, true}) {
        auto r = read_feishu_base_source(ctx, conn, {TableKind::Tasks}, std::nullopt, probe, false);
        ASSERT_TRUE(r) << r.error().message;
        const std::vector<std::string> expected =
            probe ? std::vector<std::string>{"fT1"} : std::vector<std::string>{"fA0", "fT1", "fT2"};
        EXPECT_EQ(fields_of_last_read(), expected);
    }
}

// Each case alters the task table's data or its entry in the table list and states the status,
// text and record count that must follow. The project table is read beside it to show that a
// failure stays with its own table.
TEST_F(SourceReads, EachPageIsProvedToBelongToTheTable) {
    struct Case {
        const char* what;
        std::function<void(Json&)> change;
        ReadStatus status;
        const char* message;
        std::size_t records = 0;
    };
    // Makes n distinct record ids counted from zero: ids(51, "r") gives r0 to r50.
    auto ids = [](int n, const char* prefix) {
        Json a = Json::array();
        for (int i = 0; i < n; ++i) a.push_back({{"record_id", prefix + std::to_string(i)}});
        return a;
    };
    const Case cases[] = {
        {"a record id repeated on the next page",
         [](Json& b) {
             // With two records to a page the pages are r1, r2 and then r1 again, so the repeat
             // can be found only by remembering ids across pages.
             b["page_size"] = 2;
             b["records"]["tblT"] = Json::parse(R"([{"record_id":"r1"},{"record_id":"r2"},{"record_id":"r1"}])");
         },
         ReadStatus::Failed, "分页中出现重复记录，请刷新后重试。"},
        {"a changed rev",
         [](Json& b) {
             b["page_size"] = 1;
             b["records"]["tblT"] = Json::parse(R"([{"record_id":"r1"},{"record_id":"r2"}])");
             // One version per page: the first page reports v1 and the second v2, so the second
             // page no longer matches the first and the read can't be joined.
             b["revs"]["tblT"] = Json::parse(R"(["v1","v2"])");
         },
         ReadStatus::Failed, "分页读取期间来源版本或范围变化，请重新刷新。"},
        {"50 full pages and nothing after",
         [&](Json& b) {
             // One record to a page makes 50 records fill exactly 50 pages, the most that a read
             // takes. The next case has 51, so the fiftieth page still reports more and the whole
             // table is refused rather than cut short.
             b["page_size"] = 1;
             b["records"]["tblT"] = ids(50, "r");
         },
         ReadStatus::Ready, nullptr, 50},
        {"50 full pages and more after",
         [&](Json& b) {
             b["page_size"] = 1;
             b["records"]["tblT"] = ids(51, "r");
         },
         ReadStatus::Failed, "数据超过单次安全读取上限，本次结果未展示，请缩小来源表范围。"},
        {"a missing table", [](Json& b) { b["tables"][1]["name"] = "别的表"; }, ReadStatus::NotRead,
         "未找到唯一可读数据表，请核对表名和权限。"},
        {"two tables of the name", [](Json& b) { b["tables"][2]["name"] = "任务表"; }, ReadStatus::NotRead,
         "未找到唯一可读数据表，请核对表名和权限。"},
        {"a numeric table id", [](Json& b) { b["tables"][1]["table_id"] = 5; b["tables"][1]["id"] = "tblT"; },
         ReadStatus::Failed, "来源表标识无效。"},
        {"a task table without its required columns",
         [](Json& b) { b["fields"]["tblT"] = Json::parse(R"([{"field_id":"f9","name":"经办人","type":"user"}])"); },
         ReadStatus::Failed, "来源表缺少必需字段，请核对表结构和字段权限。"},
        {"an empty table", [](Json& b) { b["records"]["tblT"] = Json::array(); }, ReadStatus::Empty, nullptr},
    };
    for (const auto& c : cases) {
        SetUp();  // a fresh Base for each case
        c.change(base);
        save();
        auto r = read_feishu_base_source(ctx, conn, {TableKind::Projects, TableKind::Tasks}, std::nullopt, false, false);
        // The read as a whole succeeds even in the failing cases, since a table's trouble is
        // reported in its status and not as the call's error.
        ASSERT_TRUE(r) << c.what << ": " << r.error().message;
        const SourceTableRead& t = table(*r, TableKind::Tasks);
        EXPECT_EQ(t.status, c.status) << c.what;
        EXPECT_EQ(t.message.value_or(""), c.message ? c.message : "") << c.what;
        if (c.status == ReadStatus::Ready) EXPECT_EQ(t.records.size(), c.records) << c.what;
        // Nothing partial may show: in the repeated-id case two good records had arrived before
        // the fault was found, and they must be dropped too.
        if (c.status != ReadStatus::Ready) EXPECT_TRUE(t.records.empty()) << c.what;
        EXPECT_EQ(table(*r, TableKind::Projects).status, ReadStatus::Ready) << c.what;
        // Picks out the one case whose description contains "required". Both mapped names are
        // expected as missing, so the check lists them all instead of stopping at the first.
        if (std::string(c.what).find("required") != std::string::npos)
            EXPECT_EQ(t.missing_fields, (std::vector<std::string>{"任务名称", "所属项目"}));
        TearDown();
    }
}

TEST_F(SourceReads, ABadPrintedSummaryFailsTheTable) {
    // Only the printed answer is replaced, by one that lacks manifest_version. The table must fail
    // on that alone, whatever the record file holds.
    fake.faults(Json{{{"match", {"base", "+record-list", "--base-token", token, "--table-id", "tblT"}},
                      {"stdout", R"({"format":"ndjson","has_more":false})"}}});
    auto r = read_feishu_base_source(ctx, conn, {TableKind::Tasks}, std::nullopt, false, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tables[0].status, ReadStatus::Failed);
    EXPECT_EQ(r->tables[0].message, "飞书记录摘要格式无法识别。");
}

TEST_F(SourceReads, RecordsOverSixtyFourMebibytesShowNothing) {
    // Three tables whose records' compact JSON totals 64 MiB, then one byte more.
    const TableKind kinds[] = {TableKind::Archives, TableKind::ArchiveRequests, TableKind::Drafts};
    for (int extra : {0, 1}) {
        // The first two tables take 22,369,621 bytes each and the third takes the rest: 22,369,622
        // for a total of exactly 67,108,864, or one more in the second round. No table is near the
        // limit alone, so only a sum over tables can find the excess.
        std::uint64_t left = 67'108'864 + extra;
        for (int i = 0; i < 3; ++i) {
            const std::string id = std::string(kTables[2 + i].id) + "big";
            // The compact size of the record with an empty "p"; padding by size minus this brings
            // the record to the wanted size, counting quotes, braces and the id.
            const std::uint64_t overhead = Json{{"record_id", id}, {"p", ""}}.dump().size();
            const std::uint64_t size = i < 2 ? 22'369'621 : left;
            left -= size;
            base["records"][kTables[2 + i].id] = Json::array({Json{{"record_id", id}, {"__pad", size - overhead}}});
        }
        save();
        auto r = read_feishu_base_source(ctx, conn, std::vector<TableKind>(std::begin(kinds), std::end(kinds)),
                                         std::nullopt, false, false);
        if (extra == 0) {
            ASSERT_TRUE(r) << r.error().message;
            for (const auto& t : r->tables) EXPECT_EQ(t.status, ReadStatus::Ready) << t.message.value_or("");
        } else {
            // Unlike a fault in one table, going over the total fails the whole call, so no table
            // is returned at all.
            ASSERT_FALSE(r);
            EXPECT_EQ(r.error().message, "来源数据超过单次安全大小，本次结果未展示。");
        }
    }
}

TEST_F(SourceReads, CachedReadsAreSharedForTwentySeconds) {
    auto first = read_feishu_source_cached(ctx, conn, false);
    ASSERT_TRUE(first) << first.error().message;
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 0u);  // the link carries its token
    EXPECT_EQ(record_runs(), 6u);
    // At 19 seconds the answer is still served from the cache; one second later, at exactly 20, it
    // has expired and six new runs bring the count to 12.
    clock.advance(std::chrono::seconds(19));
    auto again = read_feishu_source_cached(ctx, conn, false);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->digest, first->digest);
    EXPECT_EQ(record_runs(), 6u);
    clock.advance(std::chrono::seconds(1));
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    EXPECT_EQ(record_runs(), 12u);
    // A probe asks for one column per table and never uses the cache.
    auto probe = read_feishu_source_cached(ctx, conn, true);
    ASSERT_TRUE(probe);
    EXPECT_EQ(record_runs(), 18u);
}

TEST_F(SourceReads, TwoCachedReadsTogetherRunTheToolOnce) {
    // The first read's table list is held back until the second has queued.
    const std::string tables = Json{{"ok", true}, {"identity", "user"}, {"data", {{"tables", base["tables"]}}}}.dump();
    // Holds the first table list only; the canned answer carries the same tables as the Base, so
    // the held read goes on normally once released.
    fake.faults(Json{{{"match", {"base", "+table-list"}}, {"times", 1}, {"stdout", tables}, {"wait_for", "release"}}});
    auto a = std::async(std::launch::async, [&] { return read_feishu_source_cached(ctx, conn, false); });
    while (fake.count({"base", "+table-list"}) < 1) std::this_thread::sleep_for(std::chrono::milliseconds(2));
    // Started only after the first read has reached the tool, so it is certain which of the two
    // does the work.
    auto b = std::async(std::launch::async, [&] { return read_feishu_source_cached(ctx, conn, false); });
    // Gives the second read time to join the first. Should it be slower, it would find the stored
    // answer instead, and the counts below would still be 1 and 6.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    fake.write("release", "");
    auto ra = a.get(), rb = b.get();
    ASSERT_TRUE(ra) << ra.error().message;
    ASSERT_TRUE(rb) << rb.error().message;
    EXPECT_EQ(ra->digest, rb->digest);
    EXPECT_EQ(fake.count({"base", "+table-list"}), 1u);
    EXPECT_EQ(record_runs(), 6u);
}

TEST_F(SourceReads, UnreadableTablesAndWikiLinksAreNotCached) {
    base["tables"][3]["name"] = "改过名的表";
    save();
    auto r = read_feishu_source_cached(ctx, conn, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(table(*r, TableKind::ArchiveRequests).status, ReadStatus::NotRead);
    const std::size_t runs = record_runs();
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    // The second read costs as many runs as the first, so one unreadable table keeps the whole
    // answer out of the cache, including the tables that were read well.
    EXPECT_EQ(record_runs(), 2 * runs);

    token += "w";  // another Base: the first one's table list stays cached for 600 s
    SetUp();
    const std::string wiki = "https://acme.feishu.cn/wiki/wk" + token;
    // Tells the fake which Base the wiki link leads to. The link carries no Base token itself, so
    // the tool has to be asked, and the result then shows the direct Base link.
    fake.write("wiki.json", Json{{wiki, token}}.dump());
    conn.base_url = wiki;
    auto w = read_feishu_source_cached(ctx, conn, false);
    ASSERT_TRUE(w) << w.error().message;
    EXPECT_EQ(w->base_url, "https://acme.feishu.cn/base/" + token);
    EXPECT_EQ(fake.count({"base", "+url-resolve"}), 1u);
    const std::size_t before = record_runs();
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    EXPECT_EQ(record_runs(), before + 6);
}

TEST_F(SourceReads, WritesAndInvalidationsKeepTheCacheHonest) {
    const FeishuCliContext paced = paced_cli_context(ctx);
    // Writes and cached reads meet only if both use the same account key, so it is derived from
    // the paced context and not made up here.
    const std::string key = account_key(paced);
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    EXPECT_EQ(record_runs(), 6u);
    {
        // Two marks on one Base show that writes are counted rather than flagged: the end of the
        // first must not reopen the cache while the second still runs.
        FeishuWriteMark one = begin_write_invalidation(token, key);
        FeishuWriteMark two = begin_write_invalidation(token, key);
        EXPECT_EQ(writes_in_flight_for_base(key, token), 2u);
        // While a write runs nothing is served from or stored in the cache.
        ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
        EXPECT_EQ(record_runs(), 12u);
        { FeishuWriteMark gone = std::move(one); }
        // Moving a mark hands its count over. Ending the new owner takes away one, and the emptied
        // `one` must not take another at the end of the scope, or the zero expected below would be
        // wrong.
        EXPECT_EQ(writes_in_flight_for_base(key, token), 1u);
    }
    EXPECT_EQ(writes_in_flight_for_base(key, token), 0u);
    EXPECT_EQ(account_read_counters(key).writes_in_flight, 0u);
    // Reads again although the cache had an answer before the writes and another read ran during
    // them: neither may be served now, so the count goes from 12 to 18.
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    EXPECT_EQ(record_runs(), 18u);
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    EXPECT_EQ(record_runs(), 18u);  // stored again once no write runs
    // The Base's invalidation drops the read and its cached structure.
    const std::size_t lists = fake.count({"base", "+table-list"});
    invalidate_bankruptcy_source_cache(token);
    ASSERT_TRUE(read_feishu_source_cached(ctx, conn, false));
    EXPECT_EQ(record_runs(), 24u);
    EXPECT_EQ(fake.count({"base", "+table-list"}), lists + 1);
    // A Base under deletion is not read.
    mark_base_deleting(token);
    // The answer is kept and the mark removed before anything is asserted, so that a failed check
    // can't leave the Base marked as being deleted.
    auto refused = read_feishu_source_cached(ctx, conn, false);
    unmark_base_deleting(token);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().message, "这张飞书表正在删除或已删除，请先查询删除结果。");
}

}  // namespace
}  // namespace qm::bankruptcy

namespace qm::bankruptcy {
namespace {

TEST_F(SourceReads, ATimedOutPageIsCleanedUpAndReadOnceMore) {
    // The stale file of the first attempt must not be read by the retry.
    ctx.second = std::chrono::milliseconds(20);
    // Applies once, so the first page request hangs until its time-out and the repeat gets a
    // normal answer.
    fake.faults(Json{{{"match", {"base", "+record-list", "--base-token", token, "--table-id", "tblT"}},
                      {"times", 1},
                      {"hang", true}}});
    auto r = read_feishu_base_source(ctx, conn, {TableKind::Tasks}, std::nullopt, false, false);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->tables[0].status, ReadStatus::Ready) << r->tables[0].message.value_or("");
    EXPECT_EQ(record_runs(), 2u);
    // A second time-out is the table's failure.
    fake.faults(Json{{{"match", {"base", "+record-list"}}, {"hang", true}}});
    // This fault has no limit on its uses, so the repeat hangs as well. The count goes from 2 to
    // 4, which shows one repeat per page and no more.
    auto twice = read_feishu_base_source(ctx, conn, {TableKind::Tasks}, std::nullopt, false, false);
    ASSERT_TRUE(twice);
    EXPECT_EQ(twice->tables[0].status, ReadStatus::Failed);
    EXPECT_EQ(record_runs(), 4u);
}

// A reset clears what was read for the account but must keep the number of running writes: the
// mark is still alive and will lower that number when it ends. The reset also counts as one
// invalidation, so a read begun before it can be told from a later one.
TEST_F(SourceReads, AResetKeepsTheCountOfWritesInFlight) {
    const std::string key = account_key(paced_cli_context(ctx));
    // This write names no Base, and it is looked up below the same way, with nullopt.
    FeishuWriteMark mark = begin_write_invalidation(std::nullopt, key);
    const auto before = account_read_counters(key);
    reset_account_read_state(key);
    const auto after = account_read_counters(key);
    EXPECT_EQ(after.writes_in_flight, 1u);
    EXPECT_EQ(after.invalidations, before.invalidations + 1);
    EXPECT_EQ(writes_in_flight_for_base(key, std::nullopt), 1u);
}

}  // namespace
}  // namespace qm::bankruptcy

namespace qm::bankruptcy {
namespace {

TEST_F(SourceReads, AFieldMemoListsATableOncePerTask) {
    const CliArgs fields = {"base", "+field-list", "--base-token", token, "--table-id", "tblT"};
    // A context without a memo asks the tool each time, which sets the starting count of 2.
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(read_table_field_list(ctx, fake.work(), token, "tblT"));
    EXPECT_EQ(fake.count(fields), 2u);
    FeishuCliContext task = ctx;
    task.field_memo = std::make_shared<FieldListMemo>();
    // Copied before the memo holds anything. The copy shares the pointer, so an answer read
    // through `task` is found through `copy`, and the count rises only from 2 to 3.
    const FeishuCliContext copy = task;
    auto a = read_table_field_list(task, fake.work(), token, "tblT");
    auto b = read_table_field_list(copy, fake.work(), token, "tblT");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    EXPECT_EQ((*a)["fields"].size(), 2u);
    EXPECT_EQ(fake.count(fields), 3u);
    mark_base_deleting(token);
    // The memo already holds this table's fields, yet the call must fail: the check for a Base
    // being deleted comes before a remembered answer is given out.
    auto refused = read_table_field_list(copy, fake.work(), token, "tblT");
    unmark_base_deleting(token);
    EXPECT_FALSE(refused);
}

}  // namespace
}  // namespace qm::bankruptcy
