/*
 * Starts child programs with posix_spawnp, with their standard input opened on /dev/null and this
 * process's environment inherited. run_process hands the write ends of two close-on-exec pipes to
 * the child as its standard output and error, closes its own copies, and polls both read ends
 * until each is finished. Only then does it reap the child for its exit code. start_detached
 * spawns with the parent's output and leaves reaping to a detached thread.
 */
#include "platform/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <thread>

extern char** environ;

namespace qp::platform {
namespace {

// posix_spawnp takes non-const char pointers; these point into `program` and `args`, which must
// outlive the spawn, and the null entry ends the list.
std::vector<char*> argv_of(const std::string& program, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program.c_str()));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

struct Pipe {
  int fd[2] = {-1, -1};
  // Closes whichever ends are still open, so every early return releases them; close_end sets -1
  // so nothing is closed twice.
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
  void close_end(int i) {
    if (fd[i] >= 0) ::close(fd[i]);
    fd[i] = -1;
  }
};

std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args,
                                        int out_fd, int err_fd, const std::vector<int>& close_fds) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  // In the child, dup2 makes the pipe end descriptor 1 or 2 without close-on-exec, while the
  // pipe's own descriptors still close at exec.
  if (out_fd >= 0) posix_spawn_file_actions_adddup2(&actions, out_fd, 1);
  if (err_fd >= 0) posix_spawn_file_actions_adddup2(&actions, err_fd, 2);
  for (int f : close_fds) posix_spawn_file_actions_addclose(&actions, f);
  auto argv = argv_of(program, args);
  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // posix_spawnp reports failure through its return value, not errno.
  if (rc != 0) return std::unexpected(std::string(std::strerror(rc)));
  return pid;
}

int wait_exit_code(pid_t pid) {
  int status = 0;
  // Retries only when a signal interrupted the wait.
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A death by signal maps to 128 plus its number, as shells report it: SIGKILL (9) gives 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

std::expected<ProcessOutput, std::string> run_process(const std::string& program,
                                                      const std::vector<std::string>& args) {
  Pipe out, err;
  if (::pipe2(out.fd, O_CLOEXEC) != 0 || ::pipe2(err.fd, O_CLOEXEC) != 0)
    return std::unexpected(std::string(std::strerror(errno)));
  auto pid = spawn(program, args, out.fd[1], err.fd[1], {});
  if (!pid) return std::unexpected(pid.error());
  // The parent must drop its write ends, or a writer would stay open and the reads would never
  // meet end of file.
  out.close_end(1);
  err.close_end(1);

  ProcessOutput result;
  // Both pipes are watched together, because reading one to its end first could stall a child that
  // is blocked filling the other.
  pollfd fds[2] = {{out.fd[0], POLLIN, 0}, {err.fd[0], POLLIN, 0}};
  std::string* sinks[2] = {&result.standard_output, &result.standard_error};
  int open_count = 2;
  char buffer[65536];
  while (open_count > 0) {
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      // Any other poll failure stops reading and keeps what was gathered so far.
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // Hang-up and error also lead to a read, whose 0 or failure retires the descriptor; poll
      // skips negative descriptors.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        sinks[i]->append(buffer, static_cast<size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  result.exit_code = wait_exit_code(*pid);
  return result;
}

std::expected<void, std::string> start_detached(const std::string& program,
                                                const std::vector<std::string>& args) {
  auto pid = spawn(program, args, -1, -1, {});
  if (!pid) return std::unexpected(pid.error());
  // The thread waits so the finished child does not stay a zombie; the pid is copied into the
  // lambda.
  std::thread([p = *pid] { wait_exit_code(p); }).detach();
  return {};
}

}  // namespace qp::platform
