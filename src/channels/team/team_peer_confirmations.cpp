/*
 * Pairs teammates' synced confirmations with the checklist items still open on this computer and
 * turns them into local match reviews. Listing goes from the team link through the case's data
 * space, items and roster to the stored remote events, and joins item and event by identity key.
 * Adoption starts from a listed entry but reads the item's state and the candidate again, since
 * both may have changed after listing. Both adopt commands pass the project guard before anything
 * is written. Failures travel as display texts in std::expected, while having no team or no link
 * gives an empty list.
 */
#include "channels/team/team_peer_confirmations.h"

#include <algorithm>

#include "channels/team/team_board.h"
#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_roster.h"
#include "channels/team/team_store.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"
#include "foundation/db/host_scope.h"

namespace qm::collaboration::team {

namespace {

// The listing and the adoption share these refusal texts, so an entry shown as blocked and an
// attempt to adopt it give the same reason.
constexpr std::string_view kMissingFingerprint = "远端确认缺少材料指纹，无法采纳";
constexpr std::string_view kNoCandidate = "本机没有这份材料的候选匹配，无法采纳";
constexpr std::string_view kMemberRemoved = "该成员已被移出，无法采纳其确认";
constexpr std::string_view kAlreadyDecided = "该项已有人工处置，无法采纳";
// Used for a roster member whose own color is empty.
constexpr std::string_view kCurrentMemberColor = "#2563EB";
// Used only when the member is in neither the current roster nor its history; a color found in the
// history is taken as it is.
constexpr std::string_view kFormerMemberColor = "#6B7280";

std::string db_text(std::string_view prefix, const db::DbError& e) { return std::string(prefix) + e.text(); }

// An absent value becomes an explicit null, so the key stays in the object.
core::Json text_or_null(const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(nullptr); }

// Keeps the membership beside the project id because the roster and event reads that follow need
// the team id too.
struct LinkedProject {
    TeamMembership membership;
    std::string team_project_id;
};

// The team project of the case once its guard let this member through;
// none without a team or a link.
std::expected<std::optional<LinkedProject>, std::string> linked_project(const db::V5Database& database,
                                                                        std::string_view project_id) {
    auto membership = load_team_membership(database);
    if (!membership) return std::unexpected(membership.error());
    // Not being in a team is an ordinary state, so it gives an empty optional and not an error;
    // callers must tell the two apart.
    if (!*membership) return std::nullopt;
    LinkedProject out{std::move(**membership), {}};
    {
        // The inner block gives this connection back before the guard below is called with the
        // database, so this function holds none while the guard runs.
        auto conn = database.acquire();
        if (!conn) return std::unexpected(db_text("读取团队项目关联失败: ", conn.error()));
        auto link = load_team_project_link_for_case(**conn, out.membership.team_id, project_id);
        if (!link) return std::unexpected(link.error());
        if (!*link) return std::nullopt;
        out.team_project_id = (*link)->team_project_id;
    }
    // The loaded state itself is dropped; only the guard's error counts, and it ends the listing
    // and both adopt commands alike.
    if (auto ok = load_team_project_state(database, out.membership.team_id, out.team_project_id,
                                          out.membership.local_member_id);
        !ok)
        return std::unexpected(ok.error());
    return out;
}

// An unknown case gives an empty optional, which the listing turns into an empty list and the
// adoption into an error.
std::expected<std::optional<std::string>, std::string> case_data_space(const db::V5Database& database,
                                                                       std::string_view project_id) {
    constexpr std::string_view prefix = "读取尽调项目失败: ";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    auto st = (*conn)->query("SELECT data_space_id FROM case_files WHERE id = ?1", project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::nullopt;
    std::string space = st->column_text(0);
    st->reset();
    return space;
}

// Holds what the identity key is built from, plus the local id. The optionals keep a database NULL
// apart from an empty text.
struct ChecklistItem {
    std::string id;
    std::optional<std::string> source, group_key, template_item_key;
    std::string title;
};

std::expected<std::vector<ChecklistItem>, std::string> read_checklist_items(const db::V5Database& database,
                                                                            std::string_view space,
                                                                            std::string_view project_id) {
    constexpr std::string_view prefix = "读取清单项失败: ";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    // This order becomes the order of the list and of adopt-all; the id settles equal sort_order
    // values, so repeated calls agree.
    auto st = (*conn)->query("SELECT id, source, group_key, template_item_key, title FROM diligence_checklist_item "
                             "WHERE data_space_id = ?1 AND case_id = ?2 ORDER BY sort_order, id",
                             space, project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<ChecklistItem> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_optional_text(1), st->column_optional_text(2),
                       st->column_optional_text(3), st->column_text(4)});
    }
    return out;
}

std::expected<std::vector<TeamEventRow>, std::string> read_remote_confirmations(const db::V5Database& database,
                                                                                std::string_view team_id,
                                                                                std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取队友确认失败: ";
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text(prefix, conn.error()));
    // Own events are left out by origin, and aligned = 1 leaves out both 0 and NULL. There is no
    // ORDER BY because the sort after the loop sets the order.
    auto st = (*conn)->query(
        "SELECT member_id, device_id, device_seq, object_key, occurred_at, received_at, material_sha256 "
        "FROM premium_team_events WHERE team_id = ?1 AND team_project_id = ?2 AND origin = 'remote' AND aligned = 1 "
        "AND event_type = 'match_confirmed'",
        team_id, team_project_id);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    std::vector<TeamEventRow> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(db_text(prefix, row.error()));
        if (!*row) break;
        TeamEventRow e;
        e.member_id = st->column_text(0);
        e.device_id = st->column_text(1);
        e.device_seq = st->column_int64(2);
        e.object_key = st->column_text(3);
        e.occurred_at = st->column_text(4);
        e.received_at = st->column_text(5);
        // A NULL fingerprint is kept, so the item can still be listed with the reason why it
        // cannot be adopted.
        e.material_sha256 = st->column_optional_text(6);
        out.push_back(std::move(e));
    }
    // The listing takes the first event with a matching key and so relies on this order. Ordering
    // by the text column would not do, since times may carry different zones: 16:00+08:00 is the
    // same instant as 08:00Z.
    sort_team_events_newest_first(out);
    return out;
}

// Borrows a connection for this one lookup and gives it back on return, so none is held when the
// caller goes on to the review.
std::expected<std::optional<LocalCandidateMatch>, std::string> find_candidate(const db::V5Database& database,
                                                                              std::string_view space,
                                                                              std::string_view project_id,
                                                                              std::string_view item_id,
                                                                              std::string_view sha) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(db_text("查找本机候选匹配失败: ", conn.error()));
    return find_local_candidate_match(**conn, space, project_id, item_id, sha);
}

}  // namespace

// Splits a copy in which backslashes have become slashes, so both kinds of path work: C:\案卷\公司
// 章程.pdf gives 公司 章程.pdf once the double space is collapsed.
std::string material_path_label(std::string_view path) {
    std::string slashed(path);
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const auto cut = slashed.find_last_of('/');
    const std::string last = cut == std::string::npos ? slashed : slashed.substr(cut + 1);
    // A path that ends in a slash, or in blanks after one, has no usable last part. The original
    // path is then taken, with its own slashes: "/" stays "/", and "材料/ " becomes "材料/".
    const bool blank = core::trim_unicode_whitespace(last).empty();
    return core::collapse_whitespace_truncate(blank ? std::string(path) : last, 80);
}

core::Json team_peer_confirmation_json(const TeamPeerConfirmation& c) {
    core::Json j = core::Json::object();
    j["checklistItemId"] = c.checklist_item_id;
    j["objectKey"] = c.object_key;
    j["memberId"] = c.member_id;
    j["displayName"] = c.display_name;
    j["color"] = c.color;
    j["materialSha256"] = text_or_null(c.material_sha256);
    j["localMaterialName"] = text_or_null(c.local_material_name);
    j["canAdopt"] = c.can_adopt;
    j["adoptBlockReason"] = text_or_null(c.adopt_block_reason);
    j["removed"] = c.removed;
    return j;
}

core::Json team_adopt_all_result_json(const TeamAdoptAllResult& r) {
    core::Json j = core::Json::object();
    j["adopted"] = r.adopted;
    // Created before the loop, so a run with nothing skipped still gives an empty array.
    j["skipped"] = core::Json::array();
    for (const auto& s : r.skipped) {
        core::Json e = core::Json::object();
        e["checklistItemId"] = s.checklist_item_id;
        e["reason"] = s.reason;
        j["skipped"].push_back(std::move(e));
    }
    return j;
}

// Follows a match to its round item for the checklist item, through its source view to the content
// version for the hash, and to its document link for the path. The joins are inner ones, so a
// match lacking any of these rows is not found. Each join also compares the data space, which
// keeps rows of other spaces out.
std::expected<std::optional<LocalCandidateMatch>, std::string> find_local_candidate_match(
    db::Connection& conn, std::string_view data_space_id, std::string_view case_id, std::string_view checklist_item_id,
    std::string_view material_sha256) {
    constexpr std::string_view prefix = "查找本机候选匹配失败: ";
    // Among several candidates of the same content the latest updated_at wins and the smaller id
    // breaks a tie, so listing and adoption pick the same row as long as nothing changes in
    // between.
    auto st = conn.query(
        "SELECT m.id, m.revision, l.source_path FROM diligence_item_material_match m "
        "JOIN diligence_round_item r ON r.id = m.round_item_id AND r.data_space_id = m.data_space_id "
        "AND r.case_id = m.case_id "
        "JOIN source_views sv ON sv.id = m.source_view_id AND sv.data_space_id = m.data_space_id "
        "JOIN document_content_versions v ON v.id = sv.content_version_id AND v.data_space_id = sv.data_space_id "
        "JOIN document_links l ON l.id = m.document_link_id AND l.data_space_id = m.data_space_id "
        "WHERE m.data_space_id = ?1 AND m.case_id = ?2 AND r.item_id = ?3 AND m.disposition = 'candidate' "
        "AND v.source_sha256 = ?4 ORDER BY m.updated_at DESC, m.id ASC LIMIT 1",
        data_space_id, case_id, checklist_item_id, material_sha256);
    if (!st) return std::unexpected(db_text(prefix, st.error()));
    auto row = st->step();
    if (!row) return std::unexpected(db_text(prefix, row.error()));
    if (!*row) return std::nullopt;
    LocalCandidateMatch out{st->column_text(0), st->column_int64(1), st->column_text(2)};
    st->reset();
    return out;
}

// Loads items, roster, history and events once, then decides item by item; inside the loop only
// the settled check and the candidate lookup go back to the database. At most one entry comes out
// per item, and a failed lookup discards the entries built so far.
std::expected<std::vector<TeamPeerConfirmation>, std::string> list_team_peer_confirmations(
    const db::V5Database& database, std::string_view project_id) {
    std::vector<TeamPeerConfirmation> out;
    auto linked = linked_project(database, project_id);
    if (!linked) return std::unexpected(linked.error());
    if (!*linked) return out;
    // Refers into linked, which therefore has to live until the function returns.
    const TeamMembership& me = (*linked)->membership;
    auto space = case_data_space(database, project_id);
    if (!space) return std::unexpected(space.error());
    if (!*space) return out;
    auto items = read_checklist_items(database, **space, project_id);
    if (!items) return std::unexpected(items.error());
    auto roster = load_verified_team_roster(database, me);
    if (!roster) return std::unexpected(roster.error());
    // Without a roster nobody could be told apart from a removed member, so the listing stops
    // here.
    if (!*roster) return std::unexpected("缺少团队名册");
    const auto history = load_roster_member_history(database.pool(), me.team_id);
    auto confirmations = read_remote_confirmations(database, me.team_id, (*linked)->team_project_id);
    if (!confirmations) return std::unexpected(confirmations.error());

    for (const ChecklistItem& item : *items) {
        auto settled = diligence::is_checklist_item_settled(database.pool(), **space, project_id, item.id);
        if (!settled) return std::unexpected(settled.error());
        // An item already decided here needs no teammate's confirmation. This is also why an
        // adopted item is gone from the next listing.
        if (*settled) continue;
        const auto view = [](const std::optional<std::string>& s) {
            return s ? std::optional<std::string_view>(*s) : std::nullopt;
        };
        // An event names its item by this key and not by the local id, so the key has to be
        // computed the same way as the event's object_key.
        const std::string key = diligence::diligence_item_identity_key(view(item.source), view(item.group_key),
                                                                       view(item.template_item_key), item.title);
        // The events are sorted newest first, so the first hit is the newest. Older ones are not
        // consulted: if the newest has no fingerprint the item is blocked, even when an older one
        // had it.
        const auto newest = std::find_if(confirmations->begin(), confirmations->end(),
                                         [&](const TeamEventRow& e) { return e.object_key == key; });
        if (newest == confirmations->end()) continue;

        TeamPeerConfirmation c;
        c.checklist_item_id = item.id;
        c.object_key = key;
        c.member_id = newest->member_id;
        c.material_sha256 = newest->material_sha256;
        // Only the current roster decides whether a member still counts; the history merely
        // supplies a name and color for someone who has left.
        if (const TeamRosterMember* m = find_roster_member(**roster, c.member_id)) {
            c.display_name = m->display_name;
            c.color = m->color.empty() ? std::string(kCurrentMemberColor) : m->color;
        } else {
            c.removed = true;
            if (auto it = history.find(c.member_id); it != history.end()) {
                c.display_name = it->second.display_name;
                c.color = it->second.color;
            } else {
                c.display_name = "已退出的成员";
                c.color = kFormerMemberColor;
            }
        }
        if (!c.material_sha256) {
            c.adopt_block_reason = std::string(kMissingFingerprint);
        } else {
            auto candidate = find_candidate(database, **space, project_id, item.id, *c.material_sha256);
            if (!candidate) return std::unexpected(candidate.error());
            if (*candidate) {
                c.local_material_name = material_path_label((*candidate)->source_path);
                c.can_adopt = true;
            } else {
                c.adopt_block_reason = std::string(kNoCandidate);
            }
        }
        // Comes last so that removal overrides both outcomes above: a former member's entry may
        // still show a local material name, yet it is blocked with this reason even when a
        // candidate was found.
        if (c.removed) {
            c.can_adopt = false;
            c.adopt_block_reason = std::string(kMemberRemoved);
        }
        out.push_back(std::move(c));
    }
    return out;
}

// Uses the entry's item, fingerprint and removed flag but not can_adopt. The checks run from
// removal through settled state and fingerprint to the candidate, and the first that fails names
// the reason.
std::expected<diligence::DiligenceChecklistMatch, std::string> adopt_team_peer_confirmation(
    const db::V5Database& database, std::string_view project_id, std::string_view principal_id,
    const TeamPeerConfirmation& confirmation) {
    if (confirmation.removed) return std::unexpected(confirmation.adopt_block_reason.value_or(std::string(kMemberRemoved)));
    auto space = case_data_space(database, project_id);
    if (!space) return std::unexpected(space.error());
    if (!*space) return std::unexpected("尽调项目不存在");
    auto settled =
        diligence::is_checklist_item_settled(database.pool(), **space, project_id, confirmation.checklist_item_id);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) return std::unexpected(std::string(kAlreadyDecided));
    if (!confirmation.material_sha256) return std::unexpected(std::string(kMissingFingerprint));
    auto candidate =
        find_candidate(database, **space, project_id, confirmation.checklist_item_id, *confirmation.material_sha256);
    if (!candidate) return std::unexpected(candidate.error());
    if (!*candidate) return std::unexpected(std::string(kNoCandidate));

    // The review is made in the name of principal_id, the local reviewer, not the teammate. The
    // revision just read goes along, which ties the decision to the row as it was seen.
    auto reviewed = diligence::review_diligence_match(
        database.pool(), **space, principal_id,
        diligence::ReviewDiligenceMatchInput{std::string(project_id), (*candidate)->match_id, true,
                                             (*candidate)->revision});
    if (reviewed) return *reviewed;
    // A candidate that vanished or was decided between lookup and review gets the same texts as
    // the checks above; other errors show their code.
    switch (reviewed.error()) {
        case diligence::DiligenceChecklistError::not_found: return std::unexpected(std::string(kNoCandidate));
        case diligence::DiligenceChecklistError::state_conflict: return std::unexpected(std::string(kAlreadyDecided));
        default:
            return std::unexpected("采纳失败: " +
                                   std::string(diligence::diligence_checklist_error_code(reviewed.error())));
    }
}

namespace {

struct Reviewer {
    std::string principal;
};

// The guard of both adopt commands, then the local reviewer.
std::expected<Reviewer, std::string> adopting_reviewer(const db::V5Database& database, std::string_view project_id) {
    // Only an error stops here. Without a team or a link the call goes on: the single command then
    // finds no entry and refuses, while adopt-all returns 0 adopted and nothing skipped.
    if (auto linked = linked_project(database, project_id); !linked) return std::unexpected(linked.error());
    auto host = db::resolve_host_data_space(database.pool());
    if (!host) return std::unexpected(host.error());
    auto principal = db::resolve_host_principal(database.pool(), *host);
    if (!principal) return std::unexpected(principal.error());
    return Reviewer{std::move(*principal)};
}

}  // namespace

std::expected<diligence::DiligenceChecklistMatch, std::string> adopt_peer_confirmation(
    const db::V5Database& database, std::string_view project_id, std::string_view checklist_item_id) {
    auto reviewer = adopting_reviewer(database, project_id);
    if (!reviewer) return std::unexpected(reviewer.error());
    auto space = case_data_space(database, project_id);
    if (!space) return std::unexpected(space.error());
    if (!*space) return std::unexpected("尽调项目不存在");
    // Asked before listing because settled items are missing from the list; otherwise a decided
    // item would be answered with the text for an unaligned confirmation.
    auto settled = diligence::is_checklist_item_settled(database.pool(), **space, project_id, checklist_item_id);
    if (!settled) return std::unexpected(settled.error());
    if (*settled) return std::unexpected(std::string(kAlreadyDecided));
    auto listed = list_team_peer_confirmations(database, project_id);
    if (!listed) return std::unexpected(listed.error());
    const auto it = std::find_if(listed->begin(), listed->end(), [&](const TeamPeerConfirmation& c) {
        return c.checklist_item_id == checklist_item_id;
    });
    if (it == listed->end()) return std::unexpected("远端确认未对齐，无法采纳");
    return adopt_team_peer_confirmation(database, project_id, reviewer->principal, *it);
}

std::expected<TeamAdoptAllResult, std::string> adopt_all_peer_confirmations(const db::V5Database& database,
                                                                           std::string_view project_id) {
    auto reviewer = adopting_reviewer(database, project_id);
    if (!reviewer) return std::unexpected(reviewer.error());
    auto listed = list_team_peer_confirmations(database, project_id);
    if (!listed) return std::unexpected(listed.error());
    TeamAdoptAllResult out;
    // The list was taken before the first adoption. Each entry ends up either counted as adopted
    // or in skipped, so the two add up to the length of the list.
    for (const TeamPeerConfirmation& c : *listed) {
        if (!c.can_adopt) {
            out.skipped.push_back({c.checklist_item_id, c.adopt_block_reason.value_or(std::string(kNoCandidate))});
            continue;
        }
        auto adopted = adopt_team_peer_confirmation(database, project_id, reviewer->principal, c);
        // A refusal is recorded and the loop goes on, so one failing item neither stops the others
        // nor undoes adoptions already made.
        if (adopted)
            ++out.adopted;
        else
            out.skipped.push_back({c.checklist_item_id, std::move(adopted.error())});
    }
    return out;
}

}  // namespace qm::collaboration::team
