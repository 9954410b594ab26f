/*
 * Opens a folder whose last levels belong to this user alone, and reaches each file in it through
 * that folder's descriptor, so work by name inside it does not go through the path above again.
 * open makes or checks the owned levels one at a time; lock, age_when_free, read_line, refresh and
 * oldest_first then act on names inside the held folder. A LockedFile holds an exclusive flock on
 * its own descriptor and borrows the folder's descriptor, which it never closes, so the
 * PrivateFolder must outlive it. SharedCount keeps its number as its file's size, and SharedBytes
 * rewrites its bytes from offset zero.
 */
#include "platform/private_folder.hpp"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <utility>

#include "platform/posix_files.hpp"

namespace qp::platform {
namespace {

namespace fs = std::filesystem;

// Reads errno when it is called, so it must come right after the failing call, before anything
// else can change errno.
std::string system_error(const std::string& what) { return what + ": " + std::strerror(errno); }

std::unexpected<FileError> failure(int code, fs::path path) {
  return std::unexpected(FileError{code, std::move(path)});
}

// Why a folder open as `fd` is not one of this user's alone, or empty when it is.
std::string not_private(int fd, const std::string& shown) {
  struct stat info {};
  if (::fstat(fd, &info) != 0) return system_error(shown);
  if (info.st_uid != ::geteuid()) return shown + ": owned by another user";
  // 077 covers the group and other bits, so any of them refuses the folder, even read-only: mode
  // 0750 gives 050, which is not zero, and the folder is refused.
  if ((info.st_mode & 077) != 0) return shown + ": open to other users";
  return {};
}

std::string mode_text(mode_t mode) {
  char text[8];
  // Prints only the permission bits as three octal digits: an st_mode of 040755 prints "755".
  std::snprintf(text, sizeof text, "%03o", static_cast<unsigned>(mode & 0777));
  return text;
}

// A folder of this user's that others may read or enter but not write holds no file of theirs, so
// it is made private again in place; what it was, when it was so.
std::optional<std::string> make_private(int fd, const std::string& shown) {
  // Changes nothing unless the folder is this user's, is open to others in some way, and is
  // writable by none of them. Mode 0755 passes and becomes 0700; mode 0775 has 020 set and is left
  // for not_private to refuse.
  struct stat info {};
  if (::fstat(fd, &info) != 0 || info.st_uid != ::geteuid() || (info.st_mode & 077) == 0 ||
      (info.st_mode & 022) != 0)
    return std::nullopt;
  // Keeps only the owner's bits (0755 & 0700 = 0700). When fchmod fails, nothing is reported and
  // the mode stays as it was.
  if (::fchmod(fd, info.st_mode & 0700) != 0) return std::nullopt;
  return shown + ": open to other users (mode " + mode_text(info.st_mode) + ")";
}

// Opens `name` in `parent` as a folder, making it (0700) when missing.
std::expected<int, std::string> private_level(int parent, const std::string& name, const std::string& shown,
                                              std::vector<std::string>& made_private) {
  // EEXIST is no error here: the existing entry is opened below, where O_NOFOLLOW and O_DIRECTORY
  // make a symbolic link or a non-folder fail.
  if (::mkdirat(parent, name.c_str(), 0700) != 0 && errno != EEXIST)
    return std::unexpected(system_error(shown));
  const int fd = ::openat(parent, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(shown));
  // The mode is tightened before the check, so a folder that others could only read or enter
  // passes, and its former mode is recorded for the caller.
  if (auto was = make_private(fd, shown)) made_private.push_back(std::move(*was));
  if (std::string refusal = not_private(fd, shown); !refusal.empty()) {
    ::close(fd);
    return std::unexpected(refusal);
  }
  return fd;
}

// Access time kept, modification time now. Ages order the files: the file system's own time
// stamps can be too coarse for that.
struct ModifiedNow {
  ModifiedNow() { clock_gettime(CLOCK_REALTIME, &times[1]); }
  // The UTIME_OMIT entry keeps the access time; the second entry is filled with the current real
  // time at the clock's full resolution.
  timespec times[2] = {{0, UTIME_OMIT}, {}};
};

FileAge file_age(std::string name, const struct stat& info) {
  // The modification time is counted in nanoseconds since the epoch: 1 s and 5 ns read
  // 1'000'000'005. The inode number and size are kept as well.
  return {std::move(name),
          static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1'000'000'000 + info.st_mtim.tv_nsec,
          static_cast<std::uint64_t>(info.st_ino), static_cast<std::uint64_t>(info.st_size)};
}

// Reads from offset zero with pread, so the descriptor's own position is neither used nor moved.
// It stops after the first newline (which is kept), at end of file, on an error, or at `limit`
// bytes. With limit 10 and the file "abc\ndef", it returns "abc\n".
std::string read_line_at(int fd, std::size_t limit) {
  std::string text;
  char chunk[1024];
  while (text.size() < limit) {
    const ssize_t got =
        ::pread(fd, chunk, std::min(sizeof chunk, limit - text.size()), static_cast<off_t>(text.size()));
    // An interrupted read is retried at the same offset.
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) break;
    const std::string_view part(chunk, static_cast<std::size_t>(got));
    if (const auto end = part.find('\n'); end != std::string_view::npos) {
      text.append(part.substr(0, end + 1));
      break;
    }
    text.append(part);
  }
  return text;
}

}  // namespace

LockedFile::LockedFile(int fd, int folder_fd, std::string name, fs::path shown)
    : fd_(fd), folder_fd_(folder_fd), name_(std::move(name)), shown_(std::move(shown)) {}

// folder_fd_ is copied rather than taken, because LockedFile never closes it.
LockedFile::LockedFile(LockedFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      folder_fd_(other.folder_fd_),
      name_(std::move(other.name_)),
      shown_(std::move(other.shown_)) {}

LockedFile& LockedFile::operator=(LockedFile&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    folder_fd_ = other.folder_fd_;
    name_ = std::move(other.name_);
    shown_ = std::move(other.shown_);
  }
  return *this;
}

LockedFile::~LockedFile() {
  if (fd_ >= 0) ::close(fd_);
}

// A failed fstat reads as not empty.
bool LockedFile::empty() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 && info.st_size == 0;
}

FileAge LockedFile::age() const {
  struct stat info {};
  // When fstat fails, the age carries only the name, with its other fields defaulted.
  if (::fstat(fd_, &info) != 0) return {name_};
  return file_age(name_, info);
}

std::string LockedFile::read_line(std::size_t limit) const { return read_line_at(fd_, limit); }

std::expected<void, FileError> LockedFile::write(std::string_view bytes) {
  // Writes over the old bytes from offset zero. A short write sets no errno, so it is reported as
  // ENOSPC.
  const ssize_t put = ::pwrite(fd_, bytes.data(), bytes.size(), 0);
  if (put != static_cast<ssize_t>(bytes.size())) return failure(put < 0 ? errno : ENOSPC, shown_);
  // What a longer record left after them; the time last, so a changed file never reads as unchanged.
  if (::ftruncate(fd_, static_cast<off_t>(bytes.size())) != 0) return failure(errno, shown_);
  ::futimens(fd_, ModifiedNow().times);
  return {};
}

// Marks the file as just used without touching its bytes, which moves it later in oldest_first's
// order.
void LockedFile::refresh() { ::futimens(fd_, ModifiedNow().times); }

void LockedFile::remove() {
  // Unlinks only while the name still leads to this very file, so a file put under the name since
  // then is left alone.
  if (posix::still_named(fd_, folder_fd_, name_.c_str())) ::unlinkat(folder_fd_, name_.c_str(), 0);
}

SharedCount::SharedCount(SharedCount&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SharedCount& SharedCount::operator=(SharedCount&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SharedCount::~SharedCount() {
  if (fd_ >= 0) ::close(fd_);
}

// The count is the file's size in bytes: add_one appends one byte, and set truncates or extends
// the file to the given size. A failed fstat reads as 0.
std::size_t SharedCount::value() const {
  struct stat info {};
  return ::fstat(fd_, &info) == 0 ? static_cast<std::size_t>(info.st_size) : 0;
}

// The descriptor was opened with O_APPEND, so each byte lands at the end and concurrent adders do
// not overwrite each other. A failed write is ignored.
void SharedCount::add_one() { (void)!::write(fd_, "+", 1); }

void SharedCount::set(std::size_t value) { (void)!::ftruncate(fd_, static_cast<off_t>(value)); }

SharedBytes::SharedBytes(SharedBytes&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}

SharedBytes& SharedBytes::operator=(SharedBytes&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

SharedBytes::~SharedBytes() {
  if (fd_ >= 0) ::close(fd_);
}

bool SharedBytes::read(void* bytes, std::size_t size) const {
  // True only when all `size` bytes were read from the start; a shorter file, or one just made,
  // reads false.
  return ::pread(fd_, bytes, size, 0) == static_cast<ssize_t>(size);
}

// Overwrites from offset zero; errors and short writes are ignored.
void SharedBytes::write(const void* bytes, std::size_t size) { (void)!::pwrite(fd_, bytes, size, 0); }

PrivateFolder::PrivateFolder(int fd, fs::path path) : fd_(fd), path_(std::move(path)) {}

PrivateFolder::PrivateFolder(PrivateFolder&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      path_(std::move(other.path_)),
      made_private_(std::move(other.made_private_)) {}

PrivateFolder& PrivateFolder::operator=(PrivateFolder&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
    path_ = std::move(other.path_);
    made_private_ = std::move(other.made_private_);
  }
  return *this;
}

PrivateFolder::~PrivateFolder() {
  if (fd_ >= 0) ::close(fd_);
}

// `own_levels` counts the trailing path parts that belong to this user. For /tmp/qp-1000/jobs with
// 2, /tmp is opened as given, and then qp-1000 and jobs are made or checked one at a time, each
// relative to the descriptor of the level above.
std::expected<PrivateFolder, std::string> PrivateFolder::open(const fs::path& folder,
                                                              std::size_t own_levels) {
  if (!folder.is_absolute()) return std::unexpected(folder.string() + ": not an absolute path");
  std::vector<fs::path> levels(folder.begin(), folder.end());
  // The root counts as a level, so at least one part must stay above the owned ones:
  // /tmp/qp-1000/jobs has 4 levels ("/", "tmp", "qp-1000", "jobs"), so 4 is refused and 3 leaves
  // only "/" above.
  if (own_levels == 0 || own_levels >= levels.size())
    return std::unexpected(folder.string() + ": not a folder inside another");
  fs::path shown;
  for (std::size_t i = 0; i + own_levels < levels.size(); ++i) shown /= levels[i];
  // The part above is opened following symbolic links, with no check of its owner or mode.
  int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::unexpected(system_error(shown.string()));
  std::vector<std::string> made_private;
  for (std::size_t i = levels.size() - own_levels; i < levels.size(); ++i) {
    shown /= levels[i];
    auto next = private_level(fd, levels[i].string(), shown.string(), made_private);
    ::close(fd);
    if (!next) return std::unexpected(next.error());
    fd = *next;
  }
  // The path is kept as given, for messages and for unusable's check by name.
  PrivateFolder opened(fd, folder);
  opened.made_private_ = std::move(made_private);
  return opened;
}

// When the folder is private, this costs one fstat. Otherwise it tightens the mode under the
// folder's flock and returns what make_private reports; a folder that others can write to is left
// as it is, and nothing is reported.
std::optional<std::string> PrivateFolder::make_private_again() const {
  struct stat info {};
  if (::fstat(fd_, &info) != 0 || (info.st_mode & 077) == 0) return std::nullopt;  // the usual case
  // The folder's own lock, never waited for: another process is making it private already.
  if (posix::try_lock(fd_) != posix::Lock::taken) return std::nullopt;
  auto was = make_private(fd_, path_.string());
  ::flock(fd_, LOCK_UN);
  return was;
}

// Gives a reason when the held folder has no links left, when nothing or another file is under its
// path, or when it is no longer private; gives nothing while it can still be used.
std::optional<std::string> PrivateFolder::unusable() const {
  struct stat held {};
  struct stat named {};
  if (::fstat(fd_, &held) != 0) return system_error(path_.string());
  if (held.st_nlink == 0) return path_.string() + ": removed";
  if (::lstat(path_.c_str(), &named) != 0) {
    if (errno == ENOENT) return path_.string() + ": removed";
    return system_error(path_.string());
  }
  if (!posix::same_file(held, named)) return path_.string() + ": replaced";
  if (std::string refusal = not_private(fd_, path_.string()); !refusal.empty()) return refusal;
  return std::nullopt;
}

// Returns nothing when the file is missing and `create` is false, or when another process holds
// its lock. Returns an error for a failed open or lock, for a file that is not regular, or when
// every attempt found another file under the name.
std::expected<std::optional<LockedFile>, FileError> PrivateFolder::lock(const std::string& name,
                                                                        bool create) const {
  // Never blocking: a pipe under the name must not hold up the caller.
  const int flags = O_RDWR | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | (create ? O_CREAT : 0);
  // A file removed (as empty, or to make room) between its opening and its lock is no longer the
  // one under the name: the lock is taken again on the file now there.
  for (int attempt = 0; attempt < 8; ++attempt) {
    const int fd = ::openat(fd_, name.c_str(), flags, 0600);
    if (fd < 0) {
      if (!create && errno == ENOENT) return std::nullopt;
      return failure(errno, path_ / name);
    }
    struct stat opened {};
    // O_NONBLOCK lets a pipe or device open without waiting; such files are then refused here with
    // EINVAL.
    if (::fstat(fd, &opened) != 0 || !S_ISREG(opened.st_mode)) {
      ::close(fd);
      return failure(EINVAL, path_ / name);
    }
    const posix::Lock locked = posix::try_lock(fd);
    // errno is saved at once, because still_named and close can change it.
    const int cause = errno;
    // The lock counts only if the name still leads to the locked file; otherwise the descriptor is
    // closed, which drops the lock.
    if (locked == posix::Lock::taken && posix::still_named(opened, fd_, name.c_str()))
      return LockedFile(fd, fd_, name, path_ / name);
    ::close(fd);
    if (locked == posix::Lock::held_elsewhere) return std::nullopt;
    if (locked == posix::Lock::failed) return failure(cause, path_ / name);
    // Without `create`, a file removed after it was opened reads as missing; with `create`, the
    // loop opens or makes the file now under the name.
    if (!create) return std::nullopt;
  }
  // Eight openings in a row each found a different file under the name.
  return failure(EAGAIN, path_ / name);
}

// A shared flock is taken only when no process holds an exclusive one. The lock goes with the
// close, and the age comes from the same descriptor's fstat.
std::optional<FileAge> PrivateFolder::age_when_free(const std::string& name) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat info {};
  // Removed since it was opened: its name may be another file's by now.
  const bool free = posix::try_lock(fd, true) == posix::Lock::taken && ::fstat(fd, &info) == 0 &&
                    S_ISREG(info.st_mode) && info.st_nlink > 0;
  ::close(fd);
  if (!free) return std::nullopt;
  return file_age(name, info);
}

// Reads the first line, up to `limit` bytes, without any lock. Returns nothing when the name is
// missing, cannot be opened, or is not a regular file.
std::optional<std::string> PrivateFolder::read_line(const std::string& name, std::size_t limit) const {
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  if (!posix::is_regular(fd)) {
    ::close(fd);
    return std::nullopt;
  }
  std::string line = read_line_at(fd, limit);
  ::close(fd);
  return line;
}

// Sets the time by name without following a symbolic link; any failure, a missing file included,
// is ignored.
void PrivateFolder::refresh(const std::string& name) const {
  ::utimensat(fd_, name.c_str(), ModifiedNow().times, AT_SYMLINK_NOFOLLOW);
}

// Lists the regular files whose names end in `suffix`, oldest modification first; an empty suffix
// matches every name. Equal times keep no set order, since std::sort is not stable. A listing
// error fails the whole call, with errno taken from the listing.
std::expected<std::vector<FileAge>, FileError> PrivateFolder::oldest_first(std::string_view suffix) const {
  std::vector<FileAge> files;
  const bool listed = posix::for_each_entry(fd_, [&](const char* name) {
    if (!std::string_view(name).ends_with(suffix)) return;
    struct stat info {};
    // Links are not followed, so a symbolic link under a matching name is skipped, as is an entry
    // removed since it was listed.
    if (::fstatat(fd_, name, &info, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(info.st_mode))
      files.push_back(file_age(name, info));
  });
  if (!listed) return failure(errno, path_);
  std::sort(files.begin(), files.end(),
            [](const FileAge& a, const FileAge& b) { return a.modified < b.modified; });
  return files;
}

// A regular file of the folder's, opened for reading and writing and made where missing.
std::expected<int, FileError> PrivateFolder::open_shared(const std::string& name, int flags) const {
  // `flags` is added to the fixed flags: count passes O_APPEND and shared_bytes passes none. Mode
  // 0600 applies only when the file is made.
  const int fd =
      ::openat(fd_, name.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | flags, 0600);
  if (fd < 0) return failure(errno, path_ / name);
  struct stat info {};
  // A file that is not regular is refused with EINVAL, as in lock.
  const int cause = ::fstat(fd, &info) != 0 ? errno : S_ISREG(info.st_mode) ? 0 : EINVAL;
  if (cause != 0) {
    ::close(fd);
    return failure(cause, path_ / name);
  }
  return fd;
}

std::expected<SharedCount, FileError> PrivateFolder::count(const std::string& name) const {
  auto fd = open_shared(name, O_APPEND);
  if (!fd) return std::unexpected(fd.error());
  // The SharedCount takes the descriptor and closes it when it is destroyed.
  return SharedCount(*fd);
}

std::expected<SharedBytes, FileError> PrivateFolder::shared_bytes(const std::string& name) const {
  auto fd = open_shared(name, 0);
  if (!fd) return std::unexpected(fd.error());
  return SharedBytes(*fd);
}

}  // namespace qp::platform
