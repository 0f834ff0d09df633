// Test entry point: nothing may reach an X server or a setting of the
// person running the tests; every display used is the harness's own.
#include <gtest/gtest.h>

#include <cstdlib>

#include "support/harness.h"

int main(int argc, char** argv) {
    unsetenv("DISPLAY");
    for (const char* name :
         {"PLAINKIT_THEME", "PLAINKIT_RENDER_MODE", "PLAINKIT_ROUNDED", "PLAINKIT_NO_CACHE"})
        unsetenv(name);
    testing::InitGoogleTest(&argc, argv);
    testing::UnitTest::GetInstance()->listeners().Append(testenv::new_test_listener());
    return RUN_ALL_TESTS();
}
