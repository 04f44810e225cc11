// Test support for mount points: bind mounts made in a mount namespace of the test process's own,
// so that nothing is ever mounted where the machine or another process would see it, and the
// kernel drops every mount of the namespace when the process ends, even after a crash.
//
// A test program that uses it declares, at namespace scope,
//     const std::string& MOUNT_REFUSAL = qv::testing_support::prepare_test_process();
// so that the namespace is entered before any thread exists (every thread must share it: the
// workers of a quarantine see the mounts the test made). Run with QUORVANE_TEST_WITHOUT_OPENAT2
// set, the program sees openat2 fail with ENOSYS, as on a kernel without it, so the fallback
// descent is what opens folders.
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <stddef.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/syscall.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

namespace qv::testing_support {

// Whether openat2 was made to fail for this run.
inline bool& openat2_refused_flag() {
  static bool refused = false;
  return refused;
}
inline bool openat2_refused() { return openat2_refused_flag(); }

namespace mount_env_detail {

inline int thread_count() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.rfind("Threads:", 0) == 0) return std::atoi(line.c_str() + 8);
  }
  return -1;
}

// Every later openat2 of the process fails with ENOSYS (a seccomp filter: the calling thread's,
// inherited by every thread started afterwards).
inline std::string refuse_openat2() {
  struct sock_filter filter[] = {
      BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
      BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_openat2, 0, 1),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (ENOSYS & SECCOMP_RET_DATA)),
      BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
  };
  struct sock_fprog program = {static_cast<unsigned short>(sizeof filter / sizeof filter[0]), filter};
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 || ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) {
    return std::string("openat2 could not be refused: ") + std::strerror(errno);
  }
  openat2_refused_flag() = true;
  return {};
}

inline std::string enter_private_mount_namespace() {
  if (thread_count() != 1) return "the test process already runs threads: no mount namespace of its own";
  if (::unshare(CLONE_NEWNS) != 0) {
    return std::string("no mount namespace of the test's own (needs root): ") + std::strerror(errno);
  }
  // Nothing mounted here may reach the machine's namespace.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
    return std::string("mounts could not be made private: ") + std::strerror(errno);
  }
  return {};
}

}  // namespace mount_env_detail

// Enters the private mount namespace and, when asked, refuses openat2. Returns why bind mounts
// cannot be made here (empty when they can). Idempotent.
inline const std::string& prepare_test_process() {
  static const std::string refusal = [] {
    std::string why = mount_env_detail::enter_private_mount_namespace();
    if (const char* flag = ::getenv("QUORVANE_TEST_WITHOUT_OPENAT2"); flag != nullptr && *flag != '\0') {
      if (std::string refused = mount_env_detail::refuse_openat2(); !refused.empty()) {
        why = why.empty() ? refused : why + "; " + refused;
      }
    }
    return why;
  }();
  return refusal;
}

// A mount made for a test at `target`, undone (detached, with what it holds) by the destructor or
// by unmount().
class TestMount {
 public:
  ~TestMount() { unmount(); }
  TestMount(const TestMount&) = delete;
  TestMount& operator=(const TestMount&) = delete;

  bool mounted() const { return mounted_; }
  // Why the mount was not made.
  const std::string& error() const { return error_; }
  void unmount() {
    if (mounted_) ::umount2(target_.c_str(), MNT_DETACH);
    mounted_ = false;
  }

 protected:
  TestMount(const char* source, const std::filesystem::path& target, const char* type, unsigned long flags,
            const char* data, const char* what)
      : target_(target) {
    if (!prepare_test_process().empty()) {
      error_ = prepare_test_process();
    } else if (::mount(source, target.c_str(), type, flags, data) != 0) {
      error_ = std::string(what) + " refused: " + std::strerror(errno);
    } else {
      mounted_ = true;
    }
  }

 private:
  std::filesystem::path target_;
  bool mounted_ = false;
  std::string error_;
};

// A bind mount of `source` at `target`.
class BindMount : public TestMount {
 public:
  BindMount(const std::filesystem::path& source, const std::filesystem::path& target)
      : TestMount(source.c_str(), target, nullptr, MS_BIND, nullptr, "bind mount") {}
};

// A new, empty tmpfs at `target`: a file system without a journal, whose renames never wait on a
// flush made elsewhere.
class TmpfsMount : public TestMount {
 public:
  explicit TmpfsMount(const std::filesystem::path& target)
      : TestMount("tmpfs", target, "tmpfs", 0, "size=16m", "tmpfs mount") {}
};

}  // namespace qv::testing_support
