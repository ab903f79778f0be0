/*
 * Turns a note, a status and chosen case files into a journaled operation and a preview to
 * confirm. prepare_submission leads: it checks the input, resolves session and remote tables, has
 * the files located and hashed, builds the payload, claims the task's key and looks for unresolved
 * operations. Hashing can take long, so tables, session and task revision are read again before
 * the row is inserted. Failures travel up as text in std::expected, and the first one ends the
 * preparation. The test probe is the one piece of shared state kept here, behind a mutex.
 */
#include "projects/bankruptcy/submissions/submission_prepare.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <mutex>
#include <set>

#include "projects/bankruptcy/collab_tables/collab_tables.h"
#include "projects/bankruptcy/core/repository.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/core/trim.h"
#include "foundation/telemetry/telemetry.h"

namespace qm::bankruptcy {

namespace fs = std::filesystem;

namespace {

using Fail = std::unexpected<std::string>;

// The code point at `i` of valid UTF-8 (advancing `i`), or nothing.
std::optional<char32_t> next_code_point(std::string_view s, std::size_t& i) {
    const auto byte = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    // The caller must pass i below s.size(), since this byte is read before any length check.
    const unsigned char b = byte(i);
    // The lead byte's high bits give the length, and 0 marks a byte that cannot start a character.
    // For E5 A5 BD the length is 3 and the payload bits 5, 0x25 and 0x3D join to U+597D.
    std::size_t len = b < 0x80 ? 1 : (b >> 5) == 0x6 ? 2 : (b >> 4) == 0xE ? 3 : (b >> 3) == 0x1E ? 4 : 0;
    if (len == 0 || i + len > s.size()) return std::nullopt;
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (std::size_t k = 1; k < len; ++k) {
        if ((byte(i + k) & 0xC0) != 0x80) return std::nullopt;
        c = (c << 6) | (byte(i + k) & 0x3F);
    }
    // Smallest value allowed for each length, indexed by it. C0 AF would decode to 0x2F, a "/",
    // but two bytes must reach 0x80, so the longer spelling is refused. Surrogates and values past
    // 0x10FFFF go too, and i moves only on success.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    if (c < kMin[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) return std::nullopt;
    i += len;
    return c;
}

// Doubles as the UTF-8 check for names and paths. Empty text gives an empty list, not nothing, so
// callers test for emptiness themselves.
std::optional<std::vector<char32_t>> code_points(std::string_view s) {
    std::vector<char32_t> out;
    for (std::size_t i = 0; i < s.size();) {
        auto c = next_code_point(s, i);
        if (!c) return std::nullopt;
        out.push_back(*c);
    }
    return out;
}

// The text without Unicode white space at either end.

std::expected<void, std::string> check_note(const std::string& note) {
    const std::string failure = "请填写办理说明，且不超过 30000 字。";
    auto chars = code_points(note);
    // Both limits apply to the note before trimming. Four-byte characters meet the byte limit
    // first: 25,000 of them make exactly 100,000 bytes and pass, one more does not. The !chars
    // test must stay first, as the next one dereferences it.
    if (!chars || chars->size() > kMaxSubmissionNoteChars || note.size() > kMaxSubmissionNoteBytes ||
        core::trim_copy(note).empty())
        return Fail(failure);
    return {};
}

std::mutex& probe_mu() {
    static std::mutex mu;
    return mu;
}
std::function<void()>& probe_slot() {
    static std::function<void()> probe;
    return probe;
}
// The probe is copied under the lock and called after its release, so a probe that sets or clears
// the slot does not deadlock on the non-recursive mutex.
void run_probe() {
    std::function<void()> probe;
    {
        std::lock_guard held(probe_mu());
        probe = probe_slot();
    }
    if (probe) probe();
}

// The file's bytes into SHA-256, at most `limit` of them.
struct HashTexts {
    // Callers fill these by position, so the order of the fields matters. not_regular also serves
    // for a file already over the limit; grew is for one that passes it while being read.
    const char* unreadable;
    const char* not_regular;
    const char* read_error;
    const char* grew;
};

std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_bounded(const fs::path& path,
                                                                               std::uint64_t limit,
                                                                               const HashTexts& texts) {
    // lstat does not follow a link at the end of the path, so a link fails the regular-file test.
    // The size test turns away a file that is too large before it is opened.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return Fail(texts.unreadable);
    if (!S_ISREG(st.st_mode) || static_cast<std::uint64_t>(st.st_size) > limit) return Fail(texts.not_regular);
    // Never through a link put in its place since.
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
    // O_NONBLOCK covers a pipe that took the file's place: opening one for reading would otherwise
    // wait for a writer. The fstat below then refuses it.
    if (fd < 0) return Fail(texts.unreadable);
    // Closes the descriptor on each of the returns below; it is built only once the open has
    // succeeded.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    // Asks about the opened file itself, because the path may have come to name something else
    // since lstat.
    struct stat opened{};
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) return Fail(texts.not_regular);
    core::Sha256Hasher hasher;
    std::vector<char> buffer(kSubmissionReadChunk);
    std::uint64_t total = 0;
    while (true) {
        const ssize_t n = ::read(fd, buffer.data(), buffer.size());
        if (n < 0) {
            // A signal interrupted the read before any byte arrived; that is no failure, so read
            // again.
            if (errno == EINTR) continue;
            return Fail(texts.read_error);
        }
        if (n == 0) break;
        const auto got = static_cast<std::uint64_t>(n);
        // Saturates instead of wrapping, so a huge count cannot come out small and slip under the
        // limit.
        total = total > UINT64_MAX - got ? UINT64_MAX : total + got;
        // Tested before the chunk is hashed. A limit of 134,217,728 is 2,048 full chunks, which
        // pass; one more byte ends the read.
        if (total > limit) return Fail(texts.grew);
        hasher.update(buffer.data(), static_cast<std::size_t>(n));
    }
    // The size is the count of bytes hashed, not the one from lstat, so size and digest describe
    // the same content.
    return std::pair{total, hasher.finish_hex()};
}

// The folder's components lead the file's, and they are not the same path.
bool lies_inside(const fs::path& folder, const fs::path& file) {
    // Compares whole components, not text: /cases/a does not hold /cases/ab/x, though the string
    // is a prefix. Both paths must be canonical, since a ".." is compared like a name.
    auto f = folder.begin();
    auto p = file.begin();
    for (; f != folder.end(); ++f, ++p) {
        if (f->empty()) continue;  // a trailing separator
        if (p == file.end() || *f != *p) return false;
    }
    return p != file.end();
}

bool is_lower_hex_64(std::string_view s) {
    return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
               return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
           });
}

}  // namespace

std::expected<fs::path, std::string> check_selected_file_location(const fs::path& case_root, const std::string& chosen) {
    const fs::path path(chosen);
    if (!path.is_absolute()) return Fail("请选择本机案件目录中的绝对文件路径。");
    std::error_code ec;
    // Looks at the path itself without following a final link, so a link is refused below even
    // when it points to a file inside the case folder.
    const fs::file_status status = fs::symlink_status(path, ec);
    if (ec || !fs::exists(status)) return Fail("所选文件不可读。");
    // Only a plain file: a pipe or a device would block or never end.
    if (!fs::is_regular_file(status)) return Fail("只能选择普通文件，不能选择目录或符号链接。");
    // Resolves links in the parent folders. If /case/l leads to /other, then /case/l/x.pdf becomes
    // /other/x.pdf and fails the folder test. case_root must be canonical already for that test to
    // hold.
    const fs::path canonical = fs::canonical(path, ec);
    if (ec) return Fail("无法核对所选文件位置。");
    if (!lies_inside(case_root, canonical)) return Fail("所选文件不在当前任务绑定的案件目录内。");
    return canonical;
}

std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_selected_file(const fs::path& path) {
    return hash_bounded(path, kMaxSubmissionFileBytes,
                        {"所选文件不可读。", "所选文件不是普通文件或超过大小上限。", "文件读取中断。",
                         "文件读取期间超过大小上限。"});
}

std::expected<std::pair<std::uint64_t, std::string>, std::string> hash_file_within_limit(const fs::path& path,
                                                                                         std::uint64_t limit) {
    auto hashed = hash_bounded(path, limit,
                               {"所选文件无法读取。", "所选文件类型无效或超过安全大小。", "无法核对文件内容。",
                                "文件读取期间超过安全大小。"});
    // The caller gets what log_bankruptcy_remote_error returns, not the sentence directly.
    if (!hashed) return Fail(log_bankruptcy_remote_error(std::move(hashed.error())));
    return hashed;
}

std::optional<std::string> is_valid_result_file_name(std::string_view name) {
    // Counts bytes: 80 three-byte characters fill the 240, and 81 are too long.
    if (name.empty() || name.size() > 240) return std::nullopt;
    auto chars = code_points(name);
    if (!chars) return std::nullopt;
    // Works on code points because 0x80 to 0x9F also occur as trailing bytes of ordinary
    // characters; U+4E00 ends in 0x80 and must pass.
    for (char32_t c : *chars)
        if (c == U'/' || c == U'\\' || c < 0x20 || (c >= 0x7F && c <= 0x9F)) return std::nullopt;
    return std::string(name);
}

std::expected<void, std::string> validate_prepared_files(const std::vector<PreparedFile>& files) {
    if (files.empty() || files.size() > kMaxSubmissionFiles) return Fail("每次提交须选择 1–50 个成果文件。");
    std::set<std::string> seen;
    for (const PreparedFile& f : files) {
        // A name enters the set only after it proved valid, and a failed insert means a duplicate
        // by exact bytes. Empty files are accepted, as there is no lower size limit.
        if (!is_valid_result_file_name(f.name) || !seen.insert(f.name).second || f.size > kMaxSubmissionFileBytes ||
            !is_lower_hex_64(f.sha256))
            return Fail("文件名称、大小或指纹无效，且不能有同名成果文件。");
    }
    std::uint64_t total = 0;
    for (const PreparedFile& f : files) {
        // 50 files of 128 MiB make 6,710,886,400 bytes, far from overflow; the test keeps the sum
        // honest should those limits be raised.
        if (total > UINT64_MAX - f.size) return Fail("文件总大小溢出。");
        total += f.size;
    }
    if (total > kMaxSubmissionTotalBytes) return Fail("本次成果文件总大小不得超过 256 MiB。");
    return {};
}

std::expected<std::vector<SelectedFile>, std::string> prepare_selected_files(const fs::path& case_folder,
                                                                             const std::vector<std::string>& chosen) {
    if (chosen.empty() || chosen.size() > kMaxSubmissionFiles) return Fail("请选择 1–50 个成果文件。");
    std::error_code ec;
    // The root is resolved the same way as the picks, so a case folder reached through a link
    // still matches its files.
    const fs::path root = fs::canonical(case_folder, ec);
    if (ec || case_folder.empty()) return Fail("案件目录不可用。");
    std::vector<SelectedFile> out;
    for (const std::string& pick : chosen) {
        auto canonical = check_selected_file_location(root, pick);
        if (!canonical) return Fail(canonical.error());
        const std::string name = canonical->filename().string();
        if (name.empty() || !code_points(name)) return Fail("成果文件名无法识别。");
        auto hashed = hash_selected_file(*canonical);
        if (!hashed) return Fail(hashed.error());
        // The path goes into the private JSON, which needs valid UTF-8 throughout, not just in the
        // file name.
        if (!code_points(canonical->string())) return Fail("成果路径无法识别。");
        out.push_back(SelectedFile{canonical->string(), PreparedFile{name, hashed->first, hashed->second}});
    }
    // The digest depends on file order; sorting makes the same files give the same list however
    // they were picked.
    std::stable_sort(out.begin(), out.end(),
                     [](const SelectedFile& a, const SelectedFile& b) { return a.file.name < b.file.name; });
    std::vector<PreparedFile> files;
    for (const SelectedFile& s : out) files.push_back(s.file);
    // Runs on the whole list, which catches what single files cannot show: a/x.pdf and b/x.pdf
    // share the name x.pdf, and the sizes add up.
    if (auto ok = validate_prepared_files(files); !ok) return Fail(ok.error());
    return out;
}

void set_submission_prepare_probe(std::function<void()> probe) {
    std::lock_guard held(probe_mu());
    probe_slot() = std::move(probe);
}

std::expected<SubmissionPreview, std::string> prepare_submission(const db::V5Database& database,
                                                                 const CliLocator& locate,
                                                                 const std::string& installation_id,
                                                                 const PrepareSubmissionInput& input) {
    telemetry::count_feature_if_started(telemetry::FeatureKey::BankruptcySubmissionPrepare);
    // These checks need no database, remote tables or file reads, so bad input is refused before
    // the slow work.
    if (auto ok = check_note(input.note); !ok) return Fail(ok.error());
    if (input.files.empty() || input.files.size() > kMaxSubmissionFiles) return Fail("请选择 1–50 个成果文件。");
    if (!is_task_status_text(input.reported_status)) return Fail("请选择有效的申报状态。");

    auto session = resolve_submission_session(database, locate, installation_id, input.session_id);
    if (!session) return Fail(session.error());
    auto token = session_project_table_scope(session->binding.base_url);
    if (!token) return Fail(token.error());
    db::Pool& pool = database.pool();
    auto remote = require_remote_project_context(pool, locate, installation_id, session->binding.account_fingerprint,
                                                 *token);
    if (!remote) return Fail(remote.error());
    if (auto same = check_session_matches_context(*session, *remote); !same) return Fail(same.error());
    const CollaborationBinding& b = remote->tables;
    const std::string actor = core::trim_copy(b.user.open_id);
    if (actor.empty()) return Fail("无法取得当前飞书用户标识，请重新登录飞书 CLI 后再准备提交。");

    auto selected = prepare_selected_files(session->case_check.cwd_path, input.files);
    if (!selected) return Fail(selected.error());

    PrivatePayload priv;
    // p refers into priv, so filling p fills the record stored later.
    SubmissionPayload& p = priv.payload;
    p.version = 1;
    p.operation_id = core::new_uuid_v4();
    p.account_fingerprint = b.user.account_fingerprint;
    p.actor_id = actor;
    p.base_url = b.base_url;
    p.base_token = b.base_token;
    p.tasks_table_id = b.task_table_id;
    p.submissions_table_id = b.submissions.table_id;
    p.schema_fingerprint = b.fingerprint;
    p.project_id = session->binding.project_id;
    p.task_id = session->binding.task_id;
    p.source_revision = SourceVersion{session->binding.project_id, session->task.task_revision, b.base_url,
                                      b.task_table_id, b.submissions.table_id, b.fingerprint};
    p.note = core::trim_copy(input.note);
    p.reported_status = input.reported_status;
    // Copies the files into the payload before the next line moves the list away; the two cannot
    // change places.
    for (const SelectedFile& s : *selected) p.files.push_back(s.file);
    priv.selected = std::move(*selected);

    // The guard must stay a named variable: it holds the task's key until this function returns,
    // so a second preparation cannot pass the count below before this one has inserted its row.
    auto key = claim_in_flight_key(task_in_flight_key(installation_id, p));
    if (!key) return Fail(key.error());
    auto unresolved = count_unresolved_submission_operations(pool, installation_id, p, p.operation_id);
    if (!unresolved) return Fail(unresolved.error());
    if (*unresolved) return Fail("这个任务已有结果未核实的提交，请先用原操作标识核对，不能新建替代操作。");
    // Nothing in p may change from here on, or the stored payload and the preview would no longer
    // match this digest.
    auto digest = submission_payload_digest(p);
    if (!digest) return Fail(digest.error());
    auto json = private_payload_json(priv);
    if (!json) return Fail("无法保存提交预览。");

    run_probe();
    // The files took a while: the tables, the session and the task again.
    if (auto same = require_current_project_table(pool, installation_id, b.user.account_fingerprint, b.base_token,
                                                  remote->connection, remote->config);
        !same)
        return Fail(same.error());
    auto again = resolve_submission_session(database, locate, installation_id, input.session_id);
    if (!again) return Fail(again.error());
    if (auto same = check_session_matches_context(*again, *remote); !same) return Fail(same.error());
    // Compares with the revision read before the files were hashed; an edit to the task in between
    // ends the preparation with no row written.
    if (again->task.task_revision != p.source_revision.task_revision)
        return Fail("准备期间任务内容变化，请重新核对后准备。");

    const std::string now = operation_timestamp();
    if (auto saved = insert_prepared_operation(
            pool, PreparedOperation{p.operation_id, installation_id, input.session_id, &p, *digest, *json, now});
        !saved)
        return Fail(saved.error());
    // The project and task names come from the second read; note, status and files come from the
    // payload the digest covers.
    return SubmissionPreview{p.operation_id,
                             *digest,
                             again->task.project_name,
                             again->task.task_name,
                             b.user.user_name,
                             p.note,
                             p.reported_status,
                             p.files,
                             "prepared",
                             "请核对任务、说明、申报状态和文件后确认；当前尚未上传。"};
}

}  // namespace qm::bankruptcy
