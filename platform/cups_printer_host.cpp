#include <cups/cups.h>
#include <strings.h>

#include "platform/printer_host.hpp"

namespace qp::platform {
namespace {

// Answers in the shapes the Windows tools print, lines ending in CR LF.
constexpr const char* kEol = "\r\n";

struct Dests {
  cups_dest_t* list = nullptr;
  int count = 0;
  Dests() { count = cupsGetDests2(CUPS_HTTP_DEFAULT, &list); }
  ~Dests() { cupsFreeDests(count, list); }
  const cups_dest_t* find(const std::string& name) const {
    for (int i = 0; i < count; ++i)
      if (!list[i].instance && ::strcasecmp(list[i].name, name.c_str()) == 0) return &list[i];
    return nullptr;
  }
  // No printers at all is an answer ("not found"); anything else without a list is a failure.
  bool failed() const {
    return count == 0 && cupsLastError() > IPP_STATUS_OK_CONFLICTING &&
           cupsLastError() != IPP_STATUS_ERROR_NOT_FOUND;
  }
};

ProcessOutput failure(std::string text) { return {1, "", std::move(text) + kEol}; }

std::string pad(const std::string& s, size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

class CupsPrinterHost final : public PrinterHost {
 public:
  std::expected<ProcessOutput, std::string> run_query(const PrinterQuery& query) override {
    Dests dests;
    if (dests.failed()) return failure(cupsLastErrorString());
    ProcessOutput out;
    switch (query.kind) {
      case PrinterQueryKind::list_names:
        for (int i = 0; i < dests.count; ++i)
          if (!dests.list[i].instance) out.standard_output += std::string(dests.list[i].name) + kEol;
        return out;
      case PrinterQueryKind::printer_details: {
        const cups_dest_t* d = dests.find(query.printer_name);
        if (!d)
          return failure("Get-Printer : No MSFT_Printer objects found with property 'Name' equal to '" +
                         query.printer_name + "'.");
        size_t w = std::max<size_t>(std::string(d->name).size(), 4) + 2;
        out.standard_output = std::string(kEol) + pad("Name", w) + "Type   Shared" + kEol + pad("----", w) +
                              "----   ------" + kEol + pad(d->name, w) + "Local  " +
                              (is_shared(d) ? "True" : "False") + kEol + kEol;
        return out;
      }
      case PrinterQueryKind::sharing_table: {
        const cups_dest_t* d = dests.find(query.printer_name);
        if (!d) return out;  // the filtered query finds nothing and prints nothing
        std::string name = d->name;
        std::string share = is_shared(d) ? name : "";
        size_t w = std::max<size_t>(name.size(), 4) + 1;
        out.standard_output = std::string(kEol) + pad("Name", w) + "ShareName" + kEol + pad("----", w) +
                              "---------" + kEol + pad(name, w) + share + kEol + kEol;
        return out;
      }
    }
    return out;
  }

  std::expected<ProcessOutput, std::string> copy_to_share(const ShareCopy& copy) override {
    Dests dests;
    if (dests.failed()) return failure(cupsLastErrorString());
    // Like a share that does not exist: the name reaches no printer.
    if (!dests.find(copy.printer_name))
      return ProcessOutput{1, std::string("        0 file(s) copied.") + kEol,
                           std::string("The network name cannot be found.") + kEol};
    cups_option_t* options = nullptr;
    int count = cupsAddOption("raw", "true", 0, &options);
    int job = cupsPrintFile2(CUPS_HTTP_DEFAULT, copy.printer_name.c_str(), copy.file.c_str(),
                             "Quorlemint Printer", count, options);
    cupsFreeOptions(count, options);
    if (job > 0) return ProcessOutput{0, std::string("        1 file(s) copied.") + kEol, ""};
    ipp_status_t status = cupsLastError();
    ProcessOutput out{1, std::string("        0 file(s) copied.") + kEol, ""};
    if (status == IPP_STATUS_ERROR_NOT_FOUND)
      out.standard_error = std::string("The network name cannot be found.") + kEol;
    else if (status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
             status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS ||
             status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED)
      out.standard_error = std::string("Access is denied.") + kEol;
    else
      out.standard_error = std::string(cupsLastErrorString()) + kEol;
    return out;
  }

 private:
  static bool is_shared(const cups_dest_t* d) {
    const char* v = cupsGetOption("printer-is-shared", d->num_options, d->options);
    return v && ::strcasecmp(v, "true") == 0;
  }
};

}  // namespace

std::shared_ptr<PrinterHost> make_cups_printer_host() { return std::make_shared<CupsPrinterHost>(); }

}  // namespace qp::platform
