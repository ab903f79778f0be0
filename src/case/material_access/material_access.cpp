/*
 * Finds a case's materials in its newest sealed inventory scan and reads their originals and
 * derived texts. Database rows of active source views are paired with scan items, and a pair
 * becomes a record holding paths, size, hash and content key. Reads start from such a record: an
 * original is opened beneath its material root and checked through the open descriptor, while a
 * derived text is resolved under the source-view directory and cleaned up. Failures travel as
 * texts that begin with a code. Large cleaned texts are shared between reads through one cache
 * guarded by a mutex.
 */
#include "case/material_access/material_access.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <list>
#include <mutex>
#include <unordered_map>
#include <unordered_set>

#include "foundation/base/paths.h"
#include "foundation/core/error.h"
#include "foundation/core/hash.h"
#include "foundation/core/time.h"
#include "foundation/core/utf8.h"
#include "foundation/base/diagnostic_log.h"
#include "foundation/db/pool.h"
#include "case/materials/candidate_text.h"
#include "case/materials/current_inventory.h"
#include "case/materials/file_identity.h"
#include "case/materials/inventory_scan.h"
#include "case/materials/material_read_records.h"
#include "case/materials/prelink_observation.h"
#include "case/materials/rule_exclusions.h"
#include "case/material_access/descriptor_reads.h"
#include "case/ocr/text_cleanup.h"

namespace qm::material_access {
namespace {

// A failure text is a code, sometimes followed by ":" and a text for the user.
// material_access_failure_code cuts at the first ":", so a code must not contain one itself.
constexpr std::string_view kInvalidInput = "case_material_access_invalid_input";
constexpr std::string_view kScopeQueryFailed = "case_material_access_scope_query_failed";
constexpr std::string_view kInventoryQueryFailed = "case_material_access_inventory_query_failed";
constexpr std::string_view kNativePathInvalid = "case_material_access_native_path_invalid";
constexpr std::string_view kNotInInventory = "case_material_access_scope_rejected:材料不属于当前库存或内容身份已变化";
constexpr std::string_view kNotUnique = "case_material_access_scope_rejected:当前库存材料身份不唯一";
constexpr std::string_view kSourceUnavailable = kSourceUnavailableCode;
constexpr std::string_view kRootUnavailable = kRootUnavailableCode;
constexpr std::string_view kExclusionQueryFailed = "case_material_access_exclusion_query_failed";
// 128 MiB, the bound for originals that read_material_original_bytes holds whole in memory.
// verify_original_content_identity hashes in chunks and is not bound by it.
constexpr uint64_t kMaxOriginalRead = 134'217'728;
// 32 MiB, tested against the file's size when its path is resolved and again while its bytes are
// read, because the file can grow between the two.
constexpr uint64_t kMaxSourceViewText = 33'554'432;
constexpr size_t kChunk = 65'536;

// Copies the text into the error, so a view of a temporary string may be passed in.
std::unexpected<std::string> fail(std::string_view text) { return std::unexpected(std::string(text)); }

// The empty text is blank too, so callers need no separate test for it.
bool blank(std::string_view v) { return core::trim_unicode_whitespace(v).empty(); }

// Gives one row per active source view and binding to the case's root, so one link can yield
// several rows and the callers have to cope with that. The joins repeat data_space_id so that a
// row of another space cannot slip in through a matching id. Unlinked documents and archived cases
// give no rows.
constexpr std::string_view kAccessSql = R"SQL(
SELECT l.id AS document_link_id, r.canonical_path AS root_canonical_path, l.document_id AS document_id,
       d.source_sha256 AS source_sha256, s.id AS source_view_id, s.revision AS source_view_revision,
       s.quality_state AS quality_state, b.source_ref AS source_ref, b.relative_path AS binding_relative_path,
       s.markdown_ref AS markdown_ref
  FROM case_files c
  JOIN document_links l ON l.case_file_id = c.id AND l.data_space_id = c.data_space_id AND l.unlinked_at IS NULL
  JOIN documents d ON d.id = l.document_id AND d.data_space_id = l.data_space_id
  JOIN material_roots r ON r.data_space_id = c.data_space_id AND r.owner_kind = 'case' AND r.owner_id = c.id
  JOIN source_views s ON s.document_link_id = l.id AND s.data_space_id = l.data_space_id AND s.state = 'active'
  JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id
   AND b.material_root_id = r.id
 WHERE c.id = ?1 AND c.data_space_id = ?2 AND c.archived_at IS NULL)SQL";
// Newest revision first, with the id to settle ties, so the order is the same on every run. The
// pairing keeps this order, and so do the lists built from it.
constexpr std::string_view kAccessOrder = " ORDER BY s.revision DESC, s.id DESC";

// The case's rows, or only the named link's: a read of one material reads
// no row of another.
db::DbResult<std::vector<materials::CurrentInventoryMaterialRow>> run_access_query(
    db::Connection& conn, std::string_view space, std::string_view case_id, const std::optional<std::string>& link) {
    // The link's own statement finds it by its key.
    const std::string sql = std::string(kAccessSql) + (link ? " AND l.id = ?3" : "") + std::string(kAccessOrder);
    auto stmt = QM_TRY(conn.prepare(sql));
    // The case id is ?1 and the space ?2, the reverse of this function's parameter order.
    QM_TRY(stmt.bind(1, case_id));
    QM_TRY(stmt.bind(2, space));
    // ?3 stands in the statement only when a link was named, so it is bound under the same
    // condition.
    if (link) QM_TRY(stmt.bind(3, *link));
    std::vector<materials::CurrentInventoryMaterialRow> rows;
    std::optional<materials::CurrentInventoryMaterialColumns> columns;
    while (QM_TRY(stmt.step())) {
        // The column positions are looked up once, at the first row, and reused for the rest. A
        // query without rows never looks them up.
        if (!columns) columns = QM_TRY(materials::current_inventory_material_columns(stmt));
        rows.push_back(QM_TRY(materials::read_current_inventory_material_row(stmt, *columns)));
    }
    return rows;
}

// The newest sealed scan, kept between reads while its scan row names it.
std::expected<std::shared_ptr<const materials::LoadedInventory>, std::string> latest_scan(db::Connection& conn,
                                                                                         std::string_view space,
                                                                                         std::string_view case_id) {
    // Success can still carry a null pointer, which means the case has no sealed scan. Callers
    // therefore test the result and then the pointer.
    auto scan = materials::load_latest_sealed_inventory_shared(conn, space, case_id);
    if (!scan) return fail(kInventoryQueryFailed);
    return std::move(*scan);
}

// Decides whether an item may stand for a row. The content hash has to agree in any case; beyond
// that, either the source ref or the relative path is enough. A file moved to another folder thus
// still matches by its ref, and one with a new ref still matches by its path.
bool item_qualifies(const materials::InventoryItem& item, const materials::CurrentInventoryMaterialRow& row,
                    const std::optional<std::string>& inventory_ref) {
    if (inventory_ref && item.id != *inventory_ref) return false;
    if (item.access_state != materials::AccessState::accessible) return false;
    // A recording stays "unsupported" awaiting transcription in the
    // inventory; once transcribed its active source view reads like any other.
    if (!materials::is_item_ready_or_audio_pending(item)) return false;
    // An item without a hash never qualifies, even when its path is the row's, because nothing
    // would show that the content is the one that was analysed.
    if (!item.source_sha256 || *item.source_sha256 != row.source_sha256) return false;
    return (item.source_ref && *item.source_ref == row.source_ref) ||
           item.display_relative_path == row.binding_relative_path;
}

// ---------------------------------------------------------------- descriptors

struct StatInfo {
    struct stat st {};
};

// Compares whole path components, so /a/bc is not inside /a/b although the text begins the same. A
// path equal to the root counts as inside, and a caller that must refuse the root itself tests for
// that. Only names are compared, so links have to be resolved on both sides beforehand.
bool path_inside(const std::filesystem::path& child, const std::filesystem::path& root) {
    auto c = child.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++c) {
        if (r->empty()) continue;
        if (c == child.end() || *c != *r) return false;
    }
    return true;
}

// The material root as a descriptor, opened without following any link.
AccessResult<platform::UniqueFd> open_root(const MaterialAccessRecord& r) {
    // O_PATH gives a descriptor that cannot be read but can serve as the starting directory of the
    // next openat2. RESOLVE_NO_SYMLINKS covers every component of the path, whereas O_NOFOLLOW
    // would cover only the last one.
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, r.root_canonical_path.c_str(), &how, sizeof how);
    if (fd < 0) {
        // A root that is now a link elsewhere is not the root the inventory saw.
        if (errno == ELOOP) return fail("case_material_access_stale:文件身份或根边界已变化（" + material_label(r) + "）");
        return fail(kRootUnavailable);
    }
    // From here the descriptor names the root: renaming or replacing the directory at that path
    // afterwards does not change where the file is looked up.
    return platform::UniqueFd(static_cast<int>(fd));
}

// The text of a refused open beneath the root: the path followed as the
// user's tools would follow it decides between "outside the root" and "not
// a plain file". Only the text depends on it; nothing is read through it.
std::string refused_open_text(const MaterialAccessRecord& r) {
    // With a null second argument realpath allocates its result, hence the two calls to free
    // below. Both accept null, so every branch can share them.
    char* real = ::realpath(r.native_path.c_str(), nullptr);
    char* root = ::realpath(r.root_canonical_path.c_str(), nullptr);
    std::string out;
    if (!real) {
        out = std::string(kSourceUnavailable);
    } else if (!root) {
        // The file is tested before the root, so when neither resolves the text speaks of the
        // missing source.
        out = std::string(kRootUnavailable);
    } else if (!path_inside(real, root)) {
        out = "case_material_access_stale:文件身份或根边界已变化（" + material_label(r) + "）";
    } else {
        out = "case_material_access_stale:文件类型或大小已变化（" + material_label(r) + "，磁盘上已不是普通文件）";
    }
    std::free(real);
    std::free(root);
    return out;
}

// Puts this module's texts on the failures of hash_descriptor_sha256. A failed read counts as an
// unavailable source, a count that no longer fits as a stale one.
AccessResult<std::string> hash_descriptor(int fd, uint64_t& count) {
    auto digest = hash_descriptor_sha256(fd, count);
    if (!digest) {
        if (digest.error() == DescriptorReadFailure::count_overflow) return fail("case_material_access_stale:原件大小溢出");
        return fail(kSourceUnavailable);
    }
    return std::move(*digest);
}

}  // namespace

// The label inside the user texts. It shows the path relative to the root and never the absolute
// one.
std::string material_label(const MaterialAccessRecord& r) { return "材料「" + r.display_relative_path + "」"; }

// For a/b.pdf recorded with 100 bytes and found with 120 this gives "材料「a/b.pdf」，分析时 100 字节，磁盘现为
// 120 字节". The caller adds the code and the brackets around it.
std::string describe_material_size_change(const MaterialAccessRecord& r, uint64_t found) {
    return material_label(r) + "，分析时 " + std::to_string(r.byte_size) + " 字节，磁盘现为 " + std::to_string(found) +
           " 字节";
}

namespace {

// The content key of a row paired with its item.
std::string content_key_of(const materials::InventoryItem& item, const materials::CurrentInventoryMaterialRow& row) {
    std::string key;
    const std::string revision = std::to_string(row.source_view_revision);
    // The 5 is for the colons between the six parts, so the appends below need no second
    // allocation.
    key.reserve(item.id.size() + row.document_link_id.size() + row.document_id.size() + row.source_sha256.size() +
                row.source_view_id.size() + revision.size() + 5);
    // The key reads item:link:document:sha256:view:revision, for example i1:l1:d1:ab12:v1:3. A new
    // revision turns the final 3 into 4, and a reference that still holds the old key is then
    // refused as stale. Changing the order or the separator would invalidate every key handed out
    // before.
    key.append(item.id).append(":").append(row.document_link_id).append(":").append(row.document_id).append(":");
    key.append(row.source_sha256).append(":").append(row.source_view_id).append(":").append(revision);
    return key;
}

// Pairs each access row with its item of the sealed scan and hands every
// pair, with the item's decoded native path, to `emit`; a pair that cannot
// be read fails the whole pairing.
template <class Emit>
std::expected<void, std::string> pair_rows_with_items(const std::vector<materials::CurrentInventoryMaterialRow>& rows,
                                                      const materials::LoadedInventory& scan,
                                                      const std::optional<std::string>& inventory_ref,
                                                      const std::optional<std::string>& document_link_id, Emit emit) {
    // The index keys below are views into these items and the chosen item is a pointer to one of
    // them, so the scan has to stay alive until the last emit has returned.
    const auto& items = scan.revision.items;
    // Only items with the row's source ref or path can qualify. A list of
    // many rows looks at those alone (in inventory order) through an index;
    // a row or two look at every item, which costs less than the index.
    // The index keeps the first item of each key and chains every item to
    // the next one with its key, so building it allocates no list per key.
    const bool indexed = rows.size() > 2;
    // Marks the end of a chain. It cannot be mistaken for a position, since no vector reaches that
    // size.
    constexpr size_t kEnd = static_cast<size_t>(-1);
    struct Chain {
        std::unordered_map<std::string_view, size_t> first;
        std::vector<size_t> next;
        void add(std::string_view key, size_t k) {
            // Added last to first, so a chain runs in inventory order.
            auto [it, fresh] = first.try_emplace(key, k);
            // The new item goes in front of the chain. If items 0, 2 and 5 share a key they are
            // added as 5, 2, 0: next[5] is kEnd, next[2] becomes 5, next[0] becomes 2, and first
            // ends at 0. A walk then visits 0, 2, 5.
            next[k] = fresh ? kEnd : it->second;
            it->second = k;
        }
    } by_ref, by_path;
    if (indexed) {
        // Reserved for the worst case of one distinct key per item, which avoids rehashing while
        // the index is built.
        by_ref.first.reserve(items.size());
        by_path.first.reserve(items.size());
        by_ref.next.assign(items.size(), kEnd);
        by_path.next.assign(items.size(), kEnd);
        // Counts down with the test before the decrement, so the unsigned k ends after 0 and an
        // empty inventory runs no step.
        for (size_t k = items.size(); k-- > 0;) {
            // An item without a source ref is left out of by_ref but is still found through its
            // path.
            if (items[k].source_ref) by_ref.add(*items[k].source_ref, k);
            by_path.add(items[k].display_relative_path, k);
        }
    }
    // The first item of the key (every item in order when not indexed) for
    // which `take` holds, or none.
    auto find_item = [&](const Chain& index, std::string_view key, auto take) -> const materials::InventoryItem* {
        // Without an index the key is ignored and `take` alone decides. Each `take` passed in must
        // therefore test the ref or path itself and not rely on the chain for it.
        if (!indexed) {
            for (const auto& item : items)
                if (take(item)) return &item;
            return nullptr;
        }
        // A key that no item has starts at kEnd, so the loop does not run and the answer is none.
        const auto it = index.first.find(key);
        for (size_t k = it == index.first.end() ? kEnd : it->second; k != kEnd; k = index.next[k])
            if (take(items[k])) return &items[k];
        return nullptr;
    };
    for (const auto& row : rows) {
        // Repeats the narrowing that the query may already have done, because
        // build_material_access_records also accepts rows that were not narrowed to one link.
        if (document_link_id && row.document_link_id != *document_link_id) continue;
        // The first qualifying item with the row's source ref, else the
        // first qualifying one at all, which then shares only its path.
        const materials::InventoryItem* chosen = find_item(by_ref, row.source_ref, [&](const auto& item) {
            return item_qualifies(item, row, inventory_ref) && item.source_ref && *item.source_ref == row.source_ref;
        });
        // Searching by path is enough here: an item that qualified through its ref would have been
        // found above, so only a shared path can be left.
        if (!chosen)
            chosen = find_item(by_path, row.binding_relative_path,
                               [&](const auto& item) { return item_qualifies(item, row, inventory_ref); });
        // A row without an item is skipped silently. Its material is not in this scan or its
        // content has changed, which is an ordinary state and not a failure.
        if (!chosen) continue;
        auto native = materials::decode_native_path(chosen->native_path_codec, chosen->native_relative_path,
                                                    chosen->display_relative_path);
        // From here on the item was chosen, so missing data is an error of the inventory and stops
        // the pairing. Pairs handed out before are then of no use, and the callers drop their
        // partial lists.
        if (!native) return fail(kNativePathInvalid);
        if (!chosen->file_identity) return fail("case_material_access_unavailable:inventory_file_identity_missing");
        if (!chosen->byte_size) return fail("case_material_access_unavailable:inventory_byte_size_missing");
        // Runs in row order, at most once per row. Two rows may be given the same item, so `emit`
        // must not take items to be unique.
        emit(row, *chosen, std::move(*native));
    }
    return {};
}

// The access rows of the case (or of one link) and its newest sealed scan;
// no scan when the case has none or its newest one failed, which lists
// nothing.
struct AccessInputs {
    std::vector<materials::CurrentInventoryMaterialRow> rows;
    std::shared_ptr<const materials::LoadedInventory> scan;
};

// Checks the input, then loads the rows, then the scan. A case without a usable scan is a success
// with a null `scan`, so a caller must test that pointer before it pairs anything.
AccessResult<AccessInputs> load_access_inputs(db::Connection& conn, std::string_view data_space_id,
                                              std::string_view case_file_id,
                                              const std::optional<std::string>& inventory_ref,
                                              const std::optional<std::string>& document_link_id) {
    // An absent reference means no narrowing, while a blank one is an error; otherwise a caller's
    // empty field would quietly widen the request. Ids that begin with "prelink:" are refused here
    // before any query runs.
    if (blank(case_file_id) || (inventory_ref && blank(*inventory_ref)) ||
        (document_link_id && (blank(*document_link_id) || document_link_id->starts_with("prelink:")))) {
        return fail(kInvalidInput);
    }
    auto rows = run_access_query(conn, data_space_id, case_file_id, document_link_id);
    if (!rows) return fail(kScopeQueryFailed);
    auto scan = QM_TRY(latest_scan(conn, data_space_id, case_file_id));
    // Drops only this pointer. The loaded scan may be shared with other readers and is left as it
    // is.
    if (scan && scan->revision.completeness == materials::InventoryCompleteness::failed) scan.reset();
    return AccessInputs{std::move(*rows), std::move(scan)};
}

// The pool form for callers that hold no connection. The rows are copies and the scan is a shared
// pointer, so the result outlives the connection used here.
AccessResult<AccessInputs> load_access_inputs(db::Pool& pool, std::string_view data_space_id,
                                              std::string_view case_file_id,
                                              const std::optional<std::string>& inventory_ref,
                                              const std::optional<std::string>& document_link_id) {
    auto conn = pool.acquire();
    if (!conn) return fail(kScopeQueryFailed);
    return load_access_inputs(conn->get(), data_space_id, case_file_id, inventory_ref, document_link_id);
}

}  // namespace

// Turns each pair into a full record with the paths, identity and size that a read needs. It runs
// no query itself, so match_accessible_case_materials can call it repeatedly with parts of one
// loaded row set. One link with two qualifying rows gives two records.
AccessResult<std::vector<MaterialAccessRecord>> build_material_access_records(
    const std::vector<materials::CurrentInventoryMaterialRow>& rows, const materials::LoadedInventory& scan,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id) {
    std::vector<MaterialAccessRecord> out;
    QM_TRY(pair_rows_with_items(
        rows, scan, inventory_ref, document_link_id,
        [&](const materials::CurrentInventoryMaterialRow& row, const materials::InventoryItem& chosen,
            materials::NativeRelativePath native) {
            MaterialAccessRecord r;
            r.inventory_ref = chosen.id;
            r.document_link_id = row.document_link_id;
            r.document_id = row.document_id;
            r.display_file_name = chosen.display_file_name;
            r.display_relative_path = chosen.display_relative_path;
            r.source_view_id = row.source_view_id;
            r.quality_state = row.quality_state;
            // Paths recorded by the Windows generation are text in which "\" separates.
            if (native.codec == materials::NativePathCodec::unix_bytes) {
                r.native_relative_path = std::move(native.native_bytes);
            } else {
                r.native_relative_path = std::move(native.display_relative_path);
                // A recorded a\b.pdf becomes a/b.pdf. This happens only for the Windows form: in a
                // Unix name "\" is an ordinary character, and replacing it there would point to
                // another file.
                std::replace(r.native_relative_path.begin(), r.native_relative_path.end(), '\\', '/');
            }
            // Joining with an absolute right-hand path would discard the root. The functions that
            // open originals therefore refuse a native_relative_path that begins with "/".
            r.native_path =
                std::filesystem::path(row.root_canonical_path) / std::filesystem::path(r.native_relative_path);
            r.root_canonical_path = row.root_canonical_path;
            // This optional and byte_size below can be read without a test, because
            // pair_rows_with_items fails before it emits an item lacking either.
            r.file_identity = *chosen.file_identity;
            r.source_sha256 = row.source_sha256;
            // Built from the scan's item and the database row together, so a change on either side
            // shows up in the key.
            r.content_key = content_key_of(chosen, row);
            r.modified_at = chosen.modified_at;
            r.markdown_ref = row.markdown_ref;
            r.source_view_revision = row.source_view_revision;
            r.byte_size = *chosen.byte_size;
            out.push_back(std::move(r));
        }));
    return out;
}

AccessResult<std::vector<MaterialAccessRecord>> query_case_material_access_records(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<std::string>& inventory_ref, const std::optional<std::string>& document_link_id) {
    auto inputs = QM_TRY(load_access_inputs(pool, data_space_id, case_file_id, inventory_ref, document_link_id));
    // An empty list also stands for a case without a scan or with a failed one.
    // latest_inventory_scan_failed tells the failed scan apart.
    if (!inputs.scan) return std::vector<MaterialAccessRecord>{};
    return build_material_access_records(inputs.rows, *inputs.scan, inventory_ref, document_link_id);
}

// Answers true only when a scan was loaded and is marked failed. When there is no connection, no
// scan, or the lookup fails, the answer is false, so false does not prove that the inventory is
// good.
bool latest_inventory_scan_failed(db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id) {
    auto conn = pool.acquire();
    if (!conn) return false;
    auto scan = latest_scan(conn->get(), data_space_id, case_file_id);
    return scan && *scan && (*scan)->revision.completeness == materials::InventoryCompleteness::failed;
}

// Takes a connection for the length of the match and leaves the work to the overload below.
AccessResult<MaterialAccessRecord> match_material_in_current_inventory(db::Pool& pool, std::string_view data_space_id,
                                                                        const MaterialReference& ref) {
    auto conn = pool.acquire();
    if (!conn) return fail(kScopeQueryFailed);
    return match_material_in_current_inventory(conn->get(), data_space_id, ref);
}

// Resolves a reference to exactly one record of the newest scan, or to the reason why there is
// none. The reads of a single material go through here, so a reference made earlier is tested
// against the current inventory each time.
AccessResult<MaterialAccessRecord> match_material_in_current_inventory(db::Connection& conn,
                                                                        std::string_view data_space_id,
                                                                        const MaterialReference& ref) {
    // A blank key is refused before any query, while an absent key just skips the comparison
    // further down.
    if (ref.content_key && blank(*ref.content_key)) return fail(kInvalidInput);
    auto inputs = QM_TRY(load_access_inputs(conn, data_space_id, ref.case_file_id, ref.inventory_ref,
                                            ref.document_link_id));
    std::vector<MaterialAccessRecord> records;
    if (inputs.scan)
        records = QM_TRY(build_material_access_records(inputs.rows, *inputs.scan, ref.inventory_ref,
                                                       ref.document_link_id));
    if (records.size() == 1) {
        // Compared byte for byte: a key with a trailing blank is another key.
        if (ref.content_key && *ref.content_key != records[0].content_key) {
            // The material was found but is no longer the one the reference was made for, for
            // instance because its source view has a newer revision. Stale is a different answer
            // from not being in the inventory.
            return fail("case_material_access_stale:content_key 已变化（" + material_label(records[0]) + "）");
        }
        return std::move(records[0]);
    }
    // Happens, for example, when one link has two active source views that both pair with an item.
    // Taking the first would hide the ambiguity, so the match is refused.
    if (records.size() > 1) return fail(kNotUnique);
    // load_access_inputs has already dropped a failed scan, so an empty result does not show
    // whether there was one. The scan is asked for again only to choose the text; if that lookup
    // fails as well, the plain "not in inventory" answer is given.
    auto scan = latest_scan(conn, data_space_id, ref.case_file_id);
    if (scan && *scan && (*scan)->revision.completeness == materials::InventoryCompleteness::failed)
        return fail(kInventoryFailed);
    return fail(kNotInInventory);
}

// Maps a link id to the one mark that counts for it. Links without a mark are absent from the map,
// and suggested marks are included beside active ones.
AccessResult<std::map<std::string, MaterialAccessExclusion>> load_material_access_exclusions(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id) {
    // A folder mark covers its own path and what lies beneath it: for "a/b" the first four
    // characters of "a/b/c.pdf" are "a/b/", while "a/bc.pdf" gives "a/bc" and is not covered. With
    // ':direct_text_too_short:' in the reason only the exact path matches. The left joins keep
    // links that have no source view, so document marks still reach them. The sort puts the user's
    // marks before suggestions and other sources, and older ones before newer.
    static constexpr std::string_view kSql = R"SQL(
SELECT l.id, e.source, e.reason_code, e.state
  FROM material_exclusions e
  JOIN document_links l ON l.data_space_id = e.data_space_id AND l.case_file_id = ?1 AND l.unlinked_at IS NULL
  LEFT JOIN source_views s ON s.document_link_id = l.id AND s.data_space_id = l.data_space_id AND s.state = 'active'
  LEFT JOIN source_view_source_bindings b ON b.source_view_id = s.id AND b.data_space_id = s.data_space_id
   AND b.material_root_id = e.material_root_id
 WHERE e.data_space_id = ?2 AND e.state IN ('active', 'suggested')
   AND ((e.target_kind = 'document' AND e.document_link_id = l.id)
     OR (e.target_kind = 'folder' AND (b.relative_path = e.relative_path
         OR (instr(e.reason_code, ':direct_text_too_short:') = 0
             AND substr(b.relative_path, 1, length(e.relative_path) + 1) = e.relative_path || '/'))))
 ORDER BY CASE e.source WHEN 'user' THEN 0 WHEN 'ai_suggest' THEN 1 ELSE 2 END, e.created_at, e.id)SQL";
    // Gathers the database steps in one function, so that whichever of them fails ends in the same
    // failure text below.
    auto run = [&]() -> db::DbResult<std::map<std::string, MaterialAccessExclusion>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().prepare(kSql));
        QM_TRY(stmt.bind(1, case_file_id));
        QM_TRY(stmt.bind(2, data_space_id));
        std::map<std::string, MaterialAccessExclusion> out;
        while (QM_TRY(stmt.step())) {
            // The last field is true for an active mark and false for one that is only suggested.
            MaterialAccessExclusion x{stmt.column_text(1), stmt.column_text(2), stmt.column_text(3) == "active"};
            // emplace leaves an existing entry alone, so the sort order of the query decides: a
            // user's mark beats a suggestion for the same link, even an older suggestion.
            out.emplace(stmt.column_text(0), std::move(x));  // the first row of a link wins
        }
        return out;
    };
    auto out = run();
    if (!out) return fail(kExclusionQueryFailed);
    return std::move(*out);
}

namespace {

// What the listed form adds to the copied fields: whether a derived text
// exists, and the link's exclusion mark.
void finish_listed_material(AccessibleCaseMaterial& m, bool has_markdown,
                            const std::map<std::string, MaterialAccessExclusion>& exclusions) {
    // Both builders of the listed form, list_accessible_case_materials and accessible_material_of,
    // end here, so the derived fields cannot drift apart between them.
    m.has_derived_text = has_markdown;
    if (auto it = exclusions.find(m.document_link_id); it != exclusions.end()) m.exclusion = it->second;
}

}  // namespace

// Lists what can be read, in the order of the access query. Excluded materials stay in the list
// and carry their mark; leaving them out is up to the caller.
AccessResult<std::vector<AccessibleCaseMaterial>> list_accessible_case_materials(
    db::Pool& pool, std::string_view data_space_id, std::string_view case_file_id,
    const std::optional<std::string>& document_link_id) {
    auto inputs = QM_TRY(load_access_inputs(pool, data_space_id, case_file_id, std::nullopt, document_link_id));
    std::vector<AccessibleCaseMaterial> out;
    // Runs parallel to `out`: both get one entry per pair in the same callback, so index i means
    // the same material in each. An entry added to only one of them would shift all later flags.
    std::vector<bool> has_markdown;
    if (inputs.scan) {
        out.reserve(inputs.rows.size());
        // The listed form needs no native path: the pairing and its checks
        // are the access records' own, without building what only a read uses.
        QM_TRY(pair_rows_with_items(
            inputs.rows, *inputs.scan, std::nullopt, document_link_id,
            [&](const materials::CurrentInventoryMaterialRow& row, const materials::InventoryItem& chosen,
                materials::NativeRelativePath) {
                AccessibleCaseMaterial m;
                m.inventory_ref = chosen.id;
                m.document_link_id = row.document_link_id;
                m.document_id = row.document_id;
                m.display_file_name = chosen.display_file_name;
                m.display_relative_path = chosen.display_relative_path;
                m.content_key = content_key_of(chosen, row);
                m.source_view_id = row.source_view_id;
                m.quality_state = row.quality_state;
                m.source_view_revision = row.source_view_revision;
                has_markdown.push_back(row.markdown_ref.has_value());
                out.push_back(std::move(m));
            }));
    }
    // Loaded even when nothing was paired, so a failing exclusion query fails an empty listing
    // too.
    auto exclusions = QM_TRY(load_material_access_exclusions(pool, data_space_id, case_file_id));
    for (size_t i = 0; i < out.size(); ++i) finish_listed_material(out[i], has_markdown[i], exclusions);
    return out;
}

// Lists the scan's processable items that no access row was paired with, each with a flag saying
// whether an active folder exclusion covers it. It subtracts the pairs from the whole scan, so it
// uses the same pairing as the listing; a different rule would show a material in both lists or in
// neither.
AccessResult<std::vector<UnrecognisedCaseItem>> list_unrecognised_case_items(db::Pool& pool,
                                                                             std::string_view data_space_id,
                                                                             std::string_view case_file_id) {
    auto inputs = QM_TRY(load_access_inputs(pool, data_space_id, case_file_id, std::nullopt, std::nullopt));
    std::vector<UnrecognisedCaseItem> out;
    if (!inputs.scan) return out;
    std::unordered_set<std::string> taken;
    // Several rows can pair with one item; the set keeps its id once.
    QM_TRY(pair_rows_with_items(inputs.rows, *inputs.scan, std::nullopt, std::nullopt,
                                [&](const materials::CurrentInventoryMaterialRow&, const materials::InventoryItem& chosen,
                                    materials::NativeRelativePath) { taken.insert(chosen.id); }));
    // The folders the lawyer excluded, matched as the listed materials'
    // folder exclusions are.
    static constexpr std::string_view kFolderSql = R"SQL(
SELECT relative_path, instr(reason_code, ':direct_text_too_short:') = 0
  FROM material_exclusions
 WHERE data_space_id = ?1 AND material_root_id = ?2 AND target_kind = 'folder' AND state = 'active')SQL";
    auto folders = [&]() -> db::DbResult<std::vector<std::pair<std::string, bool>>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().prepare(kFolderSql));
        QM_TRY(stmt.bind(1, data_space_id));
        // Only the scan's own root is asked for, as the recorded folder paths are relative to a
        // root and the same name under another root is a different folder.
        QM_TRY(stmt.bind(2, inputs.scan->revision.material_root_id));
        std::vector<std::pair<std::string, bool>> rows;
        while (QM_TRY(stmt.step())) rows.emplace_back(stmt.column_text(0), stmt.column_int64(1) != 0);
        return rows;
    }();
    if (!folders) return fail(kExclusionQueryFailed);
    for (const auto& item : inputs.scan->revision.items) {
        // Items in any other handling state are left out, since they were not waiting to be
        // recognised.
        if (item.handling_state != materials::HandlingState::processable || taken.contains(item.id)) continue;
        const std::string& path = item.display_relative_path;
        const bool excluded = std::any_of(folders->begin(), folders->end(), [&](const auto& f) {
            // The "/" is added before the comparison so that excluding "a/b" does not also cover
            // "a/bc.pdf".
            return path == f.first || (f.second && path.starts_with(f.first + "/"));
        });
        out.push_back({path, excluded});
    }
    // Sorted by the bytes of the path, which makes the order independent of the scan's item order.
    std::sort(out.begin(), out.end(),
              [](const UnrecognisedCaseItem& a, const UnrecognisedCaseItem& b) { return a.relative_path < b.relative_path; });
    return out;
}

// Gives the records that matching each listed material on its own would give, but from one load of
// rows and scan. Materials that would not match on their own are left out, so the result can be
// shorter than the listing.
AccessResult<std::vector<MaterialAccessRecord>> match_accessible_case_materials(db::Pool& pool,
                                                                                std::string_view data_space_id,
                                                                                std::string_view case_file_id) {
    auto inputs = QM_TRY(load_access_inputs(pool, data_space_id, case_file_id, std::nullopt, std::nullopt));
    std::vector<MaterialAccessRecord> out;
    if (!inputs.scan) return out;
    // The listing's references, as list_accessible_case_materials pairs them.
    struct Listed {
        std::string inventory_ref, document_link_id, content_key;
    };
    std::vector<Listed> listed;
    listed.reserve(inputs.rows.size());
    QM_TRY(pair_rows_with_items(inputs.rows, *inputs.scan, std::nullopt, std::nullopt,
                                [&](const materials::CurrentInventoryMaterialRow& row,
                                    const materials::InventoryItem& chosen, materials::NativeRelativePath) {
                                    listed.push_back({chosen.id, row.document_link_id, content_key_of(chosen, row)});
                                }));
    // Each reference is matched against its own link's rows, as the read of
    // one material queries them.
    std::unordered_map<std::string_view, std::vector<materials::CurrentInventoryMaterialRow>> by_link;
    // The map's keys are views into inputs.rows, which must therefore not be changed or moved
    // while the map is in use. The rows themselves are copied into the lists.
    for (const auto& row : inputs.rows) by_link[row.document_link_id].push_back(row);
    out.reserve(listed.size());
    for (const auto& m : listed) {
        const std::optional<std::string> ref = m.inventory_ref, link = m.document_link_id;
        // The lookup always finds an entry, because `listed` was made from these same rows. Both
        // references are passed so that the narrowing equals that of a single read.
        auto records = build_material_access_records(by_link[m.document_link_id], *inputs.scan, ref, link);
        // A link whose rows give two records is skipped here, where a single read would answer
        // that the identity is not unique. One such material does not spoil the others.
        if (!records || records->size() != 1 || (*records)[0].content_key != m.content_key) continue;
        out.push_back(std::move((*records)[0]));
    }
    return out;
}

// Makes the listed form from a record that is already at hand, without another query. Its fields
// have to stay the same as those filled in list_accessible_case_materials.
AccessibleCaseMaterial accessible_material_of(const MaterialAccessRecord& r,
                                              const std::map<std::string, MaterialAccessExclusion>& exclusions) {
    AccessibleCaseMaterial m;
    m.inventory_ref = r.inventory_ref;
    m.document_link_id = r.document_link_id;
    m.document_id = r.document_id;
    m.display_file_name = r.display_file_name;
    m.display_relative_path = r.display_relative_path;
    m.content_key = r.content_key;
    m.source_view_id = r.source_view_id;
    m.quality_state = r.quality_state;
    m.source_view_revision = r.source_view_revision;
    finish_listed_material(m, r.markdown_ref.has_value(), exclusions);
    return m;
}

// ---------------------------------------------------------------- originals

AccessResult<VerifiedOriginal> check_original_file_boundary(const MaterialAccessRecord& r) {
    // An empty or absolute path cannot name a file beneath the root, so it is refused before
    // anything is opened.
    if (r.native_relative_path.empty() || r.native_relative_path.front() == '/') return fail(kSourceUnavailable);
    auto root = QM_TRY(open_root(r));
    open_how how{};
    // O_NONBLOCK keeps the open from waiting when a FIFO has taken the file's place, and O_NOCTTY
    // keeps a terminal device from becoming the process's controlling terminal. Whether it is a
    // regular file can only be tested after the open.
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    // The kernel enforces the boundary during the lookup itself: a path that climbs above the root
    // or meets a link is refused. A check made beforehand would leave time for the path to change.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root.get(), r.native_relative_path.c_str(), &how, sizeof how);
    if (fd < 0) {
        // A missing name or a missing folder means that the file is gone. Other refusals, such as
        // a link on the way, get a text that says what is found there now.
        if (errno == ENOENT || errno == ENOTDIR) return fail(kSourceUnavailable);
        return std::unexpected(refused_open_text(r));
    }
    platform::UniqueFd file(static_cast<int>(fd));
    struct stat st {};
    // Asked of the descriptor and not of the path, so the type, size and later reads all concern
    // the same file.
    if (::fstat(file.get(), &st) != 0) return fail(kSourceUnavailable);
    if (!S_ISREG(st.st_mode)) {
        return fail("case_material_access_stale:文件类型或大小已变化（" + material_label(r) + "，磁盘上已不是普通文件）");
    }
    // A cheap test that catches most changes before any content is read. Equal size proves nothing
    // about the content, which verify_original_content_identity settles by hashing.
    if (static_cast<int64_t>(st.st_size) != r.byte_size) {
        return fail("case_material_access_stale:文件类型或大小已变化（" +
                    describe_material_size_change(r, static_cast<uint64_t>(st.st_size)) + "）");
    }
    // lexically_normal tidies the path as text, turning a/./b into a/b, without asking the disk.
    return verified_original_of(std::move(file), st, r.native_path.lexically_normal(), r.source_sha256);
}

// Takes over the descriptor and packs it with the facts from the caller's stat. The size and times
// therefore describe the file at that fstat, not at the time of this call.
VerifiedOriginal verified_original_of(platform::UniqueFd fd, const struct stat& st,
                                      std::filesystem::path canonical_path, std::string source_sha256) {
    // Blocking reads from here on.
    const int flags = ::fcntl(fd.get(), F_GETFL);
    // Clears the one flag and writes the others back as they were.
    if (flags >= 0) (void)::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
    VerifiedOriginal v;
    v.canonical_path = std::move(canonical_path);
    v.fd = std::move(fd);
    v.byte_size = static_cast<uint64_t>(st.st_size);
    v.source_sha256 = std::move(source_sha256);
    v.mtime_sec = st.st_mtim.tv_sec;
    v.mtime_nsec = st.st_mtim.tv_nsec;
    v.device = st.st_dev;
    v.inode = st.st_ino;
    return v;
}

// Adds the full hash to the boundary check. The descriptor returned is the one that was hashed,
// and since the hashing uses pread its position has not moved, so a caller can read it from the
// start.
AccessResult<VerifiedOriginal> verify_original_content_identity(const MaterialAccessRecord& r) {
    auto v = QM_TRY(check_original_file_boundary(r));
    uint64_t count = 0;
    const std::string digest = QM_TRY(hash_descriptor(v.fd.get(), count));
    // The count is compared as well because the file can grow or shrink after the fstat; the
    // failure text then states the size that was really read.
    if (count != static_cast<uint64_t>(r.byte_size) || digest != r.source_sha256) {
        return fail("case_material_access_stale:原件内容身份已变化（" + describe_material_size_change(r, count) + "）");
    }
    return v;
}

AccessResult<std::string> read_material_original_bytes(const MaterialAccessRecord& r) {
    // Judged by the recorded size first, so an original that is too large is refused without being
    // opened.
    if (r.byte_size > static_cast<int64_t>(kMaxOriginalRead)) {
        return fail("case_material_access_too_large:原件超过 128 MiB 预览上限");
    }
    auto v = QM_TRY(check_original_file_boundary(r));
    // A file that grew comes back longer than the limit or at least than the recorded size, so the
    // comparison below refuses it. The recorded size serves only to reserve memory.
    auto read = read_descriptor_bytes(v.fd.get(), kMaxOriginalRead, static_cast<uint64_t>(r.byte_size));
    if (!read) return fail(kSourceUnavailable);
    const std::string bytes = std::move(*read);
    // The size is compared first, which spares the hash when the length already differs. The hash
    // is taken of the very bytes that are returned, so no later change on disk can separate the
    // two.
    if (bytes.size() != static_cast<uint64_t>(r.byte_size) || core::sha256_hex(bytes) != r.source_sha256) {
        return fail("case_material_access_stale:读取期间原件内容已变化（" +
                    describe_material_size_change(r, bytes.size()) + "）");
    }
    return bytes;
}

// ---------------------------------------------------------------- source views

AccessResult<std::filesystem::path> resolve_source_view_markdown_path(const base::V5Paths& paths,
                                                                      std::string_view markdown_ref) {
    const std::string ref(markdown_ref);
    // A NUL inside the text would end the name early in the system calls, which would then look at
    // another path than the one checked here.
    if (blank(ref) || ref.front() == '/' || ref.find('\0') != std::string::npos) {
        return fail("case_material_access_invalid_SourceView_ref");
    }
    // Refuses "." and ".." wherever they stand, and a trailing "/" as well, because that yields an
    // empty last part. "a/../b" is thus refused although it would stay below the root.
    for (const auto& part : std::filesystem::path(ref)) {
        const std::string p = part.string();
        if (p.empty() || p == "." || p == "..") return fail("case_material_access_invalid_SourceView_ref");
    }
    std::error_code ec;
    // The directory itself may be reached through a link, so it is resolved first; the resolved
    // file can then be compared with it component by component.
    const auto root = std::filesystem::canonical(paths.source_views_dir, ec);
    if (ec) return fail("case_material_access_SourceView_root_unavailable");
    const auto joined = root / ref;
    const auto file = std::filesystem::canonical(joined, ec);
    if (ec) return fail("case_material_access_SourceView_markdown_ref_unavailable");
    // The text checks above cannot see links. A link in the path that leads out of the directory
    // shows only here, after both sides are resolved.
    if (!path_inside(file, root) || file == root) return fail("case_material_access_SourceView_scope_rejected");
    struct stat st {};
    // lstat on the unresolved path sees a link as a link, so a ref whose last part is one fails
    // the regular-file test even when its target lies inside the directory.
    if (::lstat(joined.c_str(), &st) != 0) return fail("case_material_access_SourceView_unavailable");
    if (!S_ISREG(st.st_mode) || static_cast<uint64_t>(st.st_size) > kMaxSourceViewText) {
        return fail("case_material_access_SourceView_invalid_or_too_large");
    }
    return file;
}

namespace {

// The finished texts of the source-view files read last, each with the exact
// bytes it was made of: a file whose bytes are those again gets the same
// text without its clean-up running once more (which for a large text costs
// far more than the read), and any other bytes are finished afresh.
class SourceViewTextCache {
public:
    // 96 MiB for all entries together, counting stored bytes and finished texts. One text at the
    // 32 MiB limit fits even with a separate finished form of twice its size.
    static constexpr size_t kMaxBytes = 96u << 20;
    static constexpr size_t kMaxEntries = 8;

    // The finished text of exactly these bytes, when it is known; `bytes`
    // itself comes back when the clean-up left them as they were.
    std::optional<std::string> find(const std::string& path, std::string& bytes) {
        // Held through the comparison and the copy, so an entry cannot be evicted while it is
        // being used.
        std::lock_guard guard(mu_);
        for (auto it = entries_.begin(); it != entries_.end(); ++it) {
            if (it->path != path) continue;
            // The file has changed since the entry was made. The old entry stays until `put`
            // replaces it, which does no harm because it is never returned for other bytes.
            if (*it->bytes != bytes) return std::nullopt;
            entries_.splice(entries_.begin(), entries_, it);  // most recent first
            // Moves the caller's own text back out and saves a copy. `bytes` is used up only in
            // this case; on a miss it is untouched and the caller goes on with it.
            if (!entries_.front().finished) return std::move(bytes);
            return *entries_.front().finished;
        }
        return std::nullopt;
    }
    void put(const std::string& path, const std::string& bytes, const std::string& finished) {
        const bool same = bytes == finished;
        // An entry larger than the whole budget is not stored. Hence the newest entry always fits
        // on its own and is not dropped by the loop below.
        if (bytes.size() + (same ? 0 : finished.size()) > kMaxBytes) return;
        std::lock_guard guard(mu_);
        // Keeps one entry per path, which is why `find` may stop at the first entry with the right
        // path.
        std::erase_if(entries_, [&](const Entry& e) { return e.path == path; });
        entries_.push_front({path, std::make_shared<const std::string>(bytes),
                             same ? nullptr : std::make_shared<const std::string>(finished)});
        size_t total = 0, count = 0;
        for (auto it = entries_.begin(); it != entries_.end();) {
            // Entries run from newest to oldest, and the size of a dropped one stays in the total.
            // With 50, 40, 20 and 5 MiB the totals are 50, 90, 110 and 115, so the last two go,
            // although 5 alone would still have fitted.
            total += it->bytes->size() + (it->finished ? it->finished->size() : 0);
            if (++count > kMaxEntries || total > kMaxBytes) it = entries_.erase(it);
            else ++it;
        }
    }

private:
    struct Entry {
        std::string path;
        std::shared_ptr<const std::string> bytes;
        std::shared_ptr<const std::string> finished;  // null: the same as the bytes
    };
    std::mutex mu_;
    std::list<Entry> entries_;  // guarded by mu_
};

// One cache for the whole process, created at the first call. The language makes that creation
// happen once even when several threads arrive together.
SourceViewTextCache& source_view_text_cache() {
    static SourceViewTextCache cache;
    return cache;
}

// Texts below this size are finished on every read.
constexpr size_t kCachedSourceViewText = 1u << 20;

}  // namespace

namespace {

// The bytes of a source view's text file as stored, within the limit.
AccessResult<std::string> read_stored_source_view_text(const std::filesystem::path& path) {
    // Read through a descriptor opened without following a link, and no
    // more than the limit even when the file grew since the check.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return fail("case_material_access_SourceView_text_unreadable");
    platform::UniqueFd file(fd);
    // Read straight into the text, sized for the file as it stands (and
    // grown if it grows), one byte past the limit at most.
    std::string text;
    // The extra byte leaves room for the read that finds the end. A file of 1000 bytes gets 1001:
    // the first read brings 1000, the next one has room for 1 and returns 0, and no growth is
    // needed. If fstat fails, the loop below starts from nothing.
    if (struct stat st{}; ::fstat(file.get(), &st) == 0 && st.st_size > 0)
        text.resize(std::min<uint64_t>(static_cast<uint64_t>(st.st_size) + 1, kMaxSourceViewText + 1));
    size_t size = 0;
    for (;;) {
        // At least doubles the room, or adds 64 KiB while the text is small, and stops at one byte
        // past the limit. From an empty text the first step gives 65,536 bytes.
        if (text.size() == size) text.resize(std::min<size_t>(std::max(2 * size, size + kChunk), kMaxSourceViewText + 1));
        const size_t room = text.size() - size;
        // A read of no bytes returns 0, which would pass for the end of the file and cut the text
        // short.
        if (room == 0) return fail("case_material_access_SourceView_invalid_or_too_large");
        const ssize_t n = ::read(file.get(), text.data() + size, room);
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail("case_material_access_SourceView_text_unreadable");
        }
        if (n == 0) break;
        size += static_cast<size_t>(n);
        // A text of exactly the limit is accepted. The one byte beyond it is enough to know that
        // the file is too large without reading the rest.
        if (size > kMaxSourceViewText) return fail("case_material_access_SourceView_invalid_or_too_large");
    }
    // Cuts off the unused room, which would otherwise remain as zero bytes at the end of the text.
    text.resize(size);
    return text;
}

}  // namespace

// Reads, checks and cleans up a derived text. The file is read every time, even for a cached text,
// since only its bytes can show that the cached result still holds.
AccessResult<std::string> read_source_view_text(const base::V5Paths& paths, std::string_view markdown_ref) {
    const auto path = QM_TRY(resolve_source_view_markdown_path(paths, markdown_ref));
    std::string text = QM_TRY(read_stored_source_view_text(path));
    const bool cached = text.size() >= kCachedSourceViewText;
    if (cached)
        if (auto finished = source_view_text_cache().find(path.string(), text)) return std::move(*finished);
    // A cache hit skips this test: a text is stored only after passing it, and a hit means the
    // same bytes.
    if (!core::is_valid_utf8(text)) return fail("case_material_access_SourceView_text_unreadable");
    std::string finished = compress_empty_table_cells(text);
    if (cached) source_view_text_cache().put(path.string(), text, finished);
    return finished;
}

// Runs the clean-up in a fixed order: inline marks are taken out, repeated output is folded, then
// the HTML tables are compacted. The result depends on the input alone, which is what allows it to
// be cached by the bytes.
std::string compress_empty_table_cells(std::string_view text) {
    static constexpr std::string_view kMarker = "〔表格已压缩空单元格〕";
    // Texts recognised before the fold existed still carry runaway
    // repetitions; they are folded on the way out as well. So are the marks
    // texts recognised before the lines to check were kept beside the text
    // carry in it: nothing hands those out.
    const std::string normalised = ocr::fold_repeated_ocr_output(materials::separate_inline_marks(text).text);
    auto compacted = ocr::compact_html_tables(normalised);
    // Without a changed table there is no marker, but the text returned can still differ from the
    // input through the two earlier steps.
    if (!compacted.changed) return compacted.text;
    // A text that already carries the marker does not get a second pair, so cleaning a marked text
    // again does not wrap it once more.
    if (normalised.find(kMarker) != std::string::npos) return compacted.text;
    return std::string(kMarker) + "\n" + compacted.text + "\n" + std::string(kMarker);
}

// Reads either form of one material. The original is checked against its recorded size and hash
// and then converted to valid UTF-8, which may replace bytes. The derived text is returned without
// looking at the original at all; read_verified_material_text is the one that does.
AccessResult<std::string> read_case_material_text(db::Pool& pool, const base::V5Paths& paths,
                                                  std::string_view data_space_id, const MaterialReference& ref,
                                                  CaseMaterialTextKind kind) {
    auto record = QM_TRY(match_material_in_current_inventory(pool, data_space_id, ref));
    if (kind == CaseMaterialTextKind::original) {
        auto bytes = QM_TRY(read_material_original_bytes(record));
        return core::to_valid_utf8_lossy(bytes);
    }
    if (!record.markdown_ref) return fail("case_material_access_SourceView_not_ready");
    return read_source_view_text(paths, *record.markdown_ref);
}

// Looks for the lines to check in the stored structure first and falls back to the marks inside
// the text. An empty list from the structure also leads to the fallback, so a material without
// doubtful lines costs a file read.
AccessResult<std::vector<materials::DoubtfulLine>> read_case_material_doubtful_lines(
    db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id, const MaterialReference& ref) {
    auto record = QM_TRY(match_material_in_current_inventory(pool, data_space_id, ref));
    if (!record.markdown_ref) return fail("case_material_access_SourceView_not_ready");
    auto run = [&]() -> db::DbResult<std::optional<std::string>> {
        auto conn = QM_TRY(pool.acquire());
        auto stmt = QM_TRY(conn.get().prepare(
            "SELECT structure_json FROM source_view_provenance WHERE source_view_id = ?1 AND data_space_id = ?2"));
        QM_TRY(stmt.bind(1, record.source_view_id));
        QM_TRY(stmt.bind(2, data_space_id));
        // No provenance row is a normal case and gives an empty optional, which keeps it apart
        // from a failed query.
        if (!QM_TRY(stmt.step())) return std::optional<std::string>();
        return std::optional<std::string>(stmt.column_text(0));
    };
    auto structure = run();
    if (!structure) return fail("case_material_access_SourceView_text_unreadable");
    std::vector<materials::DoubtfulLine> lines;
    if (*structure) lines = materials::doubtful_lines_from_json(**structure);
    if (!lines.empty()) return lines;
    // A text recognised before: its marks are its lines to check.
    const auto path = QM_TRY(resolve_source_view_markdown_path(paths, *record.markdown_ref));
    // Takes the text as stored, because read_source_view_text removes the very marks that are
    // needed here.
    const std::string text = QM_TRY(read_stored_source_view_text(path));
    if (!core::is_valid_utf8(text)) return fail("case_material_access_SourceView_text_unreadable");
    return materials::separate_inline_marks(text).doubtful;
}

// Hashes the whole original before it hands out the derived text, so the text is returned only
// while the file it belongs to still has the recorded content. The descriptor is closed again at
// once, as only the outcome matters.
AccessResult<std::string> read_verified_record_text(const base::V5Paths& paths, const MaterialAccessRecord& record) {
    QM_TRY(verify_original_content_identity(record));
    if (!record.markdown_ref) return fail("case_material_access_SourceView_not_ready");
    return read_source_view_text(paths, *record.markdown_ref);
}

// The same read for callers that do not need the hash.
AccessResult<std::string> read_verified_material_text(db::Pool& pool, const base::V5Paths& paths,
                                                      std::string_view data_space_id, const MaterialReference& ref) {
    auto read = QM_TRY(read_verified_material_text_with_sha256(pool, paths, data_space_id, ref));
    return std::move(read.text);
}

// Returns the hash together with the text, both from one match. Asking for them in two calls could
// pair a text with the hash of another revision.
AccessResult<VerifiedMaterialText> read_verified_material_text_with_sha256(db::Pool& pool, const base::V5Paths& paths,
                                                                           std::string_view data_space_id,
                                                                           const MaterialReference& ref) {
    auto record = QM_TRY(match_material_in_current_inventory(pool, data_space_id, ref));
    auto text = QM_TRY(read_verified_record_text(paths, record));
    return VerifiedMaterialText{std::move(text), std::move(record.source_sha256)};
}

// Hands out the record with the open descriptor whose content was hashed. Reading through that
// descriptor and not through the path keeps the caller on the file that was verified.
AccessResult<ResolvedOriginal> resolve_verified_original(db::Pool& pool, std::string_view data_space_id,
                                                         const MaterialReference& ref) {
    auto record = QM_TRY(match_material_in_current_inventory(pool, data_space_id, ref));
    auto original = QM_TRY(verify_original_content_identity(record));
    return ResolvedOriginal{std::move(record), std::move(original)};
}

// ---------------------------------------------------------------- derived reads

bool modified_time_differs(const std::optional<std::string>& recorded, std::optional<int64_t> file_modified_ns) {
    // When either time is missing or the file's lies before 1970, nothing can be compared and the
    // answer is "no difference". False therefore means that no difference is known, not that the
    // times are equal.
    if (!recorded || blank(*recorded) || !file_modified_ns || *file_modified_ns < 0) return false;
    const std::string_view text = core::trim_unicode_whitespace(*recorded);
    std::string_view digits = text.starts_with('+') ? text.substr(1) : text;
    const bool decimal =
        !digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; });
    std::optional<unsigned __int128> recorded_ns;
    // A plain count is taken as nanoseconds since 1970, with an optional "+" in front.
    // 1700000000000000000 and 1700000000000000001 already differ, as no tolerance is allowed.
    if (decimal) {
        unsigned __int128 n = 0;
        bool fits = true;
        for (char c : digits) {
            const unsigned __int128 max = ~static_cast<unsigned __int128>(0);
            const unsigned d = static_cast<unsigned>(c - '0');
            // Tests before multiplying, since an unsigned overflow would wrap round silently. With
            // n at 34028236692093846346337460743176821145 a further digit 5 still gives the
            // largest 128-bit value, while a 6 does not fit.
            if (n > (max - d) / 10) {
                fits = false;
                break;
            }
            n = n * 10 + d;
        }
        if (fits) recorded_ns = n;
    }
    if (!recorded_ns) {
        // Anything but a plain count is a date-time text.
        const auto parsed = core::parse_rfc3339(text);
        // A text that cannot be read as a time gives no ground for a warning.
        if (!parsed) return false;
        const int64_t ns = parsed->time_since_epoch().count();
        if (ns < 0) return false;  // before 1970: not a time we compare
        recorded_ns = static_cast<unsigned __int128>(ns);
    }
    return *recorded_ns != static_cast<unsigned __int128>(*file_modified_ns);
}

// A quick test without hashing: size, file identity and modification time against the record.
// False means changed; an error means that the question could not be answered. A rewrite that kept
// all three would go unnoticed, so the verified reads hash instead.
AccessResult<bool> original_unchanged_since_analysis(const MaterialAccessRecord& r) {
    if (r.native_relative_path.empty() || r.native_relative_path.front() == '/') return fail(kSourceUnavailable);
    auto root = open_root(r);
    // Any failure to open the root gets the same text here, including a root that has become a
    // link.
    if (!root) return fail(kRootUnavailable);
    open_how how{};
    how.flags = O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, root->get(), r.native_relative_path.c_str(), &how, sizeof how);
    if (fd < 0) {
        // ELOOP is the kernel's answer to a link under RESOLVE_NO_SYMLINKS and EXDEV its answer to
        // leaving the root under RESOLVE_BENEATH. errno has to be read before realpath below can
        // overwrite it.
        if (errno != ELOOP && errno != EXDEV) return fail(kSourceUnavailable);
        // A link somewhere on the way: followed as the user's tools would
        // follow it, it either leaves the root or is no plain file any more.
        char* real = ::realpath(r.native_path.c_str(), nullptr);
        char* real_root = ::realpath(r.root_canonical_path.c_str(), nullptr);
        // Stays false, meaning changed, when the link leads to something inside the root. A target
        // outside the root is an error and not just a change.
        AccessResult<bool> out = false;
        if (!real) out = fail(kSourceUnavailable);
        else if (!real_root) out = fail(kRootUnavailable);
        else if (!path_inside(real, real_root)) out = fail(kOutsideMaterialRoot);
        std::free(real);
        std::free(real_root);
        return out;
    }
    platform::UniqueFd file(static_cast<int>(fd));
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) return fail(kSourceUnavailable);
    if (!S_ISREG(st.st_mode)) return false;
    auto snapshot = materials::snapshot_open_file_identity(file.get());
    if (!snapshot) return fail(kSourceUnavailable);
    std::optional<int64_t> modified_ns;
    // Computed in 128 bits because seconds times 1,000,000,000 can exceed 64 bits. A time outside
    // the 64-bit range, before 1970 or after the year 2262, stays unset and is then not compared.
    const __int128 ns = static_cast<__int128>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
    if (ns >= 0 && ns <= INT64_MAX) modified_ns = static_cast<int64_t>(ns);
    return static_cast<int64_t>(snapshot->byte_size) == r.byte_size && snapshot->file_identity == r.file_identity &&
           !modified_time_differs(r.modified_at, modified_ns);
}

// Returns the derived text even when the original has changed, and adds a warning in that case. An
// original that cannot be opened is still a failure, and it is reported before a missing derived
// text.
AccessResult<DerivedTextRead> read_material_text_with_change_warning(db::Pool& pool, const base::V5Paths& paths,
                                                                     std::string_view data_space_id,
                                                                     const MaterialReference& ref) {
    auto record = QM_TRY(match_material_in_current_inventory(pool, data_space_id, ref));
    const bool unchanged = QM_TRY(original_unchanged_since_analysis(record));
    if (!record.markdown_ref) return fail("case_material_access_SourceView_not_ready");
    DerivedTextRead out;
    out.text = QM_TRY(read_source_view_text(paths, *record.markdown_ref));
    if (!unchanged) {
        // The log line names neither the case nor the material.
        base::append_diagnostic_log_line("[case-material] derived_read_original_changed");
        out.warning = std::string(kOriginalChangedWarning);
    }
    return out;
}

namespace {

// A frozen read needs a link, unlike a match in the current inventory, where it may be left out. A
// content key remains optional but must not be blank.
bool valid_frozen_reference(const MaterialReference& ref) {
    return ref.document_link_id && !blank(*ref.document_link_id) && !(ref.content_key && blank(*ref.content_key));
}

// The part shared by both forms of verify_frozen_material: exactly one record, the same content
// key when one was given, an original that still hashes to its record, and a derived text whose
// path resolves. What it returns is the ref as recorded, not the resolved path.
AccessResult<std::string> verify_frozen_record(const base::V5Paths& paths, const MaterialReference& ref,
                                               const std::vector<MaterialAccessRecord>& records) {
    if (records.empty()) return fail("case_material_access_scope_rejected:材料不属于冻结库存或目录身份已变化");
    if (records.size() > 1) return fail("case_material_access_scope_rejected:冻结库存材料身份不唯一");
    const MaterialAccessRecord& record = records.front();
    if (ref.content_key && *ref.content_key != record.content_key)
        return fail("case_material_access_stale:content_key 已变化（" + material_label(record) + "）");
    QM_TRY(verify_original_content_identity(record));
    if (!record.markdown_ref) return fail("case_material_access_SourceView_not_ready");
    // Only the outcome is wanted: a missing or oversized text is reported at verification and not
    // first when it is read.
    QM_TRY(resolve_source_view_markdown_path(paths, *record.markdown_ref));
    return *record.markdown_ref;
}

}  // namespace

// Loads the frozen records through the pool and checks the one that is referred to. The blank test
// comes first so that a bad reference costs no query.
AccessResult<std::string> verify_frozen_material(db::Pool& pool, const base::V5Paths& paths,
                                                 std::string_view data_space_id, std::string_view case_file_id,
                                                 const FrozenMaterialCatalog& frozen, const MaterialReference& ref) {
    if (!valid_frozen_reference(ref)) return fail(kInvalidInput);
    auto records = QM_TRY(load_frozen_inventory_materials(pool, data_space_id, case_file_id, frozen, ref.inventory_ref,
                                                          ref.document_link_id));
    return verify_frozen_record(paths, ref, records);
}

// The same check against an inventory that the caller has already loaded, which saves a query per
// material when many are verified.
AccessResult<std::string> verify_frozen_material(const LoadedFrozenInventory& inventory, const base::V5Paths& paths,
                                                 const MaterialReference& ref) {
    if (!valid_frozen_reference(ref)) return fail(kInvalidInput);
    auto records = QM_TRY(pick_frozen_inventory_materials(inventory, ref.inventory_ref, ref.document_link_id));
    return verify_frozen_record(paths, ref, records);
}

// Verification, with its full hash of the original, comes before the text is read, so a failed
// check hands out no text.
AccessResult<std::string> read_frozen_material_derived_text(db::Pool& pool, const base::V5Paths& paths,
                                                            std::string_view data_space_id,
                                                            std::string_view case_file_id,
                                                            const FrozenMaterialCatalog& frozen,
                                                            const MaterialReference& ref) {
    const std::string markdown_ref = QM_TRY(verify_frozen_material(pool, paths, data_space_id, case_file_id, frozen, ref));
    return read_source_view_text(paths, markdown_ref);
}

// The form for a loaded inventory; it takes the same two steps and needs no database.
AccessResult<std::string> read_frozen_material_derived_text(const LoadedFrozenInventory& inventory,
                                                            const base::V5Paths& paths, const MaterialReference& ref) {
    const std::string markdown_ref = QM_TRY(verify_frozen_material(inventory, paths, ref));
    return read_source_view_text(paths, markdown_ref);
}

// ---------------------------------------------------------------- descriptor reads

std::expected<std::string, DescriptorReadFailure> hash_descriptor_sha256(int fd, uint64_t& count) {
    // pread takes its offset from `count`, so the descriptor's own position is neither used nor
    // moved. One number thus serves as the place to read next and as the total for the caller.
    core::Sha256Hasher hasher;
    std::vector<char> buf(kChunk);
    count = 0;
    for (;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(count));
        if (n < 0) {
            // A signal interrupted the call before anything was read; the same offset is simply
            // tried again.
            if (errno == EINTR) continue;
            return std::unexpected(DescriptorReadFailure::read_failed);
        }
        if (n == 0) break;
        // Tested before the addition, as the sum would otherwise wrap to a small number and the
        // next read would start near the beginning of the file.
        if (count > UINT64_MAX - static_cast<uint64_t>(n)) return std::unexpected(DescriptorReadFailure::count_overflow);
        hasher.update(buf.data(), static_cast<size_t>(n));
        count += static_cast<uint64_t>(n);
    }
    return hasher.finish_hex();
}

std::expected<std::string, DescriptorReadFailure> read_descriptor_bytes(int fd, uint64_t limit, uint64_t expected_size) {
    std::string bytes;
    // The smaller of the two sizes is reserved, so a wrong expected size cannot claim more memory
    // than the limit.
    bytes.reserve(static_cast<size_t>(std::min(expected_size, limit)));
    std::vector<char> buf(kChunk);
    for (uint64_t offset = 0;;) {
        const ssize_t n = ::pread(fd, buf.data(), buf.size(), static_cast<off_t>(offset));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(DescriptorReadFailure::read_failed);
        }
        if (n == 0) break;
        bytes.append(buf.data(), static_cast<size_t>(n));
        offset += static_cast<uint64_t>(n);
        // A file growing while it is read is not the recorded one.
        if (bytes.size() > limit) break;
    }
    // Can exceed the limit by up to one chunk: with a limit of 100 and a file of 70,000 bytes the
    // first read brings 65,536, the loop stops, and all of them are returned. The caller has to
    // compare the length itself.
    return bytes;
}

// Searches the whole text, not just its code. The code for a failed inventory query contains
// "inventory_query_failed" and so does not match.
bool is_inventory_failure(std::string_view failure) { return failure.find("inventory_failed") != std::string_view::npos; }

// "case_material_access_stale:原件大小溢出" gives "case_material_access_stale", and a text without a
// colon comes back whole. The result is a view into the argument and is valid only as long as that
// text is.
std::string_view material_access_failure_code(std::string_view failure) {
    return failure.substr(0, failure.find(':'));
}

// Recognised by its wording and not by a code, so a change to this phrase in the failure text has
// to be made here too.
bool is_outside_material_root(std::string_view failure) {
    return failure.find("原件路径越出本案材料根") != std::string_view::npos;
}

}  // namespace qm::material_access
