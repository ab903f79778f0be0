// The per-run state the reporter's tools share: what was read and how much,
// the reading gate, the incremental round's progress and the staged report.
#include <algorithm>

#include "projects/overview_report/overview_report.h"

namespace qm::overview_report {

namespace {

// Decides which reads a reporter run may make, records those that happened and holds what its
// tools stage for later steps. A read passes through before_read, which may refuse it, and is
// reported to on_read afterwards; the recorded reads then feed back into the budget and into the
// count of changed materials still unread. In an incremental round, unchanged materials open up
// only once that count is zero, and then only up to the limit below. The setup is fixed at
// construction and read without a lock, while each group of changing fields has its own mutex.
// Those mutexes are not recursive, so a method must not call a locking accessor while holding the
// same one.
constexpr uint64_t kMaxVerifiedUnchanged = 3;

// Stops at the maximum instead of wrapping, because a wrapped total would look small and reopen a
// spent read budget.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

}  // namespace

// The view gets a row for each catalog entry, in catalog order, while the lookup table holds only
// entries with a source_ref, which serves as the doc_id. The table must be sorted before use
// because catalog_ref_of searches it by bisection.
CaseOverviewFrontDoor::CaseOverviewFrontDoor(Setup setup) : setup_(std::move(setup)) {
    for (const auto& e : setup_.catalog.entries) {
        catalog_view_.push_back({e.catalog_item_ref, e.processing_status, e.source_ref});
        if (e.source_ref) doc_to_ref_.emplace_back(*e.source_ref, e.catalog_item_ref);
    }
    std::sort(doc_to_ref_.begin(), doc_to_ref_.end());
}

std::optional<std::string> CaseOverviewFrontDoor::catalog_ref_of(std::string_view doc_id) const {
    auto it = std::lower_bound(doc_to_ref_.begin(), doc_to_ref_.end(), doc_id,
                               [](const auto& p, std::string_view d) { return p.first < d; });
    // lower_bound gives the first id not less than the one sought, which may be a different id, so
    // equality has to be checked as well.
    if (it == doc_to_ref_.end() || it->first != doc_id) return std::nullopt;
    return it->second;
}

// False outside an incremental round and for a ref that no item names.
bool CaseOverviewFrontDoor::is_must_read(std::string_view ref) const {
    if (!setup_.incremental) return false;
    for (const auto& item : setup_.incremental->items)
        if (item.catalog_item_ref == ref) return item.disposition == ItemDisposition::current_deep_read;
    return false;
}

// Walks the catalog against one snapshot of the deep reads, so the lock is not taken again for
// each row.
uint64_t CaseOverviewFrontDoor::unread_must_read_count() const {
    if (!setup_.incremental) return 0;
    const std::set<std::string> deep = deep_read_set();
    uint64_t k = 0;
    for (const auto& row : catalog_view_) {
        if (!is_must_read(row.catalog_item_ref)) continue;
        // Changed originals, including too-large ones, count as settled because before_read
        // refuses them; counting them would keep unchanged materials closed for the whole round.
        // With three must-read documents, one read deeply and one changed after the scan, the
        // result is 1.
        if (row.doc_id && (deep.contains(*row.doc_id) || setup_.original_changed.contains(*row.doc_id))) continue;
        ++k;
    }
    return k;
}

bool CaseOverviewFrontDoor::change_set_read_with_nothing_to_read() const {
    if (!setup_.incremental || !change_set_read()) return false;
    return std::none_of(catalog_view_.begin(), catalog_view_.end(),
                        [this](const CatalogViewRow& row) { return is_must_read(row.catalog_item_ref); });
}

// Returns a refusal, or nothing when the read may go ahead. The order of the checks decides which
// reason the agent sees: the state of the material comes first, then the duty to read changes,
// then the budget. An id outside the catalog passes here unjudged, and on_read does not record it
// either.
std::optional<ReadRefusal> CaseOverviewFrontDoor::before_read(std::string_view doc_id) {
    const auto ref = catalog_ref_of(doc_id);
    if (!ref) return std::nullopt;
    // Excluded by the lawyer or the rules: listed, never read.
    for (const auto& m : setup_.current_materials)
        if (m.excluded && m.doc_id == doc_id)
            return ReadRefusal{"这份材料已被排除，不再分析：本轮不读取它的内容；请用其余材料继续，并在报告里如实说明这份已排除。",
                               "excluded"};
    // Must come before the original_changed test: too-large ids are in that set too, and would
    // otherwise be reported as changed on disk.
    if (setup_.too_large.contains(std::string(doc_id)))
        return ReadRefusal{"这份材料的文字过大，本轮未读取；请不要再读它，用其余材料继续，并在报告里如实说明这份未读。", "too_large"};
    if (setup_.original_changed.contains(std::string(doc_id)))
        return ReadRefusal{"这份材料的原件在扫描后已变化或不在原位，本轮未读；请不要再读它，用其余材料继续，并在报告里如实说明这份未读。"
                           "（用户可到材料页重新扫描后再分析。）",
                           "original_changed"};
    // Compares what earlier reads have used, so the read that crosses the limit is still allowed
    // and the one after it is refused. No budget set means no limit.
    const bool exhausted = setup_.read_budget && read_characters() >= *setup_.read_budget;
    const ReadRefusal budget{"本轮阅读预算已用完，请立即用已读内容写出报告；未深读的材料在覆盖口径里如实标为「仅看摘要」。",
                             "budget_exhausted"};
    if (setup_.incremental && !is_must_read(*ref)) {
        if (const uint64_t k = unread_must_read_count(); k > 0)
            return ReadRefusal{"这份材料自上一版案件总览以来逐字节未变化。本轮还有 " + std::to_string(k) +
                                   " 份变化材料没读，请先把变化清单 must_read_this_round 里的每一份读完；读完之后若发现与上一版结论冲突，才可以再核对少量旧材料。",
                               "unchanged_material"};
        // Tested before a slot is taken, so a read refused for budget does not use up one of the
        // unchanged-material slots.
        if (exhausted) return budget;
        std::lock_guard lock(progress_mutex_);
        // Lookup, size test and insert share one lock, so parallel reads cannot exceed the limit.
        // A slot belongs to a document, not to a read: after A, B and C are admitted, A may be
        // read again but D is refused.
        if (!verified_unchanged_.contains(std::string(doc_id))) {
            if (verified_unchanged_.size() >= kMaxVerifiedUnchanged)
                return ReadRefusal{"这份材料自上一版案件总览以来逐字节未变化，且本轮核对额度已用完（最多 " +
                                       std::to_string(kMaxVerifiedUnchanged) +
                                       " 份未变化材料）。请用已核对的内容写出报告；需要上一版怎么写的，请用 read_previous_case_overview_report。",
                                   "unchanged_material"};
            verified_unchanged_.insert(std::string(doc_id));
        }
    }
    if (exhausted) return budget;
    return std::nullopt;
}

// Deep characters are a subset of all characters read: a deep read of 100 and a shallow one of 50
// give 100 and 150. Reading a document again adds its characters again, while the deep set holds
// it once.
void CaseOverviewFrontDoor::on_read(const ReadRecord& record) {
    if (!catalog_ref_of(record.doc_id)) return;
    if (record.deep) {
        std::lock_guard lock(deep_mutex_);
        deep_read_.insert(record.doc_id);
    }
    {
        std::lock_guard lock(counters_mutex_);
        if (record.deep) deep_chars_ = saturating_add(deep_chars_, record.characters);
        read_chars_ = saturating_add(read_chars_, record.characters);
    }
    std::lock_guard lock(label_mutex_);
    ++reads_by_label_[record.label];
}

std::set<std::string> CaseOverviewFrontDoor::deep_read_set() const {
    std::lock_guard lock(deep_mutex_);
    return deep_read_;
}
uint64_t CaseOverviewFrontDoor::deep_read_characters() const {
    std::lock_guard lock(counters_mutex_);
    return deep_chars_;
}
uint64_t CaseOverviewFrontDoor::read_characters() const {
    std::lock_guard lock(counters_mutex_);
    return read_chars_;
}
uint64_t CaseOverviewFrontDoor::recorded_reads_of(std::string_view label) const {
    std::lock_guard lock(label_mutex_);
    const auto it = reads_by_label_.find(label);
    return it == reads_by_label_.end() ? 0 : it->second;
}
bool CaseOverviewFrontDoor::previous_report_read() const {
    std::lock_guard lock(progress_mutex_);
    return previous_read_;
}
bool CaseOverviewFrontDoor::change_set_read() const {
    std::lock_guard lock(progress_mutex_);
    return change_set_read_;
}

// The call itself marks the previous report as read, and nothing here clears the mark later.
std::expected<core::Json, std::string> CaseOverviewFrontDoor::read_previous_report() {
    if (!setup_.incremental) return std::unexpected(std::string("本轮不是增量分析，没有上一版快照"));
    {
        std::lock_guard lock(progress_mutex_);
        previous_read_ = true;
    }
    const auto& base = setup_.incremental->base;
    core::Json out = core::Json::object();
    out["body_sha256"] = base.body_sha256;
    out["markdown"] = base.markdown;
    out["report_version"] = base.report_version;
    out["usage"] =
        "在这份正文基础上产出完整新报告。章节以这里实际存在的一级标题为准，不要假设固定节数。未受本轮材料变化影响的章节从这里原文保留；只改写被变化材料碰到的部分。";
    return out;
}

// Marks the change set as read, then builds the answer from the basis. The must-read list holds
// document ids, which a read needs, while the missing list holds file names.
std::expected<core::Json, std::string> CaseOverviewFrontDoor::read_change_set() {
    if (!setup_.incremental) return std::unexpected(std::string("本轮不是增量分析，没有变化清单"));
    {
        std::lock_guard lock(progress_mutex_);
        change_set_read_ = true;
    }
    const auto& inc = *setup_.incremental;
    core::Json changes = core::Json::array(), missing = core::Json::array(), must = core::Json::array();
    for (const auto& c : inc.changes) {
        core::Json o = core::Json::object();
        o["file_name"] = c.file_name;
        o["kind"] = c.kind;
        o["previous_relative_path"] = c.previous_relative_path ? core::Json(*c.previous_relative_path) : core::Json();
        o["relative_path"] = c.relative_path ? core::Json(*c.relative_path) : core::Json();
        o["source_ref"] = c.source_ref;
        changes.push_back(std::move(o));
        if (c.kind == "missing") missing.push_back(c.file_name);
    }
    uint64_t inherited = 0;
    for (const auto& row : catalog_view_)
        if (is_must_read(row.catalog_item_ref) && row.doc_id) must.push_back(*row.doc_id);
    // Failed and current_deep_read items are left out: one inherited_deep, one inherited_unread,
    // one failed and one current_deep_read item give 2.
    for (const auto& item : inc.items)
        if (item.disposition == ItemDisposition::inherited_deep ||
            item.disposition == ItemDisposition::inherited_summary ||
            item.disposition == ItemDisposition::inherited_unread)
            ++inherited;
    core::Json out = core::Json::object();
    out["changes"] = std::move(changes);
    out["inherited_material_count"] = inherited;
    out["merged_change_set_count"] = inc.merged_change_set_count;
    out["missing_this_round"] = std::move(missing);
    out["must_read_this_round"] = std::move(must);
    out["rule"] =
        "must_read_this_round 里的每一份都必须用 read_case_doc 真实读过，否则本轮作废。其余材料与上一版逐字节相同，默认沿用上一版结论，不要无冲突就整案重读。若变化材料与上一版结论冲突，可以再读少量相关旧材料核对。missing_this_round 里的材料已不在文件夹中，不得再当作现有证据。";
    return out;
}

// Hands out a copy, so the caller keeps nothing that depends on the lock. Staging again replaces
// the earlier report.
std::optional<StagedReport> CaseOverviewFrontDoor::staged_report() const {
    std::lock_guard lock(staged_mutex_);
    return staged_;
}
void CaseOverviewFrontDoor::stage_report(StagedReport report) {
    std::lock_guard lock(staged_mutex_);
    staged_ = std::move(report);
}

std::optional<core::Json> CaseOverviewFrontDoor::staged_projection() const {
    std::lock_guard lock(projection_mutex_);
    return staged_projection_;
}
void CaseOverviewFrontDoor::stage_projection(core::Json submission) {
    std::lock_guard lock(projection_mutex_);
    staged_projection_ = std::move(submission);
}
std::optional<core::Json> CaseOverviewFrontDoor::take_staged_projection() {
    std::lock_guard lock(projection_mutex_);
    auto out = std::move(staged_projection_);
    // Moving from an optional leaves it engaged, so without the reset a second take would return
    // an emptied value instead of none.
    staged_projection_.reset();
    return out;
}
std::optional<std::string> CaseOverviewFrontDoor::last_projection_rejection() const {
    std::lock_guard lock(rejection_mutex_);
    return last_rejection_;
}
void CaseOverviewFrontDoor::set_last_projection_rejection(std::optional<std::string> text) {
    std::lock_guard lock(rejection_mutex_);
    last_rejection_ = std::move(text);
}
// Merges readable materials with the full catalog, unavailable entries included; a name found in
// both appears once.
std::set<std::string> CaseOverviewFrontDoor::host_file_names() const {
    std::set<std::string> names;
    for (const auto& m : setup_.current_materials) names.insert(m.file_name);
    for (const auto& e : setup_.catalog.entries) names.insert(e.file_name);
    return names;
}

}  // namespace qm::overview_report
