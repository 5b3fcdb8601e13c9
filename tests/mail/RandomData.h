// Reproducible random binary data for the codec tests.
#pragma once

#include <random>
#include <string>

namespace qp::test {

// Size bytes of every value 0..255, the same for the same seed.
inline std::string RandomBytes(std::size_t Size, unsigned Seed) {
  std::mt19937 gen(Seed);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string data(Size, '\0');
  for (char& c : data) c = static_cast<char>(byte(gen));
  return data;
}

}  // namespace qp::test
