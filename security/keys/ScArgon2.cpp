/*
 * Computes an Argon2 tag from a password and the parameters held in the object. The parameters are
 * checked first, then the block memory is mapped, and all inputs are condensed into one 64-byte
 * digest that seeds the first two blocks of each lane. The fill loop then derives every further
 * block from its predecessor and a reference block, through a compression kernel chosen at run
 * time. Finally the last blocks of the lanes are XORed together and hashed down to the requested
 * length. State lives in locals of the call, so the object itself stays unchanged.
 */
#include "security/keys/ScArgon2.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <new>
#include <string>

#include "base/Exceptions.h"
#include "crypto/hash/ScHash.h"
#include "security/keys/ScArgon2Kernels.h"

#if defined(__SANITIZE_ADDRESS__)
#include <sanitizer/asan_interface.h>
#endif

namespace halvik {

namespace {

using argon2::BlockBytes;
using argon2::BlockWords;
using argon2::TBlock;

// Goes into H0, so another value changes every tag. It also belongs with the XOR on later passes
// in the fill loop.
constexpr uint32_t Version = 0x13;
// Slices per pass. A lane is cut into this many segments, and blocks of another lane are
// referenced only from segments already finished.
constexpr size_t SyncPoints = 4;

// Shifts rather than a memory copy, so the byte order does not depend on the host.
void AppendLE32(TSecureBytes& out, uint32_t value) {
    for (int i = 0; i < 4; ++i) {
        out.push_back(static_cast<uint8_t>(value >> (8 * i)));
    }
}

// The length prefix keeps neighbouring fields apart: "ab" then "c" hashes differently from "a"
// then "bc". An empty field still adds its four zero bytes.
void AppendWithLength(TSecureBytes& out, std::span<const uint8_t> data) {
    AppendLE32(out, static_cast<uint32_t>(data.size()));
    out.insert(out.end(), data.begin(), data.end());
}

// H' of RFC 9106 3.3: BLAKE2b of LE32(length) || input, chained above 64 bytes.
void HPrime(std::span<const uint8_t> input, std::span<uint8_t> out) {
    THash_Blake2b blake;
    const size_t length = out.size();
    std::array<uint8_t, 4> prefix{};
    for (int i = 0; i < 4; ++i) {
        prefix[i] = static_cast<uint8_t>(length >> (8 * i));
    }
    if (length <= 64) {
        blake.SetHashSize(length);
        blake.TransformBlock(prefix);
        blake.TransformBlock(input);
        blake.Final(out);
        return;
    }
    // Each link hashes the 64 bytes before it and gives out its first 32; the last link is given
    // out whole. For 100 bytes: 32 from the first hash, 32 from one turn of the loop, then a final
    // hash of 36.
    std::array<uint8_t, 64> v{};
    blake.SetHashSize(64);
    blake.TransformBlock(prefix);
    blake.TransformBlock(input);
    blake.Final(v);
    size_t done = 0;
    std::copy_n(v.begin(), 32, out.begin());
    done = 32;
    while (length - done > 64) {
        blake.SetHashSize(64);
        blake.TransformBlock(v);
        blake.Final(v);
        std::copy_n(v.begin(), 32, out.begin() + static_cast<ptrdiff_t>(done));
        done += 32;
    }
    // Between 33 and 64 bytes remain here, since the loop stops at the first remainder not above
    // 64 and steps by 32.
    blake.SetHashSize(length - done);
    blake.TransformBlock(v);
    blake.Final(out.subspan(done));
    SecureWipe(v);
}

// Words are read as little-endian whatever the host, matching StoreBlock.
void LoadBlock(TBlock& block, std::span<const uint8_t, BlockBytes> bytes) {
    for (size_t i = 0; i < BlockWords; ++i) {
        uint64_t w = 0;
        for (size_t k = 0; k < 8; ++k) {
            w |= static_cast<uint64_t>(bytes[8 * i + k]) << (8 * k);
        }
        block[i] = w;
    }
}

void StoreBlock(const TBlock& block, std::span<uint8_t, BlockBytes> bytes) {
    for (size_t i = 0; i < BlockWords; ++i) {
        for (size_t k = 0; k < 8; ++k) {
            bytes[8 * i + k] = static_cast<uint8_t>(block[i] >> (8 * k));
        }
    }
}

// The working memory of one hash: pages of its own rather than heap memory. From 256 KiB
// on, the area is aligned to 2 MiB and advised as huge pages: a 64 MiB hash then faults in
// 32 pages instead of 16,384, and first touches are a large part of its time (most of all
// in a virtual machine, where one small page costs tens of microseconds). The pages stay
// out of core dumps and are wiped before they go back. Under AddressSanitizer the slack on
// both sides of the blocks is poisoned, so that an index outside the memory is caught as
// it would be in a heap array.
class TArgon2Memory {
public:
    explicit TArgon2Memory(size_t blockCount) : FBlockCount(blockCount) {
        const size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
        const size_t bytes = blockCount * sizeof(TBlock);
        const bool huge = bytes >= HugePageThreshold;
        const size_t alignment = huge ? HugePage : page;
        // Rounds up to whole alignment units: 300 KiB of blocks passes the threshold and becomes a
        // span of 2 MiB, while 64 MiB stays as it is.
        const size_t span = (bytes + alignment - 1) / alignment * alignment;
        // Room to align the start at least a page into the mapping, and a page or more after.
        FMappingBytes = span + 2 * alignment;
        FMapping = mmap(nullptr, FMappingBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        // mmap reports failure as MAP_FAILED, not null. The destructor does not run after this
        // throw, and there is nothing to unmap yet.
        if (FMapping == MAP_FAILED) {
            throw std::bad_alloc();
        }
        auto* base = static_cast<uint8_t*>(FMapping);
        // Skips one page, then rounds up. The start therefore lies at most one alignment unit into
        // the mapping, which leaves at least another unit behind the span.
        const uintptr_t first = reinterpret_cast<uintptr_t>(base) + page;
        uint8_t* start =
            base + ((first + alignment - 1) / alignment * alignment - reinterpret_cast<uintptr_t>(base));
        FBlocks = reinterpret_cast<TBlock*>(start);
        if (huge) {
            // Advice only: without huge pages the area works the same, in small pages.
            madvise(start, span, MADV_HUGEPAGE);
        }
        madvise(FMapping, FMappingBytes, MADV_DONTDUMP);
#if defined(__SANITIZE_ADDRESS__)
        ASAN_POISON_MEMORY_REGION(base, static_cast<size_t>(start - base));
        ASAN_POISON_MEMORY_REGION(start + bytes, FMappingBytes - static_cast<size_t>(start - base) - bytes);
#endif
    }

    ~TArgon2Memory() {
        SecureWipe(FBlocks, FBlockCount * sizeof(TBlock));
#if defined(__SANITIZE_ADDRESS__)
        // Poison marks belong to addresses, not to the mapping, so they must be cleared before a
        // later mapping can land on the same range.
        ASAN_UNPOISON_MEMORY_REGION(FMapping, FMappingBytes);
#endif
        munmap(FMapping, FMappingBytes);
    }

    // A copy would wipe and unmap the same pages twice.
    TArgon2Memory(const TArgon2Memory&) = delete;
    TArgon2Memory& operator=(const TArgon2Memory&) = delete;

    TBlock& operator[](size_t index) noexcept {
        return FBlocks[index];
    }

private:
    static constexpr size_t HugePage = 2 * 1024 * 1024;
    // Below this, zeroing a whole huge page costs more than the small pages' faults.
    static constexpr size_t HugePageThreshold = 256 * 1024;

    size_t FBlockCount;
    size_t FMappingBytes = 0;
    // The address mmap returned, kept for munmap; FBlocks points further inside it.
    void* FMapping = nullptr;
    TBlock* FBlocks = nullptr;
};

[[noreturn]] void Refuse(const char* message) {
    throw InvalidOperationException(message);
}

}  // namespace

// Hash relies on these checks for its unsigned casts and divisions: afterwards the lane count is
// at least 1 and the memory size is positive.
void TArgon2::CheckParameters() const {
    if (HashLength > MaxHashLength) {
        Refuse("Current implementation of Argon2 only supports generating up to 1024 bytes");
    }
    if (HashLength < MinHashLength) {
        Refuse("Argon2 requires a tag of at least 4 bytes (HashLength >= 4)");
    }
    if (Iterations < 1) {
        Refuse("Cannot perform an Argon2 Hash with out at least 1 iteration");
    }
    if (DegreeOfParallelism < 1) {
        Refuse("Argon2 requires at least 1 thread (DegreeOfParallelism)");
    }
    if (DegreeOfParallelism > MaxLanes) {
        Refuse("Argon2 supports at most 255 lanes (DegreeOfParallelism)");
    }
    if (static_cast<int64_t>(MemorySize) < 8 * static_cast<int64_t>(DegreeOfParallelism)) {
        Refuse(
            "Argon2 requires at least 8 blocks of memory per lane (MemorySize >= 8 * DegreeOfParallelism)");
    }
    if (MemorySize > MaxMemoryKiB) {
        Refuse("Argon2 memory is limited to 1 GiB (MemorySize)");
    }
    // Widened to 64 bits, where the product of two ints cannot overflow. At 1 GiB, 64 passes are
    // just allowed and 65 are refused.
    if (static_cast<int64_t>(MemorySize) * Iterations > MaxWorkKiB) {
        Refuse("Argon2 work is limited to 64 GiB of memory passes (MemorySize * Iterations)");
    }
}

TSecureBytes TArgon2::Hash(std::span<const uint8_t> password) const {
    CheckParameters();
    const uint32_t p = static_cast<uint32_t>(DegreeOfParallelism);
    const uint32_t type = static_cast<uint32_t>(FType);

    // Rounds down to a multiple of 4p so that all segments are equally long. With MemorySize 100
    // and 3 lanes: 96 blocks, 32 per lane, 8 per segment.
    const uint32_t memoryBlocks = 4 * p * (static_cast<uint32_t>(MemorySize) / (4 * p));
    const uint32_t laneLength = memoryBlocks / p;
    const uint32_t segmentLength = laneLength / SyncPoints;

    // Taken first: a failed allocation leaves no H0 behind.
    TArgon2Memory memory(memoryBlocks);

    // H0 over the caller's m; the blocks use m' (the caller's value is left as it is, so
    // a second Hash gives the same tag).
    std::array<uint8_t, 72> h0{};
    {
        TSecureBytes input;
        // The order of these fields is fixed by the standard; moving one changes every tag.
        for (uint32_t v : {p, static_cast<uint32_t>(HashLength), static_cast<uint32_t>(MemorySize),
                           static_cast<uint32_t>(Iterations), Version, type}) {
            AppendLE32(input, v);
        }
        AppendWithLength(input, password);
        AppendWithLength(input, Salt);
        AppendWithLength(input, Secret);
        AppendWithLength(input, AssociatedData);
        THash_Blake2b blake;
        blake.TransformBlock(input);
        blake.Final(std::span<uint8_t>(h0).first(64));
    }
    auto at = [&memory, laneLength](uint32_t lane, uint32_t index) -> TBlock& {
        return memory[static_cast<size_t>(lane) * laneLength + index];
    };
    std::array<uint8_t, BlockBytes> bytes{};
    // The 8 bytes after the digest hold block index and lane, both little-endian, so each starting
    // block gets a different input.
    for (uint32_t lane = 0; lane < p; ++lane) {
        for (uint32_t i = 0; i < 2; ++i) {
            for (int k = 0; k < 4; ++k) {
                h0[64 + k] = static_cast<uint8_t>(i >> (8 * k));
                h0[68 + k] = static_cast<uint8_t>(lane >> (8 * k));
            }
            HPrime(h0, bytes);
            LoadBlock(at(lane, i), bytes);
        }
    }
    SecureWipe(h0);

    const argon2::TCompress compress = argon2::ChooseCompress();
    const TBlock zero{};
    TBlock input{};
    TBlock address{};
    TBlock scratch{};
    argon2::TScratch work{};
    for (uint32_t pass = 0; pass < static_cast<uint32_t>(Iterations); ++pass) {
        for (uint32_t slice = 0; slice < SyncPoints; ++slice) {
            // Lanes run one after another, but their order within a slice does not affect the
            // result: the reference set leaves out the unfinished segments of other lanes.
            for (uint32_t lane = 0; lane < p; ++lane) {
                // Argon2i, and Argon2id in the first half of pass 0, take references from a
                // counter-driven stream, so the access pattern does not depend on the password.
                const bool independent = FType == TArgon2Type::Argon2i ||
                                         (FType == TArgon2Type::Argon2id && pass == 0 && slice < 2);
                if (independent) {
                    input.fill(0);
                    input[0] = pass;
                    input[1] = lane;
                    input[2] = slice;
                    // The rounded block count, unlike H0, which takes MemorySize as given.
                    input[3] = memoryBlocks;
                    input[4] = static_cast<uint64_t>(Iterations);
                    input[5] = type;
                }
                const uint32_t start = pass == 0 && slice == 0 ? 2 : 0;
                // The first segment starts at index 2 and so misses the refill at index 0 below.
                // Without this step it would read addresses left from another lane, or zeros.
                if (independent && start != 0) {
                    ++input[6];
                    compress(zero, input, scratch, false, work);
                    compress(zero, scratch, address, false, work);
                }
                for (uint32_t index = start; index < segmentLength; ++index) {
                    const uint32_t current = slice * segmentLength + index;
                    // The first block of a lane follows its last one, from the pass before. In
                    // pass 0 this wrap does not occur, as index 0 is skipped there.
                    const uint32_t previous = current == 0 ? laneLength - 1 : current - 1;
                    uint64_t pseudoRand;
                    if (independent) {
                        if (index % BlockWords == 0) {
                            ++input[6];
                            compress(zero, input, scratch, false, work);
                            compress(zero, scratch, address, false, work);
                        }
                        pseudoRand = address[index % BlockWords];
                    } else {
                        pseudoRand = at(lane, previous)[0];
                    }
                    const uint32_t j1 = static_cast<uint32_t>(pseudoRand);
                    const uint32_t j2 = static_cast<uint32_t>(pseudoRand >> 32);
                    // During the first slice no other lane has a finished segment to refer to.
                    const uint32_t refLane = pass == 0 && slice == 0 ? lane : j2 % p;
                    const bool sameLane = refLane == lane;

                    // The reference set (RFC 9106 3.4.2); m >= 8p keeps it non-empty.
                    uint32_t areaSize;
                    // Counts the blocks that may be referenced, leaving out the previous block,
                    // which is already an input. With 32 blocks per lane and segments of 8, pass
                    // 1, slice 1, index 3 in the same lane gives 32 - 8 + 3 - 1 = 26.
                    if (pass == 0) {
                        areaSize = slice == 0 ? index - 1
                                   : sameLane ? slice * segmentLength + index - 1
                                              : slice * segmentLength - (index == 0 ? 1 : 0);
                    } else {
                        areaSize = sameLane ? laneLength - segmentLength + index - 1
                                            : laneLength - segmentLength - (index == 0 ? 1 : 0);
                    }
                    // Squaring favours small x, and so the most recent blocks. With areaSize 26
                    // and j1 = 2^31, x becomes 2^30, then 6, and relative is 19.
                    uint64_t x = (static_cast<uint64_t>(j1) * j1) >> 32;
                    x = (static_cast<uint64_t>(areaSize) * x) >> 32;
                    const uint32_t relative = areaSize - 1 - static_cast<uint32_t>(x);
                    // The oldest block of the set lies just after the current segment. Continuing
                    // the example, slice 1 starts at 16, and (16 + 19) % 32 picks block 3.
                    const uint32_t startPosition =
                        pass == 0 || slice == SyncPoints - 1 ? 0 : (slice + 1) * segmentLength;
                    const uint32_t refIndex = (startPosition + relative) % laneLength;

                    // Pass 0 overwrites; later passes XOR the result into the old block.
                    compress(at(lane, previous), at(refLane, refIndex), at(lane, current), pass != 0, work);
                }
            }
        }
    }

    // A copy, so the XOR leaves the lanes' own blocks alone.
    TBlock final = at(0, laneLength - 1);
    for (uint32_t lane = 1; lane < p; ++lane) {
        const TBlock& last = at(lane, laneLength - 1);
        for (size_t i = 0; i < BlockWords; ++i) {
            final[i] ^= last[i];
        }
    }
    StoreBlock(final, bytes);
    TSecureBytes tag(static_cast<size_t>(HashLength));
    HPrime(bytes, tag);
    // The block memory is wiped separately, by its destructor on return.
    SecureWipe(bytes);
    SecureWipe(final.data(), sizeof(final));
    SecureWipe(address.data(), sizeof(address));
    SecureWipe(scratch.data(), sizeof(scratch));
    SecureWipe(&work, sizeof(work));
    return tag;
}

}  // namespace halvik
