// A CUPS scheduler that goes away while tickets flow (a restart of the service, a scheduler that
// hangs): a real scheduler stopped or frozen between the poll's printer query and its first copy,
// or stopped inside a copy between its printer list and its print request, and one whose answer to
// a print request it took never comes back.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <thread>

#include "jobs/command_result.hpp"
#include "jobs/image_commands.hpp"
#include "jobs/job_ledger.hpp"
#include "jobs/job_service.hpp"
#include "jobs/test_print_commands.hpp"
#include "jobs_fixture.hpp"
#include "platform/printer_host.hpp"
#include "printing/image_printing.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"
#include "support/image_fixtures.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::CupsServer;

// The real host, with `before_first_copy` run once right before the first copy is made.
class OutageHost final : public platform::PrinterHost {
 public:
  OutageHost(std::shared_ptr<platform::PrinterHost> real, std::function<void()> before_first_copy)
      : real_(std::move(real)), before_first_copy_(std::move(before_first_copy)) {}
  std::expected<platform::ProcessOutput, std::string> run_query(const platform::PrinterQuery& q) override {
    return real_->run_query(q);
  }
  std::expected<platform::CopyOutput, std::string> copy_to_share(const platform::ShareCopy& copy) override {
    std::call_once(once_, before_first_copy_);
    return real_->copy_to_share(copy);
  }

 private:
  std::shared_ptr<platform::PrinterHost> real_;
  std::function<void()> before_first_copy_;
  std::once_flag once_;
};

class ScopedHost {
 public:
  explicit ScopedHost(std::shared_ptr<platform::PrinterHost> host) { platform::set_printer_host(host); }
  ~ScopedHost() { platform::set_printer_host(previous_); }

 private:
  std::shared_ptr<platform::PrinterHost> previous_ = platform::printer_host();
};

// Relays a unix socket to the scheduler's; once a connection has sent a print request, the
// scheduler's answers on it are dropped, so the scheduler took the job and the host hears nothing.
class AnswerDroppingProxy {
 public:
  AnswerDroppingProxy(std::string path, std::string upstream)
      : path_(std::move(path)), upstream_(std::move(upstream)) {
    listener_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(path_);
    ::unlink(path_.c_str());
    ::bind(listener_, reinterpret_cast<const sockaddr*>(&address), sizeof address);
    ::listen(listener_, 16);
    acceptor_ = std::thread([this] { accept_all(); });
  }
  ~AnswerDroppingProxy() {
    stopping_ = true;
    acceptor_.join();
    for (auto& t : relays_) t.join();
    ::close(listener_);
    ::unlink(path_.c_str());
  }
  const std::string& path() const { return path_; }
  int dropped_answers() const { return dropped_; }

 private:
  static sockaddr_un address_of(const std::string& path) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    return address;
  }
  void accept_all() {
    while (!stopping_) {
      pollfd p{listener_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client >= 0) relays_.emplace_back([this, client] { relay(client); });
    }
  }
  void relay(int client) {
    const int server = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const sockaddr_un address = address_of(upstream_);
    if (::connect(server, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
      std::string sent;  // what the client sent so far
      bool dropping = false;
      char buffer[65536];
      while (!stopping_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (::poll(p, 2, 50) <= 0) continue;
        if (p[0].revents) {
          const ssize_t n = ::read(client, buffer, sizeof buffer);
          if (n <= 0 || ::write(server, buffer, n) != n) break;
          sent.append(buffer, n);
          // Only a print request names the raw document format.
          dropping = dropping || sent.find("application/vnd.cups-raw") != std::string::npos;
        }
        if (p[1].revents) {
          const ssize_t n = ::read(server, buffer, sizeof buffer);
          if (n <= 0) break;
          if (dropping)
            ++dropped_;
          else if (::write(client, buffer, n) != n)
            break;
        }
      }
    }
    ::close(server);
    ::close(client);
  }

  std::string path_, upstream_;
  int listener_ = -1;
  std::atomic<bool> stopping_{false};
  std::atomic<int> dropped_{0};
  std::thread acceptor_;
  std::vector<std::thread> relays_;  // only the acceptor adds to it
};

std::string ticket(int id) { return "Order " + std::to_string(id) + "\n1x Soup\n"; }

std::string frame_of(int id) {
  const Bytes frame = build_text_frame(ticket(id));
  return {frame.begin(), frame.end()};
}

json tickets(std::initializer_list<int> ids) {
  json jobs = json::array();
  for (int id : ids)
    jobs.push_back({{"id", id}, {"payload", {{"text", ticket(id)}}}, {"printer", {{"name", "Kitchen"}}}});
  return jobs;
}

struct Outage {
  std::string name;
  std::function<void(CupsServer&)> begin, end;
  std::string words;  // how the host tells the outage, after "The CUPS scheduler at <socket> "
};

const std::vector<Outage>& outages() {
  static const std::vector<Outage> all = {
      {"stopped", [](CupsServer& s) { s.stop(); },
       [](CupsServer& s) { ASSERT_TRUE(s.start()) << s.failure(); },
       "cannot be reached: No such file or directory"},  // its socket's own failure, not libcups's
      {"frozen", [](CupsServer& s) { s.freeze(); }, [](CupsServer& s) { s.thaw(); },
       "did not answer within 1 seconds"},
  };
  return all;
}

constexpr std::chrono::milliseconds kTimeLimit = 1s;  // how long a frozen scheduler is waited for

class SchedulerOutage : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!scheduler_.available()) GTEST_SKIP() << "no CUPS scheduler: " << scheduler_.failure();
    JobLedger::instance().clear();
    home_.write(
        json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"Kitchen", "Outage"}}}}).dump());
  }

  testing::ScopedRuntimeFolder runtime_;  // before the ledger is cleared: the ledger's folder
  testing::ScopedConfigHome home_;
  CupsServer scheduler_{""};
  testing::RawQueue& printer_ = scheduler_.add_queue("Outage");
  testing::FakeBackend backend_;
};

// The tickets wait, and print once and are reported done once when the scheduler answers again.
TEST_F(SchedulerOutage, AnOutageBeforeThePrintRequestLeavesTheTicketsToWaitAndTheyPrintOnceItEnds) {
  struct Case {
    const Outage& outage;
    bool after_printer_list;  // begun inside the copy, on its open connection; else before the copy
  };
  int first = 1;  // each case's tickets have ids of their own
  for (const Case& c : {Case{outages()[0], false}, Case{outages()[1], false}, Case{outages()[0], true}}) {
    const Outage& outage = c.outage;
    SCOPED_TRACE(outage.name + (c.after_printer_list ? " after the printer list" : " before the copy"));
    JobLedger::instance().clear();
    log_buffer_testing::clear();
    testing::FakeJobQueue queue(backend_, tickets({first, first + 1}));
    const auto before = printer_.jobs().size();
    std::once_flag once;
    const std::function<void()> begin = [&] { std::call_once(once, [&] { outage.begin(scheduler_); }); };
    platform::CupsHostOptions options{scheduler_.socket(), kTimeLimit};
    if (c.after_printer_list) options.before_print_request = begin;
    auto cups = platform::make_cups_printer_host(options);
    ScopedHost host(c.after_printer_list ? cups : std::make_shared<OutageHost>(cups, begin));

    auto waited = poll_print_jobs(backend_.url(), "k");
    ASSERT_TRUE(waited) << waited.error();
    EXPECT_EQ((*waited)["failed_jobs"], 0) << waited->dump(2);
    EXPECT_EQ((*waited)["skipped_jobs"], 2) << waited->dump(2);
    const std::string why =
        "Waiting: the print spooler for 'Outage' cannot be reached (The CUPS scheduler at " +
        scheduler_.socket() + " " + outage.words;
    for (const auto& result : (*waited)["processed_jobs"])
      EXPECT_TRUE(result.value("reason", "").starts_with(why)) << result.dump();
    std::size_t wait_lines = 0;
    for (const auto& line : get_latest_logs())
      wait_lines += line.get<std::string>().find(
                        "2 jobs wait for a later hand-out: the print spooler for "
                        "'Outage' cannot be reached (The CUPS scheduler at ") != std::string::npos;
    EXPECT_EQ(wait_lines, 1u);
    EXPECT_EQ(queue.failed_reports().size(), 0u);
    EXPECT_EQ(queue.done_reports().size(), 0u);

    outage.end(scheduler_);
    auto printed = poll_print_jobs(backend_.url(), "k");
    ASSERT_TRUE(printed) << printed.error();
    EXPECT_EQ((*printed)["successful_jobs"], 2) << printed->dump(2);
    EXPECT_TRUE(queue.all_done());
    EXPECT_EQ(queue.failed_reports().size(), 0u);
    const auto done = queue.done_reports();
    EXPECT_EQ(done.size(), 2u);
    for (const auto& [id, reports] : done) EXPECT_EQ(reports.size(), 1u) << id;
    EXPECT_TRUE(printer_.wait_for_jobs(before + 2));
    const auto jobs = printer_.jobs();
    EXPECT_EQ(std::vector(jobs.begin() + before, jobs.end()),
              (std::vector<std::string>{frame_of(first), frame_of(first + 1)}));
    first += 2;
  }
}

// Every road to the printer tells the outage as a wait; the page's own prints show it as their failure.
TEST_F(SchedulerOutage, EveryPrintTellsTheOutageAsAWaitAndThePagesPrintsShowItAsTheirFailure) {
  ScopedHost host(platform::make_cups_printer_host({scheduler_.socket(), kTimeLimit}));
  const std::string picture =
      testing::encode_base64(testing::encode_png(testing::solid_image(8, 2, 0, 0, 0)));
  for (const Outage& outage : outages()) {
    SCOPED_TRACE(outage.name);
    outage.begin(scheduler_);
    const std::string words = "The CUPS scheduler at " + scheduler_.socket() + " " + outage.words;
    auto raw = print_raw_to_printer("Outage", {0x1B, 0x40});
    ASSERT_FALSE(raw);
    ASSERT_TRUE(raw.error().wait);
    EXPECT_TRUE(raw.error().wait->unreachable);
    EXPECT_TRUE(raw.error().wait->words.starts_with(words)) << raw.error().wait->words;
    EXPECT_EQ(raw.error(), "Print failed: " + raw.error().wait->words + "\r\n");
    auto text = print_text_via_share("Outage", "Table 1");
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().wait, raw.error().wait);
    EXPECT_EQ(test_print("Outage"), command_failure("Print failed. Stderr: " + raw.error().wait->words +
                                                    ", Stdout: 0 file(s) copied."));
    auto image = print_image_base64("Outage", picture);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().wait, raw.error().wait);
    const json shown = print_image_to_thermal_printer("Outage", picture);
    EXPECT_EQ(shown["success"], false);
    EXPECT_NE(shown.value("error", "").find(raw.error().wait->words), std::string::npos) << shown;
    outage.end(scheduler_);
  }
}

// The scheduler took the print request and its answer never came: the job may be queued, so the
// ticket is a failed print, as every print that may have happened and is not known to have.
TEST_F(SchedulerOutage, APrintRequestTakenWithoutAnAnswerIsAFailedPrint) {
  AnswerDroppingProxy proxy((scheduler_.folder() / "proxy.sock").string(), scheduler_.socket());
  ScopedHost host(platform::make_cups_printer_host({proxy.path(), kTimeLimit}));
  testing::FakeJobQueue queue(backend_, tickets({21}));

  auto answer = poll_print_jobs(backend_.url(), "k");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["failed_jobs"], 1) << answer->dump(2);
  const auto failed = queue.failed_reports();
  ASSERT_EQ(failed.size(), 1u);
  ASSERT_EQ(failed.begin()->second.size(), 1u);
  EXPECT_EQ(failed.begin()->second[0].value("error", ""),
            "Print failed. Stderr: The CUPS scheduler at " + proxy.path() +
                " did not confirm the print job (no answer within 1 seconds); the ticket may have "
                "printed, Stdout: 0 file(s) copied.")
      << failed.begin()->second[0];
  // The scheduler did take it.
  ASSERT_TRUE(printer_.wait_for_jobs(1));
  EXPECT_EQ(printer_.jobs(), std::vector<std::string>{frame_of(21)});
  EXPECT_GT(proxy.dropped_answers(), 0);
  EXPECT_TRUE(queue.all_done());
}

}  // namespace
}  // namespace qp
