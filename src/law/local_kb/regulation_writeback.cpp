/*
 * Turns JSON answers about regulations and court cases, and free-form captures, into Markdown
 * notes with a "---" header. The regulation and case writers first pull trimmed fields from the
 * answer and return an empty optional when too little is there to keep. They then take the shared
 * write lock, ensure raw/notes exists, replace the note file, add one line to log.md and announce
 * the change. Captured notes follow the same order but skip the log and recognise repeats by a key
 * hash stored in the note header. The cache helpers near the end only compute names and text and
 * touch no disk.
 */
#include "law/local_kb/regulation_writeback.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <mutex>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/entry_write.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// A member that yields no text and one that is blank after trimming both end in the fallback, so
// the lines built from these values are not left with an empty slot.
std::string value_or_default(const Json& data, std::string_view key, std::string_view fallback) {
    auto v = core::json_text_member(data, key);
    std::string t = v ? core::trim_copy(*v) : std::string();
    return t.empty() ? std::string(fallback) : t;
}

// The first key that is present decides. If fgid exists but is blank or not a string, the answer
// is "unknown" and id is not consulted; id counts only when fgid is absent. The value is returned
// untrimmed.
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

// Keeps the first 12 ASCII letters and digits and drops the rest, so "ab-12/x" becomes "ab12x". An
// id with none of these, such as one wholly in Chinese, becomes "unknown", so the file name part
// is not empty.
std::string id_part(std::string_view id) {
    std::string out;
    for (char c : id) {
        if (out.size() == 12) break;
        if ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) out += c;
    }
    return out.empty() ? "unknown" : out;
}

std::string fetch_time_text(core::SystemTime now) {
    std::string t = core::format_rfc3339_local(now, core::Rfc3339Digits::Seconds);
    // A zero offset is shortened to the equivalent Z: "08:00:00+00:00" ends up as "08:00:00Z". The
    // 6 is the length of "+00:00"; other offsets stay as they are.
    if (t.ends_with("+00:00")) t.replace(t.size() - 6, 6, "Z");
    return t;
}

LocalKbError io_error(std::string detail) { return LocalKbError::of(LocalKbError::Kind::Io, std::move(detail)); }

std::expected<void, LocalKbError> replace_file(const fs::path& path, std::string_view bytes) {
    struct stat st {};
    // A rewrite carries over the permission bits of the existing file. The mask 07777 strips the
    // file type bits that st_mode also holds. When stat fails, as it does for a new file, the
    // default user mode applies.
    const mode_t mode = ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : core::user_file_mode();
    if (auto w = core::atomic_replace_file(path, bytes, mode); !w) return std::unexpected(io_error(w.error().text()));
    return {};
}

// Appends the line to the base's log.md unless the marker is already there.
// A log that is not a regular file or not text is the lawyer's: never rewritten.
std::expected<void, LocalKbError> append_kb_log_line(const fs::path& root, std::string_view marker,
                                                     std::string_view entry) {
    const fs::path log_path = root / "log.md";
    std::string log;
    std::error_code ec;
    // symlink_status looks at the entry itself, not its target, so a log.md that is a symbolic
    // link fails the regular-file test below and is refused instead of being followed.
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
    // When the marker is already in the log, the file is left untouched and the call still
    // succeeds. This is what lets a regulation or case be written back repeatedly with a single
    // log line.
    if (log.find(marker) == std::string::npos) {
        // A log edited by hand may lack a final newline; without this the new entry would be glued
        // onto its last line.
        if (!log.empty() && !log.ends_with('\n')) log += '\n';
        log += entry;
        if (auto w = replace_file(log_path, log); !w) return std::unexpected(w.error());
    }
    return {};
}

}  // namespace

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
            // The blank is only remembered here and written when the next visible character
            // arrives. Leading whitespace is dropped because collapsed is still empty, and
            // trailing whitespace because nothing follows it.
            pending_blank = !collapsed.empty();
            continue;
        }
        if (pending_blank) collapsed += ' ';
        pending_blank = false;
        core::append_utf8(collapsed, step.scalar);
    }
    // The cut to 100 scalars comes before the edge trim, so a blank or dash exposed by the cut is
    // removed too. The trimmed characters are all ASCII, so removing single bytes cannot split a
    // multi-byte character.
    std::string_view cut = core::prefix_scalars(collapsed, 100);
    auto trim_char = [](char c) { return c == ' ' || c == '.' || c == '-' || c == '_'; };
    while (!cut.empty() && trim_char(cut.front())) cut.remove_prefix(1);
    while (!cut.empty() && trim_char(cut.back())) cut.remove_suffix(1);
    return std::string(cut);
}

std::string display_note_path(const fs::path&, const fs::path& path) {
    std::string out = path.string();
    if (const char* home = std::getenv("HOME"); home && *home) {
        // The comparison is purely lexical and goes by path component. With HOME=/home/u,
        // /home/u/kb/a.md is shown as ~/kb/a.md, while /home/u2/a.md gives a relative path
        // starting with ".." and keeps its full form. Home itself gives "." and is also left in
        // full.
        const fs::path h = fs::path(home).lexically_normal();
        const fs::path rel = path.lexically_normal().lexically_relative(h);
        if (!rel.empty() && *rel.begin() != ".." && rel != ".") out = "~/" + rel.string();
    }
    for (char& c : out)
        if (c == '\\') c = '/';
    return out;
}

// Counts the lines that open with an article number: 第, then only digits or the listed Chinese
// numerals, then 条. "第十二条 …" and "第 3 条" count; "第三章" does not, nor does a mention in mid-sentence
// such as "根据第五条". Only the first 条 after the opening 第 is considered.
std::size_t count_regulation_articles(std::string_view content) {
    std::size_t n = 0;
    std::size_t start = 0;
    // The test includes start equal to the size, so text ending in a newline gets one last empty
    // line, which adds nothing. The loop really ends at the break once no newline is left.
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
                // An empty numeral part must fail here, because the loop below would not run and
                // "第条" would otherwise count.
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

// An empty optional means the answer held nothing worth a note: no data object, or a blank content
// or title. An error means a step on disk failed. On success the caller gets the note path and the
// article count.
std::expected<std::optional<RegulationWriteBack>, LocalKbError> ingest_regulation_detail(const fs::path& root,
                                                                                         const Json& detail,
                                                                                         const core::Clock& clock) {
    if (!detail.is_object() || !detail.contains("data") || !detail["data"].is_object()) return std::nullopt;
    const Json& data = detail["data"];
    const std::string content = core::trim_copy(core::json_text_member(data, "content").value_or(""));
    std::string title = core::trim_copy(core::json_text_member(data, "fgmc").value_or(""));
    if (title.empty()) title = core::trim_copy(core::json_text_member(data, "title").value_or(""));
    if (content.empty() || title.empty()) return std::nullopt;
    const std::string id = regulation_id(data);
    const std::string level = value_or_default(data, "xljb_1", "未标注效力级别");
    const std::string validity = value_or_default(data, "sxx", "未标注时效性");
    const std::string published = value_or_default(data, "fbrq", "未标注");
    const std::string effective = value_or_default(data, "ssrq", "未标注");
    const std::string issuer = value_or_default(data, "fbbm", "未标注");

    const std::size_t articles = count_regulation_articles(content);

    const Json* mode = nullptr;
    const Json* refer = nullptr;
    if (auto ctx = detail.find("_quillmark_validity_context"); ctx != detail.end() && ctx->is_object()) {
        if (auto m = ctx->find("mode"); m != ctx->end()) mode = &*m;
        if (auto r = ctx->find("refer_date"); r != ctx->end()) refer = &*r;
    }
    // Only this exact string marks the note as historical. An absent, non-string or different mode
    // is recorded as current_or_unspecified.
    const bool historical = mode && mode->is_string() && mode->get_ref<const std::string&>() == "historical_research_only";
    const std::string refer_date =
        refer && refer->is_string() ? core::trim_copy(refer->get_ref<const std::string&>()) : "";

    // One clock reading feeds both the fetch time and the log date, so the two cannot disagree
    // when a write straddles midnight.
    const core::SystemTime now = clock.now();
    const std::string fetched_at = fetch_time_text(now);
    const std::string log_date = core::format_local_date(now);

    // Held until return, so it spans the folder, the note and the read-then-replace of log.md.
    // Without it, two writers could read the same log and the later replacement would lose the
    // other's line. notify_kb_changed also runs while it is held.
    std::lock_guard lock(kb_write_lock());
    auto folder = ensure_kb_folder(root, "raw/notes");
    if (!folder) return std::unexpected(io_error(folder.error()));

    // Historical material gets its own file name, so it does not replace the current note of the
    // same regulation. Id "abc123" with refer date 2015-01-01 gives "abc123_history_2015-01-01";
    // with no date it gives "abc123_history".
    std::string part = id_part(id);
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
    // The hash covers the trimmed content alone, without the header or the newline added after the
    // body. Anyone checking it must strip both first.
    note += "content_sha256: " + core::sha256_hex(content) + "\n";
    note += "---\n";
    note += "# " + title + "\n";
    note += "\n";
    note += "> 来源：元典开放平台 `rh_fg_detail` | 查询时间：" + fetched_at + "\n";
    note += "> 法规 ID：`" + id + "` | 效力级别：" + level + " | 时效性：" + validity + "\n";
    note += "> 发布日期：" + published + " | 实施日期：" + effective + " | 发布部门：" + issuer + "\n";
    note += "\n";
    note += content + "\n";
    // The note goes to disk before the log line, so a failed note write does not leave an entry
    // pointing at nothing.
    if (auto w = replace_file(note_path, note); !w) return std::unexpected(w.error());

    // Follows the same split as the file name but with the full id: "abc123", "abc123@2015-01-01"
    // or "abc123@historical". The current text and each refer date therefore get their own log
    // line.
    const std::string key = historical ? id + "@" + (refer_date.empty() ? std::string("historical") : refer_date) : id;
    // The closing backtick belongs to the marker; without it, a search for id "12" would also
    // match a logged "123".
    const std::string marker = "元典法规 `" + key + "`";
    const std::string entry = "- " + log_date + " QuillMark 写回 L1 " + marker + "《" + title + "》→ `" +
                              display_note_path(root, note_path) + "`（wiki_status=pending_review，待知识库维护复核提升）\n";

    // A log failure is reported although the note is already in place. Calling again with the same
    // answer replaces that note and tries the log once more.
    if (auto logged = append_kb_log_line(root, marker, entry); !logged) return std::unexpected(logged.error());
    notify_kb_changed();
    return RegulationWriteBack{note_path, articles};
}

// ---------------------------------------------------------------- case judgments

std::optional<std::string> nonblank_field(const Json& object, std::string_view key) {
    // Unlike value_or_default, this lets the caller see that a field is missing or blank, so it
    // can serve both as a test and as a link in a value_or chain.
    auto v = core::json_text_member(object, key);
    if (!v) return std::nullopt;
    std::string t = core::trim_copy(*v);
    if (t.empty()) return std::nullopt;
    return t;
}

bool section_names_contain(const Json& record, std::initializer_list<std::string_view> words) {
    auto it = record.is_object() ? record.find("section") : record.end();
    if (!record.is_object() || it == record.end() || !it->is_array()) return false;
    // Words are matched as substrings of each section's name, so a longer name that contains one
    // of them also counts.
    for (const auto& s : *it) {
        auto name = core::json_text_member(s, "name");
        if (!name) continue;
        for (auto w : words)
            if (name->find(w) != std::string::npos) return true;
    }
    return false;
}

// Demands both a reasoning part and a result part. Each can be shown in three ways: its own field,
// a typical phrase in the content, or a section name. Content with "本院认为" and "判决如下" passes with
// no other fields, while content with only the first fails.
bool case_has_reasoning_and_result(const Json& record) {
    auto content = nonblank_field(record, "content");
    if (!content) return false;
    auto holds = [&](std::initializer_list<std::string_view> words) {
        for (auto w : words)
            if (content->find(w) != std::string::npos) return true;
        return false;
    };
    const bool reasoning = nonblank_field(record, "fxgc") || holds({"本院认为", "裁判分析"}) ||
                           section_names_contain(record, {"裁判分析", "法院认为"});
    if (!reasoning) return false;
    return nonblank_field(record, "pjjg") || holds({"判决如下", "裁定如下", "判决结果", "裁判结果"}) ||
           section_names_contain(record, {"裁判结果", "判决结果"});
}

namespace {

// The case records of an answer: "data" as a list, or "data"."lst".
const Json* case_records(const Json& answer) {
    // The returned pointer refers into the answer, so the answer must outlive it and stay
    // unmodified. Null means neither list shape was found; an empty list is still returned as a
    // list.
    if (!answer.is_object()) return nullptr;
    auto d = answer.find("data");
    if (d == answer.end()) return nullptr;
    if (d->is_array()) return &*d;
    if (d->is_object())
        if (auto l = d->find("lst"); l != d->end() && l->is_array()) return &*l;
    return nullptr;
}

}  // namespace

const Json* first_case_record(const Json& answer) {
    const Json* list = case_records(answer);
    if (!list || list->empty() || !(*list)[0].is_object()) return nullptr;
    return &(*list)[0];
}

// True only for an answer with exactly one record that has content but lacks the reasoning or the
// result. No record, several records or blank content all give false, so false does not mean the
// text is complete.
bool case_fulltext_fails_quality_gate(const Json& answer) {
    const Json* list = case_records(answer);
    if (!list || list->size() != 1 || !(*list)[0].is_object()) return false;
    return nonblank_field((*list)[0], "content") && !case_has_reasoning_and_result((*list)[0]);
}

// Keeps only the first record, and only if it has content, a case number (ah) and a court (jbdw)
// and passes case_has_reasoning_and_result. Otherwise it returns an empty optional before taking
// the lock or touching the disk.
std::expected<std::optional<CaseNoteWrite>, LocalKbError> promote_case_note(const fs::path& root, const Json& answer,
                                                                           const core::Clock& clock) {
    const Json* c = first_case_record(answer);
    if (!c) return std::nullopt;
    auto content = nonblank_field(*c, "content");
    auto case_no = nonblank_field(*c, "ah");
    auto court = nonblank_field(*c, "jbdw");
    if (!content || !case_no || !court) return std::nullopt;
    if (!case_has_reasoning_and_result(*c)) return std::nullopt;
    const std::size_t chars = core::count_scalars(*content);
    // Falls back from id to scid to the case number. The last was checked above, so the id is
    // never blank.
    const std::string id = nonblank_field(*c, "id").value_or(nonblank_field(*c, "scid").value_or(*case_no));
    auto field = [&](std::string_view key) { return nonblank_field(*c, key).value_or("未标注"); };
    std::string cause;
    // The cause may come as a list or as plain text. List items that are blank or not strings are
    // skipped and the rest joined, so ["合同纠纷", "", "借款"] gives "合同纠纷、借款".
    if (auto ay = c->find("ay"); ay != c->end() && ay->is_array()) {
        for (const auto& v : *ay)
            if (v.is_string() && !core::is_blank(v.get<std::string>()))
                cause += (cause.empty() ? "" : "、") + core::trim_copy(v.get<std::string>());
    } else if (auto t = nonblank_field(*c, "ay")) {
        cause = *t;
    }
    if (cause.empty()) cause = "未标注";
    const auto url = nonblank_field(*c, "url");

    const core::SystemTime now = clock.now();
    const std::string fetched_at = fetch_time_text(now);
    std::lock_guard lock(kb_write_lock());
    auto folder = ensure_kb_folder(root, "raw/notes");
    if (!folder) return std::unexpected(io_error(folder.error()));
    // The name depends only on the case number and the first 12 scalars of the id, so fetching the
    // case again replaces its note. The id part is sanitized as well because it comes from the
    // answer and may hold a slash.
    const fs::path note_path = *folder / ("[元典案例] " + sanitize_note_stem(*case_no) + "_" +
                                          sanitize_note_stem(core::prefix_scalars(id, 12)) + ".md");
    std::string note;
    note += "---\n";
    note += "type: Raw Legal Material\n";
    note += "material_kind: case_judgment\n";
    note += "kb_level: L1\n";
    note += "wiki_status: pending_review\n";
    note += "ingest_source: yuandian\n";
    note += "source_endpoint: rh_case_details\n";
    // The id and the case number are the only header values taken as free text from the answer,
    // hence json_quote. The others are fixed words, a hash or a timestamp.
    note += "yuandian_id: " + json_quote(id) + "\n";
    note += "case_no: " + json_quote(*case_no) + "\n";
    note += "content_sha256: " + core::sha256_hex(*content) + "\n";
    note += "fetched_at: " + fetched_at + "\n";
    note += "---\n";
    note += "# " + *case_no + "\n\n";
    note += "> 来源：元典开放平台 `rh_case_details` | 查询时间：" + fetched_at + "\n";
    note += "> 法院：" + *court + " | 裁判日期：" + field("cprq") + " | 审理程序：" + field("spcx") + "\n";
    note += "> 案由：" + cause + " | 文书类型：" + field("wszl") + " | 案例类型：" + field("type") + "\n";
    note += "> 元典 ID：`" + id + "`" + (url ? " | 原始链接：" + *url : std::string()) + "\n\n";
    note += *content + "\n";
    if (auto w = replace_file(note_path, note); !w) return std::unexpected(w.error());
    const std::string marker = "元典案例 `" + id + "`";
    const std::string entry = "- " + core::format_local_date(now) + " QuillMark 写回 L1 " + marker + "（" + *case_no +
                              "）→ `" + display_note_path(root, note_path) +
                              "`（wiki_status=pending_review，待知识库维护复核提升）\n";
    if (auto logged = append_kb_log_line(root, marker, entry); !logged) return std::unexpected(logged.error());
    notify_kb_changed();
    return CaseNoteWrite{note_path, chars};
}

// ---------------------------------------------------------------- detail notes of the cache

std::string cache_name_slug(std::string_view text) {
    std::string out;
    // Going byte by byte is fine for UTF-8, where bytes of multi-byte characters never equal these
    // ASCII ones. A slash becomes its full-width form so that it cannot act as a directory
    // separator.
    for (char ch : text) {
        if (ch == '\r' || ch == '\n' || ch == ' ') out += '_';
        else if (ch == '/') out += "／";
        else out += ch;
    }
    return std::string(core::prefix_scalars(out, 40));
}

// Puts a warning block ahead of the content when the answer is marked historical_research_only;
// otherwise the content comes back unchanged.
std::string apply_historical_note(const Json& annotated, std::string content) {
    if (!annotated.is_object()) return content;
    const Json::json_pointer mode("/_quillmark_validity_context/mode");
    if (!annotated.contains(mode) || annotated.at(mode) != "historical_research_only") return content;
    std::string validity = "失效或非现行历史版本";
    for (const char* p : {"/data/sxx", "/data/validity", "/_quillmark_validity_context/inactive_sources/0/validity"}) {
        const Json::json_pointer ptr(p);
        if (!annotated.contains(ptr)) continue;
        if (annotated.at(ptr).is_string()) validity = annotated.at(ptr).get<std::string>();
        // The first path that exists ends the search, even if its value is not a string; the
        // default wording then stays.
        break;
    }
    return "> validity_scope: historical_research_only\n> 时效性：" + validity +
           "\n> 警告：仅供历史适用法研究；不得作为现行有效依据，引用前必须核实施行区间和后续修订。\n\n" + content;
}

// Gives an empty result for tools other than the three handled here and for blank content. Missing
// ids and names get placeholder text instead, so a note with usable content is still produced.
std::optional<DetailNote> detail_note_of(std::string_view tool, const Json& annotated) {
    if (!annotated.is_object()) return std::nullopt;
    auto text_ptr = [&](const char* p) -> std::optional<std::string> {
        const Json::json_pointer ptr(p);
        if (!annotated.contains(ptr) || !annotated.at(ptr).is_string()) return std::nullopt;
        return annotated.at(ptr).get<std::string>();
    };
    DetailNote n;
    if (tool == "rh_case_details") {
        const Json* c = first_case_record(annotated);
        if (!c) return std::nullopt;
        auto content = core::json_text_member(*c, "content");
        if (!content || core::is_blank(*content)) return std::nullopt;
        n.kind = "案例";
        n.id = core::json_text_member(*c, "ah").value_or("未知案号");
        n.name = n.id;
        n.content = *content;
        return n;
    }
    if (tool != "rh_fg_detail" && tool != "rh_ft_detail") return std::nullopt;
    auto content = text_ptr("/data/content");
    if (!content || core::is_blank(*content)) return std::nullopt;
    // Regulations and single articles may carry the historical warning; the case branch above
    // returns its content as it came.
    n.content = apply_historical_note(annotated, *content);
    if (tool == "rh_fg_detail") {
        n.kind = "法规";
        n.id = text_ptr("/data/fgid").value_or(text_ptr("/data/id").value_or("na"));
        n.name = text_ptr("/data/fgmc").value_or("未命名法规");
        return n;
    }
    n.kind = "法条";
    n.id = text_ptr("/data/id").value_or("na");
    const std::string fgmc = text_ptr("/data/fgmc").value_or("");
    const std::string ftnum = text_ptr("/data/ftnum").value_or(text_ptr("/data/ft_num").value_or(""));
    // Avoids doubling the article wording: "第十二条" is appended as it stands, while a bare "12"
    // becomes "第12条". With no number, the name is the regulation title alone.
    if (ftnum.empty()) n.name = fgmc;
    else if (ftnum.size() > 2 && ftnum.starts_with("第") && ftnum.find("条") != std::string::npos) n.name = fgmc + " " + ftnum;
    else n.name = fgmc + " 第" + ftnum + "条";
    return n;
}

// The refer date comes from the call's arguments, not from the answer, and keeps a dated lookup
// apart from the plain one. For example, 法规, "abc", "民法典" and 2015-01-01 give
// "法规-abc_民法典_历史-2015-01-01.md".
std::string detail_note_file_name(const DetailNote& note, const Json& arguments) {
    std::string name = note.kind + "-" + cache_name_slug(note.id) + "_" + cache_name_slug(note.name);
    if (arguments.is_object())
        if (auto r = arguments.find("refer_date"); r != arguments.end() && r->is_string() && !core::is_blank(r->get<std::string>()))
            name += "_历史-" + cache_name_slug(r->get<std::string>());
    return name + ".md";
}

std::string render_detail_note(const DetailNote& note, std::string_view tool, std::string_view cached_at) {
    std::string text = "---\ncached_at: " + std::string(cached_at) + "\nquery_type: " + std::string(tool) +
                       "\ntype: " + note.kind + "\nid: " + note.id + "\nname: " + note.name + "\n---\n\n# " + note.name +
                       "\n\n" + note.content;
    if (!text.ends_with('\n')) text += '\n';
    return text;
}

// ---------------------------------------------------------------- captured notes

std::expected<KbNoteCapture, LocalKbError> capture_kb_note(const fs::path& root, std::string_view folder_name,
                                                           std::string_view kind, std::string_view title,
                                                           std::string_view body, std::string_view source,
                                                           std::string_view captured_at, std::string_view dedup_key) {
    // Only dedup_key decides whether two captures are the same; title and body play no part. The
    // comparison reaches only notes directly inside the given folder.
    const std::string digest = core::sha256_hex(dedup_key);
    const std::string marker = "dedup_key_sha256: " + digest + "\n";
    std::lock_guard lock(kb_write_lock());
    auto folder = ensure_kb_folder(root, folder_name);
    if (!folder) return std::unexpected(io_error(folder.error()));
    // A note of the same key saved before, in its header.
    std::error_code ec;
    // A directory error ends the scan without failing the capture, which then goes on as if no
    // earlier note had been found.
    for (fs::directory_iterator it(*folder, ec), end; !ec && it != end; it.increment(ec)) {
        if (it->path().extension() != ".md" || !it->is_regular_file(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        std::string head(4096, '\0');
        in.read(head.data(), static_cast<std::streamsize>(head.size()));
        // A note shorter than 4096 bytes makes the read stop early, so gcount supplies the real
        // length. A file that cannot be opened gives an empty head and simply does not match.
        head.resize(static_cast<std::size_t>(in.gcount()));
        // Starting at 4 skips the opening "---\n". The header must close within the bytes read, or
        // the file does not match.
        const auto header_end = head.find("\n---\n", 4);
        // The marker is sought only inside the header, so a body quoting it is no match. The +1
        // keeps the newline after the last header line; the marker ends in a newline and is
        // written as that last line, so it would be missed without it.
        if (head.starts_with("---\n") && header_end != std::string::npos &&
            head.substr(0, header_end + 1).find(marker) != std::string::npos)
            return KbNoteCapture{it->path(), false};
    }
    std::string stem = sanitize_note_stem(title);
    if (stem.empty()) stem = "note";
    fs::path note_path = *folder / (stem + "_" + digest.substr(0, 12) + ".md");
    // Where the regulation and case writers replace their file, this one looks for a free name by
    // adding _2, _3 and so on. That matters when a file with the expected name exists but its
    // header no longer holds the marker. Using symlink_status makes a dangling link count as
    // taken.
    for (int n = 2; fs::exists(fs::symlink_status(note_path, ec)); ++n)
        note_path = *folder / (stem + "_" + digest.substr(0, 12) + "_" + std::to_string(n) + ".md");
    std::string note;
    note += "---\n";
    note += "type: " + std::string(kind) + "\n";
    note += "wiki_status: pending_review\n";
    note += "source: " + std::string(source) + "\n";
    note += "captured_at: " + std::string(captured_at) + "\n";
    // Must remain the same text the scan above searches for; with a changed format, notes already
    // saved would no longer be recognised.
    note += marker;
    note += "---\n";
    std::string heading(title);
    // A line break in the title would end the heading early and spill the rest into the body, so
    // it becomes a blank.
    std::replace_if(heading.begin(), heading.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    note += "# " + heading + "\n\n";
    note += std::string(body) + "\n";
    if (auto w = replace_file(note_path, note); !w) return std::unexpected(w.error());
    notify_kb_changed();
    // The flag tells a new note (true) from one found by its key (false). In the latter case
    // nothing is written, the new body is not stored and no change is announced.
    return KbNoteCapture{note_path, true};
}

}  // namespace qm::local_kb
