#include "support/agent_child.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <stdexcept>
#include <string_view>
#include <vector>

extern char** environ;

namespace qp::testing {
namespace {

using nlohmann::json;

// The child's command line: <binary> --agent-child <work> <args as JSON> now|on-signal
constexpr std::string_view kChildFlag = "--agent-child";
constexpr std::string_view kOnSignal = "on-signal";
// The start socket carries the start to the child and its readiness back.
constexpr int kStartFd = 3, kFindingsFd = 4;
constexpr char kGo = 'g', kReady = 'r';
bool in_child = false;  // fd 3 is the start socket only in a child

std::map<std::string, ChildWork>& works() {
  static std::map<std::string, ChildWork> registered;
  return registered;
}

// Out of the way of the child's fixed descriptors, so that moving one there never overwrites the other.
int above_fixed_fds(int fd) {
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, kFindingsFd + 1);
  ::close(fd);
  return moved;
}

void write_all(int fd, const std::string& text) {
  for (std::size_t sent = 0; sent < text.size();) {
    const ssize_t n = ::write(fd, text.data() + sent, text.size() - sent);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

std::string dumped(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

}  // namespace

bool register_child_work(const std::string& name, ChildWork work) {
  // A second work of one name would run in place of the first without a word.
  if (!works().emplace(name, std::move(work)).second) throw std::logic_error("two child works named " + name);
  return true;
}

AgentChild::AgentChild(const std::string& work, const json& args, ChildStart when) {
  if (!works().contains(work)) return;
  // The start goes over a socket: sent to a child that already died, it fails instead of raising
  // SIGPIPE in the test runner.
  int start[2], found[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, start) != 0) return;
  if (::pipe2(found, O_CLOEXEC) != 0) {
    ::close(start[0]);
    ::close(start[1]);
    return;
  }
  start_fd_ = start[0];
  found_fd_ = found[0];
  const int child_start = above_fixed_fds(start[1]), child_found = above_fixed_fds(found[1]);

  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, child_start, kStartFd);
  ::posix_spawn_file_actions_adddup2(&actions, child_found, kFindingsFd);
  // Its thousands of lines would end up in this process's captured output.
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  // Like an agent started on its own: none of the runner's files, signals as by default.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, kFindingsFd + 1);
  posix_spawnattr_t attributes;
  ::posix_spawnattr_init(&attributes);
  sigset_t signals;
  ::sigemptyset(&signals);
  ::posix_spawnattr_setsigmask(&attributes, &signals);
  ::sigfillset(&signals);
  ::posix_spawnattr_setsigdefault(&attributes, &signals);
  ::posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> words = {"/proc/self/exe", std::string(kChildFlag), work, dumped(args),
                                    when == ChildStart::on_signal ? std::string(kOnSignal) : "now"};
  std::vector<char*> argv;
  for (auto& word : words) argv.push_back(word.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  if (::posix_spawn(&pid, argv[0], &actions, &attributes, argv.data(), environ) == 0) pid_ = pid;
  ::posix_spawnattr_destroy(&attributes);
  ::posix_spawn_file_actions_destroy(&actions);
  ::close(child_start);
  ::close(child_found);
}

AgentChild::~AgentChild() {
  end();
  if (start_fd_ >= 0) ::close(start_fd_);
  if (found_fd_ >= 0) ::close(found_fd_);
}

void AgentChild::start() {
  if (start_fd_ >= 0) (void)!::send(start_fd_, &kGo, 1, MSG_NOSIGNAL);
}

bool AgentChild::wait_ready(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (start_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd readable{start_fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return false;
    char said = 0;
    const ssize_t n = ::recv(start_fd_, &said, 1, 0);
    if (n < 0 && errno == EINTR) continue;
    return n == 1 && said == kReady;  // none when the child is gone
  }
  return false;
}

void AgentChild::signal(int number) {
  if (pid_ > 0) ::kill(pid_, number);
}

json AgentChild::findings(std::chrono::seconds limit) {
  std::string text;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (found_fd_ >= 0) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd readable{found_fd_, POLLIN, 0};
    const int ready = ::poll(&readable, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) break;
    char chunk[4096];
    const ssize_t n = ::read(found_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(chunk, static_cast<std::size_t>(n));
  }
  end();
  if (found_fd_ >= 0) ::close(found_fd_);
  found_fd_ = -1;
  return json::parse(text, nullptr, false);
}

void AgentChild::end() {
  if (pid_ <= 0) return;
  ::kill(pid_, SIGKILL);
  while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

void tell_ready() {
  if (in_child) (void)!::send(kStartFd, &kReady, 1, MSG_NOSIGNAL);
}

void run_child_work_if_asked(int argc, char** argv) {
  if (argc < 2 || argv[1] != kChildFlag) return;
  if (argc != 5) ::_exit(2);
  in_child = true;
  char go = 0;
  if (argv[4] == kOnSignal && ::read(kStartFd, &go, 1) != 1) ::_exit(2);
  std::string text;
  try {
    const auto work = works().find(argv[2]);
    if (work == works().end()) throw std::runtime_error(std::string("no child work named ") + argv[2]);
    text = dumped(work->second(json::parse(argv[3])));
  } catch (const std::exception& e) {
    text = dumped({{"exception", e.what()}});
  }
  write_all(kFindingsFd, text);
  // The agent's threads may still run: no static destructors under them.
  ::_exit(0);
}

}  // namespace qp::testing
