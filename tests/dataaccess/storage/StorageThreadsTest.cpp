/*
 * Puts the string heap and shared-object reference counts under concurrent use. Each test lets its
 * threads work on one heap or object and joins them before the final checks, since values seen
 * earlier depend on timing.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "dataaccess/storage/SharedObject.h"
#include "dataaccess/storage/StringHeap.h"

namespace halvik {
namespace {

class CountedObject : public TSharedObject {
public:
    explicit CountedObject(int* destroyed) : FDestroyed(destroyed) {}

protected:
    // Plain int is enough: the last reference goes after the workers are joined.
    ~CountedObject() override { ++*FDestroyed; }

private:
    int* FDestroyed;
};

// The empty and large-buffer flags are read while another thread allocates and clears under
// the heap's lock (a record set reading its heap's state during a background fetch).
TEST(StringHeapThreads, FlagsReadWhileAnotherThreadAllocates) {
    TStringHeap heap;
    heap.SetThreadSafety(true);
    std::atomic<bool> stop{false};
    std::thread writer([&] {
        for (int i = 0; i < 2000; ++i) {
            void* small = heap.NewBuf(16);
            void* large = heap.NewBuf(4000);
            // Both go back before Clear, which drops the small buffer's block but leaves a large
            // buffer to its owner.
            heap.DisposeBuf(small);
            heap.DisposeBuf(large);
            heap.Clear();
        }
        stop = true;
    });
    int observed = 0;
    while (!stop) {
        observed += heap.Empty() ? 1 : 0;
        observed += heap.HasLargeBufs() ? 1 : 0;
    }
    writer.join();
    // How often a flag was seen set depends on timing, so any count passes.
    EXPECT_GE(observed, 0);
}

// Reference marks of one buffer shared by rows that several threads release.
TEST(StringHeapThreads, ConcurrentAddRefAndDispose) {
    TStringHeap heap;
    heap.SetThreadSafety(true);
    void* shared = heap.NewBuf(64);
    constexpr int Threads = 4;
    constexpr int Rounds = 2000;
    std::vector<std::thread> workers;
    for (int t = 0; t < Threads; ++t) {
        workers.emplace_back([&heap, shared] {
            for (int i = 0; i < Rounds; ++i) {
                // The main thread's own reference keeps the mark above free throughout: it starts
                // at 101, reaches at most 105 with four workers, and returns to 101.
                heap.AddRef(shared);
                void* own = heap.NewBuf(24);
                heap.DisposeBuf(own);
                heap.DisposeBuf(shared);
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(TStringHeap::BufMark(shared), TStringHeap::OwnedMark);
    heap.DisposeBuf(shared);
}

TEST(SharedObjectThreads, ConcurrentReferences) {
    int destroyed = 0;
    auto object = MakeShared<CountedObject>(&destroyed);
    std::vector<std::thread> workers;
    for (int t = 0; t < 4; ++t) {
        workers.emplace_back([&object] {
            for (int i = 0; i < 5000; ++i) {
                // The copy adds a reference and drops it at the end of each round, 20000 pairs in
                // all; a lost update would show in the final count.
                RefPtr<CountedObject> copy = object;
            }
        });
    }
    for (auto& worker : workers) {
        worker.join();
    }
    EXPECT_EQ(object->RefCount(), 1);
    object.Reset();
    EXPECT_EQ(destroyed, 1);
}

}  // namespace
}  // namespace halvik
