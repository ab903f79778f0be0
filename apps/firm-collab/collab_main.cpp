// collab: the collaboration command-line tool that the program runs.
//
//   collab --json [options] -- words...
//
// Its home folder is $COLLAB_HOME: config.json (the login, written by the
// program for each run, or by `login` itself) and folders/ (one record per
// bound folder). Every run prints one JSON reply; the exit code is 0 on
// success, 3 when not logged in, 4 when the server cannot be reached, 5 on a
// server failure, 1 for any other refusal and 2 for a malformed call.
#include <curl/curl.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <algorithm>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/core/hash.h"
#include "channels/firm_collab/paths.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// A refusal that ends the run with its exit code.
struct Failure {
    // The default is the plain refusal; the other codes are passed explicitly through fail.
    int exit_code = 1;
    std::string code;
    std::string message;
    std::string hint;
};

// Throws rather than exits, so destructors on the way to main still run: the network handle is
// freed and running file placements are waited for. Being noreturn, it may end a function that has
// to return a value.
[[noreturn]] void fail(int exit_code, std::string code, std::string message, std::string hint = "") {
    throw Failure{exit_code, std::move(code), std::move(message), std::move(hint)};
}

struct Options {
    std::optional<fs::path> dir;
    // Given with -p, it takes precedence over the project bound to the folder in project_of.
    std::optional<std::int64_t> project;
    std::string device;
    int limit = 200;
    bool all = false;
    // Inverted when sent: uploads and messages are marked via_agent unless this is set.
    bool by_human = false;
    // Collects logins from every --to, each of which may hold several separated by commas.
    std::vector<std::string> to;
    std::string want;
    std::vector<std::string> files;
    std::optional<std::string> note;
    std::vector<std::string> words;
};

// The whole text must be a number that fits: "12" gives 12, while "12x" stops after two of three
// characters and is refused, as is a number too large for long long. Either ends the run with exit
// code 2.
std::int64_t parse_int(const std::string& text, const char* what) {
    try {
        std::size_t used = 0;
        const long long v = std::stoll(text, &used);
        if (used != text.size()) throw std::invalid_argument(text);
        return v;
    } catch (const std::exception&) {
        fail(2, "bad_usage", std::string(what) + "不是整数：" + text);
    }
}

Options parse_args(int argc, char** argv) {
    Options o;
    int i = 1;
    // Moves i onto the value, so the loop's own step then goes past it and does not read it as an
    // option.
    auto value = [&](const std::string& name) -> std::string {
        if (i + 1 >= argc) fail(2, "bad_usage", "选项 " + name + " 缺少值");
        return argv[++i];
    };
    bool json = false;
    for (; i < argc; ++i) {
        const std::string a = argv[i];
        // Whatever follows "--" is taken as words unchanged, so a message may itself begin with a
        // dash. A bare word before it is refused as an unknown option.
        if (a == "--") {
            ++i;
            break;
        }
        if (a == "--json") json = true;
        else if (a == "--dir") o.dir = fs::path(value(a));
        else if (a == "-p") o.project = parse_int(value(a), "项目编号");
        else if (a == "--device") o.device = value(a);
        else if (a == "--limit") o.limit = static_cast<int>(parse_int(value(a), "条数"));
        else if (a == "--all") o.all = true;
        else if (a == "--by-human") o.by_human = true;
        else if (a == "--want") o.want = value(a);
        else if (a == "--note") o.note = value(a);
        else if (a == "--file") o.files.push_back(value(a));
        else if (a == "--to") {
            // Empty parts are dropped: "ann,,bob" gives ann and bob.
            std::stringstream ss(value(a));
            std::string login;
            while (std::getline(ss, login, ',')) {
                if (!login.empty()) o.to.push_back(login);
            }
        } else fail(2, "bad_usage", "不认识的选项：" + a);
    }
    for (; i < argc; ++i) o.words.push_back(argv[i]);
    if (!json) fail(2, "bad_usage", "只支持 --json 输出");
    if (o.words.empty()) fail(2, "bad_usage", "缺少子命令");
    return o;
}

// Gives two digits for each byte, high half first: 0xa7 becomes "a7", and 16 bytes make 32 digits.
std::string random_hex(std::size_t bytes) {
    std::random_device rd;
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        const unsigned v = rd() & 0xff;
        out += kHex[v >> 4];
        out += kHex[v & 0xf];
    }
    return out;
}

// Unlike an empty string, none means the file could not be opened. An empty file is valid content
// and can be uploaded; an unreadable one is a failure.
std::optional<std::string> read_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) return std::nullopt;
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Written beside the target and renamed over it: readers see the old or the
// new file, never a part. `exclusive` refuses an existing target.
void write_file_atomically(const fs::path& target, std::string_view bytes, mode_t mode, bool exclusive = false) {
    // The temporary file must be in the target's folder, because neither rename nor link works
    // across file systems. Its leading dot keeps a leftover out of local_files.
    const fs::path tmp = target.parent_path() / (".collab-tmp-" + random_hex(16));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) fail(1, "write_failed", "无法写出「" + target.string() + "」：" + std::strerror(errno));
    std::size_t done = 0;
    while (done < bytes.size()) {
        // One write may take only part of the bytes, so the loop goes on from where it stopped; an
        // interruption by a signal is simply tried again.
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Kept before close and unlink, which may change errno.
            const int err = errno;
            ::close(fd);
            ::unlink(tmp.c_str());
            fail(1, "write_failed", "无法写出「" + target.string() + "」：" + std::strerror(err));
        }
        done += static_cast<std::size_t>(n);
    }
    // The bytes reach the disk before the name does; otherwise a crash after the rename could
    // leave the target name on an empty or partial file. An error from close counts as well, since
    // it can report a late write failure.
    if (::fsync(fd) != 0 || ::close(fd) != 0) {
        const int err = errno;
        ::unlink(tmp.c_str());
        fail(1, "write_failed", "无法写出「" + target.string() + "」：" + std::strerror(err));
    }
    // rename replaces an existing target, while link fails when the name is taken, which is what
    // makes the exclusive case exclusive.
    const int rc = exclusive ? ::link(tmp.c_str(), target.c_str()) : ::rename(tmp.c_str(), target.c_str());
    const int err = errno;
    // After a link the file has two names, and removing the temporary one leaves the target. After
    // a failed link this is the clean-up. The result of the link was saved in err beforehand.
    if (exclusive) ::unlink(tmp.c_str());
    if (rc != 0) {
        if (!exclusive) ::unlink(tmp.c_str());
        fail(1, "write_failed", "无法写出「" + target.string() + "」：" + std::strerror(err));
    }
}

// ---------------------------------------------------------------- the server

struct Login {
    // The contents of config.json. Server and login also decide whether a folder's record belongs
    // to the current account.
    std::string server, token, login, display, device_name;
    std::int64_t device_id = 0;
};

// Each request goes through call, which turns refusals and failures into a thrown Failure, so
// callers can use the returned reply without testing "ok". The class owns its curl handle and
// therefore cannot be copied.
class Http {
public:
    explicit Http(std::string base, std::string token = "") : base_(std::move(base)), token_(std::move(token)) {}
    ~Http() {
        if (curl_) curl_easy_cleanup(curl_);
    }
    Http(const Http&) = delete;
    Http& operator=(const Http&) = delete;

    Json get(const std::string& path) { return call("GET", path, nullptr, nullptr); }
    Json post(const std::string& path, const Json& body) {
        // Held in a local variable because curl is given a pointer to the body, not a copy, and
        // reads it until the request ends.
        const std::string text = body.dump();
        return call("POST", path, &text, nullptr);
    }
    Json put(const std::string& path, const std::string& bytes) { return call("PUT", path, &bytes, nullptr); }
    // Streams the reply body into `fd`, hashing it; answers its SHA-256.
    std::string download(const std::string& path, int fd) {
        Sink sink{fd, {}, {}, false, 0, 0};
        // Any status but 200 throws here, so the digest below is taken only for a body that was
        // written to the file. An empty body gives the digest of zero bytes.
        call("GET", path, nullptr, &sink);
        return sink.hasher.finish_hex();
    }

    static std::string escape(std::string_view text) {
        // Slashes are escaped too, so "a/b" travels as "a%2Fb" inside one query value. The result
        // belongs to curl and must go back through curl_free.
        char* e = curl_easy_escape(nullptr, text.data(), static_cast<int>(text.size()));
        std::string out = e ? e : "";
        curl_free(e);
        return out;
    }

private:
    struct Sink {
        int fd;
        qm::core::Sha256Hasher hasher;
        std::string error_body;
        // Lets call tell a disk failure from a network failure, since curl reports both as a
        // failed transfer.
        bool failed_write;
        std::uint64_t written;
        std::uint64_t flushed;  // write-back started up to here
    };
    // A large file goes to the disk while it still arrives.
    static constexpr std::uint64_t kWriteBackStep = 8u << 20;

    static size_t collect(char* data, size_t size, size_t n, void* user) {
        // Returning the full size tells curl that the piece was taken; any other number would
        // abort the transfer.
        static_cast<std::string*>(user)->append(data, size * n);
        return size * n;
    }
    static size_t to_file(char* data, size_t size, size_t n, void* user) {
        auto* sink = static_cast<Sink*>(user);
        std::size_t done = 0;
        while (done < size * n) {
            const ssize_t w = ::write(sink->fd, data + done, size * n - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                sink->failed_write = true;
                // Fewer bytes than were offered makes curl stop the transfer at once.
                return 0;
            }
            done += static_cast<std::size_t>(w);
        }
        // Hashed after the whole piece has been written, so the digest covers the same bytes, in
        // the same order, as the file.
        sink->hasher.update(data, size * n);
        sink->written += size * n;
        // Starts writing the newest stretch to disk without waiting for it, which leaves less work
        // for the fsync that Placer does at the end.
        if (sink->written - sink->flushed >= kWriteBackStep) {
            ::sync_file_range(sink->fd, static_cast<off_t>(sink->flushed),
                              static_cast<off_t>(sink->written - sink->flushed), SYNC_FILE_RANGE_WRITE);
            sink->flushed = sink->written;
        }
        return size * n;
    }

    Json call(const char* method, const std::string& path, const std::string* body, Sink* sink) {
        // One handle for the run: its connection serves the next call too.
        if (curl_) curl_easy_reset(curl_);
        else curl_ = curl_easy_init();
        CURL* curl = curl_;
        if (!curl) fail(1, "client_failed", "无法初始化网络组件");
        std::string reply;
        const std::string url = base_ + path;
        // Resetting the handle keeps its connections but clears its options, so each call has to
        // set them all again.
        curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
        // This replaces just the method name. A body comes from the POSTFIELDS options below, so
        // PUT and POST are sent in the same way.
        curl_easy_setopt(curl, CURLOPT_CUSTOMREQUEST, method);
        // Straight to the firm's server, never through a proxy.
        curl_easy_setopt(curl, CURLOPT_PROXY, "");
        curl_easy_setopt(curl, CURLOPT_NOPROXY, "*");
        // Limits only the time to connect; a long transfer may take as long as it needs.
        curl_easy_setopt(curl, CURLOPT_CONNECTTIMEOUT, 10L);
        curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L);
        // A server address with another scheme, such as file, is refused by curl.
        curl_easy_setopt(curl, CURLOPT_PROTOCOLS_STR, "http,https");
        struct curl_slist* headers = nullptr;
        std::string auth;
        if (!token_.empty()) {
            auth = "Authorization: Bearer " + token_;
            headers = curl_slist_append(headers, auth.c_str());
        }
        if (body) {
            headers = curl_slist_append(headers, method == std::string("PUT") ? "Content-Type: application/octet-stream"
                                                                               : "Content-Type: application/json");
            curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body->data());
            // The size is given explicitly because file contents may hold zero bytes, at which
            // curl would otherwise take the text to end.
            curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
        }
        // An empty Expect header stops curl from asking for a "100 Continue" first, which could
        // delay larger uploads.
        headers = curl_slist_append(headers, "Expect:");
        curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
        // A download writes to the file only on 200; anything else is a JSON refusal.
        struct Route {
            Sink* sink;
            std::string* reply;
            CURL* curl;
        } route{sink, &reply, curl};
        curl_easy_setopt(curl, CURLOPT_WRITEDATA, &route);
        // The plus sign turns the lambda into a plain function pointer, which curl's variadic
        // setter needs. The status is already known here, because the headers arrive before the
        // body.
        curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) -> size_t {
            auto* r = static_cast<Route*>(u);
            long status = 0;
            curl_easy_getinfo(r->curl, CURLINFO_RESPONSE_CODE, &status);
            if (r->sink && status == 200) return to_file(d, s, n, r->sink);
            return collect(d, s, n, r->reply);
        });
        const CURLcode rc = curl_easy_perform(curl);
        long status = 0;
        curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
        curl_slist_free_all(headers);
        // Must come before the test of rc: the aborted transfer also sets rc, and a full disk
        // would then be reported as a lost network with exit code 4.
        if (sink && sink->failed_write) fail(1, "write_failed", std::string("写文件失败：") + std::strerror(errno));
        if (rc != CURLE_OK) {
            fail(4, "network", std::string("连不上协同服务器：") + curl_easy_strerror(rc), "检查网络后再试");
        }
        // The body has gone into the file, so there is no JSON left to parse.
        if (sink && status == 200) return Json::object();
        // With exceptions off, unreadable text gives a discarded value that is not an object. An
        // error page in HTML thus still reaches the status checks below.
        Json v = Json::parse(reply, nullptr, false);
        if (status == 401) fail(3, "not_logged_in", "登录已失效，请重新登录", "在设置里重新粘贴登录串");
        // Judged by status before the shape of the reply, so a failing server gives exit code 5
        // even without a JSON body; the default message is used then.
        if (status >= 500) {
            std::string msg = "协同服务器出错了";
            if (v.is_object() && v.contains("error") && v["error"].is_object()) {
                msg = v["error"].value("message", msg);
            }
            fail(5, "server_error", msg);
        }
        if (!v.is_object()) fail(5, "server_error", "协同服务器的回答读不懂");
        // Success needs both status 200 and "ok" true; a missing "ok" counts as a refusal.
        if (status != 200 || !v.value("ok", false)) {
            const Json e = v.contains("error") && v["error"].is_object() ? v["error"] : Json::object();
            fail(1, e.value("code", "refused"), e.value("message", "协同服务器拒绝了这个操作"));
        }
        return v;
    }

    std::string base_;
    std::string token_;
    // Made at the first call and reused after that; it stays null if no request is sent.
    CURL* curl_ = nullptr;
};

// ---------------------------------------------------------------- home, login and records

fs::path home_folder() {
    const char* home = std::getenv("COLLAB_HOME");
    if (!home || !*home) fail(2, "bad_usage", "没有设置 COLLAB_HOME");
    return fs::path(home);
}

// A missing, unreadable or incomplete file ends in the same way, with exit code 3. Types are
// checked before the conversions, which would otherwise throw and be reported as an internal
// error.
Login read_login(const fs::path& home) {
    auto text = read_text(home / "config.json");
    const Json c = text ? Json::parse(*text, nullptr, false) : Json();
    auto str = [&](const char* k) { return c.is_object() && c.contains(k) && c[k].is_string(); };
    if (!str("server") || !str("token") || !str("login") || !str("display") || !str("device_name") ||
        !c.contains("device_id") || !c["device_id"].is_number_integer() || c["token"].get<std::string>().empty()) {
        fail(3, "not_logged_in", "这台电脑还没有登录团队协同", "先在设置里粘贴登录串登录");
    }
    return Login{c["server"], c["token"], c["login"], c["display"], c["device_name"], c["device_id"].get<std::int64_t>()};
}

struct Record {
    fs::path file;  // the record's own file in folders/
    Json data;
};

// Resolves links, ".." and relative parts, so different spellings of one folder give the same
// text. That matters because the record's file name is a hash of it.
std::string canonical_text(const fs::path& dir) {
    std::error_code ec;
    const fs::path c = fs::canonical(dir, ec);
    if (ec || !fs::is_directory(c)) fail(1, "folder_missing", "文件夹不存在：" + dir.string());
    return c.string();
}

fs::path record_path(const fs::path& home, const std::string& folder) {
    // The first 24 hex digits, or 96 bits, name the file; find_record still compares the full
    // folder text stored inside.
    return home / "folders" / (qm::core::sha256_hex(folder).substr(0, 24) + ".json");
}

std::optional<Record> find_record(const fs::path& home, const std::string& folder, const Login& login) {
    const fs::path path = record_path(home, folder);
    auto text = read_text(path);
    if (!text) return std::nullopt;
    Json data = Json::parse(*text, nullptr, false);
    // The file name depends on the folder alone, so a record left by another login or server is
    // found here but counts as absent. A later bind then writes its new record over it.
    if (!data.is_object() || data.value("folder", "") != folder || data.value("server", "") != login.server ||
        data.value("login", "") != login.login) {
        return std::nullopt;
    }
    // Lists that are missing or of the wrong type become empty ones, so the code after this can
    // index and loop over them directly.
    if (!data.contains("files") || !data["files"].is_object()) data["files"] = Json::object();
    if (!data.contains("sides") || !data["sides"].is_array()) data["sides"] = Json::array();
    return Record{path, std::move(data)};
}

Record require_record(const fs::path& home, const Options& o, const Login& login) {
    if (!o.dir) fail(2, "bad_usage", "缺少 --dir");
    auto rec = find_record(home, canonical_text(*o.dir), login);
    if (!rec) fail(1, "not_bound", "这个文件夹还没有绑定协同项目");
    return std::move(*rec);
}

void save_record(const Record& rec) {
    std::error_code ec;
    // An error here is not reported by itself: without the folder, the write that follows fails
    // with its own message.
    fs::create_directories(rec.file.parent_path(), ec);
    write_file_atomically(rec.file, rec.data.dump(2), 0600);
}

std::int64_t project_of(const fs::path& home, const Options& o, const Login& login) {
    // With -p the folder's record is not read at all, so these commands also work for an unbound
    // project.
    if (o.project) return *o.project;
    if (o.dir) return require_record(home, o, login).data["project"]["id"].get<std::int64_t>();
    fail(2, "bad_usage", "缺少 -p 或 --dir");
}

std::string project_base(std::int64_t id) { return "/api/projects/" + std::to_string(id); }

// ---------------------------------------------------------------- shared files

std::string checked_path(const std::string& path) {
    auto ok = qm::firm_collab::validate_relative_path(path);
    if (!ok) fail(1, "invalid_path", ok.error().message);
    return path;
}

// Every plain file below the folder, "/"-separated; names that begin with
// "." (temporary files, tool folders) are left out.
std::map<std::string, fs::path> local_files(const fs::path& folder) {
    std::map<std::string, fs::path> out;
    std::error_code ec;
    // An error while walking ends the loop quietly, and the files found so far are returned.
    for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(".")) {
            // Skipping the entry alone would still walk into it, so a folder such as ".git" is
            // also closed to the walk.
            if (it->is_directory()) it.disable_recursion_pending();
            continue;
        }
        // is_regular_file follows links, so links are ruled out separately; the listing holds real
        // files of this folder only.
        if (it->is_symlink() || !it->is_regular_file()) continue;
        out[fs::relative(it->path(), folder).generic_string()] = it->path();
    }
    return out;
}

std::string local_sha(const fs::path& file) {
    // Fails the run instead of returning an empty digest, which would look like a changed file.
    auto d = qm::firm_collab::file_sha256_and_size(file);
    if (!d) fail(1, "read_failed", "读不出「" + file.string() + "」：" + d.error());
    return d->sha256;
}

// Why a path the server lists may not be written below `folder`, or none:
// it must pass the one rule of relative paths, and no folder on its way may
// be a link, so that the place written stays inside the folder whatever the
// server answers.
std::optional<std::string> refused_server_path(const fs::path& folder, const std::string& path) {
    auto ok = qm::firm_collab::validate_relative_path(path);
    if (!ok) return ok.error().message;
    std::error_code ec;
    // Resolved once, so that a folder reached through a link is compared by its real place on both
    // sides below.
    const fs::path root = fs::weakly_canonical(folder, ec);
    if (ec) return "读不出协同目录：" + ec.message();
    fs::path at = folder;
    for (const fs::path& part : fs::path(path)) {
        at /= part;
        // symlink_status looks at the entry itself and not at what it points to. For "a/b.txt" the
        // loop tests folder/a and then folder/a/b.txt, so a link in the last place is refused too.
        const auto st = fs::symlink_status(at, ec);
        if (ec || !fs::exists(st)) break;  // not there yet: made as a real folder
        if (fs::is_symlink(st)) return "路径「" + path + "」经过链接";
    }
    const fs::path resolved = fs::weakly_canonical(folder / path, ec);
    // Compares part by part, not by characters. For root /w/p, the path /w/p/a.txt uses up the
    // root with a part left over and passes, /w/px differs at its second name and is refused, and
    // the root itself leaves nothing over and is refused.
    const auto [end, rest] = std::mismatch(root.begin(), root.end(), resolved.begin(), resolved.end());
    if (ec || end != root.end() || rest == resolved.end()) return "路径「" + path + "」不在协同目录内";
    return std::nullopt;
}

std::map<std::string, Json> server_files(Http& http, std::int64_t project) {
    std::map<std::string, Json> out;
    const Json reply = http.get(project_base(project) + "/files");
    // Keyed by path, so files are later handled in sorted order and one path has one entry.
    for (const auto& f : reply["files"]) out[f["path"]] = f;
    return out;
}

std::string side_name(const std::string& path, std::int64_t version) {
    const std::size_t slash = path.rfind('/');
    const std::string dir = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    // The folder is cut off first, so a dot in a folder name is not taken for an extension.
    // "docs/plan.docx" at version 3 becomes "docs/plan（服务器第3版）.docx".
    auto [stem, ext] = qm::firm_collab::split_extension(slash == std::string::npos ? path : path.substr(slash + 1));
    std::string out = dir + stem + "（服务器第" + std::to_string(version) + "版）";
    return ext.empty() ? out : out + "." + ext;
}

// Fetched files are put in place beside the downloads: each one, complete
// and verified, is synced to the disk and renamed over its target by a
// worker while the next ones arrive, a few at a time, so that their waits on
// the disk overlap with each other and with the network. Whatever ends the
// pull early, the files already fetched are still put in place.
class Placer {
public:
    Placer() = default;
    Placer(const Placer&) = delete;
    Placer& operator=(const Placer&) = delete;
    ~Placer() {
        // Reached also when an exception ends the pull; it waits but reports nothing, since the
        // exception already carries the error.
        for (auto& p : placing_) p.wait();
    }

    // Takes over a verified temporary file; waits for the oldest placement
    // when a few are under way.
    void hand_over(int fd, const fs::path& tmp, const fs::path& target) {
        // With eight placements under way, the oldest is awaited before another starts. This
        // bounds both the threads and the open files.
        if (placing_.size() >= kAtOnce) settle(0);
        std::future<std::optional<std::string>> placing;
        try {
            // The launch policy forces a real thread; without it the work might be put off until
            // someone asks for the result. The paths are copied, so they outlive the caller's
            // variables.
            placing = std::async(std::launch::async, place, fd, tmp, target);
        } catch (const std::system_error&) {
            // No thread to be had: this one is placed here and now.
            std::promise<std::optional<std::string>> now;
            // Wrapping the finished result in a future lets settle treat it like the others.
            now.set_value(place(fd, tmp, target));
            placing = now.get_future();
        }
        placing_.push_back(std::move(placing));
    }

    // Waits for every placement; fails with the first that failed.
    void finish() {
        while (!placing_.empty()) settle(0);
        // Thrown only after every placement has ended, so one failed file does not cut off the
        // rest.
        if (failed_) fail(1, "write_failed", *failed_);
    }

private:
    static constexpr std::size_t kAtOnce = 8;

    // Owns the descriptor and the temporary file from here: each way out closes the one and
    // renames or unlinks the other. Errors are returned as text and are left to finish to report.
    static std::optional<std::string> place(int fd, fs::path tmp, fs::path target) {
        const bool synced = ::fsync(fd) == 0;
        const int sync_err = errno;
        ::close(fd);
        if (!synced) {
            ::unlink(tmp.c_str());
            return "无法写出「" + target.string() + "」：" + std::strerror(sync_err);
        }
        // Comes after the sync, so the target's name does not move to bytes that a crash could
        // still lose.
        if (::rename(tmp.c_str(), target.c_str()) != 0) {
            const int err = errno;
            ::unlink(tmp.c_str());
            return "无法写出「" + target.string() + "」：" + std::strerror(err);
        }
        return std::nullopt;
    }

    void settle(std::size_t i) {
        auto error = placing_[i].get();
        placing_.erase(placing_.begin() + static_cast<std::ptrdiff_t>(i));
        // Keeps the first error met; later ones are dropped.
        if (error && !failed_) failed_ = std::move(error);
    }

    std::vector<std::future<std::optional<std::string>>> placing_;
    std::optional<std::string> failed_;
};

// Fetches one version into `target` by a temporary file in its folder; the
// bytes must match the server's digest before they replace anything.
void fetch(Http& http, Placer& placer, std::int64_t project, const Json& srv, const fs::path& target) {
    std::error_code ec;
    // As in save_record, an error here shows up when the file is opened just below.
    fs::create_directories(target.parent_path(), ec);
    const fs::path tmp = target.parent_path() / (".collab-tmp-" + random_hex(16));
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) fail(1, "write_failed", "无法写出「" + target.string() + "」：" + std::strerror(errno));
    std::string sha;
    // Until hand_over this function owns the descriptor and the temporary file, so a failed
    // download must close and remove both before the exception goes on.
    try {
        sha = http.download(project_base(project) + "/content?path=" + Http::escape(srv["path"].get<std::string>()) +
                                "&version=" + std::to_string(srv["version"].get<std::int64_t>()),
                            fd);
    } catch (...) {
        ::close(fd);
        ::unlink(tmp.c_str());
        throw;
    }
    // A mismatch counts as a network failure with exit code 4, and whatever stood at the target is
    // left as it was.
    if (sha != srv["sha256"].get<std::string>()) {
        ::close(fd);
        ::unlink(tmp.c_str());
        fail(4, "network", "下载的「" + srv["path"].get<std::string>() + "」不完整", "稍后再拉取一次");
    }
    placer.hand_over(fd, tmp, target);
}

// Notes the version and digest on which folder and server last agreed; status and pull compare
// against this. It changes the record in memory, so callers must still call save_record.
void track(Record& rec, const std::string& path, std::int64_t version, const std::string& sha) {
    rec.data["files"][path] = Json{{"version", version}, {"sha256", sha}};
}

// Uploads one file of the folder; answers the server's entry.
Json upload(Http& http, Record& rec, const std::string& path, const std::string& note, bool via_agent) {
    const fs::path folder = rec.data["folder"].get<std::string>();
    const fs::path file = folder / path;
    std::error_code ec;
    // Looks at the entry itself, so a link is refused rather than having its target uploaded.
    if (!fs::is_regular_file(fs::symlink_status(file, ec))) fail(1, "file_not_found", "协同目录里没有「" + path + "」");
    auto bytes = read_text(file);
    if (!bytes) fail(1, "read_failed", "读不出「" + path + "」");
    // The version the local file is based on, or 0 for a path not yet tracked. It is sent along so
    // the server has something to compare its own version with.
    const std::int64_t base = rec.data["files"].contains(path) ? rec.data["files"][path].value("version", 0) : 0;
    const std::int64_t project = rec.data["project"]["id"];
    Json r = http.put(project_base(project) + "/content?path=" + Http::escape(path) + "&base=" + std::to_string(base) +
                          "&note=" + Http::escape(note) + (via_agent ? "&via_agent=1" : ""),
                      *bytes);
    Json entry = Json::object();
    entry["path"] = path;
    entry["result"] = r["result"];
    entry["version"] = r["version"];
    // After a conflict the path is not tracked anew: the old base stays in the record, so status
    // and pull still see that the two sides differ.
    if (r["result"] == "conflict") {
        entry["conflict_path"] = r["conflict_path"];
        entry["conflict_version"] = r["conflict_version"];
    } else {
        // Hashed from the bytes that were sent. Reading the file again could pick up an edit made
        // during the upload and record it as already shared.
        track(rec, path, r["version"].get<std::int64_t>(), qm::core::sha256_hex(*bytes));
    }
    return entry;
}

// ---------------------------------------------------------------- the sub-commands

Json run(const Options& o) {
    const fs::path home = home_folder();
    const std::string& cmd = o.words[0];
    // Word 0 is the command itself, so arguments count from 1; a missing one ends the run with
    // exit code 2.
    auto word = [&](std::size_t i, const char* what) -> const std::string& {
        if (o.words.size() <= i) fail(2, "bad_usage", std::string("缺少") + what);
        return o.words[i];
    };
    Json out = Json::object();

    if (cmd == "login") {
        const std::string server = word(1, "服务器地址");
        Http http(server);
        Json r = http.post("/api/login", Json{{"code", word(2, "邀请码")}, {"device", o.device}});
        Json config = Json::object();
        config["server"] = server;
        config["token"] = r["token"];
        config["login"] = r["login"];
        config["display"] = r["display"];
        config["device_id"] = r["device_id"];
        config["device_name"] = o.device;
        std::error_code ec;
        fs::create_directories(home, ec);
        // Runs only once the server has accepted the code, so a refused login leaves the previous
        // one in place. The old file has to go because the exclusive write that follows refuses an
        // existing target.
        fs::remove(home / "config.json", ec);
        write_file_atomically(home / "config.json", config.dump(2), 0600, true);
        out["user"] = Json{{"login", r["login"]}, {"display", r["display"]}};
        return out;
    }

    const Login login = read_login(home);
    Http http(login.server, login.token);

    if (cmd == "rename") return http.post("/api/rename", Json{{"display", word(1, "显示名")}});
    if (cmd == "users") return http.get("/api/users");
    if (cmd == "projects") return http.get("/api/projects");
    if (cmd == "read") {
        Json ids = Json::array();
        // Each number is parsed before the request is made, so one bad number means nothing is
        // sent.
        for (std::size_t i = 1; i < o.words.size(); ++i) ids.push_back(parse_int(o.words[i], "留言编号"));
        return http.post("/api/read", Json{{"ids", ids}});
    }
    if (cmd == "inbox") {
        std::string q = "/api/inbox?limit=" + std::to_string(o.limit) + (o.all ? "&all=1" : "");
        // Without -p or --dir the query carries no project filter.
        if (o.project || o.dir) q += "&project=" + std::to_string(project_of(home, o, login));
        return http.get(q);
    }
    if (cmd == "project") {
        const std::string& sub = word(1, "项目操作");
        // Handled before project_of, because a project about to be created has no number to look
        // up.
        if (sub == "create") return http.post("/api/projects", Json{{"name", word(2, "项目名称")}});
        const std::int64_t id = project_of(home, o, login);
        if (sub == "members") return http.get(project_base(id) + "/members");
        if (sub == "add") return http.post(project_base(id) + "/members", Json{{"login", word(2, "登录名")}});
        if (sub == "leave") return http.post(project_base(id) + "/leave", Json::object());
        fail(2, "bad_usage", "不认识的项目操作：" + sub);
    }
    if (cmd == "bind") {
        if (!o.dir) fail(2, "bad_usage", "缺少 --dir");
        const std::int64_t id = parse_int(word(1, "项目编号"), "项目编号");
        const std::string folder = canonical_text(*o.dir);
        Json project;
        const Json listed = http.get("/api/projects");
        for (const auto& p : listed["projects"]) {
            // Stays null when the number is not among the listed projects, and the bind is then
            // refused before any record is written.
            if (p["id"] == id) project = p;
        }
        if (project.is_null()) fail(1, "project_not_found", "你不在这个项目里，或项目不存在");
        Record rec{record_path(home, folder), Json::object()};
        // Binding again starts from the existing record, so its tracked files and side copies are
        // kept while the identity fields are written afresh.
        if (auto existing = find_record(home, folder, login)) rec = std::move(*existing);
        rec.data["folder"] = folder;
        rec.data["project"] = Json{{"id", id}, {"name", project["name"]}};
        rec.data["server"] = login.server;
        rec.data["login"] = login.login;
        if (!rec.data.contains("files")) rec.data["files"] = Json::object();
        if (!rec.data.contains("sides")) rec.data["sides"] = Json::array();
        save_record(rec);
        for (auto it = rec.data.begin(); it != rec.data.end(); ++it) out[it.key()] = it.value();
        return out;
    }
    if (cmd == "unbind") {
        Record rec = require_record(home, o, login);
        std::error_code ec;
        // Removes just the record; the files in the folder and on the server are left alone.
        fs::remove(rec.file, ec);
        return out;
    }

    Record rec = require_record(home, o, login);
    const fs::path folder = rec.data["folder"].get<std::string>();
    const std::int64_t project = rec.data["project"]["id"];

    if (cmd == "history") {
        return http.get(project_base(project) + "/history?path=" + Http::escape(checked_path(word(1, "路径"))));
    }
    if (cmd == "status") {
        auto srv = server_files(http, project);
        auto local = local_files(folder);
        Json files = Json::array(), untracked = Json::array();
        // The union of server, folder and record, so a file missing from one or two of them still
        // gets a state.
        std::set<std::string> paths;
        for (const auto& [p, _] : srv) paths.insert(p);
        for (const auto& [p, _] : local) paths.insert(p);
        for (const auto& [p, _] : rec.data["files"].items()) paths.insert(p);
        Json sides = Json::array();
        std::set<std::string> side_paths;
        for (const auto& s : rec.data["sides"]) {
            // A side copy is reported for as long as its file exists. Its path is then left out of
            // the main list, where it would otherwise appear as untracked.
            if (local.contains(s.value("path", ""))) {
                sides.push_back(s);
                side_paths.insert(s["path"]);
            }
        }
        for (const auto& p : paths) {
            if (side_paths.contains(p)) continue;
            // Tested with contains first, because indexing a JSON object or a map with an unknown
            // key would add an empty entry.
            const Json* tracked = rec.data["files"].contains(p) ? &rec.data["files"][p] : nullptr;
            const Json* remote = srv.contains(p) ? &srv[p] : nullptr;
            const bool here = local.contains(p);
            std::string state;
            if (!tracked && !remote) {
                untracked.push_back(p);
                continue;
            }
            const std::string sha = here ? local_sha(local[p]) : "";
            if (tracked) {
                // With version 3 tracked and 5 on the server, an untouched file is server_newer
                // and an edited one both_changed. With 3 on both sides, an edited file is
                // local_modified. A file gone from the folder is local_deleted, whatever the
                // server holds.
                const std::int64_t v = (*tracked)["version"];
                const bool newer = remote && (*remote)["version"].get<std::int64_t>() > v;
                if (!here) state = "local_deleted";
                else if (sha != (*tracked)["sha256"]) state = newer ? "both_changed" : "local_modified";
                else state = newer ? "server_newer" : remote ? "same_content" : "server_missing";
            } else {
                // The server's entry exists here, since paths known to neither record nor server
                // were set aside above. With no base version to compare, differing contents count
                // as changed on both sides.
                state = !here ? "server_only" : sha == (*remote)["sha256"] ? "same_content" : "both_changed";
            }
            Json e = Json::object();
            e["path"] = p;
            e["state"] = state;
            if (remote) {
                e["server_version"] = (*remote)["version"];
                e["updated_by"] = (*remote)["updated_by"];
                e["updated_at"] = (*remote)["updated_at"];
            }
            if (tracked) e["local_version"] = (*tracked)["version"];
            files.push_back(std::move(e));
        }
        out["files"] = files;
        out["untracked"] = untracked;
        out["sides"] = sides;
        return out;
    }
    if (cmd == "pull") {
        std::optional<std::string> only;
        if (o.words.size() > 1) only = checked_path(o.words[1]);
        auto srv = server_files(http, project);
        // Lives until the end of the command, so an early exit through an exception still waits
        // for the placements under way.
        Placer placer;
        Json results = Json::array(), warnings = Json::array();
        // A path unknown to the server is a warning, not a failure: the pull succeeds with empty
        // results.
        if (only && !srv.contains(*only)) warnings.push_back("服务器上没有「" + *only + "」");
        for (const auto& [p, remote] : srv) {
            if (only && p != *only) continue;
            // Checked before anything touches the disk; one refused path is reported and the other
            // files are still pulled.
            if (auto refused = refused_server_path(folder, p)) {
                results.push_back(Json{{"path", p}, {"result", "refused"}, {"reason", *refused}});
                warnings.push_back("服务器列出的「" + p + "」未写入：" + *refused);
                continue;
            }
            const fs::path target = folder / p;
            const std::int64_t v = remote["version"];
            std::error_code ec;
            const bool here = fs::is_regular_file(fs::symlink_status(target, ec));
            const Json* tracked = rec.data["files"].contains(p) ? &rec.data["files"][p] : nullptr;
            Json r = Json::object();
            r["path"] = p;
            r["version"] = v;
            // A file absent from the folder is fetched even if it is tracked, so pulling brings
            // back a file deleted locally.
            if (!here) {
                fetch(http, placer, project, remote, target);
                r["result"] = "written";
            } else {
                const std::string sha = local_sha(target);
                // With equal contents just the record needs to catch up. This is also how files
                // fetched by an interrupted pull are recognised without a second download.
                if (sha == remote["sha256"]) {
                    track(rec, p, v, sha);
                    r["result"] = "up_to_date";
                    results.push_back(std::move(r));
                    continue;
                }
                const bool unchanged_here = tracked && sha == (*tracked)["sha256"];
                // The server has nothing newer, so a local edit is left for push: tracked at 4
                // with 4 on the server, an edited file is up_to_date here.
                if (tracked && (*tracked)["version"].get<std::int64_t>() >= v) {
                    r["result"] = "up_to_date";
                    results.push_back(std::move(r));
                    continue;
                }
                // The file still has the digest of its tracked version, so replacing it loses no
                // local work.
                if (unchanged_here) {
                    r["from"] = (*tracked)["version"];
                    fetch(http, placer, project, remote, target);
                    r["result"] = "updated";
                } else {
                    // Local changes are never overwritten: the server's copy goes beside them.
                    const std::string side = side_name(p, v);
                    // The side name is a new path of its own and could already exist as a link, so
                    // it goes through the same check as the original.
                    if (auto refused = refused_server_path(folder, side)) {
                        r["result"] = "refused";
                        r["reason"] = *refused;
                        warnings.push_back("服务器列出的「" + p + "」未写入：" + *refused);
                        results.push_back(std::move(r));
                        continue;
                    }
                    fetch(http, placer, project, remote, folder / side);
                    r["result"] = "saved_aside";
                    r["side_path"] = side;
                    Json kept = Json::array();
                    // Drops an older entry for the same copy, so repeated pulls do not list it
                    // twice.
                    for (const auto& s : rec.data["sides"]) {
                        if (s.value("path", "") != side) kept.push_back(s);
                    }
                    kept.push_back(Json{{"path", side}, {"of", p}, {"version", v}});
                    rec.data["sides"] = std::move(kept);
                    results.push_back(std::move(r));
                    // Skips track below: the local file is still based on its old version, and
                    // recording the new one would make the server's changes look merged already.
                    continue;
                }
            }
            // Noted before the worker has finished placing the file, which is why finish has to
            // come before save_record. If a placement fails, finish throws and the record on disk
            // stays as it was.
            track(rec, p, v, remote["sha256"]);
            results.push_back(std::move(r));
        }
        placer.finish();
        // One record write for the whole pull: a file fetched before a failure is
        // found again by its digest on the next pull.
        save_record(rec);
        out["results"] = results;
        out["warnings"] = warnings;
        return out;
    }
    if (cmd == "push") {
        // Revised drafts reach the tool only from confirmed agent items.
        Json entry = upload(http, rec, checked_path(word(1, "路径")), o.note.value_or(""), !o.by_human);
        save_record(rec);
        out["results"] = Json::array({entry});
        return out;
    }
    if (cmd == "send") {
        const std::string& body = word(1, "留言");
        if (o.to.empty()) fail(2, "bad_usage", "缺少 --to");
        Json uploads = Json::array(), refs = Json::array();
        for (const auto& f : o.files) {
            // Files go up before the message, because the message names the exact versions the
            // server assigned to them.
            Json entry = upload(http, rec, checked_path(f), "", !o.by_human);
            const bool conflict = entry["result"] == "conflict";
            // After a conflict the message refers to the path and version that the server's answer
            // gives for the conflict, not to the original path.
            refs.push_back(Json{{"path", conflict ? entry["conflict_path"] : entry["path"]},
                                {"version", conflict ? entry["conflict_version"] : entry["version"]}});
            uploads.push_back(std::move(entry));
        }
        // Saved before the message is posted, so finished uploads stay recorded even if posting
        // fails.
        save_record(rec);
        Json request = Json{{"body", body}, {"to", o.to}, {"files", refs}, {"via_agent", !o.by_human}};
        if (!o.want.empty()) request["want"] = o.want;
        Json r = http.post(project_base(project) + "/messages", request);
        out["uploads"] = uploads;
        out["message"] = r["message"];
        return out;
    }
    fail(2, "bad_usage", "不认识的子命令：" + cmd);
}

}  // namespace

int main(int argc, char** argv) {
    // Has to run before the first curl handle is made; its counterpart at the end runs after run
    // has returned or thrown and its handles are gone.
    curl_global_init(CURL_GLOBAL_DEFAULT);
    Json out;
    int code = 0;
    try {
        Json reply = run(parse_args(argc, argv));
        out = Json::object();
        out["ok"] = true;
        for (auto it = reply.begin(); it != reply.end(); ++it) {
            // The server's replies carry their own "ok", which is skipped so that the field
            // appears once. The JSON type keeps insertion order, so it comes first in the output.
            if (it.key() != "ok") out[it.key()] = it.value();
        }
    } catch (const Failure& f) {
        out = Json{{"ok", false}, {"error", Json{{"code", f.code}, {"message", f.message}, {"hint", f.hint}}}};
        // Failure does not derive from std::exception, so it needs this handler of its own, and it
        // carries the exit code with it.
        code = f.exit_code;
    } catch (const std::exception& e) {
        // Catches what the commands do not expect, such as a reply field of the wrong type, so the
        // caller still gets a JSON reply.
        out = Json{{"ok", false}, {"error", Json{{"code", "internal"}, {"message", std::string("命令行出错：") + e.what()}}}};
        code = 1;
    }
    std::fputs(out.dump().c_str(), stdout);
    std::fputc('\n', stdout);
    curl_global_cleanup();
    return code;
}
