#include "certmgr/certmgr.h"
#include "client/client.h"

namespace strandel::client {

base::Status Client::RegisterCertificates(const base::OneShot& stop) {
  return certmgr::RegisterCertificates(*config_, logger_, &stop, rejection_);
}

}  // namespace strandel::client
