#pragma once

#include <string>

#include "base/log.h"
#include "base/sync.h"
#include "config/config.h"
#include "discovery/discovery.h"

namespace strandel::client {
class StatusBoard;
}

namespace strandel::app {

// Enrolment at start-up, only when a controller host is known: enrols when
// the certificate store in certDir is incomplete, naming the device by the
// identity (after command-line overrides). A failure is logged and start-up
// goes on; every client run checks the store again. Lines go to `log`, the
// process log by default. `stop` (when given) ends the enrolment's requests
// and its waits between retries, so a stop is not held up by a CA that
// answers 502 for a minute. A failure goes to `status` when given.
void EnrolAtStartup(const config::Config& cfg, const discovery::Identity& id, const std::string& certDir,
                    base::Logger* log = nullptr, const base::OneShot* stop = nullptr,
                    client::StatusBoard* status = nullptr);

}  // namespace strandel::app
