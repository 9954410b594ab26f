/*
 * Starts the agent. The shell builder gets its services, the setup hook and the command
 * dispatcher, and the application context is built on a separate large-stack thread before the
 * shell is built and its loop runs. The loop's exit code goes to end_process.
 */
#include "shell/startup.hpp"

#include <pthread.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <optional>

#include "shell/autostart.hpp"
#include "shell/command_dispatcher.hpp"
#include "shell/tray.hpp"

namespace qp::shell {

namespace {

constexpr std::size_t CONTEXT_STACK_SIZE = 8 * 1024 * 1024;

// Shared between run_shell and the context thread and read only after the join, so it needs no
// lock; build points at the caller's function, which outlives the join.
struct ContextJob {
  const std::function<web::AppContext()>* build;
  std::optional<web::AppContext> context;
  std::string error;
};

void* build_context_on_thread(void* job_ptr) {
  auto* job = static_cast<ContextJob*>(job_ptr);
  // An exception leaving a thread's start routine would end the process, so every failure becomes
  // error text with no context.
  try {
    job->context = (*job->build)();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown error";
  }
  return nullptr;
}

}  // namespace

std::expected<void, std::string> setup_tray(App& app) {
  if (auto service = register_autostart_service(app.context(), {"--hidden"}))
    app.set_autostart(std::move(*service));
  return create_tray(app);
}

platform::ShellBuilder agent_shell_builder() {
  platform::ShellBuilder builder;
  builder.plugin(platform::system_opener())
      .plugin(platform::FileSystemService{})
      .plugin(platform::desktop_notifications())
      .setup(&setup_tray)
      .invoke_handler(&dispatch_command);
  return builder;
}

int run_shell(platform::ShellBuilder builder, const std::function<web::AppContext()>& build_context) {
  ContextJob job{&build_context, std::nullopt, {}};
  pthread_attr_t attr;
  pthread_t thread;
  // The && chain stops at the first failing call, so pthread_create runs only with a fully
  // prepared attribute.
  bool started = pthread_attr_init(&attr) == 0 && pthread_attr_setstacksize(&attr, CONTEXT_STACK_SIZE) == 0 &&
                 pthread_create(&thread, &attr, &build_context_on_thread, &job) == 0;
  pthread_attr_destroy(&attr);
  if (!started) {
    std::cerr << "unable to create thread with 8MiB stack" << std::endl;
    return 101;
  }
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::cerr << "The generated application context failed during creation: " << job.error << std::endl;
    return 101;
  }
  auto shell = builder.build(std::move(*job.context));
  if (!shell) {
    std::cerr << "error while running Quorlemint Printer: " << shell.error() << std::endl;
    return 101;
  }
  // Never destroyed: tasks still running when the loop ends hold the application until the
  // process ends.
  platform::Shell* running = shell->release();
  return running->run();
}

// _exit skips stdio flushing, so buffered output is flushed first: the C++ streams, then every C
// stream.
void end_process(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  _exit(code);
}

void run() { end_process(run_shell(agent_shell_builder(), &web::build_app_context)); }

}  // namespace qp::shell
