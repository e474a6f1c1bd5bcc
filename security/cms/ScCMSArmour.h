#pragma once

// The text armour of CMS messages: PEM with the label "CMS", and the Base64 body of an
// S/MIME part. Written as lines of 64 characters with LF; read with CR LF or LF line ends
// and lines of any length up to 76 characters (RFC 2045), the S/MIME header block ending
// at the first empty line. A multipart/signed message (a detached S/MIME signature) is
// refused: its content is not in the body this reader gives.

#include <cstdint>
#include <span>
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

}  // namespace halvik
