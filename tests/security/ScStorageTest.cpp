/*
 * Exercises the file and memory storages for keys, certificates, revocation lists and users,
 * together with the record format that carries keys and users. Many tests write through one
 * storage object and read through a new one on the same scratch directory, so the result has to
 * come from disk and not from a loaded list. Errors are compared by code through ErrorCodeOf,
 * which gives -1 when nothing is raised. Later tests inject write and rename failures, kill a
 * writing process, and let threads and a forked process share a directory or one storage object.
 * The remaining ones cover user records: their older layouts, logon checks and keys.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>

#include "base/BufferedFileStream.h"
#include "crypto/ScConsts.h"
#include "crypto/ScError.h"
#include "security/cms/ScCMSProcessor.h"
#include "security/keys/ScStorageRecord.h"
#include "security/ssh/ScSSHData.h"
#include "security/keystore/ScStorage.h"
#include "tests/security/CertsTestUtil.h"
#include "tests/security/KeysTestUtil.h"
#include "tests/support/TestPaths.h"

namespace halvik {
namespace {

using test::AsBytes;
using test::CertsDir;
using test::ErrorCodeOf;
using test::FilesIn;
using test::LoadCert;
using test::ReadFileBytes;
using test::TScratchDir;
using test::WriteFileBytes;

const std::vector<uint8_t> Message = AsBytes("stored keys sign");

std::string KeysDir() { return test::SourceDir() + "/tests/data/keys"; }

std::shared_ptr<TScKey> LoadKeyFile(const std::string& path, std::string_view password = {}) {
    auto key = TScKey::Create();
    key->ImportFromFile(path, password);
    return key;
}

std::shared_ptr<TScCRL> LoadCRL(const std::string& name) {
    auto crl = TScCRL::Create();
    crl->ImportFromFile(CertsDir() + "/crl/" + name);
    return crl;
}

// Each call makes a separate storage object with no lists loaded, which is why the tests call it
// again whenever they want to see what the files hold. Writer and reader agree on the password by
// leaving it at the default.
std::shared_ptr<TScFileStorage> FileStorage(const std::string& path, std::string_view password = "pw") {
    auto storage = TScFileStorage::Create();
    storage->SetPath(path);
    storage->SetPassword(password);
    return storage;
}

// The mask keeps the permission, set-id and sticky bits and drops the file type, so a regular file
// with rw------- gives 0600. If stat fails, the zeroed structure gives 0 and the expectation has
// already marked the test as failed.
mode_t ModeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_mode & 07777;
}

// Replacing a file by renaming another one over it changes the inode even when the bytes are
// equal, so an unchanged number shows that nothing was saved.
ino_t InodeOf(const std::string& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0) << path;
    return info.st_ino;
}

// --- round trips --------------------------------------------------------------------------

struct TItemCase {
    // Used as the suffix of the generated test name, so it may hold only letters, digits and
    // underscores and must differ between the cases.
    const char* Name;
    // A factory and not a ready item: the fixture is read when the test runs, not while static
    // objects are being set up.
    std::function<std::shared_ptr<TScStorageItem>()> Make;
};

const TItemCase kItemCases[] = {
    {"RsaPrivate", [] { return LoadKeyFile(KeysDir() + "/rsa1024.pem"); }},
    {"DsaPrivate", [] { return LoadKeyFile(KeysDir() + "/dsa1024.pem"); }},
    {"EcPrivate", [] { return LoadKeyFile(KeysDir() + "/ec256.pem"); }},
    {"RsaPublic", [] { return LoadKeyFile(KeysDir() + "/rsa1024-spki.pem"); }},
    {"Ed25519Private", [] { return LoadKeyFile(CertsDir() + "/ed-keyed.key"); }},
    {"Certificate", [] { return LoadCert("leaf"); }},
    {"CRL", [] { return LoadCRL("inter.crl"); }},
};

// Choosing the list by kind lets one test body serve keys, certificates and revocation lists
// alike.
std::shared_ptr<TScStorageList> ListOf(TScStorage& storage, TScItemKind kind) { return storage.GetList(kind); }

class StorageRoundTrip : public testing::TestWithParam<TItemCase> {};

// Stores one clone in a file storage and another in a memory storage. The original never joins a
// list, so it stays an independent value to compare the loaded item with.
TEST_P(StorageRoundTrip, ThroughFilesAndMemory) {
    const std::shared_ptr<TScStorageItem> original = GetParam().Make();
    const TScItemKind kind = original->ItemKind();
    TScratchDir dir;
    {
        // The inner scope ends this storage before the files are looked at, so the checks below
        // can't be answered from its lists.
        auto storage = FileStorage(dir.Path());
        auto item = original->Clone();
        item->SetName("item");
        ListOf(*storage, kind)->Add(item);
    }
    // Private keys and every file: mode 0600.
    for (const std::string& file : FilesIn(dir.Path())) {
        EXPECT_EQ(ModeOf(dir.File(file)), 0600u) << file;
    }
    auto fresh = FileStorage(dir.Path());
    // Stored as "item" and looked up as "ITEM": the lookup ignores letter case, while the name
    // returned below keeps the stored spelling.
    const auto loaded = ListOf(*fresh, kind)->FindItem("ITEM");
    ASSERT_NE(loaded, nullptr);
    EXPECT_TRUE(loaded->IsEqual(*original));
    EXPECT_EQ(loaded->GetName(), "item");
    // Another password cannot read a private key back.
    if (kind == TScItemKind::ikKey && static_cast<TScKey&>(*original).GetIsPrivate()) {
        auto wrong = FileStorage(dir.Path(), "other");
        // Making the storage with the wrong password raises nothing; the error comes when the
        // lookup reads the encrypted file.
        EXPECT_THROW(ListOf(*wrong, kind)->FindItem("item"), EScError);
    }

    auto memory = TScMemoryStorage::Create();
    auto item = original->Clone();
    item->SetName("item");
    ListOf(*memory, kind)->Add(item);
    // The memory list holds the very object that was added, which is why pointers are compared
    // here and contents in the file part above.
    EXPECT_EQ(ListOf(*memory, kind)->FindItem("item"), item);
    item->SetName("renamed");
    // Comparing the whole list shows both that the new name is present and that the old one is
    // gone.
    EXPECT_EQ(ListOf(*memory, kind)->GetItemNames(), std::vector<std::string>{"renamed"});
    // An emptied item cannot be loaded from memory.
    item->SetReady(false);
    EXPECT_EQ(ErrorCodeOf([&] { item->SetReady(true); }), seObjectNotFound);
}

INSTANTIATE_TEST_SUITE_P(Items, StorageRoundTrip, testing::ValuesIn(kItemCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// --- file storage rules --------------------------------------------------------------------

TEST(FileStorage, NamesThatWouldLeaveTheDirectoryAreRefused) {
    TScratchDir dir;
    // The storage sits one level below the scratch directory, so a file written for "../x" would
    // land beside "store" and show up in the listing at the end.
    const std::string inner = dir.File("store");
    auto storage = FileStorage(inner);
    // The explicit length 3 is needed for the name with an embedded zero byte; built from the bare
    // literal, the string would end at that byte and be the valid name "a".
    const std::vector<std::string> names = {"../x", "../../x", "a/b", ".", "..", std::string("a\0b", 3), "tab\there"};
    for (const std::string& name : names) {
        auto key = LoadKeyFile(KeysDir() + "/rsa1024.pem");
        // A key that belongs to no list accepts any of these names. The check comes when Add has
        // to turn the name into a file name.
        key->SetName(name);
        EXPECT_EQ(ErrorCodeOf([&] { storage->GetKeys()->Add(key); }), seInvalidInputArgs) << name;
    }
    auto key = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    key->SetName("good");
    storage->GetKeys()->Add(key);
    // For a listed key the rename touches the file at once, so here SetName itself has to refuse.
    // The listings below show that good.key kept its name.
    EXPECT_EQ(ErrorCodeOf([&] { key->SetName("../escaped"); }), seInvalidInputArgs);
    EXPECT_EQ(FilesIn(dir.Path()), std::vector<std::string>{"store"});
    EXPECT_EQ(FilesIn(inner), (std::vector<std::string>{".lock", "good.key"}));  // with the writers' lock
    EXPECT_EQ(ModeOf(inner), 0700u);
}

// Fills the directory by hand to pin down what counts as an item: extensions match in any letter
// case, while directories and leftover temporary files are passed over.
TEST(FileStorage, CapitalisedExtensionsLoadRenameAndDeleteThroughTheirFile) {
    TScratchDir dir;
    const auto pem = ReadFileBytes(KeysDir() + "/rsa1024.pem");
    WriteFileBytes(dir.File("a.KEY"), pem);
    WriteFileBytes(dir.File("b.key"), ReadFileBytes(KeysDir() + "/dsa1024.pem"));
    // The name fits the pattern but it is a directory, so it must be neither listed as a key nor
    // removed by Clear.
    std::filesystem::create_directory(dir.File("folder.key"));
    WriteFileBytes(dir.File(".b.key.XXXXXX"), pem);  // the temporary file of a killed writer
    auto storage = FileStorage(dir.Path(), "");
    auto keys = storage->GetKeys();
    EXPECT_EQ(keys->GetItemNames(), (std::vector<std::string>{"a", "b"}));
    auto a = keys->KeyByName("a");
    EXPECT_EQ(a->GetAlgorithm(), aaRSA);
    // The item has to remember the file it came from. A path rebuilt from its name would be a.key,
    // and a.KEY would then stay behind on a file system that tells letter case apart.
    a->SetName("c");
    EXPECT_TRUE(std::filesystem::exists(dir.File("c.key")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("a.KEY")));
    // Every writer holds the lock while its temporary file exists: the rename's writer removed it.
    EXPECT_FALSE(std::filesystem::exists(dir.File(".b.key.XXXXXX")));
    // Clearing the list reads nothing and deletes every file of the kind.
    WriteFileBytes(dir.File("d.Key"), AsBytes("not a key at all"));
    // d.Key was written behind the storage's back; dropping the loaded lists makes the next
    // GetKeys look at the directory again.
    storage->Invalidate();
    storage->GetKeys()->Clear();
    EXPECT_EQ(FilesIn(dir.Path()), (std::vector<std::string>{".lock", "folder.key"}));
}

TEST(FileStorage, EmptyAndDotPathsAreTheStartDirectory) {
    TScratchDir dir;
    const std::string start = std::filesystem::current_path().string();
    auto dotted = TScFileStorage::Create();
    // Blanks around the path are trimmed, but the dot is kept as given: the full path ends in "/."
    // and is not shortened to the start directory.
    dotted->SetPath(" . ");
    EXPECT_EQ(dotted->GetPath(), ".");
    EXPECT_EQ(dotted->GetFullPath(), start + "/.");
    auto empty = TScFileStorage::Create();
    empty->SetPath("");
    EXPECT_EQ(empty->GetFullPath(), start);
    // A later change of the working directory does not move the storage.
    std::filesystem::current_path(dir.Path());
    EXPECT_EQ(dotted->GetFullPath(), start + "/.");
    // The working directory belongs to the whole process, so it has to be put back before other
    // tests use relative paths.
    std::filesystem::current_path(start);
    auto plain = TScFileStorage::Create();
    plain->SetPath(dir.Path());
    // An absolute path comes back unchanged, without the start directory in front.
    EXPECT_EQ(plain->GetFullPath(), dir.Path());
}

TEST(FileStorage, ReadOnlyRenameAndClearRules) {
    TScratchDir dir;
    auto storage = FileStorage(dir.Path());
    auto first = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    first->SetName("first");
    storage->GetKeys()->Add(first);
    auto second = LoadKeyFile(KeysDir() + "/dsa1024.pem");
    second->SetName("second");
    storage->GetKeys()->Add(second);

    // Rename onto an existing file: refused by the file system step, the file stays.
    WriteFileBytes(dir.File("taken.key"), ReadFileBytes(dir.File("first.key")));
    std::string message;
    // The key list was loaded before taken.key appeared and does not know that name. The clash
    // shows only at the file, so the code differs from the one for a clash inside the list, tried
    // with "SECOND" below.
    EXPECT_EQ(ErrorCodeOf([&] { first->SetName("taken"); }), seObjectAlreadyExists);
    // The refused rename is repeated because ErrorCodeOf hands back only the code, and the message
    // text is wanted too.
    try {
        first->SetName("taken");
    } catch (const EScError& e) {
        message = e.Message();
    }
    EXPECT_EQ(message, "An object named taken already exists");
    EXPECT_EQ(first->GetName(), "first");
    // "SECOND" differs from the listed "second" only in letter case, which is enough for a
    // duplicate.
    EXPECT_EQ(ErrorCodeOf([&] { first->SetName("SECOND"); }), seDuplicateObjName);

    storage->SetReadOnly(true);
    // Changing the read-only setting drops the lists, so the list and the key are fetched again;
    // "first" from above belongs to the old list.
    auto keys = storage->GetKeys();
    auto held = keys->KeyByName("first");
    const auto before = FilesIn(dir.Path());
    EXPECT_EQ(ErrorCodeOf([&] { held->SetName("moved"); }), seChangingReadOnlyStorage);
    EXPECT_EQ(ErrorCodeOf([&] { keys->Remove(*held); }), seChangingReadOnlyStorage);
    EXPECT_EQ(ErrorCodeOf([&] { keys->Clear(); }), seChangingReadOnlyStorage);
    EXPECT_EQ(ErrorCodeOf([&] { storage->Clear(); }), seChangingReadOnlyStorage);
    // Generating new numbers counts as a change of the stored item, because a listed key writes
    // itself back. The refusal therefore also covers changes that never mention the storage.
    EXPECT_EQ(ErrorCodeOf([&] { held->Generate(aaRSA, 1024); }), seChangingReadOnlyStorage);
    // One comparison after all the attempts shows that none of them had touched the directory
    // before it was refused.
    EXPECT_EQ(FilesIn(dir.Path()), before);
    EXPECT_EQ(held->GetName(), "first");

    storage->SetReadOnly(false);
    // Reading one key first lets Clear meet a loaded item beside items that are only listed.
    storage->GetKeys()->KeyByName("second");
    storage->Clear();
    EXPECT_FALSE(std::filesystem::exists(dir.File("first.key")));
    EXPECT_FALSE(std::filesystem::exists(dir.File("second.key")));
    EXPECT_EQ(storage->GetKeys()->GetCount(), 0u);
}

// Add checks the name and saves before the item leaves its old list: a duplicate name
// leaves it where it was; a move leaves a clone (and its file) in the old storage.
TEST(FileStorage, AddChecksFirstAndMovesLeaveAClone) {
    TScratchDir dir;
    auto one = FileStorage(dir.File("one"));
    auto two = FileStorage(dir.File("two"));
    auto key = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    key->SetName("k");
    one->GetKeys()->Add(key);
    auto other = LoadKeyFile(KeysDir() + "/dsa1024.pem");
    // "K" and "k" are the same name to a list, so this key blocks the move attempted below.
    other->SetName("K");
    two->GetKeys()->Add(other);

    EXPECT_EQ(ErrorCodeOf([&] { two->GetKeys()->Add(key); }), seDuplicateObjName);
    // Both directions are checked: the key still points to its old list, and that list still holds
    // this very object.
    EXPECT_EQ(key->GetStorageList(), one->GetKeys().get());
    EXPECT_EQ(one->GetKeys()->GetKey(0), key);

    // Renaming the blocking key frees the name, so the same Add succeeds on the second try.
    other->SetName("other");
    two->GetKeys()->Add(key);
    EXPECT_EQ(key->GetStorageList(), two->GetKeys().get());
    ASSERT_EQ(one->GetKeys()->GetCount(), 1u);
    // After the move the caller's pointer belongs to the new list. The old list has an equal but
    // different object in its place, so a later change through "key" reaches only the second
    // storage.
    EXPECT_NE(one->GetKeys()->GetKey(0), key);
    EXPECT_TRUE(one->GetKeys()->GetKey(0)->IsEqual(*key));
    EXPECT_TRUE(std::filesystem::exists(dir.File("one/k.key")));
    EXPECT_TRUE(std::filesystem::exists(dir.File("two/k.key")));

    // A key without data is refused before anything is written.
    auto empty = TScKey::Create();
    empty->SetName("empty");
    EXPECT_EQ(ErrorCodeOf([&] { two->GetKeys()->Add(empty); }), seStorageNoSet);
    EXPECT_FALSE(std::filesystem::exists(dir.File("two/empty.key")));
}

TEST(FileStorage, UnwritableFoldersRaiseTheFileErrors) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "root writes into read-only folders";
    }
    TScratchDir dir;
    std::filesystem::create_directory(dir.File("locked"));
    ::chmod(dir.File("locked").c_str(), 0500);
    auto key = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    key->SetName("k");
    auto locked = FileStorage(dir.File("locked"));
    // Mode 0500 lets the folder be listed and entered but not written, so the failure comes at the
    // first file to be created.
    EXPECT_THROW(locked->GetKeys()->Add(key), EFileStreamError);
    // The save comes before the key joins the list, so a failed save must leave the list as it
    // was.
    EXPECT_EQ(locked->GetKeys()->GetCount(), 0u);
    // A folder that cannot be made keeps the system's error.
    WriteFileBytes(dir.File("plain"), AsBytes("a file"));
    // No directory can be made below a plain file. This fails one step earlier than the locked
    // folder, hence the other exception type.
    auto blocked = FileStorage(dir.File("plain/sub"));
    EXPECT_THROW(blocked->GetKeys()->Add(key), std::system_error);
    ::chmod(dir.File("locked").c_str(), 0700);
}

// --- write-backs ----------------------------------------------------------------------------

TEST(FileStorage, ChangesOfListedItemsAreWrittenAtOnce) {
    TScratchDir dir;
    auto storage = FileStorage(dir.Path());
    auto key = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    key->SetName("key");
    storage->GetKeys()->Add(key);
    // Builds a new storage at each call, so every check reads the file as the change just before
    // it left it.
    const auto reloaded = [&] {
        auto fresh = FileStorage(dir.Path());
        return fresh->GetKeys()->KeyByName("key");
    };

    key->ImportFrom(ReadFileBytes(KeysDir() + "/dsa1024.pem"));
    EXPECT_EQ(reloaded()->GetAlgorithm(), aaDSA);
    key->GenerateEC(secp256r1);
    EXPECT_TRUE(reloaded()->IsEqual(*key));
    auto blobKey = LoadKeyFile(KeysDir() + "/rsa2048.pem");
    key->ImportSSHPublicBlob(blobKey->ExportSSHPublicBlob());
    // A public blob has no private part, so the file that held a private key must be replaced as a
    // whole. The 2048 bits below show that the numbers are those of the new key.
    EXPECT_FALSE(reloaded()->GetIsPrivate());
    EXPECT_EQ(reloaded()->GetBitCount(), 2048);
    // Assign takes over the numbers but not the name: the key is still found as "key" afterwards.
    key->Assign(*LoadKeyFile(KeysDir() + "/rsa1024.pem"));
    EXPECT_TRUE(reloaded()->IsEqual(*LoadKeyFile(KeysDir() + "/rsa1024.pem")));

    // Certificates and revocation lists: Assign writes the file.
    auto certificate = LoadCert("root");
    certificate->SetName("ca");
    storage->GetCertificates()->Add(certificate);
    // The content changes from root to inter1 while the name and the file stay "ca", which is how
    // the check below finds it.
    certificate->Assign(*LoadCert("inter1"));
    auto crl = LoadCRL("root.crl");
    crl->SetName("list");
    storage->GetCRLs()->Add(crl);
    crl->Assign(*LoadCRL("inter.crl"));
    auto fresh = FileStorage(dir.Path());
    EXPECT_TRUE(fresh->GetCertificates()->CertificateByName("ca")->IsEqual(*LoadCert("inter1")));
    EXPECT_TRUE(fresh->GetCRLs()->FindCRL("list")->IsEqual(*LoadCRL("inter.crl")));

    // Loading writes nothing: the file a load reads is the same file afterwards.
    const ino_t inode = InodeOf(dir.File("key.key"));
    auto again = FileStorage(dir.Path());
    EXPECT_TRUE(again->GetKeys()->KeyByName("key")->GetReady());
    // A load that saved the item again would have put a new file in place, with another inode.
    EXPECT_EQ(InodeOf(dir.File("key.key")), inode);
}

// The fixture certificate added to the storage's list as name, as the list holds it.
std::shared_ptr<TScCertificate> AddCertificate(TScStorage& storage, const std::string& fixture,
                                               const std::string& name) {
    auto certificate = LoadCert(fixture);
    certificate->SetName(name);
    storage.GetCertificates()->Add(certificate);
    // Returns what the list finds under the name, so that callers work on the stored item whatever
    // Add did with the object passed in.
    return storage.GetCertificates()->CertificateByName(name);
}

// The certificate's own private key is attached by assigning it into the certificate's key
// and saving it; a key of another pair is still refused and leaves nothing written.
TEST(FileStorage, AttachingAPrivateKeyToAListedCertificate) {
    TScratchDir dir;
    auto storage = FileStorage(dir.Path());
    auto listed = AddCertificate(*storage, "rsa-keyed", "mine");
    const auto files = FilesIn(dir.Path());
    auto key = listed->GetKey();
    // Assign accepts the foreign key; whether it belongs to the certificate is checked when it is
    // saved. A caller therefore has to expect the error from SaveToStorage.
    key->Assign(*LoadKeyFile(CertsDir() + "/rsa-other.key"));
    EXPECT_EQ(ErrorCodeOf([&] { key->SaveToStorage(); }), seCertKeyCannotBeChanged);
    // The refused private numbers are dropped from the key as well, and the same key object can
    // take the right pair next.
    EXPECT_FALSE(key->GetIsPrivate());
    key->Assign(*LoadKeyFile(CertsDir() + "/rsa-keyed.key"));
    key->SaveToStorage();
    EXPECT_TRUE(listed->GetKey()->GetIsPrivate());
    // The private key is kept in the certificate's own file, so attaching it adds no file to the
    // directory.
    EXPECT_EQ(FilesIn(dir.Path()), files);
}

// --- the item reader of the key import ----------------------------------------------------------

TEST(KeyRecords, TheBinaryImportEndsInTheItemReader) {
    auto source = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    // This is the bare payload; WriteRecord puts the header, the encoding and, with a password,
    // the encryption around it.
    const TSecureBytes payload = source->ExportKeyRecord();
    // Plain and encrypted records (kind 1, IETF private blob), through ImportFrom.
    auto key = TScKey::Create();
    key->ImportFrom(storagerecord::WriteRecord(payload, {}, saTripleDES_cbc));
    EXPECT_TRUE(key->IsEqual(*source));
    EXPECT_TRUE(key->GetIsPrivate());
    key->ImportFrom(storagerecord::WriteRecord(payload, "secret", saTripleDES_cbc), "secret");
    EXPECT_TRUE(key->IsEqual(*source));
    // A wrong password gives the same code as a damaged record, so callers cannot tell the two
    // apart by it.
    EXPECT_EQ(ErrorCodeOf([&] { key->ImportFrom(storagerecord::WriteRecord(payload, "secret", saTripleDES_cbc), "wrong"); }),
              seWrongDataFormat);
    // A public key record.
    auto publicOnly = TScKey::Create();
    // Built from the public blob alone, so the record written next cannot contain private numbers.
    publicOnly->ImportSSHPublicBlob(source->ExportSSHPublicBlob());
    key->ImportFrom(storagerecord::WriteRecord(publicOnly->ExportKeyRecord(), {}, saTripleDES_cbc));
    EXPECT_FALSE(key->GetIsPrivate());
    EXPECT_TRUE(key->IsEqual(*publicOnly));
    // What no reader takes stays "Key is broken"; four bytes or fewer "Wrong data format".
    EXPECT_EQ(ErrorCodeOf([&] { key->ImportFrom(std::vector<uint8_t>(300, 0x5A)); }), seBrokenKey);
    // These four bytes are the mark of a plain record with nothing after it, which is still too
    // short to be handed to any reader.
    EXPECT_EQ(ErrorCodeOf([&] { key->ImportFrom(AsBytes("QKP2")); }), seWrongDataFormat);
    // A record whose decoded part is 24 bytes is refused.
    std::vector<uint8_t> shortRecord = AsBytes("QKP2");
    // Base64 turns three bytes into four characters, so 32 characters decode to 24 bytes without
    // padding. The text is well formed, and only the length can be the reason for the refusal.
    const std::vector<uint8_t> b64 = AsBytes("AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA");  // 24 bytes
    shortRecord.insert(shortRecord.end(), b64.begin(), b64.end());
    EXPECT_EQ(ErrorCodeOf([&] { key->ImportFrom(shortRecord); }), seWrongDataFormat);
}

// The TLS layer's RSA key from received numbers: checked like any import.
TEST(KeyUtils, SetRSADataTakesCheckedNumbers) {
    const auto source = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    auto key = TScKey::Create();
    TScKeyUtils::SetRSAData(*key, source->GetRSAData());
    EXPECT_TRUE(key->IsEqual(*source));
    EXPECT_TRUE(key->GetIsPrivate());
    TScRSAData broken = source->GetRSAData();
    // With P equal to Q their product is a square and no longer the modulus, while every single
    // number still looks plausible. Only a check of the numbers against each other finds this.
    broken.P = broken.Q;  // n is no longer p q
    EXPECT_EQ(ErrorCodeOf([&] { TScKeyUtils::SetRSAData(*key, std::move(broken)); }), seBrokenKey);
    // The key held a good pair before the failed call. It is empty afterwards, so a caller cannot
    // go on with the old key by mistake.
    EXPECT_FALSE(key->GetReady());
}

// An outside store's context: each handle is released once, by its own procedure, when it
// is replaced, when the certificate is emptied and when it is destroyed.
TEST(CertificateUtils, SetCertContextReleasesEachHandleOnceWithItsProcedure) {
    // Declared before the certificate and therefore destroyed after it, because the releasers
    // write to this log even while the certificate is being destroyed.
    std::vector<std::string> log;
    int first = 1, second = 2, third = 3;
    // Each entry joins the procedure's tag and the handle's number: "b1" says that procedure b
    // released the first handle.
    auto releaser = [&log](const std::string& tag) {
        return [&log, tag](void* handle) { log.push_back(tag + std::to_string(*static_cast<int*>(handle))); };
    };
    auto certificate = LoadCert("leaf");
    TScCertificateUtils::SetCertContext(*certificate, &first, releaser("a"));
    // Setting the same handle again only exchanges the procedure. Releasing it here would leave
    // the certificate with a dead handle, so the log stays empty and the later release reads "b1",
    // not "a1".
    TScCertificateUtils::SetCertContext(*certificate, &first, releaser("b"));  // the same handle again
    EXPECT_TRUE(log.empty());
    TScCertificateUtils::SetCertContext(*certificate, &second, releaser("c"));
    EXPECT_EQ(log, std::vector<std::string>{"b1"});
    EXPECT_EQ(certificate->GetHandle(), &second);

    // A copy does not take the handle; a new encoding empties the certificate first.
    const auto clone = std::static_pointer_cast<TScCertificate>(certificate->Clone());
    // If the copy carried the handle too, it would be released a second time when the clone goes.
    EXPECT_EQ(clone->GetHandle(), nullptr);
    certificate->SetRawData(LoadCert("root")->GetRawData());
    EXPECT_EQ(log, (std::vector<std::string>{"b1", "c2"}));
    EXPECT_EQ(certificate->GetHandle(), nullptr);

    // A handle without procedure, or a procedure without handle, releases nothing.
    TScCertificateUtils::SetCertContext(*certificate, &third, nullptr);
    // The third handle came without a procedure, so replacing it logs nothing. The procedure "d"
    // arrives without a handle and is dropped unused when the next line sets a new pair.
    TScCertificateUtils::SetCertContext(*certificate, nullptr, releaser("d"));
    TScCertificateUtils::SetCertContext(*certificate, &third, releaser("e"));
    // Gives up the last reference, so the destructor runs here and must release the third handle
    // through "e" before the log is compared.
    certificate.reset();
    EXPECT_EQ(log, (std::vector<std::string>{"b1", "c2", "e3"}));
}

TEST(KeyRecords, CounterModeRecordsAreNotWritten) {
    // 40 bytes are five whole 8-byte blocks but only two and a half of the 16-byte AES blocks (40
    // = 2 * 16 + 8), so the round trips below cover full and partial last blocks.
    const std::vector<uint8_t> payload(40, 7);
    for (const TScSymmetricAlgorithm algorithm : {saAES128_ctr, saAES192_ctr, saAES256_ctr, saBlowfish_ctr}) {
        EXPECT_EQ(ErrorCodeOf([&] { storagerecord::WriteRecord(payload, "pw", algorithm); }), seCipherNotSupported);
    }
    // Plain records have no key stream; every CBC cipher round-trips, partial blocks too.
    for (const TScSymmetricAlgorithm algorithm :
         {saAES256_cbc, saAES192_cbc, saAES128_cbc, saBlowfish_cbc, saCast128_cbc, saTripleDES_cbc}) {
        const auto record = storagerecord::WriteRecord(payload, "pw", algorithm);
        // The reader is given the same algorithm as the writer. The bytes are then copied into a
        // plain vector, since the result has another container type.
        const TSecureBytes back = storagerecord::ReadRecord(record, "pw", algorithm);
        EXPECT_EQ(std::vector<uint8_t>(back.begin(), back.end()), payload);
    }
    // Without a password nothing is encrypted, so the algorithm refused in the loop above does not
    // matter here.
    EXPECT_NO_THROW(storagerecord::WriteRecord(payload, {}, saAES128_ctr));
}

// --- certificate lists and the CMS processor ----------------------------------------------

TEST(FileStorage, FindCertificateBySubjectPassesOverBrokenFiles) {
    TScratchDir dir;
    // The prefixes put the good certificates behind a-broken in name order, so that a search going
    // through the names in that order meets the broken file first.
    for (const char* name : {"root", "inter1", "inter2"}) {
        WriteFileBytes(dir.File(std::string("b-") + name + ".pem"),
                       ReadFileBytes(CertsDir() + "/" + name + ".pem"));
    }
    // The PEM frame is intact but its content is no certificate, so the error appears when the
    // item is parsed and not when the directory is listed.
    WriteFileBytes(dir.File("a-broken.pem"), AsBytes("-----BEGIN CERTIFICATE-----\nAAAA\n-----END CERTIFICATE-----\n"));
    auto storage = FileStorage(dir.Path());
    // Certificates are looked for under .crt by default, so the extension has to be set before the
    // list is first read.
    storage->SetCertificateExt("pem");
    auto list = storage->GetCertificates();
    // The broken file counts as an item, since listing goes by file name and parses nothing.
    ASSERT_EQ(list->GetCount(), 4u);
    const auto found = list->FindCertificateBySubject(LoadCert("leaf")->GetIssuerName());
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->GetName(), "b-inter2");
    // With no match the search also has to get past the broken file, and it ends in a null pointer
    // instead of an exception.
    EXPECT_EQ(list->FindCertificateBySubject(LoadCert("ed-leaf")->GetIssuerName()), nullptr);
}

TEST(CMSProcessorStorage, SignsByNameWithTheListedCertificate) {
    TScratchDir dir;
    auto storage = FileStorage(dir.Path());
    auto listed = AddCertificate(*storage, "rsa-keyed", "signer");
    listed->GetKey()->Assign(*LoadKeyFile(CertsDir() + "/rsa-keyed.key"));
    listed->GetKey()->SaveToStorage();

    TScCMSProcessor processor;
    processor.SetCertificateName("signer");
    // Setting a name looks nothing up. The search happens in GetCertificate, which needs a
    // storage, and this is where its absence shows.
    EXPECT_EQ(ErrorCodeOf([&] { processor.GetCertificate(); }), seStorageNoSet);
    processor.SetStorage(storage);
    TScCMSProcessor copy;
    // Copied after the storage was set, so the copy has both name and storage and can sign on its
    // own in the loop below.
    processor.AssignTo(copy);
    for (const TScCMSProcessor* p : {&processor, &copy}) {
        const std::vector<uint8_t> signedData = p->Sign(Message, true, ceDER);
        EXPECT_NO_THROW(p->Verify(signedData));
    }
    // The processor works with the listed object itself and not with a clone, so a change to the
    // stored certificate reaches it.
    EXPECT_EQ(processor.GetCertificate(), listed);
    EXPECT_EQ(listed->GetName(), "signer");
    EXPECT_EQ(listed->GetStorageList(), storage->GetCertificates().get());
    EXPECT_TRUE(listed->GetKey()->GetIsPrivate());
    // A new name must make the processor forget the certificate it found before. An unknown name
    // also has its own code, distinct from that of a missing storage.
    processor.SetCertificateName("nobody");
    EXPECT_EQ(ErrorCodeOf([&] { processor.GetCertificate(); }), seCertificateNotDefined);
}

// --- password change --------------------------------------------------------------------------

// A storage whose k-th file write fails, as a full disk would, or whose k-th replacement of
// an item's file fails, as an I/O error would.
class TFailingStorage final : public TScFileStorage {
public:
    // Zero-based number of the write that fails. The counter starts at 0 and only grows, so -1
    // means that no write fails.
    int FailAt = -1;
    int Writes = 0;
    int FailRenameAt = -1;
    int Renames = 0;

protected:
    void WriteItemFile(const std::string& fileName, std::span<const uint8_t> bytes) override {
        // The old count is compared and then raised: with FailAt 2, writes 0 and 1 go through and
        // the third throws before a byte reaches the file.
        if (Writes++ == FailAt) {
            throw EFileStreamError("injected failure writing " + fileName);
        }
        TScFileStorage::WriteItemFile(fileName, bytes);
    }
    void ReplaceItemFile(const std::string& from, const std::string& to) override {
        if (Renames++ == FailRenameAt) {
            // A different exception type from the one for writes, so the test can tell in which
            // phase the password change broke off.
            throw std::system_error(EIO, std::generic_category(), "injected failure replacing " + to);
        }
        TScFileStorage::ReplaceItemFile(from, to);
    }
};

// Breaks a password change at every possible write and rename and checks that the directory, the
// object and each key are as before, then lets one change run to its end.
TEST(FileStorage, ChangePasswordIsAllOrNothing) {
    TScratchDir dir;
    const std::vector<std::string> files = {"rsa1024.pem", "dsa1024.pem", "ec256.pem", "rsa2048.pem"};
    {
        auto storage = FileStorage(dir.Path(), "old");
        for (const std::string& file : files) {
            auto key = LoadKeyFile(KeysDir() + "/" + file);
            // The item name is the file name up to the dot: "rsa1024.pem" is stored as "rsa1024".
            key->SetName(file.substr(0, file.find('.')));
            storage->GetKeys()->Add(key);
        }
    }
    const std::vector<std::string> before = FilesIn(dir.Path());
    // The k-th write fails (nothing renamed yet), or the k-th rename after k renames that
    // succeeded: those are put back.
    for (const bool atRename : {false, true}) {
        // Four keys and two kinds of failure give eight runs on the same directory. Each one
        // starts from what the previous one restored, so an incomplete rollback would also upset
        // the runs after it.
        for (int failAt = 0; failAt < static_cast<int>(files.size()); ++failAt) {
            SCOPED_TRACE((atRename ? "rename " : "write ") + std::to_string(failAt));
            auto storage = std::make_shared<TFailingStorage>();
            storage->SetPath(dir.Path());
            storage->SetPassword("old");
            (atRename ? storage->FailRenameAt : storage->FailAt) = failAt;
            if (atRename) {
                EXPECT_THROW(storage->ChangePassword("new"), std::system_error);
            } else {
                EXPECT_THROW(storage->ChangePassword("new"), EFileStreamError);
            }
            // The object has to fall back together with the files; if it kept the new password,
            // its next save would leave one file under another password than the rest.
            EXPECT_EQ(storage->GetPassword(), "old");
            EXPECT_EQ(FilesIn(dir.Path()), before) << "no side file or second name is left";
            auto reader = FileStorage(dir.Path(), "old");
            ASSERT_EQ(reader->GetKeys()->GetCount(), files.size());
            for (const std::string& name : reader->GetKeys()->GetItemNames()) {
                // Opening every key with the old password shows that no single file was left
                // encrypted under the new one.
                EXPECT_TRUE(reader->GetKeys()->KeyByName(name)->GetIsPrivate()) << name;
            }
        }
    }
    auto storage = FileStorage(dir.Path(), "old");
    storage->ChangePassword("new");
    auto reader = FileStorage(dir.Path(), "new");
    EXPECT_EQ(reader->GetKeys()->GetCount(), files.size());
    for (const std::string& name : reader->GetKeys()->GetItemNames()) {
        EXPECT_TRUE(reader->GetKeys()->KeyByName(name)->GetIsPrivate()) << name;
        EXPECT_EQ(ModeOf(dir.File(name + ".key")), 0600u);
    }
    // The rewritten files carry the same names, and no side file remains after the successful
    // change either.
    EXPECT_EQ(FilesIn(dir.Path()), before);
}

// --- crashes and concurrency ------------------------------------------------------------------

std::shared_ptr<TScUser> NamedUser(const std::string& name);

// Saves a copy of key as name in a file storage on path.
void StoreKey(const std::string& path, const std::string& name, const TScKey& key) {
    auto storage = FileStorage(path);
    // Works on a clone so that the caller's key gets neither the name nor a place in this list and
    // can be stored again elsewhere.
    auto copy = key.Clone();
    copy->SetName(name);
    storage->GetKeys()->Add(copy);
}

// A writer killed at any moment leaves each file whole: the old or the new key.
TEST(FileStorage, SigkillInASaveLoopLeavesWholeFiles) {
    TScratchDir dir;
    auto rsa = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    auto dsa = LoadKeyFile(KeysDir() + "/dsa1024.pem");
    StoreKey(dir.Path(), "k", *rsa);
    for (int round = 0; round < 5; ++round) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // The child opens its own storage after the fork and shares only the directory with
            // the parent.
            auto storage = FileStorage(dir.Path());
            auto key = storage->GetKeys()->KeyByName("k");
            // The loop has no end and needs no exit call: only the parent's SIGKILL stops it, so
            // no destructor or cleanup runs in the child.
            for (int i = 0;; ++i) {
                // Assigning to a listed key saves it at once. Alternating two keys makes every
                // save change the content, so a torn file could not pass for a whole one.
                key->Assign(i % 2 == 0 ? *dsa : *rsa);
            }
        }
        // The delay grows from 50 ms in round 0 to 130 ms in round 4, so that the kill falls on
        // different moments of the save.
        std::this_thread::sleep_for(std::chrono::milliseconds(50 + 20 * round));
        ::kill(child, SIGKILL);
        ::waitpid(child, nullptr, 0);
        auto reader = FileStorage(dir.Path());
        const auto key = reader->GetKeys()->KeyByName("k");
        EXPECT_TRUE(key->IsEqual(*rsa) || key->IsEqual(*dsa));
        // A temporary file left by the killed writer may lie in the directory, but it must not be
        // counted as a second key.
        EXPECT_EQ(reader->GetKeys()->GetCount(), 1u);
    }
}

// Eight threads, each with its own storage on one directory, save and read one key and one
// user (every SSH connection makes its own storage on the same folder).
TEST(FileStorage, SeveralStoragesOnOneDirectory) {
    TScratchDir dir;
    auto rsa = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    auto dsa = LoadKeyFile(KeysDir() + "/dsa1024.pem");
    StoreKey(dir.Path(), "shared", *rsa);
    FileStorage(dir.Path())->GetUsers()->Add(NamedUser("user"));
    // Shared by the threads, but a forked child only has its own copy; the child therefore reports
    // its failures through its exit status.
    std::atomic<int> failures{0};
    auto work = [&](int t, int rounds) {
        for (int i = 0; i < rounds; ++i) {
            auto storage = FileStorage(dir.Path());
            auto keys = storage->GetKeys();
            try {
                if (keys->GetCount() != 1) {
                    ++failures;  // a temporary file listed as an item
                }
                auto key = keys->KeyByName("shared");
                // Any writer may have been last, so either key is right. A file caught half
                // written would match neither of them or fail to parse, and both are counted.
                if (!key->IsEqual(*rsa) && !key->IsEqual(*dsa)) {
                    ++failures;
                }
                // The sum t + i makes neighbouring threads save different keys in the same round
                // and each thread change its key from round to round.
                key->Assign((t + i) % 2 == 0 ? *dsa : *rsa);
                // The user record, read whole and written again under the same rules.
                auto user = storage->GetUsers()->UserByName("user");
                // The values differ for each thread and round: thread 3 writes 304 in round 4, and
                // the child, with t = 100, starts at 10000.
                user->SetSetting1(std::to_string(t * 100 + i));
            } catch (const std::exception&) {
                ++failures;
            }
        }
    };
    // A second process does the same beside the threads.
    const pid_t child = ::fork();
    // The fork comes before any thread is started. A child gets only the forking thread, so a lock
    // held by another thread at that moment would never be released in it.
    ASSERT_GE(child, 0);
    if (child == 0) {
        // The child leaves through _exit directly after its work and so never runs on into the
        // parent's checks or the destructors of its objects.
        work(100, 24);
        ::_exit(failures.load() == 0 ? 0 : 1);
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back(work, t, 6);
    }
    for (auto& thread : threads) {
        thread.join();
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    // The exit code means something only if the child ended normally; after a crash the first test
    // already fails.
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_EQ(failures.load(), 0);
}

// The create-only save: eight storages on one directory save different keys under one name
// at once; exactly one save writes, the file is whole and holds the winner's key, a later save
// under that name writes nothing, and a read-only storage or a directory that cannot be made
// refuses it.
TEST(FileStorage, SaveIfAbsentLeavesTheFirstWriter) {
    TScratchDir dir;
    const std::vector<std::shared_ptr<TScKey>> keys = {LoadKeyFile(KeysDir() + "/rsa1024.pem"),
                                                       LoadKeyFile(KeysDir() + "/dsa1024.pem")};
    // Each thread writes its own element, and -1 would mark one that never got a result. The
    // elements are int because vector<bool> packs several into one word, and neighbouring threads
    // would then race.
    std::vector<int> written(8, -1);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        // The thread number is captured by value, since the loop changes t while the threads are
        // running.
        threads.emplace_back([&, t] {
            auto key = TScKey::Create();
            key->Assign(*keys[static_cast<size_t>(t % 2)]);
            key->SetName("learned");
            written[static_cast<size_t>(t)] = FileStorage(dir.Path())->SaveItemIfAbsent(*key) ? 1 : 0;
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    // One success and seven refusals add up to all eight threads, so none of them ended in between
    // with an error.
    EXPECT_EQ(std::count(written.begin(), written.end(), 1), 1);
    EXPECT_EQ(std::count(written.begin(), written.end(), 0), 7);
    const auto storage = FileStorage(dir.Path());
    const auto stored = storage->GetKeys();
    ASSERT_EQ(stored->GetCount(), 1u);  // no temporary file left beside it
    // The position of the only 1 is the thread number, and its remainder by 2 gives the key that
    // thread used: winner 5 saved keys[1].
    const size_t winner = static_cast<size_t>(std::find(written.begin(), written.end(), 1) - written.begin());
    EXPECT_TRUE(stored->KeyByName("learned")->IsEqual(*keys[winner % 2]));

    auto again = TScKey::Create();
    // Takes the key that did not win, so that an overwrite would show as a changed key and not go
    // unnoticed.
    again->Assign(*keys[(winner + 1) % 2]);
    again->SetName("learned");
    // An existing name is a normal outcome reported as false; the exceptions further down are for
    // a storage that cannot save at all.
    EXPECT_FALSE(storage->SaveItemIfAbsent(*again));
    EXPECT_TRUE(storage->GetKeys()->KeyByName("learned")->IsEqual(*keys[winner % 2]));

    auto readOnly = FileStorage(dir.Path());
    readOnly->SetReadOnly(true);
    // A name not yet in use, so that the refusal can only come from the read-only setting and not
    // from an existing file.
    again->SetName("other");
    EXPECT_EQ(ErrorCodeOf([&] { readOnly->SaveItemIfAbsent(*again); }), seChangingReadOnlyStorage);
    WriteFileBytes(dir.File("plain"), std::vector<uint8_t>{1});
    EXPECT_THROW(FileStorage(dir.File("plain") + "/below")->SaveItemIfAbsent(*again), std::exception);
}

// One storage shared by eight threads: each adds, reads, renames, loads again and removes
// its own items, and looks issuers up among the shared certificates.
TEST(FileStorage, OneStorageSharedByThreads) {
    TScratchDir dir;
    for (const char* name : {"root", "inter1", "inter2"}) {
        // The PEM fixtures are stored as .crt, the extension under which the default certificate
        // list finds them.
        WriteFileBytes(dir.File(std::string(name) + ".crt"), ReadFileBytes(CertsDir() + "/" + name + ".pem"));
    }
    auto storage = FileStorage(dir.Path());
    const auto rsa = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    const auto issuer = LoadCert("leaf")->GetIssuerName();
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            // Every thread uses names of its own, so a duplicate name or a missing key can only
            // come from the shared lists getting mixed up, never from another thread's legitimate
            // work.
            const std::string mine = "k" + std::to_string(t);
            for (int i = 0; i < 4; ++i) {
                try {
                    auto key = rsa->Clone();
                    key->SetName(mine);
                    storage->GetKeys()->Add(key);
                    key->SetName(mine + "-renamed");
                    auto again = storage->GetKeys()->FindKey(mine + "-renamed");
                    // Adds 0 or 1 to the counter. The null test stands first, so a missing key
                    // counts as a failure and is not dereferenced.
                    failures += again == nullptr || !again->IsEqual(*rsa);
                    const auto found = storage->GetCertificates()->FindCertificateBySubject(issuer);
                    failures += found == nullptr || found->GetName() != "inter2";
                    // Removing the key is what lets the next round add the same names again; a
                    // leftover entry would end the round with a duplicate name error.
                    storage->GetKeys()->Remove(*key);
                    failures += storage->GetKeys()->FindKey(mine + "-renamed") != nullptr;
                } catch (const std::exception&) {
                    ++failures;
                }
            }
        });
    }
    for (auto& thread : threads) {
        thread.join();
    }
    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(storage->GetKeys()->GetCount(), 0u);
    // A new storage counts the files themselves: three certificates were searched by all the
    // threads, and none was lost.
    EXPECT_EQ(FileStorage(dir.Path())->GetCertificates()->GetCount(), 3u);
}

// Items taken from the lists stay usable while another thread drops the lists again and
// again (a change of Path or ReadOnly).
TEST(FileStorage, ItemsOutliveTheirDroppedLists) {
    TScratchDir dir;
    auto storage = FileStorage(dir.Path());
    auto key = LoadKeyFile(KeysDir() + "/rsa1024.pem");
    key->SetName("k");
    storage->GetKeys()->Add(key);
    auto certificate = LoadCert("root");
    certificate->SetName("c");
    storage->GetCertificates()->Add(certificate);
    std::atomic<bool> stop{false};
    std::atomic<int> failures{0};
    std::thread user([&] {
        for (int i = 0; i < 40; ++i) {
            try {
                // The shared pointers keep key and certificate alive after the other thread has
                // dropped the lists they came from. A lookup that comes back empty is passed over
                // and not counted.
                auto listed = storage->GetKeys()->FindKey("k");
                auto cert = storage->GetCertificates()->FindCertificate("c");
                if (listed && !listed->VerifySign(Message, listed->Sign(Message, haSHA2_256), haSHA2_256)) {
                    ++failures;
                }
                if (cert && cert->GetSubject().empty()) {
                    ++failures;
                }
            } catch (const EScError& e) {
                // A list dropped under the read, or the read-only phase: never a crash.
                if (e.ErrorCode() != seObjectNotFound && e.ErrorCode() != seStorageNoSet) {
                    ++failures;
                }
            }
        }
        // Set only after all 40 rounds, so the lists are being dropped for as long as this thread
        // uses them.
        stop = true;
    });
    for (int i = 0; !stop; ++i) {
        storage->SetReadOnly(i % 2 == 0);
        // With and without the trailing slash the text differs but the directory is the same, so
        // the path changes on every pass while the stored items can still be found.
        storage->SetPath(i % 2 == 0 ? dir.Path() + "/" : dir.Path());
    }
    user.join();
    EXPECT_EQ(failures.load(), 0);
}

// --- users ------------------------------------------------------------------------------------

std::shared_ptr<TScUser> NamedUser(const std::string& name) {
    auto user = TScUser::Create();
    user->SetName(name);
    return user;
}

TEST(Users, RecordsRoundTripUnderTheStoragePassword) {
    TScratchDir dir;
    {
        auto storage = FileStorage(dir.Path(), "pw");
        auto user = NamedUser("alice");
        // Added before its fields are filled, so each setter below has to write the record. What
        // the second storage reads later proves that they did.
        storage->GetUsers()->Add(user);
        TScUserAuthentications logons;
        logons.Include(uaPassword);
        logons.Include(uaOSAuthentication);
        user->SetAuthentications(logons);
        user->SetPassword("secret");
        user->SetSetting1("one");
        user->SetSetting2("two");
        user->SetExtData("extra");
        TScSSHChannelPermissions permissions;
        permissions.Include(cpAllowLocalForwarding);
        permissions.Include(cpAllowShell);
        user->SetSSHChannelPermissions(permissions);
        // This storage gets no password, so bob's record starts with the mark of a plain record,
        // QKP2, where alice's starts with QKE2.
        auto plain = TScFileStorage::Create();
        plain->SetPath(dir.File("plain"));
        plain->GetUsers()->Add(NamedUser("bob"));
    }
    const auto text = ReadFileBytes(dir.File("alice.usr"));
    EXPECT_EQ(std::string(text.begin(), text.begin() + 4), "QKE2");
    const auto plainText = ReadFileBytes(dir.File("plain/bob.usr"));
    EXPECT_EQ(std::string(plainText.begin(), plainText.begin() + 4), "QKP2");
    EXPECT_EQ(ModeOf(dir.File("alice.usr")), 0600u);
    // Every line is at most 64 characters.
    size_t column = 0;
    for (const uint8_t c : text) {
        // The count restarts at each line feed. A full line runs up to 64 and the line feed sets
        // it back to 0; a 65th character would fail the check.
        column = c == '\n' ? 0 : column + 1;
        EXPECT_LE(column, 64u);
    }

    auto storage = FileStorage(dir.Path(), "pw");
    auto alice = storage->GetUsers()->UserByName("alice");
    EXPECT_EQ(alice->GetSetting1(), "one");
    EXPECT_EQ(alice->GetSetting2(), "two");
    EXPECT_EQ(alice->GetExtData(), "extra");
    // Each permission is one bit at the position of its enum value, so the two that were included
    // give exactly two set bits.
    EXPECT_EQ(alice->GetSSHChannelPermissions().Bits(), (1u << cpAllowLocalForwarding) | (1u << cpAllowShell));
    EXPECT_EQ(std::string(alice->GetHashPassword()), "e53e230f35ee1f058832fec639bce320e95a6ebf");

    TScSSHClientInfo info;
    // CheckUserPass takes no user name of its own; it finds the user through the name in the
    // connection info.
    TScSSHConnectionInfoUtils::SetUserName(info, "alice");
    // The flag goes both ways: true on entry asks for the check, and the result comes back in it.
    // It is therefore set again before each call.
    bool accept = true;
    storage->CheckUserPass(info, "secret", accept);
    EXPECT_TRUE(accept);
    // A successful logon copies the user's settings into the connection info, where the server
    // code can read them.
    EXPECT_EQ(info.UserString1(), "one");
    EXPECT_EQ(info.UserString2(), "two");
    EXPECT_EQ(info.UserString3(), "extra");
    EXPECT_TRUE(info.UserFlag());
    accept = true;
    storage->CheckUserPass(info, "Secret", accept);
    EXPECT_FALSE(accept);
    // The event has the last word; a caller passing false skips the user store.
    storage->SetOnCheckUserPass([](TScStorage&, TScSSHConnectionInfo&, std::string_view password, bool& ok) {
        // Keeps a yes from the user store and can turn a no into a yes. A handler that set the
        // flag from its own test alone would shut out valid users.
        ok = ok || password == "override";
    });
    accept = false;
    storage->CheckUserPass(info, "override", accept);
    EXPECT_TRUE(accept);

    // Another storage password reads no user.
    auto wrong = FileStorage(dir.Path(), "other");
    EXPECT_EQ(ErrorCodeOf([&] { wrong->GetUsers()->UserByName("alice"); }), seWrongDataFormat);

    // Without the plain password in the record, the digest still checks it.
    storage->SetStoreUserPassword(false);
    // The setting applies to records written from now on; changing a field makes alice's record be
    // written again, this time without the plain password.
    alice->SetSetting1("changed");
    auto digestOnly = FileStorage(dir.Path(), "pw");
    auto reread = digestOnly->GetUsers()->UserByName("alice");
    EXPECT_TRUE(std::string(reread->GetPassword()).empty());
    TScSSHClientInfo other;
    EXPECT_TRUE(reread->CheckUserPass(other, "secret"));
    // The stored plain password is now empty, so comparing against it would let an empty input
    // through. The check has to go by the digest.
    EXPECT_FALSE(reread->CheckUserPass(other, ""));

    // A counter-mode algorithm writes no user record.
    storage->SetAlgorithm(saAES256_ctr);
    // The setter saves at once, so the unsuitable algorithm surfaces here and not when it is
    // chosen.
    EXPECT_EQ(ErrorCodeOf([&] { alice->SetSetting2("again"); }), seCipherNotSupported);
}

TEST(Users, ANeverSetPasswordOpensNothing) {
    auto user = NamedUser("nobody");
    TScUserAuthentications logons;
    logons.Include(uaPassword);
    user->SetAuthentications(logons);
    TScSSHClientInfo info;
    // Password logon is switched on but no password was ever set. An empty input must not match
    // that empty state.
    EXPECT_FALSE(user->CheckUserPass(info, ""));
    EXPECT_FALSE(user->CheckUserPass(info, "anything"));
    user->SetPassword("x");
    EXPECT_TRUE(user->CheckUserPass(info, "x"));
    user->SetAuthentications({});
    // The password is still right, but without the password logon in the user's set it no longer
    // counts.
    EXPECT_FALSE(user->CheckUserPass(info, "x"));
}

// Payloads as older writers made them, and the ones the reader refuses.
struct TPayloadCase {
    const char* Name;
    // Writes the fields one by one and not through the user class, so the older layouts stay
    // covered whatever the class writes today.
    std::function<void(TSSHDataStream&)> Write;
    int Code;  // -1: read
};

// The beginning that the layouts share: version, name and three flags. KeyKind2 writes its own,
// because it needs the flags set differently.
void WriteHead(TSSHDataStream& out, uint8_t version, std::string_view name = "u") {
    out.WriteByte(version);
    out.WriteAString(name);
    out.WriteBool(false);
    out.WriteBool(true);
    out.WriteBool(false);
}

// The layouts grow with the version: 1 has only the password after the head, 2 adds a setting
// before it and a digest behind it, 3 a second setting, and 4 allows a named tail. The refused
// cases each change one thing, such as a version just outside 1 to 4.
const TPayloadCase kPayloadCases[] = {
    {"Version1", [](TSSHDataStream& out) { WriteHead(out, 1); out.WriteAString("pw"); out.WriteBool(false); }, -1},
    {"Version2", [](TSSHDataStream& out) {
         WriteHead(out, 2); out.WriteAString("s1"); out.WriteAString("pw"); out.WriteAString("digest"); out.WriteBool(false);
     }, -1},
    {"Version3", [](TSSHDataStream& out) {
         WriteHead(out, 3); out.WriteAString("s1"); out.WriteAString("s2"); out.WriteAString("pw");
         out.WriteAString("digest"); out.WriteBool(false);
     }, -1},
    {"Version4WithDamagedTail", [](TSSHDataStream& out) {
         // An unknown entry and a stray byte follow the permissions. The reader must keep what it
         // has read up to there and not refuse the whole user.
         WriteHead(out, 4); out.WriteAString("s1"); out.WriteAString("s2"); out.WriteAString("pw");
         out.WriteAString("digest"); out.WriteBool(false);
         out.WriteAString("SSHPERMS"); out.WriteInt32(5); out.WriteAString("unknown"); out.WriteByte(0xFF);
     }, -1},
    {"Version0", [](TSSHDataStream& out) { WriteHead(out, 0); out.WriteAString("pw"); out.WriteBool(false); }, seWrongDataFormat},
    {"Version5", [](TSSHDataStream& out) { WriteHead(out, 5); out.WriteAString("pw"); out.WriteBool(false); }, seWrongDataFormat},
    {"OtherName", [](TSSHDataStream& out) { WriteHead(out, 1, "U"); out.WriteAString("pw"); out.WriteBool(false); }, seWrongDataFormat},
    {"KeyKind2", [](TSSHDataStream& out) {
         out.WriteByte(1); out.WriteAString("u"); out.WriteBool(true); out.WriteBool(false); out.WriteBool(false);
         // The first byte of the embedded key record is its kind. User keys are of kind 1 or 11,
         // so the 2 is refused before the bytes behind it matter.
         out.WriteAString(""); out.WriteBool(true); out.WriteAsString(std::vector<uint8_t>{2, 0, 1, 2});
     }, seWrongDataFormat},
};

class UserPayloads : public testing::TestWithParam<TPayloadCase> {};

TEST_P(UserPayloads, ReadOrRefused) {
    TSSHDataStream out;
    GetParam().Write(out);
    // The name has to equal the one inside the record exactly: "U" in the OtherName case is
    // refused, although lookups in a list ignore letter case.
    auto user = NamedUser("u");
    const int code = ErrorCodeOf([&] { user->LoadFromBytes(out.Data()); });
    EXPECT_EQ(code, GetParam().Code);
    if (code == -1) {
        EXPECT_TRUE(user->GetReady());
        TScSSHClientInfo info;
        // From version 2 on the payload carries the made-up text "digest", which does not belong
        // to "pw". The user passes if the password opens it or if that text came through
        // unchanged.
        EXPECT_TRUE(user->CheckUserPass(info, "pw") || std::string(user->GetHashPassword()) == "digest");
        if (std::string_view(GetParam().Name) == "Version1") {
            // Version 1 stores no digest, so the reader has to work it out from the password it
            // has just read.
            EXPECT_EQ(std::string(user->GetHashPassword()), "1a17b95f4d0cd672e749a782899ee7c3a61ec4c7");
        }
        if (std::string_view(GetParam().Name) == "Version4WithDamagedTail") {
            EXPECT_EQ(user->GetSSHChannelPermissions().Bits(), (1u << cpAllowLocalForwarding) | (1u << cpAllowShell));
        } else {
            // 15 has the four lowest bits set: a record without stored permissions gets these
            // four, so users from older files keep their rights.
            EXPECT_EQ(user->GetSSHChannelPermissions().Bits(), 15u);
        }
    } else {
        // A refused record leaves the user empty and not half filled with the fields read before
        // the error.
        EXPECT_FALSE(user->GetReady());
    }
}

INSTANTIATE_TEST_SUITE_P(Payloads, UserPayloads, testing::ValuesIn(kPayloadCases),
                         [](const auto& info) { return std::string(info.param.Name); });

// User keys: kind 1 (RSA, DSA, public keys), kind 11 (EC private); changing the key in place
// saves the user.
TEST(Users, KeysInUserRecords) {
    TScratchDir dir;
    const std::vector<std::string> keyFiles = {KeysDir() + "/rsa1024.pem", KeysDir() + "/dsa1024.pem",
                                               KeysDir() + "/ec256.pem", test::SourceDir() + "/tests/data/ssh/ecdsa256.key.pub",
                                               test::SourceDir() + "/tests/data/ssh/dsa1024.key.pub",
                                               test::SourceDir() + "/tests/data/ssh/ed25519256.key.pub", CertsDir() + "/ed-keyed.key"};
    TScUserAuthentications byKey;
    byKey.Include(uaPublicKey);
    auto storage = FileStorage(dir.Path());
    auto user = NamedUser("keyed");
    storage->GetUsers()->Add(user);
    // A key is accepted only while public key logon is among the user's authentications, so the
    // set has to be changed first.
    EXPECT_EQ(ErrorCodeOf([&] { user->SetKey(*LoadKeyFile(keyFiles[0])); }), seKeyAuthNotSupported);
    user->SetAuthentications(byKey);
    // One user takes all the keys in turn, so each round also checks that a new key fully replaces
    // one of another algorithm, or a private key by a public one.
    for (const std::string& file : keyFiles) {
        const auto key = LoadKeyFile(file);
        user->GetKey()->Assign(*key);
        user->GetKey()->SaveToStorage();  // the key tells its user, which is written
        auto fresh = FileStorage(dir.Path());
        const auto reread = fresh->GetUsers()->UserByName("keyed");
        // Stops here on null because the lines below use the key; a user without public key logon
        // has none.
        ASSERT_NE(reread->GetKey(), nullptr);
        EXPECT_TRUE(reread->GetKey()->IsEqual(*key)) << file;
        EXPECT_EQ(reread->GetKey()->GetIsPrivate(), key->GetIsPrivate()) << file;
        EXPECT_EQ(reread->GetKey()->ExportSSHPublicBlob(), key->ExportSSHPublicBlob()) << file;
        TScSSHClientInfo info;
        EXPECT_TRUE(reread->CheckUserKey(info, *key)) << file;
    }
    TScSSHClientInfo info;
    // The user holds the last key of the loop by now, so the first one, accepted in its own round,
    // must no longer open it.
    EXPECT_FALSE(user->CheckUserKey(info, *LoadKeyFile(keyFiles[0])));
    user->SetAuthentications({});
    // Taking public key logon away also drops the key, so callers must expect a null pointer from
    // GetKey.
    EXPECT_EQ(user->GetKey(), nullptr);
}

// A list looks names up (letter case ignored) in an index that removals, renames and clears
// keep true: after each, a name finds the item that holds it now, or nothing.
TEST(FileStorage, NameLookupsFollowRemovalsRenamesAndClears) {
    TScratchDir dir;
    auto storage = FileStorage(dir.Path());
    const auto keys = storage->GetKeys();
    // Keeps the added objects so that lookups can be compared by pointer; all three hold the same
    // RSA key, and equal content would not tell them apart.
    std::vector<std::shared_ptr<TScKey>> made;
    for (const char* name : {"a", "b", "c"}) {
        made.push_back(LoadKeyFile(KeysDir() + "/rsa1024.pem"));
        made.back()->SetName(name);
        keys->Add(made.back());
    }
    keys->Remove(*made[0]);
    EXPECT_EQ(keys->FindItem("A"), nullptr);
    // Removing "a" moves "c" from position 2 to 1. An index that kept the old positions would miss
    // it or point past the end.
    EXPECT_EQ(keys->FindItem("C"), made[2]);
    // The removal freed this name, so "b" may take it. Afterwards the index must know "a" as this
    // object and have no entry for "b".
    made[1]->SetName("A");
    EXPECT_EQ(keys->FindItem("a"), made[1]);
    EXPECT_EQ(keys->FindItem("b"), nullptr);
    EXPECT_EQ(ErrorCodeOf([&] { made[2]->SetName("a"); }), seDuplicateObjName);
    keys->Clear();
    EXPECT_EQ(keys->FindItem("a"), nullptr);
    // This key left the list above and can be renamed freely. "c" belonged to another key until
    // Clear, so an entry left in the index would make the Add below fail as a duplicate.
    made[0]->SetName("c");
    keys->Add(made[0]);
    EXPECT_EQ(keys->FindItem("C"), made[0]);
    storage->Invalidate();  // the list is read again from the directory
    // The reread list makes new objects, so only presence and count are checked here and not the
    // pointer.
    ASSERT_NE(storage->GetKeys()->FindItem("c"), nullptr);
    EXPECT_EQ(storage->GetKeys()->GetCount(), 1u);
}

}  // namespace
}  // namespace halvik
