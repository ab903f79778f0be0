// The computed values of the snapshot, and the window surfaces with the
// principal and revision they are bound to.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "workspace/workbench/conversations.h"
#include "workspace/workbench/snapshot_readers.h"
#include "workspace/workbench/snapshot_test_fixture.h"
#include "workspace/workbench/snapshot_values.h"
#include "workspace/workbench/surface_registry.h"

namespace qm::workbench {
namespace {

using testing::kT;

// Each row feeds one event through activity_item_from_run_event and checks the resulting fields,
// covering payloads that are an object, an array and no JSON at all.
TEST(SnapshotValues, ActivityLinesFromAnyPayload) {
    struct Case {
        std::string type;
        std::optional<std::string> call;
        std::string payload, event_id, label, status, source;
        std::optional<std::string> tool, detail;
    };
    const std::vector<Case> cases = {
        {"reasoning", {}, R"({"kind":"reasoning","phase":"analysis"})", "r:4", "reasoning:analysis", "completed",
         "pi-native", {}, "analysis"},
        // A present key that is no text gives no word, and the later keys are not tried.
        {"agent_step", {}, R"({"phase":3,"step_kind":"plan"})", "r:4", "agent_step", "completed", "pi-native", {}, {}},
        {"tool_execution", "c1", R"({"kind":"tool_execution","tool_name":"kb","outcome":"cancelled"})",
         "r:tool:c1:cancelled", "tool_execution:kb", "failed", "tool", "kb", "kb"},
        {"tool_execution", "c2", R"({"kind":"tool_execution","tool_name":"kb"})", "r:tool:c2:unknown",
         "tool_execution:kb", "completed", "tool", "kb", "kb"},
        {"control_ack", {}, R"({"kind":"control_ack","control":"pause","outcome":"failed"})", "r:4",
         "control_ack:pause", "failed", "host-lifecycle", {}, "pause"},
        {"heartbeat", {}, "{not json", "r:4", "heartbeat", "completed", "host-lifecycle", {}, {}},
        {"accepted", {}, "[1]", "r:4", "accepted", "completed", "host-lifecycle", {}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.payload);
        // Run "r" and sequence 4 are the same for each row, so "r:4" is the expected id wherever
        // there is no call id. The rows with a call id show that the sequence is left out of
        // theirs.
        const auto item = activity_item_from_run_event("r", {4, c.type, c.call, c.payload});
        EXPECT_EQ(item.event_id, c.event_id);
        EXPECT_EQ(item.label, c.label);
        EXPECT_EQ(item.status, c.status);
        EXPECT_EQ(item.source, c.source);
        EXPECT_EQ(item.tool, c.tool);
        EXPECT_EQ(item.detail, c.detail);
        EXPECT_EQ(item.tool_call_id, c.call);
        // The conversion does not set this field, so the check pins the default it has in a fresh
        // item.
        EXPECT_FALSE(item.local_only_display);
    }
}

// Covers the state words, the time conversion and the elapsed time, including the inputs for which
// no value is given.
TEST(SnapshotValues, StatesAndTimes) {
    EXPECT_EQ(display_run_state("accepted"), "queued");
    EXPECT_EQ(display_run_state("completed"), "succeeded");
    EXPECT_EQ(display_run_state("failed"), "failed");
    EXPECT_EQ(rfc3339_to_unix_ms("1970-01-01T00:00:01.5Z"), 1500u);
    // Eight in the morning at +08:00 is midnight UTC, so the offset has to be subtracted to reach
    // this count.
    EXPECT_EQ(rfc3339_to_unix_ms("2026-01-01T08:00:00+08:00"), 1767225600000u);
    // One millisecond before the epoch gives -1, which is refused before it can be cast to an
    // unsigned value.
    EXPECT_FALSE(rfc3339_to_unix_ms("1969-12-31T23:59:59.999Z"));
    // A date without a time of day does not parse, so there is no value rather than midnight.
    EXPECT_FALSE(rfc3339_to_unix_ms("2026-01-01"));
    // The run has ended, so the last update at 3000 closes it: 3000 - 1000 = 2000, and the current
    // time of 9000 plays no part.
    EXPECT_EQ(run_elapsed_ms(1000, "failed", "1970-01-01T00:00:03Z", 9000), 2000u);
    // The update text is not a time, so the end falls back to the start and the difference is 0,
    // not none.
    EXPECT_EQ(run_elapsed_ms(1000, "failed", "不是时间", 9000), 0u);
    // A running run is measured to the current time, 9000 - 1000 = 8000, although its update time
    // would parse.
    EXPECT_EQ(run_elapsed_ms(1000, "running", "1970-01-01T00:00:03Z", 9000), 8000u);
    // The end at 3000 lies before the start at 10000; the result is none instead of a wrapped
    // unsigned difference.
    EXPECT_FALSE(run_elapsed_ms(10000, "failed", "1970-01-01T00:00:03Z", 9000));
    EXPECT_FALSE(run_elapsed_ms(std::nullopt, "running", "", 9000));
}

// Checks the insertion index for a steering message, both when its epoch has an answer and when
// the position must come from the neighbouring epochs.
TEST(SnapshotValues, SteeringMessagesStandBeforeTheAnswerOfTheirEpoch) {
    // Splits the rows into messages and epochs of equal length, the index-for-index pairing
    // steer_echo_position depends on. The rows must be written in ascending epoch order, because
    // nothing here sorts them.
    auto transcript = [](std::vector<std::pair<int64_t, std::string>> rows) {
        std::pair<std::vector<WorkbenchTranscriptMessage>, std::vector<int64_t>> out;
        for (auto& [epoch, role] : rows) {
            WorkbenchTranscriptMessage m;
            m.role = role;
            out.first.push_back(m);
            out.second.push_back(epoch);
        }
        return out;
    };
    struct Case {
        std::vector<std::pair<int64_t, std::string>> rows;
        int64_t epoch;
        std::size_t at;
    };
    // The expected number is an index to insert at, so it may equal the message count: two
    // messages of epoch 1 and an echo of epoch 5 give 2, the end of the transcript.
    const std::vector<Case> cases = {
        {{}, 3, 0},
        {{{2, "user"}, {2, "assistant"}}, 1, 0},                                  // earlier than every message
        {{{1, "user"}, {3, "user"}, {3, "assistant"}}, 3, 2},                     // before its epoch's answer
        {{{1, "user"}, {1, "assistant"}, {3, "user"}}, 2, 2},                     // its epoch has none: after 1
        {{{1, "user"}, {1, "assistant"}}, 5, 2},                                  // later than every message
        {{{3, "user"}, {3, "user"}, {4, "assistant"}}, 3, 2},                     // an answer of a later epoch
    };
    for (const auto& c : cases) {
        const auto [messages, epochs] = transcript(c.rows);
        EXPECT_EQ(steer_echo_position(messages, epochs, c.epoch), c.at) << c.epoch;
    }
}

// The first half checks which tool-call records count as a document read, the second how a list of
// reads backs a citation.
TEST(SnapshotValues, DocumentReadsBackACitationOnlyWhenTheyNameOneDocument) {
    // The outcome and the truncated flag make the record fuller, but document_read_of_tool_call
    // does not look at them.
    auto call = [](std::string tool, core::Json read) {
        return core::Json{{"tool", tool}, {"outcome", "succeeded"}, {"result_preview", {{"document_read", read}, {"truncated", false}}}};
    };
    // Without a revision the key is left out altogether, not set to null, while the attachment
    // flag is written in both cases.
    auto read = [](std::string id, std::string title, std::optional<int64_t> revision, bool attachment) {
        core::Json j{{"document_link_id", id}, {"title", title}};
        if (revision) j["source_view_revision"] = *revision;
        j["workspace_attachment"] = attachment;
        return j;
    };
    EXPECT_TRUE(document_read_of_tool_call(call("read_case_doc", read("a", "起诉状", 2, false))));
    EXPECT_TRUE(document_read_of_tool_call(call("find_in_document", read("a", "起诉状", 1, false))));
    // The revision has to be greater than 0, so 0 is refused although it is an integer.
    EXPECT_FALSE(document_read_of_tool_call(call("read_case_doc", read("a", "起诉状", 0, false))));
    // The attachment flag contradicts a tool that reads case documents, so a valid revision does
    // not help.
    EXPECT_FALSE(document_read_of_tool_call(call("read_case_doc", read("a", "起诉状", 2, true))));
    EXPECT_TRUE(document_read_of_tool_call(call("read_workspace_attachment", read("x", "合同", std::nullopt, true))));
    // The opposite rule holds for attachments: the mere presence of an integer revision rules the
    // read out.
    EXPECT_FALSE(document_read_of_tool_call(call("read_workspace_attachment", read("x", "合同", 1, true))));
    // The record is complete, but this tool is not one of the three that count as reading a
    // document.
    EXPECT_FALSE(document_read_of_tool_call(call("search_case_docs", read("a", "起诉状", 2, false))));

    // Documents "b" and "c" share a title on purpose, so a citation by that title matches two ids.
    const std::vector<DocumentRead> reads = {{"a", "起诉状"}, {"b", "证据"}, {"c", "证据"}};
    EXPECT_TRUE(is_document_citation_backed("a", "起诉状", reads));
    EXPECT_FALSE(is_document_citation_backed("a", "答辩状", reads));  // no read with both
    EXPECT_FALSE(is_document_citation_backed("b", "证据", reads));    // two documents under the title
    // The title matches the read of "a", which leaves a single id in the set, but no read carries
    // "z", so the exact match is missing.
    EXPECT_FALSE(is_document_citation_backed("z", "起诉状", reads));
}

class SurfaceTest : public testing::SnapshotFixture {};

// Follows one window from unregistered to registered to removed, and changes the window, data
// space and workspace one at a time to show that each must match.
TEST_F(SurfaceTest, AWindowIsHeldToTheWorkspaceItsSurfaceShows) {
    auto& registry = WorkbenchSurfaceRegistry::shared();
    // The registry is shared by the whole process, so fresh random labels keep entries of other
    // tests out of the way.
    const std::string window = "window-" + core::new_uuid_v4(), ws = core::new_uuid_v4();
    EXPECT_EQ(authorize_workbench_surface_scope(window, space, ws).error(), "workbench_surface_scope_rejected");
    const std::string epoch = new_surface_epoch_value();
    EXPECT_EQ(epoch.size(), 64u);
    EXPECT_EQ(epoch.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(epoch, new_surface_epoch_value());
    // The fields go in declaration order: data space, workspace, principal, epoch value, no case,
    // revision 1.
    registry.insert(window, {space, ws, principal, epoch, std::nullopt, 1});
    EXPECT_EQ(authorize_workbench_surface_scope(window, space, ws).value(), principal);
    EXPECT_EQ(authorize_workbench_surface_scope(window, space, core::new_uuid_v4()).error(),
              "workbench_surface_scope_rejected");
    EXPECT_EQ(authorize_workbench_surface_scope(window, other_space, ws).error(), "workbench_surface_scope_rejected");
    EXPECT_EQ(authorize_workbench_surface_scope("window-" + core::new_uuid_v4(), space, ws).error(),
              "workbench_surface_scope_rejected");
    // Removal withdraws the authorization at once, and the same scope that passed above is
    // refused.
    registry.remove(window);
    EXPECT_EQ(authorize_workbench_surface_scope(window, space, ws).error(), "workbench_surface_scope_rejected");
}

// Takes one workspace through no run, one live run, live runs of two principals, and ended runs.
// The steps build on each other's rows, so their order matters.
TEST_F(SurfaceTest, WithoutALiveRunTheSurfaceBelongsToTheDataSpacesPrincipal) {
    const std::string case_id = insert_case();
    const std::string workspace = committed_workspace(WorkspaceScope::for_case(case_id));
    leave_one_data_space();
    const auto c = create_user_conversation(pool(), space, workspace).value();
    // No run at all: the one principal of the data space, not the empty text.
    EXPECT_EQ(resolve_surface_principal(pool(), space, workspace).value(), principal);

    auto seed = seeder();
    const std::string env = testing::TurnSeeder::envelope(space, workspace, case_id, "r", c.sessionId);
    seed.open_run(c.sessionId, 1, "running", env, kT);
    EXPECT_EQ(resolve_surface_principal(pool(), space, workspace).value(), principal);
    // Live runs of two principals: none can be told.
    const std::string stranger = core::new_uuid_v4();
    // From here on the data space holds a second principal, which also shapes the last check,
    // after the runs have ended.
    exec("INSERT INTO execution_principals (id, data_space_id, kind, installation_id, created_at) VALUES (" +
         q(stranger) + ", " + q(space) + ", 'local_user', " + q(core::new_uuid_v4()) + ", " + q(kT) + ")");
    const std::string session = seed.bind_session(c.conversationId);
    seed.open_run(session, 1, "running", env, kT, R"({"provider_id":"deepseek"})", stranger);
    // Two claimants are not an error: the call succeeds with an empty text.
    EXPECT_EQ(resolve_surface_principal(pool(), space, workspace).value(), "");
    // Once both runs ended, no single principal can be told: empty.
    exec("UPDATE agent_runs SET state = 'completed' WHERE session_id IN (" + q(c.sessionId) + ", " + q(session) + ")");
    EXPECT_EQ(resolve_surface_principal(pool(), space, workspace).value(), "");
}

// Shows where the revision comes from: the snapshot's own workspace revision without a case, the
// stored row of the case with one.
TEST_F(SurfaceTest, TheSurfaceRevisionIsTheCasesDomainRevision) {
    const std::string case_id = insert_case();
    WorkbenchShellSnapshot s;
    s.data_space_id = space;
    s.workspace_revision = 7;
    EXPECT_EQ(load_surface_revision(pool(), s).value(), 7);
    s.case_id = case_id;
    // A case without a revision row is refused; the workspace revision 7 is not used as a
    // fallback.
    EXPECT_EQ(load_surface_revision(pool(), s).error(), "workbench_surface_scope_rejected");
    exec("INSERT INTO case_domain_revisions (data_space_id, case_file_id, current_revision, updated_at) VALUES (" +
         q(space) + ", " + q(case_id) + ", 12, " + q(kT) + ")");
    // The stored 12 is returned although the snapshot still carries 7.
    EXPECT_EQ(load_surface_revision(pool(), s).value(), 12);
}

}  // namespace
}  // namespace qm::workbench
