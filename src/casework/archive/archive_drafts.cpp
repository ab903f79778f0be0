/*
 * Keeps one archive draft per case as a JSON envelope of a revision and a state, and keeps one
 * save from silently replacing another. The state has two shapes told apart by its version: 1
 * holds rows keyed by path, 2 holds units with ids and an order. Each is decoded against a member
 * table, and a version 1 state can be turned into version 2 in memory. A save checks its state,
 * takes the shared lock, reads the stored file, compares revisions and swaps in a new file by
 * rename, so a caller must hand back the revision it last received. A stored file that cannot be
 * read or decoded stops the save before anything is written.
 */
#include "casework/archive/archive_drafts.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <mutex>
#include <random>
#include <set>

#include "casework/archive/archive_pack_checks.h"
#include "casework/archive/archive_units.h"
#include "case/materials/root_observation.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/json_text.h"

namespace qm::archive {

namespace fs = std::filesystem;
using core::Json;

namespace {

// The texts saying the stored draft was not overwritten hold because each is returned before the
// rename. A new error path that uses one of them must keep to that.
constexpr const char* kUnreadable = "归档草稿无法读取，原草稿未覆盖。";
constexpr const char* kInvalidFile = "归档草稿文件无效，原草稿未覆盖。";
constexpr const char* kDamaged = "归档草稿损坏或版本不兼容，原草稿未覆盖。";
constexpr const char* kOtherVersion = "归档草稿来自其他版本，原草稿未覆盖。";
constexpr const char* kAlreadyUnit = "归档草稿已是单元版本，原草稿未覆盖。";
constexpr const char* kConflict = "归档草稿已被其他窗口更新，请重新打开后继续，当前内容尚未保存。";
constexpr const char* kTooLong = "归档草稿过长，未保存。请缩小范围后重试，原草稿未覆盖。";
constexpr const char* kCannotSave = "归档草稿无法保存。";
constexpr const char* kBadStep = "归档草稿版本或步骤无效。";
constexpr const char* kTooManyUnits = "归档单元超过2000个，未保存。请缩小范围后重试，原草稿未覆盖。";
constexpr const char* kTooManySources = "归档来源超过8000个，未保存。请缩小范围后重试，原草稿未覆盖。";
constexpr const char* kNotRelative = "归档来源必须是本案相对路径。";
constexpr const char* kBadDigest = "来源摘要无效。";
constexpr const char* kBadUnitId = "归档单元身份不在本案计划内。";
constexpr const char* kBadOrder = "归档单元顺序与单元不一致。";

// One lock for every case's draft: a save's revision check and its rename
// never interleave with another save.
std::mutex g_draft_lock;
// Runs with g_draft_lock held, after the temporary file is synced and closed and before the
// rename. It must not call a function here that takes the lock, because std::mutex is not
// recursive.
std::function<void()> g_commit_seam;

// A JSON integer that is not negative, written signed or unsigned.
bool is_unsigned(const Json& v) {
    // A value assigned from an int, such as the version 2 set in migrate_sort_draft, is held as
    // signed, so both forms must pass. Unsigned is tested first, so a value beyond the signed
    // range is not read as int64.
    return v.is_number_unsigned() || (v.is_number_integer() && v.get<std::int64_t>() >= 0);
}

// The length must match exactly, and upper-case digits are refused.
bool is_lower_hex(std::string_view s, std::size_t n) {
    if (s.size() != n) return false;
    return std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// ---------------------------------------------------------------- record checks

enum class T { Uint, Step, Bool, Text, Retention, TextMap, TextList, OptTextList, Decisions, Units, Assignments, Summary, Snapshots };

// One row of a record's member table. A fallback is copied into the decoded record without a type
// check, so it has to be valid for its type already.
struct Member {
    const char* key;
    T type;
    bool required;
    Json fallback;  // used when absent and not required
};

std::string type_error(const Json& v, const char* expected) {
    return "invalid type: " + core::describe_json_value(v) + ", expected " + expected;
}

// Checks only, and stops at the first error. decode_record decodes the same items again afterwards
// and relies on this pass having accepted them, so the two must use the same item decoders.
std::expected<void, std::string> check_type(const Json& v, T type) {
    switch (type) {
        case T::Uint:
            // The sign test comes first because the conversion to uint64 is meaningful only for
            // non-negative integers. 4294967295 passes and 4294967296 does not.
            if (!is_unsigned(v) || v.get<std::uint64_t>() > 0xffffffffu) return std::unexpected(type_error(v, "u32"));
            return {};
        case T::Step:
            // This is only the width of the number. That a step must be 1 or 2 is checked later,
            // by read_unlocked for stored drafts and check_step for saves.
            if (!is_unsigned(v) || v.get<std::uint64_t>() > 255) return std::unexpected(type_error(v, "u8"));
            return {};
        case T::Bool:
            if (!v.is_boolean()) return std::unexpected(type_error(v, "a boolean"));
            return {};
        case T::Text:
            if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
            return {};
        case T::Retention:
            if (!v.is_string()) return std::unexpected(type_error(v, "a string"));
            if (v != "permanent" && v != "long20" && v != "short10") {
                return std::unexpected("unknown variant `" + v.get<std::string>() +
                                       "`, expected one of `permanent`, `long20`, `short10`");
            }
            return {};
        case T::TextMap:
            if (!v.is_object()) return std::unexpected(type_error(v, "a map"));
            for (const auto& [k, item] : v.items()) {
                if (!item.is_string()) return std::unexpected(type_error(item, "a string"));
            }
            return {};
        case T::OptTextList:
            // Null passes here and is kept as null, which migrate_sort_draft reads as no custom
            // order. Anything else must be an ordinary list of texts.
            if (v.is_null()) return {};
            [[fallthrough]];
        case T::TextList:
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            for (const Json& item : v) {
                if (!item.is_string()) return std::unexpected(type_error(item, "a string"));
            }
            return {};
        case T::Summary:
            if (v.is_null()) return {};
            // The decoded summary is dropped; only its error matters at this point.
            if (auto summary = decode_summary_draft(v); !summary) return std::unexpected(summary.error());
            return {};
        case T::Assignments:
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            for (const Json& item : v) {
                if (auto row = decode_sort_assignment(item); !row) return std::unexpected(row.error());
            }
            return {};
        case T::Decisions:
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            for (const Json& item : v) {
                if (auto decision = decode_duplicate_decision(item); !decision) return std::unexpected(decision.error());
            }
            return {};
        case T::Units:
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            for (const Json& item : v) {
                if (auto unit = decode_archive_unit(item); !unit) return std::unexpected(unit.error());
            }
            return {};
        case T::Snapshots:
            if (!v.is_array()) return std::unexpected(type_error(v, "a sequence"));
            for (const Json& item : v) {
                if (!item.is_object()) return std::unexpected(type_error(item, "a map"));
                for (const auto& [k, field] : item.items()) {
                    // Keys and value types are checked here, but not whether the path is relative
                    // or the digest well formed. save_unit_draft does that.
                    if (k != "relPath" && k != "contentSha256" && k != "contentKey") {
                        return std::unexpected("unknown field `" + k +
                                               "`, expected one of `relPath`, `contentSha256`, `contentKey`");
                    }
                    if (!field.is_string()) return std::unexpected(type_error(field, "a string"));
                }
                if (!item.contains("relPath")) return std::unexpected(std::string("missing field `relPath`"));
            }
            return {};
    }
    return {};
}

// Unknown keys are refused first, then the members are taken in table order. The result holds
// every member of the table, given or filled from its fallback, so code that receives a decoded
// state can use at() without testing for presence.
std::expected<Json, std::string> decode_record(const Json& value, const std::vector<Member>& members) {
    if (!value.is_object()) return std::unexpected(type_error(value, "a map"));
    for (const auto& [key, v] : value.items()) {
        const bool known = std::any_of(members.begin(), members.end(), [&](const Member& m) { return key == m.key; });
        if (!known) {
            std::string allowed;
            for (const Member& m : members) allowed += (allowed.empty() ? "`" : ", `") + std::string(m.key) + "`";
            return std::unexpected("unknown field `" + key + "`, expected one of " + allowed);
        }
    }
    Json out = Json::object();
    for (const Member& m : members) {
        auto it = value.find(m.key);
        if (it == value.end()) {
            if (m.required) return std::unexpected("missing field `" + std::string(m.key) + "`");
            out[m.key] = m.fallback;
            continue;
        }
        // Must stay ahead of the branches below, which dereference decoder results without looking
        // at them.
        if (auto ok = check_type(*it, m.type); !ok) return std::unexpected(ok.error());
        if (m.type == T::Decisions) {
            // Read by the pack's own reader: unlisted keys are not written back.
            Json list = Json::array();
            // The dereference holds because check_type has just decoded this same item
            // successfully.
            for (const Json& item : *it) list.push_back(duplicate_decision_json(*decode_duplicate_decision(item)));
            out[m.key] = std::move(list);
        } else if (m.type == T::Units || m.type == T::Assignments) {
            Json list = Json::array();
            for (const Json& item : *it) {
                list.push_back(m.type == T::Units ? *decode_archive_unit(item) : *decode_sort_assignment(item));
            }
            out[m.key] = std::move(list);
        } else if (m.type == T::Summary && !it->is_null()) {
            // A null summary skips this branch and is copied unchanged by the last one.
            out[m.key] = *decode_summary_draft(*it);
        } else if (m.type == T::Snapshots) {
            Json snaps = Json::array();
            for (const Json& item : *it) {
                // A missing digest or key becomes an empty text, so each decoded snapshot has the
                // same three members.
                snaps.push_back(Json{{"relPath", item.at("relPath")},
                                     {"contentSha256", item.value("contentSha256", Json(""))},
                                     {"contentKey", item.value("contentKey", Json(""))}});
            }
            out[m.key] = std::move(snaps);
        } else {
            out[m.key] = *it;
        }
    }
    return out;
}

// Members of a version 1 state. The four optional ones have fallbacks, so a draft stored without
// them still decodes: a null summary and order, and empty lists that migrate_sort_draft can loop
// over.
const std::vector<Member>& sort_members() {
    static const std::vector<Member> m = {
        {"version", T::Uint, true, nullptr},          {"step", T::Step, true, nullptr},
        {"assignments", T::Assignments, true, nullptr}, {"retention", T::Retention, true, nullptr},
        {"closedOn", T::Text, true, nullptr},         {"closedTouched", T::Bool, true, nullptr},
        {"excludeReasons", T::TextMap, true, nullptr}, {"summary", T::Summary, false, nullptr},
        {"dirtyFields", T::TextList, true, nullptr},  {"orderedRelPaths", T::OptTextList, false, nullptr},
        {"materialSnapshot", T::Text, true, nullptr}, {"needsRefresh", T::Bool, true, nullptr},
        {"duplicateDecisions", T::Decisions, false, Json::array()},
        {"identityReviewRelPaths", T::TextList, false, Json::array()},
    };
    return m;
}

// Members of a version 2 state, where only the summary may be absent. migrate_sort_draft builds
// this shape by hand and does not pass its result through this table, so a member added here has
// to be added there too.
const std::vector<Member>& unit_members() {
    static const std::vector<Member> m = {
        {"version", T::Uint, true, nullptr},
        {"step", T::Step, true, nullptr},
        {"units", T::Units, true, nullptr},
        {"unitOrder", T::TextList, true, nullptr},
        {"orderCustomized", T::Bool, true, nullptr},
        {"retention", T::Retention, true, nullptr},
        {"closedOn", T::Text, true, nullptr},
        {"closedTouched", T::Bool, true, nullptr},
        {"excludeReasons", T::TextMap, true, nullptr},
        {"summary", T::Summary, false, nullptr},
        {"dirtyFields", T::TextList, true, nullptr},
        {"duplicateDecisions", T::Decisions, true, nullptr},
        {"identityReviewRelPaths", T::TextList, true, nullptr},
        {"sourceSnapshots", T::Snapshots, true, nullptr},
        {"needsRefresh", T::Bool, true, nullptr},
    };
    return m;
}

// Both readers need a decoded state: at() throws when the member is missing.
std::uint64_t step_of(const Json& state) { return state.at("step").get<std::uint64_t>(); }
std::uint64_t version_of(const Json& state) { return state.at("version").get<std::uint64_t>(); }

// ---------------------------------------------------------------- the file

std::expected<StoredArchiveDraft, std::string> read_unlocked(const fs::path& v5_dir, std::string_view case_id) {
    // The caller holds g_draft_lock if it means to act on the result. A missing file is no error
    // but gives a default StoredArchiveDraft, so a first save passes through the same revision
    // check as later ones.
    const fs::path path = archive_draft_path(v5_dir, case_id);
    struct stat st {};
    // lstat looks at the link and not its target, so a symbolic link in the draft's place fails
    // the regular file test below.
    if (::lstat(path.c_str(), &st) != 0) {
        if (errno == ENOENT) return StoredArchiveDraft{};
        return std::unexpected(std::string(kUnreadable));
    }
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > kMaxDraftFileBytes) {
        return std::unexpected(std::string(kInvalidFile));
    }
    // O_NOFOLLOW repeats the refusal of links, in case the path was replaced after lstat.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return std::unexpected(std::string(kUnreadable));
    std::string bytes;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            // A signal may interrupt the read before any data arrives; the read is simply tried
            // again.
            if (errno == EINTR) continue;
            ::close(fd);
            return std::unexpected(std::string(kUnreadable));
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
        // The size is checked again because the file can grow after lstat. At most one buffer,
        // 65536 bytes, is held beyond the limit before the read stops.
        if (bytes.size() > kMaxDraftFileBytes) {
            ::close(fd);
            return std::unexpected(std::string(kInvalidFile));
        }
    }
    ::close(fd);
    // With duplicates refused, a file cannot carry two revisions or two states with one of them
    // silently winning.
    auto parsed = core::parse_json(bytes, {.duplicate_keys = core::DuplicateKeys::Refuse});
    if (!parsed || !parsed->is_object()) return std::unexpected(std::string(kDamaged));
    auto state_it = parsed->find("state");
    if (state_it == parsed->end() || !state_it->is_object()) return std::unexpected(std::string(kDamaged));
    // The version is read before the envelope's other keys and the state's members are checked. A
    // state of version 3 with members unknown here is thus reported as another version and not as
    // damaged.
    auto version_it = state_it->find("version");
    if (version_it == state_it->end() || !is_unsigned(*version_it)) {
        return std::unexpected(std::string(kDamaged));
    }
    const std::uint64_t version = version_it->get<std::uint64_t>();
    if (version != 1 && version != 2) return std::unexpected(std::string(kOtherVersion));
    for (const auto& [key, v] : parsed->items()) {
        if (key != "revision" && key != "state") return std::unexpected(std::string(kDamaged));
    }
    auto revision_it = parsed->find("revision");
    if (revision_it == parsed->end() || !is_unsigned(*revision_it)) {
        return std::unexpected(std::string(kDamaged));
    }
    // The version picks the table. The decoder's detailed error is replaced by the general text
    // for a damaged draft.
    auto state = version == 1 ? decode_sort_draft_state(*state_it) : decode_unit_draft_state(*state_it);
    if (!state) return std::unexpected(std::string(kDamaged));
    const std::uint64_t step = step_of(*state);
    // The decoder accepts any step up to 255, so 0 or 3 gets this far and is refused as coming
    // from another version.
    if (step != 1 && step != 2) return std::unexpected(std::string(kOtherVersion));
    StoredArchiveDraft out;
    out.kind = version == 1 ? StoredArchiveDraft::Kind::Sort : StoredArchiveDraft::Kind::Unit;
    out.revision = revision_it->get<std::uint64_t>();
    out.state = std::move(*state);
    return out;
}

// The suffix only makes a clash unlikely; O_EXCL at the open is what guarantees a new file.
std::string random_suffix() {
    static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    thread_local std::mt19937_64 rng{std::random_device{}()};
    // The array has 62 characters and a terminating zero, so sizeof is 63 and the last valid index
    // is 61. The distribution includes both ends.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kChars - 2);
    std::string s;
    for (int i = 0; i < 6; ++i) s.push_back(kChars[pick(rng)]);
    return s;
}

// write may take only part of the bytes, so the loop drops what was taken and goes on. True means
// that fsync succeeded too, which has to happen before the rename makes the file the draft.
bool write_all_and_sync(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return ::fsync(fd) == 0;
}

// The caller must hold g_draft_lock from reading current until this returns; otherwise another
// save could slip in between the comparison and the rename. Returns the new revision.
std::expected<std::uint64_t, std::string> write_unlocked(const fs::path& v5_dir, std::string_view case_id,
                                                         const StoredArchiveDraft& current,
                                                         std::uint64_t expected_revision, const Json& state) {
    // If two windows both loaded revision 4, the first save stores 5. The second still expects 4
    // while current holds 5, so it is refused and the first window's work stays.
    if (expected_revision != current.revision) return std::unexpected(std::string(kConflict));
    Json envelope = Json::object();
    envelope["revision"] = 0;
    // Members in byte order at every depth: the file does not depend on the
    // order of a save.
    envelope["state"] = core::with_sorted_keys(state);
    if (core::to_json_text(envelope).size() > kMaxDraftFileBytes) return std::unexpected(std::string(kTooLong));
    // Adding one to the largest value would wrap to 0 and make a new draft look like an old one.
    if (expected_revision == std::numeric_limits<std::uint64_t>::max()) {
        return std::unexpected(std::string("归档草稿版本已超出范围。"));
    }
    envelope["revision"] = expected_revision + 1;
    const std::string bytes = core::to_json_text(envelope);
    if (bytes.size() > kMaxDraftFileBytes) return std::unexpected(std::string(kTooLong));
    const fs::path path = archive_draft_path(v5_dir, case_id);
    const fs::path folder = path.parent_path();
    if (folder.empty()) return std::unexpected(std::string("归档草稿位置无效。"));
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(std::string("归档草稿目录无法创建。"));
    fs::path temp;
    int fd = -1;
    for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
        // The temporary file lies in the draft's own folder because rename cannot move a file
        // across file systems.
        temp = folder / (".tmp" + random_suffix());
        fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        // Only a name that is already taken is worth another try, up to 16 names. Other errors
        // would come back with the next name as well.
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) return std::unexpected(std::string(kCannotSave));
    const bool written = write_all_and_sync(fd, bytes);
    // Closed whether or not the write succeeded, so the descriptor is not leaked. A failed close
    // counts as a failed write, since it can report an error that came late.
    const bool closed = ::close(fd) == 0;
    if (!written || !closed) {
        ::unlink(temp.c_str());
        return std::unexpected(std::string("归档草稿写入失败，原草稿未覆盖。"));
    }
    if (g_commit_seam) g_commit_seam();
    // rename replaces the old file in one step, so a reader opening the path finds either the
    // whole old draft or the whole new one. On failure the old draft is still there and only the
    // temporary file is removed.
    if (::rename(temp.c_str(), path.c_str()) != 0) {
        ::unlink(temp.c_str());
        return std::unexpected(std::string("归档草稿提交失败，原草稿未覆盖。"));
    }
    // The rename itself reaches the disk with the folder.
    if (const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
        (void)::fsync(dir);
        ::close(dir);
    }
    // The new file is in place by now. The caller must expect this revision in its next save.
    return expected_revision + 1;
}

// version is the shape that the calling save function stores, so a unit state cannot be written
// through save_sort_draft, nor a sort state through save_unit_draft. The state must be decoded
// already.
std::expected<void, std::string> check_step(const Json& state, std::uint64_t version) {
    if (version_of(state) != version) return std::unexpected(std::string(kBadStep));
    const std::uint64_t step = step_of(state);
    if (step != 1 && step != 2) return std::unexpected(std::string(kBadStep));
    return {};
}

}  // namespace

bool is_case_relative_path(std::string_view path) { return materials::is_safe_relative_path(path); }

// Three characters of prefix and 16 hex digits make 19, as in au_0123456789abcdef. The length test
// comes first, so substr stays in range.
bool is_valid_unit_id(std::string_view id) { return id.size() == 19 && id.starts_with("au_") && is_lower_hex(id.substr(3), 16); }

// The version's value is not compared here: any u32 decodes. read_unlocked and check_step decide
// which version belongs to which table.
std::expected<Json, std::string> decode_sort_draft_state(const Json& value) { return decode_record(value, sort_members()); }
std::expected<Json, std::string> decode_unit_draft_state(const Json& value) { return decode_record(value, unit_members()); }

// Works in memory only; the stored file stays at version 1 until save_unit_draft replaces it.
// Apart from the version nothing is checked up front, so the state must come from
// decode_sort_draft_state, which fills the members read with at().
std::expected<Json, std::string> migrate_sort_draft(const Json& sort_state) {
    if (!sort_state.is_object() || sort_state.value("version", Json()) != 1) {
        return std::unexpected(std::string("只能从第一版草稿迁到归档单元。"));
    }
    struct Snapshot {
        std::string rel_path, digest, key;
    };
    std::vector<Snapshot> snapshots;
    // The snapshot is JSON text inside a string member. If it does not parse to a list, the
    // migration goes on without snapshots, and each unit ends up with no digest and marked for
    // source review.
    if (auto list = core::parse_json(core::json_text_member_or(sort_state, "materialSnapshot"));
        list && list->is_array()) {
        for (const Json& entry : *list) {
            // Of an entry, position 0 is the path, 3 the content key and 4, if there, the digest.
            // Entries that are too short, have no text path or leave the case folder are skipped
            // and do not fail the migration.
            if (!entry.is_array() || entry.size() < 4 || !entry[0].is_string()) continue;
            const std::string rel = entry[0].get<std::string>();
            if (!is_case_relative_path(rel)) continue;
            Snapshot s{rel, "", entry[3].is_string() ? entry[3].get<std::string>() : ""};
            // An entry of four items, or one whose fifth is not a SHA-256 in hex, keeps an empty
            // digest and so cannot count as verified.
            if (entry.size() > 4 && entry[4].is_string() && core::is_sha256_hex(entry[4].get<std::string>())) {
                s.digest = entry[4].get<std::string>();
            }
            snapshots.push_back(std::move(s));
        }
    }
    std::map<std::string, const Snapshot*> by_path;
    // The map points into snapshots, which must not grow or move while the map is in use.
    for (const Snapshot& s : snapshots) by_path[s.rel_path] = &s;  // the later one counts
    std::set<std::string> review;
    for (const Json& p : sort_state.at("identityReviewRelPaths")) review.insert(p.get<std::string>());

    const Json& rows = sort_state.at("assignments");
    // Exactly 2000 rows still pass, the same limit as in save_unit_draft.
    if (rows.size() > 2000) return std::unexpected(std::string(kTooManyUnits));
    Json units = Json::array();
    std::map<std::string, std::string> id_of_path;
    std::vector<std::string> ids;
    for (const Json& row : rows) {
        const std::string rel = core::json_text_member_or(row, "relPath");
        // The saved order is translated through one id per path, so a second row with the same
        // path would be ambiguous. The whole migration is refused.
        if (id_of_path.contains(rel)) return std::unexpected("同一相对路径不能收成一行：" + rel);
        const auto snap = by_path.find(rel);
        const std::string digest = snap == by_path.end() ? "" : snap->second->digest;
        const std::string key = snap == by_path.end() ? "" : snap->second->key;
        // A digest alone is not enough: a path listed for identity review stays unverified, and
        // its unit gets sourceReviewRequired.
        const bool verified = !digest.empty() && !review.contains(rel);
        const std::string code = core::json_text_member_or(row, "code");
        const std::string category_source = core::json_text_member_or(row, "categorySource");
        const std::string reason = core::json_text_member_or(row, "reason");
        // Signs of a manual or remembered category are tested before the code. A row with code
        // unclassified and categorySource manual therefore becomes confirmed, not unrecognized; a
        // row matching neither test stays a suggestion.
        std::string review_state = "suggestion";
        if (category_source == "manual" || category_source == "memory:path" || category_source == "memory:unit" ||
            reason == "manual" || reason == "manual:both" || reason.starts_with("manual:category")) {
            review_state = "confirmed";
        } else if (code == "unclassified") {
            review_state = "unrecognized";
        }
        Json source = Json::object();
        source["relPath"] = rel;
        source["contentSha256"] = digest;
        source["sourceVerified"] = verified;
        source["contentKey"] = key;
        source["coverage"] = Json{{"kind", "file"}};
        // Only the source goes into the id, not the code, name or stage of the row.
        auto computed = compute_unit_id(Json::array({source}));
        if (!computed) return std::unexpected(computed.error());
        const std::string id = *computed;
        Json unit = Json::object();
        unit["unitId"] = id;
        unit["sources"] = Json::array({source});
        for (const char* k : {"code", "confidence", "reason", "normalizedName", "procedureStage", "categorySource",
                              "stageSource", "suggestedStage"}) {
            // A member the row lacks is left out rather than filled in; decode_archive_unit then
            // accepts or refuses the unit.
            if (auto it = row.find(k); it != row.end()) unit[k] = *it;
        }
        unit["sourceRole"] = "unknown";
        unit["sourceRoleSource"] = "";
        unit["reviewState"] = review_state;
        unit["duplicateGroupId"] = "";
        unit["exclusionReason"] = "";
        unit["sourceReviewRequired"] = !verified;
        unit["suggestionStale"] = false;
        auto decoded = decode_archive_unit(unit);  // members in their written order
        if (!decoded) return std::unexpected(decoded.error());
        units.push_back(std::move(*decoded));
        id_of_path[rel] = id;
        ids.push_back(id);
    }
    Json order = Json::array();
    std::set<std::string> taken;
    const Json& ordered = sort_state.at("orderedRelPaths");
    // Saved paths come first, then the remaining units in row order. With rows a, b, c and a saved
    // order b, x, a, the result is b, a, c: x has no unit and is dropped. The taken set keeps each
    // id to one place.
    if (ordered.is_array()) {
        for (const Json& p : ordered) {
            auto it = id_of_path.find(p.get<std::string>());
            if (it != id_of_path.end() && taken.insert(it->second).second) order.push_back(it->second);
        }
    }
    for (const std::string& id : ids) {
        if (taken.insert(id).second) order.push_back(id);
    }
    Json snapshot_list = Json::array();
    // Snapshots without a matching row are carried over as well.
    for (const Snapshot& s : snapshots) {
        snapshot_list.push_back(Json{{"relPath", s.rel_path}, {"contentSha256", s.digest}, {"contentKey", s.key}});
    }
    Json out = Json::object();
    out["version"] = 2;
    out["step"] = sort_state.at("step");
    out["units"] = std::move(units);
    out["unitOrder"] = std::move(order);
    // Any stored list counts as customized, even an empty one; only null does not.
    out["orderCustomized"] = ordered.is_array();
    for (const char* k : {"retention", "closedOn", "closedTouched", "excludeReasons", "summary", "dirtyFields",
                          "duplicateDecisions", "identityReviewRelPaths"}) {
        out[k] = sort_state.at(k);
    }
    out["sourceSnapshots"] = std::move(snapshot_list);
    out["needsRefresh"] = sort_state.at("needsRefresh");
    return out;
}

// Hashing the case id gives a file name of fixed length with no path separators, whatever the id
// contains.
fs::path archive_draft_path(const fs::path& v5_dir, std::string_view case_id) {
    return v5_dir / "archive-drafts" / (core::sha256_hex(case_id) + ".json");
}

// Takes no lock. Saves replace the file by rename, so this still reads one whole draft, though a
// save may make it outdated at once.
std::expected<StoredArchiveDraft, std::string> read_stored_draft(const fs::path& v5_dir, std::string_view case_id) {
    return read_unlocked(v5_dir, case_id);
}

// Gives a unit state whichever version is stored, and writes nothing. No draft is an empty
// optional, not an error.
std::expected<std::optional<PeekedUnitDraft>, std::string> peek_unit_draft(const fs::path& v5_dir,
                                                                           std::string_view case_id) {
    std::lock_guard lock(g_draft_lock);
    auto current = read_unlocked(v5_dir, case_id);
    if (!current) return std::unexpected(current.error());
    switch (current->kind) {
        case StoredArchiveDraft::Kind::Absent:
            return std::optional<PeekedUnitDraft>();
        case StoredArchiveDraft::Kind::Unit:
            return PeekedUnitDraft{current->revision, false, std::move(current->state)};
        case StoredArchiveDraft::Kind::Sort: {
            auto migrated = migrate_sort_draft(current->state);
            if (!migrated) return std::unexpected(migrated.error());
            // The flag marks a migrated state. The revision is still that of the stored sort
            // draft, and save_unit_draft needs it to put the units in that draft's place.
            return PeekedUnitDraft{current->revision, true, std::move(*migrated)};
        }
    }
    return std::optional<PeekedUnitDraft>();
}

std::expected<std::optional<StoredArchiveDraft>, std::string> load_sort_draft(const fs::path& v5_dir,
                                                                              std::string_view case_id) {
    std::lock_guard lock(g_draft_lock);
    auto current = read_unlocked(v5_dir, case_id);
    if (!current) return std::unexpected(current.error());
    if (current->kind == StoredArchiveDraft::Kind::Absent) return std::optional<StoredArchiveDraft>();
    // A unit draft is an error here and not an empty result, so the caller does not mistake it for
    // a case without a draft.
    if (current->kind == StoredArchiveDraft::Kind::Unit) return std::unexpected(std::string(kAlreadyUnit));
    return std::optional<StoredArchiveDraft>(std::move(*current));
}

// Expects a state from decode_sort_draft_state.
std::expected<std::uint64_t, std::string> save_sort_draft(const fs::path& v5_dir, std::string_view case_id,
                                                          const Json& state, std::uint64_t expected_revision) {
    if (auto ok = check_step(state, 1); !ok) return std::unexpected(ok.error());
    std::lock_guard lock(g_draft_lock);
    auto current = read_unlocked(v5_dir, case_id);
    if (!current) return std::unexpected(current.error());
    // The step to units goes one way: once a unit draft is stored, a window still holding a sort
    // state cannot put it back, even with the right revision.
    if (current->kind == StoredArchiveDraft::Kind::Unit) return std::unexpected(std::string(kAlreadyUnit));
    return write_unlocked(v5_dir, case_id, *current, expected_revision, state);
}

// Expects a state from decode_unit_draft_state. Checks that need only the state run before the
// lock; those that compare with the stored draft run under it. A stored sort draft may be replaced
// here, which completes a migration.
std::expected<std::uint64_t, std::string> save_unit_draft(const fs::path& v5_dir, std::string_view case_id,
                                                          const Json& state, std::uint64_t expected_revision) {
    if (auto ok = check_step(state, 2); !ok) return std::unexpected(ok.error());
    const Json& units = state.at("units");
    if (units.size() > 2000) return std::unexpected(std::string(kTooManyUnits));
    std::size_t sources = 0;
    for (const Json& unit : units) {
        // The limit applies to the sources of all units together: two units with 5000 sources each
        // are refused although neither exceeds 8000 alone.
        if (auto it = unit.find("sources"); it != unit.end() && it->is_array()) sources += it->size();
    }
    if (sources > 8000 || state.at("sourceSnapshots").size() > 8000) return std::unexpected(std::string(kTooManySources));
    for (const Json& snap : state.at("sourceSnapshots")) {
        if (!is_case_relative_path(core::json_text_member_or(snap, "relPath")))
            return std::unexpected(std::string(kNotRelative));
        const std::string digest = core::json_text_member_or(snap, "contentSha256");
        // An empty digest is allowed and means that none is recorded, as migration leaves it for
        // entries without one.
        if (!digest.empty() && !core::is_sha256_hex(digest)) return std::unexpected(std::string(kBadDigest));
    }
    std::lock_guard lock(g_draft_lock);
    auto current = read_unlocked(v5_dir, case_id);
    if (!current) return std::unexpected(current.error());
    // Ids already in the stored unit draft, passed on for the unit check. The set is empty when
    // there is no draft yet or a sort draft is stored.
    std::set<std::string> known;
    if (current->kind == StoredArchiveDraft::Kind::Unit) {
        for (const Json& unit : current->state.at("units")) known.insert(core::json_text_member_or(unit, "unitId"));
    }
    if (auto ok = validate_archive_units(state.at("units"), state.at("unitOrder"), known); !ok) {
        return std::unexpected(ok.error());
    }
    return write_unlocked(v5_dir, case_id, *current, expected_revision, state);
}

// The ids come back sorted and without duplicates, not in the draft's unit order. A missing draft
// or a sort draft gives an empty list.
std::expected<std::vector<std::string>, std::string> stored_unit_ids(const fs::path& v5_dir,
                                                                     std::string_view case_id) {
    auto current = read_unlocked(v5_dir, case_id);
    if (!current) return std::unexpected(current.error());
    std::set<std::string> ids;
    if (current->kind == StoredArchiveDraft::Kind::Unit) {
        for (const Json& unit : current->state.at("units")) ids.insert(core::json_text_member_or(unit, "unitId"));
    }
    return std::vector<std::string>(ids.begin(), ids.end());
}

// Takes no lock, so call it while no save is running. An empty function removes the seam.
void set_draft_commit_seam(std::function<void()> seam) { g_commit_seam = std::move(seam); }

}  // namespace qm::archive
