/*
 * Builds short ESC/POS byte sequences and hands the drawer pulse and the cut to
 * print_raw_to_printer. The batch test stream is only built here and is returned to the caller
 * unsent.
 */
#include "printing/escpos_commands.hpp"

#include "printing/log_buffer.hpp"

namespace qp {
namespace {

// Used only in the log text; pin true shows "1", matching the m byte 01 sent below.
std::string pin_text(bool pin) { return pin ? "1" : "2"; }

void append_text(Bytes& out, std::string_view text) { out.insert(out.end(), text.begin(), text.end()); }

}  // namespace

std::expected<void, std::string> pulse_cash_drawer(const std::string& printer_name, bool pin) {
  log_line("Opening cash drawer on printer: " + printer_name + " (pin: " + pin_text(pin) + ")");
  // ESC p m t1 t2: m picks the drawer pin (01 or 00), and the last two bytes are the pulse's on
  // and off times.
  const Bytes kick = {0x1B, 0x70, static_cast<std::uint8_t>(pin ? 0x01 : 0x00), 0x19, 0xFA};
  return print_raw_to_printer(printer_name, kick);
}

std::expected<void, std::string> cut_paper_on_printer(const std::string& printer_name, bool pin) {
  log_line("Cutting paper on printer: " + printer_name + " (pin: " + pin_text(pin) + ")");
  return print_raw_to_printer(printer_name, Bytes{0x1D, 0x56, 0x00});
}

std::expected<void, std::string> clear_stuck_jobs(const std::string& printer_name) {
  log_line("🧹 Clearing stuck print jobs for printer: " + printer_name);
  return {};
}

Bytes build_batch_test_stream(const std::vector<TestJob>& jobs) {
  // ESC @ resets the printer, ESC a 0 aligns left, ESC ! 0 selects the plain font.
  Bytes out = {0x1B, 0x40, 0x1B, 0x61, 0x00, 0x1B, 0x21, 0x00};
  for (const auto& job : jobs) {
    append_text(out, "\n\n");
    // The id is written as JSON, so id 7 prints "=== JOB 7 ===" and a string id keeps its quotes;
    // invalid UTF-8 is replaced instead of throwing.
    if (job.job.is_object() && job.job.contains("id"))
      append_text(out, "=== JOB " +
                           job.job["id"].dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) +
                           " ===\n");
    // std::string::size counts bytes, so multibyte text gives a larger count.
    const std::string length = std::to_string(job.content.size());
    if (job.content_type == "text")
      append_text(out, job.content);
    else if (job.content_type == "html")
      append_text(out, "[HTML Content - " + length + " chars]");
    else if (job.content_type == "image")
      append_text(out, "[Image URL - " + length + " chars]");
    else
      append_text(out, "[Unknown content type]");
    append_text(out, "\n");
  }
  // Three feeds and then ESC i, the cut command.
  append_text(out, "\n\n\n\x1B\x69");
  return out;
}

}  // namespace qp
