#include "security/cms/ScCMSArmour.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <string_view>

#include "base/Base64.h"
#include "base/CRLists.h"
#include "crypto/ScError.h"

namespace halvik {

namespace {

constexpr std::string_view PEMHeader = "-----BEGIN CMS-----";
constexpr std::string_view PEMFooter = "-----END CMS-----";
constexpr std::string_view MIMEVersion = "MIME-Version";
constexpr size_t MinTextLength = 41;
constexpr size_t LineBytes = 48;       // 64 characters a line on output
constexpr size_t MaxLineChars = 76;    // RFC 2045 5.1 / 6.8
constexpr size_t MaxHeaderChars = 998;  // RFC 5322 2.1.1
constexpr size_t BlockLines = 1344;     // lines the stream writer encodes at once
constexpr size_t DecodeChunk = 65536;   // characters the stream reader decodes at once

std::string_view AsText(std::span<const uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Every character of a body line: 1 for the Base64 alphabet, 2 for "=", 0 for the rest.
constexpr std::array<uint8_t, 256> BodyCharClass = [] {
    std::array<uint8_t, 256> table{};
    for (int c = 0; c < 256; ++c) {
        const bool letter = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
                            c == '/';
        table[static_cast<size_t>(c)] = letter ? 1 : c == '=' ? 2 : 0;
    }
    return table;
}();

bool IsBase64Char(char c) {
    return BodyCharClass[static_cast<uint8_t>(c)] != 0;
}

// The line at pos (up to CR or LF or the end) and the position after its line end.
struct TLine {
    std::string_view Text;
    size_t Next;
};

TLine ReadLine(std::string_view text, size_t pos) {
    const size_t end = std::min(text.find_first_of("\r\n", pos), text.size());
    size_t next = end;
    if (next < text.size() && text[next] == '\r') {
        ++next;
    }
    if (next < text.size() && text[next] == '\n') {
        ++next;
    }
    return {text.substr(pos, end - pos), next};
}

// Reads Base64 lines from pos until an empty line, the end, or (PEM) the end line.
std::vector<uint8_t> ReadBody(std::string_view text, size_t pos, bool pem) {
    std::vector<uint8_t> chars;
    bool footer = false;
    while (pos < text.size()) {
        const TLine line = ReadLine(text, pos);
        pos = line.Next;
        if (pem && SameText(line.Text, PEMFooter)) {
            footer = true;
            break;
        }
        if (line.Text.empty()) {
            break;
        }
        if (line.Text.size() > MaxLineChars || !std::all_of(line.Text.begin(), line.Text.end(), IsBase64Char)) {
            throw EScError(seWrongDataFormat);
        }
        chars.insert(chars.end(), line.Text.begin(), line.Text.end());
    }
    if (pem && !footer) {
        throw EScError(seWrongDataFormat);
    }
    if (chars.empty()) {
        throw EScError(seWrongDataFormat);
    }
    return TBase64::Decode(chars);
}

bool StartsWithIgnoringCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && SameText(text.substr(0, prefix.size()), prefix);
}

bool ContainsIgnoringCase(std::string_view text, std::string_view word) {
    const auto at = std::search(text.begin(), text.end(), word.begin(), word.end(), [](char a, char b) {
        return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
    });
    return at != text.end();
}

}  // namespace

std::vector<uint8_t> CMSEncodeText(TScCMSEncoding encoding, std::span<const uint8_t> der) {
    if (encoding == ceDER) {
        return {der.begin(), der.end()};
    }
    std::vector<uint8_t> out;
    if (encoding == cePEM) {
        out.insert(out.end(), PEMHeader.begin(), PEMHeader.end());
        out.push_back('\n');
    }
    for (size_t offset = 0; offset < der.size(); offset += LineBytes) {
        const auto line = TBase64::Encode(der, offset, std::min(LineBytes, der.size() - offset));
        out.insert(out.end(), line.begin(), line.end());
        out.push_back('\n');
    }
    if (encoding == cePEM) {
        out.insert(out.end(), PEMFooter.begin(), PEMFooter.end());
        out.push_back('\n');
    }
    return out;
}

TScCMSDecodedText CMSDecodeText(std::span<const uint8_t> bytes) {
    if (bytes.empty()) {
        throw EScError(seInvalidInputArgs);
    }
    if (bytes.size() < MinTextLength) {
        throw EScError(seWrongDataFormat);
    }
    const std::string_view text = AsText(bytes);
    TScCMSDecodedText result;
    if (StartsWithIgnoringCase(text, PEMHeader)) {
        const TLine header = ReadLine(text, 0);
        if (header.Text.size() != PEMHeader.size() || header.Next == PEMHeader.size()) {
            throw EScError(seWrongDataFormat);
        }
        result.Kind = cePEM;
        result.Der = ReadBody(text, header.Next, true);
        return result;
    }
    if (StartsWithIgnoringCase(text, MIMEVersion)) {
        // The header block ends at the first empty line (LF LF or CR LF CR LF).
        size_t pos = 0;
        size_t headerEnd = std::string_view::npos;
        while (pos < text.size()) {
            const TLine line = ReadLine(text, pos);
            if (line.Text.empty()) {
                headerEnd = line.Next;
                break;
            }
            if (line.Next == pos + line.Text.size()) {
                break;  // the end without a line end: no empty line
            }
            pos = line.Next;
        }
        if (headerEnd == std::string_view::npos || headerEnd >= text.size()) {
            throw EScError(seWrongDataFormat);
        }
        if (ContainsIgnoringCase(text.substr(0, headerEnd), "multipart/")) {
            throw EScError(seWrongDataFormat);
        }
        result.Kind = ceSMIME;
        result.Der = ReadBody(text, headerEnd, false);
        return result;
    }
    result.Der.assign(bytes.begin(), bytes.end());
    return result;
}

namespace {

// Reads a line from in up to CR, LF, CR LF or the end into line; true when a line end
// followed. A line of more than limit characters raises seWrongDataFormat.
bool ReadStreamLine(std::streambuf& in, std::string& line, size_t limit) {
    line.clear();
    for (;;) {
        const int c = in.sbumpc();
        if (c == std::char_traits<char>::eof()) {
            return false;
        }
        if (c == '\r') {
            if (in.sgetc() == '\n') {
                in.sbumpc();
            }
            return true;
        }
        if (c == '\n') {
            return true;
        }
        if (line.size() == limit) {
            throw EScError(seWrongDataFormat);
        }
        line.push_back(static_cast<char>(c));
    }
}

// Collects body characters and writes their bytes to dest in chunks of whole groups;
// decoding stops at the first "=", as it does on a byte array.
class TBodyDecoder {
public:
    explicit TBodyDecoder(std::ostream& dest) : FDest(dest), FBytes((DecodeChunk + MaxLineChars) * 3 / 4) {
        FChars.reserve(DecodeChunk + MaxLineChars);
    }

    void Add(std::string_view line) {
        FAny = true;
        if (!FPadded) {
            FChars.insert(FChars.end(), line.begin(), line.end());
            if (FChars.size() >= DecodeChunk) {
                Flush(false);
            }
        }
    }
    void Finish() {
        if (!FAny) {
            throw EScError(seWrongDataFormat);
        }
        Flush(true);
    }

private:
    void Flush(bool last) {
        const size_t take = last ? FChars.size() : FChars.size() / 4 * 4;
        const auto chunk = std::span<const uint8_t>(FChars.data(), take);
        FPadded = std::find(chunk.begin(), chunk.end(), '=') != chunk.end();
        bool wholeGroups = true;  // a final unpadded group belongs to the result, as in Decode
        const auto decoded = TBase64::InternalDecode(chunk, 0, take, FBytes, 0, wholeGroups);
        FDest.write(reinterpret_cast<const char*>(FBytes.data()), static_cast<std::streamsize>(decoded.OutCount));
        if (!FDest) {
            throw EScError("Cannot write the decoded message", seInvalidInputArgs);
        }
        FChars.erase(FChars.begin(), FChars.begin() + static_cast<ptrdiff_t>(take));
        if (FPadded) {
            FChars.clear();
        }
    }

    std::ostream& FDest;
    std::vector<uint8_t> FChars;
    std::vector<uint8_t> FBytes;  // one chunk decoded
    bool FPadded = false;
    bool FAny = false;
};

void ReadStreamBody(std::streambuf& in, std::ostream& dest, bool pem) {
    TBodyDecoder decoder(dest);
    std::string line;
    line.reserve(MaxHeaderChars);
    bool footer = false;
    for (;;) {
        const bool ended = ReadStreamLine(in, line, MaxLineChars);
        if (!ended && line.empty()) {
            break;
        }
        if (pem && SameText(line, PEMFooter)) {
            footer = true;
            break;
        }
        if (line.empty()) {
            break;
        }
        if (!std::all_of(line.begin(), line.end(), IsBase64Char)) {
            throw EScError(seWrongDataFormat);
        }
        decoder.Add(line);
        if (!ended) {
            break;
        }
    }
    if (pem && !footer) {
        throw EScError(seWrongDataFormat);
    }
    decoder.Finish();
}

}  // namespace

TScCMSTextWriter::TScCMSTextWriter(std::ostream& dest, TScCMSEncoding encoding)
    : FDest(dest), FEncoding(encoding), FIn(LineBytes * BlockLines), FOut((64 + 1) * BlockLines), FStream(this) {
    FStream.exceptions(std::ios::badbit);  // the writer's own errors come out as they are
    setp(FIn.data(), FIn.data() + FIn.size());
    if (FEncoding == cePEM) {
        Put(PEMHeader.data(), PEMHeader.size());
        Put("\n", 1);
    }
}

TScCMSTextWriter::int_type TScCMSTextWriter::overflow(int_type c) {
    WriteLines(false);
    if (!traits_type::eq_int_type(c, traits_type::eof())) {
        *pptr() = traits_type::to_char_type(c);
        pbump(1);
    }
    return traits_type::not_eof(c);
}

void TScCMSTextWriter::WriteLines(bool last) {
    if (FFinished) {
        throw EScError(seInvalidInputArgs);
    }
    const size_t count = static_cast<size_t>(pptr() - pbase());
    if (FEncoding == ceDER) {
        Put(FIn.data(), count);
        setp(FIn.data(), FIn.data() + FIn.size());
        return;
    }
    const size_t whole = last ? count : count / LineBytes * LineBytes;
    const auto in = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(FIn.data()), whole);
    const auto out = std::span<uint8_t>(reinterpret_cast<uint8_t*>(FOut.data()), FOut.size());
    size_t written = 0;
    for (size_t offset = 0; offset < whole; offset += LineBytes) {
        written += TBase64::InternalEncode(in, offset, std::min(LineBytes, whole - offset), out, written);
        out[written++] = '\n';
    }
    Put(FOut.data(), written);
    const size_t rest = count - whole;
    std::memmove(FIn.data(), FIn.data() + whole, rest);
    setp(FIn.data(), FIn.data() + FIn.size());
    pbump(static_cast<int>(rest));
}

void TScCMSTextWriter::Put(const char* data, size_t count) {
    FDest.write(data, static_cast<std::streamsize>(count));
    if (!FDest) {
        throw EScError("Cannot write the message", seInvalidInputArgs);
    }
}

void TScCMSTextWriter::Finish() {
    WriteLines(true);
    if (FEncoding == cePEM) {
        Put(PEMFooter.data(), PEMFooter.size());
        Put("\n", 1);
    }
    FFinished = true;
    FDest.flush();
    if (!FDest) {
        throw EScError("Cannot write the message", seInvalidInputArgs);
    }
}

namespace {

// Recognises the armour at the source's position and reads its header: the source's buffer
// is left at the first body line, or (DER) set back to where it was.
TScCMSEncoding ReadArmourHead(std::istream& source) {
    source.clear();
    const std::istream::pos_type start = source.tellg();
    source.seekg(0, std::ios::end);
    const std::istream::pos_type end = source.tellg();
    if (start == std::istream::pos_type(-1) || end == std::istream::pos_type(-1) || end <= start) {
        throw EScError(seInvalidInputArgs);
    }
    if (static_cast<int64_t>(end - start) < static_cast<int64_t>(MinTextLength)) {
        throw EScError(seWrongDataFormat);
    }
    source.seekg(start);
    std::array<char, PEMHeader.size()> head{};
    source.read(head.data(), head.size());
    source.seekg(start);
    const std::string_view first(head.data(), head.size());
    std::streambuf& in = *source.rdbuf();
    std::string line;
    line.reserve(MaxHeaderChars);
    if (SameText(first, PEMHeader)) {
        if (!ReadStreamLine(in, line, MaxHeaderChars) || line.size() != PEMHeader.size()) {
            throw EScError(seWrongDataFormat);
        }
        return cePEM;
    }
    if (StartsWithIgnoringCase(first, MIMEVersion)) {
        // The header block ends at the first empty line (LF LF or CR LF CR LF).
        for (;;) {
            const bool ended = ReadStreamLine(in, line, MaxHeaderChars);
            if (!ended) {
                throw EScError(seWrongDataFormat);
            }
            if (line.empty()) {
                break;
            }
            if (ContainsIgnoringCase(line, "multipart/")) {
                throw EScError(seWrongDataFormat);
            }
        }
        if (in.sgetc() == std::char_traits<char>::eof()) {
            throw EScError(seWrongDataFormat);
        }
        return ceSMIME;
    }
    return ceDER;
}

}  // namespace

TScCMSEncoding CMSDecodeTextStream(std::istream& source, std::ostream& dest) {
    if (source.rdbuf() == dest.rdbuf()) {
        throw EScError(seInvalidInputArgs);
    }
    const TScCMSEncoding kind = ReadArmourHead(source);
    if (kind != ceDER) {
        ReadStreamBody(*source.rdbuf(), dest, kind == cePEM);
    }
    return kind;
}

// Body lines of the source read through a block of its bytes: each line up to CR, LF or
// CR LF, or the end, as ReadStreamLine reads it.
class TScCMSArmourReader::TLines {
public:
    explicit TLines(std::streambuf& in) : FIn(in), FBuffer(DecodeChunk) {}

    void Seek(int64_t position) {
        if (FIn.pubseekpos(position, std::ios::in) != std::streambuf::pos_type(position)) {
            throw EScError(seInvalidInputArgs);
        }
        FBufferStart = position;
        FBegin = FEnd = 0;
        FEof = false;
    }
    // The source position of the next line.
    int64_t Position() const { return FBufferStart + static_cast<int64_t>(FBegin); }

    // The next line, valid until the next call; ended tells whether a line end followed.
    // False at the end of the source; seWrongDataFormat for a line over 76 characters.
    bool Next(std::string_view& line, bool& ended) {
        size_t scanned = 0;  // characters of the line looked at, from FBegin
        for (;;) {
            const char* base = FBuffer.data();
            // The first CR or LF, looked for no further than one past the longest line.
            const size_t from = FBegin + scanned;
            const size_t span = std::min(FEnd - from, MaxLineChars + 1 - scanned);
            const auto* lf = static_cast<const char*>(std::memchr(base + from, '\n', span));
            const size_t lfAt = lf != nullptr ? static_cast<size_t>(lf - base) : from + span;
            const auto* cr = static_cast<const char*>(std::memchr(base + from, '\r', lfAt - from));
            // Without either, i is where the search ended: the buffer's end, or one past the
            // longest line (too long, below).
            const size_t i = cr != nullptr ? static_cast<size_t>(cr - base) : lfAt;
            scanned = i - FBegin;
            if (scanned > MaxLineChars) {
                throw EScError(seWrongDataFormat);
            }
            // A CR at the end of the block: whether an LF follows is in the next one.
            const bool needMore = i == FEnd || (base[i] == '\r' && i + 1 == FEnd);
            if (needMore && !FEof) {
                Fill();
                continue;
            }
            if (i == FEnd) {
                if (scanned == 0) {
                    return false;
                }
                line = {base + FBegin, scanned};
                FBegin = FEnd;
                ended = false;
                return true;
            }
            line = {base + FBegin, scanned};
            size_t next = i + 1;
            if (base[i] == '\r' && next < FEnd && base[next] == '\n') {
                ++next;
            }
            FBegin = next;
            ended = true;
            return true;
        }
    }

private:
    // Moves the unread rest (under 80 characters) to the front and reads more after it.
    void Fill() {
        std::memmove(FBuffer.data(), FBuffer.data() + FBegin, FEnd - FBegin);
        FBufferStart += static_cast<int64_t>(FBegin);
        FEnd -= FBegin;
        FBegin = 0;
        const std::streamsize got =
            FIn.sgetn(FBuffer.data() + FEnd, static_cast<std::streamsize>(FBuffer.size() - FEnd));
        if (got <= 0) {
            FEof = true;
        } else {
            FEnd += static_cast<size_t>(got);
        }
    }

    std::streambuf& FIn;
    std::vector<char> FBuffer;
    size_t FBegin = 0;
    size_t FEnd = 0;
    int64_t FBufferStart = 0;  // the source position of FBuffer[0]
    bool FEof = false;
};

TScCMSArmourReader::TScCMSArmourReader(std::istream& source) : FStream(this) {
    FStream.exceptions(std::ios::badbit);  // the reader's own errors come out as they are
    FKind = ReadArmourHead(source);
    if (FKind == ceDER) {
        return;
    }
    FPEM = FKind == cePEM;
    FLines = std::make_unique<TLines>(*source.rdbuf());
    const auto bodyStart = source.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
    if (bodyStart == std::streambuf::pos_type(-1)) {
        throw EScError(seInvalidInputArgs);
    }
    FMarks.push_back({static_cast<int64_t>(bodyStart), 0});
    Scan();
    FChars.reserve(DecodeChunk + MaxLineChars);
    FDer.resize((DecodeChunk + MaxLineChars) * 3 / 4);
    FLines->Seek(FMarks.front().SourcePosition);
}

TScCMSArmourReader::~TScCMSArmourReader() = default;

void TScCMSArmourReader::Scan() {
    FLines->Seek(FMarks.front().SourcePosition);
    int64_t chars = 0;
    int64_t nextMark = MarkChars;
    bool padded = false;
    bool footer = false;
    bool any = false;
    for (;;) {
        const int64_t lineStart = FLines->Position();
        std::string_view line;
        bool ended = false;
        if (!FLines->Next(line, ended)) {
            break;
        }
        if (FPEM && SameText(line, PEMFooter)) {
            footer = true;
            break;
        }
        if (line.empty()) {
            break;
        }
        // One look at each character: the alphabet, and where the first "=" is.
        bool foreign = false;
        size_t pad = line.size();
        for (size_t i = line.size(); i-- > 0;) {
            const uint8_t kind = BodyCharClass[static_cast<uint8_t>(line[i])];
            foreign |= kind == 0;
            pad = kind == 2 ? i : pad;
        }
        if (foreign) {
            throw EScError(seWrongDataFormat);
        }
        any = true;
        if (!padded) {
            if (chars >= nextMark) {
                FMarks.push_back({lineStart, chars});
                nextMark = chars + static_cast<int64_t>(MarkChars);
            }
            // Decoding stops at the first "=", as it does on a byte array.
            padded = pad != line.size();
            chars += static_cast<int64_t>(pad);
        }
        if (!ended) {
            break;
        }
    }
    if ((FPEM && !footer) || !any) {
        throw EScError(seWrongDataFormat);
    }
    FCharCount = chars;
    FSize = chars * 3 / 4;
}

void TScCMSArmourReader::DecodeFrom(int64_t charIndex) {
    // The last mark at or before the character; the lines from there up to it are skipped.
    const auto after = std::upper_bound(FMarks.begin(), FMarks.end(), charIndex,
                                        [](int64_t index, const TMark& mark) { return index < mark.CharIndex; });
    const TMark& mark = *std::prev(after);
    FLines->Seek(mark.SourcePosition);
    FChars.clear();
    FCharsStart = charIndex;
    std::string_view line;
    bool ended = false;
    for (int64_t at = mark.CharIndex; at <= charIndex;) {
        if (!FLines->Next(line, ended) || line.empty()) {
            throw EScError(seWrongDataFormat);  // the source changed under the reader
        }
        const int64_t size = static_cast<int64_t>(line.size());
        if (at + size > charIndex) {
            const int64_t take = std::min(at + size, FCharCount) - charIndex;
            const auto from = line.begin() + (charIndex - at);
            FChars.insert(FChars.end(), from, from + take);
            break;
        }
        at += size;
    }
}

TScCMSArmourReader::int_type TScCMSArmourReader::underflow() {
    const int64_t position = FStart + (egptr() - eback());
    if (position >= FSize) {
        return traits_type::eof();
    }
    if (position / 3 * 4 != FCharsStart) {
        DecodeFrom(position / 3 * 4);
    }
    // Whole lines up to one block of characters (never past the count), decoded in whole
    // groups but the last; the rest waits for the next block.
    std::string_view line;
    bool ended = false;
    while (FChars.size() < DecodeChunk && FCharsStart + static_cast<int64_t>(FChars.size()) < FCharCount) {
        if (!FLines->Next(line, ended) || line.empty()) {
            throw EScError(seWrongDataFormat);  // the source changed under the reader
        }
        const int64_t left = FCharCount - FCharsStart - static_cast<int64_t>(FChars.size());
        FChars.insert(FChars.end(), line.begin(), line.begin() + std::min<int64_t>(left, line.size()));
    }
    const bool last = FCharsStart + static_cast<int64_t>(FChars.size()) == FCharCount;
    const size_t take = last ? FChars.size() : FChars.size() / 4 * 4;
    bool padFound = true;  // a final group of 2 or 3 characters belongs to the result
    const auto decoded = TBase64::InternalDecode(
        FChars, 0, take, std::span<uint8_t>(reinterpret_cast<uint8_t*>(FDer.data()), FDer.size()), 0, padFound);
    FStart = FCharsStart / 4 * 3;
    FChars.erase(FChars.begin(), FChars.begin() + static_cast<ptrdiff_t>(take));
    FCharsStart += static_cast<int64_t>(take);
    setg(FDer.data(), FDer.data() + (position - FStart), FDer.data() + decoded.OutCount);
    if (gptr() >= egptr()) {
        throw EScError(seWrongDataFormat);
    }
    return traits_type::to_int_type(*gptr());
}

TScCMSArmourReader::pos_type TScCMSArmourReader::seekpos(pos_type position, std::ios::openmode which) {
    if (FKind == ceDER) {
        return pos_type(off_type(-1));  // the source is read as it is, not through this buffer
    }
    return TScWindowBuffer::seekpos(position, which);
}

}  // namespace halvik
