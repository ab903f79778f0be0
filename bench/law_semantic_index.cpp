// Our semantic service's law index on the generated file of 300,000
// articles: the time to build it (tokenizing, TF-IDF, the randomized SVD,
// the article vectors), to save it, to load it again at a later start, and
// the median time of one search against the loaded index (tokenizing the
// query, projecting it, ranking every article).
// Usage: qm_law_semantic_index [rounds]   (default 21)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bench_support.h"
#include "law_corpus_seed.h"
#include "law_index.h"

namespace fs = std::filesystem;

int main(int argc, char** argv) {
    using namespace qm;
    using namespace qm::law_semantic_service;
    const int rounds = argc > 1 ? std::atoi(argv[1]) : 21;
    const fs::path dir = bench::make_temp_dir("law-semantic");
    std::printf("generating %d articles…\n", bench::kLaws * bench::kArticlesPerLaw);
    const std::string path = bench::generate_law_corpus(dir);
    auto method = read_lsa_method(QM_LSA_METHOD_DIR);
    if (!method) bench::die(method.error());

    auto start = std::chrono::steady_clock::now();
    auto index = build_law_index(path, *method);
    if (!index) bench::die(index.error());
    std::printf("index built in %.1f s: %zu articles, %zu terms, %d dimensions\n", bench::ms_since(start) / 1000.0,
                index->articles.size(), index->model.terms.size(), index->model.dims());
    start = std::chrono::steady_clock::now();
    const fs::path file = dir / "home" / kIndexRelativePath;
    if (auto saved = save_law_index(*index, file); !saved) bench::die(saved.error());
    std::printf("saved in %.1f s (%.1f MiB)\n", bench::ms_since(start) / 1000.0,
                static_cast<double>(fs::file_size(file)) / (1024.0 * 1024.0));
    start = std::chrono::steady_clock::now();
    auto loaded = load_law_index(file);
    if (!loaded) bench::die("the saved index does not load");
    std::printf("loaded in %.1f s\n", bench::ms_since(start) / 1000.0);

    const std::vector<std::string> questions = {"对方不按约定履行义务要承担什么责任", "违约金定得太高可以要求减少吗",
                                                "公司员工的劳动规章制度", "借款到期了借款人要返还"};
    std::vector<double> times;
    LsaTokenizer tokenizer(&method->stopwords);
    for (int r = 0; r < rounds; ++r) {
        for (const auto& q : questions) {
            const auto t = std::chrono::steady_clock::now();
            const auto hits = rank_rows(loaded->vectors, loaded->model.project(tokenizer.terms(q)), 20);
            times.push_back(bench::ms_since(t));
            if (hits.empty()) bench::die("no hits for " + q);
        }
    }
    std::printf("search: median %.2f ms over %zu searches\n", bench::median(times), times.size());
    std::error_code ec;
    fs::remove_all(dir, ec);
    return 0;
}
