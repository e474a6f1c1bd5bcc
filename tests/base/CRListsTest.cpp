/*
 * Checks a case-insensitive comparison, a list that owns its objects, and two lists of keys with
 * integer or string values. The key lists append and allow duplicates until Sort is called; from
 * then on Add inserts in comparison order, and the integer list is shown to refuse a key it
 * already has. Lookup in a sorted list depends on that order, so the tests look up keys again
 * after inserting. Small subclasses and a callback observe when changes are announced and whether
 * a pair can be refused.
 */
#include <gtest/gtest.h>

#include <string>

#include "base/CRLists.h"

namespace halvik {
namespace {

TEST(CompareText, FoldsAsciiOnlyAndPutsShorterFirst) {
    struct Case {
        const char* a;
        const char* b;
        int sign;
    };
    // The "_" row fixes the direction of folding: against an upper-case 'A' it sorts after, but
    // against a lower-case 'a' (0x61) it would sort before.
    const Case cases[] = {
        {"abc", "ABC", 0},    {"abc", "abd", -1}, {"ab", "abc", -1},
        {"", "", 0},          {"_", "a", 1},  // '_' is 0x5F, above the folded 'A' (0x41)
        {"\xC4", "\xE4", -1},                 // bytes above 127 are not folded
        {"Z", "a", 1},
    };
    for (const auto& c : cases) {
        const int r = CompareText(c.a, c.b);
        // Only the sign is compared, so the size of the result is left open. Swapping the
        // arguments must flip the sign, which a consistent sort order needs.
        const int sign = (r > 0) - (r < 0);
        EXPECT_EQ(sign, c.sign) << c.a << " vs " << c.b;
        EXPECT_EQ(-sign, (CompareText(c.b, c.a) > 0) - (CompareText(c.b, c.a) < 0));
    }
}

// Counts living objects through a reference, so the counter has to outlive them. The test
// therefore declares it outside the scope of the list.
struct Tracked {
    explicit Tracked(int& counter) : FCounter(counter) { ++FCounter; }
    ~Tracked() { --FCounter; }
    int& FCounter;
};

TEST(TCRObjectList, OwnsItemsExtractHandsThemBack) {
    int alive = 0;
    {
        TCRObjectList<Tracked> list;
        for (int i = 0; i < 4; ++i) {
            EXPECT_EQ(list.Add(std::make_unique<Tracked>(alive)), static_cast<size_t>(i));
        }
        EXPECT_EQ(alive, 4);
        list.Delete(0);
        EXPECT_EQ(alive, 3);
        // Extract passes ownership to the caller: the list shrinks to two, but the object lives
        // until the pointer is reset.
        std::unique_ptr<Tracked> taken = list.Extract(0);
        EXPECT_EQ(alive, 3);
        EXPECT_EQ(list.Count(), 2u);
        taken.reset();
        EXPECT_EQ(alive, 2);
        // The replaced object is destroyed as the new one moves in, so the count stays at 2.
        list.SetItem(0, std::make_unique<Tracked>(alive));
        EXPECT_EQ(alive, 2);
        Tracked* second = list[1];
        // Remove searches by address, returns the index it found and destroys the object, so the
        // pointer must not be used afterwards.
        EXPECT_EQ(list.Remove(second), 1);
        EXPECT_EQ(alive, 1);
        EXPECT_THROW(list.Items(1), EArgumentOutOfRangeException);
        EXPECT_THROW(list.Delete(5), EArgumentOutOfRangeException);
        // Leaves items in the list, so that the final count of 0 depends on the list's destructor.
        list.Add(std::make_unique<Tracked>(alive));
    }
    EXPECT_EQ(alive, 0);
}

TEST(TIntValueStringList, UnsortedAllowsDuplicatesAndFindsTheFirst) {
    TIntValueStringList list;
    list.Add("abc", 1);
    list.Add("xyz", 2);
    list.Add("ABC", 3);
    // Both index 0 and index 2 match when case is ignored, and the first one wins.
    const auto r = list.Find("Abc");
    EXPECT_TRUE(r.Found);
    EXPECT_EQ(r.Index, 0);
    EXPECT_EQ(list.IndexOf("none"), -1);
    int32_t value = 99;
    EXPECT_FALSE(list.TryGetValue("none", value));
    // A miss resets the output to 0 instead of leaving the caller's 99.
    EXPECT_EQ(value, 0);
}

TEST(TIntValueStringList, SortedInsertsInOrderAndRefusesDuplicates) {
    TIntValueStringList list;
    for (const char* key : {"select", "FROM", "where", "and", "Order"}) {
        list.Add(key, static_cast<int32_t>(std::string(key).size()));
    }
    // From here on Add returns the place where the key was inserted, not the end of the list.
    list.Sort();
    EXPECT_EQ(list.Add("by", 2), 1u);  // and, by, FROM, Order, select, where
    EXPECT_EQ(list.Add("zz", 2), 6u);
    const char* expected[] = {"and", "by", "FROM", "Order", "select", "where", "zz"};
    ASSERT_EQ(list.GetCount(), 7u);
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(list.GetKey(i), expected[i]);
    }
    for (size_t i = 0; i < 7; ++i) {
        EXPECT_EQ(list.IndexOf(expected[i]), static_cast<std::ptrdiff_t>(i));
    }
    const auto missing = list.Find("c");
    EXPECT_FALSE(missing.Found);
    // On a miss the index tells where the key would go: "c" belongs between "by" and "FROM".
    EXPECT_EQ(missing.Index, 2);
    try {
        // Differs from the stored key only in case, which counts as a duplicate. The message
        // quotes the spelling passed in, and the list must stay unchanged.
        list.Add("WHERE", 0);
        FAIL();
    } catch (const Exception& e) {
        EXPECT_EQ(e.Message(), "String \"WHERE\" is already in the list");
    }
    EXPECT_EQ(list.GetCount(), 7u);
    int32_t value = 0;
    EXPECT_TRUE(list.TryGetValue("Select", value));
    // The value is the key's length, so this shows that values moved along with their keys during
    // the sort.
    EXPECT_EQ(value, 6);
}

class CountingIntList : public TIntValueStringList {
public:
    int changes = 0;

protected:
    void Changed() override { ++changes; }
};

TEST(TIntValueStringList, ChangedRunsAfterEveryStructuralChange) {
    CountingIntList list;
    list.Add("a", 1);
    list.InsertItem(0, "b", 2);
    list.SetValue(0, 5);  // no notification
    list.Sort();
    list.Delete(0);
    list.Clear();
    // Add, InsertItem, Sort, Delete and Clear each notify once. Sort counts here, whereas the
    // change callback of the string list is not called for it.
    EXPECT_EQ(list.changes, 5);
}

TEST(TStrValueStringList, SetValueByNameKeepsASortedListSorted) {
    TStrValueStringList list;
    list.Add("m", "1");
    list.Add("c", "2");
    list.Sort();
    list.SetValueByName("a", "new");
    list.SetValueByName("z", "last");
    // Matches the existing "c" without regard to case, so only the value changes and the key keeps
    // its old spelling.
    list.SetValueByName("C", "changed");
    ASSERT_EQ(list.GetCount(), 4u);
    EXPECT_EQ(list.GetKey(0), "a");
    EXPECT_EQ(list.GetKey(1), "c");
    EXPECT_EQ(list.GetValue(1), "changed");
    EXPECT_EQ(list.GetKey(3), "z");
    // Every key stays reachable by bisection.
    for (const char* key : {"a", "c", "m", "z"}) {
        EXPECT_GE(list.IndexOf(key), 0) << key;
    }
    EXPECT_EQ(list.GetValueByName("Z"), "last");
    // A missing key reads as an empty value. Use IndexOf to tell it from a key that really has
    // one.
    EXPECT_EQ(list.GetValueByName("q"), "");
}

TEST(TStrValueStringList, UnsortedSetValueByNameAppends) {
    TStrValueStringList list;
    list.Add("b", "1");
    list.SetValueByName("a", "2");
    EXPECT_EQ(list.GetKey(1), "a");
}

TEST(TStrValueStringList, NotificationsRespectUpdatesAndAssignFiresOnce) {
    TStrValueStringList source;
    // Each string is split at its first "=", so later ones belong to the value. Without any "="
    // the whole text becomes the key.
    source.AddStrings({"a=b=c", "noequals", "k="});
    ASSERT_EQ(source.GetCount(), 3u);
    EXPECT_EQ(source.GetKey(0), "a");
    EXPECT_EQ(source.GetValue(0), "b=c");
    EXPECT_EQ(source.GetKey(1), "noequals");
    EXPECT_EQ(source.GetValue(1), "");
    EXPECT_EQ(source.GetValue(2), "");

    TStrValueStringList target;
    int notifications = 0;
    target.SetOnChange([&](TStrValueStringList&) { ++notifications; });
    target.Assign(source);
    // Three pairs were copied, but the handler is told once.
    EXPECT_EQ(notifications, 1);
    EXPECT_EQ(target.GetCount(), 3u);
    // Until EndUpdate the notifications are held back, and the two real changes then arrive as
    // one. Removing an absent key is not an error.
    target.BeginUpdate();
    target.Add("x", "1");
    target.Remove("a");
    target.Remove("absent");
    EXPECT_EQ(notifications, 1);
    target.EndUpdate();
    EXPECT_EQ(notifications, 2);
    target.Sort();  // no notification
    EXPECT_EQ(notifications, 2);

    TStrValueStringList doubled;
    doubled.Add("k", "v");
    // Adding a list to itself must stop at the count it had at the start, or it would chase its
    // own growing end.
    doubled.AddList(doubled);
    EXPECT_EQ(doubled.GetCount(), 2u);
}

class RefusingList : public TStrValueStringList {
protected:
    // Throwing is the way to refuse a pair. The check has to run before anything is stored, which
    // the unchanged count in the test below confirms for both Add and SetValueByName.
    void ValidateItem(std::string_view key, std::string_view) override {
        if (key.empty()) {
            throw ArgumentException("empty key");
        }
    }
};

TEST(TStrValueStringList, ValidateItemCanRefuseAPair) {
    RefusingList list;
    list.Add("ok", "1");
    EXPECT_THROW(list.Add("", "2"), ArgumentException);
    EXPECT_THROW(list.SetValueByName("", "2"), ArgumentException);
    EXPECT_EQ(list.GetCount(), 1u);
}

}  // namespace
}  // namespace halvik
