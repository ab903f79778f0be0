// The run record and its store: the file's exact shape, what reads back,
// run ids that never reach the disk, the open-run listing, the stale sweep
// on a set clock, cancel, resume points, and a save killed half-way.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "foundation/core/ids.h"
#include "fs_test_support.h"
#include "desks/master_timeline/run_store.h"

namespace qm::master_timeline {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Each call makes a record with a run id of its own, so a test can save several samples into one
// folder and tell them apart by id. A new record is in phase select_materials, which the sweep
// test relies on for its untouched run.
RunState sample(std::string_view case_id = "case-1") {
    RunState r = new_run_record(case_id, {{"证据/借款协议.txt", "2023年5月6日借款。"}});
    r.progress = "第一轮";
    return r;
}

// Binary mode keeps the bytes as they are on disk, since the callers compare exact file text. A
// file that cannot be opened reads as an empty string.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// The parse result is dereferenced unchecked, so pass only literals that are valid RFC 3339.
core::SystemTime at(std::string_view rfc3339) { return *core::parse_rfc3339(rfc3339); }

// Reads the keys back by iterating the object, so both the set of keys and their order are pinned.
// A field added to the record, or moved, fails here until the expected list is changed with it.
TEST(RunRecord, WritesOnlyPresentKeysInTheFixedOrder) {
    RunState r = sample();
    r.blocks = Json{{"b", 1}, {"a", Json::array({0, 2})}};
    Json written = run_state_to_json(r);
    std::vector<std::string> keys;
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    // The sample leaves error, style, cap and completedViewId unset, so they have no key at all
    // rather than a null.
    EXPECT_EQ(keys, (std::vector<std::string>{"schemaVersion", "runId", "caseFileId", "phase", "progress", "createdAt",
                                              "updatedAt", "files", "pickR1", "pickR2", "spanNote", "skipped",
                                              "sentences", "origin", "blocks", "redoClassify", "redoExtract"}));
    // Plain JSON values are written with sorted keys.
    EXPECT_EQ(core::to_json_text(written["blocks"]), R"({"a":[0,2],"b":1})");
    // The selection object works the other way from the record: an unset picked_files is an
    // explicit null there, while the record leaves the key out.
    EXPECT_TRUE(selection_object(r)["picked_files"].is_null());

    r.error = "x";
    r.style = "白描";
    r.cap = 40;
    r.completed_view_id = "v";
    written = run_state_to_json(r);
    keys.clear();
    for (auto it = written.begin(); it != written.end(); ++it) keys.push_back(it.key());
    // An optional key goes into its fixed place and is not appended: progress is at index 4, error
    // takes 5, and createdAt moves from 5 to 6.
    EXPECT_EQ(keys[5], "error");
    // With error present, skipped is at index 12, so style comes right after it at 13 and before
    // sentences.
    EXPECT_EQ(std::find(keys.begin(), keys.end(), "style") - keys.begin(), 13);
    EXPECT_EQ(keys.back(), "completedViewId");
}

TEST(RunRecord, ReadsMinimalAndForeignRecords) {
    // These seven keys are all a record needs; everything else falls back to empty, unset or zero.
    // A schemaVersion of 7 is kept as read and does not make the load fail.
    const auto minimal = run_state_from_json(Json::parse(
        R"({"schemaVersion":7,"runId":"r","caseFileId":"c","phase":"select_style","progress":"p",)"
        R"("createdAt":"t","updatedAt":"t","somethingNew":[1,2]})"));
    ASSERT_TRUE(minimal) << minimal.error();
    EXPECT_EQ(minimal->schema_version, 7u);
    EXPECT_TRUE(minimal->blocks.is_null());
    EXPECT_TRUE(minimal->pick_r1.empty());
    EXPECT_FALSE(minimal->picked_files);
    EXPECT_EQ(minimal->redo_classify, 0u);
    // A key the reader does not know is ignored, and so it is gone once the record is written
    // again.
    EXPECT_FALSE(run_state_to_json(*minimal).contains("somethingNew"));

    // Each record breaks one rule: a missing field, an unknown phase, a value of the wrong type.
    // The message is only the start of the expected error text.
    struct Case {
        const char* json;
        const char* message;
    } cases[] = {
        {R"({"runId":"r","caseFileId":"c","phase":"select_style","progress":"p","createdAt":"t","updatedAt":"t"})",
         "missing field `schemaVersion`"},
        {R"({"schemaVersion":1,"runId":"r","caseFileId":"c","phase":"drawing","progress":"p","createdAt":"t","updatedAt":"t"})",
         "unknown variant `drawing`, expected one of `select_materials`"},
        {R"({"schemaVersion":1,"runId":5,"caseFileId":"c","phase":"completed","progress":"p","createdAt":"t","updatedAt":"t"})",
         "invalid type: integer `5`, expected a string"},
    };
    for (const Case& c : cases) {
        const auto read = run_state_from_json(Json::parse(c.json));
        ASSERT_FALSE(read) << c.json;
        // rfind with position 0 can match only at the start, so this is a prefix test; the rest of
        // the error text may vary.
        EXPECT_EQ(read.error().rfind(c.message, 0), 0u) << read.error();
    }
}

// Cancelling a failed run keeps the reason it failed and replaces only the progress text, while
// completing it clears the error. The calls run on one record in turn, so the later checks depend
// on the earlier state.
TEST(RunRecord, SettersKeepOrClearTheError) {
    RunState r = sample();
    fail_run(r, "坏了");
    mark_run_cancelled(r);
    EXPECT_EQ(r.error, "坏了");
    EXPECT_EQ(r.progress, "已放弃");
    mark_run_completed(r, "view-1");
    EXPECT_FALSE(r.error);
    EXPECT_EQ(r.completed_view_id, "view-1");
    EXPECT_EQ(r.phase, RunPhase::completed);
}

// A command's input may come as an object, read by key with unknown keys ignored, or as an array,
// read by position.
TEST(CommandInputs, ObjectsByKeyAndArraysInMemberOrder) {
    const auto keyed = advance_input_from_json(Json{{"runId", "r"}, {"title", "t"}, {"extra", 1}});
    ASSERT_TRUE(keyed) << keyed.error();
    EXPECT_TRUE(keyed->selected_ids.empty());
    EXPECT_FALSE(keyed->verdicts);
    EXPECT_EQ(keyed->title, "t");
    // Positions are run id, selected ids, verdicts, parts. The null in third place counts as
    // absent, while the empty array in fourth place counts as given.
    const auto listed = advance_input_from_json(Json::array({"r", {"1", "2"}, Json(), Json::array()}));
    ASSERT_TRUE(listed) << listed.error();
    EXPECT_EQ(listed->selected_ids, (std::vector<std::string>{"1", "2"}));
    EXPECT_FALSE(listed->verdicts);
    EXPECT_TRUE(listed->parts);  // an empty list is still present
    EXPECT_EQ(start_input_from_json(Json::object()).error(), "missing field `caseFileId`");
    // An array may stop early: with only the case id, the run id after it reads as unset.
    const auto get = get_input_from_json(Json::array({"c"}));
    ASSERT_TRUE(get);
    EXPECT_FALSE(get->run_id);
}

// Checks the layout on disk (two-space indent, schemaVersion first, then runId) and the folder
// path, since both are what an existing run folder is read by.
TEST(RunStore, SavesPrettyJsonAndLoadsItBack) {
    qm::testing::TempDir dir;
    RunState r = sample();
    ASSERT_TRUE(save_run(dir.path(), r));
    const std::string text = read_text(run_dir(dir.path(), r.run_id) / "state.json");
    EXPECT_EQ(text.rfind("{\n  \"schemaVersion\": 1,\n  \"runId\": \"" + r.run_id + "\"", 0), 0u) << text;
    const auto loaded = load_run(dir.path(), r.run_id);
    ASSERT_TRUE(loaded) << loaded.error();
    // The two records are compared through their JSON, so a field that run_state_to_json does not
    // write would not be noticed here.
    EXPECT_EQ(run_state_to_json(*loaded), run_state_to_json(r));
    EXPECT_EQ(run_dir(dir.path(), r.run_id), dir.path() / "master-timeline" / r.run_id);
}

// A real run is saved first, so a wrong id is refused for its form and not because the store is
// empty. The upper-case id matters on a file system that ignores case, where it would otherwise
// open the same folder.
TEST(RunStore, IdsThatAreNotCanonicalUuidsReadAsMissing) {
    qm::testing::TempDir dir;
    RunState r = sample();
    ASSERT_TRUE(save_run(dir.path(), r));
    std::string upper = r.run_id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& id : {std::string("../") + r.run_id, upper, std::string("..")}) {
        const auto loaded = load_run(dir.path(), id);
        ASSERT_FALSE(loaded) << id;
        EXPECT_EQ(loaded.error().rfind("读不到产线状态：", 0), 0u) << loaded.error();
        // cancel_run refuses these ids too, so it cannot be used to write outside the run folders.
        EXPECT_FALSE(cancel_run(dir.path(), id));
    }
}

// Sets up three kinds of bad run folder beside a good one: a state file that does not parse, a
// directory in place of the state file, and no state file at all.
TEST(RunStore, DamagedRecordsFailToLoadAndAreNotListed) {
    qm::testing::TempDir dir;
    RunState good = sample();
    ASSERT_TRUE(save_run(dir.path(), good));
    const std::string broken = core::new_uuid_v4(), folder_state = core::new_uuid_v4(), empty = core::new_uuid_v4();
    fs::create_directories(dir.path() / "master-timeline" / broken);
    qm::testing::write_file(dir.path() / "master-timeline" / broken / "state.json", "{not json");
    fs::create_directories(dir.path() / "master-timeline" / folder_state / "state.json");
    fs::create_directories(dir.path() / "master-timeline" / empty);
    const auto damaged = load_run(dir.path(), broken);
    ASSERT_FALSE(damaged);
    EXPECT_EQ(damaged.error().rfind("产线状态损坏：", 0), 0u) << damaged.error();
    // A folder that cannot be read is passed over and does not turn the whole listing into an
    // error; otherwise one damaged run would hide the good ones.
    const auto listed = list_open_runs(dir.path(), "case-1");
    ASSERT_TRUE(listed) << listed.error();
    ASSERT_EQ(listed->size(), 1u);
    EXPECT_EQ(listed->front().run_id, good.run_id);
}

TEST(RunStore, ListsOpenAndResumableRunsNewestFirst) {
    qm::testing::TempDir dir;
    // Nothing has been saved yet, so the master-timeline folder does not exist. Both calls take
    // that as no runs, not as a failure.
    EXPECT_TRUE(list_open_runs(dir.path(), "case-1")->empty());
    EXPECT_EQ(sweep_stale_runs(dir.path(), "case-1", 24h).value(), 0u);

    RunState plain = sample(), fraction = sample(), other = sample("case-2"), done = sample(), resumable = sample(),
             dead = sample();
    plain.updated_at = "2026-03-01T08:00:00+00:00";
    // Half a second later than plain, so it must come first; an ordering that dropped the fraction
    // would see a tie.
    fraction.updated_at = "2026-03-01T08:00:00.500+00:00";
    done.phase = RunPhase::completed;
    resumable.phase = dead.phase = RunPhase::failed;
    resumable.updated_at = dead.updated_at = "2026-01-01T00:00:00+00:00";
    // A checkpoint inside the record is enough to keep a failed run listed, with no resume point
    // file on disk. `dead` has the same phase and time but no checkpoint, so it is left out.
    resumable.classify_checkpoint = Json{{"done", Json::array()}};
    for (const RunState* r : {&plain, &fraction, &other, &done, &resumable, &dead}) ASSERT_TRUE(save_run(dir.path(), *r));
    const auto listed = list_open_runs(dir.path(), "case-1");
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const RunState& r : *listed) ids.push_back(r.run_id);
    // Of six saved runs three remain: `other` belongs to case-2, `done` is completed and `dead`
    // has nothing to resume from.
    EXPECT_EQ(ids, (std::vector<std::string>{fraction.run_id, plain.run_id, resumable.run_id}));
}

// All ages are measured from the manual clock at 2026-05-02 10:00, with a limit of 24 hours, so
// the result does not depend on when the test runs.
TEST(RunStore, SweepFailsStaleRunsAndKeepsStagesThatWriteResumePoints) {
    qm::testing::TempDir dir;
    core::ManualClock clock(at("2026-05-02T10:00:00+00:00"));
    const std::string old = "2026-05-01T09:00:00+00:00";  // 25 hours before
    RunState style = sample(), working = sample(), silent = sample(), fresh = sample(), future = sample(),
             resumable = sample();
    style.phase = RunPhase::select_style;
    // `working` and `silent` have the same phase and the same old timestamp; only the resume point
    // written below tells them apart.
    working.phase = silent.phase = RunPhase::awaiting_model_classify;
    style.updated_at = working.updated_at = silent.updated_at = resumable.updated_at = old;
    fresh.updated_at = "2026-05-02T09:00:00+00:00";
    // This stamp is 23 hours ahead of the clock. The sweep must treat it as stale, or a run
    // stamped under a wrong clock would stay open until the clock caught up.
    future.updated_at = "2026-05-03T09:00:00+00:00";
    resumable.phase = RunPhase::failed;
    resumable.classify_checkpoint = Json::object();
    for (const RunState* r : {&style, &working, &silent, &fresh, &future, &resumable}) ASSERT_TRUE(save_run(dir.path(), *r));
    // The progress text in the resume point matters: after the sweep it is expected as the run's
    // own progress.
    ASSERT_TRUE(write_stage_checkpoint(dir.path(), working.run_id, "classify", Json{{"progress", "第 2/5 批"}}));
    // The resume point's age is taken against the test clock's "now".
    fs::last_write_time(*stage_checkpoint_path(dir.path(), working.run_id, "classify"),
                        std::chrono::time_point_cast<fs::file_time_type::duration>(
                            fs::file_time_type::clock::from_sys(clock.now() - 10min)));
    // `resumable` now holds its checkpoint twice, in the record and as a file, so the test can see
    // that the sweep removes both.
    ASSERT_TRUE(write_stage_checkpoint(dir.path(), resumable.run_id, "classify", Json::object()));

    const auto count = sweep_stale_runs(dir.path(), "case-1", 24h, clock);
    ASSERT_TRUE(count) << count.error();
    // `working` is spared because its resume point is 10 minutes old, and `fresh` because its
    // stamp is one hour old.
    EXPECT_EQ(*count, 4u);  // style, silent, future, resumable
    const std::string reason = "产线超过 24 小时未终态，已按失败收殓";
    for (const RunState* r : {&style, &silent, &future}) {
        const auto now = load_run(dir.path(), r->run_id).value();
        EXPECT_EQ(now.phase, RunPhase::failed);
        EXPECT_EQ(now.error, reason);
    }
    EXPECT_EQ(load_run(dir.path(), working.run_id)->phase, RunPhase::awaiting_model_classify);
    EXPECT_EQ(load_run(dir.path(), working.run_id)->progress, "第 2/5 批");
    EXPECT_EQ(load_run(dir.path(), fresh.run_id)->phase, RunPhase::select_materials);
    // This run had already failed, so its phase stays the same. What the sweep takes away is its
    // progress, in the record and on disk, and without that it is no longer listed as open.
    const auto swept = load_run(dir.path(), resumable.run_id).value();
    EXPECT_EQ(swept.phase, RunPhase::failed);
    EXPECT_FALSE(swept.classify_checkpoint);
    EXPECT_FALSE(has_stage_checkpoint(dir.path(), resumable.run_id, "classify"));
    std::vector<std::string> open;
    const auto listed = list_open_runs(dir.path(), "case-1");
    ASSERT_TRUE(listed);
    for (const RunState& r : *listed) open.push_back(r.run_id);
    // `fresh`, stamped 09:00, still comes before `working`, whose resume point dates from 09:50: a
    // recent resume point keeps a run alive but does not move it up the list.
    EXPECT_EQ(open, (std::vector<std::string>{fresh.run_id, working.run_id}));
}

// The table gives the phase before, whether an extract resume point exists, and the phase after. A
// failed run can be cancelled only while it has something to resume from; otherwise it is final
// like a completed one.
TEST(RunStore, CancelChangesOnlyRunsThatCanStillMove) {
    qm::testing::TempDir dir;
    struct Case {
        RunPhase phase;
        bool checkpoint;
        RunPhase after;
    } cases[] = {
        {RunPhase::select_style, false, RunPhase::cancelled},
        {RunPhase::awaiting_model_extract, false, RunPhase::cancelled},
        {RunPhase::failed, true, RunPhase::cancelled},
        {RunPhase::failed, false, RunPhase::failed},
        {RunPhase::completed, false, RunPhase::completed},
        {RunPhase::failed_with_reason, false, RunPhase::failed_with_reason},
    };
    for (const Case& c : cases) {
        RunState r = sample();
        r.phase = c.phase;
        // An old stamp makes a needless save visible: if cancel refreshed updated_at on a final
        // run, the bytes compared below would differ.
        r.updated_at = "2026-01-01T00:00:00+00:00";
        ASSERT_TRUE(save_run(dir.path(), r));
        if (c.checkpoint) {
            ASSERT_TRUE(write_stage_checkpoint(dir.path(), r.run_id, "extract", Json::object()));
        }
        const std::string before = read_text(run_dir(dir.path(), r.run_id) / "state.json");
        const auto cancelled = cancel_run(dir.path(), r.run_id);
        // Cancelling a run that is already final is not an error; the caller gets the record as it
        // stands.
        ASSERT_TRUE(cancelled) << cancelled.error();
        EXPECT_EQ(cancelled->phase, c.after) << phase_text(c.phase);
        EXPECT_EQ(load_run(dir.path(), r.run_id)->phase, c.after);
        // An unchanged phase must also mean an unchanged file, byte for byte.
        if (c.after == c.phase) {
            EXPECT_EQ(read_text(run_dir(dir.path(), r.run_id) / "state.json"), before);
        }
        // Cancelling leaves the resume point file in place, so its presence alone does not mean
        // that a run can be resumed.
        if (c.checkpoint) {
            EXPECT_TRUE(has_stage_checkpoint(dir.path(), r.run_id, "extract"));
        }
    }
}

// No run is saved under this id: resume points are written and read without a state file. The
// steps share one folder and each builds on the file the step before it left.
TEST(RunStore, ResumePoints) {
    qm::testing::TempDir dir;
    const std::string id = core::new_uuid_v4();
    EXPECT_EQ(write_stage_checkpoint(dir.path(), id, "render", Json()).error(), "无效的恢复阶段");
    // A missing file is a success with an empty optional, so a first start need not be told apart
    // from an error.
    EXPECT_FALSE(read_stage_checkpoint(dir.path(), id, "classify").value());
    ASSERT_TRUE(write_stage_checkpoint(dir.path(), id, "extract", Json{{"z", 1}, {"a", 2}}));
    // The stage name is stored beside the data, which is what lets a reader notice a file lying
    // under the wrong name.
    EXPECT_EQ(read_text(*stage_checkpoint_path(dir.path(), id, "extract")), R"({"data":{"a":2,"z":1},"stage":"extract"})");
    // The copy has the classify file name but says extract inside. Reading reports the mismatch,
    // and has_stage_checkpoint answers no, so such a file never makes a run look resumable.
    fs::copy_file(*stage_checkpoint_path(dir.path(), id, "extract"), *stage_checkpoint_path(dir.path(), id, "classify"));
    EXPECT_EQ(read_stage_checkpoint(dir.path(), id, "classify").error(), "恢复点阶段不匹配");
    EXPECT_FALSE(has_stage_checkpoint(dir.path(), id, "classify"));
    // The right stage without any data counts as no resume point, whereas text that does not
    // parse, as in the next step, is an error.
    qm::testing::write_file(*stage_checkpoint_path(dir.path(), id, "classify"), R"({"stage":"classify"})");
    EXPECT_FALSE(read_stage_checkpoint(dir.path(), id, "classify").value());
    qm::testing::write_file(*stage_checkpoint_path(dir.path(), id, "classify"), "{");
    EXPECT_EQ(read_stage_checkpoint(dir.path(), id, "classify").error().rfind("恢复点损坏：", 0), 0u);
    ASSERT_TRUE(clear_stage_checkpoint(dir.path(), id, "extract"));
    // The second clear finds no file and still succeeds, so clearing can be repeated.
    ASSERT_TRUE(clear_stage_checkpoint(dir.path(), id, "extract"));
    EXPECT_FALSE(has_stage_checkpoint(dir.path(), id, "extract"));
    // Only the .json files may be left in the folder; a temporary file that stayed behind after a
    // write would show up here.
    for (const auto& e : fs::directory_iterator(run_dir(dir.path(), id)))
        EXPECT_EQ(e.path().extension(), ".json") << e.path();
}

// A child saves two different records in turn until it is killed; whatever
// instant the kill lands on, the file holds one of the two, whole.
TEST(RunStore, AKillDuringASaveLeavesTheOldOrTheNewRecord) {
    qm::testing::TempDir dir;
    // b is copied from a before the progress texts are set, so both share one run id and overwrite
    // the same file. The different lengths and letters make a mixture of the two impossible to
    // mistake for either.
    RunState a = sample(), b = a;
    a.progress = std::string(20000, 'a');
    b.progress = std::string(30000, 'b');
    ASSERT_TRUE(save_run(dir.path(), a));
    // The child reports after save number 4 + round, so the kill does not follow the same save in
    // each round.
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            // The loop has no exit: the child ends only by the kill and never gets back into the
            // test framework, where it would run the remaining tests a second time.
            for (long i = 0;; ++i) {
                (void)save_run(dir.path(), i % 2 ? a : b);
                // The byte tells the parent that saves are under way. The `!` uses the result of
                // write, as a plain void cast does not silence the unused-result warning of GCC.
                if (i == 3 + round) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        // The parent has closed its own write end by now, so if the child dies early the read
        // returns 0 and the check fails instead of waiting forever.
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        // Waiting for the child makes sure it is gone before the file is read; otherwise a save
        // could still be in progress.
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto loaded = load_run(dir.path(), a.run_id);
        ASSERT_TRUE(loaded) << loaded.error();
        EXPECT_TRUE(loaded->progress == a.progress || loaded->progress == b.progress);
        // The next save starts over a left-over temporary file.
        ASSERT_TRUE(save_run(dir.path(), a));
        EXPECT_EQ(load_run(dir.path(), a.run_id)->progress, a.progress);
    }
}


// The same for a stage's resume point: a kill while it is written leaves the
// earlier point or the later one, whole, for the stage to resume from.
TEST(RunStore, AKillDuringAResumePointWriteLeavesTheOldOrTheNewOne) {
    qm::testing::TempDir dir;
    const RunState run = sample();
    ASSERT_TRUE(save_run(dir.path(), run));
    const Json one{{"done", Json::array({std::string(20000, '1')})}};
    // The second point is the first with one more entry, as when a stage moves on by a batch.
    const Json two{{"done", Json::array({std::string(20000, '1'), std::string(30000, '2')})}};
    // A point exists before the first fork, so finding none after a kill is a failure and not an
    // allowed earlier state.
    ASSERT_TRUE(write_stage_checkpoint(dir.path(), run.run_id, "classify", one));
    for (int round = 0; round < 5; ++round) {
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::close(ready[0]);
            for (long i = 0;; ++i) {
                (void)write_stage_checkpoint(dir.path(), run.run_id, "classify", i % 2 ? one : two);
                if (i == 3 + round) (void)!::write(ready[1], "x", 1);
            }
        }
        ::close(ready[1]);
        char c = 0;
        ASSERT_EQ(::read(ready[0], &c, 1), 1);
        ::close(ready[0]);
        ::kill(child, SIGKILL);
        int status = 0;
        ::waitpid(child, &status, 0);
        const auto point = read_stage_checkpoint(dir.path(), run.run_id, "classify");
        // Two levels are checked: the read itself must succeed, and it must hold a point. An empty
        // result would mean that the write had removed the old point before the new one was in
        // place.
        ASSERT_TRUE(point && *point) << (point ? "none" : point.error());
        // The whole value is compared, so a point that parses but has lost an entry fails as well.
        EXPECT_TRUE(**point == one || **point == two);
        // The next write starts over a left-over temporary file.
        ASSERT_TRUE(write_stage_checkpoint(dir.path(), run.run_id, "classify", one));
        EXPECT_EQ(*read_stage_checkpoint(dir.path(), run.run_id, "classify").value(), one);
    }
}

}  // namespace
}  // namespace qm::master_timeline
