/*
 * Applies a batch of edits to a Word file and writes the result as a new file. Arguments, file
 * version, edits and the revised package are all checked before the first byte of output is
 * written. A file bound to the review session in the database is then written under a reservation
 * that is confirmed at the end; other files are published under a free name. docx_revise_arm holds
 * the session's lock around the whole run, which run_docx_revise does not take itself.
 */
#include "casework/office_tools/docx_revise.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <cerrno>
#include <map>

#include "foundation/base/diagnostic_log.h"
#include "casework/contract_review/package.h"
#include "foundation/core/hash.h"
#include "foundation/core/json_member.h"
#include "foundation/core/utf8.h"
#include "foundation/db/database.h"
#include "documents/docx_package/docx_package.h"
#include "casework/office_tools/output_files.h"
#include "casework/office_tools/revisions.h"
#include "models/host_tools/tool_arm.h"
#include "foundation/platform/files.h"
#include "documents/word_review/read_view.h"
#include "documents/word_review/revision_checks.h"

namespace qm::office_tools {

namespace fs = std::filesystem;
using independent_pi::IndependentToolContext;
using host_tools::ReviewBinding;

namespace {

using Refusal = std::unexpected<std::string>;

constexpr std::string_view kNotDoable =
    "这一处 docx_revise 做不到，请如实告诉用户，不要用 bash / python 手写 docx，也不要用 docx_write 整份重打（会丢原文件的版式和别人的修订、批注）。";
constexpr std::string_view kUnregisteredPath = "审阅会话只接受已登记的规范路径；请重新引用文件并发送，或新建会话。";

std::string join(const std::vector<std::string>& items, std::string_view sep) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : std::string(sep)) + item;
    return out;
}

// Compares whole components, so /a/work is a prefix of /a/work/x but not of /a/workshop, which a
// comparison of strings would accept. Equal paths count as a prefix. The paths should be
// canonical, as no dots or links are resolved here.
bool component_prefix(const fs::path& path, const fs::path& root) {
    auto p = path.begin();
    for (auto r = root.begin(); r != root.end(); ++r, ++p)
        if (p == path.end() || *p != *r) return false;
    return true;
}

// Keeps both the path as it was typed and the canonical one; run_docx_revise compares the two to
// notice a file named by another spelling.
struct Arguments {
    std::string path_text;
    fs::path source;
    std::string author;
    bool track_changes = true;
    std::optional<std::string> output_path;
};

std::expected<Arguments, std::string> read_arguments(const core::Json& args, const fs::path& cwd) {
    Arguments a;
    auto path = independent_pi::read_required_text(args, "path");
    if (!path) return Refusal(path.error());
    a.path_text = *path;
    auto source = check_docx_path(a.path_text, cwd);
    if (!source) return Refusal(source.error());
    a.source = *source;
    a.author = independent_pi::trimmed_str_arg(args, "author").value_or("AI 助手");
    if (core::count_scalars(a.author) > 40) return Refusal("author 不能超过 40 字");
    // Missing or null keeps the default of leaving tracked changes. Another type is refused,
    // because a wrong guess would decide whether the edits can be undone one by one in Word.
    if (args.is_object() && args.contains("track_changes") && !args["track_changes"].is_null()) {
        if (!args["track_changes"].is_boolean()) return Refusal("track_changes 必须是布尔值");
        a.track_changes = args["track_changes"].get<bool>();
    }
    if (args.is_object() && args.contains("output_path") && !args["output_path"].is_null()) {
        if (!args["output_path"].is_string()) return Refusal("output_path 必须是字符串");
        const std::string text = args["output_path"].get<std::string>();
        // A blank output_path counts as not given, so the default folder and name apply.
        if (!core::is_blank(text)) a.output_path = text;
    }
    return a;
}

// Reads the batch in order and refuses it whole at the first bad item, naming the item by its
// number from 1. A cell_label is looked up in the source and turned into a paragraph number, so
// later steps deal with paragraph numbers only.
std::expected<std::vector<RevisionEdit>, std::string> parse_revision_edits(const core::Json& args,
                                                                           std::string_view source_bytes) {
    if (!args.is_object() || !args.contains("edits") || !args["edits"].is_array()) return Refusal("edits 必填");
    const core::Json& items = args["edits"];
    if (items.empty() || items.size() > 50) return Refusal("edits 需要 1 到 50 条");
    // A blank label counts as none, and such an item must give a paragraph_index instead.
    const auto label_of = [](const core::Json& item) -> std::optional<std::string> {
        if (!item.is_object() || !item.contains("cell_label") || !item["cell_label"].is_string()) return std::nullopt;
        const std::string text(core::trim_unicode_whitespace(item["cell_label"].get<std::string>()));
        if (text.empty()) return std::nullopt;
        return text;
    };
    // The package is opened once, and only if some item has a label. The loop below uses it
    // without a check, relying on the same label_of test.
    std::optional<docx_package::DocxPackage> package;
    for (const auto& item : items) {
        if (label_of(item)) {
            auto opened = docx_package::open_docx_package(source_bytes);
            if (!opened) return Refusal(opened.error());
            package = std::move(*opened);
            break;
        }
    }
    std::vector<RevisionEdit> edits;
    for (size_t i = 0; i < items.size(); ++i) {
        const core::Json& item = items[i];
        const size_t n = i + 1;
        RevisionEdit edit;
        // label_of returns nothing for a label of the wrong type. Without this test the item would
        // be answered with a missing paragraph_index, which hides the real mistake.
        const bool has_label_key = item.is_object() && item.contains("cell_label") && !item["cell_label"].is_null();
        if (has_label_key && !item["cell_label"].is_string())
            return Refusal(fmt::format("第 {} 条的 cell_label 必须是字符串", n));
        if (auto label = label_of(item)) {
            if (core::count_scalars(*label) > 100) return Refusal(fmt::format("第 {} 条的 cell_label 不能超过 100 字", n));
            auto replacement = core::json_text_member(item, "replacement");
            if (!replacement || core::is_blank(*replacement))
                return Refusal(fmt::format("第 {} 条用了 cell_label，必须给 replacement（要填进右格的文字）", n));
            // The label lookup reads the main document only, so an item may leave part out, set it
            // to null or say "body".
            if (item.contains("part") && !item["part"].is_null() &&
                !(item["part"].is_string() && item["part"].get<std::string>() == "body"))
                return Refusal(fmt::format("第 {} 条：cell_label 只用于正文表格", n));
            auto paragraph = word_review::find_label_cell_paragraph(package->document_xml, *label);
            if (!paragraph) return Refusal(fmt::format("第 {} 条：{}", n, paragraph.error()));
            edit.paragraph_index = *paragraph;
        } else {
            const auto index = independent_pi::non_negative_int_arg(item, "paragraph_index");
            if (!item.is_object() || !index) return Refusal(fmt::format("第 {} 条缺少 paragraph_index", n));
            edit.paragraph_index = *index;
            edit.anchor_text = core::json_text_member(item, "anchor_text").value_or("");
        }
        // These may all be absent here; run_docx_revise refuses an item that has none of them.
        edit.replacement = core::json_text_member(item, "replacement");
        edit.comment = core::json_text_member(item, "comment");
        edit.footnote = core::json_text_member(item, "footnote");
        if (item.contains("part") && !item["part"].is_null()) {
            if (!item["part"].is_string()) return Refusal(fmt::format("第 {} 条的 part 必须是字符串", n));
            edit.part = item["part"].get<std::string>();
        }
        edits.push_back(std::move(edit));
    }
    return edits;
}

std::expected<std::vector<std::string>, std::string> parse_old_terms(const core::Json& args) {
    std::vector<std::string> out;
    if (!args.is_object() || !args.contains("old_terms") || args["old_terms"].is_null()) return out;
    const core::Json& terms = args["old_terms"];
    if (!terms.is_array()) return Refusal("old_terms 必须是字符串数组");
    for (const auto& term : terms) {
        if (!term.is_string()) return Refusal("old_terms 必须是字符串数组");
        const std::string text(core::trim_unicode_whitespace(term.get<std::string>()));
        if (text.empty()) continue;
        if (core::count_scalars(text) > 50) return Refusal("old_terms 每项不超过 50 字");
        // Tested before adding, so 30 terms pass and the next one is refused. Blank items were
        // skipped above and do not count.
        if (out.size() == 30) return Refusal("old_terms 最多 30 项");
        out.push_back(text);
    }
    return out;
}

// Searches the new bytes for old wording and returns one line for the answer, or nothing when
// there is no term to look for. A search that fails also becomes a line, asking for a manual
// check, because the new file has been written by then.
std::optional<std::string> residue_check_line(const std::string& bytes, const std::vector<std::string>& old_terms,
                                              const std::vector<RevisionEdit>& edits, bool track_changes) {
    std::vector<std::string> terms = old_terms;
    // With tracked changes the replaced wording stays in the document as deletions. So fragments
    // taken from the replaced anchors are looked for only when the text was replaced outright,
    // while old_terms are searched either way.
    if (!track_changes) {
        std::vector<word_review::ReplacementEdit> replaced;
        for (const auto& e : edits)
            if (e.replacement && !core::is_blank(e.anchor_text) && !core::is_blank(*e.replacement))
                replaced.push_back({e.anchor_text, e.replacement});
        // A fragment that is already a term is left out, otherwise its hits would be counted twice
        // in the total.
        for (auto& word : word_review::derive_replaced_fragments(replaced))
            if (std::find(terms.begin(), terms.end(), word) == terms.end()) terms.push_back(std::move(word));
    }
    if (terms.empty()) return std::nullopt;
    auto hits = word_review::find_residual_fragments(bytes, terms);
    if (!hits)
        return "残留检查没做成：" + hits.error() + "。请自己用 read_document + query 查一遍老案名称、案号、日期、人名。";
    std::size_t total = 0;
    std::vector<std::string> found;
    for (const auto& hit : *hits) {
        if (hit.occurrences == 0) continue;
        total += hit.occurrences;
        std::string places = join(hit.locations, "、");
        // A list of places that has reached the cap may not be complete, so 等 is added.
        if (hit.locations.size() >= word_review::kMaxResidualLocations) places += "等";
        found.push_back(fmt::format("「{}」{} 处（{}）", hit.fragment, hit.occurrences, places));
    }
    if (!found.empty())
        return fmt::format("残留检查：新稿里还有 {} 处旧字没换掉——{}。交付前请逐处替换；做不完就如实告诉用户哪些没换，不要说已清零。",
                           total, join(found, "；"));
    // Names at most ten terms but counts them all: with 12 terms the line says 12 and lists the
    // first 10.
    std::vector<std::string> first(terms.begin(), terms.begin() + static_cast<long>(std::min<size_t>(10, terms.size())));
    return fmt::format("残留检查：在新稿全文（含页眉页脚）里搜了 {} 个旧字（{}），没有残留。只查了这些字，其它老案信息仍要核对。",
                       terms.size(), join(first, "、"));
}

// write may take only part of the bytes, so the rest is sent again until nothing is left, and an
// interrupted call is retried. Success also needs fsync to succeed. On failure errno is that of
// the failing call, which the caller puts into its message.
bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return ::fsync(fd) == 0;
}

}  // namespace

// Returns the path with links and dot segments resolved, so comparisons with the working folder
// and with registered paths work on one spelling. Resolving needs the file to exist, which is why
// a missing file is reported at that step.
std::expected<fs::path, std::string> check_docx_path(std::string_view text, const fs::path& cwd) {
    const fs::path path = independent_pi::resolve_tool_path(text, cwd);
    if (!path.is_absolute()) return Refusal("path 必须是绝对路径");
    if (core::ascii_lower(path.extension().string()) != ".docx")
        return Refusal("只支持 .docx 文件（.doc 请先用 read_document 读取内容）");
    std::error_code ec;
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return Refusal("文件不存在或不可读");
    if (!fs::is_regular_file(canonical, ec)) return Refusal("只能处理文件");
    return canonical;
}

std::expected<std::string, std::string> read_docx_bytes(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Refusal("打开 .docx 失败: " + os_error_text(errno));
    platform::UniqueFd owned(fd);
    std::string bytes;
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0) {
            if (errno == EINTR) continue;
            return Refusal("读 .docx 失败: " + os_error_text(errno));
        }
        if (n == 0) break;
        bytes.append(buffer, static_cast<size_t>(n));
        // The size is checked while reading, not asked for beforehand, so a file that grows
        // meanwhile is still stopped, at most one buffer past the limit.
        if (bytes.size() > kMaxDocxBytes) return Refusal("Word 文件超过 20 MB，请拆分后再试");
    }
    return bytes;
}

// Gives callers with the same data space and session the same mutex. The map holds weak pointers,
// so a mutex lives only as long as some caller keeps the returned pointer, and the caller must
// keep it for as long as the mutex is locked. `guard` protects the map itself.
std::shared_ptr<std::mutex> session_lock_for(std::string_view data_space_id, std::string_view session_id) {
    static std::mutex guard;
    static std::map<std::pair<std::string, std::string>, std::weak_ptr<std::mutex>> locks;
    std::lock_guard lock(guard);
    auto& slot = locks[{std::string(data_space_id), std::string(session_id)}];
    // An expired slot means that nobody holds the old mutex any more, so putting a new one in its
    // place cannot split the callers.
    if (auto held = slot.lock()) return held;
    auto made = std::make_shared<std::mutex>();
    slot = made;
    return made;
}

// Returns the text for the agent, or the reason for refusing. With an application the registered
// versions come from the database and message_bindings is not looked at; without one,
// message_bindings is the only source of them.
std::expected<std::string, std::string> run_docx_revise(const core::Json& args, const IndependentToolContext& context,
                                                        const std::vector<ReviewBinding>& message_bindings,
                                                        const DocxReviseHooks& hooks) {
    auto a = read_arguments(args, context.cwd);
    if (!a) return Refusal(a.error());
    const db::V5Database* database = nullptr;
    // lexically_normal tidies the text without following links, while a->source is fully resolved.
    // The two differ when the path goes through a link: /w/link.docx pointing to /w/a.docx counts
    // as respelled.
    const fs::path given = independent_pi::resolve_tool_path(a->path_text, context.cwd).lexically_normal();
    const bool respelled = given != a->source;
    std::optional<std::string> expected_hash;
    if (context.application) {
        database = context.database.get();
        if (!database) return Refusal("审阅保护数据库不可用，无法核对修订文件。");
        // A file named by another spelling is refused if either spelling is registered. The
        // canonical one is looked up only when the typed one is not found. A file that is not
        // registered may be named either way.
        if (respelled) {
            auto bound = host_tools::review_binding_exists(*database, context.session_id, context.data_space_id, given);
            if (!bound) return Refusal(bound.error());
            if (!*bound) {
                bound = host_tools::review_binding_exists(*database, context.session_id, context.data_space_id,
                                                              a->source);
                if (!bound) return Refusal(bound.error());
            }
            if (*bound) return Refusal(std::string(kUnregisteredPath));
        }
        auto version = host_tools::bound_version(*database, context.session_id, context.data_space_id, a->source);
        if (!version) return Refusal(version.error());
        // A registration that is not ready stops the run. With no registration at all
        // expected_hash stays empty, and the file is revised without the version check.
        if (*version) {
            if ((*version)->state != "ready") return Refusal("该修订稿的登记未完成，请新建会话并核对文件。");
            expected_hash = (*version)->file_hash;
        }
    } else {
        if (respelled)
            for (const auto& b : message_bindings)
                if (fs::path(b.path) == given || fs::path(b.path) == a->source) return Refusal(std::string(kUnregisteredPath));
        for (const auto& b : message_bindings)
            if (fs::path(b.path) == a->source) {
                expected_hash = b.file_hash;
                break;
            }
    }

    if (!core::is_valid_utf8(a->source.native())) return Refusal("路径无效");
    // The file is read once, and the hash, the label lookup and the edits all use these bytes. A
    // change on disk after this point cannot mix two versions.
    auto source_bytes = read_docx_bytes(a->source);
    if (!source_bytes) return Refusal(source_bytes.error());
    if (expected_hash && core::sha256_hex(*source_bytes) != *expected_hash)
        return Refusal("文件已变化，请刷新文档后重新引用并发送。");

    auto edits = parse_revision_edits(args, *source_bytes);
    if (!edits) return Refusal(edits.error());
    auto old_terms = parse_old_terms(args);
    if (!old_terms) return Refusal(old_terms.error());

    // A comment or footnote must hold more than white space to count. A replacement counts by
    // being present, even when it is empty.
    for (size_t i = 0; i < edits->size(); ++i) {
        const auto& e = (*edits)[i];
        if (!e.replacement && !(e.comment && !core::is_blank(*e.comment)) && !(e.footnote && !core::is_blank(*e.footnote)))
            return Refusal(fmt::format("第 {} 条既没有替换文字、批注也没有脚注", i + 1));
    }
    auto package = docx_package::open_docx_package(*source_bytes);
    if (!package) return Refusal(package.error());
    auto outcome = write_revisions(*package, *edits, a->author, a->track_changes);
    if (!outcome) return Refusal(outcome.error());
    // The result is opened again like a file from outside, which shows that it is a readable
    // package, and is then compared with the source in the light of the changes write_revisions
    // reports.
    auto revised = docx_package::open_docx_package(outcome->bytes);
    if (!revised) return Refusal(revised.error());
    if (auto ok = contract_review::verify_revised_package(package->parts, revised->parts, package->document_xml,
                                                          revised->document_xml, outcome->changed);
        !ok)
        return Refusal(ok.error());
    // When every edit was skipped the run ends here with the reasons, before any folder or file is
    // made.
    if (outcome->inline_count == 0 && outcome->comment == 0 && outcome->footnote == 0)
        return Refusal("没有可应用的修改。" + join(outcome->skipped, "；") + "\n" + std::string(kNotDoable));

    std::error_code ec;
    const fs::path cwd = fs::canonical(context.cwd, ec);
    if (ec) return Refusal("工作目录无法解析");
    std::optional<std::string> output_hash;
    if (expected_hash) output_hash = core::sha256_hex(outcome->bytes);
    // Protection needs both a database and a source with a registered version. A hash that came
    // from message_bindings alone still leads to the unprotected branch.
    const bool protect = database && output_hash;
    const std::string label = a->track_changes ? "修订版" : "新稿";

    std::optional<fs::path> target;
    if (a->output_path) {
        auto resolved = resolve_session_output_path(*a->output_path, cwd, {"docx"});
        if (!resolved) return Refusal(resolved.error());
        target = *resolved;
    }
    // The source's own folder if it lies inside the working folder, otherwise 产出 under the working
    // folder. It is a lambda so that 产出 is made only when no output_path was given.
    const auto default_folder = [&]() -> std::expected<fs::path, std::string> {
        const fs::path folder = a->source.parent_path();
        if (component_prefix(folder, cwd)) return folder;
        std::error_code made;
        fs::create_directories(cwd / "产出", made);
        if (made) return Refusal("无法创建产出目录：" + os_error_text(made.value()));
        return cwd / "产出";
    };
    std::string stem = a->source.stem().string();
    if (!core::is_valid_utf8(stem)) stem = "文档";
    stem = clean_file_stem(strip_label_suffixes(stem, label));
    // For the stem 合同 and the label 修订版, k = 0 gives 合同（修订版）.docx and k = 1 gives 合同（修订版 2）.docx.
    const auto labelled = [&](const fs::path& folder, int k) {
        return folder / (k == 0 ? fmt::format("{}（{}）.docx", stem, label) : fmt::format("{}（{} {}）.docx", stem, label, k + 1));
    };

    fs::path output;
    if (protect) {
        fs::path folder;
        if (target) {
            folder = target->parent_path();
            if (folder.empty()) return Refusal("目标路径缺少父目录");
        } else {
            auto f = default_folder();
            if (!f) return Refusal(f.error());
            folder = *f;
        }
        std::error_code made;
        fs::create_directories(folder, made);
        if (made) return Refusal("无法创建产出目录：" + os_error_text(made.value()));
        // Resolved after creation, since canonical needs an existing folder. The registered path
        // then has the same spelling that a later call gets from check_docx_path.
        folder = fs::canonical(folder, made);
        if (made) return Refusal("无法确认修订稿目录。");
        std::optional<platform::UniqueFd> file;
        // Ends with the first name that could be created, or with `file` empty once the candidates
        // are used up.
        for (int k = 0; k < kOutputNameCandidates && !file; ++k) {
            fs::path candidate;
            if (target) {
                // Only the file name is taken from the candidate; the folder stays the resolved
                // one.
                const fs::path name = next_free_name(*target, k).filename();
                if (name.empty()) return Refusal("修订稿文件名无效");
                candidate = folder / name;
            } else {
                candidate = labelled(folder, k);
            }
            struct stat st {};
            // lstat does not follow links, so a link whose target is gone still counts as taken.
            // Any error but ENOENT also skips the name, as it does not show the name to be free.
            if (::lstat(candidate.c_str(), &st) == 0 || errno != ENOENT) continue;
            auto bound = host_tools::review_binding_exists(*database, context.session_id, context.data_space_id, candidate);
            if (!bound) return Refusal(bound.error());
            // A name can be registered although its file is gone. It is passed over, so an old
            // record is not mixed with the new file.
            if (*bound) continue;
            // The record is made before the file, so there is no moment at which the new file
            // exists unregistered. If a later step fails the record stays, as the messages below
            // tell the user.
            if (auto reserved = host_tools::reserve_review_output(*database, context.session_id, context.data_space_id,
                                                                      candidate.string(), *output_hash,
                                                                      a->source.string());
                !reserved)
                return Refusal(reserved.error());
            // O_EXCL makes this fail if something took the name since the lstat. The loop does not
            // go on to the next name then, because this one has already been reserved.
            const int fd = ::open(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
            if (fd < 0) return Refusal("修订稿未能创建，保护记录已保留，请新建会话并核对文件。");
            file.emplace(fd);
            output = candidate;
        }
        if (!file) return Refusal("无法分配不冲突的修订稿文件名");
        if (!write_all(file->get(), outcome->bytes))
            return Refusal("写入修订版失败：" + os_error_text(errno) + "。保护记录已保留，请核对文件并新建会话。");
        file->reset();
        if (!core::is_valid_utf8(output.native())) return Refusal("修订稿路径无效");
        // Reads the file back from disk and compares hashes, so the confirmation speaks of what
        // was stored and not of the buffer in memory.
        auto back = read_docx_bytes(output);
        if (!back) return Refusal(back.error());
        if (core::sha256_hex(*back) != *output_hash)
            return Refusal("修订稿落盘后发生变化，登记未完成，请核对文件并新建会话。");
        // Lets a caller step in between the read-back and the confirmation.
        if (hooks.before_confirm) hooks.before_confirm();
        // Last step of the sequence: a run that ends earlier leaves the reservation unconfirmed.
        if (auto confirmed = host_tools::confirm_review_output(*database, context.session_id, context.data_space_id,
                                                                   output.string(), *output_hash);
            !confirmed)
            return Refusal(confirmed.error());
    } else {
        // Written whole to a hidden sibling first, then linked to a free name.
        fs::path folder;
        // The names to try, in order of preference, are all worked out beforehand. The messages
        // depend on whether the user chose the name or the label did.
        std::vector<fs::path> candidates;
        std::string name_failed, exhausted;
        if (target) {
            folder = target->parent_path();
            if (folder.empty()) return Refusal("目标路径缺少父目录");
            std::error_code made;
            fs::create_directories(folder, made);
            if (made) return Refusal("无法创建目标目录：" + os_error_text(made.value()));
            for (int n = 0; n < kOutputNameCandidates; ++n) candidates.push_back(next_free_name(*target, n));
            name_failed = "无法写入文件：";
            exhausted = "无法分配不冲突的文件名";
        } else {
            auto f = default_folder();
            if (!f) return Refusal(f.error());
            folder = *f;
            for (int k = 0; k < kOutputNameCandidates; ++k) candidates.push_back(labelled(folder, k));
            name_failed = "无法写入" + label + "：";
            exhausted = "无法分配不冲突的" + label + "文件名";
        }
        auto written = publish_new_file(folder, candidates, outcome->bytes, name_failed, exhausted, "写入修订版失败：");
        if (!written) return Refusal(written.error());
        output = *written;
    }

    // Logs counts and the mode only, no text of the document and no file name.
    base::append_diagnostic_log_line(fmt::format(
        "[docx_revise] track={} inline={} comment={} degraded={} skipped={} old_terms={}", a->track_changes,
        outcome->inline_count, outcome->comment, outcome->degraded.size(), outcome->skipped.size(), old_terms->size()));
    // The answer starts with the file and the counts, then what was degraded or skipped, then the
    // checks, and ends with what the user should be told.
    std::vector<std::string> lines;
    lines.push_back("已生成「" + display_relative_path(output, cwd) + "」，原文件未改动。");
    if (protect) lines.push_back("本会话的 docx_revise 已保护该稿的文件版本；其他文件写入工具不受此保护。");
    const std::string footnotes = outcome->footnote > 0 ? fmt::format("，脚注 {} 处", outcome->footnote) : "";
    lines.push_back(a->track_changes ? fmt::format("行内修订 {} 处，批注 {} 处{}。", outcome->inline_count, outcome->comment, footnotes)
                                     : fmt::format("不留痕：直接替换 {} 处，批注 {} 处{}。", outcome->inline_count,
                                                   outcome->comment, footnotes));
    if (outcome->stacked > 0)
        lines.push_back(fmt::format("其中 {} 处叠在文件里别人没接受也没拒绝的修订上：别人的修订和批注原样保留、署名不变。不要替用户接受或拒绝别人的修订。",
                                    outcome->stacked));
    if (!outcome->degraded.empty()) lines.push_back("降级：" + join(outcome->degraded, "；"));
    if (!outcome->skipped.empty()) lines.push_back("跳过：" + join(outcome->skipped, "；"));
    // Added once, however many edits fell short, so the agent reports the gap instead of working
    // around it with other tools.
    if (!outcome->degraded.empty() || !outcome->skipped.empty()) lines.emplace_back(kNotDoable);
    // Both checks read the bytes that were written. Their findings only add lines, since the file
    // is already in place.
    if (auto residue = residue_check_line(outcome->bytes, *old_terms, *edits, a->track_changes)) lines.push_back(*residue);
    if (auto numbering = word_review::find_duplicate_list_numbering(outcome->bytes)) lines.push_back(*numbering);
    if (a->track_changes) {
        std::string remind = "请提醒用户用 Word 或 WPS 打开查看修订痕迹，逐条接受或拒绝。";
        // The advice about handling pairs applies only if text was changed inline. When edits sit
        // on other people's revisions it also warns against accepting everything at once, as that
        // would accept theirs too.
        if (outcome->inline_count > 0)
            remind += outcome->stacked > 0
                          ? "并提醒：把字换成别的字，在 Word 里是「删除 + 新增」相邻的几条修订，接受或拒绝要一起处理（可先选中这一处再点）；只拒绝其中一条会留下重复文字。文件里还有别人的修订，别直接点「接受所有修订」，要看清每条是谁改的。"
                          : "并提醒：把字换成别的字，在 Word 里是「删除 + 新增」相邻两条修订，接受或拒绝都要两条一起处理（可先选中这一处再点），或用「接受所有修订」；只拒绝其中一条会留下重复文字。";
        lines.push_back(std::move(remind));
    } else {
        lines.emplace_back("这份新稿没有修订痕迹，改动不能在 Word 里逐条接受或拒绝。请提醒用户核对正文（含页眉页脚）里是否还残留老案的名称、案号、日期、金额。");
    }
    return join(lines, "\n");
}

// Entry point of the tool: runs one revision at a time per session and turns an error into a
// failed outcome. The log line says only that it failed; the reason goes into the answer.
independent_pi::IndependentToolOutcome docx_revise_arm(const core::Json& args, const IndependentToolContext& context) {
    // `lock` is declared before `held` and so is destroyed after it: the mutex is released before
    // the last pointer to it can go.
    const auto lock = session_lock_for(context.data_space_id, context.session_id);
    std::lock_guard held(*lock);
    auto answer = run_docx_revise(args, context);
    if (!answer) {
        base::append_diagnostic_log_line("[independent-pi] docx_revise failed");
        return {independent_pi::tool_failure_text("docx_revise", answer.error()), true};
    }
    return {std::move(*answer), false};
}

}  // namespace qm::office_tools
