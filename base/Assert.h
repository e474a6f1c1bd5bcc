#pragma once

// The project's assertion helper for contract violations (a caller broke a rule of the
// code, never a condition the network or the user can trigger: those are errors).
//
// HALVIK_ASSERT(condition, message) throws EAssertionFailed carrying the message, the
// module (source file name without folders) and the line when the condition is false.
// The check stays in release builds: a broken contract must not go on to corrupt data.
// HALVIK_ASSERT_FAIL(message) fails unconditionally (an unreachable branch).

#include <string>
#include <string_view>

#include "base/Exceptions.h"

namespace halvik {

// Raised by a failed assertion. The message reads
// "Assertion failed: <message> (<module>, line <line>)", or without "<message>: " when the
// assertion carries no text.
class EAssertionFailed : public Exception {
public:
    EAssertionFailed(std::string_view message, std::string_view module, int line);

    const std::string& AssertMessage() const noexcept { return FAssertMessage; }
    const std::string& Module() const noexcept { return FModule; }
    int Line() const noexcept { return FLine; }

private:
    std::string FAssertMessage;
    std::string FModule;
    int FLine;
};

// Throws EAssertionFailed; the file path is cut to its last component.
[[noreturn]] void AssertionFailed(std::string_view message, std::string_view file, int line);

}  // namespace halvik

#define HALVIK_ASSERT(condition, message)                             \
    do {                                                              \
        if (!(condition)) {                                           \
            ::halvik::AssertionFailed((message), __FILE__, __LINE__); \
        }                                                             \
    } while (false)

#define HALVIK_ASSERT_FAIL(message) ::halvik::AssertionFailed((message), __FILE__, __LINE__)
