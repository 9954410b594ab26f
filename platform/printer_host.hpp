#pragma once
// The seam between the printing core and the operating system's printers.
// The core builds the exact query scripts and copy command lines; a host runs them.
// A Windows host starts `powershell -Command <script>` and `cmd /c copy /b <file> <share>`;
// the Linux host answers the same requests from CUPS in the shapes the core parses.
#include <chrono>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/process.hpp"

namespace qp::platform {

enum class PrinterQueryKind {
  list_names,       // one printer name per output line
  printer_details,  // exit code 0 and a table naming the printer when it exists
  sharing_table,    // a table with the columns Name and ShareName for the printer
};

struct PrinterQuery {
  PrinterQueryKind kind;
  std::string printer_name;  // empty for list_names
  std::string script;        // the one-line PowerShell script, already escaped
};

struct ShareCopy {
  std::filesystem::path file;
  std::string printer_name;
  std::string share_path;                     // \\localhost\<printer>
  std::vector<std::string> interpreter_args;  // /c copy /b <file> <share>
  // The interpreter's command line as a Windows host passes it on: cmd /c copy /b "<file>" "<share>".
  std::string command_line;
};

// Why a copy that printed nothing may send the same job again later: the spooler holds as many
// jobs as it takes (`full`), or it could not be reached or list its printers before the job was
// sent (`unreachable`); the standard error tells the cause. A spooler that takes any backlog and
// is always there never sets it.
enum class SpoolerWait { none, full, unreachable };

// A copy's output.
struct CopyOutput : ProcessOutput {
  CopyOutput() = default;
  CopyOutput(ProcessOutput output, SpoolerWait wait = SpoolerWait::none)
      : ProcessOutput(std::move(output)), wait(wait) {}
  SpoolerWait wait = SpoolerWait::none;
};

class PrinterHost {
 public:
  virtual ~PrinterHost() = default;
  // The error is the text of a failed start of the query program.
  virtual std::expected<ProcessOutput, std::string> run_query(const PrinterQuery& query) = 0;
  // The error is the text of a failed start of the command interpreter.
  virtual std::expected<CopyOutput, std::string> copy_to_share(const ShareCopy& copy) = 0;
};

// The process-wide host: CUPS unless replaced.
std::shared_ptr<PrinterHost> printer_host();
void set_printer_host(std::shared_ptr<PrinterHost> host);

struct CupsHostOptions {
  // "host", "host:port" or a socket path; empty: the standard CUPS environment (CUPS_SERVER).
  std::string server;
  // For connecting and for each answer of the scheduler, a print included.
  std::chrono::milliseconds time_limit{10'000};
  // For tests: runs in a copy once the printer list has answered, right before the print request.
  std::function<void()> before_print_request{};
};

// Serves the requests from the scheduler's own queues; a queue's share exists when it is shared.
// A scheduler that cannot be reached fails a query like a query program that cannot be started,
// and a copy as a wait when that happens before the print request is sent.
std::shared_ptr<PrinterHost> make_cups_printer_host(CupsHostOptions options = {});

// Whether a scheduler's refusal of a print job (its IPP status and English status message) says
// only that it holds as many jobs as it takes: server-error-too-many-jobs, server-error-busy, or
// CUPS's client-error-not-possible for its MaxJobs, MaxJobsPerPrinter or MaxJobsPerUser limit.
bool cups_refusal_is_spooler_full(int ipp_status, std::string_view message);

}  // namespace qp::platform
