#pragma once

// The converter call contract and the converter registry.
//
// Every value that moves between internal data types goes through one call shape: a
// converter takes a TConvertInfo describing where the source value is and where the
// result goes, writes the result and returns a TConvertStatus. Converters are looked up
// once per binding in a TConverterManager (by source and destination type) and then
// called through a plain function pointer for every value.
//
// The registry is filled on the loading thread and only read afterwards; lookups and
// converter calls may run on any number of threads at once.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"
#include "dataaccess/storage/CRTypeCodes.h"

namespace halvik {

class TStringHeap;

// Result of a conversion. Values 0 to 17, in this order; the ODBC layer maps 1-2 to
// 01004, 3-4 to 01S07, 5-7 to 07006, 8-10 to 22003 and 11-17 to 22018.
enum TConvertStatus : uint8_t {
    csSuccess,
    csBinaryTruncated,
    csStringTruncated,
    csDataTruncated,
    csFractionTruncated,
    csInvalidBinaryValue,
    csInvalidBlobValue,
    csInvalidDataMapping,
    csInvalidValueScale,
    csValueOverflow,
    csValueOutOfRange,
    csInvalidBooleanValue,
    csInvalidGUIDValue,
    csInvalidIntervalValue,
    csInvalidDateTimeValue,
    csInvalidSQLTimeStampValue,
    csInvalidIntegerValue,
    csInvalidNumericValue,
};

constexpr size_t ConvertStatusCount = 18;

// The message template of a status ("%s" stands for the value's text); empty for
// csSuccess and for a value outside the enumeration.
std::string_view ConvertStatusMessage(TConvertStatus status);

// The message of a status with the value's text put in place of "%s".
std::string FormatConvertStatus(TConvertStatus status, std::string_view valueText);

// Where a chunked read of a text large object into text of the other kind (UTF-16 into
// 8-bit text, 8-bit text into UTF-16) has got to. Such a read counts SourceOffset in units of
// the converted text, which map to the object's own units only by converting what lies
// before; a caller that reads one object in pieces keeps one cursor for the read and points
// TConvertInfo::LobCursor at it, so that each piece converts only what it delivers (and the
// whole length is measured once). A cursor left over from another object or a later offset
// starts again from the beginning. Used by one read at a time.
struct TLobCursor {
    const void* Blob = nullptr;     // the object the positions belong to
    int64_t BlobSize = -1;          // its size in bytes when they were taken
    int64_t SourceUnits = 0;        // a character boundary of the object, in its own units ...
    int64_t DestUnits = 0;          // ... and the converted units before it
    int64_t TotalDestUnits = -1;    // the converted length of the whole object; -1 = not measured
    int64_t UnitsConverted = 0;     // object units converted through this cursor (what a read cost)
};

// The conversion record. The caller owns everything it points to and fills every
// field; converters read it and write back SourceLen and DestLen as their family says.
struct TConvertInfo {
    // Heap that receives new destination buffers of the heap kinds (dtExtString,
    // dtExtWideString, dtExtVarBytes, dtByteArray).
    TStringHeap* StringHeap = nullptr;
    // The source value; for heap kinds, large objects and variants the slot that holds
    // the buffer pointer or object reference. Converters never write through it.
    const void* Source = nullptr;
    // Units of the source already delivered by earlier calls (bytes; UTF-16 code units
    // for wide text).
    int32_t SourceOffset = 0;
    // Length of the source in its own units; negative for NUL-terminated text.
    int32_t SourceLen = 0;
    int32_t SourceScale = 0;
    // The destination; for heap kinds, large objects and variants the slot.
    void* Dest = nullptr;
    int32_t DestOffset = 0;
    // Room of the destination counted from its start (text: characters before the
    // terminator; dtFMTBCD: the precision; large objects: a limit, 0 or less = none).
    int32_t DestLen = 0;
    int32_t DestScale = 0;
    // Store the nearest possible value as well when the exact one cannot be stored.
    bool IgnoreConvertErrors = false;
    // Format text of date and time texts; empty = the converters' default. Held by value,
    // so that a record outlives the text it was filled from.
    std::string Format;
    // Separators and date and time formats of text forms; null = the process default.
    const TFormatSettings* FormatSettings = nullptr;
    // The cursor of a chunked cross-kind large-object read; null = none (each call then
    // converts the object from its start).
    TLobCursor* LobCursor = nullptr;
};

// Every converter has this type. It reports bad values by its status, never by an
// exception; only contract violations (asserted) and allocation failures throw.
using TConvertProcedure = TConvertStatus (*)(TConvertInfo& convertInfo);

// A size routine: the destination length (or scale) from the source's.
using TSizeConverter = int32_t (*)(int32_t value);

// Errors of type mapping. The dictionaries raise EDataTypeMappingError itself.
class EDataTypeMappingError : public Exception {
public:
    using Exception::Exception;
};

// A mapping rule that the server type descriptors refuse.
class EInvalidDBTypeMapping : public EDataTypeMappingError {
public:
    using EDataTypeMappingError::EDataTypeMappingError;
};

// A failed conversion of a mapped field's value (raised by the record set).
class EDataMappingError : public EDataTypeMappingError {
public:
    using EDataTypeMappingError::EDataTypeMappingError;
};

// The size routines a registration may carry.
struct TSizeConverters {
    static int32_t SameSize(int32_t value);
    static int32_t CharsToBytes(int32_t value);
    static int32_t BytesToChars(int32_t value);
    static int32_t ZeroSize(int32_t value);
    static int32_t GuidTextSize(int32_t value);
};

// Which server columns of one DB type are stored in which data type. Owned by the
// fetch dictionary.
struct TFetchConverter {
    uint16_t DBType = 0;
    int32_t DBLengthMin = -1;
    int32_t DBLengthMax = -1;
    int32_t DBScaleMin = -1;
    int32_t DBScaleMax = -1;
    uint16_t DataType = 0;
    uint16_t FieldType = 0;
    TConvertProcedure ForwardConverter = nullptr;
    TConvertProcedure BackwardConverter = nullptr;
};

// The routines between two data types. Owned by the on-demand dictionary.
struct TOnDemandConverter {
    uint16_t SourceType = 0;
    uint16_t DestType = 0;
    TConvertProcedure ForwardConverter = nullptr;
    TConvertProcedure BackwardConverter = nullptr;
    TSizeConverter LengthConverter = nullptr;
    TSizeConverter ScaleConverter = nullptr;
};

// The stored hash of a pair of 16-bit codes: never 0, so 0 marks a free slot.
uint32_t HashPair(uint16_t a, uint16_t b);

// Open-addressing hash table of converter entries keyed by a pair of codes, with linear
// probing. Owns its entries. Written only while the registry is built; read-only after.
template <class TEntry>
class TConverterDictionary {
public:
    // Raises EDataTypeMappingError "List capacity out of bounds" on a negative capacity.
    explicit TConverterDictionary(int32_t capacity = 0);
    virtual ~TConverterDictionary() = default;

    TConverterDictionary(const TConverterDictionary&) = delete;
    TConverterDictionary& operator=(const TConverterDictionary&) = delete;

    int32_t Count() const { return FCount; }
    int32_t TableSize() const { return static_cast<int32_t>(FEntries.size()); }
    int32_t GrowThreshold() const { return FGrowThreshold; }

    // The smallest power of two of at least 4 whose three quarters reach capacity;
    // raises "List capacity out of bounds" below Count. 0 clears the table.
    void SetCapacity(int32_t capacity);
    void Rehash(int32_t newSize);
    void Grow();
    void Clear();

    // The entry stored at a slot (null for a free slot); for walking the table.
    const TEntry* EntryAt(int32_t slot) const { return FEntries[static_cast<size_t>(slot)].Entry.get(); }
    uint32_t StoredHashAt(int32_t slot) const { return FEntries[static_cast<size_t>(slot)].Hash; }

protected:
    // Slot of the first entry along the probe chain of storedHash that satisfies
    // matches, else the bit-complemented first free slot; INT32_MIN without a table.
    template <class TMatch>
    int32_t Probe(uint32_t storedHash, TMatch&& matches) const;
    int32_t FindEmptySlot(uint32_t storedHash) const;
    // Stores entry under storedHash unless sameKey finds an equal key ("List does not
    // allow duplicates").
    template <class TSameKey>
    void AddEntry(uint32_t storedHash, std::unique_ptr<TEntry> entry, TSameKey&& sameKey);

private:
    struct TSlot {
        uint32_t Hash = 0;
        std::unique_ptr<TEntry> Entry;
    };
    std::vector<TSlot> FEntries;
    int32_t FCount = 0;
    int32_t FGrowThreshold = 0;
};

class TFetchConverterDictionary : public TConverterDictionary<TFetchConverter> {
public:
    using TConverterDictionary::TConverterDictionary;

    int32_t IndexOf(uint16_t dbType, int32_t lengthMin, int32_t lengthMax, int32_t scaleMin,
                    int32_t scaleMax, uint16_t dataType) const;
    // The first entry along the probe chain of (dbType, dataType) whose bounds admit
    // length and scale (-1 = absent, admitted by every bound).
    int32_t FindIndex(uint16_t dbType, int32_t length, int32_t scale, uint16_t dataType) const;
    const TFetchConverter* Find(uint16_t dbType, int32_t length, int32_t scale, uint16_t dataType) const;
    void Add(std::unique_ptr<TFetchConverter> entry);
};

class TOnDemandConverterDictionary : public TConverterDictionary<TOnDemandConverter> {
public:
    using TConverterDictionary::TConverterDictionary;

    int32_t IndexOf(uint16_t sourceType, uint16_t destType) const;
    const TOnDemandConverter* Find(uint16_t sourceType, uint16_t destType) const;
    void Add(std::unique_ptr<TOnDemandConverter> entry);
};

// The converter registry of one DBMS. Its constructor registers the 748 on-demand pairs
// between internal data types; a DBMS-specific subclass adds fetch converters, and the
// ODBC layer adds its C-type converters, before the registry is shared. Afterwards it is
// read-only and may be used from any thread.
class TConverterManager {
public:
    TConverterManager();
    virtual ~TConverterManager();

    TConverterManager(const TConverterManager&) = delete;
    TConverterManager& operator=(const TConverterManager&) = delete;

    // Default formats a mapping rule without a format of its own gets (empty here).
    virtual std::string GetDateFormat() const { return {}; }
    virtual std::string GetTimeFormat() const { return {}; }
    virtual std::string GetDateTimeFormat() const { return {}; }
    // Hundreds base of the DBMS's server type codes (0 here).
    virtual uint16_t GetDBTypeBase() const { return 0; }

    void AddFetchConverter(uint16_t dbType, uint16_t dataType);
    void AddFetchConverterWithRoutines(uint16_t dbType, uint16_t dataType, uint16_t fieldType,
                                       TConvertProcedure forward, TConvertProcedure backward);
    void AddFetchConverterForRange(uint16_t dbType, int32_t dbLengthMin, int32_t dbLengthMax,
                                   int32_t dbScaleMin, int32_t dbScaleMax, uint16_t dataType,
                                   uint16_t fieldType, TConvertProcedure forward,
                                   TConvertProcedure backward);
    void AddFetchConverterEntry(std::unique_ptr<TFetchConverter> entry);
    // Raises EDataTypeMappingError "List does not allow duplicates" for a known pair.
    void RegisterConverter(uint16_t sourceType, uint16_t destType, TConvertProcedure forward,
                           TConvertProcedure backward, TSizeConverter lengthConverter = nullptr,
                           TSizeConverter scaleConverter = nullptr);
    void AddOnDemandConverterEntry(std::unique_ptr<TOnDemandConverter> entry);

    // Null when nothing is registered; the entries live as long as the manager.
    const TFetchConverter* FindFetchConverter(uint16_t dbType, int32_t length, int32_t scale,
                                              uint16_t dataType) const;
    const TOnDemandConverter* GetOnDemandConverter(uint16_t sourceType, uint16_t destType) const;

    void ClearFetchConverters();
    void ClearOnDemandConverters();

    const TFetchConverterDictionary& FetchConverters() const { return *FFetchConverters; }
    const TOnDemandConverterDictionary& OnDemandConverters() const { return *FOnDemandConverters; }

private:
    std::unique_ptr<TFetchConverterDictionary> FFetchConverters;
    std::unique_ptr<TOnDemandConverterDictionary> FOnDemandConverters;
};

// The converter routine from one internal data type to another, with the sharing rules
// of the registry applied (dtCurrency uses the dtFloat routines, the memo kinds share
// the dtBlob routines where they hold bytes); null when no routine exists.
TConvertProcedure GetDataConverter(uint16_t sourceType, uint16_t destType);

}  // namespace halvik
