/*
 * Holds the fixed message text for each error code and turns a text with placeholders into a
 * finished message. A code goes into ErrorMessage, which returns a view of the table row at that
 * index, still with its raw %s or %d in it. FormatScMessage then makes one pass over such a text
 * and puts in the arguments, returning a new string. The two functions don't call each other, so a
 * caller that wants a filled message has to chain them. The lookup relies on row number and code
 * being equal, which a compile-time check proves. The table is constant and neither function keeps
 * state between calls.
 */
#include "crypto/ScConsts.h"

#include <array>
#include <charconv>

namespace halvik {

namespace {

// One row of the message table. The lookup never reads the code at run time; it is there so that
// the compiler can compare it with the row number. Both members are usable in constant
// expressions, which is what allows the table to be constexpr and be checked during the build.
struct TErrorText {
    // Must equal the index of the row that holds it, counting from 0. The first row therefore has
    // to carry the code whose value is 0, the second the code whose value is 1, and so on without
    // gaps.
    TScErrorCode Code;
    // Views a string literal, so the characters live as long as the program and nobody has to free
    // them. It may be empty, as in the first row, and may hold %s or %d placeholders whose number
    // and order fix the arguments a caller has to supply.
    std::string_view Text;
};

// Indexed by code; the code column lets the static check below prove the order.
constexpr TErrorText ErrorTexts[] = {
    {seSuccess, ""},
    {seInternalError, "Internal Error"},
    {seInvalidInputArgs, "Invalid input arguments"},
    {seInvalidInputArg, "Invalid input arg"},
    {seNotOverriddenMethod, "Not overridden method"},
    {seInvalidObjectClass, "Invalid object class: %s expected instead of %s"},
    {seAssignError, "Cannot assign a %s to a %s"},
    {seInvalidEncData, "Invalid enc data"},
    {seClientOpened, "Changing an option is not allowed when the client is open"},
    {seServerOpened, "Server opened"},
    {seClientClosed, "Changing an option is not allowed when the client is closed"},
    {seServerClosed, "Server closed"},
    {seInvalidCipherAlgorithm, "Invalid cipher algorithm"},
    {seInvalidHashAlgorithm, "Invalid hash algorithm"},
    {seInvalidCompressionAlgorithm, "Invalid compression algorithm"},
    {seInvalidPublicKeyAlgorithm, "Invalid public key algorithm"},
    {seInvalidKeyExchangeAlgorithm, "Invalid key exchange algorithm"},
    {seInvalidSignatureAlgorithm, "Invalid signature algorithm"},
    {seUnknownHashAlgorithm, "Unknown hash algorithm"},
    {seUnknownSignatureAlgorithm, "Unknown signature algorithm"},
    {seCompressionNotSupported, "Compression not supported"},
    {seCompressorNotAssigned, "Compressor not assigned"},
    {seAcceptTimedOut, "Accept timed out"},
    {seConnectionNotSecure, "Connection is not secure"},
    {seSourceConnectionNotSecure, "Source connection not secure"},
    {seInvalidReplyCode, "Invalid reply code"},
    {seEventHandlerNotDefined, "The %s event handler is not defined"},
    {seConnectionNotDefined, "Connection is not defined"},
    {seChannelNotDefined, "Channel not defined"},
    {seConnectionTimeout, "Connection timeout expired"},
    {seCannotSendData, "Cannot send data to server"},
    {seCannotSendClientData, "Cannot send client data"},
    {seCannotListenPF, "Cannot listen forwarded port"},
    {seHostKeysNotFound, "Host keys not found"},
    {seHostKeyNotVerifed, "Host key not verified"},
    {seUnexpectedEOP, "Unexpected end of data packet"},
    {seNoPacketReceived, "Cannot authenticate - no packet received"},
    {seAuthenticationFailed, "Authentication failed "},
    {seTimeoutSession, "Timeout expired, session has not responded"},
    {seVerifyKeyExAlgFailed, "The negotiation of key exchange algorithm is failed"},
    {seVerifyHostKeyFailed, "The negotiation of host key algorithm is failed"},
    {seVerifyEncAlgFailed, "The negotiation of encryption algorithm is failed"},
    {seVerifyCompressAlgFailed, "The negotiation of compression algorithm is failed"},
    {seVerifyMacAlgFailed, "The negotiation of mac algorithm is failed"},
    {seInvalidServerVersion, "Format of server version is invalid (%s)"},
    {seNotCompatibleServerVersion, "The protocol version of server is not compatible for SSH%d"},
    {seInvalidPacketSize, "Packet size %d is invalid"},
    {seInvalidPaddingSize, "Padding length %d is invalid"},
    {seEmptyUsername, "User name is not set"},
    {seClientNotDefined, "Client not defined"},
    {seOpenChannelError, "Open Channel Error"},
    {seBadKeyAlgorithm, "Algorithm of key %s is not %s"},
    {seNotDirectChannel, "Direct mode must be set"},
    {sePrivateKeyNotFound, "Private key not found"},
    {seNotEnoughData, "There is no enough data to read"},
    {seUnsupportedSessionType, "Unsupported session type: %s"},
    {seUnsupportedRequestType, "Unsupported request type: %s"},
    {seServerNotSupportShell, "Server not support shell"},
    {seClientE_OutOfRange, "Client e out of range"},
    {seServerF_OutOfRange, "Server kex \"f\" is out of range"},
    {seRemoteAndDirectSet, "Remote and direct set"},
    {seDynamicAndDirectSet, "Dynamic and direct set"},
    {seRemoteAndDynamicSet, "Remote and dynamic set"},
    {seChannelFailedAdministrativelyProhibited, "Opening channel is administratively prohibited"},
    {seUnknownReplyExtensionType, "Unknown reply extension type"},
    {seUnknownFileType, "Unknown file type"},
    {seUnknownTextHintValue, "Unknown text hint value"},
    {seUnsupportedAttribute, "Unsupported attribute"},
    {seUnsupportedBlockMode, "Unsupported block mode"},
    {seUnsupportedExtensionName, "Unsupported extension name"},
    {seUnsupportedFileAttrData, "Unsupported file attr data"},
    {seServerNotSupportSFTP, "Server not support SFTP"},
    {seUnsupportedSFTPOperation, "Unsupported SFTP operation"},
    {seUnknownSFTPClientVersion, "Unknown SFTP client version"},
    {seUnknownSFTPServerVersion, "Unknown SFTP server version"},
    {seSFTPClientActive, "SFTP client active"},
    {seInvalidFileHandle, "Invalid file handle"},
    {seStreamReadError, "Stream read error"},
    {seSFTPServerError, "SFTP server error"},
    {sePathNotAllowed, "Path not allowed"},
    {seImpersonationLogonUserFail, "Impersonation logon user fail"},
    {seImpersonateUserFail, "Impersonate user fail"},
    {seSFTPInitializationFail, "SFTP initialization fail"},
    {seOperationNotAllowedWhenNonBlocking, "Operation not allowed when non blocking"},
    {seFileDownloadInterrupted, "File download interrupted"},
    {seFileUploadInterrupted, "File upload interrupted"},
    {seUnexpectedPacketType, "Protocol error: unexpected packet type"},
    {seUnknownMessageType, "Unknown message type"},
    {seUnexpectedPacket, "Unexpected packet"},
    {seInvalidMessage, "Protocol error: message is invalid"},
    {seInvalidMessageLength, "Invalid message length"},
    {seCorruptMessage, "Corrupt message"},
    {seSocketClosed, "Socket closed. Cannot receive data"},
    {seConnectionClosed, "Connection is closed"},
    {seConnectionClosedWithMessage, "Connection was closed by the other side with message: \r\n%s"},
    {seWrongHostname, "Wrong host name"},
    {seWrongPort, "Wrong port"},
    {seHashVerificationNotCorrespond, "The computed hash verification does not correspond to the recieved"},
    {seCannotWriteSocketData, "Cannot write data to socket"},
    {seSocketNotConnected, "Socket not connected"},
    {seInvalidEllipticCurveName, "Invalid Elliptic Curve name"},
    {seUnknownProtocolVersion, "Unknown protocol version"},
    {seIllegalRandomParameter, "Illegal random parameter"},
    {seIllegalSessionIDParameter, "Illegal session ID parameter"},
    {seIllegalKeyShareParameters, "Illegal Key Share parameters were received in the ServerHello message"},
    {seErrorServerKeyExchangeNonExportable, "Error server key exchange non exportable"},
    {seErrorServerKeyExchangePublicKey, "Error server key exchange public key"},
    {sePeerCertificateNotReceived,
     "The peer certificate for authentication was not received from the other side"},
    {seServerCertificateNotReceived,
     "The server certificate for authentication was not received from server"},
    {seECurveDomainTypeNotSupported, "E curve domain type not supported"},
    {seErrorHandshakeProcedure, "Error handshake procedure"},
    {seErrorPublicKeyLength, "Error public key length"},
    {seErrorDiffieHelmanKeyLength, "Error diffie helman key length"},
    {seFailureAlert, "The other side has sent a failure alert: [%d]"},
    {seNotAgreeOnProtocol, "The client and server could not agree on the protocol version to use"},
    {seMissingExtension, "Missing extension"},
    {seNormalConnectionIsNotSupported, "Normal connection is not supported"},
    {seServerCertificateNotSpecified, "The server certificate is not specified"},
    {seCertificateMustBePrivate, "If a certificate is specified, it must have a private key"},
    {seSsl3PseudoRandomError, "The SSL3 pseudo random function can only output 416 bytes"},
    {seInvalidOperation, "Invalid operation"},
    {seWrongExtensionData, "Wrong extension data"},
    {seInvalidRenegotiationInfo, "Invalid renegotiation info"},
    {seRenegotiationDenied, "Renegotiation is denied"},
    {seUnknownExtensionClass, "Unknown extension class type: %s"},
    {seUnsupportedExtension, "Unsupported extension: %s"},
    {seReceivedExtensionDuplicated, "Received extension duplicated"},
    {seDataSentAfterShutdown, "Invalid SSL server behaviour - data was sent after the shutdown alert"},
    {seSessionTicketDenied, "Session Ticket extension is denied"},
    {seSourceSessionTicketAbsent, "Source client does not have Session ticket"},
    {seExtensionClassDuplicated, "Extension class is duplicated: %s"},
    {seCertificateNotCorrespondToCertificateRequest, "Certificate not correspond to certificate request"},
    {seCertificateNotCorrespondToRequiredSignatureAlgorithms,
     "Certificate not correspond to required signature algorithms"},
    {seInvalidSignatureSchemeAlgorithm, "Invalid Signature Scheme algorithm"},
    {seCookiesInInitialClientHello, "Client must not use cookies in its initial ClientHello"},
    {seSSLNegotiationCommandFailed, "SSL negotiation command failed"},
    {seExtendedMasterSecretModeRequired, "Extended master secret mode required"},
    {seDuplicateKExNamedGroup, "KEx named group is duplicated"},
    {seSesionTicketTimeExpired, "Sesion ticket time expired"},
    {seCryptoAPIStorageNotSupportUsers, "Crypto API storage not support users"},
    {seCryptoAPIStorageNotSupportCRLs, "Crypto API storage not support CR ls"},
    {seObjNotReady, "%s is not ready"},
    {seKeyNotReady, "Key is not ready"},
    {seBrokenKey, "Key is broken"},
    {seStorageNoSet, "Storage is no set"},
    {seIPCorruptData, "Invalid PKCS1 padding, data is corrupt"},
    {seHashChangedAfterWrite, "Hash changed after write"},
    {sePositiveOverflow, "Positive overflow"},
    {seNegativeUnderflow, "Value negative underflow"},
    {seValueHasNoInverse, "The BigInteger value has no inverse"},
    {seInvalidBigIntegerRadix, "Radix must be in following range: [2..36]"},
    {seBitCountMultiple, "Bit count multiple"},
    {seUseGenerateECMethod, "Use generate EC method"},
    {seNotPositiveExponents, "Only positive exponent is allowed"},
    {seCSPError, "CSP error"},
    {seNotCompatibleFormatWithPublicKeyOnly, "KeyFormat is not compatible with the PublicKeyOnly mode"},
    {seNotCompatibleFormatWithECKey, "Key format is not compatible with the Elliptic Curve key"},
    {seNotCompatibleFormatWithPassphrase, "KeyFormat does not support Passphrase"},
    {seNotCompatibleFormatWithComment, "KeyFormat does not support Comments"},
    {seNullName, "Name cannot be empty"},
    {seCannotSignData, "The data can not be signed by a non private key"},
    {seCannotDecryptData, "The data can not be decrypted by a non private key"},
    {seDSACannotEncrypt, "The data can not be encrypted by a DSA key"},
    {seECCannotEncrypt, "The data can not be encrypted by a EC key"},
    {seCipherNotSupported, "This cipher algorithm is not supported"},
    {seKeyAuthNotSupported, "Public key authentication is not permitted for this user"},
    {seWrongDataFormat, "Wrong data format"},
    {seObjectNotFound, "Object not found"},
    {seKeyPathNotFound, "Key path not found"},
    {seObjectAlreadyExists, "An object named %s already exists"},
    {seKeyNotPrivate, "Key not private"},
    {seObjNameMissing, "Object name missing"},
    {seDuplicateObjName, "Object name is duplicated"},
    {seUserNameMissing, "User name missing"},
    {seDuplicateUserName, "Duplicate user name"},
    {seCertificateNameMissing, "Certificate name missing"},
    {seDuplicateCertificateName, "Duplicate certificate name"},
    {seCertificateNotExists, "Certificate not exists"},
    {seCertificateNotReady, "Certificate is not ready"},
    {seCRLNotReady, "CRL is not ready"},
    {seLargeExpLength, "Large exp length"},
    {seCertificateNotValid, "Certificate not valid"},
    {seCertNotValidityPeriod, "Cert not validity period"},
    {seCertCANotValid, "Cert CA not valid"},
    {seCertKeyUsageNotValid, "Cert key usage not valid"},
    {seIssuerNotEqualSubject, "Issuer not equal subject"},
    {seInvalidSubjectName, "Invalid subject name"},
    {seCertNotTrusted, "The certificate is not trusted by the trust provider"},
    {seCertSignatureNotValid, "Cert signature not valid"},
    {seInsecureSignature, "Insecure signature"},
    {seForbiddenSignature, "Forbidden signature"},
    {seInvalidPolicies, "Invalid policies"},
    {seUnknownCriticalExtension, "Unknown critical extension"},
    {seCRLNotFound, "CRL not found"},
    {seCRLIsNotValid, "CRL is not valid"},
    {seCertificateIsRevoked, "The certificate is revoked"},
    {seNonCertificate, "Non certificate"},
    {seEmptyStorageName, "Empty storage name"},
    {seErrorRequestingIssuer, "Error requesting issuer"},
    {seErrorRequestingSubject, "Error requesting subject"},
    {seCannotFindCertificate, "Cannot find certificate"},
    {seBadKeyData, "Bad key data"},
    {seErrorSigningData, "An error occurred when signing data: %s"},
    {seErrorVerifyingData, "Error verifying data"},
    {seErrorEncryptingData, "An error occurred when encrypting data: %s"},
    {seUnableFindCertChain, "Unable find cert chain"},
    {seUnableVerifyCert, "Unable to verify the certificate: %s"},
    {seDistinguishedNameNotFound, "Distinguished name %s not found"},
    {seCertStorageCannotBeChanged, "Ceritificate's storage cannot be changed"},
    {seWrongCertContext, "Wrong certificate context"},
    {seWrongCRLContext, "Wrong CRL context"},
    {seCertKeyCannotBeChanged, "Certificate key cannot be changed"},
    {seCannotOpenRegistry, "Cannot open registry"},
    {seCannotFindProviderName, "Cannot find provider name"},
    {seChangingReadOnlyStorage, "Cannot change read-only storage"},
    {seUnknownAlgorithm, "Unknown algorithm"},
    {seUnknownMGFId, "Unknown mask generation function identifier"},
    {seImproperPaddingMode, "Padding mode is improper"},
    {seChangingReadOnlyObject, "Object is read-only and cannot be changed"},
    {sewNAFError, "Error on Non-Adjacent Form comptuting"},
    {sePointInfinitive, "Point is Infinitive"},
    {seUnknownECParametersFormat, "Unknown EC parameters format"},
    {seUnsupportedECParameters, "Unsupported EC parameters"},
    {seUnknownEllipticCurveId, "Unknown Elliptic Curve identifier"},
    {seECCryptographyNotInitialized, "ECCryptography is not initialized"},
    {seWrongECPointFormat, "Wrong Elliptic Curve point format"},
    {seWrongEllipticCurvesParameters, "Wrong Elliptic Curves parameters"},
    {sePreHashTypeNotSupported, "This PreHash type is not supported"},
    {seWrongPKCS12Context, "Wrong PKCS #12 format"},
    {sePKCS12DataBroken, "PKCS #12 data is broken"},
    {seCertificateSignNotSet, "Certificate sign not set"},
    {seCertificateEncNotSet, "Certificate enc not set"},
    {sePasswordNotSpecified, "Password not specified"},
    {seUnsupportedKeyEncryption, "Unsupported key encryption"},
    {seUnsupportedBCryptParameters, "Unsupported b crypt parameters"},
    {seUnexpectedEndStorageContent, "Unexpected end of storage item content"},
    {seCannotConvert, "Value cannot be converted to specified data type"},
    {seChoiceLexemNotDefined, "Choice lexem is not defined"},
    {seDataTypeIsSet, "Data type is already set"},
    {seLexemNotFound, "Lexem '%s' not found"},
    {seCertificateNotCorrespondToRecipient, "Certificate not correspond to recipient"},
    {seNullSubjectKeyIdentifier, "The subject key identifier cannot be empty"},
    {seStorageAndCertNoSet, "Storage and cert no set"},
    {seCertificateNotDefined, "The certificate is not defined"},
    {seUnknownCertFormat, "Unknown cert format"},
    {seContentDataNotFound, "Content data not found"},
    {seSignatureNotFound, "Signature not found"},
    {seInvalidIdentifierType, "Invalid identifier type"},
    {seInvalidRecipientInfo, "Invalid recipient info type"},
    {seRecipientInfoNotSupported, "Recipient info not supported"},
    {seEncryptionAlgorithmReadOnly, "Encryption algorithm read only"},
    {seDataNotEncrypted, "Data must be encrypted before encoding"},
    {seDataNotSigned, "Data must be signed before encoding"},
    {seSmallCertificateKeyLength,
     "The message should not be encrypted because the certificate key length should be at least 1024 bits"},
    {seRecipientInfoNotFound, "Recipient info not found"},
    {seInvalidSignature, "The signature is corrupt or invalid"},
    {seMessageDigestNotExists, "Message digest not exists"},
    {seInvalidMessageDigest, "Data integrity of the message signer information is not verified"},
    {seAttributeCannotBeIncluded, "Attribute cannot be included"},
    {seNotSignedData, "Not signed data"},
    {seNotEnvelopedData, "Not enveloped data"},
    {seFTPClientActive, "FTP client active"},
    {seFTPClientNotConnected, "FTP client not connected"},
    {seFTPServerError, "FTP server error"},
    {seFTPInvalidPortFormat, "FTP invalid port format"},
    {seFTPOperationCancelled, "FTP operation cancelled"},
    {seFTPSetNoPassiveModeWithUseNATFastConnection, "FTP set no passive mode with use NAT fast connection"},
    {seFTPSetUseExtendedDataAddressWithIPv6, "FTP set use extended data address with i pv6"},
    {seFTPSetUseExtendedDataAddressWithUseNATFastConnection,
     "FTP set use extended data address with use NAT fast connection"},
    {seFTPSetUseClearingControlChannelWithNoTLS, "FTP set use clearing control channel with no TLS"},
    {seFTPSetEncryptDataChannelWithNoTLS, "FTP set encrypt data channel with no TLS"},
    {seFTPSetEncryptDataChannelAfterCCC, "FTP set encrypt data channel after CCC"},
    {seFTPEncryptionNoCompatibility, "FTP encryption no compatibility"},
    {seFTPSiteToSiteWhenNATFastConnection, "FTP site to site when NAT fast connection"},
    {seFTPIPVersionsDifferent, "FTPIP versions different"},
    {seFTPTransferModesDifferent, "FTP transfer modes different"},
    {seFTPDataProtectionDifferent, "FTP data protection different"},
    {seFTPSSCNNotSupported, "FTPSSCN not supported"},
    {seStartPositionMoreSize, "Start position more size"},
    {seStartPositionMoreEnd, "Start position more end"},
    {seStartPositionMorePosition, "Start position more position"},
    {sePositionMoreSize, "Position can not be more than Size"},
    {seConsumedPositionLessPosition, "Consumed position less position"},
    {seExaminedPositionLessConsumed, "Examined position less consumed"},
    {sePositionChanged, "Position changed"},
    {seSizeCanNotBeChanged, "Size can not be changed"},
    {seSMTPServerError, "SMTP server error"},
    {seSMTPClientActive, "SMTP client active"},
    {seSMTPClientNotConnected, "SMTP client not connected"},
    {seAttachCannotBeEncodedWhenTransferEncodingSet, "Attach cannot be encoded when transfer encoding set"},
    {seSASLNotReady, "SASL not ready"},
    {seSASLNotSupported, "SASL not supported"},
    {seSASLMechanismRequired, "SASL mechanism required"},
    {seUnknownOTPMethod, "Unknown OTP method"},
    {seClientIdNotDefined, "Client id not defined"},
    {seClientSecretNotDefined, "Client secret not defined"},
    {seMalformedAuthResponse, "Malformed auth response"},
    {seOAUTH2AuthorizationError, "OAUTH2 authorization error"},
    {seTimeoutWithoutReceivingMessage, "Timeout without receiving message"},
    {seNotAvailable, "Not available: %s"},
    {sePeerStoppedReading, "Timeout expired, the peer has stopped reading"},
};

// Walks the table once and gives true only if row i carries code i for every row and the number of
// rows equals the number of codes. Both halves are needed: the first catches swapped, missing or
// repeated rows inside the table, the second catches rows missing at its end. Being constexpr, it
// can be evaluated by the compiler in the assertion that follows.
constexpr bool TableInCodeOrder() {
    for (size_t i = 0; i < std::size(ErrorTexts); ++i) {
        // The first row out of place ends the check. If the row for code 5 were left out, the row
        // for code 6 would move up to index 5, and the comparison 6 != 5 would fail there. A row
        // entered twice shifts the later ones the other way and is caught in the same manner.
        if (ErrorTexts[i].Code != i) {
            return false;
        }
    }
    // The loop can't see rows that are absent at the end, because the array takes its size from
    // its initialiser. With 10 codes and only the first 9 rows present, each row would still match
    // its index, yet looking up code 9 would read past the array. Comparing the sizes rules that
    // out.
    return std::size(ErrorTexts) == ScErrorCodeCount;
}
// Stops the build when an error code is added, removed or moved without the same change in the
// table. A new code needs its row at the position given by its value, not simply at the end.
// ErrorMessage depends on this assertion, since it indexes the table without looking at the code
// column.
static_assert(TableInCodeOrder(), "the message table must list every code in order");

}  // namespace

// Constant-time lookup that neither allocates nor throws, so it can be used while another failure
// is being handled. The view stays valid for the whole run of the program. Placeholders come back
// unfilled: seWrongPort gives a finished sentence, while seInvalidPacketSize gives "Packet size %d
// is invalid", which still has to go through FormatScMessage.
std::string_view ErrorMessage(TScErrorCode code) noexcept {
    // An enum variable can hold a number that names no enumerator, for instance after a cast from
    // an integer. The count itself is already out of range, hence >= and not >. As the table has
    // exactly that many rows, a code that passes this test can't index beyond the last one.
    if (code >= ScErrorCodeCount) {
        // An unknown code yields the general internal error text instead of an empty view, so that
        // it can't be mistaken for seSuccess, whose text is empty.
        return ErrorTexts[seInternalError].Text;
    }
    return ErrorTexts[code].Text;
}

// Replaces %s by a text argument, %d by a signed 64-bit number and %% by a single percent sign,
// taking arguments from left to right. What can't be filled stays in the output as written, and
// arguments left over are ignored, so a mismatch between text and arguments gives a readable
// message and not an error. For example "Algorithm of key %s is not %s" with the one argument
// "RSA" becomes "Algorithm of key RSA is not %s". Text arguments are views and must stay valid
// during the call; the result owns its characters.
std::string FormatScMessage(std::string_view text, std::initializer_list<TScFormatArg> args) {
    std::string out;
    // Only a hint that saves reallocations when the arguments are short. Longer arguments make the
    // string grow as usual, so 32 is no limit on their length.
    out.reserve(text.size() + 32);
    // Points at the first argument not yet used. It advances only when a placeholder is really
    // filled, so its position doesn't depend on how many percent signs have been passed.
    auto next = args.begin();
    // Reads the template only and never what has been put into the output. An argument that itself
    // contains %s is therefore copied literally and can't use up the next argument. An empty
    // template skips the loop and gives an empty string.
    for (size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        // Ordinary characters are copied, and so is a percent sign in the last position, because
        // it has no character after it. This test has to come before the read of text[i + 1],
        // which would otherwise go past the end of the view. For "100%" the sign is at index 3 and
        // 3 + 1 >= 4 holds, so it is copied as it stands.
        if (c != '%' || i + 1 >= text.size()) {
            out.push_back(c);
            continue;
        }
        const char conversion = text[i + 1];
        // Handled before the placeholders so that an escaped sign never takes an argument. In
        // "%%s" the first two characters give one percent sign and the s is then copied as plain
        // text, so the output is "%s" even when arguments are waiting.
        if (conversion == '%') {
            out.push_back('%');
            // Steps over the second percent sign; the loop's own increment steps over the first.
            // Without it the second sign would be read again as the start of a new placeholder.
            ++i;
            continue;
        }
        // The end test protects both branches below, which dereference the iterator. Once the
        // arguments run out, or for a letter other than s or d, control falls to the bottom of the
        // loop and the placeholder is kept.
        if ((conversion == 's' || conversion == 'd') && next != args.end()) {
            // The letter and the stored type have to agree, which also keeps std::get from
            // throwing. On a mismatch the argument is not consumed and stays available for a later
            // placeholder: "%s %d" with the single number 5 gives "%s 5".
            if (conversion == 's' && std::holds_alternative<std::string_view>(*next)) {
                out.append(std::get<std::string_view>(*next));
                ++next;
                // Skips the letter after the percent sign, as the loop increment moves on by one
                // character only. Otherwise the s would appear right after the inserted text.
                ++i;
                continue;
            }
            if (conversion == 'd' && std::holds_alternative<int64_t>(*next)) {
                // Large enough for any value: the longest is the smallest 64-bit number,
                // -9223372036854775808, with 20 characters including its sign. The conversion
                // therefore can't run out of room, and its error code needs no test.
                std::array<char, 24> digits{};
                // std::to_chars ignores the locale, so no grouping marks can get into a message,
                // and it allocates nothing.
                const auto res =
                    std::to_chars(digits.data(), digits.data() + digits.size(), std::get<int64_t>(*next));
                // The end pointer bounds the copy because std::to_chars writes no terminating
                // zero. For 70000 it points 5 characters past the start, and just those 5 are
                // appended.
                out.append(digits.data(), res.ptr);
                ++next;
                ++i;
                continue;
            }
        }
        // Reached only with a percent sign that could not be used. Just the sign is written and
        // the index is not moved further, so the next round copies the following character as
        // ordinary text. That character can't be another percent sign, since that case was dealt
        // with above; "%x" thus comes out as "%x".
        out.push_back(c);
    }
    return out;
}

}  // namespace halvik
