/*
 * Exercises number allocation against real files in temporary folders, checking both the returned
 * numbers and the bytes left on disk. Small helpers allocate a number and read the store back, so
 * a test can compare its state before and after a call. Forked children stand in for other
 * processes: one runs without root rights, one competes with threads for the lock, and one is
 * killed in the middle of a save. Refusal tests compare the exact message, or its fixed beginning
 * where a system reason follows.
 */
#include "casework/archive/archive_numbers.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <set>
#include <thread>

#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened reads as an empty
// string.
std::string read(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

fs::path store_path(const qm::testing::TempDir& dir) { return dir.path() / "archives" / "numbering.json"; }

// Returns an empty string after a failure, so the comparison in the calling test fails too and the
// test still runs on.
std::string assign(const qm::testing::TempDir& dir, const std::string& id, const std::string& type = "民事",
                   int year = 2026) {
    auto number = assign_archive_number(dir.path(), id, type, year);
    EXPECT_TRUE(number) << number.error();
    return number ? *number : std::string();
}

TEST(ArchiveNumbers, SequencesPerYearAndCode) {
    qm::testing::TempDir dir;
    EXPECT_EQ(assign(dir, "case-a"), "2026-MS-0001");
    // The lock file stays behind after the call; only the lock on it is released.
    EXPECT_TRUE(fs::exists(dir.path() / "archives" / "numbering.lock"));
    EXPECT_EQ(assign(dir, "case-b", "civil_commercial"), "2026-MS-0002");
    // A new code, and below a new year, starts its own sequence at 0001 even though MS for 2026
    // has already reached 0002.
    EXPECT_EQ(assign(dir, "case-c", "刑事"), "2026-XS-0001");
    EXPECT_EQ(assign(dir, "case-d", "民事", 2027), "2027-MS-0001");
    // The store is two-space JSON, assignments in case-id order.
    EXPECT_EQ(read(store_path(dir)),
              "{\n  \"version\": 1,\n  \"assignments\": {\n    \"case-a\": \"2026-MS-0001\",\n"
              "    \"case-b\": \"2026-MS-0002\",\n    \"case-c\": \"2026-XS-0001\",\n"
              "    \"case-d\": \"2027-MS-0001\"\n  }\n}");
}

TEST(ArchiveNumbers, SameCaseKeepsItsNumberWithoutRewritingTheStore) {
    qm::testing::TempDir dir;
    // The spaces are trimmed before the lookup, so this is the same case as the plain case-a used
    // below.
    EXPECT_EQ(assign(dir, "  case-a "), "2026-MS-0001");
    struct stat before {};
    ASSERT_EQ(::stat(store_path(dir).c_str(), &before), 0);
    const std::string bytes = read(store_path(dir));
    // Later year and another type: the case still has its one number.
    EXPECT_EQ(assign(dir, "case-a", "刑事", 2030), "2026-MS-0001");
    struct stat after {};
    ASSERT_EQ(::stat(store_path(dir).c_str(), &after), 0);
    EXPECT_EQ(before.st_mtim.tv_sec, after.st_mtim.tv_sec);
    EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
    // A save replaces the file by renaming a new one over it, which would show as a different
    // inode even if the bytes were equal.
    EXPECT_EQ(before.st_ino, after.st_ino);
    EXPECT_EQ(read(store_path(dir)), bytes);
}

TEST(ArchiveNumbers, CaseTypeCodes) {
    // Covers upper-case English, keywords inside longer texts, and a text with two matches, where
    // the criminal keyword beats the civil one. An empty text and 其他 match nothing and fall
    // through to QT.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"civil_commercial", "MS"}, {"CRIMINAL", "XS"},       {"刑事附带民事", "XS"}, {"", "QT"},
        {"行政诉讼", "XZ"},         {"Enforcement", "ZX"},    {"劳动仲裁", "ZC"},     {"常年法律顾问", "GW"},
        {"non_litigation", "FS"},   {"民商事", "MS"},         {"其他", "QT"},
    };
    for (const auto& [type, code] : cases) EXPECT_EQ(archive_case_type_code(type), code) << type;
}

TEST(ArchiveNumbers, SequenceArithmetic) {
    case_domain::NumberStore store{.version = 1, .assignments = {}};
    EXPECT_EQ(next_archive_sequence(store, "2026-MS"), 1u);
    // Only the first two entries count, as 9999 and 12, so the next is 10000. 2026-MSX-0100 lacks
    // the hyphen after MS, and 2026-MS- has no digits after the prefix.
    store.assignments = {{"a", "2026-MS-9999"}, {"b", "2026-MS-+0012"}, {"c", "2026-MSX-0100"}, {"d", "2026-MS-"}};
    EXPECT_EQ(next_archive_sequence(store, "2026-MS"), 10000u);
    store.assignments = {{"a", "2026-MS-4294967295"}};
    // The largest 32-bit value is returned unchanged instead of wrapping to 0.
    EXPECT_EQ(next_archive_sequence(store, "2026-MS"), 4294967295u);

    qm::testing::TempDir dir;
    qm::testing::write_file(store_path(dir), "{\"version\":1,\"assignments\":{\"old\":\"2026-MS-9999\"}}");
    // Past 9999 the number grows to five digits, because four is only the minimum width.
    EXPECT_EQ(assign(dir, "new"), "2026-MS-10000");
}

TEST(ArchiveNumbers, RefusalsLeaveTheStoreByteIdentical) {
    // Blank text, a missing or repeated key and an unknown version fail before the entries are
    // looked at. The remaining rows each break one rule for numbers: sequence 0, a missing part,
    // an unknown code, a year below 1990, and one number held by two cases.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "归档编号记录已损坏，未生成新编号，避免撞号。"},
        {" \n ", "归档编号记录已损坏，未生成新编号，避免撞号。"},
        {"{\"version\":1}", "归档编号记录已损坏，未生成新编号，避免撞号。"},
        {"{\"version\":1,\"version\":1,\"assignments\":{}}", "归档编号记录已损坏，未生成新编号，避免撞号。"},
        {"{\"version\":2,\"assignments\":{}}", "归档编号记录版本无法识别，未生成新编号，避免撞号。"},
        {"{\"version\":1,\"assignments\":{\"a\":\"2026-MS-0000\"}}", "归档编号记录已损坏或重复，未生成新编号，避免撞号。"},
        {"{\"version\":1,\"assignments\":{\"a\":\"2026-0001\"}}", "归档编号记录已损坏或重复，未生成新编号，避免撞号。"},
        {"{\"version\":1,\"assignments\":{\"a\":\"2026-AB-0001\"}}", "归档编号记录已损坏或重复，未生成新编号，避免撞号。"},
        {"{\"version\":1,\"assignments\":{\"a\":\"1989-MS-0001\"}}", "归档编号记录已损坏或重复，未生成新编号，避免撞号。"},
        {"{\"version\":1,\"assignments\":{\"a\":\"2026-MS-0001\",\"b\":\"2026-MS-0001\"}}",
         "归档编号记录已损坏或重复，未生成新编号，避免撞号。"},
    };
    for (const auto& [content, message] : cases) {
        qm::testing::TempDir dir;
        qm::testing::write_file(store_path(dir), content);
        auto number = assign_archive_number(dir.path(), "case-x", "民事", 2026);
        ASSERT_FALSE(number) << content;
        EXPECT_EQ(number.error(), message) << content;
        // A refusal must leave the file as it was found, so that whatever it still holds can be
        // recovered.
        EXPECT_EQ(read(store_path(dir)), content);
    }
}

TEST(ArchiveNumbers, BadCaseIdAndYear) {
    qm::testing::TempDir dir;
    // The last id needs its length given, or the string would end at the NUL and become a valid
    // "a".
    for (const std::string& id : std::vector<std::string>{"", "  ", "a/b", "a\\b", ".", "..", std::string("a\0b", 3)}) {
        auto number = assign_archive_number(dir.path(), id, "民事", 2026);
        ASSERT_FALSE(number);
        EXPECT_EQ(number.error(), "案件标识无效，未生成归档编号。");
    }
    // The values just outside the accepted range of 1990 to 2200.
    for (int year : {1989, 2201}) {
        auto number = assign_archive_number(dir.path(), "case", "民事", year);
        ASSERT_FALSE(number);
        EXPECT_EQ(number.error(), "本机年度无效，未生成归档编号。");
    }
    // Shows that bad input is turned away before the directory is created.
    EXPECT_FALSE(fs::exists(dir.path() / "archives"));
}

// A store whose metadata cannot be read is not an empty store: saving over
// it would drop every number it holds.
TEST(ArchiveNumbers, UnseenStoreIsARefusalNotAnEmptyStore) {
    qm::testing::TempDir dir;
    // With a regular file in place of the folder, stat fails with ENOTDIR, not ENOENT, so the
    // store does not count as missing.
    qm::testing::write_file(dir.path() / "archives", "not a folder");
    auto store = load_numbering_store(dir.path());
    ASSERT_FALSE(store);
    EXPECT_TRUE(store.error().starts_with("归档编号记录无法读取，未生成新编号，避免撞号：")) << store.error();
}

TEST(ArchiveNumbers, UnreadableStoreInAnUnprivilegedProcess) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to run a child as another user";
    // The child must reach the data root, so it lives in the shared
    // temporary folder rather than under the test's private home.
    char templ[] = "/tmp/qm-numbers-XXXXXX";
    // mkdtemp writes the final name into templ itself, so templ is the real path from here on.
    ASSERT_NE(::mkdtemp(templ), nullptr);
    // Removes the folder even when an ASSERT leaves the test early; the error_code overload keeps
    // the destructor from throwing.
    struct Cleanup {
        fs::path path;
        ~Cleanup() {
            std::error_code ec;
            fs::remove_all(path, ec);
        }
    } cleanup{templ};
    struct Root {
        fs::path p;
        const fs::path& path() const { return p; }
    } dir{templ};
    // Returns the error text in place of a number, so a failed comparison shows the reason.
    auto assign = [&](const std::string& id) {
        auto number = assign_archive_number(dir.path(), id, "民事", 2026);
        return number ? *number : number.error();
    };
    auto store_path = [](const Root& root) { return root.path() / "archives" / "numbering.json"; };
    EXPECT_EQ(assign("case-a"), "2026-MS-0001");
    const fs::path archives = dir.path() / "archives";
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    // Search permission lets the child reach the store and stat it, and the next line lets it open
    // the lock. The store itself keeps mode 0600, so the refusal has to come from reading the
    // file.
    ASSERT_EQ(::chmod(archives.c_str(), 0711), 0);
    ASSERT_EQ(::chmod((archives / "numbering.lock").c_str(), 0666), 0);
    const std::string before = read(store_path(dir));
    // Carries the child's result back, since an expectation that failed in the child would not be
    // counted in the parent.
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    if (child == 0) {
        ::close(fds[0]);
        // Sent unchanged if the identity switch fails, which then fails the parent's check instead
        // of passing for a refusal.
        std::string answer = "setuid failed";
        // The group must change first; once the user id is no longer root, setgid would not be
        // permitted.
        if (::setgid(qm::testing::kNobody) == 0 && ::setuid(qm::testing::kNobody) == 0) {
            auto number = assign_archive_number(dir.path(), "case-b", "民事", 2026);
            answer = number ? "number " + *number : number.error();
        }
        (void)!::write(fds[1], answer.data(), answer.size());
        ::_exit(0);
    }
    ::close(fds[1]);
    std::string answer;
    char buf[512];
    // Reads until end of file, which arrives only when every write end is closed; the parent
    // therefore closes its own copy first.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) answer.append(buf, n);
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    EXPECT_TRUE(answer.starts_with("归档编号记录无法读取，未生成新编号，避免撞号：")) << answer;
    EXPECT_EQ(read(store_path(dir)), before);
    // The refused attempt used up no number, so case-b now gets the one directly after case-a.
    EXPECT_EQ(assign("case-b"), "2026-MS-0002");
}

TEST(ArchiveNumbers, ThreadsAndASecondProcessGetConsecutiveNumbers) {
    qm::testing::TempDir dir;
    // Forked before any thread starts, because a child of a threaded process has only the calling
    // thread and may inherit locks held by the others.
    const pid_t child = ::fork();
    if (child == 0) {
        // Passed back as the exit status, which carries eight bits; at most 16 failures fit.
        int failures = 0;
        for (int i = 0; i < 16; ++i)
            if (!assign_archive_number(dir.path(), "proc-" + std::to_string(i), "民事", 2026)) ++failures;
        ::_exit(failures);
    }
    std::vector<std::thread> threads;
    // Sized before the threads start, so each writes its own element and no mutex is needed.
    std::vector<std::string> numbers(16);
    for (int i = 0; i < 16; ++i)
        threads.emplace_back([&, i] {
            auto number = assign_archive_number(dir.path(), "thread-" + std::to_string(i), "民事", 2026);
            numbers[i] = number ? *number : number.error();
        });
    for (auto& t : threads) t.join();
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    auto store = load_numbering_store(dir.path());
    ASSERT_TRUE(store) << store.error();
    ASSERT_EQ(store->assignments.size(), 32u);
    std::set<std::string> expected, held;
    for (int i = 1; i <= 32; ++i) expected.insert(fmt::format("2026-MS-{:04}", i));
    for (const auto& [id, number] : store->assignments) held.insert(number);
    // Equality with the full range 1 to 32 rules out both gaps and duplicates, whatever order the
    // writers ran in.
    EXPECT_EQ(held, expected);
    // What each thread was told must match what was stored for its case.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(store->assignments.at("thread-" + std::to_string(i)), numbers[i]);
}

TEST(ArchiveNumbers, WriterKilledDuringTheSaveLeavesTheOldStore) {
    qm::testing::TempDir dir;
    EXPECT_EQ(assign(dir, "case-a"), "2026-MS-0001");
    const std::string before = read(store_path(dir));
    const pid_t child = ::fork();
    if (child == 0) {
        (void)assign_archive_number(dir.path(), "case-b", "民事", 2026, [] { ::raise(SIGKILL); });
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Proves the child died in the hook before the rename; had the hook not run, it would have
    // exited normally with 0.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(read(store_path(dir)), before);
    // The lock died with the writer; the next allocations go on without a duplicate.
    EXPECT_EQ(assign(dir, "case-c"), "2026-MS-0002");
    // The number meant for case-b was never saved, so case-c took 0002 and case-b now gets 0003.
    EXPECT_EQ(assign(dir, "case-b"), "2026-MS-0003");
    EXPECT_TRUE(load_numbering_store(dir.path()));
}

TEST(ArchiveNumbers, FillsOnlyBlankFields) {
    qm::testing::TempDir dir;
    std::map<std::string, std::string> fields, notes;
    ASSERT_TRUE(fill_archive_numbers(dir.path(), "case-a", "民事", fields, notes));
    ASSERT_EQ(fields.count("internal_no"), 1u);
    // The year comes from the clock, so the fields are compared with each other and not with a
    // fixed number.
    EXPECT_EQ(fields["internal_no"], fields["archive_no"]);
    EXPECT_EQ(notes["internal_no"], internal_no_note);
    EXPECT_EQ(notes["archive_no"], archive_no_note);
    const std::string number = fields["internal_no"];

    // White space counts as blank, so archive_no is filled while the handwritten internal_no stays
    // and gets no note.
    std::map<std::string, std::string> hand{{"internal_no", "律所2026-7"}, {"archive_no", "  "}}, hand_notes;
    ASSERT_TRUE(fill_archive_numbers(dir.path(), "case-a", "民事", hand, hand_notes));
    EXPECT_EQ(hand["internal_no"], "律所2026-7");
    EXPECT_EQ(hand["archive_no"], number);
    EXPECT_EQ(hand_notes.count("internal_no"), 0u);

    // Both filled: the store is not even read.
    qm::testing::write_file(store_path(dir), "damaged");
    // Success here shows the damaged store was left alone, as reading it would have led to a
    // refusal.
    std::map<std::string, std::string> both{{"internal_no", "1"}, {"archive_no", "2"}}, both_notes;
    EXPECT_TRUE(fill_archive_numbers(dir.path(), "case-a", "民事", both, both_notes));
    std::map<std::string, std::string> blank, blank_notes;
    // The same damaged store with blank fields is read and refused, and neither map may gain a
    // key.
    auto refused = fill_archive_numbers(dir.path(), "case-a", "民事", blank, blank_notes);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(blank.empty());
    EXPECT_TRUE(blank_notes.empty());
}

}  // namespace
}  // namespace qm::archive
