// Confirming a prepared submission of 50 result files, 256 MiB in all, on a
// Feishu task session over the tool's stand-in — sealing, creating the
// record, uploading each file once and reading every attachment back —
// against two bare programs in the same run.
// The bare line does the file work a confirmation cannot avoid: per file two
// copies (the sealed copy and the upload copy), three SHA-256 passes (the
// original, the upload copy and the downloaded attachment), and the
// stand-in's upload and download runs with the same arguments as the
// program's. Goal: at most 1.3x.
// The fair line does bare, in the confirmation's order, all the work its
// steps require: the two copies and six SHA-256 passes per file (the
// original and the sealed copy while sealing, the sealed copy, the upload
// copy before and after its upload, the download), a private folder for each
// read, write, upload and download, the journal's durable commits on a copy
// of the business database (same schema, same pragmas), and one direct run
// of the stand-in for each run the steps ask for — the task read before
// and after sealing and before each upload, the collaboration tables' inspection, the
// table check and the record read around each upload and download, the user
// checks around each write — where a check asked again with no write of its
// own (or the sealing) in between is answered by what it asked last (the program's rule), the
// downloads two at a time as the program may. Its command lines are the
// program's, with its own record, file tokens, payload files and folders.
// Rounds rotate the order of the three sides; the figures are medians and
// the range. The program's own processor time on each side (the tool's runs
// not counted) and the tool's runs of one confirmation by command, the
// program's and the fair line's, are printed too.
// Usage: qm_submission_confirm_ratio   (QM_BENCH_ROUNDS rounds, default 5;
//        QM_BENCH_STEPS=1 prints each confirmation's progress steps with
//        their times, QM_BENCH_DUMP_RUNS=<file> writes the last
//        confirmation's tool runs there, one argument list a line)
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <set>
#include <thread>

#include "projects/bankruptcy/submissions/submission_confirm.h"
#include "projects/bankruptcy/submissions/submission_test_fixture.h"
#include "bare_sqlite.h"
#include "bench_support.h"
#include "foundation/core/hash.h"
#include "foundation/core/process.h"
#include "foundation/db/business_db_test_support.h"

namespace qm::bankruptcy {
namespace {

using namespace submission_test;
constexpr int kFiles = 50;
constexpr std::uint64_t kTotal = 268'435'456;

double cpu_ms() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    const auto ms = [](const timeval& t) { return t.tv_sec * 1000.0 + t.tv_usec / 1000.0; };
    return ms(u.ru_utime) + ms(u.ru_stime);
}

// A file's SHA-256, read in 64 KiB chunks.
std::string bare_hash(const fs::path& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) bench::die("bare: cannot open " + path.string());
    core::Sha256Hasher hasher;
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) hasher.update(buffer.data(), n);
    ::close(fd);
    return hasher.finish_hex();
}

// `from` into a new file `to`, in 64 KiB chunks.
void bare_copy(const fs::path& from, const fs::path& to) {
    const int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
    const int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (in < 0 || out < 0) bench::die("bare: cannot copy " + from.string());
    std::vector<char> buffer(65536);
    for (ssize_t n; (n = ::read(in, buffer.data(), buffer.size())) > 0;)
        if (::write(out, buffer.data(), static_cast<std::size_t>(n)) != n) bench::die("bare: short write");
    ::close(in);
    ::close(out);
}

// What a tool run does, for finding the program's command line of that
// kind: the first two arguments, the table, and whether it is filtered.
std::string line_kind(const std::vector<std::string>& args) {
    if (args.size() < 2) return "?";
    std::string kind = args[0] + " " + args[1];
    if (const auto t = std::find(args.begin(), args.end(), "--table-id"); t != args.end() && t + 1 != args.end())
        kind += " " + *(t + 1);
    if (std::find(args.begin(), args.end(), "--filter-json") != args.end()) kind += " filtered";
    return kind;
}

// `args` with the value after each named flag replaced.
std::vector<std::string> with_values(std::vector<std::string> args, const std::map<std::string, std::string>& values) {
    for (std::size_t a = 0; a + 1 < args.size(); ++a)
        if (const auto v = values.find(args[a]); v != values.end()) args[a + 1] = v->second;
    return args;
}

std::string value_after(const std::vector<std::string>& args, const std::string& flag) {
    const auto f = std::find(args.begin(), args.end(), flag);
    if (f == args.end() || f + 1 == args.end()) bench::die("the command line lacks " + flag);
    return *(f + 1);
}

// The eleven fields a confirmation creates its record with.
constexpr const char* kCreatedFields[] = {"操作标识", "所属任务",     "办理说明",     "本次申报状态",
                                          "实际提交人", "确认时间",   "确认载荷摘要", "文件指纹",
                                          "来源版本",   "提交账号指纹", "核验状态"};

// The journal's statements, as the program runs them.
constexpr const char* kLoadRow =
    "SELECT operation_id,installation_id,native_session_id,account_fingerprint,base_url,submissions_table_id,"
    "project_id,task_id,task_revision,payload_digest,payload_json,state,remote_record_id,receipt_json,created_at,"
    "updated_at,confirmed_at FROM bankruptcy_submission_operations WHERE operation_id=? AND installation_id=?";
constexpr const char* kCountUnresolved =
    "SELECT COUNT(*) FROM bankruptcy_submission_operations WHERE installation_id=? AND account_fingerprint=? AND "
    "base_url=? AND submissions_table_id=? AND project_id=? AND task_id=? AND operation_id<>? AND state IN "
    "('running','unknown','partial')";
constexpr const char* kMoveToRunning =
    "UPDATE bankruptcy_submission_operations SET state='running',confirmed_at=?,updated_at=? WHERE operation_id=? "
    "AND installation_id=? AND submissions_table_id=? AND state=? AND payload_digest=?";
constexpr const char* kSaveReceipt =
    "UPDATE bankruptcy_submission_operations SET state=?,remote_record_id=COALESCE(?,remote_record_id),"
    "receipt_json=?,updated_at=? WHERE operation_id=? AND installation_id=?";
constexpr const char* kInsertReconciled =
    "INSERT INTO bankruptcy_submission_operations (operation_id,installation_id,native_session_id,"
    "account_fingerprint,base_url,submissions_table_id,project_id,task_id,task_revision,payload_digest,"
    "payload_json,state,remote_record_id,created_at,updated_at,confirmed_at) VALUES "
    "(?,?,?,?,?,?,?,?,?,?,?,'unknown',?,?,?,?) ON CONFLICT(operation_id) DO NOTHING";
constexpr const char* kRowColumns[] = {"native_session_id", "account_fingerprint", "base_url",
                                       "submissions_table_id", "project_id", "task_id",
                                       "task_revision", "payload_digest", "payload_json"};

std::string receipt_text(const std::string& operation, const char* state, const std::string& record,
                         const char* message, int verified, int total) {
    return core::Json{{"operationId", operation}, {"state", state},       {"remoteRecordId", record},
                      {"message", message},       {"updatedAt", core::now_rfc3339_millis_z()},
                      {"verifiedFiles", verified}, {"totalFiles", total}}
        .dump();
}

struct ConfirmRatio : SubmissionFixture {
    std::vector<std::string> files;
    std::vector<std::string> sums;  // per file, in order
    std::vector<FakeLarkCli::Invocation> last;  // the last confirmation's tool runs
    std::vector<double> cpu_ours, cpu_bare, cpu_fair;
    std::size_t tool_runs = 0;
    std::map<std::string, std::string> token_names;  // the last confirmation's attachments
    std::string last_operation;                      // and its operation id
    std::map<std::string, int> fair_kinds;           // the fair line's last runs by command
    std::size_t fair_runs = 0;
    int fair_round = 0;
    // The fair line's journal: a copy of the business database of its own.
    qm::testing::TempDir fair_home;
    std::optional<bench::BareSqlite> fair_db;

    void make_files() {
        std::mt19937_64 random(20240203);
        const std::uint64_t each = kTotal / kFiles;
        for (int i = 0; i < kFiles; ++i) {
            const std::uint64_t size = i + 1 == kFiles ? kTotal - each * (kFiles - 1) : each;
            std::string bytes(size, '\0');
            for (std::size_t b = 0; b + 8 <= bytes.size(); b += 8) {
                const std::uint64_t r = random();
                std::memcpy(bytes.data() + b, &r, 8);
            }
            files.push_back(file("成果/第" + std::to_string(i + 1) + "份.bin", bytes));
            sums.push_back(core::sha256_hex(bytes));
        }
    }
    void drop_attachments(const std::set<std::string>& keep) {
        std::error_code ec;
        for (const auto& e : fs::directory_iterator(fake.state() / "attachments", ec))
            if (!keep.contains(e.path().filename().string())) fs::remove(e.path(), ec);
    }
    std::set<std::string> attachments_of(const std::vector<FakeLarkCli::Invocation>& runs) const {
        std::set<std::string> out;
        for (const auto& inv : runs)
            for (std::size_t a = 0; a + 1 < inv.args.size(); ++a)
                if (inv.args[a] == "--file-token") out.insert(inv.args[a + 1]);
        return out;
    }

    // The submissions table's records of earlier rounds go, so that every
    // round reads a table of the same size.
    void drop_records(const std::function<bool(const Json&)>& which) {
        Json stored = stored_base();
        Json kept = Json::array();
        for (const Json& r : stored["records"]["tblS"])
            if (!which(r)) kept.push_back(r);
        stored["records"]["tblS"] = std::move(kept);
        fake.base(token, stored);
    }

    double ours() {
        drop_attachments({});
        drop_records([](const Json&) { return true; });
        later();
        auto preview = prepare(input(files));
        if (!preview) bench::die("prepare: " + preview.error());
        const std::size_t before = fake.invocations().size();
        const auto start = std::chrono::steady_clock::now();
        const bool steps = std::getenv("QM_BENCH_STEPS") != nullptr;
        const SubmissionProgress progress = [&](std::string_view step, unsigned done, unsigned total) {
            if (steps)
                std::printf("    %8.1f ms  %.*s %u/%u\n", bench::ms_since(start), static_cast<int>(step.size()),
                            step.data(), done, total);
        };
        const double cpu_start = cpu_ms();
        auto receipt = confirm_submission(database(), locate, installation, preview->operation_id,
                                          preview->payload_digest, progress);
        cpu_ours.push_back(cpu_ms() - cpu_start);
        const double ms = bench::ms_since(start);
        if (!receipt) bench::die("confirm: " + receipt.error());
        if (receipt->state != "succeeded" || receipt->verified_files != kFiles)
            bench::die("the confirmation did not succeed: " + receipt->state + " " + receipt->message);
        auto all = fake.invocations();
        last.assign(all.begin() + static_cast<std::ptrdiff_t>(before), all.end());
        tool_runs = last.size();
        last_operation = preview->operation_id;
        token_names.clear();
        for (const Json& record : submissions())
            if (record.value("操作标识", "") == preview->operation_id)
                for (const Json& a : record["本次成果文件"]) token_names[a["file_token"]] = a["name"];
        return ms;
    }

    double bare() {
        if (last.empty()) bench::die("no confirmation to replay");
        std::vector<const FakeLarkCli::Invocation*> uploads, downloads;
        std::map<std::string, const FakeLarkCli::Invocation*> download_of;  // by file name
        for (const auto& inv : last) {
            if (inv.args.size() > 1 && inv.args[1] == "+record-upload-attachment") uploads.push_back(&inv);
            if (inv.args.size() > 1 && inv.args[1] == "+record-download-attachment") {
                const std::string token = *(std::find(inv.args.begin(), inv.args.end(), "--file-token") + 1);
                download_of[token_names[token]] = &inv;
                downloads.push_back(&inv);
            }
        }
        if (uploads.size() != kFiles || downloads.size() != kFiles) bench::die("the replay lacks uploads or downloads");
        std::map<std::string, std::pair<fs::path, std::string>> by_name;
        for (std::size_t i = 0; i < files.size(); ++i)
            by_name[fs::path(files[i]).filename().string()] = {files[i], sums[i]};
        const fs::path work = bench::make_temp_dir("bare");
        const auto run = [&](const FakeLarkCli::Invocation& inv, const fs::path& cwd, const fs::path& output) {
            core::ProcessSpec spec;
            spec.program = fake.tool();
            spec.args = inv.args;
            for (std::size_t a = 0; a + 1 < spec.args.size(); ++a)
                if (spec.args[a] == "--output") spec.args[a + 1] = output.string();
            spec.cwd = cwd;
            spec.env_set = cli_child_env(std::nullopt);
            auto ran = core::run_process(spec);
            if (!ran || !ran->success() || !core::parse_json(ran->stdout_data))
                bench::die("bare run of the stand-in: " + core::Json(spec.args).dump() + " " +
                           (ran ? ran->stdout_data + ran->stderr_data : std::string()));
        };
        const auto start = std::chrono::steady_clock::now();
        const double cpu_start = cpu_ms();
        for (int i = 0; i < kFiles; ++i) {
            const fs::path sealed = work / ("sealed" + std::to_string(i)), upload = work / ("upload" + std::to_string(i));
            fs::create_directories(sealed);
            fs::create_directories(upload);
            // The uploads in the program's order; each file's download by its name.
            const auto& args = uploads[i]->args;
            const std::string name = *(std::find(args.begin(), args.end(), "--file") + 1);
            const auto mine = by_name.find(name);
            if (mine == by_name.end()) bench::die("bare: an upload of an unknown file");
            const auto& [original, sum] = mine->second;
            if (bare_hash(original) != sum) bench::die("bare: the original changed");
            bare_copy(original, sealed / name);
            bare_copy(sealed / name, upload / name);
            if (bare_hash(upload / name) != sum) bench::die("bare: the upload copy differs");
            run(*uploads[i], upload, {});
            const fs::path got = work / ("download" + std::to_string(i) + ".bin");
            if (!download_of.contains(name)) bench::die("bare: no download of " + name);
            run(*download_of[name], work, got);
            if (bare_hash(got) != sum) bench::die("bare: the download differs");
            std::error_code ec;
            fs::remove_all(sealed, ec);
            fs::remove_all(upload, ec);
            fs::remove(got, ec);
        }
        cpu_bare.push_back(cpu_ms() - cpu_start);
        const double ms = bench::ms_since(start);
        std::error_code ec;
        fs::remove_all(work, ec);
        drop_attachments(attachments_of(last));
        return ms;
    }
    // The fair line (see the head of this file). Its list of runs follows the
    // confirmation's steps; only the command lines come from the program's
    // last confirmation.
    double fair() {
        if (last.empty() || last_operation.empty()) bench::die("no confirmation to take the command lines from");
        std::map<std::string, std::vector<std::string>> lines;
        for (const auto& inv : last) lines.try_emplace(line_kind(inv.args), inv.args);
        const auto line = [&](const std::string& kind) -> const std::vector<std::string>& {
            const auto found = lines.find(kind);
            if (found == lines.end()) bench::die("the program's runs lack " + kind);
            return found->second;
        };
        // Its own operation, journaled "prepared" as the preparation leaves it.
        if (!fair_db) {
            const auto paths = db::testing::fresh_layout(fair_home);
            if (!db::testing::copy_business_database(paths)) bench::die("cannot copy the business database");
            fair_db.emplace(paths.database_path.string());
        }
        bench::BareSqlite& sql = *fair_db;
        const std::string op = "bare-" + std::to_string(getpid()) + "-" + std::to_string(++fair_round);
        const std::string inst = "bare-installation";
        std::map<std::string, std::string> row;
        for (const char* column : kRowColumns) row[column] = this->row(last_operation, column);
        const std::string created_at = core::now_rfc3339_millis_z();
        sql.run("INSERT INTO bankruptcy_submission_operations (operation_id,installation_id,native_session_id,"
                "account_fingerprint,base_url,submissions_table_id,project_id,task_id,task_revision,payload_digest,"
                "payload_json,state,created_at,updated_at) VALUES (?,?,?,?,?,?,?,?,?,?,?,'prepared',?,?)",
                {op, inst, row["native_session_id"], row["account_fingerprint"], row["base_url"],
                 row["submissions_table_id"], row["project_id"], row["task_id"], row["task_revision"],
                 row["payload_digest"], row["payload_json"], created_at, created_at});
        // The record's eleven fields by field id, as the program's record holds them.
        Json base = stored_base();
        std::map<std::string, std::string> field_ids;
        for (const Json& f : base["fields"]["tblS"]) field_ids[f["name"]] = f["field_id"];
        Json ours_record;
        for (const Json& r : base["records"]["tblS"])
            if (r.value("操作标识", "") == last_operation) ours_record = r;
        if (!ours_record.is_object()) bench::die("the program's record is gone");
        Json fields = Json::object();
        for (const char* name : kCreatedFields) {
            Json v = ours_record[name];
            if (v.is_array())
                for (Json& e : v)
                    if (e.is_object() && e.contains("id")) e = Json{{"id", e["id"]}};
            fields[field_ids.at(name)] = std::move(v);
        }
        fields[field_ids.at("操作标识")] = op;
        const Json create_payload = {{"create_records", Json::array({fields})}};
        const std::string actor = ours_record["实际提交人"][0]["id"];
        struct Attachment {
            std::string name, sha256;
            std::uint64_t size;
            bool operator<(const Attachment& o) const { return name < o.name; }
        };
        std::vector<Attachment> attachments;  // in list order, by name
        for (std::size_t i = 0; i < files.size(); ++i)
            attachments.push_back({fs::path(files[i]).filename().string(), sums[i], fs::file_size(files[i])});
        std::sort(attachments.begin(), attachments.end());
        const fs::path work = bench::make_temp_dir("fair");

        std::mutex mu;
        std::set<std::string> known{"user"};  // the preparation asked the user a moment before
        std::map<std::string, int> kinds;
        std::atomic<unsigned> folders{0};
        const auto ask = [&](const std::string& check) {
            std::lock_guard held(mu);
            return known.insert(check).second;
        };
        const auto wrote = [&] {
            std::lock_guard held(mu);
            known.clear();
        };
        const auto folder = [&] {
            const fs::path p = work / ("op" + std::to_string(folders++));
            if (::mkdir(p.c_str(), 0700) != 0) bench::die("fair: cannot make " + p.string());
            return p;
        };
        const auto done = [](const fs::path& p) {
            std::error_code ec;
            fs::remove_all(p, ec);
        };
        // One run: its answer, and each line of its record file, read as JSON.
        struct Ran {
            Json answer;
            std::vector<Json> records;
        };
        const auto run = [&](const std::vector<std::string>& args, const fs::path& cwd) {
            core::ProcessSpec spec;
            spec.program = fake.tool();
            spec.args = args;
            spec.cwd = cwd;
            spec.env_set = cli_child_env(std::nullopt);
            auto ran = core::run_process(spec);
            if (!ran || !ran->success()) bench::die("fair run of the stand-in: " + core::Json(args).dump());
            auto answer = core::parse_json(ran->stdout_data);
            if (!answer) bench::die("fair: the stand-in's answer is not JSON");
            Ran out{std::move(*answer), {}};
            const auto output = std::find(args.begin(), args.end(), "--output");
            if (output != args.end() && args[1] != "+record-download-attachment") {
                std::ifstream in(cwd / *(output + 1), std::ios::binary);
                for (std::string text; std::getline(in, text);)
                    if (auto record = core::parse_json(text)) out.records.push_back(std::move(*record));
            }
            std::lock_guard held(mu);
            ++kinds[args[0] + " " + args[1]];
            return out;
        };
        const auto user = [&](const fs::path& cwd) {
            if (ask("user")) run(line("auth status"), cwd);
        };
        // The table check: the user, the table's fields, the user.
        const auto same_table = [&](const fs::path& cwd) {
            user(cwd);
            if (ask("fields")) run(line("base +field-list tblS"), cwd);
            user(cwd);
        };
        // The task and its project as the current user: the Base, its tables,
        // the two tables' fields and records.
        const auto task_read = [&] {
            if (!ask("task")) return;
            const fs::path d = folder();
            for (const char* kind : {"base +url-resolve", "base +table-list", "base +field-list tblP",
                                     "base +field-list tblT", "base +record-list tblP", "base +record-list tblT"})
                run(line(kind), d);
            user(d);
            done(d);
        };
        // The collaboration tables as they are: the Base, its tables, both tables' fields.
        const auto inspect = [&] {
            const fs::path d = folder();
            for (const char* kind :
                 {"base +url-resolve", "base +table-list", "base +field-list tblM", "base +field-list tblS"})
                run(line(kind), d);
            done(d);
        };
        const auto lookup = [&] {
            const fs::path d = folder();
            same_table(d);
            std::vector<std::string> args = line("base +record-list tblS filtered");
            std::string& filter = *(std::find(args.begin(), args.end(), "--filter-json") + 1);
            filter.replace(filter.find(last_operation), last_operation.size(), op);
            run(args, d);
            same_table(d);
            done(d);
        };
        const auto read_record = [&](const std::string& record) {
            const fs::path d = folder();
            same_table(d);
            Ran read = run(with_values(line("base +record-get tblS"), {{"--record-id", record}}), d);
            if (read.records.size() != 1) bench::die("fair: the record read gave no record");
            same_table(d);
            done(d);
            return read.records.front();
        };
        // A write: the user asked afresh right before it; what was asked
        // before it counts no more.
        const auto write = [&](const std::vector<std::string>& args, const fs::path& cwd) {
            run(line("auth status"), cwd);
            Ran sent = run(args, cwd);
            wrote();
            return sent.answer;
        };
        const auto payload = [&](const fs::path& d, const Json& value) {
            const std::string text = value.dump();
            const int fd = ::open((d / "payload.json").c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            if (fd < 0 || ::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size()) || ::close(fd) != 0)
                bench::die("fair: cannot write the payload");
        };
        const int n = static_cast<int>(files.size());

        const auto start = std::chrono::steady_clock::now();
        const bool steps = std::getenv("QM_BENCH_STEPS") != nullptr;
        const auto step = [&](const char* what) {
            if (steps) std::printf("    %8.1f ms  fair line: %s\n", bench::ms_since(start), what);
        };
        const double cpu_start = cpu_ms();
        // Admission.
        sql.run(kLoadRow, {op, inst});
        task_read();
        inspect();
        sql.run(kCountUnresolved, {inst, row["account_fingerprint"], row["base_url"], row["submissions_table_id"],
                                   row["project_id"], row["task_id"], op});
        const std::string confirmed_at = core::now_rfc3339_millis_z();
        if (sql.run(kMoveToRunning, {confirmed_at, confirmed_at, op, inst, row["submissions_table_id"], "prepared",
                                     row["payload_digest"]}) != 1)
            bench::die("fair: the operation did not move");
        step("admitted");
        // Sealing, then the task again.
        const fs::path sealed = folder();
        for (std::size_t i = 0; i < files.size(); ++i) {
            const fs::path copy = sealed / fs::path(files[i]).filename();
            if (bare_hash(files[i]) != sums[i]) bench::die("fair: the original changed");
            bare_copy(files[i], copy);
            if (bare_hash(copy) != sums[i]) bench::die("fair: the sealed copy differs");
            if (::chmod(copy.c_str(), 0400) != 0) bench::die("fair: cannot protect the sealed copy");
        }
        step("sealed");
        wrote();  // the program forgets its checks' answers after sealing
        task_read();
        // The record, once none exists.
        lookup();
        const fs::path creating = folder();
        same_table(creating);
        payload(creating, create_payload);
        const Json created = write(line("base +record-batch-create tblS"), creating);
        const Json& data = created.contains("data") ? created["data"] : created;
        if (!data.contains("record_id_list") || data["record_id_list"].size() != 1)
            bench::die("fair: no record created");
        const std::string record = data["record_id_list"][0];
        user(creating);
        done(creating);
        sql.run(kSaveReceipt, {"running", record,
                               receipt_text(op, "running", record, "已取得共享记录，正在提交已确认文件。", 0, n),
                               core::now_rfc3339_millis_z(), op, inst});
        step("created");
        // The uploads, one at a time.
        std::map<std::string, std::string> token_of;  // by name
        for (std::size_t i = 0; i < files.size(); ++i) {
            const std::string name = fs::path(files[i]).filename().string();
            task_read();
            if (bare_hash(sealed / name) != sums[i]) bench::die("fair: the sealed copy changed");
            const fs::path d = folder();
            same_table(d);
            read_record(record);
            bare_copy(sealed / name, d / name);
            if (bare_hash(d / name) != sums[i]) bench::die("fair: the upload copy differs");
            const Json sent = write(with_values(line("base +record-upload-attachment tblS"),
                                                {{"--record-id", record}, {"--file", name}}),
                                    d);
            token_of[name] = sent["data"]["file_token"];
            user(d);
            if (bare_hash(d / name) != sums[i]) bench::die("fair: the upload copy changed");
            done(d);
            step("uploaded");
        }
        // The read-back: the record, each attachment downloaded two at a time
        // and read around, the record and the task again, the verification
        // fields written and read back, the record once more.
        lookup();
        sql.run(kInsertReconciled, {op, inst, row["native_session_id"], row["account_fingerprint"], row["base_url"],
                                    row["submissions_table_id"], row["project_id"], row["task_id"],
                                    row["task_revision"], row["payload_digest"], row["payload_json"], record,
                                    confirmed_at, confirmed_at, confirmed_at});
        sql.run(kLoadRow, {op, inst});
        std::atomic<std::size_t> next{0};
        const auto check = [&] {
            for (std::size_t i = next++; i < attachments.size(); i = next++) {
                const auto& [name, sum, size] = attachments[i];
                read_record(record);
                const fs::path d = folder();
                user(d);
                run(with_values(line("base +record-download-attachment tblS"),
                                {{"--record-id", record}, {"--file-token", token_of.at(name)}}),
                    d);
                user(d);
                if (bare_hash(d / value_after(line("base +record-download-attachment tblS"), "--output")) != sum)
                    bench::die("fair: the download differs");
                read_record(record);
                done(d);
            }
        };
        step("looked up");
        std::thread second(check);
        check();
        second.join();
        step("attachments checked");
        read_record(record);
        task_read();
        Json verified = Json::array();
        for (const auto& [name, sum, size] : attachments)
            verified.push_back(Json{{"fileToken", token_of.at(name)}, {"name", name}, {"size", size}, {"sha256", sum}});
        const Json receipt = {{"actorId", actor},
                              {"payloadDigest", row["payload_digest"]},
                              {"confirmedAt", confirmed_at},
                              {"attachments", std::move(verified)}};
        const fs::path updating = folder();
        same_table(updating);
        payload(updating, Json{{"update_records",
                                Json{{record, Json{{field_ids.at("核验状态"), Json::array({"完整"})},
                                                   {field_ids.at("核验回执"), receipt.dump()},
                                                   {field_ids.at("核验时间"), core::unix_millis(
                                                                                  core::system_clock_instance().now())}}}}}});
        write(line("base +record-batch-update tblS"), updating);
        user(updating);
        read_record(record);
        done(updating);
        read_record(record);
        // The sealed copies go.
        for (const auto& a : attachments) ::chmod((sealed / a.name).c_str(), 0600);
        done(sealed);
        sql.run(kSaveReceipt, {"succeeded", record, receipt_text(op, "succeeded", record, "文件与进展已提交。", n, n),
                               core::now_rfc3339_millis_z(), op, inst});
        step("done");
        cpu_fair.push_back(cpu_ms() - cpu_start);
        const double ms = bench::ms_since(start);

        done(work);
        drop_records([&](const Json& r) { return r.value("record_id", "") == record; });
        drop_attachments(attachments_of(last));
        fair_kinds = kinds;
        fair_runs = 0;
        for (const auto& [kind, count] : kinds) fair_runs += static_cast<std::size_t>(count);
        return ms;
    }
};

TEST_F(ConfirmRatio, FiftyFilesOf256MiBInAll) {
    const char* asked = std::getenv("QM_BENCH_ROUNDS");
    const int rounds = asked != nullptr && std::atoi(asked) > 0 ? std::atoi(asked) : 5;
    make_files();
    // One untimed run of each; then each round runs the three in another order.
    ours();
    bare();
    fair();
    cpu_ours.clear();
    cpu_bare.clear();
    cpu_fair.clear();
    std::vector<double> ours_ms, bare_ms, fair_ms;
    for (int r = 0; r < rounds; ++r)
        for (int i = 0; i < 3; ++i) switch ((r + i) % 3) {
                case 0: ours_ms.push_back(ours()); break;
                case 1: bare_ms.push_back(bare()); break;
                default: fair_ms.push_back(fair()); break;
            }
    const auto range = [](const std::vector<double>& v) { return std::minmax_element(v.begin(), v.end()); };
    const auto [ours_lo, ours_hi] = range(ours_ms);
    const auto [bare_lo, bare_hi] = range(bare_ms);
    const auto [fair_lo, fair_hi] = range(fair_ms);
    const double o = bench::median(ours_ms), b = bench::median(bare_ms), f = bench::median(fair_ms);
    std::printf("confirmation of %d files, %llu bytes, %d rounds: ours %.1f ms (%.1f-%.1f); bare %.1f ms (%.1f-%.1f), "
                "ratio %.2fx (goal <= 1.3x); fair line %.1f ms (%.1f-%.1f), ratio %.2fx; %zu tool runs of ours, "
                "%zu of the fair line, %d uploads and %d downloads bare\n",
                kFiles, static_cast<unsigned long long>(kTotal), rounds, o, *ours_lo, *ours_hi, b, *bare_lo, *bare_hi,
                o / b, f, *fair_lo, *fair_hi, o / f, tool_runs, fair_runs, kFiles, kFiles);
    // The tool's runs of the last confirmation and of the fair line by command.
    std::map<std::string, int> kinds;
    for (const auto& inv : last) {
        std::string kind = inv.args.empty() ? "?" : inv.args[0];
        if (inv.args.size() > 1 && !inv.args[1].starts_with("--")) kind += " " + inv.args[1];
        ++kinds[kind];
    }
    std::printf("  %5s  %5s  tool runs by command\n", "ours", "fair");
    std::set<std::string> all;
    for (const auto& [kind, count] : kinds) all.insert(kind);
    for (const auto& [kind, count] : fair_kinds) all.insert(kind);
    for (const std::string& kind : all)
        std::printf("  %5d  %5d  %s\n", kinds.contains(kind) ? kinds[kind] : 0,
                    fair_kinds.contains(kind) ? fair_kinds[kind] : 0, kind.c_str());
    if (const char* dump = std::getenv("QM_BENCH_DUMP_RUNS"); dump != nullptr && *dump != '\0') {
        if (FILE* out = std::fopen(dump, "w")) {
            for (const auto& inv : last) std::fprintf(out, "%s\n", core::Json(inv.args).dump().c_str());
            std::fclose(out);
        }
    }
    std::printf("program processor time: ours %.1f ms, bare %.1f ms, fair line %.1f ms (medians)\n",
                bench::median(cpu_ours), bench::median(cpu_bare), bench::median(cpu_fair));
}

}  // namespace
}  // namespace qm::bankruptcy
