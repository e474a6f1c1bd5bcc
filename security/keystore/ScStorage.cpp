#include "security/keystore/ScStorage.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <climits>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <map>
#include <mutex>
#include <sstream>
#include <sys/file.h>
#include <sys/stat.h>
#include <system_error>
#include <unistd.h>

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/keys/ScPrivateFile.h"
#include "security/keys/ScStorageRecord.h"
#include "security/keystore/ScPKCS12Processor.h"

namespace halvik {

namespace {

// The working directory when the library was loaded: storage paths beginning with "." are
// taken from it, whatever the process's working directory is later.
const std::string LoadDirectory = [] {
    std::error_code error;
    const std::filesystem::path current = std::filesystem::current_path(error);
    return error ? std::string() : current.string();
}();

constexpr std::array<TScItemKind, 4> AllKinds = {TScItemKind::ikKey, TScItemKind::ikUser,
                                                  TScItemKind::ikCertificate, TScItemKind::ikCRL};

std::string_view WordOf(TScItemKind kind) {
    switch (kind) {
        case TScItemKind::ikKey:
            return "Key";
        case TScItemKind::ikUser:
            return "User";
        case TScItemKind::ikCertificate:
            return "Certificate";
        case TScItemKind::ikCRL:
            return "CRL";
    }
    return "Item";
}

[[noreturn]] void RaiseNotFound(TScItemKind kind, std::string_view name) {
    throw EScError::CreateFmt(scconsts::SObjNameNotFound, {WordOf(kind), name}, seObjectNotFound);
}

[[noreturn]] void RaiseSystemError(const std::string& what, const std::string& path, int error) {
    throw std::system_error(error, std::generic_category(), what + " " + path);
}

std::shared_ptr<TScStorageList> MakeList(TScItemKind kind) {
    switch (kind) {
        case TScItemKind::ikKey:
            return std::make_shared<TScKeyList>();
        case TScItemKind::ikCertificate:
            return std::make_shared<TScCertificateList>();
        case TScItemKind::ikCRL:
            return std::make_shared<TScCRLList>();
        case TScItemKind::ikUser:
            return std::make_shared<TScUserList>();
    }
    throw EScError(seInvalidInputArgs);
}

// Reads a whole file of at most maxSize bytes (more is cut); false when it cannot be opened.
bool ReadWholeFile(const std::string& fileName, size_t maxSize, TSecureBytes& data) {
    const int fd = ::open(fileName.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
        return false;
    }
    data.assign(maxSize, 0);
    size_t used = 0;
    while (used < maxSize) {
        const ssize_t n = ::read(fd, data.data() + used, maxSize - used);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        used += static_cast<size_t>(n);
    }
    ::close(fd);
    data.resize(used);
    return true;
}

// The password change's files beside an item: ".<item file>.newpassword" holds the item
// under the new password, ".<item file>.oldpassword" is a second name of the original.
constexpr std::string_view NewPasswordSuffix = ".newpassword";
constexpr std::string_view OldPasswordSuffix = ".oldpassword";
// The writers' lock; a name no listing takes for an item (".lock" is all extension).
constexpr std::string_view LockFileName = ".lock";

// The item file a password-change file belongs to: the file is ".<item file><suffix>" and
// the item file is one of files (sorted). Recognised by the item, not by the name's shape, so
// that an item whose own name starts with "." is repaired with the others. Empty otherwise.
std::string_view SideFileTarget(std::string_view file, std::string_view suffix, const std::vector<std::string>& files) {
    if (file.size() <= suffix.size() + 1 || file[0] != '.' || !file.ends_with(suffix)) {
        return {};
    }
    const std::string_view target = file.substr(1, file.size() - 1 - suffix.size());
    return std::binary_search(files.begin(), files.end(), target, std::less<>()) ? target : std::string_view();
}

// A writer's temporary file: "." + the file it stands for + a mark + six letters or digits
// (TScPrivateFileWriter's mkstemp).
struct TTemporaryFile {
    std::string_view Target;  // empty: no temporary file of a storage
    bool Own = false;         // marked as this build's storages mark theirs (StorageTempMark)
};

// Own marks, and "." (the mark of the builds before). The other writers' mark
// (PrivateFileTempMark) is no storage's: such a file is another writer's, maybe at work.
TTemporaryFile TemporaryFileTarget(std::string_view file) {
    constexpr size_t RandomLength = 6;
    if (file.size() < RandomLength + 3 || file[0] != '.') {
        return {};
    }
    const char mark = file[file.size() - RandomLength - 1];
    if (mark != StorageTempMark && mark != '.') {
        return {};
    }
    const std::string_view random = file.substr(file.size() - RandomLength);
    const bool alphanumeric = std::all_of(random.begin(), random.end(), [](char c) {
        return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    });
    if (!alphanumeric) {
        return {};
    }
    return {file.substr(1, file.size() - RandomLength - 2), mark == StorageTempMark};
}

// The temporary file of a side file being written: never whole.
bool IsPartialSideFile(std::string_view file, const std::vector<std::string>& files) {
    return !SideFileTarget(TemporaryFileTarget(file).Target, NewPasswordSuffix, files).empty();
}

bool HasPasswordChangeFiles(const std::vector<std::string>& files) {
    return std::any_of(files.begin(), files.end(), [&files](const std::string& file) {
        return !SideFileTarget(file, NewPasswordSuffix, files).empty() ||
               !SideFileTarget(file, OldPasswordSuffix, files).empty() || IsPartialSideFile(file, files);
    });
}

// Whether file is name + "." + ext with a name, the extension compared without regard to case.
bool HasExtension(std::string_view file, std::string_view ext) {
    return file.size() > ext.size() + 1 && file[file.size() - ext.size() - 1] == '.' &&
           SameText(file.substr(file.size() - ext.size()), ext);
}

[[noreturn]] void RaisePasswordDoesNotOpen() {
    throw EScError("The storage password does not open the stored keys (changed by another writer?); nothing was "
                   "written",
                   seBrokenKey);
}

// The names of a directory's entries, sorted as the entries are.
std::vector<std::string> NamesOf(const std::vector<TScFileStorage::TScFolderEntry>& entries) {
    std::vector<std::string> names;
    names.reserve(entries.size());
    for (const TScFileStorage::TScFolderEntry& entry : entries) {
        names.push_back(entry.Name);
    }
    return names;
}

// An import commits its files and lets other writers in after a pause this long.
constexpr std::chrono::milliseconds ImportPause{50};

void SyncDirectory(const std::string& directory) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0) {
        ::fsync(fd);
        ::close(fd);
    }
}

}  // namespace

// --- TScStorage ------------------------------------------------------------------------------

TScStorage::~TScStorage() {
    try {
        Invalidate();
    } catch (...) {
        // Dropping lists raises nothing worth reporting from a destructor.
    }
}

std::shared_ptr<TScStorageList> TScStorage::GetList(TScItemKind kind) {
    std::scoped_lock lock(FLock);
    std::shared_ptr<TScStorageList>& list = FLists[static_cast<size_t>(kind)];
    if (!list) {
        std::shared_ptr<TScStorageList> made = MakeList(kind);
        made->AttachStorage(shared_from_this());
        made->Refresh();
        list = std::move(made);
    }
    return list;
}

const std::string& TScStorage::StartDirectory() {
    return LoadDirectory;
}

std::shared_ptr<TScStorageList> TScStorage::ListIfMade(TScItemKind kind) const {
    std::scoped_lock lock(FLock);
    return FLists[static_cast<size_t>(kind)];
}

std::shared_ptr<TScKeyList> TScStorage::GetKeys() {
    return std::static_pointer_cast<TScKeyList>(GetList(TScItemKind::ikKey));
}

std::shared_ptr<TScUserList> TScStorage::GetUsers() {
    return std::static_pointer_cast<TScUserList>(GetList(TScItemKind::ikUser));
}

void TScStorage::SetOnCheckUserPass(TScCheckUserPass event) {
    std::scoped_lock lock(FLock);
    FOnCheckUserPass = std::move(event);
}

void TScStorage::SetOnCheckUserKey(TScCheckUserKey event) {
    std::scoped_lock lock(FLock);
    FOnCheckUserKey = std::move(event);
}

void TScStorage::CheckUserPass(TScSSHConnectionInfo& info, std::string_view password, bool& accept) {
    std::scoped_lock lock(FLock);
    if (accept) {
        const auto user = GetUsers()->FindUser(info.UserName());
        accept = user && user->CheckUserPass(info, password);
    }
    if (FOnCheckUserPass) {
        FOnCheckUserPass(*this, info, password, accept);
    }
}

void TScStorage::CheckUserKey(TScSSHConnectionInfo& info, const TScKey& key, bool& accept) {
    std::scoped_lock lock(FLock);
    if (accept) {
        const auto user = GetUsers()->FindUser(info.UserName());
        accept = user && user->CheckUserKey(info, key);
    }
    if (FOnCheckUserKey) {
        FOnCheckUserKey(*this, info, key, accept);
    }
}

std::shared_ptr<TScCertificateList> TScStorage::GetCertificates() {
    return std::static_pointer_cast<TScCertificateList>(GetList(TScItemKind::ikCertificate));
}

std::shared_ptr<TScCRLList> TScStorage::GetCRLs() {
    return std::static_pointer_cast<TScCRLList>(GetList(TScItemKind::ikCRL));
}

void TScStorage::ImportFromPKCS12(TScPKCS12Processor& processor) {
    // Storage lock first: the lists' additions take it, and the order is storage, list, item.
    std::scoped_lock lock(FLock);
    BeginImport();
    try {
        ImportBags(*GetKeys(), processor.KeyBags(), "key");
        ImportBags(*GetCertificates(), processor.CertificateBags(), "crt");
        ImportBags(*GetCRLs(), processor.CRLBags(), "crl");
    } catch (...) {
        EndImport(false);
        throw;
    }
    EndImport(true);
}

namespace {

// What equal items share (a certificate's or revocation list's DER, a key's public part:
// a private key equals its own public key), hashed: the import compares an item only with
// the items of the same hash. An item whose data cannot be read hashes to 0.
size_t EqualityHash(const TScStorageItem& item) {
    const auto hashOf = [](std::span<const uint8_t> bytes) {
        return std::hash<std::string_view>()(
            std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    };
    try {
        switch (item.ItemKind()) {
            case TScItemKind::ikKey:
                return hashOf(static_cast<const TScKey&>(item).ExportPublicKeyInfo());
            case TScItemKind::ikCertificate:
                return hashOf(static_cast<const TScCertificate&>(item).GetRawData());
            case TScItemKind::ikCRL:
                return hashOf(static_cast<const TScCRL&>(item).GetRawData());
            case TScItemKind::ikUser:
                break;
        }
    } catch (const EScError&) {
        // Compared with the other items of hash 0 only: IsEqual still decides.
    }
    return 0;
}

}  // namespace

void TScStorage::ImportBags(TScStorageList& list, std::vector<TScPKCS12Bag>& bags, std::string_view kindWord) {
    // The names (case-folded) and the items the list holds, gathered once and kept up to date
    // here: each bag costs a lookup, not a walk over the list, and the free name search goes
    // on from where it stopped. A wallet of thousands of certificates opens at connect.
    std::unordered_set<std::string> names;
    for (const std::string& name : list.GetItemNames()) {
        names.insert(LowerAscii(name));
    }
    std::unordered_multimap<size_t, std::shared_ptr<TScStorageItem>> held;
    for (size_t i = 0; i < list.GetCount(); ++i) {
        try {
            std::shared_ptr<TScStorageItem> listed = list.GetItem(i);
            held.emplace(EqualityHash(*listed), std::move(listed));
        } catch (const EScError&) {
            // An item that does not load equals nothing.
        }
    }
    size_t counter = 0;
    for (TScPKCS12Bag& bag : bags) {
        if (bag.Item == nullptr) {
            continue;
        }
        const size_t hash = EqualityHash(*bag.Item);
        const auto [first, last] = held.equal_range(hash);
        if (std::any_of(first, last,
                        [&bag](const auto& entry) { return entry.second->IsEqual(*bag.Item); })) {
            continue;  // the object stays with the processor
        }
        // Trimmed first, then checked: "alice " beside "alice" is a taken name, not a
        // duplicate error, and "../x" never reaches a file name.
        std::string name(TrimBlanks(bag.FriendlyName));
        if (!name.empty()) {
            try {
                list.CheckName(name, false);
            } catch (const EScError&) {
                name.clear();
            }
        }
        if (name.empty()) {
            name = std::string(kindWord) + "0";
        }
        // The names only grow here, so the first free "kindN" is never below the last one.
        while (names.contains(LowerAscii(name))) {
            name = std::string(kindWord) + std::to_string(++counter);
        }
        bag.Item->SetName(name);
        list.Add(bag.Item, true);
        names.insert(LowerAscii(name));
        held.emplace(hash, std::move(bag.Item));
        bag.Item.reset();
    }
}

void TScStorage::ImportFromPKCS12Stream(std::istream& stream, std::string_view password) {
    TScPKCS12Processor processor;
    processor.ImportFromStream(stream, password);
    ImportFromPKCS12(processor);
}

void TScStorage::ImportFromPKCS12File(const std::string& fileName, std::string_view password) {
    TScPKCS12Processor processor;
    processor.ImportFromFile(fileName, password);
    ImportFromPKCS12(processor);
}

void TScStorage::Invalidate() {
    std::array<std::shared_ptr<TScStorageList>, 4> dropped;
    std::scoped_lock lock(FLock);
    for (size_t i = 0; i < FLists.size(); ++i) {
        if (FLists[i]) {
            FLists[i]->DetachStorage();
            dropped[i] = std::move(FLists[i]);
        }
    }
    // A list someone still holds lives on, empty and without storage.
}

bool TScStorage::GetReadOnly() const {
    std::scoped_lock lock(FLock);
    return FReadOnly;
}

void TScStorage::SetReadOnlyKeepingLists(bool readOnly) {
    std::scoped_lock lock(FLock);
    FReadOnly = readOnly;
}

void TScStorage::SetReadOnly(bool readOnly) {
    std::scoped_lock lock(FLock);
    if (readOnly != FReadOnly) {
        FReadOnly = readOnly;
        Invalidate();
    }
}

bool TScStorage::GetStoreUserPassword() const {
    std::scoped_lock lock(FLock);
    return FStoreUserPassword;
}

void TScStorage::SetStoreUserPassword(bool store) {
    std::scoped_lock lock(FLock);
    FStoreUserPassword = store;
}

void TScStorage::CheckReadOnly() const {
    std::scoped_lock lock(FLock);
    if (FReadOnly) {
        throw EScError(seChangingReadOnlyStorage);
    }
}

void TScStorage::CheckItemName(std::string_view /*name*/) const {}

void TScStorage::LoadItem(TScStorageItem& item, const std::string& location) {
    std::scoped_lock lock(FLock);
    DoLoadItem(item, location);
}

std::string TScStorage::SaveItem(TScStorageItem& item, const std::string& location) {
    std::scoped_lock lock(FLock);
    CheckReadOnly();
    return DoSaveItem(item, location);
}

std::string TScStorage::SaveNewItem(TScStorageItem& item) {
    std::scoped_lock lock(FLock);
    CheckReadOnly();
    return DoSaveNewItem(item);
}

void TScStorage::DeleteItem(TScItemKind kind, const std::string& name, const std::string& location) {
    std::scoped_lock lock(FLock);
    CheckReadOnly();
    DoDeleteItem(kind, name, location);
}

std::string TScStorage::RenameItem(TScItemKind kind, const std::string& name, const std::string& location,
                                   const std::string& newName, bool mustExist) {
    std::scoped_lock lock(FLock);
    CheckReadOnly();
    return DoRenameItem(kind, name, location, newName, mustExist);
}

std::vector<TScStoredName> TScStorage::GetNames(TScItemKind kind) {
    std::scoped_lock lock(FLock);
    return DoGetNames(kind);
}

void TScStorage::DoLoadItem(TScStorageItem& item, const std::string& /*location*/) {
    RaiseNotFound(item.ItemKind(), item.GetName());
}

std::string TScStorage::DoSaveItem(TScStorageItem& /*item*/, const std::string& location) {
    return location;
}

std::string TScStorage::DoSaveNewItem(TScStorageItem& item) { return DoSaveItem(item, {}); }

void TScStorage::DoDeleteItem(TScItemKind, const std::string&, const std::string&) {}

std::string TScStorage::DoRenameItem(TScItemKind, const std::string&, const std::string& location,
                                     const std::string&, bool) {
    return location;
}

std::vector<TScStoredName> TScStorage::DoGetNames(TScItemKind) {
    return {};
}

TSecureBytes TScStorage::SaveItemToBytes(const TScStorageItem& item, TScSymmetricAlgorithm algorithm,
                                         std::string_view password, bool storeUserPassword) {
    if (!item.GetReady()) {
        throw EScError::CreateFmt(ErrorMessage(seObjNotReady), {item.ClassName()}, seObjNotReady);
    }
    switch (item.ItemKind()) {
        case TScItemKind::ikKey: {
            const auto& key = static_cast<const TScKey&>(item);
            if (key.GetIsPrivate()) {
                return key.ExportTo(false, kfPKCS8enc, password, {}, algorithm);
            }
            return key.ExportTo(true, kfPKCS1);
        }
        case TScItemKind::ikCertificate: {
            const std::vector<uint8_t> pem = static_cast<const TScCertificate&>(item).ExportTo(cfPEM);
            return TSecureBytes(pem.begin(), pem.end());
        }
        case TScItemKind::ikCRL: {
            const std::vector<uint8_t> pem = static_cast<const TScCRL&>(item).ExportTo(cfPEM);
            return TSecureBytes(pem.begin(), pem.end());
        }
        case TScItemKind::ikUser: {
            auto& user = const_cast<TScUser&>(static_cast<const TScUser&>(item));
            const TSecureBytes payload = user.SaveToBytes(storeUserPassword);
            const std::vector<uint8_t> record = storagerecord::WriteRecord(payload, password, algorithm);
            std::ostringstream lines;
            user.WriteLines(lines, record, 64, false);
            const std::string text = lines.str();
            return TSecureBytes(text.begin(), text.end());
        }
    }
    throw EScError(seInvalidInputArgs);
}

void TScStorage::LoadItemFromBytes(TScStorageItem& item, std::span<const uint8_t> data,
                                   TScSymmetricAlgorithm algorithm, std::string_view password) {
    if (data.size() <= 4) {
        throw EScError(seWrongDataFormat);
    }
    TScItemLoadingScope loading(item);
    if (!loading.IsActive()) {
        return;  // a load inside this item's load
    }
    data = data.first(std::min(data.size(), storagerecord::MaxRecordSize));
    switch (item.ItemKind()) {
        case TScItemKind::ikCertificate:
            static_cast<TScCertificate&>(item).ImportFrom(data);
            return;
        case TScItemKind::ikCRL:
            static_cast<TScCRL&>(item).ImportFrom(data);
            return;
        case TScItemKind::ikKey: {
            auto& key = static_cast<TScKey&>(item);
            if (storagerecord::HasRecordMarker(data)) {
                key.SetReady(false);
                const TSecureBytes payload = storagerecord::ReadRecord(data, password, algorithm);
                key.ImportKeyRecord(payload, false);
            } else {
                key.ImportFrom(data, password);
            }
            return;
        }
        case TScItemKind::ikUser: {
            const TSecureBytes payload = storagerecord::ReadRecord(data, password, algorithm);
            static_cast<TScUser&>(item).LoadFromBytes(payload);
            return;
        }
    }
    throw EScError(seInvalidInputArgs);
}

// --- TScMemoryStorage ------------------------------------------------------------------------

std::shared_ptr<TScMemoryStorage> TScMemoryStorage::Create() {
    return std::make_shared<TScMemoryStorage>();
}

void TScMemoryStorage::Clear() {
    CheckReadOnly();
    std::scoped_lock lock(FLock);
    for (const TScItemKind kind : AllKinds) {
        if (const auto list = ListIfMade(kind)) {
            list->Clear();
        }
    }
}

// --- TScFileStorage --------------------------------------------------------------------------

// What an import's saves share while it runs (see the class comment).
struct TScFileStorage::TScImportHolding {
    int Depth = 0;      // nested BeginImport calls
    bool Held = false;  // the import holds one level of the folder lock
    std::chrono::steady_clock::time_point Since;
    // The directory's regular files, folded to lower case, with the files of the import's
    // saves: what StoredFileOf would find. Read again after every taking of the lock.
    std::unordered_set<std::string> Names;
    bool NamesRead = false;
    bool PasswordChecked = false;  // the storage's password opens the stored keys (this holding)
    bool Failed = false;           // a file was written that did not take its name: lists stale
    std::vector<std::unique_ptr<TScPrivateFileWriter>> Pending;  // written, not yet committed
};

TScFileStorage::TScFileStorage() = default;

TScFileStorage::~TScFileStorage() = default;

std::shared_ptr<TScFileStorage> TScFileStorage::Create() {
    return std::make_shared<TScFileStorage>();
}

std::shared_ptr<TScFileStorage> TScFileStorage::CRLCache(const std::string& directory) {
    if (directory.empty()) {
        return nullptr;
    }
    // Entries are never removed: a process uses one or two cache directories.
    static std::mutex tableLock;
    static std::map<std::string, std::shared_ptr<TScFileStorage>> table;
    std::scoped_lock lock(tableLock);
    std::shared_ptr<TScFileStorage>& storage = table[directory];
    if (!storage) {
        storage = Create();
        storage->SetPath(directory);
    }
    return storage;
}

std::string TScFileStorage::GetPassword() const {
    std::scoped_lock lock(FLock);
    return FPassword;
}

void TScFileStorage::SetPassword(std::string_view password) {
    std::scoped_lock lock(FLock);
    FPassword = TSecretString(std::string(password));
}

TScSymmetricAlgorithm TScFileStorage::GetAlgorithm() const {
    std::scoped_lock lock(FLock);
    return FAlgorithm;
}

void TScFileStorage::SetAlgorithm(TScSymmetricAlgorithm algorithm) {
    std::scoped_lock lock(FLock);
    FAlgorithm = algorithm;
}

void TScStorage::SetText(std::string& field, std::string_view value) {
    std::scoped_lock lock(FLock);
    std::string trimmed(TrimBlanks(value));
    if (trimmed != field) {
        field = std::move(trimmed);
        Invalidate();
    }
}

std::string TScFileStorage::GetPath() const {
    std::scoped_lock lock(FLock);
    return FPath;
}
void TScFileStorage::SetPath(std::string_view path) { SetText(FPath, path); }
std::string TScFileStorage::GetKeyExt() const {
    std::scoped_lock lock(FLock);
    return FKeyExt;
}
void TScFileStorage::SetKeyExt(std::string_view ext) { SetText(FKeyExt, ext); }
std::string TScFileStorage::GetUserExt() const {
    std::scoped_lock lock(FLock);
    return FUserExt;
}
void TScFileStorage::SetUserExt(std::string_view ext) { SetText(FUserExt, ext); }
std::string TScFileStorage::GetCertificateExt() const {
    std::scoped_lock lock(FLock);
    return FCertificateExt;
}
void TScFileStorage::SetCertificateExt(std::string_view ext) { SetText(FCertificateExt, ext); }
std::string TScFileStorage::GetCRLExt() const {
    std::scoped_lock lock(FLock);
    return FCRLExt;
}
void TScFileStorage::SetCRLExt(std::string_view ext) { SetText(FCRLExt, ext); }

std::string TScFileStorage::GetFullPath() const {
    std::scoped_lock lock(FLock);
    // An empty path is the start directory, as "." is (never the file-system root).
    if (FPath.empty()) {
        return LoadDirectory.empty() ? std::string(".") : LoadDirectory;
    }
    if (FPath[0] == '.' && !LoadDirectory.empty()) {
        return LoadDirectory + "/" + FPath;
    }
    return FPath;
}

void TScFileStorage::AssignTo(TScFileStorage& target) const {
    if (&target == this) {
        return;
    }
    std::string password;
    TScSymmetricAlgorithm algorithm;
    std::string path, keyExt, userExt, certificateExt, crlExt;
    bool readOnly;
    {
        std::scoped_lock lock(FLock);
        password = FPassword;
        algorithm = FAlgorithm;
        path = FPath;
        keyExt = FKeyExt;
        userExt = FUserExt;
        certificateExt = FCertificateExt;
        crlExt = FCRLExt;
        readOnly = GetReadOnly();
    }
    {
        // ReadOnly is copied without dropping the target's lists.
        std::scoped_lock targetLock(target.FLock);
        target.SetReadOnlyKeepingLists(readOnly);
    }
    target.SetAlgorithm(algorithm);
    target.SetPassword(password);
    SecureWipe(password.data(), password.size());
    target.SetPath(path);
    target.SetKeyExt(keyExt);
    target.SetUserExt(userExt);
    target.SetCertificateExt(certificateExt);
    target.SetCRLExt(crlExt);
}

void TScFileStorage::CheckItemName(std::string_view name) const {
    CheckFileName(name);
    // The storage's own files (the lock, side and temporary files) are the hidden ones. A
    // stored name that starts with "." (written before this rule) stays listed and usable;
    // only new names are refused.
    if (name[0] == '.') {
        throw EScError::CreateFmt("Item name \"%s\" may not start with \".\" (the storage's own files do)", {name},
                                  seInvalidInputArgs);
    }
}

void TScFileStorage::CheckFileName(std::string_view name) const {
    if (name.empty()) {
        throw EScError(seNullName);
    }
    // Names become file names: nothing may lead out of the directory or hide in a name.
    const bool pathLike = name == "." || name == "..";
    const bool badCharacter = std::any_of(name.begin(), name.end(), [](char c) {
        const auto code = static_cast<unsigned char>(c);
        return c == '/' || code < 32 || code == 127;
    });
    if (pathLike || badCharacter) {
        throw EScError(seInvalidInputArgs);
    }
    // The longest file made from a name: the password change's temporary side file.
    size_t longestExt = 0;
    for (const TScItemKind kind : AllKinds) {
        longestExt = std::max(longestExt, ExtensionOf(kind).size());
    }
    if (name.size() + 1 + longestExt + SideFileOverhead > NAME_MAX) {
        throw EScError::CreateFmt("Item name is too long for a file name (%d bytes)", {static_cast<int64_t>(name.size())},
                                  seInvalidInputArgs);
    }
}

std::string TScFileStorage::ExtensionOf(TScItemKind kind) const {
    std::scoped_lock lock(FLock);
    switch (kind) {
        case TScItemKind::ikKey:
            return FKeyExt;
        case TScItemKind::ikUser:
            return FUserExt;
        case TScItemKind::ikCertificate:
            return FCertificateExt;
        case TScItemKind::ikCRL:
            return FCRLExt;
    }
    throw EScError(seInvalidInputArgs);
}

std::string TScFileStorage::FileOf(TScItemKind kind, const std::string& name, const std::string& location) const {
    if (!location.empty()) {
        return GetFullPath() + "/" + location;  // the file as listed (a.KEY stays a.KEY)
    }
    if (name.empty()) {
        throw EScError(seNullName);
    }
    CheckItemName(name);
    return GetFullPath() + "/" + name + "." + ExtensionOf(kind);
}

bool TScFileStorage::IsItemFile(std::string_view file) const {
    return std::any_of(AllKinds.begin(), AllKinds.end(),
                       [&](TScItemKind kind) { return HasExtension(file, ExtensionOf(kind)); });
}

std::optional<std::string> TScFileStorage::StoredFileOf(TScItemKind kind, std::string_view name,
                                                        std::string_view exclude) const {
    const std::string exact = std::string(name) + "." + ExtensionOf(kind);
    std::optional<std::string> found;
    for (const TScFolderEntry& entry : ReadFolder(GetFullPath())) {
        const std::string& file = entry.Name;
        if (!entry.Regular || file.size() != exact.size() || file == exclude || !SameText(file, exact)) {
            continue;  // as in the listing: no item
        }
        if (file == exact) {
            return exact;
        }
        if (!found) {
            found = file;
        }
    }
    return found;
}

std::vector<TScFileStorage::TScFolderEntry> TScFileStorage::ReadFolder(const std::string& directory) const {
    std::vector<TScFolderEntry> entries;
    const std::unique_ptr<DIR, int (*)(DIR*)> dir(::opendir(directory.c_str()), ::closedir);
    if (!dir) {
        return entries;  // no directory yet: no items
    }
    while (const dirent* entry = ::readdir(dir.get())) {
        bool regular = entry->d_type == DT_REG;
        if (entry->d_type == DT_UNKNOWN || entry->d_type == DT_LNK) {
            // A link to a regular file is an item's file too; some file systems tell no type.
            struct stat info {};
            regular = ::stat((directory + "/" + entry->d_name).c_str(), &info) == 0 && S_ISREG(info.st_mode);
        }
        entries.push_back({entry->d_name, regular});
    }
    std::sort(entries.begin(), entries.end(),
              [](const TScFolderEntry& a, const TScFolderEntry& b) { return a.Name < b.Name; });
    return entries;
}

std::string TScFileStorage::MakeDirectory() const {
    std::string directory = GetFullPath();
    while (directory.size() > 1 && directory.back() == '/') {
        directory.pop_back();
    }
    if (directory.empty()) {
        return directory;
    }
    // Each missing level is made with mode 0700: the directory holds private keys.
    std::filesystem::path walked;
    for (const auto& part : std::filesystem::path(directory)) {
        walked /= part;
        if (part == "/" || part == "." || part == "..") {
            continue;
        }
        if (::mkdir(walked.c_str(), 0700) != 0 && errno != EEXIST) {
            RaiseSystemError("Cannot create directory", walked.string(), errno);
        }
    }
    struct stat info {};
    if (::stat(directory.c_str(), &info) != 0) {
        RaiseSystemError("Cannot create directory", directory, errno);
    }
    if (!S_ISDIR(info.st_mode)) {
        RaiseSystemError("Cannot create directory", directory, ENOTDIR);
    }
    return directory;
}

// Holds a file storage's folder lock for a scope (see TScFileStorage::LockFolder).
class TScFolderLock {
public:
    explicit TScFolderLock(TScFileStorage& storage) : FStorage(storage) { storage.LockFolder(); }
    ~TScFolderLock() { FStorage.UnlockFolder(); }
    TScFolderLock(const TScFolderLock&) = delete;
    TScFolderLock& operator=(const TScFolderLock&) = delete;

private:
    TScFileStorage& FStorage;
};

void TScFileStorage::WriteItemFile(const std::string& fileName, std::span<const uint8_t> bytes) {
    WritePrivateFile(fileName, bytes, 0600, StorageTempMark);
}

bool TScFileStorage::WriteNewItemFile(const std::string& fileName, std::span<const uint8_t> bytes) {
    return WritePrivateFileIfAbsent(fileName, bytes, 0600, StorageTempMark);
}

void TScFileStorage::DoLoadItem(TScStorageItem& item, const std::string& location) {
    const std::string name = item.GetName();
    const std::string fileName = FileOf(item.ItemKind(), name, location);
    TSecureBytes data;
    // One byte over the bound shows a file that is too long; the readers cut it there.
    if (!ReadWholeFile(fileName, storagerecord::MaxRecordSize, data) || data.empty()) {
        RaiseNotFound(item.ItemKind(), name);
    }
    std::string password;
    TScSymmetricAlgorithm algorithm;
    {
        std::scoped_lock lock(FLock);
        password = FPassword;
        algorithm = FAlgorithm;
    }
    try {
        LoadItemFromBytes(item, data, algorithm, password);
    } catch (...) {
        SecureWipe(password.data(), password.size());
        throw;
    }
    SecureWipe(password.data(), password.size());
}

std::string TScFileStorage::DoSaveItem(TScStorageItem& item, const std::string& location) {
    return DoSaveFile(item, location, false);
}

std::string TScFileStorage::DoSaveNewItem(TScStorageItem& item) { return DoSaveFile(item, {}, true); }

std::string TScFileStorage::DoSaveFile(TScStorageItem& item, const std::string& location, bool createOnly) {
    std::scoped_lock lock(FLock);
    const TScItemKind kind = item.ItemKind();
    const std::string name = item.GetName();
    std::string fileName = FileOf(kind, name, location);
    const TSecureBytes bytes = SaveItemToBytes(item, FAlgorithm, FPassword, GetStoreUserPassword());
    // Only what is stored under the password depends on it: private keys and users.
    const bool checkPassword =
        kind == TScItemKind::ikUser ||
        (kind == TScItemKind::ikKey && static_cast<const TScKey&>(item).GetIsPrivate());
    if (FImport && createOnly && location.empty()) {
        SaveImportedFile(checkPassword, fileName, bytes);
        return {};
    }
    TScFolderLock folder(*this);
    if (checkPassword) {
        CheckPasswordUnderLock();
    }
    MakeDirectory();
    std::string written = location;
    if (location.empty()) {
        // Names compare without regard to case, files do not: the name is looked up among the
        // stored files, under the lock, so that "K1" finds the "k1" any writer stored.
        if (std::optional<std::string> stored = StoredFileOf(kind, name, {})) {
            if (createOnly) {
                throw EScError(seDuplicateObjName);
            }
            written = std::move(*stored);
            fileName = GetFullPath() + "/" + written;
        }
    }
    if (!createOnly) {
        WriteItemFile(fileName, bytes);
    } else if (!WriteNewItemFile(fileName, bytes)) {
        throw EScError(seDuplicateObjName);
    }
    return written;
}

void TScFileStorage::SaveImportedFile(bool checkPassword, const std::string& fileName,
                                      std::span<const uint8_t> bytes) {
    TScImportHolding& import = *FImport;
    if (import.Held && std::chrono::steady_clock::now() - import.Since >= ImportHoldLimit()) {
        // Writers waiting for the lock give up after LockWaitSeconds: the files so far take
        // their names, the lock goes for a moment, and the import takes it again.
        ReleaseImportHolding(import);
        PauseForOtherWriters();
    }
    if (!import.Held) {
        const bool taking = FFolderLockDepth == 0;
        LockFolder();  // the repair and the clean-up, once per holding
        import.Held = true;
        import.Since = std::chrono::steady_clock::now();
        import.PasswordChecked = false;
        if (taking && FLockReading) {
            import.Names.clear();
            for (const TScFolderEntry& entry : *FLockReading) {
                if (entry.Regular) {
                    import.Names.insert(LowerAscii(entry.Name));
                }
            }
            import.NamesRead = true;
        }
        FLockReading.reset();
    }
    if (!import.NamesRead) {
        import.Names.clear();
        for (const TScFolderEntry& entry : ReadFolder(GetFullPath())) {
            if (entry.Regular) {
                import.Names.insert(LowerAscii(entry.Name));
            }
        }
        import.NamesRead = true;
    }
    if (checkPassword && !import.PasswordChecked) {
        CheckPasswordUnderLock();  // nobody changes the password while the lock is held
        import.PasswordChecked = true;
    }
    // Names compare without regard to case, files do not: "K1" finds the "k1" any writer stored
    // and the one this import wrote (the set is what StoredFileOf reads).
    std::string folded = LowerAscii(std::string_view(fileName).substr(fileName.rfind('/') + 1));
    if (import.Names.contains(folded)) {
        throw EScError(seDuplicateObjName);
    }
    auto file = std::make_unique<TScPrivateFileWriter>(fileName, 0600, StorageTempMark);
    file->Write(bytes);
    file->CloseUnsynced();
    import.Pending.push_back(std::move(file));
    import.Names.insert(std::move(folded));
}

void TScFileStorage::CommitImportedFiles(TScImportHolding& import) {
    if (import.Pending.empty()) {
        return;
    }
    // Taken out first: a failure leaves nothing pending (the writers left remove their files).
    const std::vector<std::unique_ptr<TScPrivateFileWriter>> pending = std::move(import.Pending);
    import.Pending.clear();
    const std::string directory = GetFullPath();
    // Every file whole on disk before the first takes its name: after a crash each name holds
    // a whole item or nothing (temporary files the next writer removes).
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0 || ::syncfs(fd) != 0) {
        const int error = errno;
        if (fd >= 0) {
            ::close(fd);
        }
        import.Failed = true;
        RaiseSystemError("Cannot sync", directory, error);
    }
    ::close(fd);
    std::exception_ptr first;
    for (const std::unique_ptr<TScPrivateFileWriter>& file : pending) {
        try {
            if (!CommitImportedFile(*file)) {
                throw EScError(seDuplicateObjName);  // a writer without the lock took the name
            }
        } catch (...) {
            import.Failed = true;
            if (!first) {
                first = std::current_exception();
            }
        }
    }
    SyncDirectory(directory);
    if (first) {
        std::rethrow_exception(first);
    }
}

void TScFileStorage::ReleaseImportHolding(TScImportHolding& import) {
    if (!import.Held) {
        return;
    }
    const auto release = [this, &import] {
        import.Held = false;
        import.NamesRead = false;
        UnlockFolder();
    };
    try {
        CommitImportedFiles(import);
    } catch (...) {
        release();
        throw;
    }
    release();
}

bool TScFileStorage::CommitImportedFile(TScPrivateFileWriter& file) {
    return file.CommitIfAbsent(false);
}

std::chrono::milliseconds TScFileStorage::ImportHoldLimit() const {
    return std::chrono::seconds(LockWaitSeconds) / 4;
}

void TScFileStorage::PauseForOtherWriters() {
    std::this_thread::sleep_for(ImportPause);
}

void TScFileStorage::BeginImport() {
    std::scoped_lock lock(FLock);
    if (!FImport) {
        FImport = std::make_unique<TScImportHolding>();
    }
    ++FImport->Depth;
}

void TScFileStorage::EndImport(bool commit) {
    std::scoped_lock lock(FLock);
    if (!FImport || --FImport->Depth > 0) {
        return;
    }
    std::exception_ptr error;
    try {
        ReleaseImportHolding(*FImport);
    } catch (...) {
        error = std::current_exception();
    }
    const bool failed = FImport->Failed;
    FImport.reset();
    if (failed) {
        // Some item of the lists has no file: the next request reads the directory.
        Invalidate();
    }
    if (error && commit) {
        std::rethrow_exception(error);
    }
}

bool TScFileStorage::SaveItemIfAbsent(TScStorageItem& item) {
    std::scoped_lock lock(FLock);
    CheckReadOnly();
    bool written = true;
    try {
        DoSaveNewItem(item);
    } catch (const EScError& e) {
        if (e.ErrorCode() != seDuplicateObjName) {
            throw;
        }
        written = false;
    }
    Invalidate();
    return written;
}

void TScFileStorage::DoDeleteItem(TScItemKind kind, const std::string& name, const std::string& location) {
    const std::string fileName = FileOf(kind, name, location);
    TScFolderLock folder(*this);
    if (::unlink(fileName.c_str()) != 0 && errno != ENOENT) {
        RaiseSystemError("Cannot delete", fileName, errno);
    }
}

std::string TScFileStorage::DoRenameItem(TScItemKind kind, const std::string& name, const std::string& location,
                                         const std::string& newName, bool mustExist) {
    if (name.empty() || newName.empty()) {
        throw EScError(seNullName);
    }
    CheckItemName(newName);
    const std::string from = FileOf(kind, name, location);
    const std::string to = FileOf(kind, newName, {});
    TScFolderLock folder(*this);
    // The new name is looked up without regard to case among the stored files but the item's
    // own (a rename to a case variant of its name goes ahead), then the rename is one step
    // that never replaces.
    const auto raiseExists = [&newName] {
        throw EScError::CreateFmt(ErrorMessage(seObjectAlreadyExists), {newName}, seObjectAlreadyExists);
    };
    if (StoredFileOf(kind, newName, std::string_view(from).substr(from.rfind('/') + 1))) {
        raiseExists();
    }
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        const int error = errno;
        if (error == EEXIST) {
            raiseExists();
        }
        if (error == ENOENT) {
            if (mustExist) {
                RaiseNotFound(kind, name);
            }
            return {};
        }
        RaiseSystemError("Cannot rename", from, error);
    }
    SyncDirectory(GetFullPath());
    return {};
}

std::vector<TScStoredName> TScFileStorage::DoGetNames(TScItemKind kind) {
    const std::string directory = GetFullPath();
    const std::string ext = ExtensionOf(kind);
    std::vector<TScStoredName> names;
    std::vector<TScFolderEntry> entries = ReadFolder(directory);
    // A password change under way, or one a crash cut short: the lock waits for the first
    // and repairs the second, so that the listing sees every item under one password.
    if (FFolderLockDepth == 0 && !GetReadOnly() && HasPasswordChangeFiles(NamesOf(entries))) {
        {
            TScFolderLock folder(*this);
        }
        entries = ReadFolder(directory);
    }
    for (const TScFolderEntry& entry : entries) {
        const std::string& file = entry.Name;
        // The extension compares without regard to case; the file keeps its real name.
        if (!HasExtension(file, ext) || !entry.Regular) {
            continue;  // directories and other entries are no items
        }
        std::string name = file.substr(0, file.size() - ext.size() - 1);
        // Every stored name is listed, also one that only a new item may not take (a leading
        // "."), and each of two that differ only in case (written before saves compared them
        // so): each loads its own file, and a password change rewrites both.
        try {
            CheckFileName(name);
        } catch (const EScError&) {
            continue;
        }
        names.push_back({std::move(name), file});
    }
    return names;
}

void TScFileStorage::Clear() {
    CheckReadOnly();
    std::scoped_lock lock(FLock);
    {
        TScFolderLock folder(*this);
        for (const TScItemKind kind : AllKinds) {
            for (const TScStoredName& stored : DoGetNames(kind)) {
                const std::string fileName = GetFullPath() + "/" + stored.Location;
                ::unlink(fileName.c_str());  // failures are left as they are, as the directory's removal
            }
        }
        // The lock file goes with the directory; a writer waiting on it finds the directory
        // gone and makes both again.
        ::unlink((GetFullPath() + "/" + std::string(LockFileName)).c_str());
    }
    ::rmdir(GetFullPath().c_str());
    Invalidate();
}

void TScFileStorage::ChangePassword(std::string_view newPassword) {
    CheckReadOnly();
    std::scoped_lock lock(FLock);
    TScFolderLock folder(*this);  // repairs a change a crash cut short
    if (newPassword == std::string_view(FPassword)) {
        return;
    }
    const TSecretString newSecret{std::string(newPassword)};
    if (PasswordOpensKeys(FPassword) == false) {
        if (PasswordOpensKeys(newPassword) == true) {
            FPassword = newSecret;  // changed already, by a change finished after a crash
            return;
        }
        RaisePasswordDoesNotOpen();
    }
    struct TPending {
        std::string Target;
        std::string Side;
    };
    std::vector<TPending> pending;
    const std::string directory = GetFullPath();
    try {
        for (const TScItemKind kind : {TScItemKind::ikKey, TScItemKind::ikUser}) {
            for (const TScStoredName& stored : DoGetNames(kind)) {
                std::shared_ptr<TScStorageItem> item;
                if (kind == TScItemKind::ikKey) {
                    item = TScKey::Create();
                } else {
                    item = TScUser::Create();
                }
                item->SetName(stored.Name);
                const std::string target = directory + "/" + stored.Location;
                TSecureBytes data;
                if (!ReadWholeFile(target, storagerecord::MaxRecordSize, data) || data.empty()) {
                    RaiseNotFound(kind, stored.Name);
                }
                LoadItemFromBytes(*item, data, FAlgorithm, FPassword);
                const TSecureBytes bytes = SaveItemToBytes(*item, FAlgorithm, newSecret, GetStoreUserPassword());
                // Beside the file, under a name no listing takes for an item.
                const std::string side = directory + "/." + stored.Location + ".newpassword";
                pending.push_back({target, side});
                WriteItemFile(side, bytes);
            }
        }
    } catch (...) {
        for (const TPending& file : pending) {
            ::unlink(file.Side.c_str());
        }
        throw;
    }
    // Every item is written under the new password. Each original keeps a second name until
    // all renames are done, so that a failed rename can put back the ones done before it.
    const auto backupOf = [](const TPending& file) {
        const size_t slash = file.Target.rfind('/');
        return file.Target.substr(0, slash + 1) + "." + file.Target.substr(slash + 1) + ".oldpassword";
    };
    size_t linked = 0;
    size_t replaced = 0;
    const auto undo = [&] {
        for (size_t i = 0; i < replaced; ++i) {
            ::rename(backupOf(pending[i]).c_str(), pending[i].Target.c_str());
        }
        for (size_t i = replaced; i < linked; ++i) {
            ::unlink(backupOf(pending[i]).c_str());
        }
        for (size_t i = replaced; i < pending.size(); ++i) {
            ::unlink(pending[i].Side.c_str());
        }
        SyncDirectory(directory);
    };
    try {
        for (; linked < pending.size(); ++linked) {
            const std::string backup = backupOf(pending[linked]);
            // A second name left behind is never an item's only copy: the file it names is
            // whole.
            ::unlink(backup.c_str());
            if (::link(pending[linked].Target.c_str(), backup.c_str()) != 0) {
                RaiseSystemError("Cannot keep", pending[linked].Target, errno);
            }
        }
        for (; replaced < pending.size(); ++replaced) {
            ReplaceItemFile(pending[replaced].Side, pending[replaced].Target);
        }
    } catch (...) {
        undo();
        throw;
    }
    for (const TPending& file : pending) {
        ::unlink(backupOf(file).c_str());
    }
    SyncDirectory(directory);
    FPassword = newSecret;
}

void TScFileStorage::ReplaceItemFile(const std::string& from, const std::string& to) {
    if (::rename(from.c_str(), to.c_str()) != 0) {
        RaiseSystemError("Cannot replace", to, errno);
    }
}

TScFileStorage::TScRecovery TScFileStorage::GetLastRecovery() const {
    std::scoped_lock lock(FLock);
    return FLastRecovery;
}

void TScFileStorage::LockFolder() {
    std::scoped_lock lock(FLock);
    if (FImport) {
        // Another write while an import runs (in the import's thread: it holds the storage
        // lock): the import's files take their names first, and the import reads the
        // directory again before its next save.
        if (!FImport->Pending.empty()) {
            CommitImportedFiles(*FImport);
        }
        FImport->NamesRead = false;
    }
    if (FFolderLockDepth++ > 0) {
        return;
    }
    try {
        const std::string directory = MakeDirectory();
        const std::string lockFile = directory + "/" + std::string(LockFileName);
        const int fd = ::open(lockFile.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
        if (fd < 0) {
            // A directory nobody may write to: the write that follows raises its own error,
            // and there is nothing to repair that could be written.
            return;
        }
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(LockWaitSeconds);
        while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            const int error = errno;
            if (error == EINTR) {
                continue;
            }
            if (error != EWOULDBLOCK || std::chrono::steady_clock::now() >= deadline) {
                ::close(fd);
                if (error == EWOULDBLOCK) {
                    throw EScError::CreateFmt("Storage directory %s stays locked by another writer",
                                              {std::string_view(directory)}, seInternalError);
                }
                RaiseSystemError("Cannot lock", lockFile, error);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FFolderLockFd = fd;
        FLockReading = ReadFolder(directory);
        RecoverPasswordChange(directory, NamesOf(*FLockReading));
    } catch (...) {
        FFolderLockDepth = 1;
        UnlockFolder();
        throw;
    }
}

void TScFileStorage::UnlockFolder() noexcept {
    std::scoped_lock lock(FLock);
    if (--FFolderLockDepth > 0) {
        return;
    }
    if (FFolderLockFd >= 0) {
        ::close(FFolderLockFd);  // lets the lock go
        FFolderLockFd = -1;
    }
    FLockReading.reset();
}

// ChangePassword writes every side file, then makes every second name, before it replaces
// the first item, and removes the second names only after the last replacement. So when
// every side file has a second name, or a second name has no side file (its item was
// replaced), the change wrote all it needed: it is finished (the rest of the side files
// renamed over their items, then the second names removed). Otherwise it stopped while
// writing side files or second names, nothing was replaced, and it is undone (second names
// removed first, so that a crash in the middle of that still reads as unfinished).
//
// Every writer of a storage holds the lock while its temporary file exists, so a temporary
// file marked as a storage's own found here (of an item's file, stored or new) is left by a
// writer killed before its commit: it is removed (it may hold a private key under the password
// of its time, which no password change would reach). The builds before marked theirs with ".",
// a shape that a user's ".mynotes.key.backup" and another writer's work file have too: such a
// file is removed only when the item it stands for is stored (a save of a stored item killed),
// and otherwise left as it is, never listed, never rewritten.
void TScFileStorage::RecoverPasswordChange(const std::string& directory,
                                           const std::vector<std::string>& files) {
    std::vector<std::string> sides, backups;
    bool removedPartial = false;
    bool removedTemporary = false;
    for (const std::string& file : files) {
        if (const std::string_view target = SideFileTarget(file, NewPasswordSuffix, files); !target.empty()) {
            sides.emplace_back(target);
        } else if (const std::string_view item = SideFileTarget(file, OldPasswordSuffix, files); !item.empty()) {
            backups.emplace_back(item);
        } else if (IsItemFile(file)) {
            continue;  // never removed as a leftover, whatever its name looks like
        } else if (IsPartialSideFile(file, files)) {
            ::unlink((directory + "/" + file).c_str());
            removedPartial = true;
        } else if (const TTemporaryFile temporary = TemporaryFileTarget(file);
                   IsItemFile(temporary.Target) &&
                   (temporary.Own ||
                    std::binary_search(files.begin(), files.end(), temporary.Target, std::less<>()))) {
            ::unlink((directory + "/" + file).c_str());
            removedTemporary = true;
        }
    }
    if (removedTemporary) {
        SyncDirectory(directory);
    }
    if (sides.empty() && backups.empty()) {
        if (removedPartial) {
            SyncDirectory(directory);
            FLastRecovery = TScRecovery::rcUndone;  // killed while writing its first side file
        }
        return;
    }
    const auto pathOf = [&directory](const std::string& location, std::string_view suffix) {
        return directory + "/." + location + std::string(suffix);
    };
    const auto in = [](const std::vector<std::string>& files, const std::string& location) {
        return std::find(files.begin(), files.end(), location) != files.end();
    };
    const bool replaced = std::any_of(backups.begin(), backups.end(), [&](const auto& l) { return !in(sides, l); });
    const bool linked = std::all_of(sides.begin(), sides.end(), [&](const auto& l) { return in(backups, l); });
    if (replaced || linked) {
        for (const std::string& location : sides) {
            const std::string target = directory + "/" + location;
            if (::rename(pathOf(location, NewPasswordSuffix).c_str(), target.c_str()) != 0) {
                RaiseSystemError("Cannot finish the password change of", target, errno);
            }
        }
        SyncDirectory(directory);
        for (const std::string& location : backups) {
            ::unlink(pathOf(location, OldPasswordSuffix).c_str());
        }
        FLastRecovery = TScRecovery::rcCompleted;
    } else {
        for (const std::string& location : backups) {
            ::unlink(pathOf(location, OldPasswordSuffix).c_str());
        }
        SyncDirectory(directory);
        for (const std::string& location : sides) {
            ::unlink(pathOf(location, NewPasswordSuffix).c_str());
        }
        FLastRecovery = TScRecovery::rcUndone;
    }
    SyncDirectory(directory);
}

std::optional<bool> TScFileStorage::PasswordOpensKeys(std::string_view password) {
    const std::string directory = GetFullPath();
    for (const TScStoredName& stored : DoGetNames(TScItemKind::ikKey)) {
        TSecureBytes data;
        if (!ReadWholeFile(directory + "/" + stored.Location, storagerecord::MaxRecordSize, data) || data.empty()) {
            continue;
        }
        auto key = TScKey::Create();
        key->SetName(stored.Name);
        try {
            LoadItemFromBytes(*key, data, FAlgorithm, password);
        } catch (const EScError& e) {
            if (e.ErrorCode() == seBrokenKey) {
                return false;
            }
            continue;  // a damaged file tells nothing of the password
        }
        if (key->GetIsPrivate()) {
            return true;
        }
    }
    return std::nullopt;
}

void TScFileStorage::CheckPasswordUnderLock() {
    if (PasswordOpensKeys(FPassword) == false) {
        RaisePasswordDoesNotOpen();
    }
}

}  // namespace halvik
