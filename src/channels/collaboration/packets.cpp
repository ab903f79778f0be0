/*
 * Carries Markdown documents between the derived folder, the database and the packets exchanged
 * with other computers. Outgoing, the folder is scanned, each file gets a subject and a version
 * row, and the packets are returned after the commit. Incoming, each packet is checked and written
 * to disk first, and the rows for the written files follow in one transaction. The inbox rows then
 * drive the list of received documents and the lookup of a single one. Row ids are hashes of what
 * they identify, so repeating a round arrives at the same ids instead of adding new ones.
 */
#include "channels/collaboration/packets.h"

#include <sqlite3.h>

#include <set>

#include "channels/collaboration/device_store.h"
#include "channels/collaboration/markdown_folder.h"
#include "foundation/core/hash.h"
#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::collaboration {

namespace fs = std::filesystem;

namespace {

// Returns a bare std::unexpected, which converts to std::expected with any value type, so
// functions with different results can share it.
std::unexpected<std::string> db_fail(std::string_view prefix, const db::DbError& e) {
    return std::unexpected(std::string(prefix) + e.text());
}

// A row already there is left as it is, its first timestamps included. The local and the remote
// reference are separate parameters: they are equal for this computer's own files and differ for
// received ones.
constexpr std::string_view kInsertSubject =
    "INSERT OR IGNORE INTO premium_device_subject_links (subject_link_id, group_id, subject_kind, local_subject_ref, "
    "remote_subject_ref, resolution_state, resolved_at, retired_at, created_at, updated_at) "
    "VALUES (?1, ?2, 'markdown_artifact', ?3, ?4, 'active', NULL, NULL, ?5, ?5)";
// Serves own and received versions alike; the origin peer in ?7 tells them apart.
constexpr std::string_view kInsertArtifact =
    "INSERT OR IGNORE INTO premium_device_markdown_artifacts (artifact_id, group_id, subject_link_id, artifact_kind, "
    "relative_locator, content_sha256, parent_sha256, revision, origin_peer_id, lifecycle_state, deleted_at, "
    "created_at, updated_at) VALUES (?1, ?2, ?3, 'work_product', ?4, ?5, NULL, ?6, ?7, 'active', NULL, ?8, ?8)";

}  // namespace

// The zero byte before each part keeps the boundaries in the hash: {"ab", "c"} and {"a", "bc"}
// give different ids, as long as no part holds a zero byte itself. The label goes into the hash as
// well as in front of it. Changing a label or the order of the parts gives new ids, which no
// longer match the stored rows.
std::string derive_device_sync_id(std::string_view label, std::initializer_list<std::string_view> parts) {
    std::string material(label);
    for (std::string_view p : parts) {
        material.push_back('\0');
        material.append(p);
    }
    return std::string(label) + "-" + core::sha256_hex(material);
}

// Returns a packet for each scanned file, changed or not; the receiving side sorts out what it
// already has. Any failure returns before the commit and yields no packets at all.
std::expected<std::vector<ArtifactPacket>, std::string> collect_local_markdown_packets(
    const db::V5Database& database, const base::V5Paths& paths, std::string_view group_id,
    std::string_view local_device_id) {
    auto scanned = scan_derived_markdown(paths.artifacts_dir);
    if (!scanned) return std::unexpected(scanned.error());
    std::vector<ArtifactPacket> out;
    if (scanned->empty()) return out;
    const std::string now = core::now_rfc3339();
    // One transaction for the whole registration: every statement is an
    // idempotent insert or a read, and a commit per file would cost a disk
    // flush per file.
    auto txn = db::begin_immediate_transaction(database);
    if (!txn) return db_fail("登记派生 Markdown 主题失败：", txn.error());
    db::Connection* conn = &txn->conn();
    const std::string group(group_id), local(local_device_id);
    for (ScannedMarkdown& file : *scanned) {
        // The content is not part of the subject id, so an edited file keeps its subject and gains
        // a new version under it.
        const std::string subject = derive_device_sync_id("md-subject", {group, file.locator});
        if (auto r = conn->execute(kInsertSubject, subject, group, file.locator, file.locator, now); !r)
            return db_fail("登记派生 Markdown 主题失败：", r.error());
        std::string artifact_id;
        std::int64_t revision = 1;
        {
            // Looks up the newest version this computer registered for the file in this group. The
            // inner scope ends the statement before the insert below uses the same connection.
            auto st = conn->query(
                "SELECT artifact_id, content_sha256, revision FROM premium_device_markdown_artifacts "
                "WHERE group_id = ?1 AND relative_locator = ?2 AND origin_peer_id = ?3 ORDER BY revision DESC LIMIT 1",
                group, file.locator, local);
            if (!st) return db_fail("读取派生 Markdown 索引失败：", st.error());
            auto row = st->step();
            if (!row) return db_fail("读取派生 Markdown 索引失败：", row.error());
            if (*row && st->column_text(1) == file.content_sha256) {
                artifact_id = st->column_text(0);
                revision = st->column_int64(2);
            } else {
                // A file with no row yet keeps revision 1. If the newest row has revision 4 and
                // another hash, this one becomes 5.
                if (*row) revision = st->column_int64(2) + 1;
                artifact_id = derive_device_sync_id("md-artifact", {group, local, file.locator, file.content_sha256});
            }
        }
        // For an unchanged file this repeats the stored id and revision, so the insert adds
        // nothing.
        if (auto r = conn->execute(kInsertArtifact, artifact_id, group, subject, file.locator, file.content_sha256,
                                      revision, local, now);
            !r)
            return db_fail("登记派生 Markdown 版本失败：", r.error());
        // Comes last in the loop because the moves empty the scanned entry, whose locator and hash
        // the statements above still read.
        out.push_back({std::move(artifact_id), std::move(file.locator), std::move(file.content_sha256), revision,
                       std::move(file.content)});
    }
    // The packets leave this function only once their rows are committed, so a packet is not
    // offered without its registration.
    if (auto c = txn->commit(); !c) return db_fail("登记派生 Markdown 版本失败：", c.error());
    return out;
}

namespace {

struct WrittenPacket {
    // Points into the caller's packet vector, which must stay alive and unchanged until the rows
    // are recorded.
    const ArtifactPacket* packet;
    // The path under the artifacts folder, such as "device-sync/g/p/notes/a.md", where the
    // packet's own locator is just "notes/a.md".
    std::string local_locator;
};

// The rows of the received files now in place: subject, version and inbox
// entry of each, all in one commit. The commit is left to reach the disk
// with the next flushed one (the round's cursor): lost in a power cut, the
// rows only make the next round receive those packets again.
std::expected<void, std::string> record_received_rows(const db::V5Database& database, const std::string& group,
                                                      const std::string& peer,
                                                      const std::vector<WrittenPacket>& written,
                                                      AcceptedPacketCounts& counts) {
    if (written.empty()) return {};
    auto txn = db::begin_unsynced_transaction(database);
    if (!txn) return db_fail("登记远端 Markdown 主题失败：", txn.error());
    db::Connection* conn = &txn->conn();
    // Counted apart and added to the caller's totals after the commit, so a batch that fails does
    // not report rows as stored.
    AcceptedPacketCounts here;
    for (const WrittenPacket& w : written) {
        const ArtifactPacket& p = *w.packet;
        const std::string now = core::now_rfc3339();
        // The peer is part of the id, so the same locator sent by two computers makes two
        // subjects.
        const std::string subject = derive_device_sync_id("remote-md-subject", {group, peer, p.relative_locator});
        if (auto r = conn->execute(kInsertSubject, subject, group, w.local_locator, p.relative_locator, now); !r)
            return db_fail("登记远端 Markdown 主题失败：", r.error());
        const std::string artifact =
            derive_device_sync_id("remote-md-artifact", {group, peer, p.artifact_id, p.content_sha256});
        if (auto r = conn->execute(kInsertArtifact, artifact, group, subject, w.local_locator, p.content_sha256,
                                      p.revision, peer, now);
            !r)
            return db_fail("登记远端 Markdown 版本失败：", r.error());
        // Built from the same four values that the duplicate check in accept_received_packets
        // compares, so one packet maps to one inbox row.
        const std::string inbox = derive_device_sync_id("device-inbox", {group, peer, p.artifact_id, p.content_sha256});
        // A plain INSERT, unlike the two above: a row already there has to show up as a constraint
        // error, because it may need reviving or counting as skipped. In SQLite such an error
        // undoes this statement alone, and the transaction can go on.
        auto inserted = conn->execute(
            "INSERT INTO premium_device_inbox (inbox_id, group_id, source_peer_id, remote_artifact_id, "
            "subject_link_id, relative_locator, content_sha256, inbox_state, resolved_at, deleted_at, received_at, "
            "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'resolved', ?8, NULL, ?8, ?8)",
            inbox, group, peer, p.artifact_id, subject, w.local_locator, p.content_sha256, now);
        if (!inserted && inserted.error().is_sqlite(SQLITE_CONSTRAINT)) {
            // The row of this packet from before the group was left.
            auto revived = conn->execute(
                "UPDATE premium_device_inbox SET subject_link_id = ?2, relative_locator = ?3, inbox_state = 'resolved', "
                "resolved_at = ?4, deleted_at = NULL, received_at = ?4, updated_at = ?4 "
                "WHERE inbox_id = ?1 AND group_id = ?5 AND inbox_state = 'deleted'",
                inbox, subject, w.local_locator, now, group);
            if (!revived) return db_fail("写入设备同步收件箱失败：", revived.error());
            // One changed row means that a deleted entry is in place again, and it counts as
            // stored. With no changed row the constraint error stays and is sorted out below.
            if (*revived == 1) inserted = 1;
        }
        if (!inserted) {
            // Two exchanges at once may both pass the duplicate check, and
            // one exchange may carry a packet twice; the row already there
            // is this same packet.
            if (inserted.error().is_sqlite(SQLITE_CONSTRAINT)) {
                // Tells a repeated packet from another broken constraint. If one exchange carries
                // a packet twice, the first insert succeeds; the second fails, revives nothing and
                // finds one row here, giving stored 1 and skipped 1. With no such row the error is
                // real and the whole batch stays uncommitted.
                auto again = conn->query("SELECT COUNT(*) FROM premium_device_inbox WHERE inbox_id = ?1", inbox);
                if (!again) return db_fail("写入设备同步收件箱失败：", again.error());
                auto row = again->step();
                if (!row) return db_fail("写入设备同步收件箱失败：", row.error());
                if (*row && again->column_int64(0) > 0) {
                    ++here.skipped;
                    continue;
                }
            }
            return db_fail("写入设备同步收件箱失败：", inserted.error());
        }
        ++here.stored;
    }
    if (auto c = txn->commit(); !c) return db_fail("写入设备同步收件箱失败：", c.error());
    // Added, not assigned: the caller has already counted the packets it skipped before writing.
    counts.stored += here.stored;
    counts.skipped += here.skipped;
    return {};
}

}  // namespace

// Works in two steps, files first and rows second. An error can therefore come back although
// earlier packets were stored; a repeated call finds those rows and skips their packets.
std::expected<AcceptedPacketCounts, std::string> accept_received_packets(const db::V5Database& database,
                                                                         const base::V5Paths& paths,
                                                                         std::string_view group_id,
                                                                         std::string_view source_peer_id,
                                                                         const std::vector<ArtifactPacket>& packets) {
    AcceptedPacketCounts counts;
    const std::string group(group_id), peer(source_peer_id);
    const fs::path& root = paths.artifacts_dir;
    // Every file is durable under its name before its rows are written; the
    // rows of the files already in place are recorded even when a later
    // packet fails.
    std::vector<WrittenPacket> written;
    // Gives true for a file written, false for a packet already in the inbox, and an error
    // otherwise. It keeps the address of its argument, so it must be handed an element of
    // `packets`, not a copy.
    const auto receive = [&](const ArtifactPacket& p) -> std::expected<bool, std::string> {
        // The size is tested first, so an oversized body is not hashed. Exactly the limit still
        // passes.
        if (p.content.size() > kMaxMarkdownBytes || core::sha256_hex(p.content) != p.content_sha256)
            return std::unexpected("远端 Markdown 内容摘要不一致或超过大小限制");
        auto segments = validate_remote_locator(p.relative_locator);
        if (!segments) return std::unexpected(segments.error());
        // Group "g", peer "p" and locator "notes/a.md" give device-sync/g/p/notes/a.md below the
        // root. That keeps the senders apart, and it keeps received files out of the scan of own
        // files. Appending an absolute path would replace everything before it, so both the
        // segments and the ids have to be checked before the disk is touched.
        fs::path target = root / kReceivedFolder / group / peer;
        for (const std::string& s : *segments) target /= s;
        // Ids become path segments: nothing but one plain segment each.
        if (group.empty() || peer.empty() || group.find('/') != std::string::npos ||
            peer.find('/') != std::string::npos || group == "." || group == ".." || peer == "." || peer == "..")
            return std::unexpected("远端 Markdown 目标无效");
        // Stands before the duplicate check, so a packet whose target is refused fails even if it
        // was received earlier.
        if (auto ok = check_derived_target(root, target); !ok) return std::unexpected(ok.error());
        {
            auto conn = database.acquire();
            if (!conn) return db_fail("读取设备同步收件箱失败：", conn.error());
            // A row left "deleted" by leaving the group does not count: the
            // group joined again receives the document anew.
            auto st = (*conn)->query("SELECT COUNT(*) FROM premium_device_inbox WHERE group_id = ?1 AND "
                                     "source_peer_id = ?2 AND remote_artifact_id = ?3 AND content_sha256 = ?4 "
                                     "AND inbox_state <> 'deleted'",
                                     group, peer, p.artifact_id, p.content_sha256);
            if (!st) return db_fail("读取设备同步收件箱失败：", st.error());
            auto row = st->step();
            if (!row) return db_fail("读取设备同步收件箱失败：", row.error());
            // Decided by the row alone: a file removed from the folder since then is not written
            // again.
            if (*row && st->column_int64(0) > 0) return false;
        }
        if (auto done = write_derived_markdown(target, root, p.content); !done) return std::unexpected(done.error());
        auto local_locator = derived_markdown_locator(target.lexically_relative(root));
        if (!local_locator) return std::unexpected("派生 Markdown 目标越界");
        written.push_back({&p, std::move(*local_locator)});
        return true;
    };
    // Holds a value as long as nothing went wrong, so `!failed` below means that a packet did
    // fail.
    std::expected<void, std::string> failed;
    for (const ArtifactPacket& p : packets) {
        auto one = receive(p);
        if (!one) {
            failed = std::unexpected(one.error());
            break;
        }
        if (!*one) ++counts.skipped;
    }
    // Must run before either error is returned; otherwise files already in place would have no
    // rows. If both steps fail, the packet's error is the one reported.
    auto recorded = record_received_rows(database, group, peer, written, counts);
    if (!failed) return std::unexpected(failed.error());
    if (!recorded) return std::unexpected(recorded.error());
    return counts;
}

// An unknown or inactive peer matches no row, and the call still succeeds.
std::expected<void, std::string> refresh_peer(const db::V5Database& database, std::string_view group_id,
                                              std::string_view peer_id, std::string_view display_name) {
    const std::string now = core::now_rfc3339();
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto r = (*conn)->execute("UPDATE premium_device_peers SET display_name = ?1, last_seen_at = ?2, updated_at = ?2 "
                              "WHERE group_id = ?3 AND peer_id = ?4 AND lifecycle_state = 'active'",
                              std::string(display_name), now, std::string(group_id), std::string(peer_id));
    if (!r) return std::unexpected(r.error().text());
    return {};
}

std::expected<std::string, std::string> read_local_display_name(const db::V5Database& database,
                                                                std::string_view group_id,
                                                                std::string_view local_device_id) {
    auto conn = database.acquire();
    if (!conn) return std::unexpected(conn.error().text());
    auto st = (*conn)->query("SELECT display_name FROM premium_device_peers WHERE group_id = ?1 AND peer_id = ?2 "
                             "AND lifecycle_state = 'active'",
                             std::string(group_id), std::string(local_device_id));
    if (!st) return std::unexpected(st.error().text());
    auto row = st->step();
    if (!row) return std::unexpected(row.error().text());
    // A missing row is an error here, not an empty name.
    if (!*row) return std::unexpected(db::DbError::row_not_found().text());
    return st->column_text(0);
}

// Keeps one cursor row per group: the first round inserts revision 1, each later one raises it by
// 1 and makes a retired row active again. If the group is not active the SELECT yields nothing, so
// no row is written and the call still succeeds. The WHERE on that SELECT also keeps SQLite from
// reading ON CONFLICT as a join condition.
std::expected<void, std::string> record_sync_cursor(const db::V5Database& database, std::string_view group_id) {
    const std::string now = core::now_rfc3339();
    core::Json doc = core::Json::object();
    doc["lastSyncedAt"] = now;
    auto conn = database.acquire();
    if (!conn) return std::unexpected("记录成功同步时间失败");
    auto r = (*conn)->execute(
        R"sql(INSERT INTO premium_device_runtime_state (runtime_state_id, group_id, state_kind, state_revision,
    state_value_json, lifecycle_state, retired_at, created_at, updated_at)
SELECT ?1, g.group_id, 'sync_cursor', 1, ?2, 'active', NULL, ?3, ?3
FROM premium_device_groups g WHERE g.group_id = ?4 AND g.lifecycle_state = 'active'
ON CONFLICT (group_id, state_kind) DO UPDATE SET
    state_revision = premium_device_runtime_state.state_revision + 1, state_value_json = excluded.state_value_json,
    lifecycle_state = 'active', retired_at = NULL, updated_at = excluded.updated_at
WHERE EXISTS (SELECT 1 FROM premium_device_groups p WHERE p.group_id = excluded.group_id AND p.lifecycle_state = 'active'))sql",
        "sync-cursor-" + std::string(group_id), core::to_json_text(doc), now, std::string(group_id));
    if (!r) return std::unexpected("记录成功同步时间失败");
    return {};
}

// Having no active group gives an empty list, not an error.
std::expected<std::vector<ReceivedDocumentSummary>, std::string> list_received_documents(
    const db::V5Database& database) {
    auto group = load_active_device_group(database);
    if (!group) return std::unexpected(group.error());
    std::vector<ReceivedDocumentSummary> out;
    if (!*group) return out;
    auto conn = database.acquire();
    if (!conn) return db_fail("读取已收到文稿失败：", conn.error());
    // Reads up to 300 rows for at most 50 results, because several versions of one file each have
    // a row. The LEFT JOIN keeps a document whose sender has no peer row; its name is then NULL
    // and a general label takes its place.
    auto st = (*conn)->query(
        "SELECT i.inbox_id, i.relative_locator, i.received_at, p.display_name FROM premium_device_inbox i "
        "LEFT JOIN premium_device_peers p ON p.group_id = i.group_id AND p.peer_id = i.source_peer_id "
        "WHERE i.group_id = ?1 AND i.inbox_state = 'resolved' ORDER BY i.received_at DESC, i.inbox_id DESC LIMIT 300",
        (*group)->group_id);
    if (!st) return db_fail("读取已收到文稿失败：", st.error());
    std::set<std::string> seen;
    for (;;) {
        auto row = st->step();
        if (!row) return db_fail("读取已收到文稿失败：", row.error());
        if (!*row) break;
        std::string locator = st->column_text(1);
        // Rows come newest first, so the first one met for a locator wins. Older versions were
        // replaced at the same path, and their rows would open the same file.
        if (!seen.insert(locator).second) continue;
        out.push_back({st->column_text(0), markdown_title_from_locator(locator),
                       st->column_is_null(3) ? std::string("其他电脑") : st->column_text(3), st->column_text(2)});
        if (out.size() >= 50) break;
    }
    return out;
}

// Returns the file as it is now: the id of an older version leads to the same path and so to the
// newer body.
std::expected<ReceivedDocument, std::string> read_received_document(const db::V5Database& database,
                                                                    const base::V5Paths& paths,
                                                                    std::string_view inbox_id) {
    auto group = load_active_device_group(database);
    if (!group) return std::unexpected(group.error());
    if (!*group) return std::unexpected("尚未配置个人设备同步组");
    std::string locator;
    {
        auto conn = database.acquire();
        if (!conn) return db_fail("读取已收到文稿失败：", conn.error());
        auto st = (*conn)->query("SELECT relative_locator FROM premium_device_inbox WHERE inbox_id = ?1 AND "
                                 "group_id = ?2 AND inbox_state = 'resolved'",
                                 std::string(inbox_id), (*group)->group_id);
        if (!st) return db_fail("读取已收到文稿失败：", st.error());
        auto row = st->step();
        if (!row) return db_fail("读取已收到文稿失败：", row.error());
        // An id from another group or one marked deleted ends here too, with the same message as
        // an id that never existed.
        if (!*row) return std::unexpected("读取已收到文稿失败：记录不存在");
        locator = st->column_text(0);
    }
    auto path = resolve_received_markdown_path(paths.artifacts_dir, locator);
    if (!path) return std::unexpected(path.error());
    auto content = read_received_markdown(*path);
    if (!content) return std::unexpected(content.error());
    return ReceivedDocument{std::string(inbox_id), markdown_title_from_locator(locator), std::move(*content)};
}

// Keeps the order of the list, and no items give an empty array.
std::string received_documents_json(const std::vector<ReceivedDocumentSummary>& items) {
    core::Json arr = core::Json::array();
    for (const auto& i : items) {
        core::Json j = core::Json::object();
        j["id"] = i.id;
        j["title"] = i.title;
        j["fromDevice"] = i.from_device;
        j["receivedAt"] = i.received_at;
        arr.push_back(std::move(j));
    }
    return core::to_json_text(arr);
}

// Carries the body but neither sender nor time; those are in the list entry with the same id.
std::string received_document_json(const ReceivedDocument& d) {
    core::Json j = core::Json::object();
    j["id"] = d.id;
    j["title"] = d.title;
    j["content"] = d.content;
    return core::to_json_text(j);
}

}  // namespace qm::collaboration
