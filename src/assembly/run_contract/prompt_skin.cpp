/*
 * Keeps the chat tone as one flag behind a mutex, so a command on one thread and a prompt built on
 * another can share it. The setter compares the given name with the one known skin and stores just
 * the result. Both getters copy the flag under the lock and turn it back into text, which is empty
 * while the flag is off.
 */
#include "assembly/run_contract/prompt_skin.h"

#include <mutex>

#include "foundation/core/error.h"

namespace qm::run_contract {
namespace {

// Process-wide and never destroyed: a run may build its prompt while the
// program shuts down.
std::mutex& skin_mu() {
    static std::mutex* mu = new std::mutex();
    return *mu;
}
bool& skin_on() {
    static bool* on = new bool(false);
    return *on;
}

constexpr std::string_view kXiuxianTone =
    "\n\n## 对话语气（只用于对用户说话）\n"
    "用户开启了「凡人问道」皮肤。它只改变你对用户说话的语气，不改变你的工作方法、判断标准和成果要求。\n"
    "- 称呼用户为「道友」，自称「在下」；语气克制，像同辈之间平实交谈。\n"
    "- 不使用「本座」「前辈」「金丹」「下品灵石」之类的说法。\n"
    "- 凡是要保存或交给客户的内容（文书、合同、报告、分析、摘录、时间轴、表格、清单、修改建议、工具参数、文件正文、"
    "JSON），一律使用规范的法律中文，不出现道友、在下、灵石、宗门、功法、洞府、历练等词。\n";

}  // namespace

void set_conversation_skin(std::optional<std::string_view> skin) {
    std::lock_guard g(skin_mu());
    // An absent value stops before the dereference. The match is exact, so "XiuXian" gives false
    // and turns off a skin that was on.
    skin_on() = skin && *skin == kXiuxianSkin;
}

std::string conversation_skin() {
    std::lock_guard g(skin_mu());
    return skin_on() ? std::string(kXiuxianSkin) : std::string();
}

std::string conversation_skin_tone_section() {
    bool on = false;
    {
        std::lock_guard g(skin_mu());
        on = skin_on();
    }
    return on ? std::string(kXiuxianTone) : std::string();
}

void register_conversation_skin_command(commands::CommandTable& table) {
    table.add_sync("set_conversation_skin_v5", [](commands::CommandCall& call) -> commands::CommandAnswer {
        const std::optional<std::string> skin = QM_TRY(call.opt_arg<std::string>("skin"));
        // The view points into skin, which outlives the call; the setter keeps a bool and not the
        // view.
        set_conversation_skin(skin ? std::optional<std::string_view>(*skin) : std::nullopt);
        return commands::CommandAnswer::null();
    });
}

}  // namespace qm::run_contract
