/*
 * Resolves attribute paths of structured values and keeps the object-type links of attributes and
 * values. A path becomes a chain with one link per part: each link owns the next through Next and
 * points back through Prev, and the search goes on in the object type of the attribute just found.
 * FindAttribute builds such a chain and drops it after reading its first link. The TDBObject
 * accessors here are empty defaults for derived classes to override.
 */
#include "dataaccess/storage/ObjectTypes.h"

#include <cctype>

namespace halvik {

namespace {

bool SameNameIgnoringCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) {
        return false;
    }
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::toupper(static_cast<unsigned char>(a[i])) != std::toupper(static_cast<unsigned char>(b[i]))) {
            return false;
        }
    }
    return true;
}

}  // namespace

void TAttribute::SetObjectType(TObjectType* objectType) {
    if (objectType != FObjectType.Get()) {
        FObjectType = RefPtr<TObjectType>(objectType);
    }
}

// The attribute outlives the temporary chain, which only points at it; the type's FAttributes owns
// it. For "A.B" the result is A's attribute, yet B must resolve too.
TAttribute* TObjectType::FindAttribute(std::string_view path) const {
    auto chain = ParseAttributeChain(path);
    return chain ? chain->Attribute : nullptr;
}

std::unique_ptr<TAttributeChain> TObjectType::ParseAttributeChain(std::string_view path) const {
    std::unique_ptr<TAttributeChain> first;
    TAttributeChain* last = nullptr;
    const TObjectType* current = this;
    size_t pos = 0;
    while (pos < path.size()) {
        // A part is left to resolve, but the attribute before it has no object type to search.
        if (current == nullptr) {
            return nullptr;
        }
        size_t end = pos;
        while (end < path.size() && path[end] != '.' && path[end] != '[') {
            ++end;
        }
        const std::string_view name = path.substr(pos, end - pos);
        TAttribute* found = nullptr;
        for (const auto& attribute : current->FAttributes) {
            if (SameNameIgnoringCase(attribute->GetName(), name)) {
                found = attribute.get();
                break;
            }
        }
        if (found == nullptr) {
            return nullptr;
        }
        int32_t index = -1;
        pos = end;
        if (pos < path.size() && path[pos] == '[') {
            const size_t close = path.find(']', pos);
            // "A[" and "A[]" both end here: the bracket is never closed or holds nothing.
            if (close == std::string_view::npos || close == pos + 1) {
                return nullptr;
            }
            int64_t value = 0;
            for (size_t i = pos + 1; i < close; ++i) {
                if (!std::isdigit(static_cast<unsigned char>(path[i])) || value > INT32_MAX / 10) {
                    return nullptr;
                }
                value = value * 10 + (path[i] - '0');
            }
            index = static_cast<int32_t>(value);
            pos = close + 1;
        }
        auto link = std::make_unique<TAttributeChain>();
        link->Attribute = found;
        link->Index = index;
        link->Prev = last;
        // Taken before the move below empties link; it stays valid because the move hands over
        // ownership and leaves the object in place.
        TAttributeChain* raw = link.get();
        if (last == nullptr) {
            first = std::move(link);
        } else {
            last->Next = std::move(link);
        }
        last = raw;
        if (pos < path.size() && path[pos] == '.') {
            if (!IsObjectKind(found->FDataType)) {
                return nullptr;
            }
            ++pos;
        } else if (pos < path.size() && path[pos] != '[') {
            // After a closing bracket only ".", another "[" or the end may follow, so "A[3]B"
            // fails.
            return nullptr;
        }
        current = found->ObjectType();
    }
    return first;
}

void TDBObject::SetObjectType(TObjectType* objectType) {
    if (objectType != FObjectType.Get()) {
        FObjectType = RefPtr<TObjectType>(objectType);
    }
}

TDBObject::TAttributeValue TDBObject::GetAttributeValue(std::string_view) { return TAttributeValue{}; }

void TDBObject::SetAttributeValue(std::string_view, const void*, uint16_t) {}

bool TDBObject::GetAttributeIsNull(std::string_view) { return true; }

}  // namespace halvik
