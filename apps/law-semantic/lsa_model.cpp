/*
 * Learns a latent semantic model from a corpus and projects new texts into it. learn_lsa runs the
 * pipeline: count_corpus turns texts into rows of term ids, frequent and rare terms are dropped,
 * the rest fill a sparse TF-IDF matrix, and a randomized SVD of that matrix gives the term basis.
 * project then weighs a new text with the same term_weight and sums basis rows, so its vector can
 * be compared with the learned ones. Row i of the basis, terms[i], idf[i] and the id in term_ids
 * all mean the same term.
 */
#include "lsa_model.h"

#include <Eigen/Cholesky>
#include <Eigen/Eigenvalues>
#include <Eigen/QR>
#include <Eigen/SparseCore>

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <numeric>
#include <random>
#include <thread>

#include "foundation/core/fs.h"
#include "foundation/core/json.h"

namespace qm::law_semantic_service {

namespace fs = std::filesystem;

// Neither threads nor the stop words enter this text, so changing just those leaves the
// fingerprint the same.
std::string LsaConfig::fingerprint() const {
    return fmt::format("dims={};over={};power={};min_df={};max_df={};terms={};w={};p={};seed={}", dims, oversample,
                       power_iterations, min_df, max_df_ratio, max_terms, word_weight, pair_weight, seed);
}

std::expected<LsaMethodFiles, std::string> read_lsa_method(const fs::path& folder) {
    LsaMethodFiles out;
    auto config_text = core::read_file(folder / "config.json");
    if (!config_text) return std::unexpected("读不到方法参数 " + (folder / "config.json").string() + "：" + config_text.error().text());
    auto json = core::parse_json(*config_text);
    if (!json || !json->is_object()) return std::unexpected(std::string("方法参数 config.json 不是 JSON 对象"));
    const auto& j = *json;
    // A missing key keeps the default already in the field; a key that is present but not a number
    // is an error.
    auto number = [&](const char* key, auto& field) -> std::expected<void, std::string> {
        auto it = j.find(key);
        if (it == j.end()) return {};
        if (!it->is_number()) return std::unexpected(fmt::format("方法参数 {} 不是数字", key));
        field = it->get<std::remove_reference_t<decltype(field)>>();
        return {};
    };
    // The list is built in full before the loop starts, so every key has been tried by then and
    // the first error in this order is the one returned.
    for (auto r : {number("dims", out.config.dims), number("oversample", out.config.oversample),
                   number("power_iterations", out.config.power_iterations), number("min_df", out.config.min_df),
                   number("max_df_ratio", out.config.max_df_ratio), number("max_terms", out.config.max_terms),
                   number("word_weight", out.config.word_weight), number("pair_weight", out.config.pair_weight),
                   number("threads", out.config.threads), number("seed", out.config.seed)}) {
        if (!r) return std::unexpected(r.error());
    }
    // dims and threads of at least 1 are relied on when learning. An oversample that is too large
    // needs no check here, because learn_lsa caps the sketch at the matrix size.
    if (out.config.dims < 1 || out.config.dims > 1024 || out.config.oversample < 0 || out.config.power_iterations < 0 ||
        out.config.power_iterations > 10 || out.config.threads < 1 || out.config.max_terms < 1) {
        return std::unexpected(std::string("方法参数超出范围"));
    }
    auto stop_text = core::read_file(folder / "stopwords.txt");
    if (!stop_text) return std::unexpected("读不到停用词表 " + (folder / "stopwords.txt").string() + "：" + stop_text.error().text());
    out.stopwords = parse_stopwords(*stop_text);
    return out;
}

// Must run after terms changes, since project finds basis rows through this map.
void LsaModel::rebuild_ids() {
    term_ids.clear();
    term_ids.reserve(terms.size());
    for (std::uint32_t i = 0; i < terms.size(); ++i) term_ids.emplace(terms[i], i);
}

namespace {

// Repeats count logarithmically: a pair seen 3 times with idf 2 and pair_weight 0.6 weighs 0.6 *
// (1 + ln 3) * 2, about 2.52. tf must be at least 1, which holds for counted terms.
double term_weight(std::string_view term, std::uint32_t tf, float idf, double word_weight, double pair_weight) {
    return (is_word_term(term) ? word_weight : pair_weight) * (1.0 + std::log(static_cast<double>(tf))) * idf;
}

// Texts as rows of (term id, count), with the vocabulary they were counted in.
struct CountedCorpus {
    std::vector<std::string> terms;
    // Row r spans offsets[r] up to offsets[r + 1] in ids and counts. The leading 0 makes this true
    // for the first row, and a text without terms repeats the previous offset.
    std::vector<std::size_t> offsets{0};
    std::vector<std::uint32_t> ids;
    std::vector<std::uint32_t> counts;
};

// Each worker counts a contiguous block of texts with its own local ids, then the blocks are
// merged in order, so row d of the result is text d. text_at is called from several threads at
// once and must allow that.
CountedCorpus count_corpus(const LsaCorpus& corpus, const LsaMethodFiles& method) {
    // Small corpora get fewer threads: 130 texts allow at most 130 / 64 + 1 = 3, which gives
    // blocks of 44, 44 and 42.
    const std::size_t threads =
        std::clamp<std::size_t>(static_cast<std::size_t>(method.config.threads), 1, std::max<std::size_t>(1, corpus.count / 64 + 1));
    std::vector<CountedCorpus> parts(threads);
    // A worker writes only to slot t of parts and vocabularies, so no lock is needed before the
    // join.
    std::vector<std::unordered_map<std::string, std::uint32_t>> vocabularies(threads);
    std::vector<std::thread> workers;
    const std::size_t per = (corpus.count + threads - 1) / threads;
    for (std::size_t t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            LsaTokenizer tokenizer(&method.stopwords);
            auto& part = parts[t];
            auto& vocabulary = vocabularies[t];
            TermCounts counts;
            const std::size_t end = std::min(corpus.count, (t + 1) * per);
            for (std::size_t i = t * per; i < end; ++i) {
                counts.clear();
                tokenizer.count_terms(corpus.text_at(i), counts);
                for (auto& [term, n] : counts) {
                    auto [it, fresh] = vocabulary.try_emplace(term, static_cast<std::uint32_t>(part.terms.size()));
                    if (fresh) part.terms.push_back(term);
                    part.ids.push_back(it->second);
                    part.counts.push_back(n);
                }
                part.offsets.push_back(part.ids.size());
            }
        });
    }
    for (auto& w : workers) w.join();
    // One vocabulary for all parts.
    CountedCorpus all;
    std::unordered_map<std::string, std::uint32_t> vocabulary;
    for (auto& part : parts) {
        // Maps a part's local ids to shared ones: if its term 0 already has shared id 7 from an
        // earlier part, remap[0] is 7.
        std::vector<std::uint32_t> remap(part.terms.size());
        for (std::size_t i = 0; i < part.terms.size(); ++i) {
            auto [it, fresh] = vocabulary.try_emplace(part.terms[i], static_cast<std::uint32_t>(all.terms.size()));
            if (fresh) all.terms.push_back(std::move(part.terms[i]));
            remap[i] = it->second;
        }
        const std::size_t base = all.ids.size();
        for (std::size_t k = 0; k < part.ids.size(); ++k) {
            all.ids.push_back(remap[part.ids[k]]);
            all.counts.push_back(part.counts[k]);
        }
        // Starts at 1 because all.offsets already holds its leading 0. With 10 ids merged so far,
        // a part's offsets 0, 3, 5 add 13 and 15.
        for (std::size_t r = 1; r < part.offsets.size(); ++r) all.offsets.push_back(base + part.offsets[r]);
        part = CountedCorpus{};
    }
    return all;
}

// An orthonormal basis of the columns of `m`: Cholesky QR twice (matrix
// products, fast on tall sketches), or Householder QR when the columns are
// too close to dependent for it.
Eigen::MatrixXf householder(const Eigen::MatrixXf& m) {
    Eigen::HouseholderQR<Eigen::MatrixXf> qr(m);
    // Multiplying by a rows x cols identity yields just the first cols columns of Q instead of the
    // full square matrix.
    return qr.householderQ() * Eigen::MatrixXf::Identity(m.rows(), m.cols());
}

// Factors yᵀy = RᵀR and replaces y by y R⁻¹, whose columns are orthonormal up to rounding. On
// false, y may already be overwritten.
bool cholesky_step(Eigen::MatrixXf& y) {
    const Eigen::MatrixXd gram = (y.transpose() * y).cast<double>();
    Eigen::LLT<Eigen::MatrixXd> llt(gram);
    if (llt.info() != Eigen::Success) return false;
    const Eigen::VectorXd diagonal = llt.matrixL().toDenseMatrix().diagonal();
    // Forming yᵀy squares the condition number, so a tiny pivot means the result would be mostly
    // rounding error. With a largest pivot of 1000, the smallest must exceed 0.001.
    if (diagonal.minCoeff() <= 1e-6 * diagonal.maxCoeff()) return false;
    const Eigen::MatrixXf r = llt.matrixU().toDenseMatrix().cast<float>();
    r.triangularView<Eigen::Upper>().solveInPlace<Eigen::OnTheRight>(y);
    return y.allFinite();
}

// The second step removes the orthogonality error the first leaves behind. The fallback starts
// from m because y may be changed by then.
Eigen::MatrixXf orthonormal(const Eigen::MatrixXf& m) {
    Eigen::MatrixXf y = m;
    if (cholesky_step(y) && cholesky_step(y)) return y;
    return householder(m);
}

using SparseRows = Eigen::SparseMatrix<float, Eigen::RowMajor>;

// s * x with the rows of s shared among threads. Both sides are row-major,
// so every nonzero adds one contiguous row of x to one contiguous row of
// the result: the products with the sparse matrix are most of the work of
// a large corpus.
RowMatrix product(const SparseRows& s, const RowMatrix& x, int threads) {
    RowMatrix out(s.rows(), x.cols());
    const Eigen::Index parts = std::max<Eigen::Index>(1, std::min<Eigen::Index>(threads, s.rows()));
    if (parts == 1 || s.nonZeros() < 200'000) {
        out.noalias() = s * x;
        return out;
    }
    std::vector<std::thread> workers;
    const Eigen::Index per = (s.rows() + parts - 1) / parts;
    for (Eigen::Index p = 0; p < parts; ++p) {
        const Eigen::Index first = p * per, count = std::min(per, s.rows() - first);
        // Rounding up can use up the rows early: 9 rows in 6 parts give 2 each, so the sixth would
        // start at row 10 with count -1.
        if (count <= 0) break;
        // Workers write disjoint rows of out. first and count are captured by value because they
        // end with the iteration.
        workers.emplace_back([&, first, count] { out.middleRows(first, count).noalias() = s.middleRows(first, count) * x; });
    }
    for (auto& w : workers) w.join();
    return out;
}

}  // namespace

// Learning also scales each text to unit length before projecting; that is not needed here, as the
// final normalization cancels any common factor.
Eigen::VectorXf LsaModel::project(const TermCounts& counts) const {
    Eigen::VectorXf v = Eigen::VectorXf::Zero(dims());
    for (const auto& [term, tf] : counts) {
        auto it = term_ids.find(term);
        if (it == term_ids.end()) continue;
        const double w = term_weight(term, tf, idf[it->second], word_weight, pair_weight);
        v += static_cast<float>(w) * basis.row(it->second).transpose();
    }
    const float norm = v.norm();
    if (norm > 0) v /= norm;
    return v;
}

LsaLearned learn_lsa(const LsaCorpus& corpus, std::size_t keep_vectors, const LsaMethodFiles& method) {
    const LsaConfig& config = method.config;
    CountedCorpus counted = count_corpus(corpus, method);
    const std::size_t n = corpus.count;

    // Terms worth a dimension: frequent enough to carry meaning, rare enough
    // to tell texts apart.
    std::vector<std::uint32_t> df(counted.terms.size(), 0);
    // A term appears once per text in ids, so this counts texts, not occurrences.
    for (std::uint32_t id : counted.ids) ++df[id];
    const bool small = n < 1000;
    const std::uint32_t min_df = small ? 1 : config.min_df;
    // With 5,000 texts, min_df 2 and a ratio of 0.5, terms found in 2 to 2,500 texts stay.
    const double max_df = small ? static_cast<double>(n) : config.max_df_ratio * static_cast<double>(n);
    std::vector<std::uint32_t> kept;
    for (std::uint32_t id = 0; id < counted.terms.size(); ++id) {
        if (df[id] >= min_df && df[id] <= max_df) kept.push_back(id);
    }
    if (kept.size() > config.max_terms) {
        // Keeps the terms found in the most texts, with ties going to the lower id; the second
        // sort restores id order.
        std::stable_sort(kept.begin(), kept.end(), [&](auto a, auto b) { return df[a] > df[b]; });
        kept.resize(config.max_terms);
        std::sort(kept.begin(), kept.end());
    }
    LsaLearned out;
    LsaModel& model = out.model;
    model.word_weight = config.word_weight;
    model.pair_weight = config.pair_weight;
    std::vector<std::int64_t> new_id(counted.terms.size(), -1);
    for (std::size_t i = 0; i < kept.size(); ++i) {
        new_id[kept[i]] = static_cast<std::int64_t>(i);
        model.terms.push_back(std::move(counted.terms[kept[i]]));
        // Smoothed idf: a term in 9 of 999 texts gets ln(1000 / 10) + 1, about 5.6, and one in
        // every text still gets 1 rather than 0.
        model.idf.push_back(static_cast<float>(std::log((1.0 + static_cast<double>(n)) / (1.0 + df[kept[i]])) + 1.0));
    }
    model.rebuild_ids();
    const auto m = static_cast<Eigen::Index>(model.terms.size());

    // The term-document matrix with unit columns.
    std::vector<Eigen::Triplet<float>> triplets;
    triplets.reserve(counted.ids.size());
    for (std::size_t d = 0; d < n; ++d) {
        const std::size_t first = triplets.size();
        double norm2 = 0;
        for (std::size_t k = counted.offsets[d]; k < counted.offsets[d + 1]; ++k) {
            const auto id = new_id[counted.ids[k]];
            if (id < 0) continue;
            const double w = term_weight(model.terms[id], counted.counts[k], model.idf[id], config.word_weight, config.pair_weight);
            triplets.emplace_back(static_cast<int>(id), static_cast<int>(d), static_cast<float>(w));
            norm2 += w * w;
        }
        const float inv = norm2 > 0 ? static_cast<float>(1.0 / std::sqrt(norm2)) : 0.f;
        // Only the entries from first on belong to this text. Weights 3 and 4 become 0.6 and 0.8;
        // a text with no kept term stays a zero column.
        for (std::size_t t = first; t < triplets.size(); ++t) triplets[t] = {triplets[t].row(), triplets[t].col(), triplets[t].value() * inv};
    }
    counted = CountedCorpus{};
    SparseRows a(m, static_cast<Eigen::Index>(n));
    a.setFromTriplets(triplets.begin(), triplets.end());
    triplets = {};
    a.makeCompressed();
    // The transpose is stored row-major as well, so product can split Aᵀ by rows too.
    SparseRows at = a.transpose();
    at.makeCompressed();

    // Randomized range finder with subspace iterations, then the small
    // eigenproblem of B Bᵀ (B = Qᵀ A) for the leading singular directions.
    const Eigen::Index limit = std::min<Eigen::Index>(m, static_cast<Eigen::Index>(n));
    // The rank cannot exceed either side of the matrix: 300 terms and 50 texts cut a requested 128
    // + 16 down to 50, and dims with it.
    const Eigen::Index sketch = std::max<Eigen::Index>(1, std::min<Eigen::Index>(config.dims + config.oversample, limit));
    const Eigen::Index dims = std::max<Eigen::Index>(1, std::min<Eigen::Index>(config.dims, sketch));
    if (m == 0 || n == 0) {
        model.basis = RowMatrix::Zero(m, dims);
        out.vectors = RowMatrix::Zero(static_cast<Eigen::Index>(keep_vectors), dims);
        return out;
    }
    std::mt19937_64 random(config.seed);
    std::normal_distribution<float> gauss(0.f, 1.f);
    RowMatrix omega(static_cast<Eigen::Index>(n), sketch);
    for (Eigen::Index j = 0; j < omega.cols(); ++j)
        for (Eigen::Index i = 0; i < omega.rows(); ++i) omega(i, j) = gauss(random);
    const int threads = config.threads;
    RowMatrix q = orthonormal(product(a, omega, threads));
    omega.resize(0, 0);
    for (int it = 0; it < config.power_iterations; ++it) {
        // Each round applies A Aᵀ, which widens the gap between strong and weak directions.
        // Without orthonormalizing in between, the columns would drift towards the strongest one.
        const RowMatrix z = orthonormal(product(at, q, threads));
        q = orthonormal(product(a, z, threads));
    }
    const RowMatrix bt = product(at, q, threads);  // n x sketch = (Qᵀ A)ᵀ
    const Eigen::MatrixXf gram = bt.transpose() * bt;
    Eigen::SelfAdjointEigenSolver<Eigen::MatrixXf> eigen(gram);
    // Eigenvalues come in ascending order: the last columns lead.
    Eigen::MatrixXf leading(sketch, dims);
    // With a sketch of 144, column 0 takes eigenvector 143, the one with the largest eigenvalue.
    for (Eigen::Index j = 0; j < dims; ++j) leading.col(j) = eigen.eigenvectors().col(sketch - 1 - j);
    // The eigenvectors live in the sketch's coordinates; q carries them back to one row per term.
    model.basis = q * leading;

    // Latent vectors of the kept texts: Uᵀ a_d, made unit.
    RowMatrix all = product(at, model.basis, threads);
    out.vectors = all.topRows(static_cast<Eigen::Index>(std::min(keep_vectors, n)));
    for (Eigen::Index r = 0; r < out.vectors.rows(); ++r) {
        const float norm = out.vectors.row(r).norm();
        if (norm > 0) out.vectors.row(r) /= norm;
    }
    return out;
}

}  // namespace qm::law_semantic_service
