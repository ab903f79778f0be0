/*
 * Works in one direction: the case folder is scanned, the sorting is validated against that scan,
 * and units, when given, are decoded and checked. Only then is the set of volume paths computed,
 * which decides which files, excerpts and notes reach the summary builder. Units take over from
 * the assignments as the source of that set, though the assignments are validated either way. The
 * first failing step returns its text to the caller, and archive numbers are filled in after the
 * other checks, so a refused sorting does not use up a number.
 */
#include "casework/archive/archive_summary_draft.h"

#include <set>

#include "casework/archive/archive_numbers.h"
#include "casework/archive/archive_scan.h"
#include "casework/archive/archive_sort_memory.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

using core::Json;

// An empty code counts as in the volume, because only these two values keep a material out.
bool in_volume(std::string_view code) { return code != "exclude" && code != "unclassified"; }

// The model sees a short opening of each excerpt, not whole documents.
constexpr std::size_t kModelExcerptChars = 1'500;
// Counted in scalars, like the limit above. A sixteenth full-length excerpt never fits, since 16 ×
// 1500 already makes 24000 before the bracketed keys are added.
constexpr std::size_t kModelExcerptTotal = 24'000;

std::string model_excerpt_text(const std::map<std::string, std::string>& excerpts) {
    std::string out;
    for (const auto& [key, text] : excerpts) {
        std::string piece = "【" + key + "】\n" + std::string(core::prefix_scalars(text, kModelExcerptChars));
        // Marks a cut text only: one of exactly 1500 scalars is complete and gets no ellipsis.
        if (core::count_scalars(text) > kModelExcerptChars) piece += "……";
        // The first piece that would pass the total ends the loop, even if a later, shorter one
        // would fit. The result is therefore a run from the start of the key order, and no piece
        // is cut by the total.
        if (core::count_scalars(out) + core::count_scalars(piece) > kModelExcerptTotal) break;
        if (!out.empty()) out += "\n\n";
        out += piece;
    }
    return out;
}

}  // namespace

namespace {

// Checks stage, role, review state and category in that order and returns at the first bad value,
// so a unit with several bad fields reports the earliest. An excluded unit still needs a valid
// stage, role and review state, because the skip comes after those three.
std::expected<void, std::string> check_unit_fields(ArchiveKind kind, const Json& units, bool strict) {
    std::set<std::string> listed;
    for (const CatalogItem& item : archive_volume_catalog(kind)) listed.insert(item.code);
    for (const Json& unit : units) {
        const std::string stage = core::json_text_member_or(unit, "procedureStage");
        if (!is_procedure_stage_value(stage)) return std::unexpected("材料阶段取值无效：" + stage);
        const std::string role = core::json_text_member_or(unit, "sourceRole");
        if (role != "our" && role != "third" && role != "court" && role != "unknown" && role != "opposing")
            return std::unexpected("材料角色取值无效：" + role);
        const std::string review = core::json_text_member_or(unit, "reviewState");
        if (review != "confirmed" && review != "suggestion" && review != "unrecognized")
            return std::unexpected("材料复核状态取值无效：" + review);
        const std::string code = core::json_text_member_or(unit, "code");
        if (code == "exclude") continue;
        if (code.empty() || code == "unclassified") {
            if (strict) return std::unexpected(std::string("这一份还没确认类别，不能当成已排除。"));
            continue;
        }
        // Asked before the catalogue lookup so that a generated code such as lt_3 gets its own
        // message rather than the one for an unlisted category.
        if (is_generated_category_code(code)) return std::unexpected("归档分类不能使用打包时生成的编码：" + code);
        if (!listed.contains(code)) return std::unexpected("归档单元类别不在本案清单内：" + code);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> check_archive_unit_fields(ArchiveKind kind, const Json& units) {
    return check_unit_fields(kind, units, false);
}

std::expected<void, std::string> check_archive_unit_fields_strict(ArchiveKind kind, const Json& units) {
    return check_unit_fields(kind, units, true);
}

// One bad element refuses the whole array. The plain check is used, so units with an open category
// pass here; in_volume later takes "" in and leaves "unclassified" out.
std::expected<Json, std::string> decode_checked_units(ArchiveKind kind, const Json& values) {
    if (!values.is_array()) return std::unexpected(std::string("归档单元无法读取。"));
    Json units = Json::array();
    for (const Json& value : values) {
        auto unit = decode_archive_unit(value);
        if (!unit) return std::unexpected(std::string("归档单元无法读取。"));
        units.push_back(std::move(*unit));
    }
    if (auto ok = check_archive_unit_fields(kind, units); !ok) return std::unexpected(ok.error());
    return units;
}

std::expected<SummaryDraftBase, std::string> draft_archive_summary_base(const SummaryDraftInput& in) {
    const std::filesystem::path root = in.context.material_root;
    auto scan = scan_archive_material_root(root);
    if (!scan) return std::unexpected(scan.error());
    const ArchiveKind kind = archive_kind_of_case_type(in.context.classification);
    if (auto valid = validate_sort_assignments(kind, *scan, in.assignments); !valid) return std::unexpected(valid.error());
    // An engaged but empty array is still unit mode: the volume is then empty and the assignments
    // are not consulted for it.
    std::optional<Json> units;
    if (in.units) {
        auto checked = decode_checked_units(kind, *in.units);
        if (!checked) return std::unexpected(checked.error());
        units = std::move(*checked);
    }

    // A set, because several units may cover parts of one file. The path is listed once, and one
    // unit in the volume is enough to bring it in.
    std::set<std::string> volume;
    if (units) {
        for (const Json& unit : *units)
            if (in_volume(core::json_text_member_or(unit, "code")))
                for (const Json& source : unit.at("sources"))
                    volume.insert(core::json_text_member_or(source, "relPath"));
    } else {
        for (const Json& a : in.assignments)
            if (in_volume(core::json_text_member_or(a, "code"))) volume.insert(core::json_text_member_or(a, "relPath"));
    }
    std::vector<ScannedMaterialFile> included;
    for (const ScannedMaterialFile& f : scan->files)
        if (volume.contains(f.rel_path)) included.push_back(f);

    // Page counts only matter for the page spans of PDFs; without the
    // library the drafting goes on without them.
    std::map<std::string, RecognisedText> texts;
    for (const auto& [rel, text] : in.texts) {
        // The page count stays 0 when there is no counter, the path does not resolve, the PDF
        // cannot be read or the file is not a PDF.
        RecognisedText t{text, 0, false};
        if (in.pdf_page_count && core::ascii_lower(rel).ends_with(".pdf")) {
            if (auto path = resolve_archive_source(root, rel))
                if (auto n = in.pdf_page_count(*path)) t.page_count = *n;
        }
        texts.emplace(rel, std::move(t));
    }

    std::map<std::string, std::string> excerpts;
    std::vector<std::string> notes;
    for (const std::string& note : in.notes) {
        // Only the notes about materials in the volume are kept.
        for (const std::string& rel : volume)
            if (note.starts_with(rel + "：")) {
                notes.push_back(note);
                break;
            }
    }
    if (units) {
        excerpts = unit_excerpts(*units, texts);
    } else {
        for (const std::string& rel : volume) {
            auto it = texts.find(rel);
            if (it == texts.end()) continue;
            excerpts[rel] = whole_material_text(it->second.text, it->second.page_count, it->second.truncated);
        }
        for (const ScannedMaterialFile& f : included) {
            if (excerpts.contains(f.rel_path)) continue;
            bool noted = false;
            // A reason already given, such as an empty text, suppresses the general note, so a
            // material is not reported twice.
            for (const std::string& note : notes) noted = noted || note.starts_with(f.rel_path + "：");
            if (!noted) notes.push_back(f.rel_path + "：没有可用识别稿");
        }
    }

    SummaryDraftBase out;
    out.draft = build_summary_draft(in.context, included, excerpts, in.retention);
    // Writes into the draft's own fields and notes; a failure here discards the draft already
    // built.
    if (auto numbered = fill_archive_numbers(in.data_root, in.context.case_file_id, in.context.classification,
                                             out.draft.form_fields, out.draft.field_notes);
        !numbered)
        return std::unexpected(numbered.error());
    auto add_line = [&](const std::string& line) {
        if (!out.draft.archive_note.empty()) out.draft.archive_note += "\n";
        out.draft.archive_note += line;
    };
    if (volume.empty())
        add_line("当前没有入卷材料，未引用未入卷材料的案件事实或裁判结果；律师身份可依据合同或证件核对。");
    for (const std::string& note : notes)
        if (out.draft.archive_note.find(note) == std::string::npos) add_line(note);
    // Must run before the move below, which takes the contents of the map.
    out.excerpt_text = model_excerpt_text(excerpts);
    out.excerpts = std::move(excerpts);
    return out;
}

}  // namespace qm::archive
