// The bot's fixed commands: the event claimed once, the answer read from the
// local database within the binding's frozen scope, and delivered through
// the outbox as one text or as a task card that is updated when done.

#include <algorithm>
#include <functional>

#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "channels/feishu_bot/bot.h"
#include "channels/feishu_bot/command_text.h"
#include "channels/feishu_bot/mobile_files.h"
#include "channels/feishu_bot/remote_reads.h"
#include "channels/feishu_bot/references.h"
#include "channels/feishu_bot/remote_todos.h"
#include "channels/feishu_bot/task_card.h"

namespace qm::feishu_bot {

namespace {

using BK = RemoteBridgeError::Kind;

struct BotReply {
    // Chooses the delivery: true sends a plain text message, false puts the text on the task card.
    bool as_text_message = false;
    std::string text;
};

// Up to 4,000 characters go on a card, longer answers as a text message. The length is taken
// before the text is moved away.
BotReply bot_reply_from_text(std::string text) {
    const bool long_text = core::count_scalars(text) > 4000;
    return {long_text, std::move(text)};
}

// The advice shown on a failed card next to the code. Kinds without a text of their own get the
// general advice to check the reference.
std::string remediation_for(const RemoteBridgeError& e) {
    if (e.kind == BK::BindingInactive) return "请回到卷宗台桌面重新完成本人绑定。";
    if (e.kind == BK::NotImplementedInThisPhase)
        return "发送『帮助』查看当前可用命令；也可以直接用一句话提问，本机 AI 会在授权范围内查询后回答。";
    return "请核对命令中的引用是否仍有效，或回到桌面重试。";
}

// Numbers the cases from 1 and puts a blank line between them; each entry ends with the reference
// that the other commands take as their argument.
std::string case_lines(const std::vector<RemoteCaseEntry>& cases) {
    std::string out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i) out += "\n\n";
        out += std::to_string(i + 1) + ". " + cases[i].title + "（" + cases[i].primary_classification + "）\n案件引用：" +
               cases[i].reference;
    }
    return out;
}

// Like case_lines, but without number and classification.
std::string found_case_lines(const std::vector<RemoteCaseEntry>& cases) {
    std::string out;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        if (i) out += "\n\n";
        out += cases[i].title + "\n案件引用：" + cases[i].reference;
    }
    return out;
}

std::string material_lines(const std::vector<RemoteMaterialEntry>& materials) {
    std::string out;
    for (std::size_t i = 0; i < materials.size(); ++i) {
        if (i) out += "\n\n";
        out += materials[i].file_name + "（" + materials[i].quality_state + "）\n材料引用：" + materials[i].reference;
    }
    return out;
}

constexpr std::size_t kMaxCitations = 50;

// Every line of the case's recognised texts that holds the keyword, as an
// excerpt with a citation reference, the first 50 in listing order.
BindingResult<std::string> search_case_materials(const db::V5Database& database, const RemoteAuthority& authority,
                                                 const MarkdownReader& read, std::string_view rest) {
    std::size_t split = 0;
    // Finds the first white space of any Unicode kind: if trimming from split removes nothing, the
    // character there is not white space. "rbr_c 合同 金额" gives the reference "rbr_c" and the
    // keyword "合同 金额" with its inner space.
    while (split < rest.size() && core::trim_start_unicode_whitespace(rest.substr(split)).size() == rest.size() - split) {
        // Steps over the whole character, so the next test never starts in the middle of one.
        ++split;
        while (split < rest.size() && !core::is_char_boundary(rest, split)) ++split;
    }
    const auto case_ref = rest.substr(0, split);
    const auto keyword = core::trim_unicode_whitespace(rest.substr(split));
    // A text without white space ends here too, since split then reaches the end and no keyword is
    // left.
    if (keyword.empty() || core::count_scalars(keyword) > 200) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    auto matches = search_remote_case_materials(database, authority, read, case_ref, keyword, kMaxCitations);
    if (!matches) return std::unexpected(matches.error());
    std::string out;
    for (const auto& m : *matches) {
        if (!out.empty()) out += "\n\n";
        // A match is one line, written as a range such as "行 3-3", the style read_cited_passage
        // uses for its heading.
        const std::string line = std::to_string(m.line);
        out += m.excerpt + "\n行 " + line + "-" + line + "\n引用：" + m.citation_ref;
    }
    // Finding nothing is a normal answer, not an error, so the card ends as completed.
    if (out.empty()) return std::string("授权范围内的材料中没有找到这个关键字。");
    return out;
}

// Lines allowed after the first one, which makes 21 in all.
constexpr std::int64_t kMaxPassageExtraLines = 20;

// The lines a citation names, at most 21 of them.
BindingResult<std::string> read_cited_passage(const db::V5Database& database, const RemoteAuthority& authority,
                                              const MarkdownReader& read, std::string_view reference) {
    // The capability "material.read" is asked for before the reference is looked up, and the
    // lookup gets the binding and the scope snapshot loaded here.
    auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                          authority.scope_snapshot_id, "material.read");
    if (!scope) return std::unexpected(scope.error());
    auto resolved = resolve_remote_opaque_reference(database, scope->first, scope->second, reference);
    if (!resolved) return std::unexpected(resolved.error());
    const auto& locator = resolved->locator;
    const auto markdown_ref = core::json_text_member(locator, "markdown_ref");
    // Reads a line number from the locator's JSON; a missing key, a fraction, a string or a
    // negative number all count as absent.
    auto line_of = [&](const char* key) -> std::optional<std::int64_t> {
        if (!locator.is_object()) return std::nullopt;
        auto it = locator.find(key);
        if (it == locator.end() || !it->is_number_integer()) return std::nullopt;
        const auto v = it->get<std::int64_t>();
        return v < 0 ? std::nullopt : std::optional(v);
    };
    const auto start = line_of("line_start"), end = line_of("line_end");
    // Lines count from 1 and end is included: 5 to 25 is 21 lines and passes, 5 to 26 does not. A
    // reference to something other than a citation is refused as well, before the text is read.
    if (resolved->entity_kind != "citation" || !markdown_ref || !start || !end || *start < 1 || *start > *end ||
        *end > *start + kMaxPassageExtraLines)
        return std::unexpected(RemoteBridgeError{BK::ReferenceInvalid, {}});
    auto text = read_remote_markdown(read, *markdown_ref);
    if (!text) return std::unexpected(text.error());
    const auto lines = core::split_lines(*text);
    // The text may have fewer lines than the citation names; the check keeps the index below
    // within the vector.
    if (static_cast<std::int64_t>(lines.size()) < *end) return std::unexpected(RemoteBridgeError{BK::ReferenceInvalid, {}});
    std::string out = "行 " + std::to_string(*start) + "-" + std::to_string(*end);
    for (auto i = *start; i <= *end; ++i) {
        out += "\n";
        out += lines[static_cast<std::size_t>(i - 1)];
    }
    return out;
}

// The pieces of a text between runs of white space.
std::vector<std::string_view> white_space_pieces(std::string_view text) {
    std::vector<std::string_view> out;
    for (text = core::trim_start_unicode_whitespace(text); !text.empty(); text = core::trim_start_unicode_whitespace(text)) {
        std::size_t end = 0;
        while (end < text.size()) {
            const auto rest = text.substr(end);
            if (core::trim_start_unicode_whitespace(rest).size() != rest.size()) break;
            ++end;
            while (end < text.size() && !core::is_char_boundary(text, end)) ++end;
        }
        out.push_back(text.substr(0, end));
        text.remove_prefix(end);
    }
    return out;
}

// Keeps empty parts, so n bars give n + 1 parts: "a||b" is "a", "" and "b". The caller can
// therefore judge the form by the count.
std::vector<std::string_view> bar_parts(std::string_view text) {
    std::vector<std::string_view> out;
    for (;;) {
        const auto bar = text.find('|');
        out.push_back(core::trim_unicode_whitespace(text.substr(0, bar)));
        if (bar == std::string_view::npos) return out;
        text.remove_prefix(bar + 1);
    }
}

// The typed due date of an addition: "%Y-%m-%d" as it stands, or a bare
// "9月29日" / "2026年9月29日" as the same calendar date the phrase form reads.
std::optional<std::string> typed_due_date(std::string_view part) {
    if (read_lenient_ymd(part)) return std::string(part);
    std::string_view rest = part;
    // Accepts a part made of ASCII digits and the three markers alone; "9月29日开庭" or "2026/9/1"
    // leaves the loop unchanged.
    while (!rest.empty()) {
        if (rest.front() >= '0' && rest.front() <= '9') {
            rest.remove_prefix(1);
            continue;
        }
        bool marker = false;
        for (std::string_view m : {"年", "月", "日"}) {
            if (rest.starts_with(m)) {
                rest.remove_prefix(m.size());
                marker = true;
                break;
            }
        }
        if (!marker) return std::string(part);  // left to the date check, which refuses it
    }
    // Without "日" at the end, as in "9月29", the text is not converted.
    if (!part.ends_with("日")) return std::string(part);
    auto date = parse_month_day_date(part, local_today());
    // A date that does not exist, such as "2月30日", is passed on as typed.
    return date ? *date : std::string(part);
}

// Says so when no date was set, because in a sentence a date that could not be read does not stop
// the addition.
std::string format_todo_created_reply(std::string_view case_title, std::string_view title,
                                      const std::optional<std::string>& due_date) {
    std::string out = "已写入《" + std::string(case_title) + "》：" + std::string(title);
    out += due_date ? "\n提醒日期：" + *due_date : std::string("\n未设置提醒日期");
    return out;
}

// The to-do commands: additions by reference or by phrase, and completion,
// a new date or deletion of a listed to-do. Every answer is a card.
BindingResult<BotReply> answer_todo_command(const db::V5Database& database, const RemoteAuthority& authority,
                                            const std::string& event_id, std::string_view n,
                                            const TodoChangeNotice& changed) {
    auto card = [](std::string text) { return BotReply{false, std::move(text)}; };
    // Shared by both ways of adding. The case summary is read first because the write is given the
    // revision found there; it is also returned, since the reply to a sentence shows the case
    // title.
    auto add = [&](std::string_view case_ref, std::string_view title,
                   const std::optional<std::string>& due) -> BindingResult<std::pair<RemoteCaseSummary, TodoMutationReceipt>> {
        auto context = read_remote_case_summary(database, authority, case_ref);
        if (!context) return std::unexpected(context.error());
        auto receipt =
            create_remote_todo(database, authority, event_id, case_ref, title, due, context->current_revision, changed);
        if (!receipt) return std::unexpected(receipt.error());
        return std::pair{std::move(*context), std::move(*receipt)};
    };
    for (std::string_view prefix : {"新增待办 ", "添加待办 "}) {
        // Without a bar the text is not the explicit form and goes on to the sentence parser.
        if (!n.starts_with(prefix) || n.substr(prefix.size()).find('|') == std::string_view::npos) continue;
        const auto parts = bar_parts(n.substr(prefix.size()));
        // Reference and title, with an optional date. A title cannot hold a bar: with three parts
        // the last is taken as the date, and four are refused.
        if (parts.size() != 2 && parts.size() != 3) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
        std::optional<std::string> due;
        if (parts.size() == 3) due = typed_due_date(parts[2]);
        auto added = add(parts[0], parts[1], due);
        if (!added) return std::unexpected(added.error());
        return card("已新增待办：" + added->second.title + "\n待办引用：" + added->second.todo_ref);
    }
    if (auto phrase = parse_todo_phrase(n, local_today())) {
        auto cases = search_remote_cases(database, authority, phrase->case_query);
        if (!cases) return std::unexpected(cases.error());
        // The write needs exactly one case. None or several are answered on a normal card that
        // asks for a better name, and nothing is written.
        if (cases->empty()) return card("没有找到对应案件，请补充更准确的案件名称。");
        if (cases->size() > 1) return card("匹配到多个案件，请补充更完整的案件名称。");
        auto added = add(cases->front().reference, phrase->title, phrase->due_date);
        if (!added) return std::unexpected(added.error());
        return card(format_todo_created_reply(added->first.title, added->second.title, added->second.due_date));
    }
    // The three prefixes below are equally long, 13 bytes, so one offset serves them all. The size
    // check comes first because substr throws when the offset lies past the end.
    const std::size_t prefix_bytes = std::string_view("完成待办 ").size();
    if (n.size() < prefix_bytes) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    const auto rest = n.substr(prefix_bytes);
    std::string action, capability = "todo.write";
    std::string reference;
    std::optional<std::string> due;
    if (n.starts_with("完成待办 ") && !core::is_blank(rest)) {
        action = "complete";
        reference = core::trim_unicode_whitespace(rest);
    } else if (n.starts_with("延期待办 ")) {
        const auto pieces = white_space_pieces(rest);
        // Exactly a reference and a date, so a date with a space inside makes three pieces and is
        // refused.
        if (pieces.size() != 2) return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
        auto date = parse_remote_due_date(std::string(pieces[1]));
        if (!date) return std::unexpected(date.error());
        action = "reschedule";
        reference = pieces[0];
        due = *date;
    } else if (n.starts_with("删除待办 ")) {
        const auto pieces = white_space_pieces(rest);
        // Deletion needs the word 确认 after the reference; "删除待办 rbr_t" alone changes nothing.
        if (pieces.size() != 2 || pieces[1] != "确认") return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
        action = "delete";
        capability = "todo.delete";
        reference = pieces[0];
    } else {
        return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    }
    // Words the answer from the receipt, so a replayed change and a new one read alike.
    auto sentence = [&](const TodoMutationReceipt& r) {
        if (action == "complete") return "已完成待办：" + r.title;
        if (action == "delete") return "已删除待办：" + r.title;
        return "已延期待办：" + r.title + " → " + r.due_date.value_or("无期限");
    };
    // Asked before the list is read: if this event has already made its change, the earlier
    // receipt is answered again. After the lookup below it could come too late, as a deleted to-do
    // may no longer be listed.
    auto replay = replay_remote_todo_change(database, authority, event_id, action, reference, due, capability);
    if (!replay) return std::unexpected(replay.error());
    if (*replay) return card(sentence(**replay));
    auto todos = list_remote_todos(database, authority);
    if (!todos) return std::unexpected(todos.error());
    // The list is needed for the revision of the case the to-do belongs to, which the change takes
    // along; a reference not in the list is refused.
    const auto item = std::find_if(todos->begin(), todos->end(), [&](const auto& t) { return t.todo_ref == reference; });
    if (item == todos->end()) return std::unexpected(RemoteBridgeError{BK::ReferenceInvalid, {}});
    auto done =
        change_remote_todo(database, authority, event_id, reference, due, item->case_revision, action, capability, changed);
    if (!done) return std::unexpected(done.error());
    return card(sentence(*done));
}

// The failure card's content: the code alone; the card's remediation says
// what to do about it.
std::string failure_content(const RemoteBridgeError& e) { return "本机处理未完成（" + std::string(e.code()) + "）"; }

}  // namespace

// Answers one command message from start to delivery and returns the row of the last delivery
// queued. Failures of the checks and the claim return at once without a card; from the moment the
// answer is being read, its errors are shown to the user on a failed card instead.
BindingResult<std::optional<FeishuDeliveryRow>> FeishuBot::handle_bot_command(const RemoteChannelBinding& binding,
                                                                              const ActiveWriteGrant& grant,
                                                                              const InboundChatMessage& m) {
    // Answers go to one-to-one chats alone, and the two ids must be present because the ledger,
    // the delivery keys and the payload are built from them.
    if (m.chat_type != "p2p" || core::is_blank(m.event_id) || core::is_blank(m.receive_id))
        return std::unexpected(RemoteBridgeError{BK::InvalidInput, {}});
    const auto& database = *env_.database;
    const RemoteAuthority authority{grant.binding_id, grant.binding_revision, grant.scope_snapshot_id};
    // Decided once, since it steers three things: whether the event is claimed here, who answers,
    // and whether the ledger row is closed here.
    const bool todo_write = is_todo_write_request(m.text);
    if (!todo_write) {
        // Checked before the claim, so an event refused for its scope is not marked as claimed.
        auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                              authority.scope_snapshot_id, "navigation.read");
        if (!scope) return std::unexpected(scope.error());
        auto conn = database.acquire();
        if (!conn) return std::unexpected(RemoteBridgeError{BK::Database, conn.error().text()});
        // With ON CONFLICT DO NOTHING a second insert of the same transport and event id changes
        // no row, and the count of 0 tells a repeat from a first claim. Two deliveries at the same
        // moment cannot both get 1.
        auto claimed = (*conn)->execute(
            "INSERT INTO remote_event_ledger (id, transport, event_id, binding_id, binding_revision, state, claimed_at) "
            "VALUES (?1, ?2, ?3, ?4, ?5, 'claimed', ?6) ON CONFLICT(transport, event_id) DO NOTHING",
            core::new_uuid_v4(), binding.transport, m.event_id, binding.id, binding.binding_revision,
            core::now_rfc3339());
        if (!claimed) return std::unexpected(RemoteBridgeError{BK::Database, claimed.error().text()});
        auto read_back = (*conn)->query("SELECT state FROM remote_event_ledger WHERE transport = ?1 AND event_id = ?2",
                                        binding.transport, m.event_id);
        if (!read_back) return std::unexpected(RemoteBridgeError{BK::Database, read_back.error().text()});
        auto step = read_back->step();
        if (!step) return std::unexpected(RemoteBridgeError{BK::Database, step.error().text()});
        // The row must exist now, whether inserted here or earlier, so its absence is reported as
        // a database error.
        if (!*step) return std::unexpected(RemoteBridgeError{BK::Database, "remote_event_ledger row missing after claim"});
        // A repeated event (a redelivery after a reconnect) is never answered twice.
        if (*claimed == 0) return std::unexpected(RemoteBridgeError{BK::RevisionConflict, {}});
    }
    // A steady clock, so setting the system time during the work does not distort the seconds on
    // the card.
    const auto started = env_.clock->steady_now();
    auto elapsed = [&]() -> std::int64_t {
        const auto now = env_.clock->steady_now();
        return now < started ? 0 : std::chrono::duration_cast<std::chrono::seconds>(now - started).count();
    };

    // The answer.
    const auto n = normalize_command_text(m.text);
    // Called on the spot; the lambda lets each branch return an answer or an error into one value,
    // which the delivery below turns into a card or a message.
    auto reply = [&]() -> BindingResult<BotReply> {
        // First, so that a to-do write never reaches the read commands, whose event would have
        // been claimed above.
        if (todo_write) return answer_todo_command(database, authority, m.event_id, n, env_.case_todos_changed);
        // Tested on the raw message for the sake of a lone "?", and sent as a text message
        // whatever its length.
        if (is_help_request(m.text)) return BotReply{true, std::string(bot_help_text())};
        if (is_list_cases_request(n)) {
            auto cases = list_remote_cases(database, authority);
            if (!cases) return std::unexpected(cases.error());
            if (cases->empty()) return BotReply{false, "当前授权范围内没有活动案件。"};
            return bot_reply_from_text(case_lines(*cases));
        }
        if (n.starts_with("搜索案件 ")) {
            auto cases = search_remote_cases(database, authority, n.substr(std::string_view("搜索案件 ").size()));
            if (!cases) return std::unexpected(cases.error());
            if (cases->empty()) return BotReply{false, "授权范围内没有找到名称含这个关键字的案件。"};
            return bot_reply_from_text(found_case_lines(*cases));
        }
        if (n.starts_with("案件摘要 ")) {
            auto summary = read_remote_case_summary(
                database, authority, core::trim_unicode_whitespace(n.substr(std::string_view("案件摘要 ").size())));
            if (!summary) return std::unexpected(summary.error());
            std::string text = summary->title + "\n分类：" + summary->primary_classification + "\n修订：" +
                               std::to_string(summary->current_revision);
            // A case without a report, or with a blank one, is answered with its heading lines
            // alone.
            if (summary->report && !core::is_blank(summary->report->body)) text += "\n\n" + summary->report->body;
            return bot_reply_from_text(std::move(text));
        }
        if (is_workspace_first_page_request(n) || is_workspace_all_request(n)) {
            auto workspaces = list_remote_workspaces(database, authority);
            if (!workspaces) return std::unexpected(workspaces.error());
            const bool all = is_workspace_all_request(n);
            // The flag all also picks the delivery here: the full list goes as a text message, the
            // short one on the card.
            if (workspaces->empty()) return BotReply{all, "当前授权范围内没有可见工作区。"};
            std::string text;
            // With nine workspaces the short form shows six and the line below says that 3 more
            // exist.
            const std::size_t shown = all ? workspaces->size() : std::min<std::size_t>(6, workspaces->size());
            for (std::size_t i = 0; i < shown; ++i) {
                if (i) text += "\n\n";
                text += (*workspaces)[i].title + "\n工作区引用：" + (*workspaces)[i].reference;
            }
            if (!all && workspaces->size() > 6)
                text += "\n\n…还有 " + std::to_string(workspaces->size() - 6) + " 个，发「工作区 全部」查看完整列表。";
            return BotReply{all, std::move(text)};
        }
        if (is_list_todos_request(n)) {
            auto todos = list_remote_todos(database, authority);
            if (!todos) return std::unexpected(todos.error());
            if (todos->empty()) return BotReply{false, "当前授权范围内没有案件待办。"};
            std::string text;
            for (std::size_t i = 0; i < todos->size(); ++i) {
                const auto& t = (*todos)[i];
                if (i) text += "\n\n";
                // The date is shown as stored, and the reference after it is what the complete,
                // postpone and delete commands expect.
                text += t.title + " [" + t.status + "]\n截止：" + t.due_at_raw.value_or("无期限") + "\n待办引用：" +
                        t.todo_ref;
            }
            return bot_reply_from_text(std::move(text));
        }
        const MarkdownReader& read = env_.read_recognised_text;
        if (n.starts_with("列出材料 ")) {
            auto materials = list_remote_case_materials(
                database, authority, core::trim_unicode_whitespace(n.substr(std::string_view("列出材料 ").size())));
            if (!materials) return std::unexpected(materials.error());
            if (materials->empty()) return BotReply{false, "这个案件还没有可供手机读取的材料文本。"};
            return bot_reply_from_text(material_lines(*materials));
        }
        if (n.starts_with("检索材料 ")) {
            auto found = search_case_materials(database, authority, read, n.substr(std::string_view("检索材料 ").size()));
            if (!found) return std::unexpected(found.error());
            return bot_reply_from_text(std::move(*found));
        }
        if (n.starts_with("读取片段 ")) {
            auto passage = read_cited_passage(database, authority, read,
                                              core::trim_unicode_whitespace(n.substr(std::string_view("读取片段 ").size())));
            if (!passage) return std::unexpected(passage.error());
            // Stays on the card whatever its length; the limit of 21 lines was applied when
            // reading.
            return BotReply{false, std::move(*passage)};
        }
        // Reached by text that no branch knows; the card's advice then points to 帮助.
        return std::unexpected(RemoteBridgeError{BK::NotImplementedInThisPhase, {}});
    }();

    // Delivery through the outbox, under the grant's scope. The answer's
    // last delivery and the close of the event's ledger row are committed in
    // one transaction: the event counts as answered exactly when its answer
    // is queued.
    std::optional<std::string> failure;
    // Stored when the event is closed, so a request answered with a failure card is closed as
    // failed and not left open.
    if (!reply) failure = std::string(reply.error().code());
    std::optional<FeishuDeliveryRow> last;
    // Queues one delivery and, if asked, closes the event in the same transaction. The last row is
    // remembered after the commit, so it is never one that was not stored.
    auto enqueue = [&](std::string_view kind, const std::string& key, const std::string& payload,
                       bool closes_event) -> BindingResult<FeishuDeliveryRow> {
        // Loaded again for each delivery and for its own capability, so the scope must still hold
        // when the answer is queued, not just when it was read.
        auto scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                              authority.scope_snapshot_id, "delivery.write");
        if (!scope) return std::unexpected(scope.error());
        // A to-do write's ledger row is the to-do services' own.
        const bool closing = closes_event && !todo_write;
        // Loaded before the transaction opens, because the loader works on the database and not on
        // the transaction's connection. An error is kept and not returned yet, so that it does not
        // stop the answer.
        std::optional<BindingResult<std::pair<RemoteChannelBinding, RemoteScopeSnapshot>>> ledger_scope;
        if (closing)
            ledger_scope = load_active_remote_scope(database, authority.binding_id, authority.binding_revision,
                                                    authority.scope_snapshot_id, "navigation.read");
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) return std::unexpected(RemoteBridgeError{BK::Database, txn.error().text()});
        auto row = enqueue_feishu_delivery(txn->conn(), scope->first, kind, key, payload);
        // Returns before the commit, so neither the delivery nor the close is stored.
        if (!row) return std::unexpected(row.error());
        // Starts as success and stays so for a delivery that closes nothing.
        BindingResult<void> closed;
        if (closing && !*ledger_scope) closed = std::unexpected(ledger_scope->error());
        if (closing && *ledger_scope)
            closed = complete_remote_event_in_transaction(txn->conn(), (*ledger_scope)->first, m.event_id, failure,
                                                          !failure);
        // A close that failed leaves the queued answer in place.
        if (auto committed = txn->commit(); !committed)
            return std::unexpected(RemoteBridgeError{BK::Database, committed.error().text()});
        last = *row;
        // Reported after the commit: the caller gets an error although the delivery is already
        // queued.
        if (!closed) return std::unexpected(closed.error());
        return row;
    };
    // Built from the event id, with a suffix per delivery, so the keys of one event differ from
    // each other and from those of other events.
    const std::string key = "feishu:" + m.event_id;

    if (reply && reply->as_text_message) {
        // The replace handler puts U+FFFD in place of bytes that are not valid UTF-8, where dump
        // would otherwise throw; names and excerpts come from outside this code.
        const std::string payload =
            core::Json{{"operation", "send_text"}, {"chat_type", "p2p"}, {"receive_id", m.receive_id}, {"text", reply->text}}
                .dump(-1, ' ', false, core::Json::error_handler_t::replace);
        // The single delivery of this path, so it also closes the event.
        if (auto row = enqueue("command_prompt", key + ":text", payload, true); !row)
            return std::unexpected(row.error());
        if (auto drained = drain_outbox(); !drained) return std::unexpected(drained.error());
        return last;
    }
    // The answer is already known at this point. The running card still goes first because the
    // final one carries its row id, and it does not close the event, since it holds no answer.
    auto initial = enqueue("task_card_initial", key + ":task-card:initial",
                           task_card_payload(m.receive_id, std::nullopt,
                                             TaskCardModel{"running", "正在读取本机卷宗台", 0, "请求已接收", {}, {}}),
                           false);
    if (!initial) return std::unexpected(initial.error());
    // Sent on before the final card is queued, so the card to be updated gets its turn in the
    // outbox first.
    if (auto drained = drain_outbox(); !drained) return std::unexpected(drained.error());
    TaskCardModel terminal;
    // Both outcomes use the same card; a failure adds the code and the advice, which a success
    // leaves empty.
    if (reply) {
        terminal = {"completed", "读取完成", elapsed(), reply->text, {}, {}};
    } else {
        const std::string code(reply.error().code());
        terminal = {"failed", "请求未完成", elapsed(), failure_content(reply.error()), code,
                    remediation_for(reply.error())};
    }
    // Passing the id of the first row makes this an update of that card, and true closes the event
    // together with it.
    if (auto row = enqueue("task_card_terminal", key + ":task-card:terminal",
                           task_card_payload(m.receive_id, initial->id, terminal), true);
        !row)
        return std::unexpected(row.error());
    if (auto drained = drain_outbox(); !drained) return std::unexpected(drained.error());
    return last;
}

}  // namespace qm::feishu_bot
