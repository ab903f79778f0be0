/*
 * Checks the package manifest reader, the version parser, the package check, the home check and
 * the home detection against real files in a temporary folder. Most cases write a manifest or lay
 * out a small service folder, call one function and compare the exact Chinese text the user would
 * see. The tests build on each other's subject: reading a manifest comes first, then judging a
 * package by it, then choosing a home and reporting its status as JSON. The last fixture test
 * takes its locations from the environment instead of the temporary folder, so it cleans up after
 * itself.
 */
#include "law/law_semantic/law_semantic_package.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "foundation/core/utf8.h"
#include "fs_test_support.h"

namespace qm::diagnostics {
namespace {

namespace fs = std::filesystem;

// Each test gets a fresh fixture object and so its own folder. The helpers are static because they
// depend on nothing but their arguments.
class LawSemanticTest : public ::testing::Test {
protected:
    static void write(const fs::path& p, const std::string& content) { qm::testing::write_file(p, content); }
    qm::testing::TempDir tmp_;
    // Must stay below tmp_: members are initialised in declaration order, and this one reads
    // tmp_.path().
    const fs::path dir_ = tmp_.path();
    // A service folder with everything the check looks for.
    static void make_complete_home(const fs::path& home, bool nested_exe = true) {
        // The program may sit in either of two places, and the flag picks which one is laid out.
        // The contents are dummies: the tests expect this home to pass, so the check goes by
        // presence and kind of entry and does not open the index as a database.
        write(nested_exe ? home / "target" / "release" / "law-semantic" : home / "law-semantic", "#!");
        write(home / "data" / "semantic-lsa-zh.db", "db");
        // The model folder stays empty, which is enough for the home check to accept it.
        fs::create_directories(home / "models" / "lsa-zh");
    }
    // Both arguments are pasted into the JSON text unescaped. A version with special characters
    // must therefore arrive already JSON-escaped, and `extra` must begin with a comma, as in
    // `,"files":{}`.
    static std::string manifest(const std::string& version = "1.2.3", const std::string& extra = "") {
        return R"({"schema":1,"name":"law-semantic","version":")" + version + R"(","platform":"linux-x64")" +
               extra + "}";
    }
};

TEST_F(LawSemanticTest, ManifestReadingRefusesWhatIsNotAPlainSmallFile) {
    const fs::path file = dir_ / "law-semantic-package.json";
    write(file, manifest());
    ASSERT_TRUE(read_law_semantic_manifest(file)) << read_law_semantic_manifest(file).error().text();

    // Folds success and failure into one string, so that a wrong outcome shows its text in the
    // test output.
    auto text_of = [](const fs::path& p) {
        auto r = read_law_semantic_manifest(p);
        return r ? std::string("ok") : r.error().text();
    };
    EXPECT_EQ(text_of(dir_ / "missing.json"), "读不到清单：No such file or directory (os error 2)");
    EXPECT_EQ(text_of(dir_), "清单不是普通文件");
    // The link points at the manifest that was just read successfully, so the refusal can come
    // from nothing but the link itself.
    fs::create_symlink(file, dir_ / "link.json");
    EXPECT_EQ(text_of(dir_ / "link.json"), "清单不是普通文件");
    // Opening a FIFO for reading normally blocks until a writer appears, and there is none here. A
    // reader that opened it in the plain way would hang this test instead of failing it.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.json").c_str(), 0600), 0);
    EXPECT_EQ(text_of(dir_ / "fifo.json"), "清单不是普通文件");

    // Exactly 1 MiB is read; one byte more is refused.
    std::string big = manifest();
    // Trailing spaces are legal after a JSON value, so the padding changes the size to 1,048,576
    // bytes without touching the meaning. A refusal could then be blamed on the size alone.
    big += std::string(kLawSemanticManifestMaxBytes - big.size(), ' ');
    write(dir_ / "big.json", big);
    EXPECT_EQ(text_of(dir_ / "big.json"), "ok");
    write(dir_ / "big.json", big + " ");
    EXPECT_EQ(text_of(dir_ / "big.json"), "清单文件太大");

    // The bytes FF and FE cannot occur in UTF-8. The fault counts as a failure to read (读不到清单),
    // not as a format error, so the encoding is checked before the JSON is parsed.
    write(dir_ / "bad.json", "\xff\xfe{}");
    EXPECT_EQ(text_of(dir_ / "bad.json"), "读不到清单：stream did not contain valid UTF-8");
}

// Root ignores permission bits, so the refusal has to be provoked as another user, and switching
// to that user in turn needs root. Without root the test is skipped.
TEST_F(LawSemanticTest, ManifestWithoutReadPermissionIsUnreadable) {
    if (!qm::testing::running_as_root()) GTEST_SKIP() << "needs root to drop to another user";
    qm::testing::SharedTempDir shared;
    const fs::path file = shared.path() / "law-semantic-package.json";
    write(file, manifest());
    ::chmod(file.c_str(), 0600);
    // Reads inside the callback, where the user has been dropped, and hands back plain text for
    // the comparison outside.
    const std::string text = qm::testing::run_as_nobody([&] {
        auto r = read_law_semantic_manifest(file);
        return r ? std::string("ok") : r.error().text();
    });
    EXPECT_EQ(text, "读不到清单：Permission denied (os error 13)");
}

TEST_F(LawSemanticTest, ManifestFormatErrorsCarryTheReadersText) {
    struct Case {
        std::string text;
        std::string expected;
    };
    // The columns count from 1 and point at the last character consumed. In the duplicate case
    // `{"schema":1,` takes 12 characters and the second `"schema"` 8 more, giving column 20. A
    // missing field is noticed at the closing brace, here column 52. 4294967296 is 2^32, one more
    // than a u32 holds, so it is an invalid value and not an invalid type.
    const std::vector<Case> cases = {
        {"{", "清单格式不对：EOF while parsing an object at line 1 column 1"},
        {R"({"schema":1,"name":"law-semantic","version":"1.0.0"})",
         "清单格式不对：missing field `platform` at line 1 column 52"},
        {R"({"schema":1,"schema":1,"name":"law-semantic","version":"1","platform":"p"})",
         "清单格式不对：duplicate field `schema` at line 1 column 20"},
        {R"({"schema":"1","name":"law-semantic","version":"1","platform":"p"})",
         "清单格式不对：invalid type: string \"1\", expected u32 at line 1 column 13"},
        {R"({"schema":4294967296,"name":"n","version":"1","platform":"p"})",
         "清单格式不对：invalid value: integer `4294967296`, expected u32 at line 1 column 20"},
        {R"({"schema":1,"name":"n","version":"1","platform":"p","files":{"a":1}})",
         "清单格式不对：invalid type: integer `1`, expected a string at line 1 column 66"},
    };
    for (const auto& c : cases) {
        auto r = parse_law_semantic_manifest(c.text);
        // Must stop the test on an unexpected success, because calling error() on a result that
        // holds a value is undefined.
        ASSERT_FALSE(r) << c.text;
        EXPECT_EQ(r.error().text(), c.expected) << c.text;
    }
}

// Keys the reader does not know are skipped at the top level (`extra`) and inside `law_index`
// (`rows`), so a manifest may carry additional data without being refused.
TEST_F(LawSemanticTest, ManifestOptionalPartsAndUnknownKeys) {
    auto bare = parse_law_semantic_manifest(manifest("1.0.0", R"(,"extra":{"x":[1]})"));
    ASSERT_TRUE(bare);
    EXPECT_FALSE(bare->law_index);
    EXPECT_TRUE(bare->files.empty());

    auto full = parse_law_semantic_manifest(
        manifest("1.0.0", R"(,"law_index":{"corpus_version":"2025-01","rows":3},"files":{"a/b.db":"ABC"})"));
    ASSERT_TRUE(full);
    ASSERT_TRUE(full->law_index);
    EXPECT_EQ(full->law_index->corpus_version, "2025-01");
    // The checksum comes back exactly as written. The parser neither lowers its case nor checks
    // that it looks like a SHA-256; comparing is left to the package check.
    EXPECT_EQ(full->files.at("a/b.db"), "ABC");

    // An explicit null counts the same as leaving the key out.
    auto null_index = parse_law_semantic_manifest(manifest("1.0.0", R"(,"law_index":null)"));
    ASSERT_TRUE(null_index);
    EXPECT_FALSE(null_index->law_index);
}

TEST(ServiceVersion, ReadsMajorMinorPatch) {
    struct Case {
        std::string text;
        std::optional<ServiceVersion> expected;
    };
    // Each part is read up to its first non-digit, and a part without leading digits counts as 0,
    // so "1.0.x" gives 1.0.0. Three parts are required, hence "1.2" fails, while a fourth is
    // ignored. 4294967295 is the largest value a part can hold; one more yields nothing instead of
    // wrapping round to 0.
    const std::vector<Case> cases = {
        {"1.2.3", ServiceVersion{1, 2, 3}},
        {"release 1.2.3", ServiceVersion{1, 2, 3}},
        {"law-semantic 0.2.1", ServiceVersion{0, 2, 1}},
        {"1.2.3-beta", ServiceVersion{1, 2, 3}},
        {"1..3", ServiceVersion{1, 0, 3}},
        {"1.0.x", ServiceVersion{1, 0, 0}},
        {"1.2.3.4", ServiceVersion{1, 2, 3}},
        {"  1.2.3\n", ServiceVersion{1, 2, 3}},
        {"4294967295.0.0", ServiceVersion{4294967295u, 0, 0}},
        {"4294967296.0.0", std::nullopt},
        {"1.99999999999999999999.0", std::nullopt},
        {"v1.2.3", std::nullopt},
        {"1.2", std::nullopt},
        {"", std::nullopt},
        {"version unknown", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parse_service_version(c.text), c.expected) << c.text;
}

TEST_F(LawSemanticTest, PackageCheckAnswersTheFirstFault) {
    // One checksum is in upper case while the package map below has it in lower case, so cases
    // built on this text also rely on the comparison ignoring the case of the listed value.
    const std::string files = R"(,"files":{"data/x.db":"AB12","law-semantic":"cd34"})";
    // Includes the manifest's own entry, as a listing of the unpacked folder would. The check must
    // leave it out, or it would be reported as an unlisted file.
    const std::map<std::string, std::string> package = {
        {"data/x.db", "ab12"}, {"law-semantic", "cd34"}, {"law-semantic-package.json", "ffff"}};
    struct Case {
        std::string manifest;
        std::map<std::string, std::string> package;
        std::string expected;
    };
    const std::string label60 = std::string(60, 'n');
    // The wrong schema, name and platform rows list no files although the package has some, so
    // they also pin the order: these fields are judged before the file list. Text taken from a
    // package is cleaned before display. In the LICENSES row the escape character goes, leaving
    // "LICENSES/[31m" with 13 characters, and the cut at 60 leaves room for 47 of the 60 n's.
    const std::vector<Case> cases = {
        {"{", package, "安装包里的清单有问题：清单格式不对：EOF while parsing an object at line 1 column 1"},
        {R"({"schema":2,"name":"law-semantic","version":"1.2.3","platform":"linux-x64"})", package,
         "安装包的清单版本卷宗台不认识，请更新卷宗台或换一个安装包"},
        {R"({"schema":1,"name":"law-search","version":"1.2.3","platform":"linux-x64"})", package,
         "这不是本机语义检索服务的安装包"},
        {R"({"schema":1,"name":"law-semantic","version":"1.2.3","platform":"windows-x64\u0007\n"})", package,
         "这个安装包是 windows-x64 版的，这台电脑需要 linux-x64 版"},
        {manifest("v1.2.3", files), package, "安装包清单里的版本号不合法"},
        {manifest("1.2.3", R"(,"files":{"data/x.db":"ab12","law-semantic":"cd34","models/m":"00"})"), package,
         "安装包清单里列了包里没有的文件 「models/m」，不予安装"},
        {manifest("1.2.3", R"(,"files":{"data/x.db":"ab12","law-semantic":"cd34","law-semantic-package.json":"ffff"})"),
         package, "安装包清单里列了包里没有的文件 「law-semantic-package.json」，不予安装"},
        {manifest("1.2.3", R"(,"files":{"data/x.db":"ab12"})"), package,
         "安装包里有清单没列出的文件 「law-semantic」，不予安装"},
        {manifest("1.2.3", files),
         {{"data/x.db", "ab12"}, {"law-semantic", "cd34"}, {"LICENSES/\x1b[31m" + label60 + "tail.txt", "00"}},
         "安装包里有清单没列出的文件 「LICENSES/[31m" + std::string(47, 'n') + "」，不予安装"},
        {manifest("1.2.3", R"(,"files":{"data/x.db":"ab13","law-semantic":"cd34"})"), package,
         "文件 「data/x.db」 的校验值与清单不一致，安装包可能已损坏，请重新下载"},
    };
    for (const auto& c : cases) {
        write(dir_ / "law-semantic-package.json", c.manifest);
        // Apart from the manifest, none of the package's files exist in dir_. The check has to
        // work from the checksums in the map and cannot hash files on disk.
        auto r = verify_law_semantic_package(dir_, "linux-x64", c.package);
        ASSERT_FALSE(r) << c.manifest;
        EXPECT_EQ(r.error().text(), c.expected) << c.manifest;
    }

    // Upper-case listed checksums match; the manifest itself is never listed.
    write(dir_ / "law-semantic-package.json", manifest("release 2.0.1-rc1", files));
    auto ok = verify_law_semantic_package(dir_, "linux-x64", package);
    ASSERT_TRUE(ok) << ok.error().text();
    // The inner parentheses keep the macro from splitting the braced value at its commas. The
    // parsed numbers and the manifest's original text are both kept, as the next check shows.
    EXPECT_EQ(ok->version, (ServiceVersion{2, 0, 1}));
    EXPECT_EQ(ok->manifest.version, "release 2.0.1-rc1");

    fs::remove(dir_ / "law-semantic-package.json");
    auto missing = verify_law_semantic_package(dir_, "linux-x64", package);
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().text(), "安装包里的清单有问题：读不到清单：No such file or directory (os error 2)");
}

TEST_F(LawSemanticTest, InstalledVersionsAreSanitised) {
    // 45 nines and the 5 characters of ".0.0a" make 50, ten more than the limit, so the result
    // expected below is 40 nines.
    const std::string fifty = std::string(45, '9') + ".0.0a";
    // The doubled backslash puts the JSON escape \n into the file, which the parser turns into a
    // real line break. Removing that control character joins the pieces into "1.2.3".
    write(dir_ / "law-semantic-package.json",
          manifest("1.2\\n.3", R"(,"law_index":{"corpus_version":")" + fifty + R"("})"));
    auto info = manifest_versions(dir_);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->version, "1.2.3");
    EXPECT_EQ(info->law_index_corpus_version, fifty.substr(0, 40));

    struct Case {
        std::string manifest;
        bool has_versions;
        std::optional<std::string> corpus;
    };
    // U+0001 and U+0085 come from the two separate control ranges; with both removed nothing is
    // left, and an empty version is reported as absent. Chinese text passes unchanged. The name
    // has to match in full, so "law-semantic-x" gives no versions at all.
    const std::vector<Case> cases = {
        {manifest("1.0.0"), true, std::nullopt},
        {manifest("1.0.0", R"(,"law_index":{"corpus_version":"\u0001\u0085"})"), true, std::nullopt},
        {manifest("1.0.0", R"(,"law_index":{"corpus_version":null})"), true, std::nullopt},
        {manifest("1.0.0", R"(,"law_index":{"corpus_version":"法规库 2025"})"), true, "法规库 2025"},
        {R"({"schema":2,"name":"law-semantic","version":"1","platform":"p"})", false, std::nullopt},
        {R"({"schema":1,"name":"law-semantic-x","version":"1","platform":"p"})", false, std::nullopt},
        {"not json", false, std::nullopt},
    };
    for (const auto& c : cases) {
        write(dir_ / "law-semantic-package.json", c.manifest);
        auto got = manifest_versions(dir_);
        ASSERT_EQ(got.has_value(), c.has_versions) << c.manifest;
        if (got) {
            EXPECT_EQ(got->law_index_corpus_version, c.corpus) << c.manifest;
        }
    }
    EXPECT_FALSE(manifest_versions(dir_ / "nowhere"));
}

TEST_F(LawSemanticTest, HomeCheckNamesWhatIsMissing) {
    make_complete_home(dir_ / "nested");
    auto nested = check_law_semantic_home(dir_ / "nested");
    ASSERT_TRUE(nested) << nested.error().text();
    // The expected path starts from the canonical home because the check resolves the folder
    // first. Comparing with the plain path would fail wherever the temporary folder is reached
    // through a link.
    EXPECT_EQ(nested->exe, fs::canonical(dir_ / "nested") / "target" / "release" / "law-semantic");

    make_complete_home(dir_ / "flat", false);
    auto flat = check_law_semantic_home(dir_ / "flat");
    ASSERT_TRUE(flat) << flat.error().text();
    EXPECT_EQ(flat->exe.filename(), "law-semantic");

    fs::create_directories(dir_ / "empty");
    // Everything missing is collected into one message, in the order program, index, model, so the
    // user learns of all gaps at once.
    EXPECT_EQ(check_law_semantic_home(dir_ / "empty").error().text(),
              "服务目录里缺少：服务程序（target/release/law-semantic 或 law-semantic）；索引 "
              "data/semantic-lsa-zh.db；模型 models/lsa-zh");

    // A linked program is never taken, even when the target is fine.
    make_complete_home(dir_ / "linked", false);
    // Moves the real program out and links back to it, so the target exists and is a regular file.
    // The message names the link instead of calling the program missing.
    fs::rename(dir_ / "linked" / "law-semantic", dir_ / "real-exe");
    fs::create_symlink(dir_ / "real-exe", dir_ / "linked" / "law-semantic");
    EXPECT_EQ(check_law_semantic_home(dir_ / "linked").error().text(),
              "服务目录里缺少：服务程序 law-semantic 是符号链接，不予启动");

    // A folder where the program should be is passed over.
    make_complete_home(dir_ / "dir-exe", false);
    // The flat program has to go, because the check would otherwise fall back to it after passing
    // over the folder, and the home would be accepted.
    fs::remove(dir_ / "dir-exe" / "law-semantic");
    fs::create_directories(dir_ / "dir-exe" / "target" / "release" / "law-semantic");
    EXPECT_EQ(check_law_semantic_home(dir_ / "dir-exe").error().text(),
              "服务目录里缺少：服务程序（target/release/law-semantic 或 law-semantic）");

    write(dir_ / "file", "x");
    EXPECT_EQ(check_law_semantic_home(dir_ / "file").error().text(), "服务目录不存在或不是文件夹");
    EXPECT_EQ(check_law_semantic_home(dir_ / "nowhere").error().text(), "服务目录不存在或不是文件夹");
}

// Walks one pair of locations through growing states, so the order of the steps matters: nothing,
// incomplete fixed, added profile folder, complete fixed, then an unknown schema. Passing the
// locations in keeps the result independent of what is installed on the computer.
TEST_F(LawSemanticTest, DefaultHomePrefersACompleteFixedLocation) {
    const fs::path fixed = dir_ / "local" / "law-semantic";
    const fs::path profile = dir_ / "home" / "law-semantic";
    const LawSemanticLocations both{fixed, profile};

    // Nothing anywhere: the profile location, which does not exist yet.
    EXPECT_EQ(default_law_semantic_home(both), profile);
    // With a single candidate that one is answered even though it does not exist, so a returned
    // path is no proof that a service is there.
    EXPECT_EQ(default_law_semantic_home(LawSemanticLocations{fixed, std::nullopt}), fixed);
    EXPECT_EQ(default_law_semantic_home(LawSemanticLocations{}), std::nullopt);
    const auto nothing = law_semantic_home_status(default_law_semantic_home(both), both);
    // A home that does not exist is not a problem to report: found is false, and both home and
    // problem are null.
    EXPECT_EQ(law_semantic_home_status_json_text(nothing),
              R"({"found":false,"home":null,"problem":null,"fixed_location":false,"package_version":null,)"
              R"("law_index_corpus_version":null})");

    // Only an incomplete fixed location: found, with what is missing.
    fs::create_directories(fixed / "models" / "lsa-zh");
    EXPECT_EQ(default_law_semantic_home(both), fixed);
    const auto incomplete = law_semantic_home_status(fixed, both);
    EXPECT_TRUE(incomplete.found);
    EXPECT_TRUE(incomplete.fixed_location);
    EXPECT_EQ(incomplete.problem,
              "服务目录里缺少：服务程序（target/release/law-semantic 或 law-semantic）；索引 "
              "data/semantic-lsa-zh.db");

    // An incomplete fixed location loses to a folder in the profile.
    fs::create_directories(profile);
    EXPECT_EQ(default_law_semantic_home(both), profile);
    const auto at_profile = law_semantic_home_status(profile, both);
    EXPECT_TRUE(at_profile.found);
    EXPECT_FALSE(at_profile.fixed_location);
    EXPECT_EQ(at_profile.home, fs::canonical(profile).string());

    // A complete fixed location wins over the profile folder.
    make_complete_home(fixed);
    // Fifty ones without a dot are no readable version for the parser, yet the status shows the
    // first 40 of them: it carries display text and does not require major.minor.patch. The empty
    // corpus version turns into no value.
    write(fixed / "law-semantic-package.json",
          manifest(std::string(50, '1'), R"(,"law_index":{"corpus_version":""})"));
    EXPECT_EQ(default_law_semantic_home(both), fixed);
    const auto complete = law_semantic_home_status(fixed, both);
    EXPECT_TRUE(complete.found);
    EXPECT_TRUE(complete.fixed_location);
    EXPECT_EQ(complete.problem, std::nullopt);
    EXPECT_EQ(complete.package_version, std::string(40, '1'));
    EXPECT_EQ(complete.law_index_corpus_version, std::nullopt);

    // The fixed location reached through a link is still the fixed location.
    fs::create_directory_symlink(fixed, dir_ / "alias");
    // Comparing the paths as written would fail here, since "alias" and the fixed path differ;
    // both have to be resolved first.
    EXPECT_TRUE(law_semantic_home_status(dir_ / "alias", both).fixed_location);
    EXPECT_EQ(law_semantic_home_status(dir_ / "alias", both).home, fs::canonical(fixed).string());

    // A schema the program does not know: found, without versions.
    write(fixed / "law-semantic-package.json",
          R"({"schema":2,"name":"law-semantic","version":"9.9.9","platform":"linux-x64"})");
    const auto unknown = law_semantic_home_status(fixed, both);
    EXPECT_TRUE(unknown.found);
    EXPECT_EQ(unknown.package_version, std::nullopt);

    EXPECT_FALSE(law_semantic_home_status(std::nullopt, both).found);
    EXPECT_FALSE(law_semantic_home_status(dir_ / "home" / "nowhere", both).found);
}

// Works on the locations taken from the environment. It needs XDG_DATA_HOME to be set and no
// service folder at either location when it starts, otherwise the first detection would already
// find one.
TEST_F(LawSemanticTest, DetectionUsesTheDataHomeAndTheHomeFolder) {
    const auto locations = law_semantic_locations();
    // Guards the dereferences below, as either location may be empty when its base folder cannot
    // be determined.
    ASSERT_TRUE(locations.fixed && locations.profile);
    EXPECT_EQ(*locations.fixed, fs::path(std::getenv("XDG_DATA_HOME")) / "law-semantic");
    EXPECT_EQ(locations.profile->filename(), "law-semantic");
    // The data folder already ends in law-semantic: it is the fixed home itself, not its parent.
    EXPECT_EQ(law_semantic_data_dir(), locations.fixed);

    EXPECT_FALSE(detect_v5_law_semantic_home().found);
    make_complete_home(*locations.fixed);
    write(*locations.fixed / "law-semantic-package.json",
          manifest("0.3.0", R"(,"law_index":{"corpus_version":"2025-06"})"));
    const auto status = detect_v5_law_semantic_home();
    EXPECT_EQ(law_semantic_home_status_json_text(status),
              R"({"found":true,"home":")" + fs::canonical(*locations.fixed).string() +
                  R"(","problem":null,"fixed_location":true,"package_version":"0.3.0",)"
                  R"("law_index_corpus_version":"2025-06"})");
    // This folder comes from the environment and not from dir_, so the fixture does not remove it.
    // Left behind, it would make the "not found" check above fail on the next run with the same
    // data home.
    fs::remove_all(*locations.fixed);
}

// The package check compares a manifest's platform with the given text exactly, so a change of
// spelling here would turn away packages marked linux-x64.
TEST(LawSemanticPlatform, IsTheLinuxForm) { EXPECT_EQ(law_semantic_host_platform(), "linux-x64"); }

}  // namespace
}  // namespace qm::diagnostics
