// Descriptors through the exports: header and record fields, the type rules, records,
// copies; and the type-mapping tables.

#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <string>
#include <vector>

#include "base/Exceptions.h"
#include "odbc/ODBC_Common.h"
#include "odbc/ODBC_Descriptors.h"
#include "odbc/ODBC_Types.h"
#include "tests/odbc/OdbcTestClasses.h"

namespace halvik {
namespace {

using test::ReadDiagnostics;

// ODBC passes integer field values in the same pointer argument as addresses, so the number itself
// travels as the pointer and nothing is dereferenced. Taking intptr_t keeps the full width and the
// sign, which the range tests need for values such as 65546 and -1.
SQLPOINTER DescIntAttr(intptr_t value) {
    return reinterpret_cast<SQLPOINTER>(value);
}

// A connected handle tree with one explicit descriptor.
class Descriptors : public testing::Test {
protected:
    // Collects the handles of the statement's four automatic descriptors: application row and
    // parameter, implementation row and parameter. A failed assertion here makes googletest skip
    // the test body, so no test runs on null handles.
    void SetUp() override {
        ASSERT_NE(FTree.Stmt, nullptr);
        ASSERT_EQ(SQLAllocHandle(SQL_HANDLE_DESC, FTree.Dbc, &FDesc), SQL_SUCCESS);
        auto statement = FindHandle<TODBCStatement>(FTree.Stmt);
        FArd = statement->ARD()->Handle();
        FApd = statement->APD()->Handle();
        FIrd = statement->IRD()->Handle();
        FIpd = statement->IPD()->Handle();
    }
    // Returns the SQLSTATEs in record order, empty when the last call left none. Comparing the
    // whole vector also catches an extra record. Read it straight after the call under test,
    // because ODBC replaces a handle's diagnostics on later calls.
    std::vector<std::string> States(SQLHDESC desc) {
        std::vector<std::string> states;
        for (const auto& record : ReadDiagnostics(SQL_HANDLE_DESC, desc)) {
            states.push_back(record.State);
        }
        return states;
    }
    // T must be as wide as the field, because the driver writes that many bytes whatever length is
    // passed, here 0. The value starts at zero, so a failed read returns zero after recording the
    // failure; ASSERT cannot be used in a function that returns a value.
    template <class T>
    T Get(SQLHDESC desc, SQLSMALLINT record, SQLSMALLINT field) {
        T value{};
        EXPECT_EQ(SQLGetDescField(desc, record, field, &value, 0, nullptr), SQL_SUCCESS) << field;
        return value;
    }
    // Goes behind the handle to the object, for checks that no export offers, such as row
    // addresses and bookmark records. The handle must be a live descriptor, since the lookup
    // result is dereferenced at once.
    TODBCDescriptors& Object(SQLHDESC desc) { return *FindHandle<TODBCDescriptors>(desc); }

    test::THandleTree FTree;
    SQLHDESC FDesc = nullptr;
    SQLHDESC FArd = nullptr, FApd = nullptr, FIrd = nullptr, FIpd = nullptr;
};

// One field read: record 0 selects a header field, width is the number of bytes the driver should
// write, and value is compared only in those bytes.
struct TDescWidthCase {
    const char* name;
    SQLSMALLINT record;
    SQLSMALLINT field;
    size_t width;
    uint64_t value;
};

TEST_F(Descriptors, FieldsAreWrittenWithTheirWidths) {
    // Setting one field creates record 1, which gives the count of 1 below. The numeric type also
    // brings its own defaults, precision 38 and radix 10, without either being set.
    ASSERT_EQ(SQLSetDescField(FDesc, 1, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_NUMERIC), 0), SQL_SUCCESS);
    const TDescWidthCase cases[] = {
        {"Count", 0, SQL_DESC_COUNT, 2, 1},
        {"AllocType", 0, SQL_DESC_ALLOC_TYPE, 2, SQL_DESC_ALLOC_USER},
        {"ArraySize", 0, SQL_DESC_ARRAY_SIZE, 8, 1},
        {"BindType", 0, SQL_DESC_BIND_TYPE, 4, SQL_BIND_BY_COLUMN},
        {"ConciseType", 1, SQL_DESC_CONCISE_TYPE, 2, SQL_C_NUMERIC},
        {"Precision", 1, SQL_DESC_PRECISION, 2, 38},
        {"Radix", 1, SQL_DESC_NUM_PREC_RADIX, 4, 10},
        {"IntervalPrecision", 1, SQL_DESC_DATETIME_INTERVAL_PRECISION, 4, 0},
        {"OctetLength", 1, SQL_DESC_OCTET_LENGTH, 8, static_cast<uint64_t>(-1)},
        {"Length", 1, SQL_DESC_LENGTH, 8, 0},
    };
    for (const TDescWidthCase& c : cases) {
        SCOPED_TRACE(c.name);
        std::array<uint8_t, 16> buffer;
        buffer.fill(0xFF);
        ASSERT_EQ(SQLGetDescField(FDesc, c.record, c.field, buffer.data(), sizeof(buffer), nullptr),
                  SQL_SUCCESS);
        // Only the first width bytes are copied into a zeroed 64-bit value, which reads the number
        // correctly on a little-endian machine.
        uint64_t value = 0;
        std::memcpy(&value, buffer.data(), c.width);
        // For a 2-byte field the mask is (1 << 16) - 1 = 0xFFFF. Eight-byte fields are kept out of
        // this branch because shifting a 64-bit value by 64 is undefined.
        if (c.width < 8) {
            value &= (uint64_t{1} << (8 * c.width)) - 1;
        }
        EXPECT_EQ(value, c.width < 8 ? c.value & ((uint64_t{1} << (8 * c.width)) - 1) : c.value);
        // The filler must survive behind the field. A 2-byte count written as 4 bytes would change
        // bytes 2 and 3 here, and in an application it would overwrite a neighbouring variable.
        for (size_t i = c.width; i < buffer.size(); ++i) {
            EXPECT_EQ(buffer[i], 0xFF) << "byte " << i;
        }
    }
    // A statement's own descriptors are automatic.
    EXPECT_EQ(Get<SQLSMALLINT>(FArd, 0, SQL_DESC_ALLOC_TYPE), SQL_DESC_ALLOC_AUTO);
}

TEST_F(Descriptors, TypeRules) {
    // SQL_C_CHAR: length 1, precision 0, octet length derived (2), binding dropped.
    int buffer = 0;
    // The record is typed and bound first, so that the later change to SQL_C_CHAR has a binding to
    // drop.
    ASSERT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_TYPE, DescIntAttr(SQL_C_LONG), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_DATA_PTR, &buffer, 0), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLPOINTER>(FArd, 1, SQL_DESC_DATA_PTR), &buffer);
    ASSERT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_TYPE, DescIntAttr(SQL_C_CHAR), 0), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLPOINTER>(FArd, 1, SQL_DESC_DATA_PTR), nullptr);
    EXPECT_EQ(Get<SQLULEN>(FArd, 1, SQL_DESC_LENGTH), 1u);
    // One character plus its terminator. The same derivation turns a length of 10 into 11 in
    // ApplicationValueSizeIsTheBufferSize.
    EXPECT_EQ(Get<SQLLEN>(FArd, 1, SQL_DESC_OCTET_LENGTH), 2);
    // Concise date-time and interval types split into verbose type and code.
    struct Case {
        // The code that is set, followed by the fields expected back. conciseBack differs from
        // concise only for the ODBC 2 codes, which read back as their ODBC 3 equivalents.
        SQLSMALLINT concise;
        SQLSMALLINT type, code, precision, conciseBack;
    };
    for (const Case& c :
         {Case{SQL_C_TYPE_TIMESTAMP, SQL_DATETIME, SQL_CODE_TIMESTAMP, 6, SQL_C_TYPE_TIMESTAMP},
          Case{SQL_C_INTERVAL_DAY_TO_SECOND, SQL_INTERVAL, SQL_CODE_DAY_TO_SECOND, 6,
               SQL_C_INTERVAL_DAY_TO_SECOND},
          // The ODBC 2 codes are concise types too.
          Case{SQL_C_DATE, SQL_DATETIME, SQL_CODE_DATE, 0, SQL_C_TYPE_DATE},
          Case{SQL_C_TIME, SQL_DATETIME, SQL_CODE_TIME, 6, SQL_C_TYPE_TIME},
          Case{SQL_C_TIMESTAMP, SQL_DATETIME, SQL_CODE_TIMESTAMP, 6, SQL_C_TYPE_TIMESTAMP}}) {
        SCOPED_TRACE(c.concise);
        // The field matters as much as the number: SQL_C_DATE and SQL_DATETIME are both 9 in the
        // ODBC headers. Set as a concise type, 9 means a date; set as SQL_DESC_TYPE, as done for
        // record 3 below, it is the verbose type that still needs a code.
        ASSERT_EQ(SQLSetDescField(FDesc, 2, SQL_DESC_CONCISE_TYPE, DescIntAttr(c.concise), 0), SQL_SUCCESS);
        EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 2, SQL_DESC_TYPE), c.type);
        EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 2, SQL_DESC_DATETIME_INTERVAL_CODE), c.code);
        EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 2, SQL_DESC_CONCISE_TYPE), c.conciseBack);
        EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 2, SQL_DESC_PRECISION), c.precision);
        // The data pointer check accepts the record.
        EXPECT_EQ(SQLSetDescField(FDesc, 2, SQL_DESC_DATA_PTR, &buffer, 0), SQL_SUCCESS);
        // Every case uses record 2, so it is reset between cases. Otherwise the code or precision
        // left by one timestamp case could make the next one pass.
        SQLSetDescField(FDesc, 2, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_DEFAULT), 0);
    }
    EXPECT_EQ(Get<SQLINTEGER>(FArd, 1, SQL_DESC_DATETIME_INTERVAL_PRECISION), 0);
    // A concise code is not a verbose type; SQL_DATETIME with code 3 is a timestamp.
    EXPECT_EQ(SQLSetDescField(FDesc, 3, SQL_DESC_TYPE, DescIntAttr(SQL_TYPE_TIMESTAMP), 0), SQL_ERROR);
    EXPECT_EQ(States(FDesc), (std::vector<std::string>{"HY021"}));
    ASSERT_EQ(SQLSetDescField(FDesc, 3, SQL_DESC_TYPE, DescIntAttr(SQL_DATETIME), 0), SQL_SUCCESS);
    // The verbose type has to come first: the code only has a meaning within SQL_DATETIME, and the
    // two together give the concise type.
    ASSERT_EQ(SQLSetDescField(FDesc, 3, SQL_DESC_DATETIME_INTERVAL_CODE, DescIntAttr(SQL_CODE_TIMESTAMP), 0),
              SQL_SUCCESS);
    EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 3, SQL_DESC_CONCISE_TYPE), SQL_TYPE_TIMESTAMP);
    // A fixed-size C type keeps its size whatever octet length is given.
    ASSERT_EQ(SQLSetDescField(FDesc, 3, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_SLONG), 0), SQL_SUCCESS);
    // The call succeeds although the value is not kept: 100 goes in and the 4 bytes of the C type
    // are read back.
    ASSERT_EQ(SQLSetDescField(FDesc, 3, SQL_DESC_OCTET_LENGTH, DescIntAttr(100), 0), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLLEN>(FDesc, 3, SQL_DESC_OCTET_LENGTH), 4);
}

TEST_F(Descriptors, PrecisionAndScaleAreRangeChecked) {
    int buffer = 0;
    ASSERT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_NUMERIC), 0), SQL_SUCCESS);
    // Not wrapped to their low 16 bits: 65536 + 10 is not 10.
    for (const intptr_t bad : {intptr_t{65546}, intptr_t{-1}, intptr_t{40000}}) {
        // Each value fails in its own way: 65546 would wrap to a valid 10, 40000 is above the
        // signed 16-bit limit of 32767, and -1 fits in 16 bits but is negative.
        EXPECT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_PRECISION, DescIntAttr(bad), 0), SQL_ERROR) << bad;
        EXPECT_EQ(States(FArd), (std::vector<std::string>{"HY104"}));
        EXPECT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_SCALE, DescIntAttr(bad), 0), SQL_ERROR) << bad;
        EXPECT_EQ(States(FArd), (std::vector<std::string>{"HY104"}));
    }
    // The refused values left the numeric default in place.
    EXPECT_EQ(Get<SQLSMALLINT>(FArd, 1, SQL_DESC_PRECISION), 38);
    // The -3 is the precision argument; the 19 before it is the octet length. The record call
    // applies the same range check as the single-field call.
    EXPECT_EQ(SQLSetDescRec(FArd, 1, SQL_C_NUMERIC, 0, 19, -3, 0, &buffer, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(States(FArd), (std::vector<std::string>{"HY104"}));
    // Within 16 bits but above the maximum: the data pointer check refuses it.
    ASSERT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_PRECISION, DescIntAttr(65), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_DATA_PTR, &buffer, 0), SQL_ERROR);
    EXPECT_EQ(States(FArd), (std::vector<std::string>{"HY021"}));
    // Neither the refused record call nor the refused pointer call left the buffer bound.
    EXPECT_EQ(Get<SQLPOINTER>(FArd, 1, SQL_DESC_DATA_PTR), nullptr);
}

TEST_F(Descriptors, RecordSelectionAndFieldsByClass) {
    // Setting a field of record 2 on an empty descriptor grows it to two records, so record 1 now
    // exists as well.
    ASSERT_EQ(SQLSetDescField(FArd, 2, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_SLONG), 0), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLSMALLINT>(FArd, 0, SQL_DESC_COUNT), 2);
    SQLSMALLINT type = 0;
    // Reading past the count is not an error: it gives SQL_NO_DATA, posts no diagnostic and,
    // unlike setting, does not grow the descriptor.
    EXPECT_EQ(SQLGetDescField(FArd, 3, SQL_DESC_TYPE, &type, 0, nullptr), SQL_NO_DATA);
    EXPECT_TRUE(States(FArd).empty());
    EXPECT_EQ(SQLSetDescField(FArd, 3, SQL_DESC_LABEL, DescIntAttr(0), 0), SQL_ERROR);
    EXPECT_EQ(States(FArd), (std::vector<std::string>{"HY091"}));
    EXPECT_EQ(Get<SQLSMALLINT>(FArd, 0, SQL_DESC_COUNT), 3);  // grown before the refusal
    EXPECT_EQ(SQLGetDescField(FArd, -1, SQL_DESC_TYPE, &type, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(States(FArd), (std::vector<std::string>{"07009"}));
    // Record 0: the bookmark column of an ARD once it has one; never of an APD.
    EXPECT_EQ(SQLGetDescField(FApd, 0, SQL_DESC_TYPE, &type, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(States(FApd), (std::vector<std::string>{"07009"}));
    EXPECT_EQ(SQLGetDescField(FDesc, 0, SQL_DESC_TYPE, &type, 0, nullptr), SQL_ERROR);
    // An explicit descriptor in use as an ARD holds a bookmark record like the automatic one:
    // setting a field of record 0 makes it.
    EXPECT_EQ(SQLSetDescField(FDesc, 0, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_VARBOOKMARK), 0), SQL_SUCCESS);
    EXPECT_NE(dynamic_cast<TAppDesc*>(Object(FDesc).BookmarkRecord()), nullptr);
    // SQL_C_VARBOOKMARK is defined as SQL_C_BINARY in the ODBC headers, so the same code comes
    // back.
    EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 0, SQL_DESC_CONCISE_TYPE), SQL_C_BINARY);
    EXPECT_THROW(Object(FApd).CreateBookmarkRecord(), Exception);
    // Header fields by descriptor type.
    SQLULEN processed = 0;
    EXPECT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_ROWS_PROCESSED_PTR, &processed, 0), SQL_ERROR);
    EXPECT_EQ(States(FArd), (std::vector<std::string>{"HY091"}));
    // The rows-processed pointer belongs to the implementation descriptors. The IRD takes this
    // header field even though its records are read-only, as the HY016 below shows.
    EXPECT_EQ(SQLSetDescField(FIpd, 0, SQL_DESC_ROWS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(FIrd, 0, SQL_DESC_ROWS_PROCESSED_PTR, &processed, 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(FIrd, 1, SQL_DESC_TYPE, DescIntAttr(SQL_C_CHAR), 0), SQL_ERROR);
    EXPECT_EQ(States(FIrd), (std::vector<std::string>{"HY016"}));
    EXPECT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_COUNT, DescIntAttr(-1), 0), SQL_ERROR);
    EXPECT_EQ(States(FArd), (std::vector<std::string>{"07009"}));
    EXPECT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_ALLOC_TYPE, DescIntAttr(1), 0), SQL_ERROR);
    // An IRD of a statement with no result cannot be read.
    EXPECT_EQ(SQLGetDescField(FIrd, 0, SQL_DESC_COUNT, &type, 0, nullptr), SQL_ERROR);
    EXPECT_EQ(States(FIrd), (std::vector<std::string>{"HY007"}));
    // Parameter records: name, direction, nullability.
    SQLCHAR name[] = "@p1";
    // Naming parameter 1 also creates its record. Its type is never set, so the record read
    // further down reports SQL_UNKNOWN_TYPE.
    EXPECT_EQ(SQLSetDescField(FIpd, 1, SQL_DESC_NAME, name, SQL_NTS), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(FIpd, 1, SQL_DESC_PARAMETER_TYPE, DescIntAttr(3), 0), SQL_ERROR);
    EXPECT_EQ(States(FIpd), (std::vector<std::string>{"HY105"}));
    EXPECT_EQ(SQLSetDescField(FIpd, 1, SQL_DESC_PARAMETER_TYPE, DescIntAttr(SQL_PARAM_OUTPUT), 0), SQL_SUCCESS);
    EXPECT_EQ(SQLSetDescField(FArd, 1, SQL_DESC_NAME, name, SQL_NTS), SQL_ERROR);
    SQLCHAR text[8] = {};
    // nullable, like octets below, starts at -1, a value neither read should return, so an output
    // that the driver fails to write shows up.
    SQLSMALLINT length = 0, nullable = -1;
    EXPECT_EQ(SQLGetDescRec(FIpd, 1, text, sizeof(text), &length, &type, nullptr, nullptr, nullptr, nullptr,
                            &nullable),
              SQL_SUCCESS);
    EXPECT_STREQ(reinterpret_cast<char*>(text), "@p1");
    EXPECT_EQ(nullable, SQL_NULLABLE);
    EXPECT_EQ(type, SQL_UNKNOWN_TYPE);
    SQLLEN octets = -1;
    // Record 3 exists only because the refused label call above grew the descriptor. An
    // application record has no name, so length must be overwritten with 0, and it reports no
    // nulls.
    EXPECT_EQ(SQLGetDescRec(FArd, 3, text, sizeof(text), &length, &type, nullptr, &octets, nullptr, nullptr,
                            &nullable),
              SQL_SUCCESS);
    EXPECT_EQ(length, 0);
    EXPECT_EQ(octets, 0);
    EXPECT_EQ(nullable, SQL_NO_NULLS);
    // Count 0 frees every column record.
    EXPECT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_COUNT, DescIntAttr(0), 0), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLSMALLINT>(FArd, 0, SQL_DESC_COUNT), 0);
}

TEST_F(Descriptors, SetRecAndCopy) {
    int value = 0;
    SQLLEN indicator = 0;
    // A header value other than the default, so that the copy is seen to carry the header as well
    // as the records.
    ASSERT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_ARRAY_SIZE, DescIntAttr(5), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescRec(FArd, 1, SQL_C_SLONG, 0, 4, 0, 0, &value, &indicator, &indicator), SQL_SUCCESS);
    // With no data pointer the record stays unbound, yet it keeps its type and its octet length of
    // 20.
    ASSERT_EQ(SQLSetDescRec(FArd, 2, SQL_C_CHAR, 0, 20, 0, 0, nullptr, nullptr, nullptr), SQL_SUCCESS);
    // A type the record does not take fails the check when a data pointer is given.
    EXPECT_EQ(SQLSetDescRec(FDesc, 1, 12345, 0, 4, 0, 0, &value, nullptr, nullptr), SQL_ERROR);
    EXPECT_EQ(States(FDesc), (std::vector<std::string>{"HY021"}));
    EXPECT_EQ(SQLCopyDesc(FArd, FDesc), SQL_SUCCESS);
    EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 0, SQL_DESC_COUNT), 2);
    EXPECT_EQ(Get<SQLULEN>(FDesc, 0, SQL_DESC_ARRAY_SIZE), 5u);
    EXPECT_EQ(Get<SQLSMALLINT>(FDesc, 1, SQL_DESC_CONCISE_TYPE), SQL_C_SLONG);
    // The copy takes the addresses, not the data: both descriptors now refer to the same
    // application variables, which must outlive their use through either one.
    EXPECT_EQ(Get<SQLPOINTER>(FDesc, 1, SQL_DESC_DATA_PTR), &value);
    EXPECT_EQ(Get<SQLPOINTER>(FDesc, 1, SQL_DESC_INDICATOR_PTR), &indicator);
    EXPECT_EQ(Get<SQLLEN>(FDesc, 2, SQL_DESC_OCTET_LENGTH), 20);
    // An IRD cannot be the target of a copy, whatever the source is.
    EXPECT_EQ(SQLCopyDesc(FArd, FIrd), SQL_ERROR);
    EXPECT_EQ(States(FIrd), (std::vector<std::string>{"HY016"}));
    // HY007 on the source and on the target, where ODBC and the driver manager read a copy's
    // diagnostics.
    EXPECT_EQ(SQLCopyDesc(FIrd, FDesc), SQL_ERROR);
    EXPECT_EQ(States(FIrd), (std::vector<std::string>{"HY007"}));
    EXPECT_EQ(States(FDesc), (std::vector<std::string>{"HY007"}));
    EXPECT_EQ(SQLCopyDesc(nullptr, FDesc), SQL_INVALID_HANDLE);
}

// An application record's value holds what its buffer holds: the declared octet length
// (not four bytes per character, which is the server side's rule).
TEST_F(Descriptors, ApplicationValueSizeIsTheBufferSize) {
    char buffer[64] = {};
    ASSERT_EQ(SQLSetDescField(FDesc, 1, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_CHAR), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(FDesc, 1, SQL_DESC_OCTET_LENGTH, DescIntAttr(10), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(FApd, 1, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_CHAR), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescField(FApd, 1, SQL_DESC_LENGTH, DescIntAttr(10), 0), SQL_SUCCESS);
    // The two records state their size differently: FDesc declares an octet length of 10, while
    // FApd gives a length of 10 characters from which the octet length is derived.
    for (SQLHDESC desc : {FDesc, FApd}) {
        ASSERT_EQ(SQLSetDescField(desc, 1, SQL_DESC_DATA_PTR, buffer, 0), SQL_SUCCESS);
    }
    EXPECT_EQ(static_cast<TAppDesc&>(Object(FDesc).GetRecord(1)).GetValueSize(), 10);
    EXPECT_EQ(static_cast<TAppDesc&>(Object(FApd).GetRecord(1)).GetValueSize(), 11);
}

// Row flags of data at execution follow the rows transferred, whatever made the record.
TEST_F(Descriptors, RowFlagsFitTheRowsOfEveryRecord) {
    // The array size is set before any record exists, and the records then arise in different
    // ways: 3 by a field call, 5 by a record call, and 1 only as a filler when the descriptor
    // grew.
    Object(FApd).SetArraySize(4);
    ASSERT_EQ(SQLSetDescField(FApd, 3, SQL_DESC_CONCISE_TYPE, DescIntAttr(SQL_C_SLONG), 0), SQL_SUCCESS);
    int value = 0;
    ASSERT_EQ(SQLSetDescRec(FApd, 5, SQL_C_SLONG, 0, 4, 0, 0, &value, nullptr, nullptr), SQL_SUCCESS);
    for (const int16_t index : {1, 3, 5}) {
        auto& record = static_cast<TAppDesc&>(Object(FApd).GetRecord(index));
        const std::span<uint8_t> flags = record.RowFlags(Object(FApd).ArraySize);
        ASSERT_EQ(flags.size(), 4u);
        flags[3] = 1;  // the last row's flag is inside the record's storage
        // A second request for the same number of rows returns the same storage with its contents
        // kept, so the flag just set is still there.
        EXPECT_EQ(record.RowFlags(4)[3], 1);
    }
}

TEST_F(Descriptors, RowAddressesColumnAndRowWise) {
    struct TRow {
        SQLINTEGER Value;
        SQLLEN Indicator;
    };
    TRow rows[3] = {};
    SQLINTEGER column[3] = {};
    SQLLEN indicators[3] = {};
    ASSERT_EQ(SQLSetDescRec(FArd, 1, SQL_C_SLONG, 0, 4, 0, 0, column, indicators, indicators), SQL_SUCCESS);
    // This reference is used again after the second SQLSetDescRec, so setting an existing record
    // must update the object in place and not replace it.
    auto& record = static_cast<TAppDesc&>(Object(FArd).GetRecord(1));
    // Column-wise, the step is the size of one element: row 2 lies 2 * 4 = 8 bytes after the bound
    // address. The indicators advance by their own element size.
    EXPECT_EQ(record.GetDataPtrForRow(2), reinterpret_cast<uint8_t*>(&column[2]));
    EXPECT_EQ(record.GetIndicatorPtrForRow(1), &indicators[1]);
    // Row-wise: one structure per row, and a bind offset moves every address.
    ASSERT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_BIND_TYPE, DescIntAttr(sizeof(TRow)), 0), SQL_SUCCESS);
    ASSERT_EQ(SQLSetDescRec(FArd, 1, SQL_C_SLONG, 0, 4, 0, 0, &rows[0].Value, &rows[0].Indicator,
                            &rows[0].Indicator),
              SQL_SUCCESS);
    // Row-wise, data and indicator both advance by the bind type, here sizeof(TRow), so row 2 is
    // two whole structures after the bound field.
    EXPECT_EQ(record.GetDataPtrForRow(2), reinterpret_cast<uint8_t*>(&rows[2].Value));
    EXPECT_EQ(record.GetOctetLengthPtrForRow(1), &rows[1].Indicator);
    // The descriptor keeps the address of this variable, so it must stay alive while it is bound.
    SQLLEN offset = sizeof(TRow);
    ASSERT_EQ(SQLSetDescField(FArd, 0, SQL_DESC_BIND_OFFSET_PTR, &offset, 0), SQL_SUCCESS);
    // Row 1 plus an offset of one structure lands on row 2.
    EXPECT_EQ(record.GetDataPtrForRow(1), reinterpret_cast<uint8_t*>(&rows[2].Value));
}

// ---- Type codes ----

TEST(TypeMapping, Tables) {
    // SQL_C_DEFAULT is a valid code whose data type is unknown; a code that is not a C type gives
    // no value at all. Callers have to tell the two apart.
    EXPECT_EQ(GetDataTypeForCType(SQL_C_DEFAULT), TDataType::dtUnknown);
    EXPECT_EQ(GetDataTypeForCType(12), std::nullopt);
    EXPECT_EQ(GetDataTypeForCType(SQL_C_INTERVAL_MINUTE_TO_SECOND), TDataType::dtODBCIntervalMinuteToSecond);
    EXPECT_EQ(GetDataTypeForCType(SQL_C_DATE), TDataType::dtODBCDate);
    EXPECT_THROW(GetDefaultCType(TDataType::dtXML, 0), Exception);
    EXPECT_THROW(GetDefaultCType(TDataType::dtVariant, 0), Exception);
    EXPECT_EQ(GetDefaultCType(TDataType::dtCurrency, 0), SQL_C_DOUBLE);
    // The subtype decides between fixed and variable length: the same string type becomes SQL_CHAR
    // with dtFixedString and SQL_VARCHAR without it.
    EXPECT_EQ(GetSQLType(TDataType::dtString, dtFixedString, SQL_OV_ODBC3), SQL_CHAR);
    EXPECT_EQ(GetSQLType(TDataType::dtString, 0, SQL_OV_ODBC3), SQL_VARCHAR);
    EXPECT_EQ(GetSQLType(TDataType::dtVarBytes, 27, SQL_OV_ODBC3), SQL_BINARY);
    // Date-time codes depend on the ODBC version the application asked for, so one data type
    // yields the old or the new code.
    EXPECT_EQ(GetSQLType(TDataType::dtSQLTimeStamp, 0, SQL_OV_ODBC2), SQL_TIMESTAMP);
    EXPECT_EQ(GetSQLType(TDataType::dtSQLTimeStamp, 0, SQL_OV_ODBC3), SQL_TYPE_TIMESTAMP);
    EXPECT_EQ(GetSQLType(TDataType::dtDate, 0, SQL_OV_ODBC2), SQL_DATE);
    ASSERT_TRUE(GetDataTypeForSQLType(SQL_CHAR));
    EXPECT_EQ(GetDataTypeForSQLType(SQL_CHAR)->SubDataType, dtFixedString);
    EXPECT_EQ(GetDataTypeForSQLType(-150), std::nullopt);
    EXPECT_EQ(GetCTypeOctetLength(SQL_C_INTERVAL_DAY), static_cast<int32_t>(sizeof(SQL_INTERVAL_STRUCT)));
    // The fields of SQL_NUMERIC_STRUCT add up to this: precision, scale and sign take one byte
    // each and the value 16.
    EXPECT_EQ(GetCTypeOctetLength(SQL_C_NUMERIC), 19);
    // Six 2-byte fields and a 4-byte fraction make 16.
    EXPECT_EQ(GetCTypeOctetLength(SQL_C_TYPE_TIMESTAMP), 16);
    // Zero marks a C type without a fixed size, whose length has to come from the record.
    EXPECT_EQ(GetCTypeOctetLength(SQL_C_CHAR), 0);
    // The mapping works in both directions and leaves codes that are not date-time types
    // unchanged.
    EXPECT_EQ(MapDateTimeType(SQL_TYPE_DATE, SQL_OV_ODBC2), SQL_DATE);
    EXPECT_EQ(MapDateTimeType(SQL_TIME, SQL_OV_ODBC3), SQL_TYPE_TIME);
    EXPECT_EQ(MapDateTimeType(SQL_CHAR, SQL_OV_ODBC2), SQL_CHAR);
    // 92 splits into the verbose type 9, SQL_DATETIME, and the code 2. The ODBC 2 timestamp code
    // below splits in the same way, to code 3.
    const TSplitType time = SplitConciseType(92);
    EXPECT_EQ(time.VerboseType, SQL_DATETIME);
    EXPECT_EQ(time.IntervalCode, 2);
    EXPECT_EQ(SplitConciseType(SQL_TIMESTAMP).IntervalCode, 3);
    EXPECT_EQ(SplitConciseType(12).VerboseType, 12);
    // For a type that is not a date-time or interval type, the verbose type is the code itself and
    // there is no interval code, which is distinct from a code of 0.
    EXPECT_EQ(SplitConciseType(12).IntervalCode, std::nullopt);
    EXPECT_EQ(SplitConciseType(SQL_INTERVAL_HOUR).IntervalCode, SQL_CODE_HOUR);
}

}  // namespace
}  // namespace halvik
