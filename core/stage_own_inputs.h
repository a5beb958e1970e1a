#pragma once

#include <array>
#include <cstddef>
#include <cstring>
#include <type_traits>

namespace quorvel {

// What only one stage reads (its policy's Inputs: plain values and the
// caller's pointers), kept in the plan as bytes so that a plan stays one
// copyable structure the core can carry without naming the stage.
struct StageSpecificInputs {
  alignas(8) std::array<std::byte, 32> bytes{};
};

template <typename Inputs>
inline void storeStageInputs(StageSpecificInputs& storage, const Inputs& inputs) {
  static_assert(std::is_trivially_copyable_v<Inputs> && sizeof(Inputs) <= sizeof(storage.bytes));
  std::memcpy(storage.bytes.data(), &inputs, sizeof inputs);
}

template <typename Inputs>
inline Inputs loadStageInputs(const StageSpecificInputs& storage) {
  static_assert(std::is_trivially_copyable_v<Inputs> && sizeof(Inputs) <= sizeof(storage.bytes));
  Inputs inputs;
  std::memcpy(&inputs, storage.bytes.data(), sizeof inputs);
  return inputs;
}

}  // namespace quorvel
