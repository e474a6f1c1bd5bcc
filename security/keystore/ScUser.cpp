/*
 * Holds one server account in memory, turns it into a byte payload and back, and decides whether
 * an offered password or key opens it. The setters change a field under FLock, release the lock
 * and then save, and a change reported by the linked key ends in the same save. SaveToBytes and
 * LoadFromBytes must agree on field order, since the payload has no field tags before its
 * extension entries. FKey follows the uaPublicKey flag through UpdateKeyLocked, which has to run
 * after the flags change and before key data is copied or imported. The two Check methods fill the
 * connection info first and judge the credentials afterwards.
 */
#include "security/keystore/ScUser.h"

#include "base/CRFunctions.h"
#include "base/CRLists.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/keys/ScKeyTypes.h"
#include "security/ssh/ScSSHData.h"

namespace halvik {

namespace {

// Written as the payload's first byte and also the highest version LoadFromBytes accepts. Setting1
// and the stored digest are read from version 2 on, Setting2 from version 3 on; the extension
// entries are read whatever the version.
constexpr uint8_t PayloadVersion = 4;
constexpr uint8_t KeyRecordSSH = 1;
constexpr uint8_t KeyRecordPKCS8 = 11;

// The extension entries: permission bits in the order of TScSSHChannelPermission.
constexpr std::string_view PermissionsEntry = "SSHPERMS";
constexpr std::string_view ExtDataEntry = "EXTDATA";
// An element's index is its bit number in saved payloads, so reordering or removing one would
// change what stored users may do. A new permission belongs at the end.
constexpr TScSSHChannelPermission PermissionBits[] = {cpAllowLocalForwarding, cpAllowRemoteForwarding,
                                                      cpAllowShell, cpAllowSFTP};

TScSSHChannelPermissions AllPermissions() {
    TScSSHChannelPermissions all;
    for (const TScSSHChannelPermission permission : PermissionBits) {
        all.Include(permission);
    }
    return all;
}

// An empty password gives an empty digest instead of the SHA-1 of no bytes, because an empty
// digest is how CheckUserPass recognises that no password was set. Any other password gives 20
// bytes, written as 40 hexadecimal characters.
TSecretString PasswordDigest(std::string_view password) {
    if (password.empty()) {
        return {};
    }
    return TSecretString(BytesToHex(
        ComputeDigest(haSHA1, std::span(reinterpret_cast<const uint8_t*>(password.data()), password.size()))));
}

bool SecretEquals(std::string_view a, std::string_view b) {
    return ConstantTimeEquals(std::span(reinterpret_cast<const uint8_t*>(a.data()), a.size()),
                              std::span(reinterpret_cast<const uint8_t*>(b.data()), b.size()));
}

[[noreturn]] void WrongUserFormat() { throw EScError(seWrongDataFormat); }

}  // namespace

std::shared_ptr<TScUser> TScUser::Create() { return std::make_shared<TScUser>(); }

TScUser::TScUser() : FPermissions(AllPermissions()) {}

TScUser::~TScUser() = default;  // the secrets wipe themselves

void TScUser::FreeData() {
    FReady = false;
}

std::string TScUser::GetSetting1() const {
    std::scoped_lock lock(FLock);
    return FSetting1;
}

std::string TScUser::GetSetting2() const {
    std::scoped_lock lock(FLock);
    return FSetting2;
}

std::string TScUser::GetExtData() const {
    std::scoped_lock lock(FLock);
    return FExtData;
}

TScSSHChannelPermissions TScUser::GetSSHChannelPermissions() const {
    std::scoped_lock lock(FLock);
    return FPermissions;
}

TScUserAuthentications TScUser::GetAuthentications() const {
    std::scoped_lock lock(FLock);
    return FAuthentications;
}

TSecretString TScUser::GetPassword() const {
    std::scoped_lock lock(FLock);
    return FPassword;
}

TSecretString TScUser::GetHashPassword() const {
    std::scoped_lock lock(FLock);
    return FHashPassword;
}

std::shared_ptr<TScKey> TScUser::GetKey() const {
    std::scoped_lock lock(FLock);
    return FKey;
}

void TScUser::SetSetting1(std::string value) {
    {
        std::scoped_lock lock(FLock);
        if (value == FSetting1) {
            return;
        }
        FSetting1 = std::move(value);
    }
    // Runs after the inner block has released FLock, so the lock is not held across the save. An
    // unchanged value has already returned and causes no write.
    SaveToStorage();
}

void TScUser::SetSetting2(std::string value) {
    {
        std::scoped_lock lock(FLock);
        if (value == FSetting2) {
            return;
        }
        FSetting2 = std::move(value);
    }
    SaveToStorage();
}

void TScUser::SetExtData(std::string value) {
    {
        std::scoped_lock lock(FLock);
        if (value == FExtData) {
            return;
        }
        FExtData = std::move(value);
    }
    SaveToStorage();
}

void TScUser::SetSSHChannelPermissions(TScSSHChannelPermissions value) {
    {
        std::scoped_lock lock(FLock);
        if (value == FPermissions) {
            return;
        }
        FPermissions = value;
    }
    SaveToStorage();
}

// Brings FKey in line with the uaPublicKey flag; when they already agree it does nothing, so an
// existing key and its data survive a change of the other flags. SetAuthentications and
// LoadFromBytes call it with FLock held.
void TScUser::UpdateKeyLocked() {
    if (FAuthentications.Contains(uaPublicKey) && !FKey) {
        FKey = TScKey::Create();
        // weak_from_this is empty unless a shared_ptr already owns the user, so the link depends
        // on the user having been made with Create.
        FKey->AddLinkedItem(weak_from_this());
    } else if (!FAuthentications.Contains(uaPublicKey) && FKey) {
        FKey->RemoveLinkedItem(*this);
        FKey.reset();
    }
}

void TScUser::SetAuthentications(TScUserAuthentications value) {
    {
        std::scoped_lock lock(FLock);
        if (value == FAuthentications) {
            return;
        }
        FAuthentications = value;
        UpdateKeyLocked();
    }
    SaveToStorage();
}

void TScUser::SetPasswordLocked(std::string_view value) {
    // New strings replace the old ones whole (never grown in place); the old are wiped.
    FPassword = TSecretString(std::string(value));
    FHashPassword = PasswordDigest(value);
}

void TScUser::SetPassword(std::string_view value) {
    {
        std::scoped_lock lock(FLock);
        // Comparing the password alone is not enough. If only a digest was loaded, FPassword is
        // empty and SetPassword("") would look unchanged; the second test sees a digest beside an
        // empty value, goes on, and the digest is cleared.
        if (value == std::string_view(FPassword) && !FHashPassword.empty() == !value.empty()) {
            return;
        }
        SetPasswordLocked(value);
    }
    SaveToStorage();
}

void TScUser::SetKey(const TScKey& key) {
    // The local shared_ptr keeps the key alive through Assign, which runs without FLock, even if
    // another thread drops uaPublicKey meanwhile. Passing the user's own key is a no-op.
    std::shared_ptr<TScKey> own = GetKey();
    if (own.get() == &key) {
        return;
    }
    if (!own) {
        throw EScError(seKeyAuthNotSupported);
    }
    own->Assign(key);
    SaveToStorage();
}

void TScUser::KeyChanged() {
    SaveToStorage();
}

void TScUser::InternalAssign(const TScStorageItem& source) {
    // The cast is unchecked, so source must be a TScUser.
    const auto& user = static_cast<const TScUser&>(source);
    FAuthentications = user.FAuthentications;
    FSetting1 = user.FSetting1;
    FSetting2 = user.FSetting2;
    FPermissions = user.FPermissions;
    FExtData = user.FExtData;
    FPassword = user.FPassword;
    FHashPassword = user.FHashPassword;
    // Needs the flags copied above. It gives this user a key object of its own, which then takes
    // the source key's data, so the two users never share one key.
    UpdateKeyLocked();
    if (FKey && user.FKey && user.FKey->GetReady()) {
        FKey->Assign(*user.FKey);
    }
    FReady = true;
}

bool TScUser::InternalIsEqual(const TScStorageItem& other) const {
    // Identity is the name alone: users with the same name but different passwords or keys compare
    // equal.
    return GetName() == other.GetName();
}

TSecureBytes TScUser::SaveToBytes(bool storePassword) const {
    std::scoped_lock lock(FLock);
    TSSHDataStream out;
    out.WriteByte(PayloadVersion);
    out.WriteAString(GetName());
    out.WriteBool(FAuthentications.Contains(uaPublicKey));
    out.WriteBool(FAuthentications.Contains(uaPassword));
    out.WriteBool(FAuthentications.Contains(uaOSAuthentication));
    out.WriteAString(FSetting1);
    out.WriteAString(FSetting2);
    out.WriteAString(storePassword ? std::string_view(FPassword) : std::string_view());
    // Written even when the password is withheld, so that a reloaded user can still be checked
    // against its digest.
    out.WriteAString(FHashPassword);
    const bool withKey = FAuthentications.Contains(uaPublicKey) && FKey && FKey->GetReady();
    out.WriteBool(withKey);
    if (withKey) {
        out.WriteAsString(FKey->ExportKeyRecord());
    }
    uint32_t permissions = 0;
    for (size_t bit = 0; bit < std::size(PermissionBits); ++bit) {
        if (FPermissions.Contains(PermissionBits[bit])) {
            // Local forwarding and shell without the other two give 1 + 4 = 5; all four give 15.
            permissions |= 1u << bit;
        }
    }
    out.WriteAString(PermissionsEntry);
    out.WriteInt32(permissions);
    out.WriteAString(ExtDataEntry);
    out.WriteAString(FExtData);
    return out.ToBytes();
}

void TScUser::LoadFromBytes(std::span<const uint8_t> data) {
    std::scoped_lock lock(FLock);
    // Set again only at the end, so a throw in between leaves the user not ready. Fields replaced
    // before the throw keep their new values.
    FReady = false;
    TSSHDataReader reader(data);
    const uint8_t version = reader.ReadByte();
    if (version < 1 || version > PayloadVersion) {
        WrongUserFormat();
    }
    // Checked before any field is replaced, so a payload for another name leaves the stored
    // settings as they were.
    if (reader.ReadAString() != GetName()) {
        WrongUserFormat();
    }
    TScUserAuthentications authentications;
    if (reader.ReadBool()) {
        authentications.Include(uaPublicKey);
    }
    if (reader.ReadBool()) {
        authentications.Include(uaPassword);
    }
    if (reader.ReadBool()) {
        authentications.Include(uaOSAuthentication);
    }
    FAuthentications = authentications;
    // Must come before the key record is read, as the import needs FKey to exist.
    UpdateKeyLocked();
    if (version >= 2) {
        FSetting1 = reader.ReadAString();
    }
    if (version >= 3) {
        FSetting2 = reader.ReadAString();
    }
    {
        TSecretString password(reader.ReadAString());
        SetPasswordLocked(password);
    }
    if (version >= 2) {
        // Replaces the digest just computed from the password, which is empty when the payload was
        // saved without the password.
        FHashPassword = TSecretString(reader.ReadAString());
    }
    if (reader.ReadBool()) {
        // Read even when there is no FKey, to move the reader past the record to the extension
        // entries.
        const std::span<const uint8_t> record = reader.ReadStringRef();
        if (FKey) {
            if (record.empty() || (record[0] != KeyRecordSSH && record[0] != KeyRecordPKCS8)) {
                WrongUserFormat();
            }
            FKey->ImportKeyRecord(record, true);
        }
    }
    FExtData.clear();
    // A payload without a permissions entry grants all four permissions; one with an entry of 0
    // grants none.
    FPermissions = AllPermissions();
    // Extension entries until the payload ends; the loop stops at the first entry that
    // cannot be read whole, so a damaged tail cannot make it spin.
    while (reader.GetRest() >= 4) {
        try {
            const std::string name = reader.ReadAString();
            if (SameText(name, PermissionsEntry)) {
                const uint32_t bits = reader.ReadUInt32();
                TScSSHChannelPermissions permissions;
                for (size_t bit = 0; bit < std::size(PermissionBits); ++bit) {
                    if ((bits & (1u << bit)) != 0) {
                        permissions.Include(PermissionBits[bit]);
                    }
                }
                FPermissions = permissions;
            } else if (SameText(name, ExtDataEntry)) {
                FExtData = reader.ReadAString();
            }
        } catch (const std::exception&) {
            break;
        }
    }
    FReady = true;
}

bool TScUser::CheckUserPass(TScSSHConnectionInfo& info, std::string_view password) const {
    std::scoped_lock lock(FLock);
    // Filled in before the checks, so the caller gets these values on refusal too. A user with
    // only uaOSAuthentication returns false here, yet info carries the flag.
    TScSSHConnectionInfoUtils::SetUserString1(info, FSetting1);
    TScSSHConnectionInfoUtils::SetUserFlag(info, FAuthentications.Contains(uaOSAuthentication));
    TScSSHConnectionInfoUtils::SetUserString2(info, FSetting2);
    TScSSHConnectionInfoUtils::SetUserByte(info, FPermissions);
    TScSSHConnectionInfoUtils::SetUserString3(info, FExtData);
    if (!FAuthentications.Contains(uaPassword)) {
        return false;
    }
    if (FPassword.empty() && FHashPassword.empty()) {
        return false;  // no password was ever set: nothing, not even "", opens the account
    }
    if (!FPassword.empty()) {
        return SecretEquals(FPassword, password);
    }
    // Reached only when the digest alone is kept, so the offered password is hashed the same way
    // and the digests are compared.
    const TSecretString digest = PasswordDigest(password);
    return SecretEquals(FHashPassword, digest);
}

bool TScUser::CheckUserKey(TScSSHConnectionInfo& info, const TScKey& key) const {
    std::shared_ptr<TScKey> own;
    {
        std::scoped_lock lock(FLock);
        TScSSHConnectionInfoUtils::SetUserString2(info, FSetting2);
        TScSSHConnectionInfoUtils::SetUserByte(info, FPermissions);
        TScSSHConnectionInfoUtils::SetUserString3(info, FExtData);
        if (!FAuthentications.Contains(uaPublicKey)) {
            return false;
        }
        // Copying the pointer lets the key comparison run after FLock is released, with the key
        // kept alive.
        own = FKey;
    }
    return own && own->GetReady() && own->IsEqual(key);
}

}  // namespace halvik
