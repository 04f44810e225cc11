/*
 * Runs a caller's function on a new pthread with a chosen stack size and waits for it before
 * returning. ThreadAttributes keeps the attribute object alive while the thread is created, and
 * run_work adapts the function to pthread's entry signature.
 */
#include "platform/thread.h"
#include "platform/linux/os_error.h"

#include <pthread.h>

namespace qv::platform {
namespace {

// Receives the caller's function, which stays alive because the creating call joins before
// returning.
void* run_work(void* work) {
  (*static_cast<const std::function<void()>*>(work))();
  return nullptr;
}

// Owns the attribute object for as long as the thread is being created.
class ThreadAttributes {
 public:
  // The init result is kept so that the destructor only destroys an attribute object that was
  // initialized.
  ThreadAttributes() { status_ = pthread_attr_init(&attributes_); }
  ~ThreadAttributes() {
    if (status_ == 0) pthread_attr_destroy(&attributes_);
  }
  ThreadAttributes(const ThreadAttributes&) = delete;
  ThreadAttributes& operator=(const ThreadAttributes&) = delete;

  int status() const { return status_; }
  pthread_attr_t* get() { return &attributes_; }

 private:
  pthread_attr_t attributes_{};
  int status_ = 0;
};

}  // namespace

Status run_on_thread_with_stack(std::size_t stack_bytes, const std::function<void()>& work) {
  ThreadAttributes attributes;
  if (attributes.status() != 0) return fail(os_error(attributes.status()));
  if (const int rc = pthread_attr_setstacksize(attributes.get(), stack_bytes); rc != 0) {
    return fail(os_error(rc));
  }
  pthread_t thread{};
  // The const is cast away only to fit pthread's void* argument; run_work casts it back to const.
  if (const int rc = pthread_create(&thread, attributes.get(), run_work,
                                    const_cast<std::function<void()>*>(&work));
      rc != 0) {
    return fail(os_error(rc));
  }
  if (const int rc = pthread_join(thread, nullptr); rc != 0) return fail(os_error(rc));
  return {};
}

}  // namespace qv::platform
