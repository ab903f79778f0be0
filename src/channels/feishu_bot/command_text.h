// The words the lawyer types to the bot on the phone: whether a message is
// one of the bot's fixed commands or free text, and how a to-do sentence in
// plain Chinese ("给张三案新增待办，9月29日开庭") becomes a case name, a title
// and a due date. Pure text functions: exact, case-sensitive byte compares
// on UTF-8; nothing here touches storage or fails.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace qm::feishu_bot {

struct ParsedTodoPhrase {
    std::string case_query;
    std::string title;
    std::optional<std::string> due_date;  // "%Y-%m-%d"
    friend bool operator==(const ParsedTodoPhrase&, const ParsedTodoPhrase&) = default;
};

// Trimmed, then trailing punctuation ("。！？，；：、~" and their ASCII forms)
// removed; nothing trimmed after that.
std::string_view normalize_command_text(std::string_view text);

bool is_help_request(std::string_view text);
bool is_list_cases_request(std::string_view text);
bool is_list_todos_request(std::string_view text);
bool is_workspace_first_page_request(std::string_view normalized);
bool is_workspace_all_request(std::string_view normalized);
bool is_todo_write_request(std::string_view text, std::chrono::year_month_day today);
bool is_todo_write_request(std::string_view text);
bool is_bot_command(std::string_view text, std::chrono::year_month_day today);
bool is_bot_command(std::string_view text);

std::optional<ParsedTodoPhrase> parse_todo_phrase(std::string_view text, std::chrono::year_month_day today);
// "9月29日" (optionally with "2025年" before it) as a date; without a year
// the next such day from today on.
std::optional<std::string> parse_month_day_date(std::string_view text, std::chrono::year_month_day today);

// "%Y-%m-%d" as a lenient date reader takes it: white space before each
// number, a year of up to four digits or a sign and digits, month and day of
// one or two digits, a date that exists, nothing after the day.
std::optional<std::chrono::year_month_day> read_lenient_ymd(std::string_view text);

// Today's local calendar date.
std::chrono::year_month_day local_today();

}  // namespace qm::feishu_bot
