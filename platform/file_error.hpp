#pragma once
// A file operation that failed, as the system told it.
#include <filesystem>
#include <string>

namespace qp::platform {

// A failed step: the system's error number and the path that step named (the folder when the
// file could not be created there, else the target).
struct FileError {
  int code = 0;
  std::filesystem::path path;

  // The system's text for `code`, such as "No such file or directory".
  std::string message() const;
  // The same with its number, such as "No such file or directory (os error 2)".
  std::string message_with_code() const;
  // The path and the system's text, such as "/run/x.job: Too many open files".
  std::string described() const;
  // Out of file handles or memory: the same step may work a moment later.
  bool is_resource_shortage() const;
};

}  // namespace qp::platform
