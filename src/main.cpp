// Quorvane's entry point: builds the shell configuration on a thread with a large stack, opens
// the one window on the embedded page with the command dispatcher as its only handler, and runs
// until the window closes. Every start-up failure ends the process with exit code 101.
#include <cstdio>
#include <exception>
#include <optional>

#include <fmt/format.h>

#include "commands.h"
#include "error.h"
#include "platform/thread.h"
#include "shell/config.h"
#include "shell/window.h"

namespace {

constexpr int STARTUP_FAILURE = 101;
constexpr std::size_t CONFIG_STACK_BYTES = 8 * 1024 * 1024;

}  // namespace

int main() {
  // The shell's builder: its one invoke handler is the dispatcher.
  qv::shell::InvokeHandler handler = qv::app::invoke_handler;

  std::optional<qv::Result<qv::shell::ShellConfig>> config;
  const qv::Status started = qv::platform::run_on_thread_with_stack(CONFIG_STACK_BYTES, [&config] {
    try {
      config = qv::shell::build_shell_config(qv::shell::ui_assets());
    } catch (const std::exception& error) {
      config = qv::fail(error.what());
    }
  });
  if (!started) {
    fmt::print(stderr, "unable to create thread with 8MiB stack: {}\n", started.error().message);
    return STARTUP_FAILURE;
  }
  if (!config || !*config) {
    fmt::print(stderr, "failed to build the shell configuration\n");
    return STARTUP_FAILURE;
  }

  auto window = qv::shell::open_window(**config, std::move(handler));
  if (!window) {
    fmt::print(stderr, "erreur au démarrage de Quorvane: {}\n", window.error().message);
    return STARTUP_FAILURE;
  }
  qv::shell::run_until_closed(**window);
  return 0;
}
