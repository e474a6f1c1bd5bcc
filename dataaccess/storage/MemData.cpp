/*
 * Keeps records in flat byte buffers and moves field values between them and the caller.
 * InitFields describes the fields, makes their names unique and computes the offsets that GetField
 * and PutField then use. Long strings, blobs and variants live outside the buffer, behind a
 * pointer slot. An indicator byte tells null, plain and buffer-owned values apart; this decides
 * who may free a heap value, and EditRecord, PostRecord and CancelRecord rely on it. Through
 * ShareData one TData borrows the descriptors and heap of another, which then passes on its
 * position and closes its sharers before itself.
 */
#include "dataaccess/storage/MemData.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/Assert.h"
#include "base/CRLists.h"
#include "base/Exceptions.h"
#include "dataaccess/storage/Blob.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/SharedObject.h"

namespace halvik {

namespace {

// The data fields: top-level fields that are not calculated take room in the record.
bool IsDataField(const TFieldDesc& field) noexcept {
    return field.FFieldDescKind != TFieldDescKind::fdkCalculated && !field.HasParent();
}

// A field that takes part in the by-reference operations.
bool TakesPart(const TFieldDesc& field, bool withBlobs) noexcept {
    return field.IsComplex() && !field.HasParent() && field.FFieldDescKind != TFieldDescKind::fdkCalculated &&
           (withBlobs || !field.IsBlob());
}

bool IsPlainAscii(std::string_view text) noexcept {
    for (const char c : text) {
        if (c < 0x20 || c >= 0x7F) {
            return false;
        }
    }
    return true;
}

// The number n of a name "_n" as std::to_string writes it (no sign, no leading zero), else none.
std::optional<uint64_t> UnderscoreNumber(std::string_view name) noexcept {
    // At most 19 digits follow the underscore, so the sum below stays under 10^19 and fits in 64
    // bits. "_0" and "_12" pass; "_07" does not, because a generated name is never written that
    // way.
    if (name.size() < 2 || name.size() > 20 || name[0] != '_' || (name[1] == '0' && name.size() > 2)) {
        return std::nullopt;
    }
    uint64_t n = 0;
    for (const char c : name.substr(1)) {
        if (c < '0' || c > '9') {
            return std::nullopt;
        }
        n = n * 10 + static_cast<uint64_t>(c - '0');
    }
    return n;
}

// The names of the full pass (TData::MakeFieldNamesUnique) where they follow without its
// locale keys: no field has a parent, every name is printable ASCII, and no two non-empty names
// are equal when the case of their letters is ignored. Such names differ under any locale's
// upper-casing and collation as well (see SameFieldName), so only the empty names change: in
// field order they take "_0", "_1", ... skipping a number whose name a field or an actual
// name holds (the actual names are then printable ASCII too; "_n" has no letter to fold).
// That is the answer of nearly every result, a `select 1` included. False, with nothing
// changed, when the full pass is needed.
bool MakePlainNamesUnique(const TFieldDescs& fields) {
    size_t empty = 0;
    for (const auto& field : fields) {
        if (!field) {
            continue;
        }
        // Up to the renaming loop at the end the function just reads, so each return of false
        // leaves the descriptors untouched for the full pass.
        if (field->HasParent() || !IsPlainAscii(field->FName)) {
            return false;
        }
        empty += field->FName.empty() ? 1 : 0;
    }
    // A few names are compared pair by pair, more are sorted first.
    constexpr size_t PairwiseNames = 16;
    const auto less = [](std::string_view a, std::string_view b) { return CompareText(a, b) < 0; };
    if (fields.Count() <= PairwiseNames) {
        for (size_t i = 0; i < fields.Count(); ++i) {
            const TFieldDesc* a = fields[i];
            if (a == nullptr || a->FName.empty()) {
                continue;
            }
            for (size_t j = i + 1; j < fields.Count(); ++j) {
                const TFieldDesc* b = fields[j];
                if (b != nullptr && CompareText(a->FName, b->FName) == 0) {
                    return false;
                }
            }
        }
    } else {
        std::vector<std::string_view> names;
        names.reserve(fields.Count());
        for (const auto& field : fields) {
            if (field && !field->FName.empty()) {
                names.push_back(field->FName);
            }
        }
        std::sort(names.begin(), names.end(), less);
        for (size_t i = 1; i < names.size(); ++i) {
            // After sorting, a name that is not less than its successor must be equal to it, so
            // checking neighbours finds every duplicate.
            if (!less(names[i - 1], names[i])) {
                return false;
            }
        }
    }
    // The numbers "_n" names take (rarely any); the empty names are renamed in field order,
    // which is the order of the list (else the full pass sorts them).
    std::vector<uint64_t> taken;
    if (empty > 0) {
        int32_t lastNumber = -1;
        for (const auto& field : fields) {
            if (!field) {
                continue;
            }
            // The full pass numbers equal names by FFieldNo. List order gives the same result only
            // while FFieldNo strictly rises; lastNumber starts at -1 so that a first field
            // numbered 0 is accepted.
            if (!IsPlainAscii(field->FActualName) || field->FFieldNo <= lastNumber) {
                return false;
            }
            lastNumber = field->FFieldNo;
            for (const std::string* name : {&field->FName, &field->FActualName}) {
                if (const std::optional<uint64_t> n = UnderscoreNumber(*name)) {
                    taken.push_back(*n);
                }
            }
        }
        std::sort(taken.begin(), taken.end());
    }
    uint64_t n = 0;
    auto next = taken.begin();
    for (const auto& field : fields) {
        if (!field) {
            continue;
        }
        // Non-empty names are known to differ by now, so just empty names can clash, and it takes
        // two of them. A single empty name is still renamed, but without the flag.
        field->FNameClash = field->FName.empty() && empty > 1;
        if (!field->FName.empty()) {
            continue;
        }
        // Walks the sorted taken numbers in step with n. With 0, 1 and 3 taken, the first empty
        // name moves n from 0 to 2 and becomes "_2"; n is then 3, which is taken, so the next one
        // becomes "_4". Repeated numbers are stepped over without raising n.
        while (next != taken.end() && *next <= n) {
            n += *next == n ? 1 : 0;
            ++next;
        }
        // "_" and up to 20 digits.
        std::array<char, 24> text{'_'};
        // std::to_chars writes no terminating zero, so the end pointer it returns marks where the
        // name stops.
        const auto end = std::to_chars(text.data() + 1, text.data() + text.size(), n).ptr;
        field->FName.assign(text.data(), end);
        ++n;
    }
    return true;
}

double ReadDouble(const void* source) noexcept {
    double value;
    // Record offsets follow from the sizes of the fields before and need not be aligned for a
    // double, hence memcpy instead of a cast.
    std::memcpy(&value, source, sizeof(value));
    return value;
}

void WriteDouble(void* dest, double value) noexcept { std::memcpy(dest, &value, sizeof(value)); }

// The pointer held in the 8-byte slot at slot.
void* ReadPointer(const uint8_t* slot) noexcept {
    void* pointer;
    std::memcpy(&pointer, slot, sizeof(pointer));
    return pointer;
}

void WritePointer(uint8_t* slot, const void* pointer) noexcept { std::memcpy(slot, &pointer, sizeof(pointer)); }

// Lays out fields from offset on (data fields or calculated fields); returns the end offset.
template <class Pred>
int32_t LayoutFields(TFieldDescs& fields, int32_t offset, Pred takes) {
    for (size_t i = 0; i < fields.Count(); ++i) {
        TFieldDesc* field = fields[i];
        if (field == nullptr || !takes(*field)) {
            continue;
        }
        // FSize must cover the whole slot, including the two length bytes and a terminator where
        // the type has them, because the offset moves on by this amount alone.
        field->FSize = field->Rules().GetFieldTypeSize(field->DataType(), field->FLength);
        // After a 13-byte field at offset 0, a wide string starts at 14 and not at 13. The two
        // length bytes in front keep the text itself even as well.
        if (field->DataType() == TDataType::dtWideString && (offset & 1) != 0) {
            ++offset;  // UTF-16 text starts at an even offset
        }
        field->FOffset = offset;
        // A field with a value length keeps it in the two bytes before the data: at offset 10 the
        // length is at 10 and the data at 12. Without one, both offsets are the same.
        field->FDataOffset = field->HasValueLen() ? offset + 2 : offset;
        offset += field->FSize;
    }
    return offset;
}

}  // namespace

TData::TData(const TDataTypeRules& rules) : FRules(&rules) { CreateStorage(); }

TData::~TData() {
    try {
        std::vector<TData*> sharers;
        {
            // The list is copied and the lock released before the loop, because each UnshareData
            // below takes this same lock and removes its entry from FSharers.
            std::scoped_lock lock(FSharersLock);
            sharers = FSharers;
        }
        // Sharers outliving this data go back to storage of their own.
        for (TData* sharer : sharers) {
            sharer->UnshareData();
        }
        // Takes this object out of its source's list, which would otherwise keep a pointer to a
        // destroyed sharer.
        if (FSharedSource != nullptr) {
            UnshareData();
        }
    } catch (...) {
        // Unregistering touches only lists of live objects; nothing to report from a destructor.
    }
}

void TData::CreateStorage() {
    FOwnFieldDescs = std::make_unique<TFieldDescs>();
    FOwnStringHeap = std::make_unique<TStringHeap>();
    // FFieldDescs and FStringHeap point to the storage in use, either the own one made here or
    // that of a source. The other methods go through these two pointers and need not know which it
    // is.
    FFieldDescs = FOwnFieldDescs.get();
    FStringHeap = FOwnStringHeap.get();
}

void TData::ShareData(TData* source) {
    // Closing comes first, since the own descriptors and heap are dropped below. With a null
    // source, closing is all that happens.
    Close();
    if (source == nullptr) {
        return;
    }
    FOwnFieldDescs.reset();
    FOwnStringHeap.reset();
    // Descriptors and heap are borrowed, while sizes, flags and position are copied.
    // SyncSharedState later refreshes just the position and count, so a new layout in the source
    // does not reach the sharer that way.
    FFieldDescs = source->FFieldDescs;
    FStringHeap = source->FStringHeap;
    FPrepared = source->FPrepared;
    FHasBlobFields = source->FHasBlobFields;
    FHasComplexFields = source->FHasComplexFields;
    FDataSize = source->FDataSize;
    FRecordSize = source->FRecordSize;
    FCalcDataSize = source->FCalcDataSize;
    FCalcRecordSize = source->FCalcRecordSize;
    FRecordNoOffset = source->FRecordNoOffset;
    FRecordCount = source->FRecordCount;
    FBOF = source->FBOF;
    FEOF = source->FEOF;
    FSharedSource = source;
    std::scoped_lock lock(source->FSharersLock);
    source->FSharers.push_back(this);
    // The counter mirrors the size of the list, so NotifySharers and CloseSharers can return
    // without taking the lock when there are no sharers. It has to be updated wherever the list
    // changes.
    source->FSharerCount.store(source->FSharers.size(), std::memory_order_release);
}

void TData::UnshareData() {
    if (FSharedSource == nullptr) {
        return;
    }
    TData* source = FSharedSource;
    FSharedSource = nullptr;
    {
        std::scoped_lock lock(source->FSharersLock);
        auto& sharers = source->FSharers;
        sharers.erase(std::remove(sharers.begin(), sharers.end(), this), sharers.end());
        source->FSharerCount.store(sharers.size(), std::memory_order_release);
    }
    // ShareData dropped the own storage, so an empty one is made here. The sizes and flags go to
    // zero with it, as they described the source's fields.
    CreateStorage();
    FHasBlobFields = false;
    FHasComplexFields = false;
    FDataSize = FRecordSize = FCalcDataSize = FCalcRecordSize = 0;
}

void TData::SyncSharedState() {
    if (FSharedSource != nullptr) {
        FBOF = FSharedSource->FBOF;
        FEOF = FSharedSource->FEOF;
        FRecordCount = FSharedSource->FRecordCount;
        FRecordNoOffset = FSharedSource->FRecordNoOffset;
    }
    // Passing the news on lets a chain work: when B shares A and C shares B, a change in A reaches
    // B and from there C.
    NotifySharers();
}

void TData::NotifySharers() {
    if (FSharerCount.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<TData*> sharers;
    {
        std::scoped_lock lock(FSharersLock);
        sharers = FSharers;
    }
    // Runs on a copy of the list with the lock released, so a sharer that leaves the list
    // meanwhile does not upset the loop.
    for (TData* sharer : sharers) {
        sharer->SyncSharedState();
    }
}

void TData::CloseSharers() {
    if (FSharerCount.load(std::memory_order_acquire) == 0) {
        return;
    }
    std::vector<TData*> sharers;
    {
        std::scoped_lock lock(FSharersLock);
        sharers = FSharers;
    }
    // Last to first; closing a sharer removes it from the list.
    for (auto it = sharers.rbegin(); it != sharers.rend(); ++it) {
        // When the handler is set it replaces the plain Close, so it has to do the closing itself.
        if ((*it)->OnSharerClose) {
            (*it)->OnSharerClose();
        } else {
            (*it)->Close();
        }
    }
}

std::unique_ptr<TFieldDesc> TData::CreateFieldDesc() { return std::make_unique<TFieldDesc>(*FRules); }

void TData::InitData() {
    // Both ends true at once is the state of an empty or closed set; SetToBegin and SetToEnd set
    // one and clear the other.
    FBOF = true;
    FEOF = true;
    FRecordCount = 0;
    FRecordNoOffset = 0;
}

void TData::FreeData() { InitData(); }

void TData::Prepare() {
    InternalPrepare();
    // Set after InternalPrepare, so an exception there leaves the data unprepared.
    FPrepared = true;
}

void TData::Unprepare() {
    if (!FPrepared) {
        return;
    }
    // Cleared before ClearFields, whose OnFieldsChanged handler thus already sees the data as
    // unprepared.
    FPrepared = false;
    if (DescribeFieldsOnOpen) {
        ClearFields();
    }
    InternalUnprepare();
}

void TData::Open() {
    if (FActive) {
        return;
    }
    InitData();
    // Two levels, so that the cleanup survives a second failure: the inner handler undoes
    // InternalOpen, and if InternalClose throws too, the outer one still frees the data and resets
    // the filter. FActive stays false on each of these paths.
    try {
        try {
            InternalOpen();
            PrepareFilter();
        } catch (...) {
            InternalClose();
            throw;
        }
    } catch (...) {
        FreeData();
        ResetFilter();
        throw;
    }
    FActive = true;
}

void TData::Close() {
    if (FActive) {
        // Sharers go first, while the descriptors and heap they point to are still in place.
        CloseSharers();
        // A sharer did not open the underlying data, so it gives up the borrowed storage instead
        // of running InternalClose.
        if (FSharedSource != nullptr) {
            UnshareData();
        } else {
            InternalClose();
        }
    }
    FActive = false;
    FreeData();
    // Prepared data keeps its descriptors over a Close; Unprepare clears them later.
    if (DescribeFieldsOnOpen && !FPrepared) {
        ClearFields();
    }
    ResetFilter();
}

void TData::Reopen() {
    Close();
    Open();
}

void TData::ClearFields() {
    FFieldDescs->Clear();
    if (OnFieldsChanged) {
        OnFieldsChanged();
    }
}

void TData::InitFields() { InternalInitFields(); }

void TData::InternalInitFields() {
    // The order matters: sizes depend on the described types, and the calculated fields start at
    // the FRecordSize that ComputeRecordLayout sets. Listeners are told once the offsets are
    // valid.
    InternalInitFieldDescs();
    ComputeRecordLayout();
    ComputeCalcFieldsLayout();
    if (OnFieldsChanged) {
        OnFieldsChanged();
    }
}

void TData::InternalInitFieldDescs() {
    if (DescribeFieldsOnOpen) {
        // The handler is taken out while the descriptors are cleared and rebuilt, so listeners
        // don't see a half-built list; InternalInitFields calls it after the layout. It is put
        // back on the exception path too, or it would be lost.
        auto saved = std::move(OnFieldsChanged);
        OnFieldsChanged = nullptr;
        try {
            ClearFields();
            DescribeFields();
        } catch (...) {
            OnFieldsChanged = std::move(saved);
            throw;
        }
        OnFieldsChanged = std::move(saved);
        if (OnCachedFields) {
            // Runs before the names are made unique and the layout is computed, so fields added
            // here are covered by both.
            OnCachedFields();
        }
        MakeFieldNamesUnique();
    }
    // Starts from false because the fields may have changed since the last run. The by-reference
    // methods return at once while FHasComplexFields is false, so a stale false would leave
    // pointer slots unmanaged.
    FHasBlobFields = false;
    FHasComplexFields = false;
    for (const auto& field : *FFieldDescs) {
        if (field) {
            FHasBlobFields = FHasBlobFields || field->IsBlob();
            FHasComplexFields = FHasComplexFields || field->IsComplex();
        }
    }
}

void TData::ComputeRecordLayout() {
    FDataSize = LayoutFields(*FFieldDescs, 0, IsDataField);
    // One indicator byte per descriptor follows the data, child and calculated ones counted too.
    // With 20 data bytes and 3 descriptors the size is 23, rounded up to 24.
    int32_t size = FDataSize + static_cast<int32_t>(FFieldDescs->Count());
    if ((size & 1) != 0) {
        ++size;
    }
    FRecordSize = size;
}

void TData::ComputeCalcFieldsLayout() {
    int32_t number = 0;
    for (size_t i = 0; i < FFieldDescs->Count(); ++i) {
        TFieldDesc* field = (*FFieldDescs)[i];
        if (field != nullptr && field->FFieldDescKind == TFieldDescKind::fdkCalculated) {
            field->FActualFieldNo = ++number;
        }
    }
    // Calculated fields lie behind the record, which has an even size, so the even-offset rule for
    // wide text still holds. Two 8-byte fields after a 24-byte record end at 40: FCalcDataSize is
    // 16, and with two indicator bytes FCalcRecordSize is 18.
    const int32_t end = LayoutFields(*FFieldDescs, FRecordSize, [](const TFieldDesc& field) {
        return field.FFieldDescKind == TFieldDescKind::fdkCalculated;
    });
    FCalcDataSize = end - FRecordSize;
    int32_t size = FCalcDataSize + number;
    if (number > 0 && (size & 1) != 0) {
        ++size;
    }
    FCalcRecordSize = size;
}

void TData::MakeFieldNamesUnique() {
    // Every name compares through its key, made once. A name is taken while FindField would
    // find it: a top-level field's current name (counted, since names change below), a child
    // field's name or any field's actual name. Texts that compare equal have equal keys.
    if (MakePlainNamesUnique(*FFieldDescs)) {
        return;
    }
    struct TEntry {
        TFieldDesc* Field;
        std::wstring Key;
    };
    std::vector<TEntry> list;
    // Top-level names are counted because several fields may share one and renaming moves them;
    // child names and actual names do not change here, so a set is enough.
    std::unordered_map<std::wstring, size_t> topNames;
    std::unordered_set<std::wstring> fixedNames;
    for (const auto& field : *FFieldDescs) {
        if (!field) {
            continue;
        }
        std::wstring key = TextKeyLA(field->FName.c_str());
        if (field->HasParent()) {
            fixedNames.insert(std::move(key));
        } else {
            ++topNames[key];
        }
        fixedNames.insert(TextKeyLA(field->FActualName.c_str()));
        if (field->ParentField() == nullptr) {
            field->FNameClash = false;
            list.push_back({field.get(), TextKeyLA(field->FName.c_str())});
        }
    }
    // Equal names are ordered by FFieldNo, so the lowest-numbered field keeps its name and the
    // others get their suffixes in field order.
    std::stable_sort(list.begin(), list.end(), [](const TEntry& a, const TEntry& b) {
        const int cmp = CompareTextKeys(a.Key, b.Key);
        return cmp != 0 ? cmp < 0 : a.Field->FFieldNo < b.Field->FFieldNo;
    });
    for (size_t i = 1; i < list.size(); ++i) {
        if (CompareTextKeys(list[i - 1].Key, list[i].Key) == 0) {
            list[i - 1].Field->FNameClash = true;
            list[i].Field->FNameClash = true;
        }
    }
    const auto taken = [&](const std::wstring& key) {
        const auto it = topNames.find(key);
        return (it != topNames.end() && it->second > 0) || fixedNames.contains(key);
    };
    // Walk the sorted names; within a run of equal names (or of empty names) the first keeps
    // its name and the others get _1, _2, ... (an empty name starts at _0), skipping names that
    // are taken.
    int n = 0;
    for (size_t i = 0; i < list.size(); ++i) {
        TFieldDesc* field = list[i].Field;
        if (i == 0 || CompareTextKeys(list[i].Key, list[i - 1].Key) != 0) {
            n = 0;
        }
        if (!field->FNameClash && !field->FName.empty()) {
            continue;
        }
        // With three fields "ID" and another one already named "ID_1", the first keeps its name,
        // the second finds "ID_1" taken and becomes "ID_2", and the third becomes "ID_3". n is not
        // reset within a run, so no number is tried twice.
        if (n != 0 || field->FName.empty()) {
            std::string candidate = field->FName + "_" + std::to_string(n);
            std::wstring key = TextKeyLA(candidate.c_str());
            while (taken(key)) {
                ++n;
                candidate = field->FName + "_" + std::to_string(n);
                key = TextKeyLA(candidate.c_str());
            }
            // The counts follow the rename at once, so the next candidates are checked against the
            // names as they now stand.
            --topNames[list[i].Key];
            ++topNames[key];
            field->FName = std::move(candidate);
        }
        ++n;
    }
}

TRecBuf TData::AllocRecBuf() const {
    // The bytes are left uninitialised. InitRecord or GetRecord has to fill the buffer before an
    // indicator or pointer slot is read.
    return std::make_unique_for_overwrite<uint8_t[]>(RecBufSize());
}

std::string TData::GetChildFieldPath(const TFieldDesc& field, const TFieldDesc*& topField) {
    std::string path = field.FName;
    const TFieldDesc* current = &field;
    while (current->ParentField() != nullptr) {
        const TFieldDesc* parent = current->ParentField();
        // The top field's own name is left out, since the path is resolved inside its object. For
        // Zip in City in the top field Addr the path is "City.Zip"; if City is a table and its
        // element is named "[0]", the path is "City[0]".
        if (parent->ParentField() != nullptr) {
            // Elements of a table are joined to their table's name without a point.
            path = parent->DataType() == TDataType::dtTable ? parent->FName + path : parent->FName + "." + path;
        }
        current = parent;
    }
    topField = current;
    return path;
}

TDBObject::TAttributeValue TData::GetChildFieldValue(const TFieldDesc& field, uint8_t* recBuf) {
    const TFieldDesc* top = nullptr;
    const std::string path = GetChildFieldPath(field, top);
    auto* object = static_cast<TDBObject*>(FieldPointer(*top, recBuf));
    if (object == nullptr) {
        return TDBObject::TAttributeValue{};
    }
    return object->GetAttributeValue(path);
}

void TData::SetChildFieldValue(const TFieldDesc& field, uint8_t* recBuf, const void* source, uint16_t len) {
    const TFieldDesc* top = nullptr;
    const std::string path = GetChildFieldPath(field, top);
    // Without an object in the top field's slot there is nowhere to put the value, and the call
    // does nothing.
    if (auto* object = static_cast<TDBObject*>(FieldPointer(*top, recBuf)); object != nullptr) {
        object->SetAttributeValue(path, source, len);
    }
}

bool TData::GetChildFieldIsNull(const TFieldDesc& field, uint8_t* recBuf) {
    const TFieldDesc* top = nullptr;
    const std::string path = GetChildFieldPath(field, top);
    auto* object = static_cast<TDBObject*>(FieldPointer(*top, recBuf));
    return object == nullptr || object->GetAttributeIsNull(path);
}

bool TData::GetNull(const TFieldDesc& field, uint8_t* recBuf) {
    if (field.HasParent()) {
        return GetChildFieldIsNull(field, recBuf);
    }
    bool isNull = IsNullFlag(field, recBuf);
    // A blob can receive data through its object without the record being told. Such a field
    // counts as a value, and its indicator is corrected on the spot, so this query may write to
    // the buffer.
    if (isNull && field.IsBlob()) {
        auto* blob = static_cast<TBlob*>(FieldPointer(field, recBuf));
        if (blob != nullptr && blob->GetSize() != 0) {
            recBuf[IndicatorOffset(field)] = 0;
            isNull = false;
        }
    }
    return isNull;
}

void TData::SetNull(const TFieldDesc& field, uint8_t* recBuf, bool value) {
    if (field.HasParent()) {
        // A child has no null state in the buffer: null is written as an empty attribute, and
        // value false needs no action because SetChildFieldValue stores the data itself.
        if (value) {
            SetChildFieldValue(field, recBuf, nullptr, 0);
        }
        return;
    }
    // The indicator is 1 for null, 0 for a value and OwnedValue for a heap value that belongs to
    // this buffer. In that last case alone the text may be freed here; otherwise a stored row may
    // still point to it.
    uint8_t& indicator = recBuf[IndicatorOffset(field)];
    if (indicator == OwnedValue && IsHeapDataType(field.DataType())) {
        if (!value) {
            return;  // still the buffer's own value
        }
        ReleaseHeapBuffer(FieldData(field, recBuf));
    }
    indicator = value ? 1 : 0;
    // The blob object stays in its slot and is merely emptied, so GetBlob still finds it
    // afterwards.
    if (value && field.IsBlob()) {
        if (auto* blob = static_cast<TBlob*>(FieldPointer(field, recBuf)); blob != nullptr) {
            blob->Clear();
        }
    }
}

void TData::GetField(const TFieldDesc& field, uint8_t* recBuf, void* dest, uint16_t& destLen, bool needConvert,
                     bool& isBlank) {
    destLen = 0;
    isBlank = GetNull(field, recBuf);
    // A null dest asks just whether the field is null; destLen is then 0.
    if (dest == nullptr) {
        return;
    }
    const TDataType type = field.DataType();
    // A null blob or object field still goes on, so the caller gets the handle in its slot. Null
    // plain values, long strings, long bytes and variants end here with dest untouched.
    if (isBlank && !(field.IsComplex() && type != TDataType::dtExtString && type != TDataType::dtExtWideString &&
                     type != TDataType::dtExtVarBytes && type != TDataType::dtVariant)) {
        return;
    }
    if (field.HasParent()) {
        TDBObject::TAttributeValue value = GetChildFieldValue(field, recBuf);
        if (value.Data == nullptr) {
            return;
        }
        destLen = value.Len;
        const TOwnedValueBuffer owned = OwnValueBuffer(value.Data, value.NoFree);
        GetFieldData(field, static_cast<const uint8_t*>(value.Data), destLen, dest, needConvert);
        return;
    }
    if (field.HasValueLen()) {
        destLen = ValueLength(field, recBuf);
    }
    GetFieldData(field, FieldData(field, recBuf), destLen, dest, needConvert);
    // Types without a value length leave destLen at 0 and stop here, so trimming sees just
    // non-empty values.
    if (isBlank || destLen == 0) {
        return;
    }
    // Uses the virtual GetDataType and not DataType: with a converter set, the type the caller
    // receives decides how the text is trimmed.
    const TDataType shown = field.GetDataType();
    const bool trim = field.FFixed ? FTrimFixedChar : FTrimVarChar;
    if (!trim) {
        return;
    }
    if (shown == TDataType::dtString || shown == TDataType::dtExtString) {
        destLen = static_cast<uint16_t>(StrTrimA(static_cast<char*>(dest), destLen));
    } else if (shown == TDataType::dtWideString || shown == TDataType::dtExtWideString) {
        destLen = static_cast<uint16_t>(StrTrimW(static_cast<char16_t*>(dest), destLen));
    }
}

// Turns the stored form into the caller's form. For wide text len counts characters, not bytes.
// Text gets a terminating zero, so dest needs room for one character more than the longest value.
void TData::GetFieldData(const TFieldDesc& field, const uint8_t* source, uint16_t& len, void* dest, bool) {
    switch (field.DataType()) {
        case TDataType::dtString:
        case TDataType::dtExtString: {
            const char* text = field.DataType() == TDataType::dtExtString
                                   ? static_cast<const char*>(ReadPointer(source))
                                   : reinterpret_cast<const char*>(source);
            auto* out = static_cast<char*>(dest);
            if (text == nullptr) {
                len = 0;
            } else if (NeedConvertEOL()) {
                // The text may grow, so len is set to the new length: "a\nb" goes from 3 to 4
                // characters, with FLength as the upper bound. The converter writes the terminator
                // itself, hence the early return.
                len = static_cast<uint16_t>(ConvertLFToCRLF(text, len, out, field.FLength));
                return;
            } else {
                std::memcpy(out, text, len);
            }
            out[len] = '\0';
            return;
        }
        case TDataType::dtWideString:
        case TDataType::dtExtWideString: {
            const char16_t* text = nullptr;
            if (field.DataType() == TDataType::dtExtWideString) {
                text = static_cast<const char16_t*>(ReadPointer(source));
            } else {
                text = reinterpret_cast<const char16_t*>(source);
            }
            auto* out = static_cast<char16_t*>(dest);
            if (text == nullptr) {
                len = 0;
            } else if (NeedConvertEOL()) {
                // Copied by memcpy first, so the conversion reads from a properly aligned char16_t
                // buffer.
                std::u16string copy(len, u'\0');
                std::memcpy(copy.data(), text, 2 * static_cast<size_t>(len));
                len = static_cast<uint16_t>(ConvertLFToCRLFWide(copy.data(), len, out, field.FLength));
                return;
            } else {
                std::memcpy(out, text, 2 * static_cast<size_t>(len));
            }
            const char16_t zero = 0;
            std::memcpy(out + len, &zero, sizeof(zero));
            return;
        }
        case TDataType::dtBytes:
            std::memcpy(dest, source, len);
            return;
        case TDataType::dtVarBytes:
        case TDataType::dtExtVarBytes: {
            const uint8_t* bytes = source;
            if (field.DataType() == TDataType::dtExtVarBytes) {
                bytes = static_cast<const uint8_t*>(ReadPointer(source));
                if (bytes == nullptr) {
                    len = 0;
                }
            }
            // The caller's form is a two-byte count followed by the bytes, so a 3-byte value fills
            // 5 bytes of dest. PutFieldData expects the same form.
            std::memcpy(dest, &len, sizeof(len));
            if (len > 0) {
                std::memcpy(static_cast<uint8_t*>(dest) + sizeof(len), bytes, len);
            }
            return;
        }
        case TDataType::dtGuid:
            std::memcpy(dest, source, len);
            static_cast<char*>(dest)[len] = '\0';
            return;
        case TDataType::dtFMTBCD:
            std::memcpy(dest, source, 34);
            return;
        case TDataType::dtVariant: {
            // dest is a TVariant that receives a copy of the held value.
            auto* holder = static_cast<TSharedVariant*>(TSharedObject::FromHandle(ReadPointer(source)));
            *static_cast<TVariant*>(dest) = holder != nullptr ? holder->FValue : TVariant();
            return;
        }
        case TDataType::dtUInt32:
            std::memcpy(dest, source, 4);
            return;
        case TDataType::dtDate:
            DateTimeToInternal(source, dest, field.HasParent(), TDateFormat::dfDate);
            return;
        case TDataType::dtTime:
            DateTimeToInternal(source, dest, field.HasParent(), TDateFormat::dfTime);
            return;
        case TDataType::dtDateTime:
            DateTimeToInternal(source, dest, field.HasParent(), TDateFormat::dfMSecs);
            return;
        default:
            // For a blob the pointer in the slot is handed out without adding a reference.
            std::memcpy(dest, source, field.IsBlob() ? 8 : static_cast<size_t>(field.FSize));
            return;
    }
}

void TData::PutField(const TFieldDesc& field, uint8_t* recBuf, const void* source, uint16_t len, bool needConvert,
                     bool noRound) {
    // Checked before the first write to the buffer, so a refused value leaves the record as it
    // was.
    if (field.FConstraint != nullptr && !field.FConstraint->ForeignField()) {
        CheckConstraint(field, recBuf, *field.FConstraint);
    }
    if (source == nullptr) {
        SetNull(field, recBuf, true);
        SetChanged(field, recBuf, true);
        return;
    }
    if (field.HasParent()) {
        SetChildFieldValue(field, recBuf, source, len);
        return;
    }
    const bool heap = IsHeapDataType(field.DataType());
    if (heap && !OwnsHeapValue(field, recBuf)) {
        // With the slot emptied, ReleaseHeapBuffer in PutFieldData finds nothing to free, and the
        // stored row's value survives.
        SetFieldPointer(field, recBuf, nullptr);  // shared with a stored row: replaced, not freed
    }
    PutFieldData(field, FieldData(field, recBuf), field.HasValueLen() ? recBuf + field.FOffset : nullptr, source, len,
                 needConvert, noRound);
    SetNull(field, recBuf, false);
    if (heap) {
        // Must come after SetNull, which sets the indicator to 0 for a field that was null or
        // shared. Without the mark the new value would be taken for a stored row's and not freed
        // on the next change.
        recBuf[IndicatorOffset(field)] = OwnedValue;
    }
    SetChanged(field, recBuf, true);
}

// Gives up ownership without freeing: the pointers stay and the marks go back to 0, so a later
// PutField or SetNull on this buffer leaves those heap values alone.
void TData::ForgetOwnedValues(uint8_t* recBuf) const noexcept {
    if (!FHasComplexFields) {
        return;
    }
    for (const auto& field : *FFieldDescs) {
        if (field && !field->HasParent() && IsHeapDataType(field->DataType())) {
            uint8_t& indicator = recBuf[IndicatorOffset(*field)];
            if (indicator == OwnedValue) {
                indicator = 0;
            }
        }
    }
}

void TData::ReleaseHeapBuffer(uint8_t* slot) {
    void* old = ReadPointer(slot);
    if (old != nullptr) {
        FStringHeap->DisposeBuf(old);
        // Emptying the slot keeps the same buffer from being disposed of twice.
        WritePointer(slot, nullptr);
    }
}

// Stores the caller's value in record form, cutting it to the field's declared length. lenPtr is
// null for types without a value length. Indicators are left to PutField.
void TData::PutFieldData(const TFieldDesc& field, uint8_t* dest, uint8_t* lenPtr, const void* source, uint16_t len,
                         bool, bool noRound) {
    auto storeLength = [lenPtr](uint16_t value) {
        if (lenPtr != nullptr) {
            std::memcpy(lenPtr, &value, sizeof(value));
        }
    };
    switch (field.DataType()) {
        case TDataType::dtString:
        case TDataType::dtGuid: {
            const uint16_t limit = field.DataType() == TDataType::dtGuid ? 38 : field.FLength;
            // An input of 15 characters for a field of length 10 is stored as 10, with the zero at
            // dest[10]; the slot therefore needs one byte beyond the limit.
            len = std::min(len, limit);
            std::memcpy(dest, source, len);
            dest[len] = 0;
            storeLength(len);
            return;
        }
        case TDataType::dtExtString: {
            len = std::min(len, field.FLength);
            // The old text is released before source is read, so source must not point into the
            // field's current value.
            ReleaseHeapBuffer(dest);
            WritePointer(dest, FStringHeap->AllocStr(static_cast<const char*>(source), len));
            storeLength(len);
            return;
        }
        case TDataType::dtWideString: {
            len = std::min(len, field.FLength);
            std::memcpy(dest, source, 2 * static_cast<size_t>(len));
            // The length counts UTF-16 units while dest counts bytes: 3 characters fill bytes 0 to
            // 5 and the zero goes to bytes 6 and 7.
            dest[2 * len] = 0;
            dest[2 * len + 1] = 0;
            storeLength(len);
            return;
        }
        case TDataType::dtExtWideString: {
            len = std::min(len, field.FLength);
            ReleaseHeapBuffer(dest);
            WritePointer(dest, FStringHeap->AllocWideStr(static_cast<const char16_t*>(source), len));
            storeLength(len);
            return;
        }
        case TDataType::dtBytes:
            len = std::min(len, field.FLength);
            std::memcpy(dest, source, len);
            storeLength(len);
            return;
        case TDataType::dtVarBytes:
        case TDataType::dtExtVarBytes: {
            // The length comes from the two-byte count at the start of source; the len argument is
            // not used for these types.
            uint16_t count = 0;
            if (source != nullptr) {
                std::memcpy(&count, source, sizeof(count));
                count = std::min(count, field.FLength);
            }
            const auto* bytes = static_cast<const uint8_t*>(source) + sizeof(uint16_t);
            if (field.DataType() == TDataType::dtVarBytes) {
                if (count > 0) {
                    std::memcpy(dest, bytes, count);
                }
            } else {
                ReleaseHeapBuffer(dest);
                // An empty value takes no heap buffer: the slot stays null and the stored length
                // is 0.
                if (source != nullptr && count > 0) {
                    void* buffer = FStringHeap->NewBuf(count);
                    std::memcpy(buffer, bytes, count);
                    WritePointer(dest, buffer);
                }
            }
            storeLength(count);
            return;
        }
        case TDataType::dtFloat: {
            const double value = ReadDouble(source);
            WriteDouble(dest, noRound ? value : RoundToScale(value, field.FScale));
            return;
        }
        case TDataType::dtDate:
            InternalToDateTime(dest, source, field.HasParent(), TDateFormat::dfDate);
            return;
        case TDataType::dtTime:
            InternalToDateTime(dest, source, field.HasParent(), TDateFormat::dfTime);
            return;
        case TDataType::dtDateTime:
            InternalToDateTime(dest, source, field.HasParent(), TDateFormat::dfMSecs);
            return;
        case TDataType::dtVariant: {
            // source is a TVariant copied into the field's holder.
            auto* holder = static_cast<TSharedVariant*>(TSharedObject::FromHandle(ReadPointer(dest)));
            // The holder is made by CreateComplexField, so a record with a variant field must have
            // been through CreateComplexFields before a value is put.
            HALVIK_ASSERT(holder != nullptr, "Variant field without its holder");
            holder->FValue = *static_cast<const TVariant*>(source);
            return;
        }
        default:
            std::memcpy(dest, source, field.IsBlob() ? 8 : static_cast<size_t>(field.FSize));
            return;
    }
}

void TData::DateTimeToInternal(const void* source, void* dest, bool, TDateFormat format) const {
    const double dateTime = ReadDouble(source);
    const TDateTimeRec stamp = DateTimeToDateTimeRec(dateTime);
    switch (format) {
        case TDateFormat::dfMSecs:
            // Day and time are joined into one count of milliseconds: day 2 with time 500 gives
            // 172800500. InternalToDateTime splits it again by division and remainder.
            WriteDouble(dest, static_cast<double>(stamp.Date) * MSecsPerDay + stamp.Time);
            return;
        case TDateFormat::dfDateTime:
            WriteDouble(dest, dateTime);
            return;
        case TDateFormat::dfTime:
            std::memcpy(dest, &stamp.Time, sizeof(stamp.Time));
            return;
        case TDateFormat::dfDate:
            std::memcpy(dest, &stamp.Date, sizeof(stamp.Date));
            return;
    }
}

void TData::InternalToDateTime(void* dest, const void* source, bool, TDateFormat format) const {
    double result = 0;
    switch (format) {
        case TDateFormat::dfMSecs: {
            const double msecs = std::trunc(ReadDouble(source));
            // A value below one full day has no day number and is refused; 500 raises an error
            // that shows it as '0.500'.
            if (!(msecs >= MSecsPerDay) || msecs > 1e18) {
                RaiseConvertError("'" + std::to_string(static_cast<long long>(msecs / MSecsPerDay)) + "." +
                                  std::to_string(static_cast<long long>(std::fmod(msecs, MSecsPerDay))) +
                                  "' is not a valid timestamp");
            }
            const auto total = static_cast<long long>(msecs);
            result = TimeStampToDateTime(TDateTimeRec{static_cast<int32_t>(total % MSecsPerDay),
                                                      static_cast<int32_t>(total / MSecsPerDay)});
            break;
        }
        case TDateFormat::dfDateTime:
            result = ReadDouble(source);
            break;
        case TDateFormat::dfTime: {
            int32_t time;
            std::memcpy(&time, source, sizeof(time));
            // A time without a date is placed on day DateDelta, and a date without a time gets
            // time 0 below.
            result = TimeStampToDateTime(TDateTimeRec{time, DateDelta});
            break;
        }
        case TDateFormat::dfDate: {
            int32_t date;
            std::memcpy(&date, source, sizeof(date));
            result = TimeStampToDateTime(TDateTimeRec{0, date});
            break;
        }
    }
    WriteDouble(dest, result);
}

double TData::RoundToScale(double value, int scale) noexcept {
    // Returned unchanged: a scale of 0 or less, zero, subnormal numbers, infinities, NaN, and
    // magnitudes from 2^50 up, where a double has hardly any fraction bits left to round.
    if (scale <= 0 || value == 0 || !std::isnormal(value) || std::fabs(value) >= 1125899906842624.0) {
        return value;
    }
    const double factor = std::pow(10.0, scale);
    double scaled = value * factor;
    // Rounds halves away from zero: 1.26 at scale 1 becomes 12.6, then 13.1, is cut to 13 and
    // gives 1.3. A value that is already whole after scaling is returned as it came, without a
    // division that could alter its last bits.
    if (scaled != std::trunc(scaled)) {
        scaled = std::trunc(value < 0 ? scaled - 0.5 : scaled + 0.5);
        return scaled / factor;
    }
    return value;
}

// Writes at most limit characters plus a zero, so dest needs limit + 1. It stops early at a zero
// in the source. The limit can split a pair: "a\nb" with limit 2 gives "a\r" and returns 2.
int32_t TData::ConvertLFToCRLF(const char* source, int32_t len, char* dest, int32_t limit) noexcept {
    int32_t in = 0;
    int32_t out = 0;
    while (in < len && out < limit) {
        const char ch = source[in];
        if (ch == '\0') {
            break;
        }
        // An existing pair is consumed as a whole; otherwise its line feed would be expanded again
        // and give "\r\r\n".
        if (ch == '\r' && in + 1 < len && source[in + 1] == '\n') {
            dest[out++] = '\r';
            if (out < limit) {
                dest[out++] = '\n';
            }
            in += 2;
        } else if (ch == '\n') {
            dest[out++] = '\r';
            if (out < limit) {
                dest[out++] = '\n';
            }
            ++in;
        } else {
            dest[out++] = ch;
            ++in;
        }
    }
    const int32_t end = std::min(out, limit);
    dest[end] = '\0';
    return end;
}

// Follows the same rules as ConvertLFToCRLF, with len, limit and the result counted in UTF-16
// units, not bytes.
int32_t TData::ConvertLFToCRLFWide(const char16_t* source, int32_t len, char16_t* dest, int32_t limit) noexcept {
    int32_t in = 0;
    int32_t out = 0;
    while (in < len && out < limit) {
        const char16_t ch = source[in];
        if (ch == 0) {
            break;
        }
        if (ch == u'\r' && in + 1 < len && source[in + 1] == u'\n') {
            dest[out++] = u'\r';
            if (out < limit) {
                dest[out++] = u'\n';
            }
            in += 2;
        } else if (ch == u'\n') {
            dest[out++] = u'\r';
            if (out < limit) {
                dest[out++] = u'\n';
            }
            ++in;
        } else {
            dest[out++] = ch;
            ++in;
        }
    }
    const int32_t end = std::min(out, limit);
    dest[end] = 0;
    return end;
}

// Overwrites the slot without releasing what it held, so it is meant for a fresh buffer or one
// whose former values belong elsewhere.
void TData::CreateComplexField(uint8_t* recBuf, const TFieldDesc& field) {
    switch (field.DataType()) {
        case TDataType::dtExtString:
        case TDataType::dtExtWideString:
        case TDataType::dtExtVarBytes:
            SetFieldPointer(field, recBuf, nullptr);
            return;
        case TDataType::dtBlob:
        case TDataType::dtMemo:
        case TDataType::dtWideMemo: {
            RefPtr<TBlob> blob = MakeShared<TCompressedBlob>(field.DataType() == TDataType::dtWideMemo);
            blob->EnableRollback();
            // Detach hands the creating reference over to the slot; FreeComplexField gives it back
            // later. Without it the blob would be destroyed when the local pointer goes out of
            // scope.
            SetBlob(field, recBuf, blob.Detach());
            return;
        }
        case TDataType::dtVariant:
            SetFieldPointer(field, recBuf, MakeShared<TSharedVariant>().Detach()->GetHandle());
            return;
        default:
            return;
    }
}

void TData::CreateComplexFields(uint8_t* recBuf, bool withBlobs) {
    // A sharer works on values that belong to its source, so it neither creates, references nor
    // frees them; AddRefComplexFields and FreeComplexFields return for the same reason.
    if (!FHasComplexFields || FSharedSource != nullptr) {
        return;
    }
    for (const auto& field : *FFieldDescs) {
        if (field && TakesPart(*field, withBlobs)) {
            CreateComplexField(recBuf, *field);
        }
    }
}

// Accounts for one more buffer holding the same pointers, for instance after a plain byte copy of
// a record. Each call needs a matching FreeComplexFields. With createMissing, an empty slot of a
// blob or variant gets a new object instead.
void TData::AddRefComplexFields(uint8_t* recBuf, bool createMissing) {
    if (!FHasComplexFields || FSharedSource != nullptr) {
        return;
    }
    for (const auto& field : *FFieldDescs) {
        if (!field || !TakesPart(*field, true)) {
            continue;
        }
        void* pointer = FieldPointer(*field, recBuf);
        if (IsHeapDataType(field->DataType())) {
            FStringHeap->AddRef(pointer);
        } else if (pointer != nullptr) {
            TSharedObject::FromHandle(pointer)->AddRef();
        } else if (createMissing) {
            CreateComplexField(recBuf, *field);
        }
    }
}

void TData::FreeComplexField(uint8_t* recBuf, const TFieldDesc& field) {
    void* pointer = FieldPointer(field, recBuf);
    if (IsHeapDataType(field.DataType())) {
        if (FStringHeap->Empty() || pointer == nullptr) {
            return;
        }
        // Read before DisposeBuf, since the buffer may be gone afterwards. While others still hold
        // the value the pointer stays in this slot; when this was the last holder the slot is
        // emptied.
        const bool shared = TStringHeap::BufMark(pointer) > TStringHeap::OwnedMark;
        FStringHeap->DisposeBuf(pointer);
        if (!shared) {
            SetFieldPointer(field, recBuf, nullptr);
        }
        return;
    }
    if (pointer == nullptr) {
        return;
    }
    TSharedObject* object = TSharedObject::FromHandle(pointer);
    // The count has to be read before Release, which may destroy the object. The slot is emptied
    // just when this was the last reference.
    const bool last = object->RefCount() == 1;
    object->Release();
    if (last) {
        SetFieldPointer(field, recBuf, nullptr);
    }
}

void TData::FreeComplexFields(uint8_t* recBuf, bool withBlobs) {
    if (!FHasComplexFields || FSharedSource != nullptr) {
        return;
    }
    for (const auto& field : *FFieldDescs) {
        if (field && TakesPart(*field, withBlobs)) {
            FreeComplexField(recBuf, *field);
        }
    }
}

// Gives dest a value independent of source. A variant is copied into the holder dest already has,
// heap values get a new buffer, and other types, blobs included, are left alone.
void TData::CopyComplexField(const uint8_t* source, uint8_t* dest, const TFieldDesc& field) {
    const TDataType type = field.DataType();
    if (type == TDataType::dtVariant) {
        auto* from = static_cast<TSharedVariant*>(TSharedObject::FromHandle(FieldPointer(field, source)));
        auto* to = static_cast<TSharedVariant*>(TSharedObject::FromHandle(FieldPointer(field, dest)));
        if (from != nullptr && to != nullptr && from != to) {
            to->FValue = from->FValue;
        }
        return;
    }
    if (!IsHeapDataType(type)) {
        return;
    }
    const void* pointer = FieldPointer(field, source);
    if (pointer == nullptr) {
        SetValueLength(field, dest, 0);
        SetFieldPointer(field, dest, nullptr);
        return;
    }
    const uint16_t length = ValueLength(field, source);
    // The stored length leaves out the terminator, which must be copied too: length 3 means 4
    // bytes of narrow text, 8 bytes of wide text, but 3 for plain bytes.
    int32_t bytes = length;
    if (type == TDataType::dtExtString) {
        bytes = length + 1;
    } else if (type == TDataType::dtExtWideString) {
        bytes = 2 * (length + 1);
    }
    void* copy = FStringHeap->NewBuf(bytes);
    if (copy != nullptr) {
        std::memcpy(copy, pointer, static_cast<size_t>(bytes));
    }
    SetValueLength(field, dest, length);
    // The former pointer in dest is replaced, not freed. A caller whose dest owns a value has to
    // release it first.
    SetFieldPointer(field, dest, copy);
}

void TData::CopyComplexFields(const uint8_t* source, uint8_t* dest, bool withBlobs) {
    if (!FHasComplexFields) {
        return;
    }
    for (const auto& field : *FFieldDescs) {
        if (field && TakesPart(*field, withBlobs)) {
            CopyComplexField(source, dest, *field);
        }
    }
}

TBlob* TData::GetBlob(const TFieldDesc& field, uint8_t* recBuf) {
    if (!field.IsBlob()) {
        throw Exception("Field is not BLOB");
    }
    auto* blob = static_cast<TBlob*>(FieldPointer(field, recBuf));
    HALVIK_ASSERT(blob != nullptr, "Object for field " + field.FName + " (" + std::to_string(field.FFieldNo - 1) + ") = nil");
    return blob;
}

void TData::SetBlob(const TFieldDesc& field, uint8_t* recBuf, TBlob* blob) {
    if (!field.IsBlob()) {
        throw Exception("Field is not BLOB");
    }
    // Stores the handle without adding a reference to the new blob or releasing the former one, so
    // the caller passes its own reference on, as CreateComplexField does.
    SetFieldPointer(field, recBuf, blob != nullptr ? blob->GetHandle() : nullptr);
}

TSharedObject* TData::GetFieldObject(const TFieldDesc& field, uint8_t* recBuf) {
    return TSharedObject::FromHandle(FieldPointer(field, recBuf));
}

uint32_t TData::GetBlobSize(const TFieldDesc& field, uint8_t* recBuf, bool useRollback, bool asUnicode) {
    if (GetNull(field, recBuf)) {
        return 0;
    }
    return BlobSize(*GetBlob(field, recBuf), useRollback, asUnicode);
}

uint32_t TData::BlobSize(TBlob& blob, bool useRollback, bool asUnicode) {
    // Remembers whether this call changed the mode, so a blob that was already in rollback mode
    // stays in it. Both the normal and the exception path restore the mode.
    const bool switched = useRollback && !blob.GetUseRollback();
    if (switched) {
        blob.SetUseRollback(true);
    }
    try {
        uint32_t size;
        // The plain size is valid when the blob's own character form is the one asked for;
        // otherwise the size after conversion is needed.
        if (blob.IsUnicode() == asUnicode) {
            size = blob.GetSize();
        } else if (asUnicode) {
            size = blob.GetSizeUni();
        } else {
            size = blob.GetSizeAnsi();
        }
        if (switched) {
            blob.SetUseRollback(false);
        }
        return size;
    } catch (...) {
        if (switched) {
            blob.SetUseRollback(false);
        }
        throw;
    }
}

void TData::InitRecord(uint8_t* recBuf) {
    if (FHasComplexFields) {
        // AllocRecBuf leaves garbage in the buffer, and a garbage pointer slot would later be
        // taken for a value to free. Without complex fields the null indicators alone are enough.
        std::memset(recBuf, 0, static_cast<size_t>(FRecordSize));
    }
    for (const auto& field : *FFieldDescs) {
        if (field && !field->HasParent() && field->FFieldDescKind != TFieldDescKind::fdkCalculated) {
            recBuf[IndicatorOffset(*field)] = 1;
        }
    }
}

// Separates the buffer from its stored row before editing. The row gets copies of the heap and
// variant values, while the buffer keeps the original pointers, so changing the buffer cannot
// alter the row. Blobs stay shared and rely on their own rollback.
void TData::EditRecord(uint8_t* recBuf) {
    TRecBuf temp = AllocRecBuf();
    CheckFetched(recBuf);
    GetRecord(temp.get());
    // Has to precede the copy: CopyComplexField writes a variant into the holder of dest and skips
    // the field when there is none.
    CreateComplexFields(temp.get(), false);
    CopyComplexFields(recBuf, temp.get(), false);
    PutRecord(temp.get());
    // The stored row holds copies now: the buffer's heap values are its own.
    for (const auto& field : *FFieldDescs) {
        if (field && !field->HasParent() && IsHeapDataType(field->DataType()) &&
            FieldPointer(*field, recBuf) != nullptr && !IsNullFlag(*field, recBuf)) {
            // With this mark PutField and SetNull may free the value themselves. Null fields and
            // empty slots keep their indicator, as there is nothing to own.
            recBuf[IndicatorOffset(*field)] = OwnedValue;
        }
    }
}

void TData::PostRecord(uint8_t* recBuf) {
    FPosting = true;
    TRecBuf old = AllocRecBuf();
    try {
        // The old row must be read before UpdateRecord replaces it, because its pointers are
        // needed afterwards to release the values that dropped out.
        GetRecord(old.get());
        UpdateRecord(recBuf);
        for (const auto& field : *FFieldDescs) {
            if (field && field->IsBlob() && !field->HasParent()) {
                if (auto* blob = static_cast<TBlob*>(FieldPointer(*field, old.get())); blob != nullptr) {
                    blob->Commit();
                }
            }
        }
        // Reached just when the update went through; after an exception the stored row may still
        // use these values. Blobs are left out, since old and new row refer to the same objects.
        FreeComplexFields(old.get(), false);
    } catch (...) {
        FPosting = false;
        throw;
    }
    FPosting = false;
}

// Undoes an edit: blobs, which the buffer shares with the stored row, drop their changes and stay
// alive, while the other complex values of the buffer are released.
void TData::CancelRecord(uint8_t* recBuf) {
    for (const auto& field : *FFieldDescs) {
        if (field && field->IsBlob() && !field->HasParent()) {
            if (auto* blob = static_cast<TBlob*>(FieldPointer(*field, recBuf)); blob != nullptr) {
                blob->Cancel();
            }
        }
    }
    FreeComplexFields(recBuf, false);
}

void TData::DoInsertRecord() {
    if (OnInsertRecord) {
        OnInsertRecord();
    }
}

void TData::DoDeleteRecord() {
    if (OnDeleteRecord) {
        OnDeleteRecord();
    }
}

void TData::DoUpdateRecord() {
    if (OnUpdateRecord) {
        OnUpdateRecord();
    }
}

void TData::SetToBegin() {
    FBOF = true;
    FEOF = false;
}

void TData::SetToEnd() {
    FEOF = true;
    FBOF = false;
}

void TData::GetBookmark(TRecBookmark& bookmark) { bookmark.RecNo = GetRecordNo(); }

bool TData::SetToBookmark(const TRecBookmark* bookmark) {
    // RecNo -1 marks a bookmark without a position. The current record then stays where it is, and
    // the caller learns it from the result.
    if (bookmark == nullptr || bookmark->RecNo == -1) {
        return false;
    }
    SetRecordNo(bookmark->RecNo);
    return true;
}

bool TData::BookmarkValid(const TRecBookmark* bookmark) { return bookmark != nullptr && bookmark->RecNo != -1; }

int TData::CompareBookmarks(const TRecBookmark* a, const TRecBookmark* b) {
    if (a == nullptr && b == nullptr) {
        return 0;
    }
    // A missing bookmark sorts after an existing one, and two missing ones are equal.
    if (b == nullptr) {
        return -1;
    }
    if (a == nullptr) {
        return 1;
    }
    return a->RecNo < b->RecNo ? -1 : (a->RecNo > b->RecNo ? 1 : 0);
}

}  // namespace halvik
