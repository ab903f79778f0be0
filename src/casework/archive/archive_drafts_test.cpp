/*
 * Runs the draft store against real files in a temporary directory, and the record decoders and
 * the first-version conversion on plain JSON values. States are built through the decoders, saved
 * with an expected revision, and read back through the store or as the raw bytes of the file. The
 * store tests share one fixture, so inside a test each successful save raises the revision that
 * the next one has to name. Refusals are mostly compared by their full message, and several tests
 * also compare the file's bytes before and after to show that a refused save left the old draft
 * alone.
 */
#include "casework/archive/archive_drafts.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <fstream>
#include <thread>

#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The messages are compared in full, so new wording in the store has to be repeated here. This one
// is expected for a revision behind the stored one and for one ahead of it.
constexpr const char* kConflict = "归档草稿已被其他窗口更新，请重新打开后继续，当前内容尚未保存。";
// Expected where the file is refused for what it is, whatever its text says: too long, a
// directory, or a symbolic link.
constexpr const char* kInvalidFile = "归档草稿文件无效，原草稿未覆盖。";
// Expected where the content does not decode: wrong types, unknown or missing members, trailing
// text, a negative revision.
constexpr const char* kDamaged = "归档草稿损坏或版本不兼容，原草稿未覆盖。";
// Expected where the types are right but the number is not accepted, as with version 3, step 0 or
// step 3.
constexpr const char* kOtherVersion = "归档草稿来自其他版本，原草稿未覆盖。";
constexpr const char* kAlreadyUnit = "归档草稿已是单元版本，原草稿未覆盖。";
// Concerns the state handed to a save, whereas the messages above concern what is already stored.
constexpr const char* kBadStep = "归档草稿版本或步骤无效。";

// The reason does not mark a manual choice, so the conversion shows such a row as a suggestion
// unless a test changes its reason, source or code.
Json row(const std::string& rel, const std::string& code = "lt_1") {
    return Json{{"relPath", rel}, {"code", code}, {"confidence", 0.9}, {"reason", "filename:起诉状"}};
}

// Goes through the decoder so that absent optional members are filled in; a loaded draft can then
// be compared with this value by plain equality. The snapshot is JSON text inside a string, not an
// array. If the decoder refuses the record, value() throws and the test fails at once.
Json sort_state(Json assignments = Json::array(), std::string snapshot = "[]") {
    return decode_sort_draft_state(Json{{"version", 1},
                                         {"step", 1},
                                         {"assignments", std::move(assignments)},
                                         {"retention", "long20"},
                                         {"closedOn", ""},
                                         {"closedTouched", false},
                                         {"excludeReasons", Json::object()},
                                         {"dirtyFields", Json::array()},
                                         {"materialSnapshot", std::move(snapshot)},
                                         {"needsRefresh", false}})
        .value();
}

// Without a digest the source is unverified and the unit asks for a source check; with one, both
// flags turn round. Tests pass distinct paths to get distinct ids.
Json whole_file_unit(const std::string& rel, const std::string& digest = "") {
    Json source{{"relPath", rel}, {"contentSha256", digest}, {"sourceVerified", !digest.empty()},
                {"contentKey", ""}, {"coverage", {{"kind", "file"}}}};
    // The id is computed from the very sources stored beside it, so it cannot drift from them when
    // a test changes the path or the digest.
    Json unit{{"unitId", compute_unit_id(Json::array({source})).value()},
              {"sources", Json::array({source})},
              {"code", "lt_1"},
              {"confidence", 1},
              {"reason", "manual"},
              {"normalizedName", rel},
              {"procedureStage", "first_instance"},
              {"sourceReviewRequired", digest.empty()}};
    return decode_archive_unit(unit).value();
}

// Takes the units by value, so a caller can pass its vector, extend it and pass it again.
Json unit_state(std::vector<Json> units = {}, Json snapshots = Json::array()) {
    Json list = Json::array(), order = Json::array();
    for (Json& u : units) {
        // The id is copied into the order before the unit is moved away on the next line; the
        // other way round it would be read from a moved-from value.
        order.push_back(u["unitId"]);
        list.push_back(std::move(u));
    }
    auto decoded = decode_unit_draft_state(Json{{"version", 2},
                                                {"step", 1},
                                                {"units", std::move(list)},
                                                {"unitOrder", std::move(order)},
                                                {"orderCustomized", false},
                                                {"retention", "long20"},
                                                {"closedOn", ""},
                                                {"closedTouched", false},
                                                {"excludeReasons", Json::object()},
                                                {"dirtyFields", Json::array()},
                                                {"duplicateDecisions", Json::array()},
                                                {"identityReviewRelPaths", Json::array()},
                                                {"sourceSnapshots", std::move(snapshots)},
                                                {"needsRefresh", false}});
    // ASSERT_TRUE cannot be used in a function that returns a value. A refused record is reported
    // here with the decoder's text, and the caller gets a null state.
    EXPECT_TRUE(decoded) << (decoded ? "" : decoded.error());
    return decoded.value_or(Json());
}

// GoogleTest builds a new fixture object for each test, so no draft or revision carries over from
// one test to the next.
class ArchiveDraftStore : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // The directory is not created here. A first save therefore has to make the missing
    // directories itself, while put() makes them for files written by hand.
    fs::path v5() const { return dir.path() / "v5"; }
    const std::string case_id = "case-1";
    fs::path file() const { return archive_draft_path(v5(), case_id); }
    // Read in binary so that comparisons are byte for byte. A missing file reads as an empty
    // string.
    std::string file_bytes() const {
        std::ifstream in(file(), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), {}};
    }
    // Writes past the store, with no revision check. The stream is a temporary that closes at the
    // end of its statement, so the bytes are in the file before the store reads it.
    void put(const std::string& bytes) {
        fs::create_directories(file().parent_path());
        std::ofstream(file(), std::ios::binary) << bytes;
    }
    // Turns success into "ok", so that accepted and refused files can be checked with the same
    // kind of comparison.
    std::string read_error() {
        auto r = read_stored_draft(v5(), case_id);
        return r ? std::string("ok") : r.error();
    }
    // Lists leftovers of unfinished saves by their ".tmp" prefix, in the draft's own directory.
    // The existence check comes first because the iterator throws on a missing directory.
    std::vector<std::string> temp_files() const {
        std::vector<std::string> out;
        if (!fs::exists(file().parent_path())) return out;
        for (const auto& e : fs::directory_iterator(file().parent_path())) {
            if (e.path().filename().string().starts_with(".tmp")) out.push_back(e.path().filename().string());
        }
        return out;
    }
};

TEST_F(ArchiveDraftStore, RevisionIsACompareAndSetFromZero) {
    // The file name is the hash of the case id, so characters in an id never reach the file
    // system.
    EXPECT_EQ(file(), v5() / "archive-drafts" / (core::sha256_hex("case-1") + ".json"));
    // A missing draft is a success holding an empty optional, not an error; value() would throw on
    // an error.
    EXPECT_FALSE(peek_unit_draft(v5(), case_id).value());
    EXPECT_FALSE(load_sort_draft(v5(), case_id).value());
    const Json state = unit_state({whole_file_unit("诉讼/起诉状.pdf")});
    // Revision 0 stands for "no draft yet", so the first save expects 0 and answers 1.
    EXPECT_EQ(save_unit_draft(v5(), case_id, state, 0).value(), 1u);
    // The same call again now meets stored revision 1. Both 0 and 2 are refused, which shows that
    // the revisions must be equal and not merely recent enough.
    EXPECT_EQ(save_unit_draft(v5(), case_id, state, 0).error(), kConflict);
    EXPECT_EQ(save_unit_draft(v5(), case_id, state, 2).error(), kConflict);
    auto peeked = peek_unit_draft(v5(), case_id).value();
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->revision, 1u);
    EXPECT_FALSE(peeked->migrated_from_v1);
    EXPECT_EQ(peeked->state, state);
    // Compact, with the keys of every object in byte order.
    const std::string bytes = file_bytes();
    EXPECT_TRUE(bytes.starts_with("{\"revision\":1,\"state\":{\"closedOn\":\"\",\"closedTouched\":false,")) << bytes;
    // This can look for a space anywhere because the state holds no value with a space in it.
    EXPECT_EQ(bytes.find(' '), std::string::npos);
    // Saving an unchanged state still counts as a save and moves the revision from 1 to 2.
    EXPECT_EQ(save_unit_draft(v5(), case_id, state, 1).value(), 2u);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(ArchiveDraftStore, StoredFilesThatAreRefused) {
    // Built by hand with revision 3, so that the refused saves further down can name a matching
    // revision.
    const std::string good = "{\"revision\":3,\"state\":" + core::to_json_text(sort_state()) + "}";
    put(good);
    EXPECT_EQ(read_error(), "ok");
    // The limit is the file's length: trailing white space counts, and
    // exactly 2 MiB is still read.
    put(good + std::string(kMaxDraftFileBytes - good.size(), ' '));
    EXPECT_EQ(read_error(), "ok");
    // One byte more, 2,097,153 in all, and the same JSON is refused.
    put(good + std::string(kMaxDraftFileBytes - good.size() + 1, ' '));
    EXPECT_EQ(read_error(), kInvalidFile);

    // Changes one member after decoding, so each case differs from a good file in a single place.
    auto with_state = [](const std::string& key, const Json& value) {
        Json s = sort_state();
        s[key] = value;
        return "{\"revision\":3,\"state\":" + core::to_json_text(s) + "}";
    };
    struct Case {
        std::string bytes, error;
    };
    // A number the store does not know counts as another version, but the string "1" has the wrong
    // type and counts as damage. The last case gives a negative number to an unsigned revision.
    for (const Case& c : {Case{with_state("version", 3), kOtherVersion},
                          Case{with_state("version", "1"), kDamaged},
                          Case{with_state("step", 0), kOtherVersion},
                          Case{with_state("step", 3), kOtherVersion},
                          Case{with_state("unknownMember", 1), kDamaged},
                          Case{good.substr(0, good.size() - 1) + ",\"extra\":1}", kDamaged},
                          Case{good + "x", kDamaged},
                          Case{"[]", kDamaged},
                          Case{"{\"revision\":3}", kDamaged},
                          Case{"{\"revision\":-1,\"state\":" + core::to_json_text(sort_state()) + "}", kDamaged}}) {
        // The trace is cut to 80 bytes to keep a failure readable.
        SCOPED_TRACE(c.bytes.substr(0, 80));
        // The save that follows expects revision 3, the one most of these files carry, so the
        // refusal comes from the file's content and not from a revision conflict.
        put(c.bytes);
        EXPECT_EQ(read_error(), c.error);
        // A refused file is never replaced.
        EXPECT_EQ(save_sort_draft(v5(), case_id, sort_state(), 3).error(), c.error);
        EXPECT_EQ(file_bytes(), c.bytes);
    }
    // The last refused file still occupies the path and has to go before a directory can be made
    // there.
    fs::remove(file());
    fs::create_directory(file());
    EXPECT_EQ(read_error(), kInvalidFile);
    fs::remove(file());
    // The link's target does not exist. The link itself must be refused, not followed and taken
    // for an absent draft.
    fs::create_symlink(dir.path() / "elsewhere.json", file());
    EXPECT_EQ(read_error(), kInvalidFile);
}

TEST_F(ArchiveDraftStore, VersionAndStepOfASave) {
    Json bad_step = unit_state();
    // Changed after decoding, so it is the save that has to catch it.
    bad_step["step"] = 3;
    EXPECT_EQ(save_unit_draft(v5(), case_id, bad_step, 0).error(), kBadStep);
    // Each save accepts its own record version: a version 2 state is refused here and a version 1
    // state on the next line.
    EXPECT_EQ(save_sort_draft(v5(), case_id, unit_state(), 0).error(), kBadStep);
    EXPECT_EQ(save_unit_draft(v5(), case_id, sort_state(), 0).error(), kBadStep);
    // No file exists after three refused first saves, so the checks come before anything is put in
    // place.
    EXPECT_FALSE(fs::exists(file()));
}

TEST_F(ArchiveDraftStore, ADraftOverTheFileLimitIsNotWritten) {
    ASSERT_TRUE(save_unit_draft(v5(), case_id, unit_state(), 0));
    const std::string before = file_bytes();
    Json long_state = unit_state();
    // This one member already has as many bytes as the whole file may have, so any JSON around it
    // exceeds the limit.
    long_state["closedOn"] = std::string(kMaxDraftFileBytes, 'x');
    EXPECT_EQ(save_unit_draft(v5(), case_id, long_state, 1).error(),
              "归档草稿过长，未保存。请缩小范围后重试，原草稿未覆盖。");
    // The revision check comes first.
    EXPECT_EQ(save_unit_draft(v5(), case_id, long_state, 0).error(), kConflict);
    // Compared after both refusals, the one for length and the one for the revision.
    EXPECT_EQ(file_bytes(), before);
    EXPECT_TRUE(temp_files().empty());
}

TEST_F(ArchiveDraftStore, AUnitDraftIsNeverReplacedByAFirstVersionDraft) {
    ASSERT_TRUE(save_unit_draft(v5(), case_id, unit_state({whole_file_unit("a.pdf")}), 0));
    const std::string before = file_bytes();
    EXPECT_EQ(load_sort_draft(v5(), case_id).error(), kAlreadyUnit);
    // Revision 1 is the correct one, so it is the kind of the stored record that stops this save.
    EXPECT_EQ(save_sort_draft(v5(), case_id, sort_state(), 1).error(), kAlreadyUnit);
    EXPECT_EQ(file_bytes(), before);
}

TEST_F(ArchiveDraftStore, AFirstVersionDraftIsShownConvertedUntilTheFirstUnitSave) {
    // The digest is put in the snapshot text, and the test follows it from there into the
    // converted unit's source.
    const std::string digest = core::sha256_hex("起诉状");
    const Json state = sort_state(Json::array({row("起诉状.pdf")}),
                                  "[[\"起诉状.pdf\",0,0,\"key-1\",\"" + digest + "\"]]");
    // Expecting 0, 1, 2 and 3 in turn leaves the draft at revision 4, which makes a revision
    // carried over by the conversion easy to tell from a fresh one.
    for (std::uint64_t r = 0; r < 4; ++r) ASSERT_EQ(save_sort_draft(v5(), case_id, state, r).value(), r + 1);
    const std::string before = file_bytes();
    auto loaded = load_sort_draft(v5(), case_id).value();
    ASSERT_TRUE(loaded);
    EXPECT_EQ(loaded->revision, 4u);
    EXPECT_EQ(loaded->state, state);

    auto peeked = peek_unit_draft(v5(), case_id).value();
    ASSERT_TRUE(peeked);
    EXPECT_EQ(peeked->revision, 4u);
    EXPECT_TRUE(peeked->migrated_from_v1);
    ASSERT_EQ(peeked->state["units"].size(), 1u);
    EXPECT_EQ(peeked->state["units"][0]["sources"][0]["contentSha256"], digest);
    // Peeking converted the draft in memory; the stored file is still the first-version record.
    EXPECT_EQ(file_bytes(), before);

    // The converted draft goes on with the stored draft's counter, so its first save expects 4 and
    // answers 5. From then on the file holds a unit draft and is no longer converted.
    EXPECT_EQ(save_unit_draft(v5(), case_id, peeked->state, 4).value(), 5u);
    auto again = peek_unit_draft(v5(), case_id).value();
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->migrated_from_v1);
    EXPECT_EQ(again->revision, 5u);
    EXPECT_EQ(stored_unit_ids(v5(), case_id).value(),
              std::vector<std::string>{peeked->state["units"][0]["unitId"].get<std::string>()});
}

TEST_F(ArchiveDraftStore, CountLimitsOfAUnitDraft) {
    std::vector<Json> units;
    // Distinct paths give distinct unit ids. 2000 units are still accepted, and the next one is
    // refused.
    for (int i = 0; i < 2000; ++i) units.push_back(whole_file_unit("m/" + std::to_string(i) + ".pdf"));
    EXPECT_EQ(save_unit_draft(v5(), case_id, unit_state(units), 0).value(), 1u);
    units.push_back(whole_file_unit("m/2000.pdf"));
    EXPECT_EQ(save_unit_draft(v5(), case_id, unit_state(units), 1).error(),
              "归档单元超过2000个，未保存。请缩小范围后重试，原草稿未覆盖。");

    Json snapshots = Json::array();
    // Only the path is given; the decoder fills in an empty digest and an empty key.
    for (int i = 0; i < 8001; ++i) snapshots.push_back(Json{{"relPath", "s/" + std::to_string(i) + ".pdf"}});
    Json over = unit_state({}, snapshots);
    EXPECT_EQ(save_unit_draft(v5(), case_id, over, 1).error(),
              "归档来源超过8000个，未保存。请缩小范围后重试，原草稿未覆盖。");
    // Back to exactly 8000 snapshots, which is accepted. The save expects 1 because the two
    // refused ones did not move the revision.
    snapshots.erase(snapshots.size() - 1);
    EXPECT_EQ(save_unit_draft(v5(), case_id, unit_state({}, snapshots), 1).value(), 2u);
}

TEST_F(ArchiveDraftStore, SourceSnapshotsAreCheckedBeforeTheLock) {
    struct Case {
        std::string rel, digest, error;
    };
    const std::string ok = std::string(64, 'a');
    // A digest is either empty or 64 lower-case hex digits, so both the upper-case one and the one
    // with 63 digits are refused. An empty error text means the save has to succeed.
    for (const Case& c : {Case{"../a.pdf", "", "归档来源必须是本案相对路径。"},
                          Case{"a/../b.pdf", "", "归档来源必须是本案相对路径。"},
                          Case{"/a.pdf", "", "归档来源必须是本案相对路径。"},
                          // "\\" and a drive-like first name are name characters, as in material paths.
                          Case{"a\\b.pdf", "", ""},
                          Case{"C:/a.pdf", "", ""},
                          Case{"C:\\a.pdf", "", ""},
                          Case{"a//b.pdf", "", "归档来源必须是本案相对路径。"},
                          Case{"./a.pdf", "", "归档来源必须是本案相对路径。"},
                          Case{"", "", "归档来源必须是本案相对路径。"},
                          Case{"卷宗/a.pdf", std::string(64, 'A'), "来源摘要无效。"},
                          Case{"卷宗/a.pdf", std::string(63, 'a'), "来源摘要无效。"},
                          Case{"卷宗/a.pdf", "", ""},
                          Case{"卷宗/a.pdf", ok, ""}}) {
        SCOPED_TRACE(c.rel + " " + c.digest);
        // The decoder lets these paths and digests through; it is the save that refuses them.
        const Json state = unit_state({}, Json::array({Json{{"relPath", c.rel}, {"contentSha256", c.digest}}}));
        // Accepted cases raise the revision and refused ones do not, so it is read afresh for each
        // case. It is 0 while no draft exists.
        const std::uint64_t current = read_stored_draft(v5(), case_id)->revision;
        auto saved = save_unit_draft(v5(), case_id, state, current);
        EXPECT_EQ(saved ? std::string() : saved.error(), c.error);
    }
}

TEST_F(ArchiveDraftStore, OfTwoConcurrentSavesOneWins) {
    const Json state = unit_state({whole_file_unit("a.pdf")});
    // Sized before the threads start, and each thread writes its own element, so the vector itself
    // needs no lock.
    std::vector<std::expected<std::uint64_t, std::string>> results(2);
    {
        // Both threads expect 0. A jthread joins when it goes out of scope, so the block must end
        // before the results are read.
        std::jthread a([&] { results[0] = save_unit_draft(v5(), case_id, state, 0); });
        std::jthread b([&] { results[1] = save_unit_draft(v5(), case_id, state, 0); });
    }
    const int wins = (results[0] ? 1 : 0) + (results[1] ? 1 : 0);
    EXPECT_EQ(wins, 1);
    for (const auto& r : results) {
        if (!r) {
            // The loser has to see an ordinary conflict, not a file error caused by the other
            // save.
            EXPECT_EQ(r.error(), kConflict);
        }
    }
    EXPECT_EQ(read_stored_draft(v5(), case_id)->revision, 1u);
}

TEST_F(ArchiveDraftStore, ASaveCutOffBeforeItsRenameLeavesTheOldDraftWhole) {
    const Json first = unit_state({whole_file_unit("a.pdf")});
    ASSERT_TRUE(save_unit_draft(v5(), case_id, first, 0));
    const std::string before = file_bytes();
    // The save runs in a child process so that it can be killed without ending the test program.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // Set after the fork, so the parent's seam stays as it was. SIGKILL cannot be caught and
        // runs no destructors, which leaves the temporary file behind as a power cut would.
        set_draft_commit_seam([] { ::raise(SIGKILL); });
        (void)save_unit_draft(v5(), case_id, unit_state({whole_file_unit("b.pdf")}), 1);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // If the seam were not reached, the child would exit normally and this check would fail
    // instead of passing for the wrong reason.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
    EXPECT_EQ(file_bytes(), before);
    auto stored = read_stored_draft(v5(), case_id);
    ASSERT_TRUE(stored);
    EXPECT_EQ(stored->revision, 1u);
    EXPECT_EQ(stored->state, first);
    // The cut-off temporary file is never read, and the next save goes on.
    EXPECT_EQ(temp_files().size(), 1u);
    // The interrupted save did not count, so the next one still expects revision 1.
    EXPECT_EQ(save_unit_draft(v5(), case_id, first, 1).value(), 2u);
}

TEST_F(ArchiveDraftStore, AFailedRenameLeavesNoTemporaryFile) {
    ASSERT_TRUE(save_unit_draft(v5(), case_id, unit_state(), 0));
    const std::string before = file_bytes();
    // Something takes the draft's place between the write and the rename.
    set_draft_commit_seam([this] {
        // A file cannot be renamed onto a directory, so this makes the store's last step fail
        // after the temporary file is complete.
        fs::remove(file());
        fs::create_directories(file() / "occupied");
    });
    EXPECT_EQ(save_unit_draft(v5(), case_id, unit_state(), 1).error(), "归档草稿提交失败，原草稿未覆盖。");
    // The seam outlives the test while its lambda holds the fixture's address, so it has to be
    // cleared before the fixture goes.
    set_draft_commit_seam({});
    EXPECT_TRUE(temp_files().empty());
}

// ------------------------------------------------------------ first-version conversion

TEST(ArchiveDraftConversion, SourcesTakeTheirSnapshotDigestUnlessUnderReview) {
    const std::string d1 = core::sha256_hex("1"), d2 = core::sha256_hex("2"), d3 = core::sha256_hex("3");
    std::string upper = d3;
    // The cast to unsigned char keeps toupper away from negative values, for which it is
    // undefined.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // An entry is an array with the path first, the content key fourth and the digest fifth.
    // Entries that do not fit must not stop the others from being used.
    const std::string snapshot = "[[\"a.pdf\",0,0,\"ka\",\"" + d1 + "\"],"  // full entry
                                 "[\"b.pdf\",0,0,\"kb\"],"                  // four values: no digest
                                 "[\"c.pdf\",0,0,\"kc\",\"" + upper + "\"],"  // upper case: no digest
                                 "[\"../d.pdf\",0,0,\"kd\",\"" + d2 + "\"],"  // skipped
                                 "[\"e.pdf\",0,0],"                         // too short
                                 "\"f.pdf\","
                                 "[\"g.pdf\",0,0,\"kg\",\"" + d2 + "\"]]";
    Json state = sort_state(Json::array({row("a.pdf"), row("b.pdf"), row("c.pdf"), row("../d.pdf"), row("g.pdf")}),
                            snapshot);
    // g.pdf has a valid digest but is also listed for an identity check, so its digest is kept
    // while its source counts as unverified.
    state["identityReviewRelPaths"] = Json::array({"g.pdf"});
    auto units = migrate_sort_draft(state);
    ASSERT_TRUE(units) << units.error();
    struct Expect {
        std::string digest, key;
        bool verified;
    };
    // In the order of the rows. The entry for "../d.pdf" is skipped as a whole, so that source
    // gets neither digest nor key, while b.pdf and c.pdf keep their keys.
    const std::vector<Expect> want = {{d1, "ka", true}, {"", "kb", false}, {"", "kc", false}, {"", "", false},
                                      {d2, "kg", false}};
    ASSERT_EQ((*units)["units"].size(), want.size());
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(i);
        const Json& unit = (*units)["units"][i];
        const Json& source = unit["sources"][0];
        EXPECT_EQ(source["contentSha256"], want[i].digest);
        EXPECT_EQ(source["contentKey"], want[i].key);
        EXPECT_EQ(source["sourceVerified"], want[i].verified);
        EXPECT_EQ(unit["sourceReviewRequired"], !want[i].verified);
        EXPECT_EQ(unit["unitId"], *compute_unit_id(unit["sources"]));
    }
    // The unit under review keeps the id of its digest.
    EXPECT_EQ((*units)["units"][4]["unitId"],
              "au_" + core::sha256_hex("file\ng.pdf\n" + d2).substr(0, 16));
    // Four of the seven entries remain: a, b, c and g. The one leaving the case directory, the
    // short one and the bare string are dropped.
    ASSERT_EQ((*units)["sourceSnapshots"].size(), 4u);
    EXPECT_EQ((*units)["sourceSnapshots"][2]["contentSha256"], "");
    EXPECT_EQ((*units)["version"], 2);
    EXPECT_FALSE((*units)["orderCustomized"].get<bool>());
    // This member belongs to the first-version record; its usable content has moved to
    // sourceSnapshots.
    EXPECT_FALSE(units->contains("materialSnapshot"));
    EXPECT_TRUE(decode_unit_draft_state(*units));

    // Snapshot text that is not JSON does not fail the conversion. It yields no snapshots, and the
    // source stays unverified.
    auto not_json = sort_state(Json::array({row("a.pdf")}), "not json");
    auto plain = migrate_sort_draft(not_json);
    ASSERT_TRUE(plain);
    EXPECT_TRUE((*plain)["sourceSnapshots"].empty());
    EXPECT_EQ((*plain)["units"][0]["sources"][0]["sourceVerified"], false);
}

TEST(ArchiveDraftConversion, ReviewStatesOrderAndRefusals) {
    // One row for each way to a review state: a manual reason, a remembered category, the code
    // "unclassified", and none of these.
    Json manual = row("1.pdf");
    manual["reason"] = "manual:category 改为起诉状";
    Json memory = row("2.pdf");
    memory["categorySource"] = "memory:unit";
    const Json unrecognised = row("3.pdf", "unclassified");
    const Json suggestion = row("4.pdf");
    Json state = sort_state(Json::array({manual, memory, unrecognised, suggestion}));
    // Holds a path without a row and a repeated path, both of which the conversion has to pass
    // over.
    state["orderedRelPaths"] = Json::array({"3.pdf", "none.pdf", "1.pdf", "3.pdf"});
    auto units = migrate_sort_draft(state);
    ASSERT_TRUE(units) << units.error();
    std::vector<std::string> states, ids;
    for (const Json& u : (*units)["units"]) {
        states.push_back(u["reviewState"]);
        ids.push_back(u["unitId"]);
        EXPECT_EQ(u["sourceRole"], "unknown");
    }
    EXPECT_EQ(states, (std::vector<std::string>{"confirmed", "confirmed", "unrecognized", "suggestion"}));
    // The listed rows come first, 3 and then 1, followed by the unlisted 2 and 4 in row order.
    EXPECT_EQ((*units)["unitOrder"], Json::array({ids[2], ids[0], ids[1], ids[3]}));
    EXPECT_TRUE((*units)["orderCustomized"].get<bool>());

    // An empty list is still a list: the order falls back to that of the rows, yet it counts as
    // customised. A draft without the member does not.
    state["orderedRelPaths"] = Json::array();
    EXPECT_EQ(migrate_sort_draft(state)->at("unitOrder"), Json::array({ids[0], ids[1], ids[2], ids[3]}));
    EXPECT_TRUE(migrate_sort_draft(state)->at("orderCustomized").get<bool>());

    // The second row would make another whole-file unit for the same path, so the conversion
    // refuses and names the path.
    EXPECT_EQ(migrate_sort_draft(sort_state(Json::array({row("a.pdf"), row("a.pdf")}))).error(),
              "同一相对路径不能收成一行：a.pdf");
    Json many = Json::array();
    for (int i = 0; i < 2001; ++i) many.push_back(row(std::to_string(i) + ".pdf"));
    EXPECT_EQ(migrate_sort_draft(sort_state(many)).error(),
              "归档单元超过2000个，未保存。请缩小范围后重试，原草稿未覆盖。");
    // Exactly 2000 rows still convert, the same limit that applies when a unit draft is saved.
    many.erase(many.size() - 1);
    EXPECT_EQ(migrate_sort_draft(sort_state(many))->at("units").size(), 2000u);
    EXPECT_EQ(migrate_sort_draft(unit_state()).error(), "只能从第一版草稿迁到归档单元。");
}

TEST(ArchiveDraftRecords, DefaultsAndRefusedMembers) {
    // Starts from a complete record and removes members, so what comes back was filled in by the
    // decoder.
    Json raw = sort_state();
    raw.erase("duplicateDecisions");
    raw.erase("identityReviewRelPaths");
    raw.erase("summary");
    raw.erase("orderedRelPaths");
    auto decoded = decode_sort_draft_state(raw);
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ((*decoded)["duplicateDecisions"], Json::array());
    EXPECT_TRUE((*decoded)["summary"].is_null());
    raw.erase("needsRefresh");
    EXPECT_EQ(decode_sort_draft_state(raw).error(), "missing field `needsRefresh`");

    Json unit = unit_state();
    // The same member may be missing from a first-version record but is required in a unit draft.
    unit.erase("duplicateDecisions");
    EXPECT_EQ(decode_unit_draft_state(unit).error(), "missing field `duplicateDecisions`");
    Json snap = unit_state({}, Json::array({Json{{"relPath", "a.pdf"}}}));
    EXPECT_EQ(snap["sourceSnapshots"][0], (Json{{"relPath", "a.pdf"}, {"contentSha256", ""}, {"contentKey", ""}}));
    Json retention = unit_state();
    retention["retention"] = "forever";
    EXPECT_FALSE(decode_unit_draft_state(retention));
}

TEST(ArchiveDraftRecords, DuplicateDecisionsAreReadByThePacksReader) {
    const std::string sha(64, 'a');
    const Json members = Json::array({Json{{"relPath", "a.pdf"}, {"contentSha256", sha}},
                                      Json{{"relPath", "b.pdf"}, {"contentSha256", sha}}});
    // Has one key the reader does not list and lacks keptRelPath, so a single value covers both
    // the dropping and the filling in.
    Json keep_all = Json{{"groupId", "dup_aaaaaaaaaaaaaaaa"}, {"contentSha256", sha}, {"members", members},
                         {"choice", "keep_all"}, {"note", "页面留下的"}};
    // Both record kinds must treat a decision alike, so every check in the loop runs on each.
    for (bool unit : {false, true}) {
        SCOPED_TRACE(unit ? "unit draft" : "sort draft");
        Json state = unit ? unit_state() : sort_state();
        state["duplicateDecisions"] = Json::array({keep_all});
        auto decode = [&](const Json& s) { return unit ? decode_unit_draft_state(s) : decode_sort_draft_state(s); };
        auto decoded = decode(state);
        ASSERT_TRUE(decoded) << decoded.error();
        // The unlisted key is dropped, the missing kept path read as empty.
        const Json& read = (*decoded)["duplicateDecisions"][0];
        EXPECT_FALSE(read.contains("note"));
        EXPECT_EQ(read["keptRelPath"], "");
        EXPECT_EQ(read["members"], members);
        for (const char* key : {"groupId", "choice", "members", "contentSha256"}) {
            Json broken = keep_all;
            broken.erase(key);
            state["duplicateDecisions"] = Json::array({broken});
            EXPECT_EQ(decode(state).error(), "missing field `" + std::string(key) + "`");
        }
        // The number has the wrong type and the other keys are missing too, so only the refusal is
        // checked and not its text.
        state["duplicateDecisions"] = Json::array({Json{{"groupId", 7}}});
        EXPECT_FALSE(decode(state));
    }
}

}  // namespace
}  // namespace qm::archive
