/*
 * Stages a repository's work tree into its index, either by walking the whole tree or by handling
 * a given list of written and deleted paths. Unchanged files are recognised by comparing the
 * index's cached status with lstat. Changed files are written as loose blobs by several threads
 * sharing one job queue, and only then entered into the index. The staged-state marker records
 * HEAD, its commit and the index file's status, so a later run can check that nothing moved before
 * it stages only the mirror's changes.
 */
#include "staging.h"

#include <fmt/format.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fsutil.h"
#include "gitutil.h"
#include "loose.h"
#include "walk.h"

namespace oakhoard {
namespace {

// Each worker allocates one buffer of this size and reuses it for every job it takes.
constexpr std::size_t kChunk = 1 << 20;  // read size of the object writers

// Lives in the git directory and is replaced through a ".new" file and a rename, so a reader sees
// either the old marker or the new one.
constexpr const char* kMarkerName = "oakhoard-staged";

// A file whose content goes into the object database.
struct blobJob {
  std::string rel;
  // First the walk's lstat, then replaced in writeOne by fstat of the opened file, so the index
  // entry matches the content that was hashed.
  struct stat st{};
  git_oid id{};
};

// Both fastest and adaptive, and any unlisted mode, get Z_BEST_SPEED; adaptive is passed on
// separately as a flag.
int levelOf(looseCompression mode) {
  switch (mode) {
    case looseCompression::stored: return Z_NO_COMPRESSION;
    case looseCompression::standard: return 6;  // zlib's default
    case looseCompression::fastest:
    case looseCompression::adaptive: break;
  }
  return Z_BEST_SPEED;
}

// Writes the blobs of all jobs on up to `workers` threads, largest files first.
Status writeBlobs(const std::string& workdir, const std::string& objectsDir, std::vector<blobJob>& jobs,
                  const stagingOptions& options) {
  if (jobs.empty()) return {};
  std::vector<std::size_t> order(jobs.size());
  for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only the index vector is sorted, so jobs keep walk order for the later index adds.
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return jobs[a].st.st_size > jobs[b].st.st_size; });

  // Zero Workers means one per hardware thread, at least 1; the count is then capped at the number
  // of jobs, e.g. 8 threads and 3 jobs give 3 workers.
  unsigned workers = options.Workers ? options.Workers : std::max(1u, std::thread::hardware_concurrency());
  workers = static_cast<unsigned>(std::min<std::size_t>(workers, jobs.size()));
  // Each fetch_add hands out one slot of order, so every job is written by exactly one worker.
  std::atomic<std::size_t> next{0};
  // Set by the first failing worker; the others finish the job in hand and then stop taking new
  // ones.
  std::atomic<bool> stop{false};
  std::mutex errorMutex;
  std::optional<Error> firstError;

  const int level = levelOf(options.Compression);
  const bool adaptive = options.Compression == looseCompression::adaptive;
  auto writeOne = [&](blobJob& job, std::string& buffer) -> Status {
    std::string path = workdir + job.rel;
    // O_NOFOLLOW makes a file replaced by a symbolic link since the walk fail here instead of
    // being read through.
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return fail(sysError("open", path, errno));
    // The status of what is read, so that the index entry describes this content.
    if (::fstat(fd.get(), &job.st) != 0) return fail(sysError("fstat", path, errno));
    OAK_TRY_ASSIGN(job.id, "add " + job.rel,
                   writeLooseBlob(objectsDir, fd.get(), static_cast<std::size_t>(job.st.st_size), path, level,
                                  adaptive, buffer));
    return {};
  };
  auto work = [&] {
    std::string buffer(kChunk, '\0');
    Status status;
    while (status && !stop.load(std::memory_order_relaxed)) {
      std::size_t i = next.fetch_add(1);
      if (i >= order.size()) break;
      status = writeOne(jobs[order[i]], buffer);
    }
    if (!status) {
      stop = true;
      std::lock_guard lock(errorMutex);
      // Only the first error is reported; errors from other workers are dropped.
      if (!firstError) firstError = status.error();
    }
  };
  std::vector<std::thread> threads;
  // Starts workers-1 threads because the calling thread works as well.
  for (unsigned i = 1; i < workers; ++i) {
    try {
      threads.emplace_back(work);
    } catch (const std::system_error&) {
      break;  // fewer threads: the work gets done all the same
    }
  }
  // The calling thread drains the queue too, so every job is written even when no thread could be
  // started.
  work();
  for (std::thread& t : threads) t.join();
  if (firstError) return fail(std::move(*firstError));
  return {};
}

// Truncates times, size and inode to the index's 32-bit fields before comparing; dev, uid and
// permission bits are not compared, only regular-file versus link type.
bool sameStat(const git_index_entry& e, const struct stat& st) {
  return e.mtime.seconds == static_cast<int32_t>(st.st_mtim.tv_sec) &&
         e.mtime.nanoseconds == static_cast<uint32_t>(st.st_mtim.tv_nsec) &&
         e.ctime.seconds == static_cast<int32_t>(st.st_ctim.tv_sec) &&
         e.ctime.nanoseconds == static_cast<uint32_t>(st.st_ctim.tv_nsec) &&
         e.file_size == static_cast<uint32_t>(st.st_size) && e.ino == static_cast<uint32_t>(st.st_ino) &&
         S_ISREG(e.mode) == S_ISREG(st.st_mode) && S_ISLNK(e.mode) == S_ISLNK(st.st_mode);
}

// Everything one staging pass needs from the repository.
struct stager {
  git_repository* repo;
  git_index* index;
  std::string workdir;  // with a trailing "/"
  // From core.filemode; stays true when the setting is absent, because git_config_get_bool then
  // fails and value is not used.
  bool trustMode = true;

  static Result<stager> make(git_repository* repo, git_index* index) {
    const char* wd = git_repository_workdir(repo);
    if (!wd) return fail("repository has no work tree");
    stager s{repo, index, wd};
    git_config* raw = nullptr;
    OAK_TRY("", gitCheck(git_repository_config_snapshot(&raw, repo)));
    GitConfig cfg(raw);
    int value = 1;
    if (git_config_get_bool(&value, cfg.get(), "core.filemode") == 0) s.trustMode = value != 0;
    return s;
  }

  // Called only for paths not yet in the index, so a tracked file stays tracked even if an ignore
  // rule now matches it.
  Result<bool> isIgnored(const std::string& rel) {
    int ignoredFlag = 0;
    OAK_TRY("", gitCheck(git_ignore_path_is_ignored(&ignoredFlag, repo, rel.c_str()), "check ignore rules " + rel));
    return ignoredFlag != 0;
  }

  // Writes the jobs' blobs and puts them, and the `links` (symbolic links, left to
  // libgit2), into the index.
  Status add(std::vector<blobJob>& jobs, const std::vector<std::string>& links, const stagingOptions& options) {
    OAK_TRY("", writeBlobs(workdir, std::string(git_repository_path(repo)) + "objects", jobs, options));
    // Entries are added in walk order, and only after all blobs are written, so a blob write
    // failure leaves the index unchanged.
    for (const blobJob& job : jobs) {
      git_index_entry e{};
      e.ctime = {static_cast<int32_t>(job.st.st_ctim.tv_sec), static_cast<uint32_t>(job.st.st_ctim.tv_nsec)};
      e.mtime = {static_cast<int32_t>(job.st.st_mtim.tv_sec), static_cast<uint32_t>(job.st.st_mtim.tv_nsec)};
      e.dev = static_cast<uint32_t>(job.st.st_dev);
      e.ino = static_cast<uint32_t>(job.st.st_ino);
      e.uid = job.st.st_uid;
      e.gid = job.st.st_gid;
      e.file_size = static_cast<uint32_t>(job.st.st_size);
      e.id = job.id;
      e.path = job.rel.c_str();
      // Executable comes from the owner's exec bit; without core.filemode the previous index mode
      // is kept, and a new file is non-executable.
      bool exec = job.st.st_mode & S_IXUSR;
      if (!trustMode) {
        const git_index_entry* old = git_index_get_bypath(index, job.rel.c_str(), 0);
        exec = old && old->mode == GIT_FILEMODE_BLOB_EXECUTABLE;
      }
      e.mode = exec ? GIT_FILEMODE_BLOB_EXECUTABLE : GIT_FILEMODE_BLOB;
      // Cleared so addChecked reads the error of this call, not one left over from an earlier
      // call.
      git_error_clear();
      OAK_TRY("", addChecked(git_index_add(index, &e), job.rel));
    }
    for (const std::string& rel : links) {
      git_error_clear();
      OAK_TRY("", addChecked(git_index_add_bypath(index, rel.c_str()), rel));
    }
    return {};
  }

  // A path that libgit2 will not put into an index is passed over rather than failing
  // the whole snapshot; every other failure counts.
  static Status addChecked(int rc, const std::string& rel) {
    // The "invalid path" check needs the error message of this very call, which the
    // git_error_clear calls in add provide.
    if (rc >= 0) return {};
    const git_error* last = git_error_last();
    if (last && last->klass == GIT_ERROR_INDEX && last->message && std::string_view(last->message).starts_with("invalid path"))
      return {};
    return fail(gitError(rc, "add " + rel));
  }

  Status remove(const std::string& rel) {
    std::size_t pos = 0;
    // A path absent from the index is not an error, so deleted lists may name files that were
    // never staged.
    if (git_index_find(&pos, index, rel.c_str()) != 0) return {};
    return gitCheck(git_index_remove(index, rel.c_str(), 0), "remove " + rel);
  }
};

// True when the three bytes at i lie in the listed ranges; fewer than three remaining bytes give
// false. len is set to 3 even when the result is false.
bool ignorableInHfs(std::string_view s, std::size_t i, std::size_t& len) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  if (i + 3 > s.size()) return false;
  len = 3;
  if (b(0) == 0xE2 && b(1) == 0x80 && ((b(2) >= 0x8C && b(2) <= 0x8F) || (b(2) >= 0xAA && b(2) <= 0xAE))) return true;
  if (b(0) == 0xE2 && b(1) == 0x81 && b(2) >= 0xAA && b(2) <= 0xAF) return true;
  return b(0) == 0xEF && b(1) == 0xBB && b(2) == 0xBF;
}

// Drops the byte sequences above, lower-cases ASCII, then requires ".git" or "git~1" followed only
// by dots and spaces: ".GIT. " gives rest ". " and matches, ".gitignore" gives rest "ignore" and
// does not.
bool isGitDirName(std::string_view name) {
  std::string plain;
  for (std::size_t i = 0; i < name.size();) {
    std::size_t len = 0;
    if (ignorableInHfs(name, i, len)) {
      i += len;
      continue;
    }
    char c = name[i++];
    plain.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c);
  }
  std::string_view rest;
  if (plain.starts_with(".git"))
    rest = std::string_view(plain).substr(4);
  else if (plain.starts_with("git~1"))
    rest = std::string_view(plain).substr(5);
  else
    return false;
  return rest.find_first_not_of(". ") == std::string_view::npos;
}

std::string_view baseName(std::string_view rel) {
  auto slash = rel.find_last_of('/');
  return slash == std::string_view::npos ? rel : rel.substr(slash + 1);
}

}  // namespace

// Checks every "/"-separated component, e.g. "a/.Git/b" is true at ".Git"; empty components never
// match.
bool hasGitDirComponent(std::string_view rel) {
  while (!rel.empty()) {
    auto slash = rel.find('/');
    if (isGitDirName(rel.substr(0, slash))) return true;
    if (slash == std::string_view::npos) break;
    rel.remove_prefix(slash + 1);
  }
  return false;
}

// Walks the whole work tree, keeps entries whose status is unchanged, removes index entries for
// files no longer present, and writes and adds the rest.
Status stageAll(git_repository* repo, git_index* index, const stagingOptions& options) {
  OAK_TRY_ASSIGN(stager s, "", stager::make(repo, index));
  // An entry written in the same instant as the index file could have changed right
  // after with its status unchanged; such entries are read again, as git does.
  struct stat indexSt{};
  // Without an index file every entry counts as racy and is read again.
  bool haveIndexTime = ::lstat((std::string(git_repository_path(repo)) + "index").c_str(), &indexSt) == 0;
  // With the index file's mtime at 100.5, an entry with mtime 100.5 or later is racy; one at 100.4
  // is not.
  auto racy = [&](const git_index_entry& e) {
    if (!haveIndexTime) return true;
    auto sec = static_cast<int32_t>(indexSt.st_mtim.tv_sec);
    return e.mtime.seconds > sec ||
           (e.mtime.seconds == sec && e.mtime.nanoseconds >= static_cast<uint32_t>(indexSt.st_mtim.tv_nsec));
  };

  // Indexed by entry position, which stays valid because the index is not changed until the walk
  // ends.
  std::vector<bool> present(git_index_entrycount(index), false);
  std::vector<blobJob> jobs;
  std::vector<std::string> links;
  std::string root = s.workdir.substr(0, s.workdir.size() - 1);
  walkVisitor visit{
      [&](const std::string&, const std::string& rel) -> Result<bool> {
        // Returns false for a path whose last component is a .git-like name; the root (empty rel)
        // always gets true.
        return rel.empty() || !isGitDirName(baseName(rel));
      },
      [&](const std::string&, const std::string& rel, const struct stat& st) -> Status {
        // Only regular files and symbolic links are staged; other file types are passed over.
        if (isGitDirName(baseName(rel)) || !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) return {};
        std::size_t pos = 0;
        const git_index_entry* entry = nullptr;
        if (git_index_find(&pos, index, rel.c_str()) == 0) {
          present[pos] = true;
          entry = git_index_get_byindex(index, pos);
          if (entry && sameStat(*entry, st) && !racy(*entry)) return {};
        } else {
          OAK_TRY_ASSIGN(bool skip, "", s.isIgnored(rel));
          if (skip) return {};
        }
        if (S_ISLNK(st.st_mode))
          links.push_back(rel);
        else
          jobs.push_back({rel, st, {}});
        return {};
      },
      true,
      {}};
  OAK_TRY("", walkTree(root, "", visit));

  // Paths are collected first because removing an entry shifts the positions that present refers
  // to.
  std::vector<std::string> gone;
  for (std::size_t pos = 0; pos < present.size(); ++pos)
    if (!present[pos]) gone.emplace_back(git_index_get_byindex(index, pos)->path);
  for (const std::string& rel : gone) OAK_TRY("", s.remove(rel));
  return s.add(jobs, links, options);
}

Result<bool> stagePaths(git_repository* repo, git_index* index, const std::vector<std::string>& written,
                        const std::vector<std::string>& deleted, const stagingOptions& options) {
  // A changed .gitignore can alter what is ignored anywhere, so false tells the caller to stage
  // everything instead.
  for (const auto* list : {&written, &deleted})
    for (const std::string& rel : *list)
      if (baseName(rel) == ".gitignore") return false;
  OAK_TRY_ASSIGN(stager s, "", stager::make(repo, index));
  // Removals come before additions, so a path found in both lists ends up staged from its current
  // file.
  for (const std::string& rel : deleted)
    if (!hasGitDirComponent(rel)) OAK_TRY("", s.remove(rel));
  std::vector<blobJob> jobs;
  std::vector<std::string> links;
  for (const std::string& rel : written) {
    if (hasGitDirComponent(rel)) continue;
    std::string path = s.workdir + rel;
    struct stat st{};
    // A path listed as written must exist; if lstat fails, the whole staging fails.
    if (::lstat(path.c_str(), &st) != 0) return fail(sysError("lstat", path, errno));
    if (!git_index_get_bypath(index, rel.c_str(), 0)) {
      OAK_TRY_ASSIGN(bool skip, "", s.isIgnored(rel));
      if (skip) continue;
    }
    // Directories and other file types in the written list are dropped without error.
    if (S_ISLNK(st.st_mode))
      links.push_back(rel);
    else if (S_ISREG(st.st_mode))
      jobs.push_back({rel, st, {}});
  }
  OAK_TRY("", s.add(jobs, links, options));
  return true;
}

// Yields "<HEAD target or detached> <commit id or unborn> <index status or none>", e.g.
// "refs/heads/master unborn none" for a new repository; any change to HEAD, its commit or the
// index file changes the string.
Result<std::string> stagedState(git_repository* repo) {
  std::string head = "detached";
  git_reference* raw = nullptr;
  if (int rc = git_reference_lookup(&raw, repo, "HEAD"); rc < 0) return fail(gitError(rc, "read HEAD"));
  GitReference ref(raw);
  if (git_reference_type(ref.get()) == GIT_REFERENCE_SYMBOLIC) head = git_reference_symbolic_target(ref.get());
  git_oid id{};
  std::string commit = "unborn";
  int rc = git_reference_name_to_id(&id, repo, "HEAD");
  if (rc == 0) {
    commit = git_oid_tostr_s(&id);
  } else if (rc != GIT_ENOTFOUND && rc != GIT_EUNBORNBRANCH) {
    return fail(gitError(rc, "read HEAD"));
  }
  std::string indexPath = std::string(git_repository_path(repo)) + "index";
  struct stat st{};
  std::string index = "none";
  if (::lstat(indexPath.c_str(), &st) == 0) {
    index = fmt::format("{} {}.{} {}.{} {} {}", st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec,
                        st.st_ctim.tv_nsec, st.st_ino, st.st_dev);
  } else if (errno != ENOENT) {
    return fail(sysError("lstat", indexPath, errno));
  }
  return fmt::format("{} {} {}", head, commit, index);
}

Status writeStagedMarker(const std::string& gitDir, const std::string& state) {
  // No flush to disk: a marker lost in a crash only costs the next run a full walk.
  // What must never happen, a stale marker outliving a failed run, is ruled out by
  // takeStagedMarker removing it before the work tree changes.
  std::string path = gitDir + "/" + kMarkerName;
  std::string tmp = path + ".new";
  UniqueFd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
  if (!fd.valid()) return fail(sysError("open", tmp, errno));
  std::string line = state + "\n";
  // A short write may leave errno at 0, so EIO is reported instead.
  if (::write(fd.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
    int err = errno ? errno : EIO;
    ::unlink(tmp.c_str());
    return fail(sysError("write", tmp, err));
  }
  // release hands the descriptor over so UniqueFd does not close it a second time, and a failed
  // close is reported.
  if (::close(fd.release()) != 0) return fail(sysError("close", tmp, errno));
  if (::rename(tmp.c_str(), path.c_str()) != 0) return fail(sysError("rename", path, errno));
  return {};
}

Result<std::string> takeStagedMarker(const std::string& gitDir) {
  std::string path = gitDir + "/" + kMarkerName;
  Result<std::string> text = readFile(path);
  if (!text) {
    // A missing marker, or a gitDir that is not a folder, gives an empty string, which commitRepo
    // treats as no record.
    if (hasErrno(text.error(), ENOENT) || hasErrno(text.error(), ENOTDIR)) return std::string();
    return text;
  }
  // If removal fails, the state is not returned, so the caller never acts on a marker that stays
  // on disk.
  if (::unlink(path.c_str()) != 0) return fail(sysError("remove", path, errno));
  if (!text->empty() && text->back() == '\n') text->pop_back();
  return text;
}

}  // namespace oakhoard
