/*
 * Checks how re-checked items are taken into a knowledge base on disk, reading the outcome from
 * the JSON results, the archive folder, the cache and the receipts. The apply tests share one
 * fixture, whose batch state, scripted port and temporary knowledge base serve both the re-check
 * and the apply, so an apply sees just what the re-check left behind. Those that reach the disk go
 * in a fixed order: seed files or cache, build plan items, script the fresh answers, run the
 * batch, apply. The last test calls the archive helpers directly, without a batch.
 */
#include "tools/web_recheck/apply.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "foundation/core/fs.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "law/local_kb/cache.h"
#include "tools/web_recheck/web_recheck_test_support.h"

namespace qm::web_recheck {
namespace {

using namespace testing;

// Read from the clock at each call, in the form that the archive folder's name carries after
// "recheck-".
std::string today() { return core::format_local_date(core::system_clock_instance().now()); }

// Holds the state that run() fills and apply() reads. The service hooks write into opened_ and
// closed_, so a test can tell whether an apply opened a run and how it ended.
class RecheckApply : public ::testing::Test {
protected:
    // The hooks capture this, so the services must not outlive the fixture. The response store and
    // the hook before the removal are left empty; a test that needs one sets it on its own copy.
    ApplyServices services() {
        ApplyServices s;
        s.layout = kb_.layout;
        // The apply gets the same port as the re-check, so an answer scripted before run() and not
        // used by it is still there for the apply.
        s.open_run = [this](const std::string&) -> std::expected<std::shared_ptr<RecheckLegalDataPort>, std::string> {
            opened_ = true;
            return std::shared_ptr<RecheckLegalDataPort>(port_);
        };
        s.close_run = [this](const std::string&, std::string_view state) -> std::expected<void, std::string> {
            closed_.push_back(std::string(state));
            return {};
        };
        return s;
    }
    // Runs a batch of the items against the scripted port and ends it.
    RecheckBatch run(const std::vector<RecheckPlanItem>& items) {
        auto b = make_batch(*state_, items);
        // The last field, the run closer, stays empty. closed_ therefore records the runs of
        // applies alone.
        RecheckRunContext ctx{b.data_space_id, b.session_id, b.run_id, b.batch_id, "own", state_, port_, kb_.paths, {}};
        // Called directly rather than on a worker, so the batch has ended when run() returns. Its
        // results are in state_; the returned batch serves for its ids.
        recheck_batch_task(ctx);
        return b;
    }
    std::expected<Json, std::string> apply(const RecheckBatch& b, const std::vector<std::string>& keys,
                                           const ApplyServices& s) {
        // The space and session are fixed here and have to be the ones the batch was made under,
        // or it would not be found.
        return apply_web_recheck_items(*state_, kb_.paths, s, "space", "session", b.run_id, b.batch_id, keys);
    }
    fs::path archive() const { return kb_.root / "00_ARCHIVE" / ("recheck-" + today()); }

    TempKb kb_;
    std::shared_ptr<WebRecheckState> state_ = std::make_shared<WebRecheckState>();
    std::shared_ptr<ScriptedPort> port_ = std::make_shared<ScriptedPort>();
    // Set once an apply asks for a run, and never reset within a test.
    bool opened_ = false;
    // End states in the order the runs were closed.
    std::vector<std::string> closed_;
};

// Covers three keys in one request: an entry whose text changed, one whose text stayed the same,
// and one that is not in the batch.
TEST_F(RecheckApply, AChangedCacheEntryReplacesTheCachedAnswer) {
    const std::string old_key = kb_.cache("get_law_article", Json{{"id", "R1_585"}}, article("R1_585", "旧的条文"));
    const auto receipt = law_receipt("R1_585");
    auto changed = plan_item_for_citation(receipt, {execution_payload("get_law_article", receipt, from_cache())}, kb_.layout);
    kb_.cache("get_law_article", Json{{"id", "R1_586"}}, article("R1_586", "不变"));
    const auto same_receipt = law_receipt("R1_586", 586);
    auto same = plan_item_for_citation(same_receipt, {execution_payload("get_law_article", same_receipt, from_cache())},
                                       kb_.layout);
    const Json fresh = article("R1_585", "新的条文");
    // The re-check asks by law name and article number, not by the id the entry was cached under.
    // The answers are scripted under that input, and the new text gets a second key.
    port_->script("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}}, fresh);
    port_->script("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十六条"}},
                  article("R1_586", "不变"));
    const auto b = run({changed, same});

    auto r = apply(b, {changed.item_key, same.item_key, "nope"}, services());
    ASSERT_TRUE(r) << r.error();
    // The keys went in as changed, same, nope. The two refusals come first in their own order,
    // then the cache item, so R1_585 moves from first to last.
    EXPECT_EQ((*r)["results"], Json::parse(R"([
        {"itemKey":"law:R1_586","ok":false,"message":"这一条没有可更新的新内容","creditsUsed":0},
        {"itemKey":"nope","ok":false,"message":"这一条不在本次复核里","creditsUsed":0},
        {"itemKey":"law:R1_585","ok":true,"creditsUsed":0}])"));
    EXPECT_EQ((*r)["batch"]["items"][0]["applied"], true);
    EXPECT_FALSE(opened_);  // cache items need no run

    // The new answer under the new key, the old one archived, the index registering it.
    const std::string new_key =
        *connector_road::compute_response_key("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}});
    auto stored = read_cached_response(kb_.layout, new_key);
    ASSERT_TRUE(stored);
    // Compared as canonical JSON, so that key order and spacing in the stored file do not count.
    EXPECT_EQ(core::canonical_json_text(*stored), core::canonical_json_text(fresh));
    EXPECT_EQ(core::canonical_json_text(*read_cached_response(kb_.layout, old_key)), core::canonical_json_text(fresh));  // the old key answers the new text too
    // A detail answer is cached as its note with the raw answer beside it: both are archived.
    const fs::path old_raw = archive() / ("SEARCH-" + old_key + ".raw.json");
    ASSERT_TRUE(fs::exists(old_raw));
    EXPECT_NE(core::read_file(old_raw)->find("旧的条文"), std::string::npos);
    // Both articles were cached, so a count of 1 also shows that the unchanged one was left out of
    // the archive. The raw answers end in .json and are not counted.
    std::size_t archived_notes = 0;
    for (const auto& e : fs::directory_iterator(archive())) archived_notes += e.path().extension() == ".md";
    EXPECT_EQ(archived_notes, 1u);

    // The batch remembers what was applied. A repeat is refused for the item, while the call
    // itself still succeeds.
    auto again = apply(b, {changed.item_key}, services());
    ASSERT_TRUE(again);
    EXPECT_EQ((*again)["results"][0]["message"], "这一条已经更新过");
    // The receipt says so after a restart.
    const auto receipts = list_run_receipts(kb_.paths, "space", "session", "run-1");
    // The re-check and the apply share one receipt: the applied mark goes into the existing one,
    // no second is added.
    ASSERT_EQ(receipts.size(), 1u);
    EXPECT_TRUE(receipts[0].items[0].applied);
    EXPECT_TRUE(collect_item_history(receipts).at(changed.item_key).applied);

    // No keys, or 61 of them, fail the whole call with one text instead of giving a result per
    // item.
    EXPECT_EQ(apply(b, {}, services()).error(), "请选择要更新的条目");
    EXPECT_EQ(apply(b, std::vector<std::string>(61, "k"), services()).error(), "请选择要更新的条目");
}

// An article an earlier version filed under the tool's own key: the re-check
// finds it, and the apply files the new text under the current keys and
// drops the legacy entry.
TEST_F(RecheckApply, AnEntryUnderALegacyKeyIsRecheckedAndRefiled) {
    const Json by_id{{"id", "R1_585"}};
    // The helper files the article under the current key. The steps below move it to the legacy
    // key by hand.
    const std::string current = kb_.cache("get_law_article", by_id, article("R1_585", "旧的条文"));
    const std::string legacy =
        connector_road::legacy_response_key("get_law_article", *connector_road::normalize_yuandian_input("get_law_article", by_id));
    // With equal keys the move would change nothing and the test would prove nothing.
    ASSERT_NE(current, legacy);
    auto index = local_kb::load_yuandian_cache_index(kb_.layout);
    ASSERT_TRUE(index && index->contains(current));
    (*index)[legacy] = index->at(current);
    // The index entry and the raw answer both have to leave the current key, or a lookup there
    // would still find part of the entry.
    index->erase(current);
    ASSERT_TRUE(local_kb::write_cache_index_json(kb_.layout, *index));
    fs::rename(kb_.layout.cache_dir / ("SEARCH-" + current + ".raw.json"),
               kb_.layout.cache_dir / ("SEARCH-" + legacy + ".raw.json"));

    const auto receipt = law_receipt("R1_585");
    auto item = plan_item_for_citation(receipt, {execution_payload("get_law_article", receipt, from_cache())}, kb_.layout);
    // Only the legacy entry is left at this point, so a reviewable item means that the plan found
    // it there.
    ASSERT_EQ(item.status, RecheckEligibility::reviewable) << item.status_text.value_or("");
    const Json fresh = article("R1_585", "新的条文");
    port_->script("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}}, fresh);
    const auto b = run({item});
    auto r = apply(b, {item.item_key}, services());
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["results"][0]["ok"], true) << r->dump();

    // Loaded again from disk, since the copy in memory dates from before the apply.
    index = local_kb::load_yuandian_cache_index(kb_.layout);
    ASSERT_TRUE(index);
    EXPECT_FALSE(index->contains(legacy));
    EXPECT_FALSE(fs::exists(kb_.layout.cache_dir / ("SEARCH-" + legacy + ".raw.json")));
    // Before the apply neither of these keys was in the index. Afterwards the key by id and the
    // key by name and number both give the new text.
    for (const std::string& key :
         {current, *connector_road::compute_response_key(
                       "get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}})}) {
        auto stored = read_cached_response(kb_.layout, key);
        ASSERT_TRUE(stored) << key;
        EXPECT_EQ(core::canonical_json_text(*stored), core::canonical_json_text(fresh)) << key;
    }
}

// A case kept as its judgment note: the apply archives the old note before the new one replaces it.
TEST_F(RecheckApply, AChangedCaseArchivesItsJudgmentNote) {
    const std::string case_no = "（2020）京01民终1号";
    // The two versions differ in the reasoning alone, so a changed status can come from nothing
    // else.
    auto judgment = [&](const std::string& reasoning) {
        return Json{{"data", Json::array({{{"id", "C1"},
                                           {"ah", case_no},
                                           {"jbdw", "北京市第一中级人民法院"},
                                           {"content", "经审理查明，双方订立合同。本院认为，" + reasoning + "判决如下：驳回上诉。"}}})}};
    };
    const std::string key = kb_.cache("get_case_detail", Json{{"id", "C1"}}, judgment("违约金过高。"));
    // Takes the first note with this prefix, which is enough because the test caches a single
    // case.
    const auto note_of = [&]() -> std::optional<fs::path> {
        for (const auto& e : fs::directory_iterator(kb_.root / "raw" / "notes"))
            if (e.path().filename().string().starts_with("[元典案例]")) return e.path();
        return std::nullopt;
    };
    const auto note = note_of();
    ASSERT_TRUE(note) << "the cache write keeps a judgment note";
    const auto receipt = case_receipt("C1", case_no);
    auto item = plan_item_for_citation(receipt, {execution_payload("get_case_detail", receipt, from_cache())}, kb_.layout);
    ASSERT_EQ(item.status, RecheckEligibility::reviewable) << item.status_text.value_or("");
    // A case is asked for by its id, the same input it was cached under. The fresh answer
    // therefore lands on the same key, unlike that of an article.
    port_->script("get_case_detail", Json{{"id", "C1"}}, judgment("违约金应当调整。"));
    const auto b = run({item});
    ASSERT_EQ(std::get<Json>(state_->batch_status(b.batch_id, "space", "session", "run-1"))["items"][0]["status"], "changed");

    auto s = services();
    // Seeded with an entry for the key, so that its removal by the apply can be seen.
    s.response_store = std::make_shared<connector_road::LegalDataResponseStore>();
    ASSERT_TRUE(s.response_store->put(key, {Json::object(), "2026-01-01T00:00:00Z"}));
    auto r = apply(b, {item.item_key}, s);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ((*r)["results"][0], Json::parse(R"({"itemKey":"case:C1","ok":true,"creditsUsed":0})"));
    // The archived copy keeps the note's file name, and the new note takes the old one's path. The
    // old text is therefore looked for in the archive and the new text at the original path.
    const fs::path archived = archive() / note->filename();
    ASSERT_TRUE(fs::exists(archived));
    EXPECT_NE(core::read_file(archived)->find("违约金过高"), std::string::npos);
    EXPECT_NE(core::read_file(*note)->find("违约金应当调整"), std::string::npos);
    // The connector's memory of the rewritten key is dropped and the key recorded.
    EXPECT_FALSE(*s.response_store->find(key));
    EXPECT_EQ(s.response_store->changed_keys(), std::set<std::string>{key});
}

// The batch is made but never run, so it still counts as running. The unknown key "k" gives no
// result of its own, because the whole call is refused.
TEST_F(RecheckApply, ARunningBatchIsNotApplied) {
    const auto b = make_batch(*state_, {});
    EXPECT_EQ(apply(b, {"k"}, services()).error(), "复核还在进行，结束后再更新");
}

TEST_F(RecheckApply, ALocalLawFileIsReplacedByTheWholeRegulationAndArchived) {
    const std::string original = "# 民法典\n\n第五百八十五条 当事人可以约定旧的违约金。\n";
    kb_.write("法律/民法典.md", original);
    auto local = law_receipt("x");
    // Turns a receipt for an online article into one for a file the lawyer placed: no source id,
    // but a path relative to the knowledge base.
    local.targetId = "local:1";
    local.sourceId.reset();
    local.localPath = "法律/民法典.md";
    auto item = plan_item_for_citation(local, {}, kb_.layout);
    ASSERT_EQ(item.status, RecheckEligibility::reviewable) << item.status_text.value_or("");
    port_->script("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}},
                  article("R1_585", "当事人可以约定新的违约金。"));
    const Json whole{{"data",
                      {{"id", "R1"},
                       {"fgid", "R1"},
                       {"fgmc", "中华人民共和国民法典"},
                       {"sxx", "现行有效"},
                       {"content", "第五百八十五条 当事人可以约定新的违约金。\n第五百八十六条 定金。"}}},
                     {"_quillmark_execution_summary", {{"yuandian_credits_used", 5}}}};
    // The re-check compares one article, R1_585; the apply fetches the regulation it belongs to,
    // under R1.
    port_->script("get_regulation_detail", Json{{"id", "R1"}}, whole);
    const auto b = run({item});
    const Json v = std::get<Json>(state_->batch_status(b.batch_id, "space", "session", "run-1"));
    ASSERT_EQ(v["items"][0]["status"], "changed");
    EXPECT_EQ(v["items"][0]["apply"], "file");
    // The view names the price of the update, 5 credits, before the apply has run.
    EXPECT_EQ(v["items"][0]["updateCredits"], 5);

    // A kill between the archive copy and the removal keeps the file.
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child has its own copy of the batch state and the port, but writes to the same files.
    // After the kill the parent still holds the item as not applied, while the child's note and
    // archive copy are on disk.
    if (child == 0) {
        auto s = services();
        // SIGKILL cannot be caught and runs no destructors, so the child stops exactly between the
        // two steps and the fixture's files stay for the parent.
        s.before_remove_original = [] { ::raise(SIGKILL); };
        (void)apply(b, {item.item_key}, s);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // Fails if the child got as far as its normal exit, that is, if the hook was never called.
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(*core::read_file(kb_.root / "法律/民法典.md"), original);
    EXPECT_EQ(*core::read_file(archive() / "民法典.md"), original);

    auto r = apply(b, {item.item_key}, services());
    ASSERT_TRUE(r) << r.error();
    // The note the killed apply wrote already holds the text: no second call.
    EXPECT_EQ((*r)["results"][0], Json::parse(R"({"itemKey":"local:1","ok":true,"creditsUsed":0})"));
    EXPECT_FALSE(fs::exists(kb_.root / "法律/民法典.md"));
    // The killed apply had already taken 民法典.md in the archive, so this copy gets the next name,
    // -2, although the content is the same.
    EXPECT_EQ(*core::read_file(archive() / "民法典-2.md"), original);
    // The note is found by the regulation id written in its text, not by its file name.
    const auto note = find_regulation_note(kb_.root, "法规 ID：`R1`");
    ASSERT_TRUE(note);
    EXPECT_TRUE(file_contains_normalized(*note, "当事人可以约定新的违约金。"));
    // A run is opened and closed for a file item even when the note at hand makes a call needless.
    EXPECT_EQ(closed_.back(), "completed");
}

TEST_F(RecheckApply, AFileApplyFetchesTheWholeRegulationAndCountsItsCredits) {
    const std::string original = "# 民法典\n\n第五百八十五条 旧的违约金条文。\n";
    kb_.write("法律/民法典.md", original);
    auto local = law_receipt("x");
    local.targetId = "local:2";
    local.sourceId.reset();
    local.localPath = "法律/民法典.md";
    auto item = plan_item_for_citation(local, {}, kb_.layout);
    port_->script("get_law_article", Json{{"fgmc", "中华人民共和国民法典"}, {"ftnum", "第五百八十五条"}},
                  with_credits(article("R1_585", "新的违约金条文。"), 1));
    // No whole text the first time: the file stays, the credits are named.
    port_->script("get_regulation_detail", Json{{"id", "R1"}}, with_credits(Json{{"data", {{"id", "R1"}, {"fgmc", "中华人民共和国民法典"}}}}, 5));
    // Scripted under the same input as the answer above. The port gives them out in the order they
    // were added, so the first apply gets the one without text and the second gets this one.
    port_->script("get_regulation_detail", Json{{"id", "R1"}},
                  with_credits(Json{{"data",
                                     {{"id", "R1"}, {"fgid", "R1"}, {"fgmc", "中华人民共和国民法典"}, {"sxx", "现行有效"},
                                      {"content", "第五百八十五条 新的违约金条文。\n第五百八十六条 定金。"}}}},
                               5));
    const auto b = run({item});
    auto first = apply(b, {item.item_key}, services());
    // The call succeeds although its one item failed. The item is not marked as applied, which is
    // why the second apply may try it again.
    ASSERT_TRUE(first) << first.error();
    EXPECT_EQ((*first)["results"][0]["message"],
              "元典没有返回整部法规现行版（可能已失效或查不到），本机文件未改动（本次已花 5 积分）");
    EXPECT_EQ(*core::read_file(kb_.root / "法律/民法典.md"), original);
    auto second = apply(b, {item.item_key}, services());
    ASSERT_TRUE(second) << second.error();
    EXPECT_EQ((*second)["results"][0], Json::parse(R"({"itemKey":"local:2","ok":true,"creditsUsed":5})"));
    EXPECT_EQ((*second)["batch"]["creditsUsed"], 6);  // the re-check's 1 and the apply's 5
    EXPECT_EQ((*second)["batch"]["items"][0]["creditsUsed"], 6);
    EXPECT_FALSE(fs::exists(kb_.root / "法律/民法典.md"));
    EXPECT_EQ(*core::read_file(archive() / "民法典.md"), original);
    // The call id ties the fetch to its batch and marks it as made by the apply.
    EXPECT_EQ(port_->calls().back().call_id, "recheck-" + b.batch_id + "-0-apply");
    // Both runs end as completed, also the one whose item failed: a refused item does not make the
    // run a failed one.
    EXPECT_EQ(closed_, (std::vector<std::string>{"completed", "completed"}));
}

TEST(RecheckArchive, CopiesGetNumberedNamesUpTo200) {
    TempKb kb;
    kb.write("src/report.md", "new");
    auto folder = ensure_archive_folder(kb.root, "recheck-2025-03-07");
    ASSERT_TRUE(folder);
    // The folder name has to be a single plain component: a slash is refused, and so is a dot.
    EXPECT_EQ(ensure_archive_folder(kb.root, "a/b").error().text(), "路径越界(疑似攻击):a/b");
    EXPECT_FALSE(ensure_archive_folder(kb.root, "a.b"));
    EXPECT_EQ(copy_into_archive(*folder, kb.root / "src/report.md", "report.md")->filename(), "report.md");
    // Takes report-2.md to report-199.md. With report.md from the line above, the first free name
    // is report-200.md, and after that copy no name is left.
    for (int i = 2; i < 200; ++i) kb.write("00_ARCHIVE/recheck-2025-03-07/report-" + std::to_string(i) + ".md", "x");
    EXPECT_EQ(copy_into_archive(*folder, kb.root / "src/report.md", "report.md")->filename(), "report-200.md");
    EXPECT_EQ(copy_into_archive(*folder, kb.root / "src/report.md", "report.md").error().text(),
              "IO 错误:归档目录里撞名太多，已停止");
    // Without an extension the number goes at the very end, giving README-2.
    EXPECT_EQ(copy_into_archive(*folder, kb.root / "src/report.md", "README")->filename(), "README");
    EXPECT_EQ(copy_into_archive(*folder, kb.root / "src/report.md", "README")->filename(), "README-2");
}

}  // namespace
}  // namespace qm::web_recheck
