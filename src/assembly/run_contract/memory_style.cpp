/*
 * Builds two optional prompt layers, the learned writing style and the assistant's memories, and
 * the search terms for the memories. Terms start in memory_query_terms, which picks the words of a
 * turn and leaves merging to memory_turn_terms. load_style_profile reports its failures as text,
 * whereas learned_style_layer and assistant_memory_layer turn a failure into an absent layer.
 * learned_style_layer takes its section from assistant_style_profile and does not pass through
 * load_style_profile or render_learned_style_layer.
 */
#include "assembly/run_contract/memory_style.h"

#include <fmt/format.h>

#include <algorithm>

#include "workspace/assistant_style_profile/style_profile.h"
#include "foundation/core/error.h"
#include "foundation/core/json.h"
#include "runs/workbench_messages/quick_actions.h"

namespace qm::run_contract {

namespace {

using QA = workbench_messages::WorkbenchQuickAction;
using Fail = std::unexpected<std::string>;

// The drafting actions: write_complaint to criminal_defense_brief and
// administrative_complaint to element_document, in table order.
bool is_drafting_action(QA action) {
    // Membership goes by position in the table, both ends of each range included, so an action
    // inserted between two ends becomes a drafting action and reordering the table can change the
    // result. An action not in the table gets the index all.size(), past every real entry.
    const auto all = workbench_messages::all_quick_actions();
    const auto at = [&](QA a) { return std::find(all.begin(), all.end(), a) - all.begin(); };
    const auto i = at(action);
    return (i >= at(QA::write_complaint) && i <= at(QA::criminal_defense_brief)) ||
           (i >= at(QA::administrative_complaint) && i <= at(QA::element_document));
}

db::DbResult<std::optional<StyleProfile>> read_profile(const db::V5Database& database, std::string_view space) {
    auto conn = QM_TRY(database.acquire());
    auto stmt = QM_TRY(
        conn->query("SELECT enabled, last_evidence_count, last_diff_json, last_learned_at, last_document_checkpoint, "
                    "last_adoption_checkpoint, revision FROM assistant_style_profiles WHERE data_space_id = ?1",
                    space));
    // No row is a normal result, an empty optional, and stays distinct from a database error. The
    // dimensions are left empty here; load_style_profile fills them in.
    if (!QM_TRY(stmt.step())) return std::optional<StyleProfile>();
    StyleProfile p;
    p.enabled = QM_TRY(stmt.get<bool>(0));
    p.last_evidence_count = QM_TRY(stmt.get<std::int64_t>(1));
    p.last_diff_json = QM_TRY(stmt.get<std::string>(2));
    p.last_learned_at = QM_TRY(stmt.get<std::optional<std::string>>(3));
    p.last_document_checkpoint = QM_TRY(stmt.get<std::int64_t>(4));
    p.last_adoption_checkpoint = QM_TRY(stmt.get<std::int64_t>(5));
    p.revision = QM_TRY(stmt.get<std::int64_t>(6));
    return std::optional<StyleProfile>(std::move(p));
}

// A dimension has settled once its statement is no longer the placeholder.
bool settled(const case_domain::StyleDimensionRow& d) { return d.statement != kStillObserving; }

// An unknown key is returned unchanged as its own label. The result may therefore view the
// caller's string and must not outlive it.
std::string_view dimension_label(std::string_view key) {
    if (key == "detail") return "详略";
    if (key == "conclusion_position") return "结论位置";
    if (key == "analysis_path") return "分析路径";
    if (key == "structure") return "结构";
    if (key == "tone") return "语气";
    return key;
}

}  // namespace

MemoryTurnTerms memory_turn_terms(std::string scenario_word, std::string verb, std::vector<std::string> own_terms) {
    MemoryTurnTerms out;
    out.scenario_word = std::move(scenario_word);
    out.verb = std::move(verb);
    auto& terms = out.query_terms;
    // Read from out, because the parameters have already been moved from and no longer hold the
    // words.
    terms = {out.scenario_word, out.verb};
    if (out.verb == "起草") terms.insert(terms.end(), {"文书", "所有文书", "全部诉讼文书"});
    terms.insert(terms.end(), std::make_move_iterator(own_terms.begin()), std::make_move_iterator(own_terms.end()));
    // unique removes only neighbouring duplicates, so the sort has to come first. If "起草" has
    // brought in "文书" and the turn's own words contain it too, the two end up side by side and one
    // is left.
    std::sort(terms.begin(), terms.end());
    terms.erase(std::unique(terms.begin(), terms.end()), terms.end());
    return out;
}

MemoryTurnTerms memory_query_terms(std::optional<int> scenario, std::optional<QA> quick_action,
                                   const std::optional<std::string>& editing_document_title) {
    // An absent scenario equals neither constant, so it falls through to "案件对话" like any other
    // scenario.
    std::string scenario_word = scenario == workbench_messages::kScenarioDiligence      ? "尽调"
                                : scenario == workbench_messages::kScenarioConsultation ? "接谈"
                                                                                        : "案件对话";
    std::string verb = quick_action && is_drafting_action(*quick_action) ? "起草" : "分析";
    std::vector<std::string> own;
    if (quick_action) {
        const std::string label(workbench_messages::quick_action_label(*quick_action));
        own.push_back(label);
        own.push_back(label + "正文");
    }
    if (editing_document_title) own.push_back(*editing_document_title);
    return memory_turn_terms(std::move(scenario_word), std::move(verb), std::move(own));
}

StyleState style_state(const StyleProfile& profile) {
    // Evidence is checked before the dimensions: 11 documents mean observing even if every
    // dimension has settled, while 12 with one settled dimension are ready. With no dimensions at
    // all, any_of is false and the state stays observing.
    if (profile.last_evidence_count < 12) return StyleState::observing;
    return std::any_of(profile.dimensions.begin(), profile.dimensions.end(), settled) ? StyleState::ready
                                                                                      : StyleState::observing;
}

std::expected<std::optional<StyleProfile>, std::string> load_style_profile(const db::V5Database& database,
                                                                           std::string_view data_space_id) {
    auto profile = read_profile(database, data_space_id);
    if (!profile) return Fail("读取写作风格画像失败：" + profile.error().text());
    if (!*profile) return std::optional<StyleProfile>();
    // The lambda gives QM_TRY a function returning a DbResult to leave from; the outer function's
    // error is a plain string. A failure then arrives below as one value and gets its prefix.
    auto dimensions = [&]() -> db::DbResult<std::vector<case_domain::StyleDimensionRow>> {
        auto conn = QM_TRY(database.acquire());
        return case_domain::list_style_dimensions(conn.get(), data_space_id);
    }();
    if (!dimensions) return Fail("读取写作风格维度失败：" + dimensions.error().text());
    (*profile)->dimensions = std::move(*dimensions);
    // Parsed only as a check; the profile keeps the raw text. Anything but a JSON array, an object
    // for instance, fails the whole load even though the other fields were read.
    auto diff = core::parse_json((*profile)->last_diff_json);
    if (!diff || !diff->is_array()) return Fail("写作风格更新记录损坏");
    return std::move(*profile);
}

std::optional<std::string> render_learned_style_layer(const StyleProfile& profile) {
    // Ready implies at least one settled dimension, so the banner is never followed by the
    // evidence line alone.
    if (!profile.enabled || style_state(profile) != StyleState::ready) return std::nullopt;
    std::string out =
        "════════════════ 学到的写作风格（软件根据近期文稿总结）════════════════\n"
        "以下只是软件观察到的表达倾向，不是硬性规则。系统宪法、任务合同、用户本轮要求、案件事实、工具返回和已确认的具体"
        "记忆优先；"
        "发生冲突时忽略本段。\n";
    for (const auto& d : profile.dimensions)
        if (settled(d)) out += fmt::format("- {}：{}\n", dimension_label(d.dimension), d.statement);
    out += fmt::format("依据：来自最近 {} 份文稿。\n", profile.last_evidence_count);
    return out;
}

std::optional<std::string> learned_style_layer(const db::V5Database& database, std::string_view data_space_id) {
    // The profile's own section; a profile that cannot be read leaves the
    // turn without it.
    auto section = assistant_style_profile::build_style_profile_prompt_section(
        database.pool(), data_space_id);
    if (!section) return std::nullopt;
    return std::move(*section);
}

std::string memory_injection_source(std::string_view request_id) {
    return fmt::format("workbench_message:{}", request_id);
}

std::optional<MemoryInjection> assistant_memory_layer(AssistantMemoryPort* port, const MemoryInjectionTurn& turn) {
    if (!port) return std::nullopt;
    auto injection = port->memory_injection(turn);
    // Three outcomes count as no layer: an error from the port, no injection, and an injection
    // with an empty block. In the last case its memory ids are dropped with it, so the caller
    // never holds ids for a block that is not in the prompt.
    if (!injection || !*injection || (*injection)->block.empty()) return std::nullopt;
    return std::move(**injection);
}

}  // namespace qm::run_contract
