// A backlog shared by two agents whose polls overlap: every job prints once, and the jobs a poll
// skips (held by another poll or agent, or printed and reported already) are told in one log line
// per poll and reason, so the panel's 200 lines still show what else happened.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include "jobs/job_ledger.hpp"
#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "support/agent_child.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"

namespace qp {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

struct SkipReason {
  const char* name;
  std::string_view text;  // in the result's reason, and in the log line of one or of many
};
const SkipReason kReasons[] = {{"held elsewhere", "already being printed by another poll"},
                               {"reported", "already printed and reported done"}};

// An agent whose page polls overlap: `loops` polling loops until `stop_file` exists. Each poll's
// skips by reason are counted from its results; the log's lines are gathered after every poll.
const bool counting_poller =
    testing::register_child_work("overlapping polls telling skips", [](const json& args) {
      testing::ScopedFakeHost host({{"Kitchen Printer"}});
      PollOptions options;
      options.print_timeout = 2s;
      const std::string url = args["url"];
      const fs::path stop_file = args["stop_file"].get<std::string>();
      std::mutex mutex;
      std::set<std::string> lines;  // with their time stamps, so each line counts once
      json found = {{"polls", 0}, {"rejections", 0}};
      for (const auto& reason : kReasons) found[reason.name] = {{"skips", 0}, {"polls", 0}, {"lines", 0}};
      auto loop = [&] {
        const auto give_up =
            std::chrono::steady_clock::now() + 200s;  // only keeps a fault from looping for ever
        while (!fs::exists(stop_file) && std::chrono::steady_clock::now() < give_up) {
          auto answer = poll_print_jobs(url, "shop-key", options);
          std::lock_guard lock(mutex);
          found["polls"] = found["polls"].get<int>() + 1;
          if (!answer) found["rejections"] = found["rejections"].get<int>() + 1;
          for (const auto& reason : kReasons) {
            int skips = 0;
            if (answer && answer->contains("processed_jobs"))
              for (const auto& result : (*answer)["processed_jobs"])
                skips += result.value("reason", "").find(reason.text) != std::string::npos;
            json& tally = found[reason.name];
            tally["skips"] = tally["skips"].get<int>() + skips;
            tally["polls"] = tally["polls"].get<int>() + (skips > 0);
          }
          for (const auto& line : get_latest_logs()) lines.insert(line.get<std::string>());
        }
      };
      std::thread a(loop), b(loop), c(loop);
      a.join(), b.join(), c.join();
      for (const auto& reason : kReasons) {
        int told = 0;
        for (const auto& line : lines) told += line.find(reason.text) != std::string::npos;
        found[reason.name]["lines"] = told;
      }
      found["copies"] = host->copies().size();
      return found;
    });

TEST(BacklogSkips, TwoAgentsWithOverlappingPollsPrintEachJobOnceAndTellSkipsInOneLinePerPollAndReason) {
  testing::ScopedRuntimeFolder runtime;
  testing::ScopedConfigHome home;
  home.write(R"({"domainUrl": "x", "key": "k", "printerMappings": {"K": "Kitchen Printer"}})");
  JobLedger::instance().clear();
  testing::FakeBackend backend;
  constexpr int kBacklog = 400;
  json jobs = json::array();
  for (int id = 1; id <= kBacklog; ++id)
    jobs.push_back(
        {{"id", id}, {"payload", {{"text", "Table " + std::to_string(id)}}}, {"printer", {{"name", "K"}}}});
  testing::FakeJobQueue queue(backend, jobs);
  const fs::path stop_file = runtime.path() / "stop";
  const json args = {{"url", backend.url()}, {"stop_file", stop_file.string()}};
  json found = json::array();
  {
    testing::AgentChild one("overlapping polls telling skips", args),
        other("overlapping polls telling skips", args);
    ASSERT_TRUE(one.started() && other.started());
    const auto deadline = std::chrono::steady_clock::now() + 180s;
    while (!queue.all_done() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(20ms);
    std::ofstream(stop_file) << "stop";
    found.push_back(one.findings());
    found.push_back(other.findings());
  }
  ASSERT_TRUE(queue.all_done());
  std::size_t copies = 0, held_elsewhere = 0;
  for (const json& agent : found) {
    ASSERT_TRUE(agent.is_object() && agent.contains("copies")) << "an agent died: " << agent;
    copies += agent["copies"].get<std::size_t>();
    held_elsewhere += agent["held elsewhere"]["skips"].get<std::size_t>();
    for (const auto& reason : kReasons)
      EXPECT_LE(agent[reason.name]["lines"], agent[reason.name]["polls"]) << reason.name << ": " << agent;
  }
  EXPECT_GT(held_elsewhere, 0u) << "no poll met a job that another one held";
  EXPECT_EQ(copies, static_cast<std::size_t>(kBacklog));
  std::size_t not_once = 0;
  const auto reports = testing::printed_at_by_job(backend);
  for (int id = 1; id <= kBacklog; ++id)
    if (auto it = reports.find(id);
        it == reports.end() || std::set<std::string>(it->second.begin(), it->second.end()).size() != 1)
      ++not_once;
  EXPECT_EQ(not_once, 0u) << "jobs not printed exactly once";
}

}  // namespace
}  // namespace qp
