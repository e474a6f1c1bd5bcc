/*
 * Compiles the ASN.1 template texts held here into lexem trees and gives each TScASN1Compiler its
 * own copy to decode into or build from. TScASN1TemplateParser reads a text by recursive descent,
 * with one node per declaration, except that a choice of plain types folds into a single node.
 * CachedTemplate compiles a description on first use and keeps that tree unchanged for the life of
 * the process, shared by all threads. The Parse methods clone the cached tree into FRoot and, when
 * given data or a stream, decode into the clone. GetLexem and Build need such a Parse first and
 * raise seInternalError without it.
 */
#include "security/asn1/ScASN1Compiler.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <mutex>

#include "crypto/ScError.h"

namespace halvik {

namespace {

// Being noreturn, it lets the parser call it in the middle of a branch without a return or a dummy
// value after it.
[[noreturn]] void Malformed() { throw EScError(seWrongDataFormat); }

// Recurring fragments of the templates.
#define ASN1_ALGID "SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}"
// This fragment brings its own name, so it can only stand directly inside braces. Putting another
// name or a tag in front of it would make the template malformed.
#define ASN1_ATTR_SEQ "\"Attr\" SEQ {\"AttrType\" OID, \"AttrValue\" ANY}"
#define ASN1_RDN "SET[] {" ASN1_ATTR_SEQ "}"
#define ASN1_NAME "SEQ[] {\"Attrs\" " ASN1_RDN "}"
// Both alternatives are plain universal types, so the parser folds this into one dtSimpleChoice
// node. There is no alternative to choose by name: the node takes one of the two data types, and
// wherever the fragment appears it costs one node instead of three.
#define ASN1_TIME "CHOICE {UTCTIME, GENTIME}"
// The notation can say that an element is optional but not what it defaults to. Critical is
// BOOLEAN DEFAULT FALSE in X.509, and the template carries only the OPTIONAL half of that.
#define ASN1_EXTENSIONS \
    "SEQ[] {SEQ {\"ExtnID\" OID, \"Critical\" OPTIONAL BOOL, \"ExtnValue\" OCTSTR}}"
#define ASN1_ATTRIBUTES "SET[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}"
#define ASN1_RSA_PRIVATE                                                                  \
    "SEQ {\"Version\" INT, \"PubMod\" INT, \"PubExp\" INT, \"D\" INT, \"P\" INT, \"Q\" INT, " \
    "\"DP\" INT, \"DQ\" INT, \"U\" INT}"
#define ASN1_DSS_PARMS "SEQ {\"P\" INT, \"Q\" INT, \"G\" INT}"
#define ASN1_MGF "SEQ {\"Algorithm\" OID, \"Parameters\" OPTIONAL " ASN1_ALGID "}"
// DirectoryName has no IMPLICIT because Name is a CHOICE in X.509, and a tag on a CHOICE is always
// explicit: 0xA4 is followed by the complete SEQUENCE with its own 0x30. The alternatives marked
// IMPLICIT lose their universal tag instead, so a DNSName starts with 0x82 and its characters
// follow the length directly.
#define ASN1_GENERAL_NAME                                                                        \
    "CHOICE {\"OtherName\" [0] IMPLICIT SEQ {\"TypeId\" OID, \"Value\" [0] ANY}, \"Rfc822Name\" [1] " \
    "IMPLICIT IA5STR, \"DNSName\" [2] IMPLICIT IA5STR, \"X400Address\" [3] IMPLICIT SEQ {ANY}, "     \
    "\"DirectoryName\" [4] " ASN1_NAME ", \"EdiPartyName\" [5] IMPLICIT SEQ {\"NameAssigner\" "      \
    "OPTIONAL [0] ANY, \"PartyName\" [1] ANY}, \"URL\" [6] IMPLICIT IA5STR, \"IPAddress\" [7] "      \
    "IMPLICIT OCTSTR, \"RegisteredID\" [8] IMPLICIT OID}"
// Neither CHOICE here folds into a simple one: the outer has OID and SEQ alternatives, the inner a
// SEQ and an ANY. Their alternatives therefore stay separate nodes that are found and chosen by
// name.
#define ASN1_EC_PARAMETERS                                                                        \
    "CHOICE {\"Named\" OID, \"Specified\" SEQ {\"Version\" INT, \"FieldID\" SEQ {\"FieldType\" OID, " \
    "\"Params\" CHOICE {\"PrimeP\" INT, \"CharacteristicTwo\" SEQ {\"M\" INT, \"Basis\" OID, "        \
    "\"Params\" CHOICE {\"NULL\" NULL, \"Trinomial\" INT, \"Pentanomial\" SEQ {\"k1\" INT, \"k2\" "  \
    "INT, \"k3\" INT}, \"Other\" ANY}}}}, \"Curve\" SEQ {\"A\" OCTSTR, \"B\" OCTSTR, \"Seed\" "       \
    "OPTIONAL BIT}, \"Base\" OCTSTR, \"Order\" INT, \"Cofactor\" OPTIONAL INT, \"Hash\" OPTIONAL "     \
    ASN1_ALGID "}, \"ImplicitCA\" NULL}"
#define ASN1_EC_PRIVATE                                                                          \
    "SEQ {\"Version\" INT, \"PrivateKey\" OCTSTR, \"Params\" OPTIONAL [0] " ASN1_EC_PARAMETERS    \
    ", \"PublicKey\" OPTIONAL [1] BIT}"
#define ASN1_PBKDF2_PARAMS "SEQ {\"Salt\" OCTSTR, \"Iters\" INT}"
// PBKDF2-params of RFC 8018 A.2 with its optional keyLength and prf (hmacWithSHA1 when
// absent); PBES1 and the PKCS#12 PBE parameters keep the salt and count alone.
#define ASN1_PBKDF2_PARAMS_FULL                                                                   \
    "SEQ {\"Salt\" OCTSTR, \"Iters\" INT, \"KeyLength\" OPTIONAL INT, \"Prf\" OPTIONAL " ASN1_ALGID "}"
// The argument is the template text for the revoked list and must be a string literal, since it is
// pasted between literals. With the full SEQ[] form each entry costs four nodes (the SEQ and its
// three members), so 1000 revoked certificates take 4000. With ANY, as in
// asn1_PARTIAL_CERTIFICATE_LIST_DESC, the template has a single node for the whole list.
#define ASN1_CERTIFICATE_LIST(revoked)                                                           \
    "SEQ {\"TBSCertList\" SEQ {\"Version\" OPTIONAL INT, \"Signature\" " ASN1_ALGID ", \"Issuer\" " \
    ASN1_NAME ", \"ThisUpdate\" " ASN1_TIME ", \"NextUpdate\" OPTIONAL " ASN1_TIME                  \
    ", \"RevokedCertificates\" OPTIONAL " revoked ", \"CrlExtensions\" OPTIONAL [0] " ASN1_EXTENSIONS \
    "}, \"SignatureAlgorithm\" " ASN1_ALGID ", \"SignatureValue\" BIT}"
#define ASN1_OID_RSA "OID(1.2.840.113549.1.1.1)"
#define ASN1_OID_DSA "OID(1.2.840.10040.4.1)"
#define ASN1_CERTIFICATE                                                                                 \
    "SEQ {\"TBSCertificate\" SEQ {\"Version\" OPTIONAL [0] INT, \"SerialNumber\" INT, "                  \
    "\"Signature\" " ASN1_ALGID ", \"Issuer\" " ASN1_NAME ", \"Validity\" SEQ {\"NotBefore\" " ASN1_TIME \
    ", \"NotAfter\" " ASN1_TIME "}, \"Subject\" " ASN1_NAME                                              \
    ", \"SubjectPublicKeyInfo\" SEQ "                                                                    \
    "{\"Algorithm\" " ASN1_ALGID                                                                         \
    ", \"SubjectPublicKey\" BIT}, \"IssuerUniqueID\" OPTIONAL [1] "                                      \
    "IMPLICIT BIT, \"SubjectUniqueID\" OPTIONAL [2] IMPLICIT BIT, \"Extensions\" OPTIONAL "              \
    "[3] " ASN1_EXTENSIONS "}, \"SignatureAlgorithm\" " ASN1_ALGID ", \"SignatureValue\" BIT}"
#define ASN1_ISSUER_AND_SERIAL "SEQ {\"Issuer\" " ASN1_NAME ", \"SerialNumber\" INT}"
#define ASN1_OTHER_KEY_ATTRIBUTE "SEQ {\"KeyAttrId\" OID, \"KeyAttr\" OPTIONAL ANY}"
// The tag is part of the fragment, so a user may put a name or OPTIONAL before it but no further
// tag; the parser accepts one tag per declaration. ASN1_ORIGINATOR_PUBLIC_KEY and the key
// agreement, KEK and password recipients are written the same way.
#define ASN1_RECIPIENT_KEY_ID                                                        \
    "[0] IMPLICIT SEQ {\"SubjectKeyIdentifier\" OCTSTR, \"Date\" OPTIONAL GENTIME, " \
    "\"OtherKeyAttribute\" OPTIONAL " ASN1_OTHER_KEY_ATTRIBUTE "}"
#define ASN1_ORIGINATOR_PUBLIC_KEY "[1] IMPLICIT SEQ {\"Algorithm\" " ASN1_ALGID ", \"PublicKey\" BIT}"
// CMS CertificateChoices and RevocationInfoChoice (the CMS module tags implicitly).
#define ASN1_CERTIFICATE_CHOICES                                                               \
    "CHOICE {\"Certificate\" " ASN1_CERTIFICATE                                                \
    ", \"ExtendedCertificate\" [0] IMPLICIT SEQ "                                              \
    "{\"ExtendedCertificateInfo\" ANY, \"SignatureAlgorithm\" " ASN1_ALGID                     \
    ", \"Signature\" BIT}, "                                                                   \
    "\"v1AttrCert\" [1] IMPLICIT SEQ {ANY}, \"v2AttrCert\" [2] IMPLICIT SEQ {\"Acinfo\" ANY, " \
    "\"SignatureAlgorithm\" " ASN1_ALGID                                                       \
    ", \"SignatureValue\" BIT}, \"Other\" [3] IMPLICIT SEQ "                                   \
    "{\"OtherCertFormat\" OID, \"OtherCert\" ANY}}"
#define ASN1_REVOCATION_INFO_CHOICE \
    "CHOICE {\"Crl\" " ASN1_CERTIFICATE_LIST("SEQ[] {SEQ {\"UserCertificate\" INT, \"RevocationDate\" " \
    ASN1_TIME ", \"CrlEntryExtensions\" OPTIONAL ANY}}") ", \"Other\" [1] IMPLICIT SEQ "             \
    "{\"OtherRevInfoFormat\" OID, \"OtherRevInfo\" ANY}}"
// These are two sibling declarations, not one type, so the fragment fits only inside the braces of
// a SEQ. Both are optional sets, and their tags 0xA0 and 0xA1 are what tells them apart when one
// is missing.
#define ASN1_CERTIFICATE_SETS                                                                     \
    "\"Certificates\" OPTIONAL [0] IMPLICIT SET[] {\"CertificateDesc\" " ASN1_CERTIFICATE_CHOICES \
    "}, \"Crls\" OPTIONAL [1] IMPLICIT SET[] {" ASN1_REVOCATION_INFO_CHOICE "}"
// The implicit tags turn the SET octet 0x31 of the two attribute sets into 0xA0 and 0xA1. CMS
// computes the signature over the signed attributes with the universal SET tag, not with the 0xA0
// that is transmitted; asn1_ATTRIBUTES_DESC is the same set under that universal tag.
#define ASN1_SIGNER_INFO                                                                              \
    "SEQ {\"Version\" INT, \"Sid\" CHOICE {\"IssuerAndSerialNumber\" " ASN1_ISSUER_AND_SERIAL         \
    ", \"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR}, \"DigestAlgorithm\" " ASN1_ALGID                \
    ", \"SignedAttrs\" OPTIONAL [0] IMPLICIT " ASN1_ATTRIBUTES ", \"SignatureAlgorithm\" " ASN1_ALGID \
    ", \"Signature\" OCTSTR, \"UnsignedAttrs\" OPTIONAL [1] IMPLICIT " ASN1_ATTRIBUTES "}"
#define ASN1_KEY_TRANS_RECIPIENT                            \
    "SEQ {\"Version\" INT, \"RecipientIdentifier\" CHOICE " \
    "{\"IssuerAndSerialNumber\" " ASN1_ISSUER_AND_SERIAL    \
    ", \"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR}, "     \
    "\"KeyEncryptionAlgorithm\" " ASN1_ALGID ", \"EncryptedKey\" OCTSTR}"
// Originator is an explicit [0] around a CHOICE whose own alternative is [0] IMPLICIT, so both
// tags appear in the data: a key identifier is 0xA0, length, 0x80, length, octets. Dropping either
// [0] as a seeming duplicate would change the format.
#define ASN1_KEY_AGREE_RECIPIENT                                                                     \
    "[1] IMPLICIT SEQ {\"Version\" INT, \"Originator\" [0] CHOICE "                                  \
    "{\"IssuerAndSerialNumber\" " ASN1_ISSUER_AND_SERIAL                                             \
    ", \"SubjectKeyIdentifier\" [0] IMPLICIT OCTSTR, \"PublicKey\" " ASN1_ORIGINATOR_PUBLIC_KEY      \
    "}, \"Ukm\" OPTIONAL [1] OCTSTR, \"KeyEncryptionAlgorithm\" " ASN1_ALGID                         \
    ", \"RecipientEncryptedKeys\" SEQ[] {\"RecipientEncryptedKey\" SEQ {\"Rid\" "                    \
    "CHOICE {\"IssuerAndSerialNumber\" " ASN1_ISSUER_AND_SERIAL ", \"KeyId\" " ASN1_RECIPIENT_KEY_ID \
    "}, \"EncryptedKey\" OCTSTR}}}"
#define ASN1_KEK_RECIPIENT                                                                 \
    "[2] IMPLICIT SEQ {\"Version\" INT, \"KEKIdentifier\" SEQ {\"KeyIdentifier\" OCTSTR, " \
    "\"Date\" OPTIONAL GENTIME, \"OtherKeyAttribute\" OPTIONAL " ASN1_OTHER_KEY_ATTRIBUTE  \
    "}, "                                                                                  \
    "\"KeyEncryptionAlgorithm\" " ASN1_ALGID ", \"EncryptedKey\" OCTSTR}"
#define ASN1_PASSWORD_RECIPIENT                                                                \
    "[3] IMPLICIT SEQ {\"Version\" INT, \"KeyDerivationAlgorithm\" OPTIONAL [0] IMPLICIT SEQ " \
    "{\"Algorithm\" OID, \"Parameters\" OPTIONAL ANY}, \"KeyEncryptionAlgorithm\" " ASN1_ALGID \
    ", \"EncryptedKey\" OCTSTR}"
#define ASN1_ENCRYPTED_CONTENT_INFO                                        \
    "SEQ {\"ContentType\" OID, \"ContentEncryptionAlgorithm\" " ASN1_ALGID \
    ", \"EncryptedContent\" OPTIONAL [0] IMPLICIT OCTSTR}"
// All four alternatives are plain strings, so this too becomes one dtSimpleChoice node that
// records the permitted types as a bit mask.
#define ASN1_DISPLAY_TEXT "CHOICE {IA5STR, VISIBLESTR, BMPSTR, UTF8STR}"
#define ASN1_DISTRIBUTION_POINT_NAME                                           \
    "[0] CHOICE {\"FullName\" [0] IMPLICIT SEQ[] {\"Name\" " ASN1_GENERAL_NAME \
    "}, "                                                                      \
    "\"NameRelativeToCRLIssuer\" [1] IMPLICIT " ASN1_RDN "}"
#define ASN1_ACCESS_DESCRIPTIONS \
    "SEQ[] {\"AccessDescription\" SEQ {\"AccessMethod\" OID, \"AccessLocation\" " ASN1_GENERAL_NAME "}}"
// The list carries its name within the fragment so that both alternatives of
// asn1_AUTH_SAFE_DESC_EX use the same one. A lookup of AuthSafes then finds the list whether it
// came wrapped in an OCTET STRING or bare. ASN1_SAFE_BAGS does the same for SafeBags.
#define ASN1_AUTH_SAFES "\"AuthSafes\" SEQ[] {\"AuthSafei\"SEQ {\"ContentType\" OID,\"Content\" [0] ANY}}"
#define ASN1_SAFE_BAG                                                                   \
    "SEQ {\"BagID\" OID, \"BagValue\" [0] ANY, \"BagAttributes\" OPTIONAL "               \
    "SET[] {SEQ {\"AttrId\" OID, \"AttrValues\" SET[] {\"AttrValue\" ANY}}}}"
#define ASN1_SAFE_BAGS "\"SafeBags\" SEQ[] {" ASN1_SAFE_BAG "}"

// Pairs a description with its notation text. Text is a view, so it has to refer to a string
// literal or other storage that lasts as long as the program.
struct TTemplateRow {
    TScASN1Description Description;
    std::string_view Text;
};

// The order of the rows does not matter, because TemplateText searches the table and Descriptions
// sorts its result. If a description had two rows, the first would win. The texts are not checked
// when the program is built: a mistake in one raises an error only when that description is first
// requested, so after an edit compile every entry that Descriptions returns.
constexpr TTemplateRow TemplateTable[] = {
    {asn1_CERTIFICATE_DESC, ASN1_CERTIFICATE},
    {asn1_EC_SIGN_DESC, "SEQ {\"R\" INT, \"S\" INT}"},
    {asn1_X25519_PUBLIC_KEY_PARAMS_DESC, "\"Parameters\" ENUM"},
    {asn1_EC_DOMAIN_PARAMS_DESC, ASN1_EC_PARAMETERS},
    {asn1_EC_POINT_DESC, "OCTSTR"},
    {asn1_EC_PRIVATE_KEY_DESC, ASN1_EC_PRIVATE},
    {asn1_Ed25519_PKCS8_KEY_DESC,
     "SEQ {\"Version\" INT, \"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.3.101.112), \"Parameters\" "
     "OPTIONAL ANY}, \"PrivateKey\" OCTSTR {\"PrivateKeyPoint\" OCTSTR}}"},
    {asn1_EC_PKCS8_KEY_DESC,
     "SEQ {\"Version\" INT, \"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.10045.2.1), "
     "\"Parameters\" ANY}, \"PrivateKey\" OCTSTR {" ASN1_EC_PRIVATE "}}"},
    {asn1_PRIVATE_KEY_PKCS8_PBES2ENC_DESC,
     "SEQ {\"EncryptionAlgorithm\" SEQ {\"Algorithm\" OID(1.2.840.113549.1.5.13), \"Parameters\" SEQ "
     "{\"KeyDerivationFunc\" SEQ {OID(1.2.840.113549.1.5.12), " ASN1_PBKDF2_PARAMS_FULL "}, "
     "\"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}}, \"EncryptedData\" OCTSTR}"},
    {asn1_RSA_PUBLIC_KEY_PKCS1_DESC, "SEQ {\"PubMod\" INT, \"PubExp\" INT}"},
    {asn1_RSA_PRIVATE_KEY_PKCS1_DESC, ASN1_RSA_PRIVATE},
    {asn1_DSA_PUBLIC_KEY_PKCS1_DESC, "SEQ {\"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT}"},
    {asn1_DSA_PRIVATE_KEY_PKCS1_DESC,
     "SEQ {\"Version\" INT, \"P\" INT, \"Q\" INT, \"G\" INT, \"Y\" INT, \"X\" INT}"},
    {asn1_EC_PUBLIC_KEY_DESC, "SEQ {\"Algorithm\" " ASN1_ALGID ", \"SubjectPublicKey\" BIT}"},
    {asn1_RSA_PKCS8_KEY_DESC, "SEQ {\"Version\" INT, \"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" " ASN1_OID_RSA
                              ", \"Parameters\" NULL}, \"PrivateKey\" OCTSTR {" ASN1_RSA_PRIVATE "}}"},
    {asn1_DSA_PKCS8_KEY_DESC, "SEQ {\"Version\" INT, \"PrivateKeyAlgorithm\" SEQ {\"Algorithm\" " ASN1_OID_DSA
                              ", \"Parameters\" " ASN1_DSS_PARMS "}, \"PrivateKey\" OCTSTR {\"X\" INT}}"},
    {asn1_RSAES_OAEP_PARAMS_DESC,
     "SEQ {\"HashAlgorithm\" OPTIONAL [0] " ASN1_ALGID ", \"MaskGenAlgorithm\" OPTIONAL [1] " ASN1_MGF
     ", \"PSourceAlgorithm\" OPTIONAL [2] ANY}"},
    {asn1_RSASSA_PSS_PARAMS_DESC,
     "SEQ {\"HashAlgorithm\" OPTIONAL [0] " ASN1_ALGID ", \"MaskGenAlgorithm\" OPTIONAL [1] " ASN1_MGF
     ", \"SaltLength\" OPTIONAL [2] INT, \"TrailerField\" OPTIONAL [3] INT}"},
    {asn1_ATTR_AND_VALUE_DESC, "\"AttrType\" OID, \"AttrValue\" ANY"},
    {asn1_ATTRIBUTE_DESC, "SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}"},
    {asn1_RDN_FORMAT, ASN1_RDN},
    {asn1_DISTINGUISHED_NAME_FORMAT, ASN1_NAME},
    {asn1_ISSUER_AND_SERIAL_NUMBER_DESC, "SEQ {\"Issuer\" " ASN1_NAME ", \"SerialNumber\" INT}"},
    {asn1_SUBJECT_KEY_IDENTIFIER_DESC, "[0] IMPLICIT OCTSTR"},
    {asn1_RECIPIENT_KEY_IDENTIFIER_DESC, ASN1_RECIPIENT_KEY_ID},
    {asn1_PUBLIC_KEY_DESC, ASN1_ORIGINATOR_PUBLIC_KEY},
    {asn1_SMIME_ATTRIBUTE_DESC, "\"Attrs\" ARRAY[] {SEQ {\"AttrType\" OID, \"AttrValue\" OPTIONAL ANY}}"},
    {asn1_SIGNER_INFO_DESC, ASN1_SIGNER_INFO},
    {asn1_SIGNED_DATA_DESC,
     "SEQ {\"ContentType\" OID, \"Content\" [0] SEQ {\"Version\" INT, \"DigestAlgorithms\" SET[] {" ASN1_ALGID
     "}, \"EncapContentInfo\" SEQ {\"eContentType\" OID, \"eContent\" OPTIONAL [0] "
     "OCTSTR}, " ASN1_CERTIFICATE_SETS ", \"SignerInfos\" SET[] {" ASN1_SIGNER_INFO "}}}"},
    {asn1_KEY_TRANS_RECIPIENT_INFO_DESC, ASN1_KEY_TRANS_RECIPIENT},
    {asn1_KEY_AGREE_RECIPIENT_INFO_DESC, ASN1_KEY_AGREE_RECIPIENT},
    {asn1_KEK_RECIPIENT_INFO_DESC, ASN1_KEK_RECIPIENT},
    {asn1_PASSWORD_RECIPIENT_INFO_DESC, ASN1_PASSWORD_RECIPIENT},
    {asn1_ENVELOPED_DATA_DESC,
     "SEQ {\"ContentType\" OID, \"Content\" [0] SEQ {\"Version\" INT, \"OriginatorInfo\" OPTIONAL [0] "
     "IMPLICIT SEQ {" ASN1_CERTIFICATE_SETS
     "}, \"RecipientInfos\" SET[] {\"RecipientInfo\" CHOICE {\"ktri\" " ASN1_KEY_TRANS_RECIPIENT
     ", \"kari\" " ASN1_KEY_AGREE_RECIPIENT ", \"kekri\" " ASN1_KEK_RECIPIENT
     ", \"pwri\" " ASN1_PASSWORD_RECIPIENT
     ", \"ori\" [4] IMPLICIT SEQ {\"OriType\" OID, \"OriValue\" ANY}}}, "
     "\"EncryptedContentInfo\" " ASN1_ENCRYPTED_CONTENT_INFO ", \"UnprotectedAttributes\" OPTIONAL [1] "
     "IMPLICIT " ASN1_ATTRIBUTES "}}"},
    {asn1_DISTINGUISHED_NAMES, "\"Names\" " ASN1_NAME},
    {asn1_EC_PK_RESTRICTIONS_DESC,
     "SEQ {\"EcDomain\" " ASN1_EC_PARAMETERS ", \"EccAlgorithms\" SEQ[] {" ASN1_ALGID "}}"},
    {asn1_RSA_PUBLIC_KEY_OPENSSL_DESC,
     "SEQ {SEQ {" ASN1_OID_RSA ", NULL}, OCTSTR {SEQ {\"Version\" INT, \"PubMod\" INT, "
     "\"PubExp\" INT}}}"},
    {asn1_RSA_PUBLIC_KEY_OPENSSL_DESC2,
     "SEQ {SEQ {" ASN1_OID_RSA ", NULL}, BIT {SEQ {\"PubMod\" INT, \"PubExp\" INT}}}"},
    {asn1_DSA_PUBLIC_KEY_OPENSSL_DESC, "SEQ {SEQ {" ASN1_OID_DSA ", " ASN1_DSS_PARMS "} BIT {\"Y\" INT}}"},
    {asn1_RSA_PRIVATE_KEY_OPENSSL_DESC, "SEQ {SEQ {" ASN1_OID_RSA ", NULL}, OCTSTR {" ASN1_RSA_PRIVATE "}}"},
    {asn1_DSA_PRIVATE_KEY_OPENSSL_DESC,
     "SEQ {SEQ {" ASN1_OID_DSA ", " ASN1_DSS_PARMS "}, OCTSTR {\"X\" INT}}"},
    {asn1_DSA_CERT_PUBLIC_KEY_DESC, "\"Y\" INT"},
    {asn1_DSA_TRUNC_PUBLIC_KEY_PKCS1_DESC, ASN1_DSS_PARMS},
    {asn1_PKCS8_KEY_DESC,
     "SEQ {\"Version\" INT, \"PrivateKeyAlgorithm\" " ASN1_ALGID ", \"PrivateKey\" OCTSTR, "
     "\"Attributes\" OPTIONAL [0] IMPLICIT SET[] {ANY}, \"PublicKey\" OPTIONAL [1] IMPLICIT BIT}"},
    {asn1_DSA_PRIVATE_KEY_PKCS8_DESC, "\"X\" INT"},
    {asn1_PRIVATE_KEY_PKCS8ENC_DESC,
     "SEQ {\"EncryptionAlgorithm\" " ASN1_ALGID ", \"EncryptedData\" OCTSTR}"},
    {asn1_PBES2_PARAMS_DESC,
     "SEQ {\"KeyDerivationFunc\" SEQ {OID(1.2.840.113549.1.5.12), " ASN1_PBKDF2_PARAMS_FULL
     "}, \"EncryptionScheme\" SEQ {\"Algo\" OID, \"IV\" OCTSTR}}"},
    {asn1_PBES1_PARAMS_DESC, ASN1_PBKDF2_PARAMS},
    {asn1_PKCS12_PBE_PARAMS_DESC, ASN1_PBKDF2_PARAMS},
    {asn1_BASIC_CONSTRAINTS_EXTENSION_DESC,
     "\"Info\" SEQ {\"SubjectType\" OPTIONAL BIT, \"Len\" OPTIONAL INT}"},
    {asn1_BASIC_CONSTRAINTS2_EXTENSION_DESC, "\"Info\" SEQ {\"CA\" OPTIONAL BOOL, \"Len\" OPTIONAL INT}"},
    {asn1_KEY_USAGE_EXTENSION_DESC, "\"Data\" BIT"},
    {asn1_EXTENDED_KEY_USAGE_EXTENSION_DESC, "\"Usage\" SEQ[] {\"ID\" OID}"},
    {asn1_SUBJECT_KEY_ID_EXTENSION_DESC, "\"Data\" OCTSTR"},
    {asn1_CERTIFICATE_POLICIES_EXTENSION_DESC,
     "\"Policies\" SEQ[] {SEQ {\"Identifier\" OID, \"Qualifiers\" OPTIONAL SEQ[] {SEQ {\"QualifierId\" OID, "
     "\"Qualifier\" CHOICE {\"CPSuri\" IA5STR, \"UserNotice\" SEQ {\"NoticeRef\" OPTIONAL SEQ "
     "{\"Organization\" " ASN1_DISPLAY_TEXT
     ", \"NoticeNumbers\" SEQ[] {INT}}, \"ExplicitText\" OPTIONAL " ASN1_DISPLAY_TEXT "}}}}}}"},
    {asn1_POLICY_MAPPINGS_EXTENSION_DESC,
     "\"PolicyMappings\" SEQ[] {SEQ {\"IssuerDomainPolicy\" OID, \"SubjectDomainPolicy\" OID}}"},
    {asn1_ALTERNATIVE_NAME_EXTENSION_DESC, "\"GeneralNames\" SEQ[] {\"Name\" " ASN1_GENERAL_NAME "}"},
    // SubjectDirectoryAttributes is a SEQUENCE OF Attribute.
    {asn1_SUBJECT_DIRECTORY_ATTRIBUTES_EXTENSION_DESC,
     "\"Attributes\" SEQ[] {SEQ {\"Type\" OID, \"Values\" SET[] {\"Value\" ANY}}}"},
    {asn1_CRL_DISTRIBUTION_POINTS_EXTENSION_DESC,
     "\"CRLDistributionPoints\" SEQ[] {SEQ {\"DistributionPoint\" OPTIONAL " ASN1_DISTRIBUTION_POINT_NAME
     ", \"Reasons\" OPTIONAL [1] IMPLICIT BIT, \"CRLIssuer\" OPTIONAL [2] IMPLICIT SEQ[] "
     "{\"Name\" " ASN1_GENERAL_NAME "}}}"},
    {asn1_AUTHORITY_INFO_ACCESS_EXTENSION_DESC, "\"AuthorityInfoAccess\" " ASN1_ACCESS_DESCRIPTIONS},
    {asn1_SUBJECT_INFO_ACCESS_EXTENSION_DESC, "\"SubjectInfoAccess\" " ASN1_ACCESS_DESCRIPTIONS},
    {asn1_CRL_NUMBER_EXTENSION_DESC, "\"CRLNumber\" INT"},
    {asn1_CRL_ISSUING_DISTRIBUTION_POINT_EXTENSION_DESC,
     "\"IssuingDistributionPoint\" SEQ {\"DistributionPoint\" OPTIONAL " ASN1_DISTRIBUTION_POINT_NAME
     ", \"OnlyContainsUserCerts\" OPTIONAL [1] IMPLICIT BOOL, \"OnlyContainsCACerts\" OPTIONAL [2] "
     "IMPLICIT BOOL, \"OnlySomeReasons\" OPTIONAL [3] IMPLICIT BIT, \"IndirectCRL\" OPTIONAL [4] IMPLICIT "
     "BOOL, \"OnlyContainsAttributeCerts\" OPTIONAL [5] IMPLICIT BOOL}"},
    {asn1_CRL_REASON_EXTENSION_DESC, "\"CRLReason\" ENUM"},
    {asn1_CRL_INVALIDITY_DATE_EXTENSION_DESC, "\"InvalidityDate\" " ASN1_TIME},
    {asn1_CRL_CERTIFICATE_ISSUER_EXTENSION_DESC,
     "\"CertificateIssuer\" SEQ[] {\"Name\" " ASN1_GENERAL_NAME "}"},
    {asn1_SIGNED_CERTIFICATE_TIMESTAMP_LIST_DESC, "OCTSTR"},
    {asn1_CERTIFICATE_LIST_DESC,
     ASN1_CERTIFICATE_LIST("SEQ[] {SEQ {\"UserCertificate\" INT, \"RevocationDate\" " ASN1_TIME
                           ", \"CrlEntryExtensions\" OPTIONAL ANY}}")},
    {asn1_PARTIAL_CERTIFICATE_LIST_DESC, ASN1_CERTIFICATE_LIST("ANY")},
    {asn1_EXTENSIONS_DESC, ASN1_EXTENSIONS},
    {asn1_AUTHORITY_KEY_ID_EXTENSION_DESC,
     "SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR, \"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] "
     "{\"Name\" " ASN1_GENERAL_NAME "}, \"SerialNumber\" OPTIONAL [2] IMPLICIT INT}"},
    // The issuer's directory names only; each is a GeneralName's [4] alternative.
    {asn1_AUTHORITY_KEY_ID_EXTENSION_DESC2,
     "SEQ {\"KeyID\" OPTIONAL [0] IMPLICIT OCTSTR, \"Issuer\" OPTIONAL [1] IMPLICIT SEQ[] "
     "{\"DirectoryName\" [4] " ASN1_NAME "}, \"SerialNumber\" OPTIONAL [2] IMPLICIT INT}"},
    // NameConstraints of RFC 5280 4.2.1.10: permitted and excluded GeneralSubtrees.
    {asn1_NAME_CONSTRAINTS_EXTENSION_DESC,
     "\"Info\" SEQ {\"Permitted\" OPTIONAL [0] IMPLICIT SEQ[] {SEQ {\"Base\" " ASN1_GENERAL_NAME
     ", \"Minimum\" OPTIONAL [0] IMPLICIT INT, \"Maximum\" OPTIONAL [1] IMPLICIT INT}}, \"Excluded\" "
     "OPTIONAL [1] IMPLICIT SEQ[] {SEQ {\"Base\" " ASN1_GENERAL_NAME
     ", \"Minimum\" OPTIONAL [0] IMPLICIT INT, \"Maximum\" OPTIONAL [1] IMPLICIT INT}}}"},
    {asn1_ATTRIBUTES_DESC, ASN1_ATTRIBUTES},
    {asn1_SIGNED_ATTRS_DESC, "[0] IMPLICIT " ASN1_ATTRIBUTES},
    {asn1_UNSIGNED_ATTRS_DESC, "[1] IMPLICIT " ASN1_ATTRIBUTES},
    {asn1_PFX_DESC,
     "SEQ {\"Version\" INT, \"AuthSafe\" SEQ {\"ContentType\" OID, \"Content\" [0] ANY}, \"MacData\" "
     "OPTIONAL SEQ {\"Mac\" SEQ {\"DigestAlgorithm\" " ASN1_ALGID ", \"Digest\" OCTSTR}, \"MacSalt\" "
     "OCTSTR, \"Iters\" OPTIONAL INT}}"},
    // The authenticated safe and the safe contents come inside an OCTET STRING or bare.
    {asn1_AUTH_SAFE_DESC_EX, "CHOICE {OCTSTR {" ASN1_AUTH_SAFES "}, " ASN1_AUTH_SAFES "}"},
    {asn1_ENCRYPTED_DATA_DESC,
     "SEQ {\"Version\" INT, \"EncryptedContentInfo\" " ASN1_ENCRYPTED_CONTENT_INFO "}"},
    {asn1_SAFE_CONTENTS_DESC_EX, "CHOICE {OCTSTR {" ASN1_SAFE_BAGS "}, " ASN1_SAFE_BAGS "}"},
    {asn1_SAFE_BAG_VALUE_DESC, "SEQ {\"TypeID\" OID,\"Value\" [0] CHOICE{OCTSTR, IA5STR, ANY}}"},
    // One bag, and one content block of the authenticated safe: the reader takes the lists
    // item by item.
    {asn1_SAFE_BAG_DESC, ASN1_SAFE_BAG},
    {asn1_PKCS12_CONTENT_INFO_DESC, "\"AuthSafei\" SEQ {\"ContentType\" OID, \"Content\" [0] ANY}"},
};

}  // namespace

// --- notation parser ---------------------------------------------------------------------------

class TScASN1TemplateParser {
public:
    // Keeps only a view of the text, which must outlive the parser. One parser serves one text, as
    // the position never goes back.
    explicit TScASN1TemplateParser(std::string_view text) : FText(text) {}

    // Appends declarations to parent until the list ends. A braced list must end with its own
    // closing brace, which is consumed here, and the top-level list must end with the text, so a
    // missing or surplus brace is malformed either way. ParseDeclaration calls back into this
    // method for each nested body. An empty list is accepted here; arrays reject it afterwards.
    void ParseList(TScLexemInfo& parent, bool braced) {
        for (;;) {
            SkipSeparators();
            if (FPos >= FText.size()) {
                if (braced) {
                    Malformed();  // missing closing brace
                }
                return;
            }
            if (FText[FPos] == '}') {
                if (!braced) {
                    Malformed();
                }
                ++FPos;
                return;
            }
            ParseDeclaration(parent);
        }
    }

private:
    // Template nesting we accept; the built-in templates stay far below it.
    static constexpr int MaxNesting = 32;

    void SkipBlanks() {
        while (FPos < FText.size() &&
               (FText[FPos] == ' ' || FText[FPos] == '\t' || FText[FPos] == '\r' || FText[FPos] == '\n')) {
            ++FPos;
        }
    }
    // Commas count as blanks between declarations, so they are optional and may repeat. The
    // template asn1_DSA_PUBLIC_KEY_OPENSSL_DESC relies on this: it has no comma between its SEQ
    // and its BIT. Within a declaration only SkipBlanks is used, so a comma between a type and its
    // brace is malformed.
    void SkipSeparators() {
        while (FPos < FText.size() && (FText[FPos] == ' ' || FText[FPos] == ',' || FText[FPos] == '\t' ||
                                       FText[FPos] == '\r' || FText[FPos] == '\n')) {
            ++FPos;
        }
    }
    // Moves past blanks even when the answer is false, but never consumes c. After a true result
    // FPos stands on c, which is why callers index from FPos + 1 or step over it themselves.
    bool Peek(char c) {
        SkipBlanks();
        return FPos < FText.size() && FText[FPos] == c;
    }
    // Takes capitals and digits only; digits are needed for keywords such as UTF8STR. The result
    // is empty when the next character is anything else, which ParseDeclaration uses to notice a
    // tag. Lower-case text also gives an empty word and so ends up as malformed.
    std::string_view Word() {
        SkipBlanks();
        const size_t start = FPos;
        while (FPos < FText.size() && ((FText[FPos] >= 'A' && FText[FPos] <= 'Z') ||
                                       (FText[FPos] >= '0' && FText[FPos] <= '9'))) {
            ++FPos;
        }
        return FText.substr(start, FPos - start);
    }

    // Reads one declaration in a fixed order: quoted name, OPTIONAL, [n], IMPLICIT, type keyword,
    // [] for an array, a fixed OID in parentheses, a body in braces. Only the keyword is required
    // everywhere. For example, "Version" OPTIONAL [0] INT gives a node named Version with type
    // dtInteger, lsIsOptional set and tag 0xA0. Writing OPTIONAL after the tag is malformed,
    // because the word found there is not a type.
    void ParseDeclaration(TScLexemInfo& parent) {
        std::string name;
        if (Peek('"')) {
            const size_t close = FText.find('"', FPos + 1);
            if (close == std::string_view::npos) {
                Malformed();
            }
            name.assign(FText.substr(FPos + 1, close - FPos - 1));
            FPos = close + 1;
        }
        std::string_view word = Word();
        bool optional = false;
        if (word == "OPTIONAL") {
            optional = true;
            word = Word();
        }
        int tagNumber = -1;
        // A bracket is a tag only while no keyword has been read. In SEQ[] the word is already
        // SEQ, so this is skipped and the bracket is taken as the array mark further down.
        if (word.empty() && Peek('[')) {
            ++FPos;
            int n = 0;
            size_t digits = 0;
            while (FPos < FText.size() && FText[FPos] >= '0' && FText[FPos] <= '9' && digits < 3) {
                n = n * 10 + (FText[FPos] - '0');
                ++FPos;
                ++digits;
            }
            // Numbers above 30 do not fit the single identifier octet, where 31 in the low five
            // bits announces a longer form. Reading at most three digits keeps n below 1000, so it
            // cannot overflow; a fourth digit is found where the closing bracket must be and is
            // malformed.
            if (digits == 0 || n > 30 || FPos >= FText.size() || FText[FPos] != ']') {
                Malformed();
            }
            ++FPos;
            tagNumber = n;
            word = Word();
        }
        bool implicit = false;
        if (word == "IMPLICIT") {
            implicit = true;
            word = Word();
        }
        int type = -1;
        // The test for an empty word keeps a missing keyword from matching a table row whose
        // keyword might be empty.
        for (int t = dtAny; t <= dtSet; ++t) {
            if (!word.empty() && ASN1TypeTable[t].Keyword == word) {
                type = t;
                break;
            }
        }
        if (type < 0) {
            Malformed();  // not a keyword of the notation
        }
        const auto dataType = static_cast<TScASN1DataType>(type);
        // IMPLICIT replaces a universal tag, so it needs a tag to put there and a type that has
        // one to give up. ANY, ARRAY and CHOICE have none. SEQ[] and SET[] pass, since their data
        // type is still dtSequence or dtSet.
        if (implicit && (tagNumber < 0 || dataType == dtAny || dataType == dtImplicitArray ||
                         dataType == dtChoice)) {
            Malformed();
        }
        bool isArray = dataType == dtImplicitArray;
        // The two brackets must be adjacent: blanks are allowed before them but not between them.
        if (Peek('[')) {
            if (FPos + 1 >= FText.size() || FText[FPos + 1] != ']') {
                Malformed();
            }
            FPos += 2;
            isArray = true;
        }

        TScLexemKind kind = TScLexemKind::lkPlain;
        // The array test comes first because SEQ[] also has the data type dtSequence and would
        // otherwise become a complex node. BIT and OCTSTR are complex even without a body, so the
        // same kind covers strings that encapsulate elements and strings that do not.
        if (isArray) {
            kind = TScLexemKind::lkArray;
        } else if (dataType == dtObjectIdentifier) {
            kind = TScLexemKind::lkOid;
        } else if (dataType == dtAny || dataType == dtChoice || dataType == dtBit ||
                   dataType == dtOctetString || dataType == dtSequence || dataType == dtSet) {
            kind = TScLexemKind::lkComplex;
        }
        auto node = std::make_unique<TScLexemInfo>(kind, dataType);
        // The node is moved into the parent below, which transfers the pointer and not the object,
        // so ref stays valid for the rest of the method. If a later step throws, the node is
        // already owned by the tree and is freed with it.
        TScLexemInfo& ref = *node;
        node->FName = std::move(name);
        node->FParent = &parent;
        node->FIsAny = dataType == dtAny;
        if (optional) {
            node->FStatus |= lsIsOptional;
        }
        if (implicit) {
            node->FStatus |= lsIsImplicit;
        }
        if (tagNumber >= 0) {
            // An explicit tag wraps a whole element and is always constructed. An implicit one
            // keeps the form of the type it replaces. So [0] INT gives 0xA0, [2] IMPLICIT IA5STR
            // gives 0x82 and [3] IMPLICIT SEQ gives 0xA3. With n at most 30 the sum reaches 0xBE
            // and never spills into the class bits.
            const bool constructed = !implicit || dataType == dtSequence || dataType == dtSet;
            node->FTag = static_cast<uint8_t>((constructed ? 0xA0 : 0x80) + tagNumber);
        } else {
            // An untagged ANY has no identifier octet of its own, so it gets 0xFF in place of the
            // table's value.
            node->FTag = dataType == dtAny ? 0xFF : ASN1TypeTable[dataType].Tag;
        }
        parent.FItems.push_back(std::move(node));

        // Nodes start out null, and a NULL has no content that a caller would set to change that.
        // It is therefore marked as present while the template is compiled. A fixed OID is handled
        // the same way below, because its value is already known.
        if (dataType == dtNull) {
            ref.ClearParentsNull();
        }
        if (dataType == dtObjectIdentifier && Peek('(')) {
            const size_t close = FText.find(')', FPos);
            if (close == std::string_view::npos) {
                Malformed();
            }
            ref.FFixedOID.assign(FText.substr(FPos + 1, close - FPos - 1));
            // Called only for its check; the encoded octets are dropped and the dotted text is
            // kept. Bad text raises seCannotConvert from there, not the seWrongDataFormat of the
            // other template errors.
            TScASN1Writer::SetOID(ref.FFixedOID);  // the text must be a valid OID
            FPos = close + 1;
            ref.ClearParentsNull();
        }
        // Arrays, CHOICE, SEQ and SET are meaningless without a body. BIT and OCTSTR may have one,
        // which describes the elements encoded inside the string, as in OCTSTR {"X" INT}. Braces
        // after any other type are malformed.
        const bool needsBody = isArray || dataType == dtChoice || dataType == dtSequence || dataType == dtSet;
        const bool mayHaveBody = needsBody || dataType == dtBit || dataType == dtOctetString;
        if (Peek('{')) {
            if (!mayHaveBody) {
                Malformed();
            }
            // Bounds the recursion between ParseList and ParseDeclaration: the 33rd open brace is
            // refused. The counter is not restored when something throws, as a parser is not used
            // again after an error.
            if (++FNesting > MaxNesting) {
                Malformed();
            }
            ++FPos;
            ParseList(ref, true);
            --FNesting;
        } else if (needsBody) {
            Malformed();
        }
        if (isArray && ref.FItems.size() != 1) {
            Malformed();  // an array holds exactly one element template
        }
        // Must follow the body, since the decision depends on all the alternatives. An array of
        // CHOICE type is left alone because its single child is an element template, not an
        // alternative.
        if (dataType == dtChoice && !isArray) {
            MakeSimpleChoice(ref);
        }
    }

    // A CHOICE of plain universal types only becomes one node that takes the type it finds.
    static void MakeSimpleChoice(TScLexemInfo& node) {
        // Collects one bit per alternative and changes the node only after all of them have
        // qualified, so a single unsuitable one leaves the CHOICE as it was. For CHOICE {UTCTIME,
        // GENTIME} the types 22 and 23 give the mask 0xC00000.
        TScASN1DataTypes types = 0;
        for (const auto& alternative : node.FItems) {
            const TScASN1DataType t = alternative->FDataType;
            const bool simple = t == dtBoolean || t == dtInteger || t == dtNull ||
                                (t >= dtEnumerated && t <= dtGeneralizedTime);
            // The kind test excludes arrays such as INT[]. The mask 0xC0 covers the class bits of
            // the tag, so a context-tagged alternative (0x80 and up) keeps the CHOICE intact: its
            // tag is needed to recognise it and the type mask has no room for it.
            if (!simple || alternative->FKind != TScLexemKind::lkPlain ||
                (alternative->FTag & 0xC0) != 0) {
                return;
            }
            types |= ASN1TypeBit(t);
        }
        if (types == 0) {
            return;
        }
        // The alternatives are deleted along with their names, so a folded choice can no longer be
        // addressed by alternative name; its type is selected with SetDataType instead.
        node.FItems.clear();
        node.FKind = TScLexemKind::lkPlain;
        node.FDataType = dtSimpleChoice;
        node.FChoiceTypes = types;
    }

    std::string_view FText;
    size_t FPos = 0;
    // Number of braces open at the current position, counted in ParseDeclaration.
    int FNesting = 0;
};

// --- cache -------------------------------------------------------------------------------------

namespace {

// Holds the compiled templates, indexed by description. Trees owns them and is touched only under
// Lock; Entries publishes the same pointers to readers that take no lock. An entry is set once and
// never replaced or cleared, which is what lets CachedTemplate return plain references.
struct TTemplateCache {
    std::mutex Lock;  // guards filling Entries; read without it once published
    std::array<std::unique_ptr<TScLexemInfo>, ASN1DescriptionCount> Trees;
    std::array<std::atomic<const TScLexemInfo*>, ASN1DescriptionCount> Entries{};
    std::atomic<size_t> Compiled{0};
};

// A function-local static is constructed on first use, and the language makes that thread-safe, so
// templates can also be requested while other static objects are being initialised.
TTemplateCache& Cache() {
    static TTemplateCache cache;
    return cache;
}

// A linear search is enough, as it runs only when a template is compiled and not on each Parse. A
// description without a row raises seInvalidInputArgs.
std::string_view TemplateText(TScASN1Description description) {
    for (const auto& row : TemplateTable) {
        if (row.Description == description) {
            return row.Text;
        }
    }
    throw EScError(seInvalidInputArgs);
}

}  // namespace

// The result is a lkRoot node whose children are the top-level declarations, and there may be
// several: asn1_ATTR_AND_VALUE_DESC gives two. Empty text gives a root without children. On an
// error the partly built tree is freed as the exception passes. Nothing is cached or counted here.
std::unique_ptr<TScLexemInfo> TScASN1Compiler::CompileTemplate(std::string_view text) {
    auto root = std::make_unique<TScLexemInfo>(TScLexemKind::lkRoot, dtImplicitArray);
    TScASN1TemplateParser parser(text);
    parser.ParseList(*root, false);
    return root;
}

const TScLexemInfo& TScASN1Compiler::CachedTemplate(TScASN1Description description) {
    // The value indexes the cache arrays below, so it must be checked before the first load.
    if (description >= ASN1DescriptionCount) {
        throw EScError(seInvalidInputArgs);
    }
    TTemplateCache& cache = Cache();
    // This acquire pairs with the release store below: a thread that sees the pointer also sees
    // the finished tree behind it. Once a template is compiled, callers take this path and never
    // touch the lock.
    const TScLexemInfo* tree = cache.Entries[description].load(std::memory_order_acquire);
    if (tree != nullptr) {
        return *tree;
    }
    std::scoped_lock lock(cache.Lock);
    // Looked up again because another thread may have compiled the same template while this one
    // waited for the lock. Without the second look the tree would be replaced and references
    // already handed out would dangle.
    tree = cache.Entries[description].load(std::memory_order_acquire);
    if (tree == nullptr) {
        // A failed compile raises here and leaves the entry empty.
        cache.Trees[description] = CompileTemplate(TemplateText(description));
        tree = cache.Trees[description].get();
        cache.Compiled.fetch_add(1, std::memory_order_relaxed);
        // Publishing has to come last. From this store on other threads read the tree without the
        // lock, so it must not change any more; that is why it is returned as const and the Parse
        // methods work on clones.
        cache.Entries[description].store(tree, std::memory_order_release);
    }
    return *tree;
}

// Lists the descriptions that have a row in the table, in ascending order, whatever the order of
// the rows.
std::vector<TScASN1Description> TScASN1Compiler::Descriptions() {
    std::vector<TScASN1Description> list;
    for (const auto& row : TemplateTable) {
        list.push_back(row.Description);
    }
    std::sort(list.begin(), list.end());
    return list;
}

// Counts the templates compiled through CachedTemplate; repeated use of one description adds
// nothing. The relaxed read is a snapshot and says nothing about whether a particular entry is
// ready.
size_t TScASN1Compiler::CompiledTemplateCount() {
    return Cache().Compiled.load(std::memory_order_relaxed);
}

// --- compiler ----------------------------------------------------------------------------------

TScASN1Compiler::~TScASN1Compiler() = default;

// Prepares an empty tree for encoding: the caller sets values through GetLexem and then calls
// Build. It returns true or throws. Replacing FRoot invalidates every node pointer and reference
// obtained from the previous tree.
bool TScASN1Compiler::Parse(TScASN1Description description) {
    FRoot.reset();
    FRoot = CachedTemplate(description).Clone();
    return true;
}

bool TScASN1Compiler::Parse(TScASN1Description description, std::span<const uint8_t> data,
                            TScASN1Mode mode) {
    return ParseTree(CachedTemplate(description), data, mode);
}

// Takes any compiled template, including one from CompileTemplate that is not in the cache. The
// template itself is only cloned, never written to.
bool TScASN1Compiler::ParseTree(const TScLexemInfo& compiled, std::span<const uint8_t> data,
                                TScASN1Mode mode) {
    // The old tree goes before the new one is made, so if cloning throws there is no tree at all
    // and no stale one to be read by mistake. It also means that data must not be a view into this
    // compiler's current tree, such as a ContentRef result, because the copy is made only after
    // this line.
    FRoot.reset();
    FRoot = compiled.Clone();
    // The decoded nodes refer to these bytes instead of holding their own, so the tree needs a
    // copy that it keeps alive; the caller's buffer may go away after the call. TSecureBytes is
    // used because the data may be a private key.
    auto copy = std::make_shared<const TSecureBytes>(data.begin(), data.end());
    // On false the tree stays in FRoot with whatever matched, so callers must check the result
    // before relying on its values.
    return DecodeASN1Tree(*FRoot, std::move(copy), mode, FNodeBudget);
}

// Unlike ParseTree, this makes no copy of the input. FNodeBudget plays no part here, as
// DecodeASN1Stream takes no budget.
bool TScASN1Compiler::ParseStream(TScASN1Description description, std::istream& stream, TScASN1Mode mode) {
    FRoot.reset();
    FRoot = CachedTemplate(description).Clone();
    return DecodeASN1Stream(*FRoot, stream, mode);
}

// Gives the first top-level element, not the lkRoot node above it, and null before any Parse. For
// a template with several top-level elements the others are reached by name through GetLexem.
TScLexemInfo* TScASN1Compiler::GetRoot() {
    if (!FRoot || FRoot->Children().empty()) {
        return nullptr;
    }
    return FRoot->Children()[0].get();
}

// The search starts at the root node, so it covers all top-level elements. A name that is not in
// the tree raises seLexemNotFound, which is distinct from the error for having no tree yet.
TScLexemInfo& TScASN1Compiler::GetLexem(std::string_view name) {
    if (!FRoot) {
        throw EScError(seInternalError);
    }
    return FRoot->Lexems(name);
}

// The tree is kept after encoding, so the caller can still read Offset and HeaderSize of nodes
// whose size was announced with SetValueSize and fill in their contents.
TSecureBytes TScASN1Compiler::Build() {
    if (!FRoot) {
        throw EScError(seInternalError);
    }
    return EncodeASN1Tree(*FRoot);
}

}  // namespace halvik
