/*
 * Exercises the saved-work side of archive sorting: input digests, batch checkpoints, cached
 * suggestions, cached screenshot groups and the search for a checkpoint to resume. Record tests
 * turn a struct into JSON, check its key order, alter one thing in a copy and expect the reader to
 * refuse it or fill in a default. The SavedWork tests do the same through files in a temporary
 * directory, where a stored record counts only if its identity fits the one asked for. Small
 * builder functions give valid records to start from, so a refusal can be traced to the single
 * change made.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>

#include "casework/archive_sorting/archive_sorting.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"

namespace qm::archive_sorting {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Used both as the request digest of the default checkpoint and as the key its file is found
// under, so file_of(kRequest, Checkpoint) names the very file that write_checkpoint fills.
const std::string kRequest(64, 'c');

// Batch ordinals count from 1, so a plan of 3 has batches 1, 2 and 3. The digest list is sized to
// the plan, which leaves the done and failed lists as the only things a caller can make
// inconsistent here.
BatchCheckpoint checkpoint_of(std::uint64_t planned, std::vector<std::uint64_t> done, std::vector<FailedBatch> failed) {
    BatchCheckpoint c;
    c.case_id = "case-1";
    c.plan_revision = "rev";
    c.model_fingerprint = "model";
    c.context_fingerprint = "context";
    c.request_digest = kRequest;
    c.planned_batches = planned;
    c.batch_digests = std::vector<std::string>(planned, "d");
    c.done_batches = std::move(done);
    c.failed_batches = std::move(failed);
    return c;
}

// Progress is no part of the identity: the plan size, the done and failed lists and the items are
// left out. Two checkpoints of one run, early and late, therefore give the same identity. The
// values fill the aggregate by position, so their order must follow the struct.
CheckpointIdentity identity_of(const BatchCheckpoint& c) {
    return {c.case_id, c.plan_revision, c.model_fingerprint, c.context_fingerprint, c.request_digest};
}

TEST(InputIdentity, PiecesAreSortedTrimmedAndUnique) {
    // The left text splits into b, a, a blank piece and a padded a, which reduce to a and b. The
    // 0x1e byte separates pieces just as a newline does. The literal is cut in two because b is a
    // hex digit and would otherwise be read as part of the escape.
    EXPECT_EQ(preprocess_input_digest("b\na\n\n a "), preprocess_input_digest("a\x1e" "b"));
    // Pins the exact bytes that are hashed: the sorted pieces, each followed by a newline, the
    // last one included. Changing that layout would change the keys that earlier runs stored
    // under.
    EXPECT_EQ(preprocess_input_digest("b\na"), core::sha256_hex("a\nb\n"));
    EXPECT_NE(preprocess_input_digest("a\nb"), preprocess_input_digest("a b"));
    EXPECT_EQ(preprocess_input_digest("   "), "");
    // The limit is 1,048,576 bytes. One byte more gives the empty string, the same answer as for
    // blank input, while an input exactly at the limit still gives 64 hex digits.
    EXPECT_EQ(preprocess_input_digest(std::string(1'048'577, 'x')), "");
    EXPECT_EQ(preprocess_input_digest(std::string(1'048'576, 'x')).size(), 64u);
    // With blank input the key is the trimmed revision. With real input it is the digest of that
    // input alone, and the revision plays no part.
    EXPECT_EQ(preprocess_revision_key(" r1 ", "  "), "r1");
    EXPECT_EQ(preprocess_revision_key("r1", "a"), preprocess_input_digest("a"));
}

// Ordinals must lie between 1 and the planned count, and a batch may appear once at most across
// the done and failed lists together. Batches in neither list are fine, since they are merely
// still to run.
TEST(BatchCheckpoints, Consistency) {
    struct Case {
        std::string name;
        BatchCheckpoint c;
        bool consistent;
    };
    const std::vector<Case> cases = {
        {"empty plan", checkpoint_of(0, {}, {}), true},
        {"empty plan with a done batch", checkpoint_of(0, {1}, {}), false},
        {"done and failed apart", checkpoint_of(3, {1, 3}, {{2, "x"}}), true},
        {"ordinal 0", checkpoint_of(3, {0}, {}), false},
        {"ordinal past the plan", checkpoint_of(3, {4}, {}), false},
        {"failed past the plan", checkpoint_of(3, {}, {{4, "x"}}), false},
        {"done twice", checkpoint_of(3, {2, 2}, {}), false},
        {"failed twice", checkpoint_of(3, {}, {{2, "x"}, {2, "y"}}), false},
        {"done and failed", checkpoint_of(3, {2}, {{2, "x"}}), false},
    };
    for (const Case& c : cases) EXPECT_EQ(checkpoint_is_consistent(c.c), c.consistent) << c.name;
}

TEST(BatchCheckpoints, OutcomesReplaceWhatABatchHeld) {
    BatchCheckpoint c = checkpoint_of(4, {3}, {{2, "请求超时"}});
    c.items = {{2, Json{{"relPath", "old"}}}, {3, Json{{"relPath", "b"}}}};
    // Success on batch 2 clears its failure, removes its old item and appends the new one at the
    // end. The done list is kept sorted, giving 2, 3, but the items are not: batch 3 now comes
    // before batch 2.
    record_batch_outcome(c, 2, true, {Json{{"relPath", "a"}}}, std::nullopt);
    EXPECT_EQ(c.done_batches, (std::vector<std::uint64_t>{2, 3}));
    EXPECT_TRUE(c.failed_batches.empty());
    EXPECT_EQ(c.items, (std::vector<CheckpointItem>{{3, Json{{"relPath", "b"}}}, {2, Json{{"relPath", "a"}}}}));

    // Failure takes batch 3 out of the done list and drops its items, so only the one item of
    // batch 2 remains.
    record_batch_outcome(c, 3, false, {}, std::string("模型输出被截断"));
    EXPECT_EQ(c.done_batches, (std::vector<std::uint64_t>{2}));
    EXPECT_EQ(c.failed_batches, (std::vector<FailedBatch>{{3, "模型输出被截断"}}));
    EXPECT_EQ(c.items.size(), 1u) << "a batch that fails loses its items";

    // Without a reason the batch ends up in neither list, which makes it pending again and keeps
    // the checkpoint consistent.
    record_batch_outcome(c, 3, false, {}, std::nullopt);
    EXPECT_TRUE(c.failed_batches.empty()) << "a failure without a reason keeps nothing";
    EXPECT_TRUE(checkpoint_is_consistent(c));

    // Pending means not done, in ascending order. A failed batch counts as pending too: with a
    // plan of 2, batch 1 done and batch 2 failed, the answer is batch 2.
    EXPECT_EQ(pending_batches(checkpoint_of(4, {2}, {})), (std::vector<std::uint64_t>{1, 3, 4}));
    EXPECT_EQ(pending_batches(checkpoint_of(2, {1}, {{2, "x"}})), (std::vector<std::uint64_t>{2}));
}

TEST(BatchCheckpoints, TheStoredFormIsStrict) {
    BatchCheckpoint c = checkpoint_of(3, {1, 3}, {{2, "请求超时"}});
    // The null start must survive the round trip as a null; it may not turn into a missing key.
    c.items = {{1, Json{{"relPath", "a.pdf"}, {"start", nullptr}}}};
    const Json stored = batch_checkpoint_json(c);
    std::vector<std::string> keys;
    // Iteration follows the order in which keys were put in, not the alphabet: ruleVersion comes
    // before caseId. The comparison below therefore fixes the written order as well as the set of
    // keys.
    for (auto it = stored.begin(); it != stored.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"ruleVersion", "caseId", "planRevision", "modelFingerprint",
                                              "contextFingerprint", "requestDigest", "plannedBatches", "batchDigests",
                                              "doneBatches", "failedBatches", "items"}));
    EXPECT_EQ(batch_checkpoint_from_json(stored), c);

    struct Case {
        std::string name;
        std::function<void(Json&)> change;
    };
    // Each entry breaks one rule of the stored form. The reader has no defaults to fall back on
    // here: a missing key, a surplus key at any of the tried levels, or a number of the wrong sort
    // refuses the whole record.
    const std::vector<Case> refused = {
        {"an extra key", [](Json& j) { j["extra"] = 1; }},
        {"a missing key", [](Json& j) { j.erase("items"); }},
        {"a negative count", [](Json& j) { j["plannedBatches"] = -1; }},
        {"a fraction", [](Json& j) { j["doneBatches"] = Json::array({1.5}); }},
        {"a text for a number", [](Json& j) { j["plannedBatches"] = "3"; }},
        {"an extra key in a failed batch", [](Json& j) { j["failedBatches"][0]["x"] = 1; }},
        {"an item without its ordinal", [](Json& j) { j["items"][0].erase("ordinal"); }},
    };
    for (const Case& r : refused) {
        // Starts again from the intact record, so that a refusal comes from this one change and
        // not from an earlier one.
        Json j = stored;
        r.change(j);
        EXPECT_FALSE(batch_checkpoint_from_json(j)) << r.name;
    }
}

// GoogleTest builds a new fixture object for each test, so each starts with its own directory and
// no stored records.
class SavedWork : public ::testing::Test {
protected:
    qm::testing::TempDir dir;
    // Only the path is formed here. The directory is not created, so the writers under test have
    // to make it themselves.
    fs::path v5() const { return dir.path() / "v5"; }
    // The result is dereferenced unchecked, so the key must be one the path function accepts; the
    // callers pass 64 hex digits. The case is fixed to case-1, the same as in the record builders.
    fs::path file_of(std::string_view key, CacheEntryKind kind) {
        return *preprocess_cache_entry_path(v5(), "case-1", key, kind);
    }
    // Goes round the record writers, so a test can plant content they would not produce. The
    // stream is a temporary that closes at the end of its statement, so the bytes are in the file
    // before the next read.
    void write_raw(const fs::path& path, const std::string& bytes) {
        fs::create_directories(path.parent_path());
        std::ofstream(path, std::ios::binary) << bytes;
    }
};

TEST_F(SavedWork, ACheckpointIsTakenOnlyForItsOwnIdentity) {
    const BatchCheckpoint c = checkpoint_of(3, {1}, {{2, "x"}});
    ASSERT_TRUE(write_checkpoint(v5(), c));
    EXPECT_EQ(read_checkpoint(v5(), identity_of(c)), c);
    struct Case {
        std::string name;
        std::function<void(CheckpointIdentity&)> change;
    };
    // The entry path is made from the case, the key and the kind. Revision, model and context do
    // not enter it, so for those three the file is found and its content has to be compared with
    // the identity.
    const std::vector<Case> cases = {
        {"revision", [](CheckpointIdentity& i) { i.plan_revision = "other"; }},
        {"model", [](CheckpointIdentity& i) { i.model_fingerprint = "other"; }},
        {"context", [](CheckpointIdentity& i) { i.context_fingerprint = "other"; }},
        {"case", [](CheckpointIdentity& i) { i.case_id = "case-2"; }},
        {"request", [](CheckpointIdentity& i) { i.request_digest = std::string(64, 'd'); }},
    };
    for (const Case& k : cases) {
        CheckpointIdentity id = identity_of(c);
        k.change(id);
        EXPECT_FALSE(read_checkpoint(v5(), id)) << k.name;
    }
    // A stored checkpoint that breaks the consistency rule, and one with a
    // key named twice, are not taken.
    const fs::path path = file_of(kRequest, CacheEntryKind::Checkpoint);
    // The identity still fits, so only the consistency rule can refuse this one: batch 2 is both
    // done and failed.
    write_raw(path, batch_checkpoint_json(checkpoint_of(3, {2}, {{2, "x"}})).dump());
    EXPECT_FALSE(read_checkpoint(v5(), identity_of(c)));
    std::string twice = batch_checkpoint_json(c).dump();
    // Position 1 is just after the opening brace. The second caseId has the same value as the
    // first, so it is the repetition itself that refuses the record, not a conflict between two
    // values.
    twice.insert(1, R"("caseId":"case-1",)");
    write_raw(path, twice);
    EXPECT_FALSE(read_checkpoint(v5(), identity_of(c)));
}

// A run writes its checkpoint after every batch from the texts it kept; each
// write must be byte for byte the record's own form.
TEST(BatchCheckpoints, KeptItemTextsWriteTheRecordsOwnForm) {
    BatchCheckpoint c = checkpoint_of(4, {}, {});
    // One object serves all the steps below, so a kept text that has gone stale shows up as a
    // difference in a later step.
    CheckpointItemTexts texts;
    // The reason holds a line break, which JSON must escape, and text outside ASCII; the
    // confidence is a fraction. These are places where two ways of writing could differ.
    auto item = [](std::string path) { return Json{{"relPath", path}, {"reason", "证据“原件”\n第2页"}, {"confidence", 0.5}}; };
    struct Step {
        std::string name;
        std::function<void()> change;
        // Zero means that the step records no outcome. It can't clash with a batch, because
        // ordinals start at 1.
        std::uint64_t forget = 0;  // the batch whose outcome the step records
    };
    // The steps build on each other through the captured checkpoint, so their order matters: the
    // split is undone by removing the item that the step before it added.
    const std::vector<Step> steps = {
        {"nothing yet", [] {}},
        {"batch 1 with two items", [&] { record_batch_outcome(c, 1, true, {item("a.pdf"), item("b.png")}, std::nullopt); }, 1},
        {"batch 2 failed", [&] { record_batch_outcome(c, 2, false, {}, std::string("请求超时")); }, 2},
        {"batch 3 with one item", [&] { record_batch_outcome(c, 3, true, {item("c.docx")}, std::nullopt); }, 3},
        {"batch 1 again with other items", [&] { record_batch_outcome(c, 1, true, {item("d.pdf")}, std::nullopt); }, 1},
        {"batch 2 retried", [&] { record_batch_outcome(c, 2, true, {item("e.pdf"), item("f.pdf")}, std::nullopt); }, 2},
        // Items read back from a file need not lie together by batch.
        {"a batch split in two runs", [&] { c.items.push_back({3, item("g.pdf")}); }},
        {"the split undone", [&] { c.items.pop_back(); }},
        // The keys a run keeps are written out once; a record that differs
        // in any of them gets its own.
        {"another batch digest", [&] { c.batch_digests[2] = "e"; }},
        {"a longer plan", [&] { c.planned_batches = 5, c.batch_digests.push_back("f"); }},
        {"another model", [&] { c.model_fingerprint = "model-2"; }},
        {"another request", [&] { c.request_digest = std::string(64, 'c'); }},
        {"every item gone", [&] { c.items.clear(); }},
    };
    // The change comes first and forget after it, dropping the kept text of the batch whose
    // outcome was replaced. Steps that touch the items or the identity directly call no forget, so
    // record_text has to notice those changes itself.
    for (const Step& step : steps) {
        step.change();
        if (step.forget != 0) texts.forget(step.forget);
        EXPECT_EQ(texts.record_text(c), batch_checkpoint_json(c).dump()) << step.name;
        // Asks a second time with nothing changed, so the text that comes from what was kept is
        // compared as well as the one just built.
        EXPECT_EQ(texts.record_text(c), batch_checkpoint_json(c).dump()) << step.name << ", written again";
    }
}

TEST_F(SavedWork, ACheckpointWrittenFromKeptTextsReadsBackOrIsRefused) {
    BatchCheckpoint c = checkpoint_of(3, {}, {});
    CheckpointItemTexts texts;
    record_batch_outcome(c, 1, true, {Json{{"relPath", "a.pdf"}}}, std::nullopt);
    record_batch_outcome(c, 2, false, {}, std::string("x"));
    ASSERT_TRUE(write_checkpoint(v5(), c, texts));
    EXPECT_EQ(read_checkpoint(v5(), identity_of(c)), c);

    struct Case {
        std::string name;
        std::function<void(BatchCheckpoint&)> change;
        std::string error;
    };
    // The byte 0xff occurs nowhere in valid UTF-8, so the item can't be written as JSON. Both
    // cases keep the case and the request digest, and so aim at the file that already holds the
    // good checkpoint.
    const std::vector<Case> cases = {
        {"text that is not UTF-8", [](BatchCheckpoint& b) { b.items.push_back({3, Json{{"relPath", "\xff"}}}); },
         "检查点无法序列化。"},
        {"another rule version", [](BatchCheckpoint& b) { b.rule_version = "old"; }, "检查点规则版本不一致，未写入。"},
    };
    for (const Case& k : cases) {
        BatchCheckpoint changed = c;
        k.change(changed);
        // Starts with nothing kept, so texts from an earlier case or from the good write can't
        // hide the failure.
        CheckpointItemTexts fresh;
        auto written = write_checkpoint(v5(), changed, fresh);
        ASSERT_FALSE(written) << k.name;
        EXPECT_EQ(written.error(), k.error) << k.name;
        EXPECT_EQ(read_checkpoint(v5(), identity_of(c)), c) << k.name << ": the saved one stays";
    }
}

TEST_F(SavedWork, CheckpointsOfACaseAreListedByRevision) {
    BatchCheckpoint a = checkpoint_of(5, {1, 2, 3}, {});
    BatchCheckpoint b = checkpoint_of(5, {1}, {});
    b.request_digest = std::string(64, 'b');
    BatchCheckpoint other = checkpoint_of(5, {1}, {});
    other.request_digest = std::string(64, 'e');
    other.plan_revision = "rev-2";
    for (const BatchCheckpoint& c : {a, b, other}) ASSERT_TRUE(write_checkpoint(v5(), c));
    // An unreadable file among the checkpoints is passed over; it does not make the listing fail.
    write_raw(file_of(std::string(64, 'f'), CacheEntryKind::Checkpoint), "{not json");
    // Checkpoint b comes first although a was written first, so the order is not that of writing.
    // The third one is left out for its other revision.
    EXPECT_EQ(list_case_checkpoints(v5(), "case-1", "rev"), (std::vector<BatchCheckpoint>{b, a}));
    EXPECT_TRUE(list_case_checkpoints(v5(), "案件", "rev").empty());
}

// The source keys stand in unsorted order on purpose, b before a, so a reader that asks for them
// sorted still has to find the entry. The second source has a span without pages or confidence, to
// cover the optional fields. The confidence 0.5 is exact in binary and returns unchanged from
// JSON.
CachedSuggestions cached_of() {
    CachedSuggestions c;
    c.case_id = "case-1";
    c.plan_revision = "rev";
    c.source_keys = {"b.pdf|1", "a.jpg|2"};
    c.sources = {{"b.pdf", "pdf", "b.pdf|1", 10, true, {{2, 3, "lt_7", 0.5f, "起诉状", "our", "原告"}}},
                 {"a.jpg", "image", "a.jpg|2", 0, false, {{std::nullopt, std::nullopt, "lt_5", std::nullopt, "", "unknown", ""}}}};
    c.model_note = "已整理";
    return c;
}

TEST(CachedSuggestionRecords, ReadTolerantlyWhereDefaultsExist) {
    const CachedSuggestions c = cached_of();
    const Json stored = cached_suggestions_json(c);
    EXPECT_EQ(cached_suggestions_from_json(stored), c);
    EXPECT_TRUE(stored["sources"][1]["spans"][0]["start"].is_null());
    EXPECT_TRUE(stored["sources"][1]["spans"][0]["confidence"].is_null());

    // Removes the keys that have defaults and stores a confidence as an integer. The record must
    // still read: completeness becomes complete, the failed keys become empty, and the number 1
    // becomes 1.0.
    Json old = stored;
    old.erase("completeness");
    old.erase("failedSourceKeys");
    old["sources"][1]["spans"][0].erase("start");
    old["sources"][0]["spans"][0]["confidence"] = 1;
    auto read = cached_suggestions_from_json(old);
    ASSERT_TRUE(read);
    EXPECT_EQ(read->completeness, "complete");
    EXPECT_TRUE(read->failed_source_keys.empty());
    EXPECT_EQ(read->sources[0].spans[0].confidence, 1.0f);

    struct Case {
        std::string name;
        std::function<void(Json&)> change;
    };
    // Tolerance ends at these. A key without a default, such as pagesTrusted, must be there, and
    // page numbers must fit 32 bits: 4,294,967,296 is one more than the largest unsigned value.
    const std::vector<Case> refused = {
        {"completeness done", [](Json& j) { j["completeness"] = "done"; }},
        {"start -1", [](Json& j) { j["sources"][0]["spans"][0]["start"] = -1; }},
        {"end past 32 bits", [](Json& j) { j["sources"][0]["spans"][0]["end"] = 4'294'967'296LL; }},
        {"an extra key of a source", [](Json& j) { j["sources"][0]["x"] = 1; }},
        {"no pagesTrusted", [](Json& j) { j["sources"][0].erase("pagesTrusted"); }},
        {"a text confidence", [](Json& j) { j["sources"][0]["spans"][0]["confidence"] = "0.5"; }},
    };
    for (const Case& r : refused) {
        Json j = stored;
        r.change(j);
        EXPECT_FALSE(cached_suggestions_from_json(j)) << r.name;
    }
}

// The stored records list their keys in one fixed order.
TEST(CachedSuggestionRecords, KeysAreWrittenInTheirOrder) {
    const auto keys = [](const Json& object) {
        std::vector<std::string> out;
        for (auto it = object.begin(); it != object.end(); ++it) out.push_back(it.key());
        return out;
    };
    const Json stored = cached_suggestions_json(cached_of());
    EXPECT_EQ(keys(stored), (std::vector<std::string>{"ruleVersion", "caseId", "planRevision", "sourceKeys", "sources",
                                                      "modelNote", "completeness", "failedSourceKeys"}));
    EXPECT_EQ(keys(stored["sources"][0]), (std::vector<std::string>{"relPath", "container", "sourceKey",
                                                                    "physicalPages", "pagesTrusted", "spans"}));
    EXPECT_EQ(keys(stored["sources"][0]["spans"][0]),
              (std::vector<std::string>{"start", "end", "code", "confidence", "reason", "sourceRole", "quote"}));

    SuggestionItem item;
    item.rel_path = "b.pdf";
    item.start = 2;
    item.end = 3;
    EXPECT_EQ(keys(suggestion_item_json(item)),
              (std::vector<std::string>{"relPath", "code", "confidence", "reason", "sourceRole", "start", "end", "quote",
                                        "candidateId", "decision"}));
    // Without pages, a suggestion item leaves the start and end keys out altogether. The spans of
    // a cached source differ: they write both keys with null.
    item.start.reset();
    item.end.reset();
    EXPECT_EQ(keys(suggestion_item_json(item)),
              (std::vector<std::string>{"relPath", "code", "confidence", "reason", "sourceRole", "quote", "candidateId",
                                        "decision"}));
}

TEST_F(SavedWork, CachedSuggestionsFitOnlyTheSameSources) {
    const std::string key(64, 'a');
    // The result has two layers. A missing entry is a success that holds nothing, while an error
    // is kept for an entry that exists but can't be read.
    auto miss = read_suggestion_cache(v5(), "case-1", key, "rev", {"a.jpg|2", "b.pdf|1"});
    ASSERT_TRUE(miss);
    EXPECT_FALSE(*miss);
    ASSERT_TRUE(write_suggestion_cache(v5(), key, cached_of()));
    struct Case {
        std::string revision;
        std::vector<std::string> keys;
        bool found;
    };
    // The order of the keys does not matter: the entry was stored as b, a and is found when asked
    // for as a, b. The number does: one key fewer, or b given twice, is a miss, and so is another
    // revision.
    const std::vector<Case> cases = {
        {"rev", {"a.jpg|2", "b.pdf|1"}, true},
        {"rev", {"b.pdf|1"}, false},
        {"rev", {"a.jpg|2", "b.pdf|1", "b.pdf|1"}, false},
        {"rev", {"a.jpg|3", "b.pdf|1"}, false},
        {"rev-2", {"a.jpg|2", "b.pdf|1"}, false},
    };
    for (const Case& c : cases) {
        auto r = read_suggestion_cache(v5(), "case-1", key, c.revision, c.keys);
        ASSERT_TRUE(r);
        EXPECT_EQ(r->has_value(), c.found) << c.revision << " " << c.keys.size();
    }
    // Valid JSON, but not a suggestions record. The caller gets an error and not a miss, unlike
    // with checkpoints, where a broken file simply reads as nothing.
    write_raw(file_of(key, CacheEntryKind::Suggestions), R"({"ruleVersion":1})");
    auto broken = read_suggestion_cache(v5(), "case-1", key, "rev", {"a.jpg|2", "b.pdf|1"});
    ASSERT_FALSE(broken);
    EXPECT_EQ(broken.error(), "建议缓存条目损坏，已忽略。");
}

TEST_F(SavedWork, AWriterKilledMidCheckpointLeavesTheOldOneReadable) {
    BatchCheckpoint old = checkpoint_of(3, {1}, {});
    ASSERT_TRUE(write_checkpoint(v5(), old));
    BatchCheckpoint next = old;
    // The 200,000 characters make the new record far larger than the old one, so a partly written
    // file could not pass for either.
    record_batch_outcome(next, 2, true, {Json{{"relPath", std::string(200'000, 'x')}}}, std::nullopt);
    // GoogleTest runs the statement in a child process, so the signal ends the child and not the
    // test run. SIGKILL can't be caught, hence no cleanup or destructor runs and whatever the
    // writer had on disk stays there. The check also proves that the hook is reached, since
    // otherwise the child would not die by that signal.
    EXPECT_EXIT({ (void)write_checkpoint(v5(), next, [] { std::raise(SIGKILL); }); }, ::testing::KilledBySignal(SIGKILL),
                "");
    EXPECT_EQ(read_checkpoint(v5(), identity_of(old)), old);
    // A later write must succeed in spite of what the killed one left behind. The old identity
    // finds the new record because progress is not part of it.
    ASSERT_TRUE(write_checkpoint(v5(), next));
    EXPECT_EQ(read_checkpoint(v5(), identity_of(old)), next);
}

TEST_F(SavedWork, RecoveryOffersTheFittingCheckpointWithTheMostDoneBatches) {
    // Each selected source is its path, a bar and 64 hex digits, while a checkpoint item carries
    // the path alone. An item fits only if its whole path stands before a bar.
    const std::set<std::string> selection = {"证据.pdf|" + std::string(64, '1'), "照片.jpg|" + std::string(64, '2')};
    const auto item = [](std::string path) { return CheckpointItem{1, Json{{"relPath", std::move(path)}}}; };
    struct Stored {
        std::string request;  // one hex digit, repeated
        BatchCheckpoint c;
    };
    struct Case {
        std::string name;
        std::vector<Stored> stored;
        std::string model = "model";
        RecoveryAnswer answer;
    };
    BatchCheckpoint timed_out = checkpoint_of(4, {1, 2}, {{3, "请求超时"}});
    timed_out.items = {item("证据.pdf"), item("照片.jpg")};
    BatchCheckpoint three = checkpoint_of(6, {1, 2, 3}, {});
    BatchCheckpoint five = checkpoint_of(6, {1, 2, 3, 4, 5}, {});
    BatchCheckpoint unselected = five;
    unselected.items = {item("证据.pdf"), item("旧材料.docx")};
    BatchCheckpoint prefix_only = five;
    // This path begins like a selected one, but the selected path goes on with its extension
    // before the bar, so it must not match.
    prefix_only.items = {item("证据")};
    // Batch 1 is done twice, which read_checkpoint refuses. The writer still accepts it and the
    // search still reports it, so an available answer is no promise that the run can take the
    // checkpoint.
    BatchCheckpoint inconsistent = checkpoint_of(2, {1, 1}, {});
    BatchCheckpoint other_context = five;
    other_context.context_fingerprint = "other";
    // In the expected answers, the first number counts the done entries. The second is not the
    // plan size: in these cases it equals done plus failed plus one, as in 2 + 1 + 1 = 4 for the
    // timed-out run and 2 + 0 + 1 = 3 for the inconsistent one, whose plan is only 2.
    const std::vector<Case> cases = {
        {"one checkpoint with a failure", {{"1", timed_out}}, "model", {true, 2, 4, {"#3: 请求超时"}}},
        {"the most done batches", {{"1", three}, {"2", five}}, "model", {true, 5, 6, {}}},
        {"an item no longer selected", {{"1", unselected}}, "model", {}},
        {"a path that is only a prefix", {{"1", prefix_only}}, "model", {}},
        {"a changed model", {{"1", five}}, "other", {}},
        {"another context", {{"1", other_context}}, "model", {}},
        {"reported though the run would refuse it", {{"1", inconsistent}}, "model", {true, 2, 3, {}}},
        {"nothing saved", {}, "model", {}},
    };
    for (const Case& c : cases) {
        // A directory for each case keeps the checkpoints of earlier cases from competing in the
        // search.
        qm::testing::TempDir own;
        const fs::path base = own.path() / "v5";
        // Taken by copy because the digest is set on it. Different digests give the checkpoints of
        // one case separate files; with the same digest the second would replace the first.
        for (Stored s : c.stored) {
            s.c.request_digest = std::string(64, s.request[0]);
            ASSERT_TRUE(write_checkpoint(base, s.c)) << c.name;
        }
        const RecoveryAnswer a = find_recovery_checkpoint(base, "case-1", "rev", c.model, "context", selection);
        EXPECT_EQ(recovery_answer_json(a), recovery_answer_json(c.answer)) << c.name;
    }
    EXPECT_FALSE(find_recovery_checkpoint(v5(), "case-1", "rev-2", "model", "context", selection).available);
}

// Members and their hashes are parallel lists, so the second hash belongs to the second
// screenshot. The verified session title is left unset, which the record test expects to see
// stored as null.
CachedImageGroups groups_of() {
    CachedImageGroups c;
    c.case_id = "case-1";
    c.plan_revision = "rev";
    c.model_fingerprint = "model";
    c.context_fingerprint = "context";
    c.feature_digest = "features";
    ImageGroupDraft g;
    g.group_id = "g1";
    g.title = "微信聊天";
    g.members = {"截图1.png", "截图2.png"};
    g.member_shas = {std::string(64, '1'), std::string(64, '2')};
    g.category_code = "lt_10";
    g.reason = "同一会话";
    g.evidence = {{"截图1.png", "title", "张三"}};
    g.order_reason = "时间顺序";
    g.source = "model";
    c.groups = {g};
    c.done_feature_batches = {1, 2};
    c.merge_status = "succeeded";
    c.complete = true;
    return c;
}

TEST(CachedImageGroupRecords, StrictAtTheTopTolerantInsideAGroup) {
    const CachedImageGroups c = groups_of();
    const Json stored = cached_image_groups_json(c);
    EXPECT_EQ(cached_image_groups_from_json(stored), c);
    EXPECT_TRUE(stored["groups"][0]["verifiedSessionTitle"].is_null());

    // These six keys may be absent and then read as empty, and unknown keys inside a group or a
    // piece of evidence are ignored. An unknown key at the top level is refused, as the cases
    // further down show.
    Json sparse = stored;
    for (const char* key : {"mergeStatus", "rejected", "notes", "unprocessed", "doneFeatureBatches", "round1Drafts"})
        sparse.erase(key);
    sparse["groups"][0]["later"] = 1;
    sparse["groups"][0]["evidence"][0]["later"] = 1;
    auto read = cached_image_groups_from_json(sparse);
    ASSERT_TRUE(read);
    EXPECT_TRUE(read->done_feature_batches.empty());
    EXPECT_EQ(read->merge_status, "");
    EXPECT_EQ(read->groups, c.groups) << "unknown keys of a group are dropped";

    // A piece of evidence may be stored as the array of its three texts.
    Json arrays = stored;
    // The array form carries its meaning by position: member, kind, quote. With only two texts the
    // whole record is refused, not just that piece of evidence.
    arrays["groups"][0]["evidence"][0] = Json::array({"截图1.png", "title", "张三"});
    auto from_arrays = cached_image_groups_from_json(arrays);
    ASSERT_TRUE(from_arrays);
    EXPECT_EQ(from_arrays->groups, c.groups);
    arrays["groups"][0]["evidence"][0] = Json::array({"截图1.png", "title"});
    EXPECT_FALSE(cached_image_groups_from_json(arrays));

    struct Case {
        std::string name;
        std::function<void(Json&)> change;
    };
    const std::vector<Case> refused = {
        {"no complete", [](Json& j) { j.erase("complete"); }},
        {"an extra top-level key", [](Json& j) { j["later"] = 1; }},
        {"repeated feature batches", [](Json& j) { j["doneFeatureBatches"] = Json::array({2, 2}); }},
        {"a group without members", [](Json& j) { j["groups"][0].erase("members"); }},
    };
    for (const Case& r : refused) {
        Json j = stored;
        r.change(j);
        EXPECT_FALSE(cached_image_groups_from_json(j)) << r.name;
    }
}

TEST_F(SavedWork, ScreenshotGroupsAreFoundOnlyForTheirIdentity) {
    const std::string key(64, '9');
    CachedImageGroups c = groups_of();
    // The record still claims to be complete, as groups_of set it. After the round trip the flag
    // must be false, so a failed merge overrides what the caller stored.
    c.merge_status = "failed";
    ASSERT_TRUE(write_image_groups_cache(v5(), key, c));
    const ImageGroupsIdentity id{"case-1", "rev", "model", "context", "features"};
    auto read = read_image_groups_cache(v5(), key, id);
    ASSERT_TRUE(read);
    EXPECT_FALSE(read->complete) << "a failed merge leaves the grouping unfinished";
    // All three ask under the same key and case, so the entry itself is there. It is the model,
    // the feature digest or the revision inside it that has to turn the reader away.
    for (ImageGroupsIdentity other : {ImageGroupsIdentity{"case-1", "rev", "other", "context", "features"},
                                      ImageGroupsIdentity{"case-1", "rev", "model", "context", "other"},
                                      ImageGroupsIdentity{"case-1", "rev-2", "model", "context", "features"}}) {
        EXPECT_FALSE(read_image_groups_cache(v5(), key, other)) << other.model_fingerprint << other.feature_digest;
    }
    c.group_rule_version = "archive-image-groups/2";
    EXPECT_EQ(write_image_groups_cache(v5(), key, c).error(), "图片分组规则版本不一致，未写入。");
}

}  // namespace
}  // namespace qm::archive_sorting
