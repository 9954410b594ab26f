/*
 * Sends bytes to a printer by writing them to a fresh temporary file and having the printer host
 * copy that file to the share path \\localhost\<printer>. Both print functions first refuse names
 * that cannot stand in that path, then call write_temp_file and then copy_file, which removes the
 * file once the host has run the copy. A non-zero copy exit becomes a PrintFailure; its wait part
 * comes from the host's spooler report and marks jobs the spooler never took. Text prints also
 * wrap the content in a fixed frame and map known copy errors to repair texts that start with a
 * marker.
 */
#include "printing/share_printing.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <random>

#include "platform/known_folders.hpp"
#include "platform/printer_host.hpp"
#include "printing/log_buffer.hpp"
#include "printing/text_util.hpp"

namespace qp {
namespace {

std::string join_lines(std::initializer_list<std::string> lines) {
  std::string out;
  bool first = true;
  for (const auto& l : lines) {
    if (!first) out += '\n';
    out += l;
    first = false;
  }
  return out;
}

// Why the job waits, when the spooler never took it and may take it later.
std::optional<PrintWait> spooler_wait(const platform::CopyOutput& output) {
  // Only a wait reported by the host makes a PrintWait; any other failed copy is final. The
  // spooler's stderr, trimmed, becomes the wait's words.
  if (output.wait == platform::SpoolerWait::none) return std::nullopt;
  return PrintWait{output.wait == platform::SpoolerWait::unreachable,
                   trim_unicode(utf8_lossy(output.standard_error))};
}

std::string share_path_of(const std::string& printer) { return "\\\\localhost\\" + printer; }

// Each path in double quotes, so the interpreter reads it as one path whatever it holds.
std::string copy_command(const std::filesystem::path& file, const std::string& printer) {
  // The printer part can hold no double quote, because refuse_printer_name rejects such names
  // before any command is built.
  return "copy /b \"" + utf8_lossy(file.string()) + "\" \"" + share_path_of(printer) + "\"";
}

std::string sharing_text(const std::string& p) {
  return join_lines({"PRINTER SHARING ERROR: The network name cannot be found.", "",
                     "This means the printer '" + p + "' is not properly shared on the network.", "",
                     "TO FIX THIS:", "1. Open 'Control Panel' > 'Devices and Printers'",
                     "2. Right-click on '" + p + "' and select 'Printer properties'",
                     "3. Go to 'Sharing' tab", "4. Check 'Share this printer' and give it a share name",
                     "5. Make sure the share name matches: '" + p + "'", "6. Click 'Apply' and 'OK'",
                     "7. Restart the printer service if needed", "",
                     "Current share path: " + share_path_of(p), "Expected share name: " + p});
}

std::string access_text(const std::string& p) {
  return join_lines(
      {"PRINTER ACCESS ERROR: Access is denied.", "",
       "This means the printer '" + p + "' is shared but you don't have permission to access it.", "",
       "TO FIX THIS:", "1. Open 'Control Panel' > 'Devices and Printers'",
       "2. Right-click on '" + p + "' and select 'Printer properties'", "3. Go to 'Security' tab",
       "4. Make sure 'Everyone' has 'Print' permissions",
       "5. If not, click 'Edit' and add 'Everyone' with 'Print' permissions", "6. Click 'Apply' and 'OK'", "",
       "Current share path: " + share_path_of(p)});
}

std::string path_text(const std::string& p) {
  std::string recommended;
  // Only spaces are dropped for the suggested name, so "Front Desk" gives "FrontDesk".
  for (char c : p)
    if (c != ' ') recommended += c;
  return join_lines(
      {"PRINTER PATH ERROR: The specified path is invalid.", "",
       "This means the printer share name '" + p + "' contains invalid characters.", "",
       "TO FIX THIS:", "1. Open 'Control Panel' > 'Devices and Printers'",
       "2. Right-click on '" + p + "' and select 'Printer properties'", "3. Go to 'Sharing' tab",
       "4. Change the share name to something simple like '" + recommended + "'",
       "5. Avoid spaces and special characters in the share name", "6. Click 'Apply' and 'OK'", "",
       "Current share path: " + share_path_of(p), "Recommended share name: " + recommended});
}

struct TempFile {
  std::filesystem::path path;
};

// Unique per print: the seconds, then a suffix, created exclusively so two prints in one
// second never share a file.
std::expected<TempFile, std::string> write_temp_file(std::string_view prefix, const Bytes& bytes) {
  // The counter separates prints made within one process and one second, the pid in the suffix
  // separates processes, and the salt differs from run to run.
  static std::atomic<std::uint64_t> counter{0};
  static const std::uint64_t salt = std::random_device{}();
  auto seconds =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
          .count();
  const auto folder = platform::temporary_folder();
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::uint64_t n = counter.fetch_add(1) ^ (salt << 20);
    char suffix[32];
    std::snprintf(suffix, sizeof suffix, "_%d_%llx", static_cast<int>(::getpid()),
                  static_cast<unsigned long long>(n));
    auto path = folder / (std::string(prefix) + std::to_string(seconds) + suffix + ".bin");
    // O_EXCL makes creation fail with EEXIST instead of reusing an existing file, so a clash only
    // moves on to the next suffix. Mode 0600 limits access to the owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      return std::unexpected("Failed to write temp file: " + std::string(std::strerror(errno)));
    }
    std::size_t written = 0;
    // write may take fewer bytes than asked, so the loop resumes at `written`; on EINTR the same
    // chunk is tried again.
    while (written < bytes.size()) {
      ssize_t w = ::write(fd, bytes.data() + written, bytes.size() - written);
      if (w < 0) {
        if (errno == EINTR) continue;
        std::string err = std::strerror(errno);
        ::close(fd);
        return std::unexpected("Failed to write temp file: " + err);
      }
      written += static_cast<std::size_t>(w);
    }
    // An error from close is also reported as a write failure.
    if (::close(fd) != 0)
      return std::unexpected("Failed to write temp file: " + std::string(std::strerror(errno)));
    return TempFile{path};
  }
  // Reached only when all 100 candidate names already existed.
  return std::unexpected(std::string("Failed to write temp file: File exists"));
}

std::expected<platform::CopyOutput, std::string> copy_file(const TempFile& temp, const std::string& printer) {
  platform::ShareCopy copy;
  copy.file = temp.path;
  copy.printer_name = printer;
  copy.share_path = share_path_of(printer);
  // The host gets both an argument list and a full command line; only the command line carries
  // quotes for the interpreter.
  copy.interpreter_args = {"/c", "copy", "/b", temp.path.string(), copy.share_path};
  copy.command_line = "cmd /c " + copy_command(temp.path, printer);
  auto result = platform::printer_host()->copy_to_share(copy);
  if (!result) return std::unexpected("Failed to execute copy command: " + result.error());
  std::error_code ignored;
  // Runs whenever the host ran the copy, whatever its exit code; errors during removal are
  // ignored.
  std::filesystem::remove(temp.path, ignored);
  return result;
}

}  // namespace

std::optional<std::string> refuse_printer_name(std::string_view name) {
  for (unsigned char c : name) {
    // A double quote would end the quoted share path in the copy command, % is expanded by cmd,
    // and slashes or backslashes would add path parts to \\localhost\<name>. Control bytes are
    // refused too. Bytes are tested one at a time, so UTF-8 letters pass.
    if (c == '"' || c == '%' || c < 0x20 || c == '\\' || c == '/')
      return "Invalid printer name '" + utf8_lossy(name) +
             "': printer names with double quotes, percent signs, slashes, backslashes or control "
             "characters cannot be printed to";
  }
  return std::nullopt;
}

Bytes build_text_frame(std::string_view content) {
  Bytes frame = {0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x21, 0x00};
  // 13 is the 8 prefix bytes already in place plus the 5 suffix bytes.
  frame.reserve(content.size() + 13);
  frame.insert(frame.end(), content.begin(), content.end());
  for (std::uint8_t b : {0x0A, 0x0A, 0x0A, 0x1B, 0x69}) frame.push_back(b);
  return frame;
}

CopyFailure classify_copy_failure(const std::string& printer, std::string_view standard_error,
                                  std::string_view standard_output) {
  const std::string err = trim_unicode(utf8_lossy(standard_error));
  auto has = [&](std::string_view a, std::string_view b) {
    return err.find(a) != std::string::npos || err.find(b) != std::string::npos;
  };
  // The checks run in this order and the first hit wins. Each one looks for a full phrase or a
  // shorter phrase, in the trimmed stderr only.
  if (has("The network name cannot be found", "network name cannot be found"))
    return {"SHARING_ERROR:", sharing_text(printer)};
  if (has("Access is denied", "access is denied")) return {"ACCESS_ERROR:", access_text(printer)};
  if (has("The specified path is invalid", "path is invalid")) return {"PATH_ERROR:", path_text(printer)};
  // This case has no marker, and the generic text carries both the trimmed stderr and the trimmed
  // stdout.
  return {"", "Print failed. Stderr: " + err + ", Stdout: " + trim_unicode(utf8_lossy(standard_output))};
}

PrintResult print_text_via_share(const std::string& printer_name, std::string_view content) {
  log_line("Printing to printer: " + printer_name);
  log_line("Content length: " + std::to_string(content.size()));
  // The name is refused before any file is written, so a bad name leaves nothing behind.
  if (auto refusal = refuse_printer_name(printer_name)) return std::unexpected(*refusal);
  auto temp = write_temp_file("print_", build_text_frame(content));
  if (!temp) return std::unexpected(temp.error());
  log_line("Running command: " + copy_command(temp->path, printer_name));
  auto result = copy_file(*temp, printer_name);
  if (!result) return std::unexpected(result.error());
  if (result->exit_code == 0) {
    log_line("✅ Windows print completed successfully");
    return {};
  }
  auto failure = classify_copy_failure(printer_name, result->standard_error, result->standard_output);
  auto wait = spooler_wait(*result);
  if (!wait) log_line("❌ " + failure.text);  // a job left to wait is told by its caller
  // The marker goes in front of the text, for example SHARING_ERROR: followed by the repair text,
  // so callers can tell the kind of failure by its prefix.
  return std::unexpected(PrintFailure(failure.marker + failure.text, std::move(wait)));
}

PrintResult print_raw_to_printer(const std::string& printer_name, const Bytes& bytes) {
  log_line("Printing raw data to printer: " + printer_name);
  if (auto refusal = refuse_printer_name(printer_name)) return std::unexpected(*refusal);
  auto temp = write_temp_file("thermal_print_", bytes);
  if (!temp) return std::unexpected(temp.error());
  auto result = copy_file(*temp, printer_name);
  if (!result) return std::unexpected(result.error());
  // Unlike text prints, raw failures are neither classified nor logged here, and stderr is decoded
  // but not trimmed.
  if (result->exit_code == 0) return {};
  return std::unexpected(
      PrintFailure("Print failed: " + utf8_lossy(result->standard_error), spooler_wait(*result)));
}

}  // namespace qp
