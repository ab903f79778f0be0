#include "semantic_service.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

// Eigen before httplib: <resolv.h>, which httplib pulls in, defines a macro
// `_res` that Eigen uses as a parameter name.
#include "kb_index.h"
#include "law_index.h"

#include <httplib.h>
#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <iostream>
#include <mutex>
#include <thread>

#include "foundation/core/json.h"
#include "foundation/core/utf8.h"
#include "law/local_kb/layout.h"

namespace qm::law_semantic_service {

namespace fs = std::filesystem;
using core::Json;
using Clock = std::chrono::steady_clock;

namespace {

void say(const std::string& line) { std::cout << line << std::endl; }

// The exclusive lock of a service folder, held for the life of the process.
class ServeLock {
public:
    // Tries the lock without waiting, so a second process on the same folder gets kExitFolderBusy
    // at once. A serve.lock left over from an earlier run does no harm: the lock hangs on the open
    // descriptor, not on the file being there.
    static std::expected<ServeLock, ServeFailure> take(const fs::path& home) {
        const fs::path file = home / "serve.lock";
        // A flock lasts as long as any copy of its descriptor is open; O_CLOEXEC keeps programs
        // started by this process from inheriting one.
        const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd < 0) return std::unexpected(ServeFailure{kExitFailure, fmt::format("serve.lock 打不开：{}", std::strerror(errno))});
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            // Saved first because close may change errno.
            const int err = errno;
            ::close(fd);
            if (err == EWOULDBLOCK) {
                return std::unexpected(ServeFailure{kExitFolderBusy, "这个服务目录正被另一个服务进程使用，先把它停掉"});
            }
            return std::unexpected(ServeFailure{kExitFailure, fmt::format("serve.lock 锁不上：{}", std::strerror(err))});
        }
        return ServeLock(fd);
    }
    // The moved-from object is left with -1, so its destructor does not close the descriptor and
    // drop the lock.
    ServeLock(ServeLock&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
    ServeLock& operator=(ServeLock&&) = delete;
    ~ServeLock() {
        if (fd_ >= 0) ::close(fd_);  // closing releases the lock
    }

private:
    explicit ServeLock(int fd) : fd_(fd) {}
    int fd_ = -1;
};

void reply(httplib::Response& res, int status, const Json& body) {
    res.status = status;
    res.set_content(core::to_json_text(body), "application/json; charset=utf-8");
}
void reply_error(httplib::Response& res, int status, std::string_view code, std::string_view message) {
    reply(res, status, Json{{"error", Json{{"code", code}, {"message", message}}}});
}

// The query and the result count of a search request, or the refusal.
struct SearchRequest {
    std::string query;
    std::size_t k = 10;
};
std::expected<SearchRequest, std::string> read_search_request(const httplib::Request& req) {
    SearchRequest out;
    // A missing q reads as empty text and is refused below like a blank one. The size limit counts
    // the bytes before trimming, so surrounding whitespace uses it up too.
    const std::string raw = req.get_param_value("q");
    if (raw.size() > kMaxQueryBytes) return std::unexpected(std::string("q 过长"));
    if (!core::is_valid_utf8(raw)) return std::unexpected(std::string("q 不是 UTF-8 文本"));
    out.query = std::string(core::trim_unicode_whitespace(raw));
    if (out.query.empty()) return std::unexpected(std::string("q 不能为空"));
    if (req.has_param("k")) {
        const std::string k = req.get_param_value("k");
        // Only digits pass, so a sign or a decimal point is refused. Six digits at most keep the
        // value at or below 999999, and std::stoul cannot overflow.
        if (k.empty() || k.size() > 6 || k.find_first_not_of("0123456789") != std::string::npos) {
            return std::unexpected(std::string("k 不是正整数"));
        }
        // Out-of-range counts are pulled in rather than refused: k=0 becomes 1 and k=500 becomes
        // 50.
        out.k = std::clamp<std::size_t>(std::stoul(k), 1, 50);
    }
    return out;
}

Json optional_text(const std::optional<std::string>& v) { return v ? Json(*v) : Json(nullptr); }

// A cheap mark of a file's identity and state, compared only for equality. Replacing the file
// changes the inode, and rewriting it in place changes the time or size. It is empty when stat
// fails.
std::string file_stamp(const fs::path& file) {
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0) return {};
    return fmt::format("{}:{}:{}:{}.{}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

}  // namespace

struct SemanticService::Impl {
    ServeOptions options;
    // Held until Impl is destroyed, which happens after the destructor of SemanticService has
    // joined the indexer, so no index is written once the folder is free.
    ServeLock lock;
    LsaMethodFiles method;
    // Guarded by the mutex, like law_stamp. These facts describe the file, while law->facts
    // describe what the serving index was built from; the two differ until a rebuild is done.
    IndexFacts law_facts;  // of the law file as last seen
    std::string law_stamp;  // device, inode, size and time of the law file as last seen
    // Set in open before any thread starts and only read afterwards, so handlers read it without
    // the mutex. The same holds for port.
    std::optional<std::string> kb_root_hash;
    httplib::Server server;
    int port = 0;

    // Guards the index pointers and flags below, as well as law_facts and law_stamp. Builds run
    // without it, so searches go on meanwhile.
    std::mutex mutex;
    // The indexer, run and wait_ready all wait on this with different conditions, so signals use
    // notify_all; notify_one could wake the wrong one.
    std::condition_variable changed;
    std::shared_ptr<const LawIndex> law;  // null while the first build runs
    std::shared_ptr<const KbIndex> kb;    // null until the first knowledge-base pass
    bool kb_indexing = false;
    bool kb_dirty = false;
    bool law_dirty = false;       // the law file changed: build the law index again
    // Covers the time between taking law_dirty and putting the result in place, so that wait_ready
    // does not report the old index as current.
    bool law_rebuilding = false;
    bool stopping = false;
    // Set when indexing cannot go on; run wakes up and returns it as the exit code.
    std::optional<int> failed_exit;
    std::thread indexer;

    explicit Impl(ServeLock l) : lock(std::move(l)) {}

    bool local_host(const httplib::Request& req) const {
        std::string host = req.get_header_value("Host");
        const std::string suffix = ":" + std::to_string(port);
        if (host.ends_with(suffix)) {
            host.resize(host.size() - suffix.size());
        } else if (port != 80) {
            return false;
        }
        return host == "127.0.0.1" || host == "localhost";
    }

    // A replaced or rewritten law file is noticed here: its facts are read
    // again and, when they differ from the index's, the index is rebuilt in
    // the background while the old one keeps answering.
    void check_law_file() {
        // Taken before the facts are read: if the file changes during the read, the older stamp is
        // stored and the next check sees a difference again.
        const std::string stamp = file_stamp(options.law_db);
        {
            std::lock_guard g(mutex);
            if (stamp == law_stamp) return;
        }
        // Reads the database outside the mutex, and only when the stamp has changed. On failure
        // law_stamp keeps its old value, which is what makes the next call try again.
        auto facts = law_db_facts(options.law_db, method.config);
        if (!facts) return;  // perhaps still being written: look again next time
        {
            std::lock_guard g(mutex);
            law_stamp = stamp;
            // Also while the first build runs: it may have read the file
            // before the change, so it is built again once it is done.
            law_dirty = !law || law->facts.law_db_signature != facts->law_db_signature;
            // Moved only now, since the comparison above still reads the signature from facts.
            law_facts = std::move(*facts);
        }
        changed.notify_all();
    }

    // Besides reporting, this is the one place that calls check_law_file, so a changed law file is
    // noticed when somebody asks for /health and not by a timer.
    Json health() {
        check_law_file();
        std::shared_ptr<const LawIndex> l;
        std::shared_ptr<const KbIndex> k;
        bool indexing = false;
        IndexFacts facts;
        {
            // All values are copied under one lock, so the reply describes a single moment.
            std::lock_guard g(mutex);
            l = law;
            k = kb;
            indexing = kb_indexing;
            facts = law_facts;
        }
        Json out{{"model", kMethodName}, {"ready", l != nullptr}, {"version", kServiceVersion}};
        if (l) {
            out["dim"] = l->model.dims();
            out["articles"] = l->articles.size();
            // Each article is one segment of the law index, so both counts are the same.
            out["segments"] = l->articles.size();
            out["terms"] = l->model.terms.size();
            out["index_corpus_version"] = optional_text(l->facts.corpus_version);
            out["law_db_corpus_version"] = optional_text(facts.corpus_version);
            // False while an index of another law file, or of an earlier state of it, is still
            // answering.
            out["corpus_match"] = l->facts.law_db_signature == facts.law_db_signature;
        }
        if (kb_root_hash) {
            out["kb"] = Json{{"root_hash", *kb_root_hash},
                             {"ready", k != nullptr},
                             {"indexing", indexing},
                             {"files", k ? k->files : 0},
                             {"segments", k ? k->passages.size() : 0}};
        }
        return out;
    }

    // The caller's copy keeps the index alive even if the indexer replaces it before the caller is
    // done. Null means that the first index is not there yet.
    std::shared_ptr<const LawIndex> ready_law() {
        std::lock_guard g(mutex);
        return law;
    }

    void routes() {
        // Runs before the routes below; returning Handled ends the request with the 403, Unhandled
        // lets it through to its route.
        server.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
            if (local_host(req)) return httplib::Server::HandlerResponse::Unhandled;
            reply_error(res, 403, "forbidden", "只接受本机 127.0.0.1 的请求");
            return httplib::Server::HandlerResponse::Handled;
        });
        server.Get("/health", [this](const httplib::Request&, httplib::Response& res) {
            // The status depends on the law index alone: a knowledge base still being indexed
            // shows up in the body but does not turn 200 into 503.
            Json body = health();
            reply(res, body["ready"].get<bool>() ? 200 : 503, body);
        });
        server.Get("/search", [this](const httplib::Request& req, httplib::Response& res) {
            auto l = ready_law();
            if (!l) return reply_error(res, 503, "index_not_ready", "法条索引还没建完");
            auto request = read_search_request(req);
            if (!request) return reply_error(res, 400, "invalid_input", request.error());
            LsaTokenizer tokenizer(&method.stopwords);
            Json items = Json::array();
            // The query is projected with the model of the same index whose vectors are ranked. A
            // hit's article field is a row number, valid for both l->vectors and l->articles.
            for (const LawHit& hit : rank_rows(l->vectors, l->model.project(tokenizer.terms(request->query)), request->k)) {
                const ArticleKey& a = l->articles[hit.article];
                items.push_back(Json{{"law_name", a.law_name},
                                     {"article_number", a.article_number},
                                     {"article_suffix", a.article_suffix},
                                     {"effective_date", optional_text(a.effective_date)},
                                     {"score", hit.score}});
            }
            reply(res, 200, Json{{"model", kMethodName}, {"items", std::move(items)}});
        });
        server.Get("/kb/search", [this](const httplib::Request& req, httplib::Response& res) {
            if (!kb_root_hash) return reply_error(res, 404, "not_found", "服务没带知识库");
            std::shared_ptr<const LawIndex> l;
            std::shared_ptr<const KbIndex> k;
            {
                // Both pointers are taken under one lock because the indexer replaces both under
                // one lock. Taken separately, they could pair passages of one basis with the model
                // of another.
                std::lock_guard g(mutex);
                l = law;
                k = kb;
            }
            if (!l || !k) return reply_error(res, 503, "index_not_ready", "知识库索引还在建");
            auto request = read_search_request(req);
            if (!request) return reply_error(res, 400, "invalid_input", request.error());
            LsaTokenizer tokenizer(&method.stopwords);
            Json items = Json::array();
            // The knowledge base has no model of its own: its passages were projected into the law
            // index's basis, and the query has to go the same way.
            for (const LawHit& hit : rank_rows(k->vectors, l->model.project(tokenizer.terms(request->query)), request->k)) {
                // The article field holds a passage's row number here.
                const KbPassage& p = k->passages[hit.article];
                items.push_back(Json{{"path", p.path}, {"file_hash", p.file_hash}, {"start", p.start}, {"end", p.end}, {"score", hit.score}});
            }
            reply(res, 200, Json{{"model", kMethodName}, {"items", std::move(items)}});
        });
        server.Post("/kb/refresh", [this](const httplib::Request& req, httplib::Response& res) {
            // Checked before the knowledge-base test, so a request without the header gets 403
            // whether or not a knowledge base is served.
            if (req.get_header_value(std::string(kNotifyHeader)) != kNotifyValue) {
                return reply_error(res, 403, "forbidden", "刷新请求缺少 X-Law-Semantic: notify");
            }
            if (!kb_root_hash) return reply_error(res, 404, "not_found", "服务没带知识库");
            {
                std::lock_guard g(mutex);
                // Requests that come before the indexer wakes are merged into one pass; one that
                // comes during a pass sets the flag again and causes another.
                kb_dirty = true;
            }
            changed.notify_all();
            // 202, because the pass runs later on the indexing thread; its progress can be seen in
            // /health.
            reply(res, 202, Json{{"accepted", true}});
        });
    }

    // Must be called without the mutex, which it takes itself and which is not recursive. Setting
    // failed_exit ends the whole service through run.
    void fail(const std::string& message) {
        say("索引失败：" + message);
        {
            std::lock_guard g(mutex);
            failed_exit = kExitFailure;
        }
        changed.notify_all();
    }

    // The knowledge base's passages, given to build_law_index beside the law text. Only build_law
    // calls this, so a refresh of the knowledge base alone projects passages into the existing
    // basis. Spans are start and end offsets, the end excluded: 100 to 250 gives 150 bytes.
    std::vector<std::string> kb_learning_texts() const {
        std::vector<std::string> extra;
        if (options.kb_root) {
            for (auto& f : read_kb_files(*options.kb_root))
                for (const PassageSpan& s : cut_passages(f.text)) extra.push_back(f.text.substr(s.start, s.end - s.start));
        }
        return extra;
    }

    // Builds the law index from the file as it is now and saves it.
    std::expected<LawIndex, std::string> build_law() {
        say("正在建法条索引……");
        const auto start = Clock::now();
        auto built = build_law_index(options.law_db, method, kb_learning_texts());
        if (!built) return built;
        say(fmt::format("法条索引建好：{} 条，{} 个词项，{} 维，{:.1f} 秒", built->articles.size(), built->model.terms.size(),
                        built->model.dims(), std::chrono::duration<double>(Clock::now() - start).count()));
        // A failed save is only logged: the index in memory still serves, but the next start will
        // not find it on disk.
        if (auto saved = save_law_index(*built, options.home / kIndexRelativePath); !saved) say(saved.error());
        return built;
    }

    // The saved index when it was built from this file with these
    // parameters. A saved index of another file (the one a package brings,
    // say) answers meanwhile, reporting the mismatch, while the index of
    // this file is built; without any, the service answers 503 until the
    // first build is done.
    void first_law_index() {
        const fs::path file = options.home / kIndexRelativePath;
        IndexFacts facts;
        {
            std::lock_guard g(mutex);
            // Copied under the lock because a /health request may replace law_facts at the same
            // time.
            facts = law_facts;
        }
        const auto start = Clock::now();
        if (auto loaded = load_law_index(file)) {
            const bool current = loaded->facts.law_db_signature == facts.law_db_signature &&
                                 loaded->facts.method_fingerprint == facts.method_fingerprint;
            say(fmt::format("法条索引已载入：{} 条，{} 维，{:.1f} 秒{}", loaded->articles.size(), loaded->model.dims(),
                            std::chrono::duration<double>(Clock::now() - start).count(),
                            current ? "" : "（建自另一个法条库或另一组参数，先用着，同时重建）"));
            // The index and its dirty flag are set under one lock, so wait_ready never sees a
            // mismatched index without the pending rebuild.
            std::lock_guard g(mutex);
            law = std::make_shared<const LawIndex>(std::move(*loaded));
            if (!current) law_dirty = true;
            return;
        }
        auto built = build_law();
        // Without a saved index there is nothing to answer with, so a failed first build ends the
        // service; a failed rebuild later on only keeps the old index.
        if (!built) return fail(built.error());
        std::lock_guard g(mutex);
        law = std::make_shared<const LawIndex>(std::move(*built));
    }

    // The knowledge-base index in the basis of `l` (the one serving, or the
    // one about to).
    KbIndex build_kb(const LawIndex& l) {
        std::shared_ptr<const KbIndex> before;
        {
            std::lock_guard g(mutex);
            // The index of the last pass, or null on the first one without a usable saved file.
            // The shared pointer keeps it alive during the build.
            before = kb;
        }
        const auto start = Clock::now();
        KbIndex next = build_kb_index(*options.kb_root, l, method, before.get());
        say(fmt::format("知识库索引建好：{} 个文件，{} 段，{:.1f} 秒", next.files, next.passages.size(),
                        std::chrono::duration<double>(Clock::now() - start).count()));
        // The file name comes from the root's hash, so each knowledge-base folder has its own
        // saved index. A failed save is only logged.
        if (auto saved = save_kb_index(next, kb_index_file(options.home, *kb_root_hash)); !saved) say(saved.error());
        return next;
    }

    // Body of the indexing thread: it gets a first law index, loads a fitting saved knowledge-base
    // index, then loops, sleeping until a flag is set. This thread alone replaces law and kb.
    void index() {
        if (options.before_indexing) options.before_indexing();
        {
            // A stop that came while the hook ran ends the thread before any index is loaded or
            // built.
            std::lock_guard g(mutex);
            if (stopping) return;
        }
        // An exception leaving a thread would terminate the process. Caught here, it becomes
        // failed_exit, and run can shut the listener down first.
        try {
            first_law_index();
            // Null here means that the first build failed, and fail has already told run.
            if (!ready_law()) return;
            if (kb_root_hash) {
                // A saved knowledge-base index made in this basis serves at
                // once; the first pass below brings it up to date.
                std::optional<KbIndex> previous = load_kb_index(kb_index_file(options.home, *kb_root_hash));
                std::lock_guard g(mutex);
                // Vectors made in another basis cannot be compared with queries projected by this
                // model, so such a file is left aside and the first pass builds anew.
                if (previous && previous->basis_id == law->basis_id) kb = std::make_shared<const KbIndex>(std::move(*previous));
            }
            changed.notify_all();
            // Makes the first round of the loop skip the wait, so files changed since the last run
            // are picked up without a refresh request.
            bool kb_pass = kb_root_hash.has_value();
            for (;;) {
                bool rebuild_law = false, rebuild_kb = false;
                {
                    std::unique_lock g(mutex);
                    if (!kb_pass) changed.wait(g, [&] { return kb_dirty || law_dirty || stopping; });
                    // Looked at only between rounds: a build that is already running is finished
                    // before the thread ends.
                    if (stopping) return;
                    rebuild_law = law_dirty;
                    // A new law index brings a new basis, so law_dirty forces a knowledge-base
                    // pass even when no file there has changed.
                    rebuild_kb = kb_root_hash && (kb_pass || kb_dirty || law_dirty);
                    // Cleared before the work starts, so a change reported during the build sets
                    // its flag again and gets a round of its own.
                    law_dirty = kb_dirty = kb_pass = false;
                    law_rebuilding = rebuild_law;
                    kb_indexing = rebuild_kb;
                }
                // A new law index and the passages projected into its basis
                // are put in place together, so a search never mixes bases.
                std::shared_ptr<const LawIndex> next_law;
                if (rebuild_law) {
                    // After a failure law_dirty stays cleared, so the loop does not repeat the
                    // failing build at once; the old index keeps serving.
                    auto built = build_law();
                    if (built) {
                        next_law = std::make_shared<const LawIndex>(std::move(*built));
                    } else {
                        say("法条索引没能重建，继续用原来的索引：" + built.error());
                    }
                }
                std::shared_ptr<const KbIndex> next_kb;
                // Uses the new basis when there is one. After a failed rebuild or a plain refresh,
                // the passages are projected into the basis that is serving.
                if (rebuild_kb) next_kb = std::make_shared<const KbIndex>(build_kb(next_law ? *next_law : *ready_law()));
                {
                    std::lock_guard g(mutex);
                    if (next_law) law = next_law;
                    if (next_kb) kb = next_kb;
                    law_rebuilding = false;
                    kb_indexing = false;
                }
                // Wakes wait_ready, whose condition may hold now that the flags are cleared.
                changed.notify_all();
            }
        } catch (const std::exception& e) {
            fail(e.what());
        }
    }
};

SemanticService::SemanticService(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// The indexer works on a raw pointer to Impl, so it is joined before impl_ is freed, which can
// take as long as a running build. If run was never called, there is no thread to join.
SemanticService::~SemanticService() {
    stop();
    if (impl_->indexer.joinable()) impl_->indexer.join();
}

// Does everything that can fail at start before any thread exists. The lock comes first, so a
// second process is turned away before it reads the method files or tries the port. Returning
// early releases the lock through its destructor. The port is bound on return, but requests are
// answered only once run is called.
std::expected<std::unique_ptr<SemanticService>, ServeFailure> SemanticService::open(ServeOptions options) {
    std::error_code ec;
    if (!fs::is_directory(options.home, ec)) {
        return std::unexpected(ServeFailure{kExitFailure, "服务目录不存在：" + options.home.string()});
    }
    auto lock = ServeLock::take(options.home);
    if (!lock) return std::unexpected(lock.error());
    auto method = read_lsa_method(options.home / kMethodRelativePath);
    if (!method) return std::unexpected(ServeFailure{kExitFailure, method.error()});
    auto facts = law_db_facts(options.law_db, method->config);
    if (!facts) return std::unexpected(ServeFailure{kExitFailure, facts.error()});
    if (options.kb_root && !fs::is_directory(*options.kb_root, ec)) {
        return std::unexpected(ServeFailure{kExitFailure, "知识库目录不存在：" + options.kb_root->string()});
    }
    auto impl = std::make_unique<Impl>(std::move(*lock));
    impl->method = std::move(*method);
    impl->law_facts = std::move(*facts);
    impl->law_stamp = file_stamp(options.law_db);
    if (options.kb_root) impl->kb_root_hash = local_kb::kb_root_hash(*options.kb_root);
    // Moved last, since the lines above still read the paths in options.
    impl->options = std::move(options);
    // The handlers capture the address of Impl; it lives on the heap behind a unique_ptr, so
    // handing the service around does not move it.
    impl->routes();
    // The port is ours alone: no SO_REUSEPORT (which the HTTP library sets
    // by default), so a process already listening there makes the start
    // fail instead of silently receiving part of the connections.
    impl->server.set_socket_options([](socket_t sock) {
        // Lets a restarted service bind the port while old connections on it are still in
        // TIME_WAIT.
        int yes = 1;
        ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (impl->options.port == 0) {
        // With port 0 the system picks a free port. The number is kept because port() reports it
        // and local_host compares Host headers with it.
        impl->port = impl->server.bind_to_any_port("127.0.0.1");
        if (impl->port <= 0) return std::unexpected(ServeFailure{kExitFailure, "无法监听 127.0.0.1"});
    } else {
        if (!impl->server.bind_to_port("127.0.0.1", impl->options.port)) {
            return std::unexpected(ServeFailure{kExitFailure, fmt::format("端口 {} 监听不了（可能已被占用）", impl->options.port)});
        }
        impl->port = impl->options.port;
    }
    return std::unique_ptr<SemanticService>(new SemanticService(std::move(impl)));
}

std::uint16_t SemanticService::port() const { return static_cast<std::uint16_t>(impl_->port); }

// Blocks until the service ends and gives the process exit code. The calling thread only
// coordinates: the indexer and the listener each have a thread of their own.
int SemanticService::run() {
    Impl* self = impl_.get();
    self->indexer = std::thread([self] { self->index(); });
    say(fmt::format("law-semantic {} 在 127.0.0.1:{} 上提供服务（{}）", kServiceVersion, self->port, kMethodName));
    // A local shared with the listener thread by reference; that is sound because the thread is
    // joined before run returns. It is guarded by the mutex.
    bool listener_done = false;
    std::thread listener([self, &listener_done] {
        self->server.listen_after_bind();
        {
            std::lock_guard g(self->mutex);
            listener_done = true;
        }
        self->changed.notify_all();
    });
    int code = kExitOk;
    bool ended = false;
    {
        std::unique_lock g(self->mutex);
        self->changed.wait(g, [&] { return self->stopping || self->failed_exit.has_value() || listener_done; });
        // Set for failures as well, so the indexer ends whichever of the three conditions woke
        // this thread.
        self->stopping = true;
        ended = listener_done;
        // An indexing failure wins over the other reasons. A listener that ended by itself counts
        // as a failure, and a plain stop gives kExitOk.
        code = self->failed_exit.value_or(listener_done ? kExitFailure : kExitOk);
    }
    self->changed.notify_all();
    // The listener is stopped from here, once its accept loop runs, so a
    // stop that comes early is never lost.
    while (!ended && !self->server.is_running()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        std::lock_guard g(self->mutex);
        // A listener that returned without ever accepting would keep is_running false for good;
        // this flag ends the wait in that case.
        ended = listener_done;
    }
    self->server.stop();
    listener.join();
    // The indexer may still be finishing a build at this point; the destructor waits for it.
    return code;
}

// Only asks for the end and does not wait for it. Calling it twice, or before run, is fine: run
// then finds stopping already set. It locks a mutex, so it must not be called from a signal
// handler.
void SemanticService::stop() {
    {
        std::lock_guard g(impl_->mutex);
        impl_->stopping = true;
    }
    impl_->changed.notify_all();
}

// True once the law index is in place with no rebuild pending or running and, if a knowledge base
// is served, its index is too. False when the limit passes first; a failed indexing does not cut
// the wait short.
bool SemanticService::wait_ready(std::chrono::milliseconds limit) {
    std::unique_lock g(impl_->mutex);
    return impl_->changed.wait_for(g, limit, [&] {
        return impl_->law && !impl_->law_dirty && !impl_->law_rebuilding &&
               (!impl_->kb_root_hash || (impl_->kb && !impl_->kb_indexing && !impl_->kb_dirty));
    });
}

// Builds and saves the law index without starting a service. The knowledge base's passages join
// the learning as in build_law, but here a failed save is an error, because the saved file is the
// whole result. The text returned on success is the summary line for the user.
std::expected<std::string, std::string> build_index_command(const fs::path& law_db, const fs::path& home,
                                                            const std::optional<fs::path>& kb_root) {
    auto method = read_lsa_method(home / kMethodRelativePath);
    if (!method) return std::unexpected(method.error());
    const auto start = Clock::now();
    std::vector<std::string> extra;
    if (kb_root) {
        for (auto& f : read_kb_files(*kb_root))
            for (const PassageSpan& s : cut_passages(f.text)) extra.push_back(f.text.substr(s.start, s.end - s.start));
    }
    auto built = build_law_index(law_db, *method, extra);
    if (!built) return std::unexpected(built.error());
    if (auto saved = save_law_index(*built, home / kIndexRelativePath); !saved) return std::unexpected(saved.error());
    return fmt::format("法条索引建好：{} 条，{} 个词项，{} 维，{:.1f} 秒", built->articles.size(), built->model.terms.size(),
                       built->model.dims(), std::chrono::duration<double>(Clock::now() - start).count());
}

}  // namespace qm::law_semantic_service
