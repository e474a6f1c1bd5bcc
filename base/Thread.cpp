/*
 * Runs a heap-allocated call on a pthread with a chosen stack size and keeps the handle until the
 * thread is joined or detached. Start hands the call as a raw pointer to Entry, which takes
 * ownership, runs it and deletes it on the new thread. FHandle names a thread only while FJoinable
 * is true, so join, detach and a move clear the two together.
 */
#include "base/Thread.h"

#include <limits.h>

#include <cerrno>
#include <exception>
#include <system_error>

namespace halvik {

namespace {

// Owns a pthread attribute object for the span of one pthread_create.
class TThreadAttr {
public:
    TThreadAttr() {
        if (const int rc = pthread_attr_init(&FAttr); rc != 0) {
            throw std::system_error(rc, std::generic_category(), "pthread_attr_init");
        }
    }
    ~TThreadAttr() { pthread_attr_destroy(&FAttr); }
    TThreadAttr(const TThreadAttr&) = delete;
    TThreadAttr& operator=(const TThreadAttr&) = delete;

    pthread_attr_t* Get() noexcept { return &FAttr; }

private:
    pthread_attr_t FAttr;
};

}  // namespace

void TThread::Start(size_t stackSize, std::unique_ptr<TCall> call) {
    TThreadAttr attr;
    const auto minimum = static_cast<size_t>(PTHREAD_STACK_MIN);  // a call to sysconf in glibc
    // pthread_attr_setstacksize refuses a size below the minimum, so a request of 0 bytes is
    // raised to it instead of failing.
    const size_t bytes = stackSize < minimum ? minimum : stackSize;
    if (const int rc = pthread_attr_setstacksize(attr.Get(), bytes); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_attr_setstacksize");
    }
    pthread_t handle{};
    // The unique_ptr keeps ownership until creation has succeeded: on failure Entry never runs,
    // and the throw frees the call during unwinding.
    if (const int rc = pthread_create(&handle, attr.Get(), &TThread::Entry, call.get()); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_create");
    }
    call.release();  // the new thread owns it now
    FHandle = handle;
    FJoinable = true;
}

void* TThread::Entry(void* call) noexcept {
    std::unique_ptr<TCall> owned(static_cast<TCall*>(call));
    try {
        owned->Run();
    } catch (...) {
        // As under std::thread: an exception the work does not catch ends the process.
        std::terminate();
    }
    return nullptr;
}

TThread::~TThread() {
    if (FJoinable) {
        std::terminate();  // std::thread's contract: join or detach before destruction
    }
}

TThread::TThread(TThread&& other) noexcept
    : FHandle(std::exchange(other.FHandle, pthread_t{})), FJoinable(std::exchange(other.FJoinable, false)) {}

TThread& TThread::operator=(TThread&& other) noexcept {
    // Without this test, assigning a joinable thread to itself would reach the terminate below.
    if (this != &other) {
        if (FJoinable) {
            std::terminate();  // as std::thread: a running thread would be lost
        }
        FHandle = std::exchange(other.FHandle, pthread_t{});
        FJoinable = std::exchange(other.FJoinable, false);
    }
    return *this;
}

void TThread::join() {
    if (!FJoinable) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    }
    // This comes after the flag test because FHandle may be compared only while it names a thread.
    if (pthread_equal(FHandle, pthread_self())) {
        throw std::system_error(std::make_error_code(std::errc::resource_deadlock_would_occur));
    }
    if (const int rc = pthread_join(FHandle, nullptr); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_join");
    }
    // Reached only when pthread_join succeeded, so a failed join leaves the object joinable, while
    // a second join after success throws invalid_argument.
    FHandle = pthread_t{};
    FJoinable = false;
}

void TThread::detach() {
    if (!FJoinable) {
        throw std::system_error(std::make_error_code(std::errc::invalid_argument));
    }
    if (const int rc = pthread_detach(FHandle); rc != 0) {
        throw std::system_error(rc, std::generic_category(), "pthread_detach");
    }
    FHandle = pthread_t{};
    FJoinable = false;
}

}  // namespace halvik
