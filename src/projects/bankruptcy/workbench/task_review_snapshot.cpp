#include "projects/bankruptcy/workbench/task_review_snapshot.h"

#include <algorithm>

#include "projects/bankruptcy/core/cached_read.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/core/scalars.h"
#include "foundation/core/time.h"

namespace qm::bankruptcy {

using core::Json;

namespace {

bool holds_text(const Json& item, const char* member, const std::string& value) {
    if (!item.contains(member) || !item[member].is_array()) return false;
    const Json& list = item[member];
    return std::any_of(list.begin(), list.end(), [&](const Json& e) { return e.is_string() && e == value; });
}

}  // namespace

void choose_task_review(const Json& snapshot, const std::string& project_id, const std::string& task_id,
                        TaskContextOverview& o) {
    const Json* chosen = nullptr;
    std::int64_t latest = 0;
    const Json submissions = snapshot.is_object() ? snapshot.value("submissions", Json::array()) : Json::array();
    if (!submissions.is_array()) return;
    for (const Json& s : submissions) {
        if (!s.is_object() || s.value("verificationState", Json()) != "succeeded" ||
            !holds_text(s, "projectIds", project_id) || !holds_text(s, "taskIds", task_id))
            continue;
        const Json at = s.value("confirmedAt", Json());
        if (!at.is_string()) continue;
        const auto when = core::parse_rfc3339(at.get<std::string>());
        if (!when) continue;
        const std::int64_t ms = core::unix_millis(*when);
        if (chosen == nullptr || ms >= latest) {
            chosen = &s;
            latest = ms;
        }
    }
    if (chosen == nullptr) {
        o.review_status = "notSubmitted";
        return;
    }
    o.review_status = "submitted";
    o.submitted_time = (*chosen)["confirmedAt"].get<std::string>();
    const Json result = chosen->value("reviewResult", Json());
    if (result == "通过" || result == "退回") o.review_result = result.get<std::string>();
    const Json note = chosen->value("reviewNote", Json());
    if (note.is_string()) {
        std::u32string scalars = core::to_scalars(note.get<std::string>());
        if (scalars.size() > 1000) scalars.resize(1000);
        o.review_opinion = core::from_scalars(scalars);
    }
}

void add_cached_task_review(db::Pool& pool, const std::string& installation_id, const TaskSessionBinding& binding,
                            TaskContextOverview& o) {
    const auto token = base_token_from_url(binding.base_url);
    if (!token || binding.account_fingerprint.empty()) return;
    auto entry = read_cached_entry(
        pool, installation_id, CachedReadInput{CacheKind::Collaboration, std::nullopt, binding.account_fingerprint, *token});
    if (!entry) {
        base::append_diagnostic_log_line("[bankruptcy] cached_task_review_unavailable");
        return;
    }
    if (!*entry || (*entry)->account_fingerprint != binding.account_fingerprint || (*entry)->base_token != *token)
        return;
    choose_task_review((*entry)->payload, binding.project_id, binding.task_id, o);
}

}  // namespace qm::bankruptcy
