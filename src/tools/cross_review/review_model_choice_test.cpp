/*
 * Checks how a requested name, the settings choice and the configured models combine into a pick,
 * a question to the user or an explanation. The tests share one fixed model list, and each outcome
 * is flattened into a string so that all three kinds can be compared alike. The last test covers
 * the limit on listed models and the timeout text.
 */
#include <gtest/gtest.h>

#include "tools/cross_review/adversarial_review.h"

namespace qm::cross_review {
namespace {

ReviewModelCandidate model(std::string provider_id, std::string provider_name, std::string model_id,
                           std::string model_name, std::optional<std::string> profile = std::nullopt) {
    ReviewModelCandidate c;
    c.provider_id = std::move(provider_id);
    c.provider_name = std::move(provider_name);
    c.model_id = std::move(model_id);
    c.model_name = std::move(model_name);
    c.custom_profile_id = std::move(profile);
    c.label = c.provider_name + " · " + c.model_name;
    return c;
}

// Two providers offer the same id, "glm-4.6", which gives the ambiguous case and the ones narrowed
// by provider. Only the last entry has a profile.
const std::vector<ReviewModelCandidate> kModels = {
    model("deepseek", "DeepSeek", "deepseek-chat", "DeepSeek Chat"),
    model("moonshot", "Moonshot", "kimi-k3-preview", "Kimi K3"),
    model("zhipu", "智谱", "glm-4.6", "GLM 4.6"),
    model("openrouter", "OpenRouter", "glm-4.6", "GLM 4.6 (OpenRouter)"),
    model("custom", "本地模型", "qwen3-32b", "Qwen3 32B", std::string("box-1")),
};

// A pick becomes "provider/model", with "#profile" only if there is one, as in
// "custom/qwen3-32b#box-1". The prefixes "asks: " and "told: " keep an ambiguity and a plain text
// apart, so a case also pins the kind of result.
std::string picked(const ReviewModelChoice& choice) {
    if (const auto* p = std::get_if<ReviewModelPick>(&choice))
        return p->provider_id + "/" + p->model_id + (p->custom_profile_id ? "#" + *p->custom_profile_id : "");
    if (const auto* several = std::get_if<ReviewModelAmbiguity>(&choice)) return "asks: " + several->text;
    return "told: " + std::get<std::string>(choice);
}

TEST(ReviewModelChoice, ANamedModelIsFoundByIdNameOrAliasAndNeverGuessed) {
    struct Case {
        std::optional<std::string> named;
        std::string want;
    } cases[] = {
        {"deepseek-chat", "deepseek/deepseek-chat"},
        {"  Kimi K3 ", "moonshot/kimi-k3-preview"},  // the name without blanks, any case
        {"qwen3", "custom/qwen3-32b#box-1"},         // a part of the id
        {"ds", "deepseek/deepseek-chat"},            // an alias
        {"k3", "moonshot/kimi-k3-preview"},
        {"glm@智谱", "zhipu/glm-4.6"},               // narrowed by provider
        {"glm＠openrouter", "openrouter/glm-4.6"},
        {"deepseek-chat@智谱", "told: 没有找到叫「deepseek-chat@智谱」的已配置模型"},
        {"claude", "told: 没有找到叫「claude」的已配置模型，也没有改用别的模型。目前可选：\n- DeepSeek Chat（deepseek-chat）· 服务商：DeepSeek"},
        {"glm", "asks: 审查模型「glm」对应多个已配置的模型，这里没有替用户挑：\n- GLM 4.6（glm-4.6）· 服务商：智谱\n- GLM 4.6 (OpenRouter)（glm-4.6）· 服务商：OpenRouter\n请把这几项告诉用户"},
    };
    for (const auto& c : cases) {
        const std::string got = picked(choose_review_model(c.named, std::nullopt, kModels));
        // Only the first want.size() bytes are compared, so a row can give just the start of a
        // long message. The output dereferences `named`, so each row needs a name.
        EXPECT_EQ(got.substr(0, c.want.size()), c.want) << *c.named << " → " << got;
    }
    // Looks for the end of the ambiguity text, which the prefix comparison above doesn't reach.
    EXPECT_NE(picked(choose_review_model(std::string("glm"), std::nullopt, kModels)).find("这不是故障。"),
              std::string::npos);
}

TEST(ReviewModelChoice, WithoutANameTheSettingsChoiceMustStillBeConfigured) {
    // The blanks around the profile are deliberate: the match must ignore them.
    const settings::ReviewModelSelection chosen{"custom", "qwen3-32b", std::string(" box-1 ")};
    EXPECT_EQ(picked(choose_review_model(std::nullopt, chosen, kModels)), "custom/qwen3-32b#box-1");
    // The same model under another profile is not the chosen one.
    const settings::ReviewModelSelection other{"custom", "qwen3-32b", std::string("box-2")};
    EXPECT_EQ(picked(choose_review_model(std::nullopt, other, kModels)),
              "told: 设置里选的审查模型「qwen3-32b」现在不可用（可能被删除或还没配好密钥），请用户到「设置 → AI → "
              "对抗审查模型」重新选择，或在对话里直接点名别的模型。");
    // A named model wins over the settings.
    EXPECT_EQ(picked(choose_review_model(std::string("ds"), other, kModels)), "deepseek/deepseek-chat");
    // With no candidates the text asks for a model to be configured first, instead of offering an
    // empty list.
    EXPECT_EQ(picked(choose_review_model(std::nullopt, std::nullopt, {})),
              "told: 还没有可用的审查模型：请用户先到「设置 → AI」配置好至少一个模型，再到「对抗审查模型」里选择。");
    const std::string unset = picked(choose_review_model(std::nullopt, std::nullopt, kModels));
    // rfind with position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(unset.rfind("told: 还没有指定审查模型：", 0), 0u) << unset;
    EXPECT_NE(unset.find("- Qwen3 32B（qwen3-32b）· 服务商：本地模型"), std::string::npos) << unset;
}

TEST(ReviewModelChoice, ChoicesShowTwentyAndCountTheRest) {
    std::vector<ReviewModelCandidate> many;
    for (int i = 0; i < 23; ++i) many.push_back(model("p", "P", "m" + std::to_string(i), "M" + std::to_string(i)));
    const std::string text = format_model_choices(many);
    // Twenty models and the line with the count make 21 lines, so 20 line breaks.
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 20);
    EXPECT_NE(text.find("- M19（m19）· 服务商：P\n- …另有 3 个"), std::string::npos) << text;
    // Ids run from m0 to m22, so m20 is the first one that must be left out.
    EXPECT_EQ(text.find("m20"), std::string::npos);
    EXPECT_EQ(review_timeout_text(900), "审查超过 15 分钟仍未完成，已停止");
}

}  // namespace
}  // namespace qm::cross_review
