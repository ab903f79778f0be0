/*
 * Locates the configured knowledge-base folder, turns knowledge-base errors into display text and
 * codes, and splits text into search terms whose clause coverage it scores. To find the folder,
 * the settings are loaded, a Dev root that names the Stable default is refused, and the remaining
 * root must be an existing directory before its cache and index paths are joined on. The scoring
 * works on parallel lists: clauses hold indices into the terms, and the match flags and document
 * frequencies use the same indices. The functions share no mutable state, so they have no required
 * call order.
 */
#include "law/local_kb/layout.h"

#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <set>

#include <fmt/format.h>

#include "foundation/core/error.h"
#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "foundation/settings/local_kb.h"
#include "foundation/settings/v5_settings.h"

namespace qm::local_kb {

namespace fs = std::filesystem;

std::string LocalKbError::text() const {
    switch (kind) {
        case Kind::RootNotFound: return "KB 路径不存在:" + detail;
        case Kind::RootNotDirectory: return "KB 路径不是目录:" + detail;
        case Kind::RootAccessDenied: return "KB 路径无权访问(请检查该文件夹的所有者和读写权限):" + detail;
        case Kind::PathEscape: return "路径越界(疑似攻击):" + detail;
        case Kind::FileNotFound:
            return "KB 文件不存在:" + detail +
                   "——请原样使用检索结果返回的 relative_path,不要按标题自行拼路径(长文件名落盘时可能被截断)";
        // Only this kind reads size, and of() leaves it at 0, so whoever builds the error sets it
        // afterwards. The same holds for counts, read in the order files, files, bytes, bytes.
        case Kind::FileTooLarge: return fmt::format("文件过大(上限 5MB):{} = {} bytes", detail, size);
        case Kind::BinaryFile: return "文件疑似二进制(含 NUL):" + detail;
        case Kind::Io: return "IO 错误:" + detail;
        case Kind::Json: return "JSON 错误:" + detail;
        case Kind::MigrationTargetInvalid: return "知识库迁移目标无效:" + detail;
        case Kind::MigrationVerifyFailed:
            return fmt::format("知识库迁移校验失败:文件 {}/{},字节 {}/{}", counts[0], counts[1], counts[2], counts[3]);
        case Kind::InvalidTarget:
        case Kind::Other: return detail;
    }
    return detail;
}

LocalKbError LocalKbError::of(Kind kind, std::string detail) {
    LocalKbError e;
    e.kind = kind;
    e.detail = std::move(detail);
    return e;
}

LocalKbError LocalKbError::io(int os_error) {
    // An errno of 0 would describe success, so it is replaced by EIO and the error still reads as
    // a failure.
    return of(Kind::Io, core::IoError::from_errno(os_error != 0 ? os_error : EIO).text());
}

std::string_view kb_error_code(const LocalKbError& error) {
    switch (error.kind) {
        case LocalKbError::Kind::RootNotFound: return "not_found";
        case LocalKbError::Kind::RootNotDirectory: return "internal";
        case LocalKbError::Kind::RootAccessDenied: return "io_error";
        case LocalKbError::Kind::PathEscape: return "kb_path_unsafe";
        case LocalKbError::Kind::FileNotFound: return "not_found";
        case LocalKbError::Kind::FileTooLarge: return "too_big";
        case LocalKbError::Kind::BinaryFile: return "too_big";
        case LocalKbError::Kind::Io: return "io_error";
        case LocalKbError::Kind::Json: return "io_error";
        // Both migration kinds, InvalidTarget and Other end here. A newly added Kind does too,
        // without a compiler warning, because of the default.
        default: return "internal";
    }
}

KbLayout cache_layout_for_root(const fs::path& root) {
    KbLayout layout;
    layout.root = root;
    layout.cache_dir = root / "raw" / "yuandian-cache";
    layout.index_path = layout.cache_dir / "index.json";
    return layout;
}

std::string expand_home_path(std::string_view text) { return settings::expand_home_path(text); }

std::string default_kb_root(const base::V5Paths& paths) {
    // Dev gives a path below the data root, while Stable gives text that still starts with "~", so
    // the result needs expand_home_path before it reaches the file system.
    if (paths.variant == base::AppVariant::Dev) return (paths.app_root / "知识库").string();
    return std::string(kStableDefaultKbRoot);
}

namespace {

// "." dropped, ".." removing the previous component; "\" read as "/".
std::vector<std::string> lexical_components(std::string text) {
    std::replace(text.begin(), text.end(), '\\', '/');
    std::vector<std::string> out;
    // The leading slash is kept as a component of its own, so "/a" and "a" compare as different.
    // For example "/a/./b/../c/" becomes "/", "a", "c".
    if (text.starts_with('/')) out.emplace_back("/");
    size_t start = 0;
    while (start <= text.size()) {
        const size_t slash = text.find('/', start);
        std::string part = text.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
        if (part == "..") {
            // The root component is never popped, so "/../a" stays "/", "a".
            if (!out.empty() && out.back() != "/") out.pop_back();
        } else if (!part.empty() && part != ".") {
            out.push_back(std::move(part));
        }
        if (slash == std::string::npos) break;
        start = slash + 1;
    }
    return out;
}

bool is_directory_following(const fs::path& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// The error_code overload makes a missing or unreadable path come back as nullopt instead of an
// exception.
std::optional<fs::path> canonical_of(const fs::path& path) {
    std::error_code ec;
    fs::path c = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return c;
}

}  // namespace

// The lexical comparison comes first because it also works when the folder does not exist. The
// canonical one then catches a different spelling that reaches the same folder through a symlink.
bool points_to_stable_default_kb(base::AppVariant variant, std::string_view root) {
    if (variant != base::AppVariant::Dev) return false;
    const std::string configured = expand_home_path(core::trim_unicode_whitespace(root));
    const std::string stable = expand_home_path(kStableDefaultKbRoot);
    if (lexical_components(configured) == lexical_components(stable)) return true;
    std::string slashed = configured;
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    const auto a = canonical_of(slashed);
    const auto b = canonical_of(stable);
    // Both paths must resolve. Without that check, two failed lookups would compare equal as empty
    // optionals.
    return a && b && *a == *b;
}

std::optional<KbLayout> yuandian_cache_paths(std::string_view root) {
    if (core::is_blank(root)) return std::nullopt;
    const fs::path path(expand_home_path(root));
    // stat follows symlinks, so a link to a folder is accepted. A plain file or a failed stat
    // gives nullopt.
    if (!is_directory_following(path)) return std::nullopt;
    return cache_layout_for_root(path);
}

// Returns the setting as text, with "~" unexpanded and no look at whether the folder exists;
// configured_kb_layout_of is the variant that requires a directory.
std::optional<std::string> configured_kb_root(base::AppVariant variant, const settings::V5Settings& s) {
    if (!s.migrated || !s.migrated->knowledge.local_kb_root) return std::nullopt;
    const std::string trimmed(core::trim_unicode_whitespace(*s.migrated->knowledge.local_kb_root));
    if (trimmed.empty() || points_to_stable_default_kb(variant, trimmed)) return std::nullopt;
    return trimmed;
}

std::optional<KbLayout> configured_kb_layout_of(base::AppVariant variant, const settings::V5Settings& s) {
    if (!s.migrated || !s.migrated->knowledge.local_kb_root) return std::nullopt;
    const std::string& root = *s.migrated->knowledge.local_kb_root;
    if (points_to_stable_default_kb(variant, root)) return std::nullopt;
    return yuandian_cache_paths(root);
}

// Settings that fail to load give the same nullopt as an unset root, so callers cannot tell the
// two apart.
std::optional<KbLayout> resolve_configured_kb_layout() {
    auto typed = settings::load_typed_v5_settings();
    if (!typed) return std::nullopt;
    return configured_kb_layout_of(typed->variant, typed->settings);
}

std::string kb_root_hash(const fs::path& root) {
    std::error_code ec;
    fs::path canonical = fs::canonical(root, ec);
    const std::string text = core::to_valid_utf8_lossy((ec ? root : canonical).string());
    return core::sha256_hex(text).substr(0, 16);
}

std::string title_from_file_name(std::string_view relative) {
    const size_t slash = relative.rfind('/');
    std::string_view name = slash == std::string_view::npos ? relative : relative.substr(slash + 1);
    // The suffix match is case-sensitive and removes one ".md": "a/b.md.md" gives "b.md", and
    // "b.MD" stays whole.
    if (name.ends_with(".md")) name.remove_suffix(3);
    return std::string(core::trim_unicode_whitespace(name));
}

// ---------------------------------------------------------------- text

namespace {

// Kana, Hangul and ideographs beyond U+9FFF fall outside this range, so the tokenizer treats them
// as separators.
bool is_cjk(char32_t c) { return c >= 0x3400 && c <= 0x9FFF; }
bool is_word_ascii(char32_t c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// A run of four such as 劳动合同 yields the whole, then 劳动, 动合, 合同. A run of two yields the same token
// twice, as whole and as pair, and nothing here removes the duplicate. A run of nine yields its
// eight pairs only.
void emit_cjk_run(const std::vector<std::string_view>& chars, std::vector<std::string>& out) {
    if (chars.empty()) return;
    if (chars.size() <= 8) {
        std::string whole;
        for (auto c : chars) whole += c;
        out.push_back(std::move(whole));
    }
    if (chars.size() >= 2) {
        for (size_t i = 0; i + 1 < chars.size(); ++i) out.push_back(std::string(chars[i]) + std::string(chars[i + 1]));
    }
}

}  // namespace

std::vector<std::string> tokenize_kb_text(std::string_view text) {
    std::vector<std::string> raw;
    // These views point into text and are copied into strings only at a flush.
    std::vector<std::string_view> cjk;
    std::string ascii;
    // At most one of the two buffers is filled at a time, because a change of script flushes the
    // other first. That keeps tokens in text order.
    auto flush = [&] {
        emit_cjk_run(cjk, raw);
        cjk.clear();
        if (!ascii.empty()) raw.push_back(core::ascii_lower(ascii));
        ascii.clear();
    };
    size_t pos = 0;
    while (pos < text.size()) {
        const auto step = core::decode_utf8_at(text, pos);
        // A byte that cannot be decoded counts as one byte long, so the loop still advances, and
        // it separates tokens.
        const size_t n = step.length == 0 ? 1 : step.length;
        if (step.length != 0 && is_cjk(step.scalar)) {
            if (!ascii.empty()) flush();
            cjk.push_back(text.substr(pos, n));
        } else if (step.length != 0 && is_word_ascii(step.scalar)) {
            if (!cjk.empty()) flush();
            ascii.push_back(static_cast<char>(step.scalar));
        } else {
            flush();
        }
        pos += n;
    }
    flush();
    std::vector<std::string> out;
    for (auto& t : raw) {
        const std::string_view trimmed = core::trim_unicode_whitespace(t);
        // Only a token that is exactly one of these characters is dropped; a pair such as 我的
        // stays.
        if (trimmed.empty() || trimmed == "的" || trimmed == "了" || trimmed == "和" || trimmed == "与") continue;
        out.push_back(std::move(t));
    }
    return out;
}

// Each clause gets the matched share of its idf weight. That share is scaled by the clause's
// weight against the heaviest clause, and the best result wins, so fully matching a minor clause
// does not score 1.
double kb_clause_coverage(const std::vector<std::string>& terms, const std::vector<bool>& matched,
                          const std::vector<KbClause>& clauses, const std::vector<std::uint64_t>& df, std::uint64_t n) {
    static const std::set<std::string, std::less<>> kFillers = {"如何", "是否", "哪些", "哪个", "多少", "能否", "可以", "这个",
                                                               "那个", "这种", "一个", "有没", "没有", "是不", "不是"};
    struct ClauseScore {
        double total = 0, coverage = 0;
    };
    std::vector<ClauseScore> scores;
    for (const auto& clause : clauses) {
        double total = 0, got = 0;
        std::uint64_t pairs = 0, pairs_matched = 0;
        for (size_t index : clause.term_indices) {
            // The whole part is skipped because its shorter terms already stand for it and it
            // would be weighed twice.
            if (clause.whole_index && *clause.whole_index == index) continue;
            if (index >= terms.size()) continue;
            const std::string& term = terms[index];
            const size_t chars = core::count_scalars(term);
            if (chars <= 2) {
                bool particle = false;
                for (std::string_view p : {"么", "了", "吗", "呢", "怎", "的"})
                    if (term.find(p) != std::string::npos) particle = true;
                if (particle) continue;
            }
            if (chars == 2 && kFillers.contains(term)) continue;
            const bool hit = index < matched.size() && matched[index];
            const std::uint64_t d = index < df.size() ? df[index] : 0;
            // A term found in no document adds no weight, yet a two-character one still counts
            // among the pairs below.
            if (d > 0) {
                // The 1 added inside the logarithm keeps the weight positive even for a term in
                // every document. With n = 10, d = 5 gives ln 2, about 0.69, and d = 10 gives
                // about 0.05.
                const double idf = std::log((static_cast<double>(n) - static_cast<double>(d) + 0.5) /
                                                (static_cast<double>(d) + 0.5) +
                                            1.0);
                total += idf;
                if (hit) got += idf;
            }
            if (chars == 2) {
                ++pairs;
                if (hit) ++pairs_matched;
            }
        }
        double coverage = total > 0 ? got / total : 0;
        // A strict majority of matched pairs can raise the coverage but never lower it: 2 of 3
        // lifts 0.4 to about 0.67, while 1 of 2 changes nothing.
        if (pairs > 0 && pairs_matched * 2 > pairs) {
            const double share = static_cast<double>(pairs_matched) / static_cast<double>(pairs);
            if (share >= coverage) coverage = share;
        }
        // Clauses without weight are left out, which also keeps largest above zero for the
        // division below.
        if (total > 0) scores.push_back({total, coverage});
    }
    // With nothing left to judge, for example only filler words, the query counts as fully
    // covered.
    if (scores.empty()) return 1.0;
    double largest = 0;
    for (const auto& s : scores) largest = std::max(largest, s.total);
    double best = 0;
    // With weights 4 and 2 and coverages 0.5 and 0.8, the clauses score 0.5 and 0.4, so the result
    // is 0.5.
    for (const auto& s : scores) best = std::max(best, s.total / largest * s.coverage);
    return best;
}

}  // namespace qm::local_kb
