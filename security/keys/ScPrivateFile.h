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

// The work file of a target is "." + the target's file name + a mark + six random letters or
// digits, in the target's folder. Writers mark theirs with PrivateFileTempMark, a name no
// clean-up removes: a writer that takes no lock (sckey export, a key exported by an
// application) may write into a key storage's folder. The file storage marks its own with
// StorageTempMark and removes those that a kill left (security/keystore/ScStorage.cpp);
// builds before these marks wrote "." as the mark. No mark ends a name in an extension, so no
// storage, of this build or an older one, lists a work file as an item.
inline constexpr char PrivateFileTempMark = '-';
inline constexpr char StorageTempMark = '~';

// Replaces fileName with bytes atomically. mode is the permission of the new file
// (0600 for secrets). Raises EFileStreamError (base/BufferedFileStream.h) when the temporary
// file cannot be created in the folder (a folder that is missing or not writable), EScError
// seInternalError with the system's reason when a later step fails; the target is then
// unchanged and no temporary file is left.
void WritePrivateFile(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode = 0600,
                      char tempMark = PrivateFileTempMark);

// As WritePrivateFile, but only when fileName does not exist: the whole file appears in one
// step that never replaces (rename with RENAME_NOREPLACE), so of several writers racing for
// one name exactly one wins. False, with nothing written and no temporary file left, when
// the name exists by then.
bool WritePrivateFileIfAbsent(const std::string& fileName, std::span<const uint8_t> bytes, mode_t mode = 0600,
                              char tempMark = PrivateFileTempMark);

// The same written in parts (streamed contents): the work file exists with its mode from
// the constructor on; Commit renames it over fileName; without a Commit (a failure on the
// way) the destructor removes it, so nothing partial is ever left behind.
class TScPrivateFileWriter {
public:
    explicit TScPrivateFileWriter(const std::string& fileName, mode_t mode = 0600,
                                  char tempMark = PrivateFileTempMark);
    ~TScPrivateFileWriter();
    TScPrivateFileWriter(const TScPrivateFileWriter&) = delete;
    TScPrivateFileWriter& operator=(const TScPrivateFileWriter&) = delete;

    void Write(std::span<const uint8_t> bytes);
    // Closes the work file without flushing it to disk, for a caller that makes many files
    // durable at once (one syncfs) before it commits them; Commit then renames only.
    void CloseUnsynced();
    // With syncFolder false the caller syncs the folder once after many commits.
    void Commit(bool syncFolder = true);
    // As Commit, but never over an existing fileName: false (and the work file removed) when
    // the name exists.
    bool CommitIfAbsent(bool syncFolder = true);
    const std::string& FileName() const { return FFileName; }

private:
    void Discard() noexcept;
    // fsync and close of the work file before it takes its name (nothing once closed).
    void Flush();
    void SyncFolder() const noexcept;

    std::string FFileName;
    std::string FFolder;
    std::string FTempPath;  // empty once renamed or removed
    int FFd = -1;
};

}  // namespace halvik
