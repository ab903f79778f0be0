// Filing a captured web article into the local knowledge base, and the
// `save_local_kb_material` tool. The page itself is fetched and parsed by
// the knowledge base's own capture (local_kb/web_fetch.h, article_page.h).
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tools/kb_tools/kb_edit_tools.h"
#include "foundation/core/time.h"
#include "models/host_tools/host_tools.h"

namespace qm::kb_tools {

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
// `save_local_kb_material`: paste, web capture, root tidying.
std::unique_ptr<host_tools::HostTool> save_local_kb_material_tool(const KbToolEnv& env);

}  // namespace qm::kb_tools
