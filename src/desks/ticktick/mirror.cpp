/*
 * Runs one round of the mirror between the local list and one TickTick project. The project is
 * fetched once, local changes are pushed, and the fetched tasks are then compared with the local
 * entries, so the pull works on the state before the push. Failed pushes are collected while the
 * round goes on; a failed load, fetch or save ends it. The state is saved once, at the end.
 */
#include <algorithm>
#include <set>

#include "foundation/core/ids.h"
#include "desks/ticktick/client.h"
#include "desks/ticktick/ticktick.h"

namespace qm::ticktick {

namespace {

using core::Json;

// Tasks with only a start date show that as their due date.
OptText task_due(const RemoteTask& task) { return task.due_date ? task.due_date : task.start_date; }

}  // namespace

ActionResult run_mirror_sync(const TickTickServices& services) {
    // Held across every request, so no other change of the store can come
    // between this round's load and its save.
    auto guard = lock_ticktick_store();
    auto loaded = load_ticktick_state(services.store);
    if (!loaded) return std::unexpected(loaded.error());
    TickTickState& state = *loaded;
    // A token alone is not enough; the time at which sync was enabled must be set as well.
    if (!state.tokens.access_token || state.sync_enabled_at_ms <= 0) {
        return std::unexpected(std::string("尚未连接滴答清单"));
    }
    if (!state.config.project_id) return std::unexpected(std::string("请先选择要同步的清单"));
    const std::string project_id = *state.config.project_id;
    const TickTickEndpoint at{state.config.api_base, *state.tokens.access_token};

    // Taken before the push, so ids gained in this round are not among the remembered ones; the
    // completion check at the end relies on this.
    std::set<std::string> remembered, deleted_ids;
    for (const auto& item : state.items) {
        if (!item.ticktick_id) continue;
        remembered.insert(*item.ticktick_id);
        if (item.deleted) deleted_ids.insert(*item.ticktick_id);
    }
    const bool capture_baseline = !state.baseline_captured;
    std::vector<std::string> errors;
    std::uint64_t pulled = 0, pushed = 0, completed_remote = 0, deleted_remote = 0;

    auto fetched = list_project_tasks(at, project_id);
    if (!fetched) return std::unexpected(fetched.error());
    std::set<std::string> fetched_ids;
    for (const auto& task : fetched->tasks) fetched_ids.insert(task.id);

    // Push.
    std::set<std::string> removal;
    for (auto& item : state.items) {
        if (item.deleted) {
            // The entry never reached TickTick, so it can go without a request.
            if (!item.ticktick_id) {
                removal.insert(item.id);
            } else if (auto r = delete_task(at, project_id, *item.ticktick_id); r) {
                ++deleted_remote;
                removal.insert(item.id);
            } else {
                // The entry stays marked as deleted, so the next round tries again.
                errors.push_back(r.error());
            }
        } else if (!item.ticktick_id) {
            if (auto created = create_task(at, project_id, item.title, item.due); created) {
                item.ticktick_id = created->id;
                item.dirty = false;
                ++pushed;
            } else {
                errors.push_back(created.error());
            }
        } else if (item.dirty) {
            // Completing sends no title or due date, so edits made together with ticking the entry
            // off are not pushed.
            auto r = item.done ? complete_task(at, project_id, *item.ticktick_id)
                               : update_task(at, project_id, *item.ticktick_id, item.title, false, item.due);
            if (r) {
                item.dirty = false;
                ++pushed;
            } else {
                errors.push_back(r.error());
            }
        }
    }
    // Erased only after the loop, which holds references into the list.
    std::erase_if(state.items, [&](const MirrorItem& i) { return removal.contains(i.id); });

    // Pull, from the project as it was before this round's requests.
    const std::set<std::string> baseline(state.baseline_ids.begin(), state.baseline_ids.end());
    for (const auto& task : fetched->tasks) {
        auto entry = std::find_if(state.items.begin(), state.items.end(), [&](const MirrorItem& i) {
            return !i.deleted && i.ticktick_id == task.id;
        });
        if (entry != state.items.end()) {
            // Still dirty means that its push failed; taking the remote values would lose the
            // local edit.
            if (entry->dirty) continue;
            if (task.modified_time) {
                const auto modified = parse_ticktick_time_ms(*task.modified_time);
                // An older remote version is skipped: modified at 1000 against a local 2000
                // changes nothing, while 2000 against 2000 is taken. With a missing, unreadable or
                // zero time the remote values win.
                if (modified && *modified != 0 && *modified < entry->updated_at_ms) continue;
            }
            entry->title = task.title;
            entry->due = task_due(task);
            entry->done = task.status == 2;
            continue;
        }
        // Tasks deleted locally are still in the fetched list and must not come back. Tasks found
        // in the first round form the baseline and are never imported, so only later ones become
        // entries.
        if (deleted_ids.contains(task.id) || capture_baseline || baseline.contains(task.id)) continue;
        MirrorItem item;
        item.id = core::new_uuid_v4();
        item.ticktick_id = task.id;
        item.title = task.title;
        item.due = task_due(task);
        item.created_at_ms = item.updated_at_ms = now_unix_ms();
        item.done = task.status == 2;
        state.items.push_back(std::move(item));
        ++pulled;
    }
    if (capture_baseline) {
        state.baseline_ids.assign(fetched_ids.begin(), fetched_ids.end());
        state.baseline_captured = true;
    }

    // A clean entry whose task left the project's open list was completed there.
    for (auto& item : state.items) {
        if (item.deleted || item.done || item.dirty || !item.ticktick_id) continue;
        // A task created in this round is missing from the fetched list too; without the
        // remembered ids it would be marked as done at once.
        if (!remembered.contains(*item.ticktick_id) || fetched_ids.contains(*item.ticktick_id)) continue;
        item.done = true;
        item.updated_at_ms = now_unix_ms();
        ++completed_remote;
    }

    state.last_sync_ms = now_unix_ms();
    if (errors.empty()) {
        state.last_error.reset();
    } else {
        std::string joined;
        for (const auto& e : errors) joined += (joined.empty() ? "" : "; ") + e;
        // Push errors do not fail the round; they are kept here and also returned in the result.
        state.last_error = joined;
    }
    if (auto saved = save_ticktick_state(services.store, state); !saved) return std::unexpected(saved.error());
    return Json{{"pulled", pulled},
                {"pushed", pushed},
                {"completedRemote", completed_remote},
                {"deletedRemote", deleted_remote},
                {"errors", errors}};
}

}  // namespace qm::ticktick
