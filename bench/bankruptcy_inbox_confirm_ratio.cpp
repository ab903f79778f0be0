// Confirming a material inbox preview of 100 attachments, 1 GiB in all,
// into the linked case's "飞书收件/" — each temporary file checked against
// its previewed digest, copied new, flushed to disk and read back, and the
// receipt written — against the bare line over the same previewed files:
// `sha256sum` of them, `cp` of them into a folder and `sha256sum` of the
// copies. Since the confirmation also makes each copy and its receipt
// durable and ends the preview (its temporary files removed), a fair line
// does that too: the bare line with `sync` of the copies, the receipt's
// bytes written and flushed, and `rm` of the previewed files. For
// reference, the fair line is also timed with `openssl dgst -sha256` in
// place of `sha256sum` (which hashes in portable C, much slower than the
// OpenSSL the program hashes with).
// Each side gets its own preview, downloaded from the tool's stand-in before
// it is timed, and starts with nothing left to write back; the registration
// as case materials (the case's own rescan) is answered at once and not
// timed. Rounds rotate which side goes first; the figures are medians and
// the range. Goal: at most 1.3x.
// The stand-in's attachments, the database and the previews live under the
// temporary folder (TMPDIR); the case folder, where the copies land and are
// flushed, under QM_BENCH_CASE_DIR when set, so a temporary folder in memory
// can be paired with a case folder on disk. About 3 GiB are needed at once.
// To profile our side alone: QM_BENCH_PERF_CTL=<control fifo>,<ack fifo>
// with `perf record -D -1 --control fifo:<control fifo>,<ack fifo>`; the
// recording is switched on around each timed confirmation.
// Usage: qm_bankruptcy_inbox_confirm_ratio   (QM_BENCH_ROUNDS rounds, default 5)
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>

#include "projects/bankruptcy/core/collaboration_settings.h"
#include "foundation/feishu_base/feishu_identity.h"
#include "projects/bankruptcy/core/local_project_test_support.h"
#include "projects/bankruptcy/material_inbox/material_inbox_confirm.h"
#include "projects/bankruptcy/material_inbox/material_inbox_list.h"
#include "bench_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/process.h"
#include "foundation/db/business_db_test_support.h"
#include "foundation/db/db_test_support.h"
#include "fakes/fake_lark_cli.h"

namespace qm::bankruptcy {
namespace {

namespace fs = std::filesystem;
using core::Json;

constexpr int kFiles = 100;
constexpr std::uint64_t kTotal = 1'073'741'824;

// Switches `perf record` on or off through its control fifos, when asked.
void perf_control(const char* command) {
    const char* fifos = std::getenv("QM_BENCH_PERF_CTL");
    if (fifos == nullptr || *fifos == '\0') return;
    const std::string both(fifos);
    const auto comma = both.find(',');
    if (comma == std::string::npos) bench::die("QM_BENCH_PERF_CTL: <control fifo>,<ack fifo>");
    const int ctl = ::open(both.substr(0, comma).c_str(), O_WRONLY | O_CLOEXEC);
    const int ack = ::open(both.substr(comma + 1).c_str(), O_RDONLY | O_CLOEXEC);
    if (ctl < 0 || ack < 0) bench::die("QM_BENCH_PERF_CTL: cannot open the fifos");
    const std::string line = std::string(command) + "\n";
    char answer[16];
    if (::write(ctl, line.data(), line.size()) != static_cast<ssize_t>(line.size()) || ::read(ack, answer, sizeof answer) <= 0)
        bench::die("QM_BENCH_PERF_CTL: perf did not answer");
    ::close(ctl);
    ::close(ack);
}

// A database of its own with a case and its material folder, a local
// project tied to a team Base on the stand-in whose project record holds
// the 100 attachments in "项目材料", signed in, the inbox switched on.
struct InboxConfirmRatio : ::testing::Test {
    db::testing::TempDir dir;
    testing::FakeLarkCli fake{QM_FAKE_LARK_CLI};
    InboxPreviewStore store;
    CliLocator locate = [this]() -> std::expected<FeishuCliContext, std::string> {
        FeishuCliContext ctx;
        ctx.tool_path = fake.tool().string();
        return ctx;
    };
    std::optional<db::V5Database> database;
    const std::string inst = "inst-bench";
    const std::string alice = compute_account_fingerprint("feishu", "cli_a1b2c3", "ou_alice");
    fs::path folder;
    std::vector<std::string> sums;  // per attachment, in catalog order
    std::vector<std::string> ids;   // the catalog's ids
    std::string receipt;            // the last confirmation's receipt bytes

    // The case's material folder: under QM_BENCH_CASE_DIR when set (the
    // disk the copies are to land on), else in the fixture's folder.
    fs::path case_folder() const {
        const char* under = std::getenv("QM_BENCH_CASE_DIR");
        if (under == nullptr || *under == '\0') return fs::canonical(dir.path()) / "甲案材料";
        std::string tmpl = (fs::canonical(under) / "inbox-case-XXXXXX").string();
        if (::mkdtemp(tmpl.data()) == nullptr) bench::die("cannot make the case folder under QM_BENCH_CASE_DIR");
        return fs::path(tmpl) / "甲案材料";
    }
    void TearDown() override {
        if (folder.parent_path() != fs::canonical(dir.path())) {
            std::error_code ec;
            fs::remove_all(folder.parent_path(), ec);
        }
    }

    void SetUp() override {
        fake.sign_in();
        folder = case_folder();
        auto db = db::testing::copy_business_database(db::testing::fresh_layout(dir));
        if (!db) bench::die("cannot copy the business database");
        database.emplace(std::move(*db));
        test_support::add_case_with_material_folder(*database, folder);
        test_support::add_local_projects(*database, inst, {{"lp1", "甲公司破产", "case"}});
        if (!save_bankruptcy_collaboration_settings(database->pool(), inst, {true, true, true, true}))
            bench::die("cannot switch the inbox on");
        test_support::tie_project_base(
            *database, inst,
            {"lp1", alice, "bTok1", "ready", R"({"projects":"tblP","tasks":"tblT","submissions":"tblSub"})"});
    }

    void make_base() {
        fs::create_directories(fake.state() / "attachments");
        std::mt19937_64 random(20240517);
        const std::uint64_t each = kTotal / kFiles;
        Json files = Json::array();
        std::string bytes;
        for (int i = 0; i < kFiles; ++i) {
            const std::uint64_t size = i + 1 == kFiles ? kTotal - each * (kFiles - 1) : each;
            bytes.assign(size, '\0');
            for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
                const std::uint64_t r = random();
                std::memcpy(bytes.data() + b, &r, 8);
            }
            const std::string token = "boxP" + std::to_string(i + 1);
            std::ofstream(fake.state() / "attachments" / token, std::ios::binary | std::ios::trunc) << bytes;
            files.push_back({{"file_token", token}, {"name", "第" + std::to_string(i + 1) + "份材料.pdf"}, {"size", size}});
            sums.push_back(core::sha256_hex(bytes));
        }
        Json base = {{"tables", Json::array()}, {"fields", Json::object()}, {"records", Json::object()}};
        const auto add = [&](const char* id, const char* name, const char* fields, Json records) {
            base["tables"].push_back({{"table_id", id}, {"name", name}});
            base["fields"][id] = Json::parse(fields);
            base["records"][id] = std::move(records);
        };
        add("tblP", "项目表",
            R"([{"field_id":"fP1","name":"项目名称","type":"text","is_primary":true},
                {"field_id":"fP2","name":"项目材料","type":"attachment"}])",
            Json::array({{{"record_id", "recP1"}, {"项目名称", "甲公司破产"}, {"项目材料", files}}}));
        add("tblT", "任务表",
            R"([{"field_id":"fT1","name":"任务名称","type":"text"},
                {"field_id":"fT2","name":"所属项目","type":"link","link_table":"tblP"},
                {"field_id":"fT3","name":"成果文件、材料","type":"attachment"}])",
            Json::array());
        for (const auto& [id, name] : {std::pair<const char*, const char*>{"tblA", "档案表"},
                                       {"tblR", "归档申请"}, {"tblD", "文件起草"}, {"tblS", "发文记录"}})
            add(id, name, R"([{"field_id":"f1","name":"文件名","type":"text"}])", Json::array());
        add("tblSub", "办理提交记录",
            R"([{"field_id":"fS1","name":"所属任务","type":"link","link_table":"tblT"},
                {"field_id":"fS2","name":"实际提交人","type":"user"},
                {"field_id":"fS3","name":"审查结果","type":"text"},
                {"field_id":"fS4","name":"提交附件","type":"attachment"}])",
            Json::array());
        fake.base("bTok1", base);
        auto catalog = build_material_inbox_catalog(*database, locate, inst, "lp1", std::nullopt, true);
        if (!catalog) bench::die("catalog: " + catalog.error());
        if (catalog->files.size() != kFiles) bench::die("the catalog does not list the 100 attachments");
        for (std::size_t i = 0; i < catalog->files.size(); ++i) {
            const auto& f = catalog->files[i];
            if (f.size != (i + 1 == kFiles ? kTotal - each * (kFiles - 1) : each))
                bench::die("the catalog lists the attachments out of order");
            ids.push_back(f.id);
        }
    }

    // A new preview of all 100 attachments, downloaded through the stand-in.
    std::string preview() {
        auto answer = preview_material_inbox(*database, locate, store, inst, "lp1", "recP1", ids,
                                             gateway_inbox_download, {});
        if (!answer) bench::die("preview: " + answer.error());
        return (*answer)["confirmationId"].get<std::string>();
    }
    // Nothing left for the disk to write when a side starts.
    static void settle() { ::sync(); }
    void clear_inbox() {
        std::error_code ec;
        fs::remove_all(folder / "飞书收件", ec);
        if (ec) bench::die("cannot clear the receiving folder");
    }

    double ours() {
        const std::string id = preview();
        settle();
        InboxConfirmPorts ports;
        ports.resolve_scope = [this](const std::string& project) {
            return resolve_inbox_access_scope(*database, locate, inst, project);
        };
        ports.rescan = []() -> std::expected<InboxRescanOutcome, std::string> {
            return InboxRescanOutcome{"rescanned", "complete"};
        };
        ports.wait = [](std::chrono::seconds) {};
        perf_control("enable");
        const auto start = std::chrono::steady_clock::now();
        auto done = confirm_inbox_preview(store, id, inst, ports);
        const double ms = bench::ms_since(start);
        perf_control("disable");
        if (!done) bench::die("confirm: " + done.error());
        if ((*done)["message"] != "已接收 100/100 个文件。 已登记材料库存，未触发分析。")
            bench::die("the confirmation did not receive every file: " + (*done)["message"].get<std::string>());
        for (int i = 0; i < kFiles; ++i)
            if ((*done)["files"][i]["sha256"] != sums[i]) bench::die("a received file differs");
        if (!(*done)["receiptPath"].is_string()) bench::die("no receipt");
        std::ifstream in(folder / (*done)["receiptPath"].get<std::string>(), std::ios::binary);
        receipt.assign(std::istreambuf_iterator<char>(in), {});
        if (receipt.empty()) bench::die("an empty receipt");
        if (store.budget().reserved() != 0) bench::die("the preview's bytes were not given back");
        clear_inbox();
        return ms;
    }

    // Runs one tool; answers its standard output.
    static std::string run(const std::string& program, std::vector<std::string> args) {
        core::ProcessSpec spec;
        spec.program = program;
        spec.args = std::move(args);
        auto ran = core::run_process(spec);
        if (!ran || !ran->success()) bench::die("bare: " + program + " failed");
        return ran->stdout_data;
    }
    // `sha256sum` of the files (with `openssl`: `openssl dgst -sha256 -r`);
    // dies unless they hold the attachments' bytes.
    void check_sums(const std::vector<std::string>& paths, bool openssl) const {
        std::vector<std::string> args = openssl ? std::vector<std::string>{"dgst", "-sha256", "-r", "--"}
                                                : std::vector<std::string>{"--"};
        args.insert(args.end(), paths.begin(), paths.end());
        std::istringstream out(run(openssl ? "/usr/bin/openssl" : "/usr/bin/sha256sum", args));
        std::string line;
        for (int i = 0; std::getline(out, line); ++i)
            if (i >= kFiles || line.substr(0, 64) != sums[i]) bench::die("bare: a digest differs");
    }

    // The bare line (and with `fair` the durable work too, with `openssl` the
    // digests by OpenSSL's tool) over a preview of its own; the preview's
    // temporary files are the ones confirmed.
    double bare(bool fair, bool openssl = false) {
        auto taken = store.take(preview(), inst);
        if (!taken) bench::die("bare: " + taken.error());
        const InboxPendingPreview pending = std::move(*taken);
        std::vector<std::string> previewed, copies;
        const fs::path target = folder / "飞书收件" / "bare";
        for (const auto& f : pending.files) {
            previewed.push_back(pending.file_path(f).string());
            copies.push_back((target / f.handle).string());
        }
        fs::create_directories(target);
        settle();
        const auto start = std::chrono::steady_clock::now();
        check_sums(previewed, openssl);
        std::vector<std::string> cp = {"--"};
        cp.insert(cp.end(), previewed.begin(), previewed.end());
        cp.push_back(target.string());
        run("/usr/bin/cp", cp);
        if (fair) {
            std::vector<std::string> sync = {"--"};
            sync.insert(sync.end(), copies.begin(), copies.end());
            run("/usr/bin/sync", sync);
        }
        check_sums(copies, openssl);
        if (fair) {
            const fs::path path = target / "收件回执.json";
            const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
            if (fd < 0 || ::write(fd, receipt.data(), receipt.size()) != static_cast<ssize_t>(receipt.size()) ||
                ::fsync(fd) != 0 || ::close(fd) != 0)
                bench::die("bare: cannot write the receipt");
            std::vector<std::string> rm = {"-f", "--"};
            rm.insert(rm.end(), previewed.begin(), previewed.end());
            run("/usr/bin/rm", rm);
        }
        const double ms = bench::ms_since(start);
        clear_inbox();
        return ms;
    }
};

TEST_F(InboxConfirmRatio, OneHundredFilesOf1GiBInAll) {
    const char* asked = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 5;
    make_base();
    // One untimed confirmation first: the receipt the fair line writes.
    ours();
    std::vector<double> o, b, f, x;
    for (int r = 0; r < rounds; ++r) {
        // ours, bare, fair, fair by OpenSSL; then bare, fair, …, ours; …
        for (int s = 0; s < 4; ++s) {
            switch ((r + s) % 4) {
            case 0: o.push_back(ours()); break;
            case 1: b.push_back(bare(false)); break;
            case 2: f.push_back(bare(true)); break;
            default: x.push_back(bare(true, true)); break;
            }
        }
    }
    const auto range = [](const std::vector<double>& v) {
        const auto [lo, hi] = std::minmax_element(v.begin(), v.end());
        return std::pair{*lo, *hi};
    };
    const double om = bench::median(o), bm = bench::median(b), fm = bench::median(f), xm = bench::median(x);
    const auto [olo, ohi] = range(o);
    const auto [blo, bhi] = range(b);
    const auto [flo, fhi] = range(f);
    const auto [xlo, xhi] = range(x);
    std::printf("confirmation of %d files, %llu bytes, %d rounds: ours %.1f ms (%.1f-%.1f); "
                "bare (sha256sum, cp, sha256sum) %.1f ms (%.1f-%.1f), ratio %.2fx (goal <= 1.3x); "
                "fair (bare with sync of the copies, the receipt flushed, rm of the previewed files) "
                "%.1f ms (%.1f-%.1f), ratio %.2fx\n",
                kFiles, static_cast<unsigned long long>(kTotal), rounds, om, olo, ohi, bm, blo, bhi, om / bm, fm, flo,
                fhi, om / fm);
    // sha256sum of Debian's coreutils hashes in portable C, about a third as
    // fast as OpenSSL, which the program uses: for reference, the fair line
    // with OpenSSL's digests.
    std::printf("for reference, the fair line with openssl dgst -sha256 instead of sha256sum: %.1f ms (%.1f-%.1f), "
                "ratio %.2fx\n",
                xm, xlo, xhi, om / xm);
}

}  // namespace
}  // namespace qm::bankruptcy
