#pragma once

// Precompiled once per build tree and put in front of every test source (cmake/Halvik.cmake,
// halvik_add_test): GoogleTest and the standard headers most tests include. Parsing these
// took a large share of each test object's compile time. Only headers that no project change
// touches belong here, so that editing a project header never rebuilds the precompiled one.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>
