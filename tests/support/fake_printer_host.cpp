/*
 * Implements the platform printer host over an in-memory printer list. Each query and copy is
 * first recorded under the mutex, then passed to the test's handler if one is set, or else
 * answered with text laid out like Windows console output. ScopedFakeHost installs one as the
 * process-wide host and puts the previous host back when it is destroyed.
 */
#include "support/fake_printer_host.hpp"

#include <fstream>
#include <sstream>

namespace qp::testing {

FakePrinterHost::FakePrinterHost(std::vector<FakePrinter> printers) : printers_(std::move(printers)) {}

void FakePrinterHost::set_printers(std::vector<FakePrinter> printers) {
  std::lock_guard lock(mutex_);
  printers_ = std::move(printers);
}
void FakePrinterHost::on_query(QueryHandler handler) {
  std::lock_guard lock(mutex_);
  query_handler_ = std::move(handler);
}
void FakePrinterHost::on_copy(CopyHandler handler) {
  std::lock_guard lock(mutex_);
  copy_handler_ = std::move(handler);
}

// The handler and the printer list are copied under the lock, so the answer is built unlocked and
// a concurrent set_printers cannot change it halfway.
std::expected<platform::ProcessOutput, std::string> FakePrinterHost::run_query(
    const platform::PrinterQuery& query) {
  QueryHandler handler;
  std::vector<FakePrinter> printers;
  {
    std::lock_guard lock(mutex_);
    queries_.push_back(query);
    handler = query_handler_;
    printers = printers_;
  }
  if (handler) return handler(query);
  platform::ProcessOutput out;
  const FakePrinter* found = nullptr;
  // With duplicate names, the last matching printer is the one used.
  for (const auto& p : printers)
    if (p.name == query.printer_name) found = &p;
  switch (query.kind) {
    case platform::PrinterQueryKind::list_names:
      for (const auto& p : printers) out.standard_output += p.name + "\r\n";
      break;
    case platform::PrinterQueryKind::printer_details:
      // An unknown printer gives exit code 1 with the error text in the third field, not a failed
      // expected.
      if (!found) return platform::ProcessOutput{1, "", "Get-Printer : No MSFT_Printer objects found\r\n"};
      out.standard_output =
          "\r\nName Type Shared\r\n---- ---- ------\r\n" + found->name + " Local True\r\n\r\n";
      break;
    // An unknown printer leaves the output empty, and an unshared one prints its name with a blank
    // share name.
    case platform::PrinterQueryKind::sharing_table:
      if (found)
        out.standard_output = "\r\nName ShareName\r\n---- ---------\r\n" + found->name + " " +
                              (found->shared ? found->name : "") + "\r\n\r\n";
      break;
  }
  return out;
}

std::expected<platform::CopyOutput, std::string> FakePrinterHost::copy_to_share(
    const platform::ShareCopy& copy) {
  // The file is read at the moment of the copy; a file that cannot be opened is recorded with
  // empty bytes.
  std::ifstream in(copy.file, std::ios::binary);
  std::stringstream content;
  content << in.rdbuf();
  CopyHandler handler;
  bool known = false;
  {
    std::lock_guard lock(mutex_);
    copies_.push_back({copy, content.str()});
    handler = copy_handler_;
    for (const auto& p : printers_)
      if (p.name == copy.printer_name && p.shared) known = true;
  }
  if (handler) return handler(copy, content.str());
  if (!known)
    return platform::CopyOutput(
        {1, "        0 file(s) copied.\r\n", "The network name cannot be found.\r\n"});
  return platform::CopyOutput({0, "        1 file(s) copied.\r\n", ""});
}

std::vector<platform::PrinterQuery> FakePrinterHost::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}
std::vector<RecordedCopy> FakePrinterHost::copies() const {
  std::lock_guard lock(mutex_);
  return copies_;
}
// Groups the recorded bytes by printer name, keeping the copy order within each printer.
std::map<std::string, std::vector<std::string>> FakePrinterHost::printed() const {
  std::lock_guard lock(mutex_);
  std::map<std::string, std::vector<std::string>> out;
  for (const auto& c : copies_) out[c.copy.printer_name].push_back(c.bytes);
  return out;
}
void FakePrinterHost::reset_records() {
  std::lock_guard lock(mutex_);
  queries_.clear();
  copies_.clear();
}

// The current host is captured before the fake replaces it, so the destructor can restore exactly
// that one.
ScopedFakeHost::ScopedFakeHost(std::vector<FakePrinter> printers)
    : host_(std::make_shared<FakePrinterHost>(std::move(printers))), previous_(platform::printer_host()) {
  platform::set_printer_host(host_);
}
ScopedFakeHost::~ScopedFakeHost() { platform::set_printer_host(previous_); }

}  // namespace qp::testing
