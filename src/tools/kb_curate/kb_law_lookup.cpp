/*
 * Turns cited law articles into lookup results, each with a source when found and a Chinese note
 * when not. Raw lookup opens a legal-data binding if the environment allows it, lends it to the
 * per-article search, and closes it once the rows are copied out. That search is given a callback
 * which asks the fallback service and converts its JSON answer into the same raw form the other
 * layers end in. A finishing step then drops repeated identities and makes the labels, so callers
 * that need the layer number must stop at the raw results.
 */
#include "tools/kb_curate/kb_law_lookup.h"

#include <fmt/format.h>

#include <set>
#include <tuple>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "tools/law_db_tools/research_tools.h"
#include "tools/law_db_tools/yuandian_fallback.h"
#include "law/law_source/name_forms.h"
#include "tools/legal_research/curation_law_lookup.h"
#include "law/local_kb/kb_law_articles.h"

namespace qm::kb_curate {

namespace {

std::string without_prefix(std::string text, std::string_view prefix) {
    if (text.starts_with(prefix)) text.erase(0, prefix.size());
    return text;
}
// Cuts whole characters, since the stop takes several bytes in UTF-8, and repeats until none is
// left: "超时。。" becomes "超时".
std::string without_trailing_stop(std::string text) {
    while (text.ends_with("。")) text.resize(text.size() - std::string_view("。").size());
    return text;
}

// The note's tail for an answer that fetched nothing.
std::string legal_data_miss_reason(const Json& answer) {
    // An answer without a status, even one that is not an object, matches none of the cases below
    // and ends at the generic reason.
    const auto status = core::json_trimmed_text_member(answer, "status").value_or("");
    if (status == "limit_reached")
        return fmt::format("本次元典额度已用完（每次最多 {} 部、每部 {} 条），可稍后单独核对", 3, 10);
    if (status == "name_mismatch") {
        if (auto name = core::json_trimmed_text_member(answer, "returned_law_name"))
            return fmt::format("元典返回的是《{}》，与文中的法名对不上，没有采用", *name);
        return "元典返回的法名与文中的对不上，没有采用";
    }
    if (status == "validity_blocked")
        return fmt::format("元典返回的这部法规时效状态为「{}」，已失效或废止，不能作为现行依据，未取正文",
                           core::json_trimmed_text_member(answer, "validity").value_or("未标注"));
    if (status == "law_already_tried") return "本次已向元典取过，没有取到";
    std::string reason = core::json_trimmed_text_member(answer, "reason").value_or("");
    // The two prefixes can be nested, and each is matched only at the front, so the outer one has
    // to go first. "元典这次没取到：内部错误:超时。" is cut to "超时", which fits behind the caller's own "元典未取到：".
    reason = without_prefix(std::move(reason), "元典这次没取到：");
    reason = without_prefix(std::move(reason), "内部错误:");
    reason = without_trailing_stop(std::string(core::trim_unicode_whitespace(reason)));
    return reason.empty() ? std::string("没有返回这一条") : reason;
}

// True only when the answer itself lists the knowledge base as searched; a missing or malformed
// list claims nothing. The string check must precede get_ref, which throws on another type.
bool searched_kb(const Json& answer) {
    if (!answer.is_object()) return false;
    auto it = answer.find("searched");
    if (it == answer.end() || !it->is_array()) return false;
    for (const auto& s : *it)
        if (s.is_string() && s.get_ref<const std::string&>() == "本机知识库") return true;
    return false;
}

}  // namespace

std::string local_kb_source_label(std::uint8_t kind) {
    // Kinds above 3 are clamped to 3 before the cast, so 7 gets the label of 3 instead of an enum
    // value outside the documented range.
    return local_kb::kb_text_kind_label(static_cast<local_kb::KbTextKind>(kind > 3 ? 3 : kind));
}

// A found result leaves here with a source and no note. Any other result carries a note that
// starts with base_note, and has a source only when a weak copy was seen.
RawLawLookup legal_data_result_to_lookup(const LawArticleIdentityInput& article, std::string_view base_note,
                                         const Json& answer) {
    RawLawLookup out{article, std::nullopt, std::nullopt, std::nullopt, false, kLayerNone};
    const bool fetched = answer.is_object() && core::json_trimmed_text_member(answer, "status") == "fetched";
    const auto layer = core::json_trimmed_text_member(answer, "layer");
    const auto kind = core::json_trimmed_text_member(answer, "source_kind");
    // A source card or a captured text is present but not a law text: it
    // is noted for the lawyer to check, never counted as found.
    const bool weak_copy = fetched && layer == "本机知识库" && (kind == "来源卡" || kind == "收录原文");
    if (fetched && !weak_copy) {
        // An empty optional is unequal to any text, so a fetched answer that names no layer is
        // treated as coming from the legal-data service.
        if (layer == "本机知识库") {
            out.source = kind ? fmt::format("{}（{}）", "本机知识库", *kind)
                              : core::json_trimmed_text_member(answer, "source").value_or("本机知识库");
            out.layer = kLayerKb;
        } else {
            std::string source = core::json_trimmed_text_member(answer, "source").value_or("元典");
            if (auto on = core::json_trimmed_text_member(answer, "fetched_on")) source += fmt::format("，取回 {}", *on);
            source +=
                fmt::format("，标注：{}", core::json_trimmed_text_member(answer, "validity").value_or("时效未核"));
            // Only an explicit false adds the warning; a missing or non-boolean member says
            // nothing. A full source reads "元典，取回 2024-05-01，标注：现行有效，未存入本机".
            auto saved = answer.find("saved_locally");
            if (saved != answer.end() && saved->is_boolean() && !saved->get<bool>()) source += "，未存入本机";
            out.source = std::move(source);
            out.layer = kLayerLegalData;
        }
        out.found = true;
        out.returned_law_name = core::json_trimmed_text_member(answer, "returned_law_name");
        return out;
    }
    std::string note(base_note);
    // The const operator[] must not be used on an absent key, so contains comes first. The pointer
    // refers into answer and is used only within this call.
    const Json* weak = answer.is_object() && answer.contains("local_kb_weak") ? &answer["local_kb_weak"] : nullptr;
    std::optional<std::string> weak_kind = weak_copy ? kind
                                           : weak    ? core::json_trimmed_text_member(*weak, "source_kind")
                                                     : std::nullopt;
    // One knowledge-base remark at most is added, the most specific first: a weak copy, then the
    // answer's own note, then the bare statement that nothing was there.
    if (weak_kind) {
        const std::string label = fmt::format("{}（{}）", "本机知识库", *weak_kind);
        note += fmt::format("；{}里有这一条，待核", label);
        out.source = label;
    } else if (auto kb_note = core::json_trimmed_text_member(answer, "local_kb_note")) {
        note += fmt::format("；{}", without_trailing_stop(*kb_note));
    } else if (searched_kb(answer)) {
        note += fmt::format("；{}没有", "本机知识库");
    }
    // A weak copy arrives with status "fetched", which gives no reason for a miss, so the fixed
    // phrase is used for it.
    note += fmt::format("；元典未取到：{}", weak_copy ? std::string("没有返回这一条") : legal_data_miss_reason(answer));
    out.note = std::move(note);
    return out;
}

std::vector<RawLawLookup> lookup_mentions_in_law_source(const std::vector<LawArticleIdentityInput>& mentions,
                                                        const LawLookupEnv& env, KbLegalDataBinding* binding) {
    // Left empty without a binding, which tells the shared lookup that there is no service to ask.
    legal_research::KbLawFallback fallback;
    std::optional<law_db_tools::YuandianFallbackHandle> handle;
    if (binding) {
        // The binding lives for the whole call; the handle's shared port must not own it.
        std::shared_ptr<law_db_tools::YuandianFallbackPort> port(std::shared_ptr<void>(), binding);
        handle.emplace(std::move(port), law_db_tools::kb_article_finder(env.kb_root));
        // The callback holds the handle by reference, so it must not outlive this function. All
        // articles of one call go through the same handle.
        fallback = [&handle](const legal_research::KbLawFallbackAsk& ask) {
            const host_tools::ToolCallContext context;
            // Number and suffix are sent as one text: "第十条" with "之一" is asked as "第十条之一".
            auto outcome = law_db_tools::yuandian_article_fallback(
                *handle, context, ask.law_name, ask.citation.article_number + ask.citation.article_suffix,
                ask.name_differs);
            const RawLawLookup raw = legal_data_result_to_lookup(ask.citation, ask.base_note, outcome.entry);
            legal_research::KbLawLookupRow row{raw.identity, raw.note, raw.source, raw.returned_law_name, raw.found,
                                               std::nullopt};
            // kLayerNone sets no layer on the row, and the loop below turns that absence back into
            // kLayerNone.
            if (raw.layer == kLayerKb) row.layer = legal_research::KbLawLookupLayer::LocalKb;
            if (raw.layer == kLayerLegalData) row.layer = legal_research::KbLawLookupLayer::Yuandian;
            return row;
        };
    }
    const auto rows = legal_research::kb_law_lookup(env.kb_root ? env.kb_root->string() : std::string(), mentions,
                                                    env.open_source, fallback);
    std::vector<RawLawLookup> out;
    out.reserve(rows.size());
    for (const auto& row : rows) {
        RawLawLookup raw{row.identity, row.note, row.source_label, row.returned_law_name, row.confirmed, kLayerNone};
        // The cast relies on the enumerators having the same numbers as the kLayer constants;
        // renumbering either side alone would mislabel results.
        if (row.layer) raw.layer = static_cast<std::uint8_t>(*row.layer);
        // A weak knowledge-base copy names where it is only in its note.
        if (!raw.found && raw.layer == kLayerNone && raw.note) raw.source.reset();
        out.push_back(std::move(raw));
    }
    return out;
}

std::vector<LawLookupResult> finish_law_lookup_results(std::vector<RawLawLookup> raw) {
    std::vector<LawLookupResult> out;
    std::set<std::tuple<std::string, std::string, std::string, std::optional<std::string>>> seen;
    for (auto& r : raw) {
        const auto& id = r.identity;
        // The first row of an identity wins. A row with an effective date and one without are
        // different identities. The comparison uses the identity in the row, so two writings of a
        // law name collapse once the source has given both the same one.
        if (!seen.emplace(id.law_name, id.article_number, id.article_suffix, id.effective_date).second) continue;
        std::string label = law_mention_label(id);
        // The name the source returned replaces the cited one, its title marks stripped and put
        // back so they are not doubled: "民法典" may become "《中华人民共和国民法典》第五百八十五条". A blank name keeps
        // the label made from the citation.
        if (r.found && r.returned_law_name) {
            const std::string name = law_source::strip_book_title_marks(*r.returned_law_name);
            if (!core::is_blank(name))
                label = "《" + name + "》" + std::string(core::trim_unicode_whitespace(id.article_number)) +
                        std::string(core::trim_unicode_whitespace(id.article_suffix));
        }
        // id refers into r.identity, so the label has to be complete before this move.
        out.push_back({std::move(r.identity), std::move(r.note), std::move(r.source), std::move(label), r.found});
    }
    return out;
}

std::vector<RawLawLookup> lookup_law_mentions_raw(const LawLookupEnv& env,
                                                  const std::vector<LawArticleIdentityInput>& mentions) {
    // Leaves before the log line and the binding, so an empty list has no side effects.
    if (mentions.empty()) return {};
    if (!env.legal_data) base::append_diagnostic_log_line("[kb_curate] yuandian_layer_unavailable class=prepare");
    std::optional<KbLegalDataBinding> binding;
    if (env.legal_data) binding.emplace(env.gateway, env.runs, env.kb_root);
    auto raw = lookup_mentions_in_law_source(mentions, env, binding ? &*binding : nullptr);
    if (binding) binding->close();
    return raw;
}

std::vector<LawLookupResult> lookup_law_mentions(const LawLookupEnv& env,
                                                 const std::vector<LawArticleIdentityInput>& mentions) {
    return finish_law_lookup_results(lookup_law_mentions_raw(env, mentions));
}

}  // namespace qm::kb_curate
