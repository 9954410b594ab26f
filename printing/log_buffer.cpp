/*
 * Keeps recent log lines in a process-wide buffer behind one mutex and echoes messages to standard
 * output under another. Each line is stamped and its UTF-8 repaired before the lock is taken. The
 * buffer drops its oldest line beyond capacity and, after a failed append, neither takes nor
 * returns lines.
 */
#include "printing/log_buffer.hpp"

#include <cstdio>
#include <ctime>
#include <deque>
#include <iostream>
#include <mutex>

#include "printing/text_util.hpp"

namespace qp {
namespace {

struct LogBuffer {
  std::mutex mutex;
  std::deque<std::string> lines;
  bool failed = false;  // once set, stays set: the buffer's contents can no longer be trusted
};

LogBuffer& log_buffer() {
  static LogBuffer buffer;
  return buffer;
}

std::mutex stdout_mutex;

}  // namespace

std::string format_rfc3339_utc(std::chrono::system_clock::time_point when) {
  using namespace std::chrono;
  auto ns_total = duration_cast<nanoseconds>(when.time_since_epoch()).count();
  long long secs = ns_total / 1'000'000'000;
  long long ns = ns_total % 1'000'000'000;
  // Division truncates toward zero, so a time before the epoch leaves a negative remainder: -1.5 s
  // gives secs -1 and ns -500000000, corrected to secs -2 and ns 500000000, printed as .500.
  if (ns < 0) {
    ns += 1'000'000'000;
    --secs;
  }
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[64];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf, n);
  if (ns != 0) {
    char frac[16];
    // The shortest exact width of 3, 6 or 9 digits: 1500000 ns gives .001500, and 1500 ns gives
    // .000001500.
    if (ns % 1'000'000 == 0)
      std::snprintf(frac, sizeof frac, ".%03lld", ns / 1'000'000);
    else if (ns % 1'000 == 0)
      std::snprintf(frac, sizeof frac, ".%06lld", ns / 1'000);
    else
      std::snprintf(frac, sizeof frac, ".%09lld", ns);
    out += frac;
  }
  out += "+00:00";
  return out;
}

void add_log(std::string_view message) {
  // Built by appending: g++ 12 at -O3 warns falsely (-Wrestrict) on "literal" + a temporary string.
  std::string line = "[";
  line += format_rfc3339_utc(std::chrono::system_clock::now());
  line += "] ";
  // Outside bytes (paths, names, process output) must not make the log impossible to write out.
  if (is_valid_utf8(message))
    line.append(message);
  else
    line += utf8_lossy(message);
  auto& buffer = log_buffer();
  std::lock_guard lock(buffer.mutex);
  // Once failed, appends are dropped and get_latest_logs returns an empty array.
  if (buffer.failed) return;
  try {
    buffer.lines.push_back(std::move(line));
    if (buffer.lines.size() > LOG_BUFFER_CAPACITY) buffer.lines.pop_front();
  } catch (...) {
    // An exception from the deque marks the buffer failed instead of leaving add_log.
    buffer.failed = true;
  }
}

nlohmann::json get_latest_logs() {
  auto& buffer = log_buffer();
  std::lock_guard lock(buffer.mutex);
  nlohmann::json out = nlohmann::json::array();
  if (buffer.failed) return out;
  for (const auto& line : buffer.lines) out.push_back(line);
  return out;
}

void print_line(std::string_view message) {
  const std::string repaired = is_valid_utf8(message) ? std::string() : utf8_lossy(message);
  std::lock_guard lock(stdout_mutex);
  // A valid message is written as given, without a copy.
  std::cout << (repaired.empty() ? message : std::string_view(repaired)) << '\n' << std::flush;
}

void log_line(std::string_view message) {
  print_line(message);
  add_log(message);
}

namespace log_buffer_testing {
void set_failed(bool failed) {
  auto& buffer = log_buffer();
  std::lock_guard lock(buffer.mutex);
  buffer.failed = failed;
}
void clear() {
  auto& buffer = log_buffer();
  std::lock_guard lock(buffer.mutex);
  buffer.lines.clear();
}
}  // namespace log_buffer_testing

}  // namespace qp
