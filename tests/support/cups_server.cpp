/*
 * Runs a private CUPS scheduler with raw TCP "printers" behind it. RawQueue listens on a
 * kernel-chosen loopback port; its thread accepts one connection at a time, reads it to the end,
 * appends each chunk both to the running total and to the current job, and signals a condition
 * variable that the byte and job waits check. CupsServer writes a cupsd.conf and cups-files.conf
 * into a fresh temporary folder, forks cupsd in the foreground, and polls lpstat until it answers.
 * Queues are added with lpadmin pointing at a RawQueue's port, and the scheduler is stopped,
 * restarted, frozen and thawed by signals.
 */
#include "support/cups_server.hpp"

#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>

#include "platform/process.hpp"

namespace qp::testing {

RawQueue::RawQueue(std::string name) : name_(std::move(name)) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listen_fd_, 16);
  socklen_t len = sizeof addr;
  ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
  thread_ = std::thread([this] { serve(); });
}

// stopping_ is set under the lock and the notify wakes a held wait; serve sees the flag within one
// 100 ms poll, and the socket is closed only after the join.
RawQueue::~RawQueue() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  ::shutdown(listen_fd_, SHUT_RDWR);
  thread_.join();
  ::close(listen_fd_);
}

void RawQueue::serve() {
  for (;;) {
    pollfd p{listen_fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 100);
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return;
    }
    if (r <= 0) continue;
    {
      std::unique_lock lock(mutex_);
      // While held, waiting connections stay in the listen backlog unaccepted; the check repeats
      // every 100 ms or at take_jobs.
      if (held_) {
        changed_.wait_for(lock, std::chrono::milliseconds(100), [&] { return !held_ || stopping_; });
        continue;
      }
    }
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    std::string job;
    char buf[65536];
    // A job is read to end of stream before the next accept, so one open connection keeps every
    // later job waiting.
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) break;
      std::lock_guard lock(mutex_);
      bytes_.append(buf, static_cast<size_t>(n));
      job.append(buf, static_cast<size_t>(n));
      // Notified per chunk, so wait_for_bytes sees a job before it is finished.
      changed_.notify_all();
    }
    ::close(fd);
    std::lock_guard lock(mutex_);
    // Recorded only after the connection closes, so wait_for_jobs counts closed connections; one
    // that sent nothing still counts as a job.
    jobs_.push_back(std::move(job));
    changed_.notify_all();
  }
}

void RawQueue::hold_jobs() {
  std::lock_guard lock(mutex_);
  held_ = true;
}

void RawQueue::take_jobs() {
  std::lock_guard lock(mutex_);
  held_ = false;
  changed_.notify_all();
}

std::string RawQueue::received() const {
  std::lock_guard lock(mutex_);
  return bytes_;
}

std::vector<std::string> RawQueue::jobs() const {
  std::lock_guard lock(mutex_);
  return jobs_;
}

std::string RawQueue::wait_for_bytes(std::size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  // On timeout this answers whatever arrived, possibly fewer than `count` bytes; the caller
  // compares the size.
  changed_.wait_for(lock, timeout, [&] { return bytes_.size() >= count; });
  return bytes_;
}

bool RawQueue::wait_for_jobs(std::size_t jobs, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] { return jobs_.size() >= jobs; });
}

CupsServer& CupsServer::instance() {
  // Built on the first call and destroyed at exit; the private constructor also sets CUPS_SERVER.
  static CupsServer server;
  return server;
}

CupsServer::CupsServer(const std::string& settings) {
  char tmpl[] = "/tmp/qp-cups-XXXXXX";
  // Without a folder no scheduler is started, so available() stays false and failure() tells why.
  if (!::mkdtemp(tmpl)) {
    failure_ = "cannot create a folder for the scheduler";
    return;
  }
  folder_ = tmpl;
  ::chmod(tmpl, 0755);  // the backend runs as an unprivileged user
  for (const char* sub : {"etc", "state", "cache", "spool", "tmp", "log"})
    std::filesystem::create_directories(folder_ / sub);
  socket_ = (folder_ / "cups.sock").string();
  const auto f = folder_.string();
  std::ofstream(folder_ / "etc/cupsd.conf")
      << "Listen " << socket_ << "\n"
      << "Browsing No\nDefaultAuthType None\nLogLevel warn\nWebInterface No\n"
      << "JobRetryInterval 1\n"
      << settings << "<Location />\n  Order allow,deny\n  Allow all\n</Location>\n"
      << "<Policy default>\n  <Limit All>\n    Order deny,allow\n    Allow all\n"
      << "  </Limit>\n</Policy>\n";
  // Every directory the scheduler writes points into the folder; only ServerBin and DataDir are
  // the system's.
  std::ofstream(folder_ / "etc/cups-files.conf")
      << "ServerRoot " << f << "/etc\nStateDir " << f << "/state\nCacheDir " << f << "/cache\nRequestRoot "
      << f << "/spool\nTempDir " << f << "/tmp\nErrorLog " << f << "/log/error_log\nAccessLog " << f
      << "/log/access_log\nPageLog " << f << "/log/page_log\n"
      << "ServerBin /usr/lib/cups\nDataDir /usr/share/cups\nSystemGroup root\nSandboxing Relaxed\nFileDevice "
         "No\n";

  start();
}

bool CupsServer::start() {
  const auto f = folder_.string();
  const std::string cupsd = std::filesystem::exists("/usr/sbin/cupsd") ? "/usr/sbin/cupsd" : "cupsd";
  // Made before the fork: the child of a threaded process only execs.
  const std::string c = f + "/etc/cupsd.conf", s = f + "/etc/cups-files.conf";
  pid_t pid = ::fork();
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGTERM);  // never outlive the test process
    ::execl(cupsd.c_str(), "cupsd", "-f", "-c", c.c_str(), "-s", s.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  if (pid < 0) {
    failure_ = "cannot start cupsd";
    return false;
  }
  // Up to 200 tries 50 ms apart, about 10 s plus the lpstat runs; a child reaped here exited
  // before answering.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      failure_ = "cupsd exited at start";
      return false;
    }
    auto r = platform::run_process("lpstat", {"-h", socket_, "-r"});
    // Ready means lpstat exits 0 and does not print "not running".
    if (r && r->exit_code == 0 && r->standard_output.find("not running") == std::string::npos) {
      pid_ = pid;
      return true;
    }
    ::usleep(50'000);
  }
  ::kill(pid, SIGTERM);
  ::waitpid(pid, nullptr, 0);
  failure_ = "cupsd did not answer";
  return false;
}

void CupsServer::stop() {
  // Does nothing when no scheduler runs, so stop after a failed start or a second stop is
  // harmless.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGCONT);  // a frozen scheduler ends too
  ::kill(pid_, SIGTERM);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

void CupsServer::freeze() {
  if (pid_ > 0) ::kill(pid_, SIGSTOP);
}

void CupsServer::thaw() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

void CupsServer::set_environment() const {
  if (!socket_.empty()) ::setenv("CUPS_SERVER", socket_.c_str(), 1);
}

CupsServer::~CupsServer() {
  // Listeners go first, then the scheduler, then the folder; removal errors are ignored.
  queues_.clear();
  stop();
  if (!folder_.empty()) {
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }
}

bool CupsServer::admin(const std::vector<std::string>& args) {
  // Every admin command is sent to this scheduler's socket; true only when lpadmin exits 0.
  std::vector<std::string> full = {"-h", socket_};
  full.insert(full.end(), args.begin(), args.end());
  auto r = platform::run_process("lpadmin", full);
  return r && r->exit_code == 0;
}

RawQueue& CupsServer::add_queue(const std::string& name, bool shared) {
  std::lock_guard lock(mutex_);
  auto queue = std::make_unique<RawQueue>(name);
  admin({"-p", name, "-E", "-v", "socket://127.0.0.1:" + std::to_string(queue->port()), "-o",
         std::string("printer-is-shared=") + (shared ? "true" : "false")});
  // A name already used replaces, and so destroys, the earlier listener.
  auto& slot = queues_[name];
  slot = std::move(queue);
  return *slot;
}

void CupsServer::reject_jobs(const std::string& name) {
  platform::run_process("cupsreject", {"-h", socket_, name});
}

}  // namespace qp::testing
