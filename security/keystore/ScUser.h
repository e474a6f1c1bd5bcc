#pragma once

// TScUser: one account of an SSH server's user store, kept in a storage's user list: how it
// may log on (public key, password, operating-system logon), its password or password
// digest, its public key, its channel permissions and three free settings. The payload
// (SaveToBytes) is what a storage's user record carries.
//
// Shared-owned like every item (make users with Create). Thread-safe: every operation takes
// the item lock; the key is an item of its own, linked to the user, so that changing it in
// place saves the user (TScKey::SaveToStorage).

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "crypto/SecureMemory.h"
#include "security/keys/ScKey.h"
#include "security/keys/ScStorageItem.h"
#include "security/ssh/ScSSHUtils.h"

namespace halvik {

enum TScUserAuthentication : uint8_t { uaPublicKey = 0, uaPassword = 1, uaOSAuthentication = 2 };
using TScUserAuthentications = TScEnumSet<TScUserAuthentication>;

class TScUser final : public TScStorageItem {
public:
    static std::shared_ptr<TScUser> Create();
    TScUser();
    ~TScUser() override;

    std::string_view ClassName() const override { return "TScUser"; }
    TScItemKind ItemKind() const override { return TScItemKind::ikUser; }

    // Each setter stores a changed value and saves the user to its storage.
    std::string GetSetting1() const;
    void SetSetting1(std::string value);
    std::string GetSetting2() const;
    void SetSetting2(std::string value);
    std::string GetExtData() const;
    void SetExtData(std::string value);
    TScSSHChannelPermissions GetSSHChannelPermissions() const;
    void SetSSHChannelPermissions(TScSSHChannelPermissions value);
    TScUserAuthentications GetAuthentications() const;
    // uaPublicKey makes an empty key linked to the user; without it the key is dropped.
    void SetAuthentications(TScUserAuthentications value);
    // The password (empty when only its digest is kept) and the lower-case hexadecimal
    // SHA-1 of its UTF-8 bytes (empty for an empty password).
    TSecretString GetPassword() const;
    void SetPassword(std::string_view value);
    TSecretString GetHashPassword() const;
    // The user's key: null unless uaPublicKey is set. Changing it in place saves the user.
    std::shared_ptr<TScKey> GetKey() const;
    // The key takes key's data. seKeyAuthNotSupported without uaPublicKey.
    void SetKey(const TScKey& key);

    // The payload, version 4. The password is written empty unless storePassword. The key
    // record only when uaPublicKey is set and the key is ready.
    TSecureBytes SaveToBytes(bool storePassword) const;
    // Reads a payload of versions 1 to 4 whose user name equals the item's exactly;
    // seWrongDataFormat otherwise, or for a key record of another kind than 1 or 11. The
    // user is not ready after a failure.
    void LoadFromBytes(std::span<const uint8_t> data);

    // Copies the settings into info (Setting1, Setting2, ExtData, the OS-logon flag, the
    // channel permissions); accept: uaPassword and the password (or its digest) equal to
    // password, compared in constant time. A user with neither password nor digest
    // accepts no password, the empty one included.
    bool CheckUserPass(TScSSHConnectionInfo& info, std::string_view password) const;
    // Copies Setting2, ExtData and the permissions; accept: uaPublicKey and key equal to
    // the user's.
    bool CheckUserKey(TScSSHConnectionInfo& info, const TScKey& key) const;

    // The key tells the user that it changed: the user is saved.
    void KeyChanged() override;

private:
    std::shared_ptr<TScStorageItem> NewItem() const override { return Create(); }
    void FreeData() override;
    bool HasData() const override { return FReady; }
    void InternalAssign(const TScStorageItem& source) override;
    bool InternalIsEqual(const TScStorageItem& other) const override;
    bool IsSameClass(const TScStorageItem& other) const override {
        return dynamic_cast<const TScUser*>(&other) != nullptr;
    }
    void UpdateKeyLocked();
    void SetPasswordLocked(std::string_view value);

    // Guarded by FLock. A user's defaults are data: it is ready unless a read failed.
    bool FReady = true;
    std::string FSetting1;
    std::string FSetting2;
    std::string FExtData;
    TScSSHChannelPermissions FPermissions;
    TScUserAuthentications FAuthentications;
    TSecretString FPassword;
    TSecretString FHashPassword;
    std::shared_ptr<TScKey> FKey;
};

class TScUserList final : public TScStorageList {
public:
    TScItemKind ItemKind() const override { return TScItemKind::ikUser; }
    std::shared_ptr<TScUser> GetUser(size_t index) const { return std::static_pointer_cast<TScUser>(GetItem(index)); }
    std::shared_ptr<TScUser> FindUser(std::string_view name) const {
        return std::static_pointer_cast<TScUser>(FindItem(name));
    }
    std::shared_ptr<TScUser> UserByName(std::string_view name) const {
        return std::static_pointer_cast<TScUser>(ItemByName(name));
    }

protected:
    bool IsItemClass(const TScStorageItem& item) const override {
        return dynamic_cast<const TScUser*>(&item) != nullptr;
    }
    std::string_view ItemClassName() const override { return "TScUser"; }
    std::string_view ItemWord() const override { return "User"; }
    std::shared_ptr<TScStorageItem> NewListItem() const override { return TScUser::Create(); }
};

}  // namespace halvik
