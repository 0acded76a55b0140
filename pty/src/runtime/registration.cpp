/*
 * Reads and writes the JSON registration file "service.json" in a runtime directory.
 * renderRegistration builds the text by hand with the keys in a fixed order. writeRegistration
 * publishes that text through a temporary file, then fsync, then rename. readRegistration reads
 * the bytes, hands them to parseRegistrationText and wraps any failure with context.
 * removeRegistrationIfOurs reads the current file and deletes it only when its instance id
 * matches.
 */
#include "runtime/registration.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "common/fs.h"
#include "protocol/debug_text.h"
#include "protocol/json_fields.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "common/fs.h"

namespace vantor::runtime {

namespace fs = std::filesystem;

namespace {

// parseRegistrationText switches on each name's index here as `k`, so this order and the cases
// there must agree.
constexpr std::string_view kRegistrationKeys[] = {"instance_id", "pid", "protocol", "socket", "token"};

// Reads in 4096-byte chunks until read returns 0 and retries calls interrupted by a signal; an
// empty file gives an empty string.
Result<std::string> readWholeFile(const fs::path& path) {
    kiv::Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd) return failNumberedOs();
    std::string out;
    char buf[4096];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return failNumberedOs();
        if (n == 0) return out;
        out.append(buf, size_t(n));
    }
}

// A writeAll failure that carries an error number becomes an OS error; one without a number
// becomes a plain text error.
Result<> writeAllFd(int fd, std::string_view data) {
    auto r = kiv::writeAll(fd, data);
    if (r) return {};
    if (r.error().err != 0) return failNumberedOs(r.error().err);
    return fail("failed to write whole buffer");
}

}  // namespace

Result<std::string> renderRegistration(const Registration& r) {
    // Only the socket path is checked for UTF-8. The check runs before anything is opened, so a
    // bad path fails without creating the temporary file.
    if (!protocol::isValidUtf8(r.socket.native())) return fail("path contains invalid UTF-8 characters");
    std::string out = "{\n  \"instance_id\": ";
    protocol::appendJsonString(out, r.instanceId);
    out += ",\n  \"pid\": " + std::to_string(r.pid);
    out += ",\n  \"protocol\": " + std::to_string(r.protocol);
    out += ",\n  \"socket\": ";
    protocol::appendJsonString(out, r.socket.native());
    out += ",\n  \"token\": ";
    protocol::appendJsonString(out, r.token);
    out += "\n}";
    return out;
}

protocol::JsonResult<Registration> parseRegistrationText(std::string_view text) {
    using protocol::readTextField;
    protocol::TextReader reader(text);
    Registration reg;
    auto res = protocol::readRecordText(
        reader, {"struct Registration", kRegistrationKeys, 0},
        [&](size_t k, protocol::TextReader& tr) -> protocol::JsonResult<void> {
            // Index 4, `token`, is taken by the default branch.
            switch (k) {
                case 0: return readTextField(tr, reg.instanceId, "a string");
                case 1: return readTextField(tr, reg.pid, "u32");
                case 2: return readTextField(tr, reg.protocol, "u32");
                case 3: return readTextField(tr, reg.socket, "path string");
                default: return readTextField(tr, reg.token, "a string");
            }
        });
    if (!res) return std::unexpected(res.error());
    // After the record, only whitespace may follow: `{...}x` fails with trailing characters, while
    // a final newline or tab is accepted.
    if (auto end = reader.end(); !end) return std::unexpected(end.error());
    return reg;
}

Result<> writeRegistration(const fs::path& runtimeDir, const Registration& registration) {
    auto text = renderRegistration(registration);
    if (!text) return std::unexpected(text.error());
    // The instance id in the temporary name keeps instances that write to the same directory from
    // sharing one temporary file.
    const fs::path tmp = runtimeDir / ("service." + registration.instanceId + ".tmp");
    // O_EXCL refuses an existing temporary file with EEXIST. A failure from here on leaves the
    // temporary file in place, as the tests expect.
    kiv::Fd fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (!fd) return failNumberedOs();
    if (auto w = writeAllFd(fd.get(), *text); !w) return w;
    // Contents are flushed before the rename, so the final name never points at unflushed data;
    // EINTR is retried.
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return failNumberedOs();
    }
    // Within one directory, rename replaces any existing service.json in one step, so readers see
    // the old file or the new one, complete.
    if (::rename(tmp.c_str(), (runtimeDir / "service.json").c_str()) != 0) return failNumberedOs();
    return {};
}

Result<Registration> readRegistration(const fs::path& runtimeDir) {
    auto bytes = readWholeFile(runtimeDir / "service.json");
    // The OS text is kept after the prefix, e.g. `vantor-pty registration is unavailable: No such
    // file or directory (os error 2)`.
    if (!bytes) return std::unexpected(std::move(bytes.error()).context("vantor-pty registration is unavailable"));
    auto reg = parseRegistrationText(*bytes);
    if (!reg) return std::unexpected(reg.error().toError("invalid vantor-pty registration"));
    return std::move(*reg);
}

Result<> removeRegistrationIfOurs(const fs::path& runtimeDir, std::string_view instanceId) {
    auto reg = readRegistration(runtimeDir);
    // A missing or unparsable file, or one naming another instance, counts as success and nothing
    // is removed.
    if (!reg || reg->instanceId != instanceId) return {};
    if (::unlink((runtimeDir / "service.json").c_str()) != 0) return failNumberedOs();
    return {};
}

}  // namespace vantor::runtime
