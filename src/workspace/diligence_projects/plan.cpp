// A diligence project's work plan: six stages from opening the matter to
// handing over the report, with due dates, completion marks, check items
// and the activity of each stage, read as one view.
#include <array>
#include <chrono>
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/core/words.h"
#include "foundation/db/database.h"
#include "case/diligence/diligence.h"
#include "workspace/diligence_projects/diligence_projects.h"

namespace qm::diligence_projects {
namespace {

using E = DiligencePlanError;
using namespace std::chrono;

// 28800 seconds, eight hours east of UTC. Times written by this code carry +08:00 whatever zone
// the host machine is set to.
constexpr int kPlanOffsetSeconds = 8 * 3600;
// Measured in Unicode scalars, not bytes: 80 Chinese characters pass although they take 240 bytes
// in UTF-8.
constexpr std::size_t kMaxPlanTitleChars = 80;
// Compared with the count before an insert, so a stage holding 11 items takes one more and a stage
// holding 12 refuses.
constexpr std::int64_t kMaxItemsPerNode = 12;
// Ties the hand-over date to one stage: init gives the due date to the stage with this key, and
// the load reads the deliver fields of the view from it.
constexpr std::string_view kDeliverKey = "deliver";
// Stands in for the current stage's title once no stage is open; the current key is left empty in
// that case.
constexpr std::string_view kAllDone = "已完成";

// Init copies these keys into the stored rows, and the load later looks for activity under the
// same keys. A key changed here would leave plans already stored under the old key without
// activity for that stage, because is_template_key would no longer accept it.
constexpr std::array<DiligencePlanDefaultNode, 6> kDefaultNodes{{
    {"open", "开案", 0},
    {"send_checklist", "发首轮清单", 1},
    {"collect_review", "收料与核对", 2},
    {"interview", "访谈", 3},
    {"facts_draft", "事实稿", 4},
    {"deliver", "交稿", 5},
}};

std::string stamp(core::SystemTime now) { return core::format_rfc3339_offset(now, kPlanOffsetSeconds); }

// The result is a bare std::unexpected, which converts to std::expected of whatever value type the
// caller returns, so functions with different results can all return it directly.
std::unexpected<E> logged(std::string_view label, const db::DbError& error) {
    return log_plan_persistence_failure(label, error.text());
}

// Gates the activity lookup in load_diligence_plan.
bool is_template_key(std::string_view key) {
    for (const auto& n : kDefaultNodes)
        if (n.node_key == key) return true;
    return false;
}

// One integer of a statement, or the logged failure.
std::expected<std::int64_t, E> one_int(std::string_view label, db::DbResult<db::Statement> st) {
    // The statement arrives as a result, so callers can pass a query straight in: a failed prepare
    // and a failed step both end up logged under the one label.
    if (!st) return logged(label, st.error());
    auto row = st->step();
    if (!row) return logged(label, row.error());
    // A statement that yields no row counts as 0. The COUNT and COALESCE(MAX) queries passed in
    // return one row even over an empty table.
    return *row ? st->column_int64(0) : 0;
}

// What a plan edit needs before its own steps.
std::expected<void, E> verify_plan_project(db::V5Database& database, std::string_view space,
                                           std::string_view project_id) {
    // The loaded project is dropped; just the outcome matters. Plan edits call this first, so a
    // malformed or unknown project id is answered before any plan row is touched.
    auto project = load_diligence_project(database, space, project_id);
    if (project) return {};
    switch (project.error()) {
        case DiligenceError::invalid_input: return std::unexpected(E::invalid_input);
        case DiligenceError::not_found: return std::unexpected(E::not_found);
        // The remaining project errors fold into persistence_failed, and this path adds no line to
        // the plan's log.
        default: return std::unexpected(E::persistence_failed);
    }
}

// An absent value becomes JSON null, so the key stays in the answer and a reader can tell "no
// value" from a missing field.
core::Json opt_json(const std::optional<std::string>& s) { return s ? core::Json(*s) : core::Json(); }

}  // namespace

// These words reach callers through plan_error_text, so changing one changes what they have to
// match on. The switch has no default, which lets a compiler warn when an enumerator is added
// without a word.
std::string_view diligence_plan_error_code(DiligencePlanError e) {
    switch (e) {
        case E::invalid_input: return "invalid_input";
        case E::not_found: return "not_found";
        case E::state_conflict: return "state_conflict";
        case E::limit_exceeded: return "limit_exceeded";
        case E::persistence_failed: return "persistence_failed";
    }
    // Reached just for a value outside the enumerators, which a cast could produce.
    return "persistence_failed";
}

// Puts the plan prefix before the code: not_found becomes "diligence_plan_not_found".
std::string plan_error_text(DiligencePlanError e) { return "diligence_plan_" + std::string(diligence_plan_error_code(e)); }

// The database's own words go to the diagnostic log, and the caller receives nothing but
// persistence_failed. The label says which step failed, so it should stay distinct between steps.
std::unexpected<DiligencePlanError> log_plan_persistence_failure(std::string_view label, std::string_view error) {
    base::append_diagnostic_log_line("[diligence-plan] " + std::string(label) + ": " + std::string(error));
    return std::unexpected(E::persistence_failed);
}

// Refers to a constant with static lifetime, so callers may keep the reference.
const std::array<DiligencePlanDefaultNode, 6>& default_plan_nodes() { return kDefaultNodes; }

// Accepts a four-digit year, two-digit month and two-digit day with hyphens, after trimming.
// "2026-3-1" fails on length, "2026/03/01" on the separators and "2026-02-30" on the calendar
// check at the end.
std::optional<sys_days> parse_plan_date(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    // The length test comes first and short-circuits, which keeps the reads at 4 and 7, and those
    // further down, inside the text.
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    // These are the eight positions beside the hyphens. The number reader below subtracts '0'
    // without looking, so it depends on this loop having passed.
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (t[i] < '0' || t[i] > '9') return std::nullopt;
    // Reads n digits from position at. For "2026-03-01", num(5, 2) goes 0, then 0 * 10 + 3, giving
    // 3.
    const auto num = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (t[i] - '0');
        return v;
    };
    const year_month_day ymd{year{num(0, 4)}, month{static_cast<unsigned>(num(5, 2))},
                             day{static_cast<unsigned>(num(8, 2))}};
    // Checks the real length of the month, leap years included: 2028-02-29 passes and 2026-02-29
    // does not. It has to come before the conversion to sys_days, which would turn an invalid day
    // into some other date.
    if (!ymd.ok()) return std::nullopt;
    return sys_days(ymd);
}

std::string format_plan_date(sys_days date) {
    const year_month_day ymd(date);
    char buf[16];
    // Zero padding gives the ten-character form that parse_plan_date reads back. Years that came
    // through the parser lie between 0 and 9999, so the text fits the buffer with its terminator.
    std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                  static_cast<unsigned>(ymd.day()));
    return buf;
}

// Parsing and printing again leaves one spelling for storage: " 2026-03-01 " comes out as
// "2026-03-01".
std::optional<std::string> normalize_plan_date(std::string_view text) {
    auto date = parse_plan_date(text);
    if (!date) return std::nullopt;
    return format_plan_date(*date);
}

// Trims the ends and leaves inner spacing as typed. No value means blank or too long; callers
// report that as invalid_input, so an overlong title is refused and not cut.
std::optional<std::string> normalize_plan_title(std::string_view text) {
    const std::string_view t = core::trim_unicode_whitespace(text);
    const std::size_t n = core::count_scalars(t);
    if (n < 1 || n > kMaxPlanTitleChars) return std::nullopt;
    return std::string(t);
}

// The digest is taken from the title, so a renamed item gets a new key, while two items of the
// same title in one stage share a key.
std::string plan_item_object_key(std::string_view node_key, std::string_view item_title) {
    return std::string(node_key) + ":" + diligence::short_text_digest(item_title);
}

// The key is built from the full title, but the summary collapses runs of spaces and cuts the
// stage title to 30 characters and the item title to 60. Two long titles can therefore read alike
// in the summary and still have different keys.
diligence::TeamEvent plan_item_checked_event(std::string_view project_id, std::string_view node_key,
                                             std::string_view node_title, std::string_view item_title) {
    diligence::TeamEvent e;
    e.event_kind = "plan_item_checked";
    e.object_kind = "plan_item";
    e.object_key = plan_item_object_key(node_key, item_title);
    e.summary = "勾完了『" + core::collapse_whitespace_truncate(node_title, 30) + "』下的事项：" +
                core::collapse_whitespace_truncate(item_title, 60);
    e.local_case_id = std::string(project_id);
    return e;
}

// The stage key alone identifies the object, so renaming a stage does not change the key of its
// event, unlike the key of an item.
diligence::TeamEvent plan_node_completed_event(std::string_view project_id, std::string_view node_key,
                                               std::string_view node_title) {
    diligence::TeamEvent e;
    e.event_kind = "plan_node_completed";
    e.object_kind = "plan_node";
    e.object_key = std::string(node_key);
    e.summary = "完成了计划节点「" + core::collapse_whitespace_truncate(node_title, 40) + "」";
    e.local_case_id = std::string(project_id);
    return e;
}

// Reads stages, items and activity over one connection, then works out what is not stored: current
// stage, overdue marks and days left. Those depend on now, so the same rows can give a different
// view the next day. The edits below end by calling this, so their answers show what the database
// holds.
std::expected<DiligencePlanView, DiligencePlanError> load_diligence_plan(db::V5Database& database,
                                                                         std::string_view space,
                                                                         std::string_view project_id,
                                                                         core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, project_id); !ok) return std::unexpected(ok.error());
    auto pooled = database.acquire();
    if (!pooled) return logged("load plan nodes", pooled.error());
    // Borrowed from pooled, which has to stay alive until the activity has been read.
    db::Connection& c = **pooled;

    DiligencePlanView view;
    {
        constexpr std::string_view kLabel = "load plan nodes";
        // The order matters beyond display: the first unfinished stage in it becomes the current
        // one. The id settles ties in sort_order, so the choice is the same on each load.
        auto st = c.query("SELECT id, node_key, title, sort_order, due_on, completed_at, completed_by_principal_id "
                          "FROM diligence_plan_node WHERE data_space_id = ?1 AND case_id = ?2 ORDER BY sort_order, id",
                          space, project_id);
        if (!st) return logged(kLabel, st.error());
        for (;;) {
            auto row = st->step();
            // A step has three outcomes: an error, false at the end of the rows, or true with a
            // row ready to read.
            if (!row) return logged(kLabel, row.error());
            if (!*row) break;
            DiligencePlanNodeView n;
            n.node_id = st->column_text(0);
            n.node_key = st->column_text(1);
            n.title = st->column_text(2);
            n.sort_order = st->column_int64(3);
            n.due_on = st->column_optional_text(4);
            n.completed_at = st->column_optional_text(5);
            n.completed_by_principal_id = st->column_optional_text(6);
            view.nodes.push_back(std::move(n));
        }
    }
    // No stage rows means the plan was not started. The defaults are offered as suggestions
    // without being written, and items and activity are not read.
    if (view.nodes.empty()) {
        view.suggested.assign(kDefaultNodes.begin(), kDefaultNodes.end());
        return view;
    }
    view.initialized = true;
    // Grouped by stage id, so one query serves the whole plan and each stage picks up its own list
    // below. Rows arrive sorted, and appending keeps that order inside a group.
    std::map<std::string, std::vector<DiligencePlanItemView>> items;
    {
        constexpr std::string_view kLabel = "load plan items";
        auto st = c.query("SELECT id, node_id, title, done, done_at, sort_order FROM diligence_plan_item WHERE "
                          "data_space_id = ?1 AND case_id = ?2 ORDER BY sort_order, id",
                          space, project_id);
        if (!st) return logged(kLabel, st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return logged(kLabel, row.error());
            if (!*row) break;
            // Filled by position, so the columns of the query have to follow the field order of
            // the struct.
            DiligencePlanItemView item{st->column_text(0), st->column_text(1), st->column_text(2),
                                       st->column_int64(3) != 0, st->column_optional_text(4), st->column_int64(5)};
            // Reading item.node_id beside the move is sound: std::move is a cast, and the contents
            // leave the item inside push_back, after the key has been looked up.
            items[item.node_id].push_back(std::move(item));
        }
    }
    // A failure here fails the whole load; the plan is not returned with its activity missing.
    auto entries = diligence::collect_plan_activity(c, space, project_id);
    if (!entries) return log_plan_persistence_failure(entries.error().label, entries.error().error);
    auto activity = diligence::group_plan_activity(*entries, now);
    // Takes just this part out of the grouped result; by_node is still read in the loop below.
    view.unassigned = std::move(activity.unassigned);

    // The calendar day comes from the project's date rule and not from UTC: 23:30 UTC on 1 March
    // counts as 2 March.
    const sys_days today = diligence::plan_date_of(now);
    // The comparison is strict, so a stage due today is not late yet. A missing or unreadable date
    // counts as not passed, which lets the plan load even when a stored date makes no sense.
    const auto passed = [&](const std::optional<std::string>& due) {
        if (!due) return false;
        auto date = parse_plan_date(*due);
        return date && *date < today;
    };
    // Points into view.nodes, so that vector must not grow or shrink until the title and key have
    // been copied out below.
    const DiligencePlanNodeView* current = nullptr;
    for (auto& n : view.nodes) {
        // The first stage without a completion time wins, even if later ones are done: with stages
        // 1 and 3 complete, stage 2 is current.
        if (!current && !n.completed_at) {
            n.is_current = true;
            current = &n;
        }
        // Completing a stage clears its overdue mark, however late the completion was.
        n.overdue = !n.completed_at && passed(n.due_on);
        if (auto it = items.find(n.node_id); it != items.end()) n.items = std::move(it->second);
        // Stages with a key outside the template get no activity, even if a group of that name
        // exists.
        if (is_template_key(n.node_key))
            if (auto it = activity.by_node.find(n.node_key); it != activity.by_node.end()) n.activity = it->second;
        if (n.node_key == kDeliverKey) {
            // The stored text is passed on as it is, readable or not. An unreadable one shows here
            // while the days left stay empty.
            view.deliver_due_on = n.due_on;
            view.deliver_overdue = !n.completed_at && passed(n.due_on);
            // Counted in whole days and negative once the date is past: due 25 February and seen
            // on 2 March gives -5. The count is filled in for a finished stage too; just the
            // overdue mark looks at completion.
            if (n.due_on)
                if (auto date = parse_plan_date(*n.due_on)) view.days_to_deliver = (*date - today).count();
        }
    }
    if (current) {
        view.current_node_key = current->node_key;
        view.current_node_title = current->title;
    } else {
        view.current_node_title = std::string(kAllDone);
    }
    return view;
}

// Writes the six default stages for a project that has none. The one date given belongs to the
// hand-over; the other stages start undated.
std::expected<DiligencePlanView, DiligencePlanError> init_diligence_plan(db::V5Database& database,
                                                                         std::string_view space,
                                                                         std::string_view project_id,
                                                                         std::string_view deliver_due_on,
                                                                         core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, project_id); !ok) return std::unexpected(ok.error());
    const auto due = normalize_plan_date(deliver_due_on);
    if (!due) return std::unexpected(E::invalid_input);
    {
        // The inner scope gives up this connection before the write transaction below begins.
        auto pooled = database.acquire();
        if (!pooled) return logged("count plan nodes before init", pooled.error());
        auto count = one_int("count plan nodes before init",
                             (*pooled)->query("SELECT COUNT(*) FROM diligence_plan_node WHERE data_space_id = ?1 AND "
                                              "case_id = ?2",
                                              space, project_id));
        if (!count) return std::unexpected(count.error());
        // One existing stage is enough to refuse. Init does not merge with a started plan or move
        // its date.
        if (*count > 0) return std::unexpected(E::state_conflict);
    }
    {
        // The rows go in together: commit comes after the last insert, and a failed insert returns
        // without reaching it, so a plan does not begin with part of its stages.
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return logged("begin plan init", txn.error());
        const std::string at = stamp(now);
        for (const auto& n : kDefaultNodes) {
            // Stays empty, and so is stored as NULL, for stages other than the hand-over.
            std::optional<std::string> node_due;
            if (n.node_key == kDeliverKey) node_due = *due;
            // The last parameter fills both created_at and updated_at. The completion columns are
            // left out, so new stages start open.
            auto inserted = txn->conn().execute(
                "INSERT INTO diligence_plan_node (id, data_space_id, case_id, node_key, title, sort_order, due_on, "
                "created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
                core::new_uuid_v4(), space, project_id, n.node_key, n.title, n.sort_order, node_due, at);
            if (!inserted) return logged("insert default plan node", inserted.error());
        }
        if (auto done = txn->commit(); !done) return logged("commit plan init", done.error());
    }
    // Runs after the transaction's scope has closed, so the view is read from the committed rows.
    return load_diligence_plan(database, space, project_id, now);
}

// Puts a new unticked item at the end of a stage. The stage is checked before the title, so an
// unknown stage with a blank title answers not_found.
std::expected<DiligencePlanView, DiligencePlanError> add_diligence_plan_item(
    db::V5Database& database, std::string_view space, std::string_view project_id, std::string_view node_id,
    std::string_view title, core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, project_id); !ok) return std::unexpected(ok.error());
    {
        // The count, the next position and the insert share one write
        // transaction, so two adds at once cannot both pass the limit.
        auto txn = db::begin_immediate_transaction(database.pool());
        if (!txn) return logged("verify plan node", txn.error());
        db::Connection& c = txn->conn();
        auto nodes = one_int("verify plan node",
                             c.query("SELECT COUNT(*) FROM diligence_plan_node WHERE id = ?1 AND data_space_id = ?2 "
                                     "AND case_id = ?3",
                                     node_id, space, project_id));
        if (!nodes) return std::unexpected(nodes.error());
        // The id is matched together with the space and the project, so a stage of another project
        // is reported as missing.
        if (*nodes != 1) return std::unexpected(E::not_found);
        const auto normalized = normalize_plan_title(title);
        if (!normalized) return std::unexpected(E::invalid_input);
        auto count = one_int("count plan items before add",
                             c.query("SELECT COUNT(*) FROM diligence_plan_item WHERE data_space_id = ?1 AND case_id = "
                                     "?2 AND node_id = ?3",
                                     space, project_id, node_id));
        if (!count) return std::unexpected(count.error());
        if (*count >= kMaxItemsPerNode) return std::unexpected(E::limit_exceeded);
        // An empty stage gives -1 + 1 = 0. The highest number counts, not how many items there
        // are: if 5 was deleted from 0 to 11, the next item gets 12, where a count would have
        // given 11 a second time.
        auto next = one_int("next plan item sort",
                            c.query("SELECT COALESCE(MAX(sort_order), -1) + 1 FROM diligence_plan_item WHERE "
                                    "data_space_id = ?1 AND case_id = ?2 AND node_id = ?3",
                                    space, project_id, node_id));
        if (!next) return std::unexpected(next.error());
        const std::string at = stamp(now);
        auto inserted = c.execute("INSERT INTO diligence_plan_item (id, data_space_id, case_id, node_id, title, done, "
                                  "sort_order, created_at, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, 0, ?6, ?7, ?7)",
                                  core::new_uuid_v4(), space, project_id, node_id, *normalized, *next, at);
        if (!inserted) return logged("insert plan item", inserted.error());
        // Leaving the scope without this commit would lose the new row, so its failure is reported
        // like a failed insert.
        if (auto done = txn->commit(); !done) return logged("insert plan item", done.error());
    }
    return load_diligence_plan(database, space, project_id, now);
}

// The title is the one thing it can change. Without a title nothing is written and item_id is not
// looked up; the answer is the plan as it stands.
std::expected<DiligencePlanView, DiligencePlanError> update_diligence_plan_item(
    db::V5Database& database, std::string_view space, std::string_view project_id, std::string_view item_id,
    const std::optional<std::string>& title, core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, project_id); !ok) return std::unexpected(ok.error());
    if (title) {
        const auto normalized = normalize_plan_title(*title);
        if (!normalized) return std::unexpected(E::invalid_input);
        auto pooled = database.acquire();
        if (!pooled) return logged("update plan item", pooled.error());
        auto changed = (*pooled)->execute("UPDATE diligence_plan_item SET title = ?1, updated_at = ?2 WHERE id = ?3 "
                                          "AND data_space_id = ?4 AND case_id = ?5",
                                          *normalized, stamp(now), item_id, space, project_id);
        if (!changed) return logged("update plan item", changed.error());
        // Ids are matched within the space and project, so no changed row means the item does not
        // exist there.
        if (*changed != 1) return std::unexpected(E::not_found);
    }
    return load_diligence_plan(database, space, project_id, now);
}

// Sets the tick to the given value and does not flip it. Ticking a ticked item is accepted, renews
// its time and person, and announces it again.
std::expected<DiligencePlanView, DiligencePlanError> toggle_diligence_plan_item(
    db::V5Database& database, std::string_view space, std::string_view principal, std::string_view project_id,
    std::string_view item_id, bool done, core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, project_id); !ok) return std::unexpected(ok.error());
    // Filled while the connection is held and sent after it has been given up, so announcing does
    // not happen with that connection still in hand.
    std::optional<diligence::TeamEvent> event;
    {
        auto pooled = database.acquire();
        if (!pooled) return logged("toggle plan item", pooled.error());
        db::Connection& c = **pooled;
        const std::string at = stamp(now);
        // The tick, its time and its person change together: unticking stores NULL for the latter
        // two, so an open item keeps no trace of who had done it.
        const std::optional<std::string> done_at = done ? std::optional<std::string>(at) : std::nullopt;
        const std::optional<std::string_view> by = done ? std::optional<std::string_view>(principal) : std::nullopt;
        auto changed = c.execute("UPDATE diligence_plan_item SET done = ?1, done_at = ?2, done_by_principal_id = ?3, "
                                 "updated_at = ?4 WHERE id = ?5 AND data_space_id = ?6 AND case_id = ?7",
                                 done ? 1 : 0, done_at, by, at, item_id, space, project_id);
        if (!changed) return logged("toggle plan item", changed.error());
        if (*changed != 1) return std::unexpected(E::not_found);
        if (done) {
            // Without the titles the tick stands and no event is sent.
            auto st = c.query("SELECT i.title, n.node_key, n.title FROM diligence_plan_item i JOIN diligence_plan_node "
                              "n ON n.id = i.node_id AND n.data_space_id = i.data_space_id AND n.case_id = i.case_id "
                              "WHERE i.id = ?1 AND i.data_space_id = ?2 AND i.case_id = ?3",
                              item_id, space, project_id);
            // The query returns item title, stage key, stage title, while the event wants key,
            // stage title, item title, hence the column order 1, 2, 0.
            if (st)
                if (auto row = st->step(); row && *row)
                    event = plan_item_checked_event(project_id, st->column_text(1), st->column_text(2),
                                                    st->column_text(0));
        }
    }
    // Comes after the update, and its result is not used, so the answer to the caller does not
    // depend on whether the event was accepted.
    if (event) diligence::append_team_event(database.pool(), *event);
    return load_diligence_plan(database, space, project_id, now);
}

// The other items keep their sort_order, so a gap remains. Deleting the same item twice answers
// not_found the second time.
std::expected<DiligencePlanView, DiligencePlanError> delete_diligence_plan_item(db::V5Database& database,
                                                                                std::string_view space,
                                                                                std::string_view project_id,
                                                                                std::string_view item_id,
                                                                                core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, project_id); !ok) return std::unexpected(ok.error());
    {
        auto pooled = database.acquire();
        if (!pooled) return logged("delete plan item", pooled.error());
        auto changed = (*pooled)->execute(
            "DELETE FROM diligence_plan_item WHERE id = ?1 AND data_space_id = ?2 AND case_id = ?3", item_id, space,
            project_id);
        if (!changed) return logged("delete plan item", changed.error());
        if (*changed != 1) return std::unexpected(E::not_found);
    }
    return load_diligence_plan(database, space, project_id, now);
}

// Reads the stored row, lays the given fields over it and writes the editable columns back in one
// statement. A field that was not given is written back with the value just read.
std::expected<DiligencePlanView, DiligencePlanError> update_diligence_plan_node(
    db::V5Database& database, std::string_view space, std::string_view principal,
    const UpdateDiligencePlanNodeInput& in, core::SystemTime now) {
    if (auto ok = verify_plan_project(database, space, in.project_id); !ok) return std::unexpected(ok.error());
    if (core::is_blank(in.node_id)) return std::unexpected(E::invalid_input);
    std::optional<diligence::TeamEvent> event;
    {
        auto pooled = database.acquire();
        if (!pooled) return logged("load plan node for update", pooled.error());
        db::Connection& c = **pooled;
        // Working copies of the row. The key is read for the event and is not editable.
        std::string node_key, title;
        std::optional<std::string> due_on, completed_at, completed_by;
        {
            constexpr std::string_view kLabel = "load plan node for update";
            auto st = c.query("SELECT node_key, title, due_on, completed_at, completed_by_principal_id FROM "
                              "diligence_plan_node WHERE id = ?1 AND data_space_id = ?2 AND case_id = ?3",
                              in.node_id, space, in.project_id);
            if (!st) return logged(kLabel, st.error());
            auto row = st->step();
            if (!row) return logged(kLabel, row.error());
            if (!*row) return std::unexpected(E::not_found);
            node_key = st->column_text(0);
            title = st->column_text(1);
            due_on = st->column_optional_text(2);
            completed_at = st->column_optional_text(3);
            completed_by = st->column_optional_text(4);
        }
        // Title and date are both checked before the update, so a bad date also leaves a good new
        // title unsaved.
        if (in.title) {
            auto normalized = normalize_plan_title(*in.title);
            if (!normalized) return std::unexpected(E::invalid_input);
            title = std::move(*normalized);
        }
        // Two levels of optional carry three wishes: outer empty keeps the date, inner empty
        // clears it, and a value replaces it after normalizing.
        if (in.due_on) {
            if (!*in.due_on) {
                due_on.reset();
            } else {
                auto normalized = normalize_plan_date(**in.due_on);
                if (!normalized) return std::unexpected(E::invalid_input);
                due_on = std::move(*normalized);
            }
        }
        const std::string at = stamp(now);
        bool newly_completed = false;
        if (in.completed) {
            if (*in.completed) {
                // Has to be taken before the next line fills completed_at, or a first completion
                // would look like a repeated one and go unannounced.
                newly_completed = !completed_at;
                // Repeating a completion keeps the first time and the first person. The person is
                // filled in separately, so a completed stage without one receives the current
                // principal.
                if (!completed_at) completed_at = at;
                if (!completed_by) completed_by = std::string(principal);
            } else {
                // Reopening forgets both marks, so completing the stage again later takes a new
                // time and is announced again.
                completed_at.reset();
                completed_by.reset();
            }
        }
        auto changed = c.execute("UPDATE diligence_plan_node SET title = ?1, due_on = ?2, completed_at = ?3, "
                                 "completed_by_principal_id = ?4, updated_at = ?5 WHERE id = ?6 AND data_space_id = ?7 "
                                 "AND case_id = ?8",
                                 title, due_on, completed_at, completed_by, at, in.node_id, space, in.project_id);
        if (!changed) return logged("update plan node", changed.error());
        // Uses the title after the edit, so renaming and completing in one call announces the new
        // name.
        if (newly_completed) event = plan_node_completed_event(in.project_id, node_key, title);
    }
    if (event) diligence::append_team_event(database.pool(), *event);
    return load_diligence_plan(database, space, in.project_id, now);
}

// Field names here are what the commands answer with, so a rename breaks readers of the JSON.
// Optional values are written as null and not left out.
core::Json diligence_plan_view_json(const DiligencePlanView& v) {
    core::Json nodes = core::Json::array();
    for (const auto& n : v.nodes) {
        core::Json items = core::Json::array();
        for (const auto& i : n.items) {
            core::Json j = core::Json::object();
            j["itemId"] = i.item_id;
            j["nodeId"] = i.node_id;
            j["title"] = i.title;
            j["done"] = i.done;
            j["doneAt"] = opt_json(i.done_at);
            j["sortOrder"] = i.sort_order;
            items.push_back(std::move(j));
        }
        core::Json j = core::Json::object();
        j["nodeId"] = n.node_id;
        j["nodeKey"] = n.node_key;
        j["title"] = n.title;
        j["sortOrder"] = n.sort_order;
        j["dueOn"] = opt_json(n.due_on);
        j["completedAt"] = opt_json(n.completed_at);
        j["completedByPrincipalId"] = opt_json(n.completed_by_principal_id);
        j["overdue"] = n.overdue;
        j["isCurrent"] = n.is_current;
        // The list is moved because it is not needed again; the next stage starts a fresh array.
        j["items"] = std::move(items);
        j["activity"] = diligence::plan_activity_summary_json(n.activity);
        nodes.push_back(std::move(j));
    }
    core::Json suggested = core::Json::array();
    // Suggestions have no id or state, as they are not stored rows. The list is empty once the
    // plan has been started.
    for (const auto& s : v.suggested)
        suggested.push_back(core::Json{{"nodeKey", s.node_key}, {"title", s.title}, {"sortOrder", s.sort_order}});
    core::Json j = core::Json::object();
    j["initialized"] = v.initialized;
    j["nodes"] = std::move(nodes);
    j["suggested"] = std::move(suggested);
    j["unassigned"] = diligence::plan_activity_summary_json(v.unassigned);
    j["currentNodeKey"] = opt_json(v.current_node_key);
    j["currentNodeTitle"] = opt_json(v.current_node_title);
    j["deliverDueOn"] = opt_json(v.deliver_due_on);
    // Tests whether a number is present and not whether it is nonzero: a plan due today has 0 days
    // left and must show 0, not null.
    j["daysToDeliver"] = v.days_to_deliver ? core::Json(*v.days_to_deliver) : core::Json();
    j["deliverOverdue"] = v.deliver_overdue;
    return j;
}

}  // namespace qm::diligence_projects
