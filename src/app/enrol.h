#pragma once

#include <string>

#include "config/config.h"
#include "discovery/discovery.h"

namespace strandel::app {

// Enrolment at start-up, only when a controller host is known: enrols when
// the certificate store in certDir is incomplete, naming the device by the
// identity (after command-line overrides). A failure is logged and start-up
// goes on; every client run checks the store again.
void EnrolAtStartup(const config::Config& cfg, const discovery::Identity& id, const std::string& certDir);

}  // namespace strandel::app
