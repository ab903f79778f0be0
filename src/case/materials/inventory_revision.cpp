/*
 * Builds inventory revisions from observed items, rebuilds them from stored rows, and compares
 * them. validate_inventory_revision checks the input and derives ids, refs, counts and a SHA-256
 * manifest; rebuild_inventory_revision derives refs, counts and manifest again and refuses rows
 * that disagree with their scan row. Both use the same sorting, identity check, manifest and
 * counting code, so a change to one of these helpers affects new revisions and stored ones alike.
 * Failures are returned as InventoryError values, and the first one found ends the work.
 */
#include "case/materials/inventory_revision.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <limits>
#include <set>

#include "foundation/core/hash.h"
#include "case/materials/file_digest.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"

namespace qm::materials {

// inventory_revision_head accepts exactly these words as scan states, so both lists have to change
// together, and scans stored under an old word would be refused as corrupt. A value outside the
// enum gives an empty view.
std::string_view completeness_name(InventoryCompleteness c) {
    switch (c) {
        case InventoryCompleteness::complete: return "complete";
        case InventoryCompleteness::partial: return "partial";
        case InventoryCompleteness::failed: return "failed";
        case InventoryCompleteness::legacy_bootstrap: return "legacy_bootstrap";
    }
    return {};
}

InventoryCompleteness observed_completeness(const MaterialRootObservation& observation) {
    // A partial observation without unnamed_gaps still counts as complete; both flags are needed
    // to lower the result.
    if (!observation.partial || !observation.unnamed_gaps) return InventoryCompleteness::complete;
    const bool any = std::any_of(observation.items.begin(), observation.items.end(),
                                 [](const ObservedInventoryItem& i) { return i.access_state != AccessState::missing; });
    // One item that is not missing is enough for partial. An empty list, or one with missing items
    // only, gives failed.
    return any ? InventoryCompleteness::partial : InventoryCompleteness::failed;
}

// Database and Json messages are passed on without a prefix, and NotSealed has a fixed text that
// ignores message.
std::string InventoryError::text() const {
    switch (kind) {
        case Kind::Database: return message;
        case Kind::InvalidInput: return "材料库存输入无效: " + message;
        case Kind::VersionConflict: return "材料库存版本冲突: " + message;
        case Kind::NotSealed: return "只有完整封存的材料库存才能投影到兼容观察表";
        case Kind::CorruptData: return "材料库存数据损坏: " + message;
        case Kind::Json: return message;
    }
    return message;
}

std::string_view material_file_identity_error_name(MaterialFileIdentityError e) {
    switch (e) {
        case MaterialFileIdentityError::dot_dot_segment: return "dot_dot_segment";
        case MaterialFileIdentityError::backslash: return "backslash";
        case MaterialFileIdentityError::leading_slash: return "leading_slash";
        case MaterialFileIdentityError::drive_prefix: return "drive_prefix";
        case MaterialFileIdentityError::blank_name: return "blank_name";
        case MaterialFileIdentityError::non_utf8: return "non_utf8";
        case MaterialFileIdentityError::empty_or_dot_segment: return "empty_or_dot_segment";
        case MaterialFileIdentityError::missing_identity: return "missing_identity";
        case MaterialFileIdentityError::nul_byte: return "nul_byte";
    }
    return {};
}

namespace {

// On this thread's reused digest context: every item of every seal and load
// takes two of these, and a fresh context each time cost more than the hashing.
std::string digest_of(std::initializer_list<std::string_view> parts) {
    detail::FileDigest h;
    // Parts are hashed in the order given, so reordering a caller's arguments would change the ids
    // or refs it produces.
    for (auto p : parts) h.update(p);
    return h.finish_hex();
}

// Accepts both letter cases and does not normalise them. The manifest hashes the digest as
// spelled, so the same value in capitals gives another manifest.
bool is_hex64(std::string_view s) {
    if (s.size() != 64) return false;
    for (char c : s)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}


// Empty, or spaces only: what the stored path columns refuse after trim().
bool empty_name(std::string_view s) { return s.find_first_not_of(' ') == std::string_view::npos; }

// By reference, each ref once: the refs are unique (one per native path), so
// the order is the same as sorting the items themselves, without moving
// whole items around at every step.
void sort_items(std::vector<InventoryItem>& items) {
    // Sorts positions, then moves the items once: refs c, a, b give the order 1, 2, 0.
    std::vector<size_t> order(items.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) {
        // Equal refs fall back to their position, which keeps the comparison strict and the result
        // the same on each run.
        return items[a].inventory_ref < items[b].inventory_ref || (items[a].inventory_ref == items[b].inventory_ref && a < b);
    });
    std::vector<InventoryItem> sorted;
    sorted.reserve(items.size());
    // Each position occurs once in order, so no item is moved from twice.
    for (size_t k : order) sorted.push_back(std::move(items[k]));
    items = std::move(sorted);
}

}  // namespace

// The revision id is part of the hash, so the same path gets a different item id in each revision.
std::string inventory_item_id(std::string_view revision_id, std::string_view codec, std::string_view bytes) {
    return "inventory-item:" + digest_of({revision_id, codec, bytes});
}

// Leaves the revision out: a path keeps its ref from one revision to the next as long as data
// space, root, codec and bytes stay the same.
std::string inventory_ref_for_path(std::string_view ds, std::string_view root, std::string_view codec,
                                   std::string_view bytes) {
    return "inventory-ref:" + digest_of({ds, root, codec, bytes});
}

// Hashes codec, native path, access state, handling state and content digest of the items in an
// order of its own, so the caller's order does not matter. Ids, display names, sizes, times and
// reason codes do not enter the hash. The state names do, as text, so renaming one would make
// stored manifests mismatch on rebuild.
std::string compute_inventory_manifest(const std::vector<InventoryItem>& items) {
    std::vector<const InventoryItem*> order;
    order.reserve(items.size());
    for (const auto& i : items) order.push_back(&i);
    std::sort(order.begin(), order.end(), [](const InventoryItem* a, const InventoryItem* b) {
        auto key = [](const InventoryItem* x) {
            return std::tuple(std::string_view(x->native_path_codec), std::string_view(x->native_relative_path),
                              access_state_name(x->access_state), handling_state_name(x->handling_state));
        };
        const auto ka = key(a), kb = key(b);
        if (ka != kb) return ka < kb;
        if (a->source_sha256 != b->source_sha256) return a->source_sha256 < b->source_sha256;  // absent first
        // Items that tie up to here add the same bytes to the hash; the id only settles their
        // order and cannot alter the result.
        return a->id < b->id;
    });
    core::Sha256Hasher h;
    for (const auto* i : order) {
        h.update(i->native_path_codec);
        h.update(i->native_relative_path);
        h.update(access_state_name(i->access_state));
        h.update(handling_state_name(i->handling_state));
        // A marker byte tells a present digest (1) from an absent one (0). Its length is passed
        // explicitly because a zero byte would otherwise read as the end of an empty C string.
        if (i->source_sha256) {
            h.update("\x01", 1);
            h.update(*i->source_sha256);
        } else {
            h.update("\0", 1);
        }
    }
    return h.finish_hex();
}

// Returns the first rule a path breaks, or none. The order of the checks decides the answer:
// "/../a" is reported as leading_slash, not dot_dot_segment. Backslashes and drive prefixes are
// refused only in the Windows form, since both are ordinary characters in a Linux name.
std::optional<MaterialFileIdentityError> relative_path_violation(std::string_view text, bool windows_form) {
    // Has to come first: front() below needs a text that is not empty.
    if (empty_name(text)) return MaterialFileIdentityError::blank_name;
    if (text.front() == '/') return MaterialFileIdentityError::leading_slash;
    if (text.find('\0') != std::string_view::npos) return MaterialFileIdentityError::nul_byte;
    if (windows_form) {
        if (text.find('\\') != std::string_view::npos) return MaterialFileIdentityError::backslash;
        if (text.size() > 1 && ((text[0] >= 'A' && text[0] <= 'Z') || (text[0] >= 'a' && text[0] <= 'z')) &&
            text[1] == ':')
            return MaterialFileIdentityError::drive_prefix;
    }
    // By segment: "合同..pdf" is a name, "a/../b" is not.
    std::size_t start = 0;
    // For "a/../b" the segments are "a" and then "..", which ends the loop. For "a/" the second
    // segment starts at 2, the length of the text, where substr still gives an empty view, so a
    // trailing slash is refused as an empty segment.
    while (true) {
        const std::size_t end = text.find('/', start);
        const std::string_view seg = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
        if (seg == "..") return MaterialFileIdentityError::dot_dot_segment;
        if (seg.empty() || seg == ".") return MaterialFileIdentityError::empty_or_dot_segment;
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return std::nullopt;
}

namespace {

// The checks of a stored item's file identity, on views into the item (a
// Windows name is decoded into `decoded`); copies are made only for an
// identity that passes.
struct IdentityView {
    // Views into the item or into the caller's decoded string; both must stay alive and unchanged
    // while they are used.
    std::string_view relative_path, name, source_ref, file_identity;
};

// Checks the display path, then the native path by its codec, then the identity fields. On success
// for a windows_utf16le item the returned views point into decoded, which is why the caller
// supplies that string.
std::expected<IdentityView, MaterialFileIdentityError> check_material_file_identity(const InventoryItem& item,
                                                                                     std::string& decoded) {
    const auto codec = parse_native_path_codec(item.native_path_codec);
    // Only this platform's own paths follow its name rules; the codecs of
    // the Windows generation keep that generation's.
    const bool windows_form = codec != NativePathCodec::unix_bytes;
    // For windows_utf16le the stored display path is skipped; the text decoded from the native
    // bytes is checked instead.
    if (codec != NativePathCodec::windows_utf16le)
        if (auto v = relative_path_violation(item.display_relative_path, windows_form)) return std::unexpected(*v);
    // Comes after the display check, so an item with an unknown codec and a bad display path
    // reports the path's violation.
    if (!codec) return std::unexpected(MaterialFileIdentityError::non_utf8);
    std::string_view path;
    if (*codec == NativePathCodec::windows_utf16le) {
        auto text = native_path_display_text(NativeRelativePath{item.native_relative_path, {}, {}, *codec});
        if (!text) return std::unexpected(MaterialFileIdentityError::non_utf8);
        decoded = std::move(*text);
        size_t start = 0;
        // Runs ahead of the shared rules and so changes which error is given: a decoded "/a" has
        // an empty first segment and is reported as empty_or_dot_segment, not leading_slash. A
        // ".." segment passes here and is caught by relative_path_violation.
        while (true) {
            size_t end = decoded.find('/', start);
            const std::string_view seg = std::string_view(decoded).substr(start, end == std::string::npos ? std::string::npos : end - start);
            if (seg.empty() || seg == ".") return std::unexpected(MaterialFileIdentityError::empty_or_dot_segment);
            if (end == std::string::npos) break;
            start = end + 1;
        }
        path = decoded;
    } else if (*codec == NativePathCodec::legacy_utf8) {
        if (!core::is_valid_utf8(item.native_relative_path)) return std::unexpected(MaterialFileIdentityError::non_utf8);
        path = item.native_relative_path;
    } else {
        // A Linux name is bytes: one that is not UTF-8 is kept exactly, so
        // the file can be found again under it.
        path = item.native_relative_path;
    }
    if (auto v = relative_path_violation(path, windows_form)) return std::unexpected(*v);
    const size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    // The shared rules refuse empty segments but not blank ones: "a/ " passes them with the
    // segments "a" and " ", and only this check refuses the name " ".
    if (empty_name(name)) return std::unexpected(MaterialFileIdentityError::blank_name);
    // Each field must be present and usable: source_ref and file_identity not blank, the digest 64
    // hex characters, the size zero or more. An empty file with size 0 passes.
    if (!item.source_ref || core::is_blank(*item.source_ref) || !item.file_identity || core::is_blank(*item.file_identity) ||
        !item.source_sha256 || !is_hex64(*item.source_sha256) || !item.byte_size || *item.byte_size < 0)
        return std::unexpected(MaterialFileIdentityError::missing_identity);
    return IdentityView{path, name, *item.source_ref, *item.file_identity};
}

}  // namespace

std::expected<MaterialFileIdentity, MaterialFileIdentityError> validate_material_file_identity(const InventoryItem& item) {
    // Declared before the view so that it outlives it; the views may point into this string.
    std::string decoded;
    const IdentityView v = QM_TRY(check_material_file_identity(item, decoded));
    // Copies out of the views. The references are trimmed only here, so the item keeps its stored
    // spelling, and the size was checked not to be negative before it is cast to unsigned.
    return MaterialFileIdentity{std::string(v.relative_path),
                                std::string(v.name),
                                std::string(core::trim_unicode_whitespace(v.source_ref)),
                                std::string(core::trim_unicode_whitespace(v.file_identity)),
                                *item.source_sha256,
                                static_cast<uint64_t>(*item.byte_size)};
}

// Items that are not both processable and accessible answer false without being checked, so false
// does not mean that their identity would pass.
bool has_incomplete_file_identity(const InventoryItem& item) {
    if (item.handling_state != HandlingState::processable || item.access_state != AccessState::accessible) return false;
    std::string decoded;
    return !check_material_file_identity(item, decoded).has_value();
}

namespace {
void count_states(InventoryRevision& r) {
    r.observed_count = static_cast<int64_t>(r.items.size());
    // Reset first, so counting again on the same revision does not add to old numbers.
    r.processable_count = r.excluded_count = r.unsupported_count = r.failed_count = 0;
    for (const auto& i : r.items) {
        switch (i.handling_state) {
            case HandlingState::processable: ++r.processable_count; break;
            case HandlingState::rule_excluded: ++r.excluded_count; break;
            case HandlingState::unsupported: ++r.unsupported_count; break;
            case HandlingState::observation_failed: ++r.failed_count; break;
        }
    }
}
}  // namespace

// Turns input into a finished revision or returns the first violation; no partly built revision
// leaves the function. The input is only read, and its items are copied.
InventoryResult<InventoryRevision> validate_inventory_revision(const InventoryRevisionInput& in) {
    if (core::is_blank(in.revision_id) || core::is_blank(in.data_space_id) || core::is_blank(in.case_file_id) || core::is_blank(in.material_root_id) ||
        in.scan_generation < 1 || (in.baseline_generation && *in.baseline_generation < 1))
        return std::unexpected(InventoryError::invalid("revision ids and generations must be valid"));
    // Such a revision cannot be built here, but inventory_revision_head still accepts one that is
    // stored.
    if (in.completeness == InventoryCompleteness::legacy_bootstrap)
        return std::unexpected(InventoryError::invalid("legacy bootstrap revisions are migration-owned"));
    // Taken once, so the items of a revision share one observed_at.
    const std::string now = core::now_rfc3339();
    InventoryRevision r;
    r.baseline_generation = in.baseline_generation;
    r.revision_id = in.revision_id;
    r.data_space_id = in.data_space_id;
    r.case_file_id = in.case_file_id;
    r.material_root_id = in.material_root_id;
    r.scan_generation = in.scan_generation;
    r.completeness = in.completeness;
    // Holds views, not copies, of the native bytes, so the input items must stay untouched while
    // the loop runs.
    std::set<std::pair<std::string_view, std::string_view>> seen;
    r.items.reserve(in.items.size());
    for (const auto& o : in.items) {
        const std::string_view codec = native_path_codec_text(o.native_path.codec);
        if (o.native_path.native_bytes.empty() || o.native_path.display_relative_path.empty() ||
            o.native_path.display_file_name.empty())
            return std::unexpected(InventoryError::invalid("inventory native and display paths cannot be empty"));
        if (o.source_sha256 && !is_hex64(*o.source_sha256))
            return std::unexpected(InventoryError::invalid("inventory source_sha256 must contain 64 hexadecimal characters"));
        // The largest size taken is 9223372036854775807; one more would not fit int64_t. The cast
        // further down relies on this check.
        if (o.byte_size && *o.byte_size > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
            return std::unexpected(InventoryError::invalid("inventory byte_size exceeds SQLite range"));
        // Together with the next check: a reason code is present exactly when the item is not
        // processable. Even a blank code is refused on a processable item.
        if (o.handling_state != HandlingState::processable && (!o.reason_code || core::is_blank(*o.reason_code)))
            return std::unexpected(InventoryError::invalid("non-processable inventory item requires a reason code"));
        if (o.handling_state == HandlingState::processable && o.reason_code)
            return std::unexpected(InventoryError::invalid("processable inventory item cannot have a reason code"));
        // Uniqueness covers codec and bytes together: the same bytes under two codecs are two
        // paths.
        if (!seen.emplace(codec, o.native_path.native_bytes).second)
            return std::unexpected(InventoryError::invalid("one inventory revision cannot contain duplicate native paths"));
        InventoryItem item;
        item.byte_size = o.byte_size ? std::optional<int64_t>(static_cast<int64_t>(*o.byte_size)) : std::nullopt;
        item.id = inventory_item_id(r.revision_id, codec, o.native_path.native_bytes);
        item.inventory_ref = inventory_ref_for_path(r.data_space_id, r.material_root_id, codec, o.native_path.native_bytes);
        item.native_path_codec = std::string(codec);
        item.native_relative_path = o.native_path.native_bytes;
        item.display_relative_path = o.native_path.display_relative_path;
        item.display_file_name = o.native_path.display_file_name;
        item.observed_at = now;
        item.source_ref = o.source_ref;
        item.file_identity = o.file_identity;
        item.source_sha256 = o.source_sha256;
        item.modified_at = o.modified_at;
        item.reason_code = o.reason_code;
        item.handling_state = o.handling_state;
        item.access_state = o.access_state;
        // Reads the paths, states and identity fields, so it must follow the assignments above.
        item.identity_incomplete = has_incomplete_file_identity(item);
        r.items.push_back(std::move(item));
    }
    sort_items(r.items);
    r.warning_codes = in.warning_codes;
    std::sort(r.warning_codes.begin(), r.warning_codes.end());
    // unique only removes neighbours that are equal, which is why the codes are sorted first.
    r.warning_codes.erase(std::unique(r.warning_codes.begin(), r.warning_codes.end()), r.warning_codes.end());
    count_states(r);
    // Computed from the items as they will be returned; a later change to a hashed field would
    // leave the manifest stale.
    r.manifest = compute_inventory_manifest(r.items);
    return r;
}

// Fills in ids, generations, completeness and warning codes from the scan row alone. Items, counts
// and manifest are left for rebuild_inventory_revision.
InventoryResult<InventoryRevision> inventory_revision_head(const InventoryScanRow& scan) {
    InventoryRevision r;
    if (scan.state == "complete") r.completeness = InventoryCompleteness::complete;
    else if (scan.state == "partial") r.completeness = InventoryCompleteness::partial;
    else if (scan.state == "failed") r.completeness = InventoryCompleteness::failed;
    else if (scan.state == "legacy_bootstrap") r.completeness = InventoryCompleteness::legacy_bootstrap;
    else return std::unexpected(InventoryError::corrupt("unknown inventory scan completeness: " + scan.state));
    r.baseline_generation = scan.baseline_generation;
    r.revision_id = scan.id;
    r.data_space_id = scan.data_space_id;
    r.case_file_id = scan.case_file_id;
    r.material_root_id = scan.material_root_id;
    r.scan_generation = scan.scan_generation;
    // The parser reports malformed text by throwing; the catch below turns that into a Json error,
    // so callers see one kind of result.
    try {
        const auto j = nlohmann::json::parse(scan.warning_codes_json);
        if (!j.is_array()) return std::unexpected(InventoryError{InventoryError::Kind::Json, "invalid type: expected a sequence"});
        for (const auto& c : j) {
            if (!c.is_string()) return std::unexpected(InventoryError{InventoryError::Kind::Json, "invalid type: expected a string"});
            // Stored order and duplicates are kept, unlike in validate_inventory_revision, which
            // sorts the codes and drops repeats.
            r.warning_codes.push_back(c.get<std::string>());
        }
    } catch (const std::exception& e) {
        return std::unexpected(InventoryError{InventoryError::Kind::Json, e.what()});
    }
    return r;
}

// Takes the rows by value so that their strings can be moved into the items. Nothing derived is
// taken on trust: manifest and counts are computed from the rows and compared with the scan row.
InventoryResult<InventoryRevision> rebuild_inventory_revision(const InventoryScanRow& scan,
                                                              std::vector<InventoryItemRow> rows) {
    InventoryRevision r = QM_TRY(inventory_revision_head(scan));
    r.items.reserve(rows.size());
    for (auto& row : rows) {
        if (row.byte_size && *row.byte_size < 0) return std::unexpected(InventoryError::corrupt("negative inventory byte_size"));
        InventoryItem i;
        i.byte_size = row.byte_size;
        i.id = std::move(row.id);
        // The ref is derived, not read from the row. It has to be made before the next two lines
        // move the codec and the path out of the row.
        i.inventory_ref = inventory_ref_for_path(scan.data_space_id, scan.material_root_id, row.native_path_codec,
                                                 row.native_relative_path);
        i.native_path_codec = std::move(row.native_path_codec);
        i.native_relative_path = std::move(row.native_relative_path);
        i.display_relative_path = std::move(row.display_relative_path);
        i.display_file_name = std::move(row.display_file_name);
        i.observed_at = std::move(row.observed_at);
        i.source_ref = std::move(row.source_ref);
        i.file_identity = std::move(row.file_identity);
        i.source_sha256 = std::move(row.source_sha256);
        i.modified_at = std::move(row.modified_at);
        i.reason_code = std::move(row.reason_code);
        auto access = parse_access_state(row.access_state);
        // The row's state text is not moved, so it can still be quoted in the error.
        if (!access) return std::unexpected(InventoryError::corrupt("unknown inventory access state: " + row.access_state));
        auto handling = parse_handling_state(row.handling_state);
        if (!handling)
            return std::unexpected(InventoryError::corrupt("unknown inventory handling state: " + row.handling_state));
        i.access_state = *access;
        i.handling_state = *handling;
        // Must come after both states are set, since they decide whether the identity is checked
        // at all.
        i.identity_incomplete = has_incomplete_file_identity(i);
        r.items.push_back(std::move(i));
    }
    // Gives the order by ref that validate_inventory_revision also uses; inventory_revisions_equal
    // compares by position and depends on it.
    sort_items(r.items);
    const std::string computed = compute_inventory_manifest(r.items);
    // Only a legacy_bootstrap revision may lack a stored manifest; it then takes the computed one.
    // A stored manifest is compared whatever the completeness.
    if (scan.manifest_sha256) {
        if (*scan.manifest_sha256 != computed)
            return std::unexpected(InventoryError::corrupt("inventory manifest mismatch for revision " + scan.id));
    } else if (r.completeness != InventoryCompleteness::legacy_bootstrap) {
        return std::unexpected(InventoryError::corrupt("sealed inventory revision " + scan.id + " is missing its manifest"));
    }
    r.manifest = computed;
    count_states(r);
    // The manifest does not cover the scan row's own counts, so they are compared separately.
    if (r.observed_count != scan.observed_count || r.processable_count != scan.processable_count ||
        r.excluded_count != scan.excluded_count || r.unsupported_count != scan.unsupported_count ||
        r.failed_count != scan.failed_count)
        return std::unexpected(InventoryError::corrupt("inventory derived count mismatch for revision " + scan.id));
    return r;
}

// Compares content, not origin: revision_id is ignored, as are the items' ids, display names and
// observed_at. Two scans with the same findings therefore differ only if a compared field such as
// scan_generation does.
bool inventory_revisions_equal(const InventoryRevision& a, const InventoryRevision& b) {
    if (a.data_space_id != b.data_space_id || a.case_file_id != b.case_file_id ||
        a.material_root_id != b.material_root_id || a.scan_generation != b.scan_generation ||
        a.baseline_generation != b.baseline_generation || a.completeness != b.completeness ||
        a.warning_codes != b.warning_codes || a.manifest != b.manifest || a.observed_count != b.observed_count ||
        a.processable_count != b.processable_count || a.excluded_count != b.excluded_count ||
        a.unsupported_count != b.unsupported_count || a.failed_count != b.failed_count || a.items.size() != b.items.size())
        return false;
    // Pairs items by position. With data space and root already equal, the same path has the same
    // ref and so the same place in both sorted lists; lists in another order would compare as
    // different.
    for (size_t k = 0; k < a.items.size(); ++k) {
        const auto& x = a.items[k];
        const auto& y = b.items[k];
        if (x.native_path_codec != y.native_path_codec || x.native_relative_path != y.native_relative_path ||
            x.source_ref != y.source_ref || x.file_identity != y.file_identity || x.source_sha256 != y.source_sha256 ||
            x.byte_size != y.byte_size || x.modified_at != y.modified_at || x.access_state != y.access_state ||
            x.handling_state != y.handling_state || x.reason_code != y.reason_code)
            return false;
    }
    return true;
}

}  // namespace qm::materials
