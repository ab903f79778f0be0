/*
 * Turns a run's record into JSON and back, makes and changes records in memory, and reads the
 * arguments of the four commands. Reading goes through small typed helpers that return either a
 * value or an error text, and the first failure ends the whole read, so a caller gets a complete
 * record or none. The setters write phase, progress text and update time together but save
 * nothing; the store does that. The phase texts are shared by writer and reader, which keeps the
 * two directions in step.
 */
#include "desks/master_timeline/run_state.h"

#include <algorithm>
#include <array>
#include <limits>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_text.h"
#include "foundation/core/time.h"

namespace qm::master_timeline {

namespace {

// Indexed by the numeric value of RunPhase, so the order here must match the enum's order exactly.
// The texts are also what state.json holds: changing one makes records saved with the old text
// fail to load as an unknown variant.
constexpr std::array<std::string_view, 12> kPhaseTexts = {
    "select_materials", "select_spans",  "select_style", "awaiting_model_classify",
    "select_parts",     "awaiting_model_extract", "select_emphasis", "rendering",
    "completed",        "failed",        "failed_with_reason", "cancelled",
};

// Joins the phase texts for the unknown-phase message, with commas between them and " or " before
// the last, so the list ends in "`failed_with_reason` or `cancelled`".
std::string expected_one_of() {
    std::string out;
    for (std::size_t i = 0; i < kPhaseTexts.size(); ++i) {
        if (i) out += i + 1 == kPhaseTexts.size() ? " or " : ", ";
        out += "`" + std::string(kPhaseTexts[i]) + "`";
    }
    return out;
}

std::string invalid_type(const Json& v, std::string_view expected) {
    return "invalid type: " + core::describe_json_value(v) + ", expected " + std::string(expected);
}

// Field readers in the style of the record codec's messages.
class Reader {
public:
    // Keeps a reference, not a copy, so the object must outlive the reader. This is why the
    // results of members() are first stored in a named local.
    explicit Reader(const Json& object) : o_(object) {}
    const Json* find(std::string_view key) const {
        // Returns the address of the value inside the object, or null when the key is missing. A
        // key that is present with JSON null gives a non-null pointer, so callers that treat null
        // as absent have to test for it themselves.
        auto it = o_.find(std::string(key));
        return it == o_.end() ? nullptr : &*it;
    }
    std::expected<const Json*, std::string> required(std::string_view key) const {
        const Json* v = find(key);
        if (!v) return std::unexpected("missing field `" + std::string(key) + "`");
        return v;
    }
    const Json& o_;
};

std::expected<std::string, std::string> as_text(const Json& v) {
    if (!v.is_string()) return std::unexpected(invalid_type(v, "a string"));
    return v.get<std::string>();
}
template <class Int>
std::expected<Int, std::string> as_int(const Json& v, std::string_view expected) {
    // Non-negative numbers from parsed text are held as unsigned, so they are tested first, in 64
    // bits, before narrowing. With Int = std::uint8_t, 255 passes and 300 falls through to the
    // error. Floating-point numbers match neither branch, so 3.0 is refused too.
    if (v.is_number_unsigned()) {
        const auto u = v.get<std::uint64_t>();
        if (u <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())) return static_cast<Int>(u);
    } else if (v.is_number_integer()) {
        const auto s = v.get<std::int64_t>();
        // The s < 0 test comes before the cast to unsigned because a negative value would turn
        // into a huge one and fail the upper limit. For std::int64_t, -5 passes by that short cut;
        // for std::uint32_t it already fails the lower limit of 0.
        if (s >= static_cast<std::int64_t>(std::numeric_limits<Int>::min()) &&
            (s < 0 || static_cast<std::uint64_t>(s) <= static_cast<std::uint64_t>(std::numeric_limits<Int>::max())))
            return static_cast<Int>(s);
    }
    return std::unexpected(invalid_type(v, expected));
}
// Checks only that the value is an array; the elements are copied as they are, whatever their
// shape.
std::expected<std::vector<Json>, std::string> as_values(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    return std::vector<Json>(v.begin(), v.end());
}
std::expected<std::vector<std::int64_t>, std::string> as_ints(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::int64_t> out;
    // One element of the wrong type fails the whole list; nothing is skipped or replaced.
    for (const Json& e : v) out.push_back(QM_TRY(as_int<std::int64_t>(e, "i64")));
    return out;
}
std::expected<std::vector<std::string>, std::string> as_texts(const Json& v) {
    if (!v.is_array()) return std::unexpected(invalid_type(v, "a sequence"));
    std::vector<std::string> out;
    for (const Json& e : v) out.push_back(QM_TRY(as_text(e)));
    return out;
}
// A record member: an object by key, or an array in member order.
std::expected<Json, std::string> members(const Json& v, std::initializer_list<std::string_view> names,
                                         std::string_view record) {
    // An object is passed on with all its keys, and the caller's lookups ignore those they don't
    // ask for.
    if (v.is_object()) return v;
    if (v.is_array()) {
        Json out = Json::object();
        std::size_t i = 0;
        for (std::string_view n : names) {
            // Position i of the array becomes the i-th name, so the order of the names passed in
            // is part of the input format. A short array leaves the later keys out, which
            // required() then reports as missing fields, and surplus elements are dropped. For
            // {"path", "text"}, ["a.txt"] becomes {"path": "a.txt"} and fails on `text`.
            if (i < v.size()) out[std::string(n)] = v[i];
            ++i;
        }
        return out;
    }
    return std::unexpected(invalid_type(v, "struct " + std::string(record)));
}

Json ints_json(const std::vector<std::int64_t>& v) { return Json(v); }

}  // namespace

// The phase must be one of the enum's values; the index is not checked against the table.
std::string_view phase_text(RunPhase phase) { return kPhaseTexts[static_cast<std::size_t>(phase)]; }

// Inverse of phase_text by linear search. The match is exact, and text outside the table gives
// nullopt.
std::optional<RunPhase> phase_of_text(std::string_view text) {
    for (std::size_t i = 0; i < kPhaseTexts.size(); ++i)
        if (kPhaseTexts[i] == text) return static_cast<RunPhase>(i);
    return std::nullopt;
}

// Failed counts as terminal here although such a run may still be resumable; the store asks
// is_resumable_failure for that separately.
bool is_terminal(RunPhase phase) {
    return phase == RunPhase::completed || phase == RunPhase::failed || phase == RunPhase::failed_with_reason ||
           phase == RunPhase::cancelled;
}

// Optional fields are left out when unset, while plain lists, texts and counters are written even
// when empty or zero. The reader relies on the same split. Keys are added in file order, so moving
// a statement changes the layout of state.json.
Json run_state_to_json(const RunState& r) {
    Json o = Json::object();
    o["schemaVersion"] = r.schema_version;
    o["runId"] = r.run_id;
    o["caseFileId"] = r.case_file_id;
    o["phase"] = std::string(phase_text(r.phase));
    o["progress"] = r.progress;
    if (r.error) o["error"] = *r.error;
    o["createdAt"] = r.created_at;
    o["updatedAt"] = r.updated_at;
    Json files = Json::array();
    for (const MaterialFile& f : r.files) files.push_back(Json{{"path", f.path}, {"text", f.text}});
    o["files"] = std::move(files);
    // Free-form JSON has no member order of its own in this record, so its keys are sorted to give
    // equal content the same text on each save.
    o["pickR1"] = core::with_sorted_keys(Json(r.pick_r1));
    // An empty but present list is written as [], which keeps "picked nothing" apart from "not
    // picked yet", where the key is absent.
    if (r.picked_files) o["pickedFiles"] = ints_json(*r.picked_files);
    o["pickR2"] = core::with_sorted_keys(Json(r.pick_r2));
    o["spanNote"] = r.span_note;
    if (r.picked_spans) o["pickedSpans"] = ints_json(*r.picked_spans);
    Json skipped = Json::array();
    for (const SkippedRound& s : r.skipped) skipped.push_back(Json{{"round", s.round}, {"reason", s.reason}});
    o["skipped"] = std::move(skipped);
    if (r.style) o["style"] = *r.style;
    o["sentences"] = r.sentences;
    o["origin"] = r.origin;
    o["blocks"] = core::with_sorted_keys(r.blocks);
    if (r.verdicts) o["verdicts"] = core::with_sorted_keys(Json(*r.verdicts));
    if (r.classify_checkpoint) o["classifyCheckpoint"] = core::with_sorted_keys(*r.classify_checkpoint);
    if (r.parts) o["parts"] = core::with_sorted_keys(Json(*r.parts));
    if (r.events) o["events"] = ints_json(*r.events);
    if (r.picked_part_ids) o["pickedPartIds"] = ints_json(*r.picked_part_ids);
    if (r.skeleton) o["skeleton"] = core::with_sorted_keys(Json(*r.skeleton));
    if (r.items) o["items"] = core::with_sorted_keys(Json(*r.items));
    if (r.cap) o["cap"] = *r.cap;
    if (r.cap_title) o["capTitle"] = *r.cap_title;
    if (r.title) o["title"] = *r.title;
    if (r.emphasis) o["emphasis"] = *r.emphasis;
    if (r.emphasis_source) o["emphasisSource"] = *r.emphasis_source;
    o["redoClassify"] = r.redo_classify;
    o["redoExtract"] = r.redo_extract;
    if (r.completed_view_id) o["completedViewId"] = *r.completed_view_id;
    if (r.assembled_map) o["assembledMap"] = core::with_sorted_keys(*r.assembled_map);
    return o;
}

std::expected<RunState, std::string> run_state_from_json(const Json& value) {
    if (!value.is_object()) return std::unexpected(invalid_type(value, "struct RunState"));
    const Reader in(value);
    RunState r;
    // The version must be present and fit 32 bits, but its value is not compared with anything; it
    // is carried along and written back.
    r.schema_version = QM_TRY(as_int<std::uint32_t>(*QM_TRY(in.required("schemaVersion")), "u32"));
    r.run_id = QM_TRY(as_text(*QM_TRY(in.required("runId"))));
    r.case_file_id = QM_TRY(as_text(*QM_TRY(in.required("caseFileId"))));
    const std::string phase = QM_TRY(as_text(*QM_TRY(in.required("phase"))));
    const auto p = phase_of_text(phase);
    // An unknown phase fails the load instead of falling back to a default, since the phase
    // decides how the store treats the run.
    if (!p) return std::unexpected("unknown variant `" + phase + "`, expected one of " + expected_one_of());
    r.phase = *p;
    r.progress = QM_TRY(as_text(*QM_TRY(in.required("progress"))));
    r.created_at = QM_TRY(as_text(*QM_TRY(in.required("createdAt"))));
    r.updated_at = QM_TRY(as_text(*QM_TRY(in.required("updatedAt"))));
    // The opt_ helpers treat a missing key and an explicit null alike and leave the field unset; a
    // value of the wrong type is still an error.
    auto opt_text = [&](std::string_view key, std::optional<std::string>& out) -> std::expected<void, std::string> {
        if (const Json* v = in.find(key); v && !v->is_null()) out = QM_TRY(as_text(*v));
        return {};
    };
    auto opt_ints = [&](std::string_view key,
                        std::optional<std::vector<std::int64_t>>& out) -> std::expected<void, std::string> {
        if (const Json* v = in.find(key); v && !v->is_null()) out = QM_TRY(as_ints(*v));
        return {};
    };
    auto opt_values = [&](std::string_view key, std::optional<std::vector<Json>>& out) -> std::expected<void, std::string> {
        if (const Json* v = in.find(key); v && !v->is_null()) out = QM_TRY(as_values(*v));
        return {};
    };
    QM_TRY(opt_text("error", r.error));
    // Fields that are not optional in RunState follow another rule from here on: a missing key
    // keeps the default, but null is refused as a wrong type. So a record without `files` loads
    // with an empty list, and one with "files": null fails.
    if (const Json* v = in.find("files")) {
        if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
        for (const Json& f : *v) {
            // Each entry may be an object or a two-element array, and both end up as the same
            // keyed object.
            const Json m = QM_TRY(members(f, {"path", "text"}, "MaterialFile"));
            const Reader fr(m);
            r.files.push_back({QM_TRY(as_text(*QM_TRY(fr.required("path")))), QM_TRY(as_text(*QM_TRY(fr.required("text"))))});
        }
    }
    if (const Json* v = in.find("pickR1")) r.pick_r1 = QM_TRY(as_values(*v));
    QM_TRY(opt_ints("pickedFiles", r.picked_files));
    if (const Json* v = in.find("pickR2")) r.pick_r2 = QM_TRY(as_values(*v));
    if (const Json* v = in.find("spanNote")) r.span_note = QM_TRY(as_text(*v));
    QM_TRY(opt_ints("pickedSpans", r.picked_spans));
    if (const Json* v = in.find("skipped")) {
        if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
        for (const Json& s : *v) {
            const Json m = QM_TRY(members(s, {"round", "reason"}, "SkippedRound"));
            const Reader sr(m);
            // The round must fit a std::uint8_t, so 256 or -1 fails the whole record.
            r.skipped.push_back({QM_TRY(as_int<std::uint8_t>(*QM_TRY(sr.required("round")), "u8")),
                                 QM_TRY(as_text(*QM_TRY(sr.required("reason"))))});
        }
    }
    QM_TRY(opt_text("style", r.style));
    if (const Json* v = in.find("sentences")) r.sentences = QM_TRY(as_texts(*v));
    if (const Json* v = in.find("origin")) r.origin = QM_TRY(as_texts(*v));
    // Taken over without a type check. A missing key leaves the field as JSON null, unlike a new
    // record, which starts with an empty object.
    if (const Json* v = in.find("blocks")) r.blocks = *v;
    QM_TRY(opt_values("verdicts", r.verdicts));
    // Null is skipped so that the optional's being set means there is a checkpoint;
    // is_resumable_failure tests exactly that.
    if (const Json* v = in.find("classifyCheckpoint"); v && !v->is_null()) r.classify_checkpoint = *v;
    QM_TRY(opt_values("parts", r.parts));
    QM_TRY(opt_ints("events", r.events));
    QM_TRY(opt_ints("pickedPartIds", r.picked_part_ids));
    QM_TRY(opt_values("skeleton", r.skeleton));
    QM_TRY(opt_values("items", r.items));
    if (const Json* v = in.find("cap"); v && !v->is_null()) r.cap = QM_TRY(as_int<std::int32_t>(*v, "i32"));
    if (const Json* v = in.find("capTitle"); v && !v->is_null()) r.cap_title = QM_TRY(as_int<std::int32_t>(*v, "i32"));
    QM_TRY(opt_text("title", r.title));
    QM_TRY(opt_text("emphasis", r.emphasis));
    QM_TRY(opt_text("emphasisSource", r.emphasis_source));
    if (const Json* v = in.find("redoClassify")) r.redo_classify = QM_TRY(as_int<std::uint32_t>(*v, "u32"));
    if (const Json* v = in.find("redoExtract")) r.redo_extract = QM_TRY(as_int<std::uint32_t>(*v, "u32"));
    QM_TRY(opt_text("completedViewId", r.completed_view_id));
    if (const Json* v = in.find("assembledMap"); v && !v->is_null()) r.assembled_map = *v;
    return r;
}

RunState new_run_record(std::string_view case_file_id, std::vector<MaterialFile> materials) {
    RunState r;
    r.run_id = core::new_uuid_v4();
    r.case_file_id = std::string(case_file_id);
    r.progress = "正在读取材料…";
    r.phase = RunPhase::select_materials;
    r.created_at = core::now_rfc3339();
    // Copied instead of asking the clock again, so a new record has two equal times.
    r.updated_at = r.created_at;
    r.files = std::move(materials);
    r.blocks = Json::object();
    return r;
}

// The store depends on this time: it orders the open runs, decides whether a run is stale, and
// shows the sweep that a run has changed since it was listed. A change saved without it can go
// unnoticed there.
void touch_run(RunState& run) { run.updated_at = core::now_rfc3339(); }

// Drops any earlier error, so a run that failed, was resumed and then finished does not keep the
// old message.
void mark_run_completed(RunState& run, std::string_view view_id) {
    run.phase = RunPhase::completed;
    run.completed_view_id = std::string(view_id);
    run.progress = "已完成";
    run.error.reset();
    touch_run(run);
}

// Uses failed_with_reason, not failed. The store resumes only failed runs, so a rejected run stays
// closed even if checkpoints remain.
void mark_run_rejected(RunState& run, std::string_view reason) {
    run.phase = RunPhase::failed_with_reason;
    run.error = std::string(reason);
    run.progress = "出图被拒绝";
    touch_run(run);
}

// Leaves the error in place, so a failed run that is then cancelled still shows why it failed.
void mark_run_cancelled(RunState& run) {
    run.phase = RunPhase::cancelled;
    run.progress = "已放弃";
    touch_run(run);
}

// Changes only phase, error, progress and time. The parts, picked part ids and classify checkpoint
// stay, because is_resumable_failure reads them to decide whether the run can go on.
void fail_run(RunState& run, std::string_view reason) {
    run.phase = RunPhase::failed;
    run.error = std::string(reason);
    run.progress = "已失败";
    touch_run(run);
}

Json selection_object(const RunState& run) {
    Json o = Json::object();
    // A pick not yet made becomes null here instead of being left out as in run_state_to_json, so
    // all six keys are present; an empty pick is [].
    o["picked_files"] = run.picked_files ? Json(*run.picked_files) : Json();
    o["pick_r1"] = Json(run.pick_r1);
    o["picked_spans"] = run.picked_spans ? Json(*run.picked_spans) : Json();
    o["pick_r2"] = Json(run.pick_r2);
    o["origin"] = run.origin;
    o["sentences"] = run.sentences;
    return o;
}

std::expected<MasterTimelineStartInput, std::string> start_input_from_json(const Json& value) {
    // Both {"caseFileId": "x"} and ["x"] are accepted, while an empty array fails with "missing
    // field `caseFileId`".
    const Json m = QM_TRY(members(value, {"caseFileId"}, "MasterTimelineStartInput"));
    const Reader in(m);
    return MasterTimelineStartInput{QM_TRY(as_text(*QM_TRY(in.required("caseFileId"))))};
}

std::expected<MasterTimelineAdvanceInput, std::string> advance_input_from_json(const Json& value) {
    // This name order is the positional form of the call. In ["r", null, []] the run id is "r", no
    // ids are selected, and verdicts is present but empty; a new member in the middle would shift
    // the ones after it.
    const Json m = QM_TRY(members(value, {"runId", "selectedIds", "verdicts", "parts", "items", "title"},
                                  "MasterTimelineAdvanceInput"));
    const Reader in(m);
    MasterTimelineAdvanceInput out;
    out.run_id = QM_TRY(as_text(*QM_TRY(in.required("runId"))));
    // Missing, null and [] all give an empty list, so a caller cannot tell them apart, unlike the
    // three lists below.
    if (const Json* v = in.find("selectedIds"); v && !v->is_null()) out.selected_ids = QM_TRY(as_texts(*v));
    // Present means present: an empty list is still model output from the page.
    auto list = [&](std::string_view key, std::optional<Json>& slot) -> std::expected<void, std::string> {
        if (const Json* v = in.find(key); v && !v->is_null()) {
            if (!v->is_array()) return std::unexpected(invalid_type(*v, "a sequence"));
            // Only the outer array is checked; the elements are handed on unread.
            slot = *v;
        }
        return {};
    };
    QM_TRY(list("verdicts", out.verdicts));
    QM_TRY(list("parts", out.parts));
    QM_TRY(list("items", out.items));
    if (const Json* v = in.find("title"); v && !v->is_null()) out.title = QM_TRY(as_text(*v));
    return out;
}

std::expected<MasterTimelineCancelInput, std::string> cancel_input_from_json(const Json& value) {
    const Json m = QM_TRY(members(value, {"runId"}, "MasterTimelineCancelInput"));
    const Reader in(m);
    return MasterTimelineCancelInput{QM_TRY(as_text(*QM_TRY(in.required("runId"))))};
}

std::expected<MasterTimelineGetInput, std::string> get_input_from_json(const Json& value) {
    const Json m = QM_TRY(members(value, {"caseFileId", "runId"}, "MasterTimelineGetInput"));
    const Reader in(m);
    MasterTimelineGetInput out;
    out.case_file_id = QM_TRY(as_text(*QM_TRY(in.required("caseFileId"))));
    // Without a run id the field stays unset, and the lookup has only the case to go by.
    if (const Json* v = in.find("runId"); v && !v->is_null()) out.run_id = QM_TRY(as_text(*v));
    return out;
}

}  // namespace qm::master_timeline
