#pragma once
// The POSIX steps that platform/'s file code shares; for its own sources, never included outside
// platform/.
#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace qp::platform::posix {

inline bool same_file(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The file `held` (as its descriptor's fstat told) is still the one that `name` in `folder` names
// (not followed): it was neither removed nor replaced since it was opened.
inline bool still_named(const struct stat& held, int folder, const char* name) {
  struct stat named {};
  return ::fstatat(folder, name, &named, AT_SYMLINK_NOFOLLOW) == 0 && same_file(held, named);
}

inline bool still_named(int fd, int folder, const char* name) {
  struct stat held {};
  return ::fstat(fd, &held) == 0 && still_named(held, folder, name);
}

inline bool is_regular(int fd) {
  struct stat info {};
  return ::fstat(fd, &info) == 0 && S_ISREG(info.st_mode);
}

enum class Lock { taken, held_elsewhere, failed };

// An exclusive lock (or a shared one), never waited for; errno tells why when it failed.
inline Lock try_lock(int fd, bool shared = false) {
  if (::flock(fd, (shared ? LOCK_SH : LOCK_EX) | LOCK_NB) == 0) return Lock::taken;
  return errno == EWOULDBLOCK ? Lock::held_elsewhere : Lock::failed;
}

// Calls `visit(name)` for each entry of the folder open as `folder` but "." and "..", from the
// start; false, with errno telling why, when the folder cannot be listed in full.
template <class Visit>
bool for_each_entry(int folder, Visit visit) {
  const int listing_fd = ::dup(folder);
  if (listing_fd < 0) return false;
  DIR* listing = ::fdopendir(listing_fd);
  if (!listing) {
    const int cause = errno;
    ::close(listing_fd);
    errno = cause;
    return false;
  }
  ::rewinddir(listing);  // the copy shares the original's position
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(listing);
    if (!entry) break;
    const char* name = entry->d_name;
    if (name[0] == '.' && (name[1] == '\0' || (name[1] == '.' && name[2] == '\0'))) continue;
    visit(name);
  }
  const int cause = errno;
  ::closedir(listing);
  errno = cause;
  return cause == 0;
}

}  // namespace qp::platform::posix
