#pragma once

#include <string>
#include <string_view>

#include "odbc/ODBC_Macros.h"

namespace halvik {

// The escape translator of ASE connections: ODBC scalar functions, CONVERT and the date,
// time and timestamp literals in ASE SQL. Outer-join, LIKE-escape and GUID escapes keep the
// generic forms. A mapping built from an operator is bracketed as a whole and in each
// argument, so that it keeps its meaning next to other operators (2*{fn MOD(a,b)} is
// 2*((a)%(b)), never (2*a)%b). Stateless; shared by the statements of a connection.
class TODBCASEMacros : public TODBCMacros {
public:
    using TODBCMacros::TODBCMacros;

    std::string FormatFunction(std::string_view name, std::string_view argText) const override;
    // "convert(<ASE type>," + value + ")"; the ASE convert takes the type first.
    std::string FormatConvert(std::string_view value, std::string_view typeName) const override;
    std::string ExpandDate(TEscapeReader& reader) const override;
    std::string ExpandTime(TEscapeReader& reader) const override;
    // A bigdatetime: datetime would round the literal's microseconds to 1/300 s.
    std::string ExpandTimestamp(TEscapeReader& reader) const override;
};

}  // namespace halvik
