// A library built from the background modules, loaded, its threads started and unloaded 100
// times, leaves no thread behind.

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "tests/background/BackgroundTestSupport.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using namespace std::chrono_literals;

TEST(BackgroundUnload, LoadStartUnloadLeavesNoThread) {
    const std::string path = test::BinaryDir() + "/tests/background/libhalvik_background_module.so";
    test::TWatchdog watchdog("loading and unloading the background module", 120000ms);
    const size_t before = test::BaselineThreadCount();
    for (int i = 0; i < 100; ++i) {
        void* library = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(library, nullptr) << dlerror();
        auto start = reinterpret_cast<void (*)()>(dlsym(library, "HalvikBackgroundStart"));
        ASSERT_NE(start, nullptr) << dlerror();
        start();
        EXPECT_GT(test::ThreadCount(), before);
        ASSERT_EQ(dlclose(library), 0) << dlerror();
        // Really gone, not kept loaded.
        EXPECT_EQ(dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr) << "run " << i;
        ASSERT_EQ(test::ThreadCountSettles(before), before) << "run " << i;
    }
}

}  // namespace
}  // namespace halvik
