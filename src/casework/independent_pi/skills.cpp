/*
 * Puts the built-in skill files on disk under the managed runtime folder and returns the folders
 * an agent turn may load. assemble_skill_dirs picks the sets by session scope and offered tools,
 * and the ensure functions write them through ensure_skill. The fact chronology skill differs: its
 * upstream half is used where the program's resources lie, after its files are checked against
 * pinned digests. A skill that cannot be put in place is logged and left out of the list, so
 * callers get a shorter list and no error. Nothing is remembered between calls; files are compared
 * or written again each time.
 */
#include "casework/independent_pi/skills.h"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "foundation/base/diagnostic_log.h"
#include "foundation/core/hash.h"
#include "embedded/builtin_skills.h"
#include "casework/independent_pi/bankruptcy_templates.h"

namespace qm::independent_pi {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kUpstreamSkillId = "case-fact-chronology";
// Each name needs an entry in the digest list from the build. For one without an entry no digest
// is found, the comparison fails and the whole skill is left out.
constexpr std::string_view kCheckedFiles[] = {"SKILL.md",          "assets/template.html", "scripts/ingest.py",
                                              "scripts/make.py",   "scripts/check_base.py", "scripts/build_page.py"};

// Each id is at once a folder name under "bankruptcy/" and the prefix of its embedded files. An id
// without embedded files is logged as a failed write and skipped. The order here is the order of
// the returned list.
constexpr std::string_view kBankruptcySkills[] = {
    "bankruptcy-casework",          "bankruptcy-deadlines",         "bankruptcy-takeover-investigation",
    "bankruptcy-asset-recovery",    "bankruptcy-claims-review",     "bankruptcy-creditors-meeting",
    "bankruptcy-realization-distribution", "bankruptcy-termination", "bankruptcy-documents",
    "bankruptcy-shanghai-practice"};

void log_line(std::string line) { base::append_diagnostic_log_line(std::move(line)); }

// A folder or another non-file in the file's place is a failed read, not an
// exception out of the stream.
std::expected<std::string, std::string> read_whole(const fs::path& path) {
    std::error_code ec;
    // A missing file gets past this test and fails at the open below, where errno gives the
    // reason.
    if (fs::exists(path, ec) && !fs::is_regular_file(path, ec)) return std::unexpected(std::string("not a file"));
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::unexpected(std::string(std::strerror(errno)));
    // The iterators read from the stream buffer directly, so an exception raised there is not
    // turned into a stream state and would leave the function. Here it becomes an ordinary failed
    // read.
    try {
        std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (in.bad()) return std::unexpected(std::string("read error"));
        return bytes;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// The files of one built-in skill, in name order.
std::vector<const embedded::builtin_skills::File*> skill_files(std::string_view prefix) {
    std::vector<const embedded::builtin_skills::File*> out;
    // The slash ends the name, so a skill called "a" does not pick up the files of "a-b". The
    // pointers kept below refer to the embedded table itself, which has to outlive them; the order
    // is the table's own, nothing is sorted here.
    const std::string start = std::string(prefix) + "/";
    for (const auto& file : embedded::builtin_skills::files())
        if (file.name.starts_with(start)) out.push_back(&file);
    return out;
}


// Why a skill could not be put in place: its folder could not be made, or
// one of its files could not be written.
struct SkillFailure {
    // Callers read the step only to choose the words of their log line; either way the skill is
    // left out.
    enum class Step { Folder, File };
    Step step;
    std::string reason;
};

// Writes one skill's files under the managed folder, each only where its
// bytes differ unless `rewrite`; the folder when all are in place, else the
// failed step.
std::expected<fs::path, SkillFailure> ensure_skill(const base::V5Paths& paths, std::string_view relative,
                                                  bool rewrite = false) {
    const fs::path folder = skills_root(paths) / std::string(relative);
    std::error_code ec;
    fs::create_directories(folder, ec);
    if (ec) return std::unexpected(SkillFailure{SkillFailure::Step::Folder, ec.message()});
    const auto files = skill_files(relative);
    // Without this, an id that matches no embedded file would give back an empty folder as if the
    // skill were ready.
    if (files.empty()) return std::unexpected(SkillFailure{SkillFailure::Step::File, "no built-in files"});
    for (const auto* file : files) {
        // Embedded names already begin with the skill's own path, as in
        // "documents/visual-briefing/SKILL.md", so they are joined to the root and not to the
        // folder.
        const fs::path target = skills_root(paths) / std::string(file->name);
        // Only files in subfolders need this; the skill's own folder was made above.
        if (target.parent_path() != folder) {
            fs::create_directories(target.parent_path(), ec);
            if (ec) return std::unexpected(SkillFailure{SkillFailure::Step::Folder, ec.message()});
        }
        if (rewrite) {
            std::ofstream out(target, std::ios::binary | std::ios::trunc);
            out.write(file->bytes.data(), static_cast<std::streamsize>(file->bytes.size()));
            // Closing flushes what is still buffered, so a write that fails late, on a full disk
            // for instance, shows in the check that follows.
            out.close();
            if (!out) return std::unexpected(SkillFailure{SkillFailure::Step::File, std::strerror(errno)});
        } else if (auto written = write_skill_file_if_changed(target, file->bytes); !written) {
            return std::unexpected(SkillFailure{SkillFailure::Step::File, written.error()});
        }
    }
    return folder;
}

std::vector<std::string> ensure_set(const SkillSources& sources, std::string_view set,
                                    std::initializer_list<std::string_view> ids, std::string_view tag) {
    // The set names the folder, the tag the log prefix, and the tag "documents" also selects
    // different wording. One failed skill does not stop the others, so the result may hold fewer
    // folders than there are ids, in the same order.
    if (!sources.paths) {
        log_line(fmt::format("[independent-{}] {} skipped: v5 paths unavailable", tag,
                             tag == "documents" ? "skill" : "skill dir"));
        return {};
    }
    std::vector<std::string> out;
    for (auto id : ids) {
        auto folder = ensure_skill(*sources.paths, std::string(set) + "/" + std::string(id));
        if (!folder) {
            if (tag == "documents") {
                log_line(fmt::format("[independent-documents] skill {} write failed: {}", id, folder.error().reason));
            } else {
                log_line(fmt::format("[independent-{}] skill write failed", tag));
            }
            continue;
        }
        out.push_back(folder->string());
    }
    return out;
}

std::vector<std::string> ensure_single(const SkillSources& sources, std::string_view id, std::string_view tag,
                                       bool rewrite = false) {
    // The result has one folder or none. These skills lie directly under the managed root, with no
    // set folder between.
    if (!sources.paths) {
        log_line(fmt::format("[independent-{}] skill dir skipped: v5 paths unavailable", tag));
        return {};
    }
    auto folder = ensure_skill(*sources.paths, id, rewrite);
    if (!folder) {
        const bool dir = folder.error().step == SkillFailure::Step::Folder;
        log_line(fmt::format("[independent-{}] skill {}: {}", tag, dir ? "dir unavailable" : "write failed",
                             folder.error().reason));
        return {};
    }
    return {folder->string()};
}

// "SKILL.md=<hex>,assets/template.html=<hex>,…" as the build computed it.
std::string pinned_digest(std::string_view file) {
    const std::string_view all = QM_FACT_CHRONOLOGY_DIGESTS;
    // The equals sign keeps a name from matching a longer one. With
    // "SKILL.md=ab,scripts/make.py=cd" and the file scripts/make.py, the first entry ends at index
    // 11 and does not match, the search goes on at 12, finds no further comma, takes the rest and
    // returns "cd".
    const std::string key = std::string(file) + "=";
    std::size_t at = 0;
    while (at < all.size()) {
        std::size_t end = all.find(',', at);
        if (end == std::string_view::npos) end = all.size();
        const std::string_view entry = all.substr(at, end - at);
        if (entry.starts_with(key)) return std::string(entry.substr(key.size()));
        at = end + 1;
    }
    return {};
}

std::optional<fs::path> program_dir() {
    std::error_code ec;
    // On Linux this link leads to the running program, whatever the current folder is or however
    // the program was started.
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    return exe.parent_path();
}

}  // namespace

fs::path skills_root(const base::V5Paths& paths) { return paths.runtime_dir / "independent-pi-skills"; }

std::expected<SkillWrite, std::string> write_skill_file_if_changed(const fs::path& path, std::string_view bytes) {
    // A failed read of any kind, a missing file included, counts as different and leads to a
    // write. The parent folder must exist already; it is not made here. A folder in the file's
    // place makes the open below fail, which is returned as an error.
    if (auto existing = read_whole(path); existing && *existing == bytes) return SkillWrite::Unchanged;
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out) return std::unexpected(std::string(std::strerror(errno)));
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) return std::unexpected(std::string("write error"));
    return SkillWrite::Written;
}

std::vector<std::string> ensure_documents_skills(const SkillSources& sources) {
    return ensure_set(sources, "documents", {"legal-document-production", "visual-briefing", "word-template-fill"},
                      "documents");
}

std::vector<std::string> ensure_enterprise_skills(const SkillSources& sources) {
    return ensure_set(sources, "enterprise", {"counterparty-asset-clues", "business-substance-clues", "research-overseas-law"},
                      "enterprise");
}

// Its instructions are put back on every start, compared or not.
std::vector<std::string> ensure_enforcement_skill(const SkillSources& sources) {
    // The last argument skips the comparison, so each call writes the files anew even when they
    // are the same.
    return ensure_single(sources, "enforcement-person-lookup", "enforcement", true);
}

std::vector<std::string> ensure_antu_skill(const SkillSources& sources) {
    return ensure_single(sources, "antu-diagram", "antu");
}

std::vector<std::string> ensure_review_skill(const SkillSources& sources) {
    return ensure_single(sources, "adversarial-review", "review");
}

std::vector<std::string> ensure_fact_chronology_skills(const SkillSources& sources) {
    if (!sources.paths) {
        log_line("[independent-fact-chronology] skill skipped: v5 paths unavailable");
        return {};
    }
    // A resource folder given by the caller wins; the program's own folder is the fallback.
    const auto resources = sources.resource_dir ? sources.resource_dir : program_dir();
    std::error_code ec;
    if (!resources || !fs::is_directory(*resources / "fact-chronology", ec)) {
        log_line("[independent-fact-chronology] skill skipped: bundled resources missing");
        return {};
    }
    const fs::path upstream = *resources / "fact-chronology" / std::string(kUpstreamSkillId);
    // The files are read and hashed on each call, and the first that is unreadable or differs ends
    // it. This comes before the companion is written, so a failed check changes nothing on disk.
    for (auto file : kCheckedFiles) {
        auto bytes = read_whole(upstream / std::string(file));
        std::string reason;
        if (!bytes) {
            reason = fmt::format("读取 {} 失败：{}", file, bytes.error());
        } else if (core::sha256_hex(*bytes) != pinned_digest(file)) {
            reason = fmt::format("{}: 与钉死的版本不一致（文件被改动或损坏）", file);
        }
        if (!reason.empty()) {
            log_line("[independent-fact-chronology] upstream skill skipped: " + reason);
            return {};
        }
    }
    auto companion = ensure_skill(*sources.paths, "fact-chronology-quillmark");
    if (!companion) {
        const bool dir = companion.error().step == SkillFailure::Step::Folder;
        log_line(fmt::format("[independent-fact-chronology] companion skill skipped: {}{}",
                             dir ? "技能目录不可用：" : "技能写入失败：", companion.error().reason));
        return {};
    }
    // Both folders or neither: the first stays among the program's resources, the second is the
    // managed copy.
    return {upstream.string(), companion->string()};
}

std::vector<std::string> ensure_bankruptcy_skills(const SkillSources& sources) {
    if (!sources.paths) {
        log_line("[independent-bankruptcy] skill dir skipped: v5 paths unavailable");
        return {};
    }
    std::vector<std::string> out;
    for (auto id : kBankruptcySkills) {
        const std::string relative = "bankruptcy/" + std::string(id);
        const fs::path folder = skills_root(*sources.paths) / relative;
        std::error_code ec;
        // ensure_skill would make this folder too, but the templates go into it before that call.
        fs::create_directories(folder, ec);
        if (ec) {
            log_line("[independent-bankruptcy] skill dir unavailable");
            continue;
        }
        // The documents skill is listed only with all its templates in place.
        if (id == "bankruptcy-documents") {
            const fs::path templates = folder / "templates";
            fs::create_directories(templates, ec);
            if (ec) {
                log_line("[independent-bankruptcy] template dir unavailable");
                continue;
            }
            bool complete = true;
            for (const auto& t : bankruptcy_templates()) {
                // A template without bytes counts as missing. The negation asks whether the write
                // failed, so Unchanged is as good as Written.
                if (t.bytes.empty() || !write_skill_file_if_changed(templates / t.file_name, t.bytes)) {
                    log_line("[independent-bankruptcy] template write failed");
                    complete = false;
                    break;
                }
            }
            // Leaves before the skill's own files are written; the skills after it in the list
            // still get their turn.
            if (!complete) continue;
        }
        auto written = ensure_skill(*sources.paths, relative);
        if (!written) {
            log_line(written.error().step == SkillFailure::Step::Folder ? "[independent-bankruptcy] skill dir unavailable"
                                                                      : "[independent-bankruptcy] skill write failed");
            continue;
        }
        out.push_back(written->string());
    }
    return out;
}

std::vector<std::string> ensure_diligence_skills(const SkillSources& sources) {
    return ensure_set(sources, "diligence",
                      {"diligence-casework", "diligence-checklist", "diligence-section-facts", "diligence-public-compare",
                       "diligence-legal-evaluation", "diligence-layered-reading"},
                      "diligence");
}

std::vector<std::string> scope_skill_dirs(const SkillSources& sources, SessionScopeKind scope) {
    switch (scope) {
        case SessionScopeKind::None: return {};
        case SessionScopeKind::Diligence: return ensure_diligence_skills(sources);
        case SessionScopeKind::BankruptcyTask: return ensure_bankruptcy_skills(sources);
    }
    // Reached only by a value that is none of the named kinds. A new kind needs its own case
    // above, or its sessions get no scope skills.
    return {};
}

std::optional<std::string_view> tool_a_skill_needs(std::string_view skill_id) {
    // The views returned point at string literals and stay valid. No entry means the skill needs
    // no tool, so a skill that works through one has to be listed here.
    static constexpr std::pair<std::string_view, std::string_view> kNeeds[] = {
        {"enforcement-person-lookup", "enforcement_person_lookup"},
        {"antu-diagram", "render_antu_diagram"},
        {"fact-chronology", "export_case_doc_texts"},
        {"fact-chronology-quillmark", "export_case_doc_texts"},
        {"adversarial-review", "adversarial_review"},
    };
    for (const auto& [skill, tool] : kNeeds)
        if (skill == skill_id) return tool;
    return std::nullopt;
}

namespace {

// Whether the turn offers what the skill works through; says so in the log
// when it does not.
bool skill_can_join(const SkillSources& sources, std::string_view skill_id) {
    const auto tool = tool_a_skill_needs(skill_id);
    // An id missing from the table passes as needing nothing, so the ids asked for in
    // assemble_skill_dirs must be spelled as they are there.
    if (!tool) return true;
    if (std::find(sources.offered_tools.begin(), sources.offered_tools.end(), *tool) != sources.offered_tools.end())
        return true;
    log_line(fmt::format("[independent-pi] skill {} left out: tool {} not offered", skill_id, *tool));
    return false;
}

}  // namespace

std::vector<std::string> assemble_skill_dirs(const SkillSources& sources, SessionScopeKind scope) {
    std::vector<std::string> out;
    // A folder already in the list is not added again and keeps its first place. The comparison is
    // on the text of the path.
    const auto add = [&](std::vector<std::string> dirs) {
        for (auto& d : dirs)
            if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    };
    // A bankruptcy task's agent gets the documents and its own set only.
    if (scope == SessionScopeKind::BankruptcyTask) {
        add(ensure_documents_skills(sources));
        add(scope_skill_dirs(sources, scope));
        return out;
    }
    // The check comes before the ensure call, so a skill whose tool is not offered is neither
    // listed nor written to disk in this turn.
    if (skill_can_join(sources, "enforcement-person-lookup")) add(ensure_enforcement_skill(sources));
    if (skill_can_join(sources, "antu-diagram")) add(ensure_antu_skill(sources));
    if (skill_can_join(sources, "fact-chronology")) add(ensure_fact_chronology_skills(sources));
    if (skill_can_join(sources, "adversarial-review")) add(ensure_review_skill(sources));
    add(ensure_enterprise_skills(sources));
    add(ensure_documents_skills(sources));
    // A free session adds nothing here and bankruptcy has already returned, so in practice this
    // brings in the diligence set, at the end of the list.
    add(scope_skill_dirs(sources, scope));
    return out;
}

}  // namespace qm::independent_pi
