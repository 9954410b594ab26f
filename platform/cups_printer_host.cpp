#include <cups/cups.h>
#include <netdb.h>
#include <poll.h>
#include <strings.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <optional>
#include <vector>

#include "platform/printer_host.hpp"

namespace qp::platform {
namespace {

// Answers in the shapes the Windows tools print, lines ending in CR LF.
constexpr const char* kEol = "\r\n";
constexpr const char* kNoShare = "The network name cannot be found.";

struct Queue {
  std::string name;
  bool shared = false;
  bool is_class = false;
  bool page_quota = false;  // a page or kilobyte quota, which refuses with the job limits' text
};

// CUPS's texts for its job-count limits, as it answers a request asked in English: MaxJobs, then
// MaxJobsPerPrinter and MaxJobsPerUser (and a page or kilobyte quota, which share that text).
constexpr std::string_view kTooManyActiveJobs = "Too many active jobs.";
constexpr std::string_view kQuotaLimitReached = "Quota limit reached.";

std::string seconds_text(std::chrono::milliseconds limit) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", static_cast<double>(limit.count()) / 1000.0);
  return text;
}

// Why no connection to the scheduler can be made, or nothing when one can. The library's own
// connect reports every failure as "Host is down", so the cause is learned first, within the limit.
std::optional<std::string> connection_failure(const std::string& host, int port,
                                              std::chrono::milliseconds limit) {
  auto attempt = [&](int family, const sockaddr* address, socklen_t length) -> int {
    int fd = ::socket(family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return errno;
    int error = 0;
    if (::connect(fd, address, length) != 0) {
      error = errno;
      if (error == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(limit.count()));
        socklen_t size = sizeof error;
        if (ready <= 0)
          error = ETIMEDOUT;
        else if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
          error = errno;
      }
    }
    ::close(fd);
    return error;
  };
  if (host.starts_with('/')) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (host.size() >= sizeof address.sun_path) return std::string(std::strerror(ENAMETOOLONG));
    std::memcpy(address.sun_path, host.c_str(), host.size() + 1);
    const int error = attempt(AF_UNIX, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    return error ? std::optional<std::string>(std::strerror(error)) : std::nullopt;
  }
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found); rc != 0)
    return std::string(::gai_strerror(rc));
  int error = EHOSTUNREACH;
  for (addrinfo* a = found; a && error; a = a->ai_next)
    error = attempt(a->ai_family, a->ai_addr, a->ai_addrlen);
  ::freeaddrinfo(found);
  return error ? std::optional<std::string>(std::strerror(error)) : std::nullopt;
}

struct IppDeleter {
  void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using Ipp = std::unique_ptr<ipp_t, IppDeleter>;

// One connection to the scheduler for one call; every wait on it is bounded by the time limit.
class Scheduler {
 public:
  static std::expected<std::unique_ptr<Scheduler>, std::string> connect(const CupsHostOptions& options) {
    // Per thread, and read afresh, so CUPS_SERVER holds for every call.
    cupsSetServer(options.server.empty() ? nullptr : options.server.c_str());
    std::string host = cupsServer();
    const int port = ippPort();
    auto scheduler = std::unique_ptr<Scheduler>(new Scheduler);
    scheduler->host_ = host;
    scheduler->port_ = port;
    scheduler->limit_ = options.time_limit;
    scheduler->label_ = host.starts_with('/') ? host : host + ":" + std::to_string(port);
    if (auto cause = connection_failure(host, port, options.time_limit))
      return std::unexpected("The CUPS scheduler at " + scheduler->label_ + " cannot be reached: " + *cause);
    scheduler->http_ = httpConnect2(host.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                    static_cast<int>(options.time_limit.count()), nullptr);
    if (!scheduler->http_) return std::unexpected(scheduler->unreachable(false));
    httpSetTimeout(scheduler->http_, static_cast<double>(options.time_limit.count()) / 1000.0,
                   &Scheduler::on_timeout, scheduler.get());
    return scheduler;
  }
  ~Scheduler() {
    if (http_) httpClose(http_);
  }
  Scheduler(const Scheduler&) = delete;
  Scheduler& operator=(const Scheduler&) = delete;

  // The scheduler's answer, or the text of why none came; `file` is sent as the document.
  std::expected<Ipp, std::string> ask(ipp_t* request, const std::string& resource,
                                      const char* file = nullptr) {
    ipp_t* response = file ? cupsDoFileRequest(http_, request, resource.c_str(), file)
                           : cupsDoRequest(http_, request, resource.c_str());
    if (!response) return std::unexpected(unreachable());
    return Ipp(response);
  }

  // The scheduler's own queues; the list does not browse the network.
  std::expected<std::vector<Queue>, std::string> queues() {
    ipp_t* request = ippNewRequest(IPP_OP_CUPS_GET_PRINTERS);
    static const char* const wanted[] = {"printer-name", "printer-is-shared", "printer-type", "job-k-limit",
                                         "job-page-limit"};
    ippAddStrings(request, IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes", 5, nullptr, wanted);
    auto response = ask(request, "/");
    if (!response) return std::unexpected(response.error());
    std::vector<Queue> found;
    const ipp_status_t status = ippGetStatusCode(response->get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return found;  // a scheduler without queues
    if (status > IPP_STATUS_OK_CONFLICTING) return std::unexpected(refused("the printer list"));
    std::optional<Queue> current;
    for (ipp_attribute_t* a = ippFirstAttribute(response->get()); a; a = ippNextAttribute(response->get())) {
      const char* name = ippGetName(a);
      if (!name) {  // a group separator ends one printer's attributes
        if (current && !current->name.empty()) found.push_back(*current);
        current.reset();
        continue;
      }
      if (ippGetGroupTag(a) != IPP_TAG_PRINTER) continue;
      if (!current) current.emplace();
      const std::string_view attribute = name;
      if (attribute == "printer-name") {
        if (const char* v = ippGetString(a, 0, nullptr)) current->name = v;
      } else if (attribute == "printer-is-shared") {
        current->shared = ippGetBoolean(a, 0) != 0;
      } else if (attribute == "printer-type") {
        current->is_class = (ippGetInteger(a, 0) & CUPS_PRINTER_CLASS) != 0;
      } else if (attribute == "job-k-limit" || attribute == "job-page-limit") {
        current->page_quota = current->page_quota || ippGetInteger(a, 0) > 0;
      }
    }
    if (current && !current->name.empty()) found.push_back(*current);
    return found;
  }

  std::string refused(const std::string& what) const {
    return "The CUPS scheduler at " + label_ + " refused " + what + ": " + cupsLastErrorString();
  }

  // A print request that was sent and whose answer was lost: the scheduler may hold the job.
  std::string unconfirmed() const {
    std::string why = "no answer";
    if (timed_out_)
      why += " within " + seconds_text(limit_) + " seconds";
    else if (auto c = cause(true))
      why += ": " + *c;
    return "The CUPS scheduler at " + label_ + " did not confirm the print job (" + why +
           "); the ticket may have printed";
  }

 private:
  Scheduler() = default;

  static int on_timeout(http_t*, void* user) {
    static_cast<Scheduler*>(user)->timed_out_ = true;
    return 0;  // stop waiting
  }

  // `library_text`: libcups's last error belongs to this failure (it is not set by a failed connect).
  std::string unreachable(bool library_text = true) const {
    if (timed_out_)
      return "The CUPS scheduler at " + label_ + " did not answer within " + seconds_text(limit_) +
             " seconds";
    return "The CUPS scheduler at " + label_ +
           " cannot be reached: " + cause(library_text).value_or("no answer");
  }

  // Why a call got no answer. The connection's own failure comes first: libcups's text may be
  // errno's "Success" or a code with nothing behind it.
  std::optional<std::string> cause(bool library_text) const {
    if (auto failure = connection_failure(host_, port_, limit_)) return failure;
    const char* text = library_text ? cupsLastErrorString() : nullptr;
    if (!text || !*text || std::strcmp(text, std::strerror(0)) == 0) return std::nullopt;
    return text;
  }

  http_t* http_ = nullptr;
  std::string host_;
  int port_ = 0;
  std::string label_;
  std::chrono::milliseconds limit_{};
  bool timed_out_ = false;
};

const Queue* find(const std::vector<Queue>& queues, const std::string& name) {
  for (const auto& q : queues)
    if (::strcasecmp(q.name.c_str(), name.c_str()) == 0) return &q;
  return nullptr;
}

std::string pad(const std::string& s, std::size_t width) {
  return s.size() >= width ? s + " " : s + std::string(width - s.size(), ' ');
}

CopyOutput not_copied(std::string standard_error, SpoolerWait wait = SpoolerWait::none) {
  return {{1, std::string("        0 file(s) copied.") + kEol, std::move(standard_error) + kEol}, wait};
}

// The scheduler's texts are in the request's language; the limits are told apart by their English text.
void ask_in_english(ipp_t* request) {
  ipp_attribute_t* language = ippFindAttribute(request, "attributes-natural-language", IPP_TAG_LANGUAGE);
  if (language)
    ippSetString(request, &language, 0, "en");
  else
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_LANGUAGE, "attributes-natural-language", nullptr, "en");
}

class CupsPrinterHost final : public PrinterHost {
 public:
  explicit CupsPrinterHost(CupsHostOptions options) : options_(std::move(options)) {}

  std::expected<ProcessOutput, std::string> run_query(const PrinterQuery& query) override {
    auto scheduler = Scheduler::connect(options_);
    if (!scheduler) return std::unexpected(scheduler.error());
    auto queues = (*scheduler)->queues();
    if (!queues) return std::unexpected(queues.error());
    ProcessOutput out;
    switch (query.kind) {
      case PrinterQueryKind::list_names:
        for (const auto& q : *queues) out.standard_output += q.name + kEol;
        return out;
      case PrinterQueryKind::printer_details: {
        const Queue* q = find(*queues, query.printer_name);
        if (!q)
          return ProcessOutput{1, "",
                               "Get-Printer : No MSFT_Printer objects found with property 'Name' equal to '" +
                                   query.printer_name + "'." + kEol};
        const std::size_t w = std::max<std::size_t>(q->name.size(), 4) + 2;
        out.standard_output = std::string(kEol) + pad("Name", w) + "Type   Shared" + kEol + pad("----", w) +
                              "----   ------" + kEol + pad(q->name, w) + "Local  " +
                              (q->shared ? "True" : "False") + kEol + kEol;
        return out;
      }
      case PrinterQueryKind::sharing_table: {
        const Queue* q = find(*queues, query.printer_name);
        if (!q) return out;  // the filtered query finds nothing and prints nothing
        const std::string share = q->shared ? q->name : "";
        const std::size_t w = std::max<std::size_t>(q->name.size(), 4) + 1;
        out.standard_output = std::string(kEol) + pad("Name", w) + "ShareName" + kEol + pad("----", w) +
                              "---------" + kEol + pad(q->name, w) + share + kEol + kEol;
        return out;
      }
    }
    return out;
  }

  // A copy always runs (its failures are the copy's own), so its temporary file is removed.
  // Until the print request is sent the scheduler cannot hold the job, so an outage up to then
  // (a restart of CUPS) is a wait; once it is sent, a missing answer may hide a job taken.
  std::expected<CopyOutput, std::string> copy_to_share(const ShareCopy& copy) override {
    auto scheduler = Scheduler::connect(options_);
    if (!scheduler) return not_copied(scheduler.error(), SpoolerWait::unreachable);
    auto queues = (*scheduler)->queues();
    if (!queues) return not_copied(queues.error(), SpoolerWait::unreachable);
    // An unshared queue has no share, like an unshared Windows printer.
    const Queue* q = find(*queues, copy.printer_name);
    if (!q || !q->shared) return not_copied(kNoShare);

    const std::string resource = (q->is_class ? "/classes/" : "/printers/") + q->name;
    char uri[HTTP_MAX_URI];
    httpAssembleURI(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                    resource.c_str());
    ipp_t* request = ippNewRequest(IPP_OP_PRINT_JOB);
    ask_in_english(request);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri);
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name", nullptr, cupsUser());
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr, "Quorlemint Printer");
    ippAddString(request, IPP_TAG_OPERATION, IPP_TAG_MIMETYPE, "document-format", nullptr,
                 "application/vnd.cups-raw");
    if (options_.before_print_request) options_.before_print_request();
    auto response = (*scheduler)->ask(request, resource, copy.file.c_str());
    // libcups ends so only when it could not send the request (it found no new connection for it)
    // or the scheduler refused it with HTTP 503: no job was taken.
    if (!response && cupsLastError() == IPP_STATUS_ERROR_SERVICE_UNAVAILABLE)
      return not_copied(response.error(), SpoolerWait::unreachable);
    if (!response) return not_copied((*scheduler)->unconfirmed());
    const ipp_status_t status = ippGetStatusCode(response->get());
    if (status <= IPP_STATUS_OK_CONFLICTING)
      return CopyOutput({0, std::string("        1 file(s) copied.") + kEol, ""});
    if (status == IPP_STATUS_ERROR_NOT_FOUND) return not_copied(kNoShare);
    if (status == IPP_STATUS_ERROR_FORBIDDEN || status == IPP_STATUS_ERROR_NOT_AUTHORIZED ||
        status == IPP_STATUS_ERROR_NOT_ACCEPTING_JOBS ||
        status == IPP_STATUS_ERROR_CUPS_AUTHENTICATION_CANCELED)
      return not_copied("Access is denied.");
    const char* message = cupsLastErrorString();
    const bool full = cups_refusal_is_spooler_full(status, message ? message : "") &&
                      !(q->page_quota && message && message == kQuotaLimitReached);
    return not_copied((*scheduler)->refused("the print job"), full ? SpoolerWait::full : SpoolerWait::none);
  }

 private:
  CupsHostOptions options_;
};

}  // namespace

bool cups_refusal_is_spooler_full(int ipp_status, std::string_view message) {
  switch (ipp_status) {
    case IPP_STATUS_ERROR_TOO_MANY_JOBS:
    case IPP_STATUS_ERROR_BUSY:
      return true;
    case IPP_STATUS_ERROR_NOT_POSSIBLE:  // also CUPS's answer to requests that can never succeed
      return message == kTooManyActiveJobs || message == kQuotaLimitReached;
    default:
      return false;
  }
}

std::shared_ptr<PrinterHost> make_cups_printer_host(CupsHostOptions options) {
  return std::make_shared<CupsPrinterHost>(std::move(options));
}

}  // namespace qp::platform
