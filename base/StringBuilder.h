#pragma once

// Growing text buffers: AnsiStringBuilder (8-bit characters) and WideStringBuilder (UTF-16
// units). Used to assemble SQL, message text and protocol lines without re-allocating on every
// append; a builder reused after SetLength(0) keeps its capacity.
//
// Growth (the capacity never shrinks): adding N > 0 characters to a builder of capacity Cap
// holding Len grows it, when Cap - Len < N, to N + Len + Cap / 2; adding one character grows
// it, when Len >= Cap, to Cap / 2 + Len + 1. Everything handed out (ToString, View, GetChar)
// stops at the length: bytes between the length and the capacity are never visible. Indexes
// and counts are checked; a bad range throws EArgumentOutOfRangeException. Not thread-safe.

#include <algorithm>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/Exceptions.h"

namespace halvik {

template <typename CharT>
class TStringBuilder {
public:
    using TString = std::basic_string<CharT>;
    using TView = std::basic_string_view<CharT>;

    explicit TStringBuilder(size_t capacity = 16) : FBuffer(capacity) {}
    TStringBuilder(TView value, size_t capacity) : FBuffer(capacity) { Append(value); }

    size_t Length() const noexcept { return FLength; }
    size_t Capacity() const noexcept { return FBuffer.size(); }

    TStringBuilder& Append(TView value) {
        if (value.empty()) {
            return *this;
        }
        if (Aliases(value)) {
            const TString copy(value);
            return Append(TView(copy));
        }
        Reserve(value.size());
        std::copy(value.begin(), value.end(), FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength));
        FLength += value.size();
        return *this;
    }
    // `count` characters of value from the 0-based startIndex.
    TStringBuilder& Append(TView value, size_t startIndex, size_t count) {
        if (count == 0) {
            return *this;
        }
        if (startIndex > value.size() || count > value.size() - startIndex) {
            ThrowRange("Append", startIndex, count, value.size());
        }
        return Append(value.substr(startIndex, count));
    }
    TStringBuilder& Append(CharT ch) {
        if (FLength >= FBuffer.size()) {
            FBuffer.resize(FBuffer.size() / 2 + FLength + 1);
        }
        FBuffer[FLength++] = ch;
        return *this;
    }
    TStringBuilder& Append(CharT ch, size_t repeatCount) {
        if (repeatCount == 0) {
            return *this;
        }
        Reserve(repeatCount);
        std::fill_n(FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength), repeatCount, ch);
        FLength += repeatCount;
        return *this;
    }
    TStringBuilder& Append(const TStringBuilder& other) { return Append(other.View()); }

    // Inserts value before the character at index (0..Length).
    void Insert(size_t index, TView value) {
        if (index > FLength) {
            ThrowRange("Insert", index, value.size(), FLength);
        }
        if (value.empty()) {
            return;
        }
        if (Aliases(value)) {
            const TString copy(value);
            Insert(index, TView(copy));
            return;
        }
        Reserve(value.size());
        const auto at = FBuffer.begin() + static_cast<std::ptrdiff_t>(index);
        std::copy_backward(at, FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength),
                           FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength + value.size()));
        std::copy(value.begin(), value.end(), at);
        FLength += value.size();
    }

    // Replaces every non-overlapping occurrence of oldValue, left to right; the search resumes
    // after the inserted text, so replacement text is never searched again.
    void Replace(TView oldValue, TView newValue) {
        if (oldValue.empty()) {
            return;
        }
        if (Aliases(oldValue) || Aliases(newValue)) {
            const TString oldCopy(oldValue);
            const TString newCopy(newValue);
            Replace(TView(oldCopy), TView(newCopy));
            return;
        }
        size_t position = 0;
        while (true) {
            const size_t match = View().find(oldValue, position);
            if (match == TView::npos) {
                return;
            }
            if (newValue.size() > oldValue.size()) {
                Insert(match + oldValue.size(), newValue.substr(oldValue.size()));
                std::copy(newValue.begin(), newValue.begin() + static_cast<std::ptrdiff_t>(oldValue.size()),
                          FBuffer.begin() + static_cast<std::ptrdiff_t>(match));
            } else {
                std::copy(newValue.begin(), newValue.end(),
                          FBuffer.begin() + static_cast<std::ptrdiff_t>(match));
                const size_t shrink = oldValue.size() - newValue.size();
                if (shrink != 0) {
                    std::copy(FBuffer.begin() + static_cast<std::ptrdiff_t>(match + oldValue.size()),
                              FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength),
                              FBuffer.begin() + static_cast<std::ptrdiff_t>(match + newValue.size()));
                    FLength -= shrink;
                }
            }
            position = match + newValue.size();
        }
    }

    // Truncates, or extends with zero characters (growing when the free space is smaller than
    // value, to value + Len + Cap / 2).
    void SetLength(size_t value) {
        if (FBuffer.size() - FLength < value) {
            FBuffer.resize(value + FLength + FBuffer.size() / 2);
        }
        if (value > FLength) {
            std::fill(FBuffer.begin() + static_cast<std::ptrdiff_t>(FLength),
                      FBuffer.begin() + static_cast<std::ptrdiff_t>(value), CharT());
        }
        FLength = value;
    }

    // The character at index, or 0 for an index outside 0..Length-1.
    CharT GetChar(std::ptrdiff_t index) const noexcept {
        return (index < 0 || static_cast<size_t>(index) >= FLength) ? CharT()
                                                                    : FBuffer[static_cast<size_t>(index)];
    }

    TString ToString() const { return TString(View()); }
    // A view of the used characters, valid until the next change.
    TView View() const noexcept { return TView(FBuffer.data(), FLength); }

private:
    // Whether value points into our own storage (a View of this builder): such text is copied
    // before the storage grows or shifts under it.
    bool Aliases(TView value) const noexcept {
        const std::less<const CharT*> before;
        return !value.empty() && !before(value.data(), FBuffer.data()) &&
               before(value.data(), FBuffer.data() + FBuffer.size());
    }
    void Reserve(size_t n) {
        if (FBuffer.size() - FLength < n) {
            FBuffer.resize(n + FLength + FBuffer.size() / 2);
        }
    }
    [[noreturn]] static void ThrowRange(const char* what, size_t index, size_t count, size_t length) {
        throw EArgumentOutOfRangeException(std::string("String builder ") + what + ": index " +
                                           std::to_string(index) + ", count " + std::to_string(count) +
                                           " outside length " + std::to_string(length));
    }

    std::vector<CharT> FBuffer;  // size() is the capacity
    size_t FLength = 0;
};

using AnsiStringBuilder = TStringBuilder<char>;
using WideStringBuilder = TStringBuilder<char16_t>;

}  // namespace halvik
