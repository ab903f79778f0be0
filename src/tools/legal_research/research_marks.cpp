/*
 * Turns the lawyer's marks into database rows and back, and judges whether a stored mark still
 * fits the text it was made on. Input helpers clean a note and an item key; saving trusts its
 * caller to have used them, as it writes what it is given. Loading returns one conversation's
 * marks by item key, and each can then be set against the digests of the current row to give the
 * mark to display. Nothing is cached here, and the database functions work on the connection
 * handed to them.
 */
#include "tools/legal_research/research_marks.h"

#include "foundation/core/utf8.h"

namespace qm::legal_research {

// These texts are what the state column holds, so they must stay in step with
// `parse_research_mark_state`; a text changed on one side only would make saved marks vanish on
// loading.
std::string_view mark_state_text(MarkState state) {
    switch (state) {
        case MarkState::Unmarked: return "unmarked";
        case MarkState::Adopted: return "adopted";
        case MarkState::Excluded: return "excluded";
        case MarkState::Pending: return "pending";
    }
    // Reached only by a value outside the enumerators, for instance from a cast.
    return "unmarked";
}

std::optional<MarkState> parse_research_mark_state(std::string_view text) {
    if (text == "unmarked") return MarkState::Unmarked;
    if (text == "adopted") return MarkState::Adopted;
    if (text == "excluded") return MarkState::Excluded;
    if (text == "pending") return MarkState::Pending;
    return std::nullopt;
}

// Cleans and checks in one pass over the code points. "  甲 乙  " becomes "甲 乙" and counts as 3
// characters. A missing note and one of white space alone both give an empty string, not an error.
std::expected<std::string, std::string> validate_research_mark_note(const std::optional<std::string>& note) {
    if (!note) return std::string();
    const std::string& in = *note;
    std::string out;
    bool pending_space = false;
    std::size_t chars = 0;
    bool control = false;
    for (std::size_t pos = 0; pos < in.size();) {
        const core::Utf8Step step = core::decode_utf8_at(in, pos);
        // A step of length zero would leave `pos` where it is and the loop would never end.
        if (step.length == 0) break;
        const std::string_view piece(in.data() + pos, step.length);
        pos += step.length;
        if (core::is_unicode_whitespace(step.scalar)) {
            // White space is only remembered here and written when a visible character follows.
            // That drops it at both ends and folds a run into one space. Tabs and line breaks
            // leave the loop body here, before the control check could refuse them.
            pending_space = !out.empty();
            continue;
        }
        if (pending_space) {
            out += ' ';
            ++chars;
            pending_space = false;
        }
        // Covers the control ranges below 0x20 and from 0x7f to 0x9f. The flag lets the scan
        // finish, and testing it first below makes this error win over the length error.
        if (step.scalar < 0x20 || (step.scalar >= 0x7f && step.scalar <= 0x9f)) control = true;
        out.append(piece);
        ++chars;
    }
    if (control) return std::unexpected(std::string("备注里有不能保存的字符"));
    // The limit applies to code points after collapsing, not bytes: 200 Chinese characters take
    // 600 bytes and still pass.
    if (chars > kMarkNoteMaxChars)
        return std::unexpected("备注最多 " + std::to_string(kMarkNoteMaxChars) + " 字，请精简后再保存");
    return out;
}

// The size is tested after trimming, so outer white space does not use up the 256 bytes.
std::optional<std::string> normalize_research_item_key(std::string_view key) {
    const std::string_view trimmed = core::trim_unicode_whitespace(key);
    if (trimmed.empty() || trimmed.size() > 256) return std::nullopt;
    return std::string(trimmed);
}

std::expected<StoredResearchMarks, std::string> load_research_marks(db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view conversation_id) {
    const auto fail = [](const db::DbError& e) { return std::unexpected("读取律师标记失败:" + e.text()); };
    auto st = conn.query(
        "SELECT item_key, state, note, content_hash, updated_at FROM workbench_research_marks "
        "WHERE data_space_id = ?1 AND conversation_id = ?2",
        std::string(data_space_id), std::string(conversation_id));
    if (!st) return fail(st.error());
    StoredResearchMarks marks;
    for (;;) {
        auto row = st->step();
        // A failed step and the end of the rows are different results: an error discards the marks
        // read so far, so a caller never takes a partial set for the whole.
        if (!row) return fail(row.error());
        if (!*row) break;
        const auto state = parse_research_mark_state(st->column_text(1));
        // Skipping Unmarked too keeps the promise that a loaded mark is never in that state.
        if (!state || *state == MarkState::Unmarked) continue;
        marks[st->column_text(0)] =
            StoredResearchMark{*state, st->column_text(2), st->column_optional_text(3), st->column_text(4)};
    }
    return marks;
}

std::expected<void, std::string> save_research_mark(db::Connection& conn, const ResearchMarkScope& scope,
                                                    std::string_view item_key, MarkState state,
                                                    std::string_view note,
                                                    const std::optional<std::string>& content_hash,
                                                    std::string_view updated_at) {
    // Deleting a row that does not exist also succeeds, so clearing can be repeated.
    if (state == MarkState::Unmarked) {
        auto done = conn.execute(
            "DELETE FROM workbench_research_marks WHERE data_space_id = ?1 AND conversation_id = ?2 AND item_key = ?3",
            scope.data_space_id, scope.conversation_id, std::string(item_key));
        if (!done) return std::unexpected("清除律师标记失败:" + done.error().text());
        return {};
    }
    // In the update part, `excluded` is SQL's name for the row that could not be inserted, not the
    // mark state. All four mark columns are replaced together, so saving without a digest clears
    // an earlier one.
    auto done = conn.execute(
        "INSERT INTO workbench_research_marks (data_space_id, workspace_id, conversation_id, item_key, state, note, "
        "content_hash, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
        "ON CONFLICT (data_space_id, conversation_id, item_key) DO UPDATE SET state = excluded.state, "
        "note = excluded.note, content_hash = excluded.content_hash, updated_at = excluded.updated_at",
        scope.data_space_id, scope.workspace_id, scope.conversation_id, std::string(item_key),
        std::string(mark_state_text(state)), std::string(note), content_hash, std::string(updated_at));
    if (!done) return std::unexpected("保存律师标记失败:" + done.error().text());
    return {};
}

ItemMark stored_mark_view(const StoredResearchMark& stored, const std::optional<MarkContentKeys>& keys) {
    ItemMark mark;
    mark.state = stored.state;
    if (!stored.note.empty()) mark.note = stored.note;
    mark.at = stored.updated_at;
    // Without a digest there is nothing to compare, so such a mark is never stale or unverifiable,
    // even when the row has no keys.
    if (!stored.content_hash) return mark;
    if (!keys) {
        mark.unverifiable = true;
        return mark;
    }
    const std::string& hash = *stored.content_hash;
    switch (keys->library_state) {
        case 0: mark.stale = hash != keys->content_key; break;
        // Once the change is confirmed, the changed text is the measure: a mark made on the old
        // text lapses, and one made on the new text holds.
        case 1: mark.stale = hash != keys->library_changed_key; break;
        default:
            // The change is unchecked here. A mark on the current text stands, one on the possibly
            // changed text cannot be judged, and one matching neither is stale.
            if (hash == keys->content_key) break;
            if (hash == keys->library_changed_key) mark.unverifiable = true;
            else mark.stale = true;
            break;
    }
    return mark;
}

}  // namespace qm::legal_research
