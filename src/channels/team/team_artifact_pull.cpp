/*
 * Serves teammates' pulls for version headers and bodies, pulls their headers in turn, and
 * publishes shared local documents as versions. Progress is tracked per stream, which is one
 * author member on one device, by the highest artifact_seq stored. The puller derives its cursors
 * from stored rows, the serving side returns rows above them, and ingesting those rows moves the
 * cursors for the next round. Headers travel without bodies; a body is served singly, by its full
 * key. The text and digest builders produce fixed layouts, so equal values give equal bytes on
 * both sides.
 */
#include "channels/team/team_artifact_pull.h"

#include <map>
#include <utility>

#include "foundation/base/diagnostic_log.h"
#include "channels/team/team_events.h"
#include "channels/team/team_project_access.h"
#include "channels/team/team_node.h"
#include "channels/team/team_projects.h"
#include "channels/team/team_store.h"
#include "foundation/core/json.h"
#include "foundation/core/json_codec.h"
#include "foundation/core/words.h"

namespace qm::collaboration::team {

namespace {

// One row past the batch limit per stream. The extra row is never sent; its presence shows that
// the stream has more to give.
constexpr std::int64_t kStreamRowsRead = static_cast<std::int64_t>(kTeamSyncBatchLimit) + 1;

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }
// Shortened ids are for reading in the log only; two different ids can look the same after the
// cut.
std::string id12(std::string_view id) { return core::collapse_whitespace_truncate(id, 12); }

// The same text with every object's keys in byte order.
std::string sorted_json(const std::string& text) {
    // Parsing without exceptions turns malformed text into an empty result instead of a throw. The
    // sorting comes from the library's default object type, which keeps keys ordered:
    // {"headers":[],"hasMore":false} is written back as {"hasMore":false,"headers":[]}.
    auto parsed = nlohmann::json::parse(text, nullptr, false);
    if (parsed.is_discarded()) return {};
    return parsed.dump();
}

// Joins headers that are already serialized, in the order given. An empty list yields "[]".
std::string header_array(const std::vector<ArtifactVersionHeader>& headers) {
    std::string out = "[";
    for (std::size_t i = 0; i < headers.size(); ++i) {
        if (i) out += ',';
        out += write_artifact_version_header(headers[i]);
    }
    return out + "]";
}

// A version of a material document is never offered: its link names a
// document that stands for a case material.
constexpr std::string_view kNotMaterial =
    "NOT EXISTS (SELECT 1 FROM premium_team_artifact_links l JOIN workbench_documents d ON d.id = "
    "l.local_document_id JOIN material_workspace_documents m ON m.data_space_id = d.data_space_id AND "
    "m.document_id = d.id WHERE l.team_id = v.team_id AND l.team_artifact_id = v.team_artifact_id)";

// The order is a contract with header_of, which reads these thirteen columns by position 0 to 12.
// The body query appends v.body as position 13, so adding a column here means changing both.
// Queries using this list must alias their source as v.
constexpr std::string_view kHeaderColumns =
    "v.team_project_id, v.team_artifact_id, v.version_sha256, v.parent_sha256, v.title, v.kind, v.byte_size, "
    "v.author_member_id, v.author_device_id, v.authored_at, v.signature_hex, v.artifact_seq, v.prev_artifact_seq";

// Depends on two orders at once: the column list above and the member order of
// ArtifactVersionHeader, since the braces fill members by position. Only the parent hash is read
// as nullable.
ArtifactVersionHeader header_of(db::Statement& st) {
    return ArtifactVersionHeader{st.column_text(0),  st.column_text(1),  st.column_text(2),
                                 st.column_optional_text(3), st.column_text(4), st.column_text(5),
                                 st.column_int64(6), st.column_text(7),  st.column_text(8),
                                 st.column_text(9),  st.column_text(10), st.column_int64(11),
                                 st.column_int64(12)};
}

// A project not held here, or an asking device whose member may not see
// it (the rule of the project commands), is refused.
std::optional<ArtifactServeRefusal> refused_to(db::Connection& c, std::string_view team_id,
                                               std::string_view team_project_id, const TeamRoster& roster,
                                               std::string_view sender_device_id) {
    // Failed lookups become 400 and denied access becomes 403. The project link is checked first,
    // so an unlinked project is refused before the asking device is looked up.
    auto linked = team_project_link_exists(c, team_id, team_project_id);
    if (!linked) return ArtifactServeRefusal{400, linked.error()};
    if (!*linked) return ArtifactServeRefusal{403, "未关联该团队项目"};
    const TeamRosterMember* asking = find_roster_member_by_device(roster, sender_device_id);
    // A device missing from the roster gets the same code and text as a member who cannot see the
    // project.
    if (!asking) return ArtifactServeRefusal{403, std::string(kNotOnArtifactProject)};
    auto visible = can_see_team_project(c, team_id, team_project_id, asking->member_id, roster);
    if (!visible) return ArtifactServeRefusal{400, visible.error()};
    if (!*visible) return ArtifactServeRefusal{403, std::string(kNotOnArtifactProject)};
    return std::nullopt;
}

void log_index_failure(std::string_view project, std::string_view peer, std::string_view reason) {
    log_line("[team-artifacts] index sync failed project=" + id12(project) + " peer=" + id12(peer) +
             " reason=" + std::string(reason));
}

}  // namespace

// Cursors are computed from the stored versions, so no separate position can drift from them. A
// stream with rows 3, 4 and 7 gives 7, and the next pull asks for rows above 7. A stream with no
// rows has no entry, which the serving side treats as 0.
std::expected<std::vector<ArtifactIndexCursor>, std::string> load_artifact_index_cursors(
    db::Pool& pool, std::string_view team_id, std::string_view team_project_id) {
    constexpr std::string_view prefix = "读取已有成果版本游标失败: ";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(std::string(prefix) + conn.error().text());
    auto st = (*conn)->query(
        "SELECT author_member_id, author_device_id, MAX(artifact_seq) FROM premium_team_artifact_versions WHERE "
        "team_id = ?1 AND team_project_id = ?2 GROUP BY author_member_id, author_device_id ORDER BY "
        "author_member_id, author_device_id",
        team_id, team_project_id);
    if (!st) return std::unexpected(std::string(prefix) + st.error().text());
    std::vector<ArtifactIndexCursor> out;
    for (;;) {
        auto row = st->step();
        // A failure midway discards what was read. A partial list would look complete and make the
        // missing streams start again from 0.
        if (!row) return std::unexpected(std::string(prefix) + row.error().text());
        if (!*row) break;
        out.push_back({st->column_text(0), st->column_text(1), st->column_int64(2)});
    }
    return out;
}

// This is plain text, not a hash. Project p with one cursor for member m, device d and sequence 7
// gives "p", a newline, then "m:d:7". Cursors are written in the order given, so the same set in
// another order gives a different text.
std::string artifact_index_pull_digest(std::string_view team_project_id,
                                       const std::vector<ArtifactIndexCursor>& cursors) {
    std::string out(team_project_id);
    for (const auto& c : cursors)
        out += "\n" + c.author_member_id + ":" + c.author_device_id + ":" + std::to_string(c.artifact_seq);
    return out;
}

std::string artifact_index_text(const std::vector<ArtifactVersionHeader>& headers, bool has_more) {
    return sorted_json("{\"headers\":" + header_array(headers) + ",\"hasMore\":" + (has_more ? "true" : "false") + "}");
}

// The project id goes on its own first line because the JSON text holds only the headers and the
// hasMore flag. The puller measures this string when it checks a reply's size.
std::string artifact_index_digest(std::string_view team_project_id, const std::vector<ArtifactVersionHeader>& headers,
                                  bool has_more) {
    return std::string(team_project_id) + "\n" + artifact_index_text(headers, has_more);
}

// Five ids, one per line, in a fixed order; changing the order or the separator changes the text
// for both sides.
std::string artifact_body_pull_text(const ArtifactBodyPull& p) {
    return p.team_project_id + "\n" + p.team_artifact_id + "\n" + p.version_sha256 + "\n" + p.author_member_id +
           "\n" + p.author_device_id;
}

std::string artifact_body_digest(const ArtifactVersionHeader& header, std::string_view body) {
    nlohmann::json value = nlohmann::json::object();
    // Dumping through a JSON value escapes quotes and newlines, so the body can be spliced into
    // the object text below. The body must be valid UTF-8, because dump throws on anything else.
    value["body"] = std::string(body);
    return sorted_json("{\"header\":" + write_artifact_version_header(header) + ",\"body\":" + value["body"].dump() + "}");
}

std::expected<ArtifactIndex, ArtifactServeRefusal> serve_artifact_index_pull(db::Pool& pool, std::string_view team_id,
                                                                            const TeamRoster& roster,
                                                                            std::string_view sender_device_id,
                                                                            const ArtifactIndexPull& pull) {
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(ArtifactServeRefusal{400, "核对本机团队项目失败: " + conn.error().text()});
    // Access is settled before any version row is read.
    if (auto refused = refused_to(**conn, team_id, pull.team_project_id, roster, sender_device_id))
        return std::unexpected(*refused);
    std::map<std::pair<std::string, std::string>, std::int64_t> cursor;
    // If a pull names a stream twice, the last entry wins. The map therefore hands the query at
    // most one cursor per stream.
    for (const auto& c : pull.after) cursor[{c.author_member_id, c.author_device_id}] = c.artifact_seq;
    nlohmann::json cursors = nlohmann::json::array();
    for (const auto& [key, seq] : cursor)
        cursors.push_back({{"member", key.first}, {"device", key.second}, {"seq", seq}});
    // Rows are numbered within each stream after filtering, so the cap applies per stream and a
    // long one cannot push the others out. With a cursor of 4 and stored rows 3 to 9, rows 5 to 9
    // qualify and are numbered 1 to 5. A stream without a cursor falls back to 0. Rows whose
    // signature text is not exactly 128 characters long are left out.
    auto st = (*conn)->query(
        "SELECT " + std::string(kHeaderColumns) +
            " FROM (SELECT v.*, ROW_NUMBER() OVER (PARTITION BY v.author_member_id, v.author_device_id ORDER BY "
            "v.artifact_seq) AS n FROM premium_team_artifact_versions v WHERE v.team_id = ?1 AND v.team_project_id "
            "= ?2 AND length(v.signature_hex) = 128 AND " + std::string(kNotMaterial) +
            " AND v.artifact_seq > COALESCE((SELECT json_extract(c.value, '$.seq') FROM json_each(?3) c WHERE "
            "json_extract(c.value, '$.member') = v.author_member_id AND json_extract(c.value, '$.device') = "
            "v.author_device_id LIMIT 1), 0)) v WHERE v.n <= ?4 ORDER BY v.author_member_id, v.author_device_id, "
            "v.artifact_seq",
        team_id, pull.team_project_id, cursors.dump(), kStreamRowsRead);
    if (!st) return std::unexpected(ArtifactServeRefusal{400, "读取成果版本索引失败: " + st.error().text()});
    struct Row {
        std::string member_id, device_id;
        ArtifactVersionHeader header;
    };
    std::vector<Row> rows;
    std::map<std::pair<std::string, std::string>, std::int64_t> per_stream;
    bool truncated = false;
    for (;;) {
        auto more = st->step();
        if (!more) return std::unexpected(ArtifactServeRefusal{400, "读取成果版本索引失败: " + more.error().text()});
        if (!*more) break;
        ArtifactVersionHeader h = header_of(*st);
        // Counts rows per stream; the one past the limit only sets the flag and is dropped.
        if (++per_stream[{h.author_member_id, h.author_device_id}] > static_cast<std::int64_t>(kTeamSyncBatchLimit)) {
            truncated = true;
            continue;
        }
        // Braced initializers run left to right, so both ids are copied before the header is moved
        // from.
        rows.push_back({h.author_member_id, h.author_device_id, std::move(h)});
    }
    ArtifactIndex index;
    index.team_project_id = pull.team_project_id;
    // Each stream was capped on its own, so several together can still exceed one batch; the limit
    // is applied again to the merged list.
    for (auto& r : interleave_event_streams(rows, kTeamSyncBatchLimit)) index.headers.push_back(std::move(r.header));
    // Drops headers from the end until the serialized reply fits, measuring the real text again
    // after each drop because header sizes vary.
    while (!index.headers.empty() && artifact_index_text(index.headers, true).size() > kTeamSyncReplyMaxBytes)
        index.headers.pop_back();
    // True when a stream was cut at its cap, or when the merge or the size trim left collected
    // rows out. Were the batch limit 100, two streams of 60 rows would collect 120, send at most
    // 100 and report more.
    index.has_more = truncated || index.headers.size() < rows.size();
    return index;
}

std::expected<ArtifactBody, ArtifactServeRefusal> serve_artifact_body_pull(db::Pool& pool, std::string_view team_id,
                                                                          const TeamRoster& roster,
                                                                          std::string_view sender_device_id,
                                                                          const ArtifactBodyPull& pull) {
    ArtifactBody out;
    std::optional<std::string> body;
    {
        auto conn = pool.acquire();
        if (!conn) return std::unexpected(ArtifactServeRefusal{400, "读取成果正文失败: " + conn.error().text()});
        if (auto refused = refused_to(**conn, team_id, pull.team_project_id, roster, sender_device_id))
        return std::unexpected(*refused);
        // Applies the same signature and material filters as the index, so a version the index
        // withholds cannot be had by asking for its key. Such a version gets the same 404 as one
        // that does not exist.
        auto st = (*conn)->query(
            "SELECT " + std::string(kHeaderColumns) +
                ", v.body FROM premium_team_artifact_versions v WHERE v.team_id = ?1 AND v.team_project_id = ?2 AND "
                "v.team_artifact_id = ?3 AND v.version_sha256 = ?4 AND v.author_member_id = ?5 AND "
                "v.author_device_id = ?6 AND length(v.signature_hex) = 128 AND " + std::string(kNotMaterial),
            team_id, pull.team_project_id, pull.team_artifact_id, pull.version_sha256, pull.author_member_id,
            pull.author_device_id);
        if (!st) return std::unexpected(ArtifactServeRefusal{400, "读取成果正文失败: " + st.error().text()});
        auto row = st->step();
        if (!row) return std::unexpected(ArtifactServeRefusal{400, "读取成果正文失败: " + row.error().text()});
        if (!*row) return std::unexpected(ArtifactServeRefusal{404, std::string(kNoArtifactBody)});
        out.header = header_of(*st);
        // Null means the header is known but its body is not stored in this row, as happens after
        // an index pull, which ingests headers alone.
        body = st->column_optional_text(13);
        // The header and body are already copied out, so the statement can be finished before the
        // block gives up the connection.
        st->reset();
    }
    if (!body) {
        // The author is left out of this lookup: artifact id and version hash are enough to look
        // for the same text, while the header served stays the one that was asked for.
        auto same = load_artifact_body_by_fingerprint(pool, team_id, pull.team_artifact_id, pull.version_sha256);
        if (!same) return std::unexpected(ArtifactServeRefusal{400, same.error()});
        if (!*same) return std::unexpected(ArtifactServeRefusal{404, std::string(kNoArtifactBody)});
        body = std::move(*same);
    }
    // Checked after both sources, so a body from the fallback obeys the same limit. A body of
    // exactly the limit passes; the fetching side rejects larger ones by the same constant.
    if (std::ssize(*body) > kArtifactBodyMaxBytes)
        return std::unexpected(ArtifactServeRefusal{413, std::string(kArtifactTooLargeToShare)});
    out.body = std::move(*body);
    return out;
}

// Returns a message to report, or nullopt. Nullopt is not proof of a complete sync: a failed
// cursor load, an expired deadline and reaching the round cap give it too.
std::optional<std::string> pull_team_project_artifacts(db::Pool& pool, const TeamRoster& roster,
                                                       std::string_view peer_device_id,
                                                       std::string_view team_project_id,
                                                       std::chrono::steady_clock::time_point deadline,
                                                       const AskArtifactIndex& ask) {
    using namespace std::chrono;
    const std::string& team_id = roster.team_id;
    // The cap ends the exchange even if a peer keeps answering that it has more.
    for (int round = 0; round < kArtifactIndexPullRoundsPerProject; ++round) {
        const auto left = team_time_left(deadline, seconds(2));
        if (left <= milliseconds(0)) break;
        // Reloaded every round, since the headers just ingested may have moved the cursors;
        // reusing the old ones would ask for the same batch again.
        auto cursors = load_artifact_index_cursors(pool, team_id, team_project_id);
        if (!cursors) {
            log_index_failure(team_project_id, peer_device_id, "load cursors: " + cursors.error());
            return std::nullopt;
        }
        auto index = ask(*cursors, left);
        if (!index) {
            log_index_failure(team_project_id, peer_device_id, index.error().reason);
            return index.error().reported;
        }
        // The reply is judged as a whole before any header is ingested. A wrong project, too many
        // headers or too large a digest rejects all of it and ends the pull, with "*" recorded in
        // place of an artifact id because no single one is meant.
        if (index->team_project_id != team_project_id || index->headers.size() > kTeamSyncBatchLimit ||
            artifact_index_digest(team_project_id, index->headers, index->has_more).size() >
                kArtifactIndexDigestMaxBytes) {
            record_artifact_rejection(pool, team_id, team_project_id, "*", "index-overflow");
            log_index_failure(team_project_id, peer_device_id, "oversized index reply");
            return std::string(kArtifactIndexSyncFailed);
        }
        for (const ArtifactVersionHeader& h : index->headers) {
            // A stray header costs only itself: it is recorded under the project being pulled, and
            // the rest of the batch goes on.
            if (h.team_project_id != team_project_id) {
                record_artifact_rejection(pool, team_id, team_project_id, h.team_artifact_id, h.version_sha256);
                continue;
            }
            // No body is passed, so this stores header information only. A failed ingest is logged
            // and does not stop the loop.
            auto stored = ingest_remote_artifact_version(pool, roster, peer_device_id, h, std::nullopt);
            if (!stored) log_line("[team-artifacts] ingest header failed: " + stored.error());
        }
        if (!index->has_more) break;
    }
    return std::nullopt;
}

// Works on a best-effort basis: a failure while gathering ends the call silently. Requests are
// collected in full first, so the connection and the statement are gone before publishing, which
// takes the pool itself.
void publish_pending_team_artifacts(db::Pool& pool) {
    std::string team_id;
    std::vector<ArtifactPublishRequest> shared;
    {
        auto conn = pool.acquire();
        if (!conn) return;
        auto m = load_team_membership(**conn);
        if (!m || !*m) return;
        team_id = (*m)->team_id;
        // Selects documents with sharing on and a non-empty body, where neither the document nor
        // its workspace is archived and the document does not stand for a case material. Nothing
        // here compares with earlier versions, so every matching document is submitted on each
        // call.
        auto st = (*conn)->query(
            "SELECT l.team_project_id, l.team_artifact_id, d.title, d.kind, d.current_body FROM "
            "premium_team_artifact_links l JOIN workbench_documents d ON d.id = l.local_document_id JOIN "
            "workbench_workspaces w ON w.id = d.workspace_id AND w.data_space_id = d.data_space_id WHERE "
            "l.team_id = ?1 AND l.sharing_enabled = 1 AND d.current_body <> '' AND d.archived_at IS NULL AND "
            "w.archived_at IS NULL AND NOT EXISTS (SELECT 1 FROM material_workspace_documents m WHERE "
            "m.data_space_id = d.data_space_id AND m.document_id = d.id)",
            team_id);
        if (!st) return;
        for (;;) {
            auto row = st->step();
            // A read error drops the requests gathered so far, and nothing is published in this
            // call.
            if (!row) return;
            if (!*row) break;
            // The values fill the request by position, so they must follow its member order. A
            // null kind becomes the default kind.
            shared.push_back({team_id, st->column_text(0), st->column_text(1), st->column_text(2),
                              st->column_optional_text(3).value_or(std::string(kDefaultArtifactKind)),
                              st->column_text(4)});
        }
    }
    // Each request stands alone: one that fails is logged and the next is still tried.
    for (const auto& request : shared)
        if (auto published = publish_local_artifact_version(pool, request); !published)
            log_line("[team-artifacts] pending publish failed: " + published.error());
}

}  // namespace qm::collaboration::team
