// Expected-state documents come from files and the controller: decoding
// must reject or accept, never crash, and the pure helpers the providers
// apply to decoded values must cope with any text.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/shadow.h"
#include "executor/executor.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto st = strandel::executor::DecodeExpectedState(text);
  if (st.ok()) {
    if (st->Ports) {
      for (const auto& kv : *st->Ports) (void)strandel::executor::mapPortToPoESection(kv.first);
    }
    if (st->Credentials) {
      const std::string& hash = st->Credentials->Root.PasswordHash;
      if (strandel::base::UsableShadowHash(hash)) {
        const auto edit = strandel::base::ReplaceRootHash("root:x:1:2\nroot:y\n", hash);
        if (edit.replaced != 2) __builtin_trap();
      }
    }
  } else if (st.error().Message().empty()) {
    __builtin_trap();
  }
  (void)strandel::base::ReplaceRootHash(text, "$6$h", size % 2 == 0);
  return 0;
}
