/*
 * Drives a buffered file stream and a plain byte vector through the same random operations and
 * compares results, position and size after each step. The stream lives in an inner scope, so it
 * is destroyed before the file is read back and compared with the vector. A second test covers
 * refused opens, seeks and sizes, and checks that the stream still works after them. The temporary
 * file object must outlive the stream that uses its name.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <random>

#include "base/BufferedFileStream.h"

namespace halvik {
namespace {

class TempFile {
public:
    TempFile() {
        // mkstemp replaces the six X characters in place, so this has to be a writable array and
        // not a pointer to a literal.
        char name[] = "/tmp/halvik-bfs-XXXXXX";
        const int fd = mkstemp(name);
        // Only the name is needed. The empty file stays on disk for the stream to open by name.
        close(fd);
        FName = name;
    }
    ~TempFile() { unlink(FName.c_str()); }
    const std::string& Name() const { return FName; }
    // Reads through a separate handle, so it sees only bytes the stream has already passed on to
    // the file.
    std::vector<uint8_t> Contents() const {
        std::ifstream in(FName, std::ios::binary);
        return std::vector<uint8_t>(std::istreambuf_iterator<char>(in), {});
    }

private:
    std::string FName;
};

// Random reads, writes, seeks and resizes, small and larger than the window, against a plain
// byte vector as the model; the file on disk must match it at the end.
TEST(TBufferedFileStream, BehavesLikeAPlainFile) {
    // With a one-byte buffer, transfers of two or more bytes cannot fit the window; with 64 many
    // stay inside it.
    for (size_t bufferSize : {1u, 7u, 64u}) {
        TempFile file;
        std::vector<uint8_t> model;
        int64_t position = 0;
        // The fixed seed makes a failing step number repeat on the next run.
        std::mt19937 rng(static_cast<unsigned>(bufferSize));
        {
            TBufferedFileStream stream(file.Name(), TFileMode::fmCreate, bufferSize);
            for (int step = 0; step < 3000; ++step) {
                // Values 0-3 write, 4-6 read, 7-8 seek and 9 resizes.
                const int op = static_cast<int>(rng() % 10);
                // For a buffer of 7, one draw in four gives 0 to 25 bytes and the others 0 to 8.
                // Zero lengths are part of the test.
                const size_t length =
                    rng() % 4 == 0 ? rng() % (3 * bufferSize + 5) : rng() % (bufferSize + 2);
                SCOPED_TRACE("step " + std::to_string(step) + " op " + std::to_string(op));
                if (op < 4) {
                    std::vector<uint8_t> data(length);
                    for (auto& b : data) {
                        b = static_cast<uint8_t>(rng());
                    }
                    ASSERT_EQ(stream.Write(data), length);
                    // A seek may have left the position past the end. With size 10, position 14
                    // and length 3 the model grows to 17, and bytes 10 to 13 become zero. An empty
                    // write must not extend the file.
                    if (length > 0 && model.size() < static_cast<size_t>(position) + length) {
                        model.resize(static_cast<size_t>(position) + length, 0);
                    }
                    std::copy(data.begin(), data.end(), model.begin() + position);
                    position += static_cast<int64_t>(length);
                } else if (op < 7) {
                    // The filler exposes bytes that are counted as read but were not stored.
                    std::vector<uint8_t> data(length, 0xEE);
                    const size_t got = stream.Read(data);
                    const size_t available = static_cast<size_t>(position) < model.size()
                                                 ? model.size() - static_cast<size_t>(position)
                                                 : 0;
                    // A window read may stop at the window's end; never past the data.
                    ASSERT_LE(got, std::min(length, available));
                    if (length > 0 && available > 0) {
                        ASSERT_GT(got, 0u);  // a read with data ahead always makes progress
                    }
                    ASSERT_TRUE(std::equal(data.begin(), data.begin() + static_cast<std::ptrdiff_t>(got),
                                           model.begin() + position));
                    // Advances by what was read, not by what was asked for, because short reads
                    // are allowed.
                    position += static_cast<int64_t>(got);
                } else if (op < 9) {
                    const int64_t size = static_cast<int64_t>(model.size());
                    const int kind = static_cast<int>(rng() % 3);
                    int64_t target;
                    if (kind == 0) {
                        target = static_cast<int64_t>(rng() % (model.size() + 2 * bufferSize + 1));
                        ASSERT_EQ(stream.Seek(target, TSeekOrigin::soBeginning), target);
                    } else if (kind == 1) {
                        // The step ranges from minus to plus one buffer length. At position 3 a
                        // delta of -5 is clamped to target 0, so Seek receives -3.
                        const int64_t delta = static_cast<int64_t>(rng() % (2 * bufferSize + 1)) -
                                              static_cast<int64_t>(bufferSize);
                        target = std::max<int64_t>(0, position + delta);
                        ASSERT_EQ(stream.Seek(target - position, TSeekOrigin::soCurrent), target);
                    } else {
                        const int64_t back = static_cast<int64_t>(rng() % (model.size() + 1));
                        target = size - back;
                        ASSERT_EQ(stream.Seek(-back, TSeekOrigin::soEnd), target);
                    }
                    position = target;
                } else {
                    // The size may shrink below the position. The position is expected to stay
                    // where it was, which the check after the branches confirms.
                    const size_t newSize = rng() % (model.size() + 2 * bufferSize + 1);
                    stream.SetSize(static_cast<int64_t>(newSize));
                    model.resize(newSize, 0);
                }
                ASSERT_EQ(stream.Position(), position);
                ASSERT_EQ(stream.Size(), static_cast<int64_t>(model.size()));
            }
        }
        EXPECT_EQ(file.Contents(), model) << "buffer " << bufferSize;
    }
}

TEST(TBufferedFileStream, ReportsOpenFailuresAndNegativeSeeks) {
    EXPECT_THROW(TBufferedFileStream("/nonexistent/dir/file", TFileMode::fmOpenRead, 16), EFileStreamError);
    TempFile file;
    TBufferedFileStream stream(file.Name(), TFileMode::fmCreate, 16);
    EXPECT_THROW(stream.Seek(-1, TSeekOrigin::soBeginning), EFileStreamError);
    EXPECT_THROW(stream.SetSize(-5), EFileStreamError);
    const std::vector<uint8_t> data = {1, 2, 3};
    stream.Write(data);
    // The stream is still open here, so the bytes must be flushed before another handle can be
    // expected to see them. Finding exactly three bytes also shows that the refused calls moved
    // nothing.
    stream.Flush();
    EXPECT_EQ(file.Contents(), data);
}

}  // namespace
}  // namespace halvik
