#pragma once

// Threads the library starts for itself, each with a stack of a size it chooses.
//
// std::thread and std::jthread take the stack size the process's default gives (glibc follows
// RLIMIT_STACK, and a host may have changed the default), and a library must not change that
// default for the host's own threads. TThread starts its callable on a pthread with an explicit
// stack size, 4 MiB unless the caller asks for another, and otherwise behaves as std::thread:
// move-only; joinable, join, detach, get_id. Like std::thread, destroying or move-assigning
// over a thread that is still joinable calls std::terminate: a thread is never leaked silently,
// and joining in a destructor would hide a missing stop request as a hang.
//
// An exception escaping the callable calls std::terminate, as it does under std::thread; the
// callers catch what their work raises.
//
// TJThread adds std::jthread's stop token: its callable may take a std::stop_token first, and
// destroying or move-assigning over a joinable TJThread requests stop and joins.

#include <pthread.h>

#include <cstddef>
#include <exception>
#include <memory>
#include <stop_token>
#include <thread>
#include <tuple>
#include <type_traits>
#include <utility>

namespace halvik {

// The stack a thread is started with, in bytes (raised to the system's minimum).
struct TThreadStack {
    size_t Bytes;
};

class TThread {
public:
    using id = std::thread::id;
    static constexpr size_t DefaultStackSize = size_t{4} * 1024 * 1024;

    TThread() noexcept = default;

    // Starts f(args...) on a new thread with the default stack. Throws std::system_error when
    // no thread can be made.
    template <typename F, typename... Args>
        requires(!std::is_same_v<std::remove_cvref_t<F>, TThread> &&
                 !std::is_same_v<std::remove_cvref_t<F>, TThreadStack>)
    explicit TThread(F&& f, Args&&... args)
        : TThread(TThreadStack{DefaultStackSize}, std::forward<F>(f), std::forward<Args>(args)...) {}

    // The same with another stack.
    template <typename F, typename... Args>
    TThread(TThreadStack stack, F&& f, Args&&... args) {
        using TBound = TBoundCall<std::decay_t<F>, std::decay_t<Args>...>;
        Start(stack.Bytes, std::make_unique<TBound>(std::forward<F>(f), std::forward<Args>(args)...));
    }

    ~TThread();
    TThread(TThread&& other) noexcept;
    TThread& operator=(TThread&& other) noexcept;
    TThread(const TThread&) = delete;
    TThread& operator=(const TThread&) = delete;

    bool joinable() const noexcept { return FJoinable; }
    // Waits for the thread to end. Throws std::system_error when it is not joinable or is the
    // calling thread (which would deadlock).
    void join();
    // Lets the thread run on its own; its resources are released when it ends.
    void detach();
    id get_id() const noexcept { return FJoinable ? id(FHandle) : id(); }
    pthread_t native_handle() const noexcept { return FHandle; }

private:
    // The callable with its arguments, owned by the new thread once it runs.
    struct TCall {
        virtual ~TCall() = default;
        virtual void Run() = 0;
    };
    template <typename F, typename... Args>
    struct TBoundCall final : TCall {
        template <typename G, typename... A>
        explicit TBoundCall(G&& g, A&&... a) : Func(std::forward<G>(g)), Bound(std::forward<A>(a)...) {}
        void Run() override { std::apply(std::move(Func), std::move(Bound)); }
        F Func;
        std::tuple<Args...> Bound;
    };

    void Start(size_t stackSize, std::unique_ptr<TCall> call);
    static void* Entry(void* call) noexcept;

    pthread_t FHandle{};
    bool FJoinable = false;
};

// TThread with std::jthread's cooperative stop.
class TJThread {
public:
    TJThread() noexcept : FStop(std::nostopstate) {}

    // Starts f(token, args...) when f takes a std::stop_token first, f(args...) otherwise.
    template <typename F, typename... Args>
        requires(!std::is_same_v<std::remove_cvref_t<F>, TJThread> &&
                 !std::is_same_v<std::remove_cvref_t<F>, TThreadStack>)
    explicit TJThread(F&& f, Args&&... args)
        : TJThread(TThreadStack{TThread::DefaultStackSize}, std::forward<F>(f), std::forward<Args>(args)...) {}

    template <typename F, typename... Args>
    TJThread(TThreadStack stack, F&& f, Args&&... args) : FStop() {
        if constexpr (std::is_invocable_v<std::decay_t<F>, std::stop_token, std::decay_t<Args>...>) {
            FThread = TThread(stack, std::forward<F>(f), FStop.get_token(), std::forward<Args>(args)...);
        } else {
            FThread = TThread(stack, std::forward<F>(f), std::forward<Args>(args)...);
        }
    }

    ~TJThread() { StopAndJoin(); }
    TJThread(TJThread&& other) noexcept = default;
    TJThread& operator=(TJThread&& other) noexcept {
        if (this != &other) {
            StopAndJoin();
            FStop = std::exchange(other.FStop, std::stop_source(std::nostopstate));
            FThread = std::move(other.FThread);
        }
        return *this;
    }
    TJThread(const TJThread&) = delete;
    TJThread& operator=(const TJThread&) = delete;

    bool joinable() const noexcept { return FThread.joinable(); }
    void join() { FThread.join(); }
    void detach() { FThread.detach(); }
    TThread::id get_id() const noexcept { return FThread.get_id(); }
    bool request_stop() noexcept { return FStop.request_stop(); }
    std::stop_source get_stop_source() noexcept { return FStop; }
    std::stop_token get_stop_token() const noexcept { return FStop.get_token(); }

private:
    void StopAndJoin() noexcept {
        if (FThread.joinable()) {
            FStop.request_stop();
            try {
                FThread.join();
            } catch (...) {
                // Only the thread itself cannot join itself; std::jthread would throw out of
                // its destructor and terminate, which is what an escaping exception does here.
                std::terminate();
            }
        }
    }

    std::stop_source FStop;
    TThread FThread;
};

}  // namespace halvik
