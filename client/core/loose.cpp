/*
 * Writes git loose objects: the header "type size", a NUL and the content are hashed uncompressed
 * with SHA-1 and zlib-deflated into a temporary file in the objects folder, which is then made
 * read-only and renamed after its hex name. looseFile either streams through zlib (start, add,
 * finish) or takes bytes deflated by libdeflate in one call (startRaw, addRaw, finish); its
 * destructor removes the temporary file whenever finish did not reach the rename. writeLooseBlob
 * picks between the two by whether the file fits the caller's buffer, and safeBackend sends
 * libgit2's own object writes down the streaming path.
 */
#include "loose.h"

#include <fmt/format.h>
#include <git2/sys/odb_backend.h>
#include <libdeflate.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil.h"
#include "gitutil.h"

namespace oakhoard {
namespace {

// Example: a 40 KiB file is never sampled; a 100 KiB file has its first 32 KiB deflated, and a
// result of 30,000 bytes (not below 0.9 × 32,768 = 29,491) stores it at level 0.
constexpr std::size_t kSampleFrom = 64 * 1024;  // adaptive: files this large are sampled
constexpr std::size_t kSample = 32 * 1024;      // bytes deflated to see whether content shrinks
constexpr double kShrinkWorthIt = 0.9;          // compressed/original below this: deflate

struct digestFree {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

// One object file being written: a temporary file in the objects folder, renamed to
// the object's name on success and removed on every other way out.
class looseFile {
 public:
  looseFile(std::string objectsDir, int level) : dir_(std::move(objectsDir)), level_(level) {}
  looseFile(const looseFile&) = delete;
  looseFile& operator=(const looseFile&) = delete;
  // finish clears tmp_ after the rename, so only an unfinished or failed object loses its
  // temporary file here; zInit_ keeps deflateEnd away from a stream that was never started.
  ~looseFile() {
    if (zInit_) deflateEnd(&z_);
    if (!tmp_.empty()) ::unlink(tmp_.c_str());
  }

  Status createTemp() {
    // The temporary file sits in the objects folder itself so the final rename stays within one
    // file system; mkstemp rewrites the X's in place, hence the writable copy of the template.
    std::string tmpl = dir_ + "/tmp_obj_XXXXXX";
    std::vector<char> name(tmpl.begin(), tmpl.end());
    name.push_back('\0');
    fd_.reset(::mkstemp(name.data()));
    if (!fd_.valid()) return fail(sysError("create", tmpl, errno));
    tmp_ = name.data();
    return {};
  }

  // The header is hashed and deflated exactly like content, so the SHA-1 covers "blob 123", a NUL
  // and the bytes, and the resulting name matches git's object id.
  Status start(const char* type, std::size_t size) {
    OAK_TRY("", createTemp());
    if (deflateInit(&z_, level_) != Z_OK) return fail("deflate: cannot start");
    zInit_ = true;
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha1(), nullptr) != 1) return fail("sha1: cannot start");
    out_.resize(256 * 1024);
    std::string header = fmt::format("{} {}", type, size);
    return add(header.c_str(), header.size() + 1);  // the header ends with a NUL byte
  }

  // For content deflated elsewhere: only the temporary file and the hash.
  Status startRaw() {
    OAK_TRY("", createTemp());
    raw_ = true;
    md_.reset(EVP_MD_CTX_new());
    if (!md_ || EVP_DigestInit_ex(md_.get(), EVP_sha1(), nullptr) != 1) return fail("sha1: cannot start");
    return {};
  }

  // `plain` (hashed) deflates to `deflated` (written).
  Status addRaw(const void* plain, std::size_t plainLen, const char* deflated, std::size_t deflatedLen) {
    if (EVP_DigestUpdate(md_.get(), plain, plainLen) != 1) return fail("sha1: update failed");
    return writeBytes(deflated, deflatedLen);
  }

  Status add(const void* data, std::size_t len) {
    if (EVP_DigestUpdate(md_.get(), data, len) != 1) return fail("sha1: update failed");
    return deflateSome(data, len, Z_NO_FLUSH);
  }

  Result<git_oid> finish() {
    if (!raw_) OAK_TRY("", deflateSome(nullptr, 0, Z_FINISH));
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(md_.get(), digest, &len) != 1 || len != GIT_OID_RAWSZ) return fail("sha1: final failed");
    git_oid id{};
    git_oid_fromraw(&id, digest);
    // The object is made read-only and closed before it gets its name, so a failing chmod or close
    // stops the rename and leaves the temporary file to the destructor.
    if (::fchmod(fd_.get(), 0444) != 0) return fail(sysError("chmod", tmp_, errno));
    if (::close(fd_.release()) != 0) return fail(sysError("close", tmp_, errno));
    char hex[GIT_OID_HEXSZ + 1] = {};
    git_oid_tostr(hex, sizeof hex, &id);
    // The first two hex digits name the fan-out folder and the rest the file: an id starting
    // "ab12" goes to objects/ab/12...; a folder another writer made in the meantime (EEXIST) is
    // accepted.
    std::string folder = dir_ + "/" + std::string(hex, 2);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return fail(sysError("mkdir", folder, errno));
    // Replacing an existing copy is harmless: equal names mean equal content.
    std::string final = folder + "/" + std::string(hex + 2);
    if (::rename(tmp_.c_str(), final.c_str()) != 0) return fail(sysError("rename", final, errno));
    tmp_.clear();
    return id;
  }

 private:
  // deflate is called until it has taken all input and still left room in out_ (a full chunk may
  // mean more output is pending), or, with Z_FINISH, until it reports the stream end; each chunk
  // produced is written on the way.
  Status deflateSome(const void* data, std::size_t len, int flush) {
    z_.next_in = static_cast<Bytef*>(const_cast<void*>(data));
    z_.avail_in = static_cast<uInt>(len);
    for (;;) {
      z_.next_out = reinterpret_cast<Bytef*>(out_.data());
      z_.avail_out = static_cast<uInt>(out_.size());
      int rc = deflate(&z_, flush);
      // Z_BUF_ERROR only means no progress was possible this round and is not treated as a
      // failure.
      if (rc == Z_STREAM_ERROR) return fail("deflate: stream error");
      std::size_t have = out_.size() - z_.avail_out;
      OAK_TRY("", writeBytes(out_.data(), have));
      if (flush == Z_FINISH ? rc == Z_STREAM_END : (z_.avail_in == 0 && z_.avail_out != 0)) return {};
    }
  }

  Status writeBytes(const char* p, std::size_t n) {
    while (n > 0) {
      ssize_t w = ::write(fd_.get(), p, n);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(sysError("write", tmp_, errno));
      }
      p += w;
      n -= static_cast<std::size_t>(w);
    }
    return {};
  }

  std::string dir_;
  int level_;
  UniqueFd fd_;
  std::string tmp_;
  z_stream z_{};
  bool zInit_ = false;
  bool raw_ = false;
  std::unique_ptr<EVP_MD_CTX, digestFree> md_;
  std::vector<char> out_;
};

// Fills up to `want` bytes across short reads and stops early only at end of file, so a result
// below `want` means the file ended.
Result<std::size_t> readSome(int fd, char* buf, std::size_t want, const std::string& path) {
  std::size_t got = 0;
  while (got < want) {
    ssize_t n = ::read(fd, buf + got, want - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", path, errno));
    }
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

struct compressorFree {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};

// This thread's whole-buffer compressor for a compression level (0-9, as zlib counts),
// kept for reuse: making one costs more than compressing a small file.
libdeflate_compressor* compressorFor(int level) {
  // One compressor per level and thread, since a libdeflate compressor is not to be shared between
  // threads; the clamp keeps the index inside the ten slots, and a failed allocation leaves the
  // slot empty to be tried again.
  thread_local std::unique_ptr<libdeflate_compressor, compressorFree> cache[10];
  level = std::clamp(level, 0, 9);
  auto& slot = cache[level];
  if (!slot) slot.reset(libdeflate_alloc_compressor(level));
  return slot.get();
}

bool shrinks(const char* data, std::size_t len, int level) {
  std::size_t n = std::min(len, kSample);
  libdeflate_compressor* c = compressorFor(level);
  // Without a compressor the sample cannot be judged, so the level is kept; a zero result (output
  // did not fit) counts as not shrinking.
  if (!c) return true;
  std::vector<char> out(libdeflate_zlib_compress_bound(c, n));
  std::size_t outLen = libdeflate_zlib_compress(c, data, n, out.data(), out.size());
  return outLen != 0 && static_cast<double>(outLen) < kShrinkWorthIt * static_cast<double>(n);
}

// A whole object in `data` (header included), deflated in one call into `out` and
// written under its name; for content that fits the read buffer.
Result<git_oid> writeWhole(const std::string& objectsDir, const char* data, std::size_t len, int level,
                           std::vector<char>& out) {
  libdeflate_compressor* c = compressorFor(level);
  if (!c) return fail("deflate: out of memory");
  // `out` is the caller's reused buffer, sized to libdeflate's bound for `len` input bytes, so its
  // memory is kept between blobs.
  out.resize(libdeflate_zlib_compress_bound(c, len));
  std::size_t outLen = libdeflate_zlib_compress(c, data, len, out.data(), out.size());
  if (outLen == 0) return fail("deflate: output does not fit");
  looseFile file(objectsDir, level);
  OAK_TRY("", file.startRaw());
  OAK_TRY("", file.addRaw(data, len, out.data(), outLen));
  return file.finish();
}

// The backend libgit2 writes through; it reads nothing, so reads fall to the others.
struct safeBackend {
  git_odb_backend parent;  // first, so libgit2's pointer is ours
  char* objectsDir;
  int level;
};

int safeWrite(git_odb_backend* backend, const git_oid* id, const void* data, std::size_t len, git_object_t type) {
  auto* self = reinterpret_cast<safeBackend*>(backend);
  looseFile file(self->objectsDir, self->level);
  // The lambda lets OAK_TRY return early with a Result while safeWrite still turns every failure
  // into libgit2's convention of an error string and -1.
  auto written = [&]() -> Result<git_oid> {
    OAK_TRY("", file.start(git_object_type2string(type), len));
    OAK_TRY("", file.add(data, len));
    return file.finish();
  }();
  if (!written) {
    git_error_set_str(GIT_ERROR_OS, written.error().text.c_str());
    return -1;
  }
  // libgit2 passes the id it computed itself; an object stored under a different name could not be
  // found by that id, so the mismatch fails the write.
  if (!git_oid_equal(&*written, id)) {
    git_error_set_str(GIT_ERROR_ODB, "object written under another name than libgit2 computed");
    return -1;
  }
  return 0;
}

void safeFree(git_odb_backend* backend) {
  auto* self = reinterpret_cast<safeBackend*>(backend);
  std::free(self->objectsDir);
  delete self;
}

}  // namespace

Result<git_oid> writeLooseBlob(const std::string& objectsDir, int fd, std::size_t size, const std::string& path,
                               int level, bool adaptive, std::string& buffer) {
  const std::string header = fmt::format("blob {}", size);
  const std::size_t headerLen = header.size() + 1;  // with its NUL byte
  // The strict comparison leaves at least one spare byte after header and content: a 100-byte file
  // has the 9-byte header "blob 100" plus NUL and needs a buffer of at least 110 bytes.
  if (size + headerLen < buffer.size()) {
    // Small enough to hold whole: one read, one compression call.
    std::memcpy(buffer.data(), header.c_str(), headerLen);
    // Asking for one byte more than expected catches growth: a 100-byte file that now holds 150
    // returns 101 and fails the size check, one cut to 80 returns 80.
    OAK_TRY_ASSIGN(std::size_t got, "", readSome(fd, buffer.data() + headerLen, size + 1, path));
    if (got != size) return fail("read " + path + ": file changed while read");
    if (adaptive && size >= kSampleFrom && !shrinks(buffer.data() + headerLen, got, level)) level = Z_NO_COMPRESSION;
    thread_local std::vector<char> out;
    return writeWhole(objectsDir, buffer.data(), headerLen + size, level, out);
  }
  // The first chunk serves both as the compressibility sample and as the first data added to the
  // object.
  OAK_TRY_ASSIGN(std::size_t got, "", readSome(fd, buffer.data(), std::min(size, buffer.size()), path));
  if (adaptive && size >= kSampleFrom && !shrinks(buffer.data(), got, level)) level = Z_NO_COMPRESSION;
  looseFile file(objectsDir, level);
  OAK_TRY("", file.start("blob", size));
  std::size_t total = 0;
  while (got > 0) {
    total += got;
    // A file that grew past `size` stops here instead of being written in full, a shorter one ends
    // at end of file; both then fail the check below and the temporary file goes with looseFile's
    // destructor.
    if (total > size) break;
    OAK_TRY("", file.add(buffer.data(), got));
    OAK_TRY_ASSIGN(got, "", readSome(fd, buffer.data(), buffer.size(), path));
  }
  if (total != size) return fail("read " + path + ": file changed while read");
  return file.finish();
}

Status useSafeLooseWrites(git_repository* repo, int level) {
  git_odb* odb = nullptr;
  OAK_TRY("", gitCheck(git_repository_odb(&odb, repo)));
  // GitOdb releases this reference to the object database on return; once git_odb_add_backend
  // succeeds, the backend belongs to the database, which calls safeFree when it is freed.
  GitOdb owner(odb);
  auto* backend = new safeBackend{};
  if (int rc = git_odb_init_backend(&backend->parent, GIT_ODB_BACKEND_VERSION); rc < 0) {
    delete backend;
    return fail(gitError(rc));
  }
  // git_repository_path ends with a slash, so appending "objects" gives the repository's objects
  // folder.
  backend->objectsDir = ::strdup((std::string(git_repository_path(repo)) + "objects").c_str());
  backend->level = level;
  backend->parent.write = safeWrite;
  backend->parent.free = safeFree;
  // Above the default loose (1) and pack (2) backends, so writes come here first.
  if (int rc = git_odb_add_backend(odb, &backend->parent, 100); rc < 0) {
    safeFree(&backend->parent);
    return fail(gitError(rc));
  }
  return {};
}

}  // namespace oakhoard
