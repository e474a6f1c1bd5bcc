#pragma once

// TBufferedFileStream: a file stream that reads and writes through one window of BufferSize
// bytes, so that many small reads and writes (key files, storages) cost few system calls.
// Transfers of BufferSize bytes or more bypass the window. The window is written back before
// anything else touches the file at its place and when the stream is destroyed. One thread at
// a time; the stream owns its file descriptor.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "base/MemoryHelpers.h"

namespace halvik {

enum class TFileMode { fmCreate, fmOpenRead, fmOpenWrite, fmOpenReadWrite };

// Failure to open, read, write or resize a file: the file name and the system's text.
class EFileStreamError : public Exception {
public:
    explicit EFileStreamError(std::string message) : Exception(std::move(message)) {}
};

class TBufferedFileStream {
public:
    // Opens (fmCreate: creates or truncates, with rights as the permission bits, 0666 when 0)
    // and starts with buffering on and an empty window at position 0. Throws EFileStreamError.
    TBufferedFileStream(const std::string& fileName, TFileMode mode, uint32_t rights, size_t bufferSize);
    TBufferedFileStream(const std::string& fileName, TFileMode mode, size_t bufferSize)
        : TBufferedFileStream(fileName, mode, 0, bufferSize) {}
    // Writes back a dirty window (errors are swallowed: a destructor does not throw) and closes.
    ~TBufferedFileStream();
    TBufferedFileStream(const TBufferedFileStream&) = delete;
    TBufferedFileStream& operator=(const TBufferedFileStream&) = delete;

    // Copies up to buffer.size() bytes from the position; returns the count (0 at the end).
    size_t Read(std::span<uint8_t> buffer);
    // Writes all of buffer at the position; returns its size.
    size_t Write(std::span<const uint8_t> buffer);
    // New position from the start, the current position or the end of the file (size + offset);
    // a negative result throws EFileStreamError.
    int64_t Seek(int64_t offset, TSeekOrigin origin);
    int64_t Position() const noexcept { return FPosition; }
    // The file's size, counting bytes still in the window.
    int64_t Size();
    // Cuts or extends the file (new bytes are zeros).
    void SetSize(int64_t size);
    // Writes back a dirty window.
    void Flush();

private:
    void WriteBack();
    void Reload();
    void Drop();
    [[noreturn]] void Fail(const char* what) const;

    std::string FFileName;
    int FHandle = -1;
    int64_t FPosition = 0;
    int64_t FWindowStart = 0;
    int64_t FWindowEnd = 0;
    std::vector<uint8_t> FBuffer;  // size() is BufferSize
    bool FDirty = false;
    bool FBuffering = true;
};

}  // namespace halvik
