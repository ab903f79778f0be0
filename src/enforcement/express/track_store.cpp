/*
 * Keeps one scope's courier records in a JSON file and joins them with that scope's case tracks
 * for listing. The paths are derived from the two scope ids alone; loading then reads the scope's
 * own file, or else the earlier shared file if the marker names this scope, and repairs states and
 * ids on the way. Saving writes a synced side file and renames it over the store, so a reader
 * meets either the old or the new content. Callers hold the store lock around load, change and
 * save, while listing takes it itself.
 */
#include "enforcement/express/track_store.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "foundation/base/paths.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/host_scope.h"
#include "enforcement/express/carriers.h"
#include "enforcement/express/case_tracks.h"

namespace qm::express {
namespace fs = std::filesystem;
namespace {

// Looks at the directory entry itself: lstat does not follow a symlink, so a link counts as
// present whatever it points to.
bool present(const fs::path& p) {
    struct stat st{};
    return ::lstat(p.c_str(), &st) == 0;
}

std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    const std::string bytes = core::random_bytes(6);
    std::string out;
    // Maps a byte to one of 62 characters, for example 200 % 62 = 14 gives 'o'. The slightly
    // uneven spread does not matter, since O_EXCL in write_temp is what keeps two side files
    // apart.
    for (unsigned char b : bytes) out += kChars[b % 62];
    return out;
}

// Writes `bytes` to a new ".tmp…" file in `folder` and syncs it; the caller renames it.
std::expected<fs::path, std::string> write_temp(const fs::path& folder, std::string_view bytes) {
    const fs::path tmp = folder / (".tmp" + random_suffix());
    // O_EXCL makes a name already in use fail the write instead of overwriting that file. The mode
    // 0600 stays with the file through the rename, so the store is readable by its owner only.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(std::string("courier_track_store_write_failed"));
    std::size_t done = 0;
    bool ok = true;
    // One write may take only part of the bytes, so done advances by what was really written. A
    // return of 0 counts as a failure, which keeps the loop from spinning.
    while (ok && done < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<std::size_t>(n);
    }
    // Synced before the caller renames it, so the store's name does not come to point at content
    // that has not reached the disk.
    ok = ok && ::fsync(fd) == 0;
    // close stands on the left of && so that it runs even after a failed write; a failed close
    // fails the write too.
    ok = ::close(fd) == 0 && ok;
    if (!ok) {
        ::unlink(tmp.c_str());
        return std::unexpected(std::string("courier_track_store_write_failed"));
    }
    return tmp;
}

// Checks the form only: 36 characters, dashes at 8, 13, 18 and 23, hex digits of either case
// elsewhere. load_track_store gives a new id to a record whose track_id does not pass.
bool is_uuid(std::string_view t) {
    if (t.size() != 36) return false;
    for (std::size_t i = 0; i < 36; ++i) {
        const char c = t[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
            return false;
        }
    }
    return true;
}

// The form an owner key must have in the marker file. A trailing newline already makes 65
// characters and is refused.
bool is_lower_hex64(std::string_view t) {
    return t.size() == 64 && t.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Rebuilds a record from the form to_json writes, and gives nullopt as soon as one field does not
// fit. The times are taken as plain text and not parsed here.
std::optional<TrackRecord> decode_record(const core::Json& v) {
    if (!v.is_object()) return std::nullopt;
    TrackRecord r;
    // A missing key passes only when it is not required and leaves the empty default, which is the
    // case for phone. A null is refused here, unlike in optional_text.
    auto text = [&](const char* key, std::string& out, bool required) {
        auto it = v.find(key);
        if (it == v.end()) return !required;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    auto optional_text = [&](const char* key, std::optional<std::string>& out) {
        auto it = v.find(key);
        if (it == v.end() || it->is_null()) return true;
        if (!it->is_string()) return false;
        out = it->get<std::string>();
        return true;
    };
    if (!text("num", r.num, true) || !text("com", r.com, true) || !text("com_name", r.com_name, true) ||
        !optional_text("case_track_id", r.case_track_id) || !optional_text("track_id", r.track_id) ||
        !text("phone", r.phone, false) || !text("state", r.state, true) || !text("state_text", r.state_text, true) ||
        !text("created_at", r.created_at, true) || !text("last_polled_at", r.last_polled_at, true))
        return std::nullopt;
    auto d = v.find("delivered");
    if (d == v.end() || !d->is_boolean()) return std::nullopt;
    r.delivered = d->get<bool>();
    auto n = v.find("nodes");
    if (n == v.end() || !nodes_from_json(*n, r.nodes)) return std::nullopt;
    return r;
}

std::string serialise(const std::vector<TrackRecord>& records) {
    core::Json arr = core::Json::array();
    for (const auto& r : records) arr.push_back(r.to_json());
    return arr.dump(2);
}

}  // namespace

// Allocated once and not freed, so it stays valid while statics are destroyed at exit. It is not
// recursive: code that holds it must not call list_scope_tracks.
std::mutex& express_track_store_lock() {
    static std::mutex* lock = new std::mutex;
    return *lock;
}

// An id that is not set is left out rather than written as null; decode_record reads both forms as
// unset.
core::Json TrackRecord::to_json() const {
    core::Json j = core::Json::object();
    j["num"] = num;
    j["com"] = com;
    j["com_name"] = com_name;
    if (case_track_id) j["case_track_id"] = *case_track_id;
    if (track_id) j["track_id"] = *track_id;
    j["phone"] = phone;
    j["state"] = state;
    j["state_text"] = state_text;
    j["delivered"] = delivered;
    j["nodes"] = nodes_to_json(nodes);
    j["created_at"] = created_at;
    j["last_polled_at"] = last_polled_at;
    return j;
}

std::expected<TrackStore, std::string> derive_track_store_paths(const base::V5Paths& paths, std::string_view data_space_id,
                                                                std::string_view principal_id) {
    if (core::is_blank(data_space_id) || core::is_blank(principal_id))
        return std::unexpected(std::string("courier_scope_not_found"));
    TrackStore s;
    std::string owner(data_space_id);
    // The NUL keeps the two ids apart in the hash. Without it "ab" with "c" and "a" with "bc"
    // would both hash "abc" and share one store.
    owner.push_back('\0');
    owner.append(principal_id);
    s.owner_key = core::sha256_hex(owner);
    const fs::path folder = paths.v5_dir / "courier-tracks";
    s.store_file = folder / (s.owner_key + ".json");
    s.marker_file = folder / "legacy-owner";
    s.legacy_file = paths.app_root / "express_tracks.json";
    s.data_space_id = std::string(data_space_id);
    s.principal_id = std::string(principal_id);
    return s;
}

// Looks up the host's data space, then the principal within it, and derives the paths from both;
// no file is opened yet.
std::expected<TrackStore, CourierCommandError> open_track_store(const base::V5Paths& paths, db::Pool& pool) {
    auto space = db::resolve_host_data_space(pool);
    if (!space) return std::unexpected(map_courier_error("courier_track_store_unavailable"));
    auto principal = db::resolve_host_principal(pool, *space);
    if (!principal) return std::unexpected(map_courier_error("courier_track_store_unavailable"));
    auto store = derive_track_store_paths(paths, *space, *principal);
    if (!store) return std::unexpected(map_courier_error(store.error()));
    return *store;
}

// Reads the whole file before judging it. One bad record refuses the entire file, because a list
// that silently dropped it would lose the parcel at the next save.
std::expected<std::vector<TrackRecord>, std::string> read_track_store_file(const fs::path& path) {
    std::string text;
    {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            // No file means no parcels yet. Other open errors are failures, so an unreadable store
            // is not mistaken for an empty one.
            if (errno == ENOENT) return std::vector<TrackRecord>{};
            return std::unexpected(std::string("courier_track_store_read_failed"));
        }
        char buf[64 * 1024];
        for (;;) {
            const ssize_t n = ::read(fd, buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) {
                ::close(fd);
                return std::unexpected(std::string("courier_track_store_read_failed"));
            }
            if (n == 0) break;
            text.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fd);
    }
    const std::unexpected<std::string> corrupt(std::string("courier_track_store_corrupt"));
    if (!core::is_valid_utf8(text)) return std::unexpected(std::string("courier_track_store_read_failed"));
    core::JsonReadOptions ro;
    ro.duplicate_keys = core::DuplicateKeys::Refuse;
    auto json = core::parse_json(text, ro);
    if (!json || !json->is_array()) return corrupt;
    std::vector<TrackRecord> out;
    for (const auto& v : *json) {
        auto r = decode_record(v);
        if (!r) return corrupt;
        out.push_back(std::move(*r));
    }
    return out;
}

// Replaces the whole file with the given list, so the list must come from a load made under the
// same hold of the lock, or it would undo another caller's change.
std::expected<void, std::string> save_track_store(const TrackStore& store, const std::vector<TrackRecord>& records) {
    const fs::path folder = store.store_file.parent_path();
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(std::string("courier_track_store_unavailable"));
    auto tmp = write_temp(folder, serialise(records));
    if (!tmp) return std::unexpected(tmp.error());
    // The side file lies in the store's own folder, so the rename stays within one file system and
    // swaps the content in one step.
    if (::rename(tmp->c_str(), store.store_file.c_str()) != 0) {
        ::unlink(tmp->c_str());
        return std::unexpected(std::string("courier_track_store_write_failed"));
    }
    return {};
}

std::expected<std::vector<TrackRecord>, std::string> load_track_store(const TrackStore& store) {
    std::vector<TrackRecord> records;
    if (present(store.store_file)) {
        auto r = read_track_store_file(store.store_file);
        if (!r) return r;
        records = std::move(*r);
    } else if (present(store.legacy_file)) {
        const fs::path folder = store.store_file.parent_path();
        std::error_code ec;
        fs::create_directories(folder, ec);
        if (ec) return std::unexpected(std::string("courier_track_store_unavailable"));
        if (!present(store.marker_file)) {
            // The claim: only one scope ever inherits the earlier single store.
            auto tmp = write_temp(folder, store.owner_key);
            if (!tmp) return std::unexpected(tmp.error());
            // RENAME_NOREPLACE lets one claim win when two processes get here together. EEXIST is
            // therefore no error: the marker read below decides who inherits.
            if (::renameat2(AT_FDCWD, tmp->c_str(), AT_FDCWD, store.marker_file.c_str(), RENAME_NOREPLACE) != 0) {
                // Kept aside because the unlink that follows may overwrite errno.
                const int err = errno;
                ::unlink(tmp->c_str());
                if (err != EEXIST) return std::unexpected(std::string("courier_track_store_write_failed"));
            }
        }
        std::string marker;
        {
            const int fd = ::open(store.marker_file.c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0) return std::unexpected(std::string("courier_track_store_read_failed"));
            char buf[256];
            ssize_t n;
            while ((n = ::read(fd, buf, sizeof buf)) > 0) marker.append(buf, static_cast<std::size_t>(n));
            ::close(fd);
            if (n < 0) return std::unexpected(std::string("courier_track_store_read_failed"));
        }
        if (!is_lower_hex64(marker)) return std::unexpected(std::string("courier_track_store_corrupt"));
        // A scope the marker does not name starts with an empty list and no error.
        if (marker == store.owner_key) {
            auto r = read_track_store_file(store.legacy_file);
            if (!r) return r;
            records = std::move(*r);
        }
    }
    bool changed = false;
    for (auto& r : records) {
        // The call stands left of || so that it runs for each record, even once changed is true.
        changed = reconcile_track_state(r.state, r.state_text, r.delivered, r.nodes) || changed;
        if (!r.track_id || !is_uuid(*r.track_id)) {
            r.track_id = core::new_uuid_v4();
            changed = true;
        }
    }
    // For inherited records this save creates the scope's own file, which later loads prefer. If
    // nothing changed, the earlier file stays the source until the next save.
    if (changed)
        if (auto saved = save_track_store(store, records); !saved) return std::unexpected(saved.error());
    return records;
}

std::expected<std::vector<TrackRecord>, std::string> list_scope_tracks(const TrackStore& store, db::Pool& pool) {
    std::lock_guard held(express_track_store_lock());
    auto records = load_track_store(store);
    if (!records) return records;
    auto cases = list_principal_case_courier_tracks(pool, store.data_space_id, store.principal_id);
    if (!cases) return std::unexpected(cases.error());
    for (auto& v : *cases) {
        TrackRecord r;
        r.num = v.tracking_number;
        r.com = v.carrier;
        r.com_name = courier_carrier_display_name(v.carrier).value_or(v.carrier);
        r.phone = v.phone.value_or("");
        r.state = v.state;
        r.state_text = v.state_text;
        r.delivered = v.delivered;
        r.nodes = std::move(v.nodes);
        r.created_at = v.created_at;
        r.last_polled_at = v.last_polled_at;
        // Marks the record as a case track. Its track_id stays unset, so track_tool_view shows a
        // null recordRef for it.
        r.case_track_id = v.id;
        records->push_back(std::move(r));
    }
    // Compares the times as text, larger first, so an empty one goes last. The sort is stable: on
    // equal times store records stay ahead of case tracks.
    std::stable_sort(records->begin(), records->end(),
                     [](const TrackRecord& a, const TrackRecord& b) { return a.last_polled_at > b.last_polled_at; });
    return records;
}

core::Json track_tool_view(const TrackRecord& r) {
    core::Json j = core::Json::object();
    j["carrier"] = r.com;
    j["trackingNumber"] = r.num;
    const std::string phone = courier_query_phone(r.phone);
    j["phone"] = phone.empty() ? core::Json(nullptr) : core::Json(phone);
    j["state"] = r.state;
    j["recordRef"] = r.track_id ? core::Json(*r.track_id) : core::Json(nullptr);
    j["stateText"] = r.state_text;
    j["delivered"] = r.delivered;
    j["nodes"] = nodes_to_json(r.nodes, 100);
    j["createdAt"] = r.created_at;
    j["lastPolledAt"] = r.last_polled_at;
    j["source"] = r.case_track_id ? "case" : "tools";
    return j;
}

core::Json track_list_json(const std::vector<TrackRecord>& records) {
    core::Json arr = core::Json::array();
    for (const auto& r : records) arr.push_back(r.to_json());
    return arr;
}

}  // namespace qm::express
