#pragma once
// The application as `run` prepares it, split from its event loop so that a
// test can drive the running program in-process.
#include "core/host.hpp"

#include <memory>

namespace shell {
class App;
}

namespace core {

class Application {
 public:
  struct Parts;
  explicit Application(std::unique_ptr<Parts> parts);
  ~Application();
  Host& host();
  shell::App& app();
  // The event loop; returns the exit code.
  int exec();

 private:
  std::unique_ptr<Parts> parts_;
};

// Steps 1 to 10 of start-up; a failure ends the process with 101. argc and
// argv must outlive the application (the toolkit keeps them).
std::unique_ptr<Application> start(int& argc, char** argv);

}  // namespace core
