#include "tests/harness/testroot.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <functional>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>
#include <sys/stat.h>
#include <unistd.h>

#include "common/fs.h"

namespace kivtest {

namespace fs = std::filesystem;

void writeFile(const std::string& path, const std::string& data, int mode) {
    fs::create_directories(fs::path(path).parent_path());
    ::unlink(path.c_str());
    kiv::Fd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode));
    if (!fd || !kiv::writeAll(fd.get(), data)) throw std::runtime_error("write " + path);
    ::fchmod(fd.get(), mode_t(mode));
}

namespace {

std::string commandOutput(const std::string& cmd) {
    std::unique_ptr<FILE, int (*)(FILE*)> p(::popen(cmd.c_str(), "r"), ::pclose);
    if (!p) return "";
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p.get())) > 0) out.append(buf, n);
    return out;
}

void copyFile(const std::string& from, const std::string& to) {
    fs::create_directories(fs::path(to).parent_path());
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
}

// Copies a dynamically linked program with the libraries ldd names for it.
void copyProgram(const std::string& root, const std::string& program) {
    copyFile(program, root + program);
    std::istringstream ldd(commandOutput("ldd " + program));
    std::string line;
    while (std::getline(ldd, line)) {
        std::string lib;
        if (auto arrow = line.find("=> "); arrow != std::string::npos) lib = line.substr(arrow + 3);
        else lib = line.substr(line.find_first_not_of(" \t"));
        lib = lib.substr(0, lib.find(' '));
        if (lib.empty() || lib[0] != '/') continue;
        copyFile(lib, root + lib);
        // The loader path (/lib64/...) is the one programs name; also keep the file under its real name.
        std::error_code ec;
        auto real = fs::canonical(lib, ec);
        if (!ec && real.string() != lib) copyFile(real.string(), root + real.string());
    }
}

void buildBusybox(const std::string& root, bool userTools) {
    for (const char* d : {"bin", "sbin", "usr/bin", "usr/sbin", "etc", "root", "home", "proc", "dev", "sys", "run",
                          "var", "opt/tarvik/bin"})
        fs::create_directories(root + "/" + d);
    fs::create_directories(root + "/tmp");
    ::chmod((root + "/tmp").c_str(), 01777);
    ::chmod((root + "/root").c_str(), 0700);
    copyFile("/bin/busybox", root + "/bin/busybox");
    std::istringstream applets(commandOutput("/bin/busybox --list-full"));
    std::string a;
    while (std::getline(applets, a)) {
        if (a.empty() || a == "bin/busybox") continue;
        std::error_code ec;
        fs::create_directories(fs::path(root + "/" + a).parent_path());
        fs::create_symlink("/bin/busybox", root + "/" + a, ec);
    }
    writeFile(root + "/etc/passwd", "root:x:0:0:root:/root:/bin/sh\n");
    writeFile(root + "/etc/group", "root:x:0:\n");
    writeFile(root + "/etc/shadow", "root:*:19000:0:99999:7:::\n", 0640);
    if (userTools) {
        // busybox's own adduser/addgroup links are not what kivd looks for; the real tools are.
        copyProgram(root, "/usr/sbin/useradd");
        copyProgram(root, "/usr/sbin/groupadd");
        copyFile("/etc/login.defs", root + "/etc/login.defs");
        if (fs::exists("/etc/default/useradd")) copyFile("/etc/default/useradd", root + "/etc/default/useradd");
        fs::create_directories(root + "/etc/sudoers.d");
        ::chmod((root + "/etc/sudoers.d").c_str(), 0750);
    }
}

struct Roots {
    std::unique_ptr<TempDir> plain, tools;
};

}  // namespace

const std::string& busyboxRoot(bool userTools) {
    static Roots r;
    auto& slot = userTools ? r.tools : r.plain;
    if (!slot) {
        slot = std::make_unique<TempDir>(userTools ? "kivtest-root-tools" : "kivtest-root");
        buildBusybox(slot->path(), userTools);
    }
    return slot->path();
}

}  // namespace kivtest
