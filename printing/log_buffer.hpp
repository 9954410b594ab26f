#pragma once
// The in-memory log the user sees in the page's log panel: the last 200 lines.
#include <chrono>
#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace qp {

inline constexpr std::size_t LOG_BUFFER_CAPACITY = 200;

// Appends "[<RFC 3339 UTC time>] <message>"; never fails. Bytes that are not UTF-8 become U+FFFD,
// here and on standard output, so every line can be written out as text.
void add_log(std::string_view message);

// The `get_latest_logs` command: every line, oldest first, as a JSON array of strings.
nlohmann::json get_latest_logs();

// Writes the message to standard output and appends it to the log buffer.
void log_line(std::string_view message);

// Writes one line to standard output only.
void print_line(std::string_view message);

// RFC 3339 in UTC with "+00:00"; a fraction of 3, 6 or 9 digits only when not zero.
std::string format_rfc3339_utc(std::chrono::system_clock::time_point when);

namespace log_buffer_testing {
// Marks the buffer failed, as after a thread died holding its lock.
void set_failed(bool failed);
void clear();
}  // namespace log_buffer_testing

}  // namespace qp
