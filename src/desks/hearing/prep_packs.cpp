/*
 * Stores and reads a case's prep packs, its prep note and the state of its background jobs. A pack
 * request is checked and scheduled as a slow job, and the generated text is later inserted as a
 * new version; a lawyer's edit also becomes a new version, so the code here adds pack rows and
 * does not rewrite them. Comparing a pack's stored fingerprint with a fresh one tells whether its
 * sources have changed. The diff of an edit is worked out when the pack is viewed. Writes that
 * depend on a current version, revision or turn count read it inside the same immediate
 * transaction, and change events go out after the commit.
 */
#include "desks/hearing/prep_packs.h"

#include <algorithm>
#include <limits>
#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "desks/hearing/state_doc.h"
#include "desks/hearing/values.h"
#include "assembly/run_contract/context_readers.h"

namespace qm::hearing {

namespace {

// `read_pack_row` reads these by position, so a change of order here needs the same change there.
constexpr std::string_view kPackColumns =
    "version, content_md, source_fingerprint, created_at, origin, instructions, referenced_session_ids, "
    "based_on_version, edit_disposition_md";

db::DbResult<HearingPrepPackRow> read_pack_row(const db::Statement& s) {
    HearingPrepPackRow r;
    r.version = QM_TRY(s.get<std::int64_t>(0));
    r.content_md = QM_TRY(s.get<std::string>(1));
    r.source_fingerprint = QM_TRY(s.get<std::string>(2));
    r.created_at = QM_TRY(s.get<std::string>(3));
    r.origin = QM_TRY(s.get<std::string>(4));
    // The columns from here on may be NULL: a lawyer's edit, for one, is inserted without
    // instructions, referenced sessions or an account of edits.
    r.instructions = QM_TRY(s.get<std::optional<std::string>>(5));
    r.referenced_session_ids = QM_TRY(s.get<std::optional<std::string>>(6));
    r.based_on_version = QM_TRY(s.get<std::optional<std::int64_t>>(7));
    r.edit_disposition_md = QM_TRY(s.get<std::optional<std::string>>(8));
    return r;
}

// Common reader behind the three loaders below. `operation` goes into the persistence errors so
// that they name the loader that was called. Without a version the highest one is read.
HearingResult<std::optional<HearingPrepPackRow>> read_one_pack(db::Connection& conn, std::string_view operation,
                                                               std::string_view space, std::string_view case_id,
                                                               std::optional<std::int64_t> version) {
    const auto fail = [&](const db::DbError& e) { return hearing_persistence_failure(operation, e); };
    const std::string sql = "SELECT " + std::string(kPackColumns) +
                            " FROM hearing_prep_packs WHERE data_space_id = ?1 AND case_id = ?2" +
                            (version ? " AND version = ?3" : " ORDER BY version DESC LIMIT 1");
    // The third parameter exists in the SQL only when a version is given, so the number of bound
    // values has to differ too.
    auto stmt = version ? conn.query(sql, space, case_id, *version) : conn.query(sql, space, case_id);
    if (!stmt) return std::unexpected(fail(stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(fail(has.error()));
    // No row is a normal result here; callers decide whether it is an error.
    if (!*has) return std::optional<HearingPrepPackRow>();
    auto row = read_pack_row(*stmt);
    if (!row) return std::unexpected(fail(row.error()));
    return std::optional<HearingPrepPackRow>(std::move(*row));
}

// ---- the edit diff

enum class OpKind { same, removed, added };
// One step of an edit script. Steps are kept in reading order, and the text is looked up through
// the index in the old or the new lines.
struct LineOp {
    OpKind kind;
    std::size_t index;  // old line for same and removed, new line for added
};

// Limit on the comparison table. With 4-byte cells it holds the table to about 16 MB; larger
// inputs are compared section by section.
constexpr std::uint64_t kMaxCells = 4'000'000;

// A final line break adds no empty line, so "a\nb" and "a\nb\n" both give two lines and do not
// differ; an empty text gives none. The views point into `text`, which must outlive them.
std::vector<std::string_view> diff_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    while (start < text.size()) {
        std::size_t end = text.find('\n', start);
        const bool last = end == std::string_view::npos;
        if (last) end = text.size();
        std::string_view line = text.substr(start, end - start);
        // The carriage return is taken off only where a line break follows, so CRLF and LF copies
        // of the same lines compare equal.
        if (!last && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        lines.push_back(line);
        if (last) break;
        start = end + 1;
    }
    return lines;
}

bool is_heading_line(std::string_view line) {
    const auto t = core::trim_unicode_whitespace(line);
    // Trimming comes first, so a bare "## " shrinks to "##" and is not a heading; a line that
    // passes has a title that is not empty.
    return t.size() >= 3 && t.starts_with("## ");
}

std::string heading_title(std::string_view line) {
    // Call it only for a line that passed `is_heading_line`: on a trimmed text shorter than three
    // bytes `substr(3)` throws.
    const auto t = core::trim_unicode_whitespace(line);
    return std::string(core::trim_unicode_whitespace(t.substr(3)));
}

bool too_many_cells(std::size_t a, std::size_t b) {
    // The table has one more row and column than there are lines. 1999 by 1999 lines makes exactly
    // 4,000,000 cells and is accepted; 2000 by 1999 makes 4,002,000 and is not.
    const std::uint64_t x = a + 1, y = b + 1;
    // Tests by division first, since the product itself could wrap and look small.
    if (x != 0 && y > std::numeric_limits<std::uint64_t>::max() / x) return true;
    return x * y > kMaxCells;
}

// Longest common subsequence of old[o0, o0+a) against new[n0, n0+b).
void lcs_steps(const std::vector<std::string_view>& old_lines, std::size_t o0, std::size_t a,
               const std::vector<std::string_view>& new_lines, std::size_t n0, std::size_t b,
               std::vector<LineOp>& out) {
    // Cell (i, j) holds the length of the longest common subsequence of the first i old and first
    // j new lines. Row 0 and column 0 stay 0, which is the empty case the recurrence starts from.
    // Callers check the size with `too_many_cells` beforehand.
    std::vector<std::uint32_t> table((a + 1) * (b + 1), 0);
    const auto cell = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return table[i * (b + 1) + j]; };
    for (std::size_t i = 0; i < a; ++i)
        for (std::size_t j = 0; j < b; ++j)
            cell(i + 1, j + 1) = old_lines[o0 + i] == new_lines[n0 + j] ? cell(i, j) + 1
                                                                        : std::max(cell(i, j + 1), cell(i + 1, j));
    // The walk runs from the last cell back to the first, so steps are collected in reverse and
    // turned round at the end.
    std::vector<LineOp> rev;
    std::size_t i = a, j = b;
    while (i > 0 || j > 0) {
        if (i > 0 && j > 0 && old_lines[o0 + i - 1] == new_lines[n0 + j - 1]) {
            rev.push_back({OpKind::same, o0 + i - 1});
            --i;
            --j;
        } else if (j > 0 && (i == 0 || cell(i, j - 1) >= cell(i - 1, j))) {
            // A tie takes the addition first. As the steps are reversed later, the removal then
            // comes before the addition: old "A" against new "B" gives removed A, added B, the
            // order in which the hunk builder joins them into one change.
            rev.push_back({OpKind::added, n0 + j - 1});
            --j;
        } else {
            rev.push_back({OpKind::removed, o0 + i - 1});
            --i;
        }
    }
    out.insert(out.end(), rev.rbegin(), rev.rend());
}

// A run of `count` lines from `first`, beginning at its heading. The title is empty for text that
// stands before the first heading.
struct Section {
    std::size_t first = 0, count = 0;
    std::string title;
};

std::vector<Section> sections_of(const std::vector<std::string_view>& lines) {
    std::vector<Section> out;
    // An empty text still gives one section, with no lines and no title, so it can pair with
    // untitled opening text on the other side.
    if (lines.empty()) return {Section{}};
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i == 0 || is_heading_line(lines[i])) {
            Section s;
            s.first = i;
            s.title = is_heading_line(lines[i]) ? heading_title(lines[i]) : std::string();
            out.push_back(std::move(s));
        }
        ++out.back().count;
    }
    return out;
}

// Fallback for texts too large for one table: sections are paired by title in order, and just the
// paired ones are compared line by line. It takes the full line lists, because headings inside a
// shared prefix are needed for the pairing.
void section_steps(const std::vector<std::string_view>& old_lines, const std::vector<std::string_view>& new_lines,
                   std::vector<LineOp>& out) {
    const auto olds = sections_of(old_lines);
    const auto news = sections_of(new_lines);
    const auto remove_all = [&](const Section& s) {
        for (std::size_t k = 0; k < s.count; ++k) out.push_back({OpKind::removed, s.first + k});
    };
    const auto add_all = [&](const Section& s) {
        for (std::size_t k = 0; k < s.count; ++k) out.push_back({OpKind::added, s.first + k});
    };
    std::size_t p = 0, q = 0;
    while (p < olds.size() && q < news.size()) {
        if (olds[p].title == news[q].title) {
            const Section& o = olds[p];
            const Section& n = news[q];
            // A single pair can still be too large; it is then shown as wholly removed and wholly
            // added.
            if (too_many_cells(o.count, n.count)) {
                remove_all(o);
                add_all(n);
            } else {
                lcs_steps(old_lines, o.first, o.count, new_lines, n.first, n.count, out);
            }
            ++p;
            ++q;
            continue;
        }
        // Looks ahead for the new title among the remaining old sections. With old A, B, C and new
        // A, C, D, A pairs, B is removed because C is found after it, C pairs, and D is added at
        // the end. A section that moved up makes the old ones it jumped over count as removed, and
        // they are added again where they now stand.
        std::size_t found = p;
        while (found < olds.size() && olds[found].title != news[q].title) ++found;
        if (found < olds.size()) {
            for (; p < found; ++p) remove_all(olds[p]);
        } else {
            add_all(news[q]);
            ++q;
        }
    }
    // One side has run out, so what remains on the other has no partner.
    for (; p < olds.size(); ++p) remove_all(olds[p]);
    for (; q < news.size(); ++q) add_all(news[q]);
}

std::string joined_trimmed(const std::vector<std::string_view>& lines) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += '\n';
        out += lines[i];
    }
    // Outer whitespace is dropped, so a change made of blank lines alone becomes an empty text,
    // which the rendering shows as （无）.
    return std::string(core::trim_unicode_whitespace(out));
}

}  // namespace

HearingResult<std::optional<HearingPrepPackRow>> load_prep_pack_row(db::Pool& pool, std::string_view space,
                                                                    std::string_view case_id,
                                                                    std::optional<std::int64_t> version) {
    // Takes a connection of its own from the pool. Code inside a transaction should use the
    // `_in_tx` loaders below, which read on that transaction's connection and so see its own
    // writes.
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("load_prep_pack_row", conn.error()));
    return read_one_pack(conn->get(), "load_prep_pack_row", space, case_id, version);
}

HearingResult<std::optional<HearingPrepPackRow>> load_latest_prep_pack_row_in_tx(db::Connection& txn,
                                                                                 std::string_view space,
                                                                                 std::string_view case_id) {
    // Used before writing a version or a session's pack number, so the version found stays the
    // latest until the transaction ends.
    return read_one_pack(txn, "load_latest_prep_pack_row_in_tx", space, case_id, std::nullopt);
}

HearingResult<std::optional<HearingPrepPackRow>> load_prep_pack_row_version_in_tx(db::Connection& txn,
                                                                                  std::string_view space,
                                                                                  std::string_view case_id,
                                                                                  std::int64_t version) {
    return read_one_pack(txn, "load_prep_pack_row_version_in_tx", space, case_id, version);
}

// Skips the common start and end, builds an edit script for the rest and groups its steps into
// hunks labelled with the old text's section titles. Equal texts give no hunks.
std::vector<PrepPackEditHunk> diff_prep_pack_content(std::string_view old_text, std::string_view new_text) {
    const auto old_lines = diff_lines(old_text);
    const auto new_lines = diff_lines(new_text);
    const std::size_t n = old_lines.size(), m = new_lines.size();
    std::size_t k = 0;
    while (k < n && k < m && old_lines[k] == new_lines[k]) ++k;
    std::size_t s = 0;
    while (s < std::min(n - k, m - k) && old_lines[n - 1 - s] == new_lines[m - 1 - s]) ++s;
    std::vector<LineOp> steps;
    if (too_many_cells(n - k - s, m - k - s)) {
        // Gets the full texts, so the prefix and suffix found above are not added again in this
        // branch.
        section_steps(old_lines, new_lines, steps);
    } else {
        // Unchanged lines are put in as steps as well, because the hunk loop uses them to know
        // which old line it has passed.
        for (std::size_t i = 0; i < k; ++i) steps.push_back({OpKind::same, i});
        lcs_steps(old_lines, k, n - k - s, new_lines, k, m - k - s, steps);
        for (std::size_t i = n - s; i < n; ++i) steps.push_back({OpKind::same, i});
    }

    // Start line and title of each old section, in ascending order. 文首 stands for text before the
    // first heading and is replaced when the very first line is a heading.
    std::vector<std::pair<std::size_t, std::string>> labels{{0, "文首"}};
    for (std::size_t i = 0; i < n; ++i) {
        if (!is_heading_line(old_lines[i])) continue;
        if (i == 0) {
            labels[0].second = heading_title(old_lines[i]);
        } else {
            labels.emplace_back(i, heading_title(old_lines[i]));
        }
    }
    // Finds the last section that starts at or before old line `x`. It returns a reference into
    // `labels`, which is not changed from here on.
    const auto label_of = [&](std::size_t x) -> const std::string& {
        const std::string* found = &labels[0].second;
        for (const auto& [index, text] : labels) {
            if (index > x) break;
            found = &text;
        }
        return *found;
    };

    std::vector<PrepPackEditHunk> hunks;
    // Old line last passed. An insertion has no old line of its own, so it is labelled with the
    // section of this one; a wholly new section therefore carries the title of the old section
    // before it.
    std::size_t last_old = 0;
    for (std::size_t i = 0; i < steps.size();) {
        // Each round consumes at least one step: an unchanged line, or a run of removals with the
        // additions that follow, or additions alone.
        const LineOp& op = steps[i];
        if (op.kind == OpKind::same) {
            last_old = op.index;
            ++i;
            continue;
        }
        std::vector<std::string_view> removed, added;
        std::string label;
        if (op.kind == OpKind::removed) {
            label = label_of(op.index);
            // A run of removals is split where the label changes, so a hunk is not labelled with
            // one section while holding another's lines.
            while (i < steps.size() && steps[i].kind == OpKind::removed && label_of(steps[i].index) == label) {
                removed.push_back(old_lines[steps[i].index]);
                last_old = steps[i].index;
                ++i;
            }
        } else {
            label = label_of(last_old);
        }
        // Additions straight after removals belong to the same hunk and become its "after" text;
        // with removals from several sections they go to the last of these hunks.
        while (i < steps.size() && steps[i].kind == OpKind::added) {
            added.push_back(new_lines[steps[i].index]);
            ++i;
        }
        hunks.push_back({label, joined_trimmed(removed), joined_trimmed(added)});
    }
    return hunks;
}

// Numbers the hunks from 1. No hunks give an empty string, which `prep_pack_view` turns into a
// missing diff.
std::string render_prep_pack_edit_diff(const std::vector<PrepPackEditHunk>& hunks) {
    std::string out;
    for (std::size_t i = 0; i < hunks.size(); ++i) {
        const auto& h = hunks[i];
        out += std::to_string(i + 1) + ". 【" + h.section + "】\n";
        out += "原文：" + (h.before.empty() ? std::string("（无）") : h.before) + "\n";
        out += "改后：" + (h.after.empty() ? std::string("（无）") : h.after) + "\n";
    }
    return out;
}

HearingResult<HearingPrepPackView> prep_pack_view(db::Pool& pool, std::string_view space, std::string_view case_id,
                                                  const HearingPrepPackRow& row) {
    HearingPrepPackView v;
    v.version = row.version;
    v.content_md = row.content_md;
    v.created_at = row.created_at;
    v.origin = row.origin;
    v.instructions = row.instructions;
    v.referenced_session_ids = parse_referenced_session_ids(row.referenced_session_ids);
    v.based_on_version = row.based_on_version;
    v.edit_disposition_md = row.edit_disposition_md;
    // Generated packs can carry a base version too, but just lawyer's edits get a diff. If the
    // base row is not found, the view is returned without one.
    if (row.origin == "lawyer_edit" && row.based_on_version) {
        auto base = QM_TRY(load_prep_pack_row(pool, space, case_id, *row.based_on_version));
        if (base) {
            auto rendered = render_prep_pack_edit_diff(diff_prep_pack_content(base->content_md, row.content_md));
            if (!rendered.empty()) v.edit_diff_md = std::move(rendered);
        }
    }
    return v;
}

// Hashes the active source views of the case's linked documents and the current overview report
// version. The result is stored with a pack and compared later, so a change in the order, the tags
// or the number format would make the packs already stored look stale.
HearingResult<std::string> compute_hearing_prep_fingerprint(const HearingContext& ctx, std::string_view case_id) {
    constexpr std::string_view op = "compute_hearing_prep_fingerprint";
    core::Sha256Hasher hasher;
    hasher.update("hearing-prep-pack-fingerprint:v1");
    const auto put_i64 = [&](std::int64_t v) {
        // Written as 8 bytes, lowest first, whatever the machine's byte order: 258 gives 02 01
        // followed by six zero bytes. The unsigned copy keeps the shifts well defined for negative
        // values.
        std::uint64_t u = static_cast<std::uint64_t>(v);
        char bytes[8];
        for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>((u >> (8 * i)) & 0xFF);
        hasher.update(std::string_view(bytes, 8));
    };
    {
        // The inner scope ends the use of this connection before the report head is loaded through
        // `ctx.database`.
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
        // The ORDER BY is part of the result: the same rows in another order would hash
        // differently. Unlinked documents and inactive views are left out, so unlinking one that
        // had an active view changes the fingerprint.
        auto stmt = conn->get().query(
            "SELECT v.document_link_id, v.id, v.revision FROM source_views v JOIN document_links l ON l.id = "
            "v.document_link_id AND l.data_space_id = v.data_space_id WHERE v.data_space_id = ?1 AND v.state = "
            "'active' AND l.case_file_id = ?2 AND l.unlinked_at IS NULL ORDER BY v.document_link_id, v.id, v.revision",
            ctx.space, case_id);
        if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
        while (true) {
            auto has = stmt->step();
            if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
            if (!*has) break;
            // The explicit length is needed, since a view built from "\x00" alone would be empty.
            // The tag bytes mark where a row and each of its fields begin, so the link id and view
            // id do not run together.
            hasher.update(std::string_view("\x00", 1));
            hasher.update(stmt->column_text(0));
            hasher.update(std::string_view("\x01", 1));
            hasher.update(stmt->column_text(1));
            hasher.update(std::string_view("\x02", 1));
            put_i64(stmt->column_int64(2));
        }
    }
    // Stays 0 without a database or a report, so the first report with a version above 0 changes
    // the fingerprint.
    std::int64_t report_version = 0;
    if (ctx.database != nullptr) {
        auto head = run_contract::load_case_overview_report_head(*ctx.database, ctx.space, case_id);
        if (!head) return std::unexpected(hearing_persistence_failure(op, head.error()));
        if (*head) report_version = (*head)->current_report_version;
    }
    hasher.update(std::string_view("\x03", 1));
    put_i64(report_version);
    return hasher.finish_hex();
}

// Reads the job in one slot. Pack jobs use the slot key "case", session jobs use the session id.
// An empty result means that no job row exists for this slot and kind.
HearingResult<std::optional<HearingSlowJobState>> load_slot_job(db::Pool& pool, std::string_view space,
                                                                std::string_view case_id, std::string_view slot_key,
                                                                HearingSlowJobKind kind) {
    constexpr std::string_view op = "hearing_slow_job";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
    auto stmt = conn->get().query(
        "SELECT state, payload_json, updated_at, error_code FROM hearing_slow_jobs WHERE data_space_id = ?1 AND "
        "case_id = ?2 AND slot_key = ?3 AND kind = ?4",
        space, case_id, slot_key, slow_job_kind_code(kind));
    if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
    if (!*has) return std::optional<HearingSlowJobState>();
    HearingSlowJobState job;
    job.kind = kind;
    job.state = stmt->column_text(0);
    job.payload_json = stmt->column_text(1);
    job.updated_at = stmt->column_text(2);
    job.error_code = stmt->column_optional_text(3);
    return std::optional<HearingSlowJobState>(std::move(job));
}

HearingResult<std::vector<HearingSlowJobView>> get_hearing_slow_jobs(const HearingContext& ctx,
                                                                     std::string_view session_id) {
    // Checks the session and then its case before any job is read, so a refused session gives its
    // own error and not an empty list.
    const HearingSessionRow session = QM_TRY(load_live_session(*ctx.pool, ctx.space, session_id));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, session.case_id));
    // These views point into `session`, which stays alive to the end of the function.
    const std::string_view case_id = session.case_id;
    const std::string_view slot_key = session.id;
    constexpr std::string_view op = "hearing_slow_job";
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
    auto stmt = conn->get().query(
        "SELECT kind, state, error_code, payload_json, updated_at FROM hearing_slow_jobs WHERE data_space_id = ?1 AND "
        "case_id = ?2 AND slot_key = ?3 ORDER BY kind",
        ctx.space, case_id, slot_key);
    if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
    std::vector<HearingSlowJobView> out;
    while (true) {
        auto has = stmt->step();
        if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
        if (!*has) break;
        const auto kind = parse_slow_job_kind(stmt->column_text(0));
        // An unknown kind is treated as damaged data and fails the whole call, so it does not
        // silently vanish from the list.
        if (!kind) return std::unexpected(hearing_persistence_failure(op, std::string_view("庭审慢线任务持久化状态损坏")));
        HearingSlowJobView v;
        v.kind = *kind;
        v.state = stmt->column_text(1);
        const auto code = stmt->column_optional_text(2);
        if (code) v.error_message = std::string(slow_job_error_message(code));
        if (*kind == HearingSlowJobKind::evidence_qa) {
            // A payload that does not parse, is no object or lacks an integer `turnSeq` leaves the
            // field unset; the job itself is still listed.
            auto payload = core::parse_json(stmt->column_text(3));
            if (payload && payload->is_object()) {
                const auto it = payload->find("turnSeq");
                if (it != payload->end() && (it->is_number_integer() || it->is_number_unsigned())) {
                    if (it->is_number_integer()) v.turn_seq = it->get<std::int64_t>();
                    else if (it->get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX))
                        v.turn_seq = static_cast<std::int64_t>(it->get<std::uint64_t>());
                }
            }
        }
        v.updated_at = stmt->column_text(4);
        out.push_back(std::move(v));
    }
    return out;
}

// Derives one state from the latest pack and the pack job, in this order: a queued or running job
// gives "generating", an existing pack "ready" or "stale", a failed job without a pack "failed",
// and everything else "none".
HearingResult<HearingPrepPackStatus> hearing_prep_pack_status(const HearingContext& ctx, std::string_view case_id) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, case_id));
    const auto latest = QM_TRY(load_prep_pack_row(*ctx.pool, ctx.space, case_id, std::nullopt));
    const auto job = QM_TRY(load_slot_job(*ctx.pool, ctx.space, case_id, "case", HearingSlowJobKind::prep_pack));
    HearingPrepPackStatus status;
    const bool busy = job && (job->state == "queued" || job->state == "running");
    if (busy) {
        status.state = "generating";
    } else if (latest) {
        // Computed afresh on each call that gets here, so a changed document view or report turns
        // a pack stale without any write to its row.
        const std::string now = QM_TRY(compute_hearing_prep_fingerprint(ctx, case_id));
        status.state = now == latest->source_fingerprint ? "ready" : "stale";
        // A failed later run leaves the older pack usable, so the state stays as it is and the
        // error is added beside it. The time comparison keeps out a failure from before this pack
        // was made.
        if (job && job->state == "failed" && is_later(job->updated_at, latest->created_at))
            status.error_message = std::string(slow_job_error_message(job->error_code));
    } else if (job && job->state == "failed") {
        status.state = "failed";
        status.error_message = std::string(slow_job_error_message(job->error_code));
    } else {
        status.state = "none";
    }
    // Filled in every state that has a pack, so the last version can still be shown while a new
    // one is being generated.
    if (latest) {
        status.version = latest->version;
        status.created_at = latest->created_at;
        status.origin = latest->origin;
    }
    return status;
}

HearingResult<std::vector<HearingPrepPackListItem>> list_hearing_prep_packs(const HearingContext& ctx,
                                                                            std::string_view case_id) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, case_id));
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure("list_prep_pack_rows", conn.error()));
    std::vector<HearingPrepPackRow> rows;
    {
        // All pack rows are read before the loop below uses the same connection for titles, so the
        // two statements are not open together.
        auto stmt = conn->get().query("SELECT " + std::string(kPackColumns) +
                                          " FROM hearing_prep_packs WHERE data_space_id = ?1 AND case_id = ?2 "
                                          "ORDER BY version DESC",
                                      ctx.space, case_id);
        if (!stmt) return std::unexpected(hearing_persistence_failure("list_prep_pack_rows", stmt.error()));
        while (true) {
            auto has = stmt->step();
            if (!has) return std::unexpected(hearing_persistence_failure("list_prep_pack_rows", has.error()));
            if (!*has) break;
            auto row = read_pack_row(*stmt);
            if (!row) return std::unexpected(hearing_persistence_failure("list_prep_pack_rows", row.error()));
            rows.push_back(std::move(*row));
        }
    }
    // Caches titles by session id for this call, so packs that refer to the same hearing cost one
    // query.
    std::map<std::string, std::string> titles;
    std::vector<HearingPrepPackListItem> out;
    for (const auto& row : rows) {
        HearingPrepPackListItem item;
        item.version = row.version;
        item.created_at = row.created_at;
        item.origin = row.origin;
        item.instructions_preview = instructions_preview(row.instructions);
        item.referenced_session_ids = parse_referenced_session_ids(row.referenced_session_ids);
        item.based_on_version = row.based_on_version;
        for (const auto& id : item.referenced_session_ids) {
            auto found = titles.find(id);
            if (found == titles.end()) {
                // There is no filter on `deleted_at`, so a session merely marked as deleted still
                // shows its title; the substitute text stands in when the row is gone altogether.
                auto stmt = conn->get().query("SELECT title FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2",
                                              ctx.space, id);
                if (!stmt) return std::unexpected(hearing_persistence_failure("list_hearing_prep_packs_core", stmt.error()));
                auto has = stmt->step();
                if (!has) return std::unexpected(hearing_persistence_failure("list_hearing_prep_packs_core", has.error()));
                found = titles.emplace(id, *has ? stmt->column_text(0) : std::string("已删除的开庭")).first;
            }
            // Pushed once for each id, in the same order, so titles and ids match by index.
            item.referenced_session_titles.push_back(found->second);
        }
        out.push_back(std::move(item));
    }
    return out;
}

HearingResult<HearingPrepPackView> get_hearing_prep_pack(const HearingContext& ctx, std::string_view case_id,
                                                         std::optional<std::int64_t> version) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, case_id));
    // Without a version this loads the latest pack.
    const auto row = QM_TRY(load_prep_pack_row(*ctx.pool, ctx.space, case_id, version));
    // The loader reports a missing pack as an empty value; it becomes an error here because the
    // caller asked to see one.
    if (!row) return std::unexpected(hearing_error(HearingErrorKind::prep_pack_not_found));
    return prep_pack_view(*ctx.pool, ctx.space, case_id, *row);
}

HearingResult<HearingPrepNoteView> get_hearing_prep_note(const HearingContext& ctx, std::string_view case_id) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, case_id));
    constexpr std::string_view op = "load_prep_note";
    auto conn = ctx.pool->acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
    auto stmt = conn->get().query(
        "SELECT content_md, revision, updated_at FROM hearing_prep_notes WHERE data_space_id = ?1 AND case_id = ?2",
        ctx.space, case_id);
    if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
    // A case without a note is no error: the view keeps its default values. The first save must
    // then send an expected revision of 0.
    HearingPrepNoteView v;
    if (*has) {
        v.content_md = stmt->column_text(0);
        v.revision = stmt->column_int64(1);
        v.updated_at = stmt->column_text(2);
    }
    return v;
}

// Saves the note if the caller still holds its current revision. Two editors who both loaded
// revision 3 show the rule: the first save makes it 4, and the second, still sending 3, gets a
// conflict instead of overwriting the other's text.
HearingResult<HearingPrepNoteView> save_hearing_prep_note(const HearingContext& ctx,
                                                          const SaveHearingPrepNoteInput& input) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, input.case_id));
    QM_TRY(check_prep_note(input.content_md));
    if (input.expected_revision < 0) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    constexpr std::string_view op = "save_prep_note";
    const auto fail = [&](const db::DbError& e) { return hearing_persistence_failure(op, e); };
    const auto conflict = [] { return std::unexpected(hearing_error(HearingErrorKind::prep_note_conflict)); };
    // Taken once, so the stored time and the returned time are the same text.
    const std::string now = core::now_rfc3339();
    std::int64_t revision = 0;
    {
        // The write lock is taken at the start, so no other writer can change the revision between
        // the read and the write below.
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        std::optional<std::int64_t> current;
        {
            auto stmt = txn->conn().query(
                "SELECT revision FROM hearing_prep_notes WHERE data_space_id = ?1 AND case_id = ?2", ctx.space,
                input.case_id);
            if (!stmt) return std::unexpected(fail(stmt.error()));
            auto has = stmt->step();
            if (!has) return std::unexpected(fail(has.error()));
            if (*has) current = stmt->column_int64(0);
        }
        if (!current) {
            // With no note stored only 0 fits; any other value means that the caller worked from a
            // note that is not there.
            if (input.expected_revision != 0) return conflict();
            auto r = txn->conn().execute(
                "INSERT INTO hearing_prep_notes (data_space_id, case_id, content_md, revision, updated_at) VALUES "
                "(?1, ?2, ?3, 1, ?4)",
                ctx.space, input.case_id, input.content_md, now);
            if (!r) return std::unexpected(fail(r.error()));
            revision = 1;
        } else {
            if (input.expected_revision != *current) return conflict();
            // The WHERE clause repeats the revision, and the row count is checked after it, so the
            // update itself also refuses a stale revision.
            auto r = txn->conn().execute(
                "UPDATE hearing_prep_notes SET content_md = ?1, revision = revision + 1, updated_at = ?2 WHERE "
                "data_space_id = ?3 AND case_id = ?4 AND revision = ?5",
                input.content_md, now, ctx.space, input.case_id, *current);
            if (!r) return std::unexpected(fail(r.error()));
            if (*r != 1) return conflict();
            revision = *current + 1;
        }
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    // Sent after the commit, so a listener that reads the note at once finds the new one.
    emit_case_artifacts_event(ctx, input.case_id);
    return HearingPrepNoteView{input.content_md, revision, now};
}

// Stores a lawyer's edit as a new version on top of the latest pack, leaving the edited version
// unchanged as the base for the diff.
HearingResult<HearingPrepPackView> save_hearing_prep_pack_edit(const HearingContext& ctx,
                                                               const SaveHearingPrepPackEditInput& input) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, input.case_id));
    // Runs before the transaction, so a refused text takes no write lock.
    const std::string content = QM_TRY(normalize_prep_pack_edit(input.content_md));
    if (input.based_on_version < 1) return std::unexpected(hearing_error(HearingErrorKind::invalid_input));
    constexpr std::string_view op = "save_hearing_prep_pack_edit";
    const auto fail = [&](const db::DbError& e) { return hearing_persistence_failure(op, e); };
    std::int64_t version = 0;
    {
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        const auto latest = QM_TRY(load_latest_prep_pack_row_in_tx(txn->conn(), ctx.space, input.case_id));
        if (!latest) return std::unexpected(hearing_error(HearingErrorKind::prep_pack_not_found));
        // Only the latest version may be edited. If the edit began on 4 and a job has since
        // written 5, it is refused, and the error carries 5 so that the caller knows the current
        // one.
        if (latest->version != input.based_on_version)
            return std::unexpected(hearing_error(HearingErrorKind::prep_pack_stale_edit, latest->version));
        // Read and insert share one transaction, so two edits cannot both take the same next
        // number.
        version = latest->version + 1;
        // The fingerprint is copied from the base and not recomputed: an edit takes in no new
        // sources, so a stale pack stays stale after it.
        auto r = txn->conn().execute(
            "INSERT INTO hearing_prep_packs (id, data_space_id, case_id, version, content_md, source_fingerprint, "
            "created_at, origin, based_on_version) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'lawyer_edit', ?8)",
            core::new_uuid_v4(), ctx.space, input.case_id, version, content, latest->source_fingerprint,
            core::now_rfc3339(), latest->version);
        if (!r) return std::unexpected(fail(r.error()));
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    // Read back after the commit, so the view shows the stored row and gets its diff from the same
    // path as any other view.
    const auto row = QM_TRY(load_prep_pack_row(*ctx.pool, ctx.space, input.case_id, version));
    if (!row) return std::unexpected(hearing_error(HearingErrorKind::prep_pack_not_found));
    auto view = QM_TRY(prep_pack_view(*ctx.pool, ctx.space, input.case_id, *row));
    emit_case_artifacts_event(ctx, input.case_id);
    return view;
}

// Points a session at the latest pack of its case, which is allowed only while the session has no
// turns.
HearingResult<HearingSessionView> switch_hearing_session_prep_pack(const HearingContext& ctx,
                                                                   const SwitchHearingSessionPrepPackInput& input) {
    const HearingSessionRow row = QM_TRY(load_session(*ctx.pool, ctx.space, input.session_id));
    // Loaded without the live filter so that a deleted session gets an error of its own.
    if (row.deleted_at) return std::unexpected(hearing_error(HearingErrorKind::session_deleted));
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, row.case_id));
    constexpr std::string_view op = "switch_hearing_session_prep_pack";
    const auto fail = [&](const db::DbError& e) { return hearing_persistence_failure(op, e); };
    std::int64_t turns = 0;
    {
        auto txn = db::begin_immediate_transaction(*ctx.pool);
        if (!txn) return std::unexpected(fail(txn.error()));
        auto& conn = txn->conn();
        const auto count_turns = [&]() -> db::DbResult<std::int64_t> {
            auto stmt = QM_TRY(conn.query(
                "SELECT COUNT(*) FROM hearing_turns WHERE data_space_id = ?1 AND session_id = ?2", ctx.space, row.id));
            QM_TRY(stmt.step_row());
            return stmt.column_int64(0);
        };
        auto counted = count_turns();
        if (!counted) return std::unexpected(fail(counted.error()));
        // Read again inside the transaction, because the row above was loaded before it and may be
        // out of date. The number goes into the refusal, with 0 for a session that has no pack.
        std::int64_t current = row.prep_pack_version.value_or(0);
        {
            auto stmt = conn.query(
                "SELECT prep_pack_version FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2 AND deleted_at IS "
                "NULL",
                ctx.space, row.id);
            if (!stmt) return std::unexpected(fail(stmt.error()));
            auto has = stmt->step();
            if (!has) return std::unexpected(fail(has.error()));
            if (*has) current = stmt->column_optional_int64(0).value_or(0);
        }
        if (*counted > 0) return std::unexpected(hearing_error(HearingErrorKind::prep_switch_has_turns, current));
        // The caller cannot choose a version; the latest at this moment is taken.
        const auto latest = QM_TRY(load_latest_prep_pack_row_in_tx(conn, ctx.space, row.case_id));
        if (!latest) return std::unexpected(hearing_error(HearingErrorKind::prep_pack_not_found));
        // The conditions are repeated in the statement, so the row changes only if the session is
        // live and still has no turns. Any count other than one is answered like a session with
        // turns.
        auto updated = conn.execute(
            "UPDATE hearing_sessions SET prep_pack_version = ?1, updated_at = ?2 WHERE data_space_id = ?3 AND id = ?4 "
            "AND deleted_at IS NULL AND NOT EXISTS (SELECT 1 FROM hearing_turns WHERE data_space_id = ?3 AND "
            "session_id = ?4)",
            latest->version, core::now_rfc3339(), ctx.space, row.id);
        if (!updated) return std::unexpected(fail(updated.error()));
        if (*updated != 1) return std::unexpected(hearing_error(HearingErrorKind::prep_switch_has_turns, current));
        counted = count_turns();
        if (!counted) return std::unexpected(fail(counted.error()));
        turns = *counted;
        // Drops the saved fast-line prefix in the same transaction as the switch, so one stored
        // under the previous pack does not stay beside the new version. The other `fastLine` keys
        // are written back unchanged.
        const auto doc = QM_TRY(read_state_json_in_tx(conn, ctx.space, row.id));
        if (doc && doc->is_object()) {
            const auto it = doc->find("fastLine");
            if (it != doc->end() && it->is_object() && it->contains("prefix")) {
                // Works on a copy, since `doc` is const.
                core::Json fast_line = *it;
                fast_line.erase("prefix");
                QM_TRY(write_state_key_in_tx(conn, ctx.space, row.id, "fastLine", fast_line));
            }
        }
        if (auto c = txn->commit(); !c) return std::unexpected(fail(c.error()));
    }
    // Loads the row again so that the view has the new pack version and update time.
    const HearingSessionRow after = QM_TRY(load_live_session(*ctx.pool, ctx.space, row.id));
    auto view = QM_TRY(session_from_row(after, turns));
    emit_session_artifacts_event(ctx, row.id);
    return view;
}

}  // namespace qm::hearing

#include "desks/hearing/slow_jobs.h"

namespace qm::hearing {

// Takes our side from the case's earlier hearings: the live session with the highest number or,
// with `deleted`, the one deleted last. No session gives an empty value; a stored code that cannot
// be parsed gives an error.
HearingResult<std::optional<OurSide>> resolve_prep_pack_our_side(db::Pool& pool, std::string_view space,
                                                                 std::string_view case_id, bool deleted) {
    constexpr std::string_view op = "resolve_prep_pack_our_side";
    auto conn = pool.acquire();
    if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
    auto stmt = conn->get().query(
        deleted ? "SELECT our_side FROM hearing_sessions WHERE data_space_id = ?1 AND case_id = ?2 AND deleted_at IS "
                  "NOT NULL ORDER BY deleted_at DESC, seq DESC LIMIT 1"
                : "SELECT our_side FROM hearing_sessions WHERE data_space_id = ?1 AND case_id = ?2 AND deleted_at IS "
                  "NULL ORDER BY seq DESC, created_at DESC LIMIT 1",
        space, case_id);
    if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
    auto has = stmt->step();
    if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
    if (!*has) return std::optional<OurSide>();
    return std::optional<OurSide>(QM_TRY(parse_our_side(stmt->column_text(0))));
}

// Checks a pack request, schedules the job if none is pending and returns the resulting status.
// The text is not generated here.
HearingResult<HearingPrepPackStatus> start_hearing_prep_pack(const HearingContext& ctx,
                                                             const StartHearingPrepPackInput& input,
                                                             const std::function<void()>& wake) {
    QM_TRY(ensure_litigation_case(*ctx.pool, ctx.space, input.case_id));
    // The side comes from the request, else from a live session, else from a deleted one. Without
    // any of these the request is refused, because the job payload must name a side.
    std::optional<OurSide> side = input.our_side;
    if (!side) side = QM_TRY(resolve_prep_pack_our_side(*ctx.pool, ctx.space, input.case_id, false));
    if (!side) side = QM_TRY(resolve_prep_pack_our_side(*ctx.pool, ctx.space, input.case_id, true));
    if (!side) return std::unexpected(hearing_error(HearingErrorKind::prep_pack_side_required));
    const auto instructions = QM_TRY(normalize_prep_instructions(input.instructions));
    std::vector<std::string> referenced;
    {
        constexpr std::string_view op = "validate_referenced_session_ids";
        const auto invalid = [] { return std::unexpected(hearing_error(HearingErrorKind::prep_referenced_session_invalid)); };
        auto conn = ctx.pool->acquire();
        if (!conn) return std::unexpected(hearing_persistence_failure(op, conn.error()));
        // Blank entries are skipped and repeated ids are kept once, at their first place.
        for (const auto& raw : input.referenced_session_ids.value_or(std::vector<std::string>{})) {
            const std::string id(core::trim_unicode_whitespace(raw));
            if (id.empty()) continue;
            if (!is_uuid_text(id)) return invalid();
            if (std::find(referenced.begin(), referenced.end(), id) != referenced.end()) continue;
            auto stmt = conn->get().query(
                "SELECT case_id, deleted_at FROM hearing_sessions WHERE data_space_id = ?1 AND id = ?2", ctx.space, id);
            if (!stmt) return std::unexpected(hearing_persistence_failure(op, stmt.error()));
            auto has = stmt->step();
            if (!has) return std::unexpected(hearing_persistence_failure(op, has.error()));
            // The session must exist, belong to this case and not be deleted. One id that fails
            // refuses the whole request instead of being left out quietly.
            if (!*has || stmt->column_text(0) != input.case_id || !stmt->column_is_null(1)) return invalid();
            referenced.push_back(id);
        }
    }
    const auto job = QM_TRY(load_slot_job(*ctx.pool, ctx.space, input.case_id, "case", HearingSlowJobKind::prep_pack));
    // A queued or running job is left as it is: the new request schedules nothing, and the status
    // below reports "generating" for as long as that job is pending.
    if (!job || (job->state != "queued" && job->state != "running")) {
        const std::string fingerprint = QM_TRY(compute_hearing_prep_fingerprint(ctx, input.case_id));
        const auto latest = QM_TRY(load_prep_pack_row(*ctx.pool, ctx.space, input.case_id, std::nullopt));
        // `insert_ai_prep_pack_version_in_tx` reads `instructions`, `referencedSessionIds` and
        // `basedOnVersion` back under these names, so a key renamed here must be renamed there.
        core::Json payload = core::Json::object();
        // Null when the case has no pack yet, which later leaves the base version of the new row
        // empty.
        payload["basedOnVersion"] = latest ? core::Json(latest->version) : core::Json();
        payload["fingerprint"] = fingerprint;
        payload["instructions"] = instructions ? core::Json(*instructions) : core::Json();
        payload["ourSide"] = std::string(our_side_code(*side));
        payload["referencedSessionIds"] = referenced;
        payload["requestedAt"] = core::now_rfc3339();
        const auto kind = HearingSlowJobKind::prep_pack;
        auto scheduled = schedule_hearing_slow_job_core(*ctx.pool, ctx.space, input.case_id, "case", kind, payload,
                                                        hearing_slow_job_input_signature(kind, payload));
        if (!scheduled) return std::unexpected(hearing_error_from_slow_job(scheduled.error()));
    }
    // Called for a job that was already pending too; an empty function is allowed and skipped.
    if (wake) wake();
    emit_case_artifacts_event(ctx, input.case_id);
    // Read afresh from the database, so the answer reflects a job that has already moved on.
    return hearing_prep_pack_status(ctx, input.case_id);
}

}  // namespace qm::hearing

namespace qm::hearing {

// Inserts a generated pack as the next version and returns its number. It works inside the
// caller's transaction and does not commit, so the row becomes visible together with the caller's
// other writes.
HearingResult<std::int64_t> insert_ai_prep_pack_version_in_tx(db::Connection& txn, std::string_view space,
                                                              std::string_view case_id, const core::Json& payload,
                                                              std::string_view content_md,
                                                              std::string_view fingerprint,
                                                              const std::optional<std::string>& edit_disposition_md) {
    constexpr std::string_view op = "write_result";
    const auto fail = [](const db::DbError& e) { return hearing_persistence_failure("write_result", e); };
    std::optional<std::string> instructions = optional_json_trimmed_str(&payload, "instructions");
    std::optional<std::string> referenced;
    if (payload.is_object()) {
        const auto it = payload.find("referencedSessionIds");
        // An empty list is stored as NULL, the same as no list.
        if (it != payload.end() && it->is_array() && !it->empty()) referenced = core::to_json_text(*it);
    }
    std::optional<std::int64_t> based_on;
    if (payload.is_object()) {
        const auto it = payload.find("basedOnVersion");
        // A null, non-integer or negative value leaves the base empty and does not fail the
        // insert.
        if (it != payload.end() && it->is_number_integer() && it->get<std::int64_t>() >= 0)
            based_on = it->get<std::int64_t>();
    }
    // Generated packs and lawyer's edits share one sequence. After a generated 1 and an edit 2,
    // the next is 3, even if the payload names 1 as its base; the first pack of a case gets 1.
    auto next = txn.query(
        "SELECT COALESCE(MAX(version), 0) + 1 FROM hearing_prep_packs WHERE data_space_id = ?1 AND case_id = ?2", space,
        case_id);
    if (!next) return std::unexpected(fail(next.error()));
    if (auto r = next->step_row(); !r) return std::unexpected(fail(r.error()));
    const std::int64_t version = next->column_int64(0);
    // Ends the read before the insert runs on the same connection; the version has already been
    // copied out.
    next->reset();
    auto inserted = txn.execute(
        "INSERT INTO hearing_prep_packs (id, data_space_id, case_id, version, content_md, source_fingerprint, "
        "created_at, origin, instructions, referenced_session_ids, based_on_version, edit_disposition_md) VALUES (?1, "
        "?2, ?3, ?4, ?5, ?6, ?7, 'ai', ?8, ?9, ?10, ?11)",
        core::new_uuid_v4(), space, case_id, version, content_md, fingerprint, core::now_rfc3339(), instructions,
        referenced, based_on, edit_disposition_md);
    if (!inserted) return std::unexpected(fail(inserted.error()));
    (void)op;
    return version;
}

}  // namespace qm::hearing
