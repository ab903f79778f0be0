// The agent's revision of a lawyer's own Word draft: the source is never
// changed; a new copy carries the edits as tracked changes ("修订版") or as
// a clean draft ("新稿"). A file the lawyer handed over in the session is
// revised only while its bytes are the version they referenced, and each
// output is reserved before it exists and confirmed only after its bytes
// were read back, so an interrupted write never passes for a finished one.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/core/json.h"
#include "models/host_tools/tool_arm.h"
#include "models/host_tools/review_bindings.h"

namespace qm::office_tools {

inline constexpr std::size_t kMaxDocxBytes = 20'971'520;

// The canonical path of an existing .docx file, a relative path read from
// the session's working folder.
std::expected<std::filesystem::path, std::string> check_docx_path(std::string_view text,
                                                                  const std::filesystem::path& cwd);
// At most 20 MiB of the file.
std::expected<std::string, std::string> read_docx_bytes(const std::filesystem::path& path);

// The one lock of a session's revisions, keyed by data space and session.
std::shared_ptr<std::mutex> session_lock_for(std::string_view data_space_id, std::string_view session_id);

// The answer text, or the one sentence of a refusal. Without application
// state the message's bindings stand in for the table and nothing is
// protected.
// `before_confirm` runs once a protected output is written and read back,
// before its row is confirmed (a test's crash point).
struct DocxReviseHooks {
    std::function<void()> before_confirm;
};

std::expected<std::string, std::string> run_docx_revise(
    const core::Json& args, const independent_pi::IndependentToolContext& context,
    const std::vector<host_tools::ReviewBinding>& message_bindings = {}, const DocxReviseHooks& hooks = {});

// The `docx_revise` arm: the session's lock held for the whole call, a
// failure answered as "docx_revise 失败：{sentence}".
independent_pi::IndependentToolOutcome docx_revise_arm(const core::Json& args,
                                                       const independent_pi::IndependentToolContext& context);

}  // namespace qm::office_tools
