/*
 * Exercises blob storage at two levels: TCRBlobData, which keeps the content in a linked chain of
 * pieces, and TBlob, which adds text forms, rollback, cloning and streams on top. Several tests
 * set PieceSize and LargePieceSize before writing to force small pieces, then check that the chain
 * does not show in what Read and the sizes report. Rollback has to be switched on with
 * EnableRollback first. A random run repeats the operations on a plain byte vector and compares
 * the two.
 */
#include "dataaccess/storage/Blob.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "base/Encoding.h"
#include "base/Exceptions.h"
#include "base/MemoryHelpers.h"

namespace halvik {
namespace {

using Bytes = std::vector<uint8_t>;

// Byte i is seed + 7 * i modulo 256, so Pattern(3, 1) is 1, 8, 15. As 7 is odd the values repeat
// only after 256 bytes, and content shifted by a shorter distance no longer matches.
Bytes Pattern(size_t size, uint8_t seed) {
    Bytes bytes(size);
    for (size_t i = 0; i < size; ++i) {
        bytes[i] = static_cast<uint8_t>(seed + i * 7);
    }
    return bytes;
}

Bytes ReadAll(const TBlob& blob) { return blob.GetAsBytes(); }

TEST(BlobData, WritePastEndAppendsWithoutGap) {
    auto blob = MakeShared<TBlob>();
    const Bytes ten = Pattern(10, 1);
    // Position 100 lies past the end of an empty blob, so the write lands at 0 and the result is
    // 10 bytes, not 110.
    blob->Write(100, 10, ten.data());
    EXPECT_EQ(ReadAll(*blob), ten);
}

TEST(BlobData, LastPieceFreeBytesFilledFirst) {
    auto data = MakeShared<TCRBlobData>();
    data->LargePieceSize = 100;
    data->PieceSize = 100;
    const Bytes first = Pattern(70, 3);
    data->Write(0, 70, first.data());  // one piece
    ASSERT_EQ(data->PieceCount(), 1u);
    data->FirstPiece()->Used = 70;
    // Make room: a piece of 100 with 70 used.
    auto fresh = MakeShared<TCRBlobData>();
    fresh->PieceSize = 100;
    fresh->LargePieceSize = 100;
    const Bytes hundred = Pattern(100, 5);
    fresh->Write(0, 100, hundred.data());
    fresh->Truncate(70);
    EXPECT_EQ(fresh->PieceCount(), 1u);
    EXPECT_EQ(fresh->FirstPiece()->Size, 100);
    const Bytes more = Pattern(100, 9);
    // Truncate left the piece at its capacity of 100 with 70 used. The first 30 new bytes fill it
    // up and the other 70 go to a second piece of 100.
    fresh->Write(70, 100, more.data());
    ASSERT_EQ(fresh->PieceCount(), 2u);
    EXPECT_EQ(fresh->FirstPiece()->Used, 100);
    EXPECT_EQ(fresh->FirstPiece()->Next->Size, 100);
    EXPECT_EQ(fresh->FirstPiece()->Next->Used, 70);
    Bytes expected(hundred.begin(), hundred.begin() + 70);
    expected.insert(expected.end(), more.begin(), more.end());
    Bytes actual(fresh->GetSize());
    fresh->Read(0, 0, actual.data());
    EXPECT_EQ(actual, expected);
}

TEST(BlobData, ReadBoundsAndTruncate) {
    auto data = MakeShared<TCRBlobData>();
    const Bytes twenty = Pattern(20, 2);
    data->Write(0, 20, twenty.data());
    Bytes out(20);
    // A count of 0 reads from the position to the end, here 20 - 5 = 15 bytes. Positions at or
    // past the end are no error and read nothing.
    EXPECT_EQ(data->Read(5, 0, out.data()), 15u);
    EXPECT_EQ(data->Read(20, 5, out.data()), 0u);
    EXPECT_EQ(data->Read(21, 5, out.data()), 0u);
    data->Truncate(5);
    EXPECT_EQ(data->GetSize(), 5u);
    EXPECT_EQ(data->PieceCount(), 1u);
    EXPECT_FALSE(data->IsNull());
    // Cutting to nothing drops the pieces but leaves an empty value, which is not null. Clear,
    // further down, is what makes it null.
    data->Truncate(0);
    EXPECT_EQ(data->PieceCount(), 0u);
    EXPECT_FALSE(data->IsNull());
    // Growing fills with zeros. out still holds 37 and 58 at indexes 0 and 3 from the first read,
    // so the zeros must come from the read below.
    data->SetSize(4);
    EXPECT_EQ(data->GetSize(), 4u);
    data->Read(0, 4, out.data());
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[3], 0);
    data->Clear();
    EXPECT_TRUE(data->IsNull());
}

TEST(Blob, NullEmptyAndZeroWrite) {
    auto blob = MakeShared<TBlob>();
    EXPECT_TRUE(blob->IsNull());
    blob->Write(0, 0, nullptr);
    EXPECT_FALSE(blob->IsNull());
    EXPECT_TRUE(blob->IsEmpty());
    blob->Clear();
    EXPECT_TRUE(blob->IsNull());
}

TEST(Blob, RollbackCommitCancelAndView) {
    auto blob = MakeShared<TBlob>();
    EXPECT_THROW(blob->SaveToRollback(), Exception);  // "Blob must be in cached mode"
    blob->EnableRollback();
    blob->SetAsString("abc");
    blob->Commit();
    blob->Write(0, 3, "xyz");
    EXPECT_TRUE(blob->CanRollback());
    // Switches which copy the getters read. The new content stays in place and comes back with
    // false; Cancel is the step that drops it.
    blob->SetUseRollback(true);
    EXPECT_EQ(blob->GetAsString(), "abc");
    blob->SetUseRollback(false);
    EXPECT_EQ(blob->GetAsString(), "xyz");
    blob->Cancel();
    EXPECT_EQ(blob->GetAsString(), "abc");
    EXPECT_FALSE(blob->CanRollback());
}

TEST(Blob, UnicodeSwitchAndSizes) {
    auto blob = MakeShared<TBlob>();
    blob->SetAsString("abc");
    // The switch converts the stored content, here from 3 bytes to 6, rather than relabelling it.
    blob->SetIsUnicode(true);
    EXPECT_EQ(blob->GetAsBytes(), (Bytes{'a', 0, 'b', 0, 'c', 0}));
    EXPECT_EQ(blob->GetSizeAnsi(), 3u);
    EXPECT_THROW(blob->GetSizeUni(), Exception);
    blob->SetIsUnicode(false);
    EXPECT_EQ(blob->GetAsString(), "abc");
    // Two letters of two UTF-8 bytes and one of a single byte make 5; as UTF-16 the three units
    // make 6 bytes.
    blob->SetAsWideString(u"\u00e9t\u00e9");
    EXPECT_EQ(blob->GetSize(), 5u);  // UTF-8 of an 8-bit blob
    EXPECT_EQ(blob->GetSizeUni(), 6u);
    EXPECT_EQ(blob->GetAsWideString(), u"\u00e9t\u00e9");
}

// UTF-16 content cut at an odd byte (as a server cuts a value at its text size): the dangling
// byte is no character, in either text form and in the sizes, and stays among the bytes.
TEST(Blob, UnicodeContentCutAtAnOddByteEndsAtItsLastWholeUnit) {
    auto blob = MakeShared<TBlob>(true);
    const Bytes bytes = {'x', 0, 'a', 0, 0xE9, 0, 0xAC};  // "xaé" and the low byte of "€"
    blob->SetAsBytes(bytes);
    EXPECT_EQ(blob->GetAsWideString(), u"xa\u00e9");
    EXPECT_EQ(blob->GetAsAnsiString(), "xa\xC3\xA9");
    EXPECT_EQ(blob->GetSizeAnsi(), 4u);
    EXPECT_EQ(blob->GetAsBytes(), bytes);
}

TEST(Blob, DefragMergesAndDropsEmptyPieces) {
    auto blob = MakeShared<TBlob>();
    // data is the blob's own storage object, so the sizes set on it govern the writes that follow.
    // With sizes of 1, appended chunks find little spare room and the chain grows long.
    TCRBlobData* data = blob->GetData();
    data->LargePieceSize = 1;
    data->PieceSize = 1;
    Bytes expected;
    for (int i = 0; i < 50; ++i) {
        const Bytes chunk = Pattern(static_cast<size_t>(i % 7 + 1), static_cast<uint8_t>(i));
        blob->Write(blob->GetSize(), static_cast<uint32_t>(chunk.size()), chunk.data());
        expected.insert(expected.end(), chunk.begin(), chunk.end());
    }
    EXPECT_GT(data->PieceCount(), 10u);
    blob->Defrag(0);
    EXPECT_EQ(data->PieceCount(), 1u);
    EXPECT_EQ(ReadAll(*blob), expected);
    blob->Truncate(100);
    blob->Defrag(30);
    EXPECT_EQ(data->PieceCount(), 1u);  // a piece that holds enough stays as it is
    auto small = MakeShared<TBlob>();
    small->GetData()->PieceSize = 1;
    small->GetData()->LargePieceSize = 1;
    for (uint32_t i = 0; i < 100; ++i) {
        small->Write(i, 1, &expected[i]);
    }
    // The cut to 95 bytes makes the last merged piece a short one: 3 * 30 + 5.
    small->Truncate(95);
    small->Defrag(30);
    EXPECT_EQ(small->GetData()->PieceCount(), 4u);  // 30, 30, 30, 5
    for (TPieceHeader* piece = small->GetData()->FirstPiece(); piece != nullptr; piece = piece->Next) {
        EXPECT_GT(piece->Used, 0);
    }
    EXPECT_EQ(ReadAll(*small), Bytes(expected.begin(), expected.begin() + 95));
    expected.resize(100);
    EXPECT_EQ(ReadAll(*blob), expected);
}

TEST(Blob, AssignAndClonesShareData) {
    auto source = MakeShared<TBlob>(true);
    source->SetAsWideString(u"wide text");
    auto copy = MakeShared<TBlob>();
    copy->Assign(*source);
    EXPECT_TRUE(copy->IsUnicode());
    EXPECT_EQ(copy->GetAsWideString(), u"wide text");
    // With true as the second argument the clone points to the same data object, so a change
    // through the clone shows in the source. With false, at the end, the clone starts out null.
    RefPtr<TBlob> clone = source->Clone(false, true);
    EXPECT_EQ(clone->GetData(), source->GetData());
    clone->SetAsWideString(u"shared");
    EXPECT_EQ(source->GetAsWideString(), u"shared");
    EXPECT_TRUE(source->Clone(false, false)->IsNull());
}

class BlobStreams : public testing::TestWithParam<uint32_t> {};

TEST_P(BlobStreams, SaveThenLoadReproducesContent) {
    const Bytes content = Pattern(GetParam(), 11);
    auto source = MakeShared<TBlob>();
    if (!content.empty()) {
        // Many small writes give a chain of pieces that the stream reads across.
        for (size_t pos = 0; pos < content.size(); pos += 40000) {
            const size_t n = std::min<size_t>(40000, content.size() - pos);
            source->Write(static_cast<uint32_t>(pos), static_cast<uint32_t>(n), content.data() + pos);
        }
    }
    MemoryStream stream;
    stream.Write(Bytes{1, 2, 3});  // replaced by the save
    source->SaveToStream(stream);
    ASSERT_EQ(stream.Length(), content.size());
    auto target = MakeShared<TBlob>();
    target->SetAsString("old");
    // Nothing rewinds the stream between the two calls, so saving and loading must handle the
    // position between them.
    target->LoadFromStream(stream);
    EXPECT_EQ(ReadAll(*target), content);
}

INSTANTIATE_TEST_SUITE_P(PieceBoundaries, BlobStreams, testing::Values(0u, 1u, 65502u, 65503u, 200000u));

// Random writes, reads, truncations and rollbacks against a byte-string model, at sizes around
// the piece boundaries.
TEST(BlobModel, RandomOperationsMatchByteString) {
    const uint32_t sizes[] = {0, 1, 65501, 65502, 65503, 131005, 1114078, 1114079};
    // A fixed seed gives the same sequence in every run, so a failure can be repeated from its
    // round and step.
    std::mt19937 rng(3135);
    for (int round = 0; round < 6; ++round) {
        auto blob = MakeShared<TBlob>();
        blob->EnableRollback();
        Bytes model;
        // The content as it was before the first change since the last Commit or Cancel; it counts
        // only while pending is set.
        Bytes committed;
        bool pending = false;
        // Odd rounds use tiny pieces and sizes up to 39, even rounds the sizes listed above with
        // the piece sizes left as they are.
        if (round % 2 == 1) {
            blob->GetData()->PieceSize = 7;
            blob->GetData()->LargePieceSize = 13;  // many small pieces
        }
        for (int step = 0; step < 60; ++step) {
            const unsigned op = rng() % 10;
            uint32_t size = round % 2 == 1 ? rng() % 40 : sizes[rng() % std::size(sizes)];
            if (op < 4) {
                const uint32_t position = model.empty() ? 0 : rng() % static_cast<uint32_t>(model.size() + 3);
                const Bytes chunk = Pattern(size, static_cast<uint8_t>(step));
                // Taken just for the first change: a later one must not replace the point that
                // Cancel returns to.
                if (!pending) {
                    committed = model;
                    pending = true;
                }
                blob->Write(position, size, chunk.data());
                // Mirrors the rule that a write past the end appends: position 12 on 10 bytes
                // starts at 10.
                const size_t at = std::min<size_t>(position, model.size());
                if (model.size() < at + size) {
                    model.resize(at + size);
                }
                std::copy(chunk.begin(), chunk.end(), model.begin() + static_cast<std::ptrdiff_t>(at));
            } else if (op < 6) {
                const uint32_t position = rng() % static_cast<uint32_t>(model.size() + 2);
                const uint32_t count = size;  // 0 reads to the end
                // The extra byte keeps the buffer from being empty, so data() is a usable address
                // even when there is nothing to read.
                Bytes out((count == 0 ? model.size() : count) + 1, 0xEE);
                const uint32_t read = blob->Read(position, count, out.data());
                Bytes expected;
                if (position <= model.size()) {
                    const size_t available = model.size() - position;
                    // For 10 bytes and position 4, a count of 20 expects the 6 that are left. A
                    // count of 0 expects the same 6, found by dropping the first 4 from a full
                    // copy.
                    const size_t want = count == 0 ? model.size() : std::min<size_t>(count, available);
                    if (count == 0) {
                        expected.assign(model.begin(), model.end());
                        expected.erase(expected.begin(), expected.begin() + std::min<size_t>(position, expected.size()));
                        expected.resize(std::min(expected.size(), want));
                    } else {
                        expected.assign(model.begin() + position, model.begin() + position + static_cast<std::ptrdiff_t>(want));
                    }
                }
                ASSERT_EQ(read, expected.size());
                out.resize(read);
                ASSERT_EQ(out, expected);
            } else if (op < 7) {
                const uint32_t newSize = model.empty() ? 0 : rng() % static_cast<uint32_t>(model.size() + 1);
                if (!pending) {
                    committed = model;
                    pending = true;
                }
                blob->Truncate(newSize);
                if (newSize < model.size()) {
                    model.resize(newSize);
                }
            } else if (op < 8) {
                blob->Commit();
                pending = false;
            } else if (op < 9) {
                // With nothing pending, Cancel must leave the content alone, so the model goes
                // back only when pending is set.
                blob->Cancel();
                if (pending) {
                    model = committed;
                }
                pending = false;
            } else {
                // Defrag may rearrange the pieces but not the content, so the model is left as it
                // is.
                blob->Defrag(static_cast<int32_t>(rng() % 3 == 0 ? 0 : rng() % 50000));
            }
            ASSERT_EQ(blob->GetSize(), model.size()) << "round " << round << " step " << step;
        }
        ASSERT_EQ(ReadAll(*blob), model);
    }
}

TEST(BlobChunks, TextSizesCountCharactersSplitBetweenPieces) {
    // Pieces of an odd size split UTF-8 sequences, UTF-16 units and surrogate pairs; the size
    // in the other text form is that of the whole content all the same.
    std::string utf8;
    // Three passes add 2 + 3 + 5 = 10 bytes of UTF-8 and 1 + 1 + 3 = 5 UTF-16 units, the last
    // being a letter and a surrogate pair. The 3000 passes make 10000 bytes and 5000 units.
    for (int i = 0; i < 3000; ++i) {
        utf8 += i % 3 == 0 ? "\xC3\xA9" : (i % 3 == 1 ? "\xE2\x82\xAC" : "a\xF0\x9F\x98\x80");
    }
    const std::u16string utf16 = UTF8Decode(utf8);
    for (const int32_t pieceSize : {1, 3, 7, 65502}) {
        auto ansi = MakeShared<TCRBlobData>();
        ansi->PieceSize = ansi->LargePieceSize = pieceSize;
        for (size_t at = 0; at < utf8.size(); at += 5) {
            const size_t length = std::min<size_t>(5, utf8.size() - at);
            ansi->Write(static_cast<uint32_t>(at), static_cast<uint32_t>(length), utf8.data() + at);
        }
        EXPECT_EQ(ansi->GetSizeUni(), utf16.size() * 2) << pieceSize;

        auto wide = MakeShared<TCRBlobData>();
        wide->PieceSize = wide->LargePieceSize = pieceSize;
        const auto* bytes = reinterpret_cast<const uint8_t*>(utf16.data());
        const size_t total = utf16.size() * 2;
        for (size_t at = 0; at < total; at += 5) {
            const size_t length = std::min<size_t>(5, total - at);
            wide->Write(static_cast<uint32_t>(at), static_cast<uint32_t>(length), bytes + at);
        }
        EXPECT_EQ(wide->GetSizeAnsi(), utf8.size()) << pieceSize;
    }
}

TEST(BlobChunks, SequentialReadsOverManyPiecesFollowChanges) {
    // Reads go on from where the last one ended; a change of the content in between is seen.
    auto data = MakeShared<TCRBlobData>();
    data->PieceSize = data->LargePieceSize = 10;
    const Bytes content = Pattern(1000, 4);
    data->Write(0, 1000, content.data());
    Bytes out(7);
    for (uint32_t at = 0; at < 1000; at += 7) {
        // The last read starts at 994 and returns 6 bytes, hence the comparison over read rather
        // than over 7.
        const uint32_t read = data->Read(at, 7, out.data());
        ASSERT_EQ(Bytes(out.begin(), out.begin() + read),
                  Bytes(content.begin() + at, content.begin() + at + read)) << at;
    }
    // Leaves the reading place beyond the coming cut; one kept past Truncate would point into
    // content that is gone.
    data->Read(500, 7, out.data());
    data->Truncate(300);
    EXPECT_EQ(data->Read(500, 7, out.data()), 0u);
    EXPECT_EQ(data->Read(295, 7, out.data()), 5u);
    // Merging changes the chain as well, so the read across offset 300 and the one back at 10 must
    // still find the right pieces.
    data->Defrag(0);
    const Bytes more = Pattern(50, 9);
    data->Write(300, 50, more.data());
    EXPECT_EQ(data->Read(298, 4, out.data()), 4u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 4), (Bytes{content[298], content[299], more[0], more[1]}));
    EXPECT_EQ(data->Read(10, 3, out.data()), 3u);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + 3), Bytes(content.begin() + 10, content.begin() + 13));
}

TEST(BlobChunks, AppendAndReadInSmallChunksUsesFewPieces) {
    // A large value written 512 bytes at a time: pieces grow with the content, so the chain
    // stays short and each write and read costs the same whatever the size reached.
    RefPtr<TBlob> blob = RefPtr<TBlob>::Adopt(new TBlob(false));
    constexpr uint32_t Total = 4u << 20;
    std::vector<uint8_t> chunk(512);
    for (uint32_t written = 0; written < Total; written += 512) {
        for (size_t i = 0; i < chunk.size(); ++i) {
            chunk[i] = static_cast<uint8_t>((written + i) * 7);
        }
        blob->Write(written, 512, chunk.data());
    }
    EXPECT_EQ(blob->GetSize(), Total);
    // The loop made 8192 writes of 512 bytes, so a piece for each write would be far over this
    // limit.
    EXPECT_LT(blob->GetData()->PieceCount(), 40u);
    std::vector<uint8_t> out(512);
    for (uint32_t read = 0; read < Total; read += 4096) {
        ASSERT_EQ(blob->Read(read, 512, out.data()), 512u);
        for (size_t i = 0; i < out.size(); ++i) {
            ASSERT_EQ(out[i], static_cast<uint8_t>((read + i) * 7)) << read + i;
        }
    }
    // Overwriting in the middle and appending after it keep the content in order.
    const uint8_t marks[3] = {1, 2, 3};
    blob->Write(100, 3, marks);
    blob->Write(Total, 3, marks);
    uint8_t back[3];
    blob->Read(100, 3, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(marks, marks + 3));
    blob->Read(Total, 3, back);
    EXPECT_EQ(std::vector<uint8_t>(back, back + 3), std::vector<uint8_t>(marks, marks + 3));
    EXPECT_EQ(blob->GetSize(), Total + 3);
}

}  // namespace

}  // namespace halvik
