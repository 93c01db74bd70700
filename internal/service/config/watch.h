// The watch of the configuration file, one implementation per platform.
#pragma once

#include <memory>
#include <string>

#include "internal/Errors/errors.h"
#include "internal/service/config/reader.h"

namespace corvane::config {

// Reader::WatchConfig for `config_file`, the file found by the last search
// ("" for none). Re-reads go through ReadInConfig(*state).
error StartWatch(std::shared_ptr<Reader::State> state, const std::string& config_file);

// Reader::StopWatches.
void StopWatches();

// Finds the file if none was found yet, reads and parses it and replaces the
// file layer (reader.cc).
error ReadInConfig(Reader::State& s);

}  // namespace corvane::config
