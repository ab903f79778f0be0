/*
 * Turns untrusted-shape JSON into records with a fixed member set, derives a unit's id from what
 * its sources cover, and checks a whole plan of units against those ids and their order. A unit
 * passes through decode_archive_unit, which decodes its sources and their coverage;
 * compute_unit_id then classifies the sources, builds a text from them and hashes it.
 * validate_archive_units repeats that computation to compare ids. Decoding has to come first,
 * because the later steps read members with at() and get(), which throw on a missing or mistyped
 * member. Refusals travel back as text in std::expected, and the first one found ends the work.
 */
#include "casework/archive/archive_units.h"

#include <algorithm>
#include <map>
#include <vector>

#include "casework/archive/archive_drafts.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"

namespace qm::archive {

using core::Json;

namespace {

// Shared by two refusals: a source marked verified without a usable digest, and a unit that holds
// an unverified source while its sourceReviewRequired is false.
constexpr const char* kNotVerified = "来源尚未核验，不能标成已确认来源。";
// One text for three cases in validate_archive_units: a malformed id, an id used twice, and an id
// that neither matches the sources nor is among the known ones.
constexpr const char* kBadUnitId = "归档单元身份不在本案计划内。";
constexpr const char* kSpanCoverage = "页段覆盖无效。";
constexpr const char* kImageCoverage = "图片组覆盖无效。";

// The shared wording for a value of the wrong JSON type; the text "1" given as a confidence
// yields: invalid type: string "1", expected f32.
std::string type_error(const Json& v, const char* expected) {
    return "invalid type: " + core::describe_json_value(v) + ", expected " + expected;
}

std::string allowed_list(const std::vector<const char*>& keys) {
    std::string s;
    for (const char* k : keys) s += (s.empty() ? "`" : ", `") + std::string(k) + "`";
    return s;
}

// Refuses an object at its first member outside `keys`, so a misspelled optional member is
// reported instead of silently falling back to its default. It does not notice missing members;
// the callers check those themselves.
std::expected<void, std::string> only_keys(const Json& obj, const std::vector<const char*>& keys) {
    for (const auto& [key, v] : obj.items()) {
        if (std::none_of(keys.begin(), keys.end(), [&](const char* k) { return key == k; })) {
            return std::unexpected("unknown field `" + key + "`, expected one of " + allowed_list(keys));
        }
    }
    return {};
}

// Accepts both the signed and the unsigned integer form of a JSON number, from 0 to 4294967295.
// The sign is tested before the unsigned read, so a negative value is never converted. A float
// such as 3.0 is refused even though it is whole.
bool u32(const Json& v) {
    const bool unsigned_integer = v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
    return unsigned_integer && v.get<std::uint64_t>() <= 0xffffffffu;
}

// The kind decides which other members may appear: `start` on a "file" is an unknown field, not an
// ignored one. Only types and the u32 range are checked here, so pages 3 to 2 decode without error
// and are refused later by validate_archive_units. The result is built afresh, which fixes the
// member order whatever the input had.
std::expected<Json, std::string> decode_coverage(const Json& v) {
    if (!v.is_object()) return std::unexpected(type_error(v, "internally tagged enum UnitSourceKind"));
    auto kind = v.find("kind");
    if (kind == v.end()) return std::unexpected(std::string("missing field `kind`"));
    if (*kind == "file") {
        if (auto ok = only_keys(v, {"kind"}); !ok) return std::unexpected(ok.error());
        return Json{{"kind", "file"}};
    }
    if (*kind == "pdf_pages") {
        if (auto ok = only_keys(v, {"kind", "start", "end"}); !ok) return std::unexpected(ok.error());
        for (const char* k : {"start", "end"}) {
            if (!v.contains(k)) return std::unexpected("missing field `" + std::string(k) + "`");
            if (!u32(v.at(k))) return std::unexpected(type_error(v.at(k), "u32"));
        }
        return Json{{"kind", "pdf_pages"}, {"start", v.at("start")}, {"end", v.at("end")}};
    }
    if (*kind == "image") {
        if (auto ok = only_keys(v, {"kind", "index"}); !ok) return std::unexpected(ok.error());
        if (!v.contains("index")) return std::unexpected(std::string("missing field `index`"));
        if (!u32(v.at("index"))) return std::unexpected(type_error(v.at("index"), "u32"));
        return Json{{"kind", "image"}, {"index", v.at("index")}};
    }
    // A kind that is not a string fails the three comparisons above and ends here too, so it is
    // described as JSON rather than read as text.
    const std::string shown = kind->is_string() ? kind->get<std::string>() : core::describe_json_value(*kind);
    return std::unexpected("unknown variant `" + shown + "`, expected one of `file`, `pdf_pages`, `image`");
}

// The order is part of the format: decode_archive_unit matches position i of the array form to
// entry i, and writes its result in this order. Moving an entry changes the meaning of array
// input, and adding or removing one also calls for a change to the count spelled out in that
// function's length message.
const std::vector<const char*> kUnitKeys = {
    "unitId",      "sources",          "code",         "confidence",       "reason",
    "normalizedName", "procedureStage", "categorySource", "stageSource",   "suggestedStage",
    "sourceRole",  "sourceRoleSource", "reviewState",  "duplicateGroupId", "sourceReviewRequired",
    "suggestionStale", "exclusionReason"};


// Like rel_of, this throws when a member is absent, so it is meant for sources that came out of
// decode_unit_source. unit_coverage_kind is the lenient reader.
std::string kind_of(const Json& source) { return source.at("coverage").at("kind").get<std::string>(); }
std::string rel_of(const Json& source) { return source.at("relPath").get<std::string>(); }

// WholeFile and PageSpan stand for exactly one source, which is why later code reads sources[0]
// for them; ImageGroup holds 1 to 500.
enum class Shape { WholeFile, PageSpan, ImageGroup };

// Decides the shape from the number of sources and their kinds alone; paths, page ranges and
// indexes are not looked at. A single image is a group of one, while two files, two page spans or
// a file beside an image fit no shape and are refused.
std::expected<Shape, std::string> classify_unit_shape(const Json& sources) {
    // Must come before the all_of below, which is true for an empty range and would make a unit
    // without sources an image group.
    if (sources.empty()) return std::unexpected(std::string("归档单元缺少来源。"));
    if (sources.size() > 500) {
        return std::unexpected(std::string("单个归档单元来源超过500个，未保存。请拆开后重试，原草稿未覆盖。"));
    }
    if (sources.size() == 1 && kind_of(sources[0]) == "file") return Shape::WholeFile;
    if (sources.size() == 1 && kind_of(sources[0]) == "pdf_pages") return Shape::PageSpan;
    if (std::all_of(sources.begin(), sources.end(), [](const Json& s) { return kind_of(s) == "image"; })) {
        return Shape::ImageGroup;
    }
    return std::unexpected(std::string("一个归档单元只能是整文件、单个连续页段或有序图片组。"));
}

}  // namespace

// Returns a reference, either into `unit` or to a shared empty array, so the caller must keep
// `unit` alive while using the result.
const core::Json& unit_sources(const core::Json& unit) {
    static const core::Json kNone = core::Json::array();
    auto it = unit.find("sources");
    return it != unit.end() && it->is_array() ? *it : kNone;
}

std::string unit_coverage_kind(const core::Json& source) {
    auto it = source.find("coverage");
    return it != source.end() && it->is_object() ? core::json_text_member_or(*it, "kind") : std::string();
}

// Only the member named by `key` may be absent or odd; `coverage` itself is read with at() and has
// to exist. Values outside 0 to UINT32_MAX read as 0 instead of being cut to 32 bits: 4294967296
// gives 0 here by the range test, not by wrapping. Since 0 is also a decodable number, the result
// alone does not tell an absent member from a stored 0.
std::uint32_t unit_coverage_number(const core::Json& source, const char* key) {
    const core::Json& c = source.at("coverage");
    auto it = c.find(key);
    if (it == c.end() || !it->is_number_integer() || it->get<std::int64_t>() < 0 || it->get<std::int64_t>() > UINT32_MAX)
        return 0;
    return it->get<std::uint32_t>();
}

// Checks member names and types and fills in defaults; whether the path and digest are acceptable
// is left to validate_unit_source. Only `relPath` and `coverage` must be given. Decoding an
// already decoded source gives the same source again, because its five members are the ones
// accepted here.
std::expected<Json, std::string> decode_unit_source(const Json& value) {
    if (!value.is_object()) return std::unexpected(type_error(value, "struct UnitSource"));
    if (auto ok = only_keys(value, {"relPath", "contentSha256", "sourceVerified", "contentKey", "coverage"}); !ok) {
        return std::unexpected(ok.error());
    }
    Json out = Json::object();
    for (const char* k : {"relPath", "coverage"}) {
        if (!value.contains(k)) return std::unexpected("missing field `" + std::string(k) + "`");
    }
    if (!value.at("relPath").is_string()) return std::unexpected(type_error(value.at("relPath"), "a string"));
    out["relPath"] = value.at("relPath");
    for (const char* k : {"contentSha256"}) {
        // The default stands in for an absent member only. An explicit null is returned as null
        // and then refused as not being a string.
        const Json v = value.value(k, Json(""));
        if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
        out[k] = v;
    }
    // A source that says nothing counts as unverified, which later obliges its unit to set
    // sourceReviewRequired.
    const Json verified = value.value("sourceVerified", Json(false));
    if (!verified.is_boolean()) return std::unexpected(type_error(verified, "a boolean"));
    out["sourceVerified"] = verified;
    const Json key = value.value("contentKey", Json(""));
    if (!key.is_string()) return std::unexpected(type_error(key, "a string"));
    out["contentKey"] = key;
    auto coverage = decode_coverage(value.at("coverage"));
    if (!coverage) return std::unexpected(coverage.error());
    out["coverage"] = std::move(*coverage);
    return out;
}

// Brings the array and object forms to one object, then runs a single loop over kUnitKeys, so both
// forms get the same type checks. Errors therefore surface in table order: if `unitId` and `code`
// are both missing, `unitId` is the one reported. The id is not compared with the sources here,
// and the confidence is checked for being a number, not for its range.
std::expected<Json, std::string> decode_archive_unit(const Json& value) {
    Json obj = Json::object();
    if (value.is_array()) {
        // The array form needs every position, including those that an object may leave out;
        // record_as_object, by contrast, lets trailing values be absent.
        if (value.size() != kUnitKeys.size()) {
            return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct ArchiveUnit with 17 elements");
        }
        for (std::size_t i = 0; i < kUnitKeys.size(); ++i) obj[kUnitKeys[i]] = value[i];
    } else if (value.is_object()) {
        if (auto ok = only_keys(value, kUnitKeys); !ok) return std::unexpected(ok.error());
        obj = value;
    } else {
        return std::unexpected(type_error(value, "struct ArchiveUnit"));
    }
    Json out = Json::object();
    for (const char* k : kUnitKeys) {
        const std::string key = k;
        const bool required = key == "unitId" || key == "sources" || key == "code" || key == "confidence" ||
                              key == "reason" || key == "normalizedName" || key == "procedureStage";
        auto it = obj.find(key);
        if (it == obj.end()) {
            if (required) return std::unexpected("missing field `" + key + "`");
            if (key == "sourceRole") out[key] = "unknown";
            else if (key == "reviewState") out[key] = "unrecognized";
            else if (key == "sourceReviewRequired" || key == "suggestionStale") out[key] = false;
            else out[key] = "";
            continue;
        }
        const Json& v = *it;
        if (key == "sources") {
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            Json sources = Json::array();
            for (const Json& s : v) {
                auto decoded = decode_unit_source(s);
                if (!decoded) return std::unexpected(decoded.error());
                sources.push_back(std::move(*decoded));
            }
            out[key] = std::move(sources);
        } else if (key == "confidence") {
            if (!v.is_number()) return std::unexpected(type_error(v, "f32"));
            out[key] = v;
        } else if (key == "sourceReviewRequired" || key == "suggestionStale") {
            if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
            out[key] = v;
        } else {
            if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
            out[key] = v;
        }
    }
    return out;
}

// The too-long check uses the full member count and the too-short check uses `required`, yet the
// too-short message names the full count. With nine members and four required, two values give
// "invalid length 2, expected struct SortAssignment with 9 elements". Value types are left to the
// caller.
std::expected<Json, std::string> record_as_object(const Json& value, std::initializer_list<const char*> members,
                                                  std::size_t required, std::string_view record) {
    if (!value.is_array()) return value;
    if (value.size() > members.size())
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected fewer elements in array");
    if (value.size() < required)
        return std::unexpected("invalid length " + std::to_string(value.size()) + ", expected struct " +
                               std::string(record) + " with " + std::to_string(members.size()) + " elements");
    Json out = Json::object();
    std::size_t i = 0;
    for (const char* member : members) {
        // Members past the last value stay absent rather than null, so the caller's own defaults
        // apply to them.
        if (i == value.size()) break;
        out[member] = value[i++];
    }
    return out;
}

// The list passed to record_as_object ties array positions to names, and the loop's list sets the
// order of the result; they have to agree with each other. The 4 passed as `required` matches the
// four leading members that the loop refuses to default, and the other five become empty text.
std::expected<Json, std::string> decode_sort_assignment(const Json& given) {
    auto as_object = record_as_object(given,
                                      {"relPath", "code", "confidence", "reason", "normalizedName", "procedureStage",
                                       "categorySource", "stageSource", "suggestedStage"},
                                      4, "SortAssignment");
    if (!as_object) return std::unexpected(as_object.error());
    const Json& value = *as_object;
    if (!value.is_object()) return std::unexpected(type_error(value, "struct SortAssignment"));
    Json out = Json::object();
    for (const char* k : {"relPath", "code", "confidence", "reason", "normalizedName", "procedureStage",
                          "categorySource", "stageSource", "suggestedStage"}) {
        const std::string key = k;
        auto it = value.find(key);
        if (it == value.end()) {
            if (key == "relPath" || key == "code" || key == "confidence" || key == "reason") {
                return std::unexpected("missing field `" + key + "`");
            }
            out[key] = "";
            continue;
        }
        if (key == "confidence") {
            if (!it->is_number()) return std::unexpected(type_error(*it, "f32"));
            // Reading as double makes an integer confidence of 1 come out as 1.0, unlike
            // decode_archive_unit, which keeps the number as given.
            out[key] = it->get<double>();
        } else {
            if (!it->is_string()) return std::unexpected(type_error(*it, "a string"));
            out[key] = *it;
        }
    }
    return out;
}

// Members outside the list are dropped without an error. The two maps may be absent and become
// empty objects, `aiNote` may be absent or null and is then left out, and the remaining texts must
// be present, though they may be empty.
std::expected<Json, std::string> decode_summary_draft(const Json& value) {
    if (!value.is_object()) return std::unexpected(type_error(value, "struct SummaryDraft"));
    Json out = Json::object();
    auto text_map = [&](const char* key) -> std::expected<void, std::string> {
        // Passing the entries through std::map puts them in byte order of their keys, so drafts
        // with the same entries give the same member order: {"b":"2","a":"1"} is written out with
        // "a" first.
        std::map<std::string, std::string> sorted;
        if (auto it = value.find(key); it != value.end()) {
            if (!it->is_object()) return std::unexpected(type_error(*it, "a map"));
            for (const auto& [k, v] : it->items()) {
                if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
                sorted[k] = v.get<std::string>();
            }
        }
        Json m = Json::object();
        for (const auto& [k, v] : sorted) m[k] = v;
        out[key] = std::move(m);
        return {};
    };
    for (const char* k : {"lawFirm", "formFields", "identity", "claimsAndResult", "fileTimeline", "issues", "lessons",
                          "archiveNote", "retention", "fieldNotes", "aiNote"}) {
        const std::string key = k;
        if (key == "formFields" || key == "fieldNotes") {
            if (auto ok = text_map(k); !ok) return std::unexpected(ok.error());
            continue;
        }
        auto it = value.find(key);
        if (key == "aiNote") {
            if (it == value.end() || it->is_null()) continue;
            if (!it->is_string()) return std::unexpected(type_error(*it, "a string"));
            out[key] = *it;
            continue;
        }
        if (it == value.end()) return std::unexpected("missing field `" + key + "`");
        if (!it->is_string()) return std::unexpected(type_error(*it, "a string"));
        // The only text member whose content is restricted; it must be exactly one of these three
        // values, and an empty string is refused.
        if (key == "retention" && *it != "permanent" && *it != "long20" && *it != "short10") {
            return std::unexpected("unknown variant `" + it->get<std::string>() +
                                   "`, expected one of `permanent`, `long20`, `short10`");
        }
        out[key] = *it;
    }
    return out;
}

// This label goes into the identity text, so a source that gains a valid digest moves from
// "unverified" to that digest and its unit computes a different id. A malformed digest is labelled
// like a missing one; refusing it is the job of validate_unit_source.
std::string source_digest_label(const Json& source) {
    const std::string digest = source.value("contentSha256", std::string());
    return core::is_sha256_hex(digest) ? digest : std::string("unverified");
}

// Each shape starts with its own word, so a whole file and a page span of the same path never
// share a text. Changing a separator, a word or the order of the parts changes the computed ids,
// and stored ids would then pass validation only through known_ids.
std::expected<std::string, std::string> unit_identity_text(const Json& sources) {
    auto shape = classify_unit_shape(sources);
    if (!shape) return std::unexpected(shape.error());
    switch (*shape) {
        case Shape::WholeFile:
            return "file\n" + rel_of(sources[0]) + "\n" + source_digest_label(sources[0]);
        case Shape::PageSpan: {
            const Json& c = sources[0].at("coverage");
            return "pages\n" + rel_of(sources[0]) + "\n" + source_digest_label(sources[0]) + "\n" +
                   std::to_string(c.at("start").get<std::uint64_t>()) + "-" +
                   std::to_string(c.at("end").get<std::uint64_t>());
        }
        case Shape::ImageGroup: {
            std::vector<std::string> blocks;
            for (const Json& s : sources) {
                blocks.push_back(rel_of(s) + "\n" + source_digest_label(s) + "\n" +
                                 std::to_string(s.at("coverage").at("index").get<std::uint64_t>()));
            }
            // Sorting makes the id independent of the order in which the images are listed:
            // b.jpg/2 before a.jpg/1 gives the same text as the reverse. Each block carries its
            // index, so swapping the indexes of two images does change the id.
            std::sort(blocks.begin(), blocks.end());
            std::string text = "images";
            for (const auto& b : blocks) text += "\n" + b;
            return text;
        }
    }
    return std::unexpected(std::string(kImageCoverage));
}

std::expected<std::string, std::string> compute_unit_id(const Json& sources) {
    auto text = unit_identity_text(sources);
    if (!text) return std::unexpected(text.error());
    // Keeps the first 16 hex digits, or 64 bits, of the hash, so an id is 19 characters long with
    // its prefix.
    return "au_" + core::sha256_hex(*text).substr(0, 16);
}

// The order of the tests decides the answer. A well-formed digest is accepted whatever
// sourceVerified says; without one, a claim of being verified is refused first; then an empty
// digest is allowed as simply unverified, and other text is refused as malformed. The file itself
// is not opened or hashed here.
std::expected<void, std::string> validate_unit_source(const Json& source) {
    if (!is_case_relative_path(rel_of(source))) return std::unexpected(std::string("归档来源必须是本案相对路径。"));
    const std::string digest = source.at("contentSha256").get<std::string>();
    if (core::is_sha256_hex(digest)) return {};
    if (source.at("sourceVerified").get<bool>()) return std::unexpected(std::string(kNotVerified));
    if (digest.empty()) return {};
    return std::unexpected(std::string("来源摘要无效。"));
}

// Works in two passes: each unit is checked by itself while its id is collected in `seen`, then
// `order` is compared with that set. Units and sources must already be decoded. 2000 units are
// accepted and 2001 refused, before any id is computed.
std::expected<void, std::string> validate_archive_units(const Json& units, const Json& order,
                                                        const std::set<std::string>& known_ids) {
    if (units.size() > 2000) {
        return std::unexpected(std::string("归档单元超过2000个，未保存。请缩小范围后重试，原草稿未覆盖。"));
    }
    std::set<std::string> seen;
    for (const Json& unit : units) {
        const std::string id = unit.at("unitId").get<std::string>();
        // The format test runs before the insertion, so a malformed id never enters `seen`, and
        // being listed in known_ids does not excuse it.
        if (!is_valid_unit_id(id) || !seen.insert(id).second) return std::unexpected(std::string(kBadUnitId));
        const Json& sources = unit.at("sources");
        auto computed = compute_unit_id(sources);
        if (!computed) return std::unexpected(computed.error());
        // A known id may stay on a unit whose sources have changed and now hash to something else;
        // an id that is neither computed nor known is refused.
        if (*computed != id && !known_ids.contains(id)) return std::unexpected(std::string(kBadUnitId));
        auto shape = classify_unit_shape(sources);
        // Dereferencing without a test is sound because compute_unit_id has already classified
        // these same sources and returned on failure.
        if (*shape == Shape::ImageGroup) {
            std::set<std::string> paths;
            std::set<std::uint64_t> indexes;
            for (const Json& s : sources) {
                if (auto ok = validate_unit_source(s); !ok) return ok;
                if (!paths.insert(rel_of(s)).second) {
                    return std::unexpected(std::string("图片组里同一张图出现了两次，不能重复装订。"));
                }
                if (kind_of(s) != "image") return std::unexpected(std::string(kImageCoverage));
                // Indexes need only be distinct: 1 and 3 pass without a 2, and the listing order
                // is not compared with them.
                if (!indexes.insert(s.at("coverage").at("index").get<std::uint64_t>()).second) {
                    return std::unexpected(std::string("图片组内序号重复。"));
                }
            }
        } else {
            const Json& s = sources[0];
            if (auto ok = validate_unit_source(s); !ok) return ok;
            if (*shape == Shape::PageSpan) {
                if (kind_of(s) != "pdf_pages") return std::unexpected(std::string(kSpanCoverage));
                // Only a copy is lowered, and only for A to Z, so "B.PDF" passes while the stored
                // path keeps its spelling.
                std::string lower = rel_of(s);
                std::transform(lower.begin(), lower.end(), lower.begin(),
                               [](unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c); });
                if (lower.size() < 4 || !lower.ends_with(".pdf")) return std::unexpected(std::string("页段只属于 PDF。"));
                const auto start = s.at("coverage").at("start").get<std::uint64_t>();
                const auto end = s.at("coverage").at("end").get<std::uint64_t>();
                // A single page, with start equal to end, is valid, and so is the widest span, 1
                // to 100000. The real page count of the PDF is not consulted.
                if (start < 1 || start > end || end > 100000) {
                    return std::unexpected(std::string("页段必须是从 1 开始的连续范围。"));
                }
            }
        }
        // One unverified source in a group is enough to require the review flag for the whole
        // unit, even if that source has a well-formed digest.
        const bool any_unverified =
            std::any_of(sources.begin(), sources.end(), [](const Json& s) { return !s.at("sourceVerified").get<bool>(); });
        if (any_unverified && !unit.at("sourceReviewRequired").get<bool>()) {
            return std::unexpected(std::string(kNotVerified));
        }
    }
    // Together with the size comparison after the loop, this proves `order` is a permutation of
    // the unit ids. For units a and b, the order [a, a] fails on the second insertion and [a, x]
    // on the lookup, while [a] gets through the loop and fails on the count.
    std::set<std::string> ordered;
    for (const Json& id : order) {
        const std::string text = id.get<std::string>();
        if (!seen.contains(text) || !ordered.insert(text).second) {
            return std::unexpected(std::string("归档单元顺序与单元不一致。"));
        }
    }
    if (ordered.size() != seen.size()) return std::unexpected(std::string("归档单元顺序与单元不一致。"));
    return {};
}

}  // namespace qm::archive
