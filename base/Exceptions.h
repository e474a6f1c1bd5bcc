#pragma once

// The exception classes of the base library.
//
// Every error the driver raises internally derives from `Exception`; nothing escapes the
// library (the ODBC call frame turns them into diagnostics). Each class here carries only
// its message unless said otherwise. Exceptions are plain values: copy them freely; to hand
// one to another thread, take a CopyException of it (declared in base/CancellationToken.h)
// or a std::exception_ptr.

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace halvik {

// Root of every error the driver raises internally. Carries the message text that
// the ODBC boundary turns into a diagnostic. Never thrown across the library edge.
class Exception : public std::exception {
public:
    explicit Exception(std::string message) : FMessage(std::move(message)) {}
    ~Exception() override = default;

    const char* what() const noexcept override { return FMessage.c_str(); }
    const std::string& Message() const noexcept { return FMessage; }

private:
    std::string FMessage;
};

// A silent abort: a handler's way to stop what it was called for without an error to report
// (the TDS layer drops a server error with it; an SSH channel's data event ends with it).
class EAbort : public Exception {
public:
    EAbort() : Exception("Operation aborted") {}
};

// Error of the data-access core and the TDS layer: a message and a 32-bit code.
// The ODBC layer recognises it (a failed connect reports 08001, a refused cancel HY018).
class ECRError : public Exception {
public:
    ECRError(int32_t errorCode, std::string message) : Exception(std::move(message)), FErrorCode(errorCode) {}

    int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    int32_t FErrorCode;
};

// Argument and state errors of the secure stack and the transports.
class ArgumentException : public Exception {
public:
    ArgumentException() : Exception(std::string()) {}
    explicit ArgumentException(std::string message) : Exception(std::move(message)) {}
};

class NotSupportedException : public Exception {
public:
    explicit NotSupportedException(std::string message) : Exception(std::move(message)) {}
};

// Malformed input: a parser met bytes or text it cannot accept.
class InvalidDataException : public Exception {
public:
    explicit InvalidDataException(std::string message) : Exception(std::move(message)) {}
};

class InvalidOperationException : public Exception {
public:
    explicit InvalidOperationException(std::string message) : Exception(std::move(message)) {}
};

class JSONException : public Exception {
public:
    explicit JSONException(std::string message) : Exception(std::move(message)) {}
};

// Raised by a cancelled TScCancellationToken ("Operation canceled").
class OperationCanceledException : public Exception {
public:
    explicit OperationCanceledException(std::string message) : Exception(std::move(message)) {}
};

// Several failures reported at once (the callbacks of one cancellation). The message is the
// inner messages in order, joined by CR LF. The inner exceptions are shared immutable copies.
class AggregateException : public Exception {
public:
    explicit AggregateException(std::vector<std::shared_ptr<const Exception>> innerExceptions);

    const std::vector<std::shared_ptr<const Exception>>& InnerExceptions() const noexcept {
        return FInnerExceptions;
    }

private:
    std::vector<std::shared_ptr<const Exception>> FInnerExceptions;
};

// Argument errors of the common functions (string indexes and the like).
class EArgumentException : public Exception {
public:
    explicit EArgumentException(std::string message) : Exception(std::move(message)) {}
};

class EArgumentOutOfRangeException : public EArgumentException {
public:
    explicit EArgumentOutOfRangeException(std::string message) : EArgumentException(std::move(message)) {}
};

// A read past the end of a byte buffer (TByteReader and friends): says what was expected,
// where, and how many bytes were left. A short packet from a peer lands here.
class EShortInputError : public InvalidDataException {
public:
    explicit EShortInputError(std::string message) : InvalidDataException(std::move(message)) {}
};

// Failed array-handling result with its (negative) result code. An empty message is replaced
// by a generic text naming the code in eight hexadecimal digits.
class ESafeArrayError : public Exception {
public:
    ESafeArrayError(int32_t errorCode, std::string message);

    int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    int32_t FErrorCode;
};

class ESafeArrayCreateError : public ESafeArrayError {
public:
    using ESafeArrayError::ESafeArrayError;
};

class ESafeArrayBoundsError : public ESafeArrayError {
public:
    using ESafeArrayError::ESafeArrayError;
};

class ESafeArrayLockedError : public ESafeArrayError {
public:
    using ESafeArrayError::ESafeArrayError;
};

// Array result codes with their own classes.
constexpr int32_t SafeArrayBoundsErrorCode = static_cast<int32_t>(0x8002000B);
constexpr int32_t SafeArrayLockedErrorCode = static_cast<int32_t>(0x8002000D);

// Returns a non-negative result unchanged; raises for a negative one: the bounds code raises
// ESafeArrayBoundsError "Variant array bounds error", the locked code ESafeArrayLockedError
// "Variant array locked", any other ESafeArrayError with the generic text.
int32_t CheckSafeArrayResult(int32_t result);
[[noreturn]] void RaiseSafeArrayError(int32_t result);

}  // namespace halvik
