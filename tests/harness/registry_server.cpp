/*
 * Starts and controls real helper programs for registry tests, plus the shell, file and socket
 * helpers they share. RegProcess forks a child with its output appended to a log and stops it by
 * pid with TERM, then KILL. TestCA, TokenServer, RegistryServer and ProxyServer write their
 * configuration files into a folder, and each server picks a port with regFreePort, starts its
 * program through RegProcess and waits with regWaitPort until the port accepts connections. Shell
 * work goes through regRun, with paths quoted by regShellQuote. RegistryServer reads its access
 * log back to count requests and find client addresses.
 */
#include "tests/harness/registry_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>

namespace kiv::harness {

namespace fs = std::filesystem;

RegProcess::RegProcess(const std::vector<std::string>& argv, const std::string& logPath, const std::string& cwd) {
    // O_APPEND lets restarts add to one log; O_CLOEXEC keeps this descriptor out of the exec'd
    // program, while the dup2 copies on 1 and 2 stay open.
    int log = open(logPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (log < 0) throw std::runtime_error("open " + logPath);
    pid_t pid = fork();
    if (pid < 0) throw std::runtime_error("fork failed");
    if (pid == 0) {
        dup2(log, 1);
        dup2(log, 2);
        // stdin comes from /dev/null, so the program never reads the test's input.
        int devnull = open("/dev/null", O_RDONLY);
        dup2(devnull, 0);
        // A failed chdir exits with 127, the same as a failed exec, so the parent only sees an
        // early exit.
        if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(127);
        // The child gets a process group of its own, apart from the test runner's.
        setpgid(0, 0);
        std::vector<char*> args;
        for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        // execvp searches PATH, so argv[0] can be a bare name like "busybox"; it only returns on
        // failure, and _exit leaves the parent's copied stdio buffers and handlers untouched.
        execvp(args[0], args.data());
        _exit(127);
    }
    close(log);
    pid_ = pid;
}

bool RegProcess::alive() const {
    if (pid_ <= 0) return false;
    // waitpid with WNOHANG returns 0 while the child runs; any other result means it has exited
    // (and is reaped) or cannot be waited for.
    return waitpid(pid_, nullptr, WNOHANG) == 0;
}

void RegProcess::stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    // Up to 100 checks 50 ms apart, about 5 s, before falling back to SIGKILL and a blocking wait.
    for (int i = 0; i < 100; i++) {
        if (waitpid(pid_, nullptr, WNOHANG) != 0) { pid_ = -1; return; }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    // Setting pid_ to -1 makes a second stop(), including the one in the destructor, do nothing.
    pid_ = -1;
}

std::string regShellQuote(std::string_view s) {
    std::string out = "'";
    for (char c : s) {
        // Each single quote becomes '\'' (close, escaped quote, reopen), e.g. it's becomes
        // 'it'\''s'.
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

int regRun(const std::string& cmd, std::string* out, bool check) {
    // The parentheses make 2>&1 apply to the whole command, including every part of an "a && b"
    // chain.
    std::string full = "(" + cmd + ") 2>&1";
    FILE* p = popen(full.c_str(), "r");
    if (!p) {
        ADD_FAILURE() << "popen " << cmd;
        return -1;
    }
    std::string text;
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) text.append(buf, n);
    int st = pclose(p);
    // Mirrors the shell's convention: a normal exit gives its code, a death by signal gives 128
    // plus the signal, e.g. SIGKILL (9) gives 137.
    int code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
    if (check && code != 0) ADD_FAILURE() << "command failed (" << code << "): " << cmd << "\n" << text;
    // out is filled even when the command failed, so callers can inspect the error text.
    if (out) *out = text;
    return code;
}

// A missing or unreadable file gives an empty string.
std::string regReadFile(const std::string& path) {
    std::ifstream f(path, std::ios::binary);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
}

void regWriteFile(const std::string& path, std::string_view data, mode_t mode) {
    {
        // The inner scope closes the stream, flushing the data before chmod runs.
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f << data;
    }
    // chmod sets the mode even on an existing file, where creation flags would not; TokenServer
    // relies on this for its 0755 CGI.
    chmod(path.c_str(), mode);
}

// A colon in host selects IPv6, e.g. "::1". Binding port 0 lets the kernel pick a port, read back
// with getsockname; the socket is then closed, freeing the port for the server.
int regFreePort(const std::string& host) {
    bool v6 = host.find(':') != std::string::npos;
    int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int port = 0;
    if (v6) {
        sockaddr_in6 a{};
        a.sin6_family = AF_INET6;
        inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t l = sizeof a;
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
            port = ntohs(a.sin6_port);
        }
    } else {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        inet_pton(AF_INET, host.c_str(), &a.sin_addr);
        if (bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
            socklen_t l = sizeof a;
            getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
            port = ntohs(a.sin_port);
        }
    }
    close(s);
    // A failed bind leaves port at 0 and ends in this exception.
    if (port == 0) throw std::runtime_error("no free port on " + host);
    return port;
}

bool regWaitPort(const std::string& host, int port, int timeoutMs) {
    bool v6 = host.find(':') != std::string::npos;
    auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < end) {
        // A fresh socket per attempt, since one whose connect failed cannot be reused; with the
        // default 10 s and 20 ms pauses that is up to about 500 tries.
        int s = socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int rc;
        if (v6) {
            sockaddr_in6 a{};
            a.sin6_family = AF_INET6;
            a.sin6_port = htons(port);
            inet_pton(AF_INET6, host.c_str(), &a.sin6_addr);
            rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        } else {
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            inet_pton(AF_INET, host.c_str(), &a.sin_addr);
            rc = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
        }
        close(s);
        if (rc == 0) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// ---- CA ----

TestCA::TestCA(const std::string& dir) : dir_(dir) {
    // Writes a self-signed CA certificate and unencrypted key as ca.crt and ca.key, the fixed
    // names issue() and certFile() rely on; the CA basic constraint and keyCertSign usage let it
    // sign the issued certificates.
    fs::create_directories(dir);
    regRun("cd " + regShellQuote(dir) +
           " && openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout ca.key -out ca.crt"
           " -days 2 -subj /CN=kiv-test-ca -addext basicConstraints=critical,CA:TRUE"
           " -addext keyUsage=critical,keyCertSign,cRLSign");
}

void TestCA::issue(const std::string& name, const std::string& san) const {
    std::string d = regShellQuote(dir_);
    regWriteFile(dir_ + "/" + name + ".ext", "subjectAltName=" + san + "\nextendedKeyUsage=serverAuth\n");
    // Makes a new key and signing request, then signs it with the CA; -CAcreateserial creates the
    // serial file on the first issue.
    regRun("cd " + d + " && openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -keyout " + name +
           ".key -out " + name + ".csr -subj /CN=" + name + " && openssl x509 -req -in " + name +
           ".csr -CA ca.crt -CAkey ca.key -CAcreateserial -days 2 -out " + name + ".crt -extfile " + name + ".ext");
}

// ---- token realm ----

namespace {

// Mints an RS256 JWT with the signer's certificate in x5c, granting pull on one repository.
const char* kTokenCGI = R"(#!/bin/sh
D=%DIR%
echo "$QUERY_STRING" >> "$D/requests.log"
b64url() { /usr/bin/base64 -w0 | /usr/bin/tr '+/' '-_' | /usr/bin/tr -d '='; }
now=$(/bin/date +%s)
repo=$(/bin/cat "$D/grant")
x5c=$(/bin/cat "$D/signer.der.b64")
h=$(printf '{"alg":"RS256","typ":"JWT","x5c":["%s"]}' "$x5c" | b64url)
c=$(printf '{"iss":"kiv-test-issuer","sub":"tester","aud":"kiv-test-registry","exp":%d,"nbf":%d,"iat":%d,"jti":"j%d","access":[{"type":"repository","name":"%s","actions":["pull"]}]}' $((now+600)) $((now-60)) $now $$ "$repo" | b64url)
s=$(printf '%s.%s' "$h" "$c" | /usr/bin/openssl dgst -sha256 -sign "$D/signer.key" | b64url)
printf 'Content-Type: application/json\r\n\r\n{"token":"%s.%s.%s"}\n' "$h" "$c" "$s"
)";

}  // namespace

TokenServer::TokenServer(const std::string& dir, const std::string& user, const std::string& password,
                         const std::string& grantRepository, const std::string& host)
    : dir_(dir), host_(host) {
    fs::create_directories(dir + "/www/cgi-bin");
    std::string d = regShellQuote(dir);
    // The DER certificate in base64 becomes the x5c header of each token, and signer.crt is the
    // bundle the registry trusts for those signatures.
    regRun("cd " + d + " && openssl req -x509 -newkey rsa:2048 -nodes -keyout signer.key -out signer.crt -days 2"
           " -subj /CN=kiv-test-token-signer && openssl x509 -in signer.crt -outform DER | base64 -w0 > signer.der.b64");
    regWriteFile(dir + "/grant", grantRepository);
    std::string cgi = kTokenCGI;
    // Replaces the five-character placeholder once with the quoted folder, so the script's D=
    // assignment stays one shell word.
    cgi.replace(cgi.find("%DIR%"), 5, regShellQuote(dir));
    // Mode 0755 so httpd can execute it as a CGI program.
    regWriteFile(dir + "/www/cgi-bin/token", cgi, 0755);
    // Protects /cgi-bin with Basic credentials in busybox httpd's "path:user:password" form.
    regWriteFile(dir + "/httpd.conf", "/cgi-bin:" + user + ":" + password + "\n");
    // Starts the log empty, so requests() lists only requests made after construction; the CGI
    // appends one query string per request.
    regWriteFile(dir + "/requests.log", "");
    port_ = regFreePort(host);
    // -f keeps httpd in the foreground, so the pid that stop() signals is httpd itself.
    proc_ = RegProcess({"busybox", "httpd", "-f", "-p", host + ":" + std::to_string(port_), "-h", dir + "/www", "-c",
                        dir + "/httpd.conf"},
                       dir + "/httpd.log");
    if (!regWaitPort(host, port_)) ADD_FAILURE() << "token server did not start: " << regReadFile(dir + "/httpd.log");
}

std::string TokenServer::realm() const {
    return "http://" + host_ + ":" + std::to_string(port_) + "/cgi-bin/token";
}

std::vector<std::string> TokenServer::requests() const {
    std::vector<std::string> out;
    std::istringstream in(regReadFile(dir_ + "/requests.log"));
    for (std::string line; std::getline(in, line);) out.push_back(line);
    return out;
}

// ---- registry ----

RegistryServer::RegistryServer(const std::string& dir, const RegistryOptions& opt) : dir_(dir), host_(opt.host) {
    // Builds the YAML by hand; an IPv6 host is bracketed in the listen address, e.g. "[::1]:PORT".
    // The access log is enabled because countRequests and remoteAddrs parse it, and a token realm
    // takes precedence over htpasswd.
    fs::create_directories(dir + "/storage");
    port_ = regFreePort(host_);
    bool v6 = host_.find(':') != std::string::npos;
    std::string listen = (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
    std::string cfg = "version: 0.1\n"
                      "log:\n  level: info\n  accesslog:\n    disabled: false\n"
                      "storage:\n  filesystem:\n    rootdirectory: " + dir + "/storage\n"
                      "  delete:\n    enabled: true\n"
                      "http:\n  addr: \"" + listen + "\"\n  secret: kiv-test-secret\n";
    if (!opt.tlsCert.empty()) cfg += "  tls:\n    certificate: " + opt.tlsCert + "\n    key: " + opt.tlsKey + "\n";
    if (opt.token)
        cfg += "auth:\n  token:\n    realm: " + opt.token->realm() + "\n    service: " + opt.token->service() +
               "\n    issuer: " + opt.token->issuer() + "\n    rootcertbundle: " + opt.token->rootCertBundle() + "\n";
    else if (opt.htpasswd)
        // A missing file is created by the registry with a random password: only the challenge matters here.
        cfg += "auth:\n  htpasswd:\n    realm: kiv-basic\n    path: " + dir + "/htpasswd\n";
    regWriteFile(dir + "/config.yml", cfg);
    std::error_code ec;
    // The error_code overload lets the removal pass quietly when no log exists yet.
    fs::remove(dir + "/registry.log", ec);  // a restart on the same storage counts afresh
    // docker-registry must be found on PATH.
    proc_ = RegProcess({"docker-registry", "serve", dir + "/config.yml"}, dir + "/registry.log");
    if (!regWaitPort(host_, port_)) ADD_FAILURE() << "registry did not start: " << log();
}

std::string RegistryServer::addr() const {
    bool v6 = host_.find(':') != std::string::npos;
    return (v6 ? "[" + host_ + "]" : host_) + ":" + std::to_string(port_);
}

std::string RegistryServer::log() const { return regReadFile(dir_ + "/registry.log"); }

// Counts only GET lines, skipping any line with a level= field; the request line is taken from its
// opening quote to the next quote, e.g. needle "/blobs/" counts each GET of a blob.
int RegistryServer::countRequests(std::string_view needle) const {
    std::istringstream in(log());
    int n = 0;
    for (std::string line; std::getline(in, line);) {
        auto q = line.find("\"GET ");
        if (q == std::string::npos || line.find("level=") != std::string::npos) continue;
        auto end = line.find('"', q + 1);
        if (line.substr(q, end - q).find(needle) != std::string::npos) n++;
    }
    return n;
}

std::vector<std::string> RegistryServer::remoteAddrs(std::string_view needle) const {
    std::vector<std::string> out;
    std::istringstream in(log());
    for (std::string line; std::getline(in, line);) {
        if (line.find("msg=\"response completed\"") == std::string::npos) continue;
        auto uri = line.find("http.request.uri=");
        auto addr = line.find("http.request.remoteaddr=\"");
        if (uri == std::string::npos || addr == std::string::npos) continue;
        // The URI field runs from its name to the next space.
        std::string u = line.substr(uri, line.find(' ', uri) - uri);
        if (u.find(needle) == std::string::npos) continue;
        addr += 24;
        out.push_back(line.substr(addr, line.find('"', addr) - addr));
    }
    return out;
}

std::string RegistryServer::blobPath(std::string_view digest) const {
    // With no colon, find gives npos and npos + 1 wraps to 0, so the whole string is taken as hex.
    std::string hex(digest.substr(digest.find(':') + 1));
    // Storage keeps a blob under a folder named by its first two hex digits, e.g. "sha256:abcd…"
    // maps to blobs/sha256/ab/abcd…/data.
    return storage() + "/docker/registry/v2/blobs/sha256/" + hex.substr(0, 2) + "/" + hex + "/data";
}

// ---- proxy ----

ProxyServer::ProxyServer(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& hostNames)
    : dir_(dir) {
    fs::create_directories(dir);
    port_ = regFreePort();
    // The file replaces /etc/hosts outright inside the namespace, so localhost must be listed
    // again.
    std::string hosts = "127.0.0.1 localhost\n";
    for (const auto& [ip, name] : hostNames) hosts += ip + " " + name + "\n";
    regWriteFile(dir + "/hosts", hosts);
    // tinyproxy listens on and accepts clients only from 127.0.0.1.
    regWriteFile(dir + "/tinyproxy.conf", "Port " + std::to_string(port_) +
                                              "\nListen 127.0.0.1\nTimeout 60\nAllow 127.0.0.1\nLogLevel Info\n"
                                              "MaxClients 20\n");
    // The bind mount lives and dies with the private mount namespace of this one process.
    proc_ = RegProcess({"unshare", "--mount", "--propagation", "private", "sh", "-c",
                        "mount --bind " + regShellQuote(dir + "/hosts") + " /etc/hosts && exec tinyproxy -d -c " +
                            regShellQuote(dir + "/tinyproxy.conf")},
                       dir + "/proxy.log");
    if (!regWaitPort("127.0.0.1", port_)) ADD_FAILURE() << "proxy did not start: " << log();
}

std::string ProxyServer::log() const { return regReadFile(dir_ + "/proxy.log"); }

}  // namespace kiv::harness
