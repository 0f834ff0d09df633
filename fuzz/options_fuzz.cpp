// The common command line: the first four lines of the input are the values
// of PLAINKIT_THEME, PLAINKIT_RENDER_MODE, PLAINKIT_ROUNDED and
// PLAINKIT_NO_CACHE ("-" leaves a variable unset), the rest one argument per
// line. Whatever comes in, the outcome is one of the three and an accepted
// command line holds only values in range.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "app/identity.h"
#include "frame/options.h"
#include "frame/themes.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::vector<std::string> lines(1);
    for (size_t i = 0; i < size; ++i) {
        if (data[i] == '\n')
            lines.emplace_back();
        else if (data[i] != 0)
            lines.back() += static_cast<char>(data[i]);
    }
    const char* vars[] = {"PLAINKIT_THEME", "PLAINKIT_RENDER_MODE", "PLAINKIT_ROUNDED",
                          "PLAINKIT_NO_CACHE"};
    size_t next = 0;
    for (const char* var : vars) {
        if (next < lines.size() && lines[next] != "-")
            setenv(var, lines[next].c_str(), 1);
        else
            unsetenv(var);
        ++next;
    }
    std::vector<std::string> args = {"segwatch"};
    for (; next < lines.size(); ++next)
        args.push_back(lines[next]);
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    CommonOptions options;
    ParseOutcome outcome =
        parse_common_options(static_cast<int>(args.size()), argv.data(), segwatch_name,
                             segwatch_version, segwatch_help, segwatch_log_columns, options);
    switch (outcome) {
        case ParseOutcome::proceed:
            if (options.width != 0 && (options.width < 200 || options.width > 7680)) abort();
            if (options.height != 0 && (options.height < 150 || options.height > 4320)) abort();
            if (!(options.log_interval > 0)) abort();
            if (options.theme && !find_theme(options.theme->id)) abort();
            break;
        case ParseOutcome::exit_ok:
        case ParseOutcome::exit_error:
            break;
        default:
            abort();
    }
    return 0;
}
