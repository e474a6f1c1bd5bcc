// SSH algorithm lists, connection and channel information, the client's identification and
// size texts.

#include "security/ssh/ScSSHUtils.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "base/RunTimeValues.h"
#include "crypto/ScError.h"
#include "net/CRVioTcp.h"
#include "net/ScTCPConnection.h"

namespace halvik {
namespace {

// Turns the outcome of an action into one comparable value. The code carried by a caught EScError
// is returned, and seSuccess means the action finished without throwing, so a check for a specific
// error also fails when nothing is raised. An exception of another type is not caught here and
// reaches gtest, which reports the test as failed.
TScErrorCode CodeOf(const std::function<void()>& action) {
    try {
        action();
    } catch (const EScError& e) {
        return e.ErrorCode();
    }
    return seSuccess;
}

TEST(SSHAlgorithmItems, TextIsTheSSHNameAndSettingItTrimsAndLowerCases) {
    TScSSHCipherItem cipher;
    cipher.SetAsString("  AES128-CTR \t");
    EXPECT_EQ(cipher.Algorithm, saAES128_ctr);
    EXPECT_EQ(cipher.GetAsString(), "aes128-ctr");

    TScSSHHMacAlgorithmItem mac;
    mac.SetAsString(" HMAC-SHA2-256-ETM@OPENSSH.COM ");
    EXPECT_EQ(mac.Algorithm, hmacSHA2_256_etm);
    EXPECT_EQ(mac.GetAsString(), "hmac-sha2-256-etm@openssh.com");

    // One key exchange value can stand for two SSH names. Setting the libssh.org alias selects
    // keCurve25519Sha256, and reading it back gives both names joined by a comma, so the text read
    // is not necessarily the text that was set.
    TScSSHKeyExchangeAlgorithmItem kex;
    kex.SetAsString("Curve25519-SHA256@libssh.org");
    EXPECT_EQ(kex.Algorithm, keCurve25519Sha256);
    EXPECT_EQ(kex.GetAsString(), "curve25519-sha256,curve25519-sha256@libssh.org");
    kex.SetAsString("diffie-hellman-group14-sha256");
    EXPECT_EQ(kex.Algorithm, keDHGroup14Sha256);

    // Host key names map to a key family, not to a curve. Both ecdsa-sha2-nistp256 and ssh-ed25519
    // end as aaEC, which reads back as "ecdsa", so the exact name cannot be recovered from the
    // item.
    TScSSHHostKeyAlgorithmItem host;
    host.SetAsString("ECDSA-SHA2-NISTP256");
    EXPECT_EQ(host.Algorithm, aaEC);
    EXPECT_EQ(host.GetAsString(), "ecdsa");
    host.SetAsString("ssh-ed25519");
    EXPECT_EQ(host.Algorithm, aaEC);
}

// Each item class reports a bad name with the error code of its own family. The cipher is built
// with saAES256_cbc so that a failed set that cleared or changed the value would show.
TEST(SSHAlgorithmItems, UnknownNamesRaiseTheFamilysErrorAndKeepTheValue) {
    TScSSHCipherItem cipher(saAES256_cbc);
    EXPECT_EQ(CodeOf([&] { cipher.SetAsString("rc4"); }), seInvalidCipherAlgorithm);
    EXPECT_EQ(cipher.Algorithm, saAES256_cbc);
    TScSSHHMacAlgorithmItem mac;
    EXPECT_EQ(CodeOf([&] { mac.SetAsString("hmac-ripemd160"); }), seInvalidHashAlgorithm);
    TScSSHKeyExchangeAlgorithmItem kex;
    EXPECT_EQ(CodeOf([&] { kex.SetAsString("sntrup761x25519-sha512@openssh.com"); }),
              seInvalidKeyExchangeAlgorithm);
    TScSSHHostKeyAlgorithmItem host;
    EXPECT_EQ(CodeOf([&] { host.SetAsString("ssh-xmss"); }), seInvalidPublicKeyAlgorithm);
    EXPECT_EQ(CodeOf([&] { host.SetAsString(""); }), seInvalidPublicKeyAlgorithm);
}

// The target starts with hmacMD5, so the last check shows that a refused assignment leaves it as
// it was. The mismatch between a cipher and a MAC item compiles and is reported when the call
// runs, as seAssignError.
TEST(SSHAlgorithmItems, AssignToCopiesOnlyIntoItsOwnClass) {
    const TScSSHCipherItem source(saTripleDES_cbc);
    TScSSHCipherItem same;
    source.AssignTo(same);
    EXPECT_EQ(same.Algorithm, saTripleDES_cbc);
    TScSSHHMacAlgorithmItem other(hmacMD5);
    EXPECT_EQ(CodeOf([&] { source.AssignTo(other); }), seAssignError);
    EXPECT_EQ(other.Algorithm, hmacMD5);
}

TEST(SSHAlgorithmLists, TextJoinsTheItemsInOrder) {
    TScSSHHostKeyAlgorithms hosts;
    hosts.Add(aaRSA);
    EXPECT_EQ(hosts.GetAsString(), "ssh-rsa");
    hosts.Add(aaEC);
    hosts.Add(aaDSA);
    EXPECT_EQ(hosts.GetAsString(), "ssh-rsa,ecdsa,ssh-dss");

    TScSSHKeyExchangeAlgorithms kex;
    // This item contributes two names, so a list of two items gives a text with three. Splitting
    // the text at its commas therefore does not give the item count.
    kex.Add(keCurve25519Sha256);
    kex.Add(keDHGroup16Sha512);
    EXPECT_EQ(kex.GetAsString(),
              "curve25519-sha256,curve25519-sha256@libssh.org,diffie-hellman-group16-sha512");

    TScSSHCiphers empty;
    EXPECT_EQ(empty.GetAsString(), "");
}

TEST(SSHAlgorithmLists, AssignReplacesTheItemsWithCopies) {
    TScSSHCiphers source;
    source.Add(saAES128_ctr);
    source.Add(saBlowfish_cbc);
    TScSSHCiphers dest;
    // An item that the source lacks: it must be gone after Assign, which tells replacing from
    // appending.
    dest.Add(saTripleDES_cbc);
    int changes = 0;
    dest.OnChanged = [&](TScCollection&) { ++changes; };
    dest.Assign(source);
    // Only that a change is reported is fixed here, not how many notifications one Assign sends.
    EXPECT_GT(changes, 0);
    EXPECT_EQ(dest.GetAsString(), "aes128-ctr,blowfish-cbc");
    // Copies, not shared items.
    source.Item(0).Algorithm = saAES256_ctr;
    EXPECT_EQ(dest.Item(0).Algorithm, saAES128_ctr);
    // Assigning a list to itself keeps it.
    dest.Assign(dest);
    // Clearing the target before reading the source would leave an empty list here, as both are
    // the same object.
    EXPECT_EQ(dest.GetAsString(), "aes128-ctr,blowfish-cbc");
}

TEST(SSHConnectionInfo, ClientStartsEmptyWithEveryPermission) {
    TScSSHClientInfo info;
    EXPECT_EQ(info.CiphersClient().Count(), 0u);
    EXPECT_EQ(info.CiphersServer().Count(), 0u);
    EXPECT_EQ(info.HMacAlgorithms().Count(), 0u);
    for (auto permission : {cpAllowLocalForwarding, cpAllowRemoteForwarding, cpAllowShell, cpAllowSFTP}) {
        EXPECT_TRUE(info.ChannelPermissions().Contains(permission));
    }
    EXPECT_EQ(info.TCPConnection(), nullptr);
}

TEST(SSHConnectionInfo, UtilsWriteEveryField) {
    TScSSHClientInfo info;
    using U = TScSSHConnectionInfoUtils;
    U::SetServerVersion(info, "SSH-2.0-OpenSSH_9.2p1 Debian-2");
    U::SetUserName(info, "alice");
    U::SetHostKeyType(info, aaEC);
    U::SetHostKeyAlgorithm(info, "ssh-ed25519");
    TScSSHCiphers ciphers;
    ciphers.Add(saAES256_ctr);
    U::SetCiphersClient(info, ciphers);
    // The local list grows after it was handed over as the client's list. CiphersClient must still
    // read as aes256-ctr alone further down, which shows that the setter copies the items.
    ciphers.Add(saAES128_cbc);
    U::SetCiphersServer(info, ciphers);
    TScSSHHMacAlgorithms macs;
    macs.Add(hmacSHA1);
    U::SetHMacAlgorithms(info, macs);
    U::SetHMacAlgorithms(info, info.HMacAlgorithms());  // its own list: unchanged
    U::SetCipherClient(info, saAES128_ctr);
    U::SetCipherServer(info, saAES192_ctr);
    U::SetHMacClient(info, hmacSHA2_512);
    U::SetHMacServer(info, hmacSHA1_etm);
    U::SetCompressionClient(info, csaNone);
    U::SetCompressionServer(info, csaNone);
    U::SetUserString1(info, "one");
    U::SetUserString2(info, "two");
    U::SetUserString3(info, "three");
    U::SetUserFlag(info, true);
    // Despite its name, this setter writes the channel permissions. The given set replaces the
    // initial one with all four, so cpAllowShell alone is left.
    U::SetUserByte(info, {cpAllowShell});

    EXPECT_EQ(info.ServerVersion(), "SSH-2.0-OpenSSH_9.2p1 Debian-2");
    EXPECT_EQ(info.UserName(), "alice");
    EXPECT_EQ(info.HostKeyType(), aaEC);
    EXPECT_EQ(info.HostKeyAlgorithm(), "ssh-ed25519");
    EXPECT_EQ(info.CiphersClient().GetAsString(), "aes256-ctr");
    EXPECT_EQ(info.CiphersServer().GetAsString(), "aes256-ctr,aes128-cbc");
    EXPECT_EQ(info.HMacAlgorithms().GetAsString(), "hmac-sha1");
    EXPECT_EQ(info.CipherClient(), saAES128_ctr);
    EXPECT_EQ(info.CipherServer(), saAES192_ctr);
    EXPECT_EQ(info.HMacClient(), hmacSHA2_512);
    EXPECT_EQ(info.HMacServer(), hmacSHA1_etm);
    EXPECT_EQ(info.UserString1(), "one");
    EXPECT_EQ(info.UserString2(), "two");
    EXPECT_EQ(info.UserString3(), "three");
    EXPECT_TRUE(info.UserFlag());
    EXPECT_EQ(info.ChannelPermissions(), TScSSHChannelPermissions{cpAllowShell});
}

// The local cipher list is declared after the info and so is destroyed before it. The handler can
// therefore only be reading the info's own copy, which must still be filled when it runs. The text
// is stored in a string outside the block because the info is gone by the time it is checked.
TEST(SSHConnectionInfo, DestroyNotificationRunsBeforeTheListsAreFreed) {
    std::string seen;
    {
        TScSSHClientInfo info;
        TScSSHCiphers ciphers;
        ciphers.Add(saAES128_ctr);
        TScSSHConnectionInfoUtils::SetCiphersClient(info, ciphers);
        TScSSHConnectionInfoUtils::SetOnDestroy(
            info, [&](TScSSHConnectionInfo& sender) { seen = sender.CiphersClient().GetAsString(); });
    }
    EXPECT_EQ(seen, "aes128-ctr");
}

// The transport is declared first so that it outlives the info whose wrapper refers to it. It is
// never connected, as only its address is compared.
TEST(SSHConnectionInfo, TCPConnectionWrapsTheTransportWithoutOwningIt) {
    TCRVioTcp vio;
    TScSSHClientInfo info;
    TScSSHConnectionInfoUtils::SetTCPConnection(info, &vio);
    ASSERT_NE(info.TCPConnection(), nullptr);
    EXPECT_EQ(&info.TCPConnection()->Vio(), &vio);
    EXPECT_FALSE(info.TCPConnection()->OwnsVio());
    // Replacing it frees the old wrapper; the transport stays.
    TScSSHConnectionInfoUtils::SetTCPConnection(info, &vio);
    EXPECT_EQ(&info.TCPConnection()->Vio(), &vio);
    TScSSHConnectionInfoUtils::SetTCPConnection(info, nullptr);
    EXPECT_EQ(info.TCPConnection(), nullptr);
}

TEST(SSHChannelInfo, UtilsSetTheFieldsAndDestroyNotifies) {
    bool destroyed = false;
    // Plain integers serve as client and owner because only their addresses are stored and
    // compared.
    int client = 0;
    int owner = 0;
    {
        TScSSHChannelInfo info;
        TScSSHChannelInfoUtils::SetClient(info, &client);
        TScSSHChannelInfoUtils::SetDirect(info, true);
        TScSSHChannelInfoUtils::SetRemote(info, true);
        TScSSHChannelInfoUtils::SetDestHost(info, "db.example");
        TScSSHChannelInfoUtils::SetDestPort(info, 5000);
        TScSSHChannelInfoUtils::SetOwner(info, &owner);
        TScSSHChannelInfoUtils::SetIsSession(info, true);
        EXPECT_EQ(info.Client(), &client);
        EXPECT_TRUE(info.Direct);
        EXPECT_TRUE(info.Remote());
        EXPECT_EQ(info.DestHost(), "db.example");
        EXPECT_EQ(info.DestPort(), 5000);
        EXPECT_EQ(info.Owner(), &owner);
        EXPECT_TRUE(info.IsSession());
        info.OnDestroy = [&](TScSSHChannelInfo&) { destroyed = true; };
    }
    EXPECT_TRUE(destroyed);
}

TEST(SSHTerminalInfo, DefaultsAssignAndStoredType) {
    TScTerminalInfo source;
    EXPECT_EQ(source.Cols, 80);
    EXPECT_EQ(source.Rows, 25);
    EXPECT_EQ(source.Height, 480);
    EXPECT_EQ(source.Width, 640);
    EXPECT_EQ(source.TerminalType, "vt100");
    // False while the type is still the default vt100. The copy made below has xterm and answers
    // true, so the result travels with AssignTo.
    EXPECT_FALSE(source.IsTerminalTypeStored());
    source.Cols = 132;
    source.TerminalType = "xterm";
    TScTerminalInfo dest;
    source.AssignTo(dest);
    EXPECT_EQ(dest.Cols, 132);
    EXPECT_EQ(dest.TerminalType, "xterm");
    EXPECT_TRUE(dest.IsTerminalTypeStored());
}

TEST(SSHUtils, ClientVersion) {
    EXPECT_EQ(TSshUtils::GetClientVersion(false), "SSH-2.0-Halvik_10.5");
    EXPECT_EQ(TSshUtils::GetClientVersion(true), "SSH-1.5-Halvik-1.0");
}

// One row of the size table. A negative number can mark the failing rows because negative sizes
// are themselves refused. TextAfter is what the caller's string holds after a successful call, and
// it is not compared for rows that throw.
struct TSizeCase {
    const char* Text;
    int64_t Expected;  // -1: EConvertError
    const char* TextAfter;
};

// A number without a unit counts in K, so "100" gives 100 * 1024 = 102400. Units are upper case
// only and fractions are allowed: 1.5 * 1048576 = 1572864. The upper limit is tested at its edge:
// 8589934592G is 2^33 * 2^30 = 2^63, one more than an int64_t holds, while 8589934591G gives 2^63
// - 2^30 and fits.
TEST(SSHUtils, SizeTextToInt64) {
    const TSizeCase table[] = {
        {"", 0, ""},
        {"1G", 1073741824, "1G"},
        {"1.5M", 1572864, "1.5M"},
        {"100", 102400, "100"},
        {"512K", 524288, "512K"},
        {"1G 1h", 1073741824, "1G"},
        {" 2 M", 2097152, " 2 M"},
        {"0.5K", 512, "0.5K"},
        // "G" is looked for first wherever it stands: the number is "1M2", not valid.
        {"1M2G", -1, "1M2G"},
        {"1g", -1, "1g"},
        {"abc", -1, "abc"},
        {"K", -1, "K"},
        // Negative, beyond 63 bits, not a number, infinite: refused, never a silent 0.
        {"-1M", -1, "-1M"},
        {"-0.5", -1, "-0.5"},
        {"8589934592G", -1, "8589934592G"},
        {"8589934591G", 9223372035781033984LL, "8589934591G"},
        {"1e300", -1, "1e300"},
        {"NaN", -1, "NaN"},
        {"INF", -1, "INF"},
    };
    for (const auto& row : table) {
        SCOPED_TRACE(row.Text);
        // The function may rewrite its argument, as "1G 1h" is cut to "1G", so each row works on
        // its own string.
        std::string text = row.Text;
        if (row.Expected < 0) {
            EXPECT_THROW(SizeTextToInt64(text), EConvertError);
        } else {
            EXPECT_EQ(SizeTextToInt64(text), row.Expected);
            EXPECT_EQ(text, row.TextAfter);
        }
    }
}

}  // namespace
}  // namespace halvik
