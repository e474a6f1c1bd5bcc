// The segmented byte pipe against a kernel pipe: 1 GiB from a writer thread to a reader
// thread, in 16 KiB writes and in mixed writes of 1 to 70,000 bytes. Allocations are counted
// once the pool is warm (the first pass fills the pool and the pipe's spare segments).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <random>
#include <thread>
#include <vector>

#include "net/ScPipe.h"

namespace {

std::atomic<uint64_t> GAllocations{0};

}  // namespace

// Every allocation of the process is counted.
__attribute__((noinline)) void* operator new(size_t size) {
    GAllocations.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(size == 0 ? 1 : size)) {
        return p;
    }
    throw std::bad_alloc();
}
__attribute__((noinline)) void* operator new[](size_t size) {
    return operator new(size);
}
__attribute__((noinline)) void operator delete(void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete(void* p, size_t) noexcept {
    std::free(p);
}
__attribute__((noinline)) void operator delete[](void* p, size_t) noexcept {
    std::free(p);
}

namespace {

using namespace halvik;

constexpr int64_t Total = int64_t{1} << 30;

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

// One pass of 1 GiB through a pipe; returns the allocations made during the pass (the
// writer thread's own start excluded). A write larger than the largest size class is filled
// in windows of at most 64 KiB, so that every block comes from the pool.
uint64_t MoveThroughPipe(TScPipe& pipe, const std::vector<int32_t>& sizes) {
    std::atomic<bool> go{false};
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
        }
    });
    const uint64_t before = GAllocations.load();
    go.store(true);
    int64_t got = 0;
    uint64_t sum = 0;
    TScReadResult result;
    while (got < Total) {
        if (!pipe.TryRead(result)) {
            std::this_thread::yield();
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
    const uint64_t allocations = GAllocations.load() - before;
    writer.join();
    benchmark::DoNotOptimize(sum);
    return allocations;
}

void BM_ScPipe(benchmark::State& state) {
    const auto sizes = WriteSizes(state.range(0) != 0);
    TScPipe pipe({4096, state.range(1), state.range(1)});
    MoveThroughPipe(pipe, sizes);  // warms the pool and the spare segments
    uint64_t allocations = 0;
    for (auto _ : state) {
        allocations += MoveThroughPipe(pipe, sizes);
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

// Arg 0: 16 KiB writes; 1: mixed 1..70,000-byte writes.
// Args: 16 KiB (0) or mixed (1) writes; the writer thresholds (-1: pause at 256 KiB, resume
// below 64 KiB; 0: never pause).
BENCHMARK(BM_ScPipe)
    ->Args({0, -1})
    ->Args({1, -1})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_KernelPipe)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
