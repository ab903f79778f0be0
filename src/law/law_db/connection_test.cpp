/*
 * Exercises the law database from open to read on altered copies of a sample file: which files are
 * refused and with what text, when the full-text index is used, and how timeouts come about. Most
 * tests take a copy from the fixture, change it with SQL, open it and compare the outcome. The
 * deadline test works on a bare state without a database. The last three use a mount that can stop
 * answering, and release it before they wait for it to go idle, because reads given up by a timer
 * still run on their own threads.
 */
#include "law/law_db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "foundation/db/connection.h"
#include "law/law_db/law_db_test_support.h"
#include "law/law_db/location.h"
#include "law/law_db/reader.h"
#include "law/law_db/search.h"
#include "law/law_db/stalling_vfs_test_support.h"

namespace qm::law_db {
namespace {

using testing::LawDbTest;
using testing::open_or_die;
namespace fs = std::filesystem;

TEST_F(LawDbTest, TheSampleOpensWithItsCorpusFactsAndAUsableIndex) {
    auto db = open_or_die(QM_LAW_SAMPLE_DB);
    ASSERT_TRUE(db);
    EXPECT_EQ(db->info.corpus_version, "sample-2026.1");
    EXPECT_EQ(db->info.data_cutoff, "2024-07-01");
    EXPECT_EQ(db->info.snapshot_date, "2026-01-05");
    EXPECT_TRUE(db->fts_usable);
    ASSERT_TRUE(db->info.coverage.has_value());
    // 民法典, 公司法, 劳动合同法, 刑法, 民事诉讼法 are in force; 合同法 is superseded.
    bool laws = false;
    for (const auto& c : *db->info.coverage) {
        if (c.law_type == "法律") laws = c.count == 5;
    }
    EXPECT_TRUE(laws);
}

TEST_F(LawDbTest, FilesThatCannotServeAreUnavailableWithTheirReason) {
    // A directory with a database-like name exists on disk but is not a regular file, so it gets
    // the same reason as a missing one.
    const std::string folder = (base_ / "folder.db").string();
    fs::create_directories(folder);
    const fs::path text = base_ / "text.db";
    write_text(text, "这不是数据库\n");
    auto with_meta = [&](const std::string& name, const std::string& extra) {
        const std::string p = sample_copy(name);
        exec_on(p, extra);
        return p;
    };
    const std::string no_versions = with_meta("no-versions.db", "DROP TABLE law_versions");
    const std::string schema2 = with_meta("schema2.db", "UPDATE corpus_meta SET value = '2' WHERE key = 'schema_version'");
    // The stored version is trimmed and must then read 3: ' 3 ' passes, '  ' counts as no version
    // at all, and '3.0' is refused and quoted in the reason.
    const std::string blank = with_meta("blank.db", "UPDATE corpus_meta SET value = '  ' WHERE key = 'schema_version'");
    const std::string decimal = with_meta("decimal.db", "UPDATE corpus_meta SET value = '3.0' WHERE key = 'schema_version'");
    const std::string padded = with_meta("padded.db", "UPDATE corpus_meta SET value = ' 3 ' WHERE key = 'schema_version'");
    struct Case {
        std::string path;
        std::string state;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"law_data.db", "unavailable", "路径必须是完整的绝对路径"},
        {folder, "unavailable", "文件不存在"},
        {(base_ / "missing.db").string(), "unavailable", "文件不存在"},
        {text.string(), "unavailable", "无法只读打开：error returned from database: (code: 26) file is not a database"},
        {no_versions, "unavailable", "缺少数据表 law_versions"},
        {schema2, "unavailable", "数据库版本不符（需要 schema 3，实际 2）"},
        {blank, "unavailable", "数据库版本不符（需要 schema 3，未找到版本号）"},
        {decimal, "unavailable", "数据库版本不符（需要 schema 3，实际 3.0）"},
        {padded, "available", ""},
    };
    for (const auto& c : cases) {
        // The path goes in with blanks around it and must come back without them, both for files
        // that open and for refused ones.
        const LawDbStatus status = law_db_status("  " + c.path + " ");
        EXPECT_EQ(status.state, c.state) << c.path;
        EXPECT_EQ(status.path, c.path);
        EXPECT_EQ(status.reason.value_or(""), c.reason) << c.path;
    }
    EXPECT_EQ(law_db_status("   ").state, "unconfigured");
}

TEST_F(LawDbTest, AnUnusableIndexStillOpensAndTheSearchScansInstead) {
    // A unicode61 index cannot serve substrings; one missing docsize row means
    // an article is not indexed. Both files stay available.
    const std::string unicode = sample_copy("unicode61.db");
    exec_on(unicode,
            "DROP TABLE law_articles_fts; CREATE VIRTUAL TABLE law_articles_fts USING fts5(content, article, law_name, "
            "content='law_articles', content_rowid='id', tokenize='unicode61'); INSERT INTO "
            "law_articles_fts(law_articles_fts) VALUES ('rebuild')");
    // An article added after the index was built is not in it.
    const std::string gap = sample_copy("gap.db");
    // The new row borrows its version and law from article 1, and its text holds the query 索引之外.
    // Only a scan of the table can find it, which gives the one hit expected below.
    exec_on(gap,
            "INSERT INTO law_articles (version_id, law_name, law_type_label, article_number, article_number_num, "
            "article_suffix, content, article, status) SELECT version_id, law_name, law_type_label, '第九十九条', 99, '', "
            "'本条为索引之外新增的条文。', law_name || '第九十九条', 'effective' FROM law_articles WHERE id = 1");
    struct Case {
        std::string path, query;
        size_t hits;
    };
    for (const auto& c : {Case{unicode, "迟延履行", 2}, Case{gap, "索引之外", 1}}) {
        EXPECT_EQ(law_db_status(c.path).state, "available") << c.path;
        auto db = open_or_die(c.path);
        ASSERT_TRUE(db);
        EXPECT_FALSE(db->fts_usable) << c.path;
        LawSearchOptions options;
        options.include_history = true;
        auto found = keyword_search(*db, c.query, options, 50);
        ASSERT_TRUE(found.has_value()) << found.error().message();
        EXPECT_EQ(found->level, "like") << c.path;
        EXPECT_EQ(found->hits.size(), c.hits) << c.path;
    }
}

TEST_F(LawDbTest, TheIndexVerdictIsKeptForTheSameFileAndWorkedOutAgainForAChangedOne) {
    const std::string path = sample_copy("kept.db");
    auto first = open_law_file(path);
    ASSERT_TRUE(first.has_value());
    EXPECT_TRUE((*first)->fts_usable);
    close_law_db(std::move(*first));
    // Break the index coverage but give the file back its size and time: the
    // same identity keeps its verdict.
    struct stat before {};
    ASSERT_EQ(::stat(path.c_str(), &before), 0);
    // Without its last docsize row the index is one article short, which a fresh check would
    // refuse. Deleting a row frees space inside the file without shrinking it, so only the times
    // need putting back.
    exec_on(path, "DELETE FROM law_articles_fts_docsize WHERE id = (SELECT MAX(id) FROM law_articles_fts_docsize)");
    const struct timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
    auto same = open_law_file(path);
    ASSERT_TRUE(same.has_value());
    EXPECT_TRUE((*same)->fts_usable);
    close_law_db(std::move(*same));
    // A new modification time is a new file: the check runs again.
    const struct timespec later[2] = {before.st_atim, {before.st_mtim.tv_sec + 5, 0}};
    // The contents have not changed since the round before, so the verdict can turn false only
    // because the check runs anew. A time of 100.7 s, for example, becomes 105.0 s.
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), later, 0), 0);
    auto changed = open_law_file(path);
    ASSERT_TRUE(changed.has_value());
    EXPECT_FALSE((*changed)->fts_usable);
}

TEST_F(LawDbTest, TheFullTextCheckReadsTheDefinitionAsWritten) {
    struct Case {
        std::string definition;
        bool usable;
    };
    // Quoting and spacing may vary, but the tokenizer must be plain trigram: naming either option
    // is refused, even `remove_diacritics 0`. So are another tokenizer, a missing `content` and an
    // unindexed one.
    const std::vector<Case> cases = {
        {"fts5(content, article, tokenize = 'trigram')", true},
        {"fts5(\"content\", [article], tokenize=\"trigram\")", true},
        {"fts5(content, article, tokenize='trigram case_sensitive 1')", false},
        {"fts5(content, article, tokenize='trigram remove_diacritics 0')", false},
        {"fts5(content, article, tokenize=unicode61)", false},
        {"fts5(body, article, tokenize='trigram')", false},
        {"fts5(content UNINDEXED, article, tokenize='trigram')", false},
    };
    for (const auto& c : cases) {
        const std::string path = sample_copy("def.db");
        // The table is filled again after it is redefined, so that a refusal comes from the
        // definition and not from missing rows. The INSERT goes by position, which also serves the
        // case with `body`.
        exec_on(path, "DROP TABLE law_articles_fts; CREATE VIRTUAL TABLE law_articles_fts USING " + c.definition +
                          "; INSERT INTO law_articles_fts SELECT content, article FROM law_articles ORDER BY id");
        auto db = open_or_die(path);
        ASSERT_TRUE(db);
        EXPECT_EQ(db->fts_usable, c.usable) << c.definition;
    }
    // Quotes around a name are dropped, an option such as `tokenize=` is not a column, and the
    // bracket inside its quoted value does not end the list, so `c` after it is still found.
    EXPECT_EQ(fts5_column_names("CREATE VIRTUAL TABLE t USING fts5(a, 'b', tokenize='x(y)', c)"),
              (std::vector<std::string>{"a", "b", "c"}));
}

TEST_F(LawDbTest, DriverFailuresMapToTheEngineErrors) {
    struct Case {
        std::string code, message;
        bool timeout;
    };
    // 9 is SQLite's interrupt code, and extended codes keep it in the low byte: 265 = 256 + 9 is a
    // timeout too. The code's name and the message `Interrupted` count in any letter case. A lone
    // `+` holds no digits and ends as a plain failure.
    const std::vector<Case> cases = {
        {" 9 ", "", true},     {"265", "", true}, {"sqlite_interrupt", "", true},
        {"1", "Interrupted", true}, {"1", "no such table: x", false}, {"+", "", false},
    };
    for (const auto& c : cases) {
        const LawDbError e = law_query_error_of(c.code, c.message, "driver text");
        EXPECT_EQ(e.kind == LawDbError::Kind::QueryTimeout, c.timeout) << c.code << c.message;
        if (!c.timeout) {
            EXPECT_EQ(e.message(), "查询失败：driver text");
        }
    }
}

TEST(LawDbErrors, MessagesAndTheLawClientsFailureClasses) {
    EXPECT_EQ(LawDbError::schema_mismatch(std::nullopt).message(), "数据库版本不符（需要 schema 3，未找到版本号）");
    EXPECT_EQ(LawDbError::schema_mismatch("2").message(), "数据库版本不符（需要 schema 3，实际 2）");
    EXPECT_EQ(LawDbError::coded("busy", "NAS 法条服务繁忙，请稍后再试").message(), "NAS 法条服务繁忙，请稍后再试");
    EXPECT_TRUE(is_nas_unreachable(LawDbError::coded("unreachable", "x")));
    EXPECT_TRUE(is_nas_failure(LawDbError::coded("banned", "x")));
    // A timeout is in neither class, whether it comes as a code or as the engine's own
    // QueryTimeout, which is not of the Coded kind at all.
    EXPECT_FALSE(is_nas_unreachable(LawDbError::coded("timeout", "x")));
    EXPECT_FALSE(is_nas_failure(LawDbError::coded("timeout", "x")));
    EXPECT_FALSE(is_nas_failure(LawDbError::query_timeout()));
}

TEST_F(LawDbTest, ADeadlineOnlyMovesEarlierAndAnAbandonedOneCutsTheNextStatement) {
    auto state = std::make_shared<LawQueryDeadline>();
    const auto now = std::chrono::steady_clock::now();
    auto outer = arm_law_query_deadline(state, now + std::chrono::seconds(5));
    const auto five = state->deadline.load();
    {
        // 25 s is later than the 5 s already armed, so the inner guard leaves the value alone, and
        // its disarm puts back the same 5 s it found.
        auto inner = arm_law_query_deadline(state, now + std::chrono::seconds(25));
        EXPECT_EQ(state->deadline.load(), five);
        inner.disarm();
    }
    EXPECT_EQ(state->deadline.load(), five);
    outer.disarm();
    EXPECT_EQ(state->deadline.load(), 0u);
    { auto dropped = arm_law_query_deadline(state, now + std::chrono::seconds(25)); }
    // The guard above was dropped without a disarm, which moves the deadline from 25 s ahead to
    // the moment of the drop, so the check fires at once.
    EXPECT_TRUE(law_query_deadline_reached(*state));
    // Arming after an abandonment ignores the old deadline. If it were kept as the earlier one,
    // the new read would be cut before it began.
    auto fresh = arm_law_query_deadline(state, std::chrono::steady_clock::now() + std::chrono::seconds(25));
    EXPECT_FALSE(law_query_deadline_reached(*state));
    fresh.disarm();
}


// The file's mount stops answering while a read is in the file system: the
// read's deadline is never checked there, so its timer answers "查询超时",
// and once the mount answers again the handle serves the next read.
TEST_F(LawDbTest, AReadStuckOnAStalledMountEndsWithTheTimeoutByItsTimer) {
    testing::StalledMountScope mount;
    LawDbOptions options;
    options.read_timer = std::chrono::milliseconds(500);
    auto db = open_or_die(sample_copy(), std::nullopt, options);
    ASSERT_TRUE(db);
    LocalLawReader reader(*db);
    ASSERT_EQ(reader.law_exists("中华人民共和国民法典"), true);

    mount->stall_reads(true);
    auto stuck = reader.law_exists("中华人民共和国民法典");
    ASSERT_FALSE(stuck.has_value());
    EXPECT_EQ(stuck.error().message(), "查询超时");
    // The first read is still blocked on the connection, which runs one statement at a time, so
    // this one waits behind it and ends by its own timer.
    auto also = reader.law_name_candidates("民法典");
    ASSERT_FALSE(also.has_value());
    EXPECT_EQ(also.error().kind, LawDbError::Kind::QueryTimeout);

    mount->release();
    mount->wait_idle();
    // The abandoned reads finish on their own threads; the handle queues the
    // next read behind them.
    EXPECT_EQ(reader.law_exists("中华人民共和国民法典"), true);
}

// The full-text check of a file whose mount stops answering during it:
// the open goes on without the index once the check's timer has run out,
// and the file serves reads when the mount answers again.
TEST_F(LawDbTest, AFullTextCheckStuckOnAStalledMountEndsByItsTimer) {
    testing::StalledMountScope mount;
    LawDbOptions options;
    options.fts_check_deadline = std::chrono::milliseconds(300);
    // The hook holds `mount` by reference and the options are kept with the database, so `mount`
    // is declared first and outlives both.
    options.before_fts_check = [&] { mount->stall_reads(true); };
    auto db = open_or_die(sample_copy(), std::nullopt, options);
    // The release comes before the assertion: a failed ASSERT leaves the test at once, and the
    // check's thread would still be blocked.
    mount->release();
    ASSERT_TRUE(db);
    EXPECT_FALSE(db->fts_usable);
    mount->wait_idle();
    LocalLawReader reader(*db);
    EXPECT_EQ(reader.law_exists("中华人民共和国民法典"), true);
}

// Opening a file whose mount does not answer, at its open or at its first
// read, gives up at the connect limit.
TEST_F(LawDbTest, AnOpenOnAStalledMountGivesUpAtTheConnectLimit) {
    testing::StalledMountScope mount;
    LawDbOptions options;
    options.connect_limit = std::chrono::milliseconds(500);
    const std::string path = sample_copy();
    for (const bool at_open : {true, false}) {
        if (at_open) mount->stall_opens(true);
        else mount->stall_reads(true);
        auto db = open_law_db(path, std::nullopt, options);
        mount->release();
        ASSERT_FALSE(db.has_value()) << at_open;
        EXPECT_EQ(db.error().message(), "查询超时") << at_open;
        // The thread given up in this round must be done before the next round stalls the mount
        // again, or the new stall could catch it.
        mount->wait_idle();
    }
    EXPECT_TRUE(open_or_die(path, std::nullopt, options));
}

}  // namespace
}  // namespace qm::law_db
