/*
 * Turns a capture request (a link, a paste or a research note) into a staged preview, without
 * writing a note. The JSON is decoded and checked, the knowledge base is resolved, and the
 * material is brought into one article form; the shared last step then plans the note's place,
 * stages the record and answers with its id. Staged records live in one in-memory store for the
 * whole process, reached under its lock, and a take removes the record it returns. Failures on the
 * preview path are returned as short codes and logged where they arise.
 */
#include "law/local_kb/capture_preview.h"

#include <sys/stat.h>

#include <algorithm>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "law/law_source/operations.h"
#include "law/law_source/source.h"
#include "law/local_kb/capture_commit.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Joins text into one line: a run of Unicode whitespace becomes one space, and both ends are
// trimmed. "  a\n\n b " gives "a b".
std::string one_line(std::string_view text) {
    std::string out;
    bool pending = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // A step of length zero still moves on by one byte, so the loop ends on malformed input
        // too.
        const std::size_t len = step.length == 0 ? 1 : step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            pending = true;
        } else {
            // The space is held back until the next visible character. Whitespace at the start is
            // dropped because the output is still empty, and at the end because nothing follows
            // it.
            if (pending && !out.empty()) out += ' ';
            pending = false;
            out.append(text.substr(pos, len));
        }
        pos += len;
    }
    return out;
}


// Absent, or blank after trimming, is none; otherwise the trimmed text.
std::optional<std::string> present(const std::optional<std::string>& s) {
    if (!s || core::is_blank(*s)) return std::nullopt;
    return core::trim_copy(*s);
}

// ---------------------------------------------------------------- decoding

std::string json_type_name(const Json& v) {
    if (v.is_null()) return "null";
    if (v.is_boolean()) return fmt::format("boolean `{}`", v.get<bool>());
    // Integers must be tested before numbers in general, since is_number() is true for them as
    // well.
    if (v.is_number_integer()) return fmt::format("integer `{}`", v.dump());
    if (v.is_number()) return fmt::format("floating point `{}`", v.dump());
    if (v.is_string()) return fmt::format("string \"{}\"", v.get<std::string>());
    if (v.is_array()) return "sequence";
    return "map";
}

// Reads named fields from a JSON object. It holds a reference, so it must not outlive the value it
// was made from.
struct Fields {
    const Json& object;

    // Names are tried in order, so the first spelling wins when an object carries both, as with
    // "law_name" and "lawName". A field holding null is still found.
    const Json* find(std::initializer_list<std::string_view> names) const {
        for (const auto name : names) {
            const auto it = object.find(std::string(name));
            if (it != object.end()) return &*it;
        }
        return nullptr;
    }
    // A required field: null counts as a wrong type, not as missing. The message names the first
    // spelling, whichever one the caller used.
    std::expected<std::string, std::string> text(std::initializer_list<std::string_view> names) const {
        const Json* v = find(names);
        if (v == nullptr) return std::unexpected(fmt::format("missing field `{}`", *names.begin()));
        if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", json_type_name(*v)));
        return v->get<std::string>();
    }
    // Absent and null both mean no value, but another type is still an error. An empty string
    // stays a value here; blanks are dropped later, when the note is built.
    std::expected<std::optional<std::string>, std::string> opt_text(std::initializer_list<std::string_view> names) const {
        const Json* v = find(names);
        if (v == nullptr || v->is_null()) return std::optional<std::string>();
        if (!v->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected a string", json_type_name(*v)));
        return std::optional<std::string>(v->get<std::string>());
    }
};

// Returns the "kind" tag without judging it; the caller rejects unknown tags. Success also proves
// that the value is an object, which the field lookups after it rely on.
std::expected<std::string, std::string> kind_of(const Json& value, std::string_view variants) {
    if (!value.is_object()) return std::unexpected(fmt::format("invalid type: {}, expected internally tagged enum", json_type_name(value)));
    const auto it = value.find("kind");
    if (it == value.end()) return std::unexpected(std::string("missing field `kind`"));
    if (!it->is_string()) return std::unexpected(fmt::format("invalid type: {}, expected variant identifier", json_type_name(*it)));
    (void)variants;
    return it->get<std::string>();
}

// Fields are read by kind, so fields that belong to another kind are ignored, not refused. The
// first bad field ends the decoding with its message.
std::expected<ResearchNoteExcerptInput, std::string> decode_excerpt(const Json& value) {
    const std::string kind = QM_TRY(kind_of(value, "law, kb, case"));
    const Fields f{value};
    ResearchNoteExcerptInput e;
    if (kind == "law") {
        e.kind = ResearchNoteExcerptInput::Kind::law;
        e.law_name = QM_TRY(f.text({"law_name", "lawName"}));
        e.article_number = QM_TRY(f.text({"article_number", "articleNumber"}));
        // A missing suffix becomes an empty string, while a missing effective date stays absent,
        // so the note can say that no date was given.
        e.article_suffix = QM_TRY(f.opt_text({"article_suffix", "articleSuffix"})).value_or("");
        e.effective_date = QM_TRY(f.opt_text({"effective_date", "effectiveDate"}));
    } else if (kind == "kb") {
        e.kind = ResearchNoteExcerptInput::Kind::kb;
        e.relative_path = QM_TRY(f.text({"relative_path", "relativePath"}));
        const auto title = QM_TRY(f.opt_text({"title"}));
        e.has_title = title.has_value();
        e.title = title.value_or("");
    } else if (kind == "case") {
        e.kind = ResearchNoteExcerptInput::Kind::case_;
        e.title = QM_TRY(f.text({"title"}));
        e.case_number = QM_TRY(f.opt_text({"case_number", "caseNumber"}));
    } else {
        return std::unexpected(fmt::format("unknown variant `{}`, expected one of `law`, `kb`, `case`", kind));
    }
    return e;
}

// ---------------------------------------------------------------- files

std::optional<std::string> read_text(const fs::path& path) {
    // Opened in binary mode so that the bytes arrive unchanged, including "\r\n" line ends.
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::stringstream s;
    // For an empty file this sets the fail state of the string stream, not of the file, so the
    // file still reads as empty text.
    s << in.rdbuf();
    if (in.bad()) return std::nullopt;
    std::string text = s.str();
    // A file that is not valid UTF-8 gives no text, and the scan for a known digest passes over
    // it.
    if (!core::is_valid_utf8(text)) return std::nullopt;
    return text;
}

// Makes the readable part of a note's file name. "A/B: C?" first becomes "A-B- C-" and then, with
// its ends trimmed, "A-B- C". A title made of such signs alone gives an empty stem, and the name
// then rests on the id part.
std::string file_stem_from_title(std::string_view title) {
    std::string replaced;
    for (const char c : title) {
        const bool bad = c == '"' || c == '*' || c == '/' || c == ':' || c == '<' || c == '>' || c == '?' ||
                         c == '\\' || c == '|';
        replaced += bad ? '-' : c;
    }
    const std::string collapsed = one_line(replaced);
    // The cut counts characters, not bytes, so a Chinese character is not split. Trimming comes
    // after it because the cut can leave a space or a dash at the end.
    std::string stem(core::prefix_scalars(collapsed, 80));
    const auto edge = [](char c) { return c == ' ' || c == '.' || c == '-' || c == '_'; };
    while (!stem.empty() && edge(stem.front())) stem.erase(stem.begin());
    while (!stem.empty() && edge(stem.back())) stem.pop_back();
    return stem;
}

}  // namespace

// ---------------------------------------------------------------- input

std::expected<KbCaptureInput, std::string> decode_kb_capture_input(const Json& value) {
    // Checks types and required fields only; blank titles, sizes and addresses are left to the
    // validate functions. The message is text for the caller, not one of the short failure codes.
    const std::string kind = QM_TRY(kind_of(value, "link, paste, research_note"));
    const Fields f{value};
    if (kind == "link") return CaptureLinkInput{QM_TRY(f.text({"url"}))};
    if (kind == "paste") {
        CapturePasteInput p;
        p.title = QM_TRY(f.text({"title"}));
        p.body = QM_TRY(f.text({"body"}));
        p.source_name = QM_TRY(f.opt_text({"source_name"}));
        p.author = QM_TRY(f.opt_text({"author"}));
        p.url = QM_TRY(f.opt_text({"url"}));
        p.published_at = QM_TRY(f.opt_text({"published_at"}));
        return p;
    }
    if (kind == "research_note") {
        ResearchNoteInput r;
        r.title = QM_TRY(f.text({"title"}));
        r.question = QM_TRY(f.text({"question"}));
        r.stance = QM_TRY(f.opt_text({"stance"}));
        r.region = QM_TRY(f.opt_text({"region"}));
        r.time_point = QM_TRY(f.opt_text({"time_point", "timePoint"}));
        r.answer = QM_TRY(f.opt_text({"answer"}));
        // A missing or null list means no excerpts. Any other value that is not an array is
        // refused.
        if (const Json* list = f.find({"excerpts"}); list != nullptr && !list->is_null()) {
            if (!list->is_array()) return std::unexpected(fmt::format("invalid type: {}, expected a sequence", json_type_name(*list)));
            // One bad excerpt fails the whole input, so no note is built with an excerpt silently
            // left out.
            for (const Json& item : *list) r.excerpts.push_back(QM_TRY(decode_excerpt(item)));
        }
        return r;
    }
    return std::unexpected(fmt::format("unknown variant `{}`, expected one of `link`, `paste`, `research_note`", kind));
}

// ---------------------------------------------------------------- checks

std::optional<std::string> validate_capture_link(std::string_view trimmed_link) {
    // Expects a link that is already trimmed. The shape is checked first, so "blocked_address" is
    // answered for a well-formed http or https link that the fetch check turns down.
    const auto shape = core::parse_url_shape(trimmed_link);
    if (trimmed_link.empty() || !shape || (shape->scheme != "http" && shape->scheme != "https")) return "unsupported";
    if (check_fetch_url(trimmed_link)) return "blocked_address";
    return std::nullopt;
}

std::optional<std::string> validate_capture_paste(const CapturePasteInput& paste) {
    if (core::is_blank(paste.title)) return "title_required";
    // The size is measured in bytes on the body as received, before it is normalized. A body of
    // exactly the limit passes.
    if (paste.body.size() > kCaptureBodyMaxBytes) return "body_too_large";
    if (paste.body.find('\0') != std::string::npos) return "binary_body";
    // A blank address counts as none. A given one is checked for its scheme but not against the
    // fetch rules, because a paste's address is recorded and not fetched.
    if (const auto url = present(paste.url)) {
        const auto shape = core::parse_url_shape(*url);
        if (!shape || (shape->scheme != "http" && shape->scheme != "https")) return "unsupported";
    }
    return std::nullopt;
}

std::optional<std::string> validate_research_note_input(const ResearchNoteInput& input) {
    if (core::is_blank(input.title)) return "title_required";
    if (core::is_blank(input.question)) return "question_required";
    if (input.excerpts.size() > kResearchNoteMaxExcerpts) return "too_many_excerpts";
    const std::size_t answer_bytes = input.answer ? input.answer->size() : 0;
    // The limit applies to the sum of title, question and answer in bytes. Excerpts have a limit
    // on their count instead.
    if (input.title.size() + input.question.size() + answer_bytes > kCaptureBodyMaxBytes) return "body_too_large";
    const auto has_nul = [](std::string_view s) { return s.find('\0') != std::string_view::npos; };
    if (has_nul(input.title) || has_nul(input.question) || (input.answer && has_nul(*input.answer))) {
        return "binary_body";
    }
    // Law excerpts need a name and an article number because the lookup of the law text is made
    // with them.
    for (const auto& e : input.excerpts) {
        if (e.kind == ResearchNoteExcerptInput::Kind::law && (core::is_blank(e.law_name) || core::is_blank(e.article_number))) {
            return "excerpt_invalid";
        }
    }
    return std::nullopt;
}

// ---------------------------------------------------------------- research notes

std::string capture_timestamp_now(const core::Clock& clock) {
    // The text begins with the ten characters of the date, which research_note_article cuts off as
    // the publish time.
    return core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Seconds);
}

// Cleans one excerpt without any lookup. The law text stays empty here and is filled in by
// fill_research_note_law_bodies.
ResearchNoteExcerpt build_research_note_excerpt(const ResearchNoteExcerptInput& input) {
    ResearchNoteExcerpt e;
    e.kind = input.kind;
    switch (input.kind) {
        case ResearchNoteExcerptInput::Kind::law:
            e.law_name = core::trim_copy(input.law_name);
            e.article_number = core::trim_copy(input.article_number);
            e.article_suffix = core::trim_copy(input.article_suffix);
            e.effective_date = present(input.effective_date);
            break;
        case ResearchNoteExcerptInput::Kind::kb: {
            // Backslashes are turned first, so the search for the last "/" below also works on a
            // Windows path.
            std::string path = core::replace_every(core::trim_copy(input.relative_path), "\\", "/");
            e.relative_path = std::string(core::prefix_scalars(path, 500));
            if (!core::is_blank(input.title)) {
                e.title = core::trim_copy(input.title);
            } else {
                // Without a slash, rfind gives npos, and adding one wraps to 0, so the whole path
                // is taken. "wiki/合同/定金.md" gives "定金.md".
                std::string last = e.relative_path.substr(e.relative_path.rfind('/') + 1);
                // Both endings are tried in turn, so "a.txt.md" loses both and becomes "a".
                if (last.ends_with(".md")) last.resize(last.size() - 3);
                if (last.ends_with(".txt")) last.resize(last.size() - 4);
                e.title = std::move(last);
            }
            break;
        }
        case ResearchNoteExcerptInput::Kind::case_:
            e.title = core::trim_copy(input.title);
            e.case_number = present(input.case_number);
            break;
    }
    return e;
}

// Expects input that has passed validation, since a blank title or question would be kept as an
// empty string. Blank optional fields become absent, so later code need not tell the two apart.
ResearchNote build_research_note(const ResearchNoteInput& input, std::string created_at) {
    ResearchNote note;
    note.title = core::trim_copy(input.title);
    note.question = core::trim_copy(input.question);
    for (const auto& e : input.excerpts) note.excerpts.push_back(build_research_note_excerpt(e));
    note.created_at = std::move(created_at);
    note.stance = present(input.stance);
    note.region = present(input.region);
    note.time_point = present(input.time_point);
    note.answer = present(input.answer);
    return note;
}

ResearchNote fill_research_note_law_bodies(ResearchNote note) {
    const bool any_law = std::any_of(note.excerpts.begin(), note.excerpts.end(), [](const auto& e) {
        return e.kind == ResearchNoteExcerptInput::Kind::law;
    });
    // A note without law excerpts does not open the law source at all.
    if (!any_law) return note;
    auto opened = law_source::open_law_source_from_settings();
    auto* ready = std::get_if<law_source::SourceReady>(&opened);
    // With no source ready, the note goes on with empty law bodies, and the renderer marks those
    // excerpts as pending. A preview does not fail for this.
    if (ready == nullptr) return note;
    for (auto& e : note.excerpts) {
        if (e.kind != ResearchNoteExcerptInput::Kind::law) continue;
        const law_db::LawArticleIdentityInput identity{e.law_name, e.article_number, e.article_suffix, e.effective_date};
        auto view = law_source::get_article_view(ready->source, identity);
        if (!view) {
            // A coded error is taken as the source being unavailable, so no further excerpts are
            // asked for; bodies already filled are kept. Another error costs just the one excerpt.
            if (view.error().kind == law_db::LawDbError::Kind::Coded) {
                base::append_diagnostic_log_line("[kb_capture] law source unavailable, bodies left pending");
                // Leaves the loop, not the function, so the source is still closed below.
                break;
            }
            continue;
        }
        // An article that was not found leaves the body empty, which shows in the note as pending.
        if (view->found && view->article) e.body = view->article->content;
    }
    law_source::close_law_source(std::move(ready->source));
    return note;
}

namespace {

// The parts that tell one excerpt from another. The law text is left out, so the same note keeps
// its id whether or not the text could be fetched.
std::string excerpt_identity(const ResearchNoteExcerpt& e) {
    switch (e.kind) {
        case ResearchNoteExcerptInput::Kind::law:
            return fmt::format("law|{}|{}|{}|{}", e.law_name, e.article_number, e.article_suffix,
                               e.effective_date.value_or(""));
        case ResearchNoteExcerptInput::Kind::kb: return fmt::format("kb|{}|{}", e.relative_path, e.title);
        case ResearchNoteExcerptInput::Kind::case_: return fmt::format("case|{}|{}", e.title, e.case_number.value_or(""));
    }
    return {};
}

}  // namespace

// The result is both the note's body and the input of its digest. A change to the wording or the
// blank lines here changes the digest, and notes already stored would no longer be matched by it.
std::string render_research_note_body(const ResearchNote& note) {
    std::vector<std::string> lines = {"## 问题", "", note.question, ""};
    if (note.answer && !core::is_blank(*note.answer)) {
        for (const auto& l : {std::string("## 答复"), std::string(), core::trim_copy(*note.answer), std::string()})
            lines.push_back(l);
    }
    if (!note.excerpts.empty()) {
        lines.push_back("## 摘录");
        lines.push_back("");
        std::size_t n = 0;
        for (const auto& e : note.excerpts) {
            std::string line;
            switch (e.kind) {
                case ResearchNoteExcerptInput::Kind::law:
                    line = "**法条**《" + e.law_name + "》" + e.article_number + e.article_suffix + "（施行日 " +
                           (e.effective_date && !core::is_blank(*e.effective_date) ? core::trim_copy(*e.effective_date)
                                                                                 : std::string("未标注施行日")) +
                           "）";
                    // The mark depends on the missing text alone, so it covers a source that was
                    // not ready, a failed lookup and an unknown article alike.
                    if (!e.body) line += "（待核：本机法条库未取到）";
                    break;
                case ResearchNoteExcerptInput::Kind::kb: line = "**知识库** `" + e.relative_path + "` " + e.title; break;
                case ResearchNoteExcerptInput::Kind::case_:
                    line = "**案例** " + e.title;
                    if (e.case_number && !core::is_blank(*e.case_number))
                        line += "（" + core::trim_copy(*e.case_number) + "）";
                    break;
            }
            // The number runs across the kinds: a law excerpt followed by a knowledge base page
            // gives 1 and 2.
            lines.push_back(std::to_string(++n) + ". " + line);
            if (e.kind == ResearchNoteExcerptInput::Kind::law && e.body) {
                lines.push_back("");
                // The three spaces match the width of "1. ", placing the quote under its list
                // item. Folding the article into one line lets a single "> " cover text of several
                // paragraphs.
                lines.push_back("   > " + one_line(*e.body));
            }
            lines.push_back("");
        }
    }
    std::string out;
    // Since the last entry is an empty string, the body ends with a blank line, and the digest
    // covers that too.
    for (const auto& l : lines) out += l + "\n";
    return out;
}

// Gives a research note the same form as an article, so that planning and staging need no second
// path. Fill in the law texts first, because the text and digest are fixed here.
WebArticleCapture research_note_article(const ResearchNote& note) {
    WebArticleCapture a;
    a.title = note.title;
    a.account_name = "研究笔记";
    // "2026-01-02T03:04:05+08:00" gives "2026-01-02".
    a.publish_time = std::string(core::prefix_scalars(note.created_at, 10));
    // The id comes from the title, the question and the excerpts in their order. Answer, stance,
    // region and time point do not count, so changing them keeps the file name.
    std::string identity = note.title + "\n" + note.question;
    for (const auto& e : note.excerpts) identity += "\n" + excerpt_identity(e);
    // Sixteen hex digits are just what plan_kb_note_file takes into the file name.
    a.canonical_id = core::sha256_hex(identity).substr(0, 16);
    a.text = render_research_note_body(note);
    // The creation time is not part of the body, so the same note previewed on another day still
    // has the same digest.
    a.content_sha256 = core::sha256_hex(a.text);
    a.source_kind = CaptureSourceKind::research_note;
    a.status = CaptureStatus::ok;
    return a;
}

// ---------------------------------------------------------------- pastes

WebArticleCapture article_from_pasted_text(std::string_view title, std::string_view body,
                                           const std::optional<std::string>& source_name,
                                           const std::optional<std::string>& url,
                                           const std::optional<std::string>& published_at) {
    WebArticleCapture a;
    a.source_kind = CaptureSourceKind::pasted;
    // Normalizing comes first because the emptiness check and the digest both work on the cleaned
    // text. Two pastes that differ only in outer spaces or blank lines then count as the same.
    a.text = normalize_pasted_body(body);
    // Returned before title and id are set; the caller must look at the status first and turns
    // this one into "too_short".
    if (a.text.empty()) {
        a.status = CaptureStatus::too_short;
        a.text.clear();
        return a;
    }
    a.title = core::trim_copy(title);
    a.account_name = source_name ? core::trim_copy(*source_name) : std::string();
    a.publish_time = published_at ? core::trim_copy(*published_at) : std::string();
    a.content_sha256 = core::sha256_hex(a.text);
    // The id is tried in three steps: the one known from the link, then a digest of the link, and
    // without a link the start of the text's digest. It is therefore not empty when the text is
    // not.
    if (const auto link = present(url)) {
        a.canonical_id = article_canonical_id(*link);
        if (a.canonical_id.empty()) a.canonical_id = core::sha256_hex(*link).substr(0, 16);
    } else {
        a.canonical_id = a.content_sha256.substr(0, 16);
    }
    return a;
}

// ---------------------------------------------------------------- planning

std::optional<std::string> note_header_value(std::string_view text, std::string_view key) {
    // Looks up one key in the "---" header of a note. Text without an opening or a closing "---"
    // has no header and gives none, so a matching line in the body is not mistaken for a header
    // value.
    const std::string_view rest = core::trim_start_unicode_whitespace(text);
    if (!rest.starts_with("---")) return std::nullopt;
    const std::string_view after = rest.substr(3);
    const std::size_t end = after.find("\n---");
    if (end == std::string_view::npos) return std::nullopt;
    std::string_view header = after.substr(0, end);
    while (true) {
        const std::size_t nl = header.find('\n');
        // On the last line nl is npos, and substr then takes the rest; the loop ends after that
        // line has been handled.
        std::string_view line = header.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        // The line is split at its first colon, so a value with colons of its own stays whole:
        // "fetched_at: 2026-01-02T03:04:05+08:00" keeps the full time.
        if (const std::size_t colon = line.find(':'); colon != std::string_view::npos) {
            if (core::trim_unicode_whitespace(line.substr(0, colon)) == key) {
                // Surrounding quotes are removed, double ones before single ones. Escapes inside
                // the value are not decoded, which does not matter for a digest.
                std::string_view value = core::trim_unicode_whitespace(line.substr(colon + 1));
                while (!value.empty() && value.front() == '"') value.remove_prefix(1);
                while (!value.empty() && value.back() == '"') value.remove_suffix(1);
                while (!value.empty() && value.front() == '\'') value.remove_prefix(1);
                while (!value.empty() && value.back() == '\'') value.remove_suffix(1);
                // An empty value such as url: "" does not count as found, and the search goes on
                // to later lines with the same key.
                if (!value.empty()) return std::string(value);
            }
        }
        if (nl == std::string_view::npos) break;
        header = header.substr(nl + 1);
    }
    return std::nullopt;
}

// The folder is resolved on each call, so a notes folder that has become a link is refused before
// anything in it is looked at.
std::expected<KbNotePlan, LocalKbError> plan_capture_note(const fs::path& root, const WebArticleCapture& capture) {
    const fs::path folder = QM_TRY(resolve_kb_notes_dir(root));
    return plan_kb_note_file(folder, capture);
}

// Decides where a capture belongs and whether it is already stored: first by file name, then by
// the digest in the headers of the other notes. It creates nothing. The folder must already have
// come through resolve_kb_notes_dir.
std::expected<KbNotePlan, LocalKbError> plan_kb_note_file(const fs::path& folder, const WebArticleCapture& capture) {
    std::string slug;
    // Keeps ASCII letters and digits up to sixteen, so the id cannot bring separators into the
    // path. "ab-c_1" gives "abc1".
    for (const char c : capture.canonical_id) {
        if (slug.size() == 16) break;
        if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) slug += c;
    }
    if (slug.empty()) slug = "article";
    const std::string prefix = capture.source_kind == CaptureSourceKind::research_note ? "[研究笔记]" : "[参考文章]";
    const std::string name = prefix + " " + file_stem_from_title(capture.title) + "_" + slug + ".md";
    KbNotePlan plan{folder / name, "raw/notes/" + name, core::count_scalars(capture.text), false};
    std::error_code ec;
    // The link itself is examined, not its target, so even a dangling link occupies the name. A
    // match by name is enough; contents are not compared. A failed query is not taken as a match,
    // and the digest scan follows.
    if (fs::symlink_status(plan.absolute_path, ec).type() != fs::file_type::not_found && !ec) {
        plan.in_library = true;
        return plan;
    }
    // A folder that does not exist yet holds no notes, so the plan for a new file stands.
    if (!capture.content_sha256.empty() && fs::is_directory(folder, ec)) {
        fs::directory_iterator it(folder, ec);
        if (ec) return std::unexpected(LocalKbError::io(ec.value()));
        for (const fs::directory_iterator end; it != end; it.increment(ec)) {
            if (ec) return std::unexpected(LocalKbError::io(ec.value()));
            if (it->path().extension() != ".md") continue;
            const auto text = read_text(it->path());
            // A note that cannot be read as text is passed over, so one damaged file does not
            // block captures.
            if (!text) continue;
            if (note_header_value(*text, "content_sha256") == capture.content_sha256) {
                plan.in_library = true;
                // The plan now points to the note that was found, whose name can differ from the
                // planned one, for example when the same text was stored under another title.
                plan.absolute_path = it->path();
                plan.relative_path = "raw/notes/" + it->path().filename().string();
                return plan;
            }
        }
        // A failed increment turns the iterator into the end iterator and leaves the loop, so the
        // error has to be picked up here. Without this, a broken scan would pass for "not in the
        // library".
        if (ec) return std::unexpected(LocalKbError::io(ec.value()));
    }
    return plan;
}

// ---------------------------------------------------------------- the store

namespace {

// Keeps the mutex beside the store it protects; the functions below reach the store through a
// guard on this mutex.
struct StoreCell {
    std::mutex mu;
    CapturePreviewStore store;
};

StoreCell& store_cell() {
    // Made on first use, which the language keeps to one thread. Because it stays alive, code
    // still running while the process exits can use it.
    static StoreCell* cell = new StoreCell();  // never destroyed
    return *cell;
}

// The limit itself is stale: with the lifetime of 600 seconds that the tests show, 599 is fresh
// and 600 is not.
bool is_stale(const StagedCapture& r, core::SteadyTime now) { return now - r.staged_at >= kCapturePreviewLifetime; }

}  // namespace

// The store stays locked for as long as the returned guard lives. The mutex is not recursive, so a
// function that already holds a guard passes it on and does not call this again.
CapturePreviewGuard lock_capture_preview_store() { return CapturePreviewGuard(store_cell().mu); }

// The guard is asked for as proof that the caller holds the lock; it is not read. Do not keep the
// reference after the guard is gone.
CapturePreviewStore& capture_preview_store(const CapturePreviewGuard&) { return store_cell().store; }

// Stale records go first, so that they do not push out fresh ones when the limits are applied.
void store_capture_preview(const CapturePreviewGuard& guard, StagedCapture record, core::SteadyTime now) {
    auto& records = capture_preview_store(guard).records;
    std::erase_if(records, [&](const StagedCapture& r) { return is_stale(r, now); });
    records.push_back(std::move(record));
    const auto total = [&] {
        std::uint64_t sum = 0;
        for (const auto& r : records) sum += r.size;
        return sum;
    };
    // New records are added at the end, so the front is the oldest and goes first. The total is
    // counted again on each turn because the last removal changed it.
    while (!records.empty() && (records.size() > kCapturePreviewMaxRecords || total() > kCapturePreviewMaxBytes)) {
        records.erase(records.begin());
    }
}

std::expected<StagedCapture, TakeCaptureFailure> take_capture_preview(const CapturePreviewGuard& guard,
                                                                      std::string_view preview_id,
                                                                      core::SteadyTime now) {
    auto& records = capture_preview_store(guard).records;
    const auto it = std::find_if(records.begin(), records.end(), [&](const auto& r) { return r.preview_id == preview_id; });
    if (it == records.end()) {
        // A miss is also used to drop stale records, so previews nobody commits do not stay until
        // the next one is stored.
        std::erase_if(records, [&](const StagedCapture& r) { return is_stale(r, now); });
        return std::unexpected(TakeCaptureFailure::not_found);
    }
    // The record is moved out before erase, which ends the iterator's validity. Removing it before
    // the age check means that an expired id is answered "expired" once and "not_found" after
    // that.
    StagedCapture record = std::move(*it);
    records.erase(it);
    // A staging instant after `now` counts as fresh.
    if (now > record.staged_at && is_stale(record, now)) return std::unexpected(TakeCaptureFailure::expired);
    return record;
}

// ---------------------------------------------------------------- the preview

std::string capture_excerpt(std::string_view body) { return one_line(core::prefix_scalars(body, 300)); }

// Logs the code and hands it back, so a failure is recorded where it is returned. The log line
// carries the code alone, without the address or the captured text.
std::string capture_failure_code(std::string_view code) {
    base::append_diagnostic_log_line("[kb_capture] code=" + std::string(code));
    return std::string(code);
}

// A missing root, a root that is not a folder and a path that leaves the root share one code;
// other kinds become "io_error". It logs through capture_failure_code, so do not wrap its result
// in that again.
std::string capture_failure_code_of(const LocalKbError& error) {
    const auto kind = error.kind;
    const bool unsafe = kind == LocalKbError::Kind::RootNotFound || kind == LocalKbError::Kind::RootNotDirectory ||
                        kind == LocalKbError::Kind::PathEscape;
    return capture_failure_code(unsafe ? "kb_path_unsafe" : "io_error");
}

// The shared last step of the three kinds: plan, stage, answer. Material already in the library is
// staged too, and the commit then answers the existing note.
std::expected<Json, std::string> finish_capture_preview(const KbLayout& layout, std::string_view source_url,
                                                        const WebArticleCapture& article, std::string_view author,
                                                        std::optional<ResearchNote> note, const core::Clock& clock) {
    // The task gets its own copies of the root and the article, so it depends on nothing in this
    // frame. The scan of the notes folder runs on the pool while this call waits.
    auto task = core::WorkerPool::shared().submit([root = layout.root, article] { return plan_capture_note(root, article); });
    auto done = task.wait();
    // Two layers can fail: the task itself, answered as "internal", and the planning inside it,
    // whose error is turned into a code on the next line.
    if (!done) return std::unexpected(capture_failure_code("internal"));
    if (!*done) return std::unexpected(capture_failure_code_of(done->error()));
    const KbNotePlan plan = std::move(**done);
    StagedCapture staged;
    staged.preview_id = core::new_uuid_v4();
    // Kept so that the commit can tell whether the knowledge base was switched in the meantime.
    staged.kb_root = layout.root;
    staged.source_url = std::string(source_url);
    staged.article = article;
    staged.author = std::string(author);
    staged.research_note = std::move(note);
    // Steady time, so changing the system's date neither expires a preview nor keeps it alive.
    staged.staged_at = clock.steady_now();
    // This is what the record counts towards the store's byte limit.
    staged.size = article.title.size() + article.text.size();
    // Copied now because the record is moved into the store before the answer is built.
    const std::string preview_id = staged.preview_id;
    {
        // The block ends the lock before logging and building the answer, so other previews and
        // commits wait only for the insertion.
        auto guard = lock_capture_preview_store();
        store_capture_preview(guard, std::move(staged), clock.steady_now());
    }
    base::append_diagnostic_log_line(fmt::format("[kb_capture] preview code=ok chars={} in_library={}",
                                                 plan.content_chars, plan.in_library ? "true" : "false"));
    Json out = Json::object();
    out["code"] = "ok";
    out["title"] = article.title;
    out["source_name"] = article.account_name;
    out["author"] = std::string(author);
    out["published_at"] = article.publish_time;
    out["content_chars"] = plan.content_chars;
    out["excerpt"] = capture_excerpt(article.text);
    out["in_library"] = plan.in_library;
    // Null for new material; otherwise the path of the stored note, which is then also the planned
    // path below.
    out["existing_relative_path"] = plan.in_library ? Json(plan.relative_path) : Json();
    out["preview_id"] = preview_id;
    // Where the note is, or would be stored: the page shows it before the commit.
    out["planned_relative_path"] = plan.relative_path;
    return out;
}

// Each branch checks its input before it resolves the knowledge base, so a bad request gets its
// own code even when none is configured.
std::expected<Json, std::string> preview_kb_capture(const KbCaptureInput& input, const WebFetchNetwork& network,
                                                    const core::CancelToken& cancel) {
    if (const auto* link = std::get_if<CaptureLinkInput>(&input)) {
        const std::string url = core::trim_copy(link->url);
        if (auto code = validate_capture_link(url)) return std::unexpected(capture_failure_code(*code));
        // Resolved before the fetch, so no page is loaded that could not be stored anyway.
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return std::unexpected(capture_failure_code("kb_not_configured"));
        auto page = fetch_article_html_coded(url, network, cancel);
        if (!page) return std::unexpected(capture_failure_code(page.error().code));
        const WebArticleCapture capture = parse_article_page(url, *page);
        // Statuses other than ok end here under their own code, and nothing is staged for them.
        switch (capture.status) {
            case CaptureStatus::verification_page: return std::unexpected(capture_failure_code("verification_page"));
            case CaptureStatus::deleted: return std::unexpected(capture_failure_code("deleted"));
            case CaptureStatus::too_short: return std::unexpected(capture_failure_code("too_short"));
            case CaptureStatus::ok: break;
        }
        return finish_capture_preview(*layout, url, capture, "", std::nullopt);
    }
    if (const auto* paste = std::get_if<CapturePasteInput>(&input)) {
        if (auto code = validate_capture_paste(*paste)) return std::unexpected(capture_failure_code(*code));
        const auto layout = resolve_configured_kb_layout();
        if (!layout) return std::unexpected(capture_failure_code("kb_not_configured"));
        const std::string url = present(paste->url).value_or("");
        const WebArticleCapture capture =
            article_from_pasted_text(paste->title, paste->body, paste->source_name, present(paste->url), paste->published_at);
        if (capture.status != CaptureStatus::ok) return std::unexpected(capture_failure_code("too_short"));
        return finish_capture_preview(*layout, url, capture,
                                      paste->author ? core::trim_copy(*paste->author) : std::string(), std::nullopt);
    }
    // The two branches above have returned, so the research note is the alternative that remains.
    const auto& research = std::get<ResearchNoteInput>(input);
    if (auto code = validate_research_note_input(research)) return std::unexpected(capture_failure_code(*code));
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return std::unexpected(capture_failure_code("kb_not_configured"));
    ResearchNote note = fill_research_note_law_bodies(build_research_note(research, capture_timestamp_now()));
    // Built after the law texts are filled in, since they are part of the body and its digest. The
    // note itself is moved on the next line and is not usable afterwards.
    const WebArticleCapture capture = research_note_article(note);
    return finish_capture_preview(*layout, "", capture, "", std::move(note));
}

}  // namespace qm::local_kb
