#include "odbc/ODBC_DSN.h"

#include <dlfcn.h>

#include <algorithm>
#include <array>

#include "crypto/SecureMemory.h"

namespace halvik {

namespace {

constexpr std::array<const char*, 8> InstallerFunctionNames = {
    "SQLInstallerError",
    "SQLPostInstallerError",
    "SQLConfigDataSource",
    "SQLValidDSN",
    "SQLWriteDSNToIni",
    "SQLRemoveDSNFromIni",
    "SQLWritePrivateProfileString",
    "SQLGetPrivateProfileString",
};

// The installer's C signature (unixODBC odbcinst.h).
using TGetPrivateProfileString = int (*)(const char* section, const char* entry, const char* defaultValue,
                                         char* buffer, int bufferSize, const char* fileName);

constexpr const char* ProfileFileName = "odbc.ini";

// One entry of a section. entry null lists the section's entry names.
std::string GetProfileString(TGetPrivateProfileString getProfile, const std::string& section,
                             const char* entry) {
    std::array<char, TODBCDSN::ProfileBufferSize> buffer{};
    const int read = getProfile(section.c_str(), entry, "", buffer.data(), static_cast<int>(buffer.size()),
                                ProfileFileName);
    if (read <= 0) {
        return {};
    }
    const auto length = std::min(static_cast<size_t>(read), buffer.size());
    std::string value(buffer.data(), length);
    // Entries hold passwords: no copy stays behind on the stack.
    SecureWipe(buffer.data(), buffer.size());
    return value;
}

// Appends piece to text so that no unwiped copy of text is left in freed memory when the
// string has to grow.
void AppendWiping(std::string& text, std::string_view piece) {
    if (text.size() + piece.size() > text.capacity()) {
        std::string grown;
        grown.reserve(2 * (text.size() + piece.size()));
        grown = text;
        SecureWipe(text.data(), text.size());
        text.swap(grown);
    }
    text += piece;
}

// Serialises the loads and unloads made here. The dynamic loader locks itself, but the thread
// sanitizer cannot see that lock and would take a library released on one thread while
// another loads one for a race; the lock costs nothing on the reading path.
std::mutex& DynamicLoaderLock() {
    static std::mutex lock;
    return lock;
}

}  // namespace

TLoadedLibrary::~TLoadedLibrary() {
    if (FModule != nullptr) {
        std::scoped_lock lock(DynamicLoaderLock());
        dlclose(FModule);
    }
}

TODBCLibLoader::~TODBCLibLoader() = default;

std::shared_ptr<const TLoadedLibrary> TODBCLibLoader::Acquire() {
    std::scoped_lock lock(FLock);
    if (FLibrary) {
        return FLibrary;
    }
    const std::string name = LibraryNameLocked();
    const std::string path = GetLibraryPath() + name;
    void* module = nullptr;
    std::vector<void*> functions;
    {
        std::scoped_lock loaderLock(DynamicLoaderLock());
        module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL | (KeepMapped() ? RTLD_NODELETE : 0));
        if (module == nullptr) {
            return nullptr;
        }
        for (const char* function : FunctionNames()) {
            functions.push_back(dlsym(module, function));
        }
    }
    FLibrary = std::make_shared<const TLoadedLibrary>(module, std::move(functions));
    FName = name;
    return FLibrary;
}

bool TODBCLibLoader::IsLoaded() {
    return Acquire() != nullptr;
}

std::string TODBCLibLoader::GetConfiguredName() const {
    std::scoped_lock lock(FLock);
    return FName;
}

void TODBCLibLoader::SetLibraryName(std::string name) {
    std::shared_ptr<const TLoadedLibrary> previous;
    {
        std::scoped_lock lock(FLock);
        if (name == FName) {
            return;
        }
        previous.swap(FLibrary);
        FName = std::move(name);
    }
    // previous is released here, outside the lock: the library is closed now unless a
    // reader still holds it, in which case that reader closes it when done.
}

std::string TODBCLibLoader::GetLibraryName() const {
    std::scoped_lock lock(FLock);
    return LibraryNameLocked();
}

std::string TODBCLibLoader::LibraryNameLocked() const {
    return FName.empty() ? std::string(DefaultLibraryName()) : FName;
}

std::span<const char* const> TODBCDSN::FunctionNames() const {
    return InstallerFunctionNames;
}

std::optional<std::string> TODBCDSN::ReadDSNSettings(std::string_view name,
                                                     std::span<const TSettingKey> keys) {
    const std::shared_ptr<const TLoadedLibrary> library = Acquire();
    if (!library) {
        return std::nullopt;
    }
    const auto getProfile =
        reinterpret_cast<TGetPrivateProfileString>(library->Function(ifGetPrivateProfileString));
    if (getProfile == nullptr) {
        return std::nullopt;
    }
    const std::string section(name);
    if (GetProfileString(getProfile, section, nullptr).empty()) {
        return std::nullopt;
    }
    std::string settings;
    for (const TSettingKey& key : keys) {
        if (key.Name.empty() || key.Name == "DRIVER") {
            continue;
        }
        std::string foundName(key.Name);
        std::string value = GetProfileString(getProfile, section, foundName.c_str());
        for (size_t i = 0; value.empty() && i < key.Synonyms.size(); ++i) {
            foundName.assign(key.Synonyms[i]);
            value = GetProfileString(getProfile, section, foundName.c_str());
        }
        if (value.empty()) {
            continue;
        }
        std::string quoted = QuoteSettingValue(value);
        AppendWiping(settings, foundName);
        AppendWiping(settings, "=");
        AppendWiping(settings, quoted);
        AppendWiping(settings, ";");
        SecureWipe(quoted.data(), quoted.size());
        SecureWipe(value.data(), value.size());
    }
    return settings;
}

void TODBCDSN::ApplyConfigLibrary(const std::string& name) {
    if (!name.empty() && !IsLoaded()) {
        SetLibraryName(name);
    }
}

std::string QuoteSettingValue(std::string_view value) {
    // Braces would open a braced value and outer blanks would be trimmed when the text is
    // read again: such values are quoted too, so that every value reads back unchanged.
    constexpr std::string_view Blanks = " \t\r\n";
    const bool outerBlank = !value.empty() && (Blanks.find(value.front()) != std::string_view::npos ||
                                               Blanks.find(value.back()) != std::string_view::npos);
    if (!outerBlank && value.find_first_of("\";={}") == std::string_view::npos) {
        return std::string(value);
    }
    std::string quoted;
    quoted.reserve(value.size() + 2);
    quoted += '"';
    for (const char c : value) {
        if (c == '"') {
            quoted += '"';
        }
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

}  // namespace halvik
