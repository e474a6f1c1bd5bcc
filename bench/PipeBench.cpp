// The segmented byte pipe against a kernel pipe: 1 GiB from a writer thread to a reader
// thread, in 16 KiB writes and in mixed writes of 1 to 70,000 bytes. Allocations are counted
// once the pool is warm (filled to its limit, the pipe given spare segments, one pass run).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "bench/AllocationCounter.h"
#include "net/ScPipe.h"

namespace {

using namespace halvik;

constexpr int64_t Total = int64_t{1} << 30;
constexpr auto SpinLimit = std::chrono::microseconds(20);

// The sizes of the writes: all 16 KiB, or 1..70,000 from a fixed seed.
std::vector<int32_t> WriteSizes(bool mixed) {
    std::vector<int32_t> sizes;
    std::mt19937 random(7);
    for (int64_t left = Total; left > 0;) {
        const int32_t size = mixed ? static_cast<int32_t>(1 + random() % 70000) : 16384;
        sizes.push_back(static_cast<int32_t>(std::min<int64_t>(size, left)));
        left -= sizes.back();
    }
    return sizes;
}

// How the reader waits while nothing is flushed.
enum class TReaderWait {
    Yield,  // polls TryRead and yields between polls
    Block,  // sleeps on the writer's flush count (a futex), woken only while it sleeps
};

// Watches the flush count for a short while (several writes' time on a running writer), so
// that a writer close behind pays no wake-up; true when the count changed.
bool SpinUntilFlushed(const std::atomic<uint32_t>& flushes, uint32_t seen) {
    const auto until = std::chrono::steady_clock::now() + SpinLimit;
    for (;;) {
        for (int i = 0; i < 64; ++i) {
            if (flushes.load(std::memory_order_acquire) != seen) {
                return true;
            }
#if defined(__x86_64__) || defined(__i386__)
            __builtin_ia32_pause();
#endif
        }
        if (std::chrono::steady_clock::now() >= until) {
            return false;
        }
    }
}

// One pass of 1 GiB through a pipe; returns the allocations made during the pass (the
// writer thread's own start excluded). A write larger than the largest size class is filled
// in windows of at most 64 KiB, so that every block comes from the pool.
uint64_t MoveThroughPipe(TScPipe& pipe, const std::vector<int32_t>& sizes, TReaderWait wait) {
    std::atomic<bool> go{false};
    // Counts the writer's flushes. A reader that found nothing sleeps until it changes;
    // notify_one makes no system call while nobody sleeps.
    std::atomic<uint32_t> flushes{0};
    std::thread writer([&] {
        while (!go.load()) {
            std::this_thread::yield();
        }
        for (const int32_t size : sizes) {
            for (int32_t left = size; left > 0;) {
                TScMemoryRef memory = pipe.GetMemory(std::min(left, TScMemoryPool::ClassSizes.back()));
                const int32_t count = std::min(left, memory.Count);
                std::memset(memory.Data(), 0x42, static_cast<size_t>(count));
                pipe.Advance(count);
                left -= count;
            }
            pipe.Flush(-1, nullptr);
            if (wait == TReaderWait::Block) {
                flushes.fetch_add(1, std::memory_order_release);
                flushes.notify_one();
            }
        }
    });
    const uint64_t before = halvik::bench::AllocationCount();
    go.store(true);
    int64_t got = 0;
    uint64_t sum = 0;
    TScReadResult result;
    while (got < Total) {
        // Taken before TryRead: a flush after it changes the count, so the wait returns.
        const uint32_t seen = flushes.load(std::memory_order_acquire);
        if (!pipe.TryRead(result)) {
            if (wait == TReaderWait::Block) {
                if (!SpinUntilFlushed(flushes, seen)) {
                    flushes.wait(seen, std::memory_order_acquire);
                }
            } else {
                std::this_thread::yield();
            }
            continue;
        }
        TScSequencePosition position = result.Buffer->GetStart();
        TScMemoryRef part;
        while (result.Buffer->TryGet(position, part)) {
            sum += part.Data()[0];
            got += part.Count;
        }
        pipe.AdvanceTo(result.Buffer->GetEnd());
    }
    const uint64_t allocations = halvik::bench::AllocationCount() - before;
    writer.join();
    benchmark::DoNotOptimize(sum);
    return allocations;
}

// Fills the pool to its limit (64 blocks of every size class) and gives the pipe 128 spare
// segments, so that no timed pass allocates for a chain longer than a warm-up pass happened to
// reach. With a pause threshold the chain stays far below both: at most the threshold plus one
// write in flushed segments and the writer's window.
void Prime(TScPipe& pipe) {
    TScMemoryPool& pool = *TScMemoryPool::Shared();
    for (const int32_t size : TScMemoryPool::ClassSizes) {
        std::vector<TScMemoryPiece> pieces;
        for (size_t i = 0; i < TScMemoryPool::MaxCachedPerClass; ++i) {
            pieces.push_back(pool.Rent(size));
        }
        for (const TScMemoryPiece piece : pieces) {
            pool.Return(piece);
        }
    }
    // One byte in each of 128 segments: a hint of a whole block never fits what is left.
    for (int i = 0; i < 128; ++i) {
        pipe.GetMemory(TScMemoryPool::ClassSizes.front());
        pipe.Advance(1);
    }
    pipe.Flush(-1, nullptr);
    TScReadResult result;
    if (pipe.TryRead(result)) {
        pipe.AdvanceTo(result.Buffer->GetEnd());
    }
}

void BM_ScPipe(benchmark::State& state) {
    const auto sizes = WriteSizes(state.range(0) != 0);
    const auto wait = state.range(2) != 0 ? TReaderWait::Block : TReaderWait::Yield;
    TScPipe pipe({4096, state.range(1), state.range(1)});
    Prime(pipe);
    MoveThroughPipe(pipe, sizes, wait);
    uint64_t allocations = 0;
    for (auto _ : state) {
        allocations += MoveThroughPipe(pipe, sizes, wait);
    }
    state.SetBytesProcessed(state.iterations() * Total);
    state.counters["allocations"] = static_cast<double>(allocations);
}

void BM_KernelPipe(benchmark::State& state) {
    const auto sizes = WriteSizes(state.range(0) != 0);
    for (auto _ : state) {
        int fds[2];
        if (::pipe(fds) != 0) {
            state.SkipWithError("pipe failed");
            return;
        }
        std::thread writer([&] {
            std::vector<uint8_t> buffer(70000, 0x42);
            for (const int32_t size : sizes) {
                for (int32_t done = 0; done < size;) {
                    const ssize_t n = ::write(fds[1], buffer.data() + done, static_cast<size_t>(size - done));
                    if (n <= 0) {
                        return;
                    }
                    done += static_cast<int32_t>(n);
                }
            }
        });
        std::vector<uint8_t> buffer(65536);
        int64_t got = 0;
        uint64_t sum = 0;
        while (got < Total) {
            const ssize_t n = ::read(fds[0], buffer.data(), buffer.size());
            if (n <= 0) {
                break;
            }
            sum += buffer[0];
            got += n;
        }
        writer.join();
        ::close(fds[0]);
        ::close(fds[1]);
        benchmark::DoNotOptimize(sum);
    }
    state.SetBytesProcessed(state.iterations() * Total);
}

// Args: 16 KiB (0) or mixed (1) writes; the writer thresholds (-1: pause at 256 KiB, resume
// below 64 KiB; 0: never pause); the reader yields (0) or sleeps (1) while nothing is flushed.
BENCHMARK(BM_ScPipe)
    ->Args({0, -1, 1})
    ->Args({1, -1, 1})
    ->Args({0, 0, 1})
    ->Args({1, 0, 1})
    ->Args({0, -1, 0})
    ->Args({1, -1, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KernelPipe)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
