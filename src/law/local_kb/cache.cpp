/*
 * Renders search answers as note texts and finds cached notes again through one JSON index.
 * kb_cache_key hashes the tool and its canonical arguments into the index key; a lookup loads the
 * index, takes the entry's file name and time, and returns the note unless it is missing or too
 * old. The index is replaced as a whole, so two overlapping rounds of load, change and write would
 * lose entries; yuandian_cache_lock offers one process-wide mutex, which the functions here do not
 * take themselves. Lookups turn failures into a miss, while loading and writing the index report
 * them.
 */
#include "law/local_kb/cache.h"

#include <openssl/evp.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "foundation/base/variant.h"
#include "foundation/core/fs.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/settings_record.h"

namespace qm::local_kb {

namespace fs = std::filesystem;
using core::Json;

namespace {

void canonical_string(std::string& out, std::string_view s) {
    out += '"';
    for (unsigned char c : s) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (c < 0x20) out += fmt::format("\\u{:04x}", c);
                else out += static_cast<char>(c);
        }
    }
    out += '"';
}

// Sorted keys and fixed ", " and ": " separators at every level make the text independent of
// member order: {"b":1,"a":[2]} becomes {"a": [2], "b": 1}. A change to this format changes the
// cache keys, and entries already in the index are no longer found.
void canonical_into(std::string& out, const Json& v) {
    if (v.is_object()) {
        std::vector<std::string> keys;
        for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
        std::sort(keys.begin(), keys.end());
        out += '{';
        for (size_t i = 0; i < keys.size(); ++i) {
            if (i) out += ", ";
            canonical_string(out, keys[i]);
            out += ": ";
            canonical_into(out, v.at(keys[i]));
        }
        out += '}';
    } else if (v.is_array()) {
        out += '[';
        for (size_t i = 0; i < v.size(); ++i) {
            if (i) out += ", ";
            canonical_into(out, v[i]);
        }
        out += ']';
    } else if (v.is_string()) {
        canonical_string(out, v.get_ref<const std::string&>());
    } else {
        out += core::to_json_text(v);
    }
}

std::string md5_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_md5(), nullptr);
    std::string out;
    for (unsigned i = 0; i < length; ++i) out += fmt::format("{:02x}", digest[i]);
    return out;
}

std::int64_t days_from_civil(int y, unsigned m, unsigned d) {
    // January and February count as months of the year before, which puts the leap day at the end
    // of the shifted year.
    y -= m <= 2;
    const int era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 moves day 0 to 1970-01-01. That date has y 1969,
    // era 4, yoe 369, doy 306 and doe 135080: 584388 + 135080 - 719468 = 0.
    return static_cast<std::int64_t>(era) * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

std::optional<int> digits(std::string_view s) {
    // A sign or space that stoi would accept is refused first. The callers pass two or four
    // characters, so the value cannot overflow.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
    return std::stoi(std::string(s));
}

// Takes exactly YYYY-MM-DD and counts the seconds to that day's midnight without any time zone:
// 1970-01-02 gives 86400.
std::optional<std::int64_t> date_seconds(std::string_view t) {
    if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
    const auto y = digits(t.substr(0, 4)), m = digits(t.substr(5, 2)), d = digits(t.substr(8, 2));
    if (!y || !m || !d || *m < 1 || *m > 12 || *d < 1 || *d > 31) return std::nullopt;
    return days_from_civil(*y, static_cast<unsigned>(*m), static_cast<unsigned>(*d)) * 86400;
}

}  // namespace

std::string canonical_cache_json(const Json& value) {
    std::string out;
    canonical_into(out, value);
    return out;
}

// The tool goes into the hash as well as the prefix; of the 32 hex digits the first 12 are kept.
std::string kb_cache_key(std::string_view tool, const Json& args) {
    const std::string text = std::string(tool) + ":" + canonical_cache_json(args);
    return std::string(tool) + "-" + md5_hex(text).substr(0, 12);
}

core::PoisonableMutex<YuandianCacheLockState>& yuandian_cache_lock() {
    // Allocated once and never freed, so the mutex outlives static destruction and late threads
    // can still lock it at exit.
    static auto* lock = new core::PoisonableMutex<YuandianCacheLockState>();
    return *lock;
}

std::optional<KbLayout> ensure_yuandian_cache_paths(const settings::Settings& s) {
    if (!s.local_kb_root || core::is_blank(*s.local_kb_root)) return std::nullopt;
    // This refusal has to precede create_directories, which would already have changed the refused
    // folder.
    if (auto variant = base::current_app_variant(); variant && points_to_stable_default_kb(*variant, *s.local_kb_root))
        return std::nullopt;
    const fs::path root(expand_home_path(*s.local_kb_root));
    struct stat st {};
    // The root itself must exist; create_directories would otherwise build a mistyped path in
    // full. stat follows links, so a link to a directory will do.
    if (::stat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    KbLayout layout = cache_layout_for_root(root);
    std::error_code ec;
    fs::create_directories(layout.cache_dir, ec);
    if (ec || ::stat(layout.cache_dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return layout;
}

std::expected<CacheIndex, LocalKbError> load_yuandian_cache_index(const KbLayout& layout) {
    struct stat st {};
    // With no index file the cache counts as empty, so a first use is no error.
    if (::stat(layout.index_path.c_str(), &st) != 0) return CacheIndex{};
    auto text = core::read_file(layout.index_path);
    if (!text) return std::unexpected(LocalKbError::of(LocalKbError::Kind::Io, text.error().text()));
    return parse_yuandian_cache_index(*text);
}

// All or nothing: one malformed entry fails the whole index, while unknown extra members are
// ignored.
std::expected<CacheIndex, LocalKbError> parse_yuandian_cache_index(std::string_view text) {
    if (core::is_blank(text)) return CacheIndex{};
    auto parsed = core::parse_json(text);
    if (!parsed) return std::unexpected(LocalKbError::of(LocalKbError::Kind::Json, parsed.error().text()));
    if (!parsed->is_object())
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::Json, "invalid type: expected a map"));
    CacheIndex index;
    for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const Json& e = it.value();
        if (!e.is_object())
            return std::unexpected(LocalKbError::of(LocalKbError::Kind::Json, "invalid type: expected struct CacheEntry"));
        CacheIndexEntry entry;
        // names[i] is the key whose text goes to fields[i]. A new field needs both arrays, the
        // loop bound and the writer changed together.
        std::string* fields[] = {&entry.path, &entry.query_type, &entry.summary, &entry.cached_at};
        const char* names[] = {"path", "query_type", "summary", "cached_at"};
        for (int i = 0; i < 4; ++i) {
            const auto f = e.find(names[i]);
            if (f == e.end())
                return std::unexpected(LocalKbError::of(LocalKbError::Kind::Json, std::string("missing field `") + names[i] + "`"));
            if (!f->is_string())
                return std::unexpected(LocalKbError::of(LocalKbError::Kind::Json,
                                                        std::string("invalid type: field `") + names[i] + "`, expected a string"));
            *fields[i] = f->get<std::string>();
        }
        index[it.key()] = std::move(entry);
    }
    return index;
}

std::expected<void, LocalKbError> write_cache_index_json(const KbLayout& layout, const CacheIndex& index,
                                                         const std::function<void()>& before_rename) {
    std::vector<const std::pair<const std::string, CacheIndexEntry>*> kept;
    for (const auto& kv : index) kept.push_back(&kv);
    // Trimming below the limit leaves room for 500 more entries before the next sort: 2000 stay as
    // they are, 2001 shrink to the newest 1500. The note files of dropped entries are not removed
    // here.
    if (kept.size() > 2000) {
        // Text order is time order because cache_time_sort_text brings both formats to one shape;
        // entries of equal time keep their order in the index.
        std::stable_sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) {
            return cache_time_sort_text(a->second.cached_at) > cache_time_sort_text(b->second.cached_at);
        });
        kept.resize(1500);
        std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    }
    Json j = Json::object();
    for (const auto* kv : kept) {
        j[kv->first] = Json{{"path", kv->second.path},
                            {"query_type", kv->second.query_type},
                            {"summary", kv->second.summary},
                            {"cached_at", kv->second.cached_at}};
    }
    std::error_code ec;
    fs::create_directories(layout.cache_dir, ec);
    if (ec) return std::unexpected(LocalKbError::io(ec.value()));
    // A torn index would lose every registration, so it is never written in place.
    if (auto w = core::atomic_replace_file_by_steps(layout.index_path, core::to_json_text_pretty(j), 0644, before_rename); !w)
        return std::unexpected(LocalKbError::of(LocalKbError::Kind::Io, w.error().error.text()));
    return {};
}

// The name is later joined to cache_dir, where a separator or ".." could lead elsewhere and an
// absolute path would replace the directory. The colon test refuses drive prefixes such as C:.
bool is_plain_cache_file_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (name.find_first_of("/\\") != std::string_view::npos) return false;
    if (name.size() >= 2 && name[1] == ':') return false;
    return true;
}

// Names must match exactly; for these tools a lookup skips the age limit.
bool is_permanent_cache_tool(std::string_view tool) {
    for (std::string_view t : {"hall_detect", "rh_ft_search", "rh_ft_detail", "rh_fg_search", "rh_fg_detail",
                               "rh_ptal_search", "rh_qwal_search", "rh_case_details", "law_vector_search",
                               "case_vector_search"})
        if (tool == t) return true;
    return false;
}

std::string cache_time_sort_text(std::string_view text) {
    // Older builds wrote RFC 3339 ("2026-03-10T17:00:00+08:00"): its wall
    // clock as written sorts among the plain local times.
    if (text.size() > 19 && text[10] == 'T' && text[13] == ':' && text[16] == ':') {
        // The offset is dropped, not applied: 2026-03-10T17:00:00+08:00 becomes 2026-03-10
        // 17:00:00.
        std::string t(text.substr(0, 19));
        t[10] = ' ';
        return t;
    }
    return std::string(text);
}

std::optional<core::SystemTime> parse_cache_timestamp(std::string_view text) {
    // Declared outside the branch because text becomes a view of it and is read until the function
    // returns.
    std::string sortable;
    if (text.size() > 19 && text[10] == 'T') {
        sortable = cache_time_sort_text(text);
        text = sortable;
    }
    if (text.size() == 19 && text[10] == ' ' && text[13] == ':' && text[16] == ':') {
        const auto day = date_seconds(text.substr(0, 10));
        const auto h = digits(text.substr(11, 2)), m = digits(text.substr(14, 2)), s = digits(text.substr(17, 2));
        // A clock time out of range, such as 25:00:00, falls through to the date alone and gives
        // midnight.
        if (day && h && m && s && *h < 24 && *m < 60 && *s < 60)
            return core::from_unix_seconds(*day + *h * 3600 + *m * 60 + *s);
    }
    if (text.size() > 10 && !core::is_char_boundary(text, 10)) return std::nullopt;
    if (const auto day = date_seconds(text.substr(0, std::min<size_t>(10, text.size())))) return core::from_unix_seconds(*day);
    return std::nullopt;
}

std::string render_search_note(std::string_view endpoint, const Json& body, std::string_view tool,
                               const Json& response, std::string_view cached_at) {
    std::vector<const Json*> items;
    if (response.is_object())
        if (auto d = response.find("data"); d != response.end()) {
            // A data array gives one item per element, another data value is a single item, and a
            // missing one leaves the count at 0. The pointers look into response.
            if (d->is_array())
                for (const auto& item : *d) items.push_back(&item);
            else
                items.push_back(&*d);
        }
    auto compact = [](const Json& v) -> std::string {
        // A value the JSON writer rejects becomes empty text, so one bad string does not stop the
        // whole note.
        try {
            return core::to_json_text(v);
        } catch (...) {
            return {};
        }
    };
    const std::string params = compact(body);
    std::string out;
    out += "---\n";
    out += fmt::format("cached_at: {}\n", cached_at);
    out += fmt::format("query_type: {}\n", endpoint);
    // JSON escapes line breaks inside strings, so the compact parameters stay on one header line.
    out += fmt::format("query_params: {}\n", params);
    out += fmt::format("summary: {}\n", tool);
    out += fmt::format("result_count: {}\n", items.size());
    out += "---\n\n";
    out += fmt::format("# 元典检索缓存: {}\n\n", endpoint);
    out += fmt::format("**查询时间:** {}\n", cached_at);
    out += fmt::format("**查询参数:** `{}`\n", params);
    out += fmt::format("**结果数量:** {}\n\n", items.size());
    out += "---\n\n";
    std::size_t n = 0;
    for (const Json* item : items) {
        out += fmt::format("### 结果 {}\n", ++n);
        if (item->is_object()) {
            std::vector<std::string> names;
            for (auto it = item->begin(); it != item->end(); ++it) names.push_back(it.key());
            std::sort(names.begin(), names.end());
            for (const auto& name : names) {
                const Json& v = item->at(name);
                // content and values that are null, false, 0 or empty get no line; true and the
                // string "0" do.
                if (name == "content" || v.is_null() || (v.is_boolean() && !v.get<bool>()) ||
                    (v.is_number() && v == Json(0)) || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                    ((v.is_array() || v.is_object()) && v.empty()))
                    continue;
                out += fmt::format("- **{}**: {}\n", name, v.is_string() ? v.get<std::string>() : compact(v));
            }
        } else {
            out += item->is_string() ? item->get<std::string>() : compact(*item);
            out += "\n";
        }
        out += "\n";
    }
    return out;
}

std::optional<YuandianCacheHit> lookup_yuandian_cache_entry(const KbLayout& layout, const std::string& key,
                                                            std::string_view query_type, const core::Clock& clock) {
    auto index = load_yuandian_cache_index(layout);
    if (!index) return std::nullopt;
    const auto it = index->find(key);
    if (it == index->end() || !is_plain_cache_file_name(it->second.path)) return std::nullopt;
    const fs::path file = layout.cache_dir / it->second.path;
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return std::nullopt;
    const auto cached = parse_cache_timestamp(it->second.cached_at);
    // A time that cannot be read makes a miss even for a tool whose entries do not age.
    if (!cached) return std::nullopt;
    const bool permanent = is_permanent_cache_tool(query_type);
    if (!permanent) {
        // cached_at is a wall-clock text compared with China Standard Time as written.
        const std::int64_t now = core::unix_seconds(clock.now()) + 8 * 3600;
        // The limit is 31 days less one second, so an entry aged exactly 31 days (2678400) is a
        // miss. A time ahead of now gives a negative difference and counts as fresh.
        if (now - core::unix_seconds(*cached) > 2'678'399) return std::nullopt;
    }
    auto text = core::read_file(file);
    if (!text) return std::nullopt;
    return YuandianCacheHit{file, std::move(*text), std::string(query_type), it->second.summary, *cached, permanent};
}

std::optional<YuandianCacheHit> lookup_yuandian_cache(const KbLayout& layout, std::string_view tool, const Json& args,
                                                      const core::Clock& clock) {
    // The tool serves as query_type too, so its name decides whether the age limit applies.
    return lookup_yuandian_cache_entry(layout, kb_cache_key(tool, args), tool, clock);
}

}  // namespace qm::local_kb
