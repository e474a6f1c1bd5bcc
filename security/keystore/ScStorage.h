#pragma once

// Key storages: named keys, users, certificates and revocation lists kept in memory (TScMemoryStorage) or one file per item in a directory (TScFileStorage).
//
// A storage holds four lists (security/keys/ScStorageItem.h), made on first use and filled
// with the names the back end reports; each list makes an item object when it is first
// asked for and loads it from here. Lists are dropped (Invalidate) when the storage's place
// or ReadOnly changes and when it is destroyed: their items are detached, never freed while
// someone holds them.
//
// Ownership: storages are shared-owned (make them with Create); lists refer to their storage
// weakly. Thread-safe: the storage lock (re-entrant) serialises every back-end call and the
// making and dropping of lists; it comes before every list and item lock.

#include <array>
#include <chrono>
#include <cstdint>
#include <istream>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/ScUtils.h"
#include "crypto/SecureMemory.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorageItem.h"
#include "security/keystore/ScUser.h"
#include "security/x509/ScCRL.h"
#include "security/x509/ScCRLSource.h"
#include "security/x509/ScCertificate.h"

namespace halvik {

class TScPKCS12Processor;
class TScPrivateFileWriter;
struct TScPKCS12Bag;

class TScStorage : public IScItemStorage, public std::enable_shared_from_this<TScStorage> {
public:
    ~TScStorage() override;
    TScStorage(const TScStorage&) = delete;
    TScStorage& operator=(const TScStorage&) = delete;

    // The lists, made and filled from the back end on first use.
    std::shared_ptr<TScKeyList> GetKeys();
    std::shared_ptr<TScUserList> GetUsers();
    std::shared_ptr<TScCertificateList> GetCertificates();
    std::shared_ptr<TScCRLList> GetCRLs();

    // Drops the lists (their items are detached); the next request makes them again.
    virtual void Invalidate();

    bool GetReadOnly() const;
    // A change drops the lists.
    void SetReadOnly(bool readOnly);
    // Whether user records keep the plain password (the digest is kept either way).
    bool GetStoreUserPassword() const;
    void SetStoreUserPassword(bool store);

    // Events that may overrule the user store's answer (accept in, accept out).
    using TScCheckUserPass =
        std::function<void(TScStorage& sender, TScSSHConnectionInfo& info, std::string_view password, bool& accept)>;
    using TScCheckUserKey =
        std::function<void(TScStorage& sender, TScSSHConnectionInfo& info, const TScKey& key, bool& accept)>;
    void SetOnCheckUserPass(TScCheckUserPass event);
    void SetOnCheckUserKey(TScCheckUserKey event);
    // Under the storage lock: with accept true on entry the user named info.UserName() in
    // Users decides (an unknown user is refused), then the event, when set, may change the
    // answer. A caller passing false leaves the decision to the event.
    void CheckUserPass(TScSSHConnectionInfo& info, std::string_view password, bool& accept);
    void CheckUserKey(TScSSHConnectionInfo& info, const TScKey& key, bool& accept);

    // Deletes every item of the storage (read-only check first) and drops the lists.
    virtual void Clear() = 0;

    // Adds the keys, then the certificates, then the revocation lists that a PKCS#12 reader
    // collected, each bag's object under its friendly name, and takes the objects out of the
    // bags. A bag whose object equals an item of its list is passed over (importing one
    // container twice adds nothing). The friendly name is trimmed of characters of code 32
    // and below first; a name that comes out empty or breaks the storage's name rules is
    // replaced by the kind word ("key", "crt", "crl") and "0", and a name in use by the kind
    // word and the first counter from 1 whose name is free. Raises the save errors of the
    // lists (the items added before stay).
    void ImportFromPKCS12(TScPKCS12Processor& processor);
    // Reads a container (TScPKCS12Processor) with the password and imports it.
    void ImportFromPKCS12Stream(std::istream& stream, std::string_view password);
    void ImportFromPKCS12File(const std::string& fileName, std::string_view password);

    // The bytes an item is stored as: a private key as encrypted PKCS#8 (password and
    // algorithm; seCipherNotSupported for a cipher other than the four CBC ones, nothing
    // written), a public key as PKCS#1 PEM, certificates and revocation lists as PEM, a
    // user as a record in lines of 64 ("QKE2" under the password, "QKP2" without;
    // seCipherNotSupported for a counter-mode algorithm with a password). seObjNotReady for
    // an item without data; seInvalidInputArgs for another class.
    static TSecureBytes SaveItemToBytes(const TScStorageItem& item, TScSymmetricAlgorithm algorithm,
                                        std::string_view password, bool storeUserPassword = true);
    // Reads an item from its stored bytes (nothing while the item is loading). Keys: a key
    // record (kind 1) or any key file the key import reads, with password; certificates and
    // revocation lists: PEM or DER. seWrongDataFormat for 4 bytes or fewer, for a damaged
    // record; the readers' errors otherwise. Users must be records. A failed read leaves
    // the item without data.
    static void LoadItemFromBytes(TScStorageItem& item, std::span<const uint8_t> data,
                                  TScSymmetricAlgorithm algorithm, std::string_view password);

    // --- IScItemStorage ---
    std::recursive_mutex& StorageLock() const override { return FLock; }
    void CheckReadOnly() const override;
    void CheckItemName(std::string_view name) const override;
    void LoadItem(TScStorageItem& item, const std::string& location) override;
    std::string SaveItem(TScStorageItem& item, const std::string& location) override;
    std::string SaveNewItem(TScStorageItem& item) override;
    void DeleteItem(TScItemKind kind, const std::string& name, const std::string& location) override;
    std::string RenameItem(TScItemKind kind, const std::string& name, const std::string& location,
                           const std::string& newName, bool mustExist) override;
    std::vector<TScStoredName> GetNames(TScItemKind kind) override;
    std::shared_ptr<TScStorageList> GetList(TScItemKind kind) override;

    // The working directory when the library was loaded (empty when it could not be read):
    // storage paths beginning with "." are taken from it.
    static const std::string& StartDirectory();

protected:
    TScStorage() = default;

    // The back end, called under the storage lock (the read-only check is done). Here the
    // lists are the only record of the items (the memory storage): a load finds nothing
    // (seObjectNotFound), and saves, deletes, renames and listings have nothing to do.
    virtual void DoLoadItem(TScStorageItem& item, const std::string& location);
    virtual std::string DoSaveItem(TScStorageItem& item, const std::string& location);
    // An item new to its list; here as DoSaveItem with no location.
    virtual std::string DoSaveNewItem(TScStorageItem& item);
    virtual void DoDeleteItem(TScItemKind kind, const std::string& name, const std::string& location);
    virtual std::string DoRenameItem(TScItemKind kind, const std::string& name, const std::string& location,
                                     const std::string& newName, bool mustExist);
    virtual std::vector<TScStoredName> DoGetNames(TScItemKind kind);

    // Around the saves of an import (ImportFromPKCS12, under the storage lock): a back end may
    // hold what those saves share, and commit what they wrote, until EndImport. Nested pairs
    // count. Nothing here.
    virtual void BeginImport() {}
    // Ends the pair; with commit false (the import raised) it raises nothing.
    virtual void EndImport(bool /*commit*/) {}

    void SetReadOnlyKeepingLists(bool readOnly);
    // Stores value trimmed of characters of code 32 and below in a text setting guarded by
    // the storage lock; a change drops the lists.
    void SetText(std::string& field, std::string_view value);
    void ImportBags(TScStorageList& list, std::vector<TScPKCS12Bag>& bags, std::string_view kindWord);
    // The lists made so far (null where not); for Clear.
    std::shared_ptr<TScStorageList> ListIfMade(TScItemKind kind) const;

    // The storage lock: guards the lists, the settings and every back-end call. Re-entrant:
    // a list operation holds it across its calls, and a load may save.
    mutable std::recursive_mutex FLock;

private:
    std::array<std::shared_ptr<TScStorageList>, 4> FLists;  // guarded by FLock; by TScItemKind
    bool FReadOnly = false;                                  // guarded by FLock
    bool FStoreUserPassword = true;                          // guarded by FLock
    TScCheckUserPass FOnCheckUserPass;                       // guarded by FLock
    TScCheckUserKey FOnCheckUserKey;                         // guarded by FLock
};

// Items kept only in memory: the lists are the storage. Loading an item that lost its data
// raises seObjectNotFound; saves, renames and deletes change nothing but the lists.
class TScMemoryStorage final : public TScStorage {
public:
    static std::shared_ptr<TScMemoryStorage> Create();
    void Clear() override;
    bool RebuildsLists() const override { return false; }

    TScMemoryStorage() = default;  // for make_shared; use Create
};

// One file per item in a directory: <Path>/<name>.<extension of its kind>. Files are written
// through WritePrivateFile (mode 0600, temporary file, fsync, rename), so a reader or a crash
// never sees a partial file; missing directories are made with mode 0700. Item names with a
// path separator, NUL or a control character, and the names "." and "..", are refused
// (seInvalidInputArgs), so no name reaches outside the directory; so is a name whose longest
// file (the password change's temporary side file: name, extension and 21 bytes) would pass
// the file-name limit (NAME_MAX). New names may not start with "." (the storage's own files
// are the hidden ones); an item stored under such a name before stays listed and usable.
//
// An import (ImportFromPKCS12) takes the lock once, when it first writes, and holds it to the
// end: the directory is read once into a set of its names (case-folded), which the import's
// own saves keep up to date, and the clean-up runs once. Its files are written whole under
// their temporary names, made durable together (one syncfs) and only then renamed into
// place, so a kill leaves whole items only (and temporary files, which the next writer
// removes). Other writers wait at most LockWaitSeconds: after ImportHoldLimit the import
// commits what it wrote, lets the lock go for a moment and takes it again, reading the
// directory anew.
//
// Several storages may work on one directory (in one process or several): every read sees a
// whole old or new file. Nothing is cached: an item is read when its list makes it. Every
// writer (saves, renames, deletes, Clear, ChangePassword) holds an advisory lock on the
// directory's ".lock" file while it works, so that a save waits for a password change and
// the other way round (a wait of more than LockWaitSeconds raises). A save of a private key
// or user checks under the lock that the storage's password still opens a stored private
// key; when another writer changed it meanwhile the save raises seBrokenKey ("the storage
// password does not open its keys") and writes nothing. Names compare without regard to case,
// as in the lists: a new item is written only when no stored file of its kind has its name in
// any case, whichever storage or process wrote it (seDuplicateObjName otherwise), a rename
// onto such a name raises seObjectAlreadyExists, and a save that replaces whatever holds the
// name writes over the stored file. A directory that already holds two names differing only
// in case (written before) lists both; each loads its own file, by its exact name.
//
// A password change cut short by a crash leaves its side files behind; the next writer, or
// the next listing of a storage that is not read-only, finishes it (when every item was
// written under the new password before the crash) or undoes it (when not), under the lock,
// so that every item opens under one password. GetLastRecovery tells what was done. The
// next writer also removes the temporary files of saves killed before their commit: those
// marked as the storage's own (StorageTempMark, security/keys/ScPrivateFile.h), and those of
// the builds before (marked "." as a user's ".mynotes.key.backup" is) only where the item they
// stand for is stored. Files of other writers and users are left alone.
class TScFileStorage : public TScStorage {
public:
    static constexpr int LockWaitSeconds = 60;
    // Bytes the longest file name derived from an item's name adds to the name and its
    // extension (with the extension's dot): the side file's "." and ".newpassword", and
    // the temporary file's "." and a mark and six random characters around that.
    static constexpr size_t SideFileOverhead = 21;

    // What the storage found of an interrupted password change and did with it.
    enum class TScRecovery : uint8_t {
        rcNone,       // nothing to repair
        rcCompleted,  // the change was finished: the items are under the new password (the
                      // one that change was given)
        rcUndone,     // the change was undone: its side files were removed, the items are
                      // under the old password
    };

    // One entry of the directory as read: its name, and whether it is a regular file (or a
    // link to one), as an item's file must be.
    struct TScFolderEntry {
        std::string Name;
        bool Regular = false;
    };

    static std::shared_ptr<TScFileStorage> Create();
    // The process's revocation-list cache on a directory, for TScCRLSource::Cache: one
    // storage per directory, kept for the life of the process; null for an empty directory
    // (no file cache: HOME unset or empty).
    static std::shared_ptr<TScFileStorage> CRLCache(const std::string& directory = TScCRLSource::DefaultCacheDir());

    std::string GetPassword() const;
    void SetPassword(std::string_view password);
    TScSymmetricAlgorithm GetAlgorithm() const;
    void SetAlgorithm(TScSymmetricAlgorithm algorithm);
    // The directory: a path beginning with "." (and the empty path) is taken from the
    // directory the process had when the library was loaded. The setters trim leading and
    // trailing blanks and control characters and drop the lists on a change.
    std::string GetPath() const;
    void SetPath(std::string_view path);
    std::string GetKeyExt() const;
    void SetKeyExt(std::string_view ext);
    std::string GetUserExt() const;
    void SetUserExt(std::string_view ext);
    std::string GetCertificateExt() const;
    void SetCertificateExt(std::string_view ext);
    std::string GetCRLExt() const;
    void SetCRLExt(std::string_view ext);

    // The directory Path names, resolved as above.
    std::string GetFullPath() const;

    // Copies ReadOnly (the lists stay), Algorithm, Password, Path and the extensions.
    void AssignTo(TScFileStorage& target) const;

    // Re-encrypts every stored private key (and user) with newPassword. Each item is read
    // with the current password and written beside its file first; only when all are
    // written are they renamed over the originals, each original kept under a second name
    // (a hard link) until all renames are done. On a failure, the renamed items get their
    // originals back and the new files are removed, so everything stays readable with the
    // current password. After a crash each file is whole under one of the two.
    // seChangingReadOnlyStorage on a read-only storage. A change interrupted before (see
    // above) is finished or undone first; when the items then open under newPassword rather
    // than the current password, the change is taken as done and only Password changes.
    // seBrokenKey when neither opens the stored keys.
    void ChangePassword(std::string_view newPassword);

    // What the last repair of an interrupted password change did (rcNone when there was
    // none since this storage was made).
    TScRecovery GetLastRecovery() const;

    // Writes item's file only when no file of its name exists yet (the directory made as for
    // any save): true when written, false when the name was taken, by this process or
    // another, even a moment before. Several first writers of one name thus leave exactly
    // one file, and the others read it. The item is not added to a list; the lists are
    // dropped, so that the next request sees the file. seChangingReadOnlyStorage on a
    // read-only storage; the file-creation error of an unwritable directory passes on.
    bool SaveItemIfAbsent(TScStorageItem& item);

    void Clear() override;
    bool RebuildsLists() const override { return true; }
    void CheckItemName(std::string_view name) const override;

    TScFileStorage();  // for make_shared; use Create
    ~TScFileStorage() override;

protected:
    void DoLoadItem(TScStorageItem& item, const std::string& location) override;
    std::string DoSaveItem(TScStorageItem& item, const std::string& location) override;
    std::string DoSaveNewItem(TScStorageItem& item) override;
    void DoDeleteItem(TScItemKind kind, const std::string& name, const std::string& location) override;
    std::string DoRenameItem(TScItemKind kind, const std::string& name, const std::string& location,
                             const std::string& newName, bool mustExist) override;
    std::vector<TScStoredName> DoGetNames(TScItemKind kind) override;

    // Writes one file whole (WritePrivateFile); the one place files are written, so that a
    // test can make the k-th write fail.
    virtual void WriteItemFile(const std::string& fileName, std::span<const uint8_t> bytes);
    // Writes a new item's file only when its name is free (WritePrivateFileIfAbsent): false
    // when it is taken. The one place new items are written, for the same tests.
    virtual bool WriteNewItemFile(const std::string& fileName, std::span<const uint8_t> bytes);
    // Moves from over to (rename); raises the system error. The one place ChangePassword
    // replaces an item's file, so that a test can make the k-th replacement fail.
    virtual void ReplaceItemFile(const std::string& from, const std::string& to);
    // The entries of the directory, sorted by name (none when it cannot be read): the one
    // place the directory is read, so that a test can count the readings.
    virtual std::vector<TScFolderEntry> ReadFolder(const std::string& directory) const;

    void BeginImport() override;
    void EndImport(bool commit) override;
    // How long an import holds the lock before it lets other writers in: a quarter of
    // LockWaitSeconds, so that a writer that waits gets its turn well before it gives up.
    virtual std::chrono::milliseconds ImportHoldLimit() const;
    // Between an import's holdings, with the lock let go: a short sleep, so that a writer
    // polling for the lock takes it.
    virtual void PauseForOtherWriters();
    // Gives one file an import wrote its name (renamed, never over an existing file): false
    // when the name was taken meanwhile. The one place an import's files take their names, so
    // that a test can kill the import at the k-th.
    virtual bool CommitImportedFile(TScPrivateFileWriter& file);

private:
    friend class TScFolderLock;
    struct TScImportHolding;
    std::string DoSaveFile(TScStorageItem& item, const std::string& location, bool createOnly);
    // An import's save of a new item: written under its temporary name, committed with the
    // others of the holding (see above).
    void SaveImportedFile(bool checkPassword, const std::string& fileName, std::span<const uint8_t> bytes);
    // Makes the files of the holding durable (one syncfs) and gives each its name, then syncs
    // the directory. Every file is tried; the first failure is raised after the others.
    void CommitImportedFiles(TScImportHolding& import);
    // Commits the holding's files and lets its lock go.
    void ReleaseImportHolding(TScImportHolding& import);
    // Takes the directory's lock (the directory made as for a save) for this storage, once
    // however deep the calls nest; on first taking, an interrupted password change is repaired
    // and killed writers' temporary files are removed.
    void LockFolder();
    void UnlockFolder() noexcept;
    // Finishes or undoes an interrupted password change and removes the temporary files of
    // killed writers; under the folder lock. files: the directory's entries' names, sorted.
    void RecoverPasswordChange(const std::string& directory, const std::vector<std::string>& files);
    // Whether password opens the first stored key that is encrypted: nothing to tell (no
    // such key) as std::nullopt.
    std::optional<bool> PasswordOpensKeys(std::string_view password);
    // Raises seBrokenKey when the current password does not open the stored keys.
    void CheckPasswordUnderLock();

    // The rules every stored name meets (CheckItemName adds those for new names only): what
    // the listing takes.
    void CheckFileName(std::string_view name) const;
    // Whether file is an item's file: a name, ".", and the extension of a kind (any case).
    bool IsItemFile(std::string_view file) const;
    // The stored file of kind whose name equals name without regard to case, other than the
    // file exclude; the exact name first (a storage written before may hold two). Nothing when
    // there is none.
    std::optional<std::string> StoredFileOf(TScItemKind kind, std::string_view name, std::string_view exclude) const;
    std::string ExtensionOf(TScItemKind kind) const;
    std::string FileOf(TScItemKind kind, const std::string& name, const std::string& location) const;
    // The directory for writing, made (mode 0700, with its parents) when missing.
    std::string MakeDirectory() const;

    // Guarded by FLock.
    TSecretString FPassword;
    TScSymmetricAlgorithm FAlgorithm = saTripleDES_cbc;
    std::string FPath = ".";
    std::string FKeyExt = "key";
    std::string FUserExt = "usr";
    std::string FCertificateExt = "crt";
    std::string FCRLExt = "crl";
    int FFolderLockFd = -1;    // the ".lock" file while the lock is held
    int FFolderLockDepth = 0;  // writers of this storage holding it (nested calls)
    // The directory as read when the lock was last taken (before the repair, which changes no
    // item's file); taken by an import, dropped when the lock goes.
    std::optional<std::vector<TScFolderEntry>> FLockReading;
    std::unique_ptr<TScImportHolding> FImport;  // while an import runs
    TScRecovery FLastRecovery = TScRecovery::rcNone;
};

// Thin forwards for the TLS and SSH layers.
struct TScKeyUtils {
    static void SetSSHKeyData(TScKey& key, std::span<const uint8_t> blob) { key.ImportSSHPublicBlob(blob); }
    static std::vector<uint8_t> GetSSHKeyData(const TScKey& key) { return key.ExportSSHPublicBlob(); }
    static void ImportKeyData(TScKey& key, std::span<const uint8_t> data, TScKeyExFormat format,
                              TScAsymmetricAlgorithm algorithm, bool isPublic) {
        key.ImportKeyData(data, format, algorithm, isPublic);
    }
    static TSecureBytes ExportKeyData(const TScKey& key) { return key.ExportKeyData(); }
    static void ImportCryptoAPIBlob(TScKey& key, std::span<const uint8_t> blob) { key.ImportCryptoAPIBlob(blob); }
    // The key becomes the RSA key of data (taken over), checked as every imported key is.
    static void SetRSAData(TScKey& key, TScRSAData&& data) { key.SetRSAData(std::move(data)); }
};

struct TScCertificateUtils {
    // Gives the certificate an outside store's context and the procedure that releases it;
    // the context held before is released first (TScCertificate::SetHandle).
    static void SetCertContext(TScCertificate& certificate, void* handle,
                               TScCertificate::TScFreeHandleEvent onFreeHandle) {
        certificate.SetHandle(handle, std::move(onFreeHandle));
    }
};

struct TScStorageUtils {
    static void Invalidate(TScStorage& storage) { storage.Invalidate(); }
    static void CheckUserPass(TScStorage& storage, TScSSHConnectionInfo& info, std::string_view password,
                              bool& accept) {
        storage.CheckUserPass(info, password, accept);
    }
    static void CheckUserKey(TScStorage& storage, TScSSHConnectionInfo& info, const TScKey& key, bool& accept) {
        storage.CheckUserKey(info, key, accept);
    }
};

}  // namespace halvik
