// TCRRecordSet: the updating table, key and data fields, the identity field, and the
// mapping of field values to other data types through the converter registry.

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>
#include <optional>
#include <span>

#include "base/Assert.h"
#include "base/Exceptions.h"
#include "dataaccess/access/CRConnection.h"
#include "dataaccess/access/CRRecordSet.h"

namespace halvik {

namespace {

// Gives null both for a null field and for a descriptor that is not a TCRFieldDesc, so callers
// test the result before they read any of its members.
TCRFieldDesc* AsCRField(TFieldDesc* field) { return dynamic_cast<TCRFieldDesc*>(field); }

// Values of these three types do not go to a converter as stored. They pass through an 8-byte
// buffer in the internal form that ConverterDateFormat picks.
bool IsDateTimeType(TDataType type) {
    return type == TDataType::dtDate || type == TDataType::dtTime || type == TDataType::dtDateTime;
}

// The internal form converters see for a date or time type held as a date-time float.
TDateFormat ConverterDateFormat(TDataType type) {
    // The default branch stands for dtDateTime: the callers here ask IsDateTimeType first, so no
    // type without a date or time part reaches it.
    switch (type) {
        case TDataType::dtDate:
            return TDateFormat::dfDate;
        case TDataType::dtTime:
            return TDateFormat::dfTime;
        default:
            return TDateFormat::dfMSecs;
    }
}

// The first field showing the table's column `name`. The key list names base columns: a label
// may name another column (select b as id, id as k: the key id is the field labelled k) and an
// expression may carry a column's name as its label, so labels are never looked at.
TCRFieldDesc* FindTableColumn(const TFieldDescs& fields, const TCRTableInfo& table, std::string_view name) {
    // The first match wins, so a column selected twice is represented by its first top-level
    // field.
    for (const auto& item : fields) {
        TCRFieldDesc* field = AsCRField(item.get());
        // The table is compared by address, not by name. The caller must pass the very entry of
        // FTablesInfo that the fields point to; a copy with the same name would match nothing.
        if (field != nullptr && !field->HasParent() && field->FTableInfo == &table &&
            SameFieldName(field->FActualName, name)) {
            return field;
        }
    }
    return nullptr;
}

}  // namespace

// --- Updating table, key and data fields ---------------------------------------------------

void TCRRecordSet::InvalidateUpdateCaches() {
    // The caches hold plain pointers to field descriptors they do not own, so they must be emptied
    // whenever the descriptors are replaced. Slot 0 serves the updating table alone, slot 1 all
    // tables.
    for (int mode = 0; mode < 2; ++mode) {
        FKeyFieldsCache[mode].clear();
        FKeyFieldsCacheValid[mode] = false;
        FDataFieldsCache[mode].clear();
        FDataFieldsCacheValid[mode] = false;
    }
}

// Turns the UpdatingTable text into an index in FTablesInfo. When the result named its tables, the
// text must match one of them or be empty; when it named none, the text itself supplies the table.
void TCRRecordSet::ResolveUpdatingTable() {
    TSQLInfo& sqlInfo = GetCommand().GetSQLInfo();
    const std::string name = sqlInfo.NormalizeName(FUpdatingTable, false, false);
    FUpdatingTableAdded = false;
    if (FTablesInfo.GetCount() > 0) {
        // Without a name the first table of the result is the updating one.
        if (name.empty()) {
            FUpdatingTableIndex = 0;
            return;
        }
        // The tests run from the most direct to the loosest and each runs only while index is
        // still negative: table name, then alias, then qualified name, then the descendant's own
        // lookup.
        int32_t index = FTablesInfo.IndexOf(name);
        if (index < 0) {
            index = FTablesInfo.IndexByAlias(name);
        }
        if (index < 0) {
            // owner.table or db.owner.table: the table the server named with that owner.
            const TSQLObjectInfo parts = sqlInfo.SplitObjectName(name);
            // A name without an owner part is not matched here, since Schema is then empty. Owner
            // and table must both agree, but the database counts only if it was given: with
            // sales.orders the first orders table owned by sales is taken, whatever its catalog.
            for (int32_t i = 0; i < FTablesInfo.GetCount() && index < 0 && !parts.Schema.empty(); ++i) {
                const TCRTableInfo& table = *FTablesInfo.GetItem(i);
                if (SameFieldName(table.TableName(), sqlInfo.UnQuote(parts.Name)) &&
                    SameFieldName(table.Schema(), sqlInfo.UnQuote(parts.Schema)) &&
                    (parts.Catalog.empty() ||
                     SameFieldName(table.Catalog(), sqlInfo.UnQuote(parts.Catalog)))) {
                    index = i;
                }
            }
        }
        if (index < 0) {
            // The last resort belongs to descendants, whose answer is used as a table index. The
            // base answers -1, which leads to the exception below.
            index = GetIdentityFieldIndex(name);
        }
        if (index < 0) {
            throw Exception("Wrong UpdatingTable value - table " + name + " is unknown");
        }
        FUpdatingTableIndex = index;
        return;
    }
    // The result named no table, so the given name becomes the single entry, at index 0.
    // FUpdatingTableAdded records that the entry came from the option and not from the result.
    if (!name.empty()) {
        TCRTableInfo* table = FTablesInfo.Add();
        table->SetTableName(name);
        FUpdatingTableIndex = 0;
        FUpdatingTableAdded = true;
    } else {
        FUpdatingTableIndex = -1;
    }
}

void TCRRecordSet::PrepareUpdateInfo() {
    // The work is done once, until the flag is reset elsewhere.
    if (FUpdateInfoPrepared) {
        return;
    }
    // The order matters: the table must be known before DetectIdentityField, which compares each
    // field's FTableInfo with it, and FillColumnsInfo runs in between so that column details it
    // adds can still be seen by that search.
    ResolveUpdatingTable();
    if (!SkipColumnsInfoParsing()) {
        FillColumnsInfo();
    }
    DetectIdentityField();
    // Set last, so that an exception from an unknown table name leaves the information unprepared
    // and the next call tries again.
    FUpdateInfoPrepared = true;
}

TCRTableInfo* TCRRecordSet::GetUpdatingTableInfo() {
    // Null means there is nothing to update: either no table is known or ResolveUpdatingTable left
    // the index at -1. Callers must handle it.
    if (FTablesInfo.GetCount() == 0 || FUpdatingTableIndex < 0) {
        return nullptr;
    }
    return FTablesInfo.GetItem(FUpdatingTableIndex);
}

void TCRRecordSet::DetectIdentityField() {
    // Cleared before the early return, so a result without an updating table does not keep a
    // pointer from an earlier one.
    FIdentityField = nullptr;
    const TCRTableInfo* table = GetUpdatingTableInfo();
    if (table == nullptr) {
        return;
    }
    for (const auto& field : FieldDescs()) {
        TCRFieldDesc* crField = AsCRField(field.get());
        // An auto-increment column of another joined table does not count: it would not identify a
        // row of the updating table. The first field that qualifies is taken.
        if (crField != nullptr && crField->FFieldDescKind == TFieldDescKind::fdkData && crField->FAutoIncrement &&
            crField->FTableInfo == table) {
            FIdentityField = crField;
            return;
        }
    }
}

TFieldDescArray TCRRecordSet::ParseFieldNames(std::string_view text, bool raiseOnUnknown, const TCRTableInfo* table) {
    TFieldDescArray fields;
    TSQLInfo& sqlInfo = GetCommand().GetSQLInfo();
    // The position is 1-based, hence the <= in the loop test. ExtractFieldName moves it past the
    // name it returns, which is what brings the loop to its end.
    int32_t pos = 1;
    while (pos <= static_cast<int32_t>(text.size())) {
        const std::string name = sqlInfo.NormalizeName(ExtractFieldName(text, pos), false, true);
        // A part that normalizes to nothing is skipped and not treated as unknown, so it neither
        // raises nor empties the list.
        if (name.empty()) {
            continue;
        }
        // Without a table the name is looked up as a field of the result by label; with one, by
        // base column. Names given by the user take the first way, key columns from the key list
        // the second.
        TCRFieldDesc* field = table == nullptr ? AsCRField(FindField(name)) : FindTableColumn(FieldDescs(), *table, name);
        if (field != nullptr) {
            fields.push_back(field);
        } else if (raiseOnUnknown) {
            throw Exception("Field " + name + " not found");
        } else {
            // A key is whole or it is no key: with a column of the key missing from the
            // result, a positioned update or delete by the rest would hit every row that
            // shares those values.
            return {};
        }
    }
    return fields;
}

// The base ignores the mode and looks only at the updating table. An empty list means that no
// complete key is present in the result, not that an error occurred.
TFieldDescArray TCRRecordSet::DetectKeyFieldDescs(int32_t) {
    const TCRTableInfo* table = GetUpdatingTableInfo();
    if (table == nullptr) {
        return {};
    }
    // The handler is needed as soon as there is an updating table; a record set without one
    // returns above and never asks for it.
    HALVIK_ASSERT(static_cast<bool>(OnGetKeyList), "DetectKeyFieldDescs: no key-list handler");
    return ParseFieldNames(OnGetKeyList(*table, ""), false, table);
}

TFieldDescArray TCRRecordSet::GetKeyFieldDescs(bool forAllTables) {
    // Slot 1 is used only when the descendant also answers UseAllKeyFields. The base answers
    // false, so there both values of forAllTables share slot 0 and the same list.
    const int mode = forAllTables && UseAllKeyFields() ? 1 : 0;
    if (FKeyFieldsCacheValid[mode]) {
        return FKeyFieldsCache[mode];
    }
    TFieldDescArray fields;
    // Explicit key fields come first and must all exist, the identity field comes next since it
    // alone identifies a row, and the key list is asked last. FIdentityField is read as it stands,
    // so PrepareUpdateInfo has to run before the first call fills the cache.
    if (!FKeyFields.empty()) {
        fields = ParseFieldNames(FKeyFields, true);
    } else if (FIdentityField != nullptr) {
        fields.push_back(FIdentityField);
    } else {
        fields = DetectKeyFieldDescs(mode);
    }
    // An empty list is cached as well, so a table without a usable key does not ask for the key
    // list on each call. An exception from ParseFieldNames leaves the slot invalid.
    FKeyFieldsCache[mode] = fields;
    FKeyFieldsCacheValid[mode] = true;
    return fields;
}

// Collects the fields whose values may be written, in descriptor order. Mode 0 keeps those of the
// updating table, mode 1 takes fields of any table and also those without one.
TFieldDescArray TCRRecordSet::GetDataFieldDescsForMode(int32_t mode) {
    TFieldDescArray fields;
    const TCRTableInfo* table = GetUpdatingTableInfo();
    auto take = [&](TCRFieldDesc* field) {
        if (field->FFieldDescKind != TFieldDescKind::fdkData || field->HasParent()) {
            return;
        }
        // The null test is needed besides the comparison: with no updating table, table is null
        // too, and a computed field without a table would otherwise match it.
        if (mode == 0 && (field->FTableInfo == nullptr || field->FTableInfo != table)) {
            return;
        }
        // For the identity field the descendant's answer alone decides and FReadOnly is not looked
        // at; other fields are taken unless they are read-only.
        if (field == FIdentityField ? IdentityIsDataField() : !field->FReadOnly) {
            fields.push_back(field);
        }
    };
    for (const auto& item : FieldDescs()) {
        TCRFieldDesc* field = AsCRField(item.get());
        if (field == nullptr) {
            continue;
        }
        // A nested field is not listed itself: an updatable one brings in its outermost parent,
        // because the object is written as a whole.
        if (field->HasParent()) {
            if (!field->FUpdatable) {
                continue;
            }
            TFieldDesc* top = field;
            while (top->ParentField() != nullptr) {
                top = top->ParentField();
            }
            auto* topField = AsCRField(top);
            // Several updatable children in a row lead to the same parent. Comparing with the last
            // entry keeps it from being added again for each of them.
            if (topField != nullptr && (fields.empty() || fields.back() != topField)) {
                take(topField);
            }
        } else if (field->FUpdatable || field->DataType() == TDataType::dtReference) {
            take(field);
        }
    }
    return fields;
}

TFieldDescArray TCRRecordSet::GetDataFieldDescs(bool forAllTables) {
    const int mode = forAllTables ? 1 : 0;
    // The cached list is returned by value, so a caller may change its copy without touching the
    // cache.
    if (!FDataFieldsCacheValid[mode]) {
        FDataFieldsCache[mode] = GetDataFieldDescsForMode(mode);
        FDataFieldsCacheValid[mode] = true;
    }
    return FDataFieldsCache[mode];
}

// --- Value mapping -----------------------------------------------------------------------

const TCRMapRule* TCRRecordSet::FindMapRule(std::string_view fieldName, uint16_t dbType, int32_t length,
                                             int32_t scale) {
    TCRConnection* connection = GetCommand().GetConnection();
    // A rule for a field's name beats a rule for its database type, and within each kind the
    // record set's rule beats the connection's. So a connection rule that names the field still
    // wins over a type rule of the record set itself.
    if (FMapRules != nullptr) {
        if (const TCRMapRule* rule = FMapRules->FindRuleForField(fieldName, dbType, length, scale)) {
            return rule;
        }
    }
    if (connection != nullptr) {
        if (const TCRMapRule* rule = connection->MapRules().FindRuleForField(fieldName, dbType, length, scale)) {
            return rule;
        }
    }
    if (FMapRules != nullptr) {
        if (const TCRMapRule* rule = FMapRules->FindRule(dbType, length, scale)) {
            return rule;
        }
    }
    if (connection != nullptr) {
        return connection->MapRules().FindRule(dbType, length, scale);
    }
    return nullptr;
}

const TFetchConverter* TCRRecordSet::GetFetchConverter(std::string_view fieldName, uint16_t dbType, int32_t length,
                                                       int32_t scale) {
    const TCRMapRule* rule = FindMapRule(fieldName, dbType, length, scale);
    if (rule == nullptr) {
        return nullptr;
    }
    // A record set without rules of its own uses the registry of its connection's rules.
    TCRConnection* connection = GetCommand().GetConnection();
    // The registry is chosen apart from the rule: with rules of its own, the record set uses its
    // own registry even if the rule found came from the connection.
    const TCRMapRules* rules = FMapRules != nullptr ? FMapRules.get() : connection != nullptr ? &connection->MapRules() : nullptr;
    if (rules == nullptr) {
        return nullptr;
    }
    return rules->GetConverterManager().FindFetchConverter(dbType, length, scale, rule->FieldType);
}

bool TCRRecordSet::IsCompatibleType(uint16_t ruleType, TDataType dataType) {
    // The match is not symmetric: a rule for 1 accepts a field of type 1 or 2, but a rule for 2
    // accepts only 2. The same holds for 3 and 4; other codes must be equal.
    const auto code = static_cast<uint16_t>(dataType);
    if (ruleType == 1) {
        return code == 1 || code == 2;
    }
    if (ruleType == 3) {
        return code == 3 || code == 4;
    }
    return ruleType == code;
}

// Has three outcomes: no rule and no converter when nothing needs mapping, a rule with a
// converter, or a rule with null when no converter is at hand. Callers must therefore look at both
// the result and rule.
const TOnDemandConverter* TCRRecordSet::CheckFetchConverter(std::string_view fieldName, TDataType dataType,
                                                            uint16_t dbType, int32_t length, int32_t scale,
                                                            const TCRMapRule*& rule) {
    rule = FindMapRule(fieldName, dbType, length, scale);
    if (rule == nullptr) {
        return nullptr;
    }
    // A length or scale of -1 in the rule accepts any value. When the field already has the wanted
    // form, the rule is dropped so that the caller sees an unmapped field. With type 2, length 20
    // and a rule of type 1, length 20, scale -1, nothing is converted.
    if (IsCompatibleType(rule->FieldType, dataType) && (rule->FieldLength == -1 || rule->FieldLength == length) &&
        (rule->FieldScale == -1 || rule->FieldScale == scale)) {
        rule = nullptr;
        return nullptr;
    }
    // The variable-length binary types are looked up under their plain counterparts, so one
    // registered converter serves both.
    TDataType lookup = dataType;
    if (lookup == TDataType::dtVarBytes) {
        lookup = TDataType::dtBytes;
    } else if (lookup == TDataType::dtExtVarBytes) {
        lookup = TDataType::dtByteArray;
    }
    if (FMapRules == nullptr) {
        return nullptr;
    }
    return FMapRules->GetConverterManager().GetOnDemandConverter(static_cast<uint16_t>(lookup), rule->FieldType);
}

// Compares with the descriptor as it was built, where CheckFetchConverter compares with the
// database length and scale. The type must be equal here; there is no leniency for neighbouring
// codes.
bool TCRRecordSet::RuleFitsField(const TCRMapRule& rule, const TCRFieldDesc& field) const {
    const auto code = static_cast<uint16_t>(field.DataType());
    if (rule.FieldType != code) {
        return false;
    }
    const bool lengthFits = rule.FieldLength == -1 || rule.FieldLength == field.FLength;
    // Length matters just for these codes, and for 19 and 20 scale matters too. A rule of type 19
    // with length 10 and scale -1 fits a field of length 10 with any scale; for the remaining
    // codes equal types are enough.
    if ((code >= 1 && code <= 4) || code == 27 || code == 28 || code == 30) {
        return lengthFits;
    }
    if (code == 19 || code == 20) {
        return lengthFits && (rule.FieldScale == -1 || rule.FieldScale == field.FScale);
    }
    return true;
}

void TCRRecordSet::AttachMappedConverters() {
    if (FMapRules == nullptr || !FMapRules->Enabled) {
        return;
    }
    TCRConnection* connection = GetCommand().GetConnection();
    // The connection's rules count as well, since FindMapRule falls back on them even when the
    // record set's own list is empty.
    const bool anyRule = FMapRules->Count() > 0 || (connection != nullptr && connection->MapRules().Count() > 0);
    if (!anyRule) {
        return;
    }
    for (const auto& item : FieldDescs()) {
        TCRFieldDesc* field = AsCRField(item.get());
        if (field == nullptr) {
            continue;
        }
        // The old mapping is removed before the lookup, so a field whose rule has gone or no
        // longer applies goes back to its stored type.
        field->FMapRule = nullptr;
        field->SetOnDemandConverter(nullptr, TDataType::dtUnknown);
        const TCRMapRule* rule = nullptr;
        const TOnDemandConverter* converter =
            CheckFetchConverter(field->FName, field->DataType(), field->FDBType, field->FDBLength, field->FDBScale, rule);
        if (rule == nullptr || RuleFitsField(*rule, *field)) {
            continue;
        }
        // The rule is kept even when no converter is found. The field then reads and writes
        // through the base class, since GetFieldData and PutFieldData test the converter, not the
        // rule.
        field->FMapRule = const_cast<TCRMapRule*>(rule);
        if (converter == nullptr) {
            continue;
        }
        const auto mapType = static_cast<TDataType>(converter->DestType);
        field->FMapHasValueLength = Rules().HasValueLength(mapType);
        // The mapped length is taken from the rule, else computed by the converter from the
        // field's length, else 20 for types that carry a value length, else the field's own
        // length. A rule length of 50 thus wins over all the others, while -1 passes on to the
        // next choice.
        if (rule->FieldLength >= 0) {
            field->FMapLength = rule->FieldLength;
        } else if (converter->LengthConverter != nullptr) {
            field->FMapLength = converter->LengthConverter(field->FLength);
        } else if (field->FMapHasValueLength) {
            field->FMapLength = 20;
        } else {
            field->FMapLength = field->FLength;
        }
        if (rule->FieldScale >= 0) {
            field->FMapScale = rule->FieldScale;
        } else if (converter->ScaleConverter != nullptr) {
            field->FMapScale = converter->ScaleConverter(field->FScale);
        } else {
            field->FMapScale = field->FScale;
        }
        field->SetOnDemandConverter(const_cast<TOnDemandConverter*>(converter), mapType);
    }
}

void TCRRecordSet::RaiseMappingError(const TCRFieldDesc& field, TConvertStatus status, const void* value,
                                     uint16_t len, TDataType type) {
    TVariant text;
    // The value is turned into text only for the message. If that fails too, the message goes out
    // without it, so that the second failure does not hide the mapping error.
    try {
        GetDataAsVariant(static_cast<const uint8_t*>(value), len, type, field.SubDataType(), field.HasParent(),
                         field.FFixed, text);
    } catch (const Exception&) {
        text.Clear();
    }
    throw EDataMappingError("Field: " + field.FName + "\r\n" +
                            FormatConvertStatus(status, text.IsEmptyOrNull() ? std::string() : text.AsString()));
}

void TCRRecordSet::GetFieldData(const TFieldDesc& field, const uint8_t* source, uint16_t& len, void* dest,
                                bool needConvert) {
    const auto* crField = dynamic_cast<const TCRFieldDesc*>(&field);
    // Callers that ask for no conversion get the stored form even from a mapped field.
    if (!needConvert || crField == nullptr || crField->OnDemandConverter() == nullptr) {
        TMemData::GetFieldData(field, source, len, dest, needConvert);
        return;
    }
    const TOnDemandConverter& converter = *crField->OnDemandConverter();
    const TDataType type = field.DataType();
    alignas(8) uint8_t dateBuffer[8];
    const void* value = source;
    // Converters expect dates in the internal form, so the stored value is translated into a local
    // buffer first and source is left unchanged.
    if (IsDateTimeType(type)) {
        DateTimeToInternal(source, dateBuffer, field.HasParent(), ConverterDateFormat(type));
        value = dateBuffer;
    }
    const TCRMapRule* rule = crField->FMapRule;
    // One structure serves both directions and is a member, so it is reset for each value.
    // Otherwise the Format of an earlier field would stay when this one has no rule.
    FConvertInfo = TConvertInfo{};
    FConvertInfo.StringHeap = &StringHeap();
    FConvertInfo.Source = value;
    // For a type without a value length, len says nothing about the data, so the declared length
    // is used.
    FConvertInfo.SourceLen = field.HasValueLen() ? len : field.FLength;
    FConvertInfo.SourceScale = field.FScale;
    FConvertInfo.Dest = dest;
    FConvertInfo.DestLen = crField->GetMapLength();
    FConvertInfo.DestScale = crField->FMapScale;
    FConvertInfo.IgnoreConvertErrors = rule != nullptr && rule->IgnoreErrors;
    if (rule != nullptr) {
        FConvertInfo.Format = rule->Format;
    }
    const TConvertStatus status = converter.ForwardConverter(FConvertInfo);
    // With IgnoreErrors set on the rule, a failed conversion passes as a result: dest and DestLen
    // are used as the converter left them.
    if (status != csSuccess && !FConvertInfo.IgnoreConvertErrors) {
        // The length is saved because the caller's len has to be 0 before the exception leaves,
        // while the message still needs the real length to read the source value.
        const uint16_t sourceLen = len;
        len = 0;
        RaiseMappingError(*crField, status, source, sourceLen, type);
    }
    // DestLen goes in as the room available and is read back as the length produced. Mapped types
    // without a value length report 0.
    len = crField->FMapHasValueLength ? static_cast<uint16_t>(FConvertInfo.DestLen) : 0;
}

void TCRRecordSet::PutFieldData(const TFieldDesc& field, uint8_t* dest, uint8_t* lenPtr, const void* source,
                                uint16_t len, bool needConvert, bool noRound) {
    const auto* crField = dynamic_cast<const TCRFieldDesc*>(&field);
    if (!needConvert || crField == nullptr || crField->OnDemandConverter() == nullptr) {
        TMemData::PutFieldData(field, dest, lenPtr, source, len, needConvert, noRound);
        return;
    }
    const TOnDemandConverter& converter = *crField->OnDemandConverter();
    const TDataType type = field.DataType();
    const TDataType mapType = crField->GetMapDataType();
    const TCRMapRule* rule = crField->FMapRule;
    // Zeroed so that the translation below reads defined bytes even if an ignored error left the
    // buffer unwritten.
    alignas(8) uint8_t dateBuffer[8] = {};
    FConvertInfo = TConvertInfo{};
    FConvertInfo.StringHeap = &StringHeap();
    FConvertInfo.Source = source;
    FConvertInfo.SourceLen = crField->FMapHasValueLength ? len : crField->GetMapLength();
    FConvertInfo.SourceScale = crField->FMapScale;
    // A date or time field receives its value in two steps, since the converter writes the
    // internal form and the record needs the stored one.
    FConvertInfo.Dest = IsDateTimeType(type) ? static_cast<void*>(dateBuffer) : dest;
    FConvertInfo.DestLen = field.FLength;
    FConvertInfo.DestScale = field.FScale;
    FConvertInfo.IgnoreConvertErrors = rule != nullptr && rule->IgnoreErrors;
    if (rule != nullptr) {
        FConvertInfo.Format = rule->Format;
    }
    const TConvertStatus status =
        converter.BackwardConverter != nullptr ? converter.BackwardConverter(FConvertInfo) : csInvalidDataMapping;
    if (status != csSuccess && !FConvertInfo.IgnoreConvertErrors) {
        if (lenPtr != nullptr) {
            // SetValueLength takes a base pointer and adds the field's place itself, so lenPtr
            // must lie FOffset bytes past that base. A null lenPtr means the caller keeps no
            // length.
            SetValueLength(field, lenPtr - field.FOffset, 0);
        }
        // The rejected value is still in the mapped form, so it is rendered as mapType and not as
        // the field's stored type.
        RaiseMappingError(*crField, status, source, len, mapType);
    }
    if (IsDateTimeType(type)) {
        InternalToDateTime(dest, dateBuffer, field.HasParent(), ConverterDateFormat(type));
    }
    if (lenPtr != nullptr) {
        SetValueLength(field, lenPtr - field.FOffset, static_cast<uint16_t>(FConvertInfo.DestLen));
    }
}

// The plain value of an encrypted text or binary field in a buffer of its own (the caller frees
// it): the stored value is copied with a zero after it (text is read to its terminator), then
// decrypted in place. Text reads as the plain bytes (8-bit text, or UTF-16 units), binary as
// bytes; nullopt for other kinds, which are read as stored.
std::optional<TData::TMappedValue> TCRRecordSet::DecryptedValue(const TCRFieldDesc& field, const uint8_t* data,
                                                                uint16_t len) {
    const TDataType type = field.DataType();
    const void* stored = data;
    if (IsHeapDataType(type)) {
        std::memcpy(&stored, data, sizeof(stored));  // the slot holds the heap buffer's address
    }
    size_t bytes = 0;
    uint16_t code = 0;
    TDataType plainType = type;
    switch (ValueDataType(type)) {
        case TDataType::dtString:
            bytes = len;
            code = ToCode(TDataType::dtString);
            plainType = TDataType::dtString;
            break;
        case TDataType::dtWideString:
            // For wide text len counts UTF-16 units: a length of 5 means 10 bytes here, and 12
            // allocated below with the terminator.
            bytes = 2 * size_t{len};
            code = ToCode(TDataType::dtWideString);
            plainType = TDataType::dtWideString;
            break;
        case TDataType::dtBytes:
        case TDataType::dtVarBytes:
            // A dtBytes value fills its declared length, so FLength is used; the other binary
            // types carry their own length.
            bytes = type == TDataType::dtBytes ? field.FLength : len;
            code = ToCode(TDataType::dtBytes);
            plainType = TDataType::dtVarBytes;
            break;
        default:
            return std::nullopt;
    }
    // The two extra bytes stay zero and form a terminator wide enough for either kind of text.
    // They lie outside the span given to the decrypt method.
    TOwnedValueBuffer buffer(std::calloc(bytes + 2, 1));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    if (stored != nullptr && bytes > 0) {
        std::memcpy(buffer.get(), stored, bytes);
    }
    int32_t length = static_cast<int32_t>(bytes);
    field.FDecryptMethod(code, std::span<uint8_t>(static_cast<uint8_t*>(buffer.get()), bytes), length);
    // The method reports the plain length through this variable. Limiting it to 0..bytes keeps the
    // returned length within the buffer, because the plain value is written over the stored one
    // and cannot be longer.
    length = std::clamp<int32_t>(length, 0, static_cast<int32_t>(bytes));
    TMappedValue mapped;
    mapped.Len = static_cast<uint16_t>(plainType == TDataType::dtWideString ? length / 2 : length);
    // Ownership passes to the caller here, which NoFree = false tells it. Until this point the
    // owner frees the buffer if the decrypt method throws.
    mapped.Data = static_cast<const uint8_t*>(buffer.release());
    mapped.DataType = plainType;
    mapped.HasParent = field.HasParent();
    mapped.Fixed = field.FFixed;
    mapped.NoFree = false;
    return mapped;
}

TData::TMappedValue TCRRecordSet::GetMappedFieldBuf(const TFieldDesc& field, const uint8_t* data, uint16_t len) {
    const auto* crField = dynamic_cast<const TCRFieldDesc*>(&field);
    // Decryption comes before mapping: an encrypted text or binary field returns its plain value
    // even if it also has a converter. For other kinds DecryptedValue gives nothing and the field
    // goes on as usual.
    if (crField != nullptr && crField->FDecryptMethod) {
        if (std::optional<TMappedValue> plain = DecryptedValue(*crField, data, len)) {
            return *plain;
        }
    }
    if (crField == nullptr || crField->OnDemandConverter() == nullptr) {
        return TMemData::GetMappedFieldBuf(field, data, len);
    }
    const TDataType mapType = crField->GetMapDataType();
    // The buffer is sized for the mapped type, not the stored one, and zeroed with 8 spare bytes
    // behind it.
    const int32_t size = Rules().GetFieldTypeSize(mapType, crField->GetMapLength());
    TOwnedValueBuffer buffer(std::calloc(static_cast<size_t>(size) + 8, 1));
    if (buffer == nullptr) {
        throw std::bad_alloc();
    }
    // Goes in as the stored value's length and comes back as the mapped one, so it must not be
    // used for Len before the conversion has run.
    uint16_t mappedLen = len;
    // GetFieldData yields mapped dates in the converters' internal form. They are turned into the
    // stored date form here, so that the result reads like any other value of mapType.
    if (IsDateTimeType(mapType)) {
        alignas(8) uint8_t converted[8] = {};
        GetFieldData(field, data, mappedLen, converted, true);
        InternalToDateTime(buffer.get(), converted, field.HasParent(), ConverterDateFormat(mapType));
    } else {
        GetFieldData(field, data, mappedLen, buffer.get(), true);
    }
    TMappedValue mapped;
    // Released only after the conversion, so a mapping error raised above still frees the buffer.
    mapped.Data = static_cast<const uint8_t*>(buffer.release());
    mapped.Len = mappedLen;
    mapped.DataType = mapType;
    mapped.HasParent = field.HasParent();
    mapped.Fixed = field.FFixed;
    mapped.NoFree = false;
    return mapped;
}

}  // namespace halvik
