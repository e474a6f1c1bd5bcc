// The TDS 5.0 engine over an in-memory transport: the login record and capabilities, the
// login answer (LOGINACK, ENVCHANGE, the server encoding), value decoding of every kind with
// the malformed forms it must refuse, token faults, server messages, SQL rewriting, request
// bytes, the oldest password exchange's arithmetic, and responses split at every byte.

#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "base/ByteOrder.h"
#include "dataaccess/storage/CRTimeStamp.h"
#include "tds/Tds5CommandContext.h"
#include "tds/Tds5ParamWriter.h"
#include "tds/Tds5Protocol.h"
#include "tds/Tds5SqlText.h"
#include "tds/TdsAseEncryption.h"
#include "tds/TdsValues.h"
#include "tests/support/RowsThenError.h"
#include "tests/tds/TdsTestSupport.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Characters that are not hex digits are skipped, so blanks can group the fields of a token
// freely. A first digit waits in `high` for its partner: "2a" gives 2 * 16 + 10 = 42. Digits pair
// up in order even across a blank, and a last digit without a partner is dropped, so one digit too
// few shifts the bytes after it.
Bytes Hex(std::string_view text) {
    Bytes out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9') {
            v = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            v = c - 'a' + 10;
        } else if (c >= 'A' && c <= 'F') {
            v = c - 'A' + 10;
        } else {
            continue;
        }
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high * 16 + v));
            high = -1;
        }
    }
    return out;
}

// The parts are copied in the order given, so a token stream reads in a test as it goes over the
// wire.
Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// A protocol and context reading a scripted response to one language request.
struct TScripted {
    // The response is packed as server packets into a memory transport, which the protocol reads
    // like a socket. Without a cut, or with one at or past the end, `packetSize` sets the packet
    // size; with a cut the packets are built for 512 bytes whatever `packetSize` says. The
    // callbacks hold `this` and the context holds a pointer to Protocol, so the object must stay
    // where it was built.
    explicit TScripted(const Bytes& response, size_t firstPayload = 0, size_t packetSize = 512) {
        Bytes packets;
        if (firstPayload > 0 && firstPayload < response.size()) {
            // A first packet that ends at a boundary congruent to the cut, then full packets:
            // a packet boundary falls exactly at `firstPayload`.
            const size_t first = (firstPayload - 1) % 504 + 1;
            // A 512-byte packet is 8 header bytes and 504 of payload. `first` is between 1 and
            // 504, so this call makes a single packet and index 1 is its status byte. A cut at 504
            // gives a first payload of 504; a cut at 505 gives 1, and the next full packet then
            // ends at 1 + 504 = 505.
            packets = test::MakePackets(Bytes(response.begin(), response.begin() + static_cast<long>(first)), 512);
            packets[1] = 0;  // not the last packet
            const Bytes rest = test::MakePackets(Bytes(response.begin() + static_cast<long>(first), response.end()), 512);
            packets.insert(packets.end(), rest.begin(), rest.end());
        } else {
            packets = test::MakePackets(response, packetSize);
        }
        auto vio = std::make_unique<test::TMemoryVio>(packets);
        // The protocol takes ownership of the transport. The raw pointer lets a test read the
        // request bytes afterwards and is valid as long as the protocol keeps the transport.
        Vio = vio.get();
        Protocol.SetVio(std::move(vio));
        // Naming the base class calls its Connect directly and bypasses the TDS 5 login, which
        // would otherwise read the scripted response as the login answer. The handlers are
        // installed all the same.
        Protocol.TTDSProtocol::Connect(
            TTDSConnectionSettings{},
            [](int32_t code, const std::string& m, void*) { throw SocketException(m, code); },
            [this](const TTDSServerErrorContextArray& m, void*) {
                // The messages are stored before a possible raise, so a test finds them here in
                // both modes.
                Errors.insert(Errors.end(), m.begin(), m.end());
                if (RaiseErrors) {
                    throw Exception(m.front().Message);  // as the connector raises them
                }
            },
            [this](const TTDSServerErrorContext& m, void*) { Infos.push_back(m); });
        // No login has agreed on a packet size, so the protocol is told the size by hand.
        Protocol.SetMaxPacketSize(static_cast<int32_t>(packetSize));
        Context = std::make_unique<TTDS5CommandContext>(&Protocol);
    }

    // Sends "x" and reads every row of the first result as variants.
    std::vector<std::vector<TVariant>> Run() {
        Context->InitCommand();
        Context->FSQL = "x";
        Context->SendLanguage(false);
        std::vector<std::vector<TVariant>> rows;
        // The cells are sized after SendLanguage, because the column list comes from the response
        // and is filled by then. FetchRow reuses the same cells for the next row, so the values
        // are converted to variants before it is called again.
        TTDSCellValues cells(Context->FFieldInfos.size());
        while (Context->FetchRow(cells, false)) {
            std::vector<TVariant> row;
            for (size_t i = 0; i < cells.size(); ++i) {
                row.push_back(Context->CellToVariant(Context->FFieldInfos[i], cells[i]));
            }
            rows.push_back(std::move(row));
        }
        return rows;
    }

    // Members are destroyed in reverse order, so the context goes before the protocol it points
    // to. Keep Protocol declared ahead of Context.
    TTDS5Protocol Protocol;
    test::TMemoryVio* Vio = nullptr;
    std::unique_ptr<TTDS5CommandContext> Context;
    TTDSServerErrorContextArray Errors;
    TTDSServerErrorContextArray Infos;
    bool RaiseErrors = false;  // server errors raise, else they are only collected
};

// ROWFMT of one column "c" (status 0x20, the given user type and format bytes), one ROW with
// the given value bytes, DONE.
Bytes OneValue(const Bytes& format, const Bytes& value, uint32_t userType = 0) {
    // The body is the column count 1, the name length 1 and "c", the status, four bytes of user
    // type with the low two filled from `userType`, the format bytes and a locale length of 0. For
    // the format "26 04" that is 2 + 2 + 1 + 4 + 2 + 1 = 12 bytes, which is the length written
    // after the token byte.
    Bytes fmt = Cat({Hex("0100 01 63 20"), Bytes{static_cast<uint8_t>(userType), static_cast<uint8_t>(userType >> 8), 0, 0},
                     format, Hex("00")});
    Bytes out = {0xEE};
    test::PutLE16(out, static_cast<uint16_t>(fmt.size()));
    out.insert(out.end(), fmt.begin(), fmt.end());
    out.push_back(0xD1);
    out.insert(out.end(), value.begin(), value.end());
    // The DONE is nine bytes long and closes the response; the split test cuts exactly these nine
    // off to chain several values in one response.
    test::AddDone(out, 0x10, 1);
    return out;
}

// One text form per kind of value lets the row path, the block path and the expected tables be
// compared as strings. Dates are written with milliseconds, so a difference in the clock ticks
// shows. Currency is written as its stored integer in ten-thousandths: 1.0000 gives "$10000".
// Binary values become lower-case hex behind "0x".
std::string VariantText(const TVariant& v) {
    if (v.IsNull()) {
        return "NULL";
    }
    if (const auto* d = v.Get<TVariant::TDate>()) {
        return FormatDateTime("yyyy-mm-dd hh:nn:ss.zzz", d->Value);
    }
    if (const auto* b = v.Get<TBcd>()) {
        return BcdToStr(*b);
    }
    if (const auto* c = v.Get<TVariant::TCurrency>()) {
        return "$" + std::to_string(c->Value);
    }
    if (const auto* bytes = v.Get<std::vector<uint8_t>>()) {
        std::string s = "0x";
        for (uint8_t b : *bytes) {
            s += "0123456789abcdef"[b >> 4];
            s += "0123456789abcdef"[b & 15];
        }
        return s;
    }
    return v.AsString();
}

// A column of a record decoded by FetchBlock, as the cell the row path would have read.
TTDSCellValue SlotToCell(const TTDS5CommandContext& c, const uint8_t* record, size_t column, const Bytes& arena) {
    TTDSCellValue cell;
    // A record starts with one null byte per column, where a value other than 0 means null. The
    // slot is left unread for a null, as its bytes need not describe a value.
    cell.IsNull = record[column] != 0;
    if (cell.IsNull) {
        return cell;
    }
    const TTDSColumnSlot& slot = c.RowLayout().Slots[column];
    const uint8_t* p = record + slot.Offset;
    switch (slot.Kind) {
        case TTDSSlotKind::skFixed:
            cell.Value.assign(p, p + slot.Size);
            break;
        case TTDSSlotKind::skNumeric:
            // The slot's first byte is the length the server sent, and that many bytes follow it:
            // the sign, then the magnitude. A numeric shorter than its column allows therefore
            // keeps its own length here.
            cell.Value.assign(p + 1, p + 1 + p[0]);
            break;
        case TTDSSlotKind::skSpan: {
            TTDSValueSpan span;
            // The span is copied out because its place inside the record need not be aligned for
            // the struct.
            std::memcpy(&span, p, sizeof(span));
            // With the mark as its offset, the span does not point into the arena: its length
            // field is then the number of a long value held by the context. Without the mark,
            // offset and length delimit bytes of the arena filled by the same FetchBlock call.
            if (span.Offset == LongValueMark) {
                const TCRBlobData& value = *c.LongValue(span.Length);
                cell.Value.resize(value.GetSize());
                value.Read(0, value.GetSize(), cell.Value.data());
            } else {
                cell.Value.assign(arena.begin() + span.Offset, arena.begin() + span.Offset + span.Length);
            }
            break;
        }
    }
    return cell;
}

// All rows of the current result through FetchBlock, `block` rows at a time, as texts.
std::vector<std::string> FetchBlockTexts(TTDS5CommandContext& c, size_t block) {
    std::vector<std::string> out;
    // FetchBlock gets the buffer's size and not a row count, so this product sets how many rows a
    // call can return. RowLayout is valid only for the result whose formats have been read, which
    // is why SendLanguage has to come first.
    Bytes records(c.RowLayout().RecordSize * block);
    Bytes arena;
    for (;;) {
        // The buffer and the arena are reused by the next call, so the rows of a block are turned
        // into text before the loop goes round. A count of 0 ends the result; a smaller count than
        // `block` does not.
        const size_t n = c.FetchBlock(records, arena);
        if (n == 0) {
            break;
        }
        for (size_t r = 0; r < n; ++r) {
            const uint8_t* record = records.data() + r * c.RowLayout().RecordSize;
            for (size_t col = 0; col < c.FFieldInfos.size(); ++col) {
                out.push_back(VariantText(c.CellToVariant(c.FFieldInfos[col], SlotToCell(c, record, col, arena))));
            }
        }
    }
    return out;
}

// The value's text, or "error: <message>".
std::string DecodeOne(const Bytes& format, const Bytes& value, uint32_t userType = 0) {
    // Errors become text so that one table can hold good and malformed values alike. A response
    // that gives anything other than one row of one column is reported as "no row".
    try {
        TScripted s(OneValue(format, value, userType));
        const auto rows = s.Run();
        if (rows.size() != 1 || rows[0].size() != 1) {
            return "no row";
        }
        return VariantText(rows[0][0]);
    } catch (const Exception& e) {
        return std::string("error: ") + e.what();
    }
}

// A case feeds several tests: both row paths decode it here, and the split test chains the cases
// that do not expect an error. Name becomes part of a GoogleTest name, so it must be unique and
// hold only letters, digits and underscores.
struct TValueCase {
    const char* Name;
    const char* Format;  // type byte and format bytes, hex
    const char* Value;   // value bytes, hex
    uint32_t UserType;
    const char* Expected;  // text, or the start of "error: ..."
};

// Integers, dates and money are little-endian; a numeric's magnitude is big-endian behind its sign
// byte. "03 00 3039" is length 3, sign 0 and 0x3039 = 12345, which scale 2 makes 123.45. DATETIME
// counts days from 1900-01-01 and 1/300 seconds: 0x12b = 299 ticks are 0.9967 s, shown as .997.
// BigDateTime counts microseconds from the start of year 0: 730485 days make 2000-01-01. Money8
// sends its high half first.
const TValueCase kValueCases[] = {
    {"Int4", "38", "2a000000", 0, "42"},
    {"IntN4", "26 04", "04 feffffff", 0, "-2"},
    {"IntN1IsUnsigned", "26 01", "01 ff", 0, "255"},
    {"IntN8", "26 08", "08 0000000000000080", 0, "-9223372036854775808"},
    {"IntNNull", "26 04", "00", 0, "NULL"},
    {"UIntN2", "44 02", "02 ffff", 0, "65535"},
    {"UIntN8", "44 08", "08 ffffffffffffffff", 0, "18446744073709551615"},
    {"IntNOfUnsignedUserType", "26 04", "04 ffffffff", 45, "4294967295"},
    {"SInt1", "b0", "ff", 0, "-1"},
    {"Int1IsUnsigned", "30", "c8", 0, "200"},
    {"Bit", "32", "01", 0, "True"},
    {"FltN8", "6d 08", "08 000000000000f83f", 0, "1.5"},
    {"FltN4", "6d 04", "04 0000c03f", 0, "1.5"},
    {"Money8", "6e 08", "08 00000000 10270000", 0, "$10000"},
    {"Money4Negative", "6e 04", "04 f0d8ffff", 0, "$-10000"},
    {"DateTime4DayZero", "6f 04", "04 0000 0000", 0, "1900-01-01 00:00:00.000"},
    {"DateTime8", "6f 08", "08 00000000 2b010000", 0, "1900-01-01 00:00:00.997"},
    {"DateTime8BeforeBase", "6f 08", "08 ffffffff 00000000", 0, "1899-12-31 00:00:00.000"},
    {"DateNIsFourBytes", "7b 04", "04 00000000", 0, "1900-01-01 00:00:00.000"},
    {"TimeN", "93 04", "04 2b010000", 0, "1899-12-30 00:00:00.997"},
    {"BigDateTime", "bb 08 06", "08 00e04ee4c239e000", 0, "2000-01-01 00:00:00.000"},
    {"Numeric10_2Negative", "6c 06 0a 02", "06 01 0000003039", 0, "-123.45"},
    {"NumericShortValueUsesItsOwnLength", "6c 06 0a 02", "03 00 3039", 0, "123.45"},
    {"Numeric38Max", "6c 11 26 00", "11 00 4b3b4ca85a86c47a098a223fffffffff", 0, "99999999999999999999999999999999999999"},
    {"VarChar", "27 0a", "05 68c3a96c6c", 0, "h\xC3\xA9ll"},
    {"CharIsAsSent", "2f 05", "02 6162", 0, "ab"},
    {"LongBinaryUniChar", "e1 14000000", "04000000 4100e000", 35, "A\xC3\xA0"},
    {"LongBinary", "e1 14000000", "03000000 010203", 0, "0x010203"},
    {"Text", "23 ffffff7f 0000", "10 00000000000000000000000000000000 0000000000000000 02000000 6869", 0, "hi"},
    {"TextNull", "23 ffffff7f 0000", "00", 0, "NULL"},
    // Malformed values and formats.
    {"IntNShortValue", "26 04", "01 05", 0, "error: Broken packet"},
    {"FltNShortValue", "6d 08", "04 0000c03f", 0, "error: Broken packet"},
    {"DateNThreeBytes", "7b 04", "03 000000", 0, "error: Broken packet"},
    {"ValueAboveFieldLength", "27 02", "03 616263", 0, "error: Broken packet, data length 3 exceeds field length 2"},
    {"NumericPrecision39", "6c 11 27 00", "01 00", 0, "error: Broken packet, numeric format"},
    {"NumericFormatLength18", "6c 12 26 00", "01 00", 0, "error: Broken packet, numeric format"},
    {"IntNLength3", "26 03", "00", 0, "error: Unacceptable length 3"},
    {"LongLengthBit31", "e1 14000000", "00000080", 0, "error: Length 2147483648 exceeds limits"},
    {"LongLengthBeyondResponse", "e1 ffffff7f", "f0ffff7f 01", 0, "error: unexpected end of response"},
    {"UnknownType", "99", "00", 0, "error: Unknown Sql type 99"},
};

class Tds5Values : public ::testing::TestWithParam<TValueCase> {};

TEST_P(Tds5Values, Decode) {
    // The same bytes are decoded twice from separate responses: by DecodeOne through FetchRow and
    // below through FetchBlock. Both must agree with the table, so a kind handled in only one of
    // the paths fails here.
    const TValueCase& c = GetParam();
    const std::string got = DecodeOne(Hex(c.Format), Hex(c.Value), c.UserType);
    const std::string expected = c.Expected;
    // The fast row path decodes the same bytes into a record.
    std::string block;
    try {
        TScripted s(OneValue(Hex(c.Format), Hex(c.Value), c.UserType));
        s.Context->InitCommand();
        s.Context->FSQL = "x";
        s.Context->SendLanguage(false);
        // The block has room for four rows although one arrives, so this covers a block that ends
        // early.
        const auto texts = FetchBlockTexts(*s.Context, 4);
        block = texts.size() == 1 ? texts[0] : "no row";
    } catch (const Exception& e) {
        block = std::string("error: ") + e.what();
    }
    if (expected.rfind("error:", 0) == 0) {
        EXPECT_EQ(got.substr(0, expected.size()), expected) << got;
        // The row path must give the whole expected start of the message; the block path has to
        // match only its first 19 characters, such as "error: Broken packe" or "error:
        // Unacceptable". The two paths must refuse a value for the same kind of reason but may
        // word the details differently.
        EXPECT_EQ(block.substr(0, 19), expected.substr(0, 19)) << block;
    } else {
        EXPECT_EQ(got, expected);
        EXPECT_EQ(block, expected);
    }
}

// The generator turns the case name into the test name, so a failure names the value kind instead
// of a bare index.
INSTANTIATE_TEST_SUITE_P(Kinds, Tds5Values, ::testing::ValuesIn(kValueCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// The decoders are called directly, without the format checks that come first when a response is
// read. The sizes lie just outside what is accepted: money is 4 or 8 bytes, a numeric has a
// precision of at most 38 and at most 17 bytes including the sign, and a date has 4 bytes. An
// empty numeric is refused too, since it has no sign byte.
TEST(Tds5Values, DecodersRefuseWrongSizes) {
    const uint8_t v[20] = {};
    EXPECT_THROW(DecodeMoney(std::span<const uint8_t>(v, 5)), Exception);
    EXPECT_THROW(DecodeNumeric(39, 0, std::span<const uint8_t>(v, 2)), Exception);
    EXPECT_THROW(DecodeNumeric(38, 0, std::span<const uint8_t>(v, 18)), Exception);
    EXPECT_THROW(DecodeNumeric(10, 0, std::span<const uint8_t>(v, 0)), Exception);
    EXPECT_THROW(DecodeDateTime(tdstype::DateNType, std::span<const uint8_t>(v, 3)), Exception);
    EXPECT_THROW(DecodeTimeStamp(tdstype::BigDateTimeNType, std::span<const uint8_t>(v, 4)), Exception);
}

TEST(Tds5Values, CivilDaysRoundTrip) {
    // Day 0 is 1899-12-30. The list holds the ends of the range, 0001-01-01 (-693593) and
    // 9999-12-31 (2958465), the first day of DATETIME (-53688, 1753-01-01), the days around zero
    // and the leap day 2024-02-29 (45351).
    for (int64_t d : {-693593LL, -53688LL, -1LL, 0LL, 1LL, 2LL, 45351LL, 2958465LL}) {
        uint16_t y, m, day;
        CivilFromDays(d, y, m, day);
        EXPECT_EQ(DaysFromCivil(y, m, day), d);
    }
    uint16_t y, m, d;
    // The round trip alone would also pass with a shifted day zero, so one date is pinned: day 2
    // is 1900-01-01, or 1900 * 10000 + 1 * 100 + 1.
    CivilFromDays(2, y, m, d);
    EXPECT_EQ(y * 10000 + m * 100 + d, 19000101);
}

TEST(Tds5Tokens, ColInfoAndTokenFaults) {
    // Two INT4 columns, "a" and "b", so column numbers 1 and 2 are valid in a column information
    // token. An entry there is three bytes: column number, table number, status. The number is
    // lowered by one before the check, so column 0 is reported as -1 and column 3 as 2.
    const Bytes rowfmt = Hex("ee 1400 0200 0161 20 00000000 38 00 0162 20 00000000 38 00");
    struct TCase {
        const char* Name;
        Bytes Tokens;
        const char* Error;
    };
    const TCase cases[] = {
        {"ColInfoColumnZero", Cat({rowfmt, Hex("a5 0600 000000 010000")}), "ColNum -1 exceeds columns"},
        {"ColInfoColumnBeyond", Cat({rowfmt, Hex("a5 0600 010000 030000")}), "ColNum 2 exceeds columns"},
        {"TabNameLongerThanToken", Hex("a4 0100 0a 61626364"), "Broken packet, token A4"},
        {"BelowMinimal", Hex("10"), "Token 10 below minimal"},
        {"NotImplemented", Hex("d3"), "Token D3 Not implemented yet"},
        {"UnknownClass", Hex("30"), "Unknown Token 30"},
        {"UnknownEedStatus", Hex("e5 1300 01000000 01 10 00 07 0000 0000 00 00 0000"), "Unknown EedStatus 7"},
    };
    for (const TCase& c : cases) {
        Bytes tokens = c.Tokens;
        // The DONE makes the response complete, so the error has to come from the faulty token and
        // not from running out of data.
        test::AddDone(tokens, 0, 0);
        TScripted s(tokens);
        try {
            s.Run();
            ADD_FAILURE() << c.Name << ": no error";
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find(c.Error), std::string::npos) << c.Name << ": " << e.what();
        }
    }
}

TEST(Tds5Tokens, ColInfoTableNumberWithoutTableIsNone) {
    // The column information names table 5 although no table name token came before it. Such a
    // number is taken as no table, index 0, and does not break the response.
    Bytes tokens = Hex("ee 0b00 0100 0161 20 00000000 38 00 a5 0300 01 05 00");
    test::AddDone(tokens, 0x10, 0);
    TScripted s(tokens);
    s.Run();
    ASSERT_EQ(s.Context->FFieldInfos.size(), 1u);
    EXPECT_EQ(s.Context->FFieldInfos[0].TableIndex, 0);
}

// ROWFMT2 names each column's database, owner, table and column: two owners' tables of one
// name are two entries of the table list, kept in parts (a name may hold a dot); an expression
// names none.
TEST(Tds5Tokens, WideRowFormatKeepsEachTablesDatabaseAndOwner) {
    struct TColumn {
        const char* Catalog;
        const char* Schema;
        const char* Table;
    };
    const TColumn columns[] = {
        {"db", "dbo", "t"}, {"db", "bob", "t"}, {"db", "dbo", "t"}, {"", "", ""}, {"db2", "dbo", "a.b"}};
    Bytes body;
    test::PutLE16(body, static_cast<uint16_t>(std::size(columns)));
    const auto text = [&](std::string_view value) {
        // Names in this token carry a one-byte length, so an empty name is a single 0 byte.
        body.push_back(static_cast<uint8_t>(value.size()));
        body.insert(body.end(), value.begin(), value.end());
    };
    for (const TColumn& c : columns) {
        text("x");
        text(c.Catalog);
        text(c.Schema);
        text(c.Table);
        // A column of a real table also names its base column; the expression leaves that empty
        // together with the table.
        text(*c.Table != 0 ? "x" : "");
        body.insert(body.end(), {0, 0, 0, 0, 0, 0, 0, 0, 0x38, 0});  // status, user type, INT4, locale
    }
    Bytes tokens = {0x61};
    // This token has a 32-bit length, unlike the narrow row format 0xEE with its 16-bit one.
    test::PutLE32(tokens, static_cast<uint32_t>(body.size()));
    tokens.insert(tokens.end(), body.begin(), body.end());
    test::AddDone(tokens, 0x10, 0);
    TScripted s(tokens);
    s.Run();
    ASSERT_EQ(s.Context->FFieldInfos.size(), std::size(columns));
    std::vector<int32_t> indexes;
    for (const TTDSFieldInfo& f : s.Context->FFieldInfos) {
        indexes.push_back(f.TableIndex);
    }
    // Table indexes count from 1 and 0 means none. The third column finds the first one's entry
    // again by database, owner and name together, so it is 1 and not 3; the table of the other
    // owner and the table of the other database get entries of their own.
    EXPECT_EQ(indexes, (std::vector<int32_t>{1, 2, 1, 0, 3}));
    EXPECT_EQ(s.Context->FTableNames,
              (std::vector<TTDSTableName>{{"db", "dbo", "t"}, {"db", "bob", "t"}, {"db2", "dbo", "a.b"}}));
}

TEST(Tds5Tokens, EnvChangeAppliesEveryChange) {
    // database, character set cp850 and packet size 2048 in one token
    Bytes body = Cat({Hex("01 02 6462 00"), Hex("03 05 6370383530 00"), Hex("04 04 32303438 03 353132")});
    Bytes tokens = {0xE3};
    test::PutLE16(tokens, static_cast<uint16_t>(body.size()));
    tokens.insert(tokens.end(), body.begin(), body.end());
    test::AddDone(tokens, 0, 0);
    TScripted s(tokens);
    s.Run();
    EXPECT_EQ(s.Protocol.Database(), "db");
    EXPECT_EQ(s.Protocol.ServerEncoding().CodePage(), 850u);
    EXPECT_EQ(s.Protocol.MaxPacketSize(), 2048);
}

// The returned code page decides how text is decoded from then on, so a wrong match would garble
// values without an error.
TEST(Tds5Tokens, CharsetNames) {
    EXPECT_EQ(TTDS5Protocol::EncodingForCharset("iso88599").CodePage(), 28599u);  // Turkish, not Latin-1
    EXPECT_EQ(TTDS5Protocol::EncodingForCharset("iso_1").CodePage(), 28591u);
    EXPECT_EQ(TTDS5Protocol::EncodingForCharset("sjis").CodePage(), 932u);
    EXPECT_EQ(TTDS5Protocol::EncodingForCharset("utf8").CodePage(), 65001u);
    EXPECT_EQ(TTDS5Protocol::EncodingForCharset("ISO-8859-2").CodePage(), 28592u);  // through the registry
    // An unknown name has to raise and to name the character set; falling back to another page
    // would hide the problem.
    try {
        TTDS5Protocol::EncodingForCharset("klingon");
        ADD_FAILURE() << "unknown character set accepted";
    } catch (const Exception& e) {
        EXPECT_NE(std::string(e.what()).find("klingon"), std::string::npos);
    }
}

TEST(Tds5Tokens, NonAsciiTextInTheServerEncoding) {
    // cp850 announced, then a VARCHAR value in cp850: 0x82 is e-acute.
    Bytes tokens = Hex("e3 0800 03 05 6370383530 00");
    // OneValue ends with its own DONE, so the environment change is simply placed in front of it
    // and the whole remains one response. The change must come before the row whose text depends
    // on it.
    const Bytes row = OneValue(Hex("27 0a"), Hex("03 6382 73"));
    tokens.insert(tokens.end(), row.begin(), row.end());
    TScripted s(tokens);
    const auto rows = s.Run();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0].AsString(), "c\xC3\xA9s");
    // The announced encoding applies to outgoing text as well: the two UTF-8 bytes of e-acute go
    // out as the single byte 0x82.
    EXPECT_EQ(s.Context->EncodeForServer("\xC3\xA9"), Bytes{0x82});
}

// Builds one server message token. The name of the server and `proc` have one-byte lengths, so
// `proc` is limited to 255 bytes, while the message text and the token as a whole have 16-bit
// lengths. The body is built first because its length precedes it.
Bytes Eed(int32_t number, uint8_t severity, const std::string& text, uint16_t line, const std::string& proc) {
    Bytes body;
    test::PutLE32(body, static_cast<uint32_t>(number));
    body.push_back(1);  // state
    body.push_back(severity);
    body.insert(body.end(), {5, 'Z', 'Z', 'Z', 'Z', 'Z'});
    body.push_back(0);  // status
    test::PutLE16(body, 0);
    test::PutLE16(body, static_cast<uint16_t>(text.size()));
    body.insert(body.end(), text.begin(), text.end());
    body.insert(body.end(), {2, 'S', 'V'});
    body.push_back(static_cast<uint8_t>(proc.size()));
    body.insert(body.end(), proc.begin(), proc.end());
    test::PutLE16(body, line);
    Bytes out = {0xE5};
    test::PutLE16(out, static_cast<uint16_t>(body.size()));
    out.insert(out.end(), body.begin(), body.end());
    return out;
}

TEST(Tds5Tokens, EedMessagesMergeAndInfosGoToTheInfoEvent) {
    // Severity 10 is information and goes to the info handler; 14 and 16 are errors. The three
    // errors arrive as one entry: the texts are joined in order of arrival, while number, line and
    // procedure come from a single message.
    Bytes tokens = Cat({Eed(5701, 10, "Changed database", 1, ""), Eed(100, 14, "first", 3, "p1"),
                        Eed(2601, 16, "Attempt to insert duplicate key row", 7, "p2"), Eed(300, 16, "third", 9, "p3")});
    test::AddDone(tokens, 0x02, 0);
    TScripted s(tokens);
    s.Run();
    ASSERT_EQ(s.Infos.size(), 1u);
    EXPECT_EQ(s.Infos[0].Number, 5701);
    ASSERT_EQ(s.Errors.size(), 1u);
    const TTDSServerErrorContext& e = s.Errors[0];
    // Severity 16 occurs twice, in 2601 and 300. A later message of equal severity does not
    // replace the earlier one, so 2601 stays, and line and procedure must belong to that same
    // message.
    EXPECT_EQ(e.Number, 2601);  // the most severe message's own number; first of equal severity
    EXPECT_EQ(e.Severity, 16);
    EXPECT_EQ(e.Line, 7);
    EXPECT_EQ(e.ProcName, "p2");
    EXPECT_EQ(e.Message, "first\nAttempt to insert duplicate key row\nthird");
}

TEST(Tds5Tokens, DuplicateKeyWithoutNumberIs2627) {
    // The message carries number 0, so the duplicate key can be recognized only by its text; 2627
    // is then filled in for callers that go by the number.
    Bytes tokens = Eed(0, 14, "duplicate key", 1, "");
    test::AddDone(tokens, 0x02, 0);
    TScripted s(tokens);
    s.Run();
    ASSERT_EQ(s.Errors.size(), 1u);
    EXPECT_EQ(s.Errors[0].Number, 2627);
}

TEST(Tds5Tokens, ProcedureResultShapes) {
    // Two result sets with DONEINPROC counts between them, a return status, an output
    // parameter, DONEPROC.
    Bytes tokens = Hex("ee 0b00 0100 0161 20 00000000 38 00");
    test::AddRow(tokens, {1});
    test::AddRow(tokens, {2});
    // Status 0x11 says that more results follow and that the count is valid. The count of 2 has to
    // be visible after the first result, before the second one replaces it.
    test::AddDone(tokens, 0x11, 2, tdstoken::DoneInProc);
    tokens = Cat({tokens, Hex("ee 0b00 0100 0162 20 00000000 38 00")});
    test::AddRow(tokens, {3});
    test::AddDone(tokens, 0x11, 1, tdstoken::DoneInProc);
    tokens = Cat({tokens, Hex("79 05000000"), Hex("ec 0c00 0100 01 70 01 07000000 26 04 00"), Hex("d7 04 2a000000")});
    test::AddDone(tokens, 0x10, 0, tdstoken::DoneProc);
    TScripted s(tokens);
    std::map<int, TVariant> out;
    TTDSParamRef ref;
    ref.Name = "p";
    // Index differs on purpose from the reference's position 0 in the list: the value has to be
    // handed to the callback under 7, as `out[7]` checks below.
    ref.Index = 7;
    ref.Direction = TTDSParamDirection::pdOutput;
    ref.DataType = tdstype::IntNType;
    ref.UserType = 7;
    s.Context->FParamRefs = {ref};
    // The map is captured by reference, so it must outlive the reading of the response; the
    // callback runs while tokens are being read.
    s.Context->FCallbacks.SetValue = [&](int32_t i, int32_t, const TVariant& v) { out[i] = v; };
    s.Context->FCallbacks.GetValue = [](int32_t, int32_t) { return TVariant(int32_t{0}); };
    const auto first = s.Run();
    ASSERT_EQ(first.size(), 2u);
    EXPECT_EQ(s.Context->FRowsAffected, 2);
    // Moving on takes these two calls in this order: InitResult drops the state of the finished
    // result, then ReadNext reads up to the next one. Run has already drained the first result, so
    // the stream stands right behind its count.
    s.Context->InitResult();
    s.Context->ReadNext();
    TTDSCellValues cells(1);
    ASSERT_TRUE(s.Context->FetchRow(cells, false));
    EXPECT_EQ(s.Context->CellToVariant(s.Context->FFieldInfos[0], cells[0]).AsInt32(), 3);
    // The return status and the output parameter come behind the last row. By the time FetchRow
    // reports the end of the result, both have been read and can be checked.
    EXPECT_FALSE(s.Context->FetchRow(cells, false));
    EXPECT_EQ(s.Context->FReturnStatus, 5);
    EXPECT_EQ(out[7].AsInt32(), 42);
}

// The login answer scripted; the encryptor is not needed for kind 1.
struct TLoginCase {
    const char* Name;
    Bytes First;
    Bytes Second;  // the answer to the password messages, if any
    const char* Error;  // empty: the connect succeeds
};

Bytes LoginAck(uint8_t status) {
    // The length 0x10 covers the status byte, four bytes of protocol version, the program name
    // with its length byte and four bytes of program version: 1 + 4 + 7 + 4 = 16. Status 5 accepts
    // the login, 6 refuses it and 7 asks for a password exchange.
    return Cat({Hex("ad 1000"), Bytes{status}, Hex("05000000 06 48616c76696b 0f000000")});
}

TEST(Tds5Login, OnlyALoginAckWithStatus5Connects) {
    // The server's opening of the exchange: an acknowledgement with status 7, message 1, and one
    // binary parameter holding the 8-byte key. The client has to answer before the server sends
    // its final acknowledgement.
    const Bytes kind1 = Cat({LoginAck(7), Hex("65 03 01 0100"), Hex("ec 0b00 0100 00 00 00000000 25 08 00"),
                             Hex("d7 08 0102030405060708")});
    Bytes done;
    test::AddDone(done, 0, 0);
    const TLoginCase cases[] = {
        {"Status5", Cat({LoginAck(5), done}), {}, ""},
        {"Status6WithoutMessage", Cat({LoginAck(6), done}), {}, "status 6"},
        {"NoLoginAck", done, {}, "did not acknowledge"},
        {"Kind1ThenSuccess", Cat({kind1, done}), Cat({LoginAck(5), done}), ""},
        {"Kind1ThenNegotiateAgain", Cat({kind1, done}), Cat({LoginAck(7), done}), "status 7"},
        {"Kind1ThenNothing", Cat({kind1, done}), done, "did not acknowledge"},
    };
    for (const TLoginCase& c : cases) {
        // The two answers are packed separately, so each ends with its own last packet. Packed
        // together they would be one response, and the second acknowledgement would be read before
        // the client had replied.
        Bytes packets = test::MakePackets(c.First, 512);
        if (!c.Second.empty()) {
            const Bytes second = test::MakePackets(c.Second, 512);
            packets.insert(packets.end(), second.begin(), second.end());
        }
        TTDS5Protocol protocol;
        auto vio = std::make_unique<test::TMemoryVio>(packets);
        test::TMemoryVio* raw = vio.get();
        protocol.SetVio(std::move(vio));
        TTDSConnectionSettings settings;
        settings.UserName = "u";
        settings.Password = "secret";
        settings.CltIntName = "host";
        std::string error;
        try {
            // This is the protocol's own Connect, with the login that TScripted bypasses. The
            // message handler does nothing, so a refused login must be turned into an exception by
            // the engine itself.
            protocol.Connect(
                settings, [](int32_t code, const std::string& m, void*) { throw SocketException(m, code); },
                [](const TTDSServerErrorContextArray&, void*) {}, nullptr);
        } catch (const Exception& e) {
            error = e.what();
        }
        if (std::string(c.Error).empty()) {
            EXPECT_EQ(error, "") << c.Name;
        } else {
            EXPECT_NE(error.find(c.Error), std::string::npos) << c.Name << ": " << error;
        }
        if (!c.Second.empty()) {
            // The kind-1 reply: MSG 2 with a 33-byte VARBINARY, MSG 3 with a null VARCHAR first.
            const auto written = test::SplitPackets(raw->Written);
            Bytes reply;
            for (const auto& p : written) {
                // Only packets of this type belong to the reply; the login record is sent under
                // another type and is left out.
                if (p.Type == 0x0F) {
                    reply.insert(reply.end(), p.Body.begin(), p.Body.end());
                }
            }
            ASSERT_GE(reply.size(), 5u) << c.Name;
            EXPECT_EQ(Bytes(reply.begin(), reply.begin() + 5), Hex("65 03 01 0200")) << c.Name;
            const Bytes firstFormat = Hex("ec 0b00 0100 00 00 00000000 25 ff 00");
            EXPECT_EQ(Bytes(reply.begin() + 5, reply.begin() + 5 + static_cast<long>(firstFormat.size())), firstFormat);
            // The reply starts with 5 bytes of message and 14 bytes of format, and the PARAMS
            // token is at index 19. Index 20 is therefore the value's length, and the 33 value
            // bytes run from 21 to 53.
            EXPECT_EQ(reply[5 + firstFormat.size() + 1], 33) << c.Name;  // PARAMS: length 33
            // Index 53 is the last of the 33 value bytes: 32 encrypted bytes are followed by the
            // plain length of "secret", which is 6.
            EXPECT_EQ(reply[5 + firstFormat.size() + 1 + 33], 6) << c.Name;  // the password's length
        }
    }
}

// The login record from the offset table, built here independently of the engine.
Bytes ExpectedLoginRecord(const std::string& host, const std::string& user, const std::string& app) {
    // The record starts out as zeros, so a place not set below is expected to be zero. That
    // includes bytes 62 to 92 between the user name and the field at 93, so a password written
    // there would fail the comparison.
    Bytes r(568, 0);
    auto name = [&](size_t offset, const std::string& text) {
        std::copy(text.begin(), text.end(), r.begin() + static_cast<long>(offset));
        // A name field is 30 bytes of text followed by its length byte: the host takes 0 to 29
        // with the length at 30, and the user name begins at 31. Here `text` must have at most 30
        // bytes.
        r[offset + 30] = static_cast<uint8_t>(text.size());
    };
    name(0, host);
    name(31, user);
    name(93, "5064");
    r[124] = 3;
    r[125] = 1;
    r[126] = 6;
    r[127] = 10;
    r[128] = 9;
    r[129] = 1;
    name(140, app);
    r[458] = 5;
    const std::string program = "HalvikTds";
    std::copy(program.begin(), program.end(), r.begin() + 462);
    r[472] = 9;
    r[473] = 1;
    r[478] = 13;
    r[479] = 17;
    name(480, "us_english");
    r[511] = 1;
    r[514] = 0xA1;
    r[556] = 1;
    r[557] = '5';
    r[558] = '1';
    r[559] = '2';
    r[563] = 3;
    // The capability token follows the fixed record: type 1 and type 2, each with a map of 0x0e =
    // 14 bytes. Its length is 2 * (1 + 1 + 14) = 32, so with 3 bytes of token and length the
    // payload has 568 + 35 = 603 bytes.
    const Bytes caps = Hex("e2 2000 01 0e 00 00 60 69 b7 fd ff 8f 65 81 ff ff ff d6 02 0e 00 00 00 00 00 00 40 00 01 02 40 00 00 00");
    r.insert(r.end(), caps.begin(), caps.end());
    return r;
}

TEST(Tds5Login, RecordMatchesTheOffsetTable) {
    TTDS5Protocol protocol;
    TTDSConnectionSettings s;
    s.UserName = "sa";
    s.Password = "never-in-the-record";
    s.CltIntName = "client-host";
    s.Language = "french";
    // The settings ask for "french", yet the expected record holds "us_english", and without an
    // application name it holds "DBISQL". The password is chosen so that it would be easy to spot
    // in the bytes.
    const Bytes payload = protocol.BuildLoginPayload(s);
    EXPECT_EQ(payload, ExpectedLoginRecord("client-host", "sa", "DBISQL"));
    EXPECT_EQ(payload.size(), 603u);
    EXPECT_EQ(protocol.MaxPacketSize(), 512);
    s.AppName = "app";
    EXPECT_EQ(protocol.BuildLoginPayload(s), ExpectedLoginRecord("client-host", "sa", "app"));
}

TEST(Tds5Login, NameFieldsCountEncodedBytes) {
    TTDS5Protocol protocol;
    TTDSConnectionSettings s;
    s.CltIntName = "h";
    // Thirty bytes fill a name field exactly and are accepted. The limit applies after encoding:
    // the 16 accented letters below are fewer than 30 characters but take 32 bytes, so they are
    // refused and not cut.
    s.UserName = std::string(30, 'u');
    EXPECT_NO_THROW(protocol.BuildLoginPayload(s));
    s.UserName.clear();
    for (int i = 0; i < 16; ++i) {
        s.UserName += "\xC3\xA9";  // 16 characters, 32 bytes
    }
    EXPECT_THROW(protocol.BuildLoginPayload(s), Exception);
    s.UserName = "u";
    s.Password = std::string(31, 'p');
    try {
        protocol.BuildLoginPayload(s);
        ADD_FAILURE() << "long password accepted";
    } catch (const Exception& e) {
        // The message may name the field but must not repeat its content, as error texts end up in
        // logs and dialogs.
        EXPECT_EQ(std::string(e.what()).find("ppp"), std::string::npos) << "the password is in the message";
        EXPECT_NE(std::string(e.what()).find("Password"), std::string::npos);
    }
}

TEST(Tds5Login, CapabilityBits) {
    TCapabilities map{};
    // Capabilities are numbered from 1, starting with the lowest bit of the last byte of the
    // 14-byte map. Number 1 is bit 0 of byte 13, and 112 = 14 * 8 is the top bit, 0x80, of byte 0.
    // Number 0 does not exist and is refused.
    TTDS5Protocol::SetCapability(map, 1, true);
    TTDS5Protocol::SetCapability(map, 112, true);
    EXPECT_EQ(map[13], 1);
    EXPECT_EQ(map[0], 0x80);
    EXPECT_TRUE(TTDS5Protocol::TestCapability(map, 112));
    TTDS5Protocol::SetCapability(map, 1, false);
    EXPECT_EQ(map[13], 0);
    EXPECT_THROW(TTDS5Protocol::SetCapability(map, 0, true), Exception);
}

TEST(Tds5SqlText, MarkersAndSchemaOnlyForms) {
    std::vector<TTDSParamRef> refs(2);
    refs[0].Name = "a";
    refs[1].Name = "b";
    std::vector<int32_t> map;
    // Markers are matched to references by position. A question mark inside a string literal or
    // behind a comment sign is text, so it stays and uses up no reference.
    EXPECT_EQ(ParseParamMarkers("select ? , '?' from t where x = ? -- ?", refs, map),
              "select @a , '?' from t where x = @b -- ?");
    refs[0].Name = "p";
    refs[1].Name = "p";
    // Two references share a name, which would make both markers one parameter. The second gets
    // its index as a suffix, and the map lists the index of the renamed reference, here 1.
    EXPECT_EQ(ParseParamMarkers("exec sp ?, ? out", refs, map), "exec sp @p, @p_1 out");
    EXPECT_EQ(map, (std::vector<int32_t>{1}));
    refs[0].Name = "[x y]";
    // A name that cannot stand behind @ as it is gets replaced by one made from its position.
    EXPECT_EQ(ParseParamMarkers("select ?", refs, map), "select @P0");
    try {
        ParseParamMarkers("select ?, ?, ?", refs, map);
        ADD_FAILURE() << "three markers for two parameters";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "ParamIndex 2 out of range");
    }
    // The way back turns parameter names into markers but must leave global variables, with their
    // two @ signs, and text inside quotes alone.
    EXPECT_EQ(MarkersToQuestionMarks("insert t values (@a, @@spid, '@b')"), "insert t values (?, @@spid, '@b')");
    struct TCase {
        const char* Sql;
        const char* Expected;
    } cases[] = {
        {"select a from t", "select TOP 0  a from t"},
        {"SELECT DISTINCT a from t", "SELECT DISTINCT TOP 0  a from t"},
        {"select all a from t", "select all TOP 0  a from t"},
        {"select top 5 a from t", "select top 5 a from t"},
        {"insert into t values (1)", "set fmtonly on\ninsert into t values (1)\nset fmtonly off"},
        {"select a into t2 from t", "set fmtonly on\nselect a into t2 from t\nset fmtonly off"},
        {"exec sp_x", "set fmtonly on\nexec sp_x\nset fmtonly off"},
    };
    // These forms ask for the column formats without fetching rows. A plain select gets TOP 0
    // after SELECT, DISTINCT or ALL; one with its own TOP stays as it is. Other statements, and a
    // select with INTO, are wrapped in fmtonly, since TOP 0 would not keep them from acting.
    for (const auto& c : cases) {
        EXPECT_EQ(SchemaOnlyText(c.Sql), c.Expected);
    }
}

TEST(Tds5Requests, ParamRefOfUnknownTypeBeyondTheReceivedFormats) {
    // The scripted response is a bare DONE, so the server describes no parameter and the unknown
    // types cannot be filled in from it.
    TScripted s(Hex("fd 0000 0000 00000000"));
    TTDSParamRef a;
    a.DataType = tdstype::NullType;
    a.Direction = TTDSParamDirection::pdInput;
    s.Context->FParamRefs = {a, a};
    s.Context->FCallbacks.GetValue = [](int32_t, int32_t) { return TVariant(); };
    s.Context->FSQL = "select @a, @b";
    s.Context->InitCommand();
    s.Context->SendLanguage(false);
    // Both references stay VOID: a format of user type 0, type 0x1F and nothing more.
    const auto packets = test::SplitPackets(s.Vio->Written);
    ASSERT_EQ(packets.size(), 1u);
    const Bytes& body = packets[0].Body;
    // The length 0x10 is the count (2) plus two formats of 7 bytes: name length, status, four
    // bytes of user type and the type. A VOID has no length, no locale and no value, so the
    // statement's request ends right at the PARAMS token.
    const Bytes tail = Hex("ec 1000 0200 00 00 00000000 1f 00 00 00000000 1f d7");
    ASSERT_GE(body.size(), tail.size());
    EXPECT_EQ(Bytes(body.end() - static_cast<long>(tail.size()), body.end()), tail);
}

// The parameter writer of the ASE type table; text is written as its bytes.
TTDS5ParamWriter AseParamWriter() {
    // The text converter hands the bytes through, so the expected values of the tests are the
    // UTF-8 bytes of the input. Wide types do not go by it: user type 35 is written as UTF-16.
    return TTDS5ParamWriter(
        AseTypeDetails(), [](std::string_view t) { return TBytes(t.begin(), t.end()); }, false);
}

// One input parameter of a writer test: its type byte, user type and value.
struct TParamCase {
    const char* Name;
    uint8_t Type;
    int32_t UserType;
    TVariant Value;

    // Name stays empty, so a parameter is written with a name length of 0; the offsets in
    // DeclaredLengthCoversTheValue count on that.
    TTDSParamRef Ref() const {
        TTDSParamRef ref;
        ref.DataType = Type;
        ref.UserType = UserType;
        ref.Direction = TTDSParamDirection::pdInput;
        return ref;
    }
};

TEST(Tds5Requests, ParameterValueBytes) {
    TTDS5ParamWriter writer = AseParamWriter();
    struct TCase {
        TParamCase Param;
        const char* Expected;
    };
    // The user type picks the width within a type: INTN is 1 byte for 5 and 4 bytes for 7. An
    // empty string goes out as one blank, because length 0 means null. Day 2.5 is noon of
    // 1900-01-01: 0 days and 43200 * 300 = 12960000 ticks. For SMALLDATETIME day 3.5 is 1 day and
    // 720 minutes. Year 1 lies 366 days after the start of year 0, and a fraction of 1000
    // nanoseconds adds 1 microsecond.
    const TCase cases[] = {
        {{"Int", 0x26, 7, TVariant(int32_t{-2})}, "04 feffffff"},
        {{"TinyInt", 0x26, 5, TVariant(int32_t{255})}, "01 ff"},
        {{"Null", 0x26, 7, TVariant::Null()}, "00"},
        {{"EmptyVarChar", 0x27, 2, TVariant(std::string())}, "01 20"},
        {{"WideVarChar", 0x27, 35, TVariant(std::string("A\xC3\xA0"))}, "04 4100e000"},
        {{"Numeric", 0x6C, 10, TVariant(StrToBcd("-123.45"))}, "04 01 003039"},
        {{"Money", 0x6E, 17, TVariant::Currency(10000)}, "08 00000000 10270000"},
        {{"DateTime", 0x6F, 12, TVariant::Date(2.0 + 0.5)}, "08 00000000 00c1c500"},
        // SMALLDATETIME is described with length 4, so its value is 4 bytes too.
        {{"SmallDateTime", 0x6F, 22, TVariant::Date(3.0 + 0.5)}, "04 0100 d002"},
        {{"SmallMoneyReal", 0x6E, 23, TVariant::Currency(-10000)}, "04 f0d8ffff"},
        {{"LongBinary", 0xE1, 0, TVariant(Bytes{1, 2})}, "02000000 0102"},
        // A timestamp kept as its parts keeps its microseconds even in year 1; a date is days
        // since 1900-01-01, before 1753 too.
        {{"BigDateTimeFromParts", 0xBB, 187, VarSQLTimeStampCreate(TSQLTimeStamp{1, 1, 1, 0, 0, 0, 1000})},
         "08 0140eba9c21c0000"},
        {{"BigTimeFromParts", 0xBC, 188, VarSQLTimeStampCreate(TSQLTimeStamp{2024, 2, 29, 0, 0, 1, 2000})},
         "08 42420f0000000000"},
        {{"DateOfYearOne", 0x7B, 37, TVariant::Date(-693593.0)}, "04 a56af5ff"},
    };
    for (const TCase& c : cases) {
        TTDSWriteMemoryStream w;
        // WriteValue writes the length and the bytes but neither token nor format, so the expected
        // bytes start with the length. A fresh stream per case keeps them apart.
        writer.WriteValue(w, c.Param.Ref(), c.Param.Value);
        EXPECT_EQ(Bytes(w.Bytes().begin(), w.Bytes().end()), Hex(c.Expected)) << c.Param.Name;
    }
    TTDSWriteMemoryStream w;
    TTDSParamRef ref;
    ref.DataType = 0x6C;
    ref.UserType = 10;
    // The number has 39 digits, one more than a numeric can hold.
    EXPECT_THROW(writer.WriteValue(w, ref, TVariant(StrToBcd("123456789012345678901234567890123456789"))), Exception);
    // A date-time outside DATETIME's years is refused with a message, never an assertion.
    ref.DataType = 0x6F;
    ref.UserType = 12;
    try {
        // DATETIME starts at 1753, while DATE accepts the same day in the table above.
        writer.WriteValue(w, ref, TVariant::Date(-693593.0));
        ADD_FAILURE() << "year 1 accepted as DATETIME";
    } catch (const Exception& e) {
        EXPECT_STREQ(e.what(), "Parameter value out of the range of DATETIME");
    }
}

// What a server checks: a nullable fixed-size format (INTN, FLTN, MONEYN, DATETIMN, ...)
// carries 0 or exactly its declared length, a character or binary value at most its declared
// length. Each case is written as PARAMFMT and PARAMS and both lengths are read back.
TEST(Tds5Requests, DeclaredLengthCoversTheValue) {
    TTDS5ParamWriter writer = AseParamWriter();
    // values that carry exactly the declared length
    const TParamCase fixedSize[] = {
        {"TinyInt", 0x26, 5, TVariant(int32_t{7})},
        {"SmallInt", 0x26, 6, TVariant(int32_t{7})},
        {"Int", 0x26, 7, TVariant(int32_t{7})},
        {"BigInt", 0x26, 42, TVariant(int64_t{7})},
        {"UnsignedSmallInt", 0x44, 44, TVariant(int32_t{7})},
        {"UnsignedBigInt", 0x44, 46, TVariant(int64_t{7})},
        {"Real", 0x6D, 23, TVariant(1.5)},
        {"Float", 0x6D, 8, TVariant(1.5)},
        {"Money", 0x6E, 11, TVariant::Currency(10000)},
        {"SmallMoneyReal", 0x6E, 23, TVariant::Currency(-10000)},
        {"DateTime", 0x6F, 12, TVariant::Date(2.5)},
        {"SmallDateTime", 0x6F, 22, TVariant::Date(3.5)},
        {"Date", 0x7B, 37, TVariant::Date(3.0)},
        {"Time", 0x93, 38, TVariant::Date(0.25)},
        {"Bit", 0x68, 16, TVariant(true)},
    };
    // values that carry at most the declared length
    const TParamCase variableSize[] = {
        {"VarChar", 0x27, 2, TVariant(std::string(200, 'x'))},
        {"Char", 0x2F, 1, TVariant(std::string(200, 'x'))},
        {"VarBinary", 0x25, 4, TVariant(Bytes(200, 1))},
        {"Binary", 0x2D, 3, TVariant(Bytes(200, 1))},
    };
    // The offsets hold for unnamed parameters whose type has a one-byte length; a type with a
    // four-byte length, such as 0xE1, must not be put into these tables. With a header of 16
    // bytes, an INT parameter gives 20 bytes in all. A failed ASSERT leaves this lambda only, so
    // the remaining cases are still checked.
    auto check = [&writer](const TParamCase& c, bool exact) {
        TTDSWriteMemoryStream w;
        const TTDSParamRef refs[] = {c.Ref()};
        const TVariant values[] = {c.Value};
        writer.Write(w, refs, values);
        const Bytes out(w.Bytes().begin(), w.Bytes().end());
        // ec, length (2), count (2), name length 0, status, user type (4), type, declared length,
        // locale length 0, d7, value length
        ASSERT_GT(out.size(), 15u) << c.Name;
        ASSERT_EQ(out[0], 0xEC) << c.Name;
        ASSERT_EQ(out[11], c.Type) << c.Name;
        const int declared = out[12];
        ASSERT_EQ(out[14], 0xD7) << c.Name;
        const int carried = out[15];
        EXPECT_EQ(out.size(), 16u + static_cast<size_t>(carried)) << c.Name;
        if (exact) {
            EXPECT_EQ(carried, declared) << c.Name;
        } else {
            EXPECT_LE(carried, declared) << c.Name;
        }
    };
    for (const TParamCase& c : fixedSize) {
        check(c, true);
    }
    for (const TParamCase& c : variableSize) {
        check(c, false);
    }
}

TEST(Tds5AseEncryption, FealMatchesThePublishedCipher) {
    const Bytes key = Hex("0123456789abcdef");
    const TFealSubkeys ours = aseencryption::MakeSubkeys(std::span<const uint8_t, 8>(key.data(), 8));
    EXPECT_EQ(ours[0], (std::array<uint8_t, 2>{0xDF, 0x3B}));
    EXPECT_EQ(ours[1], (std::array<uint8_t, 2>{0xCA, 0x36}));
    // The published schedule (with its chaining value) from the same key function gives the
    // published FEAL-8 ciphertext: this checks F, FK and the block function.
    TFealSubkeys published{};
    // `d` starts as zeros, so the first round is the same with or without the chaining value. The
    // first two subkeys therefore cannot tell the two schedules apart; the third is the first that
    // can, which the last check of the test uses.
    std::array<uint8_t, 4> a{key[0], key[1], key[2], key[3]}, b{key[4], key[5], key[6], key[7]}, d{};
    for (size_t r = 0; r < 8; ++r) {
        std::array<uint8_t, 4> bd;
        for (size_t i = 0; i < 4; ++i) {
            // This mixes the old `b` with the old `d`, so it has to run before the three are
            // shifted on below. After the shift `d` holds the previous `a`, which is also the key
            // half that FK expects.
            bd[i] = static_cast<uint8_t>(b[i] ^ d[i]);
        }
        d = a;
        a = b;
        b = aseencryption::FK(d, bd);
        // A round gives four bytes, which are two subkeys: round 0 fills entries 0 and 1, round 7
        // fills 14 and 15.
        published[2 * r] = {b[0], b[1]};
        published[2 * r + 1] = {b[2], b[3]};
    }
    const TFealBlock zero{};
    const TFealBlock c = aseencryption::EncryptBlock(zero, published);
    EXPECT_EQ(Bytes(c.begin(), c.end()), Hex("ceef2c86f2490752"));
    // Decryption takes the subkeys in the same layout as encryption, so the caller does not
    // reverse them.
    EXPECT_EQ(aseencryption::DecryptBlock(c, published), zero);
    EXPECT_NE(ours[2], published[2]);
}

TEST(Tds5AseEncryption, PasswordBlock) {
    const Bytes key = Hex("1e 01 02 03 04 05 06 07");  // key[0] = 30
    const Bytes password = {'a', 'b', 'c', 'd'};
    const auto block = aseencryption::SpreadPassword(key, password);
    // The first key byte gives the start position, 30, and the password wraps around the end of
    // the 32-byte block: 'a' and 'b' at 30 and 31, 'c' and 'd' at 0 and 1. The byte 0x5C follows
    // directly and marks the end of the password.
    EXPECT_EQ(block[30], 'a');
    EXPECT_EQ(block[31], 'b');
    EXPECT_EQ(block[0], 'c');
    EXPECT_EQ(block[1], 'd');
    EXPECT_EQ(block[2], 0x5C);
    std::array<uint8_t, 32> out{};
    // The result is the length of the password as given, 40, although fewer bytes are encrypted.
    EXPECT_EQ(aseencryption::EncryptPassword(key, Bytes(40, 'x'), out), 40);
    std::array<uint8_t, 32> again{};
    aseencryption::EncryptPassword(key, Bytes(30, 'x'), again);
    EXPECT_EQ(out, again);  // only the first 30 bytes are taken
    // A key that does not have 8 bytes gives a length of 0 and no exception, so the caller has to
    // look at the result.
    EXPECT_EQ(aseencryption::EncryptPassword(Bytes(7, 1), password, out), 0);
    // Each part decrypts back through its nine table keys.
    aseencryption::EncryptPassword(key, password, out);
    for (int c = 0; c < 4; ++c) {
        TFealBlock x;
        std::copy(out.begin() + 8 * c, out.begin() + 8 * c + 8, x.begin());
        // Encryption starts with the entry for key[0] alone and then goes through i = 0 to 7, so
        // decryption runs from 7 down and takes that first entry last. The table index lies
        // between 2 and 255: for i = 1 and key[1] = 1 it is (1 + 1) * 3 % 254 + 2 = 8, and the
        // first entry is 30 % 254 + 2 = 32.
        for (int i = 7; i >= 0; --i) {
            const TFealBlock k = aseencryption::KeyTableEntry((key[static_cast<size_t>(i)] + i) * 3 % 254 + 2, c);
            x = aseencryption::DecryptBlock(x, aseencryption::MakeSubkeys(k));
        }
        const TFealBlock k0 = aseencryption::KeyTableEntry(key[0] % 254 + 2, c);
        x = aseencryption::DecryptBlock(x, aseencryption::MakeSubkeys(k0));
        EXPECT_TRUE(std::equal(x.begin(), x.end(), block.begin() + 8 * c)) << c;
    }
}

// Every value kind, the response cut at every byte offset (packet size 512, the background
// reader taking the rest), decodes exactly as when not cut.
// Rows of every kind the fast row path reads straight from the page (a fixed run, sized
// values of 1, 2, 4 and 8 bytes, numerics, short and long varchar and varbinary values, nulls),
// of changing lengths so that the page ends fall at many offsets inside rows: the blocks hold
// what the per-row path reads. In pages of 16 KB a page holds about a hundred rows, so a block
// ends, and the arena grows, in the middle of a page. A broken length after many rows is
// refused on either path.
TEST(Tds5Rows, FastPathMatchesThePerRowPathAcrossPages) {
    // Status 0x20 marks a nullable column and 0x00 one that is not null. The first three columns
    // have fixed types and no length byte, so they lie side by side in the row; the others carry a
    // length byte, where 0 means null.
    const Bytes format = Hex(
        "0b00"
        "01 61 00 00000000 30 00"           // tinyint  } one fixed run
        "01 62 00 00000000 32 00"           // bit      }
        "01 63 00 00000000 38 00"           // int      }
        "01 64 20 00000000 26 04 00"        // int null
        "01 65 20 00000000 27 28 00"        // varchar(40) null
        "01 66 20 00000000 6d 08 00"        // float null
        "01 67 20 00000000 6c 09 12 04 00"  // numeric(18,4) null
        "01 68 20 00000000 26 01 00"        // tinyint null
        "01 69 20 00000000 26 02 00"        // smallint null
        "01 6a 20 00000000 25 ff 00"        // varbinary(255) null
        "01 6b 20 00000000 7b 04 00");      // date null
    // The nulls come at different intervals (5, 7, 3, 4 and 11 rows, besides the empty texts), so
    // the rows cover many combinations of null and present columns as well as many lengths. With
    // `broken` set, one value gets a wrong length byte and the rest stays the same.
    auto response = [&](int32_t rows, bool broken) {
        Bytes out = {0xEE};
        test::PutLE16(out, static_cast<uint16_t>(format.size()));
        out.insert(out.end(), format.begin(), format.end());
        for (int32_t i = 0; i < rows; ++i) {
            out.push_back(0xD1);
            out.push_back(static_cast<uint8_t>(i));
            out.push_back(static_cast<uint8_t>(i & 1));
            test::PutLE32(out, static_cast<uint32_t>(i * 7919));
            if (i % 5 == 0) {
                out.push_back(0);
            } else {
                // The wrong length goes into the row before the last. That row must not be a
                // multiple of 5, or the value would be null and no fault would be written: for
                // 6000 rows it is 5998, and 5998 % 5 is 3.
                out.push_back(broken && i == rows - 2 ? 3 : 4);
                test::PutLE32(out, static_cast<uint32_t>(-i));
            }
            // Up to 40 characters, the declared length of the column; a length of 0 is read as
            // null.
            const size_t text = static_cast<size_t>(i % 41);
            out.push_back(static_cast<uint8_t>(text));
            for (size_t k = 0; k < text; ++k) {
                out.push_back(static_cast<uint8_t>('a' + (i + k) % 26));
            }
            if (i % 7 == 0) {
                out.push_back(0);
            } else {
                out.push_back(8);
                const double d = i * 0.25;
                uint8_t b[8];
                std::memcpy(b, &d, 8);
                out.insert(out.end(), b, b + 8);
            }
            if (i % 3 == 0) {
                out.push_back(0);
            } else {
                const uint8_t length = static_cast<uint8_t>(2 + i % 8);  // sign and 1..8 magnitude bytes
                out.push_back(length);
                out.push_back(static_cast<uint8_t>(i & 1));
                for (uint8_t k = 1; k < length; ++k) {
                    // The column has 18 digits. Keeping the top byte below 8 limits eight
                    // magnitude bytes to less than 2^59, about 5.8 * 10^17, which fits.
                    out.push_back(static_cast<uint8_t>(k == 1 ? i % 8 : i * k));  // within 18 digits
                }
            }
            out.push_back(i % 4 == 0 ? 0 : 1);
            if (i % 4 != 0) {
                out.push_back(static_cast<uint8_t>(i));
            }
            out.push_back(2);
            test::PutLE16(out, static_cast<uint16_t>(i));
            // At most 199 bytes, below the column's 255, so that the length byte alone covers a
            // wide range of row sizes.
            const size_t bytes = i % 11 == 0 ? 0 : static_cast<size_t>(i % 200);
            out.push_back(static_cast<uint8_t>(bytes));
            for (size_t k = 0; k < bytes; ++k) {
                out.push_back(static_cast<uint8_t>(k ^ i));
            }
            out.push_back(4);
            test::PutLE32(out, static_cast<uint32_t>(i));
        }
        test::AddDone(out, 0x10, rows);
        return out;
    };
    const int32_t rows = 6000;  // about 1 MB: page ends at many offsets inside rows
    const Bytes tokens = response(rows, false);
    std::vector<std::string> perRow;
    {
        TScripted s(tokens);
        for (const auto& row : s.Run()) {
            for (const TVariant& v : row) {
                perRow.push_back(VariantText(v));
            }
        }
    }
    // Without this check an empty or short row path would become the reference for the block path.
    // The factor is the number of columns.
    ASSERT_EQ(perRow.size(), static_cast<size_t>(rows) * 11);
    for (size_t packet : {size_t{512}, size_t{16384}}) {
        // One row per block makes each row start a new block. Blocks of 7 leave a last block of
        // 6000 - 857 * 7 = 1 row, and 1024 leaves one of 880, so short last blocks are covered
        // too.
        for (size_t block : {size_t{1}, size_t{7}, size_t{1024}}) {
            TScripted s(tokens, 0, packet);
            s.Context->InitCommand();
            s.Context->FSQL = "x";
            s.Context->SendLanguage(false);
            EXPECT_EQ(FetchBlockTexts(*s.Context, block), perRow) << "packet " << packet << ", block " << block;
        }
    }
    // A sized value of a wrong length late in a long response: the block path delivers every
    // row before the broken one, then refuses it.
    const Bytes broken = response(rows, true);
    // Path 0 reads row by row, path 1 in blocks with 512-byte packets, path 2 in blocks with 16 KB
    // packets. All three must raise the same message.
    for (int path = 0; path < 3; ++path) {
        TScripted s(broken, 0, path == 2 ? 16384 : 512);
        std::vector<std::string> delivered;
        try {
            if (path == 0) {
                s.Run();
            } else {
                s.Context->InitCommand();
                s.Context->FSQL = "x";
                s.Context->SendLanguage(false);
                Bytes records(s.Context->RowLayout().RecordSize * 64);
                Bytes arena;
                // The loop is left by the exception. What an earlier call returned stays in
                // `delivered`, which is how the test sees the rows handed out before the fault.
                while (const size_t n = s.Context->FetchBlock(records, arena)) {
                    for (size_t r = 0; r < n; ++r) {
                        const uint8_t* record = records.data() + r * s.Context->RowLayout().RecordSize;
                        for (size_t col = 0; col < s.Context->FFieldInfos.size(); ++col) {
                            delivered.push_back(VariantText(s.Context->CellToVariant(
                                s.Context->FFieldInfos[col], SlotToCell(*s.Context, record, col, arena))));
                        }
                    }
                }
            }
            ADD_FAILURE() << "the broken length was read, path " << path;
        } catch (const Exception& e) {
            EXPECT_NE(std::string(e.what()).find("Broken packet, data length 3"), std::string::npos) << e.what();
        }
        if (path != 0) {
            // The rows with indexes 0 to 5997 must be there. In blocks of 64 those are 93 full
            // blocks and one of 46 rows, so the block with the fault has to return its good rows
            // first and raise on the next call.
            const size_t before = static_cast<size_t>(rows - 2) * 11;
            ASSERT_EQ(delivered.size(), before) << "path " << path;
            EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), perRow.begin())) << "path " << path;
        }
    }
}

// Runs of not-null fixed columns are decoded as one step: the run's null bytes cleared and its
// bytes copied in pieces (two short columns, 12 and 16 bytes, 9 columns, 80 bytes), between
// nullable columns or closing the row, where a piece written past the run would reach another
// column's null byte or value; a single not-null column is a step of its own. The blocks hold
// what the per-row path reads.
struct TFixedRunCase {
    const char* Name;
    std::vector<uint8_t> Types;  // the run: Int1Type, Int2Type, Int4Type or Flt8Type
    bool RunClosesTheRow;
};

TEST(Tds5Rows, FixedRunsDecodeAsThePerRowPath) {
    const TFixedRunCase cases[] = {
        {"one tinyint", {tdstype::Int1Type}, false},
        {"one smallint", {tdstype::Int2Type}, false},
        {"one int", {tdstype::Int4Type}, false},
        {"one float closing the row", {tdstype::Flt8Type}, true},
        {"two floats", {tdstype::Flt8Type, tdstype::Flt8Type}, false},
        {"two floats closing the row", {tdstype::Flt8Type, tdstype::Flt8Type}, true},
        {"tinyint and smallint", {tdstype::Int1Type, tdstype::Int2Type}, false},
        {"three ints", std::vector<uint8_t>(3, tdstype::Int4Type), false},
        {"four ints", std::vector<uint8_t>(4, tdstype::Int4Type), true},
        {"nine ints", std::vector<uint8_t>(9, tdstype::Int4Type), false},
        {"nine ints closing the row", std::vector<uint8_t>(9, tdstype::Int4Type), true},
        {"ten floats", std::vector<uint8_t>(10, tdstype::Flt8Type), false},
        // A null-type column has no bytes: alone it is a step of no size, after a fixed column
        // part of its run.
        {"a null-type column", {tdstype::NullType}, false},
        {"a null-type column closing the row", {tdstype::NullType}, true},
        {"two null-type columns", {tdstype::NullType, tdstype::NullType}, false},
        {"an int then a null-type column", {tdstype::Int4Type, tdstype::NullType}, false},
        {"a null-type column then an int", {tdstype::NullType, tdstype::Int4Type}, false},
    };
    // The number of bytes a column takes in a row. The last branch stands for Flt8Type; a type of
    // another width needs its own branch, or the generated rows will not match their format.
    const auto sizeOf = [](uint8_t type) -> size_t {
        return type == tdstype::NullType   ? 0
               : type == tdstype::Int1Type ? 1
               : type == tdstype::Int2Type ? 2
               : type == tdstype::Int4Type ? 4
                                           : 8;
    };
    for (const TFixedRunCase& c : cases) {
        SCOPED_TRACE(c.Name);
        // A nullable int, the run, and a nullable int after it unless the run closes the row.
        Bytes columns = Hex("01 61 20 00000000 26 04 00");
        uint8_t name = 'b';
        for (const uint8_t type : c.Types) {
            // The status 0x00 makes the column not null, which puts it into a fixed run. The
            // nullable integers around the run have a length byte and end it.
            columns = Cat({columns, Bytes{1, name++, 0x00, 0, 0, 0, 0, type, 0x00}});
        }
        if (!c.RunClosesTheRow) {
            columns = Cat({columns, Bytes{1, name++}, Hex("20 00000000 26 04 00")});
        }
        const size_t count = c.Types.size() + (c.RunClosesTheRow ? 1 : 2);
        Bytes tokens = {0xEE};
        // The token's length also counts the two bytes of the column count that follow it.
        test::PutLE16(tokens, static_cast<uint16_t>(columns.size() + 2));
        test::PutLE16(tokens, static_cast<uint16_t>(count));
        tokens = Cat({tokens, columns});
        const int32_t rows = 300;
        for (int32_t i = 0; i < rows; ++i) {
            tokens.push_back(0xD1);
            const auto nullableInt = [&](bool null, uint32_t value) {
                if (null) {
                    tokens.push_back(0);
                } else {
                    tokens.push_back(4);
                    test::PutLE32(tokens, value);
                }
            };
            // The null patterns before and after the run have different periods, 3 and 4, so a run
            // is decoded between null and present neighbours in each combination. A null byte
            // overwritten by the run would then show as a wrong value.
            nullableInt(i % 3 == 0, static_cast<uint32_t>(i));
            for (size_t k = 0; k < c.Types.size(); ++k) {
                if (c.Types[k] == tdstype::Flt8Type) {
                    const double d = i * 1.25 - static_cast<double>(k);
                    uint8_t b[8];
                    std::memcpy(b, &d, 8);
                    tokens.insert(tokens.end(), b, b + 8);
                } else {
                    // The value depends on row and column, so swapped columns or a run copied from
                    // the wrong place show up. Row 2, column 1 gives 262 + 17 = 279 = 0x0117: a
                    // tinyint is sent as 17, a smallint as 17 01. For a null-type column the loop
                    // writes nothing.
                    const uint32_t v = static_cast<uint32_t>(i) * 131u + static_cast<uint32_t>(k) * 17u;
                    for (size_t b = 0; b < sizeOf(c.Types[k]); ++b) {
                        tokens.push_back(static_cast<uint8_t>(v >> (8 * b)));
                    }
                }
            }
            if (!c.RunClosesTheRow) {
                nullableInt(i % 4 == 1, static_cast<uint32_t>(-i));
            }
        }
        test::AddDone(tokens, 0x10, rows);
        std::vector<std::string> perRow;
        {
            TScripted s(tokens);
            for (const auto& row : s.Run()) {
                for (const TVariant& v : row) {
                    perRow.push_back(VariantText(v));
                }
            }
        }
        ASSERT_EQ(perRow.size(), static_cast<size_t>(rows) * count);
        // A block of 64 leaves a short last block of 300 - 4 * 64 = 44 rows; a block of 1 puts the
        // run at the very end of the caller's buffer.
        for (size_t block : {size_t{1}, size_t{64}}) {
            TScripted s(tokens);
            s.Context->InitCommand();
            s.Context->FSQL = "x";
            s.Context->SendLanguage(false);
            EXPECT_EQ(FetchBlockTexts(*s.Context, block), perRow) << "block " << block;
        }
    }
}

// A cancel sent while a block's rows arrive: the next block stops after one row, in the
// middle of a page of about 1,500 rows, and the rows after it are read and dropped up to the
// server's acknowledgement. Before the cancel and for that one row, the blocks hold what the
// per-row path reads.
TEST(Tds5Rows, ACancelStopsTheBlockInsideAPage) {
    Bytes tokens = Hex("ee 1500 0200 0161 00 00000000 38 00 0162 20 00000000 27 28 00");
    const int32_t rows = 3000;
    for (int32_t i = 0; i < rows; ++i) {
        tokens.push_back(0xD1);
        test::PutLE32(tokens, static_cast<uint32_t>(i));
        // The text has 0, 1 or 2 characters, so one row in three is null and the row length
        // changes.
        tokens.push_back(static_cast<uint8_t>(i % 3));
        for (int32_t k = 0; k < i % 3; ++k) {
            tokens.push_back(static_cast<uint8_t>('a' + k));
        }
    }
    // The script holds both endings: the DONE that closes the result and, behind it, the
    // acknowledgement with status 0x20. After a cancel, reading must not stop at the first.
    test::AddDone(tokens, 0x10, rows);
    test::AddDone(tokens, 0x20, 0);  // the acknowledgement of the cancel
    std::vector<std::string> perRow;
    {
        TScripted s(tokens, 0, 16384);
        for (const auto& row : s.Run()) {
            for (const TVariant& v : row) {
                perRow.push_back(VariantText(v));
            }
        }
    }
    ASSERT_EQ(perRow.size(), static_cast<size_t>(rows) * 2);
    TScripted s(tokens, 0, 16384);
    s.Context->InitCommand();
    s.Context->FSQL = "x";
    s.Context->SendLanguage(false);
    const size_t recordSize = s.Context->RowLayout().RecordSize;
    Bytes records(recordSize * 1000);
    Bytes arena;
    std::vector<std::string> delivered;
    auto fetch = [&](size_t block) {
        // The span decides the block size, so a smaller block can be read into the same large
        // buffer.
        const size_t n = s.Context->FetchBlock(std::span<uint8_t>(records.data(), recordSize * block), arena);
        for (size_t r = 0; r < n; ++r) {
            for (size_t col = 0; col < 2; ++col) {
                delivered.push_back(VariantText(s.Context->CellToVariant(
                    s.Context->FFieldInfos[col], SlotToCell(*s.Context, records.data() + r * recordSize, col, arena))));
            }
        }
        return n;
    };
    ASSERT_EQ(fetch(10), 10u);
    // Setting the flag stands in for a cancel sent from elsewhere while rows are arriving. The
    // transport is scripted, so the acknowledgement is already in the response and no request is
    // needed.
    s.Context->FCancelSent = true;
    // The block has room for 1000 rows, but the flag is noticed after the first. The call after it
    // returns 0, having dropped the remaining rows.
    EXPECT_EQ(fetch(1000), 1u);
    EXPECT_EQ(fetch(1000), 0u);
    // Ten rows before the cancel and one after it, with two columns each, make 22 texts.
    ASSERT_EQ(delivered.size(), 22u);
    EXPECT_TRUE(std::equal(delivered.begin(), delivered.end(), perRow.begin()));
}

// A server that sends another row format before the result's DONE: the answer is broken, on
// both row paths. The block path would otherwise decode the wider rows into records of the
// first layout, past the caller's buffer; the rows of the block before the new format are not
// delivered, as the layout that describes them is gone.
TEST(Tds5Rows, ANewRowFormatInsideAResultIsABrokenPacket) {
    const Bytes narrow = Hex("ee 0b00 0100 0161 20 00000000 38 00");
    // The length 0x2a is the column count (2) plus four columns of 10 bytes. The rows that follow
    // hold four texts of three characters, far more than a record with a single integer has room
    // for.
    Bytes wide = Hex("ee 2a00 0400");
    for (char name = 'a'; name < 'e'; ++name) {
        wide = Cat({wide, Bytes{1, static_cast<uint8_t>(name)}, Hex("20 00000000 27 ff 00")});
    }
    Bytes tokens = Cat({narrow, Hex("d1 01000000 d1 02000000"), wide});
    for (int row = 0; row < 3; ++row) {
        tokens = Cat({tokens, Hex("d1 03616263 03646566 03676869 036a6b6c")});
    }
    test::AddDone(tokens, 0x10, 5);
    for (const bool blocks : {false, true}) {
        TScripted s(tokens);
        std::vector<std::string> read;
        try {
            if (!blocks) {
                s.Run();
            } else {
                s.Context->InitCommand();
                s.Context->FSQL = "x";
                s.Context->SendLanguage(false);
                const size_t recordSize = s.Context->RowLayout().RecordSize;
                const size_t offset = s.Context->RowLayout().Slots[0].Offset;
                // The buffer is sized from the first layout, as a caller would do it, and has room
                // for eight rows. All five rows would fit by count, so it is not the buffer size
                // that ends the block.
                Bytes records(recordSize * 8);
                Bytes arena;
                for (size_t n; (n = s.Context->FetchBlock(records, arena)) > 0;) {
                    for (size_t r = 0; r < n; ++r) {
                        read.push_back(std::to_string(LoadLE32(records.data() + r * recordSize + offset)));
                    }
                }
            }
            ADD_FAILURE() << "the new format was read, blocks " << blocks;
        } catch (const Exception& e) {
            // The row path compares the column counts and reports them; the block path refuses a
            // second format as such.
            const char* expected = blocks ? "Broken packet, a new row format inside a result"
                                          : "Broken packet, a row format of 4 columns inside a result of 1";
            EXPECT_EQ(std::string(e.what()), expected);
        }
        // The two narrow rows arrive before the new format and in the same block, yet the call
        // raises and they are not handed out.
        EXPECT_EQ(read, std::vector<std::string>{});
    }
}

// A long value above LongValueAside is read into a storage of its own, not into the arena: the
// arena stays small, and the block path reads every value as the row path does, across the
// packet boundaries of a long answer.
TEST(Tds5Engine, LongValuesAboveTheAsideSizeKeepOutOfTheArena) {
    // The sizes lie on both sides of the limit: a value of exactly LongValueAside bytes still goes
    // into the arena, one byte more goes into its own storage. Size 0 is sent as length 0, a null.
    // Small and large values alternate, so a block of 4 holds both kinds.
    const std::vector<size_t> sizes = {5, LongValueAside, LongValueAside + 1, 3 * LongValueAside + 7, 0, 70000};
    Bytes tokens = {0xEE};
    const Bytes format = Hex("0200 01 62 20 00000000 e1 ffffff7f 00 01 69 00 00000000 38 00");
    test::PutLE16(tokens, static_cast<uint16_t>(format.size()));
    tokens.insert(tokens.end(), format.begin(), format.end());
    for (size_t i = 0; i < sizes.size(); ++i) {
        tokens.push_back(0xD1);
        test::PutLE32(tokens, static_cast<uint32_t>(sizes[i]));  // 0: NULL
        for (size_t k = 0; k < sizes[i]; ++k) {
            // Adding the row number gives each value its own pattern, so a value read from another
            // row's storage does not pass.
            tokens.push_back(static_cast<uint8_t>(k * 7 + i));
        }
        test::PutLE32(tokens, static_cast<uint32_t>(i));
    }
    test::AddDone(tokens, 0x10, static_cast<int32_t>(sizes.size()));
    std::vector<std::string> perRow;
    {
        TScripted s(tokens);
        for (const auto& row : s.Run()) {
            for (const TVariant& v : row) {
                perRow.push_back(VariantText(v));
            }
        }
    }
    ASSERT_EQ(perRow.size(), sizes.size() * 2);
    for (const size_t block : {size_t{1}, size_t{4}}) {
        SCOPED_TRACE(block);
        TScripted s(tokens);
        s.Context->InitCommand();
        s.Context->FSQL = "x";
        s.Context->SendLanguage(false);
        const size_t recordSize = s.Context->RowLayout().RecordSize;
        Bytes records(recordSize * block);
        Bytes arena;
        std::vector<std::string> texts;
        size_t row = 0;
        while (const size_t n = s.Context->FetchBlock(records, arena)) {
            for (size_t r = 0; r < n; ++r, ++row) {
                const uint8_t* record = records.data() + r * recordSize;
                TTDSValueSpan span;
                std::memcpy(&span, record + s.Context->RowLayout().Slots[0].Offset, sizeof(span));
                // The null byte is tested first because the slot of a null holds no valid span.
                // Both sides are booleans: the mark must be there exactly when the value is larger
                // than the limit. `row` counts on across blocks, so it indexes `sizes`.
                EXPECT_EQ(record[0] == 0 && span.Offset == LongValueMark, sizes[row] > LongValueAside) << row;
                for (size_t col = 0; col < 2; ++col) {
                    texts.push_back(
                        VariantText(s.Context->CellToVariant(s.Context->FFieldInfos[col], SlotToCell(*s.Context, record, col, arena))));
                }
            }
        }
        EXPECT_EQ(texts, perRow);
        EXPECT_LE(arena.size(), 2 * (LongValueAside + 70000));
    }
}

// Rows and a server error after them in one answer (some with more rows after the error):
// FetchBlock hands out every row before the error, in order, whatever the block size and
// wherever the packets end; the error comes with the next call, once; then what follows it.
struct TRowsThenErrorCase {
    // Answer says how many rows come before and after the error; Block is the number of rows the
    // caller's buffer holds.
    test::TRowsThenError Answer;
    size_t Block;
};

class Tds5RowsThenError : public ::testing::TestWithParam<TRowsThenErrorCase> {};

TEST_P(Tds5RowsThenError, EveryRowBeforeTheErrorThenTheErrorOnce) {
    const TRowsThenErrorCase& c = GetParam();
    TScripted s(Hex(test::RowsThenErrorTokens(c.Answer)));
    // With this set, the message handler throws out of the token reader, which is the situation
    // FetchBlock has to deal with. Without it the error would only be collected and would not
    // appear in `seen`.
    s.RaiseErrors = true;
    s.Context->InitCommand();
    s.Context->FSQL = "x";
    s.Context->SendLanguage(false);
    const size_t recordSize = s.Context->RowLayout().RecordSize;
    Bytes records(recordSize * c.Block);
    Bytes arena;
    std::vector<std::string> seen;
    // The limit keeps the test from hanging if the error were raised again by each call; the
    // comparison at the end would then fail.
    for (int call = 0; call < 10000; ++call) {
        size_t n = 0;
        try {
            n = s.Context->FetchBlock(records, arena);
        } catch (const Exception& e) {
            seen.push_back(std::string("error: ") + e.what());
            // Reading goes on after the error, since the rows behind it and the end of the result
            // must still come.
            continue;
        }
        if (n == 0) {
            break;
        }
        for (size_t r = 0; r < n; ++r) {
            const uint8_t* record = records.data() + r * recordSize;
            std::string row;
            for (size_t col = 0; col < 2; ++col) {
                row += (col > 0 ? " | " : "") +
                       VariantText(s.Context->CellToVariant(s.Context->FFieldInfos[col],
                                                            SlotToCell(*s.Context, record, col, arena)));
            }
            seen.push_back(row);
        }
    }
    std::vector<std::string> expected;
    const auto addRow = [&](int32_t i) {
        expected.push_back(test::RowsThenErrorRow(i));
    };
    for (int32_t i = 1; i <= c.Answer.Rows; ++i) {
        addRow(i);
    }
    expected.push_back("error: " + test::RowsThenErrorMessage(c.Answer));
    // The numbering runs on past the error: with 30 rows before it and 4 after, rows 1 to 30 are
    // expected, then the error, then 31 to 34.
    for (int32_t i = c.Answer.Rows + 1; i <= c.Answer.Rows + c.Answer.RowsAfter; ++i) {
        addRow(i);
    }
    EXPECT_EQ(seen, expected);
    EXPECT_FALSE(s.Context->ReadStream().HasMoreData());  // the whole answer read, nothing twice
}

std::vector<TRowsThenErrorCase> RowsThenErrorCases() {
    std::vector<TRowsThenErrorCase> cases;
    // 24, 25 and 26 rows lie around the block size of 25. With 25 and 300 rows the last block is
    // exactly full, so the error meets a call that has no rows yet; with 24 and 26 it arrives in a
    // block that already holds some. A block of 1000 is larger than any of the answers.
    for (const int32_t rows : {1, 24, 25, 26, 300}) {
        for (const size_t block : {size_t{1}, size_t{7}, size_t{25}, size_t{1000}}) {
            cases.push_back({{rows, 0}, block});
        }
    }
    for (const size_t block : {size_t{1}, size_t{7}, size_t{1000}}) {
        cases.push_back({{30, 4}, block});
    }
    return cases;
}

INSTANTIATE_TEST_SUITE_P(Answers, Tds5RowsThenError, ::testing::ValuesIn(RowsThenErrorCases()),
                         [](const auto& info) {
                             // GoogleTest accepts only letters, digits and underscores here, and
                             // the names must differ. The three numbers together identify a case.
                             const TRowsThenErrorCase& c = info.param;
                             return "Rows" + std::to_string(c.Answer.Rows) + "After" +
                                    std::to_string(c.Answer.RowsAfter) + "Block" + std::to_string(c.Block);
                         });

TEST(Tds5Split, EveryByteOffset) {
    Bytes tokens;
    for (const TValueCase& c : kValueCases) {
        // A malformed value would end the reading, so only the cases with a value are chained.
        if (std::string(c.Expected).rfind("error:", 0) == 0) {
            continue;
        }
        const Bytes one = OneValue(Hex(c.Format), Hex(c.Value), c.UserType);
        tokens.insert(tokens.end(), one.begin(), one.end() - 9);  // without the DONE
        // Status 0x11 is the count flag plus the flag for more results, so the next value's row
        // format starts a new result and is not taken as a format inside the old one.
        tokens.push_back(0xFD);  // DONE with more results
        test::PutLE16(tokens, 0x11);
        test::PutLE16(tokens, 0);
        test::PutLE32(tokens, 1);
    }
    // The other tokens after the last result: table name, column information, order-by,
    // environment change, return status, an output parameter and a server message.
    tokens = Cat({tokens, Hex("a4 0300 02 7462"), Hex("a5 0300 01 01 00"), Hex("a9 0100 01"),
                  Hex("e3 0500 01 02 6462 00"), Hex("79 07000000"),
                  Hex("ec 0c00 0100 01 70 01 07000000 26 04 00"), Hex("d7 04 2a000000"),
                  Eed(208, 16, "t not found", 4, "proc")});
    // Status 0x12 is the count flag plus the error flag and has no flag for more results, so this
    // DONE closes the whole response.
    test::AddDone(tokens, 0x12, 0);
    // Reads the complete response in one order of steps for both paths, and returns what was seen
    // as a list of texts: values, output parameter, status, database, errors and table names. Two
    // runs can then be compared as a whole. A cut of 0 means no cut.
    auto decodeAll = [&](size_t firstPayload, bool blocks) {
        TScripted s(tokens, firstPayload);
        std::vector<std::string> out;
        TTDSParamRef ref;
        ref.Name = "p";
        ref.Direction = TTDSParamDirection::pdOutput;
        ref.DataType = tdstype::IntNType;
        ref.UserType = 7;
        s.Context->FParamRefs = {ref};
        s.Context->FCallbacks.GetValue = [](int32_t, int32_t) { return TVariant(int32_t{0}); };
        s.Context->FCallbacks.SetValue = [&](int32_t, int32_t, const TVariant& v) { out.push_back("out " + v.AsString()); };
        s.Context->InitCommand();
        s.Context->FSQL = "x";
        s.Context->SendLanguage(false);
        for (;;) {
            // The number of columns can change from one result to the next, so the cells are made
            // anew for each.
            TTDSCellValues cells(s.Context->FFieldInfos.size());
            if (blocks) {
                // A block of 2 holds more than the one row of a result. FetchRow below then finds
                // the result finished and returns false at once.
                const auto texts = FetchBlockTexts(*s.Context, 2);
                out.insert(out.end(), texts.begin(), texts.end());
            }
            while (s.Context->FetchRow(cells, false)) {
                out.push_back(VariantText(s.Context->CellToVariant(s.Context->FFieldInfos[0], cells[0])));
            }
            // Both conditions are needed: the last DONE must have been read, and no data may be
            // left in the stream. Otherwise the next result is prepared and read.
            if (s.Context->ResponseComplete() && !s.Context->ReadStream().HasData()) {
                break;
            }
            s.Context->InitResult();
            s.Context->ReadNext();
        }
        out.push_back("status " + std::to_string(s.Context->FReturnStatus) + " db " + s.Protocol.Database());
        for (const auto& e : s.Errors) {
            out.push_back("error " + std::to_string(e.Number) + " " + e.Message + " " + e.ProcName);
        }
        for (const auto& t : s.Context->FTableNames) {
            out.push_back("table " + t.Name);
        }
        return out;
    };
    // The uncut run on the row path is the reference. Its last four entries are checked by value,
    // so that two runs which both lose the closing tokens do not count as equal.
    const std::vector<std::string> whole = decodeAll(0, false);
    ASSERT_GE(whole.size(), 4u);
    EXPECT_EQ(whole[whole.size() - 4], "out 42");
    EXPECT_EQ(whole[whole.size() - 3], "status 7 db db");
    EXPECT_EQ(whole[whole.size() - 2], "error 208 t not found proc");
    EXPECT_EQ(whole[whole.size() - 1], "table tb");
    // The value table must have contributed its results as well; a reading that stopped early
    // would pass the checks of the tail no more than this one.
    ASSERT_GT(whole.size(), 20u);
    ASSERT_EQ(decodeAll(0, true), whole);
    // `k` stops before the full size, because a cut at the end is no cut. ASSERT ends the test at
    // the first bad offset, which keeps a fault from being reported once per byte.
    for (size_t k = 1; k < tokens.size(); ++k) {
        ASSERT_EQ(decodeAll(k, false), whole) << "cut at " << k;
        ASSERT_EQ(decodeAll(k, true), whole) << "fast path, cut at " << k;
    }
}

}  // namespace
}  // namespace halvik
