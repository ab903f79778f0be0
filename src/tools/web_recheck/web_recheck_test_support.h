// A knowledge base of the test's own with legal-data answers cached the way
// the connector caches them, receipts of cited sources, and a legal-data
// port that answers scripted texts in order and records every call.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <deque>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "tools/connector_road/legal_data_family.h"
#include "foundation/core/json.h"
#include "law/local_kb/cache.h"
#include "tools/web_recheck/plan.h"
#include "tools/web_recheck/registry.h"
#include "tools/web_recheck/runner.h"

namespace qm::web_recheck::testing {

namespace fs = std::filesystem;

// The process id separates parallel test processes and the counter separates calls within one.
// Needs a running test, as current_test_info() is null outside one.
inline std::string unique_name(std::string_view what) {
    static int n = 0;
    return std::string(what) + "-" + std::to_string(::getpid()) + "-" + std::to_string(++n) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
}

// Owns a folder tree that lasts as long as the object. The members are initialised in the order
// declared, base, then root, then layout, each from the one before, so they must not be reordered.
struct TempKb {
    fs::path base = fs::temp_directory_path() / unique_name("qm-recheck");
    fs::path root = base / "kb";
    local_kb::KbLayout layout = local_kb::cache_layout_for_root(root);
    base::V5Paths paths;
    TempKb() {
        fs::create_directories(layout.cache_dir);
        fs::create_directories(root / "raw" / "notes");
        paths.web_recheck_dir = base / "web-recheck";
    }
    ~TempKb() {
        std::error_code ec;
        // The error_code overload keeps a failed removal from throwing out of the destructor.
        fs::remove_all(base, ec);
    }
    // Cached as the connector caches a live answer; the key.
    std::string cache(std::string_view tool, const Json& args, const Json& response) {
        // The write and the returned key both start from the same normalised arguments. The
        // arguments must be valid for the tool, since the result is dereferenced unchecked.
        auto normalized = connector_road::normalize_yuandian_input(tool, args);
        connector_road::write_back_legal_data_answer(root, tool, *normalized, response);
        return *connector_road::compute_response_key(tool, *normalized);
    }
    void write(const std::string& relative, const std::string& text) {
        // fopen creates no folders, so the parents are made first. An existing file is replaced.
        fs::create_directories((root / relative).parent_path());
        std::FILE* f = std::fopen((root / relative).c_str(), "wb");
        std::fwrite(text.data(), 1, text.size(), f);
        std::fclose(f);
    }
};

// A live answer with one article. The ftnum stays 第五百八十五条 whatever the id, so tests tell articles
// apart by id, fgid and content.
inline Json article(const std::string& id, const std::string& content, const std::string& fgid = "R1",
                    const std::string& sxx = "现行有效") {
    return Json{{"data",
                 {{"id", id},
                  {"fgid", fgid},
                  {"fgmc", "中华人民共和国民法典"},
                  {"ftnum", "第五百八十五条"},
                  {"content", content},
                  {"sxx", sxx},
                  {"ssrq", "2021-01-01"}}}};
}
// An answer whose article was taken out by the validity gate: data is null, and the gate says how
// many were removed and with what status. That notice is what sets it apart from a plain null
// answer, which means nothing was found.
inline Json removed_article(const std::string& sxx = "已废止") {
    return Json{{"data", nullptr},
                {"_quillmark_validity_gate", {{"inactive_removed", 1}, {"removed_items", Json::array({{{"sxx", sxx}, {"ssrq", "1999-10-01"}}})}}}};
}
// Takes the answer by value, so the caller's copy keeps no summary. The answer must be an object,
// because a key is added to it.
inline Json with_credits(Json v, std::uint32_t credits) {
    v["_quillmark_execution_summary"] = Json{{"yuandian_credits_used", credits}};
    return v;
}

// The label and article hold plain digits, such as 585, while lookups by name use Chinese
// numerals. The sourceId has to be the id the baseline was cached under.
inline citation_receipts::DetailCitation law_receipt(const std::string& source_id, std::uint32_t article_no = 585) {
    citation_receipts::DetailCitation r;
    r.kind = "law";
    r.targetId = "law:" + source_id;
    r.label = "《中华人民共和国民法典》第" + std::to_string(article_no) + "条";
    r.contentHash = std::string(64, 'a');
    r.contentChars = 10;
    r.lawName = "中华人民共和国民法典";
    r.article = std::to_string(article_no);
    r.sourceId = source_id;
    r.issued = true;
    return r;
}
// The case number serves as both label and caseNo; the id goes into targetId and sourceId.
inline citation_receipts::DetailCitation case_receipt(const std::string& id, const std::string& case_no) {
    citation_receipts::DetailCitation r;
    r.kind = "case";
    r.targetId = "case:" + id;
    r.label = case_no;
    r.contentHash = std::string(64, 'a');
    r.contentChars = 10;
    r.caseNo = case_no;
    r.sourceId = id;
    r.issued = true;
    return r;
}

// The durable payload of the tool execution that issued a receipt.
inline Json execution_payload(std::string_view tool, const citation_receipts::DetailCitation& receipt,
                              const Json& extra = Json::object()) {
    Json display{{"success", true},
                 {"result_preview", {{"detail_citation", citation_receipts::write_detail_citation_json(receipt)}}}};
    // Extra fields replace those of the same name, except result_preview, which is merged key by
    // key so that the citation in it survives. With from_cache(), kb_hit and credits_used simply
    // join success.
    for (auto it = extra.begin(); it != extra.end(); ++it) {
        if (it.key() == "result_preview")
            for (auto p = it->begin(); p != it->end(); ++p) display["result_preview"][p.key()] = *p;
        else display[it.key()] = *it;
    }
    return Json{{"tool_name", tool}, {"outcome", "succeeded"}, {"display", display}};
}
// Served from the knowledge base at no cost.
inline Json from_cache() { return Json{{"kb_hit", true}, {"credits_used", 0}}; }

// The mutex guards the scripts and the recorded calls. The fallback and on_call are read outside
// it, so set them before the batch starts.
class ScriptedPort final : public RecheckLegalDataPort {
public:
    struct Call {
        std::string tool, args, call_id;
    };
    // Answers of one tool and arguments, used in order; the last one repeats.
    void script(std::string_view tool, const Json& args, RecheckCallAnswer answer) {
        std::lock_guard g(mu_);
        scripts_[key(tool, args)].push_back(std::move(answer));
    }
    // Wraps the answer as the text of a successful call; use the other overload for an error or
    // for text that isn't JSON.
    void script(std::string_view tool, const Json& args, const Json& answer) {
        script(tool, args, RecheckCallAnswer{core::to_json_text(answer), false});
    }
    // Given when no script matches the tool and arguments; until this is called it is an answer
    // with null data.
    void fallback(const Json& answer) { fallback_ = RecheckCallAnswer{core::to_json_text(answer), false}; }
    // Runs before each call answers, with the call's number (from 0).
    std::function<void(std::size_t)> on_call;

    RecheckCallAnswer call_recheck_tool(std::string_view tool, const Json& args, const std::string& call_id) override {
        std::size_t n;
        RecheckCallAnswer out = fallback_;
        {
            std::lock_guard g(mu_);
            // The number is taken before the call is added, so it equals the call's index in
            // calls().
            n = calls_.size();
            calls_.push_back({std::string(tool), core::to_json_text(args), call_id});
            auto it = scripts_.find(key(tool, args));
            if (it != scripts_.end() && !it->second.empty()) {
                out = it->second.front();
                // The last answer is never removed: with A and B scripted, three calls get A, B,
                // B.
                if (it->second.size() > 1) it->second.pop_front();
            }
        }
        // Runs after the lock is released, so the hook may use the port itself; std::mutex can't
        // be locked twice by one thread. If the hook throws, the call is already on record.
        if (on_call) on_call(n);
        return out;
    }
    std::vector<Call> calls() const {
        std::lock_guard g(mu_);
        return calls_;
    }

private:
    // Scripts and calls build their key here alike, so a script is found only for the same tool
    // and arguments.
    static std::string key(std::string_view tool, const Json& args) {
        return std::string(tool) + "|" + local_kb::canonical_cache_json(args);
    }
    mutable std::mutex mu_;
    std::map<std::string, std::deque<RecheckCallAnswer>> scripts_;
    std::vector<Call> calls_;
    RecheckCallAnswer fallback_{R"({"data":null})", false};
};

// A running batch of the given plan items, inserted into the table.
inline RecheckBatch make_batch(WebRecheckState& state, const std::vector<RecheckPlanItem>& items,
                               const std::string& run_id = "run-1") {
    RecheckBatch b;
    b.data_space_id = "space";
    b.session_id = "session";
    b.run_id = run_id;
    // Two batches with the same run_id in one process get the same id, so a test with a second
    // batch passes its own run_id.
    b.batch_id = "batch-" + std::to_string(::getpid()) + "-" + run_id;
    b.started_at = recheck_now();
    b.state = RecheckBatchState::running;
    for (const auto& item : items) {
        // EXPECT rather than ASSERT, which can't be used in a function that returns a value. The
        // loop therefore goes on, and the target is checked again before it is read.
        EXPECT_TRUE(item.target) << item.item_key << " " << item.status_text.value_or("");
        RecheckBatchItem bi;
        bi.target = item.target;
        bi.item_key = item.item_key;
        bi.label = item.label;
        if (item.target) bi.kind = item.target->kind, bi.source = item.target->source;
        b.items.push_back(std::move(bi));
    }
    state.insert_batch(b);
    // A snapshot from before the run; later progress is read from the table.
    return b;
}

}  // namespace qm::web_recheck::testing
