/*
 * Pins down the written and read forms of the agent run envelope, then the readers and the JSON
 * output for hearing slow-line answers. The envelope tests share one fixture: delegated() builds
 * the value and kDelegatedText holds the exact text it must produce, so a change to one needs the
 * matching change to the other. The reading-rule cases edit that text by substring and parse the
 * result. The slow-line tests feed short JSON literals to the parsers and whole answers to the
 * candidate splitter.
 */
#include "case/case_domain/agent_records.h"

#include <gtest/gtest.h>

namespace qm::case_domain {
namespace {

// The optionals not set here (series_authority, credit_threshold_policy_snapshot_id,
// artifact_target) stay empty, and the expected text shows them as explicit nulls.
AgentRunEnvelope delegated() {
    AgentRunEnvelope e;
    e.run_id = "run-2";
    e.principal_id = "p";
    e.scope.value = WorkspaceScope{CaseWorkspaceScope{"ds", "ws", "case-1"}};
    e.assistant.value = CaseModuleAssistant{"ds", "ws", "case-1", "overview"};
    e.invocation.value = DelegatedTaskInvocation{"t", "run-1", "cap-d", std::nullopt};
    e.session_id = "s";
    e.runtime.value = PiRuntime{"1.0", "openai", "gpt", "medium"};
    e.skill_set_snapshot_id = "sk";
    e.context_provider_id = "ctx";
    e.capability_snapshot_id = "cap";
    e.permission_profile_id = "perm";
    return e;
}

// Keys follow the order of the struct members, with `kind` first in each tagged object. The run
// scope carries two tags, `workspace` outside and `case` inside, because RunScope holds a
// WorkspaceScope that is itself a variant.
const std::string kDelegatedText =
    "{\"run_id\":\"run-2\",\"principal_id\":\"p\",\"scope\":{\"kind\":\"workspace\",\"workspace\":{\"kind\":\"case\","
    "\"data_space_id\":\"ds\",\"workspace_id\":\"ws\",\"case_id\":\"case-1\"}},\"assistant\":{\"kind\":\"case_module\","
    "\"data_space_id\":\"ds\",\"workspace_id\":\"ws\",\"case_id\":\"case-1\",\"module_id\":\"overview\"},"
    "\"invocation\":{\"kind\":\"delegated_task\",\"task_id\":\"t\",\"parent_run_id\":\"run-1\","
    "\"capability_derivation_id\":\"cap-d\",\"credit_threshold_derivation_id\":null},\"series_authority\":null,"
    "\"session_id\":\"s\",\"runtime\":{\"kind\":\"pi\",\"runtime_version\":\"1.0\",\"provider_id\":\"openai\","
    "\"model_id\":\"gpt\",\"thinking_level\":\"medium\"},\"skill_set_snapshot_id\":\"sk\",\"context_provider_id\":"
    "\"ctx\",\"capability_snapshot_id\":\"cap\",\"permission_profile_id\":\"perm\","
    "\"credit_threshold_policy_snapshot_id\":null,\"artifact_target\":null}";

TEST(AgentRunEnvelope, WrittenFormIsFixedAndCompact) {
    const auto text = agent_run_envelope_to_text(delegated());
    EXPECT_EQ(text, kDelegatedText);
    EXPECT_NE(text.find("\"parent_run_id\":\"run-1\""), std::string::npos);
    auto back = parse_agent_run_envelope(text);
    ASSERT_TRUE(back) << back.error();
    // Writing the parsed value again and comparing text covers all the fields at once, without an
    // equality operator on the struct.
    EXPECT_EQ(agent_run_envelope_to_text(*back), text);
}

// A chat turn's invocation names its task only when it has one; older
// envelopes without the key read as before.
TEST(AgentRunEnvelope, AnInteractiveTurnNamesItsTaskOnlyWhenItHasOne) {
    auto e = delegated();
    struct Case {
        std::optional<std::string> task_id;
        std::string written;
    };
    // An empty task_id drops the key, unlike the delegated invocation's empty
    // credit_threshold_derivation_id, which is written as null. The closing brace in both expected
    // strings is part of the check: a `"task_id":null` before it would not match.
    const std::vector<Case> cases = {
        {std::nullopt, "\"invocation\":{\"kind\":\"interactive\",\"conversation_id\":\"c\"},"},
        {std::string("task-1"),
         "\"invocation\":{\"kind\":\"interactive\",\"conversation_id\":\"c\",\"task_id\":\"task-1\"},"},
    };
    for (const auto& c : cases) {
        e.invocation.value = InteractiveInvocation{"c", c.task_id};
        const auto text = agent_run_envelope_to_text(e);
        EXPECT_NE(text.find(c.written), std::string::npos) << text;
        auto back = parse_agent_run_envelope(text);
        ASSERT_TRUE(back) << back.error();
        const auto* read = std::get_if<InteractiveInvocation>(&back->invocation.value);
        ASSERT_TRUE(read);
        EXPECT_EQ(read->task_id, c.task_id);
    }
}

TEST(AgentRunEnvelope, ReadingRules) {
    struct Case {
        std::string from, to, error;  // replace `from` by `to` in the written text; empty error: reads
    };
    // Absent optionals and unknown keys are accepted, `kind` may follow its payload, and an
    // external projection's payload also sits under `workspace`. Tags are case-sensitive and
    // repeated keys are refused. For an unsigned field, 2.0 has the wrong type, while -1 is an
    // integer outside the range, hence the two different errors.
    const std::vector<Case> cases = {
        {",\"series_authority\":null", "", ""},
        {"{\"kind\":\"workspace\",\"workspace\":{\"kind\":\"case\",\"data_space_id\":\"ds\",\"workspace_id\":\"ws\","
         "\"case_id\":\"case-1\"}}",
         "{\"extra\":1,\"workspace\":{\"case_id\":\"case-1\",\"kind\":\"case\",\"data_space_id\":\"ds\",\"workspace_id\":"
         "\"ws\",\"x\":[1]},\"kind\":\"workspace\"}",
         ""},
        {"{\"kind\":\"workspace\",\"workspace\":{\"kind\":\"case\",\"data_space_id\":\"ds\",\"workspace_id\":\"ws\","
         "\"case_id\":\"case-1\"}}",
         "{\"kind\":\"external_projection\",\"workspace\":{\"data_space_id\":\"ds\",\"remote_scope_snapshot_id\":\"r\"}}",
         ""},
        {"{\"kind\":\"workspace\",\"workspace\":{\"kind\":\"case\",\"data_space_id\":\"ds\",\"workspace_id\":\"ws\","
         "\"case_id\":\"case-1\"}}",
         "{\"kind\":\"workspace\"}", "missing field `workspace`"},
        {"\"kind\":\"delegated_task\"", "\"kind\":\"Delegated_task\"", "unknown variant `Delegated_task`"},
        {",\"permission_profile_id\":\"perm\"", "", "missing field `permission_profile_id`"},
        {"\"session_id\":\"s\"", "\"session_id\":\"s\",\"session_id\":\"s\"", "duplicate field `session_id`"},
        {"\"series_authority\":null", "\"series_authority\":{\"member_selection_id\":\"m\",\"scope_revision\":2.0}",
         "invalid type"},
        {"\"kind\":\"delegated_task\",\"task_id\":\"t\",\"parent_run_id\":\"run-1\",\"capability_derivation_id\":"
         "\"cap-d\",\"credit_threshold_derivation_id\":null",
         "\"kind\":\"external_conversation\",\"conversation_id\":\"c\",\"binding_id\":\"b\",\"binding_revision\":-1",
         "invalid value"},
    };
    for (const auto& c : cases) {
        std::string text = kDelegatedText;
        // Only the first match is replaced, so `from` must be long enough to hit the intended
        // place. The assert stops a case from running on unedited text once the fixture changes.
        const auto at = text.find(c.from);
        ASSERT_NE(at, std::string::npos) << c.from;
        text.replace(at, c.from.size(), c.to);
        auto r = parse_agent_run_envelope(text);
        if (c.error.empty()) {
            // The streamed r.error() is evaluated only when the check fails, which is when there
            // is an error to read.
            EXPECT_TRUE(r) << r.error();
        } else {
            ASSERT_FALSE(r) << c.to;
            EXPECT_NE(r.error().find(c.error), std::string::npos) << r.error();
        }
    }
    EXPECT_NE(parse_agent_run_envelope("{}").error().find("missing field `run_id`"), std::string::npos);
    // An array is read as the struct's members by position, so one element falls short of the 14
    // members. Adding a member to the envelope changes this number.
    EXPECT_NE(parse_agent_run_envelope("[\"a\"]").error().find("struct AgentRunEnvelope with 14 elements"),
              std::string::npos);
    EXPECT_NE(parse_agent_run_envelope(kDelegatedText + "x").error().find("trailing characters"), std::string::npos);
}

TEST(SlowLineOutputs, ReadByTheRecordRules) {
    auto qa = parse_evidence_qa_output("{\"answer\":\"是\",\"sources\":[],\"confidence\":\"low\"}");
    ASSERT_TRUE(qa);
    // An empty source list is a valid answer, but leaving the key out is not, as the next check
    // shows.
    EXPECT_TRUE(qa->sources.empty());
    EXPECT_NE(parse_evidence_qa_output("{\"answer\":\"是\",\"confidence\":\"low\"}").error().find("missing field `sources`"),
              std::string::npos);
    EXPECT_NE(parse_evidence_qa_output("{\"answer\":\"是\",\"sources\":[],\"confidence\":\"High\"}")
                  .error()
                  .find("unknown variant"),
              std::string::npos);
    EXPECT_TRUE(parse_rebuttal_output("{\"items\":[]}"));
    // The item lacks `pointId`, and one incomplete item fails the whole output.
    EXPECT_FALSE(parse_rebuttal_output("{\"items\":[{\"rebuttal\":\"r\",\"sources\":[]}]}"));
    auto card = parse_debate_card_output("{\"issues\":[{\"issue\":\"i\",\"points\":[\"p\"],\"note\":1}],\"closing\":\"c\"}");
    ASSERT_TRUE(card);
    EXPECT_EQ(card->issues.at(0).points.at(0), "p");
    // The JSON key is `pointId` although the member is point_id.
    EXPECT_EQ(rebuttal_output_to_json(RebuttalModelOutput{{RebuttalItem{"p1", "r", {}}}}).dump(),
              "{\"items\":[{\"pointId\":\"p1\",\"rebuttal\":\"r\",\"sources\":[]}]}");
}

TEST(SlowLineOutputs, AnswerCandidatesFromFenceAndProse) {
    auto fenced = slow_line_answer_candidates("说明如下：\n```json\n{\"items\":[]}\n```\n以上");
    ASSERT_GE(fenced.size(), 2u);
    // Index 1 is the fence body without the `json` tag and the line breaks around it.
    EXPECT_EQ(fenced[1], "{\"items\":[]}");
    // The `}` inside the answer string must not close the object. Counting braces without regard
    // to strings would cut the text off after `{"answer":"}`.
    auto prose = slow_line_answer_candidates("结果是 {\"answer\":\"}\",\"sources\":[],\"confidence\":\"low\"} 完");
    ASSERT_EQ(prose.size(), 3u);
    EXPECT_TRUE(parse_evidence_qa_output(prose[2]));
}

}  // namespace
}  // namespace qm::case_domain
