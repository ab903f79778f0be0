/*
 * Keeps a case's category and stage choices in a JSON memory and applies them again when the same
 * content returns. Saving a sort checks the rows and digests, then stores choices by path and file
 * stem; learning from a pack also stores them by unit, tied to source fingerprints. Binding a plan
 * hashes the sources, marks changed ones for review and then lets unit memory fill in what is not
 * pinned. Writers load, change and save under one lock per root, and that lock is not recursive,
 * so code holding it must not call another writer.
 */
#include "casework/archive/archive_sort_memory.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <set>

#include "casework/archive/archive_drafts.h"
#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_scan.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "case/materials/archive_content_checks.h"
#include "case/materials/file_identity.h"

namespace qm::archive {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Hex digests may differ in letter case and still mean the same content.
bool same_digest(std::string_view a, std::string_view b) {
    return a.size() == b.size() && core::ascii_lower(a) == core::ascii_lower(b);
}


bool read_whole(const fs::path& path, std::string& out) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return false;
    out.assign(std::istreambuf_iterator<char>(in), {});
    return !in.bad();
}

// Strict on known keys: one wrong type refuses the whole memory, so no half-read state reaches the
// callers. Unknown keys are kept for the next save.
std::optional<SortMemory> parse_sort_memory(std::string_view bytes) {
    auto parsed = core::parse_json(bytes);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    SortMemory m;
    m.version = 1;
    auto small_int = [](const Json& v) -> std::optional<int> {
        if (!v.is_number_unsigned() && !v.is_number_integer()) return std::nullopt;
        const auto n = v.get<std::int64_t>();
        // Fractions, negatives and numbers above 255 refuse the memory: 255 is read, 256 is not.
        if (n < 0 || n > 255) return std::nullopt;
        return int(n);
    };
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const std::string& key = it.key();
        const Json& v = it.value();
        // The five plain text maps share one reading path; a null pointer means the key is not one
        // of them.
        std::map<std::string, std::string>* map = key == "by_rel_path"      ? &m.by_rel_path
                                                  : key == "by_stem"        ? &m.by_stem
                                                  : key == "stages"         ? &m.stages
                                                  : key == "content_sha256" ? &m.content_sha256
                                                  : key == "stage_sha256"   ? &m.stage_sha256
                                                                            : nullptr;
        if (map) {
            if (!v.is_object()) return std::nullopt;
            for (auto e = v.begin(); e != v.end(); ++e) {
                if (!e.value().is_string()) return std::nullopt;
                (*map)[e.key()] = e.value().get<std::string>();
            }
        } else if (key == "version" || key == "unit_memory_version") {
            auto n = small_int(v);
            if (!n) return std::nullopt;
            (key == "version" ? m.version : m.unit_memory_version) = *n;
        } else if (key == "by_unit") {
            if (!v.is_object()) return std::nullopt;
            for (auto e = v.begin(); e != v.end(); ++e) {
                const Json& r = e.value();
                // Serialising reads unitId without a check, so a record lacking it must not get
                // past this point. The other members are optional, but must have the right type
                // when present.
                if (!r.is_object() || !r.contains("unitId") || !r["unitId"].is_string()) return std::nullopt;
                for (const char* k : {"code", "procedureStage"}) {
                    if (r.contains(k) && !r[k].is_string()) return std::nullopt;
                }
                if (r.contains("sources") && !r["sources"].is_array()) return std::nullopt;
                m.by_unit[e.key()] = r;
            }
        } else {
            // Carried along untouched, so saving does not drop members this code has no field for.
            m.other[key] = v;
        }
    }
    return m;
}

// The unit's placement seen as a sort assignment row: the first source's path.
Json sort_assignment_from_unit(const Json& unit) {
    Json row = Json::object();
    const Json& sources = unit.at("sources");
    // A row has room for one path, so a unit with several sources is represented by its first.
    // Without sources the path is empty.
    row["relPath"] = sources.empty() ? "" : core::json_text_member_or(sources.front(), "relPath");
    for (const char* k : {"code", "confidence", "reason", "normalizedName", "procedureStage", "categorySource",
                          "stageSource", "suggestedStage"}) {
        // Missing members become empty text, which the pin checks read as not pinned.
        row[k] = unit.contains(k) ? unit[k] : Json("");
    }
    return row;
}

// Compares position by position, so both sides must be in the order unit_source_fingerprints
// produces. A moved file, new content or another page range each break the match.
bool unit_memory_matches(const Json& record, const Json& fingerprints) {
    const Json sources = record.value("sources", Json::array());
    // The size check comes first, as the loop indexes fingerprints by the record's positions.
    if (!sources.is_array() || sources.size() != fingerprints.size()) return false;
    for (std::size_t i = 0; i < sources.size(); ++i) {
        for (const char* k : {"relPath", "contentSha256", "coverage"}) {
            if (!sources[i].is_object() ||
                core::json_text_member_or(sources[i], k) != fingerprints[i][k].get<std::string>())
                return false;
        }
    }
    return true;
}

}  // namespace

// Accepts the rows just when they cover the scanned files exactly once, with usable codes and
// known stages. The first problem met is the one returned.
std::expected<void, std::string> validate_sort_assignments(ArchiveKind kind, const MaterialRootScan& scan,
                                                           const Json& assignments) {
    std::set<std::string> scanned;
    for (const ScannedMaterialFile& f : scan.files) scanned.insert(f.rel_path);
    // The kind's own catalog: a form code of another catalog is simply not a
    // code of this one.
    std::set<std::string> codes, generated;
    for (const CatalogItem& item : archive_volume_catalog(kind)) {
        codes.insert(item.code);
        if (item.need == CatalogNeed::generated) generated.insert(item.code);
    }
    std::set<std::string> seen;
    bool repeated = false;
    for (const Json& a : assignments) {
        const std::string rel = core::json_text_member_or(a, "relPath"), code = core::json_text_member_or(a, "code"),
                          stage = core::json_text_member_or(a, "procedureStage");
        if (!scanned.count(rel)) return std::unexpected(std::string("归档分类中含有不属于当前案件根目录的文件"));
        // Generated codes are in the catalog too, so without this earlier test they would pass the
        // code check below.
        if (generated.count(code)) return std::unexpected("归档分类不能使用打包时生成的编码：" + code);
        // These two words are valid choices without being catalog codes.
        if (code != "exclude" && code != "unclassified" && !codes.count(code)) {
            return std::unexpected("归档分类编码无效：" + code);
        }
        if (!is_procedure_stage_value(stage)) return std::unexpected("材料阶段取值无效：" + stage);
        // Remembered and reported after the loop, so an invalid row further down is named before
        // the duplicate.
        if (!seen.insert(rel).second) repeated = true;
    }
    if (repeated) return std::unexpected(std::string("归档分类中同一材料出现了重复条目"));
    // The loop above proved that rows name scanned files; this one proves that no scanned file was
    // left out.
    for (const ScannedMaterialFile& f : scan.files) {
        if (!seen.count(f.rel_path)) return std::unexpected("归档分类缺少材料：" + f.rel_path);
    }
    return {};
}

bool is_pinned_archive_assignment(const Json& a) {
    const std::string source = core::json_text_member_or(a, "categorySource"),
                      reason = core::json_text_member_or(a, "reason");
    // A category is pinned by hand or by path or unit memory. The reason manual:stage is absent
    // because it fixes the stage alone, while manual:both appears here and in the stage check.
    return source == "memory:path" || source == "memory:unit" || source == "manual" || reason == "manual" ||
           reason == "manual:both" || reason.starts_with("manual:category");
}

bool is_stage_pinned_archive_assignment(const Json& a) {
    const std::string source = core::json_text_member_or(a, "stageSource"),
                      reason = core::json_text_member_or(a, "reason");
    // A bare reason of manual does not pin the stage, although it pins the category; the stage
    // needs its own source or a reason that names it.
    return source == "memory:stage" || source == "memory:unit" || source == "manual" || reason == "manual:stage" ||
           reason == "manual:both";
}

std::optional<std::string> meaningful_reason(std::string_view reason) {
    const std::string_view t = core::trim_unicode_whitespace(reason);
    // Markers such as filename: or memory: say where a choice came from and do not explain it.
    // Blank text counts as no reason either.
    if (t.empty() || t == "manual" || t.starts_with("manual:") || t.starts_with("filename:") || t.starts_with("memory:")) {
        return std::nullopt;
    }
    return std::string(t);
}

bool is_procedure_stage_value(std::string_view stage) {
    // Empty text is not in the list, so an assignment without a stage fails validation and an
    // empty remembered stage is not applied.
    for (std::string_view s : {"common", "retrial", "closing", "unknown", "first_instance", "second_instance"}) {
        if (stage == s) return true;
    }
    return false;
}

// Turns a coverage object into comparable text: kind pdf_pages with start 2 and end 5 gives
// "pdf_pages:2-5". A missing or other kind counts as the whole file.
std::string coverage_text(const Json& coverage) {
    const std::string kind = core::json_text_member_or(coverage, "kind");
    if (kind == "pdf_pages") {
        return "pdf_pages:" + std::to_string(coverage.value("start", 0u)) + "-" + std::to_string(coverage.value("end", 0u));
    }
    if (kind == "image") return "image:" + std::to_string(coverage.value("index", 0u));
    return "file";
}

// Builds the identity of a unit's content from path, digest and coverage. One invalid source fails
// the whole call, so a partial list is not mistaken for the unit.
std::expected<Json, std::string> unit_source_fingerprints(const Json& sources) {
    std::vector<std::tuple<std::string, std::string, std::string>> rows;
    for (const Json& s : sources) {
        const std::string digest = core::json_text_member_or(s, "contentSha256"),
                          rel = core::json_text_member_or(s, "relPath");
        if (!core::is_sha256_hex(digest)) return std::unexpected(std::string("来源摘要无效。"));
        if (!is_case_relative_path(rel)) return std::unexpected(std::string("归档来源必须是本案相对路径。"));
        rows.emplace_back(rel, digest, coverage_text(s.value("coverage", Json::object())));
    }
    // Sorting makes the result independent of the order of the sources, which unit_memory_matches
    // relies on.
    std::sort(rows.begin(), rows.end());
    Json out = Json::array();
    for (const auto& [rel, digest, coverage] : rows) {
        out.push_back(Json{{"relPath", rel}, {"contentSha256", digest}, {"coverage", coverage}});
    }
    return out;
}

std::vector<std::string> review_required_rel_paths(const Json& units) {
    std::vector<std::string> out;
    for (const Json& u : units) {
        if (!u.value("sourceReviewRequired", false)) continue;
        for (const Json& s : u.at("sources")) {
            const std::string rel = core::json_text_member_or(s, "relPath");
            // A file shared by several units under review is listed once, where it was first seen.
            if (std::find(out.begin(), out.end(), rel) == out.end()) out.push_back(rel);
        }
    }
    return out;
}

// Resolves a relative path to a regular file inside the root, refusing symbolic links on the way.
// The root itself may be reached through a link, since it is made canonical first.
std::expected<fs::path, std::string> resolve_archive_source(const fs::path& root, std::string_view rel_path) {
    const std::string rel(rel_path);
    if (!is_case_relative_path(rel)) return std::unexpected(std::string("归档来源必须是本案相对路径。"));
    std::error_code ec;
    const fs::path base = fs::canonical(root, ec);
    if (ec) return std::unexpected(std::string("案件材料根目录不可用"));
    fs::path at = base;
    struct stat st {};
    for (const auto& part : fs::path(rel)) {
        at /= part;
        // Uses lstat because stat would follow a link and hide it. Checking after each part
        // catches a linked directory as well as a linked file.
        if (::lstat(at.c_str(), &st) != 0) return std::unexpected("找不到材料：" + rel);
        if (S_ISLNK(st.st_mode)) return std::unexpected(std::string("不打开符号链接"));
    }
    // After the loop st describes the last part, so this one test settles that the path ends in a
    // regular file and not a directory.
    if (!S_ISREG(st.st_mode)) return std::unexpected("找不到材料：" + rel);
    const fs::path file = fs::canonical(at, ec);
    if (ec) return std::unexpected(std::string("材料路径不可用"));
    auto b = base.begin();
    auto f = file.begin();
    for (; b != base.end(); ++b, ++f) {
        // Compares whole path parts. A text prefix test would take /data/case10 as lying inside
        // /data/case1.
        if (f == file.end() || *f != *b) return std::unexpected(std::string("归档来源必须是本案相对路径。"));
    }
    return file;
}

std::optional<std::string> archive_file_stem(std::string_view path) {
    const std::size_t slash = path.rfind('/');
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const std::size_t dot = name.rfind('.');
    // A dot at position 0 belongs to the name: ".env" stays whole, and "a.b.pdf" becomes "a.b".
    if (dot != std::string_view::npos && dot > 0) name = name.substr(0, dot);
    // A path ending in a slash has no name and therefore no stem.
    if (name.empty() || !core::is_valid_utf8(name)) return std::nullopt;
    return std::string(name);
}

fs::path sort_memory_path(const fs::path& root) { return root / "卷宗装订" / "分类记忆.json"; }

SortMemory load_sort_memory(const fs::path& root) {
    std::string bytes;
    // The second place is tried just when the first cannot be read. A file that reads but does not
    // parse gives an empty memory and no second try.
    if (!read_whole(sort_memory_path(root), bytes) && !read_whole(root / "_archive" / "sort_memory.json", bytes)) {
        return {};
    }
    return parse_sort_memory(bytes).value_or(SortMemory{});
}

std::string sort_memory_json(const SortMemory& m) {
    Json out = Json::object();
    out["version"] = m.version;
    auto map_json = [](const std::map<std::string, std::string>& map) {
        Json o = Json::object();
        for (const auto& [k, v] : map) o[k] = v;
        return o;
    };
    out["by_rel_path"] = map_json(m.by_rel_path);
    out["by_stem"] = map_json(m.by_stem);
    out["stages"] = map_json(m.stages);
    out["content_sha256"] = map_json(m.content_sha256);
    out["stage_sha256"] = map_json(m.stage_sha256);
    Json units = Json::object();
    for (const auto& [k, r] : m.by_unit) {
        // Rebuilt from four known members, so extra members of a loaded record do not return to
        // disk.
        Json record = Json::object();
        record["unitId"] = r.at("unitId");
        if (r.contains("code")) record["code"] = r["code"];
        if (r.contains("procedureStage")) record["procedureStage"] = r["procedureStage"];
        record["sources"] = r.value("sources", Json::array());
        units[k] = std::move(record);
    }
    out["by_unit"] = std::move(units);
    out["unit_memory_version"] = m.unit_memory_version;
    // Written last, so a key here would replace one set above. Parsing puts unknown keys alone
    // into other, which keeps the two sets apart for a loaded memory.
    for (const auto& [k, v] : m.other) out[k] = v;
    return out.dump(2);
}

// Writes a temporary file beside the target and renames it, so a failed write leaves the previous
// memory in place.
std::expected<void, std::string> save_sort_memory(const fs::path& root, const SortMemory& memory) {
    const fs::path dir = root / "卷宗装订";
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec || !fs::is_directory(dir)) return std::unexpected(std::string("无法创建归档目录"));
    // In the target's own directory, because rename cannot move a file across file systems.
    // mkstemp replaces the X characters in this buffer, and later steps use the resulting name.
    std::string name = (dir / ".tmpXXXXXX").string();
    const int fd = ::mkstemp(name.data());
    if (fd < 0) return std::unexpected("创建分类记忆临时文件失败：" + std::string(std::strerror(errno)));
    // For failures while the descriptor is still open: closes it and removes the temporary file.
    auto fail = [&](const std::string& text) {
        ::close(fd);
        ::unlink(name.c_str());
        return std::unexpected(text + std::string(std::strerror(errno)));
    };
    const std::string bytes = sort_memory_json(memory);
    for (std::size_t done = 0; done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            // Interrupted before anything was written, so the same bytes are tried again.
            if (errno == EINTR) continue;
            return fail("保存分类记忆失败：");
        }
        // write may take fewer bytes than offered; the next turn continues from there.
        done += std::size_t(n);
    }
    // The content is flushed before the rename, so that the final name does not come to stand for
    // data not yet on disk.
    if (::fsync(fd) != 0) return fail("保存分类记忆失败：");
    // Not sent through fail, which would close the descriptor a second time.
    if (::close(fd) != 0) {
        ::unlink(name.c_str());
        return std::unexpected("保存分类记忆失败：" + std::string(std::strerror(errno)));
    }
    if (::rename(name.c_str(), sort_memory_path(root).c_str()) != 0) {
        // Copied before unlink, which may change errno.
        const std::string error = std::strerror(errno);
        ::unlink(name.c_str());
        return std::unexpected("提交分类记忆失败：" + error);
    }
    return {};
}

// Hands the caller a held lock for the root's memory; it is released when the returned object is
// destroyed. It works within this process and does not hold back other processes.
std::unique_lock<std::mutex> lock_sort_memory(const fs::path& root) {
    static std::mutex registry_lock;
    static std::map<std::string, std::unique_ptr<std::mutex>> locks;
    std::error_code ec;
    // Makes different spellings of one directory share a mutex. If that fails, the key is the path
    // cleaned up as text.
    fs::path key = fs::weakly_canonical(root, ec);
    if (ec) key = root.lexically_normal();
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(registry_lock);
        // The map owns the mutexes through pointers and drops none, so the address taken here
        // stays good after the registry is unlocked.
        auto& slot = locks[key.string()];
        if (!slot) slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    // Taken outside the registry lock, so waiting for one root does not block callers working on
    // another.
    return std::unique_lock(*lock);
}

// Merges pinned rows into the memory. Rows that are not pinned add nothing, though they may clear
// a remembered stage.
std::expected<void, std::string> remember_sort_assignments(const fs::path& root, const Json& assignments,
                                                           const Json& identities) {
    std::map<std::string, std::string> digests;
    for (const Json& id : identities) {
        const std::string digest = core::json_text_member_or(id, "contentSha256");
        // Empty digests are left out, so they count as missing in the check below.
        if (!digest.empty()) digests[core::json_text_member_or(id, "relPath")] = digest;
    }
    for (const Json& a : assignments) {
        // Runs through all rows before anything is created or written, so a missing digest leaves
        // the memory as it was. It also guarantees that the digest lookups further down find an
        // entry.
        if ((is_pinned_archive_assignment(a) || is_stage_pinned_archive_assignment(a)) &&
            !digests.count(core::json_text_member_or(a, "relPath"))) {
            return std::unexpected("材料尚未完成内容校验，请重新打开归档后再保存：" +
                                   core::json_text_member_or(a, "relPath"));
        }
    }
    std::error_code ec;
    fs::create_directories(root / "卷宗装订", ec);
    if (ec) return std::unexpected(std::string("无法创建归档目录"));
    // Held from load to save; otherwise two savers could start from the same old memory and one
    // would lose its changes.
    const auto held = lock_sort_memory(root);
    const SortMemory old = load_sort_memory(root);
    SortMemory next = old;
    next.version = 1;
    // Paths and stems are rebuilt, new pins first and old entries after them. Stems that no
    // remembered path supports disappear this way.
    next.by_rel_path.clear();
    next.by_stem.clear();
    for (const Json& a : assignments) {
        const std::string rel = core::json_text_member_or(a, "relPath"), code = core::json_text_member_or(a, "code");
        if (is_stage_pinned_archive_assignment(a)) {
            next.stages[rel] = core::json_text_member_or(a, "procedureStage");
            next.stage_sha256[rel] = digests[rel];
        } else if (old.stage_sha256.count(rel) || (old.stages.count(rel) && old.content_sha256.count(rel))) {
            next.stages.erase(rel);
            next.stage_sha256.erase(rel);
        }
        if (is_pinned_archive_assignment(a)) {
            next.by_rel_path[rel] = code;
            next.content_sha256[rel] = digests[rel];
            // A stem speaks for files of the same name elsewhere, so just codes accepted as
            // memorable are stored under it. Among several pins with one stem the last row wins.
            if (auto stem = archive_file_stem(rel); stem && is_memorable_category_code(code)) next.by_stem[*stem] = code;
        }
    }
    // Brings back old paths that got no new pin, including those whose row is present but not
    // pinned.
    for (const auto& [rel, code] : old.by_rel_path) {
        if (next.by_rel_path.count(rel)) continue;
        next.by_rel_path[rel] = code;
        // emplace does not overwrite, so an old path cannot displace the code a new pin gave to
        // the same stem.
        if (auto stem = archive_file_stem(rel); stem && is_memorable_category_code(code)) next.by_stem.emplace(*stem, code);
    }
    return save_sort_memory(root, next);
}

namespace {

// One source covering its whole file.
bool single_whole_file_source(const Json& unit) {
    const Json& sources = unit.at("sources");
    return sources.size() == 1 && coverage_text(sources.front().value("coverage", Json())) == "file";
}

std::map<std::string, int> source_path_counts(const Json& units) {
    std::map<std::string, int> counts;
    // Counts uses across the whole plan. A file used twice within one unit counts 2, just like one
    // split between two units.
    for (const Json& unit : units)
        for (const Json& source : unit.at("sources")) ++counts[core::json_text_member_or(source, "relPath")];
    return counts;
}

}  // namespace

// Records the pinned choices of verified units by content, and by path where one unit equals one
// whole file.
std::expected<void, std::string> learn_from_packed_units(const fs::path& root, const Json& units) {
    const auto held = lock_sort_memory(root);
    const SortMemory old = load_sort_memory(root);
    const std::map<std::string, int> counts = source_path_counts(units);
    std::set<std::string> shared;
    for (const Json& unit : units) {
        for (const Json& source : unit.at("sources")) {
            const std::string rel = core::json_text_member_or(source, "relPath");
            // One path entry cannot describe a file that is split or used by several units. With
            // pages 1-3 in one unit and 4-9 in another, a single code for the path would be wrong
            // for one of them.
            if (counts.at(rel) > 1 || coverage_text(source.value("coverage", Json())) != "file") shared.insert(rel);
        }
    }
    SortMemory next = old;
    next.unit_memory_version = 1;
    // Clears path memory for shared files before the units are learned. Their stems stay, since
    // those may come from other files.
    for (const std::string& rel : shared) {
        next.by_rel_path.erase(rel);
        next.content_sha256.erase(rel);
        next.stages.erase(rel);
        next.stage_sha256.erase(rel);
    }
    for (const Json& unit : units) {
        const Json& sources = unit.at("sources");
        // A unit under review or without sources leaves its old record untouched.
        if (unit.value("sourceReviewRequired", false) || sources.empty()) continue;
        bool verified = true;
        // One unverified source is enough to skip the unit, because the record would tie a choice
        // to content nobody confirmed.
        for (const Json& source : sources) {
            if (!source.value("sourceVerified", false) || core::json_text_member_or(source, "contentSha256").empty())
                verified = false;
        }
        if (!verified) continue;
        const Json row = sort_assignment_from_unit(unit);
        // A generated code is made at packing, so it is not learned even from a pinned unit.
        const bool category_pinned =
            is_pinned_archive_assignment(row) && !is_generated_category_code(core::json_text_member_or(unit, "code"));
        const bool stage_pinned = is_stage_pinned_archive_assignment(row);
        auto fingerprints = unit_source_fingerprints(sources);
        // Leaves before the save, so an error in one unit discards the changes prepared for all
        // units.
        if (!fingerprints) return std::unexpected(fingerprints.error());
        const std::string unit_id = core::json_text_member_or(unit, "unitId");
        Json record = Json::object();
        record["unitId"] = unit_id;
        std::optional<std::string> code, stage;
        if (category_pinned) code = core::json_text_member_or(unit, "code");
        if (stage_pinned) stage = core::json_text_member_or(unit, "procedureStage");
        // Without a new category pin, the remembered code survives if unit id and content are both
        // unchanged. The stage has no such fallback: once it is not pinned, the new record goes
        // without it.
        if (!code) {
            if (auto it = old.by_unit.find(unit_id); it != old.by_unit.end() && unit_memory_matches(it->second, *fingerprints)) {
                if (auto c = it->second.find("code"); c != it->second.end() && c->is_string()) code = c->get<std::string>();
            }
        }
        if (code) record["code"] = *code;
        if (stage) record["procedureStage"] = *stage;
        record["sources"] = *fingerprints;
        const std::string rel = core::json_text_member_or(sources.front(), "relPath");
        // Path memory is filled under the same condition that kept the file out of shared: one
        // use, whole file.
        if (single_whole_file_source(unit) && counts.at(rel) == 1) {
            const std::string digest = (*fingerprints)[0]["contentSha256"].get<std::string>();
            if (code) {
                next.by_rel_path[rel] = *code;
                next.content_sha256[rel] = digest;
                if (auto stem = archive_file_stem(rel); stem && is_memorable_category_code(*code)) next.by_stem[*stem] = *code;
            }
            if (stage) {
                next.stages[rel] = *stage;
                next.stage_sha256[rel] = digest;
            } else if (old.stage_sha256.count(rel) || (old.stages.count(rel) && old.content_sha256.count(rel))) {
                next.stages.erase(rel);
                next.stage_sha256.erase(rel);
            }
        }
        for (auto it = next.by_unit.begin(); it != next.by_unit.end();) {
            const bool same_sources = unit_memory_matches(it->second, *fingerprints);
            // Applying memory needs exactly one record per content, so records with the same
            // sources under other ids are removed. If the unit has neither code nor stage, its own
            // matching record goes too.
            const bool drop = (!code && !stage) ? same_sources : (same_sources && it->first != unit_id);
            // erase returns the next iterator; advancing an erased one would be invalid.
            it = drop ? next.by_unit.erase(it) : std::next(it);
        }
        if (code || stage) next.by_unit[unit_id] = record;
    }
    return save_sort_memory(root, next);
}

// Learns in two passes: manual or remembered categories of whole files go through the path memory
// first, then the units are learned.
std::expected<void, std::string> learn_from_pack(const fs::path& root, const Json& units) {
    const std::map<std::string, int> counts = source_path_counts(units);
    Json assignments = Json::array();
    Json identities = Json::array();
    for (const Json& unit : units) {
        if (!single_whole_file_source(unit)) continue;
        const Json& source = unit.at("sources").front();
        const std::string rel = core::json_text_member_or(source, "relPath");
        const std::string reason = core::json_text_member_or(unit, "reason"),
                          category_source = core::json_text_member_or(unit, "categorySource");
        const bool manual = reason == "manual" || reason == "manual:both" || category_source == "manual" ||
                            category_source == "memory:path" || category_source == "memory:unit";
        // A file used more than once is left to the unit pass, which removes its path entries
        // anyway.
        if (!manual || counts.at(rel) != 1) continue;
        assignments.push_back(sort_assignment_from_unit(unit));
        identities.push_back(
            Json{{"relPath", rel}, {"contentSha256", core::json_text_member_or(source, "contentSha256")}});
    }
    if (!assignments.empty()) {
        // A failure here ends the call before unit memory is touched. On success the lock has been
        // released by the time the next call takes it, and that call reloads what was just saved.
        if (auto learned = remember_sort_assignments(root, assignments, identities); !learned) return learned;
    }
    return learn_from_packed_units(root, units);
}

// Fills category and stage of the given units in place, each on its own terms. Units already
// pinned keep their values.
void apply_unit_memory(ArchiveKind kind, const SortMemory& memory, Json& units) {
    std::map<std::string, CatalogNeed> catalog;
    for (const CatalogItem& item : archive_volume_catalog(kind)) catalog[item.code] = item.need;
    for (Json& unit : units) {
        const Json& sources = unit.at("sources");
        if (unit.value("sourceReviewRequired", false) || sources.empty()) continue;
        const bool verified = std::all_of(sources.begin(), sources.end(), [](const Json& s) {
            return s.value("sourceVerified", false) && !core::json_text_member_or(s, "contentSha256").empty();
        });
        if (!verified) continue;
        auto fingerprints = unit_source_fingerprints(sources);
        // An unusable digest or path just leaves the unit without memory; it does not fail the
        // plan, unlike during learning.
        if (!fingerprints) continue;
        const Json* match = nullptr;
        int matches = 0;
        for (const auto& [key, record] : memory.by_unit) {
            if (unit_memory_matches(record, *fingerprints)) {
                match = &record;
                ++matches;
            }
        }
        // Two records for the same content could disagree, and nothing here can choose between
        // them, so neither is applied.
        if (matches != 1) continue;
        const std::string code = core::json_text_member_or(*match, "code");
        if (!is_pinned_archive_assignment(sort_assignment_from_unit(unit)) && !code.empty() && code != "unclassified") {
            bool apply = false;
            if (code == "exclude") {
                // Exclusion is repeated just for a unit with a real exclusion reason of its own. A
                // marker such as "filename:draft" is not enough.
                apply = meaningful_reason(core::json_text_member_or(unit, "exclusionReason")).has_value();
            } else if (auto it = catalog.find(code); it != catalog.end()) {
                apply = it->second != CatalogNeed::generated;
            }
            if (apply) {
                unit["code"] = code;
                unit["categorySource"] = "memory:unit";
            }
        }
        const std::string stage = core::json_text_member_or(*match, "procedureStage");
        if (!is_stage_pinned_archive_assignment(sort_assignment_from_unit(unit)) && is_procedure_stage_value(stage)) {
            unit["procedureStage"] = stage;
            unit["stageSource"] = "memory:unit";
            // The stage is settled now, so an open suggestion would contradict it.
            unit["suggestedStage"] = "";
        }
    }
}

// Ties a plan to the files as they are now: sources are hashed, unit ids checked and changed units
// marked for review. An unreadable source or a foreign id fails the whole plan.
std::expected<Json, std::string> bind_unit_plan(const fs::path& root, const fs::path& v5_dir, std::string_view case_id,
                                                ArchiveKind kind, Json units) {
    auto known_list = stored_unit_ids(v5_dir, case_id);
    if (!known_list) return std::unexpected(known_list.error());
    const std::set<std::string> known(known_list->begin(), known_list->end());
    // Being stored is not enough; the id must also have a valid form.
    auto known_id = [&](const std::string& id) { return known.count(id) && is_valid_unit_id(id); };
    for (Json& unit : units) {
        const bool entered_under_review = unit.value("sourceReviewRequired", false);
        // A unit already under review counts as pinned, so a missing digest is not quietly filled
        // in for it.
        const bool pinned = entered_under_review || is_pinned_archive_assignment(sort_assignment_from_unit(unit)) ||
                            is_stage_pinned_archive_assignment(sort_assignment_from_unit(unit));
        bool changed = false, adopted = false;
        for (Json& source : unit["sources"]) {
            // The incoming flag is not believed; it is set again below after the file has been
            // hashed.
            source["sourceVerified"] = false;
            const std::string rel = core::json_text_member_or(source, "relPath");
            auto path = resolve_archive_source(root, rel);
            if (!path) return std::unexpected(path.error());
            auto hashed = materials::hash_file_stable(*path, 2);
            if (!hashed) return std::unexpected("无法核对材料内容：" + rel);
            const std::string recorded = core::json_text_member_or(source, "contentSha256");
            if (!recorded.empty()) {
                if (!core::is_sha256_hex(recorded)) return std::unexpected(std::string("来源摘要无效。"));
                if (same_digest(recorded, hashed->source_sha256)) {
                    // Takes over the computed spelling, so digests compared later as plain text
                    // agree in letter case.
                    source["contentSha256"] = hashed->source_sha256;
                    source["sourceVerified"] = true;
                } else {
                    // The recorded digest stays in place, so the plan still shows which content
                    // the choice was made for.
                    changed = true;
                }
            } else if (pinned) {
                // A choice was made but no digest says for which content, so it cannot be
                // confirmed by hashing today's file.
                changed = true;
            } else {
                // Nobody has fixed anything for this unit yet, so the current content becomes its
                // reference.
                source["contentSha256"] = hashed->source_sha256;
                source["sourceVerified"] = true;
                adopted = true;
            }
        }
        const std::string id = core::json_text_member_or(unit, "unitId");
        // Review is sticky: a unit that came in under review stays there even when its digests
        // match.
        if (!changed && !entered_under_review) {
            unit["sourceReviewRequired"] = false;
            // Computed after the digests are filled in. A given id must equal this result or
            // belong to the stored ids.
            auto computed = compute_unit_id(unit["sources"]);
            if (!computed) return std::unexpected(computed.error());
            if (id.empty()) {
                unit["unitId"] = *computed;
            } else if (id != *computed && !known_id(id)) {
                return std::unexpected(std::string("归档单元身份不在本案计划内。"));
            }
        } else {
            unit["sourceReviewRequired"] = true;
            if (!id.empty() && !known_id(id)) {
                // Reached when one source changed while another had no digest and took the current
                // one. The id can then no longer be checked against the sources as they came in,
                // so an unknown id is refused.
                if (adopted) return std::unexpected(std::string("归档单元身份不在本案计划内。"));
                auto computed = compute_unit_id(unit["sources"]);
                if (!computed || *computed != id) return std::unexpected(std::string("归档单元身份不在本案计划内。"));
            }
        }
    }
    // Must follow the loop, because memory is applied just to units whose sources were verified
    // and that need no review.
    apply_unit_memory(kind, load_sort_memory(root), units);
    // Collected before the units are moved into the answer.
    const std::vector<std::string> review = review_required_rel_paths(units);
    Json answer = Json::object();
    answer["units"] = std::move(units);
    answer["reviewRelPaths"] = review;
    return answer;
}

// Entry point for saving a sort. The checks run before remember_sort_assignments, so rejected rows
// do not alter the memory.
std::expected<void, std::string> save_archive_sort(std::string_view classification, const fs::path& root,
                                                   const Json& assignments, const std::optional<Json>& identities) {
    const ArchiveKind kind = archive_kind_of_case_type(classification);
    auto scan = scan_archive_material_root(root);
    if (!scan) return std::unexpected(scan.error());
    if (auto valid = validate_sort_assignments(kind, *scan, assignments); !valid) return valid;
    if (!identities) return std::unexpected(std::string("这次保存没有已核验的材料摘要，不能按旧方式重算后写入。"));
    std::vector<std::string> pinned;
    // The paths handed over for checking are those of pinned rows, the same rows whose digests may
    // be stored.
    for (const Json& a : assignments) {
        if (is_pinned_archive_assignment(a) || is_stage_pinned_archive_assignment(a))
            pinned.push_back(core::json_text_member_or(a, "relPath"));
    }
    std::vector<std::pair<std::string, std::string>> digests;
    for (const Json& id : *identities)
        digests.emplace_back(core::json_text_member_or(id, "relPath"), core::json_text_member_or(id, "contentSha256"));
    if (auto fresh = materials::verify_archive_material_hashes(root, pinned, digests); !fresh) return fresh;
    // The resolved path itself is not needed; a root without a usable output place fails here,
    // before the memory is written.
    if (auto out = resolve_archive_output_root(root); !out) return std::unexpected(out.error());
    return remember_sort_assignments(root, assignments, *identities);
}

}  // namespace qm::archive
