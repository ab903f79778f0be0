/*
 * Turns one user message into pending memory candidates with the help of a language model. The
 * message must contain a trigger word and the model client must be ready; then the active memories
 * are read, grouped by clause, scope and category into a prompt, and sent in one request. The
 * answer is decoded as a whole, after which each proposal is checked by itself against a fresh
 * read of the memories and inserted in one transaction. select_related_memories serves both sides:
 * it picks what the model sees and decides which targets are accepted. An event goes out after the
 * commit, and just when rows were added.
 */
#include "models/assistant_memory/capture.h"

#include <algorithm>

#include "models/assistant_memory/injection.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::assistant_memory {

// One proposal as the model wrote it, with nothing checked beyond its JSON shape. An answer
// lacking content, category or scope for a single proposal fails to decode as a whole; the
// optional fields may be null or absent.
struct ExtractedMemoryCandidate {
    std::string content, category, scope;
    std::optional<std::string> applies_to, targets_memory_id, supersede_reason;
};
struct ExtractedMemoryCandidates {
    std::vector<ExtractedMemoryCandidate> candidates;
};

}  // namespace qm::assistant_memory

// A specialization has to stand in a namespace enclosing its template, hence the break in
// qm::assistant_memory, and it must come before the decoding call that uses it.
template <>
struct qm::core::JsonRecord<qm::assistant_memory::ExtractedMemoryCandidate> {
    using T = qm::assistant_memory::ExtractedMemoryCandidate;
    static constexpr std::string_view name = "ExtractedMemoryCandidate";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::content>("content"),
        json_field<&T::category>("category"),
        json_field<&T::scope>("scope"),
        json_field<&T::applies_to>("appliesTo"),
        json_field<&T::targets_memory_id>("targetsMemoryId"),
        json_field<&T::supersede_reason>("supersedeReason"),
    };
};
template <>
struct qm::core::JsonRecord<qm::assistant_memory::ExtractedMemoryCandidates> {
    using T = qm::assistant_memory::ExtractedMemoryCandidates;
    static constexpr std::string_view name = "ExtractedMemoryCandidates";
    // An answer without this key decodes to an empty list, so it stores nothing and is no format
    // error.
    static constexpr JsonFieldInfo fields[] = {
        json_field<&T::candidates>("candidates", {.use_default = true}),
    };
};

namespace qm::assistant_memory {

namespace {

using core::Json;
namespace gw = llm_gateway;

// The categories offered to the model, in the order their groups appear in the prompt. The
// fallback needs_review is not among them.
constexpr std::string_view kCategories[] = {"writing", "casework", "terminology", "workflow", "other"};

// Returns void so that a caller can log and leave in one statement, "return skip(...)".
void skip(std::string_view why) {
    base::append_diagnostic_log_line("[assistant-memory] 自动捕获静默跳过: " + std::string(why));
}

// Reads the active global memories of the data space plus those of the current case. Without a
// case the comparison is with NULL, which is never true in SQL, so the global ones remain. No
// order is asked for; select_related_memories sorts.
db::DbResult<std::vector<AssistantMemory>> read_context(const MemoryCaptureInput& in) {
    auto conn = QM_TRY(in.database.acquire());
    auto stmt = QM_TRY(conn->query(std::string(kMemoryProjection) +
                                       "WHERE memory.data_space_id = ? AND memory.status = 'active' "
                                       "AND (memory.scope = 'global' OR memory.case_id = ?)",
                                   in.data_space_id, in.case_id));
    std::vector<AssistantMemory> out;
    while (QM_TRY(stmt.step())) out.push_back(QM_TRY(read_memory_row(stmt)));
    return out;
}

// The answer without a Markdown code fence around it.
std::string_view unfence(std::string_view text) {
    text = core::trim_unicode_whitespace(text);
    // The longer marker is tested first, because the bare fence matches it too and would leave
    // "json" in front of the object.
    if (text.size() >= 7 && text.starts_with("```json")) text.remove_prefix(7);
    else if (text.size() >= 3 && text.starts_with("```")) text.remove_prefix(3);
    if (text.size() >= 3 && text.ends_with("```")) text.remove_suffix(3);
    return core::trim_unicode_whitespace(text);
}

}  // namespace

std::vector<std::string> split_memory_clauses(std::string_view text) {
    // Wide and ASCII forms are listed one by one. The ASCII "?" and "!" and the enumeration comma
    // "、" are not separators, so "x?y、z" stays whole.
    static constexpr std::string_view kSeps[] = {"。", "！", "？", "；", ";", "\n", "，", ","};
    std::vector<std::string> pieces;
    std::size_t start = 0, pos = 0;
    // Ends the current piece at the given offset. Pieces that are blank after trimming, as between
    // two adjacent separators, are dropped.
    auto take = [&](std::size_t end) {
        if (auto p = core::trim_unicode_whitespace(text.substr(start, end - start)); !p.empty())
            pieces.emplace_back(p);
    };
    while (pos < text.size()) {
        std::size_t hit = 0;
        for (std::string_view s : kSeps)
            if (text.substr(pos).starts_with(s)) {
                hit = s.size();
                break;
            }
        if (hit) {
            take(pos);
            pos += hit;
            start = pos;
        } else {
            // Steps over a whole character so that separators are compared at character
            // boundaries. The minimum of one byte keeps the loop moving if the decoder reports
            // length zero.
            pos += std::max<std::size_t>(1, core::decode_utf8_at(text, pos).length);
        }
    }
    take(text.size());
    // Reached when the text holds nothing but separators and blanks: " ，。 " gives the single piece
    // "，。", and an empty text gives one empty piece. The result is therefore never empty.
    if (pieces.empty()) return {std::string(core::trim_unicode_whitespace(text))};
    // std::unique removes just neighbouring duplicates, so the pieces are sorted first. The order
    // of the clauses in the message is lost by this.
    std::stable_sort(pieces.begin(), pieces.end());
    pieces.erase(std::unique(pieces.begin(), pieces.end()), pieces.end());
    return pieces;
}

std::vector<AssistantMemory> select_related_memories(const std::vector<AssistantMemory>& memories,
                                                     std::string_view scope, const std::optional<std::string>& case_id,
                                                     std::string_view category, std::string_view text) {
    // Computed once for the text and compared with each memory in the loop.
    const auto pairs = memory_content_pairs(text);
    std::vector<AssistantMemory> out;
    for (const auto& m : memories)
        if (m.status == "active" && is_related_memory(m, scope, case_id, category, pairs)) out.push_back(m);
    // Newest first, with the greater id first on equal times. Copies of the same row thus end up
    // side by side, as the std::unique below needs.
    std::stable_sort(out.begin(), out.end(), [](const AssistantMemory& a, const AssistantMemory& b) {
        if (a.updated_at != b.updated_at) return a.updated_at > b.updated_at;
        return a.id > b.id;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const AssistantMemory& a, const AssistantMemory& b) { return a.id == b.id; }),
              out.end());
    // Cut after sorting, so the 20 most recently updated memories are the ones kept.
    if (out.size() > 20) out.resize(20);
    return out;
}

// Builds one group per clause, scope and category, even when no memory is related. Two clauses
// make 2 x 1 x 5 = 10 groups without a case and 20 with one.
std::string memory_capture_prompt(const std::vector<AssistantMemory>& context, const std::optional<std::string>& case_id,
                                  std::string_view message) {
    Json groups = Json::array();
    for (const auto& clause : split_memory_clauses(message)) {
        std::vector<std::string_view> scopes{"global"};
        if (case_id) scopes.push_back("case");
        for (std::string_view scope : scopes)
            for (std::string_view category : kCategories) {
                Json g = Json::object();
                g["category"] = category;
                // The case id goes along just for the case scope, the same pairing that
                // capture_memory_candidates uses when it checks targets.
                g["memories"] = existing_memories_json(select_related_memories(
                    context, scope, scope == "case" ? case_id : std::nullopt, category, clause));
                g["scope"] = scope;
                g["sourceClause"] = clause;
                groups.push_back(std::move(g));
            }
    }
    // The key names and permitted values told to the model must agree with the JsonRecord fields
    // and the checks in capture_memory_candidates. Groups and message are written as JSON text, so
    // quotes and line breaks in the message stay escaped inside one string.
    const std::string lines[] = {
        "你只抽取用户明确说出口的长期写作、称谓、办案或流程偏好，不推测、不从编辑结果反推。",
        "一句话可以有多条规则，必须全部放进 candidates 数组。",
        "category 只能是 writing/casework/terminology/workflow/other；scope 只能是 global/case；",
        "supersedeReason 只能是 overturn/expand/narrow 或 null。",
        "如果与给定现有记忆有关，targetsMemoryId 只能选给定 id；否则 null。",
        "输出严格 JSON：{\"candidates\":[{\"content\":\"...\",\"category\":\"writing\",\"scope\":\"global\","
        "\"appliesTo\":null,\"targetsMemoryId\":null,\"supersedeReason\":null}]}。",
        "每条候选先对应一个 sourceClause；现有记忆已经按该原话片段与候选的 scope/category "
        "做过确定性预筛，每组最多 20 条，只能在相应组内对账。",
        std::string("当前案件上下文存在=") + (case_id ? "true" : "false") + "。",
        "对账候选组=" + core::to_json_text(groups),
        "用户原话=" + core::to_json_text(Json(std::string(message))),
    };
    std::string prompt;
    for (std::size_t i = 0; i < std::size(lines); ++i) {
        if (i) prompt += '\n';
        prompt += lines[i];
    }
    return prompt;
}

void capture_memory_candidates(const MemoryCaptureInput& in) {
    // A plain substring test, placed first so that an ordinary message costs neither a database
    // read nor a request.
    if (std::none_of(std::begin(kMemoryCaptureTriggerWords), std::end(kMemoryCaptureTriggerWords),
                     [&](std::string_view w) { return in.message.find(w) != std::string::npos; }))
        return;
    const gw::LlmProviderProfile profile = gw::default_deepseek_profile(in.bases);
    auto ready = gw::prepare_direct_llm_client(profile);
    // Ends without a log line, unlike the later failures: a client that is not ready, for instance
    // for want of a key, is an ordinary state.
    if (!ready || *ready != gw::DirectClientReadiness::Ready) return;
    auto context = read_context(in);
    if (!context) return skip("读取 AI 记忆对账上下文失败：" + context.error().text());

    gw::ChatCompletionRequest request;
    request.profile = profile;
    request.request_profile = gw::vendor_request_profile("deepseek", profile.endpoint, profile.model);
    request.messages = {gw::chat_user_message(memory_capture_prompt(*context, in.case_id, in.message))};
    request.max_tokens = 2000;
    request.temperature = 0;
    request.json_mode = true;
    request.thinking = gw::ThinkingIntent::Off;
    request.timeout_override = 60;
    auto reply = gw::complete_chat_via_gateway(request, in.call);
    if (!reply) return skip("AI 记忆自动捕获暂不可用：" + reply.error().text());

    // Decoding is all or nothing: text after the object or one proposal without a required field
    // discards the entire answer.
    auto extracted = core::decode_json_text<ExtractedMemoryCandidates>(unfence(reply->content));
    if (!extracted) return skip("AI 记忆自动捕获返回格式无效：" + extracted.error().text());
    // Targets are checked against the memories as they are now, not as the
    // model saw them.
    auto reconciliation = read_context(in);
    if (!reconciliation) return skip("读取 AI 记忆对账集合失败：" + reconciliation.error().text());
    const std::string now = core::now_rfc3339();
    // Opened after the model has replied and the memories are read again, so the write lock is not
    // held during the request.
    auto txn = db::begin_immediate_transaction(in.database);
    if (!txn) return skip("开始 AI 记忆自动捕获事务失败：" + txn.error().text());
    std::int64_t count = 0;
    // From here a bad proposal is passed over with continue and the others go on, while a database
    // error ends the capture before the commit.
    for (const auto& proposal : extracted->candidates) {
        auto content = normalize_memory_content(proposal.content);
        if (!content) continue;
        const std::string category = normalize_memory_category(proposal.category);
        // A category outside the known ones, such as "style", comes back as needs_review, so this
        // drops it.
        if (category == "needs_review") continue;
        std::optional<std::string> case_id;
        if (proposal.scope == "case") {
            // The model may propose a case rule although the conversation has no case; there is
            // nothing to attach it to.
            if (!in.case_id) continue;
            case_id = in.case_id;
        } else if (proposal.scope != "global") {
            continue;
        }
        // Relatedness is judged by the proposal's normalized content, not by the clause the model
        // was shown, so a memory listed in the prompt can still be refused as a target.
        const auto related = select_related_memories(*reconciliation, proposal.scope, case_id, category, *content);
        std::optional<std::string> target, reason;
        const bool known_reason = proposal.supersede_reason && (*proposal.supersede_reason == "overturn" ||
                                                                *proposal.supersede_reason == "expand" ||
                                                                *proposal.supersede_reason == "narrow");
        // Target and reason are stored together or not at all. When the target is not related or
        // the reason unknown, just the link is lost and the proposal is still stored without one.
        if (proposal.targets_memory_id && known_reason &&
            std::any_of(related.begin(), related.end(),
                        [&](const AssistantMemory& m) { return m.id == *proposal.targets_memory_id; })) {
            target = proposal.targets_memory_id;
            reason = proposal.supersede_reason;
        }
        // OR IGNORE passes over a row that is already stored, so capturing the same turn again
        // adds nothing. The id is new each time and cannot be what collides.
        auto inserted = (*txn)->execute(
            "INSERT OR IGNORE INTO assistant_memory_candidates (id, data_space_id, scope, case_id, category, content, "
            "applies_to, targets_memory_id, supersede_reason, source_kind, source_conversation_id, source_turn_id, "
            "status, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, 'keyword_llm', ?, ?, 'pending', ?)",
            core::new_uuid_v4(), in.data_space_id, proposal.scope, case_id, category, *content,
            non_empty_trimmed(proposal.applies_to), target, reason, in.conversation_id, in.turn_id, now);
        if (!inserted) return skip("保存 AI 记忆自动捕获候选失败：" + inserted.error().text());
        // Adds the number of rows written, which is zero for an ignored duplicate.
        count += *inserted;
    }
    if (auto c = txn->commit(); !c) return skip("提交 AI 记忆自动捕获事务失败：" + c.error().text());
    // Sent after the commit so that a listener reading the candidates finds the new rows.
    if (count > 0 && in.app) workbench_events::emit_workbench_event(in.app, std::nullopt, std::nullopt, "memory");
}

}  // namespace qm::assistant_memory
