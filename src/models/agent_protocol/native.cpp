/*
 * Turns the native start request and the records of a session file into JSON lines and back.
 * Reading runs from read_assistant_entries through read_session_file to read_session_record, which
 * first walks the line directly and parses it in full only when that walk gives up. Both routes
 * must yield the same record, so a change to a direct_ function needs its twin in message_of or
 * read_session_record_value. Writing builds a value with message_json and, for a long text, puts
 * the text into the encoded line afterwards. No state outlives a call, but the readers that take a
 * Json move its strings out and leave it unfit for reuse.
 */
#include "models/agent_protocol/native.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "models/agent_protocol/records.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/json_walker.h"
#include "foundation/core/trim.h"


namespace qm::agent_protocol {

// No line feed is added, so the caller has to end the line. The reserve is only a first guess at
// the size; the string grows as needed.
std::string write_native_start(const NativeStartRequest& request) {
    std::string out;
    out.reserve(128);
    out += core::encode_json_text(request);
    return out;
}

// The record is filled in place, so a failure can leave it half filled. That is why only the error
// is returned then and the record is dropped.
std::expected<NativeStartRequest, core::JsonError> decode_native_start(const Json& value) {
    NativeStartRequest r;
    core::JsonDecoder d;
    if (auto e = core::decode_json_into(d, value, r); !e) return std::unexpected(e.error());
    return r;
}

// ---------------------------------------------------------------- session file

namespace {

// From this length on, a message's text is written into the record's line
// directly.
constexpr std::size_t kSplicedTextBytes = 64 * 1024;

// `text` stands for the message's text.
Json message_json(const SessionMessage& m, const std::string& text) {
    // The text comes in apart from m.text so that write_session_record can pass a short mark in
    // its place without copying the message.
    Json j = Json::object();
    j["role"] = m.role;
    if (m.role == "user") {
        // Without images the content is a plain string. With them it becomes a list whose first
        // block is the text, even an empty one, followed by the images in their order.
        if (m.images.empty()) {
            j["content"] = text;
        } else {
            Json blocks = Json::array({Json{{"type", "text"}, {"text", text}}});
            for (const auto& image : m.images)
                blocks.push_back({{"type", "image"}, {"data", image.data_base64}, {"mimeType", image.mime_type}});
            j["content"] = std::move(blocks);
        }
    } else if (m.role == "assistant") {
        Json blocks = Json::array();
        // An empty text gets no block, so an answer made only of tool calls is a list of toolCall
        // blocks and nothing else.
        if (!text.empty()) blocks.push_back({{"type", "text"}, {"text", text}});
        for (const auto& c : m.tool_calls)
            blocks.push_back({{"type", "toolCall"}, {"id", c.id}, {"name", c.name}, {"arguments", c.arguments}});
        j["content"] = std::move(blocks);
        if (m.stop_reason) j["stopReason"] = *m.stop_reason;
    } else {
        // Reached by any role other than user and assistant, so an unknown role is written in the
        // shape of a tool result under its own name.
        j["toolCallId"] = m.tool_call_id;
        j["toolName"] = m.tool_name;
        j["isError"] = m.is_error;
        j["content"] = Json::array({Json{{"type", "text"}, {"text", text}}});
    }
    return j;
}

// Gives a pointer into the value so that the caller can move the string out. A missing key and a
// value of another kind both give null, which makes the full reader ignore a mistyped member
// instead of refusing the record.
std::string* text_at(Json& j, const char* key) {
    auto it = j.find(key);
    if (it == j.end() || !it->is_string()) return nullptr;
    return &it->get_ref<std::string&>();
}

// The strings of the parsed line are moved out, not copied: the value is
// dropped right after.
std::optional<SessionMessage> message_of(Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto* role = text_at(j, "role");
    if (!role) return std::nullopt;
    SessionMessage m;
    m.role = std::move(*role);
    if (auto* s = text_at(j, "stopReason")) m.stop_reason = std::move(*s);
    if (auto* s = text_at(j, "toolCallId")) m.tool_call_id = std::move(*s);
    if (auto* s = text_at(j, "toolName")) m.tool_name = std::move(*s);
    // Anything but a boolean leaves both flags false, so is_error_given separates a stated false
    // from a missing or mistyped member.
    if (auto it = j.find("isError"); it != j.end() && it->is_boolean()) {
        m.is_error = it->get<bool>();
        m.is_error_given = true;
    }
    auto content = j.find("content");
    // A message without content is still a message: its role and the other members stand, with
    // empty text and lists. The same holds below for content that is neither a string nor a list.
    if (content == j.end()) return m;
    if (content->is_string()) {
        m.text = std::move(content->get_ref<std::string&>());
        return m;
    }
    if (!content->is_array()) return m;
    // The first piece is moved and later ones are appended, so the blocks "ab" and "cd" give
    // "abcd" with nothing between them.
    const auto add_text = [&m](std::string& t) {
        if (m.text.empty()) m.text = std::move(t);
        else m.text += t;
    };
    for (auto& block : *content) {
        if (block.is_string()) {
            add_text(block.get_ref<std::string&>());
            continue;
        }
        if (!block.is_object()) continue;
        const auto* type = text_at(block, "type");
        if (!type) continue;
        if (*type == "text") {
            if (auto* t = text_at(block, "text")) add_text(*t);
        } else if (*type == "image") {
            auto* data = text_at(block, "data");
            auto* mime = text_at(block, "mimeType");
            // An image needs both its data and its type; with one of them missing the block is
            // dropped and the message kept.
            if (data && mime) m.images.push_back({std::move(*data), std::move(*mime)});
        } else if (*type == "toolCall") {
            // Unlike an image, a tool call is kept even when parts are missing: id and name stay
            // empty and arguments stay an empty object.
            SessionToolCall c;
            if (auto* s = text_at(block, "id")) c.id = std::move(*s);
            if (auto* s = text_at(block, "name")) c.name = std::move(*s);
            if (auto a = block.find("arguments"); a != block.end()) c.arguments = std::move(*a);
            m.tool_calls.push_back(std::move(c));
        }
    }
    return m;
}

// The common lines of a session file read straight into their record,
// without the intermediate value: the same fields as message_of and
// read_session_record_value take. None when the line needs the full reader
// (not well-formed, or a known key holding a value of another kind, a
// message without role, content that is neither text nor a list); the
// caller reads it that way then, so either way the record is the same.
// Repeated keys keep the last value, as the full reader does.
using Direct = std::optional<std::optional<SessionRecord>>;

// False means that the walk gave up, and it sends the whole line to the full reader. What m holds
// by then does not matter, because the caller drops it.
bool direct_content(core::JsonWalker& w, SessionMessage& m) {
    // A repeated content key gets here twice. Clearing all three members first makes the last one
    // win instead of adding to the earlier one.
    m.text.clear();
    m.images.clear();
    m.tool_calls.clear();
    const char next = w.peek();
    if (next == '"') return w.read_string(m.text);
    if (next != '[' || !w.enter_array()) return false;
    const auto add_text = [&m](std::string& t) {
        if (m.text.empty()) m.text = std::move(t);
        else m.text += t;
    };
    std::string key, piece;
    for (;;) {
        bool done = false;
        // Two signals: a false return is a malformed list, while done set to true is its regular
        // end.
        if (!w.next_element(done)) return false;
        if (done) return true;
        const char first = w.peek();
        if (first == '"') {
            if (!w.read_string(piece)) return false;
            add_text(piece);
            continue;
        }
        // Neither text nor an object: passed over, as message_of does.
        if (first != '{') {
            if (!w.skip_value()) return false;
            continue;
        }
        if (!w.enter_object()) return false;
        // The arguments' own nesting counts from here, as in the whole line.
        const std::size_t args_depth = w.depth();
        // Members are only collected here and judged after the object has ended, because type may
        // come after text or data.
        std::optional<std::string> type, text, data, mime, id, name;
        std::optional<Json> arguments;
        for (;;) {
            if (!w.next_member(key, done)) return false;
            if (done) break;
            std::optional<std::string>* field = key == "type"       ? &type
                                                : key == "text"     ? &text
                                                : key == "data"     ? &data
                                                : key == "mimeType" ? &mime
                                                : key == "id"       ? &id
                                                : key == "name"     ? &name
                                                                    : nullptr;
            if (field) {
                // A fresh string is put in place each time, so a repeated key drops its earlier
                // value.
                if (!w.read_string(field->emplace())) return false;
            } else if (key == "arguments") {
                // The value is skipped first to find where it ends, and then that slice alone is
                // parsed. It is the one part of a message that has to become a Json value.
                const char* from = w.position();
                if (!w.skip_value()) return false;
                core::JsonReadOptions options;
                // The slice is parsed as if it stood alone, so the levels already open are taken
                // off its limit. With a limit of 100 and a depth of 4, the arguments may nest 96
                // levels. Without this the walk could accept a line that the full reader refuses.
                options.max_depth -= args_depth;
                auto value = core::parse_json(w.text_since(from), options);
                if (!value) return false;
                arguments = std::move(*value);
            } else if (!w.skip_value()) {
                return false;
            }
        }
        // The object has been read to its end by now, so skipping it leaves the walker at the next
        // element.
        if (!type) continue;
        if (*type == "text") {
            if (text) add_text(*text);
        } else if (*type == "image") {
            if (data && mime) m.images.push_back({std::move(*data), std::move(*mime)});
        } else if (*type == "toolCall") {
            SessionToolCall c;
            if (id) c.id = std::move(*id);
            if (name) c.name = std::move(*name);
            if (arguments) c.arguments = std::move(*arguments);
            m.tool_calls.push_back(std::move(c));
        }
    }
}

// None covers both malformed text and a missing role. The caller treats them alike and lets the
// full reader decide.
std::optional<SessionMessage> direct_message(core::JsonWalker& w) {
    if (!w.enter_object()) return std::nullopt;
    SessionMessage m;
    // Kept apart from the string itself because an empty role is still a role, here as in
    // message_of.
    bool role = false;
    std::string key;
    for (;;) {
        bool done = false;
        if (!w.next_member(key, done)) return std::nullopt;
        if (done) break;
        bool ok = true;
        if (key == "role") {
            ok = w.read_string(m.role);
            role = true;
        } else if (key == "stopReason") {
            ok = w.read_string(m.stop_reason.emplace());
        } else if (key == "toolCallId") {
            ok = w.read_string(m.tool_call_id);
        } else if (key == "toolName") {
            ok = w.read_string(m.tool_name);
        } else if (key == "isError") {
            ok = w.read_bool(m.is_error);
            m.is_error_given = true;
        } else if (key == "content") {
            ok = direct_content(w, m);
        } else {
            ok = w.skip_value();
        }
        if (!ok) return std::nullopt;
    }
    if (!role) return std::nullopt;
    return m;
}

// The result has two levels. An empty outer optional means that this walk cannot judge the line
// and a full parse is needed; an empty inner one means that the line was understood and is not a
// record.
Direct direct_session_record(std::string_view line) {
    core::JsonWalker w(line);
    if (!w.enter_object()) return std::nullopt;
    SessionRecord r;
    bool typed = false;
    std::string key;
    for (;;) {
        bool done = false;
        if (!w.next_member(key, done)) return std::nullopt;
        if (done) break;
        bool ok = true;
        if (key == "type") {
            ok = w.read_string(r.type);
            typed = true;
        } else if (key == "id") {
            ok = w.read_string(r.id);
        } else if (key == "timestamp") {
            ok = w.read_string(r.timestamp);
        } else if (key == "cwd") {
            ok = w.read_string(r.cwd.emplace());
        } else if (key == "summary") {
            ok = w.read_string(r.summary.emplace());
        } else if (key == "message") {
            // Assigning the whole optional makes a repeated message key replace the earlier
            // message. A message that is not an object fails here, and the full reader then
            // settles the line.
            r.message = direct_message(w);
            ok = r.message.has_value();
        } else {
            ok = w.skip_value();
        }
        if (!ok) return std::nullopt;
    }
    // Anything left after the closing brace makes the line doubtful, so it goes to the full parse.
    if (!w.at_end()) return std::nullopt;
    // The inner empty optional has to be spelled out: a bare std::nullopt would empty the outer
    // one and cause a second parse of a line already judged.
    if (!typed) return std::optional<SessionRecord>();
    if (r.type == "message" && !r.message) return std::optional<SessionRecord>();
    return std::optional<SessionRecord>(std::move(r));
}

}  // namespace

std::string write_session_record(const SessionRecord& record) {
    // Builds the record's value. A null pointer means the message's own text, any other pointer
    // the text to put in its place.
    const auto value = [&record](const std::string* text) {
        Json j = Json::object();
        j["type"] = record.type;
        j["id"] = record.id;
        j["timestamp"] = record.timestamp;
        if (record.cwd) j["cwd"] = *record.cwd;
        if (record.message) j["message"] = message_json(*record.message, text ? *text : record.message->text);
        if (record.summary) j["summary"] = *record.summary;
        return j;
    };
    // A text of 65535 bytes is encoded the plain way, one of 65536 is spliced in below.
    if (!record.message || record.message->text.size() < kSplicedTextBytes) return core::to_json_text(value(nullptr));
    // A long text is not copied into the value: a mark stands in its place
    // and the text is written there, as the writer would have written it.
    const std::string mark = core::new_uuid_v4();
    const std::string encoded = core::to_json_text(value(&mark));
    // The search includes the quotes, and both are cut out with the mark, so append_json_string
    // has to write the quotes of the text itself. A UUID is hex digits and hyphens, which JSON
    // does not escape, so the mark appears as it is.
    const std::string quoted = "\"" + mark + "\"";
    const auto at = encoded.find(quoted);
    // Should the mark not turn up, the record is encoded the plain way, which costs a copy but
    // gives a whole line.
    if (at == std::string::npos) return core::to_json_text(value(nullptr));
    const std::string& text = record.message->text;
    std::string out;
    // The spare 16 bytes cover the quotes and a few escapes. A text with many line feeds or quotes
    // needs more, and the string then grows.
    out.reserve(encoded.size() + text.size() + 16);
    out.append(encoded, 0, at);
    core::append_json_string(out, text);
    out.append(encoded, at + quoted.size());
    return out;
}

std::optional<SessionRecord> read_session_record(std::string_view line) {
    // Takes off the carriage return that a CRLF file leaves before each line feed. A line of
    // blanks only becomes empty and gives none.
    line = core::trim_chars_end(line, {"\r", " ", "\t"});
    if (line.empty()) return std::nullopt;
    // The condition tests the outer optional only. The inner one may be empty and is returned as
    // it is, without a second parse.
    if (auto direct = direct_session_record(line)) return std::move(*direct);
    auto parsed = core::parse_json(line);
    if (!parsed) return std::nullopt;
    return read_session_record_value(*parsed);
}

std::optional<SessionRecord> read_session_record_value(Json& j) {
    if (!j.is_object()) return std::nullopt;
    auto* type = text_at(j, "type");
    if (!type) return std::nullopt;
    SessionRecord r;
    r.type = std::move(*type);
    if (auto* s = text_at(j, "id")) r.id = std::move(*s);
    if (auto* s = text_at(j, "timestamp")) r.timestamp = std::move(*s);
    if (auto* s = text_at(j, "cwd")) r.cwd = std::move(*s);
    if (auto* s = text_at(j, "summary")) r.summary = std::move(*s);
    // A message that cannot be read leaves this member empty. That refuses a record of type
    // message, while one of another type is kept without it.
    if (auto m = j.find("message"); m != j.end()) r.message = message_of(*m);
    if (r.type == "message" && !r.message) return std::nullopt;
    return r;
}

std::optional<SessionMessage> read_session_message(Json& value) { return message_of(value); }

std::expected<std::vector<SessionRecord>, std::string> read_session_file(const std::filesystem::path& path) {
    // The file is read whole and cut at its line feeds: a long answer is a
    // line of megabytes, which a line-by-line stream reads slowly.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected("会话文件无法打开：" + path.string());
    std::string text;
    struct stat st {};
    // The size only saves reallocations. If it cannot be had, or the file grows meanwhile, the
    // loop below still reads to the end.
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0)
        text.reserve(static_cast<std::size_t>(st.st_size) + 1);
    bool failed = false;
    for (;;) {
        // Keeps at least 4096 bytes free for each read. From a capacity of 1001, say, it asks for
        // 1001 * 2 + 65536 = 67538.
        if (text.capacity() - text.size() < 4096) text.reserve(text.capacity() * 2 + 65536);
        const std::size_t at = text.size();
        ssize_t n = 0;
        // Reads straight into the string's spare room, without filling it with zeros first. The
        // returned length keeps the earlier bytes and adds only those just read; at the end of the
        // file or on an error it stays at the old length.
        text.resize_and_overwrite(text.capacity(), [&](char* p, std::size_t size) {
            n = ::read(fd, p + at, size - at);
            return at + (n > 0 ? static_cast<std::size_t>(n) : 0);
        });
        // A signal interrupted the read before it gave anything, so it is tried again and not
        // counted as a failure.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) failed = true;
        if (n <= 0) break;
    }
    ::close(fd);
    // What was read before the failure is not returned, so a caller never takes a cut file for a
    // whole one.
    if (failed) return std::unexpected("会话文件读取失败：" + path.string());
    std::vector<SessionRecord> out;
    std::string_view rest = text;
    while (!rest.empty()) {
        const auto lf = rest.find('\n');
        // Without a further line feed, find gives npos and substr takes all that is left, so a
        // last line without one is read too.
        const std::string_view line = rest.substr(0, lf);
        rest = lf == std::string_view::npos ? std::string_view() : rest.substr(lf + 1);
        // Unreadable lines are passed over, so a position in the result is not a line number in
        // the file.
        if (auto r = read_session_record(line)) out.push_back(std::move(*r));
    }
    return out;
}

std::string session_entry_content(const SessionMessage& message) { return message.text; }
std::string session_entry_content(SessionMessage&& message) { return std::move(message.text); }

std::string session_entry_hash(std::string_view content) { return core::sha256_hex(content); }

std::expected<std::map<std::string, std::string>, std::string> read_assistant_entries(
    const std::filesystem::path& path) {
    auto records = read_session_file(path);
    if (!records) return std::unexpected(records.error());
    std::map<std::string, std::string> out;
    for (auto& r : *records) {
        // Only assistant messages with an id can be referred to. The rest are skipped before the
        // duplicate check, so a user message with the same id does not clash.
        if (r.type != "message" || !r.message || r.message->role != "assistant" || r.id.empty()) continue;
        // A second entry under one id fails the whole read, because the id would no longer name a
        // single content. The text is moved out, which is fine as the records are dropped on
        // return.
        if (!out.emplace(r.id, session_entry_content(std::move(*r.message))).second)
            return std::unexpected(std::string("消息编号重复，引用不可用"));
    }
    return out;
}

}  // namespace qm::agent_protocol
