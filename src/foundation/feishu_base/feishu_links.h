// Feishu links and identifiers, and the registry of Bases under deletion
// that every guard of the gateway consults.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/core/url.h"

namespace qm::feishu_base {

// Feishu's mainland domain, Lark's international and office domains.
inline constexpr std::string_view kOfficialFeishuHosts[] = {"feishu.cn", "larksuite.com", "larkoffice.com"};

// 1 to 256 bytes of ASCII letters, digits, "-" and "_".
bool is_valid_feishu_id(std::string_view text);
// An official HTTPS link, or "飞书链接格式无效。" / "只接受飞书或 Lark 官方 HTTPS 资源链接。".
std::expected<core::WebUrl, std::string> check_feishu_link(std::string_view text);
// check_feishu_link with the read failure (and its log line) on refusal.
std::expected<core::WebUrl, FeishuCliError> parse_feishu_base_link(std::string_view text);
// The Base token of a canonical ".../base/<token>" link; nothing otherwise.
std::optional<std::string> base_token_from_canonical_link(std::string_view text);

// The deletion registry: process-wide, never persisted.
std::optional<std::uint64_t> deletion_generation(const std::optional<std::string>& token);
std::expected<void, FeishuCliError> check_not_deleting(const std::optional<std::string>& token);
std::expected<void, FeishuCliError> check_deletion_unchanged(const std::optional<std::string>& token,
                                                             std::optional<std::uint64_t> generation);
// Adds the token to the set (advancing its generation when it was not in it).
void mark_base_deleting(const std::string& token);
// Removes it; the generation stays.
void unmark_base_deleting(const std::string& token);

}  // namespace qm::feishu_base
