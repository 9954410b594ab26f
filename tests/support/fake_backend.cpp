#include "support/fake_backend.hpp"

#include <httplib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace qp::testing {
namespace {

// Folds ASCII case through unsigned char, because std::tolower on a negative char is undefined;
// recorded header names and looked-up names both pass through here, so lookups ignore case.
std::string lower(std::string text) {
  for (auto& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

bool path_matches(const std::string& pattern, const std::string& path) {
  if (!pattern.empty() && pattern.back() == '*')
    return path.starts_with(pattern.substr(0, pattern.size() - 1));
  return pattern == path;
}

}  // namespace

// The stored names were lowered when recorded, so lowering the wanted name is enough; with
// repeated headers the first recorded value is returned.
std::optional<std::string> RecordedRequest::header(std::string_view name) const {
  const std::string wanted = lower(std::string(name));
  for (const auto& [key, value] : headers)
    if (key == wanted) return value;
  return std::nullopt;
}

// With exceptions off, nlohmann returns a discarded value for text that is not JSON instead of
// throwing, so callers test is_object() before reading fields.
nlohmann::json RecordedRequest::json_body() const { return nlohmann::json::parse(body, nullptr, false); }

FakeReply FakeReply::with(int status, std::string body, std::string content_type) {
  FakeReply reply;
  reply.status = status;
  reply.body = std::move(body);
  reply.content_type = std::move(content_type);
  return reply;
}
// Each builder copies the reply and changes one field, so calls chain, as in FakeReply::with(200,
// body).delayed(by).cut(3), without touching the original.
FakeReply FakeReply::delayed(std::chrono::milliseconds by) const {
  FakeReply copy = *this;
  copy.delay = by;
  return copy;
}
FakeReply FakeReply::held() const {
  FakeReply copy = *this;
  copy.never = true;
  return copy;
}
FakeReply FakeReply::cut(std::size_t after) const {
  FakeReply copy = *this;
  copy.cut_after = after;
  return copy;
}
FakeReply FakeReply::body_held() const {
  FakeReply copy = *this;
  copy.body_never = true;
  return copy;
}
// Appends rather than replaces, so calling it twice with one name keeps both pairs in the list.
FakeReply FakeReply::header(std::string name, std::string value) const {
  FakeReply copy = *this;
  copy.headers.emplace_back(std::move(name), std::move(value));
  return copy;
}

FakeBackend::FakeBackend() : FakeBackend(std::make_unique<httplib::Server>(), "http") {}

FakeBackend::FakeBackend(const std::string& certificate_file, const std::string& key_file)
    : FakeBackend(std::make_unique<httplib::SSLServer>(certificate_file.c_str(), key_file.c_str()), "https") {
}

// The default routes are registered before any test route; because the latest match wins, a test's
// later route() or set_* call overrides them.
FakeBackend::FakeBackend(std::unique_ptr<httplib::Server> server, std::string scheme)
    : server_(std::move(server)), scheme_(std::move(scheme)) {
  // An SSLServer whose certificate or key fails to load reports itself invalid here, and the
  // constructor fails before binding anything.
  if (!server_->is_valid()) throw std::runtime_error("the fake back end could not load its certificate");
  set_pull(FakeReply::with(204));
  set_printers(FakeReply::with(200, "[]"));
  set_reports(FakeReply::with(200, "{}"));
  route("GET", "/", FakeReply::with(200, "ok", "text/plain"));

  // Held requests occupy a worker each; leave room for the ones that must still be answered.
  server_->new_task_queue = [] { return new httplib::ThreadPool(32); };
  // The request is recorded before it is answered, so a held or delayed request already shows in
  // requests() while it waits.
  auto handle = [this](const httplib::Request& req, httplib::Response& res) {
    RecordedRequest recorded;
    recorded.method = req.method;
    recorded.raw_path = req.target;
    recorded.path = req.path;
    // httplib adds the peer and local addresses as pseudo-headers; dropping them leaves only the
    // headers the client sent.
    for (const auto& [name, value] : req.headers)
      if (name != "REMOTE_ADDR" && name != "REMOTE_PORT" && name != "LOCAL_ADDR" && name != "LOCAL_PORT")
        recorded.headers.emplace_back(lower(name), value);
    recorded.body = req.body;
    {
      std::lock_guard lock(mutex_);
      requests_.push_back(recorded);
    }
    // answer() takes and releases mutex_ itself, so a route handler runs without it and may lock
    // its own state or block.
    FakeReply reply = answer(recorded);
    // Waits before the status is set, and a held reply ties up this worker thread until stop().
    wait_or_stop(reply.delay, reply.never);
    res.status = reply.status;
    for (const auto& [name, value] : reply.headers) res.set_header(name, value);
    // The announced length is at least 1, so a body is promised even for an empty one; the
    // provider then waits for stop() and returns false, which aborts the response with the body
    // unsent.
    if (reply.body_never) {
      // The headers go out first; the announced body never follows.
      res.set_content_provider(std::max<std::size_t>(reply.body.size(), 1), reply.content_type,
                               [this](std::size_t, std::size_t, httplib::DataSink&) {
                                 wait_or_stop({}, true);
                                 return false;
                               });
    } else if (reply.cut_after) {
      // The shared_ptr keeps the body alive for provider calls made after this handler returns.
      // With a 10-byte body cut at 4, the first call writes bytes 0 to 3 and returns false, so the
      // response ends short of its announced length.
      auto body = std::make_shared<std::string>(reply.body);
      const std::size_t cut = std::min(*reply.cut_after, body->size());
      res.set_content_provider(body->size(), reply.content_type,
                               [body, cut](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                 if (offset < cut) sink.write(body->data() + offset, cut - offset);
                                 return cut == body->size();
                               });
    } else if (!reply.body.empty()) {
      // An empty body with no cut sets no content at all, which is what a 204 reply needs.
      res.set_content(reply.body, reply.content_type);
    }
  };
  server_->Get(".*", handle);
  server_->Post(".*", handle);
  server_->Patch(".*", handle);
  server_->Put(".*", handle);
  server_->Delete(".*", handle);

  // bind_to_any_port returns the chosen port, or a value of 0 or below when binding fails.
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("the fake back end could not bind a port on 127.0.0.1");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  // stop() only reaches a server that already runs its accept loop.
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeBackend::~FakeBackend() { stop(); }

// The flag is set under the mutex and every waiter is woken before server_->stop(), so handlers
// blocked in wait_or_stop return and the server's workers can finish before the join.
void FakeBackend::stop() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeBackend::url() const { return scheme_ + "://127.0.0.1:" + std::to_string(port_); }

// Routes are only appended, never removed; answer() scans them from the back, so a newer route
// shadows an older one with the same method and path.
void FakeBackend::route(std::string method, std::string path, Handler handler) {
  std::lock_guard lock(mutex_);
  routes_.push_back({std::move(method), std::move(path), std::move(handler)});
}

// The reply is captured by value, so every matching request gets the same copy, delay and hold
// flags included.
void FakeBackend::route(std::string method, std::string path, FakeReply reply) {
  route(std::move(method), std::move(path), [reply](const RecordedRequest&) { return reply; });
}

void FakeBackend::set_pull(FakeReply reply) {
  route("GET", "/api/print-jobs/pull-multiple", std::move(reply));
}

// Every pull gets the same array, whatever reports have arrived; FakeJobQueue is the variant that
// drops finished jobs.
void FakeBackend::set_jobs(const nlohmann::json& jobs) { set_pull(FakeReply::with(200, jobs.dump())); }

void FakeBackend::set_reports(FakeReply reply) { route("PATCH", "/api/print-jobs/*", std::move(reply)); }

void FakeBackend::set_printers(FakeReply reply) { route("GET", "/api/printer-details", std::move(reply)); }

void FakeBackend::serve_file(std::string path, std::string bytes, std::string content_type,
                             std::chrono::milliseconds delay) {
  route("GET", std::move(path),
        FakeReply::with(200, std::move(bytes), std::move(content_type)).delayed(delay));
}

// Only the handler is copied under the lock and it is called after the lock is released, so a slow
// or blocking handler never stops other requests from being recorded.
FakeReply FakeBackend::answer(const RecordedRequest& request) {
  Handler handler;
  {
    std::lock_guard lock(mutex_);
    for (auto it = routes_.rbegin(); it != routes_.rend(); ++it)
      if (it->method == request.method && path_matches(it->path, request.path)) {
        handler = it->handler;
        break;
      }
  }
  if (!handler) return FakeReply::with(404, "no route", "text/plain");
  return handler(request);
}

// A zero or negative delay without forever returns at once; otherwise the wait releases mutex_
// while blocked and ends early once stopping_ is set.
void FakeBackend::wait_or_stop(std::chrono::milliseconds delay, bool forever) {
  std::unique_lock lock(mutex_);
  if (forever)
    stopping_cv_.wait(lock, [this] { return stopping_; });
  else if (delay.count() > 0)
    stopping_cv_.wait_for(lock, delay, [this] { return stopping_; });
}

std::vector<RecordedRequest> FakeBackend::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

// path_prefix is a plain prefix on the decoded path, not a route pattern; the copy from requests()
// is taken under the lock, and the filtering runs on that copy.
std::vector<RecordedRequest> FakeBackend::requests(std::string_view method,
                                                   std::string_view path_prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : requests())
    if (r.method == method && r.path.starts_with(path_prefix)) out.push_back(std::move(r));
  return out;
}

void FakeBackend::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

std::vector<RecordedRequest> FakeBackend::reports() const { return requests("PATCH", "/api/print-jobs/"); }

// Held by shared_ptr in both the queue and its route lambdas, so the routes keep working after the
// FakeJobQueue object is gone.
struct FakeJobQueue::State {
  std::mutex mutex;
  nlohmann::json jobs;
  std::vector<FakeReply> script;
  // Keys come from the id's JSON dump; for a numeric id 7 that is "7", the same text the PATCH
  // path carries after the prefix.
  std::map<std::string, bool> done;  // by the id's path text
  std::map<std::string, std::vector<nlohmann::json>> done_reports;
  std::map<std::string, std::vector<nlohmann::json>> failed_reports;
  std::size_t pulls = 0;
  std::condition_variable changed;
  // The handshake for one held pull: hold_next arms it, held tells the test the pull is waiting,
  // and released lets it go.
  bool hold_next = false, held = false, released = false;
};

// Only done reports count. For "/api/print-jobs/12", stoi reads 12 from the text after the prefix,
// and a body without printed_at adds an empty string.
std::map<int, std::vector<std::string>> printed_at_by_job(const FakeBackend& backend) {
  std::map<int, std::vector<std::string>> out;
  for (const auto& report : backend.reports()) {
    const nlohmann::json body = report.json_body();
    if (!body.is_object() || body.value("status", "") != "done") continue;
    const int id = std::stoi(report.path.substr(std::string_view("/api/print-jobs/").size()));
    out[id].push_back(body.value("printed_at", ""));
  }
  return out;
}

FakeJobQueue::FakeJobQueue(FakeBackend& backend, nlohmann::json jobs, std::vector<FakeReply> done_replies)
    : state_(std::make_shared<State>()) {
  state_->jobs = std::move(jobs);
  state_->script = std::move(done_replies);
  // Every job starts pending; a job without an "id" field makes at() throw here.
  for (const auto& job : state_->jobs) state_->done[job.at("id").dump()] = false;
  backend.route("GET", "/api/print-jobs/pull-multiple", [state = state_](const RecordedRequest&) {
    std::unique_lock lock(state->mutex);
    ++state->pulls;
    nlohmann::json pending = nlohmann::json::array();
    for (const auto& job : state->jobs)
      if (!state->done[job.at("id").dump()]) pending.push_back(job);
    // The answer is built before any hold, so a report that arrives while this pull is held does
    // not change what it returns.
    FakeReply reply = pending.empty() ? FakeReply::with(204) : FakeReply::with(200, pending.dump());
    // exchange clears hold_next, so only one pull is held per hold_next_pull(). The wait releases
    // the state mutex, which lets reports and wait_pull_held proceed, and gives up after 30
    // seconds if never released.
    if (std::exchange(state->hold_next, false)) {
      state->held = true;
      state->changed.notify_all();
      state->changed.wait_for(lock, std::chrono::seconds(30), [&] { return state->released; });
    }
    return reply;
  });
  backend.route("PATCH", "/api/print-jobs/*", [state = state_](const RecordedRequest& request) {
    // The id is the raw text after the prefix, which matches the keys made from numeric ids in the
    // constructor.
    const std::string id = request.path.substr(std::string_view("/api/print-jobs/").size());
    const nlohmann::json body = request.json_body();
    std::lock_guard lock(state->mutex);
    // A failed job is taken off the queue, as a real back end does: it is never handed out again.
    if (body.is_object() && body.value("status", "") == "failed") {
      state->failed_reports[id].push_back(body);
      state->done[id] = true;
    }
    // Any other status, or a body that is not an object, gets 200 "{}" and is not kept in
    // done_reports.
    if (!body.is_object() || body.value("status", "") != "done") return FakeReply::with(200, "{}");
    auto& reports = state->done_reports[id];
    reports.push_back(body);
    // The n-th done report gets script[n-1]. With a script of {500, 200}, the first report gets
    // 500 and the job stays pending, the second gets 200 and finishes it, and the third and later
    // get the default 200.
    FakeReply reply = reports.size() <= state->script.size() ? state->script[reports.size() - 1]
                                                             : FakeReply::with(200, "{}");
    // The job is marked done when the handler returns, before the back end applies the reply's
    // delay or hold, so a late 2xx still takes the job off the queue.
    if (reply.status >= 200 && reply.status <= 299) state->done[id] = true;
    return reply;
  });
}

// With no jobs, the map is empty and all_of returns true.
bool FakeJobQueue::all_done() const {
  std::lock_guard lock(state_->mutex);
  return std::all_of(state_->done.begin(), state_->done.end(), [](const auto& job) { return job.second; });
}

std::map<std::string, std::vector<nlohmann::json>> FakeJobQueue::done_reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->done_reports;
}

// held and released are cleared, so a release left over from an earlier hold cannot let the new
// one through.
void FakeJobQueue::hold_next_pull() {
  std::lock_guard lock(state_->mutex);
  state_->hold_next = true;
  state_->held = state_->released = false;
}

// Returns false if no pull reached the hold within the limit.
bool FakeJobQueue::wait_pull_held(std::chrono::milliseconds limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, limit, [&] { return state_->held; });
}

// The notify comes after the lock is released, so the woken pull can take the mutex at once.
void FakeJobQueue::release_held_pull() {
  {
    std::lock_guard lock(state_->mutex);
    state_->released = true;
  }
  state_->changed.notify_all();
}

std::map<std::string, std::vector<nlohmann::json>> FakeJobQueue::failed_reports() const {
  std::lock_guard lock(state_->mutex);
  return state_->failed_reports;
}

std::size_t FakeJobQueue::pulls() const {
  std::lock_guard lock(state_->mutex);
  return state_->pulls;
}

}  // namespace qp::testing
