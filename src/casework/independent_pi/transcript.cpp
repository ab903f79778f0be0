/*
 * Turns a stored agent session into the conversation shown to the user and previews single sealed
 * citations. Reading a conversation scans the session file once into message records; the citation
 * check and the produced-files step look at those records, and the entry step then moves their
 * texts out, so it has to come last. Failed sends from the database are merged in by time, and the
 * result is written directly as JSON text. Trouble with produced files or seals costs only those
 * additions, while failed access, session or failed-send lookups end the command.
 */
#include "casework/independent_pi/transcript.h"

#include <algorithm>
#include <fstream>
#include <limits>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "models/agent_protocol/native.h"
#include "foundation/base/diagnostic_log.h"
#include "case/case_domain/materials.h"
#include "foundation/commands/command_table.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "foundation/core/hash.h"
#include "casework/independent_pi/citation_seals.h"
#include "casework/independent_pi/markup.h"
#include "casework/independent_pi/session_views.h"
#include "casework/independent_pi/store.h"
#include "models/host_tools/trial_print_pages.h"

namespace qm::independent_pi {

struct ReadTranscriptInput {
    std::string session_id;
};
struct IndependentCitationInput {
    std::string session_id, run_id, entry_id, target_id;
};

}  // namespace qm::independent_pi

namespace qm::core {
using namespace qm::independent_pi;
// Specialised in qm::core, where the template lives, and ahead of the command functions, because a
// specialisation has to be declared before the first use that would instantiate it.
template <>
struct JsonRecord<ReadTranscriptInput> {
    // This record name differs from the C++ type's, so renaming the struct does not change it.
    static constexpr std::string_view name = "IndependentPiSessionIdInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&ReadTranscriptInput::session_id>("sessionId"),
    };
};
template <>
struct JsonRecord<IndependentCitationInput> {
    static constexpr std::string_view name = "IndependentCitationInput";
    static constexpr JsonFieldInfo fields[] = {
        json_field<&IndependentCitationInput::session_id>("sessionId"),
        json_field<&IndependentCitationInput::run_id>("runId"),
        json_field<&IndependentCitationInput::entry_id>("entryId"),
        json_field<&IndependentCitationInput::target_id>("targetId"),
    };
};
}  // namespace qm::core

namespace qm::independent_pi {

namespace ap = agent_protocol;
namespace fs = std::filesystem;
using commands::CommandAnswer;
using commands::CommandCall;

namespace {

constexpr std::string_view kToolFormatReminder = "〔工具调用格式提醒〕";

// Goes by the prefix alone and is case-sensitive: image/png is kept, while application/pdf or an
// empty type is left out of the entry.
bool kept_image(const ap::NativeImageInput& image) {
    return image.mime_type.size() > 5 && image.mime_type.starts_with("image/");
}

// A result that does not state its error flag counts as not succeeded, so neither its files nor
// its pages are shown.
bool succeeded(const ap::SessionMessage& m) { return m.is_error_given && !m.is_error; }

// Makes an empty id or timestamp absent, so later code tests for presence only and the JSON leaves
// the key out.
std::optional<std::string> present(std::string&& s) {
    if (s.empty()) return std::nullopt;
    return std::move(s);
}

// The relative part of a tool's path inside `cwd`, plain names only.
std::optional<std::string> relative_inside(const std::string& path, const fs::path& cwd) {
    if (path.empty()) return std::nullopt;
    std::vector<std::string> parts;
    if (path.front() == '/') {
        const auto p = case_domain::path_pieces(path);
        const auto r = case_domain::path_pieces(cwd.native());
        // The size test has to come first, as std::equal reads as many pieces of p as r holds.
        // Comparing whole pieces keeps siblings apart: with the folder /w/a, /w/a/x.md gives x.md,
        // but /w/ab/x.md gives none.
        if (r.size() > p.size() || !std::equal(r.begin(), r.end(), p.begin())) return std::nullopt;
        parts.assign(p.begin() + static_cast<std::ptrdiff_t>(r.size()), p.end());
        // A path given from the root has no leading "." left to refuse.
    } else {
        // A relative path is split by hand to see a leading ".", which is refused, while a later
        // "." and empty pieces are dropped: a//b/./c.md becomes a/b/c.md, but ./a.md gives none.
        size_t start = 0;
        bool first = true;
        while (start <= path.size()) {
            size_t end = path.find('/', start);
            if (end == std::string::npos) end = path.size();
            const std::string piece = path.substr(start, end - start);
            if (piece == "." && first) return std::nullopt;
            if (!piece.empty() && piece != ".") parts.push_back(piece);
            first = false;
            start = end + 1;
        }
    }
    // Nothing is left when the path names the working directory itself, which is no file in it.
    if (parts.empty()) return std::nullopt;
    std::string rel;
    for (const auto& part : parts) {
        // Refused wherever it stands, even if the path would stay inside: a/../b.md gives none.
        if (part == "..") return std::nullopt;
        if (!rel.empty()) rel += '/';
        rel += part;
    }
    return rel;
}

// Reads the file name out of the tool's fixed sentence: 已生成「a.docx」，原文件未改动。 gives a.docx. The
// wording must match the tool's to the character; if it differs, the file is missing from the
// produced files without an error.
std::optional<std::string> docx_revise_output(const std::string& text) {
    constexpr std::string_view open = "已生成「";
    constexpr std::string_view close = "」，原文件未改动。";
    if (!text.starts_with(open)) return std::nullopt;
    const size_t end = text.find(close, open.size());
    if (end == std::string::npos) return std::nullopt;
    return text.substr(open.size(), end - open.size());
}

// The report file an adversarial review's answer names on the line after its model.
std::optional<std::string> review_report_output(const std::string& text) {
    constexpr std::string_view head = "审查模型：";
    constexpr std::string_view label = "\n报告文件：";
    if (!text.starts_with(head)) return std::nullopt;
    const size_t first_end = text.find('\n');
    // The label starts with the line feed found here, so one comparison checks both that the first
    // line ends and that the second begins with the label.
    if (first_end == std::string::npos || text.compare(first_end, label.size(), label) != 0) return std::nullopt;
    const size_t start = first_end + label.size();
    const size_t end = text.find('\n', start);
    // The path's line must end in a line feed too; an answer that stops within the path gives none
    // instead of a shortened name.
    if (end == std::string::npos || end == start) return std::nullopt;
    return text.substr(start, end - start);
}

}  // namespace

// Takes the entry by value so that its large texts and image data can be moved into the tree. Only
// role and content are written in every case; the other keys appear when they hold something.
core::Json transcript_entry_json(TranscriptEntry e) {
    core::Json j = core::Json::object();
    if (e.entry_id) j["entryId"] = std::move(*e.entry_id);
    if (e.run_id) j["runId"] = std::move(*e.run_id);
    if (!e.detail_citations.empty()) j["detailCitations"] = std::move(e.detail_citations);
    if (!e.artifacts.empty()) {
        core::Json list = core::Json::array();
        for (const auto& a : e.artifacts) list.push_back({{"path", a.path}, {"tool", a.tool}, {"provenance", a.provenance}});
        j["artifacts"] = std::move(list);
    }
    if (e.artifact_history_warning) j["artifactHistoryWarning"] = std::move(*e.artifact_history_warning);
    j["role"] = std::move(e.role);
    j["content"] = std::move(e.content);
    if (!e.images.empty()) {
        core::Json list = core::Json::array();
        for (auto& i : e.images)
            list.push_back({{"dataBase64", std::move(i.data_base64)}, {"mimeType", std::move(i.mime_type)}});
        j["images"] = std::move(list);
    }
    if (!e.preview_images.empty()) j["previewImages"] = std::move(e.preview_images);
    if (e.failed_send)
        j["failedSend"] = {{"id", e.failed_send->id},
                           {"reason", e.failed_send->reason},
                           {"imageCount", e.failed_send->image_count}};
    return j;
}

// Writes the same keys in the same order and under the same conditions as transcript_entry_json,
// but without a tree in between, so a field added to one belongs in the other. Neither writes the
// timestamp, which only serves merge_failed_sends.
void append_transcript_entry_json(std::string& out, const TranscriptEntry& e) {
    bool first = true;
    // The keys before role are all optional, so the comma depends on whether a member has been
    // written yet, not on which one comes next.
    const auto key = [&](std::string_view name) {
        if (!first) out.push_back(',');
        first = false;
        core::append_json_string(out, name);
        out.push_back(':');
    };
    const auto text = [&](std::string_view name, std::string_view value) {
        key(name);
        core::append_json_string(out, value);
    };
    out.push_back('{');
    if (e.entry_id) text("entryId", *e.entry_id);
    if (e.run_id) text("runId", *e.run_id);
    if (!e.detail_citations.empty()) {
        key("detailCitations");
        out.push_back('[');
        for (std::size_t i = 0; i < e.detail_citations.size(); ++i) {
            if (i > 0) out.push_back(',');
            // Citations are JSON values already and are appended as such; quoting them as strings
            // would change their type for the reader.
            core::append_json_text(out, e.detail_citations[i]);
        }
        out.push_back(']');
    }
    if (!e.artifacts.empty()) {
        key("artifacts");
        out.push_back('[');
        for (std::size_t i = 0; i < e.artifacts.size(); ++i) {
            if (i > 0) out.push_back(',');
            // The fixed keys need no escaping and go in as literals; the values still pass through
            // the escaping writer.
            out += "{\"path\":";
            core::append_json_string(out, e.artifacts[i].path);
            out += ",\"tool\":";
            core::append_json_string(out, e.artifacts[i].tool);
            out += ",\"provenance\":";
            core::append_json_string(out, e.artifacts[i].provenance);
            out.push_back('}');
        }
        out.push_back(']');
    }
    if (e.artifact_history_warning) text("artifactHistoryWarning", *e.artifact_history_warning);
    text("role", e.role);
    text("content", e.content);
    if (!e.images.empty()) {
        key("images");
        out.push_back('[');
        for (std::size_t i = 0; i < e.images.size(); ++i) {
            if (i > 0) out.push_back(',');
            out += "{\"dataBase64\":";
            core::append_json_string(out, e.images[i].data_base64);
            out += ",\"mimeType\":";
            core::append_json_string(out, e.images[i].mime_type);
            out.push_back('}');
        }
        out.push_back(']');
    }
    if (!e.preview_images.empty()) {
        key("previewImages");
        out.push_back('[');
        for (std::size_t i = 0; i < e.preview_images.size(); ++i) {
            if (i > 0) out.push_back(',');
            core::append_json_string(out, e.preview_images[i]);
        }
        out.push_back(']');
    }
    if (e.failed_send) {
        key("failedSend");
        out += "{\"id\":";
        core::append_json_string(out, e.failed_send->id);
        out += ",\"reason\":";
        core::append_json_string(out, e.failed_send->reason);
        out += ",\"imageCount\":";
        core::append_json_unsigned(out, e.failed_send->image_count);
        out.push_back('}');
    }
    out.push_back('}');
}

namespace {

// The records in one growing block: a deque of records this size takes one
// allocation per record, and the thread's heap then grows a page at a time.
using Records = std::vector<ap::SessionRecord>;

// A line without the `type` wrapper (an older writer's) is the message
// itself; none when it is no message either way.
std::optional<ap::SessionRecord> bare_message_record(std::string_view line) {
    auto parsed = core::parse_json(line);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    core::Json& j = *parsed;
    // A line with a type has been judged as a wrapped record already. Taking it here would let
    // records of other kinds into the conversation.
    if (j.contains("type")) return std::nullopt;
    auto message = ap::read_session_message(j);
    if (!message) return std::nullopt;
    ap::SessionRecord bare;
    // Set so that the result looks like a wrapped message to the code that follows.
    bare.type = "message";
    // Id and timestamp may be missing and then stay empty. Such a message is still shown, but
    // without an id it gets neither produced files nor citations.
    if (auto id = j.find("id"); id != j.end() && id->is_string()) bare.id = id->get<std::string>();
    if (auto at = j.find("timestamp"); at != j.end() && at->is_string()) bare.timestamp = at->get<std::string>();
    bare.message = std::move(message);
    return bare;
}


// The message records of a session file, in file order, read once for the
// conversation, the produced files and the citation check, with what the
// produced-files step checks of the file itself.
struct SessionScan {
    // Each record here has a message, because the scanner drops lines without one; later steps
    // dereference it unchecked.
    Records records;
    // The citation check's reading of the same lines: its answers (indexes
    // of their records, by entry id), or the failure that reading gives.
    std::expected<std::vector<std::size_t>, std::string> answers;
    // Bytes taken so far, line feeds included, which makes it the file offset of the next line as
    // well.
    std::uintmax_t size = 0;
    // Counts blank lines and lines that hold no message too, unlike the records.
    std::size_t lines = 0;
    std::string header;  // the first line as it stands
    bool utf8 = true;
};

// Takes the file one line at a time. Each line with its line feed counts
// towards the citation check's limit (a longer one is classified from the
// file at `offset`); one carriage return before the line feed is dropped
// and blank lines are skipped. Line feeds are never part of a multi-byte
// character, so the file is UTF-8 when every line is.
class SessionScanner {
public:
    // A scan of bytes in memory has no file to look into, so there an oversized line fails the
    // citation check, and only that check.
    explicit SessionScanner(std::optional<fs::path> file) : file_(std::move(file)) {}

    void add(std::string_view raw, bool feed) {
        // Has to be read before the size grows, as it is the place where this line starts.
        const std::uintmax_t offset = scan_.size;
        const std::uintmax_t length = raw.size() + (feed ? 1 : 0);
        scan_.size += length;
        if (scan_.lines++ == 0) scan_.header = std::string(raw);
        if (scan_.utf8 && !core::is_valid_utf8(raw)) scan_.utf8 = false;
        const bool oversized = length > kTranscriptLineLimit;
        // Once the answers hold a failure no further line is examined, so the first failure is the
        // one kept.
        if (oversized && scan_.answers) {
            auto kind = file_ ? check_oversized_session_line(*file_, offset)
                              : std::expected<void, std::string>(std::unexpected(std::string("本机消息不可用")));
            if (!kind) scan_.answers = std::unexpected(std::move(kind.error()));
        }
        std::string_view line = raw;
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        // By now the line has counted towards size, line number and header, so skipping it does
        // not shift later offsets.
        if (core::is_blank(line)) return;
        auto record = ap::read_session_record(line);
        if (!record || record->type != "message" || !record->message) {
            // Only a line that could not be read as a record, or has an empty type, gets a second
            // try as a bare message. A record of another type, or a message record without a
            // message, is dropped.
            auto bare = record && !record->type.empty() ? std::nullopt : bare_message_record(line);
            if (!bare) return;
            record = std::move(*bare);
        }
        // The index is the record count before the append below, so these two steps must stay in
        // this order. An oversized line is never listed as an answer to check, yet its record
        // still joins the conversation.
        if (!oversized && scan_.answers && is_checked_answer(*record)) scan_.answers->push_back(scan_.records.size());
        scan_.records.push_back(std::move(*record));
    }
    // Callable only on a scanner that is given up, since the scan is moved out of it.
    SessionScan take() && {
        if (scan_.answers) {
            auto& at = *scan_.answers;
            const auto& records = scan_.records;
            // Sorting by id lets sealed_answer_citations search in halves and puts equal ids side
            // by side. A repeated id turns the whole list into a failure, because it would no
            // longer name one answer.
            std::sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) { return records[a].id < records[b].id; });
            if (std::adjacent_find(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
                    return records[a].id == records[b].id;
                }) != at.end())
                scan_.answers = std::unexpected(std::string(kRepeatedAnswerId));
        }
        return std::move(scan_);
    }

private:
    std::optional<fs::path> file_;
    SessionScan scan_;
};

SessionScan scan_session(std::string_view bytes) {
    SessionScanner scanner(std::nullopt);
    // A line feed at the very end adds no empty line: "a\nb\n" gives two lines, and so does
    // "a\nb", whose last one is added without a feed so that the size still equals the bytes
    // given.
    for (size_t start = 0; start < bytes.size();) {
        const size_t end = bytes.find('\n', start);
        if (end == std::string_view::npos) {
            scanner.add(bytes.substr(start), false);
            break;
        }
        scanner.add(bytes.substr(start, end - start), true);
        start = end + 1;
    }
    return std::move(scanner).take();
}

// The file read through once in large pieces; none when it cannot be read.
std::optional<SessionScan> scan_session_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    SessionScanner scanner(path);
    // The carry holds the start of a line whose end lies in a later piece. If abc ends one piece
    // and def with its line feed opens the next, the scanner gets abcdef once.
    std::string piece(1u << 20, '\0'), carry;
    for (;;) {
        in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
        const auto got = static_cast<std::size_t>(in.gcount());
        if (got == 0) break;
        const std::string_view data(piece.data(), got);
        size_t at = 0;
        for (size_t nl; (nl = data.find('\n', at)) != std::string_view::npos; at = nl + 1) {
            // A line that lies whole within the piece is handed over as a view without a copy;
            // only one that crosses a border goes through the carry.
            if (carry.empty()) {
                scanner.add(data.substr(at, nl - at), true);
            } else {
                carry.append(data.substr(at, nl - at));
                scanner.add(carry, true);
                carry.clear();
            }
        }
        carry.append(data.substr(at));
        // The last, short read sets the stream's end state but still delivers bytes, so the test
        // stands after they have been used.
        if (!in) break;
    }
    // Reaching the end is normal and does not set bad; a real read error does, and then the
    // partial scan is thrown away.
    if (in.bad()) return std::nullopt;
    // What remains is a last line without a line feed, and is counted as such.
    if (!carry.empty()) scanner.add(carry, false);
    return std::move(scanner).take();
}

// The page images a successful trial print names that are still regular
// files (they are cleared a day after the print).
std::vector<std::string> kept_trial_print_pages(const ap::SessionMessage& m) {
    std::vector<std::string> kept;
    if (m.tool_name != "print_html_pdf" || !succeeded(m)) return kept;
    for (auto& path : trial_print_pages_of(m.text)) {
        std::error_code ec;
        // symlink_status does not follow links, so a link in the page's place is not kept, and
        // neither is a path whose status cannot be read.
        if (fs::symlink_status(path, ec).type() == fs::file_type::regular) kept.push_back(std::move(path));
    }
    return kept;
}

// The questions and answers among the records, their texts moved out.
std::vector<TranscriptEntry> transcript_entries(Records&& records) {
    std::vector<TranscriptEntry> out;
    out.reserve(records.size());
    // A trial print's pages wait for the answer of their turn; a turn that
    // ends without one leaves them on its last entry.
    std::vector<std::string> pages;
    // With a question, a print and then another question, the pages go to the first question, the
    // last entry so far. If there is no entry yet they are dropped.
    const auto leave_pages = [&] {
        if (!pages.empty() && !out.empty()) out.back().preview_images = std::move(pages);
        pages.clear();
    };
    for (ap::SessionRecord& record : records) {
        ap::SessionMessage& m = *record.message;
        if (m.role == "toolResult") {
            // A later print in the same turn replaces the pages of an earlier one; a result
            // without kept pages leaves them waiting.
            if (auto kept = kept_trial_print_pages(m); !kept.empty()) pages = std::move(kept);
            continue;
        }
        if (m.role != "user" && m.role != "assistant") continue;
        TranscriptEntry entry;
        if (m.role == "assistant") {
            entry.content = std::move(m.text);
            // read_transcript hashes this cleaned text against the seals, so the cleaning has to
            // agree with the one in sealed_answer_citations.
            strip_leaked_tool_call_markup_in_place(entry.content);
        } else {
            // A reminder the host sent to the model, not a question.
            if (core::trim_unicode_whitespace(m.text).starts_with(kToolFormatReminder)) continue;
            entry.content = std::move(m.text);
            for (auto& image : m.images)
                if (kept_image(image)) entry.images.push_back({std::move(image.data_base64), std::move(image.mime_type)});
        }
        // Stands before the pages are handed out, so an assistant step that only calls tools does
        // not take them from the real answer. A question made of pictures alone is kept.
        if (core::is_blank(entry.content) && entry.images.empty()) continue;
        // Runs before the new question is appended; otherwise the last turn's pages would land on
        // this question.
        if (m.role == "user") leave_pages();
        else entry.preview_images = std::exchange(pages, {});
        // The role is moved only here, after the last test that reads it.
        entry.role = std::move(m.role);
        entry.entry_id = present(std::move(record.id));
        entry.timestamp = present(std::move(record.timestamp));
        out.push_back(std::move(entry));
    }
    leave_pages();
    return out;
}

}  // namespace

// An empty path, an unreadable file and one that is not UTF-8 all give the same empty list as a
// session without messages, so callers cannot tell these apart.
std::vector<TranscriptEntry> parse_session_transcript(const fs::path& session_file) {
    if (session_file.empty()) return {};
    auto scan = scan_session_file(session_file);
    if (!scan || !scan->utf8) return {};
    return transcript_entries(std::move(scan->records));
}

// Merges two lists by time and relies on the rows being sorted by creation time, as the query in
// read_transcript does. Entries keep their own order: with entries at 10:00 and 10:05, a row from
// 10:03 goes between them.
std::vector<TranscriptEntry> merge_failed_sends(std::vector<TranscriptEntry> entries,
                                                const std::vector<FailedSendRow>& rows) {
    const auto as_entry = [](const FailedSendRow& row) {
        TranscriptEntry e;
        e.role = "user";
        e.content = row.content;
        e.timestamp = row.created_at;
        // The stored count is 64 bits wide and signed, so it is clamped before narrowing: -1
        // becomes 0 instead of wrapping to 4294967295.
        const std::int64_t max = std::numeric_limits<std::uint32_t>::max();
        e.failed_send = FailedSendView{row.id, row.failure_reason,
                                       static_cast<std::uint32_t>(std::clamp<std::int64_t>(row.image_count, 0, max))};
        return e;
    };
    if (rows.empty()) return entries;
    std::vector<TranscriptEntry> out;
    out.reserve(entries.size() + rows.size());
    size_t next = 0;
    for (auto& entry : entries) {
        // Times are parsed only while rows remain. An entry without a readable time takes no row
        // before it, and the rows wait for the next dated entry.
        const auto entry_at = entry.timestamp && next < rows.size() ? core::parse_rfc3339(*entry.timestamp)
                                                                     : std::nullopt;
        while (next < rows.size() && entry_at) {
            const auto row_at = core::parse_rfc3339(rows[next].created_at);
            // The comparison is strict, so at equal times the entry comes first. A row with an
            // unreadable time stops here for every entry, and it and the rows after it end up at
            // the end of the list.
            if (!row_at || !(*row_at < *entry_at)) break;
            out.push_back(as_entry(rows[next++]));
        }
        out.push_back(std::move(entry));
    }
    for (; next < rows.size(); ++next) out.push_back(as_entry(rows[next]));
    return out;
}

namespace {

// Pairs each successful result with an earlier call of the same id and tool name, then takes the
// file path from whichever of the two holds it. Paths that do not lie inside the working directory
// are left out.
std::vector<ArtifactRecord> scan_tool_artifacts(const Records& records, const fs::path& cwd) {
    struct Call {
        std::string name;
        std::optional<std::string> path;
    };
    std::unordered_map<std::string, Call> calls;
    std::vector<ArtifactRecord> out;
    for (const ap::SessionRecord& record : records) {
        const ap::SessionMessage& m = *record.message;
        if (m.role == "assistant") {
            for (const auto& c : m.tool_calls) {
                if (c.id.empty() || c.name.empty()) continue;
                Call call{c.name, std::nullopt};
                // The arguments come from the model, so their shape is checked; without a text
                // under path the call is still remembered, as some tools name their file only in
                // the result.
                if (c.arguments.is_object())
                    if (auto p = c.arguments.find("path"); p != c.arguments.end() && p->is_string())
                        call.path = p->get<std::string>();
                // A repeated id overwrites the earlier call here; map_artifacts later leaves out
                // ids that were called more than once.
                calls[c.id] = std::move(call);
            }
            continue;
        }
        if (m.role != "toolResult" || !succeeded(m) || m.tool_call_id.empty()) continue;
        auto found = calls.find(m.tool_call_id);
        if (found == calls.end() || m.tool_name != found->second.name) continue;
        std::optional<std::string> path;
        // write and edit get their path from the caller, while the other two name the produced
        // file in their answer's text. Results of further tools give no artifact.
        if (m.tool_name == "write" || m.tool_name == "edit") path = found->second.path;
        else if (m.tool_name == "docx_revise") path = docx_revise_output(m.text);
        else if (m.tool_name == "adversarial_review") path = review_report_output(m.text);
        if (!path) continue;
        auto rel = relative_inside(*path, cwd);
        if (!rel) continue;
        // Joining the relative part to the folder again gives both spellings one form: in /w,
        // notes.md and /w/notes.md both become /w/notes.md, which lets read_artifacts find
        // duplicates by comparing text.
        out.push_back({m.tool_call_id, m.tool_name, core::to_valid_utf8_lossy((cwd / *rel).string()), "tool"});
    }
    return out;
}

// Assigns files to the answer that closes a turn, not to the message that called the tool. A first
// pass counts ids over the whole session, because a repetition further down makes an earlier id
// ambiguous as well; a second pass follows the turns.
std::map<std::string, std::vector<ArtifactView>> map_artifacts(const Records& lines,
                                                               const std::vector<ArtifactRecord>& records) {
    std::unordered_map<std::string, int> line_ids, result_ids, call_ids;
    line_ids.reserve(lines.size());
    for (const ap::SessionRecord& record : lines) {
        if (!record.id.empty()) ++line_ids[record.id];
        const ap::SessionMessage& m = *record.message;
        if (m.role == "toolResult" && !m.tool_call_id.empty()) ++result_ids[m.tool_call_id];
        for (const auto& c : m.tool_calls)
            if (!c.id.empty()) ++call_ids[c.id];
    }
    std::unordered_map<std::string, std::vector<const ArtifactRecord*>> by_call;
    // Holds pointers into the caller's list, which stays unchanged while this function runs.
    for (const auto& r : records) by_call[r.tool_call_id].push_back(&r);
    const auto count = [](const std::unordered_map<std::string, int>& m, const std::string& k) {
        auto it = m.find(k);
        return it == m.end() ? 0 : it->second;
    };
    std::map<std::string, std::vector<ArtifactView>> out;
    // The calls made in the current turn, and those among them with a usable result. The set
    // answers whether an id is in, the vector keeps the order in which results arrived.
    std::unordered_set<std::string> requested, done;
    std::vector<std::string> done_order;
    for (const auto& record : lines) {
        const ap::SessionMessage& m = *record.message;
        // A new question starts a new turn, and files that no answer has claimed by then are
        // dropped.
        if (m.role == "user") {
            requested.clear();
            done.clear();
            done_order.clear();
        } else if (m.role == "toolResult") {
            // A result counts if it succeeded, was requested in this turn, has a known file, and
            // its id occurs once as a call and once as a result in the whole session. The
            // insertion comes last so that only a result passing all this is marked.
            if (succeeded(m) && !m.tool_call_id.empty() && requested.contains(m.tool_call_id) &&
                by_call.contains(m.tool_call_id) && count(call_ids, m.tool_call_id) == 1 &&
                count(result_ids, m.tool_call_id) == 1 && done.insert(m.tool_call_id).second)
                done_order.push_back(m.tool_call_id);
        } else if (m.role == "assistant") {
            // For a question, a call c1 to write, its result, and then a message a2 with text that
            // ends in stop, the file of c1 is listed under a2. An answer that is blank once leaked
            // markup is removed, or whose id is repeated, takes nothing.
            if (m.stop_reason == "stop" && !done.empty() && !core::is_blank(record.id) &&
                count(line_ids, record.id) == 1 && !core::is_blank(strip_leaked_tool_call_markup(m.text))) {
                auto& list = out[record.id];
                for (const auto& id : done_order)
                    for (const ArtifactRecord* a : by_call[id]) list.push_back({a->path, a->tool, a->provenance});
                // The requests stay, so a further answer in the same turn can still claim results
                // that arrive after this one, but not the files listed here.
                done.clear();
                done_order.clear();
            } else if (m.stop_reason == "error" || m.stop_reason == "aborted") {
                // A failed or aborted message closes nothing, and what the turn had gathered until
                // then is not shown under a later answer.
                requested.clear();
                done.clear();
                done_order.clear();
            }
            // Comes after the clearing above, so the calls made by this very message remain
            // expected.
            for (const auto& c : m.tool_calls)
                if (!c.id.empty()) requested.insert(c.id);
        }
    }
    return out;
}

}  // namespace

// Scans bytes instead of a file. The citation answers may then hold a failure for an oversized
// line, which does not matter here as only the records are used.
std::vector<ArtifactRecord> scan_session_tool_artifacts(std::string_view bytes, const fs::path& cwd) {
    return scan_tool_artifacts(scan_session(bytes).records, cwd);
}

std::map<std::string, std::vector<ArtifactView>> map_answer_artifacts(std::string_view bytes,
                                                                      const std::vector<ArtifactRecord>& records) {
    return map_artifacts(scan_session(bytes).records, records);
}

namespace {

// Only one of the two is filled: each path that sets the warning returns before the map is built.
struct ArtifactStep {
    std::map<std::string, std::vector<ArtifactView>> map;
    std::optional<std::string> warning;
};

// `scan` is the session file as read for the conversation (none: it could
// not be read).
ArtifactStep read_artifacts(const db::V5Database& database, std::string_view space, const IndependentPiSession& session,
                            const SessionScan* scan) {
    ArtifactStep step;
    const auto warn = [&](std::string text) {
        step.warning = std::move(text);
        return step;
    };
    const std::string history_failed = "读取产出历史失败";
    const std::string session_failed = "读取产出历史对应的会话失败";
    const std::string too_large = "会话过大，无法安全读取产出历史";
    // Recorded history goes in first and the scan of the session adds only what is missing, so a
    // recorded row keeps its own provenance.
    std::vector<ArtifactRecord> merged;
    std::unordered_set<std::string> unfinished;
    {
        auto conn = database.acquire();
        if (!conn) return warn(history_failed);
        // The inner query keeps only tool call ids whose completed rows all belong to one request;
        // an id used by two requests could not be assigned. The order by rowid sets the order of
        // the files under an answer.
        auto rows = (*conn)->query(
            "SELECT tool_call_id,tool,path,provenance FROM independent_pi_artifact_history WHERE data_space_id=?1 "
            "AND session_id=?2 AND completed=1 AND tool_call_id IN (SELECT tool_call_id FROM "
            "independent_pi_artifact_history WHERE data_space_id=?1 AND session_id=?2 AND completed=1 GROUP BY "
            "tool_call_id HAVING COUNT(DISTINCT request_id)=1) ORDER BY rowid",
            space, session.id);
        if (!rows) return warn(history_failed);
        for (;;) {
            // A step has three outcomes: an error, a row, or false at the end. An error gives the
            // warning instead of a partial list.
            auto row = rows->step();
            if (!row) return warn(history_failed);
            if (!*row) break;
            merged.push_back({rows->column_text(0), rows->column_text(1), rows->column_text(2), rows->column_text(3)});
        }
    }
    if (!scan) return warn(session_failed);
    // These limits hold back the produced files only; the conversation is still built from the
    // same scan.
    if (scan->size > kArtifactSessionBytes || scan->lines > kArtifactSessionLines) return warn(too_large);
    {
        auto conn = database.acquire();
        if (!conn) return warn(history_failed);
        auto rows = (*conn)->query(
            "SELECT DISTINCT tool_call_id FROM independent_pi_artifact_history WHERE data_space_id=?1 AND "
            "session_id=?2 AND completed=0",
            space, session.id);
        if (!rows) return warn(history_failed);
        for (;;) {
            auto row = rows->step();
            if (!row) return warn(history_failed);
            if (!*row) break;
            // The scan must not add a call that the history holds as unfinished, even if the
            // session shows a successful result. Completed rows already merged are not affected.
            unfinished.insert(rows->column_text(0));
        }
    }
    // The scan runs only on the file of this folder: a header naming
    // another folder would point the tools' relative paths elsewhere.
    auto header = core::parse_json(scan->header);
    bool same_folder = false;
    if (header && header->is_object()) {
        auto type = header->find("type");
        auto cwd = header->find("cwd");
        // Without a session header naming the same folder only the scan is skipped, and the
        // recorded history is still mapped to the answers.
        same_folder = type != header->end() && type->is_string() && *type == "session" && cwd != header->end() &&
                      cwd->is_string() &&
                      case_domain::path_pieces(cwd->get<std::string>()) == case_domain::path_pieces(session.cwd_path);
    }
    if (same_folder) {
        for (auto& scanned : scan_tool_artifacts(scan->records, session.cwd_path)) {
            if (unfinished.contains(scanned.tool_call_id)) continue;
            bool seen = false;
            // The same call may produce several paths, so a duplicate is one that agrees in both
            // call id and path.
            for (const auto& have : merged)
                if (have.tool_call_id == scanned.tool_call_id && have.path == scanned.path) seen = true;
            if (!seen) merged.push_back(std::move(scanned));
        }
    }
    step.map = map_artifacts(scan->records, merged);
    return step;
}

// One answer that still matches its seal, with the citations of its run.
struct SealedAnswerCitations {
    std::string run_id, entry_id, content_hash;
    std::vector<core::Json> citations;
};

// The sealed answers of the session that are still as they were sealed;
// a run that no longer verifies gives none.
std::vector<SealedAnswerCitations> sealed_answer_citations(const db::V5Database& database,
                                                           const std::optional<base::V5Paths>& paths,
                                                           std::string_view data_space_id,
                                                           const IndependentPiSession& session,
                                                           const SessionScan* scan) {
    std::vector<SealedAnswerCitations> out;
    // Missing citations are no error for the conversation: this function gives back an empty list,
    // after a log line when the session or the ledger could not be read.
    if (!paths) return out;
    // The answers as read_transcript_assistant_texts reads them, from the
    // file as read once for the conversation.
    if (!scan || !scan->answers) {
        base::append_diagnostic_log_line("[independent-pi] citation transcript read failed");
        return out;
    }
    // Indexes into the records, sorted by id in take(), which the binary search below depends on.
    const auto& texts = *scan->answers;
    std::vector<std::string> runs;
    {
        const auto unreadable = [] {
            base::append_diagnostic_log_line("[independent-pi] citation binding ledger read failed");
            return std::vector<SealedAnswerCitations>();
        };
        auto conn = database.acquire();
        if (!conn) return unreadable();
        // The seal has to agree with the run in session and data space, not only in run id, and
        // only completed runs are considered.
        auto rows = (*conn)->query(
            "SELECT r.id FROM agent_runs r JOIN independent_citation_seals seal ON seal.run_id=r.id AND "
            "seal.session_id=r.session_id AND seal.data_space_id=r.data_space_id WHERE r.session_id=? AND "
            "r.data_space_id=? AND r.state='completed'",
            session.id, data_space_id);
        if (!rows) {
            base::append_diagnostic_log_line("[independent-pi] citation binding ledger read failed");
            return out;
        }
        for (;;) {
            auto row = rows->step();
            if (!row) {
                base::append_diagnostic_log_line("[independent-pi] citation binding ledger read failed");
                return {};
            }
            if (!*row) break;
            runs.push_back(rows->column_text(0));
        }
    }
    for (const auto& run : runs) {
        auto manifest = load_verified_citation_manifest(database, *paths, data_space_id, session.id, run);
        // One run that fails to verify does not take away the citations of the others.
        if (!manifest) continue;
        for (const auto& m : manifest->messages) {
            // Finds the first answer whose id is not smaller than the sealed one. That may be the
            // end or another id, and both mean the session has no such answer to check.
            const auto text = std::lower_bound(texts.begin(), texts.end(), m.entry_id,
                                               [&](std::size_t i, const std::string& id) { return scan->records[i].id < id; });
            if (text == texts.end() || scan->records[*text].id != m.entry_id) continue;
            // Needs the record's text in place, so this must run before transcript_entries moves
            // the texts out. The hash is taken after leaked markup is removed, and an answer that
            // differs from the sealed one is skipped.
            const std::string content =
                strip_leaked_tool_call_markup(ap::session_entry_content(*scan->records[*text].message));
            if (core::sha256_hex(content) != m.content_hash) continue;
            SealedAnswerCitations sealed{run, m.entry_id, m.content_hash, {}};
            // The sources belong to the run's manifest as a whole, so each matching answer of the
            // run gets all of them.
            for (const auto& source : manifest->sources) sealed.citations.push_back(source.citation);
            out.push_back(std::move(sealed));
        }
    }
    return out;
}

CommandAnswer read_transcript(CommandCall& call) {
    const auto input = QM_TRY(call.arg<ReadTranscriptInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    // Task access is settled before the session row is loaded or its file opened.
    if (auto access = check_session_task_access(*database, input.session_id); !access)
        return CommandAnswer::failure(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return CommandAnswer::failure(space.error());
    auto session = load_independent_pi_session(*database, *space, input.session_id);
    if (!session) return CommandAnswer::failure(session.error());
    // One reading of the file and its records serves the conversation, the
    // produced files and the citation check; the records' texts move into
    // the entries last.
    std::optional<SessionScan> scan;
    // A session without a file leaves the scan empty; failed sends are then still listed, and the
    // produced-files step gives its warning.
    if (!session->session_file.empty()) scan = scan_session_file(session->session_file);
    std::vector<FailedSendRow> failed;
    {
        const std::string prefix = "读取没送到的提问失败：";
        auto conn = database->acquire();
        if (!conn) return CommandAnswer::failure(prefix + conn.error().text());
        // merge_failed_sends needs this order, and the id settles rows created at the same time.
        auto rows = (*conn)->query(
            "SELECT id, content, image_count, failure_reason, created_at FROM independent_pi_failed_sends "
            "WHERE data_space_id = ?1 AND session_id = ?2 ORDER BY created_at, id",
            *space, session->id);
        if (!rows) return CommandAnswer::failure(prefix + rows.error().text());
        for (;;) {
            auto row = rows->step();
            if (!row) return CommandAnswer::failure(prefix + row.error().text());
            if (!*row) break;
            // The fields of the row type do not follow the column order: the image count is column
            // 2 but goes in last.
            failed.push_back({rows->column_text(0), rows->column_text(1), rows->column_text(3), rows->column_text(4),
                              rows->column_int64(2)});
        }
    }
    std::optional<base::V5Paths> paths;
    // Looked up as an optional pointer, so missing paths cost only the citations here, whereas
    // preview_citation asks for them as required state.
    if (const auto* p = call.managed_state().get<base::V5Paths>()) paths = *p;
    const auto sealed = sealed_answer_citations(*database, paths, *space, *session, scan ? &*scan : nullptr);
    ArtifactStep artifacts = read_artifacts(*database, *space, *session, scan ? &*scan : nullptr);
    std::vector<TranscriptEntry> entries;
    // From here on the scan's records are moved from, which is why the two steps above come first.
    // A file that is not UTF-8 gives no entries, but the failed sends are still added.
    if (scan && scan->utf8) entries = transcript_entries(std::move(scan->records));
    entries = merge_failed_sends(std::move(entries), failed);
    // The answer is a plain array without a place for remarks, so the warning travels on the first
    // entry; with no entries it is dropped.
    if (artifacts.warning && !entries.empty()) entries.front().artifact_history_warning = artifacts.warning;
    for (auto& entry : entries) {
        // Failed sends are user entries without an entry id, so they pass through unchanged.
        if (entry.role != "assistant" || !entry.entry_id) continue;
        if (auto it = artifacts.map.find(*entry.entry_id); it != artifacts.map.end()) entry.artifacts = it->second;
        // Only an answer a seal names is hashed.
        std::optional<std::string> hash;
        // The first seal that matches in both id and hash wins. Several seals may name one entry,
        // so the hash is kept and computed at most once per entry.
        for (const auto& s : sealed) {
            if (s.entry_id != *entry.entry_id) continue;
            if (!hash) hash = core::sha256_hex(entry.content);
            if (s.content_hash != *hash) continue;
            entry.run_id = s.run_id;
            entry.detail_citations = s.citations;
            break;
        }
    }
    // Written as text straight away: the answer of a long session is as
    // large as its file.
    std::string out;
    // Only an estimate to avoid repeated growth: one entry with 1000 bytes of content and no
    // images reserves 1258 bytes. Escaping or long citations can exceed it, and the string then
    // grows as usual.
    std::size_t bytes = 2;
    for (const auto& entry : entries) {
        bytes += entry.content.size() + 256;
        for (const auto& image : entry.images) bytes += image.data_base64.size() + 64;
    }
    out.reserve(bytes);
    out.push_back('[');
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out.push_back(',');
        append_transcript_entry_json(out, entries[i]);
    }
    out.push_back(']');
    return CommandAnswer::json_text(std::move(out));
}

}  // namespace

// Runs the same access and session checks as read_transcript but is strict about the seal: if the
// run's manifest does not verify or the citation cannot be previewed, the command fails with that
// message.
CommandAnswer preview_citation(CommandCall& call) {
    const auto input = QM_TRY(call.arg<IndependentCitationInput>("input"));
    db::V5Database* database = QM_TRY(call.state<db::V5Database>("database"));
    base::V5Paths* paths = QM_TRY(call.state<base::V5Paths>("paths"));
    if (auto access = check_session_task_access(*database, input.session_id); !access)
        return CommandAnswer::failure(access.error());
    auto space = resolve_personal_data_space(*database);
    if (!space) return CommandAnswer::failure(space.error());
    auto session = load_independent_pi_session(*database, *space, input.session_id);
    if (!session) return CommandAnswer::failure(session.error());
    auto manifest = load_verified_citation_manifest(*database, *paths, *space, session->id, input.run_id);
    if (!manifest) return CommandAnswer::failure(manifest.error());
    // The manifest was loaded for the given run in this session, and the session file, entry and
    // target narrow it to one citation.
    auto preview = preview_sealed_citation(*manifest, session->session_file, input.entry_id, input.target_id);
    if (!preview) return CommandAnswer::failure(preview.error());
    core::Json out = core::Json::object();
    out["title"] = preview->title;
    out["body"] = preview->body;
    out["bodyKind"] = "full";
    out["nonCurrent"] = preview->non_current;
    return CommandAnswer(std::move(out));
}

void register_transcript_commands(commands::CommandTable& table) {
    // Callers use these strings, so the C++ functions can be renamed without them, but not the
    // other way round.
    table.add_async("independent_pi_read_transcript", read_transcript);
    table.add_async("independent_pi_preview_citation", preview_citation);
}

}  // namespace qm::independent_pi
