/*
 * Hands a case a number of the form year-code-sequence and records it in a JSON store. Control
 * runs from the form filler to the allocator, which checks its input, takes the file lock, loads
 * and checks the whole store, and then either returns the number already held or derives the next
 * one and saves. The lock must be held from before the load until after the save, since the next
 * sequence is computed from what was loaded. A failure at any step comes back as a message and no
 * number is handed out.
 */
#include "casework/archive/archive_numbers.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <ctime>
#include <set>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/json.h"
#include "foundation/core/utf8.h"

namespace qm::archive {
namespace {

namespace fs = std::filesystem;

// The messages ending in a colon are prefixes to which the system's reason is appended; the one
// ending in a full stop is returned as it stands.
constexpr std::string_view kUnreadable = "归档编号记录无法读取，未生成新编号，避免撞号：";
constexpr std::string_view kDamaged = "归档编号记录已损坏，未生成新编号，避免撞号。";
constexpr std::string_view kSaveFailed = "归档编号无法保存，未生成新编号，避免撞号：";

fs::path archives_dir(const fs::path& data_root) { return data_root / "archives"; }

// Takes the error code as an argument because building strings may overwrite errno before it is
// read.
std::string with_os_text(std::string_view head, int err) {
    return std::string(head) + core::IoError::from_errno(err).text();
}

// An unsigned 32-bit decimal with an optional leading "+", digits only.
std::optional<uint32_t> parse_u32(std::string_view text) {
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    for (char c : text)
        if (c < '0' || c > '9') return std::nullopt;
    uint32_t value = 0;
    // Digits alone do not guarantee a fit: 4294967296 passes the loop above but is out of range
    // for from_chars, so it yields nullopt instead of wrapping to 0.
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

std::optional<long long> parse_signed_year(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // At most 12 digits are accepted, so the accumulation below cannot overflow a long long.
    if (text.empty() || text.size() > 12) return std::nullopt;
    long long value = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        value = value * 10 + (c - '0');
    }
    return negative ? -value : value;
}

bool is_valid_code(std::string_view code) {
    static const std::set<std::string_view> codes{"MS", "XS", "XZ", "ZX", "FS", "GW", "ZC", "QT"};
    return codes.contains(code);
}

// Splits on exactly two hyphens and checks each part: 2026-MS-0001 gives hyphens at 4 and 7, year
// 2026, code MS and sequence 1. A number with one hyphen, an unknown code, a year outside 1990 to
// 2200 or sequence 0 is rejected.
bool is_well_formed_number(std::string_view number) {
    const auto first = number.find('-');
    if (first == std::string_view::npos) return false;
    const auto second = number.find('-', first + 1);
    if (second == std::string_view::npos || number.find('-', second + 1) != std::string_view::npos) return false;
    const auto year = parse_signed_year(number.substr(0, first));
    if (!year || *year < 1990 || *year > 2200) return false;
    if (!is_valid_code(number.substr(first + 1, second - first - 1))) return false;
    const auto sequence = parse_u32(number.substr(second + 1));
    return sequence && *sequence != 0;
}

// Matches substrings, so a keyword counts wherever it stands in the text. The lowered copy makes
// the English words case-insensitive.
bool contains_keyword(std::string_view text, const std::string& lowered, std::initializer_list<std::string_view> words) {
    for (auto word : words)
        if (text.find(word) != std::string_view::npos || lowered.find(word) != std::string::npos) return true;
    return false;
}

// Closes the lock file, which releases the lock, on every path.
struct LockFile {
    // Stays -1 until open succeeds, so the destructor closes nothing when the lock file could not
    // be opened.
    int fd = -1;
    ~LockFile() {
        if (fd >= 0) ::close(fd);
    }
};

}  // namespace

// The order of the tests decides mixed texts: 刑事附带民事 contains both the criminal and the civil
// keyword and gets XS because the criminal test runs first. Moving a line can change the code
// given to new cases.
std::string archive_case_type_code(std::string_view case_type) {
    const std::string lowered = core::ascii_lower(case_type);
    if (contains_keyword(case_type, lowered, {"criminal", "刑事"})) return "XS";
    if (contains_keyword(case_type, lowered, {"administrative", "行政"})) return "XZ";
    if (contains_keyword(case_type, lowered, {"execution", "enforcement", "执行"})) return "ZX";
    if (contains_keyword(case_type, lowered, {"arbitration", "仲裁"})) return "ZC";
    if (contains_keyword(case_type, lowered, {"counsel", "consultant", "顾问"})) return "GW";
    if (contains_keyword(case_type, lowered, {"non_litigation", "nonlitigation", "非诉"})) return "FS";
    if (contains_keyword(case_type, lowered, {"civil", "民商", "民事"})) return "MS";
    return "QT";
}

std::expected<case_domain::NumberStore, std::string> load_numbering_store(const fs::path& data_root) {
    const fs::path path = archives_dir(data_root) / "numbering.json";
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        const int err = errno;
        // Only a store that is not there is empty; a store that cannot be
        // seen may hold every number already given.
        if (err == ENOENT) return case_domain::NumberStore{.version = 1, .assignments = {}};
        return std::unexpected(with_os_text(kUnreadable, err));
    }
    auto text = core::read_file(path);
    if (!text) return std::unexpected(std::string(kUnreadable) + text.error().text());
    // An existing but blank file is refused, not taken as a new store, because starting again at 1
    // could repeat numbers already given out.
    if (core::is_blank(*text)) return std::unexpected(std::string(kDamaged));
    auto store = case_domain::parse_number_store(*text);
    if (!store) return std::unexpected(std::string(kDamaged));
    if (store->version != 1) return std::unexpected(std::string("归档编号记录版本无法识别，未生成新编号，避免撞号。"));
    // Holds views into the strings of the store, which stay unchanged while the loop runs. One
    // malformed or repeated number refuses the whole store, so allocation never builds on partly
    // valid data.
    std::set<std::string_view> seen;
    for (const auto& [case_id, number] : store->assignments) {
        if (!is_well_formed_number(number) || !seen.insert(number).second)
            return std::unexpected(std::string("归档编号记录已损坏或重复，未生成新编号，避免撞号。"));
    }
    return store;
}

std::expected<void, std::string> save_numbering_store(const fs::path& data_root, const case_domain::NumberStore& store,
                                                      const std::function<void()>& before_rename) {
    std::string text;
    // Turning the store into text may throw; catching it here keeps failures in the returned
    // error, before the file on disk is touched.
    try {
        text = core::to_json_text_pretty(case_domain::number_store_to_json(store));
    } catch (...) {
        return std::unexpected(std::string("归档编号无法保存，未生成新编号，避免撞号。"));
    }
    auto written = core::atomic_replace_file_by_steps(archives_dir(data_root) / "numbering.json", text, 0600,
                                                      before_rename);
    if (!written) return std::unexpected(std::string(kSaveFailed) + written.error().error.text());
    return {};
}

uint32_t next_archive_sequence(const case_domain::NumberStore& store, std::string_view prefix) {
    // The trailing hyphen ends the code, so the prefix 2026-MS does not pick up an entry such as
    // 2026-MSX-0100.
    const std::string head = std::string(prefix) + "-";
    std::optional<uint32_t> largest;
    for (const auto& [case_id, number] : store.assignments) {
        if (number.size() <= head.size() || number.compare(0, head.size(), head) != 0) continue;
        const auto value = parse_u32(std::string_view(number).substr(head.size()));
        if (value && (!largest || *value > *largest)) largest = value;
    }
    if (!largest) return 1;
    // Stops at the maximum, since adding 1 would wrap to 0. With 2026-MS-4294967295 in the store
    // the same number is proposed again, and the clash check in assign_archive_number refuses it.
    return *largest == UINT32_MAX ? UINT32_MAX : *largest + 1;
}

std::expected<std::string, std::string> assign_archive_number(const fs::path& data_root, std::string_view case_id_in,
                                                              std::string_view case_type, int year,
                                                              const std::function<void()>& before_rename) {
    const std::string case_id(core::trim_unicode_whitespace(case_id_in));
    // The explicit length 3 keeps the NUL character in the search set; a plain C string would end
    // before it. These checks come before any directory or lock file is created.
    if (case_id.empty() || case_id.find_first_of(std::string_view("/\\\0", 3)) != std::string::npos ||
        case_id == "." || case_id == "..")
        return std::unexpected(std::string("案件标识无效，未生成归档编号。"));
    // The same range that is_well_formed_number accepts, so a saved number does not make the next
    // load refuse the store.
    if (year < 1990 || year > 2200) return std::unexpected(std::string("本机年度无效，未生成归档编号。"));

    const fs::path dir = archives_dir(data_root);
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return std::unexpected(with_os_text("归档编号目录无法创建，未生成新编号，避免撞号：", ec.value()));

    LockFile lock;
    // Every call opens the lock file anew, and flock belongs to that open, so threads of one
    // process exclude each other as well as other processes do.
    lock.fd = ::open((dir / "numbering.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (lock.fd < 0) return std::unexpected(with_os_text("归档编号锁无法打开，未生成新编号：", errno));
    // A signal can interrupt the wait; only EINTR is retried, and other errors end the allocation.
    int rc;
    do rc = ::flock(lock.fd, LOCK_EX);
    while (rc != 0 && errno == EINTR);
    if (rc != 0) return std::unexpected(with_os_text("归档编号锁无法取得，未生成新编号：", errno));

    // Loaded only once the lock is held; a copy read earlier could miss a number another writer
    // has just saved.
    auto store = load_numbering_store(data_root);
    if (!store) return std::unexpected(store.error());
    // An existing number wins over the year and case type passed in, and nothing is written.
    if (auto it = store->assignments.find(case_id); it != store->assignments.end()) return it->second;

    const std::string prefix = std::to_string(year) + "-" + archive_case_type_code(case_type);
    std::string sequence = std::to_string(next_archive_sequence(*store, prefix));
    // Pads to at least four digits: 1 becomes 0001, while 10000 keeps its five.
    if (sequence.size() < 4) sequence.insert(0, 4 - sequence.size(), '0');
    const std::string number = prefix + "-" + sequence;
    for (const auto& [other, held] : store->assignments)
        if (held == number) return std::unexpected(std::string("归档编号记录冲突，未生成新编号，避免撞号。"));

    store->assignments.emplace(case_id, number);
    // The new entry exists only in memory until this succeeds, so the caller gets an error, not an
    // unrecorded number, when saving fails.
    if (auto saved = save_numbering_store(data_root, *store, before_rename); !saved)
        return std::unexpected(saved.error());
    return number;
}

// Uses find, so asking about a missing key does not add it to the map.
bool form_field_is_blank(const std::map<std::string, std::string>& form_fields, const std::string& key) {
    auto it = form_fields.find(key);
    return it == form_fields.end() || core::is_blank(it->second);
}

std::expected<void, std::string> fill_archive_numbers(const fs::path& data_root, std::string_view case_id,
                                                      std::string_view case_type,
                                                      std::map<std::string, std::string>& form_fields,
                                                      std::map<std::string, std::string>& field_notes) {
    const bool internal_blank = form_field_is_blank(form_fields, "internal_no");
    const bool archive_blank = form_field_is_blank(form_fields, "archive_no");
    // With both fields filled by hand, no lock is taken and no number is used up.
    if (!internal_blank && !archive_blank) return {};
    const std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    // tm_year counts from 1900, so 126 stands for 2026. The maps are written only after this call
    // has succeeded.
    auto number = assign_archive_number(data_root, case_id, case_type, local.tm_year + 1900);
    if (!number) return std::unexpected(number.error());
    if (internal_blank) {
        form_fields["internal_no"] = *number;
        field_notes["internal_no"] = std::string(internal_no_note);
    }
    if (archive_blank) {
        form_fields["archive_no"] = *number;
        field_notes["archive_no"] = std::string(archive_no_note);
    }
    return {};
}

}  // namespace qm::archive
