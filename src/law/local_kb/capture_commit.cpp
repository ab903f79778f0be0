/*
 * Writes a captured web article or research note, staged earlier for preview, as a Markdown note
 * under raw/notes. The commit takes the staged capture by its id, checks that the configured base
 * is still the one it was staged for, and waits while a pool worker does the write. That worker
 * holds the knowledge-base write lock from the look for an existing copy to the creation of the
 * file. A copy that is already there is a normal result with the code already_exists, and only a
 * new file leads to a change notice.
 */
#include "law/local_kb/capture_commit.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/utf8.h"
#include "foundation/core/worker_pool.h"
#include "law/local_kb/entry_write.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

std::expected<fs::path, LocalKbError> resolve_kb_notes_dir(const fs::path& root) {
    const fs::path folder = QM_TRY(resolve_kb_relative_path(root, "raw/notes"));
    struct stat st {};
    // lstat looks at the link itself, where stat would follow it and miss that notes points
    // elsewhere. A folder that does not exist yet passes, since lstat fails; it is created just
    // before the write.
    if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::PathEscape, "raw/notes"));
    }
    return folder;
}

// Escapes quotes and line breaks, so a value stays on its own front matter line whatever it
// contains. Text that is not valid UTF-8 becomes an empty quoted string, so the note can still be
// written.
std::string json_quote(std::string_view text) {
    if (!core::is_valid_utf8(text)) return "\"\"";
    return core::to_json_text(Json(std::string(text)));
}

std::string render_web_article_note(std::string_view url, const WebArticleCapture& article, std::string_view author,
                                    std::string_view fetched_at) {
    const char* kind = "web_article";
    const char* ingest = "web_fetch";
    // Pasted text keeps the kind web_article and differs only in its ingest source; web_fetch
    // keeps both defaults.
    switch (article.source_kind) {
        case CaptureSourceKind::wechat_mp: kind = "wechat_mp_opinion"; ingest = "wechat_mp"; break;
        case CaptureSourceKind::web_fetch: break;
        case CaptureSourceKind::pasted: ingest = "pasted"; break;
        case CaptureSourceKind::research_note: kind = "research_note"; ingest = "research_note"; break;
    }
    std::string one_line(core::trim_unicode_whitespace(author));
    // The author also goes unquoted into the quoted line of the body, where a line break would
    // split it. Each break character becomes one space, so a CR LF pair leaves two.
    for (char& c : one_line) {
        if (c == '\r' || c == '\n') c = ' ';
    }
    // An author that is empty after trimming drops out of both the front matter and the body,
    // leaving no empty label.
    const std::string author_line = one_line.empty() ? "" : "author: " + json_quote(one_line) + "\n";
    const std::string author_part = one_line.empty() ? "" : " | 作者：" + one_line;
    const std::string link = url.empty() ? "来源：手工粘贴" : "链接：" + std::string(url);
    return "---\ntype: Raw Legal Material\nmaterial_kind: " + std::string(kind) +
           "\nsource_label: 参考观点\nkb_level: L1\nwiki_status: pending_review\ningest_source: " + ingest +
           "\nurl: " + json_quote(url) + "\ncanonical_id: " + json_quote(article.canonical_id) +
           "\naccount_name: " + json_quote(article.account_name) + "\npublish_time: " + json_quote(article.publish_time) +
           "\n" + author_line + "content_sha256: " + article.content_sha256 + "\nfetched_at: " + std::string(fetched_at) +
           "\n---\n# " + article.title + "\n\n> 来源类型：参考观点（非正式法源） | " + link + author_part + "\n> 账号：" +
           article.account_name + " | 发布：" + article.publish_time + "\n\n" + article.text + "\n";
}

std::string render_research_note_file(const ResearchNote& note, const WebArticleCapture& article) {
    // Only an absent value turns into 未限定; one that is present but empty is written as an empty
    // string.
    const auto or_open = [](const std::optional<std::string>& v) { return json_quote(v ? *v : std::string("未限定")); };
    return "---\ntype: Raw Legal Material\nmaterial_kind: research_note\nsource_label: 研究笔记\nkb_level: L1\n"
           "wiki_status: pending_review\ningest_source: research_note\ntitle: " +
           json_quote(note.title) + "\nquestion: " + json_quote(note.question) + "\nstance: " + or_open(note.stance) +
           "\nregion: " + or_open(note.region) + "\ntime_point: " + or_open(note.time_point) +
           "\ncreated_at: " + note.created_at + "\ncontent_sha256: " + article.content_sha256 +
           "\nlawyer_verified: false\n---\n# " + note.title + "\n\n" + article.text + "\n";
}

namespace {

std::expected<KbNoteWritten, LocalKbError> create_planned_note(const fs::path& notes_folder,
                                                               const WebArticleCapture& article,
                                                               const std::string& text) {
    std::error_code ec;
    // The folder has to exist before the plan looks into it; one that is already there is not an
    // error.
    fs::create_directories(notes_folder, ec);
    if (ec) return std::unexpected(LocalKbError::io(ec.value()));
    const KbNotePlan plan = QM_TRY(plan_kb_note_file(notes_folder, article));
    if (plan.in_library) return KbNoteWritten{plan.relative_path, true};
    if (auto written = write_new_kb_file(plan.absolute_path, text); !written) {
        // Another writer took the name between the look and the write.
        if (written.error().kind == core::IoErrorKind::AlreadyExists) return KbNoteWritten{plan.relative_path, true};
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::Io, written.error().text()));
    }
    return KbNoteWritten{plan.relative_path, false};
}

}  // namespace

std::expected<KbNoteWritten, LocalKbError> write_web_article_note(const fs::path& notes_folder, std::string_view url,
                                                                  const WebArticleCapture& article,
                                                                  std::string_view author, const core::Clock& clock) {
    // Only a capture with status ok has an article to store, so any other is refused before a
    // folder or file is made.
    if (article.status != CaptureStatus::ok) {
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::InvalidTarget, "暂存的预览不是可入库的文章"));
    }
    const std::string fetched_at = core::format_rfc3339_local(clock.now(), core::Rfc3339Digits::Seconds);
    return create_planned_note(notes_folder, article, render_web_article_note(url, article, author, fetched_at));
}

std::expected<KbNoteWritten, LocalKbError> write_research_note_file(const fs::path& notes_folder,
                                                                    const ResearchNote& note) {
    const WebArticleCapture article = research_note_article(note);
    return create_planned_note(notes_folder, article, render_research_note_file(note, article));
}

Json KbCaptureCommitResult::to_json() const {
    Json out = Json::object();
    out["code"] = code;
    out["relative_path"] = relative_path;
    return out;
}

std::expected<KbCaptureCommitResult, LocalKbError> write_staged_capture(const KbLayout& layout, StagedCapture staged,
                                                                        const core::Clock& clock) {
    // Held over both the look and the write, so that no other holder of this lock can add the same
    // article in between.
    std::lock_guard lock(kb_write_lock());
    const fs::path notes = QM_TRY(resolve_kb_notes_dir(layout.root));
    const KbNotePlan plan = QM_TRY(plan_kb_note_file(notes, staged.article));
    if (plan.in_library) return KbCaptureCommitResult{"already_exists", plan.relative_path};
    // Both writers plan the file name again. For a research note the article is derived from the
    // note once more, so staged.article must come from that same note for the two looks to agree.
    const KbNoteWritten written =
        staged.research_note ? QM_TRY(write_research_note_file(notes, *staged.research_note))
                             : QM_TRY(write_web_article_note(notes, staged.source_url, staged.article, staged.author, clock));
    return KbCaptureCommitResult{written.already_existed ? "already_exists" : "ok", written.relative_path};
}

// Compares resolved paths, so a symlink or another spelling of the same folder is no change. If
// either path cannot be resolved, for instance because the folder is gone, it counts as changed
// and nothing is written.
bool kb_root_changed(const fs::path& current, const fs::path& staged) {
    std::error_code a, b;
    const fs::path x = fs::canonical(current, a);
    const fs::path y = fs::canonical(staged, b);
    if (a || b) return true;
    return x != y;
}

std::expected<Json, std::string> commit_v5_kb_capture(std::string_view preview_id, const core::Clock& clock) {
    // The lambda limits the store lock to the taking itself; it is released before the law texts
    // are filled in and the file is written.
    std::expected<StagedCapture, TakeCaptureFailure> taken = [&] {
        auto guard = lock_capture_preview_store();
        return take_capture_preview(guard, preview_id, clock.steady_now());
    }();
    if (!taken) {
        return std::unexpected(capture_failure_code(taken.error() == TakeCaptureFailure::expired ? "expired" : "not_found"));
    }
    StagedCapture staged = std::move(*taken);
    const auto layout = resolve_configured_kb_layout();
    if (!layout) return std::unexpected(capture_failure_code("kb_not_configured"));
    if (kb_root_changed(layout->root, staged.kb_root)) return std::unexpected(capture_failure_code("kb_changed"));
    if (staged.research_note) {
        // The file gets the law texts the source has now; the note keeps its preview time.
        staged.research_note = fill_research_note_law_bodies(std::move(*staged.research_note));
        // The article has to be rebuilt from the filled note, or the look for an existing copy
        // would still use the preview's text.
        staged.article = research_note_article(*staged.research_note);
    }
    // The layout and the capture are handed over by value, but the clock only by reference, which
    // relies on the wait below. The lambda is mutable so that it can move the capture out.
    auto task = core::WorkerPool::shared().submit(
        [layout = *layout, staged = std::move(staged), &clock]() mutable { return write_staged_capture(layout, std::move(staged), clock); });
    auto done = task.wait();
    // Two layers of failure: the outer one means that the task gave no result, the inner one
    // carries the error of the write itself.
    if (!done) return std::unexpected(capture_failure_code("internal"));
    if (!*done) return std::unexpected(capture_failure_code_of(done->error()));
    const KbCaptureCommitResult result = std::move(**done);
    base::append_diagnostic_log_line("[kb_capture] commit code=" + result.code);
    if (result.code == "ok") notify_kb_changed();
    return result.to_json();
}

}  // namespace qm::local_kb
