/*
 * Runs the two case picker commands through a command table, with a fake home projection and a
 * test database in the managed state. The fixture registers the commands and fills the state; a
 * test then goes through `call`, which wraps JSON arguments in a request and hands back the
 * answer. No local bankruptcy projects are registered, so the material picker is tested on its
 * refusal and on its argument check.
 */
#include "case/case_reads/commands.h"

#include <gtest/gtest.h>

#include <memory>

#include "foundation/base/paths.h"
#include "case/case_reads/case_reads_test_support.h"
#include "case/case_reads/picker_commands.h"

namespace qm::case_reads {

using commands::CommandAnswer;
using commands::ManagedState;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::SyncCommandQueue;
using commands::CommandTable;
using commands::call_command;
using core::Json;

namespace {

struct FakeHome : case_reads::HomeCaseProjectionSource {
    std::vector<case_reads::HomeCaseCard> cards;
    std::expected<std::vector<case_reads::HomeCaseCard>, std::string> load_home_case_projection(
        const case_reads::ReadContext&, std::chrono::system_clock::time_point) const override {
        return cards;
    }
};

class CaseReadsWiring : public ::testing::Test {
protected:
    CaseReadsWiring() : table_(&queue()) {
        register_case_reads_commands(table_);
        state_.manage(std::make_shared<db::V5Database>(own_.database()));
        state_.manage(std::make_shared<base::V5Paths>());
        auto home = std::make_shared<FakeHome>();
        // One open and one ended case, in this order: the counts and the first entry checked in
        // the picker test rest on it.
        for (const char* eligibility : {"active", "ended_other"}) {
            case_reads::HomeCaseCard card;
            card.case_id = std::string("case-") + eligibility;
            card.title = "案件";
            card.eligibility = eligibility;
            home->cards.push_back(card);
        }
        // Handed over as a pointer to the base class, the type under which the commands take the
        // source from managed state.
        state_.manage(std::shared_ptr<case_reads::HomeCaseProjectionSource>(home));
    }
    // The table is given a pointer to this queue; being static, it outlives the fixtures and is
    // shared by the tests.
    static SyncCommandQueue& queue() {
        static SyncCommandQueue q("qm-test-ipc");
        return q;
    }
    CommandAnswer call(const std::string& command, Json args) {
        return call_command(table_, state_, CommandRequest{command, CommandPayload::json(std::move(args)), {}});
    }

    // Declared first, so it exists before the constructor body takes its database and is destroyed
    // after the table and the state.
    case_reads::testing::OwnBusinessDatabase own_;
    CommandTable table_;
    ManagedState state_;
};

TEST_F(CaseReadsWiring, PickerInputDefaultsToOpenCases) {
    struct Case {
        Json input;
        std::size_t listed;
    };
    // An empty object and an explicit false both leave the ended case out and list 1; true lists
    // 2.
    for (const Case& c : {Case{Json::object(), 1}, Case{Json{{"includeEnded", false}}, 1},
                          Case{Json{{"includeEnded", true}}, 2}}) {
        const CommandAnswer a = call("independent_pi_list_linkable_cases", Json{{"input", c.input}});
        ASSERT_TRUE(a.ok()) << a.error()->text();
        ASSERT_TRUE(a.json()->is_array());
        EXPECT_EQ(a.json()->size(), c.listed) << c.input.dump();
        EXPECT_EQ((*a.json())[0]["caseId"], "case-active");
    }
    // An absent `input` is an argument error, unlike an empty object, which takes the default.
    const CommandAnswer missing = call("independent_pi_list_linkable_cases", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error()->text().find("invalid args `input`"), std::string::npos) << missing.error()->text();
}

TEST_F(CaseReadsWiring, MaterialListNeedsTheLocalBankruptcyWorkbench) {
    const CommandAnswer a = call("bankruptcy_list_case_materials", Json{{"projectId", "p1"}});
    ASSERT_FALSE(a.ok());
    EXPECT_EQ(a.error()->text(), case_reads::kLocalProjectsUnavailable);
    const CommandAnswer missing = call("bankruptcy_list_case_materials", Json::object());
    ASSERT_FALSE(missing.ok());
    EXPECT_NE(missing.error()->text().find("invalid args `projectId`"), std::string::npos)
        << missing.error()->text();
}

}  // namespace
}  // namespace qm::case_reads
