// status, enter, stop and rm on sandboxes that `kivrun up` started with the real kivd: as root
// (unshare) and as plain users with the "single" and the "subuid" id map (bubblewrap).
#include <fstream>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "cmd/kivrun/maintain.h"
#include "sandbox/process_tree.h"
#include "tests/support/kivrun.h"
#include "common/fs.h"
#include "common/proc.h"
#include "tests/harness/testroot.h"

namespace kivrun {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// Image id used as the store folder name; the record's digest below is its first 32 characters
// followed by 32 zeros.
const std::string kImageID = "00112233445566778899aabbccddeeff-amd64";

// One identity to run the sandbox as, with the launcher and id map that `up` and `status` must
// report for it; for root `user` stays default and is never used.
struct Who {
    const char* name;
    bool root;
    testing::TestUser user;
    const char* launcher;
    const char* idmap;
};

// The three identities are checked in this order; ensureUser gets true only for the user whose id
// map is expected to be "subuid".
std::vector<Who> everyone() {
    return {{"root", true, {}, "unshare", "single"},
            {"single", false, testing::ensureUser("kivrcli-single", false), "bwrap", "single"},
            {"subuid", false, testing::ensureUser("kivrcli-sub", true), "bwrap", "subuid"}};
}

// Kernel command name of `pid` with trailing newlines cut, or "" when the comm file can't be read,
// for example once the process has ended.
std::string comm(pid_t pid) {
    auto c = kiv::readFile("/proc/" + std::to_string(pid) + "/comm");
    std::string s = c ? *c : "";
    while (!s.empty() && s.back() == '\n') s.pop_back();
    return s;
}

// Ended: no such process, or a zombie its new parent has yet to reap.
bool gone(pid_t pid) {
    char state = kiv::processState(pid);
    return state == 0 || state == 'Z';
}

// Per-identity temp tree: bin holds copies of kivrun and kivd, store holds one busybox image, and
// home is the parent of the kiv folder that `up` creates; the destructor checks that nothing is
// left running or mounted under it.
class Sandbox {
public:
    explicit Sandbox(const Who& w) : who_(w) {
        kiv_ = dir_ / "home/kiv";
        bin_ = dir_ / "bin";
        store_ = dir_ / "store";
        mkdir((dir_ / "home").c_str(), 0755);
        mkdir(bin_.c_str(), 0755);
        for (const char* p : {"kivrun", "kivd"}) {
            std::string c = "cp " + std::string(KIV_BIN_DIR) + "/" + p + " " + bin_ + "/ && chmod 755 " + bin_ + "/" + p;
            EXPECT_EQ(std::system(c.c_str()), 0);
        }
        std::string rootfs = store_ + "/images/" + kImageID + "/rootfs";
        // The rootfs is busybox plus /inside/deep, the target of `enter --wd`, and IMAGE-MARK,
        // which the `ls ..` run from / looks for.
        std::string c = "mkdir -p " + rootfs + " && cp -a " + kivtest::busyboxRoot() + "/. " + rootfs +
                        " && mkdir -p " + rootfs + "/inside/deep && touch " + rootfs + "/IMAGE-MARK";
        EXPECT_EQ(std::system(c.c_str()), 0);
        json img = {{"ref", "test"}, {"digest", "sha256:" + kImageID.substr(0, 32) + std::string(32, '0')},
                    {"manifest", ""}, {"config", ""}, {"arch", "amd64"}, {"layers", nullptr},
                    {"env", {"PATH=/usr/sbin:/usr/bin:/sbin:/bin"}}};
        std::ofstream(store_ + "/images/" + kImageID + "/image.json") << img.dump();
        // Plain users get the whole tree, so kivrun running as them can create the kiv folder
        // under home and read the store and binaries.
        if (!w.root) {
            std::string own = "chown -R " + std::to_string(w.user.uid) + ":" + std::to_string(w.user.gid) + " " +
                              dir_.path();
            EXPECT_EQ(std::system(own.c_str()), 0);
        }
    }
    ~Sandbox() {
        // Whatever a failed test left running goes with its launcher.
        auto text = kiv::readFile(kiv_ + "/state.json");
        if (text) {
            auto j = json::parse(*text, nullptr, false);
            // Kills only when state.json exists and parses as an object; a missing "pid" key
            // passes 0.
            if (j.is_object()) killSandboxTree(pid_t(j.value("pid", 0)), kiv_);
        }
        // After cleanup, no process may name the temp path and no mount line may contain it.
        EXPECT_TRUE(testing::processesNaming(dir_.path()).empty());
        std::ifstream in("/proc/self/mountinfo");
        std::string line;
        while (std::getline(in, line)) EXPECT_EQ(line.find(dir_.path()), std::string::npos) << line;
    }

    // Runs the copied kivrun with only PATH set; for plain users USER is added and the child
    // switches to the test user before the program runs.
    testing::Ran kivrun(const std::vector<std::string>& args) {
        std::vector<std::string> argv{bin_ + "/kivrun"};
        argv.insert(argv.end(), args.begin(), args.end());
        std::vector<std::string> env{"PATH=/usr/sbin:/usr/bin:/sbin:/bin"};
        if (who_.root) return testing::runProgram(argv, &env);
        env.push_back("USER=" + who_.user.name);
        return testing::runProgram(argv, &env, [&] { testing::becomeUserOrExit(who_.user); });
    }

    // kivd listens on an ephemeral loopback port and writes it to /run/kivd.port inside the
    // sandbox, which the host reads through portFile.
    json up() {
        auto r = kivrun({"up", "--kiv", kiv_, "--store", store_, "--image", kImageID, "--kivd", bin_ + "/kivd",
                         "--port-file", portFile(), "--env", "KIVD_TOKEN=tok", "--env", "KIVD_LISTEN=127.0.0.1:0",
                         "--env", "KIVD_PORT_FILE=/run/kivd.port", "--env", "KIVD_SHELL=/bin/sh", "--timeout", "20s"});
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        // Non-throwing parse: output that isn't JSON yields a discarded value, so the caller's
        // `ok` check fails instead of throwing.
        return json::parse(r.out, nullptr, false);
    }

    // Host-side path of kivd's port file, inside the kiv folder's upper directory.
    std::string portFile() const { return kiv_ + "/upper/run/kivd.port"; }
    const std::string& kiv() const { return kiv_; }

private:
    Who who_;
    testing::TempDir dir_;
    std::string kiv_, bin_, store_;
};

json answerOf(const testing::Ran& r) { return json::parse(r.out, nullptr, false); }

TEST(WithUp, StatusEnterStopRm) {
    for (const Who& w : everyone()) {
        SCOPED_TRACE(w.name);
        Sandbox sb(w);
        json up = sb.up();
        ASSERT_EQ(up["ok"], true) << up;
        EXPECT_EQ(up["launcher"], w.launcher);
        EXPECT_EQ(up["idmap"], w.idmap);
        pid_t launcher = up["pid"];
        // The deepest process under the launcher must be kivd itself.
        EXPECT_EQ(comm(innermost(launcher)), "kivd");

        json st = answerOf(sb.kivrun({"status", "--kiv", sb.kiv(), "--port-file", sb.portFile()}));
        EXPECT_EQ(st["running"], true);
        EXPECT_EQ(st["port"], up["port"]);
        EXPECT_EQ(st["pid"], launcher);
        EXPECT_EQ(st["launcher"], w.launcher);
        EXPECT_EQ(st["idmap"], w.idmap);
        EXPECT_EQ(st["overlay"], "kernel");
        EXPECT_EQ(st["image"], kImageID);

        // For all three identities, commands inside the sandbox run as uid 0.
        auto id = sb.kivrun({"enter", "--kiv", sb.kiv(), "--", "id", "-u"});
        EXPECT_EQ(id.out, "0\n") << id.err;
        auto pwd = sb.kivrun({"enter", "--kiv", sb.kiv(), "--wd", "/inside/deep", "pwd"});
        EXPECT_EQ(pwd.out, "/inside/deep\n") << pwd.err;
        // With the working folder at /, `..` is still the root, so the listing shows the image's
        // own files.
        auto up1 = sb.kivrun({"enter", "--kiv", sb.kiv(), "--wd", "/", "ls", ".."});
        EXPECT_NE(up1.out.find("IMAGE-MARK\n"), std::string::npos) << up1.out;
        auto host = sb.kivrun({"enter", "--kiv", sb.kiv(), "--", "hostname"});
        EXPECT_EQ(host.out, "tarvik-kiv\n");
        // Files of other ids inside the sandbox (subordinate ids on the host for the subuid map).
        auto made = sb.kivrun({"enter", "--kiv", sb.kiv(), "--", "sh", "-c",
                               std::string(w.idmap) == "subuid" || w.root
                                   ? "mkdir -p /home/u/d && touch /home/u/d/f && chown -R 1000:1000 /home/u && chmod 700 /home/u"
                                   : "mkdir -p /home/u/d && touch /home/u/d/f && chmod 0 /home/u/d"});
        // Only root and the subuid map can chown to 1000; with the single map a mode 0 folder is
        // made instead, so each case leaves files that the later rm must still delete.
        EXPECT_EQ(made.status, 0) << made.out << made.err;

        auto stop = sb.kivrun({"stop", "--kiv", sb.kiv()});
        // stop keeps the kiv folder, so `removed` is false.
        EXPECT_EQ(stop.out, "{\"ok\":true,\"removed\":false,\"was_running\":true}\n") << stop.err;
        EXPECT_TRUE(gone(launcher));
        auto stopped = answerOf(sb.kivrun({"status", "--kiv", sb.kiv(), "--port-file", sb.portFile()}));
        EXPECT_EQ(stopped["running"], false);
        EXPECT_EQ(stopped["port"], 0);
        EXPECT_FALSE(stopped.contains("pid"));
        // The upper layer keeps what the sandbox wrote, so its size stays above zero after stop.
        EXPECT_GT(stopped["upper_bytes"].get<int64_t>(), 0);
        auto notRunning = sb.kivrun({"enter", "--kiv", sb.kiv(), "id"});
        EXPECT_EQ(notRunning.out, "{\"error\":\"the kiv is not running\",\"ok\":false}\n");

        // Started afresh from the same upper layer, then removed while it runs.
        json again = sb.up();
        ASSERT_EQ(again["ok"], true) << again;
        // Nothing was running, so `up` starts a new launcher and doesn't reuse one.
        EXPECT_EQ(again["reused"], false);
        auto rm = sb.kivrun({"rm", "--kiv", sb.kiv()});
        EXPECT_EQ(rm.out, "{\"ok\":true,\"removed\":true,\"was_running\":true}\n") << rm.err;
        EXPECT_NE(access(sb.kiv().c_str(), F_OK), 0);
        // A second rm on a folder that is already gone still answers ok, with was_running false.
        auto missing = sb.kivrun({"rm", "--kiv", sb.kiv()});
        EXPECT_EQ(missing.out, "{\"ok\":true,\"removed\":true,\"was_running\":false}\n");
        auto gone = answerOf(sb.kivrun({"status", "--kiv", sb.kiv()}));
        // Status on a missing kiv folder with no port file gives zero port and zero upper bytes.
        EXPECT_EQ(gone, json::parse("{\"ok\":true,\"port\":0,\"running\":false,\"upper_bytes\":0}"));
    }
}

}  // namespace
}  // namespace kivrun
