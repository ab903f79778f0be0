/*
 * Turns a folder of Markdown files into passages with vectors, and stores and reloads the result
 * as one SQLite file. build_kb_index reads and hashes the files, then for each one either copies
 * its passages from an earlier index or cuts the text and projects the pieces through the law
 * index's model. Cutting goes from lines to paragraphs to passages, with byte offsets into the
 * file text as the only result. Passage i and vector row i belong together from building through
 * saving to loading, so both must be filled in step.
 */
#include "kb_index.h"

#include <algorithm>
#include <cstring>
#include <map>

#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/utf8.h"
#include "foundation/db/connection.h"
#include "law/local_kb/search.h"

namespace qm::law_semantic_service {

namespace fs = std::filesystem;

namespace {

// Sets width only when it returns true. The caller must keep at below text.size(), because the
// byte is read without a check.
bool is_space_at(std::string_view text, std::size_t at, std::size_t& width) {
    const unsigned char c = static_cast<unsigned char>(text[at]);
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v') {
        width = 1;
        return true;
    }
    // In UTF-8 this character takes three bytes. substr shortens itself near the end of the text,
    // so a cut-off tail simply compares unequal.
    if (text.substr(at, 3) == "\u3000") {  // the ideographic space
        width = 3;
        return true;
    }
    return false;
}

// Moves both ends inward over white space without copying text. A span of nothing but white space
// comes back with start equal to end, which the callers read as empty.
PassageSpan trimmed(std::string_view text, std::size_t start, std::size_t end) {
    std::size_t w = 0;
    while (start < end && is_space_at(text, start, w)) start += w;
    while (end > start) {
        // From the last byte only a one-byte space can be recognised. A match of width 3 here
        // would begin at end - 1 and reach past the span, so it is refused; the ideographic space
        // is looked for three bytes back instead.
        if (is_space_at(text, end - 1, w) && w == 1) {
            --end;
        } else if (end - start >= 3 && text.substr(end - 3, 3) == "\u3000") {
            end -= 3;
        } else {
            break;
        }
    }
    return {start, end};
}

// Joins neighbouring non-blank lines into one span and closes it at a blank line. For "a\nb\n\nc"
// the result is {0, 3} and {5, 6}: the inner line break stays in the span, the blank line does
// not.
std::vector<PassageSpan> paragraphs(std::string_view text) {
    std::vector<PassageSpan> out;
    // npos means that no paragraph is open.
    std::size_t para_start = std::string_view::npos, para_end = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t eol = text.find('\n', at);
        const std::size_t line_end = eol == std::string_view::npos ? text.size() : eol + 1;
        // The line is passed with its newline; trimming removes that too, so a line of spaces
        // counts as blank.
        const PassageSpan line = trimmed(text, at, line_end);
        if (line.start == line.end) {
            if (para_start != std::string_view::npos) out.push_back({para_start, para_end});
            para_start = std::string_view::npos;
        } else {
            if (para_start == std::string_view::npos) para_start = line.start;
            para_end = line.end;
        }
        at = line_end;
    }
    // A text need not end with a blank line, so the last open paragraph is closed here.
    if (para_start != std::string_view::npos) out.push_back({para_start, para_end});
    return out;
}

// Where to cut a long paragraph: after the last sentence end in the back
// half of the window, else at the last character boundary of the window.
std::size_t sentence_cut(std::string_view text, std::size_t from, std::size_t limit) {
    static constexpr std::string_view kEnds[] = {"。", "！", "？", "；", "\n"};
    std::size_t best = 0;
    // Half the target is 400 bytes. An end mark nearer to the start than that is ignored, so a cut
    // at a sentence end cannot leave a tiny piece.
    const std::size_t window_start = from + kPassageTargetBytes / 2;
    for (std::string_view end : kEnds) {
        // The search starts at limit minus the mark's length, so the whole mark fits before limit
        // and the piece never exceeds it. The latest position over all marks wins.
        std::size_t at = text.rfind(end, limit - end.size());
        if (at != std::string_view::npos && at >= window_start && at + end.size() > best) best = at + end.size();
    }
    if (best > from) return best;
    // Bytes of the form 10xxxxxx continue a UTF-8 character, so the cut moves back until it stands
    // on a first byte. It stops at from + 1, which keeps the caller's loop advancing even on
    // malformed text. Reading text[limit] needs limit to be inside the text; the caller ensures
    // this by cutting only when more than the maximum remains.
    std::size_t cut = limit;
    while (cut > from + 1 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    return cut;
}

}  // namespace

// Gathers short paragraphs greedily and splits those above the maximum. A paragraph of 801 to 1200
// bytes is kept whole: the target only decides whether another paragraph may join, not whether one
// must be split.
std::vector<PassageSpan> cut_passages(std::string_view text) {
    std::vector<PassageSpan> out;
    auto emit = [&](std::size_t s, std::size_t e) {
        const PassageSpan span = trimmed(text, s, e);
        if (span.start < span.end) out.push_back(span);
    };
    std::size_t cur_s = std::string_view::npos, cur_e = 0;
    for (const PassageSpan& p : paragraphs(text)) {
        if (p.end - p.start > kPassageMaxBytes) {
            // The gathered passage is emitted before the long paragraph, which keeps the output in
            // text order.
            if (cur_s != std::string_view::npos) emit(cur_s, cur_e);
            cur_s = std::string_view::npos;
            std::size_t pos = p.start;
            // A paragraph of 2880 bytes made of 48-byte sentences is cut at 1200 and 2400, since
            // 25 sentences fill the window exactly, and the last 480 bytes follow as their own
            // passage. That rest is not joined with the next paragraph.
            while (p.end - pos > kPassageMaxBytes) {
                const std::size_t cut = sentence_cut(text, pos, pos + kPassageMaxBytes);
                emit(pos, cut);
                pos = cut;
            }
            emit(pos, p.end);
            continue;
        }
        if (cur_s == std::string_view::npos) {
            cur_s = p.start;
            cur_e = p.end;
        } else if (p.end - cur_s <= kPassageTargetBytes) {
            // The size is measured from the start of the open passage, blank lines between
            // paragraphs included. With a passage open at 0, a paragraph ending at 790 joins it
            // and one ending at 850 starts a new one.
            cur_e = p.end;
        } else {
            emit(cur_s, cur_e);
            cur_s = p.start;
            cur_e = p.end;
        }
    }
    if (cur_s != std::string_view::npos) emit(cur_s, cur_e);
    return out;
}

std::vector<KbFileRead> read_kb_files(const fs::path& root) {
    std::vector<KbFileRead> out;
    std::error_code ec;
    // The root is resolved first so that the relative paths below are taken from the same base the
    // walk uses. A root that cannot be resolved gives an empty list.
    const fs::path base = fs::canonical(root, ec);
    if (ec) return out;
    fs::recursive_directory_iterator it(base, fs::directory_options::skip_permission_denied, ec), end;
    // An error while walking ends the loop, and the files read up to then are still returned.
    for (; !ec && it != end; it.increment(ec)) {
        const fs::path& path = it->path();
        const std::string rel = core::to_valid_utf8_lossy(path.lexically_relative(base).generic_string());
        std::error_code sec;
        // symlink_status looks at the entry itself, not at its target, so links can be recognised
        // and passed over.
        const auto status = it->symlink_status(sec);
        if (sec || fs::is_symlink(status)) continue;
        if (fs::is_directory(status)) {
            // Stops the walk from descending, so nothing below a skipped folder is visited.
            if (local_kb::is_skipped_kb_path(rel)) it.disable_recursion_pending();
            continue;
        }
        if (!fs::is_regular_file(status) || local_kb::is_skipped_kb_path(rel)) continue;
        std::string ext = path.extension().string();
        std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        if (ext != ".md") continue;
        auto text = local_kb::read_kb_text(base, rel);
        if (!text) continue;
        out.push_back({rel, std::move(*text)});
    }
    // Directory order is unspecified; sorting gives the passages the same order on each run over
    // the same files.
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path < b.path; });
    return out;
}

KbIndex build_kb_index(const fs::path& root, const LawIndex& law, const LsaMethodFiles& method, const KbIndex* previous) {
    KbIndex index;
    index.root_hash = local_kb::kb_root_hash(root);
    index.basis_id = law.basis_id;
    // Vectors of unchanged files, by path and content digest.
    std::map<std::pair<std::string, std::string>, std::vector<std::size_t>> reusable;
    // Coordinates from another basis cannot be compared with those of this one, so the earlier
    // index is used only if both its basis_id and its dimension agree.
    if (previous && previous->basis_id == law.basis_id && previous->vectors.cols() == law.model.dims()) {
        for (std::size_t i = 0; i < previous->passages.size(); ++i)
            reusable[{previous->passages[i].path, previous->passages[i].file_hash}].push_back(i);
    }
    LsaTokenizer tokenizer(&method.stopwords);
    std::vector<Eigen::VectorXf> vectors;
    for (const KbFileRead& file : read_kb_files(root)) {
        // Counts the files read, including those that end up with no passage.
        ++index.files;
        const std::string hash = core::sha256_hex(file.text);
        // Path and digest must both match, so a renamed file is cut and projected again. On a
        // match the old offsets are copied along with the vectors and cut_passages is not run.
        if (auto it = reusable.find({file.path, hash}); it != reusable.end()) {
            for (std::size_t i : it->second) {
                index.passages.push_back(previous->passages[i]);
                vectors.push_back(previous->vectors.row(static_cast<Eigen::Index>(i)).transpose());
            }
            continue;
        }
        for (const PassageSpan& span : cut_passages(file.text)) {
            // The tokenizer sees just the bytes of the span, while the stored offsets refer to the
            // whole file.
            Eigen::VectorXf v = law.model.project(tokenizer.terms(std::string_view(file.text).substr(span.start, span.end - span.start)));
            if (v.squaredNorm() == 0) continue;  // nothing the method knows
            index.passages.push_back({file.path, hash, span.start, span.end});
            vectors.push_back(std::move(v));
        }
    }
    // The matrix is sized once the number of vectors is known. With no passages it has zero rows
    // but keeps its column count, which is saved as dims.
    index.vectors = RowMatrix(static_cast<Eigen::Index>(vectors.size()), law.model.dims());
    for (std::size_t i = 0; i < vectors.size(); ++i) index.vectors.row(static_cast<Eigen::Index>(i)) = vectors[i].transpose();
    return index;
}

// The root hash is part of the name, so each root hash has its own file: "ab12" gives
// data/kb-semantic-ab12.db under home.
fs::path kb_index_file(const fs::path& home, std::string_view root_hash) {
    return home / "data" / ("kb-semantic-" + std::string(root_hash) + ".db");
}

std::expected<void, std::string> save_kb_index(const KbIndex& index, const fs::path& file) {
    std::error_code ec;
    fs::create_directories(file.parent_path(), ec);
    // The temporary file lies in the target's folder so that the rename stays within one file
    // system. The UUID keeps two writers from sharing a name.
    const fs::path temp = file.parent_path() / ("." + file.filename().string() + "." + core::new_uuid_v4() + ".tmp");
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected("知识库索引写不进去：" + std::move(message));
    };
    {
        auto conn = db::Connection::open(temp, db::OpenMode{.read_only = false, .create = true});
        if (!conn) return fail(conn.error().text());
        // Journal and syncing are switched off because a half-written temporary file is thrown
        // away, not recovered. BEGIN puts all inserts into one transaction, which COMMIT closes
        // below.
        if (auto r = conn->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                                "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                "CREATE TABLE passages (id INTEGER PRIMARY KEY, path TEXT NOT NULL, file_hash TEXT NOT NULL, "
                                "start INTEGER NOT NULL, end INTEGER NOT NULL, vec BLOB NOT NULL);");
            !r) {
            return fail(r.error().text());
        }
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"format", "lsa-zh-kb-1"},
                 {"root_hash", index.root_hash},
                 {"basis_id", index.basis_id},
                 {"files", std::to_string(index.files)},
                 {"dims", std::to_string(index.vectors.cols())}}) {
            if (auto r = conn->execute("INSERT INTO meta (key, value) VALUES (?1, ?2)", key, value); !r) return fail(r.error().text());
        }
        const auto dims = static_cast<std::size_t>(index.vectors.cols());
        for (std::size_t i = 0; i < index.passages.size(); ++i) {
            const auto& p = index.passages[i];
            // The row's floats are stored as raw bytes in the machine's own layout, so each row
            // must lie contiguous in memory; 256 dimensions would give a blob of 1024 bytes.
            const auto* data = reinterpret_cast<const std::uint8_t*>(index.vectors.row(static_cast<Eigen::Index>(i)).data());
            if (auto r = conn->execute("INSERT INTO passages (id, path, file_hash, start, end, vec) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                                       static_cast<std::int64_t>(i), p.path, p.file_hash, static_cast<std::int64_t>(p.start),
                                       static_cast<std::int64_t>(p.end),
                                       std::vector<std::uint8_t>(data, data + dims * sizeof(float)));
                !r) {
                return fail(r.error().text());
            }
        }
        if (auto r = conn->exec("COMMIT;"); !r) return fail(r.error().text());
    }
    // The block above has ended, so the connection is closed before the finished file takes the
    // target's place.
    fs::rename(temp, file, ec);
    if (ec) return fail(ec.message());
    return {};
}

// Gives nothing on any failed check or read, so a caller never receives a partly filled index.
std::optional<KbIndex> load_kb_index(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto conn = db::Connection::open(file, db::OpenMode{.read_only = true});
    if (!conn) return std::nullopt;
    // A missing key and a failed query both give an empty string. For the numbers below that makes
    // the conversion throw, which ends in nullopt.
    auto meta = [&](std::string_view key) -> std::string {
        auto stmt = conn->query("SELECT value FROM meta WHERE key = ?1", std::string(key));
        if (!stmt) return {};
        auto row = stmt->step();
        return row && *row ? stmt->column_text(0) : std::string();
    };
    if (meta("format") != "lsa-zh-kb-1") return std::nullopt;
    KbIndex index;
    index.root_hash = meta("root_hash");
    index.basis_id = meta("basis_id");
    long dims = 0;
    try {
        index.files = std::stoull(meta("files"));
        dims = std::stol(meta("dims"));
    } catch (...) {
        return std::nullopt;
    }
    // The range is checked before dims is used for blob sizes and for allocating the matrix.
    if (dims < 1 || dims > 1024) return std::nullopt;
    auto stmt = conn->query("SELECT path, file_hash, start, end, vec FROM passages ORDER BY id");
    if (!stmt) return std::nullopt;
    // The blobs are collected first because the number of rows is known only after the last one is
    // read.
    std::vector<std::vector<std::uint8_t>> blobs;
    for (;;) {
        auto row = stmt->step();
        if (!row) return std::nullopt;
        if (!*row) break;
        index.passages.push_back({stmt->column_text(0), stmt->column_text(1), static_cast<std::uint64_t>(stmt->column_int64(2)),
                                  static_cast<std::uint64_t>(stmt->column_int64(3))});
        blobs.push_back(stmt->column_blob(4));
        // The exact size is required here because the memcpy below copies the blob's full length
        // into one matrix row.
        if (blobs.back().size() != static_cast<std::size_t>(dims) * sizeof(float)) return std::nullopt;
    }
    index.vectors = RowMatrix(static_cast<Eigen::Index>(blobs.size()), dims);
    for (std::size_t i = 0; i < blobs.size(); ++i)
        std::memcpy(index.vectors.row(static_cast<Eigen::Index>(i)).data(), blobs[i].data(), blobs[i].size());
    return index;
}

}  // namespace qm::law_semantic_service
