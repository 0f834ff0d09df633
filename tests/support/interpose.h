// Tests and benchmarks define some Xlib functions themselves, to watch or fail
// the calls the program makes; their definitions reach the library's through
// next_definition.
#pragma once

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

namespace testenv {

// The definition of name that the one passed in hides, typed like it:
//   static const auto real = testenv::next_definition(&XGetImage, "XGetImage");
// A missing one aborts at once, since the caller cannot pass the call on.
template <typename Fn>
Fn next_definition(Fn, const char* name) {
    void* symbol = dlsym(RTLD_NEXT, name);
    if (!symbol) {
        std::fprintf(stderr, "no definition of %s after this program's own\n", name);
        std::abort();
    }
    return reinterpret_cast<Fn>(symbol);
}

}  // namespace testenv
