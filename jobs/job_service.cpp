#include "jobs/job_service.hpp"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <span>
#include <sstream>
#include <vector>

#include "jobs/backend_client.hpp"
#include "jobs/job_ledger.hpp"
#include "jobs/response_text.hpp"
#include "platform/http_client.hpp"
#include "printing/config.hpp"
#include "printing/escpos_commands.hpp"
#include "printing/log_buffer.hpp"
#include "printing/printer_matching.hpp"
#include "printing/printer_queries.hpp"
#include "printing/text_util.hpp"

namespace qp {
namespace {

using nlohmann::json;
constexpr auto kReplaceInvalid = json::error_handler_t::replace;

constexpr char kOutlivedPull[] =
    " was handed out by a pull older than the jobs this agent remembers; it prints when handed out again";
constexpr char kOutlivedPulls[] =
    " jobs were handed out by a pull older than the jobs this agent remembers; they print when handed out "
    "again";

std::string compact(const json& value) { return value.dump(-1, ' ', false, kReplaceInvalid); }

std::string now_text() { return format_rfc3339_utc(std::chrono::system_clock::now()); }

std::string debug_flag(const std::optional<bool>& flag) {
  if (!flag) return "None";
  return *flag ? "Some(true)" : "Some(false)";
}

// One poll's claims. Polls overlap (the page does not wait for the previous one), and the back end
// may hand the same unreported job to both: only one may print or report it. Whatever is still held
// when the poll ends (a rejection included) is released.
class PollClaims {
 public:
  PollClaims() = default;
  PollClaims(const PollClaims&) = delete;
  PollClaims& operator=(const PollClaims&) = delete;
  ~PollClaims() {
    for (const auto& job : held_) JobLedger::instance().release(job, this);
  }
  bool claim(const JobKey& job) {
    if (!JobLedger::instance().claim(job, this)) return false;
    held_.push_back(job);
    return true;
  }
  // Against the agent's other processes, from the moment the job is to print or be reported.
  std::expected<bool, HoldBack> hold(const JobKey& job) { return JobLedger::instance().hold(job, this); }
  void let_go(const JobKey& job) { JobLedger::instance().let_go(job, this); }
  void release(const JobKey& job) {
    if (auto it = std::find(held_.begin(), held_.end(), job); it != held_.end()) {
      JobLedger::instance().release(job, this);
      held_.erase(it);
    }
  }

 private:
  std::vector<JobKey> held_;
};

struct Payload {
  std::string text;
  std::string kind;
};

std::optional<Payload> job_payload(const json& job) {
  if (!job.is_object()) return std::nullopt;
  if (auto image = job.find("image_path"); image != job.end() && image->is_string()) {
    const auto& path = image->get_ref<const std::string&>();
    if (trim_unicode(path).empty()) return std::nullopt;
    return Payload{path, "image"};
  }
  if (auto payload = job.find("payload"); payload != job.end() && payload->is_object()) {
    if (auto text = payload->find("text"); text != payload->end() && text->is_string()) {
      const auto& content = text->get_ref<const std::string&>();
      if (!trim_unicode(content).empty()) return Payload{content, "text"};
    }
  }
  return std::nullopt;
}

std::optional<std::string> job_printer_name(const json& job) {
  if (!job.is_object()) return std::nullopt;
  auto printer = job.find("printer");
  if (printer == job.end() || !printer->is_object()) return std::nullopt;
  auto name = printer->find("name");
  if (name == printer->end() || !name->is_string()) return std::nullopt;
  return name->get<std::string>();
}

bool has_id(const json& job) { return job.is_object() && job.contains("id"); }
json job_id(const json& job) { return has_id(job) ? job["id"] : json(nullptr); }

// A job the ledger can tell again when it is handed out again: one with an id that is not null.
struct KnownJob {
  JobKey key;
  std::string fingerprint;
};

std::optional<KnownJob> known_job(const std::string& base_url, const std::string& api_key, const json& job) {
  if (!has_id(job) || job["id"].is_null()) return std::nullopt;
  KnownJob known{{base_url, api_key, compact(job["id"])}, {}};
  const auto payload = job_payload(job);
  known.fingerprint = job_fingerprint(known.key, payload ? payload->kind : "", payload ? payload->text : "",
                                      job_printer_name(job));
  return known;
}

json skipped(const json& job, const std::string& reason) {
  return {{"job_id", job_id(job)}, {"reason", reason}, {"status", "skipped"}};
}

// "❌ <text>" on standard output, the bare text in the log buffer.
void log_marked(std::string_view mark, const std::string& text) {
  print_line(std::string(mark) + text);
  add_log(text);
}

bool path_has_metadata(const std::string& path) {
  std::error_code error;
  return !path.empty() && path.find('\0') == std::string::npos && std::filesystem::exists(path, error);
}

// No mappings, and both drawer flags present and false.
Config fallback_config() {
  Config config;
  config.openDrawerAfterPrint = false;
  config.drawerPin = false;
  return config;
}

Config read_poll_settings() {
  const std::string path = get_config_path();
  if (!path_has_metadata(path)) {
    print_line("📁 No config file found at: " + path);
    return fallback_config();
  }
  std::string text;
  {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream content;
    if (in && (content << in.rdbuf())) text = content.str();
    // The file is read as UTF-8 text: anything else counts as a failed read.
    if (!in || !is_valid_utf8(text)) text.clear();
  }
  print_line("📄 Raw config file content: " + mask_config_key(text));
  auto parsed = parse_config_json(text);
  Config config = parsed ? std::move(*parsed) : fallback_config();
  print_line("📁 Config loaded from: " + path);
  print_line("🔧 Config mappings: " + (config.printerMappings
                                          ? "Some(" + compact(*config.printerMappings) + ")"
                                          : std::string("None")));
  print_line("💰 Drawer config - open_after_print: " + debug_flag(config.openDrawerAfterPrint) +
             ", pin: " + debug_flag(config.drawerPin));
  return config;
}

struct Entry {
  std::string payload;
  json job;
  std::string kind;
  std::optional<KnownJob> known;
};

struct Batch {
  std::string printer;
  std::vector<Entry> entries;
};

std::expected<platform::HttpResponse, std::string> send_report(const std::string& url, const std::string& key,
                                                               const json& body,
                                                               std::chrono::milliseconds timeout) {
  auto request = backend_request("PATCH", url, key);
  request.json_body = compact(body);
  request.timeout = timeout;
  request.read_body = false;
  return platform::http_send(request);
}

class Poll {
 public:
  Poll(const std::string& domain_url, const std::string& key, const PollOptions& options)
      : base_(backend_base_url(domain_url)), key_(key), options_(options) {}

  std::expected<json, std::string> run();

 private:
  // A job printed earlier whose done report is to go out again instead of a second print.
  struct RepeatedReport {
    json job;
    KnownJob known;
    PrintedJob print;  // as the record read when the job was checked
  };

  std::expected<void, std::string> check(const json& job, std::size_t index, std::size_t count);
  // A job that passed the checks, with its local printer.
  struct Accepted {
    std::string printer;
    Entry entry;
  };
  std::expected<std::optional<Accepted>, std::string> accept(const json& job);
  bool settle_printed(const json& job, const KnownJob& known);
  void skip_settled(const json& job, const std::string& message);
  // Jobs skipped for one reason: each has its result, and the log one line for them all, so a
  // backlog that overlapping polls and agents share never buries the other lines of the panel.
  struct Skips {
    std::string_view one;   // after "Job <id>"
    std::string_view many;  // after the count
    std::vector<std::string> ids;
  };
  void skip_quietly(const json& job, Skips& skips, const std::string& id) {
    add_result(skipped(job, "Job " + id + std::string(skips.one)), skipped_);
    skips.ids.push_back(id);
  }
  void tell(Skips& skips);
  void tell_skips() {
    for (Skips* skips : {&claimed_, &reported_, &outlived_, &awaiting_records_}) tell(*skips);
  }
  void skip_claimed(const json& job, const std::string& id) { skip_quietly(job, claimed_, id); }
  // False, with the job skipped and its claim released, when another process holds it or it
  // cannot be held against them now.
  bool hold_or_skip(const json& job, const JobKey& key) {
    auto held = claims_.hold(key);
    if (held && *held) return true;
    if (held)
      skip_claimed(job, key.id);
    else if (held.error().until_shared)
      skip_quietly(job, awaiting_records_, key.id);
    else
      skip_settled(job, "Job " + key.id + " held back: " + held.error().cause +
                            "; it is settled when handed out again");
    claims_.release(key);
    return false;
  }
  void skip_reported(const json& job, const std::string& id) { skip_quietly(job, reported_, id); }
  // Why the job waits when the spooler never took it (full, or not reached): the job is then left
  // as it was, for a later hand-out.
  std::optional<PrintWait> print(const std::string& printer, const Entry& entry);
  // Jobs that wait while the printer's spooler is full or out of reach: neither recorded nor
  // reported, so the back end hands them out again; the log tells them in one line.
  void leave_to_wait(const std::string& printer, std::span<const Entry> entries, const PrintWait& wait);
  void report_again(const RepeatedReport& repeated);
  void open_drawer_if_configured(const std::string& printer);
  void report_done(const json& job, const std::optional<KnownJob>& known, const PrintedJob& print);
  void report_failed(const json& job, const std::string& error);
  void add_result(json result, std::int32_t& counter) {
    processed_.push_back(std::move(result));
    ++counter;
  }

  std::string base_;
  const std::string& key_;
  PollOptions options_;
  Config config_;
  JobLedger::PullMark pull_;
  std::size_t acknowledged_ = 0;  // done reports of this poll answered with 2xx
  std::vector<Batch> batches_;
  std::vector<RepeatedReport> repeated_;
  Skips claimed_{
      " is already being printed by another poll", " jobs are already being printed by another poll", {}};
  Skips reported_{
      " was already printed and reported done", " jobs were already printed and reported done", {}};
  Skips outlived_{kOutlivedPull, kOutlivedPulls, {}};  // left to a later pull
  Skips awaiting_records_{" waits until the job records are shared again",
                          " jobs wait until the job records are shared again",
                          {}};
  json processed_ = json::array();
  std::int32_t successful_ = 0, failed_ = 0, skipped_ = 0;
  PollClaims claims_;
};

std::expected<json, std::string> Poll::run() {
  const std::string url = base_ + "/api/print-jobs/pull-multiple";
  log_line("Polling print jobs from: " + url);
  auto request = backend_request("GET", url, key_);
  request.timeout = options_.pull_timeout;
  pull_ = JobLedger::instance().mark_pull();
  std::optional<platform::HttpResponse> head;
  request.on_headers = [&](const platform::HttpResponse& arrived) {
    head = arrived;
    return true;
  };
  auto response = platform::http_send(request);
  // A 200 body that breaks off is a failed pull, not an empty answer: the jobs it held are still
  // pending. Any other status is answered as it came, with the text empty when the body is unreadable.
  if (!response && head && head->status != 200) response = std::move(*head);
  if (!response) return std::unexpected(response.error());
  const std::string text = response_text(*response);
  log_line("Poll response status: " + std::to_string(response->status) +
           ", body length: " + std::to_string(text.size()));

  if (response->status == 204)
    return json{{"message", "No jobs pending"}, {"status", 204}, {"timestamp", now_text()}};
  if (response->status != 200 || text.empty())
    return json{{"body", text}, {"status", response->status}, {"timestamp", now_text()}};

  print_line("=== DEBUG: Processing print jobs array ===");
  print_line("Raw response text: " + text);
  auto parsed = parse_json_text(text);
  if (parsed && !parsed->is_array())
    parsed =
        std::unexpected("invalid type: " + std::string(parsed->type_name()) + ", expected an array of jobs");
  if (!parsed) {
    print_line("Error parsing JSON: " + parsed.error());
    return std::unexpected("Failed to parse response: " + parsed.error());
  }
  const json& jobs = *parsed;
  const std::size_t count = jobs.size();
  print_line("Parsed " + std::to_string(count) + " jobs");
  add_log("Processing " + std::to_string(count) + " print jobs");
  if (count == 0) return json{{"message", "No jobs to process"}, {"status", 200}, {"timestamp", now_text()}};

  config_ = read_poll_settings();

  for (std::size_t i = 0; i < count; ++i)
    if (auto checked = check(jobs[i], i + 1, count); !checked) {
      tell_skips();
      return std::unexpected(checked.error());
    }

  for (const auto& batch : batches_) {
    log_line("🖨️ Processing batch of " + std::to_string(batch.entries.size()) +
             " jobs for printer: " + batch.printer);
    for (auto entry = batch.entries.begin(); entry != batch.entries.end(); ++entry)
      if (auto wait = print(batch.printer, *entry)) {
        leave_to_wait(batch.printer, std::span(entry, batch.entries.end()), *wait);
        break;
      }
  }
  for (const auto& repeated : repeated_) report_again(repeated);
  tell_skips();

  return json{{"failed_jobs", failed_},
              {"message", "Processed " + std::to_string(count) + " jobs: " + std::to_string(successful_) +
                              " successful, " + std::to_string(failed_) + " failed, " +
                              std::to_string(skipped_) + " skipped"},
              {"processed_jobs", processed_},
              {"skipped_jobs", skipped_},
              {"status", 200},
              {"successful_jobs", successful_},
              {"timestamp", now_text()},
              {"total_jobs", count}};
}

std::expected<void, std::string> Poll::check(const json& job, std::size_t index, std::size_t count) {
  const std::string position = std::to_string(index) + " of " + std::to_string(count);
  print_line("=== Validating job " + position + " ===");
  add_log("Validating job " + position);

  // Claimed first: another poll may be printing it, or have printed it by now. A job that printed
  // before is settled by its record: its mapping and local printer no longer matter.
  auto known = known_job(base_, key_, job);
  if (known) {
    if (!claims_.claim(known->key)) {
      skip_claimed(job, known->key.id);
      return {};
    }
    if (settle_printed(job, *known)) return {};
  }
  auto accepted = accept(job);
  if (!accepted) return std::unexpected(accepted.error());
  if (!*accepted) {
    if (known) claims_.release(known->key);
    return {};
  }
  // The claim is held until the job is printed and reported.
  Accepted& to_print = **accepted;
  to_print.entry.known = std::move(known);
  auto batch = std::find_if(batches_.begin(), batches_.end(),
                            [&](const Batch& b) { return b.printer == to_print.printer; });
  if (batch == batches_.end()) batch = batches_.insert(batches_.end(), Batch{to_print.printer, {}});
  batch->entries.push_back(std::move(to_print.entry));
  return {};
}

// The checks in their order; a job that fails one has its result added here.
std::expected<std::optional<Poll::Accepted>, std::string> Poll::accept(const json& job) {
  auto payload = job_payload(job);
  if (!payload) {
    log_line("❌ No payload found in job");
    add_result(skipped(job, "No payload in job"), skipped_);
    return std::nullopt;
  }
  auto api_printer = job_printer_name(job);
  if (!api_printer) {
    log_line("❌ No printer name found in job");
    add_result(skipped(job, "No printer name in job"), skipped_);
    return std::nullopt;
  }
  if (!config_.printerMappings) {
    const std::string message = "No printer mappings configured";
    log_marked("❌ ", message);
    add_result(skipped(job, message), skipped_);
    return std::nullopt;
  }
  const json& mappings = *config_.printerMappings;
  json mapping = nullptr;
  if (mappings.is_object())
    if (auto member = mappings.find(*api_printer); member != mappings.end()) mapping = *member;
  const std::string printer = extract_printer_name(mapping);
  if (printer.empty()) {
    const std::string message = "Empty mapping for API printer: " + *api_printer;
    log_marked("❌ ", message);
    add_result(skipped(job, message), skipped_);
    return std::nullopt;
  }

  auto available = check_printer_availability(printer);
  if (!available) return std::unexpected(available.error());
  if (!*available) {
    const std::string message = "Printer '" + printer + "' is not available";
    log_marked("❌ ", message);
    add_result({{"error", message}, {"job_id", job_id(job)}, {"printer_name", printer}, {"status", "failed"}},
               failed_);
    return std::nullopt;
  }
  return Accepted{printer, Entry{payload->text, job, payload->kind, std::nullopt}};
}

void Poll::skip_settled(const json& job, const std::string& message) {
  log_marked("⏭️ ", message);
  add_result(skipped(job, message), skipped_);
}

void Poll::tell(Skips& skips) {
  if (skips.ids.empty()) return;
  if (skips.ids.size() == 1) {
    log_marked("⏭️ ", "Job " + skips.ids.front() + std::string(skips.one));
  } else {
    constexpr std::size_t kShown = 5;
    std::string ids;
    for (std::size_t i = 0; i < std::min(kShown, skips.ids.size()); ++i)
      ids += (i ? ", " : "") + skips.ids[i];
    if (skips.ids.size() > kShown) ids += " and " + std::to_string(skips.ids.size() - kShown) + " more";
    log_marked("⏭️ ", std::to_string(skips.ids.size()) + std::string(skips.many) + ": " + ids);
  }
  skips.ids.clear();
}

// For a job whose claim this poll holds: a print that is still unacknowledged gets its report
// again (the claim goes with it); one acknowledged after this poll's pull was handed out only
// because it was still pending then, so it is skipped. False: the job is to be printed.
bool Poll::settle_printed(const json& job, const KnownJob& known) {
  PrintedJob print;
  switch (JobLedger::instance().standing(known.key, known.fingerprint, pull_, &print)) {
    case JobStanding::unknown:
    case JobStanding::other_job:
      // Another poll may have printed it long after this pull, and its record be gone already:
      // still pending, the job comes again with a later pull.
      if (!JobLedger::instance().pull_outlived(pull_, acknowledged_)) return false;
      skip_quietly(job, outlived_, known.key.id);
      claims_.release(known.key);
      return true;
    case JobStanding::unacknowledged:
      repeated_.push_back({job, known, std::move(print)});
      return true;
    case JobStanding::acknowledged_since_pull:
      skip_reported(job, known.key.id);
      claims_.release(known.key);
      return true;
  }
  return false;
}

std::optional<PrintWait> Poll::print(const std::string& printer, const Entry& entry) {
  // Looked up again once held: another process, or the same job earlier in this pull, may have
  // printed it meanwhile. A job settled so waits for its report without holding its file.
  if (entry.known) {
    if (!hold_or_skip(entry.job, entry.known->key)) return std::nullopt;
    if (settle_printed(entry.job, *entry.known)) {
      claims_.let_go(entry.known->key);
      return std::nullopt;
    }
  }
  log_line("🖨️ Processing job for printer: " + printer);
  ContentPrint outcome = print_content(printer, entry.payload, entry.kind, options_.print_timeout);
  if (outcome.wait) return outcome.wait;  // its claim is released with the rest
  if (outcome.result) {
    const PrintedJob printed{printer, now_text()};
    // Kept at once, before anything else runs: an agent that ends before its report (or during the
    // drawer pulse) leaves the print known.
    if (entry.known)
      JobLedger::instance().record_printed(entry.known->key, entry.known->fingerprint, printed);
    log_line("✅ Print completed successfully!");
    open_drawer_if_configured(printer);
    report_done(entry.job, entry.known, printed);
    add_result({{"job_id", job_id(entry.job)},
                {"payload", entry.payload},
                {"payload_length", entry.payload.size()},
                {"printer_name", printer},
                {"status", "done"}},
               successful_);
  } else {
    const std::string& error = outcome.result.error();
    if (outcome.timed_out)
      log_marked("⏰ ", error);
    else
      log_line("❌ Print failed: " + error);
    report_failed(entry.job, error);
    add_result({{"error", error},
                {"job_id", job_id(entry.job)},
                {"payload", entry.payload},
                {"printer_name", printer},
                {"status", "failed"}},
               failed_);
  }
  if (entry.known) claims_.release(entry.known->key);
  return std::nullopt;
}

void Poll::leave_to_wait(const std::string& printer, std::span<const Entry> entries, const PrintWait& wait) {
  const std::string why = (wait.unreachable ? "the print spooler for '" + printer + "' cannot be reached ("
                                            : "the print queue of '" + printer + "' is full (") +
                          wait.words + ")";
  for (const Entry& entry : entries) {
    add_result(skipped(entry.job, "Waiting: " + why + "; the job prints when handed out again"), skipped_);
    if (entry.known) claims_.release(entry.known->key);
  }
  const std::size_t n = entries.size();
  log_marked("⏳ ",
             std::to_string(n) + (n == 1 ? " job waits" : " jobs wait") + " for a later hand-out: " + why);
}

// Not a print: the page must not count it as one.
void Poll::report_again(const RepeatedReport& repeated) {
  const json& job = repeated.job;
  const JobKey& key = repeated.known.key;
  if (!hold_or_skip(job, key)) return;
  // Looked up again once held: another process may have settled the job since the check.
  PrintedJob print = repeated.print;
  switch (JobLedger::instance().standing(key, repeated.known.fingerprint, pull_, &print)) {
    case JobStanding::acknowledged_since_pull:
      skip_reported(job, key.id);
      claims_.release(key);
      return;
    case JobStanding::other_job:
      skip_settled(job, "Job " + key.id + " changed while this poll ran; it prints when handed out again");
      claims_.release(key);
      return;
    case JobStanding::unknown:  // its record was dropped as one of the oldest: the print stays known
    case JobStanding::unacknowledged:
      JobLedger::instance().record_printed(key, repeated.known.fingerprint, print);
      break;
  }
  const std::string printed =
      "Job " + key.id + " already printed on " + print.printer + " at " + print.printed_at;
  log_line("🔁 " + printed + "; sending its done report again");
  report_done(job, repeated.known, print);
  add_result({{"already_printed", true},
              {"job_id", job["id"]},
              {"printer_name", print.printer},
              {"reason", printed + "; done report sent again"},
              {"status", "skipped"}},
             skipped_);
  claims_.release(key);
}

void Poll::open_drawer_if_configured(const std::string& printer) {
  const bool open = config_.openDrawerAfterPrint.value_or(false);
  const bool pin = config_.drawerPin.value_or(false);
  const std::string pin_text = pin ? "1" : "2";
  log_line(std::string("💰 Drawer decision - should_open: ") + (open ? "true" : "false") +
           ", pin: " + pin_text + ", config_value: " + debug_flag(config_.openDrawerAfterPrint));
  if (!open) {
    log_line("💰 Cash drawer opening disabled in configuration");
    return;
  }
  log_line("💰 Opening cash drawer after successful print (pin: " + pin_text + ")");
  if (auto pulsed = pulse_cash_drawer(printer, pin))
    log_line("✅ Cash drawer opened successfully");
  else
    log_line("⚠️ Failed to open cash drawer: " + pulsed.error());
}

// Until a report is answered with 2xx the back end will hand the job out again; the ledger keeps
// the print until then, so that handout is answered with this report rather than a second ticket.
void Poll::report_done(const json& job, const std::optional<KnownJob>& known, const PrintedJob& print) {
  if (!has_id(job)) return;
  const std::string url = job_status_url(base_, job["id"]);
  log_line("Updating job status to 'done' at: " + url);
  auto response = send_report(
      url, key_, {{"printed_at", print.printed_at}, {"printer", print.printer}, {"status", "done"}},
      options_.report_timeout);
  const bool acknowledged = response && response->status >= 200 && response->status <= 299;
  if (acknowledged)
    log_line("✅ Job status updated to 'done'");
  else if (!response)
    log_line("⚠️ Error updating job status: " + response.error());
  else
    log_line("⚠️ Failed to update job status: " + platform::status_with_reason(response->status));
  if (known && acknowledged) {
    JobLedger::instance().report_acknowledged(known->key, known->fingerprint);
    ++acknowledged_;
  }
}

void Poll::report_failed(const json& job, const std::string& error) {
  if (!has_id(job)) return;
  const std::string url = job_status_url(base_, job["id"]);
  log_line("Updating job status to 'failed' at: " + url);
  (void)send_report(url, key_, {{"error", error}, {"status", "failed"}}, options_.report_timeout);
}

}  // namespace

std::string encode_path_segment(std::string_view text) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(text.size());
  for (unsigned char c : text) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                            c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 0x0F];
    }
  }
  return out;
}

std::string job_status_url(std::string_view base_url, const nlohmann::json& id) {
  return std::string(base_url) + "/api/print-jobs/" + encode_path_segment(compact(id));
}

std::string mask_config_key(std::string_view text) { return config_text_with_key_masked(text).value_or(""); }

std::expected<nlohmann::json, std::string> poll_print_jobs(const std::string& domain_url,
                                                           const std::string& key,
                                                           const PollOptions& options) {
  return Poll(domain_url, key, options).run();
}

}  // namespace qp
