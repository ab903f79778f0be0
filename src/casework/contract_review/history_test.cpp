/*
 * These tests run the review history against a copied business database and real files in a
 * temporary layout. They insert records through the public functions, change files or rows behind
 * their back, and then read the outcome through the detail, the list or plain SQL. The fixture's
 * manual clock drives the inserts and most sweeps, and file times are set relative to it, so that
 * ages such as 599 s and 600 s are exact. One test starts this same binary again as a child
 * process. A static initializer takes that child over before any test can run, does one insert and
 * ends the process.
 */
#include "casework/contract_review/history.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/core/ids.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/host_scope.h"
#include "case/materials/file_identity.h"

namespace qm::contract_review {
namespace {

namespace fs = std::filesystem;
using db::testing::exec_on;
using db::testing::scalar_int_on;
using db::testing::scalar_text_on;

// Four risks with differently spelled levels, one of them in lower case with a leading space. The
// insert test expects the stored counts 1/1/2, which add up to these four entries.
constexpr std::string_view kResult =
    R"({"conclusion":{"verdict":"修改后可签"},"risks":[{"level":"P0","title":"a"},{"level":" p1","title":"b"},)"
    R"({"level":"高","title":"c"},{"level":"P2","title":"d"}]})";

// Truncates in place, so writing to an existing path changes the content but leaves it the same
// file. The stream closes on return, so the next call sees the whole content.
void write(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}
// A file that cannot be opened reads as an empty string.
std::string read(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}
// Works on folders as well as files, and on a link itself rather than its target. Writing, adding
// or removing entries moves the times again, so call this after the last such change. A failed
// assertion here leaves only this helper, not the calling test.
void set_mtime(const fs::path& path, core::SystemTime t) {
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
    timespec times[2];
    times[0].tv_sec = times[1].tv_sec = ns / 1'000'000'000;
    times[0].tv_nsec = times[1].tv_nsec = ns % 1'000'000'000;
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}
// Puts quotes around the text without escaping, so pass only text that has no single quote in it.
std::string q(std::string_view text) { return "'" + std::string(text) + "'"; }

// A free function rather than a fixture member, because the killed child has no fixture and must
// still build the same input. The digest and identity of the source stay unset.
ReviewRecordInput record_input(const std::string& ds, const fs::path& source) {
    ReviewRecordInput in;
    in.data_space_id = ds;
    in.contract_name = "设备买卖合同";
    in.contract_type = "买卖";
    in.verdict = "修改后可签";
    in.stance = "party_a";
    in.strictness = "normal";
    in.reviewer_name = "王律师";
    in.paragraph_count = 12;
    in.source_path = source;
    in.result_json = std::string(kResult);
    in.opinion_md = "# 审查意见";
    return in;
}

// Its presence turns a start of this binary into the insert child; its value carries the four
// parameters, joined by "|".
constexpr const char* kInsertKillEnv = "QM_REVIEW_INSERT_KILL";

// In the child: an insert on the given database and layout that waits (a
// minute at most) for the write lock the parent holds, to be killed there.
[[maybe_unused]] const bool insert_kill_child_ran = [] {
    // This runs during static initialization, before main. In an ordinary run the variable is
    // absent and the tests go on as usual. In the child each path below ends in _Exit, so the test
    // framework is never reached.
    const char* order = std::getenv(kInsertKillEnv);
    if (!order) return false;
    std::vector<std::string> parts;
    std::stringstream in(order);
    for (std::string part; std::getline(in, part, '|');) parts.push_back(part);
    // A "|" inside one of the paths would give a fifth part and end here with code 2.
    if (parts.size() != 4) std::_Exit(2);  // database, app root, data space, source
    db::ConnectOptions connect = db::business_connect_options(parts[0]);
    // Longer than the 50 s for which the parent looks for the copy, so the child does not give up
    // on the lock before it is killed.
    connect.busy_timeout = std::chrono::seconds(60);
    auto database = db::open_business_pool(connect);
    if (!database) std::_Exit(3);
    const auto paths = base::build_v5_paths(parts[1], base::AppVariant::Stable);
    // No clock is passed, so the child works by the system time, unlike the inserts of the
    // fixture.
    auto id = insert_contract_review_record(database->pool(), paths, record_input(parts[2], parts[3]));
    // Reaching this line means that the insert returned instead of waiting: 5 after success, 6
    // after failure. The parent accepts neither, since it requires a death by signal.
    std::_Exit(id ? 5 : 6);
}();

// Gives each test its own layout, database copy, data space and source document. Tests that need a
// damaged or older state make it with SQL or file operations after a normal insert.
class ReviewHistory : public ::testing::Test {
protected:
    void SetUp() override {
        paths = db::testing::fresh_layout(dir);
        auto opened = db::testing::copy_business_database(paths);
        ASSERT_TRUE(opened) << opened.error().text();
        database.emplace(std::move(*opened));
        // Adds a personal data space when the copied database holds none, so that the resolution
        // below has one to find.
        if (scalar_int_on(*database, "SELECT count(*) FROM data_spaces") == 0)
            exec_on(*database, "INSERT INTO data_spaces (id, kind, created_at) VALUES (" + q(core::new_uuid_v4()) +
                                   ", 'personal', '2026-01-01T00:00:00+00:00')");
        auto space = db::resolve_host_data_space(pool());
        ASSERT_TRUE(space) << space.error();
        ds = *space;
        fs::create_directories(dir / "work");
        source = dir / "work" / "设备买卖合同.docx";
        write(source, "word bytes");
    }
    db::Pool& pool() { return database->pool(); }
    ReviewRecordInput input() { return record_input(ds, source); }
    // Reports a failure without stopping the test and then returns an empty id, so later checks on
    // that id fail as well.
    std::string insert(const ReviewRecordInput& in) {
        auto id = insert_contract_review_record(pool(), paths, in, clock);
        EXPECT_TRUE(id) << (id ? "" : id.error());
        return id.value_or("");
    }
    // Reads the row directly, past the functions under test. The name goes into the statement as
    // it is, so it may also be an expression, such as the joined risk counts.
    std::string column(const std::string& id, const std::string& name) {
        return scalar_text_on(*database, "SELECT " + name + " FROM contract_review_records WHERE id = " + q(id))
            .value_or("<null>");
    }
    fs::path root() const { return paths.v5_dir / std::string(kManagedCopyFolder); }

    // Declared before the database, so it is destroyed after it: the database is closed while its
    // folder still exists.
    qm::testing::TempDir dir;
    base::V5Paths paths;
    std::optional<db::V5Database> database;
    std::string ds;
    fs::path source;
    core::ManualClock clock{core::SystemTime{std::chrono::seconds{1'800'000'000}}};
};

TEST_F(ReviewHistory, InsertKeepsAManagedCopyAndTheDetailTracksIt) {
    const std::string id = insert(input());
    EXPECT_EQ(column(id, "p0_count || '/' || p1_count || '/' || p2_count"), "1/1/2");
    EXPECT_EQ(column(id, "status"), "completed");
    EXPECT_EQ(column(id, "revision"), "1");
    const fs::path copy = column(id, "managed_copy_path");
    // The stored path is the resolved one, so the expected root has to be made canonical before
    // the two can be equal.
    EXPECT_EQ(copy, fs::canonical(root()) / id / "设备买卖合同.docx");
    EXPECT_EQ(read(copy), "word bytes");
    EXPECT_EQ(column(id, "managed_copy_byte_size"), "10");
    EXPECT_EQ(column(id, "managed_copy_error"), "<null>");
    // The folder's mode must be exactly 0700: full access for the owner and none for group or
    // others.
    EXPECT_EQ(fs::status(root() / id).permissions() & fs::perms::all, fs::perms::owner_all);

    auto detail = get_contract_review_record(pool(), ds, id);
    ASSERT_TRUE(detail) << detail.error();
    EXPECT_EQ((*detail)["sourceState"], "available");
    EXPECT_EQ((*detail)["sourcePath"], copy.string());
    EXPECT_EQ((*detail)["originalFileName"], "设备买卖合同.docx");
    EXPECT_EQ((*detail)["response"]["paragraph_count"], 12);
    EXPECT_EQ((*detail)["response"]["result"]["conclusion"]["verdict"], "修改后可签");
    EXPECT_TRUE((*detail)["deletedAt"].is_null());
    // The order of the keys is part of the check, so adding or moving a field in the detail means
    // changing this list too.
    std::vector<std::string> keys;
    for (auto& [k, v] : detail->items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "stance", "strictness", "createdAt", "deletedAt", "response",
                                              "sourcePath", "sourceState", "sourceMessage", "originalFileName",
                                              "originalPath", "status", "failureReason"}));

    // From here on the original and the copy differ. Only changes to the copy may move the state,
    // first to changed by its content and then to missing by its removal.
    write(source, "the user edits their own file");
    EXPECT_EQ((*get_contract_review_record(pool(), ds, id))["sourceState"], "available") << "the copy is what counts";
    write(copy, "edited copy");
    auto changed = *get_contract_review_record(pool(), ds, id);
    EXPECT_EQ(changed["sourceState"], "changed");
    EXPECT_EQ(changed["sourceMessage"],
              "受管合同副本内容与审查时已不一致(可能被编辑或替换)。修订批注版无法保证落痕位置，请重新审查原合同。");
    fs::remove(copy);
    auto missing = *get_contract_review_record(pool(), ds, id);
    EXPECT_EQ(missing["sourceState"], "missing");
    EXPECT_EQ(missing["sourceMessage"],
              "本次审查保存的受管合同副本已不在原路径(可能被移动、改名或删除)。审查意见书仍可导出；修订批注版需要这份文件，请重新审查原合同。");
}

TEST_F(ReviewHistory, CopyFailuresAreRecordedNotFatal) {
    {
        // Seeking to the limit and writing one byte gives 209,715,201 bytes, one more than
        // allowed. The skipped range is a hole where the file system supports it, so little disk
        // space is used.
        std::ofstream big(dir / "work" / "big.docx", std::ios::binary);
        big.seekp(static_cast<std::streamoff>(kMaxManagedCopyBytes));
        big.put('x');
    }
    auto in = input();
    in.source_path = dir / "work" / "big.docx";
    const std::string big = insert(in);
    EXPECT_EQ(column(big, "managed_copy_error"), "合同文件超过受管副本上限（200 MB），未能保存受管副本。");
    EXPECT_EQ(column(big, "managed_copy_path"), "<null>");
    // A failed copy must not leave an empty record folder behind.
    EXPECT_FALSE(fs::exists(root() / big));
    auto detail = *get_contract_review_record(pool(), ds, big);
    EXPECT_EQ(detail["sourceState"], "unavailable");
    EXPECT_EQ(detail["sourceMessage"], "合同文件超过受管副本上限（200 MB），未能保存受管副本。审查意见书仍可导出；"
                                       "修订批注版需要受管合同副本，请重新审查原合同。");

    in.source_path = dir / "work" / "gone.docx";
    EXPECT_EQ(column(insert(in), "managed_copy_error"), "审查用的合同工作副本已不存在，未能保存受管副本。");
    in.source_path = dir / "work";
    EXPECT_EQ(column(insert(in), "managed_copy_error"), "审查用的合同工作副本不是文件，未能保存受管副本。");
    // The link points to a valid document and is still refused, which shows that the source is not
    // followed through links.
    fs::create_symlink(source, dir / "work" / "link.docx");
    in.source_path = dir / "work" / "link.docx";
    EXPECT_EQ(column(insert(in), "managed_copy_error"), "审查用的合同工作副本不是文件，未能保存受管副本。");

    // These bytes are not valid UTF-8, so the name cannot be kept and the copy gets the fallback
    // name 合同.docx.
    const fs::path odd = dir / "work" / "\xff\xfe.docx";
    write(odd, "odd");
    in.source_path = odd;
    const std::string renamed = insert(in);
    EXPECT_EQ(fs::path(column(renamed, "managed_copy_path")).filename(), "合同.docx");
    EXPECT_FALSE(create_managed_copy(paths, "short-id", source)) << "a 31-character id";
    // 31 digits is one below the shortest accepted id. The next line has an accepted length but a
    // letter that is no hex digit. Both are refused at the folder step.
    EXPECT_EQ(create_managed_copy(paths, std::string(31, 'a'), source).error(), ManagedCopyFailure::dir_unavailable);
    EXPECT_EQ(create_managed_copy(paths, std::string(32, 'g'), source).error(), ManagedCopyFailure::dir_unavailable);
}

TEST_F(ReviewHistory, UnfinishedReviewsAndRefusedRows) {
    auto in = input();
    // A bare conclusion is enough for the result to parse, so a review stopped halfway can still
    // be stored.
    in.result_json = R"({"conclusion":{}})";
    in.opinion_md = "模型写到一半";
    in.outcome = ReviewOutcomeKind::cancelled;
    in.failure_reason = "已停止审查，后台不再调用模型。";
    const std::string cancelled = insert(in);
    EXPECT_EQ(column(cancelled, "status"), "cancelled");
    EXPECT_EQ(column(cancelled, "failure_reason"), "已停止审查，后台不再调用模型。");
    EXPECT_NE(column(cancelled, "managed_copy_path"), "<null>");
    in.outcome = ReviewOutcomeKind::failed;
    EXPECT_EQ(column(insert(in), "status"), "failed");

    in = input();
    // Without a conclusion the insert stops at parsing, before a copy is made. This attempt
    // therefore adds no folder to the count at the end.
    in.result_json = R"({"risks":[]})";
    EXPECT_EQ(insert_contract_review_record(pool(), paths, in, clock).error(),
              "审查记录结果解析失败:missing field `conclusion` at line 1 column 12");
    in = input();
    // The blank name is refused only when the row is written, after the copy was made.
    in.contract_name = "  ";
    auto refused = insert_contract_review_record(pool(), paths, in, clock);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(refused.error().starts_with("保存合同审查记录失败:")) << refused.error();
    EXPECT_EQ(scalar_int_on(*database, "SELECT count(*) FROM contract_review_records"), 2);
    // The three folders belong to the cancelled, the failed and the refused insert. Each insert
    // sweeps first, so the refused one has to stay the last for its orphan to be counted here.
    size_t folders = std::distance(fs::directory_iterator(root()), fs::directory_iterator());
    EXPECT_EQ(folders, 3u) << "the copy of the refused row stays as an orphan for the sweep";
}

TEST_F(ReviewHistory, RecycleAndRestore) {
    const std::string id = insert(input());
    ASSERT_TRUE(delete_contract_review_record(pool(), ds, id, clock));
    const std::string first = column(id, "deleted_at");
    // Moves the time on, so that an overwritten deleted_at would differ from the first one.
    clock.advance(std::chrono::seconds(5));
    ASSERT_TRUE(delete_contract_review_record(pool(), ds, id, clock));
    EXPECT_EQ(column(id, "deleted_at"), first);
    // The insert gives revision 1 and each of the two deletes adds one, although the second leaves
    // deleted_at as it was.
    EXPECT_EQ(column(id, "revision"), "3");
    auto recycled = get_contract_review_record(pool(), ds, id);
    ASSERT_TRUE(recycled);
    EXPECT_EQ((*recycled)["deletedAt"], first);
    EXPECT_EQ((*list_contract_review_records(pool(), ds, true)).records.size(), 1u);
    EXPECT_EQ((*list_contract_review_records(pool(), ds, false)).records.size(), 0u);
    ASSERT_TRUE(restore_contract_review_record(pool(), ds, id));
    EXPECT_EQ(column(id, "deleted_at"), "<null>");
    EXPECT_EQ(restore_contract_review_record(pool(), ds, id).error(), "合同审查记录不存在或不在回收站");
    // Delete and restore reject a malformed id as invalid, while the detail below reports the same
    // id as not found.
    EXPECT_EQ(delete_contract_review_record(pool(), ds, id + " ").error(), "合同审查记录标识无效");
    EXPECT_EQ(restore_contract_review_record(pool(), ds, "").error(), "合同审查记录标识无效");
    EXPECT_EQ(get_contract_review_record(pool(), ds, id + " ").error(), "合同审查记录不存在");
    // A record of another data space gets the same answer as one that does not exist.
    EXPECT_EQ(delete_contract_review_record(pool(), "other-space", id).error(), "合同审查记录不存在");

    // Damages the stored result, to show that the detail fails with the parse error instead of
    // returning a partial record.
    exec_on(*database, "UPDATE contract_review_records SET result_json = '{\"risks\":1}' WHERE id = " + q(id));
    EXPECT_TRUE(get_contract_review_record(pool(), ds, id).error().starts_with("审查记录结果解析失败:"));
}

TEST_F(ReviewHistory, ListStopsAtTwoHundred) {
    auto add = [&](int n) {
        // Plain SQL avoids 200 file copies. The status column is left out, so the "completed"
        // checked below comes from the table's default, and the source path leads nowhere, so the
        // source counts as not available.
        for (int i = 0; i < n; ++i)
            exec_on(*database, "INSERT INTO contract_review_records (id, data_space_id, contract_name, stance, strictness, "
                               "reviewer_name, source_path, result_json, created_at) VALUES (" +
                                   q(core::new_uuid_v4()) + ", " + q(ds) + ", '合同', 'neutral', 'normal', '律师', "
                                   "'/nowhere/合同.docx', '{\"conclusion\":{}}', '2026-01-02T00:00:00+00:00')");
    };
    add(200);
    auto all = list_contract_review_records(pool(), ds, false);
    ASSERT_TRUE(all) << all.error();
    EXPECT_EQ(all->records.size(), 200u);
    EXPECT_FALSE(all->truncated);
    EXPECT_EQ(all->records[0]["sourceAvailable"], false);
    EXPECT_EQ(all->records[0]["status"], "completed");
    // The 201st row is the first beyond the limit: the list stays at 200 and only now reports that
    // it was cut.
    add(1);
    auto more = list_contract_review_records(pool(), ds, false);
    EXPECT_EQ(more->records.size(), 200u);
    EXPECT_TRUE(more->truncated);
}

TEST_F(ReviewHistory, SourceWithoutCopyIsCheckedByIdentity) {
    const std::string id = insert(input());
    auto identity = materials::hash_file_stable(source, 1);
    ASSERT_TRUE(identity);
    // Clears the copy and both digests, so the file identity is all that is left to compare.
    exec_on(*database, "UPDATE contract_review_records SET managed_copy_path = NULL, managed_copy_sha256 = NULL, "
                       "source_sha256 = NULL, source_file_identity = " + q(identity->file_identity) + " WHERE id = " + q(id));
    EXPECT_EQ((*get_contract_review_record(pool(), ds, id))["sourceState"], "available");
    // Same content, another file in its place.
    fs::rename(source, dir / "work" / "old.docx");
    // The first file still exists under its new name, so its inode cannot be reused and the new
    // file is a distinct one.
    write(source, "word bytes");
    auto replaced = *get_contract_review_record(pool(), ds, id);
    EXPECT_EQ(replaced["sourceState"], "changed");
    EXPECT_EQ(replaced["sourceMessage"], "原合同文件与审查时已不是同一份(可能被替换)。修订批注版无法保证落痕位置，请重新审查原合同。");
    EXPECT_EQ(replaced["sourcePath"], source.string());
}

TEST_F(ReviewHistory, SweepRemovesIdleOrphansAndStaleResidues) {
    EXPECT_TRUE(sweep_contract_review_copies(pool(), paths.v5_dir, clock)) << "no root folder yet";
    const auto now = clock.now();
    // Orphans: one idle 599 s, one 600 s.
    for (auto [name, age] : {std::pair{std::string(36, 'a'), 599}, std::pair{std::string(36, 'b'), 600}}) {
        // 36 hex letters pass as a record id, but no row has them, which makes both folders
        // orphans.
        fs::create_directories(root() / name);
        write(root() / name / "合同.docx", "x");
        // Comes after the write, because creating a file in the folder renews the folder's own
        // time.
        set_mtime(root() / name, now - std::chrono::seconds(age));
    }
    // A live record whose copy is missing, with two stale residues and a
    // fresh one (a purge that may still be running).
    const std::string lost = insert(input());
    const fs::path lost_copy = column(lost, "managed_copy_path");
    fs::remove(lost_copy);
    for (auto [name, age] : {std::pair{".quillmark-purge-1", 700}, std::pair{".quillmark-purge-2", 700},
                             std::pair{".quillmark-purge-3", 10}}) {
        // Each residue holds its own name, so the content of the restored copy tells which residue
        // it came from.
        write(root() / lost / name, name);
        set_mtime(root() / lost / name, now - std::chrono::seconds(age));
    }
    // A live record whose copy is there: its stale residue goes.
    const std::string kept = insert(input());
    write(root() / kept / ".quillmark-purge-x", "old");
    set_mtime(root() / kept / ".quillmark-purge-x", now - std::chrono::seconds(601));
    // The writes above stamped both folders with the machine's time, which has no relation to the
    // manual clock.
    for (const auto& folder : {root() / lost, root() / kept}) set_mtime(folder, now);

    ASSERT_TRUE(sweep_contract_review_copies(pool(), paths.v5_dir, clock));
    EXPECT_TRUE(fs::exists(root() / std::string(36, 'a')));
    EXPECT_FALSE(fs::exists(root() / std::string(36, 'b')));
    EXPECT_EQ(read(lost_copy), ".quillmark-purge-1") << "the first residue becomes the copy again";
    EXPECT_FALSE(fs::exists(root() / lost / ".quillmark-purge-2"));
    EXPECT_TRUE(fs::exists(root() / lost / ".quillmark-purge-3"));
    EXPECT_FALSE(fs::exists(root() / kept / ".quillmark-purge-x"));
    EXPECT_TRUE(fs::exists(column(kept, "managed_copy_path")));

    // A path that does not exist counts as not stale, and so does a file an hour ahead of the
    // clock.
    EXPECT_FALSE(leftover_is_stale(root() / "none"));
    write(root() / "future", "x");
    set_mtime(root() / "future", now + std::chrono::seconds(3600));
    EXPECT_FALSE(leftover_is_stale(root() / "future", clock));
}

// A program killed after the copy is written and before its row commits
// leaves no row; the copy's folder is an orphan that the sweep keeps while
// it may still belong to an insert and removes once idle for 600 s.
TEST_F(ReviewHistory, AnInsertKilledBetweenTheCopyAndTheRowLeavesOnlyAnOrphanTheSweepRemoves) {
    // Asks the open connection for its file, so the child is sure to open the same database.
    const std::string db_path = scalar_text_on(*database, "SELECT file FROM pragma_database_list WHERE name = 'main'").value_or("");
    ASSERT_FALSE(db_path.empty());
    // The write lock keeps the child's row from being written.
    std::optional<db::WriteTxn> held;
    {
        // An immediate transaction takes the write lock at once. The child can still make its copy
        // but then waits at its own transaction.
        auto begun = db::begin_immediate_transaction(pool());
        ASSERT_TRUE(begun) << begun.error().text();
        held.emplace(std::move(*begun));
    }

    // The order of the fields must match the way the child splits them.
    const std::string order =
        db_path + "|" + paths.app_root.string() + "|" + ds + "|" + source.string();
    // The child executes the binary afresh instead of going on from the fork, because SQLite
    // connections must not be carried across one. Listing the tests is a harmless fallback, should
    // the initializer not take over.
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setenv(kInsertKillEnv, order.c_str(), 1);
        ::execl("/proc/self/exe", "review-insert-kill", "--gtest_list_tests", static_cast<char*>(nullptr));
        std::_Exit(7);
    }
    ASSERT_GT(pid, 0);
    // Killed once the copy is whole.
    const auto whole_copy = [&]() -> std::optional<fs::path> {
        // The root folder may not exist yet; the error code turns that into an empty loop and
        // another try.
        std::error_code ec;
        for (const auto& folder : fs::directory_iterator(root(), ec))
            for (const auto& file : fs::directory_iterator(folder.path(), ec))
                if (file.is_regular_file(ec) && file.file_size(ec) == fs::file_size(source)) return folder.path();
        return std::nullopt;
    };
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(50);
    std::optional<fs::path> orphan;
    int status = 0;
    // Stops when the copy is found, when the time is up or when the child has ended by itself. In
    // the last case this call has already reaped the child, so the wait after the kill fails the
    // test.
    while (!(orphan = whole_copy()) && std::chrono::steady_clock::now() < until && ::waitpid(pid, &status, WNOHANG) == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ::kill(pid, SIGKILL);
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    ASSERT_TRUE(orphan) << "the child never wrote its copy";
    // Frees the write lock, which the insert at the end of the test needs.
    held.reset();  // rolled back

    EXPECT_EQ(scalar_int_on(*database, "SELECT count(*) FROM contract_review_records"), 0) << "no half-written row";
    // The restarted program's sweep, by the folder's idle time.
    struct stat st {};
    // The child stamped the folder with the machine's time, so the clocks below start from that
    // stamp and not from the fixture's clock.
    ASSERT_EQ(::lstat(orphan->c_str(), &st), 0);
    const core::SystemTime idle_since{std::chrono::seconds{st.st_mtim.tv_sec} + std::chrono::nanoseconds{st.st_mtim.tv_nsec}};
    // The 599 s case must come first, since the 600 s case removes the folder that both use.
    for (const auto& [name, idle, kept] : {std::tuple{"idle 599 s: an insert may still commit", 599, true},
                                          std::tuple{"idle 600 s: removed", 600, false}}) {
        SCOPED_TRACE(name);
        core::ManualClock later{idle_since + std::chrono::seconds(idle)};
        ASSERT_TRUE(sweep_contract_review_copies(pool(), paths.v5_dir, later));
        EXPECT_EQ(fs::exists(*orphan), kept);
    }
    // The next insert keeps its own copy.
    const std::string id = insert(input());
    EXPECT_TRUE(fs::exists(column(id, "managed_copy_path")));
}

}  // namespace
}  // namespace qm::contract_review

#include <thread>

namespace qm::contract_review {
namespace {

// Residues that cannot be deleted are counted and reported together; an
// insert that meets them still writes its row.
TEST_F(ReviewHistory, UndeletableResiduesAreCountedAndTheInsertGoesOn) {
    const std::string id = insert(input());
    const auto folder = root() / id;
    const auto now = clock.now();
    // At 900 s the residues are well past the 600 s limit, so only the folder's mode keeps them
    // from being deleted.
    for (int i = 0; i < 3; ++i) {
        const auto residue = folder / (".quillmark-purge-" + std::to_string(i));
        write(residue, "old");
        set_mtime(residue, now - std::chrono::seconds(900));
    }
    ::chmod(folder.c_str(), 0555);
    std::string swept;
    bool inserted = false;
    // A privileged user ignores the mode bits, so the override has to be dropped first. That
    // happens on a thread of its own, which ends right after the two calls.
    std::thread worker([&] {
        if (!qm::testing::drop_permission_override()) {
            swept = "<cannot drop the permission override>";
            return;
        }
        auto result = sweep_contract_review_copies(pool(), paths.v5_dir, clock);
        swept = result ? "ok" : result.error();
        // This insert meets the same three residues in its own sweep and must still write its row.
        inserted = insert_contract_review_record(pool(), paths, input(), clock).has_value();
    });
    // The results may be read only after the join, and the folder must stay read-only until then.
    // Restoring its mode afterwards lets the temporary layout be removed.
    worker.join();
    ::chmod(folder.c_str(), 0700);
    EXPECT_EQ(swept, "3 个受管副本残留未能清理,下次再试");
    EXPECT_TRUE(inserted);
    EXPECT_EQ(scalar_int_on(*database, "SELECT count(*) FROM contract_review_records"), 2);
}

}  // namespace
}  // namespace qm::contract_review
