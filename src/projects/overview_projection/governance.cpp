// The report's material catalogue put to use: display names, categories and
// party sides fill the material metadata the lawyer has left empty, and the
// report's exclusion suggestions become suggested exclusions for the lawyer
// to confirm. Nothing the lawyer set is overwritten and nothing is removed.
#include <algorithm>
#include <fmt/format.h>
#include <map>
#include <set>

#include "case/analysis_jobs/material_exclusions.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/base/error_class.h"
#include "foundation/core/ids.h"
#include "foundation/core/trim.h"
#include "case/material_actions/material_metadata.h"
#include "projects/overview_projection/overview_projection.h"
#include "projects/overview_projection/sql.h"
#include "projects/overview_projection/text.h"

namespace qm::overview_projection {

using Fail = std::unexpected<std::string>;
using sql::query;
using text::contains;

// Takes the catalogue and exclusion rows parsed from a report and writes them onto the case's
// materials. The helpers up here are pure checks on text: each passes a proposed value, reduces it
// or turns it down. The long function at the end first maps file names to document links, then
// walks the catalogue rows, then the exclusion rows. Both walks depend on that one map, so a name
// without a single link is passed over in both. A failed shared read ends the run with an error,
// while trouble with one row is logged and the walk goes on.
Text acceptable_display_name(const Text& proposed) {
    if (!proposed) return std::nullopt;
    // The limit counts characters, not bytes: 120 Chinese characters pass although they take 360
    // bytes in UTF-8.
    if (core::count_scalars(*proposed) > 120) return std::nullopt;
    for (size_t i = 0; i < proposed->size();) {
        const auto step = core::decode_utf8_at(*proposed, i);
        const char32_t c = step.scalar;
        // Control characters, such as a tab or line break, DEL and the range 128 to 159, reject
        // the whole name; it is not cleaned up and kept.
        if (c < 32 || (c >= 127 && c <= 159)) return std::nullopt;
        // A decode step of length 0 still moves on one byte, so the loop ends on malformed text
        // too.
        i += step.length ? step.length : 1;
    }
    return proposed;
}

// Reduces a file name to its bare title, so that two names can be compared without folder,
// extension or exhibit number. 证据3-借款合同.pdf loses .pdf, then 证据, then 3, then the hyphen, and
// leaves 借款合同. The result can be empty, as for 12.pdf.
std::string catalog_title_key(std::string_view name) {
    if (const size_t slash = name.find_last_of("/\\"); slash != std::string_view::npos) name = name.substr(slash + 1);
    // A dot in first place starts no extension, so such a name stays whole.
    if (const size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
        const std::string_view ext = name.substr(dot + 1);
        // At most five ASCII letters or digits count as an extension. In 3.借款合同 the text after the
        // dot fails this, so the title survives and the number is stripped further down.
        const bool short_ext = ext.size() <= 5 && std::all_of(ext.begin(), ext.end(), [](char ch) {
                                   return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
                               });
        if (short_ext) name = name.substr(0, dot);
    }
    name = core::trim(name);
    // Full-width digits count as well: ０ to ９ are the UTF-8 bytes EF BC 90 to EF BC 99, which is
    // why the stripping loop drops three bytes for one of them and one byte for an ASCII digit.
    auto starts_with_digit = [](std::string_view s) {
        return (!s.empty() && s[0] >= '0' && s[0] <= '9') || (s.size() >= 3 && s.substr(0, 2) == "\xEF\xBC" &&
                                                               static_cast<unsigned char>(s[2]) >= 0x90 &&
                                                               static_cast<unsigned char>(s[2]) <= 0x99);
    };
    // The word goes only when a number follows: 证据3 loses it, while 证据目录 keeps it as part of the
    // title.
    for (std::string_view prefix : {"证据", "附件", "材料"})
        if (name.starts_with(prefix) && starts_with_digit(name.substr(prefix.size()))) {
            name.remove_prefix(prefix.size());
            break;
        }
    while (starts_with_digit(name)) name.remove_prefix(name[0] >= '0' && name[0] <= '9' ? 1 : 3);
    bool cut = true;
    // Repeats until a pass removes nothing, since separators may stand in a row in mixed order.
    // Digits are not stripped again afterwards: 1-2合同 becomes 2合同.
    while (cut) {
        cut = false;
        for (std::string_view sep : {" ", "-", ".", "_", "－", "．", "\u3000", "、"})
            if (name.starts_with(sep)) {
                name.remove_prefix(sep.size());
                cut = true;
            }
    }
    return std::string(name);
}

// Tells whether a proposed name carries the title of a different material, which would label one
// document as another. The comparison runs on title keys, so the other file's number and extension
// play no part.
bool mentions_other_material(std::string_view proposed, std::string_view own_name, const std::vector<std::string>& names) {
    const std::string own_key = catalog_title_key(own_name);
    for (const auto& other : names) {
        if (other == own_name) continue;
        const std::string key = catalog_title_key(other);
        // Titles under four characters are too general to prove a mix-up. A title inside the
        // material's own is no sign of one either: for 借款合同补充协议.pdf, a proposal containing 借款合同 is
        // fine even if 借款合同.pdf exists.
        if (core::count_scalars(key) < 4 || contains(own_key, key)) continue;
        if (contains(proposed, key)) return true;
    }
    return false;
}

// Accepts exact matches alone, without trimming or near matches; anything else yields null, and
// the caller then leaves the category as it was.
Text allowed_material_category(const Text& proposed) {
    if (!proposed) return std::nullopt;
    for (std::string_view c : {"起诉状/申请书", "答辩状/代理词", "证据材料", "法院文书", "合同协议", "沟通记录", "其他"})
        if (*proposed == c) return proposed;
    return std::nullopt;
}

// Splits a stance on slashes and keeps the three known sides, dropping other words. The set
// removes repeats and fixes the order: "被告 / 原告/被告" gives 原告, 被告.
std::vector<std::string> party_sides_of(const Text& proposed) {
    std::set<std::string> sides;
    if (!proposed) return {};
    size_t start = 0;
    while (true) {
        const size_t slash = proposed->find('/', start);
        const std::string_view part = core::trim(
            std::string_view(*proposed).substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (part == "原告" || part == "被告" || part == "第三人") sides.emplace(part);
        // The last part has no slash after it, so the loop ends here, after that part was handled.
        // A trailing slash just yields an empty part, which matches no side.
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return {sides.begin(), sides.end()};
}

namespace {

void governance_line(std::string message) { base::append_diagnostic_log_line("[catalog-governance] " + message); }

void report_skip(std::string_view operation, std::string_view file_name, std::string_view error) {
    base::log_operation_failure("catalog-governance", operation,
                                fmt::format("file_name={} error={}", file_name, error));
}

}  // namespace

// Fails only when the name map or the material root can't be read; metadata already written by
// then stays. Skipped rows still end in success, so callers learn of them from the log alone.
// Running it again leaves filled fields and materials with an exclusion on record as they are.
std::expected<void, std::string> apply_catalog_governance(db::V5Database& database,
                                                          const analysis_worker::VerifiedReportVersion& version,
                                                          const analysis_worker::ReportCatalogTables& tables) {
    const std::string& space = version.data_space_id;
    if (!tables.has_catalog_table)
        governance_line("报告未携带可解析的材料目录表 report_version_id=" + version.report_version_id);
    if (!tables.has_exclusion_table)
        governance_line("报告未携带可解析的排除建议表 report_version_id=" + version.report_version_id);
    if (tables.skipped_rows)
        governance_line(fmt::format("跳过 {} 行不合合同的表行 report_version_id={}", tables.skipped_rows,
                                    version.report_version_id));
    if (tables.catalog_rows.empty() && tables.exclusion_rows.empty()) return {};

    // Collects distinct links per name: several source views of one document count as one link and
    // keep the name usable.
    std::map<std::string, std::set<std::string>> links_by_name;
    {
        // The block ends the statement and the connection before the loops below acquire their
        // own.
        auto conn = database.acquire();
        if (!conn) return Fail("读取报告冻结 catalog 的材料映射失败：" + conn.error().text());
        auto stmt = query(conn->get(),
                          "SELECT e.file_name, sv.document_link_id FROM case_overview_material_catalog_entries e JOIN "
                          "source_views sv ON sv.id = e.source_view_id AND sv.data_space_id = e.data_space_id WHERE "
                          "e.catalog_id = ? AND e.data_space_id = ? AND e.case_file_id = ?",
                          version.catalog_id, space, version.case_file_id);
        if (!stmt) return Fail("读取报告冻结 catalog 的材料映射失败：" + stmt.error().text());
        while (true) {
            auto row = stmt->step();
            if (!row) return Fail("读取报告冻结 catalog 的材料映射失败：" + row.error().text());
            if (!*row) break;
            links_by_name[stmt->column_text(0)].insert(stmt->column_text(1));
        }
    }
    std::map<std::string, std::string> file_map;
    std::vector<std::string> names;
    size_t ambiguous = 0;
    for (const auto& [name, links] : links_by_name) {
        // With two links nothing tells which document a report row means, so the name is left out
        // of the map altogether rather than guessed.
        if (links.size() == 1) {
            file_map[name] = *links.begin();
            // These names also serve as the other materials in the display name check, so
            // ambiguous names take no part there.
            names.push_back(name);
        } else {
            ++ambiguous;
        }
    }
    if (ambiguous)
        governance_line(fmt::format("{} 个文件名在冻结 catalog 中同名歧义，整组跳过 catalog_id={}", ambiguous, version.catalog_id));

    size_t unmapped = 0;
    for (const auto& row : tables.catalog_rows) {
        const auto found = file_map.find(row.file_name);
        if (found == file_map.end()) {
            ++unmapped;
            continue;
        }
        const std::string& link = found->second;
        // Starts from the stored values, so importance, evidence attitude and submission stage,
        // which are not filled here, are sent back as read.
        material_actions::CaseMaterialMetadataUpdate update;
        // Stays 0 when the material has no metadata row yet; otherwise it names the revision the
        // values below were read at.
        int64_t revision = 0;
        {
            auto conn = database.acquire();
            if (!conn) {
                report_skip("backfill_material_metadata", row.file_name, "case_material_metadata_read_failed");
                continue;
            }
            auto stmt = query(conn->get(),
                              "SELECT display_name, importance, category, evidence_attitude, submission_stage, revision "
                              "FROM case_material_metadata WHERE data_space_id = ? AND document_link_id = ?",
                              space, link);
            // A failed query is turned into a failed step, so one check covers both.
            auto r = stmt ? stmt->step() : db::DbResult<bool>(std::unexpected(stmt.error()));
            if (!r) {
                report_skip("backfill_material_metadata", row.file_name, "case_material_metadata_read_failed");
                continue;
            }
            if (*r) {
                update.display_name = stmt->column_optional_text(0);
                update.importance = stmt->column_optional_text(1);
                update.category = stmt->column_optional_text(2);
                update.evidence_attitude = stmt->column_optional_text(3);
                update.submission_stage = stmt->column_optional_text(4);
                revision = stmt->column_int64(5);
            }
            // The row's values are copied by now; the reset finishes this read before the second
            // query runs on the same connection.
            stmt->reset();
            auto sides = query(conn->get(),
                               "SELECT party_side FROM case_material_party_sides WHERE data_space_id = ? AND "
                               "document_link_id = ? ORDER BY party_side",
                               space, link);
            // A read that breaks off must skip the material: a list left empty by an error would
            // look like one the lawyer never filled and be given the report's sides.
            bool failed = !sides;
            while (!failed) {
                auto s = sides->step();
                if (!s) failed = true;
                else if (!*s) break;
                else update.party_sides.push_back(sides->column_text(0));
            }
            if (failed) {
                report_skip("backfill_material_metadata", row.file_name, "case_material_metadata_party_read_failed");
                continue;
            }
        }
        // Kept for comparison, so that a row which fills nothing causes no write.
        const auto before = update;
        // Text of spaces alone counts as empty and may be filled.
        auto blank = [](const Text& t) { return !t || core::trim(*t).empty(); };
        if (blank(update.display_name)) {
            if (auto proposed = acceptable_display_name(row.display_name);
                proposed && !mentions_other_material(*proposed, row.file_name, names))
                update.display_name = proposed;
        }
        if (blank(update.category))
            if (auto category = allowed_material_category(row.category)) update.category = category;
        // Stored sides are never merged with the report's: one side on record is enough to keep
        // the list as it is.
        if (update.party_sides.empty()) update.party_sides = party_sides_of(row.stance);
        if (update.display_name == before.display_name && update.category == before.category &&
            update.party_sides == before.party_sides)
            continue;
        update.request_id = core::new_uuid_v4();
        update.case_file_id = version.case_file_id;
        update.document_link_id = link;
        // Ties the write to the revision read above, since the connection was given back in
        // between.
        update.expected_revision = revision;
        if (auto written = material_actions::update_case_material_metadata(database.pool(), space, update); !written)
            report_skip("backfill_material_metadata", row.file_name, written.error());
    }
    if (unmapped)
        governance_line(fmt::format("{} 行材料目录未能映射到 document_link（含 failed/excluded 条目）catalog_id={}", unmapped,
                                    version.catalog_id));
    if (tables.exclusion_rows.empty()) return {};

    std::string material_root;
    {
        auto conn = database.acquire();
        if (!conn) return Fail("读取报告冻结 catalog 的材料根失败：" + conn.error().text());
        auto stmt = query(conn->get(),
                          "SELECT material_root_id FROM case_overview_material_catalogs WHERE id = ? AND data_space_id = ?",
                          version.catalog_id, space);
        if (!stmt) return Fail("读取报告冻结 catalog 的材料根失败：" + stmt.error().text());
        auto row = stmt->step();
        if (!row) return Fail("读取报告冻结 catalog 的材料根失败：" + row.error().text());
        // Without this row there is no material root to give the exclusions, so the whole second
        // walk is abandoned.
        if (!*row) return Fail("报告引用的 catalog 不存在：catalog_id=" + version.catalog_id);
        material_root = stmt->column_text(0);
    }
    for (const auto& suggestion : tables.exclusion_rows) {
        const auto found = file_map.find(suggestion.file_name);
        if (found == file_map.end()) {
            governance_line("排除建议未能唯一映射材料，跳过 file_name=" + suggestion.file_name);
            continue;
        }
        {
            auto conn = database.acquire();
            // A revoked exclusion counts as existing too, so a suggestion does not come back for a
            // material whose exclusion was withdrawn.
            auto stmt = conn ? query(conn->get(),
                                     "SELECT EXISTS (SELECT 1 FROM material_exclusions WHERE data_space_id = ? AND "
                                     "target_kind = 'document' AND document_link_id = ? AND state IN ('suggested', "
                                     "'active', 'revoked'))",
                                     space, found->second)
                             : db::DbResult<db::Statement>(std::unexpected(conn.error()));
            auto row = stmt ? stmt->step() : db::DbResult<bool>(std::unexpected(stmt.error()));
            // SELECT EXISTS yields one row holding 0 or 1, so a missing row is treated as a
            // failure and not as "no exclusion".
            if (!row || !*row) {
                report_skip("suggest_material_exclusion", suggestion.file_name,
                            "查询既有材料排除失败：" + (row ? std::string("no row") : row.error().text()));
                continue;
            }
            if (stmt->column_int64(0) != 0) continue;
        }
        std::string reason = suggestion.reason ? std::string(core::trim(*suggestion.reason)) : std::string();
        // A missing reason and one of spaces alone both get the fixed text. Longer ones are cut at
        // 200 characters, not bytes, so no Chinese character is split.
        reason = reason.empty() ? std::string("案件总览报告排除建议（未附理由）") : std::string(core::prefix_scalars(reason, 200));
        analysis_jobs::NewMaterialExclusion exclusion;
        exclusion.id = core::new_uuid_v4();
        exclusion.data_space_id = space;
        exclusion.material_root_id = material_root;
        // Holds the report's own wording or the fixed text, not a value from a closed list of
        // codes.
        exclusion.reason_code = reason;
        exclusion.target = analysis_jobs::DocumentTarget{found->second};
        exclusion.source = analysis_jobs::MaterialExclusionSource::ai_suggest;
        // One transaction per suggestion: a failed insert or commit costs that suggestion alone,
        // and those committed before it remain.
        auto txn = db::begin_immediate_transaction(database);
        if (!txn) {
            report_skip("suggest_material_exclusion", suggestion.file_name, "落 AI 排除建议失败：" + txn.error().text());
            continue;
        }
        if (auto inserted = analysis_jobs::insert_material_exclusion(txn->conn(), exclusion); !inserted) {
            report_skip("suggest_material_exclusion", suggestion.file_name, "落 AI 排除建议失败：" + inserted.error().text());
            continue;
        }
        if (auto done = txn->commit(); !done)
            report_skip("suggest_material_exclusion", suggestion.file_name, "落 AI 排除建议失败：" + done.error().text());
    }
    return {};
}

}  // namespace qm::overview_projection
