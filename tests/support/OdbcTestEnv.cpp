#include "tests/support/OdbcTestEnv.h"

#include <dlfcn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <utility>
#include <vector>

#include "tests/support/Sanitizers.h"
#include "tests/support/TestPaths.h"

namespace halvik::test {

namespace {

constexpr const char* Unset = "\x01";
constexpr std::array<const char*, 3> IniVariables = {"ODBCSYSINI", "ODBCINSTINI", "ODBCINI"};

// The path of a sanitizer run-time of the compiler that built this file; empty when unknown.
[[maybe_unused]] std::string Runtime(const char* name) {
#if defined(__clang__)
    const char* compiler = "clang++";
#else
    const char* compiler = "g++";
#endif
    std::string path;
    const std::string command = std::string(compiler) + " -print-file-name=" + name + " 2>/dev/null";
    if (FILE* pipe = popen(command.c_str(), "r")) {
        std::array<char, 512> line{};
        if (fgets(line.data(), static_cast<int>(line.size()), pipe) != nullptr) {
            path = line.data();
        }
        pclose(pipe);
    }
    while (!path.empty() && (path.back() == '\n' || path.back() == '\r')) {
        path.pop_back();
    }
    // The compiler answers the bare name when it does not know the file.
    return path.find('/') == std::string::npos ? std::string() : path;
}

// unixODBC reads ODBCSYSINI and ODBCINSTINI once per process and keeps the first folder
// for good (the driver manager and the installer library the driver loads each keep
// their own), so this process always names one link, which points at the folder of the
// newest live set-up. Were it the folder itself, every set-up after the first would be
// read from the first one's folder, long removed.
class TSystemFolderLink {
public:
    TSystemFolderLink() : FPath(BinaryDir() + "/odbc-env-" + std::to_string(getpid())) {}
    ~TSystemFolderLink() { unlink(FPath.c_str()); }

    const std::string& Path() const { return FPath; }

    void Push(const std::string& folder) {
        std::scoped_lock lock(FLock);
        FFolders.push_back(folder);
        PointAt(folder);
    }

    // Points back at the set-up made before `folder`, if one is still live.
    void Pop(const std::string& folder) {
        std::scoped_lock lock(FLock);
        std::erase(FFolders, folder);
        if (FFolders.empty()) {
            unlink(FPath.c_str());
        } else {
            PointAt(FFolders.back());
        }
    }

private:
    // Replaces the link in one step, so that no reader finds it missing.
    void PointAt(const std::string& folder) const {
        const std::string fresh = FPath + ".new";
        unlink(fresh.c_str());
        if (symlink(folder.c_str(), fresh.c_str()) != 0 || rename(fresh.c_str(), FPath.c_str()) != 0) {
            throw std::runtime_error("cannot point " + FPath + " at " + folder);
        }
    }

    const std::string FPath;
    std::mutex FLock;                   // guards FFolders and the link
    std::vector<std::string> FFolders;  // the live set-ups' folders, oldest first
};

TSystemFolderLink& SystemFolderLink() {
    static TSystemFolderLink link;
    return link;
}

// unixODBC also keeps each value it read from odbc.ini or odbcinst.ini for 20 seconds, by
// the logical file name ("ODBC.INI"), section and entry, not by path or time of change: a
// set-up made within 20 s of another would hand the driver the other's entries (another
// port, a data source that was missing). Only a write through the installer library
// clears that, so one is made to a scratch file whenever the set-up changes. The driver
// manager keeps a copy of its own that nothing outside it can clear: it reads only which
// driver a data source names and which library a driver name stands for, and those stay
// the same within a process (see the constructor's comment in the header).
void ClearInstallerCache(const std::string& folder) {
    void* installer = dlopen("libodbcinst.so.2", RTLD_LAZY | RTLD_NOLOAD);
    if (installer == nullptr) {
        return;  // not loaded, so nothing cached
    }
    using TWriteProfileString = int (*)(const char*, const char*, const char*, const char*);
    if (auto write =
            reinterpret_cast<TWriteProfileString>(dlsym(installer, "SQLWritePrivateProfileString"))) {
        const std::string scratch = folder + "/cache-clear.ini";
        write("Cleared", nullptr, nullptr, scratch.c_str());
        std::remove(scratch.c_str());
    }
    dlclose(installer);
}

}  // namespace

TOdbcTestEnv::TOdbcTestEnv(const std::string& driverLibrary, std::string driverName,
                           const TSection& driverEntries, const TSection& managerEntries)
    : FDriverName(std::move(driverName)) {
    std::string pattern = BinaryDir() + "/odbc-env-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the unixODBC set-up under " + BinaryDir());
    }
    FFolder = pattern;
    {
        std::ofstream inst(FFolder + "/odbcinst.ini");
        if (!managerEntries.empty()) {
            inst << "[ODBC]\n";
            for (const auto& [entry, value] : managerEntries) {
                inst << entry << " = " << value << "\n";
            }
            inst << "\n";
        }
        inst << "[" << FDriverName << "]\n"
             << "Description = Halvik ODBC driver for Adaptive Server Enterprise\n"
             << "Driver = " << driverLibrary << "\n";
        for (const auto& [entry, value] : driverEntries) {
            inst << entry << " = " << value << "\n";
        }
    }
    WriteOdbcIni();
    for (const char* variable : IniVariables) {
        const char* previous = std::getenv(variable);
        FSaved.emplace_back(variable, previous ? previous : Unset);
    }
    SystemFolderLink().Push(FFolder);
    setenv("ODBCSYSINI", SystemFolderLink().Path().c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", OdbcIniPath().c_str(), 1);
}

TOdbcTestEnv::~TOdbcTestEnv() {
    for (const auto& [variable, value] : FSaved) {
        if (value == Unset) {
            unsetenv(variable.c_str());
        } else {
            setenv(variable.c_str(), value.c_str(), 1);
        }
    }
    try {
        SystemFolderLink().Pop(FFolder);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "odbc test set-up: %s\n", e.what());
    }
    ClearInstallerCache(FFolder);
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
}

void TOdbcTestEnv::AddDataSource(const std::string& name, const TSection& entries) {
    FDataSources[name] = entries;
    WriteOdbcIni();
}

void TOdbcTestEnv::WriteOdbcIni() const {
    WriteDataSources();
    ClearInstallerCache(FFolder);
}

void TOdbcTestEnv::WriteDataSources() const {
    std::ofstream ini(OdbcIniPath(), std::ios::trunc);
    for (const auto& [name, entries] : FDataSources) {
        ini << "[" << name << "]\n";
        bool hasDriver = false;
        for (const auto& entry : entries) {
            hasDriver = hasDriver || entry.first == "Driver";
        }
        if (!hasDriver) {
            ini << "Driver = " << FDriverName << "\n";
        }
        for (const auto& [entry, value] : entries) {
            ini << entry << " = " << value << "\n";
        }
        ini << "\n";
    }
}

std::string TOdbcTestEnv::ChildEnvironment() const {
    std::string assignments =
        "ODBCSYSINI='" + FFolder + "' ODBCINSTINI=odbcinst.ini ODBCINI='" + OdbcIniPath() + "'";
#if defined(__SANITIZE_ADDRESS__)
    // The child program is not built with the sanitizers, the driver it loads is: their
    // run-times must be in the process before the driver, and the child's own allocations
    // are not ours to check for leaks.
    std::string preload = Runtime("libasan.so");
    const std::string ubsan = Runtime("libubsan.so");
    if (!ubsan.empty()) {
        preload += (preload.empty() ? "" : ":") + ubsan;
    }
    assignments += " LD_PRELOAD='" + preload + "' ASAN_OPTIONS=detect_leaks=0:verify_asan_link_order=0";
#elif defined(HALVIK_UNDER_TSAN) && defined(__clang__)
    assignments += " LD_PRELOAD='" + Runtime("libclang_rt.tsan-x86_64.so") + "'";
#elif defined(HALVIK_UNDER_TSAN)
    assignments += " LD_PRELOAD='" + Runtime("libtsan.so") + "'";
#endif
    return assignments;
}

bool HasIsql() {
    static const bool found = RunCommand("command -v isql").first == 0;
    return found;
}

bool HasPyodbc() {
    static const bool found = RunCommand(std::string(Python) + " -c 'import pyodbc'").first == 0;
    return found;
}

const std::string& FreeTdsLibrary() {
    static const std::string library = [] {
        auto [status, path] = RunCommand("dpkg -L tdsodbc 2>/dev/null | grep '/libtdsodbc.so$'");
        path = path.substr(0, path.find('\n'));
        return status == 0 && std::filesystem::exists(path) ? path : std::string();
    }();
    return library;
}

std::pair<int, std::string> RunIsqlSelect(const TOdbcTestEnv& setup, const std::string& dsn,
                                          const std::string& user, const std::string& password) {
    return RunCommand("echo 'select 4242' | " + setup.ChildEnvironment() + " isql -v -b " + dsn + " " + user + " " +
                      password);
}

std::pair<int, std::string> RunPyodbcSelect(const TOdbcTestEnv& setup, const std::string& dsn,
                                            const std::string& user, const std::string& password) {
    const std::string script = "import pyodbc, sys\n"
                               "try:\n"
                               "    c = pyodbc.connect('DSN=" + dsn + ";UID=" + user + ";PWD=" + password +
                               "', timeout=10)\n"
                               "    print(c.cursor().execute('select 4242').fetchone()[0])\n"
                               "except pyodbc.Error as e:\n"
                               "    print(e.args[0]); print(e.args[1]); sys.exit(1)\n";
    return RunCommand(setup.ChildEnvironment() + " " + Python + " -c \"" + script + "\"");
}

std::pair<int, std::string> RunCommand(const std::string& commandLine) {
    std::string output;
    const std::string command = commandLine + " 2>&1";
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr) {
        return {-1, "cannot start: " + commandLine};
    }
    std::array<char, 4096> chunk{};
    size_t read = 0;
    while ((read = fread(chunk.data(), 1, chunk.size(), pipe)) > 0) {
        output.append(chunk.data(), read);
    }
    const int status = pclose(pipe);
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, output};
}

}  // namespace halvik::test
