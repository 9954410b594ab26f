#pragma once
// A folder of this user alone, whose files the user's processes share and hold in turn: a file is
// held under an exclusive lock that is never waited for, and the lock goes the moment its holder
// lets go or ends, however it ends.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file_error.hpp"

namespace qp::platform {

// A file's name, which file it is, and when it was last written or refreshed, in nanoseconds of
// the system clock.
struct FileAge {
  std::string name;
  std::int64_t modified = 0;
  std::uint64_t inode = 0;
  std::uint64_t size = 0;
};

// A file of a private folder, held locked by this object; it lives no longer than its folder.
class LockedFile {
 public:
  LockedFile(LockedFile&& other) noexcept;
  LockedFile& operator=(LockedFile&& other) noexcept;
  LockedFile(const LockedFile&) = delete;
  LockedFile& operator=(const LockedFile&) = delete;
  ~LockedFile();

  const std::string& name() const { return name_; }
  // True for a file that was made by the lock, or that nobody wrote.
  bool empty() const;
  // Its name, inode, size, and when it was last written or refreshed, now.
  FileAge age() const;
  // From the start to the first line break (included), at most `limit` bytes.
  std::string read_line(std::size_t limit) const;
  // `bytes` at the start in one write, so a reader under the lock never meets half of them, and
  // nothing after them; the file then counts as the youngest.
  std::expected<void, FileError> write(std::string_view bytes);
  // The file counts as the youngest, its bytes unchanged.
  void refresh();
  // Removes the file's name while it is still held, so whoever opened it meanwhile finds it gone
  // once they hold it.
  void remove();

 private:
  friend class PrivateFolder;
  LockedFile(int fd, int folder_fd, std::string name, std::filesystem::path shown);

  int fd_ = -1;
  int folder_fd_ = -1;  // the folder's, borrowed
  std::string name_;
  std::filesystem::path shown_;  // the whole path, for errors
};

// A count that this user's processes share, kept as the length of a file: adding one is a single
// append, which no other process's add can undo.
class SharedCount {
 public:
  SharedCount(SharedCount&& other) noexcept;
  SharedCount& operator=(SharedCount&& other) noexcept;
  SharedCount(const SharedCount&) = delete;
  SharedCount& operator=(const SharedCount&) = delete;
  ~SharedCount();

  std::size_t value() const;
  void add_one();
  // What an add made meanwhile is lost: for a count that is an estimate, set from a fresh one.
  void set(std::size_t value);

 private:
  friend class PrivateFolder;
  explicit SharedCount(int fd) : fd_(fd) {}

  int fd_ = -1;
};

// A few bytes that this user's processes share, each read and each write one call at the start of
// a file, so a reader never meets the length of another process's writes.
class SharedBytes {
 public:
  SharedBytes(SharedBytes&& other) noexcept;
  SharedBytes& operator=(SharedBytes&& other) noexcept;
  SharedBytes(const SharedBytes&) = delete;
  SharedBytes& operator=(const SharedBytes&) = delete;
  ~SharedBytes();

  // False unless all of `bytes` was read.
  bool read(void* bytes, std::size_t size) const;
  void write(const void* bytes, std::size_t size);

 private:
  friend class PrivateFolder;
  explicit SharedBytes(int fd) : fd_(fd) {}

  int fd_ = -1;
};

class PrivateFolder {
 public:
  // The last `own_levels` levels of `folder` are made (0700) where missing, and refused when one
  // is not a folder of this user's alone (another user's, a link, or open to others to write),
  // since others could then forge its files. One of this user's that others may only read or
  // enter is made private again, and `made_private()` tells it. The levels above are the system's.
  static std::expected<PrivateFolder, std::string> open(const std::filesystem::path& folder,
                                                        std::size_t own_levels);

  PrivateFolder(PrivateFolder&& other) noexcept;
  PrivateFolder& operator=(PrivateFolder&& other) noexcept;
  PrivateFolder(const PrivateFolder&) = delete;
  PrivateFolder& operator=(const PrivateFolder&) = delete;
  ~PrivateFolder();

  const std::filesystem::path& path() const { return path_; }
  // Why the folder can no longer be used (removed, replaced, or no longer this user's alone), or
  // nullopt while it can.
  std::optional<std::string> unusable() const;
  // The levels that `open` found open to others to read and made private again.
  const std::vector<std::string>& made_private() const { return made_private_; }
  // When the folder is this user's and open to others to read (not to write), it is made private
  // again: how it was. Of two processes asking at once, one makes it so and tells it.
  std::optional<std::string> make_private_again() const;

  // The file `name` locked: made (0600) where missing when `create`, nullopt when another holder
  // has it (or, without `create`, when it is missing). A file removed between its opening and its
  // lock is not taken: the one now under the name is. A name that is not a regular file (a link,
  // a folder, a pipe) is refused without waiting on it.
  std::expected<std::optional<LockedFile>, FileError> lock(const std::string& name, bool create) const;
  // The file's age while no holder has it: asked under a shared lock, taken and let go at once,
  // so that two processes asking at once never take each other's question for a holder. Nullopt
  // when a holder has it, or it is missing or not a regular file.
  std::optional<FileAge> age_when_free(const std::string& name) const;
  // The file's first line as it reads without the lock; nullopt when it is missing or not a
  // regular file.
  std::optional<std::string> read_line(const std::string& name, std::size_t limit) const;
  // The file counts as the youngest, without its lock; nothing when it is missing.
  void refresh(const std::string& name) const;
  // The regular files whose name ends with `suffix`, oldest first; an error when the folder
  // cannot be listed.
  std::expected<std::vector<FileAge>, FileError> oldest_first(std::string_view suffix) const;
  // The count kept in the file `name`, made (0600, counting 0) where missing.
  std::expected<SharedCount, FileError> count(const std::string& name) const;
  // The shared bytes named `name`, made where missing.
  std::expected<SharedBytes, FileError> shared_bytes(const std::string& name) const;

 private:
  PrivateFolder(int fd, std::filesystem::path path);
  std::expected<int, FileError> open_shared(const std::string& name, int flags) const;

  int fd_ = -1;
  std::filesystem::path path_;
  std::vector<std::string> made_private_;
};

}  // namespace qp::platform
