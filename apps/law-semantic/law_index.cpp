/*
 * Reads articles from a law database, learns a model from their texts and keeps model and vectors
 * in one SQLite file that can be loaded again. law_db_facts describes the source, build_law_index
 * stores that description with the result, and read_index_facts gives it back from a saved file
 * for comparison. Row i of the vectors belongs to article i, and row i of the model's basis to
 * term i; the ids in the file preserve both orders. rank_rows scores rows against a projected
 * query and returns row positions to look up in the articles.
 */
#include "law_index.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <numeric>

#include "foundation/core/error.h"
#include "foundation/core/ids.h"
#include "foundation/db/connection.h"
#include "law/law_db/connection.h"

namespace qm::law_semantic_service {

namespace fs = std::filesystem;

namespace {

// Copies the floats as raw bytes in the machine's own layout; read_blob is its counterpart.
std::string blob_of(const float* data, std::size_t count) {
    return std::string(reinterpret_cast<const char*>(data), count * sizeof(float));
}

// A blob of any other length is refused before the copy, so out is left untouched and is never
// overrun. The caller must provide room for count floats.
bool read_blob(const std::vector<std::uint8_t>& blob, float* out, std::size_t count) {
    if (blob.size() != count * sizeof(float)) return false;
    std::memcpy(out, blob.data(), blob.size());
    return true;
}

// Articles the service answers with: in force or about to be, and no local regulations.
constexpr std::string_view kIndexArticlesSql =
    "SELECT law_name, article_number, article_suffix, effective_date, content FROM law_articles "
    "WHERE status IN ('effective', 'pending') AND COALESCE(law_type_label, '') <> '地方性法规' "
    "AND content IS NOT NULL AND article_number IS NOT NULL ORDER BY id";

}  // namespace

// Describes the source without reading its articles. A corpus version, if there is one, is the
// whole signature; size and modification time are used only for files without one.
std::expected<IndexFacts, std::string> law_db_facts(const fs::path& law_db, const LsaConfig& config) {
    std::error_code ec;
    // If the path cannot be made absolute, the path as given is tried instead.
    const fs::path absolute = fs::absolute(law_db, ec);
    auto info = law_db::probe_law_db((ec ? law_db : absolute).string());
    if (!info) return std::unexpected("法条库打不开：" + info.error().message());
    IndexFacts facts;
    facts.corpus_version = info->corpus_version;
    if (info->corpus_version) {
        // The prefixes keep the two kinds of signature apart: version t-1 gives "corpus:t-1",
        // while a file without a version gives "file:", its size and its modification time.
        facts.law_db_signature = "corpus:" + *info->corpus_version;
    } else {
        struct stat st {};
        if (::stat(law_db.c_str(), &st) != 0) return std::unexpected(std::string("法条库打不开：") + std::strerror(errno));
        facts.law_db_signature = fmt::format("file:{}:{}.{}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
    }
    // The index format is part of the fingerprint, so raising kIndexFormat changes the facts even
    // when the method's parameters stay the same.
    facts.method_fingerprint = std::string(kIndexFormat) + ";" + config.fingerprint();
    return facts;
}

// Collects keys and texts in one pass over the database, then learns from all texts together. An
// error from the database is returned as a message and no partial index leaves the function.
std::expected<LawIndex, std::string> build_law_index(const fs::path& law_db, const LsaMethodFiles& method,
                                                     const std::vector<std::string>& extra_texts) {
    LawIndex index;
    index.facts = QM_TRY(law_db_facts(law_db, method.config));
    // A fresh id for each build keeps knowledge-base vectors made in an earlier basis from being
    // reused, since build_kb_index compares this id first.
    index.basis_id = core::new_uuid_v4();
    auto conn = db::Connection::open(law_db, db::OpenMode{.read_only = true});
    if (!conn) return std::unexpected("法条库打不开：" + conn.error().text());
    auto stmt = conn->query(kIndexArticlesSql);
    if (!stmt) return std::unexpected("法条库读不出来：" + stmt.error().text());
    std::vector<std::string> texts;
    for (;;) {
        auto more = stmt->step();
        // A failed step and the end of the rows are different results: the first is an error, the
        // second ends the loop.
        if (!more) return std::unexpected("法条库读不出来：" + more.error().text());
        if (!*more) break;
        ArticleKey key;
        key.law_name = stmt->column_text(0);
        key.article_number = stmt->column_text(1);
        key.article_suffix = stmt->column_optional_text(2).value_or("");
        key.effective_date = stmt->column_optional_text(3);
        // An empty date is treated like a missing one, so later code has a single form of "no
        // date" to handle.
        if (key.effective_date && key.effective_date->empty()) key.effective_date.reset();
        // Key and text are appended together, so position i means the same article in both lists.
        index.articles.push_back(std::move(key));
        texts.push_back(stmt->column_text(4));
    }
    const std::size_t articles = texts.size();
    // Presents both lists as one sequence with the articles first. With 3 articles and 2 extra
    // texts, positions 3 and 4 read extra_texts[0] and extra_texts[1]. The lambda returns views
    // into texts and extra_texts, so neither may change or go away while the model is learned.
    LsaCorpus corpus{articles + extra_texts.size(), [&](std::size_t i) -> std::string_view {
                         return i < articles ? std::string_view(texts[i]) : std::string_view(extra_texts[i - articles]);
                     }};
    // The article count marks where the articles end in the corpus. It must match index.articles,
    // because vector rows are later looked up there by position.
    LsaLearned learned = learn_lsa(corpus, articles, method);
    index.model = std::move(learned.model);
    index.vectors = std::move(learned.vectors);
    return index;
}

// Builds the whole database under a temporary name and moves it to target only after the commit,
// so a failed save leaves an existing index as it was.
std::expected<void, std::string> save_law_index(const LawIndex& index, const fs::path& target) {
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    const fs::path temp = target.parent_path() / ("." + target.filename().string() + "." + core::new_uuid_v4() + ".tmp");
    // Each error exit after this point goes through here, so the temporary file is removed as far
    // as possible. A failure of the removal itself is ignored in favour of the first error.
    auto fail = [&](std::string message) -> std::expected<void, std::string> {
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected("索引写不进去：" + std::move(message));
    };
    {
        auto conn = db::Connection::open(temp, db::OpenMode{.read_only = false, .create = true});
        if (!conn) return fail(conn.error().text());
        // The usual protection of SQLite against interrupted writes is not needed for a temporary
        // file that is discarded on error, so the journal and syncing are off. All inserts share
        // the transaction opened here.
        if (auto r = conn->exec("PRAGMA journal_mode = OFF; PRAGMA synchronous = OFF; BEGIN;"
                                "CREATE TABLE meta (key TEXT PRIMARY KEY, value TEXT NOT NULL);"
                                "CREATE TABLE terms (id INTEGER PRIMARY KEY, term TEXT NOT NULL, idf REAL NOT NULL, vec BLOB NOT NULL);"
                                "CREATE TABLE articles (id INTEGER PRIMARY KEY, law_name TEXT NOT NULL, article_number TEXT NOT NULL, "
                                "article_suffix TEXT NOT NULL, effective_date TEXT, vec BLOB NOT NULL);");
            !r) {
            return fail(r.error().text());
        }
        const int dims = index.model.dims();
        // The value column allows no NULL, so a missing corpus version is written as an empty
        // string and facts_of turns it back into none. The weights are formatted with "{}", which
        // gives the shortest text that reads back as the same number.
        for (const auto& [key, value] : std::vector<std::pair<std::string, std::string>>{
                 {"format", std::string(kIndexFormat)},
                 {"law_db_signature", index.facts.law_db_signature},
                 {"corpus_version", index.facts.corpus_version.value_or("")},
                 {"method", index.facts.method_fingerprint},
                 {"basis_id", index.basis_id},
                 {"dims", std::to_string(dims)},
                 {"word_weight", fmt::format("{}", index.model.word_weight)},
                 {"pair_weight", fmt::format("{}", index.model.pair_weight)}}) {
            if (auto r = conn->execute("INSERT INTO meta (key, value) VALUES (?1, ?2)", key, value); !r) return fail(r.error().text());
        }
        for (std::size_t i = 0; i < index.model.terms.size(); ++i) {
            // terms, idf and the rows of basis are parallel: index i means the same term in all
            // three. The index is also the id, so ORDER BY id restores the order on loading.
            const std::string vec = blob_of(index.model.basis.row(static_cast<Eigen::Index>(i)).data(), static_cast<std::size_t>(dims));
            if (auto r = conn->execute("INSERT INTO terms (id, term, idf, vec) VALUES (?1, ?2, ?3, ?4)", static_cast<std::int64_t>(i),
                                       index.model.terms[i], static_cast<double>(index.model.idf[i]),
                                       std::vector<std::uint8_t>(vec.begin(), vec.end()));
                !r) {
                return fail(r.error().text());
            }
        }
        for (std::size_t i = 0; i < index.articles.size(); ++i) {
            const auto& a = index.articles[i];
            const std::string vec = blob_of(index.vectors.row(static_cast<Eigen::Index>(i)).data(), static_cast<std::size_t>(dims));
            if (auto r = conn->execute(
                    "INSERT INTO articles (id, law_name, article_number, article_suffix, effective_date, vec) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                    static_cast<std::int64_t>(i), a.law_name, a.article_number, a.article_suffix, a.effective_date,
                    std::vector<std::uint8_t>(vec.begin(), vec.end()));
                !r) {
                return fail(r.error().text());
            }
        }
        if (auto r = conn->exec("COMMIT;"); !r) return fail(r.error().text());
    }
    // The connection went out of scope with the block, so the database is closed before it is
    // renamed.
    fs::rename(temp, target, ec);
    if (ec) return fail(ec.message());
    return {};
}

namespace {

// A missing key, an empty result and a failed query all give none; the callers choose their own
// default.
std::optional<std::string> meta_value(db::Connection& conn, std::string_view key) {
    auto stmt = conn.query("SELECT value FROM meta WHERE key = ?1", std::string(key));
    if (!stmt) return std::nullopt;
    auto row = stmt->step();
    if (!row || !*row) return std::nullopt;
    return stmt->column_text(0);
}

// The format is checked before anything else is read. A file without that entry is refused as
// well, because an empty optional is unequal to any string.
std::optional<IndexFacts> facts_of(db::Connection& conn) {
    if (meta_value(conn, "format") != std::string(kIndexFormat)) return std::nullopt;
    IndexFacts facts;
    facts.law_db_signature = meta_value(conn, "law_db_signature").value_or("");
    auto version = meta_value(conn, "corpus_version").value_or("");
    if (!version.empty()) facts.corpus_version = version;
    facts.method_fingerprint = meta_value(conn, "method").value_or("");
    return facts;
}

}  // namespace

// Reads a few meta entries and leaves the term and article tables alone, so it stays cheap for a
// large index.
std::optional<IndexFacts> read_index_facts(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto conn = db::Connection::open(file, db::OpenMode{.read_only = true});
    if (!conn) return std::nullopt;
    return facts_of(*conn);
}

// Refuses the file at the first inconsistency, so a returned index has complete matrices whose
// rows agree with the lists beside them.
std::optional<LawIndex> load_law_index(const fs::path& file) {
    std::error_code ec;
    if (!fs::is_regular_file(file, ec)) return std::nullopt;
    auto conn = db::Connection::open(file, db::OpenMode{.read_only = true});
    if (!conn) return std::nullopt;
    LawIndex index;
    auto facts = facts_of(*conn);
    if (!facts) return std::nullopt;
    index.facts = std::move(*facts);
    index.basis_id = meta_value(*conn, "basis_id").value_or("");
    int dims = 0;
    try {
        // A missing dimension becomes 0 and is then refused by the range check; text that is not a
        // number throws and is refused in the handler. Missing weights fall back to the defaults
        // given here.
        dims = std::stoi(meta_value(*conn, "dims").value_or("0"));
        index.model.word_weight = std::stod(meta_value(*conn, "word_weight").value_or("1"));
        index.model.pair_weight = std::stod(meta_value(*conn, "pair_weight").value_or("0.6"));
    } catch (...) {
        return std::nullopt;
    }
    if (dims < 1 || dims > 1024) return std::nullopt;
    // -1 stands for a failed query, while 0 is a valid empty table. The table name is pasted into
    // the statement, so only fixed names may be passed, as in the two calls below.
    auto count = [&](std::string_view table) -> std::int64_t {
        auto stmt = conn->query(fmt::format("SELECT COUNT(*) FROM {}", table));
        if (!stmt) return -1;
        auto row = stmt->step();
        return row && *row ? stmt->column_int64(0) : -1;
    };
    const auto terms = count("terms");
    const auto articles = count("articles");
    if (terms < 0 || articles < 0) return std::nullopt;
    // The counts size the matrix in advance, so each blob can be copied straight into its row.
    index.model.basis = RowMatrix(terms, dims);
    index.model.terms.reserve(static_cast<std::size_t>(terms));
    index.model.idf.reserve(static_cast<std::size_t>(terms));
    {
        auto stmt = conn->query("SELECT term, idf, vec FROM terms ORDER BY id");
        if (!stmt) return std::nullopt;
        for (Eigen::Index i = 0;; ++i) {
            auto row = stmt->step();
            if (!row) return std::nullopt;
            if (!*row) break;
            // A row beyond the counted number has no place in the matrix, so it is refused before
            // anything is written.
            if (i >= terms) return std::nullopt;
            index.model.terms.push_back(stmt->column_text(0));
            index.model.idf.push_back(static_cast<float>(stmt->column_double(1)));
            if (!read_blob(stmt->column_blob(2), index.model.basis.row(i).data(), static_cast<std::size_t>(dims))) return std::nullopt;
        }
    }
    // Called once the whole term list is in place, since the file stores the terms but no lookup
    // built from them.
    index.model.rebuild_ids();
    index.vectors = RowMatrix(articles, dims);
    {
        auto stmt = conn->query("SELECT law_name, article_number, article_suffix, effective_date, vec FROM articles ORDER BY id");
        if (!stmt) return std::nullopt;
        for (Eigen::Index i = 0;; ++i) {
            auto row = stmt->step();
            if (!row) return std::nullopt;
            if (!*row) break;
            if (i >= articles) return std::nullopt;
            index.articles.push_back(ArticleKey{stmt->column_text(0), stmt->column_text(1), stmt->column_text(2),
                                                stmt->column_optional_text(3)});
            if (!read_blob(stmt->column_blob(4), index.vectors.row(i).data(), static_cast<std::size_t>(dims))) return std::nullopt;
        }
    }
    // Extra rows were refused in the loops; this catches too few. Eigen does not initialise a
    // matrix created by size, so missing rows would hold arbitrary numbers.
    if (static_cast<std::int64_t>(index.articles.size()) != articles ||
        static_cast<std::int64_t>(index.model.terms.size()) != terms) {
        return std::nullopt;
    }
    return index;
}

// The product of the matrix and the query gives one dot product per row, which is the cosine when
// both sides have unit length. No rows, a query of another dimension or a zero query give an empty
// list.
std::vector<LawHit> rank_rows(const RowMatrix& rows, const Eigen::VectorXf& query, std::size_t k) {
    std::vector<LawHit> hits;
    if (rows.rows() == 0 || query.size() != rows.cols() || query.squaredNorm() == 0) return hits;
    const Eigen::VectorXf scores = rows * query;
    std::vector<std::size_t> order;
    for (Eigen::Index i = 0; i < scores.size(); ++i)
        if (scores[i] > 1e-6f) order.push_back(static_cast<std::size_t>(i));
    // Limits the sorted part to what exists, as partial_sort needs its middle within the range.
    // With k = 0, or no score above the threshold, nothing is returned.
    const std::size_t take = std::min(k, order.size());
    // Equal scores keep the corpus order, so answers are repeatable.
    std::partial_sort(order.begin(), order.begin() + static_cast<std::ptrdiff_t>(take), order.end(), [&](auto a, auto b) {
        // For scores 0.2, 0.7, 0.7 and k = 2 the result is rows 1 and 2: the higher score comes
        // first, and on a tie the lower row number does.
        return scores[static_cast<Eigen::Index>(a)] != scores[static_cast<Eigen::Index>(b)]
                   ? scores[static_cast<Eigen::Index>(a)] > scores[static_cast<Eigen::Index>(b)]
                   : a < b;
    });
    // order holds row numbers, so article in a hit is the row's position in the matrix and not an
    // id from a database.
    for (std::size_t i = 0; i < take; ++i) hits.push_back({order[i], static_cast<double>(scores[static_cast<Eigen::Index>(order[i])])});
    return hits;
}

}  // namespace qm::law_semantic_service
