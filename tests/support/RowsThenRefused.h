#pragma once

// A scripted answer of the test server (tests/server/README.md, "Scripted mode"): a result of
// N good rows, then a row whose row version the record set refuses (4 bytes where a timestamp
// has 8), optionally more rows after it, then the answer's end without an error. The columns
// are a int (not null), s varchar(20) null, b image null and v timestamp (varbinary(8), user
// type 80); row i (from 1) holds a = i, s = "row <i>" (NULL in every tenth row), b = "img <i>"
// (NULL in every seventh row) and v = i as 8 big-endian bytes. The image column comes before
// the refused one, so that the rows of a block past the refused row hold blobs when it fails.

#include <cstdint>
#include <ostream>
#include <string>

#include "tests/support/RowsThenError.h"

namespace halvik::test {

struct TRowsThenRefused {
    int32_t Rows = 0;       // good rows before the refused one
    int32_t RowsAfter = 0;  // good rows the server sends after it
};

inline void PrintTo(const TRowsThenRefused& c, std::ostream* os) {
    *os << c.Rows << " rows, a refused row version, " << c.RowsAfter << " rows";
}

// The record set's refusal of row Rows + 1.
inline constexpr const char* RowsThenRefusedMessage = "Row version of field v is 4 bytes long, not 8";

inline std::string RowsThenRefusedSql(const TRowsThenRefused& c) {
    std::string sql = "select a, s, b, v from t_refused_" + std::to_string(c.Rows);
    if (c.RowsAfter > 0) {
        sql += "_" + std::to_string(c.RowsAfter);
    }
    return sql;
}

inline bool RowsThenRefusedTextIsNull(int32_t i) {
    return i % 10 == 0;
}
inline std::string RowsThenRefusedText(int32_t i) {
    return "row " + std::to_string(i);
}
inline bool RowsThenRefusedImageIsNull(int32_t i) {
    return i % 7 == 0;
}
inline std::string RowsThenRefusedImage(int32_t i) {
    return "img " + std::to_string(i);
}

// The script rule (answers every matching request) in 500-byte packets, so that rows cross
// packet boundaries.
inline std::string RowsThenRefusedRule(const TRowsThenRefused& c) {
    const auto hex = ScriptHex;
    const auto le = LittleEndianBytes;
    const auto row = [&](int32_t i, bool refused) {
        std::string out = "\xd1" + le(static_cast<uint32_t>(i), 4);
        if (RowsThenRefusedTextIsNull(i)) {
            out += std::string(1, '\0');
        } else {
            const std::string text = RowsThenRefusedText(i);
            out += static_cast<char>(text.size()) + text;
        }
        if (RowsThenRefusedImageIsNull(i)) {
            out += std::string(1, '\0');  // no text pointer
        } else {
            // A 16-byte text pointer, an 8-byte timestamp, then the 4-byte length and the bytes.
            const std::string image = RowsThenRefusedImage(i);
            out += '\x10' + std::string(16, '\x01') + std::string(8, '\x02') +
                   le(static_cast<uint32_t>(image.size()), 4) + image;
        }
        if (refused) {
            return out + '\x04' + std::string(4, '\x07');
        }
        std::string version(8, '\0');
        for (int k = 0; k < 4; ++k) {
            version[7 - k] = static_cast<char>((static_cast<uint32_t>(i) >> (8 * k)) & 0xFF);
        }
        return out + '\x08' + version;
    };
    // ROWFMT, per column: name, status (0x20 nullable), user type, type, length, [table name],
    // locale. a INT4; s VARCHAR(20); b IMAGE (4-byte length, an empty table name); v
    // VARBINARY(8) of user type 80.
    const std::string columns = std::string(
                                    "\x01"
                                    "a"
                                    "\x00",
                                    3) +
                                le(0, 4) + "\x38" + std::string(1, '\0') +
                                std::string(
                                    "\x01"
                                    "s"
                                    "\x20",
                                    3) +
                                le(0, 4) + "\x27\x14" + std::string(1, '\0') +
                                std::string(
                                    "\x01"
                                    "b"
                                    "\x20",
                                    3) +
                                le(0, 4) + "\x22" + le(0x7FFFFFFF, 4) + le(0, 2) + std::string(1, '\0') +
                                std::string(
                                    "\x01"
                                    "v"
                                    "\x20",
                                    3) +
                                le(80, 4) + "\x25\x08" + std::string(1, '\0');
    const std::string format = le(4, 2) + columns;
    std::string answer = hex("\xee" + le(static_cast<uint32_t>(format.size()), 2) + format);
    for (int32_t i = 1; i <= c.Rows + 1 + c.RowsAfter; ++i) {
        answer += hex(row(i, i == c.Rows + 1));
    }
    // DONE: status 0x0010 (count), transaction state 0, the count of rows sent; final.
    answer += hex("\xfd" + le(0x10, 2) + le(0, 2) + le(static_cast<uint32_t>(c.Rows + 1 + c.RowsAfter), 4));
    std::string rule = "rule ^LANGUAGE " + RowsThenRefusedSql(c) + "$\n  times always\n  packet 500\n";
    // One line of hex per 4000 characters keeps the script readable by line-based tools.
    for (size_t at = 0; at < answer.size(); at += 4000) {
        rule += "  tokens " + answer.substr(at, 4000) + "\n";
    }
    return rule + "end\n";
}

}  // namespace halvik::test
