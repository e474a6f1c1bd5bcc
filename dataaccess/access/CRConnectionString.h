#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/Exceptions.h"
#include "base/RunTimeValues.h"

namespace halvik {

// Errors of connection strings: a malformed text, an unknown name, a value that does not
// convert.
class EConnectionStringError : public Exception {
public:
    using Exception::Exception;
};

enum class TConnectionStringParamPriority : uint8_t { ppLowest = 0, ppLow = 1, ppNormal = 2, ppHigh = 3, ppHighest = 4 };

// Value types of a connection-string parameter.
inline constexpr uint16_t cstInteger = 3;
inline constexpr uint16_t cstBoolean = 11;
inline constexpr uint16_t cstString = 256;
inline constexpr uint16_t cstEnum = 511;

// One parameter row: names, the property id it sets, its value type, default and priority.
struct TConnectionStringParam {
    TConnectionStringParamPriority Priority = TConnectionStringParamPriority::ppNormal;
    std::string Name;
    std::vector<std::string> Synonyms;
    int32_t Code = 0;
    uint16_t DataType = cstString;
    TVariant DefaultValue = TVariant::Null();  // Null: the row has no default
    std::vector<std::string> EnumNames;        // ordinal -> name, for cstEnum
    std::string EnumPrefix;

    // The text form of a value (Exception for an empty, null or unconvertible value).
    std::string ValueToStr(const TVariant& value) const;
    // The value of a text; an enumeration name that is neither a name nor a name without
    // the prefix raises Exception (a misspelt option must not silently become its default).
    TVariant StrToValue(std::string_view text) const;
    bool Matches(std::string_view name) const;
};

using TConnectionStringPairs = std::vector<std::pair<std::string, std::string>>;

// Turns connection strings of the form name=value;name=value into property settings of an
// owner and back. The builder keeps no values: it reads and writes them through the owner's
// get and set methods keyed by property id. A concrete builder registers its rows with
// AddParam in its constructor. One owner, one thread at a time.
class TConnectionStringBuilder {
public:
    using TGetProp = std::function<TVariant(int32_t code)>;
    using TSetProp = std::function<void(int32_t code, const TVariant& value)>;
    using TCheckDefValue = std::function<void(int32_t code, TVariant& defValue)>;
    using TCryptMethod = std::function<std::string(int32_t code, const std::string& value)>;

    TConnectionStringBuilder(TGetProp getProp, TSetProp setProp, TCheckDefValue checkDefValue = nullptr);
    virtual ~TConnectionStringBuilder();
    TConnectionStringBuilder(const TConnectionStringBuilder&) = delete;
    TConnectionStringBuilder& operator=(const TConnectionStringBuilder&) = delete;

    // Registers a row; a row with the same code is replaced in its place.
    void AddParam(TConnectionStringParamPriority priority, std::string name, std::vector<std::string> synonyms,
                  int32_t code, uint16_t dataType, TVariant defaultValue, std::vector<std::string> enumNames = {},
                  std::string enumPrefix = {});
    const TConnectionStringParam* FindParamByCode(int32_t code) const;
    // A second builder that serves the same owner; its rows are searched and written after ours.
    void SetExtBuilder(std::unique_ptr<TConnectionStringBuilder> builder);
    void SetDecryptMethod(TCryptMethod method);
    void SetEncryptMethod(TCryptMethod method);

    std::string GetConnectionString();
    // Applies a new text; on failure the defaults and the previous text are set again.
    void SetConnectionString(std::string_view text);
    void ApplyConnectionString(std::string_view text);
    void SetDefaultValues();

    // The (name, value) pairs of a text. A value between double quotes (or, for a builder
    // whose IsQuoted accepts braces, between braces) is taken verbatim, with "" (or }})
    // standing for one quote; "/*" is plain text; an unmatched quote or brace raises
    // EConnectionStringError.
    TConnectionStringPairs SplitConnectionString(std::string_view text, bool allowDuplicates) const;
    // The text to write for a value so that splitting gives it back exactly.
    virtual std::string QuoteValue(std::string_view value) const;
    // Removes one level of quoting; wasQuoted tells whether the value was quoted.
    virtual std::string UnquoteValue(std::string_view value, bool& wasQuoted) const;
    // Whether a text is one quoted value of this builder (a double-quoted one in the base).
    virtual bool IsQuoted(std::string_view value) const;
    virtual bool AcceptsBraces() const { return false; }

protected:
    virtual bool IgnoreParam(int32_t) const { return false; }
    virtual bool IgnorePair(std::string_view, std::string_view) const { return false; }

private:
    void ApplyPairs(TConnectionStringPairs& pairs);
    void RemoveIgnoredPairs(TConnectionStringPairs& pairs) const;
    void AppendParams(std::string& text);
    TVariant GetParamDefValue(const TConnectionStringParam& row) const;
    void SetParamStrValue(const TConnectionStringParam& row, std::string_view name, std::string_view text);

    std::vector<std::unique_ptr<TConnectionStringParam>> FParams;
    TGetProp FGetProp;
    TSetProp FSetProp;
    TCheckDefValue FCheckDefValue;
    TCryptMethod FDecrypt;
    TCryptMethod FEncrypt;
    std::unique_ptr<TConnectionStringBuilder> FExtBuilder;
};

// The core builder from which the server builder derives: ignores code -8.
class TCRConnectionStringBuilder : public TConnectionStringBuilder {
public:
    using TConnectionStringBuilder::TConnectionStringBuilder;

protected:
    bool IgnoreParam(int32_t code) const override { return code == -8; }
};

}  // namespace halvik
