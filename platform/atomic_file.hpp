#pragma once
// Files that appear whole or not at all. The bytes go to an unnamed file in the target's folder,
// linked into place once complete, so a failed write or a process that ends during one leaves
// nothing behind. Where the file system has no unnamed files, a hidden temporary file beside the
// target is renamed over it instead; one that a process ended mid-write left there is removed by
// the next write into that folder. Writers hold their temporary files locked while they write, so
// a live one is never taken for stale.
#include <expected>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/file_error.hpp"

namespace qp::platform {

class AtomicFile {
 public:
  // Creates the file, mode 0600 while it is written, in the folder of `target`.
  static std::expected<AtomicFile, FileError> create(std::filesystem::path target);

  AtomicFile(AtomicFile&& other) noexcept;
  AtomicFile& operator=(AtomicFile&& other) noexcept;
  AtomicFile(const AtomicFile&) = delete;
  AtomicFile& operator=(const AtomicFile&) = delete;
  ~AtomicFile();  // a file never committed is dropped

  std::expected<void, FileError> write(std::string_view bytes);

  // Gives the file `mode`, flushes it to disk and puts it at the target; whatever was there (a file
  // or a link) is replaced, never followed. On failure the target is as it was.
  std::expected<void, FileError> commit(std::filesystem::perms mode);

 private:
  AtomicFile(std::filesystem::path target, int fd, std::filesystem::path named);
  void discard() noexcept;

  std::filesystem::path target_;
  int fd_ = -1;
  std::filesystem::path named_;  // the hidden temporary file; empty when the file is unnamed
};

// The whole content at once.
std::expected<void, FileError> write_file_atomically(const std::filesystem::path& target,
                                                     std::string_view content, std::filesystem::perms mode);

namespace atomic_file_testing {
// false: behave as on a file system without unnamed files; true restores the default.
void set_unnamed_files(bool allowed);
}  // namespace atomic_file_testing

}  // namespace qp::platform
