// Real peers for registry tests: a docker-registry on loopback with a throwaway config and
// storage, a bearer-token realm (busybox httpd + a CGI that mints JWTs with the openssl command
// line), a test CA for TLS, and a tinyproxy CONNECT proxy. Each object stops what it started,
// by pid, and removes its folder.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

namespace kiv::harness {

// A background process with its output in a log file; stopped (TERM, then KILL) by pid.
class RegProcess {
public:
    RegProcess() = default;
    RegProcess(const std::vector<std::string>& argv, const std::string& logPath, const std::string& cwd = "");
    ~RegProcess() { stop(); }
    RegProcess(RegProcess&& o) noexcept : pid_(o.pid_) { o.pid_ = -1; }
    RegProcess& operator=(RegProcess&& o) noexcept { stop(); pid_ = o.pid_; o.pid_ = -1; return *this; }
    pid_t pid() const { return pid_; }
    bool alive() const;
    void stop();
private:
    pid_t pid_ = -1;
};

// Runs a shell command; returns its exit status and fills out with stdout+stderr. Fails the
// current test (ADD_FAILURE) when check is set and the status is not 0.
int regRun(const std::string& cmd, std::string* out = nullptr, bool check = true);
std::string regShellQuote(std::string_view s);
std::string regReadFile(const std::string& path);
void regWriteFile(const std::string& path, std::string_view data, mode_t mode = 0644);

// A TCP port free on host at the time of the call.
int regFreePort(const std::string& host = "127.0.0.1");
// Waits until host:port accepts connections (true) or timeoutMs passes.
bool regWaitPort(const std::string& host, int port, int timeoutMs = 10000);

// A test certificate authority and server certificates it signs (EC P-256, two days).
class TestCA {
public:
    explicit TestCA(const std::string& dir);
    std::string certFile() const { return dir_ + "/ca.crt"; }
    // Writes NAME.crt and NAME.key with the given subjectAltName ("IP:127.0.0.2,DNS:x").
    void issue(const std::string& name, const std::string& san) const;
    std::string cert(const std::string& name) const { return dir_ + "/" + name + ".crt"; }
    std::string key(const std::string& name) const { return dir_ + "/" + name + ".key"; }
private:
    std::string dir_;
};

// The bearer-token realm: GET /cgi-bin/token behind Basic credentials (user:password); every
// token grants pull on one repository only, whatever the request's scope. Each request is logged
// as one line "QUERY_STRING" in requestsLog().
class TokenServer {
public:
    TokenServer(const std::string& dir, const std::string& user, const std::string& password,
                const std::string& grantRepository, const std::string& host = "127.0.0.1");
    std::string realm() const;
    std::string issuer() const { return "kiv-test-issuer"; }
    std::string service() const { return "kiv-test-registry"; }
    std::string rootCertBundle() const { return dir_ + "/signer.crt"; }
    std::vector<std::string> requests() const;
    int port() const { return port_; }
private:
    std::string dir_, host_;
    int port_ = 0;
    RegProcess proc_;
};

struct RegistryOptions {
    std::string host = "127.0.0.1";  // "::1" for IPv6
    const TokenServer* token = nullptr;
    bool htpasswd = false;
    std::string tlsCert{};
    std::string tlsKey{};
};

class RegistryServer {
public:
    explicit RegistryServer(const std::string& dir, const RegistryOptions& opt = {});
    // "127.0.0.1:PORT" or "[::1]:PORT", the registry part of a reference.
    std::string addr() const;
    int port() const { return port_; }
    std::string storage() const { return dir_ + "/storage"; }
    std::string log() const;
    // Number of requests in the access log whose request line contains needle.
    int countRequests(std::string_view needle) const;
    // The client address (host:port) of each completed request whose URI contains needle, in order:
    // one port for several requests means one kept-alive connection.
    std::vector<std::string> remoteAddrs(std::string_view needle) const;
    // The file of a blob in storage, for tampering.
    std::string blobPath(std::string_view digest) const;
private:
    std::string dir_, host_;
    int port_ = 0;
    RegProcess proc_;
};

// tinyproxy on 127.0.0.1, inside a private mount namespace whose /etc/hosts maps each given
// name to its loopback address: requests for those names must go through it to arrive anywhere.
class ProxyServer {
public:
    // hosts: pairs of (loopback address, name)
    ProxyServer(const std::string& dir, const std::vector<std::pair<std::string, std::string>>& hosts);
    std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
    std::string log() const;
private:
    std::string dir_;
    int port_ = 0;
    RegProcess proc_;
};

}  // namespace kiv::harness
