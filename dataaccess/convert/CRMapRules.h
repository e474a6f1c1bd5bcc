#pragma once

// Server type descriptors and data-type mapping rules.
//
// DBTypeInfos() is the process-wide list of the server's data types: filled by the
// server-specific part while the driver loads, read-only afterwards. A mapping rule says
// that result fields of a server type (optionally within length and scale bounds), or the
// field of a given name, are delivered as another internal data type. Each connection and
// record set owns a rule collection and uses it on its own thread.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "dataaccess/convert/CRDataTypeMap.h"

namespace halvik {

// One server data type: its code, name and whether a rule may bound its length and scale.
struct TDBTypeInfo {
    uint16_t DBType = 0;
    std::string Name;
    bool HasLength = false;
    bool HasScale = false;
};

// The server data types, in registration order. Owns its descriptors.
class TDBTypeInfos {
public:
    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    // Index must be 0 <= Index < Count (asserted).
    const TDBTypeInfo& Items(int32_t index) const;
    // Appends a descriptor unless the code is already known (the first one stays).
    void Add(uint16_t dbType, std::string_view name, bool hasLength, bool hasScale);
    // The first descriptor of the code, null when none.
    const TDBTypeInfo* FindTypeInfo(uint16_t dbType) const;
    void Clear() { FItems.clear(); }

    // Why the server side of a rule is refused, or null when it is accepted. Raises
    // nothing; the caller decides.
    std::unique_ptr<EInvalidDBTypeMapping> CheckDBTypeMapping(uint16_t dbType, int32_t dbLengthMin,
                                                               int32_t dbLengthMax, int32_t dbScaleMin,
                                                               int32_t dbScaleMax, bool noFieldName) const;

private:
    std::vector<std::unique_ptr<TDBTypeInfo>> FItems;
};

// The process-wide list; created empty at first use and filled on the loading thread.
TDBTypeInfos& DBTypeInfos();

// A mapping rule. -1 stands for an absent bound or size.
struct TMapRule {
    std::string FieldName;          // empty = any field
    uint16_t DBType = 0;            // 0 = any type (only together with a field name)
    int32_t DBLengthMin = -1;
    int32_t DBLengthMax = -1;
    int32_t DBScaleMin = -1;
    int32_t DBScaleMax = -1;
    int32_t FieldLength = -1;       // -1 = from the pair's length routine
    int32_t FieldScale = -1;        // -1 = from the pair's scale routine
    std::string Format;             // text format of the field's converters
    bool IgnoreErrors = false;      // store best-effort values instead of raising
};

struct TCRMapRule : TMapRule {
    uint16_t FieldType = 0;         // the data type the field is delivered as
};

// True when the rule's server type is dbType and its bounds admit length and scale
// (-1 = absent, admitted by every bound).
bool RuleMatches(const TMapRule& rule, uint16_t dbType, int32_t length, int32_t scale);

// A rule collection of a connection or record set.
class TCRMapRules {
public:
    TCRMapRules() = default;
    virtual ~TCRMapRules() = default;
    TCRMapRules(const TCRMapRules&) = delete;
    TCRMapRules& operator=(const TCRMapRules&) = delete;

    // The converter registry of the DBMS whose rules these are.
    virtual const TConverterManager& GetConverterManager() const = 0;

    int32_t Count() const { return static_cast<int32_t>(FItems.size()); }
    const TCRMapRule& Items(int32_t index) const;
    void Clear() { FItems.clear(); }

    // Appends a rule after DBTypeInfos() accepts its server side; raises
    // EInvalidDBTypeMapping otherwise (nothing added). A date or time rule without a
    // format gets the registry's default format.
    const TCRMapRule& AddRule(std::string_view fieldName, uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                              int32_t dbScaleMin, int32_t dbScaleMax, uint16_t fieldType, int32_t fieldLength,
                              int32_t fieldScale, bool ignoreErrors, std::string_view format);

    // The first rule naming this field (letter case ignored) whose type is 0 or matches.
    const TCRMapRule* FindRuleForField(std::string_view fieldName, uint16_t dbType, int32_t length,
                                       int32_t scale) const;
    // The first rule with a server type that matches.
    const TCRMapRule* FindRule(uint16_t dbType, int32_t length, int32_t scale) const;

    // Whether the record set attaches on-demand converters by these rules.
    bool Enabled = true;

private:
    std::vector<std::unique_ptr<TCRMapRule>> FItems;
};

}  // namespace halvik
