#pragma once

namespace strandel::app {

// Keeps the idle daemon small: one malloc arena for all threads instead of
// one per thread, and modest thread stacks. Call first thing in main,
// before any thread exists. A no-op where the C library has neither knob.
void LimitMemoryFootprint();

}  // namespace strandel::app
