/*
 * Holds the server's type descriptors and picks the mapping rule that decides how a result field
 * is delivered. The descriptors have to be registered first, because AddRule asks the process-wide
 * list to accept the server side of a rule and throws when it is refused. A lookup then walks the
 * rules in the order they were added and returns the first match, so a narrow rule must be added
 * before a wider one that also matches. Nothing here locks, so the shared list must be complete
 * before other threads read it.
 */
#include "dataaccess/convert/CRMapRules.h"

#include <cctype>

#include "base/Assert.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {

namespace {

using namespace typecodes;

// Replaces the first "%s" only; a pattern without one comes back unchanged.
std::string Fill(std::string_view pattern, std::string_view value) {
    std::string s(pattern);
    const size_t at = s.find("%s");
    if (at != std::string::npos) {
        s.replace(at, 2, value);
    }
    return s;
}

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        // toupper is undefined for negative values other than EOF, so each char passes through
        // unsigned char first. Folding works byte by byte.
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

// With low 5 and high -1, a value of 7 passes and 4 fails, while an absent value (-1) passes
// whatever the bounds are.
bool InRuleRange(int32_t value, int32_t low, int32_t high) {
    return value == -1 || ((low == -1 || value >= low) && (high == -1 || value <= high));
}

}  // namespace

const TDBTypeInfo& TDBTypeInfos::Items(int32_t index) const {
    HALVIK_ASSERT(index >= 0 && index < Count(), "Type descriptor index out of bounds");
    return *FItems[static_cast<size_t>(index)];
}

void TDBTypeInfos::Add(uint16_t dbType, std::string_view name, bool hasLength, bool hasScale) {
    if (FindTypeInfo(dbType) != nullptr) {
        return;
    }
    // Each descriptor has its own heap block, so pointers handed out by FindTypeInfo survive
    // growth of the vector and end only with Clear or the list itself.
    FItems.push_back(std::make_unique<TDBTypeInfo>(TDBTypeInfo{dbType, std::string(name), hasLength, hasScale}));
}

const TDBTypeInfo* TDBTypeInfos::FindTypeInfo(uint16_t dbType) const {
    for (const auto& info : FItems) {
        if (info->DBType == dbType) {
            return info.get();
        }
    }
    return nullptr;
}

std::unique_ptr<EInvalidDBTypeMapping> TDBTypeInfos::CheckDBTypeMapping(uint16_t dbType, int32_t dbLengthMin,
                                                                       int32_t dbLengthMax, int32_t dbScaleMin,
                                                                       int32_t dbScaleMax, bool noFieldName) const {
    // Type 0 is settled before the lookup: a rule that names a field is accepted without a look at
    // its bounds, and one without a name is refused because it would have nothing to match on.
    if (dbType == 0) {
        return noFieldName ? std::make_unique<EInvalidDBTypeMapping>("Database type is not defined") : nullptr;
    }
    const TDBTypeInfo* info = FindTypeInfo(dbType);
    if (info == nullptr) {
        return std::make_unique<EInvalidDBTypeMapping>(Fill("Unsupported database type: %s", std::to_string(dbType)));
    }
    if (!info->HasLength && (dbLengthMin != -1 || dbLengthMax != -1)) {
        return std::make_unique<EInvalidDBTypeMapping>(
            Fill("Length can't be specified for the \"%s\" database type", info->Name));
    }
    if (!info->HasScale && (dbScaleMin != -1 || dbScaleMax != -1)) {
        return std::make_unique<EInvalidDBTypeMapping>(
            Fill("Scale can't be specified for the \"%s\" database type", info->Name));
    }
    return nullptr;
}

TDBTypeInfos& DBTypeInfos() {
    static TDBTypeInfos infos;
    return infos;
}

bool RuleMatches(const TMapRule& rule, uint16_t dbType, int32_t length, int32_t scale) {
    return rule.DBType == dbType && InRuleRange(length, rule.DBLengthMin, rule.DBLengthMax) &&
           InRuleRange(scale, rule.DBScaleMin, rule.DBScaleMax);
}

const TCRMapRule& TCRMapRules::Items(int32_t index) const {
    HALVIK_ASSERT(index >= 0 && index < Count(), "Map rule index out of bounds");
    return *FItems[static_cast<size_t>(index)];
}

const TCRMapRule& TCRMapRules::AddRule(std::string_view fieldName, uint16_t dbType, int32_t dbLengthMin,
                                       int32_t dbLengthMax, int32_t dbScaleMin, int32_t dbScaleMax,
                                       uint16_t fieldType, int32_t fieldLength, int32_t fieldScale,
                                       bool ignoreErrors, std::string_view format) {
    if (auto refused = DBTypeInfos().CheckDBTypeMapping(dbType, dbLengthMin, dbLengthMax, dbScaleMin, dbScaleMax,
                                                        fieldName.empty())) {
        // Throws a copy; the unique_ptr frees the original during unwinding. No rule has been
        // built yet, so the collection is unchanged.
        throw *refused;
    }
    auto rule = std::make_unique<TCRMapRule>();
    rule->FieldName = fieldName;
    rule->DBType = dbType;
    rule->DBLengthMin = dbLengthMin;
    rule->DBLengthMax = dbLengthMax;
    rule->DBScaleMin = dbScaleMin;
    rule->DBScaleMax = dbScaleMax;
    rule->FieldType = fieldType;
    rule->FieldLength = fieldLength;
    rule->FieldScale = fieldScale;
    rule->IgnoreErrors = ignoreErrors;
    // An explicit format wins. A default is copied into the rule now, so a later change of the
    // registry's default does not reach rules already added.
    if (!format.empty()) {
        rule->Format = format;
    } else if (fieldType == dtDate) {
        rule->Format = GetConverterManager().GetDateFormat();
    } else if (fieldType == dtTime) {
        rule->Format = GetConverterManager().GetTimeFormat();
    } else if (fieldType == dtDateTime || fieldType == dtSQLTimeStamp || fieldType == dtSQLTimeStampOffset) {
        rule->Format = GetConverterManager().GetDateTimeFormat();
    }
    FItems.push_back(std::move(rule));
    return *FItems.back();
}

const TCRMapRule* TCRMapRules::FindRuleForField(std::string_view fieldName, uint16_t dbType, int32_t length,
                                                int32_t scale) const {
    for (const auto& rule : FItems) {
        // A rule of type 0 matches by name alone and its bounds are not consulted. RuleMatches
        // compares type codes literally, so 0 needs this separate test.
        if (!rule->FieldName.empty() && SameNameIgnoringCase(rule->FieldName, fieldName) &&
            (rule->DBType == 0 || RuleMatches(*rule, dbType, length, scale))) {
            return rule.get();
        }
    }
    return nullptr;
}

const TCRMapRule* TCRMapRules::FindRule(uint16_t dbType, int32_t length, int32_t scale) const {
    for (const auto& rule : FItems) {
        if (rule->DBType != 0 && RuleMatches(*rule, dbType, length, scale)) {
            return rule.get();
        }
    }
    return nullptr;
}

}  // namespace halvik
