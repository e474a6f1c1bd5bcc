// Writers of one storage directory in several processes, and crashes in the middle of a
// password change or a save: create-only saves of new names (also of names that differ only
// in case), the writers' lock with its password check, the repair of an interrupted change
// and of a killed save, and the names a storage takes (the longest, those with a leading dot).

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <filesystem>
#include <future>
#include <thread>
#include <utility>

#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/keys/ScPrivateFile.h"
#include "security/keystore/ScPKCS12Processor.h"
#include "security/keystore/ScStorage.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::ErrorCodeOf;
using test::FilesIn;
using test::ReadFileBytes;
using test::TScratchDir;

std::string WritersKeysDir() { return test::SourceDir() + "/tests/data/keys"; }

std::shared_ptr<TScKey> WritersLoadKeyFile(const std::string& name) {
    auto key = TScKey::Create();
    key->ImportFromFile(WritersKeysDir() + "/" + name);
    return key;
}

std::shared_ptr<TScFileStorage> WritersFileStorage(const std::string& path, std::string_view password) {
    auto storage = TScFileStorage::Create();
    storage->SetPath(path);
    storage->SetPassword(password);
    return storage;
}

// Adds the key of file to a storage on dir under password, as name.
void StoreKey(const std::string& dir, std::string_view password, const std::string& file, const std::string& name) {
    auto key = WritersLoadKeyFile(file);
    key->SetName(name);
    WritersFileStorage(dir, password)->GetKeys()->Add(key);
}

// Every key of the directory opens as a private key under password, and there are count.
void ExpectAllOpenUnder(const std::string& dir, std::string_view password, size_t count) {
    auto storage = WritersFileStorage(dir, password);
    auto keys = storage->GetKeys();
    ASSERT_EQ(keys->GetCount(), count) << "under " << password;
    for (const std::string& name : keys->GetItemNames()) {
        EXPECT_NO_THROW(EXPECT_TRUE(keys->KeyByName(name)->GetIsPrivate()) << name) << name << " under " << password;
    }
}

// The files of dir, hidden ones too, that open as a private key, or as a user of one of
// userNames, under password and under no other: what a password change must leave none of
// for the password it replaced.
std::vector<std::string> FilesOpeningUnder(const std::string& dir, std::string_view password,
                                           const std::vector<std::string>& userNames = {}) {
    const auto opens = [&userNames](const std::vector<uint8_t>& bytes, std::string_view candidate) {
        try {
            auto key = TScKey::Create();
            TScStorage::LoadItemFromBytes(*key, bytes, saTripleDES_cbc, candidate);
            if (key->GetIsPrivate()) {
                return true;
            }
        } catch (const std::exception&) {
        }
        for (const std::string& name : userNames) {
            try {
                auto user = TScUser::Create();
                user->SetName(name);
                TScStorage::LoadItemFromBytes(*user, bytes, saTripleDES_cbc, candidate);
                return true;
            } catch (const std::exception&) {
            }
        }
        return false;
    };
    std::vector<std::string> found;
    for (const std::string& file : FilesIn(dir)) {
        if (!std::filesystem::is_regular_file(dir + "/" + file)) {
            continue;
        }
        const std::vector<uint8_t> bytes = ReadFileBytes(dir + "/" + file);
        if (opens(bytes, password) && !opens(bytes, "a password no one used")) {
            found.push_back(file);
        }
    }
    return found;
}

// Writes bytes to the temporary file a storage's save of fileName makes, then ends the process
// before the commit: what a kill during the save leaves behind.
[[noreturn]] void LeaveTemporaryFileAndExit(const std::string& fileName, std::span<const uint8_t> bytes) {
    TScPrivateFileWriter file(fileName, 0600, StorageTempMark);
    file.Write(bytes);
    ::_exit(0);
}

// A child process that runs body and exits with its result (0, or 1 on an exception and
// 2 + the error code's low byte for an EScError), never returning into the test.
pid_t Spawn(const std::function<int()>& body) {
    const pid_t child = ::fork();
    if (child == 0) {
        int code = 1;
        try {
            code = body();
        } catch (const EScError& e) {
            code = 2 + (static_cast<int>(e.ErrorCode()) & 0x7f);
        } catch (...) {
            code = 1;
        }
        ::_exit(code);
    }
    return child;
}

int ExitCodeOf(pid_t child) {
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return -1;
    }
    return WEXITSTATUS(status);
}

// Two processes, each with a list of kind made before either saves, add items[k] as names[k],
// released together. The index of the one that succeeded when exactly one did and the other
// was refused as a second save of one name is (seDuplicateObjName); -1 (and a failure)
// otherwise.
int RaceTwoAdds(const std::string& dir, TScItemKind kind, const std::vector<std::shared_ptr<TScStorageItem>>& items,
                const std::vector<std::string>& names) {
    int start[2];
    if (::pipe(start) != 0) {
        ADD_FAILURE() << "pipe";
        return -1;
    }
    std::vector<pid_t> children;
    for (size_t k = 0; k < 2; ++k) {
        children.push_back(Spawn([&, k] {
            auto storage = WritersFileStorage(dir, "pw");
            auto list = storage->GetList(kind);
            auto item = items[k]->Clone();
            item->SetName(names[k]);
            char go = 0;
            ::close(start[1]);
            if (::read(start[0], &go, 1) != 0) {
                return 1;
            }
            list->Add(item);
            return 0;
        }));
    }
    ::close(start[0]);
    ::close(start[1]);  // both start together
    const int first = ExitCodeOf(children[0]);
    const int second = ExitCodeOf(children[1]);
    const int duplicate = 2 + (static_cast<int>(seDuplicateObjName) & 0x7f);
    if ((first == 0 && second == duplicate) || (first == duplicate && second == 0)) {
        return first == 0 ? 0 : 1;
    }
    ADD_FAILURE() << "exit codes " << first << " " << second;
    return -1;
}

// --- two processes, one new name -------------------------------------------------------------

// Two processes add a different key under one new name at once, 20 times: never do both
// succeed; the loser gets seDuplicateObjName and the file holds the winner's key.
TEST(StorageWriters, TwoProcessesSavingOneNewName) {
    const std::vector<std::shared_ptr<TScStorageItem>> keys = {WritersLoadKeyFile("rsa1024.pem"),
                                                                WritersLoadKeyFile("dsa1024.pem")};
    for (int round = 0; round < 20; ++round) {
        SCOPED_TRACE(round);
        TScratchDir dir;
        const int winner = RaceTwoAdds(dir.Path(), TScItemKind::ikKey, keys, {"same", "same"});
        ASSERT_GE(winner, 0);
        auto reader = WritersFileStorage(dir.Path(), "pw");
        auto stored = reader->GetKeys();
        ASSERT_EQ(stored->GetCount(), 1u);
        EXPECT_TRUE(stored->KeyByName("same")->IsEqual(*keys[static_cast<size_t>(winner)]));
    }
}

// In one process: a list made before another storage wrote the name refuses it too, and
// so does naming an unnamed listed item after a name written meanwhile.
TEST(StorageWriters, StaleListsDoNotOverwriteNewNames) {
    TScratchDir dir;
    auto rsa = WritersLoadKeyFile("rsa1024.pem");
    auto dsa = WritersLoadKeyFile("dsa1024.pem");
    auto late = WritersFileStorage(dir.Path(), "pw");
    auto lateKeys = late->GetKeys();
    auto first = rsa->Clone();
    first->SetName("taken");
    WritersFileStorage(dir.Path(), "pw")->GetKeys()->Add(first);

    auto second = dsa->Clone();
    second->SetName("taken");
    EXPECT_EQ(ErrorCodeOf([&] { lateKeys->Add(second); }), seDuplicateObjName);
    EXPECT_EQ(lateKeys->GetCount(), 0u);
    EXPECT_TRUE(WritersFileStorage(dir.Path(), "pw")->GetKeys()->KeyByName("taken")->IsEqual(*rsa));
}

// --- names that differ only in case ------------------------------------------------------------

// Names compare without regard to case in the lists; the files that hold them do not. Two
// items of each kind that differ in content, for the kinds a save races on.
struct TCaseKind {
    const char* Label;
    TScItemKind Kind;
};

std::shared_ptr<TScStorageItem> CaseItem(TScItemKind kind, size_t which) {
    if (kind == TScItemKind::ikCertificate) {
        return test::LoadCert(which == 0 ? "inter1" : "inter2");
    }
    return WritersLoadKeyFile(which == 0 ? "rsa1024.pem" : "dsa1024.pem");
}

class NamesDifferingInCase : public testing::TestWithParam<TCaseKind> {};

// Two processes add different items as "k1" and "K1" at once, 10 times: one add wins and the
// other is refused as a second add of one name is; the one item listed is the winner's, and a
// password change afterwards leaves nothing under the old password.
TEST_P(NamesDifferingInCase, TwoProcessesSavingThemAtOnce) {
    const TScItemKind kind = GetParam().Kind;
    const std::vector<std::shared_ptr<TScStorageItem>> items = {CaseItem(kind, 0), CaseItem(kind, 1)};
    const std::vector<std::string> names = {"k1", "K1"};
    for (int round = 0; round < 10; ++round) {
        SCOPED_TRACE(round);
        TScratchDir dir;
        const int raced = RaceTwoAdds(dir.Path(), kind, items, names);
        ASSERT_GE(raced, 0);
        const auto winner = static_cast<size_t>(raced);
        auto reader = WritersFileStorage(dir.Path(), "pw");
        auto stored = reader->GetList(kind);
        ASSERT_EQ(stored->GetItemNames(), std::vector<std::string>{names[winner]});
        EXPECT_TRUE(stored->ItemByName(names[1 - winner])->IsEqual(*items[winner]));
        reader->ChangePassword("new");
        EXPECT_EQ(FilesOpeningUnder(dir.Path(), "pw"), std::vector<std::string>{});
    }
}

// Without a race: a list made before another storage wrote "k1" refuses to add "K1", and to
// rename an item to "K1"; an add that replaces whatever holds the name writes over "k1"'s file;
// an item renamed to a case variant of its own name is renamed.
TEST_P(NamesDifferingInCase, AStaleListFindsTheStoredName) {
    const TScItemKind kind = GetParam().Kind;
    TScratchDir dir;
    auto stale = WritersFileStorage(dir.Path(), "pw");
    auto staleList = stale->GetList(kind);
    auto other = CaseItem(kind, 1)->Clone();
    other->SetName("k2");
    staleList->Add(other);
    auto first = CaseItem(kind, 0)->Clone();
    first->SetName("k1");
    WritersFileStorage(dir.Path(), "pw")->GetList(kind)->Add(first);
    const std::string ext = kind == TScItemKind::ikKey ? ".key" : ".crt";
    const std::vector<std::string> stored = {".lock", "k1" + ext, "k2" + ext};

    auto second = CaseItem(kind, 1)->Clone();
    second->SetName("K1");
    EXPECT_EQ(ErrorCodeOf([&] { staleList->Add(second); }), seDuplicateObjName);
    EXPECT_EQ(ErrorCodeOf([&] { other->SetName("K1"); }), seObjectAlreadyExists);
    EXPECT_EQ(other->GetName(), "k2");
    EXPECT_EQ(FilesIn(dir.Path()), stored);

    auto replacing = CaseItem(kind, 1)->Clone();
    replacing->SetName("K1");
    WritersFileStorage(dir.Path(), "pw")->GetList(kind)->Add(replacing, false);
    EXPECT_EQ(FilesIn(dir.Path()), stored);
    EXPECT_TRUE(WritersFileStorage(dir.Path(), "pw")->GetList(kind)->ItemByName("k1")->IsEqual(*replacing));

    auto owner = WritersFileStorage(dir.Path(), "pw");
    owner->GetList(kind)->ItemByName("k1")->SetName("K1");
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{".lock", "K1" + ext, "k2" + ext}));
}

INSTANTIATE_TEST_SUITE_P(Kinds, NamesDifferingInCase,
                         testing::Values(TCaseKind{"Keys", TScItemKind::ikKey},
                                         TCaseKind{"Certificates", TScItemKind::ikCertificate}),
                         [](const testing::TestParamInfo<TCaseKind>& info) { return std::string(info.param.Label); });

// A storage written before names were compared without regard to case may hold "k1" and
// "K1": both are listed and each loads its own file by its exact name, a password change
// rewrites both, and neither name can be added again.
TEST(StorageWriters, AStorageHoldingTwoNamesDifferingInCase) {
    TScratchDir dir;
    auto rsa = WritersLoadKeyFile("rsa1024.pem");
    auto dsa = WritersLoadKeyFile("dsa1024.pem");
    StoreKey(dir.Path(), "old", "rsa1024.pem", "a");
    StoreKey(dir.Path(), "old", "dsa1024.pem", "b");
    std::filesystem::rename(dir.File("a.key"), dir.File("k1.key"));
    std::filesystem::rename(dir.File("b.key"), dir.File("K1.key"));
    auto storage = WritersFileStorage(dir.Path(), "old");
    auto keys = storage->GetKeys();
    EXPECT_EQ(keys->GetItemNames(), (std::vector<std::string>{"K1", "k1"}));
    EXPECT_TRUE(keys->KeyByName("k1")->IsEqual(*rsa));
    EXPECT_TRUE(keys->KeyByName("K1")->IsEqual(*dsa));
    auto again = rsa->Clone();
    again->SetName("k1");
    EXPECT_EQ(ErrorCodeOf([&] { WritersFileStorage(dir.Path(), "old")->GetKeys()->Add(again); }), seDuplicateObjName);
    storage->ChangePassword("new");
    EXPECT_EQ(FilesOpeningUnder(dir.Path(), "old"), std::vector<std::string>{});
    ExpectAllOpenUnder(dir.Path(), "new", 2);
}

// --- a save killed before its commit --------------------------------------------------------

// Ends the process at the commit of its first item file: the whole file is written under
// its temporary name, as a save killed at its rename leaves it.
class TSaveKilledStorage final : public TScFileStorage {
protected:
    void WriteItemFile(const std::string& fileName, std::span<const uint8_t> bytes) override {
        LeaveTemporaryFileAndExit(fileName, bytes);
    }
    bool WriteNewItemFile(const std::string& fileName, std::span<const uint8_t> bytes) override {
        LeaveTemporaryFileAndExit(fileName, bytes);
    }
};

struct TKilledSaveCase {
    const char* Label;
    std::function<void(TScFileStorage&)> Save;
};

// A save killed before its commit leaves the item under the storage's password in its
// temporary file; a password change afterwards removes it, so no file of the folder opens
// under the old password, and leaves every item under the new one.
class SaveKilledBeforeItsCommit : public testing::TestWithParam<TKilledSaveCase> {};

TEST_P(SaveKilledBeforeItsCommit, APasswordChangeLeavesNothingUnderTheOldPassword) {
    TScratchDir dir;
    StoreKey(dir.Path(), "old", "rsa1024.pem", "k1");
    const std::vector<std::string> before = FilesIn(dir.Path());
    const pid_t child = Spawn([&] {
        auto storage = std::make_shared<TSaveKilledStorage>();
        storage->SetPath(dir.Path());
        storage->SetPassword("old");
        GetParam().Save(*storage);
        return 9;  // never reached: the hook ends the process
    });
    ASSERT_EQ(ExitCodeOf(child), 0);
    ASSERT_NE(FilesIn(dir.Path()), before) << "the kill leaves a temporary file behind";

    WritersFileStorage(dir.Path(), "old")->ChangePassword("new");
    EXPECT_EQ(FilesOpeningUnder(dir.Path(), "old", {"u1"}), std::vector<std::string>{});
    EXPECT_EQ(FilesIn(dir.Path()), before);
    ExpectAllOpenUnder(dir.Path(), "new", 1);
}

INSTANTIATE_TEST_SUITE_P(
    Saves, SaveKilledBeforeItsCommit,
    testing::Values(TKilledSaveCase{"NewKey",
                                    [](TScFileStorage& storage) {
                                        auto key = WritersLoadKeyFile("dsa1024.pem");
                                        key->SetName("k2");
                                        storage.GetKeys()->Add(key);
                                    }},
                    TKilledSaveCase{"ReplacedKey",
                                    [](TScFileStorage& storage) {
                                        storage.GetKeys()->KeyByName("k1")->Assign(*WritersLoadKeyFile("dsa1024.pem"));
                                    }},
                    TKilledSaveCase{"NewUser",
                                    [](TScFileStorage& storage) {
                                        auto user = TScUser::Create();
                                        user->SetName("u1");
                                        user->SetPassword("secret");
                                        storage.GetUsers()->Add(user);
                                    }}),
    [](const testing::TestParamInfo<TKilledSaveCase>& info) { return std::string(info.param.Label); });

// --- what the clean-up removes ---------------------------------------------------------------

// Files beside the items k1 and c1 of a storage under "old" that look like writers' temporary
// files, and whether the next writer's clean-up removes them. Each holds a key under "old".
struct TLeftover {
    const char* File;
    bool Removed;
};

const TLeftover Leftovers[] = {
    {".mynotes.key.backup", false},         // a user's copy of a key; no item "mynotes"
    {".k1.key~Ab12Cd", true},               // a save of k1 killed before its commit
    {".k9.key~Ab12Cd", true},               // the first save of k9 killed so
    {".c1.crt~Ab12Cd", true},               // a certificate's save killed so
    {"..k1.key.newpassword~Ab12Cd", true},  // a password change killed while writing k1's side file
    {".k1.key.Ab12Cd", true},               // an older build's save of k1 killed so
    {".k9.key.Ab12Cd", false},              // an older build's first save of k9: no item k9, kept
    {".k1.key-Ab12Cd", false},              // the work file of a writer without the lock, at work
    {".notes.txt~Ab12Cd", false},           // of no item's file
};

struct TCleaningWrite {
    const char* Label;
    std::function<void(TScFileStorage&)> Write;
};

class CleanUpOfLeftovers : public testing::TestWithParam<TCleaningWrite> {};

// Every writer takes the lock, and with it cleans up: what killed writers of a storage left is
// removed, anything else stays as it was (a save, a rename, a delete or a password change
// later), and the write itself succeeds.
TEST_P(CleanUpOfLeftovers, RemovesWhatKilledWritersLeftAndNothingElse) {
    TScratchDir dir;
    StoreKey(dir.Path(), "old", "rsa1024.pem", "k1");
    auto certificate = test::LoadCert("inter1");
    certificate->SetName("c1");
    WritersFileStorage(dir.Path(), "old")->GetCertificates()->Add(certificate);
    const TSecureBytes key =
        TScStorage::SaveItemToBytes(*WritersLoadKeyFile("dsa1024.pem"), saTripleDES_cbc, "old");
    for (const TLeftover& leftover : Leftovers) {
        test::WriteFileBytes(dir.File(leftover.File), key);
    }
    auto storage = WritersFileStorage(dir.Path(), "old");
    ASSERT_NO_THROW(GetParam().Write(*storage));
    for (const TLeftover& leftover : Leftovers) {
        SCOPED_TRACE(leftover.File);
        ASSERT_EQ(std::filesystem::exists(dir.File(leftover.File)), !leftover.Removed);
        if (!leftover.Removed) {
            EXPECT_EQ(ReadFileBytes(dir.File(leftover.File)), std::vector<uint8_t>(key.begin(), key.end()));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    Writes, CleanUpOfLeftovers,
    testing::Values(
        TCleaningWrite{"NewKey",
                       [](TScFileStorage& storage) {
                           auto key = WritersLoadKeyFile("ec256.pem");
                           key->SetName("k2");
                           storage.GetKeys()->Add(key);
                       }},
        TCleaningWrite{"StoredKey",
                       [](TScFileStorage& storage) {
                           storage.GetKeys()->KeyByName("k1")->Assign(*WritersLoadKeyFile("ec256.pem"));
                       }},
        TCleaningWrite{"Rename",
                       [](TScFileStorage& storage) { storage.GetKeys()->KeyByName("k1")->SetName("k3"); }},
        TCleaningWrite{"Delete",
                       [](TScFileStorage& storage) {
                           storage.GetCertificates()->Remove(*storage.GetCertificates()->ItemByName("c1"));
                       }},
        TCleaningWrite{"PasswordChange", [](TScFileStorage& storage) { storage.ChangePassword("new"); }}),
    [](const testing::TestParamInfo<TCleaningWrite>& info) { return std::string(info.param.Label); });

// A writer that takes no lock (sckey export, an application exporting a key) writes over a
// stored item's file while a storage saves, renames and deletes: its work file stays, and its
// commit succeeds.
TEST(StorageWriters, AWriterWithoutTheLockKeepsItsWorkFile) {
    TScratchDir dir;
    StoreKey(dir.Path(), "old", "rsa1024.pem", "k1");
    const TSecureBytes bytes =
        TScStorage::SaveItemToBytes(*WritersLoadKeyFile("dsa1024.pem"), saTripleDES_cbc, "old");
    TScPrivateFileWriter exported(dir.File("k1.key"));
    exported.Write(bytes);
    auto storage = WritersFileStorage(dir.Path(), "old");
    auto key = WritersLoadKeyFile("ec256.pem");
    key->SetName("k2");
    storage->GetKeys()->Add(key);
    key->SetName("k3");
    storage->GetKeys()->Remove(*key);
    ASSERT_NO_THROW(exported.Commit());
    EXPECT_TRUE(WritersFileStorage(dir.Path(), "old")
                    ->GetKeys()
                    ->KeyByName("k1")
                    ->IsEqual(*WritersLoadKeyFile("dsa1024.pem")));
}

// --- storages of the build before ------------------------------------------------------------

std::string BeforeDir() {
    return test::SourceDir() + "/tests/data/keystore-before";
}

// A fixture folder of tests/data/keystore-before copied into dir, hidden files too.
void CopyBefore(const std::string& fixture, const std::string& dir) {
    for (const auto& entry : std::filesystem::directory_iterator(BeforeDir() + "/" + fixture)) {
        std::filesystem::copy(entry.path(), dir + "/" + entry.path().filename().string());
    }
}

const std::vector<std::string> BeforeKeyFiles = {"a.b.key", "k1.key", "Ключ.key", "鍵.key"};

// A storage the build before wrote (tools/sckey of that build; tests/data/keystore-before):
// every item lists and loads. The next writer removes what that build's killed save of the
// stored k1 left, and leaves what a killed first save of k5 left (it cannot be told from a
// user's copy such as ".mynotes.key.backup", which stays too). A password change then leaves
// those two under the old password: they are no items.
TEST(StorageWriters, AStorageOfTheBuildBefore) {
    TScratchDir dir;
    CopyBefore("storage", dir.Path());
    std::string killedFirstSave;
    for (const std::string& file : FilesIn(dir.Path())) {
        if (file.starts_with(".k5.key.")) {
            killedFirstSave = file;
        }
    }
    ASSERT_FALSE(killedFirstSave.empty());
    auto storage = WritersFileStorage(dir.Path(), "old-pw");
    auto keys = storage->GetKeys();
    EXPECT_EQ(keys->GetItemNames(), (std::vector<std::string>{"a.b", "k1", "Ключ", "鍵"}));
    for (const std::string& name : keys->GetItemNames()) {
        EXPECT_TRUE(keys->KeyByName(name)->GetIsPrivate()) << name;
    }
    EXPECT_TRUE(keys->KeyByName("k1")->IsEqual(*WritersLoadKeyFile("rsa1024.pem")));
    EXPECT_TRUE(keys->KeyByName("Ключ")->IsEqual(*WritersLoadKeyFile("dsa1024.pem")));
    EXPECT_EQ(storage->GetCertificates()->GetItemNames(), std::vector<std::string>{"c1"});
    EXPECT_TRUE(storage->GetCertificates()->CertificateByName("c1")->IsEqual(*test::LoadCert("root")));

    auto key = WritersLoadKeyFile("ec256.pem");
    key->SetName("k2");
    keys->Add(key);
    // ".k1.key.Qw3Er5" went; the rest stays.
    std::vector<std::string> expected = {".lock",  "a.b.key", "c1.crt", "k1.key", "k2.key", "Ключ.key",
                                         "鍵.key", ".mynotes.key.backup", killedFirstSave};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(FilesIn(dir.Path()), expected);
    storage->ChangePassword("new-pw");
    EXPECT_EQ(FilesOpeningUnder(dir.Path(), "old-pw"),
              (std::vector<std::string>{killedFirstSave, ".mynotes.key.backup"}));
    ExpectAllOpenUnder(dir.Path(), "new-pw", 5);
}

struct TBeforeChange {
    const char* Fixture;
    const char* OpenedUnder;
    TScFileStorage::TScRecovery Recovery;
    const char* Password;  // the one every key opens under afterwards
};

class PasswordChangeOfTheBuildBefore : public testing::TestWithParam<TBeforeChange> {};

// A password change the build before left mid-way (killed at a rename, tests/data/keystore-
// before) is undone when it was still writing side files, finished once it had replaced an
// item, whichever password the storage is opened with; nothing of it is left.
TEST_P(PasswordChangeOfTheBuildBefore, IsFinishedOrUndone) {
    const TBeforeChange& c = GetParam();
    TScratchDir dir;
    CopyBefore(c.Fixture, dir.Path());
    auto storage = WritersFileStorage(dir.Path(), c.OpenedUnder);
    EXPECT_EQ(storage->GetKeys()->GetItemNames(), (std::vector<std::string>{"a.b", "k1", "Ключ", "鍵"}));
    EXPECT_EQ(storage->GetLastRecovery(), c.Recovery);
    std::vector<std::string> expected = BeforeKeyFiles;
    expected.insert(expected.begin(), ".lock");
    EXPECT_EQ(FilesIn(dir.Path()), expected);
    ExpectAllOpenUnder(dir.Path(), c.Password, 4);
}

INSTANTIATE_TEST_SUITE_P(Kills, PasswordChangeOfTheBuildBefore,
                         testing::Values(TBeforeChange{"passwd-killed-writing", "old-pw",
                                                       TScFileStorage::TScRecovery::rcUndone, "old-pw"},
                                         TBeforeChange{"passwd-killed-writing", "new-pw",
                                                       TScFileStorage::TScRecovery::rcUndone, "old-pw"},
                                         TBeforeChange{"passwd-killed-replacing", "old-pw",
                                                       TScFileStorage::TScRecovery::rcCompleted, "new-pw"},
                                         TBeforeChange{"passwd-killed-replacing", "new-pw",
                                                       TScFileStorage::TScRecovery::rcCompleted, "new-pw"}),
                         [](const testing::TestParamInfo<TBeforeChange>& info) {
                             std::string name =
                                 std::string(info.param.Fixture) + "_" + info.param.OpenedUnder;
                             std::replace(name.begin(), name.end(), '-', '_');
                             return name;
                         });

// The build before reads a folder by its listing and cleaning rules (below, as its code has
// them): a file is an item of extension ext when it ends in "." + ext (ASCII case ignored)
// after at least one character; its clean-up removes "." + a file of an item extension + "."
// + six letters or digits. The work files this build's writers make (the storage's, of an
// item and of a side file, and any other writer's) are no item to it, so it still lists,
// loads and saves a storage holding them, and it leaves another writer's work file alone.
TEST(StorageWriters, TheBuildBeforeTakesNoWorkFileOfThisBuildForAnItem) {
    const std::vector<std::string> extensions = {"key", "usr", "crt", "crl"};
    const auto endsInExtension = [](std::string_view file, std::string_view ext) {
        return file.size() > ext.size() + 1 && file[file.size() - ext.size() - 1] == '.' &&
               std::equal(ext.begin(), ext.end(), file.end() - static_cast<std::ptrdiff_t>(ext.size()),
                          [](char a, char b) { return std::tolower(a) == std::tolower(b); });
    };
    const auto beforeListsAsItem = [&](std::string_view file) {
        return std::any_of(extensions.begin(), extensions.end(),
                           [&](const std::string& ext) { return endsInExtension(file, ext); });
    };
    const auto beforeRemoves = [&](std::string_view file) {
        if (file.size() < 9 || file[0] != '.' || file[file.size() - 7] != '.' ||
            !std::all_of(file.end() - 6, file.end(),
                         [](char c) { return std::isalnum(static_cast<unsigned char>(c)); })) {
            return false;
        }
        return beforeListsAsItem(file.substr(1, file.size() - 8));
    };
    TScratchDir dir;
    const std::vector<std::pair<std::string, char>> writers = {{"k1.key", StorageTempMark},
                                                               {".k1.key.newpassword", StorageTempMark},
                                                               {"c1.CRT", StorageTempMark},
                                                               {"k1.key", PrivateFileTempMark},
                                                               {"u1.usr", PrivateFileTempMark}};
    std::vector<std::unique_ptr<TScPrivateFileWriter>> open;
    for (const auto& writer : writers) {
        const std::string& target = writer.first;
        const char mark = writer.second;
        open.push_back(std::make_unique<TScPrivateFileWriter>(dir.File(target), 0600, mark));
        const std::vector<std::string> files = FilesIn(dir.Path());
        ASSERT_EQ(files.size(), open.size());
        const auto made = std::find_if(files.begin(), files.end(), [&](const std::string& file) {
            return file.starts_with("." + target) && file.size() == target.size() + 8;
        });
        ASSERT_NE(made, files.end()) << target;
        SCOPED_TRACE(*made);
        EXPECT_FALSE(beforeListsAsItem(*made));
        if (mark == PrivateFileTempMark) {
            EXPECT_FALSE(beforeRemoves(*made));
        }
    }
    // What the build before wrote is what the rules above read.
    EXPECT_TRUE(beforeRemoves(".k1.key.Qw3Er5"));
    EXPECT_TRUE(beforeListsAsItem("a.KEY"));
}

// --- an import -------------------------------------------------------------------------------

// A container's worth of unnamed items: three keys, then three certificates of other keys.
void FillProcessor(TScPKCS12Processor& processor) {
    for (const char* file : {"rsa1024.pem", "dsa1024.pem", "ec256.pem"}) {
        TScPKCS12Bag bag;
        bag.Item = WritersLoadKeyFile(file);
        processor.KeyBags().push_back(std::move(bag));
    }
    for (const char* name : {"root", "inter1", "inter2"}) {
        TScPKCS12Bag bag;
        bag.Item = test::LoadCert(name);
        processor.CertificateBags().push_back(std::move(bag));
    }
}

// Ends the process before the k-th file of its import takes its name (the files are whole on
// disk by then, under their temporary names).
class TImportKilledStorage final : public TScFileStorage {
public:
    int KillAtCommit = -1;

protected:
    bool CommitImportedFile(TScPrivateFileWriter& file) override {
        if (++FCommits == KillAtCommit) {
            ::_exit(0);
        }
        return TScFileStorage::CommitImportedFile(file);
    }

private:
    int FCommits = 0;
};

class ImportKilled : public testing::TestWithParam<int> {};

// An import killed before its k-th file took its name leaves the k - 1 items before it whole
// and of the others temporary files only: another storage lists the k - 1 and loads each; the
// next writer, the same import again, removes the temporary files and adds what was missing.
TEST_P(ImportKilled, LeavesWholeItemsOnly) {
    const size_t committed = static_cast<size_t>(GetParam()) - 1;
    TScratchDir dir;
    const pid_t child = Spawn([&] {
        auto storage = std::make_shared<TImportKilledStorage>();
        storage->SetPath(dir.Path());
        storage->SetPassword("old");
        storage->KillAtCommit = GetParam();
        TScPKCS12Processor processor;
        FillProcessor(processor);
        storage->ImportFromPKCS12(processor);
        return 9;  // never reached: the hook ends the process
    });
    ASSERT_EQ(ExitCodeOf(child), 0);
    EXPECT_EQ(FilesIn(dir.Path()).size(), 7u) << "the lock, and an item or a temporary file of each";
    auto reader = WritersFileStorage(dir.Path(), "old");
    const size_t keys = std::min<size_t>(committed, 3);
    ASSERT_EQ(reader->GetKeys()->GetCount(), keys);
    for (const std::string& name : reader->GetKeys()->GetItemNames()) {
        EXPECT_TRUE(reader->GetKeys()->KeyByName(name)->GetIsPrivate()) << name;
    }
    ASSERT_EQ(reader->GetCertificates()->GetCount(), committed - keys);
    for (const std::string& name : reader->GetCertificates()->GetItemNames()) {
        EXPECT_NO_THROW(reader->GetCertificates()->CertificateByName(name)) << name;
    }

    TScPKCS12Processor processor;
    FillProcessor(processor);
    WritersFileStorage(dir.Path(), "old")->ImportFromPKCS12(processor);
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{".lock", "crt0.crt", "crt1.crt", "crt2.crt",
                                                             "key0.key", "key1.key", "key2.key"}));
    ExpectAllOpenUnder(dir.Path(), "old", 3);
}

INSTANTIATE_TEST_SUITE_P(Commits, ImportKilled, testing::Values(1, 4, 6));

// Lets the lock go after every save of its import (a hold limit of nothing); runs OnFirstCommit
// as its import commits the first file (holding the lock) and OnPause in the first pause
// between holdings (the lock let go).
class TImportYieldingStorage final : public TScFileStorage {
public:
    std::function<void()> OnFirstCommit;
    std::function<void()> OnPause;

protected:
    std::chrono::milliseconds ImportHoldLimit() const override { return {}; }
    void PauseForOtherWriters() override {
        if (OnPause) {
            std::exchange(OnPause, nullptr)();
        }
    }
    bool CommitImportedFile(TScPrivateFileWriter& file) override {
        if (OnFirstCommit) {
            std::exchange(OnFirstCommit, nullptr)();
        }
        return TScFileStorage::CommitImportedFile(file);
    }
};

// An import that outlasts its hold limit lets waiting writers in between its holdings, and
// reads the directory again after each: another storage saves "KEY2" while the import holds
// the lock (the save waits), gets the lock when the import lets it go, and the import, coming
// to name its third key "key2", finds the file and refuses the name as any save of a taken
// name is refused. What it imported before stays, and no two files differ only in case.
TEST(StorageWriters, AnImportLetsWaitingWritersIn) {
    TScratchDir dir;
    auto storage = std::make_shared<TImportYieldingStorage>();
    storage->SetPath(dir.Path());
    storage->SetPassword("pw");
    std::thread other;
    std::promise<int> saved;
    std::future<int> otherResult = saved.get_future();
    storage->OnFirstCommit = [&] {
        other = std::thread([&] {
            int code = 0;
            try {
                auto key = WritersLoadKeyFile("rsa2048.pem");
                key->SetName("KEY2");
                WritersFileStorage(dir.Path(), "pw")->GetKeys()->Add(key);
            } catch (const EScError& e) {
                code = static_cast<int>(e.ErrorCode());
            } catch (...) {
                code = -1;
            }
            saved.set_value(code);
        });
    };
    storage->OnPause = [&] {
        ASSERT_EQ(otherResult.wait_for(std::chrono::seconds(2 * TScFileStorage::LockWaitSeconds)),
                  std::future_status::ready);
    };
    TScPKCS12Processor processor;
    FillProcessor(processor);
    EXPECT_EQ(ErrorCodeOf([&] { storage->ImportFromPKCS12(processor); }), seDuplicateObjName);
    ASSERT_TRUE(other.joinable());
    other.join();
    EXPECT_EQ(otherResult.get(), 0) << "the other writer's save";
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{".lock", "KEY2.key", "key0.key", "key1.key"}));
    EXPECT_EQ(WritersFileStorage(dir.Path(), "pw")->GetKeys()->GetItemNames(),
              (std::vector<std::string>{"KEY2", "key0", "key1"}));
}

// --- a save racing a password change ---------------------------------------------------------

// A second process saves new keys under the old password while the password changes: each
// save lands before the change (and is changed with the others) or is refused after it
// (seBrokenKey, nothing written). Afterwards every key opens under the new password and
// another change succeeds.
TEST(StorageWriters, ASaveRacingAPasswordChange) {
    const std::vector<std::string> files = {"rsa1024.pem", "dsa1024.pem", "ec256.pem", "rsa2048.pem"};
    for (int round = 0; round < 3; ++round) {
        SCOPED_TRACE(round);
        TScratchDir dir;
        {
            auto storage = WritersFileStorage(dir.Path(), "old");
            for (const std::string& file : files) {
                auto key = WritersLoadKeyFile(file);
                key->SetName(file.substr(0, file.find('.')));
                storage->GetKeys()->Add(key);
            }
        }
        int ready[2];
        ASSERT_EQ(::pipe(ready), 0);
        const pid_t saver = Spawn([&] {
            auto key = WritersLoadKeyFile("rsa1024.pem");
            ::close(ready[0]);
            int refused = 0;
            // Saves go on until one is refused: however long the change takes to begin and to
            // get the lock, the saver sees it end (a minute bounds a change that never comes).
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            for (int i = 0; refused == 0 && std::chrono::steady_clock::now() < deadline; ++i) {
                if (i == 2 + round) {
                    ::close(ready[1]);  // the change starts while saves go on
                }
                ::usleep(10'000);  // a user's pace: the change gets the lock between saves
                auto copy = key->Clone();
                copy->SetName("extra" + std::to_string(i));
                try {
                    auto storage = WritersFileStorage(dir.Path(), "old");
                    storage->GetKeys()->Add(copy);
                } catch (const EScError& e) {
                    if (e.ErrorCode() != seBrokenKey) {
                        return 3;
                    }
                    refused = 1;
                }
            }
            return refused == 1 ? 0 : 4;
        });
        ::close(ready[1]);
        char byte = 0;
        ASSERT_EQ(::read(ready[0], &byte, 1), 0);
        ::close(ready[0]);
        WritersFileStorage(dir.Path(), "old")->ChangePassword("new");
        EXPECT_EQ(ExitCodeOf(saver), 0) << "the saver ends refused, never with another error";
        const size_t count = WritersFileStorage(dir.Path(), "new")->GetKeys()->GetCount();
        EXPECT_GE(count, files.size() + 2);
        ExpectAllOpenUnder(dir.Path(), "new", count);
        WritersFileStorage(dir.Path(), "new")->ChangePassword("newer");
        ExpectAllOpenUnder(dir.Path(), "newer", count);
    }
}

// A storage whose password another writer changed refuses to save a private key (its own
// password no longer opens the stored keys) and writes nothing; a public key is no secret
// and is still written.
TEST(StorageWriters, ASaveUnderAStalePasswordWritesNothing) {
    TScratchDir dir;
    auto stale = WritersFileStorage(dir.Path(), "old");
    auto key = WritersLoadKeyFile("rsa1024.pem");
    key->SetName("first");
    stale->GetKeys()->Add(key);
    WritersFileStorage(dir.Path(), "old")->ChangePassword("new");

    auto second = WritersLoadKeyFile("dsa1024.pem");
    second->SetName("second");
    EXPECT_EQ(ErrorCodeOf([&] { stale->GetKeys()->Add(second); }), seBrokenKey);
    EXPECT_FALSE(std::filesystem::exists(dir.File("second.key")));
    auto publicKey = TScKey::Create();
    publicKey->ImportFromFile(WritersKeysDir() + "/rsa1024-spki.pem");
    publicKey->SetName("public");
    EXPECT_NO_THROW(stale->GetKeys()->Add(publicKey));
    auto reader = WritersFileStorage(dir.Path(), "new");
    auto keys = reader->GetKeys();
    EXPECT_EQ(keys->GetItemNames(), (std::vector<std::string>{"first", "public"}));
    EXPECT_TRUE(keys->KeyByName("first")->GetIsPrivate());
}

// --- a password change killed part-way -------------------------------------------------------

// Twelve keys k0..k11 and ".k", a name no storage takes any more but one written before
// keeps (it sorts first: the change writes and replaces it first).
constexpr size_t KeyCount = 13;

// Ends the process at its k-th side-file write (before the write: the temporary file of the
// side file is left half written, as a kill inside the write leaves it) or at its k-th
// replacement of an item (before the rename).
class TKilledStorage final : public TScFileStorage {
public:
    int KillAtWrite = -1;
    int KillAtReplace = -1;

protected:
    void WriteItemFile(const std::string& fileName, std::span<const uint8_t> bytes) override {
        if (++FWrites == KillAtWrite) {
            LeaveTemporaryFileAndExit(fileName, bytes.first(bytes.size() / 2));
        }
        TScFileStorage::WriteItemFile(fileName, bytes);
    }
    void ReplaceItemFile(const std::string& from, const std::string& to) override {
        if (++FReplaces == KillAtReplace) {
            ::_exit(0);
        }
        TScFileStorage::ReplaceItemFile(from, to);
    }

private:
    int FWrites = 0;
    int FReplaces = 0;
};

// The KeyCount keys under "old" in dir: copies of one storage made once.
void FillKeys(const std::string& dir) {
    static const TScratchDir made;
    static const bool filled = [] {
        const std::vector<std::shared_ptr<TScKey>> sources = {WritersLoadKeyFile("rsa1024.pem"), WritersLoadKeyFile("dsa1024.pem"),
                                                              WritersLoadKeyFile("ec256.pem")};
        auto storage = WritersFileStorage(made.Path(), "old");
        for (size_t i = 0; i < KeyCount; ++i) {
            auto key = sources[i % sources.size()]->Clone();
            key->SetName("k" + std::to_string(i));
            storage->GetKeys()->Add(key);
        }
        std::filesystem::rename(made.File("k12.key"), made.File(".k.key"));
        return true;
    }();
    ASSERT_TRUE(filled);
    for (const auto& entry : std::filesystem::directory_iterator(made.Path())) {
        std::filesystem::copy(entry.path(), dir + "/" + entry.path().filename().string());
    }
}

enum class TNextUse { nuOpenUnderNew, nuOpenUnderOld, nuChangeAgainFromOld, nuChangeFromNew };

struct TKillCase {
    const char* Label;
    int KillAtWrite;    // 1-13: the side files' writes (the change's first 13 renames)
    int KillAtReplace;  // 1-13: the items' replacements (renames 14-26)
    TNextUse NextUse;
};

class PasswordChangeKilled : public testing::TestWithParam<TKillCase> {};

// The change is killed; the next use repairs the storage and says so: killed while writing
// side files, every key opens under "old" (undone); killed at any replacement, every key opens
// under "new" (finished), whether the next use opens the storage under either password or
// runs the change again. ".k" is repaired with the others, and a further change succeeds and
// leaves nothing under a password before it.
TEST_P(PasswordChangeKilled, TheNextUseLeavesOnePassword) {
    const TKillCase& c = GetParam();
    TScratchDir dir;
    FillKeys(dir.Path());
    const std::vector<std::string> before = FilesIn(dir.Path());
    const pid_t child = Spawn([&] {
        auto storage = std::make_shared<TKilledStorage>();
        storage->SetPath(dir.Path());
        storage->SetPassword("old");
        storage->KillAtWrite = c.KillAtWrite;
        storage->KillAtReplace = c.KillAtReplace;
        storage->ChangePassword("new");
        return 9;  // never reached: the hook ends the process
    });
    ASSERT_EQ(ExitCodeOf(child), 0);
    ASSERT_NE(FilesIn(dir.Path()), before) << "the kill leaves side files behind";

    const bool finished = c.KillAtReplace > 0;
    std::shared_ptr<TScFileStorage> next;
    switch (c.NextUse) {
        case TNextUse::nuOpenUnderNew:
        case TNextUse::nuOpenUnderOld:
            next = WritersFileStorage(dir.Path(), c.NextUse == TNextUse::nuOpenUnderNew ? "new" : "old");
            next->GetKeys();
            break;
        case TNextUse::nuChangeAgainFromOld:
            next = WritersFileStorage(dir.Path(), "old");
            next->ChangePassword("new");
            EXPECT_EQ(next->GetPassword(), "new");
            break;
        case TNextUse::nuChangeFromNew:
            next = WritersFileStorage(dir.Path(), "new");
            if (finished) {
                next->ChangePassword("newer");
            } else {
                // Undone: "new" opens nothing, and the change says so without writing.
                EXPECT_EQ(ErrorCodeOf([&] { next->ChangePassword("newer"); }), seBrokenKey);
            }
            break;
    }
    EXPECT_EQ(next->GetLastRecovery(),
              finished ? TScFileStorage::TScRecovery::rcCompleted : TScFileStorage::TScRecovery::rcUndone);
    EXPECT_EQ(FilesIn(dir.Path()), before) << "no side file, second name or temporary file is left";
    std::string expected = finished ? "new" : "old";
    if (c.NextUse == TNextUse::nuChangeAgainFromOld) {
        expected = "new";
    } else if (c.NextUse == TNextUse::nuChangeFromNew && finished) {
        expected = "newer";
    }
    ExpectAllOpenUnder(dir.Path(), expected, KeyCount);
    // Whole again: a further change succeeds, and then every file of the folder but the lock
    // is a key that opens under the last password and no other.
    EXPECT_NO_THROW(WritersFileStorage(dir.Path(), expected)->ChangePassword("final"));
    std::vector<std::string> keyFiles = before;
    std::erase(keyFiles, ".lock");
    EXPECT_EQ(FilesOpeningUnder(dir.Path(), "final"), keyFiles);
}

// The kills in one phase (each of its renames, then the other next uses at one).
std::vector<TKillCase> KillCases(bool replacePhase) {
    std::vector<TKillCase> cases;
    for (int k = 1; k <= static_cast<int>(KeyCount); ++k) {
        cases.push_back(replacePhase ? TKillCase{"replace", -1, k, TNextUse::nuOpenUnderNew}
                                     : TKillCase{"write", k, -1, TNextUse::nuOpenUnderOld});
    }
    for (const TNextUse use : {TNextUse::nuOpenUnderNew, TNextUse::nuOpenUnderOld, TNextUse::nuChangeAgainFromOld,
                               TNextUse::nuChangeFromNew}) {
        if (use != cases.front().NextUse) {
            cases.push_back(replacePhase ? TKillCase{"replace", -1, 7, use} : TKillCase{"write", 5, -1, use});
        }
    }
    return cases;
}

std::string KillCaseName(const testing::TestParamInfo<TKillCase>& info) {
    static const char* const uses[] = {"OpenNew", "OpenOld", "ChangeAgain", "ChangeFromNew"};
    const TKillCase& c = info.param;
    return std::string(c.Label) + std::to_string(c.KillAtWrite > 0 ? c.KillAtWrite : c.KillAtReplace) + "_" +
           uses[static_cast<int>(c.NextUse)];
}

INSTANTIATE_TEST_SUITE_P(WritePhase, PasswordChangeKilled, testing::ValuesIn(KillCases(false)), KillCaseName);
INSTANTIATE_TEST_SUITE_P(ReplacePhase, PasswordChangeKilled, testing::ValuesIn(KillCases(true)), KillCaseName);

// --- names and the file-name limit -----------------------------------------------------------

// The longest name a storage takes leaves room for the password change's temporary side
// file; longer ones are refused before anything is written, and a password change of the
// longest works.
TEST(StorageWriters, NamesUpToTheFileNameLimitOfTheSideFile) {
    TScratchDir dir;
    auto storage = WritersFileStorage(dir.Path(), "old");
    const size_t longest = NAME_MAX - TScFileStorage::SideFileOverhead - std::string(".key").size();
    for (const size_t length : {longest + 1, size_t{243}, size_t{244}, size_t{300}}) {
        SCOPED_TRACE(length);
        auto key = WritersLoadKeyFile("rsa1024.pem");
        EXPECT_EQ(ErrorCodeOf([&] { key->SetName(std::string(length, 'n')); storage->GetKeys()->Add(key); }),
                  seInvalidInputArgs);
    }
    auto key = WritersLoadKeyFile("rsa1024.pem");
    key->SetName(std::string(longest, 'n'));
    storage->GetKeys()->Add(key);
    // A longer extension shortens the names the storage takes.
    storage->SetCertificateExt("certificate");
    EXPECT_EQ(ErrorCodeOf([&] { storage->CheckItemName(std::string(longest, 'n')); }), seInvalidInputArgs);
    storage->SetCertificateExt("crt");
    storage->ChangePassword("new");
    ExpectAllOpenUnder(dir.Path(), "new", 1);
}

// Friendly names too long for a file name, or starting with ".", fall back to the kind word,
// as names with bad characters do; the password change afterwards succeeds.
TEST(StorageWriters, RefusedFriendlyNamesImportUnderTheKindWord) {
    TScratchDir dir;
    auto storage = WritersFileStorage(dir.Path(), "old");
    TScPKCS12Processor processor;
    const std::vector<std::pair<std::string, std::string>> bags = {
        {std::string(300, 'f'), "rsa1024.pem"}, {std::string(235, 'f'), "dsa1024.pem"}, {".k", "ec256.pem"}};
    for (const auto& [friendlyName, file] : bags) {
        TScPKCS12Bag bag;
        bag.Item = WritersLoadKeyFile(file);
        bag.FriendlyName = friendlyName;
        processor.KeyBags().push_back(std::move(bag));
    }
    storage->ImportFromPKCS12(processor);
    EXPECT_EQ(storage->GetKeys()->GetItemNames(), (std::vector<std::string>{"key0", "key1", "key2"}));
    storage->ChangePassword("new");
    ExpectAllOpenUnder(dir.Path(), "new", 3);
}

// A name starting with "." would be a hidden file beside the writers' own (the lock, side and
// temporary files): new names may not start with it. A key stored under one before is still
// listed, loaded, changed and renamed.
TEST(StorageWriters, NamesStartingWithADot) {
    TScratchDir dir;
    auto rsa = WritersLoadKeyFile("rsa1024.pem");
    StoreKey(dir.Path(), "old", "rsa1024.pem", "dotted");
    std::filesystem::rename(dir.File("dotted.key"), dir.File(".k.key"));
    auto storage = WritersFileStorage(dir.Path(), "old");
    auto keys = storage->GetKeys();
    EXPECT_EQ(keys->GetItemNames(), std::vector<std::string>{".k"});
    EXPECT_TRUE(keys->KeyByName(".k")->IsEqual(*rsa));
    auto fresh = WritersLoadKeyFile("dsa1024.pem");
    fresh->SetName(".j");
    EXPECT_EQ(ErrorCodeOf([&] { keys->Add(fresh); }), seInvalidInputArgs);
    storage->ChangePassword("new");
    ExpectAllOpenUnder(dir.Path(), "new", 1);
    auto renaming = WritersFileStorage(dir.Path(), "new");
    auto dotted = renaming->GetKeys()->KeyByName(".k");
    dotted->SetName("k");
    EXPECT_EQ(ErrorCodeOf([&] { dotted->SetName(".k"); }), seInvalidInputArgs);
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{".lock", "k.key"}));
}

}  // namespace
}  // namespace halvik
