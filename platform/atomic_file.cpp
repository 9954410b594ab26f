#include "platform/atomic_file.hpp"

#include <sys/random.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <string_view>
#include <utility>

#include "platform/posix_files.hpp"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;

std::atomic<bool> g_unnamed_files{true};

// Short and fixed, so a long target name cannot make the temporary one too long.
constexpr std::string_view kHiddenPrefix = ".quorlemint-";
constexpr std::size_t kNamedLetters = 6;    // the hidden temporary file (mkostemp's XXXXXX)
constexpr std::size_t kStagedLetters = 10;  // the finished file on its way over an existing target

fs::path folder_of(const fs::path& target) {
  fs::path folder = target.parent_path();
  return folder.empty() ? fs::path(".") : folder;
}

std::unexpected<FileError> failure(int code, const fs::path& path) {
  return std::unexpected(FileError{code, path});
}

// A name for the moment between linking the finished file and renaming it over the target.
std::string random_name() {
  static constexpr char kChars[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  static std::atomic<unsigned long long> counter{0};
  unsigned long long bits = 0;
  if (::getrandom(&bits, sizeof bits, GRND_NONBLOCK) != static_cast<ssize_t>(sizeof bits))
    bits = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
           (static_cast<unsigned long long>(::getpid()) << 32);
  bits ^= counter.fetch_add(1) * 0x9E3779B97F4A7C15ull;
  std::string name(kHiddenPrefix);
  for (std::size_t i = 0; i < kStagedLetters; ++i, bits /= 62) name += kChars[bits % 62];
  return name;
}

// Only names this writer makes: anything else in the folder is someone else's.
bool is_own_temporary_name(std::string_view name) {
  if (!name.starts_with(kHiddenPrefix)) return false;
  name.remove_prefix(kHiddenPrefix.size());
  if (name.size() != kNamedLetters && name.size() != kStagedLetters) return false;
  for (char c : name)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A writer holds its temporary file locked until the file is at its target, so one that can be
// locked was left by a process that ended mid-write (its hidden file stays where a file system has
// no unnamed files). Best effort: whatever cannot be examined is left alone.
void remove_stale_temporaries(const fs::path& folder) {
  const int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return;
  posix::for_each_entry(dir, [dir](const char* name) {
    if (!is_own_temporary_name(name)) return;
    // Not followed, and a pipe in its place does not stall the write.
    const int fd = ::openat(dir, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held {};
    if (::fstat(fd, &held) == 0 && S_ISREG(held.st_mode) && held.st_uid == ::geteuid() &&
        posix::try_lock(fd) == posix::Lock::taken && posix::still_named(fd, dir, name))
      ::unlinkat(dir, name, 0);
    ::close(fd);
  });
  ::close(dir);
}

enum class Hold { kHeld, kTaken };

// Locks a new hidden file for as long as it is written. A cleaner may have locked or removed it in
// the moment before: then it is no longer ours. Where the file system has no locks, no cleaner can
// lock it either.
Hold hold_named(int fd, const fs::path& path) {
  switch (posix::try_lock(fd)) {
    case posix::Lock::held_elsewhere:
      return Hold::kTaken;
    case posix::Lock::failed:
      return Hold::kHeld;
    case posix::Lock::taken:
      break;
  }
  struct stat held {};
  struct stat named {};
  if (::fstat(fd, &held) != 0 || ::lstat(path.c_str(), &named) != 0 || !posix::same_file(held, named))
    return Hold::kTaken;
  return Hold::kHeld;
}

// Gives the unnamed file behind `fd` the name `path`. Through /proc for any user; the direct form
// needs a privilege most users lack, so it only serves where /proc is missing.
int link_unnamed(int fd, const fs::path& path) {
  const std::string proc = "/proc/self/fd/" + std::to_string(fd);
  if (::linkat(AT_FDCWD, proc.c_str(), AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return 0;
  int error = errno;
  if (error != ENOENT) return error;
  if (::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0) return 0;
  return errno == ENOENT ? error : errno;
}

void sync_folder(const fs::path& folder) {
  // Keeps the new name across a power cut; a failure here changes nothing already done.
  if (int dir = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    ::fsync(dir);
    ::close(dir);
  }
}

}  // namespace

AtomicFile::AtomicFile(fs::path target, int fd, fs::path named)
    : target_(std::move(target)), fd_(fd), named_(std::move(named)) {}

AtomicFile::AtomicFile(AtomicFile&& other) noexcept
    : target_(std::move(other.target_)), fd_(std::exchange(other.fd_, -1)), named_(std::move(other.named_)) {
  other.named_.clear();
}

AtomicFile& AtomicFile::operator=(AtomicFile&& other) noexcept {
  if (this != &other) {
    discard();
    target_ = std::move(other.target_);
    fd_ = std::exchange(other.fd_, -1);
    named_ = std::move(other.named_);
    other.named_.clear();
  }
  return *this;
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() noexcept {
  if (!named_.empty()) ::unlink(named_.c_str());  // still locked, so no cleaner races the unlink
  named_.clear();
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::expected<AtomicFile, FileError> AtomicFile::create(fs::path target) {
  const fs::path folder = folder_of(target);
  remove_stale_temporaries(folder);
  if (g_unnamed_files.load()) {
    int fd = ::open(folder.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) {
      // Nobody else can open it yet; the lock guards the name it may take before the rename.
      (void)posix::try_lock(fd);
      return AtomicFile(std::move(target), fd, {});
    }
    // EISDIR: a kernel that predates unnamed files.
    if (errno != EOPNOTSUPP && errno != EISDIR) return failure(errno, folder);
  }
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string pattern = (folder / (std::string(kHiddenPrefix) + std::string(kNamedLetters, 'X'))).string();
    int fd = ::mkostemp(pattern.data(), O_CLOEXEC);  // created exclusively, mode 0600
    if (fd < 0) return failure(errno, folder);
    if (hold_named(fd, pattern) == Hold::kHeld) return AtomicFile(std::move(target), fd, fs::path(pattern));
    ::close(fd);
  }
  return failure(EEXIST, folder);
}

std::expected<void, FileError> AtomicFile::write(std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return failure(errno, target_);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

std::expected<void, FileError> AtomicFile::commit(fs::perms mode) {
  if (::fchmod(fd_, static_cast<mode_t>(mode)) != 0 || ::fsync(fd_) != 0) {
    int error = errno;
    discard();
    return failure(error, target_);
  }
  fs::path staged = named_;
  if (staged.empty()) {
    // A new name takes the file in one step; an existing one is replaced by a rename from a
    // unique name, since a link never replaces.
    int error = link_unnamed(fd_, target_);
    if (error == EEXIST) {
      for (int attempt = 0; attempt < 100 && error == EEXIST; ++attempt) {
        staged = folder_of(target_) / random_name();
        error = link_unnamed(fd_, staged);
      }
    }
    if (error != 0) {
      discard();
      return failure(error, target_);
    }
  }
  // Renamed while still locked, so no cleaner takes the staged name for a stale one.
  if (!staged.empty() && ::rename(staged.c_str(), target_.c_str()) != 0) {
    int error = errno;
    ::unlink(staged.c_str());
    named_.clear();
    discard();
    return failure(error, target_);
  }
  named_.clear();
  ::close(std::exchange(fd_, -1));
  sync_folder(folder_of(target_));
  return {};
}

std::expected<void, FileError> write_file_atomically(const fs::path& target, std::string_view content,
                                                     fs::perms mode) {
  auto file = AtomicFile::create(target);
  if (!file) return std::unexpected(file.error());
  if (auto written = file->write(content); !written) return written;
  return file->commit(mode);
}

namespace atomic_file_testing {
void set_unnamed_files(bool allowed) { g_unnamed_files.store(allowed); }
}  // namespace atomic_file_testing

}  // namespace qp::platform
