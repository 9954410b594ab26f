#pragma once
// The seam between the printing core and the operating system's printers.
// The core builds the exact query scripts and copy command lines; a host runs them.
// A Windows host starts `powershell -Command <script>` and `cmd /c copy /b <file> <share>`;
// the Linux host answers the same requests from CUPS in the shapes the core parses.
#include <expected>
#include <filesystem>
#include <memory>
#include <string>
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
};

class PrinterHost {
 public:
  virtual ~PrinterHost() = default;
  // The error is the text of a failed start of the query program.
  virtual std::expected<ProcessOutput, std::string> run_query(const PrinterQuery& query) = 0;
  // The error is the text of a failed start of the command interpreter.
  virtual std::expected<ProcessOutput, std::string> copy_to_share(const ShareCopy& copy) = 0;
};

// The process-wide host: CUPS unless replaced.
std::shared_ptr<PrinterHost> printer_host();
void set_printer_host(std::shared_ptr<PrinterHost> host);

std::shared_ptr<PrinterHost> make_cups_printer_host();

}  // namespace qp::platform
