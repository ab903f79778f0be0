/*
 * Builds one PDF from a plan and its material files, and holds finished drafts in memory by case,
 * request and session id. `attach` accepts a draft while the entry made by `begin` still carries
 * the same request id, and the session id it returns then opens `draft_path` and `read`. `mu_`
 * guards the store's map, while a build shares just an atomic flag with it, so a newer request or
 * a close can stop work under way. `build_draft_volume` resolves the plan, prepares materials,
 * assigns pages, renders forms, binds them and then scans the folder again; an error at any step
 * returns no draft.
 */
#include "casework/archive/archive_volume_preview.h"

#include <algorithm>
#include <cmath>

#include "casework/archive/archive_drafts.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_pack_units.h"
#include "casework/archive/archive_packing.h"
#include "casework/archive/archive_scan.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "documents/pdf/pdf.h"

namespace qm::archive {
namespace fs = std::filesystem;
using core::Json;

namespace {

constexpr const char* kExpired = "整卷预览已失效，请重新预览";

bool blank(std::string_view s) { return core::trim_unicode_whitespace(s).empty(); }

// The sum is taken in 64 bits, so it is seen before it is cut to 32: 4294967290 + 10 gives
// 4294967300, which becomes 4294967295 instead of wrapping to 4.
std::uint32_t saturating_add(std::uint32_t a, std::uint64_t b) {
    const std::uint64_t sum = a + b;
    return sum > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(sum);
}

bool is_unclassified(std::string_view code) { return code.empty() || code == "unclassified"; }

}  // namespace

std::expected<void, std::string> ArchiveVolumePreviewStore::begin(const std::string& case_id,
                                                                  const std::string& request_id) {
    std::optional<Stored> dropped;  // its folder goes after the lock
    std::lock_guard held(mu_);
    // The case's own entry is left out of the count, so one of four open cases can ask again
    // (three others), while a fifth case finds four others and is refused. The check comes before
    // the replacement, so a refusal changes nothing.
    std::size_t others = 0;
    for (const auto& [id, e] : entries_)
        if (id != case_id) ++others;
    if (others > kMaxOtherCases) return std::unexpected(std::string("请先关闭其他案件的整卷预览，再重新预览"));
    if (auto it = entries_.find(case_id); it != entries_.end()) {
        // A running build may hold this flag through its own shared pointer, so raising it still
        // reaches the build after the entry is erased. The new entry gets a fresh, lowered flag.
        it->second.cancel->store(true);
        dropped = std::move(it->second.stored);
        entries_.erase(it);
    }
    entries_[case_id] = Entry{request_id};
    return {};
}

// The answer can be out of date once the lock is released, so it suits an early exit; `attach`
// checks ownership again under its own lock.
bool ArchiveVolumePreviewStore::is_current(std::string_view case_id, std::string_view request_id) const {
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    return it != entries_.end() && it->second.request_id == request_id;
}

CancelFlag ArchiveVolumePreviewStore::cancel_flag(std::string_view case_id, std::string_view request_id) const {
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    if (it != entries_.end() && it->second.request_id == request_id) return it->second.cancel;
    // A request that lost its entry gets a flag already raised, so a build started with it stops
    // at its first check instead of running unowned.
    return std::make_shared<std::atomic<bool>>(true);
}

void ArchiveVolumePreviewStore::discard(std::string_view case_id, std::string_view request_id) {
    // Declared before the lock so that it is destroyed after it: deleting the draft's folder then
    // does not keep other cases waiting on `mu_`.
    std::optional<Stored> dropped;
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    if (it == entries_.end() || it->second.request_id != request_id) return;
    it->second.cancel->store(true);
    dropped = std::move(it->second.stored);
    entries_.erase(it);
}

std::optional<std::string> ArchiveVolumePreviewStore::attach(std::string_view case_id, std::string_view request_id,
                                                             DraftVolume draft) {
    std::optional<Stored> dropped;
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    // Ownership is tested and the draft stored under one lock, so a build that finished after a
    // newer `begin` cannot overwrite the newer request's entry. The entry stays in place
    // afterwards, with its request id and flag unchanged.
    if (it == entries_.end() || it->second.request_id != request_id) return std::nullopt;
    dropped = std::move(it->second.stored);
    it->second.stored = Stored{core::new_uuid_v4(), std::move(draft)};
    return it->second.stored->session_id;
}

// The path is a copy and does not keep the file alive: a later `begin`, `discard` or `close` for
// the case may remove the folder.
std::expected<fs::path, std::string> ArchiveVolumePreviewStore::draft_path(std::string_view case_id,
                                                                           std::string_view session_id) const {
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    if (it == entries_.end() || !it->second.stored || it->second.stored->session_id != session_id)
        return std::unexpected(std::string(kExpired));
    return it->second.stored->draft.file;
}

std::expected<std::string, std::string> ArchiveVolumePreviewStore::read(std::string_view case_id,
                                                                        std::string_view session_id) const {
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    if (it == entries_.end() || !it->second.stored || it->second.stored->session_id != session_id)
        return std::unexpected(std::string(kExpired));
    // Read while `mu_` is held, because dropping a draft needs the same lock; the folder cannot go
    // halfway through the read. Other store calls wait meanwhile.
    return read_draft_volume_file(it->second.stored->draft.file);
}

void ArchiveVolumePreviewStore::close(std::string_view case_id, std::string_view request_id,
                                      const std::optional<std::string>& session_id) {
    std::optional<Stored> dropped;
    std::lock_guard held(mu_);
    auto it = entries_.find(case_id);
    if (it == entries_.end() || it->second.request_id != request_id) return;
    // The session is compared when the caller names one and a draft is stored. With no draft yet,
    // the request id alone decides, and closing cancels the build.
    if (session_id && it->second.stored && it->second.stored->session_id != *session_id) return;
    it->second.cancel->store(true);
    dropped = std::move(it->second.stored);
    entries_.erase(it);
}

// Treats 595 points as the page width, at 72 points to the inch: 1240 pixels give 1240 / 595 * 72
// = 150.05, so 150 dpi. A target of 2400 comes to 290 and is cut to 288.
std::uint32_t volume_preview_dpi(std::uint32_t target_width) {
    const double width = std::clamp<std::uint32_t>(target_width, 320, 2400);
    return std::clamp<std::uint32_t>(static_cast<std::uint32_t>(std::lround(width / 595.0 * 72.0)), 36, 288);
}

std::expected<std::string, std::string> plan_fingerprint(const Json& request, bool export_logo) {
    std::vector<Json> units;
    if (auto it = request.find("units"); it != request.end() && it->is_array()) {
        for (const Json& u : *it) {
            auto decoded = decode_archive_unit(u);
            if (!decoded) return std::unexpected(decoded.error());
            units.push_back(std::move(*decoded));
        }
    }
    // Sorting by `unitId` makes the hash independent of how the units array is arranged; units
    // with equal ids keep their given order.
    std::stable_sort(units.begin(), units.end(), [](const Json& a, const Json& b) {
        return core::json_text_member_or(a, "unitId") < core::json_text_member_or(b, "unitId");
    });
    auto reasons = pack_exclude_reasons(request);
    if (!reasons) return std::unexpected(reasons.error());
    // The order counts as part of the plan. Without a non-empty `orderedUnitIds` it is read from
    // the unsorted request, so units sent as B, A are recorded as A, B with the order B, A, and
    // sending them as A, B gives another fingerprint.
    Json order = Json::array();
    if (auto it = request.find("orderedUnitIds"); it != request.end() && it->is_array() && !it->empty()) {
        order = *it;
    } else if (auto u = request.find("units"); u != request.end() && u->is_array()) {
        for (const Json& unit : *u) order.push_back(core::json_text_member_or(unit, "unitId"));
    }
    std::vector<std::string> review;
    if (auto it = request.find("identityReviewRelPaths"); it != request.end() && it->is_array())
        for (const Json& p : *it)
            if (p.is_string()) review.push_back(p.get<std::string>());
    // The paths are a set in meaning, so their order must not matter; a repeated path is kept,
    // though, and does change the hash.
    std::sort(review.begin(), review.end());
    // An ordered object writes its keys as inserted, so moving, renaming or adding an assignment
    // below changes the fingerprint of an unchanged plan. Absent members take fixed defaults: a
    // missing `summary` hashes like an empty object.
    nlohmann::ordered_json record;
    record["schemaVersion"] = 1;
    record["caseId"] = core::json_text_member_or(request, "caseId");
    record["kind"] = core::json_text_member_or(request, "kind");
    record["closedOn"] = core::json_text_member_or(request, "closedOn");
    record["retention"] = core::json_text_member_or(request, "retention");
    record["summary"] = request.value("summary", Json::object());
    nlohmann::ordered_json pairs = nlohmann::ordered_json::array();
    for (const auto& [code, reason] : *reasons) pairs.push_back({code, reason});
    record["excludeReasons"] = pairs;
    record["units"] = units;
    record["order"] = order;
    record["excludedPageSpans"] = request.value("excludedPageSpans", Json::array());
    record["duplicateDecisions"] = request.value("duplicateDecisions", Json::array());
    record["identityReviewRelPaths"] = review;
    record["exportLogo"] = export_logo;
    std::string text;
    // `dump` throws on text that is not valid UTF-8; the catch turns that into an ordinary error.
    try {
        text = record.dump();
    } catch (const std::exception&) {
        return std::unexpected(std::string("计划无法规范序列化"));
    }
    return core::sha256_hex(text);
}

DraftPending draft_pending_notes(const Json& units, std::uint32_t undecided_groups, std::string_view closed_on) {
    DraftPending out;
    std::uint32_t unclassified = 0, waiting = 0, unexplained = 0;
    for (const Json& u : units) {
        const std::string code = core::json_text_member_or(u, "code");
        // The counts overlap: a unit without a code that is not confirmed adds to both
        // `unclassified` and `waiting`. An excluded unit is never counted as waiting, since its
        // review state has no effect on the draft.
        if (is_unclassified(code)) ++unclassified;
        if (code == "exclude") {
            ++out.excluded_units;
            if (blank(core::json_text_member_or(u, "exclusionReason"))) ++unexplained;
        } else if (core::json_text_member_or(u, "reviewState") != "confirmed" ||
                   u.value("sourceReviewRequired", false)) {
            ++waiting;
        }
    }
    auto note = [&](std::uint32_t n, const std::string& rest) {
        if (n) out.notes.push_back(std::to_string(n) + rest);
    };
    note(unclassified, " 件材料的类别还没确认，未算作已归档。");
    note(waiting, " 件材料仍是待复核状态，预览内容可能还会变。");
    note(out.excluded_units, " 件材料标为不入卷，本次草稿不含它们。");
    note(unexplained, " 件不入卷材料还没写排除理由：草稿照常显示，但正式出卷前必须补齐。");
    note(undecided_groups, " 组内容完全相同的材料还没选择保留哪一份，草稿里全部照原样排入。");
    if (blank(closed_on)) out.notes.push_back("结案日期还没填，草稿里的日期按空白处理。");
    return out;
}

std::expected<DraftVolume, std::string> build_draft_volume(const ArchiveCaseContext& context, const Json& request,
                                                           const CancelFlag& cancel, const DraftBuildTools& tools) {
    const ArchiveKind kind = archive_kind_of_case_type(context.classification);
    if (core::json_text_member_or(request, "kind") != archive_kind_json(kind))
        return std::unexpected(std::string("归档清单类型与当前案件类型不一致，请重新打开归档向导。"));
    auto exclusions = pack_exclude_reasons(request);
    if (!exclusions) return std::unexpected(exclusions.error());
    // The whole build holds the PDF library, so previews and packs take turns.
    std::lock_guard library(pdf::pdf_library_lock());
    BindProgress progress;
    auto report = [&](std::string_view stage) {
        if (tools.progress) tools.progress(stage, progress.pages->load());
    };
    // A null flag means the build cannot be cancelled.
    auto cancelled = [&] { return cancel && cancel->load(); };
    report("checking");
    if (cancelled()) return std::unexpected(std::string(kVolumePreviewCancelled));

    const fs::path root = context.material_root;
    auto scan = scan_archive_material_root(root);
    if (!scan) return std::unexpected(scan.error());
    // Kept for the whole build, so that the second resolve at the end works from the same ids as
    // the first.
    auto known_ids = stored_unit_ids(tools.pack.v5_dir, context.case_file_id);
    if (!known_ids) return std::unexpected(known_ids.error());
    auto units = resolve_pack_units(root, request, scan->files, *known_ids);
    if (!units) return std::unexpected(units.error());

    DraftVolume draft;
    const std::uint32_t undecided = count_undecided_duplicate_groups(
        current_duplicate_groups(root, scan->files), request.value("duplicateDecisions", Json::array()),
        derive_assignment_codes(*units));
    DraftPending open_points = draft_pending_notes(*units, undecided, core::json_text_member_or(request, "closedOn"));
    draft.pending = std::move(open_points.notes);
    draft.excluded_units = open_points.excluded_units;

    // Hashes the request as it was sent, not the resolved units, and records whether a logo is
    // present, not its content.
    auto fingerprint = plan_fingerprint(request, tools.pack.logo_png.has_value());
    if (!fingerprint) return std::unexpected(fingerprint.error());
    draft.fingerprint = *fingerprint;

    auto folder = PreviewFolder::create("quillmark-volume-preview-");
    if (!folder) return std::unexpected(std::string("创建整卷预览缓存失败"));
    // From here the folder belongs to `draft`, so each early return below also removes whatever
    // has been written.
    draft.folder = std::move(*folder);
    draft.file = draft.folder->path() / "草稿整卷.pdf";

    Json plan_request = request;
    plan_request["units"] = *units;
    auto preview_entries = preview_unit_entries(root, plan_request, scan->files, true);
    if (!preview_entries) return std::unexpected(preview_entries.error());
    std::vector<PackedEntry> entries = std::move(preview_entries->entries);
    // Unclassified entries go last, behind the classified ones. The order is fixed here, since the
    // materials are later matched to entries by index.
    for (PackedEntry& e : preview_entries->unclassified) entries.push_back(std::move(e));
    for (PackedEntry& e : entries) e.compact = true;

    report("rendering");
    if (cancelled()) return std::unexpected(std::string(kVolumePreviewCancelled));
    // Passed on through `progress`, so a cancel can take effect inside the long steps too; a
    // returned text is the error, and nothing means carry on.
    progress.check = [&]() -> std::optional<std::string> {
        if (cancelled()) return std::string(kVolumePreviewCancelled);
        report("binding");
        return std::nullopt;
    };
    const fs::path scratch = draft.folder->path() / "pages";
    std::error_code ec;
    fs::create_directory(scratch, ec);
    if (ec) return std::unexpected(std::string("创建整卷预览缓存失败"));
    auto materials = prepare_volume_materials(entries, false, tools.pack.binding, scratch, &progress);
    if (!materials) return std::unexpected(materials.error());
    // Material pages are numbered from 1 without the leading forms: the forms need these ranges to
    // be rendered, so their own page count is not known yet.
    const std::map<std::string, PageRange> plan = plan_volume_pages(*materials, 1);

    const fs::path forms_dir = draft.folder->path() / "00_生成文件";
    fs::create_directory(forms_dir, ec);
    if (ec) return std::unexpected(std::string("创建整卷预览缓存失败"));
    auto forms = render_pack_forms(context, request, entries, *exclusions, plan, forms_dir, tools.pack);
    if (!forms) return std::unexpected(forms.error());

    report("binding");
    auto bound = bind_volume_file(forms->leading, *materials, forms->trailing, draft.file, &progress);
    if (!bound) return std::unexpected(bound.error());
    if (tools.after_bind) tools.after_bind();
    // A failed cleanup is ignored, as the next line overwrites `ec`; leftover pages go with the
    // draft's folder. If `file_size` fails it yields the largest value, which the size cap
    // rejects.
    fs::remove_all(scratch, ec);
    const std::uint64_t size = fs::exists(draft.file, ec) ? fs::file_size(draft.file, ec) : 0;
    if (!fs::exists(draft.file, ec)) return std::unexpected(std::string("草稿整卷没有生成"));
    if (ec || size < 1 || size > kMaxDraftVolumeBytes) return std::unexpected(std::string("草稿整卷超过预览上限，未生成"));

    std::uint32_t front = 0;
    for (const fs::path& form : forms->leading) {
        auto n = pdf::object_page_count(form);
        if (!n) return std::unexpected("读取 PDF 页数失败：" + n.error());
        front = saturating_add(front, *n);
    }

    // Table of contents and coverage.
    std::uint32_t original = 0, reflowed = 0, placeholders = 0, pending = 0, planned = 0, excluded = 0;
    std::vector<std::string> notes;
    for (std::size_t i = 0; i < entries.size() && i < materials->materials.size(); ++i) {
        const PackedEntry& e = entries[i];
        const BindableMaterial& m = materials->materials[i];
        const bool is_pending = is_unclassified(e.code);
        // Each entry falls into one group, and the order of the tests decides: a pending entry
        // with a placeholder counts as pending alone, and a placeholder for a docx is not counted
        // as reflowed.
        if (is_pending) {
            ++pending;
        } else if (m.placeholder_reason) {
            ++placeholders;
            notes.push_back(m.label + "：" + (m.placeholder_reason->empty() ? "" : *m.placeholder_reason + "，") +
                            "已插入待补页");
        } else if (e.kind == "docx") {
            ++reflowed;
        } else {
            ++original;
        }
        const auto at = plan.find(m.page_key);
        // Turns a material page into a page of the finished file: with 4 pages of leading forms, a
        // material planned at page 7 starts at page 11.
        draft.toc.push_back(Json{{"label", m.label},
                                 {"startPage", saturating_add(at == plan.end() ? 1 : at->second.first, front)},
                                 {"pending", is_pending}});
    }
    for (const Json& u : *units) {
        const std::uint64_t sources = u.contains("sources") && u["sources"].is_array() ? u["sources"].size() : 0;
        if (core::json_text_member_or(u, "code") == "exclude")
            excluded = saturating_add(excluded, sources);
        else planned = saturating_add(planned, sources);
    }
    if (pending) notes.push_back(std::to_string(pending) + " 份材料还没有确认类别，排在待核验附区；正式出卷仍会拦住它们。");
    if (reflowed) notes.push_back(std::to_string(reflowed) + " 份 Word 材料按文字重新排版，不是原版式。");
    draft.coverage["rawSources"] = saturating_add(0, scan->files.size());
    draft.coverage["plannedSources"] = planned;
    draft.coverage["originalSources"] = original;
    draft.coverage["reflowedSources"] = reflowed;
    draft.coverage["placeholderSources"] = placeholders;
    draft.coverage["pendingSources"] = pending;
    draft.coverage["excludedSources"] = excluded;
    // Excluded units, reflowed documents and undecided duplicates do not make a draft incomplete.
    draft.coverage["draftComplete"] = pending == 0 && placeholders == 0;
    draft.coverage["notes"] = notes;

    auto counted = pdf::object_page_count(draft.file);
    if (!counted) return std::unexpected("读取 PDF 页数失败：" + counted.error());
    // Reopens the written file, so a result whose length differs from the binder's count is
    // dropped before its table of contents can mislead.
    if (*counted != bound->page_count) return std::unexpected(std::string("草稿整卷页数与合并结果不一致，未保留"));
    draft.total_pages = bound->page_count;
    draft.warnings = bound->notes;

    // The materials must be as they were when the build began.
    auto again = scan_archive_material_root(root);
    if (!again) return std::unexpected("生成期间无法重扫材料清单，草稿已丢弃：" + again.error());
    std::vector<std::string> before, after;
    for (const ScannedMaterialFile& f : scan->files) before.push_back(f.rel_path);
    for (const ScannedMaterialFile& f : again->files) after.push_back(f.rel_path);
    if (before != after) return std::unexpected(std::string("生成期间材料清单发生变化（有新增或删除），草稿已丢弃"));
    // Equal path lists do not show a file edited in place, so the plan is resolved again against
    // the new scan.
    if (auto verified = resolve_pack_units(root, request, again->files, *known_ids); !verified)
        return std::unexpected("生成期间材料或计划发生变化，草稿已丢弃：" + verified.error());
    return draft;
}

nlohmann::ordered_json draft_volume_answer(const std::string& session_id, const DraftVolume& draft) {
    nlohmann::ordered_json out;
    out["sessionId"] = session_id;
    out["sourcePath"] = draft.file.string();
    out["totalPages"] = draft.total_pages;
    out["planFingerprint"] = draft.fingerprint;
    out["pending"] = draft.pending;
    out["excludedUnits"] = draft.excluded_units;
    out["warnings"] = draft.warnings;
    out["toc"] = draft.toc;
    out["coverage"] = draft.coverage;
    // The build leaves `grant` unset, so the key appears once a grant has been put on the draft.
    if (!draft.grant.url().empty()) out["previewUrl"] = draft.grant.url();
    return out;
}

}  // namespace qm::archive
