// Fuzz target: arbitrary bytes as the TDS 5.0 server's answer, through the real token
// dispatch and value decoders (tests/tds/Tds5TokenReplay.h says how an input is read). The
// engine must raise or finish, never crash, read out of bounds, allocate without bound, fail
// an assertion (a rule of the code, never a condition the server's bytes may bring about) or
// wait for bytes that cannot come. No thread is started per input, and an input replays the
// same way. The seed corpus, real answers of the test server and inputs that once broke the
// engine, is tests/data/tds5-tokens (the answers made by its make-corpus.py); tds_test
// replays it too.

#include <cstdio>
#include <cstdlib>

#include "tests/tds/Tds5TokenReplay.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    try {
        halvik::test::ReplayTokenAnswer(data, size);
    } catch (const halvik::EAssertionFailed& e) {
        std::fprintf(stderr, "%s\n", e.what());
        std::abort();
    }
    return 0;
}
