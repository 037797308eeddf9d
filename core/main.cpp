// quorvane-desktop: builds the application context, then the shell, and runs it.
#include "shell/app.hpp"
#include "web/app_config.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <optional>
#include <string>

namespace {

constexpr std::size_t kContextStack = 8 * 1024 * 1024;

struct ContextJob {
  std::optional<shell::Context> context;
  std::string error;
};

void* build_context(void* arg) {
  auto* job = static_cast<ContextJob*>(arg);
  try {
    job->context = web::generate_context();
  } catch (const std::exception& e) {
    job->error = e.what();
  } catch (...) {
    job->error = "unknown failure";
  }
  return nullptr;
}

// The context is built on a thread of its own with a large stack; a failure
// there ends the process with 101, as a failed start always has.
shell::Context context_or_exit() {
  ContextJob job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kContextStack);
  pthread_t thread;
  if (int rc = pthread_create(&thread, &attr, build_context, &job); rc != 0) {
    std::fprintf(stderr, "failed to spawn the context thread: %s\n", std::strerror(rc));
    std::exit(101);
  }
  pthread_attr_destroy(&attr);
  pthread_join(thread, nullptr);
  if (!job.context) {
    std::fprintf(stderr, "failed to build the application context: %s\n", job.error.c_str());
    std::exit(101);
  }
  return std::move(*job.context);
}

}  // namespace

int main(int argc, char** argv) {
  bool autostart = false;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--autostart") == 0) autostart = true;

  auto context = context_or_exit();
  shell::Builder builder;
  builder.setup([autostart](shell::App& app) -> std::expected<void, std::string> {
    if (auto* main = app.window("main"); main && !autostart) {
      main->show();
      main->set_focus();
    }
    return {};
  });
  auto app = builder.build(std::move(context), argc, argv);
  if (!app) {
    std::fprintf(stderr, "error while running the application: %s\n", app.error().c_str());
    return 1;
  }
  return (*app)->run();
}
