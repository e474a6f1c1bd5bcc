#include "tests/support/OdbcTestEnv.h"

#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <stdexcept>
#include <utility>

#include "tests/support/TestPaths.h"

namespace halvik::test {

namespace {

constexpr const char* Unset = "\x01";
constexpr std::array<const char*, 3> IniVariables = {"ODBCSYSINI", "ODBCINSTINI", "ODBCINI"};

[[maybe_unused]] std::string Runtime(const char* name) {
    std::string path;
    const std::string command = std::string("g++ -print-file-name=") + name + " 2>/dev/null";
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
    // g++ answers the bare name when it does not know the file.
    return path.find('/') == std::string::npos ? std::string() : path;
}

std::string MakeFolder() {
    std::string pattern = BinaryDir() + "/odbc-env-XXXXXX";
    if (mkdtemp(pattern.data()) == nullptr) {
        throw std::runtime_error("cannot make a folder for the unixODBC set-up under " + BinaryDir());
    }
    return pattern;
}

// The ini files of every set-up of the process, in one folder for the process's life: unixODBC
// takes the ini paths from the environment once and reads the files again when its cache of
// them runs out (after about 20 seconds), so a set-up's own folder, gone with the set-up, left
// later connects without their data source (IM002).
struct TSharedIni {
    std::mutex Lock;  // guards Live and the files
    std::string Folder = MakeFolder();
    std::vector<const TOdbcTestEnv*> Live;
    ~TSharedIni() {
        std::error_code ignored;
        std::filesystem::remove_all(Folder, ignored);
    }
};

TSharedIni& SharedIni() {
    static TSharedIni shared;
    return shared;
}

}  // namespace

TOdbcTestEnv::TOdbcTestEnv(const std::string& driverLibrary, std::string driverName)
    : FFolder(MakeFolder()), FDriverName(std::move(driverName)), FDriverLibrary(driverLibrary) {
    {
        TSharedIni& shared = SharedIni();
        std::scoped_lock lock(shared.Lock);
        shared.Live.push_back(this);
    }
    WriteOdbcIni();
    for (const char* variable : IniVariables) {
        const char* previous = std::getenv(variable);
        FSaved.emplace_back(variable, previous ? previous : Unset);
    }
    setenv("ODBCSYSINI", SharedIni().Folder.c_str(), 1);
    setenv("ODBCINSTINI", "odbcinst.ini", 1);
    setenv("ODBCINI", OdbcIniPath().c_str(), 1);
}

std::string TOdbcTestEnv::OdbcIniPath() const { return SharedIni().Folder + "/odbc.ini"; }

TOdbcTestEnv::~TOdbcTestEnv() {
    for (const auto& [variable, value] : FSaved) {
        if (value == Unset) {
            unsetenv(variable.c_str());
        } else {
            setenv(variable.c_str(), value.c_str(), 1);
        }
    }
    {
        TSharedIni& shared = SharedIni();
        std::scoped_lock lock(shared.Lock);
        shared.Live.erase(std::remove(shared.Live.begin(), shared.Live.end(), this), shared.Live.end());
    }
    WriteOdbcIni();
    std::error_code ignored;
    std::filesystem::remove_all(FFolder, ignored);
}

void TOdbcTestEnv::AddDataSource(const std::string& name, const TSection& entries) {
    FDataSources[name] = entries;
    WriteOdbcIni();
}

// Both files list what the live set-ups of the process give, a later set-up's data source or
// driver in place of an earlier one's of the same name.
void TOdbcTestEnv::WriteOdbcIni() const {
    TSharedIni& shared = SharedIni();
    std::scoped_lock lock(shared.Lock);
    std::map<std::string, std::string> drivers;  // name -> library
    std::map<std::string, std::pair<const TOdbcTestEnv*, const TSection*>> sources;
    for (const TOdbcTestEnv* env : shared.Live) {
        drivers[env->FDriverName] = env->FDriverLibrary;
        for (const auto& [name, entries] : env->FDataSources) {
            sources[name] = {env, &entries};
        }
    }
    std::ofstream inst(shared.Folder + "/odbcinst.ini", std::ios::trunc);
    for (const auto& [name, library] : drivers) {
        inst << "[" << name << "]\n"
             << "Description = Halvik ODBC driver for Adaptive Server Enterprise\n"
             << "Driver = " << library << "\n\n";
    }
    std::ofstream ini(shared.Folder + "/odbc.ini", std::ios::trunc);
    for (const auto& [name, source] : sources) {
        const auto& [env, entries] = source;
        ini << "[" << name << "]\n";
        bool hasDriver = false;
        for (const auto& entry : *entries) {
            hasDriver = hasDriver || entry.first == "Driver";
        }
        if (!hasDriver) {
            ini << "Driver = " << env->FDriverName << "\n";
        }
        for (const auto& [entry, value] : *entries) {
            ini << entry << " = " << value << "\n";
        }
        ini << "\n";
    }
}

std::string TOdbcTestEnv::ChildEnvironment() const {
    std::string assignments =
        "ODBCSYSINI='" + SharedIni().Folder + "' ODBCINSTINI=odbcinst.ini ODBCINI='" + OdbcIniPath() + "'";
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
#elif defined(__SANITIZE_THREAD__)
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
