// The ledger commands as the front end calls them.
#include <gtest/gtest.h>

#include "foundation/commands/command_table.h"
#include "enforcement/execution_ledgers/commands.h"
#include "enforcement/execution_ledgers/ledger_test_support.h"

namespace qm::execution_ledgers {
namespace {

// Runs the registered commands through call_command on a seeded ledger database, so that argument
// checks and host lookup are covered along with the ledger code.
struct Commands : testing::LedgerDb {
    commands::CommandTable table;
    commands::ManagedState state;
    Commands() {
        register_execution_ledgers_commands(table);
        // The handlers ask the state for a V5Database, so it must be managed before the first
        // call. The copy reaches the same database as `db`, which is how count() sees what a
        // command wrote.
        state.manage(std::make_shared<db::V5Database>(db));
    }
    commands::CommandAnswer call(const std::string& name, core::Json args) {
        return commands::call_command(table, state,
                                      commands::CommandRequest{name, commands::CommandPayload::json(std::move(args)), {}});
    }
    // Gives an empty text for a success, so a comparison with an expected error fails instead of
    // dereferencing null.
    static std::string error_of(const commands::CommandAnswer& a) { return a.error() ? a.error()->text() : ""; }
};

// A complete, valid input. `procedureId` is present as null on purpose: the value may be null, but
// the key may not be left out, as the next test shows.
core::Json receipt() {
    return {{"caseFileId", "case-1"}, {"procedureId", nullptr}, {"paidOn", "2026-03-01"},  {"amountMinor", 100},
            {"channel", "direct_payment"}, {"performanceKind", "voluntary_performance"},      {"evidence", core::Json::array()},
            {"allocations", core::Json::array()}};
}

TEST(LedgerCommands, CreateAnswersTheWholeRecord) {
    Commands c;
    auto a = c.call("create_execution_repayment_v5", {{"input", receipt()}});
    ASSERT_TRUE(a.ok()) << Commands::error_of(a);
    std::vector<std::string> keys;
    // Collects the keys in the order of the answer, so the check below pins their order as well as
    // their names.
    for (auto it = a.json()->begin(); it != a.json()->end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"id", "caseFileId", "procedureId", "paidOn", "amountMinor", "payerPartyId",
                                              "payeePartyId", "channel", "performanceKind", "confirmationState", "note",
                                              "revision", "createdAt", "updatedAt", "deletedAt", "evidence",
                                              "allocations"}));
    EXPECT_EQ(c.count("SELECT count(*) FROM execution_repayments"), 1);
}

TEST(LedgerCommands, RefusalsBeforeAnythingRuns) {
    Commands c;
    // Erasing the key differs from sending null, which the create test above shows to be accepted.
    core::Json without = receipt();
    without.erase("procedureId");
    struct Case {
        const char* command;
        core::Json args;
        std::string error;
    };
    // Three kinds of refusal: a required field left out, a field the record does not know, and no
    // `input` at all.
    const std::vector<Case> cases = {
        {"create_execution_repayment_v5", {{"input", without}},
         "invalid args `input` for command `create_execution_repayment_v5`: missing field `procedureId`"},
        {"create_execution_work_record_v5",
         {{"input", {{"caseFileId", "case-1"}, {"occurredAt", "2026-03-01"}, {"content", "x"}, {"note", "n"}}}},
         "invalid args `input` for command `create_execution_work_record_v5`: unknown field `note`"},
        {"append_execution_progress_v5", core::Json::object(),
         commands::invalid_args_text("input", "append_execution_progress_v5",
                                     commands::missing_key_text("append_execution_progress_v5", "input"))},
    };
    for (const auto& k : cases) {
        SCOPED_TRACE(k.command);
        auto a = c.call(k.command, k.args);
        ASSERT_FALSE(a.ok());
        // Only the beginning is compared, so a decoder may add further detail after the expected
        // text.
        EXPECT_EQ(Commands::error_of(a).substr(0, k.error.size()), k.error) << Commands::error_of(a);
    }
    // The refused work record must not have left a row behind.
    EXPECT_EQ(c.count("SELECT count(*) FROM execution_work_records"), 0);
}

TEST(LedgerCommands, TwoDataSpacesLeaveNoHost) {
    Commands c;
    // With a second data space the host's own space can no longer be resolved, so every command
    // below must stop at that step.
    c.exec("data_spaces", "INSERT INTO data_spaces (id, kind, created_at) VALUES ('space-2', 'personal', 'a')");
    const core::Json progress = {{"caseFileId", "case-1"}, {"label", "l"}, {"summary", "s"}, {"sourceKind", "manual"}};
    const core::Json work = {{"caseFileId", "case-1"}, {"occurredAt", "2026-03-01"}, {"content", "x"}};
    // No repayment "r" is created here. That does not matter, because the host lookup fails before
    // the repayment would be searched for.
    const core::Json del = {{"caseFileId", "case-1"}, {"repaymentId", "r"}, {"expectedRevision", 1}};
    struct Case {
        const char* command;
        core::Json input;
        const char* error;
    };
    // All inputs are complete, otherwise decoding would refuse them first. The expected texts
    // differ by kind of command: both repayment commands share one, while progress and work
    // records have their own.
    for (const auto& k : std::vector<Case>{{"create_execution_repayment_v5", receipt(), "execution_repayment_host_unavailable"},
                                           {"delete_execution_repayment_v5", del, "execution_repayment_host_unavailable"},
                                           {"append_execution_progress_v5", progress, "execution_workspace_host_unavailable"},
                                           {"create_execution_work_record_v5", work,
                                            "execution_work_record_host_unavailable"}}) {
        auto a = c.call(k.command, {{"input", k.input}});
        EXPECT_EQ(Commands::error_of(a), k.error) << k.command;
    }
}

}  // namespace
}  // namespace qm::execution_ledgers
