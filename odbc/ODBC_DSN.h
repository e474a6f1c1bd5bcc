#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvik {

// A library loaded with dlopen and the entry points bound from it. Unloaded (dlclose) when
// the last holder lets go, so a reader that holds it keeps the code it calls mapped.
class TLoadedLibrary {
public:
    TLoadedLibrary(void* module, std::vector<void*> functions) noexcept
        : FModule(module), FFunctions(std::move(functions)) {}
    ~TLoadedLibrary();

    TLoadedLibrary(const TLoadedLibrary&) = delete;
    TLoadedLibrary& operator=(const TLoadedLibrary&) = delete;

    // The entry point bound at position index of the loader's name list; null when the
    // library lacks it.
    void* Function(size_t index) const noexcept {
        return index < FFunctions.size() ? FFunctions[index] : nullptr;
    }

private:
    void* FModule;
    std::vector<void*> FFunctions;
};

// Loads a library by name on first use and binds its entry points by name.
// Shared by the connections of one environment; every operation is thread-safe.
// Lock order: FLock, then the process-wide lock around dlopen and dlclose.
class TODBCLibLoader {
public:
    virtual ~TODBCLibLoader();

    // Loads the library when needed; true when it is loaded.
    bool IsLoaded();
    // The loaded library, loading it when needed; null when it cannot be loaded. The caller
    // may use the library without any lock for as long as it holds the result.
    std::shared_ptr<const TLoadedLibrary> Acquire();
    // The configured name; empty means the subclass's default.
    std::string GetConfiguredName() const;
    // A different name unloads the current library (once its readers are done); the next
    // use loads the named one.
    void SetLibraryName(std::string name);
    // The file name that is (or will be) loaded.
    std::string GetLibraryName() const;

protected:
    // The name loaded when none is configured.
    virtual std::string_view DefaultLibraryName() const = 0;
    // A folder placed before the name; empty to search the library path.
    virtual std::string GetLibraryPath() const = 0;
    // The entry points bound after loading, in order.
    virtual std::span<const char* const> FunctionNames() const = 0;
    // True to leave the library mapped when it is let go (RTLD_NODELETE).
    virtual bool KeepMapped() const { return false; }

private:
    std::string LibraryNameLocked() const;

    mutable std::mutex FLock;  // guards FLibrary and FName
    std::shared_ptr<const TLoadedLibrary> FLibrary;
    std::string FName;
};

// One key of the connection settings as a data source's section may spell it: its name
// and its synonyms, tried in order.
struct TSettingKey {
    std::string_view Name;
    std::span<const std::string_view> Synonyms;
};

// The unixODBC installer library (libodbcinst) through which the driver reads data-source
// sections of "odbc.ini". Owned by the environment.
class TODBCDSN : public TODBCLibLoader {
public:
    // Entry points in binding order; only SQLGetPrivateProfileString is called.
    enum TInstallerFunction : size_t {
        ifInstallerError,
        ifPostInstallerError,
        ifConfigDataSource,
        ifValidDSN,
        ifWriteDSNToIni,
        ifRemoveDSNFromIni,
        ifWritePrivateProfileString,
        ifGetPrivateProfileString,
    };

    // Size of the buffer one entry is read into; longer values are cut by the library.
    static constexpr size_t ProfileBufferSize = 4096;

    // The settings of data source name as connection-string text: for every key (except
    // DRIVER) found in the section under its name or a synonym, that name, "=", the value
    // quoted when needed, and ";". Empty optional when the library cannot be loaded, lacks
    // SQLGetPrivateProfileString, or has no such section.
    std::optional<std::string> ReadDSNSettings(std::string_view name, std::span<const TSettingKey> keys);

    // The "ConfigLibrary" setting: takes effect only when the current library cannot be
    // loaded; then the named one is used from the next lookup on.
    void ApplyConfigLibrary(const std::string& name);

protected:
    std::string_view DefaultLibraryName() const override { return "libodbcinst.so.2"; }
    std::string GetLibraryPath() const override { return {}; }
    std::span<const char* const> FunctionNames() const override;
    // libodbcinst keeps caches in globals that it never frees: unmapping it would lose that
    // memory each time an environment goes, so it stays mapped once loaded.
    bool KeepMapped() const override { return true; }
};

// A settings value as connection-string text: in double quotes, inner double quotes doubled,
// when it holds a double quote, ";", "=", "{" or "}" or begins or ends with a blank;
// otherwise as it is.
std::string QuoteSettingValue(std::string_view value);

}  // namespace halvik
