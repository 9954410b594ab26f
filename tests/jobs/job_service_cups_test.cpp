// One poll end to end: the fake back end's jobs through a real CUPS scheduler to two raw printers.
#include <gtest/gtest.h>

#include <span>

#include "jobs/job_service.hpp"
#include "jobs_fixture.hpp"
#include "platform/printer_host.hpp"
#include "printing/image_decode.hpp"
#include "printing/image_printing.hpp"
#include "printing/share_printing.hpp"
#include "support/cups_server.hpp"
#include "support/fake_backend.hpp"

namespace qp {
namespace {

using nlohmann::json;
using testing::CupsServer;

std::string as_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

std::string image_stream_of(const std::string& picture) {
  auto image = decode_image(std::span(reinterpret_cast<const std::uint8_t*>(picture.data()), picture.size()),
                            PixelLayout::rgb);
  EXPECT_TRUE(image) << image.error();
  return as_string(bitmap_to_escpos(image_to_bitmap(*image)));
}

TEST(JobServiceThroughCups, EveryJobReachesItsPrinterByteForByteAndIsReportedDone) {
  auto& server = CupsServer::instance();
  if (!server.available()) GTEST_SKIP() << "no CUPS scheduler: " << server.failure();
  platform::set_printer_host(platform::make_cups_printer_host());
  auto& kitchen = server.add_queue("Poll_Kitchen");
  auto& bar = server.add_queue("Poll_Bar");

  testing::ScopedConfigHome home;
  home.write(
      json({{"domainUrl", "x"},
            {"key", "k"},
            {"printerMappings", {{"Kitchen", "Poll_Kitchen"}, {"Bar", {{"printerName", "Poll_Bar"}}}}}})
          .dump());
  testing::FakeBackend backend;
  const std::string logo = testing::make_bmp(24, 5, [](int x, int y) { return x == y || x == 23 - y; });
  const std::string stripes = testing::make_bmp(8, 2, [](int x, int) { return x % 2 == 0; });
  backend.serve_file("/img/logo.bmp", logo, "image/bmp");
  backend.serve_file("/img/stripes.bmp", stripes, "image/bmp");
  const json jobs = json::array({
      {{"id", 101},
       {"payload", {{"text", "Table 4\n2x Soup \xC3\x84\n"}}},
       {"printer", {{"name", "Kitchen"}}}},
      {{"id", 102}, {"image_path", backend.url() + "/img/logo.bmp"}, {"printer", {{"name", "Bar"}}}},
      {{"id", 103}, {"payload", {{"text", "Bar tab 9: 3x Lemonade"}}}, {"printer", {{"name", "Bar"}}}},
      {{"id", 104}, {"image_path", backend.url() + "/img/stripes.bmp"}, {"printer", {{"name", "Kitchen"}}}},
      {{"id", 105}, {"payload", {{"text", "Table 7\n1x Pie\n"}}}, {"printer", {{"name", "Kitchen"}}}},
  });
  backend.set_jobs(jobs);

  auto answer = poll_print_jobs(backend.url(), "k");
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ((*answer)["successful_jobs"], 5) << answer->dump(2);

  const std::vector<std::string> kitchen_jobs = {as_string(build_text_frame("Table 4\n2x Soup \xC3\x84\n")),
                                                 image_stream_of(stripes),
                                                 as_string(build_text_frame("Table 7\n1x Pie\n"))};
  const std::vector<std::string> bar_jobs = {image_stream_of(logo),
                                             as_string(build_text_frame("Bar tab 9: 3x Lemonade"))};
  ASSERT_TRUE(kitchen.wait_for_jobs(kitchen_jobs.size()));
  ASSERT_TRUE(bar.wait_for_jobs(bar_jobs.size()));
  EXPECT_EQ(kitchen.jobs(), kitchen_jobs);
  EXPECT_EQ(bar.jobs(), bar_jobs);

  auto reports = backend.reports();
  ASSERT_EQ(reports.size(), 5u);
  std::map<std::string, std::string> printer_by_path;
  for (const auto& report : reports) {
    const json body = report.json_body();
    EXPECT_EQ(body["status"], "done") << report.body;
    printer_by_path[report.raw_path] = body["printer"];
  }
  EXPECT_EQ(printer_by_path, (std::map<std::string, std::string>{{"/api/print-jobs/101", "Poll_Kitchen"},
                                                                 {"/api/print-jobs/102", "Poll_Bar"},
                                                                 {"/api/print-jobs/103", "Poll_Bar"},
                                                                 {"/api/print-jobs/104", "Poll_Kitchen"},
                                                                 {"/api/print-jobs/105", "Poll_Kitchen"}}));
}

}  // namespace
}  // namespace qp
