// User names by uid. The name service may stall as long as it likes (a
// directory socket that never answers), so the look-ups run on a thread of
// their own and a caller waits for a name no longer than a bound.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

constexpr std::chrono::milliseconds user_name_bound{50};

// True with the user name of uid, or the uid in decimal when it has none;
// false when that is not known within the bound. A look-up already stalled
// past the bound holds those behind it, so they are not waited for at all.
// A name found is kept for the life of the process.
bool user_name(uint32_t uid, std::string& name, std::chrono::milliseconds bound = user_name_bound);
