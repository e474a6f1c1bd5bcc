/*
 * Keeps the expected type rows as two parallel tables of text, and cuts a row into its cells with
 * Cells. Both tables start each row with the same row number, and the same position in both
 * describes the same type, so a row added, removed or moved in one needs the same change in the
 * other. Row 38, date, shows the split: its type code is 91 in kNameRows, while kAttributeRows
 * gives 9 with the subcode 1. Tables and function are inline, so several test sources can include
 * the header without clashing definitions.
 */
#pragma once

// ASE's 43 SQLGetTypeInfo rows as documented (bigdatetime leading the timestamp rows), shared by the unit test of the type rows and the
// test of SQLGetTypeInfo through the driver manager.

#include <sstream>
#include <string>
#include <vector>

namespace halvik::test {

// Names, sizes and literals; "none" or a column type code last. ubigint's COLUMN_SIZE is 20:
// 2^64-1 has 20 digits.
inline const char* const kNameRows[] = {
    R"(| 1 | "xml" | -152 | 0 | "N'" | "'" | NULL | "xml" | none |)",
    R"(| 2 | "sql_variant" | -150 | 8000 | NULL | NULL | NULL | "sql_variant" | none |)",
    R"(| 3 | "uniqueidentifier" | -11 | 36 | "'" | "'" | NULL | "uniqueidentifier" | none |)",
    R"(| 4 | "char" | 1 | 8000 | "'" | "'" | "length" | "char" | 5 |)",
    R"(| 5 | "varchar" | 12 | 8000 | "'" | "'" | "max length" | "varchar" | 1 |)",
    R"(| 6 | "text" | -1 | 2147483647 | "'" | "'" | NULL | "text" | 32 |)",
    R"(| 7 | "unichar" | -8 | 4000 | "N'" | "'" | "length" | "nchar" | 6 |)",
    R"(| 8 | "univarchar" | -9 | 4000 | "N'" | "'" | "max length" | "nvarchar" | 3 |)",
    R"(| 9 | "unitext" | -10 | 1073741823 | "N'" | "'" | NULL | "ntext" | 33 |)",
    R"(| 10 | "nchar" | 1 | 4000 | "N'" | "'" | "length" | "nchar" | 101 |)",
    R"(| 11 | "nvarchar" | 12 | 4000 | "N'" | "'" | "max length" | "nvarchar" | 102 |)",
    R"(| 12 | "ntext" | -1 | 1073741823 | "N'" | "'" | NULL | "ntext" | none |)",
    R"(| 13 | "sysname" | -9 | 1073741823 | "N'" | "'" | NULL | "sysname" | none |)",
    R"(| 14 | "bit" | -7 | 1 | NULL | NULL | NULL | "bit" | none |)",
    R"(| 15 | "tinyint" | -6 | 3 | NULL | NULL | NULL | "tinyint" | none |)",
    R"(| 16 | "tinyint identity" | -6 | 3 | NULL | NULL | NULL | "tinyint identity" | 4096 |)",
    R"(| 17 | "bigint" | -5 | 19 | NULL | NULL | NULL | "bigint" | 10 |)",
    R"(| 18 | "bigint identity" | -5 | 19 | NULL | NULL | NULL | "bigint identity" | 4096 |)",
    R"(| 19 | "ubigint" | -5 | 20 | NULL | NULL | NULL | "ubigint" | 14 |)",
    R"(| 20 | "image" | -4 | 2147483647 | "0x" | NULL | NULL | "image" | none |)",
    R"(| 21 | "varbinary" | -3 | 8000 | "0x" | NULL | "max length" | "varbinary" | none |)",
    R"(| 22 | "binary" | -2 | 8000 | "0x" | NULL | "length" | "binary" | 27 |)",
    R"(| 23 | "timestamp" | -2 | 8 | "0x" | NULL | NULL | "timestamp" | none |)",
    R"(| 24 | "numeric" | 2 | 38 | NULL | NULL | "precision,scale" | "numeric" | none |)",
    R"(| 25 | "numeric() identity" | 2 | 38 | NULL | NULL | "precision" | "numeric() identity" | none |)",
    R"(| 26 | "decimal" | 3 | 38 | NULL | NULL | "precision,scale" | "decimal" | none |)",
    R"(| 27 | "money" | 3 | 19 | "$" | NULL | NULL | "money" | 8192 |)",
    R"(| 28 | "smallmoney" | 3 | 10 | "$" | NULL | NULL | "smallmoney" | 16384 |)",
    R"(| 29 | "decimal() identity" | 3 | 38 | NULL | NULL | "precision" | "decimal() identity" | 4096 |)",
    R"(| 30 | "int" | 4 | 10 | NULL | NULL | NULL | "int" | 9 |)",
    R"(| 31 | "int identity" | 4 | 10 | NULL | NULL | NULL | "int identity" | none |)",
    R"(| 32 | "uint" | 4 | 10 | NULL | NULL | NULL | "uint" | 13 |)",
    R"(| 33 | "smallint" | 5 | 5 | NULL | NULL | NULL | "smallint" | 8 |)",
    R"(| 34 | "smallint identity" | 5 | 5 | NULL | NULL | NULL | "smallint identity" | none |)",
    R"(| 35 | "usmallint" | 5 | 5 | NULL | NULL | NULL | "usmallint" | 12 |)",
    R"(| 36 | "float" | 8 | 53 | NULL | NULL | NULL | "float" | none |)",
    R"(| 37 | "real" | 7 | 24 | NULL | NULL | NULL | "real" | none |)",
    R"(| 38 | "date" | 91 | 10 | "'" | "'" | NULL | "date" | none |)",
    R"(| 39 | "time" | 92 | 12 | "'" | "'" | "scale" | "time" | 22 |)",
    R"(| 40 | "bigtime" | 92 | 15 | "'" | "'" | "scale" | "bigtime" | 103 |)",
    R"(| 41 | "bigdatetime" | 93 | 26 | "'" | "'" | NULL | "bigdatetime" | 104 |)",
    R"(| 42 | "datetime" | 93 | 23 | "'" | "'" | NULL | "datetime" | none |)",
    R"(| 43 | "smalldatetime" | 93 | 16 | "'" | "'" | NULL | "smalldatetime" | 105 |)",
};

// NULLABLE, CASE_SENSITIVE, SEARCHABLE, UNSIGNED_ATTRIBUTE, FIXED_PREC_SCALE, AUTO_UNIQUE_VALUE,
// MINIMUM_SCALE, MAXIMUM_SCALE, SQL_DATA_TYPE, SQL_DATETIME_SUB, NUM_PREC_RADIX.
inline const char* const kAttributeRows[] = {
    R"(| 1 | 1 | 1 | 0 | NULL | 0 | NULL | NULL | NULL | -152 | NULL | NULL |)",
    R"(| 2 | 1 | 0 | 2 | NULL | 0 | NULL | 0 | 0 | -150 | NULL | 10 |)",
    R"(| 3 | 1 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -11 | NULL | NULL |)",
    R"(| 4 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | 1 | NULL | NULL |)",
    R"(| 5 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | 12 | NULL | NULL |)",
    R"(| 6 | 1 | 0 | 1 | NULL | 0 | NULL | NULL | NULL | -1 | NULL | NULL |)",
    R"(| 7 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -8 | NULL | NULL |)",
    R"(| 8 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -9 | NULL | NULL |)",
    R"(| 9 | 1 | 0 | 1 | NULL | 0 | NULL | NULL | NULL | -10 | NULL | NULL |)",
    R"(| 10 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -8 | NULL | NULL |)",
    R"(| 11 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -9 | NULL | NULL |)",
    R"(| 12 | 1 | 0 | 1 | NULL | 0 | NULL | NULL | NULL | -10 | NULL | NULL |)",
    R"(| 13 | 0 | 0 | 3 | NULL | 0 | NULL | NULL | NULL | -9 | NULL | NULL |)",
    R"(| 14 | 1 | 0 | 2 | NULL | 0 | NULL | 0 | 0 | -7 | NULL | 2 |)",
    R"(| 15 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | -6 | NULL | 10 |)",
    R"(| 16 | 0 | 0 | 2 | 1 | 0 | 1 | 0 | 0 | -6 | NULL | 10 |)",
    R"(| 17 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 0 | -5 | NULL | 10 |)",
    R"(| 18 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | -5 | NULL | 10 |)",
    R"(| 19 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | -5 | NULL | 10 |)",
    R"(| 20 | 1 | 0 | 0 | NULL | 0 | NULL | NULL | NULL | -4 | NULL | NULL |)",
    R"(| 21 | 1 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -3 | NULL | NULL |)",
    R"(| 22 | 1 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -2 | NULL | NULL |)",
    R"(| 23 | 0 | 0 | 2 | NULL | 0 | NULL | NULL | NULL | -2 | NULL | NULL |)",
    R"(| 24 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 38 | 2 | NULL | 10 |)",
    R"(| 25 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 2 | NULL | 10 |)",
    R"(| 26 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 38 | 3 | NULL | 10 |)",
    R"(| 27 | 1 | 0 | 2 | 0 | 1 | 0 | 4 | 4 | 3 | NULL | 10 |)",
    R"(| 28 | 1 | 0 | 2 | 0 | 1 | 0 | 4 | 4 | 3 | NULL | 10 |)",
    R"(| 29 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 3 | NULL | 10 |)",
    R"(| 30 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 0 | 4 | NULL | 10 |)",
    R"(| 31 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 4 | NULL | 10 |)",
    R"(| 32 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | 4 | NULL | 10 |)",
    R"(| 33 | 1 | 0 | 2 | 0 | 0 | 0 | 0 | 0 | 5 | NULL | 10 |)",
    R"(| 34 | 0 | 0 | 2 | 0 | 0 | 1 | 0 | 0 | 5 | NULL | 10 |)",
    R"(| 35 | 1 | 0 | 2 | 1 | 0 | 0 | 0 | 0 | 5 | NULL | 10 |)",
    R"(| 36 | 1 | 0 | 2 | 0 | 0 | 0 | NULL | NULL | 8 | NULL | 2 |)",
    R"(| 37 | 1 | 0 | 2 | 0 | 0 | 0 | NULL | NULL | 7 | NULL | 2 |)",
    R"(| 38 | 1 | 0 | 3 | NULL | 0 | NULL | NULL | 0 | 9 | 1 | NULL |)",
    R"(| 39 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 9 | 9 | 2 | NULL |)",
    R"(| 40 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 9 | 9 | 2 | NULL |)",
    R"(| 41 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 3 | 9 | 3 | NULL |)",
    R"(| 42 | 1 | 0 | 3 | NULL | 0 | NULL | 3 | 3 | 9 | 3 | NULL |)",
    R"(| 43 | 1 | 0 | 3 | NULL | 0 | NULL | 0 | 0 | 9 | 3 | NULL |)",
};

// The cells of a "| a | b |" row, without the row number.
inline std::vector<std::string> Cells(const char* row) {
    // Cells stay text exactly as written, quotes included, so the bare word NULL remains distinct
    // from any quoted value. A row of kNameRows gives 8 cells and one of kAttributeRows 11. With
    // the row number gone, index 0 is the type name in the first table and NULLABLE in the second.
    std::vector<std::string> cells;
    // The row is split at every bar, with no regard to quotes, so a cell's own text must never
    // contain one.
    std::stringstream stream(row);
    std::string cell;
    // A row opens with a bar, so this first read yields the empty text before it. Without this
    // read that text would become the first cell, and the erase at the end would drop it instead
    // of the row number.
    std::getline(stream, cell, '|');  // before the first bar
    // A row that ends right at its closing bar leaves nothing to read, so getline fails there and
    // the loop stops without adding an empty cell.
    while (std::getline(stream, cell, '|')) {
        // Only the padding around a cell is cut; spaces inside stay, as in "tinyint identity". For
        // the cell holding "xml" with its quotes and one space on each side, first is 1 and last
        // is 5, so substr takes 5 characters from index 1.
        const size_t first = cell.find_first_not_of(' ');
        const size_t last = cell.find_last_not_of(' ');
        // A blank cell has no first non-space character, so first is npos and substr would throw
        // out_of_range; such a cell becomes an empty string instead.
        cells.push_back(first == std::string::npos ? "" : cell.substr(first, last - first + 1));
    }
    // Spaces after the closing bar would come through the loop as one more blank cell, which is
    // dropped here. A row's real last cell must therefore not be blank: it would be taken for such
    // a remainder, and the tables write none or NULL there.
    if (!cells.empty() && cells.back().empty()) {
        cells.pop_back();
    }
    // Drops the row number, which is there for the reader and for matching the two tables. It must
    // come after the split and needs at least one cell, since erasing from an empty vector is
    // undefined; each row in the tables has its number.
    cells.erase(cells.begin());
    return cells;
}

}  // namespace halvik::test
