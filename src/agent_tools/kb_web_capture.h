// Capturing a web article into the local knowledge base, and the
// `save_local_kb_material` tool.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent_tools/kb_edit_tools.h"
#include "core/cancel.h"
#include "core/time.h"
#include "host_tools/host_tools.h"

namespace qm::agent_tools {

enum class ArticleKind { WeChat, WebPage, Pasted, ResearchNote };
struct CapturedArticle {
    std::string title, account_name, publish_time, canonical_id, body, content_sha256;
    ArticleKind kind = ArticleKind::WebPage;
    bool fetched_ok = true;  // false: the capture failed and nothing is filed
};
struct KbNoteFiled {
    std::filesystem::path absolute_path;
    std::string relative_path;
    size_t body_chars = 0;
    bool reused = false;
};
// Files a captured article as a reference-opinion note in raw/notes;
// nothing (no value) when the capture failed; an earlier copy with the
// same content digest is reused.
std::expected<std::optional<KbNoteFiled>, std::string> file_web_article_note(
    const std::filesystem::path& kb_root, std::string_view url, const CapturedArticle& article,
    std::string_view author, const core::Clock& clock = core::system_clock_instance());
// Why a capture address is refused, or none.
std::optional<std::string> check_kb_capture_url(std::string_view url);
// The address names the WeChat official-account article service.
bool is_wechat_article_url(std::string_view url);
struct WebArticleExtraction {
    enum class Result { article, verification_page, deleted, too_short };
    Result result = Result::article;
    CapturedArticle article;
    std::string author;
};
// The article of a page: title, account, time, body as plain text.
WebArticleExtraction extract_web_article(std::string_view url, std::string_view html);
// The page text of a public address, redirects followed by hand (at most
// five), each hop checked and its addresses found public first; or the
// reason it stopped.
std::expected<std::string, std::string> fetch_kb_capture_page(std::string_view url, const KbCaptureNetwork& network,
                                                               const core::CancelToken& cancel);
// `save_local_kb_material`: paste, web capture, root tidying.
std::unique_ptr<host_tools::HostTool> save_local_kb_material_tool(const KbToolEnv& env);

}  // namespace qm::agent_tools
