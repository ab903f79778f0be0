/*
 * Collects the package files of a service folder, hashes them into a manifest and packs them into
 * a ZIP. write_package reads the required files first, so a missing one stops it before anything
 * is written. It then writes the manifest into the folder, since the ZIP takes it from there, and
 * fills a temporary archive that is renamed over the target at the end. The folder must stay
 * unchanged during the call: the digests come from one read of the files, and libzip reads them
 * again when the archive is closed.
 */
#include "package.h"

#include <sys/stat.h>
#include <zip.h>

#include <algorithm>
#include <map>

#include "foundation/core/fs.h"
#include "foundation/core/hash.h"
#include "foundation/core/ids.h"
#include "foundation/core/json.h"
#include "law_index.h"

namespace qm::law_semantic_service {

namespace fs = std::filesystem;
using core::Json;

std::vector<std::string> required_package_files() {
    return {std::string(kProgramName), std::string(kManifestName), std::string(kIndexRelativePath),
            std::string(kMethodRelativePath) + "/config.json", std::string(kMethodRelativePath) + "/stopwords.txt"};
}

namespace {

// A missing LICENSES folder sets ec, so the loop never runs and the list is empty. Symlinks are
// tested apart because is_regular_file follows them.
std::vector<std::string> licence_files(const fs::path& folder) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::directory_iterator it(folder / "LICENSES", ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (it->is_regular_file() && !it->is_symlink() && name.ends_with(".txt") && !name.starts_with(".")) out.push_back("LICENSES/" + name);
    }
    // Directory order is unspecified; sorting gives the ZIP entries a fixed order.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

std::expected<void, std::string> write_package(const fs::path& folder, const fs::path& zip_file) {
    std::vector<std::string> files = required_package_files();
    for (auto& l : licence_files(folder)) files.push_back(l);

    Json digests = Json::object();
    std::map<std::string, std::string> sorted;
    for (const auto& rel : files) {
        // The manifest cannot hold its own digest, and it need not exist yet.
        if (rel == kManifestName) continue;
        auto bytes = core::read_file(folder / rel);
        if (!bytes) return std::unexpected("服务目录里缺少 " + rel + "：" + bytes.error().text());
        sorted[rel] = core::sha256_hex(*bytes);
    }
    for (auto& [rel, digest] : sorted) digests[rel] = digest;
    auto facts = read_index_facts(folder / kIndexRelativePath);
    if (!facts) return std::unexpected(std::string("索引文件读不出来：") + std::string(kIndexRelativePath));
    Json manifest{{"schema", 1},
                  {"name", "law-semantic"},
                  {"version", kServiceVersion},
                  {"platform", kPackagePlatform},
                  {"law_index", facts->corpus_version ? Json{{"corpus_version", *facts->corpus_version}} : Json(nullptr)},
                  {"files", std::move(digests)}};
    if (auto w = core::atomic_replace_file(folder / kManifestName, core::to_json_text_pretty(manifest) + "\n", 0644); !w) {
        return std::unexpected("清单写不进去：" + w.error().text());
    }

    // The temporary file lies beside the target so that the rename stays within one file system;
    // an existing ZIP stays whole until then.
    const fs::path temp = zip_file.parent_path() / ("." + zip_file.filename().string() + "." + core::new_uuid_v4() + ".tmp");
    int error = 0;
    zip_t* zip = zip_open(temp.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
    if (!zip) return std::unexpected("安装包建不了：" + std::to_string(error));
    auto fail = [&](const std::string& message) -> std::expected<void, std::string> {
        zip_discard(zip);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected(message);
    };
    auto add_dir = [&](const std::string& name) -> bool {
        const zip_int64_t at = zip_dir_add(zip, name.c_str(), ZIP_FL_ENC_UTF_8);
        // The Unix file type and permissions go in the upper 16 bits of an entry's external
        // attributes.
        return at >= 0 && zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                                           static_cast<zip_uint32_t>(S_IFDIR | 0755) << 16) == 0;
    };
    // The first element becomes the bare law-semantic/ entry. For models/lsa-zh/config.json the
    // loop adds models, then models/lsa-zh, so parents come before children and a shared folder is
    // added once.
    std::vector<std::string> dirs{""};
    for (const auto& rel : files) {
        for (std::size_t slash = rel.find('/'); slash != std::string::npos; slash = rel.find('/', slash + 1)) {
            const std::string dir = rel.substr(0, slash);
            if (std::find(dirs.begin(), dirs.end(), dir) == dirs.end()) dirs.push_back(dir);
        }
    }
    for (const auto& dir : dirs) {
        if (!add_dir(dir.empty() ? "law-semantic" : "law-semantic/" + dir)) return fail("安装包写不进去：" + dir);
    }
    for (const auto& rel : files) {
        zip_source_t* source = zip_source_file(zip, (folder / rel).c_str(), 0, -1);
        if (!source) return fail("安装包写不进去：" + rel);
        const std::string name = "law-semantic/" + rel;
        const zip_int64_t at = zip_file_add(zip, name.c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
        if (at < 0) {
            // A successful add hands the source over to the archive; after a failed one it must be
            // freed here.
            zip_source_free(source);
            return fail("安装包写不进去：" + rel);
        }
        const mode_t mode = rel == kProgramName ? 0755 : 0644;
        if (zip_file_set_external_attributes(zip, static_cast<zip_uint64_t>(at), 0, ZIP_OPSYS_UNIX,
                                             static_cast<zip_uint32_t>(S_IFREG | mode) << 16) != 0) {
            return fail("安装包写不进去：" + rel);
        }
    }
    if (zip_close(zip) != 0) {
        // The text belongs to the archive, so it is copied before the discard. A failed zip_close
        // leaves the archive open, which is why it still has to be discarded.
        const std::string message = zip_strerror(zip);
        zip_discard(zip);
        std::error_code ignored;
        fs::remove(temp, ignored);
        return std::unexpected("安装包写不进去：" + message);
    }
    std::error_code ec;
    fs::rename(temp, zip_file, ec);
    if (ec) return std::unexpected("安装包改名失败：" + ec.message());
    return {};
}

}  // namespace qm::law_semantic_service
