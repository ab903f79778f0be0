/*
 * Turns form data and a pending note into a new card file in two separate calls, with a store in
 * process memory between them. A preview decodes and normalises the form, looks up the laws,
 * renders the Markdown and stages it with a hash of the note; a commit takes that staged record
 * out, writes exactly the staged text and then tries to mark the note. The store is a deque behind
 * one mutex, while file changes during a commit happen under the knowledge base's write lock.
 * Inner helpers return bare codes, and the preview, commit and prefill entry points log them once
 * on the way out.
 */
#include "tools/kb_curate/kb_cards.h"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <future>
#include <mutex>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "tools/kb_curate/kb_issues.h"
#include "tools/kb_curate/kb_mentions.h"
#include "law/local_kb/capture_commit.h"
#include "law/local_kb/entry_write.h"
#include "law/local_kb/layout.h"

namespace qm::kb_curate {

namespace fs = std::filesystem;
using core::Json;

// Decoding accepts a tier only when it equals one of these strings exactly. The first label is
// also spelled out in preview_kb_card, where it triggers the verified law rule, so a change of
// wording must be made in both places.
const std::vector<std::string> kGistTierLabels = {"条文", "司法文件", "权威解读", "裁判口径", "论证意见", "参考观点"};

namespace {

// The UTF-8 form of U+FEFF. It is not Unicode white space, so trimming does not remove it and it
// has to be stripped by name.
constexpr std::string_view kBom = "\xEF\xBB\xBF";

// White space is let through before the range test, so a tab passes although it lies below 0x20,
// while U+0007 or U+007F is reported.
bool has_control(std::string_view text) {
    for (core::Utf8Step s : core::Utf8Scalars(text))
        if (!core::is_unicode_whitespace(s.scalar) && (s.scalar < 0x20 || (s.scalar >= 0x7F && s.scalar <= 0x9F)))
            return true;
    return false;
}

// The limit counts Unicode scalars, not bytes: a title of 200 Chinese characters takes about 600
// bytes and still meets a limit of 200.
bool too_long_or_control(std::string_view text, std::size_t max_chars) {
    return core::count_scalars(text) > max_chars || has_control(text);
}

// Text that is blank after collapsing becomes none, so later code need only ask whether the value
// is there and never renders an empty field.
std::optional<std::string> collapsed_optional(const std::optional<std::string>& v) {
    if (!v) return std::nullopt;
    std::string c = local_kb::collapse_whitespace(*v);
    if (c.empty()) return std::nullopt;
    return c;
}

// A key that is present but blank counts as missing, which lets the prefill rules go on to their
// next key.
std::optional<std::string> header_value(std::string_view header, std::string_view key) {
    auto v = local_kb::read_card_header_value(header, key);
    if (!v || core::is_blank(*v)) return std::nullopt;
    return v;
}

// An absent member gives none and leaves bad alone; a member of another type also gives none but
// raises bad. The flag is never lowered here, so a caller can read many members with one flag and
// test it once at the end.
std::optional<std::string> string_member(const Json& o, const char* key, bool& bad) {
    const Json* member = core::json_member(o, key, core::JsonNull::absent);
    if (member == nullptr) return std::nullopt;
    if (!member->is_string()) {
        bad = true;
        return std::nullopt;
    }
    return member->get<std::string>();
}

// Lookup failures as the card writes them.
std::string card_write_code(const local_kb::LocalKbError& e) {
    using K = local_kb::LocalKbError::Kind;
    // These codes answer a failed write of the card. An occupied target gets the same code as the
    // check made during the preview, so a caller sees one code for a name clash whichever step
    // finds it.
    switch (e.kind) {
        case K::PathEscape: case K::RootNotFound: case K::RootNotDirectory: return "kb_path_unsafe";
        case K::FileTooLarge: case K::BinaryFile: return "too_big";
        case K::InvalidTarget: return "card_exists";
        default: return "io_error";
    }
}

// The sources folder through the gate; a folder that is a link is refused.
std::expected<fs::path, std::string> resolve_kb_sources_dir(const fs::path& root) {
    auto dir = local_kb::resolve_kb_relative_path(root, "wiki/sources");
    if (!dir) return std::unexpected("kb_path_unsafe");
    struct stat st {};
    // lstat describes the link itself, where stat would describe the folder it points to. If lstat
    // fails, for instance because the folder does not exist yet, the path is still returned.
    if (::lstat(dir->c_str(), &st) == 0 && S_ISLNK(st.st_mode)) return std::unexpected("kb_path_unsafe");
    return *dir;
}

// Guards the deque below. The functions that touch the deque take this lock themselves, and
// std::mutex is not recursive, so they must not call one another while holding it.
std::mutex& store_lock() {
    static std::mutex m;
    return m;
}
// Cards are appended at the back, so the front is the one stored longest and is the first to go
// when space runs short.
std::deque<StagedCard>& store() {
    static std::deque<StagedCard> s;
    return s;
}
std::function<CardMonoTime()>& clock_override() {
    static std::function<CardMonoTime()> f;
    return f;
}

// An age that cannot be computed (the clock reads earlier) counts as fresh.
bool aged_out(const StagedCard& c, CardMonoTime now) {
    // The limit itself counts as too old: with a lifetime of 600 seconds, a card is fresh at 599
    // seconds and aged out at 600.
    return now >= c.staged_at && now - c.staged_at >= kCardPreviewLifetime;
}

std::string rfc3339_now(std::chrono::seconds ahead = std::chrono::seconds{0}) {
    return core::format_rfc3339_local(core::system_clock_instance().now() + ahead, core::Rfc3339Digits::Seconds);
}

// These keys are the ones decode_kb_card_input reads from a lawMentions item, so an identity
// handed out by the prefill can come back unchanged in the form. A missing date is written as
// null, which decoding reads as absent.
Json identity_json(const LawArticleIdentityInput& i) {
    Json j = Json::object();
    j["law_name"] = i.law_name;
    j["article_number"] = i.article_number;
    j["article_suffix"] = i.article_suffix;
    j["effective_date"] = i.effective_date ? Json(*i.effective_date) : Json(nullptr);
    return j;
}

// Unlike the date inside the identity, note and source are left out altogether when there is none.
Json lookup_result_json(const LawLookupResult& r) {
    Json j = Json::object();
    j["identity"] = identity_json(r.identity);
    j["label"] = r.label;
    j["found"] = r.found;
    if (r.note) j["note"] = *r.note;
    if (r.source) j["source"] = *r.source;
    return j;
}

// Runs blocking work on its own thread; a task that throws is "internal".
template <class F>
auto on_blocking_thread(F&& f) -> decltype(f()) {
    // The get() makes the caller wait for the task, which is why callers may pass lambdas that
    // capture their locals by reference. The catch covers both a task that throws and a thread
    // that cannot be started. The task must return an expected with a string error, or the catch
    // branch does not compile.
    try {
        return std::async(std::launch::async, std::forward<F>(f)).get();
    } catch (...) {
        return std::unexpected(std::string("internal"));
    }
}

// Works on a copy of the environment's lookup settings and puts in the root already resolved for
// this request, so that laws and card refer to the same knowledge base.
LawLookupEnv lookup_env_for(const CardFlowEnv& env, const fs::path& root) {
    LawLookupEnv lookup = env.lookup;
    lookup.kb_root = root;
    return lookup;
}

}  // namespace

// Header and body are views into file.text, cut by offsets. They are valid only while this note
// lives and its text is not changed or moved away.
std::string_view KbRawNote::header() const {
    return std::string_view(file.text).substr(span.header_start, span.header_end - span.header_start);
}
std::string_view KbRawNote::body() const { return std::string_view(file.text).substr(span.body_start); }

// The effective date is left out here; it is kept in the struct for the card's law lines.
Json KbCardLawCheck::to_json() const {
    Json j = Json::object();
    j["label"] = label;
    j["found"] = found;
    if (note) j["note"] = *note;
    if (source) j["source"] = *source;
    return j;
}

std::string kb_curate_failure_code(std::string_view code) {
    base::append_diagnostic_log_line("[kb_curate] code=" + std::string(code));
    return std::string(code);
}

// Checks shape only: types, list items and tier names. Missing strings become empty and are judged
// later by validate_kb_card_input. Unknown members are ignored, and a null list counts as an
// absent one.
std::expected<KbCardInput, std::string> decode_kb_card_input(const Json& raw) {
    if (!raw.is_object()) return std::unexpected("invalid_input");
    bool bad = false;
    KbCardInput in;
    in.source_path = string_member(raw, "sourcePath", bad).value_or("");
    in.title = string_member(raw, "title", bad).value_or("");
    in.applies_at = string_member(raw, "appliesAt", bad);
    in.source_kind = string_member(raw, "sourceKind", bad);
    if (auto g = raw.find("gist"); g != raw.end() && !g->is_null()) {
        if (!g->is_array()) return std::unexpected("invalid_input");
        for (const Json& item : *g) {
            if (!item.is_object()) return std::unexpected("invalid_input");
            GistItem gi{string_member(item, "text", bad).value_or(""), string_member(item, "tier", bad).value_or("")};
            // A missing or non-string tier has become an empty string by now, matches no label and
            // is refused here.
            if (std::find(kGistTierLabels.begin(), kGistTierLabels.end(), gi.tier) == kGistTierLabels.end())
                return std::unexpected("invalid_input");
            in.gist.push_back(std::move(gi));
        }
    }
    if (auto m = raw.find("lawMentions"); m != raw.end() && !m->is_null()) {
        if (!m->is_array()) return std::unexpected("invalid_input");
        for (const Json& item : *m) {
            if (!item.is_object()) return std::unexpected("invalid_input");
            LawArticleIdentityInput id;
            id.law_name = string_member(item, "law_name", bad).value_or("");
            id.article_number = string_member(item, "article_number", bad).value_or("");
            id.article_suffix = string_member(item, "article_suffix", bad).value_or("");
            id.effective_date = string_member(item, "effective_date", bad);
            in.law_mentions.push_back(std::move(id));
        }
    }
    // Tested after the last string_member call, so one wrong type anywhere in the form rejects the
    // whole input.
    if (bad) return std::unexpected("invalid_input");
    return in;
}

// Text is normalised before it is measured, so surplus spaces do not count towards a limit. The
// order of the checks decides which code is reported: a form with neither title nor points answers
// title_required.
std::expected<KbCardInput, std::string> validate_kb_card_input(KbCardInput in) {
    in.title = local_kb::collapse_whitespace(in.title);
    if (in.title.empty()) return std::unexpected("title_required");
    if (too_long_or_control(in.title, 200)) return std::unexpected("invalid_input");

    // There are two limits. The raw list may hold 60 points and the list without blank ones 30: 40
    // points with 15 blank leave 25 and pass, 40 with 5 blank leave 35 and fail, and 61 fail even
    // if all are blank.
    if (in.gist.size() > 60) return std::unexpected("too_many_items");
    std::vector<GistItem> kept;
    for (auto& g : in.gist) {
        g.text = local_kb::collapse_whitespace(g.text);
        if (g.text.empty()) continue;
        if (too_long_or_control(g.text, 2000)) return std::unexpected("invalid_input");
        kept.push_back(std::move(g));
    }
    if (kept.empty()) return std::unexpected("gist_required");
    if (kept.size() > 30) return std::unexpected("too_many_items");
    in.gist = std::move(kept);

    in.applies_at = collapsed_optional(in.applies_at);
    if (in.applies_at && too_long_or_control(*in.applies_at, 100)) return std::unexpected("invalid_input");

    // The same 60 is the cap prefill_kb_card gives to find_law_mentions, so a prefilled list does
    // not exceed it. Lowering only this one would make the form refuse its own prefill.
    if (in.law_mentions.size() > 60) return std::unexpected("too_many_items");
    for (auto& m : in.law_mentions) {
        m.law_name = local_kb::collapse_whitespace(m.law_name);
        m.article_number = local_kb::collapse_whitespace(m.article_number);
        m.article_suffix = local_kb::collapse_whitespace(m.article_suffix);
        m.effective_date = collapsed_optional(m.effective_date);
        // A law needs a name and an article number; suffix and date may be empty.
        if (m.law_name.empty() || m.article_number.empty()) return std::unexpected("invalid_input");
        for (const std::string* t : {&m.law_name, &m.article_number, &m.article_suffix})
            if (too_long_or_control(*t, 200)) return std::unexpected("invalid_input");
        if (m.effective_date && core::count_scalars(*m.effective_date) > 200) return std::unexpected("invalid_input");
    }

    // The path is trimmed at its ends but not collapsed, because a run of spaces inside it may be
    // part of the real file name.
    in.source_path = std::string(core::trim_unicode_whitespace(in.source_path));
    if (in.source_path.empty()) return std::unexpected("not_found");

    in.source_kind = collapsed_optional(in.source_kind);
    if (in.source_kind && too_long_or_control(*in.source_kind, 20)) return std::unexpected("invalid_input");
    return in;
}

// Decides whether a note may still be carded: it must lie under raw/notes, not be a research note
// by file name or by header, and have wiki_status pending_review. A committed note carries carded
// instead, so it is turned away here the next time.
std::expected<KbRawNote, std::string> load_pending_raw_note(const fs::path& root, std::string_view relative_path) {
    auto file = QM_TRY(local_kb::read_kb_text_file(root, relative_path));
    // Tests the path that the read returned, not the caller's spelling of it.
    if (!file.relative_path.starts_with("raw/notes/")) return std::unexpected("not_pending");
    const std::string_view name = std::string_view(file.relative_path).substr(file.relative_path.rfind('/') + 1);
    if (name.starts_with("[研究笔记]")) return std::unexpected("not_pending");
    const auto span = local_kb::find_card_header(file.text);
    if (!span) return std::unexpected("not_pending");
    // The span holds offsets, so it stays correct after the text moves into the note. The name
    // view above refers to the moved file and must not be used from here on.
    KbRawNote note{std::move(file), *span};
    const std::string_view header = note.header();
    if (local_kb::read_card_header_value(header, "material_kind") == "research_note")
        return std::unexpected("not_pending");
    if (local_kb::read_card_header_value(header, "wiki_status") != "pending_review") return std::unexpected("not_pending");
    return note;
}

// Turns pairs into header edits, a value meaning set and none meaning remove. The text as it was
// read goes along with the path, so callers must pass a note whose text is still the one they
// based their decision on.
std::expected<void, std::string> update_kb_curate_header(const KbRawNote& note,
                                                         const std::vector<CurateHeaderUpdate>& updates,
                                                         const local_kb::RewriteSeam& seam) {
    std::vector<local_kb::CardHeaderEdit> edits;
    for (const auto& [key, value] : updates)
        edits.push_back(value ? local_kb::CardHeaderEdit::set(key, *value) : local_kb::CardHeaderEdit::remove(key));
    auto done = local_kb::edit_card_header(note.file.path, note.file.text, edits, local_kb::kVerificationKeys, seam);
    if (!done)
        return std::unexpected(done.error() == local_kb::CardEditFailure::NoHeader ? std::string("not_pending")
                                                                                   : local_kb::card_edit_code(done.error()));
    return {};
}

// The path depends on the title alone, so two titles that yield the same stem compete for one file
// and the second is refused as card_exists.
std::string kb_card_relative_path(std::string_view title) {
    return "wiki/sources/" + local_kb::kb_file_stem_from_title(title) + ".md";
}

// Because the header is cut off first, setting wiki_status in the note does not alter this hash.
// It therefore differs in purpose from source_text_sha256, which covers the whole file and notices
// header edits too. Text without a header is hashed whole.
std::string kb_card_source_hash(std::string_view text) {
    std::string_view body = text;
    if (auto span = local_kb::find_card_header(text)) body = text.substr(span->body_start);
    if (body.starts_with(kBom)) body.remove_prefix(kBom.size());
    return core::sha256_hex(core::trim_unicode_whitespace(body));
}

// Reads no clock and no file, so the preview text depends only on the arguments. The title, path
// and other free text in the front matter go through json_quote, so that quotes or colons in them
// cannot break its lines; the body uses the plain text.
std::string render_kb_card_markdown(const KbCardInput& in, const KbRawNote& note,
                                    const std::optional<std::string>& source_name,
                                    const std::vector<KbCardLawCheck>& checks, std::string_view now_text) {
    using local_kb::json_quote;
    const std::string& src = note.file.relative_path;
    std::string md = "---\nkb_level: L2\nwiki_status: curated\n";
    md += "title: " + json_quote(in.title) + "\n";
    md += "source_path: " + json_quote(src) + "\n";
    md += "source_paths:\n  - " + json_quote(src) + "\n";
    md += "lawyer_verified: true\n";
    // The three dates start out equal, since the card is verified, created and curated in one act.
    for (const char* k : {"verified_at", "created_at", "curated_at"}) md += fmt::format("{}: {}\n", k, now_text);
    if (in.applies_at) md += "applies_at: " + json_quote(*in.applies_at) + "\n";
    if (in.source_kind) md += "source_kind: " + json_quote(*in.source_kind) + "\n";
    if (source_name) md += "source_name: " + json_quote(*source_name) + "\n";
    md += "source_sha256: " + kb_card_source_hash(note.file.text) + "\n";
    // Collects each tier once, in order of first use: points with 条文, 参考观点, 条文 give "条文、参考观点".
    std::vector<std::string> tiers;
    for (const auto& g : in.gist)
        if (std::find(tiers.begin(), tiers.end(), g.tier) == tiers.end()) tiers.push_back(g.tier);
    std::string joined;
    for (const auto& t : tiers) joined += (joined.empty() ? "" : "、") + t;
    md += "gist_tiers: " + json_quote(joined) + "\n";
    // Counts only laws that were found, so three checks with one missing give 2.
    md += fmt::format("verified_laws: {}\n", std::count_if(checks.begin(), checks.end(), [](auto& c) { return c.found; }));
    md += "---\n\n# " + in.title + "\n\n";
    md += "> 原文：`" + src + "`";
    if (in.source_kind) md += " | 类型：" + *in.source_kind;
    if (source_name) md += " | 来源：" + *source_name;
    md += "\n\n## 要旨\n\n";
    for (const auto& g : in.gist) md += "- **" + g.tier + "**：" + g.text + "\n";
    if (in.applies_at) md += "\n## 适用时间\n\n" + *in.applies_at + "\n";
    if (!checks.empty()) {
        md += "\n## 文中法条\n\n";
        for (const auto& c : checks) {
            // A blank date is treated as none, so the line never shows an empty date. The branches
            // below test for a law not found first, so such a line shows its note and neither date
            // nor source.
            std::optional<std::string> date;
            if (c.effective_date && !core::is_blank(*c.effective_date))
                date = std::string(core::trim_unicode_whitespace(*c.effective_date));
            if (!c.found) md += "- " + c.label + "（待核：" + c.note.value_or("本机法条库未取到") + "）\n";
            else if (date && c.source) md += "- " + c.label + "（施行日 " + *date + "，出处：" + *c.source + "）\n";
            else if (date) md += "- " + c.label + "（施行日 " + *date + "）\n";
            else if (c.source) md += "- " + c.label + "（出处：" + *c.source + "）\n";
            else md += "- " + c.label + "\n";
        }
    }
    return md;
}

// Writes nothing to disk. It reloads the note, so one that has stopped being pending since the
// form was opened is refused here.
std::expected<StagedCard, std::string> build_kb_card_preview(const fs::path& root, const KbCardInput& in,
                                                             const std::vector<KbCardLawCheck>& checks,
                                                             std::string_view now_text) {
    const KbRawNote note = QM_TRY(load_pending_raw_note(root, in.source_path));
    // Called only for its refusal; the folder path it returns is not needed.
    QM_TRY(resolve_kb_sources_dir(root));
    const std::string rel = kb_card_relative_path(in.title);
    auto target = local_kb::resolve_kb_relative_path(root, rel);
    if (!target) return std::unexpected("kb_path_unsafe");
    struct stat st {};
    // Anything at the target path counts as taken, including a link whose target does not exist,
    // because lstat does not follow it. The commit has to face the question again, as a file may
    // appear in between.
    if (::lstat(target->c_str(), &st) == 0) return std::unexpected("card_exists");
    StagedCard card;
    card.markdown = render_kb_card_markdown(in, note, prefill_source_name(note.header()), checks, now_text);
    card.preview_id = core::new_uuid_v4();
    card.kb_root = root;
    card.source_path = note.file.relative_path;
    // Hash of the whole note, header included; commit_kb_card compares it to decide whether the
    // note may be marked.
    card.source_text_sha256 = core::sha256_hex(note.file.text);
    card.relative_path = rel;
    card.law_checks = checks;
    card.staged_at = card_preview_now();
    // An approximate weight, text plus title in bytes, used only for the store's byte limit.
    card.size = card.markdown.size() + in.title.size();
    return card;
}

void set_card_preview_clock_for_testing(std::function<CardMonoTime()> now) { clock_override() = std::move(now); }
CardMonoTime card_preview_now() { return clock_override() ? clock_override()() : std::chrono::steady_clock::now(); }

// Makes room in two steps: aged cards go first, then the front is dropped until both limits hold.
// The new card's own staging time serves as the present moment.
void store_card_preview(StagedCard card) {
    std::lock_guard lock(store_lock());
    auto& s = store();
    std::erase_if(s, [&](const StagedCard& c) { return aged_out(c, card.staged_at); });
    s.push_back(std::move(card));
    // Summed afresh on every round of the loop below, since each removal changes it. With a limit
    // of 16 MiB, three cards of 7 MiB make 21, so the oldest goes and 14 remain; a ninth card
    // pushes out the oldest whatever the sizes.
    auto total = [&] {
        std::uint64_t n = 0;
        for (const auto& c : s) n += c.size;
        return n;
    };
    while (s.size() > kCardPreviewCapacity || (s.size() > 0 && total() > kCardPreviewBytes)) s.pop_front();
}

// A preview can be taken once. The record leaves the store before its age is judged, so an old one
// answers expired the first time and not_found after that.
std::expected<StagedCard, std::string> take_card_preview(std::string_view preview_id) {
    const std::string_view id = core::trim_unicode_whitespace(preview_id);
    const CardMonoTime now = card_preview_now();
    std::lock_guard lock(store_lock());
    auto& s = store();
    auto it = std::find_if(s.begin(), s.end(), [&](const StagedCard& c) { return c.preview_id == id; });
    if (it == s.end()) {
        // A miss is used to drop aged cards, which would otherwise stay until the next store. This
        // is also why an aged card may answer not_found without ever having answered expired.
        std::erase_if(s, [&](const StagedCard& c) { return aged_out(c, now); });
        return std::unexpected("not_found");
    }
    StagedCard card = std::move(*it);
    s.erase(it);
    if (aged_out(card, now)) return std::unexpected("expired");
    return card;
}

void clear_card_previews_for_testing() {
    std::lock_guard lock(store_lock());
    store().clear();
}

// Strips folders and one .md ending: raw/notes/a.md gives a, and a name without a slash is kept
// from its start.
std::string kb_file_stem(std::string_view relative_path) {
    std::string_view name = relative_path.substr(relative_path.rfind('/') == std::string_view::npos
                                                     ? 0
                                                     : relative_path.rfind('/') + 1);
    if (name.ends_with(".md")) name.remove_suffix(3);
    return std::string(name);
}

// Tries the header title, then the first heading in the body that has text, then the file name, so
// there is a suggestion even for a bare note.
std::string prefill_card_title(const KbRawNote& note) {
    if (auto t = header_value(note.header(), "title")) {
        std::string c = local_kb::collapse_whitespace(*t);
        if (!c.empty()) return c;
    }
    const std::string_view body = note.body();
    std::size_t pos = 0;
    while (pos < body.size()) {
        const std::size_t nl = body.find('\n', pos);
        const std::string_view line =
            core::trim_unicode_whitespace(body.substr(pos, nl == std::string_view::npos ? body.npos : nl - pos));
        pos = nl == std::string_view::npos ? body.size() : nl + 1;
        // A heading of any level counts, with or without a space after the signs. A line of signs
        // alone yields empty text and the search goes on.
        if (!line.starts_with('#')) continue;
        std::string_view rest = line;
        while (rest.starts_with('#')) rest.remove_prefix(1);
        std::string c = local_kb::collapse_whitespace(rest);
        if (!c.empty()) return c;
    }
    return kb_file_stem(note.file.relative_path);
}

// The order of the keys is the order of preference; the first one that is not blank wins.
std::optional<std::string> prefill_source_name(std::string_view header) {
    for (const char* key : {"account_name", "source_name", "author"})
        if (auto v = header_value(header, key)) return collapsed_optional(v);
    return std::nullopt;
}

std::optional<std::string> prefill_card_date(std::string_view header) {
    // The first key with a value settles the matter: whatever read_card_date makes of it is
    // returned, and later keys are not tried.
    for (const char* key : {"publish_time", "created_at", "fetched_at"})
        if (auto v = header_value(header, key)) return read_card_date(*v);
    return std::nullopt;
}

std::optional<std::string> prefill_source_kind(std::string_view relative_path, std::string_view header) {
    if (auto kind = header_value(header, "material_kind")) {
        if (*kind == "article" || *kind == "web_article" || *kind == "wechat_mp_opinion") return "文章";
        if (*kind == "case_judgment") return "判决";
        // A material_kind that is present but not listed ends the search with none; the file name
        // is consulted only when the header gives no kind.
        return std::nullopt;
    }
    const std::string_view name = relative_path.substr(relative_path.rfind('/') == std::string_view::npos
                                                           ? 0
                                                           : relative_path.rfind('/') + 1);
    if (name.starts_with("[元典法规]") || name.starts_with("[国法]")) return "法规";
    return std::nullopt;
}

// Only the root and the time text are filled in. The root is resolved on each call, so a changed
// setting takes effect between preview and commit. The empty hooks model_label and commit_seam are
// tested before use and simply skipped.
CardFlowEnv default_card_flow_env() {
    CardFlowEnv env;
    env.kb_root = []() -> std::optional<fs::path> {
        auto layout = local_kb::resolve_configured_kb_layout();
        if (!layout) return std::nullopt;
        return layout->root;
    };
    env.now_text = [] { return rfc3339_now(); };
    return env;
}

// Cheap checks of the form come first, then the root, the law lookup and finally the disk work, so
// a malformed form costs no lookup.
std::expected<Json, std::string> preview_kb_card(const CardFlowEnv& env, const Json& raw) {
    auto decoded = decode_kb_card_input(raw);
    if (!decoded) return std::unexpected(kb_curate_failure_code(decoded.error()));
    auto input = validate_kb_card_input(std::move(*decoded));
    if (!input) return std::unexpected(kb_curate_failure_code(input.error()));
    const auto root = env.kb_root();
    if (!root) return std::unexpected(kb_curate_failure_code("kb_not_configured"));

    const auto results = lookup_law_mentions(lookup_env_for(env, *root), input->law_mentions);
    std::vector<KbCardLawCheck> checks;
    for (const auto& r : results) checks.push_back({r.label, r.found, r.note, r.source, r.identity.effective_date});
    // A point of the statute tier needs at least one law that was found, not one per point: two
    // such points with one found law out of three pass, while no laws at all fail.
    const bool statute = std::any_of(input->gist.begin(), input->gist.end(), [](auto& g) { return g.tier == "条文"; });
    if (statute && std::none_of(checks.begin(), checks.end(), [](auto& c) { return c.found; }))
        return std::unexpected(kb_curate_failure_code("statute_needs_verified_law"));

    const std::string now_text = env.now_text ? env.now_text() : rfc3339_now();
    auto staged = on_blocking_thread([&]() { return build_kb_card_preview(*root, *input, checks, now_text); });
    if (!staged) return std::unexpected(kb_curate_failure_code(staged.error()));
    // The expiry shown comes from the wall clock, whereas the store measures age on the monotonic
    // clock, so setting the system time changes the display but not the real lifetime.
    const std::string expires_at = rfc3339_now(kCardPreviewLifetime);
    Json out = Json::object();
    out["previewId"] = staged->preview_id;
    out["relativePath"] = staged->relative_path;
    out["markdown"] = staged->markdown;
    Json law_checks = Json::array();
    for (const auto& c : staged->law_checks) law_checks.push_back(c.to_json());
    out["lawChecks"] = std::move(law_checks);
    out["expiresAt"] = expires_at;
    // Must stay after the answer has been filled, because the move empties the staged card.
    store_card_preview(std::move(*staged));
    base::append_diagnostic_log_line("[kb_curate] preview code=ok");
    return out;
}

// Success means the card was written; sourceMarked tells separately whether the note was marked as
// well.
std::expected<Json, std::string> commit_kb_card(const CardFlowEnv& env, std::string_view preview_id) {
    // The preview is used up here, so any failure further down needs a new preview before another
    // attempt.
    auto staged = take_card_preview(preview_id);
    if (!staged) return std::unexpected(kb_curate_failure_code(staged.error()));
    const auto root = env.kb_root();
    if (!root) return std::unexpected(kb_curate_failure_code("kb_not_configured"));
    // The staged paths are relative and the checks were made against the old root, so a card must
    // not land in a different knowledge base.
    if (local_kb::kb_root_changed(*root, staged->kb_root)) return std::unexpected(kb_curate_failure_code("kb_changed"));

    auto seam = [&](std::string_view step) {
        if (env.commit_seam) env.commit_seam(step);
    };
    auto marked = on_blocking_thread([&]() -> std::expected<bool, std::string> {
        // Held from the first read to the marking, so that other writers using this lock cannot
        // step in between.
        std::lock_guard lock(local_kb::kb_write_lock());
        auto note = local_kb::read_kb_text_file_coded(*root, staged->source_path);
        if (!note)
            return std::unexpected(std::string(note.error() == local_kb::KbReadFailure::NotFound
                                                   ? "source_missing"
                                                   : local_kb::kb_read_failure_code(note.error())));
        // A note changed since the preview does not stop the card; it only keeps the note from
        // being marked.
        const bool unchanged = core::sha256_hex(note->text) == staged->source_text_sha256;
        QM_TRY(resolve_kb_sources_dir(*root));
        seam("before_card");
        // Before this point a failure is an error and no card has been written. After it the card
        // exists, so each later obstacle answers false instead of an error.
        if (auto written = local_kb::write_kb_text_file(*root, staged->relative_path, staged->markdown, false); !written)
            return std::unexpected(card_write_code(written.error()));
        seam("before_mark");
        if (!unchanged) return false;
        // Reads the note again, since an editor outside this process does not honour the lock and
        // may have saved during the write. The header edit then starts from this newest text.
        auto again = local_kb::read_kb_text_file(*root, staged->source_path);
        if (!again || core::sha256_hex(again->text) != staged->source_text_sha256) return false;
        const auto span = local_kb::find_card_header(again->text);
        if (!span) return false;
        KbRawNote raw{std::move(*again), *span};
        if (local_kb::read_card_header_value(raw.header(), "wiki_status") != "pending_review") return false;
        if (auto done = update_kb_curate_header(raw, {{"wiki_status", "carded"}}); !done) {
            base::append_diagnostic_log_line("[kb_curate] mark_source code=" + done.error());
            return false;
        }
        return true;
    });
    if (!marked) return std::unexpected(kb_curate_failure_code(marked.error()));
    // Runs after the task has ended and released the write lock, so listeners hear of a finished
    // change.
    local_kb::notify_kb_changed();
    base::append_diagnostic_log_line(fmt::format("[kb_curate] commit code=ok source_marked={}", *marked));
    Json out = Json::object();
    out["relativePath"] = staged->relative_path;
    out["sourceMarked"] = *marked;
    return out;
}

// Changes nothing on disk. Members without a value are left out of the answer, while title,
// aiDraftable and lawMentions are present on every success.
std::expected<Json, std::string> prefill_kb_card(const CardFlowEnv& env, std::string_view source_path) {
    const auto root = env.kb_root();
    if (!root) return std::unexpected(kb_curate_failure_code("kb_not_configured"));
    auto note = on_blocking_thread([&]() { return load_pending_raw_note(*root, source_path); });
    if (!note) return std::unexpected(kb_curate_failure_code(note.error()));
    // Limits the scan for long notes. The cut falls on a character boundary, so the scanner does
    // not meet half a UTF-8 sequence; laws cited beyond it are not suggested.
    const std::string_view body = core::cut_at_char_boundary(note->body(), kMentionScanBytes);
    const auto mentions = find_law_mentions(body, 60);
    const auto results = lookup_law_mentions(lookup_env_for(env, *root), mentions);
    const std::optional<std::string> label = env.model_label ? env.model_label() : std::nullopt;
    const bool draftable = is_annotatable_kb_entry(note->file.relative_path, note->header());
    base::append_diagnostic_log_line(fmt::format("[kb_curate] prefill code=ok mentions={}", results.size()));

    Json out = Json::object();
    out["title"] = prefill_card_title(*note);
    if (auto v = prefill_source_name(note->header())) out["sourceName"] = *v;
    if (auto v = prefill_card_date(note->header())) out["date"] = *v;
    if (auto v = prefill_source_kind(note->file.relative_path, note->header())) out["sourceKind"] = *v;
    if (label) out["modelLabel"] = *label;
    out["aiDraftable"] = draftable;
    Json laws = Json::array();
    for (const auto& r : results) laws.push_back(lookup_result_json(r));
    out["lawMentions"] = std::move(laws);
    return out;
}

}  // namespace qm::kb_curate
