#pragma once

#include <string>

#include "base/log.h"
#include "config/config.h"
#include "discovery/discovery.h"

namespace strandel::app {

// Enrolment at start-up, only when a controller host is known: enrols when
// the certificate store in certDir is incomplete, naming the device by the
// identity (after command-line overrides). A failure is logged and start-up
// goes on; every client run checks the store again. Lines go to `log`, the
// process log by default.
void EnrolAtStartup(const config::Config& cfg, const discovery::Identity& id, const std::string& certDir,
                    base::Logger* log = nullptr);

}  // namespace strandel::app
