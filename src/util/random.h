#pragma once
// Bytes from the kernel's random source (getrandom). Failing to get them is a
// broken platform, so it is a fatal stop rather than a weaker fallback.
#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace cadra {

void fill_random(std::span<uint8_t> out);

template <size_t N>
std::array<uint8_t, N> random_bytes() {
  std::array<uint8_t, N> bytes{};
  fill_random(bytes);
  return bytes;
}

}  // namespace cadra
