/*
 * Serves small reads and writes from one in-memory window over the file and sends large ones
 * straight to the descriptor. FBuffer holds the file's bytes from FWindowStart up to, but not
 * including, FWindowEnd, and FDirty marks bytes not yet written to the file. Transfers use pread
 * and pwrite with explicit offsets, so FPosition alone decides where they happen. WriteBack saves
 * pending bytes before the window moves; Reload then fills it from FPosition, while Drop leaves it
 * empty there.
 */
#include "base/BufferedFileStream.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace halvik {

namespace {

int OpenFlags(TFileMode mode) {
    switch (mode) {
        case TFileMode::fmCreate:
            return O_RDWR | O_CREAT | O_TRUNC;
        case TFileMode::fmOpenRead:
            return O_RDONLY;
        case TFileMode::fmOpenWrite:
            return O_WRONLY;
        case TFileMode::fmOpenReadWrite:
            return O_RDWR;
    }
    return O_RDONLY;
}

}  // namespace

// A buffer size of 0 becomes 1, so every non-empty transfer then takes the direct path.
TBufferedFileStream::TBufferedFileStream(const std::string& fileName, TFileMode mode, uint32_t rights,
                                         size_t bufferSize)
    : FFileName(fileName), FBuffer(bufferSize == 0 ? 1 : bufferSize) {
    const mode_t permissions = rights == 0 ? 0666 : static_cast<mode_t>(rights);
    FHandle = open(fileName.c_str(), OpenFlags(mode) | O_CLOEXEC, permissions);
    if (FHandle < 0) {
        throw EFileStreamError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    }
}

TBufferedFileStream::~TBufferedFileStream() {
    // A write error is lost here; a caller that must know about it has to call Flush first.
    try {
        WriteBack();
    } catch (...) {
        // Nothing can be reported from a destructor; the data was already at risk.
    }
    close(FHandle);
}

// Takes its text from errno, so it must run before another call can change that; checks that fail
// without a system call set errno themselves.
void TBufferedFileStream::Fail(const char* what) const {
    throw EFileStreamError(std::string(what) + " \"" + FFileName + "\": " + std::strerror(errno));
}

void TBufferedFileStream::WriteBack() {
    if (!FDirty) {
        return;
    }
    size_t done = 0;
    const size_t length = static_cast<size_t>(FWindowEnd - FWindowStart);
    while (done < length) {
        const ssize_t n = pwrite(FHandle, FBuffer.data() + done, length - done,
                                 static_cast<off_t>(FWindowStart) + static_cast<off_t>(done));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            Fail("Cannot write file");
        }
        done += static_cast<size_t>(n);
    }
    // Cleared only after the last byte is out, so after a failure the window stays dirty and the
    // next WriteBack starts over from its beginning.
    FDirty = false;
}

void TBufferedFileStream::Reload() {
    WriteBack();
    size_t got = 0;
    while (got < FBuffer.size()) {
        const ssize_t n = pread(FHandle, FBuffer.data() + got, FBuffer.size() - got,
                                static_cast<off_t>(FPosition) + static_cast<off_t>(got));
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            if (errno == EBADF) {
                break;  // a write-only file: the window starts empty
            }
            Fail("Cannot read file");
        }
        if (n == 0) {
            break;
        }
        got += static_cast<size_t>(n);
    }
    FWindowStart = FPosition;
    FWindowEnd = FPosition + static_cast<int64_t>(got);
}

void TBufferedFileStream::Drop() {
    WriteBack();
    FWindowStart = FPosition;
    FWindowEnd = FPosition;
}

size_t TBufferedFileStream::Read(std::span<uint8_t> buffer) {
    const size_t n = buffer.size();
    if (n == 0) {
        return 0;
    }
    if (!FBuffering || n >= FBuffer.size()) {
        // The direct read takes its bytes from the file, so pending ones must be there first. The
        // window itself stays valid.
        WriteBack();
        size_t got = 0;
        while (got < n) {
            const ssize_t r = pread(FHandle, buffer.data() + got, n - got,
                                    static_cast<off_t>(FPosition) + static_cast<off_t>(got));
            if (r < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("Cannot read file");
            }
            if (r == 0) {
                break;
            }
            got += static_cast<size_t>(r);
        }
        FPosition += static_cast<int64_t>(got);
        return got;
    }
    // A request that runs past the window moves it: with a full 4096-byte window at 0 and position
    // 4090, reading 10 bytes reloads from 4090.
    if (FPosition < FWindowStart || FPosition + static_cast<int64_t>(n) > FWindowEnd) {
        Reload();
    }
    // After a reload the window is too short only when the file ends early, so count may be less
    // than n, down to 0.
    const size_t count =
        static_cast<size_t>(std::min<int64_t>(static_cast<int64_t>(n), FWindowEnd - FPosition));
    std::memcpy(buffer.data(), FBuffer.data() + (FPosition - FWindowStart), count);
    FPosition += static_cast<int64_t>(count);
    return count;
}

size_t TBufferedFileStream::Write(std::span<const uint8_t> buffer) {
    const size_t n = buffer.size();
    if (n == 0) {
        return 0;
    }
    if (!FBuffering || n >= FBuffer.size()) {
        // Drop rather than WriteBack, because the window could otherwise keep old copies of the
        // bytes being replaced.
        Drop();
        size_t done = 0;
        while (done < n) {
            const ssize_t w = pwrite(FHandle, buffer.data() + done, n - done,
                                     static_cast<off_t>(FPosition) + static_cast<off_t>(done));
            if (w < 0) {
                if (errno == EINTR) {
                    continue;
                }
                Fail("Cannot write file");
            }
            done += static_cast<size_t>(w);
        }
        FPosition += static_cast<int64_t>(n);
        // An empty window at the new position lets a following small write start without a Reload.
        FWindowStart = FWindowEnd = FPosition;
        return n;
    }
    // Reload when the bytes would leave the window's reach, or would leave a gap after its end
    // (the gap would be written back as stale buffer bytes).
    if (FPosition < FWindowStart || FPosition > FWindowEnd ||
        FPosition + static_cast<int64_t>(n) > FWindowStart + static_cast<int64_t>(FBuffer.size())) {
        Reload();
    }
    std::memcpy(FBuffer.data() + (FPosition - FWindowStart), buffer.data(), n);
    FDirty = true;
    FPosition += static_cast<int64_t>(n);
    // With a window from 0 to 5 and 3 bytes written at 4, the end grows to 7; overwriting inside
    // the window leaves it alone.
    if (FPosition > FWindowEnd) {
        FWindowEnd = FPosition;
    }
    return n;
}

int64_t TBufferedFileStream::Seek(int64_t offset, TSeekOrigin origin) {
    int64_t target;
    if (origin == TSeekOrigin::soEnd) {
        Drop();
        target = Size() + offset;
    } else {
        target = origin == TSeekOrigin::soBeginning ? offset : FPosition + offset;
    }
    if (target < 0) {
        errno = EINVAL;
        Fail("Cannot seek before the start of file");
    }
    // The window's end counts as inside, so appending there goes on in the same buffer.
    if (target < FWindowStart || target > FWindowEnd) {
        Drop();
        FWindowStart = FWindowEnd = target;
    }
    FPosition = target;
    return FPosition;
}

int64_t TBufferedFileStream::Size() {
    struct stat st {};
    if (fstat(FHandle, &st) != 0) {
        Fail("Cannot get the size of file");
    }
    const int64_t fileSize = static_cast<int64_t>(st.st_size);
    // With 100 bytes on disk and a dirty window from 90 to 130, the size is 130.
    return FDirty && FWindowEnd > fileSize ? FWindowEnd : fileSize;
}

void TBufferedFileStream::SetSize(int64_t size) {
    if (size < 0) {
        errno = EINVAL;
        Fail("Cannot set a negative size for file");
    }
    // A window reaching past the new size is written back, so that its part below the cut
    // survives, and then emptied. Otherwise its content stays usable. FPosition does not move; a
    // Read beyond the new end returns 0.
    if (size < FWindowEnd) {
        Drop();
    } else {
        WriteBack();
    }
    FBuffering = false;
    const int r = ftruncate(FHandle, static_cast<off_t>(size));
    FBuffering = true;
    if (r != 0) {
        Fail("Cannot set the size of file");
    }
    if (FWindowEnd > size) {
        FWindowStart = FWindowEnd = FPosition;
    }
}

void TBufferedFileStream::Flush() {
    WriteBack();
}

}  // namespace halvik
