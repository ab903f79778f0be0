/*
 * Guards the step that writes an archive volume: it prepares the output folder, compares file
 * digests, lists what a plan still lacks and checks the choices made for identical files. Failures
 * come back as std::unexpected with a text, and a check stops at its first one. The plan check
 * runs in a fixed order: the units are decoded, the review gate looks at them,
 * derive_assignment_codes turns them into a path-to-category map, and the duplicate check reads
 * that map. No state is kept between calls, but the folder functions change the disk by creating
 * missing levels.
 */
#include "casework/archive/archive_pack_checks.h"

#include <algorithm>
#include <cerrno>
#include <set>
#include <system_error>

#include "casework/archive/archive_preview.h"
#include "casework/archive/archive_summary_draft.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"

namespace qm::archive {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Tells a category from the two marker codes and the empty text. "lt_9" passes, and so would an
// unknown code: membership in a case's catalog is not tested here, so a caller that needs it must
// check the codes first.
bool is_real_category(std::string_view code) { return !code.empty() && code != "exclude" && code != "unclassified"; }

// Tests the form alone: exactly 64 characters, each a hex digit. With lower_only set, A to F are
// refused too; check_expected_digest passes false, so an upper-case digest gets through to the
// comparison that ignores case.
bool is_hex_digest(std::string_view s, bool lower_only) {
    if (s.size() != 64) return false;
    for (char c : s) {
        const bool digit = c >= '0' && c <= '9';
        const bool lower = c >= 'a' && c <= 'f';
        const bool upper = !lower_only && c >= 'A' && c <= 'F';
        if (!digit && !lower && !upper) return false;
    }
    return true;
}

// The size test must come first: std::equal is given no end for b and would read past it if b were
// shorter than a.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               // Folds A to Z by arithmetic and leaves other bytes alone, so the result does not
               // depend on the locale.
               auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
               return low(x) == low(y);
           });
}

// Stops at the first bad entry, so the caller gets the full list or an error, not a partial list.
// An entry may be an object or, through record_as_object, an array in the order of the names
// given: ["a.pdf", digest] fills relPath and then contentSha256.
std::expected<std::vector<DuplicateMember>, std::string> decode_members(const Json& value) {
    if (!value.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<DuplicateMember> out;
    for (const Json& given : value) {
        auto as_object = record_as_object(given, {"relPath", "contentSha256"}, 2, "DuplicateMember");
        if (!as_object) return std::unexpected(as_object.error());
        const Json& m = *as_object;
        // A value that is still no object here is reported as a wrong type, before the field loop
        // could call it a missing field.
        if (!m.is_object()) return std::unexpected(std::string("invalid type: expected struct DuplicateMember"));
        DuplicateMember member;
        // Each key is paired with the address of the field it fills, so one loop does lookup, type
        // check and copy. When both keys are missing, relPath is the one reported, because its
        // pair comes first.
        for (auto [key, field] : {std::pair{"relPath", &member.rel_path}, {"contentSha256", &member.content_sha256}}) {
            auto it = m.find(key);
            if (it == m.end()) return std::unexpected("missing field `" + std::string(key) + "`");
            if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
            *field = it->get<std::string>();
        }
        out.push_back(std::move(member));
    }
    return out;
}

// Takes the list by value, so the caller's order stays as it was. The defaulted comparison orders
// by path and then by digest, which makes two lists with the same members equal whatever order
// they came in.
std::vector<DuplicateMember> sorted(std::vector<DuplicateMember> members) {
    std::sort(members.begin(), members.end());
    return members;
}

// A unit still asking for review, or a source never verified.
bool units_wait_for_review(const Json& units) {
    for (const Json& unit : units) {
        // The defaults lean different ways: a unit without this flag counts as not asking for
        // review, while a source without sourceVerified, further down, counts as unverified.
        if (unit.value("sourceReviewRequired", false)) return true;
        auto sources = unit.find("sources");
        if (sources == unit.end() || !sources->is_array()) continue;
        for (const Json& source : *sources) {
            // The flag alone is not enough. A source marked as verified but without a digest still
            // waits, since check_expected_digest accepts nothing but 64 hex digits as the expected
            // value.
            if (!source.value("sourceVerified", false) || core::json_text_member_or(source, "contentSha256").empty())
                return true;
        }
    }
    return false;
}

// Shared by check_sources_reviewed and validate_archive_plan_before_generation, so both gates
// answer with the same sentence.
constexpr const char* kPendingReview = "还有材料待复核。请回到第一步确认来源后再生成。";
constexpr const char* kMissingClass = "有完全相同的材料还没有当前分类，不能沿用旧的保留选择。请回到第一步确认。";

}  // namespace

std::string archive_output_unverifiable_error() { return "无法核验归档输出目录"; }

std::string archive_staging_exists_error() { return "归档半成品目录已存在或无法创建，未覆盖任何文件。"; }

// Looks first and creates second, in at most two rounds. If the path is missing and another
// process creates it before this call does, the second round inspects what that process made
// instead of trusting it. Just the last level is created, so the parent must exist.
std::expected<void, std::string> ensure_real_directory(const fs::path& path) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::error_code ec;
        const fs::file_status st = fs::symlink_status(path, ec);
        // A missing path may set ec as well as the type not_found, so that case is let through to
        // the creation step; other errors mean the entry could not be inspected.
        if (ec && st.type() != fs::file_type::not_found) return std::unexpected(std::string("无法核验归档输出目录。"));
        if (st.type() == fs::file_type::not_found) {
            std::error_code made;
            // True means this call made the folder, so no second look is needed. False without an
            // error means something that resolves to a folder is already there, possibly through a
            // link, and the loop must go back to the check that does not follow links.
            if (fs::create_directory(path, made)) return {};
            // Someone else made it meanwhile: look at what is there now.
            if (!made || made == std::errc::file_exists) continue;
            return std::unexpected(std::string("无法创建归档输出目录。"));
        }
        // symlink_status does not follow links, so a link has its own type here and is refused
        // even when it points to a real folder.
        if (st.type() != fs::file_type::directory) {
            return std::unexpected(std::string("归档输出目录不能是符号链接或普通文件，未写入。"));
        }
        return {};
    }
    // Reached when both rounds found nothing and yet could not create the folder because something
    // was there, as when an entry appears and vanishes between the calls.
    return std::unexpected(std::string("无法核验归档输出目录。"));
}

// Works in two phases: the whole of `rel` is checked before the disk is touched, then the levels
// are made one by one from the root down. That way "a/../../x" is refused without leaving a folder
// `a` behind. The returned path is built on the canonical root, so it can differ in spelling from
// root / rel.
std::expected<fs::path, std::string> ensure_managed_output_dir(const fs::path& root, const fs::path& rel) {
    std::vector<fs::path> parts;
    // Appending an absolute path with /= would replace the root instead of extending it.
    if (rel.has_root_path()) return std::unexpected(std::string("归档输出目录必须在受管输出范围内。"));
    for (const fs::path& part : rel) {
        const std::string name = part.string();
        // A trailing slash is refused as well: iterating "a/" yields "a" and then an empty
        // element.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return std::unexpected(std::string("归档输出目录必须在受管输出范围内。"));
        parts.push_back(part);
    }
    if (auto ok = ensure_real_directory(root); !ok) return std::unexpected(ok.error());
    std::error_code ec;
    // canonical needs an existing path, so the root is ensured first. Starting from the resolved
    // form matters below, where each level is compared with its own canonical path: a link among
    // the root's parents would otherwise make the two differ.
    const fs::path canonical_root = fs::canonical(root, ec);
    if (ec) return std::unexpected(archive_output_unverifiable_error());
    fs::path built = canonical_root;
    for (const fs::path& part : parts) {
        built /= part;
        // Each level is ensured before the next is appended, so a link at one level stops the walk
        // before a folder is created beyond it.
        if (auto ok = ensure_real_directory(built); !ok) return std::unexpected(ok.error());
        const fs::path canonical = fs::canonical(built, ec);
        if (ec) return std::unexpected(archive_output_unverifiable_error());
        // Walks both paths element by element. For root /m and level /m/a the root runs out and
        // `rest` stands at "a", which is the good case. If `a` resolved to /x, the walk would stop
        // at "m" with the root not used up.
        const auto [root_end, rest] = std::mismatch(canonical_root.begin(), canonical_root.end(), canonical.begin(),
                                                    canonical.end());
        // The last comparison adds what the prefix test lets through: /m/a resolving to /m/b is
        // still under the root but is not the folder that was just ensured.
        if (root_end != canonical_root.end() || rest == canonical.end() || canonical != built) {
            return std::unexpected(std::string("归档输出目录不能跳出受管输出范围。"));
        }
    }
    return built;
}

// Resolving the material root first has two effects: a root reached through a link is accepted in
// its real form, and a missing root is an error, where ensure_managed_output_dir alone would try
// to create it.
std::expected<fs::path, std::string> resolve_archive_output_root(const fs::path& material_root) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(material_root, ec);
    if (ec) return std::unexpected(std::string("案件材料根目录不可用"));
    return ensure_managed_output_dir(canonical, fs::path(std::string(kArchiveOutputDirName)));
}

// The digests are joined as hex text and hashed again, so even a single file yields the digest of
// its digest, not the file's own. The order of `paths` is part of the result, and the first file
// that cannot be hashed ends the call.
std::expected<std::string, std::string> sha256_of_file_digests(const std::vector<fs::path>& paths) {
    std::string joined;
    for (const fs::path& p : paths) {
        auto digest = core::sha256_file_hex(p);
        if (!digest) return std::unexpected("读取材料用于校验失败：" + digest.error().text());
        joined += *digest;
    }
    return core::sha256_hex(joined);
}

// The two failures mean different things to the user: a malformed expected digest says the source
// was not verified, while a well-formed one that differs says the content changed. `actual` needs
// no hex test of its own, since it must equal a value that passed one.
std::expected<void, std::string> check_expected_digest(std::string_view expected, std::string_view actual) {
    if (!is_hex_digest(expected, false)) return std::unexpected(std::string("来源尚未核验，不能生成归档。请回到第一步确认。"));
    if (actual.size() != 64 || !equal_ignoring_ascii_case(expected, actual))
        return std::unexpected(std::string("材料内容已变化，请重新打开归档后再生成。"));
    return {};
}

// An error means the request could not be read; an empty list means the plan is ready. All parts
// are decoded before the first finding is computed, so a malformed request does not yield a
// partial list.
std::expected<std::vector<std::string>, std::string> archive_readiness_findings(const Json& request) {
    if (!request.is_object()) return std::unexpected(std::string("invalid type: expected struct ReadinessRequest"));
    // Presence is checked for all five keys before a type is looked at, so a missing closedOn is
    // reported ahead of an unreadable kind. The lookups through `member` rely on this loop,
    // because `at` throws on an absent key.
    for (const char* key : {"kind", "assignments", "summary", "closedOn", "excludeReasons"})
        if (!request.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
    auto member = [&](const char* key) { return &request.at(key); };
    const Json* kind_value = member("kind");
    if (!kind_value->is_string()) return std::unexpected(std::string("invalid type: expected enum ArchiveKind"));
    const std::string kind_text = kind_value->get<std::string>();
    const std::optional<ArchiveKind> read_kind = archive_kind_from_json(kind_text);
    if (!read_kind)
        return std::unexpected("unknown variant `" + kind_text +
                               "`, expected one of `litigation`, `criminal`, `non_litigation`");
    const ArchiveKind kind = *read_kind;

    const Json* raw_assignments = member("assignments");
    if (!raw_assignments->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    std::vector<std::string> assignment_codes;
    for (const Json& a : *raw_assignments) {
        auto decoded = decode_sort_assignment(a);
        if (!decoded) return std::unexpected(decoded.error());
        assignment_codes.push_back((*decoded)["code"].get<std::string>());
    }
    const Json* raw_summary = member("summary");
    auto summary = decode_summary_draft(*raw_summary);
    if (!summary) return std::unexpected(summary.error());
    const Json* closed_on = member("closedOn");
    if (!closed_on->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
    // Here the reasons are an object from code to text, while pack_exclude_reasons reads the same
    // key as a list of entries.
    const Json* raw_reasons = member("excludeReasons");
    if (!raw_reasons->is_object()) return std::unexpected(std::string("invalid type: expected a map"));
    std::map<std::string, std::string> reasons;
    for (auto it = raw_reasons->begin(); it != raw_reasons->end(); ++it) {
        if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
        reasons[it.key()] = it->get<std::string>();
    }
    std::vector<std::string> unit_codes;
    // Units may be left out, but a present value must be a list, so null is refused.
    if (auto it = request.find("units"); it != request.end()) {
        if (!it->is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
        for (const Json& value : *it) {
            auto unit = decode_archive_unit(value);
            if (!unit) return std::unexpected(unit.error());
            unit_codes.push_back((*unit)["code"].get<std::string>());
        }
    }

    std::vector<std::string> out = archive_summary_findings(closed_on->get<std::string>(),
                                                            (*summary)["issues"].get<std::string>(),
                                                            (*summary)["lessons"].get<std::string>());
    // Units replace the assignments, they are not merged with them: with an assignment for lt_17
    // and one unit for lt_7, lt_17 counts as uncovered. An empty list of units falls back to the
    // assignments, as a missing one does.
    for (std::string& finding : archive_missing_material_findings(
             archive_volume_catalog(kind), unit_codes.empty() ? assignment_codes : unit_codes, reasons))
        out.push_back(std::move(finding));
    return out;
}

std::expected<std::map<std::string, std::string>, std::string> pack_exclude_reasons(const Json& request) {
    std::map<std::string, std::string> reasons;
    auto it = request.find("excludeReasons");
    if (it == request.end()) return reasons;
    if (!it->is_array()) return std::unexpected(std::string("缺失原因无法读取。"));
    // Stays empty when the kind is missing or unknown. An empty list of reasons then still passes,
    // while the first readable entry is refused as outside the catalog.
    std::set<std::string> catalog_codes;
    auto kind = request.find("kind");
    if (kind != request.end() && kind->is_string()) {
        if (auto read = archive_kind_from_json(kind->get<std::string>()))
            for (const CatalogItem& item : archive_volume_catalog(*read)) catalog_codes.insert(item.code);
    }
    std::size_t n = 0;
    for (const Json& entry : *it) {
        ++n;
        // For an entry that is no object both iterators are set to its end, and the condition
        // below tests is_object first, so they are not dereferenced.
        auto code = entry.is_object() ? entry.find("code") : entry.end();
        auto reason = entry.is_object() ? entry.find("reason") : entry.end();
        if (!entry.is_object() || code == entry.end() || !code->is_string() || reason == entry.end() ||
            !reason->is_string())
            return std::unexpected("缺失原因第 " + std::to_string(n) + " 条无法读取。");
        if (!catalog_codes.contains(code->get<std::string>()))
            return std::unexpected("缺失原因第 " + std::to_string(n) + " 条的类别不在本案的卷宗目录中：" +
                                   code->get<std::string>());
        // emplace leaves an existing entry untouched and reports false, so a repeated category is
        // refused instead of one reason silently replacing the other.
        if (!reasons.emplace(code->get<std::string>(), reason->get<std::string>()).second)
            return std::unexpected("缺失原因中同一类别出现了重复条目：" + code->get<std::string>());
    }
    return reasons;
}

// Categories and exclusions are collected apart so that the position of an excluding unit does not
// matter. If a.pdf is in an excluding unit, then in lt_3, then in lt_9, the assignments overwrite
// each other and lt_9 stays.
std::map<std::string, std::string> derive_assignment_codes(const Json& units) {
    std::map<std::string, std::string> codes;
    std::set<std::string> excluded;
    for (const Json& unit : units) {
        const std::string code = core::json_text_member_or(unit, "code");
        auto sources = unit.find("sources");
        if (sources == unit.end() || !sources->is_array()) continue;
        for (const Json& source : *sources) {
            const std::string rel = core::json_text_member_or(source, "relPath");
            if (code == "exclude") excluded.insert(rel);
            else if (is_real_category(code)) codes[rel] = code;
        }
    }
    // try_emplace adds "exclude" just where no category was stored, so an exclusion cannot
    // displace one.
    for (const std::string& rel : excluded) codes.try_emplace(rel, "exclude");
    return codes;
}

std::expected<void, std::string> check_sources_reviewed(const std::vector<std::string>& review_rel_paths,
                                                        const Json& units) {
    if (!review_rel_paths.empty() || units_wait_for_review(units)) return std::unexpected(std::string(kPendingReview));
    return {};
}

// Decodes the shape and not the meaning: an unknown `choice` passes here and is refused later by
// check_duplicate_keep_choices. The 4 lets the array form end before keptRelPath, the last of the
// five names.
std::expected<DuplicateDecision, std::string> decode_duplicate_decision(const Json& given) {
    auto as_object =
        record_as_object(given, {"groupId", "contentSha256", "members", "choice", "keptRelPath"}, 4, "DuplicateDecision");
    if (!as_object) return std::unexpected(as_object.error());
    const Json& value = *as_object;
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct DuplicateDecision"));
    DuplicateDecision d;
    for (auto [key, field] : {std::pair{"groupId", &d.group_id},
                              {"contentSha256", &d.content_sha256},
                              {"choice", &d.choice},
                              {"keptRelPath", &d.kept_rel_path}}) {
        auto it = value.find(key);
        if (it == value.end()) {
            // An absent keptRelPath leaves the field empty, which suits keep_all; a present one
            // must still be text.
            if (std::string_view(key) == "keptRelPath") continue;
            return std::unexpected("missing field `" + std::string(key) + "`");
        }
        if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
        *field = it->get<std::string>();
    }
    auto members = value.find("members");
    if (members == value.end()) return std::unexpected(std::string("missing field `members`"));
    auto decoded = decode_members(*members);
    if (!decoded) return std::unexpected(decoded.error());
    d.members = std::move(*decoded);
    return d;
}

Json duplicate_decision_json(const DuplicateDecision& decision) {
    Json members = Json::array();
    for (const DuplicateMember& m : decision.members)
        members.push_back(Json{{"relPath", m.rel_path}, {"contentSha256", m.content_sha256}});
    return Json{{"groupId", decision.group_id},
                {"contentSha256", decision.content_sha256},
                {"members", std::move(members)},
                {"choice", decision.choice},
                {"keptRelPath", decision.kept_rel_path}};
}

// substr stops at the end of the text, so a digest shorter than 16 characters gives a shorter id
// and no error.
std::string duplicate_group_id(std::string_view content_sha256) {
    return "dup_" + std::string(content_sha256.substr(0, 16));
}

std::uint32_t count_undecided_duplicate_groups(const std::vector<DuplicateGroup>& groups, const Json& decisions,
                                               const std::map<std::string, std::string>& class_map) {
    std::uint32_t open = 0;
    for (const DuplicateGroup& group : groups) {
        if (group.members.empty()) continue;
        // One member with a category other than "exclude" is enough to make the group count. A
        // member without an entry in the map does not, so a group of unclassified files is passed
        // over.
        const bool in_volume = std::any_of(group.members.begin(), group.members.end(), [&](const DuplicateMember& m) {
            auto it = class_map.find(m.rel_path);
            return it != class_map.end() && it->second != "exclude";
        });
        if (!in_volume) continue;
        const std::string id = duplicate_group_id(group.content_sha256);
        bool decided = false;
        if (decisions.is_array()) {
            for (const Json& d : decisions) {
                if (!d.is_object() || core::json_text_member_or(d, "groupId") != id) continue;
                auto members = d.find("members");
                // The sizes must agree because the test below asks just whether the decision's
                // paths are in the group: a decision for {a, b} would otherwise settle the group
                // {a, b, c}.
                if (members == d.end() || !members->is_array() || members->size() != group.members.size()) continue;
                decided = std::all_of(members->begin(), members->end(), [&](const Json& m) {
                    const std::string rel = m.is_object() ? core::json_text_member_or(m, "relPath") : std::string();
                    return std::any_of(group.members.begin(), group.members.end(),
                                       [&](const DuplicateMember& g) { return g.rel_path == rel; });
                });
                if (decided) break;
            }
        }
        if (!decided) ++open;
    }
    return open;
}

std::expected<void, std::string> check_duplicate_keep_choices(const std::vector<DuplicateGroup>& groups,
                                                              const std::vector<DuplicateDecision>& decisions,
                                                              const std::map<std::string, std::string>& class_map) {
    // Null stands for a file without a category, which callers must tell apart from "exclude". The
    // pointer leads into class_map and is valid as long as that map is unchanged.
    auto class_of = [&](const std::string& rel) -> const std::string* {
        auto it = class_map.find(rel);
        return it == class_map.end() ? nullptr : &it->second;
    };
    for (const DuplicateGroup& group : groups) {
        const std::vector<DuplicateMember> members = sorted(group.members);
        const DuplicateDecision* decision = nullptr;
        for (const DuplicateDecision& d : decisions) {
            // Matches by digest and by the full member list, not by group_id. A decision made
            // before a file joined or left the group no longer matches, and the first match is the
            // one that counts.
            if (d.content_sha256 == group.content_sha256 && sorted(d.members) == members) {
                decision = &d;
                break;
            }
        }
        if (!decision) {
            return std::unexpected("有 " + std::to_string(group.members.size()) +
                                   " 份内容完全相同的材料还没选择保留哪一份，或明确全部保留。");
        }
        if (decision->choice == "keep_all") {
            for (const DuplicateMember& m : group.members) {
                const std::string* cls = class_of(m.rel_path);
                if (!cls) return std::unexpected(std::string(kMissingClass));
                if (*cls == "exclude") return std::unexpected(std::string("全部保留的标记和当前分类冲突，请回到第一步重新确认。"));
            }
        } else if (decision->choice == "keep_one") {
            // Must precede the category lookup: the kept path may still have a category in the
            // plan although its content changed and it left the group.
            const bool kept_in_group = std::any_of(group.members.begin(), group.members.end(),
                                                   [&](const DuplicateMember& m) { return m.rel_path == decision->kept_rel_path; });
            if (!kept_in_group) return std::unexpected(std::string("保留的那一份已经不在这组完全相同的材料里，请重新选择。"));
            const std::string* kept = class_of(decision->kept_rel_path);
            if (!kept) return std::unexpected(std::string(kMissingClass));
            if (*kept == "exclude") return std::unexpected(std::string("准备保留的那一份当前是不入卷，请回到第一步重新确认。"));
            // The other members need an explicit "exclude"; having no category is an error of its
            // own and does not pass as left out.
            for (const DuplicateMember& m : group.members) {
                if (m.rel_path == decision->kept_rel_path) continue;
                const std::string* cls = class_of(m.rel_path);
                if (!cls) return std::unexpected(std::string(kMissingClass));
                if (*cls != "exclude") return std::unexpected(std::string("只保留一份时，其余相同材料要明确不入卷。"));
            }
        } else {
            return std::unexpected(std::string("重复材料的选择无效。请保留指定的一份，或明确全部保留。"));
        }
    }
    return {};
}

std::expected<void, std::string> validate_archive_plan_before_generation(ArchiveKind kind, const Json& unit_values,
                                                                         const std::vector<DuplicateGroup>& groups,
                                                                         const std::vector<DuplicateDecision>& decisions,
                                                                         bool pending_review) {
    // The later steps read the decoded units, not the raw input. The order also picks the message
    // when several things are wrong: a category foreign to the case is reported before a pending
    // review, and that before an open duplicate choice.
    auto units = decode_checked_units(kind, unit_values);
    if (!units) return std::unexpected(units.error());
    if (pending_review || units_wait_for_review(*units)) return std::unexpected(std::string(kPendingReview));
    return check_duplicate_keep_choices(groups, decisions, derive_assignment_codes(*units));
}

}  // namespace qm::archive
