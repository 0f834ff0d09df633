/*
 * Holds the program's name, version, help line and log columns and passes them to the toolkit's
 * option parser.
 */
#include "app/identity.h"

const char* const segwatch_name = "segwatch";
const char* const segwatch_version = "1.0.0";
const char* const segwatch_help = "app options: none (GUI app; common options above)";
// Same order as the pair read_dev_totals returns.
const std::vector<std::string> segwatch_log_columns = {"rx_bytes", "tx_bytes"};

ParseOutcome parse_segwatch_options(int argc, char** argv) {
    return parse_common_options(argc, argv, segwatch_name, segwatch_version, segwatch_help,
                                segwatch_log_columns, common_options);
}
