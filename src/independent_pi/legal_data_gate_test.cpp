// The gate in front of an independent turn's legal-data calls and the
// registry of running person lookups.
#include <gtest/gtest.h>

#include "independent_pi/citations.h"
#include "independent_pi/legal_data_gate.h"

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
    };
    const Case cases[] = {
        {"get_law", own, std::nullopt, "independent pi yuandian tool is not allowed"},
        {"yuandian_get_law_article", own, std::nullopt, "independent pi yuandian tool is not allowed"},
        {"search_cases", own, std::nullopt, "independent pi yuandian tool is not allowed"},
        {"get_law_article", borrowed, std::nullopt, "independent pi yuandian tool requires its own standalone run scope"},
        // No connector was composed: nothing has the operation.
        {"search_cases_normal", own, std::nullopt, "independent pi yuandian tool is not registered"},
        {"get_law_article", nullptr, std::nullopt, "本轮元典不可用：本轮没有运行身份，Host 不会外调元典。"},
    };
    for (const auto& c : cases) {
        IndependentToolContext context;
        context.run = c.run;
        context.run_failure = c.failure;
        context.tool_call_id = "call-1";
        const auto answer = start_independent_yuandian_call(c.operation, core::Json::object(), context, {});
        EXPECT_TRUE(answer.is_error) << c.operation;
        EXPECT_EQ(answer.text, c.text) << c.operation;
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
