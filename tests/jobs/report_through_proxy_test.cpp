#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "jobs/job_ledger.hpp"
#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "support/connect_proxy.hpp"
#include "support/fake_backend.hpp"
#include "support/fake_printer_host.hpp"
#include "support/loopback_tls.hpp"

namespace qp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testing::ConnectProxy;

// A shop's proxy opens the tunnel of a done report and drops it: nothing reached the back end, so
// the job is not acknowledged, and when it is handed out again its report goes out again instead
// of a second ticket.
TEST(ReportsThroughAProxy, AReportWhoseTunnelDropsIsNotAcknowledged) {
  testing::LoopbackCertificate tls;
  ASSERT_EQ(tls.failure(), "");
  testing::ScopedConfigHome home;
  home.write(
      json({{"domainUrl", "x"}, {"key", "k"}, {"printerMappings", {{"K", "Kitchen Printer"}}}}).dump());
  testing::ScopedFakeHost host({{"Kitchen Printer"}});
  testing::FakeBackend backend(tls.certificate(), tls.key());
  testing::FakeJobQueue pending(
      backend,
      json::array({{{"id", 31}, {"payload", {{"text", "Table 4\n"}}}, {"printer", {{"name", "K"}}}}}));
  // The pull, the dropped report, the second pull, the report sent again.
  using Tunnel = ConnectProxy::Tunnel;
  ConnectProxy proxy({Tunnel::relayed, Tunnel::hung_up, Tunnel::relayed, Tunnel::relayed});
  testing::ScopedHttpsProxy through(proxy.url());
  JobLedger::instance().clear();
  PollOptions options;
  options.report_timeout = 5s;

  auto first = poll_print_jobs(backend.url(), "k", options);
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["successful_jobs"], 1) << first->dump();
  EXPECT_EQ(host->copies().size(), 1u);
  EXPECT_TRUE(pending.done_reports().empty());
  EXPECT_FALSE(pending.all_done());

  auto second = poll_print_jobs(backend.url(), "k", options);
  ASSERT_TRUE(second) << second.error();
  EXPECT_EQ(host->copies().size(), 1u) << "printed again";
  EXPECT_TRUE(pending.all_done());
  EXPECT_EQ(pending.done_reports()["31"].size(), 1u);
  EXPECT_EQ(proxy.targets().size(), 4u);
}

}  // namespace
}  // namespace qp
