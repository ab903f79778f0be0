/*
 * Turns the JSON detail of one regulation into a Markdown note under raw/notes and a line in the
 * root's log.md. The fields are read and checked first, then the note and the log are written in
 * that order under the knowledge base's write lock, and the change is announced last. The note's
 * name comes from the title, the id and the historical context, so a repeated fetch replaces the
 * same note. The log line is added only when its marker is not there yet.
 */
#include "local_kb/regulation_writeback.h"

#include <sys/stat.h>

#include <fstream>
#include <mutex>

#include "core/fs.h"
#include "core/hash.h"
#include "core/utf8.h"
#include "local_kb/entry_write.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

std::string trimmed(std::string_view text) { return std::string(core::trim_unicode_whitespace(text)); }

// A value of another type counts as absent: a numeric title gives none, not its digits.
std::optional<std::string> text_at(const Json& object, std::string_view key) {
    if (!object.is_object()) return std::nullopt;
    auto it = object.find(std::string(key));
    if (it == object.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Blank text falls back too, so the note's source lines never show an empty field.
std::string value_or_default(const Json& data, std::string_view key, std::string_view fallback) {
    auto v = text_at(data, key);
    std::string t = v ? trimmed(*v) : std::string();
    return t.empty() ? std::string(fallback) : t;
}

// The first key present decides, even when its value is unusable: a numeric or blank fgid gives
// "unknown" and id is not tried. The id is returned untrimmed.
std::string regulation_id(const Json& data) {
    for (std::string_view key : {"fgid", "id"}) {
        auto it = data.find(std::string(key));
        if (it == data.end()) continue;
        if (!it->is_string()) return "unknown";
        const std::string& id = it->get_ref<const std::string&>();
        return core::is_blank(id) ? "unknown" : id;
    }
    return "unknown";
}

// Keeps the first 12 ASCII letters and digits for the file name: "FG-2023/0001-abcdef" becomes
// "FG20230001ab". An id with none of them gives "unknown".
std::string id_part(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (out.size() == 12) break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
    }
    return out.empty() ? "unknown" : out;
}

// A zero offset is written as Z: "2024-05-01T08:00:00+00:00" becomes "2024-05-01T08:00:00Z". Other
// offsets stay as they are.
std::string fetch_time_text(core::SystemTime now) {
    std::string t = core::format_rfc3339_local(now, core::Rfc3339Digits::Seconds);
    if (t.ends_with("+00:00")) t.replace(t.size() - 6, 6, "Z");
    return t;
}

LocalKbError io_error(std::string detail) { return LocalKbError::of(LocalKbError::Kind::Io, std::move(detail)); }

// A replaced file keeps its permission bits; the mask 07777 drops the file type that st_mode also
// carries. When stat fails, as for a new file, the default user mode is used.
std::expected<void, LocalKbError> replace_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : core::user_file_mode();
    if (auto w = core::atomic_replace_file(path, bytes, mode); !w) return std::unexpected(io_error(w.error().text()));
    return {};
}

}  // namespace

// Works in the order replace, collapse, cut, trim. " a/b:  c. " becomes " a-b-  c. ", then "a-b-
// c.", then "a-b- c". Trimming comes after the cut, so a cut that lands on a blank or hyphen
// leaves none at the end, and the result may be shorter than 100 characters.
std::string sanitize_note_stem(std::string_view text) {
    std::string replaced;
    for (const core::Utf8Step& step : core::Utf8Scalars(text)) {
        const char32_t c = step.scalar;
        if (c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' || c == '\\' || c == '|')
            replaced += '-';
        else core::append_utf8(replaced, c);
    }
    std::string collapsed;
    bool pending_blank = false;
    for (const core::Utf8Step& step : core::Utf8Scalars(replaced)) {
        if (core::is_unicode_whitespace(step.scalar)) {
            // A blank is only remembered here and written before the next visible character, so
            // leading and trailing blanks never reach the result.
            pending_blank = !collapsed.empty();
            continue;
        }
        if (pending_blank) collapsed += ' ';
        pending_blank = false;
        core::append_utf8(collapsed, step.scalar);
    }
    std::string_view cut = core::prefix_scalars(collapsed, 100);
    // Trimming by bytes cannot split a character, since these four are ASCII and no multi-byte
    // UTF-8 sequence contains an ASCII byte.
    auto trim_char = [](char c) { return c == ' ' || c == '.' || c == '-' || c == '_'; };
    while (!cut.empty() && trim_char(cut.front())) cut.remove_prefix(1);
    while (!cut.empty() && trim_char(cut.back())) cut.remove_suffix(1);
    return std::string(cut);
}

std::string display_note_path(const fs::path&, const fs::path& path) {
    std::string out = path.string();
    if (const char* home = std::getenv("HOME"); home && *home) {
        const fs::path h = fs::path(home).lexically_normal();
        const fs::path rel = path.lexically_normal().lexically_relative(h);
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") out = "~/" + rel.string();
    }
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Counts lines, not distinct articles, so a repeated heading counts again. "第十二条 …" and "第 3 条"
// count; "第一章 第二条" does not, because 章 stands before the first 条.
std::size_t count_regulation_articles(std::string_view content) {
    std::size_t n = 0;
    std::size_t start = 0;
    while (start <= content.size()) {
        const std::size_t nl = content.find('\n', start);
        std::string line(content.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start));
        std::erase(line, '\r');
        const std::string_view t = core::trim_start_unicode_whitespace(line);
        if (t.starts_with("第")) {
            const std::string_view rest = t.substr(std::string_view("第").size());
            const std::size_t tiao = rest.find("条");
            if (tiao != std::string_view::npos) {
                const std::string_view numerals = core::trim_unicode_whitespace(rest.substr(0, tiao));
                // "第条" has nothing between the two characters and must not count.
                bool ok = !numerals.empty();
                for (const core::Utf8Step& step : core::Utf8Scalars(numerals)) {
                    const char32_t c = step.scalar;
                    ok = ok && ((c >= '0' && c <= '9') || std::u32string_view(U"一二三四五六七八九十百千零〇两").find(c) !=
                                                              std::u32string_view::npos);
                }
                n += ok;
            }
        }
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    return n;
}

// Returns none before touching the disk. An error may come after the note is already written,
// because the log is handled second.
std::expected<std::optional<RegulationWriteBack>, LocalKbError> ingest_regulation_detail(const fs::path& root,
                                                                                         const Json& detail,
                                                                                         const core::Clock& clock) {
    if (!detail.is_object() || !detail.contains("data") || !detail["data"].is_object()) return std::nullopt;
    const Json& data = detail["data"];
    const std::string content = trimmed(text_at(data, "content").value_or(""));
    std::string title = trimmed(text_at(data, "fgmc").value_or(""));
    // A blank fgmc counts as missing, so title is tried next.
    if (title.empty()) title = trimmed(text_at(data, "title").value_or(""));
    if (content.empty() || title.empty()) return std::nullopt;
    const std::string id = regulation_id(data);
    const std::string level = value_or_default(data, "xljb_1", "未标注效力级别");
    const std::string validity = value_or_default(data, "sxx", "未标注时效性");
    const std::string published = value_or_default(data, "fbrq", "未标注");
    const std::string effective = value_or_default(data, "ssrq", "未标注");
    const std::string issuer = value_or_default(data, "fbbm", "未标注");

    const std::size_t articles = count_regulation_articles(content);

    // Both point into detail and stay null when the context or the key is absent.
    const Json* mode = nullptr;
    const Json* refer = nullptr;
    if (auto ctx = detail.find("_quillmark_validity_context"); ctx != detail.end() && ctx->is_object()) {
        if (auto m = ctx->find("mode"); m != ctx->end()) mode = &*m;
        if (auto r = ctx->find("refer_date"); r != ctx->end()) refer = &*r;
    }
    const bool historical = mode && mode->is_string() && mode->get_ref<const std::string&>() == "historical_research_only";
    const std::string refer_date = refer && refer->is_string() ? trimmed(refer->get_ref<const std::string&>()) : "";

    // One clock reading serves the note and the log, so their times cannot fall on different days
    // around midnight.
    const core::SystemTime now = clock.now();
    const std::string fetched_at = fetch_time_text(now);
    const std::string log_date = core::format_local_date(now);

    // Covers the whole read, check and rewrite of log.md; without it two write-backs could each
    // read the old log and one line would be lost. It is held until return, so the notification
    // also runs under it.
    std::lock_guard lock(kb_write_lock());
    auto folder = ensure_kb_folder(root, "raw/notes");
    if (!folder) return std::unexpected(io_error(folder.error()));

    std::string part = id_part(id);
    // Keeps a historical text from overwriting the current one: id "fg123" with date 2020-01-01
    // gives "fg123_history_2020-01-01".
    if (historical) {
        part += "_history";
        if (!refer_date.empty()) part += "_" + sanitize_note_stem(refer_date);
    }
    const fs::path note_path = *folder / ("[元典法规] " + sanitize_note_stem(title) + "_" + part + ".md");

    std::string note;
    note += "---\n";
    note += "type: Raw Legal Material\n";
    note += "kb_level: L1\n";
    note += "wiki_status: pending_review\n";
    note += std::string("validity_scope: ") + (historical ? "historical_research_only" : "current_or_unspecified") + "\n";
    note += "ingest_source: yuandian\n";
    note += "refer_date: " + refer_date + "\n";
    note += "fetched_at: " + fetched_at + "\n";
    // The hash covers the trimmed content only, so the same text fetched at another time hashes
    // the same although fetched_at differs.
    note += "content_sha256: " + core::sha256_hex(content) + "\n";
    note += "---\n";
    note += "# " + title + "\n";
    note += "\n";
    note += "> 来源：元典开放平台 `rh_fg_detail` | 查询时间：" + fetched_at + "\n";
    note += "> 法规 ID：`" + id + "` | 效力级别：" + level + " | 时效性：" + validity + "\n";
    note += "> 发布日期：" + published + " | 实施日期：" + effective + " | 发布部门：" + issuer + "\n";
    note += "\n";
    note += content + "\n";
    if (auto w = replace_file(note_path, note); !w) return std::unexpected(w.error());

    // Uses the full id, not the shortened file name part. A historical fetch gets "id@date", or
    // "id@historical" without a date, and so has its own log line. The backticks in the marker
    // keep id 12 from matching id 123.
    const std::string key = historical ? id + "@" + (refer_date.empty() ? std::string("historical") : refer_date) : id;
    const std::string marker = "元典法规 `" + key + "`";
    const std::string entry = "- " + log_date + " QuillMark 写回 L1 " + marker + "《" + title + "》→ `" +
                              display_note_path(root, note_path) + "`（wiki_status=pending_review，待知识库维护复核提升）\n";

    const fs::path log_path = root / "log.md";
    std::string log;
    std::error_code ec;
    // symlink_status does not follow links, so a log.md that is a link is refused below as not a
    // regular file.
    const auto status = fs::symlink_status(log_path, ec);
    if (!ec && fs::exists(status)) {
        if (!fs::is_regular_file(status)) return std::unexpected(io_error("log.md 不是普通文件"));
        std::ifstream in(log_path, std::ios::binary);
        if (!in) return std::unexpected(io_error("log.md 无法读取"));
        log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected(io_error("log.md 无法读取"));
        // A log we cannot read as text is the lawyer's; never rewrite it.
        if (!core::is_valid_utf8(log)) return std::unexpected(io_error("log.md 不是 UTF-8 文本"));
    } else {
        log = "# log\n";
    }
    // The marker holds no date, so a later fetch of the same key rewrites the note but adds no
    // second line.
    if (log.find(marker) == std::string::npos) {
        // Without this, an entry would run on from a last line that has no line feed.
        if (!log.empty() && !log.ends_with('\n')) log += '\n';
        log += entry;
        if (auto w = replace_file(log_path, log); !w) return std::unexpected(w.error());
    }
    // Reached even when the log was left alone, since the note has been rewritten.
    notify_kb_changed();
    return RegulationWriteBack{note_path, articles};
}

}  // namespace qm::local_kb
