// Fills the registry store (QUORVANE_REGISTRY) for bench/registry_bench.sh, in one transaction:
//   quorvane-registry-seed values KEY COUNT   COUNT small binary values under HKCU\KEY
//   quorvane-registry-seed large KEY MIB      one binary value of MIB MiB under HKCU\KEY
#include <cstdio>
#include <cstdlib>
#include <string>

#include "registry.h"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s values|large KEY NUMBER\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  const std::string key = argv[2];
  const unsigned long number = std::strtoul(argv[3], nullptr, 10);
  qv::RegSubtree tree;
  if (mode == "values") {
    for (unsigned long i = 0; i < number; ++i) {
      std::vector<uint8_t> data(16);
      for (size_t k = 0; k < data.size(); ++k) data[k] = static_cast<uint8_t>(i * 31 + k);
      tree.values.push_back(qv::RegValue{"value" + std::to_string(i), 3, std::move(data)});
    }
  } else if (mode == "large") {
    std::vector<uint8_t> data(number << 20);
    uint32_t x = 2463534242u;
    for (auto& b : data) {
      x ^= x << 13;
      x ^= x >> 17;
      x ^= x << 5;
      b = static_cast<uint8_t>(x);
    }
    tree.values.push_back(qv::RegValue{"large", 3, std::move(data)});
  } else {
    std::fprintf(stderr, "unknown mode %s\n", mode.c_str());
    return 2;
  }
  if (auto imported = qv::import_reg_export(qv::Hive::HKCU, key, qv::RegExport{std::move(tree)}); !imported) {
    std::fprintf(stderr, "seed failed: %s\n", imported.error().message.c_str());
    return 1;
  }
  return 0;
}
