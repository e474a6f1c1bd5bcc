// CMS without a peer: the content padding rule, the text armour, the subject identifiers
// and the openssl-made fixtures.

#include <gtest/gtest.h>

#include <algorithm>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/cms/ScCMSArmour.h"
#include "security/cms/ScCMSContentCipher.h"
#include "security/cms/ScCMSEnvelopedData.h"
#include "security/cms/ScCMSIdentifiers.h"
#include "security/cms/ScCMSSignedData.h"
#include "tests/crypto/CryptoTestUtil.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"

namespace halvik::test {
namespace {

// --- content padding ---------------------------------------------------------------------

TEST(CmsContentCipher, PaddingVerdictsFollowWycheproof) {
    auto vectors = LoadWycheproof("aes_cbc_pkcs5_test.json");
    if (!vectors) {
        GTEST_SKIP() << "python3 is needed to read the Wycheproof files";
    }
    // An empty list would let the loop below pass without testing a single vector, so it counts as
    // a failure and not as a skip.
    ASSERT_FALSE(vectors->empty());
    for (const auto& v : *vectors) {
        SCOPED_TRACE("tcId " + v.Text("TcId"));
        const auto key = v.Bytes("Key");
        // The key length in bytes picks the cipher: 16 gives AES-128, 24 gives AES-192 and every
        // other length is taken as AES-256.
        const TScCMSContentCipher cipher = key.size() == 16 ? ccAES128 : key.size() == 24 ? ccAES192 : ccAES256;
        const auto message = v.Bytes("In");
        const auto cipherText = v.Bytes("Out");
        const auto iv = v.Bytes("IV");
        if (v.Text("Result") == "valid") {
            const auto plain = ScCMSDecryptContent(cipher, key, iv, cipherText);
            EXPECT_EQ(ToHex(std::vector<uint8_t>(plain.begin(), plain.end())), ToHex(message));
        } else {
            // Each result other than "valid" must end in the same error code, so a caller cannot
            // tell from the code which padding rule was broken.
            EXPECT_EQ(ErrorCodeOf([&] { ScCMSDecryptContent(cipher, key, iv, cipherText); }), seIPCorruptData);
        }
        ExpectAllRead(v);
    }
}

// A final block that decrypts to exactly tail: the first block of the encryption of tail
// (CBC: the padding block that follows is simply left off).
std::vector<uint8_t> CipherTextOf(TScCMSContentCipher cipher, std::span<const uint8_t> key,
                                  std::span<const uint8_t> iv, std::vector<uint8_t> blocks) {
    // The blocks must be whole. 16 bytes in give 32 bytes out, since a full padding block is
    // added, and the resize cuts back to 16. This works because a CBC cipher block depends only on
    // the IV and the blocks up to its own, so the shortened text still decrypts to exactly the
    // given bytes.
    auto out = ScCMSEncryptContent(cipher, key, iv, blocks);
    out.resize(blocks.size());
    return out;
}

TEST(CmsContentCipher, PaddingRule) {
    const std::vector<uint8_t> key(16, 0x11);
    const std::vector<uint8_t> iv(16, 0x22);
    // Builds one 16-byte block of fill and lays tail over its last bytes, so tail must not be
    // longer than 16. For example fill 0x41 with the tail 05 04 04 04 04 gives eleven bytes 0x41,
    // then 05, then four bytes 04.
    const auto block = [](uint8_t fill, std::vector<uint8_t> tail) {
        std::vector<uint8_t> b(16, fill);
        std::copy(tail.begin(), tail.end(), b.end() - static_cast<ptrdiff_t>(tail.size()));
        return b;
    };
    // P is the last byte of the decrypted block: it must lie between 1 and 16, and the last P
    // bytes must all equal P. Kept is then 16 - P. The tail 05 04 04 04 04 has P = 4 and keeps 12
    // bytes, the 05 being content; 05 04 05 05 05 has P = 5 and fails on the 04.
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Plain;  // decrypted blocks, padding included
        // The code expected from ErrorCodeOf; -1 stands for a call that throws nothing.
        int Error;
        size_t Kept;
    };
    const TRow rows[] = {
        {"one byte of padding", block(0x41, {0x01}), -1, 15},
        {"a whole block of padding", block(0x10, {}), -1, 0},
        {"last byte 0", block(0x41, {0x00}), seIPCorruptData, 0},
        {"P above the block size", block(0x11, {}), seIPCorruptData, 0},
        {"the byte before the padding is free", block(0x41, {0x05, 0x04, 0x04, 0x04, 0x04}), -1, 12},
        {"padding bytes differ inside P", block(0x41, {0x05, 0x04, 0x05, 0x05, 0x05}), seIPCorruptData, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const auto cipherText = CipherTextOf(ccAES128, key, iv, row.Plain);
        // The size is checked inside the lambda, after the decryption. In the rows that expect an
        // error the exception leaves the lambda first, so their Kept of 0 is never compared.
        EXPECT_EQ(ErrorCodeOf([&] {
                      const auto plain = ScCMSDecryptContent(ccAES128, key, iv, cipherText);
                      EXPECT_EQ(plain.size(), row.Kept);
                  }),
                  row.Error);
    }
    // Cipher text that is empty or not a whole number of blocks is never decrypted.
    const auto whole = ScCMSEncryptContent(ccAES128, key, iv, AsBytes("abc"));
    EXPECT_EQ(ErrorCodeOf([&] { ScCMSDecryptContent(ccAES128, key, iv, {}); }), seIPCorruptData);
    EXPECT_EQ(ErrorCodeOf([&] {
                  // "abc" encrypts to one block of 16 bytes; the first 15 of them are no whole
                  // block.
                  ScCMSDecryptContent(ccAES128, key, iv, std::span<const uint8_t>(whole).first(whole.size() - 1));
              }),
              seIPCorruptData);
}

TEST(CmsContentCipher, EncryptedSizes) {
    const std::vector<uint8_t> key(24, 0x33);
    const std::vector<uint8_t> iv(16, 0x44);
    // Padding adds at least one byte, so the size is the next multiple of 16 above the length: 15
    // bytes still fit in 16, while 16 bytes need a second block and give 32. Even empty content
    // takes one block.
    for (const auto& [length, expected] : {std::pair<size_t, size_t>{0, 16}, {15, 16}, {16, 32}, {47, 48}}) {
        const std::vector<uint8_t> plain(length, 0x55);
        const auto cipherText = ScCMSEncryptContent(ccAES192, key, iv, plain);
        EXPECT_EQ(cipherText.size(), expected) << length;
        const auto back = ScCMSDecryptContent(ccAES192, key, iv, cipherText);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), plain);
    }
    // Triple DES works on blocks of 8 bytes, hence the 8-byte IV and the 8 bytes of output for one
    // byte of content. The 24-byte key from above fits it as well.
    EXPECT_EQ(ScCMSEncryptContent(ccTripleDES, key, std::vector<uint8_t>(8, 1), AsBytes("x")).size(), 8u);
}

// --- armour ------------------------------------------------------------------------------

std::vector<uint8_t> Pattern(size_t length) {
    // The values run 7, 38, 69 and so on, modulo 256. As 31 is odd, 256 bytes in a row hold each
    // value once, so zero bytes, line-end characters and bytes above 0x7F all turn up in longer
    // patterns, and the same length always gives the same data.
    std::vector<uint8_t> out(length);
    for (size_t i = 0; i < length; ++i) {
        out[i] = static_cast<uint8_t>(i * 31 + 7);
    }
    return out;
}

std::string Text(std::span<const uint8_t> bytes) {
    // The iterator pair fixes the length, so zero bytes inside the data are kept and do not end
    // the string.
    return {bytes.begin(), bytes.end()};
}

TEST(CmsArmour, LinesOf64Characters) {
    struct TRow {
        size_t Length;
        std::vector<size_t> LineLengths;
    };
    // Base64 turns 3 bytes into 4 characters, so 48 bytes fill a line of 64 exactly. 49 bytes
    // leave one byte over, which becomes a padded group of 4 on a second line. The rows of 48 and
    // 96 also show that no empty line follows a full last line.
    const TRow rows[] = {{48, {64}}, {49, {64, 4}}, {96, {64, 64}}, {1, {4}}};
    for (const auto& row : rows) {
        const std::string body = Text(CMSEncodeText(ceSMIME, Pattern(row.Length)));
        std::vector<size_t> lengths;
        // Each line, the last one included, must end with LF: a missing one makes find return
        // npos, and the assertion leaves the test before pos could be set from it.
        for (size_t pos = 0; pos < body.size();) {
            const size_t end = body.find('\n', pos);
            ASSERT_NE(end, std::string::npos);
            lengths.push_back(end - pos);
            pos = end + 1;
        }
        EXPECT_EQ(lengths, row.LineLengths) << row.Length;
    }
    const std::string pem = Text(CMSEncodeText(cePEM, Pattern(10)));
    EXPECT_EQ(pem.substr(0, 20), "-----BEGIN CMS-----\n");
    EXPECT_EQ(pem.substr(pem.size() - 18), "-----END CMS-----\n");
}

std::string Rewrap(const std::string& body, size_t width, const std::string& lineEnd) {
    // Only LF is removed before the text is cut again, so the input has to be text with LF line
    // ends. The last, shorter piece gets lineEnd too: 136 characters at width 76 give lines of 76
    // and 60. An empty lineEnd joins the pieces without a break. The width must not be 0, or the
    // loop below would never advance.
    std::string chars;
    for (char c : body) {
        if (c != '\n') {
            chars += c;
        }
    }
    std::string out;
    for (size_t pos = 0; pos < chars.size(); pos += width) {
        out += chars.substr(pos, width) + lineEnd;
    }
    return out;
}

// The stream reader over text: the kind and the DER it wrote.
TScCMSDecodedText DecodeStream(const std::string& text) {
    std::istringstream in(text);
    std::ostringstream out;
    TScCMSDecodedText result;
    // For DER the function writes nothing, so Der stays empty and only Kind tells the caller
    // something. Exceptions pass through to the caller, which lets RefusesBrokenText read their
    // codes.
    result.Kind = CMSDecodeTextStream(in, out);
    const std::string der = out.str();
    result.Der.assign(der.begin(), der.end());
    return result;
}

// The in-place reader over text: the kind and the DER read through it in one go.
TScCMSDecodedText ReadInPlace(const std::string& text) {
    std::istringstream in(text);
    TScCMSArmourReader reader(in);
    TScCMSDecodedText result;
    result.Kind = reader.Kind();
    // Only armoured text is read through the reader's own stream; for DER the result carries just
    // the kind and Der stays empty.
    if (reader.Kind() != ceDER) {
        // Stream buffer iterators take the bytes as they are; formatted extraction would skip
        // those that look like white space.
        const std::string der{std::istreambuf_iterator<char>(reader.Stream()), std::istreambuf_iterator<char>()};
        // The size the reader gives before anything is read must agree with the number of bytes
        // that really come out.
        EXPECT_EQ(reader.Size(), static_cast<int64_t>(der.size()));
        result.Der.assign(der.begin(), der.end());
    }
    return result;
}

TEST(CmsArmour, ReadsEveryForm) {
    // 300 bytes give 400 characters: six full lines of 64 and one of 16, without "=" padding.
    const auto der = Pattern(300);
    const std::string body = Text(CMSEncodeText(ceSMIME, der));
    const std::string mime =
        "MIME-Version: 1.0\nContent-Disposition: attachment; filename=\"smime.p7m\"\n"
        "Content-Type: application/pkcs7-mime; smime-type=enveloped-data; name=\"smime.p7m\"\n"
        "Content-Transfer-Encoding: base64\n";
    struct TRow {
        const char* Name;
        std::string Text;
        TScCMSEncoding Kind;
    };
    const TRow rows[] = {
        {"PEM with LF", "-----BEGIN CMS-----\n" + body + "-----END CMS-----\n", cePEM},
        {"PEM with CR LF", "-----BEGIN CMS-----\r\n" + Rewrap(body, 64, "\r\n") + "-----END CMS-----\r\n", cePEM},
        {"PEM in lower case", "-----begin cms-----\n" + body + "-----end cms-----", cePEM},
        {"S/MIME", mime + "\n" + body, ceSMIME},
        {"S/MIME with CR LF lines", Rewrap(mime, 1000, "") + "\r\n" + Rewrap(body, 64, "\r\n"), ceSMIME},
        {"S/MIME wrapped at 76", mime + "\n" + Rewrap(body, 76, "\n"), ceSMIME},
        {"S/MIME with CR LF wrapped at 76", mime + "\r\n" + Rewrap(body, 76, "\r\n"), ceSMIME},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        std::string text = row.Text;
        // The text of this row is built here and not in the table. Rewrap drops the line ends of
        // the headers, which would run them together, so each LF in mime is turned into CR LF
        // instead, and the body follows after an empty CR LF line.
        if (std::string(row.Name) == "S/MIME with CR LF lines") {
            text.clear();
            for (char c : mime) {
                text += c == '\n' ? std::string("\r\n") : std::string(1, c);
            }
            text += "\r\n" + Rewrap(body, 64, "\r\n");
        }
        // The same text goes through the byte-array decoder, the stream decoder and the in-place
        // reader, and all three must give the same kind and the same bytes.
        const auto decoded = CMSDecodeText(AsBytes(text));
        EXPECT_EQ(decoded.Kind, row.Kind);
        EXPECT_EQ(decoded.Der, der);
        const auto streamed = DecodeStream(text);
        EXPECT_EQ(streamed.Kind, row.Kind);
        EXPECT_EQ(streamed.Der, der);
        const auto inPlace = ReadInPlace(text);
        EXPECT_EQ(inPlace.Kind, row.Kind);
        EXPECT_EQ(inPlace.Der, der);
    }
    // 41 bytes that are no armour are DER and pass through.
    const auto raw = Pattern(41);
    // 41 is one byte more than the 40 bytes that RefusesBrokenText expects to be refused, so the
    // two tests hold the limit from both sides.
    EXPECT_EQ(CMSDecodeText(raw).Kind, ceDER);
    EXPECT_EQ(CMSDecodeText(raw).Der, raw);
}

TEST(CmsArmour, RefusesBrokenText) {
    // 100 bytes give 136 characters, so the rows below that wrap at 77 have one line of 77 and one
    // of 59: a single overlong line must be enough for a refusal.
    const std::string body = Text(CMSEncodeText(ceSMIME, Pattern(100)));
    // 60000 bytes give 80000 characters without padding, joined here into one line. The row that
    // uses them wraps the first 70000 at 76 and only the rest at 77, so the first overlong line
    // comes after more than 65536 characters. A check made only on the start of the text would
    // miss it.
    const std::string bigBody = Rewrap(Text(CMSEncodeText(ceSMIME, Pattern(60000))), 100000, "");
    const std::string mime = "MIME-Version: 1.0\nContent-Type: application/pkcs7-mime\n";
    struct TRow {
        const char* Name;
        std::string Text;
        int Error;
    };
    const TRow rows[] = {
        {"empty", "", seInvalidInputArgs},
        {"40 bytes", std::string(40, 'A'), seWrongDataFormat},
        {"PEM without end line", "-----BEGIN CMS-----\n" + body, seWrongDataFormat},
        {"PEM of another label", "-----BEGIN CMS-----\n" + body + "-----END PKCS7-----\n", seWrongDataFormat},
        {"PEM header without line end", "-----BEGIN CMS-----" + body + "-----END CMS-----\n", seWrongDataFormat},
        {"S/MIME without empty line", mime + body, seWrongDataFormat},
        {"S/MIME without body", mime + "\n", seWrongDataFormat},
        {"S/MIME line over 76", mime + "\n" + Rewrap(body, 77, "\n"), seWrongDataFormat},
        {"S/MIME line over 76 after 64 KiB", mime + "\n" + Rewrap(bigBody.substr(0, 70000), 76, "\r\n") +
                                                 Rewrap(bigBody.substr(70000), 77, "\r\n"),
         seWrongDataFormat},
        {"S/MIME junk in body", mime + "\n" + body.substr(0, 10) + "*" + body.substr(10), seWrongDataFormat},
        {"multipart/signed",
         "MIME-Version: 1.0\nContent-Type: multipart/signed; protocol=\"application/x-pkcs7-signature\"; "
         "boundary=\"B\"\n\n" + body,
         seWrongDataFormat},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // All three ways of reading must refuse the text with the same code, so a caller can
        // change from one to another without handling errors differently.
        EXPECT_EQ(ErrorCodeOf([&] { CMSDecodeText(AsBytes(row.Text)); }), row.Error);
        EXPECT_EQ(ErrorCodeOf([&] { DecodeStream(row.Text); }), row.Error);
        EXPECT_EQ(ErrorCodeOf([&] { ReadInPlace(row.Text); }), row.Error);
    }
}

// The streamed writer gives what the byte-array armour gives, whatever the sizes of the
// writes, also across its blocks of lines; the reader takes it back whole.
TEST(CmsArmour, StreamsWriteAndReadLikeByteArrays) {
    // The lengths sit on both sides of line limits: 48 bytes fill one line and 64512 bytes are
    // 1344 full lines, while 47, 49 and 64513 miss a full line by one byte. 300007 is 3 * 100002 +
    // 1, so its last group needs padding.
    const size_t lengths[] = {1, 47, 48, 49, 96, 64512, 64513, 300007};
    // No piece size is a multiple of 3, so most writes end inside a Base64 group and the writer
    // has to carry bytes over to the next one. 70000 puts more than 64512 bytes into a single
    // write.
    const size_t pieces[] = {1, 1000, 70000};
    for (const TScCMSEncoding encoding : {cePEM, ceSMIME, ceDER}) {
        for (const size_t length : lengths) {
            const auto data = Pattern(length);
            const auto expected = CMSEncodeText(encoding, data);
            for (const size_t piece : pieces) {
                // Writing 300007 bytes one at a time is left out to save time; single-byte writes
                // are still tested up to 64513 bytes.
                if (piece == 1 && length > 70000) {
                    continue;
                }
                SCOPED_TRACE(std::to_string(encoding) + " " + std::to_string(length) + " " + std::to_string(piece));
                std::ostringstream out;
                TScCMSTextWriter writer(out, encoding);
                for (size_t offset = 0; offset < length; offset += piece) {
                    writer.Stream().write(reinterpret_cast<const char*>(data.data() + offset),
                                          static_cast<std::streamsize>(std::min(piece, length - offset)));
                }
                // Only Finish tells the writer that no more data comes. The padding of an
                // incomplete last group and the PEM end line depend on that, so the output is
                // compared after it.
                writer.Finish();
                ASSERT_EQ(out.str(), Text(expected));
            }
            // DER is written without armour, so there is nothing to take off again.
            if (encoding != ceDER && length >= 48) {
                // The bare S/MIME body is no armour on its own: mail carries it under headers.
                SCOPED_TRACE(std::to_string(encoding) + " " + std::to_string(length) + " read back");
                const std::string text = (encoding == ceSMIME ? std::string("MIME-Version: 1.0\n\n") : "") +
                                         Text(expected);
                const auto back = DecodeStream(text);
                EXPECT_EQ(back.Kind, encoding);
                EXPECT_EQ(back.Der, data);
            }
        }
    }
}

TEST(CmsArmour, StreamReaderLeavesDERAndRefusesOneBuffer) {
    // DER: nothing written, the source back where it was.
    const std::string der = "junk" + Text(Pattern(100));
    std::istringstream in(der);
    // The source starts at 4, behind "junk", and not at 0. A reader that went back to the
    // beginning, and not to where it found the stream, would fail the check on tellg below.
    in.seekg(4);
    std::ostringstream out;
    EXPECT_EQ(CMSDecodeTextStream(in, out), ceDER);
    EXPECT_EQ(in.tellg(), 4);
    EXPECT_TRUE(out.str().empty());
    // The PEM reader stops after the end line.
    const std::string pem = Text(CMSEncodeText(cePEM, Pattern(60))) + "after";
    std::istringstream pemIn(pem);
    EXPECT_EQ(CMSDecodeTextStream(pemIn, out), cePEM);
    // "after" has 5 characters, so the source must stand right behind the line end of the END
    // line, and whatever follows the armour can be read from there.
    EXPECT_EQ(static_cast<size_t>(pemIn.tellg()), pem.size() - 5);
    std::stringstream both(Text(CMSEncodeText(cePEM, Pattern(60))));
    // A stringstream reads and writes through one buffer, so the decoded bytes would land in the
    // text that is still being read. The call has to refuse this pair up front.
    EXPECT_EQ(ErrorCodeOf([&] { CMSDecodeTextStream(both, both); }), seInvalidInputArgs);
}

// The in-place reader seeks as the streamed DER decoder does: to any position, backwards
// over its marks and into the middle of a Base64 group, on bodies whose lines do not hold
// whole groups; each read gives the DER bytes there. A body padded with "=" ends there.
TEST(CmsArmour, InPlaceReaderSeeksAnywhere) {
    const auto der = Pattern(300007);  // past several marks of 64 KiB of characters
    const std::string body = Text(CMSEncodeText(ceSMIME, der));
    // The first 4,000 characters: 3,000 bytes.
    const std::string first4000 = Rewrap(body, 4000, "\n").substr(0, 4001);
    struct TRow {
        const char* Name;
        std::string Text;
        size_t Size;
    };
    // Lines of 64 and 76 characters hold whole groups, since both are multiples of 4. Lines of 75
    // and of 1 do not, so there groups run across line ends and a DER position cannot be worked
    // out from whole lines.
    const TRow rows[] = {
        {"PEM, 64 with LF", "-----BEGIN CMS-----\n" + body + "-----END CMS-----\n", der.size()},
        {"S/MIME, 76 with CR LF", "MIME-Version: 1.0\r\n\r\n" + Rewrap(body, 76, "\r\n"), der.size()},
        {"S/MIME, 75 with CR", "MIME-Version: 1.0\n\n" + Rewrap(body, 75, "\r"), der.size()},
        {"PEM, 1 with LF", "-----BEGIN CMS-----\n" + Rewrap(first4000, 1, "\n") + "-----END CMS-----", 3000},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        const size_t size = row.Size;
        std::istringstream in(row.Text);
        TScCMSArmourReader reader(in);
        ASSERT_EQ(reader.Size(), static_cast<int64_t>(size));
        std::istream& stream = reader.Stream();
        // The order jumps forwards and backwards on purpose. 65536 characters hold 49152 bytes, so
        // 49151, 49152 and 49154 lie around the first 64 KiB mark. 0, 1 and 2 cover the three
        // places inside a group, and the positions counted from size cover reads that run up to or
        // over the end.
        const size_t positions[] = {0, 1, 2, 5, size - 1, size / 2 + 1, 48 * 1024 + 2, 3, size - 3, 49151, 49152,
                                    100001, 7, size - 1000};
        std::vector<char> got(1000);
        for (size_t position : positions) {
            // Brings the fixed positions into the short row: with a size of 3000, 49152 becomes
            // 1152 and 100001 becomes 1001. In the large rows nothing changes.
            position %= size;
            SCOPED_TRACE(position);
            // A read that ran past the end leaves failbit set, and seekg does nothing on a failed
            // stream. Without the clear, each position after size - 1 would fail.
            stream.clear();
            stream.seekg(static_cast<std::streamoff>(position));
            ASSERT_EQ(static_cast<size_t>(stream.tellg()), position);
            stream.read(got.data(), static_cast<std::streamsize>(got.size()));
            // Near the end fewer than 1000 bytes are left: from size - 1 exactly one byte may
            // come, from size - 1000 all 1000.
            const size_t count = std::min(got.size(), size - position);
            ASSERT_EQ(static_cast<size_t>(stream.gcount()), count);
            // char may be signed, so a byte such as 0x90 would compare as a negative number; the
            // cast makes both sides unsigned.
            EXPECT_TRUE(std::equal(got.begin(), got.begin() + static_cast<ptrdiff_t>(count),
                                   der.begin() + static_cast<ptrdiff_t>(position),
                                   [](char a, uint8_t b) { return static_cast<uint8_t>(a) == b; }));
        }
        stream.clear();
        stream.seekg(0, std::ios::end);
        EXPECT_EQ(static_cast<size_t>(stream.tellg()), size);
        EXPECT_EQ(stream.get(), std::char_traits<char>::eof());
    }
    // "=" ends the characters that count, wherever the line goes on.
    const auto padded = ReadInPlace("MIME-Version: 1.0\n\n" + body.substr(0, 62) + "=AAAA\nBBBB\n");
    EXPECT_EQ(padded.Der, CMSDecodeText(AsBytes("MIME-Version: 1.0\n\n" + body.substr(0, 62) + "=AAAA\nBBBB\n")).Der);
    EXPECT_EQ(padded.Der.size(), 46u);
    // DER: the source back where it was.
    const std::string raw = "junk" + Text(Pattern(100));
    std::istringstream in(raw);
    in.seekg(4);
    TScCMSArmourReader reader(in);
    EXPECT_EQ(reader.Kind(), ceDER);
    EXPECT_EQ(in.tellg(), 4);
}

// A destination that fails is reported, never taken for written.
TEST(CmsArmour, StreamWriterReportsAFailingDestination) {
    for (const TScCMSEncoding encoding : {cePEM, ceSMIME, ceDER}) {
        SCOPED_TRACE(std::to_string(encoding));
        std::ostringstream broken;
        // With badbit set from the start, nothing sent to this stream is written, which stands in
        // for a full disk or a lost file.
        broken.setstate(std::ios::badbit);
        EXPECT_EQ(ErrorCodeOf([&] {
                      TScCMSTextWriter writer(broken, encoding);
                      // A standard stream by default turns an exception from its buffer into
                      // badbit, so the insertion itself may return quietly. Finish is inside the
                      // same lambda because the failure has to surface there at the latest.
                      writer.Stream() << std::string(100000, 'x');
                      writer.Finish();
                  }),
                  seInvalidInputArgs);
    }
}

// --- identifiers -------------------------------------------------------------------------

TEST(CmsIdentifier, EncodingAndMatching) {
    TScCMSSubjectIdentifier ski;
    ski.IdentifierType = sitSubjectKeyIdentifier;
    ski.SubjectKeyIdentifier = "0a0b";
    // The identifier is held as hex text and written as raw bytes: the context tag 0x80, the
    // length 2, then 0A 0B.
    EXPECT_EQ(ski.Encode(), (std::vector<uint8_t>{0x80, 0x02, 0x0A, 0x0B}));

    const auto leaf = LoadCert("leaf");
    const auto root = LoadCert("root");
    TScCMSSubjectIdentifier byKey;
    byKey.AssignCertificate(sitSubjectKeyIdentifier, *leaf);
    EXPECT_TRUE(byKey.MatchesCertificate(*leaf));
    EXPECT_FALSE(byKey.MatchesCertificate(*root));
    // The hex text must match in either case, as identifiers from other sources may use capitals.
    // The inner cast is needed because toupper is undefined for negative char values.
    for (char& c : byKey.SubjectKeyIdentifier) {
        c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    }
    EXPECT_TRUE(byKey.MatchesCertificate(*leaf));
    // An empty identifier matches nothing, also not a certificate without the extension.
    byKey.SubjectKeyIdentifier.clear();
    EXPECT_FALSE(byKey.MatchesCertificate(*leaf));

    TScCMSSubjectIdentifier bySerial;
    bySerial.AssignCertificate(sitIssuerAndSerialNumber, *leaf);
    EXPECT_TRUE(bySerial.MatchesCertificate(*leaf));
    EXPECT_FALSE(bySerial.MatchesCertificate(*root));
}

// --- recipient kinds ---------------------------------------------------------------------

// An EnvelopedData around the given RecipientInfo elements (an AES-128 content of one block).
std::vector<uint8_t> EnvelopeAround(std::span<const uint8_t> infos) {
    // Built from the inside out: algorithm with its IV, encrypted content info, the EnvelopedData
    // body with version 3, then the outer content info. infos is placed in the SET unchanged, so
    // tests can pass elements that Encode would never write. The block is no real cipher text; it
    // only has to have a valid length.
    const std::vector<uint8_t> iv(16, 0x11);
    const std::vector<uint8_t> block(16, 0x22);
    const auto algorithm = cms::Element(0x30, cms::Concat({cms::OIDElement("2.16.840.1.101.3.4.1.2"),
                                                           cms::Element(0x04, iv)}));
    const auto content =
        cms::Element(0x30, cms::Concat({cms::OIDElement(OID_CMS_DATA), algorithm, cms::Element(0x80, block)}));
    const auto body = cms::Element(0x30, cms::Concat({cms::IntegerElement(3), cms::Element(0x31, infos), content}));
    return cms::Element(0x30, cms::Concat({cms::OIDElement(OID_CMS_ENVELOPED_DATA), cms::Element(0xA0, body)}));
}

TEST(CmsRecipientInfo, EveryKindWritesBackAsRead) {
    const auto leaf = LoadCert("leaf");
    TScCMSRecipientInfo kari;
    kari.Kind = "kari";
    kari.Originator.IdentifierType = oitPublicKeyInfo;
    kari.Originator.Algorithm = "1.2.840.10045.2.1";
    kari.Originator.AlgorithmParameters = cms::OIDElement("1.2.840.10045.3.1.7");
    // Not a real curve point: these tests check how the fields are written and read, and no key
    // agreement is done with them.
    kari.Originator.PublicKey = {0x04, 0x01, 0x02};
    kari.KeyEncryptionAlgorithm = "1.3.132.1.11.1";
    kari.KeyEncryptionParameters = cms::Element(0x30, cms::OIDElement("2.16.840.1.101.3.4.1.5"));
    kari.Rid.AssignCertificate(sitIssuerAndSerialNumber, *leaf);
    // AES key wrap adds 8 bytes, so 24 is the length of a wrapped 16-byte key.
    kari.EncryptedKey = std::vector<uint8_t>(24, 0x33);

    struct TRow {
        const char* Name;
        TScCMSRecipientInfo Info;
    };
    std::vector<TRow> rows;
    // Each row keeps its own copy of the record. The changes to kari below therefore leave earlier
    // rows alone but carry over into later ones: the ukm 1, 2, 3, for instance, stays in all the
    // kari rows that follow it.
    rows.push_back({"kari without ukm", kari});
    kari.Ukm = std::vector<uint8_t>{};
    rows.push_back({"kari with an empty ukm", kari});
    kari.Ukm = std::vector<uint8_t>{1, 2, 3};
    kari.Rid.AssignCertificate(sitKeyIdentifier, *leaf);
    // Dates count days, with the time of day as the fraction. One half, and the one quarter used
    // for kekri, are exact in binary and fall on whole seconds, so the value read back can be
    // compared with EXPECT_EQ.
    kari.Rid.Date = 46000.5;  // 2025-12-09 12:00:00
    rows.push_back({"kari by rKeyId with a date", kari});
    // Starts from an empty originator, so the algorithm and public key of the earlier rows do not
    // stay behind in a record that now names a key identifier.
    kari.Originator = {};
    kari.Originator.IdentifierType = oitSubjectKeyIdentifier;
    kari.Originator.Identifier.SubjectKeyIdentifier = "0a0b";
    rows.push_back({"kari from an originator key identifier", kari});
    kari.Originator.IdentifierType = oitIssuerAndSerialNumber;
    kari.Originator.Identifier.AssignCertificate(sitIssuerAndSerialNumber, *leaf);
    kari.EncryptedKey.clear();
    kari.Rid = {};  // no RecipientEncryptedKey is written, nor read back
    rows.push_back({"kari from an originator certificate, no encrypted key", kari});
    TScCMSRecipientInfo kekri;
    kekri.Kind = "kekri";
    // Raw bytes here, unlike SubjectKeyIdentifier, which holds hex text.
    kekri.KeyIdentifier = {0x0a, 0x0b, 0x0c};
    kekri.KeyEncryptionAlgorithm = "2.16.840.1.101.3.4.1.5";
    kekri.KeyEncryptionParameters.clear();
    kekri.EncryptedKey = std::vector<uint8_t>(24, 0x44);
    rows.push_back({"kekri", kekri});
    kekri.Date = 46000.25;
    rows.push_back({"kekri with a date", kekri});
    TScCMSRecipientInfo pwri;
    pwri.Kind = "pwri";
    pwri.KeyEncryptionAlgorithm = "1.2.840.113549.1.9.16.3.9";
    pwri.KeyEncryptionParameters = cms::Element(0x30, cms::OIDElement("2.16.840.1.101.3.4.1.42"));
    pwri.EncryptedKey = std::vector<uint8_t>(48, 0x55);
    rows.push_back({"pwri without a key derivation", pwri});
    pwri.KeyDerivationAlgorithm = "1.2.840.113549.1.5.12";
    // The PBKDF2 parameters: a salt of 8 bytes and 2048 iterations.
    pwri.KeyDerivationParameters = cms::Element(0x30, cms::Concat({cms::Element(0x04, std::vector<uint8_t>(8, 1)),
                                                                   cms::IntegerElement(2048)}));
    rows.push_back({"pwri with PBKDF2", pwri});

    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        // The round trip is encode, wrap into an envelope, decode, encode again. Equal bytes show
        // that nothing was lost or reordered; the field checks that follow show that the values
        // also arrived in the right members.
        const auto element = row.Info.Encode();
        TScCMSEnvelopedData envelope;
        envelope.Decode(EnvelopeAround(element));
        ASSERT_EQ(envelope.GetRecipients().size(), 1u);
        const TScCMSRecipientInfo& back = envelope.GetRecipients()[0];
        EXPECT_EQ(ToHex(back.Encode()), ToHex(element));
        EXPECT_EQ(back.Ukm, row.Info.Ukm);
        EXPECT_EQ(back.Rid.IdentifierType, row.Info.Rid.IdentifierType);
        EXPECT_EQ(back.Rid.Date, row.Info.Rid.Date);
        EXPECT_EQ(back.Date, row.Info.Date);
        EXPECT_EQ(back.Originator.IdentifierType, row.Info.Originator.IdentifierType);
        EXPECT_EQ(back.KeyDerivationAlgorithm, row.Info.KeyDerivationAlgorithm);
        // Several kari rows name leaf as recipient, and still the answer is that no recipient was
        // found: Decrypt looks for a key transport entry, and none of these envelopes has one.
        EXPECT_EQ(ErrorCodeOf([&] { envelope.Decrypt(*leaf); }), seRecipientInfoNotFound);
    }
    // The present, empty ukm is kept apart from an absent one.
    EXPECT_NE(rows[0].Info.Encode(), rows[1].Info.Encode());
}

TEST(CmsRecipientInfo, MalformedKindsAreRefused) {
    const auto leaf = LoadCert("leaf");
    TScCMSRecipientInfo kari;
    kari.Kind = "kari";
    kari.Originator.IdentifierType = oitSubjectKeyIdentifier;
    kari.Originator.Identifier.SubjectKeyIdentifier = "01";
    kari.KeyEncryptionAlgorithm = "1.3.132.1.11.1";
    kari.Rid.AssignCertificate(sitIssuerAndSerialNumber, *leaf);
    kari.EncryptedKey = {1, 2, 3};
    // Two RecipientEncryptedKeys: the element written by hand.
    const auto one = kari.Encode();
    const auto rek = cms::Element(0x30, cms::Concat({kari.Rid.Encode(), cms::Element(0x04, kari.EncryptedKey)}));
    // Follows the layout Encode uses for kari: tag 0xA1, version 3, the originator under 0xA0, the
    // key encryption algorithm, then the list of encrypted keys. The record has room for one
    // recipient and one key, so a list of two has to be refused and not cut down to its first
    // entry.
    const auto twoKeys = cms::Element(
        0xA1, cms::Concat({cms::IntegerElement(3), cms::Element(0xA0, kari.Originator.Encode()),
                           cms::Element(0x30, cms::OIDElement(kari.KeyEncryptionAlgorithm)),
                           cms::Element(0x30, cms::Concat({rek, rek}))}));
    const auto ori = cms::Element(0xA4, cms::Concat({cms::OIDElement("1.2.3.4"), cms::Element(0x04, {})}));
    // An originator key whose bits end inside an octet could not be written back unchanged.
    auto oddBits = one;
    // The public key as a BIT STRING: tag 03, length 2, no unused bits, then the single key byte
    // 04.
    const std::vector<uint8_t> point{0x03, 0x02, 0x00, 0x04};
    // kari changes only after one and twoKeys have been built, so those two keep the key
    // identifier as originator.
    kari.Originator.IdentifierType = oitPublicKeyInfo;
    kari.Originator.Algorithm = "1.2.840.10045.2.1";
    kari.Originator.PublicKey = {0x04};
    oddBits = kari.Encode();
    const auto at = std::search(oddBits.begin(), oddBits.end(), point.begin(), point.end());
    // If the encoding ever changed and the pattern were missing, the write below would go past the
    // end of the vector.
    ASSERT_NE(at, oddBits.end());
    // Only the count of unused bits changes, so all the lengths around it stay right. The lowest
    // bit of 0x04 is 0, as DER asks of an unused bit, which leaves the partial octet as the one
    // reason for a refusal.
    at[2] = 0x01;  // one unused bit
    struct TRow {
        const char* Name;
        std::vector<uint8_t> Info;
        int Error;
    };
    // The control row shows that the envelope and the basic kari are accepted, so the other rows
    // fail because of their own change.
    const TRow rows[] = {
        {"control", one, -1},
        {"kari with two encrypted keys", twoKeys, seWrongDataFormat},
        {"other recipient info", ori, seInvalidRecipientInfo},
        {"originator key bits not whole octets", oddBits, seWrongDataFormat},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.Name);
        TScCMSEnvelopedData envelope;
        EXPECT_EQ(ErrorCodeOf([&] { envelope.Decode(EnvelopeAround(row.Info)); }), row.Error);
    }
    // Identifiers the kind has no alternative for, and kinds there are none of.
    TScCMSRecipientInfo ktri;
    // The key identifier form with its optional date exists only for key agreement, so a key
    // transport record cannot be written with it. The reverse case follows: kari has no plain
    // subject key identifier.
    ktri.Rid.IdentifierType = sitKeyIdentifier;
    EXPECT_EQ(ErrorCodeOf([&] { ktri.Encode(); }), seInvalidIdentifierType);
    kari.Rid.IdentifierType = sitSubjectKeyIdentifier;
    EXPECT_EQ(ErrorCodeOf([&] { kari.Encode(); }), seInvalidIdentifierType);
    // Encode refuses this kind with the same code that Decode gives for the 0xA4 element above.
    ktri.Kind = "ori";
    EXPECT_EQ(ErrorCodeOf([&] { ktri.Encode(); }), seInvalidRecipientInfo);
}

// --- openssl-made fixtures (tests/data/asn1) ----------------------------------------------

std::string Asn1Fixture(const std::string& name) {
    return CertsDir() + "/../asn1/" + name;
}

TEST(CmsFixture, SignedAndEnvelopedMessagesDecode) {
    auto leaf = TScCertificate::Create();
    leaf->ImportFromFile(Asn1Fixture("leaf-cert.der"));

    TScCMSSignedData signedData;
    signedData.Decode(ReadFileBytes(Asn1Fixture("cms-signed.der")));
    EXPECT_EQ(signedData.GetCertificates().size(), 2u);  // the signer and its CA
    // No result is checked here: an exception from Verify would fail the test by itself.
    signedData.Verify(*leaf);

    // Key transport, key agreement, key-encryption key and password: only the first is ours
    // to decrypt, and without the private key it cannot be.
    TScCMSEnvelopedData enveloped;
    enveloped.Decode(ReadFileBytes(Asn1Fixture("cms-enveloped.der")));
    std::vector<std::string> kinds;
    for (const auto& recipient : enveloped.GetRecipients()) {
        kinds.push_back(recipient.Kind);
    }
    // The comparison includes the order, so the recipients must be listed as they stand in the
    // message.
    EXPECT_EQ(kinds, (std::vector<std::string>{"ktri", "kari", "kekri", "pwri"}));
    const auto der = ReadFileBytes(Asn1Fixture("cms-enveloped.der"));
    for (const auto& recipient : enveloped.GetRecipients()) {
        SCOPED_TRACE(recipient.Kind);
        const auto element = recipient.Encode();  // written back as read
        // The element must appear in the file as one unbroken run of bytes, so a single changed
        // length, tag or default would make the search fail.
        EXPECT_NE(std::search(der.begin(), der.end(), element.begin(), element.end()), der.end());
    }
    // The two certificates tell two failures apart. leaf is named by the key transport entry but
    // has no private key here, so decryption cannot go on; ca is named by no entry that Decrypt
    // could use, so no recipient is found.
    EXPECT_EQ(ErrorCodeOf([&] { enveloped.Decrypt(*leaf); }), seCannotDecryptData);
    auto ca = TScCertificate::Create();
    ca->ImportFromFile(Asn1Fixture("ca-cert.der"));
    EXPECT_EQ(ErrorCodeOf([&] { enveloped.Decrypt(*ca); }), seRecipientInfoNotFound);

    // Encrypted data is neither.
    const auto encrypted = ReadFileBytes(Asn1Fixture("cms-encrypted.der"));
    // Both objects already hold a decoded message, so this also covers a refused Decode on an
    // object that is in use.
    EXPECT_EQ(ErrorCodeOf([&] { signedData.Decode(encrypted); }), seWrongDataFormat);
    EXPECT_EQ(ErrorCodeOf([&] { enveloped.Decode(encrypted); }), seWrongDataFormat);
}

}  // namespace
}  // namespace halvik::test
