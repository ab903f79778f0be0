// The small rules of recognition: the folder rules, the file checks, the
// OCR cache identity, the failure codes and texts.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "foundation/core/hash.h"
#include "foundation/core/utf8.h"
#include "case/materials/candidate_text.h"
#include "case/materials/regular_file.h"
#include "documents/pdf/pdf.h"
#include "case/recognition/recognition.h"

namespace qm::recognition {

namespace fs = std::filesystem;

// Every kind that carries a detail puts it unchanged behind the prefix. material_failure_code
// searches this text for its code words, so a detail that is cut or reworded here would change the
// code given to the material.
std::string RecognitionError::text() const {
    switch (kind) {
        case Kind::Database: return "初次分析数据库失败：" + detail;
        case Kind::SourcePreparation: return "初次分析来源准备失败：" + detail;
        case Kind::OwnerCaseArchived: return "owner_case_archived";
        case Kind::ObservingNoProgress: return "材料在 observing 阶段连续 30 分钟没有可交付进展";
        case Kind::Execution: return "初次分析真实执行失败：" + detail;
        case Kind::ProviderAuthority: return "初次分析 Provider authority 失败：" + detail;
    }
    // Reached when kind holds a value outside the cases above.
    return detail;
}

// Maps a materials failure onto the kinds used here. A pipeline failure has no kind of its own:
// its database errors stay database errors, and the rest become source failures carrying the
// pipeline's full text.
RecognitionError RecognitionError::of(const materials::InitialAnalysisError& e) {
    using K = materials::InitialAnalysisError::Kind;
    switch (e.kind) {
        case K::Database: return database(e.detail);
        case K::SourcePreparation: return source(e.detail);
        case K::OwnerCaseArchived: return archived();
        case K::ProviderAuthority: return provider(e.detail);
        case K::Pipeline:
            if (e.pipeline.kind == materials::PipelineError::Kind::Database) return database(e.pipeline.detail);
            return source(e.pipeline.text());
    }
    return source(e.text());
}

namespace {

// Cuts at each slash and keeps empty components: "a//b" gives "a", "", "b", and an empty path
// gives one empty component, so the result holds at least one entry. The views point into the
// argument, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    while (true) {
        const auto slash = path.find('/', start);
        out.push_back(path.substr(start, slash == std::string_view::npos ? std::string_view::npos : slash - start));
        if (slash == std::string_view::npos) break;
        start = slash + 1;
    }
    return out;
}

// Changes ASCII letters and nothing else, so the bytes of Chinese characters pass through
// untouched.
char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? char(c - 'A' + 'a') : c; }

}  // namespace

// Compares the whole name after dropping spaces, hyphens and underscores: "OCR_Output" and
// "ocr-output" both become "ocroutput" and match, while "ocr_output2" does not.
bool is_ignored_material_folder(std::string_view name) {
    std::string kept;
    for (char c : name)
        if (c != ' ' && c != '-' && c != '_') kept.push_back(ascii_lower(c));
    return kept == "ocroutput";
}

// Returns the reason code of the first rule that fits, or nullopt when the path is ordinary
// material. The order of the checks decides which reason wins when several fit.
std::optional<std::string> material_output_folder_reason(std::string_view relative_path, bool firm_collab_in_use) {
    const auto parts = split_components(relative_path);
    if (!parts.empty() && parts[0] == "卷宗装订") return std::string("quillmark_archive_output_directory");
    if (firm_collab_in_use) {
        // Skips empty components and judges the first real one, then stops. "/所内协同/a.pdf" matches,
        // but "x/所内协同/a.pdf" does not, because the folder counts at the top level alone.
        for (auto p : parts) {
            if (p.empty()) continue;
            if (p == "所内协同") return std::string("firm_collab_directory");
            break;
        }
    }
    // Only folder components are tested here, never the file name.
    for (std::size_t i = 1; i < parts.size(); ++i) {
        // At i == 2 the path has at least three components, which proves that parts[1] is a
        // folder: "产出/过程稿/a.md" matches, while a file that is itself "产出/过程稿" does not.
        if (i == 2 && parts[0] == "产出") {
            if (parts[1] == "过程稿") return std::string("agent_draft_history");
            if (parts[1] == "卷宗台") return std::string("agent_fact_board_output");
        }
        // Something follows parts[i - 1], so it is a folder. Unlike the pair above, this name
        // counts at any depth.
        if (parts[i - 1] == "_卷宗台") return std::string("agent_fact_board_output");
    }
    // Tested last, so the more exact reasons above win for a path that fits both.
    for (auto p : parts)
        if (is_ignored_material_folder(p)) return std::string("external_ocr_output_directory");
    return std::nullopt;
}

// Compares whole components, not characters: the folder "a/b" covers "a/b" and "a/b/c.pdf" but not
// "a/bc.pdf". Folders are expected without a closing slash, since "a/b/" ends in an empty
// component that "a/b/c.pdf" does not have.
bool is_under_revoked_preexcluded_folder(std::string_view relative_path, const std::vector<std::string>& folders) {
    const auto path = split_components(relative_path);
    for (const auto& folder : folders) {
        const auto f = split_components(folder);
        // A folder deeper than the path cannot contain it, and the size test also keeps path[i]
        // within range below.
        if (f.empty() || f.size() > path.size()) continue;
        bool same = true;
        for (std::size_t i = 0; i < f.size() && same; ++i) same = f[i] == path[i];
        if (same) return true;
    }
    return false;
}

// The key has to be built the same way when a request is stored and when it is looked up by
// is_audio_transcription_requested, so a change of format loses the requests already stored.
std::string audio_request_key(std::string_view material_root_id, std::string_view relative_path) {
    return "audio:" + std::string(material_root_id) + ":" + std::string(relative_path);
}

// Accepts a bare host, a base ending in "/v1" or the full address: "host" and "host/v1/" both
// become "host/v1/audio/transcriptions".
std::string transcription_request_url(std::string_view endpoint) {
    std::string s(core::trim_unicode_whitespace(endpoint));
    while (!s.empty() && s.back() == '/') s.pop_back();
    // The closing slashes are gone by now, so a full address entered with one is recognised too
    // and does not get the path twice.
    if (s.ends_with("/audio/transcriptions")) return s;
    s += s.ends_with("/v1") ? "/audio/transcriptions" : "/v1/audio/transcriptions";
    return s;
}

namespace {

// The views refer to string literals, so the rows may be handed out by view without any lifetime
// concern.
struct EngineRow {
    std::string_view engine_id, provider_id, model_id;
};
// Two engines may share a provider, so rows are found by engine_id. The provider and model names
// also go into the hash of ocr_artifact_identity; editing them gives new results another identity
// than the stored ones.
constexpr EngineRow kEngines[] = {
    {"mineru-precision", "ocr.mineru", "vlm"},
    {"paddle-vl", "ocr.paddle_vl", "PaddleOCR-VL-1.6"},
    {"ppocrv6", "ocr.paddle_vl", "PP-OCRv6"},
    {"textin-xparse-free", "ocr.textin_free", "xparse-agent-sync"},
    {"local-box-paddle-vl", "ocr.local_box", "PaddleOCR-VL-1.6"},
};

}  // namespace

// An engine that is not in the table gives nullopt, and the match is exact, letter case included.
std::optional<std::string_view> engine_provider_id(std::string_view engine_id) {
    for (const auto& e : kEngines)
        if (e.engine_id == engine_id) return e.provider_id;
    return std::nullopt;
}

// Builds the identity from the source hash, the engine row and a hash of the configuration. Equal
// inputs give an equal identity, and an unknown engine gives none.
std::optional<materials::OcrExecutionIdentity> ocr_artifact_identity(std::string_view engine_id,
                                                                      std::string_view source_sha256,
                                                                      const std::optional<std::string>& forced_token) {
    for (const auto& e : kEngines) {
        if (e.engine_id != engine_id) continue;
        // Every byte of this text counts, separators and order included: a small change of wording
        // gives all engines a new config_sha256.
        std::string config = "quillmark-production-ocr-v1\n" + std::string(e.provider_id) + "\n" +
                             std::string(e.model_id) + "\nquota-only-fallback";
        // The extra line belongs to this engine alone, so the hashes of the others do not depend
        // on it.
        if (e.engine_id == "textin-xparse-free") config += "\ntextin-quality-gates-v1";
        // The token gives a forced run a hash different from the ordinary one, so an earlier
        // ordinary result does not share its identity. The same token gives the same hash again.
        if (forced_token) config += "\nforced-reocr:" + *forced_token;
        materials::OcrExecutionIdentity id;
        id.source_sha256 = std::string(source_sha256);
        id.engine_id = std::string(e.engine_id);
        id.model_id = std::string(e.model_id);
        id.config_sha256 = core::sha256_hex(config);
        id.schema_version = 1;
        return id;
    }
    return std::nullopt;
}

// Reduces the failures of a tried chain to one leading code, followed by all of them in order.
// Entries are expected to start with the provider key and to name their code in brackets, as in
// "ocr.mineru(ocr_quota_exhausted): …".
std::string summarize_ocr_provider_failures(const std::vector<std::string>& failures) {
    if (failures.empty()) return "ocr_provider_error: OCR 没有可执行的服务商尝试；请检查 OCR 凭据状态";
    std::string code = "ocr_provider_error";
    // The all_ flags start true and are cleared by the first entry that contradicts them.
    bool any_paid = false, all_quota = true, all_unavailable = true;
    for (const auto& f : failures) {
        // The free engine is left out of the quota question: if it was unavailable and every other
        // provider ran out of quota, the result is still ocr_quota_exhausted.
        if (!f.starts_with("ocr.textin_free")) {
            any_paid = true;
            if (f.find("(ocr_quota_exhausted)") == std::string::npos) all_quota = false;
        }
        if (f.find("(ocr_provider_unavailable)") == std::string::npos) all_unavailable = false;
    }
    // any_paid is needed because all_quota stays true when the free engine alone was tried. A mix,
    // such as one quota and one unavailable among the other providers, keeps ocr_provider_error.
    if (any_paid && all_quota)
        code = "ocr_quota_exhausted";
    else if (all_unavailable)
        code = "ocr_provider_unavailable";
    std::string joined;
    for (std::size_t i = 0; i < failures.size(); ++i) joined += (i ? "；" : "") + failures[i];
    // The code is directly followed by a colon, the form material_failure_code looks for. The
    // codes inside the chain have a bracket before their colon, so they do not compete with this
    // one.
    return code + ": OCR 已尝试全部候选服务商；" + joined;
}

// Tries three spellings: the path as given, the path with forward slashes, and the whole key with
// forward slashes, which also converts the root id. The stored keys are not converted, so a stored
// key with backslashes is found by a path with the same backslashes.
bool is_audio_transcription_requested(const std::set<std::string>& requested_keys, std::string_view material_root_id,
                                      std::string_view relative_path) {
    auto slashed = [](std::string text) {
        for (auto& c : text)
            if (c == '\\') c = '/';
        return text;
    };
    const std::string exact = audio_request_key(material_root_id, relative_path);
    return requested_keys.count(exact) ||
           requested_keys.count(audio_request_key(material_root_id, slashed(std::string(relative_path)))) ||
           requested_keys.count(slashed(exact));
}

namespace {

// A changed original, in the words of the check made just before reading it.
constexpr std::string_view kChangedAfterScan = "材料在扫描后发生变化";

// The material failure codes a failure's text names, in the order they are
// looked for: a failure reaches the coverage row as text, from our own
// readers, the OCR engines and the file system alike, so it is told by the
// words it holds. Empty places in a row are unused.
struct FailureWords {
    // The code stored for the material; the words that lead to it stand beside it.
    std::string_view code;
    std::string_view words[3];
};
// The first matching row wins, so a text naming two codes gets the earlier one. The OCR codes are
// listed with their colon, which keeps a bracketed "(ocr_quota_exhausted)" in a chain from
// matching. The loose words "not found" stand last for the same reason.
constexpr FailureWords kFailureWords[] = {
    {"ocr_quota_exhausted", {"ocr_quota_exhausted:"}},
    {"ocr_password_required", {"ocr_password_required:"}},
    {"ocr_deterministic_reject", {"ocr_deterministic_reject:"}},
    {"ocr_provider_error", {"ocr_provider_error:"}},
    {"ocr_provider_unavailable", {"ocr_provider_unavailable:"}},
    {"csv_encoding_unsupported", {"csv_encoding_unsupported"}},
    {"unsupported_material_format", {"材料格式不支持"}},
    {"source_changed_after_scan", {kChangedAfterScan}},
    {"source_file_unavailable", {"材料不存在", "No such file", "not found"}},
};

}  // namespace

// The stall is told by its kind, because its fixed text holds none of the words in the table. All
// other kinds are judged by their text, so a code inside the detail counts whichever kind wraps
// it.
std::string material_failure_code(const RecognitionError& failure) {
    if (failure.kind == RecognitionError::Kind::ObservingNoProgress) return "observing_no_deliverable_progress";
    const std::string t = failure.text();
    // The unused places of a row are empty views, and an empty word would be found in any text, so
    // they have to be skipped.
    for (const auto& row : kFailureWords)
        for (std::string_view w : row.words)
            if (!w.empty() && t.find(w) != std::string::npos) return std::string(row.code);
    return "source_view_preparation_failed";
}

namespace {

// Returns the extension with its dot, in lower case: "dir/A.PDF" gives ".pdf". Both kinds of slash
// end the folder part, so a dot in a folder name is not taken for an extension.
std::string lower_extension(std::string_view file_name) {
    const auto slash = file_name.find_last_of("/\\");
    if (slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    const auto dot = file_name.rfind('.');
    // A name without a dot, one whose last dot comes first (".doc") and one that ends in a dot
    // ("a.") all count as having no extension.
    if (dot == std::string_view::npos || dot == 0 || dot + 1 == file_name.size()) return {};
    std::string ext(file_name.substr(dot));
    for (auto& c : ext)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return ext;
}

// The text between `open` and the bracket that closes it, full-width
// brackets nested inside counted.
std::optional<std::string> bracketed_after(std::string_view text, std::string_view open) {
    // The first occurrence of the marker counts; without it there is nothing to quote.
    const auto at = text.find(open);
    if (at == std::string_view::npos) return std::nullopt;
    std::string_view rest = text.substr(at + open.size());
    constexpr std::string_view kOpen = "（", kClose = "）";
    int depth = 0;
    // Walks byte by byte. In valid UTF-8 a bracket's bytes cannot begin inside another character,
    // so this finds whole brackets only.
    for (std::size_t i = 0; i < rest.size();) {
        if (rest.substr(i).starts_with(kOpen)) {
            ++depth;
            i += kOpen.size();
        } else if (rest.substr(i).starts_with(kClose)) {
            // A closing bracket at depth 0 belongs to the one opened before the marker. After the
            // marker, "a（b）c）d" gives "a（b）c".
            if (depth == 0) return std::string(rest.substr(0, i));
            --depth;
            i += kClose.size();
        } else {
            ++i;
        }
    }
    // The closing bracket is missing, for example in a shortened message, so all that is left is
    // returned.
    return std::string(rest);
}

// The last engine's own words in an OCR failure text: after the last
// "<engine>(<code>): " of a tried chain, else after the failure's code.
std::string last_engine_sentence(std::string_view message) {
    std::size_t best = std::string_view::npos;
    // Each later match overwrites best, so the last engine wins: "ocr.mineru(ocr_provider_error):
    // A；ocr.paddle_vl(ocr_quota_exhausted): B" gives "B".
    for (std::size_t p = message.find("): "); p != std::string_view::npos; p = message.find("): ", p + 1)) {
        const auto open = message.rfind('(', p);
        if (open == std::string_view::npos) continue;
        const std::string_view code = message.substr(open + 1, p - open - 1);
        // The check on the code keeps ordinary brackets from counting, such as "(os error 2): "
        // inside an engine's sentence. The 3 added to p steps over "): ".
        if (code.starts_with("ocr_") && code.find_first_not_of("abcdefghijklmnopqrstuvwxyz_") == std::string_view::npos)
            best = p + 3;
    }
    if (best == std::string_view::npos) {
        // Used when no chain entry was found. Codes are tried in list order, not in the order of
        // the text, and the first occurrence of a code counts only when a colon follows it at
        // once.
        for (std::string_view code : {"ocr_quota_exhausted", "ocr_provider_quota_exhausted", "ocr_deterministic_reject",
                                      "ocr_provider_unavailable", "ocr_provider_error", "ocr_lane_busy"}) {
            const auto at = message.find(code);
            if (at == std::string_view::npos || message.substr(at + code.size()).find(':') != 0) continue;
            std::string_view rest = message.substr(at + code.size() + 1);
            // "ocr_provider_error:ocr.mineru: …" names the engine's key first.
            if (rest.starts_with("ocr.")) {
                // Cuts after the colon of the provider key and leaves the space, which the trim
                // below removes. Without ": " the key stays in the sentence.
                const auto colon = rest.find(": ");
                if (colon != std::string_view::npos) rest.remove_prefix(colon + 1);
            }
            // rest is still a view into message, so the difference of the pointers is its offset
            // there.
            best = static_cast<std::size_t>(rest.data() - message.data());
            break;
        }
    }
    if (best == std::string_view::npos) return {};
    std::string out(core::trim_unicode_whitespace(message.substr(best)));
    constexpr std::string_view kTried = "OCR 已尝试全部候选服务商；";
    // The summary's own introduction is not an engine's words. It can stand here when the text was
    // cut after the leading code, not after a chain entry.
    if (out.starts_with(kTried)) out.erase(0, kTried.size());
    return std::string(core::prefix_scalars(out, 300));
}

}  // namespace

// Turns a failure text into the sentence shown for the file. The checks run from the fixed, known
// cases to the general one, and the first that fits decides; the file name matters for the local
// box's refusals alone.
std::string material_failure_reason(std::string_view message, std::string_view file_name) {
    // Our PDF reader and the recognition box both say so when a PDF will
    // not open; the engine that said it does not matter to the lawyer.
    if (message.find("已损坏或无法打开") != std::string_view::npos) return "文件已损坏或无法打开";
    if (message.find(kEmptyMaterialReason) != std::string_view::npos) return std::string(kEmptyMaterialReason);
    // Our own reading's refusals of a photo format: already the lawyer's
    // sentence, with what to do.
    for (const std::string_view own : {std::string_view("这台设备读不了 HEIC 照片"), std::string_view("这个文件的扩展名是 HEIC")}) {
        // Keeps the text from the marker to the end and drops whatever wrapping came before it.
        if (const auto at = message.find(own); at != std::string_view::npos)
            return std::string(core::trim_unicode_whitespace(message.substr(at)));
    }
    // A text file in another encoding than UTF-8 (GBK, GB18030, …).
    if (message.find("stream did not contain valid UTF-8") != std::string_view::npos)
        return std::string(kNotUtf8TextReason);
    // A format the local box cannot read: said by the box itself, or known
    // before it was asked.
    const bool box_refused = message.find("家里 OCR HTTP 415") != std::string_view::npos;
    // The two cases differ below: after a real refusal the box's own words can be quoted, while a
    // file held back beforehand was never sent and the sentence says so.
    if (box_refused || message.find(ocr::kLocalBoxOfficeRefusal) != std::string_view::npos) {
        // With "a.doc" the sentence names the .doc format; without an extension it speaks of
        // "这种格式的" files.
        const std::string ext = lower_extension(file_name);
        std::string out = "本地识别服务读不了" + (ext.empty() ? std::string("这种格式的") : " " + ext + " 格式的") + "文件";
        if (box_refused) {
            // An absent or empty quotation is left out, so no empty brackets appear in the
            // sentence.
            if (auto own = bracketed_after(message, "网关原话："); own && !own->empty())
                out += "（识别服务原话：" + *own + "）";
        } else {
            if (ext == ".doc") out += "（旧版 Word 文档）";
            else if (ext == ".ppt") out += "（旧版 PowerPoint 演示文稿）";
            else if (ext == ".xls") out += "（旧版 Excel 表格）";
            out += "，没有交给它识别";
        }
        // Office documents are read whole by the cloud engine MinerU.
        if (ocr::has_office_extension(file_name))
            out += "；云端识别引擎 MinerU 可以识别这种格式，可在「设置 → 文字识别」填入 MinerU 的 key 后点「重新识别」";
        return out;
    }
    // Empty when the text holds neither a chain entry nor a known code with its colon.
    return last_engine_sentence(message);
}

// A text that names both providers gives ocr.paddle_vl, because it is tested first. Other
// providers give nullopt.
std::optional<std::string> ocr_provider_in_error(std::string_view text) {
    if (text.find("ocr.paddle_vl") != std::string_view::npos) return std::string("ocr.paddle_vl");
    if (text.find("ocr.mineru") != std::string_view::npos) return std::string("ocr.mineru");
    return std::nullopt;
}

// Reads the whole file again and compares it with what the scan recorded. An empty result means
// equal; the error text is either the change or the reason why reading failed.
std::expected<void, std::string> verify_material_unchanged(const fs::path& path, std::string_view expected_sha256,
                                                           int64_t expected_size) {
    // Starts with kChangedAfterScan because material_failure_code recognises the change by these
    // words.
    const std::string changed = std::string(kChangedAfterScan) + "，请重新导入或重试扫描";
    // Whatever now stands under the material's name is opened without
    // waiting: a pipe put there since the scan must not hold a pool thread.
    // The scan read a regular file, so anything else is a change.
    auto fd = materials::open_regular_file(path, true);
    // An os_code of 0 means there was no system error behind the refusal, so it is reported as a
    // change. A real system error keeps its own text, which lets a missing file get its own code.
    if (!fd) return std::unexpected(fd.error().os_code == 0 ? changed : fd.error().text());
    core::Sha256Hasher h;
    // Read in blocks of 64 KiB, so memory use does not grow with the size of a recording or scan.
    std::string block(65'536, '\0');
    int64_t total = 0;
    for (;;) {
        const ssize_t got = ::read(fd->get(), block.data(), block.size());
        if (got < 0) {
            // A signal interrupted the read before any data came; this is no failure and the same
            // read is tried again.
            if (errno == EINTR) continue;
            return std::unexpected(std::string("读取材料失败"));
        }
        if (got == 0) break;
        h.update(block.data(), std::size_t(got));
        total += got;
    }
    // Both have to agree. The hash is compared as text, so expected_sha256 must use the same
    // letter case as finish_hex.
    if (h.finish_hex() != expected_sha256 || total != expected_size) return std::unexpected(changed);
    return {};
}

// Gives the real path of a material, with links and ".." resolved, provided it lies inside the
// root. The file must exist, since canonical fails otherwise.
std::expected<fs::path, std::string> resolve_material_path(const fs::path& root, std::string_view relative_path) {
    std::error_code ec;
    const fs::path canonical = fs::canonical(root / fs::path(std::string(relative_path)), ec);
    // For a missing file the system's message holds "No such file", one of the words that lead to
    // source_file_unavailable.
    if (ec) return std::unexpected(ec.message() + " (os error " + std::to_string(ec.value()) + ")");
    const std::string r = root.string(), c = canonical.string();
    // A plain prefix test would accept "/case2/a" under "/case", so a slash must follow the root,
    // and the root itself is refused. The root is compared as given, so it has to be canonical
    // already.
    if (!(c.size() > r.size() && c.starts_with(r) && (r.ends_with('/') || c[r.size()] == '/')))
        return std::unexpected(std::string("材料路径越出已确认根目录"));
    return canonical;
}

// Counts the marker lines of a joined text. The number inside a marker is not read, so repeated or
// unordered numbers each count.
std::int64_t count_page_markers(std::string_view text) {
    std::int64_t n = 0;
    std::size_t start = 0;
    while (start <= text.size()) {
        auto nl = text.find('\n', start);
        std::string_view line = text.substr(start, nl == std::string_view::npos ? std::string_view::npos : nl - start);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        line = core::trim_unicode_whitespace(line);
        if (line.size() > 7 && line.starts_with("--- 第 ") && line.ends_with(" 页 ---")) ++n;
        if (nl == std::string_view::npos) break;
        start = nl + 1;
    }
    // Text without markers is one page, and blank text is none.
    if (n) return n;
    return core::is_blank(text) ? 0 : 1;
}

// Fills the gaps of a PDF's text layer with the engines' pages. Engine pages are matched by order,
// not by file page number: for pages {A, none, C, none} and engine pages X and Y the result is A,
// X, C, Y.
std::string merge_text_layer_pages(const std::vector<std::optional<std::string>>& pages, std::string_view ocr_text) {
    std::vector<std::string> read;  // the engines' pages, in order
    for (auto& p : materials::assemble_pages(ocr_text).pages) {
        // Page numbers below 1 count as page 1, which keeps the index read[n - 1] valid.
        const auto n = static_cast<std::size_t>(std::max<std::int64_t>(p.page_number, 1));
        // A skipped number leaves an empty page, so later pages keep their place. Text that
        // arrives twice for one number is joined on the same page.
        if (read.size() < n) read.resize(n);
        materials::append_page_paragraph(read[n - 1], p.text);
    }
    std::vector<std::string> out;
    out.reserve(pages.size());
    std::size_t next = 0;
    std::optional<std::size_t> first_read;
    for (const auto& page : pages) {
        if (page) {
            out.push_back(*page);
            continue;
        }
        if (!first_read) first_read = out.size();
        // When the engines gave too few pages, the gap becomes an empty page, so the pages after
        // it keep their numbers.
        out.push_back(next < read.size() ? std::move(read[next]) : std::string());
        ++next;
    }
    // More pages than the file had: kept on the first page read, never lost.
    for (; next < read.size(); ++next) {
        // first_read is unset when every page had its own text. Each leftover page is then added
        // as a new page at the end.
        if (first_read) materials::append_page_paragraph(out[*first_read], read[next]);
        else materials::append_page_paragraph(out.emplace_back(), read[next]);
    }
    return pdf::join_pages_with_markers(out);
}

// Without native text the input comes back exactly as it was, closing whitespace included.
// Otherwise that whitespace is trimmed so the dividing line follows after one blank line.
std::string append_word_native_text(std::string_view text, std::string_view native_text) {
    if (native_text.empty()) return std::string(text);
    std::string out(core::trim_end_unicode_whitespace(text));
    out += "\n\n—— 以下为 Word 原生文字（原样保留，未经 OCR）——\n\n";
    out += native_text;
    return out;
}

}  // namespace qm::recognition
