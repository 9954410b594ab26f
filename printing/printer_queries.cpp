/*
 * Builds PowerShell query scripts with the printer name escaped, runs them through the printer
 * host, and turns their text output into printer lists, availability flags and sharing reports.
 * Each public query returns an error only when run itself fails; a non-zero exit or output that
 * cannot be read becomes a negative answer instead. Output is decoded with utf8_lossy and split
 * into lines before it is parsed. get_printer_troubleshooting_info runs the availability check and
 * then the sharing check, and merges both into one status object.
 */
#include "printing/printer_queries.hpp"

#include <optional>
#include <string_view>

#include "platform/printer_host.hpp"
#include "printing/text_util.hpp"

namespace qp {
namespace {

using platform::PrinterQuery;
using platform::PrinterQueryKind;

// Replaces each character of `from` (UTF-8 sequences) in `text` by `prefix` + the character.
std::string escape_each(std::string_view text, std::initializer_list<std::string_view> chars,
                        std::string_view prefix, bool double_it = false) {
  std::string out;
  out.reserve(text.size() + 8);
  for (std::size_t i = 0; i < text.size();) {
    bool hit = false;
    for (auto c : chars) {
      // At each position the first listed sequence that matches wins and is consumed whole, so
      // multi-byte quote characters are never split. With double_it the sequence itself is written
      // twice instead of the prefix, so O'Neil becomes O''Neil.
      if (text.substr(i, c.size()) == c) {
        out += double_it ? std::string(c) : std::string(prefix);
        out += c;
        i += c.size();
        hit = true;
        break;
      }
    }
    // Bytes that match no sequence are copied one at a time, which leaves other UTF-8 sequences
    // intact.
    if (!hit) out += text[i++];
  }
  return out;
}

// PowerShell treats the typographic single quotes as quotes too.
std::string quote_single(const std::string& name) {
  return escape_each(name, {"'", "\u2018", "\u2019", "\u201A", "\u201B"}, "", true);
}

std::string quote_wql_in_double(const std::string& name) {
  // Two layers, inner first. The WQL string literal gets a backslash before each backslash and
  // single quote. Then the PowerShell double-quoted string gets a backtick before each double
  // quote, backtick and dollar. So a"b'c becomes a`"b\'c.
  std::string wql = escape_each(name, {"\\", "'"}, "\\");
  return escape_each(wql, {"\"", "\u201C", "\u201D", "\u201E", "`", "$"}, "`");
}

std::expected<platform::ProcessOutput, std::string> run(PrinterQueryKind kind, const std::string& name,
                                                        std::string script) {
  return platform::printer_host()->run_query(PrinterQuery{kind, name, std::move(script)});
}

// Splits at LF; a CR before the LF goes with it; the text after the last LF is the last line.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  if (text.empty()) return lines;
  std::size_t start = 0;
  for (;;) {
    std::size_t lf = text.find('\n', start);
    if (lf == std::string::npos) {
      if (start < text.size()) lines.push_back(text.substr(start));
      break;
    }
    // Example: "a\r\nb\n" gives "a" and "b", and the empty piece after the last LF adds no line.
    // The lf > start test stops an empty line from reaching back before its own start.
    std::size_t end = (lf > start && text[lf - 1] == '\r') ? lf - 1 : lf;
    lines.push_back(text.substr(start, end - start));
    start = lf + 1;
  }
  return lines;
}

nlohmann::json sharing_outcome(const std::string& name, bool shared, const char* message) {
  nlohmann::json r = {{"is_shared", shared}, {"printer_name", name}, {"message", message}};
  // share_name is present only when shared, and then equals the name that was asked about, not a
  // name read from the table.
  if (shared) r["share_name"] = name;
  return r;
}

enum class Verdict { not_found, not_shared, shared };

// Table columns count characters, not bytes.
std::size_t column_of(std::string_view text, std::size_t byte) {
  std::size_t column = 0;
  for (std::size_t i = 0; i < byte && i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80) ++column;
  return column;
}

std::size_t byte_at_column(std::string_view text, std::size_t column) {
  for (std::size_t i = 0; i < text.size(); ++i)
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && column-- == 0) return i;
  return text.size();
}

// The table holds a header line with Name and ShareName, a dashed line, then one row per printer.
// A row names the printer when it starts with the name, the rest of the row being the share name;
// otherwise when its Name column holds the name in any letter case (the filter ignores case).
// A row may end at the share column or before it: the share name is then empty.
Verdict judge_sharing_table(const std::vector<std::string>& lines, const std::string& name) {
  std::optional<std::size_t> share_column;
  bool in_rows = false;
  const std::string lower_name = to_lower_unicode(name);
  for (const auto& raw : lines) {
    std::string trimmed = trim_unicode(raw);
    if (!in_rows) {
      if (trimmed.starts_with("Name") && trimmed.find("ShareName") != std::string::npos) {
        // The header's byte offset is turned into a character column so that it can be mapped back
        // into rows whose names hold multi-byte characters. Header "Name  ShareName" gives column
        // 6, and in row "Café  X" column 6 falls at byte 7 because é takes two bytes.
        share_column = column_of(raw, raw.find("ShareName"));
      } else if (!trimmed.empty() && trimmed.find_first_not_of("- ") == std::string::npos) {
        in_rows = true;
      }
      continue;
    }
    if (trimmed.empty()) continue;
    std::string share;
    // This prefix test is case-sensitive and needs no share column, so a row can be judged even
    // when no header line was seen.
    if (trimmed.starts_with(name)) {
      share = trim_unicode(std::string_view(trimmed).substr(name.size()));
    } else if (share_column) {
      const std::size_t cut = byte_at_column(raw, *share_column);
      // Rows for other printers are skipped. The filter ignores case, so both sides are
      // lower-cased before they are compared.
      if (to_lower_unicode(trim_unicode(std::string_view(raw).substr(0, cut))) != lower_name) continue;
      share = trim_unicode(std::string_view(raw).substr(cut));
    } else {
      continue;
    }
    // The first row that names the printer decides the verdict; an empty share or the literal NULL
    // counts as not shared.
    if (share.empty() || share == "NULL") return Verdict::not_shared;
    return Verdict::shared;
  }
  return Verdict::not_found;
}

}  // namespace

std::string list_printers_script() {
  return "Get-WmiObject -Class Win32_Printer | Select-Object -ExpandProperty Name";
}

std::string availability_script(const std::string& printer_name) {
  return "Get-Printer -Name '" + quote_single(printer_name) + "'";
}

std::string sharing_script(const std::string& printer_name) {
  return "Get-WmiObject -Class Win32_Printer -Filter \"Name='" + quote_wql_in_double(printer_name) +
         "'\" | Select-Object Name, ShareName";
}

std::expected<std::vector<std::string>, std::string> list_printers() {
  auto out = run(PrinterQueryKind::list_names, "", list_printers_script());
  if (!out) return std::unexpected(out.error());
  std::vector<std::string> names;
  for (const auto& line : split_lines(utf8_lossy(out->standard_output))) {
    auto name = trim_unicode(line);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

std::expected<bool, std::string> check_printer_availability(const std::string& printer_name) {
  auto out = run(PrinterQueryKind::printer_details, printer_name, availability_script(printer_name));
  if (!out) return std::unexpected(out.error());
  // A non-zero exit gives a plain false, not an error.
  if (out->exit_code != 0) return false;
  // Otherwise the name must appear somewhere in the output, compared without regard to case.
  return to_lower_unicode(utf8_lossy(out->standard_output)).find(to_lower_unicode(printer_name)) !=
         std::string::npos;
}

std::expected<nlohmann::json, std::string> check_printer_sharing(const std::string& printer_name) {
  auto out = run(PrinterQueryKind::sharing_table, printer_name, sharing_script(printer_name));
  if (!out) return std::unexpected(out.error());
  if (out->exit_code != 0)
    return sharing_outcome(printer_name, false, "Failed to check printer sharing status");
  auto lines = split_lines(utf8_lossy(out->standard_output));
  // Fewer than two lines cannot hold both a header and the dashed line that starts the rows.
  if (lines.size() < 2) return sharing_outcome(printer_name, false, "Could not determine sharing status");
  switch (judge_sharing_table(lines, printer_name)) {
    case Verdict::not_found:
      return sharing_outcome(printer_name, false, "Printer not found");
    case Verdict::shared:
      return sharing_outcome(printer_name, true, "Printer is properly shared");
    case Verdict::not_shared:
      break;
  }
  auto r = sharing_outcome(printer_name, false, "Printer is not shared. Please enable sharing.");
  r["steps"] = {"1. Open 'Control Panel' > 'Devices and Printers'",
                "2. Right-click on the printer and select 'Printer properties'",
                "3. Go to 'Sharing' tab",
                "4. Check 'Share this printer' and give it a share name",
                "5. Make sure the share name matches the printer name",
                "6. Click 'Apply' and 'OK'"};
  return r;
}

std::expected<nlohmann::json, std::string> get_printer_troubleshooting_info(const std::string& printer_name) {
  // If either check fails to run, the whole report fails. The sharing check runs even when the
  // printer looks unavailable.
  auto available = check_printer_availability(printer_name);
  if (!available) return std::unexpected(available.error());
  auto sharing = check_printer_sharing(printer_name);
  if (!sharing) return std::unexpected(sharing.error());
  nlohmann::json issues = nlohmann::json::array(), solutions = nlohmann::json::array();
  if (!*available) {
    issues.push_back("Printer not found or not available");
    solutions.push_back("Make sure the printer is connected and turned on");
  }
  // Only an is_shared member that is present and not true adds an issue; every outcome that
  // check_printer_sharing builds sets this member.
  if (sharing->contains("is_shared") && (*sharing)["is_shared"] != true) {
    issues.push_back("Printer is not shared");
    solutions.push_back("Enable printer sharing in Control Panel > Devices and Printers");
  }
  nlohmann::json r = {
      {"printer_name", printer_name}, {"is_available", *available}, {"sharing_info", *sharing}};
  // When there are no issues, the issue, solution and step lists are left out entirely.
  if (issues.empty()) {
    r["status"] = "ok";
    r["message"] = "Printer appears to be properly configured";
    return r;
  }
  r["status"] = "issues_found";
  r["message"] = "Printer configuration issues detected";
  r["issues"] = issues;
  r["solutions"] = solutions;
  r["detailed_steps"] = {"1. Open 'Control Panel' > 'Devices and Printers'",
                         "2. Right-click on the printer and select 'Printer properties'",
                         "3. Go to 'Sharing' tab",
                         "4. Check 'Share this printer' and give it a share name",
                         "5. Make sure the share name matches the printer name",
                         "6. Go to 'Security' tab and ensure 'Everyone' has 'Print' permissions",
                         "7. Click 'Apply' and 'OK'",
                         "8. Restart the printer service if needed"};
  return r;
}

}  // namespace qp
