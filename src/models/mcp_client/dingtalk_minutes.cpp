// The DingTalk AI minutes service's MCP tools: the session on the stored
// sign-in with one renewal after a 401, the paged listing of the lawyer's
// recordings, everything about one recording, and its Markdown.
#include <charconv>
#include <limits>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "foundation/core/json_number.h"
#include "foundation/core/json_member.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "models/mcp_client/mcp_client.h"

namespace qm::mcp_client {

namespace {

// These caps bound the paging loops, since the service decides when a listing ends. A listing
// reads at most 25 pages of 20, so 500 items. Looking up one recording reads at most 10 such
// pages, so 200 items, and a transcript stops after 200 pages.
constexpr std::size_t kListPageSize = 20;
constexpr int kListPages = 25;
constexpr int kLookupPages = 10;
constexpr int kTranscriptPages = 200;

std::unexpected<MinutesError> unavailable(std::string text) {
    return std::unexpected(MinutesError::unavailable(std::move(text)));
}

// Errors from the session code arrive as plain text, so the status is recognised by its prefix.
// The renewal logic depends on that text starting with exactly "HTTP 401".
bool is_401(std::string_view error) { return error.starts_with("HTTP 401"); }

// Strict on type: a missing member, a number or the string "true" reads as false. For hasMore this
// means paging stops unless the service sends a real true.
bool flag(const Json& value, std::string_view name) {
    if (!value.is_object()) return false;
    auto it = value.find(name);
    return it != value.end() && it->is_boolean() && it->get<bool>();
}

// std::from_chars accepts a leading minus but not a plus, so one plus is removed first and a
// second one is refused. The whole text must be consumed: "1.5" stops at the point and gives no
// value, and so does a number beyond 64 bits.
std::optional<std::int64_t> parse_i64(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || text.starts_with('+')) return std::nullopt;
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return out;
}

// Only a JSON integer here; a string does not count.
std::optional<std::int64_t> json_integer(const Json& value, std::string_view name) {
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end()) return std::nullopt;
    return core::json_int64(*it);
}

// The result is a reference into value, or to one shared empty array when the member is absent or
// not an array. Callers therefore keep the parsed reply in a named variable while they loop over
// it.
const Json& array_member(const Json& value, std::string_view name) {
    static const Json empty = Json::array();
    if (!value.is_object()) return empty;
    auto it = value.find(name);
    return it != value.end() && it->is_array() ? *it : empty;
}

// An item without a usable uuid is dropped, because the uuid is what later calls ask by. The other
// members are optional, and a missing or blank title gets a placeholder so that the title is not
// empty.
std::optional<MinuteSummary> read_summary(const Json& item) {
    auto uuid = json_trimmed_str(item, "uuid");
    if (!uuid || !valid_minute_uuid(*uuid)) return std::nullopt;
    MinuteSummary s;
    s.uuid = std::move(*uuid);
    s.title = json_trimmed_str(item, "title").value_or("（无标题）");
    s.gmt_create = json_i64_member(item, "gmtCreate");
    s.duration_millis = json_i64_member(item, "durationMillis");
    s.full_text_summary = json_trimmed_str(item, "fullTextSummary");
    return s;
}

std::optional<MinuteTodo> read_todo(const Json& item) {
    if (!item.is_object()) return std::nullopt;
    auto it = item.find("content");
    if (it == item.end() || !it->is_string()) return std::nullopt;
    const std::string& raw = it->get_ref<const std::string&>();
    std::string content;
    // Parsing with exceptions off returns a discarded value for plain text. That value is not an
    // object, so the raw branch takes over.
    const Json inner = Json::parse(raw, nullptr, false);
    if (inner.is_object() && inner.contains("value") && inner["value"].is_string()) {
        content = std::string(core::trim_unicode_whitespace(inner["value"].get<std::string>()));
    } else {
        content = std::string(core::trim_unicode_whitespace(raw));
    }
    if (content.empty()) return std::nullopt;
    return MinuteTodo{std::move(content), json_trimmed_str(item, "assignee"), json_trimmed_str(item, "dueDate")};
}

// A paragraph without content is dropped, even when it names a speaker. Speaker and start time may
// be absent, and the Markdown then leaves out that part of the line.
std::optional<TranscriptParagraph> read_paragraph(const Json& item) {
    auto content = json_trimmed_str(item, "content");
    if (!content) return std::nullopt;
    return TranscriptParagraph{std::move(*content), json_trimmed_str(item, "speakerName"),
                               json_i64_member(item, "startTime")};
}

}  // namespace

// ---------------------------------------------------------------- reading rules

std::optional<std::string> json_trimmed_str(const Json& value, std::string_view name) {
    return core::json_trimmed_text_member(value, name);
}

// Tries a JSON integer first and then a decimal string, so 12 and " -7 " both give a number. A
// fraction, a boolean or a value outside the signed 64-bit range gives none.
std::optional<std::int64_t> json_i64_member(const Json& value, std::string_view name) {
    if (auto n = json_integer(value, name)) return n;
    if (!value.is_object()) return std::nullopt;
    auto it = value.find(name);
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return parse_i64(core::trim_unicode_whitespace(it->get_ref<const std::string&>()));
}

// Surrounding whitespace is tolerated but not removed for the caller, so " abc " passes and a
// caller must trim before using the id. The limit of 128 counts bytes, and the bytes of non-ASCII
// characters fail the alphabet check.
bool valid_minute_uuid(std::string_view text) {
    text = core::trim_unicode_whitespace(text);
    if (text.empty() || text.size() > 128) return false;
    for (char c : text) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// ---------------------------------------------------------------- the session

std::expected<std::unique_ptr<McpHttpClient>, std::string> open_minutes_session(const MinutesConnection& connection,
                                                                               std::string_view access_token) {
    // Trailing slashes are removed so that adding "/mcp" leaves exactly one slash, whether or not
    // the configured base ends with one.
    std::string base(core::trim_unicode_whitespace(connection.auth.service_base));
    while (base.ends_with('/')) base.pop_back();
    McpHeaders headers{{"Authorization", "Bearer " + std::string(access_token)}};
    return open_mcp_http_session(base + "/mcp", std::move(headers), connection.timeouts, connection.cancel);
}

namespace {

// Gets a token, opens a session with it and stores that session only on success, so a failed
// attempt leaves connection.session as it was. With force set, the credentials code is asked for a
// renewed token instead of the stored one.
std::expected<void, MinutesError> open_with_token(MinutesConnection& connection, bool force) {
    if (!connection.broker) return unavailable("本机凭据库没有打开");
    auto token = credentials::minutes_access_token(*connection.broker, force, connection.auth);
    if (!token) return std::unexpected(std::move(token.error()));
    auto opened = open_minutes_session(connection, *token);
    // Wiped before the result is checked, so the failure path clears this copy of the token too.
    credentials::wipe_secret_string(*token);
    if (!opened) return std::unexpected(MinutesError::unavailable(std::move(opened.error())));
    connection.session = std::move(*opened);
    return {};
}

}  // namespace

// Opens with the stored token and makes one second attempt, with a forced renewal, only when the
// first failure was a 401. Other errors, such as a missing sign-in, return unchanged, and the
// second result is final, so there is no renewal loop.
std::expected<void, MinutesError> call_minutes_service(MinutesConnection& connection) {
    auto first = open_with_token(connection, false);
    if (first || first.error().kind != MinutesError::Kind::unavailable || !is_401(first.error().detail)) return first;
    return open_with_token(connection, true);
}

// The order of checks matters. A reply marked as an error is reported before its data is looked
// at, then structuredContent is preferred, and the first text item is parsed as JSON only when
// there is none.
std::expected<Json, std::string> read_minutes_tool_result(const Json& result) {
    if (!result.is_object()) return std::unexpected(std::string("钉钉听记回包缺少内容"));
    const Json::json_pointer text_at("/content/0/text");
    const bool has_text = result.contains(text_at) && result.at(text_at).is_string();
    if (flag(result, "isError")) {
        const std::string text = has_text ? result.at(text_at).get<std::string>() : std::string("工具返回错误");
        // The cut counts Unicode scalars, not bytes, so a long Chinese message is not split inside
        // a character.
        return std::unexpected(std::string(core::prefix_scalars(text, 300)));
    }
    // A null structuredContent counts as absent, which lets the text item still supply the data.
    if (auto it = result.find("structuredContent"); it != result.end() && !it->is_null()) return *it;
    if (!has_text) return std::unexpected(std::string("钉钉听记回包缺少内容"));
    Json data = Json::parse(result.at(text_at).get<std::string>(), nullptr, false);
    if (data.is_discarded()) return std::unexpected(std::string("钉钉听记回包不是 JSON"));
    return data;
}

// Opens the session on first use and keeps it in the connection for later calls. A 401 from the
// tool renews the token, reopens the session and repeats the call once. A second 401 is returned
// as unavailable.
std::expected<Json, MinutesError> call_minutes_tool(MinutesConnection& connection, std::string_view tool,
                                                    const Json& arguments) {
    if (!connection.session) {
        if (auto opened = call_minutes_service(connection); !opened) return std::unexpected(std::move(opened.error()));
    }
    auto result = call_mcp_tool(*connection.session, tool, arguments, connection.cancel);
    if (!result && is_401(result.error())) {
        if (auto reopened = open_with_token(connection, true); !reopened) {
            return std::unexpected(std::move(reopened.error()));
        }
        // open_with_token has replaced connection.session, so the pointer is read again here
        // rather than held across the renewal.
        result = call_mcp_tool(*connection.session, tool, arguments, connection.cancel);
    }
    if (!result) return unavailable(std::move(result.error()));
    auto data = read_minutes_tool_result(*result);
    if (!data) return unavailable(std::move(data.error()));
    return std::move(*data);
}

// ---------------------------------------------------------------- listing and fetching

std::expected<std::vector<MinuteSummary>, MinutesError> list_my_minutes(
    MinutesConnection& connection, std::size_t limit, std::optional<std::int64_t> created_after_millis,
    const std::optional<std::string>& query) {
    // The query is not sent to the service. It is matched here against title and summary, so limit
    // counts matches and a rare query may read many pages. A failed page fails the whole listing.
    std::vector<MinuteSummary> out;
    std::optional<std::string> offset;
    for (int page = 0; page < kListPages; ++page) {
        Json args = Json::object();
        args["pageSize"] = kListPageSize;
        if (created_after_millis) args["createdAfter"] = *created_after_millis;
        if (offset) args["offset"] = *offset;
        const Json data = QM_TRY(call_minutes_tool(connection, "list_my_minutes", args));
        const Json& items = array_member(data, "items");
        for (const Json& item : items) {
            auto s = read_summary(item);
            if (!s) continue;
            // A byte-exact substring test: the item is skipped only when neither the title nor the
            // summary, if there is one, contains the query.
            if (query && s->title.find(*query) == std::string::npos &&
                (!s->full_text_summary || s->full_text_summary->find(*query) == std::string::npos)) {
                continue;
            }
            out.push_back(std::move(*s));
        }
        // Pages are read whole, so the list can overshoot. With limit 5 and a first page of 20
        // readable items, 20 are gathered and then cut to 5.
        if (out.size() >= limit) {
            out.resize(limit);
            break;
        }
        offset = json_trimmed_str(data, "offset");
        // An empty page, no hasMore or no offset ends the paging. Going on without an offset would
        // request the first page again and add its items twice.
        if (items.empty() || !flag(data, "hasMore") || !offset) break;
    }
    return out;
}

std::expected<MinuteDetails, MinutesError> fetch_minutes_details(MinutesConnection& connection, std::string_view uuid_in) {
    if (!valid_minute_uuid(uuid_in)) return unavailable("听记 id 格式不对");
    // The check above accepts surrounding whitespace, so the id is trimmed here before it is sent
    // and compared with the listed ids.
    const std::string uuid(core::trim_unicode_whitespace(uuid_in));
    const Json task{{"taskUuid", uuid}};

    const Json basic = QM_TRY(call_minutes_tool(connection, "get_minutes_basic_info", task));

    // The recording time is taken only from the listing, so the pages are searched for this uuid.
    // Not finding it within kLookupPages is no error: the fetch goes on without that time.
    std::optional<MinuteSummary> listed;
    std::optional<std::string> offset;
    for (int page = 0; page < kLookupPages && !listed; ++page) {
        Json args{{"pageSize", kListPageSize}};
        if (offset) args["offset"] = *offset;
        const Json data = QM_TRY(call_minutes_tool(connection, "list_my_minutes", args));
        const Json& items = array_member(data, "items");
        for (const Json& item : items) {
            auto s = read_summary(item);
            if (s && s->uuid == uuid) {
                listed = std::move(s);
                break;
            }
        }
        offset = json_trimmed_str(data, "offset");
        if (items.empty() || !flag(data, "hasMore") || !offset) break;
    }

    MinuteDetails d;
    d.uuid = uuid;
    const Json summary = QM_TRY(call_minutes_tool(connection, "get_minutes_ai_summary", task));
    // Without hasSummary the field stays empty, and the Markdown prints its own note instead.
    if (flag(summary, "hasSummary")) d.summary = json_trimmed_str(summary, "fullSummary");
    const Json keywords = QM_TRY(call_minutes_tool(connection, "get_minutes_keywords", task));
    // Non-strings and blank words are skipped. Order and duplicates are kept as the service sent
    // them.
    for (const Json& k : array_member(keywords, "keywords")) {
        if (!k.is_string()) continue;
        std::string word(core::trim_unicode_whitespace(k.get_ref<const std::string&>()));
        if (!word.empty()) d.keywords.push_back(std::move(word));
    }
    const Json todos = QM_TRY(call_minutes_tool(connection, "list_minutes_todos", task));
    for (const Json& t : array_member(todos, "todos")) {
        if (auto todo = read_todo(t)) d.todos.push_back(std::move(*todo));
    }

    std::optional<std::string> next_token;
    for (int page = 0; page < kTranscriptPages; ++page) {
        Json args{{"taskUuid", uuid}, {"maxResults", 500}, {"direction", 0}};
        if (next_token) args["nextToken"] = *next_token;
        const Json data = QM_TRY(call_minutes_tool(connection, "get_minutes_transcription", args));
        for (const Json& p : array_member(data, "paragraphs")) {
            if (auto para = read_paragraph(p)) d.paragraphs.push_back(std::move(*para));
        }
        // This is the only place that marks the transcript complete. Running out of pages, or a
        // hasMore without a nextToken, leaves the mark false, and the Markdown then warns the
        // reader.
        if (!flag(data, "hasMore")) {
            d.transcript_complete = true;
            break;
        }
        next_token = json_trimmed_str(data, "nextToken");
        if (!next_token) break;
    }

    // The title comes from the basic info, then from the listing, then from the placeholder.
    d.title = json_trimmed_str(basic, "title").value_or(listed ? listed->title : std::string("（无标题）"));
    // Only a JSON integer is taken here. A basic info duration of "9000" is passed over and the
    // listed duration, for example 5000, is used.
    d.duration_millis = json_integer(basic, "durationMillis");
    if (!d.duration_millis && listed) d.duration_millis = listed->duration_millis;
    if (listed) d.gmt_create = listed->gmt_create;
    return d;
}

// ---------------------------------------------------------------- Markdown

std::string format_minutes_duration(std::int64_t millis) {
    // Negative input becomes zero and parts of a second are dropped. 3723000 ms is 3723 s: 3723 /
    // 3600 is 1, 62 % 60 is 2 and 3723 % 60 is 3, giving 01:02:03. Hours are not wrapped at 24.
    const std::int64_t total = millis < 0 ? 0 : millis / 1000;
    return fmt::format("{:02}:{:02}:{:02}", total / 3600, (total / 60) % 60, total % 60);
}

std::optional<std::string> format_minutes_time(std::int64_t epoch_millis) {
    // Years 1 to 9999 only; the local text has a four-digit year.
    constexpr std::int64_t kMin = -62135596800000LL;
    constexpr std::int64_t kMax = 253402300799000LL;
    // Values out of range give no text, so the Markdown omits the recording time line rather than
    // print an odd date.
    if (epoch_millis < kMin || epoch_millis > kMax) return std::nullopt;
    const std::string text = core::format_local_seconds(core::from_unix_millis(epoch_millis));
    if (text.size() < 16) return std::nullopt;
    // Sixteen characters is the length of a text such as 2025-01-03 09:00. The check above keeps a
    // shorter text from passing as a full time.
    return text.substr(0, 16);
}

std::string render_minutes_todos(const std::vector<MinuteTodo>& todos) {
    if (todos.empty()) return "（钉钉没有从这段录音里提取到待办）";
    std::string out;
    for (std::size_t i = 0; i < todos.size(); ++i) {
        const MinuteTodo& t = todos[i];
        if (i) out += "\n";
        out += fmt::format("{}. {}", i + 1, t.content);
        std::vector<std::string> notes;
        if (t.assignee) notes.push_back(*t.assignee);
        if (t.due_date) notes.push_back("截止 " + *t.due_date);
        if (!notes.empty()) out += "（" + fmt::format("{}", fmt::join(notes, "；")) + "）";
    }
    return out;
}

std::string render_minute_markdown(const MinuteDetails& d, std::string_view imported_at) {
    std::vector<std::string> lines{"# 录音转写稿", "", "- 来源：钉钉 AI 听记", "- 标题：" + d.title};
    if (d.gmt_create) {
        if (auto t = format_minutes_time(*d.gmt_create)) lines.push_back("- 录音时间：" + *t);
    }
    if (d.duration_millis) lines.push_back("- 时长：" + format_minutes_duration(*d.duration_millis));
    // The vector keeps the speakers in order of first appearance, and the set only tells whether a
    // name was already taken.
    std::vector<std::string> speakers;
    std::set<std::string> seen;
    for (const auto& p : d.paragraphs) {
        if (p.speaker_name && seen.insert(*p.speaker_name).second) speakers.push_back(*p.speaker_name);
    }
    if (!speakers.empty()) {
        lines.push_back("- 说话人：" + fmt::format("{}", fmt::join(speakers, "、")) + "（钉钉自动区分，未核对身份）");
    }
    lines.push_back("- 导入时间：" + std::string(imported_at));
    lines.push_back("");
    lines.push_back("> 转写与纪要由钉钉生成，未经人工校对；引用原话前请对照录音核实。");
    if (!d.transcript_complete) {
        // The bare ">" keeps the warning in the same quote block as the note above it, as a
        // paragraph of its own.
        lines.push_back(">");
        lines.push_back("> ⚠️ 逐字稿分页没有取完，下面只是前半部分。");
    }
    lines.insert(lines.end(), {"", "## AI 纪要（钉钉生成）", "", d.summary.value_or("（钉钉尚未生成纪要）")});
    if (!d.keywords.empty()) {
        lines.push_back("");
        lines.push_back("关键词：" + fmt::format("{}", fmt::join(d.keywords, "、")));
    }
    lines.insert(lines.end(), {"", "## 待办（钉钉从录音中提取）", "", render_minutes_todos(d.todos), "", "## 正文", ""});
    std::string body;
    for (const auto& p : d.paragraphs) {
        // Paragraphs are parted by a blank line, because Markdown would run single line breaks
        // together.
        if (!body.empty()) body += "\n\n";
        if (p.start_time) body += "[" + format_minutes_duration(*p.start_time) + "] ";
        if (p.speaker_name) body += *p.speaker_name + "：";
        body += p.content;
    }
    lines.push_back(body.empty() ? std::string("（逐字稿为空）") : body);
    // The join puts newlines only between lines, so this empty last entry gives the document its
    // final newline.
    lines.push_back("");
    return fmt::format("{}", fmt::join(lines, "\n"));
}

}  // namespace qm::mcp_client
