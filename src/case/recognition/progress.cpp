// The live progress of the materials in work: one process-wide map from job
// to coverage unit to the material's file name, engine, phase and times.
#include <algorithm>
#include <map>
#include <mutex>

#include "foundation/core/utf8.h"
#include "case/recognition/recognition.h"

namespace qm::recognition {

namespace {

struct Entry {
    std::string file_name;
    std::string detail;
    std::string backend_label;
    MaterialProgressPhase phase = MaterialProgressPhase::Reading;
    // The second time moves only when the phase really changes, so it tells how long the present
    // phase has lasted.
    core::SystemTime registered_at{}, phase_changed_at{};
};

// The lock covers the maps and the entries inside them. The transparent std::less<> lets both
// levels be searched with a string_view without building a string.
struct Registry {
    std::mutex mu;
    std::map<std::string, std::map<std::string, Entry, std::less<>>, std::less<>> jobs;
};

Registry& registry() {
    // Never deleted, so a registration released during static destruction at exit still finds a
    // live lock and map.
    static auto* r = new Registry;
    return *r;
}

// The caller must hold r.mu for as long as it uses the pointer, since releasing the registration
// erases the entry behind it.
Entry* find_entry(Registry& r, std::string_view job_id, std::string_view unit_ref) {
    auto job = r.jobs.find(job_id);
    if (job == r.jobs.end()) return nullptr;
    auto unit = job->second.find(unit_ref);
    return unit == job->second.end() ? nullptr : &unit->second;
}

// The last component of a path written with either separator, after a
// drive letter or a UNC prefix.
std::string last_component(std::string_view path) {
    std::string_view p = core::trim_unicode_whitespace(path);
    // The drive goes first because it may stand without a separator: "C:a.pdf" gives "a.pdf".
    if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')))
        p.remove_prefix(2);
    while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
    // Trailing separators are already gone, so "D:\case\docs\" gives "docs" and not an empty name.
    // A path of separators alone ends up empty, which registration refuses.
    const auto cut = p.find_last_of("/\\");
    if (cut != std::string_view::npos) p.remove_prefix(cut + 1);
    return std::string(core::trim_unicode_whitespace(p));
}

}  // namespace

std::string_view material_progress_phase_name(MaterialProgressPhase phase) {
    switch (phase) {
        case MaterialProgressPhase::Reading: return "reading";
        case MaterialProgressPhase::Queued: return "queued";
        case MaterialProgressPhase::Processing: return "processing";
        case MaterialProgressPhase::Converting: return "converting";
    }
    // Reached only by a value outside the enumerators, which reads as the starting phase.
    return "reading";
}

MaterialProgressRegistration::MaterialProgressRegistration(MaterialProgressRegistration&& other) noexcept
    : job_id_(std::move(other.job_id_)), unit_ref_(std::move(other.unit_ref_)), held_(other.held_) {
    // The source gives up the entry. When register_material_progress returns, its temporary is
    // destroyed with the registry lock still held; were it still holding the entry, it would lock
    // the same mutex again and erase what was just registered.
    other.held_ = false;
}

// Takes the registry lock, so a registration that holds its entry must not be released by a thread
// already inside that lock.
MaterialProgressRegistration::~MaterialProgressRegistration() {
    if (!held_) return;
    Registry& r = registry();
    std::lock_guard g(r.mu);
    auto job = r.jobs.find(job_id_);
    if (job == r.jobs.end()) return;
    job->second.erase(unit_ref_);
    // Dropping the empty map keeps ended jobs from piling up in a registry that lives as long as
    // the process.
    if (job->second.empty()) r.jobs.erase(job);
}

std::optional<MaterialProgressRegistration> register_material_progress(std::string_view job_id,
                                                                       std::string_view unit_ref,
                                                                       std::string_view path_or_name) {
    std::string name = last_component(path_or_name);
    // The ".." test looks at the whole name, so "scan..pdf" is refused too. Refusals come before
    // the lock and leave the registry untouched.
    if (name.empty() || name == "." || name.find("..") != std::string::npos) return std::nullopt;
    if (job_id.empty() || unit_ref.empty()) return std::nullopt;
    Registry& r = registry();
    std::lock_guard g(r.mu);
    const auto now = std::chrono::system_clock::now();
    auto& job = r.jobs[std::string(job_id)];
    Entry e;
    e.file_name = std::move(name);
    e.registered_at = e.phase_changed_at = now;
    // Registering the same unit again replaces its entry whole: the phase is back at Reading, with
    // new times and no detail or label.
    job.insert_or_assign(std::string(unit_ref), std::move(e));
    return MaterialProgressRegistration(std::string(job_id), std::string(unit_ref));
}

void set_material_progress_phase(std::string_view job_id, std::string_view unit_ref, std::string_view detail,
                                 std::string_view phase_name) {
    // An unknown name returns before the lock, so the detail stays as it was too. "reading" counts
    // as unknown here; set_material_progress_detail is the way back to that phase.
    MaterialProgressPhase phase;
    if (phase_name == "queued") phase = MaterialProgressPhase::Queued;
    else if (phase_name == "processing") phase = MaterialProgressPhase::Processing;
    else if (phase_name == "converting") phase = MaterialProgressPhase::Converting;
    else return;
    Registry& r = registry();
    std::lock_guard g(r.mu);
    Entry* e = find_entry(r, job_id, unit_ref);
    // Progress that arrives after the release is dropped and does not bring the entry back.
    if (!e) return;
    e->detail = std::string(detail);
    // Repeated reports of one phase renew the detail but keep the time the phase began.
    if (e->phase != phase) {
        e->phase = phase;
        e->phase_changed_at = std::chrono::system_clock::now();
    }
}

void set_material_progress_detail(std::string_view job_id, std::string_view unit_ref, std::string_view detail) {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    Entry* e = find_entry(r, job_id, unit_ref);
    if (!e) return;
    e->detail = std::string(detail);
    // A second detail while already reading keeps the phase's start time.
    if (e->phase != MaterialProgressPhase::Reading) {
        e->phase = MaterialProgressPhase::Reading;
        e->phase_changed_at = std::chrono::system_clock::now();
    }
}

void set_material_progress_backend(std::string_view job_id, std::string_view unit_ref, std::string_view label) {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    if (Entry* e = find_entry(r, job_id, unit_ref)) e->backend_label = std::string(label);
}

std::string sanitize_progress_label_part(std::string_view text) {
    // The cut comes before the widening, so the result can be longer than 120 characters.
    const std::string_view head = core::prefix_scalars(text, 120);
    std::string widened;
    // Going byte by byte does not split a character, since in UTF-8 the bytes of "/", "\" and "."
    // do not occur inside a longer sequence.
    for (char c : head) {
        if (c == '/' || c == '\\') widened += " · ";
        else widened.push_back(c);
    }
    std::string out;
    for (std::size_t i = 0; i < widened.size(); ++i) {
        // Dots are taken in pairs from the left: "..." becomes "…." and "...." becomes "……".
        if (widened[i] == '.' && i + 1 < widened.size() && widened[i + 1] == '.') {
            out += "…";
            ++i;
        } else {
            out.push_back(widened[i]);
        }
    }
    return std::string(core::trim_unicode_whitespace(out));
}

void report_vision_progress(std::string_view job_id, std::string_view unit_ref, std::string_view provider,
                            std::string_view model) {
    std::string label;
    for (std::string_view part : {provider, model}) {
        std::string kept = sanitize_progress_label_part(part);
        // Skipping empty parts leaves no stray separator. Provider "a/b" with model "m1" gives
        // "视觉转写 · a · b · m1", and an empty provider gives "视觉转写 · m1".
        if (kept.empty()) continue;
        label += label.empty() ? "" : " · ";
        label += kept;
    }
    label = label.empty() ? std::string(kVisionProgressLabel) : "视觉转写 · " + label;
    Registry& r = registry();
    std::lock_guard g(r.mu);
    Entry* e = find_entry(r, job_id, unit_ref);
    if (!e) return;
    // Copied first, because the next line moves the label away.
    e->detail = label;
    e->backend_label = std::move(label);
    if (e->phase != MaterialProgressPhase::Processing) {
        e->phase = MaterialProgressPhase::Processing;
        e->phase_changed_at = std::chrono::system_clock::now();
    }
}

// "queued", "processing" and "converting" are absent because set_material_progress_phase acts on
// them. An unknown word also answers false, so false alone does not mean that the phase moves.
bool is_passive_ocr_status(std::string_view status) {
    for (std::string_view s : {"idle", "chunk", "retry", "accepted", "gate_wait", "submitting", "downloading"})
        if (status == s) return true;
    return false;
}

std::optional<LiveSourcePreparation> read_live_source_preparation(std::string_view job_id) {
    Registry& r = registry();
    std::lock_guard g(r.mu);
    auto job = r.jobs.find(job_id);
    if (job == r.jobs.end() || job->second.empty()) return std::nullopt;
    // The map is ordered by unit, not by time, so every entry is looked at. If time and file name
    // both tie, the first unit in map order stays.
    const Entry* first = nullptr;
    for (const auto& [unit, e] : job->second)
        if (!first || e.registered_at < first->registered_at ||
            (e.registered_at == first->registered_at && e.file_name < first->file_name))
            first = &e;
    // The strings are copied under the lock, so the answer remains valid once the entry is
    // released.
    LiveSourcePreparation out;
    out.file_name = first->file_name;
    out.backend_label = first->backend_label;
    out.phase = first->phase;
    out.started_at = first->registered_at;
    out.phase_started_at = first->phase_changed_at;
    // The material shown is not counted: three entries give 2, a single one gives 0.
    out.additional_count = static_cast<std::int64_t>(job->second.size()) - 1;
    return out;
}

}  // namespace qm::recognition
