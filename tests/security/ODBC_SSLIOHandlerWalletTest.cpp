// The driver's SSL handler with a wallet: no connection key fills TSSLOptions::WalletLocation,
// so the test points it at the wallet fixture (tests/data/wallet). stunnel asks for a client
// certificate of the wallet's CA; the handler presents the wallet's certificate and key and
// moves data both ways to an echo peer behind stunnel. A location without a wallet file fails
// the connect with the file-open error.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "net/CRVioHandler.h"
#include "security/tls/ODBC_SSLIOHandler.h"
#include "tests/net/LoopbackPeer.h"
#include "tests/net/StunnelPeer.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

TEST(SSLHandlerWallet, PresentsTheWalletsClientCertificateAndMovesData) {
    test::TLoopbackPeer echo([](int fd) {
        for (;;) {
            const std::vector<uint8_t> data = test::TLoopbackPeer::ReceiveAll(fd, 16);
            if (data.size() < 16) {
                return;
            }
            test::TLoopbackPeer::SendAll(fd, data);
        }
    });
    test::TStunnelOptions options;
    options.ConnectPort = echo.Port();
    options.CertChain = {test::DriverCert("localhost.pem")};
    options.Key = test::DriverCert("leaf.key");
    options.VerifyCAfile = test::SourceDir() + "/tests/data/wallet/ca.pem";
    test::TStunnelPeer tls(options);
    ASSERT_TRUE(tls.IsRunning()) << tls.StartError();

    TODBCSSLIOHandler handler;
    TSSLOptions ssl;
    ssl.Enabled = true;
    ssl.TrustServerCertificate = true;
    ssl.WalletLocation = test::SourceDir() + "/tests/data/wallet";
    TCRVioHandler vio("localhost", tls.Port(), handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
    vio.Connect();
    vio.SetIsSecure(true);
    for (int round = 0; round < 3; ++round) {
        std::vector<uint8_t> sent(16);
        for (size_t i = 0; i < sent.size(); ++i) {
            sent[i] = static_cast<uint8_t>(round * 16 + i);
        }
        ASSERT_EQ(vio.Write(sent), 16);
        std::vector<uint8_t> received(16);
        ASSERT_EQ(vio.Read(received), 16);
        EXPECT_EQ(received, sent);
    }
    vio.Close();
}

TEST(SSLHandlerWallet, ALocationWithoutAWalletFailsTheConnect) {
    const std::filesystem::path empty =
        std::filesystem::temp_directory_path() / ("halvik-no-wallet-" + std::to_string(::getpid()));
    std::filesystem::create_directories(empty);
    TODBCSSLIOHandler handler;
    TSSLOptions ssl;
    ssl.Enabled = true;
    ssl.TrustServerCertificate = true;
    ssl.WalletLocation = empty.string();
    // Nothing listens there: the wallet is opened before any connection is tried.
    TCRVioHandler vio("localhost", test::FreePort(), handler, nullptr, nullptr, &ssl, nullptr, TIPVersion::ivIPv4);
    try {
        vio.Connect();
        vio.SetIsSecure(true);
        FAIL() << "connected without a wallet";
    } catch (const std::exception& e) {
        EXPECT_NE(std::string(e.what()).find("cwallet.sso"), std::string::npos) << e.what();
    }
    std::filesystem::remove_all(empty);
}

}  // namespace
}  // namespace halvik
