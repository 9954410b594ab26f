#include "jobs/job_records_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <utility>
#include <vector>

#include "jobs/job_ledger.hpp"
#include "platform/known_folders.hpp"

namespace qp {
namespace {

constexpr std::string_view kSuffix = ".job";
constexpr std::size_t kLongestRecord = 64 * 1024;  // far more than a printer name and two stamps

std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::string file_name(const JobKey& job) { return job_key_digest(job) + std::string(kSuffix); }

bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// Opens `name` in `parent` as a folder, making it (0700) when missing. Another user's folder, a
// link, or one that others may enter would let them read or forge the records.
std::expected<int, std::string> private_folder(int parent, const std::string& name,
                                               const std::string& shown) {
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error(shown));
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(shown));
  struct stat info {};
  std::string refusal;
  if (::fstat(fd, &info) != 0)
    refusal = system_error(shown);
  else if (info.st_uid != ::geteuid())
    refusal = shown + ": owned by another user";
  else if ((info.st_mode & 077) != 0)
    refusal = shown + ": open to other users";
  if (refusal.empty()) return fd;
  ::close(fd);
  return std::unexpected(refusal);
}

}  // namespace

std::expected<std::unique_ptr<JobRecordsFolder>, std::string> JobRecordsFolder::open(
    const std::filesystem::path& folder) {
  if (!folder.is_absolute()) return std::unexpected(folder.string() + ": not an absolute path");
  // The folders above the last two are the system's (the runtime or temporary folder): only ours
  // are made and checked.
  const std::filesystem::path ours = folder.parent_path().filename() / folder.filename();
  const std::filesystem::path above = folder.parent_path().parent_path();
  int fd = ::open(above.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(above.string()));
  std::filesystem::path shown = above;
  for (const auto& part : ours) {
    shown /= part;
    auto next = private_folder(fd, part.string(), shown.string());
    ::close(fd);
    if (!next) return std::unexpected(next.error());
    fd = *next;
  }
  auto made = std::make_unique<JobRecordsFolder>(fd, folder, REMEMBERED_JOBS_LIMIT);
  made->bound(made->limit_);
  return made;
}

std::expected<std::unique_ptr<JobRecordsFolder>, std::string> JobRecordsFolder::open_for_this_user() {
  std::string refusal;
  if (auto runtime = platform::user_runtime_folder()) {
    auto folder = open(*runtime / "quorlemint-printer" / "jobs");
    if (folder) return folder;
    refusal = folder.error() + "; ";
  }
  const std::string own = "quorlemint-printer-" + std::to_string(::geteuid());
  auto folder = open(platform::temporary_folder() / own / "jobs");
  if (!folder) return std::unexpected(refusal + folder.error());
  return folder;
}

JobRecordsFolder::JobRecordsFolder(int folder_fd, std::filesystem::path path, std::size_t limit)
    : folder_fd_(folder_fd), path_(std::move(path)), limit_(limit) {}

JobRecordsFolder::~JobRecordsFolder() { ::close(folder_fd_); }

std::optional<JobRecord> JobRecordsFolder::peek(const JobKey& job) const {
  const int fd = ::openat(folder_fd_, file_name(job).c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  auto record = read(fd);
  ::close(fd);
  return record;
}

std::expected<std::optional<int>, std::string> JobRecordsFolder::lock(const JobKey& job) {
  const std::string name = file_name(job);
  // A file removed (as empty, or as one of the oldest) between its opening and its lock is no
  // longer the job's file: the lock is taken again on the file now under the name.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::openat(folder_fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(system_error((path_ / name).string()));
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int cause = errno;
      ::close(fd);
      if (cause == EWOULDBLOCK) return std::nullopt;
      errno = cause;
      return std::unexpected(system_error((path_ / name).string()));
    }
    struct stat held {};
    struct stat named {};
    if (::fstat(fd, &held) == 0 && ::fstatat(folder_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 &&
        same_file(held, named)) {
      if (held.st_size == 0) ++files_;
      return fd;
    }
    ::close(fd);
  }
  return std::unexpected((path_ / name).string() + ": removed again and again while being locked");
}

std::optional<JobRecord> JobRecordsFolder::read(int fd) const {
  char first[1024];
  const ssize_t got = ::pread(fd, first, sizeof first, 0);
  if (got <= 0) return std::nullopt;
  std::string text(first, static_cast<std::size_t>(got));
  while (text.find('\n') == std::string::npos && text.size() < kLongestRecord) {
    char more[4096];
    const ssize_t next = ::pread(fd, more, sizeof more, static_cast<off_t>(text.size()));
    if (next <= 0) break;
    text.append(more, static_cast<std::size_t>(next));
  }
  return parse_job_record(text);
}

std::expected<void, std::string> JobRecordsFolder::write(int fd, const JobRecord& record) {
  const std::string text = job_record_text(record);
  // One write of the whole line: a reader, who takes the lock first, never meets half of it; what
  // a longer line before it leaves after its line break is not read.
  if (::pwrite(fd, text.data(), text.size(), 0) != static_cast<ssize_t>(text.size()))
    return std::unexpected(system_error(path_.string()));
  // The oldest records go first; the file system's own time stamps are too coarse to order them.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
  clock_gettime(CLOCK_REALTIME, &times[1]);
  ::futimens(fd, times);
  return {};
}

void JobRecordsFolder::unlock(int fd, const JobKey& job, bool holds_record) {
  // Still locked: whoever opened it meanwhile finds it gone once it holds the lock.
  if (!holds_record && ::unlinkat(folder_fd_, file_name(job).c_str(), 0) == 0 && files_ > 0) --files_;
  ::close(fd);
  if (files_ > limit_) bound(limit_);
}

void JobRecordsFolder::remove_all() { bound(0); }

void JobRecordsFolder::bound(std::size_t keep) {
  const int listing = ::dup(folder_fd_);
  if (listing < 0) return;
  DIR* dir = ::fdopendir(listing);
  if (!dir) {
    ::close(listing);
    return;
  }
  ::rewinddir(dir);
  std::vector<std::pair<timespec, std::string>> files;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.ends_with(kSuffix)) continue;
    struct stat info {};
    if (::fstatat(folder_fd_, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      files.emplace_back(info.st_mtim, std::string(name));
  }
  ::closedir(dir);
  files_ = files.size();
  if (files_ <= keep) return;
  std::sort(files.begin(), files.end(), [](const auto& a, const auto& b) {
    return a.first.tv_sec != b.first.tv_sec ? a.first.tv_sec < b.first.tv_sec
                                            : a.first.tv_nsec < b.first.tv_nsec;
  });
  for (const auto& [when, name] : files) {
    if (files_ <= keep) break;
    const int fd = ::openat(folder_fd_, name.c_str(), O_RDWR | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    struct stat held {};
    struct stat named {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 &&
        ::fstatat(folder_fd_, name.c_str(), &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named) &&
        ::unlinkat(folder_fd_, name.c_str(), 0) == 0)
      --files_;
    ::close(fd);
  }
}

}  // namespace qp
