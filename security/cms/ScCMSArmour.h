#pragma once

// The text armour of CMS messages: PEM with the label "CMS", and the Base64 body of an
// S/MIME part. Written as lines of 64 characters with LF; read with CR LF or LF line ends
// and lines of any length up to 76 characters (RFC 2045), the S/MIME header block ending
// at the first empty line. A multipart/signed message (a detached S/MIME signature) is
// refused: its content is not in the body this reader gives.

#include <cstdint>
#include <istream>
#include <memory>
#include <ostream>
#include <span>
#include <streambuf>
#include <vector>

#include "security/cms/ScCMSIdentifiers.h"

namespace halvik {

enum TScCMSEncoding : uint8_t { cePEM = 0, ceSMIME = 1, ceDER = 2 };

// The message in that encoding: PEM with its begin and end lines, the bare Base64 body, or
// the DER unchanged.
std::vector<uint8_t> CMSEncodeText(TScCMSEncoding encoding, std::span<const uint8_t> der);

struct TScCMSDecodedText {
    TScCMSEncoding Kind = ceDER;
    std::vector<uint8_t> Der;
};

// Recognises the armour from the first bytes ("-----BEGIN CMS-----" or "MIME-Version",
// letter case ignored; anything else is DER and passes through) and takes it off.
// seInvalidInputArgs for empty text; seWrongDataFormat for fewer than 41 bytes, a header
// line without its line end, an S/MIME header without an empty line or body, a
// multipart/signed message, a body line over 76 characters or with characters outside
// Base64, and a missing or different PEM end line.
TScCMSDecodedText CMSDecodeText(std::span<const uint8_t> text);

// Writes a message in an encoding to dest as it comes: the header at construction, whole
// lines of 64 characters as bytes arrive through Stream(), and the last shorter line and
// the footer in Finish. DER passes through unchanged. Holds one block of lines, whatever
// the message's size. A dest that fails raises seInvalidInputArgs out of Stream() and Finish.
class TScCMSTextWriter final : private std::streambuf {
public:
    TScCMSTextWriter(std::ostream& dest, TScCMSEncoding encoding);
    TScCMSTextWriter(const TScCMSTextWriter&) = delete;
    TScCMSTextWriter& operator=(const TScCMSTextWriter&) = delete;

    std::ostream& Stream() { return FStream; }
    // Writes what is left and the footer; nothing may be written after it.
    void Finish();

private:
    int_type overflow(int_type c) override;
    // Encodes the whole lines of the buffer (all of it when last) and keeps the rest.
    void WriteLines(bool last);
    void Put(const char* data, size_t count);

    std::ostream& FDest;
    TScCMSEncoding FEncoding;
    std::vector<char> FIn;   // bytes waiting: a multiple of 48
    std::vector<char> FOut;  // their lines
    std::ostream FStream;
    bool FFinished = false;
};

// The same recognition as CMSDecodeText for the stream from its position, the DER written
// to dest as the lines are read (a window of one block in memory); the source is left after
// the text. DER input: the source is set back to where it was and nothing is written.
// seInvalidInputArgs for an empty or unseekable source and for a dest that shares the
// source's buffer; the format errors of CMSDecodeText.
TScCMSEncoding CMSDecodeTextStream(std::istream& source, std::ostream& dest);

// The DER of an armoured message read in place, as the reader asks for it: a seekable
// input stream over the armour in source (from its position), which must be seekable and
// stay alive and unmoved while Stream() is used. Construction recognises the armour as
// CMSDecodeTextStream does and checks the whole body once (line lengths, characters, the
// PEM end line), with its errors; it keeps a mark every MarkChars characters, so that a
// seek decodes at most one stretch again. Memory: one block of text and one of DER, and
// the marks (16 bytes per 48 KiB of DER). DER input: Kind() is ceDER, the source is set
// back to where it was and Stream() is not to be read.
class TScCMSArmourReader final : private cms::TScWindowBuffer {
public:
    explicit TScCMSArmourReader(std::istream& source);
    ~TScCMSArmourReader() override;
    TScCMSArmourReader(const TScCMSArmourReader&) = delete;
    TScCMSArmourReader& operator=(const TScCMSArmourReader&) = delete;

    TScCMSEncoding Kind() const { return FKind; }
    // The DER, from position 0 to Size(); errors of the source come out as EScError.
    std::istream& Stream() { return FStream; }
    int64_t Size() const { return FSize; }

    static constexpr size_t MarkChars = 65536;

private:
    struct TMark {
        int64_t SourcePosition;  // the start of a body line
        int64_t CharIndex;       // the Base64 characters before it
    };
    class TLines;

    int_type underflow() override;
    pos_type seekpos(pos_type position, std::ios::openmode which) override;
    // Scans the body once: the character count up to the first "=" and the marks.
    void Scan();
    // Decodes the block from the 4-character group at charIndex.
    void DecodeFrom(int64_t charIndex);

    TScCMSEncoding FKind = ceDER;
    bool FPEM = false;
    int64_t FCharCount = 0;   // Base64 characters that carry them (before any "=")
    std::vector<TMark> FMarks;
    std::unique_ptr<TLines> FLines;
    std::vector<uint8_t> FChars;  // characters read for the next block, from FCharsStart
    int64_t FCharsStart = 0;
    std::vector<char> FDer;       // the decoded block, from FStart
    std::istream FStream;
};

}  // namespace halvik
