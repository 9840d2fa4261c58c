#include "base/error.h"

namespace strandel::base {

Error Error::Wrap(std::string_view context, const Error& cause) {
  Error e(std::string(context) + ": " + cause.message_);
  e.cause_ = std::make_shared<const Error>(cause);
  return e;
}

const Error* Error::Find(ErrorKind kind) const {
  for (const Error* e = this; e != nullptr; e = e->cause_.get()) {
    if (e->kind_ == kind) return e;
  }
  return nullptr;
}

}  // namespace strandel::base
