/*
 * Carries out the sticky-note commands on a context of borrowed handles. Commands that name a note
 * first resolve the ids to a scope and title, so bad ids are refused before a file or window is
 * touched. Writes run inside run_locked_sticky_note_write, and append and undo announce the new
 * content hash only after the write has succeeded. Opening re-targets the single note window or
 * creates it, while inserting text skips resolution and speaks to the main window alone.
 */
#include "case/sticky_notes/sticky_note_commands.h"

#include <cmath>

#include <nlohmann/json.hpp>

#include "foundation/core/cancel.h"
#include "foundation/core/error.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/utf8.h"

// Maps the JSON keys to the members for decode_json. The specialization has to be visible before
// the decoding call further down; note that always_on_top travels as alwaysOnTop.
template <>
struct qm::core::JsonRecord<qm::sticky_notes::StickyNoteWindowBounds> {
    using B = qm::sticky_notes::StickyNoteWindowBounds;
    static constexpr std::string_view name = "StickyNoteWindowBounds";
    static constexpr JsonRecordPolicy policy{.accept_array = false};
    static constexpr JsonFieldInfo fields[] = {
        json_field<&B::x>("x"),
        json_field<&B::y>("y"),
        json_field<&B::width>("width"),
        json_field<&B::height>("height"),
        json_field<&B::always_on_top>("alwaysOnTop"),
    };
};

namespace qm::sticky_notes {

namespace {

std::unexpected<std::string> fail(std::string text) { return std::unexpected(std::move(text)); }

// A context without a token gets one that never cancels, so callers outside the command table need
// not supply it.
core::CancelToken cancel_of(const StickyNoteCommandContext& ctx) {
    return ctx.cancel ? *ctx.cancel : core::CancelToken::never();
}
// Lets a caller fix the time used when appending; a null clock means the system clock.
const core::Clock& clock_of(const StickyNoteCommandContext& ctx) {
    return ctx.clock ? *ctx.clock : core::system_clock_instance();
}

std::expected<ResolvedStickyNote, std::string> resolve(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                                       const OptText& workspace_id) {
    if (ctx.pool == nullptr) {
        // Without the database only the general note can be named; a case
        // or workspace still has its ids checked first.
        auto scope = QM_TRY(resolve_sticky_note_scope(case_id, workspace_id));
        if (scope.kind != StickyNoteScope::Kind::General) return fail("sticky_note_io: 业务数据库尚未就绪");
        return ResolvedStickyNote{scope, std::string(kGeneralNoteLabel)};
    }
    return resolve_sticky_note_title(*ctx.pool, case_id, workspace_id);
}

// The stored state is found by scope, and the title is filled in from the resolved ids. Loading
// and undo share this, so both answer with the same shape.
std::expected<StickyNoteState, std::string> load_with_title(const StickyNoteCommandContext& ctx,
                                                            const ResolvedStickyNote& resolved) {
    auto state = QM_TRY(load_sticky_note_state(ctx.notes_dir, resolved.scope));
    state.title = resolved.title;
    return state;
}

// Both keys are written, with null for the one that does not apply. For case c1 this gives caseId
// "c1" and workspaceId null, so a re-targeted page can drop its former id.
Json context_payload(const StickyNoteScope& scope) {
    Json j = Json::object();
    j["caseId"] = scope.case_id() ? Json(*scope.case_id()) : Json(nullptr);
    j["workspaceId"] = scope.workspace_id() ? Json(*scope.workspace_id()) : Json(nullptr);
    return j;
}

std::string window_query(const StickyNoteScope& scope) {
    switch (scope.kind) {
        case StickyNoteScope::Kind::General: return "window=sticky-note";
        case StickyNoteScope::Kind::Case: return "window=sticky-note&caseId=" + scope.id;
        case StickyNoteScope::Kind::Workspace: return "window=sticky-note&workspaceId=" + scope.id;
    }
    return "window=sticky-note";
}

// False for a missing, NaN, infinite or too small value. The presence test must come first, since
// the others dereference the optional.
bool finite_at_least(const std::optional<double>& v, double min) { return v && std::isfinite(*v) && *v >= min; }

}  // namespace

// Sends nothing when the note window is not open. A failed emit is ignored on purpose of control
// flow: the note is already written, and the command still reports that write.
void emit_sticky_note_updated(StickyNoteApp& app, const StickyNoteScope& scope, std::string_view content_hash) {
    if (!app.window_exists(kStickyNoteWindowLabel)) return;
    (void)app.emit("sticky-note-updated", sticky_note_updated_payload(scope, content_hash));
}

// Keeps only the decoder's message; the command handler adds the argument and command names around
// it.
std::expected<StickyNoteWindowBounds, std::string> sticky_note_window_bounds_from_json(const Json& value) {
    auto decoded = core::decode_json<StickyNoteWindowBounds>(value);
    if (!decoded) return fail(decoded.error().message);
    return std::move(*decoded);
}

// Reuses the main window's address with its query replaced and its fragment kept. For case c1,
// "app/index.html?a=1#top" becomes "app/index.html?window=sticky-note&caseId=c1#top". Without a
// main address the result is relative to index.html.
std::string sticky_note_window_url(const StickyNoteScope& scope, const std::optional<std::string>& main_url) {
    const std::string query = window_query(scope);
    if (!main_url || main_url->empty()) return "index.html?" + query;
    const std::string& url = *main_url;
    // The fragment is cut off before the query is looked for, so a question mark inside the
    // fragment is not mistaken for the start of the query.
    const std::size_t hash = url.find('#');
    const std::string fragment = hash == std::string::npos ? std::string() : url.substr(hash);
    std::string base = url.substr(0, hash);
    if (const std::size_t q = base.find('?'); q != std::string::npos) base.resize(q);
    return base + "?" + query + fragment;
}

StickyNoteWindowOptions sticky_note_window_options(const StickyNoteScope& scope, std::string title,
                                             const std::optional<StickyNoteWindowBounds>& bounds,
                                             const std::optional<std::string>& main_url) {
    StickyNoteWindowOptions options;
    options.label = std::string(kStickyNoteWindowLabel);
    options.url = sticky_note_window_url(scope, main_url);
    options.title = std::move(title);
    const StickyNoteWindowBounds b = bounds.value_or(StickyNoteWindowBounds{});
    // Too small a size is replaced by the default, not raised to the minimum: a width of 279 gives
    // 380, while 280 is kept. Height works alike with 360 and 520.
    options.width = finite_at_least(b.width, 280) ? *b.width : 380;
    options.height = finite_at_least(b.height, 360) ? *b.height : 520;
    // The position is used only as a finite pair; a lone x is dropped and both stay unset.
    if (b.x && b.y && std::isfinite(*b.x) && std::isfinite(*b.y)) {
        options.x = b.x;
        options.y = b.y;
    }
    options.always_on_top = b.always_on_top.value_or(true);
    return options;
}

StickyNoteCommandResult load_sticky_note(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                         const OptText& workspace_id) {
    const auto resolved = QM_TRY(resolve(ctx, case_id, workspace_id));
    return sticky_note_state_json(QM_TRY(load_with_title(ctx, resolved)));
}

StickyNoteCommandResult save_sticky_note(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                         const OptText& workspace_id, std::string_view content,
                                         std::string_view base_hash) {
    const auto resolved = QM_TRY(resolve(ctx, case_id, workspace_id));
    // The base hash is handed to the checked save inside the locked write, so the comparison
    // belongs to the same locked step as the write. Unlike append and undo, saving sends no update
    // event.
    auto written = QM_TRY(run_locked_sticky_note_write(cancel_of(ctx), [&] {
        return save_sticky_note_checked(ctx.notes_dir, resolved.scope, content, base_hash);
    }));
    return sticky_note_write_result_json(written);
}

StickyNoteCommandResult append_sticky_note(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                           const OptText& workspace_id, std::string_view text,
                                           std::string_view source_label) {
    const auto resolved = QM_TRY(resolve(ctx, case_id, workspace_id));
    auto written = QM_TRY(run_locked_sticky_note_write(cancel_of(ctx), [&] {
        return append_to_sticky_note(ctx.notes_dir, resolved.scope, text, source_label, clock_of(ctx));
    }));
    // Runs after the write so that the event carries the new hash; without a desktop handle the
    // append still succeeds.
    if (ctx.app) emit_sticky_note_updated(*ctx.app, resolved.scope, written.content_hash);
    return sticky_note_write_result_json(written);
}

StickyNoteCommandResult swap_sticky_note_undo(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                              const OptText& workspace_id) {
    const auto resolved = QM_TRY(resolve(ctx, case_id, workspace_id));
    auto written = QM_TRY(run_locked_sticky_note_write(
        cancel_of(ctx), [&] { return swap_sticky_note_with_undo(ctx.notes_dir, resolved.scope); }));
    if (ctx.app) emit_sticky_note_updated(*ctx.app, resolved.scope, written.content_hash);
    // Loads the note again because the write result lacks what the caller needs here: the full
    // state with its title.
    return sticky_note_state_json(QM_TRY(load_with_title(ctx, resolved)));
}

StickyNoteCommandResult open_sticky_note_window(const StickyNoteCommandContext& ctx, const OptText& case_id,
                                                const OptText& workspace_id,
                                                const std::optional<StickyNoteWindowBounds>& bounds) {
    const auto resolved = QM_TRY(resolve(ctx, case_id, workspace_id));
    // Checked after resolving, so wrong ids are reported even when no desktop is running.
    if (ctx.app == nullptr) return fail(std::string(kStickyNoteDesktopMissing));
    StickyNoteApp& app = *ctx.app;
    const Json payload = context_payload(resolved.scope);
    // The requested bounds matter only when the window is created; an open window is not moved or
    // resized.
    if (app.window_exists(kStickyNoteWindowLabel)) {
        // One note window: a call for another note re-targets it.
        app.bring_forward(kStickyNoteWindowLabel);
        app.set_title(kStickyNoteWindowLabel, resolved.title);
    } else {
        // The main window is asked for its address only if it exists; otherwise the relative
        // address is used.
        const std::optional<std::string> main_url =
            app.window_exists(kMainWindowLabel) ? app.window_url(kMainWindowLabel) : std::nullopt;
        QM_TRY(app.create_window(sticky_note_window_options(resolved.scope, resolved.title, bounds, main_url)));
    }
    // Sent for a new window as well as for an open one. For the open one it is the step that tells
    // the page which note to show.
    QM_TRY(app.emit("sticky-note-context", payload));
    return Json(nullptr);
}

// Problems with the text are reported before a missing window, and no window is brought forward
// unless the checks have passed.
StickyNoteCommandResult dispatch_sticky_note_insert(StickyNoteApp* app, std::string_view text) {
    if (core::trim_unicode_whitespace(text).empty()) return fail("sticky_note_insert_empty");
    // The limit counts bytes, not characters: 甲 takes three in UTF-8.
    if (text.size() > kStickyNoteMaxBytes) return fail("sticky_note_append_too_large");
    if (app == nullptr || !app->window_exists(kMainWindowLabel)) return fail("sticky_note_main_window_missing");
    app->bring_forward(kMainWindowLabel);
    Json payload = Json::object();
    // Trimming served only the emptiness test; the text goes out with its surrounding whitespace.
    payload["text"] = std::string(text);
    QM_TRY(app->emit("sticky-note-insert", payload));
    return Json(nullptr);
}

}  // namespace qm::sticky_notes
