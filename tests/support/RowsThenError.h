#pragma once

// A scripted answer of the test server (tests/server/README.md, "Scripted mode"): a result of
// N rows and a server error after them in the same answer, optionally with more rows of the
// same result after the error. The columns are a int (not null) and s varchar(20) null; row i
// (from 1) holds a = i and s = "row <i>", NULL in every tenth row.

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "tests/support/VectorFile.h"

namespace halvik::test {

struct TRowsThenError {
    int32_t Rows = 0;       // rows before the error
    int32_t RowsAfter = 0;  // rows of the same result the server sends after the error
    int32_t DoneDelayMs = 0;  // the server holds the answer's last packet (its DONE) this long
};

inline void PrintTo(const TRowsThenError& c, std::ostream* os) {
    *os << c.Rows << " rows, the error, " << c.RowsAfter << " rows";
    if (c.DoneDelayMs > 0) {
        *os << ", the DONE after " << c.DoneDelayMs << " ms";
    }
}

// The server's error: number, severity and text.
inline constexpr int32_t RowsThenErrorNumber = 50001;
inline constexpr int RowsThenErrorSeverity = 16;
inline std::string RowsThenErrorMessage(const TRowsThenError& c) {
    return "boom after " + std::to_string(c.Rows) + " rows";
}

// The statement the rule answers.
inline std::string RowsThenErrorSql(const TRowsThenError& c) {
    std::string sql = "select a, s from t_err_" + std::to_string(c.Rows);
    if (c.RowsAfter > 0) {
        sql += "_" + std::to_string(c.RowsAfter);
    }
    if (c.DoneDelayMs > 0) {
        sql += "_d" + std::to_string(c.DoneDelayMs);
    }
    return sql;
}

// Bytes as the hexadecimal a script rule's answer is written in.
inline std::string ScriptHex(const std::string& bytes) {
    return ToHex(std::vector<uint8_t>(bytes.begin(), bytes.end()));
}

// The low `bytes` bytes of value, least significant first.
inline std::string LittleEndianBytes(uint32_t value, int bytes) {
    std::string out;
    for (int k = 0; k < bytes; ++k) {
        out += static_cast<char>((value >> (8 * k)) & 0xFF);
    }
    return out;
}

// s of row i; empty for NULL.
inline bool RowsThenErrorIsNull(int32_t i) {
    return i % 10 == 0;
}
inline std::string RowsThenErrorText(int32_t i) {
    return "row " + std::to_string(i);
}
// Row i as the tests write what they read: "a | s", s "NULL" for NULL.
inline std::string RowsThenErrorRow(int32_t i) {
    return std::to_string(i) + " | " + (RowsThenErrorIsNull(i) ? std::string("NULL") : RowsThenErrorText(i));
}

// The answer's last token: DONE, status 0x0002 (error), transaction state 0, count 0; final.
inline constexpr const char* RowsThenErrorDone = "fd0200000000000000";

// The answer's tokens in hexadecimal.
inline std::string RowsThenErrorTokens(const TRowsThenError& c) {
    const auto hex = ScriptHex;
    const auto le = LittleEndianBytes;
    const auto row = [&](int32_t i) {
        std::string out = "\xd1" + le(static_cast<uint32_t>(i), 4);
        if (RowsThenErrorIsNull(i)) {
            return out + std::string(1, '\0');
        }
        const std::string text = RowsThenErrorText(i);
        return out + static_cast<char>(text.size()) + text;
    };
    // ROWFMT: a INT4, status 0; s VARCHAR(20), status 0x20 (nullable).
    std::string answer = hex(std::string("\xee\x15\x00\x02\x00", 5)) + "0161" + "00" + "00000000" + "38" +
                         "00" + "0173" + "20" + "00000000" + "2714" + "00";
    for (int32_t i = 1; i <= c.Rows; ++i) {
        answer += hex(row(i));
    }
    // EED: number, state, severity, SQL state, status, transaction state, text, server,
    // procedure, line.
    const std::string text = RowsThenErrorMessage(c);
    const std::string body = le(RowsThenErrorNumber, 4) + '\x01' + static_cast<char>(RowsThenErrorSeverity) +
                             "\x05ZZZZZ" + std::string(1, '\0') + std::string(2, '\0') +
                             le(static_cast<uint32_t>(text.size()), 2) + text + "\x06halvik" +
                             std::string(1, '\0') + le(1, 2);
    answer += hex("\xe5" + le(static_cast<uint32_t>(body.size()), 2) + body);
    for (int32_t i = c.Rows + 1; i <= c.Rows + c.RowsAfter; ++i) {
        answer += hex(row(i));
    }
    return answer + RowsThenErrorDone;
}

// The script rule (answers every matching request) in 500-byte packets, so that rows cross
// packet boundaries.
inline std::string RowsThenErrorRule(const TRowsThenError& c) {
    std::string answer = RowsThenErrorTokens(c);
    answer.resize(answer.size() - std::string(RowsThenErrorDone).size());
    std::string rule = "rule ^LANGUAGE " + RowsThenErrorSql(c) + "$\n  times always\n  packet 500\n";
    // One line of hex per 4000 characters keeps the script readable by line-based tools.
    for (size_t at = 0; at < answer.size(); at += 4000) {
        rule += "  tokens " + answer.substr(at, 4000) + "\n";
    }
    if (c.DoneDelayMs > 0) {
        rule += "  delay " + std::to_string(c.DoneDelayMs) + "\n";
    }
    return rule + "  tokens " + RowsThenErrorDone + "\nend\n";
}

}  // namespace halvik::test
