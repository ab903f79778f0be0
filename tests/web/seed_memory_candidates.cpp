// Writes what capture leaves after a conversation: two memories of the
// lawyer and four pending candidates, two of them aimed at those memories,
// the way the capture of one user turn stores them.
//
//   seed_memory_candidates <data root>
//
// Prints one JSON line with the memories' ids.
#include <cstdio>
#include <string>

#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "seed_support.h"

using namespace qm;

// Seeds both memories and the four candidates in one immediate transaction, so a failed insert
// ends the process before the commit and none of the rows stay. The memory ids are made up front
// because they serve three times: as row keys, as the targets of two candidates, and in the JSON
// line, which is printed only once the commit has succeeded.
int main(int argc, char** argv) {
    if (argc < 2) seed::die("seed_memory_candidates", "usage: <data root>");
    auto home = seed::open_seed_home("seed_memory_candidates", argv[1]);
    auto txn = db::begin_immediate_transaction(home.database);
    if (!txn) seed::die("seed_memory_candidates", txn.error().text());
    const std::string now = core::now_rfc3339();
    const std::string address = core::new_uuid_v4(), length = core::new_uuid_v4();
    auto memory = [&](const std::string& id, const std::string& category, const std::string& content) {
        auto r = (*txn)->execute(
            "INSERT INTO assistant_memories (id, data_space_id, scope, category, content, source, status, created_at, "
            "updated_at) VALUES (?, ?, 'global', ?, ?, 'manual', 'active', ?, ?)",
            id, home.space, category, content, now, now);
        if (!r) seed::die("seed_memory_candidates", r.error().text());
    };
    memory(address, "terminology", "起诉状里称对方为“被告”");
    memory(length, "writing", "段落不超过五行");
    // Becomes the seconds of each candidate's created_at: the first call gives 00:00:01, the
    // fourth 00:00:04, so sorting by time keeps the call order. The leading zero is fixed text, so
    // a tenth candidate would yield a malformed 00:00:010.
    int n = 0;
    auto candidate = [&](const std::string& category, const std::string& content, const std::optional<std::string>& target,
                         const std::optional<std::string>& reason) {
        auto r = (*txn)->execute(
            "INSERT INTO assistant_memory_candidates (id, data_space_id, scope, category, content, targets_memory_id, "
            "supersede_reason, source_kind, source_conversation_id, source_turn_id, status, created_at) "
            "VALUES (?, ?, 'global', ?, ?, ?, ?, 'keyword_llm', 'conversation-1', 'turn-1', 'pending', ?)",
            core::new_uuid_v4(), home.space, category, content, target, reason,
            "2026-01-01T00:00:0" + std::to_string(++n) + "+00:00");
        if (!r) seed::die("seed_memory_candidates", r.error().text());
    };
    // Contradicts the stored term for the opposing party, hence a target with the reason overturn.
    candidate("terminology", "以后起诉状里称对方为“对方当事人”", address, std::string("overturn"));
    // Without a target or a reason, this stands as a new memory rather than a change to one.
    candidate("needs_review", "结论一律放在开头", std::nullopt, std::nullopt);
    // Loosens the five-line limit for the facts section alone, so it narrows that memory instead
    // of overturning it.
    candidate("writing", "事实部分可以写长一些", length, std::string("narrow"));
    candidate("other", "不要用“综上所述”开头", std::nullopt, std::nullopt);
    if (auto c = txn->commit(); !c) seed::die("seed_memory_candidates", c.error().text());
    core::Json j = core::Json::object();
    j["address"] = address;
    j["length"] = length;
    std::printf("%s\n", core::to_json_text(j).c_str());
    return 0;
}
