/*
 * Runs print_html_pdf with JSON arguments and checks the exact answer texts, the files left behind
 * and their permissions. A shared fixture gives each test a work folder and points TMPDIR into the
 * same base folder, so print folders and page images can be inspected there. Tests that need real
 * rendering skip when Chromium is missing; the others use a browser path that does not exist, a
 * hanging shell script or a hook that throws. The last test builds preview files by hand and
 * checks which paths read_print_preview will open.
 */
#include "casework/office_tools/print_html_pdf.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <fstream>
#include <thread>

#include "fs_test_support.h"
#include "casework/independent_pi/test_fixture.h"

namespace qm::office_tools {
namespace {

namespace fs = std::filesystem;

// Tests that render a page skip when this path is missing. The argument, stop and worker tests run
// without that check.
const fs::path kChromium = "/usr/bin/chromium";

// Holds the state that goes into a print. The base fixture supplies the base folder, and its SetUp
// must run first because the work folder is looked up beneath it.
class PrintHtmlPdfTest : public independent_pi::testing::IndependentPiFixture {
protected:
    void SetUp() override {
        IndependentPiFixture::SetUp();
        // canonical throws if the folder does not exist, and it resolves links on the way, so
        // paths a test builds from work are already in their real form.
        work = fs::canonical(base / "work");
        // TMPDIR has named this folder since the fixture was constructed, but the folder itself is
        // made here, before a test can print.
        fs::create_directories(base / "tmp");
        context.cwd = work;
        options.browser = kChromium;
        // Chromium refuses to start as root with its sandbox.
        if (::geteuid() == 0) options.extra_args = {"--no-sandbox"};
    }
    fs::path page(const std::string& name, const std::string& html) {
        qm::testing::write_file(work / name, html);
        return work / name;
    }
    // context and options are read at call time, so a test can change the browser, limit or hook
    // between two prints.
    independent_pi::IndependentToolOutcome print(core::Json args) { return print_html_pdf(args, context, options); }
    fs::path work;
    independent_pi::IndependentToolContext context;
    PrintOptions options;
    // The print and preview folders go under the test's own folder.
    qm::testing::ScopedEnv temp{"TMPDIR", (base / "tmp").string()};
};

TEST_F(PrintHtmlPdfTest, TheArgumentsAreCheckedBeforeTheBrowserStarts) {
    // The upper-case ending must be accepted: the later rows use this page to get past the
    // html_path checks and fail on another argument.
    page("页.HTML", "<p>x</p>");
    page("页.xhtml", "<p>x</p>");
    qm::testing::TempDir outside;
    qm::testing::write_file(outside.path() / "外.html", "<p>x</p>");
    // The link itself lies in the work folder but its target does not, so a check of the written
    // path alone would let it through.
    fs::create_symlink(outside.path() / "外.html", work / "链.html");
    fs::create_directories(work / "夹.html");
    const fs::path big = work / "大.html";
    { std::ofstream(big) << "x"; }
    // One byte over 20 MiB. The size still rounds to 20.0 in the message, which is why the
    // expected text shows 20.0 MB exceeding 20 MB.
    fs::resize_file(big, 20ull * 1024 * 1024 + 1);
    struct Case {
        core::Json args;
        std::string text;
    };
    // The .xhtml page, the folder and the outside file all exist, so their refusals cannot come
    // from a missing file. Only 无.html is absent.
    const std::vector<Case> cases = {
        {core::Json::object(), "html_path 必填"},
        {{{"html_path", "页.xhtml"}}, "html_path 只支持 .html / .htm 文件"},
        {{{"html_path", "无.html"}}, "html_path 文件不存在或不可读"},
        {{{"html_path", "链.html"}}, "html_path 必须在本会话工作目录内"},
        {{{"html_path", (outside.path() / "外.html").string()}}, "html_path 必须在本会话工作目录内"},
        {{{"html_path", "夹.html"}}, "html_path 必须是普通文件"},
        {{{"html_path", "大.html"}}, "html_path 文件过大（20.0 MB），超过 20 MB 上限"},
        {{{"html_path", "页.HTML"}, {"path", 3}}, "path 必须是文字"},
        {{{"html_path", "页.HTML"}, {"path", "出.docx"}}, "只支持 .pdf 文件"},
        {{{"html_path", "页.HTML"}, {"preview_pages", "yes"}}, "preview_pages 必须是 true 或 false"},
    };
    for (const auto& c : cases) EXPECT_EQ(print(c.args).text, "print_html_pdf 失败：" + c.text) << c.args.dump();
    // With valid arguments and a browser path that does not exist, the failure moves on to the
    // launch, which shows that the rows above were refused earlier. The second print in the
    // message runs only if the expectation fails.
    options.browser = work / "没有的浏览器";
    EXPECT_TRUE(print({{"html_path", "页.HTML"}}).text.starts_with("print_html_pdf 失败：无法启动本机浏览器：")) << print({{"html_path", "页.HTML"}}).text;
}

TEST(PrintHtmlPdf, PageMarkersAndFileAddresses) {
    // Two, not three: /Type /Pages begins with the marker but goes on with a letter, while /Type
    // /Page/Parent is followed by a slash and counts.
    EXPECT_EQ(count_pdf_page_markers("<< /Type /Pages >> << /Type /Page >> << /Type /Page/Parent", "/Type /Page"), 2u);
    // A marker that ends exactly at the end of the data has no following character to look at and
    // must still count.
    EXPECT_EQ(count_pdf_page_markers("/Type/Page", "/Type/Page"), 1u);
    // Each UTF-8 byte outside ASCII is escaped by itself, so 我 becomes %E6%88%91, and the space
    // becomes %20. Slashes and the dot stay as they are.
    EXPECT_EQ(html_file_url("/tmp/我的 页.html"), "file:///tmp/%E6%88%91%E7%9A%84%20%E9%A1%B5.html");
    EXPECT_FALSE(html_file_url("相对.html"));
}

TEST_F(PrintHtmlPdfTest, ATrialPrintGivesItsPagesAndAPrintWithPathKeepsThePdf) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no Chromium on this machine";
    // A loopback server the page asks for a picture must see nothing.
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    ASSERT_GE(listener, 0);
    // The zeroed address leaves the port at 0, so the system picks a free one at bind; getsockname
    // reads it back for the page's picture link.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    socklen_t len = sizeof addr;
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    std::string html = "<html><body><img src=\"http://127.0.0.1:" + std::to_string(port) + "/x.png\">";
    // Three blocks with a break after each must give three pages, so the break after the last
    // block may not add a blank fourth.
    for (int i = 1; i <= 3; ++i) html += "<div style=\"page-break-after: always\">第 " + std::to_string(i) + " 页</div>";
    page("三页.html", html + "</body></html>");

    const auto trial = print({{"html_path", "三页.html"}});
    ASSERT_FALSE(trial.is_error) << trial.text;
    EXPECT_TRUE(trial.text.starts_with("试印完成，共 3 页（未保存到文件夹）。\n逐页预览图（用 read 逐张查看）：\n")) << trial.text;
    EXPECT_TRUE(trial.text.ends_with("\n请逐页看图，检查内容被裁、页脚压字、空白页、表格断行；改完 HTML 再试印，确认后带 path 正式出件。"));
    for (int i = 1; i <= 3; ++i) {
        const std::string name = "/p-" + std::to_string(i) + ".png\n";
        // Finds the line that ends in, say, /p-1.png and takes it from the previous newline up to,
        // but without, its own newline. The name holds that newline, hence the minus one in the
        // length.
        const std::size_t at = trial.text.find(name);
        ASSERT_NE(at, std::string::npos) << trial.text;
        const std::size_t start = trial.text.rfind('\n', at) + 1;
        const fs::path image = trial.text.substr(start, at + name.size() - 1 - start);
        EXPECT_TRUE(fs::is_regular_file(image));
        EXPECT_TRUE(image.string().starts_with((base / "tmp" / "quillmark-pdf-check").string())) << image;
        // The window gets the same images as a list, and can read them.
        ASSERT_EQ(trial.preview_images.size(), 3u);
        EXPECT_EQ(trial.preview_images[i - 1], image.string());
        const auto png = read_print_preview(image);
        ASSERT_TRUE(png) << png.error();
        EXPECT_TRUE(png->starts_with("\x89PNG"));
    }
    // Nobody accepts on this socket, so a connection made at any time during the print would still
    // be queued and make it readable. With a timeout of 0, poll answers at once, and 0 means
    // nothing is waiting.
    pollfd pending{listener, POLLIN, 0};
    EXPECT_EQ(::poll(&pending, 1, 0), 0) << "the page reached the loopback server";
    ::close(listener);

    // With a path the answer names the kept file as it was given, relative to the work folder.
    // With previews off it lists no image paths but keeps the advice to look at the pages.
    const auto kept = print({{"html_path", "三页.html"}, {"path", "产出/三页.pdf"}, {"preview_pages", false}});
    EXPECT_EQ(kept.text,
              "已打印「产出/三页.pdf」，共 3 页，排版：网页版式（本机 Chrome 打印）。\n"
              "请逐页看图，检查内容被裁、页脚压字、空白页、表格断行；改完 HTML 再试印，确认后带 path 正式出件。");
    std::ifstream in(work / "产出" / "三页.pdf", std::ios::binary);
    // The buffer starts as four zero bytes, so a missing or shorter file fails the comparison
    // below.
    std::string head(4, '\0');
    in.read(head.data(), 4);
    EXPECT_EQ(head, "%PDF");
}

TEST_F(PrintHtmlPdfTest, APageThatNeverFinishesIsKilledAtTheLimit) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no Chromium on this machine";
    page("死循环.html", "<html><body><p>x</p><script>for (;;) {}</script></body></html>");
    // The script never returns, so only the limit can end this print. The expected message repeats
    // the 3 seconds set here.
    options.time_limit = std::chrono::seconds(3);
    EXPECT_EQ(print({{"html_path", "死循环.html"}}).text,
              "print_html_pdf 失败：浏览器打印超过 3 秒仍未完成，已终止；请检查 HTML 里有没有死循环脚本或体量过大的内容");
}

mode_t mode_of(const fs::path& path) {
    struct stat st {};
    // lstat reports a link itself, not its target. The mask keeps the permission, set-id and
    // sticky bits; a failed call gives 0, which matches none of the expected modes.
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(PrintHtmlPdfTest, PageImagesAreTheUsersOwnAndAnotherUsersFolderIsNeverUsed) {
    if (!fs::exists(kChromium)) GTEST_SKIP() << "no Chromium on this machine";
    page("一页.html", "<p>第一页</p>");
    const fs::path root = base / "tmp" / "quillmark-pdf-check";
    struct Case {
        const char* name;
        std::optional<uid_t> owner;  // of a root folder made beforehand; none: no folder yet
        bool images;
    };
    // The owner decides: a missing folder is created and our own is tightened, but a folder of
    // another user gives a print without images.
    const std::vector<Case> cases = {
        {"no folder yet", std::nullopt, true},
        {"our own open folder", ::geteuid(), true},
        {"another user's folder", ::geteuid() + 4242, false},
    };
    for (const auto& c : cases) {
        fs::remove_all(root);
        if (c.owner) {
            fs::create_directory(root);
            // Open to everybody, so our own folder must be narrowed to 0700, and writing into the
            // foreign one would not fail for lack of permission. Its refusal has to come from the
            // owner check.
            fs::permissions(root, fs::perms::all);
            // Giving a folder to another user needs root; a group of -1 leaves the group
            // unchanged. Without root this row is reported as a failure, not skipped, and the loop
            // goes on.
            if (*c.owner != ::geteuid() && ::chown(root.c_str(), *c.owner, static_cast<gid_t>(-1)) != 0) {
                ADD_FAILURE() << c.name << ": the test cannot give the folder away (needs root)";
                continue;
            }
        }
        const auto trial = print({{"html_path", "一页.html"}});
        ASSERT_FALSE(trial.is_error) << c.name << ": " << trial.text;
        // A missing preview is no error of the print: the page count still comes back, with a note
        // in place of the images.
        if (!c.images) {
            EXPECT_TRUE(trial.preview_images.empty()) << c.name;
            EXPECT_NE(trial.text.find("未能生成页图（无法创建临时目录）"), std::string::npos) << trial.text;
            EXPECT_TRUE(fs::is_empty(root)) << c.name << ": something was written into another user's folder";
            continue;
        }
        ASSERT_FALSE(trial.preview_images.empty()) << c.name << ": " << trial.text;
        const fs::path image = trial.preview_images.front();
        EXPECT_EQ(mode_of(root), 0700u) << c.name;
        EXPECT_EQ(mode_of(image.parent_path()), 0700u) << c.name;
        EXPECT_EQ(mode_of(image), 0600u) << c.name;
    }
}

// A stand-in browser that tells its process id and then hangs.
fs::path hanging_browser(const fs::path& folder, const fs::path& pid_file) {
    const fs::path script = folder / "browser.sh";
    // The id is written to a .part file and then renamed, so whoever sees the pid file finds it
    // complete. exec replaces the shell with sleep under the same process id, so the recorded id
    // is that of the hanging process.
    qm::testing::write_file(script, "#!/bin/sh\necho $$ > '" + pid_file.string() + ".part' && mv '" + pid_file.string() +
                                        ".part' '" + pid_file.string() + "'\nexec sleep 120\n");
    fs::permissions(script, fs::perms::owner_all);
    return script;
}

TEST_F(PrintHtmlPdfTest, AStopOfTheTurnKillsTheBrowserAndKeepsNothing) {
    page("页.html", "<p>x</p>");
    const fs::path pid_file = base / "browser.pid";
    options.browser = hanging_browser(base, pid_file);
    // Far longer than the stop needs, so the print ends through the cancel and not through the
    // time limit.
    options.time_limit = std::chrono::seconds(120);
    context.cancel = core::CancelToken();
    std::atomic<bool> done{false};
    std::thread stopper([&] {
        // Stop only once the browser runs, as a user would.
        while (!done && !fs::exists(pid_file)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        context.cancel.cancel();
    });
    const auto printed = print({{"html_path", "页.html"}, {"path", (work / "出.pdf").string()}});
    // Releases the stopper if the print returned before the pid file appeared; otherwise its loop
    // would not end and join would wait forever.
    done = true;
    stopper.join();
    EXPECT_EQ(printed.text, "print_html_pdf 失败：打印已停止，没有生成文件");
    EXPECT_FALSE(fs::exists(work / "出.pdf"));
    std::ifstream in(pid_file);
    pid_t pid = 0;
    ASSERT_TRUE(in >> pid);
    errno = 0;
    // Signal 0 delivers nothing and only asks whether the process exists. A killed child that has
    // not been waited for still exists, so ESRCH proves it was both ended and collected.
    EXPECT_EQ(::kill(pid, 0), -1) << "the browser still runs";
    EXPECT_EQ(errno, ESRCH);
    for (const auto& e : fs::directory_iterator(base / "tmp"))
        EXPECT_FALSE(e.path().filename().string().starts_with("quillmark-print-")) << "the print folder stayed: " << e.path();
}

TEST_F(PrintHtmlPdfTest, APrintWhoseWorkerEndsAbnormallyIsAFailure) {
    page("页.html", "<p>x</p>");
    // The exception must not escape from the print or end the test program; it has to come back as
    // an ordinary failure text.
    options.on_worker_start = [] { throw std::runtime_error("worker gone"); };
    const auto printed = print({{"html_path", "页.html"}});
    EXPECT_TRUE(printed.is_error);
    EXPECT_EQ(printed.text, "print_html_pdf 失败：打印任务异常中断，请重试");
}

TEST_F(PrintHtmlPdfTest, OnlyATrialPrintsPageImagesCanBeRead) {
    const fs::path root = base / "tmp" / "quillmark-pdf-check";
    const std::string run = "0f8c2d1e-4b6a-4c3d-9e8f-1a2b3c4d5e6f";
    fs::create_directories(root / run);
    qm::testing::write_file(root / run / "p-1.png", "\x89PNG page one");
    qm::testing::write_file(root / run / "p-12.png", "\x89PNG page twelve");
    // These three files exist, so their refusal has to come from the name: page number 13, a
    // leading zero, and a name that is no page image.
    qm::testing::write_file(root / run / "p-13.png", "x");
    qm::testing::write_file(root / run / "p-01.png", "x");
    qm::testing::write_file(root / run / "notes.txt", "x");
    qm::testing::write_file(work / "秘密.txt", "secret");
    fs::create_symlink(work / "秘密.txt", root / run / "p-2.png");
    fs::create_directories(root / run / "p-3.png");
    // The name has the form of a run folder, but the entry is a link out of the preview root.
    // Checking only the last path component would miss it.
    const std::string linked = "11111111-2222-4333-8444-555555555555";
    fs::create_directories(work / "夹");
    qm::testing::write_file(work / "夹" / "p-1.png", "secret");
    fs::create_directory_symlink(work / "夹", root / linked);
    const fs::path big = root / run / "p-4.png";
    { std::ofstream(big) << "x"; }
    // One byte over 4 MiB. The name is acceptable, so this file gets the size answer instead of
    // the general refusal.
    fs::resize_file(big, 4ull * 1024 * 1024 + 1);
    struct Case {
        fs::path path;
        std::string answer;  // the bytes, or the refusal
        bool read;
    };
    const std::string refused = "只能查看试印生成的页图";
    // p-5.png is missing but well named, so it is reported as gone. The ABCDEFGH folder is missing
    // too, yet gets the general refusal, so the form of the name is judged before existence. The
    // path through .. leads to a readable image and is still refused as written.
    const std::vector<Case> cases = {
        {root / run / "p-1.png", "\x89PNG page one", true},
        {root / run / "p-12.png", "\x89PNG page twelve", true},
        {root / run / "p-13.png", refused, false},
        {root / run / "p-01.png", refused, false},
        {root / run / "notes.txt", refused, false},
        {root / run / "p-2.png", refused, false},                           // a link
        {root / run / "p-3.png", refused, false},                           // a folder
        {root / linked / "p-1.png", refused, false},                        // a linked run folder
        {root / run / "p-4.png", "页图过大，无法显示", false},
        {root / run / "p-5.png", "页图已不存在，请重新试印", false},
        {root / run / ".." / run / "p-1.png", refused, false},
        {root / "ABCDEFGH-2222-4333-8444-555555555555" / "p-1.png", refused, false},
        {root / "p-1.png", refused, false},
        {work / "p-1.png", refused, false},
        {fs::path("quillmark-pdf-check") / run / "p-1.png", refused, false},
    };
    for (const auto& c : cases) {
        const auto got = read_print_preview(c.path);
        EXPECT_EQ(got.has_value(), c.read) << c.path;
        EXPECT_EQ(got ? *got : got.error(), c.answer) << c.path;
    }
}

}  // namespace
}  // namespace qm::office_tools
