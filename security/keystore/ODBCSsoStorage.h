#pragma once

// The wallet storage: keys, certificates and revocation lists of a wallet file, a PKCS#12
// container behind a small wrapper that holds its password (TScPKCS12Processor::
// ReadSsoPassword), so that it opens without a password from the user.
//
// The first request for any list reads the wallet and imports it into all lists at once;
// later requests find the lists made. Saves, deletes and renames do nothing: items added
// through the lists live in memory only, and reading the wallet never counts as a change of a
// read-only storage. Dropping the lists (a change of place or ReadOnly, Invalidate, Clear)
// also forgets the wallet, so the next request reads the file again at its current place. A
// failed read leaves no lists and no reader behind: the next request tries again.
//
// Thread-safe as every storage: the read runs under the storage lock, so threads asking for
// the lists at first use read the file once.

#include <memory>
#include <string>
#include <string_view>

#include "security/keystore/ScPKCS12Processor.h"
#include "security/keystore/ScStorage.h"

namespace halvik {

class TODBCSsoStorage : public TScStorage {
public:
    ~TODBCSsoStorage() override;

    std::shared_ptr<TScStorageList> GetList(TScItemKind kind) override;
    void Invalidate() override;
    // Drops the lists and the reader; the file is left as it is.
    void Clear() override;
    bool RebuildsLists() const override { return false; }
    void CheckReadOnly() const override;

protected:
    TODBCSsoStorage() = default;

    // Reads the wallet into the lists; called under the storage lock with no reader held.
    virtual void LoadWallet() = 0;
    // Opens the container in stream (at its first byte) with password and imports it; the
    // reader is kept until the lists are dropped. Called by LoadWallet.
    void ImportWallet(std::istream& stream, std::string_view password);
    std::vector<TScStoredName> DoGetNames(TScItemKind kind) override;

private:
    std::unique_ptr<TScPKCS12Processor> FReader;  // guarded by FLock; null until the wallet is read
    bool FImporting = false;                      // guarded by FLock
};

// The wallet in a file: <Path>/<FileName>; a Path beginning with "." is taken from the
// directory the process had when the library was loaded.
class TODBCSsoFileStorage final : public TODBCSsoStorage {
public:
    static constexpr std::string_view DefaultFileName = "cwallet.sso";
    static std::shared_ptr<TODBCSsoFileStorage> Create();

    std::string GetPath() const;
    std::string GetFileName() const;
    // Store the value trimmed of characters of code 32 and below; a change drops the lists
    // and the wallet read from the old place.
    void SetPath(std::string_view path);
    void SetFileName(std::string_view fileName);
    // A location whose last component has an extension (other than a lone ".") names the
    // file: Path takes everything up to and including the last "/", FileName the rest.
    // Anything else names the directory, and FileName becomes "cwallet.sso". Both are stored
    // as given (no trimming) and the lists stay: meant for a storage not used yet.
    void SetLocation(std::string_view location);
    // The file LoadWallet opens.
    std::string GetFullFileName() const;
    // Copies Path and FileName through the setters.
    void AssignTo(TODBCSsoFileStorage& target) const;

    TODBCSsoFileStorage() = default;  // for make_shared; use Create

protected:
    // A file that cannot be opened raises EFileStreamError; the wrapper's and the
    // container's errors otherwise.
    void LoadWallet() override;

private:
    std::string FPath = ".";                               // guarded by FLock
    std::string FFileName = std::string(DefaultFileName);  // guarded by FLock
};

}  // namespace halvik
