#pragma once

#include <cstdint>
#include <exception>
#include <string>
#include <utility>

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

// Error of the data-access core and the TDS layer: a message and a 32-bit code.
// The ODBC layer recognises it (a failed connect reports 08001, a refused cancel HY018).
class ECRError : public Exception {
public:
    ECRError(int32_t errorCode, std::string message)
        : Exception(std::move(message)), FErrorCode(errorCode) {}

    int32_t ErrorCode() const noexcept { return FErrorCode; }

private:
    int32_t FErrorCode;
};

}  // namespace halvik
