// The whole agent as a shop runs it: started with nothing but its settings, under a display and
// a session bus, against a loopback back end and a private CUPS raw queue.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "accessible_click.hpp"
#include "agent_process.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"
#include "support/read_file.hpp"

namespace qp {
namespace {

using nlohmann::json;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
using testing::Agent;
using testing::Home;

// Copies the bytes one for one into a string, so byte sequences compare with ==.
std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

// Shared between the route handlers and the test; both lock `mutex`. `times` gets one entry per
// pull, and `done` holds the ids reported done, as their path text.
struct PullLog {
  std::mutex mutex;
  std::vector<Clock::time_point> times;
  std::set<std::string> done;
};

// Checks every 100 ms and gives up early once the agent has exited. A last check after the loop
// counts a condition reached at the deadline or just as the agent ended.
template <class Predicate>
bool wait_until(Agent& agent, Predicate ready, std::chrono::seconds limit) {
  const auto deadline = Clock::now() + limit;
  while (Clock::now() < deadline) {
    if (ready()) return true;
    if (!agent.running()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return ready();
}

// Checked on every report's header, and checked to be absent from the agent's output.
const std::string kKey = "e2e-key-0123456789";

// A back end with one direct-print printer, "Kitchen", and three pending jobs, each handed out
// until its done report arrives.
class KitchenBackend {
 public:
  KitchenBackend() {
    backend_.set_printers(
        testing::FakeReply::with(200, json::array({{{"name", "Kitchen"},
                                                    {"share_name", "Kitchen"},
                                                    {"printing_choice", "directPrint"},
                                                    {"kot_details", json::array({{{"name", "Hot line"}}})}}})
                                          .dump()));
    // Hands out every job whose id is not yet in `done`, and answers 204 when none is left. For
    // example, once 501 is reported, a pull returns 502 and 503. The handler holds the shared log
    // and its own copy of the jobs.
    backend_.route("GET", "/api/print-jobs/pull-multiple",
                   [log = log_, jobs = jobs_](const testing::RecordedRequest&) {
                     std::lock_guard lock(log->mutex);
                     log->times.push_back(Clock::now());
                     json pending = json::array();
                     for (const auto& job : jobs) {
                       // `dump()` turns the id 501 into "501", the same text the PATCH handler
                       // takes from the path tail.
                       if (!log->done.count(job["id"].dump())) pending.push_back(job);
                     }
                     return pending.empty() ? testing::FakeReply::with(204)
                                            : testing::FakeReply::with(200, pending.dump());
                   });
    // Only a body whose status is "done" marks the job, using the path's last segment:
    // "/api/print-jobs/502" gives "502". Every PATCH is answered 200.
    backend_.route("PATCH", "/api/print-jobs/*", [log = log_](const testing::RecordedRequest& request) {
      const json body = request.json_body();
      if (body.is_object() && body.value("status", "") == "done") {
        std::lock_guard lock(log->mutex);
        log->done.insert(request.path.substr(request.path.rfind('/') + 1));
      }
      return testing::FakeReply::with(200, R"({"ok":true})");
    });
  }

  std::string url() const { return backend_.url(); }
  // Since `done` is a set, a job reported twice still counts once.
  bool all_done() const {
    std::lock_guard lock(log_->mutex);
    return log_->done.size() == jobs_.size();
  }
  std::size_t pulls() const {
    std::lock_guard lock(log_->mutex);
    return log_->times.size();
  }
  // Each job's text framed as the agent should print it, in hand-out order; the test compares it
  // to the queue's jobs in that order.
  std::vector<std::string> expected_prints() const {
    std::vector<std::string> expected;
    for (const auto& job : jobs_)
      expected.push_back(as_string(build_text_frame(job["payload"]["text"].get<std::string>())));
    return expected;
  }
  std::vector<testing::RecordedRequest> reports() const { return backend_.reports(); }

 private:
  const json jobs_ = json::array({
      {{"id", 501}, {"payload", {{"text", "Table 12\n2x Ramen\n"}}}, {"printer", {{"name", "Kitchen"}}}},
      {{"id", 502},
       {"payload", {{"text", "Table 3\n1x Gyoza \xC3\xA9\n"}}},
       {"printer", {{"name", "Kitchen"}}}},
      {{"id", 503}, {"payload", {{"text", "Receipt 77\nTotal 18.50\n"}}}, {"printer", {{"name", "Kitchen"}}}},
  });
  std::shared_ptr<PullLog> log_ = std::make_shared<PullLog>();
  testing::FakeBackend backend_;
};

// The settings the shop stored: the back end, the key and the kitchen mapped to `queue`.
std::string stored_settings(const std::string& url, const std::string& queue) {
  // `printerMappings` sends the back end's printer "Kitchen" to the private CUPS queue.
  return json({{"domainUrl", url},
               {"key", kKey},
               {"printerName", "POS80"},
               {"printerMappings", {{"Kitchen", queue}}},
               {"openDrawerAfterPrint", false},
               {"drawerPin", false}})
      .dump(2);
}

std::set<std::string> names_in(const fs::path& folder) {
  std::set<std::string> names;
  for (const auto& entry : fs::directory_iterator(folder)) names.insert(entry.path().filename().string());
  return names;
}

// A write failure is not reported here; callers write before the folder is made full or read-only.
void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// The agent started, printed every job on `queue` byte for byte, and reported each with the key.
void expect_every_job_printed(Agent& agent, const KitchenBackend& backend, const testing::RawQueue& queue) {
  // The helper's ASSERTs return only from the helper, so callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_TRUE(agent.started());
  // 90 s covers the agent's start and all three prints; the wait stops early if the agent exits.
  ASSERT_TRUE(wait_until(
      agent, [&] { return backend.all_done(); }, std::chrono::seconds(90)))
      << agent.output();
  const auto expected = backend.expected_prints();
  // The queue must hold as many jobs as were expected before their bytes are compared.
  ASSERT_TRUE(queue.wait_for_jobs(expected.size()));
  EXPECT_EQ(queue.jobs(), expected);
  // Every done report must carry the key header and name the CUPS queue as its printer.
  for (const auto& report : backend.reports()) {
    EXPECT_EQ(report.header("x-quorlemint-key"), kKey);
    EXPECT_EQ(report.json_body()["printer"], queue.name()) << report.body;
  }
}

TEST(AgentEndToEnd, StartsFromItsSettingsPrintsEveryJobAndKeepsPollingWhileHidden) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto& cups = testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  auto& kitchen = cups.add_queue("E2E_Kitchen");
  KitchenBackend backend;
  Home home;
  // The settings are written before the agent starts, because they are all it is given.
  write_text(home.settings_file(), stored_settings(backend.url(), kitchen.name()));

  // Declared after `home`, so the agent is stopped before its home is removed.
  Agent agent(home.path(), home.path() / "agent.log");
  ASSERT_NO_FATAL_FAILURE(expect_every_job_printed(agent, backend, kitchen));

  // Hidden to the tray, the page goes on polling.
  ASSERT_TRUE(testing::press_accessible_button(agent.pid(), "Minimize to Tray", std::chrono::seconds(30)))
      << agent.output();
  ASSERT_TRUE(wait_until(
      agent, [&] { return agent.output().find("Hiding application to tray") != std::string::npos; },
      std::chrono::seconds(10)))
      << agent.output();
  // Three more pulls counted after hiding show the page still polls.
  const std::size_t before = backend.pulls();
  EXPECT_TRUE(wait_until(
      agent, [&] { return backend.pulls() >= before + 3; }, std::chrono::seconds(20)))
      << agent.output();
  EXPECT_EQ(agent.output().find(kKey), std::string::npos) << "the key reached the agent's output";
}

// The settings folder on a small file system of its own, unmounted whatever the test's outcome.
class SettingsMount {
 public:
  // The mount needs privileges; on failure the cause is kept and the test skips. The `mode=0700`
  // option keeps the folder for its owner only.
  explicit SettingsMount(const fs::path& folder) : folder_(folder) {
    if (::mount("tmpfs", folder.c_str(), "tmpfs", MS_NOSUID | MS_NODEV, "size=64k,mode=0700") != 0)
      failure_ = std::strerror(errno);
  }
  ~SettingsMount() {
    // Detached unmount succeeds even if the agent left files open there.
    if (failure_.empty()) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  SettingsMount(const SettingsMount&) = delete;
  SettingsMount& operator=(const SettingsMount&) = delete;

  const std::string& failure() const { return failure_; }

  // Writes a filler until the file system refuses another byte; answers whether it did.
  bool fill() {
    // Writes 4096-byte blocks until a write fails, at most about sixteen on a 64k file system; the
    // answer is true only when that failure was ENOSPC.
    int fd = ::open((folder_ / "filler").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return false;
    const std::string block(4096, 'x');
    while (::write(fd, block.data(), block.size()) > 0) {
    }
    // `errno` is read before `close`, which could change it.
    const bool full = errno == ENOSPC;
    ::close(fd);
    return full;
  }
  bool make_read_only() {
    // The remount keeps the same flags and options and adds read-only.
    return ::mount(nullptr, folder_.c_str(), nullptr, MS_REMOUNT | MS_RDONLY | MS_NOSUID | MS_NODEV,
                   "size=64k,mode=0700") == 0;
  }

 private:
  fs::path folder_;
  std::string failure_;
};

struct FolderFailure {
  const char* name;
  const char* cause;  // what the system answers a write there
  bool read_only;
};

// gtest prints only the parameter's name.
void PrintTo(const FolderFailure& failure, std::ostream* out) { *out << failure.name; }

class SettingsFolderFailure : public ::testing::TestWithParam<FolderFailure> {};

// A full or read-only settings folder must not stop printing: the page starts with the stored
// settings, leaves them as they are, and shows why it could not save.
TEST_P(SettingsFolderFailure, PrintsWithTheStoredSettingsAndShowsTheCause) {
  const FolderFailure& failure = GetParam();
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display";
  auto& cups = testing::CupsServer::instance();
  if (!cups.available()) GTEST_SKIP() << "no CUPS scheduler: " << cups.failure();
  // A distinct queue per parameter, for example "E2E_Full".
  auto& kitchen = cups.add_queue(std::string("E2E_") + failure.name);
  KitchenBackend backend;
  Home home;
  // Declared after `home`, so the file system is unmounted before the home is removed.
  SettingsMount mount(home.settings_folder());
  if (!mount.failure().empty())
    GTEST_SKIP() << "cannot mount a file system for the settings folder: " << mount.failure();
  const std::string stored = stored_settings(backend.url(), kitchen.name());
  // The stored settings go in while the folder still takes writes; only then is it filled or
  // remounted.
  write_text(home.settings_file(), stored);
  ASSERT_TRUE(failure.read_only ? mount.make_read_only() : mount.fill()) << std::strerror(errno);
  {
    // Proves the folder now refuses writes. Any file the probe created stays in place and is
    // therefore already in the listing taken next.
    std::ofstream probe(home.settings_folder() / "probe", std::ios::binary);
    probe << stored;
    probe.flush();
    ASSERT_FALSE(probe.good()) << "the settings folder still takes a write";
  }
  const auto files_before = names_in(home.settings_folder());

  Agent agent(home.path(), home.path() / "agent.log");
  ASSERT_NO_FATAL_FAILURE(expect_every_job_printed(agent, backend, kitchen));

  const auto shown = testing::find_accessible_text(agent.pid(), failure.cause, std::chrono::seconds(30));
  ASSERT_TRUE(shown.has_value()) << agent.output();
  // The shown text must contain the agent's error prefix followed by the cause.
  EXPECT_NE(shown->find(std::string("❌ Error saving configuration: ") + failure.cause), std::string::npos)
      << *shown;
  EXPECT_EQ(testing::read_file(home.settings_file()), stored) << "the stored settings changed";
  EXPECT_EQ(names_in(home.settings_folder()), files_before) << "a failed save left a file behind";
}

// The third argument names each instance after its parameter, so the runs are called ".../Full"
// and ".../ReadOnly".
INSTANTIATE_TEST_SUITE_P(
    AgentEndToEnd, SettingsFolderFailure,
    ::testing::Values(FolderFailure{"Full", "No space left on device (os error 28)", false},
                      FolderFailure{"ReadOnly", "Read-only file system (os error 30)", true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qp
