/*
 * Drives the four tools the way an agent does, by name and with JSON arguments, against the skill
 * home that the SkillHome fixture provides. The helpers build a fresh tool set for each call and
 * return either the output text or the error text, so one string comparison covers both outcomes.
 * State builds up within a test: seeded skills, candidates and direct SQL changes carry over to
 * the later assertions, so the order of steps matters.
 */
#include "models/skills/agent_tools.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "models/skills/built_ins.h"
#include "models/skills/library.h"
#include "models/skills/skills_test_fixture.h"

namespace qm::skills {
namespace {

namespace fs = std::filesystem;
using core::Json;

// Builds a small valid SKILL.md with CR LF line ends. Equal arguments give equal bytes, which the
// repeated proposal relies on when it compares hashes. The name goes into the front matter
// unquoted, so pass a plain word.
std::string authored(const std::string& name, const std::string& body = "Steps.\r\n") {
    return "---\r\nname: " + name + "\r\ndescription: Drafts " + name + ".\r\nmetadata:\r\n  version: 1.0.0\r\n---\r\n" +
           body;
}

class SkillAgentTools : public testing::SkillHome {
protected:
    // The scope wants a shared_ptr, so a copy of the fixture's V5Database is wrapped in one. It
    // reaches the same data: changes made through exec() are seen by the tools.
    host_tools::ToolSet tools() {
        return skill_library_tools({*paths_, space_, std::make_shared<const db::V5Database>(*db_)});
    }
    // The call's text, or the error as the agent reads it.
    std::string call(std::string_view tool, const Json& args, const host_tools::ToolCallContext& ctx = {}) {
        // The set owns the tools and has to outlive the pointer found in it, hence the local
        // variable.
        auto set = tools();
        auto* t = host_tools::find_tool_by_name(set, tool);
        // Does not stop the helper on failure, so pass one of the four known names: the pointer is
        // used on the next line.
        EXPECT_NE(t, nullptr) << tool;
        auto out = t->call(args, ctx);
        return out ? out->content : out.error().text();
    }
    Json call_json(std::string_view tool, const Json& args, const host_tools::ToolCallContext& ctx = {}) {
        const std::string text = call(tool, args, ctx);
        auto parsed = core::parse_json(text);
        // When a tool answers with an error, its text is not JSON and appears in this failure
        // message; the caller then gets a null Json.
        EXPECT_TRUE(parsed) << text;
        return parsed.value_or(Json());
    }
    void seed() {
        auto seeded = seed_built_in_skills(ctx());
        // An ASSERT in a helper returns from the helper only, so the test body goes on even if
        // seeding failed.
        ASSERT_TRUE(seeded) << seeded.error().text();
    }
    std::size_t proposal_folders() {
        std::size_t n = 0;
        std::error_code ec;
        // With ec, a directory that does not exist yet gives an empty range, so the count is 0
        // instead of an exception.
        for (const auto& e : fs::directory_iterator(paths_->skill_quarantine_dir, ec))
            n += e.path().filename().string().starts_with("quillmark-skill-assistant-");
        // Each comparison adds 1 or 0. The prefix has to match the one in ProposalFolder::create,
        // or this count would stay 0 whatever was left behind.
        return n;
    }
};

TEST_F(SkillAgentTools, TheSetHoldsTheFourToolsWithTheirSlots) {
    auto set = tools();
    ASSERT_EQ(set.size(), 4u);
    // The numbers are the byte lengths of the descriptions, where a Chinese character takes three.
    // Changing a tool's text means changing its number here.
    const std::vector<std::pair<std::string, std::size_t>> expected = {
        {"list_installed_skills", 1451}, {"read_installed_skill", 1490},
        {"list_skill_candidates", 1483}, {"propose_skill_candidate", 914}};
    for (std::size_t i = 0; i < set.size(); ++i) {
        EXPECT_EQ(set[i]->name(), expected[i].first);
        const std::string d = set[i]->description();
        EXPECT_EQ(d.size(), expected[i].second) << expected[i].first;
        EXPECT_TRUE(d.starts_with("# " + expected[i].first + "\r\n\r\n"));
        EXPECT_TRUE(d.ends_with("。\r\n"));
        // Only the last tool, the proposing one, reports that it changes anything.
        EXPECT_EQ(set[i]->mutates(), i == 3);
        EXPECT_EQ(set[i]->input_schema()["additionalProperties"], false);
        EXPECT_EQ(set[i]->definition()["function"]["description"], d);
    }
    EXPECT_EQ(set[1]->input_schema()["required"], Json::array({"skill_id"}));
    EXPECT_EQ(set[3]->input_schema()["properties"]["skill_markdown"]["maxLength"], 250000);
}

TEST_F(SkillAgentTools, AnEmptyLibraryListsNothing) {
    EXPECT_EQ(call("list_installed_skills", Json::object()), "[]");
    // The extra argument shows that the schema's ban on further keys is not enforced by the call
    // itself.
    EXPECT_EQ(call("list_skill_candidates", Json{{"ignored", 1}}), "[]");
}

TEST_F(SkillAgentTools, InstalledSkillsAreListedAndReadVerified) {
    seed();
    const Json listed = call_json("list_installed_skills", Json::object());
    // Seeding installs the whole catalogue and nothing else, so the two counts agree.
    ASSERT_EQ(listed.size(), built_in_skills().size());
    const Json& first = listed.at(0);
    // Collected in iteration order, so this checks the order of the keys as well as their names.
    std::vector<std::string> keys;
    for (const auto& [k, v] : first.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"built_in", "description", "enabled", "name", "skill_id", "source",
                                              "status"}));
    EXPECT_EQ(first["built_in"], true);
    EXPECT_EQ(first["source"], "内置");
    EXPECT_EQ(first["enabled"], true);

    const std::string id = first["skill_id"];
    const Json read = call_json("read_installed_skill", Json{{"skill_id", id}});
    EXPECT_EQ(read["name"], first["name"]);
    // The CR LF line ends survive being stored and read back.
    EXPECT_TRUE(read["skill_markdown"].get<std::string>().starts_with("---\r\n"));

    struct Case {
        Json args;
        std::string text;
    };
    // Missing, blank and non-string ids all read as a missing field. The padded id is not trimmed,
    // so it gets as far as the lookup and fails there with an internal error.
    const std::vector<Case> cases = {
        {Json::object(), "参数错误:缺必填字段:skill_id"},
        {Json{{"skill_id", "  \t"}}, "参数错误:缺必填字段:skill_id"},
        {Json{{"skill_id", 7}}, "参数错误:缺必填字段:skill_id"},
        {Json{{"skill_id", " " + id + " "}}, "内部错误:技能库对象不存在"},
    };
    for (const auto& c : cases) EXPECT_EQ(call("read_installed_skill", c.args), c.text) << c.args.dump();

    // A damaged revision on disk is refused, never read around.
    const std::string rev = [&] {
        // The statement and the connection are local to the lambda, so both are gone before the
        // files are changed.
        auto conn = db_->acquire();
        auto st = conn->get().prepare_uncached("SELECT current_revision_id FROM skills WHERE id = '" + id + "'");
        EXPECT_TRUE(*st->step());
        return st->column_text(0);
    }();
    // Appends one byte to SKILL.md only where the path contains this revision's id, so the other
    // skills stay intact. The temporary stream closes at the end of its statement, before the tool
    // reads the file.
    for (const auto& e : fs::recursive_directory_iterator(paths_->skill_revisions_dir))
        if (e.path().filename() == "SKILL.md" && e.path().string().find(rev) != std::string::npos)
            std::ofstream(e.path(), std::ios::app) << "x";
    EXPECT_TRUE(call("read_installed_skill", Json{{"skill_id", id}}).starts_with("内部错误:"));

    // Uses the second skill, as the first is now damaged. Only the database row changes and the
    // revision files stay in place, so the refusal comes from the state check and not from
    // verification.
    exec("UPDATE skills SET removable = 1, lifecycle_state = 'uninstalled', enabled = 0 WHERE id = '" + listed.at(1)["skill_id"].get<std::string>() + "'");
    EXPECT_EQ(call("read_installed_skill", Json{{"skill_id", listed.at(1)["skill_id"]}}),
              "参数错误:技能未处于已安装状态");
}

TEST_F(SkillAgentTools, AProposalBecomesACandidateAwaitingConfirmation) {
    seed();
    commands::ManagedState state;
    auto hub = std::make_shared<commands::EventHub>();
    state.manage(hub);
    std::vector<Json> events;
    // Keeps only events with this name, so the count below is not upset by others on the hub.
    hub->subscribe([&](const std::string& name, const Json& payload) {
        if (name == "workbench-event") events.push_back(payload);
    });
    host_tools::ToolCallContext with_app;
    // This context alone leads to the hub; calls with the default context have no managed state
    // and send nothing.
    with_app.managed_state = &state;

    const std::string text = authored("weekly-memo");
    const Json first = call_json("propose_skill_candidate", Json{{"skill_markdown", text}}, with_app);
    EXPECT_EQ(first["status"], "awaiting_user_confirmation");
    const Json& view = first["proposal"];
    EXPECT_EQ(view["sourceKind"], "local_import");
    EXPECT_EQ(view["canonicalUrl"], "file:///quillmark-assistant-authored.zip");
    EXPECT_EQ(view["contentKind"], "instruction");
    EXPECT_EQ(view["disposition"], "installable");
    EXPECT_EQ(view["blockingReasonCodes"], Json::array());
    ASSERT_EQ(view["fileInventory"].size(), 1u);
    EXPECT_EQ(view["fileInventory"][0]["relativePath"], "SKILL.md");
    EXPECT_EQ(view.begin().key(), "archiveSha256") << "the proposal's keys are sorted";
    // One proposal sends exactly one event.
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["scope"], "skills");
    EXPECT_EQ(events[0]["kind"], "case-data-changed");

    // The same text again: a new candidate of the same bytes; no handle, no event.
    const Json second = call_json("propose_skill_candidate", Json{{"skill_markdown", text}});
    // The candidate id is new each time, while the hashes match because the archive's entry has a
    // fixed timestamp.
    EXPECT_NE(second["proposal"]["candidateId"], view["candidateId"]);
    for (const char* key : {"archiveSha256", "contentSha256", "immutableRevision"})
        EXPECT_EQ(second["proposal"][key], view[key]) << key;
    EXPECT_EQ(events.size(), 1u);
    // Both proposals are done, so both temporary folders must be gone.
    EXPECT_EQ(proposal_folders(), 0u);

    const Json candidates = call_json("list_skill_candidates", Json::object());
    ASSERT_EQ(candidates.size(), 2u);
    EXPECT_EQ(candidates[0]["candidateId"], view["candidateId"]);
    EXPECT_EQ(candidates[0].begin().key(), "candidateId") << "views keep their field order";

    // The listing labels the assistant's drafts; confirming installs them.
    auto listing = list_skill_library_metadata(db_->pool(), *paths_, space_);
    ASSERT_TRUE(listing) << listing.error();
    EXPECT_EQ(listing->back()["sourceLabel"], "AI 助手拟稿（用户确认）");
    // Confirms by candidate id together with the two hashes, all taken from the proposal the agent
    // received.
    auto confirmed = confirm_skill_install(db_->pool(), *paths_, space_, view["candidateId"].get<std::string>(),
                                           view["archiveSha256"].get<std::string>(),
                                           view["contentSha256"].get<std::string>());
    ASSERT_TRUE(confirmed) << confirmed.error();
    const Json installed = call_json("list_installed_skills", Json::object());
    // Searches by name, as the new skill's place among the seeded ones is not part of this test.
    bool found = false;
    for (const auto& e : installed)
        if (e["name"] == "weekly-memo") {
            found = true;
            EXPECT_EQ(e["source"], "AI 助手拟稿（用户确认）");
            EXPECT_EQ(e["built_in"], false);
        }
    EXPECT_TRUE(found);
    // An installed local import of that name does not stop a new draft.
    EXPECT_TRUE(call("propose_skill_candidate", Json{{"skill_markdown", authored("weekly-memo", "v2\r\n")}})
                    .starts_with("{"));
}

TEST_F(SkillAgentTools, ProposalsAreRefusedWithTheirTexts) {
    seed();
    const std::string builtin = built_in_skills()[0].name;
    // The built-in's name with its first letter in upper case, to show that the check on taken
    // names is case-sensitive. The cast to unsigned char is needed because toupper is undefined
    // for negative values.
    std::string upper = builtin;
    upper[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(upper[0])));
    // A manifest without a body; the cases below fill it up to an exact total size.
    const std::string head = authored("big-skill", "");
    // Filler that does not compress beyond the intake's ratio.
    auto filler = [](std::size_t n) {
        std::string s;
        std::uint32_t x = 12345;
        while (s.size() < n) {
            // The arithmetic wraps at 32 bits and starts from a fixed value, so each run builds
            // the same text. The first step gives 3554416254, whose upper 16 bits are 54236; 54236
            // % 26 = 0, so the filler starts with 'a'.
            x = x * 1103515245u + 12345u;
            s += static_cast<char>('a' + (x >> 16) % 26);
        }
        return s;
    };
    struct Case {
        std::string label;
        Json args;
        std::string prefix;  // the text, or its beginning
    };
    // The size cases sit on both sides of the limit: 250,001 bytes are refused and 250,000
    // accepted. The Chinese text has far fewer characters than that but 270,000 bytes before its
    // manifest is added. The last two cases succeed, so their replies begin with a brace.
    const std::vector<Case> cases = {
        {"missing", Json::object(), "参数错误:缺必填字段:skill_markdown"},
        {"blank", Json{{"skill_markdown", " \r\n "}}, "参数错误:缺必填字段:skill_markdown"},
        {"over the bytes", Json{{"skill_markdown", head + filler(250001 - head.size())}},
         "参数错误:SKILL.md 过大，拒绝送检"},
        {"90,000 Chinese characters", Json{{"skill_markdown", head + [] {
                                                std::string s;
                                                for (int i = 0; i < 90000; ++i) s += "字";
                                                return s;
                                            }()}},
         "参数错误:SKILL.md 过大，拒绝送检"},
        {"no front matter", Json{{"skill_markdown", "just some words, no manifest"}}, "参数错误:"},
        {"a built-in's name", Json{{"skill_markdown", authored(builtin)}},
         "参数错误:该名称属于内置或非本地来源技能；请改用新的 name 创建派生技能"},
        {"at the byte limit", Json{{"skill_markdown", head + filler(250000 - head.size())}}, "{"},
        {"a built-in's name in other letters", Json{{"skill_markdown", authored(upper)}}, "{"},
    };
    for (const auto& c : cases) {
        const std::string got = call("propose_skill_candidate", c.args);
        EXPECT_TRUE(got.starts_with(c.prefix)) << c.label << ": " << got;
        // Checked after refusals and successes alike, since neither may leave a folder behind.
        EXPECT_EQ(proposal_folders(), 0u) << c.label;
    }
    // The two accepted cases made one candidate each; the six refusals added no row.
    EXPECT_EQ(count("SELECT count(*) FROM skill_quarantine_candidates"), 2);

    // A GitHub skill's name is refused even once uninstalled.
    exec("UPDATE skills SET source_kind = 'github', removable = 1, lifecycle_state = 'uninstalled', enabled = 0 "
         "WHERE name = '" + built_in_skills()[1].name + "'");
    // The row is removable by now, so it is the source kind alone that keeps the name taken.
    EXPECT_EQ(call("propose_skill_candidate", Json{{"skill_markdown", authored(built_in_skills()[1].name)}}),
              "参数错误:该名称属于内置或非本地来源技能；请改用新的 name 创建派生技能");
}

}  // namespace
}  // namespace qm::skills
