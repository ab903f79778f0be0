// The guide files for AI assistants that open the knowledge base: the guide
// (.quillmark/AI-KB-GUIDE.md), the manifest of folder roles
// (.quillmark/kb-manifest.json) and a marked entry block in AGENTS.md and
// CLAUDE.md at the root. Every file is replaced whole through a temporary
// file, so a crash never leaves half a guide or half of the lawyer's
// AGENTS.md; repeated runs give byte-identical files.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "foundation/core/json.h"

namespace qm::local_kb {

inline constexpr std::string_view kAiEntryStart = "<!-- QUILLMARK:AI-KB-ENTRY:START -->";
inline constexpr std::string_view kAiEntryEnd = "<!-- QUILLMARK:AI-KB-ENTRY:END -->";

// The guide with {{KB_ROOT}} filled, or the unbound sentence (CR LF lines).
std::string render_kb_guide(const std::optional<std::string>& root);
// The entry block, start marker to end marker.
std::string ai_kb_entry_block();
// The manifest text (two-space JSON, names sorted at every level).
std::string kb_manifest_text();
// Inserts or replaces the block; a file that is not UTF-8 is left alone
// and answered with its read error.
std::expected<void, std::string> upsert_ai_kb_entry_block(const std::filesystem::path& file);

struct KbAiEntryResult {
    std::string guide_path, manifest_path, agents_path, claude_path, instruction;
    core::Json to_json() const;
};
std::expected<KbAiEntryResult, std::string> write_kb_ai_entry_files(const std::filesystem::path& root);
// install_local_kb_ai_entry: the configured root of the legacy settings.
std::expected<KbAiEntryResult, std::string> install_local_kb_ai_entry();

}  // namespace qm::local_kb
