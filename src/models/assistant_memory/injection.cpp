/*
 * Chooses the memories that go into a model prompt and books their use afterwards. Active rows are
 * loaded, filtered by gate and applies-to context, sorted and rendered into one block of bounded
 * length, along with the ids shown in full. Those ids travel with the gate and context in a
 * MemoryInjectionCompletion; firing it writes the turn record and the counters in one transaction.
 * A resumed run can read that record back to get the same gate and context. The pair functions at
 * the end do a separate job, judging whether a memory resembles a candidate.
 */
#include "models/assistant_memory/injection.h"

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include <algorithm>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"

namespace qm::assistant_memory {

namespace {

using Fail = std::unexpected<std::string>;
using core::Json;

// One half of the category filter; the renderer wants allowed_by_task to agree as well, so the
// intersection is shown. Diligence allows writing and terminology, analysis allows casework,
// workflow, terminology and other, and together they leave terminology. A new category stays
// hidden until it is added to both functions.
bool allowed_by_scenario(MemoryScenario s, std::string_view c) {
    switch (s) {
        case MemoryScenario::case_conversation:
            return c == "writing" || c == "casework" || c == "workflow" || c == "terminology" || c == "other";
        case MemoryScenario::diligence: return c == "writing" || c == "terminology";
        case MemoryScenario::consultation: return c == "terminology";
    }
    return false;
}
// Whatever is not drafting is treated as analysis. Writing is held back from analysis; workflow
// and other are held back from drafting.
bool allowed_by_task(MemoryTaskKind k, std::string_view c) {
    if (k == MemoryTaskKind::drafting) return c == "writing" || c == "casework" || c == "terminology";
    return c == "casework" || c == "workflow" || c == "terminology" || c == "other";
}

// The label is printed in front of the memory, so its length counts against the block limit. A
// category without its own branch reads as 其他.
std::string_view category_label(std::string_view c) {
    if (c == "writing") return "写作风格";
    if (c == "casework") return "办案习惯";
    if (c == "workflow") return "流程偏好";
    if (c == "terminology") return "称谓与术语";
    return "其他";
}

// Splits at any of the given separators (each one character).
std::vector<std::string_view> split_on(std::string_view text, std::initializer_list<std::string_view> seps) {
    // The pieces are views into text and live only as long as its storage. Empty pieces are kept,
    // so "，，" split at the comma gives three of them and an empty text gives one; the caller has
    // to skip them.
    std::vector<std::string_view> out;
    std::size_t start = 0, pos = 0;
    while (pos < text.size()) {
        bool hit = false;
        for (std::string_view s : seps)
            if (text.substr(pos).starts_with(s)) {
                out.push_back(text.substr(start, pos - start));
                pos += s.size();
                start = pos;
                hit = true;
                break;
            }
        // Steps over a whole character, so that a separator is not looked for in the middle of
        // one. The floor of 1 keeps the loop moving even if the decoder reports a length of 0.
        if (!hit) pos += std::max<std::size_t>(1, core::decode_utf8_at(text, pos).length);
    }
    out.push_back(text.substr(start));
    return out;
}

// The full lower-case mapping of one character (it may give several).
void append_lower(std::u32string& out, char32_t c) {
    // ICU works on UTF-16, where one code point takes one or two units, hence the size of src.
    UChar src[2];
    int32_t n = 0;
    UBool error = false;
    U16_APPEND(src, n, 2, static_cast<UChar32>(c), error);
    if (error) {
        out.push_back(c);
        return;
    }
    UChar dst[8];
    UErrorCode status = U_ZERO_ERROR;
    // The character is mapped without its neighbours, so rules that look at the surrounding word
    // do not apply: a capital sigma becomes σ even at the end of a word.
    const int32_t len = u_strToLower(dst, 8, src, n, "", &status);
    if (U_FAILURE(status)) {
        out.push_back(c);
        return;
    }
    // U16_NEXT joins surrogate pairs and moves i itself, which is why the loop header has no step.
    for (int32_t i = 0; i < len;) {
        UChar32 x = 0;
        U16_NEXT(dst, i, len, x);
        out.push_back(static_cast<char32_t>(x));
    }
}

// Chinese characters have the Alphabetic property and so count as letters. The three number types
// add digits as well as signs such as ② and ½, while punctuation and spaces fail both tests.
bool alphanumeric(char32_t c) {
    if (u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC)) return true;
    const int8_t t = u_charType(static_cast<UChar32>(c));
    return t == U_DECIMAL_DIGIT_NUMBER || t == U_LETTER_NUMBER || t == U_OTHER_NUMBER;
}

// The write-back returns nothing to its caller, so its failures end here. Being void, this can
// stand in the return statement of a void function.
void log_writeback(std::string_view message, const db::DbError& e) {
    base::append_diagnostic_log_line(std::string("[assistant-memory] 带入回写失败: ") + std::string(message) + e.text());
}

}  // namespace

// This text is stored in the turn table and read back by parse_memory_task_kind, so both must
// change together, and rows already written keep the old text. The scenario pair below is bound in
// the same way.
std::string_view memory_task_kind_text(MemoryTaskKind kind) {
    return kind == MemoryTaskKind::drafting ? "drafting" : "analysis";
}
std::string_view memory_scenario_text(MemoryScenario s) {
    switch (s) {
        case MemoryScenario::case_conversation: return "case_conversation";
        case MemoryScenario::diligence: return "diligence";
        case MemoryScenario::consultation: return "consultation";
    }
    return "case_conversation";
}
// An unknown text gives none and not a default, which lets load_memory_injection_turn refuse a
// damaged row.
std::optional<MemoryTaskKind> parse_memory_task_kind(std::string_view t) {
    if (t == "drafting") return MemoryTaskKind::drafting;
    if (t == "analysis") return MemoryTaskKind::analysis;
    return std::nullopt;
}
std::optional<MemoryScenario> parse_memory_scenario(std::string_view t) {
    if (t == "case_conversation") return MemoryScenario::case_conversation;
    if (t == "diligence") return MemoryScenario::diligence;
    if (t == "consultation") return MemoryScenario::consultation;
    return std::nullopt;
}

std::vector<std::string> build_memory_applies_to_context(const MemoryInjectionGate& gate,
                                                         const std::vector<std::string>& own_labels) {
    // Drafting in a case conversation with the own label 委托合同 starts from six labels: 案件对话, 起草,
    // 文书, 所有文书, 全部诉讼文书 and 委托合同. Both sides of a match pass through normalize_applies_to_label, so
    // a label added here needs no special spelling.
    std::vector<std::string> raw;
    raw.emplace_back(gate.scenario == MemoryScenario::diligence      ? "尽调"
                     : gate.scenario == MemoryScenario::consultation ? "接谈"
                                                                     : "案件对话");
    raw.emplace_back(gate.task_kind == MemoryTaskKind::drafting ? "起草" : "分析");
    if (gate.task_kind == MemoryTaskKind::drafting) raw.insert(raw.end(), {"文书", "所有文书", "全部诉讼文书"});
    raw.insert(raw.end(), own_labels.begin(), own_labels.end());
    std::vector<std::string> out;
    for (const auto& label : raw)
        if (auto n = normalize_applies_to_label(label); !n.empty()) out.push_back(std::move(n));
    // unique removes only neighbouring duplicates, so the sort must come first. It also makes the
    // stored context the same whatever order the caller's labels came in.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

AppliesToMatch memory_applies_to_match(const std::optional<std::string>& applies_to,
                                       const std::vector<std::string>& context) {
    // No applies-to, or a blank one, means the memory fits any context, and it ranks as
    // untargeted.
    if (!applies_to || core::is_blank(*applies_to)) return {true, false};
    // From here on the memory is targeted, and one label found in the context is enough: 合同审查、分析
    // fits an analysis through 分析. Text made only of separators has no label to find, so it stays
    // not applicable.
    AppliesToMatch m{false, true};
    for (std::string_view piece :
         split_on(core::trim_unicode_whitespace(*applies_to), {"，", ",", "、", "/", "|", "；", ";", "\n"})) {
        const std::string label = normalize_applies_to_label(piece);
        if (label.empty()) continue;
        if (std::find(context.begin(), context.end(), label) != context.end()) m.applicable = true;
    }
    return m;
}

std::optional<MemoryPromptBlock> render_memory_prompt_block(const std::vector<AssistantMemory>& memories,
                                                            const MemoryInjectionGate& gate,
                                                            const std::vector<std::string>& context) {
    // Points into the caller's memories, which must stay unchanged while the list is in use. The
    // match is kept so that the sort need not work it out again.
    struct Eligible {
        const AssistantMemory* memory;
        bool targeted;
    };
    std::vector<Eligible> eligible;
    for (const auto& m : memories) {
        // The loader's query already filters status and category, but this function accepts any
        // list, so the tests are repeated here.
        if (m.status != "active" || gate.suppressed || m.category == "needs_review") continue;
        if (!allowed_by_scenario(gate.scenario, m.category) || !allowed_by_task(gate.task_kind, m.category)) continue;
        const auto match = memory_applies_to_match(m.applies_to, context);
        if (match.applicable) eligible.push_back({&m, match.targeted});
    }
    if (eligible.empty()) return std::nullopt;
    // The order decides who gets in, because the first memory that does not fit ends the block.
    // Case scope outranks targeting, targeting outranks the newer update, and the larger id
    // settles a tie. Times are compared as text, which follows real time only while they share one
    // format and offset.
    std::stable_sort(eligible.begin(), eligible.end(), [](const Eligible& a, const Eligible& b) {
        const bool ac = a.memory->scope == "case", bc = b.memory->scope == "case";
        if (ac != bc) return ac;
        if (a.targeted != b.targeted) return a.targeted;
        if (a.memory->updated_at != b.memory->updated_at) return a.memory->updated_at > b.memory->updated_at;
        return a.memory->id > b.memory->id;
    });
    MemoryPromptBlock block;
    block.text = std::string(kMemoryBlockHeader);
    // Lengths are counted in Unicode scalars and not in bytes; the header alone takes 37.
    std::size_t used = core::count_scalars(block.text);
    // The note's 12 characters and its newline, 13 in all, are held back before a line is accepted
    // in full, so there is still room to say that something was left out.
    const std::size_t reserve = core::count_scalars(kMemoryOmissionNote) + 1;
    for (const Eligible& e : eligible) {
        const std::string prefix = "- [" + std::string(category_label(e.memory->category)) + "] ";
        const std::string_view content = core::trim_unicode_whitespace(e.memory->content);
        const std::size_t line_chars = core::count_scalars(prefix) + core::count_scalars(content) + 1;
        if (used + line_chars + reserve <= kMemoryBlockLimit) {
            block.text += prefix;
            block.text += content;
            block.text += '\n';
            used += line_chars;
            block.injected_memory_ids.push_back(e.memory->id);
            continue;
        }
        // The 15 is the ellipsis and newline of a cut line (2) plus the note and its newline (13).
        // With used at 5057 and a prefix of 9 this gives 5081, so 919 characters of content go in,
        // used becomes 5987 and the note ends the block at 6000.
        const std::size_t with_prefix = used + core::count_scalars(prefix) + 15;
        // At least one character of content must fit behind the prefix, otherwise the cut line is
        // left out and only the note follows.
        if (with_prefix <= kMemoryBlockLimit - 1) {
            block.text += prefix;
            // The id of a cut memory is not added to injected_memory_ids, so the write-back does
            // not count it.
            block.text += core::prefix_scalars(content, kMemoryBlockLimit - with_prefix);
            block.text += "…\n";
            used = core::count_scalars(block.text);
        }
        std::string note = std::string(kMemoryOmissionNote) + "\n";
        if (used + core::count_scalars(note) > kMemoryBlockLimit)
            note = std::string(core::prefix_scalars(note, kMemoryBlockLimit - used));
        block.text += note;
        // Later memories are not tried, even if a shorter one would fit; this keeps the block a
        // strict prefix of the sorted order.
        break;
    }
    return block;
}

MemoryResult<std::optional<MemoryPromptBlock>> load_assistant_memory_for_run(const db::V5Database& database,
                                                                             std::string_view data_space_id,
                                                                             const std::optional<std::string>& case_id,
                                                                             const MemoryInjectionGate& gate,
                                                                             const std::vector<std::string>& context) {
    if (gate.suppressed) return std::optional<MemoryPromptBlock>();
    // The lambda gives QM_TRY a scope that fails with a database error; the error is turned into
    // text in one place below.
    auto rows = [&]() -> db::DbResult<std::vector<AssistantMemory>> {
        auto conn = QM_TRY(database.acquire());
        // Without a case_id the last comparison is against NULL, which is not true in SQL, so only
        // global memories come back. The renderer sorts again, because targeting is not known to
        // the query.
        auto stmt = QM_TRY(conn->query(
            std::string(kMemoryProjection) +
                "WHERE memory.data_space_id = ? AND memory.status = 'active' AND memory.category <> 'needs_review' "
                "AND (memory.scope = 'global' OR (memory.scope = 'case' AND memory.case_id = ?)) "
                "ORDER BY (memory.scope = 'case') DESC, memory.updated_at DESC, memory.id DESC",
            std::string(data_space_id), case_id));
        std::vector<AssistantMemory> out;
        while (QM_TRY(stmt.step())) out.push_back(QM_TRY(read_memory_row(stmt)));
        return out;
    }();
    if (!rows) return Fail("读取 AI 记忆注入失败：" + rows.error().text());
    return render_memory_prompt_block(*rows, gate, context);
}

void write_back_memory_injection(const MemoryInjectionWriteback& w) {
    if (core::is_blank(w.run_id) || core::is_blank(w.logical_turn_id) || w.injected_memory_ids.empty()) return;
    const std::string now = core::now_rfc3339();
    // An immediate transaction takes SQLite's write lock at the start and not halfway through.
    // Each failure below returns before the commit, so the turn record and the counters are
    // committed together or not at all.
    auto txn = db::begin_immediate_transaction(w.database);
    if (!txn) return log_writeback("开始 AI 记忆带入回写事务失败：", txn.error());
    Json labels = Json::array();
    for (const auto& l : w.context) labels.push_back(l);
    // OR IGNORE keeps the first record of a run. A later write-back with another turn or gate
    // leaves it as it was, so a resume sees the basis of the first one.
    if (auto r = (*txn)->execute(
            "INSERT OR IGNORE INTO assistant_memory_injection_turns (data_space_id, run_id, logical_turn_id, scenario, "
            "task_kind, applies_to_context_json, recorded_at) VALUES (?, ?, ?, ?, ?, ?, ?)",
            w.data_space_id, w.run_id, w.logical_turn_id, std::string(memory_scenario_text(w.gate.scenario)),
            std::string(memory_task_kind_text(w.gate.task_kind)), core::to_json_text(labels), now);
        !r)
        return log_writeback("记录 AI 记忆恢复口径失败：", r.error());
    for (const auto& id : w.injected_memory_ids) {
        auto inserted = (*txn)->execute(
            "INSERT OR IGNORE INTO assistant_memory_injections (data_space_id, logical_turn_id, memory_id, injected_at) "
            "VALUES (?, ?, ?, ?)",
            w.data_space_id, w.logical_turn_id, id, now);
        if (!inserted) return log_writeback("记录 AI 记忆带入幂等账失败：", inserted.error());
        // The ledger row is what makes the count once per logical turn. One inserted row means the
        // memory is new to this turn; zero means it was counted before, by another run of the turn
        // or by a repeated id, and the counter is left alone.
        if (*inserted != 1) continue;
        // The CASE moves last_injected_at only forward, so write-backs that finish out of order
        // keep the latest time. This too compares text.
        if (auto r = (*txn)->execute(
                "UPDATE assistant_memories SET injected_count = injected_count + 1, last_injected_at = CASE WHEN "
                "last_injected_at IS NULL OR last_injected_at < ? THEN ? ELSE last_injected_at END "
                "WHERE id = ? AND data_space_id = ?",
                now, now, id, w.data_space_id);
            !r)
            return log_writeback("更新 AI 记忆带入时间失败：", r.error());
    }
    if (auto c = txn->commit(); !c) return log_writeback("提交 AI 记忆带入回写失败：", c.error());
}

void MemoryInjectionCompletion::fire() && {
    if (!writeback_) return;
    // The task owns the data and does not refer to this object, which may be gone before the task
    // runs. Moving from the optional leaves it engaged, so the reset below is what makes a second
    // call do nothing.
    core::WorkerPool::shared().spawn([w = std::move(*writeback_)] { write_back_memory_injection(w); });
    writeback_.reset();
}

void MemoryInjectionCompletion::fire_and_wait() && {
    if (!writeback_) return;
    // submit returns a task that can be waited on. The end of the wait does not tell success from
    // failure; a failed write-back shows in the log only.
    auto task = core::WorkerPool::shared().submit([w = std::move(*writeback_)] { write_back_memory_injection(w); });
    writeback_.reset();
    (void)task.wait();
}

std::optional<MemoryInjectionCompletion> spawn_memory_injection_writeback(
    db::V5Database database, std::string data_space_id, std::string run_id, std::string logical_turn_id,
    const MemoryInjectionGate& gate, std::vector<std::string> context, std::vector<std::string> injected_memory_ids) {
    if (injected_memory_ids.empty()) return std::nullopt;
    // Nothing runs yet: the completion just holds the data, and the caller must fire it.
    return MemoryInjectionCompletion(MemoryInjectionWriteback{std::move(database), std::move(data_space_id),
                                                              std::move(run_id), std::move(logical_turn_id), gate,
                                                              std::move(context), std::move(injected_memory_ids)});
}

MemoryResult<std::optional<MemoryInjectionTurnRecord>> load_memory_injection_turn(const db::V5Database& database,
                                                                                  std::string_view data_space_id,
                                                                                  std::string_view run_id) {
    auto row = [&]() -> db::DbResult<std::optional<std::array<std::string, 4>>> {
        auto conn = QM_TRY(database.acquire());
        auto stmt = QM_TRY(conn->query(
            "SELECT logical_turn_id, scenario, task_kind, applies_to_context_json FROM assistant_memory_injection_turns "
            "WHERE data_space_id = ? AND run_id = ?",
            std::string(data_space_id), std::string(run_id)));
        // No row is a normal outcome and comes back as an empty success, apart from the errors for
        // an unreadable or damaged one.
        if (!QM_TRY(stmt.step())) return std::optional<std::array<std::string, 4>>();
        return std::optional<std::array<std::string, 4>>(std::array<std::string, 4>{
            QM_TRY(stmt.get<std::string>(0)), QM_TRY(stmt.get<std::string>(1)), QM_TRY(stmt.get<std::string>(2)),
            QM_TRY(stmt.get<std::string>(3))});
    }();
    // A resumed run without its basis goes on without memories; the log
    // keeps why.
    auto refuse = [](std::string text) {
        base::append_diagnostic_log_line("[assistant-memory] 恢复口径读取失败: " + text);
        return Fail(std::move(text));
    };
    if (!row) return refuse("读取 AI 记忆恢复口径失败：" + row.error().text());
    if (!*row) return std::optional<MemoryInjectionTurnRecord>();
    const auto& [turn, scenario, kind, labels] = **row;
    // The parts are checked in turn and the first damaged one decides the message.
    const auto s = parse_memory_scenario(scenario);
    if (!s) return refuse("AI 记忆恢复场景已损坏");
    const auto k = parse_memory_task_kind(kind);
    if (!k) return refuse("AI 记忆恢复任务类型已损坏");
    auto parsed = core::parse_json(labels);
    if (!parsed || !parsed->is_array()) return refuse("AI 记忆恢复适用范围口径已损坏");
    // suppressed is not stored and comes back as false; a suppressed gate renders no block and so
    // yields no ids to write back.
    MemoryInjectionTurnRecord record{turn, MemoryInjectionGate{*k, false, *s}, {}};
    for (const auto& l : *parsed)
        if (l.is_string()) record.context.push_back(l.get<std::string>());
    return std::optional<MemoryInjectionTurnRecord>(std::move(record));
}

std::set<std::string> memory_content_pairs(std::string_view text) {
    // Letters and digits are filtered first and paired afterwards, so neighbours are those left
    // after the filter: "AB-c" becomes abc and gives ab and bc.
    std::u32string seq;
    for (const core::Utf8Step& s : core::Utf8Scalars(text))
        if (alphanumeric(s.scalar)) append_lower(seq, s.scalar);
    std::set<std::string> out;
    // Written as i + 1 < size because size - 1 would wrap around on an empty sequence. Fewer than
    // two characters give an empty set.
    for (std::size_t i = 0; i + 1 < seq.size(); ++i) {
        std::string pair;
        core::append_utf8(pair, seq[i]);
        core::append_utf8(pair, seq[i + 1]);
        out.insert(std::move(pair));
    }
    return out;
}

bool is_related_memory(const AssistantMemory& m, std::string_view scope, const std::optional<std::string>& case_id,
                       std::string_view category, const std::set<std::string>& candidate_pairs) {
    // The same scope and category are enough by themselves, with the same case required when the
    // scope is case. Failing that, one shared pair suffices, so the pairs are built only when this
    // cheaper test fails.
    if (m.scope == scope && (scope != "case" || m.case_id == case_id) && m.category == category) return true;
    const auto mine = memory_content_pairs(m.content);
    for (const auto& p : mine)
        if (candidate_pairs.contains(p)) return true;
    return false;
}

Json existing_memories_json(const std::vector<AssistantMemory>& memories) {
    Json out = Json::array();
    for (const auto& m : memories) {
        Json j = Json::object();
        // A missing applies-to is written as null, so the key is there in each entry.
        j["appliesTo"] = m.applies_to ? Json(*m.applies_to) : Json(nullptr);
        j["content"] = m.content;
        j["id"] = m.id;
        j["updatedAt"] = m.updated_at;
        out.push_back(std::move(j));
    }
    return out;
}

}  // namespace qm::assistant_memory
