#pragma once
// A scripted point-of-sale back end on 127.0.0.1: serves the printer list, the job pull, the
// status reports and any file, records every request exactly as it arrived, and can answer
// slowly, never, or with a body that breaks off.
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace httplib {
class Server;
}

namespace qp::testing {

struct RecordedRequest {
  std::string method;
  std::string raw_path;  // the request target as sent: not decoded, query included
  std::string path;      // the decoded path
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case
  std::string body;

  std::optional<std::string> header(std::string_view name) const;
  nlohmann::json json_body() const;  // discarded (JSON "discarded") when the body is not JSON
};

struct FakeReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json; charset=utf-8";  // like most back ends; never compressed
  std::chrono::milliseconds delay{0};
  bool never = false;                    // hold the request until the back end stops
  std::optional<std::size_t> cut_after;  // announce the whole body, send this many bytes, drop the link
  bool body_never = false;  // send the status and headers, hold the body until the back end stops
  std::vector<std::pair<std::string, std::string>> headers;  // extra response headers, such as Location

  static FakeReply with(int status, std::string body = {},
                        std::string content_type = "application/json; charset=utf-8");
  FakeReply delayed(std::chrono::milliseconds by) const;
  FakeReply held() const;
  FakeReply cut(std::size_t after) const;
  FakeReply body_held() const;
  FakeReply header(std::string name, std::string value) const;
};

class FakeBackend {
 public:
  using Handler = std::function<FakeReply(const RecordedRequest&)>;

  // Answers 204 to the pull, "[]" to the printer list, 200 to the base URL and to every report.
  FakeBackend();
  // The same over https, with this certificate and key (PEM files).
  FakeBackend(const std::string& certificate_file, const std::string& key_file);
  ~FakeBackend();
  FakeBackend(const FakeBackend&) = delete;
  FakeBackend& operator=(const FakeBackend&) = delete;

  // "http://127.0.0.1:<port>" (https for the https one), without a trailing slash.
  std::string url() const;

  // Routes a method and a decoded path; a path ending in '*' matches every path with that prefix.
  // The latest matching route wins.
  void route(std::string method, std::string path, Handler handler);
  void route(std::string method, std::string path, FakeReply reply);

  void set_pull(FakeReply reply);
  void set_jobs(const nlohmann::json& jobs);  // 200 with the array, on every pull
  void set_reports(FakeReply reply);
  void set_printers(FakeReply reply);
  void serve_file(std::string path, std::string bytes, std::string content_type,
                  std::chrono::milliseconds delay = {});

  std::vector<RecordedRequest> requests() const;
  std::vector<RecordedRequest> requests(std::string_view method, std::string_view path_prefix) const;
  std::vector<RecordedRequest> reports() const;  // PATCH /api/print-jobs/...
  void clear_requests();

  // Releases held requests and stops serving; the destructor calls it.
  void stop();

 private:
  struct Route {
    std::string method;
    std::string path;
    Handler handler;
  };
  explicit FakeBackend(std::unique_ptr<httplib::Server> server, std::string scheme);
  FakeReply answer(const RecordedRequest& request);
  void wait_or_stop(std::chrono::milliseconds delay, bool forever);

  std::unique_ptr<httplib::Server> server_;
  std::string scheme_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  std::vector<Route> routes_;
  std::vector<RecordedRequest> requests_;
};

// The back end's own account of the prints: the `printed_at` of each done report to a job with an
// integer id, by id, in arrival order.
std::map<int, std::vector<std::string>> printed_at_by_job(const FakeBackend& backend);

// A job queue kept the way a real back end keeps one: every pull hands out the jobs that have no
// terminal report yet, a done report answered with 2xx or a failed report (204 once there are none). The n-th
// done report of a job gets the n-th reply of the script, 200 once the script is used up; a 2xx reply counts
// as recorded on arrival, even when its answer comes too late for the agent.
class FakeJobQueue {
 public:
  FakeJobQueue(FakeBackend& backend, nlohmann::json jobs, std::vector<FakeReply> done_replies = {});

  bool all_done() const;
  // The done report bodies each job got, in arrival order, by the id's path text.
  std::map<std::string, std::vector<nlohmann::json>> done_reports() const;
  // The failed report bodies, the same way; each took its job off the queue.
  std::map<std::string, std::vector<nlohmann::json>> failed_reports() const;
  std::size_t pulls() const;

  // The next pull's answer is made when the pull arrives and held on its way until released.
  void hold_next_pull();
  bool wait_pull_held(std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  void release_held_pull();

 private:
  struct State;
  std::shared_ptr<State> state_;  // shared with the routes, which may outlive the queue
};

}  // namespace qp::testing
