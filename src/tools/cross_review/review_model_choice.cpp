// Which model reviews: the one the lawyer named, else the one chosen in the
// settings, among the models that are configured now. Nothing is guessed:
// a name that fits several models, or none, is handed back to the lawyer.
#include <fmt/format.h>

#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "tools/cross_review/adversarial_review.h"

namespace qm::cross_review {
namespace {

// Without white space, letters in lower case.
std::string normalized(std::string_view text) {
    // "Kimi K3" becomes "kimik3", so blanks inside a name don't matter either. Only the letters A
    // to Z are folded; other scalars are kept as they are.
    std::string out;
    for (const auto& step : core::Utf8Scalars(text)) {
        if (core::is_unicode_whitespace(step.scalar)) continue;
        char32_t c = step.scalar;
        if (c >= U'A' && c <= U'Z') c = c - U'A' + U'a';
        core::append_utf8(out, c);
    }
    return out;
}

// An empty needle is found in every haystack, which is why find_by_name returns early when the
// normalized name is empty.
bool contains(std::string_view haystack, std::string_view needle) { return haystack.find(needle) != std::string::npos; }

// The key and the words are compared with normalized text, so they must be written in lower case
// without blanks.
struct Alias {
    std::string_view key;
    std::vector<std::string_view> words;
};
const std::vector<Alias>& aliases() {
    static const std::vector<Alias> table = {
        {"k3", {"kimi", "k3"}}, {"kimi", {"kimi"}},   {"ds", {"deepseek"}},   {"deepseek", {"deepseek"}},
        {"glm", {"glm"}},       {"grok", {"grok"}},   {"opus", {"opus"}},     {"sonnet", {"sonnet"}},
        {"haiku", {"haiku"}},   {"fable", {"fable"}}, {"gpt", {"gpt"}},       {"o4", {"o4"}},
    };
    return table;
}

using Found = std::vector<const ReviewModelCandidate*>;

// Four tests in turn; the first that selects anything decides.
Found find_by_name(std::string_view name, const std::vector<ReviewModelCandidate>& candidates) {
    const std::string norm = normalized(name);
    if (name.empty() || norm.empty()) return {};
    // The result points into `candidates` and keeps its order, so the pointers hold only while
    // that vector is alive and unchanged.
    const auto select = [&](auto&& test) {
        Found out;
        for (const auto& c : candidates)
            if (test(c, normalized(c.model_id), normalized(c.model_name))) out.push_back(&c);
        return out;
    };
    // An id given exactly goes first, so "glm-4.6" is not made ambiguous by a longer id that
    // contains it. Several providers with the same id still give several results.
    Found found = select([&](const ReviewModelCandidate& c, const std::string&, const std::string&) {
        return c.model_id == name;
    });
    if (!found.empty()) return found;
    found = select([&](const auto&, const std::string& id, const std::string& model) { return id == norm || model == norm; });
    if (!found.empty()) return found;
    // The candidate must contain the name, not the other way round: "qwen3" finds "qwen3-32b", but
    // a name longer than the id and the model name finds nothing here.
    found = select([&](const auto&, const std::string& id, const std::string& model) {
        return contains(id, norm) || contains(model, norm);
    });
    if (!found.empty()) return found;
    // Reached only when no id or name contains the text itself, as with "ds" for a DeepSeek model.
    for (const auto& alias : aliases()) {
        if (alias.key != norm) continue;
        return select([&](const auto&, const std::string& id, const std::string& model) {
            // Every word must occur, but one may be in the id and another in the name.
            for (std::string_view word : alias.words)
                if (!contains(id, word) && !contains(model, word)) return false;
            return true;
        });
    }
    return {};
}

ReviewModelPick pick_of(const ReviewModelCandidate& c) {
    return {c.provider_id, c.model_id, c.label, c.custom_profile_id};
}

std::string not_found_text(std::string_view model, const std::vector<ReviewModelCandidate>& candidates) {
    return fmt::format("没有找到叫「{}」的已配置模型，也没有改用别的模型。目前可选：\n{}\n请问用户要用哪一个，或请用户先到「设置 → AI」配置好它。",
                       model, format_model_choices(candidates));
}

}  // namespace

std::string format_model_choices(const std::vector<ReviewModelCandidate>& candidates) {
    std::string out;
    // With 23 candidates, 20 are listed and a last line says that 3 more exist. An empty list
    // gives an empty string.
    const size_t shown = std::min<size_t>(candidates.size(), 20);
    for (size_t i = 0; i < shown; ++i) {
        if (!out.empty()) out += '\n';
        const auto& c = candidates[i];
        out += fmt::format("- {}（{}）· 服务商：{}", c.model_name, c.model_id, c.provider_name);
    }
    if (candidates.size() > shown) out += fmt::format("\n- …另有 {} 个", candidates.size() - shown);
    return out;
}

// The result is a pick, an ambiguity for the user to settle, or a plain text saying why there is
// no model. A given name decides alone: if it fails, the settings choice is not tried.
ReviewModelChoice choose_review_model(const std::optional<std::string>& named,
                                      const std::optional<settings::ReviewModelSelection>& chosen,
                                      const std::vector<ReviewModelCandidate>& candidates) {
    if (named) {
        const std::string model = core::trim_copy(*named);
        std::string name = model;
        std::optional<std::string> provider;
        // "型号@服务商", with either at sign.
        size_t at = std::string::npos, at_len = 0;
        if (size_t a = model.find('@'); a != std::string::npos) at = a, at_len = 1;
        // The earlier of the two signs splits the text. The full-width sign takes three bytes in
        // UTF-8, hence at_len; npos is the largest size_t, so `w < at` also holds when there was
        // no "@".
        if (size_t w = model.find("\xEF\xBC\xA0"); w != std::string::npos && w < at) at = w, at_len = 3;
        if (at != std::string::npos) {
            // With nothing after the sign, `name` stays the whole text, sign included, and no
            // provider filter applies.
            const std::string after = core::trim_copy(std::string_view(model).substr(at + at_len));
            if (!after.empty()) {
                name = core::trim_copy(std::string_view(model).substr(0, at));
                provider = normalized(after);
            }
        }
        Found found = find_by_name(name, candidates);
        // The provider filters only what the deciding name test found; weaker tests are not tried
        // again. "deepseek-chat@智谱" matches by exact id, loses that match here and ends as not
        // found.
        if (provider) {
            Found kept;
            for (const auto* c : found)
                if (contains(normalized(c->provider_name), *provider)) kept.push_back(c);
            found = std::move(kept);
        }
        if (found.empty()) return not_found_text(model, candidates);
        if (found.size() == 1) return pick_of(*found.front());
        std::vector<ReviewModelCandidate> several;
        for (const auto* c : found) several.push_back(*c);
        return ReviewModelAmbiguity{fmt::format(
            "审查模型「{}」对应多个已配置的模型，这里没有替用户挑：\n{}\n请把这几项告诉用户，让用户选一个；选定后用「型号@服务商」的写法填进 model 重新调用。这不是故障。",
            model, format_model_choices(several))};
    }
    if (chosen) {
        // A missing profile and a blank one compare as equal, and outer blanks are ignored: "
        // box-1 " matches "box-1".
        const std::string profile = core::trim_copy(chosen->custom_profile_id.value_or(""));
        for (const auto& c : candidates)
            if (c.provider_id == chosen->provider_id && c.model_id == chosen->model_id &&
                core::trim_copy(c.custom_profile_id.value_or("")) == profile)
                return pick_of(c);
        // A stale choice is reported, never replaced by another candidate, even if others are
        // configured.
        return fmt::format(
            "设置里选的审查模型「{}」现在不可用（可能被删除或还没配好密钥），请用户到「设置 → AI → 对抗审查模型」重新选择，或在对话里直接点名别的模型。",
            chosen->model_id);
    }
    if (candidates.empty())
        return std::string(
            "还没有可用的审查模型：请用户先到「设置 → AI」配置好至少一个模型，再到「对抗审查模型」里选择。");
    return "还没有指定审查模型：请用户到「设置 → AI → 对抗审查模型」里选一个，或在对话里直接点名（例如「用 k3 审」）。目前可选：\n" +
           format_model_choices(candidates);
}

std::string review_timeout_text(uint32_t timeout_seconds) {
    // Integer division drops the remaining seconds: 900 gives 15, and 90 gives 1.
    return fmt::format("审查超过 {} 分钟仍未完成，已停止", timeout_seconds / 60);
}

}  // namespace qm::cross_review
