/*
 * Loads certificate fixtures by short name and turns outcomes, status sets and raised errors, into
 * values a test can compare or print. LoadChain goes through LoadCert, which builds its path on
 * CertsDir; HaveECKeys reads its answer from ErrorCodeOf.
 */
#include "tests/security/CertsTestUtil.h"

#include "crypto/ScError.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

std::string CertsDir() {
    return SourceDir() + "/tests/data/certs";
}

std::shared_ptr<TScCertificate> LoadCert(const std::string& name) {
    auto certificate = TScCertificate::Create();
    // The length test must come first: for "nc" size() - 4 would wrap around and substr would
    // throw.
    const bool der = name.size() > 4 && name.substr(name.size() - 4) == ".der";
    certificate->ImportFromFile(CertsDir() + "/" + name + (der ? "" : ".pem"));
    return certificate;
}

std::vector<std::shared_ptr<TScCertificate>> LoadChain(const std::vector<std::string>& names) {
    std::vector<std::shared_ptr<TScCertificate>> chain;
    for (const auto& name : names) {
        chain.push_back(LoadCert(name));
    }
    return chain;
}

std::string StatusText(TScCertificateStatusSet status) {
    // Indexed by bit number, so the order must follow the flag positions: 0x4004 has bits 2 and 14
    // and gives "csExpired|csUntrustedRoot".
    static const char* const Names[] = {"csValid",
                                        "csOtherError",
                                        "csExpired",
                                        "csInsecureSignature",
                                        "csForbiddenSignature",
                                        "csInvalidPolicies",
                                        "csUnknownCriticalExtension",
                                        "csCRLNotFound",
                                        "csCRLIsNotValid",
                                        "csCertificateIsRevoked",
                                        "csInvalidBasicConstraints",
                                        "csInvalidKeyUsage",
                                        "csIssuerNotEqualSubject",
                                        "csInvalidSubjectName",
                                        "csUntrustedRoot",
                                        "csInvalidSignature"};
    std::string text;
    for (int bit = 0; bit < 16; ++bit) {
        if ((status & (1u << bit)) != 0) {
            // The std::string is needed, as two plain char pointers cannot be added.
            text += (text.empty() ? "" : "|") + std::string(Names[bit]);
        }
    }
    return text.empty() ? "valid" : text;
}

int ErrorCodeOf(const std::function<void()>& fn) {
    try {
        fn();
    } catch (const EScError& e) {
        return e.ErrorCode();
    } catch (...) {
        return -2;
    }
    return -1;
}

bool HaveECKeys() {
    auto key = TScKey::Create();
    // Just seNotAvailable counts as no; success or another error means yes.
    return ErrorCodeOf([&] { key->GenerateEC(0); }) != seNotAvailable;
}

}  // namespace halvik::test
