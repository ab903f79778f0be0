// The conversation skin: the command, and the tone section it switches.
#include "assembly/run_contract/prompt_skin.h"

#include <gtest/gtest.h>

namespace qm::run_contract {
namespace {

using commands::CommandAnswer;
using commands::CommandPayload;
using commands::CommandRequest;
using commands::CommandTable;
using commands::ManagedState;
using commands::SyncCommandQueue;
using core::Json;

TEST(ConversationSkin, OnlyTheExactNameSetsIt) {
    SyncCommandQueue queue("qm-test-ipc");
    CommandTable table(&queue);
    register_conversation_skin_command(table);
    ManagedState state;
    // Goes through the command table rather than the setter, so the parsing of the optional
    // argument is covered too.
    auto set = [&](Json args) {
        return commands::call_command(table, state,
                                      CommandRequest{"set_conversation_skin_v5", CommandPayload::json(args), {}});
    };
    ASSERT_TRUE(set({{"skin", "xiuxian"}}).ok());
    EXPECT_EQ(conversation_skin(), "xiuxian");
    EXPECT_TRUE(conversation_skin_tone_section().starts_with("\n\n## 对话语气（只用于对用户说话）\n"));
    // A wrong letter case, a missing argument, an explicit null and an unknown name must all clear
    // the skin and still answer with success and null.
    for (Json args : {Json{{"skin", "XiuXian"}}, Json::object(), Json{{"skin", nullptr}}, Json{{"skin", "other"}}}) {
        // Turned on again for each case: the flag is process-wide, so after the first clearing the
        // later cases would pass without clearing anything.
        ASSERT_TRUE(set({{"skin", "xiuxian"}}).ok());
        const CommandAnswer a = set(args);
        ASSERT_TRUE(a.ok()) << a.body();
        EXPECT_TRUE(a.json()->is_null());
        EXPECT_EQ(conversation_skin(), "") << args.dump();
        EXPECT_EQ(conversation_skin_tone_section(), "") << args.dump();
    }
}

}  // namespace
}  // namespace qm::run_contract
