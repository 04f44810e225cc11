#include "platform/random.h"

#include <algorithm>
#include <climits>

#include <openssl/rand.h>

namespace qv::platform {

// Fills the span in chunks of at most INT_MAX bytes because RAND_bytes takes an int count; an
// empty span succeeds without any call.
Status secure_random(std::span<uint8_t> out) {
  size_t done = 0;
  while (done < out.size()) {
    const size_t step = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(step)) != 1) {
      return fail("source aléatoire sécurisée indisponible");
    }
    done += step;
  }
  return {};
}

}  // namespace qv::platform
