// The lawyer's marks on items of a conversation's research ledger: the
// only durable state of the ledger, which is otherwise rebuilt from the
// conversation's tool records each time it is shown. An unmarked item has
// no row; a row keeps the digest of the text the lawyer saw, so a later
// change of that text lets the mark lapse.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/db/connection.h"

namespace qm::legal_research {

enum class MarkState { Unmarked, Adopted, Excluded, Pending };

std::string_view mark_state_text(MarkState state);
// Exact, case-sensitive; none for anything but the four texts.
std::optional<MarkState> parse_research_mark_state(std::string_view text);

inline constexpr std::size_t kMarkNoteMaxChars = 200;
// White space runs collapsed to one space; control characters and notes
// over the limit refused with the texts the lawyer sees.
std::expected<std::string, std::string> validate_research_mark_note(const std::optional<std::string>& note);

// An item key as the mark commands accept it: trimmed, 1 to 256 bytes.
std::optional<std::string> normalize_research_item_key(std::string_view key);

struct StoredResearchMark {
    MarkState state = MarkState::Pending;  // never Unmarked
    std::string note;
    std::optional<std::string> content_hash;
    std::string updated_at;
};

struct ResearchMarkScope {
    std::string data_space_id;
    std::string workspace_id;
    std::string conversation_id;
};

using StoredResearchMarks = std::map<std::string, StoredResearchMark>;

// Every mark of one conversation; rows with a state this build does not
// know are left out.
std::expected<StoredResearchMarks, std::string> load_research_marks(db::Connection& conn,
                                                                    std::string_view data_space_id,
                                                                    std::string_view conversation_id);

// Unmarked deletes the row; the other states insert or update it (the
// workspace of the first insert is kept). Runs on the caller's transaction.
std::expected<void, std::string> save_research_mark(db::Connection& conn, const ResearchMarkScope& scope,
                                                    std::string_view item_key, MarkState state,
                                                    std::string_view note,
                                                    const std::optional<std::string>& content_hash,
                                                    std::string_view updated_at);

// The mark as a ledger row shows it.
struct ItemMark {
    MarkState state = MarkState::Unmarked;
    std::optional<std::string> note;
    std::optional<std::string> at;
    bool stale = false;
    bool unverifiable = false;
};

// The digests a row carries to judge a stored mark: the digest of its
// current text, and, when the law library changed under it, the digest of
// the changed text. `library_state` 0 is no change seen, 1 a confirmed
// change, 2 a change that could not be checked.
struct MarkContentKeys {
    std::string content_key;
    std::string library_changed_key;
    int library_state = 0;
};

ItemMark stored_mark_view(const StoredResearchMark& stored, const std::optional<MarkContentKeys>& keys);

}  // namespace qm::legal_research
