/*
 * Replaces or creates a file so that its final name never shows half-written content. The bytes go
 * to a temporary file in the target's folder, which is synced, closed and then renamed over the
 * target. FFd and FTempPath hold the state: an open descriptor allows writing, and a non-empty
 * path means there is still a temporary file to commit or remove. The order is construct, Write,
 * optionally CloseUnsynced, then one commit; a writer destroyed before that removes its temporary
 * file.
 */
#include "security/keys/ScPrivateFile.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "base/BufferedFileStream.h"
#include "crypto/ScError.h"

namespace halvik {

namespace {

// The error number is a parameter because cleanup calls made before the throw can overwrite errno.
[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int error) {
    std::string message = "Cannot write ";
    message.append(path).append(": ").append(what).append(": ").append(std::strerror(error));
    throw EScError(std::move(message), seInternalError);
}

}  // namespace

// The temporary file shares the target's folder because rename cannot cross file systems. With
// fileName "keys/id" and tempMark '~' the pattern is "keys/.id~XXXXXX", whose six X characters
// mkstemp replaces in place.
TScPrivateFileWriter::TScPrivateFileWriter(const std::string& fileName, mode_t mode, char tempMark)
    : FFileName(fileName) {
    const std::filesystem::path target(fileName);
    std::filesystem::path folder = target.parent_path();
    // A bare name such as "id" has no parent path, and SyncFolder later needs a folder it can
    // open.
    if (folder.empty()) {
        folder = ".";
    }
    FFolder = folder.string();
    std::string tempName = ".";
    tempName.append(target.filename().string()).append(1, tempMark).append("XXXXXX");
    std::string pattern = (folder / tempName).string();
    // mkstemp creates the file (O_EXCL) with mode 0600 whatever the umask; the final mode
    // is set before any byte is written.
    FFd = ::mkstemp(pattern.data());
    if (FFd < 0) {
        // The one file-creation error of the tree's file streams: callers that fall back to
        // keeping things in memory (the SSH client's key storage) catch exactly this class.
        std::string message = "Cannot create a file in the folder of ";
        message.append(fileName).append(": ").append(std::strerror(errno));
        throw EFileStreamError(std::move(message));
    }
    // Recorded before fchmod so that Discard can unlink the file if that call fails.
    FTempPath = pattern;
    if (::fchmod(FFd, mode) != 0) {
        const int error = errno;
        // The destructor does not run when a constructor throws, so the cleanup has to happen
        // here.
        Discard();
        RaiseFileError("fchmod", fileName, error);
    }
}

TScPrivateFileWriter::~TScPrivateFileWriter() {
    Discard();
}

// Resets each field after releasing it, so repeated calls do nothing, and neither does the
// destructor after a successful commit.
void TScPrivateFileWriter::Discard() noexcept {
    if (FFd >= 0) {
        ::close(FFd);
        FFd = -1;
    }
    if (!FTempPath.empty()) {
        ::unlink(FTempPath.c_str());
        FTempPath.clear();
    }
}

void TScPrivateFileWriter::Write(std::span<const uint8_t> bytes) {
    if (FFd < 0) {
        throw EScError(seInvalidInputArgs);
    }
    size_t written = 0;
    // write may accept fewer bytes than asked, so the loop continues from the count reached; a
    // call interrupted by a signal is repeated.
    while (written < bytes.size()) {
        const ssize_t n = ::write(FFd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            RaiseFileError("write", FFileName, errno);
        }
        written += static_cast<size_t>(n);
    }
}

// Keeps FTempPath, so a commit can still follow, but further Write calls throw.
void TScPrivateFileWriter::CloseUnsynced() {
    if (FFd < 0) {
        throw EScError(seInvalidInputArgs);
    }
    const int fd = FFd;
    // Cleared before close so that a failed close is not followed by a second one in Discard,
    // which could hit a reused descriptor number.
    FFd = -1;
    if (::close(fd) != 0) {
        RaiseFileError("close", FFileName, errno);
    }
}

void TScPrivateFileWriter::Flush() {
    // An empty path means the file was already committed or discarded, so a second commit ends
    // here.
    if (FTempPath.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    if (FFd < 0) {
        return;  // closed by CloseUnsynced: the caller made it durable
    }
    // Syncing before the rename keeps a crash from leaving the final name on incomplete data.
    if (::fsync(FFd) != 0) {
        RaiseFileError("fsync", FFileName, errno);
    }
    const int fd = FFd;
    FFd = -1;
    if (::close(fd) != 0) {
        RaiseFileError("close", FFileName, errno);
    }
}

// Failures are not reported, as the rename has already taken effect by then.
void TScPrivateFileWriter::SyncFolder() const noexcept {
    // The rename itself is made durable by syncing the folder.
    const int dirFd = ::open(FFolder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

void TScPrivateFileWriter::Commit(bool syncFolder) {
    Flush();
    if (::rename(FTempPath.c_str(), FFileName.c_str()) != 0) {
        RaiseFileError("rename", FFileName, errno);
    }
    // The temporary name no longer belongs to this writer, so the destructor must not unlink it.
    FTempPath.clear();
    if (syncFolder) {
        SyncFolder();
    }
}

bool TScPrivateFileWriter::CommitIfAbsent(bool syncFolder) {
    Flush();
    // The kernel checks for the target and renames in one step, so a file created by another
    // process in the meantime is not overwritten.
    if (::renameat2(AT_FDCWD, FTempPath.c_str(), AT_FDCWD, FFileName.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            Discard();
            return false;
        }
        RaiseFileError("rename", FFileName, error);
    }
    FTempPath.clear();
    if (syncFolder) {
        SyncFolder();
    }
    return true;
}

// If writing or committing throws before the rename, the writer's destructor removes the temporary
// file and an existing target keeps its old content.
void WritePrivateFile(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode,
                      char tempMark) {
    TScPrivateFileWriter file(fileName, mode, tempMark);
    file.Write(bytes);
    file.Commit();
}

// The bytes are written and synced before the target is checked, so a false result still costs a
// full write.
bool WritePrivateFileIfAbsent(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode,
                              char tempMark) {
    TScPrivateFileWriter file(fileName, mode, tempMark);
    file.Write(bytes);
    return file.CommitIfAbsent();
}

}  // namespace halvik
