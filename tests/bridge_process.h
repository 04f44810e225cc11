// The command bridge as a child process on two pipes, for tests that run several windows at once
// or stop one dead.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace qv::testing_support {

// The bridge on two pipes; killed and reaped by the destructor if still running.
class Bridge {
 public:
  // `as_user`: a user id the bridge runs under (its group the same number, no other group), for
  // tests that need what a folder's permissions refuse; root is stopped by none of them.
  // `error_file`: where the bridge's standard error goes (made anew), for tests that read it.
  explicit Bridge(std::optional<uid_t> as_user = std::nullopt,
                  const std::optional<std::filesystem::path>& error_file = std::nullopt) {
    int to_child[2];
    int from_child[2];
    EXPECT_EQ(::pipe(to_child), 0);
    EXPECT_EQ(::pipe(from_child), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(to_child[0], 0);
      ::dup2(from_child[1], 1);
      ::close(to_child[1]);
      ::close(from_child[0]);
      if (error_file) {
        const int fd = ::open(error_file->c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
        if (fd < 0 || ::dup2(fd, 2) < 0) ::_exit(125);
      }
      if (as_user && (::setgroups(0, nullptr) != 0 || ::setgid(*as_user) != 0 || ::setuid(*as_user) != 0)) {
        ::_exit(126);
      }
      ::execl(QUORVANE_BRIDGE, QUORVANE_BRIDGE, static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(to_child[0]);
    ::close(from_child[1]);
    in_ = to_child[1];
    out_ = from_child[0];
  }
  ~Bridge() {
    kill();
    end_input();
    ::close(out_);
  }
  // Closes the bridge's standard input: it answers what it was sent, then ends.
  void end_input() {
    if (in_ >= 0) ::close(in_);
    in_ = -1;
  }
  // Everything the bridge still writes on its standard output until it closes it.
  std::string rest() {
    std::string text;
    char buffer[4096];
    for (ssize_t n; (n = ::read(out_, buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<size_t>(n));
    return text;
  }
  void send(const std::string& cmd, const nlohmann::json& args) {
    send_line(nlohmann::json{{"cmd", cmd}, {"args", args}}.dump());
  }
  // One request line as written, however long (the bridge reads while it is written).
  void send_line(const std::string& request) {
    const std::string line = request + "\n";
    for (size_t done = 0; done < line.size();) {
      const ssize_t n = ::write(in_, line.data() + done, line.size() - done);
      ASSERT_GT(n, 0);
      done += static_cast<size_t>(n);
    }
  }
  nlohmann::json receive() {
    std::string line;
    char c;
    while (::read(out_, &c, 1) == 1 && c != '\n') line.push_back(c);
    return nlohmann::json::parse(line, nullptr, false);
  }
  // The next answer line, or nothing when none has come within `limit`: the bridge is then killed
  // (a hang is the fault looked for, and the test goes on).
  std::optional<nlohmann::json> receive_within(std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) {
        kill();
        return std::nullopt;
      }
      pollfd ready{out_, POLLIN, 0};
      const int polled = ::poll(&ready, 1, static_cast<int>(left.count()));
      if (polled <= 0) continue;  // interrupted, or the time is up: looked at again above
      char c;
      if (::read(out_, &c, 1) != 1) return nlohmann::json(nlohmann::json::value_t::discarded);
      if (c == '\n') return nlohmann::json::parse(line, nullptr, false);
      line.push_back(c);
    }
  }
  // One request and its answer line, or a discarded value once the bridge is gone (killed by
  // the test meanwhile: its pipe is closed, SIGPIPE must be ignored).
  nlohmann::json call_unless_gone(const std::string& cmd, const nlohmann::json& args) {
    const std::string line = nlohmann::json{{"cmd", cmd}, {"args", args}}.dump() + "\n";
    if (::write(in_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) {
      return nlohmann::json(nlohmann::json::value_t::discarded);
    }
    return receive();
  }
  // One request and its answer line.
  nlohmann::json call(const std::string& cmd, const nlohmann::json& args = nlohmann::json::object()) {
    send(cmd, args);
    return receive();
  }
  void kill() {
    if (pid_ <= 0) return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int in_ = -1;
  int out_ = -1;
};

}  // namespace qv::testing_support
