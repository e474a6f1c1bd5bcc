// CMS messages: per-message cost (1 KiB signed and verified) and the stream forms over a
// large file (sign, verify, encrypt, decrypt; PEM through the processor; sign-then-encrypt
// and back). The certificate, key and file come from the
// folder bench/cms-ratio.sh prepares (HALVIK_CMS_BENCH_DIR); without it the cases skip.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "security/cms/ScCMSArmour.h"
#include "security/cms/ScCMSEnvelopedData.h"
#include "security/cms/ScCMSProcessor.h"
#include "security/cms/ScCMSSignedData.h"

using namespace halvik;

namespace {

// Gives an empty string when the variable is unset, because a null from getenv must not reach the
// std::string constructor. Ready therefore treats unset and set-but-empty alike.
std::string BenchDir() {
    const char* dir = std::getenv("HALVIK_CMS_BENCH_DIR");
    return dir != nullptr ? dir : "";
}

std::shared_ptr<TScCertificate> SignerCertificate() {
    // The static is filled by the first call and shared by every case after it, so call this only
    // once Ready has returned true: the paths are built from BenchDir at that moment. The two
    // cases that sign directly fetch it before their timed loop, so loading is not counted there.
    static const std::shared_ptr<TScCertificate> cert = [] {
        auto loaded = TScCertificate::Create();
        loaded->ImportFromFile(BenchDir() + "/cert.pem");
        // The private key goes into the key object the certificate hands out, so one object serves
        // for signing, verifying, encrypting to and decrypting.
        loaded->GetKey()->ImportFromFile(BenchDir() + "/key.pem");
        return loaded;
    }();
    return cert;
}

// SkipWithError only marks the run as skipped and does not leave the calling function, so a caller
// has to return when this gives false.
bool Ready(benchmark::State& state) {
    if (BenchDir().empty()) {
        state.SkipWithError("HALVIK_CMS_BENCH_DIR is not set (bench/cms-ratio.sh sets it)");
        return false;
    }
    return true;
}

void BM_CMS_SignVerify1KiB(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    const std::vector<uint8_t> content(1024, 0x42);
    TScCMSSignerInfo signer;
    signer.Certificate = SignerCertificate();
    for (auto _ : state) {
        // Both message objects are made anew in each pass, so the time covers construction,
        // signing, encoding, decoding and verification of one message.
        TScCMSSignedData message;
        message.SetContent(content);
        message.AddSigner(signer);
        const auto der = message.Encode();
        TScCMSSignedData decoded;
        decoded.Decode(der);
        decoded.Verify(*signer.Certificate);
        benchmark::DoNotOptimize(der.data());
    }
}
BENCHMARK(BM_CMS_SignVerify1KiB)->Unit(benchmark::kMicrosecond);

void BM_CMS_SignFile(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    TScCMSSignerInfo signer;
    signer.Certificate = SignerCertificate();
    for (auto _ : state) {
        std::ifstream in(BenchDir() + "/content.bin", std::ios::binary);
        TScCMSSignedData message;
        message.SetContent(in);
        message.AddSigner(signer);
        // The stream is closed by its destructor at the end of the pass. That flushes the complete
        // file to disk before BM_CMS_VerifyFile opens it.
        std::ofstream out(BenchDir() + "/ours-signed.der", std::ios::binary);
        message.Encode(out);
    }
}
// The file cases form a chain through the files they leave behind, so registration order matters:
// signing comes before verifying and encrypting before decrypting. A filter that picks only the
// second of a pair works on whatever file an earlier run left.
BENCHMARK(BM_CMS_SignFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CMS_VerifyFile(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        std::ifstream in(BenchDir() + "/ours-signed.der", std::ios::binary);
        TScCMSSignedData message;
        message.Decode(in);
        message.Verify(*SignerCertificate());
    }
}
BENCHMARK(BM_CMS_VerifyFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CMS_EncryptFile(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        std::ifstream in(BenchDir() + "/content.bin", std::ios::binary);
        TScCMSEnvelopedData message;
        message.SetContentCipher(ccAES256);
        message.SetContent(in);
        // The recipient is the signer's own certificate, whose private key is loaded too.
        // BM_CMS_DecryptFile can therefore open the result without a second key pair.
        message.AddRecipient(*SignerCertificate());
        std::ofstream out(BenchDir() + "/ours-enveloped.der", std::ios::binary);
        message.Encode(out);
    }
}
BENCHMARK(BM_CMS_EncryptFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CMS_DecryptFile(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        std::ifstream in(BenchDir() + "/ours-enveloped.der", std::ios::binary);
        TScCMSEnvelopedData message;
        message.Decode(in);
        message.DecryptToFile(*SignerCertificate(), BenchDir() + "/ours-plain.bin");
    }
}
BENCHMARK(BM_CMS_DecryptFile)->Unit(benchmark::kMillisecond)->Iterations(1);

// The processor's stream forms on armoured text and on sign-then-encrypt, file in and file
// out, without work streams: the armour is decoded in place, the signed message made as the
// envelope reads it and decrypted as the verification reads it.
TScCMSProcessor FileProcessor() {
    TScCMSProcessor processor;
    processor.SetCertificate(SignerCertificate());
    processor.SetEncryptionAlgorithm(ccAES256);
    return processor;
}

void BM_CMS_EncryptPEMFile(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        // A fresh processor is built in every pass, so its small set-up cost is inside the
        // measured time.
        FileProcessor().EncryptFile(BenchDir() + "/content.bin", BenchDir() + "/ours-enveloped.pem", cePEM);
    }
}
BENCHMARK(BM_CMS_EncryptPEMFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CMS_DecryptPEMFile(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        FileProcessor().DecryptFile(BenchDir() + "/ours-enveloped.pem", BenchDir() + "/ours-plain.bin");
    }
}
BENCHMARK(BM_CMS_DecryptPEMFile)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CMS_SignAndEncryptStream(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        std::ifstream in(BenchDir() + "/content.bin", std::ios::binary);
        std::ofstream out(BenchDir() + "/ours-se.pem", std::ios::binary);
        // The PEM file written here is the input of BM_CMS_DecryptAndVerifyStream, which has to
        // run afterwards.
        FileProcessor().SignAndEncrypt(in, out, nullptr, cePEM);
    }
}
BENCHMARK(BM_CMS_SignAndEncryptStream)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_CMS_DecryptAndVerifyStream(benchmark::State& state) {
    if (!Ready(state)) {
        return;
    }
    for (auto _ : state) {
        std::ifstream in(BenchDir() + "/ours-se.pem", std::ios::binary);
        std::ofstream out(BenchDir() + "/ours-plain.bin", std::ios::binary);
        FileProcessor().DecryptAndVerify(in, out);
    }
}
BENCHMARK(BM_CMS_DecryptAndVerifyStream)->Unit(benchmark::kMillisecond)->Iterations(1);

// Streams over memory that neither grow nor copy: a sink that counts, a source over text.
class TNullBuffer final : public std::streambuf {
protected:
    // Reporting the full count tells the ostream that everything was written, so it never sets its
    // error state although the bytes are dropped.
    std::streamsize xsputn(const char*, std::streamsize count) override { return count; }
    // Returning eof would signal failure. not_eof passes a normal character through and turns eof
    // itself into some other value, so a flush-like overflow(eof) succeeds too.
    int_type overflow(int_type c) override { return traits_type::not_eof(c); }
};

class TTextBuffer final : public std::streambuf {
public:
    // The get area lies directly over the caller's string, which must outlive the buffer and keep
    // its size. As underflow is not overridden, reaching the end of the area reads as end of file.
    explicit TTextBuffer(std::string& text) { setg(text.data(), text.data(), text.data() + text.size()); }

protected:
    // Moves the read position and returns it counted from the start of the text. With 100
    // characters and the position at 40, an offset of 10 from cur gives 50, and 0 from end gives
    // 100, the size. The target must lie within the text, since base + off is used as it stands.
    pos_type seekoff(off_type off, std::ios::seekdir dir, std::ios::openmode) override {
        char* base = dir == std::ios::beg ? eback() : dir == std::ios::cur ? gptr() : egptr();
        setg(eback(), base + off, egptr());
        return gptr() - eback();
    }
    pos_type seekpos(pos_type pos, std::ios::openmode which) override {
        return seekoff(off_type(pos), std::ios::beg, which);
    }
};

// The PEM armour on streams: 16 MiB written as lines, and the lines read back to DER.
void BM_CMS_ArmourStream(benchmark::State& state) {
    const std::string der(16 << 20, '\x5a');
    // The armoured text is made once, ahead of the loop, so that decoding has input. Finish has to
    // come before the string is taken, or the tail of the armour could be absent.
    std::ostringstream made;
    TScCMSTextWriter maker(made, cePEM);
    maker.Stream().write(der.data(), static_cast<std::streamsize>(der.size()));
    maker.Finish();
    // From C++20 on, str() on an rvalue moves the text out of the stream instead of copying it.
    std::string text = std::move(made).str();
    for (auto _ : state) {
        TNullBuffer sink;
        std::ostream out(&sink);
        TScCMSTextWriter writer(out, cePEM);
        writer.Stream().write(der.data(), static_cast<std::streamsize>(der.size()));
        writer.Finish();
        // A new source per pass starts again at the first character. The decoded bytes go to the
        // same counting sink as the armour, so no output memory is measured.
        TTextBuffer source(text);
        std::istream in(&source);
        CMSDecodeTextStream(in, out);
    }
    // One pass both encodes and decodes, yet the 16 MiB are counted once, so the reported rate is
    // that of the round trip.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(der.size()));
}
BENCHMARK(BM_CMS_ArmourStream)->Unit(benchmark::kMillisecond);

}  // namespace
