#pragma once
// Prints one job payload by its kind: "text" through the share, "image" (a URL) on the blocking pool.
#include <chrono>
#include <expected>
#include <optional>
#include <string>

#include "printing/share_printing.hpp"

namespace qp {

inline constexpr std::chrono::seconds PRINT_TIMEOUT{30};

struct ContentPrint {
  std::expected<void, std::string> result;
  // The image wait passed `limit`; the image is then never printed afterwards.
  bool timed_out = false;
  // Why the job waits when the spooler never took it: nothing printed, and the job may go again later.
  std::optional<PrintWait> wait;
};

// A text print always runs to its end; only the wait for an image print is bounded by `limit`.
ContentPrint print_content(const std::string& printer_name, const std::string& payload,
                           const std::string& kind, std::chrono::milliseconds limit = PRINT_TIMEOUT);

}  // namespace qp
