// The guards of the lead research tables: the subject tree's shape, who may
// expand a subject, and what never changes once written.
#include <gtest/gtest.h>

#include "enforcement/execution_leads/lead_test_support.h"

namespace qm::execution_leads {
namespace {

// Both runs belong to the same case. The first holds a chain of three subjects, root-a, child-a
// and grand-a at depths 0 to 2, and the second holds a lone root, which gives the tests a parent
// from a different run.
class LeadTables : public testing::LeadFixture {
protected:
    void SetUp() override {
        LeadFixture::SetUp();
        for (const char* run : {"run-a", "run-b"})
            ASSERT_EQ(write("INSERT INTO execution_lead_research_runs (id, data_space_id, case_file_id, workspace_id, "
                            "source_agent_run_id, source_session_id, request_id, state, created_at, updated_at, "
                            "principal_id) VALUES ('" + std::string(run) + "', " + s(space_) + ", " + s(case_) + ", " +
                            s(workspace_) + ", " + s(agent_run_) + ", " + s(session_) + ", 'req-" + run +
                            "', 'running', 'a', 'a', " + s(principal_) + ")"),
                      "");
        // Parents are written first because the guard checks the parent binding on insert. The
        // bands matter later: child-a is medium, so its band blocks automatic expansion, while
        // grand-a is high, so its depth must be what blocks it.
        ASSERT_EQ(subject("root-a", "run-a", "NULL", 0), "");
        ASSERT_EQ(subject("child-a", "run-a", "'root-a'", 1, "medium"), "");
        ASSERT_EQ(subject("grand-a", "run-a", "'child-a'", 2, "high"), "");
        ASSERT_EQ(subject("root-b", "run-b", "NULL", 0), "");
    }
    // The statement's failure text, empty when it succeeded.
    std::string write(const std::string& sql) {
        auto conn = db_->acquire();
        // Any text here makes a comparison with the empty string fail, so a lost connection cannot
        // pass for success.
        if (!conn) return "no connection";
        auto done = conn->get().execute(sql);
        return done ? "" : done.error().text();
    }
    // The parent goes into the SQL as it stands, so callers pass NULL or an id with its own
    // quotes. The identity key is made from the id, and each subject starts as deferred with
    // expansion mode none.
    std::string subject(const std::string& id, const std::string& run, const std::string& parent, int depth,
                        const std::string& band = "high") {
        return write("INSERT INTO execution_lead_research_subjects (id, data_space_id, case_file_id, run_id, "
                     "parent_subject_id, identity_key, display_name, subject_kind, depth, identity_state, value_band, "
                     "expansion_state, expansion_mode, created_at, updated_at) VALUES ('" + id + "', " + s(space_) +
                     ", " + s(case_) + ", '" + run + "', " + parent + ", 'key-" + id + "', '主体', 'enterprise', " +
                     std::to_string(depth) + ", 'confirmed', '" + band + "', 'deferred', 'none', 'a', 'a')");
    }
};

// Looks for a part of the text, so the database may add words around the guard's message.
bool mentions(const std::string& text, std::string_view what) { return text.find(what) != std::string::npos; }

TEST_F(LeadTables, TheTreeKeepsItsShape) {
    constexpr std::string_view kBinding = "execution lead subject depth or parent binding invalid";
    // child-a is at depth 1, so a subject below it must be at 2, not 1.
    EXPECT_TRUE(mentions(subject("x1", "run-a", "'child-a'", 1), kBinding));
    // Depth 3 fits a parent at depth 2, so what refuses it is the limit of two levels below the
    // root.
    EXPECT_TRUE(mentions(subject("x2", "run-a", "'grand-a'", 3), kBinding));
    // The depth is right, but the parent belongs to run-a.
    EXPECT_TRUE(mentions(subject("x3", "run-b", "'root-a'", 1), kBinding));
    // Without a parent the depth must be 0. The next insert has that depth and is accepted, which
    // also shows that a run may have several roots.
    EXPECT_TRUE(mentions(subject("x4", "run-a", "NULL", 1), kBinding));
    EXPECT_EQ(subject("x5", "run-a", "NULL", 0), "");
}

TEST_F(LeadTables, OnlyRootsAndHighValueFirstLevelExpandOnTheirOwn) {
    constexpr std::string_view kAutomatic = "automatic execution lead expansion requires root or high-value depth-one subject";
    // child-a appears twice: its medium band stops the automatic mode, but a user may still select
    // it. A refused update leaves the row as it was, so the second try starts from the same state.
    const struct {
        const char* id;
        const char* mode;
        bool refused;
    } cases[] = {{"child-a", "automatic", true}, {"child-a", "user_selected", false},
                 {"grand-a", "automatic", true}, {"root-a", "automatic", false}};
    for (const auto& c : cases) {
        const std::string out = write("UPDATE execution_lead_research_subjects SET expansion_state = 'expanding', "
                                      "expansion_mode = '" + std::string(c.mode) + "' WHERE id = '" + c.id + "'");
        // Tests for this guard's own message, so a refusal for some other reason is not counted as
        // the expected one.
        EXPECT_EQ(mentions(out, kAutomatic), c.refused) << c.id << " " << c.mode << ": " << out;
        if (!c.refused) EXPECT_EQ(out, "") << c.id;
    }
}

TEST_F(LeadTables, WhatWasWrittenStaysAsWritten) {
    // The value does not change, yet the update is refused: naming the column is enough.
    EXPECT_TRUE(mentions(write("UPDATE execution_lead_research_subjects SET display_name = display_name WHERE id = 'root-a'"),
                         "execution lead subject identity is immutable"));
    // The update and delete below need a row to act on, since a row guard does not fire when
    // nothing matches.
    ASSERT_EQ(write("INSERT INTO execution_lead_research_observations (id, data_space_id, case_file_id, run_id, subject_id, "
                    "capability, provider_id, status, observed_at) VALUES ('o1', " + s(space_) + ", " + s(case_) +
                    ", 'run-a', 'root-a', 'enterprise_search', 'builtin.yuandian', 'no_result', 'a')"),
              "");
    EXPECT_TRUE(mentions(write("UPDATE execution_lead_research_observations SET status = 'error'"),
                         "execution lead observations are append-only"));
    EXPECT_TRUE(mentions(write("DELETE FROM execution_lead_research_observations"),
                         "execution lead observations are append-only outside governed purge"));
    // A run with observations cannot be deleted outside a purge either.
    EXPECT_FALSE(write("DELETE FROM execution_lead_research_runs WHERE id = 'run-a'").empty());
    // The row is still there, so neither the refused delete nor the attempt to delete its run
    // removed it.
    EXPECT_EQ(count("SELECT COUNT(*) FROM execution_lead_research_observations"), 1);
}

}  // namespace
}  // namespace qm::execution_leads
