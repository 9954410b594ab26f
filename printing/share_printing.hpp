#pragma once
// The one road bytes take to a printer: a temporary file copied to \\localhost\<printer>.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qp {

using Bytes = std::vector<std::uint8_t>;

// A job the spooler never took, which may go again later: it had no room, or it was not reached
// before the job was sent; `words` are the spooler's own.
struct PrintWait {
  bool unreachable = false;
  std::string words;
  bool operator==(const PrintWait&) const = default;
};

// Why a print did not happen: its text, and when the job only has to wait, why. It is the text
// itself for every caller that needs no more.
struct PrintFailure : std::string {
  PrintFailure(std::string text, std::optional<PrintWait> wait = std::nullopt)
      : std::string(std::move(text)), wait(std::move(wait)) {}
  std::optional<PrintWait> wait;
};
using PrintResult = std::expected<void, PrintFailure>;

// Prints `content` inside the text frame (ESC @, ESC a 0, ESC ! 0, content, LF x3, ESC i).
// A failed copy answers a marker and repair text, or the generic failure text.
PrintResult print_text_via_share(const std::string& printer_name, std::string_view content);

// Prints the bytes as they are; a failed copy answers "Print failed: <stderr>".
PrintResult print_raw_to_printer(const std::string& printer_name, const Bytes& bytes);

// The text frame around a content, as `print_text_via_share` sends it.
Bytes build_text_frame(std::string_view content);

// Why a printer name cannot stand in a share path, or nothing when it can.
std::optional<std::string> refuse_printer_name(std::string_view printer_name);

// The text that a failed text copy answers: marker plus repair text, or the generic text.
struct CopyFailure {
  std::string marker;  // "SHARING_ERROR:", "ACCESS_ERROR:", "PATH_ERROR:" or empty
  std::string text;    // the repair text or the generic text, without marker
};
CopyFailure classify_copy_failure(const std::string& printer_name, std::string_view standard_error,
                                  std::string_view standard_output);

}  // namespace qp
