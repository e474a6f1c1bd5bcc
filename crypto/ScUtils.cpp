#include "crypto/ScUtils.h"

#include <cstdlib>
#include <ostream>

#include "base/CRFunctions.h"

namespace halvik {

// ---- Environment and time ------------------------------------------------------------

std::string GetHomePath() {
    const char* home = std::getenv("HOME");
    return home != nullptr ? std::string(home) : std::string();
}

double GetUTCOffset() {
    return static_cast<double>(GetUTCOffsetSeconds()) / 86400.0;
}

// ---- Text ---------------------------------------------------------------------------

std::vector<uint8_t> TBase32::Decode(std::span<const uint8_t> data) {
    std::vector<uint8_t> out;
    out.reserve(data.size() * 5 / 8);
    uint32_t accumulator = 0;
    int pending = 0;
    for (uint8_t c : data) {
        int value;
        if (c >= 'A' && c <= 'Z') {
            value = c - 'A';
        } else if (c >= '2' && c <= '7') {
            value = c - '2' + 26;
        } else if (c == '=') {
            break;
        } else {
            continue;
        }
        accumulator = (accumulator << 5) | static_cast<uint32_t>(value);
        pending += 5;
        if (pending >= 8) {
            out.push_back(static_cast<uint8_t>(accumulator >> (pending - 8)));
            pending -= 8;
        }
    }
    return out;
}

std::vector<uint8_t> TBase32::Decode(std::string_view text) {
    return Decode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// ---- Masks --------------------------------------------------------------------------

namespace {

// The most states a mask may have that follow a "*".
constexpr size_t MaxSkipStates = 30;

// ASCII letters only: host names compare the same whatever locale the program runs under.
char Upper(char c) {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

[[noreturn]] void InvalidMask(std::string_view mask, size_t position) {
    throw Exception(
        FormatScMessage("'%s' is an invalid mask at (%d)", {mask, static_cast<int64_t>(position)}));
}

}  // namespace

TScMask::TScMask(std::string_view mask) {
    bool skip = false;
    size_t skipStates = 0;
    size_t i = 0;
    auto append = [&](TState state) {
        state.SkipTo = skip;
        if (skip && ++skipStates > MaxSkipStates) {
            InvalidMask(mask, i + 1);
        }
        skip = false;
        FStates.push_back(state);
    };
    while (i < mask.size()) {
        const char c = mask[i];
        if (c == '*') {
            skip = true;
            ++i;
            continue;
        }
        if (c == '?') {
            if (!skip) {
                TState any;
                any.Kind = mkAny;
                append(any);
            }
            ++i;
            continue;
        }
        if (c == '[') {
            TState set;
            set.Kind = mkSet;
            ++i;
            if (i < mask.size() && mask[i] == '!') {
                set.Negate = true;
                ++i;
            }
            bool closed = false;
            bool any = false;
            while (i < mask.size()) {
                const char first = mask[i];
                if (first == ']') {
                    closed = true;
                    ++i;
                    break;
                }
                if (first == '-') {
                    InvalidMask(mask, i + 1);  // a range needs a first character
                }
                if (i + 2 < mask.size() && mask[i + 1] == '-' && mask[i + 2] != ']') {
                    const auto low = static_cast<unsigned char>(Upper(first));
                    const auto high = static_cast<unsigned char>(Upper(mask[i + 2]));
                    for (unsigned v = low; v <= high; ++v) {
                        set.Set.set(v);
                    }
                    i += 3;
                } else {
                    set.Set.set(static_cast<unsigned char>(Upper(first)));
                    ++i;
                }
                any = true;
            }
            if (!closed || !any) {
                InvalidMask(mask, i);
            }
            append(set);
            continue;
        }
        TState literal;
        literal.Literal = Upper(c);
        append(literal);
        ++i;
    }
    TState end;
    end.Kind = mkEnd;
    append(end);
}

bool TScMask::MatchesAt(const TState& state, std::string_view name, size_t position) const {
    switch (state.Kind) {
        case mkEnd:
            return position == name.size();
        case mkAny:
            return position < name.size();
        case mkLiteral:
            return position < name.size() && Upper(name[position]) == state.Literal;
        case mkSet:
            return position < name.size() &&
                   state.Set.test(static_cast<unsigned char>(Upper(name[position]))) != state.Negate;
    }
    return false;
}

// Every state but the end consumes exactly one character, so only the most recent skip
// ever needs to take more of the name: when a later state fails, the last skip takes one
// more character and the states after it are tried again. Going further back cannot help,
// since whatever an earlier skip would take more, the last one can take instead. This gives
// the answer of trying every split of the name between the skips, in at most
// (name length + 1) x (state count) steps instead of a number that grows exponentially
// with the skips (the names come from the peer's certificate).
bool TScMask::Matches(std::string_view name) const {
    size_t index = 0;
    size_t position = 0;
    bool canResume = false;
    size_t resumeIndex = 0;
    size_t resumePosition = 0;
    while (true) {
        const TState& state = FStates[index];
        if (state.SkipTo) {
            // Reached going forward, or again after stepping back to it (then nothing changes).
            canResume = true;
            resumeIndex = index;
            resumePosition = position;
        }
        if (state.Kind == mkEnd) {
            if (state.SkipTo || position == name.size()) {
                return true;  // a last skip takes the rest of the name
            }
        } else if (MatchesAt(state, name, position)) {
            ++position;
            ++index;
            continue;
        }
        if (!canResume || resumePosition >= name.size()) {
            return false;
        }
        position = ++resumePosition;
        index = resumeIndex;
    }
}

// ---- Compression --------------------------------------------------------------------

std::vector<uint8_t> TScZCompression::Compress(std::span<const uint8_t>, bool) {
    throw EScError(seCompressionNotSupported);
}

std::vector<uint8_t> TScZCompression::Decompress(std::span<const uint8_t>) {
    throw EScError(seCompressionNotSupported);
}

// ---- Value objects ------------------------------------------------------------------

void TScPersistent::RaiseAssignError(const TScPersistent* source) const {
    const std::string_view sourceName = source != nullptr ? source->ClassName() : std::string_view("nil");
    throw EScError::CreateFmt(ErrorMessage(seAssignError), {sourceName, ClassName()}, seAssignError);
}

// ---- Streams ----------------------------------------------------------------------

void TStreamUtils::WriteLine(std::ostream& stream, std::string_view line) {
    if (!line.empty()) {
        stream.write(line.data(), static_cast<std::streamsize>(line.size()));
    }
    stream.put('\n');
}

// ---- Collections --------------------------------------------------------------------

void TScCollection::Add(std::unique_ptr<TScCollectionItem> item) {
    if (!item) {
        throw EScError(seInvalidInputArgs);
    }
    FItems.push_back(std::move(item));
    Changed();
}

void TScCollection::Clear() {
    FItems.clear();
    Changed();
}

std::string TScCollection::GetAsString() const {
    std::string text;
    for (size_t i = 0; i < FItems.size(); ++i) {
        if (i > 0) {
            text += ',';
        }
        text += FItems[i]->GetAsString();
    }
    return text;
}

void TScCollection::Changed() {
    if (OnChanged) {
        OnChanged(*this);
    }
}

}  // namespace halvik
