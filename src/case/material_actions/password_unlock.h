// Unlocking password-protected PDFs of a case: an unencrypted copy in the
// program's own artifacts folder, keyed by the protected file's digest, and
// a re-recognition request for the material. The case folder is never
// written, and the password is used only within the call.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/core/json.h"
#include "foundation/core/time.h"

namespace qm::db {
class Pool;
}
namespace qm::base {
struct V5Paths;
}

namespace qm::material_actions {

// The copy of a protected file of digest `sha256` in data space `data_space_id`:
// artifacts/unlocked-pdfs/<space>/<digest>.pdf; none for an unsafe space id
// or a digest that is not 64 hexadecimal characters.
std::optional<std::filesystem::path> unlocked_pdf_copy_path(const base::V5Paths& paths, std::string_view data_space_id,
                                                            std::string_view sha256);

// A case file named by its relative path, opened beneath the case folder
// without following links: its bytes, or the sentence for the lawyer.
std::expected<std::string, std::string> read_case_material_file(const std::filesystem::path& case_folder,
                                                                std::string_view relative_path);

struct UnlockRequest {
    std::string case_id, relative_path, password;
    bool try_others = false;
};

// Starts a new analysis round of a case: what 重新分析 answers, or its
// failure text.
using AnalysisRoundStarter = std::function<std::expected<core::Json, std::string>(std::string_view data_space_id,
                                                                                  std::string_view case_file_id)>;

// The `PasswordUnlockReport`, or the sentence when the command cannot run.
// Once a material is unlocked, `start_round` (when given) starts the round
// that recognises it from its copy; its answer, or {"status":"failed",
// "message"}, is the report's last member, "reanalysis".
std::expected<core::Json, std::string> unlock_password_protected_material(
    db::Pool& pool, const base::V5Paths& paths, std::string_view data_space_id, const UnlockRequest& request,
    const AnalysisRoundStarter& start_round = {}, const core::Clock& clock = core::system_clock_instance());

}  // namespace qm::material_actions
