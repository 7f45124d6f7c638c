// The yardstick of the creation benchmarks: an object with a method table and a count, the
// size of a standalone instance, made and freed with the language's own allocator.
#pragma once

#include <benchmark/benchmark.h>

#include "server/class_instance.h"

namespace velmor::bench {

struct SameSize {
  virtual ~SameSize() = default;
  LONG refCount = 0;
};
static_assert(sizeof(SameSize) == sizeof(velmor::server::StandaloneObject));

inline void NewDeleteSameSize(benchmark::State& state) {
  for (auto _ : state) {
    SameSize* object = new SameSize();
    benchmark::DoNotOptimize(object);
    delete object;
  }
  state.SetItemsProcessed(state.iterations());
}

}  // namespace velmor::bench
