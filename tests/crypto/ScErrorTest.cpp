// Error codes, messages and the secure stack's exception, and copies of exceptions
// handed from one thread to another.
#include <gtest/gtest.h>

#include <thread>

#include "crypto/ScError.h"

using namespace halvik;

namespace {

// Checks the numeric codes and texts of the error table, then the exceptions built on them. The
// parametrised suite walks CodeCases and compares each entry with the enum, ErrorMessage and an
// exception made from the code. The later tests build exceptions from plain text, from a code or
// through CreateFmt. For the cloning tests, CaughtOnWorker throws on a second thread and hands
// back a clone, which the test thread rethrows to see which handler takes it.
struct TCodeCase {
    TScErrorCode Code;
    int Ordinal;
    const char* Message;
};

// GoogleTest finds this overload by argument-dependent lookup and prints the ordinal in place of
// the raw bytes of the struct.
void PrintTo(const TCodeCase& c, std::ostream* os) {
    *os << c.Ordinal;
}

// The ordinals are written out as literals, so an enumerator inserted or removed ahead of a listed
// one fails here. Texts are compared exactly, including the trailing space of code 37 and the
// unfilled %s of codes 94 and 299.
const TCodeCase CodeCases[] = {
    {seSuccess, 0, ""},
    {seInternalError, 1, "Internal Error"},
    {seInvalidKeyExchangeAlgorithm, 16, "Invalid key exchange algorithm"},
    {seInvalidSignatureAlgorithm, 17, "Invalid signature algorithm"},
    {seAuthenticationFailed, 37, "Authentication failed "},
    {seServerF_OutOfRange, 59, "Server kex \"f\" is out of range"},
    {seConnectionClosedWithMessage, 94, "Connection was closed by the other side with message: \r\n%s"},
    {seUnknownEllipticCurveId, 223, "Unknown Elliptic Curve identifier"},
    {sePositionMoreSize, 281, "Position can not be more than Size"},
    {seTimeoutWithoutReceivingMessage, 298, "Timeout without receiving message"},
    {seNotAvailable, 299, "Not available: %s"},
    {sePeerStoppedReading, 300, "Timeout expired, the peer has stopped reading"},
};

class ErrorCodes : public testing::TestWithParam<TCodeCase> {};

TEST_P(ErrorCodes, CodeHasItsOrdinalAndMessage) {
    const auto& c = GetParam();
    EXPECT_EQ(static_cast<int>(c.Code), c.Ordinal);
    EXPECT_EQ(ErrorMessage(c.Code), c.Message);
    if (c.Code != seSuccess) {
        const EScError e(c.Code);
        EXPECT_EQ(e.Message(), c.Message);
        EXPECT_EQ(e.ErrorCode(), c.Code);
    }
}

// Test names must be unique, so two rows may not share an ordinal; code 223 runs as Code223.
INSTANTIATE_TEST_SUITE_P(ScConsts, ErrorCodes, testing::ValuesIn(CodeCases),
                         [](const auto& info) { return "Code" + std::to_string(info.param.Ordinal); });

TEST(ErrorMessages, EveryCodeButSuccessHasAText) {
    // The loop starts at 1 because code 0 has an empty text, and ScErrorCodeCount is an exclusive
    // bound.
    for (int code = 1; code < static_cast<int>(ScErrorCodeCount); ++code) {
        EXPECT_FALSE(ErrorMessage(static_cast<TScErrorCode>(code)).empty()) << code;
    }
    // A code outside the table reads as an internal error rather than out of bounds.
    EXPECT_EQ(ErrorMessage(static_cast<TScErrorCode>(500)), "Internal Error");
}

TEST(EScError, ConstructorsAndFormatting) {
    const EScError fromText("something broke");
    EXPECT_EQ(fromText.ErrorCode(), seInternalError);
    EXPECT_EQ(fromText.Message(), "something broke");

    const auto formatted =
        EScError::CreateFmt(ErrorMessage(seAssignError), {"TScOId", "TScGeneralName"}, seAssignError);
    EXPECT_EQ(formatted.Message(), "Cannot assign a TScOId to a TScGeneralName");
    // Pins the ordinal of seAssignError, which has no row in CodeCases.
    EXPECT_EQ(formatted.ErrorCode(), 6);

    // Only CreateFmt fills placeholders.
    const EScError unfilled(seUnsupportedSessionType);
    EXPECT_EQ(unfilled.Message(), "Unsupported session type: %s");
}

TEST(FormatScMessage, FillsInOrderAndNeverReadsPastItsArguments) {
    EXPECT_EQ(
        FormatScMessage("Keysize for %s must be %d-%d bytes", {"TCipher_RC2", int64_t{1}, int64_t{128}}),
        "Keysize for TCipher_RC2 must be 1-128 bytes");
    // With the arguments used up, the second placeholder stays in the text as it is.
    EXPECT_EQ(FormatScMessage("%s and %s", {"one"}), "one and %s");
    // A text argument does not fit %d, so the placeholder is left standing, while %% still shrinks
    // to a single percent sign.
    EXPECT_EQ(FormatScMessage("%d%%", {"text"}), "%d%");
}

class ETestAlert : public EScError {
public:
    ETestAlert() : EScError("alert", seFailureAlert) {}
    int Alert() const { return 40; }
};

// Runs raise on a worker thread and returns a clone of whatever it threw, or a null pointer if it
// threw nothing.
std::exception_ptr CaughtOnWorker(const std::function<void()>& raise) {
    std::exception_ptr copy;
    std::jthread worker([&] {
        try {
            raise();
        } catch (...) {
            // The clone is made inside the handler, while the exception is still the current one
            // on the worker.
            copy = CloneException(std::current_exception());
        }
    });
    // The join must come before the return: it orders the worker's write to copy before the read
    // here.
    worker.join();
    return copy;
}

TEST(CloneException, KeepsClassAndCodeAcrossThreads) {
    EXPECT_EQ(CloneException(nullptr), nullptr);

    auto sc = CaughtOnWorker([] { throw EScError(seUnknownEllipticCurveId); });
    // There is no catch-all here, so a clone of an unrelated class escapes the test body and
    // GoogleTest reports it as a failure.
    try {
        std::rethrow_exception(sc);
    } catch (const EScError& e) {
        EXPECT_EQ(e.ErrorCode(), 223);
        EXPECT_EQ(e.Message(), "Unknown Elliptic Curve identifier");
    }

    // A subclass stays the subclass with its own fields.
    auto alert = CaughtOnWorker([] { throw ETestAlert(); });
    try {
        std::rethrow_exception(alert);
    } catch (const ETestAlert& e) {
        EXPECT_EQ(e.Alert(), 40);
        EXPECT_EQ(e.ErrorCode(), seFailureAlert);
    } catch (...) {
        ADD_FAILURE() << "the subclass was lost";
    }

    // A failed connect of the data-access layer stays a failed connect.
    auto connect = CaughtOnWorker([] { throw ECRError(1130, "connection refused"); });
    try {
        std::rethrow_exception(connect);
    } catch (const ECRError& e) {
        EXPECT_EQ(e.ErrorCode(), 1130);
        EXPECT_EQ(e.Message(), "connection refused");
    } catch (...) {
        ADD_FAILURE() << "ECRError was cloned as another class";
    }
}

}  // namespace
