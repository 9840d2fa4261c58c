#pragma once

// A property a fuzz target asserts: a violation stops the run with a crash
// libFuzzer records, like any other fault.
namespace strandel::fuzz {

inline void Check(bool ok) {
  if (!ok) __builtin_trap();
}

}  // namespace strandel::fuzz
