#pragma once

// X.500 names of X.509 (RFC 5280 4.1.2.4) and the GeneralName choice (4.2.1.6).
//
// A distinguished name is an ordered list of relative distinguished names (RDNs), each a
// set of attribute type and value pairs kept as decoded (type OID, string type, content
// octets). Names compare byte for byte: no case folding, no whitespace rules, no
// comparison across string types. Inside an RDN the attributes are matched one to one, so
// the attribute order does not matter and Equals is symmetric.
//
// General names keep every octet of their value: a DNS name, e-mail address or URI with
// an embedded NUL never equals the text before the NUL.
//
// Plain values owned by their holders; one thread at a time.

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "security/asn1/ScASN1.h"
#include "security/keys/ScASN1Objects.h"

namespace halvik {

class TScRelativeDistinguishedName {
public:
    // Reads a SET OF AttributeTypeAndValue node; a null node leaves the RDN empty.
    void Decode(TScLexemInfo* node);
    // DER of the SET, attributes in list order (no DER sorting).
    std::vector<uint8_t> Encode() const;

    void Add(TScASN1Attribute attribute) { FAttributes.push_back(std::move(attribute)); }
    void Add(std::string_view oid, std::string_view text, TScASN1DataType type);
    void Clear() { FAttributes.clear(); }
    void Delete(size_t index);

    size_t GetCount() const { return FAttributes.size(); }
    const TScASN1Attribute& GetAttribute(size_t index) const { return FAttributes.at(index); }
    // Index of the first attribute whose OID text, or else friendly name, equals key
    // ignoring ASCII case; -1 when none.
    int IndexOf(std::string_view key) const;
    void Remove(std::string_view key);
    std::string GetName(size_t index) const;
    std::string GetValueByIndex(size_t index) const;
    // seDistinguishedNameNotFound when absent.
    std::string GetValue(std::string_view key) const;

    // Same number of attributes, each matched to a distinct attribute of other with the
    // same OID, string type and octets.
    bool Equals(const TScRelativeDistinguishedName& other) const;
    // "name=value" of each attribute, joined by ", ".
    std::string ToString() const;

private:
    std::vector<TScASN1Attribute> FAttributes;
};

class TScDistinguishedName {
public:
    // Reads a Name node (SEQUENCE OF RDN); a null node leaves the name empty.
    void DecodeNode(TScLexemInfo* node);
    // Decodes DER of a Name strictly. Bytes that do not decode raise seWrongDataFormat and
    // leave the name unchanged.
    void Decode(std::span<const uint8_t> der);
    std::vector<uint8_t> Encode() const;

    void AddRDN(TScRelativeDistinguishedName rdn) { FRDNs.push_back(std::move(rdn)); }
    // A new RDN holding one attribute.
    void AddRDN(std::string_view oid, std::string_view text, TScASN1DataType type);
    void Clear() { FRDNs.clear(); }
    void Delete(size_t index);
    size_t GetCount() const { return FRDNs.size(); }
    const TScRelativeDistinguishedName& GetRDN(size_t index) const { return FRDNs.at(index); }
    size_t GetAttributeCount() const;

    // Flat attribute index (attributes of all RDNs in order) of the first match; -1 when none.
    int IndexOf(std::string_view key) const;
    // Name or value text at a flat index; EArgumentOutOfRangeException "List index out of bounds (%d)" past
    // the end.
    std::string GetName(size_t index) const;
    std::string GetValueByIndex(size_t index) const;
    // seDistinguishedNameNotFound when absent.
    std::string GetValue(std::string_view key) const;

    // Same RDN count and RDN i equal to RDN i of other for every i.
    bool Equals(const TScDistinguishedName& other) const;
    // True when the first other.GetCount() RDNs equal those of other (a directoryName
    // subtree of a name constraint).
    bool StartsWith(const TScDistinguishedName& other) const;
    // The RDNs' texts joined by "; ".
    std::string ToString() const;

private:
    const TScASN1Attribute& FlatAttribute(size_t index) const;

    std::vector<TScRelativeDistinguishedName> FRDNs;
};

// The alternatives of GeneralName, by their context tag.
enum class TScGeneralNameKind : uint8_t {
    gnOtherName = 0,
    gnRfc822Name = 1,
    gnDNSName = 2,
    gnX400Address = 3,
    gnDirectoryName = 4,
    gnEdiPartyName = 5,
    gnURL = 6,
    gnIPAddress = 7,
    gnRegisteredID = 8,
};

class TScGeneralName {
public:
    // Reads the chosen alternative of a GeneralName CHOICE (the node whose name is the kind).
    void Decode(TScLexemInfo& node);

    TScGeneralNameKind Kind() const { return FKind; }
    // The alternative's name as the templates spell it ("DNSName", "IPAddress", ...).
    std::string_view KindName() const;
    // Text form: the string itself for e-mail, DNS and URI names (every octet kept, a NUL
    // included), the dotted OID for a registered ID, lower-case hexadecimal octets separated
    // by blanks for IP and X.400 addresses, the name's text for a directory name,
    // "type=value" for other and EDI party names.
    const std::string& Value() const { return FValue; }
    // The content octets of the alternative (the address of an IP name).
    const std::vector<uint8_t>& Octets() const { return FOctets; }
    const TScDistinguishedName& DirectoryName() const { return FDirectoryName; }

    // Directory names compare as names; other kinds by their values ignoring ASCII case.
    bool Equals(const TScGeneralName& other) const;
    // "DNSName=db1", "Directory Address: ...", "OtherName: ...".
    std::string ToString() const;

private:
    TScGeneralNameKind FKind = TScGeneralNameKind::gnOtherName;
    std::string FValue;
    std::vector<uint8_t> FOctets;
    TScDistinguishedName FDirectoryName;
};

class TScGeneralNames {
public:
    // Appends one name per element of a SEQUENCE OF GeneralName ("Name" choices); a null
    // node adds nothing.
    void Decode(TScLexemInfo& node);
    void Add(TScGeneralName name) { FNames.push_back(std::move(name)); }

    size_t GetCount() const { return FNames.size(); }
    const TScGeneralName& GetName(size_t index) const { return FNames.at(index); }
    const std::vector<TScGeneralName>& Names() const { return FNames; }
    const TScGeneralName* FindByKind(TScGeneralNameKind kind) const;
    bool Equals(const TScGeneralNames& other) const;
    bool ContainsDirectoryName(const TScDistinguishedName& name) const;
    // The names' texts joined by "; ".
    std::string ToString() const;

private:
    std::vector<TScGeneralName> FNames;
};

}  // namespace halvik
