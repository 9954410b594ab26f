#pragma once
// A private CUPS scheduler for end-to-end tests: `cupsd -f` in its own folder, reached through
// its own socket (CUPS_SERVER), with raw queues whose "printer" is a listener keeping every byte.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qp::testing {

// A TCP listener on 127.0.0.1 standing in for a network receipt printer.
class RawQueue {
 public:
  explicit RawQueue(std::string name);
  ~RawQueue();
  RawQueue(const RawQueue&) = delete;
  RawQueue& operator=(const RawQueue&) = delete;

  const std::string& name() const { return name_; }
  int port() const { return port_; }
  // Every byte received so far, jobs in arrival order.
  std::string received() const;
  // Waits until at least `count` bytes have arrived; answers what arrived.
  std::string wait_for_bytes(std::size_t count,
                             std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  // Waits until `jobs` connections have been closed by the scheduler's backend.
  bool wait_for_jobs(std::size_t jobs, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
  std::vector<std::string> jobs() const;
  // While held, the "printer" takes no job: the scheduler's backend waits on it, and the jobs stay
  // active in the scheduler.
  void hold_jobs();
  void take_jobs();

 private:
  void serve();
  std::string name_;
  int listen_fd_ = -1;
  int port_ = 0;
  bool stopping_ = false;
  bool held_ = false;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::string bytes_;
  std::vector<std::string> jobs_;
  std::thread thread_;
};

class CupsServer {
 public:
  // Starts the scheduler once per process and sets CUPS_SERVER to its socket.
  static CupsServer& instance();
  // Another scheduler of its own, with these lines added to its cupsd.conf (such as "MaxJobs 5\n");
  // reached through `socket()`, CUPS_SERVER is left as it is.
  explicit CupsServer(const std::string& settings);
  ~CupsServer();
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  bool available() const { return pid_ > 0; }
  const std::string& failure() const { return failure_; }
  // A raw queue backed by a new listener; `shared` sets printer-is-shared.
  RawQueue& add_queue(const std::string& name, bool shared = true);
  // A queue that refuses jobs (cupsreject).
  void reject_jobs(const std::string& name);
  const std::filesystem::path& folder() const { return folder_; }
  const std::string& socket() const { return socket_; }

  // Ends the scheduler as a restart of the CUPS service does (SIGTERM); `start` runs it again on
  // the same socket and folder, so its queues and jobs stay.
  void stop();
  bool start();
  // Stops the scheduler where it is (SIGSTOP) and lets it go on (SIGCONT): it takes connections
  // but answers none meanwhile.
  void freeze();
  void thaw();

 private:
  CupsServer() : CupsServer(std::string()) { set_environment(); }
  void set_environment() const;
  bool admin(const std::vector<std::string>& args);
  std::filesystem::path folder_;
  std::string socket_;
  int pid_ = -1;
  std::string failure_;
  std::mutex mutex_;
  std::map<std::string, std::unique_ptr<RawQueue>> queues_;
};

}  // namespace qp::testing
