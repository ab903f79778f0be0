/*
 * Decides which links and identifiers the gateway accepts and records which Bases are being
 * deleted. Link checks build on check_feishu_link, which parses the trimmed text and compares its
 * host with the official list. For deletions, a caller reads deletion_generation before its work
 * and hands the value to check_deletion_unchanged later, which also notices a deletion that began
 * and was unmarked in between. The set and the generations have separate mutexes that are never
 * held together.
 */
#include "foundation/feishu_base/feishu_links.h"

#include <map>
#include <mutex>
#include <set>

#include "foundation/core/utf8.h"

namespace qm::feishu_base {

bool is_valid_feishu_id(std::string_view text) {
    if (text.empty() || text.size() > 256) return false;
    for (unsigned char c : text) {
        const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '_';
        if (!ok) return false;
    }
    return true;
}

std::expected<core::WebUrl, std::string> check_feishu_link(std::string_view text) {
    const std::string_view trimmed = core::trim_unicode_whitespace(text);
    auto url = core::parse_web_url(trimmed);
    if (!url) return std::unexpected(std::string("飞书链接格式无效。"));
    const std::string host = core::ascii_lower(url->host);
    const std::string refused = "只接受飞书或 Lark 官方 HTTPS 资源链接。";
    // An explicit ":443" still passes, because the parser drops the default port of https; ":8443"
    // leaves a port and is refused.
    if (url->scheme != "https" || !url->username.empty() || !url->password.empty() || url->port)
        return std::unexpected(refused);
    for (std::string_view official : kOfficialFeishuHosts) {
        if (host == official) return *url;
        // A subdomain needs at least one character and a dot before the official name:
        // "x.feishu.cn" (11 > 10, dot at index 1) passes, "xfeishu.cn" (10 > 10 fails) does not.
        if (host.size() > official.size() + 1 && host.ends_with(official) &&
            host[host.size() - official.size() - 1] == '.')
            return *url;
    }
    return std::unexpected(refused);
}

std::expected<core::WebUrl, FeishuCliError> parse_feishu_base_link(std::string_view text) {
    auto url = check_feishu_link(text);
    if (!url) return std::unexpected(read_error(url.error()));
    return *url;
}

std::optional<std::string> base_token_from_canonical_link(std::string_view text) {
    auto url = check_feishu_link(text);
    if (!url) return std::nullopt;
    if (core::trim_unicode_whitespace(text) != url->text()) return std::nullopt;
    if (url->query || url->fragment) return std::nullopt;
    const std::string& path = url->path;
    if (path.size() < 6 || !path.starts_with("/base/")) return std::nullopt;
    const std::string rest = path.substr(6);
    // The id check also rejects a trailing slash or a deeper path. The two words are compared with
    // case, so "Workspace" is still a token.
    if (!is_valid_feishu_id(rest) || rest == "workspace" || rest == "add") return std::nullopt;
    return rest;
}

namespace {

struct DeletionRegistry {
    std::mutex set_mu;
    std::set<std::string> deleting;
    std::mutex gen_mu;
    std::map<std::string, std::uint64_t> generations;
};

DeletionRegistry& registry() {
    // Allocated once and never destroyed, so it stays usable while other statics are torn down at
    // exit.
    static auto* r = new DeletionRegistry;
    return *r;
}

constexpr std::string_view kDeletingText = "这张飞书表正在删除或已删除，请先查询删除结果。";

}  // namespace

std::optional<std::uint64_t> deletion_generation(const std::optional<std::string>& token) {
    if (!token) return std::nullopt;
    auto& r = registry();
    std::lock_guard lk(r.gen_mu);
    auto it = r.generations.find(*token);
    if (it == r.generations.end()) return std::nullopt;
    return it->second;
}

std::expected<void, FeishuCliError> check_not_deleting(const std::optional<std::string>& token) {
    if (!token) return {};
    auto& r = registry();
    bool deleting = false;
    {
        std::lock_guard lk(r.set_mu);
        deleting = r.deleting.contains(*token);
    }
    if (deleting) return std::unexpected(request_not_launched(std::string(kDeletingText)));
    return {};
}

std::expected<void, FeishuCliError> check_deletion_unchanged(const std::optional<std::string>& token,
                                                             std::optional<std::uint64_t> generation) {
    // The set comes first: a mark enters it before its generation advances, so a deletion caught
    // between the two steps is refused here.
    if (auto ok = check_not_deleting(token); !ok) return ok;
    if (deletion_generation(token) != generation)
        return std::unexpected(request_not_launched("这张飞书表的删除状态已变化，请重新读取。"));
    return {};
}

void mark_base_deleting(const std::string& token) {
    auto& r = registry();
    bool added = false;
    {
        std::lock_guard lk(r.set_mu);
        added = r.deleting.insert(token).second;
    }
    // Marking a token twice counts once: mark, mark gives 1, and mark, unmark, mark gives 2.
    if (added) {
        std::lock_guard lk(r.gen_mu);
        r.generations[token] += 1;
    }
}

void unmark_base_deleting(const std::string& token) {
    auto& r = registry();
    std::lock_guard lk(r.set_mu);
    r.deleting.erase(token);
}

}  // namespace qm::feishu_base
