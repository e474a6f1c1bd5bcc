// The stack size the calling thread runs with, as the C library reports it (0 if it cannot).
#pragma once

#include <pthread.h>

#include <cstddef>

namespace halvik::test {

inline size_t OwnStackSize() {
    pthread_attr_t attr;
    if (pthread_getattr_np(pthread_self(), &attr) != 0) {
        return 0;
    }
    size_t size = 0;
    pthread_attr_getstacksize(&attr, &size);
    pthread_attr_destroy(&attr);
    return size;
}

}  // namespace halvik::test
