#include <X11/Xlib.h>

#include <cstdio>
#include <string>
#include <vector>

#include "frame/options.h"

namespace {
const char* const app_name = "segwatch";
const char* const app_version = "1.0.0";
const char* const app_help = "app options: none (GUI app; common options above)";
const std::vector<std::string> log_columns = {"rx_bytes", "tx_bytes"};
}  // namespace

int main(int argc, char** argv) {
    XInitThreads();
    switch (parse_common_options(argc, argv, app_name, app_version, app_help, log_columns,
                                 common_options)) {
        case ParseOutcome::exit_ok:
            return 0;
        case ParseOutcome::exit_error:
            return 2;
        case ParseOutcome::proceed:
            break;
    }
    Display* display = XOpenDisplay(nullptr);
    if (!display) {
        fputs("segwatch: cannot open display\n", stderr);
        return 1;
    }
    XCloseDisplay(display);
    return 0;
}
