/*
 * Fills a storage's lists from a wallet file on first use and forgets the wallet when the lists
 * are dropped. A non-null FReader marks the wallet as read: GetList and DoGetNames call LoadWallet
 * only without one, and the file storage's LoadWallet opens the file, takes the password from its
 * wrapper and passes both to ImportWallet. Methods that take FLock run while GetList already holds
 * it, so the lock must be one its owner can take again.
 */
#include "security/keystore/ODBCSsoStorage.h"

#include <cerrno>
#include <cstring>
#include <fstream>

#include "base/BufferedFileStream.h"
#include "base/CRFunctions.h"

namespace halvik {

// --- TODBCSsoStorage -------------------------------------------------------------------------

TODBCSsoStorage::~TODBCSsoStorage() = default;

std::shared_ptr<TScStorageList> TODBCSsoStorage::GetList(TScItemKind kind) {
    std::scoped_lock lock(FLock);
    if (!FReader) {
        LoadWallet();
    }
    return TScStorage::GetList(kind);
}

void TODBCSsoStorage::ImportWallet(std::istream& stream, std::string_view password) {
    // The reader is in place before the import, so that the lists the import makes do not
    // read the wallet again.
    FReader = std::make_unique<TScPKCS12Processor>();
    FImporting = true;
    try {
        FReader->ImportFromStream(stream, password);
        ImportFromPKCS12(*FReader);
    } catch (...) {
        // Must be reset before Invalidate, which otherwise keeps the reader, and the next request
        // would take the failed wallet as read.
        FImporting = false;
        Invalidate();  // no half-read wallet stays behind
        throw;
    }
    FImporting = false;
}

void TODBCSsoStorage::Invalidate() {
    std::scoped_lock lock(FLock);
    TScStorage::Invalidate();
    // During an import the reader is still in use by ImportFromPKCS12, so only the lists are
    // dropped.
    if (!FImporting) {
        FReader.reset();
    }
}

void TODBCSsoStorage::Clear() {
    Invalidate();
}

// Passes while an import runs, so that the wallet's own items can enter the lists of a read-only
// storage.
void TODBCSsoStorage::CheckReadOnly() const {
    std::scoped_lock lock(FLock);
    if (!FImporting) {
        TScStorage::CheckReadOnly();
    }
}

std::vector<TScStoredName> TODBCSsoStorage::DoGetNames(TScItemKind /*kind*/) {
    if (!FReader) {
        LoadWallet();
    }
    return {};  // the import fills the lists directly
}

// --- TODBCSsoFileStorage ---------------------------------------------------------------------

std::shared_ptr<TODBCSsoFileStorage> TODBCSsoFileStorage::Create() {
    return std::make_shared<TODBCSsoFileStorage>();
}

std::string TODBCSsoFileStorage::GetPath() const {
    std::scoped_lock lock(FLock);
    return FPath;
}

std::string TODBCSsoFileStorage::GetFileName() const {
    std::scoped_lock lock(FLock);
    return FFileName;
}

void TODBCSsoFileStorage::SetPath(std::string_view path) { SetText(FPath, path); }

void TODBCSsoFileStorage::SetFileName(std::string_view fileName) { SetText(FFileName, fileName); }

void TODBCSsoFileStorage::SetLocation(std::string_view location) {
    const size_t slash = location.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? location : location.substr(slash + 1);
    const size_t dot = last.rfind('.');
    // A dot anywhere in the last component makes it a file: "/etc/w/my.sso" splits into "/etc/w/"
    // and "my.sso", while "/etc/wallets" is a directory. A bare "my.sso" leaves the path empty.
    const bool namesFile = !last.empty() && dot != std::string_view::npos && last != ".";
    std::scoped_lock lock(FLock);
    if (namesFile) {
        FPath = std::string(location.substr(0, slash == std::string_view::npos ? 0 : slash + 1));
        FFileName = std::string(last);
    } else {
        FPath = std::string(location);
        FFileName = std::string(DefaultFileName);
    }
}

std::string TODBCSsoFileStorage::GetFullFileName() const {
    std::scoped_lock lock(FLock);
    std::string directory = FPath;
    // With a start directory of "/srv", "./w" leads to "/srv/./w/cwallet.sso"; a relative path
    // without the leading dot is left to the current directory at opening.
    if (!directory.empty() && directory[0] == '.' && !StartDirectory().empty()) {
        directory = StartDirectory() + "/" + directory;
    }
    if (!directory.empty() && directory.back() != '/') {
        directory += '/';
    }
    return directory + FFileName;
}

void TODBCSsoFileStorage::AssignTo(TODBCSsoFileStorage& target) const {
    if (&target == this) {
        return;
    }
    // Each getter returns a copy and releases this storage's lock before the target's setter runs,
    // so AssignTo itself does not hold both locks at once.
    target.SetPath(GetPath());
    target.SetFileName(GetFileName());
}

void TODBCSsoFileStorage::LoadWallet() {
    const std::string fileName = GetFullFileName();
    std::ifstream file(fileName, std::ios::binary);
    if (!file) {
        throw EFileStreamError("Cannot open file \"" + fileName + "\". " + std::strerror(errno));
    }
    // Has to come first: it leaves the stream at the container's first byte, where ImportWallet
    // starts reading.
    const TSecretString password = TScPKCS12Processor::ReadSsoPassword(file);
    ImportWallet(file, password);
}

}  // namespace halvik
