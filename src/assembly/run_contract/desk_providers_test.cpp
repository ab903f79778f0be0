/*
 * Checks how the DeskProviders registry chooses among its desks, using fake desks told apart by
 * name. A FakeDesk matches on the turn's content or on its one governed action, and the turn it
 * hands out is a NamedTurn carrying the same name. The taker helper flattens the outcome of
 * take_turn into a string, so the tests compare names instead of objects. Each test fills a
 * registry of its own, and the order of its add calls matters to the expected answers.
 */
#include "assembly/run_contract/desk_providers.h"

#include <gtest/gtest.h>

namespace qm::run_contract {
namespace {

namespace wm = workbench_messages;

// A turn recognised by its name alone: context() copies the name into case_stand_in, where taker
// reads it back.
class NamedTurn final : public DeskTurn {
public:
    explicit NamedTurn(std::string name) : name(std::move(name)) {}
    DeskToolSurface tool_surface(const std::optional<DeskRunIds>&) const override { return {}; }
    std::expected<DeskContext, std::string> context(const DeskContextTurn&) const override {
        DeskContext out;
        out.case_stand_in = name;
        return out;
    }
    bool reads_editing_document() const override { return false; }
    std::optional<std::string> prompt_note() const override { return std::nullopt; }
    std::expected<void, std::string> check_references(const std::vector<wm::QuotedReference>&) const override {
        return {};
    }
    std::optional<agent_protocol::PiRequiredFinalTool> required_final_tool() const override { return std::nullopt; }
    std::string name;
};

// Takes the turns whose content is its name, refuses those whose content is
// "refuse <name>", and knows one governed action.
class FakeDesk final : public DeskProvider {
public:
    FakeDesk(std::string name, std::optional<wm::WorkbenchGovernedAction> action = std::nullopt)
        : name(std::move(name)), action(action) {}
    // Gives one of three answers. For a desk named "b", the content "refuse b" yields an error,
    // "b" yields a turn, and anything else yields a success holding a null pointer, meaning the
    // desk passes.
    std::expected<std::unique_ptr<DeskTurn>, std::string> take_turn(const DeskTurnRequest& request) const override {
        if (request.turn->content == "refuse " + name) return std::unexpected(name + " 拒绝");
        if (request.turn->content != name) return std::unique_ptr<DeskTurn>{};
        return std::make_unique<NamedTurn>(name);
    }
    std::optional<std::string> governed_action_text(wm::WorkbenchGovernedAction a,
                                                    const std::optional<std::string>&) const override {
        // An optional without a value is unequal to every action, so a desk built without one
        // answers nullopt here and adds no tools below.
        if (a != action) return std::nullopt;
        return name + " 的动作";
    }
    std::optional<std::string> governed_action_skill(wm::WorkbenchGovernedAction a) const override {
        if (a != action) return std::nullopt;
        return name + "-skill";
    }
    std::optional<std::string> turn_note(const wm::WorkbenchTurnRequest& turn) const override {
        if (turn.content != name) return std::nullopt;
        return name + " 的附注";
    }
    // Its action adds the desk's own tool; every desk also names a shared one.
    std::vector<std::string> governed_action_tools(wm::WorkbenchGovernedAction a) const override {
        if (a != action) return {};
        return {name + "_tool"};
    }
    // With several fake desks registered, shared_tool is named repeatedly, which lets a test see
    // that the merged list drops repeats and keeps the first position.
    std::vector<std::string> governed_tools() const override { return {name + "_tool", "shared_tool"}; }
    std::string name;
    std::optional<wm::WorkbenchGovernedAction> action;
};

// Which desk took a turn of this content: its name, "" for none, or the refusal.
std::string taker(const DeskProviders& desks, std::string content) {
    wm::WorkbenchTurnRequest turn;
    turn.content = std::move(content);
    auto part = desks.take_turn({nullptr, &turn, std::nullopt});
    // The error must be ruled out before *part is read, and the null pointer before the turn
    // behind it is called.
    if (!part) return "refused: " + part.error();
    if (!*part) return "";
    return *(*part)->context({}).value().case_stand_in;
}

TEST(DeskProviders, TheFirstDeskThatTakesOrRefusesATurnDecidesIt) {
    DeskProviders desks;
    EXPECT_TRUE(desks.empty());
    EXPECT_EQ(taker(desks, "a"), "");
    desks.add("a", std::make_shared<FakeDesk>("a"));
    desks.add("b", std::make_shared<FakeDesk>("b"));
    desks.add("none", nullptr);
    struct Case {
        const char* content;
        const char* taken;
    };
    // For "refuse b", desk a passes with null and b then refuses, so a pass does not end the walk.
    // "c" matches neither desk, and the null entry must not disturb the empty answer.
    for (const Case& c : {Case{"a", "a"}, Case{"b", "b"}, Case{"c", ""}, Case{"refuse b", "refused: b 拒绝"}})
        EXPECT_EQ(taker(desks, c.content), c.taken) << c.content;
}

TEST(DeskProviders, RegisteringANameAgainReplacesThatDeskInItsPlace) {
    using A = wm::WorkbenchGovernedAction;
    DeskProviders desks;
    desks.add("first", std::make_shared<FakeDesk>("old", A::execution_lead_research_start));
    desks.add("second", std::make_shared<FakeDesk>("second", A::execution_lead_research_start));
    EXPECT_EQ(desks.governed_action_text(A::execution_lead_research_start, std::nullopt), "old 的动作");
    // The second desk knows the same action. If this add moved "first" to the end, the next text
    // would be "second 的动作".
    desks.add("first", std::make_shared<FakeDesk>("new", A::execution_lead_research_start));
    EXPECT_EQ(desks.governed_action_text(A::execution_lead_research_start, std::nullopt), "new 的动作");
    EXPECT_EQ(desks.governed_action_skill(A::execution_lead_research_start), "new-skill");
    EXPECT_EQ(taker(desks, "old"), "");
    EXPECT_EQ(taker(desks, "new"), "new");
    wm::WorkbenchTurnRequest noted;
    noted.content = "second";
    EXPECT_EQ(desks.turn_note(noted), "second 的附注");
    noted.content = "old";
    EXPECT_FALSE(desks.turn_note(noted));
    // An action no desk knows has neither text nor skill.
    EXPECT_FALSE(desks.governed_action_text(A::execution_lead_research_continue, std::nullopt));
    EXPECT_FALSE(desks.governed_action_skill(A::execution_lead_research_continue));
}

TEST(DeskProviders, AGovernedActionTakesTheToolsOfTheFirstDeskThatAddsAny) {
    using A = wm::WorkbenchGovernedAction;
    DeskProviders desks;
    EXPECT_TRUE(desks.governed_action_tools(A::execution_lead_research_start).empty());
    EXPECT_TRUE(desks.governed_tools().empty());
    // Has no action, so its empty tool list must not end the search before a is asked.
    desks.add("quiet", std::make_shared<FakeDesk>("quiet"));
    desks.add("none", nullptr);
    desks.add("a", std::make_shared<FakeDesk>("a", A::execution_lead_research_start));
    desks.add("b", std::make_shared<FakeDesk>("b", A::execution_lead_research_start));
    desks.add("c", std::make_shared<FakeDesk>("c", A::enforcement_person_lookup_start));
    struct Case {
        A action;
        std::vector<std::string> tools;
    };
    // a and b share the first action, yet b_tool is not expected: the tools of later desks are not
    // merged in.
    for (const Case& c : {Case{A::execution_lead_research_start, {"a_tool"}},
                          Case{A::enforcement_person_lookup_start, {"c_tool"}},
                          Case{A::execution_lead_research_continue, {}}})
        EXPECT_EQ(desks.governed_action_tools(c.action), c.tools) << wm::enum_name(c.action);
    // Every desk's in the order they were registered, each name once.
    EXPECT_EQ(desks.governed_tools(),
              (std::vector<std::string>{"quiet_tool", "shared_tool", "a_tool", "b_tool", "c_tool"}));
}

}  // namespace
}  // namespace qm::run_contract
