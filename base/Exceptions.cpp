/*
 * Builds the message texts that need more than a fixed string and throws the matching exceptions.
 * Result codes enter through CheckSafeArrayResult, which hands a negative one to
 * RaiseSafeArrayError to choose the class; failed assertions and short buffers have throwing
 * functions of their own. JoinMessages, SafeArrayGenericText and AssertText run inside constructor
 * initialiser lists, since the base class takes its message only at construction.
 */
#include "base/Exceptions.h"

#include <cstdio>

#include "base/Assert.h"
#include "base/ByteOrder.h"

namespace halvik {

namespace {

std::string JoinMessages(const std::vector<std::shared_ptr<const Exception>>& inner) {
    std::string text;
    for (const auto& e : inner) {
        // The separator waits until there is text before it, so "a" and "b" give "a", CR LF, "b"
        // with no leading break.
        if (!text.empty()) {
            text += "\r\n";
        }
        if (e) {
            text += e->Message();
        }
    }
    return text;
}

std::string SafeArrayGenericText(int32_t code) {
    char buffer[64];
    // %X needs an unsigned argument; the cast keeps the bits, so -1 prints as FFFFFFFF.
    std::snprintf(buffer, sizeof buffer, "Variant or safe array error (%.8X)", static_cast<unsigned>(code));
    return buffer;
}

// Only the last extension goes: "src/Foo.bar.cpp" gives "Foo.bar". Both slash kinds end a
// directory.
std::string_view BaseName(std::string_view path) {
    const size_t slash = path.find_last_of("/\\");
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? name : name.substr(0, dot);
}

std::string AssertText(std::string_view message, std::string_view module, int line) {
    std::string text = "Assertion failed";
    if (!message.empty()) {
        text += ": ";
        text += message;
    }
    text += " (";
    text += module;
    text += ", line ";
    text += std::to_string(line);
    text += ")";
    return text;
}

}  // namespace

// The base class is initialised before the member, so JoinMessages reads the vector before
// std::move empties it.
AggregateException::AggregateException(std::vector<std::shared_ptr<const Exception>> innerExceptions)
    : Exception(JoinMessages(innerExceptions)), FInnerExceptions(std::move(innerExceptions)) {}

ESafeArrayError::ESafeArrayError(int32_t errorCode, std::string message)
    : Exception(message.empty() ? SafeArrayGenericText(errorCode) : std::move(message)),
      FErrorCode(errorCode) {}

int32_t CheckSafeArrayResult(int32_t result) {
    if (result < 0) {
        RaiseSafeArrayError(result);
    }
    return result;
}

void RaiseSafeArrayError(int32_t result) {
    if (result == SafeArrayBoundsErrorCode) {
        throw ESafeArrayBoundsError(result, "Variant array bounds error");
    }
    if (result == SafeArrayLockedErrorCode) {
        throw ESafeArrayLockedError(result, "Variant array locked");
    }
    throw ESafeArrayError(result, std::string());
}

EAssertionFailed::EAssertionFailed(std::string_view message, std::string_view module, int line)
    : Exception(AssertText(message, module, line)), FAssertMessage(message), FModule(module), FLine(line) {}

void AssertionFailed(std::string_view message, std::string_view file, int line) {
    throw EAssertionFailed(message, BaseName(file), line);
}

namespace byteorder_detail {

void ThrowShortSpan(size_t needed, size_t available) {
    throw EArgumentOutOfRangeException("Buffer too short: " + std::to_string(needed) + " bytes needed, " +
                                       std::to_string(available) + " available");
}

}  // namespace byteorder_detail

}  // namespace halvik
