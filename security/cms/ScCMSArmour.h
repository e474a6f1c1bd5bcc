#pragma once

// The text armour of CMS messages: PEM with the label "CMS", and the Base64 body of an
// S/MIME part. Written as lines of 64 characters with LF; read with CR LF or LF line ends
// and lines of any length up to 76 characters (RFC 2045), the S/MIME header block ending
// at the first empty line. A multipart/signed message (a detached S/MIME signature) is
// refused: its content is not in the body this reader gives.

#include <cstdint>
#include <istream>
#include <ostream>
#include <span>
#include <streambuf>
#include <vector>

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

}  // namespace halvik
