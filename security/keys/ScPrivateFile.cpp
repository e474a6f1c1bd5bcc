#include "security/keys/ScPrivateFile.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

#include "crypto/ScError.h"

namespace halvik {

namespace {

[[noreturn]] void RaiseFileError(const std::string& what, const std::string& path, int error) {
    std::string message = "Cannot write ";
    message.append(path).append(": ").append(what).append(": ").append(std::strerror(error));
    throw EScError(std::move(message), seInternalError);
}

// Closes a descriptor and removes a temporary file unless released.
struct TTempFile {
    int Fd = -1;
    std::string Path;
    bool Keep = false;
    ~TTempFile() {
        if (Fd >= 0) {
            ::close(Fd);
        }
        if (!Keep && !Path.empty()) {
            ::unlink(Path.c_str());
        }
    }
};

}  // namespace

void WritePrivateFile(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode) {
    const std::filesystem::path target(fileName);
    std::filesystem::path folder = target.parent_path();
    if (folder.empty()) {
        folder = ".";
    }
    TTempFile temp;
    std::string tempName = ".";
    tempName.append(target.filename().string()).append(".XXXXXX");
    std::string pattern = (folder / tempName).string();
    // mkstemp creates the file with mode 0600 whatever the umask; the final mode is set
    // before any byte is written.
    temp.Fd = ::mkstemp(pattern.data());
    if (temp.Fd < 0) {
        RaiseFileError("mkstemp", fileName, errno);
    }
    temp.Path = pattern;
    if (::fchmod(temp.Fd, mode) != 0) {
        RaiseFileError("fchmod", fileName, errno);
    }
    size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(temp.Fd, bytes.data() + written, bytes.size() - written);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            RaiseFileError("write", fileName, errno);
        }
        written += static_cast<size_t>(n);
    }
    if (::fsync(temp.Fd) != 0) {
        RaiseFileError("fsync", fileName, errno);
    }
    if (::close(temp.Fd) != 0) {
        temp.Fd = -1;
        RaiseFileError("close", fileName, errno);
    }
    temp.Fd = -1;
    if (::rename(temp.Path.c_str(), fileName.c_str()) != 0) {
        RaiseFileError("rename", fileName, errno);
    }
    temp.Keep = true;
    // The rename itself is made durable by syncing the folder.
    const int dirFd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
}

}  // namespace halvik
