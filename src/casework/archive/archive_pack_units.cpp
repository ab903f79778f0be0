/*
 * Turns the JSON of an archive packing request into checked units, or into a message that says why
 * packing is refused. prepare_pack_units drives the main path: it resolves the units against the
 * recorded digests and the scanned materials, repeats the material checks in strict form, and ends
 * with the duplicate gate. The material checks ask that each scanned file is taken in or left out
 * without overlap, and for a readable PDF they ask this page by page. decode_pack_request stands
 * beside that path and rebuilds a raw request with only the members it knows. Failures travel as
 * text in std::expected, and the first one ends the work. Files are hashed again in several
 * passes, because a digest is remembered only within one DigestCache.
 */
#include "casework/archive/archive_pack_units.h"

#include <algorithm>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>

#include "casework/archive/archive_sort_memory.h"
#include "casework/archive/archive_units.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/core/json_member.h"
#include "case/materials/archive_content_checks.h"
#include "case/materials/file_identity.h"
#include "documents/pdf/pdf.h"

namespace qm::archive {

namespace fs = std::filesystem;
using core::Json;

namespace {

// Either sign is enough: the scanned extension or the end of the path, both compared without
// regard to ASCII case. A path "A.PDF" with an empty extension field therefore still gets the page
// checks.
bool is_pdf_material(const ScannedMaterialFile& m) {
    return core::ascii_lower(m.extension) == "pdf" || core::ascii_lower(m.rel_path).ends_with(".pdf");
}


// One hash per file and verification pass.
class DigestCache {
public:
    // Takes over the root against which the relative paths are resolved. Make a new cache for a
    // new pass; an entry is never refreshed, so a long-lived cache would miss a file that changes
    // on disk.
    explicit DigestCache(fs::path root) : root_(std::move(root)) {}
    // The file's digest; the locating refusal unchanged, a failed hash as `hash_failure`.
    std::expected<std::string, std::string> digest(const std::string& rel, const std::string& hash_failure) {
        if (auto it = cache_.find(rel); it != cache_.end()) return it->second;
        auto path = resolve_archive_source(root_, rel);
        if (!path) return std::unexpected(path.error());
        auto hashed = hash_material(*path);
        if (!hashed) return std::unexpected(hash_failure);
        // Only successes are stored. A path that failed to resolve or hash is tried again at the
        // next call, and that call may supply a different failure text.
        cache_.emplace(rel, *hashed);
        return *hashed;
    }

private:
    fs::path root_;
    std::map<std::string, std::string> cache_;
};

// A run of pages with one owner, 1-based and inclusive at both ends. The label is a unit id for
// pages taken in and a built "exclude:path:start-end" text for exclusion records; reason is filled
// only for the latter.
struct Segment {
    std::string label, reason;
    std::uint32_t start = 0, end = 0;
    bool included = true;
};

// A missing or null member reads as an empty list, while a wrong type is an error. This is
// stricter than member_or_empty, which turns a wrong type into an empty list as well.
std::expected<std::vector<std::string>, std::string> text_list(const Json& request, const char* key) {
    std::vector<std::string> out;
    auto it = request.find(key);
    if (it == request.end() || it->is_null()) return out;
    if (!it->is_array()) return std::unexpected("invalid type: `" + std::string(key) + "` expected a sequence");
    for (const Json& v : *it) {
        if (!v.is_string()) return std::unexpected("invalid type: `" + std::string(key) + "` expected a string");
        out.push_back(v.get<std::string>());
    }
    return out;
}

// Returns a reference into the request itself, or to one shared static array, so nothing is copied
// and the request must outlive the result.
const Json& member_or_empty(const Json& request, const char* key) {
    static const Json kEmpty = Json::array();
    auto it = request.find(key);
    return it != request.end() && it->is_array() ? *it : kEmpty;
}

// The shared refusal for when there are no recorded digests to compare files with. Hashing the
// files now could not replace them, since a fresh digest says nothing about what was checked
// earlier.
constexpr const char* kNoVerifiedDigests = "这次打包没有已核验的材料摘要，不能按旧方式保存或复制。";

}  // namespace

// The detailed cause of a failed hash is dropped here for one fixed text. Callers that want the
// file named in the message supply their own through DigestCache::digest.
std::expected<std::string, std::string> hash_material(const fs::path& path) {
    auto hashed = materials::hash_file_stable(path, 2);
    if (!hashed) return std::unexpected(std::string("无法核对材料内容。"));
    return hashed->source_sha256;
}

// Holds the PDF library lock for the whole call. A failed read and a count below 1 give the same
// error, so a returned count is at least 1, which validate_pdf_segments needs as its n.
std::expected<std::uint32_t, std::string> archive_pdf_page_count(const fs::path& path) {
    std::lock_guard lock(pdf::pdf_library_lock());
    auto count = pdf::pdf_page_count(path);
    if (!count || *count < 1) return std::unexpected(std::string(kUnreadablePdfText));
    return static_cast<std::uint32_t>(*count);
}

// Tells real categories from the two reserved codes and from an empty one. "exclude" counts as
// unconfirmed here, so callers that accept exclusions have to test for it separately, as
// validate_pdf_segments does before it calls this.
bool is_confirmed_category(std::string_view code) {
    return !code.empty() && code != "exclude" && code != "unclassified";
}

// Checks shape and number range only. Whether start comes before end, lies within the file or
// names a known path is decided later, by validate_pdf_segments and check_pack_materials. Null
// gives an empty list.
std::expected<std::vector<ExcludedPageSpan>, std::string> decode_excluded_page_spans(const Json& values) {
    std::vector<ExcludedPageSpan> out;
    if (values.is_null()) return out;
    if (!values.is_array()) return std::unexpected(std::string("invalid type: expected a sequence"));
    for (const Json& v : values) {
        if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct ExcludedPageSpan"));
        ExcludedPageSpan span;
        // Presence is tested before the reads below, because at() throws on an absent key and this
        // function reports errors by value.
        for (const char* key : {"relPath", "start", "end", "reason"})
            if (!v.contains(key)) return std::unexpected("missing field `" + std::string(key) + "`");
        if (!v.at("relPath").is_string() || !v.at("reason").is_string())
            return std::unexpected(std::string("invalid type: expected a string"));
        for (const char* key : {"start", "end"}) {
            const Json& n = v.at(key);
            // The range is tested on 64 bits before the narrowing to 32: 4294967295 passes,
            // 4294967296 is refused. An unsigned value too big for int64 turns negative in the
            // conversion and is caught by the same test.
            if (!n.is_number_integer() || n.get<std::int64_t>() < 0 || n.get<std::int64_t>() > UINT32_MAX)
                return std::unexpected(std::string("invalid type: expected u32"));
        }
        span.rel_path = v.at("relPath").get<std::string>();
        span.start = v.at("start").get<std::uint32_t>();
        span.end = v.at("end").get<std::uint32_t>();
        span.reason = v.at("reason").get<std::string>();
        // The digest is the one optional key. It may be left out, but a null or a number in its
        // place is an error.
        if (auto it = v.find("contentSha256"); it != v.end()) {
            if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
            span.content_sha256 = it->get<std::string>();
        }
        out.push_back(std::move(span));
    }
    return out;
}

// Copies just the two known keys, so extra members of the input do not reach the result. The
// digest text is not checked for form here; it is compared with the file in the verification
// passes.
std::expected<Json, std::string> decode_file_content_identity(const Json& value) {
    if (!value.is_object()) return std::unexpected(std::string("invalid type: expected struct FileContentIdentity"));
    Json out = Json::object();
    for (const char* key : {"relPath", "contentSha256"}) {
        auto it = value.find(key);
        if (it == value.end()) return std::unexpected("missing field `" + std::string(key) + "`");
        if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
        out[key] = *it;
    }
    return out;
}

// Reads the members through a table of readers and builds a new object, so unknown members are
// dropped. The first failing member in table order supplies the error, prefixed with its name.
std::expected<Json, std::string> decode_pack_request(const Json& request) {
    if (!request.is_object()) return std::unexpected(std::string("归档请求不是一个对象。"));
    auto bad = [](std::string_view key, std::string_view why) {
        return std::unexpected("归档请求的 " + std::string(key) + " 无效：" + std::string(why));
    };
    Json out = Json::object();
    // A member in its place, read by `read`; `fallback` when absent (none: required).
    auto member = [&](const char* key, const std::optional<Json>& fallback,
                      const std::function<std::expected<Json, std::string>(const Json&)>& read)
        -> std::expected<void, std::string> {
        auto it = request.find(key);
        // Null counts as absent only for members whose fallback is itself null. For the others it
        // goes to the reader: a null "units" fails as not a list, while a null "excludedPageSpans"
        // becomes an empty list, because its decoder accepts null.
        if (it == request.end() || (it->is_null() && fallback && fallback->is_null())) {
            if (!fallback) return std::unexpected("归档请求缺少 " + std::string(key) + "。");
            // A null fallback leaves the key out altogether, so later code can tell "not given"
            // from "given but empty". resolve_pack_units depends on that difference for
            // orderedUnitIds.
            if (!fallback->is_null()) out[key] = *fallback;
            return {};
        }
        auto value = read(*it);
        if (!value) return bad(key, value.error());
        out[key] = std::move(*value);
        return {};
    };
    auto text = [](const Json& v) -> std::expected<Json, std::string> {
        if (!v.is_string()) return std::unexpected(std::string("应为文本"));
        return v;
    };
    auto one_of = [](std::initializer_list<std::string_view> values) {
        // The captured initializer_list does not own its array. The reader may be used only within
        // the full expression that made it, as in the table below; storing it for later would
        // leave it pointing at a dead array.
        return [values](const Json& v) -> std::expected<Json, std::string> {
            if (!v.is_string()) return std::unexpected(std::string("应为文本"));
            const std::string s = v.get<std::string>();
            if (std::find(values.begin(), values.end(), s) == values.end())
                return std::unexpected("不认识的取值「" + s + "」");
            return v;
        };
    };
    // Takes the item reader by value as std::function, so the returned reader owns its copy. The
    // first bad item fails the whole list, and its error carries no index.
    auto list_of = [](std::function<std::expected<Json, std::string>(const Json&)> read) {
        return [read](const Json& v) -> std::expected<Json, std::string> {
            if (!v.is_array()) return std::unexpected(std::string("应为列表"));
            Json items = Json::array();
            for (const Json& item : v) {
                auto decoded = read(item);
                if (!decoded) return std::unexpected(decoded.error());
                items.push_back(std::move(*decoded));
            }
            return items;
        };
    };
    auto exclude_reason = [](const Json& v) -> std::expected<Json, std::string> {
        if (!v.is_object()) return std::unexpected(std::string("invalid type: expected struct ExcludeReason"));
        Json out = Json::object();
        for (const char* key : {"code", "reason"}) {
            auto it = v.find(key);
            if (it == v.end()) return std::unexpected("missing field `" + std::string(key) + "`");
            if (!it->is_string()) return std::unexpected(std::string("invalid type: expected a string"));
            out[key] = *it;
        }
        return out;
    };
    auto decision = [](const Json& v) -> std::expected<Json, std::string> {
        // Decoded and then written back, so the output has the form that duplicate_decision_json
        // produces and not the caller's own layout.
        auto d = decode_duplicate_decision(v);
        if (!d) return std::unexpected(d.error());
        return duplicate_decision_json(*d);
    };
    auto spans = [](const Json& v) -> std::expected<Json, std::string> {
        auto decoded = decode_excluded_page_spans(v);
        if (!decoded) return std::unexpected(decoded.error());
        Json items = Json::array();
        // Written field by field from the decoded struct, so contentSha256 is present in each
        // output item even where the input left it out.
        for (const ExcludedPageSpan& s : *decoded)
            items.push_back(Json{{"relPath", s.rel_path}, {"start", s.start}, {"end", s.end}, {"reason", s.reason},
                                 {"contentSha256", s.content_sha256}});
        return items;
    };
    // Three kinds of fallback: no value means required, an empty array is filled in when the key
    // is absent, and null means the key is simply omitted.
    const std::optional<Json> required;
    const Json empty = Json::array(), absent = nullptr;
    // The braced list is evaluated in full, from left to right, before the loop body runs. Later
    // members are therefore still read after an earlier one fails, but the loop returns the
    // earliest error.
    for (auto ok : {member("caseId", required, text),
                    member("kind", required, one_of({"litigation", "criminal", "non_litigation"})),
                    member("assignments", required, list_of(decode_sort_assignment)),
                    member("summary", required, decode_summary_draft),
                    member("closedOn", required, text),
                    member("retention", required, one_of({"permanent", "long20", "short10"})),
                    member("excludeReasons", empty, list_of(exclude_reason)),
                    member("orderedRelPaths", absent, list_of(text)),
                    member("units", empty, list_of(decode_archive_unit)),
                    member("contentIdentities", absent, list_of(decode_file_content_identity)),
                    member("duplicateDecisions", empty, list_of(decision)),
                    member("identityReviewRelPaths", empty, list_of(text)),
                    member("excludedPageSpans", empty, spans),
                    member("orderedUnitIds", absent, list_of(text))}) {
        if (!ok) return std::unexpected(ok.error());
    }
    // The reasons' codes belong to the request's catalog, and each comes once.
    if (auto reasons = pack_exclude_reasons(out); !reasons) return std::unexpected(reasons.error());
    return out;
}

// Catches a file that is taken in whole by one unit and by page range in another, across all units
// at once and without opening a file. Works on paths alone, so page numbers play no part here.
std::expected<void, std::string> check_source_shapes(const Json& units) {
    std::set<std::string> whole, spans;
    for (const Json& unit : units) {
        const std::string code = core::json_text_member_or(unit, "code");
        // Units with these codes are left out of the conflict test. An excluded range next to a
        // whole-file unit is handled by validate_pdf_segments, which knows the page count.
        if (code == "exclude" || code == "unclassified") continue;
        for (const Json& s : unit_sources(unit)) {
            const std::string kind = unit_coverage_kind(s);
            if (kind == "file") whole.insert(core::json_text_member_or(s, "relPath"));
            else if (kind == "pdf_pages") spans.insert(core::json_text_member_or(s, "relPath"));
        }
    }
    for (const std::string& rel : whole)
        if (spans.contains(rel)) return std::unexpected("父文件和页段不能同时入卷：" + rel);
    // This second pass covers excluded and unclassified units too. It goes by the path alone, so a
    // page range on "a.docx" is refused whatever the scanned extension says.
    for (const Json& unit : units)
        for (const Json& s : unit_sources(unit))
            if (unit_coverage_kind(s) == "pdf_pages" &&
                !core::ascii_lower(core::json_text_member_or(s, "relPath")).ends_with(".pdf"))
                return std::unexpected(std::string("这一版只在 PDF 页与页之间分段，不为 Word 或 TIFF 编造原页。"));
    return {};
}

// Shows that pages 1 to n of one PDF each have exactly one owner. It gathers the units' claims and
// the exclusion records for this path, pairs excluded units with records, then marks the pages one
// by one. With n = 5, a unit on 1-3 and a record on 4-5 pass; a record on 5-5 leaves page 4
// without an owner, and a record on 3-5 claims page 3 twice.
std::expected<void, std::string> validate_pdf_segments(std::string_view rel_path, std::uint32_t n, const Json& units,
                                                       const std::vector<ExcludedPageSpan>& spans, bool lenient) {
    if (n == 0) return std::unexpected(std::string(kUnreadablePdfText));
    const std::string rel(rel_path);
    std::vector<std::pair<std::uint32_t, std::uint32_t>> excluded_ranges;
    std::optional<Segment> whole;
    std::vector<Segment> included;
    for (const Json& unit : units) {
        const std::string code = core::json_text_member_or(unit, "code");
        for (const Json& s : unit_sources(unit)) {
            if (core::json_text_member_or(s, "relPath") != rel) continue;
            const std::string kind = unit_coverage_kind(s);
            // Image coverage takes no part in the page count. Whatever is neither "image" nor
            // "file" is read as a page range below.
            if (kind == "image") continue;
            const bool file = kind == "file";
            if (code == "exclude") {
                if (file) excluded_ranges.emplace_back(1, n);
                else excluded_ranges.emplace_back(unit_coverage_number(s, "start"), unit_coverage_number(s, "end"));
                continue;
            }
            // Exclusions have already left through the continue above, so this stops only empty
            // and unclassified codes. In lenient mode such units go on and own their pages like
            // confirmed ones.
            if (!lenient && !is_confirmed_category(code))
                return std::unexpected(std::string("这一份还没确认类别，不能当成已排除。"));
            if (file) {
                // Two whole-file units necessarily collide from the first page on, so the message
                // can name page 1 without marking pages.
                if (whole) return std::unexpected(std::string("第 1 页被重复归入。"));
                whole = Segment{core::json_text_member_or(unit, "unitId"), "", 1, n, true};
            } else {
                included.push_back({core::json_text_member_or(unit, "unitId"), "", unit_coverage_number(s, "start"),
                                    unit_coverage_number(s, "end"), true});
            }
        }
    }
    std::vector<Segment> exclusions;
    for (const ExcludedPageSpan& span : spans) {
        if (span.rel_path != rel) continue;
        // Trimmed before the test, so a reason made only of whitespace counts as empty.
        const std::string reason(core::trim_unicode_whitespace(span.reason));
        if (reason.empty() && !lenient) return std::unexpected(std::string("排除的页段要写明原因。"));
        exclusions.push_back({"exclude:" + rel + ":" + std::to_string(span.start) + "-" + std::to_string(span.end),
                              reason, span.start, span.end, false});
    }
    // One flag per exclusion record, so that a record can back only one excluded unit. With two
    // excluded units on 3-5 and a single record for 3-5, the first claims it and the second is
    // refused below.
    std::vector<bool> claimed(exclusions.size(), false);
    std::vector<std::size_t> claim_order;
    for (const auto& [a, b] : excluded_ranges) {
        // Two inclusive ranges overlap when each starts no later than the other ends: 1-3 and 3-5
        // meet on page 3, 1-3 and 4-5 do not.
        const bool overlaps = std::any_of(included.begin(), included.end(), [&](const Segment& s) {
            return s.start <= b && a <= s.end;
        });
        if (overlaps || (whole && a <= n && b >= 1)) return std::unexpected(std::string("排除和入卷不能落在同一页。"));
        bool exists = false, took = false;
        for (std::size_t i = 0; i < exclusions.size(); ++i) {
            // Only an exact match of both ends pairs a record with an excluded unit; a wider
            // record does not cover a narrower unit.
            if (exclusions[i].start != a || exclusions[i].end != b) continue;
            exists = true;
            if (claimed[i]) continue;
            claimed[i] = true;
            claim_order.push_back(i);
            took = true;
            break;
        }
        if (took) continue;
        if (exists) return std::unexpected(std::string("这份排除记录不能被多个排除单元复用。"));
        // Lenient mode passes over an excluded range without a matching record, but adds no owner
        // for it. In a four-page PDF, a unit excluding 1-4 beside records for 1-2 and 3-4 passes
        // leniently, since the records own the pages, and fails in strict mode.
        if (!lenient) return std::unexpected(std::string("分类说明不能代替排除原因。请单独写明不入卷理由。"));
    }
    std::vector<Segment> list;
    if (whole) {
        // A whole-file unit already owns every page, so a segment or an exclusion record beside it
        // would have to overlap.
        if (!included.empty() || !exclusions.empty()) return std::unexpected("父文件和页段不能同时入卷：" + rel);
        list.push_back(*whole);
    } else {
        list = included;
        // Claimed records come first, in the order they were claimed, then the unclaimed ones. The
        // order does not alter whether the pages pass, only which problem is met first. A record
        // needs no excluded unit of its own to own pages.
        for (std::size_t i : claim_order) list.push_back(exclusions[i]);
        for (std::size_t i = 0; i < exclusions.size(); ++i)
            if (!claimed[i]) list.push_back(exclusions[i]);
    }
    if (list.empty()) return std::unexpected(std::string("这份 PDF 还没有入卷页段或明确排除。"));
    // Sized n + 1 so that page numbers index it directly; slot 0 stays unused. The pointers refer
    // to elements of list, which must not grow or be reordered from here on.
    std::vector<const Segment*> owner(static_cast<std::size_t>(n) + 1, nullptr);
    for (const Segment& seg : list) {
        // Must come before the marking loop, which uses these numbers as indexes into owner. It
        // also refuses a reversed range such as 5-3, which would otherwise mark nothing.
        if (seg.start == 0 || seg.end < seg.start || seg.end > n) {
            return std::unexpected("页段超出物理页数：" + std::to_string(seg.start) + "-" + std::to_string(seg.end) +
                                   "（共 " + std::to_string(n) + " 页）。");
        }
        if (!seg.included && seg.reason.empty() && !lenient)
            return std::unexpected(std::string("排除的页段要写明原因。"));
        for (std::uint32_t p = seg.start; p <= seg.end; ++p) {
            if (owner[p]) return std::unexpected("第 " + std::to_string(p) + " 页被重复归入。");
            owner[p] = &seg;
        }
    }
    // Overlaps were refused above, so this only has to look for gaps; it names the lowest page
    // without an owner.
    for (std::uint32_t p = 1; p <= n; ++p)
        if (!owner[p])
            return std::unexpected("第 " + std::to_string(p) + " 页没有归属。每一页都要入卷，或写明排除原因。");
    return {};
}

// Reads the unit's own exclusionReason and leaves the judgement to meaningful_reason. The category
// code is never accepted in its place.
std::expected<std::string, std::string> unit_exclusion_reason(const Json& unit) {
    if (auto reason = meaningful_reason(core::json_text_member_or(unit, "exclusionReason"))) return *reason;
    return std::unexpected(std::string("分类说明不能代替排除原因。请单独写明不入卷理由。"));
}

namespace {

// The counterpart of validate_pdf_segments for files without page checks: the material must be
// held by exactly one unit, either taking it in or excluding it. One unit of each sort is reported
// as a conflict, two of the same sort as a duplicate.
std::expected<void, std::string> check_plain_material(const ScannedMaterialFile& material, const Json& units,
                                                      bool lenient) {
    int in = 0, out = 0;
    bool seen = false;
    for (const Json& unit : units) {
        const Json& sources = unit_sources(unit);
        // Units are counted, not sources, so a unit that lists the same file twice adds one here.
        // For units made up only of images, check_image_groups tests for such a repeat.
        if (!std::any_of(sources.begin(), sources.end(),
                         [&](const Json& s) { return core::json_text_member_or(s, "relPath") == material.rel_path; }))
            continue;
        seen = true;
        const std::string code = core::json_text_member_or(unit, "code");
        // Strict mode stops here. In lenient mode the undecided unit counts as taking the file in,
        // so it still collides with an excluding unit.
        if (code.empty() || code == "unclassified") {
            if (!lenient) return std::unexpected(std::string("这一份还没确认类别，不能当成已排除。"));
            ++in;
        } else if (code == "exclude") {
            if (!lenient)
                if (auto reason = unit_exclusion_reason(unit); !reason) return std::unexpected(reason.error());
            ++out;
        } else {
            ++in;
        }
    }
    if (!seen) return std::unexpected("这份材料还没有入卷或明确排除：" + material.rel_path);
    if (in > 0 && out > 0) return std::unexpected("这份材料不能同时入卷和排除：" + material.rel_path);
    if (in >= 2 || out >= 2) return std::unexpected("这份材料被重复归入：" + material.rel_path);
    return {};
}

// An unreadable PDF passes only when one excluding unit takes it whole, with
// its own reason and a verified digest that still is the file's.
std::expected<void, std::string> check_unreadable_pdf(const fs::path& path, const std::string& rel, const Json& units,
                                                      const std::vector<ExcludedPageSpan>& spans,
                                                      const std::string& error) {
    std::vector<const Json*> holders;
    for (const Json& unit : units) {
        const Json& sources = unit_sources(unit);
        if (std::any_of(sources.begin(), sources.end(),
                        [&](const Json& s) { return core::json_text_member_or(s, "relPath") == rel; }))
            holders.push_back(&unit);
    }
    // Tested first, so that taking in a PDF without a page count gets its own message instead of
    // the general read error. The later refusals about its holders and digest return the page
    // count's error.
    for (const Json* unit : holders)
        if (is_confirmed_category(core::json_text_member_or(*unit, "code")))
            return std::unexpected("这份 PDF 读不到页数，不能与入卷内容同时存在：" + rel);
    if (std::any_of(spans.begin(), spans.end(), [&](const ExcludedPageSpan& s) { return s.rel_path == rel; }))
        return std::unexpected(error);
    // The size test has to stay in front, since the following tests index the first holder and its
    // first source.
    if (holders.size() != 1 || core::json_text_member_or(*holders[0], "code") != "exclude" ||
        unit_sources(*holders[0]).size() != 1 || unit_coverage_kind(unit_sources(*holders[0])[0]) != "file")
        return std::unexpected(error);
    // There is no lenient variant of this rule: an unreadable PDF needs its written reason in both
    // passes.
    if (auto reason = unit_exclusion_reason(*holders[0]); !reason) return std::unexpected(reason.error());
    const Json& source = unit_sources(*holders[0])[0];
    const std::string recorded = core::json_text_member_or(source, "contentSha256");
    if (!source.value("sourceVerified", false) || !core::is_sha256_hex(recorded)) return std::unexpected(error);
    auto digest = hash_material(path);
    // Hashes the file now, outside any cache. Only the computed digest is put in lower case, so a
    // recorded one with capital letters does not match.
    if (!digest || core::ascii_lower(*digest) != recorded) return std::unexpected(error);
    return {};
}

}  // namespace

// Checks in three steps: the exclusion records, then that the unit sources are known paths, then
// each scanned file by its type. Lenient relaxes the demands for a confirmed category and a
// reason; digests, overlaps and gaps are treated the same in both modes.
std::expected<void, std::string> check_pack_materials(const fs::path& root, const std::vector<ScannedMaterialFile>& materials,
                                                      const Json& units, const std::vector<ExcludedPageSpan>& spans,
                                                      bool lenient) {
    std::set<std::string> known;
    for (const ScannedMaterialFile& m : materials) known.insert(m.rel_path);
    DigestCache digests(root);
    // Records are checked before the page work, so validate_pdf_segments does not count pages as
    // excluded on the strength of a record made for other content.
    for (const ExcludedPageSpan& span : spans) {
        if (!known.contains(span.rel_path)) return std::unexpected(std::string("排除记录的来源不在当前材料清单中。"));
        auto digest = digests.digest(span.rel_path, "无法核对材料内容。");
        if (!digest) return std::unexpected(digest.error());
        if (auto ok = check_expected_digest(span.content_sha256, *digest); !ok) return std::unexpected(ok.error());
    }
    for (const Json& unit : units)
        for (const Json& s : unit_sources(unit))
            if (!known.contains(core::json_text_member_or(s, "relPath")))
                return std::unexpected("找不到材料：" + core::json_text_member_or(s, "relPath"));
    for (const ScannedMaterialFile& m : materials) {
        if (!is_pdf_material(m)) {
            if (auto ok = check_plain_material(m, units, lenient); !ok) return ok;
            continue;
        }
        auto path = resolve_archive_source(root, m.rel_path);
        if (!path) return std::unexpected(path.error());
        auto pages = archive_pdf_page_count(*path);
        if (pages) {
            if (auto ok = validate_pdf_segments(m.rel_path, *pages, units, spans, lenient); !ok) return ok;
        } else if (auto ok = check_unreadable_pdf(*path, m.rel_path, units, spans, pages.error()); !ok) {
            return ok;
        }
    }
    return {};
}

// Looks for a repeated file inside one unit only; the same image in two units is not its concern.
// Units that mix images with other coverage are skipped, and a unit without sources passes.
std::expected<void, std::string> check_image_groups(const Json& units) {
    for (const Json& unit : units) {
        const Json& sources = unit_sources(unit);
        if (!std::all_of(sources.begin(), sources.end(), [](const Json& s) { return unit_coverage_kind(s) == "image"; }))
            continue;
        std::set<std::string> seen;
        for (const Json& s : sources)
            if (!seen.insert(core::json_text_member_or(s, "relPath")).second)
                return std::unexpected(std::string("图片组里同一张图出现了两次，不能重复装订。"));
    }
    return {};
}

// Starts from the units' sources, not from the scanned list. A file shared by several sources is
// hashed once, but its digest is compared with each source's own recorded text.
std::expected<void, std::string> verify_unit_source_digests(const fs::path& root, const Json& units) {
    DigestCache digests(root);
    for (const Json& unit : units) {
        for (const Json& s : unit_sources(unit)) {
            const std::string rel = core::json_text_member_or(s, "relPath");
            auto digest = digests.digest(rel, "无法核对材料内容：" + rel);
            if (!digest) return std::unexpected(digest.error());
            if (auto ok = check_expected_digest(core::json_text_member_or(s, "contentSha256"), *digest); !ok) return ok;
        }
    }
    return {};
}

// An empty or non-array list is a failure, not a trivial pass: with nothing to compare, nothing
// has been verified.
std::expected<void, std::string> verify_identity_digests(const fs::path& root, const Json& identities) {
    if (!identities.is_array() || identities.empty()) return std::unexpected(std::string(kNoVerifiedDigests));
    DigestCache digests(root);
    for (const Json& identity : identities) {
        const std::string rel = core::json_text_member_or(identity, "relPath");
        auto digest = digests.digest(rel, "无法核对材料内容：" + rel);
        if (!digest) return std::unexpected(digest.error());
        if (auto ok = check_expected_digest(core::json_text_member_or(identity, "contentSha256"), *digest); !ok)
            return ok;
    }
    return {};
}

// Returns the decoded units once their order, digests and lenient coverage hold. The cheap
// structural checks run before files are hashed, and the page checks come last. Categories and
// reasons may still be open in the result; prepare_pack_units settles those in its strict pass.
std::expected<Json, std::string> resolve_pack_units(const fs::path& root, const Json& request,
                                                    const std::vector<ScannedMaterialFile>& materials,
                                                    const std::vector<std::string>& stored_ids) {
    const Json& raw_units = member_or_empty(request, "units");
    const Json identities = request.contains("contentIdentities") ? request.at("contentIdentities") : Json();
    // No path through this branch succeeds. The digests are checked first only so that a missing
    // or changed file is reported ahead of the missing units.
    if (raw_units.empty()) {
        if (auto ok = verify_identity_digests(root, identities); !ok) return std::unexpected(ok.error());
        return std::unexpected(std::string("这次打包没有归档单元。不能跳过单元核验，按整份复制生成卷宗。"));
    }
    Json units = Json::array();
    for (const Json& value : raw_units) {
        auto unit = decode_archive_unit(value);
        if (!unit) return std::unexpected(std::string("归档单元无法读取。"));
        units.push_back(std::move(*unit));
    }
    Json order = Json::array();
    // Without an explicit order the units' own sequence is used. An empty array counts as an
    // explicit order and is passed on to validate_archive_units as it is.
    if (auto it = request.find("orderedUnitIds"); it != request.end() && it->is_array()) {
        order = *it;
    } else {
        for (const Json& unit : units) order.push_back(unit.at("unitId"));
    }
    if (auto ok = validate_archive_units(units, order, std::set<std::string>(stored_ids.begin(), stored_ids.end())); !ok)
        return std::unexpected(ok.error());
    if (auto ok = check_source_shapes(units); !ok) return std::unexpected(ok.error());

    if (materials.empty() || !identities.is_array() || identities.empty())
        return std::unexpected(std::string(kNoVerifiedDigests));
    std::map<std::string, std::string> expected;
    for (const Json& identity : identities) {
        const std::string rel = core::json_text_member_or(identity, "relPath");
        const std::string digest = core::json_text_member_or(identity, "contentSha256");
        if (rel.empty() || digest.empty()) return std::unexpected(std::string(kNoVerifiedDigests));
        auto [it, added] = expected.emplace(rel, digest);
        // emplace keeps the first entry, so a repeated path is harmless while the digest text is
        // identical. The comparison is exact: the same digest in different letter case counts as a
        // contradiction.
        if (!added && it->second != digest) return std::unexpected("同一材料有两份不一致的预期摘要：" + rel);
    }
    DigestCache digests(root);
    // Covers every scanned file, including those that no unit mentions, so a file without a
    // recorded digest stops the work even if nothing refers to it.
    for (const ScannedMaterialFile& m : materials) {
        auto it = expected.find(m.rel_path);
        if (it == expected.end()) return std::unexpected("这份材料没有预期摘要，不能用打包时的新摘要代替：" + m.rel_path);
        auto digest = digests.digest(m.rel_path, "无法核对材料内容：" + m.rel_path);
        if (!digest) return std::unexpected(digest.error());
        if (auto ok = check_expected_digest(it->second, *digest); !ok) return std::unexpected(ok.error());
    }
    for (const Json& unit : units) {
        for (const Json& s : unit_sources(unit)) {
            const std::string rel = core::json_text_member_or(s, "relPath");
            auto it = expected.find(rel);
            if (it == expected.end()) return std::unexpected("这份材料没有预期摘要，不能用打包时的新摘要代替：" + rel);
            // Exact: the plan and the unit must carry the same verified text.
            if (it->second != core::json_text_member_or(s, "contentSha256"))
                return std::unexpected("单元预期摘要和计划摘要不一致：" + rel);
        }
    }
    // A fresh cache reads the files again, this time from the units' side. A source outside the
    // scanned list is thus hashed too, before check_pack_materials refuses it as unknown.
    if (auto ok = verify_unit_source_digests(root, units); !ok) return std::unexpected(ok.error());
    auto spans = decode_excluded_page_spans(request.contains("excludedPageSpans") ? request.at("excludedPageSpans") : Json());
    if (!spans) return std::unexpected(spans.error());
    if (auto ok = check_pack_materials(root, materials, units, *spans, true); !ok) return std::unexpected(ok.error());
    return units;
}

// Groups files by the digests found on disk now, not by those recorded in the request, and copies
// them into this module's own types.
std::vector<DuplicateGroup> current_duplicate_groups(const fs::path& root,
                                                     const std::vector<ScannedMaterialFile>& materials) {
    std::vector<std::string> rels;
    for (const ScannedMaterialFile& m : materials) rels.push_back(m.rel_path);
    std::vector<DuplicateGroup> groups;
    for (const materials::DuplicateArchiveGroup& g : materials::find_duplicate_archive_materials(root, rels).groups) {
        DuplicateGroup group{g.digest, {}};
        for (const materials::HashedArchiveMaterial& m : g.members) group.members.push_back({m.relative_path, m.digest});
        groups.push_back(std::move(group));
    }
    // Sorting by the first member's path makes the order independent of how the groups were found.
    // front() requires each group to have at least one member.
    std::sort(groups.begin(), groups.end(), [](const DuplicateGroup& a, const DuplicateGroup& b) {
        return a.members.front().rel_path < b.members.front().rel_path;
    });
    return groups;
}

// Decodes what the final plan check needs and leaves the verdict to
// validate_archive_plan_before_generation. Of the review list only its being non-empty is passed
// on, not the paths.
std::expected<void, std::string> check_pack_gate(ArchiveKind kind, const Json& units, const Json& request,
                                                 const std::vector<DuplicateGroup>& groups) {
    auto review = text_list(request, "identityReviewRelPaths");
    if (!review) return std::unexpected(review.error());
    std::vector<DuplicateDecision> decisions;
    for (const Json& value : member_or_empty(request, "duplicateDecisions")) {
        auto d = decode_duplicate_decision(value);
        if (!d) return std::unexpected(d.error());
        decisions.push_back(std::move(*d));
    }
    return validate_archive_plan_before_generation(kind, units, groups, decisions, !review->empty());
}

// Runs the steps in a fixed order: resolve, then strict coverage, then the gate. The gate works on
// units whose sources have already been matched with the files, so moving it forward would let it
// judge unverified content.
std::expected<Json, std::string> prepare_pack_units(const fs::path& root, const Json& request,
                                                    const std::vector<DuplicateGroup>& groups,
                                                    const std::vector<ScannedMaterialFile>& materials, ArchiveKind kind,
                                                    const std::vector<std::string>& stored_ids) {
    // Held across the whole preparation, while archive_pdf_page_count takes the same lock again on
    // this thread. The lock therefore has to be recursive; with a plain mutex this call would
    // block itself.
    std::lock_guard lock(pdf::pdf_library_lock());
    auto units = resolve_pack_units(root, request, materials, stored_ids);
    if (!units) return units;
    auto spans = decode_excluded_page_spans(request.contains("excludedPageSpans") ? request.at("excludedPageSpans") : Json());
    if (!spans) return std::unexpected(spans.error());
    // Second run of the same checks, now without leniency: undecided categories and blank
    // exclusion reasons, let through during resolving, stop the work here.
    if (auto ok = check_pack_materials(root, materials, *units, *spans, false); !ok) return std::unexpected(ok.error());
    if (auto ok = check_pack_gate(kind, *units, request, groups); !ok) return std::unexpected(ok.error());
    return units;
}

}  // namespace qm::archive
