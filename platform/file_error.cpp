/*
 * Turns a FileError's stored error number into the system's text, alone, with its number or after
 * the path, and tells shortages of file handles, buffers or memory from other failures.
 */
#include "platform/file_error.hpp"

#include <cerrno>
#include <system_error>

namespace qp::platform {

std::string FileError::message() const { return std::system_category().message(code); }

std::string FileError::message_with_code() const {
  return message() + " (os error " + std::to_string(code) + ")";
}

std::string FileError::described() const { return path.string() + ": " + message(); }

bool FileError::is_resource_shortage() const {
  return code == EMFILE || code == ENFILE || code == ENOMEM || code == ENOBUFS;
}

}  // namespace qp::platform
