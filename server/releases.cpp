/*
 * Publishes client archives into a folder and serves them over HTTP. publishRelease checks every
 * archive name, copies each archive while hashing it, writes the checksum list and finally the
 * manifest naming the version, which readManifest reads back. mountReleases registers two GET
 * routes that read the folder on each request: one answers the latest version with a download
 * address built from the public URL, the other streams a named file through serveFile once
 * isServableReleaseName has accepted the name.
 */
#include "releases.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <regex>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "fsutil.h"
#include "log.h"

namespace oakhoard::server {
namespace {

constexpr const char* kManifest = "latest.json";

bool validVersion(const std::string& v) {
  // One to 64 characters, a letter or digit first, then letters, digits, '.', '+' or '-'; with no
  // '_' allowed, a version cannot blur into the os and arch parts of an archive name.
  static const std::regex pattern(R"([0-9A-Za-z][0-9A-Za-z.+-]{0,63})");
  return std::regex_match(v, pattern);
}

// Picks the response type by suffix, defaulting to a generic binary type for unknown names.
std::string contentTypeFor(const std::string& name) {
  auto ends = [&](std::string_view suffix) {
    return name.size() >= suffix.size() && name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0;
  };
  if (ends(".tar.gz") || ends(".tgz")) return "application/gzip";
  if (ends(".zip")) return "application/zip";
  if (ends(".json")) return "application/json";
  if (ends(".txt") || ends(".sha256") || ends(".sig") || ends(".asc")) return "text/plain";
  return "application/octet-stream";
}

struct EvpFree {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// Copies `from` to `to` and gives back the SHA-256 of the content in hex.
Result<std::string> copyWithDigest(const std::string& from, const std::string& to) {
  // Writes to "<to>.part", fsyncs and renames, so the final name only ever shows a complete copy;
  // the digest covers exactly the bytes read.
  UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return fail(sysError("open", from, errno));
  std::string temp = to + ".part";
  UniqueFd out(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!out.valid()) return fail(sysError("open", temp, errno));
  std::unique_ptr<EVP_MD_CTX, EvpFree> md(EVP_MD_CTX_new());
  if (!md || EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr) != 1) return fail("sha256: init failed");
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(in.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(sysError("read", from, errno));
    if (n == 0) break;
    EVP_DigestUpdate(md.get(), buf, static_cast<std::size_t>(n));
    // write may take only part of the buffer, so the rest goes in further calls.
    for (ssize_t done = 0; done < n;) {
      ssize_t w = ::write(out.get(), buf + done, static_cast<std::size_t>(n - done));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(sysError("write", temp, errno));
      done += w;
    }
  }
  if (::fsync(out.get()) != 0) return fail(sysError("fsync", temp, errno));
  out.reset();
  if (::rename(temp.c_str(), to.c_str()) != 0) return fail(sysError("rename", to, errno));
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // Finished after the rename; SHA-256 yields 32 bytes, formatted as 64 lowercase hex characters.
  EVP_DigestFinal_ex(md.get(), digest, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

void serveFile(const std::string& path, const std::string& name, httplib::Response& res) {
  int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (raw < 0) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  // A shared_ptr holds the descriptor so the content provider, which httplib calls after this
  // function returns, keeps the file open until the response ends.
  auto fd = std::make_shared<UniqueFd>(raw);
  struct stat st{};
  // Only regular files are served; a directory or other node gets the same 404 as a missing file.
  if (::fstat(fd->get(), &st) != 0 || !S_ISREG(st.st_mode)) {
    res.status = 404;
    res.set_content("not found\n", "text/plain");
    return;
  }
  res.status = 200;
  // httplib asks for chunks by offset; pread reads there without a shared file position, and a
  // read of zero or an error returns false, which ends the response early.
  res.set_content_provider(static_cast<std::size_t>(st.st_size), contentTypeFor(name),
                           [fd](std::size_t offset, std::size_t length, httplib::DataSink& sink) {
                             char buf[1 << 16];
                             std::size_t want = std::min(length, sizeof buf);
                             ssize_t n = ::pread(fd->get(), buf, want, static_cast<off_t>(offset));
                             if (n <= 0) return false;
                             return sink.write(buf, static_cast<std::size_t>(n));
                           });
}

}  // namespace

bool isServableReleaseName(const std::string& name) {
  // At most 201 characters with no '/', so a name stays inside the folder, and the leading letter
  // or digit rules out "." and "..".
  static const std::regex pattern(R"([A-Za-z0-9][A-Za-z0-9._-]{0,200})");
  return std::regex_match(name, pattern);
}

Result<ReleaseManifest> readManifest(const std::string& releasesDir) {
  OAK_TRY_ASSIGN(std::string text, "release manifest", readFile(releasesDir + "/" + kManifest));
  // With exceptions off, bad JSON gives a discarded value, checked below along with the two
  // fields' types.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || !doc["version"].is_string() || !doc["name"].is_string())
    return fail("release manifest: not an object with \"version\" and \"name\"");
  ReleaseManifest m{doc["version"].get<std::string>(), doc["name"].get<std::string>()};
  // Checked like a request name, since it becomes part of the announced download address.
  if (!isServableReleaseName(m.name)) return fail("release manifest: bad name");
  return m;
}

void mountReleases(httplib::Server& server, const std::string& releasesDir, const std::string& publicURL) {
  server.Get("/api/latest-client", [releasesDir, publicURL](const httplib::Request&, httplib::Response& res) {
    if (releasesDir.empty()) {
      res.status = 404;
      res.set_content("no release published\n", "text/plain");
      return;
    }
    auto manifest = readManifest(releasesDir);
    if (!manifest) {
      // A missing manifest (ENOENT) only means nothing is published yet and is not logged; other
      // failures are, and every failure answers 404.
      if (!hasErrno(manifest.error(), ENOENT)) logf("releases: {}", manifest.error().text);
      res.status = 404;
      res.set_content("no release published\n", "text/plain");
      return;
    }
    nlohmann::json body = {{"version", manifest->version},
                           {"download_url", publicURL + "/releases/" + manifest->name}};
    // no-cache makes clients revalidate, so a newly published version is seen.
    res.set_header("Cache-Control", "no-cache");
    res.set_content(body.dump(), "application/json");
  });
  // The pattern also matches an empty name, which the name check then rejects.
  server.Get(R"(/releases/([^/]*))", [releasesDir](const httplib::Request& req, httplib::Response& res) {
    std::string name = req.matches[1];
    if (releasesDir.empty() || !isServableReleaseName(name)) {
      res.status = 404;
      res.set_content("not found\n", "text/plain");
      return;
    }
    serveFile(releasesDir + "/" + name, name, res);
  });
}

Status publishRelease(const std::string& releasesDir, const std::string& version,
                      const std::vector<std::string>& archives) {
  if (!validVersion(version)) return fail(fmt::format("publish: invalid version \"{}\"", version));
  if (archives.empty()) return fail("publish: no archives given");
  const std::string stem = "oakhoard_" + version;
  const std::regex archiveName(R"(oakhoard_(.+)_([a-z0-9]+)_([a-z0-9]+)(\.tar\.gz|\.zip))");
  std::vector<std::pair<std::string, std::string>> names;  // source path, name
  for (const std::string& path : archives) {
    // Takes the part after the last '/'; with no '/', rfind gives npos and npos + 1 wraps to 0, so
    // the whole path is the name.
    std::string name = path.substr(path.rfind('/') + 1);
    std::smatch m;
    // The greedy first group backtracks so os and arch, which cannot hold '_', take the last two
    // parts: "oakhoard_1.2.0_linux_amd64.tar.gz" gives version "1.2.0", os "linux", arch "amd64".
    if (!std::regex_match(name, m, archiveName) || m[1] != version)
      return fail(fmt::format("publish: {}: the archive must be named {}_<os>_<arch>.tar.gz or .zip", path, stem));
    names.emplace_back(path, name);
  }
  // Every name is checked before the folder is made or any file copied, so a bad argument leaves
  // the folder untouched.
  OAK_TRY("publish", makeDirs(releasesDir, 0755));
  std::string checksums;
  for (const auto& [path, name] : names) {
    OAK_TRY_ASSIGN(std::string digest, "publish", copyWithDigest(path, releasesDir + "/" + name));
    // Each line is "<hex>  <name>" with two spaces, the layout sha256sum checks.
    checksums += digest + "  " + name + "\n";
  }
  OAK_TRY("publish", writeFileAtomic(releasesDir + "/" + stem + "_checksums.txt", checksums, 0644));
  nlohmann::json manifest = {{"version", version}, {"name", stem}};
  // The manifest is written last, so it only names a version whose archives and checksums are
  // already in place.
  OAK_TRY("publish", writeFileAtomic(releasesDir + "/" + kManifest, manifest.dump(2) + "\n", 0644));
  return {};
}

}  // namespace oakhoard::server
