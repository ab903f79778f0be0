// The one way a Feishu Base is changed through the tool, and the few reads
// that write record files: deletion guards before and after the run, the
// confirmed write scope the context carries checked right before the tool
// starts, the signed-in user checked against the one who confirmed, one run
// (a record page that timed out is asked once more; a write never is), and a
// failure whose phase says whether anything may have reached Feishu. What a
// scope covers is its owner's to say.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "foundation/feishu_base/feishu_args.h"
#include "foundation/feishu_base/feishu_errors.h"
#include "foundation/feishu_base/feishu_runner.h"

namespace qm::feishu_base {

using WriteCheck = std::expected<void, FeishuCliError>;

// What the user confirmed a context may change, bound to the context by the
// feature that asked for the confirmation.
struct FeishuWriteScope {
    virtual ~FeishuWriteScope() = default;
    // Before every run that names a Base: whether the Base may be used at all.
    virtual WriteCheck check_base(const std::string& base_token) const = 0;
    // Right before a write: whether the operation lies within the scope and
    // what the user confirmed still holds.
    virtual WriteCheck admit(const FeishuOperation& operation, const FeishuCliContext& context,
                             const std::filesystem::path& folder) const = 0;
    // Whether the write must run as the principal bound to the context; a
    // scope that does not need one is checked against the user last seen.
    virtual bool needs_bound_principal() const = 0;
    // The account the scope is bound to, when it is bound to one.
    virtual std::optional<std::string> account() const = 0;
};

// The Base an operation names: every kind's but the Base creation's.
std::optional<std::string> operation_base_token(const FeishuOperation& operation);

// A copy of the context bound to a scope, without pacing: a write runs unpaced.
FeishuCliContext with_write_scope(const FeishuCliContext& context, std::shared_ptr<const FeishuWriteScope> scope);

// Kinds 0-4 and 8-16 change Feishu; 5, 6, 7 and 17 only read.
bool is_write_operation(FeishuOperation::Kind kind);

// A member's mail address as the share accepts it: ASCII, one "@", a local
// part of at most 64 characters and a domain of dotted labels ending in letters.
bool is_valid_email(std::string_view text);

// One operation. `launched` is set right before the tool is started and
// never cleared: false afterwards proves nothing was sent.
std::expected<Json, FeishuCliError> run_feishu_operation(const std::filesystem::path& read_folder,
                                                         const FeishuOperation& operation,
                                                         const FeishuCliContext& context, bool& launched);

}  // namespace qm::feishu_base
