/*
 * Implements four agent tools over the skills of one data space. Each tool is a SkillTool that
 * holds its own scope; its call() queries the library, turns a failure into a HostToolError and
 * sends the result back as pretty-printed JSON text. The proposing tool does more: it checks the
 * text and its name, packs the text into a zip in a temporary folder, hands that to
 * acquire_local_archive and then announces the change. The classes sit in an unnamed namespace, so
 * callers get them through the factory functions or skill_library_tools.
 */
#include "models/skills/agent_tools.h"

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "foundation/commands/command_table.h"
#include "foundation/commands/event_hub.h"
#include "foundation/core/ids.h"
#include "foundation/core/zip_writer.h"
#include "models/skills/library.h"
#include "models/skills/package.h"
#include "models/skills/quarantine.h"
#include "models/skills/registry.h"
#include "models/skills/verification.h"
#include "foundation/workbench_events/change_events.h"

namespace qm::skills {

namespace fs = std::filesystem;
using core::Json;
using host_tools::HostToolError;
using host_tools::ToolCallContext;
using host_tools::ToolOutput;
using host_tools::ToolResult;

namespace {

#include "models/skills/agent_tool_texts.inc"

constexpr std::string_view kSerialiseFailed = "技能工具结果序列化失败";

// Used for the proposal's folder and archive writes, so disk trouble keeps a different kind from
// the internal errors that stand for library failures.
HostToolError io_error(const std::string& text) {
    HostToolError e;
    e.kind = HostToolError::Kind::Io;
    e.message = text;
    return e;
}

// A std::exception thrown while serialising becomes an internal error with a fixed text, so it
// does not escape from call(); the exception's own message is dropped.
ToolResult<ToolOutput> json_output(const Json& value) {
    try {
        return ToolOutput{core::to_json_text_pretty(value), {}, 0, false};
    } catch (const std::exception&) {
        return std::unexpected(HostToolError::internal(std::string(kSerialiseFailed)));
    }
}

// The schema asks the model to send nothing, but the tools that use it ignore their arguments, so
// an extra key does not fail the call.
Json no_arguments_schema() { return Json{{"type", "object"}, {"additionalProperties", false}}; }

// The single key is both declared and required. JSON Schema counts minLength and maxLength in
// characters, not bytes, so a byte limit needs its own check in call().
Json one_text_schema(std::string_view key, int min_length, int max_length) {
    return Json{{"type", "object"},
                {"properties", Json{{std::string(key), Json{{"type", "string"},
                                                            {"minLength", min_length},
                                                            {"maxLength", max_length}}}}},
                {"required", Json::array({std::string(key)})},
                {"additionalProperties", false}};
}

class SkillTool : public host_tools::DescribedTool {
public:
    SkillTool(host_tools::HostToolDescriptor descriptor, SkillToolScope scope)
        : DescribedTool(std::move(descriptor)), scope_(std::move(scope)) {}

protected:
    // Needs a non-null scope_.database, which is dereferenced here without a check.
    db::Pool& pool() const { return scope_.database->pool(); }
    // Held by value, so the tool keeps its share of the database after the caller's scope is gone.
    SkillToolScope scope_;
};

class ListInstalledSkills final : public SkillTool {
public:
    explicit ListInstalledSkills(SkillToolScope scope)
        : SkillTool({"list_installed_skills", kListInstalledSkillsDescription, no_arguments_schema(), false},
                    std::move(scope)) {}

    ToolResult<ToolOutput> call(const Json&, const ToolCallContext&) const override {
        auto listing = list_skill_library_metadata(pool(), scope_.paths, scope_.data_space_id);
        if (!listing) return std::unexpected(HostToolError::internal(listing.error()));
        Json out = Json::array();
        for (const auto& item : *listing) {
            // The library listing mixes installed skills with other records such as quarantine
            // candidates; a record without the key is skipped too.
            if (item.value("recordKind", "") != "installed") continue;
            // Keys are added in alphabetical order, and the test pins that order in the output.
            Json entry = Json::object();
            // Derived from removable, not from the built-in catalogue. A record that lacks the key
            // counts as built in, since the default false is negated.
            entry["built_in"] = !item.value("removable", false);
            entry["description"] = item.value("description", "");
            entry["enabled"] = item.value("enabled", false);
            entry["name"] = item.value("name", "");
            entry["skill_id"] = item.value("skillId", "");
            entry["source"] = item.value("sourceLabel", "");
            entry["status"] = item.value("registryStatus", "");
            out.push_back(std::move(entry));
        }
        return json_output(out);
    }
};

class ReadInstalledSkill final : public SkillTool {
public:
    explicit ReadInstalledSkill(SkillToolScope scope)
        : SkillTool({"read_installed_skill", kReadInstalledSkillDescription, one_text_schema("skill_id", 1, 64), false},
                    std::move(scope)) {}

    // Works in two steps: load_skill supplies the lifecycle state, then verify_installed_revision
    // supplies the text. The reply is filled from the verified result alone, so a revision damaged
    // on disk yields an error instead of its content.
    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext&) const override {
        // A missing, blank or non-string value ends the call here. The id is not trimmed, so one
        // with spaces around it gets through and then fails the lookup.
        const std::string skill_id = QM_TRY(host_tools::require_text_arg(arguments, "skill_id"));
        auto skill = load_skill(pool(), scope_.data_space_id, skill_id);
        if (!skill) return std::unexpected(HostToolError::internal(skill.error().message()));
        // Uninstalled skills keep their row and load_skill still finds them, so the state has to
        // be checked before the revision is read.
        if (skill->lifecycle_state != SkillLifecycleState::Installed)
            return std::unexpected(HostToolError::invalid_arguments("技能未处于已安装状态"));
        auto verified = verify_installed_revision(pool(), scope_.paths, scope_.data_space_id, skill_id);
        if (!verified) return std::unexpected(HostToolError::internal(verified.error()));
        Json out = Json::object();
        out["description"] = verified->description;
        out["name"] = verified->name;
        out["skill_markdown"] = verified->skill_md;
        return json_output(out);
    }
};

class ListSkillCandidates final : public SkillTool {
public:
    explicit ListSkillCandidates(SkillToolScope scope)
        : SkillTool({"list_skill_candidates", kListSkillCandidatesDescription, no_arguments_schema(), false},
                    std::move(scope)) {}

    ToolResult<ToolOutput> call(const Json&, const ToolCallContext&) const override {
        auto candidates = list_quarantine_candidates(pool(), scope_.data_space_id);
        if (!candidates) return std::unexpected(HostToolError::internal(candidates.error().message()));
        Json out = Json::array();
        // Views go out in the field order to_candidate_view gives them, whereas a proposal's reply
        // has its keys sorted.
        for (const auto& c : *candidates) out.push_back(to_candidate_view(c));
        return json_output(out);
    }
};

// The folder a proposal writes its archive into, removed on every way out.
class ProposalFolder {
public:
    // path_ is empty unless create() succeeded, so there may be nothing to remove. The error_code
    // overload keeps file system errors from being thrown out of a destructor; a failed removal
    // goes unreported.
    ~ProposalFolder() {
        if (path_.empty()) return;
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    std::expected<void, std::string> create(const fs::path& parent) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(ec.message());
        static constexpr std::string_view kAlphabet = "abcdefghijklmnopqrstuvwxyz0123456789";
        for (int attempt = 0; attempt < 64; ++attempt) {
            std::string name = "quillmark-skill-assistant-";
            // Each random byte picks one of 36 characters: 200 % 36 = 20 gives 'u'. Six characters
            // are enough because a clash only leads to another attempt.
            for (unsigned char b : core::random_bytes(6)) name += kAlphabet[b % kAlphabet.size()];
            const fs::path candidate = parent / name;
            // When the directory already exists, create_directory returns false without setting
            // ec, and the loop tries a new name. path_ is set only for a folder made here, so the
            // destructor cannot remove somebody else's.
            if (fs::create_directory(candidate, ec)) {
                path_ = candidate;
                return {};
            }
            if (ec) return std::unexpected(ec.message());
        }
        return std::unexpected(std::string("临时目录名均已占用"));
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// One entry, SKILL.md at the root, compressed the default (Deflate) way
// and stamped 1980-01-01 00:00:00: the same text always gives the same bytes.
ToolResult<void> write_single_entry_zip(const fs::path& file, const std::string& content) {
    // The archive is completed in memory first, so a zip error leaves no file behind.
    core::MemoryZipWriter zip;
    if (auto opened = zip.open(); !opened) return std::unexpected(HostToolError::internal(opened.error()));
    if (auto added = zip.add_at_1980("SKILL.md", content); !added)
        return std::unexpected(HostToolError::internal(added.error()));
    auto bytes = zip.finish();
    if (!bytes) return std::unexpected(HostToolError::internal(bytes.error()));
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
    // Closing flushes the buffer and sets the stream's fail state if that goes wrong. Left to the
    // destructor, a late write error such as a full disk would be lost.
    if (out) out.close();
    if (!out) return std::unexpected(io_error(std::error_code(errno, std::generic_category()).message()));
    return {};
}

class ProposeSkillCandidate final : public SkillTool {
public:
    explicit ProposeSkillCandidate(SkillToolScope scope)
        : SkillTool({"propose_skill_candidate", kProposeSkillCandidateDescription,
                     one_text_schema("skill_markdown", 20, static_cast<int>(kMaxProposedSkillBytes)), true},
                    std::move(scope)) {}

    // The checks that can refuse a text all come before the folder is created, so those refusals
    // leave nothing on disk.
    ToolResult<ToolOutput> call(const Json& arguments, const ToolCallContext& context) const override {
        const std::string markdown = QM_TRY(host_tools::require_text_arg(arguments, "skill_markdown"));
        // Counts bytes where the schema counts characters: 90,000 Chinese characters pass a
        // maxLength of 250,000 but take 270,000 bytes and are refused here.
        if (markdown.size() > kMaxProposedSkillBytes)
            return std::unexpected(HostToolError::invalid_arguments("SKILL.md 过大，拒绝送检"));
        auto manifest = parse_skill_manifest(markdown);
        if (!manifest) return std::unexpected(HostToolError::invalid_arguments(manifest.error().message()));
        auto skills = list_skills(pool(), scope_.data_space_id);
        if (!skills) return std::unexpected(HostToolError::internal(skills.error().message()));
        // A name is free unless a skill holds it that is not a removable local import. Built-ins
        // block it, and so does a removable GitHub skill, even when uninstalled, as the lifecycle
        // state is not looked at. The comparison is exact, so a name differing only in case
        // passes.
        for (const auto& s : *skills)
            if (s.name == manifest->name && !(s.removable && s.source_kind == SkillSourceKind::LocalImport))
                return std::unexpected(
                    HostToolError::invalid_arguments("该名称属于内置或非本地来源技能；请改用新的 name 创建派生技能"));

        // Lives until call() returns, so the archive is there for the intake and gone afterwards
        // on success and failure alike.
        ProposalFolder folder;
        if (auto made = folder.create(scope_.paths.skill_quarantine_dir); !made)
            return std::unexpected(io_error(made.error()));
        // The random part is in the folder's name, which lets the file keep the fixed name that
        // later shows up in canonicalUrl.
        const fs::path archive = folder.path() / std::string(kAssistantArchiveName);
        QM_TRY(write_single_entry_zip(archive, markdown));
        auto view = acquire_local_archive(pool(), scope_.paths, scope_.data_space_id, archive);
        if (!view) return std::unexpected(HostToolError::internal(view.error()));

        // Sent only once the candidate exists, so listeners that reload will find it. A context
        // without managed_state sends no event, and the proposal still succeeds.
        workbench_events::emit_workbench_event(workbench_events::application_event_hub(context.managed_state),
                                               std::nullopt, std::nullopt, "skills");
        Json out = Json::object();
        out["proposal"] = core::with_sorted_keys(*view);
        out["status"] = "awaiting_user_confirmation";
        return json_output(out);
    }
};

}  // namespace

std::unique_ptr<host_tools::HostTool> list_installed_skills_tool(SkillToolScope scope) {
    return std::make_unique<ListInstalledSkills>(std::move(scope));
}
std::unique_ptr<host_tools::HostTool> read_installed_skill_tool(SkillToolScope scope) {
    return std::make_unique<ReadInstalledSkill>(std::move(scope));
}
std::unique_ptr<host_tools::HostTool> list_skill_candidates_tool(SkillToolScope scope) {
    return std::make_unique<ListSkillCandidates>(std::move(scope));
}
std::unique_ptr<host_tools::HostTool> propose_skill_candidate_tool(SkillToolScope scope) {
    return std::make_unique<ProposeSkillCandidate>(std::move(scope));
}

// The tests address the tools by position, with the mutating one at index 3, so a change of order
// shows up there.
host_tools::ToolSet skill_library_tools(const SkillToolScope& scope) {
    host_tools::ToolSet tools;
    tools.push_back(list_installed_skills_tool(scope));
    tools.push_back(read_installed_skill_tool(scope));
    tools.push_back(list_skill_candidates_tool(scope));
    tools.push_back(propose_skill_candidate_tool(scope));
    return tools;
}

}  // namespace qm::skills
