#pragma once

// Writing files that hold secrets (private keys now; key stores later): created with
// mode 0600 from the start, written to a temporary file in the target's folder, flushed
// to disk, then renamed over the target, so that no reader ever sees a partial file and no
// other user can read it, whatever the umask.

#include <cstdint>
#include <span>
#include <string>
#include <sys/types.h>

namespace halvik {

// Replaces fileName with bytes atomically. mode is the permission of the new file
// (0600 for secrets). Raises EFileStreamError (base/BufferedFileStream.h) when the temporary
// file cannot be created in the folder (a folder that is missing or not writable), EScError
// seInternalError with the system's reason when a later step fails; the target is then
// unchanged and no temporary file is left.
void WritePrivateFile(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode = 0600);

// As WritePrivateFile, but only when fileName does not exist: the whole file appears in one
// step that never replaces (rename with RENAME_NOREPLACE), so of several writers racing for
// one name exactly one wins. False, with nothing written and no temporary file left, when
// the name exists by then.
bool WritePrivateFileIfAbsent(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode = 0600);

// The same written in parts (streamed contents): the work file exists with its mode from
// the constructor on; Commit renames it over fileName; without a Commit (a failure on the
// way) the destructor removes it, so nothing partial is ever left behind.
class TScPrivateFileWriter {
public:
    explicit TScPrivateFileWriter(const std::string& fileName, mode_t mode = 0600);
    ~TScPrivateFileWriter();
    TScPrivateFileWriter(const TScPrivateFileWriter&) = delete;
    TScPrivateFileWriter& operator=(const TScPrivateFileWriter&) = delete;

    void Write(std::span<const uint8_t> bytes);
    void Commit();
    // As Commit, but never over an existing fileName: false (and the work file removed) when
    // the name exists.
    bool CommitIfAbsent();

private:
    void Discard() noexcept;
    // fsync and close of the work file before it takes its name.
    void Flush();
    void SyncFolder() const noexcept;

    std::string FFileName;
    std::string FFolder;
    std::string FTempPath;  // empty once renamed or removed
    int FFd = -1;
};

}  // namespace halvik
