/*
 * Gathers from the connection's options what one certificate chain check needs, as a fresh object
 * the caller may adjust; TrustServerCertificate is not carried over, so the server handshake
 * passes it separately.
 */
#include "security/tls/ScSecurityOptions.h"

namespace halvik {

TScTLSVerifyOptions TScSecurityOptions::VerifyOptions(TScTLSKeyUse keyUse) const {
    TScTLSVerifyOptions verify;
    verify.HostName = HostName;
    verify.CACertificate = CACertificate;
    verify.TrustSelfSignedCertificate = TrustSelfSignedCertificate;
    verify.KeyUse = keyUse;
    // The certificate checked is the peer's, so it is a client's when this end is the server:
    // ceServer gives true, ceClient false.
    verify.ClientCertificate = ConnectionEnd == ceServer;
    verify.OnObtainCRL = OnObtainCRL;
    verify.TrustedStorage = TrustedStorage;
    verify.OnServerCertificateValidation = OnServerCertificateValidation;
    verify.IgnoreServerCertificateValidity = IgnoreServerCertificateValidity;
    verify.IgnoreServerCertificateConstraints = IgnoreServerCertificateConstraints;
    verify.IgnoreServerCertificateInsecurity = IgnoreServerCertificateInsecurity;
    return verify;
}

}  // namespace halvik
