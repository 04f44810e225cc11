// Key files that are not regular files: a FIFO, a socket or a device put where the master key or
// key.bin should be is refused with its path, and nothing waits for a writer or a reader that
// never comes. Everything happens in the test's own folder.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <string>

#include <gtest/gtest.h>

#include "error.h"
#include "platform/protect.h"
#include "quarantine/crypto.h"
#include "test_env.h"

namespace {

namespace fs = std::filesystem;
using qv::testing_support::ScopedEnv;
using qv::testing_support::TempTree;

template <class T>
qv::Status status_of(const qv::Result<T>& result) {
  if (result) return {};
  return qv::fail(result.error());
}

// The status of `step`, run on a thread of its own. Should it still be blocked after a minute
// (not a time limit: a hang is the fault looked for), the test fails and the FIFO is opened from
// here until the step's own opening returns.
qv::Status without_blocking(const std::function<qv::Status()>& step, const fs::path& fifo) {
  auto done = std::async(std::launch::async, step);
  if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready) {
    ADD_FAILURE() << "blocked on " << fifo;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
      const int fd = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
  }
  return done.get();
}

class SpecialKeyFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);  // a blocked writer set free must not end the test program
    env_.set("XDG_CONFIG_HOME", (tree_.root() / "config").string());
  }
  static void make_fifo(const fs::path& path) {
    fs::create_directories(path.parent_path());
    ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0) << path;
  }
  static void expect_refused(const qv::Status& status, const fs::path& fifo) {
    ASSERT_FALSE(status);
    EXPECT_NE(status.error().message.find(fifo.string() + ": "), std::string::npos) << status.error().message;
    EXPECT_NE(status.error().message.find("ce n'est pas un fichier ordinaire"), std::string::npos)
        << status.error().message;
  }

  TempTree tree_;
  ScopedEnv env_;
};

TEST_F(SpecialKeyFiles, AMasterKeyThatIsAFifoIsRefusedBySealingAndOpening) {
  const fs::path fifo = tree_.root() / "config" / "Quorvane" / "master.key";
  make_fifo(fifo);
  expect_refused(without_blocking([] { return status_of(qv::platform::protect("data")); }, fifo), fifo);
  expect_refused(without_blocking([] { return status_of(qv::platform::unprotect("blob")); }, fifo), fifo);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));  // never replaced by a new key
}

TEST_F(SpecialKeyFiles, AKeyFileThatIsAFifoIsNeitherReadNorWrittenNorReplaced) {
  const fs::path folder = tree_.dir("quarantine");
  const fs::path fifo = folder / "key.bin";
  make_fifo(fifo);
  expect_refused(without_blocking([&] { return status_of(qv::load_or_create_key(folder)); }, fifo),
                 fifo);
  qv::QuarantineKey key;
  expect_refused(without_blocking([&] { return qv::save_key(fifo, key); }, fifo), fifo);
  expect_refused(without_blocking([&] { return status_of(qv::sha256_file(fifo)); }, fifo), fifo);
  struct stat st {};
  ASSERT_EQ(::lstat(fifo.c_str(), &st), 0);
  EXPECT_TRUE(S_ISFIFO(st.st_mode));
}

}  // namespace
