// The gate in front of an independent turn's legal-data calls and the
// registry of running person lookups.
#include <gtest/gtest.h>

#include "casework/independent_pi/citations.h"
#include "casework/independent_pi/legal_data_gate.h"

namespace qm::independent_pi {
namespace {

TEST(LegalDataGate, RefusesBeforeAnyConnectorWork) {
    auto own = std::make_shared<IndependentRunIdentity>();
    own->run_id = "run-1";
    own->session_id = "s-1";
    own->binding_key = "independent-pi:s-1";
    auto borrowed = std::make_shared<IndependentRunIdentity>(*own);
    borrowed->binding_key = "web-recheck:s-1";
    struct Case {
        std::string operation;
        std::shared_ptr<const IndependentRunIdentity> run;
        std::optional<std::string> failure;
        std::string text;
        bool settings_readable = true;
        int settings_reads = 0;
    };
    const std::string failure = "无法为本轮建立运行身份（当前 DataSpace 缺少本地 principal）";
    const Case cases[] = {
        {"get_law", own, std::nullopt, "independent pi yuandian tool is not allowed"},
        {"yuandian_get_law_article", own, std::nullopt, "independent pi yuandian tool is not allowed"},
        {"search_cases", own, std::nullopt, "independent pi yuandian tool is not allowed"},
        {"get_law_article", borrowed, std::nullopt, "independent pi yuandian tool requires its own standalone run scope",
         true, 1},
        // No connector was composed: the call cannot be built.
        {"search_cases_normal", own, std::nullopt, "本轮元典不可用：这个元典工具当前不开放。", true, 1},
        // A turn without a run answers so before the settings are read.
        {"get_law_article", nullptr, std::nullopt, "本轮元典不可用：本轮没有运行身份，Host 不会外调元典。", false, 0},
        {"get_law_article", nullptr, failure, "本轮元典不可用：读取软件设置失败，请稍后重试。", false, 1},
        {"get_law_article", nullptr, failure, "本轮元典不可用：" + failure, true, 1},
    };
    for (const auto& c : cases) {
        IndependentToolContext context;
        context.run = c.run;
        context.run_failure = c.failure;
        context.tool_call_id = "call-1";
        int reads = 0;
        const SettingsCheck read = [&]() -> std::expected<void, std::string> {
            ++reads;
            if (!c.settings_readable) return std::unexpected(std::string("settings.json 无法解析"));
            return {};
        };
        const auto answer = start_independent_yuandian_call(c.operation, core::Json::object(), context, {}, read);
        EXPECT_TRUE(answer.is_error) << c.operation;
        EXPECT_EQ(answer.text, c.text) << c.operation;
        EXPECT_EQ(reads, c.settings_reads) << c.text;
    }
    for (std::string_view op : {"enterprise_search", "search_cases_normal", "verify_legal_citations"})
        EXPECT_TRUE(is_independent_legal_data_operation(op)) << op;
}

TEST(LegalDataGate, ALookupIsCancelledOnceAndOnlyForItsSession) {
    std::vector<std::string> cancelled;
    set_enforcement_lookup_canceller([&](const std::string& id) { cancelled.push_back(id); });
    register_active_enforcement_lookup("gate-a", "l-1");
    register_active_enforcement_lookup("gate-a", "l-2");
    register_active_enforcement_lookup("gate-b", "l-3");
    cancel_active_enforcement_lookup("gate-a");
    cancel_active_enforcement_lookup("gate-a");
    cancel_active_enforcement_lookup("gate-c");
    EXPECT_EQ(cancelled, std::vector<std::string>{"l-2"});
    EXPECT_EQ(take_active_enforcement_lookup("gate-b"), "l-3");
    set_enforcement_lookup_canceller(nullptr);
}

}  // namespace
}  // namespace qm::independent_pi
