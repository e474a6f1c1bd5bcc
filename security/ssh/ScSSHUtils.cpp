/*
 * Converts the algorithm values of the list items to SSH names and back through CipherFactory,
 * fills in the connection information, runs the destroy notifications and turns size texts into
 * byte counts. Text going into an item is normalized first and then looked up, while copying
 * between items moves the algorithm value without going through text. The information objects are
 * written by static setters that reach their private fields as a friend and take no lock. Lists
 * are copied item by item into the list objects the information already owns.
 */
#include "security/ssh/ScSSHUtils.h"

#include <cmath>
#include <string>

#include "base/CRFunctions.h"
#include "base/RunTimeValues.h"
#include "crypto/ScAlgorithmSupport.h"
#include "crypto/ScError.h"
#include "net/ScTCPConnection.h"

namespace halvik {

namespace {

// The text trimmed of blanks and lower-cased (ASCII: SSH names are ASCII).
std::string NormalizedName(std::string_view value) {
    // The argument is only a view, so a copy is made that can be changed in place and the caller's
    // text stays as it was. For example, " AES256-CTR " becomes "aes256-ctr".
    std::string name(TrimBlanks(value));
    for (char& c : name) {
        // The explicit range keeps the result independent of the process locale, which tolower
        // would follow. Bytes outside 'A' to 'Z' pass unchanged.
        if (c >= 'A' && c <= 'Z') {
            c = static_cast<char>(c - 'A' + 'a');
        }
    }
    return name;
}

// Serves the AssignTo methods of the four item classes; TItem is deduced from the source, so the
// destination must be of the source's own class.
template <typename TItem>
void AssignItem(const TItem& source, TScCollectionItem& dest) {
    // Casting the address gives null for a foreign item, which becomes the library's own error
    // below; casting the reference would raise std::bad_cast instead.
    auto* target = dynamic_cast<TItem*>(&dest);
    if (target == nullptr) {
        throw EScError(seAssignError);
    }
    target->Algorithm = source.Algorithm;
}

}  // namespace

// ---- Items --------------------------------------------------------------------------

void TScSSHCipherItem::AssignTo(TScCollectionItem& dest) const {
    AssignItem(*this, dest);
}

std::string TScSSHCipherItem::GetAsString() const {
    return std::string(CipherFactory::CipherAlgorithmToSSHName(Algorithm));
}

void TScSSHCipherItem::SetAsString(std::string_view value) {
    // The lookup finishes before the assignment, so an unknown name raises and leaves the previous
    // Algorithm in place. The other items' setters work the same way.
    Algorithm = CipherFactory::SSHNameToCipherAlgorithm(NormalizedName(value));
}

void TScSSHHMacAlgorithmItem::AssignTo(TScCollectionItem& dest) const {
    AssignItem(*this, dest);
}

std::string TScSSHHMacAlgorithmItem::GetAsString() const {
    return std::string(CipherFactory::HMACAlgorithmToSSHName(Algorithm));
}

void TScSSHHMacAlgorithmItem::SetAsString(std::string_view value) {
    Algorithm = CipherFactory::SSHNameToHMACAlgorithm(NormalizedName(value));
}

void TScSSHKeyExchangeAlgorithmItem::AssignTo(TScCollectionItem& dest) const {
    AssignItem(*this, dest);
}

std::string TScSSHKeyExchangeAlgorithmItem::GetAsString() const {
    return std::string(CipherFactory::KeyExchangeAlgorithmToSSHName(Algorithm));
}

void TScSSHKeyExchangeAlgorithmItem::SetAsString(std::string_view value) {
    Algorithm = CipherFactory::SSHNameToKeyExchangeAlgorithm(NormalizedName(value));
}

void TScSSHHostKeyAlgorithmItem::AssignTo(TScCollectionItem& dest) const {
    AssignItem(*this, dest);
}

std::string TScSSHHostKeyAlgorithmItem::GetAsString() const {
    return std::string(CipherFactory::PublicKeyAlgorithmToSSHName(Algorithm));
}

void TScSSHHostKeyAlgorithmItem::SetAsString(std::string_view value) {
    Algorithm = CipherFactory::SSHNameToPublicKeyAlgorithm(NormalizedName(value));
}

// ---- Connection information ---------------------------------------------------------

TScSSHConnectionInfo::TScSSHConnectionInfo()
    : FCiphersClient(std::make_unique<TScSSHCiphers>()),
      FCiphersServer(std::make_unique<TScSSHCiphers>()),
      FHMacAlgorithms(std::make_unique<TScSSHHMacAlgorithms>()) {}

// By the time this body runs, the part of a derived class is already destroyed, so the handler may
// use only what the base class offers. The lists and the TCP connection are still alive here,
// because members are freed after the body.
TScSSHConnectionInfo::~TScSSHConnectionInfo() {
    if (FOnDestroy) {
        try {
            FOnDestroy(*this);
        } catch (...) {
            // A destructor reports nothing: the notification's failure is its own.
        }
    }
}

TScSSHClientInfo::TScSSHClientInfo() {
    // The field is private to the base class, so even a derived constructor has to go through the
    // friend class.
    TScSSHConnectionInfoUtils::SetUserByte(
        *this, {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP});
}

void TScSSHConnectionInfoUtils::SetServerVersion(TScSSHConnectionInfo& info, std::string value) {
    info.FServerVersion = std::move(value);
}

void TScSSHConnectionInfoUtils::SetUserName(TScSSHConnectionInfo& info, std::string value) {
    info.FUserName = std::move(value);
}

void TScSSHConnectionInfoUtils::SetHostKeyType(TScSSHConnectionInfo& info, TScAsymmetricAlgorithm value) {
    info.FHostKeyType = value;
}

void TScSSHConnectionInfoUtils::SetHostKeyAlgorithm(TScSSHConnectionInfo& info, std::string value) {
    info.FHostKeyAlgorithm = std::move(value);
}

void TScSSHConnectionInfoUtils::SetCiphersClient(TScSSHConnectionInfo& info, const TScSSHCiphers& value) {
    // The list object stays and only its items are replaced, so a reference obtained from
    // CiphersClient() remains valid, while references to its former items do not.
    info.FCiphersClient->Assign(value);
}

void TScSSHConnectionInfoUtils::SetCiphersServer(TScSSHConnectionInfo& info, const TScSSHCiphers& value) {
    info.FCiphersServer->Assign(value);
}

void TScSSHConnectionInfoUtils::SetHMacAlgorithms(TScSSHConnectionInfo& info, const TScSSHHMacAlgorithms& value) {
    info.FHMacAlgorithms->Assign(value);
}

void TScSSHConnectionInfoUtils::SetCipherClient(TScSSHConnectionInfo& info, TScSymmetricAlgorithm value) {
    info.FCipherClient = value;
}

void TScSSHConnectionInfoUtils::SetCipherServer(TScSSHConnectionInfo& info, TScSymmetricAlgorithm value) {
    info.FCipherServer = value;
}

void TScSSHConnectionInfoUtils::SetHMacClient(TScSSHConnectionInfo& info, TScHMACAlgorithm value) {
    info.FHMacClient = value;
}

void TScSSHConnectionInfoUtils::SetHMacServer(TScSSHConnectionInfo& info, TScHMACAlgorithm value) {
    info.FHMacServer = value;
}

void TScSSHConnectionInfoUtils::SetCompressionClient(TScSSHConnectionInfo& info, TScCompressionAlgorithm value) {
    info.FCompressionClient = value;
}

void TScSSHConnectionInfoUtils::SetCompressionServer(TScSSHConnectionInfo& info, TScCompressionAlgorithm value) {
    info.FCompressionServer = value;
}

void TScSSHConnectionInfoUtils::SetOnDestroy(TScSSHConnectionInfo& info, TScSSHConnectionInfo::TNotifyEvent value) {
    info.FOnDestroy = std::move(value);
}

// Any pointer obtained earlier from TCPConnection() dangles after this call. With a null vio, or
// when building the new wrapper throws, the information is left without a connection.
void TScSSHConnectionInfoUtils::SetTCPConnection(TScSSHConnectionInfo& info, TCRVioTcp* vio) {
    // The old wrapper goes first: it puts the transport's close handler back, and the new
    // one may wrap the same transport.
    info.FTCPConnection.reset();
    if (vio != nullptr) {
        info.FTCPConnection = std::make_unique<TScTCPConnection>(vio);
    }
}

void TScSSHConnectionInfoUtils::SetUserString1(TScSSHConnectionInfo& info, std::string value) {
    info.FUserString1 = std::move(value);
}

void TScSSHConnectionInfoUtils::SetUserString2(TScSSHConnectionInfo& info, std::string value) {
    info.FUserString2 = std::move(value);
}

void TScSSHConnectionInfoUtils::SetUserString3(TScSSHConnectionInfo& info, std::string value) {
    info.FUserString3 = std::move(value);
}

void TScSSHConnectionInfoUtils::SetUserFlag(TScSSHConnectionInfo& info, bool value) {
    info.FUserFlag = value;
}

void TScSSHConnectionInfoUtils::SetUserByte(TScSSHConnectionInfo& info, TScSSHChannelPermissions value) {
    // Replaces the whole set; permissions granted before are not merged in.
    info.FChannelPermissions = value;
}

// ---- Channel information ------------------------------------------------------------

TScSSHChannelInfo::~TScSSHChannelInfo() {
    // The handler can still read every field, since the members are freed only after this body.
    if (OnDestroy) {
        try {
            OnDestroy(*this);
        } catch (...) {
            // A destructor reports nothing: the notification's failure is its own.
        }
    }
}

// ---- Identification and sizes -------------------------------------------------------

std::string_view TSshUtils::GetClientVersion(bool ssh1) {
    return ssh1 ? "SSH-1.5-Halvik-1.0" : "SSH-2.0-Halvik_10.5";
}

int64_t SizeTextToInt64(std::string& text) {
    if (text.empty()) {
        return 0;
    }
    // Without a suffix the number counts kilobytes, so "100" gives 102400.
    double multiplier = 1024;
    std::string_view number = text;
    // The order of this table decides, not the position in the text: a "G" anywhere wins over an
    // earlier "M" or "K".
    for (const auto& [suffix, factor] : {std::pair{'G', 1073741824.0}, std::pair{'M', 1048576.0},
                                         std::pair{'K', 1024.0}}) {
        const size_t at = text.find(suffix);
        if (at != std::string::npos) {
            multiplier = factor;
            // The caller's string is cut here, before the number is checked, so it stays cut even
            // when the conversion raises. "2GB" becomes "2G" and yields 2147483648.
            text.resize(at + 1);
            // The view is taken again because the first one still has the length from before the
            // cut. For "1.5M" the suffix is at 3, the number is "1.5" and the result 1572864.
            number = std::string_view(text).substr(0, at);
            break;
        }
    }
    const std::string numberText(TrimBlanks(number));
    const auto value = TryStrToFloat(numberText);
    if (!value) {
        throw EConvertError("'" + numberText + "' is not a valid floating point value");
    }
    // A limit that is negative, not a number or beyond 64 bits has no meaning; refusing
    // it keeps a typo from turning re-keying off.
    const double scaled = std::nearbyint(*value * multiplier);
    // The bound is 2^63, which a double holds exactly, unlike the largest int64_t; with >= the
    // cast below cannot overflow. "8589934592G" is exactly 2^63 and is refused, while
    // "8589934591G" passes.
    if (!std::isfinite(scaled) || scaled < 0 || scaled >= 9223372036854775808.0) {
        throw EConvertError("'" + numberText + "' is not a valid size");
    }
    return static_cast<int64_t>(scaled);
}

}  // namespace halvik
