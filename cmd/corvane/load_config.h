// The front end's configuration step, the first step of the download command.
#pragma once

#include "internal/service/config/config.h"

namespace corvane::cli {

// Loads the configuration from the working directory and returns it; never
// fails. A missing or broken configuration file is reported on standard output
// ("Error loading config: ..." and "Using default configuration") and the
// defaults apply. The file read is watched for changes until the process
// exits; when no watch can be created the run ends with status 1 and the
// reason on standard error.
config::Config loadConfig();

}  // namespace corvane::cli
