#include "crypto/ScRNG.h"

#include <sys/random.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/Exceptions.h"
#include "crypto/ScByteUtils.h"
#include "crypto/ScError.h"
#include "crypto/SecureMemory.h"
#include "crypto/cipher/ScCipher.h"
#include "crypto/hash/ScHash.h"

namespace halvik {

namespace {

// Fixed start value of the byte mixer, the same in every generator.
constexpr uint32_t BasicSeed = 0x9e3779b9u;

// Register sizes in bits with the low byte of their feedback polynomial; only the
// 128-bit row is used: 0xE1 is x^128 + x^7 + x^2 + x + 1 in reflected form.
struct TRegisterRow {
    uint16_t Bits;
    uint8_t Feedback;
};
constexpr TRegisterRow RegisterRows[] = {{128, 0xE1}};

constexpr size_t RegisterBytes = 16;

}  // namespace

void IScRandom::RandomRange(std::span<uint8_t> data, size_t offset, size_t count) {
    if (offset > data.size() || count > data.size() - offset) {
        throw EScError(seInvalidInputArgs);
    }
    Random(data.subspan(offset, count));
}

void GetSystemRandomBytes(std::span<uint8_t> buffer) {
    size_t done = 0;
    while (done < buffer.size()) {
        const ssize_t got = getrandom(buffer.data() + done, buffer.size() - done, 0);
        if (got < 0) {
            if (errno == EINTR) {
                continue;
            }
            throw Exception("The operating system random generator failed");
        }
        done += static_cast<size_t>(got);
    }
}

TScRandomLFSR::TScRandomLFSR() {
    auto cipher = std::make_unique<TCipher_Blowfish>();
    cipher->SetMode(cmCBC);
    // Whitening key and IV from the operating system: the largest Blowfish key.
    cipher->GenerateKey();
    cipher->GenerateIV();
    FCipher = std::move(cipher);
    FBasicSeed = BasicSeed;
    InitRegister();
    TSecureBytes seed(256);
    GetSystemRandomBytes(seed);
    Seed(seed);
    FPid = static_cast<int>(getpid());
}

TScRandomLFSR::TScRandomLFSR(TDeterministicTag, std::span<const uint8_t> testSeed) {
    // Key and IV derived from the seed alone, so that the stream is reproducible.
    THash_SHA2_512 sha;
    auto digest = sha.ComputeHash(testSeed);
    auto cipher = std::make_unique<TCipher_Blowfish>();
    cipher->SetMode(cmCBC);
    cipher->SetKey(std::span<const uint8_t>(digest).first(56));
    cipher->SetIV(std::span<const uint8_t>(digest).subspan(56, 8));
    SecureWipe(digest);
    FCipher = std::move(cipher);
    FBasicSeed = BasicSeed;
    InitRegister();
    Seed(testSeed);
}

std::unique_ptr<TScRandomLFSR> TScRandomLFSR::CreateDeterministic(std::span<const uint8_t> testSeed) {
    return std::unique_ptr<TScRandomLFSR>(new TScRandomLFSR(TDeterministicTag{}, testSeed));
}

TScRandomLFSR::~TScRandomLFSR() {
    std::scoped_lock lock(FLock);
    SecureWipe(FRegister);
    FIndex = 0;
    FCount = 0;
}

void TScRandomLFSR::InitRegister() {
    if (FRegisterSize == 128) {
        return;
    }
    const TRegisterRow& row = RegisterRows[0];
    FRegisterSize = row.Bits;
    uint8_t reversed = 0;
    for (int bit = 0; bit < 8; ++bit) {
        if (row.Feedback & (1 << bit)) {
            reversed = static_cast<uint8_t>(reversed | (0x80 >> bit));
        }
    }
    // FStepTable[j] is the carry-less product of j and the reversed feedback byte.
    for (int j = 0; j < 256; ++j) {
        uint16_t t = 0;
        uint8_t b = static_cast<uint8_t>(j);
        for (int k = 0; k < 8; ++k) {
            t = static_cast<uint16_t>(t << 1);
            if (b & 0x80) {
                t ^= reversed;
            }
            b = static_cast<uint8_t>(b << 1);
        }
        FStepTable[j] = t;
    }
    FRegister.fill(0);
    FIndex = 0;
}

void TScRandomLFSR::StepBytes(std::span<uint8_t> buffer) {
    uint32_t i = FIndex;
    // The buffer is filled from its last byte towards its first.
    for (size_t k = buffer.size(); k-- > 0;) {
        const uint8_t c = FRegister[i];
        buffer[k] = c;
        const uint16_t t = FStepTable[c];
        FRegister[i] = static_cast<uint8_t>(t);
        const uint32_t previous = (i + RegisterBytes - 1) % RegisterBytes;
        FRegister[previous] ^= static_cast<uint8_t>(t >> 8);
        i = (i + 1) % RegisterBytes;
    }
    FIndex = i;
}

void TScRandomLFSR::Whiten(std::span<uint8_t> buffer) {
    FCipher->EncodeBufferAndReset(buffer);
}

void TScRandomLFSR::MixIntoRegister(std::span<const uint8_t> data) {
    FIndex = 0;
    // Added onto the current state, never replacing it: material given earlier (the
    // operating system's seed above all) keeps counting.
    for (size_t k = 0; k < data.size(); ++k) {
        FRegister[k % RegisterBytes] = static_cast<uint8_t>(FRegister[k % RegisterBytes] + data[k]);
    }
    MixBytes(FBasicSeed, FRegister);
    Whiten(FRegister);
}

void TScRandomLFSR::Seed(std::span<const uint8_t> data) {
    if (data.empty()) {
        return;
    }
    std::scoped_lock lock(FLock);
    MixIntoRegister(data);
}

void TScRandomLFSR::Random(std::span<uint8_t> buffer) {
    if (buffer.empty()) {
        return;
    }
    std::scoped_lock lock(FLock);
    if (FPid != 0) {
        const int pid = static_cast<int>(getpid());
        if (pid != FPid) {
            // A child of fork() holds a copy of the parent's state: without fresh
            // material both would produce the same "random" keys and nonces.
            std::array<uint8_t, 64> fresh;
            GetSystemRandomBytes(fresh);
            MixIntoRegister(fresh);
            SecureWipe(fresh);
            FPid = pid;
        }
    }
    // Whole cipher blocks only: a partial CBC block would be the register bytes XOR a
    // fixed key stream, and the register is linear, so short requests would reveal it.
    std::array<uint8_t, 256> chunk;
    for (size_t done = 0; done < buffer.size();) {
        const size_t take = std::min(chunk.size(), buffer.size() - done);
        const size_t whole = (take + 7) / 8 * 8;
        StepBytes(std::span<uint8_t>(chunk).first(whole));
        Whiten(std::span<uint8_t>(chunk).first(whole));
        std::memcpy(buffer.data() + done, chunk.data(), take);
        done += take;
    }
    SecureWipe(chunk);
    FCount += static_cast<uint32_t>(buffer.size());
}

uint32_t TScRandomLFSR::Count() const {
    std::scoped_lock lock(FLock);
    return FCount;
}

}  // namespace halvik
