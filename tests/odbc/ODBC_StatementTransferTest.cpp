// The bound-column transfer plan against the general conversion it stands in for: for every
// record type with a direct routine and every C type it serves, the plan must write the same
// bytes, the same length/indicator and the same state as the variant path, at the edges of each
// range (22003), for NULL with and without an indicator (22002) and for text cut to its buffer
// (01004). Also where a row-wise structure and a bind offset put the values.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <tuple>
#include <vector>

#include "base/Encoding.h"
#include "base/RunTimeValues.h"
#include "dataaccess/convert/CRConvertText.h"
#include "dataaccess/storage/CRDataUtils.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "dataaccess/storage/FieldDesc.h"
#include "dataaccess/storage/MemData.h"
#include "odbc/ODBC_DirectFetch.h"
#include "odbc/ODBC_ParamConvert.h"
#include "odbc/ODBC_StatementTransfer.h"
#include "odbc/ODBC_Types.h"
#include "tds/TdsValues.h"

namespace halvik {
namespace {

// One column of a record type, its values in rows (nullopt: NULL).
class OneColumnStore : public TMemData {
public:
    OneColumnStore(TDataType type, uint16_t length, uint16_t scale = 0, uint16_t subType = 0)
        : FType(type), FLength(length), FScale(scale), FSubType(subType) {
        InitFields();
        Open();
    }
    template <class T>
    void Append(const T* value, uint16_t size) {
        TRecBuf rec = AllocRecBuf();
        InitRecord(rec.get());
        if (value != nullptr) {
            PutField(*FieldDescs()[0], rec.get(), value, size, false, false);
        } else {
            SetNull(*FieldDescs()[0], rec.get(), true);
        }
        AppendRecord(rec.get());
    }
    std::vector<uint8_t*> Rows() const {
        std::vector<uint8_t*> rows;
        for (TItemHeader* item = FirstItem(); item != nullptr; item = item->Next) {
            rows.push_back(ItemRow(item));
        }
        return rows;
    }

protected:
    void DescribeFields() override {
        auto field = CreateFieldDesc();
        field->SetDataType(FType);
        if (FSubType != 0) {
            field->SetSubDataType(FSubType);
        }
        field->FLength = FLength;
        field->FScale = FScale;
        field->FName = "C";
        field->FFieldNo = 1;
        FieldDescs().Add(std::move(field));
    }

private:
    TDataType FType;
    uint16_t FLength;
    uint16_t FScale;
    uint16_t FSubType;
};

struct TOutcome {
    std::array<uint8_t, 128> Bytes{};
    SQLLEN Indicator = -99;
    TSQLState State = TSQLState::ssSuccess;
    bool Threw = false;  // a value the store refuses to read throws on both paths
};

TOutcome ThroughPlan(OneColumnStore& store, uint8_t* row, int16_t cType, SQLLEN bufferLength,
                     bool withIndicator) {
    TOutcome out;
    out.Bytes.fill(0xEE);
    const std::vector<TColumnBinding> bindings = {
        TColumnBinding{},
        TColumnBinding{cType, out.Bytes.data(), bufferLength, withIndicator ? &out.Indicator : nullptr}};
    TTransferPlan plan;
    plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
    try {
        out.State = plan.WriteRow(store, row, 0, 0);
    } catch (const Exception&) {
        out.Threw = true;
    }
    return out;
}

TOutcome ThroughVariant(OneColumnStore& store, uint8_t* row, int16_t cType, SQLLEN bufferLength,
                        bool withIndicator) {
    TOutcome out;
    out.Bytes.fill(0xEE);
    const TFieldDesc& field = *store.FieldDescs()[0];
    TVariant value;
    try {
        store.GetFieldAsVariant(field, row, value);
    } catch (const Exception&) {
        out.Threw = true;
        return out;
    }
    TTargetValue target;
    try {
        out.State = ToTarget(value, field.DataType(), field.SubDataType(), static_cast<int16_t>(field.FScale),
                             cType, target);
    } catch (const Exception&) {
        // As the plan's general path: a value the conversion cannot read is 22018.
        out.State = TSQLState::ss22018;
    }
    if (out.State < TSQLState::ss02000) {
        size_t taken = 0;
        out.State = std::max(out.State, WriteTarget(target, cType, out.Bytes.data(), bufferLength, nullptr,
                                                    withIndicator ? &out.Indicator : nullptr, 0, taken));
    }
    return out;
}

// The outcome's bytes as far as its text goes, for a failure's message.
std::string Shown(const TOutcome& out) {
    std::string text;
    for (uint8_t b : out.Bytes) {
        if (b == 0xEE) {
            break;
        }
        text += b >= 32 && b < 127 ? static_cast<char>(b) : '.';
    }
    return "\"" + text + "\"";
}

template <class T>
T Load(const uint8_t* p) {
    T v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// What the converter registry's own forward routine makes of a whole number or a float as the
// record holds it (the column's type and width), into text or bytes with room for any: the
// reference for SQL_C_CHAR, SQL_C_WCHAR (the same text, widened) and SQL_C_BINARY. Nothing for
// another record type or C type.
std::optional<std::string> RegistryOnRecord(const TFieldDesc& field, const uint8_t* row, int16_t cType) {
    const TDataType type = field.DataType();
    const bool number = (type >= TDataType::dtInt8 && type <= TDataType::dtUInt64) ||
                        type == TDataType::dtSingle || type == TDataType::dtFloat;
    if (!number || (cType != SQL_C_CHAR && cType != SQL_C_WCHAR && cType != SQL_C_BINARY)) {
        return std::nullopt;
    }
    const uint16_t code = ToCode(cType == SQL_C_BINARY ? TDataType::dtBytes : TDataType::dtString);
    const TOnDemandConverter* pair = ODBCConverterManager().GetOnDemandConverter(ToCode(type), code);
    if (pair == nullptr || pair->ForwardConverter == nullptr) {
        ADD_FAILURE() << "no registry pair " << ToCode(type) << " -> " << code;
        return std::nullopt;
    }
    char dest[80] = {};
    TConvertInfo ci;
    ci.Source = TMemData::FieldData(field, row);
    ci.Dest = dest;
    ci.DestLen = 64;
    ci.IgnoreConvertErrors = true;
    EXPECT_EQ(pair->ForwardConverter(ci), csSuccess);
    std::string out(dest, static_cast<size_t>(cType == SQL_C_BINARY ? ci.SourceLen : ci.DestLen));
    if (cType != SQL_C_BINARY && out == "0" && (type == TDataType::dtSingle || type == TDataType::dtFloat)) {
        // A negative zero's text keeps its sign (the registry's has none).
        const uint8_t* data = TMemData::FieldData(field, row);
        const double v = type == TDataType::dtSingle ? static_cast<double>(Load<float>(data)) : Load<double>(data);
        if (std::signbit(v)) {
            out = "-0";
        }
    }
    if (cType == SQL_C_WCHAR) {
        const std::u16string wide = UTF8Decode(out);
        out.assign(reinterpret_cast<const char*>(wide.data()), wide.size() * sizeof(char16_t));
    }
    return out;
}

void ExpectSame(OneColumnStore& store, int16_t cType, SQLLEN bufferLength) {
    ASSERT_NE(FindDirectTransfer(*store.FieldDescs()[0], cType, false), nullptr) << "no direct routine";
    const std::vector<uint8_t*> rows = store.Rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        for (bool withIndicator : {true, false}) {
            SCOPED_TRACE("row " + std::to_string(r) + " C type " + std::to_string(cType) + " buffer " +
                         std::to_string(bufferLength) + (withIndicator ? "" : " no indicator"));
            const TOutcome plan = ThroughPlan(store, rows[r], cType, bufferLength, withIndicator);
            const TOutcome general = ThroughVariant(store, rows[r], cType, bufferLength, withIndicator);
            EXPECT_EQ(plan.Threw, general.Threw);
            EXPECT_EQ(plan.State, general.State);
            EXPECT_EQ(plan.Indicator, general.Indicator) << Shown(plan) << " against " << Shown(general);
            if (plan.State < TSQLState::ss02000) {
                EXPECT_EQ(plan.Bytes, general.Bytes) << Shown(plan) << " against " << Shown(general);
            }
            // With room for the value, both are the registry's own conversion of the record.
            const std::optional<std::string> registry = RegistryOnRecord(*store.FieldDescs()[0], rows[r], cType);
            const SQLLEN terminator = cType == SQL_C_WCHAR ? 2 : cType == SQL_C_CHAR ? 1 : 0;
            if (registry && withIndicator && plan.Indicator != SQL_NULL_DATA &&
                bufferLength >= static_cast<SQLLEN>(registry->size()) + terminator) {
                EXPECT_EQ(plan.State, TSQLState::ssSuccess);
                EXPECT_EQ(plan.Indicator, static_cast<SQLLEN>(registry->size()));
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(plan.Bytes.data()), registry->size()), *registry)
                    << Shown(plan);
            }
        }
    }
}

// A double's text as the converter registry writes it, but for a negative zero, whose text the
// driver keeps signed so that it reads back as itself.
std::string RegistryText(double v) {
    if (v == 0 && std::signbit(v)) {
        return "-0";
    }
    char text[FloatTextCapacity];
    return std::string(text, ShortestDoubleText(v, '.', text));
}

constexpr int16_t WholeTargets[] = {SQL_C_STINYINT, SQL_C_UTINYINT, SQL_C_SSHORT,  SQL_C_USHORT, SQL_C_SLONG,
                                    SQL_C_ULONG,    SQL_C_SBIGINT,  SQL_C_UBIGINT, SQL_C_DOUBLE, SQL_C_FLOAT};

TEST(TransferPlan, WholeNumbersMatchTheGeneralConversionAtEveryEdge) {
    OneColumnStore int32s(TDataType::dtInt32, 0);
    for (int32_t v : {std::numeric_limits<int32_t>::min(), -129, -128, -1, 0, 127, 128, 255, 256, 32767,
                      32768, 65535, 65536, std::numeric_limits<int32_t>::max()}) {
        int32s.Append(&v, 4);
    }
    int32s.Append<int32_t>(nullptr, 0);
    OneColumnStore int64s(TDataType::dtInt64, 0);
    for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-2147483649LL}, int64_t{4294967295LL},
                      int64_t{4294967296LL}, std::numeric_limits<int64_t>::max(), int64_t{16777217}}) {
        int64s.Append(&v, 8);
    }
    OneColumnStore int16s(TDataType::dtInt16, 0);
    for (int16_t v : {int16_t{-32768}, int16_t{-1}, int16_t{500}}) {
        int16s.Append(&v, 2);
    }
    for (int16_t cType : WholeTargets) {
        ExpectSame(int32s, cType, 0);
        ExpectSame(int64s, cType, 0);
        ExpectSame(int16s, cType, 0);
    }
}

TEST(TransferPlan, FloatingPointMatchesTheGeneralConversion) {
    OneColumnStore doubles(TDataType::dtFloat, 0);
    for (double v : {-2.5, 0.1, 1.5e300, -1.5e300, 3.4028234e38, std::numeric_limits<double>::infinity()}) {
        doubles.Append(&v, 8);
    }
    doubles.Append<double>(nullptr, 0);
    OneColumnStore singles(TDataType::dtSingle, 0);
    for (float v : {-2.5f, 0.1f, 3.4e38f}) {
        singles.Append(&v, 4);
    }
    for (int16_t cType : {SQL_C_DOUBLE, SQL_C_FLOAT}) {
        ExpectSame(doubles, cType, 0);
        ExpectSame(singles, cType, 0);
    }
}

// A value is a C float or a REAL when its nearest float is finite: the texts of FLT_MAX
// ("3.4028235E38", the driver's own; "3.40282347e+38", "%.9g") lie above FLT_MAX as doubles and
// round to it as floats. Text is read as a float, so that a text just below the midpoint
// between FLT_MAX and 2^128 is FLT_MAX even where its nearest double is the midpoint itself,
// which as a double rounds (to even) to infinity. Fetched from a character column and from a
// FLOAT column (direct routine and general path) into SQL_C_FLOAT, and sent as SQL_C_CHAR and
// SQL_C_DOUBLE parameters declared REAL.
TEST(TransferPlan, AValueWhoseNearestFloatIsFiniteIsAReal) {
    constexpr float Max = std::numeric_limits<float>::max();
    using TResult = std::optional<float>;  // nullopt: 22003
    struct TCase {
        const char* Text;
        TResult AsText;    // the text read as a float
        TResult AsDouble;  // the double nearest the text as a float
    };
    const TCase cases[] = {
        {"3.4028235E38", Max, Max},
        {"-3.4028235E38", -Max, -Max},
        {"3.40282347e+38", Max, Max},
        {"-3.40282347e+38", -Max, -Max},
        {"3.4E38", 3.4e38f, 3.4e38f},
        {"3.5E38", std::nullopt, std::nullopt},
        {"-3.5E38", std::nullopt, std::nullopt},
        {"3.4028235677973362E38", Max, Max},  // the double just below the midpoint
        // The midpoint 2^128 - 2^103 is the nearest double of texts a little below it: its own
        // shortest text, one less than it; the midpoint itself is no float's.
        {"3.4028235677973366E38", Max, std::nullopt},
        {"340282356779733661637539395458142568447", Max, std::nullopt},
        {"-340282356779733661637539395458142568448", std::nullopt, std::nullopt},
        {"1E39", std::nullopt, std::nullopt},
        {"1E-50", 0.0f, 0.0f},
        {"-1E-50", -0.0f, -0.0f},
        {"1.17549435E-38", std::numeric_limits<float>::min(), std::numeric_limits<float>::min()},
    };
    const auto shown = [](const TResult& r) {
        char text[48];
        if (!r) {
            return std::string("22003");
        }
        std::snprintf(text, sizeof text, "%a", static_cast<double>(*r));
        return std::string(text);
    };
    // A fetched outcome as a result: its float, or 22003; anything else shown as its state.
    const auto fetched = [&](const TOutcome& out) {
        if (out.State == TSQLState::ss22003) {
            return std::string("22003");
        }
        if (out.State != TSQLState::ssSuccess || out.Indicator != 4) {
            return "state " + std::to_string(static_cast<int>(out.State)) + " length " + std::to_string(out.Indicator);
        }
        return shown(Load<float>(out.Bytes.data()));
    };
    // A REAL parameter as a result: the float it goes as, or 22003.
    const auto sent = [&](const TCValue& source) {
        TVariant value;
        TDataType dataType = TDataType::dtUnknown;
        const TSQLState state = ToDeclaredType(source, SQL_REAL, 7, 0, value, dataType);
        if (state == TSQLState::ss22003) {
            return std::string("22003");
        }
        if (state != TSQLState::ssSuccess || dataType != TDataType::dtSingle) {
            return "state " + std::to_string(static_cast<int>(state));
        }
        return shown(static_cast<float>(value.AsDouble()));
    };
    OneColumnStore texts(TDataType::dtString, 64);
    OneColumnStore doubles(TDataType::dtFloat, 0);
    for (const TCase& c : cases) {
        texts.Append(c.Text, static_cast<uint16_t>(std::strlen(c.Text)));
        const double v = std::strtod(c.Text, nullptr);
        doubles.Append(&v, 8);
    }
    const std::vector<uint8_t*> textRows = texts.Rows();
    const std::vector<uint8_t*> doubleRows = doubles.Rows();
    ASSERT_NE(FindDirectTransfer(*doubles.FieldDescs()[0], SQL_C_FLOAT, false), nullptr);
    for (size_t i = 0; i < std::size(cases); ++i) {
        const TCase& c = cases[i];
        SCOPED_TRACE(c.Text);
        EXPECT_EQ(fetched(ThroughVariant(texts, textRows[i], SQL_C_FLOAT, 4, true)), shown(c.AsText))
            << "character column";
        EXPECT_EQ(fetched(ThroughPlan(doubles, doubleRows[i], SQL_C_FLOAT, 4, true)), shown(c.AsDouble))
            << "FLOAT column, direct routine";
        EXPECT_EQ(fetched(ThroughVariant(doubles, doubleRows[i], SQL_C_FLOAT, 4, true)), shown(c.AsDouble))
            << "FLOAT column, general path";
        TCValue text;
        text.Kind = TCValue::TKind::Text;
        text.Text = c.Text;
        EXPECT_EQ(sent(text), shown(c.AsText)) << "SQL_C_CHAR as REAL";
        TCValue number;
        number.Kind = TCValue::TKind::Double;
        number.Double = std::strtod(c.Text, nullptr);
        EXPECT_EQ(sent(number), shown(c.AsDouble)) << "SQL_C_DOUBLE as REAL";
    }
    // An infinity keeps each path's answer: fetched, the float's infinity; sent, 22003 (and its
    // text is no number to a parameter: 22018).
    const double infinity = std::numeric_limits<double>::infinity();
    OneColumnStore infinities(TDataType::dtFloat, 0);
    infinities.Append(&infinity, 8);
    OneColumnStore infinityText(TDataType::dtString, 8);
    infinityText.Append("-inf", 4);
    EXPECT_EQ(fetched(ThroughPlan(infinities, infinities.Rows()[0], SQL_C_FLOAT, 4, true)), "inf");
    EXPECT_EQ(fetched(ThroughVariant(infinities, infinities.Rows()[0], SQL_C_FLOAT, 4, true)), "inf");
    EXPECT_EQ(fetched(ThroughVariant(infinityText, infinityText.Rows()[0], SQL_C_FLOAT, 4, true)), "-inf");
    TCValue number;
    number.Kind = TCValue::TKind::Double;
    number.Double = infinity;
    EXPECT_EQ(sent(number), "22003");
    TCValue text;
    text.Kind = TCValue::TKind::Text;
    text.Text = "inf";
    EXPECT_EQ(sent(text), "state " + std::to_string(static_cast<int>(TSQLState::ss22018)));
}

// Every C type of every record type a direct routine serves, the general path's whole-number,
// floating-point and timestamp targets converting through the converter registry: the same
// bytes, length and state both ways, at each type's edges, into a roomy buffer and into a short
// one (text cut, 01004; whole digits cut, 22003). A C type without a direct routine for the
// record type takes the general path only, and is skipped here.
constexpr int16_t EveryCType[] = {SQL_C_CHAR,     SQL_C_WCHAR,   SQL_C_BINARY,         SQL_C_BIT,
                                  SQL_C_NUMERIC,  SQL_C_GUID,    SQL_C_STINYINT,       SQL_C_TINYINT,
                                  SQL_C_UTINYINT, SQL_C_SSHORT,  SQL_C_SHORT,          SQL_C_USHORT,
                                  SQL_C_SLONG,    SQL_C_LONG,    SQL_C_ULONG,          SQL_C_SBIGINT,
                                  SQL_C_UBIGINT,  SQL_C_FLOAT,   SQL_C_DOUBLE,         SQL_C_DATE,
                                  SQL_C_TYPE_DATE, SQL_C_TIME,   SQL_C_TYPE_TIME,      SQL_C_TIMESTAMP,
                                  SQL_C_TYPE_TIMESTAMP, SQL_C_DEFAULT,
                                  SQL_C_INTERVAL_YEAR, SQL_C_INTERVAL_MONTH, SQL_C_INTERVAL_DAY,
                                  SQL_C_INTERVAL_HOUR, SQL_C_INTERVAL_MINUTE, SQL_C_INTERVAL_SECOND,
                                  SQL_C_INTERVAL_YEAR_TO_MONTH, SQL_C_INTERVAL_DAY_TO_HOUR,
                                  SQL_C_INTERVAL_DAY_TO_MINUTE, SQL_C_INTERVAL_DAY_TO_SECOND,
                                  SQL_C_INTERVAL_HOUR_TO_MINUTE, SQL_C_INTERVAL_HOUR_TO_SECOND,
                                  SQL_C_INTERVAL_MINUTE_TO_SECOND};

template <class T>
void AppendEdges(OneColumnStore& store) {
    using Limits = std::numeric_limits<T>;
    std::vector<T> values = {Limits::lowest(), T(0), T(1), Limits::max()};
    if constexpr (std::is_signed_v<T>) {
        values.push_back(T(-1));
    }
    if constexpr (std::is_floating_point_v<T>) {
        // Values whose text needs every digit the type has (a third, 0.1 + 0.2), a fixed form
        // down to 10^-5 and an exponent below it and from 10^15 on, a zero with a sign.
        values.insert(values.end(), {T(-2.5), T(0.1), T(16777217.0), T(3.4e38), T(-0.75), T(1.5), T(1) / T(3),
                                     T(0.1) + T(0.2), T(1e-5), T(1.5e-7), T(1e15), T(123456789012.5),
                                     T(-0.0), Limits::min(), Limits::denorm_min()});
        if constexpr (sizeof(T) == 8) {
            // Beyond the registry's single range, within the C float's.
            values.insert(values.end(), {T(3.4028234e38), T(-3.4028234e38), T(1e39)});
        }
    } else if constexpr (sizeof(T) > 1) {
        values.insert(values.end(), {T(127), T(128), T(255), T(256)});
    }
    for (const T& v : values) {
        // The store may read a small type's value at its own (wider) width.
        alignas(8) uint8_t padded[16] = {};
        std::memcpy(padded, &v, sizeof v);
        store.Append(padded, static_cast<uint16_t>(sizeof v));
    }
    store.Append<T>(nullptr, 0);
}

TEST(TransferPlan, EveryCTypeWithADirectRoutineMatchesTheRegistryPath) {
    std::vector<std::unique_ptr<OneColumnStore>> stores;
    const auto add = [&](TDataType type) {
        stores.push_back(std::make_unique<OneColumnStore>(type, 0));
        return stores.back().get();
    };
    AppendEdges<int8_t>(*add(TDataType::dtInt8));
    AppendEdges<uint8_t>(*add(TDataType::dtUInt8));
    AppendEdges<int16_t>(*add(TDataType::dtInt16));
    AppendEdges<uint16_t>(*add(TDataType::dtUInt16));
    AppendEdges<int32_t>(*add(TDataType::dtInt32));
    AppendEdges<uint32_t>(*add(TDataType::dtUInt32));
    AppendEdges<int64_t>(*add(TDataType::dtInt64));
    AppendEdges<uint64_t>(*add(TDataType::dtUInt64));
    AppendEdges<float>(*add(TDataType::dtSingle));
    AppendEdges<double>(*add(TDataType::dtFloat));
    OneColumnStore* stamps = add(TDataType::dtSQLTimeStamp);
    for (const TSQLTimeStamp& v : {TSQLTimeStamp{2024, 2, 29, 13, 45, 7, 123456000}, TSQLTimeStamp{1753, 1, 1, 0, 0, 0, 0},
                                   TSQLTimeStamp{9999, 12, 31, 23, 59, 59, 999999000}}) {
        stamps->Append(&v, static_cast<uint16_t>(sizeof v));
    }
    stamps->Append<TSQLTimeStamp>(nullptr, 0);
    size_t compared = 0;
    for (const auto& store : stores) {
        SCOPED_TRACE("record type " + std::to_string(ToCode(store->FieldDescs()[0]->DataType())));
        for (const int16_t cType : EveryCType) {
            if (FindDirectTransfer(*store->FieldDescs()[0], cType, false) == nullptr) {
                // No direct routine: the general path alone, held to the registry's own
                // conversion of the record where there is one to hold it to (SQL_C_BINARY).
                const std::vector<uint8_t*> rows = store->Rows();
                for (size_t r = 0; r < rows.size(); ++r) {
                    const std::optional<std::string> registry =
                        RegistryOnRecord(*store->FieldDescs()[0], rows[r], cType);
                    const TOutcome general = ThroughVariant(*store, rows[r], cType, 64, true);
                    if (registry && general.Indicator != SQL_NULL_DATA) {
                        SCOPED_TRACE("row " + std::to_string(r) + " C type " + std::to_string(cType));
                        EXPECT_EQ(general.State, TSQLState::ssSuccess);
                        EXPECT_EQ(general.Indicator, static_cast<SQLLEN>(registry->size()));
                        EXPECT_EQ(std::string(reinterpret_cast<const char*>(general.Bytes.data()), registry->size()),
                                  *registry);
                        ++compared;
                    }
                }
                continue;
            }
            for (const SQLLEN bufferLength : {SQLLEN{64}, SQLLEN{4}}) {
                ExpectSame(*store, cType, bufferLength);
                ++compared;
            }
        }
    }
    EXPECT_GE(compared, 200u);
}

// A double fetched as text reads back as itself to the last digit, in its shortest text (not 15
// digits: a third and 0.1 + 0.2 need 16 and 17); a real likewise in its shortest text, which
// reads back as the real. Both the direct routine and the general path, bound and into
// SQL_C_WCHAR alike.
TEST(TransferPlan, FloatingPointTextReadsBackToTheLastDigit) {
    struct TCase {
        double Value;
        bool Single;
        const char* Text;
    };
    const TCase cases[] = {
        {1.0 / 3, false, "0.3333333333333333"}, {0.1 + 0.2, false, "0.30000000000000004"},
        {0.1, false, "0.1"},                    {1e-5, false, "0.00001"},
        {1.5e-7, false, "1.5E-7"},              {1e20, false, "1E20"},
        {-0.0, false, "-0"},                     {123456789.123, false, "123456789.123"},
        {0.1f, true, "0.1"},                    {1.0f / 3, true, "0.33333334"},
        {16777216.0f, true, "16777216"},        {3.4e38f, true, "3.4E38"},
        {0.5f, true, "0.5"},                    {-0.0f, true, "-0"},
        {-3.4028235e38f, true, "-3.4028235E38"}, {-1.17549435e-38f, true, "-1.1754944E-38"},
        {1e-45f, true, "1E-45"},                {-1.234567e-5f, true, "-1.234567E-5"},
        {-1.35707805e-5f, true, "-1.35707805E-5"}, {-0.000102665195f, true, "-0.000102665195"},
        {-1.29366775e-27f, true, "-1.29366775E-27"},
        // A binary fraction from 2^25 on: a real's neighbours lie 4 apart, and fewer digits than
        // the exact decimal's read back as it.
        {99999992.0f, true, "99999990"},        {33554448.0f, true, "33554450"},
        {33554432.0f, true, "33554432"},        {16777218.0f, true, "16777218"},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(c.Text);
        OneColumnStore store(c.Single ? TDataType::dtSingle : TDataType::dtFloat, 0);
        if (c.Single) {
            const float f = static_cast<float>(c.Value);
            store.Append(&f, 4);
        } else {
            store.Append(&c.Value, 8);
        }
        uint8_t* row = store.Rows()[0];
        for (const int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
            const SQLLEN unit = cType == SQL_C_WCHAR ? 2 : 1;
            const TOutcome plan = ThroughPlan(store, row, cType, 64 * unit, true);
            const TOutcome general = ThroughVariant(store, row, cType, 64 * unit, true);
            EXPECT_EQ(plan.Indicator, static_cast<SQLLEN>(std::strlen(c.Text)) * unit);
            EXPECT_EQ(plan.Bytes, general.Bytes);
            if (cType == SQL_C_CHAR) {
                EXPECT_STREQ(reinterpret_cast<const char*>(plan.Bytes.data()), c.Text);
                const double back = std::strtod(c.Text, nullptr);
                EXPECT_TRUE(c.Single ? static_cast<float>(back) == static_cast<float>(c.Value) : back == c.Value);
            }
        }
    }
}

TEST(TransferPlan, TextIsCutToItsBufferWithTheWholeLength) {
    OneColumnStore texts(TDataType::dtString, 12);
    for (const std::string& v : {std::string(), std::string("a"), std::string("abcdefghij")}) {
        texts.Append(v.data(), static_cast<uint16_t>(v.size()));
    }
    texts.Append<char>(nullptr, 0);
    for (SQLLEN bufferLength : {SQLLEN{0}, SQLLEN{1}, SQLLEN{4}, SQLLEN{10}, SQLLEN{11}, SQLLEN{16}}) {
        ExpectSame(texts, SQL_C_CHAR, bufferLength);
    }
    // Text the store trims, and text into another C type, take the general path.
    EXPECT_EQ(FindDirectTransfer(*texts.FieldDescs()[0], SQL_C_CHAR, true), nullptr);
    EXPECT_EQ(FindDirectTransfer(*texts.FieldDescs()[0], SQL_C_WCHAR, true), nullptr);
    EXPECT_EQ(FindDirectTransfer(*texts.FieldDescs()[0], SQL_C_BINARY, false), nullptr);
}

// Into SQL_C_WCHAR: decoded from UTF-8 as the general path decodes it (malformed bytes become
// "?", four-byte characters a surrogate pair) and cut after whole units, a pair split where the
// buffer ends between its halves, at every buffer size, odd ones included.
TEST(TransferPlan, TextIntoWideCharactersMatchesTheGeneralConversion) {
    OneColumnStore texts(TDataType::dtString, 40);
    for (const std::string& v :
         {std::string(), std::string("a"), std::string("name 0000042 abcdefghijklmnopqrstuvwxyz0"),
          std::string("\xC3\xA9t\xC3\xA9 \xE2\x82\xAC"), std::string("\xF0\x9F\x98\x80x\xF0\x9F\x98\x80"),
          std::string("a\x80z\xC3"), std::string("\xED\xA0\x80\xEF\xBF\xBD")}) {
        texts.Append(v.data(), static_cast<uint16_t>(v.size()));
    }
    texts.Append<char>(nullptr, 0);
    for (SQLLEN bufferLength = 0; bufferLength <= 90; ++bufferLength) {
        ExpectSame(texts, SQL_C_WCHAR, bufferLength);
    }
}

// Text buffers from none to roomier than any value, through every cut in between.
constexpr SQLLEN TextBuffers[] = {0, 1, 2, 3, 5, 8, 11, 18, 22, 23, 24, 25, 40, 47, 48, 100, 128};

void ExpectSameText(OneColumnStore& store) {
    for (int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        for (SQLLEN bufferLength : TextBuffers) {
            ExpectSame(store, cType, bufferLength);
        }
    }
}

TEST(TransferPlan, WholeNumbersAsTextMatchTheGeneralConversion) {
    OneColumnStore int64s(TDataType::dtInt64, 0);
    for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0}, int64_t{9}, int64_t{-10},
                      std::numeric_limits<int64_t>::max()}) {
        int64s.Append(&v, 8);
    }
    int64s.Append<int64_t>(nullptr, 0);
    OneColumnStore int32s(TDataType::dtInt32, 0);
    for (int32_t v : {std::numeric_limits<int32_t>::min(), -5, 0, 42, std::numeric_limits<int32_t>::max()}) {
        int32s.Append(&v, 4);
    }
    OneColumnStore int16s(TDataType::dtInt16, 0);
    for (int16_t v : {int16_t{-32768}, int16_t{7}, int16_t{32767}}) {
        int16s.Append(&v, 2);
    }
    OneColumnStore uint64s(TDataType::dtUInt64, 0);
    for (uint64_t v : {uint64_t{0}, std::numeric_limits<uint64_t>::max()}) {
        uint64s.Append(&v, 8);
    }
    // Every digit count, at both of its ends and in between (short texts are written in one
    // go and shifted into place, longer ones pair by pair).
    for (uint64_t power = 1, count = 1; count <= 19; power *= 10, ++count) {
        for (uint64_t v : {power, power * 10 - 1, power * 10 / 9, power * 7 + 3}) {
            uint64s.Append(&v, 8);
            if (v <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
                const int64_t negative = -static_cast<int64_t>(v);
                int64s.Append(&negative, 8);
            }
        }
    }
    // Values of up to 32 bits are written straight into a buffer with room, their length from
    // the bit width: every digit count at both ends, where the count steps up, both signs.
    OneColumnStore uint32s(TDataType::dtUInt32, 0);
    for (uint64_t power = 1; power <= 1000000000; power *= 10) {
        for (uint64_t v : {power - 1, power, power + 1, power * 7 + 3}) {
            if (v <= std::numeric_limits<uint32_t>::max()) {
                const uint32_t u = static_cast<uint32_t>(v);
                uint32s.Append(&u, 4);
            }
            if (v <= static_cast<uint64_t>(std::numeric_limits<int32_t>::max())) {
                for (int32_t w : {static_cast<int32_t>(v), -static_cast<int32_t>(v)}) {
                    int32s.Append(&w, 4);
                }
            }
        }
    }
    for (uint32_t v :
         {uint32_t{4294967295u}, uint32_t{4294967294u}, uint32_t{1u << 31}, uint32_t{(1u << 31) - 1}}) {
        uint32s.Append(&v, 4);
    }
    OneColumnStore uint16s(TDataType::dtUInt16, 0);
    for (uint16_t v : {uint16_t{0}, uint16_t{9999}, uint16_t{10000}, uint16_t{65535}}) {
        uint16s.Append(&v, 2);
    }
    for (OneColumnStore* store : {&int64s, &int32s, &int16s, &uint64s, &uint32s, &uint16s}) {
        ExpectSameText(*store);
    }
    // Every narrow buffer a 32-bit value's text can meet: exactly its room, a byte short, and
    // every size between (the straight write stores whole pieces and must end at the terminator).
    for (OneColumnStore* store : {&int32s, &uint32s}) {
        for (SQLLEN bufferLength = 0; bufferLength <= 13; ++bufferLength) {
            ExpectSame(*store, SQL_C_CHAR, bufferLength);
        }
    }
}

TEST(TransferPlan, FloatingPointAsTextMatchesTheGeneralConversion) {
    OneColumnStore doubles(TDataType::dtFloat, 0);
    for (double v : {0.0,
                     -0.0,
                     1.0,
                     -2.5,
                     0.1,
                     1.0 / 3,
                     123456789012345.0,
                     1234567890123456.0,
                     1e15,
                     1e16,
                     1e-4,
                     1e-5,
                     1.5e-300,
                     1.5e300,
                     -1.5e300,
                     5e-324,
                     std::numeric_limits<double>::max(),
                     std::numeric_limits<double>::lowest(),
                     std::numeric_limits<double>::min(),
                     999999999999999.5,
                     0.000123456789012345678,
                     100.0,
                     1e100,
                     std::numeric_limits<double>::infinity(),
                     -std::numeric_limits<double>::infinity(),
                     std::numeric_limits<double>::quiet_NaN(),
                     -std::numeric_limits<double>::quiet_NaN()}) {
        doubles.Append(&v, 8);
    }
    doubles.Append<double>(nullptr, 0);
    OneColumnStore singles(TDataType::dtSingle, 0);
    for (float v : {0.0f, -2.5f, 0.1f, 1.0f / 3, 3.4e38f, -3.4028235e38f, 1e-45f, 1.17549435e-38f,
                    16777217.0f, 1234567.0f, 12345678.0f, 1e-5f, std::numeric_limits<float>::infinity(),
                    std::numeric_limits<float>::quiet_NaN()}) {
        singles.Append(&v, 4);
    }
    ExpectSameText(doubles);
    ExpectSameText(singles);
}

// Reals as text, the direct routine against the general conversion and the registry: random
// bit patterns of every magnitude (seeded), the binary fractions the quick way writes up to 2^27
// and the edges of the range, each into a buffer of the display size plus one (16 characters),
// where every real's text fits whole and reads back as the same real, and into every shorter
// buffer down to a few characters (01004 for a fraction or exponent cut, 22003 for whole digits).
TEST(TransferPlan, RandomRealsAsTextMatchTheGeneralConversionAndReadBack) {
    std::mt19937 random(20261217);
    OneColumnStore singles(TDataType::dtSingle, 0);
    std::vector<float> values;
    for (int i = 0; i < 3000; ++i) {
        values.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
        values.push_back(static_cast<float>(random() % (1u << 27)) * (i % 3 == 0 ? 1.0f : 0.125f));
    }
    for (const float v : {std::numeric_limits<float>::max(), std::numeric_limits<float>::min(),
                          std::numeric_limits<float>::denorm_min(), 0.1f, -1.234567e-5f, 16777216.0f,
                          -0.0000135707805f, -1.29366775e-27f, 99999992.0f, 33554448.0f, 1e-4f, 1e10f}) {
        values.insert(values.end(), {v, -v});
    }
    size_t wholeCount = 0;
    for (const float v : values) {
        if (std::isfinite(v)) {
            singles.Append(&v, 4);
            ++wholeCount;
        }
    }
    const TDirectTransfer routine = FindDirectTransfer(*singles.FieldDescs()[0], SQL_C_CHAR, false);
    ASSERT_NE(routine, nullptr);
    const std::vector<uint8_t*> rows = singles.Rows();
    ASSERT_EQ(rows.size(), wholeCount);
    for (size_t r = 0; r < rows.size(); ++r) {
        const float v = Load<float>(rows[r]);
        char text[16];
        SQLLEN length = -1;
        ASSERT_EQ(routine(rows[r], 4, text, sizeof text, &length), TSQLState::ssSuccess) << v;
        ASSERT_LE(length, 15) << v;
        ASSERT_EQ(std::bit_cast<uint32_t>(std::strtof(text, nullptr)), std::bit_cast<uint32_t>(v)) << text;
        for (const SQLLEN bufferLength : {SQLLEN{16}, SQLLEN{64}, std::max<SQLLEN>(length, 4)}) {
            const TOutcome plan = ThroughPlan(singles, rows[r], SQL_C_CHAR, bufferLength, true);
            const TOutcome general = ThroughVariant(singles, rows[r], SQL_C_CHAR, bufferLength, true);
            ASSERT_EQ(plan.Bytes, general.Bytes) << text << " buffer " << bufferLength << ": " << Shown(plan)
                                                 << " against " << Shown(general);
            ASSERT_EQ(plan.Indicator, general.Indicator) << text;
            ASSERT_EQ(plan.State, general.State) << text;
            const std::optional<std::string> registry = RegistryOnRecord(*singles.FieldDescs()[0], rows[r], SQL_C_CHAR);
            ASSERT_TRUE(registry.has_value());
            if (bufferLength > length) {
                ASSERT_EQ(plan.State, TSQLState::ssSuccess) << text;
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(plan.Bytes.data())), *registry);
            }
        }
    }
    // Every cut of a few long texts, narrow and wide.
    OneColumnStore longest(TDataType::dtSingle, 0);
    for (const float v : {-1.17549435e-38f, -0.000102665195f, -3.4028235e38f, -1.29366775e-27f, 1073741824.0f}) {
        longest.Append(&v, 4);
    }
    for (int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        const SQLLEN unit = cType == SQL_C_WCHAR ? 2 : 1;
        for (SQLLEN bufferLength = 0; bufferLength <= 17; ++bufferLength) {
            ExpectSame(longest, cType, bufferLength * unit);
        }
    }
}

// Many doubles, one text buffer: the short decimals a table mostly holds (what the short path
// formats itself, at every scale and sign, and their neighbours one unit away), and random bit
// patterns (mostly the full formatting), against the general conversion.
TEST(TransferPlan, RandomDoublesAsTextMatchTheGeneralConversion) {
    std::mt19937_64 random(20261212);
    OneColumnStore doubles(TDataType::dtFloat, 0);
    const auto add = [&](double v) { doubles.Append(&v, 8); };
    for (int i = 0; i < 3000; ++i) {
        const int digits = 1 + static_cast<int>(random() % 17);
        uint64_t whole = random() % 100000000000000000ull;
        for (int k = digits; k < 17; ++k) {
            whole /= 10;
        }
        const int scale = static_cast<int>(random() % 24);
        double v = static_cast<double>(whole);
        for (int k = 0; k < scale; ++k) {
            v /= 10;
        }
        if (random() % 2 == 0) {
            v = -v;
        }
        add(v);
        add(std::nextafter(v, 0.0));
        add(std::nextafter(v, 1e300));
        add(static_cast<double>(i + 1) / 8);
        add(static_cast<double>(random() % 100000000) / 100);
        add(std::bit_cast<double>(random()));
    }
    for (double v : {1e-4, 9.99999999999999e-5, 0.0001000000000000001, 999999999999999.0, 999999999999999.4,
                     999999999999999.5, 99999999999999.95, 0.5, 1e14, 1e15 - 1, 123456789012345.6, 0.3,
                     0.30000000000000004, 2.675, 1.0000000000000002, 9007199254740993.0, 4.35, 0.1 + 0.2}) {
        add(v);
        add(-v);
    }
    const std::vector<uint8_t*> rows = doubles.Rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        const TOutcome plan = ThroughPlan(doubles, rows[r], SQL_C_CHAR, 64, true);
        const TOutcome general = ThroughVariant(doubles, rows[r], SQL_C_CHAR, 64, true);
        ASSERT_EQ(plan.Bytes, general.Bytes)
            << "row " << r << ": " << Shown(plan) << " against " << Shown(general);
        ASSERT_EQ(plan.Indicator, general.Indicator) << "row " << r;
        ASSERT_EQ(plan.State, general.State) << "row " << r;
    }
}

// Millions of doubles straight through the text routine against the converter registry's text
// (`ShortestDoubleText`: the shortest digits that read back as the double, fixed form for
// decimal exponents -5 to 14, else "d.dddE[-]x"), each read back to the same double: short
// decimals of every digit count, scale and sign (the values a table mostly holds, written by the
// short path) and their neighbours one unit away (which it must decline: their text has 16 or 17
// digits), whole numbers, the benchmark's eighths, and random bit patterns (every exponent, the
// full formatting). Into a buffer with room for any text, so that every character is compared.
TEST(TransferPlan, MillionsOfDoublesAsTextMatchTheRegistryAndReadBack) {
    OneColumnStore doubles(TDataType::dtFloat, 0);
    const TDirectTransfer routine = FindDirectTransfer(*doubles.FieldDescs()[0], SQL_C_CHAR, false);
    ASSERT_NE(routine, nullptr);
    std::mt19937_64 random(20261214);
    size_t failures = 0;
    const auto check = [&](double v) {
        char text[64];
        SQLLEN length = -1;
        const TSQLState state =
            routine(reinterpret_cast<const uint8_t*>(&v), sizeof v, text, sizeof text, &length);
        const std::string want = RegistryText(v);
        const std::string got = length >= 0 ? std::string(text, static_cast<size_t>(length)) : std::string();
        const bool readsBack = !std::isfinite(v) || std::strtod(got.c_str(), nullptr) == v;
        if ((state != TSQLState::ssSuccess || got != want || text[want.size()] != 0 || !readsBack) &&
            ++failures <= 10) {
            ADD_FAILURE() << std::hexfloat << v << std::defaultfloat << ": \"" << got << "\", want \"" << want
                          << "\"";
        }
    };
    constexpr uint64_t Sixteen = 10000000000000000ull;
    for (int round = 0; round < 400000; ++round) {
        // 1 to 16 significant digits, some ending in zeros, at a decimal scale of 0 to 24.
        uint64_t digits = random() % Sixteen;
        for (uint64_t cut = random() % 16; cut > 0; --cut) {
            digits /= 10;
        }
        if (round % 4 == 0) {
            for (uint64_t zeros = random() % 8; zeros > 0 && digits < Sixteen / 10; --zeros) {
                digits *= 10;
            }
        }
        char literal[48];
        std::snprintf(literal, sizeof literal, "%llue-%d", static_cast<unsigned long long>(digits),
                      static_cast<int>(random() % 25));
        double v = std::strtod(literal, nullptr);
        if (random() % 2 == 0) {
            v = -v;
        }
        check(v);
        check(std::nextafter(v, 0.0));
        check(std::nextafter(v, HUGE_VAL));
        check(static_cast<double>(round + 1) / 8);
        check(static_cast<double>(static_cast<int64_t>(random() % Sixteen) - static_cast<int64_t>(Sixteen / 2)));
        check(std::bit_cast<double>(random()));
    }
    // The edges of the short path's range and rounding: the exponents -4 and 14 and their
    // neighbours, 10^15 less a half, ties at the 16th digit, the float widths.
    for (double v : {0.0, 1e-4, 9.99999999999999e-5, 0.0001000000000000001, 0.000123456789012345, 999999999999999.0,
                     999999999999999.4, 999999999999999.5, 99999999999999.95, 1e14, 1e15, 1e15 - 1, 0.5, 0.1,
                     0.3, 0.30000000000000004, 1.0000000000000002, 123456789012344.5, 123456789012345.5,
                     9007199254740993.0, 4.35, 2.675, 1e-5, 1e16, 1e21, 1e22, 1e23,
                     std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::min(),
                     std::numeric_limits<double>::max(), std::numeric_limits<double>::epsilon(),
                     static_cast<double>(std::numeric_limits<float>::max()),
                     static_cast<double>(std::numeric_limits<float>::min()), static_cast<double>(0.1f),
                     std::numeric_limits<double>::infinity(), std::numeric_limits<double>::quiet_NaN()}) {
        for (double w : {v, -v, std::nextafter(v, 0.0), std::nextafter(v, HUGE_VAL)}) {
            check(w);
            check(-w);
        }
    }
    EXPECT_EQ(failures, 0u);
}

// Doubles that are binary fractions of a few places (whole numbers, halves, eighths, 2^-7ths:
// what the quickest way writes from the mantissa's integers, up to eight digits) at every place
// count and digit count, both signs, their neighbours one unit away, and the edges of that way
// (zero, 2^-7 and 2^-8, eight digits and nine, 10^8, 2^37), against the general conversion: into
// a buffer with room for any text, the smallest that takes the quick way, one a byte shorter, one
// exactly long enough for the text and one a byte short of it, narrow and wide.
TEST(TransferPlan, BinaryFractionsAsTextMatchTheGeneralConversion) {
    std::mt19937_64 random(20261216);
    std::vector<double> values = {
        0.0,       0x1p-7,     0x1p-8,        3 * 0x1p-8, 127 * 0x1p-7,       0.5,        12345.625,
        9.9921875, 99.9921875, 1234567.5,     9999999.5,  99999999.0,         99999999.5, 1e8,
        1e8 + 0.5, 0x1p27,     0x1p30 - 0.25, 0x1p37,     0x1p37 - 1.0 / 128, 0x1p52 + 1, 0x1p63,
        0x1p64};
    for (int places = 0; places <= 9; ++places) {
        for (int digits = 1; digits <= 10; ++digits) {
            for (int k = 0; k < 6; ++k) {
                uint64_t wholeLimit = 1;
                for (int d = places; d < digits; ++d) {
                    wholeLimit *= 10;
                }
                const uint64_t whole = random() % wholeLimit;
                const uint64_t fraction = places == 0 ? 0 : (random() % (uint64_t{1} << places)) | 1;
                values.push_back(static_cast<double>(whole) +
                                 std::ldexp(static_cast<double>(fraction), -places));
            }
        }
    }
    OneColumnStore doubles(TDataType::dtFloat, 0);
    for (const double value : values) {
        for (const double v : {value, -value, std::nextafter(value, 0.0), std::nextafter(value, HUGE_VAL)}) {
            doubles.Append(&v, 8);
        }
    }
    const std::vector<uint8_t*> rows = doubles.Rows();
    for (size_t r = 0; r < rows.size(); ++r) {
        double v;
        std::memcpy(&v, rows[r], 8);
        const auto size = static_cast<SQLLEN>(RegistryText(v).size());
        for (int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
            const SQLLEN unit = cType == SQL_C_WCHAR ? 2 : 1;
            for (SQLLEN bufferLength : {SQLLEN{64}, SQLLEN{22}, SQLLEN{21}, size + 1, size}) {
                const TOutcome plan = ThroughPlan(doubles, rows[r], cType, bufferLength * unit, true);
                const TOutcome general = ThroughVariant(doubles, rows[r], cType, bufferLength * unit, true);
                ASSERT_EQ(plan.Bytes, general.Bytes)
                    << std::hexfloat << v << " C type " << cType << " buffer " << bufferLength << ": "
                    << Shown(plan) << " against " << Shown(general);
                ASSERT_EQ(plan.Indicator, general.Indicator) << std::hexfloat << v;
                ASSERT_EQ(plan.State, general.State) << std::hexfloat << v;
            }
        }
    }
}

// Short decimals in every layout the short path writes (whole numbers, digits on both sides of
// the point, "0." and up to three zeros before the digits) and just outside its range, both
// signs, into a buffer with room for any short text, one with exactly room for the longest and
// one a byte shorter (the general cut), narrow and wide: the same bytes, length and state as the
// general conversion.
TEST(TransferPlan, ShortDecimalsInEveryLayoutMatchTheGeneralConversion) {
    std::mt19937_64 random(20261215);
    OneColumnStore doubles(TDataType::dtFloat, 0);
    for (int count = 1; count <= 15; ++count) {
        for (int exponent = -6; exponent <= 15; ++exponent) {
            for (int k = 0; k < 4; ++k) {
                std::string digits(1, static_cast<char>('1' + random() % 9));
                for (int d = 1; d < count; ++d) {
                    // Every other value ends in zeros: the fraction's go, a whole number's stay.
                    digits += k % 2 == 0 && d >= count / 2 ? '0' : static_cast<char>('0' + random() % 10);
                }
                const std::string literal = digits + "e" + std::to_string(exponent - count + 1);
                double v = std::strtod(literal.c_str(), nullptr);
                if (k >= 2) {
                    v = -v;
                }
                doubles.Append(&v, 8);
            }
        }
    }
    const std::vector<uint8_t*> rows = doubles.Rows();
    for (int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        const SQLLEN unit = cType == SQL_C_WCHAR ? 2 : 1;
        for (SQLLEN bufferLength : {SQLLEN{64} * unit, SQLLEN{22} * unit, SQLLEN{21} * unit}) {
            for (size_t r = 0; r < rows.size(); ++r) {
                const TOutcome plan = ThroughPlan(doubles, rows[r], cType, bufferLength, true);
                const TOutcome general = ThroughVariant(doubles, rows[r], cType, bufferLength, true);
                ASSERT_EQ(plan.Bytes, general.Bytes) << "row " << r << " C type " << cType << " buffer "
                                                     << bufferLength << ": " << Shown(plan) << " against "
                                                     << Shown(general);
                ASSERT_EQ(plan.Indicator, general.Indicator) << "row " << r;
                ASSERT_EQ(plan.State, general.State) << "row " << r;
            }
        }
    }
}

TEST(TransferPlan, TimestampsAsTextMatchTheGeneralConversion) {
    OneColumnStore stamps(TDataType::dtSQLTimeStamp, 0);
    const TSQLTimeStamp values[] = {
        {2024, 2, 29, 13, 45, 7, 123000000},
        {1, 1, 1, 0, 0, 0, 0},
        {9999, 12, 31, 23, 59, 59, 999999999},
        {1899, 12, 30, 0, 0, 0, 0},
        {1899, 12, 29, 23, 59, 59, 999000000},
        {1753, 1, 1, 12, 0, 0, 3000000},
        {1900, 1, 1, 0, 0, 0, 500000},
        {999, 6, 15, 8, 5, 9, 10000000},
        {2000, 10, 10, 10, 10, 10, 123456000},
        {0, 0, 0, 0, 0, 0, 0},
        {2023, 2, 29, 0, 0, 0, 0},
        {2024, 13, 1, 0, 0, 0, 0},
        {2024, 1, 1, 24, 0, 0, 0},
        {2024, 1, 1, 0, 60, 0, 0},
        {2024, 1, 1, 0, 0, 60, 0},
        {2024, 1, 1, 0, 0, 0, 1000000000},
        {10000, 1, 1, 0, 0, 0, 0},
        // Rows of one day, as a result mostly has them, then rows that differ from the day
        // before in one date part only: a day's text is made once per thread and taken again
        // while the next row's year, month and day are the same, so each row must still get its
        // own date, and a time of day no date value holds must still be refused on a day whose
        // text is at hand. Each row is written twice in a row (with and without an indicator),
        // so every one meets its own day once.
        {2024, 3, 15, 9, 30, 0, 250000000},
        {2024, 3, 15, 9, 30, 1, 0},
        {2024, 3, 15, 24, 0, 0, 0},
        {2024, 3, 15, 23, 60, 0, 0},
        {2024, 3, 15, 23, 59, 60, 0},
        {2024, 3, 15, 23, 59, 59, 1000000000},
        {2024, 3, 15, 23, 59, 59, 999999999},
        {2024, 3, 16, 0, 0, 0, 0},
        {2024, 4, 16, 0, 0, 0, 0},
        {2025, 4, 16, 0, 0, 0, 0},
        {2025, 2, 29, 0, 0, 0, 0},
        {2025, 2, 28, 0, 0, 0, 0},
        {0, 0, 0, 0, 0, 0, 0},
        {1899, 12, 30, 12, 0, 0, 0},
        {0, 0, 0, 12, 0, 0, 0},
        {2025, 2, 28, 1, 2, 3, 4000000},
    };
    for (const TSQLTimeStamp& v : values) {
        stamps.Append(&v, sizeof v);
    }
    stamps.Append<TSQLTimeStamp>(nullptr, 0);
    ExpectSameText(stamps);
    for (uint16_t subType : {BigDateTimeSubType, SmallDateTimeSubType}) {
        SCOPED_TRACE("kind " + std::to_string(subType));
        OneColumnStore kind(TDataType::dtSQLTimeStamp, 0, 0, subType);
        for (const TSQLTimeStamp& v : values) {
            kind.Append(&v, sizeof v);
        }
        ExpectSameText(kind);
    }
    // The structure: copied as it is stored; a stamp the store refuses throws on both paths.
    for (int16_t cType : {SQL_C_TYPE_TIMESTAMP, SQL_C_TIMESTAMP}) {
        ExpectSame(stamps, cType, 0);
    }
    EXPECT_EQ(FindDirectTransfer(*stamps.FieldDescs()[0], SQL_C_BINARY, false), nullptr);
}

// The texts of each date-time kind, written out: the plan and the general path share the
// formatting, so comparing the two would not see a wrong digit. Each into a buffer with room for
// it (narrow and wide) and into one a character short (cut, 01004).
TEST(TransferPlan, TimestampTextsOfEveryKindKeepTheirCharacters) {
    struct TStampText {
        uint16_t SubType;
        TSQLTimeStamp Stamp;
        std::string Text;
    };
    const TSQLTimeStamp afternoon{2024, 2, 29, 13, 45, 7, 123456789};
    const TSQLTimeStamp first{1, 1, 1, 0, 0, 0, 999999999};
    const TSQLTimeStamp last{9999, 12, 31, 23, 59, 59, 0};
    const TSQLTimeStamp early{999, 6, 5, 9, 5, 3, 7000000};
    const TSQLTimeStamp micro{2000, 10, 10, 10, 10, 10, 1000};
    const TSQLTimeStamp zero{0, 0, 0, 0, 0, 0, 0};
    const TStampText cases[] = {
        {0, afternoon, "2024-02-29 13:45:07.123"},
        {BigDateTimeSubType, afternoon, "2024-02-29 13:45:07.123456"},
        {SmallDateTimeSubType, afternoon, "2024-02-29 13:45:07"},
        {TimeSubType, afternoon, "13:45:07.123"},
        {BigTimeSubType, afternoon, "13:45:07.123456"},
        {0, first, "0001-01-01 00:00:00.999"},
        {BigDateTimeSubType, first, "0001-01-01 00:00:00.999999"},
        {SmallDateTimeSubType, first, "0001-01-01 00:00:00"},
        {0, last, "9999-12-31 23:59:59.000"},
        {BigDateTimeSubType, last, "9999-12-31 23:59:59.000000"},
        {0, early, "0999-06-05 09:05:03.007"},
        {BigDateTimeSubType, early, "0999-06-05 09:05:03.007000"},
        {TimeSubType, early, "09:05:03.007"},
        {BigTimeSubType, early, "09:05:03.007000"},
        {0, micro, "2000-10-10 10:10:10.000"},
        {BigDateTimeSubType, micro, "2000-10-10 10:10:10.000001"},
        {BigTimeSubType, micro, "10:10:10.000001"},
        {0, zero, "1899-12-30 00:00:00.000"},
        {SmallDateTimeSubType, zero, "1899-12-30 00:00:00"},
    };
    for (const TStampText& c : cases) {
        OneColumnStore store(TDataType::dtSQLTimeStamp, 0, 0, c.SubType);
        store.Append(&c.Stamp, sizeof c.Stamp);
        uint8_t* row = store.Rows()[0];
        const size_t size = c.Text.size();
        for (int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
            const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
            const SQLLEN exact = static_cast<SQLLEN>((size + 1) * unit);
            for (SQLLEN bufferLength : {exact, exact - static_cast<SQLLEN>(unit)}) {
                SCOPED_TRACE(c.Text + " kind " + std::to_string(c.SubType) +
                             (unit == 2 ? " wide" : " narrow") + " buffer " + std::to_string(bufferLength));
                const bool cut = bufferLength < exact;
                TOutcome want;
                want.Bytes.fill(0xEE);
                const size_t chars = cut ? size - 1 : size;
                for (size_t i = 0; i < chars; ++i) {
                    want.Bytes[i * unit] = static_cast<uint8_t>(c.Text[i]);
                    if (unit == 2) {
                        want.Bytes[i * unit + 1] = 0;
                    }
                }
                std::memset(want.Bytes.data() + chars * unit, 0, unit);
                const TOutcome got = ThroughPlan(store, row, cType, bufferLength, true);
                EXPECT_FALSE(got.Threw);
                EXPECT_EQ(got.State, cut ? TSQLState::ss01004 : TSQLState::ssSuccess);
                EXPECT_EQ(got.Indicator, static_cast<SQLLEN>(size * unit));
                EXPECT_EQ(got.Bytes, want.Bytes) << Shown(got);
            }
        }
    }
}

DB_NUMERIC Numeric(uint8_t precision, uint8_t scale, bool negative, unsigned __int128 magnitude) {
    DB_NUMERIC num{};
    num.precision = precision;
    num.scale = scale;
    num.sign = negative ? 0 : 1;
    SetDBNumericMagnitude(num, magnitude);
    return num;
}

TEST(TransferPlan, NumericsAsTextMatchTheGeneralConversion) {
    const unsigned __int128 max38 =
        static_cast<unsigned __int128>(10000000000000000000ull) * 10000000000000000000ull - 1;
    const DB_NUMERIC values[] = {
        Numeric(18, 4, false, 0),
        Numeric(18, 4, true, 0),
        Numeric(18, 4, false, 1),
        Numeric(18, 4, true, 1),
        Numeric(18, 4, false, 12345),
        Numeric(18, 4, true, 123450000),
        Numeric(18, 4, false, 10000),
        Numeric(18, 4, false, 999999999999999999ull),
        Numeric(18, 4, true, 999999999999999999ull),
        Numeric(18, 0, false, 42),
        Numeric(18, 0, true, 1000),
        Numeric(38, 0, false, max38),
        Numeric(38, 38, true, max38),
        Numeric(38, 10, false, max38),
        Numeric(38, 20, false, static_cast<unsigned __int128>(1) << 100),
        Numeric(5, 5, false, 10),
        Numeric(10, 2, false, 100),
        Numeric(10, 6, true, 1200),
        Numeric(19, 4, false, 10000000000000000000ull),
        // Either side of ten digits (below, the common narrow way builds the text itself) and of
        // the precision.
        Numeric(18, 4, true, 9999999999ull),
        Numeric(18, 4, false, 10000000000ull),
        Numeric(10, 4, true, 9999999999ull),
        Numeric(9, 4, false, 9999999999ull),
        Numeric(4, 4, false, 99999999ull),
        // Each way a magnitude below 2^64 is split into digits (8, 10, 16, 20 of them), at the
        // precision's edge, and zero at a scale other than the column's.
        Numeric(16, 4, false, 9999999999999999ull),
        Numeric(17, 4, true, 10000000000000000ull),
        Numeric(20, 0, true, 18446744073709551615ull),
        Numeric(20, 6, false, 10000000000000000000ull),
        Numeric(10, 2, true, 0),
        // Wider than its precision: reading it fails on both paths.
        Numeric(5, 0, false, 123456),
        Numeric(0, 0, true, 1),
        Numeric(15, 4, false, 9999999999999999ull),
        Numeric(19, 4, true, 18446744073709551615ull),
    };
    for (uint16_t scale : {0, 2, 4, 6, 10, 38}) {
        SCOPED_TRACE("column scale " + std::to_string(scale));
        OneColumnStore numerics(TDataType::dtODBCNumeric, 38, scale);
        for (const DB_NUMERIC& v : values) {
            numerics.Append(&v, sizeof v);
        }
        numerics.Append<DB_NUMERIC>(nullptr, 0);
        ExpectSameText(numerics);
        // Money: a count of ten-thousandths.
        OneColumnStore money(TDataType::dtBCD, 19, scale);
        for (int64_t v : {std::numeric_limits<int64_t>::min(), int64_t{-123456789}, int64_t{-1}, int64_t{0},
                          int64_t{1}, int64_t{10000}, int64_t{1234500}, std::numeric_limits<int64_t>::max()}) {
            money.Append(&v, sizeof v);
        }
        money.Append<int64_t>(nullptr, 0);
        ExpectSameText(money);
    }
}

// Exact numbers as text, pinned to their characters: numerics at every scale and both signs,
// at the 38-digit limit and across the 64-bit boundary of the magnitude, and money (a count of
// ten-thousandths) at its limits, through the plan and through the general conversion, narrow
// and wide, into a buffer exactly long enough (the whole text) and one byte short (a fraction
// digit less, 01004; a number with no fraction digit to lose is 22003).
struct TExactText {
    TDataType Type;
    uint16_t ColumnScale;
    DB_NUMERIC Numeric;  // dtODBCNumeric
    int64_t Money;       // dtBCD
    std::string Text;
};

// magnitude with `scale` fraction places, in fixed notation with a leading "0" before the point.
std::string FixedText(bool negative, unsigned __int128 magnitude, int scale) {
    std::string digits;
    do {
        digits.insert(digits.begin(), static_cast<char>('0' + static_cast<int>(magnitude % 10)));
        magnitude /= 10;
    } while (magnitude != 0);
    const bool zero = digits == "0";
    if (digits.size() <= static_cast<size_t>(scale)) {
        digits.insert(0, static_cast<size_t>(scale) + 1 - digits.size(), '0');
    }
    if (scale > 0) {
        digits.insert(digits.size() - static_cast<size_t>(scale), ".");
    }
    return (negative && !zero ? "-" : "") + digits;
}

void ExpectExactText(const TExactText& c) {
    OneColumnStore store(c.Type, c.Type == TDataType::dtBCD ? 19 : 38, c.ColumnScale);
    if (c.Type == TDataType::dtBCD) {
        store.Append(&c.Money, sizeof c.Money);
    } else {
        store.Append(&c.Numeric, sizeof c.Numeric);
    }
    uint8_t* row = store.Rows()[0];
    const size_t size = c.Text.size();
    const size_t whole = std::min(c.Text.find('.'), size);
    for (int16_t cType : {SQL_C_CHAR, SQL_C_WCHAR}) {
        const size_t unit = cType == SQL_C_WCHAR ? 2 : 1;
        const auto expected = [&](size_t chars) {
            TOutcome out;
            out.Bytes.fill(0xEE);
            for (size_t i = 0; i < chars; ++i) {
                out.Bytes[i * unit] = static_cast<uint8_t>(c.Text[i]);
                if (unit == 2) {
                    out.Bytes[i * unit + 1] = 0;
                }
            }
            std::memset(out.Bytes.data() + chars * unit, 0, unit);
            return out;
        };
        const SQLLEN exact = static_cast<SQLLEN>((size + 1) * unit);
        for (SQLLEN bufferLength : {exact, exact - 1}) {
            SCOPED_TRACE(c.Text + (cType == SQL_C_WCHAR ? " wide" : " narrow") + " buffer " +
                         std::to_string(bufferLength));
            const bool cut = bufferLength < exact;
            const TSQLState state = !cut ? TSQLState::ssSuccess : size - 1 >= whole ? TSQLState::ss01004
                                                                                    : TSQLState::ss22003;
            const TOutcome want = expected(cut ? size - 1 : size);
            for (const TOutcome& got : {ThroughPlan(store, row, cType, bufferLength, true),
                                        ThroughVariant(store, row, cType, bufferLength, true)}) {
                EXPECT_FALSE(got.Threw);
                EXPECT_EQ(got.State, state);
                if (state != TSQLState::ss22003) {
                    EXPECT_EQ(got.Indicator, static_cast<SQLLEN>(size * unit));
                    EXPECT_EQ(got.Bytes, want.Bytes) << Shown(got);
                }
            }
        }
    }
}

TEST(TransferPlan, ExactNumbersAsTextKeepTheirCharacters) {
    const unsigned __int128 max38 =
        static_cast<unsigned __int128>(10000000000000000000ull) * 10000000000000000000ull - 1;
    const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
    const auto numeric = [](uint16_t columnScale, uint8_t precision, uint8_t scale, bool negative,
                            unsigned __int128 magnitude, std::string text) {
        return TExactText{TDataType::dtODBCNumeric, columnScale, Numeric(precision, scale, negative, magnitude), 0,
                          std::move(text)};
    };
    const auto money = [](int64_t count, std::string text, uint16_t columnScale = 4) {
        return TExactText{TDataType::dtBCD, columnScale, DB_NUMERIC{}, count, std::move(text)};
    };
    std::vector<TExactText> cases = {
        numeric(4, 18, 4, false, 0, "0.0000"),
        numeric(4, 18, 4, true, 0, "0.0000"),
        numeric(4, 18, 4, false, 1, "0.0001"),
        numeric(4, 18, 4, true, 1, "-0.0001"),
        numeric(4, 18, 4, false, 12345, "1.2345"),
        numeric(4, 18, 4, true, 123450000, "-12345.0000"),
        numeric(4, 18, 4, false, 999999999999999999ull, "99999999999999.9999"),
        numeric(4, 18, 4, true, 999999999999999999ull, "-99999999999999.9999"),
        numeric(4, 20, 4, false, 10000000000000000000ull, "1000000000000000.0000"),
        numeric(0, 18, 0, false, 0, "0"),
        numeric(0, 18, 0, false, 42, "42"),
        numeric(0, 18, 0, true, 1000, "-1000"),
        numeric(0, 20, 0, false, two64 - 1, "18446744073709551615"),
        numeric(0, 20, 0, true, two64, "-18446744073709551616"),
        numeric(2, 21, 2, false, two64 + 1, "184467440737095516.17"),
        numeric(0, 38, 0, false, max38, "99999999999999999999999999999999999999"),
        numeric(0, 38, 0, true, max38, "-99999999999999999999999999999999999999"),
        numeric(10, 38, 10, false, max38, "9999999999999999999999999999.9999999999"),
        numeric(38, 38, 38, true, max38, "-0.99999999999999999999999999999999999999"),
        numeric(38, 38, 38, false, 1, "0.00000000000000000000000000000000000001"),
        numeric(38, 38, 38, false, 0, "0.00000000000000000000000000000000000000"),
        // The value's own scale differs from the column's: its trailing zeros go, then the
        // column's scale is filled up again.
        numeric(2, 10, 2, false, 100, "1.00"),
        numeric(2, 10, 6, true, 1200, "-0.0012"),
        numeric(5, 5, 5, false, 10, "0.00010"),
        numeric(0, 10, 3, false, 12500, "12.5"),
        numeric(4, 10, 0, true, 7, "-7.0000"),
        money(0, "0.0000"),
        money(1, "0.0001"),
        money(-1, "-0.0001"),
        money(10000, "1.0000"),
        money(-123456789, "-12345.6789"),
        money(1234500, "123.4500"),
        money(2147483647, "214748.3647"),
        money(-2147483648LL, "-214748.3648"),
        money(std::numeric_limits<int64_t>::max(), "922337203685477.5807"),
        money(std::numeric_limits<int64_t>::min(), "-922337203685477.5808"),
        // A decimal kept as money, its column's scale not the four places of the count.
        money(1234500, "123.45", 2),
        money(-123456789, "-12345.6789", 2),
        money(10000, "1", 0),
        money(-1, "-0.0001", 0),
        money(1234500, "123.450000", 6),
        money(-5, "-0.000500", 6),
        money(std::numeric_limits<int64_t>::min(), "-922337203685477.5808" + std::string(34, '0'), 38),
    };
    // Every scale, both signs: a 19-digit magnitude (one 64-bit word), the 38-digit limit,
    // either side of ten digits, where a 64-bit magnitude's upper half starts to count, and
    // magnitudes of 8, 9, 11, 12, 16, 17, 18 and 20 digits up to 2^64 - 1, where the digits of
    // a 64-bit magnitude come in one, two or three parts.
    for (uint8_t scale = 0; scale <= 38; ++scale) {
        for (bool negative : {false, true}) {
            for (unsigned __int128 magnitude :
                 {static_cast<unsigned __int128>(1234567890123456789ull), max38,
                  static_cast<unsigned __int128>(5), static_cast<unsigned __int128>(9999999999ull),
                  static_cast<unsigned __int128>(10000000000ull),
                  static_cast<unsigned __int128>(10000000001ull), static_cast<unsigned __int128>(99999999ull),
                  static_cast<unsigned __int128>(100000000ull),
                  static_cast<unsigned __int128>(12345678901ull),
                  static_cast<unsigned __int128>(987654321098ull),
                  static_cast<unsigned __int128>(9999999999999999ull),
                  static_cast<unsigned __int128>(10000000000000000ull),
                  static_cast<unsigned __int128>(123456789012345678ull), two64 - 1,
                  static_cast<unsigned __int128>(10000000000000000000ull)}) {
                cases.push_back(numeric(scale, 38, scale, negative, magnitude, FixedText(negative, magnitude, scale)));
            }
        }
    }
    for (const TExactText& c : cases) {
        ExpectExactText(c);
    }
}

// A numeric read as narrow text straight from its received cell (length byte, sign byte,
// big-endian magnitude, in an 18-byte slot) writes what the record the store makes of the cell
// writes row by row: the same bytes, length and state (a row whose state is not success is
// marked to be written again), the same exception for a magnitude wider than its precision and
// for a cell the store refuses. Every precision a cell's magnitude length reaches from 1 to 16
// bytes, the column's scale from 0 to 18, both signs and negative zero, magnitudes needing every
// byte count, whose upper bytes are zero, and past 2^64; buffers roomy, exactly long enough, one
// byte short and absent.
TEST(TransferPlan, NumericCellsWriteWhatTheirRecordsWrite) {
    struct TShape {
        uint8_t Precision;
        uint8_t Scale;
    };
    const TShape shapes[] = {{9, 0},  {9, 4},  {18, 4}, {18, 0},  {19, 18},
                             {19, 2}, {20, 8}, {38, 4}, {38, 18}, {38, 0}};
    const unsigned __int128 two64 = static_cast<unsigned __int128>(1) << 64;
    const unsigned __int128 magnitudes[] = {0,
                                            1,
                                            7,
                                            99999999,
                                            100000000,
                                            999999999,
                                            9999999999ull,
                                            123456789012ull,
                                            9999999999999999ull,
                                            10000000000000000ull,
                                            999999999999999999ull,
                                            1000000000000000000ull,
                                            10000000000000000000ull,
                                            two64 - 1,
                                            two64,
                                            two64 * 1000 + 17};
    // The magnitude's bytes, big-endian, in `bytes` bytes (leading zero bytes kept).
    const auto cellOf = [](bool negative, unsigned __int128 magnitude, size_t bytes) {
        std::array<uint8_t, 19> cell{};  // the null byte, then the slot
        cell.fill(0xC5);                 // the slot's bytes past the value are not the value's
        cell[0] = 0;
        cell[1] = static_cast<uint8_t>(1 + bytes);
        cell[2] = negative ? 1 : 0;
        for (size_t k = 0; k < bytes; ++k) {
            cell[3 + bytes - 1 - k] = static_cast<uint8_t>(magnitude >> (8 * k));
        }
        return cell;
    };
    for (const TShape& shape : shapes) {
        OneColumnStore store(TDataType::dtODBCNumeric, 38, shape.Scale);
        TFetchedCell at{.NullAt = 0,
                        .DataAt = 1,
                        .Form = TCellForm::cfNumeric,
                        .Precision = shape.Precision,
                        .Scale = shape.Scale};
        for (const unsigned __int128 magnitude : magnitudes) {
            size_t least = 0;
            while (least < 16 && (magnitude >> (8 * least)) != 0) {
                ++least;
            }
            for (size_t bytes :
                 {least, static_cast<size_t>(8), static_cast<size_t>(9), static_cast<size_t>(16)}) {
                if (bytes < least) {
                    continue;
                }
                for (bool negative : {false, true}) {
                    const std::array<uint8_t, 19> cell = cellOf(negative, magnitude, bytes);
                    const DB_NUMERIC record = DecodeNumeric(
                        shape.Precision, shape.Scale, std::span<const uint8_t>(cell.data() + 2, 1 + bytes));
                    store.Append(&record, sizeof record);
                    uint8_t* row = store.Rows().back();
                    for (SQLLEN bufferLength : {SQLLEN{64}, SQLLEN{0}, SQLLEN{-1}, SQLLEN{-2}}) {
                        // Buffers relative to the text: roomy, exactly long enough (-1), one
                        // byte short (-2), and none at all (0).
                        const TOutcome general = ThroughPlan(store, row, SQL_C_CHAR, 64, true);
                        const SQLLEN textLength = general.Threw ? 8 : general.Indicator;
                        const SQLLEN length = bufferLength < 0 ? textLength + 2 + bufferLength : bufferLength;
                        SCOPED_TRACE("precision " + std::to_string(shape.Precision) + " scale " +
                                     std::to_string(shape.Scale) + (negative ? " negative " : " ") +
                                     "magnitude " + std::to_string(static_cast<double>(magnitude)) + " in " +
                                     std::to_string(bytes) + " bytes, buffer " + std::to_string(length));
                        // The same binding read from the record (WriteRow) and from the cell.
                        const auto run = [&](bool fromCell, uint8_t& redo) {
                            TOutcome out;
                            out.Bytes.fill(0xEE);
                            const std::vector<TColumnBinding> bindings = {
                                TColumnBinding{},
                                TColumnBinding{SQL_C_CHAR, bufferLength == 0 ? nullptr : out.Bytes.data(),
                                               length, &out.Indicator}};
                            TTransferPlan plan;
                            plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
                            try {
                                if (fromCell) {
                                    EXPECT_TRUE(plan.ReadFromCells(1, at));
                                    plan.WriteRows(nullptr, 0, cell.data(), cell.size(), 1, 0, 0,
                                                   std::span<uint8_t>(&redo, 1));
                                } else {
                                    out.State = plan.WriteRow(store, row, 0, 0);
                                }
                            } catch (const Exception&) {
                                out.Threw = true;
                            }
                            return out;
                        };
                        uint8_t redo = 0;
                        const TOutcome want = run(false, redo);
                        const TOutcome got = run(true, redo);
                        EXPECT_EQ(got.Threw, want.Threw);
                        if (!want.Threw) {
                            EXPECT_EQ(redo != 0, want.State != TSQLState::ssSuccess);
                            EXPECT_EQ(got.Indicator, want.Indicator);
                            EXPECT_EQ(got.Bytes, want.Bytes) << Shown(got) << " against " << Shown(want);
                        }
                    }
                }
            }
        }
    }
    // A cell the store refuses (a length of 0, or past 17) is refused the same way when read
    // from the cell; a column whose records would hold another scale is not read from cells.
    OneColumnStore store(TDataType::dtODBCNumeric, 38, 4);
    for (const uint8_t length : {uint8_t{0}, uint8_t{18}}) {
        std::array<uint8_t, 24> cell{};
        cell[1] = length;
        std::array<char, 64> text{};
        SQLLEN indicator = 0;
        const std::vector<TColumnBinding> bindings = {
            TColumnBinding{}, TColumnBinding{SQL_C_CHAR, text.data(), SQLLEN{64}, &indicator}};
        TTransferPlan plan;
        plan.Build(store, bindings, SQL_BIND_BY_COLUMN);
        ASSERT_TRUE(plan.ReadFromCells(
            1, TFetchedCell{
                   .NullAt = 0, .DataAt = 1, .Form = TCellForm::cfNumeric, .Precision = 18, .Scale = 4}));
        uint8_t redo = 0;
        EXPECT_THROW(
            plan.WriteRows(nullptr, 0, cell.data(), cell.size(), 1, 0, 0, std::span<uint8_t>(&redo, 1)),
            Exception);
        EXPECT_THROW(DecodeNumeric(18, 4, std::span<const uint8_t>(cell.data() + 2, length)), Exception);
        TTransferPlan other;
        other.Build(store, bindings, SQL_BIND_BY_COLUMN);
        EXPECT_FALSE(other.ReadFromCells(
            1, TFetchedCell{
                   .NullAt = 0, .DataAt = 1, .Form = TCellForm::cfNumeric, .Precision = 18, .Scale = 2}));
    }
}

// SQLGetData's route of a column is found once per C type and dropped with the result: after
// Invalidate a column of another type gets its own routine, never the one kept for the last.
TEST(TransferPlan, GetDataRoutesFollowTheCTypeAndTheResult) {
    OneColumnStore int32s(TDataType::dtInt32, 0);
    const TFieldDesc& whole = *int32s.FieldDescs()[0];
    TTransferPlan plan;
    EXPECT_EQ(plan.GetDataRoute(int32s, 1, SQL_C_SLONG), FindDirectTransfer(whole, SQL_C_SLONG, false));
    EXPECT_EQ(plan.GetDataRoute(int32s, 1, SQL_C_CHAR), FindDirectTransfer(whole, SQL_C_CHAR, false));
    EXPECT_EQ(plan.GetDataRoute(int32s, 1, SQL_C_DEFAULT), FindDirectTransfer(whole, SQL_C_SLONG, false));
    EXPECT_NE(plan.GetDataRoute(int32s, 1, SQL_C_SLONG), nullptr);
    EXPECT_EQ(plan.GetDataRoute(int32s, 1, SQL_C_BINARY), nullptr) << "the general path";
    EXPECT_EQ(plan.GetDataRoute(int32s, 0, SQL_C_SLONG), nullptr);
    EXPECT_EQ(plan.GetDataRoute(int32s, 2, SQL_C_SLONG), nullptr);

    OneColumnStore texts(TDataType::dtString, 12);
    plan.Invalidate();
    EXPECT_EQ(plan.GetDataRoute(texts, 1, SQL_C_SLONG), nullptr) << "text into a number: the general path";
    EXPECT_EQ(plan.GetDataRoute(texts, 1, SQL_C_CHAR),
              FindDirectTransfer(*texts.FieldDescs()[0], SQL_C_CHAR, false));
}

// Row-wise: each row's values at base + row * structure size + bind offset.
TEST(TransferPlan, RowWiseStructuresAndTheBindOffsetPlaceEachRow) {
    OneColumnStore int32s(TDataType::dtInt32, 0);
    for (int32_t v : {7, 8, 9}) {
        int32s.Append(&v, 4);
    }
    struct Row {
        SQLINTEGER Value;
        SQLLEN Indicator;
    };
    std::array<Row, 5> rows{};
    const std::vector<TColumnBinding> bindings = {
        TColumnBinding{}, TColumnBinding{SQL_C_SLONG, &rows[0].Value, 0, &rows[0].Indicator}};
    TTransferPlan plan;
    plan.Build(int32s, bindings, sizeof(Row));
    const std::vector<uint8_t*> stored = int32s.Rows();
    for (size_t r = 0; r < stored.size(); ++r) {
        EXPECT_EQ(plan.WriteRow(int32s, stored[r], r, static_cast<SQLLEN>(2 * sizeof(Row))),
                  TSQLState::ssSuccess);
    }
    EXPECT_EQ(rows[0].Value, 0);
    EXPECT_EQ(rows[1].Value, 0);
    for (size_t r = 0; r < 3; ++r) {
        EXPECT_EQ(rows[2 + r].Value, static_cast<SQLINTEGER>(7 + r));
        EXPECT_EQ(rows[2 + r].Indicator, 4);
    }
    EXPECT_TRUE(plan.IsValidFor(sizeof(Row)));
    EXPECT_FALSE(plan.IsValidFor(SQL_BIND_BY_COLUMN));
}

// Column by column over a block of records (a direct read's bound arrays) against row by row:
// one column of each kind the plan has a loop of its own for (the routine inline) and of kinds
// it calls through the routine's pointer, NULLs among the values, in every layout (column-wise
// with a length/indicator, without one, with only one, row-wise behind a bind offset from a
// row in the middle of the rowset), into buffers roomy, short and empty. Once the rows WriteRows
// marks are written again by WriteRow, every byte, length and indicator is WriteRow's, and it
// marks exactly the rows WriteRow fails.
struct TColumnKind {
    std::string Name;
    std::unique_ptr<OneColumnStore> Store;
    std::vector<int16_t> CTypes;
};

template <class T>
void AppendAll(OneColumnStore& store, std::initializer_list<T> values) {
    store.Append<T>(nullptr, 0);
    size_t k = 0;
    for (const T& v : values) {
        store.Append(&v, sizeof v);
        if (++k % 3 == 0) {
            store.Append<T>(nullptr, 0);
        }
    }
}

std::vector<TColumnKind> ColumnKinds() {
    std::vector<TColumnKind> kinds;
    const auto add = [&](std::string name, std::vector<int16_t> cTypes, TDataType type, uint16_t length,
                         uint16_t scale = 0, uint16_t subType = 0) -> OneColumnStore& {
        kinds.push_back({std::move(name), std::make_unique<OneColumnStore>(type, length, scale, subType),
                         std::move(cTypes)});
        return *kinds.back().Store;
    };
    AppendAll<int16_t>(add("smallint", {SQL_C_CHAR, SQL_C_SBIGINT}, TDataType::dtInt16, 0),
                       {-32768, -1, 0, 99, 32767});
    AppendAll<int32_t>(add("int", {SQL_C_CHAR, SQL_C_SBIGINT, SQL_C_WCHAR}, TDataType::dtInt32, 0),
                       {std::numeric_limits<int32_t>::min(), -300, 0, 9, 1234567, 99999999,
                        std::numeric_limits<int32_t>::max()});
    AppendAll<int64_t>(add("bigint", {SQL_C_CHAR}, TDataType::dtInt64, 0),
                       {std::numeric_limits<int64_t>::min(), int64_t{-1}, int64_t{0},
                        int64_t{1000000000000000}, std::numeric_limits<int64_t>::max()});
    AppendAll<uint32_t>(add("unsigned int", {SQL_C_CHAR}, TDataType::dtUInt32, 0), {0u, 4000000000u, 77u});
    AppendAll<float>(add("real", {SQL_C_CHAR}, TDataType::dtSingle, 0), {1.5f, -0.1f, 3e38f});
    AppendAll<double>(add("float", {SQL_C_CHAR, SQL_C_WCHAR}, TDataType::dtFloat, 0),
                      {0.125, -1e300, 3.0, 1.0 / 3, 12345.678, -0.0});
    const std::initializer_list<TSQLTimeStamp> stamps = {
        {2024, 2, 29, 13, 45, 7, 123456789}, {2024, 2, 29, 23, 59, 59, 997000000},
        {9999, 12, 31, 23, 59, 59, 0},       {2024, 2, 29, 0, 0, 0, 0},
        {1753, 1, 1, 0, 0, 0, 3000000},      {2024, 3, 1, 0, 0, 0, 0}};
    AppendAll<TSQLTimeStamp>(add("datetime", {SQL_C_CHAR}, TDataType::dtSQLTimeStamp, 0), stamps);
    AppendAll<TSQLTimeStamp>(
        add("bigdatetime", {SQL_C_CHAR}, TDataType::dtSQLTimeStamp, 0, 0, BigDateTimeSubType), stamps);
    AppendAll<TSQLTimeStamp>(
        add("smalldatetime", {SQL_C_CHAR}, TDataType::dtSQLTimeStamp, 0, 0, SmallDateTimeSubType), stamps);
    const std::initializer_list<DB_NUMERIC> numerics = {
        Numeric(18, 4, false, 0), Numeric(18, 4, true, 12345), Numeric(18, 4, false, 9999999999),
        Numeric(18, 4, true, 999999999999999999ull), Numeric(18, 0, false, 42)};
    AppendAll<DB_NUMERIC>(add("numeric(38,4)", {SQL_C_CHAR}, TDataType::dtODBCNumeric, 38, 4), numerics);
    AppendAll<DB_NUMERIC>(add("numeric(38,20)", {SQL_C_CHAR}, TDataType::dtODBCNumeric, 38, 20), numerics);
    AppendAll<int64_t>(
        add("money", {SQL_C_CHAR}, TDataType::dtBCD, 19, 4),
        {std::numeric_limits<int64_t>::min(), int64_t{-123456789}, int64_t{0}, int64_t{10000}});
    OneColumnStore& texts = add("varchar(12)", {SQL_C_CHAR, SQL_C_WCHAR}, TDataType::dtString, 12);
    texts.Append<char>(nullptr, 0);
    for (const std::string text : {"", "a", "seven c", "eight ch", "twelve chars", "caf\xC3\xA9"}) {
        texts.Append(text.data(), static_cast<uint16_t>(text.size()));
    }
    texts.Append<char>(nullptr, 0);
    return kinds;
}

struct TBlockLayout {
    const char* Name;
    bool Data;
    bool Indicator;
    bool RowWise;
    SQLLEN Offset;
    size_t FirstRow;
};

TEST(TransferPlan, ColumnByColumnWritesWhatRowByRowWrites) {
    const TBlockLayout layouts[] = {
        {"column-wise", true, true, false, 0, 0},
        {"no indicator", true, false, false, 0, 0},
        {"indicator only", false, true, false, 0, 0},
        {"row-wise behind an offset", true, true, true, 24, 3},
    };
    for (TColumnKind& kind : ColumnKinds()) {
        OneColumnStore& store = *kind.Store;
        const std::vector<uint8_t*> rows = store.Rows();
        const auto recordSize = static_cast<size_t>(store.RecordSize());
        std::vector<uint8_t> records;
        for (const uint8_t* row : rows) {
            records.insert(records.end(), row, row + recordSize);
        }
        for (const int16_t cType : kind.CTypes) {
            for (const SQLLEN bufferLength : {SQLLEN{64}, SQLLEN{8}, SQLLEN{1}, SQLLEN{0}}) {
                for (const TBlockLayout& layout : layouts) {
                    SCOPED_TRACE(kind.Name + " as C type " + std::to_string(cType) + " into " +
                                 std::to_string(bufferLength) + " bytes, " + layout.Name);
                    const size_t count = layout.FirstRow + rows.size();
                    const size_t room = static_cast<size_t>(std::max<SQLLEN>(bufferLength, 16));
                    const size_t indicatorAt = (room + 7) / 8 * 8;
                    const size_t rowSize = indicatorAt + sizeof(SQLLEN);
                    const size_t dataBytes = layout.RowWise ? count * rowSize : count * room;
                    const int64_t bindType = layout.RowWise ? static_cast<int64_t>(rowSize)
                                                            : static_cast<int64_t>(SQL_BIND_BY_COLUMN);
                    struct TArea {
                        std::vector<uint8_t> Data;
                        std::vector<uint8_t> Indicators;
                        bool Threw = false;
                    };
                    const auto bind = [&](TArea& area) {
                        area.Data.assign(dataBytes + 64, 0xEE);
                        area.Indicators.assign(count * sizeof(SQLLEN) + 64, 0xEE);
                        uint8_t* const indicator =
                            layout.RowWise ? area.Data.data() + indicatorAt : area.Indicators.data();
                        return std::vector<TColumnBinding>{
                            TColumnBinding{},
                            TColumnBinding{
                                cType, layout.Data ? area.Data.data() : nullptr, bufferLength,
                                layout.Indicator ? reinterpret_cast<SQLLEN*>(indicator) : nullptr}};
                    };
                    TArea byRow;
                    std::vector<bool> failed(rows.size());
                    TTransferPlan rowPlan;
                    rowPlan.Build(store, bind(byRow), bindType);
                    try {
                        for (size_t r = 0; r < rows.size(); ++r) {
                            failed[r] = rowPlan.WriteRow(store, rows[r], layout.FirstRow + r,
                                                         layout.Offset) != TSQLState::ssSuccess;
                        }
                    } catch (const Exception&) {
                        byRow.Threw = true;
                    }
                    TArea byColumn;
                    TTransferPlan columnPlan;
                    columnPlan.Build(store, bind(byColumn), bindType);
                    ASSERT_TRUE(columnPlan.HasOnlyDirectSteps());
                    std::vector<uint8_t> redo(rows.size(), 0);
                    try {
                        columnPlan.WriteRows(records.data(), recordSize, nullptr, 0, rows.size(),
                                             layout.FirstRow, layout.Offset, redo);
                        for (size_t r = 0; r < rows.size(); ++r) {
                            if (redo[r] != 0) {
                                columnPlan.WriteRow(store, rows[r], layout.FirstRow + r, layout.Offset);
                            }
                        }
                    } catch (const Exception&) {
                        byColumn.Threw = true;
                    }
                    // No value here is one the store cannot read.
                    ASSERT_FALSE(byRow.Threw);
                    ASSERT_FALSE(byColumn.Threw);
                    for (size_t r = 0; r < rows.size(); ++r) {
                        EXPECT_EQ(redo[r] != 0, failed[r]) << "row " << r;
                    }
                    EXPECT_EQ(byColumn.Data, byRow.Data);
                    EXPECT_EQ(byColumn.Indicators, byRow.Indicators);
                }
            }
        }
    }
}

// Which bound columns a direct read may write: the stored form must be the C type's layout
// byte for byte, text must fit whole with its NUL, binary whole; anything else goes through the
// transfer plan.
TEST(DirectFetch, OnlyExactLayoutsAndBuffersBigEnoughGoDirect) {
    struct TCase {
        TDataType Type;
        uint16_t Length;
        int32_t Size;  // record bytes, as the record set lays the field out
        int16_t CType;
        SQLLEN BufferLength;
        bool Trimmed;
        bool Direct;
    };
    const TCase cases[] = {
        {TDataType::dtInt32, 0, 4, SQL_C_SLONG, 0, false, true},
        {TDataType::dtInt32, 0, 4, SQL_C_LONG, 0, false, true},
        {TDataType::dtInt32, 0, 4, SQL_C_SBIGINT, 0, false, false},
        {TDataType::dtInt32, 0, 4, SQL_C_CHAR, 64, false, false},
        {TDataType::dtInt32, 0, 4, SQL_C_DEFAULT, 0, false, false},  // resolved before it asks
        {TDataType::dtInt16, 0, 2, SQL_C_SSHORT, 0, false, true},
        {TDataType::dtInt64, 0, 8, SQL_C_SBIGINT, 0, false, true},
        {TDataType::dtUInt64, 0, 8, SQL_C_SBIGINT, 0, false, false},
        {TDataType::dtFloat, 0, 8, SQL_C_DOUBLE, 0, false, true},
        {TDataType::dtFloat, 0, 8, SQL_C_FLOAT, 0, false, false},
        {TDataType::dtSQLTimeStamp, 0, 16, SQL_C_TYPE_TIMESTAMP, 0, false, true},
        {TDataType::dtSQLTimeStamp, 0, 16, SQL_C_TYPE_DATE, 0, false, false},
        {TDataType::dtODBCNumeric, 18, 19, SQL_C_NUMERIC, 0, false, false},
        {TDataType::dtString, 40, 41, SQL_C_CHAR, 41, false, true},
        {TDataType::dtString, 40, 41, SQL_C_CHAR, 40, false, false},  // no room for the NUL
        {TDataType::dtString, 40, 41, SQL_C_CHAR, 41, true, false},   // trimmed text
        {TDataType::dtString, 40, 41, SQL_C_WCHAR, 200, false, false},
        {TDataType::dtVarBytes, 6, 8, SQL_C_BINARY, 6, false, true},
        {TDataType::dtVarBytes, 6, 8, SQL_C_BINARY, 5, false, false},
    };
    for (const TCase& c : cases) {
        SCOPED_TRACE(std::to_string(static_cast<int>(c.Type)) + " as " + std::to_string(c.CType) + " into " +
                     std::to_string(c.BufferLength));
        TCRFieldDesc field;
        field.SetDataType(c.Type);
        field.FLength = c.Length;
        field.FSize = c.Size;
        EXPECT_EQ(FitsDirectFetch(field, c.CType, c.BufferLength, c.Trimmed), c.Direct);
    }
    // A field of the plain store (no record-set field) has no stored form to hand out.
    TFieldDesc plain;
    plain.SetDataType(TDataType::dtInt32);
    plain.FSize = 4;
    EXPECT_FALSE(FitsDirectFetch(plain, SQL_C_SLONG, 0, false));
}

// ---- parameters: the declared-type conversion against the converter registry ----

// A value of an application's buffer in both forms the parameter path reads: its C bytes (for
// the registry) and the declared-type conversion's reading of them.
struct TParamCase {
    std::string Name;
    int16_t CType;
    std::string Bytes;
    TCValue Value;
};

template <class T>
TParamCase Fixed(std::string name, int16_t cType, T v) {
    TParamCase c{std::move(name), cType, std::string(reinterpret_cast<const char*>(&v), sizeof v), {}};
    if constexpr (std::is_floating_point_v<T>) {
        c.Value.Kind = TCValue::TKind::Double;
        c.Value.Double = static_cast<double>(v);
        c.Value.Single = sizeof(T) == 4;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
        c.Value.Kind = TCValue::TKind::Unsigned;
        c.Value.Unsigned = v;
    } else if constexpr (std::is_same_v<T, SQL_TIMESTAMP_STRUCT>) {
        c.Value.Kind = TCValue::TKind::TimeStamp;
        c.Value.Stamp = TSQLTimeStamp{static_cast<uint16_t>(v.year), v.month, v.day, v.hour, v.minute, v.second, v.fraction};
    } else {
        c.Value.Kind = TCValue::TKind::Signed;
        c.Value.Signed = static_cast<int64_t>(v);
    }
    return c;
}

TParamCase TextCase(std::string name, std::string text) {
    TParamCase c{std::move(name), SQL_C_CHAR, text, {}};
    c.Value.Kind = TCValue::TKind::Text;
    c.Value.Text = std::move(text);
    return c;
}

// A value in one comparable form: numbers exactly, decimals and text as text, timestamps by
// their fields.
std::string Canon(const TVariant& v) {
    char text[64];
    if (VarIsSQLTimeStamp(v)) {
        const TSQLTimeStamp t = VarToSQLTimeStamp(v);
        std::snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u.%09u", t.Year, t.Month, t.Day, t.Hour,
                      t.Minute, t.Second, t.Fractions);
        return text;
    }
    switch (v.VarType()) {
        case TVarType::varSingle:
        case TVarType::varDouble: std::snprintf(text, sizeof text, "%a", v.AsDouble()); return text;
        case TVarType::varDecimal: return BcdToStr(v.AsBcd());
        case TVarType::varBoolean: return v.AsBoolean() ? "1" : "0";
        case TVarType::varDate: return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", v.AsDateTime());
        case TVarType::varUInt64: return std::to_string(v.AsUInt64());
        case TVarType::varString:
        case TVarType::varUString: return "'" + v.AsString() + "'";
        default: return std::to_string(v.AsInt64());
    }
}

struct TDeclared {
    int16_t SqlType;
    uint64_t ColumnSize;
    int16_t Digits;
    TDataType Internal;  // the registry's type of it
};

// Where ODBC's rule and the registry's routine part, the rule the declared-type conversion keeps
// (each pinned against the server by the parameter matrix); nullptr where both must agree.
const char* OdbcRuleOf(const TParamCase& c, const TDeclared& d, TSQLState ours) {
    if (d.SqlType == SQL_BIT) {
        // The registry takes any value but zero as true.
        return "a bit is 0 or 1; a fraction 22001, another number 22003";
    }
    if (d.SqlType == SQL_NUMERIC && ours == TSQLState::ss01S07) {
        // The registry answers a fraction beyond the scale with 22003 (csInvalidValueScale).
        return "fraction digits beyond the scale are dropped with 01S07";
    }
    if (ours == TSQLState::ss22003 && c.CType == SQL_C_DOUBLE) {
        // The registry names the dropped fraction first and stores the range's limit.
        return "a value outside the type is 22003 before its fraction";
    }
    if (d.SqlType == SQL_REAL && ours == TSQLState::ssSuccess) {
        const double v = c.Value.Kind == TCValue::TKind::Text ? std::strtod(c.Value.Text.c_str(), nullptr) : c.Value.Double;
        if (std::fabs(v) > 3.4e38) {
            // The registry's single range ends at 3.4E38, below FLT_MAX.
            return "a REAL takes any value whose nearest float is finite, FLT_MAX's texts among them";
        }
    }
    if (d.SqlType == SQL_BIGINT && c.CType == SQL_C_UBIGINT) {
        return "beyond bigint a whole number goes as unsigned bigint";
    }
    if (d.SqlType == SQL_VARCHAR && c.CType == SQL_C_TYPE_TIMESTAMP) {
        // The registry's text of a timestamp has no fraction.
        return "a timestamp as ODBC's literal with its fraction";
    }
    if (d.SqlType == SQL_VARCHAR && c.Value.Kind == TCValue::TKind::Double && c.Value.Double == 0 &&
        std::signbit(c.Value.Double)) {
        // The registry writes "0" for both zeros.
        return "a negative zero's text keeps its sign, as a column's does";
    }
    if (d.SqlType == SQL_VARCHAR && (c.CType == SQL_C_NUMERIC || c.CType == SQL_C_TYPE_DATE)) {
        return "a structure into text is the registry's own conversion (CStructToValue)";
    }
    if (d.SqlType == SQL_TYPE_DATE && ours == TSQLState::ss22008) {
        // The registry drops the time of day with 01S07.
        return "a timestamp with a time of day is no date: 22008";
    }
    return nullptr;
}

// Every number C type, text and the timestamp structure into every declared kind that the
// declared-type conversion serves: the same value and the same state as the registry's routine
// from the C type to the declared type's internal type, at the edges of each range (22003),
// fractions dropped (01S07) and text that is no number (22018). Where ODBC's rule and the
// registry's differ, the rule stands and the case is listed with its reason.
TEST(ParameterTransfer, EveryCTypeMatchesTheRegistryPath) {
    SQL_TIMESTAMP_STRUCT stamp{2024, 2, 29, 13, 45, 7, 123000000};
    std::vector<TParamCase> values = {
        Fixed("int32 max", SQL_C_SLONG, std::numeric_limits<int32_t>::max()),
        Fixed("int32 min", SQL_C_SLONG, std::numeric_limits<int32_t>::min()),
        Fixed("int32 300", SQL_C_SLONG, int32_t{300}),
        Fixed("int32 -1", SQL_C_SLONG, int32_t{-1}),
        Fixed("int16 -32768", SQL_C_SSHORT, int16_t{-32768}),
        Fixed("uint16 65535", SQL_C_USHORT, uint16_t{65535}),
        Fixed("int8 -128", SQL_C_STINYINT, int8_t{-128}),
        Fixed("uint8 255", SQL_C_UTINYINT, uint8_t{255}),
        Fixed("uint32 max", SQL_C_ULONG, std::numeric_limits<uint32_t>::max()),
        Fixed("int64 min", SQL_C_SBIGINT, std::numeric_limits<int64_t>::min()),
        Fixed("int64 2^40", SQL_C_SBIGINT, int64_t{1} << 40),
        Fixed("uint64 max", SQL_C_UBIGINT, std::numeric_limits<uint64_t>::max()),
        Fixed("double 2.5", SQL_C_DOUBLE, 2.5),
        Fixed("double -0.75", SQL_C_DOUBLE, -0.75),
        Fixed("double third", SQL_C_DOUBLE, 1.0 / 3),
        Fixed("double 1e20", SQL_C_DOUBLE, 1e20),
        Fixed("double 3e38", SQL_C_DOUBLE, 3e38),
        Fixed("double 1e300", SQL_C_DOUBLE, 1e300),
        Fixed("double 40000.5", SQL_C_DOUBLE, 40000.5),
        Fixed("double -0", SQL_C_DOUBLE, -0.0),
        Fixed("double 1e-5", SQL_C_DOUBLE, 1e-5),
        Fixed("double 3.40282347e+38", SQL_C_DOUBLE, 3.40282347e+38),
        Fixed("double -3.5e38", SQL_C_DOUBLE, -3.5e38),
        Fixed("float 0.1", SQL_C_FLOAT, 0.1f),
        Fixed("float 1.5", SQL_C_FLOAT, 1.5f),
        Fixed("float 1e20", SQL_C_FLOAT, 1e20f),
        Fixed("float 1e-5", SQL_C_FLOAT, 1e-5f),
        Fixed("float min", SQL_C_FLOAT, -std::numeric_limits<float>::min()),
        Fixed("bit 1", SQL_C_BIT, uint8_t{1}),
        TextCase("text 42", "42"),
        TextCase("text -7.25", "-7.25"),
        TextCase("text 1e3", "1e3"),
        TextCase("text abc", "abc"),
        TextCase("text 99999999999", "99999999999"),
        TextCase("text 3.4028235E38", "3.4028235E38"),
        TextCase("text -3.5E38", "-3.5E38"),
        Fixed("timestamp", SQL_C_TYPE_TIMESTAMP, stamp),
    };
    // 123.45 and -0.5 as SQL_NUMERIC_STRUCT (the declared-type conversion reads its digits).
    for (const auto& [digits, scale, sign, units] :
         {std::tuple<const char*, int, int, int>{"123.45", 2, 1, 12345}, {"-0.5", 1, 0, 5}}) {
        SQL_NUMERIC_STRUCT numeric{};
        numeric.precision = 10;
        numeric.scale = static_cast<SQLSCHAR>(scale);
        numeric.sign = static_cast<SQLCHAR>(sign);
        numeric.val[0] = static_cast<SQLCHAR>(units & 0xFF);
        numeric.val[1] = static_cast<SQLCHAR>(units >> 8);
        TParamCase c{std::string("numeric ") + digits, SQL_C_NUMERIC,
                     std::string(reinterpret_cast<const char*>(&numeric), sizeof numeric), {}};
        c.Value.Kind = TCValue::TKind::Decimal;
        c.Value.Text = digits;
        values.push_back(std::move(c));
    }
    SQL_DATE_STRUCT day{2023, 12, 31};
    TParamCase date{"date", SQL_C_TYPE_DATE, std::string(reinterpret_cast<const char*>(&day), sizeof day), {}};
    date.Value.Kind = TCValue::TKind::Date;
    date.Value.Stamp = TSQLTimeStamp{2023, 12, 31, 0, 0, 0, 0};
    values.push_back(std::move(date));
    const TDeclared declared[] = {
        {SQL_INTEGER, 10, 0, TDataType::dtInt32},    {SQL_SMALLINT, 5, 0, TDataType::dtInt16},
        {SQL_TINYINT, 3, 0, TDataType::dtUInt8},     {SQL_BIGINT, 19, 0, TDataType::dtInt64},
        {SQL_DOUBLE, 15, 0, TDataType::dtFloat},     {SQL_REAL, 7, 0, TDataType::dtSingle},
        {SQL_NUMERIC, 10, 2, TDataType::dtFMTBCD},   {SQL_NUMERIC, 38, 0, TDataType::dtFMTBCD},
        {SQL_BIT, 1, 0, TDataType::dtBoolean},       {SQL_VARCHAR, 0, 0, TDataType::dtString},
        {SQL_TYPE_TIMESTAMP, 23, 3, TDataType::dtSQLTimeStamp}, {SQL_TYPE_DATE, 10, 0, TDataType::dtDate},
    };
    size_t compared = 0;
    std::vector<std::string> differences;
    for (const TDeclared& d : declared) {
        for (const TParamCase& c : values) {
            TVariant value;
            TDataType dataType = TDataType::dtUnknown;
            const TSQLState ours = ToDeclaredType(c.Value, d.SqlType, d.ColumnSize, d.Digits, value, dataType);
            TParamValue registry;
            const std::optional<TConvertStatus> status =
                CValueToInternal(c.Bytes.data(), c.Bytes.size(), c.CType, d.Internal,
                                 static_cast<int32_t>(d.ColumnSize), d.Digits, registry);
            ASSERT_TRUE(status.has_value()) << c.Name;
            const TSQLState theirs = ConvertStatusState(*status);
            const std::string ourText = ours < TSQLState::ss07006 ? Canon(value) : std::string("-");
            const std::string theirText = theirs < TSQLState::ss07006 ? Canon(registry.Value) : std::string("-");
            if (OdbcRuleOf(c, d, ours) != nullptr) {
                continue;
            }
            ++compared;
            if (ours != theirs || ourText != theirText) {
                differences.push_back(c.Name + " as SQL type " + std::to_string(d.SqlType) + ": ours " +
                                      std::to_string(static_cast<int>(ours)) + " " + ourText + ", registry " +
                                      std::to_string(static_cast<int>(theirs)) + " " + theirText);
            }
        }
    }
    for (const std::string& line : differences) {
        ADD_FAILURE() << line;
    }
    EXPECT_GE(compared, 200u);
}

// One text rule for a double or a real, sent or fetched: a SQL_C_DOUBLE or SQL_C_FLOAT
// parameter declared as a character type goes as the text a column of its type reads as (the
// direct routine's), for the edges of each type, the texts the two used to write apart
// ("1e+20", "1e-05", a negative zero's "0") and random bit patterns (seeded).
TEST(ParameterTransfer, FloatingPointTextIsTheFetchedText) {
    std::mt19937_64 random(20261219);
    std::vector<double> doubles = {-0.0, 0.0, 1e20, 1e-5, 1e-6, 1e15, 0.1, 1.0 / 3, -2.5,
                                   std::numeric_limits<double>::max(), std::numeric_limits<double>::min(),
                                   std::numeric_limits<double>::denorm_min()};
    std::vector<float> floats = {-0.0f, 0.0f, 1e20f, 1e-5f, 1e-4f, 1e10f, 0.1f, -1.17549435e-38f, 3.4028235e38f,
                                 1e-45f, 16777216.0f, 99999992.0f, -0.000102665195f, -1.29366775e-27f};
    for (int i = 0; i < 2000; ++i) {
        doubles.push_back(std::bit_cast<double>(random()));
        floats.push_back(std::bit_cast<float>(static_cast<uint32_t>(random())));
    }
    OneColumnStore doubleColumn(TDataType::dtFloat, 0);
    OneColumnStore realColumn(TDataType::dtSingle, 0);
    const TDirectTransfer doubleRoutine = FindDirectTransfer(*doubleColumn.FieldDescs()[0], SQL_C_CHAR, false);
    const TDirectTransfer realRoutine = FindDirectTransfer(*realColumn.FieldDescs()[0], SQL_C_CHAR, false);
    ASSERT_NE(doubleRoutine, nullptr);
    ASSERT_NE(realRoutine, nullptr);
    size_t failures = 0;
    const auto check = [&](const TCValue& source, const void* stored, size_t size, TDirectTransfer routine) {
        if (!std::isfinite(source.Double)) {
            return;
        }
        char fetched[64];
        SQLLEN length = -1;
        ASSERT_EQ(routine(static_cast<const uint8_t*>(stored), static_cast<uint16_t>(size), fetched,
                          sizeof fetched, &length),
                  TSQLState::ssSuccess);
        TVariant value;
        TDataType dataType = TDataType::dtUnknown;
        ASSERT_EQ(ToDeclaredType(source, SQL_VARCHAR, 0, 0, value, dataType), TSQLState::ssSuccess);
        const std::string sent = value.AsString();
        if (sent != std::string(fetched, static_cast<size_t>(length)) && ++failures <= 10) {
            ADD_FAILURE() << std::hexfloat << source.Double << (source.Single ? " as a float" : "") << ": sent \""
                          << sent << "\", fetched \"" << fetched << "\"";
        }
    };
    for (const double v : doubles) {
        TCValue source;
        source.Kind = TCValue::TKind::Double;
        source.Double = v;
        check(source, &v, sizeof v, doubleRoutine);
    }
    for (const float v : floats) {
        TCValue source;
        source.Kind = TCValue::TKind::Double;
        source.Double = static_cast<double>(v);
        source.Single = true;
        check(source, &v, sizeof v, realRoutine);
    }
    EXPECT_EQ(failures, 0u);
}

}  // namespace
}  // namespace halvik
