// Who segwatch is to the toolkit's common command line and event log.
#pragma once

#include <string>
#include <vector>

#include "frame/options.h"

extern const char* const segwatch_name;
extern const char* const segwatch_version;
extern const char* const segwatch_help;
extern const std::vector<std::string> segwatch_log_columns;

// The common command line with segwatch's identity, into common_options.
ParseOutcome parse_segwatch_options(int argc, char** argv);
