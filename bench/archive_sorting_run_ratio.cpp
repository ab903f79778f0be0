// The AI sorting run of 200 materials in 30 model batches (reading and
// windows, the batch prompts, one request at a time to the configured
// model, every reply checked, a checkpoint written after each batch, the
// assembly and the cached result at the end), against a bare driver that
// POSTs the same 30 request bodies in turn over keep-alive connections,
// hashes the 200 texts with SHA-256, parses each answer and the model's
// JSON inside it (the run cannot use a reply it has not parsed), writes a
// checkpoint file (write, flush, rename, folder flush) after each answer and
// the result once at the end. The fake model answers every batch at once,
// the same way for both. Interleaved rounds after one warm-up of each;
// figures are medians.
// Beside it, a fair line: the same driver doing also the durable work the
// cache store may not leave out on each write, laid out as the store lays
// it out (a case folder under the cache root): the cached result looked up
// first (a miss), and for every checkpoint and for the result the case
// folder and the old file looked at, the case folder's and the root's
// sizes added up for the limits, a temporary file of a fresh random name
// created exclusively, the record written as compact JSON (each answer's
// items written out once and kept, the record as large as the run's),
// flushed, renamed and the folder flushed.
// Goal: the run at most 1.3× the bare driver.
// Usage: qm_archive_sorting_run_ratio   (QM_BENCH_ROUNDS rounds, default 5).
// It runs on the test main for its private data home and the gateway
// fixture; it is a benchmark program, not one of the tests.
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <fmt/format.h>

#include <gtest/gtest.h>

#include "casework/archive_sorting/archive_sorting.h"
#include "bare_posts.h"
#include "bench_support.h"
#include "foundation/core/hash.h"
#include "fs_test_support.h"
#include "models/llm_gateway/gateway_test_support.h"

namespace fs = std::filesystem;
namespace qm {
namespace {

using core::Json;
using qm::testing::FakeAnswer;

[[noreturn]] void die(const std::string& why) {
    std::fprintf(stderr, "archive sorting run ratio: %s\n", why.c_str());
    std::exit(1);
}

// The gateway fixture: data home, credential store, database, fake model.
class ArchiveSortingRunRatio : public llm_gateway::testing::GatewayTest {};

// Every source the batch sent, filed whole.
FakeAnswer answer_of(const nlohmann::json& body) {
    static const std::regex source(R"(relPath=([^（\n]+)（)");
    const std::string prompt = body["messages"][0]["content"];
    Json items = Json::array();
    std::string last;
    for (auto it = std::sregex_iterator(prompt.begin(), prompt.end(), source); it != std::sregex_iterator(); ++it) {
        const std::string path = (*it)[1];
        if (path == last) continue;
        last = path;
        items.push_back({{"relPath", path}, {"code", "lt_10"}, {"confidence", 0.8}, {"reason", "关联材料"},
                         {"sourceRole", "unknown"}});
    }
    return FakeAnswer::say({Json{{"items", items}, {"note", ""}}.dump()});
}

// 160 documents read whole (one unit each) and 40 paged PDFs with two
// headed pages (two units each): 240 units, 30 batches of 8.
std::map<std::string, archive_sorting::SourceText> materials() {
    std::map<std::string, archive_sorting::SourceText> out;
    for (int i = 0; i < 160; ++i) {
        archive_sorting::SourceText t;
        t.text = fmt::format("情况说明第{}份\n", i) + std::string(600, 'x') + "\n";
        t.content_sha256 = core::sha256_hex(t.text);
        out[fmt::format("说明/说明{:03}.docx", i)] = std::move(t);
    }
    for (int i = 0; i < 40; ++i) {
        archive_sorting::SourceText t;
        t.pages = {fmt::format("# 民事起诉状\n原告第{}号\n", i) + std::string(300, 'y') + "\n",
                   "# 证据目录\n" + std::string(300, 'z') + "\n"};
        t.text = t.pages[0] + t.pages[1];
        t.physical_pages = 2;
        t.pdf = true;
        t.content_sha256 = core::sha256_hex(t.text);
        out[fmt::format("证据/证据{:03}.pdf", i)] = std::move(t);
    }
    return out;
}

void write_checkpoint_file(const fs::path& path, const std::string& bytes) {
    const fs::path tmp = path.parent_path() / (path.filename().string() + ".tmp");
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot write " + tmp.string());
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (w <= 0) die("short write");
        at += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) die("no flush");
    ::close(fd);
    if (::rename(tmp.c_str(), path.c_str()) != 0) die("cannot rename " + tmp.string());
    // The rename itself made durable, as every atomic replace must.
    const int folder = ::open(path.parent_path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (folder < 0 || ::fsync(folder) != 0) die("no folder flush");
    ::close(folder);
}

// The regular files directly in `folder`, looked at without following links.
std::uint64_t folder_bytes(const fs::path& folder) {
    std::uint64_t total = 0;
    DIR* d = ::opendir(folder.c_str());
    if (!d) return 0;
    while (const dirent* e = ::readdir(d)) {
        struct stat st{};
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode)) total += st.st_size;
    }
    ::closedir(d);
    return total;
}

// One write of the cache store done bare: the case folder made when missing,
// the old file's size, the case folder's and the root's totals for the
// limits (a link in the root refuses), then a temporary file of a random
// name created exclusively, written, flushed and renamed, the folder
// flushed.
void write_store_file(const fs::path& root, const fs::path& target, const std::string& bytes) {
    const fs::path folder = target.parent_path();
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) fs::create_directories(folder);
    std::uint64_t old_size = 0;
    if (::lstat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)) old_size = st.st_size;
    const std::uint64_t case_bytes = folder_bytes(folder);
    std::uint64_t root_bytes = 0;
    DIR* d = ::opendir(root.c_str());
    if (!d) die("cannot list " + root.string());
    while (const dirent* e = ::readdir(d)) {
        if (e->d_name[0] == '.' && (!e->d_name[1] || (e->d_name[1] == '.' && !e->d_name[2]))) continue;
        if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || S_ISLNK(st.st_mode)) die("root entry");
        if (S_ISREG(st.st_mode)) root_bytes += st.st_size;
        if (S_ISDIR(st.st_mode)) root_bytes += e->d_name == folder.filename() ? case_bytes : folder_bytes(root / e->d_name);
    }
    ::closedir(d);
    const auto grown = [&](std::uint64_t held) { return bytes.size() + (held > old_size ? held - old_size : 0); };
    if (grown(case_bytes) > 8'388'608 || grown(root_bytes) > 67'108'864) die("store limits");
    unsigned char random[8];
    if (::getrandom(random, sizeof random, 0) != sizeof random) die("no random name");
    std::string name = "." + target.filename().string() + ".tmp-";
    for (const unsigned char c : random) name += fmt::format("{:02x}", c);
    const fs::path tmp = folder / name;
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) die("cannot write " + tmp.string());
    for (std::size_t at = 0; at < bytes.size();) {
        const ssize_t w = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (w <= 0) die("short write");
        at += static_cast<std::size_t>(w);
    }
    if (::fsync(fd) != 0) die("no flush");
    ::close(fd);
    if (::rename(tmp.c_str(), target.c_str()) != 0) die("cannot rename " + tmp.string());
    const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0 || ::fsync(dir) != 0) die("no folder flush");
    ::close(dir);
}

// The bodies POSTed in turn over keep-alive connections (a new one only
// when the server's "Keep-Alive: max=" is used up, as any client must), each
// answer read by its Content-Length; `answered` runs after each with the
// answer's body. False on any failure or an answer other than 200.
bool bare_keep_alive_posts(const std::vector<std::string>& bodies, int port,
                           const std::function<void(const std::string&)>& answered) {
    int fd = -1, used = 0, allowed = 0;
    std::string pending;
    for (const std::string& body : bodies) {
        if (fd < 0) {
            fd = bench::open_loopback(port);
            if (fd < 0) return false;
            used = 0;
            allowed = 0;
            pending.clear();
        }
        const std::string request = "POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                    "Authorization: Bearer sk-bench\r\ncontent-type: application/json\r\n"
                                    "content-length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        if (::send(fd, request.data(), request.size(), 0) != static_cast<ssize_t>(request.size())) return false;
        std::string head, answer;
        if (!bench::read_answer(fd, pending, &head, true, &answer)) return false;
        if (const auto max = head.find("max="); max != std::string::npos) allowed = std::stoi(head.substr(max + 4));
        answered(answer);
        if (++used >= allowed) {
            ::close(fd);
            fd = -1;
        }
    }
    if (fd >= 0) ::close(fd);
    return true;
}

TEST_F(ArchiveSortingRunRatio, Run) {
    const char* env = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = env && std::atoi(env) > 0 ? std::atoi(env) : 5;
    store_model_key("deepseek", "sk-bench");
    fake.respond_with(answer_of);
    const auto texts = materials();
    qm::testing::TempDir dir;

    archive_sorting::PreprocessRunInput input;
    for (const auto& [path, text] : texts) input.sources.push_back({path, path + "|" + text.content_sha256, true});
    input.case_id = "bench-case";
    input.revision_key = "r1";
    input.stance = "原告";
    input.firms = {"某某律师事务所"};
    archive_sorting::PreprocessRunPorts ports;
    ports.read_text = [&](const archive_sorting::RunSource& s) -> std::expected<archive_sorting::SourceText, std::string> {
        return texts.at(s.rel_path);
    };
    ports.check_sources = [](const std::vector<std::string>&) { return archive::SourceCheckOutcome{}; };
    ports.settings = [&]() -> std::expected<settings::Settings, std::string> { return deepseek_settings(); };
    ports.bases = fake_bases();
    ports.call = no_sleep();

    int round_no = 0;
    auto program = [&]() -> double {
        archive_sorting::PreprocessRunInput in = input;
        in.v5_dir = dir.path() / fmt::format("program-{}", round_no++);  // nothing saved yet
        archive::LivePreprocessJob job("ap_bench", in.case_id, "r1", in.sources.size());
        const auto t0 = std::chrono::steady_clock::now();
        archive_sorting::run_archive_preprocess(job, in, ports);
        const double ms = bench::ms_since(t0);
        const auto snap = job.snapshot();
        if (snap.progress.stage != archive::PreprocessStage::Done) die("the run ended " + snap.progress.notes.back());
        if (snap.progress.planned_batches != 30) die(fmt::format("{} batches", snap.progress.planned_batches));
        return ms;
    };

    const std::size_t before = fake.requests().size();
    program();  // warm-up, and the bodies the bare driver sends
    const auto requests = fake.requests();
    std::vector<std::string> posts;
    for (std::size_t i = before; i < requests.size(); ++i) posts.push_back(requests[i].body.dump());
    if (posts.size() != 30) die(fmt::format("{} requests", posts.size()));
    // The bare checkpoint grows by as much per answer as the program's does.
    std::uintmax_t saved_bytes = 0;
    std::uintmax_t cached_bytes = 0;
    for (const auto& e : fs::recursive_directory_iterator(dir.path() / "program-0"))
        if (const std::string name = e.path().filename().string(); name.ends_with(".checkpoint.json")) {
            saved_bytes = e.file_size();
        } else if (name.size() == 64 + 5 && name.ends_with(".json")) {
            cached_bytes = e.file_size();  // the cached result: its key and ".json"
        }
    if (saved_bytes == 0) die("the run saved no checkpoint");
    if (cached_bytes == 0) die("the run cached no result");
    const std::size_t per_answer = saved_bytes / posts.size();

    auto bare = [&]() -> double {
        const fs::path folder = dir.path() / fmt::format("bare-{}", round_no++);
        fs::create_directories(folder);
        const fs::path point = folder / "checkpoint.json";
        std::string answers;
        const auto t0 = std::chrono::steady_clock::now();
        std::string digests;
        for (const auto& [path, text] : texts) digests += core::sha256_hex(text.text);
        if (digests.size() != 200 * 64) die("hashes");
        std::size_t n = 0;
        const bool posted = bare_keep_alive_posts(posts, fake.port(), [&](const std::string& answer) {
            const Json reply = Json::parse(answer);
            const Json content = Json::parse(reply.at("choices").at(0).at("message").at("content").get<std::string>());
            if (!content.at("items").is_array()) die("an answer without items");
            answers += posts[n++].substr(0, per_answer);
            write_checkpoint_file(point, answers);
        });
        if (!posted) die("bare POST failed");
        write_checkpoint_file(folder / "result.json", answers);  // the finished result, as the run caches it
        return bench::ms_since(t0);
    };
    bare();

    // The record's fixed keys, as a checkpoint of this case starts.
    const std::string key = core::sha256_hex("bench-request");
    const std::string record_head = Json{{"ruleVersion", "archive-preprocess-cache/9"},
                                         {"caseId", input.case_id},
                                         {"planRevision", input.revision_key},
                                         {"requestDigest", key},
                                         {"plannedBatches", posts.size()}}
                                        .dump();
    auto fair = [&]() -> double {
        const fs::path root = dir.path() / fmt::format("fair-{}", round_no++) / "archive-preprocess-cache";
        const fs::path point = root / input.case_id / (key + ".checkpoint.json");
        const fs::path result = root / input.case_id / (key + ".json");
        const auto t0 = std::chrono::steady_clock::now();
        std::string digests;
        for (const auto& [path, text] : texts) digests += core::sha256_hex(text.text);
        if (digests.size() != 200 * 64) die("hashes");
        struct stat st{};
        if (::lstat(result.c_str(), &st) == 0 || errno != ENOENT) die("a cached result before the run");
        std::string items, done, record;
        std::size_t n = 0;
        const auto padded = [](std::string text, std::size_t size) {
            if (text.size() < size) text.insert(text.size() - 1, size - text.size(), ' ');
            return text;
        };
        const bool posted = bare_keep_alive_posts(posts, fake.port(), [&](const std::string& answer) {
            const Json reply = Json::parse(answer);
            const Json content = Json::parse(reply.at("choices").at(0).at("message").at("content").get<std::string>());
            if (!content.at("items").is_array()) die("an answer without items");
            for (const Json& item : content["items"]) items += (items.empty() ? "" : ",") + item.dump();
            done += (done.empty() ? "" : ",") + std::to_string(++n);
            record = record_head.substr(0, record_head.size() - 1) + ",\"doneBatches\":[" + done +
                     "],\"failedBatches\":[],\"items\":[" + items + "]}";
            write_store_file(root, point, padded(record, n * per_answer));
        });
        if (!posted) die("fair POST failed");
        write_store_file(root, result, padded(record, cached_bytes));
        return bench::ms_since(t0);
    };
    fair();

    std::vector<double> ours, theirs, fairs, ratios, fair_ratios;
    for (int r = 0; r < rounds; ++r) {
        const double a = program(), b = bare(), c = fair();
        ours.push_back(a);
        theirs.push_back(b);
        fairs.push_back(c);
        ratios.push_back(a / b);
        fair_ratios.push_back(a / c);
    }
    const double m_ours = bench::median(ours), m_bare = bench::median(theirs), m_ratio = bench::median(ratios);
    std::printf("archive sorting run, 200 sources in 30 batches: %.1f ms, bare %.1f ms, ratio %.3fx (goal <= 1.3x)\n",
                m_ours, m_bare, m_ratio);
    std::printf("fair: the bare driver with the cache store's own work on each write (lookup, size limits, random "
                "temporary file, JSON record) %.1f ms, ratio %.3fx (goal <= 1.3x)\n",
                bench::median(fairs), bench::median(fair_ratios));
}

}  // namespace
}  // namespace qm
