#pragma once

// Declassification points of the constant-time checks. The checks run the secret code under
// valgrind memcheck with the secrets marked undefined, so that any branch or memory index
// that depends on them is reported. A value that may become public (whether a random
// candidate was rejected, whether a product is infinity) is declassified where it is
// decided. Only the check executables define HALVIK_CT_CHECK; everywhere else this is
// nothing.

#if defined(HALVIK_CT_CHECK)
#include <valgrind/memcheck.h>
#define HALVIK_DECLASSIFY(address, length) VALGRIND_MAKE_MEM_DEFINED(address, length)
#else
#define HALVIK_DECLASSIFY(address, length) ((void)(address), (void)(length))
#endif
